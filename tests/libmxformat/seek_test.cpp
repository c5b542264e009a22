// Seeking on a demuxer of fixed-size records (binary search over its
// timestamps, the generic index-building search, byte seeks) and the choice
// of the best stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/seek_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "mem_source.h"

namespace {

// The input: records of kRecord bytes, each starting with its timestamp as
// 8 little-endian bytes; every kKeyEvery-th record is a key frame.
constexpr int kRecord = 100;
constexpr int kRecords = 2000;
// Read by make_records when a test opens its input, so a test that wants other key frames must set
// it before calling open(). SetUp puts it back to 10.
int g_key_every = 10;
// Counts the calls of rec_read_timestamp, which lets a test tell a short search from a scan over
// the records.
int g_timestamp_reads = 0;

// Lays out record k at byte 100 * k with timestamp 10 * k and a key flag in byte 8; the rest stays
// zero. Record 455 therefore sits at 45500 and holds 4550, the numbers the search test expects.
std::vector<uint8_t> make_records()
{
    std::vector<uint8_t> data(static_cast<size_t>(kRecord) * kRecords, 0);
    for (int k = 0; k < kRecords; k++) {
        const int64_t ts = 10 * k;
        for (int b = 0; b < 8; b++)
            data[static_cast<size_t>(k) * kRecord + b] = static_cast<uint8_t>(ts >> (8 * b));
        data[static_cast<size_t>(k) * kRecord + 8] = k % g_key_every == 0;
    }
    return data;
}

// Inverse of the byte loop in make_records. Each byte is widened to 64 bits before the shift,
// because shifting a 32-bit int by 32 or more is undefined.
int64_t record_ts(const uint8_t *p)
{
    int64_t ts = 0;
    for (int b = 0; b < 8; b++)
        ts |= static_cast<int64_t>(p[b]) << (8 * b);
    return ts;
}

int rec_read_header(MxFormatContext *s)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    st->codec->codec_id = MX_CODEC_ID_MPEG4;
    // A time base of 1/1000 makes the timestamps milliseconds, so record k is at 10 * k ms.
    mx_set_pts_info(st, 64, 1, 1000);
    return 0;
}

int rec_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    const int64_t pos = mxio_tell(s->pb);
    // After a byte seek the position may lie inside a record. Skipping to the next multiple of 100
    // finds a record start again: from 350 it skips 50 and reads record 4 at 400.
    if (pos % kRecord)
        mxio_skip(s->pb, kRecord - pos % kRecord);
    const int ret = mx_get_packet(s->pb, pkt, kRecord);
    // A short packet may lack the timestamp and flag bytes used below, so it is freed and reported
    // as end of file, while a read error is passed on unchanged.
    if (ret < kRecord) {
        mx_free_packet(pkt);
        return ret < 0 ? ret : MXERROR_EOF;
    }
    pkt->dts = pkt->pts = record_ts(pkt->data);
    pkt->flags = pkt->data[8] ? MX_PKT_FLAG_KEY : 0;
    pkt->duration = 10;
    return 0;
}

// Rounds *ppos up to a record start, reads the timestamp there and stores the rounded position
// back. From 45401 it moves to 45500 and returns 4550. On failure *ppos keeps its old value.
int64_t rec_read_timestamp(MxFormatContext *s, int, int64_t *ppos, int64_t pos_limit)
{
    g_timestamp_reads++;
    int64_t pos = (*ppos + kRecord - 1) / kRecord * kRecord;
    if (pos < 0)
        pos = 0;
    // The limit is exclusive: a record that starts exactly at pos_limit counts as not found.
    if (pos >= pos_limit || mxio_seek(s->pb, pos, SEEK_SET) < 0)
        return MX_NOPTS_VALUE;
    uint8_t head[8];
    if (mxio_read(s->pb, head, 8) != 8)
        return MX_NOPTS_VALUE;
    *ppos = pos;
    return record_ts(head);
}

// Without timestamps the read_timestamp pointer stays null from the value initialisation, so a
// seek has to find another way, as far as the flags allow one.
MxInputFormat records_format(bool timestamps, int flags)
{
    MxInputFormat f{};
    f.name = "records";
    f.flags = flags;
    f.read_header = rec_read_header;
    f.read_packet = rec_read_packet;
    if (timestamps)
        f.read_timestamp = rec_read_timestamp;
    return f;
}

const MxInputFormat kBinary = records_format(true, 0);
const MxInputFormat kGeneric = records_format(false, MXFMT_GENERIC_INDEX);
const MxInputFormat kNoSeek = records_format(false, MXFMT_NOGENSEARCH | MXFMT_NO_BYTE_SEEK);
// The name alone makes stream analysis take the duration from the last
// timestamps of the file.
const MxInputFormat kTransport = [] {
    MxInputFormat f = records_format(false, 0);
    f.name = "mpegts";
    return f;
}();

class SeekTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both counters are globals that outlive a test, so a changed value would otherwise leak
        // into the next one.
        g_key_every = 10;
        g_timestamp_reads = 0;
    }
    void TearDown() override { mxformat_close_input(&s); }
    void open(const MxInputFormat &fmt)
    {
        // The records must exist before the reader is built on them, and the reader must be
        // attached before mxformat_open_input, since "records:" names nothing that could be
        // opened.
        src.data = make_records();
        io = std::make_unique<kvtest::MemIO>(src, 4096, false, true);
        s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->pb = io->get();
        ASSERT_EQ(mxformat_open_input(&s, "records:", &fmt, nullptr), 0);
    }
    // Reads one packet and frees it again. A failed read gives MX_NOPTS_VALUE, which matches none
    // of the timestamps the tests compare with.
    int64_t next_dts()
    {
        MxPacket pkt;
        if (mx_read_frame(s, &pkt) < 0)
            return MX_NOPTS_VALUE;
        const int64_t dts = pkt.dts;
        mx_free_packet(&pkt);
        return dts;
    }

    kvtest::MemSource src;
    std::unique_ptr<kvtest::MemIO> io;
    MxFormatContext *s = nullptr;
};

TEST_F(SeekTest, GenSearchFindsRecordsAroundTheTarget)
{
    open(kBinary);
    struct {
        int64_t target;
        int flags;
        int64_t pos, ts;
    } cases[] = {
        {4555, MXSEEK_FLAG_BACKWARD, 45500, 4550},
        {4555, 0, 45600, 4560},
        {4550, 0, 45500, 4550},
        {-5, 0, 0, 0},           // before the first record
        {99999, 0, 199900, 19990}, // after the last one
    };
    for (const auto &c : cases) {
        g_timestamp_reads = 0;
        int64_t ts = -1;
        // No timestamps are known at the start, so the search has to get them all through the
        // callback, which also keeps the read counter right.
        const int64_t pos = kv_gen_search(s, 0, c.target, 0, 0, -1, MX_NOPTS_VALUE, MX_NOPTS_VALUE, c.flags, &ts,
                                          rec_read_timestamp);
        EXPECT_EQ(pos, c.pos) << c.target;
        EXPECT_EQ(ts, c.ts) << c.target;
        EXPECT_LT(g_timestamp_reads, 64) << c.target; // interpolation, not a scan
    }
}

