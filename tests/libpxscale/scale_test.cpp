// Scaler contexts: initialisation checks and their messages, the filter
// edge cases, every input x output pair under canaries, slices in both
// directions and the colour formulas.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "pxs_test_util.h"

namespace {

using pxstest::LogCatcher;
using pxstest::Picture;

// Drives scaler contexts through the public calls and compares returned line counts, output bytes
// and logged text with expected values. The helper here passes null for both filters, so a context
// it builds depends on sizes, formats, flags and the optional pair of parameters. Tests that need
// a setting it lacks, or the exact error code, allocate a context, set options and then initialise
// it. The picture tests fill a source, scale it and check the result against a copy, a formula or
// the canary bytes. Log text sits in static storage shared by the catchers, so their lifetimes
// must not overlap.
PXScaler *make(int sw, int sh, int sf, int dw, int dh, int df, int flags, const double *param = nullptr)
{
    return pxs_get_context(sw, sh, MxPixelFormat(sf), dw, dh, MxPixelFormat(df), flags, nullptr, nullptr, param);
}

// One refused configuration. The name becomes part of the test name, so it must be unique and made
// of letters, digits and underscores.
struct InitCase {
    const char *name;
    int sw, sh, sf, dw, dh, df, flags;
    // Text to look for in the log, with its final newline, so a message that goes on after these
    // words does not match.
    const char *message;
};

class InitErrors : public testing::TestWithParam<InitCase> {};

// A case passes when creation gives null and the expected line is logged. The search is for a
// substring, so other error messages may surround it.
TEST_P(InitErrors, RefusedWithTheMessage)
{
    const InitCase &t = GetParam();
    LogCatcher log(MX_LOG_ERROR);
    PXScaler *c = make(t.sw, t.sh, t.sf, t.dw, t.dh, t.df, t.flags);
    EXPECT_EQ(c, nullptr);
    // Null in the expected case. If a context is made after all, EXPECT_EQ lets the test go on and
    // this call releases it.
    pxs_free_context(c);
    EXPECT_NE(log.text().find(t.message), std::string::npos) << log.text();
}

// Each row breaks one rule and keeps the other values valid, so the message can be tied to that
// rule. The algorithm rows show the number that is logged: bilinear and bicubic are 2 and 4 and
// give 6, while the print flag is not an algorithm bit and leaves 0.
const InitCase kInitCases[] = {
    {"srcw3", 3, 16, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
     "3x16 -> 16x16 is invalid scaling dimension\n"},
    {"dstw7", 16, 16, MX_PIX_FMT_YUV420P, 7, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
     "16x16 -> 7x16 is invalid scaling dimension\n"},
    {"srch0", 16, 0, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
     "16x0 -> 16x16 is invalid scaling dimension\n"},
    {"two_algorithms", 16, 16, MX_PIX_FMT_YUV420P, 32, 32, MX_PIX_FMT_YUV420P, PXS_BILINEAR | PXS_BICUBIC,
     "Exactly one scaler algorithm must be chosen, got 6\n"},
    {"no_algorithm", 16, 16, MX_PIX_FMT_YUV420P, 32, 32, MX_PIX_FMT_YUV420P, PXS_PRINT_INFO,
     "Exactly one scaler algorithm must be chosen, got 0\n"},
    {"bad_input", 16, 16, MX_PIX_FMT_BGR4, 32, 32, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
     "bgr4 is not supported as input pixel format\n"},
    {"bad_output", 16, 16, MX_PIX_FMT_YUV420P, 32, 32, MX_PIX_FMT_PAL8, PXS_BICUBIC,
     "pal8 is not supported as output pixel format\n"},
    {"hwaccel_output", 16, 16, MX_PIX_FMT_YUV420P, 32, 32, MX_PIX_FMT_VAAPI_VLD, PXS_BICUBIC,
     "vaapi_vld is not supported as output pixel format\n"},
    {"bgra64_input", 16, 16, MX_PIX_FMT_BGRA64LE, 32, 32, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
     "bgra64le is not supported as input pixel format\n"},
};

INSTANTIATE_TEST_SUITE_P(Scale, InitErrors, testing::ValuesIn(kInitCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ScaleInit, SmallestSizesAccepted)
{
    // Counterpart of the refused sizes: a source 4 wide and an output 8 wide pass where 3 and 7
    // fail, and a height of 1 passes where 0 fails.
    PXScaler *c = make(4, 1, MX_PIX_FMT_YUV420P, 8, 1, MX_PIX_FMT_YUV420P, PXS_BICUBIC);
    ASSERT_NE(c, nullptr);
    pxs_free_context(c);
}

TEST(ScaleInit, FullHdToHdBicubicFilter)
{
    // The default level also keeps informational and debug text, which the searches below need.
    LogCatcher log;
    PXScaler *c = make(1920, 1080, MX_PIX_FMT_YUV420P, 1280, 720, MX_PIX_FMT_YUV420P, PXS_BICUBIC | PXS_PRINT_INFO);
    ASSERT_NE(c, nullptr);
    // The horizontal step is source width over output width in 16.16 fixed point: 1920 / 1280 =
    // 1.5, and 1.5 * 65536 = 98304.
    EXPECT_EQ(c->lumXInc, 98304);
    // The rounding of 7 taps up to 8 is expected just on processors with MMX. Elsewhere the size
    // may differ, so it is not checked there.
    if (mx_get_cpu_flags() & MX_CPU_FLAG_MMX) {
        EXPECT_EQ(c->hLumFilterSize, 8);
        EXPECT_NE(log.text().find("reducing / aligning filtersize 7 -> 8\n"), std::string::npos) << log.text();
    }
    EXPECT_NE(log.text().find("BICUBIC scaler, from yuv420p to yuv420p "), std::string::npos) << log.text();
    pxs_free_context(c);
}

TEST(ScaleInit, NeighbourPicksEachSourcePixelTwice)
{
    // The filter and position arrays are allocated by the call and belong to the test, which
    // releases both with mx_free.
    int16_t *filter = nullptr;
    int32_t *pos = nullptr;
    int size = 0;
    const double param[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
    // The step 32768 is 4 / 8 in 16.16, half a source pixel for each output pixel. The weights of
    // one output must add up to 1 << 14, so a filter with a single tap carries that whole value.
    ASSERT_EQ(kv::pxs::init_filter(&filter, &pos, &size, 32768, 4, 8, 1, 1 << 14, PXS_POINT, 0, nullptr, nullptr,
                                   param),
              0);
    EXPECT_EQ(size, 1);
    // With a step of one half, output i reads source i / 2 rounded down: output 5 lies at 2.5 and
    // reads pixel 2.
    const int expected[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    // The filter array holds size entries for each output. Since size is 1, index i is both the
    // output and its single tap.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(pos[i], expected[i]) << i;
        EXPECT_EQ(filter[i], 1 << 14) << i;
    }
    mx_free(filter);
    mx_free(pos);
}

TEST(ScaleInit, FullRangeFormatWarnsAndSetsRange)
{
    LogCatcher log;
    PXScaler *c = pxs_alloc_context();
    ASSERT_NE(c, nullptr);
    // Options have to be in place before pxs_init_context, which derives the formats and filters
    // from them.
    mx_opt_set_int(c, "srcw", 32, 0);
    mx_opt_set_int(c, "srch", 32, 0);
    mx_opt_set_int(c, "dstw", 16, 0);
    mx_opt_set_int(c, "dsth", 16, 0);
    mx_opt_set_int(c, "src_format", MX_PIX_FMT_YUVJ420P, 0);
    mx_opt_set_int(c, "dst_format", MX_PIX_FMT_YUV420P, 0);
    mx_opt_set(c, "pxs_flags", "bicubic", 0);
    EXPECT_EQ(pxs_init_context(c, nullptr, nullptr), 0);
    EXPECT_NE(log.text().find("deprecated pixel format used, make sure you did set range correctly\n"),
              std::string::npos);
    // Initialisation swaps the full-range format for its plain twin, so code that reads srcFormat
    // later has to learn the range from elsewhere.
    EXPECT_EQ(c->srcFormat, MX_PIX_FMT_YUV420P);
    pxs_free_context(c);

    // The same formats through pxs_get_context. Here the range is read back as an option and must
    // be 1, although the caller never set it.
    PXScaler *g = make(32, 32, MX_PIX_FMT_YUVJ420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC);
    ASSERT_NE(g, nullptr);
    int64_t range = -1;
    EXPECT_EQ(mx_opt_get_int(g, "src_range", 0, &range), 0);
    EXPECT_EQ(range, 1);
    pxs_free_context(g);
}

TEST(ScaleInit, EqualSizesUseTheDirectConverter)
{
    LogCatcher log;
    PXScaler *c = make(32, 32, MX_PIX_FMT_YUV420P, 32, 32, MX_PIX_FMT_YUV420P, PXS_BICUBIC | PXS_PRINT_INFO);
    ASSERT_NE(c, nullptr);
    // The log line proves which path was taken. The bytes alone could not, since a general path
    // might also reproduce the input at equal sizes.
    EXPECT_NE(log.text().find("using unscaled yuv420p -> yuv420p special converter\n"), std::string::npos);
    Picture in(MX_PIX_FMT_YUV420P, 32, 32), out(MX_PIX_FMT_YUV420P, 32, 32);
    in.fill(1);
    EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 32, out.data, out.linesize), 32);
    // The chroma planes are half size both ways, hence 16 rows of 16 bytes against 32 rows of 32
    // for luma. Rows are compared one at a time because each picture has its own line size.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 16 : 32); y++)
            ASSERT_EQ(memcmp(in.data[p] + y * in.linesize[p], out.data[p] + y * out.linesize[p], p ? 16 : 32), 0);
    pxs_free_context(c);
}

TEST(ScaleInit, OddRgbWidthForcesFullChromaOrFallsBack)
{
    LogCatcher log;
    // An output 17 wide cannot be split into whole pairs of pixels sharing a chroma sample, so
    // full horizontal chroma is requested. This format has no such path, and the context drops
    // back to halved chroma, a shift of 1, instead of failing.
    PXScaler *c = make(32, 32, MX_PIX_FMT_YUV420P, 17, 16, MX_PIX_FMT_RGB565LE, PXS_BILINEAR);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(log.text().find("Forcing full internal H chroma due to odd output size\n"), std::string::npos);
    EXPECT_NE(log.text().find("full chroma interpolation for destination format 'rgb565le' not yet implemented\n"),
              std::string::npos);
    EXPECT_EQ(c->chrDstHShift, 1);
    pxs_free_context(c);
    // The same odd width with rgb24 does have the full chroma path, so the shift stays 0.
    PXScaler *r = make(32, 32, MX_PIX_FMT_YUV420P, 17, 16, MX_PIX_FMT_RGB24, PXS_BILINEAR);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->chrDstHShift, 0);
    pxs_free_context(r);
}

