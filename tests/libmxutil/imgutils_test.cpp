// Line sizes, plane pointers, allocation and copies, checked against each
// format's descriptor; copies are checked for writes outside the planes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

// Divides by 2^s and rounds up, so an odd luma size still gets a chroma sample for its last column
// or row: ceil_shift(101, 1) = 102 >> 1 = 51. The sum v + 2^s - 1 has to fit in an int.
int ceil_shift(int v, int s)
{
    return (v + (1 << s) - 1) >> s;
}

// Walks the library's descriptor list, which both starts from and ends with nullptr, and leaves
// out the hardware formats, whose size and copy calls the failure tests expect to be refused or
// ignored. A format added to the list joins the sweeps below without a change here.
std::vector<int> addressable_formats()
{
    std::vector<int> out;
    for (const MxPixFmtDescriptor *d = mx_pix_fmt_desc_next(nullptr); d; d = mx_pix_fmt_desc_next(d))
        if (!(d->flags & MX_PIX_FMT_FLAG_HWACCEL))
            out.push_back(mx_pix_fmt_desc_get_id(d));
    return out;
}

// Either flag counts, because the tests expect both kinds of format to carry a 1024-byte palette
// behind the pixels, which the plain sum of planes does not cover.
bool has_palette(const MxPixFmtDescriptor *d)
{
    return d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL);
}

// The line of a plane: the widest step among the plane's components, times
// the plane width of that component (chroma subsampled or not).
int expected_linesize(const MxPixFmtDescriptor *d, int w, int plane)
{
    int step = 0, comp = -1;
    for (int c = 0; c < 4; c++) {
        const int s = d->comp[c].step_minus1 + 1;
        // The strict comparison keeps the first component on a tie. In YUYV422 the chroma step of
        // 4 bytes beats the luma step of 2, so the chroma width is the one that counts: 4 *
        // ceil_shift(101, 1) = 204.
        if (d->comp[c].plane == static_cast<unsigned>(plane) && s > step)
            step = s, comp = c;
    }
    // No component lives in this plane, so its line size has to be 0, as in the fourth entry for
    // YUV420P.
    if (comp < 0)
        return 0;
    // The product is taken in 64 bits so that it cannot overflow before the cast. In bitstream
    // formats the step counts bits, hence the rounding to whole bytes: 101 one-bit pixels give
    // (101 + 7) / 8 = 13.
    const int64_t bits_or_bytes = int64_t(step) * ((comp == 1 || comp == 2) ? ceil_shift(w, d->log2_chroma_w) : w);
    return static_cast<int>((d->flags & MX_PIX_FMT_FLAG_BITSTREAM) ? (bits_or_bytes + 7) / 8 : bits_or_bytes);
}

// Planes 1 and 2 are treated as chroma whatever the format. Planar RGB comes out at full height
// because its log2_chroma_h is 0.
int plane_height(const MxPixFmtDescriptor *d, int h, int plane)
{
    return (plane == 1 || plane == 2) ? ceil_shift(h, d->log2_chroma_h) : h;
}

// Planes are numbered from 0, so the count is the highest index that a component names, plus one.
// GuardedPicture does not use it for palette formats and sets two planes itself.
int plane_count(const MxPixFmtDescriptor *d)
{
    int n = 0;
    for (int c = 0; c < d->nb_components; c++)
        n = std::max(n, static_cast<int>(d->comp[c].plane) + 1);
    return n;
}

TEST(ImageLinesize, ListedCases)
{
    int l[4];
    ASSERT_EQ(mx_image_fill_linesizes(l, MX_PIX_FMT_YUV420P, 101), 0);
    EXPECT_EQ((std::vector<int>(l, l + 4)), (std::vector<int> { 101, 51, 51, 0 }));
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_YUYV422, 101, 0), 204);
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_MONOW, 101, 0), 13);
    // The second NV12 plane interleaves both chroma samples: 51 pairs of 2 bytes make 102.
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_NV12, 101, 1), 102);
    // Four pixels share six bytes here, so 101 pixels need 26 groups, or 156 bytes.
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_UYYVYY411, 101, 0), 156);
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_GBRP16LE, 101, 2), 202);
    // Three 4-bit pixels take 12 bits, which round up to 2 bytes.
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_RGB4, 3, 0), 2);
}

