#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/float_dsp.h"
#include "libmxutil/float_dsp_internal.h"
#include "libmxutil/mem.h"

namespace {

struct Block {
    explicit Block(size_t n) : p(static_cast<float *>(mx_malloc(n * sizeof(float)))) {}
    ~Block() { mx_free(p); }
    float *p;
};

// Each processor-specific version gives exactly the plain version's results
// (the same IEEE operations, only grouped differently) for every length it
// accepts, and writes nothing past len (canary).
TEST(FloatDsp, VersionsMatchThePlainCode)
{
    const struct {
        const char *name;
        int flags, step;
    } sets[] = {{"plain", 0, 1}, {"sse", MX_CPU_FLAG_SSE, 8}, {"avx", MX_CPU_FLAG_SSE | MX_CPU_FLAG_AVX, 16}};
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-100, 100);
    const int max_len = 256;
    Block a(max_len + 16), b(max_len + 16), out(max_len + 16), ref(max_len + 16);
    for (int i = 0; i < max_len + 16; i++) {
        a.p[i] = dist(rng);
        b.p[i] = dist(rng);
    }
    for (const auto &s : sets) {
        if ((s.flags & mx_get_cpu_flags()) != s.flags)
            continue; // the processor lacks it
        MxFloatDSPContext dsp; // plain first, then exactly this set
        dsp.vector_fmul = kv::vector_fmul_c;
        dsp.vector_fmac_scalar = kv::vector_fmac_scalar_c;
        kv::float_dsp_init_x86(&dsp, s.flags);
        for (int len = 0; len <= max_len; len += s.step) {
            std::fill(out.p, out.p + max_len + 16, 7.0f);
            dsp.vector_fmul(out.p, a.p, b.p, len);
            kv::vector_fmul_c(ref.p, a.p, b.p, len);
            ASSERT_EQ(memcmp(out.p, ref.p, size_t(len) * sizeof(float)), 0) << s.name << " fmul " << len;
            ASSERT_EQ(out.p[len], 7.0f) << s.name << " wrote past len";

            std::copy(b.p, b.p + max_len + 16, out.p);
            std::copy(b.p, b.p + max_len + 16, ref.p);
            dsp.vector_fmac_scalar(out.p, a.p, 0.37f, len);
            kv::vector_fmac_scalar_c(ref.p, a.p, 0.37f, len);
            ASSERT_EQ(memcmp(out.p, ref.p, size_t(max_len + 16) * sizeof(float)), 0) << s.name << " fmac " << len;
        }
    }

    // The public initialiser picks one of the sets above.
    MxFloatDSPContext dsp;
    mx_float_dsp_init(&dsp);
    dsp.vector_fmul(out.p, a.p, b.p, 32);
    EXPECT_EQ(out.p[31], a.p[31] * b.p[31]);
}

} // namespace