// Filters whose taps cancel out cannot be normalised: an error, not a
// division by zero.
TEST(ScaleInit, ZeroSumFilterFails)
{
    // Each value goes in as the first Lanczos parameter, with the second left at its default.
    // Creation has to fail for each of the three.
    for (double p0 : {0.0, -1.0, -3.5}) {
        // A fresh catcher for each value clears the text, so a message from the previous round
        // cannot satisfy the search.
        LogCatcher log(MX_LOG_ERROR);
        const double param[2] = {p0, PXS_PARAM_DEFAULT};
        PXScaler *c = make(64, 64, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_LANCZOS, param);
        EXPECT_EQ(c, nullptr) << p0;
        pxs_free_context(c);
        EXPECT_NE(log.text().find("sum to zero"), std::string::npos) << log.text();
    }
}

// Hostile parameters give some filter or a clean failure, never undefined
// arithmetic (UBSan watches the conversions).
TEST(ScaleInit, HostileParamsStayDefined)
{
    const int algos[] = {PXS_BICUBIC, PXS_X, PXS_GAUSS, PXS_LANCZOS, PXS_SINC, PXS_SPLINE};
    // Very large, very small and negative values. Each goes into both parameters with each
    // algorithm, which makes 30 contexts.
    const double values[] = {-1e9, -50, 1e-300, 77, 1e9};
    LogCatcher log;
    for (int a : algos)
        for (double v : values) {
            const double param[2] = {v, v};
            // The result is not checked, as a context and null are both accepted; pxs_free_context
            // takes either. Going from 64 to 24 across and from 48 to 100 down builds a shrinking
            // and an enlarging filter in one call.
            pxs_free_context(make(64, 48, MX_PIX_FMT_YUV420P, 24, 100, MX_PIX_FMT_YUV420P, a, param));
        }
}

