// Filter vectors, the default filter, and contexts that use them.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "libmxutil/log.h"
#include "libmxutil/opt.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "pxs_test_util.h"

namespace {

// Checks the arithmetic on filter vectors, then feeds vectors into contexts and looks at what
// changes in the pictures. The sum of the coefficients, computed here, is the gain of a filter:
// 1.0 keeps flat areas unchanged, and the tests follow it through each operation. The later tests
// cover settings that alter sampling or levels: luma range conversion on flat pictures and skipped
// chroma lines on rows of known values.
double sum(const PxsVector *v) { return std::accumulate(v->coeff, v->coeff + v->length, 0.0); }

TEST(Vectors, GaussianConstIdentityAndArithmetic)
{
    PxsVector *g = pxs_get_gaussian_vec(2.0, 3.0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->length, 7); // (int)(2 * 3 + 0.5) | 1
    EXPECT_NEAR(sum(g), 1.0, 1e-12);
    // The peak sits at index 3, the middle of 7, and the two sides mirror each other.
    EXPECT_GT(g->coeff[3], g->coeff[2]);
    EXPECT_DOUBLE_EQ(g->coeff[2], g->coeff[4]);

    PxsVector *c = pxs_get_const_vec(0.5, 3);
    PxsVector *id = pxs_get_identity_vec();
    ASSERT_TRUE(c && id);
    EXPECT_EQ(id->length, 1);
    EXPECT_EQ(id->coeff[0], 1.0);

    // Convolution and the later operations change their first argument in place, so a clone keeps
    // g intact.
    PxsVector *k = pxs_clone_vec(g);
    pxs_convolve_vec(k, c);
    // Convolving 7 taps with 3 gives 7 + 3 - 1 = 9, and the sums multiply: 1.0 * 1.5 = 1.5.
    EXPECT_EQ(k->length, 9);
    EXPECT_NEAR(sum(k), 1.5, 1e-12);
    pxs_scale_vec(k, 2.0);
    EXPECT_NEAR(sum(k), 3.0, 1e-12);
    pxs_normalize_vec(k, 1.0);
    EXPECT_NEAR(sum(k), 1.0, 1e-12);

    pxs_add_vec(c, id); // centred: 0.5 1.5 0.5
    EXPECT_EQ(c->length, 3);
    EXPECT_DOUBLE_EQ(c->coeff[1], 1.5);
    // Undoes the addition, which leaves c at three taps of 0.5. The printed text below relies on
    // that.
    pxs_sub_vec(c, id);
    EXPECT_DOUBLE_EQ(c->coeff[1], 0.5);

    pxs_shift_vec(id, 2); // padded by 2 on both sides, the tap moves left by 2
    EXPECT_EQ(id->length, 5);
    EXPECT_EQ(id->coeff[0], 1.0);

    pxstest::LogCatcher log(MX_LOG_INFO);
    pxs_print_vec(c, nullptr, MX_LOG_INFO);
    EXPECT_NE(log.text().find("0.500 "), std::string::npos);
    EXPECT_NE(log.text().find("|\n"), std::string::npos);

    // The operations took ownership of none of their operands, so each of the four vectors is
    // freed here once.
    for (PxsVector *v : {g, c, id, k})
        pxs_free_vec(v);
    // A length of 0 and a negative variance are refused with null, and freeing null does nothing.
    EXPECT_EQ(pxs_alloc_vec(0), nullptr);
    EXPECT_EQ(pxs_get_gaussian_vec(-1.0, 3.0), nullptr);
    pxs_free_vec(nullptr);
}

TEST(Vectors, DefaultFilterScalesWithItsVectors)
{
    PxsFilter *f = pxs_get_default_filter(1.5f, 0.0f, 0.3f, 0.0f, 1.0f, 0.0f, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(f->lumH->length, 1);
    EXPECT_NEAR(sum(f->lumH), 1.0, 1e-12);
    // A shift by one pads the single identity tap on both sides: 1 + 2 * 1 = 3.
    EXPECT_EQ(f->chrH->length, 3); // identity shifted by one
    EXPECT_NEAR(sum(f->chrV), 1.0, 1e-12);

    // A source filter widens the taps and still scales every pair safely.
    pxstest::Picture in(MX_PIX_FMT_YUV420P, 40, 30), out(MX_PIX_FMT_YUV420P, 40, 30), plain(MX_PIX_FMT_YUV420P, 40, 30);
    in.fill(9);
    // f is the source filter and there is no output filter. The test keeps ownership of f and
    // frees it after both contexts.
    PXScaler *c = pxs_get_context(40, 30, MX_PIX_FMT_YUV420P, 40, 30, MX_PIX_FMT_YUV420P, PXS_BICUBIC, f, nullptr,
                                  nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->direct, nullptr); // the vectors make it a scaling
    EXPECT_GT(c->hLumFilterSize, 1);
    EXPECT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 30, out.data, out.linesize), 30);
    EXPECT_TRUE(out.canaries_intact());
    pxs_free_context(c);
    // The same call without f gives the reference picture. If the luma matched, the blur and
    // sharpening would have had no effect.
    PXScaler *p = pxs_get_context(40, 30, MX_PIX_FMT_YUV420P, 40, 30, MX_PIX_FMT_YUV420P, PXS_BICUBIC, nullptr, nullptr,
                                  nullptr);
    ASSERT_EQ(pxs_scale(p, in.cdata(), in.linesize, 0, 30, plain.data, plain.linesize), 30);
    EXPECT_NE(memcmp(out.data[0], plain.data[0], plain.plane_bytes[0]), 0);
    pxs_free_context(p);
    pxs_free_filter(f);
    pxs_free_filter(nullptr);
}

