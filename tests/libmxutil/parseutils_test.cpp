// Parse helpers: picture sizes, frame rates, ratios, times, colours,
// tokens and URL query tags.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/parseutils.h"

namespace {

// Points at the running test's m_log and is null between tests. It is global because capture_log
// ignores its context argument and has no other way to reach the fixture.
std::vector<std::string> *g_log_lines = nullptr;

// Formats each message into a fixed buffer, so vsnprintf cuts text beyond 1023 characters, and
// keeps it only when its level number is at or below MX_LOG_INFO. With no target vector the
// message is dropped.
void capture_log(void *, int level, const char *fmt, va_list vl)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    if (g_log_lines && level <= MX_LOG_INFO)
        g_log_lines->push_back(buf);
}

class ParseUtils : public testing::Test {
protected:
    void SetUp() override
    {
        // The vector is in place before the callback is installed, and TearDown undoes the two
        // steps in reverse, so the callback is never installed while the pointer refers to a
        // finished test's log.
        g_log_lines = &m_log;
        mx_log_set_callback(capture_log);
    }
    void TearDown() override
    {
        mx_log_set_callback(mx_log_default_callback);
        g_log_lines = nullptr;
    }
    std::vector<std::string> m_log;
};

TEST_F(ParseUtils, VideoSize)
{
    struct Case {
        const char *text;
        int ret, w, h;
    };
    // Text after a complete WxH size is ignored, but a size name must match whole and in lower
    // case, so "vga2" and "HD720" fail. Rows that give only an error code leave w and h at zero,
    // and those zeros are never compared.
    const Case cases[] = {
        {"hd720", 0, 1280, 720},    {"ntsc-film", 0, 352, 240}, {"whuxga", 0, 7680, 4800},
        {"640x480", 0, 640, 480},   {"640*480", 0, 640, 480},   {"640x480 and more", 0, 640, 480},
        {"0x480", MXERROR(EINVAL)}, {"vga2", MXERROR(EINVAL)},   {"", MXERROR(EINVAL)},
        {"640x", MXERROR(EINVAL)},  {"640x-480", MXERROR(EINVAL)}, {"HD720", MXERROR(EINVAL)},
        {"99999999999x2", MXERROR(EINVAL)},
    };
    for (const auto &c : cases) {
        // -7 is a value no row expects, so finding it again after a failure shows that the width
        // was not written.
        int w = -7, h = -7;
        EXPECT_EQ(mx_parse_video_size(&w, &h, c.text), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(w, c.w) << c.text;
            EXPECT_EQ(h, c.h) << c.text;
        } else {
            EXPECT_EQ(w, -7) << c.text;
        }
    }
}

TEST_F(ParseUtils, VideoRateAndRatio)
{
    struct Case {
        const char *text;
        int ret, num, den;
    };
    // Rates come back reduced, so "50:2" is 25/1, while the decimal "29.97" becomes 2997/100 and
    // not the 30000/1001 that "ntsc" stands for. Zero, negative and zero-denominator rates are
    // refused.
    const Case rates[] = {
        {"25", 0, 25, 1},          {"29.97", 0, 2997, 100},       {"ntsc", 0, 30000, 1001},
        {"ntsc-film", 0, 24000, 1001}, {"30000/1001", 0, 30000, 1001}, {"24000:1001", 0, 24000, 1001},
        {"50:2", 0, 25, 1},        {"-1", MXERROR(EINVAL)},       {"0", MXERROR(EINVAL)},
        {"abc", MXERROR(EINVAL)},  {"25:0", MXERROR(EINVAL)},
    };
    for (const auto &c : rates) {
        MxRational r = {-7, -7};
        EXPECT_EQ(mx_parse_video_rate(&r, c.text), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(r.num, c.num) << c.text;
            EXPECT_EQ(r.den, c.den) << c.text;
        }
    }
    // The rate parser is quiet; the ratio parser logs through the evaluator.
    EXPECT_TRUE(m_log.empty());

    // This loop has to follow the check for an empty log, since its calls may add lines. Unlike a
    // rate, a ratio may be negative: "-4:6" reduces to -2/3 with the sign on the numerator.
    // Trailing text makes it fail.
    const Case ratios[] = {
        {"16:9", 0, 16, 9}, {"4:6", 0, 2, 3}, {"1.5", 0, 3, 2}, {"-4:6", 0, -2, 3},
        {"1:2x", MXERROR(EINVAL)}, {"x", MXERROR(EINVAL)},
    };
    for (const auto &c : ratios) {
        MxRational r = {-7, -7};
        EXPECT_EQ(mx_parse_ratio(&r, c.text, 255, 0, nullptr), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(r.num, c.num) << c.text;
            EXPECT_EQ(r.den, c.den) << c.text;
        } else {
            EXPECT_EQ(r.num, -7) << c.text;
        }
    }
}

