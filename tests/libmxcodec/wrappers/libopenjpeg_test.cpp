// The libopenjpeg JPEG 2000 encoder and decoder: every input format is
// coded losslessly by default and decodes exactly in opj_decompress and in
// our decoder (which picks the format back); opj_compress files decode
// exactly; the options reach the codestream as opj_dump shows it; frame
// threads change nothing; damaged packets are refused without a crash.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libmxcodec/codec.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"
#include "tool_support.h"

namespace {

using kvtest::Bytes;
using kvtest::ContextPtr;
using kvtest::LogCapture;
using Options = std::vector<std::pair<std::string, std::string>>;

// Exercises JPEG 2000 coding through the codec API and checks it against the OpenJPEG command-line
// tools. Picture builds seeded samples for a pixel format from its descriptor, encode turns a
// picture into a packet, and decode returns results with the components unpacked to the layout of
// .rawl files, so that tool output and decoder output compare as plain byte vectors. The codecs
// are registered in the suite's set-up, before the helpers look them up by name. Files exchanged
// with the tools share one prefix and are removed again by the tests that make them.
std::filesystem::path temp_path(const std::string &name)
{
    return kvtest::temp_path("j2k", name);
}

// The descriptor stores the depth less one, so a stored 7 means 8 bits. The result also decides
// whether a sample takes one byte or two.
int depth(const MxComponentDescriptor &c)
{
    return static_cast<int>(c.depth_minus1) + 1;
}

// The shift applies to components 1 and 2. Component 3, the alpha of the YUVA formats, keeps the
// full size like component 0.
int sub_w(const MxPixFmtDescriptor *d, int c)
{
    return c == 1 || c == 2 ? d->log2_chroma_w : 0;
}
int sub_h(const MxPixFmtDescriptor *d, int c)
{
    return c == 1 || c == 2 ? d->log2_chroma_h : 0;
}
// Rounds up, so that an odd picture keeps its last column or line: 13 at shift 1 is (13 + 1) >> 1
// = 7, and 11 at shift 2 is (11 + 3) >> 2 = 3.
int csize(int v, int s)
{
    return (v + (1 << s) - 1) >> s;
}

// A picture of any of the formats, sample by sample through the format's
// descriptor, with seeded values over the whole depth; lines carry padding.
struct Picture {
    int fmt, w, h;
    const MxPixFmtDescriptor *desc;
    Bytes planes[4];
    // Its data pointers lead into planes and extended_data into this very object, so a copied
    // Picture would still refer to the original's memory. Build one where it is used and pass it
    // by reference.
    MxFrame frame{};

    Picture(int format, int width, int height, uint32_t seed) : fmt(format), w(width), h(height)
    {
        desc = mx_pix_fmt_desc_get(fmt);
        mxcodec_get_frame_defaults(&frame);
        // Components may share a plane, as in RGB24, so the number of planes comes from the
        // highest plane index and not from the number of components.
        int nb_planes = 0;
        for (int c = 0; c < desc->nb_components; c++)
            nb_planes = std::max(nb_planes, static_cast<int>(desc->comp[c].plane) + 1);
        for (int p = 0; p < nb_planes; p++) {
            int bytes_per_line = 0, lines = 0;
            for (int c = 0; c < desc->nb_components; c++)
                if (desc->comp[c].plane == p) {
                    // The widest component sets the line length, with the step as the distance in
                    // bytes between its samples: RGB24 at width 13 gives 13 * 3 = 39.
                    bytes_per_line = std::max(bytes_per_line, csize(w, sub_w(desc, c)) * (desc->comp[c].step_minus1 + 1));
                    lines = std::max(lines, csize(h, sub_h(desc, c)));
                }
            // The 16 spare bytes make linesize differ from the visible line, so code that takes
            // lines as packed gets wrong samples and fails the comparison.
            frame.linesize[p] = bytes_per_line + 16;
            planes[p].assign(static_cast<size_t>(frame.linesize[p]) * lines, 0);
            frame.data[p] = planes[p].data();
        }
        frame.extended_data = frame.data;
        // One generator runs over components, lines and columns in that order, so the seed fixes
        // the whole picture. The mask keeps values within the depth: 10 bits give 0 to 1023.
        std::mt19937 rng(seed);
        for (int c = 0; c < desc->nb_components; c++)
            for (int y = 0; y < csize(h, sub_h(desc, c)); y++)
                for (int x = 0; x < csize(w, sub_w(desc, c)); x++)
                    set(c, x, y, static_cast<unsigned>(rng()) & ((1u << depth(desc->comp[c])) - 1));
    }

