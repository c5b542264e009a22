// The pixel format table and the helpers that read it: names, bits per
// pixel, listing lines, and reading and writing one component line.
#include "libmxutil/pixdesc.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

#include "libmxutil/common.h"

namespace kv {
namespace {

// Describes how each pixel format lies in memory and uses that to name formats, count their bits
// and move samples. Two macro lists are expanded once into id arrays, which compile-time checks
// compare with the enum, and once into the descriptor table, where a format's id is its index.
// Lookups go through that table and skip slots without a name. The line reader and writer unpack
// one component descriptor and turn it into an address, a shift and a mask, so they need no code
// per format.
constexpr MxComponentDescriptor component(int plane, int step, int offset, int shift, int depth)
{
    // Step and depth are stored less one and offset plus one. The bias on offset lets -1 be held
    // as 0 in an unsigned field; kv::Component reverses it.
    return MxComponentDescriptor { static_cast<unsigned>(plane), static_cast<unsigned>(step - 1),
                                   static_cast<unsigned>(offset + 1), static_cast<unsigned>(shift),
                                   static_cast<unsigned>(depth - 1) };
}

// Every format: number, name, component count, chroma shifts (w, h), flags,
// then each component as plane, step, offset, shift, depth. Steps and
// offsets count bits for bitstream formats; an offset of -1 on a big-endian
// 16-bit word addresses its high byte once the read adds 1.
#define C(plane, step, offset, shift, depth) kv::component(plane, step, offset, shift, depth)

// D is called once per format, and its position in this list has to equal its enum value. Take red
// in rgb565le: offset 1, shift 3, depth 5 means the upper five bits of the second byte. Green,
// with shift 5 and depth 6, crosses the byte border and is read from the whole 16-bit word.
// Hardware formats have no components, so their entries end with the flags.
#define KV_PIX_FMTS_LOW(D) \
    D(MX_PIX_FMT_YUV420P, "yuv420p", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUYV422, "yuyv422", 3, 1, 0, 0, C(0, 2, 0, 0, 8), C(0, 4, 1, 0, 8), C(0, 4, 3, 0, 8)) \
    D(MX_PIX_FMT_RGB24, "rgb24", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 3, 0, 0, 8), C(0, 3, 1, 0, 8), C(0, 3, 2, 0, 8)) \
    D(MX_PIX_FMT_BGR24, "bgr24", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 3, 2, 0, 8), C(0, 3, 1, 0, 8), C(0, 3, 0, 0, 8)) \
    D(MX_PIX_FMT_YUV422P, "yuv422p", 3, 1, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUV444P, "yuv444p", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUV410P, "yuv410p", 3, 2, 2, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUV411P, "yuv411p", 3, 2, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_GRAY, "gray", 1, 0, 0, MX_PIX_FMT_FLAG_PSEUDOPAL, C(0, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_MONOW, "monow", 1, 0, 0, MX_PIX_FMT_FLAG_BITSTREAM, C(0, 1, 0, 0, 1)) \
    D(MX_PIX_FMT_MONOB, "monob", 1, 0, 0, MX_PIX_FMT_FLAG_BITSTREAM, C(0, 1, 0, 7, 1)) \
    D(MX_PIX_FMT_PAL8, "pal8", 1, 0, 0, MX_PIX_FMT_FLAG_PAL, C(0, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVJ420P, "yuvj420p", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVJ422P, "yuvj422p", 3, 1, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVJ444P, "yuvj444p", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_XVMCMC, "xvmcmc", 0, 0, 0, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_XVMCIDCT, "xvmcidct", 0, 0, 0, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_UYVY422, "uyvy422", 3, 1, 0, 0, C(0, 2, 1, 0, 8), C(0, 4, 0, 0, 8), C(0, 4, 2, 0, 8)) \
    D(MX_PIX_FMT_UYYVYY411, "uyyvyy411", 3, 2, 0, 0, C(0, 4, 1, 0, 8), C(0, 6, 0, 0, 8), C(0, 6, 3, 0, 8)) \
    D(MX_PIX_FMT_BGR8, "bgr8", 3, 0, 0, MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_PSEUDOPAL, C(0, 1, 0, 0, 3), C(0, 1, 0, 3, 3), C(0, 1, 0, 6, 2)) \
    D(MX_PIX_FMT_BGR4, "bgr4", 3, 0, 0, MX_PIX_FMT_FLAG_BITSTREAM | MX_PIX_FMT_FLAG_RGB, C(0, 4, 3, 0, 1), C(0, 4, 1, 0, 2), C(0, 4, 0, 0, 1)) \
    D(MX_PIX_FMT_BGR4_BYTE, "bgr4_byte", 3, 0, 0, MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_PSEUDOPAL, C(0, 1, 0, 0, 1), C(0, 1, 0, 1, 2), C(0, 1, 0, 3, 1)) \
    D(MX_PIX_FMT_RGB8, "rgb8", 3, 0, 0, MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_PSEUDOPAL, C(0, 1, 0, 6, 2), C(0, 1, 0, 3, 3), C(0, 1, 0, 0, 3)) \
    D(MX_PIX_FMT_RGB4, "rgb4", 3, 0, 0, MX_PIX_FMT_FLAG_BITSTREAM | MX_PIX_FMT_FLAG_RGB, C(0, 4, 0, 0, 1), C(0, 4, 1, 0, 2), C(0, 4, 3, 0, 1)) \
    D(MX_PIX_FMT_RGB4_BYTE, "rgb4_byte", 3, 0, 0, MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_PSEUDOPAL, C(0, 1, 0, 3, 1), C(0, 1, 0, 1, 2), C(0, 1, 0, 0, 1)) \
    D(MX_PIX_FMT_NV12, "nv12", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 2, 0, 0, 8), C(1, 2, 1, 0, 8)) \
    D(MX_PIX_FMT_NV21, "nv21", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 2, 1, 0, 8), C(1, 2, 0, 0, 8)) \
    D(MX_PIX_FMT_ARGB, "argb", 4, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 1, 0, 8), C(0, 4, 2, 0, 8), C(0, 4, 3, 0, 8), C(0, 4, 0, 0, 8)) \
    D(MX_PIX_FMT_RGBA, "rgba", 4, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 0, 0, 8), C(0, 4, 1, 0, 8), C(0, 4, 2, 0, 8), C(0, 4, 3, 0, 8)) \
    D(MX_PIX_FMT_ABGR, "abgr", 4, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 3, 0, 8), C(0, 4, 2, 0, 8), C(0, 4, 1, 0, 8), C(0, 4, 0, 0, 8)) \
    D(MX_PIX_FMT_BGRA, "bgra", 4, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 2, 0, 8), C(0, 4, 1, 0, 8), C(0, 4, 0, 0, 8), C(0, 4, 3, 0, 8)) \
    D(MX_PIX_FMT_GRAY16BE, "gray16be", 1, 0, 0, MX_PIX_FMT_FLAG_BE, C(0, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_GRAY16LE, "gray16le", 1, 0, 0, 0, C(0, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV440P, "yuv440p", 3, 0, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVJ440P, "yuvj440p", 3, 0, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVA420P, "yuva420p", 4, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8), C(3, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_VDPAU_H264, "vdpau_h264", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_VDPAU_MPEG1, "vdpau_mpeg1", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_VDPAU_MPEG2, "vdpau_mpeg2", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_VDPAU_WMV3, "vdpau_wmv3", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_VDPAU_VC1, "vdpau_vc1", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_RGB48BE, "rgb48be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 6, 0, 0, 16), C(0, 6, 2, 0, 16), C(0, 6, 4, 0, 16)) \
    D(MX_PIX_FMT_RGB48LE, "rgb48le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 6, 0, 0, 16), C(0, 6, 2, 0, 16), C(0, 6, 4, 0, 16)) \
    D(MX_PIX_FMT_RGB565BE, "rgb565be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 2, -1, 3, 5), C(0, 2, 0, 5, 6), C(0, 2, 0, 0, 5)) \
    D(MX_PIX_FMT_RGB565LE, "rgb565le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 2, 1, 3, 5), C(0, 2, 0, 5, 6), C(0, 2, 0, 0, 5)) \
    D(MX_PIX_FMT_RGB555BE, "rgb555be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 2, -1, 2, 5), C(0, 2, 0, 5, 5), C(0, 2, 0, 0, 5)) \
    D(MX_PIX_FMT_RGB555LE, "rgb555le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 2, 1, 2, 5), C(0, 2, 0, 5, 5), C(0, 2, 0, 0, 5)) \
    D(MX_PIX_FMT_BGR565BE, "bgr565be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 2, 0, 0, 5), C(0, 2, 0, 5, 6), C(0, 2, -1, 3, 5)) \
    D(MX_PIX_FMT_BGR565LE, "bgr565le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 2, 0, 0, 5), C(0, 2, 0, 5, 6), C(0, 2, 1, 3, 5)) \
    D(MX_PIX_FMT_BGR555BE, "bgr555be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 2, 0, 0, 5), C(0, 2, 0, 5, 5), C(0, 2, -1, 2, 5)) \
    D(MX_PIX_FMT_BGR555LE, "bgr555le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 2, 0, 0, 5), C(0, 2, 0, 5, 5), C(0, 2, 1, 2, 5)) \
    D(MX_PIX_FMT_VAAPI_MOCO, "vaapi_moco", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_VAAPI_IDCT, "vaapi_idct", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_VAAPI_VLD, "vaapi_vld", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_YUV420P16LE, "yuv420p16le", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16), C(2, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV420P16BE, "yuv420p16be", 3, 1, 1, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16), C(2, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV422P16LE, "yuv422p16le", 3, 1, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16), C(2, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV422P16BE, "yuv422p16be", 3, 1, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16), C(2, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV444P16LE, "yuv444p16le", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16), C(2, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV444P16BE, "yuv444p16be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16), C(2, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_VDPAU_MPEG4, "vdpau_mpeg4", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_DXVA2_VLD, "dxva2_vld", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_RGB444LE, "rgb444le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 2, 1, 0, 4), C(0, 2, 0, 4, 4), C(0, 2, 0, 0, 4)) \
    D(MX_PIX_FMT_RGB444BE, "rgb444be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 2, -1, 0, 4), C(0, 2, 0, 4, 4), C(0, 2, 0, 0, 4)) \
    D(MX_PIX_FMT_BGR444LE, "bgr444le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 2, 0, 0, 4), C(0, 2, 0, 4, 4), C(0, 2, 1, 0, 4)) \
    D(MX_PIX_FMT_BGR444BE, "bgr444be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 2, 0, 0, 4), C(0, 2, 0, 4, 4), C(0, 2, -1, 0, 4)) \
    D(MX_PIX_FMT_GRAY8A, "gray8a", 2, 0, 0, 0, C(0, 2, 0, 0, 8), C(0, 2, 1, 0, 8)) \
    D(MX_PIX_FMT_BGR48BE, "bgr48be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 6, 4, 0, 16), C(0, 6, 2, 0, 16), C(0, 6, 0, 0, 16)) \
    D(MX_PIX_FMT_BGR48LE, "bgr48le", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 6, 4, 0, 16), C(0, 6, 2, 0, 16), C(0, 6, 0, 0, 16)) \
    D(MX_PIX_FMT_YUV420P9BE, "yuv420p9be", 3, 1, 1, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9), C(2, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_YUV420P9LE, "yuv420p9le", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9), C(2, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_YUV420P10BE, "yuv420p10be", 3, 1, 1, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10), C(2, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_YUV420P10LE, "yuv420p10le", 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10), C(2, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_YUV422P10BE, "yuv422p10be", 3, 1, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10), C(2, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_YUV422P10LE, "yuv422p10le", 3, 1, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10), C(2, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_YUV444P9BE, "yuv444p9be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9), C(2, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_YUV444P9LE, "yuv444p9le", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9), C(2, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_YUV444P10BE, "yuv444p10be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10), C(2, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_YUV444P10LE, "yuv444p10le", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10), C(2, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_YUV422P9BE, "yuv422p9be", 3, 1, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9), C(2, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_YUV422P9LE, "yuv422p9le", 3, 1, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9), C(2, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_VDA_VLD, "vda_vld", 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL) \
    D(MX_PIX_FMT_GBRP, "gbrp", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 1, 0, 0, 8), C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_GBRP9BE, "gbrp9be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 2, 0, 0, 9), C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_GBRP9LE, "gbrp9le", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 2, 0, 0, 9), C(0, 2, 0, 0, 9), C(1, 2, 0, 0, 9)) \
    D(MX_PIX_FMT_GBRP10BE, "gbrp10be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 2, 0, 0, 10), C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_GBRP10LE, "gbrp10le", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 2, 0, 0, 10), C(0, 2, 0, 0, 10), C(1, 2, 0, 0, 10)) \
    D(MX_PIX_FMT_GBRP16BE, "gbrp16be", 3, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 2, 0, 0, 16), C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16)) \
    D(MX_PIX_FMT_GBRP16LE, "gbrp16le", 3, 0, 0, MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB, C(2, 2, 0, 0, 16), C(0, 2, 0, 0, 16), C(1, 2, 0, 0, 16))

