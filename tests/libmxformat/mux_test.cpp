// The muxing core against a muxer that records what it receives: the checks
// before the header, timestamp completion and refusal, interleaving order
// with the preload, chunk and gap rules, flushing and the trailer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxformat/mux_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "mem_source.h"

namespace {

// Drives the muxing core with a recorder format whose callbacks put what they receive into the
// globals below, which SetUp resets before each test. A test opens a context on one of these
// formats, adds streams, writes the header, sends packets and often writes the trailer, which
// drains the interleaving queue. Expected values are then compared with g_written, with the
// counters or with captured log text. The data pointer of a record is for comparing addresses
// only, since the payload may be freed after the write.
struct Written {
    int stream;
    int64_t dts, pts;
    int size;
    int duration;
    int first_byte; // -1 without payload
    const uint8_t *data;
};

std::vector<Written> g_written;
int g_write_result = 0;
int g_flushes = 0;
int g_trailers = 0;

int rec_write_header(MxFormatContext *) { return 0; }

int rec_write_packet(MxFormatContext *, MxPacket *pkt)
{
    // A null packet is a flush request. It is counted apart and does not see g_write_result, so a
    // forced write error leaves flushes working.
    if (!pkt) {
        g_flushes++;
        return 0;
    }
    // A forced failure returns before the packet is recorded, so g_written holds only packets
    // reported as written.
    if (g_write_result < 0)
        return g_write_result;
    // The first byte is copied now, because the payload may be gone by the time a test looks at
    // it.
    g_written.push_back({pkt->stream_index, pkt->dts, pkt->pts, pkt->size, pkt->duration,
                         pkt->size > 0 ? pkt->data[0] : -1, pkt->data});
    return 0;
}

int rec_write_trailer(MxFormatContext *)
{
    g_trailers++;
    return 0;
}

// MXFMT_NOFILE lets the tests run without a byte context in s->pb. The one test that needs real
// output clears the flag again.
MxOutputFormat make_format(int flags)
{
    MxOutputFormat f{};
    f.name = "recorder";
    f.long_name = "records the packets it gets";
    f.flags = MXFMT_NOFILE | flags;
    f.write_header = rec_write_header;
    f.write_packet = rec_write_packet;
    f.write_trailer = rec_write_trailer;
    return f;
}

const MxOutputFormat kRecorder = make_format(0);
const MxOutputFormat kNonStrict = make_format(MXFMT_TS_NONSTRICT);
const MxOutputFormat kNoTimestamps = make_format(MXFMT_NOTIMESTAMPS);
const MxOutputFormat kFlushable = make_format(MXFMT_ALLOW_FLUSH);

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_written.clear();
        g_write_result = 0;
        g_flushes = g_trailers = 0;
    }
    // Runs after failed assertions too. A test that frees the context itself sets s to null or
    // opens a new one, so that nothing is freed twice here.
    void TearDown() override
    {
        mxformat_free_context(s);
    }
    void open(const MxOutputFormat &fmt = kRecorder)
    {
        ASSERT_EQ(mxformat_alloc_output_context2(&s, &fmt, nullptr, "rec:"), 0);
    }
    // A video stream with time base 1/tb_den and codec time base 1/25.
    MxStream *video(int tb_den = 90000, int b_frames = 0)
    {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = MX_CODEC_ID_MPEG4;
        st->codec->width = 320;
        st->codec->height = 240;
        st->codec->time_base = {1, 25};
        st->codec->has_b_frames = b_frames;
        st->time_base = {1, tb_den};
        return st;
    }
    // 1024 samples a frame at 44100 Hz make a packet 1024 ticks long with the default time base.
    MxStream *audio(int tb_den = 44100)
    {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        st->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
        st->codec->sample_rate = 44100;
        st->codec->channels = 2;
        st->codec->frame_size = 1024;
        st->time_base = {1, tb_den};
        return st;
    }
    MxStream *subtitle()
    {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
        st->codec->codec_id = MX_CODEC_ID_TEXT;
        st->time_base = {1, 1000};
        return st;
    }
    int header()
    {
        return mxformat_write_header(s, nullptr);
    }
    // Sends a packet that owns a payload of `size` bytes.
    int send(int stream, int64_t dts, int64_t pts, int size = 10, int duration = 0, bool interleaved = true)
    {
        MxPacket pkt;
        if (mx_new_packet(&pkt, size) < 0)
            return MXERROR(ENOMEM);
        // The payload is filled with the stream index, so first_byte of a record also tells where
        // it came from.
        std::memset(pkt.data, stream, static_cast<size_t>(size));
        pkt.stream_index = stream;
        pkt.dts = dts;
        pkt.pts = pts;
        pkt.duration = duration;
        int ret = interleaved ? mx_interleaved_write_frame(s, &pkt) : mx_write_frame(s, &pkt);
        // When the queue takes over a payload it clears destruct, so this call releases only what
        // stayed with the packet, as after a refusal.
        mx_free_packet(&pkt);
        return ret;
    }
    std::vector<int> order() const
    {
        std::vector<int> v;
        for (const Written &w : g_written)
            v.push_back(w.stream);
        return v;
    }

    MxFormatContext *s = nullptr;
};