TEST(ScaleInit, HugeWidthFailsWithoutMemory)
{
    for (int w : {INT_MAX, INT_MAX / 2}) { // scaled from a huge source; equal sizes (direct converter)
        LogCatcher log(MX_LOG_ERROR);
        // INT_MAX is scaled down to 65536, while INT_MAX / 2 keeps its width and so asks for the
        // direct converter. Both must end in a logged allocation failure rather than in a size
        // that wraps round.
        PXScaler *d = make(w, 2, MX_PIX_FMT_YUV420P, w == INT_MAX ? 64 * 1024 : w, 2, MX_PIX_FMT_YUV420P, PXS_BILINEAR);
        EXPECT_EQ(d, nullptr);
        pxs_free_context(d);
        EXPECT_NE(log.text().find("Cannot allocate memory.\n"), std::string::npos) << log.text();
    }
    // The opposite direction: a small source and an output INT_MAX wide. It is set up through
    // options because pxs_get_context reports failure just as null, while pxs_init_context returns
    // the error code that is checked here.
    PXScaler *c = pxs_alloc_context();
    ASSERT_NE(c, nullptr);
    LogCatcher log(MX_LOG_ERROR);
    mx_opt_set_int(c, "srcw", 64, 0);
    mx_opt_set_int(c, "srch", 16, 0);
    mx_opt_set_int(c, "dstw", INT_MAX, 0);
    mx_opt_set_int(c, "dsth", 16, 0);
    mx_opt_set_int(c, "dst_format", MX_PIX_FMT_YUV444P, 0);
    mx_opt_set(c, "pxs_flags", "bilinear", 0);
    EXPECT_EQ(pxs_init_context(c, nullptr, nullptr), MXERROR(ENOMEM));
    EXPECT_NE(log.text().find("Cannot allocate memory.\n"), std::string::npos) << log.text();
    // A failed initialisation leaves the context with the caller, so it still has to be freed.
    pxs_free_context(c);
}