TEST_F(ParseUtils, Durations)
{
    struct Case {
        const char *text;
        int ret;
        int64_t us;
    };
    // "1:02:03.5" is 3600 + 120 + 3.5 seconds, or 3723500000 microseconds. "25:00:00" counts as 25
    // seconds, not 25 hours. Digits past the sixth decimal are cut, not rounded, and a huge count
    // is clamped to 2147483647 seconds.
    const Case cases[] = {
        {"1:02:03.5", 0, 3723500000LL},
        {"-10", 0, -10000000LL},
        {"25:00:00", 0, 25000000LL},
        {"1.123456789", 0, 1123456LL},
        {"00:00:01.000001", 0, 1000001LL},
        {"-0:00:01.5", 0, -1500000LL},
        {"90s", 0, 90000000LL},
        {"99999999999", 0, 2147483647000000LL},
        {"abc", MXERROR(EINVAL), INT64_MIN},
        {"", MXERROR(EINVAL), INT64_MIN},
        {"-", MXERROR(EINVAL), INT64_MIN},
    };
    for (const auto &c : cases) {
        // A failure must overwrite this 42 with INT64_MIN, so the result is compared for good and
        // bad rows alike. The final argument of 1 asks mx_parse_time for a duration; 0 asks for a
        // date.
        int64_t t = 42;
        EXPECT_EQ(mx_parse_time(&t, c.text, 1), c.ret) << c.text;
        EXPECT_EQ(t, c.us) << c.text;
    }
}

TEST_F(ParseUtils, Dates)
{
    // UTC dates agree with the C library's timegm.
    auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, so February 2000 is stored as year
        // 100, month 1.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // Widening before the multiplication keeps the product in 64 bits; the year 9999 needs
        // about 2.5e17 microseconds.
        return static_cast<int64_t>(timegm(&tm)) * 1000000;
    };
    struct Case {
        const char *text;
        int64_t us;
    };
    // The rows cover dashed and compact dates, a space or either case of T as separator, and
    // either case of Z. The 2038 row is 2147483648 seconds, one more than a signed 32-bit count
    // can hold.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29 12:34:56Z", utc(2000, 2, 29, 12, 34, 56)},
        {"20000229T123456.5Z", utc(2000, 2, 29, 12, 34, 56) + 500000},
        {"2038-01-19t03:14:08z", utc(2038, 1, 19, 3, 14, 8)},
        {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
    };
    for (const auto &c : cases) {
        int64_t t = 0;
        EXPECT_EQ(mx_parse_time(&t, c.text, 0), 0) << c.text;
        EXPECT_EQ(t, c.us) << c.text;
    }
    for (const char *bad : {"2000-01-01T25:00:00Z", "2000-13-01 00:00:00", "yesterday", "2000-01-01T"}) {
        int64_t t = 0;
        EXPECT_EQ(mx_parse_time(&t, bad, 0), MXERROR(EINVAL)) << bad;
        EXPECT_EQ(t, INT64_MIN) << bad;
    }

    // "now" and its prefixes, including the empty text.
    for (const char *now : {"now", "NO", "n", ""}) {
        int64_t t = 0;
        // time() drops the fraction of a second, so this start is never later than the parser's
        // own clock reading. The two-second window allows for that lost fraction plus the time the
        // call takes.
        int64_t before = static_cast<int64_t>(time(nullptr)) * 1000000;
        EXPECT_EQ(mx_parse_time(&t, now, 0), 0) << now;
        EXPECT_GE(t, before) << now;
        EXPECT_LE(t, before + 2000000) << now;
    }
    // A time without a date is today at that time.
    int64_t t = 0;
    ASSERT_EQ(mx_parse_time(&t, "12:00:00Z", 0), 0);
    // Integer division by 86400 drops the time of day and leaves midnight UTC; noon is 43200000000
    // microseconds later. The clock is read after the parse, so if midnight passes in between, the
    // parsed day is yesterday, which the second alternative accepts.
    int64_t today = static_cast<int64_t>(time(nullptr)) / 86400 * 86400 * 1000000;
    EXPECT_TRUE(t == today + 43200000000LL || t == today - 86400000000LL + 43200000000LL) << t;

    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) {
        struct tm tm = {};
        tm.tm_year = static_cast<int>(rng() % 9000);
        tm.tm_mon = static_cast<int>(rng() % 12);
        // Days stop at 28 so that each one exists in every month, February included.
        tm.tm_mday = 1 + static_cast<int>(rng() % 28);
        tm.tm_hour = static_cast<int>(rng() % 24);
        tm.tm_min = static_cast<int>(rng() % 60);
        tm.tm_sec = static_cast<int>(rng() % 60);
        // timegm may normalise the struct it is given and fill in its derived fields, so each
        // function gets its own copy of the same input.
        struct tm copy = tm;
        EXPECT_EQ(mx_timegm(&tm), timegm(&copy)) << tm.tm_year << "-" << tm.tm_mon << "-" << tm.tm_mday;
    }
}

