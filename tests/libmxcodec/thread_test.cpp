// Codec threads against one thread: the slice pool's execute calls, frame
// threads decoding, the frame-threaded encoder, and the misuse messages.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"
#include "thread_codecs.h"

namespace {

using kvtest::ContextPtr;

// Allocates and opens a context for one of the test codecs. Encoders also get the fixed 32x48 gray
// picture and a 1/25 time base. When an encoder's caller passes no options, "kvt_label" is set to
// "copied" for it; a decoder gets a null options pointer. A failed open is reported as a test
// failure but the context is still returned, so callers that depend on it must check for
// themselves.
ContextPtr open_codec(const MxCodec *codec, int threads, int type, MxDictionary **options = nullptr)
{
    ContextPtr ctx(mxcodec_alloc_context3(codec));
    if (!ctx)
        return ctx;
    ctx->thread_count = threads;
    ctx->thread_type = type;
    if (codec->encode2) {
        ctx->width = kvtest::kThreadWidth;
        ctx->height = kvtest::kThreadHeight;
        ctx->pix_fmt = MX_PIX_FMT_GRAY8;
        ctx->time_base = {1, 25};
    }
    MxDictionary *local = nullptr;
    if (!options) {
        mx_dict_set(&local, "kvt_label", "copied", 0);
        options = codec->encode2 ? &local : nullptr;
    }
    EXPECT_EQ(mxcodec_open2(ctx.get(), codec, options), 0) << codec->name << " with " << threads << " threads";
    // The local dictionary is filled for decoders too, though only encoders are given it, so it is
    // freed on both paths. It is still null when the caller brought options.
    mx_dict_free(&local);
    return ctx;
}

// ---- slice pool ----------------------------------------------------------

struct JobLog {
    // Atomic because jobs on different workers count in the same log. The count must end at
    // exactly 1 for each job: 0 means a lost job, 2 a job run again.
    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<int>> first_worker;
    explicit JobLog(int n) : runs(static_cast<size_t>(n)), first_worker(static_cast<size_t>(n))
    {
        // Atomics cannot be copied, so the vector cannot be built from a fill value. -1 marks a
        // job that no worker has taken yet, since 0 is a real worker number.
        for (auto &w : first_worker)
            w = -1;
    }
};

// One element of the array given to execute, which steps through it by sizeof(Arg). Each job gets
// its own index while all share one log.
struct Arg {
    JobLog *log;
    int index;
};

// execute passes no job number, so the job learns it from its Arg. The result depends on the
// index, which shows a result stored in the wrong slot: job 3 must give 22.
int plain_job(MxCodecContext *, void *arg)
{
    auto *a = static_cast<Arg *>(arg);
    a->log->runs[static_cast<size_t>(a->index)]++;
    return a->index * 7 + 1;
}

// execute2 passes the same pointer to each job, here the log itself, plus the job and worker
// numbers. Job 4 gives 11 and job 0 gives -1, so a negative result must come back as it is.
int indexed_job(MxCodecContext *, void *arg, int jobnr, int threadnr)
{
    auto *log = static_cast<JobLog *>(arg);
    log->runs[static_cast<size_t>(jobnr)]++;
    int expected = -1;
    // The exchange succeeds only while the entry is still -1, so a second run of the job cannot
    // overwrite the worker recorded first.
    log->first_worker[static_cast<size_t>(jobnr)].compare_exchange_strong(expected, threadnr);
    return jobnr * 3 - 1;
}

// One call of execute and one of execute2, with and without results.
void check_round(MxCodecContext *ctx, int jobs, bool with_results)
{
    const int workers = ctx->thread_count;
    // At least one element is allocated, so data() points at real storage even for a call of 0
    // jobs.
    JobLog log(std::max(jobs, 1));
    std::vector<Arg> args(static_cast<size_t>(std::max(jobs, 1)));
    for (int i = 0; i < jobs; i++)
        args[static_cast<size_t>(i)] = {&log, i};
    // -12345 cannot come from either job, as their results are never below -1. A slot that still
    // holds it was not written.
    std::vector<int> results(static_cast<size_t>(std::max(jobs, 1)), -12345);
    ASSERT_EQ(ctx->execute(ctx, plain_job, args.data(), with_results ? results.data() : nullptr, jobs,
                           sizeof(Arg)),
              0);
    // The log is read right after execute returns, so this also checks that the call waits for its
    // jobs: one still pending would show a count of 0. A failing ASSERT leaves only this helper,
    // and the test's loops go on.
    for (int i = 0; i < jobs; i++) {
        ASSERT_EQ(log.runs[static_cast<size_t>(i)], 1) << "execute job " << i << " of " << jobs;
        ASSERT_EQ(results[static_cast<size_t>(i)], with_results ? i * 7 + 1 : -12345);
    }

    // A fresh log starts the counts at 0 again, and the results are refilled so that values left
    // by execute cannot pass for those of execute2.
    JobLog log2(std::max(jobs, 1));
    std::fill(results.begin(), results.end(), -12345);
    ASSERT_EQ(ctx->execute2(ctx, indexed_job, &log2, with_results ? results.data() : nullptr, jobs), 0);
    for (int i = 0; i < jobs; i++) {
        ASSERT_EQ(log2.runs[static_cast<size_t>(i)], 1) << "execute2 job " << i << " of " << jobs;
        ASSERT_EQ(results[static_cast<size_t>(i)], with_results ? i * 3 - 1 : -12345);
        // The first jobs are expected one per worker, job i on worker i. With 4 workers and 10
        // jobs, jobs 0 to 3 belong to workers 0 to 3, and jobs 4 to 9 may run anywhere. With a
        // single worker, the number is 0 throughout.
        if (i < workers) {
            ASSERT_EQ(log2.first_worker[static_cast<size_t>(i)], workers > 1 ? i : 0) << "job " << i;
        }
    }
}

// One worker leaves no thread type active, so the same checks cover the sequential path. The job
// counts lie below, at and above the worker counts; 16 and 17 jobs sit right at the edge for 16
// workers.
TEST(SliceThreads, EveryJobOnceWithResultsAsSequential)
{
    const auto &t = kvtest::register_thread_codecs();
    for (int workers : {1, 2, 3, 4, 7, 16}) {
        ContextPtr ctx = open_codec(t.slice_dec, workers, MX_THREAD_SLICE);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->active_thread_type, workers > 1 ? MX_THREAD_SLICE : 0);
        for (int jobs : {0, 1, 2, 3, 10, 16, 17, 100, 1000})
            for (bool with_results : {true, false})
                check_round(ctx.get(), jobs, with_results);
    }
}