TEST_F(MuxTest, OutputContextChoosesMuxerOrExplains)
{
    kvtest::LogCapture log;
    // The bogus non-null value shows that a failing call itself resets the pointer to null.
    MxFormatContext *c = reinterpret_cast<MxFormatContext *>(1);
    EXPECT_EQ(mxformat_alloc_output_context2(&c, nullptr, "no-such-muxer", nullptr), MXERROR(EINVAL));
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Requested output format 'no-such-muxer' is not a suitable output format\n"));
    EXPECT_EQ(mxformat_alloc_output_context2(&c, nullptr, nullptr, "out.unknownext"), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Unable to find a suitable output format for 'out.unknownext'\n"));

    // A name that is too long is cut, not refused: 2000 characters become 1023 plus the
    // terminator.
    std::string longname(2000, 'x');
    ASSERT_EQ(mxformat_alloc_output_context2(&c, &kRecorder, nullptr, longname.c_str()), 0);
    EXPECT_EQ(c->oformat, &kRecorder);
    EXPECT_EQ(std::strlen(c->filename), 1023u);
    mxformat_free_context(c);
}

// The stream is valid before setup runs and setup spoils one aspect of it, so the result can be
// put down to that. A null message means that no log text is expected.
struct HeaderCase {
    const char *name;
    void (*setup)(MxStream *st);
    int media; // 0 video, 1 audio
    int expected;
    const char *message;
};

const HeaderCase kHeaderCases[] = {
    {"no_sample_rate", [](MxStream *st) { st->codec->sample_rate = 0; }, 1, MXERROR(EINVAL), "sample rate not set\n"},
    {"no_time_base", [](MxStream *st) { st->codec->time_base = {0, 25}; }, 0, MXERROR(EINVAL), "time base not set\n"},
    {"no_dimensions", [](MxStream *st) { st->codec->height = 0; }, 0, MXERROR(EINVAL), "dimensions not set\n"},
    {"aspect_mismatch",
     [](MxStream *st) {
         st->sample_aspect_ratio = {4, 3};
         st->codec->sample_aspect_ratio = {16, 11};
     },
     0, MXERROR(EINVAL), "Aspect ratio mismatch between muxer (4/3) and encoder layer (16/11)\n"},
    {"aspect_close_enough",
     [](MxStream *st) {
         // 1.003 against 1.0 is within the tolerance, while 4/3 against 16/11, about 1.333 against
         // 1.455, is refused above.
         st->sample_aspect_ratio = {1000, 1000};
         st->codec->sample_aspect_ratio = {1003, 1000};
     },
     0, 0, nullptr},
};

class MuxHeaderTest : public MuxTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(MuxHeaderTest, RefusesIncompleteStreams)
{
    const HeaderCase &c = GetParam();
    open();
    MxStream *st = c.media ? audio() : video();
    c.setup(st);
    kvtest::LogCapture log;
    EXPECT_EQ(header(), c.expected);
    if (c.message) {
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MuxHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MuxTest, HeaderWithoutStreamsNeedsNoStreamsFlag)
{
    open();
    kvtest::LogCapture log;
    EXPECT_EQ(header(), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "no streams\n"));
}

// The missing global header flag only brings a warning and the header is still written. A missing
// block alignment is filled in from the channels and the sample size.
TEST_F(MuxTest, HeaderFillsBlockAlignAndWarnsAboutGlobalHeaders)
{
    const MxOutputFormat fmt = make_format(MXFMT_GLOBALHEADER);
    open(fmt);
    video();
    MxStream *a = audio();
    kvtest::LogCapture log;
    ASSERT_EQ(header(), 0);
    EXPECT_EQ(a->codec->block_align, 4); // 2 channels of 16 bits
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Codec for stream 0 does not use global headers but container format "
                                             "requires global headers\n"));
}

