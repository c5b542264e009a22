/* Tags of uncompressed video. */
#ifndef LIBMXCODEC_RAW_H
#define LIBMXCODEC_RAW_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The four-character tag (first byte lowest) that raw video of pix_fmt is
 * stored under: the first tag listed for it, such as "I420" for yuv420p.
 * @return the tag, or 0 when the format has none
 */
unsigned int mxcodec_pix_fmt_to_codec_tag(int pix_fmt);

#ifdef __cplusplus
}
#endif

#endif
