// Opening and closing codec contexts: every check of the open, what a failed
// open leaves behind, and what close frees.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;

// Gives each test the registered test codecs, a short way to allocate a context, and a common
// check for the state after a failed open.
class CodecOpen : public ::testing::Test {
protected:
    void SetUp() override { t = &kvtest::register_test_codecs(); }

    ContextPtr context(const MxCodec *codec) { return ContextPtr(mxcodec_alloc_context3(codec)); }

    // A failed open leaves an allocated, closed context without a codec.
    static void expect_closed(const MxCodecContext *ctx)
    {
        EXPECT_FALSE(mxcodec_is_open(ctx));
        EXPECT_EQ(ctx->codec, nullptr);
        EXPECT_EQ(ctx->internal, nullptr);
        EXPECT_EQ(ctx->priv_data, nullptr);
    }

    const kvtest::TestCodecs *t = nullptr;
};

TEST_F(CodecOpen, CodecChoiceErrors)
{
    kvtest::LogCapture log;
    ContextPtr none = context(nullptr);
    EXPECT_EQ(mxcodec_open2(none.get(), nullptr, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "No codec provided to mxcodec_open2().\n"));

    ContextPtr audio = context(t->audio_enc);
    // Codecs are compared by pointer and not by name: the encoder and the decoder are both called
    // kvt_audio, which is why the message shows the same name twice.
    audio->codec = t->audio_enc;
    EXPECT_EQ(mxcodec_open2(audio.get(), t->audio_dec, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR,
                             "This MxCodecContext was allocated for kvt_audio, but kvt_audio passed to "
                             "mxcodec_open2().\n"));
    // Checks less than expect_closed, because the test itself put a codec into this context.
    EXPECT_FALSE(mxcodec_is_open(audio.get()));

    ContextPtr mismatch = context(nullptr);
    // The identifier is wrong here, while the next context has the right identifier and the wrong
    // type. Either one alone is enough for a refusal.
    mismatch->codec_id = MX_CODEC_ID_MPEG4;
    EXPECT_EQ(mxcodec_open2(mismatch.get(), t->video_dec, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "codec type or id mismatches\n"));
    expect_closed(mismatch.get());

    ContextPtr wrong_type = context(nullptr);
    wrong_type->codec_type = MXMEDIA_TYPE_AUDIO;
    wrong_type->codec_id = MX_CODEC_ID_H264;
    EXPECT_EQ(mxcodec_open2(wrong_type.get(), t->video_dec, nullptr), MXERROR(EINVAL));
    expect_closed(wrong_type.get());

    // An attachment stream may carry any codec of its identifier.
    ContextPtr attached = context(nullptr);
    attached->codec_type = MXMEDIA_TYPE_ATTACHMENT;
    attached->codec_id = MX_CODEC_ID_H264;
    EXPECT_EQ(mxcodec_open2(attached.get(), t->video_dec, nullptr), 0);
}

TEST_F(CodecOpen, SilentRefusals)
{
    kvtest::LogCapture log;
    ContextPtr big = context(nullptr);
    // Sizes that are too large or negative are rejected from the number alone; no extradata is
    // allocated here.
    big->extradata_size = 0x0FFFFFF0;
    EXPECT_EQ(mxcodec_open2(big.get(), t->video_dec, nullptr), MXERROR(EINVAL));
    ContextPtr negative = context(nullptr);
    negative->extradata_size = -1;
    EXPECT_EQ(mxcodec_open2(negative.get(), t->video_dec, nullptr), MXERROR(EINVAL));
    ContextPtr channels = context(nullptr);
    channels->channels = 129;
    EXPECT_EQ(mxcodec_open2(channels.get(), t->audio_dec, nullptr), MXERROR(EINVAL));
    expect_closed(channels.get());
    // These refusals return an error without logging, so the capture has to be empty.
    EXPECT_TRUE(log.lines().empty());

    ContextPtr ok = context(nullptr);
    // 128 channels is the highest accepted count, one below the value refused above.
    ok->channels = 128;
    ok->extradata_size = 0;
    EXPECT_EQ(mxcodec_open2(ok.get(), t->audio_dec, nullptr), 0);
}