// Tags hold their characters low byte first: 0x58 'X', 0x56 'V', 0x49 'I', 0x44 'D'. MPEG-4 has
// two entries, so the test can tell the default, the first one, from another accepted tag. The
// MX_CODEC_ID_NONE entry ends the table.
const MxCodecTag kTags[] = {{MX_CODEC_ID_MPEG4, 0x44495658 /* XVID */},
                            {MX_CODEC_ID_MPEG4, 0x30355844 /* DX50 */},
                            {MX_CODEC_ID_H264, 0x34363248 /* H264 */},
                            {MX_CODEC_ID_NONE, 0}};
const MxCodecTag *const kTagTables[] = {kTags, nullptr};

TEST_F(MuxTest, CodecTagsAreValidatedAgainstTheTables)
{
    MxOutputFormat fmt = make_format(0);
    fmt.codec_tag = kTagTables;
    // final_tag is checked on refusal as well: a given tag stays as it was, even when it matches
    // the table only with case ignored. Just the zero tag is replaced.
    struct {
        unsigned tag;
        int strict;
        int expected;
        unsigned final_tag;
    } cases[] = {
        {0, 0, 0, 0x44495658},                              // none: the table's first tag
        {0x30355864 /* dX50: case ignored */, 0, 0, 0x30355864},
        {0x34363248 /* another codec's tag */, 0, MXERROR_INVALIDDATA, 0x34363248},
        {0x41414141 /* unknown, strict normal */, 0, MXERROR_INVALIDDATA, 0x41414141},
        {0x41414141 /* unknown, unofficial */, -1, 0, 0x41414141},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        open(fmt);
        MxStream *st = video();
        st->codec->codec_tag = c.tag;
        st->codec->strict_std_compliance = c.strict;
        kvtest::LogCapture log;
        EXPECT_EQ(header(), c.expected);
        EXPECT_EQ(st->codec->codec_tag, c.final_tag);
        if (c.expected == MXERROR_INVALIDDATA && c.tag == 0x34363248) {
            // The name in brackets is the first tag the table lists for the codec, the one a zero
            // tag would have become.
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Tag H264/0x34363248 incompatible with output codec id '13' (XVID)\n"));
        }
        // The header can be written once per context, so each case starts with a new one. Clearing
        // s keeps TearDown from freeing the old one again if the next open fails.
        mxformat_free_context(s);
        s = nullptr;
    }
}

