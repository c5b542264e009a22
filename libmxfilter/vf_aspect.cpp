// "setsar" and "setdar": set the sample aspect ratio of the output, given
// directly or as the display aspect ratio of the picture.

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/parseutils.h"

namespace {

// The two ratios are kept apart so that setdar can derive sar afresh from the given ratio each
// time its output is configured.
struct AspectContext {
    MxRational ratio; // as given
    MxRational sar;   // what every picture gets
};

int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<AspectContext *>(ctx->priv);
    // This default of 0/1 stays when no arguments are given.
    c->ratio = MxRational{0, 1};
    if (args && (mx_parse_ratio(&c->ratio, args, 100, 0, ctx) < 0 || c->ratio.num < 0 || c->ratio.den <= 0)) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid string '%s' for aspect ratio.\n", args);
        return MXERROR(EINVAL);
    }
    // Final for setsar. For setdar it is a starting value that setdar_config replaces once the
    // picture size is known.
    c->sar = c->ratio;
    mx_log(ctx, MX_LOG_INFO, "a:%d/%d\n", c->ratio.num, c->ratio.den);
    return 0;
}

// Runs on the output link, so this filter is link->src; in start_frame, on the input link, it is
// link->dst.
int setsar_config(MxFilterLink *link)
{
    link->sample_aspect_ratio = static_cast<AspectContext *>(link->src->priv)->sar;
    return 0;
}

int setdar_config(MxFilterLink *link)
{
    auto *c = static_cast<AspectContext *>(link->src->priv);
    const MxFilterLink *in = link->src->inputs[0];
    const MxRational dar = c->ratio;
    // The sample ratio is the display ratio times height over width: 16:9 at 720x576 gives
    // 9216:6480, reduced to 64:45. The products are formed in 64 bits because int could overflow.
    // Without a positive size sar stays as it was.
    if (in->w > 0 && in->h > 0)
        mx_reduce(&c->sar.num, &c->sar.den, static_cast<int64_t>(dar.num) * in->h,
                  static_cast<int64_t>(dar.den) * in->w, 100);
    mx_log(link->src, MX_LOG_INFO, "w:%d h:%d -> dar:%d/%d sar:%d/%d\n", in->w, in->h, dar.num, dar.den, c->sar.num,
           c->sar.den);
    link->sample_aspect_ratio = c->sar;
    return 0;
}

// The link property alone is not enough, as each picture carries its own ratio; it is overwritten
// before the picture is passed on.
void start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    if (ref->video)
        ref->video->sample_aspect_ratio = static_cast<AspectContext *>(link->dst->priv)->sar;
    kv_null_start_frame(link, ref);
}

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = kv_null_end_frame},
    {},
};

constexpr MxFilterPad kSarOut[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO, .config_props = setsar_config}, {}};
constexpr MxFilterPad kDarOut[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO, .config_props = setdar_config}, {}};

} // namespace

extern constinit const MxFilter kv_vf_setdar = {
    .name = "setdar",
    .priv_size = sizeof(AspectContext),
    .init = init,
    .inputs = kInputs,
    .outputs = kDarOut,
    .description = "Set the frame display aspect ratio.",
};

extern constinit const MxFilter kv_vf_setsar = {
    .name = "setsar",
    .priv_size = sizeof(AspectContext),
    .init = init,
    .inputs = kInputs,
    .outputs = kSarOut,
    .description = "Set the pixel sample aspect ratio.",
};
