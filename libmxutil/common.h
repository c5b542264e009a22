/* Small macros and inline helpers shared by every library: minimum and
 * maximum, alignment, rounding division, clipping, bit counting and
 * unaligned byte access in big and little endian order. */
#ifndef LIBMXUTIL_COMMON_H
#define LIBMXUTIL_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/** printf-style format check for a function whose format is argument
 * `fmt_index` and whose variadic arguments start at `first_arg`. */
#if defined(__GNUC__) || defined(__clang__)
#define MX_PRINTF_FMT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define MX_PRINTF_FMT(fmt_index, first_arg)
#endif

/** Builds a 32-bit tag from four bytes, the first one in the low byte. */
#define MKTAG(a, b, c, d) ((unsigned)(a) | ((unsigned)(b) << 8) | ((unsigned)(c) << 16) | ((unsigned)(d) << 24))
/** Builds a 32-bit tag from four bytes, the first one in the high byte. */
#define MKBETAG(a, b, c, d) ((unsigned)(d) | ((unsigned)(c) << 8) | ((unsigned)(b) << 16) | ((unsigned)(a) << 24))

#define MXMIN(a, b) ((a) > (b) ? (b) : (a))
#define MXMAX(a, b) ((a) > (b) ? (a) : (b))
#define MXMIN3(a, b, c) MXMIN(MXMIN(a, b), c)
#define MXMAX3(a, b, c) MXMAX(MXMAX(a, b), c)
#define MXABS(a) ((a) >= 0 ? (a) : (-(a)))
#define MXSIGN(a) ((a) > 0 ? 1 : -1)
/** Exchanges two lvalues of the given type. */
#define MXSWAP(type, a, b) \
    do {                   \
        type mx_swap_tmp_ = (b); \
        (b) = (a);         \
        (a) = mx_swap_tmp_; \
    } while (0)
/** Rounds x up to a multiple of a, which must be a power of two. */
#define MXALIGN(x, a) (((x) + (a)-1) & ~((a)-1))
/** Number of elements of an array (not of a pointer). */
#define MX_ARRAY_ELEMS(a) (sizeof(a) / sizeof((a)[0]))

/** Division rounded to nearest, halves away from zero (b > 0). */
#define MXROUNDED_DIV(a, b) (((a) >= 0 ? (a) + ((b) >> 1) : (a) - ((b) >> 1)) / (b))
/** Right shift rounded to nearest (b > 0). */
#define MXRSHIFT(a, b) (((a) > 0 ? ((a) + ((1 << (b)) >> 1)) : ((a) + ((1 << (b)) >> 1) - 1)) >> (b))
/** Right shift rounded towards plus infinity. */
#define MX_CEIL_RSHIFT(a, b) (-((-(a)) >> (b)))

/** Clips an int into [amin, amax]. */
static inline int mx_clip(int a, int amin, int amax)
{
    if (a < amin)
        return amin;
    if (a > amax)
        return amax;
    return a;
}

/** Clips an int64_t into [amin, amax]. */
static inline int64_t mx_clip64(int64_t a, int64_t amin, int64_t amax)
{
    if (a < amin)
        return amin;
    if (a > amax)
        return amax;
    return a;
}

/** Clips an int into 0..255. */
static inline uint8_t mx_clip_uint8(int a)
{
    if (a & (~0xFF))
        return a < 0 ? 0 : 255;
    return (uint8_t)a;
}

/** Clips an int into -128..127. */
static inline int8_t mx_clip_int8(int a)
{
    if ((a + 0x80U) & ~0xFFU)
        return (int8_t)((a >> 31) ^ 0x7F);
    return (int8_t)a;
}

/** Clips an int into 0..65535. */
static inline uint16_t mx_clip_uint16(int a)
{
    if (a & (~0xFFFF))
        return a < 0 ? 0 : 65535;
    return (uint16_t)a;
}

/** Clips an int into -32768..32767. */
static inline int16_t mx_clip_int16(int a)
{
    if ((a + 0x8000U) & ~0xFFFFU)
        return (int16_t)((a >> 31) ^ 0x7FFF);
    return (int16_t)a;
}

/** Clips an int64_t into the int32_t range. */
static inline int32_t mx_clipl_int32(int64_t a)
{
    if (a < INT32_MIN)
        return INT32_MIN;
    if (a > INT32_MAX)
        return INT32_MAX;
    return (int32_t)a;
}

/** Clips an int into 0..2^p-1 (0 <= p < 31). */
static inline unsigned mx_clip_uintp2(int a, int p)
{
    if (a < 0)
        return 0;
    if (a > (1 << p) - 1)
        return (1u << p) - 1;
    return (unsigned)a;
}

/** Clips an int into -2^p..2^p-1 (0 <= p < 31). */
static inline int mx_clip_intp2(int a, int p)
{
    return mx_clip(a, -(1 << p), (1 << p) - 1);
}

/** Clips a float into [amin, amax]. */
static inline float mx_clipf(float a, float amin, float amax)
{
    if (a < amin)
        return amin;
    if (a > amax)
        return amax;
    return a;
}

/** Clips a double into [amin, amax]. */
static inline double mx_clipd(double a, double amin, double amax)
{
    if (a < amin)
        return amin;
    if (a > amax)
        return amax;
    return a;
}

/** Integer base-2 logarithm, rounded down; 0 for 0. */
static inline int mx_log2(unsigned v)
{
    return v ? 31 - __builtin_clz(v) : 0;
}

/** Smallest n with 2^n >= v; 0 for 0 and 1. */
static inline int mx_ceil_log2(unsigned v)
{
    return v > 1 ? mx_log2(v - 1) + 1 : 0;
}

/** Number of set bits. */
static inline int mx_popcount(uint32_t v)
{
    return __builtin_popcount(v);
}

/** Number of set bits of a 64-bit value. */
static inline int mx_popcount64(uint64_t v)
{
    return __builtin_popcountll(v);
}

/* Unaligned byte access. The R forms read, the W forms write; B is big
 * endian and L little endian; the number is the width in bits. */

static inline unsigned MX_RB16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (unsigned)b[0] << 8 | b[1];
}

static inline unsigned MX_RL16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (unsigned)b[1] << 8 | b[0];
}

static inline unsigned MX_RB24(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (unsigned)b[0] << 16 | (unsigned)b[1] << 8 | b[2];
}

static inline unsigned MX_RL24(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (unsigned)b[2] << 16 | (unsigned)b[1] << 8 | b[0];
}

static inline uint32_t MX_RB32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static inline uint32_t MX_RL32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

static inline uint64_t MX_RB64(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint64_t)MX_RB32(b) << 32 | MX_RB32(b + 4);
}

static inline uint64_t MX_RL64(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint64_t)MX_RL32(b + 4) << 32 | MX_RL32(b);
}

static inline void MX_WB16(void *p, unsigned v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

static inline void MX_WL16(void *p, unsigned v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}

static inline void MX_WB24(void *p, unsigned v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 16);
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)v;
}

static inline void MX_WL24(void *p, unsigned v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
}

static inline void MX_WB32(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

static inline void MX_WL32(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

static inline void MX_WB64(void *p, uint64_t v)
{
    uint8_t *b = (uint8_t *)p;
    MX_WB32(b, (uint32_t)(v >> 32));
    MX_WB32(b + 4, (uint32_t)v);
}

static inline void MX_WL64(void *p, uint64_t v)
{
    uint8_t *b = (uint8_t *)p;
    MX_WL32(b, (uint32_t)v);
    MX_WL32(b + 4, (uint32_t)(v >> 32));
}

#ifdef __cplusplus
}
#endif

#endif
