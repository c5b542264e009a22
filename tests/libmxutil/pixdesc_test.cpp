// The pixel format table (numbers, names, shapes), name lookup, listing
// lines, and reading and writing single component lines.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"

namespace {

constexpr int F_BE = MX_PIX_FMT_FLAG_BE;
constexpr int F_PAL = MX_PIX_FMT_FLAG_PAL;
constexpr int F_BITSTREAM = MX_PIX_FMT_FLAG_BITSTREAM;
constexpr int F_HWACCEL = MX_PIX_FMT_FLAG_HWACCEL;
constexpr int F_PLANAR = MX_PIX_FMT_FLAG_PLANAR;
constexpr int F_RGB = MX_PIX_FMT_FLAG_RGB;
constexpr int F_PSEUDOPAL = MX_PIX_FMT_FLAG_PSEUDOPAL;

// One expected row. bits_per_pixel is an average over the picture that counts subsampled planes in
// proportion and drops fractions: yuv420p has 8 + 2 + 2 = 12, and yuv420p9be has 13.5, listed as
// 13. Padding is left out, so 0rgb has 24 and rgb555le 15. Hardware formats have no components and
// 0 bits.
struct Format {
    int id;
    const char *name;
    int nb_components, log2_chroma_w, log2_chroma_h, flags, bits_per_pixel;
};

// Numbers are stored in files and exchanged with codec libraries: every one
// is checked.
const Format kFormats[] = {
    { 0, "yuv420p", 3, 1, 1, F_PLANAR, 12 },
    { 1, "yuyv422", 3, 1, 0, 0, 16 },
    { 2, "rgb24", 3, 0, 0, F_RGB, 24 },
    { 3, "bgr24", 3, 0, 0, F_RGB, 24 },
    { 4, "yuv422p", 3, 1, 0, F_PLANAR, 16 },
    { 5, "yuv444p", 3, 0, 0, F_PLANAR, 24 },
    { 6, "yuv410p", 3, 2, 2, F_PLANAR, 9 },
    { 7, "yuv411p", 3, 2, 0, F_PLANAR, 12 },
    { 8, "gray", 1, 0, 0, F_PSEUDOPAL, 8 },
    { 9, "monow", 1, 0, 0, F_BITSTREAM, 1 },
    { 10, "monob", 1, 0, 0, F_BITSTREAM, 1 },
    { 11, "pal8", 1, 0, 0, F_PAL, 8 },
    { 12, "yuvj420p", 3, 1, 1, F_PLANAR, 12 },
    { 13, "yuvj422p", 3, 1, 0, F_PLANAR, 16 },
    { 14, "yuvj444p", 3, 0, 0, F_PLANAR, 24 },
    { 15, "xvmcmc", 0, 0, 0, F_HWACCEL, 0 },
    { 16, "xvmcidct", 0, 0, 0, F_HWACCEL, 0 },
    { 17, "uyvy422", 3, 1, 0, 0, 16 },
    { 18, "uyyvyy411", 3, 2, 0, 0, 12 },
    { 19, "bgr8", 3, 0, 0, F_RGB | F_PSEUDOPAL, 8 },
    { 20, "bgr4", 3, 0, 0, F_BITSTREAM | F_RGB, 4 },
    { 21, "bgr4_byte", 3, 0, 0, F_RGB | F_PSEUDOPAL, 4 },
    { 22, "rgb8", 3, 0, 0, F_RGB | F_PSEUDOPAL, 8 },
    { 23, "rgb4", 3, 0, 0, F_BITSTREAM | F_RGB, 4 },
    { 24, "rgb4_byte", 3, 0, 0, F_RGB | F_PSEUDOPAL, 4 },
    { 25, "nv12", 3, 1, 1, F_PLANAR, 12 },
    { 26, "nv21", 3, 1, 1, F_PLANAR, 12 },
    { 27, "argb", 4, 0, 0, F_RGB, 32 },
    { 28, "rgba", 4, 0, 0, F_RGB, 32 },
    { 29, "abgr", 4, 0, 0, F_RGB, 32 },
    { 30, "bgra", 4, 0, 0, F_RGB, 32 },
    { 31, "gray16be", 1, 0, 0, F_BE, 16 },
    { 32, "gray16le", 1, 0, 0, 0, 16 },
    { 33, "yuv440p", 3, 0, 1, F_PLANAR, 16 },
    { 34, "yuvj440p", 3, 0, 1, F_PLANAR, 16 },
    { 35, "yuva420p", 4, 1, 1, F_PLANAR, 20 },
    { 36, "vdpau_h264", 0, 1, 1, F_HWACCEL, 0 },
    { 37, "vdpau_mpeg1", 0, 1, 1, F_HWACCEL, 0 },
    { 38, "vdpau_mpeg2", 0, 1, 1, F_HWACCEL, 0 },
    { 39, "vdpau_wmv3", 0, 1, 1, F_HWACCEL, 0 },
    { 40, "vdpau_vc1", 0, 1, 1, F_HWACCEL, 0 },
    { 41, "rgb48be", 3, 0, 0, F_BE | F_RGB, 48 },
    { 42, "rgb48le", 3, 0, 0, F_RGB, 48 },
    { 43, "rgb565be", 3, 0, 0, F_BE | F_RGB, 16 },
    { 44, "rgb565le", 3, 0, 0, F_RGB, 16 },
    { 45, "rgb555be", 3, 0, 0, F_BE | F_RGB, 15 },
    { 46, "rgb555le", 3, 0, 0, F_RGB, 15 },
    { 47, "bgr565be", 3, 0, 0, F_BE | F_RGB, 16 },
    { 48, "bgr565le", 3, 0, 0, F_RGB, 16 },
    { 49, "bgr555be", 3, 0, 0, F_BE | F_RGB, 15 },
    { 50, "bgr555le", 3, 0, 0, F_RGB, 15 },
    { 51, "vaapi_moco", 0, 1, 1, F_HWACCEL, 0 },
    { 52, "vaapi_idct", 0, 1, 1, F_HWACCEL, 0 },
    { 53, "vaapi_vld", 0, 1, 1, F_HWACCEL, 0 },
    { 54, "yuv420p16le", 3, 1, 1, F_PLANAR, 24 },
    { 55, "yuv420p16be", 3, 1, 1, F_BE | F_PLANAR, 24 },
    { 56, "yuv422p16le", 3, 1, 0, F_PLANAR, 32 },
    { 57, "yuv422p16be", 3, 1, 0, F_BE | F_PLANAR, 32 },
    { 58, "yuv444p16le", 3, 0, 0, F_PLANAR, 48 },
    { 59, "yuv444p16be", 3, 0, 0, F_BE | F_PLANAR, 48 },
    { 60, "vdpau_mpeg4", 0, 1, 1, F_HWACCEL, 0 },
    { 61, "dxva2_vld", 0, 1, 1, F_HWACCEL, 0 },
    { 62, "rgb444le", 3, 0, 0, F_RGB, 12 },
    { 63, "rgb444be", 3, 0, 0, F_BE | F_RGB, 12 },
    { 64, "bgr444le", 3, 0, 0, F_RGB, 12 },
    { 65, "bgr444be", 3, 0, 0, F_BE | F_RGB, 12 },
    { 66, "gray8a", 2, 0, 0, 0, 16 },
    { 67, "bgr48be", 3, 0, 0, F_BE | F_RGB, 48 },
    { 68, "bgr48le", 3, 0, 0, F_RGB, 48 },
    { 69, "yuv420p9be", 3, 1, 1, F_BE | F_PLANAR, 13 },
    { 70, "yuv420p9le", 3, 1, 1, F_PLANAR, 13 },
    { 71, "yuv420p10be", 3, 1, 1, F_BE | F_PLANAR, 15 },
    { 72, "yuv420p10le", 3, 1, 1, F_PLANAR, 15 },
    { 73, "yuv422p10be", 3, 1, 0, F_BE | F_PLANAR, 20 },
    { 74, "yuv422p10le", 3, 1, 0, F_PLANAR, 20 },
    { 75, "yuv444p9be", 3, 0, 0, F_BE | F_PLANAR, 27 },
    { 76, "yuv444p9le", 3, 0, 0, F_PLANAR, 27 },
    { 77, "yuv444p10be", 3, 0, 0, F_BE | F_PLANAR, 30 },
    { 78, "yuv444p10le", 3, 0, 0, F_PLANAR, 30 },
    { 79, "yuv422p9be", 3, 1, 0, F_BE | F_PLANAR, 18 },
    { 80, "yuv422p9le", 3, 1, 0, F_PLANAR, 18 },
    { 81, "vda_vld", 0, 1, 1, F_HWACCEL, 0 },
    { 82, "gbrp", 3, 0, 0, F_PLANAR | F_RGB, 24 },
    { 83, "gbrp9be", 3, 0, 0, F_BE | F_PLANAR | F_RGB, 27 },
    { 84, "gbrp9le", 3, 0, 0, F_PLANAR | F_RGB, 27 },
    { 85, "gbrp10be", 3, 0, 0, F_BE | F_PLANAR | F_RGB, 30 },
    { 86, "gbrp10le", 3, 0, 0, F_PLANAR | F_RGB, 30 },
    { 87, "gbrp16be", 3, 0, 0, F_BE | F_PLANAR | F_RGB, 48 },
    { 88, "gbrp16le", 3, 0, 0, F_PLANAR | F_RGB, 48 },
    { 291, "rgba64be", 4, 0, 0, F_BE | F_RGB, 64 },
    { 292, "rgba64le", 4, 0, 0, F_RGB, 64 },
    { 293, "bgra64be", 4, 0, 0, F_BE | F_RGB, 64 },
    { 294, "bgra64le", 4, 0, 0, F_RGB, 64 },
    { 295, "0rgb", 3, 0, 0, F_RGB, 24 },
    { 296, "rgb0", 3, 0, 0, F_RGB, 24 },
    { 297, "0bgr", 3, 0, 0, F_RGB, 24 },
    { 298, "bgr0", 3, 0, 0, F_RGB, 24 },
    { 299, "yuva444p", 4, 0, 0, F_PLANAR, 32 },
    { 300, "yuva422p", 4, 1, 0, F_PLANAR, 24 },
};

TEST(PixFmtTable, EveryNumberNameAndShape)
{
    // Marks the numbers that kFormats covers, so that the second loop can demand that all the
    // others are empty. A format added to the library without a row here therefore fails the test.
    std::vector<bool> listed(MX_PIX_FMT_NB);
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.name);
        // The number is used as an index without a bounds check, so each id in kFormats must be
        // below MX_PIX_FMT_NB.
        listed[f.id] = true;
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(f.id);
        ASSERT_NE(d, nullptr);
        // The lookup must return the table entry itself, not a copy with the same contents.
        // Together with the checks below, this proves that number, name and descriptor convert
        // into each other without loss.
        EXPECT_EQ(d, &mx_pix_fmt_descriptors[f.id]);
        EXPECT_STREQ(d->name, f.name);
        EXPECT_STREQ(mx_get_pix_fmt_name(f.id), f.name);
        EXPECT_EQ(mx_get_pix_fmt(f.name), f.id);
        EXPECT_EQ(mx_pix_fmt_desc_get_id(d), f.id);
        EXPECT_EQ(d->nb_components, f.nb_components);
        EXPECT_EQ(d->log2_chroma_w, f.log2_chroma_w);
        EXPECT_EQ(d->log2_chroma_h, f.log2_chroma_h);
        EXPECT_EQ(d->flags, f.flags);
        EXPECT_EQ(mx_get_bits_per_pixel(d), f.bits_per_pixel);
    }
    // The unlisted numbers are 89 to 290, a gap inside the table. Those slots exist and can be
    // indexed directly, but have a null name, and the lookup functions must report them as
    // missing.
    for (int id = 0; id < MX_PIX_FMT_NB; id++) {
        if (listed[id])
            continue;
        EXPECT_EQ(mx_pix_fmt_descriptors[id].name, nullptr) << id;
        EXPECT_EQ(mx_pix_fmt_desc_get(id), nullptr) << id;
        EXPECT_EQ(mx_get_pix_fmt_name(id), nullptr) << id;
    }
    // The rows of kFormats hold plain numbers, so these checks tie the enum constants to them: the
    // table size, both edges of the gap, and the last format.
    EXPECT_EQ(MX_PIX_FMT_NB, 301);
    EXPECT_EQ(MX_PIX_FMT_GBRP16LE, 88);
    EXPECT_EQ(MX_PIX_FMT_RGBA64BE, 291);
    EXPECT_EQ(MX_PIX_FMT_YUVA422P, 300);
}

