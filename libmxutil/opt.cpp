// The option system: lookup through class tables and their children,
// setting and reading values as text or numbers, defaults, dictionaries and
// key=value strings.

#include "libmxutil/opt.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/mem.h"
#include "libmxutil/parseutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace kv {
namespace {

// An object with options must hold its class pointer as the very first member. The address of a
// bare class pointer therefore also passes for an object, which mx_opt_find2 and mx_opt_ptr rely
// on.
const MxClass *class_of(void *obj)
{
    return obj ? *static_cast<const MxClass **>(obj) : nullptr;
}

// The offset counts from the object that owns the option, so callers pass the target found by
// mx_opt_find2, which may be a child of the object they were given.
uint8_t *field(void *obj, const MxOption *o)
{
    return static_cast<uint8_t *>(obj) + o->offset;
}

// Casting a floating value that does not fit the integer type is undefined, so both ends are
// clamped first and NaN becomes 0. The cast cuts fractions off towards zero; write_number rounds
// beforehand.
int64_t saturate_int64(long double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0L)
        return INT64_MAX;
    if (v <= -9223372036854775808.0L)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

int saturate_int(long double v)
{
    int64_t x = saturate_int64(v);
    return static_cast<int>(x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : x);
}

// Bytes of storage of the types that hold one number.
size_t number_size(MxOptionType type)
{
    // The result is a copy length for set_string_number and, when 0, the sign that a type is not
    // handled as one number. A type added here also needs a case in read_number and write_number
    // with the same width.
    switch (type) {
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_FLOAT:
        return 4;
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        return 8;
    default:
        return 0;
    }
}

// The stored value as num * intnum / den.
int read_number(const MxOption *o, const void *dst, double *num, int *den, int64_t *intnum)
{
    *num = 1;
    *den = 1;
    *intnum = 1;
    // Integers go to intnum and floating values to num, so a 64-bit integer is not squeezed into
    // the 53-bit precision of a double. A stored 30000/1001 comes back as num 1, den 1001, intnum
    // 30000.
    switch (o->type) {
    // Read as unsigned, so bit 31 alone gives 2147483648 and not a negative number.
    case MX_OPT_TYPE_FLAGS:
        *intnum = *static_cast<const unsigned *>(dst);
        return 0;
    case MX_OPT_TYPE_INT:
        *intnum = *static_cast<const int *>(dst);
        return 0;
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        *intnum = *static_cast<const int64_t *>(dst);
        return 0;
    case MX_OPT_TYPE_FLOAT:
        *num = *static_cast<const float *>(dst);
        return 0;
    case MX_OPT_TYPE_DOUBLE:
        *num = *static_cast<const double *>(dst);
        return 0;
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE: {
        const auto *q = static_cast<const MxRational *>(dst);
        *intnum = q->num;
        *den = q->den;
        return 0;
    }
    // A constant has no storage in the object; its value sits in the option table and dst is not
    // read.
    case MX_OPT_TYPE_CONST:
        *num = o->default_val.dbl;
        return 0;
    default:
        return MXERROR(EINVAL);
    }
}

// Also true for types that hold no number, such as strings, so write_number pairs it with
// number_size.
bool is_integer_type(MxOptionType type)
{
    return type != MX_OPT_TYPE_DOUBLE && type != MX_OPT_TYPE_FLOAT;
}

// Checks num * intnum / den against the limits of the option and stores it in the form of its
// type. dst need not be the real field: set_value passes a scratch variable when it wants only the
// range check. dst is unchanged on error.
int write_number(void *log_obj, const MxOption *o, void *dst, double num, int den, int64_t intnum)
{
    long double value = static_cast<long double>(num) * intnum;
    // The limits are multiplied by den, which saves a rounding division: for 30000/1001 and a
    // maximum of 60, 60060 is compared with 30000. NaN makes both comparisons false, so it is
    // refused separately for numeric types other than float and double.
    if (static_cast<long double>(o->max) * den < value || static_cast<long double>(o->min) * den > value ||
        (std::isnan(num) && is_integer_type(o->type) && number_size(o->type))) {
        mx_log(log_obj, MX_LOG_ERROR, "Value %f for parameter '%s' out of range\n", num * intnum / den, o->name);
        return MXERROR(ERANGE);
    }
    switch (o->type) {
    case MX_OPT_TYPE_FLAGS: {
        // A flag set is a bit pattern: 0x80000000 is bit 31, not a number
        // to clamp into the signed range.
        int64_t bits = saturate_int64(static_cast<long double>(std::nearbyint(num / den)) * intnum);
        // Both the signed and the unsigned spelling of a 32-bit pattern fit this range: -1 and
        // 4294967295 are each stored as 0xFFFFFFFF.
        bits = bits > int64_t(UINT32_MAX) ? int64_t(UINT32_MAX) : bits < int64_t(INT32_MIN) ? int64_t(INT32_MIN) : bits;
        *static_cast<uint32_t *>(dst) = static_cast<uint32_t>(bits);
        return 0;
    }
    case MX_OPT_TYPE_INT:
        *static_cast<int *>(dst) = saturate_int(static_cast<long double>(std::nearbyint(num / den)) * intnum);
        return 0;
    // Only num / den is rounded; intnum is multiplied in afterwards as long double, so an integer
    // passed that way does not go through a double.
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        *static_cast<int64_t *>(dst) = saturate_int64(static_cast<long double>(std::nearbyint(num / den)) * intnum);
        return 0;
    case MX_OPT_TYPE_FLOAT:
        *static_cast<float *>(dst) = static_cast<float>(num * intnum / den);
        return 0;
    case MX_OPT_TYPE_DOUBLE:
        *static_cast<double *>(dst) = num * intnum / den;
        return 0;
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE: {
        auto *q = static_cast<MxRational *>(dst);
        // A whole numerator that fits an int is stored with its denominator as given, so 50/2 is
        // not reduced. Other values, such as 0.5 from text, are turned into a fraction by mx_d2q.
        if (std::trunc(num) == num && std::fabs(value) <= INT32_MAX) {
            q->num = static_cast<int>(value);
            q->den = den;
        } else {
            *q = mx_d2q(num * intnum / den, 1 << 24);
        }
        return 0;
    }
    default:
        return MXERROR(EINVAL);
    }
}

// The two arrays are parallel: a value belongs to the name at the same index, and nullptr ends the
// names. Extend both together.
const char *const number_const_names[] = {"PI", "E", "QP2LAMBDA", nullptr};
const double number_const_values[] = {3.141592653589793, 2.718281828459045, 118};

// Parses numeric text: tokens split at '+' and '-', each a constant of the
// option's unit, a named value or an expression. Works on a copy of the
// stored value, so that nothing changes unless the whole text is good.
int set_string_number(void *obj, void *target_obj, const MxOption *o, const char *val, void *dst)
{
    size_t size = number_size(o->type);
    if (!size)
        return MXERROR(EINVAL);
    // One buffer sized and aligned for each numeric type. It starts as a copy of the stored value,
    // because signed flag tokens build on it.
    union {
        int i;
        int64_t i64;
        float f;
        double d;
        MxRational q;
    } scratch;
    std::memcpy(&scratch, dst, size);

    bool notfirst = false;
    for (;;) {
        int cmd = 0;
        // A sign belongs to the token after it; a token without one replaces the value. With flags
        // holding 4 and constants a = 1 and b = 2, "+a" gives 5, "-a" leaves 4 and "a+b" gives 3.
        if (*val == '+' || *val == '-')
            cmd = *val++;
        char buf[256];
        size_t i = 0;
        for (; i < sizeof(buf) - 1 && val[i] && val[i] != '+' && val[i] != '-'; i++)
            buf[i] = val[i];
        buf[i] = '\0';

        double d;
        // Constants of the unit come first, so one named "max" or "none" wins over the built-in
        // word below. They are looked up in target_obj, whose class table defines the option.
        const MxOption *o_named = o->unit ? mx_opt_find(target_obj, buf, o->unit, 0, 0) : nullptr;
        if (o_named && o_named->type == MX_OPT_TYPE_CONST)
            d = o_named->default_val.dbl;
        else if (!std::strcmp(buf, "default"))
            d = o->default_val.dbl;
        else if (!std::strcmp(buf, "max"))
            d = o->max;
        else if (!std::strcmp(buf, "min"))
            d = o->min;
        else if (!std::strcmp(buf, "none"))
            d = 0;
        else if (!std::strcmp(buf, "all"))
            d = -1;
        else {
            // Text that is no known word is evaluated as an expression, which may use the names in
            // number_const_names.
            int res = mx_expr_parse_and_eval(&d, buf, number_const_names, number_const_values, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, 0, obj);
            if (res < 0) {
                mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\"\n", val);
                return res;
            }
        }

        double num;
        int den;
        int64_t intnum;
        // Reads back what the earlier tokens left in scratch. The return value can be ignored,
        // since read_number has a case for each type with a non-zero number_size.
        read_number(o, &scratch, &num, &den, &intnum);
        if (o->type == MX_OPT_TYPE_FLAGS) {
            if (cmd == '+')
                d = static_cast<double>(intnum | saturate_int64(d));
            else if (cmd == '-')
                d = static_cast<double>(intnum & ~saturate_int64(d));
        } else {
            // Unlike with flags, a leading sign here is a plain sign and does not refer to the
            // stored value: "-5" gives -5 whatever was there, while "10-3" gives 10 and then 7.
            double current = notfirst ? num * intnum / den : 0;
            if (cmd == '+')
                d = current + d;
            else if (cmd == '-')
                d = current - d;
        }
        // Each intermediate result must lie within the limits: with a maximum of 50, "60-20" fails
        // at 60 although the end result would be 40.
        if (int ret = write_number(obj, o, &scratch, d, 1, 1); ret < 0)
            return ret;
        val += i;
        if (!*val)
            break;
        notfirst = true;
    }
    std::memcpy(dst, &scratch, size);
    return 0;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A binary option is a pointer with its int length directly behind it, and the object must declare
// the two in that order. The old block is freed only once all digits are decoded, so bad text
// leaves the option as it was. "0aFF" gives the bytes 10 and 255.
int set_string_binary(const char *val, uint8_t **dst)
{
    auto *lendst = reinterpret_cast<int *>(dst + 1);
    size_t len = std::strlen(val);
    if ((len & 1) || len / 2 > INT32_MAX)
        return MXERROR(EINVAL);
    // Empty text is valid: mx_malloc(0) returns a block, which is stored with length 0.
    auto *bin = static_cast<uint8_t *>(mx_malloc(len / 2));
    if (!bin)
        return MXERROR(ENOMEM);
    for (size_t i = 0; i < len; i += 2) {
        int a = hex_value(val[i]), b = hex_value(val[i + 1]);
        if (a < 0 || b < 0) {
            mx_free(bin);
            return MXERROR(EINVAL);
        }
        bin[i / 2] = static_cast<uint8_t>(a << 4 | b);
    }
    mx_free(*dst);
    *dst = bin;
    *lendst = static_cast<int>(len / 2);
    return 0;
}

// A format given by name or, failing that, by its number.
int parse_format(const char *val, int by_name, int nb, int &out)
{
    if (by_name >= 0) {
        out = by_name;
        return 0;
    }
    char *tail = nullptr;
    long v = std::strtol(val, &tail, 0);
    // The whole text must be a number from 0 to nb - 1, and tail == val catches text without
    // digits. Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8.
    if (tail == val || *tail || v < 0 || v >= nb)
        return MXERROR(EINVAL);
    out = static_cast<int>(v);
    return 0;
}

int set_string_channel_layout(const char *val, int64_t *dst)
{
    uint64_t layout = mx_get_channel_layout(val);
    // Zero is taken to mean that the text was not recognised, and it is then tried as a decimal
    // mask. Zero and negative numbers are refused there too.
    if (!layout) {
        char *tail = nullptr;
        long long v = std::strtoll(val, &tail, 10);
        if (tail == val || *tail || v <= 0)
            return MXERROR(EINVAL);
        layout = static_cast<uint64_t>(v);
    }
    *dst = static_cast<int64_t>(layout);
    return 0;
}

// Parses val by the type of the option and stores it in target_obj, while obj is the context for
// logging. Apart from a colour, which mx_parse_color writes straight to the field, the field
// changes only after parsing and checks have succeeded.
int set_value(void *obj, void *target_obj, const MxOption *o, const char *val)
{
    uint8_t *dst = field(target_obj, o);
    if (!val && o->type != MX_OPT_TYPE_STRING)
        return MXERROR(EINVAL);
    switch (o->type) {
    case MX_OPT_TYPE_STRING: {
        char *copy = nullptr;
        // The copy is made before the old string is freed, so val may be the stored string itself.
        // A NULL val clears the option.
        if (val && !(copy = mx_strdup(val)))
            return MXERROR(ENOMEM);
        auto **s = reinterpret_cast<char **>(dst);
        mx_free(*s);
        *s = copy;
        return 0;
    }
    case MX_OPT_TYPE_BINARY:
        return set_string_binary(val, reinterpret_cast<uint8_t **>(dst));
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_FLOAT:
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_RATIONAL:
        return set_string_number(obj, target_obj, o, val, dst);
    case MX_OPT_TYPE_PIXEL_FMT: {
        int fmt;
        if (parse_format(val, mx_get_pix_fmt(val), MX_PIX_FMT_NB, fmt) < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as pixel format\n", val);
            return MXERROR(EINVAL);
        }
        *reinterpret_cast<int *>(dst) = fmt;
        return 0;
    }
    case MX_OPT_TYPE_SAMPLE_FMT: {
        int fmt;
        if (parse_format(val, mx_get_sample_fmt(val), MX_SAMPLE_FMT_NB, fmt) < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as sample format\n", val);
            return MXERROR(EINVAL);
        }
        *reinterpret_cast<int *>(dst) = fmt;
        return 0;
    }
    case MX_OPT_TYPE_IMAGE_SIZE: {
        int w, h;
        int ret = mx_parse_video_size(&w, &h, val);
        if (ret < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as image size\n", val);
            return ret;
        }
        reinterpret_cast<int *>(dst)[0] = w;
        reinterpret_cast<int *>(dst)[1] = h;
        return 0;
    }
    case MX_OPT_TYPE_VIDEO_RATE: {
        MxRational rate;
        int ret = mx_parse_video_rate(&rate, val);
        if (ret < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as video rate\n", val);
            return ret;
        }
        // Takes only the verdict of the limit check from write_number; the parsed rate is what
        // gets stored.
        MxRational scratch;
        if ((ret = write_number(obj, o, &scratch, rate.num, rate.den, 1)) < 0)
            return ret;
        *reinterpret_cast<MxRational *>(dst) = rate;
        return 0;
    }
    case MX_OPT_TYPE_DURATION: {
        int64_t us;
        int ret = mx_parse_time(&us, val, 1);
        if (ret < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as duration\n", val);
            return ret;
        }
        // The microseconds go in as intnum, so the limit check sees them without a detour through
        // a double.
        int64_t scratch;
        if ((ret = write_number(obj, o, &scratch, 1, 1, us)) < 0)
            return ret;
        *reinterpret_cast<int64_t *>(dst) = us;
        return 0;
    }
    case MX_OPT_TYPE_COLOR: {
        int ret = mx_parse_color(dst, val, -1, obj);
        if (ret < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as color\n", val);
            return ret;
        }
        return 0;
    }
    case MX_OPT_TYPE_CHANNEL_LAYOUT: {
        int64_t layout;
        if (set_string_channel_layout(val, &layout) < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as channel layout\n", val);
            return MXERROR(EINVAL);
        }
        int64_t scratch;
        if (int ret = write_number(obj, o, &scratch, 1, 1, layout); ret < 0)
            return ret;
        *reinterpret_cast<int64_t *>(dst) = layout;
        return 0;
    }
    default:
        mx_log(obj, MX_LOG_ERROR, "Invalid option type.\n");
        return MXERROR(EINVAL);
    }
}

// Shared by the numeric setters. A fake-object search can find an option without any object that
// stores it; target_obj is then NULL and the caller gets the same error as for an unknown name.
int set_number(void *obj, const char *name, double num, int den, int64_t intnum, int search_flags)
{
    void *target_obj = nullptr;
    const MxOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, &target_obj);
    if (!o || !target_obj)
        return MXERROR_OPTION_NOT_FOUND;
    return write_number(obj, o, field(target_obj, o), num, den, intnum);
}

