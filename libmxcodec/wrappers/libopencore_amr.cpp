// AMR through opencore-amr: the narrow-band encoder and decoder
// "libopencore_amrnb" and the wide-band decoder "libopencore_amrwb". Packets
// are single frames in the storage format of RFC 4867 section 5.3 (a
// table-of-contents byte whose bits 3..6 give the frame type).
#include <cstdint>
#include <cstring>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/samplefmt.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

constexpr int kNbFrameSamples = 160;
// Samples by which the encoder's output lags its input. encode() uses it to decide whether the end
// of the stream needs one more frame.
constexpr int kNbDelay = 50;
constexpr int kWbFrameSamples = 320;
// Speech bytes after the table-of-contents byte, by frame type (3GPP TS
// 26.101 table 1a for narrow band, TS 26.201 table 2 for wide band).
constexpr uint8_t kNbFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
// Both tables have 16 entries so that a 4-bit frame type cannot index past the end. A type with 0
// speech bytes consists of its table-of-contents byte alone.
constexpr uint8_t kWbFrameBytes[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 5, 0, 0, 0, 0, 0};
// Listed in the order of the library's Mode values, from 4750 as mode 0 to 12200 as mode 7.
constexpr int kNbRates[] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};

class AmrNbEncoder;

// The dtx option is written into this block by its offset and read once, when the encoder opens.
struct AmrNbEncContext {
    const MxClass *mx_class;
    AmrNbEncoder *impl;
    int dtx;
};

// Encodes one 160-sample frame per call. The queue takes in the frames given and is drained by
// each packet made, and m_finished records that no further silent frame is owed at the end of the
// stream.
class AmrNbEncoder {
public:
    ~AmrNbEncoder()
    {
        if (m_state)
            Encoder_Interface_exit(m_state);
    }

    int open(MxCodecContext *ctx, AmrNbEncContext &priv)
    {
        if (ctx->sample_rate != 8000) {
            mx_log(ctx, MX_LOG_ERROR, "Only 8000Hz sample rate supported\n");
            return MXERROR(ENOSYS);
        }
        if (ctx->channels != 1) {
            mx_log(ctx, MX_LOG_ERROR, "Only mono supported\n");
            return MXERROR(ENOSYS);
        }
        ctx->frame_size = kNbFrameSamples;
        ctx->delay = kNbDelay;
        m_queue.init(ctx);
        wr::attach_coded_frame(ctx, &m_coded);
        // DTX is fixed at this point: a later change of the option does not reach the running
        // encoder.
        m_state = Encoder_Interface_init(priv.dtx);
        if (!m_state) {
            mx_log(ctx, MX_LOG_ERROR, "Encoder_Interface_init error\n");
            return -1;
        }
        // The rate is remembered beside the mode so that encode() can tell when the caller has
        // changed it.
        m_mode = wr::amr_mode_for_bitrate(ctx, ctx->bit_rate, kNbRates);
        m_bit_rate = ctx->bit_rate;
        return 0;
    }

    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        *got_packet = 0;
        // The bit rate may change between frames, since the library takes the mode anew with every
        // call. The lookup is repeated only after a change.
        if (m_bit_rate != ctx->bit_rate) {
            m_mode = wr::amr_mode_for_bitrate(ctx, ctx->bit_rate, kNbRates);
            m_bit_rate = ctx->bit_rate;
        }
        // Zeroed in full: a short frame is thereby padded with silence, and a null frame becomes a
        // silent one.
        int16_t samples[kNbFrameSamples] = {};
        if (frame) {
            // The count sizes the memcpy below, so anything above 160 would overrun the array and
            // a negative one would turn into a huge size.
            if (frame->nb_samples > kNbFrameSamples || frame->nb_samples < 0 || !frame->data[0])
                return MXERROR(EINVAL);
            std::memcpy(samples, frame->data[0], static_cast<size_t>(frame->nb_samples) * sizeof(int16_t));
            // A last frame that ends before the delay is covered needs no
            // further silent frame.
            if (frame->nb_samples < kNbFrameSamples - kNbDelay)
                m_finished = true;
            if (int ret = m_queue.add(frame); ret < 0)
                return ret;
        } else {
            // The encoder still holds 50 samples when the input ends, and one silent frame pushes
            // them out. After a full last frame 160 + 50 = 210 samples need a second packet; after
            // one of 100 samples 150 fit into the first, so m_finished is already set and nothing
            // more comes out. Further null frames also end here.
            if (m_finished)
                return 0;
            m_finished = true;
        }
        // Room for the largest frame: the table-of-contents byte plus 31 speech bytes at 12200
        // bps. The size is cut to the bytes written once the frame is encoded.
        if (int ret = kv_alloc_packet2(ctx, pkt, 32); ret < 0)
            return ret;
        const int written =
            Encoder_Interface_Encode(m_state, static_cast<Mode>(m_mode), samples, pkt->data, 0);
        if (written <= 0 || written > 32)
            return MXERROR(EINVAL);
        pkt->size = written;
        // Takes a full frame off the queue even if the input was short or silent and fewer samples
        // were added.
        m_queue.remove(kNbFrameSamples, pkt);
        *got_packet = 1;
        return 0;
    }