TEST(PixFmtTable, ComponentsOfSomeFormats)
{
    // plane:step:offset:shift:depth
    auto comp = [](int fmt, int c) {
        // The descriptor stores step and depth less one and the offset plus one. The text undoes
        // this, so a stored offset_plus1 of 0 prints as -1.
        const MxComponentDescriptor &x = mx_pix_fmt_descriptors[fmt].comp[c];
        return std::to_string(x.plane) + ":" + std::to_string(x.step_minus1 + 1) + ":" +
               std::to_string(static_cast<int>(x.offset_plus1) - 1) + ":" + std::to_string(x.shift) + ":" +
               std::to_string(x.depth_minus1 + 1);
    };
    EXPECT_EQ(comp(MX_PIX_FMT_YUYV422, 1), "0:4:1:0:8");
    // Red fills the top 5 bits of one byte, so it is described as a byte and not as part of a
    // 16-bit word. With offset -1 a reader of big-endian formats has to step one byte forward to
    // reach byte 0, where red lies; ReadsKnownLayouts checks that this works.
    EXPECT_EQ(comp(MX_PIX_FMT_RGB565BE, 0), "0:2:-1:3:5");
    // For bitstream formats step and offset count bits, not bytes: a pixel takes 4 bits and green
    // starts at bit 1 of them.
    EXPECT_EQ(comp(MX_PIX_FMT_BGR4, 1), "0:4:1:0:2");
    // Component 0 is red even though the planes are stored in the order G, B, R, so it points to
    // plane 2.
    EXPECT_EQ(comp(MX_PIX_FMT_GBRP16LE, 0), "2:2:0:0:16");
    EXPECT_EQ(comp(MX_PIX_FMT_YUVA422P, 3), "3:1:0:0:8");
    EXPECT_EQ(comp(MX_PIX_FMT_BGRA64LE, 3), "0:8:6:0:16");
    EXPECT_EQ(comp(MX_PIX_FMT_UYYVYY411, 2), "0:6:3:0:8");
}

