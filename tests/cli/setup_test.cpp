// Output streams made from the per-file record, and the file name rule of
// attachment dumps.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "korvid.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mux.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

/* The program's exit path and signal set-up live in korvid.cpp next to
 * main(); the tests link the rest of the tool and stand in for those two. */
void tool_exit(int status)
{
    // _exit runs no exit handlers and leaves the stdio buffers unwritten, so pending output, test
    // results included, has to be flushed here or it is lost.
    fflush(nullptr);
    _exit(status);
}
void tool_term_init() {}

namespace {

TEST(AttachmentName, OnlyThePlainLastComponentOfTheTagIsUsed)
{
    const struct {
        const char *tag;
        const char *name;
    } cases[] = {
        { "cover.jpg", "cover.jpg" },
        { "fonts/DejaVu Sans.ttf", "DejaVu Sans.ttf" },
        { "../../etc/passwd", "passwd" },
        { "/etc/cron.d/job", "job" },
        { "C:\\Windows\\evil.dll", "evil.dll" },
        { "http://example.com/x.bin", "x.bin" },
        { "pipe:1", "./pipe:1" },
        { "file:name", "./file:name" },
        { "..", "" },
        { "dir/.", "" },
        { "dir/", "" },
        { "", "" },
        { nullptr, "" },
    };
    for (const auto &c : cases) {
        char buf[64];
        tool_safe_attachment_name(c.tag, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.name) << (c.tag ? c.tag : "(null)");
    }
    // Room for three characters and the terminator, so "abcdef" must come back as "abc" and still
    // be a valid string.
    char small[4];
    tool_safe_attachment_name("abcdef", small, sizeof(small));
    EXPECT_STREQ(small, "abc") << "cut to the buffer";
}

class NewStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registration comes first because the muxer is looked up from the extension of "out.wav"
        // alone; no format is named.
        mx_register_all();
        tool_reset_file_options(&o, 0);
        ASSERT_GE(mxformat_alloc_output_context2(&oc, nullptr, nullptr, "out.wav"), 0);
    }
    void TearDown() override
    {
        // The output streams point to streams owned by oc, so their lists go before the context
        // does. The generic option store is shared by the whole process and is emptied too, or
        // "ab" and "vb" from one test would reach the next.
        tool_free_file_lists();
        mxformat_free_context(oc);
        tool_reset_file_options(&o, 0);
        cmd_free_generic();
    }
    int parse(const char *opt, const char *arg) { return cmd_parse_one(&o, opt, arg, tool_options); }

    // Zeroed by the initialiser, so the first reset in SetUp never sees indeterminate members.
    FileOptions o{};
    MxFormatContext *oc = nullptr;
};

TEST_F(NewStreamTest, StreamIdsFrameLimitsTagsAndCopy)
{
    // Options only fill the record; tool_new_out_stream reads it when a stream is made, so all
    // parsing precedes the three calls. The number before the colon is the output stream's index:
    // "2:481" gives the third stream id 481.
    ASSERT_EQ(parse("streamid", "0:33"), 1);
    ASSERT_EQ(parse("streamid", "2:481"), 1);
    ASSERT_EQ(parse("c:a:1", "copy"), 1);
    ASSERT_EQ(parse("frames:a:0", "10"), 1);
    ASSERT_EQ(parse("tag", "0x55"), 1);
    // Stream 2 matches both this and the plain "tag" above, and the later, narrower one wins. A
    // numeric argument is taken as a number, while "abcd" is packed as characters: 'a' (0x61)
    // lands in the low byte and 'd' (0x64) in the high one.
    ASSERT_EQ(parse("tag:2", "abcd"), 1);
    OutStream *a = tool_new_out_stream(&o, oc, MXMEDIA_TYPE_AUDIO, -1);
    OutStream *b = tool_new_out_stream(&o, oc, MXMEDIA_TYPE_AUDIO, -1);
    OutStream *c = tool_new_out_stream(&o, oc, MXMEDIA_TYPE_AUDIO, -1);
    EXPECT_EQ(a->st->id, 33);
    EXPECT_EQ(b->st->id, 0) << "no id given for the second stream";
    EXPECT_EQ(c->st->id, 481);
    EXPECT_FALSE(a->stream_copy);
    EXPECT_EQ(a->encoder, mxcodec_find_encoder(MX_CODEC_ID_PCM_S16LE)) << "the muxer's default";
    // "c:a:1" counts audio streams from 0, so it hits the second one. A copied stream has no
    // encoder at all, which is why the pointer is null and not the default PCM encoder.
    EXPECT_TRUE(b->stream_copy);
    EXPECT_EQ(b->encoder, nullptr);
    EXPECT_EQ(a->frame_limit, 10);
    // INT64_MAX stands for no limit, since "frames:a:0" matches the first audio stream only.
    EXPECT_EQ(b->frame_limit, INT64_MAX);
    EXPECT_EQ(a->st->codec->codec_tag, 0x55u);
    EXPECT_EQ(c->st->codec->codec_tag, 0x64636261u) << "four characters, first byte lowest";
    EXPECT_EQ(a->source_index, -1);
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(c->index, 2);
}

