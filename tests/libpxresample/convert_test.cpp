// Sample conversion between all ten formats, packed and planar, through the
// context's one-step converter, against the conversion formulas; the
// widening conversions and those to floating point also against sox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "libpxresample/pxresample_internal.h"
#include "pxr_test_util.h"

namespace {

using pxrtest::Ctx;

// Every value of a packed type as a double, and the formula's result.
double expected(int out, int in, double x)
{
    auto clip = [](double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; };
    const long long xi = (long long)x;
    switch (in) {
    case MX_SAMPLE_FMT_U8:
        switch (out) {
        case MX_SAMPLE_FMT_U8: return x;
        case MX_SAMPLE_FMT_S16: return (xi - 128) * 256;
        case MX_SAMPLE_FMT_S32: return (xi - 128) * 16777216.0;
        default: return (x - 128) / 128;
        }
    case MX_SAMPLE_FMT_S16:
        switch (out) {
        case MX_SAMPLE_FMT_U8: return std::floor(x / 256) + 128;
        case MX_SAMPLE_FMT_S16: return x;
        case MX_SAMPLE_FMT_S32: return x * 65536;
        default: return x / 32768;
        }
    case MX_SAMPLE_FMT_S32:
        switch (out) {
        case MX_SAMPLE_FMT_U8: return std::floor(x / 16777216.0) + 128;
        case MX_SAMPLE_FMT_S16: return std::floor(x / 65536);
        case MX_SAMPLE_FMT_S32: return x;
        case MX_SAMPLE_FMT_FLT: return double(float(x / 2147483648.0));
        default: return x / 2147483648.0;
        }
    default:
        switch (out) {
        case MX_SAMPLE_FMT_U8: return clip(std::nearbyint(x * 128) + 128, 0, 255);
        case MX_SAMPLE_FMT_S16: return clip(std::nearbyint(x * 32768), -32768, 32767);
        case MX_SAMPLE_FMT_S32: return clip(std::nearbyint(x * 2147483648.0), -2147483648.0, 2147483647.0);
        case MX_SAMPLE_FMT_FLT: return double(float(x));
        default: return x;
        }
    }
}

double load(const uint8_t *p, int fmt, size_t i)
{
    switch (fmt) {
    case MX_SAMPLE_FMT_U8: return p[i];
    case MX_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t *>(p)[i];
    case MX_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t *>(p)[i];
    case MX_SAMPLE_FMT_FLT: return reinterpret_cast<const float *>(p)[i];
    default: return reinterpret_cast<const double *>(p)[i];
    }
}

void store(uint8_t *p, int fmt, size_t i, double v)
{
    switch (fmt) {
    case MX_SAMPLE_FMT_U8: p[i] = uint8_t(v); break;
    case MX_SAMPLE_FMT_S16: reinterpret_cast<int16_t *>(p)[i] = int16_t(v); break;
    case MX_SAMPLE_FMT_S32: reinterpret_cast<int32_t *>(p)[i] = int32_t(v); break;
    case MX_SAMPLE_FMT_FLT: reinterpret_cast<float *>(p)[i] = float(v); break;
    default: reinterpret_cast<double *>(p)[i] = v; break;
    }
}

// Samples of a packed type: the extremes, the rounding points, random ones.
std::vector<double> samples(int fmt, size_t n)
{
    std::mt19937 rng(4242 + fmt);
    std::vector<double> v;
    switch (fmt) {
    case MX_SAMPLE_FMT_U8: v = {0, 1, 127, 128, 129, 255}; break;
    case MX_SAMPLE_FMT_S16: v = {-32768, -32767, -257, -256, -255, -1, 0, 1, 255, 256, 32767}; break;
    case MX_SAMPLE_FMT_S32: v = {-2147483648.0, -16777217, -65537, -65536, -1, 0, 1, 65535, 65536, 2147483647.0}; break;
    default:
        v = {-2.0, -1.0, -1.0 / 256, -0.5 / 32768, -1.5 / 32768, 0, 0.5 / 32768, 1.5 / 32768, 0.5 / 128, 1.5 / 128,
             0.999, 1.0, 1.5};
    }
    while (v.size() < n) {
        switch (fmt) {
        case MX_SAMPLE_FMT_U8: v.push_back(rng() & 0xFF); break;
        case MX_SAMPLE_FMT_S16: v.push_back(int16_t(rng())); break;
        case MX_SAMPLE_FMT_S32: v.push_back(int32_t(rng())); break;
        default: {
            const double d = std::uniform_real_distribution<double>(-1.1, 1.1)(rng);
            v.push_back(fmt == MX_SAMPLE_FMT_FLT ? double(float(d)) : d);
        }
        }
    }
    if (fmt == MX_SAMPLE_FMT_FLT)
        for (double &d : v)
            d = double(float(d));
    return v;
}

TEST(SampleConversion, AllPairsFollowTheFormulas)
{
    constexpr size_t n = 100; // beyond the vector block, with a tail
    for (int in_fmt = 0; in_fmt < MX_SAMPLE_FMT_NB; in_fmt++)
        for (int out_fmt = 0; out_fmt < MX_SAMPLE_FMT_NB; out_fmt++) {
            SCOPED_TRACE(testing::Message() << mx_get_sample_fmt_name(in_fmt) << " -> "
                                            << mx_get_sample_fmt_name(out_fmt));
            const int ip = mx_get_packed_sample_fmt(in_fmt), op = mx_get_packed_sample_fmt(out_fmt);
            const int ib = mx_get_bytes_per_sample(in_fmt), ob = mx_get_bytes_per_sample(out_fmt);
            Ctx s = pxrtest::make(MX_CH_LAYOUT_STEREO, MxSampleFormat(out_fmt), 44100, MX_CH_LAYOUT_STEREO,
                                  MxSampleFormat(in_fmt), 44100);
            ASSERT_EQ(pxr_init(s.get()), 0);
            ASSERT_NE(s->full_convert, nullptr) << "one step";
            const std::vector<double> left = samples(ip, n);
            std::vector<double> right(left.rbegin(), left.rend());
            std::vector<uint8_t> in(2 * n * ib), out(2 * n * ob + 16, 0xEE);
            const bool iplanar = mx_sample_fmt_is_planar(in_fmt), oplanar = mx_sample_fmt_is_planar(out_fmt);
            for (size_t i = 0; i < n; i++) {
                store(in.data(), ip, iplanar ? i : 2 * i, left[i]);
                store(in.data(), ip, iplanar ? n + i : 2 * i + 1, right[i]);
            }
            const uint8_t *ipl[2] = {in.data(), in.data() + n * ib};
            uint8_t *opl[2] = {out.data(), out.data() + n * ob};
            ASSERT_EQ(pxr_convert(s.get(), opl, int(n), ipl, int(n)), int(n));
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(load(out.data(), op, oplanar ? i : 2 * i), expected(op, ip, left[i])) << "left " << i;
                ASSERT_EQ(load(out.data(), op, oplanar ? n + i : 2 * i + 1), expected(op, ip, right[i]))
                    << "right " << i;
            }
            EXPECT_EQ(out[2 * n * ob], 0xEE) << "wrote past the output";
        }
}