TEST_F(CodecOpen, ExperimentalCodecNeedsStrictExperimental)
{
    kvtest::LogCapture log;
    ContextPtr ctx = context(t->exp_enc);
    // This refusal returns plain -1 and not an MXERROR code.
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->exp_enc, nullptr), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR,
                             "Codec is experimental but experimental codecs are not enabled, try -strict -2\n"));
    expect_closed(ctx.get());

    MxDictionary *opts = nullptr;
    ASSERT_EQ(mx_dict_set(&opts, "strict", "experimental", 0), 0);
    // The same context can be used again after the failure. The option is read from the dictionary
    // before the experimental check, so it takes effect in this very open.
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->exp_enc, &opts), 0);
    EXPECT_EQ(opts, nullptr) << "the used entry leaves the dictionary";
    EXPECT_TRUE(mxcodec_is_open(ctx.get()));
}

// Sizes before the open, the expected sizes after it, and whether the open warns that it ignored
// them.
struct SizeCase {
    const char *what;
    MxCodecID id;
    int coded_w, coded_h, w, h, lowres;
    int want_coded_w, want_coded_h, want_w, want_h;
    bool warns;
};

TEST_F(CodecOpen, Dimensions)
{
    // The display size is the coded size shifted right by lowres and rounded up: 1921 at lowres 2
    // gives (1921 + 3) / 4 = 481, and 1081 gives 271. When just a display size is given, it
    // becomes the coded size first, so 640x480 at lowres 1 ends as 320x240. The H.264 row keeps
    // its 1080 lines although 1088 are coded.
    const SizeCase cases[] = {
        {"coded size only", MX_CODEC_ID_NONE, 1920, 1088, 0, 0, 0, 1920, 1088, 1920, 1088, false},
        {"coded size, lowres 1", MX_CODEC_ID_NONE, 1920, 1088, 0, 0, 1, 1920, 1088, 960, 544, false},
        {"odd coded size rounds up", MX_CODEC_ID_NONE, 1921, 1081, 0, 0, 2, 1921, 1081, 481, 271, false},
        {"h264 keeps its display size", MX_CODEC_ID_H264, 1920, 1088, 1920, 1080, 0, 1920, 1088, 1920, 1080, false},
        {"display size only", MX_CODEC_ID_NONE, 0, 0, 640, 480, 1, 640, 480, 320, 240, false},
        {"zero width", MX_CODEC_ID_NONE, 0, 0, 0, 100, 0, 0, 0, 0, 0, true},
        {"huge size", MX_CODEC_ID_NONE, 0, 0, 40000, 40000, 0, 0, 0, 0, 0, true},
        {"negative size", MX_CODEC_ID_NONE, 0, 0, -16, -16, 0, 0, 0, 0, 0, true},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps one row's warning out of the next.
        kvtest::LogCapture log;
        ContextPtr ctx = context(t->video_dec);
        ctx->codec_id = c.id;
        ctx->coded_width = c.coded_w;
        ctx->coded_height = c.coded_h;
        ctx->width = c.w;
        ctx->height = c.h;
        ctx->lowres = c.lowres;
        // Invalid sizes do not fail the open: they are set to zero with a warning, and a decoder
        // may find the real size later.
        ASSERT_EQ(mxcodec_open2(ctx.get(), t->video_dec, nullptr), 0);
        EXPECT_EQ(ctx->coded_width, c.want_coded_w);
        EXPECT_EQ(ctx->coded_height, c.want_coded_h);
        EXPECT_EQ(ctx->width, c.want_w);
        EXPECT_EQ(ctx->height, c.want_h);
        EXPECT_EQ(log.contains(MX_LOG_WARNING, "ignoring invalid width/height values\n"), c.warns);
    }
}