TEST_F(ParseUtils, Colors)
{
    struct Case {
        const char *text;
        int ret;
        uint8_t rgba[4];
    };
    // A fractional alpha is scaled by 255 and truncated: 0.5 gives 127.5, stored as 0x7F. A
    // hexadecimal alpha is taken as it is, up to 0xFF. Names ignore case, and six digits without
    // alpha are opaque. "#0x123456" fails because only one prefix is allowed.
    const Case cases[] = {
        {"red@0.5", 0, {0xFF, 0, 0, 0x7F}},
        {"0xFF000080", 0, {0xFF, 0, 0, 0x80}},
        {"#12345678", 0, {0x12, 0x34, 0x56, 0x78}},
        {"abcdef", 0, {0xAB, 0xCD, 0xEF, 0xFF}},
        {"LightGreen", 0, {0x90, 0xEE, 0x90, 0xFF}},
        {"lightgrey", 0, {0xD3, 0xD3, 0xD3, 0xFF}},
        {"ALICEBLUE", 0, {0xF0, 0xF8, 0xFF, 0xFF}},
        {"YellowGreen", 0, {0x9A, 0xCD, 0x32, 0xFF}},
        {"Darkorange", 0, {0xFF, 0x8C, 0x00, 0xFF}},
        {"blue@0x40", 0, {0, 0, 0xFF, 0x40}},
        {"white@1", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"#12345", MXERROR(EINVAL), {}},
        {"#0x123456", MXERROR(EINVAL), {}},
        {"#-12345", MXERROR(EINVAL), {}},
        {"0x12345g", MXERROR(EINVAL), {}},
        {"nosuchcolor", MXERROR(EINVAL), {}},
        {"red@1.5", MXERROR(EINVAL), {}},
        {"red@", MXERROR(EINVAL), {}},
        {"red@0.5x", MXERROR(EINVAL), {}},
        {"red@0x100", MXERROR(EINVAL), {}},
        {"red@nan", MXERROR(EINVAL), {}},
        {"", MXERROR(EINVAL), {}},
    };
    for (const auto &c : cases) {
        uint8_t rgba[4] = {1, 2, 3, 4};
        EXPECT_EQ(mx_parse_color(rgba, c.text, -1, nullptr), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(std::vector<int>(rgba, rgba + 4), std::vector<int>(c.rgba, c.rgba + 4)) << c.text;
        } else {
            // The extra parentheses keep the commas of the braced list from splitting the macro's
            // arguments.
            EXPECT_EQ(std::vector<int>(rgba, rgba + 4), (std::vector<int>{1, 2, 3, 4})) << c.text;
        }
    }

    // The failing rows above have already logged, so the log is emptied to let the next three
    // calls be compared line by line.
    m_log.clear();
    uint8_t rgba[4];
    EXPECT_LT(mx_parse_color(rgba, "#12345", -1, nullptr), 0);
    EXPECT_LT(mx_parse_color(rgba, "nosuchcolor", -1, nullptr), 0);
    EXPECT_LT(mx_parse_color(rgba, "red@2", -1, nullptr), 0);
    EXPECT_EQ(m_log, (std::vector<std::string>{"Invalid 0xRRGGBB[AA] color string: '12345'\n",
                                               "Cannot find color 'nosuchcolor'\n",
                                               "Invalid alpha value specifier '2' in 'red@2'\n"}));

    // slen bounds the text: nothing past it is read.
    const char unterminated[] = {'r', 'e', 'd', 'X', 'X'};
    // The block has exactly five bytes and no terminator, so a memory checker can notice a read
    // beyond it. With length 3 the text is "red"; taking in an X would make the name unknown.
    // Length 0 is an empty text and fails, whereas -1 means up to the terminator.
    char *heap = static_cast<char *>(mx_malloc(sizeof(unterminated)));
    std::memcpy(heap, unterminated, sizeof(unterminated));
    EXPECT_EQ(mx_parse_color(rgba, heap, 3, nullptr), 0);
    EXPECT_EQ(rgba[0], 0xFF);
    EXPECT_EQ(mx_parse_color(rgba, heap, 0, nullptr), MXERROR(EINVAL));
    mx_free(heap);

    // The colour itself is unpredictable, so only success is checked, and for the second name also
    // the alpha, which still comes from the text after the @.
    EXPECT_EQ(mx_parse_color(rgba, "random", -1, nullptr), 0);
    EXPECT_EQ(mx_parse_color(rgba, "BikeShed@0.0", -1, nullptr), 0);
    EXPECT_EQ(rgba[3], 0);
}