TEST_F(MuxTest, EncoderMetadataUnlessBitExact)
{
    open();
    video();
    // An entry that is already there shows that the muxer's own value replaces it.
    ASSERT_EQ(mx_dict_set(&s->metadata, "encoder", "old", 0), 0);
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "no_such_option", "1", 0);
    mx_dict_set(&opts, "chunk_size", "4096", 0);
    ASSERT_EQ(mxformat_write_header(s, &opts), 0);
    const MxDictionaryEntry *e = mx_dict_get(s->metadata, "encoder", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "Lmxf54.11.100");
    EXPECT_EQ(s->max_chunk_size, 4096);
    // Options that were recognised are taken out of the dictionary, so a caller can find the
    // misspelt ones in what remains.
    ASSERT_EQ(mx_dict_count(opts), 1); // only the unknown option is left
    EXPECT_NE(mx_dict_get(opts, "no_such_option", nullptr, 0), nullptr);
    mx_dict_free(&opts);
    mxformat_free_context(s);

    open();
    // One stream with the bit-exact flag is enough here to keep the library version out of the
    // metadata.
    video()->codec->flags |= MX_CODEC_FLAG_BITEXACT;
    ASSERT_EQ(header(), 0);
    EXPECT_EQ(mx_dict_get(s->metadata, "encoder", nullptr, 0), nullptr);
}

TEST_F(MuxTest, InterleavesStreamsThatArriveOutOfStep)
{
    open();
    video(25); // time base 1/25: one tick a frame
    audio(1000);
    ASSERT_EQ(header(), 0);
    // Five video frames first, then audio every 100 ms; equal times put the
    // lower stream first.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(send(0, i, i), 0);
    EXPECT_TRUE(g_written.empty()); // the audio stream has nothing queued yet
    for (int t = 0; t <= 200; t += 100)
        ASSERT_EQ(send(1, t, t), 0);
    ASSERT_EQ(mx_write_trailer(s), 0);
    std::vector<std::pair<int, int64_t>> got;
    for (const Written &w : g_written)
        got.emplace_back(w.stream, w.dts);
    // In milliseconds the video packets lie at 0, 40, 80, 120 and 160 and the audio at 0, 100 and
    // 200. The dts values are in each stream's own time base, so video 2, at 80 ms, comes before
    // audio 100.
    const std::vector<std::pair<int, int64_t>> want = {{0, 0}, {1, 0}, {0, 1}, {0, 2},
                                                       {1, 100}, {0, 3}, {0, 4}, {1, 200}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(s->streams[0]->nb_frames, 5);
    EXPECT_EQ(s->streams[1]->nb_frames, 3);
    EXPECT_EQ(g_trailers, 1);
    EXPECT_EQ(s->packet_buffer, nullptr);
}

TEST_F(MuxTest, AudioPreloadMovesAudioEarlier)
{
    open();
    video(1000);
    audio(1000);
    // In microseconds: audio is sorted as if it were half a second earlier, while its written
    // timestamps stay as they are.
    s->audio_preload = 500000;
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(send(0, 600, 600), 0); // video at 0.6 s
    ASSERT_EQ(send(1, 1000, 1000), 0); // audio at 1.0 s counts as 0.5 s
    ASSERT_EQ(send(1, 1100, 1100), 0); // 0.6 s as well: lower stream first
    ASSERT_EQ(mx_write_trailer(s), 0);
    EXPECT_EQ(order(), (std::vector<int>{1, 0, 1}));
}

// Subtitles are sparse, so a stream of them with nothing queued must not block the others without
// limit.
TEST_F(MuxTest, EmptySubtitleStreamHoldsOthersBackForTwentySeconds)
{
    open();
    video(1000);
    subtitle();
    ASSERT_EQ(header(), 0);
    for (int64_t t = 0; t <= 20000; t += 1000)
        ASSERT_EQ(send(0, t, t), 0);
    EXPECT_TRUE(g_written.empty()); // a gap of exactly 20 s is not enough
    ASSERT_EQ(send(0, 20040, 20040), 0);
    // Once the packet at 0 is out, the queue spans 1000 to 20040, or 19.04 s, which is under the
    // limit again. That is why exactly one packet leaves.
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].dts, 0);
}

