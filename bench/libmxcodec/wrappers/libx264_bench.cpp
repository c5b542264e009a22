// H.264 encoding of 720p pictures through the libx264 wrapper next to bare
// x264_encoder_encode with the parameters the wrapper sets for its default
// options, at the presets ultrafast and medium (equal "kB/picture" shows that
// both make the same stream). One iteration is one picture; the encoders run
// a continuous stream.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/dict.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"

namespace {

// Sixteen pictures are made once and reused in a ring: both picture functions take pts %
// kPictures, so pts 17 shows picture 1 again.
constexpr int kWidth = 1280, kHeight = 720, kPictures = 16;

// Pictures with moving content and seeded noise, planar 4:2:0.
struct Source {
    // Indexed as planes[picture][plane]. Rows are packed without padding: 1280 x 720 = 921600
    // bytes for plane 0 and 640 x 360 = 230400 bytes for planes 1 and 2.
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
                        // The seed is fixed and the unsigned arithmetic wraps, so each run of the
                        // program encodes the same bytes and results can be compared between runs.
                        state = state * 1664525u + 1013904223u;
                        // The XOR pattern moves 4 samples left and 2 rows up from one picture to
                        // the next. The top three bits of state add noise from 0 to 7, and the
                        // cast keeps the sum modulo 256. Going from picture 15 back to picture 0
                        // is a jump in the motion.
                        plane[static_cast<size_t>(y) * w + x] =
                            static_cast<uint8_t>(((x + 4 * i) ^ (y + 2 * i)) / 2 + 40 * p + (state >> 29));
                    }
            }
    }
    int stride(int p) const { return p ? kWidth / 2 : kWidth; }
};

const Source &source()
{
    // Built on the first call and kept until the program ends, so the plane pointers lent to the
    // encoders stay valid for as long as an encoder lives.
    static const Source s;
    return s;
}

// Returns an open encoder that the caller releases with close_wrapper, or null if it did not open.
// Size, pixel format and time base must be set before mxcodec_open2 and must agree with open_bare,
// or same_stream fails.
MxCodecContext *open_wrapper(const char *preset, int threads)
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
    mx_dict_set(&opts, "threads", std::to_string(threads).c_str(), 0);
    const int ret = mxcodec_open2(ctx, codec, &opts);
    // Freed before ret is tested, so the dictionary is released whether or not the encoder opened.
    mx_dict_free(&opts);
    if (ret < 0) {
        mx_free(ctx);
        return nullptr;
    }
    return ctx;
}

void close_wrapper(MxCodecContext *ctx)
{
    // Closing comes first because it works on the context that the next line frees.
    mxcodec_close(ctx);
    mx_free(ctx);
}

// open_bare leaves the log level at debug, so x264 still makes its calls for those messages; they
// end here without being formatted or printed.
void quiet_log(void *, int, const char *, va_list) {}

// What the wrapper passes with its default options, log level included.
x264_t *open_bare(const char *preset, int threads)
{
    x264_param_t param;
    // This fills the whole structure, so it has to come before the single fields below, which it
    // would otherwise overwrite. The null tune selects none.
    x264_param_default_preset(&param, preset, nullptr);
    param.pf_log = quiet_log;
    param.i_log_level = X264_LOG_DEBUG;
    param.i_csp = X264_CSP_I420;
    param.i_width = kWidth;
    param.i_height = kHeight;
    // A width of 0 leaves the sample aspect ratio unspecified in the stream.
    param.vui.i_sar_width = 0;
    param.vui.i_sar_height = 1;
    // 25 pictures per second with a time base of 1/25 makes one pts step one picture, like
    // time_base in open_wrapper.
    param.i_fps_num = param.i_timebase_den = 25;
    param.i_fps_den = param.i_timebase_num = 1;
    // 0 lets x264 choose the number of threads, which the "auto" benchmarks use.
    param.i_threads = threads;
    param.i_slice_count = 0;
    param.b_tff = 0; // the wrapper takes the pictures' field order
    return x264_encoder_open(&param);
}

void bare_picture(x264_picture_t *pic, int64_t pts)
{
    const Source &src = source();
    const int i = static_cast<int>(pts % kPictures);
    // Sets the automatic picture type and clears the other fields, so it must run before the
    // planes are filled in.
    x264_picture_init(pic);
    pic->img.i_csp = X264_CSP_I420;
    pic->img.i_plane = 3;
    for (int p = 0; p < 3; p++) {
        // x264 declares its plane pointers non-const. The samples are lent, not copied here, and
        // are shared by all benchmarks, so nothing may write through them.
        pic->img.plane[p] = const_cast<uint8_t *>(src.planes[i][p].data());
        pic->img.i_stride[p] = src.stride(p);
    }
    pic->i_pts = pts;
}

