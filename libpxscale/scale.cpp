// The general scaler: horizontal filtering of each needed source line into
// the rings, vertical filtering and output of each destination line, and
// pxs_scale with its slice handling.
#include <atomic>
#include <cstring>

#include "libmxutil/common.h"
#include "libmxutil/cpu.h"
#include "libmxutil/log.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/output_internal.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

// Copies a line into the padded scratch, zeroes on both sides, so that
// filters wider than the picture read inside memory (their taps there are 0).
template <typename T>
const T *padded(PXScaler *c, const T *src, int w, int pad)
{
    // The shared padBuffer must hold 2 * pad + w + 8 samples. The result points past the left
    // zeroes, so positions down to -pad are readable, and it stays valid until the next call
    // overwrites it.
    T *p = reinterpret_cast<T *>(c->padBuffer);
    memset(p, 0, sizeof(T) * size_t(pad));
    memcpy(p + pad, src, sizeof(T) * size_t(w));
    memset(p + pad + w, 0, sizeof(T) * size_t(pad + 8));
    return p + pad;
}

// Horizontal filter of one plane's line into ring line dst. src is 8-bit
// when srcBpc is 8, else 16-bit samples of `bits` bits.
void hscale_line(PXScaler *c, void *dst, int dstW, const void *src, int srcW, int xInc, const int16_t *filter,
                 const int32_t *pos, int size, int pad, int bits)
{
    // Destination depth fixes the element type of the ring lines: int32_t with 19 bits above 10
    // bits, else int16_t with 15. dst must have been allocated to match, since the casts below
    // rely on it.
    const bool deepOut = c->dstBpc > 10;
    if (c->srcBpc == 8) {
        auto *s = static_cast<const uint8_t *>(src);
        // This kernel steps through the source by xInc and takes neither filter nor positions, so
        // it runs before any padding is done.
        if (c->fast_bilinear_simd && !deepOut) {
            c->k.hfast_bilinear(static_cast<int16_t *>(dst), dstW, s, srcW, xInc);
            return;
        }
        if (pad)
            s = padded(c, s, srcW, pad);
        if (deepOut)
            c->k.hscale8to19(static_cast<int32_t *>(dst), dstW, s, filter, pos, size);
        else
            c->k.hscale8to15(static_cast<int16_t *>(dst), dstW, s, filter, pos, size);
    } else {
        auto *s = static_cast<const uint16_t *>(src);
        if (pad)
            s = padded(c, s, srcW, pad);
        if (deepOut)
            c->k.hscale16to19(static_cast<int32_t *>(dst), dstW, s, filter, pos, size, bits);
        else
            c->k.hscale16to15(static_cast<int16_t *>(dst), dstW, s, filter, pos, size, bits);
    }
}

// Limited <-> full range of the luma and chroma intermediate (BT.601
// levels: Y 16..235, C 16..240).
void convert_range(PXScaler *c, void *line, int w, bool chroma)
{
    // Callers check range_conversion first, so the two ranges differ here and "not toFull" means
    // full to limited.
    const bool toFull = c->dst_range && !c->src_range;
    // Values are 8-bit levels times 128. Limited white 235 is 30080, and (30080 * 19077 -
    // 39057361) >> 14 gives 32640, which is 255 * 128. The MXMIN limits are the largest inputs
    // whose result still fits 32767, so brighter input cannot wrap in int16_t.
    if (c->dstBpc <= 10) {
        auto *d = static_cast<int16_t *>(line);
        for (int i = 0; i < w; i++) {
            const int v = d[i];
            if (chroma)
                d[i] = int16_t(toFull ? (MXMIN(v, 30775) * 4663 - 9289992) >> 12 : (v * 1799 + 4081085) >> 11);
            else
                d[i] = int16_t(toFull ? (MXMIN(v, 30189) * 19077 - 39057361) >> 14 : (v * 14071 + 33561947) >> 14);
        }
    } else {
        // The same formulas with limits and offsets times 16, for 19-bit values. The products
        // exceed 32 bits, hence int64_t.
        auto *d = static_cast<int32_t *>(line);
        for (int i = 0; i < w; i++) {
            const int64_t v = d[i];
            if (chroma)
                d[i] = int32_t(toFull ? (MXMIN(v, int64_t(30775) << 4) * 4663 - (int64_t(9289992) << 4)) >> 12
                                      : (v * 1799 + (int64_t(4081085) << 4)) >> 11);
            else
                d[i] = int32_t(toFull ? (MXMIN(v, int64_t(30189) << 4) * 19077 - (int64_t(39057361) << 4)) >> 14
                                      : (v * 14071 + (int64_t(33561947) << 4)) >> 14);
        }
    }
}