    // The buffers are parameters so that the same arithmetic serves the decoder's frame as well as
    // this one. For component 1 of RGB24 at x = 2, the offset within the line is 2 * 3 + 1 = 7.
    uint8_t *at(int c, int x, int y, uint8_t *const data[], const int linesize[]) const
    {
        const MxComponentDescriptor &cd = desc->comp[c];
        return data[cd.plane] + static_cast<ptrdiff_t>(y) * linesize[cd.plane] +
               static_cast<ptrdiff_t>(x) * (cd.step_minus1 + 1) + (cd.offset_plus1 - 1);
    }
    // Stores the low byte first whatever the host's order, which suits the little-endian formats
    // tested here. A big-endian format would get its bytes swapped.
    void set(int c, int x, int y, unsigned v)
    {
        uint8_t *p = at(c, x, y, frame.data, frame.linesize);
        p[0] = static_cast<uint8_t>(v);
        if (depth(desc->comp[c]) > 8)
            p[1] = static_cast<uint8_t>(v >> 8);
    }
    unsigned get(int c, int x, int y, uint8_t *const data[], const int linesize[]) const
    {
        const uint8_t *p = at(c, x, y, data, linesize);
        return depth(desc->comp[c]) > 8 ? p[0] | (p[1] << 8) : p[0];
    }

    // Component c as opj_decompress writes it to a .rawl file.
    Bytes component(int c) const
    {
        // Lines are joined without their padding, at the component's own subsampled size, and
        // samples deeper than 8 bits take two bytes, low byte first.
        Bytes out;
        for (int y = 0; y < csize(h, sub_h(desc, c)); y++)
            for (int x = 0; x < csize(w, sub_w(desc, c)); x++) {
                const unsigned v = get(c, x, y, frame.data, frame.linesize);
                out.push_back(static_cast<uint8_t>(v));
                if (depth(desc->comp[c]) > 8)
                    out.push_back(static_cast<uint8_t>(v >> 8));
            }
        return out;
    }
};

class J2kTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mxcodec_register_all(); }

    static Bytes encode(const Picture &pic, const Options &opts, int *open_ret = nullptr)
    {
        const MxCodec *codec = mxcodec_find_encoder_by_name("libopenjpeg");
        // EXPECT rather than ASSERT: a googletest ASSERT returns without a value, so it does not
        // compile in a function that returns a result.
        EXPECT_NE(codec, nullptr);
        ContextPtr ctx(mxcodec_alloc_context3(codec));
        ctx->width = pic.w;
        ctx->height = pic.h;
        ctx->pix_fmt = pic.fmt;
        ctx->time_base = mx_make_q(1, 25);
        MxDictionary *dict = nullptr;
        for (const auto &[k, v] : opts)
            mx_dict_set(&dict, k.c_str(), v.c_str(), 0);
        const int ret = mxcodec_open2(ctx.get(), codec, &dict);
        // Freed before the early return below, so that a refused open releases the dictionary too.
        mx_dict_free(&dict);
        if (open_ret)
            *open_ret = ret;
        // An empty result can mean a refused open or a missing packet; open_ret lets the caller
        // tell them apart.
        if (ret < 0)
            return {};
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        // The packet is expected from this one call, since the helper makes no further call to
        // drain the encoder.
        EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &pic.frame, &got), 0);
        EXPECT_EQ(got, 1);
        if (!got)
            return {};
        EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
        // The bytes are copied out before mx_free_packet releases the packet.
        Bytes out(pkt.data, pkt.data + pkt.size);
        mx_free_packet(&pkt);
        return out;
    }

    struct Decoded {
        int ret = 0;
        int fmt = MX_PIX_FMT_NONE;
        int w = 0, h = 0;
        std::vector<Bytes> components; // as .rawl holds them
    };

    // Decodes the packets in turn with the given threads; the result of
    // each packet, with its components when it gave a picture.
    static std::vector<Decoded> decode(const std::vector<Bytes> &packets, int threads = 1)
    {
        std::vector<Decoded> out;
        const MxCodec *codec = mxcodec_find_decoder_by_name("libopenjpeg");
        EXPECT_NE(codec, nullptr);
        ContextPtr ctx(mxcodec_alloc_context3(codec));
        ctx->thread_count = threads;
        ctx->thread_type = MX_THREAD_FRAME;
        EXPECT_EQ(mxcodec_open2(ctx.get(), codec, nullptr), 0);
        // Format and size are read from the context after the call, because the decoder finds them
        // in the stream and nothing sets them beforehand. A packet that gave no picture keeps the
        // format NONE and has no components.
        auto take = [&](int ret, int got, const MxFrame &frame) {
            Decoded d;
            d.ret = ret;
            if (got) {
                d.fmt = ctx->pix_fmt;
                d.w = ctx->width;
                d.h = ctx->height;
                // Needed for its descriptor and address arithmetic. Its own samples play no part,
                // since get is handed the decoder's buffers.
                Picture shape(d.fmt, d.w, d.h, 0);
                for (int c = 0; c < shape.desc->nb_components; c++) {
                    Bytes comp;
                    for (int y = 0; y < csize(d.h, sub_h(shape.desc, c)); y++)
                        for (int x = 0; x < csize(d.w, sub_w(shape.desc, c)); x++) {
                            const unsigned v = shape.get(c, x, y, frame.data, frame.linesize);
                            comp.push_back(static_cast<uint8_t>(v));
                            if (depth(shape.desc->comp[c]) > 8)
                                comp.push_back(static_cast<uint8_t>(v >> 8));
                        }
                    d.components.push_back(comp);
                }
            }
            out.push_back(std::move(d));
        };
        for (const Bytes &p : packets) {
            // The decoder may read past the end of its input, so zeroed padding follows the data,
            // while pkt.size counts just the real bytes.
            Bytes padded = p;
            padded.resize(p.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
            MxPacket pkt{};
            mx_init_packet(&pkt);
            pkt.data = padded.data();
            pkt.size = static_cast<int>(p.size());
            MxFrame frame{};
            mxcodec_get_frame_defaults(&frame);
            int got = 0;
            const int ret = mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt);
            // With one thread nothing is skipped, so results match packets by index;
            // DamagedPacketsAreRefused depends on that.
            if (threads > 1 && ret >= 0 && !got)
                continue; // the picture comes with a later call
            take(ret, got, frame);
        }
        // Empty packets fetch the pictures that frame threading still holds back. As many calls as
        // threads are enough, since a thread holds at most one picture.
        for (int guard = 0; threads > 1 && guard < threads; guard++) {
            MxPacket pkt{};
            mx_init_packet(&pkt);
            MxFrame frame{};
            mxcodec_get_frame_defaults(&frame);
            int got = 0;
            const int ret = mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt);
            if (got)
                take(ret, got, frame);
        }
        return out;
    }
};

