// Pixel format choice by loss: what converting one format to another costs
// (subsampling, depth, colour space, alpha, palette), and the better of two
// candidate destinations.

#include <algorithm>
#include <array>
#include <climits>

#include "libmxcodec/codec.h"
#include "libmxutil/error.h"
#include "libmxutil/pixdesc.h"

namespace kv {
namespace {

// Scores what is lost when a picture changes pixel format and uses that score to choose between
// two destinations. A table built at compile time gives a format its colour class and sometimes a
// stored size, while depths, chroma shifts and component counts come from the libmxutil
// descriptors. mxcodec_get_pix_fmt_loss turns these into a mask of loss bits or a negative error,
// and mxcodec_find_best_pix_fmt2 compares the masks of both candidates.
enum ColorClass : uint8_t { kRgb = 0, kGray = 1, kYuv = 2, kYuvJpeg = 3 };

struct PixFmtInfo {
    uint8_t color_class; // ColorClass
    uint8_t padded_size; // bits per pixel as stored, 0 to use the descriptor's
};

// Every format not named here is RGB, including pal8, the hardware surfaces
// and the 9- and 10-bit YUV formats.
constexpr std::array<PixFmtInfo, MX_PIX_FMT_NB> make_info()
{
    // Zeroed entries give the defaults, so kRgb has to stay 0, and a padded size of 0 passes the
    // question on to the descriptor.
    std::array<PixFmtInfo, MX_PIX_FMT_NB> t{};
    for (int f : {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUYV422, MX_PIX_FMT_YUV422P, MX_PIX_FMT_YUV444P, MX_PIX_FMT_YUV410P,
                  MX_PIX_FMT_YUV411P, MX_PIX_FMT_UYVY422, MX_PIX_FMT_UYYVYY411, MX_PIX_FMT_NV12, MX_PIX_FMT_NV21,
                  MX_PIX_FMT_YUV440P, MX_PIX_FMT_YUVA420P, MX_PIX_FMT_YUV420P16LE, MX_PIX_FMT_YUV420P16BE,
                  MX_PIX_FMT_YUV422P16LE, MX_PIX_FMT_YUV422P16BE, MX_PIX_FMT_YUV444P16LE, MX_PIX_FMT_YUV444P16BE,
                  MX_PIX_FMT_YUVA444P, MX_PIX_FMT_YUVA422P})
        t[f].color_class = kYuv;
    for (int f : {MX_PIX_FMT_YUVJ420P, MX_PIX_FMT_YUVJ422P, MX_PIX_FMT_YUVJ444P, MX_PIX_FMT_YUVJ440P})
        t[f].color_class = kYuvJpeg;
    for (int f : {MX_PIX_FMT_GRAY8, MX_PIX_FMT_MONOW, MX_PIX_FMT_MONOB, MX_PIX_FMT_GRAY16BE,
                  MX_PIX_FMT_GRAY16LE, MX_PIX_FMT_GRAY8A})
        t[f].color_class = kGray;
    for (int f : {MX_PIX_FMT_BGR4_BYTE, MX_PIX_FMT_RGB4_BYTE})
        t[f].padded_size = 8;
    // RGB444 carries 12 bits and RGB555 carries 15, yet both take two bytes per pixel; the
    // tie-break in mxcodec_find_best_pix_fmt2 compares the stored size.
    for (int f : {MX_PIX_FMT_RGB555BE, MX_PIX_FMT_RGB555LE, MX_PIX_FMT_BGR565BE, MX_PIX_FMT_BGR565LE,
                  MX_PIX_FMT_BGR555BE, MX_PIX_FMT_BGR555LE, MX_PIX_FMT_RGB444LE, MX_PIX_FMT_RGB444BE,
                  MX_PIX_FMT_BGR444LE, MX_PIX_FMT_BGR444BE})
        t[f].padded_size = 16;
    return t;
}

constexpr std::array<PixFmtInfo, MX_PIX_FMT_NB> kPixFmtInfo = make_info();

bool in_table(int fmt)
{
    return fmt >= 0 && fmt < MX_PIX_FMT_NB;
}

bool has_alpha_plane(const MxPixFmtDescriptor &d)
{
    // The component count stands in for alpha: 2 is grey plus alpha, 4 is three colours plus
    // alpha. Palette formats count too, since palette entries can carry alpha.
    return d.nb_components == 2 || d.nb_components == 4 || (d.flags & MX_PIX_FMT_FLAG_PAL);
}

// Smallest and largest component depth; false for a format without components.
bool depth_range(const MxPixFmtDescriptor &d, int *min, int *max)
{
    if (!d.nb_components)
        return false;
    *min = INT_MAX;
    *max = 0;
    for (int i = 0; i < d.nb_components; i++) {
        *min = std::min<int>(*min, d.comp[i].depth_minus1 + 1);
        *max = std::max<int>(*max, d.comp[i].depth_minus1 + 1);
    }
    return true;
}

int padded_bits_per_pixel(int fmt)
{
    if (!in_table(fmt))
        return INT_MAX;
    if (kPixFmtInfo[fmt].padded_size)
        return kPixFmtInfo[fmt].padded_size;
    return mx_get_bits_per_pixel(&mx_pix_fmt_descriptors[fmt]);
}

} // namespace
} // namespace kv

