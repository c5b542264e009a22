// The demuxing core with demuxers and a parser registered here: timestamp
// filling (B-frames, reorder buffer, genpts, igndts, wrap, back-filling),
// codec probing, raw H.264 through the H.264 parser, the seek index, the
// context options, and opening inputs that cannot be opened.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parser.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "mem_source.h"
#include "parser_media.h"

using kvtest::LogCapture;

namespace {

// Marks a missing timestamp, both in the scripts and in the lists of expected values.
constexpr int64_t N = MX_NOPTS_VALUE;

// --- A demuxer that plays back a script of streams and packets. ---

struct StreamSetup {
    MxMediaType type = MXMEDIA_TYPE_VIDEO;
    MxCodecID codec = MX_CODEC_ID_MPEG1VIDEO;
    // Left at 0/0 where the tests give durations themselves. The B-frame test sets {1, 25}, from
    // which a packet without a duration gets 90000 / 25 = 3600 ticks.
    MxRational codec_tb = {0, 0};
    int has_b_frames = 0;
    int need_parsing = MXSTREAM_PARSE_NONE;
    int request_probe = 0;
    // With 33 bits timestamps wrap at 2^33 = 8589934592, which DtsPastWrapOfPtsIsUnwrapped depends
    // on.
    int wrap_bits = 33;
};

// The defaults describe a packet with no times and an unknown duration, so a test names just the
// fields it cares about. script_read_packet copies them to the real packet unchanged.
struct ScriptPacket {
    int stream = 0;
    int64_t pts = N;
    int64_t dts = N;
    int duration = 0;
    char tag = 'x'; // first payload byte: the picture type the test parser reports
    int flags = 0;
    int size = 16;
};

struct Script {
    std::vector<StreamSetup> streams;
    std::vector<ScriptPacket> packets;
    // Index of the packet to hand out next. It has to go back to 0 before the script is played
    // again, which the tests that reopen do by assigning a fresh Script.
    size_t next = 0;
};

// The demuxer callbacks receive nothing but the format context, so the script reaches them through
// this pointer. It must be set before mxformat_open_input(), which already runs the header
// callback, and must stay valid until the last read.
Script *g_script = nullptr;

// Creates the streams in script order, so ScriptPacket::stream is simply the position in
// Script::streams. A larger number names a stream that does not exist, as one test intends.
int script_read_header(MxFormatContext *s)
{
    for (const StreamSetup &setup : g_script->streams) {
        MxStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        st->codec->codec_type = setup.type;
        st->codec->codec_id = setup.codec;
        st->codec->time_base = setup.codec_tb;
        st->codec->has_b_frames = setup.has_b_frames;
        if (setup.type == MXMEDIA_TYPE_AUDIO)
            st->codec->sample_rate = 48000;
        st->need_parsing = setup.need_parsing;
        st->request_probe = setup.request_probe;
        // One tick is 1/90000 s, so the 3600 used throughout the tests is 40 ms, one picture at 25
        // per second.
        mx_set_pts_info(st, setup.wrap_bits, 1, 90000);
    }
    return 0;
}

// Hands out one script entry per call and advances only once the packet is complete, so a failed
// allocation does not lose an entry. Past the end each further call reports MXERROR_EOF again.
int script_read_packet(MxFormatContext *, MxPacket *pkt)
{
    if (g_script->next >= g_script->packets.size())
        return MXERROR_EOF;
    const ScriptPacket &p = g_script->packets[g_script->next];
    const int ret = mx_new_packet(pkt, p.size);
    if (ret < 0)
        return ret;
    std::memset(pkt->data, static_cast<unsigned char>(p.tag), static_cast<size_t>(p.size));
    // Bytes 1 to 3 take part of the packet's index while byte 0 keeps the tag for tag_parse. A
    // packet shorter than 4 bytes has no room for them and is left filled with the tag.
    if (p.size >= 4)
        std::memcpy(pkt->data + 1, &g_script->next, 3); // packets tell apart
    pkt->stream_index = p.stream;
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    pkt->duration = p.duration;
    pkt->flags = p.flags;
    // There is no byte stream behind the script, so the index serves as a position that grows from
    // packet to packet.
    pkt->pos = static_cast<int64_t>(g_script->next);
    g_script->next++;
    return 0;
}

// MXFMT_NOFILE fits because neither callback touches s->pb: the packets come from g_script.
constinit const MxInputFormat kScriptDemuxer = {
    .name = "kvtest_script",
    .long_name = "scripted packets",
    .flags = MXFMT_NOFILE,
    .read_header = script_read_header,
    .read_packet = script_read_packet,
};

// --- A parser that passes whole packets and reports their picture type. ---

int tag_parse(MxCodecParserContext *s, MxCodecContext *, const uint8_t **out, int *out_size, const uint8_t *buf,
              int buf_size)
{
    *out = buf;
    *out_size = buf_size;
    // A call without data has no first byte to read, so the picture type found last stays in
    // place.
    if (buf_size) {
        // Whatever is not 'I' or 'P' counts as a B picture, including the default tag 'x'.
        s->pict_type = buf[0] == 'I' ? MX_PICTURE_TYPE_I : buf[0] == 'P' ? MX_PICTURE_TYPE_P : MX_PICTURE_TYPE_B;
        s->key_frame = -1;
    }
    // Reporting the whole input as both consumed and output means that packets are neither joined
    // nor split, so one scripted packet stays one frame.
    return buf_size;
}

// Bound to the default codec of StreamSetup, so a scripted stream needs no more than need_parsing
// to pass through this parser.
constinit const MxCodecParser kTagParser = {
    .codec_ids = {MX_CODEC_ID_MPEG1VIDEO},
    .parser_parse = tag_parse,
};

// --- A probe target: the codec of data starting "MP3!" is MP3. ---

int mp3_probe(MxProbeData *pd)
{
    return pd->buf_size >= 64 && !std::memcmp(pd->buf, "MP3!", 4) ? 50 : 0;
}

// Has no read callbacks because it serves for recognition alone. Its name is the one thing here
// that connects it with the MP3 codec that CodecProbedFromPacketsSetsCodec expects.
constinit const MxInputFormat kFakeMp3 = {
    .name = "mp3",
    .long_name = "recognises test data",
    .read_probe = mp3_probe,
};

// Copy of a packet's fields that outlives mx_free_packet(). It is filled by position, so a change
// in the order of members must be repeated in each push_back. The 64-bit members share one type so
// that field() can select any of them.
struct Out {
    int stream;
    int64_t pts, dts, duration, flags, size;
};

// Holds one script and one context. A test fills m_script, calls open(), then drains the context
// with read_all(). A test that opens more than once must close m_s and reset m_script in between.
class DemuxTest : public ::testing::Test {
protected:
    // Runs once per suite. GenptsTest and BackfillTest are suites of their own and inherit it, so
    // the same two objects are registered again for them.
    static void SetUpTestSuite()
    {
        mx_register_codec_parser(&kTagParser);
        mx_register_input_format(&kFakeMp3);
    }
    void TearDown() override
    {
        // This also runs after an assertion has ended a test early. The context is closed while
        // the script still exists; then the pointer is cleared, since m_script dies with the
        // fixture.
        mxformat_close_input(&m_s);
        g_script = nullptr;
    }