TEST_F(NewStreamTest, QualityAndGenericCodecOptions)
{
    ASSERT_EQ(parse("q:a", "3"), 1);
    ASSERT_EQ(parse("ab", "64k"), 1);
    ASSERT_EQ(parse("vb", "1M"), 1);
    OutStream *a = tool_new_out_stream(&o, oc, MXMEDIA_TYPE_AUDIO, -1);
    EXPECT_TRUE(a->st->codec->flags & MX_CODEC_FLAG_QSCALE);
    // The option value is scaled before it is stored, so 3 becomes 354, and the flag above tells
    // the encoder to use it.
    EXPECT_EQ(a->st->codec->global_quality, 3 * 118);
    ASSERT_NE(a->encoder_opts, nullptr);
    const MxDictionaryEntry *e = mx_dict_get(a->encoder_opts, "ab", nullptr, 0);
    // A missing entry must stop the test here, because the next line reads through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "64k");
    EXPECT_EQ(mx_dict_get(a->encoder_opts, "b", nullptr, 0), nullptr) << "vb is for video encoders only";
}

} // namespace

namespace {

TEST_F(NewStreamTest, FormatsAreAdjustedToTheEncodersLists)
{
    static constexpr int sample_fmts[] = { MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_FLT, -1 };
    static constexpr int pix_fmts[] = { MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV444P, -1 };
    // A hand-made encoder that is never registered; the choosers are handed it directly and need
    // just its id and its format lists. Both lists end in -1.
    MxCodec enc{};
    enc.name = "lists";
    enc.id = MX_CODEC_ID_PCM_S16LE;
    enc.sample_fmts = sample_fmts;
    enc.pix_fmts = pix_fmts;
    OutStream *a = tool_new_out_stream(&o, oc, MXMEDIA_TYPE_AUDIO, -1);

    a->st->codec->sample_fmt = MX_SAMPLE_FMT_FLT;
    // The sample format is changed in place in the stream's codec context, whereas the pixel
    // format further down is checked as a return value.
    tool_choose_sample_format(a->st, &enc);
    EXPECT_EQ(a->st->codec->sample_fmt, MX_SAMPLE_FMT_FLT) << "a listed format stays";
    a->st->codec->sample_fmt = MX_SAMPLE_FMT_S32;
    tool_choose_sample_format(a->st, &enc);
    EXPECT_EQ(a->st->codec->sample_fmt, MX_SAMPLE_FMT_S16) << "else the first listed one";

    EXPECT_EQ(tool_choose_pixel_format(a->st, &enc, MX_PIX_FMT_YUV444P), MX_PIX_FMT_YUV444P);
    EXPECT_EQ(tool_choose_pixel_format(a->st, &enc, MX_PIX_FMT_RGB24), MX_PIX_FMT_YUV420P);
    enc.pix_fmts = nullptr;
    EXPECT_EQ(tool_choose_pixel_format(a->st, &enc, MX_PIX_FMT_RGB24), MX_PIX_FMT_RGB24) << "no list: as wanted";

    // Unofficial extensions give MJPEG its JPEG-range formats.
    enc.id = MX_CODEC_ID_MJPEG;
    // The list has to be put back after the null case above, since without one a wanted format is
    // returned unchanged whatever the compliance level.
    enc.pix_fmts = pix_fmts;
    a->st->codec->strict_std_compliance = -1;
    EXPECT_EQ(tool_choose_pixel_format(a->st, &enc, MX_PIX_FMT_YUVJ422P), MX_PIX_FMT_YUVJ422P);
    // YUVJ422P is not in the encoder's own list, so the level alone decides: at -1 it is kept, at
    // 0 the choice falls back to the first listed format, YUV420P.
    a->st->codec->strict_std_compliance = 0;
    EXPECT_EQ(tool_choose_pixel_format(a->st, &enc, MX_PIX_FMT_YUVJ422P), MX_PIX_FMT_YUV420P);
}

} // namespace
