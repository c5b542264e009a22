// Frame-number patterns of image sequences ("img%03d.png") and the image
// codecs named by file extensions.

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libmxformat/format.h"
#include "libmxformat/image2/img2_internal.h"
#include "libmxutil/mxstring.h"

namespace kv::img2 {
namespace {

// Pairs an extension, without its dot, with the codec kv_guess_image2_codec returns for it.
// Several rows may share a codec.
struct ExtensionCodec {
    const char *ext;
    MxCodecID id;
};

// Extensions are compared ignoring case; the first row that matches wins.
constexpr std::array kExtensions = {
    ExtensionCodec{"jpeg", MX_CODEC_ID_MJPEG},       ExtensionCodec{"jpg", MX_CODEC_ID_MJPEG},
    ExtensionCodec{"jps", MX_CODEC_ID_MJPEG},        ExtensionCodec{"ljpg", MX_CODEC_ID_LJPEG},
    ExtensionCodec{"jls", MX_CODEC_ID_JPEGLS},       ExtensionCodec{"png", MX_CODEC_ID_PNG},
    ExtensionCodec{"pns", MX_CODEC_ID_PNG},          ExtensionCodec{"mng", MX_CODEC_ID_PNG},
    ExtensionCodec{"ppm", MX_CODEC_ID_PPM},          ExtensionCodec{"pnm", MX_CODEC_ID_PPM},
    ExtensionCodec{"pgm", MX_CODEC_ID_PGM},          ExtensionCodec{"pgmyuv", MX_CODEC_ID_PGMYUV},
    ExtensionCodec{"pbm", MX_CODEC_ID_PBM},          ExtensionCodec{"pam", MX_CODEC_ID_PAM},
    ExtensionCodec{"mpg1-img", MX_CODEC_ID_MPEG1VIDEO}, ExtensionCodec{"mpg2-img", MX_CODEC_ID_MPEG2VIDEO},
    ExtensionCodec{"mpg4-img", MX_CODEC_ID_MPEG4},   ExtensionCodec{"kvv1-img", MX_CODEC_ID_KVV1},
    ExtensionCodec{"y", MX_CODEC_ID_RAWVIDEO},       ExtensionCodec{"raw", MX_CODEC_ID_RAWVIDEO},
    ExtensionCodec{"bmp", MX_CODEC_ID_BMP},          ExtensionCodec{"gif", MX_CODEC_ID_GIF},
    ExtensionCodec{"tga", MX_CODEC_ID_TARGA},        ExtensionCodec{"tiff", MX_CODEC_ID_TIFF},
    ExtensionCodec{"tif", MX_CODEC_ID_TIFF},         ExtensionCodec{"sgi", MX_CODEC_ID_SGI},
    ExtensionCodec{"ptx", MX_CODEC_ID_PTX},          ExtensionCodec{"pcx", MX_CODEC_ID_PCX},
    ExtensionCodec{"sun", MX_CODEC_ID_SUNRAST},      ExtensionCodec{"ras", MX_CODEC_ID_SUNRAST},
    ExtensionCodec{"rs", MX_CODEC_ID_SUNRAST},       ExtensionCodec{"im1", MX_CODEC_ID_SUNRAST},
    ExtensionCodec{"im8", MX_CODEC_ID_SUNRAST},      ExtensionCodec{"im24", MX_CODEC_ID_SUNRAST},
    ExtensionCodec{"im32", MX_CODEC_ID_SUNRAST},     ExtensionCodec{"sunras", MX_CODEC_ID_SUNRAST},
    ExtensionCodec{"j2c", MX_CODEC_ID_J2K},          ExtensionCodec{"j2k", MX_CODEC_ID_J2K},
    ExtensionCodec{"jp2", MX_CODEC_ID_J2K},          ExtensionCodec{"jpc", MX_CODEC_ID_J2K},
    ExtensionCodec{"dpx", MX_CODEC_ID_DPX},          ExtensionCodec{"exr", MX_CODEC_ID_EXR},
    ExtensionCodec{"pic", MX_CODEC_ID_PICTOR},       ExtensionCodec{"xbm", MX_CODEC_ID_XBM},
    ExtensionCodec{"xwd", MX_CODEC_ID_XWD},
};
// Catches a row lost or added by accident; the number must change together with the table.
static_assert(kExtensions.size() == 45);

// The text after the last '.', or nullptr.
const char *extension(const char *name)
{
    // The whole name is searched, directories included: "a.b/img" yields "b/img", which matches no
    // row. A name ending in '.' yields an empty text, not nullptr.
    const char *dot = name ? std::strrchr(name, '.') : nullptr;
    return dot ? dot + 1 : nullptr;
}

} // namespace

// True for the extension "y" in either case. "raw" maps to the same codec in kExtensions but is
// not split.
bool is_split_planes(const char *name)
{
    const char *ext = extension(name);
    return ext && !mx_strcasecmp(ext, "y");
}

} // namespace kv::img2