const char *sox_encoding(int fmt)
{
    return fmt == MX_SAMPLE_FMT_U8                            ? "-e unsigned-integer -b 8"
           : fmt == MX_SAMPLE_FMT_S16                         ? "-e signed-integer -b 16"
           : fmt == MX_SAMPLE_FMT_S32                         ? "-e signed-integer -b 32"
           : fmt == MX_SAMPLE_FMT_FLT                         ? "-e floating-point -b 32"
                                                              : "-e floating-point -b 64";
}

TEST(SampleConversion, WideningAndFloatAgreeWithSox)
{
    ASSERT_EQ(std::system("sox --version > /dev/null 2>&1"), 0) << "sox is missing (apt-install sox)";
    const struct {
        int in, out;
    } pairs[] = {{MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_S16},  {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_S32},
                 {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S32}, {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_FLT},
                 {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_DBL},  {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_FLT},
                 {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_DBL}, {MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_DBL}};
    constexpr size_t n = 4000;
    const std::string base = testing::TempDir() + "pxr_sox_" + std::to_string(getpid());
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << mx_get_sample_fmt_name(p.in) << " -> " << mx_get_sample_fmt_name(p.out));
        const int ib = mx_get_bytes_per_sample(p.in), ob = mx_get_bytes_per_sample(p.out);
        std::vector<uint8_t> in(n * ib), ours(n * ob);
        const std::vector<double> v = samples(p.in, n);
        for (size_t i = 0; i < n; i++)
            store(in.data(), p.in, i, v[i]);
        Ctx s = pxrtest::make(MX_CH_LAYOUT_MONO, MxSampleFormat(p.out), 8000, MX_CH_LAYOUT_MONO, MxSampleFormat(p.in),
                              8000);
        ASSERT_EQ(pxr_init(s.get()), 0);
        const uint8_t *ipl[1] = {in.data()};
        uint8_t *opl[1] = {ours.data()};
        ASSERT_EQ(pxr_convert(s.get(), opl, int(n), ipl, int(n)), int(n));

        const std::string in_name = base + ".in", out_name = base + ".out";
        std::ofstream(in_name, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), std::streamsize(in.size()));
        const std::string cmd = std::string("sox -D -R -t raw ") + sox_encoding(p.in) + " -c 1 -r 8000 " + in_name +
                                " -t raw " + sox_encoding(p.out) + " " + out_name + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(out_name, std::ios::binary);
        std::vector<uint8_t> theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove(in_name.c_str());
        std::remove(out_name.c_str());
        ASSERT_EQ(theirs.size(), ours.size());
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(load(ours.data(), p.out, i), load(theirs.data(), p.out, i)) << "sample " << i << " of " << v[i];
    }
}

} // namespace