TEST_F(CodecOpen, LowresAboveTheDecoderLimitFails)
{
    kvtest::LogCapture log;
    ContextPtr ctx = context(t->video_dec);
    ctx->lowres = 3;
    ctx->coded_width = 64;
    ctx->coded_height = 64;
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->video_dec, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "The maximum value for lowres supported by the decoder is 2\n"));
    expect_closed(ctx.get());

    // A shift far beyond the width of an int is refused the same way.
    ContextPtr huge = context(t->video_dec);
    // The value must be compared with the limit before it is used as a shift count, because
    // shifting an int by 1000 is undefined.
    huge->lowres = 1000;
    huge->width = 64;
    huge->height = 64;
    EXPECT_EQ(mxcodec_open2(huge.get(), t->video_dec, nullptr), MXERROR(EINVAL));
}

// Parameters given to the encoder, the expected result and message, and the channel count
// afterwards.
struct EncoderCase {
    const char *what;
    int sample_fmt, sample_rate, channels;
    uint64_t layout;
    int want_ret;
    const char *message; // expected message, or nullptr
    int want_channels;
};

TEST_F(CodecOpen, AudioEncoderParameters)
{
    // Each failing row breaks one rule and keeps the others, so that the message identifies the
    // check. The 5.1 row, for example, sets six channels to get past the comparison of layout and
    // count. A count of zero is filled in from the layout.
    const EncoderCase cases[] = {
        {"stereo layout gives two channels", MX_SAMPLE_FMT_S16, 44100, 0, MX_CH_LAYOUT_STEREO, 0, nullptr, 2},
        {"layout against channels", MX_SAMPLE_FMT_S16, 44100, 1, MX_CH_LAYOUT_STEREO, MXERROR(EINVAL),
         "channel layout does not match number of channels\n", 1},
        {"sample format", MX_SAMPLE_FMT_FLT, 44100, 2, MX_CH_LAYOUT_STEREO, MXERROR(EINVAL),
         "Specified sample_fmt is not supported.\n", 2},
        {"sample rate", MX_SAMPLE_FMT_S16, 22050, 2, MX_CH_LAYOUT_STEREO, MXERROR(EINVAL),
         "Specified sample_rate is not supported\n", 2},
        {"layout", MX_SAMPLE_FMT_S16, 48000, 6, MX_CH_LAYOUT_5POINT1, MXERROR(EINVAL),
         "Specified channel_layout is not supported\n", 6},
        {"no layout only warns", MX_SAMPLE_FMT_S16, 48000, 2, 0, 0, "channel_layout not specified\n", 2},
    };
    for (const EncoderCase &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::LogCapture log;
        ContextPtr ctx = context(t->audio_enc);
        ctx->sample_fmt = c.sample_fmt;
        ctx->sample_rate = c.sample_rate;
        ctx->channels = c.channels;
        ctx->channel_layout = c.layout;
        EXPECT_EQ(mxcodec_open2(ctx.get(), t->audio_enc, nullptr), c.want_ret);
        EXPECT_EQ(ctx->channels, c.want_channels);
        // Matched by text without a level, because the last row expects a message from an open
        // that succeeds.
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
        if (c.want_ret < 0) {
            expect_closed(ctx.get());
        } else {
            // For 1/44100 this compares 1 * 44100 with 44100. The products are compared so that no
            // division is needed.
            EXPECT_EQ(ctx->time_base.num * ctx->sample_rate, ctx->time_base.den) << "audio time base 1/rate";
        }
    }
}

TEST_F(CodecOpen, VideoEncoderPixelFormat)
{
    kvtest::LogCapture log;
    ContextPtr ctx = context(t->video_enc);
    ctx->pix_fmt = MX_PIX_FMT_RGB24;
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->video_enc, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Specified pix_fmt is not supported\n"));
    // After the refusal, correcting the format is enough; the context need not be allocated again.
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->video_enc, nullptr), 0);
}