TEST(ImageLinesize, Failures)
{
    int l[4] = { 1, 2, 3, 4 };
    const int bad_formats[] = { MX_PIX_FMT_NONE, -5, 89, 200, 290, MX_PIX_FMT_NB, INT_MAX, MX_PIX_FMT_VDPAU_H264,
                                MX_PIX_FMT_XVMCMC, MX_PIX_FMT_DXVA2_VLD };
    // The format number is streamed into each message, since the line of a failure inside the loop
    // would not tell which value caused it.
    for (int fmt : bad_formats) {
        EXPECT_EQ(mx_image_fill_linesizes(l, fmt, 16), MXERROR(EINVAL)) << fmt;
        EXPECT_EQ(mx_image_get_linesize(fmt, 16, 0), MXERROR(EINVAL)) << fmt;
    }
    EXPECT_EQ(mx_image_fill_linesizes(l, MX_PIX_FMT_YUV420P, -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_YUV420P, 16, 4), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_YUV420P, 16, -1), MXERROR(EINVAL));
    // At 8 bytes a pixel this width needs about twice INT_MAX bytes, so the call has to fail
    // instead of returning a wrapped value.
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_RGBA64LE, INT_MAX / 4, 0), MXERROR(EINVAL));
    // The largest width is still valid for a halved plane: the result is 2^30. Rounding up by
    // adding 1 to the width in an int would overflow here.
    EXPECT_EQ(mx_image_get_linesize(MX_PIX_FMT_YUV420P, INT_MAX, 1), INT_MAX / 2 + 1);
}

TEST(ImagePointers, ListedAllocation)
{
    uint8_t *data[4];
    int l[4];
    // The width 100 is first rounded to 104 and the line sizes 104 and 52 then to multiples of 32,
    // giving 128 and 64. The total is 128 * 100 + 2 * 64 * 50 = 19200.
    const int size = mx_image_alloc(data, l, 100, 100, MX_PIX_FMT_YUV420P, 32);
    ASSERT_EQ(size, 19200);
    EXPECT_EQ((std::vector<int>(l, l + 4)), (std::vector<int> { 128, 64, 64, 0 }));
    EXPECT_EQ(data[1] - data[0], 12800);
    EXPECT_EQ(data[2] - data[1], 3200);
    EXPECT_EQ(data[3], nullptr);
    // The planes share one block that starts at data[0], so this single call releases them all. It
    // clears just the pointer it is given; data[1] and data[2] are left dangling.
    mx_freep(&data[0]);
    EXPECT_EQ(data[0], nullptr);
}

