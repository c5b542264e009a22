/* The four-character tags of uncompressed pictures, shared by the raw video
 * codecs and the containers that store raw video, and the dense picture
 * layout those codecs read and write. */
#ifndef LIBMXCODEC_RAW_INTERNAL_H
#define LIBMXCODEC_RAW_INTERNAL_H

#include <stdint.h>

#include "libmxutil/pixfmt.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One pixel format and a tag that stands for it (first byte lowest). */
typedef struct MxPixelFormatTag {
    int pix_fmt;
    unsigned int fourcc;
} MxPixelFormatTag;

/**
 * Pixel formats by tag, searched from the top: first match wins, in either
 * direction. Ended by {MX_PIX_FMT_NONE, 0}.
 */
extern const MxPixelFormatTag kv_raw_pix_fmt_tags[];

/**
 * The pixel format of the first entry of tags (ended by
 * {MX_PIX_FMT_NONE, 0}) whose tag is fourcc.
 * @return that format, or MX_PIX_FMT_YUV420P when no entry matches
 */
int kv_find_pix_fmt(const MxPixelFormatTag *tags, unsigned int fourcc);

/**
 * Bytes of a w x h picture of pix_fmt stored densely: lines without padding,
 * planes one after the other, for paletted formats the 1024-byte palette
 * after plane 0 (rounded up to 4 bytes); pseudo-paletted formats carry no
 * palette.
 * @return the size, or a negative code for a bad size or format
 */
int kv_picture_get_size(int pix_fmt, int w, int h);

/**
 * Points data[] and linesize[] at a densely stored w x h picture of pix_fmt
 * starting at ptr (transfer none: the planes point into ptr).
 * @return the bytes the layout covers (palette included), or a negative code
 */
int kv_picture_fill(uint8_t *data[4], int linesize[4], uint8_t *ptr, int pix_fmt, int w, int h);

/**
 * Copies a w x h picture of pix_fmt into dest in the dense layout of
 * kv_picture_get_size() (with the palette of paletted formats).
 * @return the bytes written, or MXERROR(EINVAL) when dest_size is too small
 *         or the size or format is bad (dest then unchanged)
 */
int kv_picture_layout(const uint8_t *const data[4], const int linesize[4], int pix_fmt, int w, int h,
                      uint8_t *dest, int dest_size);

#ifdef __cplusplus
}
#endif

#endif
