// Frame-number patterns, the extension table, muxer choice, and the image2
// reader and writer on files written here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/image2/img2_internal.h"
#include "libmxformat/mux.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "riff/riff_fixture.h"

namespace {

using kvtest::read_file;
using kvtest::temp_path;
using Bytes = std::vector<uint8_t>;

// One row of the table for mx_get_frame_filename: the buffer size and number go in, the return
// value and the text left in the buffer are compared. A null text means the result is too long to
// spell out, so its length is checked instead.
struct PatternCase {
    const char *pattern;
    int buf_size;
    int number;
    int ret;
    const char *text;
};

TEST(Img2Pattern, ExpandsOneNumberOrFails)
{
    // The rows pin down uneven rules. A width pads with zeros even without a leading 0 and counts
    // the sign, so "%3d" of -5 is "-05". Literal text that does not fit is dropped without an
    // error, so "ab%dcdef" in 4 bytes returns 0 with "ab7", but a number that does not fit fails:
    // 17 after "ab" has room for one digit, and the buffer keeps "ab".
    const PatternCase cases[] = {
        {"img%03d.png", 1024, 7, 0, "img007.png"},
        {"img%d.png", 1024, 120, 0, "img120.png"},
        {"%05d", 1024, 7, 0, "00007"},
        {"a%%d%d.png", 1024, 5, 0, "a%d5.png"},
        {"%3d", 1024, -5, 0, "-05"},
        {"a%d%d.png", 1024, 1, -1, "a1"},     // two numbers
        {"snapshot.png", 1024, 1, -1, "snapshot.png"},
        {"a%x.png", 1024, 1, -1, "a"},        // unknown conversion
        {"a%5%", 1024, 1, -1, "a"},           // a width before "%%"
        {"end%", 1024, 1, -1, "end"},
        {"x%99999999999d.png", 1024, 1, -1, "x"}, // a width past any buffer
        {"x%1023d", 1024, 1, -1, "x"},        // one character short
        {"%1023d", 1024, 1, 0, nullptr},      // exactly fits
        {"abcdef%d", 4, 1, -1, "abc"},        // text is dropped, the number must fit
        {"ab%d", 4, 7, 0, "ab7"},
        {"ab%d", 4, 17, -1, "ab"},
        {"ab%dcdef", 4, 7, 0, "ab7"},
    };
    for (const PatternCase &c : cases) {
        SCOPED_TRACE(c.pattern);
        // The buffer has exactly the size passed to the call and starts full of '#', so a missing
        // terminator shows up in the string comparison.
        std::vector<char> buf(static_cast<size_t>(c.buf_size), '#');
        EXPECT_EQ(mx_get_frame_filename(buf.data(), c.buf_size, c.pattern, c.number), c.ret);
        // The null row is "%1023d" in 1024 bytes: 1023 characters and the terminator fill the
        // buffer exactly. With an "x" in front, the same width is one too many and fails.
        if (c.text)
            EXPECT_STREQ(buf.data(), c.text);
        else
            EXPECT_EQ(std::strlen(buf.data()), 1023u);
    }
    // One byte holds just the terminator: the number is refused, yet the buffer must still become
    // an empty string.
    char small[1];
    EXPECT_EQ(mx_get_frame_filename(small, 1, "%d", 1), -1);
    EXPECT_EQ(small[0], 0);

    // Returns 1 for a name that holds exactly one number. No number, two numbers and a null name
    // all give 0.
    EXPECT_EQ(mx_filename_number_test("out%04d.jpg"), 1);
    EXPECT_EQ(mx_filename_number_test("out.jpg"), 0);
    EXPECT_EQ(mx_filename_number_test("a%d%d"), 0);
    EXPECT_EQ(mx_filename_number_test(nullptr), 0);
}

TEST(Img2Pattern, ExtensionTableAndMuxerChoice)
{
    // The text after the last dot decides, in either case, so "a.png.txt" is not a PNG. A dot in a
    // directory name does not count, and a null name gives NONE instead of crashing.
    const struct {
        const char *name;
        MxCodecID id;
    } cases[] = {
        {"a.png", MX_CODEC_ID_PNG},       {"A.JPG", MX_CODEC_ID_MJPEG}, {"x.ljpg", MX_CODEC_ID_LJPEG},
        {"f.y", MX_CODEC_ID_RAWVIDEO},    {"f.Y", MX_CODEC_ID_RAWVIDEO}, {"s.im32", MX_CODEC_ID_SUNRAST},
        {"j.jpc", MX_CODEC_ID_J2K},       {"v.xwd", MX_CODEC_ID_XWD},    {"m.mpg4-img", MX_CODEC_ID_MPEG4},
        {"a.png.txt", MX_CODEC_ID_NONE},  {"noext", MX_CODEC_ID_NONE},   {"dir.png/file", MX_CODEC_ID_NONE},
        {nullptr, MX_CODEC_ID_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv_guess_image2_codec(c.name), c.id) << (c.name ? c.name : "(null)");

    // The formats are registered before the lookups below, which search by short name and by file
    // name.
    mx_register_all();
    const MxOutputFormat *image2 = mx_guess_format("image2", nullptr, nullptr);
    const MxOutputFormat *pipe = mx_guess_format("image2pipe", nullptr, nullptr);
    ASSERT_TRUE(image2 && pipe);
    // A numbered picture name selects image2 even where the muxer does not list the extension, as
    // with gif, and so does a plain picture name without a number. A number alone is not enough:
    // "out%03d.avi" still goes to the avi muxer.
    EXPECT_EQ(mx_guess_format(nullptr, "out%03d.png", nullptr), image2);
    EXPECT_EQ(mx_guess_format(nullptr, "out%03d.gif", nullptr), image2); // not in the muxer's extensions
    EXPECT_EQ(mx_guess_format(nullptr, "snapshot.bmp", nullptr), image2);
    EXPECT_STREQ(mx_guess_format(nullptr, "out%03d.avi", nullptr)->name, "avi");
    // The codec follows the extension of the output name, even for the pipe muxer with
    // "pipe:.ppm". Without an extension the pipe falls back to MJPEG.
    EXPECT_EQ(mx_guess_codec(image2, nullptr, "x%d.bmp", nullptr, MXMEDIA_TYPE_VIDEO), MX_CODEC_ID_BMP);
    EXPECT_EQ(mx_guess_codec(pipe, nullptr, "pipe:.ppm", nullptr, MXMEDIA_TYPE_VIDEO), MX_CODEC_ID_PPM);
    EXPECT_EQ(mx_guess_codec(pipe, nullptr, "pipe:", nullptr, MXMEDIA_TYPE_VIDEO), MX_CODEC_ID_MJPEG);
}

// Headers of each kind, with the size they state.
TEST(Img2Pattern, PictureSizeFromHeaders)
{
    // The width is the big-endian value at offset 16: 0, 0, 1, 44 is 256 + 44 = 300. The height,
    // 200, follows at offset 20. The "png cut" row keeps 20 bytes, so the width is whole but the
    // height is gone, and no size may be reported.
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                       0,    0,   1,   44,  0,    0,    0,    200, 8, 2, 0, 0,  0};
    auto text = [](const char *s) { return Bytes(s, s + std::strlen(s)); };
    // Little-endian header: the header size 40 is at offset 14, the width 33 at 18 and the height
    // at 22. The height bytes F0 FF FF FF are -16 as a signed value, and the reader must return
    // 16.
    Bytes bmp(54, 0);
    bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40, bmp[18] = 33, bmp[22] = 0xF0, bmp[23] = 0xFF, bmp[24] = 0xFF,
    bmp[25] = 0xFF; // height -16: top-down
    // The size sits in the second segment, so the reader has to step over the first by its length
    // of 4, which counts the two length bytes themselves. In the frame header the height 48 comes
    // before the width 64.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0, 48, 0, 64, 1, 1, 0x11, 0};
    // The header states the far corner of the picture, 110 by 90, and then its offset, 10 by 30.
    // The size is the difference: 100 by 60.
    Bytes j2k = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0, 0, 0, 0, 110, 0, 0, 0, 90, 0, 0, 0, 10, 0, 0, 0, 30};
    // A PGMYUV file stacks the chroma under the luma, so the stated height is 3/2 of the picture:
    // 12 becomes 8. For 1500000000 the answer 1000000000 fits in an int, but doubling first would
    // not, so the order or width of the arithmetic matters. In "jpeg bad length" a length of 1 is
    // smaller than the length field itself. The last two rows give PNG bytes with another codec
    // id, which must yield no size.
    const struct {
        const char *what;
        Bytes data;
        MxCodecID id;
        int w, h; // 0: no size
    } cases[] = {
        {"png", png, MX_CODEC_ID_PNG, 300, 200},
        {"png cut", Bytes(png.begin(), png.begin() + 20), MX_CODEC_ID_PNG, 0, 0},
        {"ppm", text("P6\n# comment\n 17 5\n255\n"), MX_CODEC_ID_PPM, 17, 5},
        {"pgmyuv", text("P5 8 12 255\n"), MX_CODEC_ID_PGMYUV, 8, 8},
        {"pgmyuv tall", text("P5 8 1500000000 255\n"), MX_CODEC_ID_PGMYUV, 8, 1000000000},
        {"pam", text("P7\nWIDTH 9\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n"), MX_CODEC_ID_PAM, 9, 4},
        {"ppm huge", text("P6 99999999999 5 255\n"), MX_CODEC_ID_PPM, 0, 0},
        {"bmp", bmp, MX_CODEC_ID_BMP, 33, 16},
        {"jpeg", jpeg, MX_CODEC_ID_MJPEG, 64, 48},
        {"jpeg bad length", {0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0xFF, 0xC0}, MX_CODEC_ID_MJPEG, 0, 0},
        {"j2k", j2k, MX_CODEC_ID_J2K, 100, 60},
        {"png as bmp", png, MX_CODEC_ID_BMP, 0, 0},
        {"gif", png, MX_CODEC_ID_GIF, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int w = 0, h = 0;
        // The call must succeed exactly for the rows with a size, and on failure it must leave w
        // and h at the 0 they started with.
        EXPECT_EQ(kv::img2::read_picture_size(c.data.data(), static_cast<int>(c.data.size()), c.id, &w, &h),
                  c.w != 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and
// callers can open it at once.
void write_file(const std::string &name, const Bytes &data)
{
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

// Contents that depend on n, so a test can tell which file a packet came from. The length is 10 to
// 16 bytes and the first byte is n * 31 modulo 256: picture(1) has 11 bytes from 31 on, and
// picture(120) also has 11 bytes but starts at 136.
Bytes picture(int n)
{
    // Not a real picture: the demuxer copies bytes and needs no decoder.
    Bytes b(static_cast<size_t>(10 + n % 7));
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(n * 31 + static_cast<int>(i));
    return b;
}

// Opens an input in the constructor and closes it in the destructor. The outcome is in ret, which
// a test checks before it uses s. The Reader takes over opts and frees what is left of it, so the
// caller must not touch its own pointer afterwards.
struct Reader {
    MxFormatContext *s = nullptr;
    int ret;
    explicit Reader(const std::string &name, const char *format = "image2", MxDictionary *opts = nullptr)
    {
        mx_register_all();
        ret = mxformat_open_input(&s, name.c_str(), mx_find_input_format(format), &opts);
        mx_dict_free(&opts);
    }
    ~Reader() { mxformat_close_input(&s); }
    // Packets up to the first failure, which ends in *end.
    std::vector<Bytes> packets(int *end, int limit = 1000)
    {
        std::vector<Bytes> out;
        for (int i = 0; i < limit; i++) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            // If the limit is reached first, *end keeps the return value of the last successful
            // read, so a caller that passes a limit checks the packet count instead.
            if ((*end = mx_read_frame(s, &pkt)) < 0)
                break;
            // The bytes are copied out because the packet's data is released on the next line.
            out.emplace_back(pkt.data, pkt.data + pkt.size);
            mx_free_packet(&pkt);
        }
        return out;
    }
};

TEST(Img2Demuxer, RangeHolesAndLoop)
{
    // The path is a prefix: the file names and the pattern are both made by appending to it, so
    // the files are called "seq001.img.png" and so on.
    const std::string base = temp_path("seq");
    for (int n = 1; n <= 120; n++) {
        char name[64];
        std::snprintf(name, sizeof(name), "%03d.img.png", n);
        write_file(base + name, picture(n));
    }
    {
        Reader r(base + "%03d.img.png");
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(r.s->nb_streams, 1u);
        // One frame per file, so the duration equals the number of files found.
        EXPECT_EQ(r.s->streams[0]->duration, 120);
        EXPECT_EQ(r.s->streams[0]->codec->codec_id, MX_CODEC_ID_PNG);
        int end = 0;
        const auto pkts = r.packets(&end);
        EXPECT_EQ(end, MXERROR_EOF);
        ASSERT_EQ(pkts.size(), 120u);
        EXPECT_EQ(pkts[0], picture(1));
        EXPECT_EQ(pkts[119], picture(120));
    }
    {
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, "loop", "1", 0);
        Reader r(base + "%03d.img.png", "image2", opts);
        ASSERT_EQ(r.ret, 0);
        int end = 0;
        // With loop set the input has no end, so the limit stops the reading. Packet 120 is the
        // first of the second pass, and packet 249 is number 9 of the third, counted from 0, which
        // is picture(10).
        const auto pkts = r.packets(&end, 250);
        ASSERT_EQ(pkts.size(), 250u);
        EXPECT_EQ(pkts[120], picture(1));
        EXPECT_EQ(pkts[249], picture(10));
    }
    // One missing file in the middle. Opening still finds the range up to 120, so the duration
    // does not change, but reading delivers files 1 to 10 and then fails with EIO. A hole is thus
    // told apart from the end of the sequence.
    std::filesystem::remove(base + "011.img.png");
    {
        Reader r(base + "%03d.img.png");
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.s->streams[0]->duration, 120);
        int end = 0;
        EXPECT_EQ(r.packets(&end).size(), 10u);
        EXPECT_EQ(end, MXERROR(EIO));
    }
    // When no file matches the pattern, the failure comes at opening and not at the first read.
    Reader none(base + "%03d.nothing.png");
    EXPECT_EQ(none.ret, MXERROR(ENOENT));
    // File 011 is already gone; std::filesystem::remove returns false for a missing file and does
    // not throw.
    for (int n = 1; n <= 120; n++) {
        char name[64];
        std::snprintf(name, sizeof(name), "%03d.img.png", n);
        std::filesystem::remove(base + name);
    }
}

TEST(Img2Demuxer, SplitPlanesAndRawSizeGuess)
{
    const std::string base = temp_path("planes");
    // Planes of a 352x288 picture with chroma halved both ways: 101376 bytes of luma and 25344 for
    // each chroma plane. No video_size is given, so the demuxer has to derive 352x288 from the
    // size of the .y file.
    Bytes y(352 * 288, 1), u(176 * 144, 2), v(176 * 144, 3);
    write_file(base + "1.y", y);
    write_file(base + "1.U", u);
    write_file(base + "1.V", v);
    Reader r(base + "%d.y");
    ASSERT_EQ(r.ret, 0);
    int end = 0;
    const auto pkts = r.packets(&end);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(r.s->streams[0]->codec->width, 352);
    EXPECT_EQ(r.s->streams[0]->codec->height, 288);
    // The three files become one packet, in the order Y, U, V. The distinct fill values 1, 2 and 3
    // would show swapped planes.
    Bytes all = y;
    all.insert(all.end(), u.begin(), u.end());
    all.insert(all.end(), v.begin(), v.end());
    EXPECT_EQ(pkts[0], all);

    // A U plane without its V plane is an error.
    std::filesystem::remove(base + "1.V");
    // Opening succeeds because the .y file is still there; the missing plane is noticed when the
    // frame is read.
    Reader missing(base + "%d.y");
    ASSERT_EQ(missing.ret, 0);
    missing.packets(&end);
    EXPECT_EQ(end, MXERROR(EIO));
    std::filesystem::remove(base + "1.y");
    std::filesystem::remove(base + "1.U");
}

TEST(Img2Demuxer, OptionsAreChecked)
{
    const std::string name = temp_path("opt1.png");
    write_file(name, picture(1));
    const struct {
        const char *key, *value;
        int ret;
    } cases[] = {
        {"pixel_format", "nosuch", MXERROR(EINVAL)},
        {"video_size", "12xfoo", MXERROR(EINVAL)},
        {"framerate", "0", MXERROR(EINVAL)},
        {"framerate", "30000/1001", 0},
        {"video_size", "vga", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, c.key, c.value, 0);
        Reader r(name, "image2", opts);
        // Only failures carry a specific code here, so a non-negative result is folded to 0 before
        // the comparison.
        EXPECT_EQ(r.ret < 0 ? r.ret : 0, c.ret);
        if (!r.ret && !std::strcmp(c.key, "framerate")) {
            // The time base is the inverse of the frame rate: 30000/1001 gives 1001/30000.
            // mx_cmp_q compares the values, so an unreduced fraction would also pass.
            EXPECT_EQ(mx_cmp_q(r.s->streams[0]->time_base, MxRational{1001, 30000}), 0);
        }
        if (!r.ret && !std::strcmp(c.key, "video_size")) {
            // The name "vga" stands for 640x480, which shows that size names are accepted as well
            // as numbers.
            EXPECT_EQ(r.s->streams[0]->codec->width, 640);
        }
    }
    std::filesystem::remove(name);
}

// A pipe's end is the end of the input, not an error.
TEST(Img2Demuxer, PipeEndsWithEof)
{
    const std::string name = temp_path("pipe.bin");
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13);
    write_file(name, data);
    // The pipe demuxer reads an ordinary file here. It cuts the stream into pieces without looking
    // for picture borders, so arbitrary bytes will do.
    Reader r(name, "image2pipe");
    ASSERT_EQ(r.ret, 0);
    int end = 0;
    const auto pkts = r.packets(&end);
    EXPECT_EQ(end, MXERROR_EOF);
    Bytes joined;
    for (const Bytes &p : pkts) {
        // With at most 4096 bytes per packet, the 10000 bytes need at least three packets, and the
        // last one may be short.
        EXPECT_LE(p.size(), 4096u);
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, data);
    std::filesystem::remove(name);
}

// A writer of one video stream through the image2 muxer.
struct Writer {
    MxFormatContext *s = nullptr;
    int ret;
    // Sets up the stream and writes the header. ret holds the first failure, or the result of the
    // header. All codec fields are filled in before mxformat_write_header, which is the point
    // where the muxer sees them.
    Writer(const std::string &name, MxCodecID id, int w, int h, MxDictionary *opts = nullptr,
           const Bytes &extradata = {})
    {
        mx_register_all();
        ret = mxformat_alloc_output_context2(&s, nullptr, "image2", name.c_str());
        if (ret < 0)
            return;
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = id;
        st->codec->width = w;
        st->codec->height = h;
        st->codec->time_base = {1, 25};
        if (!extradata.empty()) {
            // Allocated with 16 bytes of room behind the data, which extradata_size does not
            // count.
            st->codec->extradata = static_cast<uint8_t *>(mx_mallocz(extradata.size() + 16));
            std::memcpy(st->codec->extradata, extradata.data(), extradata.size());
            st->codec->extradata_size = static_cast<int>(extradata.size());
        }
        ret = mxformat_write_header(s, &opts);
        mx_dict_free(&opts);
    }
    // Frees the context without writing a trailer. The tests read the files back while the Writer
    // still exists, so each file must be complete when write returns.
    ~Writer()
    {
        if (s)
            mxformat_free_context(s);
    }
    // The packet points at the caller's bytes without owning them, so data has to live until the
    // call returns. The const_cast is needed because the packet field is not const.
    int write(const Bytes &data, int64_t pts)
    {
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = const_cast<uint8_t *>(data.data());
        pkt.size = static_cast<int>(data.size());
        pkt.pts = pkt.dts = pts;
        pkt.flags = MX_PKT_FLAG_KEY;
        return mx_write_frame(s, &pkt);
    }
};

TEST(Img2Muxer, NumbersUpdatefirstAndErrors)
{
    const std::string base = temp_path("out");
    {
        MxDictionary *opts = nullptr;
        // Starting at 98 with a two-digit pattern crosses into three digits. The width is a
        // minimum, so the third file is "100.png".
        mx_dict_set(&opts, "start_number", "98", 0);
        Writer w(base + "%02d.png", MX_CODEC_ID_PNG, 8, 8, opts);
        ASSERT_EQ(w.ret, 0);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(w.write(picture(i), i), 0);
        EXPECT_EQ(read_file(base + "98.png"), picture(0));
        EXPECT_EQ(read_file(base + "100.png"), picture(2));
    }
    {
        Writer w(base + "single.png", MX_CODEC_ID_PNG, 8, 8);
        ASSERT_EQ(w.write(picture(1), 0), 0);
        // A name without a number has room for one picture. The second write must fail and leave
        // the first file as it was.
        EXPECT_EQ(w.write(picture(2), 1), MXERROR(EINVAL));
        EXPECT_EQ(read_file(base + "single.png"), picture(1));
    }
    {
        MxDictionary *opts = nullptr;
        // With updatefirst the same name is rewritten for each packet, so the file ends up with
        // the last picture.
        mx_dict_set(&opts, "updatefirst", "1", 0);
        Writer w(base + "single.png", MX_CODEC_ID_PNG, 8, 8, opts);
        ASSERT_EQ(w.write(picture(1), 0), 0);
        ASSERT_EQ(w.write(picture(2), 1), 0);
        EXPECT_EQ(read_file(base + "single.png"), picture(2));
    }
    {
        // A write failure is reported, not hidden.
        Writer w("/dev/full", MX_CODEC_ID_PNG, 8, 8);
        // The header succeeds because the output files are opened per packet. /dev/full is a Linux
        // device on which writes fail for lack of space.
        ASSERT_EQ(w.ret, 0);
        EXPECT_LT(w.write(picture(1), 0), 0);
    }
    for (const char *n : {"98.png", "99.png", "100.png", "single.png"})
        std::filesystem::remove(base + n);
}

TEST(Img2Muxer, SplitPlanesAreCheckedBeforeWriting)
{
    const std::string base = temp_path("split");
    Writer w(base + "%d.y", MX_CODEC_ID_RAWVIDEO, 4, 2);
    ASSERT_EQ(w.ret, 0);
    // A 4x2 frame with halved chroma: 8 bytes of luma, then 2 bytes each of U and V, 12 in all.
    // The bytes count upwards, so each file shows which part it got.
    Bytes frame(12);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(w.write(frame, 0), 0);
    EXPECT_EQ(read_file(base + "1.y"), Bytes(frame.begin(), frame.begin() + 8));
    EXPECT_EQ(read_file(base + "1.U"), Bytes({8, 9}));
    EXPECT_EQ(read_file(base + "1.V"), Bytes({10, 11}));
    // Smaller than the luma plane, and an odd remainder: refused, no file.
    EXPECT_EQ(w.write(Bytes(7), 1), MXERROR(EINVAL));
    // 11 bytes leave 3 after the luma, which cannot be split into two equal planes.
    EXPECT_EQ(w.write(Bytes(11), 2), MXERROR(EINVAL));
    // The size check has to come before any file is opened, or a refused frame would leave an
    // empty or partial luma file.
    EXPECT_FALSE(std::filesystem::exists(base + "2.y"));
    for (const char *n : {"1.y", "1.U", "1.V"})
        std::filesystem::remove(base + n);
}

TEST(Img2Muxer, Jpeg2000Boxes)
{
    const std::string base = temp_path("j2k");
    // Three inputs: a bare codestream, which begins with FF 4F FF 51, and two boxes, each a
    // four-byte size that counts itself, a four-letter type and two bytes of content, 10 in all.
    const Bytes codestream = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0, 9, 9};
    const Bytes jp2h = {0, 0, 0, 10, 'j', 'p', '2', 'h', 1, 2};
    const Bytes jp2c = {0, 0, 0, 10, 'j', 'p', '2', 'c', 0xFF, 0x4F};
    {
        Writer w(base + "%d.j2k", MX_CODEC_ID_J2K, 8, 8);
        ASSERT_EQ(w.write(codestream, 0), 0);
        EXPECT_EQ(read_file(base + "1.j2k"), codestream);
        // Eight bytes, so long enough to examine, but neither a codestream nor a box.
        EXPECT_EQ(w.write(Bytes{0x89, 'P', 'N', 'G', 1, 2, 3, 4}, 1), MXERROR_INVALIDDATA);
        EXPECT_EQ(w.write(Bytes{0xFF, 0x4F}, 2), MXERROR_INVALIDDATA); // short: nothing read past it
        EXPECT_FALSE(std::filesystem::exists(base + "2.j2k"));
    }
    {
        // The jp2h box goes in as extradata and the packet is the jp2c box. The muxer has to put a
        // 12-byte signature box and a 20-byte ftyp box in front, so the file is 12 + 20 + 10 + 10
        // = 52 bytes.
        Writer w(base + "%d.jp2", MX_CODEC_ID_J2K, 8, 8, nullptr, jp2h);
        ASSERT_EQ(w.write(jp2c, 0), 0);
        Bytes expected = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 20,
                          'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
        expected.insert(expected.end(), jp2h.begin(), jp2h.end());
        expected.insert(expected.end(), jp2c.begin(), jp2c.end());
        EXPECT_EQ(read_file(base + "1.jp2"), expected);
        // The first writer accepted this bare codestream, but with a jp2h box as extradata the
        // packet must be a jp2c box.
        EXPECT_EQ(w.write(codestream, 1), MXERROR_INVALIDDATA);
    }
    std::filesystem::remove(base + "1.j2k");
    std::filesystem::remove(base + "1.jp2");
}

} // namespace