// Kept apart from the low list because the ids jump here; the table fills the gap between the two
// lists with empty slots. The entries have to follow the enum order just as above.
#define KV_PIX_FMTS_HIGH(D) \
    D(MX_PIX_FMT_RGBA64BE, "rgba64be", 4, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 8, 0, 0, 16), C(0, 8, 2, 0, 16), C(0, 8, 4, 0, 16), C(0, 8, 6, 0, 16)) \
    D(MX_PIX_FMT_RGBA64LE, "rgba64le", 4, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 8, 0, 0, 16), C(0, 8, 2, 0, 16), C(0, 8, 4, 0, 16), C(0, 8, 6, 0, 16)) \
    D(MX_PIX_FMT_BGRA64BE, "bgra64be", 4, 0, 0, MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_RGB, C(0, 8, 4, 0, 16), C(0, 8, 2, 0, 16), C(0, 8, 0, 0, 16), C(0, 8, 6, 0, 16)) \
    D(MX_PIX_FMT_BGRA64LE, "bgra64le", 4, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 8, 4, 0, 16), C(0, 8, 2, 0, 16), C(0, 8, 0, 0, 16), C(0, 8, 6, 0, 16)) \
    D(MX_PIX_FMT_0RGB, "0rgb", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 1, 0, 8), C(0, 4, 2, 0, 8), C(0, 4, 3, 0, 8)) \
    D(MX_PIX_FMT_RGB0, "rgb0", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 0, 0, 8), C(0, 4, 1, 0, 8), C(0, 4, 2, 0, 8)) \
    D(MX_PIX_FMT_0BGR, "0bgr", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 3, 0, 8), C(0, 4, 2, 0, 8), C(0, 4, 1, 0, 8)) \
    D(MX_PIX_FMT_BGR0, "bgr0", 3, 0, 0, MX_PIX_FMT_FLAG_RGB, C(0, 4, 2, 0, 8), C(0, 4, 1, 0, 8), C(0, 4, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVA444P, "yuva444p", 4, 0, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8), C(3, 1, 0, 0, 8)) \
    D(MX_PIX_FMT_YUVA422P, "yuva422p", 4, 1, 0, MX_PIX_FMT_FLAG_PLANAR, C(0, 1, 0, 0, 8), C(1, 1, 0, 0, 8), C(2, 1, 0, 0, 8), C(3, 1, 0, 0, 8))