// A stored value as num * intnum / den.
struct StoredNumber {
    // The initial factors of 1 are neutral. value() works in double, so integers beyond 2^53 can
    // lose their low bits; mx_opt_get_int multiplies in long double instead.
    double num = 1;
    int den = 1;
    int64_t intnum = 1;
    double value() const { return num * intnum / den; }
};

int get_number(void *obj, const char *name, const MxOption **o_out, StoredNumber &n, int search_flags)
{
    void *target_obj = nullptr;
    const MxOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, &target_obj);
    if (!o || !target_obj)
        return -1;
    // Set as soon as the option is found, even if read_number then refuses its type, for example a
    // string.
    if (o_out)
        *o_out = o;
    return read_number(o, field(target_obj, o), &n.num, &n.den, &n.intnum);
}

// On success *out_val is a new block that the caller releases with mx_free. Strings and binary
// values can have any length and get their own block; the other types are printed to buf and
// copied at the end.
int format_value(const MxOption *o, const uint8_t *dst, uint8_t **out_val)
{
    char buf[128];
    int n;
    switch (o->type) {
    case MX_OPT_TYPE_STRING: {
        const char *s = *reinterpret_cast<char *const *>(dst);
        *out_val = reinterpret_cast<uint8_t *>(mx_strdup(s ? s : ""));
        return *out_val ? 0 : MXERROR(ENOMEM);
    }
    case MX_OPT_TYPE_BINARY: {
        const uint8_t *bin = *reinterpret_cast<uint8_t *const *>(dst);
        int len = *reinterpret_cast<const int *>(dst + sizeof(uint8_t *));
        // A length without data would make the loop read through NULL. Length 0 is fine and gives
        // empty text.
        if (len < 0 || (len && !bin))
            return MXERROR(EINVAL);
        auto *s = static_cast<char *>(mx_malloc(static_cast<size_t>(len) * 2 + 1));
        if (!s)
            return MXERROR(ENOMEM);
        static constexpr char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < len; i++) {
            s[2 * i] = hex[bin[i] >> 4];
            s[2 * i + 1] = hex[bin[i] & 15];
        }
        s[2 * len] = '\0';
        *out_val = reinterpret_cast<uint8_t *>(s);
        return 0;
    }
    case MX_OPT_TYPE_FLAGS:
        n = std::snprintf(buf, sizeof(buf), "0x%08X", *reinterpret_cast<const unsigned *>(dst));
        break;
    case MX_OPT_TYPE_INT:
        n = std::snprintf(buf, sizeof(buf), "%d", *reinterpret_cast<const int *>(dst));
        break;
    case MX_OPT_TYPE_INT64:
        n = std::snprintf(buf, sizeof(buf), "%" PRId64, *reinterpret_cast<const int64_t *>(dst));
        break;
    case MX_OPT_TYPE_FLOAT:
        n = std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(*reinterpret_cast<const float *>(dst)));
        break;
    case MX_OPT_TYPE_DOUBLE:
        n = std::snprintf(buf, sizeof(buf), "%f", *reinterpret_cast<const double *>(dst));
        break;
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE: {
        const auto *q = reinterpret_cast<const MxRational *>(dst);
        n = std::snprintf(buf, sizeof(buf), "%d/%d", q->num, q->den);
        break;
    }
    case MX_OPT_TYPE_CONST:
        n = std::snprintf(buf, sizeof(buf), "%f", o->default_val.dbl);
        break;
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT: {
        int fmt = *reinterpret_cast<const int *>(dst);
        // The name may be NULL for a number that has none, and "%s" must not be given NULL.
        const char *name = o->type == MX_OPT_TYPE_PIXEL_FMT ? mx_get_pix_fmt_name(fmt) : mx_get_sample_fmt_name(fmt);
        n = std::snprintf(buf, sizeof(buf), "%s", name ? name : "?");
        break;
    }
    case MX_OPT_TYPE_IMAGE_SIZE: {
        const auto *wh = reinterpret_cast<const int *>(dst);
        n = std::snprintf(buf, sizeof(buf), "%dx%d", wh[0], wh[1]);
        break;
    }
    case MX_OPT_TYPE_DURATION: {
        // Seconds with six decimals: the form the duration parser reads back.
        int64_t us = *reinterpret_cast<const int64_t *>(dst);
        // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
        // Printing the sign apart keeps it when the seconds are 0: -500000 becomes "-0.500000".
        uint64_t mag = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
        n = std::snprintf(buf, sizeof(buf), "%s%" PRIu64 ".%06" PRIu64, us < 0 ? "-" : "", mag / 1000000,
                          mag % 1000000);
        break;
    }
    case MX_OPT_TYPE_COLOR:
        n = std::snprintf(buf, sizeof(buf), "0x%02x%02x%02x%02x", dst[0], dst[1], dst[2], dst[3]);
        break;
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        n = std::snprintf(buf, sizeof(buf), "0x%" PRIx64, *reinterpret_cast<const uint64_t *>(dst));
        break;
    default:
        return MXERROR(EINVAL);
    }
    // snprintf returns the length it needed, so text that was cut off is reported as an error. A
    // double of 1e200 gets here, since "%f" needs 208 characters for it.
    if (n < 0 || n >= static_cast<int>(sizeof(buf)))
        return MXERROR(EINVAL);
    *out_val = reinterpret_cast<uint8_t *>(mx_strdup(buf));
    return *out_val ? 0 : MXERROR(ENOMEM);
}

