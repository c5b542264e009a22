// Expression evaluator: a recursive-descent parser building a tree of
// MxExpr nodes, and a tree walker evaluating it.

#include "libmxutil/eval.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mxstring.h"

namespace kv {

// Turns a formula into a tree of MxExpr nodes that can then be evaluated repeatedly. mx_expr_parse
// strips whitespace, and the parse functions descend from ';' sequences through sums, products and
// powers to numbers, constants and calls. verify_expr then checks argument counts, so the
// evaluator can follow operands without null checks. eval_node handles common arithmetic and
// passes the rest to eval_special, with EvalState carrying the caller's constants and the
// variables. Those variables sit in the root node and keep their values between evaluations.
enum class ExprType : uint8_t {
    Value,
    Const,
    Func0,
    Func1,
    Func2,
    Squish,
    Gauss,
    Ld,
    Isnan,
    Mod,
    Max,
    Min,
    Eq,
    Gt,
    Gte,
    Pow,
    Mul,
    Div,
    Add,
    // The ';' operator: both sides run and the right one gives the result.
    Last,
    St,
    While,
    Taylor,
    Root,
    Floor,
    Ceil,
    Trunc,
    Sqrt,
    Not,
    Random,
    Hypot,
    Gcd,
    If,
    Ifnot,
};

// Variable slots 0 to 9; var_index clamps other numbers into this range.
constexpr int kVars = 10;
// Each entry into an expression (parentheses, function arguments) spends one.
constexpr int kMaxNesting = 100;
// Evaluation and freeing recurse once per tree level; long operator chains
// build deep trees without any parenthesis, so their depth is bounded too.
constexpr int kMaxTreeDepth = 1000;

} // namespace kv

// A tree node that owns its operands, so releasing the root releases the whole tree.
struct MxExpr {
    kv::ExprType type = kv::ExprType::Value;
    // Levels in this subtree, itself included: 1 for a leaf.
    int depth = 1;
    // The number itself in a Value node; in nodes such as Add, a factor on the result, which lets
    // a leading minus be stored without an extra node.
    double value = 1;
    // Position in const_names, and so in the const_values array passed at evaluation.
    int const_index = 0;
    // Which member is valid follows from type: Func0, Func1 or Func2.
    union {
        double (*func0)(double);
        MxExprFunc1 func1;
        MxExprFunc2 func2;
    } a = {nullptr};
    // Operands from the first on, null where absent; taylor() is the one function that may use the
    // third.
    std::unique_ptr<MxExpr> param[3];
    std::unique_ptr<double[]> var; // root only
};

