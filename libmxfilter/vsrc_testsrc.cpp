// "testsrc": a test pattern that changes with every picture: colour bars, a
// box moving across them and the picture number as a row of binary cells.

#include "libmxfilter/video_source.h"

namespace {

constexpr MxOption kOptions[] = {KV_VIDEO_SOURCE_OPTIONS, {}};
constexpr MxClass kClass = {.class_name = "testsrc",
                            .item_name = mx_default_item_name,
                            .options = kOptions,
                            .version = MX_CLASS_VERSION,
                            .category = MX_CLASS_CATEGORY_FILTER};

constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

void paint(KvVideoSource *, MxBufferRef *ref, int64_t n)
{
    const int w = ref->video->w, h = ref->video->h;
    uint8_t yuv[3];
    for (int i = 0; i < 8; i++) {
        const int x0 = static_cast<int>(static_cast<int64_t>(w) * i / 8);
        const int x1 = static_cast<int>(static_cast<int64_t>(w) * (i + 1) / 8);
        kv_video_source_rgb_to_yuv(yuv, kBars[i]);
        kv_video_source_fill_rect(ref, x0, 0, x1 - x0, h, yuv);
    }
    // A grey box that moves 4 pixels to the right per picture, wrapping.
    const int box = h / 6 > 0 ? h / 6 : 1;
    const int travel = w > box ? w - box : 1;
    static constexpr uint8_t kGrey[3] = {128, 128, 128};
    kv_video_source_rgb_to_yuv(yuv, kGrey);
    kv_video_source_fill_rect(ref, static_cast<int>((n * 4) % travel), (h - box) / 2, box, box, yuv);
    // The picture number, 32 cells along the bottom, the lowest bit first:
    // white for 1, black for 0.
    const int cell = w / 32 > 0 ? w / 32 : 1;
    static constexpr uint8_t kOne[3] = {235, 128, 128}, kZero[3] = {16, 128, 128};
    for (int b = 0; b < 32; b++)
        kv_video_source_fill_rect(ref, b * cell, h - cell, cell, cell, (n >> b) & 1 ? kOne : kZero);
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

extern constinit const MxFilter kv_vsrc_testsrc = {
    .name = "testsrc",
    .priv_size = sizeof(KvVideoSource),
    .init = init,
    .uninit = kv_video_source_uninit,
    .query_formats = kv_video_source_query_formats,
    .inputs = nullptr,
    .outputs = kOutputs,
    .description = "Generate test pattern.",
};
