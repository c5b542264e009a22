// Scaler contexts: the option class, creation, the initialisation steps,
// filter construction and the colour details.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "libmxutil/common.h"
#include "libmxutil/cpu.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/pxscale_internal.h"

// Turns the options of a PXScaler into what a scaling run needs. pxs_alloc_context creates a
// zeroed context with defaults, pxs_get_context or the caller fills in sizes, formats and flags,
// and pxs_init_context validates them and then either picks a direct converter or builds four tap
// tables with init_filter and the line rings with alloc_lines. The context owns these buffers; a
// failed initialisation may leave some in place until free_buffers runs again, on the next
// initialisation or in pxs_free_context. src_format and dst_format hold the requested formats,
// srcFormat and dstFormat the ones in use.
static_assert(std::is_standard_layout_v<PXScaler>, "options address the context by offset");

namespace {

using namespace kv::pxs;
namespace opt = kv::opt;

constexpr int EV = MX_OPT_FLAG_ENCODING_PARAM | MX_OPT_FLAG_VIDEO_PARAM;
// The option system writes fields through these byte offsets, which is why PXScaler must stay
// standard-layout.
#define OFF(field) static_cast<int>(offsetof(PXScaler, field))

constexpr MxOption real64(const char *name, const char *help, int offset, double def, double min, double max,
                          int flags)
{
    return opt::make(name, help, offset, MX_OPT_TYPE_DOUBLE, def, min, max, flags, nullptr);
}

// The constants share the unit name "pxs_flags" with the flags option, which is how their names
// become usable as its values. The default of 0 selects no algorithm, so pxs_init_context refuses
// a context whose flags were never set. The empty last entry ends the list.
const MxOption kOptions[] = {
    opt::flags("pxs_flags", "scaler flags", OFF(flags), 0, 0, UINT_MAX, EV, "pxs_flags"),
    opt::constant("fast_bilinear", "fast bilinear", PXS_FAST_BILINEAR, EV, "pxs_flags"),
    opt::constant("bilinear", "bilinear", PXS_BILINEAR, EV, "pxs_flags"),
    opt::constant("bicubic", "bicubic", PXS_BICUBIC, EV, "pxs_flags"),
    opt::constant("experimental", "experimental", PXS_X, EV, "pxs_flags"),
    opt::constant("neighbor", "nearest neighbor", PXS_POINT, EV, "pxs_flags"),
    opt::constant("area", "averaging area", PXS_AREA, EV, "pxs_flags"),
    opt::constant("bicublin", "luma bicubic, chroma bilinear", PXS_BICUBLIN, EV, "pxs_flags"),
    opt::constant("gauss", "gaussian", PXS_GAUSS, EV, "pxs_flags"),
    opt::constant("sinc", "sinc", PXS_SINC, EV, "pxs_flags"),
    opt::constant("lanczos", "lanczos", PXS_LANCZOS, EV, "pxs_flags"),
    opt::constant("spline", "natural bicubic spline", PXS_SPLINE, EV, "pxs_flags"),
    opt::constant("print_info", "print info", PXS_PRINT_INFO, EV, "pxs_flags"),
    opt::constant("full_chroma_int", "full chroma interpolation", PXS_FULL_CHR_H_INT, EV, "pxs_flags"),
    opt::constant("full_chroma_inp", "full chroma input", PXS_FULL_CHR_H_INP, EV, "pxs_flags"),
    opt::constant("accurate_rnd", "accurate rounding", PXS_ACCURATE_RND, EV, "pxs_flags"),
    opt::constant("bitexact", nullptr, PXS_BITEXACT, EV, "pxs_flags"),
    opt::integer("srcw", "source width", OFF(srcW), 16, 1, INT_MAX, EV),
    opt::integer("srch", "source height", OFF(srcH), 16, 1, INT_MAX, EV),
    opt::integer("dstw", "destination width", OFF(dstW), 16, 1, INT_MAX, EV),
    opt::integer("dsth", "destination height", OFF(dstH), 16, 1, INT_MAX, EV),
    opt::integer("src_format", "source format", OFF(src_format), 0, 0, MX_PIX_FMT_NB - 1, EV),
    opt::integer("dst_format", "destination format", OFF(dst_format), 0, 0, MX_PIX_FMT_NB - 1, EV),
    opt::integer("src_range", "source range", OFF(src_range), 0, 0, 1, EV),
    opt::integer("dst_range", "destination range", OFF(dst_range), 0, 0, 1, EV),
    real64("param0", "scaler param 0", OFF(param[0]), PXS_PARAM_DEFAULT, INT_MIN, INT_MAX, EV),
    real64("param1", "scaler param 1", OFF(param[1]), PXS_PARAM_DEFAULT, INT_MIN, INT_MAX, EV),
    {},
};

const char *scaler_item_name(void *) { return "pxscaler"; }

// Lives for the whole program, as each context keeps a pointer to it in av_class.
const MxClass kClass = {
    .class_name = "PXScaler",
    .item_name = scaler_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = 0,
    .parent_context_field = 0,
    .child_next = nullptr,
    .child_class_next = nullptr,
    .category = MX_CLASS_CATEGORY_NA,
    .get_category = nullptr,
};

// Support table: bit 0 input, bit 1 output.
struct Support {
    int fmt;
    uint8_t io;
};
// Bit masks: IO = 3 is I | O, so one AND answers either question.
constexpr uint8_t IO = 3, I = 1, O = 2;
// Full-range and padded formats are listed for callers that ask about them directly.
// pxs_init_context looks formats up after handle_formats has replaced these.
constexpr Support kSupport[] = {
    {MX_PIX_FMT_YUV420P, IO}, {MX_PIX_FMT_YUYV422, IO}, {MX_PIX_FMT_RGB24, IO}, {MX_PIX_FMT_BGR24, IO},
    {MX_PIX_FMT_YUV422P, IO}, {MX_PIX_FMT_YUV444P, IO}, {MX_PIX_FMT_YUV410P, IO}, {MX_PIX_FMT_YUV411P, IO},
    {MX_PIX_FMT_GRAY, IO}, {MX_PIX_FMT_MONOW, IO}, {MX_PIX_FMT_MONOB, IO}, {MX_PIX_FMT_PAL8, I},
    {MX_PIX_FMT_YUVJ420P, IO}, {MX_PIX_FMT_YUVJ422P, IO}, {MX_PIX_FMT_YUVJ444P, IO}, {MX_PIX_FMT_UYVY422, IO},
    {MX_PIX_FMT_BGR8, IO}, {MX_PIX_FMT_BGR4, O}, {MX_PIX_FMT_BGR4_BYTE, IO}, {MX_PIX_FMT_RGB8, IO},
    {MX_PIX_FMT_RGB4, O}, {MX_PIX_FMT_RGB4_BYTE, IO}, {MX_PIX_FMT_NV12, IO}, {MX_PIX_FMT_NV21, IO},
    {MX_PIX_FMT_ARGB, IO}, {MX_PIX_FMT_RGBA, IO}, {MX_PIX_FMT_ABGR, IO}, {MX_PIX_FMT_BGRA, IO},
    {MX_PIX_FMT_GRAY16BE, IO}, {MX_PIX_FMT_GRAY16LE, IO}, {MX_PIX_FMT_YUV440P, IO}, {MX_PIX_FMT_YUVJ440P, IO},
    {MX_PIX_FMT_YUVA420P, IO}, {MX_PIX_FMT_RGB48BE, IO}, {MX_PIX_FMT_RGB48LE, IO}, {MX_PIX_FMT_RGB565BE, IO},
    {MX_PIX_FMT_RGB565LE, IO}, {MX_PIX_FMT_RGB555BE, IO}, {MX_PIX_FMT_RGB555LE, IO}, {MX_PIX_FMT_BGR565BE, IO},
    {MX_PIX_FMT_BGR565LE, IO}, {MX_PIX_FMT_BGR555BE, IO}, {MX_PIX_FMT_BGR555LE, IO},
    {MX_PIX_FMT_YUV420P16LE, IO}, {MX_PIX_FMT_YUV420P16BE, IO}, {MX_PIX_FMT_YUV422P16LE, IO},
    {MX_PIX_FMT_YUV422P16BE, IO}, {MX_PIX_FMT_YUV444P16LE, IO}, {MX_PIX_FMT_YUV444P16BE, IO},
    {MX_PIX_FMT_RGB444LE, IO}, {MX_PIX_FMT_RGB444BE, IO}, {MX_PIX_FMT_BGR444LE, IO}, {MX_PIX_FMT_BGR444BE, IO},
    {MX_PIX_FMT_GRAY8A, I}, {MX_PIX_FMT_BGR48BE, IO}, {MX_PIX_FMT_BGR48LE, IO},
    {MX_PIX_FMT_YUV420P9BE, IO}, {MX_PIX_FMT_YUV420P9LE, IO}, {MX_PIX_FMT_YUV420P10BE, IO},
    {MX_PIX_FMT_YUV420P10LE, IO}, {MX_PIX_FMT_YUV422P10BE, IO}, {MX_PIX_FMT_YUV422P10LE, IO},
    {MX_PIX_FMT_YUV444P9BE, IO}, {MX_PIX_FMT_YUV444P9LE, IO}, {MX_PIX_FMT_YUV444P10BE, IO},
    {MX_PIX_FMT_YUV444P10LE, IO}, {MX_PIX_FMT_YUV422P9BE, IO}, {MX_PIX_FMT_YUV422P9LE, IO},
    {MX_PIX_FMT_GBRP, I}, {MX_PIX_FMT_GBRP9BE, I}, {MX_PIX_FMT_GBRP9LE, I}, {MX_PIX_FMT_GBRP10BE, I},
    {MX_PIX_FMT_GBRP10LE, I}, {MX_PIX_FMT_GBRP16BE, I}, {MX_PIX_FMT_GBRP16LE, I},
    {MX_PIX_FMT_RGBA64BE, I}, {MX_PIX_FMT_RGBA64LE, I},
    {MX_PIX_FMT_0RGB, IO}, {MX_PIX_FMT_RGB0, IO}, {MX_PIX_FMT_0BGR, IO}, {MX_PIX_FMT_BGR0, IO},
    {MX_PIX_FMT_YUVA444P, IO}, {MX_PIX_FMT_YUVA422P, IO},
};

// A format absent from the table returns 0, so it fails both the input and the output test.
uint8_t support_of(int fmt)
{
    for (const Support &s : kSupport)
        if (s.fmt == fmt)
            return s.io;
    return 0;
}

// BT.709, BT.601, FCC and SMPTE 240M: cr->R, cb->B, cb->G, cr->G, x65536.
constexpr int kCoefficients[8][4] = {
    {117504, 138453, 13954, 34903}, {117504, 138453, 13954, 34903}, {104597, 132201, 25675, 53279},
    {104597, 132201, 25675, 53279}, {104448, 132798, 24759, 53109}, {104597, 132201, 25675, 53279},
    {104597, 132201, 25675, 53279}, {117579, 136230, 16907, 35559},
};

// Returns -1 when there is nothing to replace, so callers test for >= 0 and accept a format whose
// number is 0.
int full_range_replacement(int fmt)
{
    switch (fmt) {
    case MX_PIX_FMT_YUVJ420P: return MX_PIX_FMT_YUV420P;
    case MX_PIX_FMT_YUVJ422P: return MX_PIX_FMT_YUV422P;
    case MX_PIX_FMT_YUVJ444P: return MX_PIX_FMT_YUV444P;
    case MX_PIX_FMT_YUVJ440P: return MX_PIX_FMT_YUV440P;
    default: return -1;
    }
}

// Padded-alpha formats read as their alpha form; returns the filler position.
int alpha_replacement(int fmt, int *pos)
{
    // Positions count from 1: 1 is the first byte of the pixel, 4 the last. That leaves 0 free to
    // mean no filler, and pos is not touched when no format matches.
    switch (fmt) {
    case MX_PIX_FMT_0RGB: *pos = 1; return MX_PIX_FMT_ARGB;
    case MX_PIX_FMT_RGB0: *pos = 4; return MX_PIX_FMT_RGBA;
    case MX_PIX_FMT_0BGR: *pos = 1; return MX_PIX_FMT_ABGR;
    case MX_PIX_FMT_BGR0: *pos = 4; return MX_PIX_FMT_BGRA;
    default: return -1;
    }
}

// Replaces full-range and padded formats; returns whether anything changed.
bool handle_formats(int *fmt, int *range, int *alpha_fill)
{
    int pos = 0;
    int r = full_range_replacement(*fmt);
    if (r >= 0) {
        *fmt = r;
        // The outputs are written just when a replacement takes place, so a caller's earlier range
        // or fill survives otherwise. Either pointer may be null when the caller wants the format
        // alone.
        if (range)
            *range = 1;
        return true;
    }
    r = alpha_replacement(*fmt, &pos);
    if (r >= 0) {
        *fmt = r;
        if (alpha_fill)
            *alpha_fill = pos;
        return true;
    }
    return false;
}

// Evaluates a + b*t + c*t^2 + d*t^3 for the unit segment that holds dist. init_filter passes 1, 0,
// p and -p - 1, whose sum is 0, so the kernel is 1 at distance 0 and 0 at distance 1.
double get_spline_coeff(double a, double b, double c, double d, double dist)
{
    // Natural cubic spline, stepped one unit at a time.
    while (dist > 1.0) {
        // Moves to the next segment with equal value, slope and second derivative at the joint.
        // The new d makes a2 + b2 + c2 + d2 equal to the old a + b + c + d, so a kernel that is 0
        // at distance 1 is 0 at each later whole distance too. The old values are needed for all
        // four results, hence the temporaries.
        const double a2 = a + b + c + d, b2 = b + 2 * c + 3 * d, c2 = c + 3 * d, d2 = -b - 3 * c - 6 * d;
        a = a2;
        b = b2;
        c = c2;
        d = d2;
        dist -= 1.0;
    }
    return a + dist * (b + dist * (c + d * dist));
}

// A coefficient in 2^-54 units. Real kernels stay within +-1.0; NaN and
// values beyond +-2.0 (hostile parameters) become 0 or +-2.0, so that neither
// the conversion nor the sums of up to 255 taps can overflow.
constexpr int64_t kTapLimit = int64_t(1) << 55;
int64_t to_fixed(double v)
{
    // NaN is the one value that differs from itself. It has to be caught first, since it would
    // pass both range tests below and converting it to an integer is undefined.
    if (!(v == v))
        return 0;
    if (v > double(kTapLimit))
        return kTapLimit;
    if (v < -double(kTapLimit))
        return -kTapLimit;
    return int64_t(v);
}

// A vector of one tap is a mere gain, which the normalisation in init_filter divides out again, so
// it does not count as a filter. A null filter or null vector counts as none.
bool vec_longer_than_1(const PxsFilter *f, bool horizontal)
{
    if (!f)
        return false;
    const PxsVector *l = horizontal ? f->lumH : f->lumV, *c = horizontal ? f->chrH : f->chrV;
    return (l && l->length > 1) || (c && c->length > 1);
}

struct Int64Block {
    int64_t *p = nullptr;
    // Frees the block on each way out of init_filter, early errors included. Copying the struct
    // would free the block twice.
    ~Int64Block() { mx_free(p); }
};

// pxs_init_context clears PXS_FULL_CHR_H_INT for RGB destinations that are not in this list.
bool full_chroma_capable(int fmt)
{
    return fmt == MX_PIX_FMT_RGBA || fmt == MX_PIX_FMT_ARGB || fmt == MX_PIX_FMT_BGRA || fmt == MX_PIX_FMT_ABGR ||
           fmt == MX_PIX_FMT_RGB24 || fmt == MX_PIX_FMT_BGR24;
}

// Returns the name of the first bit that matches. pxs_init_context has already made sure that a
// single algorithm bit is set.
const char *algorithm_name(int flags)
{
    if (flags & PXS_FAST_BILINEAR) return "FAST_BILINEAR scaler, ";
    if (flags & PXS_BILINEAR) return "BILINEAR scaler, ";
    if (flags & PXS_BICUBIC) return "BICUBIC scaler, ";
    if (flags & PXS_X) return "Experimental scaler, ";
    if (flags & PXS_POINT) return "Nearest Neighbor / POINT scaler, ";
    if (flags & PXS_AREA) return "Area Averaging scaler, ";
    if (flags & PXS_BICUBLIN) return "luma BICUBIC / chroma BILINEAR scaler, ";
    if (flags & PXS_GAUSS) return "Gaussian scaler, ";
    if (flags & PXS_SINC) return "Sinc scaler, ";
    if (flags & PXS_LANCZOS) return "Lanczos scaler, ";
    if (flags & PXS_SPLINE) return "Bicubic spline scaler, ";
    return "ehh flags invalid?! ";
}

// Affects the wording of the information message alone, not the conversion.
bool dithered_output(int fmt)
{
    return fmt == MX_PIX_FMT_BGR565LE || fmt == MX_PIX_FMT_BGR555LE || fmt == MX_PIX_FMT_RGB444LE ||
           fmt == MX_PIX_FMT_RGB444BE || fmt == MX_PIX_FMT_BGR444LE || fmt == MX_PIX_FMT_BGR444BE;
}

// mx_freep also clears the pointer, so this may run on a fresh zeroed context, after a partly
// failed initialisation, or twice in a row. The ring arrays hold pointers into lineMem, so the
// lines themselves are released once, with that block.
void free_buffers(PXScaler *c)
{
    mx_freep(&c->hLumFilter);
    mx_freep(&c->hChrFilter);
    mx_freep(&c->vLumFilter);
    mx_freep(&c->vChrFilter);
    mx_freep(&c->hLumFilterPos);
    mx_freep(&c->hChrFilterPos);
    mx_freep(&c->vLumFilterPos);
    mx_freep(&c->vChrFilterPos);
    mx_freep(&c->lumPixBuf);
    mx_freep(&c->chrUPixBuf);
    mx_freep(&c->chrVPixBuf);
    mx_freep(&c->alpPixBuf);
    mx_freep(&c->lineMem);
    mx_freep(&c->formatConvBuffer);
    mx_freep(&c->padBuffer);
    mx_freep(&c->tmpLines);
    mx_freep(&c->rgbScratch);
    mx_freep(&c->rgbOut);
}

int no_memory(PXScaler *c)
{
    mx_log(c, MX_LOG_ERROR, "Cannot allocate memory.\n");
    return MXERROR(ENOMEM);
}

// Padding a horizontal filter needs when its taps reach outside the line
// (only when the aligned filter is wider than the source).
int filter_padding(const int32_t *pos, int size, int srcW, int dstW)
{
    // init_filter has already moved rows inside the line where they fit, so the result is 0 unless
    // the filter is wider than the source. For 4 taps over a chroma line of 2 samples it sets pos
    // to 2 - 4 = -2, and the padding is 2.
    int pad = 0;
    for (int i = 0; i < dstW; i++) {
        pad = MXMAX(pad, -pos[i]);
        pad = MXMAX(pad, pos[i] + size - srcW);
    }
    return pad;
}

int alloc_rgb_out(PXScaler *c)
{
    // Bounding the width first keeps the aligned width within an int. Callers report the -1 as
    // lack of memory.
    if (c->dstW > INT_MAX / 16)
        return -1;
    // Room for three lines of 16-bit samples. A width of 1920 becomes 1922 and is aligned up to
    // 1936.
    c->rgbOutW = int(MXALIGN(int64_t(c->dstW) + 2, 16));
    c->rgbOut = static_cast<uint16_t *>(mx_mallocz(size_t(c->rgbOutW) * 3 * sizeof(uint16_t)));
    return c->rgbOut ? 0 : -1;
}

// Needs the ring sizes, the horizontal paddings and dstBpc to be final. Whatever was allocated
// before a failure stays in the context for free_buffers.
int alloc_lines(PXScaler *c)
{
    // Intermediate lines hold 16-bit samples, or 32-bit ones for 16-bit output, hence the
    // doubling. A width of 1920 gives 3840 + 66 = 3906, aligned to 3920.
    const int64_t stride = MXALIGN(int64_t(c->dstW) * 2 + 66, 16) * (c->dstBpc == 16 ? 2 : 1);
    const int64_t line = stride + 16;
    const bool alpha = has_alpha(c->srcFormat) && has_alpha(c->dstFormat);
    // Counts one line per luma entry, one more when alpha is carried, and a U and a V line per
    // chroma entry. The three loops that hand out lineMem below must use up the same total.
    const int64_t lines = int64_t(c->lumRingSize) * (alpha ? 2 : 1) + int64_t(c->chrRingSize) * 2;
    // These limits come before the allocations so that the products below cannot overflow: line *
    // lines stays near 2^58 at most. Oversized requests are reported as lack of memory.
    if (stride > INT_MAX / 8 || lines > INT_MAX / 2 || c->srcW > INT_MAX / 16 || c->dstW > INT_MAX / 16)
        return no_memory(c);
    c->lumPixBuf = static_cast<uint8_t **>(mx_mallocz(sizeof(uint8_t *) * 2 * c->lumRingSize));
    c->chrUPixBuf = static_cast<uint8_t **>(mx_mallocz(sizeof(uint8_t *) * 2 * c->chrRingSize));
    c->chrVPixBuf = static_cast<uint8_t **>(mx_mallocz(sizeof(uint8_t *) * 2 * c->chrRingSize));
    if (alpha)
        c->alpPixBuf = static_cast<uint8_t **>(mx_mallocz(sizeof(uint8_t *) * 2 * c->lumRingSize));
    c->lineMem = static_cast<uint8_t *>(mx_mallocz(size_t(line * lines)));
    if (!c->lumPixBuf || !c->chrUPixBuf || !c->chrVPixBuf || (alpha && !c->alpPixBuf) || !c->lineMem)
        return no_memory(c);
    uint8_t *p = c->lineMem;
    for (int i = 0; i < c->lumRingSize; i++, p += line)
        c->lumPixBuf[i] = c->lumPixBuf[i + c->lumRingSize] = p;
    // U and V share one allocation of two lines, V one line after U.
    for (int i = 0; i < c->chrRingSize; i++, p += 2 * line) {
        c->chrUPixBuf[i] = c->chrUPixBuf[i + c->chrRingSize] = p;
        c->chrVPixBuf[i] = c->chrVPixBuf[i + c->chrRingSize] = p + line;
    }
    if (alpha)
        for (int i = 0; i < c->lumRingSize; i++, p += line)
            c->alpPixBuf[i] = c->alpPixBuf[i + c->lumRingSize] = p;
    // Neutral chroma, so that lines never filled (gray sources) read as grey.
    for (int i = 0; i < c->chrRingSize; i++) {
        // Filling the first half of the pointers is enough, because the second half names the same
        // lines. 1 << 14 is 128 << 7 for 16-bit samples and 1 << 18 is 128 << 11 for 32-bit ones.
        for (int j = 0; j < c->chrDstW + 1; j++) {
            if (c->dstBpc == 16) {
                KV_PXS_ASSERT(c->dstBpc > 10);
                reinterpret_cast<int32_t *>(c->chrUPixBuf[i])[j] = 1 << 18;
                reinterpret_cast<int32_t *>(c->chrVPixBuf[i])[j] = 1 << 18;
            } else {
                reinterpret_cast<int16_t *>(c->chrUPixBuf[i])[j] = 1 << 14;
                reinterpret_cast<int16_t *>(c->chrVPixBuf[i])[j] = 1 << 14;
            }
        }
    }

    // Reader output: two halves (U and V) of 16-bit samples.
    const int64_t conv = (MXALIGN(int64_t(c->srcW) * 2 + 78, 16) * 2) * 2;
    // formatConvSize is the size in bytes of one half. A width of 100 gives 278, aligned to 288,
    // so each half has 576 bytes and the whole buffer 1152.
    c->formatConvSize = int(conv / 2);
    c->formatConvBuffer = static_cast<uint8_t *>(mx_mallocz(size_t(conv)));
    // One buffer serves luma and chroma, so it takes the larger padding on both sides. With no
    // padding it is not allocated and padBuffer stays null.
    const int pad = MXMAX(c->hLumPad, c->hChrPad);
    if (pad)
        c->padBuffer = static_cast<uint8_t *>(mx_mallocz(size_t((int64_t(c->srcW) + 2 * pad + 16) * 2)));
    // Vertical results of packed outputs: Y, U, V, A lines of 16-bit samples.
    c->tmpStride = int(MXALIGN(int64_t(c->dstW) * 2 + 32, 32));
    c->tmpLines = static_cast<uint8_t *>(mx_mallocz(size_t(c->tmpStride) * 4));
    // Three lines of 16-bit samples at source width, unlike rgbOut, which follows the destination
    // width.
    c->rgbScratchW = int(MXALIGN(int64_t(c->srcW) + 2, 16));
    c->rgbScratch = static_cast<uint16_t *>(mx_mallocz(size_t(c->rgbScratchW) * 3 * sizeof(uint16_t)));
    if (!c->formatConvBuffer || (pad && !c->padBuffer) || !c->tmpLines || !c->rgbScratch || alloc_rgb_out(c) < 0)
        return no_memory(c);
    return 0;
}

// Shared by all contexts, so that initialisations running in several threads execute the set-up
// once.
std::once_flag g_tables_once;

void init_shared_tables()
{
    // Every table of the library is constant; nothing is left to fill at
    // run time. Kept as the single place for one-time set-up.
}

} // namespace

