// The raw-video tag table and the dense picture layout of the raw codecs.
#include <cstring>

#include "libmxcodec/raw.h"
#include "libmxcodec/pcm/raw_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/pixdesc.h"

// Tags as they appear in files; numbers are bytes of that value (bits per
// pixel, or the plane count and subsampling of the "Y3" family).
constinit const MxPixelFormatTag kv_raw_pix_fmt_tags[] = {
    {MX_PIX_FMT_YUV420P, MKTAG('I', '4', '2', '0')}, // planar formats
    {MX_PIX_FMT_YUV420P, MKTAG('I', 'Y', 'U', 'V')},
    {MX_PIX_FMT_YUV420P, MKTAG('Y', 'V', '1', '2')},
    {MX_PIX_FMT_YUV410P, MKTAG('Y', 'U', 'V', '9')},
    {MX_PIX_FMT_YUV410P, MKTAG('Y', 'V', 'U', '9')},
    {MX_PIX_FMT_YUV411P, MKTAG('Y', '4', '1', 'B')},
    {MX_PIX_FMT_YUV422P, MKTAG('Y', '4', '2', 'B')},
    {MX_PIX_FMT_YUV422P, MKTAG('P', '4', '2', '2')},
    {MX_PIX_FMT_YUV422P, MKTAG('Y', 'V', '1', '6')},
    // yuvjXXX formats are deprecated hacks specific to the JPEG family
    {MX_PIX_FMT_YUVJ420P, MKTAG('I', '4', '2', '0')},
    {MX_PIX_FMT_YUVJ420P, MKTAG('I', 'Y', 'U', 'V')},
    {MX_PIX_FMT_YUVJ420P, MKTAG('Y', 'V', '1', '2')},
    {MX_PIX_FMT_YUVJ422P, MKTAG('Y', '4', '2', 'B')},
    {MX_PIX_FMT_YUVJ422P, MKTAG('P', '4', '2', '2')},
    {MX_PIX_FMT_GRAY8, MKTAG('Y', '8', '0', '0')},
    {MX_PIX_FMT_GRAY8, MKTAG('Y', '8', ' ', ' ')},

    {MX_PIX_FMT_YUYV422, MKTAG('Y', 'U', 'Y', '2')}, // packed formats
    {MX_PIX_FMT_YUYV422, MKTAG('Y', '4', '2', '2')},
    {MX_PIX_FMT_YUYV422, MKTAG('V', '4', '2', '2')},
    {MX_PIX_FMT_YUYV422, MKTAG('V', 'Y', 'U', 'Y')},
    {MX_PIX_FMT_YUYV422, MKTAG('Y', 'U', 'N', 'V')},
    {MX_PIX_FMT_UYVY422, MKTAG('U', 'Y', 'V', 'Y')},
    {MX_PIX_FMT_UYVY422, MKTAG('H', 'D', 'Y', 'C')},
    {MX_PIX_FMT_UYVY422, MKTAG('U', 'Y', 'N', 'V')},
    {MX_PIX_FMT_UYVY422, MKTAG('U', 'Y', 'N', 'Y')},
    {MX_PIX_FMT_UYVY422, MKTAG('u', 'y', 'v', '1')},
    {MX_PIX_FMT_UYVY422, MKTAG('2', 'V', 'u', '1')},
    {MX_PIX_FMT_UYVY422, MKTAG('A', 'V', 'R', 'n')}, // Avid AVI Codec 1:1
    {MX_PIX_FMT_UYVY422, MKTAG('A', 'V', '1', 'x')}, // Avid 1:1x
    {MX_PIX_FMT_UYVY422, MKTAG('A', 'V', 'u', 'p')},
    {MX_PIX_FMT_UYVY422, MKTAG('V', 'D', 'T', 'Z')}, // SoftLab-NSK VideoTizer
    {MX_PIX_FMT_UYVY422, MKTAG('a', 'u', 'v', '2')},
    {MX_PIX_FMT_UYVY422, MKTAG('c', 'y', 'u', 'v')}, // CYUV is also Creative YUV
    {MX_PIX_FMT_UYYVYY411, MKTAG('Y', '4', '1', '1')},
    {MX_PIX_FMT_GRAY8, MKTAG('G', 'R', 'E', 'Y')},
    {MX_PIX_FMT_NV12, MKTAG('N', 'V', '1', '2')},
    {MX_PIX_FMT_NV21, MKTAG('N', 'V', '2', '1')},

    // nut tags: the bit depth follows the component order, or precedes it
    // for big-endian words
    {MX_PIX_FMT_RGB555LE, MKTAG('R', 'G', 'B', 15)},
    {MX_PIX_FMT_BGR555LE, MKTAG('B', 'G', 'R', 15)},
    {MX_PIX_FMT_RGB565LE, MKTAG('R', 'G', 'B', 16)},
    {MX_PIX_FMT_BGR565LE, MKTAG('B', 'G', 'R', 16)},
    {MX_PIX_FMT_RGB555BE, MKTAG(15, 'B', 'G', 'R')},
    {MX_PIX_FMT_BGR555BE, MKTAG(15, 'R', 'G', 'B')},
    {MX_PIX_FMT_RGB565BE, MKTAG(16, 'B', 'G', 'R')},
    {MX_PIX_FMT_BGR565BE, MKTAG(16, 'R', 'G', 'B')},
    {MX_PIX_FMT_RGB444LE, MKTAG('R', 'G', 'B', 12)},
    {MX_PIX_FMT_BGR444LE, MKTAG('B', 'G', 'R', 12)},
    {MX_PIX_FMT_RGB444BE, MKTAG(12, 'B', 'G', 'R')},
    {MX_PIX_FMT_BGR444BE, MKTAG(12, 'R', 'G', 'B')},
    {MX_PIX_FMT_RGBA64LE, MKTAG('R', 'B', 'A', 64)},
    {MX_PIX_FMT_BGRA64LE, MKTAG('B', 'R', 'A', 64)},
    {MX_PIX_FMT_RGBA64BE, MKTAG(64, 'R', 'B', 'A')},
    {MX_PIX_FMT_BGRA64BE, MKTAG(64, 'B', 'R', 'A')},
    {MX_PIX_FMT_RGBA, MKTAG('R', 'G', 'B', 'A')},
    {MX_PIX_FMT_RGB0, MKTAG('R', 'G', 'B', 0)},
    {MX_PIX_FMT_BGRA, MKTAG('B', 'G', 'R', 'A')},
    {MX_PIX_FMT_BGR0, MKTAG('B', 'G', 'R', 0)},
    {MX_PIX_FMT_ABGR, MKTAG('A', 'B', 'G', 'R')},
    {MX_PIX_FMT_0BGR, MKTAG(0, 'B', 'G', 'R')},
    {MX_PIX_FMT_ARGB, MKTAG('A', 'R', 'G', 'B')},
    {MX_PIX_FMT_0RGB, MKTAG(0, 'R', 'G', 'B')},
    {MX_PIX_FMT_RGB24, MKTAG('R', 'G', 'B', 24)},
    {MX_PIX_FMT_BGR24, MKTAG('B', 'G', 'R', 24)},
    {MX_PIX_FMT_YUV411P, MKTAG('4', '1', '1', 'P')},
    {MX_PIX_FMT_YUV422P, MKTAG('4', '2', '2', 'P')},
    {MX_PIX_FMT_YUVJ422P, MKTAG('4', '2', '2', 'P')},
    {MX_PIX_FMT_YUV440P, MKTAG('4', '4', '0', 'P')},
    {MX_PIX_FMT_YUVJ440P, MKTAG('4', '4', '0', 'P')},
    {MX_PIX_FMT_YUV444P, MKTAG('4', '4', '4', 'P')},
    {MX_PIX_FMT_YUVJ444P, MKTAG('4', '4', '4', 'P')},
    {MX_PIX_FMT_MONOW, MKTAG('B', '1', 'W', '0')},
    {MX_PIX_FMT_MONOB, MKTAG('B', '0', 'W', '1')},
    {MX_PIX_FMT_BGR8, MKTAG('B', 'G', 'R', 8)},
    {MX_PIX_FMT_RGB8, MKTAG('R', 'G', 'B', 8)},
    {MX_PIX_FMT_BGR4, MKTAG('B', 'G', 'R', 4)},
    {MX_PIX_FMT_RGB4, MKTAG('R', 'G', 'B', 4)},
    {MX_PIX_FMT_RGB4_BYTE, MKTAG('B', '4', 'B', 'Y')},
    {MX_PIX_FMT_BGR4_BYTE, MKTAG('R', '4', 'B', 'Y')},
    {MX_PIX_FMT_RGB48LE, MKTAG('R', 'G', 'B', 48)},
    {MX_PIX_FMT_RGB48BE, MKTAG(48, 'R', 'G', 'B')},
    {MX_PIX_FMT_BGR48LE, MKTAG('B', 'G', 'R', 48)},
    {MX_PIX_FMT_BGR48BE, MKTAG(48, 'B', 'G', 'R')},
    {MX_PIX_FMT_GRAY16LE, MKTAG('Y', '1', 0, 16)},
    {MX_PIX_FMT_GRAY16BE, MKTAG(16, 0, '1', 'Y')},
    {MX_PIX_FMT_YUV420P10LE, MKTAG('Y', '3', 11, 10)},
    {MX_PIX_FMT_YUV420P10BE, MKTAG(10, 11, '3', 'Y')},
    {MX_PIX_FMT_YUV422P10LE, MKTAG('Y', '3', 10, 10)},
    {MX_PIX_FMT_YUV422P10BE, MKTAG(10, 10, '3', 'Y')},
    {MX_PIX_FMT_YUV444P10LE, MKTAG('Y', '3', 0, 10)},
    {MX_PIX_FMT_YUV444P10BE, MKTAG(10, 0, '3', 'Y')},
    {MX_PIX_FMT_YUV420P16LE, MKTAG('Y', '3', 11, 16)},
    {MX_PIX_FMT_YUV420P16BE, MKTAG(16, 11, '3', 'Y')},
    {MX_PIX_FMT_YUV422P16LE, MKTAG('Y', '3', 10, 16)},
    {MX_PIX_FMT_YUV422P16BE, MKTAG(16, 10, '3', 'Y')},
    {MX_PIX_FMT_YUV444P16LE, MKTAG('Y', '3', 0, 16)},
    {MX_PIX_FMT_YUV444P16BE, MKTAG(16, 0, '3', 'Y')},
    {MX_PIX_FMT_YUVA420P, MKTAG('Y', '4', 11, 8)},
    {MX_PIX_FMT_YUVA422P, MKTAG('Y', '4', 10, 8)},
    {MX_PIX_FMT_YUVA444P, MKTAG('Y', '4', 0, 8)},
    {MX_PIX_FMT_GRAY8A, MKTAG('Y', '2', 0, 8)},

    // QuickTime tags
    {MX_PIX_FMT_YUV420P, MKTAG('R', '4', '2', '0')}, // Radius DV YUV PAL
    {MX_PIX_FMT_YUV411P, MKTAG('R', '4', '1', '1')}, // Radius DV YUV NTSC
    {MX_PIX_FMT_UYVY422, MKTAG('2', 'v', 'u', 'y')},
    {MX_PIX_FMT_UYVY422, MKTAG('2', 'V', 'u', 'y')},
    {MX_PIX_FMT_UYVY422, MKTAG('A', 'V', 'U', 'I')}, // Avid 10-bit interlaced, stored as 8 bits
    {MX_PIX_FMT_UYVY422, MKTAG('b', 'x', 'y', 'v')},
    {MX_PIX_FMT_YUYV422, MKTAG('y', 'u', 'v', '2')},
    {MX_PIX_FMT_YUYV422, MKTAG('y', 'u', 'v', 's')},
    {MX_PIX_FMT_YUYV422, MKTAG('D', 'V', 'O', 'O')}, // Digital Voodoo SD 8 bit
    {MX_PIX_FMT_RGB555LE, MKTAG('L', '5', '5', '5')},
    {MX_PIX_FMT_RGB565LE, MKTAG('L', '5', '6', '5')},
    {MX_PIX_FMT_RGB565BE, MKTAG('B', '5', '6', '5')},
    {MX_PIX_FMT_BGR24, MKTAG('2', '4', 'B', 'G')},
    {MX_PIX_FMT_BGR24, MKTAG('b', 'x', 'b', 'g')},
    {MX_PIX_FMT_BGRA, MKTAG('B', 'G', 'R', 'A')},
    {MX_PIX_FMT_RGBA, MKTAG('R', 'G', 'B', 'A')},
    {MX_PIX_FMT_RGB24, MKTAG('b', 'x', 'r', 'g')},
    {MX_PIX_FMT_ABGR, MKTAG('A', 'B', 'G', 'R')},
    {MX_PIX_FMT_GRAY16BE, MKTAG('b', '1', '6', 'g')},
    {MX_PIX_FMT_RGB48BE, MKTAG('b', '4', '8', 'r')},

    // special
    {MX_PIX_FMT_RGB565LE, MKTAG(3, 0, 0, 0)}, // flipped RGB565LE
    {MX_PIX_FMT_YUV444P, MKTAG('Y', 'V', '2', '4')}, // YUV444P, swapped UV
    {MX_PIX_FMT_YUYV422, MKTAG('Y', 'V', 'Y', 'U')}, // YUYV, swapped UV

    {MX_PIX_FMT_NONE, 0},
};