extern "C" {

enum MxCodecID kv_guess_image2_codec(const char *name)
{
    const char *ext = kv::img2::extension(name);
    if (!ext)
        return MX_CODEC_ID_NONE;
    for (const auto &row : kv::img2::kExtensions)
        if (!mx_strcasecmp(row.ext, ext))
            return row.id;
    return MX_CODEC_ID_NONE;
}

// Expands the single %d or %0Nd of pattern into buf and returns 0, or -1 on failure. "%%" gives
// one '%'. A second number, another conversion, a lone '%' at the end or no number at all fails.
// Unless buf itself is unusable, it is terminated even on failure and then holds the text produced
// so far.
int mx_get_frame_filename(char *buf, int buf_size, const char *pattern, int number)
{
    if (!buf || buf_size <= 0)
        return -1;
    if (!pattern) {
        buf[0] = 0;
        return -1;
    }
    const size_t room = static_cast<size_t>(buf_size) - 1; // the terminator's place is kept
    size_t len = 0;
    bool found = false;
    auto fail = [&] {
        buf[len] = 0;
        return -1;
    };
    for (const char *p = pattern; *p;) {
        const char c = *p++;
        if (c != '%') {
            // Literal text beyond the room is dropped without failing, whereas a number that does
            // not fit makes the call fail.
            if (len < room)
                buf[len++] = c;
            continue;
        }
        // A width of more digits than the buffer holds cannot fit: stop
        // counting there, so that no width overflows.
        size_t width = 0;
        const char *digits_start = p;
        while (*p >= '0' && *p <= '9') {
            if (width <= room)
                width = width * 10 + static_cast<size_t>(*p - '0');
            p++;
        }
        const char conv = *p ? *p++ : 0;
        // The position test accepts "%%" only; in "%5%" digits stand between the signs, so it
        // falls through to the failure below.
        if (conv == '%' && p - 1 == digits_start) {
            if (len < room)
                buf[len++] = '%';
            continue;
        }
        if (conv != 'd' || found || width > room)
            return fail();
        found = true;
        char digits[24];
        const int n = std::snprintf(digits, sizeof(digits), "%d", number);
        // Zero padding goes after the sign, as "%0*d" puts it.
        const size_t sign = number < 0 ? 1 : 0;
        const size_t body = static_cast<size_t>(n) - sign;
        const size_t total = std::max(width, static_cast<size_t>(n));
        // Checked once for sign, zeros and digits together, so the copies below need no checks of
        // their own.
        if (len + total > room)
            return fail();
        if (sign)
            buf[len++] = '-';
        for (size_t i = body + sign; i < total; i++)
            buf[len++] = '0';
        std::memcpy(buf + len, digits + sign, body);
        len += body;
    }
    if (!found)
        return fail();
    buf[len] = 0;
    return 0;
}

// Tells whether name is a usable pattern by expanding it with the number 1. The number must also
// fit into the 1024-byte buffer, so a pattern with it further along is refused.
int mx_filename_number_test(const char *name)
{
    char buf[1024];
    return name && mx_get_frame_filename(buf, sizeof(buf), name, 1) >= 0;
}

} // extern "C"