namespace kv::pxs {

// Never returns: abort() ends the process after the message is logged.
void assert_fail(const char *cond, const char *file, int line)
{
    mx_log(nullptr, MX_LOG_FATAL, "Assertion %s failed at %s:%d\n", cond, file, line);
    abort();
}

// The two mono formats count as RGB whatever their flags say, so as destinations they get the
// YUV-to-RGB tables and the RGB chroma set-up in pxs_init_context. Unknown formats yield false.
bool is_rgb_any(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    if (!d)
        return false;
    return (d->flags & MX_PIX_FMT_FLAG_RGB) || fmt == MX_PIX_FMT_MONOW || fmt == MX_PIX_FMT_MONOB;
}

bool is_gray(int fmt)
{
    return fmt == MX_PIX_FMT_GRAY || fmt == MX_PIX_FMT_GRAY16BE || fmt == MX_PIX_FMT_GRAY16LE ||
           fmt == MX_PIX_FMT_GRAY8A;
}

// NV12 and NV21 are left out because their U and V share one plane, which code that indexes planes
// 1 and 2 separately cannot handle. Formats with an alpha plane are included.
bool is_planar_yuv(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    return d && (d->flags & MX_PIX_FMT_FLAG_PLANAR) && !(d->flags & MX_PIX_FMT_FLAG_RGB) && d->nb_components >= 3 &&
           fmt != MX_PIX_FMT_NV12 && fmt != MX_PIX_FMT_NV21;
}

// Decided by the component count: two means gray with alpha, four means colour with alpha. PAL8 is
// added by name because its alpha sits in the palette.
bool has_alpha(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    return d && (d->nb_components == 2 || d->nb_components == 4 || fmt == MX_PIX_FMT_PAL8);
}

// Gray and GRAY8A are included, as their luma byte can serve as a table index too.
bool is_pal_like(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    return d && ((d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL)) || fmt == MX_PIX_FMT_GRAY ||
                 fmt == MX_PIX_FMT_GRAY8A);
}

