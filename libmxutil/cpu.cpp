// Processor feature detection and the feature-name parsers.
#include "libmxutil/cpu.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"

namespace kv {
namespace {

namespace opt = kv::opt;

// -1: not detected yet. Codec threads may ask at the same time as the
// caller; detection gives the same answer for every one of them.
constinit std::atomic<int> cpu_flags{-1};

#if defined(__x86_64__) || defined(__i386__)

struct Regs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Regs cpuid(unsigned leaf)
{
    Regs r;
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// Extended control register 0: which register states the system saves.
uint64_t xgetbv0()
{
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

int detect()
{
    int rval = 0;
    int family = 0, model = 0;
#if defined(__i386__)
    // The compiler's helper tests whether the ID bit of the flags register
    // can be toggled, i.e. whether the identification instruction exists.
    // On x86-64 it always does.
    if (!__get_cpuid_max(0, nullptr))
        return 0;
#endif

    Regs r0 = cpuid(0);
    char vendor[13] = {};
    std::memcpy(vendor, &r0.ebx, 4);
    std::memcpy(vendor + 4, &r0.edx, 4);
    std::memcpy(vendor + 8, &r0.ecx, 4);
    std::string_view vendor_name(vendor, 12);

    if (static_cast<int>(r0.eax) >= 1) {
        Regs r = cpuid(1);
        family = ((r.eax >> 8) & 0xF) + ((r.eax >> 20) & 0xFF);
        model = ((r.eax >> 4) & 0xF) + ((r.eax >> 12) & 0xF0);
        if (r.edx & (1u << 15))
            rval |= MX_CPU_FLAG_CMOV;
        if (r.edx & (1u << 23))
            rval |= MX_CPU_FLAG_MMX;
        if (r.edx & (1u << 25))
            rval |= MX_CPU_FLAG_MMX2 | MX_CPU_FLAG_SSE;
        if (r.edx & (1u << 26))
            rval |= MX_CPU_FLAG_SSE2;
        if (r.ecx & 1)
            rval |= MX_CPU_FLAG_SSE3;
        if (r.ecx & (1u << 9))
            rval |= MX_CPU_FLAG_SSSE3;
        if (r.ecx & (1u << 19))
            rval |= MX_CPU_FLAG_SSE4;
        if (r.ecx & (1u << 20))
            rval |= MX_CPU_FLAG_SSE42;
        // AVX also needs the system to save the YMM state (XCR0 bits 1, 2).
        if ((r.ecx & 0x18000000u) == 0x18000000u && (xgetbv0() & 0x6) == 0x6)
            rval |= MX_CPU_FLAG_AVX;
    }

    // AVX2 is announced in leaf 7 (EBX bit 5) and needs the same YMM state.
    if (static_cast<int>(r0.eax) >= 7 && (rval & MX_CPU_FLAG_AVX)) {
        Regs r7 = cpuid(7);
        if (r7.ebx & (1u << 5))
            rval |= MX_CPU_FLAG_AVX2;
    }

    Regs e0 = cpuid(0x80000000u);
    if (e0.eax >= 0x80000001u) {
        Regs e = cpuid(0x80000001u);
        if (e.edx & (1u << 31))
            rval |= MX_CPU_FLAG_3DNOW;
        if (e.edx & (1u << 30))
            rval |= MX_CPU_FLAG_3DNOWEXT;
        if (e.edx & (1u << 23))
            rval |= MX_CPU_FLAG_MMX;
        if (e.edx & (1u << 22))
            rval |= MX_CPU_FLAG_MMX2;
        // Early AMD processors run SSE2 slower than MMX; those without
        // misaligned SSE (ecx bit 6) are taken as such.
        if (vendor_name == "AuthenticAMD" && (rval & MX_CPU_FLAG_SSE2) && !(e.ecx & 0x40))
            rval |= MX_CPU_FLAG_SSE2SLOW;
        if (rval & MX_CPU_FLAG_AVX) {
            if (e.ecx & 0x800)
                rval |= MX_CPU_FLAG_XOP;
            if (e.ecx & 0x10000)
                rval |= MX_CPU_FLAG_FMA4;
        }
    }

    if (vendor_name == "GenuineIntel" && family == 6) {
        // Core 1 and Pentium M: SSE2 and SSE3 are slower than MMX there.
        if (model == 9 || model == 13 || model == 14) {
            if (rval & MX_CPU_FLAG_SSE2)
                rval ^= MX_CPU_FLAG_SSE2SLOW | MX_CPU_FLAG_SSE2;
            if (rval & MX_CPU_FLAG_SSE3)
                rval ^= MX_CPU_FLAG_SSE3SLOW | MX_CPU_FLAG_SSE3;
        }
        if (model == 28)
            rval |= MX_CPU_FLAG_ATOM;
    }
    return rval;
}

#else

int detect()
{
    return 0;
}

#endif

// The flag parser's two vocabularies, as option tables: each is a flags
// option followed by its named constants, so the option system's own
// expression rules ('+' sets, '-' clears, a plain term replaces; names,
// "none", "all" or any number expression) apply unchanged.
#define KV_CPU_FLAG(name, value) opt::constant(name, nullptr, value, 0, "flags")

// Each name with the union of the flags it implies.
constexpr MxOption cumulative_options[] = {
    opt::flags("flags", nullptr, 0, 0, INT_MIN, UINT_MAX, 0, "flags"),
    KV_CPU_FLAG("mmx", 0x1),
    KV_CPU_FLAG("mmx2", 0x3),
    KV_CPU_FLAG("sse", 0xB),
    KV_CPU_FLAG("sse2", 0x1B),
    KV_CPU_FLAG("sse2slow", 0x4000001B),
    KV_CPU_FLAG("sse3", 0x5B),
    KV_CPU_FLAG("sse3slow", 0x2000005B),
    KV_CPU_FLAG("ssse3", 0xDB),
    KV_CPU_FLAG("atom", 0x100000DB),
    KV_CPU_FLAG("sse4.1", 0x1DB),
    KV_CPU_FLAG("sse4.2", 0x3DB),
    KV_CPU_FLAG("avx", 0x43DB),
    KV_CPU_FLAG("avx2", 0xC3DB),
    KV_CPU_FLAG("xop", 0x47DB),
    KV_CPU_FLAG("fma4", 0x4BDB),
    KV_CPU_FLAG("3dnow", 0x5),
    KV_CPU_FLAG("3dnowext", 0x25),
    {},
};

// Each name with its own bit only.
constexpr MxOption single_options[] = {
    opt::flags("flags", nullptr, 0, 0, INT_MIN, UINT_MAX, 0, "flags"),
    KV_CPU_FLAG("mmx", MX_CPU_FLAG_MMX),
    KV_CPU_FLAG("mmx2", MX_CPU_FLAG_MMX2),
    KV_CPU_FLAG("sse", MX_CPU_FLAG_SSE),
    KV_CPU_FLAG("sse2", MX_CPU_FLAG_SSE2),
    KV_CPU_FLAG("sse2slow", MX_CPU_FLAG_SSE2SLOW),
    KV_CPU_FLAG("sse3", MX_CPU_FLAG_SSE3),
    KV_CPU_FLAG("sse3slow", MX_CPU_FLAG_SSE3SLOW),
    KV_CPU_FLAG("ssse3", MX_CPU_FLAG_SSSE3),
    KV_CPU_FLAG("atom", MX_CPU_FLAG_ATOM),
    KV_CPU_FLAG("sse4.1", MX_CPU_FLAG_SSE4),
    KV_CPU_FLAG("sse4.2", MX_CPU_FLAG_SSE42),
    KV_CPU_FLAG("avx", MX_CPU_FLAG_AVX),
    KV_CPU_FLAG("avx2", MX_CPU_FLAG_AVX2),
    KV_CPU_FLAG("xop", MX_CPU_FLAG_XOP),
    KV_CPU_FLAG("fma4", MX_CPU_FLAG_FMA4),
    KV_CPU_FLAG("3dnow", MX_CPU_FLAG_3DNOW),
    KV_CPU_FLAG("3dnowext", MX_CPU_FLAG_3DNOWEXT),
    {},
};

#undef KV_CPU_FLAG

constexpr MxClass cumulative_class = {
    .class_name = "cpuflags",
    .item_name = mx_default_item_name,
    .options = cumulative_options,
    .version = MX_CLASS_VERSION,
};

constexpr MxClass single_class = {
    .class_name = "cpuflags",
    .item_name = mx_default_item_name,
    .options = single_options,
    .version = MX_CLASS_VERSION,
};

// Applies the flag expression val to *flags with the vocabulary of klass.
int eval_flags(const MxClass &klass, const char *val, unsigned *flags)
{
    const MxClass *obj = &klass;
    int cur = static_cast<int>(*flags);
    const int ret = mx_opt_eval_flags(&obj, &klass.options[0], val, &cur);
    if (ret >= 0)
        *flags = static_cast<unsigned>(cur);
    return ret;
}

} // namespace
} // namespace kv

extern "C" int mx_get_cpu_flags(void)
{
    int flags = kv::cpu_flags.load();
    if (flags == -1) {
        flags = kv::detect();
        kv::cpu_flags.store(flags);
    }
    return flags;
}

extern "C" void mx_force_cpu_flags(int flags)
{
    kv::cpu_flags = flags;
}

extern "C" void mx_set_cpu_flags_mask(int mask)
{
    kv::cpu_flags = kv::detect() & mask;
}

extern "C" int mx_parse_cpu_flags(const char *s)
{
    unsigned flags = 0;
    int ret = kv::eval_flags(kv::cumulative_class, s, &flags);
    if (ret < 0)
        return ret;
    return static_cast<int>(flags & INT_MAX);
}

extern "C" int mx_parse_cpu_caps(unsigned *flags, const char *s)
{
    return kv::eval_flags(kv::single_class, s, flags);
}
