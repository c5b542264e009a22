/* The x264 encoder behind an open "libx264" or "libx264rgb" context, for the
 * codec layer's own checks (x264_encoder_parameters() reads back what the
 * library made of the settings). Internal to the codec layer. */
#ifndef LIBMXCODEC_WRAPPERS_LIBX264_INTERNAL_H
#define LIBMXCODEC_WRAPPERS_LIBX264_INTERNAL_H

#include "libmxcodec/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct x264_t x264_t;

/** The encoder of an open libx264 context (transfer none), or NULL. */
x264_t *kv_libx264_handle(MxCodecContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
