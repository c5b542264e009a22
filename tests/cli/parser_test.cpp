/* Unit tests of the tool's option table and argument parser. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "korvid.h"

#include "libmxutil/cpu.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"

/* The program's exit path and signal set-up live in korvid.cpp next to
 * main(); the tests link the rest of the tool and stand in for those two. */
void tool_exit(int status)
{
    // _exit does not flush stdio, so without this the messages the death tests look for could be
    // lost. It also skips exit handlers and static destructors.
    fflush(nullptr);
    _exit(status);
}
void tool_term_init() {}

namespace {

// Gives each test a FileOptions at its defaults. Options write both to this record and to
// process-wide globals, so set-up and tear-down have to deal with both.
struct ParserTest : ::testing::Test {
    FileOptions o{};
    void SetUp() override
    {
        // The 0 asks for a full reset. With 1 a duration limit would survive, as
        // ResetFreesTheRecordAndRestoresItsDefaults shows.
        tool_reset_file_options(&o, 0);
        // These settings are global and outlive a test: one case turns the statistics off and
        // another walks through the log levels.
        print_stats = 1;
        mx_log_set_level(MX_LOG_INFO);
        mx_log_set_callback(mx_log_default_callback);
    }
    void TearDown() override
    {
        tool_reset_file_options(&o, 0);
        tool_free_file_lists();
        tool_free_filtergraphs();
        cmd_free_generic();
    }
    // The result is 1 when the argument was used, 0 when the option took none, and negative for an
    // error. Some bad values end the process instead, and the death tests cover those.
    int parse(const char *opt, const char *arg) { return cmd_parse_one(&o, opt, arg, tool_options); }
};

TEST(OptionTable, HasEveryRecordInOrderWithItsFlags)
{
    // The reference file holds one record per line, a name and then its flags in hexadecimal.
    // Blank lines and lines starting with # are skipped.
    std::ifstream in(KORVID_OPTION_TABLE);
    ASSERT_TRUE(in) << KORVID_OPTION_TABLE;
    std::vector<std::pair<std::string, int>> expected;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string name, flags;
        ls >> name >> flags;
        expected.emplace_back(name, static_cast<int>(std::stoul(flags, nullptr, 16)));
    }
    // Adding or removing an option means changing the reference file and both counts here. The
    // asserts stop the test before the loop below could index past the shorter list.
    ASSERT_EQ(expected.size(), 137u);
    // A record with a null name ends the table.
    int n = 0;
    while (tool_options[n].name)
        n++;
    ASSERT_EQ(n, 137);
    std::set<std::string> names;
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(tool_options[i].name, expected[i].first) << "record " << i;
        EXPECT_EQ(tool_options[i].flags, expected[i].second) << tool_options[i].name;
        // insert reports false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(tool_options[i].name).second) << "duplicate " << tool_options[i].name;
        EXPECT_TRUE(tool_options[i].help && *tool_options[i].help) << tool_options[i].name;
        if (tool_options[i].flags & CMDF_ARG) {
            EXPECT_NE(tool_options[i].arg_name, nullptr) << tool_options[i].name;
        }
        /* A record with a storage kind and no field or setting would write through null. */
        bool stores = tool_options[i].flags & (CMDF_STRING | CMDF_BOOL | CMDF_INT | CMDF_INT64 | CMDF_TIME |
                                               CMDF_FLOAT | CMDF_DOUBLE);
        // Records marked as offset or per-stream are exempt, since their value goes into a
        // FileOptions and not through a fixed pointer.
        if (stores && !(tool_options[i].flags & (CMDF_OFFSET | CMDF_PER_STREAM))) {
            EXPECT_NE(tool_options[i].target.dst_ptr, nullptr) << tool_options[i].name;
        }
        // A record that stores nothing itself can act only through its handler.
        if (!stores) {
            EXPECT_NE(tool_options[i].target.func_arg, nullptr) << tool_options[i].name;
        }
    }
}