TEST(ScaleInit, CachedContextIsReusedOnlyWhenEqual)
{
    // With null as the old context the call simply makes a new one.
    PXScaler *c = pxs_get_cached_context(nullptr, 32, 32, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
                                         nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const double def[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
    // The first call passed no parameters and this one passes two explicit defaults. They count as
    // equal, so the same pointer must come back.
    EXPECT_EQ(pxs_get_cached_context(c, 32, 32, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC, nullptr,
                                     nullptr, def),
              c);
    // The output height differs, so c no longer fits. The call takes c over, and from here on just
    // d may be used and freed. Checking dstH says more than comparing pointers, since a new
    // context could land at the old address.
    PXScaler *d = pxs_get_cached_context(c, 32, 32, MX_PIX_FMT_YUV420P, 16, 8, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
                                         nullptr, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dstH, 8);
    pxs_free_context(d);
}

TEST(ScaleCall, SliceAndPointerErrors)
{
    PXScaler *c = make(32, 32, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC);
    ASSERT_NE(c, nullptr);
    Picture in(MX_PIX_FMT_YUV420P, 32, 32), out(MX_PIX_FMT_YUV420P, 16, 16);
    in.fill(2);
    {
        LogCatcher log(MX_LOG_ERROR);
        EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 8, 8, out.data, out.linesize), 0);
        EXPECT_NE(log.text().find("Slices start in the middle!\n"), std::string::npos);
    }
    {
        LogCatcher log(MX_LOG_ERROR);
        // yuv420p needs three planes, so a null second plane is refused. The null fourth entry is
        // normal for this format.
        const uint8_t *bad[4] = {in.data[0], nullptr, in.data[2], nullptr};
        EXPECT_EQ(pxs_scale(c, bad, in.linesize, 0, 32, out.data, out.linesize), 0);
        EXPECT_NE(log.text().find("bad src image pointers\n"), std::string::npos);
    }
    {
        LogCatcher log(MX_LOG_ERROR);
        // The output pointers are good here, but the third plane has a line size of 0, which is
        // reported with the same message as a bad pointer.
        int ls[4] = {out.linesize[0], out.linesize[1], 0, 0};
        EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 32, out.data, ls), 0);
        EXPECT_NE(log.text().find("bad dst image pointers\n"), std::string::npos);
    }
    // An empty slice gives 0 lines. The full picture after it still gives 16, which shows that
    // neither it nor the refused calls left the context halfway through a picture.
    EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 0, out.data, out.linesize), 0);
    EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 32, out.data, out.linesize), 16);
    EXPECT_TRUE(out.canaries_intact());
    pxs_free_context(c);
}

