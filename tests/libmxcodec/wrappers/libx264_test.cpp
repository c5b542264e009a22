// The libx264 and libx264rgb encoders: options as x264 reports them in its
// "Encoding settings" SEI and its SPS, draining, global headers, two-pass
// rate control, refusals, and the bitstream checked against libopenh264 and
// x264's own reconstruction ("dump-yuv").
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <x264.h>
}

#include "libmxcodec/codec.h"
#include "libmxcodec/wrappers/libx264_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"
#include "openh264_reference.h"
#include "test_support.h"

// LeakSanitizer's interface, present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
// Weak declarations resolve to a null address when no sanitizer runtime is linked, so a caller has
// to test the function's address before calling it, as the refusal test does.
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

using kvtest::ContextPtr;
using kvtest::LogCapture;
using Options = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// The process id keeps test processes that run side by side out of each other's files. Within one
// process the same name gives the same path, so each test picks its own name and removes the file
// itself.
std::filesystem::path temp_path(const std::string &name)
{
    return std::filesystem::temp_directory_path() / ("kvx264-" + std::to_string(getpid()) + "-" + name);
}

// A file that cannot be opened reads as empty instead of raising an error. Callers notice through
// the sizes they check afterwards, for instance the number of frames cut from a dump.
Bytes read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Plane sizes of the formats the tests feed.
struct Layout {
    int nb_planes;
    // Width counts bytes and not pixels, so packed RGB has three times the picture width here.
    // Entries past nb_planes are zero or unused.
    int width[3], height[3]; // in bytes and lines
};

// Chroma halves use integer division, so 176x144 in 4:2:0 gives planes of 176x144, 88x72 and
// 88x72. Any format without a case of its own is treated as one packed plane of three bytes per
// pixel.
Layout layout_of(int fmt, int w, int h)
{
    switch (fmt) {
    case MX_PIX_FMT_YUV420P:
    case MX_PIX_FMT_YUVJ420P:
        return {3, {w, w / 2, w / 2}, {h, h / 2, h / 2}};
    case MX_PIX_FMT_YUV422P:
        return {3, {w, w / 2, w / 2}, {h, h, h}};
    case MX_PIX_FMT_YUV444P:
        return {3, {w, w, w}, {h, h, h}};
    case MX_PIX_FMT_NV12:
        // The second plane interleaves both chroma components, so its lines hold as many bytes as
        // a luma line while their number is halved.
        return {2, {w, w, 0}, {h, h / 2, 0}};
    default: // rgb24, bgr24
        return {1, {3 * w, 0, 0}, {h, 0, 0}};
    }
}

// A picture whose content moves from one index to the next, with seeded
// noise; lines carry 32 bytes of padding so that strides are honoured.
struct Picture {
    // The frame points into the planes vectors and into itself through extended_data. A copied or
    // moved Picture would leave those pointers aimed at the old object, so the tests build it in
    // place and keep it alive during the encode call.
    Layout layout{};
    Bytes planes[3];
    MxFrame frame{};

    Picture(int fmt, int w, int h, int index, uint32_t seed = 1) : layout(layout_of(fmt, w, h))
    {
        mxcodec_get_frame_defaults(&frame);
        // The generator starts from seed and index alone, so building a Picture again with the
        // same arguments gives identical bytes. The lossless and PSNR tests rely on this to
        // recreate their source after encoding.
        uint32_t state = seed * 2654435761u + static_cast<uint32_t>(index) * 40503u + 1;
        for (int p = 0; p < layout.nb_planes; p++) {
            // The padding stays zero after the assign below. An encoder that took the width for
            // the stride would read these zeros and shear the picture, which the comparisons with
            // the reconstruction would show.
            const int stride = layout.width[p] + 32;
            planes[p].assign(static_cast<size_t>(stride) * layout.height[p], 0);
            for (int y = 0; y < layout.height[p]; y++)
                for (int x = 0; x < layout.width[p]; x++) {
                    state = state * 1664525u + 1013904223u;
                    // The top four bits give 0 to 15, so the noise runs from -8 to 7.
                    const int noise = static_cast<int>(state >> 28) - 8;
                    // The pattern shifts three samples to the left with each index, which gives
                    // motion search something to find. The modulo and offset give 28 to 227 and
                    // the noise widens that to 20 to 234, so the clamp does not flatten anything.
                    const int v = ((x + 3 * index) * (p + 2) + y * (3 - p) + 40 * p) % 200 + 28 + noise;
                    planes[p][static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
            frame.data[p] = planes[p].data();
            frame.linesize[p] = stride;
        }
        frame.extended_data = frame.data;
        // With the 1/25 time base set in open(), one tick is one picture, so timestamps can be
        // compared directly with picture indices.
        frame.pts = index;
    }

    // The plane as it is without padding.
    Bytes plane(int p) const
    {
        Bytes out;
        // Lines are copied one at a time because they lie a stride apart. A 176-byte luma line
        // starts every 208 bytes, and the 32 bytes in between are left out.
        const int stride = frame.linesize[p];
        for (int y = 0; y < layout.height[p]; y++)
            out.insert(out.end(), planes[p].begin() + static_cast<ptrdiff_t>(y) * stride,
                       planes[p].begin() + static_cast<ptrdiff_t>(y) * stride + layout.width[p]);
        return out;
    }
};

struct Packet {
    // A copy of the payload, so packets stay usable after the MxPacket is freed and after the
    // encoder is closed.
    Bytes data;
    int64_t pts, dts;
    bool key;
};

struct Encoding {
    int open_ret = 0;
    // The context is kept even when the open fails, so that a test can still examine it. Resetting
    // it closes the encoder, which several tests do early to get finished files or the closing log
    // lines.
    ContextPtr ctx;
    std::vector<Packet> packets;
    int drained = 0; // packets that came from calls without a picture
};

class X264Test : public ::testing::Test {
protected:
    // Encoders are looked up by name, so registration has to come before the first test. The
    // parameterized fixtures inherit this and run it for their own suites too.
    static void SetUpTestSuite() { mxcodec_register_all(); }

    // Builds a context with the fixed fields every encoder needs, hands the options over as a
    // dictionary and opens it. A failing open is not a test failure here: the result goes into
    // open_ret and the caller decides what it expected.
    static Encoding open(const char *name, int fmt, int w, int h, const Options &opts)
    {
        Encoding run;
        const MxCodec *codec = mxcodec_find_encoder_by_name(name);
        EXPECT_NE(codec, nullptr) << name;
        run.ctx.reset(mxcodec_alloc_context3(codec));
        run.ctx->width = w;
        run.ctx->height = h;
        run.ctx->pix_fmt = fmt;
        run.ctx->time_base = mx_make_q(1, 25);
        MxDictionary *dict = nullptr;
        for (const auto &[k, v] : opts)
            mx_dict_set(&dict, k.c_str(), v.c_str(), 0);
        run.open_ret = mxcodec_open2(run.ctx.get(), codec, &dict);
        // Entries left in the dictionary are options that nobody recognised, so a misspelt name in
        // a test table shows up here. The check also runs when the open is refused.
        EXPECT_EQ(mx_dict_count(dict), 0) << "an option was not taken";
        mx_dict_free(&dict);
        return run;
    }

    static void take(Encoding &run, MxPacket &pkt)
    {
        // The bytes must be copied before the packet is freed on the next line. The key flag is
        // reduced to a bool because no test looks at the other flags.
        run.packets.push_back({Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, pkt.dts, (pkt.flags & MX_PKT_FLAG_KEY) != 0});
        mx_free_packet(&pkt);
    }

    // Encodes frames pictures (from first on), then drains.
    static void encode(Encoding &run, int frames, int first = 0, uint32_t seed = 1)
    {
        // ASSERT macros need a function returning void, so results go into run and not into a
        // return value. A failed ASSERT leaves just this function, and the caller goes on with the
        // packets gathered so far.
        MxCodecContext *ctx = run.ctx.get();
        for (int i = first; i < first + frames; i++) {
            // The picture's buffers end with this iteration while its packet may come out much
            // later, so the test relies on the encoder keeping its own copy of whatever it delays.
            Picture pic(ctx->pix_fmt, ctx->width, ctx->height, i, seed);
            MxPacket pkt{};
            mx_init_packet(&pkt);
            int got = 0;
            // Success with got still 0 is normal: the encoder has taken the picture and holds it
            // back for lookahead or reordering.
            ASSERT_EQ(mxcodec_encode_video2(ctx, &pkt, &pic.frame, &got), 0);
            if (got)
                take(run, pkt);
        }
        // A null picture asks for delayed output, one packet per call, until got stays 0. The
        // bound turns an encoder that keeps producing into a test failure instead of a hang.
        for (int guard = 0; guard < 1000; guard++) {
            MxPacket pkt{};
            mx_init_packet(&pkt);
            int got = 0;
            ASSERT_EQ(mxcodec_encode_video2(ctx, &pkt, nullptr, &got), 0);
            if (!got)
                return;
            take(run, pkt);
            run.drained++;
        }
        FAIL() << "draining does not end";
    }

    // Opens and, if that worked, encodes and drains. After a failed open the run comes back
    // without packets, so callers check open_ret or the packet count before they use the contents.
    static Encoding encode_run(const char *name, int fmt, int w, int h, const Options &opts, int frames)
    {
        Encoding run = open(name, fmt, w, h, opts);
        EXPECT_EQ(run.open_ret, 0) << "open failed";
        if (run.open_ret == 0)
            encode(run, frames);
        return run;
    }
};

// The NAL units of an Annex B stream, start codes removed.
std::vector<std::pair<size_t, size_t>> nal_units(const Bytes &s)
{
    // Each entry is the offset just after a 00 00 01 code. In 00 00 00 01 67 AA 00 00 00 01 68 the
    // starts are 4 and 10, which gives the units (4, 2) and (10, 1).
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own increment this steps over the whole start code.
            i += 2;
        }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        // A four-byte start code leaves its leading zero at the end of the unit before it, and
        // zero padding may follow a unit as well. H.264 does not let a NAL unit end in a zero
        // byte, so trimming cannot remove payload.
        while (end > starts[k] && s[end - 1] == 0)
            end--;
        units.emplace_back(starts[k], end - starts[k]);
    }
    return units;
}