// Limited to full range expands 16..235 to 0..255 (and back), on the luma of
// a flat picture.
TEST(Ranges, LimitedAndFullLuma)
{
    const struct {
        // The factor is 255 / 219 upwards: 126 becomes (126 - 16) * 255 / 219, about 128. The last
        // row has equal ranges and must leave 77 alone.
        int srcRange, dstRange, in, out;
    } cases[] = {{0, 1, 16, 0}, {0, 1, 235, 255}, {0, 1, 126, 128}, {1, 0, 0, 16}, {1, 0, 255, 235}, {0, 0, 77, 77}};
    for (const auto &t : cases) {
        // Halving the width keeps the sizes unequal, so this is a real scaling and not a plain
        // copy.
        pxstest::Picture in(MX_PIX_FMT_YUV444P, 32, 8), out(MX_PIX_FMT_YUV444P, 16, 8);
        for (int p = 0; p < 3; p++)
            memset(in.data[p], p ? 128 : t.in, in.plane_bytes[p]);
        // The two ranges are set as options before initialisation, which pxs_get_context has no
        // arguments for.
        PXScaler *c = pxs_alloc_context();
        mx_opt_set_int(c, "srcw", 32, 0);
        mx_opt_set_int(c, "srch", 8, 0);
        mx_opt_set_int(c, "dstw", 16, 0);
        mx_opt_set_int(c, "dsth", 8, 0);
        mx_opt_set_int(c, "src_format", MX_PIX_FMT_YUV444P, 0);
        mx_opt_set_int(c, "dst_format", MX_PIX_FMT_YUV444P, 0);
        mx_opt_set_int(c, "src_range", t.srcRange, 0);
        mx_opt_set_int(c, "dst_range", t.dstRange, 0);
        mx_opt_set(c, "pxs_flags", "bilinear", 0);
        ASSERT_EQ(pxs_init_context(c, nullptr, nullptr), 0);
        ASSERT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 8, out.data, out.linesize), 8);
        // The picture is flat, so one pixel stands for the plane. A difference of 1 is allowed for
        // fixed-point rounding, and neutral chroma must stay at 128 in both directions.
        EXPECT_NEAR(out.data[0][0], t.out, 1) << t.srcRange << "->" << t.dstRange << " " << t.in;
        EXPECT_NEAR(out.data[1][0], 128, 1);
        pxs_free_context(c);
    }
}

// Dropping source chroma lines (bits 16-17 of the flags) steps over them.
TEST(Ranges, DroppedChromaLines)
{
    pxstest::Picture in(MX_PIX_FMT_YUV420P, 32, 32), out(MX_PIX_FMT_YUV420P, 32, 16);
    in.fill(4);
    for (int y = 0; y < 16; y++) // chroma rows alternate 50 / 200: dropping every other keeps 50
        memset(in.data[1] + y * in.linesize[1], (y & 1) ? 200 : 50, 16);
    PXScaler *c = pxs_get_context(32, 32, MX_PIX_FMT_YUV420P, 32, 16, MX_PIX_FMT_YUV420P,
                                  PXS_POINT | (1 << PXS_SRC_V_CHR_DROP_SHIFT), nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // yuv420p already halves chroma vertically, a shift of 1, and dropping every other line adds 1
    // more. That leaves 8 of the 16 source chroma lines, one for each output chroma line.
    EXPECT_EQ(c->chrSrcVShift, 2);
    ASSERT_EQ(pxs_scale(c, in.cdata(), in.linesize, 0, 32, out.data, out.linesize), 16);
    // A value of 200, or a mix of the two, would mean that an odd chroma row was read.
    for (int y = 0; y < 8; y++)
        EXPECT_EQ(out.data[1][y * out.linesize[1]], 50) << y;
    EXPECT_TRUE(out.canaries_intact());
    pxs_free_context(c);
}

} // namespace