// Each option is offered to the codec's private data and to the context, and a used entry leaves
// the dictionary. What is left tells the caller which names nobody knew.
TEST_F(CodecOpen, OptionsGoToPrivateDataThenContext)
{
    ContextPtr ctx = context(t->video_dec);
    MxDictionary *opts = nullptr;
    ASSERT_EQ(mx_dict_set(&opts, "kvt_depth", "5", 0), 0);
    ASSERT_EQ(mx_dict_set(&opts, "kvt_name", "deep", 0), 0);
    ASSERT_EQ(mx_dict_set(&opts, "g", "30", 0), 0);
    ASSERT_EQ(mx_dict_set(&opts, "not_an_option", "1", 0), 0);
    ASSERT_EQ(mxcodec_open2(ctx.get(), t->video_dec, &opts), 0);

    const auto *priv = static_cast<const kvtest::VideoPriv *>(ctx->priv_data);
    EXPECT_EQ(priv->depth, 5);
    EXPECT_STREQ(priv->name, "deep");
    EXPECT_EQ(ctx->gop_size, 30);
    ASSERT_EQ(mx_dict_count(opts), 1);
    EXPECT_NE(mx_dict_get(opts, "not_an_option", nullptr, 0), nullptr);
    // The remaining entry still belongs to the caller.
    mx_dict_free(&opts);
}

TEST_F(CodecOpen, BadOptionValueFailsAndEmptiesTheDictionary)
{
    ContextPtr ctx = context(t->video_dec);
    MxDictionary *opts = nullptr;
    // A string option needs its own memory, so setting one next to the bad value lets a leak
    // checker see whether the failed open frees the private options.
    ASSERT_EQ(mx_dict_set(&opts, "kvt_name", "leaks?", 0), 0);
    ASSERT_EQ(mx_dict_set(&opts, "kvt_depth", "1000", 0), 0); // above its range
    kvtest::LogCapture log;
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->video_dec, &opts), MXERROR(ERANGE));
    // The entries are gone even though the open failed, so a caller who wants to retry has to
    // build the dictionary again.
    EXPECT_EQ(opts, nullptr);
    expect_closed(ctx.get());
}

TEST_F(CodecOpen, FailingInitLeavesAClosedContext)
{
    const int before = kvtest::init_calls();
    ContextPtr ctx = context(t->fail_dec);
    MxDictionary *opts = nullptr;
    ASSERT_EQ(mx_dict_set(&opts, "kvt_name", "x", 0), 0);
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->fail_dec, &opts), MXERROR(EIO));
    // Options are applied before init runs, so the used entry is gone although init then fails.
    EXPECT_EQ(opts, nullptr);
    expect_closed(ctx.get());
    // The counter must not move for an init that fails.
    EXPECT_EQ(kvtest::init_calls(), before);
}

TEST_F(CodecOpen, OpenTwiceCloseTwiceAndReopen)
{
    ContextPtr ctx = context(t->audio_dec);
    const int inits = kvtest::init_calls();
    const int closes = kvtest::close_calls();
    ctx->codec = t->audio_dec; // the codec may be given by the context alone
    ASSERT_EQ(mxcodec_open2(ctx.get(), nullptr, nullptr), 0);
    EXPECT_EQ(ctx->codec, t->audio_dec);
    // Kept to show that a second open returns success without replacing the internal state or
    // running init again.
    MxCodecInternal *internal = ctx->internal;
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->audio_dec, nullptr), 0) << "an open context stays as it is";
    EXPECT_EQ(ctx->internal, internal);
    EXPECT_EQ(kvtest::init_calls(), inits + 1);

    EXPECT_EQ(mxcodec_close(ctx.get()), 0);
    EXPECT_EQ(kvtest::close_calls(), closes + 1);
    EXPECT_FALSE(mxcodec_is_open(ctx.get()));
    EXPECT_EQ(ctx->codec, nullptr);
    EXPECT_EQ(mxcodec_close(ctx.get()), 0);
    // Closing a closed context succeeds but does not reach the codec's own close a second time.
    EXPECT_EQ(kvtest::close_calls(), closes + 1);

    // The codec has to be passed again, because close cleared it from the context.
    EXPECT_EQ(mxcodec_open2(ctx.get(), t->audio_dec, nullptr), 0);
    EXPECT_TRUE(mxcodec_is_open(ctx.get()));
    EXPECT_EQ(mxcodec_close(nullptr), 0);
    EXPECT_EQ(mxcodec_open2(nullptr, t->audio_dec, nullptr), MXERROR(EINVAL));
}