// The first component stands for the whole format, so a format with uneven depths such as RGB565
// is judged by that one. Unknown formats give 0.
int component_depth(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    return d ? d->comp[0].depth_minus1 + 1 : 0;
}

bool is_be(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    return d && (d->flags & MX_PIX_FMT_FLAG_BE);
}

// Computes, for each of dstW outputs, the first source index and filterSize 16-bit taps that add
// up to `one`. The kernel is sampled in units of 2^-54, convolved with the source vector, trimmed
// of tiny taps, aligned, folded at the borders and finally normalised. Both arrays pass to the
// caller, and after an error they may be partly set, so the caller must still free them. Returns
// 0, MXERROR(ENOMEM), MXERROR(EINVAL) for taps that cancel out, or -1 for more than 255 taps.
int init_filter(int16_t **outFilter, int32_t **filterPos, int *outFilterSize, int xInc, int srcW, int dstW,
                int filterAlign, int one, int flags, int cpu_flags, const PxsVector *srcFilter,
                const PxsVector *dstFilter, const double param[2])
{
    // Represents 1.0. The margin above it lets a whole row of taps be summed in 64 bits.
    constexpr int64_t fone = int64_t(1) << 54;
    constexpr double kReduceCutoff = 0.002;
    int filterSize;
    Int64Block filter, filter2;

    *outFilter = nullptr;
    *filterPos = static_cast<int32_t *>(mx_malloc((size_t(dstW) + 3) * sizeof(int32_t)));
    if (!*filterPos)
        return MXERROR(ENOMEM);
    int32_t *pos = *filterPos;

    // The tolerance also takes in sizes that are nearly equal: 10000 to 10001 gives an increment
    // of 65529, 7 below 65536. Output 10000 would then point one past the source, and the border
    // step pulls it back to sample 9999.
    if (MXABS(xInc - 0x10000) < 10) { // no scaling
        filterSize = 1;
        filter.p = static_cast<int64_t *>(mx_mallocz(size_t(dstW) * sizeof(int64_t)));
        if (!filter.p)
            return MXERROR(ENOMEM);
        for (int i = 0; i < dstW; i++) {
            filter.p[i] = fone;
            pos[i] = i;
        }
    } else if (flags & PXS_POINT) {
        filterSize = 1;
        filter.p = static_cast<int64_t *>(mx_malloc(size_t(dstW) * sizeof(int64_t)));
        if (!filter.p)
            return MXERROR(ENOMEM);
        // Position of the centre of output 0 in 16.16 source coordinates. Halving has xInc =
        // 0x20000 and x = 0x8000, that is 0.5; adding half and shifting picks source 1, and the
        // next output picks source 3.
        int64_t x = xInc / 2 - 0x8000;
        for (int i = 0; i < dstW; i++) {
            pos[i] = int32_t((x + (1 << 15)) >> 16);
            filter.p[i] = fone;
            x += xInc;
        }
    } else if ((xInc <= (1 << 16) && (flags & PXS_AREA)) || (flags & PXS_FAST_BILINEAR)) {
        // Enlarging with the area method amounts to bilinear interpolation, so it shares the
        // two-tap code. Fast bilinear uses two taps when shrinking as well.
        filterSize = 2;
        filter.p = static_cast<int64_t *>(mx_malloc(size_t(dstW) * 2 * sizeof(int64_t)));
        if (!filter.p)
            return MXERROR(ENOMEM);
        int64_t x = xInc / 2 - 0x8000;
        for (int i = 0; i < dstW; i++) {
            // The shift rounds down, so the two taps lie on either side of x, weighted by 1 minus
            // their distance. Doubling starts at x = -0.25 with xx = -1, giving 0.25 and 0.75;
            // index -1 is folded onto sample 0 by the border step.
            int64_t xx = x >> 16;
            pos[i] = int32_t(xx);
            for (int j = 0; j < 2; j++) {
                int64_t coeff = fone - MXABS(((xx + j) << 16) - x) * (fone >> 16);
                filter.p[i * 2 + j] = coeff < 0 ? 0 : coeff;
            }
            x += xInc;
        }
    } else {
        // Width of the kernel's support, in source samples when enlarging and in output samples
        // when shrinking.
        int64_t sizeFactor;
        if (flags & PXS_BICUBIC)
            sizeFactor = 4;
        else if (flags & PXS_X)
            sizeFactor = 8;
        else if (flags & PXS_AREA)
            sizeFactor = 1; // downscaling only; upscaling is bilinear above
        else if (flags & PXS_GAUSS)
            sizeFactor = 8;
        else if (flags & PXS_LANCZOS)
            sizeFactor = param[0] != PXS_PARAM_DEFAULT ? int64_t(MXMIN(MXMAX(std::ceil(2 * param[0]), -1.0), 1e6)) : 6;
        else if (flags & PXS_SINC)
            sizeFactor = 20;
        else if (flags & PXS_SPLINE)
            sizeFactor = 20;
        else
            sizeFactor = 2; // bilinear
        // Shrinking stretches the kernel by srcW / dstW, rounded up: bicubic from 1920 to 960
        // needs 1 + (4 * 1920 + 959) / 960 = 9 taps. The count is then held to srcW - 2 but never
        // falls below 1.
        int64_t size = xInc <= 1 << 16 ? 1 + sizeFactor : 1 + (sizeFactor * srcW + dstW - 1) / dstW;
        size = MXMIN(size, int64_t(srcW) - 2);
        size = MXMAX(size, int64_t(1));
        filterSize = int(size);
        filter.p = static_cast<int64_t *>(mx_malloc(size_t(dstW) * size_t(filterSize) * sizeof(int64_t)));
        if (!filter.p)
            return MXERROR(ENOMEM);

        // Here x is twice the centre position, so one source sample is 1 << 17. The doubling
        // avoids halving an odd increment, and it is why x advances by 2 * xInc per output.
        int64_t x = int64_t(xInc) - 0x10000;
        for (int i = 0; i < dstW; i++) {
            // Centres the taps around x. With 9 taps and x = 0x10000 this is (65536 - 7 * 65536) /
            // 131072 = -3, so output 0 covers samples -3 to 5.
            int64_t xx = (x - (int64_t(filterSize - 2) << 16)) / (1 << 17);
            pos[i] = int32_t(xx);
            for (int j = 0; j < filterSize; j++) {
                // Distance from the tap to the centre, with 1 << 30 for one sample. When shrinking
                // it is rescaled to output samples: at half size a source sample 2 away has
                // distance 1.0, which widens the kernel so that no source samples are skipped.
                int64_t d = MXABS((xx << 17) - x) << 13;
                if (xInc > 1 << 16)
                    d = d * dstW / srcW;
                const double floatd = double(d) * (1.0 / (1 << 30));
                int64_t coeff;
                if (flags & PXS_BICUBIC) {
                    // B and C have 24 fractional bits and default to 0 and 0.6.
                    const int64_t B = to_fixed((param[0] != PXS_PARAM_DEFAULT ? MXMIN(MXMAX(param[0], -1e3), 1e3) : 0) * (1 << 24));
                    const int64_t C = to_fixed((param[1] != PXS_PARAM_DEFAULT ? MXMIN(MXMAX(param[1], -1e3), 1e3) : 0.6) * (1 << 24));
                    // The cubic kernel ends at distance 2.0.
                    if (d >= int64_t(1) << 31) {
                        coeff = 0;
                    } else {
                        // 128-bit so that hostile B and C cannot overflow.
                        using i128 = __int128;
                        const i128 dd = (i128(d) * d) >> 30;
                        const i128 ddd = (dd * d) >> 30;
                        i128 v;
                        if (d < int64_t(1) << 30)
                            v = (12 * i128(1 << 24) - 9 * i128(B) - 6 * i128(C)) * ddd +
                                (-18 * i128(1 << 24) + 12 * i128(B) + 6 * i128(C)) * dd +
                                (6 * i128(1 << 24) - 2 * i128(B)) * (i128(1) << 30);
                        else
                            v = (-i128(B) - 6 * i128(C)) * ddd + (6 * i128(B) + 30 * i128(C)) * dd +
                                (-12 * i128(B) - 48 * i128(C)) * d + (8 * i128(B) + 24 * i128(C)) * (i128(1) << 30);
                        coeff = int64_t(v > kTapLimit ? kTapLimit : v < -kTapLimit ? -kTapLimit : v);
                    }
                    coeff *= fone >> (30 + 24);
                } else if (flags & PXS_X) {
                    const double A = param[0] != PXS_PARAM_DEFAULT ? param[0] : 1.0;
                    double cv = floatd < 1.0 ? std::cos(floatd * M_PI) : -1.0;
                    // The sign is handled apart, because pow of a negative base with a fractional
                    // exponent is NaN. The weight falls from 1 at distance 0 through 0.5 at
                    // distance 0.5 to 0 from distance 1 on.
                    cv = cv < 0.0 ? -std::pow(-cv, A) : std::pow(cv, A);
                    coeff = to_fixed((cv * 0.5 + 0.5) * double(fone));
                } else if (flags & PXS_AREA) {
                    // Measures how much of a source sample the output pixel covers. d2 is the
                    // distance beyond the output's edge at 0.5, and multiplying by xInc turns it
                    // into source samples with 46 fractional bits. Half a sample or more inside
                    // the edge gives full weight, as far outside gives 0, and a sample centred on
                    // the edge gets 2^45, one half.
                    const int64_t d2 = d - (1 << 29);
                    if (d2 * xInc < -(int64_t(1) << (29 + 16)))
                        coeff = int64_t(1) << (30 + 16);
                    else if (d2 * xInc < (int64_t(1) << (29 + 16)))
                        coeff = -d2 * xInc + (int64_t(1) << (29 + 16));
                    else
                        coeff = 0;
                    coeff *= fone >> (30 + 16);
                } else if (flags & PXS_GAUSS) {
                    // The parameter sets how fast the weight falls: with the default 3, distance 1
                    // gives 2^-3 = 0.125.
                    const double p = param[0] != PXS_PARAM_DEFAULT ? param[0] : 3.0;
                    coeff = to_fixed(std::pow(2.0, -p * floatd * floatd) * double(fone));
                } else if (flags & PXS_SINC) {
                    // At distance 0 the quotient would be 0 / 0, so its limit 1.0 is used.
                    coeff = to_fixed((d ? std::sin(floatd * M_PI) / (floatd * M_PI) : 1.0) * double(fone));
                } else if (flags & PXS_LANCZOS) {
                    const double p = param[0] != PXS_PARAM_DEFAULT ? param[0] : 3.0;
                    // The window ends at p samples, by default 3, which matches the default
                    // support of 6 chosen above. Distance 0 again needs its limit value.
                    if (floatd > p)
                        coeff = 0;
                    else
                        coeff = to_fixed((d ? std::sin(floatd * M_PI) * std::sin(floatd * M_PI / p) /
                                                  (floatd * floatd * M_PI * M_PI / p)
                                            : 1.0) *
                                         double(fone));
                } else if (flags & PXS_SPLINE) {
                    const double p = -2.196152422706632;
                    coeff = to_fixed(get_spline_coeff(1.0, 0.0, p, -p - 1.0, floatd) * double(fone));
                } else { // bilinear
                    // A triangle: 1 at the centre, falling to 0 at distance 1.
                    coeff = (int64_t(1) << 30) - d;
                    if (coeff < 0)
                        coeff = 0;
                    coeff *= fone >> 30;
                }
                filter.p[i * filterSize + j] = coeff;
                xx++;
            }
            x += 2 * int64_t(xInc);
        }
    }

    // Convolve with the source vector; the destination vector only widens.
    int filter2Size = filterSize;
    if (srcFilter)
        filter2Size += srcFilter->length - 1;
    if (dstFilter)
        filter2Size += dstFilter->length - 1;
    filter2.p = static_cast<int64_t *>(mx_mallocz(size_t(filter2Size) * size_t(dstW) * sizeof(int64_t)));
    if (!filter2.p)
        return MXERROR(ENOMEM);
    for (int i = 0; i < dstW; i++) {
        if (srcFilter) {
            for (int k = 0; k < srcFilter->length; k++)
                for (int j = 0; j < filterSize; j++)
                    filter2.p[i * filter2Size + k + j] +=
                        to_fixed(srcFilter->coeff[k] * double(filter.p[i * filterSize + j]));
        } else {
            for (int j = 0; j < filterSize; j++)
                filter2.p[i * filter2Size + j] = filter.p[i * filterSize + j];
        }
        // Keeps the widened kernel centred. With 5 taps and a source vector of 3 the row has 7
        // taps, and pos moves by 2 - 3 = -1.
        pos[i] += (filterSize - 1) / 2 - (filter2Size - 1) / 2;
    }

    // Reduce: drop near-zero taps on the left (keeping positions monotonic)
    // and count those on the right.
    int minFilterSize = 0;
    // Runs from the last output to the first because the monotonic test compares with pos[i + 1],
    // which must already have its final value.
    for (int i = dstW - 1; i >= 0; i--) {
        // Example: {0, 0.001, 0.5, 0.499, 0} loses its first two taps, as their sum stays below
        // 0.002, and pos rises by 2. The row becomes {0.5, 0.499, 0, 0, 0}, and the three zeros on
        // the right leave min = 2.
        int64_t *f = filter2.p + int64_t(i) * filter2Size;
        int min = filter2Size;
        int64_t cutOff = 0;
        for (int j = 0; j < filter2Size; j++) {
            cutOff += MXABS(f[0]);
            if (double(cutOff) > kReduceCutoff * double(fone))
                break;
            if (i < dstW - 1 && pos[i] >= pos[i + 1])
                break;
            for (int k = 1; k < filter2Size; k++)
                f[k - 1] = f[k];
            f[filter2Size - 1] = 0;
            pos[i]++;
        }
        cutOff = 0;
        for (int j = filter2Size - 1; j > 0; j--) {
            cutOff += MXABS(f[j]);
            if (double(cutOff) > kReduceCutoff * double(fone))
                break;
            min--;
        }
        // All rows share one size, so the widest one decides.
        minFilterSize = MXMAX(minFilterSize, min);
    }
    // Without this exception the alignment to 2 would make an unscaled picture read two lines per
    // output line instead of one.
    if ((cpu_flags & MX_CPU_FLAG_MMX) && minFilterSize == 1 && filterAlign == 2)
        filterAlign = 1; // unscaled vertical filtering
    KV_PXS_ASSERT(minFilterSize > 0);
    // Rounds up to a multiple of filterAlign, which must be a power of two: 5 taps aligned to 4
    // become 8.
    filterSize = (minFilterSize + (filterAlign - 1)) & ~(filterAlign - 1);
    KV_PXS_ASSERT(filterSize > 0);
    // Reached with strong reductions or wide kernels. No message is logged here, and
    // pxs_init_context passes the -1 on.
    if (filterSize > 255)
        return -1;
    Int64Block out;
    out.p = static_cast<int64_t *>(mx_malloc(size_t(filterSize) * size_t(dstW) * sizeof(int64_t)));
    if (!out.p)
        return MXERROR(ENOMEM);
    *outFilterSize = filterSize;
    if (flags & PXS_PRINT_INFO)
        mx_log(nullptr, MX_LOG_VERBOSE, "PxScaler: reducing / aligning filtersize %d -> %d\n", filter2Size, filterSize);
    for (int i = 0; i < dstW; i++) {
        for (int j = 0; j < filterSize; j++) {
            // Alignment can make a row longer than the taps computed for it, so the rest is filled
            // with zeros.
            int64_t v = j >= filter2Size ? 0 : filter2.p[int64_t(i) * filter2Size + j];
            // Slots added by alignment normally keep whatever small taps fall into them. With
            // PXS_BITEXACT they are cleared, so the taps do not depend on the alignment chosen
            // from the processor's features.
            if ((flags & PXS_BITEXACT) && j >= minFilterSize)
                v = 0;
            out.p[int64_t(i) * filterSize + j] = v;
        }
    }

    // Borders: fold taps outside the picture onto the nearest inside ones.
    for (int i = 0; i < dstW; i++) {
        int64_t *f = out.p + int64_t(i) * filterSize;
        // With pos = -2 and taps {a, b, c, d} the row becomes {a + b + c, d, 0, 0} at pos 0.
        // Ascending order matters: the slot that receives a tap has already been moved or is slot
        // 0, so nothing is counted twice.
        if (pos[i] < 0) {
            for (int j = 1; j < filterSize; j++) {
                const int left = MXMAX(j + pos[i], 0);
                f[left] += f[j];
                f[j] = 0;
            }
            pos[i] = 0;
        }
        // The mirror case, walked from right to left. With pos = 6, four taps and 8 samples, shift
        // is 2 and {a, b, c, d} becomes {0, 0, a, b + c + d} at pos 4. If the filter is wider than
        // the source, pos ends up negative here, and filter_padding provides for that.
        if (pos[i] + filterSize > srcW) {
            const int shift = pos[i] + filterSize - srcW;
            for (int j = filterSize - 2; j >= 0; j--) {
                const int right = MXMIN(j + shift, filterSize - 1);
                f[right] += f[j];
                f[j] = 0;
            }
            pos[i] = srcW - filterSize;
        }
    }

    *outFilter = static_cast<int16_t *>(mx_mallocz(size_t(filterSize) * (size_t(dstW) + 3) * sizeof(int16_t)));
    // The array has room for three rows beyond dstW, filled at the end of the function.
    if (!*outFilter)
        return MXERROR(ENOMEM);
    for (int i = 0; i < dstW; i++) {
        const int64_t *f = out.p + int64_t(i) * filterSize;
        int64_t error = 0, sum = 0;
        for (int j = 0; j < filterSize; j++)
            sum += f[j];
        // After this step sum is the divisor that brings the row's total to `one`, rounded to
        // nearest.
        sum = (sum + one / 2) / one;
        if (sum == 0) {
            // The taps cancel out (lanczos with a parameter <= 0, for one):
            // no normalisation exists.
            mx_log(nullptr, MX_LOG_ERROR, "The filter taps sum to zero; choose another scaler parameter.\n");
            return MXERROR(EINVAL);
        }
        for (int j = 0; j < filterSize; j++) {
            // The rounding remainder of each tap is carried into the next, so the integers still
            // add up to `one`. Three equal taps with one = 16384 are 5461.33 each and come out as
            // 5461, 5462 and 5461. Negative values are rounded symmetrically.
            const int64_t v = f[j] + error;
            const int64_t intV = v > 0 ? (v + sum / 2) / sum : (v - sum / 2) / sum;
            (*outFilter)[int64_t(i) * filterSize + j] = int16_t(intV);
            error = v - intV * sum;
        }
    }
    // The vector kernels read three outputs past the end.
    pos[dstW] = pos[dstW + 1] = pos[dstW + 2] = pos[dstW - 1];
    // Repeats the last row's taps three times, to go with the three copied positions.
    for (int i = 0; i < filterSize; i++) {
        const int64_t k = int64_t(dstW - 1) * filterSize + i;
        (*outFilter)[k + filterSize] = (*outFilter)[k + 2 * filterSize] = (*outFilter)[k + 3 * filterSize] =
            (*outFilter)[k];
    }
    return 0;
}

} // namespace kv::pxs

