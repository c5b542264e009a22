// CRC-32 and Adler-32 over one 64 MiB buffer, next to zlib's crc32 and
// adler32 on the same data.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libmxutil/adler32.h"
#include "libmxutil/cpu.h"
#include "libmxutil/crc.h"

namespace {

// Measures the library's CRC-32 and Adler-32 and their zlib counterparts over identical bytes. The
// buffer is filled on first use from a generator with a fixed seed, so the input is the same in
// each benchmark and each run. The library cases go through run_crc and run_adler, which force a
// CPU flag mask, time the loop and then set the mask back to -1; the zlib cases call straight into
// zlib.
const std::vector<uint8_t> &buffer()
{
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(64u << 20);
        std::mt19937 rng(1);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }();
    return buf;
}

void run_crc(benchmark::State &state, int crc_id, int cpu_flags)
{
    const auto &buf = buffer();
    // The setting is not tied to any object, so it would carry over into later benchmarks if it
    // were not reset after the loop.
    mx_force_cpu_flags(cpu_flags);
    const MxCRC *t = mx_crc_get_table(crc_id);
    // The start value is passed in explicitly, while zlib's crc32 starts from 0 and does its own
    // inversions, so the two results need not be equal.
    for (auto _ : state)
        benchmark::DoNotOptimize(mx_crc(t, 0xFFFFFFFF, buf.data(), buf.size()));
    mx_force_cpu_flags(-1);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void BM_crc32_le(benchmark::State &state) { run_crc(state, MX_CRC_32_IEEE_LE, -1); }
void BM_crc32_le_tables(benchmark::State &state) { run_crc(state, MX_CRC_32_IEEE_LE, 0); }
// Passes -1, so the suffix does not stand for a forced mask as it does in the case above.
void BM_crc32_be_tables(benchmark::State &state) { run_crc(state, MX_CRC_32_IEEE, -1); }

void BM_zlib_crc32(benchmark::State &state)
{
    const auto &buf = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, buf.data(), uInt(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void run_adler(benchmark::State &state, int cpu_flags)
{
    const auto &buf = buffer();
    mx_force_cpu_flags(cpu_flags);
    for (auto _ : state)
        benchmark::DoNotOptimize(mx_adler32_update(1, buf.data(), unsigned(buf.size())));
    mx_force_cpu_flags(-1);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void BM_adler32(benchmark::State &state) { run_adler(state, -1); }
void BM_adler32_plain(benchmark::State &state) { run_adler(state, 0); }

void BM_zlib_adler32(benchmark::State &state)
{
    const auto &buf = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(adler32(1, buf.data(), uInt(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

} // namespace

BENCHMARK(BM_crc32_le);
BENCHMARK(BM_crc32_le_tables);
BENCHMARK(BM_crc32_be_tables);
BENCHMARK(BM_zlib_crc32);
BENCHMARK(BM_adler32);
BENCHMARK(BM_adler32_plain);
BENCHMARK(BM_zlib_adler32);