private:
    void *m_state = nullptr;
    int m_mode = 0;
    int m_bit_rate = 0;
    bool m_finished = false;
    wr::AudioQueue m_queue;
    MxFrame m_coded{};
};

// The decoders of both bands: the frame type's size check, then the
// library's decode of one frame.
template <bool Wide> class AmrDecoder {
public:
    static constexpr int kSamples = Wide ? kWbFrameSamples : kNbFrameSamples;

    ~AmrDecoder()
    {
        if (m_state) {
            // Each band has its own library functions behind the same untyped handle, so opening,
            // decoding and closing must all choose by Wide.
            if constexpr (Wide)
                D_IF_exit(m_state);
            else
                Decoder_Interface_exit(m_state);
        }
    }

    template <typename Priv> int open(MxCodecContext *ctx, Priv &)
    {
        // Fills in what the caller left at 0. A rate that is already set is not compared with the
        // band's own.
        if (!ctx->sample_rate)
            ctx->sample_rate = Wide ? 16000 : 8000;
        if (!ctx->channels)
            ctx->channels = 1;
        if (ctx->channels > 1) {
            mx_log(ctx, MX_LOG_ERROR, Wide ? "amr_wb: multichannel decoding not supported\n"
                                           : "amr_nb: multichannel decoding not supported\n");
            return MXERROR(ENOSYS);
        }
        if constexpr (Wide)
            m_state = D_IF_init();
        else
            m_state = Decoder_Interface_init();
        if (!m_state) {
            mx_log(ctx, MX_LOG_ERROR, "Decoder_Interface_init error\n");
            return -1;
        }
        ctx->sample_fmt = MX_SAMPLE_FMT_S16;
        return 0;
    }

    int decode(MxCodecContext *ctx, void *out, int *got_frame, MxPacket *pkt)
    {
        *got_frame = 0;
        // The frame type is read from the first byte, so an empty packet has to be turned away
        // beforehand.
        if (pkt->size < 1) {
            mx_log(ctx, MX_LOG_ERROR, "amr frame too short (%u, should be %u)\n", 0u, 1u);
            return MXERROR_INVALIDDATA;
        }
        m_frame.nb_samples = kSamples;
        if (int ret = ctx->get_buffer(ctx, &m_frame); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
            return ret;
        }
        // For example, a first byte of 0x3C gives (0x3C >> 3) & 0x0F = 7, which in narrow band
        // needs 1 + 31 = 32 bytes; 0x44 gives 8, which in wide band needs 1 + 60 = 61.
        const unsigned mode = (pkt->data[0] >> 3) & 0x0F;
        const unsigned needed = 1u + (Wide ? kWbFrameBytes[mode] : kNbFrameBytes[mode]);
        // The library is not told the packet's size and reads as much as the frame type implies,
        // so the length must be checked here.
        if (static_cast<unsigned>(pkt->size) < needed) {
            mx_log(ctx, MX_LOG_ERROR, "amr frame too short (%u, should be %u)\n", static_cast<unsigned>(pkt->size),
                   needed);
            return MXERROR_INVALIDDATA;
        }
        // The last argument of both decode calls is the bad-frame flag; 0 declares the frame
        // intact.
        auto *samples = reinterpret_cast<short *>(m_frame.data[0]);
        if constexpr (Wide)
            D_IF_decode(m_state, pkt->data, samples, 0);
        else
            Decoder_Interface_Decode(m_state, pkt->data, samples, 0);
        *static_cast<MxFrame *>(out) = m_frame;
        *got_frame = 1;
        // The length of the one frame decoded, which can be less than the packet.
        return static_cast<int>(needed);
    }

private:
    void *m_state = nullptr;
    MxFrame m_frame{};
};