// The low five bits of a unit's first byte are its type, so 0x67 gives 7. The tests use 6 for SEI,
// 7 for SPS and 8 for PPS. An empty unit has no such byte and is skipped.
std::vector<int> nal_types(const Bytes &s)
{
    std::vector<int> types;
    for (auto [pos, len] : nal_units(s))
        if (len)
            types.push_back(s[pos] & 0x1F);
    return types;
}

// Extradata goes first because with global headers the parameter sets are found there and a
// decoder needs them before the first picture. The context must still be held, so call this before
// resetting it.
Bytes whole_stream(const Encoding &run)
{
    Bytes s(run.ctx->extradata, run.ctx->extradata + run.ctx->extradata_size);
    for (const Packet &p : run.packets)
        s.insert(s.end(), p.data.begin(), p.data.end());
    return s;
}

// x264's "Encoding settings": the "options:" part of its SEI banner, as
// name=value pairs.
std::map<std::string, std::string> encoding_settings(const Bytes &stream)
{
    std::map<std::string, std::string> out;
    const std::string text(stream.begin(), stream.end());
    // The search runs over the raw bytes, which works because the SEI carries its settings as
    // plain text. Without the marker the result is an empty map.
    const size_t at = text.find(" - options: ");
    if (at == std::string::npos)
        return out;
    // 12 is the length of the marker with its leading and trailing space.
    const size_t begin = at + 12;
    // The text ends at a NUL. If there were none, the length below would be huge and substr would
    // take everything up to the end of the stream.
    const size_t end = text.find('\0', begin);
    std::string opts = text.substr(begin, end - begin);
    size_t pos = 0;
    while (pos < opts.size()) {
        size_t sp = opts.find(' ', pos);
        if (sp == std::string::npos)
            sp = opts.size();
        const std::string item = opts.substr(pos, sp - pos);
        // The split is at the first equals sign, so deblock=1:0:0 becomes the name deblock and the
        // value 1:0:0. Words without an equals sign are dropped.
        const size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
        pos = sp + 1;
    }
    return out;
}

// profile_idc and level_idc of the first SPS (ITU-T H.264 7.3.2.1.1).
std::pair<int, int> profile_level(const Bytes &s)
{
    // Byte 0 is the NAL header, byte 1 profile_idc, byte 2 the constraint flags and byte 3
    // level_idc, so level 3.1 reads as 31. Without an SPS the result is -1, which equals none of
    // the expected values.
    for (auto [pos, len] : nal_units(s))
        if (len >= 4 && (s[pos] & 0x1F) == 7)
            return {s[pos + 1], s[pos + 3]};
    return {-1, -1};
}

// ---------------------------------------------------------------------------