// RGB on either side, or a PAL8 source, turns the conversion off even when the two range fields
// differ.
bool range_conversion(const PXScaler *c)
{
    return c->src_range != c->dst_range && !is_rgb_any(c->dstFormat) && !is_rgb_any(c->srcFormat) &&
           c->srcFormat != MX_PIX_FMT_PAL8;
}

// This depth sets the shift in the 16-bit horizontal kernels. RGB and PAL8 sources that are not 8
// bits deep count as full 16-bit samples; others use their own depth, so 10-bit YUV gives 10.
int input_bits(const PXScaler *c)
{
    return c->srcBpc == 8 ? 8 : (is_rgb_any(c->srcFormat) || c->srcFormat == MX_PIX_FMT_PAL8 ? 16 : c->srcBpc);
}

// 16-bit samples read in place must be aligned; a line of an odd stride is
// copied first.
const void *aligned16(const PXScaler *c, const void *p, uint8_t *scratch, int w)
{
    // Bit 0 of the address tells whether a uint16_t read would be misaligned. The scratch must
    // hold 2 * w bytes, and the copy lasts only until that scratch is used again.
    if (c->srcBpc == 8 || !(reinterpret_cast<uintptr_t>(p) & 1))
        return p;
    memcpy(scratch, p, size_t(w) * 2);
    return scratch;
}

// Filters one source line, numbered within the whole picture, into its ring slot. src points at
// the first row of the slice, so the slice start is subtracted to find the row. The line must lie
// inside the slice.
void luma_line(PXScaler *c, int line, const uint8_t *const src[4], const int stride[4], int sliceY)
{
    const int64_t off = int64_t(line - sliceY);
    const uint8_t *s[4] = {src[0] + off * stride[0], src[1] + off * stride[1], src[2] + off * stride[2],
                           src[3] ? src[3] + off * stride[3] : nullptr};
    // tap_lines finds the line again with the same modulo, so the two must agree.
    const int slot = line % c->lumRingSize;
    const void *in = c->readLum ? nullptr : aligned16(c, s[0], c->formatConvBuffer, c->srcW);
    if (c->readLum) {
        c->readLum(c, c->formatConvBuffer, s, c->srcW, line);
        in = c->formatConvBuffer;
    }
    const int bits = input_bits(c);
    hscale_line(c, c->lumPixBuf[slot], c->dstW, in, c->srcW, c->lumXInc, c->hLumFilter, c->hLumFilterPos,
                c->hLumFilterSize, c->hLumPad, bits);
    if (range_conversion(c))
        convert_range(c, c->lumPixBuf[slot], c->dstW, false);
    // Alpha must follow the luma filtering, because both pass through formatConvBuffer. It shares
    // the luma slot, filter and positions, and is left out of the range conversion.
    if (c->alpPixBuf) {
        const void *a = c->readAlp ? nullptr : aligned16(c, s[3], c->formatConvBuffer, c->srcW);
        if (c->readAlp) {
            c->readAlp(c, c->formatConvBuffer, s, c->srcW, line);
            a = c->formatConvBuffer;
        }
        hscale_line(c, c->alpPixBuf[slot], c->dstW, a, c->srcW, c->lumXInc, c->hLumFilter, c->hLumFilterPos,
                    c->hLumFilterSize, c->hLumPad, bits);
    }
}