// Writes one default; out-of-range defaults are logged by write_number and skipped.
void set_default(void *obj, const MxOption *opt)
{
    uint8_t *dst = field(obj, opt);
    switch (opt->type) {
    case MX_OPT_TYPE_CONST:
    case MX_OPT_TYPE_BINARY:
        break;
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_INT64:
        // Adding 0.6 changes a double unless its neighbours lie too far apart. For positive
        // defaults that begins at 2^53, where the spacing is 2 and odd integers can no longer be
        // represented.
        if (opt->type == MX_OPT_TYPE_INT64 && opt->default_val.dbl + 0.6 == opt->default_val.dbl)
            mx_log(obj, MX_LOG_DEBUG, "loss of precision in default of %s\n", opt->name);
        write_number(obj, opt, dst, 1, 1, saturate_int64(opt->default_val.dbl));
        break;
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_FLOAT:
        write_number(obj, opt, dst, opt->default_val.dbl, 1, 1);
        break;
    case MX_OPT_TYPE_RATIONAL: {
        MxRational q = mx_d2q(opt->default_val.dbl, INT32_MAX);
        write_number(obj, opt, dst, q.num, q.den, 1);
        break;
    }
    case MX_OPT_TYPE_DURATION:
    // These defaults are read from the i64 member, while the integer types above use dbl. A table
    // entry must fill the member that its type reads.
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        write_number(obj, opt, dst, 1, 1, opt->default_val.i64);
        break;
    // Stored directly, so the limits in the table are not applied to this default.
    case MX_OPT_TYPE_SAMPLE_FMT:
        *reinterpret_cast<int *>(dst) = static_cast<int>(opt->default_val.i64);
        break;
    case MX_OPT_TYPE_STRING:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_IMAGE_SIZE:
    case MX_OPT_TYPE_VIDEO_RATE:
    case MX_OPT_TYPE_COLOR:
        // set_value frees the old string, so string fields must be NULL or own a block before
        // defaults are set; a fresh object has to start zeroed. A string without a default becomes
        // NULL, while the other types here are left alone.
        if (opt->default_val.str || opt->type == MX_OPT_TYPE_STRING)
            set_value(obj, obj, opt, opt->default_val.str);
        break;
    default:
        mx_log(obj, MX_LOG_DEBUG, "MxOption type %d of option %s not implemented yet\n", opt->type, opt->name);
        break;
    }
}