    // Fill m_script before calling this, because the header callback creates the streams from it.
    // A failed ASSERT here leaves only this helper, not the test that called it.
    void open(const char *fflags = nullptr)
    {
        g_script = &m_script;
        MxDictionary *opts = nullptr;
        if (fflags)
            mx_dict_set(&opts, "fflags", fflags, 0);
        ASSERT_EQ(mxformat_open_input(&m_s, "", &kScriptDemuxer, &opts), 0);
        // Opening takes the options it recognises out of the dictionary. An entry left over would
        // mean that fflags had no effect and the test ran with the defaults.
        EXPECT_EQ(mx_dict_count(opts), 0);
        mx_dict_free(&opts);
    }

    // Reads every frame; no returned timestamp may be relative.
    std::vector<Out> read_all()
    {
        std::vector<Out> out;
        MxPacket pkt{};
        int ret;
        while ((ret = mx_read_frame(m_s, &pkt)) >= 0) {
            EXPECT_FALSE(kv_is_relative(pkt.pts)) << pkt.pts;
            EXPECT_FALSE(kv_is_relative(pkt.dts)) << pkt.dts;
            out.push_back({pkt.stream_index, pkt.pts, pkt.dts, pkt.duration, pkt.flags, pkt.size});
            mx_free_packet(&pkt);
        }
        // The loop stops at the first negative result, so this check keeps a read error from
        // passing as a normal end of input.
        EXPECT_EQ(ret, MXERROR_EOF);
        return out;
    }

    // Reads n frames into packet_buffer as stream analysis does, so that
    // later packets can still change them.
    void queue_frames(int n)
    {
        for (int i = 0; i < n; i++) {
            MxPacket pkt{};
            ASSERT_EQ(kv_read_frame_internal(m_s, &pkt), 0);
            ASSERT_EQ(mx_dup_packet(&pkt), 0);
            // pkt is not freed after this, as its payload lives on in the list. mx_read_frame()
            // later returns the queued packets ahead of new ones, so read_all() still sees them
            // all.
            ASSERT_NE(kv_packet_list_append(&m_s->packet_buffer, &m_s->packet_buffer_end, &pkt), nullptr);
        }
    }