TEST_F(SeekTest, BinarySearchSeekResumesReadingAtTheTarget)
{
    open(kBinary);
    EXPECT_EQ(next_dts(), 0);
    // Record 723 is not a key frame (723 % 10 is 3), yet reading resumes exactly there: this
    // search goes by timestamps and ignores the key flags.
    ASSERT_GE(mx_seek_frame(s, 0, 7230, MXSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(next_dts(), 7230);
    ASSERT_GE(mx_seek_frame(s, 0, 1234, 0), 0);
    EXPECT_EQ(next_dts(), 1240);
    // Without a stream the target is in microseconds: 2.5 s.
    ASSERT_GE(mx_seek_frame(s, -1, 2500000, MXSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(next_dts(), 2500);
    EXPECT_EQ(mx_seek_frame(s, 3, 0, 0), -1); // no such stream
}

TEST_F(SeekTest, GenericSeekBuildsTheIndexAndLandsOnAKeyFrame)
{
    open(kGeneric);
    // Key frames are 100 ms apart, so 5555 goes back to 5500. The key frames from 0 to 5500 are
    // 56, hence the bound of 50 on the index size below.
    ASSERT_GE(mx_seek_frame(s, 0, 5555, MXSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(next_dts(), 5500);
    EXPECT_GT(s->streams[0]->nb_index_entries, 50);
    // Forward from 1234 means the next key frame, 1300, where the timestamp search in the test
    // above stops at the plain record 1240.
    ASSERT_GE(mx_seek_frame(s, 0, 1234, 0), 0); // now from the index
    EXPECT_EQ(next_dts(), 1300);
    EXPECT_EQ(mx_seek_frame(s, 0, -100, MXSEEK_FLAG_BACKWARD), -1); // before the first entry
}

TEST_F(SeekTest, GenericSeekGivesUpWithoutKeyFrames)
{
    g_key_every = 1 << 30; // only record 0 is a key frame
    open(kGeneric);
    kvtest::LogCapture log;
    // The input holds 1999 records without the key flag, but the message counts 1002, so the
    // search gives up well before the end of the data.
    EXPECT_EQ(mx_seek_frame(s, 0, 100, 0), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "seek_frame_generic failed as this stream seems to contain no keyframes "
                                           "after the target timestamp, 1002 non keyframes found\n"));
}

TEST_F(SeekTest, DemuxerWithoutSearchesRefusesSeeks)
{
    open(kNoSeek);
    EXPECT_EQ(mx_seek_frame(s, 0, 500, 0), -1);
    EXPECT_EQ(mx_seek_frame(s, 0, 500, MXSEEK_FLAG_BYTE), -1);
    EXPECT_EQ(mxformat_seek_file(s, 0, 600, 500, 700, 0), -1); // min_ts > ts
}

TEST_F(SeekTest, ByteSeekIsClampedToTheData)
{
    open(kBinary);
    // The data is 200000 bytes long, so a target of 1000000 ends up on the last byte, 199999.
    ASSERT_EQ(mx_seek_frame(s, 0, 1000000, MXSEEK_FLAG_BYTE), 0);
    EXPECT_EQ(mxio_tell(s->pb), kRecord * kRecords - 1);
    ASSERT_EQ(mx_seek_frame(s, 0, 350, MXSEEK_FLAG_BYTE), 0);
    EXPECT_EQ(next_dts(), 40); // resynchronised at the next record
}

TEST_F(SeekTest, SeekFileSearchesTowardsTheWiderSide)
{
    open(kBinary);
    ASSERT_GE(mxformat_seek_file(s, 0, 0, 4555, 4560, 0), 0);
    EXPECT_EQ(next_dts(), 4550); // more room below the target: backward
    // Here the window leaves 5 below the target and 4445 above it, so the search goes forward to
    // 4560; the first call had 4555 below and 5 above.
    ASSERT_GE(mxformat_seek_file(s, 0, 4550, 4555, 9000, 0), 0);
    EXPECT_EQ(next_dts(), 4560);
}

TEST_F(SeekTest, TransportStreamDurationComesFromTheLastTimestamps)
{
    open(kTransport);
    // This is worth 20 records, far from the end, so the packets read at the front cannot supply
    // the last timestamp.
    s->probesize = 2000;
    mxformat_find_stream_info(s, nullptr);
    EXPECT_EQ(mx_fmt_ctx_get_duration_estimation_method(s), 0);
    // The last record's timestamp less the first, 19990 - 0, without the 10 ms that the last
    // packet itself lasts. The container value below is the same time in microseconds.
    EXPECT_EQ(s->streams[0]->duration, 19990);
    EXPECT_EQ(s->duration, 19990000);
    // Reading goes on from where the analysis began.
    EXPECT_EQ(next_dts(), 0);
    EXPECT_EQ(next_dts(), 10);
}

// ---- Best stream ----------------------------------------------------------

class BestStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Looking up a decoder needs the codecs registered; the test that asks for one through dec
        // depends on it.
        mxcodec_register_all();
        s = mxformat_alloc_context();
    }
    void TearDown() override { mxformat_free_context(s); }
    // Streams are numbered in the order of these calls, and the tests rely on those indexes.
    MxStream *add(MxMediaType type, MxCodecID id, int frames, int disposition = 0)
    {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = type;
        st->codec->codec_id = id;
        st->codec_info_nb_frames = frames;
        st->disposition = disposition;
        return st;
    }
    MxFormatContext *s = nullptr;
};

TEST_F(BestStreamTest, MostFramesWinsAmongUsableStreams)
{
    add(MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, 5);                                    // 0
    add(MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, 50, MX_DISPOSITION_VISUAL_IMPAIRED);   // 1
    add(MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, 9);                                    // 2
    add(MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_RAWVIDEO, 9);                                     // 3
    add(MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, 9);                                    // 4: a tie
    add(MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_NONE, 3);                                      // 5

    const MxCodec *dec = nullptr;
    // Stream 1 has the most frames but loses through its disposition. Streams 2 and 4 tie at 9
    // frames, and the earlier one wins.
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_AUDIO, -1, -1, &dec, 0), 2);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->id, MX_CODEC_ID_PCM_S16LE);
    // A wanted stream is taken even though others have more frames, but it must be of the right
    // type: 3 is video, so the next call fails.
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_AUDIO, 0, -1, nullptr, 0), 0);
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_AUDIO, 3, -1, nullptr, 0), MXERROR_STREAM_NOT_FOUND);
    // A subtitle stream without a codec is good enough while no decoder is asked for; passing &dec
    // turns the same search into an error.
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0), 5);
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_SUBTITLE, -1, -1, &dec, 0), MXERROR_DECODER_NOT_FOUND);
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_DATA, -1, -1, nullptr, 0), MXERROR_STREAM_NOT_FOUND);

    // A related stream limits the choice to its program.
    MxProgram *p = mx_new_program(s, 1);
    p->stream_index = static_cast<unsigned *>(mx_malloc(3 * sizeof(unsigned)));
    p->stream_index[0] = 3;
    p->stream_index[1] = 0;
    p->stream_index[2] = 99; // a stream that does not exist is ignored
    p->nb_stream_indexes = 3;
    // The program of stream 3 holds streams 3 and 0, so audio stream 0 with 5 frames wins over
    // stream 2 with 9.
    EXPECT_EQ(mx_find_best_stream(s, MXMEDIA_TYPE_AUDIO, -1, 3, nullptr, 0), 0);
}

} // namespace