// Back-to-back calls of 0 to 8 jobs on 4 workers: each call's start and end
// races the workers still leaving the last one. Resetting the job counter
// after the round starts instead of before showed within 2 to 5400 calls
// here; 20000 stays well inside the timeout on a loaded machine under
// ThreadSanitizer, where 100000 took over 200 s.
TEST(SliceThreads, ManyShortCallsNeverRerunOrLoseAJob)
{
    const auto &t = kvtest::register_thread_codecs();
    ContextPtr ctx = open_codec(t.slice_dec, 4, MX_THREAD_SLICE);
    ASSERT_TRUE(ctx);
    // A fixed seed gives the same series of job counts on each run, so only the thread timing
    // differs.
    std::mt19937 rng(20261221);
    JobLog log(8);
    std::vector<int> results(8);
    for (int call = 0; call < 20000; call++) {
        // Gives 0 to 8 jobs, which the 8 log entries can just hold.
        const int jobs = static_cast<int>(rng() % 9);
        // Reset between calls, when no job may be running. A worker that still ran a job of the
        // last call would add to these counts and show up below.
        for (auto &r : log.runs)
            r = 0;
        ctx->execute2(ctx.get(), indexed_job, &log, (call & 1) ? results.data() : nullptr, jobs);
        // All 8 entries are checked, not just the first ones: those from jobs upwards must stay 0,
        // which catches a job number beyond the count of this call.
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(log.runs[static_cast<size_t>(i)], i < jobs ? 1 : 0) << "call " << call;
    }
}

// ---- frame threads -------------------------------------------------------

