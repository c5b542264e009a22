// The shared RIFF records: tag tables, WAVEFORMATEX and BITMAPINFOHEADER
// writing and reading, chunk sizes, INFO lists.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "mem_source.h"

namespace {

using kv::riff::fourcc;
using kvtest::LogCapture;
using kvtest::MemIO;
using kvtest::MemSource;

// The extradata is a separate allocation (the tests make it with mx_memdup or mx_mallocz), so it
// has to go before the context that holds the only pointer to it.
struct CodecDeleter {
    void operator()(MxCodecContext *c) const
    {
        mx_freep(&c->extradata);
        mx_free(c);
    }
};
using CodecPtr = std::unique_ptr<MxCodecContext, CodecDeleter>;

CodecPtr new_codec()
{
    return CodecPtr(mxcodec_alloc_context3(nullptr));
}

// Runs kv_put_wav_header against a memory sink and returns the bytes that arrived there. The
// writer's own result goes to `ret`: the record length, or -1 when it refuses the codec.
std::vector<uint8_t> write_wav_header(MxCodecContext *c, int *ret)
{
    MemSource sink;
    {
        // The inner scope ends the writer before the sink is read. A header is far shorter than
        // the 4096-byte buffer, so without the flush its bytes could still sit there and the
        // returned vector would be short.
        MemIO io(sink, 4096, true);
        *ret = kv_put_wav_header(io.get(), c);
        mxio_flush(io.get());
    }
    return sink.data;
}

TEST(RiffTags, LookupIsExactThenCaseInsensitive)
{
    EXPECT_EQ(kv_codec_get_id(kv_codec_bmp_tags, fourcc("H264")), MX_CODEC_ID_H264);
    EXPECT_EQ(kv_codec_get_id(kv_codec_bmp_tags, fourcc("xvid")), MX_CODEC_ID_MPEG4);
    // "dvsd" is exact for DV; "DVSD" only matches ignoring case.
    EXPECT_EQ(kv_codec_get_id(kv_codec_bmp_tags, fourcc("DVSD")), MX_CODEC_ID_DVVIDEO);
    EXPECT_EQ(kv_codec_get_id(kv_codec_bmp_tags, fourcc("zzzz")), MX_CODEC_ID_NONE);
    // Tags and codecs are not one to one: "xvid" reads as MPEG-4 above, but the way back gives
    // "KMP4". A change here would alter the tag written for MPEG-4.
    EXPECT_EQ(kv_codec_get_tag(kv_codec_bmp_tags, MX_CODEC_ID_MPEG4), fourcc("KMP4"));
    EXPECT_EQ(kv_codec_get_tag(kv_codec_bmp_tags, MX_CODEC_ID_RAWVIDEO), 0u);
    EXPECT_EQ(kv_codec_get_tag(kv_codec_wav_tags, MX_CODEC_ID_MP3), 0x55u);
    EXPECT_EQ(kv_codec_get_tag(kv_codec_wav_tags, MX_CODEC_ID_AAC_LATM), 0x1602u);
    // Compares addresses, not contents: the public getters must hand out the very tables the
    // internal code uses.
    EXPECT_EQ(mxformat_get_riff_video_tags(), kv_codec_bmp_tags);
    EXPECT_EQ(mxformat_get_riff_audio_tags(), kv_codec_wav_tags);
    int n = 0;
    // A table ends at the entry whose id is 0, which is not counted. Adding or removing a tag
    // changes the totals below, so they must be updated with the table.
    for (const MxCodecTag *t = kv_codec_bmp_tags; t->id; t++)
        n++;
    EXPECT_EQ(n, 278);
    n = 0;
    for (const MxCodecTag *t = kv_codec_wav_tags; t->id; t++)
        n++;
    EXPECT_EQ(n, 54);
}

// One wave tag can stand for several codecs, and the sample size picks among them. Tag 1 gives U8
// at 8 bits and S16LE at 16; tag 0x11 is IMA ADPCM at 4 bits but another codec at 8. An unknown
// tag such as 0x1234 stays NONE whatever the bits.
TEST(RiffTags, WaveLookupRefinesByBits)
{
    const struct {
        unsigned tag;
        int bits;
        MxCodecID id;
    } cases[] = {
        {1, 8, MX_CODEC_ID_PCM_U8},          {1, 16, MX_CODEC_ID_PCM_S16LE},   {1, 24, MX_CODEC_ID_PCM_S24LE},
        {1, 32, MX_CODEC_ID_PCM_S32LE},      {3, 32, MX_CODEC_ID_PCM_F32LE},   {3, 64, MX_CODEC_ID_PCM_F64LE},
        {6, 8, MX_CODEC_ID_PCM_ALAW},        {7, 8, MX_CODEC_ID_PCM_MULAW},    {0x11, 4, MX_CODEC_ID_ADPCM_IMA_WAV},
        {0x11, 8, MX_CODEC_ID_PCM_ZORK},     {0x2000, 0, MX_CODEC_ID_AC3},     {0x1234, 16, MX_CODEC_ID_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv_wav_codec_get_id(c.tag, c.bits), c.id) << c.tag << "/" << c.bits;
}

TEST(RiffWaveHeader, StereoPcmIsPlainWaveFormatEx)
{
    auto c = new_codec();
    c->codec_type = MXMEDIA_TYPE_AUDIO;
    c->codec_id = MX_CODEC_ID_PCM_S16LE;
    c->codec_tag = 1;
    c->channels = 2;
    c->sample_rate = 44100;
    int ret = 0;
    const auto out = write_wav_header(c.get(), &ret);
    // Little-endian fields: tag 1, 2 channels, 0xAC44 = 44100 Hz, 0x2B110 = 176400 bytes per
    // second, block align 4, 16 bits, extra size 0. The test sets neither block_align nor
    // bit_rate, so the writer derives them: 2 channels * 2 bytes = 4, and 44100 * 4 = 176400.
    const std::vector<uint8_t> expect = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 0, 0};
    EXPECT_EQ(ret, 18);
    EXPECT_EQ(out, expect);
}

TEST(RiffWaveHeader, ExtensibleWhenManyChannelsHighRateOrWideSamples)
{
    // Nearly every row isolates one reason for the long form. Six channels need it only when a
    // layout is given, stereo 16-bit needs it at 96000 Hz, and 24-bit or float samples need it
    // even at 44100 Hz. The 8-bit rows at 8000 Hz stay short.
    const struct {
        MxCodecID id;
        int channels;
        uint64_t layout;
        int rate;
        bool extensible;
    } cases[] = {
        {MX_CODEC_ID_PCM_S16LE, 6, MX_CH_LAYOUT_5POINT1, 48000, true},
        {MX_CODEC_ID_PCM_S16LE, 6, 0, 48000, false},
        {MX_CODEC_ID_PCM_S16LE, 2, MX_CH_LAYOUT_STEREO, 96000, true},
        {MX_CODEC_ID_PCM_S24LE, 1, 0, 44100, true},
        {MX_CODEC_ID_PCM_U8, 1, 0, 8000, false},
        {MX_CODEC_ID_PCM_ALAW, 1, 0, 8000, false},
        {MX_CODEC_ID_PCM_F32LE, 2, 0, 44100, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(mxcodec_get_name(tc.id));
        auto c = new_codec();
        c->codec_type = MXMEDIA_TYPE_AUDIO;
        c->codec_id = tc.id;
        c->codec_tag = kv_codec_get_tag(kv_codec_wav_tags, tc.id);
        c->channels = tc.channels;
        c->channel_layout = tc.layout;
        c->sample_rate = tc.rate;
        int ret = 0;
        const auto out = write_wav_header(c.get(), &ret);
        // The short record is 18 bytes. The long one adds 22: 2 for valid bits, 4 for the channel
        // mask and 16 for the subformat GUID, so 40.
        ASSERT_EQ(ret, tc.extensible ? 40 : 18);
        ASSERT_EQ(out.size(), static_cast<size_t>(ret));
        // In the long form 0xFFFE takes the place of the codec's tag, which moves into the GUID.
        // The reader has to dig it out again, as the codec_tag check below expects.
        EXPECT_EQ(MX_RL16(out.data()), tc.extensible ? 0xFFFEu : c->codec_tag);

        // Reading the record back gives the same parameters.
        MemSource src;
        src.data = out;
        MemIO io(src, 4096, false);
        auto back = new_codec();
        ASSERT_EQ(kv_get_wav_header(io.get(), back.get(), ret), 0);
        EXPECT_EQ(back->codec_id, tc.id);
        EXPECT_EQ(back->codec_tag, c->codec_tag);
        EXPECT_EQ(back->channels, tc.channels);
        EXPECT_EQ(back->sample_rate, tc.rate);
        // For example 24-bit mono gives 1 * 24 / 8 = 3 bytes, and six 16-bit channels give 12.
        EXPECT_EQ(back->block_align, tc.channels * mx_get_bits_per_sample(tc.id) / 8);
        EXPECT_EQ(back->bits_per_coded_sample, mx_get_bits_per_sample(tc.id));
        // The short record has no field for a channel mask, so the layout can only survive in the
        // long form.
        if (tc.extensible) {
            EXPECT_EQ(back->channel_layout, tc.layout);
        }
        // The 22 extension bytes are used up as format fields and must not turn up as codec
        // extradata.
        EXPECT_EQ(back->extradata_size, 0);
    }
}

TEST(RiffWaveHeader, UnknownTagOrCodecIsRefused)
{
    auto c = new_codec();
    c->codec_id = MX_CODEC_ID_PCM_S16BE;
    c->channels = 1;
    c->sample_rate = 8000;
    int ret = 0;
    // No tag was set for this codec, so the writer has to give up before its first byte; a partial
    // record would leave a broken chunk in a real file.
    EXPECT_TRUE(write_wav_header(c.get(), &ret).empty());
    EXPECT_EQ(ret, -1);
    c->codec_tag = 0x41574152; // above 16 bits: the reader alone knows it
    write_wav_header(c.get(), &ret);
    EXPECT_EQ(ret, -1);
}

// The record takes 18 fixed bytes, 3 of extradata and 1 pad byte, 22 in all. Its size field keeps
// the true length 3, which is how the reader tells the pad from the data.
TEST(RiffWaveHeader, OddExtradataIsPaddedAndReadBack)
{
    auto c = new_codec();
    c->codec_type = MXMEDIA_TYPE_AUDIO;
    c->codec_id = MX_CODEC_ID_ADPCM_MS;
    c->codec_tag = 2;
    c->channels = 1;
    c->sample_rate = 22050;
    c->block_align = 256;
    const uint8_t extra[3] = {7, 8, 9};
    // Must come from the mx_ allocator, because CodecDeleter releases it with mx_freep.
    c->extradata = static_cast<uint8_t *>(mx_memdup(extra, sizeof(extra)));
    c->extradata_size = 3;
    int ret = 0;
    auto out = write_wav_header(c.get(), &ret);
    EXPECT_EQ(ret, 22);
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(MX_RL16(&out[16]), 3u);
    EXPECT_EQ(out[21], 0);

    MemSource src;
    src.data = out;
    MemIO io(src, 4096, false);
    auto back = new_codec();
    ASSERT_EQ(kv_get_wav_header(io.get(), back.get(), 22), 0);
    ASSERT_EQ(back->extradata_size, 3);
    EXPECT_EQ(std::memcmp(back->extradata, extra, 3), 0);
    EXPECT_EQ(back->block_align, 256);
    // The extradata ends at byte 21; position 22 shows that the reader also skipped the pad, so a
    // following chunk would start in the right place.
    EXPECT_EQ(mxio_tell(io.get()), 22);
}

TEST(RiffWaveHeader, DamagedRecordsStayInsideTheChunk)
{
    // cbSize claims more than the chunk holds: limited to the chunk.
    std::vector<uint8_t> rec = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 0xFF, 0xFF, 1, 2};
    MemSource src;
    src.data = rec;
    MemIO io(src, 4096, false);
    auto c = new_codec();
    ASSERT_EQ(kv_get_wav_header(io.get(), c.get(), 20), 0);
    // The chunk is 20 bytes and the fixed part 18, which leaves 2 in spite of the claimed 0xFFFF.
    EXPECT_EQ(c->extradata_size, 2);

    // A 14-byte WAVEFORMAT has no bits field and means 8 bits.
    src.data = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0};
    // The source is used again for each record, so its position goes back to 0, and a new MemIO is
    // made so that no buffered bytes of the former record are read.
    src.pos = 0;
    MemIO io14(src, 4096, false);
    auto c14 = new_codec();
    ASSERT_EQ(kv_get_wav_header(io14.get(), c14.get(), 14), 0);
    EXPECT_EQ(c14->codec_id, MX_CODEC_ID_PCM_U8);

