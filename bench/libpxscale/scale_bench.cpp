// The scaler next to zimg and libyuv on 1080p pictures: bicubic (B = 0,
// C = 0.6) and bilinear 1080p -> 720p yuv420p, and yuv420p -> rgb24, each
// with our processor versions and our reference.
//
// "scale_bench --psnr-check" instead compares our bicubic luma with zimg's
// and exits non-zero below 45 dB.

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <zimg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libpxscale/pxscale.h"

namespace {

// Both directions shrink by the same factor of 1.5.
constexpr int SW = 1920, SH = 1080, DW = 1280, DH = 720;

// A planar picture in one block (mx_image_alloc), freed on scope exit.
struct Pic {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    int size = 0;
    // All planes lie in the one block that data[0] points to, so freeing data[0] releases the
    // whole picture.
    Pic(int fmt, int w, int h) { size = mx_image_alloc(data, linesize, w, h, fmt, 64); }
    ~Pic() { mx_freep(&data[0]); }
};

// A smooth test card with some noise, so that filters see real structure.
const Pic &source()
{
    // Built once and then shared, so every scaler reads the same pixels. The fixed seed also keeps
    // them the same between runs.
    static Pic p = [] {
        Pic s(MX_PIX_FMT_YUV420P, SW, SH);
        std::mt19937 rng(3);
        // Luma is 128 plus or minus 90 from the waves and 4 from the noise, so it stays within 34
        // to 222 and never wraps in 8 bits.
        for (int y = 0; y < SH; y++)
            for (int x = 0; x < SW; x++)
                s.data[0][y * s.linesize[0] + x] =
                    uint8_t(128 + 90 * std::sin(x * 0.013 + y * 0.007) * std::cos(y * 0.011) + int(rng() % 9) - 4);
        // Chroma has half the size both ways. The first plane changes only from column to column
        // and the second only from row to row.
        for (int y = 0; y < SH / 2; y++)
            for (int x = 0; x < SW / 2; x++) {
                s.data[1][y * s.linesize[1] + x] = uint8_t(128 + 60 * std::sin(x * 0.02));
                s.data[2][y * s.linesize[2] + x] = uint8_t(128 + 60 * std::cos(y * 0.03));
            }
        return s;
    }();
    return p;
}

// Scales the whole source once per pass. cpu_flags of 0 selects the reference, and -1 leaves the
// choice to the processor's own features.
void run_pxs(benchmark::State &state, int dw, int dh, int dfmt, int flags, int cpu_flags)
{
    // Must come before the context is created, so that the context is set up under the forced
    // flags.
    mx_force_cpu_flags(cpu_flags);
    mx_log_set_level(MX_LOG_ERROR);
    PXScaler *c = pxs_get_context(SW, SH, MX_PIX_FMT_YUV420P, dw, dh, MxPixelFormat(dfmt), flags, nullptr, nullptr,
                                  nullptr);
    Pic out(dfmt, dw, dh);
    const Pic &in = source();
    for (auto _ : state)
        benchmark::DoNotOptimize(pxs_scale(c, in.data, in.linesize, 0, SH, out.data, out.linesize));
    pxs_free_context(c);
    // The override is global, so it is lifted again; otherwise a reference run would slow down the
    // benchmarks after it.
    mx_force_cpu_flags(-1);
    // All runs count the bytes of the source picture, 1920 * 1080 * 3 / 2 = 3110400, so their
    // rates compare even when the outputs differ in size.
    state.SetBytesProcessed(int64_t(state.iterations()) * SW * SH * 3 / 2);
}

void BM_pxs_bicubic_720p(benchmark::State &s) { run_pxs(s, DW, DH, MX_PIX_FMT_YUV420P, PXS_BICUBIC, -1); }
void BM_pxs_bicubic_720p_reference(benchmark::State &s) { run_pxs(s, DW, DH, MX_PIX_FMT_YUV420P, PXS_BICUBIC, 0); }
void BM_pxs_bilinear_720p(benchmark::State &s) { run_pxs(s, DW, DH, MX_PIX_FMT_YUV420P, PXS_BILINEAR, -1); }
void BM_pxs_bilinear_720p_reference(benchmark::State &s) { run_pxs(s, DW, DH, MX_PIX_FMT_YUV420P, PXS_BILINEAR, 0); }
void BM_pxs_yuv420p_to_rgb24(benchmark::State &s) { run_pxs(s, SW, SH, MX_PIX_FMT_RGB24, PXS_BICUBIC, -1); }
void BM_pxs_yuv420p_to_rgb24_reference(benchmark::State &s) { run_pxs(s, SW, SH, MX_PIX_FMT_RGB24, PXS_BICUBIC, 0); }

// ---- zimg --------------------------------------------------------------

struct ZimgGraph {
    zimg_filter_graph *graph = nullptr;
    std::vector<uint8_t> tmp;
    // Builds a graph from the source format to dw x dh, either yuv420p or RGB. If that fails,
    // graph stays null, and callers must check it before run().
    ZimgGraph(int dw, int dh, bool rgb, zimg_cpu_type_e cpu)
    {
        zimg_image_format src, dst;
        zimg_image_format_default(&src, ZIMG_API_VERSION);
        zimg_image_format_default(&dst, ZIMG_API_VERSION);
        src.width = SW;
        src.height = SH;
        src.pixel_type = ZIMG_PIXEL_BYTE;
        // These are shifts, so 1 means half the width and half the height.
        src.subsample_w = src.subsample_h = 1;
        src.color_family = ZIMG_COLOR_YUV;
        src.matrix_coefficients = ZIMG_MATRIX_BT470_BG; // BT.601
        src.transfer_characteristics = ZIMG_TRANSFER_BT601;
        src.color_primaries = ZIMG_PRIMARIES_BT470_BG;
        src.depth = 8;
        src.pixel_range = ZIMG_RANGE_LIMITED;
        // The output inherits every field of the source format, and only what differs is set
        // below.
        dst = src;
        dst.width = unsigned(dw);
        dst.height = unsigned(dh);
        // RGB has no subsampled planes and uses the full range, whereas the source is
        // limited-range YUV.
        if (rgb) {
            dst.subsample_w = dst.subsample_h = 0;
            dst.color_family = ZIMG_COLOR_RGB;
            dst.matrix_coefficients = ZIMG_MATRIX_RGB;
            dst.pixel_range = ZIMG_RANGE_FULL;
        }
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        // Luma and chroma have separate filter settings in zimg, so both are set to get the same
        // filter on all planes.
        params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
        // For the bicubic filter, a is B and b is C.
        params.filter_param_a = params.filter_param_a_uv = 0.0;
        params.filter_param_b = params.filter_param_b_uv = 0.6;
        params.cpu_type = cpu;
        graph = zimg_filter_graph_build(&src, &dst, &params);
        size_t n = 0;
        if (graph && zimg_filter_graph_get_tmp_size(graph, &n) == ZIMG_ERROR_SUCCESS)
            tmp.resize(n + 64);
    }
    ~ZimgGraph() { zimg_filter_graph_free(graph); }
    bool run(const Pic &in, Pic &out)
    {
        zimg_image_buffer_const s;
        zimg_image_buffer d;
        // Clears whatever is not set below, so that no field holds a stray value.
        memset(&s, 0, sizeof(s));
        memset(&d, 0, sizeof(d));
        s.version = d.version = ZIMG_API_VERSION;
        for (int p = 0; p < 3; p++) {
            s.plane[p].data = in.data[p];
            s.plane[p].stride = in.linesize[p];
            // This mask tells zimg that the buffer holds the full picture and not a ring of a few
            // lines.
            s.plane[p].mask = ZIMG_BUFFER_MAX;
            d.plane[p].data = out.data[p];
            d.plane[p].stride = out.linesize[p];
            d.plane[p].mask = ZIMG_BUFFER_MAX;
        }
        // Rounds up to the next multiple of 64: an address ending in 0x10 becomes one ending in
        // 0x40. At most 63 bytes are skipped.
        void *t = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(tmp.data()) + 63) & ~uintptr_t(63));
        // The null arguments are the optional line callbacks, which are not needed when whole
        // pictures are in memory.
        return zimg_filter_graph_process(graph, &s, &d, t, nullptr, nullptr, nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    }
};