TEST_F(X264Test, RecordsAreRegisteredInOrderWithTheirFormats)
{
    const MxCodec *x264 = mxcodec_find_encoder_by_name("libx264");
    const MxCodec *rgb = mxcodec_find_encoder_by_name("libx264rgb");
    ASSERT_NE(x264, nullptr);
    ASSERT_NE(rgb, nullptr);
    // Both encoders produce H.264, so a lookup by codec id has to settle on one. This pins it to
    // libx264, and the next pointer below pins libx264rgb directly behind it.
    EXPECT_EQ(mxcodec_find_encoder(MX_CODEC_ID_H264), x264);
    EXPECT_EQ(x264->next, rgb);
    EXPECT_STREQ(x264->long_name, "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
    EXPECT_STREQ(rgb->long_name, "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 RGB");
    EXPECT_EQ(x264->capabilities, 0x8020);
    EXPECT_EQ(rgb->capabilities, 0x20);
    EXPECT_STREQ(x264->priv_class->class_name, "libx264");
    EXPECT_STREQ(rgb->priv_class->class_name, "libx264rgb");
    // Format lists end with -1, and a null list reads as empty. The vectors compare in order, so a
    // change in the order of the formats fails as well.
    auto list = [](const int *f) {
        std::vector<int> v;
        while (f && *f != -1)
            v.push_back(*f++);
        return v;
    };
    EXPECT_EQ(list(x264->pix_fmts), (std::vector<int>{MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUVJ420P, MX_PIX_FMT_YUV422P,
                                                     MX_PIX_FMT_YUV444P}));
    EXPECT_EQ(list(rgb->pix_fmts), (std::vector<int>{MX_PIX_FMT_BGR24, MX_PIX_FMT_RGB24}));
}

// One option (or a few) and what x264 reports for it.
struct SettingCase {
    // The label becomes part of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char *label;
    const char *codec;
    int fmt;
    Options options;
    // Values are compared as text and must be spelled the way x264 prints them: a crf of 23 is
    // expected as 23.0. Fields not listed here are not checked.
    std::map<std::string, std::string> settings; // expected "Encoding settings" fields
    int profile_idc = 0, level_idc = 0;         // expected SPS values, 0 = any
};

// GoogleTest prints a parameter with this operator, so a failure shows the label and not a dump of
// the struct's bytes.
std::ostream &operator<<(std::ostream &os, const SettingCase &c)
{
    return os << c.label;
}

class X264Settings : public X264Test, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(X264Settings, ReachTheEncoder)
{
    const SettingCase &c = GetParam();
    // The settings are read from the finished stream, so a case passes when the option got through
    // the wrapper into x264, not merely when the wrapper stored it.
    Encoding run = encode_run(c.codec, c.fmt, 176, 144, c.options, 6);
    ASSERT_EQ(run.open_ret, 0);
    const Bytes stream = whole_stream(run);
    const auto settings = encoding_settings(stream);
    // Without this check a missing SEI would look like a wrong option, or would pass unnoticed in
    // cases that list no settings.
    ASSERT_FALSE(settings.empty()) << "no Encoding settings in the stream";
    for (const auto &[k, v] : c.settings) {
        auto it = settings.find(k);
        ASSERT_NE(it, settings.end()) << k;
        EXPECT_EQ(it->second, v) << k;
    }
    const auto [profile, level] = profile_level(stream);
    if (c.profile_idc) {
        EXPECT_EQ(profile, c.profile_idc);
    }
    if (c.level_idc) {
        EXPECT_EQ(level, c.level_idc);
    }
}

// Names on the option side follow the wrapper and those on the settings side follow x264, so
// aq-mode is found again as aq. Reported values can also carry more: a deblock of -2:-1 returns as
// 1:-2:-1, with the filter switch in front, and a rate of 300k returns as 300 because x264 counts
// in kilobits. Lossless 4:2:0 expects profile 244 because qp 0 needs High 4:4:4 Predictive.
const SettingCase kSettingCases[] = {
    // The default preset is "medium", which replaces the context's
    // i_qfactor, b_qfactor, chromaoffset and loop-filter flag.
    {"defaults_are_medium", "libx264", MX_PIX_FMT_YUV420P,
     {{"i_qfactor", "0.5"}, {"b_qfactor", "2"}, {"chromaoffset", "4"}},
     {{"rc", "crf"}, {"crf", "23.0"}, {"bframes", "3"}, {"ref", "3"}, {"subme", "7"}, {"ip_ratio", "1.40"},
      {"chroma_qp_offset", "-2"}, {"deblock", "1:0:0"}},
     100},
    {"preset_ultrafast", "libx264", MX_PIX_FMT_YUV420P, {{"preset", "ultrafast"}},
     {{"cabac", "0"}, {"subme", "0"}, {"bframes", "0"}, {"deblock", "0:0:0"}}, 66},
    {"preset_veryslow", "libx264", MX_PIX_FMT_YUV420P, {{"preset", "veryslow"}}, {{"subme", "10"}, {"me", "umh"}}},
    {"tune_zerolatency", "libx264", MX_PIX_FMT_YUV420P, {{"tune", "zerolatency"}},
     {{"bframes", "0"}, {"mbtree", "0"}, {"sliced_threads", "1"}}},
    {"tune_film", "libx264", MX_PIX_FMT_YUV420P, {{"tune", "film"}}, {{"deblock", "1:-1:-1"}, {"psy_rd", "1.00:0.15"}}},
    {"crf", "libx264", MX_PIX_FMT_YUV420P, {{"crf", "18.5"}}, {{"rc", "crf"}, {"crf", "18.5"}}},
    {"qp", "libx264", MX_PIX_FMT_YUV420P, {{"qp", "20"}}, {{"rc", "cqp"}, {"qp", "20"}}},
    {"context_crf_with_private_crf", "libx264", MX_PIX_FMT_YUV420P,
     {{"crf", "23"}, {"cqp", "-1"}}, {{"rc", "crf"}, {"crf", "23.0"}}},
    {"context_cqp", "libx264", MX_PIX_FMT_YUV420P, {{"cqp", "30"}}, {{"rc", "cqp"}, {"qp", "30"}}},
    {"bitrate", "libx264", MX_PIX_FMT_YUV420P, {{"b", "300k"}}, {{"rc", "abr"}, {"bitrate", "300"}}},
    {"vbv", "libx264", MX_PIX_FMT_YUV420P, {{"maxrate", "1000k"}, {"bufsize", "2000k"}},
     {{"vbv_maxrate", "1000"}, {"vbv_bufsize", "2000"}}},
    {"gop", "libx264", MX_PIX_FMT_YUV420P, {{"g", "50"}, {"keyint_min", "5"}}, {{"keyint", "50"}, {"keyint_min", "5"}}},
    {"bframes_and_refs", "libx264", MX_PIX_FMT_YUV420P, {{"bf", "1"}, {"refs", "2"}}, {{"bframes", "1"}, {"ref", "2"}}},
    {"context_fields", "libx264", MX_PIX_FMT_YUV420P,
     {{"qmin", "12"}, {"qmax", "40"}, {"qdiff", "3"}, {"me_method", "umh"}, {"subq", "5"}, {"me_range", "24"},
      {"trellis", "0"}, {"coder", "vlc"}, {"sc_threshold", "10"}},
     {{"qpmin", "12"}, {"qpmax", "40"}, {"qpstep", "3"}, {"me", "umh"}, {"subme", "5"}, {"me_range", "24"},
      {"trellis", "0"}, {"cabac", "0"}, {"scenecut", "10"}}},
    {"x264opts_pairs_and_bare_names", "libx264", MX_PIX_FMT_YUV420P, {{"x264opts", "me=dia:no-8x8dct:weightb"}},
     {{"me", "dia"}, {"8x8dct", "0"}, {"weightb", "1"}}},
    {"threads", "libx264", MX_PIX_FMT_YUV420P, {{"threads", "3"}}, {{"threads", "3"}, {"sliced_threads", "0"}}},
    {"slice_threads", "libx264", MX_PIX_FMT_YUV420P, {{"threads", "2"}, {"thread_type", "slice"}},
     {{"threads", "2"}, {"sliced_threads", "1"}}},
    {"slices", "libx264", MX_PIX_FMT_YUV420P, {{"slices", "4"}}, {{"slices", "4"}}},
    {"private_tuning", "libx264", MX_PIX_FMT_YUV420P,
     {{"aq-mode", "none"}, {"psy-rd", "0.5:0.2"}, {"deblock", "-2:-1"}, {"mbtree", "1"}, {"rc-lookahead", "10"},
      {"b-pyramid", "strict"}, {"direct-pred", "temporal"}, {"weightp", "simple"}, {"mixed-refs", "0"},
      {"8x8dct", "0"}, {"b-bias", "5"}},
     {{"aq", "1:0.00"}, {"psy_rd", "0.50:0.20"}, {"deblock", "1:-2:-1"}, {"mbtree", "1"}, {"rc_lookahead", "10"},
      {"b_pyramid", "1"}, {"direct", "2"}, {"weightp", "1"}, {"mixed_ref", "0"}, {"8x8dct", "0"}, {"b_bias", "5"}}},
    {"profile_baseline", "libx264", MX_PIX_FMT_YUV420P, {{"profile", "baseline"}},
     {{"cabac", "0"}, {"bframes", "0"}, {"8x8dct", "0"}}, 66},
    {"profile_main_level", "libx264", MX_PIX_FMT_YUV420P, {{"profile", "main"}, {"level", "3.1"}}, {}, 77, 31},
    {"level_idc_number", "libx264", MX_PIX_FMT_YUV420P, {{"level", "40"}}, {}, 0, 40},
    {"high422", "libx264", MX_PIX_FMT_YUV422P, {}, {}, 122},
    {"high444", "libx264", MX_PIX_FMT_YUV444P, {}, {}, 244},
    {"lossless", "libx264", MX_PIX_FMT_YUV420P, {{"qp", "0"}}, {{"qp", "0"}}, 244},
    // libx264rgb has no threads of its own: the framework's choice (one) holds.
    {"rgb_threads", "libx264rgb", MX_PIX_FMT_BGR24, {{"threads", "4"}}, {{"threads", "1"}}, 244},
};

INSTANTIATE_TEST_SUITE_P(Options, X264Settings, ::testing::ValuesIn(kSettingCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(X264Test, BufferFillFollowsOccupancyOnlyWithinTheBuffer)
{
    struct Case {
        const char *occupancy;
        float expected;
    };
    // The fallback value is asked of the library itself, so the test does not depend on a number
    // written down here.
    x264_param_t defaults;
    x264_param_default(&defaults);
    // With a buffer of 1000000 bits, an occupancy of 500000 is the fraction 0.5. An occupancy of
    // 2000000 lies beyond the buffer, so x264's own default is expected to remain.
    for (const Case c : {Case{"2000000", defaults.rc.f_vbv_buffer_init}, Case{"500000", 0.5f}}) {
        Encoding run = open("libx264", MX_PIX_FMT_YUV420P, 176, 144,
                       {{"maxrate", "1000k"}, {"bufsize", "1000000"}, {"rc_init_occupancy", c.occupancy}});
        ASSERT_EQ(run.open_ret, 0);
        x264_param_t p;
        // Reads the parameters back from the live encoder behind the wrapper, which needs an open
        // context.
        x264_encoder_parameters(kv_libx264_handle(run.ctx.get()), &p);
        EXPECT_FLOAT_EQ(p.rc.f_vbv_buffer_init, c.expected) << c.occupancy;
    }
}

// The aspect ratio is reduced at the open; field order and a changed aspect
// ratio reach x264 through reconfiguration with the pictures.
TEST_F(X264Test, FieldOrderAndAspectRatioFollowThePictures)
{
    Encoding run = open("libx264", MX_PIX_FMT_YUV420P, 176, 144, {{"flags", "+ildct"}, {"preset", "veryfast"}});
    ASSERT_EQ(run.open_ret, 0);
    x264_param_t p;
    x264_encoder_parameters(kv_libx264_handle(run.ctx.get()), &p);
    EXPECT_EQ(p.b_interlaced, 1);
    // Set after the open, as a caller whose source changes does.
    run.ctx->sample_aspect_ratio = mx_make_q(4, 6);
    // The run is not drained, because the test is about the encoder's parameters and not about its
    // packets.
    for (int i = 0; i < 30; i++) {
        Picture pic(MX_PIX_FMT_YUV420P, 176, 144, i);
        pic.frame.top_field_first = 1;
        pic.frame.interlaced_frame = 1;
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        ASSERT_EQ(mxcodec_encode_video2(run.ctx.get(), &pkt, &pic.frame, &got), 0);
        if (got)
            take(run, pkt);
    }
    // The struct is a snapshot, so it has to be fetched again to show what the pictures changed.
    x264_encoder_parameters(kv_libx264_handle(run.ctx.get()), &p);
    EXPECT_EQ(p.b_tff, 1);
    // The wrapper passes 4:6 as it stands; x264 reduces it.
    EXPECT_EQ(p.vui.i_sar_width, 2);
    EXPECT_EQ(p.vui.i_sar_height, 3);
}

TEST_F(X264Test, AspectRatioIsReducedAtTheOpen)
{
    // The context is set up by hand because open() offers no way to set an aspect ratio before the
    // encoder is opened.
    const MxCodec *codec = mxcodec_find_encoder_by_name("libx264");
    ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->width = 176;
    ctx->height = 144;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    ctx->time_base = mx_make_q(1, 25);
    // 24:22 has the common divisor 2, hence the 12:11 expected below.
    ctx->sample_aspect_ratio = mx_make_q(24, 22);
    ASSERT_EQ(mxcodec_open2(ctx.get(), codec, nullptr), 0);
    x264_param_t p;
    x264_encoder_parameters(kv_libx264_handle(ctx.get()), &p);
    EXPECT_EQ(p.vui.i_sar_width, 12);
    EXPECT_EQ(p.vui.i_sar_height, 11);
}

TEST_F(X264Test, DrainingReturnsEveryPictureThenNothing)
{
    Encoding run = encode_run("libx264", MX_PIX_FMT_YUV420P, 176, 144, {{"bf", "2"}, {"preset", "fast"}}, 12);
    ASSERT_EQ(run.packets.size(), 12u);
    // Proves that the encoder did hold pictures back. Otherwise the test would pass without
    // exercising the drain.
    EXPECT_GT(run.drained, 0);
    EXPECT_EQ(run.ctx->has_b_frames, 2); // B-frames with the default pyramid
    std::vector<int64_t> pts;
    for (size_t i = 0; i < run.packets.size(); i++) {
        pts.push_back(run.packets[i].pts);
        if (i) {
            EXPECT_GT(run.packets[i].dts, run.packets[i - 1].dts);
        }
        // A picture cannot be shown before it is decoded, so with B-frames the decoding times have
        // to be shifted back far enough.
        EXPECT_LE(run.packets[i].dts, run.packets[i].pts);
    }
    EXPECT_TRUE(run.packets[0].key);
    // Packets arrive in coding order. Once sorted, twelve timestamps must be exactly 0 to 11,
    // which rules out both lost and doubled pictures.
    std::sort(pts.begin(), pts.end());
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(pts[static_cast<size_t>(i)], i);
    // Reordering must be visible: some packet comes before an earlier picture.
    bool reordered = false;
    for (size_t i = 1; i < run.packets.size(); i++)
        reordered |= run.packets[i].pts < run.packets[i - 1].pts;
    EXPECT_TRUE(reordered);

    // A drained encoder keeps answering with nothing.
    MxPacket pkt{};
    mx_init_packet(&pkt);
    // Starting at 1 makes the check below prove that the call itself cleared the value.
    int got = 1;
    EXPECT_EQ(mxcodec_encode_video2(run.ctx.get(), &pkt, nullptr, &got), 0);
    EXPECT_EQ(got, 0);

    // The coded picture follows the packets.
    ASSERT_NE(run.ctx->coded_frame, nullptr);
    EXPECT_GT(run.ctx->coded_frame->quality, 0);

    // libopenh264 decodes B-frames inexactly; still every picture comes out,
    // cleanly and with its timestamp.
    kvtest::OpenH264Decoder dec;
    ASSERT_EQ(dec.error(), "");
    for (const Packet &p : run.packets)
        dec.decode(p.data, static_cast<uint64_t>(p.pts));
    // The decoder may still hold pictures for reordering, and without the flush the count below
    // would fall short.
    dec.flush();
    EXPECT_EQ(dec.failures(), 0);
    ASSERT_EQ(dec.pictures().size(), 12u);
    // Pictures leave the decoder in display order, so the timestamp has to equal the position even
    // though the packets were fed in coding order.
    for (size_t i = 0; i < dec.pictures().size(); i++)
        EXPECT_EQ(dec.pictures()[i].timestamp, i);
}

TEST_F(X264Test, GlobalHeaderPutsParameterSetsInExtradataAndTheBannerInTheFirstPacket)
{
    // Capturing starts before the encoder is opened so that lines logged during the open are
    // included.
    LogCapture log;
    Encoding run = encode_run("libx264", MX_PIX_FMT_YUV420P, 176, 144,
                         {{"flags", "+global_header"}, {"preset", "veryfast"}}, 5);
    ASSERT_EQ(run.open_ret, 0);
    const Bytes extradata(run.ctx->extradata, run.ctx->extradata + run.ctx->extradata_size);
    // Exactly an SPS followed by a PPS. The SEI with x264's banner must not be here, because it is
    // expected at the front of the first packet.
    EXPECT_EQ(nal_types(extradata), (std::vector<int>{7, 8}));
    ASSERT_EQ(run.packets.size(), 5u);
    const std::vector<int> first = nal_types(run.packets[0].data);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], 6);
    // Later packets may repeat neither the SEI nor the SPS, since the decoder already has both.
    for (size_t i = 1; i < run.packets.size(); i++) {
        const std::vector<int> types = nal_types(run.packets[i].data);
        EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0) << "packet " << i;
        EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << "packet " << i;
    }
    // The banner is logged whole, from its first letter.
    bool banner = false;
    // rfind with position 0 tests for a prefix, so a banner that lost its first characters would
    // not match.
    for (const auto &l : log.lines())
        banner |= l.level == MX_LOG_INFO && l.text.rfind("x264 - core 164", 0) == 0;
    EXPECT_TRUE(banner);

    // Without the flag the parameter sets come with the key frames and there is no extradata.
    Encoding plain = encode_run("libx264", MX_PIX_FMT_YUV420P, 176, 144, {{"preset", "veryfast"}}, 2);
    EXPECT_EQ(plain.ctx->extradata_size, 0);
    // at() throws on an empty list, which makes the test fail cleanly if no packet came out.
    const std::vector<int> types = nal_types(plain.packets.at(0).data);
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
}