    Script m_script;
    MxFormatContext *m_s = nullptr;
};

// Extracts one member of one stream's packets in output order, so that interleaved streams can be
// compared separately.
std::vector<int64_t> field(const std::vector<Out> &v, int64_t Out::*f, int stream = 0)
{
    std::vector<int64_t> r;
    for (const Out &o : v)
        if (o.stream == stream)
            r.push_back(o.*f);
    return r;
}

using TS = std::vector<int64_t>;

// MPEG-PS style: every frame carries a pts only; I and P frames are shown
// after the B frames that follow them in coding order.
TEST_F(DemuxTest, BFramesThroughParserGetInterpolatedDts)
{
    m_script.streams = {{.codec_tb = {1, 25}, .has_b_frames = 1, .need_parsing = MXSTREAM_PARSE_HEADERS}};
    const char order[] = "IPBBPBB";
    // Listed in coding order: the P picture at 14400 comes before the B pictures at 7200 and
    // 10800, which are shown earlier.
    const int64_t pts[] = {3600, 14400, 7200, 10800, 25200, 18000, 21600};
    for (int i = 0; i < 7; i++)
        m_script.packets.push_back({.pts = pts[i], .tag = order[i]});
    open();
    const auto out = read_all();
    EXPECT_EQ(field(out, &Out::pts), TS(pts, pts + 7));
    EXPECT_EQ(field(out, &Out::dts), (TS{0, 3600, 7200, 10800, 14400, 18000, 21600}));
    EXPECT_EQ(field(out, &Out::duration), TS(7, 3600));
    EXPECT_EQ(m_s->streams[0]->first_dts, 0);
}

// H.264 is not interpolated: its dts come from the reorder buffer of pts.
TEST_F(DemuxTest, H264DtsFromReorderBuffer)
{
    m_script.streams = {{.codec = MX_CODEC_ID_H264, .has_b_frames = 1}};
    const int64_t pts[] = {0, 10800, 3600, 7200, 21600, 14400, 18000};
    for (int64_t p : pts)
        m_script.packets.push_back({.pts = p});
    open();
    const auto out = read_all();
    EXPECT_EQ(field(out, &Out::pts), TS(pts, pts + 7));
    // With a depth of 1, two pts are held and the smaller one becomes the dts. The first packet
    // finds one value missing and gets none; then 10800 against 0 gives 0, 3600 against 10800
    // gives 3600, and 21600 against 10800 gives 10800.
    EXPECT_EQ(field(out, &Out::dts), (TS{N, 0, 3600, 7200, 10800, 14400, 18000}));
}

struct GenptsCase {
    const char *fflags;
    TS video_pts;
};

// googletest finds this overload by its name and uses it to describe the parameter in its output,
// in place of a dump of raw bytes.
void PrintTo(const GenptsCase &c, std::ostream *os)
{
    *os << (c.fflags ? c.fflags : "no flags");
}

class GenptsTest : public DemuxTest, public ::testing::WithParamInterface<GenptsCase> {};

// A stream with dts only and a reorder depth that defeats interpolation;
// an audio stream is interleaved and must not lend its times.
TEST_P(GenptsTest, PtsFromNextLaterDts)
{
    m_script.streams = {{.has_b_frames = 2}, {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_PCM_S16LE}};
    for (int i = 0; i < 4; i++) {
        m_script.packets.push_back({.stream = 0, .dts = i * 3600, .duration = 3600});
        // The audio times lie far above the video dts. If genpts looked at the wrong stream, a
        // video pts near 100000 would show it at once.
        m_script.packets.push_back({.stream = 1, .pts = 100000 + i, .dts = 100000 + i, .duration = 1});
    }
    open(GetParam().fflags);
    const auto out = read_all();
    EXPECT_EQ(field(out, &Out::pts), GetParam().video_pts);
    EXPECT_EQ(field(out, &Out::dts), (TS{0, 3600, 7200, 10800}));
    EXPECT_EQ(field(out, &Out::pts, 1), (TS{100000, 100001, 100002, 100003}));
    for (const Out &o : out) {
        if (o.stream == 1) {
            EXPECT_TRUE(o.flags & MX_PKT_FLAG_KEY) << "audio packets are key frames";
        }
    }
}

// Without the flag the missing pts stay missing. With it a frame takes the next dts of its own
// stream, so dts 0 gets pts 3600. The last frame has no successor, and its 14400 is its dts 10800
// plus its duration 3600.
INSTANTIATE_TEST_SUITE_P(Flags, GenptsTest,
                         ::testing::Values(GenptsCase{nullptr, {N, N, N, N}},
                                           GenptsCase{"genpts", {3600, 7200, 10800, 14400}}));

TEST_F(DemuxTest, IgndtsRebuildsDtsFromPts)
{
    for (const char *flags : {static_cast<const char *>(nullptr), "igndts"}) {
        SCOPED_TRACE(flags ? flags : "none");
        mxformat_close_input(&m_s);
        // Besides the old packets this clears Script::next, without which the second pass would
        // start at the end of the script.
        m_script = {};
        // The inner braces make one stream with default settings. An empty list would leave packet
        // stream 0 without a stream to belong to.
        m_script.streams = {{}};
        for (int i = 1; i <= 3; i++)
            m_script.packets.push_back({.pts = i * 3600, .dts = (i - 1) * 3600, .duration = 3600});
        open(flags);
        const auto out = read_all();
        EXPECT_EQ(field(out, &Out::pts), (TS{3600, 7200, 10800}));
        // The scripted dts trail the pts by one frame, which tells the two cases apart: they are
        // kept without the flag, and with it they are replaced by values equal to the pts, as the
        // stream has no reordering.
        EXPECT_EQ(field(out, &Out::dts), (flags ? TS{3600, 7200, 10800} : TS{0, 3600, 7200}));
    }
}

TEST_F(DemuxTest, DtsPastWrapOfPtsIsUnwrapped)
{
    m_script.streams = {{}};
    // A dts of 8589932792 cannot belong to a pts of 1800, since decoding would follow display.
    // Taking off one wrap of 2^33 gives -1800, which is 3600 ticks before the pts.
    m_script.packets.push_back({.pts = 1800, .dts = (int64_t{1} << 33) - 1800, .duration = 3600});
    open();
    const auto out = read_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pts, 1800);
    EXPECT_EQ(out[0].dts, -1800);
}

struct BackfillCase {
    const char *name;
    int duration_of_first; // 0: unknown until the packet with a dts
    int queued;            // frames read ahead before the first is handed out
    // Also the expected pts, because without reordered pictures the two are equal.
    TS dts;
};

void PrintTo(const BackfillCase &c, std::ostream *os)
{
    *os << c.name;
}

class BackfillTest : public DemuxTest, public ::testing::WithParamInterface<BackfillCase> {};