// The twenty second limit for subtitles does not help an empty audio stream: after a minute
// nothing has been written. A null packet then drains the queue, 0 to 60 s in steps of one second,
// which is 61 packets.
TEST_F(MuxTest, SilentAudioStreamHoldsEverythingUntilFlush)
{
    open();
    video(1000);
    audio(1000);
    ASSERT_EQ(header(), 0);
    for (int64_t t = 0; t <= 60000; t += 1000)
        ASSERT_EQ(send(0, t, t), 0);
    EXPECT_TRUE(g_written.empty());
    ASSERT_EQ(mx_interleaved_write_frame(s, nullptr), 0);
    EXPECT_EQ(g_written.size(), 61u);
    EXPECT_EQ(s->packet_buffer, nullptr);
}

TEST_F(MuxTest, RefusedTimestampsLogAndKeepState)
{
    open();
    MxStream *v = video(1000);
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(send(0, 40, 40), 0);
    ASSERT_EQ(send(0, 80, 80), 0);
    const int64_t clock = v->pts.val; // 80 plus one frame of the 1/25 codec time base
    EXPECT_EQ(clock, 120);
    kvtest::LogCapture log;
    // Equal dts values are refused by a strict muxer, and the next packet fails because it would
    // be shown before it is decoded.
    EXPECT_EQ(send(0, 80, 80), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Application provided invalid, non monotonically increasing dts to muxer "
                                           "in stream 0: 80 >= 80\n"));
    EXPECT_EQ(send(0, 120, 100), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "pts (100) < dts (120) in stream 0\n"));
    EXPECT_EQ(v->cur_dts, 80);
    EXPECT_EQ(v->pts.val, clock);
    // This proves that the refused packets left no trace: had the one with dts 120 been
    // remembered, an equal dts would be refused now.
    EXPECT_EQ(send(0, 120, 120), 0);
}

// Packets go straight to the muxer here, past the interleaving queue, so each result belongs to
// the packet just sent.
TEST_F(MuxTest, NonStrictMuxerAcceptsEqualButNotDecreasingDts)
{
    open(kNonStrict);
    video(1000);
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(send(0, 40, 40, 10, 0, false), 0);
    EXPECT_EQ(send(0, 40, 40, 10, 0, false), 0);
    kvtest::LogCapture log;
    EXPECT_EQ(send(0, 39, 39, 10, 0, false), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Application provided invalid, non monotonically increasing dts to muxer "
                                           "in stream 0: 40 >= 39\n"));
}

TEST_F(MuxTest, MuxerWithoutTimestampsTakesBadOnes)
{
    open(kNoTimestamps);
    video(1000);
    ASSERT_EQ(header(), 0);
    // pts below dts, and then a repeated dts, are both errors for kRecorder. With
    // MXFMT_NOTIMESTAMPS neither is checked.
    EXPECT_EQ(send(0, 100, 50), 0);
    EXPECT_EQ(send(0, 100, 50, 10, 0, false), 0);
    ASSERT_EQ(mx_write_trailer(s), 0);
    ASSERT_EQ(g_written.size(), 2u);
    EXPECT_EQ(g_written[0].pts, 50);
}

TEST_F(MuxTest, PtsOnlyWithBFramesGetsReorderedDts)
{
    open();
    video(25, 2); // one tick a frame, two frames of delay
    ASSERT_EQ(header(), 0);
    // The pts values come in decoding order, with frame 3 sent before frames 1 and 2 that are
    // shown earlier.
    const int64_t pts[] = {0, 3, 1, 2, 6, 4, 5};
    for (int64_t p : pts)
        ASSERT_EQ(send(0, MX_NOPTS_VALUE, p, 10, 0, false), 0);
    std::vector<int64_t> dts;
    for (const Written &w : g_written)
        dts.push_back(w.dts);
    // Two frames of delay put the first two dts at -2 and -1; after that they are the pts in
    // ascending order. The third packet, with pts 1, gets dts 0, so no dts exceeds its pts.
    EXPECT_EQ(dts, (std::vector<int64_t>{-2, -1, 0, 1, 2, 3, 4}));
    EXPECT_EQ(g_written[0].duration, 1);
}