TEST(PixFmtTable, Iteration)
{
    int count = 0, last = -1;
    // Passing null starts the walk and a null result ends it. The numbers must rise strictly,
    // which also rules out visiting an entry twice, and the walk has to jump from 88 to 291 over
    // the gap.
    for (const MxPixFmtDescriptor *d = mx_pix_fmt_desc_next(nullptr); d; d = mx_pix_fmt_desc_next(d)) {
        const int id = mx_pix_fmt_desc_get_id(d);
        EXPECT_GT(id, last);
        EXPECT_NE(d->name, nullptr);
        last = id;
        count++;
    }
    EXPECT_EQ(count, static_cast<int>(std::size(kFormats)));
    EXPECT_EQ(last, MX_PIX_FMT_NB - 1);
    // A descriptor that lies outside the table has no number, and neither has null; both give
    // MX_PIX_FMT_NONE.
    const MxPixFmtDescriptor outside {};
    EXPECT_EQ(mx_pix_fmt_desc_get_id(&outside), MX_PIX_FMT_NONE);
    EXPECT_EQ(mx_pix_fmt_desc_get_id(nullptr), MX_PIX_FMT_NONE);
}

TEST(PixFmtName, LookupAndFailures)
{
    // Names without a byte order resolve to the little-endian entry here. "rgb32" describes a
    // 32-bit word, and with the low byte first in memory that is the byte order B, G, R, A.
    EXPECT_EQ(mx_get_pix_fmt("rgb32"), MX_PIX_FMT_BGRA);
    EXPECT_EQ(mx_get_pix_fmt("bgr32"), MX_PIX_FMT_RGBA);
    EXPECT_EQ(mx_get_pix_fmt("gray16"), MX_PIX_FMT_GRAY16LE);
    EXPECT_EQ(mx_get_pix_fmt("yuv420p10"), MX_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(mx_get_pix_fmt("rgba64"), MX_PIX_FMT_RGBA64LE);
    // Matching is exact: upper case, a trailing space, a suffix on its own and a doubled suffix
    // all fail. The long name must fail as well, without its cut form matching anything, and null
    // is accepted as an unknown name.
    const char *unknown[] = { "", "nope", "YUV420P", "yuv420p ", "le", "gray16lele",
                              "an-overlong-name-that-is-truncated-before-the-suffix", nullptr };
    for (const char *name : unknown)
        EXPECT_EQ(mx_get_pix_fmt(name), MX_PIX_FMT_NONE) << (name ? name : "(null)");
    // Covers negative numbers, the first, an inner and the last number of the gap, the first
    // number past the table and a very large one. A range check alone would let 89 to 290 through.
    const int outside[] = { -1, -1000, 89, 100, 290, 301, 1 << 30 };
    for (int id : outside) {
        EXPECT_EQ(mx_get_pix_fmt_name(id), nullptr) << id;
        EXPECT_EQ(mx_pix_fmt_desc_get(id), nullptr) << id;
    }
    EXPECT_STREQ(mx_get_pix_fmt_name(291), "rgba64be");
    EXPECT_EQ(mx_get_bits_per_pixel(nullptr), 0);
}

TEST(PixFmtString, ListingLines)
{
    char buf[64];
    // A negative number asks for the heading. In the lines that follow the name is padded to 11
    // characters, the component count ends at column 19 and the bit count at column 30.
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), -1), "name nb_components nb_bits");
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), MX_PIX_FMT_YUV420P), "yuv420p           3         12");
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), MX_PIX_FMT_YUV420P16BE), "yuv420p16be       3         24");
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), MX_PIX_FMT_VDPAU_H264), "vdpau_h264        0          0");
    // A number inside the gap or past the table gives an empty string, not null, so the result can
    // still be printed.
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), 150), "");
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), 301), "");
    // Eight bytes hold seven characters and the terminator, which is just the name; the rest of
    // the line is cut.
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, 8, MX_PIX_FMT_YUV420P), "yuv420p");
}