// Mirrors a picture upside down (planes of lines counted by their own height).
void flip(const Picture &in, Picture &out)
{
    // The output must have the same format and size as the input, because rows are copied with the
    // input's line size and plane layout.
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(in.fmt);
    for (int p = 0; p < 4; p++) {
        if (!in.data[p])
            continue;
        // A palette is a table of 1024 bytes and not rows of pixels, so it is copied in its own
        // order. Reversing it would change the colours.
        const bool pal = p == 1 && (d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL));
        if (pal) {
            memcpy(out.data[p], in.data[p], 1024);
            continue;
        }
        // Negating before and after the shift rounds up: 9 lines with a shift of 1 give 5 chroma
        // lines, where a plain shift would give 4 and lose the last.
        const int lines = (p == 1 || p == 2) ? -((-in.h) >> d->log2_chroma_h) : in.h;
        // Whole line sizes are copied, padding included, so that later comparisons of complete
        // planes also hold in the padding.
        for (int y = 0; y < lines; y++)
            memcpy(out.data[p] + out.linesize[p] * (lines - 1 - y), in.data[p] + in.linesize[p] * y,
                   size_t(in.linesize[p]));
    }
}

// Slices top to bottom give the bytes of the whole picture; slices bottom to
// top those of the upside-down picture, upside down.
TEST(ScaleCall, SlicesInEitherDirectionEqualTheWholePicture)
{
    const struct {
        // The slice height has to be a multiple of the chroma subsampling. An odd height with
        // yuv420p would make y >> 1 point to a chroma line shared by two slices.
        int sf, df, sw, sh, dw, dh, flags, slice;
    } cases[] = {
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV420P, 64, 48, 40, 30, PXS_BICUBIC, 8},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV420P, 40, 30, 64, 52, PXS_BILINEAR, 2},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV420P, 50, 36, 34, 20, PXS_LANCZOS, 6},
        {MX_PIX_FMT_YUV422P, MX_PIX_FMT_BGRA, 48, 40, 64, 50, PXS_SPLINE, 10},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_RGB24, 48, 32, 48, 32, PXS_BICUBIC, 4},
    };
    for (const auto &t : cases) {
        Picture in(t.sf, t.sw, t.sh), whole(t.df, t.dw, t.dh), down(t.df, t.dw, t.dh), up(t.df, t.dw, t.dh);
        Picture inFlipped(t.sf, t.sw, t.sh), wholeFlipped(t.df, t.dw, t.dh), upFlipped(t.df, t.dw, t.dh);
        in.fill(7);
        flip(in, inFlipped);
        PXScaler *c = make(t.sw, t.sh, t.sf, t.dw, t.dh, t.df, t.flags);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, t.sh, whole.data, whole.linesize), t.dh);
        // One context serves all four passes. Each pass covers the full height, so the next one
        // can start a new picture from either end. The line sizes of the unflipped pictures fit
        // here, since format and size are the same.
        ASSERT_EQ(pxs_scale(c, inFlipped.cdata(), in.linesize, 0, t.sh, wholeFlipped.data, whole.linesize), t.dh);
        int lines = 0;
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(t.sf);
        for (int y = 0; y < t.sh; y += t.slice) {
            const uint8_t *s[4];
            for (int p = 0; p < 4; p++) {
                const int sh = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
                s[p] = in.data[p] ? in.data[p] + in.linesize[p] * (y >> sh) : nullptr;
            }
            // The return value is the number of output lines finished by this slice. How they
            // spread over the slices depends on the filter, so just the sum is compared with the
            // output height.
            lines += pxs_scale(c, s, in.linesize, y, std::min(t.slice, t.sh - y), down.data, down.linesize);
        }
        EXPECT_EQ(lines, t.dh);
        lines = 0;
        for (int end = t.sh; end > 0; end -= t.slice) {
            const int y = std::max(0, end - t.slice);
            const uint8_t *s[4];
            for (int p = 0; p < 4; p++) {
                const int sh = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
                s[p] = in.data[p] ? in.data[p] + in.linesize[p] * (y >> sh) : nullptr;
            }
            lines += pxs_scale(c, s, in.linesize, y, end - y, up.data, up.linesize);
        }
        EXPECT_EQ(lines, t.dh);
        // The bottom-up result is compared with the scaled mirror picture and not with the
        // top-down one, as filter positions are counted from the other end and bytes may differ.
        flip(up, upFlipped);
        for (int p = 0; p < 4; p++) {
            if (!whole.data[p])
                continue;
            // Complete planes are compared. Their padding starts out as canary bytes in each
            // picture, so a stray write there in one of them shows up too.
            ASSERT_EQ(memcmp(whole.data[p], down.data[p], whole.plane_bytes[p]), 0) << t.sf << "->" << t.df << " " << p;
            ASSERT_EQ(memcmp(wholeFlipped.data[p], upFlipped.data[p], whole.plane_bytes[p]), 0)
                << t.sf << "->" << t.df << " " << p;
        }
        EXPECT_TRUE(whole.canaries_intact() && down.canaries_intact() && up.canaries_intact());
        pxs_free_context(c);
    }
}