namespace kv::img2 {
namespace {

// A checked reader over the first bytes of an image.
struct Bytes {
    const uint8_t *p;
    int n;
    // The sum is made in 64 bits, so a position near INT_MAX cannot wrap. The readers below do no
    // checking; callers must first ask has() for the bytes they want.
    bool has(int64_t pos, int64_t len) const { return pos >= 0 && len >= 0 && pos + len <= n; }
    uint32_t be16(int pos) const { return static_cast<uint32_t>(p[pos] << 8 | p[pos + 1]); }
    // The halves are unsigned before the shift, so a set top bit stays a plain value and does not
    // become a sign.
    uint32_t be32(int pos) const { return be16(pos) << 16 | be16(pos + 2); }
    uint32_t le16(int pos) const { return static_cast<uint32_t>(p[pos] | p[pos + 1] << 8); }
    uint32_t le32(int pos) const { return le16(pos) | le16(pos + 2) << 16; }
};

// The outputs are written only when both sizes lie between 1 and INT_MAX. The 64-bit parameters
// let callers pass unsigned fields and differences unchecked.
bool set_size(int64_t w, int64_t h, int *width, int *height)
{
    if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX)
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

// PNG: the IHDR chunk follows the 8-byte signature.
bool png_size(Bytes b, int *w, int *h)
{
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes cover the signature (8), the chunk's length and type (4 + 4), and the width and
    // height (4 + 4) at 16 and 20.
    if (!b.has(0, 24) || std::memcmp(b.p, kSignature, 8) || std::memcmp(b.p + 12, "IHDR", 4))
        return false;
    return set_size(b.be32(16), b.be32(20), w, h);
}

// Netpbm: "P1".."P6" then width and height; PAM ("P7") has WIDTH and
// HEIGHT header lines. '#' starts a comment up to the end of the line.
bool pnm_size(Bytes b, int *w, int *h)
{
    if (!b.has(0, 3) || b.p[0] != 'P' || b.p[1] < '1' || b.p[1] > '7')
        return false;
    int pos = 2;
    auto token = [&](const uint8_t **start, int *len) {
        for (;;) {
            // strchr also finds the terminating zero of its list, so the extra test keeps a zero
            // byte from counting as white space.
            while (pos < b.n && std::strchr(" \t\r\n\v\f", b.p[pos]) && b.p[pos])
                pos++;
            if (pos < b.n && b.p[pos] == '#') {
                while (pos < b.n && b.p[pos] != '\n')
                    pos++;
                continue;
            }
            break;
        }
        *start = b.p + pos;
        while (pos < b.n && b.p[pos] > ' ' && b.p[pos] != '#')
            pos++;
        *len = static_cast<int>(b.p + pos - *start);
        // A token touching the end of the data is refused, since it may be cut: "640" could be the
        // start of "6400".
        return *len > 0 && pos < b.n;
    };
    auto number = [](const uint8_t *t, int len) -> int64_t {
        int64_t v = 0;
        for (int i = 0; i < len; i++) {
            // Testing v before each step keeps it far below the 64-bit limit however many digits
            // follow. A result slightly above INT_MAX can still come out, and set_size rejects it.
            if (t[i] < '0' || t[i] > '9' || v > INT_MAX)
                return -1;
            v = v * 10 + (t[i] - '0');
        }
        return len ? v : -1;
    };
    const uint8_t *t;
    int len;
    if (b.p[1] != '7') {
        int64_t v[2];
        for (int64_t &x : v) {
            if (!token(&t, &len))
                return false;
            x = number(t, len);
        }
        return set_size(v[0], v[1], w, h);
    }
    // The two lines may come in either order. One that is absent leaves its -1, which set_size
    // rejects.
    int64_t width = -1, height = -1;
    while (token(&t, &len)) {
        // key views the image bytes directly, so it still names the field after t and len are
        // reused for the value. Words of other header lines, such as "DEPTH" and "3", are read as
        // keys and ignored.
        const std::string_view key(reinterpret_cast<const char *>(t), static_cast<size_t>(len));
        if (key == "ENDHDR")
            break;
        if (key == "WIDTH" || key == "HEIGHT") {
            if (!token(&t, &len))
                return false;
            (key == "WIDTH" ? width : height) = number(t, len);
        }
    }
    return set_size(width, height, w, h);
}

// BMP: the file header, then BITMAPCOREHEADER (12 bytes, 16-bit sizes) or
// a later info header (32-bit sizes; a negative height is a top-down picture).
bool bmp_size(Bytes b, int *w, int *h)
{
    if (!b.has(0, 26) || b.p[0] != 'B' || b.p[1] != 'M')
        return false;
    // The header's own size, at 14, tells the two layouts apart; both place the width at 18.
    if (b.le32(14) == 12)
        return set_size(b.le16(18), b.le16(20), w, h);
    // Widened before the negation below: the lowest 32-bit value has no positive 32-bit
    // counterpart, and in 64 bits it becomes 2147483648, which set_size rejects.
    const int64_t height = static_cast<int32_t>(b.le32(22));
    return set_size(static_cast<int32_t>(b.le32(18)), height < 0 ? -height : height, w, h);
}

// JPEG (ISO/IEC 10918-1 B.2): the markers up to the first start of frame,
// whose header holds the number of lines and of samples per line.
bool jpeg_size(Bytes b, int *w, int *h)
{
    if (!b.has(0, 4) || b.p[0] != 0xFF || b.p[1] != 0xD8)
        return false;
    int pos = 2;
    // pos stands on the FF of a marker at each turn; the four bytes are the marker and the segment
    // length.
    while (b.has(pos, 4)) {
        if (b.p[pos] != 0xFF)
            return false;
        const uint8_t marker = b.p[pos + 1];
        if (marker == 0xFF) { // fill byte
            pos++;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no segment
            pos += 2;
            continue;
        }
        const int len = static_cast<int>(b.be16(pos + 2));
        // C4, C8 and CC lie in the start-of-frame range but are not frame headers, so they are
        // skipped like other segments.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (len < 7 || !b.has(pos + 4, 5))
                return false;
            // After the marker and length comes one precision byte, then height and width. FF C0
            // 00 11 08 01 E0 02 80 gives a height of 480 and a width of 640.
            return set_size(b.be16(pos + 7), b.be16(pos + 5), w, h);
        }
        // The length counts its own two bytes, so a smaller value cannot be valid and would put
        // pos inside the length field.
        if (len < 2)
            return false;
        pos += 2 + len;
    }
    return false;
}

// JPEG 2000 (ISO/IEC 15444-1): the SIZ segment of a codestream gives the
// reference grid and its image offset; a JP2 file has the image header box
// (height, then width) in its header box.
bool j2k_codestream_size(Bytes b, int pos, int *w, int *h)
{
    // The 24 bytes are two markers (4), the segment length (2), a capability field (2) and four
    // 32-bit values (16).
    if (!b.has(pos, 4 + 2 + 2 + 16) || b.be16(pos) != 0xFF4F || b.be16(pos + 2) != 0xFF51)
        return false;
    const int64_t xsiz = b.be32(pos + 8), ysiz = b.be32(pos + 12);
    const int64_t xo = b.be32(pos + 16), yo = b.be32(pos + 20);
    // The picture is the grid minus its offset: a grid width of 700 with offset 60 gives 640.
    // Signed 64-bit values make an offset beyond the grid negative, not huge.
    return set_size(xsiz - xo, ysiz - yo, w, h);
}

// Walks the boxes between start and end. depth is 0 for the file and 1 inside a header box, which
// limits the recursion to one level. The first ihdr, jp2h or jp2c box met decides the result;
// later boxes are not tried.
bool jp2_size(Bytes b, int start, int end, int depth, int *w, int *h)
{
    for (int pos = start; b.has(pos, 8) && pos + 8 <= end;) {
        int64_t len = b.be32(pos);
        int header = 8;
        if (len == 1) { // 64-bit length
            if (!b.has(pos, 16))
                return false;
            len = static_cast<int64_t>(b.be32(pos + 8)) << 32 | b.be32(pos + 12);
            header = 16;
        } else if (len == 0) { // up to the end
            len = end - pos;
        }
        // The length includes the box header. A smaller one would make the walk stall or step into
        // the header.
        if (len < header)
            return false;
        const uint8_t *type = b.p + pos + 4;
        const int box_end = static_cast<int>(std::min<int64_t>(end, pos + len));
        if (!std::memcmp(type, "ihdr", 4))
            return b.has(pos + header, 8) && set_size(b.be32(pos + header + 4), b.be32(pos + header), w, h);
        if (!std::memcmp(type, "jp2h", 4) && depth == 0)
            return jp2_size(b, pos + header, box_end, 1, w, h);
        if (!std::memcmp(type, "jp2c", 4))
            return j2k_codestream_size(b, pos + header, w, h);
        // Tested after the known types, so a codestream box running past the available bytes can
        // still give its size from its first bytes. Only a box that must be skipped has to end
        // within the range.
        if (pos + len > end)
            return false;
        pos += static_cast<int>(len);
    }
    return false;
}

bool j2k_size(Bytes b, int *w, int *h)
{
    // A bare codestream is tried first. If that fails, the outputs are still unwritten and the
    // data must have the JP2 signature box type at offset 4 before its boxes are walked.
    return j2k_codestream_size(b, 0, w, h) ||
           (b.has(0, 12) && !std::memcmp(b.p + 4, "jP  ", 4) && jp2_size(b, 0, b.n, 0, w, h));
}

} // namespace

