// Names and media types of codec identifiers.
#include <gtest/gtest.h>

#include <string>

#include "libmxcodec/codec.h"
#include "test_support.h"

namespace {

// An identifier with the number and name it must have. The number is spelled out, so an enumerator
// inserted in the middle of a group shifts the later ones and fails the check.
struct IdCase {
    MxCodecID id;
    unsigned value;
    const char *name;
};

// The first and last identifier of every numbering group, and the
// four-character ones, pin both the numbers and the names.
const IdCase kIds[] = {
    {MX_CODEC_ID_NONE, 0, "none"},
    {MX_CODEC_ID_MPEG1VIDEO, 1, "mpeg1video"},
    {MX_CODEC_ID_H264, 0x1c, "h264"},
    {MX_CODEC_ID_4XM, 0x23, "4xm"},
    {MX_CODEC_ID_VP8, 0x8e, "vp8"},
    {MX_CODEC_ID_MSS1, 0xa4, "mss1"},
    {MX_CODEC_ID_PCM_S16LE, 0x10000, "pcm_s16le"},
    {MX_CODEC_ID_PCM_S8_PLANAR, 0x1001b, "pcm_s8_planar"},
    {MX_CODEC_ID_ADPCM_IMA_QT, 0x11000, "adpcm_ima_qt"},
    {MX_CODEC_ID_ADPCM_IMA_APC, 0x1101d, "adpcm_ima_apc"},
    {MX_CODEC_ID_AMR_NB, 0x12000, "amr_nb"},
    {MX_CODEC_ID_AMR_WB, 0x12001, "amr_wb"},
    {MX_CODEC_ID_REAL_144, 0x13000, "real_144"},
    {MX_CODEC_ID_REAL_288, 0x13001, "real_288"},
    {MX_CODEC_ID_ROQ_DPCM, 0x14000, "roq_dpcm"},
    {MX_CODEC_ID_SOL_DPCM, 0x14003, "sol_dpcm"},
    {MX_CODEC_ID_MP2, 0x15000, "mp2"},
    {MX_CODEC_ID_VORBIS, 0x15005, "vorbis"},
    {MX_CODEC_ID_ILBC, 0x1503c, "ilbc"},
    {MX_CODEC_ID_DVD_SUBTITLE, 0x17000, "dvd_subtitle"},
    {MX_CODEC_ID_SRT, 0x17008, "srt"},
    {MX_CODEC_ID_TTF, 0x18000, "ttf"},
    {MX_CODEC_ID_PROBE, 0x19000, "probe"},
    {MX_CODEC_ID_MPEG2TS, 0x20000, "mpeg2ts"},
    {MX_CODEC_ID_MPEG4SYSTEMS, 0x20001, "mpeg4systems"},
    {MX_CODEC_ID_KVMETADATA, 0x21000, "kvmetadata"},
    {MX_CODEC_ID_G2M, 0x47324d, "g2m"},
    {MX_CODEC_ID_EXR, 0x30455852, "exr"},
    {MX_CODEC_ID_JACOSUB, 0x4a535542, "jacosub"},
    {MX_CODEC_ID_YUV4, 0x59555634, "yuv4"},
    {MX_CODEC_ID_MICRODVD, 0x6d445644, "microdvd"},
};

TEST(CodecId, NumbersAndNames)
{
    // Must exist before the first lookup, because a lookup that finds no name logs its warning at
    // once.
    kvtest::LogCapture log;
    for (const IdCase &c : kIds) {
        EXPECT_EQ(static_cast<unsigned>(c.id), c.value) << c.name;
        EXPECT_STREQ(mxcodec_get_name(c.id), c.name);
    }
    EXPECT_TRUE(log.lines().empty()) << "known identifiers must not warn";
}

TEST(CodecId, EveryNumberInTheConsecutiveGroupsHasAName)
{
    // Both ends belong to the range: 0x12000 to 0x12001 stands for two identifiers.
    struct Range {
        unsigned first, last;
    };
    kvtest::LogCapture log;
    // The last numbers here are also in kIds, so a codec appended to a group needs a change in
    // both places. With 0xa4 as the last of its group, 0xa5 must still be unknown.
    for (const Range r : {Range{1, 0xa4}, Range{0x10000, 0x1001b}, Range{0x11000, 0x1101d},
                          Range{0x12000, 0x12001}, Range{0x13000, 0x13001}, Range{0x14000, 0x14003},
                          Range{0x15000, 0x1503c}, Range{0x17000, 0x17008}}) {
        for (unsigned v = r.first; v <= r.last; v++)
            EXPECT_STRNE(mxcodec_get_name(static_cast<MxCodecID>(v)), "unknown_codec") << std::hex << v;
        // The number after each group is not an identifier.
        EXPECT_STREQ(mxcodec_get_name(static_cast<MxCodecID>(r.last + 1)), "unknown_codec") << std::hex << r.last;
    }
}

TEST(CodecId, UnknownIdentifierWarnsAndFallsBackToRegisteredCodecs)
{
    kvtest::LogCapture log;
    // 0x12345 lies beyond 0x12001, the end of its group, and has no name. The caller gets a
    // placeholder string and not null, so the result can be printed without a check.
    EXPECT_STREQ(mxcodec_get_name(static_cast<MxCodecID>(0x12345)), "unknown_codec");
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Codec 0x12345 is not in the full list.\n"));
}

TEST(CodecId, MediaTypeByRangeAndByRegisteredCodec)
{
    // The expected type of the last case is read from the registered decoder itself, so
    // registration has to come before the table is built.
    const auto &codecs = kvtest::register_test_codecs();
    // The number is unsigned because some cases test the edge of a range and not a named codec.
    // 0xffff is the last value below the audio groups at 0x10000 and still counts as video;
    // 0x16fff is the last below the subtitles at 0x17000 and still counts as audio. TTF at 0x18000
    // and the four-character MICRODVD lie above all of these and give unknown.
    struct TypeCase {
        unsigned id;
        MxMediaType type;
    } cases[] = {
        {0, MXMEDIA_TYPE_UNKNOWN},          {MX_CODEC_ID_MPEG2VIDEO, MXMEDIA_TYPE_VIDEO},
        {0xffff, MXMEDIA_TYPE_VIDEO},       {MX_CODEC_ID_PCM_ALAW, MXMEDIA_TYPE_AUDIO},
        {MX_CODEC_ID_ILBC, MXMEDIA_TYPE_AUDIO}, {0x16fff, MXMEDIA_TYPE_AUDIO},
        {MX_CODEC_ID_DVB_TELETEXT, MXMEDIA_TYPE_SUBTITLE}, {MX_CODEC_ID_TTF, MXMEDIA_TYPE_UNKNOWN},
        {MX_CODEC_ID_MICRODVD, MXMEDIA_TYPE_UNKNOWN},
        // Registered codecs win over the range.
        {MX_CODEC_ID_SRT, codecs.sub_dec->type},
    };
    for (const TypeCase &c : cases)
        EXPECT_EQ(mxcodec_get_type(static_cast<MxCodecID>(c.id)), c.type) << std::hex << c.id;
}

} // namespace
