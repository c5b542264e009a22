// Blu-ray LPCM: a 4-byte header per packet (depth, rate and channel
// configuration), then big-endian samples in frames of an even number of
// slots; odd channel counts leave the last slot empty.
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/samplefmt.h"

namespace {

// Decodes LPCM packets that each describe themselves. For every packet parse_header first sets
// depth, rate and channels in the context from the header; bluray_decode then relies on those
// values to size the frame and to move each stored sample to its place in the interleaved output.
// Nothing but the frame is kept between calls, so the format may change from one packet to the
// next.
struct BlurayDecoder {
    MxFrame frame;
};

struct ChannelConfig {
    int channels;
    uint64_t layout;
    // In 5.1, order {0, 1, 2, 4, 5, 3} sends the last stored slot to output position 3 and moves
    // slots 3 and 4 up by one.
    uint8_t order[8]; // output position of each stored slot
};

// Indexed by bits 7..4 of header byte 2; zero channels marks a reserved code.
constexpr ChannelConfig kConfigs[16] = {
    {},
    {1, MX_CH_LAYOUT_MONO, {0}},
    {},
    {2, MX_CH_LAYOUT_STEREO, {0, 1}},
    {3, MX_CH_LAYOUT_SURROUND, {0, 1, 2}},
    {3, MX_CH_LAYOUT_2_1, {0, 1, 2}},
    {4, MX_CH_LAYOUT_4POINT0, {0, 1, 2, 3}},
    {4, MX_CH_LAYOUT_2_2, {0, 1, 2, 3}},
    {5, MX_CH_LAYOUT_5POINT0, {0, 1, 2, 3, 4}},
    {6, MX_CH_LAYOUT_5POINT1, {0, 1, 2, 4, 5, 3}},
    {7, MX_CH_LAYOUT_7POINT0, {0, 1, 2, 5, 3, 4, 6}},
    {8, MX_CH_LAYOUT_7POINT1, {0, 1, 2, 6, 4, 5, 7, 3}},
};

// Reads bytes 2 and 3 only. Returns -1 for a depth other than 16 or 24 bits, an unlisted rate or a
// reserved channel code, so after success the channel count and sample size are not zero.
int parse_header(MxCodecContext *ctx, const uint8_t *h)
{
    static constexpr int kDepths[4] = {0, 16, 20, 24};
    const int depth = kDepths[h[3] >> 6];
    if (depth != 16 && depth != 24) {
        mx_log(ctx, MX_LOG_ERROR, "unsupported sample depth (%d)\n", depth);
        return -1;
    }
    ctx->bits_per_coded_sample = depth;
    ctx->sample_fmt = depth == 16 ? MX_SAMPLE_FMT_S16 : MX_SAMPLE_FMT_S32;
    if (depth == 24)
        ctx->bits_per_raw_sample = 24;

    switch (h[2] & 0x0F) {
    case 1:
        ctx->sample_rate = 48000;
        break;
    case 4:
        ctx->sample_rate = 96000;
        break;
    case 5:
        ctx->sample_rate = 192000;
        break;
    default:
        ctx->sample_rate = 0;
        mx_log(ctx, MX_LOG_ERROR, "reserved sample rate (%d)\n", h[2] & 0x0F);
        return -1;
    }

    const ChannelConfig &cfg = kConfigs[h[2] >> 4];
    if (!cfg.channels) {
        mx_log(ctx, MX_LOG_ERROR, "reserved channel configuration (%d)\n", h[2] >> 4);
        return -1;
    }
    ctx->channels = cfg.channels;
    ctx->channel_layout = cfg.layout;
    ctx->bit_rate = depth * cfg.channels * ctx->sample_rate;
    return 0;
}

int bluray_init(MxCodecContext *ctx)
{
    auto *s = static_cast<BlurayDecoder *>(ctx->priv_data);
    mxcodec_get_frame_defaults(&s->frame);
    ctx->coded_frame = &s->frame;
    return 0;
}

int bluray_decode(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<BlurayDecoder *>(ctx->priv_data);
    if (pkt->size < 4) {
        mx_log(ctx, MX_LOG_ERROR, "PCM packet too small\n");
        return -1;
    }
    if (parse_header(ctx, pkt->data) < 0)
        return -1;

    const ChannelConfig &cfg = kConfigs[pkt->data[2] >> 4];
    // Rounds up to an even count: 5 channels take 6 slots, so at 24 bits a frame is 18 bytes, of
    // which the last 3 are skipped.
    const int slots = (cfg.channels + 1) & ~1;
    const int bytes = ctx->bits_per_coded_sample / 8;
    const int frame_bytes = slots * bytes;
    // Whole frames only; leftover bytes are dropped, yet the full packet is reported as consumed.
    const int samples = (pkt->size - 4) / frame_bytes;

    s->frame.nb_samples = samples;
    if (int ret = ctx->get_buffer(ctx, &s->frame); ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
        return ret;
    }

    const uint8_t *src = pkt->data + 4;
    for (int i = 0; i < samples; i++, src += frame_bytes) {
        for (int c = 0; c < cfg.channels; c++) {
            const uint8_t *p = src + c * bytes;
            // order has to be applied within each output frame, which has no empty slot and so is
            // cfg.channels wide, not slots wide.
            const int out = i * cfg.channels + cfg.order[c];
            if (bytes == 2) {
                const auto v = static_cast<int16_t>(p[0] << 8 | p[1]);
                std::memcpy(s->frame.data[0] + 2 * out, &v, 2);
            } else {
                // The 24 bits go to the top of the 32-bit sample: 12 34 56 becomes 0x12345600.
                // Unsigned arithmetic keeps the shift into the top bit well defined.
                const uint32_t v = (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]) << 8;
                std::memcpy(s->frame.data[0] + 4 * out, &v, 4);
            }
        }
    }

    *static_cast<MxFrame *>(outdata) = s->frame;
    *got_frame = 1;
    return pkt->size;
}

constexpr int kFormats[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S32, -1};

} // namespace

constinit MxCodec kv_pcm_bluray_decoder = {
    .name = "pcm_bluray",
    .long_name = "PCM signed 16|20|24-bit big-endian for Blu-ray media",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_PCM_BLURAY,
    .capabilities = MX_CODEC_CAP_DR1,
    .sample_fmts = kFormats,
    .priv_data_size = sizeof(BlurayDecoder),
    .init = bluray_init,
    .decode = bluray_decode,
};