TEST_F(ParserTest, PerStreamOptionsAppendOneValueEachWithTheirSpecifier)
{
    // The name ends at the first colon and the rest is the specifier, so c:v:0 splits into c and
    // v:0. Both c and codec append to the same list in call order, and a missing specifier is
    // stored as an empty string.
    EXPECT_EQ(parse("c:v:0", "copy"), 1);
    EXPECT_EQ(parse("c:a", "aac"), 1);
    EXPECT_EQ(parse("codec", "mp3"), 1);
    ASSERT_EQ(o.codec_choices.count, 3);
    const char *specs[] = { "v:0", "a", "" };
    const char *values[] = { "copy", "aac", "mp3" };
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(o.codec_choices.values[i].specifier, specs[i]);
        EXPECT_STREQ(o.codec_choices.values[i].u.str, values[i]);
    }
    EXPECT_EQ(parse("ar:a:1", "22050"), 1);
    // Nine thousand million does not fit in 32 bits, so this fails if the limit passes through an
    // int.
    EXPECT_EQ(parse("frames:v", "9000000000"), 1);
    EXPECT_EQ(parse("itsscale", "0.5"), 1);
    // A flag without an argument returns 0 but still appends an entry, whose value is 1.
    EXPECT_EQ(parse("copyinkf:s", nullptr), 0);
    EXPECT_EQ(o.sample_rates.values[0].u.i, 22050);
    EXPECT_STREQ(o.sample_rates.values[0].specifier, "a:1");
    EXPECT_EQ(o.frame_limits.values[0].u.i64, INT64_C(9000000000));
    EXPECT_DOUBLE_EQ(o.ts_scales.values[0].u.dbl, 0.5);
    EXPECT_EQ(o.copy_leading_nonkey.values[0].u.i, 1);
}

TEST_F(ParserTest, ShortcutsReissueTheirOptionWithASpecifier)
{
    // Each shortcut ends up in the list of the general option: vframes 10 is stored as a frame
    // limit with specifier v. The checks allow any non-negative result, as only the stored entry
    // matters here.
    EXPECT_GE(parse("vframes", "10"), 0);
    EXPECT_GE(parse("vtag", "XVID"), 0);
    EXPECT_GE(parse("absf", "aac_adtstoasc"), 0);
    EXPECT_GE(parse("vcodec", "mpeg4"), 0);
    EXPECT_GE(parse("qscale:a", "3"), 0);
    ASSERT_EQ(o.frame_limits.count, 1);
    EXPECT_STREQ(o.frame_limits.values[0].specifier, "v");
    EXPECT_STREQ(o.codec_tags.values[0].specifier, "v");
    EXPECT_STREQ(o.bsf_lists.values[0].specifier, "a");
    EXPECT_STREQ(o.codec_choices.values[0].specifier, "v");
    // Besides adding the codec choice, vcodec records the name in a global.
    EXPECT_STREQ(video_codec_name, "mpeg4");
    EXPECT_STREQ(o.qscales.values[0].specifier, "a");
}

TEST_F(ParserTest, NoPrefixClearsBooleansAndIsIgnoredOtherwise)
{
    EXPECT_EQ(parse("nostats", nullptr), 0);
    EXPECT_EQ(print_stats, 0);
    EXPECT_EQ(parse("stats", nullptr), 0);
    EXPECT_EQ(print_stats, 1);
    // f takes a string, so there is nothing to negate: the prefix is dropped and mp4 is stored
    // just as f would store it.
    EXPECT_EQ(parse("nof", "mp4"), 1);
    EXPECT_STREQ(o.forced_format, "mp4");
    EXPECT_EQ(parse("f", "wav"), 1);
    EXPECT_STREQ(o.forced_format, "wav");
    // no_video is already 0 here, so this only shows that the negated form does not set it. The
    // plain form then does.
    EXPECT_EQ(parse("novn", nullptr), 0);
    EXPECT_EQ(o.no_video, 0);
    EXPECT_EQ(parse("vn", nullptr), 0);
    EXPECT_EQ(o.no_video, 1);
}