// Three packets without timestamps, then one with dts 90000.
TEST_P(BackfillTest, EarlierPacketsGetTimesOfTheFirstDts)
{
    const BackfillCase &c = GetParam();
    m_script.streams = {{}};
    for (int i = 0; i < 3; i++)
        m_script.packets.push_back({.duration = c.duration_of_first});
    m_script.packets.push_back({.pts = 90000, .dts = 90000, .duration = 3000});
    open();
    // Packets still in packet_buffer can be corrected when the dts of 90000 arrives. Those already
    // handed to the caller cannot, and the number queued here decides which of the two happens.
    queue_frames(c.queued);
    const auto out = read_all();
    EXPECT_EQ(field(out, &Out::dts), c.dts);
    EXPECT_EQ(field(out, &Out::pts), c.dts);
    // Where the first three durations were unknown, they are filled in from the fourth packet.
    EXPECT_EQ(field(out, &Out::duration), TS(4, 3000));
}

// Read ahead, the three packets are counted back from 90000 in steps of 3000, so the first gets
// 90000 - 3 * 3000 = 81000. Handed out at once, they count up from 0 and the fourth jumps to
// 90000. The function at the end supplies the test name suffixes, which must be unique and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackfillTest,
    ::testing::Values(BackfillCase{"durations_unknown_read_ahead", 0, 4, {81000, 84000, 87000, 90000}},
                      BackfillCase{"durations_known_read_ahead", 3000, 4, {81000, 84000, 87000, 90000}},
                      BackfillCase{"durations_known_handed_out", 3000, 0, {0, 3000, 6000, 90000}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DemuxTest, DiscardCorruptDropsFlaggedPackets)
{
    for (const char *flags : {static_cast<const char *>(nullptr), "discardcorrupt"}) {
        SCOPED_TRACE(flags ? flags : "none");
        mxformat_close_input(&m_s);
        m_script = {};
        m_script.streams = {{}};
        // Just the middle packet carries the flag, so the count shows that reading goes on after a
        // dropped packet.
        m_script.packets = {{.pts = 0}, {.pts = 3600, .flags = MX_PKT_FLAG_CORRUPT}, {.pts = 7200}};
        LogCapture log;
        open(flags);
        const auto out = read_all();
        EXPECT_EQ(out.size(), flags ? 2u : 3u);
        EXPECT_EQ(log.contains(MX_LOG_WARNING, "Dropped corrupted packet (stream = 0)\n"), flags != nullptr);
    }
}

TEST_F(DemuxTest, PacketOfUnknownStreamIsSkipped)
{
    m_script.streams = {{}};
    // Only stream 0 exists. The packet for stream 5 is left out and reported, and the valid packet
    // after it must still arrive.
    m_script.packets = {{.pts = 0}, {.stream = 5, .pts = 1}, {.pts = 3600}};
    LogCapture log;
    open();
    EXPECT_EQ(read_all().size(), 2u);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid stream index 5\n"));
}

TEST_F(DemuxTest, CodecProbedFromPacketsKeepsEveryPacket)
{
    m_script.streams = {{.type = MXMEDIA_TYPE_UNKNOWN, .codec = MX_CODEC_ID_NONE, .request_probe = 1}};
    // Together the five packets hold 200 bytes, well over the 64 that mp3_probe asks for. It is
    // thus the start of the data that decides here, not its length.
    for (int i = 0; i < 5; i++)
        m_script.packets.push_back({.pts = i * 1000, .tag = 'M', .size = 40});
    // Every packet starts "MP3!".
    LogCapture log;
    open();
    std::vector<Out> out;
    MxPacket pkt{};
    // Written out in place of read_all() because the payload has to be looked at before the packet
    // is freed. Packets held back for probing must come out with their data intact.
    while (mx_read_frame(m_s, &pkt) >= 0) {
        EXPECT_EQ(std::memcmp(pkt.data, "M", 1), 0);
        out.push_back({pkt.stream_index, pkt.pts, pkt.dts, pkt.duration, pkt.flags, pkt.size});
        mx_free_packet(&pkt);
    }
    EXPECT_EQ(field(out, &Out::pts), (TS{0, 1000, 2000, 3000, 4000}));
    // The request started at 1; -1 marks probing as finished, even though no codec was found.
    EXPECT_EQ(m_s->streams[0]->request_probe, -1);
    // 'M' bytes alone do not make "MP3!": probing fails at the end of input.
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "probed stream 0 failed\n"));
}

// Overwrites the tag and the index bytes that script_read_packet has just stored. It needs packets
// of at least 4 bytes, and the one script that uses it has 40.
int mp3_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    const int ret = script_read_packet(s, pkt);
    if (ret >= 0)
        std::memcpy(pkt->data, "MP3!", 4);
    return ret;
}

constinit const MxInputFormat kMp3Script = {
    .name = "kvtest_mp3script",
    .flags = MXFMT_NOFILE,
    .read_header = script_read_header,
    .read_packet = mp3_read_packet,
};