struct Output {
    // Tells an error entry, where only code is filled, from a picture entry, where code is 0.
    bool error;
    int code;
    std::string rows; // the picture
    int64_t pkt_pts, pkt_dts, pkt_pos;
    int width, height, format;
    // Compares every member, so two runs match only if pictures, timestamps, positions and errors
    // all agree and stand in the same order.
    bool operator==(const Output &) const = default;
};

// Used by gtest when a comparison fails. It prints the error code or the pts instead of the 1536
// bytes of a picture.
std::ostream &operator<<(std::ostream &os, const Output &o)
{
    return os << (o.error ? "error " + std::to_string(o.code) : "picture pts " + std::to_string(o.pkt_pts));
}

struct Packet {
    std::vector<uint8_t> data; // empty: a flush after draining
};

// Builds the same packets for the same seed, so every thread count decodes identical input.
// Flushes are extra entries, which makes the stream longer than count when they are on.
std::vector<Packet> make_stream(uint32_t seed, int count, bool failures, bool flushes)
{
    std::mt19937 rng(seed);
    std::vector<Packet> out;
    for (int i = 0; i < count; i++) {
        // A flush never comes first. The order of these tests matters: rng is not drawn when
        // flushes are off, so changing the condition changes the rest of the stream for a given
        // seed.
        if (flushes && i > 0 && rng() % 40 == 0)
            out.push_back({});
        // Packet 0 is always a key packet because 0 % 17 is 0, so the stream does not start with a
        // delta to a picture that does not exist.
        uint8_t flags = (i % 17 == 0 || rng() % 23 == 0) ? kvtest::kFlagKey : 0;
        if (failures && rng() % 19 == 0)
            flags |= kvtest::kFlagFail;
        // Braced initialisers are evaluated from left to right, so the three random bytes are
        // drawn in a fixed order: first the delta, then the two jitter bytes.
        out.push_back({{flags, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())}});
    }
    return out;
}

// Turns the outcome of one decode call into list entries: an error, a picture, both in that order,
// or nothing when the call only queued its packet.
void record(std::vector<Output> &outputs, int ret, int got, const MxFrame &pic)
{
    if (ret < 0)
        outputs.push_back({true, ret, {}, 0, 0, 0, 0, 0, 0});
    if (!got)
        return;
    Output o{false, 0, {}, pic.pkt_pts, pic.pkt_dts, pic.pkt_pos, pic.width, pic.height, pic.format};
    // Copies row by row and only the visible 32 bytes, since linesize may be larger and the
    // padding bytes have no defined content to compare.
    for (int y = 0; y < kvtest::kThreadHeight; y++)
        o.rows.append(reinterpret_cast<const char *>(pic.data[0] + static_cast<ptrdiff_t>(y) * pic.linesize[0]),
                      kvtest::kThreadWidth);
    outputs.push_back(o);
}

// Feeds empty packets until a call gives neither a picture nor an error. An error is recorded and
// draining goes on, because delayed pictures may follow it. The limit of 64 calls turns a decoder
// that never finishes into a failure instead of a hang.
void drain(MxCodecContext *ctx, std::vector<Output> &outputs)
{
    for (int i = 0; i < 64; i++) {
        MxPacket empty;
        mx_init_packet(&empty);
        empty.data = nullptr;
        empty.size = 0;
        MxFrame pic;
        mxcodec_get_frame_defaults(&pic);
        int got = 0;
        const int ret = mxcodec_decode_video2(ctx, &pic, &got, &empty);
        record(outputs, ret, got, pic);
        if (!got && ret >= 0)
            return;
    }
    ADD_FAILURE() << "draining never ended";
}

// Decodes a whole stream and returns its outcomes in order. How many calls a picture is delayed is
// not recorded, which is what lets runs with different thread counts be compared.
std::vector<Output> decode_all(MxCodecContext *ctx, const std::vector<Packet> &stream)
{
    std::vector<Output> outputs;
    int64_t n = 0;
    for (const Packet &p : stream) {
        if (p.data.empty()) {
            // Frame threads still hold pictures at this point while one thread holds none.
            // Draining before the flush brings them out, so the flush drops nothing in either
            // case.
            drain(ctx, outputs);
            mxcodec_flush_buffers(ctx);
            continue;
        }
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = const_cast<uint8_t *>(p.data.data());
        pkt.size = static_cast<int>(p.data.size());
        // The three values differ for each packet and from each other, so a picture paired with
        // the wrong packet shows. Packet 3 gets pts 6, dts 5 and pos 1012. Flush entries do not
        // advance n.
        pkt.pts = n * 2;
        pkt.dts = n * 2 - 1;
        pkt.pos = 1000 + n * 4;
        n++;
        MxFrame pic;
        mxcodec_get_frame_defaults(&pic);
        int got = 0;
        const int ret = mxcodec_decode_video2(ctx, &pic, &got, &pkt);
        record(outputs, ret, got, pic);
    }
    drain(ctx, outputs);
    return outputs;
}

