// SMPTE timecodes: set-up from a rate or a text, frame numbers to text and
// to the 32-bit binary-coded form, and the drop-frame renumbering.
#include "libmxutil/timecode.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// Converts between frame numbers and SMPTE timecodes, as text or packed into 32 bits. Set-up
// rounds the rate to whole frames per second, checks it and stores a start frame; later
// conversions add that start to the caller's frame number and split the sum into hours, minutes,
// seconds and frames. Drop-frame timecodes skip numbers, not pictures, so a frame number is
// renumbered before the split, and reading a text applies the inverse. The formatters for packed
// values need no timecode record.
int fps_from_rate(MxRational rate)
{
    if (!rate.num || !rate.den)
        return -1;
    // Adding half of den rounds to the nearest integer for a positive rate: 30000/1001 gives 30500
    // / 1001 = 30, and 24000/1001 gives 24. The sum is 64-bit so that a large num cannot overflow.
    const int64_t fps = (rate.num + static_cast<int64_t>(rate.den / 2)) / rate.den;
    return fps >= INT_MIN && fps <= INT_MAX ? static_cast<int>(fps) : -1;
}

int check_rate(const MxTimecode *tc, void *log_ctx)
{
    // Reached when a nonzero rate rounds down to nothing, such as 1/3. A zero num or den arrives
    // as -1 and is refused further down.
    if (tc->fps == 0) {
        mx_log(log_ctx, MX_LOG_ERROR, "Timecode frame rate must be specified\n");
        return MXERROR(EINVAL);
    }
    if (tc->flags & MX_TIMECODE_FLAG_DROPFRAME) {
        // The test sees the rounded rate, in which 30000/1001 has become 30.
        if (tc->fps != 30) {
            mx_log(log_ctx, MX_LOG_ERROR, "Drop frame is only allowed with 30000/1001 FPS\n");
            return MXERROR(EINVAL);
        }
        return 0;
    }
    if (tc->fps != 24 && tc->fps != 25 && tc->fps != 30) {
        mx_log(log_ctx, MX_LOG_ERROR, "Timecode frame rate not supported\n");
        return MXERROR_PATCHWELCOME;
    }
    return 0;
}

int64_t adjust_ntsc(int64_t n)
{
    // Each minute except every tenth skips two numbers, so ten minutes hold 18000 - 18 = 17982
    // frames and a shortened minute holds 1798. Subtracting 2 allows for the first minute's full
    // 1800 frames: 1799 stays 1799 (00:00:59;29), 1800 becomes 1802 (00:01:00;02), and 17982
    // becomes 18000 (00:10:00;00).
    return n + 18 * (n / 17982) + 2 * (((n % 17982) - 2) / 1798);
}

// Splits a frame number into hours, minutes, seconds and frames the way
// both the text and the binary-coded form show it.
struct Fields {
    bool negative;
    int64_t hh, mm, ss, ff;
};

bool split(const MxTimecode *tc, int framenum, Fields &f)
{
    // A refused rate can be stored as -1; stopping here also prevents the divisions by zero below.
    if (tc->fps <= 0)
        return false;
    int64_t n = static_cast<int64_t>(framenum) + tc->start;
    if (tc->flags & MX_TIMECODE_FLAG_DROPFRAME)
        n = adjust_ntsc(n);
    f.negative = n < 0;
    // Splitting the magnitude keeps every field non-negative; the sign travels separately. At 25
    // fps, 91526 splits into 1 h, 1 min, 1 s and 1 frame.
    const int64_t m = n < 0 ? -n : n;
    const int64_t fps = tc->fps;
    f.hh = m / (fps * 3600);
    if (tc->flags & MX_TIMECODE_FLAG_24HOURSMAX)
        f.hh %= 24;
    f.mm = m / (fps * 60) % 60;
    f.ss = m / fps % 60;
    f.ff = m % fps;
    return true;
}

// One "%d" of scanf: optional white space, optional sign, digits. Values
// that do not fit an int are refused instead of wrapping.
bool scan_int(const char *&p, int64_t &out)
{
    while (mx_isspace(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!mx_isdigit(*p))
        return false;
    int64_t v = 0;
    while (mx_isdigit(*p)) {
        v = v * 10 + (*p++ - '0');
        // Checking after each digit keeps v far from the 64-bit limit. The extra 1 lets
        // -2147483648 through; the same number without a sign fails the range test below.
        if (v > static_cast<int64_t>(INT_MAX) + 1)
            return false;
    }
    v = negative ? -v : v;
    if (v < INT_MIN || v > INT_MAX)
        return false;
    out = v;
    return true;
}

// "%d:%d:%d%c%d"
bool scan_timecode(const char *p, int64_t v[4], char &sep)
{
    for (int i = 0; i < 3; i++) {
        if (!scan_int(p, v[i]))
            return false;
        // At the end of the text this steps past the terminator, but the mismatch returns before p
        // is read again.
        if (i < 2 && *p++ != ':')
            return false;
    }
    if (!*p)
        return false;
    // Any character is taken as the separator and its meaning is left to the caller. Text after
    // the fourth number is not looked at.
    sep = *p++;
    return scan_int(p, v[3]);
}

unsigned bcd_field(uint32_t bcd)
{
    const unsigned low = bcd & 0xF, high = bcd >> 4;
    // A digit above 9 is not decimal, so the whole field reads as 0; 0x59 reads as 59.
    if (low > 9 || high > 9)
        return 0;
    return low + 10 * high;
}

} // namespace
} // namespace kv