extern "C" const MxClass *pxs_get_class(void)
{
    return &kClass;
}

// Accepts any format number. The replaced full-range and padded formats are reported as supported
// as well.
extern "C" int pxs_is_supported_input(enum MxPixelFormat fmt)
{
    return (support_of(fmt) & I) != 0;
}

extern "C" int pxs_is_supported_output(enum MxPixelFormat fmt)
{
    return (support_of(fmt) & O) != 0;
}

// Numbers outside 0 to 7 fall back to the default row. The result points into a constant table, so
// it must not be changed or freed. Values are scaled by 65536: 104597 stands for about 1.596.
extern "C" const int *pxs_get_coefficients(int colorspace)
{
    if (colorspace > 7 || colorspace < 0)
        colorspace = PXS_CS_DEFAULT;
    return kCoefficients[colorspace];
}

// The caller owns the context and releases it with pxs_free_context. It is not usable yet: sizes,
// formats and an algorithm flag have to be set before pxs_init_context.
extern "C" PXScaler *pxs_alloc_context(void)
{
    auto *c = static_cast<PXScaler *>(mx_mallocz(sizeof(PXScaler)));
    if (!c)
        return nullptr;
    // Must come before the defaults are set, since the option functions find the option table
    // through this pointer.
    c->av_class = &kClass;
    mx_opt_set_defaults(c);
    // BT.601 both ways, brightness 0, contrast and saturation 1.0.
    const int *coeffs = pxs_get_coefficients(PXS_CS_DEFAULT);
    memcpy(c->srcColorspaceTable, coeffs, sizeof(c->srcColorspaceTable));
    memcpy(c->dstColorspaceTable, coeffs, sizeof(c->dstColorspaceTable));
    c->contrast = 1 << 16;
    c->saturation = 1 << 16;
    return c;
}

