// Picture layout helpers: line sizes and plane pointers from the pixel
// format descriptors, allocation, copies, the size check and the systematic
// palettes of the 8-bit RGB and gray formats.
#include "libmxutil/imgutils.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

constexpr int kPaletteBytes = 256 * 4;

// A format whose planes can be addressed: a real slot, not a hardware surface.
const MxPixFmtDescriptor *addressable(int fmt)
{
    // Every layout function below obtains its descriptor here, so unknown and hardware formats are
    // refused in one place.
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    if (!d || (d->flags & MX_PIX_FMT_FLAG_HWACCEL))
        return nullptr;
    return d;
}

bool has_palette(const MxPixFmtDescriptor *d)
{
    return d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL);
}

int plane_linesize(const MxPixFmtDescriptor *d, int width, int max_step, int max_step_comp)
{
    if (width < 0)
        return MXERROR(EINVAL);
    // Whether the plane is narrowed depends on the component with the largest step: component 1 or
    // 2 marks it as chroma.
    const int s = (max_step_comp == 1 || max_step_comp == 2) ? d->log2_chroma_w : 0;
    // Rounds up so that an odd width keeps its last chroma sample: width 5 with shift 1 gives 3.
    const int64_t shifted_w = (static_cast<int64_t>(width) + (1 << s) - 1) >> s;
    int64_t linesize = static_cast<int64_t>(max_step) * shifted_w;
    if (linesize > INT_MAX)
        return MXERROR(EINVAL);
    // Steps of bitstream formats count bits, so the result is converted to whole bytes: 10 pixels
    // of 1 bit take 2 bytes. The overflow test above therefore applies to the bit count.
    if (d->flags & MX_PIX_FMT_FLAG_BITSTREAM)
        linesize = (linesize + 7) >> 3;
    return static_cast<int>(linesize);
}

// Rounds v (>= 0) up to a multiple of align (>= 1); -1 when it overflows.
int64_t round_up(int64_t v, int64_t align)
{
    const int64_t r = (v + align - 1) / align * align;
    return r > INT_MAX ? -1 : r;
}

// The log context of the size check: its own class, with the caller's
// context as parent and the caller's level offset.
struct ImgUtilsLog {
    const MxClass *cls;
    int log_offset;
    void *log_ctx;
};

// The two field offsets are measured in ImgUtilsLog, so this class can only describe contexts of
// that type.
constexpr MxClass kImgUtilsClass = {
    .class_name = "IMGUTILS",
    .item_name = mx_default_item_name,
    .options = nullptr,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = offsetof(ImgUtilsLog, log_offset),
    .parent_context_field = offsetof(ImgUtilsLog, log_ctx),
};

} // namespace
} // namespace kv

extern "C" {

void mx_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4], const MxPixFmtDescriptor *pixdesc)
{
    std::memset(max_pixsteps, 0, 4 * sizeof(max_pixsteps[0]));
    if (max_pixstep_comps)
        std::memset(max_pixstep_comps, 0, 4 * sizeof(max_pixstep_comps[0]));
    for (int i = 0; i < 4; i++) {
        const MxComponentDescriptor &comp = pixdesc->comp[i];
        const int step = comp.step_minus1 + 1;
        // The strict comparison keeps the lowest component on a tie: three components of step 3 in
        // plane 0 report component 0. A plane without components keeps step 0, which later yields
        // a line size of 0.
        if (step > max_pixsteps[comp.plane]) {
            max_pixsteps[comp.plane] = step;
            if (max_pixstep_comps)
                max_pixstep_comps[comp.plane] = i;
        }
    }
}

int mx_image_get_linesize(int pix_fmt, int width, int plane)
{
    const MxPixFmtDescriptor *d = kv::addressable(pix_fmt);
    // The plane number is checked before it indexes the two four-entry arrays.
    if (!d || plane < 0 || plane > 3)
        return MXERROR(EINVAL);
    int max_step[4], max_step_comp[4];
    mx_image_fill_max_pixsteps(max_step, max_step_comp, d);
    return kv::plane_linesize(d, width, max_step[plane], max_step_comp[plane]);
}

int mx_image_fill_linesizes(int linesizes[4], int pix_fmt, int width)
{
    std::memset(linesizes, 0, 4 * sizeof(linesizes[0]));
    const MxPixFmtDescriptor *d = kv::addressable(pix_fmt);
    if (!d)
        return MXERROR(EINVAL);
    int max_step[4], max_step_comp[4];
    mx_image_fill_max_pixsteps(max_step, max_step_comp, d);
    for (int i = 0; i < 4; i++) {
        const int ret = kv::plane_linesize(d, width, max_step[i], max_step_comp[i]);
        if (ret < 0)
            return ret;
        linesizes[i] = ret;
    }
    return 0;
}