// Eight luma (or chroma) lines through the eight-line horizontal kernel:
// plain 8-bit planes without reader, padding or alpha.
bool lum_batchable(const PXScaler *c)
{
    // A batch may write up to seven lines beyond the one needed now. The ring needs room for them,
    // or they would overwrite lines the current filter still uses: a 4-tap filter needs at least
    // 11 ring lines.
    return c->srcBpc == 8 && c->dstBpc <= 10 && !c->readLum && !c->fast_bilinear_simd && !c->hLumPad &&
           !c->alpPixBuf && c->lumRingSize >= c->vLumFilterSize + kBatchLines - 1;
}

bool chr_batchable(const PXScaler *c)
{
    return c->srcBpc == 8 && c->dstBpc <= 10 && !c->readChr && !c->fast_bilinear_simd && !c->hChrPad &&
           c->chrRingSize >= c->vChrFilterSize + kBatchLines - 1;
}

// Lines line to line + 7 must all be in the slice; scale_slice checks this before calling.
// Destinations are looked up one by one because the batch can wrap around the end of the ring.
void luma_lines8(PXScaler *c, int line, const uint8_t *const src[4], const int stride[4], int sliceY)
{
    const uint8_t *s[kBatchLines];
    int16_t *d[kBatchLines];
    for (int r = 0; r < kBatchLines; r++) {
        s[r] = src[0] + int64_t(line + r - sliceY) * stride[0];
        d[r] = reinterpret_cast<int16_t *>(c->lumPixBuf[(line + r) % c->lumRingSize]);
    }
    c->k.hscale8to15_x8(d, c->dstW, s, c->hLumFilter, c->hLumFilterPos, c->hLumFilterSize);
    if (range_conversion(c))
        for (int r = 0; r < kBatchLines; r++)
            convert_range(c, d[r], c->dstW, false);
}

void chroma_lines8(PXScaler *c, int line, const uint8_t *const src[4], const int stride[4], int chrSliceY)
{
    // U and V are separate planes here but share filter, positions and ring numbering, so one loop
    // body serves both.
    for (int p = 1; p <= 2; p++) {
        uint8_t *const *ring = p == 1 ? c->chrUPixBuf : c->chrVPixBuf;
        const uint8_t *s[kBatchLines];
        int16_t *d[kBatchLines];
        for (int r = 0; r < kBatchLines; r++) {
            s[r] = src[p] + int64_t(line + r - chrSliceY) * stride[p];
            d[r] = reinterpret_cast<int16_t *>(ring[(line + r) % c->chrRingSize]);
        }
        c->k.hscale8to15_x8(d, c->chrDstW, s, c->hChrFilter, c->hChrFilterPos, c->hChrFilterSize);
        if (range_conversion(c))
            for (int r = 0; r < kBatchLines; r++)
                convert_range(c, d[r], c->chrDstW, true);
    }
}

// line and chrSliceY count chroma lines, not luma rows. Both chroma rings use the same slot, so
// lastInChrBuf can describe the two together.
void chroma_line(PXScaler *c, int line, const uint8_t *const src[4], const int stride[4], int chrSliceY)
{
    const int64_t off = int64_t(line - chrSliceY);
    const uint8_t *s[4] = {src[0] + off * stride[0], src[1] + off * stride[1], src[2] + off * stride[2],
                           src[3] ? src[3] + off * stride[3] : nullptr};
    const int slot = line % c->chrRingSize;
    // A reader delivers U and V in one call, before either is filtered, so each needs its own part
    // of the buffer, formatConvSize bytes apart.
    uint8_t *bu = c->formatConvBuffer, *bv = c->formatConvBuffer + c->formatConvSize;
    const void *u = c->readChr ? nullptr : aligned16(c, s[1], bu, c->chrSrcW);
    const void *v = c->readChr ? nullptr : aligned16(c, s[2], bv, c->chrSrcW);
    if (c->readChr) {
        c->readChr(c, bu, bv, s, c->chrSrcW, line);
        u = bu;
        v = bv;
    }
    const int bits = input_bits(c);
    hscale_line(c, c->chrUPixBuf[slot], c->chrDstW, u, c->chrSrcW, c->chrXInc, c->hChrFilter, c->hChrFilterPos,
                c->hChrFilterSize, c->hChrPad, bits);
    hscale_line(c, c->chrVPixBuf[slot], c->chrDstW, v, c->chrSrcW, c->chrXInc, c->hChrFilter, c->hChrFilterPos,
                c->hChrFilterSize, c->hChrPad, bits);
    if (range_conversion(c)) {
        convert_range(c, c->chrUPixBuf[slot], c->chrDstW, true);
        convert_range(c, c->chrVPixBuf[slot], c->chrDstW, true);
    }
}