TEST_F(DemuxTest, CodecProbedFromPacketsSetsCodec)
{
    m_script.streams = {{.type = MXMEDIA_TYPE_UNKNOWN, .codec = MX_CODEC_ID_NONE, .request_probe = 1}};
    for (int i = 0; i < 5; i++)
        m_script.packets.push_back({.pts = i * 1000, .size = 40});
    // open() is tied to kScriptDemuxer, so its steps are repeated here for the other demuxer.
    // TearDown() still closes m_s.
    g_script = &m_script;
    LogCapture log;
    ASSERT_EQ(mxformat_open_input(&m_s, "", &kMp3Script, nullptr), 0);
    const auto out = read_all();
    // The packets used up by probing are delivered too, in order and with their own times.
    EXPECT_EQ(field(out, &Out::pts), (TS{0, 1000, 2000, 3000, 4000}));
    EXPECT_EQ(m_s->streams[0]->codec->codec_id, MX_CODEC_ID_MP3);
    EXPECT_EQ(m_s->streams[0]->codec->codec_type, MXMEDIA_TYPE_AUDIO);
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "probed stream 0\n"));
    // The first packet's 40 bytes are below the 64 that mp3_probe requires and score 0. The second
    // brings the data to 80 bytes, and that is when the score of 50 appears.
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "Probe with size=80, packets=2 detected mp3 with score=50\n"));
}

// Hostile timestamps, durations and reorder depths, with and without the
// parser and genpts: reading ends normally, nothing returned is relative,
// and the sanitizers see no overflow.
TEST_F(DemuxTest, ExtremeTimestampsAreSurvived)
{
    // Differences between these values can exceed 64 bits, for example INT64_MAX minus -(2^62).
    // RELATIVE_TS_BASE and the value just below it sit on either side of the limit for relative
    // times.
    const int64_t values[] = {N, 0, -1, 1, INT64_MAX, INT64_MIN + 1, RELATIVE_TS_BASE, RELATIVE_TS_BASE - 1,
                              (int64_t{1} << 33) - 1, -(int64_t{1} << 62), int64_t{1} << 62};
    const int durations[] = {0, 1, -5, 3600, INT32_MAX, INT32_MIN};
    uint32_t seed = 777;
    // The seed is fixed, unsigned arithmetic wraps without undefined behaviour, and braced
    // initialisers are evaluated from left to right. A failing round therefore fails again with
    // the same input.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 300; round++) {
        mxformat_close_input(&m_s);
        m_script = {};
        // Gives reorder depths from -1 to 18, so a negative depth occurs as well.
        StreamSetup setup{.codec_tb = {1, 25}, .has_b_frames = static_cast<int>(next() % 20) - 1};
        // Parser, codec, wrap width and genpts depend on the round modulo 3, 4, 5 and 2. The
        // pattern repeats after 60 rounds, so each combination that occurs is run five times with
        // different packets.
        setup.need_parsing = round % 3 == 0 ? MXSTREAM_PARSE_HEADERS : MXSTREAM_PARSE_NONE;
        setup.codec = round % 4 == 1 ? MX_CODEC_ID_H264 : MX_CODEC_ID_MPEG1VIDEO;
        setup.wrap_bits = round % 5 == 0 ? 64 : 33;
        m_script.streams = {setup, {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_PCM_S16LE}};
        for (int i = 0; i < 30; i++)
            m_script.packets.push_back({.stream = static_cast<int>(next() % 2),
                                        .pts = values[next() % std::size(values)],
                                        .dts = values[next() % std::size(values)],
                                        .duration = durations[next() % std::size(durations)],
                                        .tag = "IPB"[next() % 3],
                                        .flags = static_cast<int>(next() % 2)});
        open(round % 2 ? "genpts" : nullptr);
        // However odd its times, each scripted packet must come back: both stream numbers exist
        // and discardcorrupt is not set.
        EXPECT_EQ(read_all().size(), 30u) << "round " << round;
    }
}

// --- Raw H.264 through the H.264 parser. ---

struct RawSource {
    // The test copies these bytes into a new MemSource for each pass. raw_read_packet reads them
    // through s->pb and consults g_raw just for the flag below.
    std::vector<uint8_t> data;
    size_t pos = 0;
    // When set, the first chunk gets pts and dts 0; otherwise the demuxer supplies no times at
    // all.
    bool first_has_ts = true;
};
RawSource *g_raw = nullptr;

int raw_read_header(MxFormatContext *s)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    st->codec->codec_id = MX_CODEC_ID_H264;
    st->codec->time_base = {1, 50};
    // The chunks are cut without regard to pictures, so the parser has to find the picture
    // boundaries and put complete pictures together.
    st->need_parsing = MXSTREAM_PARSE_FULL;
    mx_set_pts_info(st, 64, 1, 1200000);
    return 0;
}

int raw_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    // Must be taken before mx_get_packet(), which moves the position on.
    const bool first = mxio_tell(s->pb) == 0;
    const int ret = mx_get_packet(s->pb, pkt, 1000);
    if (ret < 0)
        return ret;
    if (first && g_raw->first_has_ts)
        pkt->pts = pkt->dts = 0;
    return 0;
}

constinit const MxInputFormat kRawH264 = {
    .name = "kvtest_h264",
    .read_header = raw_read_header,
    .read_packet = raw_read_packet,
};