// Accepts null, and also contexts whose initialisation failed or never took place.
extern "C" void pxs_free_context(PXScaler *c)
{
    if (!c)
        return;
    free_buffers(c);
    mx_free(c);
}

extern "C" int pxs_set_colorspace_details(PXScaler *c, const int inv_table[4], int srcRange, const int table[4],
                                          int dstRange, int brightness, int contrast, int saturation)
{
    if (!c || !inv_table || !table)
        return -1;
    // The values are stored before the destination is checked, so they are kept even when the
    // function returns -1 because the destination is not RGB.
    memcpy(c->srcColorspaceTable, inv_table, sizeof(c->srcColorspaceTable));
    memcpy(c->dstColorspaceTable, table, sizeof(c->dstColorspaceTable));
    c->brightness = brightness;
    c->contrast = contrast;
    c->saturation = saturation;
    c->src_range = srcRange;
    c->dst_range = dstRange;
    // dstFormat is 0 until initialisation or pxs_get_context has set it; until then the requested
    // format decides.
    const int dst = c->dstFormat ? c->dstFormat : c->dst_format;
    if (is_planar_yuv(dst) || is_gray(dst) || !is_rgb_any(dst))
        return -1;
    // Rebuilds the tables at once, so new settings also apply to a context that is already
    // initialised.
    return yuv2rgb_init_tables(c);
}