namespace kv {

namespace {

using ExprPtr = std::unique_ptr<MxExpr>;

// Record of the parser; the first member makes it a log context whose level
// offset and parent context come from the caller.
struct Parser {
    const MxClass *klass;
    // Nesting allowance left, counted down by parse_expr.
    int stack_index;
    // Read position in the whitespace-free copy made by parse(), which must outlive the parser.
    const char *s;
    // The name lists end with a null pointer and may themselves be null; funcs1 and funcs2 run
    // parallel to their names.
    const char *const *const_names;
    const char *const *func1_names;
    const MxExprFunc1 *funcs1;
    const char *const *func2_names;
    const MxExprFunc2 *funcs2;
    int log_offset;
    void *log_ctx;
};

const MxClass eval_class = {
    .class_name = "Eval",
    .item_name = mx_default_item_name,
    .options = nullptr,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = offsetof(Parser, log_offset),
    .parent_context_field = offsetof(Parser, log_ctx),
};

// Context of one evaluation: the caller's constants and opaque pointer, and the variables of the
// root node.
struct EvalState {
    const double *const_values;
    void *opaque;
    double *var;
};

struct NamedConstant {
    std::string_view name;
    double value;
};

constexpr NamedConstant builtin_constants[] = {
    {"E", 2.718281828459045},
    {"PI", 3.141592653589793},
    {"PHI", 1.618033988749895},
};

bool is_identifier_char(char c)
{
    return mx_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// True when s begins with the name and the name is not followed by another
// identifier character.
bool name_matches(const char *s, std::string_view name)
{
    if (name.empty() || std::strncmp(s, name.data(), name.size()) != 0)
        return false;
    // Keeps "PI" from matching the start of a longer name such as "PIX".
    return !is_identifier_char(s[name.size()]);
}

// Truncates and clamps into 0 to 9: 2.7 gives 2, -3 gives 0 and 50 gives 9.
int var_index(double d)
{
    if (d >= kVars - 1)
        return kVars - 1;
    if (d >= 1)
        return static_cast<int>(d);
    return 0; // also NaN
}

// Saturates, because converting an out-of-range double to an integer is undefined in C++. The
// upper literal rounds to 2^63, which is itself out of range, hence the >=.
int64_t to_int64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Reduces a variable modulo 2^64 so that random() can use any stored double as its state. The sum
// may round up to 2^64 itself, as it does for -1, and the last check turns that into 0.
uint64_t to_uint64_state(double d)
{
    constexpr double two64 = 18446744073709551616.0;
    if (std::isnan(d) || std::isinf(d))
        return 0;
    double m = std::fmod(d, two64);
    if (m < 0)
        m += two64;
    if (m >= two64)
        return 0;
    return static_cast<uint64_t>(m);
}

// Euclid's algorithm: gcd(12, 18) passes through (18, 12), (12, 6) and (6, 0) and gives 6. With b
// zero it returns a unchanged.
int64_t gcd64(int64_t a, int64_t b)
{
    while (b) {
        int64_t t = b == -1 ? 0 : a % b; // INT64_MIN % -1 traps
        a = b;
        b = t;
    }
    return a;
}

// 8-bit bit reversal, the probing order of root().
constexpr uint8_t reverse_byte(unsigned i)
{
    unsigned r = 0;
    for (int b = 0; b < 8; b++)
        if (i & (1u << b))
            r |= 0x80u >> b;
    return static_cast<uint8_t>(r);
}

double eval_node(const EvalState &p, const MxExpr *e);

// Leaves are evaluated in place: most operands are numbers or constants, and
// skipping the call for them roughly halves the cost of a typical formula.
inline double eval_operand(const EvalState &p, const MxExpr *e)
{
    if (e->type == ExprType::Value)
        return e->value;
    // Without constant values the node goes on to eval_special, which answers NaN.
    if (e->type == ExprType::Const && p.const_values)
        return e->value * p.const_values[e->const_index];
    return eval_node(p, e);
}

// Sums param[0] times x^i / i! for i = 0, 1, 2 and so on, with i visible to param[0] in variable
// id. taylor(1, 1) adds 1 + 1 + 1/2 + 1/6 and so approaches e.
double eval_taylor(const EvalState &p, const MxExpr *e)
{
    double t = 1, d = 0;
    double x = eval_node(p, e->param[1].get());
    int id = e->param[2] ? var_index(eval_node(p, e->param[2].get())) : 0;
    // The counter borrows one of the formula's variables, so the old value is put back at the end.
    double var0 = p.var[id];
    for (int i = 0; i < 1000; i++) {
        double ld = d;
        p.var[id] = i;
        double v = eval_node(p, e->param[0].get());
        d += t * v;
        // Stops once a nonzero coefficient no longer changes the sum. A zero coefficient does not
        // count, since series such as the sine's have gaps between their terms.
        if (ld == d && v)
            break;
        t *= x / (i + 1);
    }
    p.var[id] = var0;
    return d;
}

// Looks for a value of variable 0 that makes param[0] zero. It probes points until it holds one
// with a result at or below zero and one at or above, then halves the interval between them. If no
// such pair turns up, it returns the probe whose result was closest to zero, or -1 when the
// results were all NaN.
double eval_root(const EvalState &p, const MxExpr *e)
{
    // A position of -1 marks an end not found yet; the test for two nonnegative ends relies on it.
    double low = -1, high = -1, low_v = -DBL_MAX, high_v = DBL_MAX;
    double var0 = p.var[0];
    double x_max = eval_node(p, e->param[1].get());
    for (int i = -1; i < 1024; i++) {
        // The first 256 probes cover 0 to x_max in 255 equal steps, coarse to fine: i = -1 gives
        // x_max, 0 gives 0, 1 gives 128/255 of x_max and 2 gives 64/255.
        if (i < 255) {
            p.var[0] = reverse_byte(static_cast<unsigned>(i) & 255) * x_max / 255;
        } else {
            // Later probes lie around low or high, at a distance that shrinks by a tenth per step
            // and changes side each time.
            p.var[0] = x_max * std::pow(0.9, i - 255);
            if (i & 1)
                p.var[0] *= -1;
            if (i & 2)
                p.var[0] += low;
            else
                p.var[0] += high;
        }
        double v = eval_node(p, e->param[0].get());
        if (v <= 0 && v > low_v) {
            low = p.var[0];
            low_v = v;
        }
        if (v >= 0 && v < high_v) {
            high = p.var[0];
            high_v = v;
        }
        if (low >= 0 && high >= 0) {
            for (int j = 0; j < 1000; j++) {
                p.var[0] = (low + high) * 0.5;
                // The midpoint equals an end when no double lies between them, or when the last
                // result was exactly zero and moved both ends.
                if (low == p.var[0] || high == p.var[0])
                    break;
                v = eval_node(p, e->param[0].get());
                if (v <= 0)
                    low = p.var[0];
                if (v >= 0)
                    high = p.var[0];
                // NaN fails both comparisons, so neither end would move; it becomes the result
                // instead.
                if (std::isnan(v)) {
                    low = high = v;
                    break;
                }
            }
            break;
        }
    }
    p.var[0] = var0;
    // low_v and high_v still hold the results of the probes, so this picks the end whose probe
    // came nearer to zero.
    return -low_v < high_v ? low : high;
}

// Everything but the arithmetic operators, kept out of the hot function.
[[gnu::noinline]] double eval_special(const EvalState &p, const MxExpr *e)
{
    const MxExpr *p0 = e->param[0].get();
    const MxExpr *p1 = e->param[1].get();
    switch (e->type) {
    case ExprType::Value:
        return e->value;
    case ExprType::Const:
        return p.const_values ? e->value * p.const_values[e->const_index] : NAN;
    case ExprType::Func0:
        return e->value * e->a.func0(eval_operand(p, p0));
    case ExprType::Func1:
        return e->value * e->a.func1(p.opaque, eval_node(p, p0));
    case ExprType::Func2: {
        // Evaluated in its own statement because C++ leaves the order of call arguments open, and
        // an st() in either argument makes the order matter.
        double x = eval_node(p, p0);
        return e->value * e->a.func2(p.opaque, x, eval_node(p, p1));
    }
    case ExprType::Squish:
        return 1 / (1 + std::exp(4 * eval_node(p, p0)));
    case ExprType::Gauss: {
        double d = eval_node(p, p0);
        return std::exp(-d * d / 2) / 2.5066282746310002;
    }
    case ExprType::Ld:
        return e->value * p.var[var_index(eval_node(p, p0))];
    case ExprType::Isnan:
        return e->value * (std::isnan(eval_node(p, p0)) ? 1.0 : 0.0);
    case ExprType::Floor:
        return e->value * std::floor(eval_node(p, p0));
    case ExprType::Ceil:
        return e->value * std::ceil(eval_node(p, p0));
    case ExprType::Trunc:
        return e->value * std::trunc(eval_node(p, p0));
    case ExprType::Sqrt:
        return e->value * std::sqrt(eval_node(p, p0));
    case ExprType::Not:
        return e->value * (eval_node(p, p0) == 0 ? 1.0 : 0.0);
    case ExprType::If:
        // The branch not taken is not evaluated, so an st() inside it has no effect.
        return e->value * (eval_node(p, p0) != 0 ? eval_node(p, p1) : 0);
    case ExprType::Ifnot:
        return e->value * (eval_node(p, p0) == 0 ? eval_node(p, p1) : 0);
    // The generator's state lives in the chosen variable, so st() seeds it and equal seeds repeat
    // the sequence. The arithmetic wraps modulo 2^64; from state 0 the next state is 1013904223
    // and the result about 5.5e-11.
    case ExprType::Random: {
        int idx = var_index(eval_node(p, p0));
        uint64_t r = to_uint64_state(p.var[idx]);
        r = r * 1664525 + 1013904223;
        p.var[idx] = static_cast<double>(r);
        return e->value * (static_cast<double>(r) * (1.0 / 18446744073709551616.0));
    }
    case ExprType::While: {
        // Stays NaN if the condition is zero at the first test.
        double d = NAN;
        while (eval_node(p, p0) != 0)
            d = eval_node(p, p1);
        return d;
    }
    case ExprType::Taylor:
        return eval_taylor(p, e);
    case ExprType::Root:
        return eval_root(p, e);
    default:
        break;
    }

    // The remaining types need both operands, evaluated left to right so that an st() on the left
    // is visible on the right.
    double d = eval_operand(p, p0);
    double d2 = eval_operand(p, p1);
    switch (e->type) {
    case ExprType::Mod:
        // Rounding the quotient down gives the result the sign of the divisor: mod(-1, 3) is -1 +
        // 3 = 2.
        return e->value * (d - std::floor(d / d2) * d2);
    case ExprType::Gcd:
        return e->value * static_cast<double>(gcd64(to_int64(d), to_int64(d2)));
    case ExprType::Max:
        // A comparison with NaN is false, so max and min return the second operand when either one
        // is NaN.
        return e->value * (d > d2 ? d : d2);
    case ExprType::Min:
        return e->value * (d < d2 ? d : d2);
    case ExprType::Eq:
        return e->value * (d == d2 ? 1.0 : 0.0);
    case ExprType::Gt:
        return e->value * (d > d2 ? 1.0 : 0.0);
    case ExprType::Gte:
        return e->value * (d >= d2 ? 1.0 : 0.0);
    case ExprType::Pow:
        return e->value * std::pow(d, d2);
    case ExprType::Mul:
        return e->value * (d * d2);
    case ExprType::Div:
        return e->value * (d / d2);
    case ExprType::Add:
        return e->value * (d + d2);
    case ExprType::Last:
        return e->value * d2;
    case ExprType::St:
        return e->value * (p.var[var_index(d)] = d2);
    case ExprType::Hypot:
        return e->value * std::sqrt(d * d + d2 * d2);
    default:
        return NAN;
    }
}

double eval_node(const EvalState &p, const MxExpr *e)
{
    switch (e->type) {
    case ExprType::Add:
    case ExprType::Mul:
    case ExprType::Div: {
        double d = eval_operand(p, e->param[0].get());
        double d2 = eval_operand(p, e->param[1].get());
        if (e->type == ExprType::Add)
            return e->value * (d + d2);
        if (e->type == ExprType::Mul)
            return e->value * (d * d2);
        return e->value * (d / d2);
    }
    default:
        return eval_special(p, e);
    }
}

// Derives the depth from the operands and rejects a tree above kMaxTreeDepth. Checking as each
// parent is built also bounds the recursion that frees a rejected tree.
int set_depth(Parser &p, MxExpr &e)
{
    int depth = 0;
    for (const auto &c : e.param)
        if (c && c->depth > depth)
            depth = c->depth;
    e.depth = depth + 1;
    if (e.depth > kMaxTreeDepth) {
        mx_log(&p, MX_LOG_ERROR, "Expression too long or too deeply nested at '%s'\n", p.s);
        return MXERROR(EINVAL);
    }
    return 0;
}

// out may be the very pointer passed as a: the by-value parameters have already taken the
// operands, so overwriting out loses nothing. On failure the operands are freed along with the
// node.
int new_node(Parser &p, ExprPtr &out, ExprType type, ExprPtr a, ExprPtr b)
{
    auto e = std::make_unique<MxExpr>();
    e->type = type;
    e->param[0] = std::move(a);
    e->param[1] = std::move(b);
    if (int ret = set_depth(p, *e); ret < 0)
        return ret;
    out = std::move(e);
    return 0;
}

int parse_expr(ExprPtr &e, Parser &p);

struct FunctionName {
    std::string_view name;
    ExprType type;
    double (*func0)(double);
};

// These wrappers give the table plain double(double) addresses; the std functions are overloaded,
// so their names alone do not pick one.
double fn_sinh(double x) { return std::sinh(x); }
double fn_cosh(double x) { return std::cosh(x); }
double fn_tanh(double x) { return std::tanh(x); }
double fn_sin(double x) { return std::sin(x); }
double fn_cos(double x) { return std::cos(x); }
double fn_tan(double x) { return std::tan(x); }
double fn_atan(double x) { return std::atan(x); }
double fn_asin(double x) { return std::asin(x); }
double fn_acos(double x) { return std::acos(x); }
double fn_exp(double x) { return std::exp(x); }
double fn_log(double x) { return std::log(x); }
double fn_abs(double x) { return std::fabs(x); }

// "lte" and "lt" are gte and gt with swapped arguments.
constexpr FunctionName builtin_functions[] = {
    {"sinh", ExprType::Func0, fn_sinh},   {"cosh", ExprType::Func0, fn_cosh},
    {"tanh", ExprType::Func0, fn_tanh},   {"sin", ExprType::Func0, fn_sin},
    {"cos", ExprType::Func0, fn_cos},     {"tan", ExprType::Func0, fn_tan},
    {"atan", ExprType::Func0, fn_atan},   {"asin", ExprType::Func0, fn_asin},
    {"acos", ExprType::Func0, fn_acos},   {"exp", ExprType::Func0, fn_exp},
    {"log", ExprType::Func0, fn_log},     {"abs", ExprType::Func0, fn_abs},
    {"squish", ExprType::Squish, nullptr}, {"gauss", ExprType::Gauss, nullptr},
    {"mod", ExprType::Mod, nullptr},      {"max", ExprType::Max, nullptr},
    {"min", ExprType::Min, nullptr},      {"eq", ExprType::Eq, nullptr},
    {"gte", ExprType::Gte, nullptr},      {"gt", ExprType::Gt, nullptr},
    {"lte", ExprType::Gte, nullptr},      {"lt", ExprType::Gt, nullptr},
    {"ld", ExprType::Ld, nullptr},        {"isnan", ExprType::Isnan, nullptr},
    {"st", ExprType::St, nullptr},        {"while", ExprType::While, nullptr},
    {"taylor", ExprType::Taylor, nullptr}, {"root", ExprType::Root, nullptr},
    {"floor", ExprType::Floor, nullptr},  {"ceil", ExprType::Ceil, nullptr},
    {"trunc", ExprType::Trunc, nullptr},  {"sqrt", ExprType::Sqrt, nullptr},
    {"not", ExprType::Not, nullptr},      {"pow", ExprType::Pow, nullptr},
    {"random", ExprType::Random, nullptr}, {"hypot", ExprType::Hypot, nullptr},
    {"gcd", ExprType::Gcd, nullptr},      {"if", ExprType::If, nullptr},
    {"ifnot", ExprType::Ifnot, nullptr},
};

// Binds the function call node d to the function named by the text up to
// its opening parenthesis.
bool bind_function(Parser &p, MxExpr &d, std::string_view name)
{
    // Built-in names are tried first, so a caller's function of the same name is not reached.
    for (const auto &f : builtin_functions) {
        if (f.name != name)
            continue;
        d.type = f.type;
        d.a.func0 = f.func0;
        // lte(2, 3) turns into gte(3, 2). If the second argument is missing, the swap leaves
        // param[0] null, which verify_expr rejects.
        if (name == "lte" || name == "lt")
            std::swap(d.param[0], d.param[1]);
        return true;
    }
    for (int i = 0; p.func1_names && p.func1_names[i]; i++) {
        if (name == p.func1_names[i]) {
            d.type = ExprType::Func1;
            d.a.func1 = p.funcs1[i];
            return true;
        }
    }
    for (int i = 0; p.func2_names && p.func2_names[i]; i++) {
        if (name == p.func2_names[i]) {
            d.type = ExprType::Func2;
            d.a.func2 = p.funcs2[i];
            return true;
        }
    }
    return false;
}

// Reads a number, a constant, a parenthesised expression or a function call. The caller's
// constants are tried before E, PI and PHI, so they can replace them.
int parse_primary(ExprPtr &e, Parser &p)
{
    auto d = std::make_unique<MxExpr>();
    const char *s0 = p.s;
    char *next = nullptr;

    d->value = mx_strtod(p.s, &next);
    if (next != p.s) {
        d->type = ExprType::Value;
        p.s = next;
        e = std::move(d);
        return 0;
    }
    // mx_strtod has returned 0 here, which as a factor would wipe out a function's result.
    d->value = 1;

    for (int i = 0; p.const_names && p.const_names[i]; i++) {
        if (name_matches(p.s, p.const_names[i])) {
            p.s += std::strlen(p.const_names[i]);
            d->type = ExprType::Const;
            d->const_index = i;
            e = std::move(d);
            return 0;
        }
    }
    for (const auto &c : builtin_constants) {
        if (name_matches(p.s, c.name)) {
            p.s += c.name.size();
            d->type = ExprType::Value;
            d->value = c.value;
            e = std::move(d);
            return 0;
        }
    }

    const char *paren = std::strchr(p.s, '(');
    if (!paren) {
        mx_log(&p, MX_LOG_ERROR, "Undefined constant or missing '(' in '%s'\n", s0);
        return MXERROR(EINVAL);
    }
    p.s = paren + 1;
    // Nothing before the parenthesis means grouping: the inner tree is returned as it is, without
    // a node of its own.
    if (paren == s0) {
        int ret = parse_expr(e, p);
        if (ret < 0)
            return ret;
        if (p.s[0] != ')') {
            mx_log(&p, MX_LOG_ERROR, "Missing ')' in '%s'\n", s0);
            e.reset();
            return MXERROR(EINVAL);
        }
        p.s++;
        return 0;
    }

    // Takes one to three arguments; whether the count suits the function is left to verify_expr.
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            if (p.s[0] != ',')
                break;
            p.s++;
        }
        if (int ret = parse_expr(d->param[i], p); ret < 0)
            return ret;
    }
    if (p.s[0] != ')') {
        mx_log(&p, MX_LOG_ERROR, "Missing ')' or too many args in '%s'\n", s0);
        return MXERROR(EINVAL);
    }
    p.s++;

