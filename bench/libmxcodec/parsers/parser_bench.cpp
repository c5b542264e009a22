// Throughput of the H.264, MPEG audio and TrueHD parsers on streams cut
// into container-sized packets.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"

namespace {

// An H.264-like byte stream: access units of an SPS, a PPS and one slice
// whose payload avoids start codes.
std::vector<uint8_t> h264_stream(size_t frames)
{
    std::vector<uint8_t> s;
    uint32_t x = 12345;
    for (size_t f = 0; f < frames; f++) {
        if (f % 25 == 0)
            s.insert(s.end(), {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80});
        s.insert(s.end(), {0, 0, 0, 1, static_cast<uint8_t>(f % 25 ? 0x41 : 0x65), 0x88});
        for (int i = 0; i < 6000; i++) {
            x = x * 1664525 + 1013904223;
            s.push_back(static_cast<uint8_t>((x >> 24) | 1));
        }
    }
    return s;
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417 and 418 byte frames.
std::vector<uint8_t> mp3_stream(size_t frames)
{
    std::vector<uint8_t> s;
    for (size_t f = 0; f < frames; f++) {
        const bool pad = f % 3 != 0;
        s.insert(s.end(), {0xFF, 0xFB, static_cast<uint8_t>(0x90 | (pad ? 2 : 0)), 0x64});
        s.resize(s.size() + 417 + (pad ? 1 : 0) - 4, static_cast<uint8_t>(f));
    }
    return s;
}

// TrueHD access units of 40 to 200 bytes, a major sync every eighth.
std::vector<uint8_t> truehd_stream(size_t units)
{
    std::vector<uint8_t> s;
    for (size_t u = 0; u < units; u++) {
        const size_t words = 20 + u % 81;
        const size_t start = s.size();
        s.insert(s.end(), {static_cast<uint8_t>(0xA0 | words >> 8), static_cast<uint8_t>(words), 0x12, 0x34});
        if (u % 8 == 0)
            s.insert(s.end(), {0xF8, 0x72, 0x6F, 0xBB, 0x00, 0x00});
        s.resize(start + words * 2, 0x5A);
    }
    return s;
}

void run(benchmark::State &state, int codec_id, const std::vector<uint8_t> &data)
{
    mxcodec_register_all();
    const size_t packet = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    for (auto _ : state) {
        MxCodecParserContext *s = mx_parser_init(codec_id);
        for (size_t off = 0; off <= data.size(); off += packet) {
            const uint8_t *p = data.data() + off;
            int left = static_cast<int>(std::min(packet, data.size() - off));
            do {
                uint8_t *out;
                int out_size;
                const int used = mx_parser_parse2(s, nullptr, &out, &out_size, left ? p : nullptr, left, 0, 0, 0);
                if (used < 0)
                    break;
                frames += out_size > 0;
                benchmark::DoNotOptimize(out);
                p += used;
                left -= used;
            } while (left > 0);
        }
        mx_parser_close(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}

void BM_H264Parser(benchmark::State &state)
{
    static const std::vector<uint8_t> data = h264_stream(200);
    run(state, MX_CODEC_ID_H264, data);
}

void BM_MpegAudioParser(benchmark::State &state)
{
    static const std::vector<uint8_t> data = mp3_stream(3000);
    run(state, MX_CODEC_ID_MP3, data);
}

void BM_TrueHdParser(benchmark::State &state)
{
    static const std::vector<uint8_t> data = truehd_stream(20000);
    run(state, MX_CODEC_ID_TRUEHD, data);
}

} // namespace

BENCHMARK(BM_H264Parser)->Arg(188)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MpegAudioParser)->Arg(188)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TrueHdParser)->Arg(188)->Arg(4096)->Arg(65536);
