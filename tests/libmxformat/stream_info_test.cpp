// Stream analysis on a scripted demuxer: its probesize and
// max_analyze_duration bounds on long and endless inputs, frame-rate
// guessing, timing estimation and the packets it keeps for later reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/samplefmt.h"
#include "mem_source.h"

namespace {

// What the scripted demuxer does: make its streams, then hand out packet n.
struct Script {
    // Runs inside mxformat_open_input, so it can add streams and chapters and preset their timing
    // before any packet is asked for.
    std::function<void(MxFormatContext *)> header;
    // Fills packet n; returns 0, or an error such as MXERROR_EOF.
    std::function<int(int n, MxPacket *pkt)> packet;
    // Number of packet requests so far, including those answered with an error. Tests compare it
    // with the packets kept to show that nothing more was read.
    int served = 0;
};
// The demuxer callbacks are plain functions, so they reach the running test's script through this
// pointer. One script can be active at a time; open() sets it and TearDown clears it.
Script *g_script = nullptr;

int script_read_header(MxFormatContext *s)
{
    g_script->header(s);
    return 0;
}

// The number goes up on a failed request too. Scripts that end therefore test n against a bound,
// so that they keep answering end of file when asked again.
int script_read_packet(MxFormatContext *, MxPacket *pkt)
{
    return g_script->packet(g_script->served++, pkt);
}

const MxInputFormat kScripted = [] {
    MxInputFormat f{};
    f.name = "scripted";
    f.long_name = "packets made by the test";
    f.read_header = script_read_header;
    f.read_packet = script_read_packet;
    return f;
}();

// Makes a key frame packet with equal dts and pts, both in the stream's time base. A size of 0 is
// allowed and skips the fill; an allocation error is returned before any field is set.
int make_packet(MxPacket *pkt, int stream, int size, int64_t dts, int duration)
{
    int ret = mx_new_packet(pkt, size);
    if (ret < 0)
        return ret;
    if (size)
        std::memset(pkt->data, 0x55, static_cast<size_t>(size));
    pkt->stream_index = stream;
    pkt->dts = pkt->pts = dts;
    pkt->duration = duration;
    pkt->flags = MX_PKT_FLAG_KEY;
    return 0;
}

// A video stream whose codec nothing here can decode, so it never gets
// complete parameters.
void undecodable_video(MxFormatContext *s, int tb_den)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    st->codec->codec_id = MX_CODEC_ID_MPEG4;
    mx_set_pts_info(st, 33, 1, tb_den);
}

class StreamInfoTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        mxformat_close_input(&s);
        g_script = nullptr;
    }
    // The script must be set before mxformat_open_input, which already calls the header callback.
    // It is kept by pointer, so it has to live as long as packets are read. The data bytes never
    // reach the scripted packets; they only give the input a size.
    void open(Script &script, bool seekable, std::vector<uint8_t> data = {})
    {
        g_script = &script;
        src.data = std::move(data);
        io = std::make_unique<kvtest::MemIO>(src, 4096, false, seekable);
        s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->pb = io->get();
        ASSERT_EQ(mxformat_open_input(&s, "scripted:", &kScripted, nullptr), 0);
    }
    // Length of the list of packets that the analysis read ahead and kept for mx_read_frame.
    int buffered() const
    {
        int n = 0;
        for (const MxPacketList *l = s->packet_buffer; l; l = l->next)
            n++;
        return n;
    }

    kvtest::MemSource src;
    std::unique_ptr<kvtest::MemIO> io;
    MxFormatContext *s = nullptr;
};

TEST_F(StreamInfoTest, LongInputStopsAtProbesize)
{
    Script script;
    script.header = [](MxFormatContext *c) { undecodable_video(c, 90000); };
    script.packet = [](int n, MxPacket *pkt) {
        // The script could hand out 100 MB, so ending after 50 packets shows that the limit
        // stopped the analysis and not the end of the input.
        return n < 100000 ? make_packet(pkt, 0, 1000, n * 3600LL, 3600) : MXERROR_EOF;
    };
    open(script, true);
    // 50000 bytes at 1000 bytes a packet give the 50 packets expected below.
    s->probesize = 50000;
    kvtest::LogCapture log;
    // The result is -1 because the only stream never gets its codec parameters; reaching the limit
    // is not itself the error.
    EXPECT_EQ(mxformat_find_stream_info(s, nullptr), -1);
    EXPECT_EQ(buffered(), 50);
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "Probe buffer size limit 50000 reached\n"));
    bool warned = false;
    // Compares only the start of the message, since the text after the bracket depends on the
    // stream.
    for (const auto &[level, text] : kvtest::LogCapture::lines())
        warned |= level == MX_LOG_WARNING && text.rfind("Could not find codec parameters (", 0) == 0;
    EXPECT_TRUE(warned);
}