// Handles one pair and leaves *buf at the pair separator or the end of the text. In "w=640:h=360"
// with "=" and ":", the first call sets w to 640 and stops at the colon, which
// mx_set_options_string steps over.
int parse_key_value_pair(void *ctx, const char **buf, const char *key_val_sep, const char *pairs_sep)
{
    char *key = mx_get_token(buf, key_val_sep);
    if (!key)
        return MXERROR(ENOMEM);
    // The end of the text is tested before strchr because strchr also finds the terminating NUL,
    // which would make a missing separator look present.
    if (!*key || !**buf || !std::strchr(key_val_sep, **buf)) {
        mx_log(ctx, MX_LOG_ERROR, "Missing key or no key/value separator found after key '%s'\n", key);
        mx_free(key);
        return MXERROR(EINVAL);
    }
    (*buf)++;
    char *val = mx_get_token(buf, pairs_sep);
    if (!val) {
        mx_free(key);
        return MXERROR(ENOMEM);
    }
    // This lookup decides only whether the value may appear in the log. The mx_opt_set call below
    // searches ctx alone, without its children.
    const MxOption *o = mx_opt_find(ctx, key, nullptr, 0, MX_OPT_SEARCH_CHILDREN);
    mx_log(ctx, MX_LOG_DEBUG, "Setting entry with key '%s' to value '%s'\n", key,
           o && o->type == MX_OPT_TYPE_BINARY ? "***" : val); // binary values may be cipher keys
    int ret = mx_opt_set(ctx, key, val, 0);
    if (ret == MXERROR_OPTION_NOT_FOUND)
        mx_log(ctx, MX_LOG_ERROR, "Key '%s' not found.\n", key);
    mx_free(key);
    mx_free(val);
    return ret;
}

} // namespace
} // namespace kv

