// Sample format table, listing lines and sample-buffer helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

// One row of expected properties. The counterpart is the format with the same sample width in the
// other layout, packed for planar and planar for packed.
struct SampleFormat {
    int fmt;
    const char *name;
    int bits;
    bool planar;
    int counterpart;
    // The name is left-aligned, the depth ends in column 11 and a space follows: 12 characters, as
    // wide as the heading "name   depth".
    const char *listing;
};

// Rows must stand in the order of the format values, because the table test uses the value as the
// index.
const SampleFormat kFormats[] = {
    { MX_SAMPLE_FMT_U8, "u8", 8, false, MX_SAMPLE_FMT_U8P, "u8        8 " },
    { MX_SAMPLE_FMT_S16, "s16", 16, false, MX_SAMPLE_FMT_S16P, "s16      16 " },
    { MX_SAMPLE_FMT_S32, "s32", 32, false, MX_SAMPLE_FMT_S32P, "s32      32 " },
    { MX_SAMPLE_FMT_FLT, "flt", 32, false, MX_SAMPLE_FMT_FLTP, "flt      32 " },
    { MX_SAMPLE_FMT_DBL, "dbl", 64, false, MX_SAMPLE_FMT_DBLP, "dbl      64 " },
    { MX_SAMPLE_FMT_U8P, "u8p", 8, true, MX_SAMPLE_FMT_U8, "u8p       8 " },
    { MX_SAMPLE_FMT_S16P, "s16p", 16, true, MX_SAMPLE_FMT_S16, "s16p     16 " },
    { MX_SAMPLE_FMT_S32P, "s32p", 32, true, MX_SAMPLE_FMT_S32, "s32p     32 " },
    { MX_SAMPLE_FMT_FLTP, "fltp", 32, true, MX_SAMPLE_FMT_FLT, "fltp     32 " },
    { MX_SAMPLE_FMT_DBLP, "dblp", 64, true, MX_SAMPLE_FMT_DBL, "dblp     64 " },
};

TEST(SampleFmt, Table)
{
    // A new format fails here, before the loop could read past the end of kFormats.
    ASSERT_EQ(MX_SAMPLE_FMT_NB, 10);
    for (int i = 0; i < MX_SAMPLE_FMT_NB; i++) {
        const SampleFormat &f = kFormats[i];
        SCOPED_TRACE(f.name);
        ASSERT_EQ(f.fmt, i);
        EXPECT_STREQ(mx_get_sample_fmt_name(i), f.name);
        EXPECT_EQ(mx_get_sample_fmt(f.name), i);
        EXPECT_EQ(mx_get_bits_per_sample_fmt(i), f.bits);
        EXPECT_EQ(mx_get_bytes_per_sample(i), f.bits / 8);
        EXPECT_EQ(mx_sample_fmt_is_planar(i), f.planar ? 1 : 0);
        // Asking for the layout a format already has returns the format itself: s16p gives s16,
        // and s16 stays s16.
        EXPECT_EQ(mx_get_packed_sample_fmt(i), f.planar ? f.counterpart : i);
        EXPECT_EQ(mx_get_planar_sample_fmt(i), f.planar ? i : f.counterpart);
        // The second argument selects planar when it is not zero; 7 shows that it need not be
        // exactly 1.
        EXPECT_EQ(mx_get_alt_sample_fmt(i, 7), f.planar ? i : f.counterpart);
        char buf[32];
        EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), i), f.listing);
    }
}