// One endless input with the limit that must stop it. Both limits are set in each case, and the
// one not under test is large enough to stay out of the way.
struct EndlessCase {
    const char *name;
    int size;
    int duration;
    unsigned probesize;
    int analyze_us;
    // For the size limit this is probesize / size, 2000 / 100 = 20. Empty packets add no bytes,
    // yet 500 of them reach a limit of 500, so each must count as one.
    int expected_packets;
    const char *message;
};

const EndlessCase kEndless[] = {
    // 40 ms packets: the 28th packet sees 25 durations = 1 s.
    {"analyze_duration", 10, 3600, 5000000, 1000000, 28, "max_analyze_duration 1000000 reached at 1000000\n"},
    {"probesize", 100, 3600, 2000, 5000000, 20, "Probe buffer size limit 2000 reached\n"},
    // Empty packets without durations still end the analysis.
    {"empty_packets", 0, 0, 500, 5000000, 500, "Probe buffer size limit 500 reached\n"},
};

class EndlessPipeTest : public StreamInfoTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessPipeTest, AnalysisEndsAndKeepsThePackets)
{
    const EndlessCase &c = GetParam();
    Script script;
    script.header = [](MxFormatContext *ctx) { undecodable_video(ctx, 90000); };
    // This script never reports an end, so the test finishes only if one of the two limits works.
    // A duration of 3600 ticks at 90000 per second is 40 ms.
    script.packet = [&c](int n, MxPacket *pkt) { return make_packet(pkt, 0, c.size, n * 3600LL, c.duration); };
    open(script, false);
    s->probesize = c.probesize;
    s->max_analyze_duration = c.analyze_us;
    kvtest::LogCapture log;
    EXPECT_EQ(mxformat_find_stream_info(s, nullptr), -1);
    EXPECT_EQ(buffered(), c.expected_packets);
    // Served equals kept: no packet was requested and then dropped.
    EXPECT_EQ(script.served, c.expected_packets);
    // The level follows from the first letter: the "max_analyze_duration" text is a warning, the
    // "Probe buffer" text a debug message.
    EXPECT_TRUE(log.contains(c.message[0] == 'm' ? MX_LOG_WARNING : MX_LOG_DEBUG, c.message)) << c.message;

    // Nothing read ahead is lost: reading starts again at the first packet.
    MxPacket pkt;
    // The input is not seekable, so packet 0 can come back only from the kept packets.
    ASSERT_EQ(mx_read_frame(s, &pkt), 0);
    EXPECT_EQ(pkt.dts, 0);
    EXPECT_EQ(pkt.size, c.size);
    mx_free_packet(&pkt);
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EndlessPipeTest, ::testing::ValuesIn(kEndless),
                         [](const auto &info) { return std::string(info.param.name); });

// A time base and a true frame rate, with the rate the analysis should report. One NTSC frame is
// 3003 ticks at 90000 per second, but 33.37 ms, which rounds to uneven steps of 33 and 34.
struct RateCase {
    const char *name;
    int tb_den;
    MxRational codec_tb; // 0/0: left to the analysis
    double fps;          // frame times are rounded to the time base
    MxRational expected;
};

const RateCase kRates[] = {
    {"ntsc_90k", 90000, {0, 0}, 30000.0 / 1001, {30000, 1001}}, // exact steps: their gcd
    {"ntsc_ms", 1000, {0, 0}, 30000.0 / 1001, {30000, 1001}},   // jittery steps: the standard rates
    {"pal_ms", 1000, {0, 0}, 25, {25, 1}},
    {"reliable_codec_tb", 25, {1, 25}, 25, {25, 1}},
};