// The reconstruction x264 writes with "dump-yuv": planar, display order.
std::vector<Bytes> reconstruction(const std::filesystem::path &path, size_t frame_size)
{
    // Cuts the dump into frames of frame_size bytes, which must not be zero or the loop would not
    // advance. An incomplete frame at the end is dropped, and callers catch that by checking the
    // count.
    const Bytes all = read_file(path);
    std::vector<Bytes> frames;
    for (size_t at = 0; at + frame_size <= all.size(); at += frame_size)
        frames.emplace_back(all.begin() + static_cast<ptrdiff_t>(at),
                            all.begin() + static_cast<ptrdiff_t>(at + frame_size));
    return frames;
}

struct BitstreamCase {
    // Serves as the test name and also as the dump's file name, which keeps the cases from
    // overwriting each other.
    const char *label;
    Options options;
};

class X264Bitstream : public X264Test, public ::testing::WithParamInterface<BitstreamCase> {};

// Without B-frames libopenh264 decodes exactly what x264 reconstructed.
TEST_P(X264Bitstream, DecodesToTheReconstruction)
{
    constexpr int W = 176, H = 144, N = 10;
    const auto dump = temp_path(std::string(GetParam().label) + ".yuv");
    // The parameter is shared and const, so the extra options go into a copy.
    Options opts = GetParam().options;
    opts.push_back({"bf", "0"});
    opts.push_back({"x264opts", "dump-yuv=" + dump.string()});
    Encoding run = encode_run("libx264", MX_PIX_FMT_YUV420P, W, H, opts, N);
    ASSERT_EQ(run.open_ret, 0);
    run.ctx.reset(); // closes the dump
    // One 4:2:0 frame is 176 * 144 * 3 / 2 = 38016 bytes. The dump is read after the reset above
    // because output still buffered in x264 would otherwise be missing.
    const auto recon = reconstruction(dump, W * H * 3 / 2);
    // Removed before the assertions so that a failing case leaves no file behind.
    std::filesystem::remove(dump);
    ASSERT_EQ(recon.size(), static_cast<size_t>(N));

    kvtest::OpenH264Decoder dec;
    ASSERT_EQ(dec.error(), "");
    for (const Packet &p : run.packets)
        dec.decode(p.data, static_cast<uint64_t>(p.pts));
    dec.flush();
    EXPECT_EQ(dec.failures(), 0);
    ASSERT_EQ(dec.pictures().size(), static_cast<size_t>(N));
    for (int i = 0; i < N; i++) {
        const auto &pic = dec.pictures()[static_cast<size_t>(i)];
        // The decoder's planes are joined in the order Y, U, V to match the layout of the dump.
        Bytes joined = pic.planes[0];
        joined.insert(joined.end(), pic.planes[1].begin(), pic.planes[1].end());
        joined.insert(joined.end(), pic.planes[2].begin(), pic.planes[2].end());
        // EXPECT_TRUE on the comparison keeps GoogleTest from printing tens of thousands of bytes
        // on a mismatch.
        EXPECT_TRUE(joined == recon[static_cast<size_t>(i)]) << "picture " << i;
    }
}