TEST(SampleFmt, OutOfRangeAndUnknown)
{
    // 10 is the first value after the table, and the extremes would index far outside it if the
    // range were not checked.
    for (int fmt : { -1, -100, 10, 11, INT_MAX, INT_MIN }) {
        EXPECT_EQ(mx_get_sample_fmt_name(fmt), nullptr) << fmt;
        EXPECT_EQ(mx_get_bytes_per_sample(fmt), 0) << fmt;
        EXPECT_EQ(mx_get_bits_per_sample_fmt(fmt), 0) << fmt;
        EXPECT_EQ(mx_sample_fmt_is_planar(fmt), 0) << fmt;
        EXPECT_EQ(mx_get_packed_sample_fmt(fmt), MX_SAMPLE_FMT_NONE) << fmt;
        EXPECT_EQ(mx_get_planar_sample_fmt(fmt), MX_SAMPLE_FMT_NONE) << fmt;
        EXPECT_EQ(mx_get_alt_sample_fmt(fmt, 1), MX_SAMPLE_FMT_NONE) << fmt;
    }
    // Names must match completely: case, a trailing space or an extra letter makes them unknown.
    for (const char *name : { "", "S16", "s16 ", "s8", "u8pp", "double" })
        EXPECT_EQ(mx_get_sample_fmt(name), MX_SAMPLE_FMT_NONE) << name;
    EXPECT_EQ(mx_get_sample_fmt(nullptr), MX_SAMPLE_FMT_NONE);
    char buf[32];
    // A negative format asks for the heading, while one past the table gives an empty string.
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), -1), "name   depth");
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), 10), "");
    // Four bytes hold three characters and the terminator, so the listing is cut to "s16".
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, 4, MX_SAMPLE_FMT_S16P), "s16");
}

TEST(SampleBuffer, Sizes)
{
    struct Case {
        int nb_channels, nb_samples, fmt, align;
        // The line size covers one channel for planar formats and all channels for packed ones;
        // the total is the line size times the number of planes.
        int linesize, total;
    };
    // With align 0, 1000 samples take the room of 1024: 1024 * 2 channels * 2 bytes = 4096.
    // Otherwise each line is rounded up to a multiple of align, which need not be a power of two:
    // 7 samples of s32p are 28 bytes, rounded to 36 for align 12, and five planes make 180.
    const Case cases[] = {
        { 2, 1000, MX_SAMPLE_FMT_S16, 0, 4096, 4096 },
        { 2, 1000, MX_SAMPLE_FMT_S16P, 0, 2048, 4096 },
        { 2, 1000, MX_SAMPLE_FMT_S16, 1, 4000, 4000 },
        { 3, 1, MX_SAMPLE_FMT_DBLP, 32, 32, 96 },
        { 6, 1024, MX_SAMPLE_FMT_FLT, 16, 24576, 24576 },
        { 1, 3, MX_SAMPLE_FMT_U8, 3, 3, 3 },
        { 5, 7, MX_SAMPLE_FMT_S32P, 12, 36, 180 },
    };
    for (const Case &c : cases) {
        int linesize = -1;
        EXPECT_EQ(mx_samples_get_buffer_size(&linesize, c.nb_channels, c.nb_samples, c.fmt, c.align), c.total)
            << c.nb_channels << "ch " << c.nb_samples << " fmt " << c.fmt << " align " << c.align;
        EXPECT_EQ(linesize, c.linesize);
    }
    EXPECT_EQ(mx_samples_get_buffer_size(nullptr, 2, 1000, MX_SAMPLE_FMT_S16, 0), 4096);
}