// Reads of known bytes, for each addressing rule.
TEST(ImageLine, ReadsKnownLayouts)
{
    uint16_t v[4] = {};
    auto read = [&v](int fmt, std::vector<uint8_t> bytes, int c, int x, int w) {
        // The bytes form plane 0 as a single line, so y is always 0. The reader's last arguments
        // are x, y, component, width and the palette switch. Results land in v, where elements
        // past w keep the values of earlier reads.
        const uint8_t *data[4] = { bytes.data(), nullptr, nullptr, nullptr };
        const int linesize[4] = { static_cast<int>(bytes.size()), 0, 0, 0 };
        mx_read_image_line(v, data, linesize, &mx_pix_fmt_descriptors[fmt], x, 0, c, w, 0);
    };
    // The two bytes form the word 0xF800, whose top five bits are red: 0xF800 >> 11 = 31.
    read(MX_PIX_FMT_RGB565LE, { 0x00, 0xF8 }, 0, 0, 1);
    EXPECT_EQ(v[0], 31);
    // The word is 0x07E0. Green lies in bits 5 to 10 and so spans both bytes, which means a reader
    // that fetched a single byte could not return 63.
    read(MX_PIX_FMT_RGB565LE, { 0xE0, 0x07 }, 1, 0, 1);
    EXPECT_EQ(v[0], 63);
    read(MX_PIX_FMT_RGB565BE, { 0xF8, 0x00 }, 0, 0, 1);
    EXPECT_EQ(v[0], 31);
    read(MX_PIX_FMT_RGB565BE, { 0x07, 0xE0 }, 1, 0, 1);
    EXPECT_EQ(v[0], 63);
    read(MX_PIX_FMT_RGB565BE, { 0x00, 0x1F }, 2, 0, 1);
    EXPECT_EQ(v[0], 31);
    read(MX_PIX_FMT_GRAY16BE, { 0x12, 0x34, 0x56, 0x78 }, 0, 0, 2);
    EXPECT_EQ(v[0], 0x1234);
    EXPECT_EQ(v[1], 0x5678);
    read(MX_PIX_FMT_GRAY16LE, { 0x12, 0x34 }, 0, 0, 1);
    EXPECT_EQ(v[0], 0x3412);
    // Luma sits at every second byte. Starting at x = 1 reads bytes 2, 4 and 6, which hold 30, 50
    // and 70.
    read(MX_PIX_FMT_YUYV422, { 10, 20, 30, 40, 50, 60, 70, 80 }, 0, 1, 3);
    EXPECT_EQ(v[0], 30);
    EXPECT_EQ(v[1], 50);
    EXPECT_EQ(v[2], 70);
    // For a subsampled component x and w count its own samples, not pixels. V is byte 3 of each
    // group of four, so two samples come from bytes 3 and 7.
    read(MX_PIX_FMT_YUYV422, { 10, 20, 30, 40, 50, 60, 70, 80 }, 2, 0, 2);
    EXPECT_EQ(v[0], 40);
    EXPECT_EQ(v[1], 80);
    // Bits from the most significant end: pixel 0 of monow is bit 7.
    read(MX_PIX_FMT_MONOW, { 0xA0, 0x01 }, 0, 0, 4);
    // 0xA0 is 1010 0000. The bits are returned as stored, with no inversion for a format where 1
    // means black.
    EXPECT_EQ((std::vector<uint16_t>(v, v + 4)), (std::vector<uint16_t> { 1, 0, 1, 0 }));
    // Pixel 15 is the lowest bit of the second byte, so the reader must move on by whole bytes
    // before it picks the bit.
    read(MX_PIX_FMT_MONOB, { 0x00, 0x01 }, 0, 15, 1);
    EXPECT_EQ(v[0], 1);
    // rgb4: R in bit 7, G in bits 6-5, B in bit 4 of the first nibble.
    read(MX_PIX_FMT_RGB4, { 0xB6 }, 0, 0, 2);
    // 0xB6 is 1011 0110. The first pixel is 1 01 1, giving R 1, G 1, B 1, and the second is 0 11
    // 0, giving R 0, G 3, B 0. The reads below check this one component at a time.
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0);
    read(MX_PIX_FMT_RGB4, { 0xB6 }, 1, 0, 2);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 3);
    read(MX_PIX_FMT_RGB4, { 0xB6 }, 2, 0, 2);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0);
}