// For every addressable format and odd and even widths and heights: line
// sizes follow the descriptor, planes follow each other, the total is their
// sum (or pixels plus palette), and the allocation agrees.
TEST(ImagePointers, ConsistentWithDescriptorForEveryFormat)
{
    for (int fmt : addressable_formats()) {
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
        SCOPED_TRACE(d->name);
        for (int w = 1; w <= 67; w++) {
            int l[4];
            ASSERT_EQ(mx_image_fill_linesizes(l, fmt, w), 0);
            for (int p = 0; p < 4; p++) {
                ASSERT_EQ(l[p], expected_linesize(d, w, p)) << "w=" << w << " plane " << p;
                ASSERT_EQ(mx_image_get_linesize(fmt, w, p), l[p]);
            }
            // Enough bytes for the average bits of every pixel.
            for (int h : { 1, 2, 3, 4, 5, 31 }) {
                int64_t bytes = 0;
                for (int p = 0; p < plane_count(d); p++)
                    bytes += int64_t(l[p]) * plane_height(d, h, p);
                ASSERT_GE(bytes * 8, int64_t(mx_get_bits_per_pixel(d)) * w * h) << "w=" << w << " h=" << h;

                uint8_t *data[4];
                // With a null base the call still returns the total size. The later calls pass a
                // real base so that the plane offsets can be compared too.
                const int total = mx_image_fill_pointers(data, fmt, h, nullptr, l);
                uint8_t buf[1];
                uint8_t *real[4];
                if (has_palette(d)) {
                    // The pixel area is padded to a multiple of 4 so that the 32-bit palette
                    // entries behind it stay aligned: 5 bytes of pixels put the palette at offset
                    // 8 and make a total of 1032.
                    const int64_t pixels = (int64_t(l[0]) * h + 3) & ~int64_t(3);
                    ASSERT_EQ(total, pixels + 1024);
                    ASSERT_EQ(mx_image_fill_pointers(real, fmt, h, buf, l), total);
                    ASSERT_EQ(real[1] - real[0], pixels);
                    // The plane-by-plane checks below expect data[1] to be a component plane or
                    // null, which does not hold for a palette.
                    continue;
                }
                ASSERT_EQ(total, bytes) << "w=" << w << " h=" << h;
                ASSERT_EQ(mx_image_fill_pointers(real, fmt, h, buf, l), total);
                EXPECT_EQ(real[0], buf);
                int64_t offset = 0;
                for (int p = 0; p < 4; p++) {
                    if (p < plane_count(d)) {
                        ASSERT_EQ(real[p] - real[0], offset) << "plane " << p;
                        offset += int64_t(l[p]) * plane_height(d, h, p);
                    } else {
                        ASSERT_EQ(real[p], nullptr) << "plane " << p;
                    }
                }
            }
        }
        for (int align : { 1, 16, 32, 64 }) {
            for (int w : { 1, 2, 15, 16, 33, 66, 67 }) {
                const int h = 7;
                uint8_t *data[4];
                int l[4];
                const int size = mx_image_alloc(data, l, w, h, fmt, align);
                ASSERT_GT(size, 0) << "w=" << w << " align " << align;
                int want[4];
                // For alignments above 7 the allocation rounds the width up to a multiple of 8
                // before it computes line sizes. With one byte a pixel, width 33 and alignment 16,
                // want is 40 and the line size 48, inside the range [40, 56) checked below.
                ASSERT_EQ(mx_image_fill_linesizes(want, fmt, align > 7 ? (w + 7) & ~7 : w), 0);
                for (int p = 0; p < 4; p++) {
                    ASSERT_EQ(l[p] % align, 0);
                    ASSERT_GE(l[p], want[p]);
                    ASSERT_LT(l[p], want[p] + align);
                }
                uint8_t *check[4];
                // Filling the pointers again from the returned base and line sizes must give the
                // same layout and size, which ties the allocation to the function tested above.
                ASSERT_EQ(mx_image_fill_pointers(check, fmt, h, data[0], l), size);
                for (int p = 0; p < 4; p++)
                    ASSERT_EQ(check[p], data[p]);
                // Every byte of the picture is writable (ASan checks the block).
                std::memset(data[0], 0x5A, static_cast<size_t>(size));
                mx_freep(&data[0]);
            }
        }
    }
}

TEST(ImagePointers, Failures)
{
    uint8_t *data[4];
    const int l[4] = { 64, 32, 32, 0 };
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, 0, nullptr, l), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, -3, nullptr, l), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_pointers(data, 150, 16, nullptr, l), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_VAAPI_VLD, 16, nullptr, l), MXERROR(EINVAL));
    // At height 2 the luma plane takes INT_MAX - 1 bytes and still fits, so the overflow appears
    // when the chroma planes are added. At height 3 the luma product overflows by itself.
    const int huge[4] = { INT_MAX / 2, INT_MAX / 2, INT_MAX / 2, 0 };
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, 2, nullptr, huge), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, 3, nullptr, huge), MXERROR(EINVAL));
    const int negative[4] = { 64, -32, 32, 0 };
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, 16, nullptr, negative), MXERROR(EINVAL));
}

