// The libvpx VP8 encoder and decoder: the controls and configuration sent at
// the defaults and for variants, frames equal to vpxenc's at the same
// settings, our decoding equal to vpxdec's, two passes, size changes, and
// refusals of bad options and damaged packets.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libmxcodec/codec.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"
#include "tool_support.h"

namespace {

using kvtest::ContextPtr;
using kvtest::LogCapture;
using Options = std::vector<std::pair<std::string, std::string>>;
using kvtest::Bytes;
using kvtest::read_file;
using kvtest::run_tool;
using kvtest::write_file;

// Puts "vpx" in front of each name given to the shared helper, as its own argument, so callers
// here pass just the file name.
std::filesystem::path temp_path(const std::string &name)
{
    return kvtest::temp_path("vpx", name);
}

// A 4:2:0 picture (odd sizes round the chroma up) whose content moves from
// one index to the next, with seeded noise; lines carry padding.
struct Picture {
    // Luma size in pixels. Chroma planes use (w + 1) / 2 by (h + 1) / 2, so 45x35 has 23x18
    // chroma.
    int w, h;
    Bytes planes[3];
    // Points into planes, and its extended_data points at its own data array. A copied or moved
    // Picture would still refer to the old object, so use a Picture where it was constructed and
    // keep it alive while the codec reads the frame.
    MxFrame frame{};

