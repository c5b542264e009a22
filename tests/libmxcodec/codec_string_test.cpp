// Stream description lines, tag strings, sample sizes, packet durations and
// Xiph lacing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;

// The description at a given log level (the time base shows only at debug).
std::string describe(MxCodecContext *ctx, int encode, int log_level = MX_LOG_INFO)
{
    // The log level is shared by the whole process, so it is put back after the call; otherwise
    // one description at debug level would change the text in later tests.
    const int saved = mx_log_get_level();
    mx_log_set_level(log_level);
    char buf[256];
    // With no zero byte in the buffer beforehand, the returned string ends in the right place only
    // if mxcodec_string writes the terminator.
    std::memset(buf, 'x', sizeof(buf));
    mxcodec_string(buf, sizeof(buf), ctx, encode);
    mx_log_set_level(saved);
    return buf;
}

TEST(CodecString, Audio)
{
    ContextPtr ctx(mxcodec_alloc_context2(MXMEDIA_TYPE_AUDIO));
    ctx->codec_id = MX_CODEC_ID_PCM_S16LE;
    ctx->sample_rate = 44100;
    ctx->channels = 2;
    ctx->sample_fmt = MX_SAMPLE_FMT_S16;
    // The test sets no bit rate. The one shown is worked out from the format: 44100 * 2 channels *
    // 16 bits = 1411200 bits per second, cut to 1411 kb/s.
    EXPECT_EQ(describe(ctx.get(), 0), "Audio: pcm_s16le, 44100 Hz, 2 channels, s16, 1411 kb/s");

    // Once a layout is known its name replaces the channel count. The tag adds its four bytes,
    // lowest first, and then the same number in hex.
    ctx->channel_layout = MX_CH_LAYOUT_STEREO;
    ctx->codec_tag = 1;
    EXPECT_EQ(describe(ctx.get(), 0),
              "Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, stereo, s16, 1411 kb/s");

    // A codec without a fixed sample size shows its bit rate; encoders show
    // their pass.
    ctx->codec_tag = 0;
    ctx->codec_id = MX_CODEC_ID_VORBIS;
    ctx->bit_rate = 96000;
    ctx->flags = MX_CODEC_FLAG_PASS2;
    // -1 means no sample format, and the field then drops out of the line.
    ctx->sample_fmt = -1;
    EXPECT_EQ(describe(ctx.get(), 1), "Audio: vorbis, 44100 Hz, stereo, pass 2, 96 kb/s");
    EXPECT_EQ(describe(ctx.get(), 0), "Audio: vorbis, 44100 Hz, stereo, 96 kb/s");
}

TEST(CodecString, Video)
{
    ContextPtr ctx(mxcodec_alloc_context2(MXMEDIA_TYPE_VIDEO));
    ctx->codec_id = MX_CODEC_ID_H264;
    ctx->codec_tag = 0x34363248; // "H264"
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    ctx->width = 720;
    ctx->height = 576;
    // The display ratio follows from the picture size: 720 * 16 to 576 * 15 is 11520 to 8640,
    // which reduces to 4:3.
    ctx->sample_aspect_ratio = mx_make_q(16, 15);
    // Not in lowest terms, so the 1/25 in the debug line shows that the fraction is reduced before
    // printing.
    ctx->time_base = mx_make_q(2, 50);
    ctx->bit_rate = 0;
    EXPECT_EQ(describe(ctx.get(), 0), "Video: h264 (H264 / 0x34363248), yuv420p, 720x576 [SAR 16:15 DAR 4:3]");
    EXPECT_EQ(describe(ctx.get(), 0, MX_LOG_DEBUG),
              "Video: h264 (H264 / 0x34363248), yuv420p, 720x576 [SAR 16:15 DAR 4:3], 1/25");

    ctx->codec_tag = 0;
    // A numerator of 0 means the ratio is unknown, and the whole bracket with SAR and DAR is left
    // out.
    ctx->sample_aspect_ratio = mx_make_q(0, 1);
    // Shown as hq after the codec name. The test sets no quantiser limits, so the q=2-31 in the
    // encoder's line comes from the context's defaults.
    ctx->mb_decision = 2;
    ctx->flags = MX_CODEC_FLAG_PASS1;
    ctx->bit_rate = 2500000;
    EXPECT_EQ(describe(ctx.get(), 1), "Video: h264 (hq), yuv420p, 720x576, q=2-31, pass 1, 2500 kb/s");
}