TEST_F(ParserTest, StoresEveryKindIntoItsField)
{
    EXPECT_EQ(parse("t", "1:02:03.5"), 1);
    // Times are kept in microseconds: 3600 + 120 + 3.5 seconds is 3723.5, or 3723500000.
    EXPECT_EQ(o.duration_limit, INT64_C(3723500000));
    EXPECT_EQ(parse("ss", "-10"), 1);
    EXPECT_EQ(o.seek_start, INT64_C(-10000000));
    EXPECT_EQ(parse("fs", "1000000"), 1);
    EXPECT_EQ(o.size_limit, 1000000u);
    EXPECT_EQ(parse("muxdelay", "0.25"), 1);
    EXPECT_FLOAT_EQ(o.max_delay, 0.25f);
    EXPECT_EQ(parse("map_chapters", "-1"), 1);
    EXPECT_EQ(o.chapters_from, -1);
    EXPECT_EQ(parse("vsync", "2"), 1);
    EXPECT_EQ(video_sync_method, 2);
    // 1e300 is far outside the range of a float, so the check asks only for something above 1e38
    // and not for an exact value.
    EXPECT_EQ(parse("adrift_threshold", "1e300"), 1);
    EXPECT_TRUE(audio_drift_threshold > 1e38f);
    /* 2^63 is in the range of a double comparison but not of int64_t. */
    EXPECT_EQ(parse("fs", "9223372036854775807"), 1);
    EXPECT_EQ(static_cast<int64_t>(o.size_limit), INT64_MAX);
}

TEST_F(ParserTest, ResetFreesTheRecordAndRestoresItsDefaults)
{
    // Fills several kinds of storage first, among them a per-stream list, a string and the stream
    // id array, so that the reset has something to free.
    parse("c", "copy");
    parse("f", "wav");
    parse("t", "5");
    parse("streamid", "3:33");
    parse("attach", "cover.jpg");
    parse("map", "[out]");
    tool_reset_file_options(&o, 1);
    EXPECT_EQ(o.codec_choices.count, 0);
    EXPECT_EQ(o.forced_format, nullptr);
    EXPECT_EQ(o.nb_stream_ids, 0);
    EXPECT_EQ(o.duration_limit, 5000000) << "a duration before an input applies to the next output";
    EXPECT_FLOAT_EQ(o.max_delay, 0.7f);
    EXPECT_EQ(o.size_limit, UINT64_MAX);
    EXPECT_EQ(o.chapters_from, INT_MAX);
    // The second reset passes 0, and now the duration carried over from the first one goes as
    // well.
    tool_reset_file_options(&o, 0);
    EXPECT_EQ(o.duration_limit, INT64_MAX);
}

TEST_F(ParserTest, StreamIdGrowsTheArrayToTheIndex)
{
    // Index 5 needs six entries. Those skipped on the way read as 0.
    EXPECT_EQ(parse("streamid", "5:481"), 1);
    ASSERT_EQ(o.nb_stream_ids, 6);
    EXPECT_EQ(o.stream_ids[0], 0);
    EXPECT_EQ(o.stream_ids[5], 481);
}

TEST_F(ParserTest, FileHandlerGetsEveryNonOptionAndEverythingAfterDoubleDash)
{
    // The handler is a plain function pointer, so the lambda cannot capture. A static vector is
    // reachable without capturing, but keeps its contents between runs and has to be cleared.
    static std::vector<std::string> files;
    files.clear();
    const char *args[] = { "korvid", "-", "-y", "a.wav", "--", "-n", "--", "-i", nullptr };
    // The count of 8 leaves out the closing null. A lone dash is a file name and -y is an option,
    // while the first double dash ends option parsing, so -n, the second double dash and -i all
    // arrive as file names.
    cmd_parse_argv(&o, 8, const_cast<char **>(args), tool_options,
                   [](FileOptions *, const char *name) { files.emplace_back(name); });
    EXPECT_EQ(files, (std::vector<std::string>{ "-", "a.wav", "-n", "--", "-i" }));
    EXPECT_EQ(file_overwrite, 1);
    // Had -n after the double dash been parsed as an option, this would be set.
    EXPECT_EQ(no_file_overwrite, 0);
    // SetUp does not restore this global, so the test does.
    file_overwrite = 0;
}

TEST(FindArg, SkipsArgumentsOfOptionsThatTakeOne)
{
    const char *args[] = { "korvid", "-i", "-version", "-nostats", "-c:v", "copy", "-loglevel", "debug",
                           "-report", "-foo", "x", nullptr };
    char **argv = const_cast<char **>(args);
    // The result is the index in argv, and 0 means not found, since index 0 is the program name.
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "version"), 0) << "argument of -i";
    // The negated spelling at index 3 counts as a match for the option, and the next check shows
    // that a specifier is ignored too.
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "stats"), 3);
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "c"), 4);
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "loglevel"), 6);
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "report"), 8);
    // Names missing from the table are found as well.
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "foo"), 9);
    // Neither -version nor the specifier in -c:v counts as v: the whole name has to match.
    EXPECT_EQ(cmd_find_arg(11, argv, tool_options, "v"), 0);
}

