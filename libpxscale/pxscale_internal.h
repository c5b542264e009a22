/* The scaler context and the kernels behind it. Not installed. */
#ifndef LIBPXSCALE_PXSCALE_INTERNAL_H
#define LIBPXSCALE_PXSCALE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "libmxutil/pixdesc.h"
#include "libpxscale/pxscale.h"

struct PXScaler;

namespace kv::pxs {

// Logs the failed condition at fatal level and aborts: for states the
// construction rules out.
[[noreturn]] void assert_fail(const char *cond, const char *file, int line);
#define KV_PXS_ASSERT(cond) ((cond) ? (void)0 : kv::pxs::assert_fail(#cond, __FILE__, __LINE__))

/*
 * Kernel table. The horizontal filters turn one source line into one line of
 * the intermediate format: 15-bit values in int16_t, or 19-bit values in
 * int32_t when the destination is deeper than 10 bits. The vertical writers
 * turn filterSize intermediate lines into one destination line.
 */
struct PxsKernels {
    /* dst[i] = min(sum_j filter[i*fs+j] * src[pos[i]+j] >> 7, 32767) */
    void (*hscale8to15)(int16_t *dst, int dstW, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                        int filterSize);
    /* Eight lines through hscale8to15 at once: dst[r] from src[r], r = 0..7. */
    void (*hscale8to15_x8)(int16_t *const *dst, int dstW, const uint8_t *const *src, const int16_t *filter,
                           const int32_t *pos, int filterSize);
    /* src holds bits-deep samples: >> (bits - 1), clipped to 15 bits */
    void (*hscale16to15)(int16_t *dst, int dstW, const uint16_t *src, const int16_t *filter, const int32_t *pos,
                         int filterSize, int bits);
    /* >> 3, clipped to 19 bits */
    void (*hscale8to19)(int32_t *dst, int dstW, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                        int filterSize);
    /* >> (bits - 5), clipped to 19 bits */
    void (*hscale16to19)(int32_t *dst, int dstW, const uint16_t *src, const int16_t *filter, const int32_t *pos,
                         int filterSize, int bits);
    /* Fast bilinear: two-tap 16.16 interpolation of 8-bit samples to 15 bits. */
    void (*hfast_bilinear)(int16_t *dst, int dstW, const uint8_t *src, int srcW, int xInc);
    /* out = clip8(((dither[(i+offset)&7] << 12) + sum_j filter[j]*src[j][i]) >> 19) */
    void (*vscale_x_8)(const int16_t *filter, int filterSize, const int16_t *const *src, uint8_t *dst, int dstW,
                       const uint8_t *dither, int offset);
    /* 9- and 10-bit samples (16-bit, big-endian when be) from the 15-bit
     * intermediate: clip(((1 << (s - 1)) + sum_j filter[j]*src[j][i]) >> s,
     * 0, 2^depth - 1) with s = 27 - depth */
    void (*vscale_x_deep15)(const int16_t *filter, int filterSize, const int16_t *const *src, uint8_t *dst, int dstW,
                            int depth, int be);
    /* out = clip8((src[i] + dither[(i+offset)&7]) >> 7) */
    void (*vscale_1_8)(const int16_t *src, uint8_t *dst, int dstW, const uint8_t *dither, int offset);
    /* Planar 4:2:2 8-bit lines to yuyv422 (uyvy 0) or uyvy422 (uyvy 1); an
     * odd last pixel gets its Y and U. */
    void (*yuv2packed422)(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w, int uyvy);
    /* Planar 8-bit YUV (chroma at x >> chrShift) to packed RGB of the
     * converter's destination; see YuvToRgbLine. */
    void (*yuv2rgb24)(const PXScaler *c, uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                      int w, int chrShift, int order);
    /* yuv2rgb24 of two lines that share their chroma line. */
    void (*yuv2rgb24x2)(const PXScaler *c, uint8_t *dst0, uint8_t *dst1, const uint8_t *y0, const uint8_t *y1,
                        const uint8_t *u, const uint8_t *v, int w, int chrShift, int order);
    void (*yuv2rgb32)(const PXScaler *c, uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                      const uint8_t *a, int w, int chrShift, int order);
};

/* Lines per call of hscale8to15_x8; the rings keep this many lines more
 * than the vertical filters need so that a batch may read ahead. */
constexpr int kBatchLines = 8;

/* The reference kernels, then the processor upgrades cpu_flags allows. */
void kernels_init_c(PxsKernels *k);
void kernels_init_x86(PxsKernels *k, int cpu_flags);
/* The table for the current processor flags (mx_get_cpu_flags). */
void kernels_init(PxsKernels *k);

/* Byte orders of the 24- and 32-bit RGB writers: the byte position of
 * R, G, B (and A) packed as r | g << 2 | b << 4 | a << 6. */
constexpr int rgb_order(int r, int g, int b, int a = 3) { return r | g << 2 | b << 4 | a << 6; }

/* The 8x8 ordered dither of the planar 8-bit writers, and the plain
 * rounding row. */
extern const uint8_t kDither8x8_128[8][8];
extern const uint8_t kDither64[8];

/* Format classes. */
bool is_rgb_any(int fmt);      /* every RGB, 8/4-bit RGB, mono, gbrp */
bool is_planar_yuv(int fmt);   /* one plane per component YUV (not gray, not NV12/NV21) */
bool is_gray(int fmt);
bool has_alpha(int fmt);
bool is_pal_like(int fmt);     /* pal8, the pseudo-paletted RGB, gray, gray8a */
int component_depth(int fmt);  /* bits of the first component */
bool is_be(int fmt);

/* Output and input selections (output.cpp / input.cpp). */
void select_output(PXScaler *c);
void select_input(PXScaler *c);
/* Direct converter for the pair, or none (unscaled.cpp). */
using DirectFn = int (*)(PXScaler *c, const uint8_t *const src[], const int srcStride[], int srcSliceY, int srcSliceH,
                         uint8_t *const dst[], const int dstStride[]);
DirectFn find_direct_converter(PXScaler *c);
/* Palettes of the current input (palette.cpp). */
void build_palette(PXScaler *c, const uint8_t *pal_plane);
/* YUV-to-RGB tables (yuv2rgb.cpp); returns 0 or a negative code. */
int yuv2rgb_init_tables(PXScaler *c);
/* The general scaler (scale.cpp). */
int scale_slice(PXScaler *c, const uint8_t *const src[], const int srcStride[], int srcSliceY, int srcSliceH,
                uint8_t *const dst[], const int dstStride[]);
/* Filter construction (utils.cpp); exposed for the tests. */
int init_filter(int16_t **outFilter, int32_t **filterPos, int *outFilterSize, int xInc, int srcW, int dstW,
                int filterAlign, int one, int flags, int cpu_flags, const PxsVector *srcFilter,
                const PxsVector *dstFilter, const double param[2]);

/* One line of planar YUV 8-bit to RGB-family output (output.cpp). */
struct LineSet {
    const uint8_t *y, *u, *v, *a;       /* 8-bit lines */
    const uint16_t *y16, *u16, *v16, *a16; /* 16-bit lines (deep output) */
    int chrShift;                        /* chroma at x >> chrShift */
};
using PackFn = void (*)(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int dstY);

/* Input readers: one source line to the intermediate input of the
 * horizontal filter (8-bit bytes or 16-bit samples). */
using ReadLumFn = void (*)(const PXScaler *c, void *dst, const uint8_t *const src[4], int srcW, int y);
using ReadChrFn = void (*)(const PXScaler *c, void *dstU, void *dstV, const uint8_t *const src[4], int chrSrcW,
                           int y);

} // namespace kv::pxs

