// Random seed: the random device, else gathered timing jitter.

#include "libmxutil/random_seed.h"

#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <ctime>

#include "libmxutil/random_seed_internal.h"
#include "libmxutil/sha_internal.h"

namespace kv {
namespace {

bool read_device(const char *name, uint32_t *seed)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    // A read interrupted by a signal before any data arrives is retried; other errors end the
    // loop.
    do
        n = read(fd, seed, sizeof(*seed));
    while (n < 0 && errno == EINTR);
    close(fd);
    // A short read counts as failure, so the caller moves on to its next source and ignores a
    // partly filled seed.
    return n == ssize_t(sizeof(*seed));
}

} // namespace

// Process-wide, kept between calls so that every call adds to the mix.
namespace {
uint32_t g_buffer[512];
// Clock changes counted over all calls; the low 9 bits pick the slot, so 512 wraps to slot 0.
uint64_t g_i;
} // namespace

uint32_t jitter_seed()
{
    const uint64_t tsc0 = __rdtsc(), tsc1 = __rdtsc();
    g_buffer[13] ^= uint32_t(tsc0) ^ uint32_t(tsc1);
    g_buffer[41] ^= uint32_t(tsc0 >> 32) ^ uint32_t(tsc1 >> 32);

    const uint64_t start = g_i;
    // The first call waits for 65 clock changes, as the test below is inclusive; later calls build
    // on the kept buffer and wait for 5.
    const uint64_t needed = start ? 4 : 64;
    clock_t last = clock();
    while (g_i - start <= needed) {
        const clock_t now = clock();
        if (now == last) {
            // The number of spins that fit between two clock changes is the jitter being
            // collected.
            g_buffer[g_i & 511]++;
        } else {
            g_i++;
            g_buffer[g_i & 511] += uint32_t((unsigned long)(now - last) % 3294638521u);
            last = now;
        }
    }

    uint8_t digest[20];
    sha1_digest(reinterpret_cast<const uint8_t *>(g_buffer), sizeof(g_buffer), digest);
    auto be32 = [&](int o) {
        return uint32_t(digest[o]) << 24 | uint32_t(digest[o + 1]) << 16 | uint32_t(digest[o + 2]) << 8 | digest[o + 3];
    };
    // Adds the digest's first and last words, modulo 2^32.
    return be32(0) + be32(16);
}

} // namespace kv

extern "C" uint32_t mx_get_random_seed(void)
{
    uint32_t seed;
    if (kv::read_device("/dev/urandom", &seed) || kv::read_device("/dev/random", &seed))
        return seed;
    return kv::jitter_seed();
}