class FrameRateTest : public StreamInfoTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FrameRateTest, GuessesTheRealFrameRate)
{
    const RateCase &c = GetParam();
    Script script;
    script.header = [&c](MxFormatContext *ctx) {
        MxStream *st = mxformat_new_stream(ctx, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = MX_CODEC_ID_RAWVIDEO;
        // Size and pixel format are given up front, which leaves the frame rate as the thing to
        // work out.
        st->codec->width = 16;
        st->codec->height = 16;
        st->codec->pix_fmt = 0;
        st->codec->time_base = c.codec_tb;
        mx_set_pts_info(st, 33, 1, c.tb_den);
    };
    script.packet = [&c](int n, MxPacket *pkt) {
        if (n >= 200)
            return MXERROR_EOF;
        // Packets carry no duration, so the rate has to come from the distance between timestamps.
        // Rounding each time from n keeps the error from adding up: at 1000 per second NTSC gives
        // 0, 33, 67, 100.
        return make_packet(pkt, 0, 10, std::llround(n * c.tb_den / c.fps), 0);
    };
    open(script, true);
    EXPECT_GT(mxformat_find_stream_info(s, nullptr), 0);
    EXPECT_EQ(s->streams[0]->r_frame_rate.num, c.expected.num);
    EXPECT_EQ(s->streams[0]->r_frame_rate.den, c.expected.den);
    EXPECT_LT(buffered(), 200); // it stopped once the rate was measured
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRateTest, ::testing::ValuesIn(kRates),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamInfoTest, DurationFromBitRate)
{
    Script script;
    script.header = [](MxFormatContext *c) {
        MxStream *st = mxformat_new_stream(c, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        st->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
        st->codec->sample_rate = 8000;
        st->codec->channels = 1;
        st->codec->sample_fmt = MX_SAMPLE_FMT_S16;
        // Agrees with the format: 8000 samples * 1 channel * 16 bits = 128000 bit/s.
        st->codec->bit_rate = 128000;
        mx_set_pts_info(st, 64, 1, 8000);
    };
    script.packet = [](int n, MxPacket *pkt) {
        if (n >= 3)
            return MXERROR_EOF;
        int ret = make_packet(pkt, 0, 100, MX_NOPTS_VALUE, 0);
        // Steps of 50 match the payload, as 100 bytes of 16-bit mono are 50 samples. Packet
        // durations stay 0, so the length must come from elsewhere.
        pkt->pts = pkt->dts = n * 50;
        return ret;
    };
    // The packets do not use these 160000 bytes; their number is the file size that the bit-rate
    // estimate divides.
    open(script, true, std::vector<uint8_t>(160000));
    kvtest::LogCapture log;
    EXPECT_EQ(mxformat_find_stream_info(s, nullptr), 1); // all known after the first packet
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Estimating duration from bitrate, this may be inaccurate\n"));
    EXPECT_EQ(s->duration, 10 * MX_TIME_BASE); // 8 * 160000 bytes / 128000 bit/s
    // The same 10 s in the stream's own time base of 1/8000.
    EXPECT_EQ(s->streams[0]->duration, 80000);
    EXPECT_EQ(s->bit_rate, 128000);
    // Tells which way the duration was found: 2 here for the bit rate, against 1 in StartTimeTest,
    // where the streams bring their own durations.
    EXPECT_EQ(mx_fmt_ctx_get_duration_estimation_method(s), 2);
    EXPECT_EQ(buffered(), 1);
}

// The subtitle start is given in the stream's milliseconds, the expected start of the whole input
// in microseconds. The video starts at 10 s in both cases, so the subtitle is either 10 s or 0.5 s
// early.
struct StartCase {
    const char *name;
    int64_t subtitle_start_ms;
    int64_t expected_start_us;
    bool outlier;
};

const StartCase kStarts[] = {
    {"outlier_10s_before", 0, 10000000, true},
    {"half_second_before", 9500, 9500000, false},
};

class StartTimeTest : public StreamInfoTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTimeTest, SubtitleStartCountsOnlyWhenClose)
{
    const StartCase &c = GetParam();
    Script script;
    script.header = [&c](MxFormatContext *ctx) {
        MxStream *v = mxformat_new_stream(ctx, nullptr);
        v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        v->codec->codec_id = MX_CODEC_ID_MPEG4;
        mx_set_pts_info(v, 33, 1, 1000);
        // Start and duration are preset because the script delivers no packets to measure them
        // from.
        v->start_time = 10000;
        v->duration = 5000;
        MxStream *t = mxformat_new_stream(ctx, nullptr);
        t->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
        t->codec->codec_id = MX_CODEC_ID_TEXT;
        mx_set_pts_info(t, 33, 1, 1000);
        t->start_time = c.subtitle_start_ms;
        // Both chapters are made without an end, which the analysis has to fill in. Their time
        // base is milliseconds, like that of the streams.
        mx_new_chapter(ctx, 1, {1, 1000}, 10000, MX_NOPTS_VALUE, "one");
        mx_new_chapter(ctx, 2, {1, 1000}, 12000, MX_NOPTS_VALUE, "two");
    };
    script.packet = [](int, MxPacket *) { return MXERROR_EOF; };
    open(script, true);
    kvtest::LogCapture log;
    mxformat_find_stream_info(s, nullptr);
    EXPECT_EQ(s->start_time, c.expected_start_us);
    // The outlier message must appear in the first case and be absent in the second, where the
    // subtitle start moves the start of the input to 9.5 s.
    EXPECT_EQ(log.contains(MX_LOG_VERBOSE, "Ignoring outlier non primary stream starttime 0.000000\n"), c.outlier);
    EXPECT_EQ(mx_fmt_ctx_get_duration_estimation_method(s), 1);
    // Chapters end where the next begins, the last one with the file.
    EXPECT_EQ(s->chapters[0]->end, 12000);
    // Start plus duration is the end of the input in microseconds; dividing by 1000 brings it to
    // the chapter's time base.
    EXPECT_EQ(s->chapters[1]->end, (s->start_time + s->duration) / 1000);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartTimeTest, ::testing::ValuesIn(kStarts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamInfoTest, OpensDecodersForMissingParametersAndClosesThem)
{
    // Needed here because the sample format has to come from a real PCM decoder.
    mxcodec_register_all();
    Script script;
    script.header = [](MxFormatContext *c) {
        MxStream *st = mxformat_new_stream(c, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        st->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
        st->codec->sample_rate = 8000;
        st->codec->channels = 1;
        st->codec->sample_fmt = MX_SAMPLE_FMT_NONE; // only the decoder tells
        mx_set_pts_info(st, 64, 1, 8000);
    };
    script.packet = [](int n, MxPacket *pkt) {
        if (n >= 4)
            return MXERROR_EOF;
        int ret = make_packet(pkt, 0, 200, MX_NOPTS_VALUE, 0);
        pkt->pts = pkt->dts = n * 100;
        return ret;
    };
    open(script, true);
    // The array has one dictionary for each stream, and the header makes one stream.
    MxDictionary *opts[1] = {nullptr};
    mx_dict_set(&opts[0], "threads", "4", 0);
    EXPECT_GT(mxformat_find_stream_info(s, opts), 0);
    EXPECT_EQ(s->streams[0]->codec->sample_fmt, MX_SAMPLE_FMT_S16);
    // The header left this unset, so the 16 shows that the decoder was opened, although the next
    // check finds it closed again.
    EXPECT_EQ(s->streams[0]->codec->bits_per_coded_sample, 16);
    EXPECT_FALSE(mxcodec_is_open(s->streams[0]->codec));
    EXPECT_EQ(mx_dict_get(opts[0], "threads", nullptr, 0), nullptr); // analysis decodes on one thread
    // The dictionary still belongs to the caller after the analysis, which may have changed its
    // entries.
    mx_dict_free(&opts[0]);
}

TEST_F(StreamInfoTest, InterruptEndsAnalysisEarly)
{
    Script script;
    script.header = [](MxFormatContext *c) {
        MxStream *st = mxformat_new_stream(c, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_DATA;
        // Becomes stream 1, after the data stream, which is why the script alternates with n % 2.
        undecodable_video(c, 90000);
    };
    script.packet = [](int n, MxPacket *pkt) { return make_packet(pkt, n % 2, 10, n * 3600LL, 3600); };
    open(script, false);
    // Set after open() so that only the analysis is interrupted. It asks to stop from the first
    // call, hence no packet is served.
    s->interrupt_callback.callback = [](void *) { return 1; };
    kvtest::LogCapture log;
    EXPECT_EQ(mxformat_find_stream_info(s, nullptr), 0); // the data stream is described
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "interrupted\n"));
    EXPECT_EQ(script.served, 0);
}

TEST_F(StreamInfoTest, SecondAnalysisDoesNotCrash)
{
    Script script;
    script.header = [](MxFormatContext *c) { undecodable_video(c, 90000); };
    script.packet = [](int n, MxPacket *pkt) { return n < 5 ? make_packet(pkt, 0, 10, n * 3600LL, 3600) : MXERROR_EOF; };
    open(script, true);
    EXPECT_EQ(mxformat_find_stream_info(s, nullptr), -1);
    // The per-stream analysis state is gone after the first run, so the second one starts without
    // it.
    EXPECT_EQ(s->streams[0]->info, nullptr);
    EXPECT_EQ(mxformat_find_stream_info(s, nullptr), -1);
    // The first run kept all 5 packets and the script has only end of file left, so the second run
    // must neither lose nor duplicate them.
    EXPECT_EQ(buffered(), 5);
}

} // namespace
