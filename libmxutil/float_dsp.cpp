// Plain float vector operations and the selection of faster versions.

#include "libmxutil/float_dsp.h"

#include "libmxutil/cpu.h"
#include "libmxutil/float_dsp_internal.h"

namespace kv {

void vector_fmul_c(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[i];
}

void vector_fmac_scalar_c(float *dst, const float *src, float mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] += src[i] * mul;
}

} // namespace kv

extern "C" void mx_float_dsp_init(MxFloatDSPContext *fdsp)
{
    // The plain versions go in first so that both pointers are valid on a processor without SSE or
    // AVX. The x86 step may then overwrite them, which is why it has to come last.
    fdsp->vector_fmul = kv::vector_fmul_c;
    fdsp->vector_fmac_scalar = kv::vector_fmac_scalar_c;
    kv::float_dsp_init_x86(fdsp, mx_get_cpu_flags());
}