    // Binding waits for the arguments because lte and lt swap them. The name is everything up to
    // the first '(', so with foo unknown, foo+bar(1) looks up "foo+bar" and fails.
    if (!bind_function(p, *d, std::string_view(s0, static_cast<size_t>(paren - s0)))) {
        mx_log(&p, MX_LOG_ERROR, "Unknown function in '%s'\n", s0);
        return MXERROR(EINVAL);
    }
    if (int ret = set_depth(p, *d); ret < 0)
        return ret;
    e = std::move(d);
    return 0;
}

int parse_signed_primary(ExprPtr &e, Parser &p, int &sign)
{
    // Gives 1 for '+', -1 for '-' and 0 for neither. sign & 1 then skips one character for either
    // sign, and sign | 1 in parse_factor turns 0 into a factor of 1.
    sign = (*p.s == '+') - (*p.s == '-');
    p.s += sign & 1;
    return parse_primary(e, p);
}

// Powers group from the left, so 2^3^2 is 8^2 = 64. The leading sign is applied after the loop and
// thus to the whole power, making -2^2 equal -4, while an exponent keeps its own sign, as in 2^-1.
int parse_factor(ExprPtr &e, Parser &p)
{
    int sign, sign2;
    ExprPtr e0, e2;
    if (int ret = parse_signed_primary(e0, p, sign); ret < 0)
        return ret;
    while (p.s[0] == '^') {
        p.s++;
        if (int ret = parse_signed_primary(e2, p, sign2); ret < 0)
            return ret;
        e2->value *= (sign2 | 1);
        if (int ret = new_node(p, e0, ExprType::Pow, std::move(e0), std::move(e2)); ret < 0)
            return ret;
    }
    e0->value *= (sign | 1);
    e = std::move(e0);
    return 0;
}

int parse_term(ExprPtr &e, Parser &p)
{
    ExprPtr e0, e2;
    if (int ret = parse_factor(e0, p); ret < 0)
        return ret;
    while (p.s[0] == '*' || p.s[0] == '/') {
        ExprType type = *p.s++ == '*' ? ExprType::Mul : ExprType::Div;
        if (int ret = parse_factor(e2, p); ret < 0)
            return ret;
        if (int ret = new_node(p, e0, type, std::move(e0), std::move(e2)); ret < 0)
            return ret;
    }
    e = std::move(e0);
    return 0;
}

// Subtraction needs no node type: 5-3*2 becomes 5 + (-3)*2, which is -1.
int parse_subexpr(ExprPtr &e, Parser &p)
{
    ExprPtr e0, e2;
    if (int ret = parse_term(e0, p); ret < 0)
        return ret;
    // The sign stays in place: it becomes the sign of the next term.
    while (*p.s == '+' || *p.s == '-') {
        if (int ret = parse_term(e2, p); ret < 0)
            return ret;
        if (int ret = new_node(p, e0, ExprType::Add, std::move(e0), std::move(e2)); ret < 0)
            return ret;
    }
    e = std::move(e0);
    return 0;
}

// Parses subexpressions joined by ';', where the last value counts: st(0,3);ld(0)*2 gives 6.
int parse_expr(ExprPtr &e, Parser &p)
{
    // Of the 100 entries allowed, the whole expression spends one, so up to 99 parentheses can be
    // nested.
    if (p.stack_index <= 0)
        return MXERROR(EINVAL);
    p.stack_index--;
    ExprPtr e0, e2;
    if (int ret = parse_subexpr(e0, p); ret < 0)
        return ret;
    while (*p.s == ';') {
        p.s++;
        if (int ret = parse_subexpr(e2, p); ret < 0)
            return ret;
        if (int ret = new_node(p, e0, ExprType::Last, std::move(e0), std::move(e2)); ret < 0)
            return ret;
    }
    // Given back on success alone; an error ends the whole parse, so the count no longer matters.
    p.stack_index++;
    e = std::move(e0);
    return 0;
}

// Checks that nodes have the operands the evaluator reads: one for the single-argument functions,
// two or three for taylor, two for the other functions and the operators. Arguments fill from the
// left, so an absent second one also rules out a third.
bool verify_expr(const MxExpr *e)
{
    if (!e)
        return false;
    const MxExpr *p0 = e->param[0].get(), *p1 = e->param[1].get(), *p2 = e->param[2].get();
    switch (e->type) {
    case ExprType::Value:
    case ExprType::Const:
        return true;
    case ExprType::Func0:
    case ExprType::Func1:
    case ExprType::Squish:
    case ExprType::Ld:
    case ExprType::Gauss:
    case ExprType::Isnan:
    case ExprType::Floor:
    case ExprType::Ceil:
    case ExprType::Trunc:
    case ExprType::Sqrt:
    case ExprType::Not:
    case ExprType::Random:
        return verify_expr(p0) && !p1;
    case ExprType::Taylor:
        return verify_expr(p0) && verify_expr(p1) && (!p2 || verify_expr(p2));
    default:
        return verify_expr(p0) && verify_expr(p1) && !p2;
    }
}

int parse(MxExpr **expr, const char *s, const char *const *const_names, const char *const *func1_names,
          const MxExprFunc1 *funcs1, const char *const *func2_names, const MxExprFunc2 *funcs2,
          int log_offset, void *log_ctx)
{
    // Whitespace is dropped everywhere, so "1 2" reads as 12. The nodes keep no pointer into this
    // copy, which ends with the call.
    std::string w;
    w.reserve(std::strlen(s));
    for (const char *c = s; *c; c++)
        if (!mx_isspace(static_cast<unsigned char>(*c)))
            w.push_back(*c);

    Parser p = {
        .klass = &eval_class,
        .stack_index = kMaxNesting,
        .s = w.c_str(),
        .const_names = const_names,
        .func1_names = func1_names,
        .funcs1 = funcs1,
        .func2_names = func2_names,
        .funcs2 = funcs2,
        .log_offset = log_offset,
        .log_ctx = log_ctx,
    };
    ExprPtr e;
    if (int ret = parse_expr(e, p); ret < 0)
        return ret;
    // parse_expr stops at the first character it cannot use, so leftover text means a malformed
    // formula such as "1)".
    if (*p.s) {
        mx_log(&p, MX_LOG_ERROR, "Invalid chars '%s' at the end of expression '%s'\n", p.s, s);
        return MXERROR(EINVAL);
    }
    if (!verify_expr(e.get()))
        return MXERROR(EINVAL);
    // Zero-filled, and attached to the root alone, since mx_expr_eval takes the variables from the
    // node it is given.
    e->var = std::make_unique<double[]>(kVars);
    *expr = e.release();
    return 0;
}

// Reads [+-]digits[.digits][(e|E)[+-]digits] like the C library would in the
// "C" locale, but never "inf", "nan" or hexadecimal floats.
const char *scan_decimal(const char *s, double &out)
{
    const char *c = s;
    bool neg = false;
    if (*c == '+' || *c == '-')
        neg = *c++ == '-';
    const char *mant = c;
    // int_digits leaves out leading zeros, so that these counts locate the first nonzero digit if
    // the value turns out to be out of range.
    int int_digits = 0, lead_frac_zeros = 0, digits = 0;
    bool nonzero_seen = false;
    while (mx_isdigit(*c)) {
        if (*c != '0' || nonzero_seen) {
            nonzero_seen = true;
            int_digits++;
        }
        c++;
        digits++;
    }
    if (*c == '.') {
        c++;
        while (mx_isdigit(*c)) {
            if (*c == '0' && !nonzero_seen)
                lead_frac_zeros++;
            else
                nonzero_seen = true;
            c++;
            digits++;
        }
    }
    // Returning s itself tells the caller that there is no number.
    if (!digits)
        return s;
    long exp10 = 0;
    if (*c == 'e' || *c == 'E') {
        const char *x = c + 1;
        bool eneg = false;
        if (*x == '+' || *x == '-')
            eneg = *x++ == '-';
        // An e without digits stays unread, so in "2E" the letter is left for mx_strtod to take as
        // a prefix, giving 2e18.
        if (mx_isdigit(*x)) {
            while (mx_isdigit(*x)) {
                // Stops growing at nine digits, which prevents overflow and still lies far outside
                // the exponents of a double.
                if (exp10 < 100000000)
                    exp10 = exp10 * 10 + (*x - '0');
                x++;
            }
            if (eneg)
                exp10 = -exp10;
            c = x;
        }
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(mant, c, v, std::chars_format::general);
    // from_chars reports overflow and underflow alike, so the place of the first nonzero digit
    // decides: 1e400 has magnitude 400 and gives infinity, 0.001e-400 has -403 and gives 0.
    if (ec == std::errc::result_out_of_range) {
        long magnitude = (int_digits ? int_digits - 1 : -lead_frac_zeros - 1) + exp10;
        v = magnitude > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || ptr != c) {
        return s;
    }
    out = neg ? -v : v;
    return c;
}

// Expects s to start with "0x", as mx_strtod has checked. Values beyond 32 bits are capped, so
// 0x100000000 gives 4294967295.
const char *scan_hex32(const char *s, double &out)
{
    const char *c = s + 2;
    uint64_t v = 0;
    if (!mx_isxdigit(*c)) {
        out = 0; // only the leading 0 is a number
        return s + 1;
    }
    for (; mx_isxdigit(*c); c++) {
        int d = mx_isdigit(*c) ? *c - '0' : (mx_tolower(*c) - 'a' + 10);
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu)
            v = 0x1FFFFFFFFull; // saturate, keep scanning
    }
    out = static_cast<double>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v);
    return c;
}

