// Stream specifiers over real format contexts, per-stream codec options and
// the routing of container options.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "cmdutils.h"
#include "libmxcodec/codec.h"
#include "libmxformat/context.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

/* The program's exit path and signal set-up live in korvid.cpp next to
 * main(); the tests link the rest of the tool and stand in for those two. */
void tool_exit(int status)
{
    // Buffered output would vanish with _exit, which bypasses the stdio clean-up of a normal exit.
    fflush(nullptr);
    _exit(status);
}
void tool_term_init() {}

namespace {

// The contexts keep a pointer to this object, so it has static lifetime. A context with an input
// format set counts as one being read, which makes the option filters look for decoding
// parameters.
const MxInputFormat kDemuxer = [] {
    MxInputFormat f{};
    f.name = "specs";
    return f;
}();

class StreamSpecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The codec lookups by id in the tests below find nothing until the codecs are registered.
        mxcodec_register_all();
        s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->iformat = &kDemuxer;
        // v a v s with ids 0x100.. and one program {2, 1}.
        const MxMediaType types[] = {MXMEDIA_TYPE_VIDEO, MXMEDIA_TYPE_AUDIO, MXMEDIA_TYPE_VIDEO, MXMEDIA_TYPE_SUBTITLE};
        for (int i = 0; i < 4; i++) {
            MxStream *st = mx_new_stream(s, 0x100 + i);
            st->codec->codec_type = types[i];
            // The subtitle stream also gets the raw video id; specifiers such as "s:0" still find
            // it because they go by codec_type.
            st->codec->codec_id = types[i] == MXMEDIA_TYPE_AUDIO ? MX_CODEC_ID_PCM_S16LE : MX_CODEC_ID_RAWVIDEO;
        }
        MxProgram *p = mx_new_program(s, 7);
        // Taken from the library's allocator because the array passes to the context, and TearDown
        // frees nothing but that.
        p->stream_index = static_cast<unsigned *>(mx_malloc(2 * sizeof(unsigned)));
        // Deliberately not in ascending order: "p:7:0" must then select stream 2, the first in the
        // program's list, and not stream 1, the lowest index.
        p->stream_index[0] = 2;
        p->stream_index[1] = 1;
        p->nb_stream_indexes = 2;
    }
    void TearDown() override { mxformat_free_context(s); }

    MxFormatContext *s = nullptr;
};

TEST_F(StreamSpecTest, MatchesTheContextsStreamsAndPrograms)
{
    // Each row gives the expected answer for streams 0 to 3. In "v:1" the number counts within the
    // type, so it means stream 2, while a bare "2" is the index itself. "#0x101" compares ids,
    // which start at 0x100, and so means stream 1.
    struct {
        const char *spec;
        int expected[4];
    } cases[] = {
        {"", {1, 1, 1, 1}},        {"2", {0, 0, 1, 0}},     {"v", {1, 0, 1, 0}},
        {"v:1", {0, 0, 1, 0}},     {"a", {0, 1, 0, 0}},     {"s:0", {0, 0, 0, 1}},
        {"p:7", {0, 1, 1, 0}},     {"p:7:0", {0, 0, 1, 0}}, {"#0x101", {0, 1, 0, 0}},
        {"p:8", {0, 0, 0, 0}},
    };
    for (const auto &c : cases)
        for (unsigned i = 0; i < 4; i++)
            EXPECT_EQ(cmd_stream_matches(s, s->streams[i], c.spec), c.expected[i]) << c.spec << " stream " << i;
    // A malformed specifier gives a negative error, distinct from the 0 of a valid one that does
    // not match.
    EXPECT_EQ(cmd_stream_matches(s, s->streams[0], "x"), MXERROR(EINVAL));
}