TEST(DemuxH264, RawStreamIsCutIntoPicturesByTheParser)
{
    mxcodec_register_all();
    const kvtest::H264Stream h264 = kvtest::encode_h264(24, 12, true, false);
    ASSERT_EQ(h264.frames.size(), 24u);
    // Joining the frames drops their boundaries; the sizes and key flags kept in h264.frames
    // remain to compare the parser's cuts with.
    RawSource raw;
    for (const auto &f : h264.frames)
        raw.data.insert(raw.data.end(), f.data.begin(), f.data.end());
    g_raw = &raw;

    for (bool first_has_ts : {true, false}) {
        SCOPED_TRACE(first_has_ts ? "first packet timed" : "no timestamps");
        raw.first_has_ts = first_has_ts;
        kvtest::MemSource src;
        src.data = raw.data;
        kvtest::MemIO io(src, 4096, false);
        MxFormatContext *s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        // Has to be set before opening, because this demuxer reads its bytes from s->pb. io must
        // outlive s, which is closed further down in the same pass.
        s->pb = io.get();
        ASSERT_EQ(mxformat_open_input(&s, "raw.h264", &kRawH264, nullptr), 0);
        std::vector<Out> out;
        MxPacket pkt{};
        while (mx_read_frame(s, &pkt) >= 0) {
            EXPECT_FALSE(kv_is_relative(pkt.pts));
            EXPECT_FALSE(kv_is_relative(pkt.dts));
            out.push_back({pkt.stream_index, pkt.pts, pkt.dts, pkt.duration, pkt.flags, pkt.size});
            mx_free_packet(&pkt);
        }
        mxformat_close_input(&s);
        ASSERT_EQ(out.size(), h264.frames.size());
        for (size_t i = 0; i < out.size(); i++) {
            // The packets come in coding order, so equal sizes at each index mean that no byte
            // went to a neighbouring picture.
            EXPECT_EQ(out[i].size, static_cast<int>(h264.frames[i].data.size())) << i;
            EXPECT_EQ(!!(out[i].flags & MX_PKT_FLAG_KEY), h264.frames[i].key) << i;
        }
        EXPECT_EQ(out[0].pts, first_has_ts ? 0 : N);
        EXPECT_EQ(out[0].dts, first_has_ts ? 0 : N);
    }
    // raw is a local variable, so the pointer would dangle after the test.
    g_raw = nullptr;
}

// --- The seek index. ---

