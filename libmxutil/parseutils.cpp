// Text parsers for sizes, rates, ratios, times, colours, tokens and URL
// query tags.

#include "libmxutil/parseutils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/random_seed.h"

namespace kv {
namespace {

// Converts text typed by a user into sizes, rates, ratios, times, colours and tokens. The exported
// parsers first compare against fixed tables or keywords where they have them, then fall back to
// reading numbers with the small scanners of the unnamed namespace. Those scanners move the
// caller's pointer only on success, which lets a parser try one pattern after another from the
// same place. Rates build on the ratio parser, and UTC dates on mx_timegm. The tables are constant
// and no parser keeps state of its own between calls.
struct SizeAbbr {
    std::string_view abbr;
    int width, height;
};

// Searched from front to back with an exact, case-sensitive comparison, so the order is free and
// several names may share a size, as "film" and "ntsc-film" do.
constexpr SizeAbbr video_size_abbrs[] = {
    {"ntsc", 720, 480},      {"pal", 720, 576},       {"qntsc", 352, 240},    {"qpal", 352, 288},
    {"sntsc", 640, 480},     {"spal", 768, 576},      {"film", 352, 240},     {"ntsc-film", 352, 240},
    {"sqcif", 128, 96},      {"qcif", 176, 144},      {"cif", 352, 288},      {"4cif", 704, 576},
    {"16cif", 1408, 1152},   {"qqvga", 160, 120},     {"qvga", 320, 240},     {"vga", 640, 480},
    {"svga", 800, 600},      {"xga", 1024, 768},      {"uxga", 1600, 1200},   {"qxga", 2048, 1536},
    {"sxga", 1280, 1024},    {"qsxga", 2560, 2048},   {"hsxga", 5120, 4096},  {"wvga", 852, 480},
    {"wxga", 1366, 768},     {"wsxga", 1600, 1024},   {"wuxga", 1920, 1200},  {"woxga", 2560, 1600},
    {"wqsxga", 3200, 2048},  {"wquxga", 3840, 2400},  {"whsxga", 6400, 4096}, {"whuxga", 7680, 4800},
    {"cga", 320, 200},       {"ega", 640, 350},       {"hd480", 852, 480},    {"hd720", 1280, 720},
    {"hd1080", 1920, 1080},
};

struct RateAbbr {
    std::string_view abbr;
    MxRational rate;
};

// Rates are kept as exact fractions: "ntsc" is 30000/1001, about 29.97, while "film" is a plain 24
// and "ntsc-film" is 24000/1001, about 23.976.
constexpr RateAbbr video_rate_abbrs[] = {
    {"ntsc", {30000, 1001}}, {"pal", {25, 1}},  {"qntsc", {30000, 1001}}, {"qpal", {25, 1}},
    {"sntsc", {30000, 1001}}, {"spal", {25, 1}}, {"film", {24, 1}},        {"ntsc-film", {24000, 1001}},
};

// The colour is packed as 0xRRGGBB without alpha; mx_parse_color supplies 255 unless the text
// gives an alpha.
struct ColorEntry {
    std::string_view name;
    uint32_t rgb;
};

// Sorted by name, case-insensitively, for binary search.
constexpr ColorEntry color_table[] = {
    {"AliceBlue", 0xF0F8FF},          {"AntiqueWhite", 0xFAEBD7},      {"Aqua", 0x00FFFF},
    {"Aquamarine", 0x7FFFD4},         {"Azure", 0xF0FFFF},             {"Beige", 0xF5F5DC},
    {"Bisque", 0xFFE4C4},             {"Black", 0x000000},             {"BlanchedAlmond", 0xFFEBCD},
    {"Blue", 0x0000FF},               {"BlueViolet", 0x8A2BE2},        {"Brown", 0xA52A2A},
    {"BurlyWood", 0xDEB887},          {"CadetBlue", 0x5F9EA0},         {"Chartreuse", 0x7FFF00},
    {"Chocolate", 0xD2691E},          {"Coral", 0xFF7F50},             {"CornflowerBlue", 0x6495ED},
    {"Cornsilk", 0xFFF8DC},           {"Crimson", 0xDC143C},           {"Cyan", 0x00FFFF},
    {"DarkBlue", 0x00008B},           {"DarkCyan", 0x008B8B},          {"DarkGoldenRod", 0xB8860B},
    {"DarkGray", 0xA9A9A9},           {"DarkGreen", 0x006400},         {"DarkKhaki", 0xBDB76B},
    {"DarkMagenta", 0x8B008B},        {"DarkOliveGreen", 0x556B2F},    {"Darkorange", 0xFF8C00},
    {"DarkOrchid", 0x9932CC},         {"DarkRed", 0x8B0000},           {"DarkSalmon", 0xE9967A},
    {"DarkSeaGreen", 0x8FBC8F},       {"DarkSlateBlue", 0x483D8B},     {"DarkSlateGray", 0x2F4F4F},
    {"DarkTurquoise", 0x00CED1},      {"DarkViolet", 0x9400D3},        {"DeepPink", 0xFF1493},
    {"DeepSkyBlue", 0x00BFFF},        {"DimGray", 0x696969},           {"DodgerBlue", 0x1E90FF},
    {"FireBrick", 0xB22222},          {"FloralWhite", 0xFFFAF0},       {"ForestGreen", 0x228B22},
    {"Fuchsia", 0xFF00FF},            {"Gainsboro", 0xDCDCDC},         {"GhostWhite", 0xF8F8FF},
    {"Gold", 0xFFD700},               {"GoldenRod", 0xDAA520},         {"Gray", 0x808080},
    {"Green", 0x008000},              {"GreenYellow", 0xADFF2F},       {"HoneyDew", 0xF0FFF0},
    {"HotPink", 0xFF69B4},            {"IndianRed", 0xCD5C5C},         {"Indigo", 0x4B0082},
    {"Ivory", 0xFFFFF0},              {"Khaki", 0xF0E68C},             {"Lavender", 0xE6E6FA},
    {"LavenderBlush", 0xFFF0F5},      {"LawnGreen", 0x7CFC00},         {"LemonChiffon", 0xFFFACD},
    {"LightBlue", 0xADD8E6},          {"LightCoral", 0xF08080},        {"LightCyan", 0xE0FFFF},
    {"LightGoldenRodYellow", 0xFAFAD2}, {"LightGreen", 0x90EE90},      {"LightGrey", 0xD3D3D3},
    {"LightPink", 0xFFB6C1},          {"LightSalmon", 0xFFA07A},       {"LightSeaGreen", 0x20B2AA},
    {"LightSkyBlue", 0x87CEFA},       {"LightSlateGray", 0x778899},    {"LightSteelBlue", 0xB0C4DE},
    {"LightYellow", 0xFFFFE0},        {"Lime", 0x00FF00},              {"LimeGreen", 0x32CD32},
    {"Linen", 0xFAF0E6},              {"Magenta", 0xFF00FF},           {"Maroon", 0x800000},
    {"MediumAquaMarine", 0x66CDAA},   {"MediumBlue", 0x0000CD},        {"MediumOrchid", 0xBA55D3},
    {"MediumPurple", 0x9370D8},       {"MediumSeaGreen", 0x3CB371},    {"MediumSlateBlue", 0x7B68EE},
    {"MediumSpringGreen", 0x00FA9A},  {"MediumTurquoise", 0x48D1CC},   {"MediumVioletRed", 0xC71585},
    {"MidnightBlue", 0x191970},       {"MintCream", 0xF5FFFA},         {"MistyRose", 0xFFE4E1},
    {"Moccasin", 0xFFE4B5},           {"NavajoWhite", 0xFFDEAD},       {"Navy", 0x000080},
    {"OldLace", 0xFDF5E6},            {"Olive", 0x808000},             {"OliveDrab", 0x6B8E23},
    {"Orange", 0xFFA500},             {"OrangeRed", 0xFF4500},         {"Orchid", 0xDA70D6},
    {"PaleGoldenRod", 0xEEE8AA},      {"PaleGreen", 0x98FB98},         {"PaleTurquoise", 0xAFEEEE},
    {"PaleVioletRed", 0xD87093},      {"PapayaWhip", 0xFFEFD5},        {"PeachPuff", 0xFFDAB9},
    {"Peru", 0xCD853F},               {"Pink", 0xFFC0CB},              {"Plum", 0xDDA0DD},
    {"PowderBlue", 0xB0E0E6},         {"Purple", 0x800080},            {"Red", 0xFF0000},
    {"RosyBrown", 0xBC8F8F},          {"RoyalBlue", 0x4169E1},         {"SaddleBrown", 0x8B4513},
    {"Salmon", 0xFA8072},             {"SandyBrown", 0xF4A460},        {"SeaGreen", 0x2E8B57},
    {"SeaShell", 0xFFF5EE},           {"Sienna", 0xA0522D},            {"Silver", 0xC0C0C0},
    {"SkyBlue", 0x87CEEB},            {"SlateBlue", 0x6A5ACD},         {"SlateGray", 0x708090},
    {"Snow", 0xFFFAFA},               {"SpringGreen", 0x00FF7F},       {"SteelBlue", 0x4682B4},
    {"Tan", 0xD2B48C},                {"Teal", 0x008080},              {"Thistle", 0xD8BFD8},
    {"Tomato", 0xFF6347},             {"Turquoise", 0x40E0D0},         {"Violet", 0xEE82EE},
    {"Wheat", 0xF5DEB3},              {"White", 0xFFFFFF},             {"WhiteSmoke", 0xF5F5F5},
    {"Yellow", 0xFFFF00},             {"YellowGreen", 0x9ACD32},
};

// Folds ASCII letters only and does not depend on the locale. Being constexpr, it can serve the
// compile-time check of the table order as well as the lookup at run time.
constexpr char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Orders two names by their upper-case form; when one is a prefix of the other the shorter comes
// first, so "Blue" sorts before "BlueViolet". The table check and the binary search must both use
// this function, or the search could miss entries. Bytes are compared as unsigned, which puts
// non-ASCII bytes after the letters.
constexpr int casecmp(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        char x = ascii_upper(a[i]), y = ascii_upper(b[i]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Demands a strictly rising order, so a name that is repeated, even in another case, fails the
// build too. "Darkorange" fits between "DarkOliveGreen" and "DarkOrchid" only because case is
// ignored.
constexpr bool color_table_sorted()
{
    for (size_t i = 1; i < std::size(color_table); i++)
        if (casecmp(color_table[i - 1].name, color_table[i].name) >= 0)
            return false;
    return true;
}
static_assert(std::size(color_table) == 140);
static_assert(color_table_sorted(), "the colour table must be sorted for binary search");

// An empty string also counts as hexadecimal, so callers have to check the length themselves.
bool is_hex_digits(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return mx_isxdigit(static_cast<unsigned char>(c)); });
}

// Euclid's algorithm on absolute values. For 1920 and 1080 the remainders are 840, 240, 120 and 0,
// giving 120. The 64-bit type lets INT_MIN be negated without overflow. The result is 0 only when
// both inputs are 0.
int64_t gcd_abs(int64_t a, int64_t b)
{
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reads a decimal int the way "%d" does (leading blanks, a sign, digits);
// false when nothing was read or the value does not fit.
bool scan_int(const char *&p, int &out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long v = std::strtol(p, &end, 10);
    // Where long is 64 bits wide, a value such as 3000000000 is no strtol error, so the int range
    // is tested separately. On failure neither p nor out changes.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

// Reads up to len_max digits and returns their value, or -1 with p unmoved when there is no digit
// or the value is out of range. With a limit of 4, "20240115" gives 2024 and leaves "0115" for the
// next field. Fewer digits are accepted. The -1 is unambiguous because callers use ranges that
// start at 0 or above.
int date_get_num(const char *&p, int n_min, int n_max, int len_max)
{
    const char *q = p;
    int val = 0;
    for (int i = 0; i < len_max && mx_isdigit(*q); i++, q++)
        val = val * 10 + (*q - '0');
    if (q == p || val < n_min || val > n_max)
        return -1;
    p = q;
    return val;
}

// A strptime of the few patterns needed here: %H %M %S %Y %m %d %% and
// literal characters, no blank skipping. Returns the end or nullptr.
const char *small_strptime(const char *p, const char *fmt, struct tm *dt)
{
    // Fields are written to dt as they match, so a failed pattern can leave some of them changed.
    // The callers cope by trying a pattern that sets them again or by not using dt.
    for (;;) {
        char c = *fmt++;
        // The pattern is used up, which is a match even if text remains; the caller continues from
        // the returned position.
        if (c == '\0')
            return p;
        if (c == '%') {
            c = *fmt++;
            int val;
            switch (c) {
            case 'H':
                if ((val = date_get_num(p, 0, 23, 2)) < 0)
                    return nullptr;
                dt->tm_hour = val;
                // This continues the outer loop and so skips the literal comparison below. Only
                // "%%" breaks out of the switch, to have '%' itself compared with the input.
                continue;
            case 'M':
                if ((val = date_get_num(p, 0, 59, 2)) < 0)
                    return nullptr;
                dt->tm_min = val;
                continue;
            case 'S':
                if ((val = date_get_num(p, 0, 59, 2)) < 0)
                    return nullptr;
                dt->tm_sec = val;
                continue;
            case 'Y':
                if ((val = date_get_num(p, 0, 9999, 4)) < 0)
                    return nullptr;
                // struct tm counts years from 1900 and months from 0, so 2024-01 is stored as 124
                // and 0.
                dt->tm_year = val - 1900;
                continue;
            case 'm':
                if ((val = date_get_num(p, 1, 12, 2)) < 0)
                    return nullptr;
                dt->tm_mon = val - 1;
                continue;
            case 'd':
                if ((val = date_get_num(p, 1, 31, 2)) < 0)
                    return nullptr;
                dt->tm_mday = val;
                continue;
            case '%':
                break;
            default:
                return nullptr;
            }
        }
        if (c != *p)
            return nullptr;
        p++;
    }
}

} // namespace
} // namespace kv

extern "C" {

int mx_parse_ratio(MxRational *q, const char *str, int max, int log_offset, void *log_ctx)
{
    if (!q || !str)
        return MXERROR(EINVAL);
    MxRational r;
    const char *p = str;
    // The order matters: the colon is stepped over only after the numerator was read, and the
    // final test sends "16:9x" to the evaluator. A plain "24" also ends up there, since no colon
    // follows. Whatever was put in r by then is replaced by the converted value.
    if (kv::scan_int(p, r.num) && *p == ':' && (++p, kv::scan_int(p, r.den)) && *p == '\0') {
        // "num:den"
    } else {
        double d;
        int ret = mx_expr_parse_and_eval(&d, str, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         log_offset, log_ctx);
        if (ret < 0)
            return ret;
        r = mx_d2q(d, max);
    }
    // 1920:1080 has the divisor 120 and becomes 16:9. The test for g > 1 also keeps 0:0 from
    // dividing by zero. Signs stay where they were, and a zero denominator is not refused here.
    if (int64_t g = kv::gcd_abs(r.num, r.den); g > 1) {
        r.num = static_cast<int>(r.num / g);
        r.den = static_cast<int>(r.den / g);
    }
    *q = r;
    return 0;
}

int mx_parse_video_size(int *width_ptr, int *height_ptr, const char *str)
{
    if (!width_ptr || !height_ptr || !str)
        return MXERROR(EINVAL);
    for (const auto &a : kv::video_size_abbrs) {
        if (a.abbr == str) {
            *width_ptr = a.width;
            *height_ptr = a.height;
            return 0;
        }
    }
    const char *p = str;
    char *end = nullptr;
    long width = std::strtol(p, &end, 10);
    p = end;
    // Steps over the one separator character but not past the terminator. "1280x720" reads 1280,
    // skips 'x' and reads 720; for "640" the second read finds no digits and yields 0, which the
    // check below rejects.
    if (*p)
        p++;
    long height = std::strtol(p, &end, 10);
    // Text without digits yields 0 and is refused here along with negative sizes. The upper bound
    // has to be tested before the casts to int.
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
        return MXERROR(EINVAL);
    *width_ptr = static_cast<int>(width);
    *height_ptr = static_cast<int>(height);
    return 0;
}

int mx_parse_video_rate(MxRational *rate, const char *arg)
{
    if (!rate || !arg)
        return MXERROR(EINVAL);
    for (const auto &a : kv::video_rate_abbrs) {
        if (a.abbr == arg) {
            *rate = a.rate;
            return 0;
        }
    }
    // The parsed rate is written to *rate before its sign is checked, so a caller must go by the
    // return value. The sign check is needed because mx_parse_ratio accepts zero and negative
    // terms.
    int ret = mx_parse_ratio(rate, arg, 1001000, 56, nullptr);
    if (ret < 0)
        return ret;
    if (rate->num <= 0 || rate->den <= 0)
        return MXERROR(EINVAL);
    return 0;
}

time_t mx_timegm(struct tm *tm)
{
    // The fields are widened first so that the sums below are done in 64 bits. tm_mon has to be
    // within 0 to 11, because the month formula fits one year only; tm itself is not modified.
    int64_t y = static_cast<int64_t>(tm->tm_year) + 1900, m = static_cast<int64_t>(tm->tm_mon) + 1;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m < 3) {
        m += 12;
        y--;
    }
    // The month term gives the days since 1 March: 0 for March, 31 for April, 61 for May. For
    // 1970-01-01, y is 1969 and m is 13, and the sum is 1 + 306 + 718685 + 492 - 19 + 4 = 719469,
    // so subtracting that makes the epoch day 0.
    int64_t days = tm->tm_mday + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return static_cast<time_t>(days * 86400 + static_cast<int64_t>(tm->tm_hour) * 3600 +
                               static_cast<int64_t>(tm->tm_min) * 60 + tm->tm_sec);
}

int mx_parse_time(int64_t *timeval, const char *timestr, int duration)
{
    static const char *const date_fmt[] = {"%Y-%m-%d", "%Y%m%d"};
    static const char *const time_fmt[] = {"%H:%M:%S", "%H%M%S"};
    if (!timeval)
        return MXERROR(EINVAL);
    *timeval = INT64_MIN;
    if (!timestr)
        return MXERROR(EINVAL);

    time_t now = time(nullptr);
    size_t len = std::strlen(timestr);
    char lastch = len ? timestr[len - 1] : '\0';
    // A final 'z' decides both which current day fills in a missing date and how the fields become
    // seconds.
    bool is_utc = lastch == 'z' || lastch == 'Z';
    const char *p = timestr;
    const char *q = nullptr;
    struct tm dt = {};
    bool negative = false;
    int64_t t;

    if (!duration) {
        // The comparison runs over the length of the input, so "n" and "no" match as well, while a
        // longer word does not.
        if (!mx_strncasecmp(timestr, "now", len)) {
            *timeval = static_cast<int64_t>(now) * 1000000;
            return 0;
        }
        for (const char *fmt : date_fmt) {
            // Both patterns start at p. For "20240115" the first one reads the year and fails at
            // the dash, then the second reads it again from the start.
            q = kv::small_strptime(p, fmt, &dt);
            if (q)
                break;
        }
        // Without a date the current day is used. It is taken in the zone the result will be in,
        // because UTC and local time can be on different days. The clock fields are cleared so
        // that they come from the text alone.
        if (!q) {
            if (is_utc)
                gmtime_r(&now, &dt);
            else
                localtime_r(&now, &dt);
            dt.tm_hour = dt.tm_min = dt.tm_sec = 0;
        } else {
            p = q;
        }
        if (*p == 'T' || *p == 't' || *p == ' ')
            p++;
        for (const char *fmt : time_fmt) {
            q = kv::small_strptime(p, fmt, &dt);
            if (q)
                break;
        }
        // The time part is required, so a date alone is an error.
        if (!q)
            return MXERROR(EINVAL);
        // A negative value makes mktime work out whether daylight saving applies on that date; the
        // 0 from the initialiser would claim standard time.
        dt.tm_isdst = -1;
        t = is_utc ? static_cast<int64_t>(mx_timegm(&dt)) : static_cast<int64_t>(mktime(&dt));
    } else {
        if (p[0] == '-') {
            negative = true;
            ++p;
        }
        // Only the form with colons is tried, since an unbroken run of digits is a count of
        // seconds in a duration: "01:02:03" is 3723 seconds, but "010203" is 10203.
        q = kv::small_strptime(p, time_fmt[0], &dt);
        if (q) {
            t = dt.tm_hour * 3600 + dt.tm_min * 60 + dt.tm_sec;
        } else {
            char *end = nullptr;
            long secs = std::strtol(p, &end, 10);
            if (end == p)
                return MXERROR(EINVAL);
            q = end;
            // The seconds are a 32-bit long: saturate like its conversion.
            t = std::clamp<long>(secs, INT32_MIN, INT32_MAX);
        }
    }

    t *= 1000000;
    if (*q == '.') {
        q++;
        int val = 0;
        // Each digit has a tenth of the weight of the one before: ".25" adds 200000 + 50000
        // microseconds. Digits after the sixth are not read.
        for (int n = 100000; n >= 1 && mx_isdigit(*q); n /= 10, q++)
            val += n * (*q - '0');
        // The sign is applied after the fraction is added, so "-1.5" becomes -1500000 and not
        // -500000.
        t += val;
    }
    *timeval = negative ? -t : t;
    return 0;
}

int mx_parse_color(uint8_t *rgba_color, const char *color_string, int slen, void *log_ctx)
{
    if (!rgba_color || !color_string)
        return MXERROR(EINVAL);
    // A given length is an upper limit; a terminator before it still ends the text.
    std::string_view text = slen < 0 ? std::string_view(color_string)
                                     : std::string_view(color_string, strnlen(color_string, static_cast<size_t>(slen)));
    size_t hex_offset = 0;
    if (text.starts_with('#'))
        hex_offset = 1;
    else if (text.starts_with("0x"))
        hex_offset = 2;
    char color_string2[128];
    // The text is copied because it may lack a terminator and is cut at '@' below. What follows
    // the prefix is limited to 127 characters, which leaves room for the terminator.
    std::string_view body = text.substr(hex_offset, sizeof(color_string2) - 1);
    body.copy(color_string2, body.size());
    color_string2[body.size()] = '\0';

    const char *tail = nullptr;
    // Splits the copy in place: color_string2 now ends before '@', and name, created after this,
    // covers the colour part only.
    if (char *at = std::strchr(color_string2, '@')) {
        *at = '\0';
        tail = at + 1;
    }
    std::string_view name(color_string2);
    uint8_t rgba[4] = {0, 0, 0, 255};

    // One 32-bit value fills the four bytes, so alpha is random too unless an "@" part replaces
    // it.
    if (!mx_strcasecmp(color_string2, "random") || !mx_strcasecmp(color_string2, "bikeshed")) {
        uint32_t v = mx_get_random_seed();
        rgba[0] = static_cast<uint8_t>(v >> 24);
        rgba[1] = static_cast<uint8_t>(v >> 16);
        rgba[2] = static_cast<uint8_t>(v >> 8);
        rgba[3] = static_cast<uint8_t>(v);
    } else if (hex_offset || kv::is_hex_digits(name)) {
        if (!kv::is_hex_digits(name) || (name.size() != 6 && name.size() != 8)) {
            mx_log(log_ctx, MX_LOG_ERROR, "Invalid 0xRRGGBB[AA] color string: '%s'\n", color_string2);
            return MXERROR(EINVAL);
        }
        uint32_t v = static_cast<uint32_t>(std::strtoul(color_string2, nullptr, 16));
        // With eight digits the lowest byte is alpha and must be shifted out before the colour is
        // split: 11223344 sets alpha to 0x44 and leaves 0x112233.
        if (name.size() == 8) {
            rgba[3] = static_cast<uint8_t>(v);
            v >>= 8;
        }
        rgba[0] = static_cast<uint8_t>(v >> 16);
        rgba[1] = static_cast<uint8_t>(v >> 8);
        rgba[2] = static_cast<uint8_t>(v);
    } else {
        auto it = std::lower_bound(std::begin(kv::color_table), std::end(kv::color_table), name,
                                   [](const kv::ColorEntry &e, std::string_view n) { return kv::casecmp(e.name, n) < 0; });
        // lower_bound returns the first entry that is not less than the name, which for an unknown
        // colour is a neighbour or the end, so equality has to be confirmed.
        if (it == std::end(kv::color_table) || kv::casecmp(it->name, name) != 0) {
            mx_log(log_ctx, MX_LOG_ERROR, "Cannot find color '%s'\n", color_string2);
            return MXERROR(EINVAL);
        }
        rgba[0] = static_cast<uint8_t>(it->rgb >> 16);
        rgba[1] = static_cast<uint8_t>(it->rgb >> 8);
        rgba[2] = static_cast<uint8_t>(it->rgb);
    }

    if (tail) {
        const char *alpha_string = tail;
        char *end = nullptr;
        // 256 means "no valid alpha yet"; a branch that leaves it unchanged is caught by the range
        // test below.
        unsigned long alpha = 256;
        if (!std::strncmp(alpha_string, "0x", 2)) {
            // Checking the digits first means a bare "0x" is not parsed, in which case end stays
            // null and the error below follows.
            if (kv::is_hex_digits(alpha_string + 2) && alpha_string[2])
                alpha = std::strtoul(alpha_string, &end, 16);
        } else {
            double norm_alpha = std::strtod(alpha_string, &end);
            // The product is truncated, so 0.5 gives 127. A NaN fails both comparisons and leaves
            // alpha at 256.
            if (end != alpha_string && norm_alpha >= 0.0 && norm_alpha <= 1.0)
                alpha = static_cast<unsigned long>(255 * norm_alpha);
        }
        // Also refuses text after the number, as in "0.5x", and hexadecimal values above 255.
        if (!end || end == alpha_string || *end || alpha > 255) {
            mx_log(log_ctx, MX_LOG_ERROR, "Invalid alpha value specifier '%s' in '%.*s'\n", alpha_string,
                   static_cast<int>(text.size()), text.data());
            return MXERROR(EINVAL);
        }
        rgba[3] = static_cast<uint8_t>(alpha);
    }
    // The output is written only here, after the last check, so an error leaves the caller's bytes
    // as they were.
    std::memcpy(rgba_color, rgba, 4);
    return 0;
}

int mx_find_info_tag(char *arg, int arg_size, const char *tag1, const char *info)
{
    if (!tag1 || !info)
        return 0;
    const char *p = info;
    if (*p == '?')
        p++;
    for (;;) {
        // Holds 127 characters of a tag name. Further characters are dropped but still stepped
        // over, so the scan stays in step with the pairs.
        char tag[128];
        size_t tl = 0;
        while (*p != '\0' && *p != '=' && *p != '&') {
            if (tl < sizeof(tag) - 1)
                tag[tl++] = *p;
            p++;
        }
        tag[tl] = '\0';
        int al = 0;
        if (*p == '=') {
            p++;
            while (*p != '&' && *p != '\0') {
                // arg may be null when only the presence of a tag matters. '+' is the only
                // character translated; percent escapes are copied as they are.
                if (arg && al < arg_size - 1)
                    arg[al++] = *p == '+' ? ' ' : *p;
                p++;
            }
        }
        // Each pair's value goes into arg before its tag is compared, so after a result of 0 arg
        // may hold the value of some other tag. Ending the string here also empties it for a pair
        // without '='.
        if (arg && arg_size > 0)
            arg[al] = '\0';
        if (!std::strcmp(tag, tag1))
            return 1;
        if (*p != '&')
            break;
        p++;
    }
    return 0;
}

char *mx_get_token(const char **buf, const char *term)
{
    static constexpr const char *blanks = " \n\t";
    if (!buf || !*buf)
        return nullptr;
    if (!term)
        term = "";
    const char *p = *buf;
    p += std::strspn(p, blanks);
    try {
        std::string out;
        size_t keep = 0; // length that trailing-blank removal must not cut into
        // The test of *p must come first: strchr finds the terminator of term when asked for '\0',
        // so the two conditions differ in what they mean at the end of the input.
        while (*p && !std::strchr(term, *p)) {
            char c = *p++;
            // A backslash as the very last character has nothing to escape and is kept as an
            // ordinary character.
            if (c == '\\' && *p) {
                out.push_back(*p++);
                keep = out.size();
            } else if (c == '\'') {
                // Inside quotes a backslash has no special meaning and characters of term do not
                // stop the token. A quote that is not closed runs to the end of the input.
                while (*p && *p != '\'')
                    out.push_back(*p++);
                if (*p)
                    p++;
                keep = out.size();
            } else {
                out.push_back(c);
            }
        }
        // For "ab", a backslash and three blanks, the escaped blank sets keep to 3, so the other
        // two blanks are removed and the token is "ab" with one blank.
        while (out.size() > keep && std::strchr(blanks, out.back()))
            out.pop_back();
        *buf = p;
        return mx_strdup(out.c_str());
    } catch (const std::bad_alloc &) {
        // An exception must not leave a function with C linkage. *buf is still unchanged here,
        // since it is set only once the token is built.
        return nullptr;
    }
}

} // extern "C"
