// The PCM family through the public decode and encode calls: round trips of
// every layout, agreement with sox on the layouts it reads and writes as raw
// data, the special layouts (D-Cinema, DVD, LXF, Blu-ray, SMPTE 302M, Zork,
// planar) and damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A packet over a padded copy of data, as a demuxer would hand it out.
class InputPacket {
public:
    // m_pkt points into m_buf, so the packet is valid only while this object lives. The size
    // leaves out the zeroed padding: a decoder sees the true length of data, yet a read slightly
    // past the end stays inside the buffer.
    explicit InputPacket(const Bytes &data) : m_buf(data)
    {
        m_buf.resize(data.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
        mx_init_packet(&m_pkt);
        m_pkt.data = m_buf.data();
        m_pkt.size = static_cast<int>(data.size());
    }
    MxPacket *get() { return &m_pkt; }

private:
    Bytes m_buf;
    MxPacket m_pkt;
};

// Failure is recorded as a test failure and also returned as null, so callers assert on the result
// before using it. Decoders that learn their layout from a packet header are opened with 0
// channels. A negative sample_fmt picks the encoder's first listed format, and decoders ignore the
// argument.
kvtest::ContextPtr open_codec(const char *name, bool encoder, int channels, int sample_fmt = -1,
                              int bits_per_coded_sample = 0)
{
    mxcodec_register_all();
    const MxCodec *codec = encoder ? mxcodec_find_encoder_by_name(name) : mxcodec_find_decoder_by_name(name);
    EXPECT_NE(codec, nullptr) << name;
    if (!codec)
        return nullptr;
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->channels = channels;
    ctx->sample_rate = 48000;
    ctx->bits_per_coded_sample = bits_per_coded_sample;
    // An encoder must know its input format before it is opened, whereas the decoder sets its own.
    if (encoder)
        ctx->sample_fmt = sample_fmt >= 0 ? sample_fmt : codec->sample_fmts[0];
    const int ret = mxcodec_open2(ctx.get(), codec, nullptr);
    EXPECT_EQ(ret, 0) << name;
    // A conditional expression is not a plain return of a local, so the move has to be written
    // out.
    return ret == 0 ? std::move(ctx) : nullptr;
}

// The defaults stand when decoding fails or gives no frame; planes is then empty and planes[0]
// must not be read.
struct Decoded {
    int ret = 0;
    int got = 0;
    int nb_samples = 0;
    int format = -1;
    std::vector<Bytes> planes; // one per channel for planar formats, else one
};

// Copies the samples out of the frame, because the frame and the packet behind it both end with
// this call. ret is passed on as the decoder gave it: the bytes used, or a negative error.
Decoded decode(MxCodecContext *ctx, const Bytes &data)
{
    InputPacket pkt(data);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    Decoded out;
    out.ret = mxcodec_decode_audio4(ctx, &frame, &out.got, pkt.get());
    if (out.ret < 0 || !out.got)
        return out;
    out.nb_samples = frame.nb_samples;
    out.format = frame.format;
    // Format and channel count are read from the context only after decoding, since the Blu-ray
    // and 302M decoders set them from the packet header.
    const int bps = mx_get_bytes_per_sample(ctx->sample_fmt);
    if (mx_sample_fmt_is_planar(ctx->sample_fmt)) {
        // Each plane holds one channel's samples alone, so its length has no channel factor: three
        // 16-bit samples make 6 bytes per plane.
        for (int c = 0; c < ctx->channels; c++)
            out.planes.emplace_back(frame.extended_data[c], frame.extended_data[c] + bps * frame.nb_samples);
    } else {
        out.planes.emplace_back(frame.data[0], frame.data[0] + bps * frame.nb_samples * ctx->channels);
    }
    return out;
}

// Encodes interleaved samples (bytes of ctx->sample_fmt); returns the packet bytes.
Bytes encode(MxCodecContext *ctx, const Bytes &samples, int *ret_out = nullptr)
{
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    Bytes copy = samples;
    // Counts samples per channel: 3996 bytes of 16-bit stereo are 3996 / (2 * 2) = 999. A partial
    // last frame would be dropped by the division.
    frame.nb_samples = static_cast<int>(samples.size()) / (mx_get_bytes_per_sample(ctx->sample_fmt) * ctx->channels);
    frame.format = ctx->sample_fmt;
    frame.data[0] = copy.data();
    frame.linesize[0] = static_cast<int>(copy.size());
    // Interleaved input has a single plane, so the frame's own pointer array is enough.
    frame.extended_data = frame.data;
    MxPacket pkt;
    mx_init_packet(&pkt);
    // The packet starts without a buffer and the encoder supplies one; its bytes are copied to out
    // before mx_free_packet lets them go.
    pkt.data = nullptr;
    pkt.size = 0;
    int got = 0;
    const int ret = mxcodec_encode_audio2(ctx, &pkt, &frame, &got);
    if (ret_out)
        *ret_out = ret;
    // The failure is recorded but does not stop the test, and the caller gets an empty result.
    EXPECT_GE(ret, 0);
    Bytes out;
    if (ret >= 0 && got)
        out.assign(pkt.data, pkt.data + pkt.size);
    mx_free_packet(&pkt);
    return out;
}

// The standard fixes the sequence mt19937 gives for a seed, so a failing case has the same bytes
// on each run and platform.
Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Copies the values as they lie in memory, so the bytes are in the host's order, as are the
// decoded samples they are compared with. T must be trivially copyable.
template <typename T> Bytes as_bytes(const std::vector<T> &v)
{
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// One layout that has both an encoder and a decoder.
struct Layout {
    // Serves both to look up the encoder and decoder and as the test's name suffix, so it must be
    // unique and hold only letters, digits and underscores.
    const char *name;
    int sample_fmt;
    int bytes_per_sample; // stored
    const char *sox;      // sox raw options of the stored form, or nullptr
};

// GoogleTest finds this by argument-dependent lookup and prints the layout's name for a parameter
// instead of its raw bytes.
void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

// Each row runs through all the PcmLayout tests. The sample format is the unpacked form and may be
// wider than the stored one: pcm_s24le keeps 3 bytes but decodes to 32-bit samples, and pcm_mulaw
// keeps 1 byte but decodes to 16-bit ones.
const Layout kLayouts[] = {
    {"pcm_s16le", MX_SAMPLE_FMT_S16, 2, "-e signed -b 16 -L"},
    {"pcm_s16be", MX_SAMPLE_FMT_S16, 2, "-e signed -b 16 -B"},
    {"pcm_u16le", MX_SAMPLE_FMT_S16, 2, "-e unsigned -b 16 -L"},
    {"pcm_u16be", MX_SAMPLE_FMT_S16, 2, "-e unsigned -b 16 -B"},
    {"pcm_s8", MX_SAMPLE_FMT_U8, 1, "-e signed -b 8"},
    {"pcm_u8", MX_SAMPLE_FMT_U8, 1, "-e unsigned -b 8"},
    {"pcm_mulaw", MX_SAMPLE_FMT_S16, 1, "-e mu-law -b 8"},
    {"pcm_alaw", MX_SAMPLE_FMT_S16, 1, "-e a-law -b 8"},
    {"pcm_s32le", MX_SAMPLE_FMT_S32, 4, "-e signed -b 32 -L"},
    {"pcm_s32be", MX_SAMPLE_FMT_S32, 4, "-e signed -b 32 -B"},
    {"pcm_u32le", MX_SAMPLE_FMT_S32, 4, "-e unsigned -b 32 -L"},
    {"pcm_u32be", MX_SAMPLE_FMT_S32, 4, "-e unsigned -b 32 -B"},
    {"pcm_s24le", MX_SAMPLE_FMT_S32, 3, "-e signed -b 24 -L"},
    {"pcm_s24be", MX_SAMPLE_FMT_S32, 3, "-e signed -b 24 -B"},
    {"pcm_u24le", MX_SAMPLE_FMT_S32, 3, "-e unsigned -b 24 -L"},
    {"pcm_u24be", MX_SAMPLE_FMT_S32, 3, "-e unsigned -b 24 -B"},
    {"pcm_s24daud", MX_SAMPLE_FMT_S16, 3, nullptr},
    {"pcm_f32be", MX_SAMPLE_FMT_FLT, 4, "-e floating-point -b 32 -B"},
    {"pcm_f32le", MX_SAMPLE_FMT_FLT, 4, "-e floating-point -b 32 -L"},
    {"pcm_f64be", MX_SAMPLE_FMT_DBL, 8, "-e floating-point -b 64 -B"},
    {"pcm_f64le", MX_SAMPLE_FMT_DBL, 8, "-e floating-point -b 64 -L"},
};

// Samples every layout stores exactly, as 32-bit values on a common scale
// (full scale 2^31): 16-bit steps for 16-bit layouts, 8-bit steps for 24-bit
// ones, the codes' own values for the companded ones, and k / 2^23 for
// floats.
std::vector<int32_t> exact_values(const Layout &l, int n)
{
    // The fixed seed makes the values repeatable. n must be at least 2, because the first two
    // entries are overwritten with the full-scale ends.
    std::mt19937 rng(1234);
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (auto &x : v) {
        const auto r = static_cast<int32_t>(rng());
        switch (l.bytes_per_sample) {
        // Only the top byte is kept, so 0x12345678 becomes 0x12000000. For the companded layouts
        // this is just raw material from which representable() makes codes.
        case 1:
            x = static_cast<int32_t>(static_cast<uint32_t>(r) & 0xFF000000u);
            break;
        case 2:
            x = static_cast<int32_t>(static_cast<uint32_t>(r) & 0xFFFF0000u);
            break;
        // pcm_s24daud also comes here; its sample format is 16-bit, so to_sample_fmt() cuts the
        // value down further.
        case 3:
            x = static_cast<int32_t>(static_cast<uint32_t>(r) & 0xFFFFFF00u);
            break;
        default:
            // Four-byte integers keep all 32 bits. Floats lose the low byte because a float's
            // significand has 24 bits, and a full 32-bit value would be rounded on the way in.
            x = l.sample_fmt == MX_SAMPLE_FMT_S32 ? r : static_cast<int32_t>(static_cast<uint32_t>(r) & 0xFFFFFF00u);
        }
    }
    // Full-scale ends are part of every run.
    v[0] = INT32_MIN;
    // The largest value is the highest step of the stored width, not INT32_MAX, which the narrower
    // layouts could not give back.
    v[1] = l.bytes_per_sample == 1 ? 0x7F000000 : l.bytes_per_sample == 2 ? 0x7FFF0000 : 0x7FFFFF00;
    return v;
}

// The common-scale values in the codec's sample format.
Bytes to_sample_fmt(const std::vector<int32_t> &v, int fmt)
{
    switch (fmt) {
    case MX_SAMPLE_FMT_U8: {
        Bytes b;
        // The shift gives -128 to 127, and adding 128 moves that to the unsigned range: INT32_MIN
        // becomes 0 and 0x7F000000 becomes 255.
        for (int32_t x : v)
            b.push_back(static_cast<uint8_t>((x >> 24) + 128));
        return b;
    }
    case MX_SAMPLE_FMT_S16: {
        std::vector<int16_t> s;
        for (int32_t x : v)
            s.push_back(static_cast<int16_t>(x >> 16));
        return as_bytes(s);
    }
    case MX_SAMPLE_FMT_S32:
        return as_bytes(v);
    case MX_SAMPLE_FMT_FLT: {
        std::vector<float> f;
        // Dividing by 2^31 in double is exact, and the masked values then fit a float without
        // rounding. INT32_MIN becomes -1.0.
        for (int32_t x : v)
            f.push_back(static_cast<float>(x / 2147483648.0));
        return as_bytes(f);
    }
    // Takes the remaining format in kLayouts, MX_SAMPLE_FMT_DBL.
    default: {
        std::vector<double> d;
        for (int32_t x : v)
            d.push_back(x / 2147483648.0);
        return as_bytes(d);
    }
    }
}

// The companded layouts store only their codes' values: map the samples to
// those first, through the decoder, so that every layout round-trips exactly.
std::vector<int32_t> representable(const Layout &l, const std::vector<int32_t> &v)
{
    // strcmp gives zero on a match, so the condition holds when the name is neither of the two
    // companded ones.
    if (std::strcmp(l.name, "pcm_mulaw") && std::strcmp(l.name, "pcm_alaw"))
        return v;
    auto dec = open_codec(l.name, false, 1);
    Bytes codes;
    // The shift binds tighter than the xor: the top byte of the value is mixed with the index. For
    // the first entry, INT32_MIN, that is 0x80 ^ 0 = 0x80; for the second it is 0x7F ^ 1 = 0x7E.
    // The cast keeps just the low byte.
    for (size_t i = 0; i < v.size(); i++)
        codes.push_back(static_cast<uint8_t>(v[i] >> 24 ^ i));
    const Decoded d = decode(dec.get(), codes);
    std::vector<int32_t> out;
    for (size_t i = 0; i < v.size(); i++) {
        int16_t s;
        std::memcpy(&s, d.planes[0].data() + 2 * i, 2);
        // Lifts the 16-bit sample to the common scale, where to_sample_fmt() later takes the same
        // 16 bits back out. Even -32768 * 65536 still fits, being exactly INT32_MIN.
        out.push_back(int32_t{s} * 65536);
    }
    return out;
}

class PcmLayout : public testing::TestWithParam<Layout> {};

TEST_P(PcmLayout, SamplesSurviveEncodeThenDecode)
{
    const Layout &l = GetParam();
    const int channels = 2;
    // 1998 values make 999 stereo frames.
    const std::vector<int32_t> values = representable(l, exact_values(l, 2 * 999));
    const Bytes samples = to_sample_fmt(values, l.sample_fmt);

    auto enc = open_codec(l.name, true, channels);
    ASSERT_TRUE(enc);
    // Zero means that the encoder sets no fixed frame length, so a packet may hold as many samples
    // as the caller passes.
    EXPECT_EQ(enc->frame_size, 0);
    // For pcm_s24le these come to a block of 6 bytes, 24 bits per sample and 6 * 48000 * 8 =
    // 2304000 bits per second.
    EXPECT_EQ(enc->block_align, channels * l.bytes_per_sample);
    EXPECT_EQ(enc->bits_per_coded_sample, 8 * l.bytes_per_sample);
    EXPECT_EQ(enc->bit_rate, enc->block_align * 48000 * 8);
    const Bytes coded = encode(enc.get(), samples);
    ASSERT_EQ(coded.size(), values.size() * l.bytes_per_sample);

    auto dec = open_codec(l.name, false, channels);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->sample_fmt, l.sample_fmt);
    const Decoded d = decode(dec.get(), coded);
    // The decoder must report the whole packet as used; a smaller value would mean that it left
    // samples behind.
    ASSERT_EQ(d.ret, static_cast<int>(coded.size()));
    ASSERT_EQ(d.got, 1);
    EXPECT_EQ(d.nb_samples, 999);
    EXPECT_EQ(d.planes[0], samples);
}

// Decoding then encoding gives the stored bytes back, for any bytes at all
// (the 24-bit D-Cinema form keeps only 16 bits of its 24 and is left out).
TEST_P(PcmLayout, BytesSurviveDecodeThenEncode)
{
    const Layout &l = GetParam();
    if (!std::strcmp(l.name, "pcm_s24daud"))
        GTEST_SKIP() << "stores 16 of 24 bits";
    // The size is 257 whole frames of three channels, so no byte is cut off as a partial frame.
    // One-byte layouts get 771 bytes, which leaves room for all 256 codes at the front.
    Bytes stored = random_bytes(static_cast<size_t>(l.bytes_per_sample) * 3 * 257, 99);
    if (l.bytes_per_sample == 1)
        for (size_t i = 0; i < 256; i++)
            stored[i] = static_cast<uint8_t>(i); // every code
    auto dec = open_codec(l.name, false, 3);
    auto enc = open_codec(l.name, true, 3);
    ASSERT_TRUE(dec && enc);
    const Decoded d = decode(dec.get(), stored);
    ASSERT_EQ(d.ret, static_cast<int>(stored.size()));
    Bytes expected = stored;
    if (!std::strcmp(l.name, "pcm_mulaw"))
        for (auto &b : expected)
            if (b == 0x7F)
                b = 0xFF; // mu-law has two zeros; the positive one is written
    // The decoded plane goes to the encoder unchanged, which works because both use the same
    // interleaved sample format for a layout.
    EXPECT_EQ(encode(enc.get(), d.planes[0]), expected);
}

// ---- sox as the outside reference ----

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array, and
        // m_path copies the name before the array goes away. On failure m_path stays empty and
        // ok() is false.
        char tmpl[] = "/tmp/kvpcmXXXXXX";
        const char *p = mkdtemp(tmpl);
        m_path = p ? p : "";
    }
    // Cleaning up here also covers a failed ASSERT, which returns from the test early. The empty
    // check skips the command when no directory was made.
    ~TempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

