// Codec threads next to TBB and OpenMP on the same work: one execute call
// over 64 jobs (50 us of work each, or none), and a stream of frames through
// the frame-threaded encoder and through a frame-threaded decoder next to
// tbb::parallel_pipeline. Arguments are thread counts; compare each row with
// its 1-thread row for the speed-up.
//
// The decoder pictures are 16 rows of 12.5 us each. On intra input every
// picture stands alone, the same work as the pipeline's parallel stage. On
// row-dependent input (BM_FrameThreadDecoder/inter) each row waits for the
// same row of the previous picture; the pipeline has no such form, so that
// row is compared with its own 1-thread row only.
#include <benchmark/benchmark.h>

#include <omp.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"

namespace {

constexpr int kJobs = 64;
constexpr auto kJobTime = std::chrono::microseconds(50);
constexpr auto kFrameTime = std::chrono::microseconds(200);
constexpr int kFrames = 128;
constexpr int kRows = 16;
constexpr auto kRowTime = kFrameTime / kRows;

void spin(std::chrono::microseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

std::atomic<bool> g_empty{false};

int job(MxCodecContext *, void *, int, int)
{
    if (!g_empty.load(std::memory_order_relaxed))
        spin(kJobTime);
    return 0;
}

int frame_work(const MxFrame *frame)
{
    spin(kFrameTime);
    return frame->data[0][0];
}

int bench_decode(MxCodecContext *, void *, int *got, MxPacket *pkt)
{
    *got = 0;
    return pkt->size;
}

int bench_encode(MxCodecContext *, MxPacket *pkt, const MxFrame *frame, int *got)
{
    const int v = frame_work(frame);
    if (mx_new_packet(pkt, 16) < 0)
        return -1;
    std::memset(pkt->data, v, 16);
    *got = 1;
    return 0;
}

// A picture made row by row, each row reported as final. Byte 0 of the
// packet is its value; intra pictures stand alone, the others read every
// row of the previous picture once it is final.
struct FramePriv {
    MxFrame ref;  // the previous picture, as handed over
    MxFrame last; // the picture this context made last
};

int frames_init(MxCodecContext *ctx)
{
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    return 0;
}

int frames_init_copy(MxCodecContext *ctx)
{
    auto *priv = static_cast<FramePriv *>(ctx->priv_data);
    std::memset(priv, 0, sizeof(*priv));
    return 0;
}

int frames_update(MxCodecContext *dst, const MxCodecContext *src)
{
    static_cast<FramePriv *>(dst->priv_data)->ref = static_cast<const FramePriv *>(src->priv_data)->last;
    return 0;
}

int frames_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    auto *priv = static_cast<FramePriv *>(ctx->priv_data);
    const bool inter = ctx->codec->update_thread_context != nullptr;
    *got = 0;
    if (pkt->size < 1)
        return 0;
    if (!(ctx->active_thread_type & MX_THREAD_FRAME))
        priv->ref = priv->last;
    MxFrame pic;
    mxcodec_get_frame_defaults(&pic);
    if (kv_thread_get_buffer(ctx, &pic) < 0)
        return -1;
    MxFrame old = priv->last;
    MxFrame ref = priv->ref;
    priv->last = pic;
    if (inter)
        kv_thread_finish_setup(ctx);
    for (int y = 0; y < kRows; y++) {
        uint8_t v = pkt->data[0];
        if (inter && ref.data[0]) {
            kv_thread_await_progress(&ref, y, 0);
            v = static_cast<uint8_t>(v + ref.data[0][static_cast<ptrdiff_t>(y) * ref.linesize[0]]);
        }
        spin(kRowTime);
        pic.data[0][static_cast<ptrdiff_t>(y) * pic.linesize[0]] = v;
        kv_thread_report_progress(&pic, y, 0);
    }
    if (old.data[0])
        kv_thread_release_buffer(ctx, &old);
    *static_cast<MxFrame *>(out) = pic;
    *got = 1;
    return pkt->size;
}

int frames_close(MxCodecContext *ctx)
{
    auto *priv = static_cast<FramePriv *>(ctx->priv_data);
    if (priv->last.data[0])
        kv_thread_release_buffer(ctx, &priv->last);
    return 0;
}

MxCodec frame_decoder(const char *name, bool inter)
{
    MxCodec c{};
    c.name = name;
    c.type = MXMEDIA_TYPE_VIDEO;
    c.id = inter ? MX_CODEC_ID_H263 : MX_CODEC_ID_MJPEG;
    c.capabilities = MX_CODEC_CAP_FRAME_THREADS | MX_CODEC_CAP_DR1;
    c.priv_data_size = sizeof(FramePriv);
    c.init = frames_init;
    c.init_thread_copy = frames_init_copy;
    if (inter)
        c.update_thread_context = frames_update;
    c.decode = frames_decode;
    c.close = frames_close;
    return c;
}

const int kGray[] = {MX_PIX_FMT_GRAY8, -1};

MxCodec *codecs()
{
    static MxCodec slices = [] {
        MxCodec c{};
        c.name = "bench_slices";
        c.type = MXMEDIA_TYPE_VIDEO;
        c.id = MX_CODEC_ID_MPEG1VIDEO;
        c.capabilities = MX_CODEC_CAP_SLICE_THREADS;
        c.decode = bench_decode;
        return c;
    }();
    static MxCodec intra = [] {
        MxCodec c{};
        c.name = "bench_intra";
        c.type = MXMEDIA_TYPE_VIDEO;
        c.id = MX_CODEC_ID_MJPEG;
        c.capabilities = MX_CODEC_CAP_INTRA_ONLY;
        c.pix_fmts = kGray;
        c.encode2 = bench_encode;
        return c;
    }();
    static MxCodec intra_dec = frame_decoder("bench_frames_intra", false);
    static MxCodec inter_dec = frame_decoder("bench_frames_inter", true);
    static bool registered = [] {
        mxcodec_register(&slices);
        mxcodec_register(&intra);
        mxcodec_register(&intra_dec);
        mxcodec_register(&inter_dec);
        return true;
    }();
    (void)registered;
    return &slices;
}

MxCodecContext *open(const char *name, int threads, int type, bool encoder)
{
    codecs();
    const MxCodec *c = encoder ? mxcodec_find_encoder_by_name(name) : mxcodec_find_decoder_by_name(name);
    MxCodecContext *ctx = mxcodec_alloc_context3(c);
    ctx->thread_count = threads;
    ctx->thread_type = type;
    ctx->width = 64;
    ctx->height = 64;
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    ctx->time_base = {1, 25};
    if (mxcodec_open2(ctx, c, nullptr) < 0)
        std::abort();
    return ctx;
}

void close(MxCodecContext *ctx)
{
    mxcodec_close(ctx);
    mx_free(ctx);
}

void BM_Execute(benchmark::State &state, bool empty)
{
    g_empty = empty;
    MxCodecContext *ctx = open("bench_slices", static_cast<int>(state.range(0)), MX_THREAD_SLICE, false);
    for (auto _ : state)
        ctx->execute2(ctx, job, nullptr, nullptr, kJobs);
    close(ctx);
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_TbbFor(benchmark::State &state, bool empty)
{
    g_empty = empty;
    oneapi::tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state)
        arena.execute([] { oneapi::tbb::parallel_for(0, kJobs, [](int i) { job(nullptr, nullptr, i, 0); }); });
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_OmpFor(benchmark::State &state, bool empty)
{
    g_empty = empty;
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (int i = 0; i < kJobs; i++)
            job(nullptr, nullptr, i, 0);
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

MxFrame *make_frames()
{
    static MxFrame frames[kFrames];
    static bool made = [] {
        for (int i = 0; i < kFrames; i++) {
            mxcodec_get_frame_defaults(&frames[i]);
            mx_image_alloc(frames[i].data, frames[i].linesize, 64, 64, MX_PIX_FMT_GRAY8, 16);
            std::memset(frames[i].data[0], i, 64 * 64);
            frames[i].pts = i;
        }
        return true;
    }();
    (void)made;
    return frames;
}

void BM_FrameThreadEncoder(benchmark::State &state)
{
    MxFrame *frames = make_frames();
    MxCodecContext *ctx = open("bench_intra", static_cast<int>(state.range(0)), MX_THREAD_FRAME, true);
    for (auto _ : state) {
        int packets = 0;
        for (int i = 0; i < kFrames; i++) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            int got = 0;
            mxcodec_encode_video2(ctx, &pkt, &frames[i], &got);
            if (got) {
                packets++;
                mx_free_packet(&pkt);
            }
        }
        for (;;) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            int got = 0;
            mxcodec_encode_video2(ctx, &pkt, nullptr, &got);
            if (!got)
                break;
            packets++;
            mx_free_packet(&pkt);
        }
        benchmark::DoNotOptimize(packets);
    }
    close(ctx);
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// One packet per picture, then draining; every picture must come out.
void BM_FrameThreadDecoder(benchmark::State &state, const char *name)
{
    MxCodecContext *ctx = open(name, static_cast<int>(state.range(0)), MX_THREAD_FRAME, false);
    uint8_t data[1 + MX_INPUT_BUFFER_PADDING_SIZE] = {3};
    for (auto _ : state) {
        int pictures = 0;
        for (int i = 0; i <= kFrames; i++) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = i < kFrames ? data : nullptr;
            pkt.size = i < kFrames ? 1 : 0;
            MxFrame pic;
            mxcodec_get_frame_defaults(&pic);
            int got = 0;
            do {
                got = 0;
                if (mxcodec_decode_video2(ctx, &pic, &got, &pkt) < 0)
                    std::abort();
                pictures += got;
            } while (i == kFrames && got);
        }
        if (pictures != kFrames)
            std::abort();
        mxcodec_flush_buffers(ctx);
    }
    close(ctx);
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// The same pictures as the decoder's, on a pipeline: in order, any number
// at once, collected in order.
void BM_TbbPipelineRows(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    oneapi::tbb::task_arena arena(threads);
    static uint8_t pictures[kFrames][kRows];
    for (auto _ : state) {
        int next = 0, collected = 0;
        arena.execute([&] {
            oneapi::tbb::parallel_pipeline(
                static_cast<size_t>(threads),
                oneapi::tbb::make_filter<void, uint8_t *>(oneapi::tbb::filter_mode::serial_in_order,
                                                           [&](oneapi::tbb::flow_control &fc) -> uint8_t * {
                                                               if (next == kFrames) {
                                                                   fc.stop();
                                                                   return nullptr;
                                                               }
                                                               return pictures[next++];
                                                           }) &
                    oneapi::tbb::make_filter<uint8_t *, uint8_t *>(oneapi::tbb::filter_mode::parallel,
                                                                   [](uint8_t *pic) {
                                                                       for (int y = 0; y < kRows; y++) {
                                                                           spin(kRowTime);
                                                                           pic[y] = 3;
                                                                       }
                                                                       return pic;
                                                                   }) &
                    oneapi::tbb::make_filter<uint8_t *, void>(oneapi::tbb::filter_mode::serial_in_order,
                                                              [&](uint8_t *) { collected++; }));
        });
        if (collected != kFrames)
            std::abort();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_TbbPipeline(benchmark::State &state)
{
    MxFrame *frames = make_frames();
    const int threads = static_cast<int>(state.range(0));
    oneapi::tbb::task_arena arena(threads);
    for (auto _ : state) {
        int next = 0, packets = 0;
        arena.execute([&] {
            oneapi::tbb::parallel_pipeline(
                static_cast<size_t>(threads),
                oneapi::tbb::make_filter<void, MxFrame *>(oneapi::tbb::filter_mode::serial_in_order,
                                                                 [&](oneapi::tbb::flow_control &fc) -> MxFrame * {
                                                                     if (next == kFrames) {
                                                                         fc.stop();
                                                                         return nullptr;
                                                                     }
                                                                     return &frames[next++];
                                                                 }) &
                    oneapi::tbb::make_filter<MxFrame *, int>(oneapi::tbb::filter_mode::parallel,
                                                                   [](MxFrame *f) { return frame_work(f); }) &
                    oneapi::tbb::make_filter<int, void>(oneapi::tbb::filter_mode::serial_in_order,
                                                        [&](int) { packets++; }));
        });
        benchmark::DoNotOptimize(packets);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void thread_counts(benchmark::internal::Benchmark *b)
{
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    for (int t : {1, 2, 4, 8})
        b->Arg(t);
    if (all > 8)
        b->Arg(std::min(all, 16));
    b->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(BM_Execute, jobs_50us, false)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_TbbFor, jobs_50us, false)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_OmpFor, jobs_50us, false)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_Execute, empty_jobs, true)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_TbbFor, empty_jobs, true)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_OmpFor, empty_jobs, true)->Apply(thread_counts);
BENCHMARK(BM_FrameThreadEncoder)->Apply(thread_counts);
BENCHMARK(BM_TbbPipeline)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_FrameThreadDecoder, intra, "bench_frames_intra")->Apply(thread_counts);
BENCHMARK(BM_TbbPipelineRows)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_FrameThreadDecoder, inter, "bench_frames_inter")->Apply(thread_counts);