// Exponents of the SI prefixes, indexed from 'E'.
constexpr int8_t si_exponent(char c)
{
    switch (c) {
    case 'y': return -24;
    case 'z': return -21;
    case 'a': return -18;
    case 'f': return -15;
    case 'p': return -12;
    case 'n': return -9;
    case 'u': return -6;
    case 'm': return -3;
    case 'c': return -2;
    case 'd': return -1;
    case 'h': return 2;
    case 'k': return 3;
    case 'K': return 3;
    case 'M': return 6;
    case 'G': return 9;
    case 'T': return 12;
    case 'P': return 15;
    case 'E': return 18;
    case 'Z': return 21;
    case 'Y': return 24;
    default: return 0;
    }
}

} // namespace

} // namespace kv

extern "C" {

// Reads a number with an optional SI prefix and an optional B, which multiplies by 8: 2k is 2000,
// 1Ki is 1024 and 1KiB is 8192. Without a number the result is 0 and *tail equals numstr, which is
// how parse_primary tells the cases apart.
double mx_strtod(const char *numstr, char **tail)
{
    double d = 0;
    const char *next = numstr;
    if (!numstr) {
        if (tail)
            *tail = nullptr;
        return 0;
    }
    if (numstr[0] == '0' && (numstr[1] | 0x20) == 'x')
        next = kv::scan_hex32(numstr, d);
    else
        next = kv::scan_decimal(numstr, d);
    if (next != numstr) {
        if (int e = kv::si_exponent(*next); e != 0) {
            if (next[1] == 'i') {
                // Dividing by 0.3 turns the decimal exponent into the binary one: 3 becomes 10 and
                // 6 becomes 20.
                d *= std::pow(2, e / 0.3);
                next += 2;
            } else {
                d *= std::pow(10, e);
                next++;
            }
        }
        if (*next == 'B') {
            d *= 8;
            next++;
        }
    }
    if (tail)
        *tail = const_cast<char *>(next);
    return d;
}

int mx_expr_parse(MxExpr **expr, const char *s, const char *const *const_names,
                  const char *const *func1_names, const MxExprFunc1 *funcs1,
                  const char *const *func2_names, const MxExprFunc2 *funcs2, int log_offset,
                  void *log_ctx)
{
    if (!expr)
        return MXERROR(EINVAL);
    *expr = nullptr;
    if (!s)
        return MXERROR(EINVAL);
    // An exception must not reach C callers, so a failed allocation becomes an error code; the
    // unique_ptr members have by then freed the partial tree.
    try {
        return kv::parse(expr, s, const_names, func1_names, funcs1, func2_names, funcs2, log_offset,
                         log_ctx);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// e must be the root returned by mx_expr_parse, which holds the variables. What st() stores
// survives into the next call on the same tree, so concurrent calls on it would interfere.
double mx_expr_eval(MxExpr *e, const double *const_values, void *opaque)
{
    if (!e)
        return NAN;
    kv::EvalState p = {const_values, opaque, e->var.get()};
    return kv::eval_node(p, e);
}

// Parses, evaluates once and frees the tree. A NaN result counts as an error, so "0/0" returns
// MXERROR(EINVAL) with *res set to NaN.
int mx_expr_parse_and_eval(double *res, const char *s, const char *const *const_names,
                           const double *const_values, const char *const *func1_names,
                           const MxExprFunc1 *funcs1, const char *const *func2_names,
                           const MxExprFunc2 *funcs2, void *opaque, int log_offset, void *log_ctx)
{
    if (!res)
        return MXERROR(EINVAL);
    MxExpr *e = nullptr;
    int ret = mx_expr_parse(&e, s, const_names, func1_names, funcs1, func2_names, funcs2, log_offset,
                            log_ctx);
    if (ret < 0) {
        *res = NAN;
        return ret;
    }
    *res = mx_expr_eval(e, const_values, opaque);
    mx_expr_free(e);
    return std::isnan(*res) ? MXERROR(EINVAL) : 0;
}

void mx_expr_free(MxExpr *e)
{
    // Deleting the root frees the operands through their unique_ptr members; a null e is allowed.
    delete e;
}

} // extern "C"
