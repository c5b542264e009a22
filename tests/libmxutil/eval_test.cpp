// Expression evaluator: grammar, functions, errors and limits, and a
// cross-check of generated formulas against python3.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"

namespace {

// Collects the messages logged while it is alive.
class LogCapture {
public:
    // The line list is reached through one static pointer, so only one capture may be alive at a
    // time. The pointer is set before the callback is installed, and the destructor undoes both in
    // reverse order, so the callback does not run with a dangling pointer.
    LogCapture()
    {
        s_lines = &m_lines;
        mx_log_set_callback(callback);
    }
    ~LogCapture()
    {
        mx_log_set_callback(mx_log_default_callback);
        s_lines = nullptr;
    }
    const std::vector<std::string> &lines() const { return m_lines; }
    // Joins the messages without a separator, as they bring their own newlines. Comparing the
    // result with one expected text therefore also detects additional messages.
    std::string all() const
    {
        std::string s;
        for (const auto &l : m_lines)
            s += l;
        return s;
    }

private:
    static void callback(void *, int level, const char *fmt, va_list vl)
    {
        char buf[4096];
        // Formats the bare message without a prefix and cuts it at 4095 characters, which matters
        // for the very long expressions in NestingLimits.
        vsnprintf(buf, sizeof(buf), fmt, vl);
        if (s_lines && level <= MX_LOG_INFO)
            s_lines->push_back(buf);
    }
    // Static because the log callback is a plain function and has no capture object to work on.
    static inline std::vector<std::string> *s_lines = nullptr;
    std::vector<std::string> m_lines;
};

// Evaluates s without caller constants or functions. The value is returned even when the call
// fails, so callers interested in errors pass ret_out.
double eval(const char *s, int *ret_out = nullptr)
{
    double d = 0;
    int ret = mx_expr_parse_and_eval(&d, s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     0, nullptr);
    if (ret_out)
        *ret_out = ret;
    return d;
}

// An expected value of NAN marks an expression that has to be refused with EINVAL.
struct ValueCase {
    const char *expr;
    double expected;
};

TEST(Eval, GrammarOperatorsAndFunctions)
{
    // Powers group from the left, so 2^3^2 is 8^2 = 64, and bind tighter than a sign. A trailing B
    // multiplies by 8: 1KiB is 1024*8. mod takes the sign of the divisor, and gcd truncates its
    // arguments first. In the second taylor row ld(1) is the index of the term: odd indices give
    // 0, index 2 gives -1 and index 4 gives 1, the derivatives of the cosine at 0. root puts
    // variable 0 back after its search, hence the 7.
    const ValueCase cases[] = {
        {"1+2*3", 7},
        {"-2^2", -4},
        {"2^3^2", 64},
        {"2^-1", 0.5},
        {"1;2", 2},
        {"st(0,5);ld(0)*2", 10},
        {"10k", 10000},
        {"1Ki", 1024},
        {"1KiB", 8192},
        {"1B", 8},
        {"0x10", 16},
        {"0XfF", 255},
        {"1.5M", 1500000},
        {"2m", 0.002},
        {"lt(1,2)", 1},
        {"lt(2,1)", 0},
        {"lte(2,2)", 1},
        {"gte(1,2)", 0},
        {"gt(3,2)", 1},
        {"eq(2,2)", 1},
        {"max(1,2)", 2},
        {"min(1,2)", 1},
        {"mod(-1,3)", 2},
        {"mod(7,-3)", -2},
        {"-gauss(0)", 0.3989422804014327},
        {"-squish(0)", 0.5},
        {"-sin(0)+1", 1},
        {"1 2", 12},
        {"-(1+2)", -3},
        {"--1", 1},
        {"1--1", 2},
        {"2*-3", -6},
        {"6/4", 1.5},
        {"PI", M_PI},
        {"-E", -M_E},
        {"PHI", 1.618033988749895},
        {"not(0)", 1},
        {"not(5)", 0},
        {"isnan(1)", 0},
        {"floor(-1.5)", -2},
        {"ceil(-1.5)", -1},
        {"trunc(-1.5)", -1},
        {"sqrt(16)", 4},
        {"abs(-3)", 3},
        {"hypot(3,4)", 5},
        {"gcd(12,18)", 6},
        {"gcd(12.9,18.9)", 6},
        {"pow(2,10)", 1024},
        {"if(1,5)", 5},
        {"if(0,5)", 0},
        {"ifnot(0,5)", 5},
        {"ifnot(2,5)", 0},
        {"-if(1,5)", -5},
        {"st(1,3);while(ld(1),st(1,ld(1)-1))", 0},
        {"taylor(1,1)", M_E},
        {"taylor(ifnot(mod(ld(1),2),1)*(1-2*eq(mod(ld(1),4),2)),1,1)", std::cos(1.0)},
        {"if(1,2,3)", NAN},
        {"root(ld(0)-2,10)", 2},
        {"st(0,7);root(ld(0)*ld(0)-9,10);ld(0)", 7},
        {"exp(log(3))", 3},
        {"tanh(0)+cosh(0)+sinh(0)", 1},
        {"atan(1)*4", M_PI},
        {"asin(1)+acos(1)", M_PI / 2},
        {"1e3", 1000},
        {"1E", 1e18},
    };
    for (const auto &c : cases) {
        int ret = 0;
        double d = eval(c.expr, &ret);
        // NaN equals nothing, itself included, so these rows check the return code alone.
        if (std::isnan(c.expected)) {
            EXPECT_EQ(ret, MXERROR(EINVAL)) << c.expr;
            continue;
        }
        EXPECT_EQ(ret, 0) << c.expr;
        // The tolerance is relative above 1 and absolute below: 1500000 may be off by 0.0015,
        // while 0.002 may be off by 1e-9.
        EXPECT_NEAR(d, c.expected, 1e-9 * std::max(1.0, std::fabs(c.expected))) << c.expr;
    }
}

TEST(Eval, SyntaxErrorsLogTheirMessage)
{
    struct ErrorCase {
        const char *expr;
        const char *message; // nullptr: fails without a message
    };
    // Most messages quote the text from the point where parsing stopped, so "1+foo" reports 'foo'.
    // A wrong number of arguments that still parses, such as max(1), fails without a message.
    const ErrorCase cases[] = {
        {"sin(1", "Missing ')' or too many args in 'sin(1'\n"},
        {"foo", "Undefined constant or missing '(' in 'foo'\n"},
        {"1+foo", "Undefined constant or missing '(' in 'foo'\n"},
        {"foo(1)", "Unknown function in 'foo(1)'\n"},
        {"(1+2", "Missing ')' in '(1+2'\n"},
        {"max(1,2,3,4)", "Missing ')' or too many args in 'max(1,2,3,4)'\n"},
        {"1)", "Invalid chars ')' at the end of expression '1)'\n"},
        {"2 e", "Invalid chars 'e' at the end of expression '2 e'\n"},
        {"", "Undefined constant or missing '(' in ''\n"},
        {"gauss(1,2)", nullptr},
        {"max(1)", nullptr},
        {"taylor(1)", nullptr},
        {"sin+3(1)", "Unknown function in 'sin+3(1)'\n"},
        {"1e-5x", "Invalid chars 'x' at the end of expression '1e-5x'\n"},
        {"inf", "Undefined constant or missing '(' in 'inf'\n"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // Starts as a non-null pointer that is never dereferenced, so the null check below proves
        // that a failed parse clears the result.
        MxExpr *e = reinterpret_cast<MxExpr *>(1);
        int ret = mx_expr_parse(&e, c.expr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(ret, MXERROR(EINVAL)) << c.expr;
        EXPECT_EQ(e, nullptr) << c.expr;
        if (c.message)
            EXPECT_EQ(log.all(), c.message) << c.expr;
        else
            EXPECT_TRUE(log.lines().empty()) << c.expr << ": " << log.all();
    }
}

TEST(Eval, ParseAndEvalReportsNaN)
{
    double d = 0;
    EXPECT_EQ(mx_expr_parse_and_eval(&d, "0/0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr),
              MXERROR(EINVAL));
    EXPECT_TRUE(std::isnan(d));
    LogCapture log;
    // Reset so that the NaN checked below has to come from the failed parse and not from the
    // division before it.
    d = 0;
    EXPECT_EQ(mx_expr_parse_and_eval(&d, "foo", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr),
              MXERROR(EINVAL));
    EXPECT_TRUE(std::isnan(d));
    // Infinity is passed on as an ordinary value; only NaN is turned into an error.
    EXPECT_TRUE(std::isinf(eval("1/0")));
}

TEST(Eval, NestingLimits)
{
    // nested(2) gives "((1))". 99 levels are accepted and 100 are refused, which fixes the limit
    // exactly.
    auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
    int ret = 0;
    EXPECT_EQ(eval(nested(99).c_str(), &ret), 1);
    EXPECT_EQ(ret, 0);
    eval(nested(100).c_str(), &ret);
    EXPECT_EQ(ret, MXERROR(EINVAL));
    eval(nested(10000).c_str(), &ret);
    EXPECT_EQ(ret, MXERROR(EINVAL));
    // Without closing brackets the expression is malformed anyway, but the parser still has to
    // stop on the way down, before it could notice that.
    eval((std::string(10000, '(') + "1").c_str(), &ret);
    EXPECT_EQ(ret, MXERROR(EINVAL));
    // Function calls nest through their arguments and need a limit just as brackets do.
    std::string fn;
    for (int i = 0; i < 5000; i++)
        fn += "sin(";
    eval((fn + "0" + std::string(5000, ')')).c_str(), &ret);
    EXPECT_EQ(ret, MXERROR(EINVAL));

    // Long chains build deep trees without nesting: a moderate one works,
    // a huge one is refused instead of overflowing the stack later.
    auto chain = [](int n, const char *op) {
        // Joins n ones with n - 1 operators: chain(3, "+") is "1+1+1". The sum of a chain is
        // therefore n, while a chain of powers stays 1.
        std::string s = "1";
        for (int i = 1; i < n; i++)
            s += std::string(op) + "1";
        return s;
    };
    EXPECT_EQ(eval(chain(500, "+").c_str(), &ret), 500);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(eval(chain(500, "^").c_str(), &ret), 1);
    EXPECT_EQ(ret, 0);
    // Each binary operator, the sequence operator ';' included, has to refuse the long chain with
    // a logged message.
    for (const char *op : {"+", "-", "*", "/", "^", ";"}) {
        LogCapture log;
        eval(chain(200000, op).c_str(), &ret);
        EXPECT_EQ(ret, MXERROR(EINVAL)) << op;
        EXPECT_FALSE(log.lines().empty()) << op;
    }
}

// Adds the caller's opaque value, so the result shows whether the pointer given to mx_expr_eval
// arrives here.
double twice(void *opaque, double x)
{
    return 2 * x + *static_cast<double *>(opaque);
}

double sub2(void *, double x, double y)
{
    return x - y;
}

TEST(Eval, CallerConstantsFunctionsAndVariables)
{
    // Name lists end with a null pointer and match their values or functions by position. The
    // caller's PI takes precedence over the built-in constant, so it is 100 here.
    const char *names[] = {"n", "PI", "n_2", nullptr};
    const char *f1_names[] = {"twice", nullptr};
    const MxExprFunc1 f1[] = {twice};
    const char *f2_names[] = {"sub", nullptr};
    const MxExprFunc2 f2[] = {sub2};
    MxExpr *e = nullptr;
    ASSERT_EQ(mx_expr_parse(&e, "twice(n) + sub(PI, n_2) - n", names, f1_names, f1, f2_names, f2, 0,
                            nullptr),
              0);
    double opaque = 0.5;
    const double values[] = {3, 100, 10};
    // twice(3) is 2*3 + 0.5 = 6.5 and sub(100, 10) is 90; subtracting n = 3 gives 93.5.
    EXPECT_DOUBLE_EQ(mx_expr_eval(e, values, &opaque), 6.5 + 90 - 3);
    mx_expr_free(e);

    // The variable store persists between evaluations of one expression.
    ASSERT_EQ(mx_expr_parse(&e, "st(3, ld(3)+1)", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    // Variables start at 0, so the three evaluations return 1, 2 and 3; parsing again would start
    // over.
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(mx_expr_eval(e, nullptr, nullptr), i);
    mx_expr_free(e);

    // Indices are truncated and clamped into 0..9.
    EXPECT_EQ(eval("st(42,7);ld(9)"), 7);
    // -3 is clamped to 0 and 0.9 truncated to 0, so both name the same variable. A NaN index ends
    // up there as well.
    EXPECT_EQ(eval("st(-3,7);ld(0.9)"), 7);
    EXPECT_EQ(eval("st(0/0,7);ld(0)"), 7);

    // random() is the LCG state*1664525+1013904223 mod 2^64 kept in the variable.
    ASSERT_EQ(mx_expr_parse(&e, "random(2)", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    uint64_t state = 0;
    for (int i = 0; i < 3; i++) {
        // Unsigned arithmetic wraps, which supplies the modulus 2^64 without further code.
        state = state * 1664525 + 1013904223;
        EXPECT_DOUBLE_EQ(mx_expr_eval(e, nullptr, nullptr), static_cast<double>(state) / 18446744073709551616.0);
        // The expression keeps its state in a double with 53 significant bits, so the reference is
        // rounded the same way. The first two states, 1013904223 and about 1.69e15, still fit
        // exactly; after the wrap in the third step they may not.
        state = static_cast<uint64_t>(static_cast<double>(state));
    }
    mx_expr_free(e);
    mx_expr_free(nullptr);

    // Hostile integer arguments give defined results.
    EXPECT_EQ(eval("gcd(-9223372036854775808, -1)"), -1);
    // NaN counts as 0, and the gcd of 0 and 4 is 4.
    EXPECT_EQ(eval("gcd(0/0, 4)"), 4);
    EXPECT_TRUE(std::isfinite(eval("st(0,-1e300);random(0)")));
}

TEST(Eval, StrtodSuffixes)
{
    struct StrtodCase {
        const char *text;
        double value;
        int consumed;
    };
    // The third column counts the characters read. A suffix or exponent that is incomplete is left
    // unread: "1e" stops after 1, and "0xg" reads just the 0. Hexadecimal input saturates at
    // 4294967295 but is read to its end, all 11 characters here. Words such as "nan" are not
    // numbers.
    const StrtodCase cases[] = {
        {"10k", 1e4, 3},         {"1Ki", 1024, 3},       {"1KiB", 8192, 4},     {"10MiB", 83886080, 5},
        {"1B", 8, 2},            {"0x10", 16, 4},        {"0xFFFFFFFFF", 4294967295.0, 11},
        {"0xg", 0, 1},           {"1.5e3x", 1500, 5},    {"1e", 1, 1},          {"-2.5u", -2.5e-6, 5},
        {"+.5", 0.5, 3},         {"5.", 5, 2},           {"abc", 0, 0},         {".", 0, 0},
        {"-", 0, 0},             {"1x", 1, 1},           {"3Y", 3e24, 2},       {"1e999", HUGE_VAL, 5},
        {"1e-999", 0, 6},        {"nan", 0, 0},          {"1mi", std::pow(2, -10), 3},
    };
    for (const auto &c : cases) {
        char *tail = nullptr;
        double d = mx_strtod(c.text, &tail);
        EXPECT_EQ(tail - c.text, c.consumed) << c.text;
        // The difference of two infinities is NaN, so an infinite result is compared for equality
        // instead of distance.
        if (std::isinf(c.value))
            EXPECT_EQ(d, c.value) << c.text;
        else
            EXPECT_NEAR(d, c.value, 1e-12 * std::max(1.0, std::fabs(c.value))) << c.text;
    }
}

// Random formulas whose meaning is the same in this language and in Python
// once ^ is written ** (powers are kept single-level with positive bases), the
// unit suffixes are spelled out and the functions come from math.
class FormulaGen {
public:
    explicit FormulaGen(unsigned seed) : m_rng(seed) {}

    // Appends one to three terms to both texts in step, the evaluator's form to the first and
    // Python's to the second. Each random choice is made once and used for both, which keeps them
    // equivalent.
    void expr(int depth, std::string &k, std::string &py)
    {
        int n = pick(1, 3);
        for (int i = 0; i < n; i++) {
            std::string tk, tp;
            term(depth, tk, tp, i > 0);
            if (i == 0) {
                k += tk;
                py += tp;
            } else {
                const char *op = pick(0, 1) ? "+" : "-";
                k += op + tk;
                py += std::string(op) + tp;
            }
        }
    }

private:
    // Both bounds are included.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    // After a + or - operator that operator is the sign of the first factor,
    // so that factor gets no sign of its own.
    void term(int depth, std::string &k, std::string &py, bool after_sign)
    {
        int n = pick(1, 3);
        for (int i = 0; i < n; i++) {
            std::string fk, fp;
            factor(depth, fk, fp, after_sign && i == 0);
            if (i == 0) {
                k += fk;
                py += fp;
            } else {
                // Multiplies in two cases out of three. A divisor may turn out to be zero; Python
                // then raises an exception and AgreesWithPython skips the formula.
                const char *op = pick(0, 2) ? "*" : "/";
                k += op + fk;
                py += op + fp;
            }
        }
    }

    void factor(int depth, std::string &k, std::string &py, bool no_sign)
    {
        if (!no_sign && pick(0, 3) == 0) {
            k += "-";
            py += "-";
        }
        // One factor in five is a power with an exponent from -3 to 3. The base comes from
        // positive(), since a zero base with a negative exponent would divide by zero. A sign
        // written before it applies to the whole power in both languages.
        if (pick(0, 4) == 0) {
            std::string bk, bp;
            positive(depth, bk, bp);
            int e = pick(-3, 3);
            k += bk + "^" + std::to_string(e);
            py += bp + "**" + (e < 0 ? "(" + std::to_string(e) + ")" : std::to_string(e));
            return;
        }
        primary(depth, k, py);
    }

    void number(std::string &k, std::string &py)
    {
        int v = pick(1, 99);
        // 37 becomes "3.7", so literals run from 0.1 to 9.9 and are never zero.
        std::string lit = std::to_string(v / 10) + "." + std::to_string(v % 10);
        struct Suffix {
            const char *k;
            const char *py;
        };
        // Three of the ten rows have no suffix. The factor 2**(3/0.3) is 2**10, or 1024.
        static const Suffix suffixes[] = {
            {"", ""},       {"", ""},         {"", ""},           {"k", "*1e3"},    {"m", "*1e-3"},
            {"Ki", "*2**(3/0.3)"}, {"B", "*8"}, {"KiB", "*2**(3/0.3)*8"}, {"u", "*1e-6"}, {"h", "*1e2"},
        };
        const auto &s = suffixes[pick(0, 9)];
        k += lit + s.k;
        // The Python form needs the parentheses when the number is the base of a power: without
        // them 3.7*1e3**2 would square only the 1e3.
        py += "(" + lit + s.py + ")";
    }

    // Gives a value above zero, either a literal or abs(...)+1, as needed for power bases and for
    // the arguments of sqrt and log.
    void positive(int depth, std::string &k, std::string &py)
    {
        if (depth <= 0 || pick(0, 1)) {
            number(k, py);
            return;
        }
        std::string ik, ip;
        expr(depth - 1, ik, ip);
        k += "(abs(" + ik + ")+1)";
        py += "(abs(" + ip + ")+1)";
    }

    void primary(int depth, std::string &k, std::string &py)
    {
        // At depth 0 only literals are produced, which ends the recursion.
        if (depth <= 0) {
            number(k, py);
            return;
        }
        std::string ak, ap, bk, bp;
        switch (pick(0, 9)) {
        case 0:
        case 1:
            number(k, py);
            return;
        case 2:
            expr(depth - 1, ak, ap);
            k += "(" + ak + ")";
            py += "(" + ap + ")";
            return;
        case 3: {
            static const char *f1[] = {"sin", "cos", "atan", "tanh", "floor", "ceil", "trunc", "abs"};
            const char *f = f1[pick(0, 7)];
            expr(depth - 1, ak, ap);
            k += std::string(f) + "(" + ak + ")";
            py += std::string("math.") + (std::string(f) == "abs" ? "fabs" : f) + "(" + ap + ")";
            return;
        }
        case 4:
            positive(depth - 1, ak, ap);
            // The sum is left without parentheses, so a following * or / applies to the log part
            // alone; precedence is the same in both languages.
            k += "sqrt(" + ak + ")+log(" + ak + ")";
            py += "math.sqrt(" + ap + ")+math.log(" + ap + ")";
            return;
        case 5:
        case 6: {
            static const char *f2[] = {"max", "min", "hypot"};
            const char *f = f2[pick(0, 2)];
            expr(depth - 1, ak, ap);
            expr(depth - 1, bk, bp);
            k += std::string(f) + "(" + ak + "," + bk + ")";
            py += (std::string(f) == "hypot" ? "math.hypot" : std::string(f)) + "(" + ap + "," + bp + ")";
            return;
        }
        case 7: {
            // The divisor is 1 to 7 with either sign, never 0. Python's % also takes the sign of
            // the divisor, as mod does: 7 and -3 give -2 in both.
            int a = pick(-20, 20), b = pick(1, 7) * (pick(0, 1) ? 1 : -1);
            k += "mod(" + std::to_string(a) + "," + std::to_string(b) + ")";
            py += "(" + std::to_string(a) + "%" + std::to_string(b) + ")";
            return;
        }
        case 8:
            k += "PI";
            py += "math.pi";
            return;
        default:
            expr(depth - 1, ak, ap);
            // The exponent is never positive, so the result stays at or below 1 and cannot
            // overflow however large the inner value is.
            k += "exp(-abs(" + ak + "))";
            py += "math.exp(-abs(" + ap + "))";
            return;
        }
    }

    std::mt19937 m_rng;
};

TEST(Eval, AgreesWithPython)
{
    ASSERT_EQ(std::system("python3 -c pass > /dev/null 2>&1"), 0)
        << "python3 is missing: install it with scripts/install-deps.sh";

    // Printed with each mismatch, so that a failing formula can be generated again.
    constexpr unsigned kSeed = 20261221;
    FormulaGen gen(kSeed);
    std::vector<std::string> formulas, python;
    for (int i = 0; i < 400; i++) {
        std::string k, py;
        gen.expr(3, k, py);
        formulas.push_back(k);
        python.push_back(py);
    }

    std::string script_path = testing::TempDir() + "eval_formulas.py";
    FILE *f = std::fopen(script_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("import math\n", f);
    // Each formula has its own try block, so one that raises still prints a line. Results are
    // matched to formulas by position alone.
    for (const auto &p : python)
        std::fprintf(f, "try:\n    print(repr(float(%s)))\nexcept (ZeroDivisionError, OverflowError, ValueError):\n"
                        "    print('nan')\n",
                     p.c_str());
    std::fclose(f);

    FILE *out = popen(("python3 " + script_path).c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<double> expected;
    char line[256];
    while (std::fgets(line, sizeof(line), out))
        expected.push_back(std::strtod(line, nullptr));
    // Closing waits for Python and returns its status, so a script that could not run is caught
    // before the results are used.
    ASSERT_EQ(pclose(out), 0);
    ASSERT_EQ(expected.size(), formulas.size());

    int compared = 0;
    for (size_t i = 0; i < formulas.size(); i++) {
        if (std::isnan(expected[i]))
            continue; // Python refuses what C evaluates to inf or nan
        double d = 0;
        int ret = mx_expr_parse_and_eval(&d, formulas[i].c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, 0, nullptr);
        ASSERT_EQ(ret, 0) << "seed " << kSeed << " formula " << formulas[i];
        EXPECT_NEAR(d, expected[i], 1e-9 * std::max(1.0, std::fabs(expected[i])))
            << "seed " << kSeed << " formula " << formulas[i] << "\npython " << python[i];
        compared++;
    }
    // Skipped formulas are not failures, so at least 201 of the 400 have to be compared for the
    // test to mean something.
    EXPECT_GT(compared, 200);
}

} // namespace

namespace {

// Random texts over the language's own alphabet (without 'w', so that no
// unbounded while() loop can be formed) parse or fail cleanly, and whatever
// parses evaluates.
TEST(Eval, RandomTextParsesOrFailsCleanly)
{
    constexpr unsigned kSeed = 1234;
    static const char alphabet[] = "0123456789.+-*/^();, ()eExkKiBMmunsqrtgdlpaboifcPIEH_";
    std::mt19937 rng(kSeed);
    // A null callback silences the log, as most of the 5000 texts may well be malformed.
    mx_log_set_callback(nullptr);
    int parsed = 0;
    for (int i = 0; i < 5000; i++) {
        std::string s;
        // Lengths run from 0 to 39, so the empty text occurs too. The - 1 leaves out the
        // terminating zero of the alphabet.
        for (int n = static_cast<int>(rng() % 40); n > 0; n--)
            s.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
        MxExpr *e = nullptr;
        int ret = mx_expr_parse(&e, s.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        if (ret == 0) {
            // The value is ignored, since random text has no expected result; what counts is that
            // evaluating and freeing the tree complete.
            mx_expr_eval(e, nullptr, nullptr);
            mx_expr_free(e);
            parsed++;
        } else {
            EXPECT_EQ(ret, MXERROR(EINVAL)) << "seed " << kSeed << " text " << s;
            EXPECT_EQ(e, nullptr);
        }
    }
    mx_log_set_callback(mx_log_default_callback);
    // Guards against a run in which each text is refused and no evaluation takes place.
    EXPECT_GT(parsed, 0);
}

} // namespace