// The two table results point into the context and stay valid as long as it does; they are not
// copies. The other pointers must not be null. On -1 nothing has been written.
extern "C" int pxs_get_colorspace_details(PXScaler *c, int **inv_table, int *srcRange, int **table, int *dstRange,
                                          int *brightness, int *contrast, int *saturation)
{
    if (!c)
        return -1;
    const int dst = c->dstFormat ? c->dstFormat : c->dst_format;
    if (!is_rgb_any(dst))
        return -1;
    *inv_table = c->srcColorspaceTable;
    *table = c->dstColorspaceTable;
    *srcRange = c->src_range;
    *dstRange = c->dst_range;
    *brightness = c->brightness;
    *contrast = c->contrast;
    *saturation = c->saturation;
    return 0;
}

// May be called again after options have changed. The steps depend on one another: formats before
// chroma shifts, shifts before chroma sizes, sizes before increments, increments before filters,
// and filters before the rings and line buffers. Returns 0 or a negative value, and a message is
// logged for most refusals.
extern "C" int pxs_init_context(PXScaler *c, PxsFilter *srcFilter, PxsFilter *dstFilter)
{
    if (!c)
        return MXERROR(EINVAL);
    std::call_once(g_tables_once, init_shared_tables);
    // Drops the buffers of an earlier initialisation; without this they would leak when the
    // pointers are overwritten below.
    free_buffers(c);
    const int cpu_flags = mx_get_cpu_flags();
    int flags = c->flags;
    int srcFormat = c->src_format, dstFormat = c->dst_format;
    c->srcAlphaFill = c->dstAlphaFill = 0;

    // 1. full-range and padded formats
    bool changed = handle_formats(&srcFormat, nullptr, &c->srcAlphaFill);
    // The ranges are not passed along, so a full-range format given directly in the options loses
    // that information, which is what the warning is about. pxs_get_context has replaced the
    // formats and set the ranges by the time it gets here, so it does not trigger the message.
    changed |= handle_formats(&dstFormat, nullptr, &c->dstAlphaFill);
    if (changed) {
        mx_log(c, MX_LOG_WARNING, "deprecated pixel format used, make sure you did set range correctly\n");
        c->src_format = srcFormat;
        c->dst_format = dstFormat;
    }
    c->srcFormat = srcFormat;
    c->dstFormat = dstFormat;

    // 2. support
    if (!pxs_is_supported_input(MxPixelFormat(srcFormat))) {
        mx_log(c, MX_LOG_ERROR, "%s is not supported as input pixel format\n", mx_get_pix_fmt_name(srcFormat));
        return MXERROR(EINVAL);
    }
    if (!pxs_is_supported_output(MxPixelFormat(dstFormat))) {
        mx_log(c, MX_LOG_ERROR, "%s is not supported as output pixel format\n", mx_get_pix_fmt_name(dstFormat));
        return MXERROR(EINVAL);
    }

    // 3. algorithm
    const int algo = flags & PXS_ALGORITHM_MASK;
    // algo & (algo - 1) clears the lowest set bit, so anything left means two or more algorithms:
    // 6 & 5 = 4 is refused.
    if (!algo || (algo & (algo - 1))) {
        mx_log(c, MX_LOG_ERROR, "Exactly one scaler algorithm must be chosen, got %X\n", algo);
        return MXERROR(EINVAL);
    }

    // 4. dimensions
    const int srcW = c->srcW, srcH = c->srcH, dstW = c->dstW, dstH = c->dstH;
    // 16.16 source step per output sample, rounded: 1920 to 1280 gives 98304, that is 1.5. The
    // lower bound of 1 avoids a division by zero, since the sizes are checked after this.
    const int64_t xInc = ((int64_t(srcW) << 16) + dstW / 2) / MXMAX(dstW, 1);
    const int64_t yInc = ((int64_t(srcH) << 16) + dstH / 2) / MXMAX(dstH, 1);
    // An increment beyond 32 bits (shrinking more than 32767 times) cannot be
    // represented in 16.16; refused like the other impossible sizes.
    if (srcW < 4 || srcH < 1 || dstW < 8 || dstH < 1 || xInc > INT_MAX || yInc > INT_MAX) {
        mx_log(c, MX_LOG_ERROR, "%dx%d -> %dx%d is invalid scaling dimension\n", srcW, srcH, dstW, dstH);
        return MXERROR(EINVAL);
    }

    // 5.
    c->lumXInc = int(xInc);
    c->lumYInc = int(yInc);

    // 6. optional filters
    const bool usesHFilter = vec_longer_than_1(srcFilter, true) || vec_longer_than_1(dstFilter, true);
    const bool usesVFilter = vec_longer_than_1(srcFilter, false) || vec_longer_than_1(dstFilter, false);
    // Vertical filters are not considered here; the test for a direct converter checks them
    // separately.
    c->unscaled = srcW == dstW && srcH == dstH && !usesHFilter;

    // 7. chroma shifts
    const MxPixFmtDescriptor *sd = mx_pix_fmt_desc_get(srcFormat), *dd = mx_pix_fmt_desc_get(dstFormat);
    c->chrSrcHShift = sd->log2_chroma_w;
    c->chrSrcVShift = sd->log2_chroma_h;
    c->chrDstHShift = dd->log2_chroma_w;
    c->chrDstVShift = dd->log2_chroma_h;
    // An RGB destination has no chroma planes, so the shifts describe the intermediate chroma
    // lines: full height, and half width unless full chroma is on.
    if (is_rgb_any(dstFormat)) {
        // The order of the two tests matters. An odd width first turns full chroma on, and formats
        // that cannot do it turn it off again: RGB565 at width 101 ends with a shift of 1 and 51
        // chroma samples.
        if ((dstW & 1) && !(flags & PXS_FULL_CHR_H_INT)) {
            mx_log(c, MX_LOG_DEBUG, "Forcing full internal H chroma due to odd output size\n");
            flags |= PXS_FULL_CHR_H_INT;
            c->flags = flags;
        }
        if ((flags & PXS_FULL_CHR_H_INT) && !full_chroma_capable(dstFormat)) {
            mx_log(c, MX_LOG_WARNING, "full chroma interpolation for destination format '%s' not yet implemented\n",
                   mx_get_pix_fmt_name(dstFormat));
            flags &= ~PXS_FULL_CHR_H_INT;
            c->flags = flags;
        }
        c->chrDstHShift = (flags & PXS_FULL_CHR_H_INT) ? 0 : 1;
        c->chrDstVShift = 0;
    }

    // 8. dropped chroma lines
    c->chrSrcVDrop = (flags & PXS_SRC_V_CHR_DROP_MASK) >> PXS_SRC_V_CHR_DROP_SHIFT;
    // Each dropped step halves the chroma lines read: a 4:2:0 source of 1080 lines with a drop of
    // 1 has a shift of 2 and 270 chroma lines.
    c->chrSrcVShift += c->chrSrcVDrop;

    // 9. RGB input at half chroma width
    const bool lowRgb = srcFormat == MX_PIX_FMT_RGB8 || srcFormat == MX_PIX_FMT_BGR8 || srcFormat == MX_PIX_FMT_RGB4 ||
                        srcFormat == MX_PIX_FMT_BGR4 || srcFormat == MX_PIX_FMT_RGB4_BYTE ||
                        srcFormat == MX_PIX_FMT_BGR4_BYTE;
    if (is_rgb_any(srcFormat) && !lowRgb && !(flags & PXS_FULL_CHR_H_INP)) {
        // Computing chroma for each RGB pixel is wasted when the output keeps half or fewer of
        // them: 1920 wide RGB to 1920 wide 4:2:0 needs 960 samples, so chroma is read at half
        // width. PXS_FULL_CHR_H_INP prevents this.
        if ((dstW >> c->chrDstHShift) <= srcW / 2 || (flags & PXS_FAST_BILINEAR))
            c->chrSrcHShift = 1;
    }

    // 10. chroma sizes
    c->chrSrcW = MX_CEIL_RSHIFT(srcW, c->chrSrcHShift);
    c->chrSrcH = MX_CEIL_RSHIFT(srcH, c->chrSrcVShift);
    c->chrDstW = MX_CEIL_RSHIFT(dstW, c->chrDstHShift);
    c->chrDstH = MX_CEIL_RSHIFT(dstH, c->chrDstVShift);

    kernels_init(&c->k);

    // YUV-to-RGB tables for an RGB destination.
    if (is_rgb_any(dstFormat)) {
        // Must precede the search for a direct converter, because that route returns early and
        // would otherwise run without the tables.
        int r = yuv2rgb_init_tables(c);
        if (r < 0)
            return r;
    }

    // 11. direct converters
    c->direct = nullptr;
    if (c->unscaled && !usesVFilter && (c->src_range == c->dst_range || is_rgb_any(dstFormat))) {
        c->direct = find_direct_converter(c);
        // rgbOut is the one buffer this step allocates for a direct converter. Filters, rings and
        // line memory are skipped by the early return.
        if (c->direct && alloc_rgb_out(c) < 0)
            return no_memory(c);
        if (c->direct) {
            if (flags & PXS_PRINT_INFO)
                mx_log(c, MX_LOG_INFO, "using unscaled %s -> %s special converter\n", mx_get_pix_fmt_name(srcFormat),
                       mx_get_pix_fmt_name(dstFormat));
            c->inited = 1;
            return 0;
        }
    }

    // 12. intermediate precision
    c->srcBpc = MXMAX(component_depth(srcFormat), 8);
    // RGB and palette sources count as 16-bit input whatever their own depth, which also keeps
    // them off the fast bilinear route below, where srcBpc must be 8.
    if (is_rgb_any(srcFormat) || srcFormat == MX_PIX_FMT_PAL8)
        c->srcBpc = 16;
    c->dstBpc = MXMAX(component_depth(dstFormat), 8);

    // 14. fast bilinear
    c->chrXInc = int(((int64_t(c->chrSrcW) << 16) + c->chrDstW / 2) / c->chrDstW);
    c->chrYInc = int(((int64_t(c->chrSrcH) << 16) + c->chrDstH / 2) / c->chrDstH);
    c->fast_bilinear_simd = 0;
    if (flags & PXS_FAST_BILINEAR) {
        const bool yuv8 = c->srcBpc == 8 && !is_rgb_any(srcFormat) && srcFormat != MX_PIX_FMT_PAL8;
        // The vector loop needs an enlargement or equal width, an output width divisible by 32 and
        // a source width divisible by 16.
        const bool widthsOk = dstW >= srcW && (dstW & 31) == 0 && (srcW & 15) == 0;
        const bool mmx2 = (cpu_flags & MX_CPU_FLAG_MMX2) && c->srcBpc == 8 && c->dstBpc <= 10;
        if (mmx2 && widthsOk && yuv8 && !usesHFilter) {
            // The two-tap interpolation runs straight from the increments.
            c->fast_bilinear_simd = 1;
            c->lumXInc += 20;
            c->chrXInc += 20;
        } else {
            if (mmx2 && !widthsOk && yuv8 && !usesHFilter && (flags & PXS_PRINT_INFO))
                mx_log(c, MX_LOG_INFO, "output width is not a multiple of 32 -> no MMX2 scaler\n");
            if ((cpu_flags & MX_CPU_FLAG_MMX) && c->dstBpc <= 10) {
                // A slightly smaller step keeps the last output inside the line. From 720 to 1000
                // it is 718 * 65536 / 998 - 20 = 47129 instead of 47186, and 999 steps reach
                // 718.4, so the right-hand neighbour is still sample 719. init_filter below uses
                // the changed increments.
                c->lumXInc = int(((int64_t(srcW) - 2) << 16) / (dstW - 2) - 20);
                c->chrXInc = int(((int64_t(c->chrSrcW) - 2) << 16) / MXMAX(c->chrDstW - 2, 1) - 20);
            } else if (c->srcBpc == 8 && c->dstBpc <= 10) {
                c->fast_bilinear_simd = 1; // the plain two-tap loop of processors without MMX
            }
        }
    }

    // 15. filters
    const bool mmx = cpu_flags & MX_CPU_FLAG_MMX;
    // The vector kernels take horizontal taps in groups of 4 and vertical ones in pairs; plain
    // code needs no alignment.
    const int hAlign = mmx ? 4 : 1, vAlign = mmx ? 2 : 1;
    // Bicublin becomes bicubic for luma and bilinear for chroma. Its own bit is removed in the
    // calls, so init_filter sees a single algorithm.
    const int lumFlags = flags | ((flags & PXS_BICUBLIN) ? PXS_BICUBIC : 0);
    const int chrFlags = flags | ((flags & PXS_BICUBLIN) ? PXS_BILINEAR : 0);
    const PxsVector *sLumH = srcFilter ? srcFilter->lumH : nullptr, *dLumH = dstFilter ? dstFilter->lumH : nullptr;
    const PxsVector *sChrH = srcFilter ? srcFilter->chrH : nullptr, *dChrH = dstFilter ? dstFilter->chrH : nullptr;
    const PxsVector *sLumV = srcFilter ? srcFilter->lumV : nullptr, *dLumV = dstFilter ? dstFilter->lumV : nullptr;
    const PxsVector *sChrV = srcFilter ? srcFilter->chrV : nullptr, *dChrV = dstFilter ? dstFilter->chrV : nullptr;
    int r;
    // Horizontal taps add up to 1 << 14 and vertical ones to 1 << 12. The chain stops at the first
    // failure, and the arrays made so far stay with the context.
    if ((r = init_filter(&c->hLumFilter, &c->hLumFilterPos, &c->hLumFilterSize, c->lumXInc, srcW, dstW, hAlign,
                         1 << 14, lumFlags & ~PXS_BICUBLIN, cpu_flags, sLumH, dLumH, c->param)) < 0 ||
        (r = init_filter(&c->hChrFilter, &c->hChrFilterPos, &c->hChrFilterSize, c->chrXInc, c->chrSrcW, c->chrDstW,
                         hAlign, 1 << 14, chrFlags & ~PXS_BICUBLIN, cpu_flags, sChrH, dChrH, c->param)) < 0 ||
        (r = init_filter(&c->vLumFilter, &c->vLumFilterPos, &c->vLumFilterSize, c->lumYInc, srcH, dstH, vAlign,
                         1 << 12, lumFlags & ~PXS_BICUBLIN, cpu_flags, sLumV, dLumV, c->param)) < 0 ||
        (r = init_filter(&c->vChrFilter, &c->vChrFilterPos, &c->vChrFilterSize, c->chrYInc, c->chrSrcH, c->chrDstH,
                         vAlign, 1 << 12, chrFlags & ~PXS_BICUBLIN, cpu_flags, sChrV, dChrV, c->param)) < 0) {
        if (r == MXERROR(ENOMEM))
            return no_memory(c);
        // Cancelling taps keep their own error code; too many taps come back as plain -1.
        return r == MXERROR(EINVAL) ? r : -1;
    }
    // Needed by alloc_lines, which sizes padBuffer from the larger of the two.
    c->hLumPad = filter_padding(c->hLumFilterPos, c->hLumFilterSize, srcW, dstW);
    c->hChrPad = filter_padding(c->hChrFilterPos, c->hChrFilterSize, c->chrSrcW, c->chrDstW);

    // 16. ring sizes
    c->lumRingSize = c->vLumFilterSize;
    c->chrRingSize = c->vChrFilterSize;
    // Walks the output lines to find how many source lines must be held at once. Luma and chroma
    // lines arrive together, so one ring may have to keep lines while the other waits for its last
    // one.
    for (int i = 0; i < dstH; i++) {
        const int chrI = int(int64_t(i) * c->chrDstH / dstH);
        // Last source line needed for this output, in luma lines and rounded down to a whole
        // chroma line.
        int next = MXMAX(c->vLumFilterPos[i] + c->vLumFilterSize - 1,
                         (c->vChrFilterPos[chrI] + c->vChrFilterSize - 1) << c->chrSrcVShift);
        next >>= c->chrSrcVShift;
        next <<= c->chrSrcVShift;
        // With luma at 10, size 4, and chroma at 5, size 4, with a shift of 1, next is max(13, 8
        // << 1) = 16. The luma ring must then grow to 16 - 10 = 6 lines, while the chroma ring of
        // 4 is enough.
        if (c->vLumFilterPos[i] + c->lumRingSize < next)
            c->lumRingSize = next - c->vLumFilterPos[i];
        if (c->vChrFilterPos[chrI] + c->chrRingSize < (next >> c->chrSrcVShift))
            c->chrRingSize = (next >> c->chrSrcVShift) - c->vChrFilterPos[chrI];
    }

    // Room for the lines an eight-line horizontal batch reads ahead.
    c->lumRingSize = MXMAX(c->lumRingSize, c->vLumFilterSize + kBatchLines - 1);
    c->chrRingSize = MXMAX(c->chrRingSize, c->vChrFilterSize + kBatchLines - 1);

    // 17. line buffers
    if ((r = alloc_lines(c)) < 0)
        return r;

    // 18. information
    if (flags & PXS_PRINT_INFO) {
        mx_log(c, MX_LOG_INFO, "%s", algorithm_name(flags));
        mx_log(c, MX_LOG_INFO, "from %s to %s%s ", mx_get_pix_fmt_name(srcFormat),
               dithered_output(dstFormat) ? "dithered " : "", mx_get_pix_fmt_name(dstFormat));
        mx_log(c, MX_LOG_INFO, (cpu_flags & (MX_CPU_FLAG_SSE2 | MX_CPU_FLAG_MMX2)) ? "using MMX2\n" : "using C\n");
        mx_log(c, MX_LOG_VERBOSE, "%dx%d -> %dx%d\n", srcW, srcH, dstW, dstH);
        mx_log(c, MX_LOG_DEBUG, "lum srcW=%d srcH=%d dstW=%d dstH=%d xInc=%d yInc=%d\n", srcW, srcH, dstW, dstH,
               c->lumXInc, c->lumYInc);
        mx_log(c, MX_LOG_DEBUG, "chr srcW=%d srcH=%d dstW=%d dstH=%d xInc=%d yInc=%d\n", c->chrSrcW, c->chrSrcH,
               c->chrDstW, c->chrDstH, c->chrXInc, c->chrYInc);
    }

    // 19. readers and writers
    select_input(c);
    select_output(c);
    c->sliceDir = 0;
    c->inited = 1;
    return 0;
}