TEST(DemuxIndex, EntriesStaySortedAndUnique)
{
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    MxStream *st = mxformat_new_stream(s, nullptr);
    ASSERT_NE(st, nullptr);
    const int64_t ts[] = {50, 10, 30, 20, 40, 30};
    // Six calls leave five entries, because 30 occurs twice with the same position. That entry is
    // also the one without the key-frame flag, which the searches below make use of.
    for (int64_t t : ts)
        EXPECT_GE(mx_add_index_entry(st, t * 100, t, 0, 0, t == 30 ? 0 : MXINDEX_KEYFRAME), 0);
    ASSERT_EQ(st->nb_index_entries, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(st->index_entries[i].timestamp, (i + 1) * 10);
    // The same timestamp and position again keeps the larger distance.
    EXPECT_EQ(mx_add_index_entry(st, 2000, 20, 0, 7, MXINDEX_KEYFRAME), 1);
    EXPECT_EQ(mx_add_index_entry(st, 2000, 20, 0, 3, MXINDEX_KEYFRAME), 1);
    EXPECT_EQ(st->index_entries[1].min_distance, 7);
    // A relative timestamp is stored as a real one.
    EXPECT_EQ(mx_add_index_entry(st, 6000, RELATIVE_TS_BASE + 60, 0, 0, MXINDEX_KEYFRAME), 5);

    // The index now holds 10 to 60 in steps of 10. BACKWARD takes the nearest entry at or before
    // the time, otherwise at or after it. Without ANY the entry 30 is passed over as no key frame,
    // so searching for 30 gives 20 (index 1) backward and 40 (index 3) forward. -1 means that
    // there is no entry on that side.
    struct {
        int64_t ts;
        int flags;
        int expect;
    } const searches[] = {
        {30, MXSEEK_FLAG_BACKWARD, 1},  {30, 0, 3},  {30, MXSEEK_FLAG_ANY, 2}, {35, MXSEEK_FLAG_ANY, 3},
        {35, MXSEEK_FLAG_ANY | MXSEEK_FLAG_BACKWARD, 2}, {5, MXSEEK_FLAG_BACKWARD, -1}, {61, 0, -1},
        {70, MXSEEK_FLAG_BACKWARD, 5},
    };
    for (const auto &q : searches)
        EXPECT_EQ(mx_index_search_timestamp(st, q.ts, q.flags), q.expect) << q.ts << " flags " << q.flags;
    mxformat_free_context(s);
}

TEST(DemuxIndex, FullIndexIsHalved)
{
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    // The limit is in bytes; this one has room for exactly ten entries.
    s->max_index_size = 10 * sizeof(MxIndexEntry);
    MxStream *st = mxformat_new_stream(s, nullptr);
    ASSERT_NE(st, nullptr);
    for (int i = 0; i < 10; i++)
        mx_add_index_entry(st, i, i, 0, 0, MXINDEX_KEYFRAME);
    // Ten entries reach the limit, so every second one is dropped, leaving 0, 2, 4, 6 and 8. The
    // index becomes coarser but still spans nearly the same range.
    kv_reduce_index(s, 0);
    ASSERT_EQ(st->nb_index_entries, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(st->index_entries[i].timestamp, 2 * i);
    kv_reduce_index(s, 0); // below the limit: unchanged
    EXPECT_EQ(st->nb_index_entries, 5);
    mxformat_free_context(s);
}

// --- The context class and its records. ---

TEST(DemuxContext, DefaultsAndOptions)
{
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->mx_class->class_name, "MxFormatContext");
    // No format has been attached to the context yet, so there is no format name to show.
    EXPECT_STREQ(s->mx_class->item_name(s), "NULL");
    EXPECT_EQ(s->probesize, 5000000u);
    EXPECT_EQ(s->max_analyze_duration, 5000000);
    EXPECT_EQ(s->max_index_size, 1u << 20);
    EXPECT_EQ(s->max_picture_buffer, 3041280u);
    EXPECT_EQ(s->max_delay, -1);
    EXPECT_EQ(s->fps_probe_size, -1);
    EXPECT_EQ(s->error_recognition, 1);
    EXPECT_EQ(s->start_time, N);
    EXPECT_EQ(mx_opt_set(s, "fflags", "genpts+igndts+discardcorrupt", 0), 0);
    // Names joined by '+' are combined. Comparing for equality also demands that no further flag
    // is set.
    EXPECT_EQ(s->flags, MXFMT_FLAG_GENPTS | MXFMT_FLAG_IGNDTS | MXFMT_FLAG_DISCARD_CORRUPT);
    EXPECT_EQ(mx_opt_set(s, "probesize", "31", 0), MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set(s, "cryptokey", "00ff10", 0), 0);
    // Six hexadecimal digits make three bytes, the middle one being ff.
    ASSERT_EQ(s->keylen, 3);
    EXPECT_EQ(s->key[1], 0xFF);

    // The walk returns options and the named values of their flags in one sequence, in table
    // order. Adding, removing or moving an entry in the table requires the same change here.
    const char *names[] = {"mxioflags", "direct", "probesize", "packetsize", "fflags", "ignidx", "genpts",
                           "nofillin", "noparse", "igndts", "discardcorrupt", "sortdts", "keepside", "latm",
                           "analyzeduration", "cryptokey", "indexmem", "rtbufsize", "fdebug", "ts", "max_delay",
                           "fpsprobesize", "audio_preload", "chunk_duration", "chunk_size", "f_err_detect",
                           "err_detect", "crccheck", "bitstream", "buffer", "explode", "careful", "compliant",
                           "aggressive"};
    const MxOption *o = nullptr;
    size_t i = 0;
    // An entry beyond the list is compared with "(extra)" and so fails without reading past the
    // array. The count after the loop catches the opposite case, a walk that ends too soon.
    while ((o = mx_opt_next(s, o)))
        EXPECT_STREQ(o->name, i < std::size(names) ? names[i++] : "(extra)");
    EXPECT_EQ(i, std::size(names));
    mxformat_free_context(s);
}

TEST(DemuxContext, StreamsProgramsAndChapters)
{
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    MxStream *st = mx_new_stream(s, 7);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->id, 7);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 90000);
    EXPECT_EQ(st->pts_wrap_bits, 33);
    EXPECT_EQ(st->cur_dts, 0) << "output streams start at 0";
    EXPECT_EQ(st->probe_packets, MX_MAX_PROBE_PACKETS);
    EXPECT_EQ(st->info->last_dts, N);
    EXPECT_EQ(st->sample_aspect_ratio.den, 1);

    LogCapture log;
    // 2/50 is reduced by its common factor 2 to 1/25 before it is stored.
    mx_set_pts_info(st, 64, 2, 50);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 25);
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "st:0 removing common factor 2 from timebase\n"));
    mx_set_pts_info(st, 33, 0, 25);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Ignoring attempt to set invalid timebase 0/1 for st:0\n"));
    EXPECT_EQ(st->time_base.den, 25);
    // The refused call asked for 33 bits. The 64 of the earlier call shows that nothing of an
    // invalid request is applied.
    EXPECT_EQ(st->pts_wrap_bits, 64);

    MxProgram *p = mx_new_program(s, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->discard, MXDISCARD_NONE);
    // A known id returns the existing program and adds none, so callers may ask for the same
    // program repeatedly.
    EXPECT_EQ(mx_new_program(s, 3), p);
    EXPECT_EQ(s->nb_programs, 1u);

    MxChapter *c = mx_new_chapter(s, 1, {1, 1000}, 0, 5000, "Intro");
    ASSERT_NE(c, nullptr);
    // A known chapter id updates the existing chapter in place: start and title change, and the
    // number of chapters stays at 1.
    EXPECT_EQ(mx_new_chapter(s, 1, {1, 1000}, 10, N, "Renamed"), c);
    EXPECT_EQ(c->start, 10);
    EXPECT_STREQ(mx_dict_get(c->metadata, "title", nullptr, 0)->value, "Renamed");
    EXPECT_EQ(s->nb_chapters, 1u);
    mxformat_free_context(s);
}

TEST(DemuxContext, MetadataKeysConverted)
{
    // Each pair gives the native key first and the generic one second; the pair of null pointers
    // ends the table.
    const MxMetadataConv native[] = {{"TIT2", "title"}, {"TPE1", "artist"}, {nullptr, nullptr}};
    MxDictionary *m = nullptr;
    mx_dict_set(&m, "tit2", "Song", 0);
    mx_dict_set(&m, "other", "x", 0);
    // The table in the last argument translates native keys to generic ones, and the one in the
    // middle translates back. The key "tit2" matches "TIT2" because case is ignored.
    kv_metadata_conv(&m, nullptr, native);
    EXPECT_STREQ(mx_dict_get(m, "title", nullptr, MX_DICT_MATCH_CASE)->value, "Song");
    EXPECT_NE(mx_dict_get(m, "other", nullptr, 0), nullptr);
    kv_metadata_conv(&m, native, nullptr);
    // The case-sensitive lookup shows that the key is now spelled as in the table, not as it was
    // first entered.
    EXPECT_STREQ(mx_dict_get(m, "TIT2", nullptr, MX_DICT_MATCH_CASE)->value, "Song");
    // Converting replaces a key and leaves no copy under the old name.
    EXPECT_EQ(mx_dict_count(m), 2);
    mx_dict_free(&m);
}