// An empty option list means the default entropy coder, CABAC. The intra-refresh case sets a key
// interval of 5 so that the refresh recurs within the ten pictures.
const BitstreamCase kBitstreamCases[] = {
    {"cabac", {}},
    {"cavlc", {{"coder", "vlc"}}},
    {"slices", {{"slices", "4"}}},
    {"intra_refresh", {{"intra-refresh", "1"}, {"g", "5"}}},
    {"aud", {{"aud", "1"}}},
    {"slice_threads", {{"threads", "3"}, {"thread_type", "slice"}}},
};

INSTANTIATE_TEST_SUITE_P(Modes, X264Bitstream, ::testing::ValuesIn(kBitstreamCases),
                         [](const auto &info) { return std::string(info.param.label); });

// At qp 0 the reconstruction is the source, plane for plane; libx264rgb's
// planes come back as G, B, R.
TEST_F(X264Test, LosslessReconstructionEqualsTheSourceForEveryFormat)
{
    constexpr int W = 64, H = 48, N = 3;
    struct Case {
        const char *codec;
        int fmt;
    };
    for (const Case c : {Case{"libx264", MX_PIX_FMT_YUV420P}, Case{"libx264", MX_PIX_FMT_YUVJ420P},
                         Case{"libx264", MX_PIX_FMT_YUV422P}, Case{"libx264", MX_PIX_FMT_YUV444P},
                         Case{"libx264rgb", MX_PIX_FMT_BGR24}, Case{"libx264rgb", MX_PIX_FMT_RGB24}}) {
        // Adds the format's name to failures inside the loop, where the line alone would not tell
        // which format broke.
        SCOPED_TRACE(mx_get_pix_fmt_name(c.fmt));
        const auto dump = temp_path(std::string("lossless-") + mx_get_pix_fmt_name(c.fmt) + ".yuv");
        Encoding run = encode_run(c.codec, c.fmt, W, H, {{"qp", "0"}, {"x264opts", "dump-yuv=" + dump.string()}}, N);
        ASSERT_EQ(run.open_ret, 0);
        run.ctx.reset();
        std::vector<Bytes> expected;
        for (int i = 0; i < N; i++) {
            // Uses the same index and default seed as encode(), so this is byte for byte the
            // picture the encoder was given.
            Picture pic(c.fmt, W, H, i);
            Bytes planar;
            if (pic.layout.nb_planes == 3) {
                for (int p = 0; p < 3; p++) {
                    const Bytes plane = pic.plane(p);
                    planar.insert(planar.end(), plane.begin(), plane.end());
                }
            } else {
                const Bytes packed = pic.plane(0);
                const bool bgr = c.fmt == MX_PIX_FMT_BGR24;
                // Offsets of G, B and R within a packed pixel: 1, 0, 2 for BGR24 and 1, 2, 0 for
                // RGB24. A BGR24 pixel 10, 20, 30 thus puts 20 in the first plane, 10 in the
                // second and 30 in the third.
                for (int component : {1, bgr ? 0 : 2, bgr ? 2 : 0}) // G, B, R
                    for (size_t px = 0; px < packed.size() / 3; px++)
                        planar.push_back(packed[px * 3 + static_cast<size_t>(component)]);
            }
            expected.push_back(planar);
        }
        // The frame size comes from the expected data because it depends on the format: 4608 bytes
        // for 64x48 in 4:2:0, 6144 in 4:2:2 and 9216 in 4:4:4 or RGB.
        const auto recon = reconstruction(dump, expected[0].size());
        std::filesystem::remove(dump);
        ASSERT_EQ(recon.size(), static_cast<size_t>(N));
        for (int i = 0; i < N; i++)
            EXPECT_TRUE(recon[static_cast<size_t>(i)] == expected[static_cast<size_t>(i)]) << "picture " << i;
    }
}