void write_file(const std::string &path, const Bytes &b)
{
    // The stream is flushed and closed when the function returns, so sox finds the complete file
    // afterwards.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that can't be opened gives no
    // bytes, and the comparison with the expected data then fails.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool have_sox()
{
    // A zero status means that the shell found the program and it ran; its output is thrown away.
    return std::system("sox --version >/dev/null 2>&1") == 0;
}

// sox converts between raw forms: from_opts describe in, to_opts out.
bool sox_convert(const std::string &in, const char *from_opts, const std::string &out, const char *to_opts)
{
    // -D turns dithering off, which would otherwise add noise when the sample width shrinks and
    // spoil exact comparison. Rate and channel count are fixed for the input and carried over to
    // the output, so callers must supply stereo data.
    const std::string cmd = std::string("sox -D -t raw -r 48000 -c 2 ") + from_opts + " '" + in + "' -t raw " + to_opts +
                            " '" + out + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// The same form as as_bytes() gives for int32_t values on a little-endian host, so files in it
// compare directly with the common-scale values.
constexpr const char *kSoxCanonical = "-e signed -b 32 -L";

// Our encoder's bytes read by sox give the samples we encoded; sox's bytes of
// the same samples decode to them with our decoder.
TEST_P(PcmLayout, AgreesWithSox)
{
    const Layout &l = GetParam();
    if (!l.sox)
        GTEST_SKIP() << "sox has no raw form of " << l.name;
    ASSERT_TRUE(have_sox()) << "sox is missing: install it with scripts/install-deps.sh";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<int32_t> values = representable(l, exact_values(l, 2 * 500));
    const Bytes canonical = as_bytes(values);

    auto enc = open_codec(l.name, true, 2);
    ASSERT_TRUE(enc);
    // First direction: our encoder writes the stored form and sox widens it to 32 bits. Since the
    // values are exact in this layout, the widened file must match bit for bit.
    write_file(dir.file("ours.raw"), encode(enc.get(), to_sample_fmt(values, l.sample_fmt)));
    ASSERT_TRUE(sox_convert(dir.file("ours.raw"), l.sox, dir.file("back.s32"), kSoxCanonical));
    EXPECT_EQ(read_file(dir.file("back.s32")), canonical) << "sox reads our " << l.name << " differently";

    write_file(dir.file("in.s32"), canonical);
    // Second direction: sox writes the stored form from the same values. What is compared is the
    // decoded samples and not the stored bytes, so sox may pick another code for the same value.
    ASSERT_TRUE(sox_convert(dir.file("in.s32"), kSoxCanonical, dir.file("sox.raw"), l.sox));
    const Bytes sox_bytes = read_file(dir.file("sox.raw"));
    auto dec = open_codec(l.name, false, 2);
    ASSERT_TRUE(dec);
    const Decoded d = decode(dec.get(), sox_bytes);
    // A failed decode leaves no planes, so the test stops here before reading planes[0].
    ASSERT_GT(d.ret, 0);
    EXPECT_EQ(d.planes[0], to_sample_fmt(values, l.sample_fmt)) << "we read sox's " << l.name << " differently";
}

// The companded decoders against sox's G.711 expansion of every code.
TEST(PcmCompanding, EveryCodeExpandsAsSoxDoes)
{
    ASSERT_TRUE(have_sox()) << "sox is missing: install it with scripts/install-deps.sh";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // sox_convert() reads stereo, so each code appears twice in a row, once per channel: 0, 0, 1,
    // 1, up to 255, 255.
    Bytes codes(512);
    for (size_t i = 0; i < codes.size(); i++)
        codes[i] = static_cast<uint8_t>(i / 2);
    write_file(dir.file("codes.raw"), codes);
    for (auto [name, opts] : {std::pair{"pcm_mulaw", "-e mu-law -b 8"}, std::pair{"pcm_alaw", "-e a-law -b 8"}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(sox_convert(dir.file("codes.raw"), opts, dir.file("lin.raw"), "-e signed -b 16 -L"));
        auto dec = open_codec(name, false, 2);
        ASSERT_TRUE(dec);
        EXPECT_EQ(decode(dec.get(), codes).planes[0], read_file(dir.file("lin.raw")));
    }
}

// The lambda turns the parameter into the last part of the test name, so a single layout can be
// chosen with a filter, as in AllLayouts/PcmLayout.AgreesWithSox/pcm_s16le.
INSTANTIATE_TEST_SUITE_P(AllLayouts, PcmLayout, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout> &i) { return std::string(i.param.name); });

// ---- single values ----

TEST(PcmValues, CompandedCodes)
{
    auto mu = open_codec("pcm_mulaw", false, 1);
    auto a = open_codec("pcm_alaw", false, 1);
    ASSERT_TRUE(mu && a);
    // Mu-law inverts its bits, so 0xFF is zero and 0x00 the most negative value, -32124.
    EXPECT_EQ(decode(mu.get(), {0xFF, 0x00}).planes[0], as_bytes(std::vector<int16_t>{0, -32124}));
    // A-law has no code for zero: the two smallest values are 8 and -8, and their codes differ
    // only in the top bit, the sign.
    EXPECT_EQ(decode(a.get(), {0xD5, 0x55}).planes[0], as_bytes(std::vector<int16_t>{8, -8}));

    auto mu_enc = open_codec("pcm_mulaw", true, 1);
    auto a_enc = open_codec("pcm_alaw", true, 1);
    ASSERT_TRUE(mu_enc && a_enc);
    // The extremes of the 16-bit range land on the extreme codes.
    EXPECT_EQ(encode(mu_enc.get(), as_bytes(std::vector<int16_t>{0, -32768, 32767})), (Bytes{0xFF, 0x00, 0x80}));
    // With no zero to store, silence takes the code of +8.
    EXPECT_EQ(encode(a_enc.get(), as_bytes(std::vector<int16_t>{0, -32768, 32767})), (Bytes{0xD5, 0x2A, 0xAA}));
}

TEST(PcmValues, StoredForms)
{
    auto s8 = open_codec("pcm_s8", true, 1);
    auto u16 = open_codec("pcm_u16le", true, 1);
    auto s24 = open_codec("pcm_s24le", true, 1);
    auto s24be = open_codec("pcm_s24be", true, 1);
    ASSERT_TRUE(s8 && u16 && s24 && s24be);
    // The unsigned midpoint 0x80 is silence and becomes a signed 0.
    EXPECT_EQ(encode(s8.get(), {0x80}), Bytes{0x00});
    // Unsigned storage adds 0x8000, so zero is stored as 0x8000, low byte first.
    EXPECT_EQ(encode(u16.get(), as_bytes(std::vector<int16_t>{0})), (Bytes{0x00, 0x80}));
    // The 24-bit forms store the upper three bytes of the 32-bit sample, and the lowest, 0x78, is
    // dropped.
    EXPECT_EQ(encode(s24.get(), as_bytes(std::vector<int32_t>{0x12345678})), (Bytes{0x56, 0x34, 0x12}));
    EXPECT_EQ(encode(s24be.get(), as_bytes(std::vector<int32_t>{0x12345678})), (Bytes{0x12, 0x34, 0x56}));

    auto dec = open_codec("pcm_s24le", false, 1);
    ASSERT_TRUE(dec);
    // Tells users that only 24 bits of each 32-bit output sample carry data.
    EXPECT_EQ(dec->bits_per_raw_sample, 24);
}

TEST(PcmValues, DCinemaReversesBitGroups)
{
    auto enc = open_codec("pcm_s24daud", true, 1);
    auto dec = open_codec("pcm_s24daud", false, 1);
    ASSERT_TRUE(enc && dec);
    // 0x0001: the low byte 01 reversed is 80, in the high byte of the 20-bit
    // group; the word is shifted left by 4 for the sync bits.
    EXPECT_EQ(encode(enc.get(), as_bytes(std::vector<int16_t>{1})), (Bytes{0x08, 0x00, 0x00}));
    // Here the set bit is in the high byte, whose reversal 80 lands in the low byte of the group:
    // 0x0080 shifted left by 4 is 0x000800.
    EXPECT_EQ(encode(enc.get(), as_bytes(std::vector<int16_t>{0x0100})), (Bytes{0x00, 0x08, 0x00}));
    // Sync flags in the low nibble do not reach the sample.
    EXPECT_EQ(decode(dec.get(), {0x08, 0x00, 0x0F}).planes[0], as_bytes(std::vector<int16_t>{1}));
}

TEST(PcmValues, ZorkSignMagnitude)
{
    auto dec = open_codec("pcm_zork", false, 1);
    ASSERT_TRUE(dec);
    // Codes below 0x80 count down from the midpoint (0x01 gives 127, 0x7F gives 1), while those
    // from 0x80 up pass unchanged. Both 0x00 and 0x80 therefore give 128.
    EXPECT_EQ(decode(dec.get(), {0x00, 0x01, 0x7F, 0x80, 0xFF}).planes[0], (Bytes{128, 127, 1, 128, 255}));
}

TEST(PcmValues, S16lePlanarSplitsChannels)
{
    auto dec = open_codec("pcm_s16le_planar", false, 2);
    ASSERT_TRUE(dec);
    // The first six bytes are the left channel and the last six the right, each as little-endian
    // words: 1, 2, 3 and then -1, -2, -3.
    const Decoded d = decode(dec.get(), {1, 0, 2, 0, 3, 0, 0xFF, 0xFF, 0xFE, 0xFF, 0xFD, 0xFF});
    ASSERT_EQ(d.ret, 12);
    EXPECT_EQ(d.nb_samples, 3);
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(d.planes[1], as_bytes(std::vector<int16_t>{-1, -2, -3}));
}

// ---- packet sizes and bad input ----

TEST(PcmPackets, PartialUnitsAreCutOrRefused)
{
    auto dec = open_codec("pcm_s16le", false, 2);
    ASSERT_TRUE(dec);
    // A stereo 16-bit frame takes 4 bytes, so 10 bytes hold two frames. The return value of 8
    // leaves the last two bytes with the caller.
    const Decoded d = decode(dec.get(), Bytes(10, 1));
    EXPECT_EQ(d.ret, 8);
    EXPECT_EQ(d.nb_samples, 2);

    kvtest::LogCapture log;
    // Three bytes do not hold even one frame, so nothing can be cut to size and the packet is an
    // error.
    EXPECT_EQ(decode(dec.get(), Bytes(3, 1)).ret, MXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains(
        MX_LOG_ERROR, "Invalid PCM packet, data has size 3 but at least a size of 4 was expected\n"));
}

TEST(PcmPackets, ChannelCountIsChecked)
{
    mxcodec_register_all();
    // The values just outside the accepted range of 1 to 64; the last line of the test opens the
    // upper end itself.
    for (int channels : {0, 65}) {
        kvtest::LogCapture log;
        // The codec is opened by hand because open_codec() would count the expected refusal as a
        // test failure.
        kvtest::ContextPtr ctx(mxcodec_alloc_context3(nullptr));
        ctx->channels = channels;
        EXPECT_LT(mxcodec_open2(ctx.get(), mxcodec_find_decoder_by_name("pcm_s16le"), nullptr), 0) << channels;
        if (channels == 0) {
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, "PCM channels out of bounds\n"));
        }
    }
    EXPECT_TRUE(open_codec("pcm_s16le", false, 64));
}