extern "C" {

// Walks the table of one object, which ends at an entry whose name is NULL. Pass NULL to start;
// children are not visited.
const MxOption *mx_opt_next(void *obj, const MxOption *last)
{
    const MxClass *c = kv::class_of(obj);
    if (!last)
        return c && c->options && c->options->name ? c->options : nullptr;
    return last[1].name ? last + 1 : nullptr;
}

const MxOption *mx_opt_find(void *obj, const char *name, const char *unit, int opt_flags, int search_flags)
{
    return mx_opt_find2(obj, name, unit, opt_flags, search_flags, nullptr);
}

// The lookup behind the setters and getters by name. When nothing matches, *target_obj is left
// untouched, which is why callers set it to NULL first.
const MxOption *mx_opt_find2(void *obj, const char *name, const char *unit, int opt_flags, int search_flags,
                             void **target_obj)
{
    const MxClass *c = kv::class_of(obj);
    if (!c || !name)
        return nullptr;
    // Children are searched before the object's own table, so a child's option hides one of the
    // same name in its parent. The recursion applies this order at each level.
    if (search_flags & MX_OPT_SEARCH_CHILDREN) {
        if (search_flags & MX_OPT_SEARCH_FAKE_OBJ) {
            const MxClass *child = nullptr;
            // Here only classes are known, not objects. &child passes for an object because
            // class_of reads just its first pointer, but it is the address of a local variable, so
            // the target reported is NULL.
            while ((child = mx_opt_child_class_next(c, child)))
                if (const MxOption *o = mx_opt_find2(&child, name, unit, opt_flags, search_flags, nullptr)) {
                    if (target_obj)
                        *target_obj = nullptr;
                    return o;
                }
        } else {
            void *child = nullptr;
            while ((child = mx_opt_child_next(obj, child)))
                if (const MxOption *o = mx_opt_find2(child, name, unit, opt_flags, search_flags, target_obj))
                    return o;
        }
    }
    for (const MxOption *o = nullptr; (o = mx_opt_next(obj, o));) {
        // The option must have all bits of opt_flags set; 0 accepts any option.
        if (std::strcmp(o->name, name) || (o->flags & opt_flags) != opt_flags)
            continue;
        bool is_const = o->type == MX_OPT_TYPE_CONST;
        // Options and named constants share one table and may share names. Without a unit only
        // real options match; with one, only constants of that unit do.
        if ((!unit && !is_const) || (unit && is_const && o->unit && !std::strcmp(o->unit, unit))) {
            if (target_obj)
                *target_obj = (search_flags & MX_OPT_SEARCH_FAKE_OBJ) ? nullptr : obj;
            return o;
        }
    }
    return nullptr;
}

void *mx_opt_child_next(void *obj, void *prev)
{
    const MxClass *c = kv::class_of(obj);
    return c && c->child_next ? c->child_next(obj, prev) : nullptr;
}

const MxClass *mx_opt_child_class_next(const MxClass *parent, const MxClass *prev)
{
    return parent && parent->child_class_next ? parent->child_class_next(prev) : nullptr;
}

void *mx_opt_ptr(const MxClass *cls, void *obj, const char *name)
{
    if (!cls || !obj)
        return nullptr;
    // The address of the parameter cls serves as the fake object, so the class comes from the
    // caller and not from obj. An offset of 0 or less counts as no field.
    const MxOption *o = mx_opt_find2(&cls, name, nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ, nullptr);
    return o && o->offset > 0 ? kv::field(obj, o) : nullptr;
}

int mx_opt_set(void *obj, const char *name, const char *val, int search_flags)
{
    void *target_obj = nullptr;
    const MxOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, &target_obj);
    if (!o || !target_obj)
        return MXERROR_OPTION_NOT_FOUND;
    return kv::set_value(obj, target_obj, o, val);
}