// Both inputs must have the same length and must not be empty. The error is normalised to a peak
// of 1, so planes that differ by one in every sample give about 48.13 dB.
double psnr(const Bytes &a, const Bytes &b)
{
    double sse = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    const double mse = sse / (255.0 * 255.0 * static_cast<double>(a.size()));
    // Identical planes would need the logarithm of zero, so they count as 100 dB.
    return mse <= 1e-10 ? 100 : -10 * std::log10(mse);
}

TEST_F(X264Test, LoggedPsnrMatchesTheIndependentDecoding)
{
    constexpr int W = 176, H = 144, N = 8;
    LogCapture log;
    // B-frames are off because libopenh264 decodes them inexactly, and its pictures would then
    // differ from the ones x264 measured.
    Encoding run = encode_run("libx264", MX_PIX_FMT_YUV420P, W, H,
                         {{"flags", "+psnr"}, {"ssim", "1"}, {"bf", "0"}, {"crf", "30"}}, N);
    ASSERT_EQ(run.open_ret, 0);
    kvtest::OpenH264Decoder dec;
    ASSERT_EQ(dec.error(), "");
    for (const Packet &p : run.packets)
        dec.decode(p.data, static_cast<uint64_t>(p.pts));
    dec.flush();
    ASSERT_EQ(dec.pictures().size(), static_cast<size_t>(N));
    // This is the mean of the pictures' PSNR values, not the PSNR of the mean error. The two
    // differ, and the logged line being compared is the former.
    double mean[3] = {};
    for (int i = 0; i < N; i++) {
        Picture src(MX_PIX_FMT_YUV420P, W, H, i);
        for (int p = 0; p < 3; p++)
            mean[p] += psnr(src.plane(p), dec.pictures()[static_cast<size_t>(i)].planes[p]) / N;
    }
    run.ctx.reset(); // x264 logs its summary when it closes
    // Starting from -1 makes the comparison fail if the line is absent or cannot be parsed.
    double logged[3] = {-1, -1, -1};
    bool ssim = false;
    for (const auto &l : log.lines()) {
        if (l.text.rfind("PSNR Mean", 0) == 0)
            std::sscanf(l.text.c_str(), "PSNR Mean Y:%lf U:%lf V:%lf", &logged[0], &logged[1], &logged[2]);
        ssim |= l.text.rfind("SSIM Mean", 0) == 0;
    }
    // The tolerance leaves room for the rounding of the printed figures.
    for (int p = 0; p < 3; p++)
        EXPECT_NEAR(logged[p], mean[p], 0.01) << "plane " << p;
    EXPECT_TRUE(ssim);
}