TEST(PcmPackets, EveryDecoderSurvivesShortAndOddPackets)
{
    mxcodec_register_all();
    kvtest::LogCapture log;
    // Walks the registry instead of a list of names, so an audio decoder registered later is
    // covered as well, unless its name starts with lib.
    for (MxCodec *c = mx_codec_next(nullptr); c; c = mx_codec_next(c)) {
        if (!mxcodec_is_decoder(c) || c->type != MXMEDIA_TYPE_AUDIO)
            continue;
        // The wrappers of outside libraries need their own set-up (mono,
        // extradata); their damaged packets are tested with them.
        if (std::strncmp(c->name, "lib", 3) == 0)
            continue;
        SCOPED_TRACE(c->name);
        // The sizes fall below, on and between the usual unit sizes. A new decoder for each one
        // keeps state left by a damaged packet from reaching the next.
        for (size_t size : {1, 2, 3, 4, 5, 7, 13, 61}) {
            // pcm_dvd needs a depth it supports, hence the 24; with another value it could refuse
            // packets before looking at their size.
            auto dec = open_codec(c->name, false, 2, -1, 24);
            ASSERT_TRUE(dec);
            const Decoded d = decode(dec.get(), random_bytes(size, static_cast<unsigned>(size)));
            // Callers advance by the return value, so it must not go past the end of the packet.
            // Errors are negative and pass this check.
            EXPECT_LE(d.ret, static_cast<int>(size));
            if (d.ret >= 0 && d.got) {
                EXPECT_GE(d.nb_samples, 0);
            }
        }
    }
}