TEST_F(StreamSpecTest, EncoderOptionsForOneStream)
{
    const MxOutputFormat muxer = [] {
        MxOutputFormat f{};
        f.name = "specmux";
        return f;
    }();
    s->iformat = nullptr;
    s->oformat = &muxer; // encoding parameters are wanted now
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "b:v:1", "1000", 0); // second video stream only
    mx_dict_set(&opts, "vg", "25", 0);      // video prefix of "g"
    mx_dict_set(&opts, "ab", "64000", 0);   // an audio option of its own
    mx_dict_set(&opts, "no_such", "1", 0);
    mx_dict_set(&opts, "ec", "1", 0);       // decoding only
    mx_dict_set(&opts, "flags:a", "+bitexact", 0);
    const MxCodec *rawenc = mxcodec_find_encoder(MX_CODEC_ID_RAWVIDEO);
    const MxCodec *pcmenc = mxcodec_find_encoder(MX_CODEC_ID_PCM_S16LE);
    ASSERT_NE(rawenc, nullptr);
    ASSERT_NE(pcmenc, nullptr);

    // Keys come back without specifier or type prefix: "b:v:1" as "b" and "vg" as "g". The rest
    // drop out for this stream: "ab" and "flags:a" are for audio, "no_such" is unknown and "ec"
    // does not apply to encoding, which leaves two.
    MxDictionary *v2 = cmd_codec_opts_for(opts, rawenc, s, s->streams[2]);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(mx_dict_count(v2), 2);
    EXPECT_STREQ(mx_dict_get(v2, "b", nullptr, 0)->value, "1000");
    EXPECT_STREQ(mx_dict_get(v2, "g", nullptr, 0)->value, "25");
    mx_dict_free(&v2);

    // Stream 0 is the first video stream, so "b:v:1" does not match it.
    MxDictionary *v0 = cmd_codec_opts_for(opts, rawenc, s, s->streams[0]);
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(mx_dict_count(v0), 1); // only "g"
    mx_dict_free(&v0);
    // With no codec to check the options against, the result is a null dictionary.
    EXPECT_EQ(cmd_codec_opts_for(opts, nullptr, s, s->streams[0]), nullptr);

    MxDictionary *a = cmd_codec_opts_for(opts, pcmenc, s, s->streams[1]);
    ASSERT_NE(a, nullptr);
    // Here "ab" keeps its first letter because the full name is itself an option; the prefix is
    // stripped only from names like "vg".
    EXPECT_STREQ(mx_dict_get(a, "ab", nullptr, 0)->value, "64000");
    EXPECT_STREQ(mx_dict_get(a, "flags", nullptr, 0)->value, "+bitexact");
    EXPECT_EQ(mx_dict_get(a, "no_such", nullptr, 0), nullptr);
    EXPECT_EQ(mx_dict_get(a, "ec", nullptr, 0), nullptr);
    mx_dict_free(&a);

    mx_dict_set(&opts, "g:q", "12", 0); // an invalid specifier abandons everything
    // "ab" and "flags:a" would still match this stream, yet the result is null, not a partial
    // dictionary.
    EXPECT_EQ(cmd_codec_opts_for(opts, pcmenc, s, s->streams[1]), nullptr);
    mx_dict_free(&opts);
}

TEST_F(StreamSpecTest, ProbeOptionsHaveOneEntryPerStream)
{
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "ac:a", "2", 0);
    mx_dict_set(&opts, "ec", "1", 0);
    // The fixture's input format is still set, so options are filtered for decoders, the reverse
    // of the encoder test: "ec" is now accepted for video. The array is indexed by stream number.
    MxDictionary **per_stream = cmd_probe_opts(s, opts);
    ASSERT_NE(per_stream, nullptr);
    ASSERT_NE(per_stream[0], nullptr);
    EXPECT_EQ(mx_dict_count(per_stream[0]), 1); // "ec" for the video decoder
    ASSERT_NE(per_stream[1], nullptr);
    EXPECT_STREQ(mx_dict_get(per_stream[1], "ac", nullptr, 0)->value, "2");
    EXPECT_EQ(mx_dict_get(per_stream[1], "ec", nullptr, 0), nullptr);
    // The caller owns both levels, and the dictionaries must be freed before the array that holds
    // the only pointers to them.
    for (unsigned i = 0; i < s->nb_streams; i++)
        mx_dict_free(&per_stream[i]);
    mx_free(per_stream);
    mx_dict_free(&opts);

    MxFormatContext *empty = mxformat_alloc_context();
    // A context without streams yields null, so there is no array to free.
    EXPECT_EQ(cmd_probe_opts(empty, nullptr), nullptr);
    mxformat_free_context(empty);
}

TEST(GenericOptions, ContainerOptionsGoToTheFormatStore)
{
    // The store is global to the process; starting from a reset keeps options set by other tests
    // out of the lookups.
    cmd_reset_generic();
    EXPECT_EQ(cmd_set_generic("probesize", "4096"), 0);
    EXPECT_EQ(cmd_set_generic("fflags", "+genpts"), 0);
    const MxDictionaryEntry *e = mx_dict_get(cmd_generic_format_opts(), "probesize", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "4096");
    EXPECT_NE(mx_dict_get(cmd_generic_format_opts(), "fflags", nullptr, 0), nullptr);
    // Each option must land in one store only, or a container option would also be offered to the
    // codecs.
    EXPECT_EQ(mx_dict_get(cmd_generic_codec_opts(), "probesize", nullptr, 0), nullptr);
    // Comes last because e points into the store that this empties.
    cmd_free_generic();
}

} // namespace