TEST_F(CodecOpen, CloseFreesEncoderExtradataOnly)
{
    // Allocates 8 bytes plus the zeroed input padding, with the library's allocator so that close
    // can free the block.
    auto with_extradata = [](MxCodecContext *ctx) {
        ctx->extradata = static_cast<uint8_t *>(mx_mallocz(8 + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        ctx->extradata_size = 8;
    };
    ContextPtr enc = context(t->video_enc);
    enc->pix_fmt = MX_PIX_FMT_YUV420P;
    with_extradata(enc.get());
    ASSERT_EQ(mxcodec_open2(enc.get(), t->video_enc, nullptr), 0);
    ASSERT_EQ(mxcodec_close(enc.get()), 0);
    // An encoder's close frees the extradata whoever allocated it, so a caller must not keep its
    // own pointer to it.
    EXPECT_EQ(enc->extradata, nullptr);
    EXPECT_EQ(enc->extradata_size, 0);

    ContextPtr dec = context(t->video_dec);
    with_extradata(dec.get());
    uint8_t *extradata = dec->extradata;
    ASSERT_EQ(mxcodec_open2(dec.get(), t->video_dec, nullptr), 0);
    ASSERT_EQ(mxcodec_close(dec.get()), 0);
    EXPECT_EQ(dec->extradata, extradata) << "a decoder's extradata belongs to the caller";
    // Close left the decoder's block alone, so the test frees it.
    mx_freep(&dec->extradata);
}

TEST_F(CodecOpen, DecoderFillsBitRateAndDropsAWrongLayout)
{
    kvtest::LogCapture log;
    ContextPtr ctx = context(t->audio_dec);
    ctx->bit_rate = 0;
    ctx->sample_rate = 44100;
    ctx->channels = 2;
    ctx->channel_layout = MX_CH_LAYOUT_5POINT1;
    ASSERT_EQ(mxcodec_open2(ctx.get(), t->audio_dec, nullptr), 0);
    // 44100 samples * 2 channels * 16 bits = 1411200, filled in because the bit rate was zero.
    EXPECT_EQ(ctx->bit_rate, 1411200);
    // A 5.1 layout has six channels against the stated two. A decoder trusts the count and clears
    // the layout with a warning, where the encoder in AudioEncoderParameters fails.
    EXPECT_EQ(ctx->channel_layout, 0u);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "channel layout does not match number of channels\n"));
}

TEST_F(CodecOpen, DecoderDropsSubtitleHeader)
{
    ContextPtr ctx = context(t->sub_dec);
    ctx->subtitle_header = static_cast<uint8_t *>(mx_mallocz(4));
    ctx->subtitle_header_size = 4;
    ASSERT_EQ(mxcodec_open2(ctx.get(), t->sub_dec, nullptr), 0);
    // The open frees a header left in a decoder's context, so the test has nothing to free itself.
    EXPECT_EQ(ctx->subtitle_header, nullptr);
}

TEST_F(CodecOpen, ThreadCountsAreChosenAtOpen)
{
    kvtest::LogCapture log;
    ContextPtr many = context(t->video_dec);
    many->thread_count = 20;
    ASSERT_EQ(mxcodec_open2(many.get(), t->video_dec, nullptr), 0);
    // The count above 16 draws a warning but is kept; the limit of 16 binds automatic choices
    // only.
    EXPECT_EQ(many->thread_count, 20);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Application has requested 20 threads. Using a thread count greater "
                                             "than 16 is not recommended.\n"));

    ContextPtr unthreaded = context(t->audio_dec);
    unthreaded->thread_count = 4;
    ASSERT_EQ(mxcodec_open2(unthreaded.get(), t->audio_dec, nullptr), 0);
    EXPECT_EQ(unthreaded->thread_count, 1) << "a codec without threads runs one";
}

// The codec's capabilities, the context fields the choice depends on, the number of processors,
// and the expected kind and count of threads. A want_type of 0 stands for no threading by the
// library.
struct PlanCase {
    const char *what;
    int caps;
    int thread_count, thread_type, height, flags, flags2, debug, debug_mv, cpus;
    int want_type, want_count;
};

