// Adler-32 with AVX2: per 32-byte block, s2 gains 32 * s1 plus the bytes
// weighted 32..1, and s1 gains the plain byte sum. The weighted sums come from
// maddubs/madd, the plain sums from sad against zero.

#include <immintrin.h>

#include "libmxutil/adler32_internal.h"
#include "libmxutil/cpu.h"

namespace kv {

bool adler32_avx2_usable()
{
    __builtin_cpu_init(); // may run before the static constructors that set up detection
    return (mx_get_cpu_flags() & MX_CPU_FLAG_AVX) && __builtin_cpu_supports("avx2");
}

namespace {

__attribute__((target("avx2"))) inline uint32_t hsum32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(s));
}

} // namespace

// length is a multiple of 32.
__attribute__((target("avx2"))) void adler32_avx2(uint32_t &s1, uint32_t &s2, const uint8_t *buf, size_t length)
{
    constexpr size_t kBlock = 32;
    const __m256i taps = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                          14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    size_t blocks = length / kBlock;

    while (blocks) {
        size_t n = blocks < kAdlerNmax / kBlock ? blocks : kAdlerNmax / kBlock;
        blocks -= n;
        // Two interleaved accumulator sets halve the dependency chains.
        __m256i v_ps = _mm256_setzero_si256(); // sum of s1 before each block
        __m256i v_s1 = _mm256_setzero_si256();
        __m256i v_s2 = _mm256_setzero_si256();
        __m256i v_s2b = _mm256_setzero_si256();
        const uint32_t s1_start = s1;
        for (size_t i = 0; i < n; i++) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf));
            v_ps = _mm256_add_epi32(v_ps, v_s1);
            v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(bytes, zero));
            const __m256i mad = _mm256_maddubs_epi16(bytes, taps);
            if (i & 1)
                v_s2b = _mm256_add_epi32(v_s2b, _mm256_madd_epi16(mad, ones));
            else
                v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(mad, ones));
            buf += kBlock;
        }
        v_s2 = _mm256_add_epi32(v_s2, v_s2b);
        v_s2 = _mm256_add_epi32(v_s2, _mm256_slli_epi32(v_ps, 5));
        s2 += uint32_t(kBlock * n) * s1_start + hsum32(v_s2);
        s1 += hsum32(v_s1);
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
}

} // namespace kv
