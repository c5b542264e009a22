// The raw video decoder: lays the picture planes over the packet itself, with
// the few corrections some tags need (flipped lines, swapped chroma planes,
// signed chroma), and unpacks 2- and 4-bit palette indices into a scratch
// picture.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/pcm/raw_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"

namespace {

// A palette of 256 entries of 4 bytes, the size of RawDecoder::palette. Decoding uses it to tell
// the pixel bytes of a PAL8 picture from the palette that may follow them.
constexpr int kPaletteSize = 256 * 4;

// State kept between packets. The option table reaches tff through offsetof, which is why the type
// must stay standard-layout, as asserted below.
struct RawDecoder {
    const MxClass *cls;
    int tff; // "top": -1 from the stream, 0 bottom field first, 1 top field first
    // Used as the picture's palette when the packet stores none. Side data is then copied into it,
    // so a palette sent once stays in force for later packets.
    uint32_t palette[256];
    // Being non-null also tells raw_decode to take the unpacking path.
    uint8_t *buffer; // unpacked 2- and 4-bit input, or NULL
    // Includes the palette for PAL8, and uses the width rounded up to 16 when buffer is set. A
    // negative value marks an unusable size.
    int length;      // bytes of one picture
    int flip;        // stored bottom-up
    // Holds the picture type, key frame and interlacing values that raw_decode copies to each
    // output frame.
    MxFrame frame;
};
static_assert(std::is_standard_layout_v<RawDecoder>);

// Formats by bits per coded sample, QuickTime "raw " tag.
constexpr MxPixelFormatTag kBpsMov[] = {
    {MX_PIX_FMT_MONOW, 1},     {MX_PIX_FMT_PAL8, 2},  {MX_PIX_FMT_PAL8, 4},  {MX_PIX_FMT_PAL8, 8},
    {MX_PIX_FMT_RGB555BE, 16}, {MX_PIX_FMT_RGB24, 24}, {MX_PIX_FMT_ARGB, 32}, {MX_PIX_FMT_MONOW, 33},
    {MX_PIX_FMT_NONE, 0},
};

// Formats by bits per coded sample, AVI (no tag) and "WRAW".
constexpr MxPixelFormatTag kBpsAvi[] = {
    {MX_PIX_FMT_MONOW, 1},     {MX_PIX_FMT_PAL8, 2},      {MX_PIX_FMT_PAL8, 4},  {MX_PIX_FMT_PAL8, 8},
    {MX_PIX_FMT_RGB444LE, 12}, {MX_PIX_FMT_RGB555LE, 15}, {MX_PIX_FMT_RGB555LE, 16},
    {MX_PIX_FMT_BGR24, 24},    {MX_PIX_FMT_BGRA, 32},     {MX_PIX_FMT_NONE, 0},
};

// These two tags don't name a format by themselves; the bit count does. The tables differ: 16 bits
// mean RGB555BE under 'raw ' but RGB555LE under 'WRAW'.
constexpr unsigned kTagRaw = MKTAG('r', 'a', 'w', ' ');
constexpr unsigned kTagWraw = MKTAG('W', 'R', 'A', 'W');

// Picks the pixel format, prepares the scratch picture for 2- and 4-bit input, and decides whether
// lines are stored bottom-up. flip and buffer are set only where needed, so the private data must
// start zeroed.
int raw_init(MxCodecContext *ctx)
{
    auto *s = static_cast<RawDecoder *>(ctx->priv_data);
    const unsigned tag = ctx->codec_tag;
    const int bpp = ctx->bits_per_coded_sample;

    // A tag overrides a pixel format set by the caller. The bit count alone is used only when
    // there is neither a tag nor a format.
    if (tag == kTagRaw)
        ctx->pix_fmt = kv_find_pix_fmt(kBpsMov, static_cast<unsigned>(bpp));
    else if (tag == kTagWraw)
        ctx->pix_fmt = kv_find_pix_fmt(kBpsAvi, static_cast<unsigned>(bpp));
    else if (tag)
        ctx->pix_fmt = kv_find_pix_fmt(kv_raw_pix_fmt_tags, tag);
    else if (ctx->pix_fmt == MX_PIX_FMT_NONE && bpp)
        ctx->pix_fmt = kv_find_pix_fmt(kBpsAvi, static_cast<unsigned>(bpp));
    // The lookups fall back to YUV420P, so this is reached only without a tag, a format or a bit
    // count.
    if (ctx->pix_fmt == MX_PIX_FMT_NONE) {
        mx_log(ctx, MX_LOG_ERROR, "Pixel format was not specified and cannot be detected\n");
        return MXERROR(EINVAL);
    }

    kv_set_systematic_pal(s->palette, ctx->pix_fmt);
    // Rounding the width to 16 pixels gives whole source bytes at either depth. For 20 x 10 the
    // scratch picture is 32 * 10 + 1024 = 1344 bytes.
    if ((bpp == 2 || bpp == 4) && ctx->pix_fmt == MX_PIX_FMT_PAL8 && (!tag || tag == kTagRaw)) {
        s->length = kv_picture_get_size(ctx->pix_fmt, MXALIGN(ctx->width, 16), ctx->height);
        if (s->length < 0)
            return s->length;
        // Zeroed: a short packet leaves the rest of the picture black
        // instead of showing whatever the memory held.
        s->buffer = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(s->length)));
        if (!s->buffer)
            return MXERROR(ENOMEM);
    } else {
        // A negative result is not rejected here, because raw_decode computes the length again for
        // each packet and checks it.
        s->length = kv_picture_get_size(ctx->pix_fmt, ctx->width, ctx->height);
    }

    mxcodec_get_frame_defaults(&s->frame);
    s->frame.pict_type = MX_PICTURE_TYPE_I;
    s->frame.key_frame = 1;
    ctx->coded_frame = &s->frame;

    static constexpr char kBottomUp[9] = {'B', 'o', 't', 't', 'o', 'm', 'U', 'p', 0};
    // The marker is looked for at the very end of the extradata, terminating zero included: with
    // 12 bytes, the comparison starts at offset 3. The size test comes first so that the offset
    // can't be negative.
    if ((ctx->extradata_size >= 9 && ctx->extradata &&
         !std::memcmp(ctx->extradata + ctx->extradata_size - 9, kBottomUp, 9)) ||
        tag == MKTAG(3, 0, 0, 0) || tag == kTagWraw || tag == MKTAG('c', 'y', 'u', 'v'))
        s->flip = 1;
    return 0;
}

