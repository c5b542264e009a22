// Option system: every type set from text and read back, ranges and their
// messages, unchanged values after failures, defaults, children, the help
// listing, dictionaries and key=value strings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Drives the option system through a made-up object whose fields are described by an option table.
// The table gives each option a type, an offset, a default and a range; a class descriptor ties
// the table to the object and leads on to a child object with a table of its own. The Opt fixture
// applies the defaults, and the tests then set values by name, read them back as text and compare
// the result, the stored fields and the log. Log output reaches the tests through a global
// callback and a global line list, which the fixture installs before each test and removes
// afterwards.
struct Child {
    const MxClass *klass;
    int depth;
};

struct TestObj {
    // Must stay the first member: the option functions receive an untyped pointer and find the
    // class through it. That is also why the tests can pass the address of a bare class pointer in
    // place of an object.
    const MxClass *klass;
    int flags;
    int num;
    int signed_num;
    int64_t big;
    double dbl;
    float flt;
    // Heap text set by the option code and released by mx_opt_free in TearDown.
    char *str;
    MxRational q;
    uint8_t *bin;
    // Has no option of its own. The "bin" option knows just the offset of the pointer, and the
    // length is written to the int that follows it, so the two must stay adjacent and in this
    // order.
    int bin_len;
    int pix_fmt;
    // The single "size" option points at width and fills both, so height has to follow directly.
    int width, height;
    int sample_fmt;
    MxRational rate;
    int64_t duration;
    uint8_t color[4];
    int64_t layout;
    // Not an option either; searches reach it through the class callbacks below. The fixture owns
    // the object.
    Child *child;
};

constexpr int kFlagA = 1, kFlagB = 2, kFlagC = 4;
constexpr int E = MX_OPT_FLAG_ENCODING_PARAM, D = MX_OPT_FLAG_DECODING_PARAM, V = MX_OPT_FLAG_VIDEO_PARAM,
              A = MX_OPT_FLAG_AUDIO_PARAM;

// The table holds offsets and not addresses, so one constant table can serve any number of TestObj
// instances.
#define OFF(x) static_cast<int>(offsetof(TestObj, x))

// Columns are name, help, offset, type, default, minimum, maximum, flags and unit. The default has
// to use the union member its type reads: dbl for plain numbers, str for values parsed from text,
// i64 for the duration, sample format and layout rows. CONST rows store nothing in the object;
// they name a value for the options sharing their unit, so "half" means 50 for "num". The row with
// a null name ends the table.
const MxOption test_options[] = {
    {"flags", "flag set", OFF(flags), MX_OPT_TYPE_FLAGS, {.dbl = kFlagB | kFlagC}, INT32_MIN, INT32_MAX, E | V, "fl"},
    {"a", "bit a", 0, MX_OPT_TYPE_CONST, {.dbl = kFlagA}, INT32_MIN, INT32_MAX, E | V, "fl"},
    {"b", nullptr, 0, MX_OPT_TYPE_CONST, {.dbl = kFlagB}, INT32_MIN, INT32_MAX, E | V, "fl"},
    {"c", "bit c", 0, MX_OPT_TYPE_CONST, {.dbl = kFlagC}, INT32_MIN, INT32_MAX, D, "fl"},
    {"num", "an int", OFF(num), MX_OPT_TYPE_INT, {.dbl = 10}, 0, 100, E | A, "numu"},
    {"half", nullptr, 0, MX_OPT_TYPE_CONST, {.dbl = 50}, 0, 0, E | A, "numu"},
    {"signed", nullptr, OFF(signed_num), MX_OPT_TYPE_INT, {.dbl = -5}, -1000, 1000, D},
    {"big", nullptr, OFF(big), MX_OPT_TYPE_INT64, {.dbl = 1e15}, 0, 9e18, D},
    {"dbl", nullptr, OFF(dbl), MX_OPT_TYPE_DOUBLE, {.dbl = 0.25}, -1e9, 1e9, D},
    {"flt", nullptr, OFF(flt), MX_OPT_TYPE_FLOAT, {.dbl = 1.5}, -10, 10, D},
    {"str", nullptr, OFF(str), MX_OPT_TYPE_STRING, {.str = "hello"}, 0, 0, D},
    {"q", nullptr, OFF(q), MX_OPT_TYPE_RATIONAL, {.dbl = 0.75}, 0, 1e9, D},
    {"bin", nullptr, OFF(bin), MX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, D},
    {"pix_fmt", nullptr, OFF(pix_fmt), MX_OPT_TYPE_PIXEL_FMT, {.str = "rgb24"}, 0, 0, D},
    {"size", nullptr, OFF(width), MX_OPT_TYPE_IMAGE_SIZE, {.str = "vga"}, 0, 0, D},
    {"sample_fmt", nullptr, OFF(sample_fmt), MX_OPT_TYPE_SAMPLE_FMT, {.i64 = 1}, 0, 0, D},
    {"rate", nullptr, OFF(rate), MX_OPT_TYPE_VIDEO_RATE, {.str = "pal"}, 0, 1000, D},
    {"duration", nullptr, OFF(duration), MX_OPT_TYPE_DURATION, {.i64 = 5000000}, -1e12, 1e12, D},
    {"color", nullptr, OFF(color), MX_OPT_TYPE_COLOR, {.str = "Black"}, 0, 0, D},
    {"layout", nullptr, OFF(layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 3}, 0, 1e18, D},
    {nullptr},
};