// The variable arguments become the component array; with none given, as for hardware formats, its
// braces are empty and the array is zeroed. The comma at the end belongs to the macro because the
// lists put nothing between two entries.
#define KV_DESCRIPTOR(id, name, nb, cw, ch, flags, ...) { name, nb, cw, ch, flags, { __VA_ARGS__ } },
// Keeps the id and drops the rest, so the checks see the same entries in the same order as the
// table.
#define KV_ID(id, ...) id,

constexpr int kLowIds[] = { KV_PIX_FMTS_LOW(KV_ID) };
constexpr int kHighIds[] = { KV_PIX_FMTS_HIGH(KV_ID) };
constexpr int kFirstHigh = MX_PIX_FMT_RGBA64BE;

// The table below is positional: the lists must be dense and in order.
consteval bool ids_are_positions()
{
    // Compares each id with its place, so a format inserted at the wrong position stops the build.
    // Otherwise a lookup by id would return the description of another format.
    for (int i = 0; i < static_cast<int>(std::size(kLowIds)); i++)
        if (kLowIds[i] != i)
            return false;
    for (int i = 0; i < static_cast<int>(std::size(kHighIds)); i++)
        if (kHighIds[i] != kFirstHigh + i)
            return false;
    // The high list must also reach the end of the enum, or the table would finish with unnamed
    // slots for valid ids.
    return kFirstHigh + static_cast<int>(std::size(kHighIds)) == MX_PIX_FMT_NB;
}
static_assert(ids_are_positions());

} // namespace
} // namespace kv