// One-call set-up: returns an initialised context owned by the caller, or nullptr after freeing
// the half-built one. With param null the defaults set by pxs_alloc_context stay in force.
extern "C" PXScaler *pxs_get_context(int srcW, int srcH, enum MxPixelFormat srcFormat, int dstW, int dstH,
                                     enum MxPixelFormat dstFormat, int flags, PxsFilter *srcFilter,
                                     PxsFilter *dstFilter, const double *param)
{
    PXScaler *c = pxs_alloc_context();
    if (!c)
        return nullptr;
    c->flags = flags;
    c->srcW = srcW;
    c->srcH = srcH;
    c->dstW = dstW;
    c->dstH = dstH;
    int sf = srcFormat, df = dstFormat;
    // Here the range is passed, so a full-range format such as YUVJ420P becomes YUV420P with
    // src_range = 1.
    handle_formats(&sf, &c->src_range, &c->srcAlphaFill);
    handle_formats(&df, &c->dst_range, &c->dstAlphaFill);
    c->src_format = sf;
    c->dst_format = df;
    if (param) {
        c->param[0] = param[0];
        c->param[1] = param[1];
    }
    // Set early because pxs_set_colorspace_details looks at dstFormat to decide whether tables are
    // needed.
    c->dstFormat = df;
    const int *coeffs = pxs_get_coefficients(PXS_CS_DEFAULT);
    // The result is ignored on purpose: -1 is the normal answer for a destination that is not RGB,
    // and the values are stored all the same.
    pxs_set_colorspace_details(c, coeffs, c->src_range, coeffs, c->dst_range, 0, 1 << 16, 1 << 16);
    if (pxs_init_context(c, srcFilter, dstFilter) < 0) {
        pxs_free_context(c);
        return nullptr;
    }
    return c;
}