// ---- DVD, LXF ----

TEST(PcmDvd, BlocksOfHighWordsThenLowBits)
{
    // 2 channels at 24 bits: L0h L1h R0h R1h, then L0l L1l R0l R1l.
    const Bytes block24 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xA1, 0xA2, 0xB1, 0xB2};
    auto dec = open_codec("pcm_dvd", false, 2, -1, 24);
    ASSERT_TRUE(dec);
    // High words and low bytes pair up by position: 0x1122 with A1 gives 0x1122A1, set at the top
    // of 32 bits as 0x1122A100. One block is four samples of 3 bytes, 12 in all.
    Decoded d = decode(dec.get(), block24);
    ASSERT_EQ(d.ret, 12);
    EXPECT_EQ(d.nb_samples, 2);
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<uint32_t>{0x1122A100, 0x3344A200, 0x5566B100, 0x7788B200}));

    // 20 bits: one byte of two nibbles per channel.
    const Bytes block20 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAB, 0xCD};
    // The depth is read on each decode, so the open context can be switched. The upper nibble of
    // AB completes the first sample and the lower nibble the second.
    dec->bits_per_coded_sample = 20;
    d = decode(dec.get(), block20);
    ASSERT_EQ(d.ret, 10);
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<uint32_t>{0x1122A000, 0x3344B000, 0x5566C000, 0x7788D000}));

    kvtest::LogCapture log;
    dec->bits_per_coded_sample = 16;
    EXPECT_EQ(decode(dec.get(), block20).ret, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "PCM DVD unsupported sample depth 16\n"));
}

