// Reflected CRC-32 by folding with carry-less multiplication, after Gopal et
// al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction" (Intel, 2009). The constants are x^n mod P(x) for the
// bit-reflected polynomial 0xEDB88320, also in reflected form.

#include <immintrin.h>

#include "libmxutil/cpu.h"
#include "libmxutil/crc_internal.h"

namespace kv {

bool crc32_le_clmul_usable()
{
    __builtin_cpu_init(); // may run before the static constructors that set up detection
    return (mx_get_cpu_flags() & MX_CPU_FLAG_SSE42) && __builtin_cpu_supports("pclmul");
}

namespace {

alignas(16) constexpr uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};  // x^(512+32), x^(512-32)
alignas(16) constexpr uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};  // x^(128+32), x^(128-32)
alignas(16) constexpr uint64_t kFold64[2] = {0x0163cd6124, 0};            // x^64
alignas(16) constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641}; // P(x)', floor(x^64/P(x))'

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i k, __m128i data)
{
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), data);
}

} // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_le_clmul(uint32_t crc, const uint8_t *buf, size_t length)
{
    auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };

    __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(buf + 16);
    __m128i x3 = load(buf + 32);
    __m128i x4 = load(buf + 48);
    buf += 64;
    length -= 64;

    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold4));
    while (length >= 64) {
        x1 = fold(x1, k, load(buf));
        x2 = fold(x2, k, load(buf + 16));
        x3 = fold(x3, k, load(buf + 32));
        x4 = fold(x4, k, load(buf + 48));
        buf += 64;
        length -= 64;
    }

    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold1));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    while (length >= 16) {
        x1 = fold(x1, k, load(buf));
        buf += 16;
        length -= 16;
    }

    // 128 -> 64 bits.
    const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kFold64));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2b);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kBarrett));
    x2b = _mm_and_si128(x1, mask32);
    x2b = _mm_clmulepi64_si128(x2b, k, 0x10);
    x2b = _mm_and_si128(x2b, mask32);
    x2b = _mm_clmulepi64_si128(x2b, k, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return uint32_t(_mm_extract_epi32(x1, 1));
}

} // namespace kv