TEST_F(ParseUtils, Tokens)
{
    struct Case {
        const char *text;
        const char *term;
        const char *token;
        const char *rest;
    };
    // Spaces around a token are dropped unless quoted or escaped, and a quoted terminator does not
    // end it. An unclosed quote runs to the end of the text, a lone final backslash is kept, and
    // an empty terminator set reads everything.
    const Case cases[] = {
        {"  x\\ \\ y  ,z", ",", "x  y", ",z"},
        {"a='x:y':b", ":", "a=x:y", ":b"},
        {"'  padded  '  ;", ";", "  padded  ", ";"},
        {"'unclosed  ", ",", "unclosed  ", ""},
        {"tail\\", ",", "tail\\", ""},
        {"\t\n", ",", "", ""},
        {"plain", "", "plain", ""},
    };
    for (const auto &c : cases) {
        const char *p = c.text;
        // The token is a new allocation that the caller frees. The pointer is moved to the
        // terminator and not past it, which is why the expected rest begins with that character.
        char *tok = mx_get_token(&p, c.term);
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok, c.token) << c.text;
        EXPECT_STREQ(p, c.rest) << c.text;
        mx_free(tok);
    }
}

TEST_F(ParseUtils, InfoTags)
{
    char arg[16];
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "b", "?a=1&b=x+y"), 1);
    EXPECT_STREQ(arg, "x y");
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "a", "?a=1&b=x+y"), 1);
    EXPECT_STREQ(arg, "1");
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "c", "?a=1&b=x+y"), 0);
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "flag", "a=1&flag"), 1);
    EXPECT_STREQ(arg, "");
    // A buffer of 4 holds three characters and the terminator, so the value is cut to "123" and
    // the tag still counts as found.
    EXPECT_EQ(mx_find_info_tag(arg, 4, "a", "a=123456"), 1);
    EXPECT_STREQ(arg, "123");
    std::string long_tag(200, 't');
    // The text's tag has 200 characters and the searched one is its first 127. They are expected
    // to match, so a tag name is compared only up to that length.
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), long_tag.substr(0, 127).c_str(), (long_tag + "=v").c_str()), 1);
    EXPECT_STREQ(arg, "v");
    EXPECT_EQ(mx_find_info_tag(nullptr, 0, "a", "a=1"), 1);
}

} // namespace

namespace {

// Random texts never crash a parser and every failure is a clean EINVAL.
TEST_F(ParseUtils, RandomTextIsAcceptedOrRefused)
{
    constexpr unsigned kSeed = 99;
    static const char alphabet[] = "0123456789:.-+x*#@ TtZz'\\,=&?abcdefABCDEFnowrdl";
    std::mt19937 rng(kSeed);
    for (int i = 0; i < 3000; i++) {
        std::string s;
        // The length, 0 to 23, is drawn once when the loop starts. Subtracting 1 from sizeof
        // leaves out the alphabet's terminator, so no text contains an embedded zero.
        for (int n = static_cast<int>(rng() % 24); n > 0; n--)
            s.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
        const char *t = s.c_str();
        int w, h;
        MxRational r;
        int64_t us;
        uint8_t rgba[4];
        char arg[8];
        // All six calls run, left to right, before the first result is checked. The random length
        // of the last one goes up to 29 and can exceed the text, so the colour parser must stop at
        // the terminator too.
        for (int ret : {mx_parse_video_size(&w, &h, t), mx_parse_video_rate(&r, t), mx_parse_time(&us, t, 1),
                        mx_parse_time(&us, t, 0), mx_parse_color(rgba, t, -1, nullptr),
                        mx_parse_color(rgba, t, static_cast<int>(rng() % 30), nullptr)})
            EXPECT_TRUE(ret == 0 || ret == MXERROR(EINVAL)) << "seed " << kSeed << " text " << s << " ret " << ret;
        EXPECT_GE(mx_find_info_tag(arg, sizeof(arg), "a", t), 0);
        const char *p = t;
        // mx_get_token stops on a separator without consuming it. Without the extra step the next
        // call would return an empty token at the same place for ever; the check on *p keeps that
        // step from passing the terminator.
        while (*p) {
            char *tok = mx_get_token(&p, ",=");
            ASSERT_NE(tok, nullptr);
            mx_free(tok);
            if (*p)
                p++;
        }
    }
}

} // namespace