// Each case is decoded with one thread and then with every count from 2 to 16. With 3 packets and
// many threads, the pictures come out only while draining.
TEST(FrameThreads, DecodingMatchesOneThread)
{
    const auto &t = kvtest::register_thread_codecs();
    struct Case {
        const char *name;
        uint32_t seed;
        int packets;
        bool failures, flushes;
    } cases[] = {
        {"long stream", 1, 300, false, false},
        {"failing packets", 2, 200, true, false},
        {"flushes mid-stream", 3, 200, false, true},
        {"everything", 4, 250, true, true},
        {"fewer packets than threads", 5, 3, false, false},
        {"one failing packet alone", 6, 1, true, false},
    };
    for (const Case &c : cases) {
        std::vector<Packet> stream = make_stream(c.seed, c.packets, c.failures, c.flushes);
        // The random flags need not mark a lone packet as failing, so it is marked here.
        if (c.packets == 1)
            stream[0].data[0] |= kvtest::kFlagFail;
        ContextPtr one = open_codec(t.inter_dec, 1, MX_THREAD_FRAME);
        const std::vector<Output> reference = decode_all(one.get(), stream);
        for (int threads = 2; threads <= 16; threads++) {
            ContextPtr ctx = open_codec(t.inter_dec, threads, MX_THREAD_FRAME);
            ASSERT_EQ(ctx->active_thread_type, MX_THREAD_FRAME);
            ASSERT_EQ(decode_all(ctx.get(), stream), reference) << c.name << ", " << threads << " threads";
        }
    }
}

// Runs the same comparison on whole pictures for the slice decoder. The 48 rows do not divide
// evenly among 5 threads, so the workers get uneven shares.
TEST(FrameThreads, SliceDecoderMatchesOneThread)
{
    const auto &t = kvtest::register_thread_codecs();
    const std::vector<Packet> stream = make_stream(7, 60, true, false);
    ContextPtr one = open_codec(t.slice_dec, 1, MX_THREAD_SLICE);
    const std::vector<Output> reference = decode_all(one.get(), stream);
    for (int threads : {2, 5, 16}) {
        ContextPtr ctx = open_codec(t.slice_dec, threads, MX_THREAD_SLICE);
        EXPECT_EQ(decode_all(ctx.get(), stream), reference) << threads << " threads";
    }
}

// With 4 threads, calls 0 to 2 return no picture and call 3 returns that of pts 0. Six packets
// thus give pts 0 to 2 at once and leave three for draining. The second round checks that the
// flush brings back the same delay.
TEST(FrameThreads, FourThreadsDelayThreePictures)
{
    const auto &t = kvtest::register_thread_codecs();
    ContextPtr ctx = open_codec(t.inter_dec, 4, MX_THREAD_FRAME);
    EXPECT_EQ(ctx->delay, 3);
    const std::vector<Packet> stream = make_stream(8, 6, false, false);
    for (int round = 0; round < 2; round++) {
        int64_t pts = 0;
        for (size_t i = 0; i < stream.size(); i++) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = const_cast<uint8_t *>(stream[i].data.data());
            pkt.size = 4;
            pkt.pts = static_cast<int64_t>(i);
            MxFrame pic;
            mxcodec_get_frame_defaults(&pic);
            // Starts at -1 so that a call that leaves got unwritten fails the check below, where 0
            // would pass for the first three calls.
            int got = -1;
            ASSERT_EQ(mxcodec_decode_video2(ctx.get(), &pic, &got, &pkt), 4);
            EXPECT_EQ(got, i >= 3 ? 1 : 0) << "call " << i << " of round " << round;
            if (got) {
                EXPECT_EQ(pic.pkt_pts, pts++);
            }
        }
        std::vector<Output> rest;
        drain(ctx.get(), rest);
        EXPECT_EQ(rest.size(), 3u);
        // A flush restarts the delay.
        mxcodec_flush_buffers(ctx.get());
    }
}