struct FormatCase {
    int fmt;
};

class J2kFormatTest : public J2kTest, public ::testing::WithParamInterface<int> {};

// Lossless by default: our decoder gives the same format and samples, and
// opj_decompress gives every component exactly.
TEST_P(J2kFormatTest, LosslessInBothDecoders)
{
    const int fmt = GetParam();
    // Odd sizes make subsampled planes round up: the 4:2:0 chroma planes are 7 by 6 here, so a
    // coder that rounds down loses a column and a line.
    const Picture pic(fmt, 13, 11, static_cast<uint32_t>(fmt) + 7);
    const Bytes jp2 = encode(pic, {});
    ASSERT_FALSE(jp2.empty());
    ASSERT_GE(jp2.size(), 12u);
    EXPECT_EQ(std::string(jp2.begin() + 4, jp2.begin() + 8), "jP  ") << "default output is a JP2 file";

    const auto ours = decode({jp2});
    ASSERT_EQ(ours.size(), 1u);
    // The decoder returns the number of bytes it consumed, which must be the whole packet.
    ASSERT_EQ(ours[0].ret, static_cast<int>(jp2.size()));
    EXPECT_EQ(ours[0].fmt, fmt) << mx_get_pix_fmt_name(ours[0].fmt);
    EXPECT_EQ(ours[0].w, 13);
    EXPECT_EQ(ours[0].h, 11);
    ASSERT_EQ(ours[0].components.size(), static_cast<size_t>(pic.desc->nb_components));
    for (int c = 0; c < pic.desc->nb_components; c++)
        EXPECT_EQ(ours[0].components[static_cast<size_t>(c)], pic.component(c)) << "component " << c;

    // The format's name in the file name keeps the parameterised cases from overwriting one
    // another's files.
    const auto file = temp_path(std::string(mx_get_pix_fmt_name(fmt)) + ".jp2");
    kvtest::write_file(file, jp2);
    for (int c = 0; c < pic.desc->nb_components; c++) {
        const auto raw = temp_path(std::string(mx_get_pix_fmt_name(fmt)) + "-" + std::to_string(c) + ".rawl");
        kvtest::run_tool("opj_decompress", "-quiet -i " + file.string() + " -o " + raw.string() + " -c " +
                                               std::to_string(c) + " >/dev/null");
        EXPECT_EQ(kvtest::read_file(raw), pic.component(c)) << "opj_decompress, component " << c;
        std::filesystem::remove(raw);
    }
    std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, J2kFormatTest,
    ::testing::Values(MX_PIX_FMT_RGB24, MX_PIX_FMT_RGBA, MX_PIX_FMT_RGB48LE, MX_PIX_FMT_RGBA64LE, MX_PIX_FMT_GRAY8,
                      MX_PIX_FMT_GRAY8A, MX_PIX_FMT_GRAY16LE, MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV422P,
                      MX_PIX_FMT_YUVA420P, MX_PIX_FMT_YUV440P, MX_PIX_FMT_YUV444P, MX_PIX_FMT_YUVA422P,
                      MX_PIX_FMT_YUV411P, MX_PIX_FMT_YUV410P, MX_PIX_FMT_YUVA444P, MX_PIX_FMT_YUV420P9LE,
                      MX_PIX_FMT_YUV422P9LE, MX_PIX_FMT_YUV444P9LE, MX_PIX_FMT_YUV420P10LE, MX_PIX_FMT_YUV422P10LE,
                      MX_PIX_FMT_YUV444P10LE, MX_PIX_FMT_YUV420P16LE, MX_PIX_FMT_YUV422P16LE,
                      MX_PIX_FMT_YUV444P16LE),
    [](const auto &info) { return std::string(mx_get_pix_fmt_name(info.param)); });