// The ring lines of taps first..first+size-1, lines outside 0..h-1 clamped
// (their taps are zero after the border folding).
void tap_lines(const void **out, uint8_t *const *ring, int ringSize, int first, int size, int h)
{
    for (int j = 0; j < size; j++) {
        const int line = MXMIN(MXMAX(first + j, 0), h - 1);
        out[j] = ring[line % ringSize];
    }
}

// w counts bytes, not samples, so callers double it for 16-bit planes.
void fill_plane(uint8_t *plane, int stride, int w, int y, int h, uint8_t val)
{
    for (int i = 0; i < h; i++)
        memset(plane + int64_t(y + i) * stride, val, size_t(w));
}

} // namespace

// Produces as many destination lines as the slice allows and returns their count. Slices must
// arrive top to bottom; pxs_scale flips the other order beforehand. dstY and the two lastIn
// counters carry the progress from one slice to the next, while the rings hold the filtered lines.
int scale_slice(PXScaler *c, const uint8_t *const srcIn[], const int srcStrideIn[], int srcSliceY, int srcSliceH,
                uint8_t *const dst[], const int dstStride[])
{
    const uint8_t *src[4] = {srcIn[0], srcIn[1], srcIn[2], srcIn[3]};
    int srcStride[4] = {srcStrideIn[0], srcStrideIn[1], srcStrideIn[2], srcStrideIn[3]};
    const MxPixFmtDescriptor *sd = mx_pix_fmt_desc_get(c->srcFormat);
    // A packed source has all components in plane 0. Repeating its pointer and stride lets
    // luma_line and chroma_line step through four planes without a special case.
    if (!(sd->flags & MX_PIX_FMT_FLAG_PLANAR) && c->srcFormat != MX_PIX_FMT_PAL8) {
        for (int i = 1; i < 4; i++) {
            src[i] = src[0];
            srcStride[i] = srcStride[0];
        }
    }
    // Plane 1 of PAL8 is the palette rather than picture rows, so it must not be stepped through
    // by line. Its colours have already been put into the context tables by build_palette.
    if (c->srcFormat == MX_PIX_FMT_PAL8) {
        src[1] = src[2] = src[3] = src[0];
        srcStride[1] = srcStride[2] = srcStride[3] = srcStride[0];
    }
    // Dropping chroma lines is done by stride: a chrSrcVDrop of 1 doubles it, so every second line
    // is read. This has to follow the plane copying above, which would otherwise overwrite it.
    srcStride[1] *= 1 << c->chrSrcVDrop;
    srcStride[2] *= 1 << c->chrSrcVDrop;

    const int dstH = c->dstH;
    // The start rounds down and the count rounds up, so a slice of 5 rows with a shift of 1 has 3
    // chroma lines.
    const int chrSrcSliceY = srcSliceY >> c->chrSrcVShift;
    const int chrSrcSliceH = MX_CEIL_RSHIFT(srcSliceH, c->chrSrcVShift);
    const bool dither = c->srcBpc > 8;

    if (srcSliceY == 0) {
        c->dstY = 0;
        c->lastInLumBuf = -1;
        c->lastInChrBuf = -1;
    }
    int dstY = c->dstY;
    const int lastDstY = dstY;
    const int sliceEnd = srcSliceY + srcSliceH;
    const int chrSliceEnd = MX_CEIL_RSHIFT(sliceEnd, c->chrSrcVShift);
    // One pointer per tap, so no vertical filter may have more than 256 taps.
    const void *lumTaps[256], *chrUTaps[256], *chrVTaps[256], *alpTaps[256];
    const bool lumBatch = lum_batchable(c), chrBatch = chr_batchable(c);

    for (; dstY < dstH; dstY++) {
        const int chrDstY = dstY >> c->chrDstVShift;
        const int firstLum = MXMAX(1 - c->vLumFilterSize, c->vLumFilterPos[dstY]);
        const int firstChr = MXMAX(1 - c->vChrFilterSize, c->vChrFilterPos[chrDstY]);
        int lastLum = MXMIN(c->srcH, firstLum + c->vLumFilterSize) - 1;
        int lastChr = MXMIN(c->chrSrcH, firstChr + c->vChrFilterSize) - 1;

        // Lines no output needs (neighbour or fast bilinear shrinking).
        if (firstLum > c->lastInLumBuf)
            c->lastInLumBuf = firstLum - 1;
        if (firstChr > c->lastInChrBuf)
            c->lastInChrBuf = firstChr - 1;
        // Lines of earlier slices that were never handed over.
        if (c->lastInLumBuf < srcSliceY - 1)
            c->lastInLumBuf = srcSliceY - 1;
        if (c->lastInChrBuf < chrSrcSliceY - 1)
            c->lastInChrBuf = chrSrcSliceY - 1;

        // Tests whether the slice reaches the last luma and the last chroma line this output line
        // needs.
        const bool enough = lastLum < sliceEnd && lastChr < chrSliceEnd;
        if (!enough) {
            lastLum = sliceEnd - 1;
            lastChr = chrSrcSliceY + chrSrcSliceH - 1;
        }
        // Whole batches of eight lines where the slice has them; the rings
        // have room for the lines a batch reads ahead.
        const int lumAvail = MXMIN(sliceEnd, c->srcH);
        while (c->lastInLumBuf < lastLum) {
            if (lumBatch && c->lastInLumBuf + kBatchLines < lumAvail) {
                luma_lines8(c, c->lastInLumBuf + 1, src, srcStride, srcSliceY);
                c->lastInLumBuf += kBatchLines;
            } else {
                luma_line(c, ++c->lastInLumBuf, src, srcStride, srcSliceY);
            }
        }
        // With gray on either side no chroma is filtered. The counter still advances as though it
        // had been, so that the later comparisons with it stay consistent.
        if (!is_gray(c->srcFormat) && !is_gray(c->dstFormat)) {
            const int chrAvail = MXMIN(chrSrcSliceY + chrSrcSliceH, c->chrSrcH);
            while (c->lastInChrBuf < MXMIN(lastChr, c->chrSrcH - 1)) {
                if (chrBatch && c->lastInChrBuf + kBatchLines < chrAvail) {
                    chroma_lines8(c, c->lastInChrBuf + 1, src, srcStride, chrSrcSliceY);
                    c->lastInChrBuf += kBatchLines;
                } else {
                    chroma_line(c, ++c->lastInChrBuf, src, srcStride, chrSrcSliceY);
                }
            }
        } else
            c->lastInChrBuf = MXMAX(c->lastInChrBuf, lastChr);
        // dstY stays on the unfinished line and is saved below as the starting point of the next
        // slice.
        if (!enough)
            break;

        // These pointers refer to ring slots and hold for this output line only, as later reads
        // reuse the slots.
        tap_lines(lumTaps, c->lumPixBuf, c->lumRingSize, firstLum, c->vLumFilterSize, c->srcH);
        tap_lines(chrUTaps, c->chrUPixBuf, c->chrRingSize, firstChr, c->vChrFilterSize, c->chrSrcH);
        tap_lines(chrVTaps, c->chrVPixBuf, c->chrRingSize, firstChr, c->vChrFilterSize, c->chrSrcH);
        if (c->alpPixBuf)
            tap_lines(alpTaps, c->alpPixBuf, c->lumRingSize, firstLum, c->vLumFilterSize, c->srcH);

        // Chroma is written with the first luma line of each chroma row: for a shift of 1, on even
        // dstY only.
        const bool withChroma = !(dstY & ((1 << c->chrDstVShift) - 1));
        // dst points at the top of the whole picture, not of a slice, so rows are addressed by
        // absolute line number.
        uint8_t *dest[4] = {dst[0] + int64_t(dstStride[0]) * dstY,
                            dst[1] ? dst[1] + int64_t(dstStride[1]) * chrDstY : nullptr,
                            dst[2] ? dst[2] + int64_t(dstStride[2]) * chrDstY : nullptr,
                            (c->alpPixBuf && dst[3]) ? dst[3] + int64_t(dstStride[3]) * dstY : nullptr};
        // Sources deeper than 8 bits get the ordered pattern, whose row repeats every eight lines;
        // 8-bit sources get the constant row. Chroma follows its own line number.
        const uint8_t *lumDither = dither ? kDither8x8_128[dstY & 7] : kDither64;
        const uint8_t *chrDither = dither ? kDither8x8_128[chrDstY & 7] : kDither64;
        output_line(c, dest, dstY, lumTaps, chrUTaps, chrVTaps, c->alpPixBuf ? alpTaps : nullptr, withChroma,
                    lumDither, chrDither);
    }

    // With no alpha ring, output_line received a null plane 3, so the opaque value is filled in
    // here. It covers just the lines finished in this call, from lastDstY up to dstY.
    const MxPixFmtDescriptor *dd = mx_pix_fmt_desc_get(c->dstFormat);
    if ((dd->flags & MX_PIX_FMT_FLAG_PLANAR) && dd->nb_components == 4 && !c->alpPixBuf && dst[3])
        fill_plane(dst[3], dstStride[3], c->dstW * (c->dstBpc > 8 ? 2 : 1), lastDstY, dstY - lastDstY, 255);
    c->dstY = dstY;
    return dstY - lastDstY;
}

} // namespace kv::pxs

