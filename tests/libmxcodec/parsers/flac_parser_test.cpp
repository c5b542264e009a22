// FLAC parser: frames of files made by sox (libFLAC), checked against the
// STREAMINFO block and mediainfo's sample count, and of hand-built streams
// whose frame sizes are chosen (RFC 9639 9.1).

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxutil/crc.h"
#include "libmxutil/mem.h"
#include "parser_media.h"

using kvtest::Bytes;
using kvtest::feed_parser;

namespace {

class FlacParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

// The part of a FLAC file after "fLaC" and its metadata blocks, and the
// fixed block size STREAMINFO states (0 when min and max differ).
struct FlacFile {
    Bytes frames;
    int block_size = 0;
    int64_t total_samples = 0;
};

FlacFile split_flac(const Bytes &file)
{
    FlacFile f;
    if (file.size() < 42 || file[0] != 'f' || file[1] != 'L' || file[2] != 'a' || file[3] != 'C')
        return f;
    // STREAMINFO comes first: min/max block size, then the 36-bit sample count.
    const int min_bs = file[8] << 8 | file[9], max_bs = file[10] << 8 | file[11];
    f.block_size = min_bs == max_bs ? min_bs : 0;
    f.total_samples = static_cast<int64_t>(file[21] & 15) << 32 | static_cast<int64_t>(file[22]) << 24 |
                      file[23] << 16 | file[24] << 8 | file[25];
    size_t pos = 4;
    for (bool last = false; !last && pos + 4 <= file.size();) {
        last = file[pos] & 0x80;
        pos += 4 + (static_cast<size_t>(file[pos + 1]) << 16 | file[pos + 2] << 8 | file[pos + 3]);
    }
    if (pos <= file.size())
        f.frames.assign(file.begin() + static_cast<long>(pos), file.end());
    return f;
}

// Feeds file in packets of chunk bytes and checks that the frames are
// exactly those after the metadata: the count and the durations the fixed
// block size gives, total samples, every byte in order.
void expect_frames(const Bytes &file, size_t chunk, int64_t samples, const std::string &what)
{
    const FlacFile f = split_flac(file);
    ASSERT_GT(f.block_size, 0) << what;
    ASSERT_EQ(f.total_samples, samples) << what << ": STREAMINFO against mediainfo";
    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    const auto r = feed_parser(MX_CODEC_ID_FLAC, file, chunk, {}, avctx);
    mx_free(avctx);
    ASSERT_EQ(r.error, 0) << what << " chunk " << chunk;
    const size_t expected = static_cast<size_t>((samples + f.block_size - 1) / f.block_size);
    ASSERT_EQ(r.frames.size(), expected) << what << " chunk " << chunk;
    std::vector<Bytes> datas;
    int64_t total = 0;
    for (size_t i = 0; i < r.frames.size(); i++) {
        const int64_t want = i + 1 < expected ? f.block_size : samples - f.block_size * static_cast<int64_t>(i);
        EXPECT_EQ(r.frames[i].duration, want) << what << " chunk " << chunk << " frame " << i;
        total += r.frames[i].duration;
        datas.push_back(r.frames[i].data);
    }
    EXPECT_EQ(total, samples) << what << " chunk " << chunk;
    EXPECT_TRUE(kvtest::concat(datas) == f.frames) << what << " chunk " << chunk;
}

// sox, 0.5 s of a 440 Hz sine, stereo, 16 bits, 44.1 kHz: five frames of
// 4096 samples and a last one of 1570. Its fifth frame begins where a
// 100-byte packet does, 100 bytes after the end of the buffered fourth one:
// the cut was read as "no end found" and two frames came out as one.
TEST_F(FlacParserTest, MissplitFixtureAtEveryPacketSize)
{
    const Bytes file = kvtest::read_file(KV_PARSER_FIXTURES "/flac-parser-missplit.flac");
    ASSERT_EQ(file.size(), 12589u);
    for (size_t chunk = 1; chunk <= 200; chunk++)
        expect_frames(file, chunk, 22050, "flac-parser-missplit.flac");
    expect_frames(file, file.size(), 22050, "flac-parser-missplit.flac");
}

// One frame header (RFC 9639 9.1) of a mono 8-bit stream with an explicit
// 16-bit block size, a verbatim subframe and the CRC-16: 11 + samples bytes.
Bytes verbatim_frame(int number, int samples, std::mt19937 &rng)
{
    Bytes f = {0xFF, 0xF8, 0x79, 0x02, static_cast<uint8_t>(number), static_cast<uint8_t>((samples - 1) >> 8),
               static_cast<uint8_t>(samples - 1)};
    f.push_back(static_cast<uint8_t>(mx_crc(mx_crc_get_table(MX_CRC_8_ATM), 0, f.data(), f.size())));
    f.push_back(0x02); // verbatim subframe, no wasted bits
    for (int i = 0; i < samples; i++)
        f.push_back(static_cast<uint8_t>(rng()));
    const uint32_t v = mx_crc(mx_crc_get_table(MX_CRC_16_ANSI), 0, f.data(), f.size());
    f.push_back(static_cast<uint8_t>(v)); // the table gives the bytes swapped
    f.push_back(static_cast<uint8_t>(v >> 8));
    return f;
}

// Fed whole, the stream comes out one frame a call, each call consuming
// the input up to the frame's end; a last frame of exactly 100 bytes used
// to stay glued to the one before.
TEST_F(FlacParserTest, LastFrameOfAnySizeStaysApart)
{
    for (int last : {1, 50, 89, 90, 100, 150}) {
        std::mt19937 rng(static_cast<unsigned>(last));
        std::vector<Bytes> frames;
        for (int i = 0; i < 12; i++)
            frames.push_back(verbatim_frame(i, 400, rng));
        frames.push_back(verbatim_frame(12, last, rng));
        const Bytes stream = kvtest::concat(frames);
        for (size_t chunk : {stream.size(), size_t{100}, size_t{411}, size_t{1}}) {
            const auto r = feed_parser(MX_CODEC_ID_FLAC, stream, chunk);
            ASSERT_EQ(r.error, 0);
            ASSERT_EQ(r.frames.size(), frames.size()) << "last " << last << " chunk " << chunk;
            for (size_t i = 0; i < frames.size(); i++) {
                EXPECT_EQ(r.frames[i].data, frames[i]) << "last " << last << " chunk " << chunk << " frame " << i;
                EXPECT_EQ(r.frames[i].duration, i < 12 ? 400 : last);
            }
        }
    }
}

// A few hundred streams made by sox in repeatable mode (-R seeds its
// dither): several rates (among them rates coded in kHz, Hz and tens of Hz
// in the frame header), 1, 2 and 6 channels, 16 and 24 bits, tones and
// noise, lengths that end in a short frame.
TEST_F(FlacParserTest, SeededSoxStreamsGiveTheirFrames)
{
    ASSERT_TRUE(kvtest::have_tool("sox")) << "sox is missing";
    ASSERT_TRUE(kvtest::have_tool("mediainfo")) << "mediainfo is missing";
    static constexpr int kRates[] = {8000, 22050, 44100, 48000, 96000, 37000, 44056, 100000};
    static constexpr int kChannels[] = {1, 2, 6};
    static constexpr const char *kSignals[] = {"sine", "square", "triangle", "pinknoise", "whitenoise"};
    constexpr int kStreams = 300;
    const std::string dir = kvtest::work_dir("flac-sweep");
    struct Stream {
        std::string path, desc;
    };
    std::vector<Stream> streams;
    std::ostringstream script;
    std::mt19937 rng(20261221);
    for (int i = 0; i < kStreams; i++) {
        const int rate = kRates[i % 8], channels = kChannels[(i / 8) % 3], bits = (i / 24) % 2 ? 24 : 16;
        const char *signal = kSignals[(i / 48 + i) % 5];
        // 0 to 2 whole blocks of 4096, then a short one, often very short.
        const int whole = static_cast<int>(rng() % 3);
        const int rest = rng() % 4 ? 1 + static_cast<int>(rng() % 4095) : 1 + static_cast<int>(rng() % 40);
        const int samples = whole * 4096 + rest;
        const int freq = 100 + static_cast<int>(rng() % 3000);
        const double volume = 0.05 + (rng() % 90) / 100.0;
        const std::string path = dir + "/s" + std::to_string(i) + ".flac";
        std::ostringstream desc;
        desc << "stream " << i << ": " << rate << " Hz, " << channels << " ch, " << bits << " bits, " << signal
             << ", " << samples << " samples";
        streams.push_back({path, desc.str()});
        script << "-R -r " << rate << " -c " << channels << " -n -b " << bits << " " << path << " synth "
               << samples << "s " << signal << " " << freq << " vol " << volume << "\n";
    }
    {
        FILE *f = std::fopen((dir + "/args").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(script.str().c_str(), f);
        std::fclose(f);
    }
    // Four sox processes at a time; one mediainfo reads all the files.
    ASSERT_EQ(std::system(("xargs -P 4 -L 1 sox -V1 < '" + dir + "/args'").c_str()), 0) << "sox failed";
    std::string names;
    for (const auto &s : streams)
        names += " '" + s.path + "'";
    std::istringstream counts(kvtest::capture("mediainfo '--Inform=Audio;%SamplingCount%\\n'" + names));
    for (const auto &s : streams) {
        std::string line;
        ASSERT_TRUE(std::getline(counts, line)) << "mediainfo gave no count for " << s.desc;
        const int64_t samples = std::atoll(line.c_str());
        ASSERT_GT(samples, 0) << "mediainfo: " << s.desc;
        const Bytes file = kvtest::read_file(s.path);
        const size_t index = static_cast<size_t>(&s - streams.data());
        const size_t chunk = 1 + (index * 37) % 200;
        for (size_t c : {file.size(), chunk})
            expect_frames(file, c, samples, s.desc);
        if (index % 25 == 0)
            expect_frames(file, 1, samples, s.desc);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