int mx_image_fill_pointers(uint8_t *data[4], int pix_fmt, int height, uint8_t *ptr, const int linesizes[4])
{
    std::memset(data, 0, 4 * sizeof(data[0]));
    const MxPixFmtDescriptor *d = kv::addressable(pix_fmt);
    if (!d || height <= 0)
        return MXERROR(EINVAL);
    for (int i = 0; i < 4; i++)
        if (linesizes[i] < 0)
            return MXERROR(EINVAL);

    // Offsets are computed as integers, so a null ptr (size query) yields
    // plane offsets without arithmetic on a null pointer.
    const uintptr_t base = reinterpret_cast<uintptr_t>(ptr);
    auto at = [base](int64_t offset) { return reinterpret_cast<uint8_t *>(base + static_cast<uintptr_t>(offset)); };

    // Dividing avoids an overflow in the test itself. The bound sets aside the 1024 palette bytes
    // for every format; at height 1080 the largest accepted line size is 1988409.
    if (linesizes[0] > (INT_MAX - kv::kPaletteBytes) / height)
        return MXERROR(EINVAL);
    int64_t size0 = static_cast<int64_t>(linesizes[0]) * height;
    data[0] = ptr;
    if (kv::has_palette(d)) {
        // 256 32-bit entries after the pixels, 4-byte aligned.
        size0 = (size0 + 3) & ~int64_t(3);
        // A picture 5 bytes wide and 3 lines high has 15 bytes of pixels, so the palette starts at
        // offset 16 and the total is 1040.
        data[1] = at(size0);
        return static_cast<int>(size0 + kv::kPaletteBytes);
    }

    bool has_plane[4] = {};
    for (int i = 0; i < d->nb_components && i < 4; i++)
        has_plane[d->comp[i].plane] = true;
    int64_t total = size0;
    // Stops at the first unused plane, so used planes must be numbered without gaps. With line
    // sizes 8, 4, 4, height 5 and a vertical chroma shift of 1, the planes start at 0, 40 and 52,
    // and the total is 64.
    for (int i = 1; i < 4 && has_plane[i]; i++) {
        const int s = (i == 1 || i == 2) ? d->log2_chroma_h : 0;
        const int64_t h = (static_cast<int64_t>(height) + (1 << s) - 1) >> s;
        data[i] = at(total);
        total += h * linesizes[i];
        if (total > INT_MAX) {
            // Drops the pointers already set, so a failure here leaves no partial layout behind.
            std::memset(data, 0, 4 * sizeof(data[0]));
            return MXERROR(EINVAL);
        }
    }
    return static_cast<int>(total);
}

int mx_image_check_size(unsigned int w, unsigned int h, int log_offset, void *log_ctx)
{
    // The casts turn values above INT_MAX negative, so these are refused along with zero. The
    // 64-bit constants keep the product from wrapping. 16255x16256 passes, while 16256x16256 gives
    // 268435456 and fails.
    if (static_cast<int>(w) > 0 && static_cast<int>(h) > 0 &&
        (w + UINT64_C(128)) * (h + UINT64_C(128)) < INT_MAX / 8)
        return 0;
    kv::ImgUtilsLog ctx { &kv::kImgUtilsClass, log_offset, log_ctx };
    mx_log(&ctx, MX_LOG_ERROR, "Picture size %ux%u is invalid\n", w, h);
    return MXERROR(EINVAL);
}

int mx_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, int pix_fmt, int align)
{
    // Must precede the layout work: a negative w or h becomes a huge unsigned value and is refused
    // here, so the code below sees positive sizes only.
    int ret = mx_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr);
    if (ret < 0)
        return ret;
    const MxPixFmtDescriptor *d = kv::addressable(pix_fmt);
    if (!d)
        return MXERROR(EINVAL);
    // An alignment below 1 would give empty lines; treat it as 1.
    const int a = align < 1 ? 1 : align;
    // Rounding the width before the line sizes are derived makes the chroma planes follow the
    // padded width too: w = 33 with align 16 is laid out as 40 pixels, then each line size is
    // rounded up to 16.
    const int width = a > 7 ? static_cast<int>(kv::round_up(w, 8)) : w;
    if ((ret = mx_image_fill_linesizes(linesizes, pix_fmt, width)) < 0)
        return ret;
    for (int i = 0; i < 4; i++) {
        const int64_t l = kv::round_up(linesizes[i], a);
        if (l < 0)
            return MXERROR(EINVAL);
        linesizes[i] = static_cast<int>(l);
    }
    // First pass with a null base, just to learn the size. The second pass below repeats it with
    // the same layout arguments, so its result needs no check.
    const int size = mx_image_fill_pointers(pointers, pix_fmt, h, nullptr, linesizes);
    if (size < 0)
        return size;
    // The block is larger than the picture by the alignment; the returned size leaves this extra
    // out.
    auto *buf = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(size) + static_cast<size_t>(a)));
    if (!buf)
        return MXERROR(ENOMEM);
    mx_image_fill_pointers(pointers, pix_fmt, h, buf, linesizes);
    if (kv::has_palette(d)) {
        auto *pal = reinterpret_cast<uint32_t *>(pointers[1]);
        // Real palettes (pal8) have no systematic one: start from black
        // rather than from whatever the heap held.
        if (kv_set_systematic_pal(pal, pix_fmt) < 0)
            std::memset(pal, 0, kv::kPaletteBytes);
    }
    return size;
}

