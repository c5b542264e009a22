/* Codec tag tables of the ISO base media family (QuickTime File Format,
 * ISO/IEC 14496-12), shared by the MOV/MP4 writer and by the Matroska
 * reader and writer for tracks stored in QuickTime form. */
#ifndef LIBMXFORMAT_MOV_ISOM_INTERNAL_H
#define LIBMXFORMAT_MOV_ISOM_INTERNAL_H

#include "libmxformat/format.h"

#ifdef __cplusplus
extern "C" {
#endif

/** QuickTime video sample description formats (four-character codes as
 * little-endian numbers); the first entry of a codec is the one written.
 * Ends with codec id 0. */
extern const MxCodecTag kv_codec_movvideo_tags[];

#ifdef __cplusplus
}
#endif

#endif
