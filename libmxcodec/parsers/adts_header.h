/* The fixed and variable header of an ADTS frame (ISO/IEC 13818-7 6.2,
 * ISO/IEC 14496-3 1.A.2.2). */
#ifndef LIBMXCODEC_ADTS_HEADER_H
#define LIBMXCODEC_ADTS_HEADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes of an ADTS header without CRC. */
#define KV_ADTS_HEADER_SIZE 7

typedef struct KvAdtsHeader {
    int object_type;        /**< audio object type: profile + 1 */
    int sampling_index;
    int sample_rate;
    int chan_config;
    int crc_absent;
    int frame_length;       /**< bytes, header included */
    int num_aac_frames;     /**< raw data blocks in the frame */
    int samples;            /**< samples per channel */
} KvAdtsHeader;

/** Parses the header at buf; returns its size (7 or 9), or -1 when buf
 * holds no valid header. */
int kv_adts_header_parse(const uint8_t *buf, size_t size, KvAdtsHeader *out);

#ifdef __cplusplus
}
#endif

#endif