void mx_image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize, int bytewidth,
                         int height)
{
    if (!dst || !src || bytewidth <= 0 || height <= 0)
        return;
    // With no gap between lines on either side, the plane is one contiguous run and a single copy
    // does.
    if (dst_linesize == bytewidth && src_linesize == bytewidth) {
        std::memcpy(dst, src, static_cast<size_t>(bytewidth) * static_cast<size_t>(height));
        return;
    }
    // The offsets are computed as ptrdiff_t so that large planes do not overflow int; a negative
    // line size walks upward through memory.
    for (int y = 0; y < height; y++)
        std::memcpy(dst + static_cast<ptrdiff_t>(y) * dst_linesize, src + static_cast<ptrdiff_t>(y) * src_linesize,
                    static_cast<size_t>(bytewidth));
}

void mx_image_copy(uint8_t *dst_data[4], int dst_linesizes[4], const uint8_t *src_data[4],
                   const int src_linesizes[4], int pix_fmt, int width, int height)
{
    const MxPixFmtDescriptor *d = kv::addressable(pix_fmt);
    if (!d)
        return;
    // Here one pixel is one byte, so width serves as the byte width. The palette is copied only if
    // both sides have one.
    if (kv::has_palette(d)) {
        mx_image_copy_plane(dst_data[0], dst_linesizes[0], src_data[0], src_linesizes[0], width, height);
        if (dst_data[1] && src_data[1])
            std::memcpy(dst_data[1], src_data[1], kv::kPaletteBytes);
        return;
    }
    int planes = 0;
    for (int i = 0; i < d->nb_components && i < 4; i++)
        planes = MXMAX(planes, static_cast<int>(d->comp[i].plane) + 1);
    for (int i = 0; i < planes; i++) {
        // This is the byte count the pixels need, not the stored line size, so padding in the
        // destination is left alone.
        const int bwidth = mx_image_get_linesize(pix_fmt, width, i);
        if (bwidth < 0)
            return;
        int h = height;
        if (i == 1 || i == 2)
            h = static_cast<int>((static_cast<int64_t>(height) + (1 << d->log2_chroma_h) - 1) >> d->log2_chroma_h);
        mx_image_copy_plane(dst_data[i], dst_linesizes[i], src_data[i], src_linesizes[i], bwidth, h);
    }
}

int kv_set_systematic_pal(uint32_t pal[256], int pix_fmt)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r, g, b;
        switch (pix_fmt) {
        case MX_PIX_FMT_RGB8:
            // Three bits of red, three of green, two of blue: i = 181 gives 180, 180 and 85,
            // stored as 0xFFB4B455.
            r = (i >> 5) * 36, g = ((i >> 2) & 7) * 36, b = (i & 3) * 85;
            break;
        case MX_PIX_FMT_BGR8:
            r = (i & 7) * 36, g = ((i >> 3) & 7) * 36, b = (i >> 6) * 85;
            break;
        case MX_PIX_FMT_RGB4_BYTE:
            // One bit of red, two of green, one of blue: i = 13 gives 0xFFFFAAFF. At i = 16 red
            // becomes 510 and carries into the top byte, giving 0x00FE0000.
            r = (i >> 3) * 255, g = ((i >> 1) & 3) * 85, b = (i & 1) * 255;
            break;
        case MX_PIX_FMT_BGR4_BYTE:
            r = (i & 1) * 255, g = ((i >> 1) & 3) * 85, b = (i >> 3) * 255;
            break;
        case MX_PIX_FMT_GRAY:
            r = g = b = i;
            break;
        default:
            // Reached on the first pass, before any entry is written; mx_image_alloc relies on
            // this error to choose a black palette.
            return MXERROR(EINVAL);
        }
        // Entries past the 16 colours of the 4-bit formats overflow their
        // byte; the sum keeps the established values.
        pal[i] = 0xFF000000u + (r << 16) + (g << 8) + b;
    }
    return 0;
}

} // extern "C"