/* The context. Options live at offsetof positions of the plain leading part. */
struct PXScaler {
    const MxClass *av_class;

    /* options */
    int flags;
    int srcW, srcH, dstW, dstH;
    int src_format, dst_format;
    int src_range, dst_range;
    double param[2];

    /* derived geometry */
    int srcFormat, dstFormat; /* after the full-range / padded-alpha replacements */
    int chrSrcHShift, chrSrcVShift, chrDstHShift, chrDstVShift;
    int chrSrcVDrop;
    int chrSrcW, chrSrcH, chrDstW, chrDstH;
    int srcBpc, dstBpc;
    int lumXInc, lumYInc, chrXInc, chrYInc;
    int srcAlphaFill, dstAlphaFill;
    int unscaled;
    int needs_hcscale;
    int fast_bilinear_simd; /* fast bilinear through the SIMD two-tap kernel */
    int inited;

    /* filters */
    int16_t *hLumFilter, *hChrFilter, *vLumFilter, *vChrFilter;
    int32_t *hLumFilterPos, *hChrFilterPos, *vLumFilterPos, *vChrFilterPos;
    int hLumFilterSize, hChrFilterSize, vLumFilterSize, vChrFilterSize;
    int hLumPad, hChrPad; /* source pixels of padding the horizontal filters need on each side */

    /* ring buffers: arrays of 2*size line pointers, the second half repeating the first */
    int lumRingSize, chrRingSize;
    uint8_t **lumPixBuf, **chrUPixBuf, **chrVPixBuf, **alpPixBuf;
    uint8_t *lineMem; /* one block for every ring line */
    uint8_t *formatConvBuffer; /* reader output, two halves for U and V */
    int formatConvSize;
    uint8_t *padBuffer; /* padded copy of a source line for tiny widths */
    uint16_t *rgbScratch; /* R, G, B lines of the colour readers */
    uint16_t *rgbOut; /* R, G, B lines of the low-depth RGB writers */
    int rgbOutW;
    int rgbScratchW;
    uint8_t *tmpLines; /* Y, U, V, A vertical results for packed outputs */
    int tmpStride;

    /* running state between slices */
    int dstY, lastInLumBuf, lastInChrBuf;
    int sliceDir;

    /* colour */
    int srcColorspaceTable[4], dstColorspaceTable[4];
    int brightness, contrast, saturation;
    /* YUV to RGB: R = (cy*Y + oyTerm + crv*(V-128) + 2^15) >> 16, etc., with
     * cgu and cgv negative contributions subtracted from G. */
    int yuv2rgb_y_coeff, yuv2rgb_y_offset, yuv2rgb_v2r, yuv2rgb_u2g, yuv2rgb_v2g, yuv2rgb_u2b;
    int64_t yuv2rgb_y_offset16; /* the same for 16-bit samples (scaled by 256) */
    uint32_t pal_yuv[256], pal_rgb[256];
    uint32_t pal_rgb_src[256]; /* R | G << 8 | B << 16 | A << 24 of each index */

    /* selected functions */
    kv::pxs::PxsKernels k;
    kv::pxs::ReadLumFn readLum, readAlp;
    kv::pxs::ReadChrFn readChr;
    kv::pxs::PackFn pack;
    int outMode;   /* OutMode in output.cpp */
    int inMode;    /* InMode in input.cpp */
    kv::pxs::DirectFn direct;
};

#endif