TEST_F(MuxTest, MissingTimestampsComeFromTheStreamClock)
{
    open();
    video(1000);
    MxStream *a = audio(44100);
    ASSERT_EQ(header(), 0);
    kvtest::LogCapture log;
    // Audio without timestamps: each 1024-sample frame advances the clock
    // by 1024 ticks; a leading empty packet is encoder delay.
    ASSERT_EQ(send(1, MX_NOPTS_VALUE, MX_NOPTS_VALUE, 0, 0, false), 0);
    EXPECT_EQ(a->pts.val, 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(1, MX_NOPTS_VALUE, MX_NOPTS_VALUE, 4096, 0, false), 0);
    std::vector<int64_t> dts;
    for (const Written &w : g_written)
        dts.push_back(w.dts);
    EXPECT_EQ(dts, (std::vector<int64_t>{0, 0, 1024, 2048}));
    EXPECT_EQ(g_written[1].duration, 1024);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Encoder did not produce proper pts, making some up.\n"));
}

TEST_F(MuxTest, QueueCopiesBorrowedPayloadsAndTakesOwnedOnes)
{
    open();
    video(1000);
    audio(1000);
    ASSERT_EQ(header(), 0);
    uint8_t borrowed[8] = {0xAB};
    // Both a null destruct and mx_destruct_packet_nofree mark the payload as borrowed. The audio
    // stream stays silent, so the packets remain queued until the trailer and must outlive the
    // caller's buffer.
    for (auto destruct : {static_cast<void (*)(MxPacket *)>(nullptr), mx_destruct_packet_nofree}) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = borrowed;
        pkt.size = sizeof(borrowed);
        pkt.destruct = destruct;
        // The two rounds need rising timestamps, or the second packet would be refused.
        pkt.dts = pkt.pts = destruct ? 40 : 0;
        ASSERT_EQ(mx_interleaved_write_frame(s, &pkt), 0);
        EXPECT_EQ(pkt.data, borrowed); // still the caller's
    }
    MxPacket owned;
    ASSERT_EQ(mx_new_packet(&owned, 4), 0);
    owned.data[0] = 0xCD;
    owned.dts = owned.pts = 80;
    ASSERT_EQ(mx_interleaved_write_frame(s, &owned), 0);
    EXPECT_EQ(owned.destruct, nullptr); // the queue frees it now
    mx_free_packet(&owned);
    // Had the queue kept the caller's pointer, the records would show 0 here instead of 0xAB.
    borrowed[0] = 0; // the caller reuses its buffer before the queue is written
    ASSERT_EQ(mx_write_trailer(s), 0);
    ASSERT_EQ(g_written.size(), 3u);
    EXPECT_EQ(g_written[0].first_byte, 0xAB);
    EXPECT_EQ(g_written[1].first_byte, 0xAB);
    EXPECT_EQ(g_written[2].first_byte, 0xCD);
}