using ParserDeathTest = ParserTest;

// The alias reuses the fixture under a second suite name. GoogleTest runs suites whose names end
// in DeathTest before the others.
TEST_F(ParserDeathTest, BadValuesEndTheProgramWithTheirMessage)
{
    struct Case {
        const char *opt, *arg, *message;
    };
    // The vsync rows fail at successive stages: text that is no number, a number that is not
    // whole, and a whole number outside the range of int. Level names are case-sensitive, so Info
    // is refused although info is valid.
    const Case cases[] = {
        { "vsync", "abc", "Expected number for vsync but found: abc" },
        { "vsync", "", "Expected number for vsync but found: " },
        { "vsync", "1.5", "Expected int64 for vsync but found 1.5" },
        { "vsync", "3000000000", "The value for vsync was 3000000000 which is not within -2147483648.000000 - 2147483647.000000" },
        { "fs", "1e30", "The value for fs was 1e30 which is not within" },
        { "adrift_threshold", "1x", "Expected number for adrift_threshold but found: 1x" },
        { "t", "abc", "Invalid duration specification for t: abc" },
        { "streamid", "1024:5", "The value for streamid was 1024 which is not within 0.000000 - 1023.000000" },
        { "streamid", "7", "Invalid value '7' for option 'streamid', required syntax is 'index:value'" },
        { "pass", "4", "The value for pass was 4 which is not within 1.000000 - 3.000000" },
        { "max_alloc", "12x", "Invalid max_alloc \"12x\"." },
        { "max_alloc", "-1", "Invalid max_alloc \"-1\"." },
        { "loglevel", "Info", "Invalid loglevel \"Info\". Possible levels are numbers or:\n\"quiet\"\n\"panic\"\n"
                              "\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n\"debug\"\n" },
        { "loglevel", "", "Invalid loglevel \"\"" },
        { "loglevel", "99999999999", "Invalid loglevel \"99999999999\"" },
    };
    // EXPECT_EXIT runs the parse in a child process, so the exit does not end the test run and o
    // keeps its state in the parent.
    for (const Case &c : cases)
        EXPECT_EXIT(parse(c.opt, c.arg), ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.message))
            << c.opt << " " << c.arg;
}

TEST_F(ParserTest, ParseErrorsAreReturned)
{
    EXPECT_EQ(parse("foo", nullptr), MXERROR(EINVAL)) << "the generic router takes an argument";
    // With an argument present the generic router can look the name up, so the error changes from
    // a missing argument to an unknown option.
    EXPECT_EQ(parse("foo", "bar"), MXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(parse("ss", nullptr), MXERROR(EINVAL));
    EXPECT_EQ(parse("croptop", "5"), MXERROR(EINVAL));
    EXPECT_EQ(parse("padcolor", "red"), -1);
    // This table has one real record and no fallback for unknown names, so y fails with EINVAL and
    // not with the not-found code.
    const CmdOption no_router[] = { { "x", CMDF_BOOL, &print_stats, "x", nullptr }, { nullptr, 0, CmdTarget(), nullptr, nullptr } };
    EXPECT_EQ(cmd_parse_one(&o, "y", "z", no_router), MXERROR(EINVAL));
}

TEST_F(ParserTest, CodecOptionsLandInTheGenericStoreUntilTheNextFile)
{
    // Codec options are stored as strings under the name as typed, including a media letter or a
    // specifier: vb and b:a:1 are the keys themselves.
    EXPECT_EQ(parse("g", "12"), 1);
    EXPECT_EQ(parse("vb", "1M"), 1) << "v + a codec option";
    EXPECT_EQ(parse("ab", "128k"), 1);
    EXPECT_EQ(parse("b:a:1", "64k"), 1);
    EXPECT_EQ(parse("flags", "+mv4"), 1);
    // A second value starting with + is appended to the first, giving +mv4+aic, where a plain
    // overwrite would keep only +aic.
    EXPECT_EQ(parse("flags", "+aic"), 1);
    // b is a codec option, but x is not one of the media letters that may precede it.
    EXPECT_EQ(parse("xb", "1"), MXERROR_OPTION_NOT_FOUND);
    const std::map<std::string, std::string> expected = {
        { "g", "12" }, { "vb", "1M" }, { "ab", "128k" }, { "b:a:1", "64k" }, { "flags", "+mv4+aic" }
    };
    std::map<std::string, std::string> got;
    // An empty key with MX_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back in moves the search on, so this visits the whole dictionary.
    for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(cmd_generic_codec_opts(), "", e, MX_DICT_IGNORE_SUFFIX));)
        got[e->key] = e->value;
    EXPECT_EQ(got, expected);
    tool_reset_file_options(&o, 1);
    EXPECT_EQ(mx_dict_count(cmd_generic_codec_opts()), 0);
}