// Asks the library about each format number, so a format that gains support is tested without
// editing a list.
std::vector<int> formats(bool input)
{
    std::vector<int> v;
    for (int f = 0; f < MX_PIX_FMT_NB; f++)
        if (input ? pxs_is_supported_input(MxPixelFormat(f)) : pxs_is_supported_output(MxPixelFormat(f)))
            v.push_back(f);
    return v;
}

class AllPairs : public testing::TestWithParam<int> {};

// Every output from this input, at odd sizes, the smallest sizes and equal
// sizes (direct converters), writes inside its planes only.
TEST_P(AllPairs, OddAndSmallestSizesStayInsideThePlanes)
{
    const int sf = GetParam();
    // 9x5 to 9x5 reaches the direct converters where a pair has one; the other rows change at
    // least one dimension. Odd sizes exercise the rounding up of subsampled chroma planes.
    const struct {
        int sw, sh, dw, dh, flags;
    } sizes[] = {
        {17, 9, 11, 7, PXS_BICUBIC}, {4, 1, 8, 1, PXS_BILINEAR}, {9, 5, 9, 5, PXS_BICUBIC},
        {13, 11, 27, 3, PXS_LANCZOS}, {32, 8, 64, 16, PXS_FAST_BILINEAR}, {21, 7, 9, 13, PXS_AREA},
        {10, 6, 8, 9, PXS_POINT},
    };
    // Drops the messages of the many contexts made below, which would otherwise pile up in the
    // shared text.
    LogCatcher quiet(MX_LOG_QUIET);
    for (int df : formats(false)) {
        for (const auto &s : sizes) {
            // The extras make line sizes odd: 17 luma bytes round up to 32 and become 35. Code
            // that relies on aligned rows fails here. The source has no guard after its planes, so
            // an address checker can catch reads past the end.
            Picture in(sf, s.sw, s.sh, 3, true), out(df, s.dw, s.dh, 5);
            // The seed depends on the pair of formats alone, so a failing pair sees the same bytes
            // on each run.
            in.fill(uint32_t(sf * 1000 + df));
            PXScaler *c = make(s.sw, s.sh, sf, s.dw, s.dh, df, s.flags);
            ASSERT_NE(c, nullptr) << mx_get_pix_fmt_name(sf) << " -> " << mx_get_pix_fmt_name(df) << " " << s.sw;
            EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, s.sh, out.data, out.linesize), s.dh)
                << mx_get_pix_fmt_name(sf) << " -> " << mx_get_pix_fmt_name(df) << " " << s.sw;
            // The guards lie before and after a whole plane, so padding at the end of a row counts
            // as inside.
            EXPECT_TRUE(out.canaries_intact()) << mx_get_pix_fmt_name(sf) << " -> " << mx_get_pix_fmt_name(df) << " "
                                               << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh;
            pxs_free_context(c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scale, AllPairs, testing::ValuesIn(formats(true)),
                         [](const auto &info) { return std::string(mx_get_pix_fmt_name(info.param)); });

// yuv420p -> rgb24 by the BT.601 limited-range formula:
// R = cy (Y - 16) + crv (V - 128), G = cy (Y - 16) - cgu (U - 128) - cgv (V - 128),
// B = cy (Y - 16) + cbu (U - 128), in 16.16 with cy = 65536 * 255 / 219.
TEST(ScaleColour, Yuv420pToRgb24FollowsTheFormula)
{
    // Equal sizes (the direct converter) and a 2x upscale of a picture whose
    // chroma is constant (the general path keeps those values).
    for (int scale = 1; scale <= 2; scale++) {
        const int w = 32, h = 16;
        Picture in(MX_PIX_FMT_YUV420P, w, h), out(MX_PIX_FMT_RGB24, w * scale, h * scale);
        in.fill(11);
        // The doubled picture replaces the random fill by flat rows: luma 60, 67 and so on up to
        // 165, with U at 90 and V at 200. Interpolating constant chroma returns the same constant,
        // so the formula still holds exactly.
        if (scale > 1) {
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? h / 2 : h); y++)
                    memset(in.data[p] + y * in.linesize[p], p == 0 ? 60 + 7 * y : p == 1 ? 90 : 200, size_t(p ? w / 2 : w));
        }
        PXScaler *c = make(w, h, MX_PIX_FMT_YUV420P, w * scale, h * scale, MX_PIX_FMT_RGB24, PXS_POINT);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, h, out.data, out.linesize), h * scale);
        const int64_t cy = 65536LL * 255 / 219, crv = 104597, cbu = 132201, cgu = 25675, cgv = 53279;
        auto clip = [](int64_t v) { return int(v < 0 ? 0 : v > 255 ? 255 : v); };
        for (int y = 0; y < h * scale; y++)
            for (int x = 0; x < w * scale; x++) {
                // Point scaling repeats pixels, so output x and y divided by the scale give the
                // source pixel. Halving that again finds its chroma sample.
                const int sx = x / scale, sy = y / scale;
                const int Y = in.data[0][sy * in.linesize[0] + sx];
                const int U = in.data[1][(sy / 2) * in.linesize[1] + sx / 2] - 128;
                const int V = in.data[2][(sy / 2) * in.linesize[2] + sx / 2] - 128;
                // The product needs 64 bits: for Y = 255 it is about 1.2e12. Shifting right by 16
                // brings it back to 16.16.
                const int64_t yy = cy * (int64_t(Y) * 65536 - (16 << 16)); // 32.32
                // Adding 32768 rounds to nearest before the shift. For Y = 60, U = 90 and V = 200
                // the formulas give red 166, green 8 and blue -25, which is clipped to 0.
                const int r = clip(((yy >> 16) + crv * V + 32768) >> 16);
                const int g = clip(((yy >> 16) - cgu * U - cgv * V + 32768) >> 16);
                const int b = clip(((yy >> 16) + cbu * U + 32768) >> 16);
                const uint8_t *o = out.data[0] + y * out.linesize[0] + 3 * x;
                ASSERT_EQ(o[0], r) << x << "," << y << " scale " << scale;
                ASSERT_EQ(o[1], g) << x << "," << y << " scale " << scale;
                ASSERT_EQ(o[2], b) << x << "," << y << " scale " << scale;
            }
        pxs_free_context(c);
    }
}