// Positional initialisation: the low formats, the empty slots, the high
// formats.
#define KV_EMPTY10 {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
#define KV_EMPTY100 KV_EMPTY10 KV_EMPTY10 KV_EMPTY10 KV_EMPTY10 KV_EMPTY10 \
    KV_EMPTY10 KV_EMPTY10 KV_EMPTY10 KV_EMPTY10 KV_EMPTY10
// 202 is the number of empty slots written into the table: two blocks of 100 and two single ones.
// If the low list grows while the first high id stays put, both this number and the filler have to
// shrink by as much.
static_assert(kv::kFirstHigh - static_cast<int>(std::size(kv::kLowIds)) == 202);

// constinit guarantees that the table is filled before any code runs, so initialisers in other
// source files can read it. An empty slot has a null name, and the lookups use that to recognise
// it.
extern "C" constinit const MxPixFmtDescriptor mx_pix_fmt_descriptors[MX_PIX_FMT_NB] = {
    KV_PIX_FMTS_LOW(KV_DESCRIPTOR)
    KV_EMPTY100 KV_EMPTY100 {}, {},
    KV_PIX_FMTS_HIGH(KV_DESCRIPTOR)
};

#undef C
#undef KV_DESCRIPTOR
#undef KV_ID
#undef KV_EMPTY10
#undef KV_EMPTY100

