// "nullsrc": black pictures of a given size and rate.

#include "libmxfilter/video_source.h"

namespace {

// Supplies black pictures through the shared video source code, with no options beyond the common
// ones. init passes paint along as the callback, and paint covers the full picture with a
// constant, so neither the source context nor the picture number affects the result.
constexpr MxOption kOptions[] = {KV_VIDEO_SOURCE_OPTIONS, {}};
constexpr MxClass kClass = {.class_name = "nullsrc",
                            .item_name = mx_default_item_name,
                            .options = kOptions,
                            .version = MX_CLASS_VERSION,
                            .category = MX_CLASS_CATEGORY_FILTER};

void paint(KvVideoSource *, MxBufferRef *ref, int64_t)
{
    // Already in Y, U, V order, so no RGB conversion is needed: 16 is black in limited-range luma
    // and 128 is neutral chroma.
    static constexpr uint8_t kBlack[3] = {16, 128, 128};
    kv_video_source_fill_rect(ref, 0, 0, ref->video->w, ref->video->h, kBlack);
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

// constinit makes the build fail if this record would need code run at startup to initialise it.
extern constinit const MxFilter kv_vsrc_nullsrc = {
    .name = "nullsrc",
    .priv_size = sizeof(KvVideoSource),
    .init = init,
    .uninit = kv_video_source_uninit,
    .query_formats = kv_video_source_query_formats,
    .inputs = nullptr,
    .outputs = kOutputs,
    .description = "Null video source, return black pictures.",
};