#define CHILD_OFF(x) static_cast<int>(offsetof(Child, x))
const MxOption child_options[] = {
    {"depth", nullptr, CHILD_OFF(depth), MX_OPT_TYPE_INT, {.dbl = 3}, 0, 10, D},
    {nullptr},
};

const MxClass child_class = {
    .class_name = "Child",
    .item_name = mx_default_item_name,
    .options = child_options,
    .version = MX_CLASS_VERSION,
};

// Iterator over child objects: a null prev asks for the first child, any other prev ends the walk
// because there is just one.
void *test_child_next(void *obj, void *prev)
{
    auto *t = static_cast<TestObj *>(obj);
    return prev ? nullptr : t->child;
}

// The same walk over classes instead of objects, for searches that have no live object to follow.
const MxClass *test_child_class_next(const MxClass *prev)
{
    return prev ? nullptr : &child_class;
}

// Both child callbacks are needed: child_next leads to the "depth" field of a real object,
// child_class_next to its description when there is just a class.
const MxClass test_class = {
    .class_name = "TestObj",
    .item_name = mx_default_item_name,
    .options = test_options,
    .version = MX_CLASS_VERSION,
    .child_next = test_child_next,
    .child_class_next = test_child_class_next,
};

// The log callback has no parameter for the fixture, so the current test's list is reached through
// this pointer. It is null between tests, and capture then drops the message.
std::vector<std::string> *g_lines = nullptr;

// Keeps messages up to info level, so debug output doesn't disturb the exact log comparisons. Text
// past 1023 characters would be cut off by the buffer.
void capture(void *, int level, const char *fmt, va_list vl)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    if (g_lines && level <= MX_LOG_INFO)
        g_lines->push_back(buf);
}

class Opt : public testing::Test {
protected:
    // The class pointers must be set before the defaults are applied, because the option table is
    // found through them. The child gets its own call. The log is cleared last so that each test
    // starts with an empty one.
    void SetUp() override
    {
        g_lines = &m_log;
        mx_log_set_callback(capture);
        m_child.klass = &child_class;
        m_obj.klass = &test_class;
        m_obj.child = &m_child;
        mx_opt_set_defaults(&m_obj);
        mx_opt_set_defaults(&m_child);
        m_log.clear();
    }
    // The options are freed while the capture callback is still valid. g_lines must be cleared
    // because m_log is destroyed with the fixture.
    void TearDown() override
    {
        mx_opt_free(&m_obj);
        mx_log_set_callback(mx_log_default_callback);
        g_lines = nullptr;
    }
    // mx_opt_get hands over an allocated string, which is copied and freed here. A failure comes
    // back as text such as "error -22", so it shows up in a comparison and doesn't need separate
    // handling.
    std::string get(const char *name)
    {
        uint8_t *s = nullptr;
        int ret = mx_opt_get(&m_obj, name, 0, &s);
        if (ret < 0)
            return "error " + std::to_string(ret);
        std::string out(reinterpret_cast<char *>(s));
        mx_free(s);
        return out;
    }
    // Every option's value as text.
    std::string snapshot()
    {
        std::string s;
        // Passing null fetches the first option, and null comes back after the last. Constants are
        // skipped because they have no value in the object and can't be found by name without
        // their unit.
        for (const MxOption *o = nullptr; (o = mx_opt_next(&m_obj, o));)
            if (o->type != MX_OPT_TYPE_CONST)
                s += std::string(o->name) + "=" + get(o->name) + ";";
        return s;
    }
    // Joins the messages without a separator, as the expected messages carry their own newline.
    std::string log() const
    {
        std::string s;
        for (const auto &l : m_log)
            s += l;
        return s;
    }

    // Value-initialised so that the string and binary pointers are null before the defaults are
    // applied.
    TestObj m_obj = {};
    Child m_child = {};
    std::vector<std::string> m_log;
};

TEST_F(Opt, DefaultsOfEveryType)
{
    // Given in the table as 2 | 4 = 6.
    EXPECT_EQ(m_obj.flags, kFlagB | kFlagC);
    EXPECT_EQ(m_obj.num, 10);
    EXPECT_EQ(m_obj.signed_num, -5);
    EXPECT_EQ(m_obj.big, 1000000000000000LL);
    EXPECT_EQ(m_obj.dbl, 0.25);
    EXPECT_EQ(m_obj.flt, 1.5f);
    EXPECT_STREQ(m_obj.str, "hello");
    // The default is the double 0.75 and is stored as the fraction 3/4.
    EXPECT_EQ(m_obj.q.num, 3);
    EXPECT_EQ(m_obj.q.den, 4);
    EXPECT_EQ(m_obj.bin, nullptr);
    EXPECT_EQ(m_obj.pix_fmt, 2);
    // The name "vga" is resolved to 640x480 and fills both fields from one option.
    EXPECT_EQ(m_obj.width, 640);
    EXPECT_EQ(m_obj.height, 480);
    EXPECT_EQ(m_obj.sample_fmt, 1);
    EXPECT_EQ(m_obj.rate.num, 25);
    EXPECT_EQ(m_obj.duration, 5000000);
    // "Black" names no alpha, so the colour is fully opaque.
    EXPECT_EQ(m_obj.color[3], 255);
    EXPECT_EQ(m_obj.layout, 3);
    EXPECT_EQ(m_child.depth, 3);
}