    // A record cut by the end of the input reads zeros, never past it.
    src.data = {1, 0, 2, 0};
    src.pos = 0;
    MemIO iocut(src, 4096, false);
    auto ccut = new_codec();
    // The claimed size is 1 GiB while the input holds 4 bytes. The tag and channel count come from
    // those bytes and the fields after them read as 0, with a return of 0 rather than an error.
    ASSERT_EQ(kv_get_wav_header(iocut.get(), ccut.get(), 1 << 30), 0);
    EXPECT_EQ(ccut->channels, 2);
    EXPECT_EQ(ccut->sample_rate, 0);

    // Absurd byte rate: the bit rate saturates instead of overflowing.
    src.data = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 16, 0};
    src.pos = 0;
    MemIO iobig(src, 4096, false);
    auto cbig = new_codec();
    // 0xFFFFFFFF bytes per second times 8 is about 34 billion bits, far above what a 32-bit int
    // can hold.
    ASSERT_EQ(kv_get_wav_header(iobig.get(), cbig.get(), 16), 0);
    EXPECT_EQ(cbig->bit_rate, INT32_MAX);
}

TEST(RiffWaveHeader, ExtensibleSubFormats)
{
    // Builds a 40-byte extensible record: 24 fixed bytes (stereo, 48000 Hz, 16 bits, extra size
    // 22, channel mask 3) and then the 16-byte GUID under test.
    auto make = [](std::initializer_list<uint8_t> guid) {
        std::vector<uint8_t> r = {0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 4, 0, 16, 0, 22, 0, 16, 0,
                                  3,    0,    0, 0};
        r.insert(r.end(), guid);
        return r;
    };
    const struct {
        std::vector<uint8_t> rec;
        MxCodecID id;
        bool warns;
    } cases[] = {
        {make({3, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}),
         MX_CODEC_ID_PCM_F32LE, false},
        {make({0x2C, 0x80, 0x6D, 0xE0, 0x46, 0xDB, 0xCF, 0x11, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}),
         MX_CODEC_ID_AC3, false},
        {make({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), MX_CODEC_ID_NONE, true},
    };
    for (const auto &tc : cases) {
        // Made anew for each row, so the warning of one GUID cannot satisfy or spoil the check of
        // another.
        LogCapture log;
        auto c = new_codec();
        // An unknown GUID is no failure: parsing still returns 0 and fills in the layout, and only
        // the codec id stays NONE.
        ASSERT_EQ(kv::riff::parse_wave_format(tc.rec, c.get(), nullptr), 0);
        EXPECT_EQ(c->codec_id, tc.id);
        EXPECT_EQ(c->channel_layout, 3u);
        EXPECT_EQ(log.contains(MX_LOG_WARNING,
                               "unknown subformat:09090909090909090909090909090909\n"),
                  tc.warns);
    }
}

TEST(RiffBitmapHeader, WrittenAndParsed)
{
    auto c = new_codec();
    c->codec_type = MXMEDIA_TYPE_VIDEO;
    c->width = 320;
    c->height = 240;
    c->codec_tag = 0; // raw RGB: stored with a negative height
    MemSource sink;
    {
        MemIO io(sink, 4096, true);
        kv_put_bmp_header(io.get(), c.get(), kv_codec_bmp_tags, 0);
        mxio_flush(io.get());
    }
    ASSERT_EQ(sink.data.size(), 40u);
    const auto b = kv::riff::parse_bitmap_info(sink.data);
    EXPECT_EQ(b.size, 40u);
    EXPECT_EQ(b.width, 320);
    EXPECT_EQ(b.height, -240);
    // The test sets no bit depth, so 24 is what the writer falls back to, and the image size at
    // offset 20 follows from it: 320 * 240 * 3 = 230400.
    EXPECT_EQ(b.bit_count, 24u);
    EXPECT_EQ(MX_RL32(&sink.data[20]), 320u * 240 * 3);

    // Odd extradata gets a pad byte, except for ASF.
    c->codec_tag = fourcc("MJPG");
    c->extradata = static_cast<uint8_t *>(mx_mallocz(3 + 16));
    c->extradata_size = 3;
    for (int asf = 0; asf < 2; asf++) {
        MemSource s2;
        MemIO io(s2, 4096, true);
        kv_put_bmp_header(io.get(), c.get(), kv_codec_bmp_tags, asf);
        mxio_flush(io.get());
        // 40 header bytes and 3 of extradata make 43, plus the pad byte 44. The height at offset 8
        // is positive now that the codec has a tag.
        EXPECT_EQ(s2.data.size(), asf ? 43u : 44u);
        EXPECT_EQ(static_cast<int32_t>(MX_RL32(&s2.data[8])), 240);
    }
}

TEST(RiffChunks, StartAndEndTagPatchTheSize)
{
    MemSource sink;
    {
        MemIO io(sink, 64, true);
        const int64_t start = kv_start_tag(io.get(), "LIST");
        // The tag and its size field take 4 bytes each, so the payload starts at 8. kv_end_tag
        // needs this value to find the size field just before it.
        EXPECT_EQ(start, 8);
        mxio_write(io.get(), reinterpret_cast<const unsigned char *>("INFOabc"), 7);
        kv_end_tag(io.get(), start);
        // Patching moves back to offset 4, so the position must return to the end or later writes
        // would overwrite the chunk. The odd length 7 gets no pad byte here.
        EXPECT_EQ(mxio_tell(io.get()), 15);
        mxio_flush(io.get());
    }
    ASSERT_EQ(sink.data.size(), 15u);
    EXPECT_EQ(MX_RL32(&sink.data[4]), 7u);
}

TEST(RiffChunks, WalkerPadsOddSizesAndStopsAtTheEnd)
{
    const std::vector<uint8_t> data = {'a', 'b', 'c', 'd', 3, 0, 0, 0, 1, 2, 3, 0, // odd, padded
                                       'e', 'f', 'g', 'h', 0, 0, 0, 0,             // empty
                                       'i', 'j', 'k', 'l', 0xFF, 0xFF, 0xFF, 0xFF, 9}; // past the end
    kv::riff::ChunkWalker w(data);
    kv::riff::Chunk c;
    ASSERT_TRUE(w.next(c));
    EXPECT_EQ(c.tag, fourcc("abcd"));
    // The payload leaves out the pad byte, yet the next chunk is found at offset 12, behind it.
    EXPECT_EQ(c.payload.size(), 3u);
    ASSERT_TRUE(w.next(c));
    EXPECT_EQ(c.tag, fourcc("efgh"));
    EXPECT_TRUE(c.payload.empty());
    ASSERT_TRUE(w.next(c));
    // The size field is reported as stored, while the payload is cut to the single byte that
    // exists. Code using the walker must take lengths from the payload.
    EXPECT_EQ(c.size, 0xFFFFFFFFu);
    EXPECT_EQ(c.payload.size(), 1u);
    EXPECT_FALSE(w.next(c));
}

// `data` is what can be read and `declared` what the list claims to hold; keeping them apart lets
// a row damage either one. `entries` counts the values delivered before any error, and a null
// `message` means no log check.
struct InfoCase {
    const char *name;
    std::vector<uint8_t> data;
    uint64_t declared;
    int ret;
    const char *message;
    int entries;
};

// Callback for parse_info. It copies each value into a string, so the vector does not depend on
// the memory behind the view.
int collect(void *opaque, uint32_t, std::string_view v)
{
    static_cast<std::vector<std::string> *>(opaque)->emplace_back(v);
    return 0;
}

TEST(RiffInfo, ListsAndTheirDamage)
{
    const std::vector<uint8_t> good = {'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 0, 0,
                                       'I', 'A', 'R', 'T', 2, 0, 0, 0, 'x', 'y'};
    std::vector<uint8_t> cut = good;
    // The first entry fills bytes 0 to 11 and the second header starts at 12, so 18 bytes cut that
    // header after its sixth byte. The first value must still be delivered.
    cut.resize(18);
    const InfoCase cases[] = {
        {"good", good, good.size(), 0, nullptr, 2},
        {"sub-chunk past the list", good, 10, MXERROR_INVALIDDATA, "too big INFO subchunk\n", 0},
        {"size all ones", {'I', 'N', 'A', 'M', 0xFF, 0xFF, 0xFF, 0xFF}, 8, MXERROR_INVALIDDATA,
         "too big INFO subchunk\n", 0},
        {"input cut short", cut, good.size(), MXERROR_INVALIDDATA, "premature end of file while reading INFO tag\n",
         1},
        {"trailing bytes below a header", {'I', 'N', 'A', 'M', 0, 0, 0, 0, 1, 2, 3}, 11, 0, nullptr, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        LogCapture log;
        std::vector<std::string> values;
        EXPECT_EQ(kv::riff::parse_info(tc.data, tc.declared, nullptr, collect, &values), tc.ret);
        EXPECT_EQ(static_cast<int>(values.size()), tc.entries);
        if (tc.message) {
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, tc.message));
        }
    }
}

