// Every processor version of the scaler kernels against the reference:
// byte-exact over widths 1..67 and large ones, seeded random input, canary
// padding after each destination and sources that end at the end of their
// block (ASan catches reads past it).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace {

using kv::pxs::PxsKernels;

// One column of the test matrix. The mask has two uses in SetUp: the processor must have every bit
// of it, and kernels_init_x86 gets it instead of the detected flags, so a newer processor still
// runs the older entry with the older mask.
struct CpuSet {
    const char *name;
    int flags;
};
// Each mask also lists the levels below its own, so SetUp asks for all of them at once.
const CpuSet kSets[] = {{"sse2", MX_CPU_FLAG_MMX | MX_CPU_FLAG_MMX2 | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSE2},
                        {"avx2", MX_CPU_FLAG_MMX | MX_CPU_FLAG_MMX2 | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSE2 |
                                     MX_CPU_FLAG_AVX | MX_CPU_FLAG_AVX2}};

// An overrun is noticed only within these 64 bytes after the payload.
constexpr int kCanaryBytes = 64;
constexpr uint8_t kCanary = 0x5A;

std::vector<int> widths()
{
    // The run 1..67 meets every remainder of a division by 8, 16, 32 and 64, so main loops and
    // their tails are both reached. The extra widths sit on both sides of 128 or are line lengths,
    // one of them odd.
    std::vector<int> w;
    for (int i = 1; i <= 67; i++)
        w.push_back(i);
    for (int i : {127, 128, 129, 640, 1279, 1920})
        w.push_back(i);
    return w;
}

// A block whose last byte ends the allocation, so reads past it are caught.
template <typename T>
struct Tight {
    explicit Tight(size_t n) : v(n) {}
    std::vector<T> v;
    T *data() { return v.data(); }
};

// Destination with canaries after it.
struct Guarded {
    // The payload starts as canary bytes too, so two Guarded of one size begin identical: a byte
    // that neither kernel writes compares equal, and one that a single kernel writes differs
    // unless it happens to be 0x5A.
    explicit Guarded(size_t n) : bytes(n), v(n + kCanaryBytes, kCanary) {}
    size_t bytes;
    std::vector<uint8_t> v;
    uint8_t *data() { return v.data(); }
    // Looks only behind the payload; writes before data() are not covered here.
    bool intact() const
    {
        for (size_t i = bytes; i < v.size(); i++)
            if (v[i] != kCanary)
                return false;
        return true;
    }
};

// Random taps (negative lobes included) at random positions inside srcW, with
// the three repeated entries after dstW that real filters have.
void random_filter(std::mt19937 &rng, int size, int srcW, int dstW, std::vector<int16_t> &filter,
                   std::vector<int32_t> &pos)
{
    // Row i holds the taps of output i and starts at i * size.
    filter.resize(size_t(dstW + 3) * size);
    pos.resize(size_t(dstW + 3));
    for (int i = 0; i < dstW + 3; i++) {
        // The largest position is srcW - size, so the last tap reads at most byte srcW - 1. With
        // size 4 and srcW 9 the positions are 0..5 and the last byte read is 8. srcW must be at
        // least size, or the modulus is no longer positive.
        pos[i] = int(rng() % uint32_t(srcW - size + 1));
        // Taps run from -3000 to 8999 and a row is not normalised to a fixed sum, so results can
        // go far beyond what a real filter gives.
        for (int j = 0; j < size; j++)
            filter[size_t(i) * size + j] = int16_t(int(rng() % 12000) - 3000);
    }
}