TEST(CodecString, ProfileFromTheRegisteredCodec)
{
    kvtest::register_test_codecs();
    ContextPtr ctx(mxcodec_alloc_context2(MXMEDIA_TYPE_VIDEO));
    ctx->codec_id = MX_CODEC_ID_H264;
    // The context holds only the number. The name High comes from the profile list of the
    // registered h264 decoder, which is why the test codecs are registered first.
    ctx->profile = 100;
    ctx->bit_rate = 0;
    EXPECT_EQ(describe(ctx.get(), 0), "Video: h264 (High)");
    ctx->profile = 77; // not among the codec's profiles
    EXPECT_EQ(describe(ctx.get(), 0), "Video: h264");
    // An encoder context looks among encoders, and there is no h264 one.
    ctx->profile = 100;
    EXPECT_EQ(describe(ctx.get(), 1), "Video: h264, q=2-31");
}

TEST(CodecString, SubtitleAndUnknownEndAfterTheTag)
{
    ContextPtr sub(mxcodec_alloc_context2(MXMEDIA_TYPE_SUBTITLE));
    sub->codec_id = MX_CODEC_ID_SRT;
    // Neither this bit rate nor the width below may show up, since a subtitle line ends after the
    // tag.
    sub->bit_rate = 1000;
    sub->width = 720;
    EXPECT_EQ(describe(sub.get(), 0), "Subtitle: srt");
    // The first character is the lowest byte, so the hex form reads backwards: 0x67 is 'g' and
    // 0x74 is 't'.
    sub->codec_tag = MKTAG('t', 'x', '3', 'g');
    EXPECT_EQ(describe(sub.get(), 0), "Subtitle: srt (tx3g / 0x67337874)");

    ContextPtr none(mxcodec_alloc_context3(nullptr));
    EXPECT_EQ(describe(none.get(), 0), "Unknown: none");
}

TEST(CodecString, TruncatesAndTerminates)
{
    ContextPtr ctx(mxcodec_alloc_context2(MXMEDIA_TYPE_AUDIO));
    ctx->codec_id = MX_CODEC_ID_PCM_S16LE;
    ctx->sample_rate = 44100;
    ctx->channels = 2;
    // The full text has 49 characters, so each size from 1 to 39 cuts it and must leave size - 1
    // characters and the terminator. Size 1 gives an empty string.
    for (int size = 1; size < 40; size++) {
        // The 8 extra bytes lie behind the size the call is told about; the first of them must
        // keep its '#'.
        std::string buf(static_cast<size_t>(size) + 8, '#');
        mxcodec_string(buf.data(), size, ctx.get(), 0);
        const size_t len = std::strlen(buf.c_str());
        EXPECT_EQ(len, static_cast<size_t>(size - 1));
        EXPECT_EQ(buf.compare(0, len, std::string("Audio: pcm_s16le, 44100 Hz, 2 channels, 1411 kb/s"), 0, len), 0);
        EXPECT_EQ(buf[static_cast<size_t>(size)], '#') << "wrote past the buffer";
    }
    // With size 0 there is no room even for a terminator, so the byte has to stay as it is.
    char untouched = '#';
    mxcodec_string(&untouched, 0, ctx.get(), 0);
    EXPECT_EQ(untouched, '#');
    // Nothing can be compared here; the call only has to return without writing through the null
    // pointer.
    mxcodec_string(nullptr, 16, ctx.get(), 0);
}