// A borrowed packet that leaves the queue in the call that brought it is
// written from the caller's memory; one that stays, even after a write error
// of an earlier packet, gets a copy of its own.
TEST_F(MuxTest, BorrowedPayloadIsCopiedOnlyWhenItStaysQueued)
{
    open();
    video(1000);
    audio(1000);
    ASSERT_EQ(header(), 0);
    // This packet waits because audio has nothing queued yet. It is the one that stands in front
    // of the borrowed packet later on.
    ASSERT_EQ(send(0, 100, 100), 0);
    uint8_t borrowed[8] = {0xAB};
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = borrowed;
    pkt.size = sizeof(borrowed);
    pkt.stream_index = 1;
    pkt.dts = pkt.pts = 0;
    ASSERT_EQ(mx_interleaved_write_frame(s, &pkt), 0);
    ASSERT_EQ(g_written.size(), 1u);
    // Audio at 0 sorts before video at 100 and both streams have a packet, so it leaves within the
    // same call.
    EXPECT_EQ(g_written[0].data, borrowed); // out at once, no copy
    ASSERT_EQ(send(1, 50, 50), 0);          // video at 100 still queued after it
    ASSERT_EQ(g_written.size(), 2u);
    g_write_result = MXERROR(EIO);
    mx_init_packet(&pkt);
    pkt.data = borrowed;
    pkt.size = sizeof(borrowed);
    pkt.stream_index = 1;
    pkt.dts = pkt.pts = 200;
    // Video at 100 comes first and its write fails, so audio at 200 stays in the queue although
    // the call returns an error. The failed packet is not tried again, which is why the trailer
    // adds just one record.
    EXPECT_EQ(mx_interleaved_write_frame(s, &pkt), MXERROR(EIO)); // the video packet fails
    borrowed[0] = 0;
    g_write_result = 0;
    ASSERT_EQ(mx_write_trailer(s), 0);
    ASSERT_EQ(g_written.size(), 3u);
    EXPECT_EQ(g_written[2].dts, 200);
    EXPECT_EQ(g_written[2].first_byte, 0xAB);
    EXPECT_NE(g_written[2].data, borrowed);
}

// Timestamps below zero are not shifted to start at 0; a muxer that cannot store them has to deal
// with them itself.
TEST_F(MuxTest, NegativeTimestampsReachTheMuxerUnchanged)
{
    open();
    video(1000);
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(send(0, -80, -40), 0);
    ASSERT_EQ(send(0, -40, 0), 0);
    ASSERT_EQ(mx_write_trailer(s), 0);
    ASSERT_EQ(g_written.size(), 2u);
    EXPECT_EQ(g_written[0].dts, -80);
    EXPECT_EQ(g_written[0].pts, -40);
}

TEST_F(MuxTest, EmptyAudioPacketIsDroppedWhenInterleaving)
{
    open();
    audio();
    ASSERT_EQ(header(), 0);
    // Dropping the packet counts as success, so a caller need not treat encoder output without
    // data as a special case.
    EXPECT_EQ(send(0, 0, 0, 0), 0);
    ASSERT_EQ(mx_write_trailer(s), 0);
    EXPECT_TRUE(g_written.empty());
}

TEST_F(MuxTest, NullPacketFlushesOnlyMuxersThatAllowIt)
{
    open();
    video();
    ASSERT_EQ(header(), 0);
    // The return value 1 is not an error: it says that there is nothing to flush, and the muxer is
    // not called.
    EXPECT_EQ(mx_write_frame(s, nullptr), 1);
    EXPECT_EQ(g_flushes, 0);
    mxformat_free_context(s);
    open(kFlushable);
    video();
    ASSERT_EQ(header(), 0);
    EXPECT_EQ(mx_write_frame(s, nullptr), 0);
    EXPECT_EQ(g_flushes, 1);
}