// The scratch picture is the only memory the decoder allocates. Frames decoded through it point
// into it, so they can't be used after this.
int raw_close(MxCodecContext *ctx)
{
    auto *s = static_cast<RawDecoder *>(ctx->priv_data);
    mx_freep(&s->buffer);
    return 0;
}

// Spreads 2- or 4-bit indices to one byte per pixel, filling at most size bytes.
void unpack_indices(uint8_t *dst, int size, const uint8_t *src, int src_size, int bits)
{
    // The high nibble is the left pixel: 0xA3 gives 10, then 3. The loop stops when either the
    // input or the room for a full pair runs out.
    if (bits == 4) {
        for (int i = 0; 2 * i + 1 < size && i < src_size; i++) {
            dst[2 * i] = src[i] >> 4;
            dst[2 * i + 1] = src[i] & 15;
        }
    } else {
        // The top two bits come first: 0x1B gives 0, 1, 2, 3.
        for (int i = 0; 4 * i + 3 < size && i < src_size; i++) {
            dst[4 * i] = src[i] >> 6;
            dst[4 * i + 1] = (src[i] >> 4) & 3;
            dst[4 * i + 2] = (src[i] >> 2) & 3;
            dst[4 * i + 3] = src[i] & 3;
        }
    }
}

// Formats whose lines may be stored with padding. raw_decode widens the line size only for these,
// and only if the packet is long enough.
bool pads_lines(int pix_fmt)
{
    switch (pix_fmt) {
    case MX_PIX_FMT_BGR24:
    case MX_PIX_FMT_GRAY8:
    case MX_PIX_FMT_RGB555LE:
    case MX_PIX_FMT_RGB555BE:
    case MX_PIX_FMT_RGB565LE:
    case MX_PIX_FMT_MONOW:
    case MX_PIX_FMT_PAL8:
        return true;
    default:
        return false;
    }
}