TEST_F(ParserTest, ResamplerOptionsLandInTheResamplerHolderUntilTheNextFile)
{
    EXPECT_EQ(parse("dither_method", "triangular"), 1);
    EXPECT_EQ(parse("dither_scale", "2"), 1);
    int64_t method = 0;
    double scale = 0;
    // Asserted, because the lookups below need a holder to read from.
    ASSERT_NE(cmd_generic_resampler_opts(), nullptr);
    EXPECT_EQ(mx_opt_get_int(cmd_generic_resampler_opts(), "dither_method", 0, &method), 0);
    // The name triangular is stored as its numeric value, 2.
    EXPECT_EQ(method, 2);
    EXPECT_EQ(mx_opt_get_double(cmd_generic_resampler_opts(), "dither_scale", 0, &scale), 0);
    EXPECT_EQ(scale, 2);
    EXPECT_EQ(parse("dither_method", "loud"), MXERROR(EINVAL)) << "Error setting option dither_method.";
    // A known option with a value outside its range gives ERANGE, whereas the unknown name in the
    // line before gives EINVAL.
    EXPECT_EQ(parse("phase_shift", "31"), MXERROR(ERANGE));
    tool_reset_file_options(&o, 1);
    // The holder is fetched again and not kept in a variable, because the reset replaces it.
    EXPECT_EQ(mx_opt_get_int(cmd_generic_resampler_opts(), "dither_method", 0, &method), 0);
    EXPECT_EQ(method, 0) << "a fresh holder for the next file";
}

TEST_F(ParserTest, ChannelLayoutSetsTheLayoutAndTheChannelCount)
{
    // One option has two effects: a channel count in the per-stream list and a layout mask in the
    // generic codec options, both with the specifier a:1.
    EXPECT_EQ(parse("channel_layout:a:1", "5.1"), 1);
    ASSERT_EQ(o.channel_counts.count, 1);
    EXPECT_STREQ(o.channel_counts.values[0].specifier, "a:1");
    EXPECT_EQ(o.channel_counts.values[0].u.i, 6);
    const MxDictionaryEntry *e = mx_dict_get(cmd_generic_codec_opts(), "channel_layout:a:1", nullptr, 0);
    ASSERT_NE(e, nullptr);
    // Six channels in the six lowest bits make 1 + 2 + 4 + 8 + 16 + 32 = 63.
    EXPECT_STREQ(e->value, "63") << "FL FR FC LFE BL BR";
    EXPECT_EQ(parse("channel_layout", "nonsense"), MXERROR(EINVAL));
}

TEST_F(ParserTest, TimestampBecomesTheCreationTimeTag)
{
    EXPECT_EQ(parse("timestamp", "2010-03-04 05:06:07.5Z"), 1);
    ASSERT_EQ(o.metadata_sets.count, 1);
    EXPECT_STREQ(o.metadata_sets.values[0].specifier, "");
    // The half second is dropped, and the Z suffix comes out as the offset +0000.
    EXPECT_STREQ(o.metadata_sets.values[0].u.str, "creation_time=2010-03-04T05:06:07+0000");
}

TEST_F(ParserTest, CpuFlagsChangeTheCurrentSet)
{
    // Forcing a known set makes the outcome independent of the machine running the test.
    mx_force_cpu_flags(MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSE2);
    EXPECT_EQ(parse("cpuflags", "-sse2+ssse3"), 1);
    // The value edits the current set: SSE2 goes, SSSE3 is added, and MMX and SSE stay although
    // they were not named. The mask leaves other bits out of the comparison.
    EXPECT_EQ(mx_get_cpu_flags() & (MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSE2 | MX_CPU_FLAG_SSSE3),
              MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSSE3);
    EXPECT_LT(parse("cpuflags", "+nonsense"), 0);
    EXPECT_EQ(mx_get_cpu_flags() & MX_CPU_FLAG_SSSE3, MX_CPU_FLAG_SSSE3) << "a bad value changes nothing";
    mx_force_cpu_flags(-1);
}