namespace kv {
namespace {

const MxPixFmtDescriptor *find_by_name(const char *name)
{
    // The name test comes first because the gap between the lists holds null names, which strcmp
    // must not be given. Matching is exact and case-sensitive.
    for (const MxPixFmtDescriptor &d : mx_pix_fmt_descriptors)
        if (d.name && !std::strcmp(d.name, name))
            return &d;
    return nullptr;
}

// A component descriptor with its biases removed and its fields as signed ints. The cast in the
// offset makes the subtraction signed, so a stored 0 becomes -1 and does not wrap to a large
// number.
struct Component {
    int plane, step, offset, shift, depth;
    explicit Component(const MxComponentDescriptor &c)
        : plane(c.plane)
        , step(c.step_minus1 + 1)
        , offset(static_cast<int>(c.offset_plus1) - 1)
        , shift(c.shift)
        , depth(c.depth_minus1 + 1)
    {
    }
};

} // namespace
} // namespace kv

extern "C" {

const MxPixFmtDescriptor *mx_pix_fmt_desc_get(int fmt)
{
    // The range has to be tested before the table is indexed. An id in the gap between the two
    // lists is refused like one outside the table.
    if (fmt < 0 || fmt >= MX_PIX_FMT_NB || !mx_pix_fmt_descriptors[fmt].name)
        return nullptr;
    return &mx_pix_fmt_descriptors[fmt];
}

const MxPixFmtDescriptor *mx_pix_fmt_desc_next(const MxPixFmtDescriptor *prev)
{
    // A null prev starts the walk at slot 0. A pointer from outside the table has the id
    // MX_PIX_FMT_NONE, which after adding 1 is expected to be 0; a real entry gives at least 1.
    // The next line relies on that to end the walk and not start it over.
    int i = prev ? mx_pix_fmt_desc_get_id(prev) + 1 : 0;
    if (prev && i == 0)
        return nullptr;
    // Steps over the unnamed slots, so the entry before the gap is followed directly by the first
    // high format.
    for (; i < MX_PIX_FMT_NB; i++)
        if (mx_pix_fmt_descriptors[i].name)
            return &mx_pix_fmt_descriptors[i];
    return nullptr;
}

int mx_pix_fmt_desc_get_id(const MxPixFmtDescriptor *desc)
{
    const MxPixFmtDescriptor *begin = mx_pix_fmt_descriptors;
    const MxPixFmtDescriptor *end = begin + MX_PIX_FMT_NB;
    // std::less orders pointers even when they belong to different arrays, where the plain
    // operator gives no dependable answer. Only a pointer into the table has an id; a copy of a
    // descriptor yields MX_PIX_FMT_NONE.
    if (!desc || std::less<>()(desc, begin) || !std::less<>()(desc, end))
        return MX_PIX_FMT_NONE;
    return static_cast<int>(desc - begin);
}

const char *mx_get_pix_fmt_name(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    return d ? d->name : nullptr;
}

int mx_get_pix_fmt(const char *name)
{
    if (!name)
        return MX_PIX_FMT_NONE;
    // The byte orders of a native 32-bit ARGB / ABGR word.
    if (!std::strcmp(name, "rgb32"))
        name = "bgra";
    else if (!std::strcmp(name, "bgr32"))
        name = "rgba";
    // The exact name is tried first, after the two aliases above have been replaced, so the suffix
    // is added only to names the table does not have.
    const MxPixFmtDescriptor *d = kv::find_by_name(name);
    if (!d) {
        char native[32];
        // A name without a byte order selects the little-endian format: "gray16" finds "gray16le".
        // The buffer limits the result to 31 characters, and a longer name is cut.
        std::snprintf(native, sizeof(native), "%s%s", name, "le");
        d = kv::find_by_name(native);
    }
    return d ? mx_pix_fmt_desc_get_id(d) : MX_PIX_FMT_NONE;
}

int mx_get_bits_per_pixel(const MxPixFmtDescriptor *desc)
{
    if (!desc)
        return 0;
    // The bits are summed over a block of pixels that shares one sample of each chroma component,
    // then divided by the size of that block.
    const int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
    int bits = 0;
    for (int c = 0; c < desc->nb_components && c < 4; c++) {
        // Components 1 and 2 occur once per block, the others once per pixel. For yuv420p the
        // block has 4 pixels: 8 << 2 is 32, plus 8 and 8 is 48, and 48 >> 2 is 12 bits. Unused
        // bits are not counted, so rgb0 gives 24 although a pixel takes four bytes.
        const int s = c == 1 || c == 2 ? 0 : log2_pixels;
        bits += (desc->comp[c].depth_minus1 + 1) << s;
    }
    return bits >> log2_pixels;
}

char *mx_get_pix_fmt_string(char *buf, int size, int fmt)
{
    if (!buf || size <= 0)
        return buf;
    // A negative format asks for the column headings instead of a row.
    if (fmt < 0) {
        std::snprintf(buf, static_cast<size_t>(size), "name nb_components nb_bits");
        return buf;
    }
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    // An id without a format yields an empty string, so the caller can print the buffer in either
    // case.
    if (!d) {
        buf[0] = '\0';
        return buf;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%-11s %7d %10d", d->name, d->nb_components,
                  mx_get_bits_per_pixel(d));
    return buf;
}

// The components of uyyvyy411 (U Y Y V Y Y for every four pixels) cannot be
// described by a per-pixel step: its descriptor steps four bytes per luma
// sample where the picture holds one and a half, so walking a line with it
// runs past the picture. The line helpers leave such a format alone.
static bool line_addressable(const MxPixFmtDescriptor *desc)
{
    return mx_pix_fmt_desc_get_id(desc) != MX_PIX_FMT_UYYVYY411;
}

// Reads w samples of component c, starting at column x of row y, into dst with the lowest bit of
// each sample at bit 0. x, y and w count samples of that component, since the chroma shifts are
// not applied here; for a subsampled plane the caller has to scale them first.
void mx_read_image_line(uint16_t *dst, const uint8_t *data[4], const int linesize[4],
                        const MxPixFmtDescriptor *desc, int x, int y, int c, int w, int read_pal_component)
{
    // A component the format does not have has no place in memory.
    if (c < 0 || c >= desc->nb_components || !line_addressable(desc))
        return;
    const kv::Component comp(desc->comp[c]);
    // Depth 5 gives 31 and depth 16 gives 65535, which still fits the 16-bit output.
    const int mask = (1 << comp.depth) - 1;
    const int flags = desc->flags;
    // Widening y first keeps the product from overflowing int in a large picture and also works
    // with a negative line size.
    const uint8_t *line = data[comp.plane] + static_cast<ptrdiff_t>(y) * linesize[comp.plane];

    if (flags & MX_PIX_FMT_FLAG_BITSTREAM) {
        // depth bits counted from the most significant bit of each byte.
        for (int i = 0; i < w; i++) {
            // Counts in bits. In bgr4 the second pixel starts at bit 4, so component 1, with
            // offset 1 and depth 2, is at position 5 of byte 0; the shift is 8 - 2 - 5 = 1. The
            // component's own shift plays no part in this branch.
            const int64_t pos = static_cast<int64_t>(x + i) * comp.step + comp.offset;
            int val = (line[pos >> 3] >> (8 - comp.depth - (pos & 7))) & mask;
            // The sample is then an index: data[1] has to hold entries of four bytes, and c picks
            // the byte within the entry.
            if (read_pal_component)
                val = data[1][4 * val + c];
            dst[i] = static_cast<uint16_t>(val);
        }
        return;
    }
    const bool be = flags & MX_PIX_FMT_FLAG_BE;
    // True when the component fits the low byte of its word, so one byte is read. That also keeps
    // formats of one byte per pixel from being read as 16-bit words, which would go past the last
    // pixel.
    const bool is_8bit = comp.shift + comp.depth <= 8;
    // On big-endian formats the low byte is the second of the word, hence the 1. Blue in rgb565be
    // has offset 0 and is read from byte 1; red has offset -1 and is read from byte 0.
    const uint8_t *p = line + static_cast<ptrdiff_t>(x) * comp.step + comp.offset + (is_8bit && be ? 1 : 0);
    for (int i = 0; i < w; i++, p += comp.step) {
        int val = is_8bit ? *p : be ? MX_RB16(p) : MX_RL16(p);
        // In a 16-bit word the neighbouring components are still present: for green in rgb565,
        // shifting by 5 drops blue and the mask 63 removes red.
        val = (val >> comp.shift) & mask;
        if (read_pal_component)
            val = data[1][4 * val + c];
        dst[i] = static_cast<uint16_t>(val);
    }
}

// The counterpart of mx_read_image_line, with the same coordinates and addressing but without
// palette handling. Samples are merged into memory with OR, so the destination must be zeroed
// before the first component is written; old bits would otherwise mix with the new ones. In
// return, components that share a byte can be written in any order.
void mx_write_image_line(const uint16_t *src, uint8_t *data[4], const int linesize[4],
                         const MxPixFmtDescriptor *desc, int x, int y, int c, int w)
{
    if (c < 0 || c >= desc->nb_components || !line_addressable(desc))
        return;
    const kv::Component comp(desc->comp[c]);
    const unsigned mask = (1u << comp.depth) - 1;
    const int flags = desc->flags;
    uint8_t *line = data[comp.plane] + static_cast<ptrdiff_t>(y) * linesize[comp.plane];

    if (flags & MX_PIX_FMT_FLAG_BITSTREAM) {
        for (int i = 0; i < w; i++) {
            const int64_t pos = static_cast<int64_t>(x + i) * comp.step + comp.offset;
            // The mask keeps a sample larger than its depth from reaching the bits of its
            // neighbours, and the shift matches the one used for reading.
            line[pos >> 3] |= static_cast<uint8_t>((src[i] & mask) << (8 - comp.depth - (pos & 7)));
        }
        return;
    }
    const bool be = flags & MX_PIX_FMT_FLAG_BE;
    const bool is_8bit = comp.shift + comp.depth <= 8;
    // Has to be the address the reader computes, including the step to the low byte of a
    // big-endian word, or samples would not read back as written.
    uint8_t *p = line + static_cast<ptrdiff_t>(x) * comp.step + comp.offset + (is_8bit && be ? 1 : 0);
    for (int i = 0; i < w; i++, p += comp.step) {
        // For green in rgb565 a sample of 63 becomes 63 << 5, or 0x7E0, which leaves the five bits
        // on either side at zero.
        const unsigned v = (src[i] & mask) << comp.shift;
        if (is_8bit) {
            *p |= static_cast<uint8_t>(v);
        } else if (be) {
            // The word is read back first because it may already hold other components. Writing it
            // in the byte order of the format makes the result independent of the machine.
            MX_WB16(p, MX_RB16(p) | v);
        } else {
            MX_WL16(p, MX_RL16(p) | v);
        }
    }
}

} // extern "C"