TEST(SampleBuffer, SizeFailures)
{
    struct Case {
        int nb_channels, nb_samples, fmt, align;
    };
    // Besides bad arguments, these rows cover sizes that leave the range of int. One line of
    // INT_MAX bytes would still fit, but rounding it up to an even number would not.
    const Case cases[] = {
        { 2, 1000, MX_SAMPLE_FMT_NONE, 0 }, { 2, 1000, 10, 0 },      { 0, 1000, MX_SAMPLE_FMT_S16, 0 },
        { -1, 1000, MX_SAMPLE_FMT_S16, 0 }, { 2, 0, MX_SAMPLE_FMT_S16, 0 }, { 2, -5, MX_SAMPLE_FMT_S16, 0 },
        { 2, INT_MAX, MX_SAMPLE_FMT_S16, 0 }, { 2, INT_MAX - 31, MX_SAMPLE_FMT_U8, 0 },
        { 8, INT_MAX / 8, MX_SAMPLE_FMT_DBL, 1 }, { INT_MAX, 1, MX_SAMPLE_FMT_U8, 2 },
        { 2, 1000, MX_SAMPLE_FMT_S16, -16 },
    };
    for (const Case &c : cases) {
        // The marker value shows that a refused call does not write the line size.
        int linesize = 12345;
        EXPECT_EQ(mx_samples_get_buffer_size(&linesize, c.nb_channels, c.nb_samples, c.fmt, c.align), MXERROR(EINVAL))
            << c.nb_channels << "ch " << c.nb_samples << " fmt " << c.fmt << " align " << c.align;
        EXPECT_EQ(linesize, 12345);
    }
}

TEST(SampleBuffer, FillArraysAndAlloc)
{
    std::vector<uint8_t> buf(4096);
    uint8_t *planes[8] = {};
    int linesize = 0;
    // One plane is 100 samples of 4 bytes. 400 is already a multiple of 16, so the planes follow
    // each other without padding.
    ASSERT_EQ(mx_samples_fill_arrays(planes, &linesize, buf.data(), 3, 100, MX_SAMPLE_FMT_FLTP, 16), 3 * 400);
    EXPECT_EQ(linesize, 400);
    EXPECT_EQ(planes[0], buf.data());
    EXPECT_EQ(planes[1], buf.data() + 400);
    EXPECT_EQ(planes[2], buf.data() + 800);
    EXPECT_EQ(planes[3], nullptr);

    uint8_t *packed[8] = {};
    // Packed data has a single plane, so only the first pointer is set and the line holds all
    // three channels: 3 * 400 bytes.
    ASSERT_EQ(mx_samples_fill_arrays(packed, &linesize, buf.data(), 3, 100, MX_SAMPLE_FMT_FLT, 16), 1200);
    EXPECT_EQ(packed[0], buf.data());
    EXPECT_EQ(packed[1], nullptr);

    uint8_t *untouched[2] = { nullptr, nullptr };
    EXPECT_EQ(mx_samples_fill_arrays(untouched, nullptr, buf.data(), 0, 100, MX_SAMPLE_FMT_FLT, 16), MXERROR(EINVAL));
    EXPECT_EQ(untouched[0], nullptr);

    uint8_t *data[2] = {};
    const int size = mx_samples_alloc(data, &linesize, 2, 1000, MX_SAMPLE_FMT_S16P, 0);
    ASSERT_EQ(size, 4096);
    EXPECT_EQ(linesize, 2048);
    EXPECT_EQ(data[1] - data[0], 2048);
    // Newly allocated samples must start as silence, which is zero for signed 16-bit data.
    for (int i = 0; i < size; i++)
        ASSERT_EQ(data[0][i], 0) << i;
    // Both planes lie in one block that starts at data[0], so this releases everything and data[1]
    // must not be freed on its own.
    mx_freep(&data[0]);
    EXPECT_EQ(mx_samples_alloc(data, &linesize, 2, -1, MX_SAMPLE_FMT_S16P, 0), MXERROR(EINVAL));
    EXPECT_EQ(data[0], nullptr);
}

