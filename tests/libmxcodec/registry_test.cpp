// The codec registry: registration order, lookups by identifier and by name.
#include <gtest/gtest.h>

#include <vector>

#include "libmxcodec/codec.h"
#include "test_support.h"

namespace {

TEST(CodecRegistry, IterationFollowsRegistrationOrder)
{
    const auto &t = kvtest::register_test_codecs();
    mxcodec_register_all(); // registers no codec of its own yet, and only once
    mxcodec_register_all();

    std::vector<const MxCodec *> seen;
    for (MxCodec *c = mx_codec_next(nullptr); c; c = mx_codec_next(c))
        seen.push_back(c);
    // Codecs registered later by other tests of the process come after these.
    const std::vector<const MxCodec *> expected = {t.video_dec, t.video_enc, t.audio_enc, t.audio_dec, t.exp_enc,
                                                   t.aac_enc,   t.exp_dec,   t.sub_dec,   t.slow_dec,  t.fail_dec};
    ASSERT_GE(seen.size(), expected.size());
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
}

TEST(CodecRegistry, KindTests)
{
    const auto &t = kvtest::register_test_codecs();
    EXPECT_FALSE(mxcodec_is_encoder(nullptr));
    EXPECT_FALSE(mxcodec_is_decoder(nullptr));
    EXPECT_TRUE(mxcodec_is_decoder(t.video_dec));
    EXPECT_FALSE(mxcodec_is_encoder(t.video_dec));
    EXPECT_TRUE(mxcodec_is_encoder(t.video_enc));
    EXPECT_FALSE(mxcodec_is_decoder(t.video_enc));
}

TEST(CodecRegistry, FindByIdentifierPassesOverExperimentalCodecs)
{
    const auto &t = kvtest::register_test_codecs();
    // The experimental "kvt_exp" comes first, the next aac encoder wins.
    EXPECT_EQ(mxcodec_find_encoder(MX_CODEC_ID_AAC), t.aac_enc);
    // An experimental codec is found when nothing else serves the identifier.
    EXPECT_EQ(mxcodec_find_decoder(MX_CODEC_ID_J2K), t.exp_dec);
    // Lookups keep to their kind.
    EXPECT_EQ(mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE), t.audio_dec);
    EXPECT_EQ(mxcodec_find_encoder(MX_CODEC_ID_PCM_S16LE), t.audio_enc);
    EXPECT_EQ(mxcodec_find_decoder(MX_CODEC_ID_AAC), nullptr);
    EXPECT_EQ(mxcodec_find_encoder(MX_CODEC_ID_H264), nullptr);
    EXPECT_EQ(mxcodec_find_decoder(MX_CODEC_ID_NONE), nullptr);
}

TEST(CodecRegistry, FindByNameIsExactAndPerKind)
{
    const auto &t = kvtest::register_test_codecs();
    EXPECT_EQ(mxcodec_find_decoder_by_name("kvt_video"), t.video_dec);
    EXPECT_EQ(mxcodec_find_encoder_by_name("kvt_video"), t.video_enc);
    // By name the experimental codec is found directly.
    EXPECT_EQ(mxcodec_find_encoder_by_name("kvt_exp"), t.exp_enc);
    EXPECT_EQ(mxcodec_find_decoder_by_name("kvt_exp"), nullptr);
    EXPECT_EQ(mxcodec_find_decoder_by_name("KVT_VIDEO"), nullptr);
    EXPECT_EQ(mxcodec_find_decoder_by_name("kvt_vide"), nullptr);
    EXPECT_EQ(mxcodec_find_decoder_by_name(nullptr), nullptr);
    EXPECT_EQ(mxcodec_find_encoder_by_name(nullptr), nullptr);
}

TEST(CodecRegistry, UnlistedIdentifierTakesTheNameOfItsCodec)
{
    static MxCodec late{};
    static int static_inits = 0;
    late.init_static_data = [](MxCodec *) { static_inits++; };
    late.name = "kvt_late";
    late.long_name = "registered late";
    late.type = MXMEDIA_TYPE_AUDIO;
    late.id = static_cast<MxCodecID>(0x4b565430); // "KVT0", not a known identifier
    late.decode = [](MxCodecContext *, void *, int *, MxPacket *) { return 0; };
    kvtest::register_test_codecs();
    if (!mxcodec_find_decoder(late.id))
        mxcodec_register(&late);
    EXPECT_EQ(static_inits, 1);
    EXPECT_EQ(late.next, nullptr);
    // Registering the same record again changes nothing (and makes no loop).
    mxcodec_register(&late);
    EXPECT_EQ(static_inits, 1);
    EXPECT_EQ(late.next, nullptr);
    int count = 0;
    for (MxCodec *c = mx_codec_next(nullptr); c && count < 1000; c = mx_codec_next(c))
        count++;
    EXPECT_LT(count, 1000);

    kvtest::LogCapture log;
    EXPECT_STREQ(mxcodec_get_name(late.id), "kvt_late");
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Codec 0x4b565430 is not in the full list.\n"));
    EXPECT_EQ(mxcodec_get_type(late.id), MXMEDIA_TYPE_AUDIO);
}

} // namespace