TEST_F(Opt, SetAndGetEveryTypeAsText)
{
    struct Case {
        const char *name;
        const char *value;
        // The normalised form, which often differs from the input: "hd720" reads back as
        // "1280x720".
        const char *readback;
    };
    // Rows run in order on one object, and some depend on the row before. Flag text without a
    // leading sign replaces the value, so "a" turns the default 6 into 1. A leading sign changes
    // the stored value: after "a+b" gives 3, "+c-a" gives (3 | 4) without 1, which is 6. Integers
    // round to nearest with halves going to even, so 2.5 becomes 2 and 3.5 becomes 4. For the
    // colour, alpha 0.5 * 255 = 127.5 is cut to 127, hex 7f.
    const Case cases[] = {
        {"flags", "a", "0x00000001"},
        {"flags", "a+b", "0x00000003"},
        {"flags", "+c-a", "0x00000006"},
        {"flags", "none", "0x00000000"},
        {"num", "max", "100"},
        {"num", "min", "0"},
        {"num", "10+5", "15"},
        {"num", "half", "50"},
        {"num", "half+1", "51"},
        {"num", "default", "10"},
        {"num", "2.5", "2"},
        {"num", "3.5", "4"},
        {"num", "PI*10", "31"},
        {"num", "1k/20", "50"},
        {"signed", "-3", "-3"},
        {"signed", "QP2LAMBDA", "118"},
        {"signed", "-3-4", "-7"},
        {"big", "8e18", "8000000000000000000"},
        {"dbl", "-1.5", "-1.500000"},
        {"dbl", "E", "2.718282"},
        {"flt", "0.125", "0.125000"},
        {"str", "any text", "any text"},
        {"q", "0.5", "1/2"},
        {"q", "30000/1001", "30000/1001"},
        {"bin", "0a1B", "0A1B"},
        {"bin", "", ""},
        {"pix_fmt", "100", "?"},
        {"pix_fmt", "yuv420p", "yuv420p"},
        {"pix_fmt", "rgb32", "bgra"},
        {"pix_fmt", "0x02", "rgb24"},
        {"size", "hd720", "1280x720"},
        {"size", "320x240", "320x240"},
        {"sample_fmt", "fltp", "fltp"},
        {"sample_fmt", "4", "dbl"},
        {"rate", "ntsc", "30000/1001"},
        {"rate", "29.97", "2997/100"},
        {"duration", "1:02:03.5", "3723.500000"},
        {"duration", "-10", "-10.000000"},
        {"color", "red@0.5", "0xff00007f"},
        {"layout", "5.1", "0x3f"},
        {"layout", "FL+FR", "0x3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mx_opt_set(&m_obj, c.name, c.value, 0), 0) << c.name << "=" << c.value << ": " << log();
        EXPECT_EQ(get(c.name), c.readback) << c.name << "=" << c.value;
    }
    // The last "bin" row set an empty string, which must reset the length as well as the text.
    EXPECT_EQ(m_obj.bin_len, 0);
    ASSERT_EQ(mx_opt_set(&m_obj, "bin", "0a1B", 0), 0);
    // Two hex digits make one byte, and either letter case is accepted.
    ASSERT_EQ(m_obj.bin_len, 2);
    EXPECT_EQ(m_obj.bin[0], 0x0A);
    EXPECT_EQ(m_obj.bin[1], 0x1B);
    // Null is a legal value for a string option and is stored as null, though it reads back as
    // empty text. For "num" the same call is an error.
    ASSERT_EQ(mx_opt_set(&m_obj, "str", nullptr, 0), 0);
    EXPECT_EQ(m_obj.str, nullptr);
    EXPECT_EQ(get("str"), "");
    // None of the sets so far may have logged anything, even where an unusual spelling was
    // accepted.
    EXPECT_TRUE(m_log.empty()) << log();

    // Text read back from mx_opt_get sets the same value again.
    for (const char *name : {"flags", "num", "big", "dbl", "q", "bin", "pix_fmt", "size", "sample_fmt", "rate",
                             "duration", "color", "layout"}) {
        std::string text = get(name);
        EXPECT_EQ(mx_opt_set(&m_obj, name, text.c_str(), 0), 0) << name << "=" << text << ": " << log();
        EXPECT_EQ(get(name), text) << name;
    }
}

TEST_F(Opt, BadValuesLeaveTheStoredValue)
{
    struct Case {
        const char *name;
        const char *value;
        int ret;
        // Null means the log is not compared for that row, while an empty string demands that
        // nothing was logged.
        const char *message;
    };
    // The error code separates the stages. Text that can't be parsed gives EINVAL, while text that
    // parses to a value outside the range gives ERANGE: "1/0" evaluates to infinity and "all" to
    // -1, and both fail on the range. A rate of -1 is refused by the parser, 2000 by the option's
    // maximum of 1000. The constant "a" counts as not found because it is not an option that can
    // be set. Rejected binary text logs nothing.
    const Case cases[] = {
        {"num", "101", MXERROR(ERANGE), "Value 101.000000 for parameter 'num' out of range\n"},
        {"num", "-1", MXERROR(ERANGE), "Value -1.000000 for parameter 'num' out of range\n"},
        {"num", "50+60", MXERROR(ERANGE), "Value 110.000000 for parameter 'num' out of range\n"},
        {"num", "1e-5", MXERROR(EINVAL), nullptr},
        {"num", "foo", MXERROR(EINVAL),
         "Undefined constant or missing '(' in 'foo'\nUnable to parse option value \"foo\"\n"},
        {"num", "5+foo", MXERROR(EINVAL),
         "Undefined constant or missing '(' in 'foo'\nUnable to parse option value \"foo\"\n"},
        {"num", "", MXERROR(EINVAL), "Undefined constant or missing '(' in ''\nUnable to parse option value \"\"\n"},
        {"num", "1/0", MXERROR(ERANGE), "Value inf for parameter 'num' out of range\n"},
        {"num", "all", MXERROR(ERANGE), "Value -1.000000 for parameter 'num' out of range\n"},
        {"flags", "+a+nosuch", MXERROR(EINVAL),
         "Undefined constant or missing '(' in 'nosuch'\nUnable to parse option value \"nosuch\"\n"},
        {"flt", "11", MXERROR(ERANGE), "Value 11.000000 for parameter 'flt' out of range\n"},
        {"q", "-1", MXERROR(ERANGE), "Value -1.000000 for parameter 'q' out of range\n"},
        {"bin", "abc", MXERROR(EINVAL), ""},
        {"bin", "zz", MXERROR(EINVAL), ""},
        {"pix_fmt", "yuv420px", MXERROR(EINVAL), "Unable to parse option value \"yuv420px\" as pixel format\n"},
        {"pix_fmt", "301", MXERROR(EINVAL), "Unable to parse option value \"301\" as pixel format\n"},
        {"pix_fmt", "2x", MXERROR(EINVAL), "Unable to parse option value \"2x\" as pixel format\n"},
        {"size", "0x480", MXERROR(EINVAL), "Unable to parse option value \"0x480\" as image size\n"},
        {"sample_fmt", "s17", MXERROR(EINVAL), "Unable to parse option value \"s17\" as sample format\n"},
        {"rate", "-1", MXERROR(EINVAL), "Unable to parse option value \"-1\" as video rate\n"},
        {"rate", "2000", MXERROR(ERANGE), "Value 2000.000000 for parameter 'rate' out of range\n"},
        {"duration", "abc", MXERROR(EINVAL), "Unable to parse option value \"abc\" as duration\n"},
        {"color", "nocolor", MXERROR(EINVAL),
         "Cannot find color 'nocolor'\nUnable to parse option value \"nocolor\" as color\n"},
        {"layout", "FL+bogus", MXERROR(EINVAL), "Unable to parse option value \"FL+bogus\" as channel layout\n"},
        {"nosuch", "1", MXERROR_OPTION_NOT_FOUND, ""},
        {"a", "1", MXERROR_OPTION_NOT_FOUND, ""},
        {"num", nullptr, MXERROR(EINVAL), ""},
    };
    // Gives "bin" some content first, so that a failed set which dropped the old bytes would
    // change the snapshot.
    ASSERT_EQ(mx_opt_set(&m_obj, "bin", "c0ffee", 0), 0);
    ASSERT_EQ(mx_opt_set(&m_obj, "flags", "a", 0), 0);
    for (const auto &c : cases) {
        // Covers every option and not just the one being set, so a stray write to a neighbouring
        // field is noticed too.
        std::string before = snapshot();
        m_log.clear();
        EXPECT_EQ(mx_opt_set(&m_obj, c.name, c.value, 0), c.ret) << c.name << "=" << (c.value ? c.value : "NULL");
        // Copied before the second snapshot, so that the comparison sees just the messages of the
        // failing call.
        std::string log_text = log();
        EXPECT_EQ(snapshot(), before) << c.name << "=" << (c.value ? c.value : "NULL");
        if (c.message) {
            EXPECT_EQ(log_text, c.message) << c.name << "=" << (c.value ? c.value : "NULL");
        }
    }

    // Numeric setters check the range as well.
    m_log.clear();
    EXPECT_EQ(mx_opt_set_int(&m_obj, "num", 101, 0), MXERROR(ERANGE));
    // NaN compares false with both bounds, so a test of the form "below minimum or above maximum"
    // would let it through.
    EXPECT_EQ(mx_opt_set_double(&m_obj, "num", NAN, 0), MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set_double(&m_obj, "dbl", 2e9, 0), MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set_q(&m_obj, "q", mx_make_q(-1, 2), 0), MXERROR(ERANGE));
    // The option exists but has the wrong type for a number, which is a different error from an
    // unknown name, tested next.
    EXPECT_EQ(mx_opt_set_int(&m_obj, "str", 0, 0), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_set_int(&m_obj, "nosuch", 1, 0), MXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(m_obj.num, 10);
}

TEST_F(Opt, NumericSettersAndGetters)
{
    EXPECT_EQ(mx_opt_set_int(&m_obj, "num", 42, 0), 0);
    EXPECT_EQ(mx_opt_set_double(&m_obj, "dbl", 0.1, 0), 0);
    EXPECT_EQ(mx_opt_set_q(&m_obj, "q", mx_make_q(2, 3), 0), 0);
    // An integer written to a rational option gets the denominator 1.
    EXPECT_EQ(mx_opt_set_int(&m_obj, "q", 7, 0), 0);
    EXPECT_EQ(m_obj.q.num, 7);
    EXPECT_EQ(m_obj.q.den, 1);
    EXPECT_EQ(mx_opt_set_double(&m_obj, "q", 0.5, 0), 0);
    EXPECT_EQ(m_obj.q.num, 1);
    EXPECT_EQ(m_obj.q.den, 2);
    const uint8_t bytes[] = {1, 2, 255};
    EXPECT_EQ(mx_opt_set_bin(&m_obj, "bin", bytes, 3, 0), 0);
    EXPECT_EQ(get("bin"), "0102FF");
    EXPECT_EQ(mx_opt_set_bin(&m_obj, "num", bytes, 3, 0), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_set_image_size(&m_obj, "size", 16, 9, 0), 0);
    EXPECT_EQ(get("size"), "16x9");
    // Durations are stored in microseconds but read back as seconds, so 1500000 becomes 1.500000.
    EXPECT_EQ(mx_opt_set_int(&m_obj, "duration", 1500000, 0), 0);
    EXPECT_EQ(get("duration"), "1.500000");

    int64_t i = 0;
    double d = 0;
    MxRational q = {};
    EXPECT_EQ(mx_opt_get_int(&m_obj, "num", 0, &i), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(mx_opt_get_double(&m_obj, "dbl", 0, &d), 0);
    // Exact comparison is valid because the value goes in and out as a double with no text
    // conversion between.
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(mx_opt_get_q(&m_obj, "num", 0, &q), 0);
    EXPECT_EQ(q.num, 42);
    EXPECT_EQ(q.den, 1);
    // The double 0.1 is not exactly one tenth; the conversion must still find the simple fraction
    // 1/10.
    EXPECT_EQ(mx_opt_get_q(&m_obj, "dbl", 0, &q), 0);
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 10);
    EXPECT_EQ(mx_opt_get_double(&m_obj, "q", 0, &d), 0);
    EXPECT_EQ(d, 0.5);
    // A pixel format is stored as an int but can't be read as a number.
    EXPECT_EQ(mx_opt_get_int(&m_obj, "pix_fmt", 0, &i), MXERROR(EINVAL));
    // The numeric getters report an unknown name as plain -1, unlike the setters and mx_opt_get.
    EXPECT_EQ(mx_opt_get_int(&m_obj, "nosuch", 0, &i), -1);
    EXPECT_EQ(mx_get_double(&m_obj, "flt", nullptr), 1.5);
    // This getter has no error code, so NaN stands for failure. NaN is unequal to itself, hence
    // isnan.
    EXPECT_TRUE(std::isnan(mx_get_double(&m_obj, "nosuch", nullptr)));

    EXPECT_NE(mx_opt_flag_is_set(&m_obj, "flags", "b"), 0);
    EXPECT_EQ(mx_opt_flag_is_set(&m_obj, "flags", "a"), 0);
    // Zero covers more than a cleared bit: an unknown flag name and, in the next check, an option
    // that is not a flag set give it as well.
    EXPECT_EQ(mx_opt_flag_is_set(&m_obj, "flags", "nosuch"), 0);
    EXPECT_EQ(mx_opt_flag_is_set(&m_obj, "num", "a"), 0);
    EXPECT_EQ(get("nosuch"), "error " + std::to_string(MXERROR_OPTION_NOT_FOUND));

    // The eval functions parse like the setter but write only their output.
    const MxOption *fo = mx_opt_find(&m_obj, "flags", nullptr, 0, 0);
    ASSERT_NE(fo, nullptr);
    // Starts at 1 to show which value the signs apply to. From here "+b-a" gives (1 | 2) without
    // 1, which is 2; starting from the object's own flags, 6, it would give 6.
    int flags = kFlagA;
    EXPECT_EQ(mx_opt_eval_flags(&m_obj, fo, "+b-a", &flags), 0);
    EXPECT_EQ(flags, kFlagB);
    // On failure the output keeps its previous value.
    EXPECT_EQ(mx_opt_eval_flags(&m_obj, fo, "+nosuch", &flags), MXERROR(EINVAL));
    EXPECT_EQ(flags, kFlagB);
    EXPECT_EQ(m_obj.flags, kFlagB | kFlagC);
    int n = 0;
    // The eval function must match the option's type, and this is a flag option.
    EXPECT_EQ(mx_opt_eval_int(&m_obj, fo, "1", &n), MXERROR(EINVAL));
    const MxOption *qo = mx_opt_find(&m_obj, "q", nullptr, 0, 0);
    EXPECT_EQ(mx_opt_eval_q(&m_obj, qo, "0.25", &q), 0);
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 4);
}

TEST_F(Opt, DefaultsMaskAndBadDefaults)
{
    struct BadObj {
        const MxClass *klass;
        int enc, dec, outside;
    };
    static const MxOption bad_options[] = {
        {"enc", nullptr, offsetof(BadObj, enc), MX_OPT_TYPE_INT, {.dbl = 7}, 0, 10, E},
        {"dec", nullptr, offsetof(BadObj, dec), MX_OPT_TYPE_INT, {.dbl = 9}, 0, 10, D},
        {"outside", nullptr, offsetof(BadObj, outside), MX_OPT_TYPE_INT, {.dbl = 11}, 0, 10, D},
        {nullptr},
    };
    static const MxClass bad_class = {.class_name = "Bad", .item_name = mx_default_item_name, .options = bad_options,
                                      .version = MX_CLASS_VERSION};
    // The -1 in each field marks a default that was not written.
    BadObj obj = {&bad_class, -1, -1, -1};
    // The first D is the mask and the second the value the masked flags must have, so "enc" is
    // passed over. "outside" matches, but its default 11 exceeds its maximum 10; it is refused
    // like any other value and the field keeps -1.
    mx_opt_set_defaults2(&obj, D, D);
    EXPECT_EQ(obj.enc, -1);
    EXPECT_EQ(obj.dec, 9);
    EXPECT_EQ(obj.outside, -1);
    EXPECT_EQ(log(), "Value 11.000000 for parameter 'outside' out of range\n");
    // Without a mask "enc" is included too.
    mx_opt_set_defaults(&obj);
    EXPECT_EQ(obj.enc, 7);
}

TEST_F(Opt, ChildrenAndClassSearch)
{
    void *target = nullptr;
    EXPECT_EQ(mx_opt_find2(&m_obj, "depth", nullptr, 0, 0, &target), nullptr);
    const MxOption *o = mx_opt_find2(&m_obj, "depth", nullptr, 0, MX_OPT_SEARCH_CHILDREN, &target);
    ASSERT_NE(o, nullptr);
    // The search returns the object that holds the option, here the child and not the object the
    // search started from.
    EXPECT_EQ(target, &m_child);
    // Setters don't look into children unless asked, and report the name as unknown.
    EXPECT_EQ(mx_opt_set(&m_obj, "depth", "7", 0), MXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(mx_opt_set(&m_obj, "depth", "7", MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(m_child.depth, 7);
    int64_t v = 0;
    EXPECT_EQ(mx_opt_get_int(&m_obj, "depth", MX_OPT_SEARCH_CHILDREN, &v), 0);
    EXPECT_EQ(v, 7);

    // Without an object only classes are walked and no holder is returned.
    const MxClass *cls = &test_class;
    // Set to something non-null so that the null expected below proves the search cleared it.
    target = &m_obj;
    // A pointer to a class pointer looks like the start of an object, but there is nothing behind
    // it. The FAKE_OBJ flag keeps the search from treating it as a real object and calling
    // child_next on it.
    o = mx_opt_find2(&cls, "depth", nullptr, 0, MX_OPT_SEARCH_CHILDREN | MX_OPT_SEARCH_FAKE_OBJ, &target);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "depth");
    EXPECT_EQ(target, nullptr);
    // "num" exists in the class, but with no object there is no field to write to.
    EXPECT_EQ(mx_opt_set(&cls, "num", "5", MX_OPT_SEARCH_FAKE_OBJ), MXERROR_OPTION_NOT_FOUND);

    // Constants are found only with their unit; option flags must all match.
    EXPECT_EQ(mx_opt_find(&m_obj, "a", nullptr, 0, 0), nullptr);
    EXPECT_NE(mx_opt_find(&m_obj, "a", "fl", 0, 0), nullptr);
    EXPECT_EQ(mx_opt_find(&m_obj, "a", "numu", 0, 0), nullptr);
    // "num" carries E and A, so asking for both succeeds, while asking for E and D fails on the
    // missing D.
    EXPECT_NE(mx_opt_find(&m_obj, "num", nullptr, E | A, 0), nullptr);
    EXPECT_EQ(mx_opt_find(&m_obj, "num", nullptr, E | D, 0), nullptr);
    EXPECT_EQ(mx_opt_find(nullptr, "num", nullptr, 0, 0), nullptr);

    // The field's address is the object plus the table offset; a constant has no field and gives
    // null.
    EXPECT_EQ(mx_opt_ptr(&test_class, &m_obj, "num"), &m_obj.num);
    EXPECT_EQ(mx_opt_ptr(&test_class, &m_obj, "a"), nullptr);
    EXPECT_EQ(mx_opt_child_next(&m_obj, nullptr), &m_child);
    EXPECT_EQ(mx_opt_child_next(&m_obj, &m_child), nullptr);
    EXPECT_EQ(mx_opt_child_class_next(&test_class, nullptr), &child_class);
    EXPECT_EQ(mx_opt_child_class_next(&child_class, nullptr), nullptr);

    int count = 0;
    for (const MxOption *it = nullptr; (it = mx_opt_next(&m_obj, it));)
        count++;
    // Iteration includes the constants, so just the terminating row is subtracted.
    EXPECT_EQ(count, static_cast<int>(std::size(test_options)) - 1);
}

TEST_F(Opt, FlagSetsKeepTheirTopBit)
{
    // Codec flag sets reach bit 31 (closed GOP): it must be stored as that
    // bit, not clamped to INT_MAX, which would turn on every other flag.
    struct Holder {
        const MxClass *klass;
        int flags;
    };
    // The maximum has to be UINT32_MAX, since 2147483648 is 2^31, one more than INT_MAX. The table
    // holds it in a double, which represents it exactly.
    static const MxOption top_options[] = {
        {"flags", nullptr, offsetof(Holder, flags), MX_OPT_TYPE_FLAGS, {.dbl = 0}, INT32_MIN, UINT32_MAX, E, "f"},
        {"low", nullptr, 0, MX_OPT_TYPE_CONST, {.dbl = 1}, INT32_MIN, UINT32_MAX, E, "f"},
        {"top", nullptr, 0, MX_OPT_TYPE_CONST, {.dbl = 2147483648.0}, INT32_MIN, UINT32_MAX, E, "f"},
        {nullptr},
    };
    static const MxClass top_class = {.class_name = "Top", .item_name = mx_default_item_name,
                                      .options = top_options, .version = MX_CLASS_VERSION};
    Holder h = {&top_class, 0};
    ASSERT_EQ(mx_opt_set(&h, "flags", "+top", 0), 0);
    // Viewed as unsigned because the int field reads as negative once bit 31 is set.
    EXPECT_EQ(static_cast<uint32_t>(h.flags), 0x80000000u);
    // Adding to the stored value has to survive that negative reading: 0x80000000 with bit 0 added
    // must give 0x80000001.
    ASSERT_EQ(mx_opt_set(&h, "flags", "+low", 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(h.flags), 0x80000001u);
    ASSERT_EQ(mx_opt_set(&h, "flags", "-top", 0), 0);
    EXPECT_EQ(h.flags, 1);
}

TEST_F(Opt, HelpListing)
{
    // The offsets are arbitrary, because no object of this class exists and the listing prints
    // just the descriptions.
    static const MxOption help_options[] = {
        {"mode", "operating mode", 4, MX_OPT_TYPE_FLAGS, {.dbl = 0}, 0, 7, E | V, "mode"},
        {"fast", "go fast", 0, MX_OPT_TYPE_CONST, {.dbl = 1}, 0, 0, E | V, "mode"},
        {"decode_only", nullptr, 0, MX_OPT_TYPE_CONST, {.dbl = 2}, 0, 0, D, "mode"},
        {"size", nullptr, 8, MX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, 0, E | D | V | A | MX_OPT_FLAG_SUBTITLE_PARAM},
        {"gain", "audio gain", 16, MX_OPT_TYPE_DOUBLE, {.dbl = 0}, 0, 1, A},
        {nullptr},
    };
    static const MxClass help_class = {.class_name = "Helped", .item_name = mx_default_item_name,
                                       .options = help_options, .version = MX_CLASS_VERSION};
    const MxClass *cls = &help_class;
    // Shows options having a requested flag and none of the rejected ones. "size" carries E but
    // also A, so it is dropped, and "gain" has no E. Constants are listed under the option that
    // shares their unit and pass the same filter, which removes "decode_only".
    ASSERT_EQ(mx_opt_show2(&cls, nullptr, E, A), 0);
    EXPECT_EQ(log(), "Helped MxOptions:\n"
                     "-mode              <flags> E.V.. operating mode\n"
                     "   fast                    E.V.. go fast\n");
    m_log.clear();
    // One of the requested flags is enough: "mode" has neither D nor A and is still listed. The
    // letter columns have fixed places, with a dot for an absent flag.
    ASSERT_EQ(mx_opt_show2(&cls, nullptr, E | D | A, 0), 0);
    EXPECT_EQ(log(), "Helped MxOptions:\n"
                     "-mode              <flags> E.V.. operating mode\n"
                     "   fast                    E.V.. go fast\n"
                     "   decode_only             .D...\n"
                     "-size              <image_size> EDVAS\n"
                     "-gain              <double> ...A. audio gain\n");
    EXPECT_EQ(mx_opt_show2(nullptr, nullptr, E, 0), -1);
}

TEST_F(Opt, DictionaryAndOptionStrings)
{
    MxDictionary *d = nullptr;
    mx_dict_set(&d, "num", "20", 0);
    mx_dict_set(&d, "unknown", "x", 0);
    mx_dict_set(&d, "str", "from dict", 0);
    mx_dict_set(&d, "other", "y", 0);
    // Entries that match an option are applied and taken out of the dictionary. Unknown ones are
    // no error; they stay, in their original order, for the caller to deal with.
    EXPECT_EQ(mx_opt_set_dict(&m_obj, &d), 0);
    EXPECT_EQ(m_obj.num, 20);
    EXPECT_STREQ(m_obj.str, "from dict");
    ASSERT_EQ(mx_dict_count(d), 2);
    EXPECT_STREQ(d->elems[0].key, "unknown");
    EXPECT_STREQ(d->elems[1].key, "other");
    mx_dict_free(&d);

    // mx_dict_free left d null, and setting an entry on a null dictionary creates a new one.
    mx_dict_set(&d, "left", "1", 0);
    mx_dict_set(&d, "num", "500", 0);
    mx_dict_set(&d, "dbl", "3", 0);
    m_log.clear();
    // Processing stops at the first failure. "left" was already set aside as unknown and is handed
    // back, "num" is refused, and "dbl" is never applied, as its unchanged 0.25 shows. Neither
    // "num" nor "dbl" remains in the dictionary.
    EXPECT_EQ(mx_opt_set_dict(&m_obj, &d), MXERROR(ERANGE));
    EXPECT_EQ(log(), "Value 500.000000 for parameter 'num' out of range\nError setting option num to value 500.\n");
    ASSERT_EQ(mx_dict_count(d), 1);
    EXPECT_STREQ(d->elems[0].key, "left");
    EXPECT_EQ(m_obj.dbl, 0.25);
    mx_dict_free(&d);
    // A null dictionary is valid input and stays null.
    EXPECT_EQ(mx_opt_set_dict(&m_obj, &d), 0);
    EXPECT_EQ(d, nullptr);

    m_log.clear();
    // The return value is the number of pairs set. Quotes keep the ':' in the value from ending
    // the pair.
    EXPECT_EQ(mx_set_options_string(&m_obj, "num=1:str='x:y'", "=", ":"), 2);
    EXPECT_EQ(m_obj.num, 1);
    EXPECT_STREQ(m_obj.str, "x:y");
    // Spaces around keys and values are dropped, and the '+' in the flag text is left to the flag
    // parser.
    EXPECT_EQ(mx_set_options_string(&m_obj, " num = 3 , flags=a+b ", "=", ","), 2);
    EXPECT_EQ(m_obj.num, 3);
    EXPECT_EQ(m_obj.flags, kFlagA | kFlagB);
    EXPECT_EQ(mx_set_options_string(&m_obj, nullptr, "=", ":"), 0);
    EXPECT_EQ(mx_set_options_string(&m_obj, "", "=", ":"), 0);
    EXPECT_TRUE(m_log.empty()) << log();

    EXPECT_EQ(mx_set_options_string(&m_obj, "num", "=", ":"), MXERROR(EINVAL));
    // An empty key is reported with the same message as a missing separator, with nothing between
    // the quotes.
    EXPECT_EQ(mx_set_options_string(&m_obj, "=5", "=", ":"), MXERROR(EINVAL));
    EXPECT_EQ(mx_set_options_string(&m_obj, "zz=1", "=", ":"), MXERROR_OPTION_NOT_FOUND);
    // Pairs are applied as they are parsed and nothing is rolled back, so num keeps the 2 from the
    // first pair when the second fails.
    EXPECT_EQ(mx_set_options_string(&m_obj, "num=2:num=900", "=", ":"), MXERROR(ERANGE));
    EXPECT_EQ(m_obj.num, 2);
    EXPECT_EQ(log(), "Missing key or no key/value separator found after key 'num'\n"
                     "Missing key or no key/value separator found after key ''\n"
                     "Key 'zz' not found.\n"
                     "Value 900.000000 for parameter 'num' out of range\n");
}

// Unlike capture it keeps messages of any level, since the lines checked below are logged at debug
// level.
void capture_all(void *, int, const char *fmt, va_list vl)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    if (g_lines)
        g_lines->push_back(buf);
}

// Binary options hold cipher keys: their values never reach the log, not
// even at debug level, and a value that cannot be set is not shown either.
TEST_F(Opt, BinaryValuesStayOutOfTheLog)
{
    // The log level is global and the fixture restores just the callback, so it is saved here and
    // put back before the checks.
    const int level = mx_log_get_level();
    mx_log_set_level(MX_LOG_DEBUG);
    mx_log_set_callback(capture_all);
    // "num" serves as the control: its value must appear in the log, which proves that the lines
    // are recorded and that just the binary value is masked.
    EXPECT_EQ(mx_set_options_string(&m_obj, "bin=C0FFEE:num=4", "=", ":"), 2);
    MxDictionary *d = nullptr;
    // Five digits can't form whole bytes, so this value fails and takes the error message path.
    mx_dict_set(&d, "bin", "C0FFE", 0);
    EXPECT_EQ(mx_opt_set_dict(&m_obj, &d), MXERROR(EINVAL));
    mx_dict_free(&d);
    mx_log_set_level(level);
    EXPECT_NE(log().find("Setting entry with key 'bin' to value '***'\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Setting entry with key 'num' to value '4'\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Error setting option bin to value ***.\n"), std::string::npos) << log();
    // The search text is the failed value and also the start of the accepted "C0FFEE", so one
    // search covers both.
    EXPECT_EQ(log().find("C0FFE"), std::string::npos) << log();
}

} // namespace
