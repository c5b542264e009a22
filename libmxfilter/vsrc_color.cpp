// "color": pictures of one colour, given by name or as hex.

#include "libmxfilter/video_source.h"

namespace {

// Produces video filled with one colour chosen by option. init hands the option class and paint to
// the shared video source code, which also supplies the output pad's callbacks; paint then fills
// the whole of the picture it is given. The "color" and "c" options share one offset, so either
// name sets the same field.
constexpr MxOption kOptions[] = {
    KV_VIDEO_SOURCE_OPTIONS,
    {"color", "set color", offsetof(KvVideoSource, color), MX_OPT_TYPE_COLOR, {.str = "black"}, 0, 0,
     MX_OPT_FLAG_VIDEO_PARAM, nullptr},
    {"c", "set color", offsetof(KvVideoSource, color), MX_OPT_TYPE_COLOR, {.str = "black"}, 0, 0,
     MX_OPT_FLAG_VIDEO_PARAM, nullptr},
    {},
};
constexpr MxClass kClass = {.class_name = "color",
                            .item_name = mx_default_item_name,
                            .options = kOptions,
                            .version = MX_CLASS_VERSION,
                            .category = MX_CLASS_CATEGORY_FILTER};

void paint(KvVideoSource *c, MxBufferRef *ref, int64_t)
{
    uint8_t yuv[3];
    // Converted anew on every call and without using the picture number, so the output changes
    // only if the colour field does.
    kv_video_source_rgb_to_yuv(yuv, c->color);
    kv_video_source_fill_rect(ref, 0, 0, ref->video->w, ref->video->h, yuv);
}

int init(MxFilterContext *ctx, const char *args, void *)
{
    return kv_video_source_init(ctx, &kClass, args, paint);
}

constexpr MxFilterPad kOutputs[] = {{.name = "default",
                                     .type = MXMEDIA_TYPE_VIDEO,
                                     .request_frame = kv_video_source_request_frame,
                                     .config_props = kv_video_source_config_props},
                                    {}};

} // namespace

// A const object at namespace scope has internal linkage by default; extern is what lets other
// files link to it.
extern constinit const MxFilter kv_vsrc_color = {
    .name = "color",
    .priv_size = sizeof(KvVideoSource),
    .init = init,
    .uninit = kv_video_source_uninit,
    .query_formats = kv_video_source_query_formats,
    .inputs = nullptr,
    .outputs = kOutputs,
    .description = "Provide an uniformly colored input.",
};
