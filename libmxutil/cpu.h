/* Processor features that optimised code may use: detected once and
 * cached, or forced by the caller. */
#ifndef LIBMXUTIL_CPU_H
#define LIBMXUTIL_CPU_H

#ifdef __cplusplus
extern "C" {
#endif

#define MX_CPU_FLAG_FORCE 0x80000000 /* set in a forced set; cleared by mx_parse_cpu_flags */

#define MX_CPU_FLAG_MMX 0x0001
#define MX_CPU_FLAG_MMX2 0x0002      /* MMX extensions (part of SSE) */
#define MX_CPU_FLAG_MMXEXT 0x0002
#define MX_CPU_FLAG_3DNOW 0x0004
#define MX_CPU_FLAG_SSE 0x0008
#define MX_CPU_FLAG_SSE2 0x0010
#define MX_CPU_FLAG_SSE2SLOW 0x40000000 /* SSE2 present but usually slower than MMX */
#define MX_CPU_FLAG_3DNOWEXT 0x0020
#define MX_CPU_FLAG_SSE3 0x0040
#define MX_CPU_FLAG_SSE3SLOW 0x20000000 /* SSE3 present but usually slower than MMX */
#define MX_CPU_FLAG_SSSE3 0x0080
#define MX_CPU_FLAG_ATOM 0x10000000     /* Atom: SSSE3 is slow there */
#define MX_CPU_FLAG_SSE4 0x0100         /* SSE4.1 */
#define MX_CPU_FLAG_SSE42 0x0200        /* SSE4.2 */
#define MX_CPU_FLAG_XOP 0x0400
#define MX_CPU_FLAG_FMA4 0x0800
#define MX_CPU_FLAG_AVX 0x4000          /* AVX with operating-system support */
#define MX_CPU_FLAG_AVX2 0x8000         /* AVX2 integer instructions; implies AVX */
#define MX_CPU_FLAG_CMOV 0x01000000

/** The feature set: detected on the first call, then cached (or forced). */
int mx_get_cpu_flags(void);

/** -1 re-enables detection; any other value replaces the cached set. */
void mx_force_cpu_flags(int flags);

/** Detects again and keeps only the bits in mask. */
void mx_set_cpu_flags_mask(int mask);

/**
 * Evaluates a flag expression such as "sse2+ssse3" or "mmx2-sse" where each
 * name stands for the feature and every feature it implies ("sse2" is MMX,
 * MMX2, SSE and SSE2); numbers are accepted too.
 *
 * @return the set with bit 31 cleared, or a negative error code (logged)
 */
int mx_parse_cpu_flags(const char *s);

/**
 * Applies a flag expression to *flags: "+name" sets the feature's own bit,
 * "-name" clears it, a term without a sign replaces the set.
 *
 * @return 0, or a negative error code (logged) with *flags unchanged
 */
int mx_parse_cpu_caps(unsigned *flags, const char *s);

#ifdef __cplusplus
}
#endif

#endif
