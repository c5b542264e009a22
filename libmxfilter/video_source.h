/*
 * The shared part of the generated-picture sources "nullsrc", "color" and
 * "testsrc": the options size, rate, duration and sar, the output link and
 * the frame clock. Each source only paints its pictures.
 */
#ifndef LIBMXFILTER_VIDEO_SOURCE_H
#define LIBMXFILTER_VIDEO_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include "libmxfilter/filter_internal.h"
#include "libmxutil/opt.h"
#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxBufferRef;
struct KvVideoSource;

/** Paints picture number n (yuv420p, the link's size). */
typedef void (*KvVideoSourcePaint)(struct KvVideoSource *vs, struct MxBufferRef *ref, int64_t n);

/** The private context of every generated-picture source: options first, at their offsets. */
typedef struct KvVideoSource {
    const MxClass *mx_class;
    int w, h;            /* "size" stores both */
    MxRational rate;
    int64_t duration;    /* microseconds; -1: endless */
    MxRational sar;
    uint8_t color[4];    /* "color" only: red, green, blue, alpha */
    int64_t n;           /* number of the next picture */
    KvVideoSourcePaint paint;
} KvVideoSource;

#define KV_VIDEO_SOURCE_OPTIONS                                                                                      \
    {"size", "set video size", offsetof(KvVideoSource, w), MX_OPT_TYPE_IMAGE_SIZE, {.str = "320x240"}, 0, 0,         \
     MX_OPT_FLAG_VIDEO_PARAM, NULL},                                                                                 \
    {"s", "set video size", offsetof(KvVideoSource, w), MX_OPT_TYPE_IMAGE_SIZE, {.str = "320x240"}, 0, 0,            \
     MX_OPT_FLAG_VIDEO_PARAM, NULL},                                                                                 \
    {"rate", "set video rate", offsetof(KvVideoSource, rate), MX_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT32_MAX,           \
     MX_OPT_FLAG_VIDEO_PARAM, NULL},                                                                                 \
    {"r", "set video rate", offsetof(KvVideoSource, rate), MX_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT32_MAX,              \
     MX_OPT_FLAG_VIDEO_PARAM, NULL},                                                                                 \
    {"duration", "set video duration", offsetof(KvVideoSource, duration), MX_OPT_TYPE_DURATION, {.i64 = -1}, -1,     \
     9.2e18, MX_OPT_FLAG_VIDEO_PARAM, NULL},                                                                      \
    {"d", "set video duration", offsetof(KvVideoSource, duration), MX_OPT_TYPE_DURATION, {.i64 = -1}, -1,            \
     9.2e18, MX_OPT_FLAG_VIDEO_PARAM, NULL},                                                                      \
    {"sar", "set video sample aspect ratio", offsetof(KvVideoSource, sar), MX_OPT_TYPE_RATIONAL, {.dbl = 1}, 0,      \
     INT32_MAX, MX_OPT_FLAG_VIDEO_PARAM, NULL}

/** Sets the defaults, reads args ("key=value:..."), checks size and rate. @return 0 or an error (logged). */
int kv_video_source_init(MxFilterContext *ctx, const MxClass *cls, const char *args, KvVideoSourcePaint paint);
void kv_video_source_uninit(MxFilterContext *ctx);
/** Offers yuv420p only. */
int kv_video_source_query_formats(MxFilterContext *ctx);
int kv_video_source_config_props(MxFilterLink *link);
/** Pushes the next picture, or MXERROR_EOF once the duration is over. */
int kv_video_source_request_frame(MxFilterLink *link);

/** BT.601 limited-range Y, U, V of an RGB colour. */
void kv_video_source_rgb_to_yuv(uint8_t yuv[3], const uint8_t rgb[3]);
/** Fills the rectangle x, y, w, h (clipped to the picture) of a yuv420p picture;
 * chroma covers the 2x2 blocks that the rectangle touches. */
void kv_video_source_fill_rect(struct MxBufferRef *ref, int x, int y, int w, int h, const uint8_t yuv[3]);

#ifdef __cplusplus
}
#endif

#endif