// Replaces the log callback for the length of a test and keeps each message as "class level text",
// so that a single string comparison covers the class name, the shifted level and the wording.
class ImageCheckSizeTest : public ::testing::Test {
protected:
    // Static because the callback is a plain function without access to the fixture object. The
    // list therefore outlives each test, and SetUp() has to empty it.
    static std::vector<std::string> &messages()
    {
        static std::vector<std::string> m;
        return m;
    }
    static void capture(void *ctx, int level, const char *fmt, va_list vl)
    {
        char line[256];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        // A logging context begins with a pointer to its MxClass, so the context pointer is read
        // as a pointer to that pointer. A null context is recorded as "-".
        const MxClass *cls = ctx ? *static_cast<const MxClass **>(ctx) : nullptr;
        messages().push_back(std::string(cls ? cls->class_name : "-") + " " + std::to_string(level) + " " + line);
    }
    void SetUp() override
    {
        messages().clear();
        mx_log_set_callback(capture);
    }
    // Puts the default callback back, or messages of later tests would still end up in this list.
    void TearDown() override { mx_log_set_callback(mx_log_default_callback); }
};

TEST_F(ImageCheckSizeTest, LimitsAndMessage)
{
    EXPECT_EQ(mx_image_check_size(8192, 8192, 0, nullptr), 0);
    EXPECT_EQ(mx_image_check_size(1, 1, 0, nullptr), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(mx_image_check_size(16383, 16383, 0, nullptr), MXERROR(EINVAL));
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "IMGUTILS 16 Picture size 16383x16383 is invalid\n");
    // The caller's level offset applies to the message.
    messages().clear();
    // The base level 16 plus the offset 8 gives the 24 in the expected text.
    EXPECT_EQ(mx_image_check_size(0, 0, 8, nullptr), MXERROR(EINVAL));
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "IMGUTILS 24 Picture size 0x0 is invalid\n");
    // Covers a zero on either side, values above INT_MAX, and 0xFFFFFF80, which wraps to 0 when
    // 128 is added in 32 bits: a check that pads the size in unsigned arithmetic would let it
    // through.
    const unsigned bad[][2] = { { 0, 10 }, { 10, 0 }, { 0x80000000u, 1 }, { 1, 0xFFFFFFFFu }, { 0xFFFFFF80u, 0xFFFFFF80u } };
    for (const auto &s : bad)
        EXPECT_EQ(mx_image_check_size(s[0], s[1], 0, nullptr), MXERROR(EINVAL)) << s[0] << "x" << s[1];

    messages().clear();
    uint8_t *data[4] = {};
    int l[4];
    // The negative width reaches the size check as an unsigned value, hence 4294967295 in the
    // message.
    EXPECT_EQ(mx_image_alloc(data, l, -1, 10, MX_PIX_FMT_YUV420P, 16), MXERROR(EINVAL));
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "IMGUTILS 16 Picture size 4294967295x10 is invalid\n");
    // The size is valid from here on, so the refusal has to come from the format.
    EXPECT_EQ(mx_image_alloc(data, l, 16, 16, 120, 16), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_alloc(data, l, 16, 16, MX_PIX_FMT_VDPAU_VC1, 16), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_alloc(data, l, 16, 16, MX_PIX_FMT_NONE, 16), MXERROR(EINVAL));
}

TEST(ImageAlloc, AlignmentBelowOneStillHoldsThePicture)
{
    uint8_t *data[4];
    int l[4];
    // An alignment of 0 or below acts as no alignment: 5 pixels of 3 bytes on 3 lines make 45
    // bytes.
    ASSERT_EQ(mx_image_alloc(data, l, 5, 3, MX_PIX_FMT_RGB24, 0), 45);
    EXPECT_EQ(l[0], 15);
    mx_freep(&data[0]);
    ASSERT_EQ(mx_image_alloc(data, l, 5, 3, MX_PIX_FMT_RGB24, -8), 45);
    mx_freep(&data[0]);
    ASSERT_EQ(mx_image_alloc(data, l, 5, 3, MX_PIX_FMT_RGB24, 12), 72);
    EXPECT_EQ(l[0], 24);
    mx_freep(&data[0]);
}