// Files that opj_compress makes from raw components decode exactly, in the
// format their precision and subsampling call for.
struct CompressCase {
    const char *name;
    // bits is the precision of the file, which may be less than the depth of expected: Gray12
    // decodes to a 16-bit format.
    int comps, bits;
    const char *sub; // opj_compress's "@dx x dy" list
    // Must agree with sub: dx and dy size the raw planes written here, while sub tells
    // opj_compress how to read them.
    int dx, dy;      // chroma subsampling of components 1 and 2
    const char *ext; // output file type
    int expected;    // our format
};

class J2kCompressTest : public J2kTest, public ::testing::WithParamInterface<CompressCase> {};

TEST_P(J2kCompressTest, OpjCompressFilesDecodeExactly)
{
    const CompressCase &c = GetParam();
    // Even sizes: opj_compress reads odd-sized raw chroma planes short.
    constexpr int kW = 16, kH = 10;
    std::mt19937 rng(99);
    Bytes raw;
    std::vector<Bytes> comps;
    for (int i = 0; i < c.comps; i++) {
        const bool chroma = i == 1 || i == 2;
        // dx and dy are factors, not shifts: at 2x2 the chroma planes are 8 by 5.
        const int w = chroma ? (kW + c.dx - 1) / c.dx : kW, h = chroma ? (kH + c.dy - 1) / c.dy : kH;
        Bytes comp;
        for (int k = 0; k < w * h; k++) {
            const unsigned v = static_cast<unsigned>(rng()) & ((1u << c.bits) - 1);
            comp.push_back(static_cast<uint8_t>(v));
            if (c.bits > 8)
                comp.push_back(static_cast<uint8_t>(v >> 8));
        }
        // raw holds the planes one after another, as opj_compress reads them; comps keeps them
        // apart for the comparison.
        raw.insert(raw.end(), comp.begin(), comp.end());
        comps.push_back(comp);
    }
    const auto in = temp_path(std::string(c.name) + ".rawl");
    const auto out = temp_path(std::string(c.name) + "." + c.ext);
    kvtest::write_file(in, raw);
    // The raw input has no header, so -F describes it. For Yuv420 it reads
    // 16,10,3,8,u@1x1:2x2:2x2: width, height, components, bits, unsigned, subsampling.
    ASSERT_TRUE(kvtest::run_tool("opj_compress", "-i " + in.string() + " -o " + out.string() + " -F " +
                                                     std::to_string(kW) + "," + std::to_string(kH) + "," +
                                                     std::to_string(c.comps) + "," + std::to_string(c.bits) + ",u" +
                                                     c.sub + " -n 3 >/dev/null"));
    const auto dec = decode({kvtest::read_file(out)});
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    ASSERT_EQ(dec.size(), 1u);
    ASSERT_GT(dec[0].ret, 0);
    ASSERT_EQ(dec[0].fmt, c.expected) << mx_get_pix_fmt_name(dec[0].fmt);
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(c.expected);
    for (int i = 0; i < c.comps; i++) {
        // Samples of a deeper format are shifted up to its depth.
        const int shift = depth(d->comp[i]) - c.bits;
        Bytes want;
        for (size_t k = 0; k < comps[static_cast<size_t>(i)].size(); k += c.bits > 8 ? 2 : 1) {
            unsigned v = comps[static_cast<size_t>(i)][k];
            if (c.bits > 8)
                v |= comps[static_cast<size_t>(i)][k + 1] << 8;
            // For Gray12 the shift is 16 - 12 = 4, so 0xABC becomes 0xABC0. Where the depths agree
            // it is 0 and the value stays as it is.
            v <<= shift;
            want.push_back(static_cast<uint8_t>(v));
            if (depth(d->comp[i]) > 8)
                want.push_back(static_cast<uint8_t>(v >> 8));
        }
        EXPECT_EQ(dec[0].components[static_cast<size_t>(i)], want) << "component " << i;
    }
}