// Takes over the context passed in: it is either returned or freed, so the caller must go on with
// the returned pointer alone. If building a new one fails, the result is nullptr and the old
// context is gone. The filters are used just when a new context is built.
extern "C" PXScaler *pxs_get_cached_context(PXScaler *context, int srcW, int srcH, enum MxPixelFormat srcFormat,
                                            int dstW, int dstH, enum MxPixelFormat dstFormat, int flags,
                                            PxsFilter *srcFilter, PxsFilter *dstFilter, const double *param)
{
    static const double default_param[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
    // Replaced before the comparison, so that a null param matches a context built with the
    // defaults.
    if (!param)
        param = default_param;
    if (context) {
        int sf = srcFormat, df = dstFormat;
        // The context stores replaced formats, so the request must be converted the same way, or a
        // YUVJ or padded format would never match.
        handle_formats(&sf, nullptr, nullptr);
        handle_formats(&df, nullptr, nullptr);
        if (context->srcW != srcW || context->srcH != srcH || context->src_format != sf || context->dstW != dstW ||
            context->dstH != dstH || context->dst_format != df || context->flags != flags ||
            context->param[0] != param[0] || context->param[1] != param[1]) {
            pxs_free_context(context);
            context = nullptr;
        }
    }
    if (!context)
        context = pxs_get_context(srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param);
    return context;
}