TEST(ImageLine, ReadsThePalette)
{
    std::vector<uint8_t> pixels { 0, 2, 1 };
    uint32_t pal[256] = {};
    pal[1] = 0xFF112233;
    pal[2] = 0x80445566;
    // The palette travels as plane 1, one 32-bit entry per index. Its line size stays 0 because
    // entries are reached by index and not by line.
    const uint8_t *data[4] = { pixels.data(), reinterpret_cast<const uint8_t *>(pal), nullptr, nullptr };
    const int linesize[4] = { 3, 0, 0, 0 };
    uint16_t v[3];
    // pal8 has one component, so byte 0 (blue) of each entry is read.
    mx_read_image_line(v, data, linesize, &mx_pix_fmt_descriptors[MX_PIX_FMT_PAL8], 0, 0, 0, 3, 1);
    // The indexes are 0, 2 and 1, so the values come from entries 0, 2 and 1. The lowest byte of
    // 0x80445566 is 0x66 and that of 0xFF112233 is 0x33.
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0x66);
    EXPECT_EQ(v[2], 0x33);
    // A component the format does not have reads nothing.
    v[0] = 0xBEEF;
    mx_read_image_line(v, data, linesize, &mx_pix_fmt_descriptors[MX_PIX_FMT_PAL8], 0, 0, 2, 3, 0);
    EXPECT_EQ(v[0], 0xBEEF);
    // With the last argument 0 the palette is not consulted and the raw index comes back.
    mx_read_image_line(v, data, linesize, &mx_pix_fmt_descriptors[MX_PIX_FMT_PAL8], 0, 0, 0, 3, 0);
    EXPECT_EQ(v[1], 2);
}