int mx_opt_set_int(void *obj, const char *name, int64_t val, int search_flags)
{
    // val travels as intnum, so a large 64-bit integer is not rounded to a double on the way.
    return kv::set_number(obj, name, 1, 1, val, search_flags);
}

int mx_opt_set_double(void *obj, const char *name, double val, int search_flags)
{
    return kv::set_number(obj, name, val, 1, 1, search_flags);
}

int mx_opt_set_q(void *obj, const char *name, MxRational val, int search_flags)
{
    return kv::set_number(obj, name, val.num, val.den, 1, search_flags);
}

// Stores a private copy of val. It is made before the old block is freed, so val may point into
// the current value of the option.
int mx_opt_set_bin(void *obj, const char *name, const uint8_t *val, int len, int search_flags)
{
    void *target_obj = nullptr;
    const MxOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, &target_obj);
    if (!o || !target_obj)
        return MXERROR_OPTION_NOT_FOUND;
    if (o->type != MX_OPT_TYPE_BINARY || len < 0 || (len && !val))
        return MXERROR(EINVAL);
    auto *ptr = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(len)));
    if (!ptr)
        return MXERROR(ENOMEM);
    // With len 0, val may be NULL, which memcpy must not be given. The option then holds an empty
    // block and length 0.
    if (len)
        std::memcpy(ptr, val, static_cast<size_t>(len));
    auto **dst = reinterpret_cast<uint8_t **>(kv::field(target_obj, o));
    mx_free(*dst);
    *dst = ptr;
    *reinterpret_cast<int *>(dst + 1) = len;
    return 0;
}