TEST(PcmLxf, FiveByteUnitsPerChannel)
{
    auto dec = open_codec("pcm_lxf", false, 2);
    ASSERT_TRUE(dec);
    // The first five bytes belong to channel 0 and the next five to channel 1. Each unit packs two
    // 20-bit samples, which is why ten bytes give two samples per channel.
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0};
    const Decoded d = decode(dec.get(), data);
    ASSERT_EQ(d.ret, 10);
    EXPECT_EQ(d.nb_samples, 2);
    // (p2 << 28) | (p1 << 20) | (p0 << 12) | ((p2 & 15) << 8) | p1, and
    // (p4 << 24) | (p3 << 16) | ((p2 & 0xF0) << 8) | (p4 << 4) | (p3 >> 4)
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<uint32_t>{0x30201302, 0x05040050}));
    EXPECT_EQ(d.planes[1], as_bytes(std::vector<uint32_t>{0x0E0F00E0, 0xB0C0DB0C}));
}

// ---- Blu-ray ----

Bytes bluray_header(int config, int rate_code, int depth_code)
{
    // The third byte holds the channel configuration in its high nibble and the rate code in its
    // low one, and the depth code sits in the top two bits of the fourth. bluray_header(3, 4, 3)
    // ends in 0x34, 0xC0.
    return {0, 0, static_cast<uint8_t>(config << 4 | rate_code), static_cast<uint8_t>(depth_code << 6)};
}