// Dispatches on the codec given by the caller and does not detect the format: data of another
// format fails its signature test. Codecs without a case return false, including several that
// kExtensions can name.
bool read_picture_size(const uint8_t *data, int size, MxCodecID id, int *width, int *height)
{
    if (!data || size <= 0)
        return false;
    const Bytes b{data, size};
    switch (id) {
    case MX_CODEC_ID_PNG:
        return png_size(b, width, height);
    case MX_CODEC_ID_PGMYUV: // the chroma planes stand below the luma
        // The stored height counts luma plus chroma rows, 3/2 of the picture: 720 rows mean a
        // height of 480. Fewer than 3 rows cannot hold both.
        if (!pnm_size(b, width, height) || *height < 3)
            return false;
        *height = static_cast<int>(static_cast<int64_t>(*height) * 2 / 3);
        return true;
    case MX_CODEC_ID_PPM:
    case MX_CODEC_ID_PGM:
    case MX_CODEC_ID_PBM:
    case MX_CODEC_ID_PAM:
        return pnm_size(b, width, height);
    case MX_CODEC_ID_BMP:
        return bmp_size(b, width, height);
    case MX_CODEC_ID_MJPEG:
        return jpeg_size(b, width, height);
    case MX_CODEC_ID_J2K:
        return j2k_size(b, width, height);
    default:
        return false;
    }
}

} // namespace kv::img2