    // Fills the planes from size, index and seed alone, so the same arguments give the same bytes
    // each time. The comparisons with vpxenc rest on this: encode() and i420_input() build their
    // pictures separately. The constructor does not set frame.width and frame.height itself; a
    // test that needs them sets them.
    Picture(int width, int height, int index, uint32_t seed = 1) : w(width), h(height)
    {
        mxcodec_get_frame_defaults(&frame);
        // Mixes seed and index so that each picture of a run starts its noise elsewhere. The
        // arithmetic is unsigned and wraps by design.
        uint32_t state = seed * 2654435761u + static_cast<uint32_t>(index) * 40503u + 1;
        for (int p = 0; p < 3; p++) {
            const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
            // The 24 extra bytes a line make linesize differ from the width, so code that takes
            // one for the other yields wrong pictures. They stay 0.
            const int stride = pw + 24;
            planes[p].assign(static_cast<size_t>(stride) * ph, 0);
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    state = state * 1664525u + 1013904223u;
                    // The top four bits give 0 to 15, so the noise runs from -8 to 7.
                    const int noise = static_cast<int>(state >> 28) - 8;
                    // Advancing index by 1 moves the pattern two pixels left in each plane, which
                    // gives the encoder motion to predict. The sum lies between 0 + 28 - 8 = 20
                    // and 199 + 28 + 7 = 234, so the clamp below does not alter it.
                    const int v = ((x + 2 * index) * (p + 2) + y * (3 - p) + 40 * p) % 200 + 28 + noise;
                    planes[p][static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
            frame.data[p] = planes[p].data();
            frame.linesize[p] = stride;
        }
        frame.extended_data = frame.data;
        // Counts in units of the context's time base, 1/25 s, and comes back as the packet's pts,
        // which is compared with the pts in vpxenc's IVF file.
        frame.pts = index;
    }

    // The picture as an I420 file holds it.
    void append_i420(Bytes &out) const
    {
        // Copies just the visible part of each line and leaves the padding out. A 45x35 picture
        // appends 1575 + 2 * 414 = 2403 bytes.
        for (int p = 0; p < 3; p++) {
            const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; y++)
                out.insert(out.end(), planes[p].begin() + static_cast<ptrdiff_t>(y) * frame.linesize[p],
                           planes[p].begin() + static_cast<ptrdiff_t>(y) * frame.linesize[p] + pw);
        }
    }
};

// Common form of a coded frame, whether it comes from the wrapper or from an IVF file, so that
// both can be compared and decoded by the same helpers.
struct Packet {
    Bytes data;
    int64_t pts;
    // Taken from the packet flag for the wrapper's output and from the bitstream for IVF frames.
    bool key;
};

// One encoder run, returned by value with its open context. A failed open shows only in open_ret,
// with packets and stats left empty.
struct Encoding {
    int open_ret = 0;
    ContextPtr ctx;
    std::vector<Packet> packets;
    std::string stats; // stats_out after draining
    // Held through a pointer because a short string can keep its characters inside the object:
    // moving the Encoding would then move the text away from the address stored in ctx->stats_in.
    std::unique_ptr<std::string> stats_in; // the user's text behind ctx->stats_in
};

// The 1/25 time base has to agree with --timebase and --fps in vpxenc_defaults() and with the rate
// in ivf(). Fields not set here keep the codec's defaults, which the vpxenc comparison also relies
// on.
ContextPtr make_context(const MxCodec *codec, int w, int h)
{
    ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    ctx->time_base = mx_make_q(1, 25);
    return ctx;
}

// Passes the options through a dictionary, from which the open call removes those it takes.
// Anything left afterwards is a misspelt or unsupported option, which would otherwise leave a test
// running on defaults unnoticed.
int open_with(MxCodecContext *ctx, const MxCodec *codec, const Options &opts)
{
    MxDictionary *dict = nullptr;
    for (const auto &[k, v] : opts)
        mx_dict_set(&dict, k.c_str(), v.c_str(), 0);
    const int ret = mxcodec_open2(ctx, codec, &dict);
    EXPECT_EQ(mx_dict_count(dict), 0) << "an option was not taken";
    mx_dict_free(&dict);
    return ret;
}

// Opens without judging the result, since the refusal tests expect failure; the caller checks
// open_ret. The checks in here are EXPECT because ASSERT can only be used in a function returning
// void.
Encoding open_encoder(int w, int h, const Options &opts, const char *stats_in = nullptr)
{
    Encoding run;
    const MxCodec *codec = mxcodec_find_encoder_by_name("libvpx");
    EXPECT_NE(codec, nullptr);
    run.ctx = make_context(codec, w, h);
    if (stats_in) {
        run.stats_in = std::make_unique<std::string>(stats_in);
        // Has to be set before the open, which is where the second pass reads the statistics and
        // refuses bad ones.
        run.ctx->stats_in = run.stats_in->data();
    }
    run.open_ret = open_with(run.ctx.get(), codec, opts);
    return run;
}

// Sends frames pictures and then drains the encoder, appending to run.packets. A failed ASSERT
// returns from this function only, so callers check the packet count before indexing packets.
void encode(Encoding &run, int frames, uint32_t seed = 1)
{
    MxCodecContext *ctx = run.ctx.get();
    auto take = [&](MxPacket &pkt) {
        // The bytes are copied out first because the packet's buffer is released on the next line.
        run.packets.push_back({Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, (pkt.flags & MX_PKT_FLAG_KEY) != 0});
        mx_free_packet(&pkt);
    };
    for (int i = 0; i < frames; i++) {
        Picture pic(ctx->width, ctx->height, i, seed);
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        ASSERT_EQ(mxcodec_encode_video2(ctx, &pkt, &pic.frame, &got), 0);
        if (got)
            take(pkt);
    }
    // A null picture asks for delayed output. The default lag of 25 frames is longer than any run
    // here, so packets can arrive as late as this loop. The bound of 1000 turns an encoder that
    // keeps returning packets into a failure instead of a hang.
    for (int guard = 0; guard < 1000; guard++) {
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        ASSERT_EQ(mxcodec_encode_video2(ctx, &pkt, nullptr, &got), 0);
        if (!got) {
            // Read only once nothing more comes out, because the first pass's statistics are
            // complete only at the end of the stream.
            if (ctx->stats_out)
                run.stats = ctx->stats_out;
            return;
        }
        take(pkt);
    }
    FAIL() << "draining does not end";
}

// Uses encode()'s default seed of 1, the same as i420_input(), so vpxenc is given identical
// pictures. After a failed open it returns without packets.
Encoding encode_run(int w, int h, const Options &opts, int frames, const char *stats_in = nullptr)
{
    Encoding run = open_encoder(w, h, opts, stats_in);
    EXPECT_EQ(run.open_ret, 0) << "open failed";
    if (run.open_ret == 0)
        encode(run, frames);
    return run;
}

// IVF (the container of vpxenc and vpxdec): a 32-byte file header, then per
// frame a 4-byte size and an 8-byte pts, little-endian.
void put_le(Bytes &out, uint64_t v, int bytes)
{
    // Lowest byte first: 25 in 4 bytes becomes 19 00 00 00 in hex. With at most 8 bytes the shift
    // stays within 64 bits.
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The header fields add up to the 32 bytes announced in the header itself: 4 + 2 + 2 + 4 + 2 + 2 +
// 4 + 4 + 4 + 4.
Bytes ivf(int w, int h, const std::vector<Packet> &packets)
{
    Bytes out = {'D', 'K', 'I', 'F'};
    put_le(out, 0, 2);
    put_le(out, 32, 2);
    out.insert(out.end(), {'V', 'P', '8', '0'});
    put_le(out, static_cast<uint64_t>(w), 2);
    put_le(out, static_cast<uint64_t>(h), 2);
    // Rate 25 over scale 1, the inverse of the context's time base, so each pts can be written
    // unconverted.
    put_le(out, 25, 4);
    put_le(out, 1, 4);
    put_le(out, packets.size(), 4);
    put_le(out, 0, 4);
    for (const Packet &p : packets) {
        put_le(out, p.data.size(), 4);
        put_le(out, static_cast<uint64_t>(p.pts), 8);
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    return out;
}

// Reverses ivf() for frames only: signature, size and rate are not looked at. A file shorter than
// the header gives an empty list, which the callers' count checks catch.
std::vector<Packet> ivf_frames(const Bytes &file)
{
    std::vector<Packet> frames;
    if (file.size() < 32)
        return frames;
    size_t pos = 32;
    // Goes on while a whole 12-byte frame header is left.
    while (pos + 12 <= file.size()) {
        uint32_t size = 0;
        uint64_t pts = 0;
        for (int i = 0; i < 4; i++)
            size |= static_cast<uint32_t>(file[pos + i]) << (8 * i);
        for (int i = 0; i < 8; i++)
            pts |= static_cast<uint64_t>(file[pos + 4 + i]) << (8 * i);
        pos += 12;
        // A frame cut off by the end of the file is dropped, and the frames before it are kept.
        if (pos + size > file.size())
            break;
        // In VP8 the lowest bit of a frame's first byte is 0 for a key frame and 1 for an inter
        // frame.
        frames.push_back({Bytes(file.begin() + static_cast<ptrdiff_t>(pos),
                                file.begin() + static_cast<ptrdiff_t>(pos + size)),
                          static_cast<int64_t>(pts), (file[pos] & 1) == 0});
        pos += size;
    }
    return frames;
}

// The I420 input file of frames pictures of w×h.
std::filesystem::path i420_input(int w, int h, int frames, uint32_t seed = 1)
{
    // Builds the whole clip in memory and writes it as bare I420 without a header, which is why
    // vpxenc needs the size on its command line. The caller removes the file.
    Bytes yuv;
    for (int i = 0; i < frames; i++)
        Picture(w, h, i, seed).append_i420(yuv);
    const auto path = temp_path(std::to_string(w) + "x" + std::to_string(h) + "-" + std::to_string(frames) + ".yuv");
    write_file(path, yuv);
    return path;
}

// vpxenc's arguments for what the wrapper sends at the context's defaults
// (qmin 2, qmax 31, g 12, one thread, 200 kb/s) and the private defaults.
std::string vpxenc_defaults()
{
    // Has to change together with the wrapper's defaults, many of which
    // DefaultsSendTheLaterRowsValues checks. A value changed on one side only makes the frame
    // comparisons fail.
    return "--codec=vp8 --good --cpu-used=3 --lag-in-frames=25 --arnr-maxframes=0 --arnr-strength=3 "
           "--arnr-type=3 --target-bitrate=200 --bias-pct=50 --buf-optimal-sz=5000 --undershoot-pct=100 "
           "--min-q=2 --max-q=31 --kf-max-dist=12 --threads=1 --noise-sensitivity=0 --token-parts=0 "
           "--static-thresh=0 --cq-level=0 --timebase=1/25 --fps=25/1 --ivf";
}

// The case's args follow the defaults, and the cases count on the later of two equal options
// winning: Gop's --kf-max-dist=5 replaces the 12.
std::vector<Packet> vpxenc_frames(int w, int h, int frames, const std::string &args)
{
    const auto in = i420_input(w, h, frames);
    const auto out = temp_path("vpxenc.ivf");
    run_tool("vpxenc", vpxenc_defaults() + " " + args + " --width=" + std::to_string(w) + " --height=" +
                           std::to_string(h) + " --limit=" + std::to_string(frames) + " -o " + out.string() + " " +
                           in.string());
    auto result = ivf_frames(read_file(out));
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return result;
}

// The MD5 of the I420 pictures that vpxdec decodes from an IVF file.
std::string vpxdec_md5(const Bytes &ivf_file)
{
    const auto path = temp_path("dec.ivf");
    write_file(path, ivf_file);
    std::string out;
    run_tool("vpxdec", "--md5 --i420 " + path.string(), &out);
    std::filesystem::remove(path);
    // The output starts with the digest as 32 hex digits; what follows it on the line is cut off.
    return out.substr(0, 32);
}

// Errors and pictures are counted apart, as a packet may also be accepted without giving a
// picture. Such a packet raises neither count.
struct Decoded {
    int errors = 0;
    int pictures = 0;
    std::string md5; // of the I420 pictures, as vpxdec --md5 prints it
};

// Runs all packets through one decoder and one running MD5, so the digest depends on the order and
// number of pictures as well as their content. Packets that fail are counted and skipped, and
// decoding goes on with the state they left.
Decoded decode_all(const std::vector<Packet> &packets, int threads = 1)
{
    Decoded out;
    const MxCodec *codec = mxcodec_find_decoder_by_name("libvpx");
    EXPECT_NE(codec, nullptr);
    ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->thread_count = threads;
    EXPECT_EQ(mxcodec_open2(ctx.get(), codec, nullptr), 0);
    auto *md5 = static_cast<MxMD5 *>(mx_malloc(static_cast<size_t>(mx_md5_size)));
    mx_md5_init(md5);
    for (const Packet &p : packets) {
        Bytes padded = p.data;
        // Zeroed padding lets the decoder read a little past the data without leaving the buffer.
        // pkt.size still gives the real length.
        padded.resize(p.data.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
        MxPacket pkt{};
        mx_init_packet(&pkt);
        pkt.data = padded.data();
        pkt.size = static_cast<int>(p.data.size());
        MxFrame frame{};
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        const int ret = mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt);
        if (ret < 0) {
            out.errors++;
            continue;
        }
        EXPECT_EQ(ret, pkt.size);
        if (!got)
            continue;
        out.pictures++;
        for (int plane = 0; plane < 3; plane++) {
            // The size is taken from the context after each decode, since it can change in
            // mid-stream, as in SizeChangeIsLoggedAndSet.
            const int pw = plane ? (ctx->width + 1) / 2 : ctx->width;
            const int ph = plane ? (ctx->height + 1) / 2 : ctx->height;
            for (int y = 0; y < ph; y++)
                mx_md5_update(md5, frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane], pw);
        }
    }
    uint8_t digest[16];
    mx_md5_final(md5, digest);
    mx_free(md5);
    // Each snprintf writes two digits and a terminator that the next one overwrites. The last
    // terminator lands at index 32, which fills the array exactly.
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    out.md5 = hex;
    return out;
}

// The value that the debug dump of the control or configuration field
// label shows last, or -1.
long long dumped(const LogCapture &log, const std::string &label)
{
    // Doubles as "not found", so a field whose real value is -1 cannot be told from a missing one.
    long long value = -1;
    for (const auto &line : log.lines()) {
        // The colon keeps a label from matching a longer one that begins with it. Dump lines are
        // recognised by their two leading spaces, and the loop runs on so that the last match
        // wins.
        const auto at = line.text.find(label + ":");
        if (at == std::string::npos || line.text.compare(0, 2, "  ") != 0)
            continue;
        // Skips label, colon and blanks. In "  g_threads:   4" the label is at 2, the text after
        // the colon at 12 and the first non-blank 3 further, so parsing starts at 15.
        value = std::atoll(line.text.c_str() + at + label.size() + 1 +
                           line.text.substr(at + label.size() + 1).find_first_not_of(' '));
    }
    return value;
}

// For messages that continue with the library's own error text, of which only the fixed beginning
// can be compared. rfind with position 0 tests the start of the line and nowhere else.
bool logged_prefix(const LogCapture &log, const std::string &prefix)
{
    for (const auto &line : log.lines())
        if (line.level == MX_LOG_ERROR && line.text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class VpxTest : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, so registration is repeated within one
    // process.
    static void SetUpTestSuite() { mxcodec_register_all(); }
    // The dumps read by dumped() are logged at debug level. Setting the level before each test
    // also undoes what the previous test set; tests that need no dumps lower it again themselves.
    void SetUp() override { mx_log_set_level(MX_LOG_DEBUG); }
};

TEST_F(VpxTest, DefaultsSendTheLaterRowsValues)
{
    // The capture has to exist before the open, because the dumps are written while the encoder
    // opens.
    LogCapture log;
    Encoding run = open_encoder(64, 48, {});
    ASSERT_EQ(run.open_ret, 0);
    EXPECT_EQ(dumped(log, "VP8E_SET_CPUUSED"), 3);
    EXPECT_EQ(dumped(log, "VP8E_SET_ARNR_MAXFRAMES"), 0);
    EXPECT_EQ(dumped(log, "VP8E_SET_ARNR_STRENGTH"), 3);
    EXPECT_EQ(dumped(log, "VP8E_SET_ARNR_TYPE"), 3);
    // Here -1 means that no such line was dumped, so the control was not sent at all.
    EXPECT_EQ(dumped(log, "VP8E_SET_ENABLEAUTOALTREF"), -1) << "no auto alt-ref control by default";
    EXPECT_EQ(dumped(log, "g_lag_in_frames"), 25);
    EXPECT_EQ(dumped(log, "rc_target_bitrate"), 200);
    EXPECT_EQ(dumped(log, "rc_2pass_vbr_bias_pct"), 50);
    EXPECT_EQ(dumped(log, "rc_buf_optimal_sz"), 5000);
    EXPECT_EQ(dumped(log, "rc_undershoot_pct"), 100);
    EXPECT_EQ(dumped(log, "kf_max_dist"), 12);
    // The good-quality deadline of libvpx, in microseconds, which --good selects in vpxenc.
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "Using deadline: 1000000\n"));
}

struct ControlCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters and
    // digits.
    const char *name;
    Options opts;
    const char *label;
    long long value;
};