// The palettes of the pseudo-paletted formats follow their bit layouts,
// converted to RGB through the direct converter.
TEST(ScaleColour, PseudoPalettes)
{
    const struct {
        int fmt;
        // Expected red, green and blue for an index. Three-bit fields step by 36 and reach 252,
        // two-bit fields step by 85 and single bits are 0 or 255. Index 227 in RGB8 is 111 000 11
        // in binary, which gives 252, 0, 255.
        int (*r)(int), (*g)(int), (*b)(int);
    } cases[] = {
        {MX_PIX_FMT_RGB8, [](int i) { return (i >> 5) * 36; }, [](int i) { return ((i >> 2) & 7) * 36; },
         [](int i) { return (i & 3) * 85; }},
        {MX_PIX_FMT_BGR8, [](int i) { return (i & 7) * 36; }, [](int i) { return ((i >> 3) & 7) * 36; },
         [](int i) { return (i >> 6) * 85; }},
        {MX_PIX_FMT_RGB4_BYTE, [](int i) { return (i >> 3) * 255; }, [](int i) { return ((i >> 1) & 3) * 85; },
         [](int i) { return (i & 1) * 255; }},
        {MX_PIX_FMT_BGR4_BYTE, [](int i) { return (i & 1) * 255; }, [](int i) { return ((i >> 1) & 3) * 85; },
         [](int i) { return (i >> 3) * 255; }},
    };
    for (const auto &t : cases) {
        // The four-bit formats have just 16 valid indices, so the picture is one row of 16 pixels
        // instead of 16 rows.
        const int count = t.fmt == MX_PIX_FMT_RGB8 || t.fmt == MX_PIX_FMT_BGR8 ? 256 : 16;
        Picture in(t.fmt, 16, count / 16 < 1 ? 1 : count / 16), out(MX_PIX_FMT_RGBA, 16, in.h);
        // Pixel i holds index i. No palette is written into the second plane, so the colours must
        // come from the format's own bit layout.
        for (int i = 0; i < count; i++)
            in.data[0][(i / 16) * in.linesize[0] + i % 16] = uint8_t(i);
        PXScaler *c = make(16, in.h, t.fmt, 16, in.h, MX_PIX_FMT_RGBA, PXS_BICUBIC);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, in.h, out.data, out.linesize), in.h);
        for (int i = 0; i < count; i++) {
            const uint8_t *o = out.data[0] + (i / 16) * out.linesize[0] + 4 * (i % 16);
            EXPECT_EQ(o[0], t.r(i)) << mx_get_pix_fmt_name(t.fmt) << " " << i;
            EXPECT_EQ(o[1], t.g(i)) << mx_get_pix_fmt_name(t.fmt) << " " << i;
            EXPECT_EQ(o[2], t.b(i)) << mx_get_pix_fmt_name(t.fmt) << " " << i;
            EXPECT_EQ(o[3], 255);
        }
        pxs_free_context(c);
    }
}

