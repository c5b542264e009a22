/* Output side of the general scaler. Not installed. */
#ifndef LIBPXSCALE_OUTPUT_INTERNAL_H
#define LIBPXSCALE_OUTPUT_INTERNAL_H

#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {

enum OutMode { OUT_PLANAR8 = 0, OUT_PLANAR_DEEP, OUT_NV, OUT_PACKED };

/* Writes destination line dstY from the ring lines of its vertical filter
 * taps (lum/chrU/chrV/alp: filter-size line pointers each; alp may be NULL).
 * dest points at the line of each plane (chroma at dstY >> chroma shift). */
void output_line(PXScaler *c, uint8_t *const dest[4], int dstY, const void *const *lum, const void *const *chrU,
                 const void *const *chrV, const void *const *alp, bool withChroma, const uint8_t *lumDither,
                 const uint8_t *chrDither);

/* The packer of a packed destination for the direct converters, or NULL. */
PackFn packer_for(PXScaler *c);

} // namespace kv::pxs

#endif
