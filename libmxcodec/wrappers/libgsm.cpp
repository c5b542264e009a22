// GSM 06.10 full rate through libgsm: "libgsm" (33-byte frames of 160
// samples) and "libgsm_ms" (the Microsoft WAV49 framing: 65-byte blocks of
// two frames, 320 samples). libgsm packs a WAV49 pair as a 32-byte half and
// a 33-byte half, alternating by itself, so the second frame of a block is
// written at byte 32 and read from byte 33.
#include <cstdint>

extern "C" {
#include <gsm.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/samplefmt.h"

namespace {

namespace wr = kv::wrapper;

constexpr int kGsmFrameSamples = 160;
constexpr int kGsmFrameBytes = 33;
constexpr int kMsBlockBytes = 65;
// Bytes of the first (32-byte) half of a WAV49 pair as libgsm writes it.
constexpr int kMsFirstHalfEncoded = 32;

bool is_ms(const MxCodecContext *ctx)
{
    return ctx->codec->id == MX_CODEC_ID_GSM_MS;
}

// Wraps one libgsm handle for either direction. The open methods check or fill in the stream
// parameters and then call create(), which sets frame_size and block_align; encode() and decode()
// size their work by those two fields, so they depend on a successful open.
class GsmCodec {
public:
    ~GsmCodec()
    {
        // The handle is still null when an open method failed before reaching create().
        if (m_state)
            gsm_destroy(m_state);
    }

    int open_encoder(MxCodecContext *ctx)
    {
        if (ctx->channels > 1) {
            mx_log(ctx, MX_LOG_ERROR, "Mono required for GSM, got %d channels\n", ctx->channels);
            return -1;
        }
        // A wrong rate is logged in any case, but it stops the open only when
        // strict_std_compliance is above the unofficial level; otherwise encoding goes ahead with
        // the rate as given.
        if (ctx->sample_rate != 8000) {
            mx_log(ctx, MX_LOG_ERROR, "Sample rate 8000Hz required for GSM, got %dHz\n", ctx->sample_rate);
            if (ctx->strict_std_compliance > MX_COMPLIANCE_UNOFFICIAL)
                return -1;
        }
        // Both figures describe full-rate GSM: 33 bytes * 8 * 50 frames per second is 13200, and a
        // WAV49 block gives 65 * 8 * 25 = 13000. 0 counts as unset.
        if (ctx->bit_rate != 13000 && ctx->bit_rate != 13200 && ctx->bit_rate != 0) {
            mx_log(ctx, MX_LOG_ERROR, "Bitrate 13000bps required for GSM, got %dbps\n", ctx->bit_rate);
            if (ctx->strict_std_compliance > MX_COMPLIANCE_UNOFFICIAL)
                return -1;
        }
        if (int ret = create(ctx); ret < 0)
            return ret;
        wr::attach_coded_frame(ctx, &m_coded);
        return 0;
    }

    int open_decoder(MxCodecContext *ctx)
    {
        if (ctx->channels > 1) {
            mx_log(ctx, MX_LOG_ERROR, "Mono required for GSM, got %d channels\n", ctx->channels);
            return -1;
        }
        // Missing parameters get the GSM defaults; a sample rate that is already set is kept,
        // whatever it is.
        if (!ctx->channels)
            ctx->channels = 1;
        if (!ctx->sample_rate)
            ctx->sample_rate = 8000;
        ctx->sample_fmt = MX_SAMPLE_FMT_S16;
        return create(ctx);
    }

    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        *got_packet = 0;
        // A null frame asks for delayed output. No samples are held back between calls, so there
        // is no packet to give.
        if (!frame)
            return 0;
        // gsm_encode() takes no length and reads 160 samples per call, so the frame must hold
        // exactly 160 samples, or 320 for the Microsoft variant. A shorter last frame is refused.
        if (frame->nb_samples != ctx->frame_size || !frame->data[0])
            return MXERROR(EINVAL);
        if (int ret = kv_alloc_packet2(ctx, pkt, ctx->block_align); ret < 0)
            return ret;
        auto *samples = reinterpret_cast<gsm_signal *>(frame->data[0]);
        gsm_encode(m_state, samples, pkt->data);
        // Samples 160 to 319 become bytes 32 to 64. The handle remembers which half comes next, so
        // both calls must be made for a block, in this order.
        if (is_ms(ctx))
            gsm_encode(m_state, samples + kGsmFrameSamples, pkt->data + kMsFirstHalfEncoded);
        *got_packet = 1;
        return 0;
    }

    int decode(MxCodecContext *ctx, void *out, int *got_frame, MxPacket *pkt)
    {
        *got_frame = 0;
        // gsm_decode() is given no length either: the whole block has to be present before the
        // first call.
        if (pkt->size < ctx->block_align) {
            mx_log(ctx, MX_LOG_ERROR, "Packet is too small\n");
            return MXERROR_INVALIDDATA;
        }
        m_frame.nb_samples = ctx->frame_size;
        if (int ret = ctx->get_buffer(ctx, &m_frame); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
            return ret;
        }
        auto *samples = reinterpret_cast<gsm_signal *>(m_frame.data[0]);
        const uint8_t *in = pkt->data;
        // One pass for a 33-byte frame, two for a 65-byte block (320 / 160), the second one
        // starting at byte 33.
        for (int i = 0; i < ctx->frame_size / kGsmFrameSamples; i++) {
            if (gsm_decode(m_state, const_cast<gsm_byte *>(in), samples) < 0)
                return -1;
            in += kGsmFrameBytes;
            samples += kGsmFrameSamples;
        }
        *static_cast<MxFrame *>(out) = m_frame;
        *got_frame = 1;
        // Reports one block as consumed even if the packet is longer: 66 bytes of plain GSM give
        // 33 here.
        return ctx->block_align;
    }

    // Replacing the handle drops the prediction history and the WAV49 half counter, so that
    // decoding restarts as after an open. The framing option belongs to the handle, which is why
    // create() has to set it again.
    void flush(MxCodecContext *ctx)
    {
        if (m_state)
            gsm_destroy(m_state);
        m_state = nullptr;
        create(ctx);
    }

private:
    // Overwrites m_state, so a handle that already exists must be destroyed by the caller first.
    int create(MxCodecContext *ctx)
    {
        m_state = gsm_create();
        if (!m_state)
            return -1;
        if (is_ms(ctx)) {
            int one = 1;
            gsm_option(m_state, GSM_OPT_WAV49, &one);
            ctx->frame_size = 2 * kGsmFrameSamples;
            ctx->block_align = kMsBlockBytes;
        } else {
            ctx->frame_size = kGsmFrameSamples;
            ctx->block_align = kGsmFrameBytes;
        }
        return 0;
    }

    gsm m_state = nullptr;
    // The context is given the address of this frame, so the object must stay in place while the
    // codec is open.
    MxFrame m_coded{};
    MxFrame m_frame{};
};

struct EncPriv;
struct DecPriv;

// The private block type in the signature selects the encoder or decoder setup. The blocks are
// declared ahead because they in turn point to these types.
struct EncoderImpl : GsmCodec {
    int open(MxCodecContext *ctx, EncPriv &) { return open_encoder(ctx); }
};
struct DecoderImpl : GsmCodec {
    int open(MxCodecContext *ctx, DecPriv &) { return open_decoder(ctx); }
};

struct EncPriv {
    const MxClass *mx_class;
    EncoderImpl *impl;
};
struct DecPriv {
    const MxClass *mx_class;
    DecoderImpl *impl;
};

using EncThunks = wr::Thunks<EncPriv, EncoderImpl>;
using DecThunks = wr::Thunks<DecPriv, DecoderImpl>;

// Flushing is offered for the decoders alone; a context without a codec object is left as it is.
void gsm_flush(MxCodecContext *ctx)
{
    if (auto *impl = static_cast<DecPriv *>(ctx->priv_data)->impl)
        impl->flush(ctx);
}

constexpr int kSampleFmtsS16[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_NONE};

} // namespace