// pal8 through the scaler: each index becomes the YUV palette entry,
// Y = (8414 R + 16519 G + 3208 B + (33 << 14)) >> 15 and likewise U and V.
TEST(ScaleColour, Pal8UsesTheYuvPalette)
{
    Picture in(MX_PIX_FMT_PAL8, 16, 16), out(MX_PIX_FMT_YUV444P, 16, 16);
    std::mt19937 rng(77);
    // Random palette bytes include alpha, which the expected values below leave out.
    for (int i = 0; i < 1024; i++)
        in.data[1][i] = uint8_t(rng());
    for (int i = 0; i < 256; i++)
        in.data[0][(i / 16) * in.linesize[0] + i % 16] = uint8_t(i);
    PXScaler *c = make(16, 16, MX_PIX_FMT_PAL8, 16, 16, MX_PIX_FMT_YUV444P, PXS_BICUBIC);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 16, out.data, out.linesize), 16);
    auto clip = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    for (int i = 0; i < 256; i++) {
        const uint8_t *e = in.data[1] + 4 * i; // B, G, R, A bytes of the 0xAARRGGBB entry
        const int b = e[0], g = e[1], r = e[2];
        const int off = (i / 16) * out.linesize[0] + i % 16;
        // 33 << 14 is 16.5 in units of 1 << 15: the black level 16 plus one half for rounding.
        // Black gives 16 and white gives 235. For U and V, 257 << 14 is 128.5 in the same way, so
        // greys come out as 128.
        EXPECT_EQ(out.data[0][off], clip((8414 * r + 16519 * g + 3208 * b + (33 << 14)) >> 15)) << i;
        EXPECT_EQ(out.data[1][off], clip((-4865 * r - 9528 * g + 14392 * b + (257 << 14)) >> 15)) << i;
        EXPECT_EQ(out.data[2][off], clip((14392 * r - 12061 * g - 2332 * b + (257 << 14)) >> 15)) << i;
    }
    pxs_free_context(c);
}

TEST(ScaleColour, CoefficientTable)
{
    EXPECT_EQ(pxs_get_coefficients(1)[0], 117504);
    EXPECT_EQ(pxs_get_coefficients(4)[3], 53109);
    EXPECT_EQ(pxs_get_coefficients(7)[2], 16907);
    // Index 42 must give a usable row too. Its second entry equals the cbu constant in the rgb24
    // formula test.
    EXPECT_EQ(pxs_get_coefficients(42)[1], 132201);
    PXScaler *c = make(32, 32, MX_PIX_FMT_YUV420P, 16, 16, MX_PIX_FMT_YUV420P, PXS_BICUBIC);
    int *inv, *tab, sr, dr, b, ct, s;
    // A yuv420p to yuv420p context has no such details to report, so the call returns -1. The
    // output variables are uninitialised and must not be read afterwards.
    EXPECT_EQ(pxs_get_colorspace_details(c, &inv, &sr, &tab, &dr, &b, &ct, &s), -1);
    pxs_free_context(c);
}

} // namespace