// Atomic because the callback that counts here might run on several codec threads at once, which
// is the very case the test looks for.
std::atomic<int> g_foreign_calls{0};
pthread_t g_caller;

// Counts calls from other threads and still does the real work, so decoding goes on and the
// pictures can be compared too.
int caller_only_get_buffer(MxCodecContext *ctx, MxFrame *f)
{
    if (!pthread_equal(pthread_self(), g_caller))
        g_foreign_calls++;
    return mxcodec_default_get_buffer(ctx, f);
}

TEST(FrameThreads, UnsafeGetBufferRunsOnTheCallersThread)
{
    const auto &t = kvtest::register_thread_codecs();
    const std::vector<Packet> stream = make_stream(9, 80, true, true);
    ContextPtr one = open_codec(t.inter_dec, 1, MX_THREAD_FRAME);
    const std::vector<Output> reference = decode_all(one.get(), stream);

    // Set before the codec is opened, so it is in place before any codec thread exists to read it.
    g_caller = pthread_self();
    g_foreign_calls = 0;
    ContextPtr ctx(mxcodec_alloc_context3(t.inter_dec));
    ctx->thread_count = 6;
    ctx->thread_type = MX_THREAD_FRAME;
    ctx->get_buffer = caller_only_get_buffer;
    // Declares the callback unfit for other threads. Like get_buffer, it is set before the open.
    ctx->thread_safe_callbacks = 0;
    ASSERT_EQ(mxcodec_open2(ctx.get(), t.inter_dec, nullptr), 0);
    EXPECT_EQ(decode_all(ctx.get(), stream), reference);
    EXPECT_EQ(g_foreign_calls, 0);
}

// Sends one packet whose first byte picks the misuse. The outcome of the call is ignored: the
// tests read the log and misuse_result() instead.
void send(MxCodecContext *ctx, uint8_t mode)
{
    uint8_t data[4] = {mode, 0, 0, 0};
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = data;
    pkt.size = 4;
    MxFrame pic;
    mxcodec_get_frame_defaults(&pic);
    int got = 0;
    mxcodec_decode_video2(ctx, &pic, &got, &pkt);
}

// Each block closes its context before the checks. With 2 threads the decode call may return while
// the packet is still being worked on, so the messages and the result are read only after the
// close.
TEST(FrameThreads, MisuseIsReported)
{
    const auto &t = kvtest::register_thread_codecs();
    kvtest::LogCapture log;
    {
        ContextPtr ctx = open_codec(t.misuse_dec, 2, MX_THREAD_FRAME);
        send(ctx.get(), kvtest::kMisuseFinishTwice);
    }
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Multiple kv_thread_finish_setup() calls\n"));
    {
        ContextPtr ctx = open_codec(t.misuse_dec, 2, MX_THREAD_FRAME);
        send(ctx.get(), kvtest::kMisuseBufferAfterSetup);
    }
    EXPECT_EQ(kvtest::misuse_result(), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "get_buffer() cannot be called after kv_thread_finish_setup()\n"));
    {
        ContextPtr ctx = open_codec(t.misuse_dec, 2, MX_THREAD_FRAME);
        send(ctx.get(), kvtest::kMisuseTooMany);
    }
    // The codec asks for 34 buffers, and the number it obtained must be exactly the limit.
    EXPECT_EQ(kvtest::misuse_result(), KV_MAX_THREAD_BUFFERS);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "allocate_progress() overflow\n"));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "too many thread_release_buffer calls!\n"));
    EXPECT_FALSE(log.contains("Found 33 unreleased buffers!\n")) << "the delayed releases ran at close";
}

