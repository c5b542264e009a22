// The raw video encoder: the picture laid out densely, plane after plane.
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/raw.h"
#include "libmxcodec/pcm/raw_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/frame.h"
#include "libmxutil/pixdesc.h"

namespace {

// Turns each picture into one packet: it works out the size, allocates that many bytes and lays
// the planes out in them, and an error in one of these steps ends the call before got_packet is
// set. Init points coded_frame at the frame held in the private data.
struct RawEncoder {
    MxFrame frame;
};

int raw_encode_init(MxCodecContext *ctx)
{
    auto *s = static_cast<RawEncoder *>(ctx->priv_data);
    mxcodec_get_frame_defaults(&s->frame);
    s->frame.pict_type = MX_PICTURE_TYPE_I;
    s->frame.key_frame = 1;
    ctx->coded_frame = &s->frame;
    ctx->bits_per_coded_sample = mx_get_bits_per_pixel(mx_pix_fmt_desc_get(ctx->pix_fmt));
    if (!ctx->codec_tag)
        ctx->codec_tag = mxcodec_pix_fmt_to_codec_tag(ctx->pix_fmt);
    return 0;
}

int raw_encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    const int size = kv_picture_get_size(ctx->pix_fmt, ctx->width, ctx->height);
    if (size < 0)
        return size;
    if (int ret = kv_alloc_packet2(ctx, pkt, size); ret < 0)
        return ret;
    const int ret = kv_picture_layout(frame->data, frame->linesize, ctx->pix_fmt, ctx->width, ctx->height,
                                      pkt->data, pkt->size);
    if (ret < 0)
        return ret;
    if (ctx->codec_tag == MKTAG('y', 'u', 'v', '2') && ctx->pix_fmt == MX_PIX_FMT_YUYV422) {
        // In YUYV the odd bytes are chroma, so the walk starts at 1 and steps by 2. Flipping the
        // top bit turns values centred on 128 into signed ones centred on 0: 0x80 becomes 0x00 and
        // 0x90 becomes 0x10.
        for (int x = 1; x < ctx->height * ctx->width * 2; x += 2)
            pkt->data[x] ^= 0x80; // chroma stored signed
    }
    pkt->flags |= MX_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}

} // namespace

constinit MxCodec kv_rawvideo_encoder = {
    .name = "rawvideo",
    .long_name = "raw video",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_RAWVIDEO,
    .priv_data_size = sizeof(RawEncoder),
    .init = raw_encode_init,
    .encode2 = raw_encode,
};