TEST(SampleBuffer, CopyPlanarPackedAndOverlapping)
{
    std::vector<uint8_t> a(64), b(64, 0xEE), c(64, 0xEE);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = static_cast<uint8_t>(i);
    uint8_t *src[2] = { a.data(), a.data() + 32 };
    uint8_t *dst[2] = { b.data(), c.data() };
    // s16p: 2 samples from sample 1 to sample 3 of each plane.
    ASSERT_EQ(mx_samples_copy(dst, src, 3, 1, 2, 2, MX_SAMPLE_FMT_S16P), 0);
    // A sample takes 2 bytes in each plane, so source bytes 2 to 5 go to bytes 6 to 9. The window
    // starts at byte 4 to show two untouched bytes on either side.
    EXPECT_EQ((std::vector<uint8_t>(b.begin() + 4, b.begin() + 12)),
              (std::vector<uint8_t> { 0xEE, 0xEE, 2, 3, 4, 5, 0xEE, 0xEE }));
    EXPECT_EQ(c[6], 34);
    EXPECT_EQ(c[9], 37);
    EXPECT_EQ(c[10], 0xEE);
    // packed s16 stereo: one sample is 4 bytes.
    std::vector<uint8_t> d(64, 0xEE);
    uint8_t *pdst[1] = { d.data() };
    // Offsets count samples of all channels together: from sample 2 to sample 1, three samples, so
    // bytes 8 to 19 land at 4 to 15. Only the first source plane is used.
    ASSERT_EQ(mx_samples_copy(pdst, src, 1, 2, 3, 2, MX_SAMPLE_FMT_S16), 0);
    EXPECT_EQ(d[3], 0xEE);
    EXPECT_EQ(d[4], 8);
    EXPECT_EQ(d[15], 19);
    EXPECT_EQ(d[16], 0xEE);
    // Shifting a buffer in place.
    uint8_t *same[1] = { a.data() };
    // Ten mono samples move down by one, so 40 bytes are copied from offset 4 to offset 0. The
    // ranges overlap by 36 bytes, and the copy has to cope with that.
    ASSERT_EQ(mx_samples_copy(same, same, 0, 1, 10, 1, MX_SAMPLE_FMT_S32), 0);
    EXPECT_EQ(a[0], 4);
    EXPECT_EQ(a[39], 43);
    EXPECT_EQ(mx_samples_copy(dst, src, 0, 0, -1, 2, MX_SAMPLE_FMT_S16P), MXERROR(EINVAL));
    EXPECT_EQ(mx_samples_copy(dst, src, 0, 0, 1, 2, 42), MXERROR(EINVAL));
}

TEST(SampleBuffer, Silence)
{
    std::vector<uint8_t> p0(16, 1), p1(16, 1);
    uint8_t *planes[2] = { p0.data(), p1.data() };
    // Silence for unsigned 8-bit samples is the midpoint 0x80, not 0. Offset 2 and length 3 touch
    // bytes 2 to 4 of each plane.
    ASSERT_EQ(mx_samples_set_silence(planes, 2, 3, 2, MX_SAMPLE_FMT_U8P), 0);
    EXPECT_EQ((std::vector<uint8_t>(p0.begin(), p0.begin() + 6)), (std::vector<uint8_t> { 1, 1, 0x80, 0x80, 0x80, 1 }));
    EXPECT_EQ(p1[4], 0x80);
    std::vector<uint8_t> packed(16, 1);
    uint8_t *one[1] = { packed.data() };
    // In the packed layout offset and length are multiplied by the channel count: one sample
    // skipped is 2 bytes, and two samples filled are 4.
    ASSERT_EQ(mx_samples_set_silence(one, 1, 2, 2, MX_SAMPLE_FMT_U8), 0);
    EXPECT_EQ((std::vector<uint8_t>(packed.begin(), packed.begin() + 7)),
              (std::vector<uint8_t> { 1, 1, 0x80, 0x80, 0x80, 0x80, 1 }));
    // Two mono floats are 8 bytes of zero; the ninth byte keeps its old value.
    ASSERT_EQ(mx_samples_set_silence(one, 0, 2, 1, MX_SAMPLE_FMT_FLT), 0);
    EXPECT_EQ((std::vector<uint8_t>(packed.begin(), packed.begin() + 9)),
              (std::vector<uint8_t> { 0, 0, 0, 0, 0, 0, 0, 0, 1 }));
    EXPECT_EQ(mx_samples_set_silence(one, 0, 2, 1, MX_SAMPLE_FMT_NONE), MXERROR(EINVAL));
}

} // namespace