// Adds the parameter through WithParamInterface because VpxTest already derives from
// ::testing::Test, and TestWithParam would bring in a second such base.
class VpxControlTest : public VpxTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(VpxControlTest, SendsTheMappedValue)
{
    const ControlCase &c = GetParam();
    LogCapture log;
    Encoding run = open_encoder(64, 48, c.opts);
    ASSERT_EQ(run.open_ret, 0);
    EXPECT_EQ(dumped(log, c.label), c.value);
}

// Rates are relative to the default 200000 b/s. A maxrate of 400000 is 200 percent and a minrate
// of 100000 is 50. A bufsize of 400000 bits lasts 2000 ms, five sixths of which is 1666 after
// truncation, and an occupancy of 300000 lasts 1500 ms. Slices become a power of two rounded down:
// 4 and 7 both give 2. End usage 0 is VBR, 1 CBR, 2 constrained quality. With a zero rate the
// target stays at libvpx's own 256.
INSTANTIATE_TEST_SUITE_P(
    Mapping, VpxControlTest,
    ::testing::Values(ControlCase{"Slices0", {{"slices", "0"}}, "VP8E_SET_TOKEN_PARTITIONS", 0},
                      ControlCase{"Slices1", {{"slices", "1"}}, "VP8E_SET_TOKEN_PARTITIONS", 0},
                      ControlCase{"Slices4", {{"slices", "4"}}, "VP8E_SET_TOKEN_PARTITIONS", 2},
                      ControlCase{"Slices7", {{"slices", "7"}}, "VP8E_SET_TOKEN_PARTITIONS", 2},
                      ControlCase{"Speed", {{"speed", "-5"}}, "VP8E_SET_CPUUSED", -5},
                      ControlCase{"AltRefFlag", {{"vp8flags", "altref"}}, "VP8E_SET_ENABLEAUTOALTREF", 1},
                      ControlCase{"Crf", {{"crf", "20"}}, "VP8E_SET_CQ_LEVEL", 20},
                      ControlCase{"CrfIsCq", {{"crf", "20"}}, "rc_end_usage", 2},
                      ControlCase{"Cbr", {{"minrate", "200000"}, {"maxrate", "200000"}}, "rc_end_usage", 1},
                      ControlCase{"ZeroRateIsNotCbr", {{"b", "0"}, {"minrate", "0"}, {"maxrate", "0"}},
                                  "rc_end_usage", 0},
                      ControlCase{"ZeroRateKeepsTarget", {{"b", "0"}}, "rc_target_bitrate", 256},
                      ControlCase{"MaxSection", {{"maxrate", "400000"}}, "rc_2pass_vbr_maxsection_pct", 200},
                      ControlCase{"MinSection", {{"minrate", "100000"}}, "rc_2pass_vbr_minsection_pct", 50},
                      ControlCase{"Bufsize", {{"bufsize", "400000"}}, "rc_buf_sz", 2000},
                      ControlCase{"BufOptimal", {{"bufsize", "400000"}}, "rc_buf_optimal_sz", 1666},
                      ControlCase{"Occupancy", {{"rc_init_occupancy", "300000"}}, "rc_buf_initial_sz", 1500},
                      ControlCase{"QcompHalfRoundsUp", {{"qcomp", "0.625"}}, "rc_2pass_vbr_bias_pct", 63},
                      ControlCase{"KeyintMin", {{"g", "30"}, {"keyint_min", "30"}}, "kf_min_dist", 30},
                      ControlCase{"Threads", {{"threads", "4"}}, "g_threads", 4},
                      ControlCase{"ErrorResilient", {{"error-resilient", "partitions"}}, "g_error_resilient", 1},
                      ControlCase{"ErrorResilientFlag", {{"vp8flags", "error_resilient"}}, "g_error_resilient", 1},
                      ControlCase{"MaxIntra", {{"max-intra-rate", "300"}}, "VP8E_SET_MAX_INTRA_BITRATE_PCT", 300}),
    [](const auto &info) { return std::string(info.param.name); });

