// Shared pieces of the audio wrapper tests: seeded test signals, encoding
// and decoding whole signals through a codec by name, WAV files and the
// outside tools that check the streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libmxcodec/codec.h"
#include "test_support.h"

namespace kvaudio {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

// Interleaved s16: a sum of tones that differ per channel plus seeded noise.
Samples make_signal(int channels, int rate, int nb_samples, uint32_t seed = 1, double amplitude = 0.4);

struct EncodedPacket {
    Bytes data;
    int64_t pts;
    int duration;
};

struct Encoded {
    int ret = 0; // first negative result of open or encode, else 0
    std::vector<EncodedPacket> packets;
    Bytes extradata;
    int frame_size = 0;
    int delay = 0;
    int bit_rate = 0;
};

struct EncodeParams {
    int channels = 1;
    int sample_rate = 8000;
    int bit_rate = -1;          // -1: the codec's default
    uint64_t channel_layout = 0;
    int flags = 0;
    int global_quality = 0;
    int compression_level = -2; // -2: the codec's default
    int strict = 0;
    int sample_fmt = -1;        // -1: the codec's first
    Options options;
    int frame_samples = 0;      // samples per frame fed (0: the codec's frame_size)
};

// Opens the encoder named name, feeds samples in frames (converted to float
// for float encoders) and drains it.
Encoded encode(const char *name, const EncodeParams &p, const Samples &samples);

struct Decoded {
    int ret = 0; // first negative result of open or decode
    Samples samples;
    int channels = 0;
    uint64_t channel_layout = 0;
    int sample_rate = 0;
    int calls = 0;
};

// Opens the decoder named name with extradata and decodes each packet whole
// (calling again while the decoder consumes less than the packet).
Decoded decode(const char *name, int channels, int sample_rate, const Bytes &extradata,
               const std::vector<Bytes> &packets, int block_align = 0);

std::vector<Bytes> payloads(const std::vector<EncodedPacket> &packets);

// A fresh path under the temporary directory, unique to the process.
std::filesystem::path temp_path(const std::string &name);
Bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const Bytes &data);

// Plain 16-bit PCM WAV files.
void write_wav(const std::filesystem::path &path, const Samples &s, int channels, int rate);
// Reads the data chunk of a PCM WAV file as s16 (empty when unreadable).
Samples read_wav(const std::filesystem::path &path, int *channels = nullptr, int *rate = nullptr);

// The packets of the first logical stream of an Ogg file.
std::vector<Bytes> read_ogg(const Bytes &file);

// Whether an outside tool is on the PATH; tests FAIL naming it when not.
bool have_tool(const std::string &tool);
// Runs a shell command, returns its exit status; output goes to log.
int run(const std::string &command, std::string *output = nullptr);

// Signal-to-noise ratio in dB of test against ref over n interleaved
// samples, ref starting at ref_offset.
double snr_db(const Samples &ref, const Samples &test, size_t ref_offset, size_t test_offset, size_t n);
// Whether a message at level contains text.
bool logged(const kvtest::LogCapture &log, int level, const std::string &text);

// Largest absolute difference over the common length.
int max_abs_diff(const Samples &a, const Samples &b, size_t n);

} // namespace kvaudio

#define KV_REQUIRE_TOOL(tool)                                                                                  \
    do {                                                                                                       \
        if (!kvaudio::have_tool(tool))                                                                         \
            FAIL() << "the outside tool " << (tool) << " is missing (scripts/install-deps.sh installs it)";  \
    } while (0)