TEST(SystematicPalette, EntriesAndAllocation)
{
    uint32_t pal[256];
    // Entries are 0xAARRGGBB with full alpha. In RGB8 the top three index bits are red and the low
    // two blue, so 0xE0 is the strongest red, 7 * 36 = 0xFC, while blue reaches 3 * 85 = 0xFF.
    ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_RGB8), 0);
    EXPECT_EQ(pal[0], 0xFF000000u);
    EXPECT_EQ(pal[255], 0xFFFCFCFFu);
    EXPECT_EQ(pal[0xE0], 0xFFFC0000u);
    // BGR8 mirrors the layout: red sits in the low three bits and blue in the top two.
    ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_BGR8), 0);
    EXPECT_EQ(pal[0x07], 0xFFFC0000u);
    EXPECT_EQ(pal[0xC0], 0xFF0000FFu);
    ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_RGB4_BYTE), 0);
    EXPECT_EQ(pal[15], 0xFFFFFFFFu);
    EXPECT_EQ(pal[8], 0xFFFF0000u);
    ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_BGR4_BYTE), 0);
    EXPECT_EQ(pal[1], 0xFFFF0000u);
    EXPECT_EQ(pal[8], 0xFF0000FFu);
    ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_GRAY), 0);
    EXPECT_EQ(pal[0x80], 0xFF808080u);
    // A marker value, which shows after the refused calls that they did not write to the first
    // entry.
    pal[0] = 0x12345678;
    EXPECT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_PAL8), MXERROR(EINVAL));
    EXPECT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_YUV420P), MXERROR(EINVAL));
    EXPECT_EQ(kv_set_systematic_pal(pal, -1), MXERROR(EINVAL));
    EXPECT_EQ(pal[0], 0x12345678u);

    uint8_t *data[4];
    int l[4];
    // The allocation itself fills the palette in data[1] for formats that have a systematic one.
    ASSERT_GT(mx_image_alloc(data, l, 9, 9, MX_PIX_FMT_BGR8, 16), 0);
    ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_BGR8), 0);
    EXPECT_EQ(std::memcmp(data[1], pal, sizeof(pal)), 0);
    mx_freep(&data[0]);
    // pal8 has no systematic palette; it starts black instead of undefined.
    ASSERT_GT(mx_image_alloc(data, l, 9, 9, MX_PIX_FMT_PAL8, 16), 0);
    const std::vector<uint8_t> zero(1024);
    EXPECT_EQ(std::memcmp(data[1], zero.data(), 1024), 0);
    mx_freep(&data[0]);
}

// Destination planes with their own line size, surrounded and interleaved
// with canary bytes.
struct GuardedPicture {
    static constexpr int kGuard = 64;
    static constexpr uint8_t kCanary = 0xA5;
    std::vector<uint8_t> storage[4];
    uint8_t *data[4] = {};
    int linesize[4] = {};
    int bytewidth[4] = {};
    int height[4] = {};

    // Each plane gets its own storage, and data[] points into it. Do not copy a GuardedPicture:
    // the copy's data[] would still point at the storage of the original.
    GuardedPicture(int fmt, int w, int h)
    {
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
        // A palette is modelled as a second plane with a single line of 1024 bytes, so the canary
        // and comparison loops need no special case.
        const int planes = has_palette(d) ? 2 : plane_count(d);
        for (int p = 0; p < planes; p++) {
            if (has_palette(d)) {
                bytewidth[p] = p == 0 ? w : 1024;
                height[p] = p == 0 ? h : 1;
            } else {
                bytewidth[p] = mx_image_get_linesize(fmt, w, p);
                height[p] = plane_height(d, h, p);
            }
            linesize[p] = bytewidth[p] + 5; // an odd gap after every line
            storage[p].assign(static_cast<size_t>(2 * kGuard + linesize[p] * height[p]), kCanary);
            data[p] = storage[p].data() + kGuard;
        }
    }

