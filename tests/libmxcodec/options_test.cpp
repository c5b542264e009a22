// The class of MxCodecContext: option table, defaults per media type, codec
// defaults, private options, child classes and context copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;

// Splits the class's option table in two by row type: rows of type MX_OPT_TYPE_CONST are the named
// values, the others are settable options. Table order is kept, which the order test below relies
// on. The pointers lead into the class's own table, so callers free nothing.
std::vector<const MxOption *> table_rows(bool constants)
{
    std::vector<const MxOption *> rows;
    // The array carries no length; a row with a null name ends it.
    for (const MxOption *o = mxcodec_get_class()->options; o->name; o++)
        if ((o->type == MX_OPT_TYPE_CONST) == constants)
            rows.push_back(o);
    return rows;
}

TEST(CodecContextClass, Identity)
{
    const MxClass *cls = mxcodec_get_class();
    EXPECT_STREQ(cls->class_name, "MxCodecContext");
    EXPECT_EQ(cls->version, MX_CLASS_VERSION);
    // The class stores the byte offset of the member as an int, so offsetof, a size_t, is cast to
    // keep the comparison between values of one signedness.
    EXPECT_EQ(cls->log_level_offset_field, static_cast<int>(offsetof(MxCodecContext, log_level_offset)));

    ContextPtr ctx(mxcodec_alloc_context3(nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->mx_class, cls);
    // The name comes from the context's codec. With no codec set the result is the literal text
    // "NULL", not a null pointer, so it can go straight into a log line.
    EXPECT_STREQ(cls->item_name(ctx.get()), "NULL");
    const auto &t = kvtest::register_test_codecs();
    ContextPtr dec(mxcodec_alloc_context3(t.video_dec));
    // The codec is set by hand because this context is not opened, and item_name looks at the
    // codec member.
    dec->codec = t.video_dec;
    EXPECT_STREQ(cls->item_name(dec.get()), "kvt_video");
    // Puts back the state of a context that was not opened before ContextPtr lets go of it.
    dec->codec = nullptr;
}

// Compares by position, so a row inserted in the middle makes each later row fail as well; the
// first "row N" message shows where the table changed.
TEST(CodecContextClass, TableHoldsEveryOptionInOrder)
{
    const char *const names[] = {
        "b", "ab", "bt", "flags", "sub_id", "me_method", "extradata_size", "time_base", "g", "ar", "ac", "cutoff",
        "frame_size", "frame_number", "delay", "qcomp", "qblur", "qmin", "qmax", "qdiff", "bf", "b_qfactor",
        "rc_strategy", "b_strategy", "wpredp", "ps", "mv_bits", "header_bits", "i_tex_bits", "p_tex_bits",
        "i_count", "p_count", "skip_count", "misc_bits", "frame_bits", "codec_tag", "bug", "lelim", "celim",
        "strict", "b_qoffset", "err_detect", "er", "has_b_frames", "block_align", "parse_only", "mpeg_quant",
        "stats_out", "qsquish", "rc_qmod_amp", "rc_qmod_freq", "rc_override_count", "rc_eq", "maxrate",
        "minrate", "bufsize", "rc_buf_aggressivity", "i_qfactor", "i_qoffset", "rc_init_cplx", "dct",
        "lumi_mask", "tcplx_mask", "scplx_mask", "p_mask", "dark_mask", "idct", "slice_count", "ec",
        "bits_per_coded_sample", "pred", "aspect", "debug", "vismv", "cmp", "subcmp", "mbcmp", "ildctcmp",
        "dia_size", "last_pred", "preme", "precmp", "pre_dia_size", "subq", "dtg_active_format", "me_range",
        "ibias", "pbias", "color_table_id", "internal_buffer_count", "global_quality", "coder", "context",
        "slice_flags", "xvmc_acceleration", "mbd", "stream_codec_tag", "sc_threshold", "lmin", "lmax", "nr",
        "rc_init_occupancy", "antialias", "inter_threshold", "flags2", "error", "qns", "threads",
        "me_threshold", "mb_threshold", "dc", "nssew", "skip_top", "skip_bottom", "profile", "level", "lowres",
        "skip_threshold", "skip_factor", "skip_exp", "skipcmp", "border_mask", "mblmin", "mblmax", "mepc",
        "skip_loop_filter", "skip_idct", "skip_frame", "bidir_refine", "brd_scale", "crf", "cqp", "keyint_min",
        "refs", "chromaoffset", "bframebias", "trellis", "directpred", "complexityblur", "deblockalpha",
        "deblockbeta", "partitions", "sc_factor", "mv0_threshold", "b_sensitivity", "compression_level",
        "min_prediction_order", "max_prediction_order", "lpc_coeff_precision", "prediction_order_method",
        "min_partition_order", "max_partition_order", "timecode_frame_start", "request_channels", "drc_scale",
        "bits_per_raw_sample", "channel_layout", "request_channel_layout", "rc_max_vbv_use", "rc_min_vbv_use",
        "ticks_per_frame", "color_primaries", "color_trc", "colorspace", "color_range",
        "chroma_sample_location", "psy_rd", "psy_trellis", "aq_mode", "aq_strength", "rc_lookahead", "crf_max",
        "log_level_offset", "lpc_type", "lpc_passes", "slices", "thread_type", "audio_service_type",
        "request_sample_fmt",
    };
    const auto options = table_rows(false);
    // Has to be an ASSERT: the loop indexes names with positions taken from options, and a longer
    // table would read past the end of the array.
    ASSERT_EQ(options.size(), std::size(names));
    for (size_t i = 0; i < options.size(); i++)
        EXPECT_STREQ(options[i]->name, names[i]) << "row " << i;
    // The named constants are only counted here, so adding or removing one means changing this
    // figure.
    EXPECT_EQ(table_rows(true).size(), 213u);
}

// A unit ties a group of named constants to the options that accept them. A constant whose unit no
// option carries could not be reached by name, which is what the second loop looks for.
TEST(CodecContextClass, EveryDefaultIsInRangeAndEveryUnitHasItsOption)
{
    std::set<std::string> option_units;
    for (const MxOption *o : table_rows(false)) {
        if (o->unit)
            option_units.insert(o->unit);
        // A string row keeps its default as a pointer, so reading it as a double and comparing it
        // with min and max would mean nothing. The skip also leaves string rows out of the offset
        // checks.
        if (o->type == MX_OPT_TYPE_STRING)
            continue;
        EXPECT_GE(o->default_val.dbl, o->min) << o->name;
        EXPECT_LE(o->default_val.dbl, o->max) << o->name;
        // Adding 0u makes the int offset unsigned, which matches sizeof. A negative offset would
        // wrap to a huge value and fail here too.
        EXPECT_LT(o->offset + 0u, sizeof(MxCodecContext)) << o->name;
        // Offset 0 is where the option functions find an object's class pointer, so an option
        // stored there would overwrite it.
        EXPECT_GT(o->offset, 0) << o->name;
    }
    for (const MxOption *c : table_rows(true)) {
        // Stops before the lookup below, which would otherwise build a std::string from a null
        // pointer.
        ASSERT_NE(c->unit, nullptr) << c->name;
        EXPECT_TRUE(option_units.count(c->unit)) << c->name << " of unit " << c->unit;
    }
}

// Builds one context for video, one for audio and one with no type, then checks first what differs
// between them and then what they share.
TEST(CodecContextDefaults, PerMediaType)
{
    ContextPtr video(mxcodec_alloc_context2(MXMEDIA_TYPE_VIDEO));
    ContextPtr audio(mxcodec_alloc_context2(MXMEDIA_TYPE_AUDIO));
    ContextPtr untyped(mxcodec_alloc_context3(nullptr));
    ASSERT_TRUE(video && audio && untyped);

    EXPECT_EQ(video->bit_rate, 200000);
    EXPECT_EQ(audio->bit_rate, 128000);
    // An untyped context starts with the same bit rate as an audio one; only the video context
    // gets the higher figure.
    EXPECT_EQ(untyped->bit_rate, 128000);
    EXPECT_EQ(untyped->codec_type, MXMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(video->codec_type, MXMEDIA_TYPE_VIDEO);

    // Rows without the audio flag stay zero in an audio context.
    EXPECT_EQ(video->gop_size, 12);
    EXPECT_EQ(audio->gop_size, 0);
    EXPECT_EQ(video->qmax, 31);
    EXPECT_EQ(audio->qmax, 0);
    EXPECT_EQ(audio->compression_level, -1);
    EXPECT_EQ(audio->request_sample_fmt, -1);
    // The same rule the other way round: audio gets this row's default of -1, while the video
    // context keeps the zero.
    EXPECT_EQ(video->request_sample_fmt, 0);

    for (MxCodecContext *c : {video.get(), audio.get(), untyped.get()}) {
        EXPECT_EQ(c->time_base.num, 0);
        // A denominator of 1 makes the unset value the valid fraction 0/1; plain zeroed memory
        // would give 0/0.
        EXPECT_EQ(c->time_base.den, 1);
        EXPECT_EQ(c->sample_aspect_ratio.num, 0);
        EXPECT_EQ(c->sample_aspect_ratio.den, 1);
        // These must be set explicitly, since a zeroed member would name format number 0 instead
        // of no format.
        EXPECT_EQ(c->pix_fmt, -1);
        EXPECT_EQ(c->sample_fmt, -1);
        EXPECT_EQ(c->timecode_frame_start, -1);
        EXPECT_EQ(c->reordered_opaque, INT64_MIN);
        EXPECT_EQ(c->get_format, mxcodec_default_get_format);
        EXPECT_EQ(c->execute, mxcodec_default_execute);
        EXPECT_EQ(c->execute2, mxcodec_default_execute2);
        EXPECT_EQ(c->profile, MX_PROFILE_UNKNOWN);
        EXPECT_EQ(c->level, MX_LEVEL_UNKNOWN);
        EXPECT_EQ(c->ticks_per_frame, 1);
        EXPECT_EQ(c->codec, nullptr);
        EXPECT_FALSE(mxcodec_is_open(c));
    }
    EXPECT_EQ(untyped->thread_count, 1);
    EXPECT_EQ(untyped->thread_type, MX_THREAD_FRAME | MX_THREAD_SLICE);
    EXPECT_EQ(untyped->flags2, 917760);
    EXPECT_EQ(untyped->strict_std_compliance, 0);
    // The float members are compared with a tolerance of a few units in the last place, because
    // decimal fractions such as 0.8 have no exact binary form.
    EXPECT_FLOAT_EQ(untyped->i_quant_factor, -0.8f);
    EXPECT_FLOAT_EQ(untyped->rc_max_available_vbv_use, 1.0f / 3);
    EXPECT_FLOAT_EQ(untyped->qcompress, 0.5f);
}

// Sets options from text, as a command line would: names are looked up among the constants of the
// option's unit and the resulting number lands in the context member.
TEST(CodecContextDefaults, NamedValuesAreAccepted)
{
    kvtest::LogCapture log;
    ContextPtr ctx(mxcodec_alloc_context3(nullptr));
    ASSERT_EQ(mx_opt_set(ctx.get(), "strict", "experimental", 0), 0);
    EXPECT_EQ(ctx->strict_std_compliance, MX_COMPLIANCE_EXPERIMENTAL);
    // Each plus adds a bit to the current value. The result equals the two named bits alone, so
    // flags must have started at zero.
    ASSERT_EQ(mx_opt_set(ctx.get(), "flags", "+pass1+global_header", 0), 0);
    EXPECT_EQ(ctx->flags, MX_CODEC_FLAG_PASS1 | MX_CODEC_FLAG_GLOBAL_HEADER);
    // "auto" is stored as 0, which differs from the default of 1 thread.
    ASSERT_EQ(mx_opt_set(ctx.get(), "threads", "auto", 0), 0);
    EXPECT_EQ(ctx->thread_count, 0);
    ASSERT_EQ(mx_opt_set(ctx.get(), "skip_frame", "nokey", 0), 0);
    EXPECT_EQ(ctx->skip_frame, MXDISCARD_NONKEY);
    ASSERT_EQ(mx_opt_set(ctx.get(), "cmp", "chroma+satd", 0), 0);
    // The two names combine into one integer: 258 is 256 + 2.
    EXPECT_EQ(ctx->me_cmp, 258);
    // 70 is above the row's maximum. The range is checked before the member is written, so qmin
    // still holds 2 afterwards.
    EXPECT_EQ(mx_opt_set(ctx.get(), "qmin", "70", 0), MXERROR(ERANGE));
    EXPECT_EQ(ctx->qmin, 2) << "a refused value leaves the default";
    // An unknown name has an error code of its own, so a caller can tell it from a bad value for a
    // known option.
    EXPECT_EQ(mx_opt_set(ctx.get(), "no_such_option", "1", 0), MXERROR_OPTION_NOT_FOUND);
    ASSERT_EQ(mx_opt_set(ctx.get(), "rc_eq", "tex^qComp", 0), 0);
    EXPECT_STREQ(ctx->rc_eq, "tex^qComp");
}

// Shows the layers of defaults: the codec's own values go on top of the generic ones, and a codec
// with a private class also gets a private block with that class's defaults.
TEST(CodecContextDefaults, CodecDefaultsAndPrivateDefaults)
{
    const auto &t = kvtest::register_test_codecs();
    ContextPtr audio(mxcodec_alloc_context3(t.audio_enc));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codec_type, MXMEDIA_TYPE_AUDIO);
    // 64000 replaces the 128000 that an audio context gets without a codec.
    EXPECT_EQ(audio->bit_rate, 64000);
    EXPECT_EQ(audio->frame_size, 1152);

    ContextPtr video(mxcodec_alloc_context3(t.video_dec));
    ASSERT_TRUE(video && video->priv_data);
    const auto *priv = static_cast<const kvtest::VideoPriv *>(video->priv_data);
    // The private block holds its class pointer, which lets the next call pass priv_data itself to
    // mx_opt_set as an object with options.
    EXPECT_EQ(priv->cls, t.video_dec->priv_class);
    EXPECT_EQ(priv->depth, 7);
    ASSERT_EQ(mx_opt_set(video->priv_data, "kvt_depth", "9", 0), 0);
    EXPECT_EQ(priv->depth, 9);
    // Through the context they are reached once its codec is known.
    video->codec = t.video_dec;
    // The flag makes the search go on from the context into its private block. The priv pointer
    // still refers to that block, so it sees the new value.
    ASSERT_EQ(mx_opt_set(video.get(), "kvt_depth", "11", MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(priv->depth, 11);
}

TEST(CodecContextClass, ChildClassesAreTheRegisteredPrivateClasses)
{
    const auto &t = kvtest::register_test_codecs();
    const MxClass *cls = mxcodec_get_class();
    std::vector<const MxClass *> children;
    // Passing null starts the walk, and passing the previous result moves it on. The cap of 10000
    // turns a walk that goes round in circles into a failed check instead of a hang.
    for (const MxClass *c = mx_opt_child_class_next(cls, nullptr); c && children.size() < 10000;
         c = mx_opt_child_class_next(cls, c))
        children.push_back(c);
    // Two test codecs share one class: it is given once among the classes of
    // every registered codec, each class appears once, and the walk ends.
    ASSERT_LT(children.size(), 10000u);
    EXPECT_EQ(std::count(children.begin(), children.end(), t.video_dec->priv_class), 1);
    EXPECT_EQ(std::set<const MxClass *>(children.begin(), children.end()).size(), children.size());

    // The tool's search for a generic codec option finds private options
    // through the class alone.
    const MxClass *fake = cls;
    // The address of a class pointer has the shape of an object that starts with its class
    // pointer. MX_OPT_SEARCH_FAKE_OBJ says that nothing else lies behind it, so the search may use
    // only the class.
    EXPECT_NE(mx_opt_find(&fake, "kvt_depth", nullptr, 0, MX_OPT_SEARCH_CHILDREN | MX_OPT_SEARCH_FAKE_OBJ), nullptr);
    EXPECT_NE(mx_opt_find(&fake, "g", nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ), nullptr);
    // Without the child search the same name is not found, which proves that the context's own
    // table does not hold it.
    EXPECT_EQ(mx_opt_find(&fake, "kvt_depth", nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ), nullptr);
}

// For each owned block the test wants a different pointer with equal contents. The values sit in
// the last places of the arrays, so a copy that is too short shows up.
TEST(CodecContextCopy, DuplicatesOwnedBlocks)
{
    ContextPtr src(mxcodec_alloc_context2(MXMEDIA_TYPE_VIDEO));
    ContextPtr dst(mxcodec_alloc_context3(nullptr));
    ASSERT_TRUE(src && dst);
    const uint8_t extra[5] = {1, 2, 3, 4, 5};
    // Allocates room for the zeroed padding behind the data. extradata_size counts only the 5 real
    // bytes, so the copy has to add the padding itself.
    src->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(extra) + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(src->extradata, extra, sizeof(extra));
    src->extradata_size = sizeof(extra);
    src->rc_eq = mx_strdup("tex");
    src->intra_matrix = static_cast<uint16_t *>(mx_mallocz(64 * sizeof(uint16_t)));
    src->intra_matrix[63] = 99;
    src->rc_override = static_cast<MxRcOverride *>(mx_mallocz(2 * sizeof(MxRcOverride)));
    // Marks the second record, so that copying a single record instead of rc_override_count of
    // them would be noticed.
    src->rc_override[1].end_frame = 42;
    src->rc_override_count = 2;
    src->width = 320;

    ASSERT_EQ(mxcodec_copy_context(dst.get(), src.get()), 0);
    EXPECT_EQ(dst->width, 320);
    ASSERT_NE(dst->extradata, src->extradata);
    EXPECT_EQ(std::memcmp(dst->extradata, extra, sizeof(extra)), 0);
    for (int i = 0; i < MXCODEC_INPUT_BUFFER_PADDING_SIZE; i++)
        EXPECT_EQ(dst->extradata[sizeof(extra) + i], 0);
    ASSERT_NE(dst->rc_eq, src->rc_eq);
    EXPECT_STREQ(dst->rc_eq, "tex");
    ASSERT_NE(dst->intra_matrix, src->intra_matrix);
    EXPECT_EQ(dst->intra_matrix[63], 99);
    // A block the source does not have stays null in the copy.
    EXPECT_EQ(dst->inter_matrix, nullptr);
    ASSERT_NE(dst->rc_override, src->rc_override);
    EXPECT_EQ(dst->rc_override[1].end_frame, 42);

    // Each context now owns its own blocks; freeing both must not double free.
    for (MxCodecContext *c : {src.get(), dst.get()}) {
        // The test allocated the source blocks itself, so it releases them by hand. mx_freep also
        // clears the pointer, so nothing stale is left when ContextPtr destroys the context.
        mx_freep(&c->extradata);
        mx_freep(&c->intra_matrix);
        mx_freep(&c->rc_override);
    }
}

// The refusal must come before anything is overwritten: the destination is still open and still
// has its codec afterwards.
TEST(CodecContextCopy, RefusesAnOpenDestination)
{
    const auto &t = kvtest::register_test_codecs();
    ContextPtr src(mxcodec_alloc_context3(nullptr));
    ContextPtr dst(mxcodec_alloc_context3(t.audio_dec));
    ASSERT_EQ(mxcodec_open2(dst.get(), t.audio_dec, nullptr), 0);
    // Capturing starts only after the open call, so messages from opening do not count towards the
    // single line expected below.
    kvtest::LogCapture log;
    EXPECT_EQ(mxcodec_copy_context(dst.get(), src.get()), MXERROR(EINVAL));
    EXPECT_TRUE(mxcodec_is_open(dst.get()));
    EXPECT_EQ(dst->codec, t.audio_dec);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means the line
    // begins with this text. The rest of the message is left open.
    EXPECT_EQ(log.lines()[0].text.rfind("Tried to copy MxCodecContext ", 0), 0u);
}

} // namespace

namespace {

// A codec whose defaults name a missing option is a programming error that
// stops the process at once.
TEST(CodecContextDefaultsDeathTest, BrokenCodecDefaultsAbort)
{
    // A null pair ends the table of defaults, so the walk over it needs no count.
    static const MxCodecDefault broken[] = {{"no_such_option", "1"}, {nullptr, nullptr}};
    MxCodec codec{};
    codec.name = "kvt_broken";
    codec.type = MXMEDIA_TYPE_VIDEO;
    codec.defaults = broken;
    // The block runs in a child process, which must die with this text of the failed assertion on
    // its error output. mx_free is reached only if the allocation wrongly returns.
    EXPECT_DEATH(
        {
            MxCodecContext *ctx = mxcodec_alloc_context3(&codec);
            mx_free(ctx);
        },
        "ret >= 0");
}

} // namespace
