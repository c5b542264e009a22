// Decoders whose output changes in the middle of a stream, linked into a
// test build of the tool (korvid_testcodecs) so that the rebuilding of the
// filter graphs can be seen end to end. Forced by name on an input:
//
//     -c:a kvtest_fmt_switch   s16 WAV: s16 for 4 packets, then the same
//                              samples as float
//     -c:v kvtest_size_switch  32x24 bgr24 AVI: 5 pictures, then the top
//                              left 16x12 of each
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

namespace {

struct SwitchState {
    MxFrame frame;
    int packets;
    int stride;
    int height;
};

constexpr int kAudioSwitchAfter = 4;
constexpr int kVideoSwitchAfter = 5;
constexpr int kSampleFmts[] = { MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_FLT, -1 };

int fmt_switch_init(MxCodecContext *ctx)
{
    auto *s = static_cast<SwitchState *>(ctx->priv_data);
    if (ctx->channels <= 0 || ctx->channels > 8)
        return MXERROR(EINVAL);
    ctx->sample_fmt = MX_SAMPLE_FMT_S16;
    mxcodec_get_frame_defaults(&s->frame);
    return 0;
}

int fmt_switch_decode(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<SwitchState *>(ctx->priv_data);
    const int block = 2 * ctx->channels;
    const int nb_samples = pkt->size / block;
    if (!nb_samples)
        return pkt->size;
    const bool as_float = s->packets++ >= kAudioSwitchAfter;
    ctx->sample_fmt = as_float ? MX_SAMPLE_FMT_FLT : MX_SAMPLE_FMT_S16;
    mxcodec_get_frame_defaults(&s->frame);
    s->frame.nb_samples = nb_samples;
    if (int ret = ctx->get_buffer(ctx, &s->frame); ret < 0)
        return ret;
    const int n = nb_samples * ctx->channels;
    for (int i = 0; i < n; i++) {
        const auto v = static_cast<int16_t>(pkt->data[2 * i] | (pkt->data[2 * i + 1] << 8));
        if (as_float)
            reinterpret_cast<float *>(s->frame.data[0])[i] = v / 32768.0f;
        else
            reinterpret_cast<int16_t *>(s->frame.data[0])[i] = v;
    }
    *static_cast<MxFrame *>(outdata) = s->frame;
    *got_frame = 1;
    return nb_samples * block;
}

int size_switch_init(MxCodecContext *ctx)
{
    auto *s = static_cast<SwitchState *>(ctx->priv_data);
    if (ctx->width <= 0 || ctx->height <= 0 || ctx->width > 4096 || ctx->height > 4096)
        return MXERROR(EINVAL);
    ctx->pix_fmt = MX_PIX_FMT_BGR24;
    s->stride = ctx->width * 3;
    s->height = ctx->height;
    mxcodec_get_frame_defaults(&s->frame);
    s->frame.data[0] = nullptr;
    return 0;
}

// Renders directly: each picture goes into a buffer from the context's
// get_buffer (the tool's pool), the previous one given back first.
int size_switch_decode(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<SwitchState *>(ctx->priv_data);
    if (pkt->size < s->stride * s->height)
        return MXERROR_INVALIDDATA;
    if (s->packets++ >= kVideoSwitchAfter) {
        ctx->width = s->stride / 3 / 2;
        ctx->height = s->height / 2;
    }
    if (s->frame.data[0])
        ctx->release_buffer(ctx, &s->frame);
    mxcodec_get_frame_defaults(&s->frame);
    if (int ret = ctx->get_buffer(ctx, &s->frame); ret < 0)
        return ret;
    for (int y = 0; y < ctx->height; y++)
        memcpy(s->frame.data[0] + y * s->frame.linesize[0], pkt->data + y * s->stride, ctx->width * 3);
    s->frame.key_frame = 1;
    *static_cast<MxFrame *>(outdata) = s->frame;
    *got_frame = 1;
    return pkt->size;
}

int size_switch_close(MxCodecContext *ctx)
{
    auto *s = static_cast<SwitchState *>(ctx->priv_data);
    if (s->frame.data[0])
        ctx->release_buffer(ctx, &s->frame);
    return 0;
}

MxCodec fmt_switch_decoder = {
    .name = "kvtest_fmt_switch",
    .long_name = "test: s16 that turns into float",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_PCM_S16LE,
    .capabilities = MX_CODEC_CAP_DR1,
    .sample_fmts = kSampleFmts,
    .priv_data_size = sizeof(SwitchState),
    .init = fmt_switch_init,
    .decode = fmt_switch_decode,
};

MxCodec size_switch_decoder = {
    .name = "kvtest_size_switch",
    .long_name = "test: raw bgr24 that shrinks",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_RAWVIDEO,
    .capabilities = MX_CODEC_CAP_DR1,
    .priv_data_size = sizeof(SwitchState),
    .init = size_switch_init,
    .decode = size_switch_decode,
    .close = size_switch_close,
};

// After the build's own codecs, so that lookups by codec id still find those.
[[maybe_unused]] const bool registered = [] {
    mxcodec_register_all();
    mxcodec_register(&fmt_switch_decoder);
    mxcodec_register(&size_switch_decoder);
    return true;
}();

} // namespace
