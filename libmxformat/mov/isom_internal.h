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
/** QuickTime sound formats. */
extern const MxCodecTag kv_codec_movaudio_tags[];
/** QuickTime text and caption formats. */
extern const MxCodecTag kv_codec_movsubtitle_tags[];
/** MPEG-4 object type indications of the "esds" decoder configuration. */
extern const MxCodecTag kv_mp4_obj_type[];
/** 3GPP sample entries. */
extern const MxCodecTag kv_codec_3gp_tags[];
/** iPod sample entries. */
extern const MxCodecTag kv_codec_ipod_tags[];

/**
 * Packs a three-letter language code: iso_form nonzero gives the
 * ISO/IEC 14496-12 "mdhd" form (5 bits per letter, "und" = 0x55C4; empty
 * text means "und"), zero the QuickTime Macintosh language code.
 *
 * @return the packed code, or -1 when the text has none
 */
int kv_iso639_to_lang(const char *lang, int iso_form);

#ifdef __cplusplus
}
#endif

#endif