TEST(FrameThreads, DebugFlagsLogProgressAndReleases)
{
    const auto &t = kvtest::register_thread_codecs();
    kvtest::LogCapture log;
    ContextPtr ctx(mxcodec_alloc_context3(t.inter_dec));
    ctx->thread_count = 3;
    ctx->thread_type = MX_THREAD_FRAME;
    ctx->debug = MX_DEBUG_THREADS | MX_DEBUG_BUFFERS;
    ASSERT_EQ(mxcodec_open2(ctx.get(), t.inter_dec, nullptr), 0);
    decode_all(ctx.get(), make_stream(10, 8, false, false));
    bool finished = false, released = false;
    for (const kvtest::LogLine &l : log.lines()) {
        // Row 47 is the last of the 48 rows, so this line appears only once a picture is reported
        // complete.
        finished |= l.level == MX_LOG_DEBUG && l.text.ends_with(" finished 47 field 0\n");
        released |= l.level == MX_LOG_DEBUG && l.text.starts_with("thread_release_buffer called on pic ");
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(released);
}

// ---- frame-threaded encoder -----------------------------------------------

struct EncodedPacket {
    int result;
    std::vector<uint8_t> data;
    int64_t pts;
    bool operator==(const EncodedPacket &) const = default;
};

// Fills row y with (index * 5 + y) & 0x7F, so row 2 of frame 3 holds 17. The mask keeps the
// pattern below the marker values 0xFE and 0xFF. The caller owns the frame and releases it with
// free_frame().
MxFrame *make_frame(int index)
{
    MxFrame *f = mxcodec_alloc_frame();
    mx_image_alloc(f->data, f->linesize, kvtest::kThreadWidth, kvtest::kThreadHeight, MX_PIX_FMT_GRAY8, 16);
    for (int y = 0; y < kvtest::kThreadHeight; y++)
        std::memset(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], (index * 5 + y) & 0x7F,
                    static_cast<size_t>(kvtest::kThreadWidth));
    if (index % 11 == 5)
        f->data[0][0] = kvtest::kFrameFail;
    // Comes second, so it wins when both conditions hold: frame 137 is 5 modulo 11 and 7 modulo
    // 13, and counts as empty, not failing.
    if (index % 13 == 7)
        f->data[0][0] = kvtest::kFrameEmpty;
    f->pts = index * 3;
    f->key_frame = 1;
    return f;
}

void free_frame(MxFrame *f)
{
    // The picture goes first, since its address is stored in the frame.
    mx_free(f->data[0]);
    mx_free(f);
}

// Encodes frames 0..count-1 then drains; "calls" gets, for each call, the
// packets it returned (0 or 1) so that the timing of the first is seen.
std::vector<EncodedPacket> encode_all(MxCodecContext *ctx, int count, std::vector<int> *first_call = nullptr)
{
    std::vector<EncodedPacket> out;
    // Records an error or a packet and skips calls that gave neither. The bytes are copied before
    // the packet is freed.
    auto take = [&](int ret, int got, MxPacket &pkt) {
        if (ret < 0 || got)
            out.push_back({ret, got ? std::vector<uint8_t>(pkt.data, pkt.data + pkt.size) : std::vector<uint8_t>{},
                           got ? pkt.pts : 0});
        if (got)
            mx_free_packet(&pkt);
    };
    for (int i = 0; i < count; i++) {
        MxFrame *f = make_frame(i);
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        int got = 0;
        const size_t before = out.size();
        const int ret = mxcodec_encode_video2(ctx, &pkt, f, &got);
        take(ret, got, pkt);
        // Stores the index of the first frame whose call added an entry. An error counts as one.
        if (first_call && out.size() > before && first_call->empty())
            first_call->push_back(i);
        free_frame(f);
    }
    // Draining ends at the first call with neither packet nor error. The limit of 200 lies above
    // the 150 frames of the largest caller and keeps a faulty encoder from looping forever.
    for (int i = 0; i < 200; i++) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        int got = 0;
        const int ret = mxcodec_encode_video2(ctx, &pkt, nullptr, &got);
        if (ret == 0 && !got)
            break;
        take(ret, got, pkt);
    }
    return out;
}