// A line of uyyvyy411 cannot be walked with its descriptor's steps: the
// helpers must leave its exact-size picture alone instead of running past it.
TEST(ImageLine, UnaddressableFormatIsLeftAlone)
{
    // At 12 bits per pixel, 8 pixels fill 12 bytes, while stepping 4 bytes for each of 8 lumas
    // would reach at least byte 28.
    const int w = 8;
    const int linesize[4] = { mx_image_get_linesize(MX_PIX_FMT_UYYVYY411, w, 0), 0, 0, 0 };
    std::vector<uint8_t> picture(static_cast<size_t>(linesize[0]), 0x5A);
    uint8_t *data[4] = { picture.data(), nullptr, nullptr, nullptr };
    const MxPixFmtDescriptor *d = &mx_pix_fmt_descriptors[MX_PIX_FMT_UYYVYY411];
    // The line holds 0xFF and the picture 0x5A, so a write that did anything would change the
    // picture and a read would change the line. The two counts below catch either one.
    std::vector<uint16_t> line(w, 0xFF);
    for (int c = 0; c < 3; c++) {
        mx_write_image_line(line.data(), data, linesize, d, 0, 0, c, w);
        mx_read_image_line(line.data(), const_cast<const uint8_t **>(data), linesize, d, 0, 0, c, w, 0);
    }
    EXPECT_EQ(std::count(picture.begin(), picture.end(), 0x5A), linesize[0]);
    EXPECT_EQ(std::count(line.begin(), line.end(), 0xFF), w);
}