// Finds a format by walking the table to its first negative pix_fmt, so a caller's own table needs
// that end entry too. The fourcc field is compared as a plain number, which lets the raw decoder
// search tables keyed by bits per sample in the same way. A miss can't be told from a real match
// on MX_PIX_FMT_YUV420P, so this never returns MX_PIX_FMT_NONE.
extern "C" int kv_find_pix_fmt(const MxPixelFormatTag *tags, unsigned int fourcc)
{
    // Table order decides between entries that share a tag: 'I420' is listed for both YUV420P and
    // YUVJ420P, and the earlier YUV420P entry is the one found. Moving entries therefore changes
    // results.
    for (; tags->pix_fmt >= 0; tags++)
        if (tags->fourcc == fourcc)
            return tags->pix_fmt;
    return MX_PIX_FMT_YUV420P;
}

// Walks the same table the other way, so the first entry of a format is its preferred tag. YUV420P
// gives 'I420', although 'IYUV' and 'YV12' name it as well. A new alias belongs below the existing
// entries of its format unless it is meant to become the tag returned here.
extern "C" unsigned int mxcodec_pix_fmt_to_codec_tag(int pix_fmt)
{
    for (const MxPixelFormatTag *tags = kv_raw_pix_fmt_tags; tags->pix_fmt >= 0; tags++)
        if (tags->pix_fmt == pix_fmt)
            return tags->fourcc;
    // Zero means no tag is known. MX_PIX_FMT_PAL8, for example, has no entry in the table.
    return 0;
}

