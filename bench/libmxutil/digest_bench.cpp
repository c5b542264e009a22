// MD5, SHA-1 and SHA-256 over one 64 MiB buffer, next to OpenSSL libcrypto.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/md5.h"
#include "libmxutil/sha.h"

namespace {

// Measures the library's MD5, SHA-1 and SHA-256 and the same digests from OpenSSL over one shared
// buffer. The buffer is filled on first use from a fixed seed, so all cases hash the same bytes.
// run_sha takes the digest length in bits and a CPU flag mask that it resets to -1 afterwards, and
// run_openssl takes the algorithm as an EVP_MD.
const std::vector<uint8_t> &buffer()
{
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(64u << 20);
        std::mt19937 rng(2);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }();
    return buf;
}

void BM_md5(benchmark::State &state)
{
    const auto &buf = buffer();
    uint8_t d[16];
    for (auto _ : state) {
        // The narrowing is lossless, as 64 MiB is 2^26 and fits an int.
        mx_md5_sum(d, buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void run_sha(benchmark::State &state, int bits, int cpu_flags)
{
    const auto &buf = buffer();
    // The context size is known through mx_sha_size, so raw bytes are allocated and viewed as an
    // MxSHA.
    std::unique_ptr<uint8_t[]> storage(new uint8_t[mx_sha_size]);
    MxSHA *ctx = reinterpret_cast<MxSHA *>(storage.get());
    // Sized for SHA-256, the longest digest used here; SHA-1 fills only the first 20 bytes.
    uint8_t d[32];
    mx_force_cpu_flags(cpu_flags);
    for (auto _ : state) {
        // Finalizing ends a computation, so each iteration has to start the context afresh.
        mx_sha_init(ctx, bits);
        mx_sha_update(ctx, buf.data(), unsigned(buf.size()));
        mx_sha_final(ctx, d);
        benchmark::DoNotOptimize(d);
    }
    mx_force_cpu_flags(-1);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void BM_sha1(benchmark::State &state) { run_sha(state, 160, -1); }
void BM_sha1_plain(benchmark::State &state) { run_sha(state, 160, 0); }
void BM_sha256(benchmark::State &state) { run_sha(state, 256, -1); }
void BM_sha256_plain(benchmark::State &state) { run_sha(state, 256, 0); }

void run_openssl(benchmark::State &state, const EVP_MD *md)
{
    const auto &buf = buffer();
    // The largest digest size EVP can produce, so one function serves every algorithm passed in.
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    for (auto _ : state) {
        // The one-shot call sets up and tears down its own context, so that cost is timed too,
        // though it is tiny beside 64 MiB of hashing.
        EVP_Digest(buf.data(), buf.size(), d, &n, md, nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void BM_openssl_md5(benchmark::State &state) { run_openssl(state, EVP_md5()); }
void BM_openssl_sha1(benchmark::State &state) { run_openssl(state, EVP_sha1()); }
void BM_openssl_sha256(benchmark::State &state) { run_openssl(state, EVP_sha256()); }

} // namespace

BENCHMARK(BM_md5);
BENCHMARK(BM_openssl_md5);
BENCHMARK(BM_sha1);
BENCHMARK(BM_sha1_plain);
BENCHMARK(BM_openssl_sha1);
BENCHMARK(BM_sha256);
BENCHMARK(BM_sha256_plain);
BENCHMARK(BM_openssl_sha256);