// Changes only the planes, strides and pts. The caller runs mxcodec_get_frame_defaults once
// beforehand, and the other fields carry over from picture to picture.
void wrapper_picture(MxFrame *frame, int64_t pts)
{
    const Source &src = source();
    const int i = static_cast<int>(pts % kPictures);
    for (int p = 0; p < 3; p++) {
        frame->data[p] = const_cast<uint8_t *>(src.planes[i][p].data());
        frame->linesize[p] = src.stride(p);
    }
    frame->pts = pts;
}

// Both paths make the same stream from the same pictures: the comparison is fair.
bool same_stream(const char *preset, int threads)
{
    // More than kPictures, so the check also covers the jump from picture 15 back to picture 0.
    constexpr int kCheck = 24;
    std::vector<uint8_t> a, b;
    MxCodecContext *ctx = open_wrapper(preset, threads);
    x264_t *enc = open_bare(preset, threads);
    if (!ctx || !enc)
        return false;
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    // Pts 0 to 23 feed pictures; from 24 on a null frame drains what the encoder still holds. A
    // call without a packet is normal while feeding and ends the loop only while draining.
    for (int64_t pts = 0;; pts++) {
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        if (pts < kCheck)
            wrapper_picture(&frame, pts);
        if (mxcodec_encode_video2(ctx, &pkt, pts < kCheck ? &frame : nullptr, &got) < 0)
            return false;
        if (got)
            a.insert(a.end(), pkt.data, pkt.data + pkt.size);
        mx_free_packet(&pkt);
        if (pts >= kCheck && !got)
            break;
    }
    close_wrapper(ctx);
    x264_picture_t pic, out;
    for (int64_t pts = 0;; pts++) {
        x264_nal_t *nal;
        int nnal;
        bare_picture(&pic, pts);
        const int size = x264_encoder_encode(enc, &nal, &nnal, pts < kCheck ? &pic : nullptr, &out);
        if (size < 0)
            return false;
        // x264 places the payloads of all units of one call back to back, so the first pointer and
        // the returned size cover the whole output.
        if (size > 0)
            b.insert(b.end(), nal[0].p_payload, nal[0].p_payload + size);
        // A draining call may return no bytes while pictures are still in work, so the end is
        // decided by the delayed count and not by size.
        if (pts >= kCheck && !x264_encoder_delayed_frames(enc))
            break;
    }
    x264_encoder_close(enc);
    // Compares the joined bytes only; where one packet ends and the next begins does not matter.
    return a == b;
}

void BM_Wrapper(benchmark::State &state, const char *preset, int threads)
{
    MxCodecContext *ctx = open_wrapper(preset, threads);
    if (!ctx) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int64_t pts = 0, bytes = 0;
    for (auto _ : state) {
        wrapper_picture(&frame, pts++);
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
    // 5,000,000 bytes over 100 pictures give 50. Pictures still held back when the loop ends count
    // in pts but not in bytes, in the same way as in BM_BareX264.
    state.counters["kB/picture"] = benchmark::Counter(static_cast<double>(bytes) / 1000 / static_cast<double>(pts));
    state.SetItemsProcessed(state.iterations());
    close_wrapper(ctx);
}

void BM_BareX264(benchmark::State &state, const char *preset, int threads)
{
    // Runs outside the timed loop with encoders of its own, so a mismatch ends the benchmark
    // before anything is measured, and the encoder opened below starts with a fresh stream.
    if (!same_stream(preset, threads)) {
        state.SkipWithError("the wrapper and bare x264 make different streams");
        return;
    }
    x264_t *enc = open_bare(preset, threads);
    if (!enc) {
        state.SkipWithError("x264 did not open");
        return;
    }
    x264_picture_t pic, out;
    int64_t pts = 0, bytes = 0;
    for (auto _ : state) {
        bare_picture(&pic, pts++);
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
            // Keeps the compiler from dropping the copy, whose result is otherwise unused.
            benchmark::DoNotOptimize(payload.data());
            bytes += size;
        }
    }
    state.counters["kB/picture"] = benchmark::Counter(static_cast<double>(bytes) / 1000 / static_cast<double>(pts));
    state.SetItemsProcessed(state.iterations());
    x264_encoder_close(enc);
}

