// Default frame buffers taken and given back while the geometry stays (the
// pool's recycled path) next to a geometry change on every picture, and the
// merge and split of packet side data.
#include <benchmark/benchmark.h>

#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxutil/frame.h"
#include "libmxutil/pixfmt.h"

namespace {

int noop_decode(MxCodecContext *, void *, int *got, MxPacket *pkt)
{
    *got = 0;
    return pkt->size;
}

MxCodec make_decoder()
{
    MxCodec c{};
    c.name = "bench_pool";
    c.type = MXMEDIA_TYPE_VIDEO;
    c.id = MX_CODEC_ID_MPEG4;
    c.decode = noop_decode;
    return c;
}

MxCodec g_decoder = make_decoder();

MxCodecContext *open_context(int w, int h)
{
    MxCodecContext *ctx = mxcodec_alloc_context3(&g_decoder);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    if (mxcodec_open2(ctx, &g_decoder, nullptr) < 0)
        return nullptr;
    return ctx;
}

void close_context(MxCodecContext *ctx)
{
    mxcodec_close(ctx);
    mx_free(ctx);
}

// Takes and gives back one picture per iteration; with change_geometry the
// width alternates, so that no pool entry fits the next request.
void run_pool(benchmark::State &state, bool change_geometry)
{
    const int w = static_cast<int>(state.range(0));
    MxCodecContext *ctx = open_context(w, w * 9 / 16);
    if (!ctx) {
        state.SkipWithError("open failed");
        return;
    }
    MxFrame frame;
    int flip = 0;
    for (auto _ : state) {
        if (change_geometry)
            ctx->width = w + (flip ^= 16);
        mxcodec_get_frame_defaults(&frame);
        if (ctx->get_buffer(ctx, &frame) < 0) {
            state.SkipWithError("get_buffer failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data[0]);
        ctx->release_buffer(ctx, &frame);
    }
    state.SetItemsProcessed(state.iterations());
    close_context(ctx);
}

void BM_PoolRecycled(benchmark::State &state)
{
    run_pool(state, false);
}
BENCHMARK(BM_PoolRecycled)->Arg(320)->Arg(1280)->Arg(1920);

// Alternating sizes make every picture a fresh allocation filled with grey.
void BM_PoolGeometryChanges(benchmark::State &state)
{
    run_pool(state, true);
}
BENCHMARK(BM_PoolGeometryChanges)->Arg(320)->Arg(1280)->Arg(1920);

void BM_SideDataMergeSplit(benchmark::State &state)
{
    const int payload = static_cast<int>(state.range(0));
    for (auto _ : state) {
        MxPacket pkt;
        if (mx_new_packet(&pkt, payload) < 0) {
            state.SkipWithError("allocation failed");
            break;
        }
        std::memset(pkt.data, 1, static_cast<size_t>(payload));
        mx_packet_new_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, 12);
        mx_packet_new_side_data(&pkt, MX_PKT_DATA_NEW_EXTRADATA, 40);
        mx_packet_merge_side_data(&pkt);
        mx_packet_split_side_data(&pkt);
        benchmark::DoNotOptimize(pkt.side_data);
        mx_free_packet(&pkt);
    }
    state.SetBytesProcessed(state.iterations() * payload);
}
BENCHMARK(BM_SideDataMergeSplit)->Arg(1000)->Arg(100000);

} // namespace