    // Bytes outside [line start, line start + bytewidth) still hold the canary.
    ::testing::AssertionResult canaries_intact() const
    {
        for (int p = 0; p < 4; p++) {
            for (size_t i = 0; i < storage[p].size(); i++) {
                // Offsets count from the first picture byte, so the front guard is negative. With
                // 3 bytes of picture and a line size of 8, offset 10 is inside (10 % 8 = 2) and 11
                // is in the gap. Unused planes have empty storage, so their line size of 0 is not
                // used as a divisor.
                const long off = static_cast<long>(i) - kGuard;
                const bool inside = off >= 0 && off < long(linesize[p]) * height[p] && off % linesize[p] < bytewidth[p];
                if (!inside && storage[p][i] != kCanary)
                    return ::testing::AssertionFailure() << "plane " << p << " byte " << off << " overwritten";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TEST(ImageCopy, EveryFormatCopiesThePlanesAndNothingElse)
{
    // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(5);
    for (int fmt : addressable_formats()) {
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
        SCOPED_TRACE(d->name);
        for (int w : { 1, 2, 3, 7, 16, 33, 67 }) {
            for (int h : { 1, 2, 3, 5 }) {
                uint8_t *src[4];
                int src_l[4];
                const int size = mx_image_alloc(src, src_l, w, h, fmt, 16);
                ASSERT_GT(size, 0);
                // Writing through src[0] for the full size reaches every plane, the line padding
                // and the palette, as they lie in one block.
                for (int i = 0; i < size; i++)
                    src[0][i] = static_cast<uint8_t>(rng());
                GuardedPicture dst(fmt, w, h);
                mx_image_copy(dst.data, dst.linesize, const_cast<const uint8_t **>(src), src_l, fmt, w, h);
                ASSERT_TRUE(dst.canaries_intact()) << "w=" << w << " h=" << h;
                // Compares just the picture bytes of each line, because the two sides pad their
                // lines differently.
                for (int p = 0; p < 4; p++)
                    for (int y = 0; y < dst.height[p]; y++)
                        ASSERT_EQ(std::memcmp(dst.data[p] + y * dst.linesize[p], src[p] + y * src_l[p],
                                              static_cast<size_t>(dst.bytewidth[p])),
                                  0)
                            << "plane " << p << " line " << y << " w=" << w << " h=" << h;
                mx_freep(&src[0]);
            }
        }
    }
}

TEST(ImageCopy, IgnoresWhatItCannotCopy)
{
    uint8_t byte = 7;
    uint8_t *dst[4] = { &byte, nullptr, nullptr, nullptr };
    int dst_l[4] = { 1, 0, 0, 0 };
    const uint8_t one = 1;
    const uint8_t *src[4] = { &one, nullptr, nullptr, nullptr };
    const int src_l[4] = { 1, 0, 0, 0 };
    mx_image_copy(dst, dst_l, src, src_l, MX_PIX_FMT_VDPAU_H264, 1, 1);
    mx_image_copy(dst, dst_l, src, src_l, 200, 1, 1);
    mx_image_copy(dst, dst_l, src, src_l, MX_PIX_FMT_NONE, 1, 1);
    mx_image_copy(dst, dst_l, src, src_l, MX_PIX_FMT_GRAY, -4, 1);
    EXPECT_EQ(byte, 7);
    mx_image_copy_plane(nullptr, 1, &one, 1, 1, 1);
    mx_image_copy_plane(&byte, 1, nullptr, 1, 1, 1);
    mx_image_copy_plane(&byte, 1, &one, 1, -1, 1);
    EXPECT_EQ(byte, 7);
    // The same buffers with valid arguments do copy, which shows that the refused calls above left
    // the byte alone because of their arguments.
    mx_image_copy_plane(&byte, 1, &one, 1, 1, 1);
    EXPECT_EQ(byte, 1);
}

TEST(ImageCopy, BottomUpLines)
{
    // Negative line sizes walk upwards from the last line.
    uint8_t src[6] = { 1, 2, 3, 4, 5, 6 }, dst[6] = {};
    // The source starts at its last line (5, 6) and steps back 2 bytes a line, so the picture
    // arrives flipped.
    mx_image_copy_plane(dst, 2, src + 4, -2, 2, 3);
    EXPECT_EQ((std::vector<uint8_t>(dst, dst + 6)), (std::vector<uint8_t> { 5, 6, 3, 4, 1, 2 }));
}

} // namespace