void run_zimg(benchmark::State &state, int dw, int dh, bool rgb, zimg_cpu_type_e cpu)
{
    ZimgGraph g(dw, dh, rgb, cpu);
    // zimg writes RGB as separate planes, so the target is planar and not packed RGB24.
    Pic out(rgb ? MX_PIX_FMT_GBRP : MX_PIX_FMT_YUV420P, dw, dh);
    if (!g.graph) {
        state.SkipWithError("zimg graph");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(g.run(source(), out));
    state.SetBytesProcessed(int64_t(state.iterations()) * SW * SH * 3 / 2);
}

void BM_zimg_bicubic_720p_auto(benchmark::State &s) { run_zimg(s, DW, DH, false, ZIMG_CPU_AUTO); }
void BM_zimg_bicubic_720p_avx2(benchmark::State &s) { run_zimg(s, DW, DH, false, ZIMG_CPU_X86_AVX2); }
void BM_zimg_yuv420p_to_rgb_auto(benchmark::State &s) { run_zimg(s, SW, SH, true, ZIMG_CPU_AUTO); }
void BM_zimg_yuv420p_to_rgb_avx2(benchmark::State &s) { run_zimg(s, SW, SH, true, ZIMG_CPU_X86_AVX2); }

// ---- libyuv --------------------------------------------------------------

void BM_libyuv_I420ToRGB24(benchmark::State &state)
{
    // The counterpart of BM_pxs_yuv420p_to_rgb24: same source, same size, packed output.
    const Pic &in = source();
    Pic out(MX_PIX_FMT_RGB24, SW, SH);
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420ToRGB24(in.data[0], in.linesize[0], in.data[1], in.linesize[1], in.data[2],
                                                     in.linesize[2], out.data[0], out.linesize[0], SW, SH));
    state.SetBytesProcessed(int64_t(state.iterations()) * SW * SH * 3 / 2);
}