// Holds two kernel tables, filled anew for each test: ref stays with the C versions and opt gets
// the processor versions on top. Each test feeds both the same input and compares the output
// bytes.
class Kernels : public testing::TestWithParam<CpuSet> {
protected:
    void SetUp() override
    {
        // The comparison needs all bits of the set, not just one. A skip in SetUp also keeps the
        // test body from running, so the tables, still empty then, are never called.
        if ((mx_get_cpu_flags() & GetParam().flags) != GetParam().flags)
            GTEST_SKIP() << "the processor lacks " << GetParam().name;
        kv::pxs::kernels_init_c(&ref);
        // The C versions go in first, so an entry that kernels_init_x86 leaves alone is still
        // callable and simply compares the reference with itself. The reverse order would
        // overwrite the processor versions.
        kv::pxs::kernels_init_c(&opt);
        kv::pxs::kernels_init_x86(&opt, GetParam().flags);
    }
    PxsKernels ref{}, opt{};
};

// Covers tap counts that are multiples of four, one that is not (5) and a long one (24), each at
// every width.
TEST_P(Kernels, HorizontalFilter8To15)
{
    const uint32_t seed = 1001;
    std::mt19937 rng(seed);
    for (int size : {4, 8, 12, 16, 5, 24}) {
        for (int dstW : widths()) {
            // Leaves 2 * dstW + 4 possible positions whatever the tap count; width 1 with 4 taps
            // gives 9 source bytes and 6 positions.
            const int srcW = dstW * 2 + size + 3;
            Tight<uint8_t> src{size_t(srcW)};
            for (auto &b : src.v)
                b = uint8_t(rng());
            std::vector<int16_t> filter;
            std::vector<int32_t> pos;
            random_filter(rng, size, srcW, dstW, filter, pos);
            // Sizes are in bytes, and each output is a 16-bit sample, hence the factor 2.
            Guarded a{size_t(dstW) * 2}, b{size_t(dstW) * 2};
            ref.hscale8to15(reinterpret_cast<int16_t *>(a.data()), dstW, src.data(), filter.data(), pos.data(), size);
            opt.hscale8to15(reinterpret_cast<int16_t *>(b.data()), dstW, src.data(), filter.data(), pos.data(), size);
            // Compares the payload only; the canaries of the tested kernel are checked separately
            // below.
            ASSERT_EQ(memcmp(a.data(), b.data(), a.bytes), 0) << "size " << size << " w " << dstW << " seed " << seed;
            ASSERT_TRUE(b.intact()) << "size " << size << " w " << dstW;
        }
    }
}