TEST_F(ParserTest, LogLevelTakesNamesAndNumbers)
{
    // The named levels are 8 apart, from -8 to 48. Plain numbers are taken as they stand, even
    // between or beyond the names.
    const std::pair<const char *, int> cases[] = { { "quiet", -8 }, { "panic", 0 },   { "fatal", 8 },
                                                   { "error", 16 }, { "warning", 24 }, { "info", 32 },
                                                   { "verbose", 40 }, { "debug", 48 }, { "99", 99 },
                                                   { "-3", -3 } };
    for (auto [text, level] : cases) {
        EXPECT_EQ(parse("v", text), 1);
        EXPECT_EQ(mx_log_get_level(), level) << text;
    }
}

TEST_F(ParserDeathTest, PerStreamArrayStopsAtItsLimit)
{
    /* The count is preset: the limit cannot be reached with real arguments. */
    o.codec_choices.count = CMD_MAX_SPEC_VALUES;
    EXPECT_EXIT(parse("c", "copy"), ::testing::ExitedWithCode(1), ::testing::HasSubstr("Array too big.\n"));
    o.codec_choices.count = 1 << 26; /* the array doubles here, beyond the allocation ceiling */
    EXPECT_EXIT(parse("c", "copy"), ::testing::ExitedWithCode(1), ::testing::HasSubstr("Could not alloc buffer.\n"));
    // No element was ever allocated, so TearDown must find a count of 0 or it would walk entries
    // that do not exist.
    o.codec_choices.count = 0;
}

TEST(GrowArray, ZeroesNewElementsAndNeverShrinks)
{
    int count = 0;
    int *a = static_cast<int *>(cmd_grow_array(nullptr, sizeof(int), &count, 3));
    ASSERT_EQ(count, 3);
    EXPECT_EQ(a[0] | a[1] | a[2], 0);
    a[2] = 7;
    // Asking for fewer elements than there are leaves the count at 3. The result is assigned back
    // each time because growing may move the array.
    a = static_cast<int *>(cmd_grow_array(a, sizeof(int), &count, 2));
    EXPECT_EQ(count, 3);
    a = static_cast<int *>(cmd_grow_array(a, sizeof(int), &count, 5));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(a[2], 7);
    EXPECT_EQ(a[3] | a[4], 0);
    mx_free(a);
}

TEST(AppendElement, KeepsEveryElementAcrossCapacityDoublings)
{
    int count = 0;
    int64_t *a = nullptr;
    // A thousand appends cross several capacity doublings. Writing a different value to each
    // element lets the second loop notice one lost or misplaced by a move.
    for (int i = 0; i < 1000; i++) {
        a = static_cast<int64_t *>(cmd_append_element(a, sizeof(*a), &count));
        ASSERT_EQ(count, i + 1);
        ASSERT_EQ(a[i], 0);
        a[i] = i * 7;
    }
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(a[i], i * 7);
    mx_free(a);
}