// What the frame-threaded encoder returns with its empty entries left out:
// a frame without a packet gives one call with got_packet 0 and result 0.
TEST(FrameThreadEncoder, PacketsAsOneThreadInInputOrder)
{
    const auto &t = kvtest::register_thread_codecs();
    ContextPtr one = open_codec(t.intra_enc, 1, MX_THREAD_FRAME);
    EXPECT_EQ(one->active_thread_type, 0);
    const std::vector<EncodedPacket> reference = encode_all(one.get(), 150);
    // Guards against comparing nearly empty lists. Of 150 frames 11 are marked empty, which leaves
    // 139 entries, 13 of them errors.
    ASSERT_GT(reference.size(), 100u);
    for (int threads : {2, 3, 4, 8, 17, 33, 64}) {
        ContextPtr ctx = open_codec(t.intra_enc, threads, MX_THREAD_FRAME);
        ASSERT_EQ(ctx->active_thread_type, MX_THREAD_FRAME) << threads;
        EXPECT_EQ(encode_all(ctx.get(), 150), reference) << threads << " threads";
    }
}

TEST(FrameThreadEncoder, FirstPacketAfterThreadCountFrames)
{
    const auto &t = kvtest::register_thread_codecs();
    for (int threads : {2, 4, 9}) {
        ContextPtr ctx = open_codec(t.intra_enc, threads, MX_THREAD_FRAME);
        // The copies wait at the gate until the caller is in its call with
        // frame number threads: no packet can be ready before that call.
        kvtest::set_intra_gate(true);
        std::atomic<bool> calling{false};
        // Opens the gate from a second thread, because the caller itself blocks in its last call
        // until a packet is ready and could not open it. With 2 threads, frames 0 and 1 return at
        // once and the call for frame 2 waits for the first packet.
        std::thread opener([&] {
            while (!calling.load())
                std::this_thread::yield();
            kvtest::set_intra_gate(false);
        });
        std::vector<int> first;
        std::vector<EncodedPacket> out;
        for (int i = 0; i <= threads; i++) {
            MxFrame *f = make_frame(i * 2 + 100); // neither failing nor empty
            f->data[0][0] = 1;
            if (i == threads)
                calling = true;
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = nullptr;
            pkt.size = 0;
            int got = 0;
            // EXPECT rather than ASSERT: leaving the test here would destroy a thread that is not
            // joined, which ends the process.
            EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, f, &got), 0);
            EXPECT_EQ(got, i == threads ? 1 : 0) << "frame " << i << " of " << threads << " threads";
            if (got)
                mx_free_packet(&pkt);
            free_frame(f);
        }
        // Joined before the next thread count closes the gate again, so a late opener cannot open
        // it for the wrong round.
        opener.join();
    }
}

TEST(FrameThreadEncoder, PreservedInputIsNeverFreed)
{
    const auto &t = kvtest::register_thread_codecs();
    ContextPtr ctx(mxcodec_alloc_context3(t.intra_enc));
    ctx->thread_count = 4;
    ctx->thread_type = MX_THREAD_FRAME;
    // With this flag the caller keeps its frames alive and unchanged while the encoder uses them,
    // so they are freed only after the context is gone.
    ctx->flags |= MX_CODEC_FLAG_INPUT_PRESERVED;
    ctx->width = kvtest::kThreadWidth;
    ctx->height = kvtest::kThreadHeight;
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "kvt_label", "kept", 0);
    ASSERT_EQ(mxcodec_open2(ctx.get(), t.intra_enc, &opts), 0);
    mx_dict_free(&opts);
    std::vector<MxFrame *> frames;
    for (int i = 0; i < 20; i++)
        frames.push_back(make_frame(i * 2 + 1000));
    int packets = 0;
    for (MxFrame *f : frames) {
        f->data[0][0] = 1;
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        int got = 0;
        ASSERT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, f, &got), 0);
        packets += got;
        if (got)
            mx_free_packet(&pkt);
    }
    for (;;) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        int got = 0;
        ASSERT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, nullptr, &got), 0);
        if (!got)
            break;
        packets++;
        mx_free_packet(&pkt);
    }
    EXPECT_EQ(packets, 20);
    // Closes the encoder before the frames are looked at and freed, so no copy can still be
    // reading them.
    ctx.reset();
    for (MxFrame *f : frames) {
        // Byte 0 was overwritten with 1, so the check uses bytes 1 and 2, which make_frame() gave
        // the same value.
        EXPECT_EQ(f->data[0][1], f->data[0][2]) << "the picture is intact";
        free_frame(f);
    }
}