constinit MxCodec kv_libgsm_encoder = {
    .name = "libgsm",
    .long_name = "libgsm GSM",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_GSM,
    .sample_fmts = kSampleFmtsS16,
    .priv_data_size = sizeof(EncPriv),
    .init = EncThunks::init,
    .encode2 = EncThunks::encode,
    .close = EncThunks::close,
};

constinit MxCodec kv_libgsm_decoder = {
    .name = "libgsm",
    .long_name = "libgsm GSM",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_GSM,
    .capabilities = MX_CODEC_CAP_DR1,
    .priv_data_size = sizeof(DecPriv),
    .init = DecThunks::init,
    .decode = DecThunks::decode,
    .close = DecThunks::close,
    .flush = gsm_flush,
};

constinit MxCodec kv_libgsm_ms_encoder = {
    .name = "libgsm_ms",
    .long_name = "libgsm GSM Microsoft variant",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_GSM_MS,
    .sample_fmts = kSampleFmtsS16,
    .priv_data_size = sizeof(EncPriv),
    .init = EncThunks::init,
    .encode2 = EncThunks::encode,
    .close = EncThunks::close,
};

constinit MxCodec kv_libgsm_ms_decoder = {
    .name = "libgsm_ms",
    .long_name = "libgsm GSM Microsoft variant",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_GSM_MS,
    .capabilities = MX_CODEC_CAP_DR1,
    .priv_data_size = sizeof(DecPriv),
    .init = DecThunks::init,
    .decode = DecThunks::decode,
    .close = DecThunks::close,
    .flush = gsm_flush,
};