namespace {

// Filters out formats that can't be laid out as bytes in memory: unknown ones, ones without a
// name, and hardware surfaces. The size calculation goes through this check, so the copy in
// kv_picture_layout() is covered by it as well.
const MxPixFmtDescriptor *usable_desc(int pix_fmt)
{
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(pix_fmt);
    if (!desc || !desc->name || (desc->flags & MX_PIX_FMT_FLAG_HWACCEL))
        return nullptr;
    return desc;
}

} // namespace

// Works in two steps whose order matters: the line sizes follow from format and width, and the
// plane pointers are then derived from those line sizes and the height. No pixels are read or
// written. ptr may be null when only the returned byte count is wanted, as in
// kv_picture_get_size().
extern "C" int kv_picture_fill(uint8_t *data[4], int linesize[4], uint8_t *ptr, int pix_fmt, int w, int h)
{
    if (int ret = mx_image_fill_linesizes(linesize, pix_fmt, w); ret < 0) {
        // Clears all four entries so that a failed call leaves no partly computed line sizes. The
        // length is spelled out because linesize is a pointer here, and sizeof(linesize) would
        // give the size of that pointer.
        std::memset(linesize, 0, 4 * sizeof(int));
        return ret;
    }
    return mx_image_fill_pointers(data, pix_fmt, h, ptr, linesize);
}