TEST_F(X264Test, TwoPassHitsTheRateAndIgnoresCrf)
{
    constexpr int W = 176, H = 144, N = 150;
    const auto stats = temp_path("2pass.log");
    Encoding first = encode_run("libx264", MX_PIX_FMT_YUV420P, W, H,
                           {{"flags", "+pass1"}, {"b", "500k"}, {"stats", stats.string()}, {"preset", "veryfast"}}, N);
    ASSERT_EQ(first.open_ret, 0);
    // The first encoder must be closed before the second opens, because closing it completes the
    // statistics file the second pass reads.
    first.ctx.reset();
    ASSERT_TRUE(std::filesystem::exists(stats));
    // This pass names the same file through passlogfile where the first used stats, so both
    // options are covered. The crf of 10 would push the rate far above 500k if it took effect.
    Encoding second = encode_run(
        "libx264", MX_PIX_FMT_YUV420P, W, H,
        {{"flags", "+pass2"}, {"b", "500k"}, {"crf", "10"}, {"passlogfile", stats.string()}, {"preset", "veryfast"}},
        N);
    std::filesystem::remove(stats);
    // Macroblock-tree data goes into a second file next to the statistics. Removing a file that
    // does not exist is not an error.
    std::filesystem::remove(stats.string() + ".mbtree");
    ASSERT_EQ(second.open_ret, 0);
    // A missing field would come back as an empty string and fail the comparison.
    EXPECT_EQ(encoding_settings(whole_stream(second))["rc"], "2pass");
    size_t bytes = 0;
    for (const Packet &p : second.packets)
        bytes += p.data.size();
    // 150 pictures at 25 per second last 6 seconds, so 500 kbit/s corresponds to 375000 bytes. The
    // check allows 5 percent either way.
    const double rate = static_cast<double>(bytes) * 8 / (N / 25.0);
    EXPECT_NEAR(rate, 500000, 25000);
}

struct RefusalCase {
    const char *label;
    const char *codec;
    int fmt;
    int width;
    Options options;
    // The exact return code. The cases expect MXERROR(EINVAL) for some refusals and a plain -1 for
    // others, and the two are not interchangeable.
    int ret;
    std::string message; // "" when x264 itself explains
    // x264_encoder_open refuses: build 164 then leaks the strings it copied
    // for its own parameters (166 bytes), which is the library's fault.
    bool library_refuses = false;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c)
{
    return os << c.label;
}

class X264Refusals : public X264Test, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(X264Refusals, FailWithTheirMessage)
{
    const RefusalCase &c = GetParam();
    LogCapture log;
    // The second condition tests the weak function's address. Disabling and enabling must stay
    // paired around the open, which holds because open() uses EXPECT macros and these do not
    // return early.
    if (c.library_refuses && __lsan_disable)
        __lsan_disable();
    Encoding run = open(c.codec, c.fmt, c.width, 144, c.options);
    if (c.library_refuses && __lsan_enable)
        __lsan_enable();
    EXPECT_EQ(run.open_ret, c.ret);
    // The context outlives the refused open but must not count as open.
    EXPECT_FALSE(mxcodec_is_open(run.ctx.get()));
    if (!c.message.empty()) {
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    } else {
        // The wording belongs to x264 here, so the test asks just that something was logged.
        EXPECT_FALSE(log.lines().empty());
    }
}

// Defined ahead of the table that uses it, because objects in one source file are initialised in
// the order they are written.
const std::string kLongName(300, 'n');

// The preset and tune messages show both names: without a tune the second prints as (null), and
// without a preset the first is the default, medium. The double colon in x264opts_empty_item
// yields an item with neither name nor value. Cases with a trailing true are refused inside x264.
const RefusalCase kRefusalCases[] = {
    {"unknown_preset", "libx264", MX_PIX_FMT_YUV420P, 176, {{"preset", "fastest"}}, MXERROR(EINVAL),
     "Error setting preset/tune fastest/(null).\n"},
    {"unknown_tune", "libx264", MX_PIX_FMT_YUV420P, 176, {{"tune", "sharp"}}, MXERROR(EINVAL),
     "Error setting preset/tune medium/sharp.\n"},
    {"unknown_profile", "libx264", MX_PIX_FMT_YUV420P, 176, {{"profile", "extended"}}, MXERROR(EINVAL),
     "Error setting profile extended.\n"},
    // "stats" makes x264 copy the name; the refusal after it must free that.
    {"profile_after_stats", "libx264", MX_PIX_FMT_YUV420P, 176,
     {{"stats", "/tmp/kvx264-unused.log"}, {"profile", "extended"}}, MXERROR(EINVAL), "Error setting profile extended.\n"},
    {"baseline_with_444", "libx264", MX_PIX_FMT_YUV444P, 176, {{"profile", "baseline"}}, MXERROR(EINVAL),
     "Error setting profile baseline.\n"},
    {"x264opts_bad_name", "libx264", MX_PIX_FMT_YUV420P, 176, {{"x264opts", "me=dia:bogus=3"}}, -1,
     "bad option 'bogus': '3'\n"},
    {"x264opts_bad_value", "libx264", MX_PIX_FMT_YUV420P, 176, {{"x264opts", "ref=lots"}}, -1,
     "bad value for 'ref': 'lots'\n"},
    {"x264opts_empty_item", "libx264", MX_PIX_FMT_YUV420P, 176, {{"x264opts", "ref=2::me=dia"}}, -1,
     "bad option '': ''\n"},
    // Names and values are passed whole, not cut at 255 characters.
    {"x264opts_long_name", "libx264", MX_PIX_FMT_YUV420P, 176, {{"x264opts", kLongName + "=1"}}, -1,
     "bad option '" + kLongName + "': '1'\n"},
    {"wpredp_bad", "libx264", MX_PIX_FMT_YUV420P, 176, {{"wpredp", "heavy"}}, -1, "bad value for 'weightp': 'heavy'\n"},
    {"deblock_bad", "libx264", MX_PIX_FMT_YUV420P, 176, {{"deblock", "soft"}}, MXERROR(EINVAL),
     "Error parsing option 'deblock' with value 'soft'.\n"},
    {"odd_width", "libx264", MX_PIX_FMT_YUV420P, 175, {}, -1, "", true},
    {"pass2_without_stats", "libx264", MX_PIX_FMT_YUV420P, 176,
     {{"flags", "+pass2"}, {"b", "300k"}, {"stats", "/nonexistent/kvx264.log"}}, -1, "", true},
    {"nv12_is_not_accepted", "libx264", MX_PIX_FMT_NV12, 176, {}, MXERROR(EINVAL),
     "Specified pix_fmt is not supported\n"},
    {"rgb_not_for_libx264", "libx264", MX_PIX_FMT_RGB24, 176, {}, MXERROR(EINVAL),
     "Specified pix_fmt is not supported\n"},
};

