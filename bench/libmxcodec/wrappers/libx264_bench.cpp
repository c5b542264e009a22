// H.264 encoding of 720p pictures through the libx264 wrapper next to bare
// x264_encoder_encode with the very parameters the wrapper gave x264 (read
// back with x264_encoder_parameters), at the presets ultrafast and medium.
// One iteration is one picture; the encoders run a continuous stream.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/wrappers/libx264_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kPictures = 16;

// Pictures with moving content and seeded noise, planar 4:2:0.
struct Source {
    std::vector<uint8_t> planes[kPictures][3];
    Source()
    {
        uint32_t state = 12345;
        for (int i = 0; i < kPictures; i++)
            for (int p = 0; p < 3; p++) {
                const int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
                auto &plane = planes[i][p];
                plane.resize(static_cast<size_t>(w) * h);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        state = state * 1664525u + 1013904223u;
                        plane[static_cast<size_t>(y) * w + x] =
                            static_cast<uint8_t>(((x + 4 * i) ^ (y + 2 * i)) / 2 + 40 * p + (state >> 29));
                    }
            }
    }
    int stride(int p) const { return p ? kWidth / 2 : kWidth; }
};

const Source &source()
{
    static const Source s;
    return s;
}

MxCodecContext *open_wrapper(const char *preset)
{
    mxcodec_register_all();
    mx_log_set_level(MX_LOG_ERROR);
    const MxCodec *codec = mxcodec_find_encoder_by_name("libx264");
    MxCodecContext *ctx = mxcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    ctx->time_base = {1, 25};
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "preset", preset, 0);
    const int ret = mxcodec_open2(ctx, codec, &opts);
    mx_dict_free(&opts);
    if (ret < 0) {
        mx_free(ctx);
        return nullptr;
    }
    return ctx;
}

void close_wrapper(MxCodecContext *ctx)
{
    mxcodec_close(ctx);
    mx_free(ctx);
}

void BM_Wrapper(benchmark::State &state, const char *preset)
{
    MxCodecContext *ctx = open_wrapper(preset);
    if (!ctx) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    const Source &src = source();
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int64_t pts = 0, bytes = 0;
    for (auto _ : state) {
        const int i = static_cast<int>(pts % kPictures);
        for (int p = 0; p < 3; p++) {
            frame.data[p] = const_cast<uint8_t *>(src.planes[i][p].data());
            frame.linesize[p] = src.stride(p);
        }
        frame.pts = pts++;
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        if (mxcodec_encode_video2(ctx, &pkt, &frame, &got) < 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        if (got)
            bytes += pkt.size;
        mx_free_packet(&pkt);
    }
    state.counters["kB/picture"] = benchmark::Counter(static_cast<double>(bytes) / 1000 / static_cast<double>(pts));
    state.SetItemsProcessed(state.iterations());
    close_wrapper(ctx);
}

void quiet_log(void *, int, const char *, va_list) {}

void BM_BareX264(benchmark::State &state, const char *preset)
{
    // The parameters the wrapper passes, log level included.
    MxCodecContext *ctx = open_wrapper(preset);
    if (!ctx) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    x264_param_t param;
    x264_encoder_parameters(kv_libx264_handle(ctx), &param);
    param.pf_log = quiet_log;
    param.p_log_private = nullptr;
    x264_t *enc = x264_encoder_open(&param);
    close_wrapper(ctx);
    if (!enc) {
        state.SkipWithError("x264 did not open");
        return;
    }
    const Source &src = source();
    x264_picture_t pic, out;
    int64_t pts = 0, bytes = 0;
    for (auto _ : state) {
        const int i = static_cast<int>(pts % kPictures);
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_I420;
        pic.img.i_plane = 3;
        for (int p = 0; p < 3; p++) {
            pic.img.plane[p] = const_cast<uint8_t *>(src.planes[i][p].data());
            pic.img.i_stride[p] = src.stride(p);
        }
        pic.i_pts = pts++;
        x264_nal_t *nal;
        int nnal;
        const int size = x264_encoder_encode(enc, &nal, &nnal, &pic, &out);
        if (size < 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        // Like the wrapper, hand the units out as one owned payload.
        if (size > 0) {
            std::vector<uint8_t> payload(static_cast<size_t>(size));
            std::memcpy(payload.data(), nal[0].p_payload, static_cast<size_t>(size));
            benchmark::DoNotOptimize(payload.data());
            bytes += size;
        }
    }
    state.counters["kB/picture"] = benchmark::Counter(static_cast<double>(bytes) / 1000 / static_cast<double>(pts));
    state.SetItemsProcessed(state.iterations());
    x264_encoder_close(enc);
}

BENCHMARK_CAPTURE(BM_BareX264, ultrafast, "ultrafast")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_Wrapper, ultrafast, "ultrafast")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_BareX264, medium, "medium")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(BM_Wrapper, medium, "medium")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

} // namespace