// Writing every component of every pixel and reading it back gives the
// values written, for every addressable format; a wrong step or offset makes
// components overwrite each other or leave the allocated picture.
TEST(ImageLine, WriteThenReadEveryFormat)
{
    std::mt19937 rng(42);
    for (const Format &f : kFormats) {
        // uyyvyy411 puts its four lumas at bytes 1, 2, 4 and 5 of each group
        // of six: no single step describes them, so its Y entry (step 4) only
        // sizes the lines and cannot address pixels.
        if ((f.flags & F_HWACCEL) || f.id == MX_PIX_FMT_UYYVYY411)
            continue;
        SCOPED_TRACE(f.name);
        const MxPixFmtDescriptor *d = &mx_pix_fmt_descriptors[f.id];
        // Odd widths force chroma sizes to round up, and 17 takes the formats with less than a
        // byte per pixel past a byte boundary. The height of 3 does the same for vertical
        // subsampling.
        for (int w : { 1, 2, 3, 8, 17 }) {
            const int h = 3;
            uint8_t *data[4];
            int linesize[4];
            // An alignment of 1 asks for no extra padding at the end of lines, which could hide an
            // access that runs too far.
            const int size = mx_image_alloc(data, linesize, w, h, f.id, 1);
            ASSERT_GT(size, 0);
            std::memset(data[0], 0, static_cast<size_t>(size));
            // Holds one expected line for each component and row, found at c * h + y, with room
            // for four components. Lines that are never written stay empty, and the reading loop
            // skips them.
            std::vector<std::vector<uint16_t>> want(4 * h);
            for (int c = 0; c < f.nb_components; c++) {
                // Only components 1 and 2 are subsampled; alpha, component 3, keeps the full size.
                // For RGB formats both shifts are 0, so treating green and blue as chroma changes
                // nothing.
                const bool chroma = c == 1 || c == 2;
                // Negating before and after the shift rounds up instead of down: for w = 3 and a
                // shift of 1, -3 >> 1 is -2, so the width is 2. Without this the last odd column
                // would have no chroma.
                const int cw = chroma ? -((-w) >> f.log2_chroma_w) : w;
                const int ch = chroma ? -((-h) >> f.log2_chroma_h) : h;
                // Limits random values to what the component can store, 31 for 5 bits and 65535
                // for 16. A larger value could not come back unchanged.
                const unsigned mask = (1u << (d->comp[c].depth_minus1 + 1)) - 1;
                for (int y = 0; y < ch; y++) {
                    std::vector<uint16_t> line(static_cast<size_t>(cw));
                    for (uint16_t &v : line)
                        v = static_cast<uint16_t>(rng() & mask);
                    mx_write_image_line(line.data(), data, linesize, d, 0, y, c, cw);
                    want[static_cast<size_t>(c * h + y)] = line;
                }
            }
            // Reading starts only after every component has been written. Checking each one
            // straight after its own write would miss a later component that overwrites it.
            for (int c = 0; c < f.nb_components; c++) {
                for (int y = 0; y < h; y++) {
                    const std::vector<uint16_t> &line = want[static_cast<size_t>(c * h + y)];
                    // For yuv420p with h = 3 the chroma planes have 2 rows, so row 2 of components
                    // 1 and 2 was never filled.
                    if (line.empty())
                        continue;
                    std::vector<uint16_t> got(line.size());
                    mx_read_image_line(got.data(), const_cast<const uint8_t **>(data), linesize, d, 0, y, c,
                                       static_cast<int>(got.size()), 0);
                    ASSERT_EQ(got, line) << "w=" << w << " c=" << c << " y=" << y;
                }
            }
            // The planes share one allocation that starts at data[0], so this single call releases
            // the whole picture before the next width.
            mx_freep(&data[0]);
        }
    }
}

} // namespace
