// Throughput of the byte FIFO and the sample FIFO in the way queues use
// them: a steady stream of equal chunks through a buffer that wraps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "libmxutil/audio_fifo.h"
#include "libmxutil/fifo.h"
#include "libmxutil/samplefmt.h"

namespace {

// Chunk size in bytes; the FIFO holds 64 KiB, so chunks that do not divide
// it evenly keep crossing the end of the storage.
void BM_FifoWriteRead(benchmark::State &state)
{
    const int chunk = static_cast<int>(state.range(0));
    MxFifoBuffer *f = mx_fifo_alloc(64 * 1024 + 1);
    std::vector<uint8_t> in(static_cast<size_t>(chunk), 0x5A), out(static_cast<size_t>(chunk));
    for (auto _ : state) {
        mx_fifo_generic_write(f, in.data(), chunk, nullptr);
        mx_fifo_generic_read(f, out.data(), chunk, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * chunk);
    mx_fifo_free(f);
}
BENCHMARK(BM_FifoWriteRead)->Arg(16)->Arg(188)->Arg(4096)->Arg(65536);

// Writes fill the FIFO to half its storage before reads drain it again, so
// the positions run far apart as in a demuxer's packet queue.
void BM_FifoBurst(benchmark::State &state)
{
    const int chunk = static_cast<int>(state.range(0));
    const int burst = 32 * 1024 / chunk;
    MxFifoBuffer *f = mx_fifo_alloc(64 * 1024);
    std::vector<uint8_t> in(static_cast<size_t>(chunk), 0x5A), out(static_cast<size_t>(chunk));
    for (auto _ : state) {
        for (int i = 0; i < burst; i++)
            mx_fifo_generic_write(f, in.data(), chunk, nullptr);
        for (int i = 0; i < burst; i++)
            mx_fifo_generic_read(f, out.data(), chunk, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * burst * chunk);
    mx_fifo_free(f);
}
BENCHMARK(BM_FifoBurst)->Arg(188)->Arg(4096);

// Blocks of 1024 samples of 16-bit stereo, packed (one plane) or planar (two).
void BM_AudioFifoWriteRead(benchmark::State &state)
{
    const int sample_fmt = static_cast<int>(state.range(0));
    constexpr int kChannels = 2;
    constexpr int kBlock = 1024;
    MxAudioFifo *af = mx_audio_fifo_alloc(sample_fmt, kChannels, 4 * kBlock);
    const int planes = mx_sample_fmt_is_planar(sample_fmt) ? kChannels : 1;
    const size_t plane_bytes = static_cast<size_t>(kBlock) * 2 * (planes == 1 ? kChannels : 1);
    std::vector<std::vector<uint8_t>> in(static_cast<size_t>(planes), std::vector<uint8_t>(plane_bytes, 1));
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(planes), std::vector<uint8_t>(plane_bytes));
    std::vector<void *> in_ptrs, out_ptrs;
    for (int p = 0; p < planes; p++) {
        in_ptrs.push_back(in[static_cast<size_t>(p)].data());
        out_ptrs.push_back(out[static_cast<size_t>(p)].data());
    }
    for (auto _ : state) {
        mx_audio_fifo_write(af, in_ptrs.data(), kBlock);
        mx_audio_fifo_read(af, out_ptrs.data(), kBlock);
        benchmark::DoNotOptimize(out_ptrs.data());
    }
    state.SetBytesProcessed(state.iterations() * kBlock * kChannels * 2);
    mx_audio_fifo_free(af);
}
BENCHMARK(BM_AudioFifoWriteRead)->Arg(MX_SAMPLE_FMT_S16)->Arg(MX_SAMPLE_FMT_S16P);

} // namespace