// The wrapper and bare x264 (one thread each) on the same pictures in turns,
// one picture each per iteration, each timed in its own thread's CPU time:
// the load of a shared machine falls on both alike. "wrapper/bare" is the
// ratio of the totals (1.01 = the wrapper takes 1 % longer).
void BM_Pair(benchmark::State &state, const char *preset)
{
    MxCodecContext *ctx = open_wrapper(preset, 1);
    x264_t *enc = open_bare(preset, 1);
    if (!ctx || !enc) {
        // Either encoder may have opened without the other, so each is released on its own.
        state.SkipWithError("x264 did not open");
        if (ctx)
            close_wrapper(ctx);
        if (enc)
            x264_encoder_close(enc);
        return;
    }
    // This clock counts the calling thread only. That is enough because both encoders are opened
    // with one thread; work on other threads would be missing from the totals.
    auto cpu_now = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    x264_picture_t pic, out;
    int64_t pts = 0;
    double wrapper_s = 0, bare_s = 0;
    // Leaves pts alone, as bare_one does, so both encode the same picture. The packet is freed
    // inside the timed part, matching the payload that bare_one allocates and releases.
    auto wrapper_one = [&] {
        wrapper_picture(&frame, pts);
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        const int ret = mxcodec_encode_video2(ctx, &pkt, &frame, &got);
        mx_free_packet(&pkt);
        return ret >= 0;
    };
    auto bare_one = [&] {
        bare_picture(&pic, pts);
        x264_nal_t *nal;
        int nnal;
        const int size = x264_encoder_encode(enc, &nal, &nnal, &pic, &out);
        if (size > 0) {
            std::vector<uint8_t> payload(static_cast<size_t>(size));
            std::memcpy(payload.data(), nal[0].p_payload, static_cast<size_t>(size));
            benchmark::DoNotOptimize(payload.data());
        }
        return size >= 0;
    };
    // Flipped before its first use, so bare x264 begins the first iteration.
    bool wrapper_first = true;
    for (auto _ : state) {
        // Each goes first every other picture: neither gains from the order.
        wrapper_first = !wrapper_first;
        bool ok = true;
        for (int turn = 0; turn < 2 && ok; turn++) {
            // With wrapper_first true, turn 0 is the wrapper and turn 1 bare x264; with it false,
            // the comparison gives the reverse.
            const bool wrapper = (turn == 0) == wrapper_first;
            const double t0 = cpu_now();
            ok = wrapper ? wrapper_one() : bare_one();
            (wrapper ? wrapper_s : bare_s) += cpu_now() - t0;
        }
        if (!ok) {
            state.SkipWithError("encoding failed");
            break;
        }
        // Advances only after both have encoded the picture.
        pts++;
    }
    // Totals of 2.02 s and 2.00 s give 1.01. The test avoids dividing by zero when nothing was
    // timed.
    state.counters["wrapper/bare"] = bare_s > 0 ? wrapper_s / bare_s : 0;
    close_wrapper(ctx);
    x264_encoder_close(enc);
}

// One thread, measured as process CPU time: the cost of each path alone,
// little disturbed by other load. Automatic threads, measured as real time:
// what a user sees.
#define KV_X264_BENCH(preset, secs)                                                                              \
    BENCHMARK_CAPTURE(BM_BareX264, preset##_1thread, #preset, 1)                                                 \
        ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(secs);                                 \
    BENCHMARK_CAPTURE(BM_Wrapper, preset##_1thread, #preset, 1)                                                  \
        ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(secs);                                 \
    BENCHMARK_CAPTURE(BM_BareX264, preset##_auto, #preset, 0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(secs); \
    BENCHMARK_CAPTURE(BM_Wrapper, preset##_auto, #preset, 0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(secs)

// Expands to four benchmarks, ultrafast_1thread and ultrafast_auto for each path; the second
// argument is the minimum time in seconds.
KV_X264_BENCH(ultrafast, 2);
KV_X264_BENCH(medium, 3);
BENCHMARK_CAPTURE(BM_Pair, ultrafast, "ultrafast")->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK_CAPTURE(BM_Pair, medium, "medium")->Unit(benchmark::kMillisecond)->MinTime(10);

} // namespace