struct AmrNbDecContext {
    const MxClass *mx_class;
    AmrDecoder<false> *impl;
};
struct AmrWbDecContext {
    const MxClass *mx_class;
    AmrDecoder<true> *impl;
};

using NbEncThunks = wr::Thunks<AmrNbEncContext, AmrNbEncoder>;
using NbDecThunks = wr::Thunks<AmrNbDecContext, AmrDecoder<false>>;
using WbDecThunks = wr::Thunks<AmrWbDecContext, AmrDecoder<true>>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;

// Off by default. The empty entry ends the list.
const MxOption kNbOptions[] = {
    opt::integer("dtx", "Allow DTX (generate comfort noise)", static_cast<int>(offsetof(AmrNbEncContext, dtx)), 0, 0,
                 1, E | A),
    {},
};

constinit const MxClass kNbClass = {
    .class_name = "libopencore_amrnb",
    .item_name = mx_default_item_name,
    .options = kNbOptions,
    .version = MX_CLASS_VERSION,
};

constexpr int kSampleFmtsS16[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_NONE};

} // namespace

// The delay capability belongs to the null-frame path of encode(), the small-last-frame one to its
// padding of short frames.
constinit MxCodec kv_libopencore_amrnb_encoder = {
    .name = "libopencore_amrnb",
    .long_name = "OpenCORE Adaptive Multi-Rate (AMR) Narrow-Band",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_AMR_NB,
    .capabilities = MX_CODEC_CAP_DELAY | MX_CODEC_CAP_SMALL_LAST_FRAME,
    .sample_fmts = kSampleFmtsS16,
    .priv_class = &kNbClass,
    .priv_data_size = sizeof(AmrNbEncContext),
    .init = NbEncThunks::init,
    .encode2 = NbEncThunks::encode,
    .close = NbEncThunks::close,
};

constinit MxCodec kv_libopencore_amrnb_decoder = {
    .name = "libopencore_amrnb",
    .long_name = "OpenCORE Adaptive Multi-Rate (AMR) Narrow-Band",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_AMR_NB,
    .capabilities = MX_CODEC_CAP_DR1,
    .priv_data_size = sizeof(AmrNbDecContext),
    .init = NbDecThunks::init,
    .decode = NbDecThunks::decode,
    .close = NbDecThunks::close,
};

constinit MxCodec kv_libopencore_amrwb_decoder = {
    .name = "libopencore_amrwb",
    .long_name = "OpenCORE Adaptive Multi-Rate (AMR) Wide-Band",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_AMR_WB,
    .capabilities = MX_CODEC_CAP_DR1,
    .priv_data_size = sizeof(AmrWbDecContext),
    .init = WbDecThunks::init,
    .decode = WbDecThunks::decode,
    .close = WbDecThunks::close,
};
