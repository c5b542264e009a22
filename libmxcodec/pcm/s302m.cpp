// SMPTE 302M: AES3 audio as MPEG transport streams carry it. A 4-byte header
// (payload size, channel pairs, depth), then pairs of bit-reversed samples,
// each sample followed by its four AES3 flag bits (V, U, C, F).
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/pcm/pcm_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/samplefmt.h"

namespace {

constexpr int kHeaderSize = 4;

struct S302mDecoder {
    MxFrame frame;
};

int parse_header(MxCodecContext *ctx, const uint8_t *buf, int size)
{
    if (size <= kHeaderSize) {
        mx_log(ctx, MX_LOG_ERROR, "frame is too short\n");
        return MXERROR_INVALIDDATA;
    }
    // SMPTE 302M header: audio_packet_size (16), number_channels (2),
    // channel_identification (8), bits_per_sample (2), alignment_bits (4).
    const uint32_t h = MX_RB32(buf);
    const int payload = static_cast<int>(h >> 16);
    const int channels = static_cast<int>((h >> 14) & 3) * 2 + 2;
    const int depth_code = static_cast<int>((h >> 4) & 3);
    if (payload != size - kHeaderSize || depth_code > 2) {
        mx_log(ctx, MX_LOG_ERROR, "frame has invalid header\n");
        return MXERROR_INVALIDDATA;
    }
    const int bits = 16 + 4 * depth_code;
    ctx->bits_per_coded_sample = bits;
    ctx->sample_fmt = bits > 16 ? MX_SAMPLE_FMT_S32 : MX_SAMPLE_FMT_S16;
    ctx->channels = channels;
    switch (channels) {
    case 2:
        ctx->channel_layout = MX_CH_LAYOUT_STEREO;
        break;
    case 4:
        ctx->channel_layout = MX_CH_LAYOUT_QUAD;
        break;
    case 6:
        ctx->channel_layout = MX_CH_LAYOUT_5POINT1_BACK;
        break;
    default:
        ctx->channel_layout = MX_CH_LAYOUT_5POINT1_BACK | MX_CH_LAYOUT_STEREO_DOWNMIX;
        break;
    }
    ctx->sample_rate = 48000;
    // The second term is the header's share of the rate: 32 bits per packet,
    // packets per second from the samples one packet holds. A packet too
    // small for one sample of every channel has no such share.
    const int bits_per_frame = channels * (bits + 4);
    const int packet_frames = size * 8 / bits_per_frame;
    ctx->bit_rate = 48000 * bits_per_frame + (packet_frames ? 32 * (48000 / packet_frames) : 0);
    return 0;
}

int s302m_init(MxCodecContext *ctx)
{
    auto *s = static_cast<S302mDecoder *>(ctx->priv_data);
    mxcodec_get_frame_defaults(&s->frame);
    ctx->coded_frame = &s->frame;
    return 0;
}

int s302m_decode(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<S302mDecoder *>(ctx->priv_data);
    if (int ret = parse_header(ctx, pkt->data, pkt->size); ret < 0)
        return ret;
    const uint8_t *buf = pkt->data + kHeaderSize;
    const int bits = ctx->bits_per_coded_sample;
    // Two samples of bits + 4 bits each.
    const int unit = (bits + 4) / 4;
    const int units = (pkt->size - kHeaderSize) / unit;

    s->frame.nb_samples = 2 * units / ctx->channels;
    if (int ret = ctx->get_buffer(ctx, &s->frame); ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
        return ret;
    }
    const int used_units = s->frame.nb_samples * ctx->channels / 2;

    const auto &rev = kv::kBitReverse;
    if (bits == 16) {
        auto *o = reinterpret_cast<uint16_t *>(s->frame.data[0]);
        for (int i = 0; i < used_units; i++, buf += unit) {
            *o++ = static_cast<uint16_t>(rev[buf[1]] << 8 | rev[buf[0]]);
            *o++ = static_cast<uint16_t>(rev[buf[4] & 0xF0] << 12 | rev[buf[3]] << 4 | rev[buf[2]] >> 4);
        }
    } else {
        auto *o = reinterpret_cast<uint32_t *>(s->frame.data[0]);
        for (int i = 0; i < used_units; i++, buf += unit) {
            if (bits == 24) {
                *o++ = uint32_t{rev[buf[2]]} << 24 | uint32_t{rev[buf[1]]} << 16 | uint32_t{rev[buf[0]]} << 8;
                *o++ = uint32_t{rev[buf[6] & 0xF0]} << 28 | uint32_t{rev[buf[5]]} << 20 |
                       uint32_t{rev[buf[4]]} << 12 | uint32_t{rev[buf[3] & 0x0F]} << 4;
            } else {
                *o++ = uint32_t{rev[buf[2] & 0xF0]} << 28 | uint32_t{rev[buf[1]]} << 20 | uint32_t{rev[buf[0]]} << 12;
                *o++ = uint32_t{rev[buf[5] & 0xF0]} << 28 | uint32_t{rev[buf[4]]} << 20 | uint32_t{rev[buf[3]]} << 12;
            }
        }
    }

    *static_cast<MxFrame *>(outdata) = s->frame;
    *got_frame = 1;
    return pkt->size;
}

constexpr int kFormats[] = {MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_S16, -1};

} // namespace

constinit MxCodec kv_s302m_decoder = {
    .name = "s302m",
    .long_name = "SMPTE 302M",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_S302M,
    .capabilities = MX_CODEC_CAP_DR1,
    .sample_fmts = kFormats,
    .priv_data_size = sizeof(S302mDecoder),
    .init = s302m_init,
    .decode = s302m_decode,
};
