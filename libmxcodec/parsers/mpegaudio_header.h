/* The 32-bit frame header of MPEG audio (ISO/IEC 11172-3 2.4.2.3,
 * ISO/IEC 13818-3 and the unofficial MPEG-2.5 extension). */
#ifndef LIBMXCODEC_MPEGAUDIO_HEADER_H
#define LIBMXCODEC_MPEGAUDIO_HEADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvMpaHeader {
    int lsf;            /**< 1 for MPEG-2 and MPEG-2.5 (half-size granules) */
    int mpeg25;
    int layer;          /**< 1, 2 or 3 */
    int protection;     /**< 1 when a 16-bit CRC follows the header */
    int bitrate_index;
    int sample_rate_index;
    int padding;
    int mode;           /**< 3 = single channel */
    int sample_rate;
    int bit_rate;       /**< bits per second */
    int channels;
    int frame_size;     /**< bytes, header included */
    int samples;        /**< samples per channel */
} KvMpaHeader;

/** Decodes header; returns 0, or -1 for no valid header (free-format
 * frames, whose size the header does not state, included). */
int kv_mpa_decode_header(uint32_t header, KvMpaHeader *out);

/** Frame size in bytes of a header with the given fields, 0 when invalid. */
int kv_mpa_frame_size(int lsf, int mpeg25, int layer, int bitrate_index, int sample_rate_index, int padding);

#ifdef __cplusplus
}
#endif

#endif