TEST_F(MuxTest, BadStreamIndexIsRefused)
{
    open();
    video();
    ASSERT_EQ(header(), 0);
    kvtest::LogCapture log;
    // Covers an index past the end through the queue and a negative one through the direct write,
    // since both ways in have to check it.
    EXPECT_EQ(send(3, 0, 0), MXERROR(EINVAL));
    EXPECT_EQ(send(-1, 0, 0, 10, 0, false), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid packet stream index: 3\n"));
}

TEST_F(MuxTest, TrailerAfterWriteErrorEmptiesTheQueue)
{
    open();
    video(1000);
    audio(1000);
    ASSERT_EQ(header(), 0);
    for (int64_t t = 0; t < 5; t++)
        ASSERT_EQ(send(0, t, t), 0);
    g_write_result = MXERROR(EIO);
    // The first packet fails, so the muxer's trailer callback is skipped. The other packets are
    // still released, and the stream's pointer into the queue is cleared with them so that it does
    // not dangle.
    EXPECT_EQ(mx_write_trailer(s), MXERROR(EIO));
    EXPECT_EQ(g_trailers, 0);
    EXPECT_EQ(s->packet_buffer, nullptr);
    EXPECT_EQ(s->streams[0]->last_in_packet_buffer, nullptr);
}

// An output abandoned before its trailer still owns the packets waiting in
// the interleaving queue: freeing the context releases them (LeakSanitizer
// reports them otherwise).
TEST_F(MuxTest, ContextFreedWithoutTrailerReleasesQueuedPackets)
{
    open();
    video(1000);
    audio(1000);
    ASSERT_EQ(header(), 0);
    for (int64_t t = 0; t < 5; t++)
        ASSERT_EQ(send(0, t, t), 0);
    ASSERT_NE(s->packet_buffer, nullptr);
    mxformat_free_context(s);
    s = nullptr;
}

// The muxer callback ignores write errors and returns 0, so the failure is known to the byte
// context alone and must be picked up when the trailer is written.
TEST_F(MuxTest, TrailerReportsWriteErrorOfTheByteContext)
{
    kvtest::MemSource sink;
    const MxOutputFormat fmt = [] {
        MxOutputFormat f = make_format(0);
        f.flags &= ~MXFMT_NOFILE;
        f.write_packet = [](MxFormatContext *c, MxPacket *p) {
            mxio_write(c->pb, p->data, p->size);
            return 0;
        };
        return f;
    }();
    open(fmt);
    video(1000);
    kvtest::MemIO io(sink, 64, true, false);
    s->pb = io.get();
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(send(0, 0, 0, 100, 0, false), 0);
    // Set after the packet was accepted, so the trailer call is the first that can report it.
    io->error = MXERROR(ENOSPC);
    EXPECT_EQ(mx_write_trailer(s), MXERROR(ENOSPC));
    // io is destroyed at the end of this body, before TearDown frees the context, so s must not
    // keep the pointer.
    s->pb = nullptr;
}

TEST_F(MuxTest, ProgramStreamIndexesAreValidatedAndUnique)
{
    open();
    video();
    audio();
    MxProgram *p = mx_new_program(s, 7);
    ASSERT_NE(p, nullptr);
    kv_program_add_stream_index(s, 7, 1);
    kv_program_add_stream_index(s, 7, 1);
    kv_program_add_stream_index(s, 7, 0);
    kvtest::LogCapture log;
    kv_program_add_stream_index(s, 7, 2);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "stream index 2 is not valid\n"));
    // Adding index 1 twice leaves one entry, and index 2 is out of range with two streams. Entries
    // keep the order in which they were added, not numeric order.
    ASSERT_EQ(p->nb_stream_indexes, 2u);
    EXPECT_EQ(p->stream_index[0], 1u);
    EXPECT_EQ(p->stream_index[1], 0u);
}

TEST_F(MuxTest, ChainedWriteRescalesTimestamps)
{
    open();
    video(1000);
    ASSERT_EQ(header(), 0);
    MxFormatContext *src = mxformat_alloc_context();
    MxStream *sst = mxformat_new_stream(src, nullptr);
    sst->time_base = {1, 90000};
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 4), 0);
    // 9000 ticks of 1/90000 are 0.1 s, or 100 ticks in the destination's 1/1000. The rescaling is
    // done on a copy, so the source packet can still be used, and must still be freed, by its
    // owner.
    pkt.pts = pkt.dts = 9000;
    EXPECT_EQ(kv_write_chained(s, 0, &pkt, src), 0);
    EXPECT_EQ(pkt.pts, 9000); // the source packet is left alone
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].dts, 100);
    mx_free_packet(&pkt);
    mxformat_free_context(src);
}

} // namespace
