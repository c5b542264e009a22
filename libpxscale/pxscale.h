/* Umbrella header of the Korvid image scaling library: picture size and
 * pixel-format conversion in one pass. */
#ifndef LIBPXSCALE_PXSCALE_H
#define LIBPXSCALE_PXSCALE_H

#include <stdint.h>

#include "libmxutil/log.h"
#include "libmxutil/pixfmt.h"
#include "libpxscale/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interpolation algorithms: exactly one must be set in the flags. */
#define PXS_FAST_BILINEAR 0x1
#define PXS_BILINEAR 0x2
#define PXS_BICUBIC 0x4
#define PXS_X 0x8 /**< "experimental" */
#define PXS_POINT 0x10 /**< nearest neighbour */
#define PXS_AREA 0x20
#define PXS_BICUBLIN 0x40 /**< bicubic luma, bilinear chroma */
#define PXS_GAUSS 0x80
#define PXS_SINC 0x100
#define PXS_LANCZOS 0x200
#define PXS_SPLINE 0x400
#define PXS_ALGORITHM_MASK 0x7FF

#define PXS_SRC_V_CHR_DROP_MASK 0x30000 /**< source chroma lines to drop, as a count */
#define PXS_SRC_V_CHR_DROP_SHIFT 16

#define PXS_PARAM_DEFAULT 123456 /**< param0 / param1 value meaning "the algorithm's default" */

#define PXS_PRINT_INFO 0x1000
#define PXS_FULL_CHR_H_INT 0x2000 /**< full horizontal chroma for RGB output */
#define PXS_FULL_CHR_H_INP 0x4000 /**< full horizontal chroma for RGB input */
#define PXS_ACCURATE_RND 0x40000
#define PXS_BITEXACT 0x80000

/* Colour spaces for pxs_get_coefficients. */
#define PXS_CS_ITU709 1
#define PXS_CS_FCC 4
#define PXS_CS_ITU601 5
#define PXS_CS_ITU624 5
#define PXS_CS_SMPTE170M 5
#define PXS_CS_SMPTE240M 7
#define PXS_CS_DEFAULT 5

/** A scaler context; build it with pxs_get_context or pxs_alloc_context +
 * options + pxs_init_context. Its options are those of pxs_get_class(). */
typedef struct PXScaler PXScaler;

/** A filter kernel for optional pre- and post-filtering. */
typedef struct PxsVector {
    double *coeff; /**< length coefficients (owned) */
    int length;
} PxsVector;

/** Optional vectors for each direction and plane kind; any may be NULL. */
typedef struct PxsFilter {
    PxsVector *lumH;
    PxsVector *lumV;
    PxsVector *chrH;
    PxsVector *chrV;
} PxsFilter;

/** The class of PXScaler (log name "pxscaler"), with its option table. */
const MxClass *pxs_get_class(void);

/** Nonzero when fmt can be converted from / to. */
int pxs_is_supported_input(enum MxPixelFormat fmt);
int pxs_is_supported_output(enum MxPixelFormat fmt);

/**
 * @return (transfer full) a zeroed context with the option defaults, or
 *         NULL without memory. Free it with pxs_free_context.
 */
PXScaler *pxs_alloc_context(void);

/**
 * Builds filters, buffers and tables from the option fields of c.
 * @param src_filter, dst_filter (transfer none) optional vectors, or NULL
 * @return 0, or a negative error code (logged); c must still be freed.
 */
int pxs_init_context(PXScaler *c, PxsFilter *src_filter, PxsFilter *dst_filter);

/** Frees c and everything it holds; NULL is accepted. */
void pxs_free_context(PXScaler *c);

/**
 * Allocates, sets and initialises a context.
 * @param param NULL or two doubles (PXS_PARAM_DEFAULT for the default)
 * @return (transfer full) the context, or NULL on any failure (logged)
 */
PXScaler *pxs_get_context(int srcW, int srcH, enum MxPixelFormat srcFormat, int dstW, int dstH,
                          enum MxPixelFormat dstFormat, int flags, PxsFilter *src_filter,
                          PxsFilter *dst_filter, const double *param);

/**
 * Returns context when its sizes, formats, flags and params equal the
 * arguments (a NULL param counts as two defaults); otherwise frees it and
 * returns a new one as pxs_get_context would.
 * @param context (transfer full) NULL or a context
 */
PXScaler *pxs_get_cached_context(PXScaler *context, int srcW, int srcH, enum MxPixelFormat srcFormat,
                                 int dstW, int dstH, enum MxPixelFormat dstFormat, int flags,
                                 PxsFilter *src_filter, PxsFilter *dst_filter, const double *param);

/**
 * Scales the source slice of rows [srcSliceY, srcSliceY + srcSliceH) of a
 * picture. Slices of one picture come all top to bottom or all bottom to top.
 * @return the number of destination lines written; 0 after an error (logged)
 */
int pxs_scale(PXScaler *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY,
              int srcSliceH, uint8_t *const dst[], const int dstStride[]);

/**
 * Sets the colour details: coefficient sets (four values, see
 * pxs_get_coefficients), ranges (0 limited, 1 full) and brightness, contrast,
 * saturation in 16.16 fixed point.
 * @return 0, or -1 for a YUV or gray destination (the values are kept)
 */
int pxs_set_colorspace_details(PXScaler *c, const int inv_table[4], int srcRange, const int table[4],
                               int dstRange, int brightness, int contrast, int saturation);

/** Reads the colour details back; -1 for a YUV or gray destination. The
 * tables point into c (transfer none). */
int pxs_get_colorspace_details(PXScaler *c, int **inv_table, int *srcRange, int **table, int *dstRange,
                               int *brightness, int *contrast, int *saturation);

/** @return (transfer none) the four coefficients of colour space index
 *  (cr->R, cb->B, cb->G, cr->G, each x65536). */
const int *pxs_get_coefficients(int colorspace);

/* Vectors; every function returning a vector gives it (transfer full) or
 * NULL without memory; free it with pxs_free_vec. */
PxsVector *pxs_alloc_vec(int length);
PxsVector *pxs_get_gaussian_vec(double variance, double quality);
PxsVector *pxs_get_const_vec(double c, int length);
PxsVector *pxs_get_identity_vec(void);
void pxs_scale_vec(PxsVector *a, double scalar);
void pxs_normalize_vec(PxsVector *a, double height);
void pxs_convolve_vec(PxsVector *a, PxsVector *b);
void pxs_add_vec(PxsVector *a, PxsVector *b);
void pxs_sub_vec(PxsVector *a, PxsVector *b);
void pxs_shift_vec(PxsVector *a, int shift);
PxsVector *pxs_clone_vec(PxsVector *a);
void pxs_print_vec(PxsVector *a, void *log_ctx, int log_level);
void pxs_free_vec(PxsVector *a);

/** @return (transfer full) a filter from blur / sharpen / shift amounts, or NULL. */
PxsFilter *pxs_get_default_filter(float lumaGBlur, float chromaGBlur, float lumaSharpen, float chromaSharpen,
                                  float chromaHShift, float chromaVShift, int verbose);
void pxs_free_filter(PxsFilter *filter);

#ifdef __cplusplus
}
#endif

#endif
