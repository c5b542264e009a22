// AMR wide band encoding through vo-amrwbenc: "libvo_amrwbenc", one
// 320-sample frame per packet in the storage format of RFC 4867 section 5.3.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <vo-amrwbenc/enc_if.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/samplefmt.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

// 20 ms at 16 kHz, the frame length of AMR wide band.
constexpr int kFrameSamples = 320;
// Encoder look-ahead in samples, 5 ms at 16 kHz; encode takes it off the timestamps.
constexpr int kDelay = 80;
// The largest storage frame: the table-of-contents byte and 60 bytes of
// the 23.85 kb/s mode.
constexpr int kMaxFrameBytes = 61;
// Bits per second in the order of the codec's speech modes 0 to 8.
constexpr int kWbRates[] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050, 23850};

class AmrWbEncoder;

// dtx sits here, not in the encoder class, because the option table writes it by its offset in
// this structure.
struct AmrWbEncContext {
    const MxClass *mx_class;
    AmrWbEncoder *impl;
    int dtx;
};

// Wraps one vo-amrwbenc state. Each full frame becomes a packet at once, so unlike the other
// encoders here it has no queue and nothing to drain.
class AmrWbEncoder {
public:
    ~AmrWbEncoder()
    {
        if (m_state)
            E_IF_exit(m_state);
    }

    int open(MxCodecContext *ctx, AmrWbEncContext &priv)
    {
        // Rate and channel count are checked before the state exists, so these refusals have
        // nothing to release.
        if (ctx->sample_rate != 16000) {
            mx_log(ctx, MX_LOG_ERROR, "Only 16000Hz sample rate supported\n");
            return MXERROR(ENOSYS);
        }
        if (ctx->channels != 1) {
            mx_log(ctx, MX_LOG_ERROR, "Only mono supported\n");
            return MXERROR(ENOSYS);
        }
        m_mode = wr::amr_mode_for_bitrate(ctx, ctx->bit_rate, kWbRates);
        m_bit_rate = ctx->bit_rate;
        // Copied once, so a later change of the option has no effect on a running encoder.
        m_dtx = priv.dtx;
        ctx->frame_size = kFrameSamples;
        ctx->delay = kDelay;
        wr::attach_coded_frame(ctx, &m_coded);
        m_state = E_IF_init();
        if (!m_state)
            return -1;
        return 0;
    }

    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        *got_packet = 0;
        // No samples are held back in this class, so the end of the stream gives no packet.
        if (!frame)
            return 0;
        // The library reads exactly 320 samples, so a shorter last frame is refused, not padded.
        if (frame->nb_samples != kFrameSamples || !frame->data[0])
            return MXERROR(EINVAL);
        // The real size is known only after encoding, so the packet starts at the largest one and
        // is cut below.
        if (int ret = kv_alloc_packet2(ctx, pkt, kMaxFrameBytes); ret < 0)
            return ret;
        // The caller may change the bit rate between frames; the mode is looked up again only when
        // it differs.
        if (m_bit_rate != ctx->bit_rate) {
            m_mode = wr::amr_mode_for_bitrate(ctx, ctx->bit_rate, kWbRates);
            m_bit_rate = ctx->bit_rate;
        }
        const int size = E_IF_encode(m_state, m_mode, reinterpret_cast<const int16_t *>(frame->data[0]), pkt->data,
                                     m_dtx);
        if (size <= 0 || size > kMaxFrameBytes) {
            mx_log(ctx, MX_LOG_ERROR, "Error encoding frame\n");
            return MXERROR(EINVAL);
        }
        pkt->size = size;
        // The delay is converted from samples to the time base: with 1/16000, a frame at 320 gets
        // 320 - 80 = 240, and one at 0 gets -80.
        if (frame->pts != MX_NOPTS_VALUE)
            pkt->pts = frame->pts - mx_rescale_q(ctx->delay, MxRational{1, ctx->sample_rate}, ctx->time_base);
        *got_packet = 1;
        return 0;
    }

private:
    void *m_state = nullptr;
    int m_mode = 0;
    // The rate that m_mode was chosen for.
    int m_bit_rate = 0;
    int m_dtx = 0;
    MxFrame m_coded{};
};

using Thunks = wr::Thunks<AmrWbEncContext, AmrWbEncoder>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;

// The option is off by default and takes 0 or 1. The empty entry ends the list.
const MxOption kOptions[] = {
    opt::integer("dtx", "Allow DTX (generate comfort noise)", static_cast<int>(offsetof(AmrWbEncContext, dtx)), 0, 0,
                 1, E | A),
    {},
};

constinit const MxClass kClass = {
    .class_name = "libvo_amrwbenc",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

constexpr int kSampleFmtsS16[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_NONE};

} // namespace

// priv_class ties the option table to the private data, whose layout the offset in that table
// assumes.
constinit MxCodec kv_libvo_amrwbenc_encoder = {
    .name = "libvo_amrwbenc",
    .long_name = "Android VisualOn Adaptive Multi-Rate (AMR) Wide-Band",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_AMR_WB,
    .sample_fmts = kSampleFmtsS16,
    .priv_class = &kClass,
    .priv_data_size = sizeof(AmrWbEncContext),
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};