// The frames equal vpxenc's at the same settings, byte for byte.
struct VpxencCase {
    const char *name;
    int w, h;
    // opts and args state the same settings, once for the wrapper and once for vpxenc, and must be
    // changed together.
    Options opts;
    std::string args;
};

class VpxencTest : public VpxTest, public ::testing::WithParamInterface<VpxencCase> {};

TEST_P(VpxencTest, FramesEqualVpxenc)
{
    const VpxencCase &c = GetParam();
    mx_log_set_level(MX_LOG_ERROR);
    constexpr int kFrames = 12;
    Encoding run = encode_run(c.w, c.h, c.opts, kFrames);
    // One packet for each picture: the encoder must neither drop frames nor add hidden ones, or
    // the comparison by index would shift.
    ASSERT_EQ(run.packets.size(), static_cast<size_t>(kFrames));
    const auto ref = vpxenc_frames(c.w, c.h, kFrames, c.args);
    ASSERT_EQ(ref.size(), run.packets.size());
    for (size_t i = 0; i < ref.size(); i++) {
        EXPECT_EQ(run.packets[i].data, ref[i].data) << "frame " << i;
        EXPECT_EQ(run.packets[i].pts, ref[i].pts) << "frame " << i;
        EXPECT_EQ(run.packets[i].key, ref[i].key) << "frame " << i;
    }
    EXPECT_TRUE(run.packets[0].key);
}

