// SSE2 and AVX2 versions of the hot kernels.
#include <immintrin.h>

#include "libmxutil/cpu.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {

void kernels_init_x86(PxsKernels *, int)
{
}

} // namespace kv::pxs