// Eight lines at once: random positions (wider than a column block for the
// large widths) and the monotonic filters of real contexts, down and up.
TEST_P(Kernels, HorizontalFilter8To15EightLines)
{
    const uint32_t seed = 1005;
    std::mt19937 rng(seed);
    // Runs the eight-line kernel once and compares each line with a separate single-line reference
    // call. Every line has its own random bytes, so lines that got swapped or mixed would show. A
    // failed ASSERT leaves only this lambda, and the loops around it go on with the next case.
    auto check = [&](int size, int dstW, int srcW, const int16_t *filter, const int32_t *pos) {
        std::vector<Tight<uint8_t>> src;
        // With the space reserved, adding lines does not move the elements while s and d collect
        // pointers to their data.
        src.reserve(8);
        const uint8_t *s[8];
        int16_t *d[8];
        std::vector<Guarded> out;
        out.reserve(8);
        for (int r = 0; r < 8; r++) {
            src.emplace_back(size_t(srcW));
            for (auto &b : src.back().v)
                b = uint8_t(rng());
            s[r] = src.back().data();
            out.emplace_back(size_t(dstW) * 2);
            d[r] = reinterpret_cast<int16_t *>(out.back().data());
        }
        // All eight destinations are written by this one call, so a line that spills into its
        // canaries is found in the loop below.
        opt.hscale8to15_x8(d, dstW, s, filter, pos, size);
        for (int r = 0; r < 8; r++) {
            Guarded a{size_t(dstW) * 2};
            ref.hscale8to15(reinterpret_cast<int16_t *>(a.data()), dstW, s[r], filter, pos, size);
            ASSERT_EQ(memcmp(a.data(), out[r].data(), a.bytes), 0)
                << "size " << size << " w " << dstW << " line " << r << " seed " << seed;
            ASSERT_TRUE(out[r].intact()) << "size " << size << " w " << dstW << " line " << r;
        }
    };
    for (int size : {2, 4, 8, 12, 16, 5, 24}) {
        for (int dstW : widths()) {
            const int srcW = dstW * 2 + size + 3;
            std::vector<int16_t> filter;
            std::vector<int32_t> pos;
            random_filter(rng, size, srcW, dstW, filter, pos);
            check(size, dstW, srcW, filter.data(), pos.data());
        }
    }
    const double param[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
    // Ratios of 1.5 down, about 2 up, about 4 down and none at all; 1283, 1021 and 67 are odd
    // widths.
    for (const auto &t : {std::pair{1920, 1280}, std::pair{640, 1283}, std::pair{4096, 1021}, std::pair{67, 67}}) {
        for (int algo : {PXS_BICUBIC, PXS_BILINEAR, PXS_LANCZOS}) {
            int16_t *filter = nullptr;
            int32_t *pos = nullptr;
            int size = 0;
            // Source step in 16.16 fixed point, rounded to nearest by adding half the divisor:
            // 1920 to 1280 gives 98304, which is 1.5 * 65536.
            const int inc = int(((int64_t(t.first) << 16) + t.second / 2) / t.second);
            // init_filter allocates both arrays and reports the tap count through size, so check
            // has to take the count from here. The processor flags of the tested set go in as
            // well.
            ASSERT_GE(kv::pxs::init_filter(&filter, &pos, &size, inc, t.first, t.second, 4, 1 << 14, algo,
                                           GetParam().flags, nullptr, nullptr, param),
                      0);
            check(size, t.second, t.first, filter, pos);
            // The arrays belong to this loop once init_filter has returned them, so each pass
            // frees them before the next one asks for new ones.
            mx_freep(&filter);
            mx_freep(&pos);
        }
    }
}

// Checks three kernels on the same random lines: the general filter to 9 and 10 bits, the general
// filter to 8 bits, and the one-tap version.
TEST_P(Kernels, VerticalFilter15To8)
{
    const uint32_t seed = 1002;
    std::mt19937 rng(seed);
    for (int size : {1, 2, 3, 4, 5, 6, 7, 8, 12}) {
        for (int w : widths()) {
            std::vector<Tight<int16_t>> lines;
            std::vector<const int16_t *> ptrs;
            lines.reserve(size_t(size));
            for (int j = 0; j < size; j++) {
                lines.emplace_back(size_t(w));
                for (auto &v : lines.back().v)
                    v = int16_t(int(rng() % 36000) - 1500); // undershoot and overshoot of 8-bit range
                ptrs.push_back(lines.back().data());
            }
            std::vector<int16_t> filter(static_cast<size_t>(size));
            // The last tap takes what the others leave, so the taps add up to 4096. A single tap
            // is 4096 itself. With 12 taps the eleven random ones lie in -600..2399, which leaves
            // -22293..10696, still within int16_t.
            int rest = 4096;
            for (int j = 0; j < size - 1; j++) {
                filter[size_t(j)] = int16_t(int(rng() % 3000) - 600);
                rest -= filter[size_t(j)];
            }
            filter[size_t(size - 1)] = int16_t(rest);
            for (int offset : {0, 3}) {
                // The deep kernel takes no dither offset, so it runs only in the first pass of the
                // offset loop.
                for (int depth = 9; depth <= 10 && offset == 0; depth++) {
                    for (int be : {0, 1}) {
                        // Two bytes per sample here, in both byte orders; the 8-bit outputs below
                        // use one.
                        Guarded a{size_t(w) * 2}, b{size_t(w) * 2};
                        ref.vscale_x_deep15(filter.data(), size, ptrs.data(), a.data(), w, depth, be);
                        opt.vscale_x_deep15(filter.data(), size, ptrs.data(), b.data(), w, depth, be);
                        ASSERT_EQ(memcmp(a.data(), b.data(), a.bytes), 0)
                            << "deep size " << size << " w " << w << " depth " << depth << " be " << be;
                        ASSERT_TRUE(b.intact());
                    }
                }
                // Dither and offset are varied together, so each dither row is read from its start
                // and from entry 3.
                for (const uint8_t *dither : {kv::pxs::kDither64, kv::pxs::kDither8x8_128[5]}) {
                    Guarded a{size_t(w)}, b{size_t(w)};
                    ref.vscale_x_8(filter.data(), size, ptrs.data(), a.data(), w, dither, offset);
                    opt.vscale_x_8(filter.data(), size, ptrs.data(), b.data(), w, dither, offset);
                    ASSERT_EQ(memcmp(a.data(), b.data(), a.bytes), 0) << "size " << size << " w " << w << " seed " << seed;
                    ASSERT_TRUE(b.intact());
                    // The one-tap kernel takes no filter and sees only the first line; it runs
                    // again for each tap count because the lines are new each time.
                    Guarded c{size_t(w)}, d{size_t(w)};
                    ref.vscale_1_8(ptrs[0], c.data(), w, dither, offset);
                    opt.vscale_1_8(ptrs[0], d.data(), w, dither, offset);
                    ASSERT_EQ(memcmp(c.data(), d.data(), c.bytes), 0) << "one tap w " << w;
                    ASSERT_TRUE(d.intact());
                }
            }
        }
    }
}

// Mixes enlarging and shrinking, with lines as short as 4 source bytes, to reach the handling of
// the line end.
TEST_P(Kernels, FastBilinear)
{
    std::mt19937 rng(1003);
    for (int srcW : {4, 16, 33, 640}) {
        for (int dstW : {8, 32, 67, 1280}) {
            Tight<uint8_t> src{size_t(srcW)};
            for (auto &b : src.v)
                b = uint8_t(rng());
            // The extra 20 makes the step a little longer than the true ratio, so the last outputs
            // reach the source end sooner. For 4 to 1280 the step is 205 + 20 = 225; counted from
            // zero, output 1279 is at 287775, about 4.39 in 16.16, while the last source byte has
            // index 3.
            const int inc = int(((int64_t(srcW) << 16) + dstW / 2) / dstW) + 20;
            Guarded a{size_t(dstW) * 2}, b{size_t(dstW) * 2};
            ref.hfast_bilinear(reinterpret_cast<int16_t *>(a.data()), dstW, src.data(), srcW, inc);
            opt.hfast_bilinear(reinterpret_cast<int16_t *>(b.data()), dstW, src.data(), srcW, inc);
            ASSERT_EQ(memcmp(a.data(), b.data(), a.bytes), 0) << srcW << " -> " << dstW;
            ASSERT_TRUE(b.intact());
        }
    }
}

TEST_P(Kernels, PackedYuv422)
{
    std::mt19937 rng(1006);
    for (int w : widths()) {
        // Two luma samples share one chroma pair, and an odd width rounds up: 67 luma samples need
        // 34 of each chroma.
        Tight<uint8_t> y{size_t(w)}, u{size_t((w + 1) / 2)}, v{size_t((w + 1) / 2)};
        for (auto *p : {&y, &u, &v})
            for (auto &b : p->v)
                b = uint8_t(rng());
        for (int uyvy : {0, 1}) {
            Guarded a{size_t(w) * 2}, b{size_t(w) * 2};
            // Clears only the payload and leaves the canaries. Both buffers start from the same
            // bytes, so an output byte that neither version writes cannot cause a difference.
            memset(a.data(), 0, a.bytes);
            memset(b.data(), 0, b.bytes);
            ref.yuv2packed422(a.data(), y.data(), u.data(), v.data(), w, uyvy);
            opt.yuv2packed422(b.data(), y.data(), u.data(), v.data(), w, uyvy);
            ASSERT_EQ(memcmp(a.data(), b.data(), a.bytes), 0) << "w " << w << " uyvy " << uyvy;
            ASSERT_TRUE(b.intact()) << "w " << w;
        }
    }
}

TEST_P(Kernels, YuvToRgb)
{
    std::mt19937 rng(1004);
    // Coefficient sets: limited and full range, and strong contrast/saturation.
    const struct {
        int range, brightness, contrast, saturation, cs;
    } details[] = {{0, 0, 1 << 16, 1 << 16, 5}, {1, 0, 1 << 16, 1 << 16, 1}, {0, -20, 3 << 16, 2 << 16, 7}};
    for (const auto &d : details) {
        // The context is here for the colour coefficients the kernels read from it. Its 64x64 size
        // does not limit the loops below, since each kernel call gets its own width.
        PXScaler *c = pxs_get_context(64, 64, MX_PIX_FMT_YUV420P, 64, 64, MX_PIX_FMT_RGB24, PXS_BICUBIC, nullptr,
                                      nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        const int *t = pxs_get_coefficients(d.cs);
        // Must come before the kernel calls, so that both versions work with the coefficients of
        // this set.
        ASSERT_EQ(pxs_set_colorspace_details(c, t, d.range, t, 0, d.brightness, d.contrast, d.saturation), 0);
        for (int w : widths()) {
            for (int shift : {0, 1, 2}) {
                // Chroma width rounded up: w 67 with shift 2 gives (67 + 3) >> 2 = 17, so the
                // last, partly used chroma sample exists.
                const int cw = (w + (1 << shift) - 1) >> shift;
                Tight<uint8_t> y{size_t(w)}, u{size_t(cw)}, v{size_t(cw)}, a{size_t(w)};
                for (auto *p : {&y, &u, &v, &a})
                    for (auto &b : p->v)
                        b = uint8_t(rng());
                for (int order : {kv::pxs::rgb_order(0, 1, 2), kv::pxs::rgb_order(2, 1, 0)}) {
                    Guarded r{size_t(w) * 3}, o{size_t(w) * 3};
                    ref.yuv2rgb24(c, r.data(), y.data(), u.data(), v.data(), w, shift, order);
                    opt.yuv2rgb24(c, o.data(), y.data(), u.data(), v.data(), w, shift, order);
                    ASSERT_EQ(memcmp(r.data(), o.data(), r.bytes), 0) << "rgb24 w " << w << " shift " << shift;
                    ASSERT_TRUE(o.intact());
                    // two lines on one chroma line: the second luma line is the alpha block
                    Guarded o0{size_t(w) * 3}, o1{size_t(w) * 3}, r1{size_t(w) * 3};
                    // The second line has its own reference, made with a as luma and the same
                    // chroma. The first line is compared with r from the single-line call above.
                    ref.yuv2rgb24(c, r1.data(), a.data(), u.data(), v.data(), w, shift, order);
                    opt.yuv2rgb24x2(c, o0.data(), o1.data(), y.data(), a.data(), u.data(), v.data(), w, shift, order);
                    ASSERT_EQ(memcmp(r.data(), o0.data(), r.bytes), 0) << "rgb24x2 w " << w << " shift " << shift;
                    ASSERT_EQ(memcmp(r1.data(), o1.data(), r1.bytes), 0) << "rgb24x2 w " << w << " shift " << shift;
                    ASSERT_TRUE(o0.intact() && o1.intact());
                }
                for (int order : {kv::pxs::rgb_order(0, 1, 2, 3), kv::pxs::rgb_order(1, 2, 3, 0),
                                  kv::pxs::rgb_order(3, 2, 1, 0), kv::pxs::rgb_order(2, 1, 0, 3)}) {
                    // Runs once without an alpha plane and once with one. The casts give both list
                    // entries the same type, which the braced list needs.
                    for (const uint8_t *alpha : {static_cast<const uint8_t *>(nullptr), static_cast<const uint8_t *>(a.data())}) {
                        Guarded r{size_t(w) * 4}, o{size_t(w) * 4};
                        ref.yuv2rgb32(c, r.data(), y.data(), u.data(), v.data(), alpha, w, shift, order);
                        opt.yuv2rgb32(c, o.data(), y.data(), u.data(), v.data(), alpha, w, shift, order);
                        ASSERT_EQ(memcmp(r.data(), o.data(), r.bytes), 0) << "rgb32 w " << w << " shift " << shift;
                        ASSERT_TRUE(o.intact());
                    }
                }
            }
        }
        pxs_free_context(c);
    }
}

// The set name becomes the suffix of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scale, Kernels, testing::ValuesIn(kSets),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole pipeline gives the same bytes with the reference and with the
// processor versions (fast bilinear excepted: its increments depend on the
// processor by design).
TEST(KernelsPipeline, ReferenceAndSimdAgree)
{
    // Covers shrinking, enlarging and equal sizes, odd dimensions, and planar, semi-planar, gray
    // and packed RGB formats.
    const struct {
        int sf, df, sw, sh, dw, dh, flags;
    } cases[] = {
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV420P, 192, 108, 128, 72, PXS_BICUBIC},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_RGB24, 96, 54, 131, 77, PXS_BILINEAR},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_BGRA, 64, 64, 64, 64, PXS_BICUBIC},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_RGB24, 67, 33, 67, 33, PXS_BICUBIC},
        {MX_PIX_FMT_YUV422P, MX_PIX_FMT_BGR24, 130, 9, 130, 9, PXS_BICUBIC},
        {MX_PIX_FMT_GRAY, MX_PIX_FMT_GRAY, 64, 32, 128, 64, PXS_LANCZOS},
        {MX_PIX_FMT_NV12, MX_PIX_FMT_ABGR, 80, 60, 40, 30, PXS_AREA},
    };
    // The forced flags are shared by the whole process, so the detected value is kept for the
    // second run and for restoring at the end.
    const int saved = mx_get_cpu_flags();
    for (const auto &t : cases) {
        std::vector<uint8_t> outs[2];
        for (int run = 0; run < 2; run++) {
            // Run 0 has no processor features, run 1 has the real ones. This comes before the
            // context is created, so that creation and scaling see the same flags.
            mx_force_cpu_flags(run ? saved : 0);
            PXScaler *c = pxs_get_context(t.sw, t.sh, MxPixelFormat(t.sf), t.dw, t.dh, MxPixelFormat(t.df), t.flags,
                                          nullptr, nullptr, nullptr);
            ASSERT_NE(c, nullptr);
            uint8_t *src[4], *dst[4];
            int sls[4], dls[4];
            // One allocation holds all planes: filling ssize bytes from src[0] covers the picture,
            // and freeing src[0] releases it.
            const int ssize = mx_image_alloc(src, sls, t.sw, t.sh, t.sf, 16);
            ASSERT_GE(ssize, 0);
            const int size = mx_image_alloc(dst, dls, t.dw, t.dh, t.df, 16);
            ASSERT_GE(size, 0);
            // Seeded inside the loop so that both runs scale the same picture.
            std::mt19937 rng(55);
            for (int i = 0; i < ssize; i++)
                src[0][i] = uint8_t(rng());
            // The whole source goes in as one slice, so a single call has to deliver all
            // destination lines.
            ASSERT_EQ(pxs_scale(c, src, sls, 0, t.sh, dst, dls), t.dh);
            outs[run].assign(dst[0], dst[0] + size);
            mx_freep(&src[0]);
            mx_freep(&dst[0]);
            pxs_free_context(c);
        }
        // EXPECT rather than ASSERT, so one differing format pair does not hide the others.
        EXPECT_EQ(outs[0], outs[1]) << mx_get_pix_fmt_name(t.sf) << " -> " << mx_get_pix_fmt_name(t.df);
    }
    // Without this, later tests in the same process would keep the forced value.
    mx_force_cpu_flags(saved);
}

} // namespace