int mx_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags)
{
    void *target_obj = nullptr;
    const MxOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, &target_obj);
    if (!o || !target_obj)
        return MXERROR_OPTION_NOT_FOUND;
    // Both sides must be positive; the limits in the option table are not consulted.
    if (o->type != MX_OPT_TYPE_IMAGE_SIZE || w <= 0 || h <= 0)
        return MXERROR(EINVAL);
    auto *wh = reinterpret_cast<int *>(kv::field(target_obj, o));
    wh[0] = w;
    wh[1] = h;
    return 0;
}

// Generates a function that evaluates text as the option would, but into the caller's variable and
// not the object. That variable must be initialised: set_string_number copies it first, and "+x"
// on flags builds on it. The type check ensures that the size copied matches vartype.
#define KV_OPT_EVAL_NUMBER(name, opttype, vartype)                                               \
    int mx_opt_eval_##name(void *obj, const MxOption *o, const char *val, vartype *name##_out) \
    {                                                                                            \
        if (!o || o->type != (opttype) || !val || !name##_out)                                   \
            return MXERROR(EINVAL);                                                              \
        return kv::set_string_number(obj, obj, o, val, name##_out);                              \
    }

KV_OPT_EVAL_NUMBER(flags, MX_OPT_TYPE_FLAGS, int)
KV_OPT_EVAL_NUMBER(int, MX_OPT_TYPE_INT, int)
KV_OPT_EVAL_NUMBER(int64, MX_OPT_TYPE_INT64, int64_t)
KV_OPT_EVAL_NUMBER(float, MX_OPT_TYPE_FLOAT, float)
KV_OPT_EVAL_NUMBER(double, MX_OPT_TYPE_DOUBLE, double)
KV_OPT_EVAL_NUMBER(q, MX_OPT_TYPE_RATIONAL, MxRational)

void mx_opt_set_defaults(void *obj)
{
    mx_opt_set_defaults2(obj, 0, 0);
}

void mx_opt_set_defaults2(void *obj, int mask, int flags)
{
    // Mask 3 with flags 1 picks options that have bit 0 set and bit 1 clear; mask 0 with flags 0
    // picks them all.
    for (const MxOption *opt = nullptr; (opt = mx_opt_next(obj, opt));)
        if ((opt->flags & mask) == flags)
            kv::set_default(obj, opt);
}

// Entries that obj does not know are collected in a new dictionary that replaces *options, and the
// caller owns it. Any other error stops the loop, but the old dictionary is still freed, so
// *options then holds just the unknown entries met so far.
int mx_opt_set_dict(void *obj, MxDictionary **options)
{
    if (!options)
        return MXERROR(EINVAL);
    MxDictionary *tmp = nullptr;
    int ret = 0;
    for (const MxDictionaryEntry *t = nullptr; (t = mx_dict_get(*options, "", t, MX_DICT_IGNORE_SUFFIX));) {
        ret = mx_opt_set(obj, t->key, t->value, 0);
        if (ret == MXERROR_OPTION_NOT_FOUND)
            ret = mx_dict_set(&tmp, t->key, t->value, 0);
        else if (ret < 0) {
            // Binary options carry keys and IVs of ciphers: their text is not shown.
            const MxOption *o = mx_opt_find(obj, t->key, nullptr, 0, MX_OPT_SEARCH_CHILDREN);
            mx_log(obj, MX_LOG_ERROR, "Error setting option %s to value %s.\n", t->key,
                   o && o->type == MX_OPT_TYPE_BINARY ? "***" : t->value);
        }
        if (ret < 0)
            break;
    }
    mx_dict_free(options);
    *options = tmp;
    return ret;
}

// Applies the pairs from left to right and returns their number. An error stops at once, and the
// pairs before it stay applied.
int mx_set_options_string(void *ctx, const char *opts, const char *key_val_sep, const char *pairs_sep)
{
    if (!opts)
        return 0;
    if (!key_val_sep || !pairs_sep)
        return MXERROR(EINVAL);
    int count = 0;
    while (*opts) {
        if (int ret = kv::parse_key_value_pair(ctx, &opts, key_val_sep, pairs_sep); ret < 0)
            return ret;
        count++;
        // The test keeps opts from moving past the NUL. A trailing separator is accepted: "w=640:"
        // counts as one pair.
        if (*opts)
            opts++;
    }
    return count;
}

// Releases what the string and binary options of obj own, but neither obj itself nor its children.
// The pointers are cleared, so a second call frees nothing twice. The class pointer must still be
// in place, as it leads to the table.
void mx_opt_free(void *obj)
{
    for (const MxOption *o = nullptr; (o = mx_opt_next(obj, o));) {
        if (o->type == MX_OPT_TYPE_STRING) {
            mx_freep(kv::field(obj, o));
        } else if (o->type == MX_OPT_TYPE_BINARY) {
            auto **bin = reinterpret_cast<uint8_t **>(kv::field(obj, o));
            mx_freep(bin);
            *reinterpret_cast<int *>(bin + 1) = 0;
        }
    }
}

// Gives dest its own strings and binary blocks. dest must already be a byte copy of src: its
// pointers are overwritten without being freed, and the length of a copied block is not written
// again.
int mx_opt_copy(void *dest, const void *src)
{
    if (!dest || !src)
        return MXERROR(EINVAL);
    void *source = const_cast<void *>(src);
    // After a failed allocation the loop goes on and sets the remaining pointers to NULL.
    // Otherwise they would still be those of src, and mx_opt_free(dest) would free blocks that src
    // owns.
    bool ok = true;
    for (const MxOption *o = nullptr; (o = mx_opt_next(dest, o));) {
        if (o->type == MX_OPT_TYPE_STRING) {
            auto **to = reinterpret_cast<char **>(kv::field(dest, o));
            const char *from = *reinterpret_cast<char **>(kv::field(source, o));
            *to = ok && from ? mx_strdup(from) : nullptr;
            ok = ok && (!from || *to);
        } else if (o->type == MX_OPT_TYPE_BINARY) {
            auto **to = reinterpret_cast<uint8_t **>(kv::field(dest, o));
            const uint8_t *from = *reinterpret_cast<uint8_t **>(kv::field(source, o));
            const int len = *reinterpret_cast<int *>(kv::field(source, o) + sizeof(uint8_t *));
            *to = ok && from && len > 0 ? static_cast<uint8_t *>(mx_memdup(from, static_cast<size_t>(len))) : nullptr;
            ok = ok && (!from || len <= 0 || *to);
            if (!*to)
                *reinterpret_cast<int *>(to + 1) = 0;
        }
    }
    if (!ok) {
        mx_opt_free(dest);
        return MXERROR(ENOMEM);
    }
    return 0;
}

int mx_opt_get(void *obj, const char *name, int search_flags, uint8_t **out_val)
{
    if (!out_val)
        return MXERROR(EINVAL);
    void *target_obj = nullptr;
    const MxOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, &target_obj);
    if (!o || !target_obj || (o->offset <= 0 && o->type != MX_OPT_TYPE_CONST))
        return MXERROR_OPTION_NOT_FOUND;
    return kv::format_value(o, kv::field(target_obj, o), out_val);
}

// A fractional value is cut off towards zero, so a stored 2.9 reads as 2, and values outside the
// 64-bit range are clamped. *out_val is written only on success.
int mx_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val)
{
    kv::StoredNumber n;
    int ret = kv::get_number(obj, name, nullptr, n, search_flags);
    if (ret == 0)
        *out_val = kv::saturate_int64(static_cast<long double>(n.num) * n.intnum / n.den);
    return ret;
}

