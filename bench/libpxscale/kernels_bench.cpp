// The scaler kernels one by one on 1080p lines: each entry of PxsKernels
// with the reference, SSE2 and AVX2 tables, on the filters a 1080p -> 720p
// bicubic context builds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace {

using kv::pxs::PxsKernels;

constexpr int kSse2 = MX_CPU_FLAG_MMX | MX_CPU_FLAG_MMX2 | MX_CPU_FLAG_SSE | MX_CPU_FLAG_SSE2;
constexpr int kAvx2 = kSse2 | MX_CPU_FLAG_AVX | MX_CPU_FLAG_AVX2;

PxsKernels table(int flags)
{
    PxsKernels k{};
    kv::pxs::kernels_init_c(&k);
    kv::pxs::kernels_init_x86(&k, flags);
    return k;
}

bool usable(benchmark::State &state, int flags)
{
    if ((mx_get_cpu_flags() & flags) != flags) {
        state.SkipWithError("the processor lacks the extension");
        return false;
    }
    return true;
}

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
    int16_t *filter = nullptr;
    int32_t *pos = nullptr;
    int size = 0;
    HFilter(int srcW, int dstW, int flags)
    {
        const int inc = int(((int64_t(srcW) << 16) + dstW / 2) / dstW);
        const double param[2] = {123456, 123456};
        kv::pxs::init_filter(&filter, &pos, &size, inc, srcW, dstW, 4, 1 << 14, flags, mx_get_cpu_flags(), nullptr,
                             nullptr, param);
    }
    ~HFilter()
    {
        mx_freep(&filter);
        mx_freep(&pos);
    }
};

void BM_hscale8to15(benchmark::State &state, int flags, int algo)
{
    if (!usable(state, flags))
        return;
    const PxsKernels k = table(flags);
    const int srcW = 1920, dstW = 1280;
    HFilter f(srcW, dstW, algo);
    const std::vector<uint8_t> src = random_bytes(srcW, 1);
    std::vector<int16_t> dst(dstW);
    for (auto _ : state) {
        k.hscale8to15(dst.data(), dstW, src.data(), f.filter, f.pos, f.size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * srcW);
}

// Eight lines per call; bytes are those of the eight source lines.
void BM_hscale8to15_x8(benchmark::State &state, int flags, int algo)
{
    if (!usable(state, flags))
        return;
    const PxsKernels k = table(flags);
    const int srcW = 1920, dstW = 1280;
    HFilter f(srcW, dstW, algo);
    std::vector<std::vector<uint8_t>> src;
    std::vector<std::vector<int16_t>> dst(8, std::vector<int16_t>(dstW));
    const uint8_t *s[8];
    int16_t *d[8];
    for (int r = 0; r < 8; r++) {
        src.push_back(random_bytes(srcW, 10 + r));
        s[r] = src[r].data();
        d[r] = dst[r].data();
    }
    for (auto _ : state) {
        k.hscale8to15_x8(d, dstW, s, f.filter, f.pos, f.size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * srcW * 8);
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
        for (auto &v : l)
            v = int16_t(rng() % 32640);
        ptrs.push_back(l.data());
    }
    const int16_t filter[size] = {-120, -300, 700, 1900, 1700, 500, -250, -34};
    std::vector<uint8_t> dst(size_t(w) * 2);
    for (auto _ : state) {
        if (deep)
            k.vscale_x_deep15(filter, size, ptrs.data(), dst.data(), w, 10, 0);
        else
            k.vscale_x_8(filter, size, ptrs.data(), dst.data(), w, kv::pxs::kDither64, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * size * 2);
}

void BM_yuv2rgb24(benchmark::State &state, int flags)
{
    if (!usable(state, flags))
        return;
    const PxsKernels k = table(flags);
    const int w = 1920;
    PXScaler *c = pxs_get_context(w, 16, MX_PIX_FMT_YUV420P, w, 16, MX_PIX_FMT_RGB24, PXS_BICUBIC, nullptr, nullptr,
                                  nullptr);
    const std::vector<uint8_t> y = random_bytes(w, 3), u = random_bytes(w / 2, 4), v = random_bytes(w / 2, 5);
    std::vector<uint8_t> dst(size_t(w) * 3);
    for (auto _ : state) {
        k.yuv2rgb24(c, dst.data(), y.data(), u.data(), v.data(), w, 1, kv::pxs::rgb_order(0, 1, 2));
        benchmark::ClobberMemory();
    }
    pxs_free_context(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * w * 3);
}

void register_all()
{
    const struct {
        const char *name;
        int flags;
    } sets[] = {{"c", 0}, {"sse2", kSse2}, {"avx2", kAvx2}};
    for (const auto &s : sets) {
        const int f = s.flags;
        benchmark::RegisterBenchmark((std::string("hscale8to15_bicubic/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_hscale8to15(st, f, PXS_BICUBIC); });
        benchmark::RegisterBenchmark((std::string("hscale8to15_bilinear/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_hscale8to15(st, f, PXS_BILINEAR); });
        benchmark::RegisterBenchmark((std::string("hscale8to15_x8_bicubic/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_hscale8to15_x8(st, f, PXS_BICUBIC); });
        benchmark::RegisterBenchmark((std::string("hscale8to15_x8_bilinear/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_hscale8to15_x8(st, f, PXS_BILINEAR); });
        benchmark::RegisterBenchmark((std::string("vscale_x_8/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_vscale(st, f, false); });
        benchmark::RegisterBenchmark((std::string("vscale_x_deep15/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_vscale(st, f, true); });
        benchmark::RegisterBenchmark((std::string("yuv2rgb24/") + s.name).c_str(),
                                     [f](benchmark::State &st) { BM_yuv2rgb24(st, f); });
    }
}

} // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