// Builds a frame without copying pixels: its planes point into the packet, or into the scratch
// picture for 2- and 4-bit input. That memory must outlive the use of the frame, and the next
// packet overwrites the scratch picture. The chroma corrections below change the pixels in place.
int raw_decode(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<RawDecoder *>(ctx->priv_data);
    auto *frame = static_cast<MxFrame *>(outdata);
    const unsigned tag = ctx->codec_tag;
    const int pix_fmt = ctx->pix_fmt;

    frame->pict_type = s->frame.pict_type;
    frame->key_frame = s->frame.key_frame;
    frame->interlaced_frame = s->frame.interlaced_frame;
    frame->top_field_first = s->frame.top_field_first;
    frame->reordered_opaque = ctx->reordered_opaque;
    frame->pkt_pts = pkt->pts;
    frame->pkt_pos = pkt->pos;
    frame->pkt_duration = pkt->duration;
    // An explicit "top" option replaces the values copied above and marks the frame as interlaced.
    if (s->tff >= 0) {
        frame->interlaced_frame = 1;
        frame->top_field_first = s->tff;
    }

    if (ctx->width <= 0 || ctx->height <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "w/h is invalid\n");
        return MXERROR(EINVAL);
    }
    // A size set after open must not lay planes beyond the data checked below.
    if (!s->buffer)
        s->length = kv_picture_get_size(pix_fmt, ctx->width, ctx->height);
    else if (kv_picture_get_size(pix_fmt, MXALIGN(ctx->width, 16), ctx->height) != s->length)
        s->length = MXERROR(EINVAL);
    if (s->length < 0) {
        mx_log(ctx, MX_LOG_ERROR, "w/h is invalid\n");
        return s->length;
    }

    uint8_t *buf = pkt->data;
    int buf_size = pkt->size;
    int linesize_align = 4;
    if (s->buffer) {
        // Leaves the palette out of the count, so the code below sees a picture without a stored
        // palette and uses the one in RawDecoder.
        buf_size = s->length - kPaletteSize;
        unpack_indices(s->buffer, buf_size, pkt->data, pkt->size, ctx->bits_per_coded_sample);
        // In pixels, since each index now fills a byte. Both values stand for 4 stored bytes: 8
        // pixels at 4 bits, 16 at 2 bits. A 20-pixel line thus occupies 24 or 32 bytes here.
        linesize_align = ctx->bits_per_coded_sample == 4 ? 8 : 16;
        buf = s->buffer;
    }

    // A PAL8 packet may omit its palette, so only the pixel bytes are required.
    const int len = s->length - (pix_fmt == MX_PIX_FMT_PAL8 ? kPaletteSize : 0);
    if (buf_size < len) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid buffer size, packet size %d < expected length %d\n", buf_size, len);
        return MXERROR(EINVAL);
    }
    // Avid tags: a header of their own precedes the picture.
    if (tag == MKTAG('A', 'V', '1', 'x') || tag == MKTAG('A', 'V', 'u', 'p')) {
        if (buf_size < s->length) {
            mx_log(ctx, MX_LOG_ERROR, "Invalid buffer size, packet size %d < expected length %d\n", buf_size,
                   s->length);
            return MXERROR(EINVAL);
        }
        // The picture is taken from the end of the packet, whatever the header's length: 829952
        // bytes holding an 829440-byte picture skip the first 512.
        buf += buf_size - s->length;
    }

    uint8_t *data[4];
    int linesize[4];
    if (int ret = kv_picture_fill(data, linesize, buf, pix_fmt, ctx->width, ctx->height); ret < 0)
        return ret;
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(pix_fmt);
    // Otherwise data[1] keeps pointing at the palette stored behind the pixels.
    if ((pix_fmt == MX_PIX_FMT_PAL8 && buf_size < s->length) || (desc->flags & MX_PIX_FMT_FLAG_PSEUDOPAL))
        data[1] = reinterpret_cast<uint8_t *>(s->palette);
    frame->palette_has_changed = 0;
    if (pix_fmt == MX_PIX_FMT_PAL8) {
        int pal_size = 0;
        const uint8_t *pal = mx_packet_get_side_data(pkt, MX_PKT_DATA_PALETTE, &pal_size);
        // Side data takes precedence over either palette, and is ignored if shorter than 1024
        // bytes.
        if (pal && pal_size >= kPaletteSize) {
            std::memcpy(data[1], pal, kPaletteSize);
            frame->palette_has_changed = 1;
        }
    }
    if (pads_lines(pix_fmt)) {
        // Only pixel bytes count: a palette stored after the pixels must not
        // make a dense picture look like one with padded lines.
        const int pixel_bytes = pix_fmt == MX_PIX_FMT_PAL8 && buf_size >= s->length ? buf_size - kPaletteSize : buf_size;
        // A 5-pixel BGR24 line has 15 bytes, padded to 16. Two such lines need 32 bytes, so a
        // 30-byte packet is read as dense. The 64-bit type keeps the product from overflowing.
        const int64_t padded = MXALIGN(int64_t{linesize[0]}, linesize_align);
        if (padded * ctx->height <= pixel_bytes)
            linesize[0] = static_cast<int>(padded);
    }
    // Starts at the last stored line and steps backwards. This must follow the padding decision,
    // since it needs the final line size: with 16 bytes and 3 lines, data[0] moves by 32 and the
    // step becomes -16.
    if (s->flip) {
        data[0] += static_cast<ptrdiff_t>(linesize[0]) * (ctx->height - 1);
        linesize[0] = -linesize[0];
    }
    // These tags store V before U, so exchanging the plane pointers is enough and no samples move.
    if (tag == MKTAG('Y', 'V', '1', '2') || tag == MKTAG('Y', 'V', '1', '6') || tag == MKTAG('Y', 'V', '2', '4') ||
        tag == MKTAG('Y', 'V', 'U', '9')) {
        uint8_t *t = data[1];
        data[1] = data[2];
        data[2] = t;
    }
    if (pix_fmt == MX_PIX_FMT_YUYV422 && (tag == MKTAG('y', 'u', 'v', '2') || tag == MKTAG('Y', 'V', 'Y', 'U'))) {
        const bool swap = tag == MKTAG('Y', 'V', 'Y', 'U');
        uint8_t *line = data[0];
        for (int y = 0; y < ctx->height; y++, line += linesize[0]) {
            if (swap) {
                // Each 4-byte group is Y, chroma, Y, chroma, so bytes 1 and 3 trade places. An
                // incomplete group at the end of an odd-width line is left alone.
                for (int x = 0; x + 3 < 2 * ctx->width; x += 4) {
                    const uint8_t t = line[x + 1];
                    line[x + 1] = line[x + 3];
                    line[x + 3] = t;
                }
            } else {
                // Flipping the top bit moves signed values to the unsigned range centred on 128: 0
                // becomes 0x80 and -1 (0xFF) becomes 0x7F.
                for (int x = 0; x < ctx->width; x++)
                    line[2 * x + 1] ^= 0x80; // chroma stored signed
            }
        }
    }

    for (int i = 0; i < 4; i++) {
        frame->data[i] = data[i];
        frame->linesize[i] = linesize[i];
    }
    frame->extended_data = frame->data;
    *got_frame = 1;
    // The whole packet was used, also when 2- or 4-bit input filled a scratch
    // picture larger than the packet.
    return pkt->size;
}

// The default of -1 leaves the interlacing values of the frame as they are.
const MxOption kRawOptions[] = {
    {.name = "top", .help = "top field first", .offset = offsetof(RawDecoder, tff), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = -1}, .min = -1, .max = 1,
     .flags = MX_OPT_FLAG_DECODING_PARAM | MX_OPT_FLAG_VIDEO_PARAM},
    {},
};

constinit const MxClass kRawClass = {
    .class_name = "rawdec",
    .item_name = mx_default_item_name,
    .options = kRawOptions,
    .version = MX_CLASS_VERSION,
};

} // namespace

// priv_data_size must cover RawDecoder, because the callbacks cast priv_data to it.
constinit MxCodec kv_rawvideo_decoder = {
    .name = "rawvideo",
    .long_name = "raw video",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_RAWVIDEO,
    .priv_class = &kRawClass,
    .priv_data_size = sizeof(RawDecoder),
    .init = raw_init,
    .decode = raw_decode,
    .close = raw_close,
};
