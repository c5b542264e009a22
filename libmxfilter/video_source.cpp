// The clock, options and output link shared by the generated-picture
// sources; each of them paints yuv420p pictures of the configured size.

#include "libmxfilter/video_source.h"

#include <algorithm>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/pixfmt.h"

extern "C" {

// Runs sources that generate their own pictures: it validates the options, describes the output
// link and counts pictures, while a paint callback draws each one. kv_video_source_init has to
// come first, as it stores the callback and the checked size and rate that the link setup and the
// frame requests rely on. Defaults are set before the string is parsed, so given options override
// them. Each successful request then paints one buffer and sends it as a start, a single
// full-height slice and an end.
int kv_video_source_init(MxFilterContext *ctx, const MxClass *cls, const char *args, KvVideoSourcePaint paint)
{
    auto *c = static_cast<KvVideoSource *>(ctx->priv);
    c->mx_class = cls;
    c->paint = paint;
    mx_opt_set_defaults(c);
    if (args && *args) {
        if (int ret = mx_set_options_string(c, args, "=", ":"); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error parsing options string: '%s'\n", args);
            return ret;
        }
    }
    if (mx_image_check_size(static_cast<unsigned>(c->w), static_cast<unsigned>(c->h), 0, ctx) < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid picture size %dx%d\n", c->w, c->h);
        return MXERROR(EINVAL);
    }
    if (c->rate.num <= 0 || c->rate.den <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid frame rate %d/%d\n", c->rate.num, c->rate.den);
        return MXERROR(EINVAL);
    }
    if (c->sar.num < 0 || c->sar.den <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid sample aspect ratio %d/%d\n", c->sar.num, c->sar.den);
        return MXERROR(EINVAL);
    }
    if (c->duration < -1) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid negative duration\n");
        return MXERROR(EINVAL);
    }
    mx_log(ctx, MX_LOG_VERBOSE, "size:%dx%d rate:%d/%d duration:%f sar:%d/%d\n", c->w, c->h, c->rate.num,
           c->rate.den, c->duration < 0 ? -1.0 : c->duration / 1e6, c->sar.num, c->sar.den);
    return 0;
}

void kv_video_source_uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<KvVideoSource *>(ctx->priv);
    // The option code finds the fields to free through the class pointer, so it can't run without
    // one.
    if (c->mx_class)
        mx_opt_free(c);
}

int kv_video_source_query_formats(MxFilterContext *ctx)
{
    static constexpr int kFormats[] = {MX_PIX_FMT_YUV420P, -1};
    MxFilterFormats *list = kv_make_format_list(kFormats);
    if (!list)
        return MXERROR(ENOMEM);
    kv_set_common_formats(ctx, list);
    return 0;
}

int kv_video_source_config_props(MxFilterLink *link)
{
    auto *c = static_cast<KvVideoSource *>(link->src->priv);
    link->w = c->w;
    link->h = c->h;
    link->sample_aspect_ratio = c->sar;
    link->frame_rate = c->rate;
    // The inverse of the rate makes one tick last one picture, so the picture number serves as the
    // timestamp. A rate of 30000/1001 gives a time base of 1001/30000.
    link->time_base = MxRational{c->rate.den, c->rate.num};
    return 0;
}

// The end test multiplies both sides out to avoid rounding, in 128 bits because the products can
// exceed 64. With one second at 25/1, picture 25 gives 25000000 >= 25000000 and ends the stream,
// so pictures 0 to 24 are sent. A duration of 0 sends none, and a negative one never ends.
int kv_video_source_request_frame(MxFilterLink *link)
{
    auto *c = static_cast<KvVideoSource *>(link->src->priv);
    // Picture n starts at n * den / num seconds; the last one starts before the end.
    if (c->duration >= 0 &&
        static_cast<__int128>(c->n) * c->rate.den * 1000000 >= static_cast<__int128>(c->duration) * c->rate.num)
        return MXERROR_EOF;
    MxBufferRef *ref = kv_get_video_buffer(link, MX_PERM_WRITE, c->w, c->h);
    if (!ref)
        return MXERROR(ENOMEM);
    ref->pts = c->n;
    ref->pos = -1;
    ref->video->sample_aspect_ratio = c->sar;
    ref->video->key_frame = 1;
    ref->video->interlaced = 0;
    c->paint(c, ref, c->n);
    c->n++;
    // The link gets a reference of its own, while ref is held here until the frame has ended.
    MxBufferRef *out = mxfilter_ref_buffer(ref, ~0);
    if (!out) {
        mxfilter_unref_buffer(ref);
        return MXERROR(ENOMEM);
    }
    kv_start_frame(link, out);
    kv_draw_slice(link, 0, link->h, 1);
    kv_end_frame(link);
    mxfilter_unref_buffer(ref);
    return 0;
}

void kv_video_source_rgb_to_yuv(uint8_t yuv[3], const uint8_t rgb[3])
{
    // The factors are scaled by 256, and adding 128 before the shift rounds to nearest. Signed int
    // is needed because chroma sums can be negative. White gives Y = (56100 + 128 >> 8) + 16 = 235
    // and both chroma values 128.
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    yuv[0] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    yuv[1] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    yuv[2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void kv_video_source_fill_rect(MxBufferRef *ref, int x, int y, int w, int h, const uint8_t yuv[3])
{
    const int pw = ref->video->w, ph = ref->video->h;
    // Clipping keeps the writes inside the picture: x = -2 with w = 5 fills columns 0 to 2. A
    // rectangle wholly outside, or an empty one, returns early, which also keeps the memset
    // lengths positive.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, pw), y1 = std::min(y + h, ph);
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int j = y0; j < y1; j++)
        std::memset(ref->data[0] + static_cast<ptrdiff_t>(j) * ref->linesize[0] + x0, yuv[0],
                    static_cast<size_t>(x1 - x0));
    // The start rounds down and the end rounds up, so partly covered blocks are included: luma
    // columns 3 to 5 give chroma columns 1 and 2. Luma column 2, outside the rectangle, therefore
    // takes on the new chroma as well.
    const int cx0 = x0 >> 1, cx1 = (x1 + 1) >> 1, cy0 = y0 >> 1, cy1 = (y1 + 1) >> 1;
    for (int p = 1; p < 3; p++)
        for (int j = cy0; j < cy1; j++)
            std::memset(ref->data[p] + static_cast<ptrdiff_t>(j) * ref->linesize[p] + cx0, yuv[p],
                        static_cast<size_t>(cx1 - cx0));
}

} // extern "C"