TEST(ThreadPlan, Choices)
{
    constexpr int F = MX_CODEC_CAP_FRAME_THREADS, S = MX_CODEC_CAP_SLICE_THREADS, AUTO = MX_CODEC_CAP_AUTO_THREADS;
    constexpr int TF = MX_THREAD_FRAME, TS = MX_THREAD_SLICE;
    // An automatic count takes the smaller of the processors and the 16-line rows, plus one if
    // that exceeds one: 32 lines are 2 rows, so 3 threads, while 16 lines give 1 and no threading.
    // An unknown height sets no limit, and the result stops at 16. Frame threads are preferred
    // until a flag rules them out, then slices are used. A codec with its own threads gets its
    // count back unchanged, even zero.
    const PlanCase cases[] = {
        {"automatic, 4 cores, 1080 lines", F | S, 0, TF | TS, 1080, 0, 0, 0, 0, 4, TF, 5},
        {"automatic, 4 cores, 32 lines", F | S, 0, TF | TS, 32, 0, 0, 0, 0, 4, TF, 3},
        {"automatic, height unknown", F, 0, TF | TS, 0, 0, 0, 0, 0, 4, TF, 5},
        {"automatic, capped", F, 0, TF | TS, 0, 0, 0, 0, 0, 64, TF, 16},
        {"automatic, one core", F | S, 0, TF | TS, 1080, 0, 0, 0, 0, 1, 0, 1},
        {"automatic, 16 lines", F | S, 0, TF | TS, 16, 0, 0, 0, 0, 8, 0, 1},
        {"one thread asked", F | S, 1, TF | TS, 1080, 0, 0, 0, 0, 4, 0, 1},
        {"explicit count", F | S, 3, TF | TS, 1080, 0, 0, 0, 0, 4, TF, 3},
        {"truncated input: slices", F | S, 4, TF | TS, 1080, MX_CODEC_FLAG_TRUNCATED, 0, 0, 0, 4, TS, 4},
        {"low delay: slices", F | S, 4, TF | TS, 1080, MX_CODEC_FLAG_LOW_DELAY, 0, 0, 0, 4, TS, 4},
        {"chunks: slices", F | S, 4, TF | TS, 1080, 0, MX_CODEC_FLAG2_CHUNKS, 0, 0, 4, TS, 4},
        {"slice type only", F | S, 4, TS, 1080, 0, 0, 0, 0, 4, TS, 4},
        {"no usable kind", F, 4, TS, 1080, 0, 0, 0, 0, 4, 0, 1},
        {"no threads at all", 0, 4, TF | TS, 1080, 0, 0, 0, 0, 4, 0, 1},
        {"own threads pass through", AUTO, 0, TF | TS, 1080, 0, 0, 0, 0, 4, 0, 0},
        {"own threads, explicit count", AUTO, 6, TF | TS, 1080, 0, 0, 0, 0, 4, 0, 6},
        {"visualised QP: one frame thread", F, 0, TF, 1080, 0, 0, MX_DEBUG_VIS_QP, 0, 4, 0, 1},
        {"visualised vectors: one frame thread", F, 4, TF, 1080, 0, 0, 0, 1, 4, 0, 1},
        {"visualising leaves slices alone", S, 4, TS, 1080, 0, 0, MX_DEBUG_VIS_MB_TYPE, 1, 4, TS, 4},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.what);
        MxCodec codec{};
        codec.capabilities = c.caps;
        // A zeroed context on the stack is enough, since the plan is worked out from the fields
        // set below. The processor count is an argument, so the results do not depend on the
        // machine running the test.
        MxCodecContext ctx{};
        ctx.codec = &codec;
        ctx.thread_count = c.thread_count;
        ctx.thread_type = c.thread_type;
        ctx.height = c.height;
        ctx.flags = c.flags;
        ctx.flags2 = c.flags2;
        ctx.debug = c.debug;
        ctx.debug_mv = c.debug_mv;
        const KvThreadPlan plan = kv_thread_plan(&ctx, c.cpus);
        EXPECT_EQ(plan.type, c.want_type);
        EXPECT_EQ(plan.count, c.want_count);
    }
}

} // namespace