TEST(PcmBluray, HeaderSetsTheStreamParameters)
{
    auto dec = open_codec("pcm_bluray", false, 0);
    ASSERT_TRUE(dec);
    Bytes pkt = bluray_header(3, 4, 3); // stereo, 96 kHz, 24 bits
    for (uint8_t b : {0x12, 0x34, 0x56, 0xFF, 0xFE, 0xFD})
        pkt.push_back(b);
    const Decoded d = decode(dec.get(), pkt);
    // The header counts as used data: 4 bytes plus 6 of payload.
    ASSERT_EQ(d.ret, 10);
    EXPECT_EQ(dec->channels, 2);
    EXPECT_EQ(dec->channel_layout, 0x3u);
    EXPECT_EQ(dec->sample_rate, 96000);
    EXPECT_EQ(dec->sample_fmt, MX_SAMPLE_FMT_S32);
    EXPECT_EQ(dec->bits_per_raw_sample, 24);
    EXPECT_EQ(dec->bit_rate, 24 * 2 * 96000);
    EXPECT_EQ(d.nb_samples, 1);
    // Samples are stored high byte first and are moved to the top of the 32-bit word, so the
    // lowest byte is zero.
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<int32_t>{0x12345600, static_cast<int32_t>(0xFFFEFD00)}));
}