extern "C" {

int mx_timecode_adjust_ntsc_framenum(int framenum)
{
    return static_cast<int>(kv::adjust_ntsc(framenum));
}

uint32_t mx_timecode_get_smpte_from_framenum(const MxTimecode *tc, int framenum)
{
    kv::Fields f;
    // The 0 returned for an unusable rate is also the code of 00:00:00:00 without drop frame.
    if (!kv::split(tc, framenum, f))
        return 0;
    const uint32_t drop = (tc->flags & MX_TIMECODE_FLAG_DROPFRAME) ? 1 : 0;
    auto digits = [](int64_t v, uint32_t tens_mask) {
        return (static_cast<uint32_t>(v / 10) & tens_mask) << 4 | static_cast<uint32_t>(v % 10);
    };
    // Each field takes one byte, units in the low four bits and tens above, with frames highest
    // and hours lowest. The tens masks keep frames clear of the drop flag in bit 30. 01:02:03;04
    // packs to 0x44030201.
    return drop << 30 | digits(f.ff, 0x3) << 24 | digits(f.ss, 0x7) << 16 | digits(f.mm, 0x7) << 8 |
           digits(f.hh, 0x3);
}

char *mx_timecode_make_string(const MxTimecode *tc, char *buf, int framenum)
{
    kv::Fields f;
    if (!kv::split(tc, framenum, f)) {
        // A record whose rate was refused has no frames per second.
        buf[0] = '\0';
        return buf;
    }
    // Without the flag a negative position prints as its magnitude: frame -1 at 25 fps gives
    // 00:00:00:01, and -00:00:00:01 with it.
    const bool neg = f.negative && (tc->flags & MX_TIMECODE_FLAG_ALLOWNEGATIVE);
    // Hours of huge frame numbers do not fit: the text is cut to the buffer.
    char text[64];
    std::snprintf(text, sizeof(text), "%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%02" PRId64, neg ? "-" : "", f.hh,
                  f.mm, f.ss, (tc->flags & MX_TIMECODE_FLAG_DROPFRAME) ? ';' : ':', f.ff);
    const size_t n = std::min(std::strlen(text), size_t(MX_TIMECODE_STR_SIZE - 1));
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

char *mx_timecode_make_smpte_tc_string(char *buf, uint32_t tcsmpte, int prevent_df)
{
    // The masks strip the bits that are not digits, so flags stored beside a field do not disturb
    // it.
    const unsigned hh = kv::bcd_field(tcsmpte & 0x3F);
    const unsigned mm = kv::bcd_field(tcsmpte >> 8 & 0x7F);
    const unsigned ss = kv::bcd_field(tcsmpte >> 16 & 0x7F);
    const unsigned ff = kv::bcd_field(tcsmpte >> 24 & 0x3F);
    const bool drop = (tcsmpte & (1u << 30)) && !prevent_df;
    std::snprintf(buf, MX_TIMECODE_STR_SIZE, "%02u:%02u:%02u%c%02u", hh, mm, ss, drop ? ';' : ':', ff);
    return buf;
}

char *mx_timecode_make_mpeg_tc_string(char *buf, uint32_t tc25bit)
{
    // These fields are plain binary, not decimal digits: hours from bit 19, minutes from 13,
    // seconds from 6 and frames from 0, with drop frame in bit 24. Bit 12 is skipped.
    std::snprintf(buf, MX_TIMECODE_STR_SIZE, "%02u:%02u:%02u%c%02u", tc25bit >> 19 & 0x1F, tc25bit >> 13 & 0x3F,
                  tc25bit >> 6 & 0x3F, (tc25bit & (1u << 24)) ? ';' : ':', tc25bit & 0x3F);
    return buf;
}

int mx_timecode_init(MxTimecode *tc, MxRational rate, int flags, int frame_start, void *log_ctx)
{
    std::memset(tc, 0, sizeof(*tc));
    tc->start = frame_start;
    tc->flags = flags;
    tc->rate_num = rate.num;
    tc->rate_den = rate.den;
    tc->fps = kv::fps_from_rate(rate);
    // The record is filled in even when this check fails, so the caller must look at the result
    // before using it.
    return kv::check_rate(tc, log_ctx);
}

int mx_timecode_init_from_string(MxTimecode *tc, MxRational rate, const char *str, void *log_ctx)
{
    int64_t v[4];
    char sep;
    // Parsing comes before the record is cleared, so a malformed text leaves tc as it was.
    if (!kv::scan_timecode(str, v, sep)) {
        mx_log(log_ctx, MX_LOG_ERROR, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
        return MXERROR_INVALIDDATA;
    }
    std::memset(tc, 0, sizeof(*tc));
    // Any separator other than a colon selects drop frame, which the check below accepts only at a
    // rounded rate of 30.
    tc->flags = sep != ':' ? MX_TIMECODE_FLAG_DROPFRAME : 0;
    tc->rate_num = rate.num;
    tc->rate_den = rate.den;
    tc->fps = kv::fps_from_rate(rate);
    int ret = kv::check_rate(tc, log_ctx);
    if (ret < 0)
        return ret;
    const int64_t hh = v[0], mm = v[1], ss = v[2], ff = v[3];
    // Fields are not limited to their usual ranges: 00:90:00:00 gives the same start as
    // 01:30:00:00.
    int64_t start = tc->fps * (hh * 3600 + mm * 60 + ss) + ff;
    if (tc->flags & MX_TIMECODE_FLAG_DROPFRAME) {
        const int64_t tmins = hh * 60 + mm;
        // Removes the two skipped numbers for each minute that is not a multiple of ten, undoing
        // adjust_ntsc: 00:10:00;00 gives 18000 - 2 * (10 - 1) = 17982.
        start -= 2 * (tmins - tmins / 10);
    }
    if (start < INT_MIN || start > INT_MAX) {
        mx_log(log_ctx, MX_LOG_ERROR, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
        return MXERROR_INVALIDDATA;
    }
    tc->start = static_cast<int>(start);
    return 0;
}

} // extern "C"