// Settings the wrapper derives have to be spelled out for vpxenc. In Cbr both section percentages
// are 200000 * 100 / 200000 = 100, and four slices are --token-parts=2 because VP8 codes the
// partition count as a power of two.
INSTANTIATE_TEST_SUITE_P(
    Variants, VpxencTest,
    ::testing::Values(VpxencCase{"Defaults", 64, 48, {}, ""}, VpxencCase{"OddSize", 45, 35, {}, ""},
                      VpxencCase{"Crf", 64, 48, {{"crf", "10"}}, "--end-usage=cq --cq-level=10"},
                      VpxencCase{"Cbr", 64, 48, {{"minrate", "200000"}, {"maxrate", "200000"}},
                                 "--end-usage=cbr --maxsection-pct=100 --minsection-pct=100"},
                      VpxencCase{"Gop", 64, 48, {{"g", "5"}}, "--kf-max-dist=5"},
                      VpxencCase{"Slices4", 64, 64, {{"slices", "4"}}, "--token-parts=2"},
                      VpxencCase{"Threads4", 64, 64, {{"threads", "4"}}, "--threads=4"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VpxTest, OurDecodingEqualsVpxdec)
{
    mx_log_set_level(MX_LOG_ERROR);
    // The odd size checks that chroma is rounded up alike by the encoder, by decode_all() and by
    // vpxdec.
    for (auto [w, h] : {std::pair{64, 48}, std::pair{45, 35}}) {
        Encoding run = encode_run(w, h, {}, 10);
        ASSERT_EQ(run.packets.size(), 10u);
        const Decoded ours = decode_all(run.packets);
        EXPECT_EQ(ours.errors, 0);
        EXPECT_EQ(ours.pictures, 10);
        EXPECT_EQ(ours.md5, vpxdec_md5(ivf(w, h, run.packets))) << w << "x" << h;
        EXPECT_EQ(decode_all(run.packets, 4).md5, ours.md5) << "threads change the pictures";
    }
}

// Decodes a stream the wrapper did not produce, so an error shared by its encoder and decoder
// cannot hide.
TEST_F(VpxTest, VpxencStreamDecodesAsInVpxdec)
{
    mx_log_set_level(MX_LOG_ERROR);
    const auto ref = vpxenc_frames(48, 32, 8, "");
    ASSERT_EQ(ref.size(), 8u);
    EXPECT_EQ(decode_all(ref).md5, vpxdec_md5(ivf(48, 32, ref)));
}

// The second pass needs the first one's statistics for the same pictures, so both runs use the
// same size, frame count and seed. Fifteen frames also exceed the default key frame distance of
// 12.
TEST_F(VpxTest, TwoPasses)
{
    mx_log_set_level(MX_LOG_ERROR);
    constexpr int kFrames = 15;
    Encoding first = encode_run(64, 48, {{"flags", "+pass1"}}, kFrames);
    ASSERT_FALSE(first.stats.empty());
    // open_encoder() makes its own copy of the text, so second does not depend on first staying
    // alive.
    Encoding second = encode_run(64, 48, {{"flags", "+pass2"}}, kFrames, first.stats.c_str());
    ASSERT_EQ(second.packets.size(), static_cast<size_t>(kFrames));
    const Decoded ours = decode_all(second.packets);
    EXPECT_EQ(ours.errors, 0);
    EXPECT_EQ(ours.md5, vpxdec_md5(ivf(64, 48, second.packets)));

    // vpxenc's two passes at the same settings give the same frames.
    const auto ref = vpxenc_frames(64, 48, kFrames, "--passes=2");
    ASSERT_EQ(ref.size(), second.packets.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_EQ(second.packets[i].data, ref[i].data) << "frame " << i;
}

TEST_F(VpxTest, SizeChangeIsLoggedAndSet)
{
    mx_log_set_level(MX_LOG_INFO);
    Encoding a = encode_run(64, 48, {}, 3);
    Encoding b = encode_run(32, 30, {}, 3);
    std::vector<Packet> both = a.packets;
    // The second stream begins with a key frame, which carries its own size, so one decoder can go
    // from one stream to the other.
    both.insert(both.end(), b.packets.begin(), b.packets.end());
    // Begins after both encodings, so that only the decoder's messages are captured.
    LogCapture log;
    const Decoded d = decode_all(both);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.pictures, 6);
    // The change starts from 0x0 because decode_all() gives the context no size before the first
    // packet.
    EXPECT_TRUE(log.contains(MX_LOG_INFO, "dimension change! 0x0 -> 64x48\n"));
    EXPECT_TRUE(log.contains(MX_LOG_INFO, "dimension change! 64x48 -> 32x30\n"));
}

TEST_F(VpxTest, RefusesSecondPassWithoutUsableStatistics)
{
    struct Case {
        const char *stats;
        const char *message;
        int code;
    };
    // A null text leaves ctx->stats_in unset. In the second case "@" lies outside the base64
    // alphabet, so decoding the text fails. The two messages tell the causes apart, since the
    // error code is the same.
    for (const Case &c : {Case{nullptr, "No stats file for second pass\n", MXERROR_INVALIDDATA},
                          Case{"@@@@not base64@@@@", "Stat buffer decode failed\n", MXERROR_INVALIDDATA}}) {
        LogCapture log;
        Encoding run = open_encoder(64, 48, {{"flags", "+pass2"}}, c.stats);
        EXPECT_EQ(run.open_ret, c.code);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
}

TEST_F(VpxTest, RefusesWhatLibvpxRefuses)
{
    LogCapture log;
    // Each value is valid alone, within VP8's 0 to 63. Only the pair is impossible, so the options
    // are taken and the refusal comes when libvpx is initialised.
    Encoding run = open_encoder(64, 48, {{"qmin", "40"}, {"qmax", "30"}});
    EXPECT_EQ(run.open_ret, MXERROR(EINVAL));
    EXPECT_TRUE(logged_prefix(log, "Failed to initialize encoder: "));
}

TEST_F(VpxTest, DamagedPacketsAreRefusedWithoutCrash)
{
    mx_log_set_level(MX_LOG_ERROR);
    Encoding run = encode_run(64, 48, {}, 6);
    ASSERT_EQ(run.packets.size(), 6u);
    // The fixed seed gives the same damage on each run, as the standard defines this generator's
    // output exactly.
    std::mt19937 rng(1234);
    std::vector<Packet> damaged;
    // A truncated key frame, random bytes, a key frame with its header
    // spoiled, and bits flipped all over the inter frames.
    damaged.push_back({Bytes(run.packets[0].data.begin(), run.packets[0].data.begin() + 5), 0, true});
    for (int i = 0; i < 20; i++) {
        // Between 1 and 300 bytes, so no packet is empty.
        Bytes noise(1 + rng() % 300);
        for (auto &b : noise)
            b = static_cast<uint8_t>(rng());
        damaged.push_back({noise, 0, false});
    }
    Bytes spoiled = run.packets[0].data;
    // Byte 3 follows the 3-byte frame tag and is the first byte of a VP8 key frame's start code.
    // Inverting it makes the start code wrong.
    spoiled[3] ^= 0xFF;
    damaged.push_back({spoiled, 0, true});
    // Takes in packet 0, the key frame, as well. Each of the 8 rounds flips one bit, and a bit hit
    // twice is restored.
    for (const Packet &p : run.packets) {
        Bytes flipped = p.data;
        for (int k = 0; k < 8; k++)
            flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        damaged.push_back({flipped, p.pts, p.key});
    }
    LogCapture log;
    const Decoded d = decode_all(damaged);
    // No exact count is asked for, because a packet with flipped bits may still decode, only to a
    // wrong picture.
    EXPECT_GT(d.errors, 0);
    EXPECT_TRUE(logged_prefix(log, "Failed to decode frame: "));
}

TEST_F(VpxTest, RefusesPicturesOfAnotherSize)
{
    Encoding run = open_encoder(64, 48, {});
    ASSERT_EQ(run.open_ret, 0);
    Picture pic(32, 32, 0);
    // Set by hand because the size check needs a size stated in the frame. The context was opened
    // for 64x48, so reading this picture at that size would run past its 32x32 planes.
    pic.frame.width = 32;
    pic.frame.height = 32;
    MxPacket pkt{};
    mx_init_packet(&pkt);
    int got = 0;
    EXPECT_EQ(mxcodec_encode_video2(run.ctx.get(), &pkt, &pic.frame, &got), MXERROR(EINVAL));
    EXPECT_EQ(got, 0);
}

} // namespace