TEST(CodecTag, PrintableForm)
{
    // Letters, digits, the space and the dot are printed as they are, other bytes as a decimal
    // number in brackets. That includes printable signs: '-' becomes [45].
    struct TagCase {
        unsigned tag;
        const char *text;
    } cases[] = {
        {0x34363248, "H264"},
        {0x00000001, "[1][0][0][0]"},
        {MKTAG('m', 'p', '4', 'v'), "mp4v"},
        {MKTAG(' ', '.', 'Z', 0xff), " .Z[255]"},
        {MKTAG('a', '-', '_', '~'), "a[45][95][126]"},
    };
    for (const TagCase &c : cases) {
        // Long enough for the longest form, four bytes of five characters such as [255], which is
        // 20 and the terminator.
        char buf[32];
        EXPECT_EQ(mx_get_codec_tag_string(buf, sizeof(buf), c.tag), std::strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
    // A short buffer gets a cut, terminated text and the full length.
    char small[5] = "####";
    // The whole text [1][0][0][0] has 12 characters, and that is the result even though only three
    // of them and the terminator fit in 4 bytes.
    EXPECT_EQ(mx_get_codec_tag_string(small, 4, 1), 12u);
    EXPECT_STREQ(small, "[1]");
    // With no buffer the call only measures, so a caller can ask for the length first.
    EXPECT_EQ(mx_get_codec_tag_string(nullptr, 0, 0x34363248), 4u);
}

TEST(CodecTag, UpperCase)
{
    EXPECT_EQ(mx_toupper4(MKTAG('a', 'v', 'c', '1')), MKTAG('A', 'V', 'C', '1'));
    // Only a to z are changed, byte by byte. '{' comes directly after 'z' in ASCII and 0xe9 lies
    // outside ASCII, so both must stay.
    EXPECT_EQ(mx_toupper4(MKTAG('x', 'V', 0xe9, '{')), MKTAG('X', 'V', 0xe9, '{'));
}

TEST(BitsPerSample, ExactAndNominal)
{
    // Where an exact size exists the nominal one equals it. Block-based ADPCM has no exact size,
    // because its bytes also include block headers: ADPCM_IMA_WAV gives 0 exact and 4 nominal.
    // Codecs without any such size give 0 for both.
    struct BitsCase {
        MxCodecID id;
        int exact, nominal;
    } cases[] = {
        {MX_CODEC_ID_PCM_S8, 8, 8},          {MX_CODEC_ID_PCM_ALAW, 8, 8},
        {MX_CODEC_ID_PCM_ZORK, 8, 8},        {MX_CODEC_ID_PCM_S16LE_PLANAR, 16, 16},
        {MX_CODEC_ID_PCM_S24DAUD, 24, 24},   {MX_CODEC_ID_PCM_F32LE, 32, 32},
        {MX_CODEC_ID_PCM_U32BE, 32, 32},     {MX_CODEC_ID_PCM_F64BE, 64, 64},
        {MX_CODEC_ID_G722, 4, 4},            {MX_CODEC_ID_ADPCM_IMA_APC, 4, 4},
        {MX_CODEC_ID_ADPCM_IMA_WAV, 0, 4},   {MX_CODEC_ID_ADPCM_MS, 0, 4},
        {MX_CODEC_ID_ADPCM_SBPRO_3, 0, 3},   {MX_CODEC_ID_ADPCM_SBPRO_2, 0, 2},
        {MX_CODEC_ID_PCM_DVD, 0, 0},         {MX_CODEC_ID_MP3, 0, 0},
        {MX_CODEC_ID_H264, 0, 0},
    };
    for (const BitsCase &c : cases) {
        EXPECT_EQ(mx_get_exact_bits_per_sample(c.id), c.exact) << mxcodec_get_name(c.id);
        EXPECT_EQ(mx_get_bits_per_sample(c.id), c.nominal) << mxcodec_get_name(c.id);
    }
}

// The context fields an estimate may depend on, then the packet size in bytes and the expected
// samples per channel. Fields that do not matter to a case are mostly left at 0.
struct DurationCase {
    MxCodecID id;
    int sample_rate, channels, block_align, tag, bps, bytes;
    int samples;
};

int duration_of(const DurationCase &c)
{
    // A new context for each case keeps values of one case out of the next. It is never opened, so
    // the estimate has to work from the plain fields.
    ContextPtr ctx(mxcodec_alloc_context2(MXMEDIA_TYPE_AUDIO));
    ctx->codec_id = c.id;
    ctx->sample_rate = c.sample_rate;
    ctx->channels = c.channels;
    ctx->block_align = c.block_align;
    ctx->codec_tag = static_cast<unsigned>(c.tag);
    ctx->bits_per_coded_sample = c.bps;
    return mx_get_audio_frame_duration(ctx.get(), c.bytes);
}

// The answer comes from different sources: the packet size over a known sample size, a constant
// frame length such as 1152 for MP2 even with 0 bytes, or the number of blocks times the samples
// in a block.
TEST(AudioFrameDuration, Estimates)
{
    // 4096 bytes of stereo s16 are 4096 / (2 * 2) = 1024 samples. G726 with 4 bits makes 100 * 8 /
    // 4 = 200. For ADPCM_IMA_WAV 4096 bytes are 2 blocks of 2048, each with 1 + (2048 - 4 * 2) * 8
    // / (4 * 2) = 2041 samples. PCM_BLURAY stores an even number of channels, so 3 count as 4 and
    // 1600 / (4 * 2) = 200.
    const DurationCase cases[] = {
        {MX_CODEC_ID_PCM_S16LE, 44100, 2, 0, 0, 0, 4096, 1024},
        {MX_CODEC_ID_PCM_F64LE, 0, 1, 0, 0, 0, 64, 8},
        {MX_CODEC_ID_PCM_S16LE, 44100, 0, 0, 0, 0, 4096, 0},
        {MX_CODEC_ID_MP2, 0, 0, 0, 0, 0, 0, 1152},
        {MX_CODEC_ID_AC3, 0, 0, 0, 0, 0, 0, 1536},
        {MX_CODEC_ID_GSM_MS, 0, 0, 0, 0, 0, 0, 320},
        {MX_CODEC_ID_QCELP, 0, 0, 0, 0, 0, 0, 160},
        {MX_CODEC_ID_TTA, 44100, 2, 0, 0, 0, 0, 46080},
        {MX_CODEC_ID_BINKAUDIO_DCT, 44100, 2, 0, 0, 0, 0, 960},
        {MX_CODEC_ID_SIPR, 0, 1, 29, 0, 0, 0, 288},
        {MX_CODEC_ID_ILBC, 0, 1, 50, 0, 0, 0, 240},
        {MX_CODEC_ID_TRUESPEECH, 0, 1, 0, 0, 0, 96, 720},
        {MX_CODEC_ID_NELLYMOSER, 0, 1, 0, 0, 0, 128, 512},
        {MX_CODEC_ID_G726, 8000, 1, 0, 0, 4, 100, 200},
        {MX_CODEC_ID_ADPCM_XA, 0, 2, 0, 0, 0, 256, 224},
        {MX_CODEC_ID_ROQ_DPCM, 0, 2, 0, 0, 0, 108, 50},
        {MX_CODEC_ID_SOL_DPCM, 0, 1, 0, 3, 0, 100, 100},
        {MX_CODEC_ID_SOL_DPCM, 0, 1, 0, 1, 0, 100, 200},
        {MX_CODEC_ID_SOL_DPCM, 0, 1, 0, 0, 0, 100, 0},
        {MX_CODEC_ID_ADPCM_IMA_WAV, 0, 2, 2048, 0, 0, 4096, 2 * 2041},
        {MX_CODEC_ID_ADPCM_MS, 0, 2, 1024, 0, 0, 2048, 2 * 1012},
        {MX_CODEC_ID_ADPCM_IMA_DK4, 0, 1, 1024, 0, 0, 1024, 2041},
        {MX_CODEC_ID_PCM_BLURAY, 48000, 3, 0, 0, 16, 1600, 200},
        {MX_CODEC_ID_PCM_DVD, 48000, 2, 0, 0, 16, 1600, 400},
        {MX_CODEC_ID_S302M, 48000, 2, 0, 0, 16, 1200, 240},
        {MX_CODEC_ID_H264, 0, 0, 0, 0, 0, 1000, 0},
    };
    for (const DurationCase &c : cases)
        EXPECT_EQ(duration_of(c), c.samples) << mxcodec_get_name(c.id);
}

// Values read from a damaged file must give "unknown", never an overflowed
// or negative count.
TEST(AudioFrameDuration, HostileParametersGiveZero)
{
    // Some cases drive a product beyond the range of int, such as TTA with a rate of INT_MAX.
    // Others hold packets too small for any sample, or a channel count of -2 that must not turn
    // into a negative duration.
    const DurationCase cases[] = {
        {MX_CODEC_ID_TTA, INT_MAX, 2, 0, 0, 0, 0, 0},
        {MX_CODEC_ID_BINKAUDIO_DCT, INT_MAX, 1, 0, 0, 0, 0, 0},
        {MX_CODEC_ID_ADPCM_IMA_SMJPEG, 0, 1, 0, 0, 0, 2, 0},
        {MX_CODEC_ID_INTERPLAY_DPCM, 0, 2, 0, 0, 0, 4, 0},
        {MX_CODEC_ID_MACE6, 0, 1, 0, 0, 0, INT_MAX, 0},
        {MX_CODEC_ID_ADPCM_IMA_DK4, 0, 1, 1, 0, 0, INT_MAX, 0},
        {MX_CODEC_ID_ADPCM_MS, 0, 1, INT_MAX, 0, 0, INT_MAX, 0},
        {MX_CODEC_ID_PCM_BLURAY, 0, 1, 0, 0, 2, 1000, 0},
        {MX_CODEC_ID_PCM_DVD, 0, 1, 0, 0, 3, 1000, 0},
        {MX_CODEC_ID_S302M, 0, INT_MAX, 0, 0, INT_MAX, INT_MAX, 0},
        {MX_CODEC_ID_PCM_S16LE, 0, -2, 0, 0, 0, 100, 0},
        {MX_CODEC_ID_ADPCM_IMA_WAV, 0, INT_MAX, INT_MAX, 0, 0, INT_MAX, 1},
    };
    for (const DurationCase &c : cases)
        EXPECT_EQ(duration_of(c), c.samples) << mxcodec_get_name(c.id);
    // A missing context also counts as unknown.
    EXPECT_EQ(mx_get_audio_frame_duration(nullptr, 100), 0);
}

TEST(XiphLacing, Lengths)
{
    // A value becomes value / 255 bytes of 255 and a last byte with the remainder. 1000 is 3 * 255
    // + 235 and takes 4 bytes; 255 needs a second byte of 0, because a byte of 255 means that more
    // follows.
    struct LaceCase {
        unsigned value;
        unsigned bytes;
        unsigned char last;
    } cases[] = {{0, 1, 0}, {254, 1, 254}, {255, 2, 0}, {256, 2, 1}, {510, 3, 0}, {1000, 4, 235}};
    for (const LaceCase &c : cases) {
        unsigned char out[8];
        // 0xaa is not among the expected bytes, so finding it right after the last one shows that
        // the write stopped there.
        std::memset(out, 0xaa, sizeof(out));
        ASSERT_EQ(mx_xiphlacing(out, c.value), c.bytes) << c.value;
        for (unsigned i = 0; i + 1 < c.bytes; i++)
            EXPECT_EQ(out[i], 0xff);
        EXPECT_EQ(out[c.bytes - 1], c.last);
        EXPECT_EQ(out[c.bytes], 0xaa);
    }
}

} // namespace

namespace {

TEST(SharedTables, CropSquaresAndZigzag)
{
    // The index is the value plus KV_MAX_NEG_CROP, which allows negative values. Entries are
    // clamped to 0..255: -1 gives 0 and 1279, which is 1024 above 255, gives 255.
    EXPECT_EQ(kv_crop_table[KV_MAX_NEG_CROP - 1024], 0);
    EXPECT_EQ(kv_crop_table[KV_MAX_NEG_CROP - 1], 0);
    EXPECT_EQ(kv_crop_table[KV_MAX_NEG_CROP + 0], 0);
    EXPECT_EQ(kv_crop_table[KV_MAX_NEG_CROP + 77], 77);
    EXPECT_EQ(kv_crop_table[KV_MAX_NEG_CROP + 255], 255);
    EXPECT_EQ(kv_crop_table[KV_MAX_NEG_CROP + 1279], 255);
    // Index 256 stands for zero, so the first entry is the square of -256, 65536, and index 256 -
    // 3 gives 9.
    EXPECT_EQ(kv_square_table[256 - 256], 65536u);
    EXPECT_EQ(kv_square_table[256 - 3], 9u);
    EXPECT_EQ(kv_square_table[256 + 255], 65025u);
    // Raster position 8 (second row, first column) is the third in the scan.
    EXPECT_EQ(kv_inv_zigzag_direct16[0], 1);
    // Scan positions are counted from 1, so the last entry holds 64 and not 63.
    EXPECT_EQ(kv_inv_zigzag_direct16[1], 2);
    EXPECT_EQ(kv_inv_zigzag_direct16[8], 3);
    EXPECT_EQ(kv_inv_zigzag_direct16[63], 64);
}

} // namespace