TEST(StreamSpecifier, MatchesByIndexTypeProgramAndId)
{
    using kv::SpecifierMediaType;
    // Each entry is an index, a type and an id. The id 0x1E1 is 481 in decimal, so the two # cases
    // with those spellings select the same stream.
    const kv::SpecifierStream streams[] = {
        { 0, SpecifierMediaType::Video, 0x1E0 },   { 1, SpecifierMediaType::Audio, 0x1E1 },
        { 2, SpecifierMediaType::Video, 0x1E2 },   { 3, SpecifierMediaType::Subtitle, 7 },
        { 4, SpecifierMediaType::Data, 8 },        { 5, SpecifierMediaType::Attachment, 9 },
    };
    const unsigned prog1[] = { 2, 1 };
    const unsigned prog1b[] = { 3 };
    const unsigned prog2[] = { 0 };
    // Program 1 appears twice, with streams 2, 1 and then stream 3. The position in p:1:0 applies
    // to each record separately, so it selects streams 2 and 3, while p:1:1 finds only stream 1.
    const kv::SpecifierProgram programs[] = { { 1, prog1 }, { 2, prog2 }, { 1, prog1b } };
    const kv::SpecifierContainer s{ streams, programs, nullptr };
    struct Case {
        const char *spec;
        int expected[6];
    };
    // Numbers may be hexadecimal, as in v:0x1. Text after a type letter or a stream index is
    // ignored, and a number too large to represent matches nothing.
    const Case cases[] = {
        { "", { 1, 1, 1, 1, 1, 1 } },       { "v", { 1, 0, 1, 0, 0, 0 } },     { "v:1", { 0, 0, 1, 0, 0, 0 } },
        { "v:0x1", { 0, 0, 1, 0, 0, 0 } },  { "vx", { 1, 0, 1, 0, 0, 0 } },    { "a", { 0, 1, 0, 0, 0, 0 } },
        { "s", { 0, 0, 0, 1, 0, 0 } },      { "d", { 0, 0, 0, 0, 1, 0 } },     { "t", { 0, 0, 0, 0, 0, 1 } },
        { "1", { 0, 1, 0, 0, 0, 0 } },      { "1abc", { 0, 1, 0, 0, 0, 0 } },  { "#0x1E1", { 0, 1, 0, 0, 0, 0 } },
        { "#481", { 0, 1, 0, 0, 0, 0 } },   { "p:1", { 0, 1, 1, 1, 0, 0 } },   { "p:1:0", { 0, 0, 1, 1, 0, 0 } },
        { "p:1:1", { 0, 1, 0, 0, 0, 0 } },  { "p:1:5", { 0, 0, 0, 0, 0, 0 } }, { "p:1:-1", { 0, 0, 0, 0, 0, 0 } },
        { "p:2", { 1, 0, 0, 0, 0, 0 } },    { "p:9", { 0, 0, 0, 0, 0, 0 } },   { "v:99999999999999999999", { 0, 0, 0, 0, 0, 0 } },
    };
    for (const Case &c : cases)
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(kv::stream_matches(s, streams[i], c.spec), c.expected[i]) << c.spec << " stream " << i;
    // Ids are stricter than indexes: trailing text or a trailing space after the number makes the
    // specifier invalid, not merely unmatched.
    for (const char *bad : { "x", "p", "p1", "#12x", "#" "1 " })
        EXPECT_EQ(kv::stream_matches(s, streams[0], bad), MXERROR(EINVAL)) << bad;
}

TEST(ReportArgument, QuotesEverythingOutsideTheSafeSet)
{
    // Letters, digits, dash, underscore and dot pass unquoted. Otherwise the whole argument is
    // quoted, with a backslash before quote, dollar, backslash and backtick, and two hex digits
    // for control and non-ASCII bytes. An empty argument prints nothing.
    const std::pair<const char *, const char *> cases[] = {
        { "-i", "-i" },
        { "in_file-1.wav", "in_file-1.wav" },
        { "a b", "\"a b\"" },
        { "a\tb", "\"a\\x09b\"" },
        { "\"$\\`", "\"\\\"\\$\\\\\\`\"" },
        { "\x7f\x80\xff", "\"\\x7f\\x80\\xff\"" },
        { "100%", "\"100%\"" },
        { "", "" },
    };
    for (auto [in, out] : cases) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        cmd_dump_argument(f, in);
        // buf and size are only settled once the stream is flushed or closed, so this has to come
        // before they are read. The buffer comes from the C library, hence free and not mx_free.
        fclose(f);
        EXPECT_EQ(std::string(buf, size), out) << in;
        free(buf);
    }
}

struct FileTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/korvid-parser-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void write(const std::string &name, const std::string &text)
    {
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before a test opens it.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
};