void BM_libyuv_I420Scale_bilinear_720p(benchmark::State &state)
{
    // The counterpart of BM_pxs_bilinear_720p; libyuv scales all three planes in one call.
    const Pic &in = source();
    Pic out(MX_PIX_FMT_YUV420P, DW, DH);
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420Scale(in.data[0], in.linesize[0], in.data[1], in.linesize[1], in.data[2],
                                                   in.linesize[2], SW, SH, out.data[0], out.linesize[0], out.data[1],
                                                   out.linesize[1], out.data[2], out.linesize[2], DW, DH,
                                                   libyuv::kFilterBilinear));
    state.SetBytesProcessed(int64_t(state.iterations()) * SW * SH * 3 / 2);
}

// Registered so that runs of the same task are printed next to each other: bicubic, then RGB, then
// bilinear.
BENCHMARK(BM_pxs_bicubic_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pxs_bicubic_720p_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zimg_bicubic_720p_auto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zimg_bicubic_720p_avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pxs_yuv420p_to_rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pxs_yuv420p_to_rgb24_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zimg_yuv420p_to_rgb_auto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zimg_yuv420p_to_rgb_avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libyuv_I420ToRGB24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pxs_bilinear_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pxs_bilinear_720p_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libyuv_I420Scale_bilinear_720p)->Unit(benchmark::kMillisecond);

// Our bicubic luma against zimg's with the same B and C.
int psnr_check()
{
    const Pic &in = source();
    Pic ours(MX_PIX_FMT_YUV420P, DW, DH), theirs(MX_PIX_FMT_YUV420P, DW, DH);
    PXScaler *c = pxs_get_context(SW, SH, MX_PIX_FMT_YUV420P, DW, DH, MX_PIX_FMT_YUV420P, PXS_BICUBIC, nullptr,
                                  nullptr, nullptr);
    ZimgGraph g(DW, DH, false, ZIMG_CPU_AUTO);
    // The order matters: the pointers are tested before they are used. Success for pxs_scale means
    // that it returned all 720 output lines.
    if (!c || !g.graph || pxs_scale(c, in.data, in.linesize, 0, SH, ours.data, ours.linesize) != DH ||
        !g.run(in, theirs)) {
        fprintf(stderr, "psnr-check: scaling failed\n");
        pxs_free_context(c);
        return 1;
    }
    pxs_free_context(c);
    double se = 0;
    for (int y = 0; y < DH; y++)
        for (int x = 0; x < DW; x++) {
            // The 8-bit samples are widened to int before the subtraction, so negative differences
            // are kept. Only plane 0, the luma, is compared.
            const int d = ours.data[0][y * ours.linesize[0] + x] - theirs.data[0][y * theirs.linesize[0] + x];
            se += d * d;
        }
    const double mse = se / (double(DW) * DH);
    // Equal pictures have no error to divide by and are given 99 dB. The 45 dB limit corresponds
    // to a mean squared error of about 2.06.
    const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    printf("bicubic 1080p -> 720p luma against zimg: %.2f dB\n", psnr);
    // The value becomes the exit status of the program, with 0 for a pass.
    return psnr >= 45.0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Handled before the benchmark library sees the arguments, since it would reject this option
    // as unrecognized. It counts only as the sole argument.
    if (argc == 2 && !strcmp(argv[1], "--psnr-check"))
        return psnr_check();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