extern "C" {

int mxcodec_get_pix_fmt_loss(int dst_fmt, int src_fmt, int has_alpha)
{
    if (!kv::in_table(dst_fmt))
        return -1;
    if (!kv::in_table(src_fmt))
        return MXERROR(EINVAL);
    const MxPixFmtDescriptor &sd = mx_pix_fmt_descriptors[src_fmt];
    const MxPixFmtDescriptor &dd = mx_pix_fmt_descriptors[dst_fmt];
    int smin, smax, dmin, dmax;
    if (!kv::depth_range(sd, &smin, &smax) || !kv::depth_range(dd, &dmin, &dmax))
        return MXERROR(EINVAL);

    int loss = 0;
    // Both ends are compared because components can differ in depth: RGB24 spans 8 to 8 and RGB565
    // spans 5 to 6, so going from the first to the second sets the bit and the way back does not.
    if (dmin < smin || dmax < smax)
        loss |= MX_LOSS_DEPTH;
    if (dd.log2_chroma_w > sd.log2_chroma_w || dd.log2_chroma_h > sd.log2_chroma_h)
        loss |= MX_LOSS_RESOLUTION;

    const int sc = kv::kPixFmtInfo[src_fmt].color_class;
    // The classes are not symmetric: YUV or grey into kYuvJpeg costs nothing, but kYuvJpeg or grey
    // into kYuv counts as a colour space loss.
    switch (kv::kPixFmtInfo[dst_fmt].color_class) {
    case kv::kRgb:
        if (sc != kv::kRgb && sc != kv::kGray)
            loss |= MX_LOSS_COLORSPACE;
        break;
    case kv::kGray:
        if (sc != kv::kGray)
            loss |= MX_LOSS_COLORSPACE | MX_LOSS_CHROMA;
        break;
    case kv::kYuv:
        if (sc != kv::kYuv)
            loss |= MX_LOSS_COLORSPACE;
        break;
    case kv::kYuvJpeg:
        if (sc != kv::kYuvJpeg && sc != kv::kYuv && sc != kv::kGray)
            loss |= MX_LOSS_COLORSPACE;
        break;
    }
    const bool src_alpha = kv::has_alpha_plane(sd) && has_alpha;
    if (!kv::has_alpha_plane(dd) && src_alpha)
        loss |= MX_LOSS_ALPHA;
    // A palette of 256 entries can hold the 8-bit greys, so a grey source whose alpha does not
    // matter escapes this bit.
    if (dst_fmt == MX_PIX_FMT_PAL8 && src_fmt != MX_PIX_FMT_PAL8 && (sc != kv::kGray || src_alpha))
        loss |= MX_LOSS_COLORQUANT;
    return loss;
}

int mxcodec_find_best_pix_fmt2(int dst_fmt1, int dst_fmt2, int src_fmt, int has_alpha, int *loss_ptr)
{
    // The last mask catches every kind of loss, also those named in future.
    static constexpr int kLossMaskOrder[] = {
        ~0,
        ~MX_LOSS_ALPHA,
        ~MX_LOSS_RESOLUTION,
        ~(MX_LOSS_COLORSPACE | MX_LOSS_RESOLUTION),
        ~MX_LOSS_COLORQUANT,
        ~MX_LOSS_DEPTH,
        ~(MX_LOSS_DEPTH | MX_LOSS_COLORSPACE),
        ~(MX_LOSS_RESOLUTION | MX_LOSS_DEPTH | MX_LOSS_COLORSPACE | MX_LOSS_ALPHA | MX_LOSS_COLORQUANT |
          MX_LOSS_CHROMA),
        0x80000,
    };
    // On entry *loss_ptr names the losses the caller accepts; on return it holds the full loss of
    // the chosen format. With nothing masked out, a negative error counts as lossy in each round,
    // so an invalid candidate loses to a valid one, and two invalid ones give MX_PIX_FMT_NONE.
    const int mask = loss_ptr ? ~*loss_ptr : ~0;
    const int loss1 = mxcodec_get_pix_fmt_loss(dst_fmt1, src_fmt, has_alpha) & mask;
    const int loss2 = mxcodec_get_pix_fmt_loss(dst_fmt2, src_fmt, has_alpha) & mask;

    int chosen = MX_PIX_FMT_NONE;
    // Each round ignores other losses until the candidates differ or both pass. If the first loses
    // only alpha and the second only depth, both fail under ~0, then the first passes under
    // ~MX_LOSS_ALPHA and wins.
    for (int order : kLossMaskOrder) {
        const bool lossy1 = loss1 & order, lossy2 = loss2 & order;
        if (!lossy1 && !lossy2) {
            chosen = kv::padded_bits_per_pixel(dst_fmt1) <= kv::padded_bits_per_pixel(dst_fmt2) ? dst_fmt1 : dst_fmt2;
        } else if (lossy1 != lossy2) {
            chosen = lossy1 ? dst_fmt2 : dst_fmt1;
        } else {
            continue;
        }
        break;
    }
    if (loss_ptr)
        *loss_ptr = mxcodec_get_pix_fmt_loss(chosen, src_fmt, has_alpha);
    return chosen;
}

} // extern "C"