extern "C" int kv_picture_get_size(int pix_fmt, int w, int h)
{
    // The descriptor is tested before the dimensions, and the flags are read only after both tests
    // pass. The casts turn a negative width or height into a large unsigned number for the size
    // check.
    const MxPixFmtDescriptor *desc = usable_desc(pix_fmt);
    if (!desc || mx_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) < 0)
        return MXERROR(EINVAL);
    // These formats take one byte per pixel, so 640 x 480 gives 307200. They leave early because
    // the general path below would also count a palette.
    if (desc->flags & MX_PIX_FMT_FLAG_PSEUDOPAL)
        return w * h; // the systematic palette is not stored
    // Scratch arrays: the layout is worked out from a null base just to get its length, and the
    // pointers are dropped. A 5 x 3 PAL8 picture has 15 pixel bytes, rounded up to 16, plus 1024
    // for the palette, which makes 1040.
    uint8_t *data[4];
    int linesize[4];
    return kv_picture_fill(data, linesize, nullptr, pix_fmt, w, h);
}

// Copies plane by plane from lines of any stride to lines without padding, then appends the
// palette where the format has one. Source and destination strides are kept apart: linesize[]
// belongs to the caller's picture, dense[] to dest.
extern "C" int kv_picture_layout(const uint8_t *const data[4], const int linesize[4], int pix_fmt, int w, int h,
                                 uint8_t *dest, int dest_size)
{
    // Both tests come before the first write, which is what keeps dest unchanged on failure. A
    // non-negative size also proves that the format has a descriptor, so desc can be used below
    // without a null test.
    const int size = kv_picture_get_size(pix_fmt, w, h);
    if (size < 0 || size > dest_size)
        return MXERROR(EINVAL);
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(pix_fmt);
    // The highest plane index used by a component gives the plane count. Packed formats keep
    // everything in plane 0 and yield 1, while planar YUV reaches index 2 and yields 3. A palette
    // is not a component, so it isn't counted and gets its own copy at the end.
    int planes = 0;
    for (int i = 0; i < desc->nb_components; i++)
        planes = MXMAX(planes, static_cast<int>(desc->comp[i].plane));
    planes++;

    int dense[4];
    mx_image_fill_linesizes(dense, pix_fmt, w);
    uint8_t *p = dest;
    for (int i = 0; i < planes; i++) {
        // Only planes 1 and 2 hold chroma and may have fewer lines. Plane 0 and an alpha plane at
        // index 3 keep the full height.
        const int shift = (i == 1 || i == 2) ? desc->log2_chroma_h : 0;
        // Negating around the shift rounds up instead of down. With h = 5 and a shift of 1, -5 >>
        // 1 is -3, giving 3 lines, where 5 >> 1 would give 2 and lose the chroma of the last
        // picture line.
        const int lines = -((-h) >> shift);
        mx_image_copy_plane(p, dense[i], data[i], linesize[i], dense[i], lines);
        // The planes follow each other without gaps: a 5 x 5 YUV420P picture takes 25 + 9 + 9 = 43
        // bytes. After the loop p stands just past the last plane, which the palette offset below
        // depends on.
        p += static_cast<ptrdiff_t>(dense[i]) * lines;
    }
    // Pseudo-paletted formats are excluded to match kv_picture_get_size(), which reserves no room
    // for their palette. Copying it anyway could run past dest_size.
    if ((desc->flags & MX_PIX_FMT_FLAG_PAL) && !(desc->flags & MX_PIX_FMT_FLAG_PSEUDOPAL) && data[1]) {
        // Rounds the pixel bytes up to a multiple of 4, counted from dest and not from the memory
        // address: 15 becomes 16, and 16 stays 16. This has to agree with the rounding in the
        // computed size.
        const size_t offset = (static_cast<size_t>(p - dest) + 3) & ~size_t{3};
        std::memcpy(dest + offset, data[1], 1024);
    }
    return size;
}