INSTANTIATE_TEST_SUITE_P(BadInput, X264Refusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(X264Test, PictureOfAnotherGeometryIsRefused)
{
    Encoding run = open("libx264", MX_PIX_FMT_YUV420P, 176, 144, {{"preset", "ultrafast"}});
    ASSERT_EQ(run.open_ret, 0);
    struct Case {
        int fmt, w, h;
        const char *message;
    };
    // The same encoder serves both refusals and the matching picture at the end, so this also
    // shows that a refused picture leaves it usable.
    for (const Case c : {Case{MX_PIX_FMT_YUV420P, 352, 288, "Picture size 352x288 differs from the encoder's 176x144.\n"},
                         Case{MX_PIX_FMT_YUV444P, 176, 144,
                              "Picture format yuv444p differs from the encoder's yuv420p.\n"}}) {
        LogCapture log;
        Picture pic(c.fmt, c.w, c.h, 0);
        // Picture does not fill in size and format itself, so they have to be stated here for the
        // encoder to have something to compare.
        pic.frame.width = c.w;
        pic.frame.height = c.h;
        pic.frame.format = c.fmt;
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 1;
        EXPECT_EQ(mxcodec_encode_video2(run.ctx.get(), &pkt, &pic.frame, &got), MXERROR(EINVAL));
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
    // A picture that states its matching geometry, or none, is taken.
    Picture pic(MX_PIX_FMT_YUV420P, 176, 144, 0);
    pic.frame.width = 176;
    pic.frame.height = 144;
    pic.frame.format = MX_PIX_FMT_YUV420P;
    MxPacket pkt{};
    mx_init_packet(&pkt);
    int got = 0;
    EXPECT_EQ(mxcodec_encode_video2(run.ctx.get(), &pkt, &pic.frame, &got), 0);
    mx_free_packet(&pkt);
}

TEST_F(X264Test, LongX264optsValuePassesWhole)
{
    // A dump path of more than 255 characters reaches x264 unchanged.
    const auto dir = temp_path("long") / std::string(120, 'd') / std::string(120, 'e');
    // The directories below the temporary path and the file name add 287 characters with their
    // separators, while each single name stays below the usual file system limit of 255.
    std::filesystem::create_directories(dir);
    const auto dump = dir / (std::string(40, 'f') + ".yuv");
    ASSERT_GT(dump.string().size(), 255u);
    // The option after the path shows that the long value ends at its colon and that parsing goes
    // on from there.
    Encoding run = encode_run("libx264", MX_PIX_FMT_YUV420P, 64, 48,
                         {{"preset", "ultrafast"}, {"x264opts", "dump-yuv=" + dump.string() + ":ref=1"}}, 2);
    ASSERT_EQ(run.open_ret, 0);
    run.ctx.reset();
    // Two 4:2:0 frames of 64x48 make 9216 bytes. Finding them at the full path proves that it was
    // not shortened.
    EXPECT_EQ(std::filesystem::file_size(dump), 2u * 64 * 48 * 3 / 2);
    std::filesystem::remove_all(temp_path("long"));
}

// Runs a command and returns its standard output; status through *status.
std::string run_command(const std::string &cmd, int *status)
{
    std::string out;
    // The pipe carries standard output alone, so callers that want error text add 2>&1 to the
    // command.
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads until the end of the output before closing the pipe, because a command that still has
    // output to write could otherwise fail or be cut off.
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

// mediainfo, which knows nothing of this code, reads the raw stream's
// profile, level, size and "Encoding settings" as the options asked.
TEST_F(X264Test, MediainfoReadsTheRawStream)
{
    // Probes for the tool first, so a machine without it reports that and not a puzzling mismatch.
    // The shell returns a nonzero status for an unknown command.
    int status = 0;
    run_command("mediainfo --Version 2>&1", &status);
    ASSERT_EQ(status, 0) << "the outside tool mediainfo is missing";
    Encoding run = encode_run("libx264", MX_PIX_FMT_YUV420P, 320, 240,
                              {{"profile", "main"}, {"level", "3.1"}, {"crf", "20"}, {"bf", "1"}, {"refs", "2"},
                               {"g", "12"}},
                              8);
    ASSERT_EQ(run.open_ret, 0);
    const auto path = temp_path("mediainfo.h264");
    {
        // The enclosing block closes the file, and so flushes it, before the tool is started on
        // it.
        const Bytes stream = whole_stream(run);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string info = run_command(
        "mediainfo '--Inform=Video;%Format%|%Format_Profile%|%Width%x%Height%|%Encoded_Library_Settings%' '" +
            path.string() + "' 2>&1",
        &status);
    std::filesystem::remove(path);
    ASSERT_EQ(status, 0) << info;
    EXPECT_EQ(info.rfind("AVC|Main@L3.1|320x240|", 0), 0u) << info;
    for (const char *field : {"crf=20.0", "bframes=1", "ref=2", "keyint=12", "cabac=1"})
        EXPECT_NE(info.find(field), std::string::npos) << field << " in " << info;
}

TEST_F(X264Test, RerunsGiveIdenticalStreams)
{
    // Several threads are requested on purpose, since thread timing is the likeliest source of
    // differences between runs. The pictures are seeded and therefore the same in both.
    const Options opts = {{"preset", "fast"}, {"threads", "4"}, {"crf", "26"}};
    Encoding a = encode_run("libx264", MX_PIX_FMT_YUV420P, 176, 144, opts, 8);
    Encoding b = encode_run("libx264", MX_PIX_FMT_YUV420P, 176, 144, opts, 8);
    EXPECT_TRUE(whole_stream(a) == whole_stream(b));
}

} // namespace