TEST(PcmBluray, OddChannelsSkipThePadSlotAndSixChannelsAreReordered)
{
    auto dec = open_codec("pcm_bluray", false, 0);
    ASSERT_TRUE(dec);
    // 3.0 at 16 bits: four slots per frame, the last empty.
    Bytes pkt = bluray_header(4, 1, 1);
    // Numbers the slots 1 to 8 as big-endian words. Slots 4 and 8 are the padding, so those two
    // values must be missing from the output.
    for (int i = 0; i < 8; i++)
        pkt.insert(pkt.end(), {0, static_cast<uint8_t>(i + 1)});
    Decoded d = decode(dec.get(), pkt);
    EXPECT_EQ(dec->channels, 3);
    EXPECT_EQ(d.nb_samples, 2);
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<int16_t>{1, 2, 3, 5, 6, 7}));

    // 5.1: stored slots 0..5 go to outputs 0, 1, 2, 4, 5, 3.
    pkt = bluray_header(9, 1, 1);
    // Each slot holds its own index, so the expected output reads as the source slot of each
    // position: output 3 takes slot 5, and outputs 4 and 5 take slots 3 and 4.
    for (int i = 0; i < 6; i++)
        pkt.insert(pkt.end(), {0, static_cast<uint8_t>(i)});
    // The decoder that just handled three channels takes the new configuration from this packet's
    // header.
    d = decode(dec.get(), pkt);
    EXPECT_EQ(dec->channel_layout, 0x60Fu);
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<int16_t>{0, 1, 2, 5, 3, 4}));
}

TEST(PcmBluray, BadHeadersAreRefused)
{
    auto dec = open_codec("pcm_bluray", false, 0);
    ASSERT_TRUE(dec);
    struct Case {
        Bytes pkt;
        const char *message;
    };
    // The first packet ends before the 4-byte header is complete. The others have a whole header
    // with one bad field each, so a single check is reached by each case.
    const Case cases[] = {
        {{0, 0, 0x31}, "PCM packet too small"},
        {bluray_header(3, 1, 2), "unsupported sample depth (20)"},
        {bluray_header(3, 1, 0), "unsupported sample depth (0)"},
        {bluray_header(3, 2, 1), "reserved sample rate (2)"},
        {bluray_header(2, 1, 1), "reserved channel configuration (2)"},
        {bluray_header(12, 1, 1), "reserved channel configuration (12)"},
    };
    for (const Case &c : cases) {
        // A new capture per case keeps an earlier message from satisfying a later check. The
        // decoder is shared, so it must also get through each refusal.
        kvtest::LogCapture log;
        EXPECT_EQ(decode(dec.get(), c.pkt).ret, -1) << c.message;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, std::string(c.message) + "\n")) << c.message;
    }
}

// ---- SMPTE 302M ----

uint8_t rev8(unsigned x)
{
    // Bit i moves to bit 7 - i, so 0x34 becomes 0x2C. Only the low eight bits of x are used.
    unsigned r = 0;
    for (int i = 0; i < 8; i++)
        r |= ((x >> i) & 1u) << (7 - i);
    return static_cast<uint8_t>(r);
}

// A 302M packet of 16-bit stereo sample pairs, built from the bit layout:
// each 5-byte unit holds two bit-reversed 16-bit samples with 4 flag bits.
Bytes s302m_16bit(const std::vector<uint16_t> &pairs)
{
    Bytes b;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        // The pair 0x1234, 0xABCD becomes 2C 48 0B 3D 50. The second sample is split after its
        // lowest four bits, so its pieces share the third and fifth bytes with flag bits, left at
        // zero here. The loop takes two samples at a time and would drop an odd last one.
        const uint16_t a = pairs[i], c = pairs[i + 1];
        b.push_back(rev8(a & 0xFF));
        b.push_back(rev8(a >> 8));
        b.push_back(static_cast<uint8_t>(rev8((c & 0x0F) << 4)));
        b.push_back(rev8((c >> 4) & 0xFF));
        b.push_back(static_cast<uint8_t>(rev8(c >> 12)));
    }
    // The size field counts the payload without the 4 header bytes and is stored high byte first:
    // two pairs give 10, or 00 0A.
    const auto size = static_cast<uint32_t>(b.size());
    // size, channel pairs 0 (two channels), depth code 0 (16 bits)
    Bytes h = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0};
    h.insert(h.end(), b.begin(), b.end());
    return h;
}