// Three components without subsampling are expected back as RGB, with subsampling as YUV. Both
// file types occur, as jp2 wraps the codestream in boxes and j2k is the bare codestream.
INSTANTIATE_TEST_SUITE_P(
    Files, J2kCompressTest,
    ::testing::Values(CompressCase{"Gray8", 1, 8, "@1x1", 1, 1, "jp2", MX_PIX_FMT_GRAY8},
                      CompressCase{"Gray12", 1, 12, "@1x1", 1, 1, "jp2", MX_PIX_FMT_GRAY16LE},
                      CompressCase{"Gray16", 1, 16, "@1x1", 1, 1, "j2k", MX_PIX_FMT_GRAY16LE},
                      CompressCase{"Rgb8", 3, 8, "@1x1:1x1:1x1", 1, 1, "jp2", MX_PIX_FMT_RGB24},
                      CompressCase{"Rgba8", 4, 8, "@1x1:1x1:1x1:1x1", 1, 1, "jp2", MX_PIX_FMT_RGBA},
                      CompressCase{"Rgb10", 3, 10, "@1x1:1x1:1x1", 1, 1, "jp2", MX_PIX_FMT_RGB48LE},
                      CompressCase{"Yuv420", 3, 8, "@1x1:2x2:2x2", 2, 2, "jp2", MX_PIX_FMT_YUV420P},
                      CompressCase{"Yuv420Raw", 3, 8, "@1x1:2x2:2x2", 2, 2, "j2k", MX_PIX_FMT_YUV420P},
                      CompressCase{"Yuv422p10", 3, 10, "@1x1:2x1:2x1", 2, 1, "jp2", MX_PIX_FMT_YUV422P10LE},
                      CompressCase{"Yuv420p16", 3, 16, "@1x1:2x2:2x2", 2, 2, "j2k", MX_PIX_FMT_YUV420P16LE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(J2kTest, OptionsReachTheCodestream)
{
    const Picture pic(MX_PIX_FMT_YUV444P, 32, 32, 3);
    const Bytes j2k = encode(pic, {{"format", "j2k"}, {"numresolution", "3"}, {"prog_order", "rpcl"},
                                   {"numlayers", "2"}});
    ASSERT_FALSE(j2k.empty());
    EXPECT_EQ(j2k[0], 0xFF);
    EXPECT_EQ(j2k[1], 0x4F) << "a raw codestream starts with SOC";
    const auto file = temp_path("opts.j2k");
    kvtest::write_file(file, j2k);
    std::string dump;
    kvtest::run_tool("opj_dump", "-i " + file.string(), &dump);
    std::filesystem::remove(file);
    EXPECT_NE(dump.find("numresolutions=3"), std::string::npos) << dump;
    // The progression orders are numbered from 0 as LRCP, RLCP, RPCL, so rpcl shows as 2.
    EXPECT_NE(dump.find("prg=0x2"), std::string::npos) << dump;
    EXPECT_NE(dump.find("numlayers=2"), std::string::npos) << dump;
}

TEST_F(J2kTest, FrameThreadsGiveTheSamePictures)
{
    std::vector<Bytes> packets;
    // Seeds 40 to 45 give six different pictures, so a changed order would show. Six are also more
    // than the four threads, so pictures come back both during the feeding and in the drain.
    for (int i = 0; i < 6; i++)
        packets.push_back(encode(Picture(MX_PIX_FMT_YUV420P, 17, 13, 40u + static_cast<uint32_t>(i)), {}));
    const auto one = decode(packets, 1);
    const auto four = decode(packets, 4);
    ASSERT_EQ(one.size(), 6u);
    ASSERT_EQ(four.size(), 6u);
    for (size_t i = 0; i < one.size(); i++)
        EXPECT_EQ(one[i].components, four[i].components) << "picture " << i;
}

TEST_F(J2kTest, DamagedPacketsAreRefused)
{
    const Bytes good = encode(Picture(MX_PIX_FMT_RGB24, 16, 16, 5), {{"format", "j2k"}});
    ASSERT_GT(good.size(), 40u);
    std::mt19937 rng(77);
    // Entry 0 is an empty packet whose result is not checked below. The others are a bare start of
    // a codestream and the good stream cut at 20 bytes and at half its length.
    std::vector<Bytes> bad = {Bytes{}, Bytes{0xFF, 0x4F, 0xFF, 0x51}, Bytes(good.begin(), good.begin() + 20),
                              Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2))};
    // The header of a jp2c box with length 0 and then 30 bytes of codestream, without the
    // signature box that opens a JP2 file.
    Bytes jp2c = {0, 0, 0, 0, 'j', 'p', '2', 'c'};
    jp2c.insert(jp2c.end(), good.begin(), good.begin() + 30);
    bad.push_back(jp2c);
    for (int i = 0; i < 10; i++) {
        Bytes noise(12 + rng() % 200);
        for (auto &b : noise)
            b = static_cast<uint8_t>(rng());
        // The odd rounds, five of ten, get a plausible start, so that the decoder can go further
        // into the noise before it fails.
        if (i % 2)
            std::copy(good.begin(), good.begin() + 4, noise.begin()); // SOC and SIZ's marker
        bad.push_back(noise);
    }
    // Flipped bits can cancel out or do no harm, so this packet may still decode. It is added last
    // because the loop over the results stops before the last one.
    Bytes flipped = good;
    for (int k = 0; k < 30; k++)
        flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    bad.push_back(flipped);

    LogCapture log;
    const auto out = decode(bad);
    ASSERT_EQ(out.size(), bad.size());
    EXPECT_LT(out[1].ret, 0);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Packet of 4 bytes is too short for a JPEG 2000 picture\n"));
    for (size_t i = 2; i + 1 < out.size(); i++)
        EXPECT_LT(out[i].ret, 0) << "packet " << i;
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Error decoding codestream.\n"));
}

TEST_F(J2kTest, RefusesShortLines)
{
    Picture pic(MX_PIX_FMT_GRAY8, 16, 4, 1);
    // The buffer really has 16 + 16 = 32 bytes per line; claiming 8 makes linesize too small for a
    // width of 16 without touching the memory itself.
    pic.frame.linesize[0] = 8;
    LogCapture log;
    const MxCodec *codec = mxcodec_find_encoder_by_name("libopenjpeg");
    ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->width = 16;
    ctx->height = 4;
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    ctx->time_base = mx_make_q(1, 25);
    // Opening succeeds, as line sizes belong to the frame and are first seen when encoding. The
    // encode helper is not used because it expects a packet.
    ASSERT_EQ(mxcodec_open2(ctx.get(), codec, nullptr), 0);
    MxPacket pkt{};
    mx_init_packet(&pkt);
    int got = 0;
    EXPECT_LT(mxcodec_encode_video2(ctx.get(), &pkt, &pic.frame, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Error: frame's linesize is too small for the image\n"));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Could not copy the frame data to the internal image buffer\n"));
}

TEST_F(J2kTest, RefusesOtherFormats)
{
    int ret = 0;
    // An empty result alone could also mean a missing packet, so the return code is checked too,
    // to show that open refused the format.
    EXPECT_TRUE(encode(Picture(MX_PIX_FMT_NV12, 8, 8, 1), {}, &ret).empty());
    EXPECT_LT(ret, 0);
}

} // namespace
