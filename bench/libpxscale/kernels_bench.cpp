// The scaler kernels one by one on 1080p lines: each entry of PxsKernels
// with the reference, SSE2 and AVX2 tables, on the filters a 1080p -> 720p
// bicubic context builds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace {

using kv::pxs::PxsKernels;

// The sets build on each other, and usable() wants every flag of a set, so the AVX2 runs also need
// all the SSE2 ones.
constexpr int kSse2 = MX_CPU_FLAG_MMX | MX_CPU_FLAG_MMX2 | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSE2;
constexpr int kAvx2 = kSse2 | MX_CPU_FLAG_AVX | MX_CPU_FLAG_AVX2;

// Starts from the reference kernels and lets the x86 setup work on them with the given flags. With
// 0 the table stands for the reference.
PxsKernels table(int flags)
{
    PxsKernels k{};
    kv::pxs::kernels_init_c(&k);
    kv::pxs::kernels_init_x86(&k, flags);
    return k;
}

// Returns false after marking the run as skipped, and the caller must then return. Flags of 0
// always pass.
bool usable(benchmark::State &state, int flags)
{
    if ((mx_get_cpu_flags() & flags) != flags) {
        state.SkipWithError("the processor lacks the extension");
        return false;
    }
    return true;
}

// The same size and seed give the same bytes, so each instruction set works on equal input.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// The bicubic filter of srcW -> dstW, as a context builds it.
struct HFilter {
    // Both arrays are allocated by init_filter and owned by this object, which frees them in its
    // destructor.
    int16_t *filter = nullptr;
    int32_t *pos = nullptr;
    int size = 0;
    HFilter(int srcW, int dstW, int flags)
    {
        // Source step per output sample in 16.16 fixed point, rounded to nearest: 1920 to 1280
        // gives 98304, which is 1.5 * 65536.
        const int inc = int(((int64_t(srcW) << 16) + dstW / 2) / dstW);
        const double param[2] = {123456, 123456};
        // Built with the processor's own flags and not with those under test, so the c, sse2 and
        // avx2 runs share the same filter.
        kv::pxs::init_filter(&filter, &pos, &size, inc, srcW, dstW, 4, 1 << 14, flags, mx_get_cpu_flags(), nullptr,
                             nullptr, param);
    }
    ~HFilter()
    {
        mx_freep(&filter);
        mx_freep(&pos);
    }
};

// One line per call, or eight (eight); bytes are those of the source lines.
void BM_hscale(benchmark::State &state, int flags, int algo, bool eight)
{
    if (!usable(state, flags))
        return;
    const PxsKernels k = table(flags);
    const int srcW = 1920, dstW = 1280, lines = eight ? 8 : 1;
    HFilter f(srcW, dstW, algo);
    std::vector<std::vector<uint8_t>> src;
    std::vector<std::vector<int16_t>> dst(8, std::vector<int16_t>(dstW));
    const uint8_t *s[8];
    int16_t *d[8];
    for (int r = 0; r < 8; r++) {
        // When src grows, the inner vectors are moved and keep their storage, so the pointers
        // already in s stay valid.
        src.push_back(random_bytes(srcW, 10 + r));
        s[r] = src[r].data();
        d[r] = dst[r].data();
    }
    for (auto _ : state) {
        if (eight)
            k.hscale8to15_x8(d, dstW, s, f.filter, f.pos, f.size);
        else
            k.hscale8to15(d[0], dstW, s[0], f.filter, f.pos, f.size);
        benchmark::ClobberMemory();
    }
    // 1920 bytes per pass, or 15360 with eight lines, so the rates of both variants compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * srcW * lines);
}

// 8 taps into 8-bit samples, or into 10-bit ones (deep).
void BM_vscale(benchmark::State &state, int flags, bool deep)
{
    if (!usable(state, flags))
        return;
    const PxsKernels k = table(flags);
    const int w = 1280, size = 8;
    std::vector<std::vector<int16_t>> lines(size, std::vector<int16_t>(w));
    std::mt19937 rng(2);
    std::vector<const int16_t *> ptrs;
    for (auto &l : lines) {
        // Values run from 0 to 32639 and so never turn negative as int16_t.
        for (auto &v : l)
            v = int16_t(rng() % 32640);
        ptrs.push_back(l.data());
    }
    // The weights add up to 4096, with negative outer taps as a bicubic filter has them.
    const int16_t filter[size] = {-120, -300, 700, 1900, 1700, 500, -250, -34};
    // Two bytes per sample for the 10-bit output; the 8-bit kernel fills only the first half.
    std::vector<uint8_t> dst(size_t(w) * 2);
    for (auto _ : state) {
        if (deep)
            k.vscale_x_deep15(filter, size, ptrs.data(), dst.data(), w, 10, 0);
        else
            k.vscale_x_8(filter, size, ptrs.data(), dst.data(), w, kv::pxs::kDither64, 0);
        benchmark::ClobberMemory();
    }
    // Counts the 16-bit samples read: 1280 * 8 * 2 = 20480 bytes per output line.
    state.SetBytesProcessed(int64_t(state.iterations()) * w * size * 2);
}

void BM_yuv2rgb24(benchmark::State &state, int flags)
{
    if (!usable(state, flags))
        return;
    const PxsKernels k = table(flags);
    const int w = 1920;
    // Needed only because the kernel takes a context as its first argument; pxs_scale is never
    // called here.
    PXScaler *c = pxs_get_context(w, 16, MX_PIX_FMT_YUV420P, w, 16, MX_PIX_FMT_RGB24, PXS_BICUBIC, nullptr, nullptr,
                                  nullptr);
    // Chroma lines of yuv420p have half the width, 960 samples.
    const std::vector<uint8_t> y = random_bytes(w, 3), u = random_bytes(w / 2, 4), v = random_bytes(w / 2, 5);
    std::vector<uint8_t> dst(size_t(w) * 3);
    for (auto _ : state) {
        k.yuv2rgb24(c, dst.data(), y.data(), u.data(), v.data(), w, 1, kv::pxs::rgb_order(0, 1, 2));
        benchmark::ClobberMemory();
    }
    pxs_free_context(c);
    // Counts the RGB bytes written, 5760 per line, unlike the two benchmarks above, which count
    // their source.
    state.SetBytesProcessed(int64_t(state.iterations()) * w * 3);
}

// Registers seven benchmarks for one instruction set and pastes isa into their names. The last
// line has no semicolon, as the use supplies it.
#define KV_KERNEL_BENCH(isa, flags)                                                                                    \
    BENCHMARK_CAPTURE(BM_hscale, bicubic_##isa, flags, PXS_BICUBIC, false);                                            \
    BENCHMARK_CAPTURE(BM_hscale, bilinear_##isa, flags, PXS_BILINEAR, false);                                          \
    BENCHMARK_CAPTURE(BM_hscale, x8_bicubic_##isa, flags, PXS_BICUBIC, true);                                          \
    BENCHMARK_CAPTURE(BM_hscale, x8_bilinear_##isa, flags, PXS_BILINEAR, true);                                        \
    BENCHMARK_CAPTURE(BM_vscale, x_8_##isa, flags, false);                                                             \
    BENCHMARK_CAPTURE(BM_vscale, x_deep15_##isa, flags, true);                                                         \
    BENCHMARK_CAPTURE(BM_yuv2rgb24, isa, flags)
KV_KERNEL_BENCH(c, 0);
KV_KERNEL_BENCH(sse2, kSse2);
KV_KERNEL_BENCH(avx2, kAvx2);

} // namespace