TEST(DemuxContext, ChildClassWalkEnds)
{
    mx_register_all();
    const MxClass *c = nullptr;
    const MxClass *last = nullptr;
    int n = 0;
    // The bound turns a walk that runs in circles into a failed assertion in place of a test that
    // never ends.
    while ((c = mx_opt_child_class_next(mxformat_get_class(), c)) && n < 10000) {
        last = c;
        n++;
    }
    ASSERT_LT(n, 10000);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->class_name, "URLContext");
}

// Packets read straight from the byte I/O: a size past the end of the input
// is cut, and the short packet is flagged corrupt.
TEST(DemuxPacketRead, GetAndAppendPacket)
{
    kvtest::MemSource src;
    // Each byte equals its own offset, so a single value tells whether data was taken from the
    // right place.
    for (int i = 0; i < 100; i++)
        src.data.push_back(static_cast<uint8_t>(i));
    kvtest::MemIO io(src, 32, false);
    MxPacket pkt{};
    ASSERT_EQ(mx_get_packet(io.get(), &pkt, 40), 40);
    EXPECT_EQ(pkt.pos, 0);
    EXPECT_EQ(pkt.data[39], 39);
    EXPECT_FALSE(pkt.flags & MX_PKT_FLAG_CORRUPT);
    // Returns the number of bytes added, not the new size. The packet grows to 50 bytes and its
    // data continues without a gap.
    EXPECT_EQ(mx_append_packet(io.get(), &pkt, 10), 10);
    EXPECT_EQ(pkt.size, 50);
    EXPECT_EQ(pkt.data[49], 49);
    mx_free_packet(&pkt);

    LogCapture log;
    // 50 bytes are left and the size is cut to 51, one more than that. The read therefore still
    // falls short and returns 50, and the packet counts as corrupt. The cut also avoids allocating
    // the full 1 GiB.
    ASSERT_EQ(mx_get_packet(io.get(), &pkt, 1 << 30), 50);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Truncating packet of size 1073741824 to 51\n"));
    EXPECT_EQ(pkt.pos, 50);
    EXPECT_EQ(pkt.size, 50);
    EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_CORRUPT);
    mx_free_packet(&pkt);
    EXPECT_LT(mx_get_packet(io.get(), &pkt, 10), 0) << "nothing left";
    EXPECT_EQ(pkt.data, nullptr);
}

// --- Inputs that cannot be opened. ---

class OpenFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mx_register_all();
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories.
        m_dir = std::filesystem::temp_directory_path() /
                ("kvdemux_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // The stream is a temporary that is closed at the end of its statement, so the content is in
    // the file before the path is returned.
    std::string write(const char *name, const std::string &content)
    {
        const auto p = m_dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::filesystem::path m_dir;
};

TEST_F(OpenFailureTest, ErrorsAndNothingLeftOpen)
{
    struct {
        std::string url;
        int expect;
    } const cases[] = {
        {(m_dir / "missing.bin").string(), MXERROR(ENOENT)},
        {m_dir.string(), MXERROR(EISDIR)},
        {write("empty.bin", ""), MXERROR_INVALIDDATA},
        {write("noise.bin", std::string(5000, '\x5a')), MXERROR_INVALIDDATA},
    };
    // No format is given, so the two existing files have to be probed, and neither an empty file
    // nor 5000 equal bytes may match a demuxer. The context starts as null and must be null again
    // after the failure.
    for (const auto &c : cases) {
        MxFormatContext *s = nullptr;
        EXPECT_EQ(mxformat_open_input(&s, c.url.c_str(), nullptr, nullptr), c.expect) << c.url;
        EXPECT_EQ(s, nullptr);
    }
}

TEST(DemuxOpen, ContextWithoutClassIsRefused)
{
    // Value-initialised, so its class pointer is null. It lives on the stack, so it has to be
    // refused without being freed.
    MxFormatContext fake{};
    MxFormatContext *s = &fake;
    LogCapture log;
    EXPECT_EQ(mxformat_open_input(&s, "x", nullptr, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Input context has not been properly allocated by "
                                           "mxformat_alloc_context() and is not NULL either\n"));
}

// Fails in the header callback, when the caller's I/O context is already attached, so the cleanup
// after an attachment is what gets tested.
int failing_header(MxFormatContext *)
{
    return MXERROR_INVALIDDATA;
}

constinit const MxInputFormat kFailingHeader = {
    .name = "kvtest_failing",
    .read_header = failing_header,
};

// A caller's own I/O stays the caller's, on failure as on close.
TEST(DemuxOpen, CustomIoIsLeftToTheCaller)
{
    kvtest::MemSource src;
    src.data.assign(100, 0);
    kvtest::MemIO io(src, 64, false);
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->pb = io.get();
    EXPECT_EQ(mxformat_open_input(&s, nullptr, &kFailingHeader, nullptr), MXERROR_INVALIDDATA);
    // The context is freed on failure although the caller allocated it, and the pointer is
    // cleared. The I/O context must survive, since io still owns it and uses it below.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(mxio_r8(io.get()), 0) << "the I/O context still works";
}

} // namespace