TEST(RiffInfo, KeysConvertBothWays)
{
    MxDictionary *m = nullptr;
    mx_dict_set(&m, "INAM", "t", 0);
    mx_dict_set(&m, "IXYZ", "other", 0);
    mx_dict_set(&m, "ISFT", "enc", 0);
    // Direction 0 turns RIFF keys into generic names, 1 turns them back. A key without a
    // counterpart, such as "IXYZ", passes through unchanged.
    ASSERT_EQ(kv_riff_metadata_conv(&m, 0), 0);
    EXPECT_STREQ(mx_dict_get(m, "title", nullptr, 0)->value, "t");
    EXPECT_STREQ(mx_dict_get(m, "encoder", nullptr, 0)->value, "enc");
    EXPECT_NE(mx_dict_get(m, "IXYZ", nullptr, 0), nullptr);
    ASSERT_EQ(kv_riff_metadata_conv(&m, 1), 0);
    EXPECT_STREQ(mx_dict_get(m, "INAM", nullptr, 0)->value, "t");
    mx_dict_free(&m);
}

TEST(RiffStreamParams, RateAndScale)
{
    auto c = new_codec();
    c->codec_type = MXMEDIA_TYPE_VIDEO;
    // For video the time base is used directly: its numerator becomes the scale and its
    // denominator the rate, which is 30000/1001 frames per second.
    c->time_base = {1001, 30000};
    int rate = 0, ssize = 0, scale = 0;
    kv_parse_specific_params(c.get(), &rate, &ssize, &scale);
    EXPECT_EQ(scale, 1001);
    EXPECT_EQ(rate, 30000);

    auto a = new_codec();
    a->codec_type = MXMEDIA_TYPE_AUDIO;
    a->codec_id = MX_CODEC_ID_PCM_S16LE;
    a->channels = 2;
    a->sample_rate = 44100;
    a->block_align = 4;
    a->bit_rate = 1411200;
    // The sample size is the block align, 4 bytes. 1411200 bits per second over 32-bit blocks
    // reduces to 44100 over 1.
    kv_parse_specific_params(a.get(), &rate, &ssize, &scale);
    EXPECT_EQ(ssize, 4);
    EXPECT_EQ(scale, 1);
    EXPECT_EQ(rate, 44100);

    // No rate at all stays 0/0 instead of dividing by zero.
    auto z = new_codec();
    z->codec_type = MXMEDIA_TYPE_AUDIO;
    z->bit_rate = 0;
    z->sample_rate = 0;
    // `rate` still holds 44100 from the call before, so reading 0 afterwards proves that it was
    // written.
    kv_parse_specific_params(z.get(), &rate, &ssize, &scale);
    EXPECT_EQ(rate, 0);
}

} // namespace