TEST_F(FileTest, ReadWholeFileTerminatesTheContents)
{
    // The explicit length keeps the embedded zero byte, where a plain literal would stop at ab.
    write("a.bin", std::string("ab\0c", 4));
    write("empty", "");
    char *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(cmd_read_whole_file((dir + "/a.bin").c_str(), &buf, &size), 0);
    EXPECT_EQ(size, 4u);
    // Reads one byte past the reported size to see the terminator, which size does not count.
    EXPECT_EQ(std::string(buf, 5), std::string("ab\0c\0", 5));
    mx_freep(&buf);
    ASSERT_EQ(cmd_read_whole_file((dir + "/empty").c_str(), &buf, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf[0], '\0');
    mx_freep(&buf);
    EXPECT_EQ(cmd_read_whole_file((dir + "/missing").c_str(), &buf, &size), MXERROR(ENOENT));
    // Only the sign is checked here, not which error a directory gives.
    EXPECT_LT(cmd_read_whole_file(dir.c_str(), &buf, &size), 0) << "a directory";
}

TEST_F(FileTest, KvpresetLooksInTheDataDirectoryThenHome)
{
    std::system(("mkdir -p '" + dir + "/data' '" + dir + "/home/.korvid'").c_str());
    write("data/fast.kvpreset", "b=1\n");
    write("home/.korvid/libx264-slow.kvpreset", "b=2\n");
    setenv("KORVID_DATADIR", (dir + "/data").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    char path[1000];
    // The data directory holds no libx264 variant, so the plain name is accepted there even though
    // a codec was given.
    FILE *f = cmd_open_kvpreset(path, sizeof(path), "fast", 0, "libx264");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(path), dir + "/data/fast.kvpreset");
    fclose(f);
    // This preset exists only in the home directory and only with the codec prefix, which is why
    // the same lookup without a codec fails below.
    f = cmd_open_kvpreset(path, sizeof(path), "slow", 0, "libx264");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(path), dir + "/home/.korvid/libx264-slow.kvpreset");
    fclose(f);
    EXPECT_EQ(cmd_open_kvpreset(path, sizeof(path), "slow", 0, nullptr), nullptr);
    // With 1 as the fourth argument the name is taken as a path and opened directly.
    f = cmd_open_kvpreset(path, sizeof(path), (dir + "/data/fast.kvpreset").c_str(), 1, nullptr);
    ASSERT_NE(f, nullptr);
    fclose(f);
}

} // namespace

namespace {

TEST_F(FileTest, MxpresetTriesTheCodecVariantFirstInEachDirectory)
{
    mx_register_all();
    std::system(("mkdir -p '" + dir + "/data' '" + dir + "/home/.mxconv'").c_str());
    write("data/fast.mxpreset", "data\n");
    write("home/.mxconv/libvpx-fast.mxpreset", "home codec\n");
    write("home/.mxconv/slow.mxpreset", "home\n");
    setenv("MXCONV_DATADIR", (dir + "/data").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    // Each row pairs a preset name and codec with the expected contents. The second half of the
    // expected pair is unused.
    const std::pair<const char *, const char *> cases[][2] = {
        { { "fast", nullptr }, { "data\n", nullptr } },
        { { "fast", "libvpx" }, { "data\n", nullptr } },
        { { "slow", "libvpx" }, { "home\n", nullptr } },
    };
    for (const auto &c : cases) {
        MxIOContext *pb = nullptr;
        ASSERT_EQ(cmd_open_mxpreset(&pb, c[0].first, c[0].second), 0) << c[0].first;
        unsigned char buf[32] = {};
        int n = mxio_read(pb, buf, sizeof(buf));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n > 0 ? n : 0), c[1].first) << c[0].first;
        mxio_close(pb);
    }
    // The top directory contains only subdirectories, so the search moves on to HOME and finds the
    // codec variant there.
    setenv("MXCONV_DATADIR", dir.c_str(), 1);
    MxIOContext *pb = nullptr;
    EXPECT_EQ(cmd_open_mxpreset(&pb, "fast", "libvpx"), 0) << "found under HOME with the codec name";
    mxio_close(pb);
    EXPECT_LT(cmd_open_mxpreset(&pb, "none", "libvpx"), 0);
    // pb still held the closed context before the failed call, so this shows that a failed open
    // clears it.
    EXPECT_EQ(pb, nullptr);
}

TEST(InterruptCallback, AsksToStopFromTheSecondSignalOn)
{
    // A first signal leaves blocking calls running: the callback returns 0 for counts 0 and 1, and
    // 1 from 2 upwards.
    for (int n : { 0, 1, 2, 3 }) {
        received_nb_signals = n;
        EXPECT_EQ(tool_int_cb.callback(tool_int_cb.opaque), n > 1) << n;
    }
    // The counter is global, and left at 3 it would make later I/O in this process look
    // interrupted.
    received_nb_signals = 0;
}

} // namespace