TEST(S302m, SixteenBitPairs)
{
    auto dec = open_codec("s302m", false, 0);
    ASSERT_TRUE(dec);
    const std::vector<uint16_t> samples = {0x1234, 0xABCD, 0x8001, 0x7FFE};
    const Bytes pkt = s302m_16bit(samples);
    const Decoded d = decode(dec.get(), pkt);
    ASSERT_EQ(d.ret, static_cast<int>(pkt.size()));
    EXPECT_EQ(dec->channels, 2);
    EXPECT_EQ(dec->channel_layout, 0x3u);
    EXPECT_EQ(dec->sample_rate, 48000);
    EXPECT_EQ(dec->bits_per_coded_sample, 16);
    EXPECT_EQ(dec->sample_fmt, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(d.nb_samples, 2);
    EXPECT_EQ(d.planes[0], as_bytes(samples));
    // 2 x 48000 x 20 bits, plus 32 header bits per packet of 14 x 8 / 40 = 2 frames.
    EXPECT_EQ(dec->bit_rate, 48000 * 40 + 32 * (48000 / 2));
}

TEST(S302m, DeeperSamplesAndBadHeaders)
{
    auto dec = open_codec("s302m", false, 0);
    ASSERT_TRUE(dec);
    // 24 bits, 2 channels: 7-byte units; all-ones payload gives the largest values.
    Bytes pkt = {0x00, 0x07, 0x00, 0x20};
    // Two samples of 24 bits with 4 flag bits each fill 56 bits, or 7 bytes. The flags are set
    // here too, yet must not show up in the low byte of the output.
    pkt.insert(pkt.end(), 7, 0xFF);
    Decoded d = decode(dec.get(), pkt);
    ASSERT_EQ(d.ret, 11);
    EXPECT_EQ(dec->sample_fmt, MX_SAMPLE_FMT_S32);
    EXPECT_EQ(dec->bits_per_coded_sample, 24);
    EXPECT_EQ(d.planes[0], as_bytes(std::vector<uint32_t>{0xFFFFFF00, 0xFFFFFF00}));

    // 8 channels at 20 bits: the layout has the downmix pair.
    pkt = {0x00, 0x18, 0xC0, 0x10};
    // Eight samples of 20 bits with 4 flag bits each take 192 bits, the 24 bytes given as 0x18 in
    // the header.
    pkt.insert(pkt.end(), 24, 0);
    d = decode(dec.get(), pkt);
    ASSERT_EQ(d.ret, 28);
    EXPECT_EQ(dec->channels, 8);
    EXPECT_EQ(dec->channel_layout, 0x6000003Fu);
    EXPECT_EQ(d.nb_samples, 1);

    // A payload smaller than one sample per channel holds no whole packet
    // frame: the header's share of the bit rate is left out instead of
    // dividing by zero.
    pkt = {0x00, 0x01, 0xC0, 0x20, 0x00};
    d = decode(dec.get(), pkt);
    EXPECT_LE(d.ret, 5);
    EXPECT_EQ(d.nb_samples, 0);
    // Only the sample part remains: 24 bits and 4 flag bits for each of 8 channels at 48000 Hz.
    EXPECT_EQ(dec->bit_rate, 8 * 48000 * 28);

    struct Case {
        Bytes pkt;
        const char *message;
    };
    // The packets in turn have a header with no payload, a size field of 2 with a single byte
    // following, and the depth code 3, which has no meaning assigned.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, "frame is too short"},
        {{0x00, 0x02, 0x00, 0x00, 0x00}, "frame has invalid header"},
        {{0x00, 0x01, 0x00, 0x30, 0x00}, "frame has invalid header"},
    };
    for (const Case &c : cases) {
        kvtest::LogCapture log;
        EXPECT_EQ(decode(dec.get(), c.pkt).ret, MXERROR_INVALIDDATA) << c.message;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, std::string(c.message) + "\n")) << c.message;
    }
}

// ---- signed 8-bit planar ----

TEST(PcmS8Planar, StereoHalvesAreInterleavedAndDeliveredInChunks)
{
    auto dec = open_codec("pcm_s8_planar", false, 2);
    ASSERT_TRUE(dec);
    // 2500 samples per channel, left half then right half, plus one stray byte.
    Bytes data(5001);
    for (int i = 0; i < 2500; i++) {
        // The casts wrap modulo 256, so the left channel counts up while the right counts down,
        // and swapped or shifted channels show at once.
        data[i] = static_cast<uint8_t>(i);
        data[2500 + i] = static_cast<uint8_t>(-i);
    }
    InputPacket pkt(data);
    MxPacket *p = pkt.get();
    std::vector<int> chunks;
    Bytes pcm;
    // Feeds the rest of the packet back until it is used up. As each call must also give a frame,
    // the stray byte has to be counted as used together with real samples and can't be left for a
    // call of its own.
    while (p->size > 0) {
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        const int ret = mxcodec_decode_audio4(dec.get(), &frame, &got, p);
        ASSERT_GT(ret, 0);
        ASSERT_EQ(got, 1);
        chunks.push_back(frame.nb_samples);
        // Output is interleaved 8-bit stereo, so a frame of nb_samples takes twice that many
        // bytes.
        pcm.insert(pcm.end(), frame.data[0], frame.data[0] + 2 * frame.nb_samples);
        p->data += ret;
        p->size -= ret;
    }
    // A call delivers at most 2048 samples per channel, and 2500 - 2048 leaves 452.
    EXPECT_EQ(chunks, (std::vector<int>{2048, 452}));
    ASSERT_EQ(pcm.size(), 5000u);
    for (int i = 0; i < 2500; i++) {
        // Signed input becomes unsigned output by adding 128: for i = 1 the left byte is 129 and
        // the right one 127.
        ASSERT_EQ(pcm[2 * i], static_cast<uint8_t>(i + 128)) << i;
        ASSERT_EQ(pcm[2 * i + 1], static_cast<uint8_t>(-i + 128)) << i;
    }

    // The next packet is read once the first is used up.
    const Decoded d = decode(dec.get(), {0x00, 0x7F, 0x80, 0x01});
    EXPECT_EQ(d.ret, 4);
    // The left half is 0, 127 and the right half -128, 1. Interleaved and raised by 128, they
    // become 0x80, 0x00, 0xFF, 0x81.
    EXPECT_EQ(d.planes[0], (Bytes{0x80, 0x00, 0xFF, 0x81}));

    kvtest::LogCapture log;
    // One byte cannot give both channels a sample, so the packet is refused.
    EXPECT_EQ(decode(dec.get(), {0x00}).ret, MXERROR_INVALIDDATA);
}

} // namespace
