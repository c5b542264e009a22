// SHA-1 and SHA-256 block transforms with the x86 SHA extensions, in the
// arrangement of Intel's "Intel SHA Extensions" white paper (2013): the
// state is kept as ABEF/CDGH (SHA-256) or ABCD/E (SHA-1) register pairs and
// the message schedule runs four words at a time alongside the rounds.

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "libmxutil/cpu.h"
#include "libmxutil/sha_internal.h"

#define KV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace kv {

bool sha_ni_usable()
{
    // The SHA extensions are bit 29 of EBX in structured feature leaf 7
    // (Intel SDM vol. 2A, CPUID); asked directly, since not every compiler
    // knows the feature by name.
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (mx_get_cpu_flags() & MX_CPU_FLAG_SSE4) && ((ebx >> 29) & 1);
}

namespace {

struct Sha256Regs {
    __m128i state0, state1; // ABEF, CDGH
    __m128i m[4];
};

// Rounds 4J..4J+3, with the schedule for later groups interleaved.
template <int J>
KV_SHA_TARGET inline void sha256_group(Sha256Regs &r)
{
    __m128i &cur = r.m[J & 3];
    __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(kK256 + 4 * J)));
    r.state1 = _mm_sha256rnds2_epu32(r.state1, r.state0, msg);
    if constexpr (J >= 3 && J <= 14) {
        __m128i &next = r.m[(J + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, r.m[(J - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, cur);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    r.state0 = _mm_sha256rnds2_epu32(r.state0, r.state1, msg);
    if constexpr (J >= 1 && J <= 12)
        r.m[(J - 1) & 3] = _mm_sha256msg1_epu32(r.m[(J - 1) & 3], cur);
}

template <int... J>
KV_SHA_TARGET inline void sha256_groups(Sha256Regs &r, std::integer_sequence<int, J...>)
{
    (sha256_group<J>(r), ...);
}

struct Sha1Regs {
    __m128i abcd, e[2];
    __m128i m[4];
};

template <int J>
KV_SHA_TARGET inline void sha1_group(Sha1Regs &r)
{
    __m128i &cur = r.m[J & 3];
    __m128i &ecur = r.e[J & 1];
    if constexpr (J == 0)
        ecur = _mm_add_epi32(ecur, cur);
    else
        ecur = _mm_sha1nexte_epu32(ecur, cur);
    r.e[(J + 1) & 1] = r.abcd;
    if constexpr (J >= 3 && J <= 18)
        r.m[(J + 1) & 3] = _mm_sha1msg2_epu32(r.m[(J + 1) & 3], cur);
    r.abcd = _mm_sha1rnds4_epu32(r.abcd, ecur, J / 5);
    if constexpr (J >= 1 && J <= 16)
        r.m[(J - 1) & 3] = _mm_sha1msg1_epu32(r.m[(J - 1) & 3], cur);
    if constexpr (J >= 2 && J <= 17)
        r.m[(J - 2) & 3] = _mm_xor_si128(r.m[(J - 2) & 3], cur);
}

template <int... J>
KV_SHA_TARGET inline void sha1_groups(Sha1Regs &r, std::integer_sequence<int, J...>)
{
    (sha1_group<J>(r), ...);
}

KV_SHA_TARGET inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

} // namespace

KV_SHA_TARGET void sha256_transform_ni(uint32_t *state, const uint8_t *data, size_t blocks)
{
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    Sha256Regs r;
    r.state0 = _mm_alignr_epi8(tmp, s1, 8);    // ABEF
    r.state1 = _mm_blend_epi16(s1, tmp, 0xF0); // CDGH

    for (; blocks; blocks--, data += 64) {
        const __m128i save0 = r.state0, save1 = r.state1;
        for (int i = 0; i < 4; i++)
            r.m[i] = _mm_shuffle_epi8(load(data + 16 * i), bswap);
        sha256_groups(r, std::make_integer_sequence<int, 16>{});
        r.state0 = _mm_add_epi32(r.state0, save0);
        r.state1 = _mm_add_epi32(r.state1, save1);
    }

    tmp = _mm_shuffle_epi32(r.state0, 0x1B);      // FEBA
    s1 = _mm_shuffle_epi32(r.state1, 0xB1);       // DCHG
    const __m128i abcd = _mm_blend_epi16(tmp, s1, 0xF0);
    const __m128i efgh = _mm_alignr_epi8(s1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), efgh);
}

KV_SHA_TARGET void sha1_transform_ni(uint32_t *state, const uint8_t *data, size_t blocks)
{
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    Sha1Regs r;
    r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    r.e[0] = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (; blocks; blocks--, data += 64) {
        const __m128i abcd_save = r.abcd, e_save = r.e[0];
        for (int i = 0; i < 4; i++)
            r.m[i] = _mm_shuffle_epi8(load(data + 16 * i), bswap);
        sha1_groups(r, std::make_integer_sequence<int, 20>{});
        // After group 19 the next E lives in e[0].
        r.e[0] = _mm_sha1nexte_epu32(r.e[0], e_save);
        r.abcd = _mm_add_epi32(r.abcd, abcd_save);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(r.abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(r.e[0], 3));
}

} // namespace kv
