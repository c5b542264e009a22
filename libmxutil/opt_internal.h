// Builders for constant option tables. MxOption's default is a union, and a
// C++20 designated initializer cannot pick a member of it after the fields
// that precede it in a compact one-line-per-option table; these constexpr
// helpers keep such tables readable and checked at compile time.
#ifndef LIBMXUTIL_OPT_INTERNAL_H
#define LIBMXUTIL_OPT_INTERNAL_H

#include <climits>

#include "libmxutil/opt.h"

namespace kv::opt {

// Builds MxOption entries that can be evaluated at compile time. The typed helpers pass their
// arguments on to make, which zeroes an entry and fills it with the default stored as a double.
// The string and binary helpers then switch the default to its pointer member, so the member in
// use depends on the option type.
constexpr MxOption make(const char *name, const char *help, int offset, MxOptionType type, double def, double min,
                        double max, int flags, const char *unit)
{
    MxOption o{};
    o.name = name;
    o.help = help;
    o.offset = offset;
    o.type = type;
    // Integer defaults go through dbl as well, so an int64 default beyond 2^53 may be rounded
    // before it is stored.
    o.default_val.dbl = def;
    o.min = min;
    o.max = max;
    o.flags = flags;
    o.unit = unit;
    return o;
}

// Passing a unit ties the option to the constants of the same unit; with the null default,
// mx_opt_show2 lists none below it.
constexpr MxOption integer(const char *name, const char *help, int offset, double def, double min, double max,
                           int flags, const char *unit = nullptr)
{
    return make(name, help, offset, MX_OPT_TYPE_INT, def, min, max, flags, unit);
}

constexpr MxOption int64(const char *name, const char *help, int offset, double def, double min, double max,
                         int flags, const char *unit = nullptr)
{
    return make(name, help, offset, MX_OPT_TYPE_INT64, def, min, max, flags, unit);
}

constexpr MxOption flags(const char *name, const char *help, int offset, double def, double min, double max,
                         int flags, const char *unit = nullptr)
{
    return make(name, help, offset, MX_OPT_TYPE_FLAGS, def, min, max, flags, unit);
}

constexpr MxOption real(const char *name, const char *help, int offset, double def, double min, double max,
                        int flags, const char *unit = nullptr)
{
    return make(name, help, offset, MX_OPT_TYPE_FLOAT, def, min, max, flags, unit);
}

constexpr MxOption rational(const char *name, const char *help, int offset, double def, double min, double max,
                            int flags, const char *unit = nullptr)
{
    return make(name, help, offset, MX_OPT_TYPE_RATIONAL, def, min, max, flags, unit);
}

constexpr MxOption string(const char *name, const char *help, int offset, int flags)
{
    MxOption o = make(name, help, offset, MX_OPT_TYPE_STRING, 0, CHAR_MIN, CHAR_MAX, flags, nullptr);
    // This makes str the active union member. In a constant expression, reading str while dbl is
    // active would not compile.
    o.default_val.str = nullptr;
    return o;
}

constexpr MxOption binary(const char *name, const char *help, int offset, int flags)
{
    MxOption o = make(name, help, offset, MX_OPT_TYPE_BINARY, 0, 0, 0, flags, nullptr);
    o.default_val.str = nullptr;
    return o;
}

constexpr MxOption constant(const char *name, const char *help, double value, int flags, const char *unit)
{
    // A constant stands for a value and not for a field of an object, so its offset is 0; the
    // bounds are the int range whatever the value is.
    return make(name, help, 0, MX_OPT_TYPE_CONST, value, INT_MIN, INT_MAX, flags, unit);
}

} // namespace kv::opt

#endif