int mx_opt_get_double(void *obj, const char *name, int search_flags, double *out_val)
{
    kv::StoredNumber n;
    int ret = kv::get_number(obj, name, nullptr, n, search_flags);
    if (ret == 0)
        *out_val = n.value();
    return ret;
}

int mx_opt_get_q(void *obj, const char *name, int search_flags, MxRational *out_val)
{
    kv::StoredNumber n;
    int ret = kv::get_number(obj, name, nullptr, n, search_flags);
    if (ret < 0)
        return ret;
    // num is 1 when the value came from an integer or a fraction, which can be returned exactly as
    // intnum / den. Floating values and integers too large for an int are approximated by mx_d2q.
    if (n.num == 1.0 && n.intnum >= INT32_MIN && n.intnum <= INT32_MAX)
        *out_val = mx_make_q(static_cast<int>(n.intnum), n.den);
    else
        *out_val = mx_d2q(n.value(), 1 << 24);
    return 0;
}

// Failure is reported as NAN, which compares unequal even to itself, so callers have to test for
// it with isnan.
double mx_get_double(void *obj, const char *name, const MxOption **o_out)
{
    kv::StoredNumber n;
    if (kv::get_number(obj, name, o_out, n, 0) < 0)
        return NAN;
    return n.value();
}

int mx_opt_flag_is_set(void *obj, const char *field_name, const char *flag_name)
{
    const MxOption *fld = mx_opt_find(obj, field_name, nullptr, 0, 0);
    // The flag name is looked up among the constants of the field's own unit, so equal names in
    // other units do not interfere.
    const MxOption *flag = fld && fld->unit ? mx_opt_find(obj, flag_name, fld->unit, 0, 0) : nullptr;
    int64_t res;
    if (!fld || !flag || flag->type != MX_OPT_TYPE_CONST || mx_opt_get_int(obj, field_name, 0, &res) < 0)
        return 0;
    // Returns the matching bits and not 1, so test the result against 0. For a constant with
    // several bits, one set bit is enough.
    return static_cast<int>(res & kv::saturate_int64(flag->default_val.dbl));
}

} // extern "C"
