/* Adler-32 kernels. Not installed. */
#ifndef LIBMXUTIL_ADLER32_INTERNAL_H
#define LIBMXUTIL_ADLER32_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace kv {

constexpr uint32_t kAdlerBase = 65521;
// Largest n such that 255 n (n + 1) / 2 + (n + 1) (kAdlerBase - 1) fits in 32 bits.
constexpr size_t kAdlerNmax = 5552;

// True when the AVX2 kernel may run (processor support and the AVX bit of
// the current feature set).
bool adler32_avx2_usable();

// Updates the two sums over length bytes; s1 and s2 are reduced on return.
void adler32_avx2(uint32_t &s1, uint32_t &s2, const uint8_t *buf, size_t length);

} // namespace kv

#endif
