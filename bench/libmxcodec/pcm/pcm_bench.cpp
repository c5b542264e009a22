// PCM decode and encode through the public calls, next to a plain memcpy of
// the same bytes. Bytes processed count the stored (coded) bytes, so every
// figure compares directly with the memcpy one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/frame.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

constexpr int kChannels = 2;

std::vector<uint8_t> random_bytes(size_t n)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

MxCodecContext *open_pcm(const char *name, bool encoder)
{
    mxcodec_register_all();
    const MxCodec *codec = encoder ? mxcodec_find_encoder_by_name(name) : mxcodec_find_decoder_by_name(name);
    if (!codec)
        return nullptr;
    MxCodecContext *ctx = mxcodec_alloc_context3(codec);
    ctx->channels = kChannels;
    ctx->sample_rate = 48000;
    ctx->sample_fmt = codec->sample_fmts[0];
    if (mxcodec_open2(ctx, codec, nullptr) < 0) {
        mx_free(ctx);
        return nullptr;
    }
    return ctx;
}

void close_pcm(MxCodecContext *ctx)
{
    mxcodec_close(ctx);
    mx_free(ctx);
}

void BM_Memcpy(benchmark::State &state)
{
    const auto bytes = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> src = random_bytes(bytes);
    std::vector<uint8_t> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Stored bytes of one packet -> frame.
void BM_Decode(benchmark::State &state, const char *name)
{
    MxCodecContext *ctx = open_pcm(name, false);
    if (!ctx) {
        state.SkipWithError("cannot open decoder");
        return;
    }
    const int bytes = static_cast<int>(state.range(0));
    std::vector<uint8_t> data = random_bytes(static_cast<size_t>(bytes) + MX_INPUT_BUFFER_PADDING_SIZE);
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = data.data();
    pkt.size = bytes;
    MxFrame frame;
    for (auto _ : state) {
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        if (mxcodec_decode_audio4(ctx, &frame, &got, &pkt) < 0 || !got) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data[0]);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    close_pcm(ctx);
}

// Frame -> stored bytes, written into a caller's buffer as a muxer would
// supply it (no copy out of the encoder's scratch buffer).
void BM_Encode(benchmark::State &state, const char *name)
{
    MxCodecContext *ctx = open_pcm(name, true);
    if (!ctx) {
        state.SkipWithError("cannot open encoder");
        return;
    }
    const int bytes = static_cast<int>(state.range(0));
    const int stored = mx_get_bits_per_sample(ctx->codec_id) / 8;
    const int nb_samples = bytes / (stored * kChannels);
    const int in_bytes = nb_samples * kChannels * mx_get_bytes_per_sample(ctx->sample_fmt);
    std::vector<uint8_t> samples = random_bytes(static_cast<size_t>(in_bytes));
    std::vector<uint8_t> out(static_cast<size_t>(bytes) + MX_INPUT_BUFFER_PADDING_SIZE);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.nb_samples = nb_samples;
    frame.format = ctx->sample_fmt;
    frame.data[0] = samples.data();
    frame.linesize[0] = in_bytes;
    frame.extended_data = frame.data;
    frame.pts = 0;
    for (auto _ : state) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = out.data();
        pkt.size = static_cast<int>(out.size());
        int got = 0;
        if (mxcodec_encode_audio2(ctx, &pkt, &frame, &got) < 0 || !got) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(pkt.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * nb_samples * kChannels * stored);
    close_pcm(ctx);
}

#define KV_PCM_BENCH(name)                                                                                          \
    BENCHMARK_CAPTURE(BM_Decode, name, #name)->Arg(1 << 16)->Arg(1 << 22);                                         \
    BENCHMARK_CAPTURE(BM_Encode, name, #name)->Arg(1 << 16)->Arg(1 << 22)

BENCHMARK(BM_Memcpy)->Arg(1 << 16)->Arg(1 << 22);
KV_PCM_BENCH(pcm_s16le);
KV_PCM_BENCH(pcm_s16be);
KV_PCM_BENCH(pcm_s24le);
KV_PCM_BENCH(pcm_s24be);
KV_PCM_BENCH(pcm_s32be);
KV_PCM_BENCH(pcm_f32le);
KV_PCM_BENCH(pcm_f32be);
KV_PCM_BENCH(pcm_f64be);
KV_PCM_BENCH(pcm_mulaw);

} // namespace