using namespace kv::pxs;

namespace {

// Collects the planes the format's components use as a bit mask, so three planes give 7, and
// checks those alone. A palette format also needs plane 1. Strides may be negative but not zero.
bool planes_ok(int fmt, const uint8_t *const data[], const int stride[])
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    int used = 0;
    for (int i = 0; i < d->nb_components; i++)
        used |= 1 << d->comp[i].plane;
    if (d->flags & MX_PIX_FMT_FLAG_PAL)
        used |= 2;
    for (int p = 0; p < 4; p++)
        if ((used & (1 << p)) && (!data[p] || !stride[p]))
            return false;
    return true;
}

// Shared by all contexts in the process. exchange returns the old value, so each warning is logged
// once even when several threads scale together.
std::atomic<bool> g_warned_dst_stride{false}, g_warned_alignment{false};

} // namespace

// Checks the arguments, settles the slice direction, refreshes the palette and then hands the
// slice to the direct converter or, if there is none, to scale_slice. sliceDir lasts between
// calls, and 0 means that no picture is in progress.
extern "C" int pxs_scale(PXScaler *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY,
                         int srcSliceH, uint8_t *const dst[], const int dstStride[])
{
    if (!c || !c->inited || !srcSlice || !srcStride || !dst || !dstStride)
        return 0;
    if (srcSliceH == 0)
        return 0;
    if (!planes_ok(c->srcFormat, srcSlice, srcStride)) {
        mx_log(c, MX_LOG_ERROR, "bad src image pointers\n");
        return 0;
    }
    if (!planes_ok(c->dstFormat, dst, dstStride)) {
        mx_log(c, MX_LOG_ERROR, "bad dst image pointers\n");
        return 0;
    }
    // The sum is taken in 64 bits so that two large values cannot overflow and pass the test.
    if (srcSliceY < 0 || srcSliceH < 0 || srcSliceY + int64_t(srcSliceH) > c->srcH) {
        mx_log(c, MX_LOG_ERROR, "Slice %d+%d is outside the picture of height %d\n", srcSliceY, srcSliceH, c->srcH);
        return 0;
    }
    // The first slice decides the direction. Row 0 means top to bottom, which includes a slice of
    // the whole picture; touching the bottom edge means bottom to top. At height 100, a first
    // slice of 80+20 gives -1.
    if (c->sliceDir == 0) {
        if (srcSliceY == 0)
            c->sliceDir = 1;
        else if (srcSliceY + srcSliceH == c->srcH)
            c->sliceDir = -1;
        if (c->sliceDir == 0) {
            mx_log(c, MX_LOG_ERROR, "Slices start in the middle!\n");
            return 0;
        }
    }
    if (c->flags & PXS_PRINT_INFO) {
        bool unaligned = false;
        for (int i = 0; i < 4; i++)
            unaligned |= (dstStride[i] & 15) != 0;
        if (unaligned && !g_warned_dst_stride.exchange(true))
            mx_log(c, MX_LOG_WARNING,
                   "Warning: dstStride is not aligned!\n         ->cannot do aligned memory accesses anymore\n");
    }
    // Alignment affects speed alone here: the warning is logged and the call carries on.
    if (mx_get_cpu_flags() & MX_CPU_FLAG_SSE2) {
        bool unaligned = false;
        for (int i = 0; i < 3; i++)
            unaligned |= (reinterpret_cast<uintptr_t>(srcSlice[i]) & 15) || (reinterpret_cast<uintptr_t>(dst[i]) & 15);
        for (int i = 0; i < 4; i++)
            unaligned |= (srcStride[i] & 15) || (dstStride[i] & 15);
        if (unaligned && !g_warned_alignment.exchange(true))
            mx_log(c, MX_LOG_WARNING, "Warning: data is not aligned! This can lead to a speedloss\n");
    }

    // Done on each call, since the caller may pass different palette contents each time. It has to
    // come before the conversion that reads the tables.
    if (is_pal_like(c->srcFormat))
        build_palette(c, c->srcFormat == MX_PIX_FMT_PAL8 ? srcSlice[1] : nullptr);

    int ret;
    if (c->sliceDir == 1) {
        ret = c->direct ? c->direct(c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride)
                        : scale_slice(c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride);
        // Reaching the last row ends the picture, so the next call chooses its direction anew.
        if (srcSliceY + srcSliceH == c->srcH)
            c->sliceDir = 0;
    } else {
        // Bottom to top: walk the pictures upside down.
        const MxPixFmtDescriptor *sd = mx_pix_fmt_desc_get(c->srcFormat), *dd = mx_pix_fmt_desc_get(c->dstFormat);
        // Each plane is addressed from its last row with a negated stride, so the converters below
        // still see rows in increasing order.
        const uint8_t *s2[4];
        uint8_t *d2[4];
        int ss2[4], ds2[4];
        for (int i = 0; i < 4; i++) {
            const bool chr = i == 1 || i == 2;
            const int sh = chr && (sd->flags & MX_PIX_FMT_FLAG_PLANAR) ? sd->log2_chroma_h : 0;
            const int dh = chr && (dd->flags & MX_PIX_FMT_FLAG_PLANAR) ? dd->log2_chroma_h : 0;
            // Rounded up, so that 5 rows with a shift of 1 start from the third chroma line.
            const int srcLines = MX_CEIL_RSHIFT(srcSliceH, sh);
            const int dstLines = MX_CEIL_RSHIFT(c->dstH, dh);
            // The palette is not made of picture rows, so its pointer and stride stay as they are.
            const bool palPlane = i == 1 && (sd->flags & MX_PIX_FMT_FLAG_PAL);
            s2[i] = srcSlice[i] && !palPlane ? srcSlice[i] + int64_t(srcStride[i]) * (srcLines - 1) : srcSlice[i];
            ss2[i] = palPlane ? srcStride[i] : -srcStride[i];
            // The destination is flipped over its full height, not over the slice, because output
            // lines are counted from the start of the picture.
            d2[i] = dst[i] ? dst[i] + int64_t(dstStride[i]) * (dstLines - 1) : nullptr;
            ds2[i] = -dstStride[i];
        }
        // Slice position counted from the bottom: at height 100, 80+20 becomes 0 and the following
        // 60+20 becomes 20. The first slice thus arrives at row 0, which makes scale_slice reset
        // its state.
        const int top = c->srcH - srcSliceY - srcSliceH;
        ret = c->direct ? c->direct(c, s2, ss2, top, srcSliceH, d2, ds2) : scale_slice(c, s2, ss2, top, srcSliceH, d2, ds2);
        // In this direction the slice holding row 0 is the last one.
        if (srcSliceY == 0)
            c->sliceDir = 0;
    }
    return ret;
}