TEST(FrameThreadEncoder, LimitsAndClosingInFlight)
{
    const auto &t = kvtest::register_thread_codecs();
    {
        kvtest::LogCapture log;
        ContextPtr ctx(mxcodec_alloc_context3(t.intra_enc));
        // One above 64, the highest count that the comparison test opens. The open must fail and
        // leave the context closed.
        ctx->thread_count = 65;
        ctx->thread_type = MX_THREAD_FRAME;
        ctx->width = kvtest::kThreadWidth;
        ctx->height = kvtest::kThreadHeight;
        ctx->pix_fmt = MX_PIX_FMT_GRAY8;
        EXPECT_EQ(mxcodec_open2(ctx.get(), t.intra_enc, nullptr), MXERROR(EINVAL));
        EXPECT_FALSE(mxcodec_is_open(ctx.get()));
    }
    // Closed with frames queued and packets finished but not collected.
    ContextPtr ctx = open_codec(t.intra_enc, 8, MX_THREAD_FRAME);
    // The closed gate keeps every packet from being finished, so 8 frames on 8 threads all return
    // without one. A ninth call would wait for the first packet and never return.
    kvtest::set_intra_gate(true);
    for (int i = 0; i < 8; i++) {
        MxFrame *f = make_frame(i * 2 + 2000);
        f->data[0][0] = 1;
        MxPacket pkt;
        mx_init_packet(&pkt);
        int got = 0;
        EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, f, &got), 0);
        EXPECT_EQ(got, 0);
        // Freed while its encoding still waits at the gate, so the encoder has to work from a copy
        // of the picture.
        free_frame(f);
    }
    // Must come before the reset: the close has to wait for encode calls in progress, and these
    // cannot finish behind a closed gate.
    kvtest::set_intra_gate(false);
    ctx.reset();
}

// A lock manager whose lock cannot be taken twice by one thread: the
// encoder's copies open and close while the user's open and close run.
int checking_lockmgr(void **mutex, MxLockOp op)
{
    auto *m = static_cast<pthread_mutex_t *>(*mutex);
    switch (op) {
    case MX_LOCK_CREATE: {
        m = new pthread_mutex_t;
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // An error-checking mutex returns an error when its owner locks it again or another thread
        // unlocks it, where a default one could hang or go unnoticed.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(m, &attr);
        pthread_mutexattr_destroy(&attr);
        *mutex = m;
        return 0;
    }
    case MX_LOCK_OBTAIN:
        // Any pthread error becomes 1, which reports the failure to the library; 0 means success.
        return pthread_mutex_lock(m) != 0;
    case MX_LOCK_RELEASE:
        return pthread_mutex_unlock(m) != 0;
    case MX_LOCK_DESTROY:
        if (m) {
            pthread_mutex_destroy(m);
            delete m;
        }
        *mutex = nullptr;
        return 0;
    }
    return 1;
}

TEST(FrameThreadEncoder, WorksUnderANonRecursiveLockManager)
{
    const auto &t = kvtest::register_thread_codecs();
    ContextPtr one = open_codec(t.intra_enc, 1, MX_THREAD_FRAME);
    // Made before the lock manager is registered, so the reference does not depend on it. The 12
    // frames include failing frame 5 and empty frame 7.
    const std::vector<EncodedPacket> reference = encode_all(one.get(), 12);
    ASSERT_EQ(mx_lockmgr_register(checking_lockmgr), 0);
    {
        ContextPtr ctx = open_codec(t.intra_enc, 4, MX_THREAD_FRAME);
        ASSERT_TRUE(mxcodec_is_open(ctx.get()));
        EXPECT_EQ(encode_all(ctx.get(), 12), reference);
        // Closed by hand to check the result. The block ends before the manager is removed, so the
        // context is also freed while the manager is in place.
        EXPECT_EQ(mxcodec_close(ctx.get()), 0);
    }
    ASSERT_EQ(mx_lockmgr_register(nullptr), 0);
}

} // namespace
