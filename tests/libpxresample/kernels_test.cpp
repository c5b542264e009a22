// Every vector kernel of the resampler against the plain one, for every
// length from 1 to 67 and a few large ones, so that each tail path runs:
// conversions and mixers bit for bit, the 16-bit dot product exactly, the
// float ones within rounding. Destinations carry canaries on both sides;
// sources end at a guard page, so a read past the end faults.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cfloat>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"
#include "libpxresample/kernels.h"
#include "libpxresample/kernels_internal.h"
#include "libpxresample/pxresample.h"

namespace {

constexpr uint32_t kSeed = 20261221;
constexpr uint8_t kCanary = 0xA5;
constexpr size_t kPad = 64;

// n bytes that end where an inaccessible page begins.
class GuardedSource {
public:
    explicit GuardedSource(size_t n) : m_page(size_t(sysconf(_SC_PAGESIZE)))
    {
        m_span = (n + m_page - 1) / m_page * m_page + m_page;
        m_base = static_cast<uint8_t *>(mmap(nullptr, m_span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(m_base + m_span - m_page, m_page, PROT_NONE);
        m_data = m_base + m_span - m_page - n;
    }
    ~GuardedSource() { munmap(m_base, m_span); }
    GuardedSource(const GuardedSource &) = delete;
    GuardedSource &operator=(const GuardedSource &) = delete;
    uint8_t *data() const { return m_data; }

private:
    size_t m_page, m_span;
    uint8_t *m_base, *m_data;
};

// A destination with canaries before and after n bytes.
struct Dest {
    explicit Dest(size_t n) : bytes(n + 2 * kPad, kCanary), size(n) {}
    uint8_t *data() { return bytes.data() + kPad; }
    bool canaries_intact() const
    {
        for (size_t i = 0; i < kPad; i++)
            if (bytes[i] != kCanary || bytes[kPad + size + i] != kCanary)
                return false;
        return true;
    }
    std::vector<uint8_t> bytes;
    size_t size;
};

const char *const kTypeNames[5] = {"u8", "s16", "s32", "flt", "dbl"};
constexpr int kTypeSize[5] = {1, 2, 4, 4, 8};

// Random samples of a type, with the values that test rounding and clipping
// mixed in for the float types.
void fill(uint8_t *p, int type, size_t n, std::mt19937 &rng)
{
    static const double special[] = {0.5 / 32768,   -0.5 / 32768,   1.5 / 32768, 1.0,  -1.0, 1.0000001, -1.0000001,
                                     2.0,           -3.5,           1e10,        -1e10, HUGE_VAL, -HUGE_VAL,
                                     std::nan(""), 0.99999999, 1.0 / 256,   -127.5 / 128};
    // The ends of the range and the values next to the rounding points.
    static const int32_t special_int[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, 0, 1, -1,
                                          16383, 16384, -16384, -16385, 65536, -65536};
    std::uniform_int_distribution<int> pick(0, 9);
    for (size_t i = 0; i < n; i++) {
        switch (type) {
        case 0: p[i] = uint8_t(rng()); break;
        case 1:
            reinterpret_cast<int16_t *>(p)[i] =
                pick(rng) == 0 ? int16_t(special_int[rng() % std::size(special_int)] >> 16) : int16_t(rng());
            break;
        case 2:
            reinterpret_cast<int32_t *>(p)[i] =
                pick(rng) == 0 ? special_int[rng() % std::size(special_int)] : int32_t(rng());
            break;
        default: {
            double v = std::uniform_real_distribution<double>(-1.2, 1.2)(rng);
            if (pick(rng) == 0)
                v = special[rng() % (sizeof(special) / sizeof(special[0]))];
            if (type == 3)
                reinterpret_cast<float *>(p)[i] = float(v);
            else
                reinterpret_cast<double *>(p)[i] = v;
        }
        }
    }
}

struct Isa {
    const char *name;
    int flags;
};
const Isa kIsas[] = {{"sse2", MX_CPU_FLAG_SSE2}, {"avx2", MX_CPU_FLAG_SSE2 | MX_CPU_FLAG_AVX | MX_CPU_FLAG_AVX2}};

std::vector<int> lengths()
{
    std::vector<int> v;
    for (int n = 1; n <= 67; n++)
        v.push_back(n);
    for (int n : {128, 1000, 4099})
        v.push_back(n);
    return v;
}

class Kernels : public testing::TestWithParam<Isa> {
protected:
    void SetUp() override
    {
        if ((mx_get_cpu_flags() & GetParam().flags) != GetParam().flags)
            GTEST_SKIP() << "the processor lacks " << GetParam().name;
        kv::pxr_kernels_init_c(&m_ref);
        kv::pxr_kernels_init_c(&m_opt);
        kv::pxr_kernels_init_x86(&m_opt, GetParam().flags);
    }
    PxrKernels m_ref{}, m_opt{};
};

TEST_P(Kernels, ConversionsAreBitExact)
{
    for (int out = 0; out < 5; out++)
        for (int in = 0; in < 5; in++) {
            if (m_opt.conv[out][in] == m_ref.conv[out][in])
                continue; // no vector version
            for (int stride : {1, 3}) { // contiguous, then every third sample
                for (int n : lengths()) {
                    SCOPED_TRACE(testing::Message() << kTypeNames[in] << " -> " << kTypeNames[out] << " length " << n
                                                    << " stride " << stride << " seed " << kSeed);
                    std::mt19937 rng(kSeed + n);
                    const size_t in_bytes = size_t(n) * stride * kTypeSize[in];
                    GuardedSource src(in_bytes);
                    fill(src.data(), in, size_t(n) * stride, rng);
                    Dest a(size_t(n) * stride * kTypeSize[out]), b(size_t(n) * stride * kTypeSize[out]);
                    std::memset(a.data(), 0, a.size);
                    std::memset(b.data(), 0, b.size);
                    const ptrdiff_t os = ptrdiff_t(stride) * kTypeSize[out], is = ptrdiff_t(stride) * kTypeSize[in];
                    m_ref.conv[out][in](a.data(), src.data(), os, is, n);
                    m_opt.conv[out][in](b.data(), src.data(), os, is, n);
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size), 0);
                    ASSERT_TRUE(b.canaries_intact());
                }
            }
        }
}

TEST_P(Kernels, DotProducts)
{
    for (int n : lengths()) {
        SCOPED_TRACE(testing::Message() << "length " << n << " seed " << kSeed);
        std::mt19937 rng(kSeed ^ uint32_t(n));
        {
            GuardedSource src(n * 2), taps(n * 2);
            auto *s = reinterpret_cast<int16_t *>(src.data());
            auto *t = reinterpret_cast<int16_t *>(taps.data());
            for (int i = 0; i < n; i++) {
                s[i] = int16_t(rng());
                t[i] = int16_t(int(rng() % 65535) - 32767); // a pair of -32768 taps is no filter
            }
            ASSERT_EQ(m_opt.dot_s16(s, t, n), m_ref.dot_s16(s, t, n)) << "s16";
        }
        {
            GuardedSource src(n * 4), taps(n * 4);
            auto *s = reinterpret_cast<float *>(src.data());
            auto *t = reinterpret_cast<float *>(taps.data());
            double mag = 0;
            for (int i = 0; i < n; i++) {
                s[i] = std::uniform_real_distribution<float>(-1, 1)(rng);
                t[i] = std::uniform_real_distribution<float>(-1, 1)(rng);
                mag += std::fabs(double(s[i]) * t[i]);
            }
            ASSERT_NEAR(m_opt.dot_flt(s, t, n), m_ref.dot_flt(s, t, n), 4 * mag * FLT_EPSILON) << "flt";
        }
        {
            GuardedSource src(n * 8), taps(n * 8);
            auto *s = reinterpret_cast<double *>(src.data());
            auto *t = reinterpret_cast<double *>(taps.data());
            double mag = 0;
            for (int i = 0; i < n; i++) {
                s[i] = std::uniform_real_distribution<double>(-1, 1)(rng);
                t[i] = std::uniform_real_distribution<double>(-1, 1)(rng);
                mag += std::fabs(s[i] * t[i]);
            }
            ASSERT_NEAR(m_opt.dot_dbl(s, t, n), m_ref.dot_dbl(s, t, n), 4 * mag * DBL_EPSILON) << "dbl";
        }
    }
}

TEST_P(Kernels, MixersAreBitExact)
{
    constexpr int kSizes[PXR_KT_NB] = {2, 4, 4, 8};
    // Coefficient sets: random in +-1.5; exactly 1.0 (the dither sum) and
    // -1.0; values that fit 16 bits; sums too large for 32 bits; and the
    // limits: the one- and two-input mixers get INT32_MIN and INT32_MAX
    // (indices 3, 5 and 7), the others the largest values whose five-term
    // sums still fit 64 bits with every sample at the end of its range.
    const auto coefficient = [](int set, int i, std::mt19937 &crng) {
        switch (set) {
        case 1: return 1.0;
        case 2: return -1.0;
        case 3: return i & 1 ? 0.7071067811865476 : -32767.0 / 32768;
        case 4: return std::uniform_real_distribution<double>(-40, 40)(crng);
        case 5:
            if (i == 3 || i == 5)
                return double(INT32_MIN) / 32768;
            if (i == 7)
                return double(INT32_MAX) / 32768;
            return (i & 2 ? -536870911.0 : 536870911.0) / 32768;
        default: return std::uniform_real_distribution<double>(-1.5, 1.5)(crng);
        }
    };
    for (int set = 0; set < 6; set++)
    for (int kt = 0; kt < PXR_KT_NB; kt++) {
        const int type = kt == PXR_KT_S16 ? 1 : kt == PXR_KT_S32 ? 2 : kt == PXR_KT_FLT ? 3 : 4;
        const int es = kSizes[kt];
        // Coefficients: 32768-scaled integers for the integer types.
        std::vector<uint8_t> coeff(size_t(2) * PXR_CH_MAX * 8);
        std::mt19937 crng(kSeed + kt + 100 * set);
        for (int i = 0; i < 2 * PXR_CH_MAX; i++) {
            const double c = coefficient(set, i, crng);
            if (kt == PXR_KT_FLT)
                reinterpret_cast<float *>(coeff.data())[i] = float(c);
            else if (kt == PXR_KT_DBL)
                reinterpret_cast<double *>(coeff.data())[i] = c;
            else
                reinterpret_cast<int32_t *>(coeff.data())[i] = int32_t(std::lrint(c * 32768));
        }
        const size_t cs = kt == PXR_KT_DBL ? 8 : 4;
        for (int n : lengths()) {
            SCOPED_TRACE(testing::Message() << "type " << kTypeNames[type] << " length " << n << " coefficients "
                                            << set << " seed " << kSeed);
            std::mt19937 rng(kSeed + 31 * n + kt);
            std::vector<std::unique_ptr<GuardedSource>> in;
            const uint8_t *planes[8];
            for (int c = 0; c < 8; c++) {
                in.push_back(std::make_unique<GuardedSource>(size_t(n) * es));
                fill(in.back()->data(), type, n, rng);
                if (type >= 3) // keep the mixers' inputs finite
                    for (int i = 0; i < n; i++) {
                        if (type == 3) {
                            float &v = reinterpret_cast<float *>(in.back()->data())[i];
                            v = std::isfinite(v) ? std::fmod(v, 4.0f) : 0.5f;
                        } else {
                            double &v = reinterpret_cast<double *>(in.back()->data())[i];
                            v = std::isfinite(v) ? std::fmod(v, 4.0) : 0.5;
                        }
                    }
                planes[c] = in.back()->data();
            }
            Dest a0(size_t(n) * es), a1(size_t(n) * es), b0(size_t(n) * es), b1(size_t(n) * es);
            m_ref.mix_1_1[kt](a0.data(), planes[0], coeff.data() + 3 * cs, n);
            m_opt.mix_1_1[kt](b0.data(), planes[0], coeff.data() + 3 * cs, n);
            ASSERT_EQ(std::memcmp(a0.data(), b0.data(), a0.size), 0) << "mix_1_1";
            m_ref.mix_2_1[kt](a0.data(), planes[1], planes[2], coeff.data() + 5 * cs, coeff.data() + 7 * cs, n);
            m_opt.mix_2_1[kt](b0.data(), planes[1], planes[2], coeff.data() + 5 * cs, coeff.data() + 7 * cs, n);
            ASSERT_EQ(std::memcmp(a0.data(), b0.data(), a0.size), 0) << "mix_2_1";
            // Interleaved pairs: planes 0 and 1 side by side.
            GuardedSource pairs(size_t(2) * n * es);
            for (int i = 0; i < n; i++)
                for (int c = 0; c < 2; c++)
                    std::memcpy(pairs.data() + (size_t(2) * i + c) * es, planes[c] + size_t(i) * es, size_t(es));
            m_ref.mix_pair[kt](a0.data(), pairs.data(), coeff.data() + 5 * cs, coeff.data() + 7 * cs, n);
            m_opt.mix_pair[kt](b0.data(), pairs.data(), coeff.data() + 5 * cs, coeff.data() + 7 * cs, n);
            ASSERT_EQ(std::memcmp(a0.data(), b0.data(), a0.size), 0) << "mix_pair";
            for (int k = 0; k < 2; k++) {
                uint8_t *ao[2] = {a0.data(), a1.data()}, *bo[2] = {b0.data(), b1.data()};
                auto ref = k ? m_ref.mix_8to2[kt] : m_ref.mix_6to2[kt];
                auto opt = k ? m_opt.mix_8to2[kt] : m_opt.mix_6to2[kt];
                ref(ao, planes, coeff.data(), n);
                opt(bo, planes, coeff.data(), n);
                ASSERT_EQ(std::memcmp(a0.data(), b0.data(), a0.size), 0) << (k ? "8to2" : "6to2");
                ASSERT_EQ(std::memcmp(a1.data(), b1.data(), a1.size), 0) << (k ? "8to2" : "6to2");
            }
            ASSERT_TRUE(a0.canaries_intact() && a1.canaries_intact() && b0.canaries_intact() && b1.canaries_intact());
        }
    }
}

// The 32-bit rounding and clipping at their edges: with the coefficients 1
// and 32768 the sum is in2 * 32768 + in1, so every sum next to a rounding
// point or a limit can be written down.
TEST_P(Kernels, S32MixerRoundsAndClipsAtTheEdges)
{
    struct Case {
        int32_t in1, in2, expect;
    };
    static const Case cases[] = {
        {16383, 5, 5},                     // just below half
        {16384, 5, 6},                     // half rounds up
        {-16384, 5, 5},                    // -half rounds up
        {-16385, 5, 4},                    // just below -half
        {16383, INT32_MAX, INT32_MAX},     // the largest sum that fits
        {16384, INT32_MAX, INT32_MAX},     // rounds to 2^31: clipped
        {-16384, INT32_MIN, INT32_MIN},    // the smallest sum that fits
        {-16385, INT32_MIN, INT32_MIN},    // rounds below -2^31: clipped
        {-16385, INT32_MAX, INT32_MAX - 1},
        {16384, INT32_MIN, INT32_MIN + 1},
        {INT32_MAX, INT32_MAX, INT32_MAX}, // beyond 2^46
        {INT32_MIN, INT32_MIN, INT32_MIN},
        {INT32_MIN, 0, -65536},
        {INT32_MAX, 0, 65536},
        {0, 0, 0},
        {-1, 0, 0},
        {-16384, 0, 0},
        {-16385, -1, -2},
    };
    const int32_t c1 = 1, c2 = 32768;
    const int n = int(std::size(cases)) + kv::kPxrSimdBlock; // the vector part sees every case
    std::vector<int32_t> in1(n), in2(n), pairs(2 * size_t(n)), out(n);
    for (int i = 0; i < n; i++) {
        const Case &c = cases[i % std::size(cases)];
        in1[i] = pairs[2 * i] = c.in1;
        in2[i] = pairs[2 * i + 1] = c.in2;
    }
    for (int k = 0; k < 4; k++) {
        const PxrKernels &t = k & 2 ? m_ref : m_opt;
        if (k & 1)
            t.mix_pair[PXR_KT_S32](out.data(), pairs.data(), &c1, &c2, n);
        else
            t.mix_2_1[PXR_KT_S32](out.data(), in1.data(), in2.data(), &c1, &c2, n);
        for (int i = 0; i < n; i++) {
            const Case &c = cases[i % std::size(cases)];
            ASSERT_EQ(out[i], c.expect) << (k & 2 ? "plain " : "vector ") << (k & 1 ? "mix_pair " : "mix_2_1 ") << c.in1 << " + " << c.in2 << " * 32768";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, Kernels, testing::ValuesIn(kIsas),
                         [](const testing::TestParamInfo<Isa> &info) { return std::string(info.param.name); });

} // namespace
