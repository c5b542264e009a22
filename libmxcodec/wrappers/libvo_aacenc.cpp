// AAC-LC encoding through vo-aacenc: "libvo_aacenc", 1024 samples per
// packet, ADTS frames unless the stream takes a global header (then the
// AudioSpecificConfig of ISO/IEC 14496-3 1.6.2.1 becomes extradata). The
// encoder runs 1600 samples behind; draining feeds it up to two frames of
// silence.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

extern "C" {
#include <vo-aacenc/voAAC.h>
#include <vo-aacenc/voMem.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

namespace wr = kv::wrapper;

// Samples per channel in one AAC-LC frame; each call to the library gets exactly this many.
constexpr int kFrameSize = 1024;
constexpr int kDelay = 1600;
// One frame of 1024 cannot cover the delay of 1600 samples, but two give 2048.
constexpr int kFlushFrames = 2;
// A short last frame of fewer samples than this is covered by one flush
// frame less.
constexpr int kShortLastFrame = 576;

// The sampling frequencies of the MPEG-4 audio sampling-frequency index
// (ISO/IEC 14496-3 table 1.18).
constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350};

// The library allocates through the framework's allocator.
VO_U32 VO_API mem_alloc(VO_S32, VO_MEM_INFO *info)
{
    // The library judges the allocation by the return code, so a null buffer must be reported as
    // out of memory.
    info->VBuffer = mx_malloc(info->Size);
    return info->VBuffer ? 0 : VO_ERR_OUTOF_MEMORY;
}
VO_U32 VO_API mem_free(VO_S32, VO_PTR p)
{
    mx_free(p);
    return 0;
}
VO_U32 VO_API mem_set(VO_S32, VO_PTR p, VO_U8 value, VO_U32 size)
{
    std::memset(p, value, size);
    return 0;
}
VO_U32 VO_API mem_copy(VO_S32, VO_PTR dst, VO_PTR src, VO_U32 size)
{
    std::memcpy(dst, src, size);
    return 0;
}
VO_U32 VO_API mem_check(VO_S32, VO_PTR, VO_U32)
{
    // No checking is done; the table just needs an entry, and 0 reports success.
    return 0;
}
VO_S32 VO_API mem_move(VO_S32, VO_PTR dst, VO_PTR src, VO_U32 size)
{
    std::memmove(dst, src, size);
    return 0;
}

class AacEncoder;

// Plain private data; the encoder object with its destructor hangs off impl.
struct AacContext {
    const MxClass *mx_class;
    AacEncoder *impl;
};

// Drives one vo-aacenc instance with full frames of interleaved 16-bit samples. m_end_buffer
// stands in whenever the caller has fewer: first for a short last frame, then for the silence that
// pushes out the delayed samples.
class AacEncoder {
public:
    ~AacEncoder()
    {
        // Uninit frees through m_mem, which is still alive because members are destroyed after
        // this body.
        if (m_handle)
            m_api.Uninit(m_handle);
    }

    int open(MxCodecContext *ctx, AacContext &)
    {
        wr::attach_coded_frame(ctx, &m_coded);
        ctx->frame_size = kFrameSize;
        ctx->delay = kDelay;
        m_flush_frames = kFlushFrames;
        m_queue.init(ctx);
        // Holds one interleaved frame, 2048 values for stereo, all zero. Taking at least one
        // channel keeps it from being empty.
        m_end_buffer.assign(static_cast<size_t>(kFrameSize) * std::max(ctx->channels, 1), 0);

        voGetAACEncAPI(&m_api);
        // The library keeps the address of this table for its later allocations and frees, so it
        // has to be a member and not a local.
        m_mem = VO_MEM_OPERATOR{mem_alloc, mem_free, mem_set, mem_copy, mem_check, mem_move};
        VO_CODEC_INIT_USERDATA user{};
        user.memflag = VO_IMF_USERMEMOPERATOR;
        user.memData = &m_mem;
        if (m_api.Init(&m_handle, VO_AUDIO_CodingAAC, &user) != VO_ERR_NONE || !m_handle) {
            // Clearing the handle keeps the destructor from calling Uninit on an instance that was
            // never set up.
            m_handle = nullptr;
            return MXERROR(ENOMEM);
        }
        AACENC_PARAM params{};
        params.sampleRate = ctx->sample_rate;
        params.bitRate = ctx->bit_rate;
        params.nChannels = static_cast<short>(ctx->channels);
        // With a global header the decoder gets its configuration from extradata, so the packets
        // carry no ADTS headers.
        params.adtsUsed = !(ctx->flags & MX_CODEC_FLAG_GLOBAL_HEADER);
        if (m_api.SetParam(m_handle, VO_PID_AAC_ENCPARAM, &params) != VO_ERR_NONE) {
            mx_log(ctx, MX_LOG_ERROR, "Unable to set encoding parameters\n");
            return MXERROR(EINVAL);
        }
        // The position in the table is the index that the configuration below stores. A rate
        // outside the table cannot be expressed and is refused, even without a global header.
        int index = -1;
        for (int i = 0; i < static_cast<int>(std::size(kSampleRates)); i++)
            if (ctx->sample_rate == kSampleRates[i])
                index = i;
        if (index < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Unsupported sample rate %d\n", ctx->sample_rate);
            return MXERROR(ENOSYS);
        }
        if (ctx->flags & MX_CODEC_FLAG_GLOBAL_HEADER) {
            // AudioSpecificConfig: object type 2 (AAC LC, 5 bits), the
            // frequency index (4 bits), the channel configuration (4 bits).
            auto *p = static_cast<uint8_t *>(mx_mallocz(2 + MX_INPUT_BUFFER_PADDING_SIZE));
            if (!p)
                return MXERROR(ENOMEM);
            // 44100 Hz has index 4, so stereo gives 0x10 | 2 = 0x12 and then 0 | 2 << 3 = 0x10.
            // The index is split, three bits here and its lowest bit at the top of the next byte.
            p[0] = static_cast<uint8_t>(0x10 | index >> 1);
            p[1] = static_cast<uint8_t>((index & 1) << 7 | ctx->channels << 3);
            mx_freep(&ctx->extradata);
            ctx->extradata = p;
            ctx->extradata_size = 2;
        }
        return 0;
    }

    // One call gives one packet, for a frame or for a step of the draining. A null frame that
    // yields no packet means the draining is over.
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        *got_packet = 0;
        const int channels = ctx->channels;
        const uint8_t *samples;
        if (frame) {
            // A longer frame would overrun both the end buffer and the fixed input length.
            if (frame->nb_samples > kFrameSize || frame->nb_samples < 0 || !frame->data[0])
                return MXERROR(EINVAL);
            if (frame->nb_samples < kFrameSize) {
                // The samples behind the copied ones are still zero from open, which pads the
                // frame with silence. This holds because only the last frame may be short.
                std::memcpy(m_end_buffer.data(), frame->data[0],
                            static_cast<size_t>(frame->nb_samples) * channels * sizeof(int16_t));
                m_last_samples = frame->nb_samples;
                samples = reinterpret_cast<const uint8_t *>(m_end_buffer.data());
            } else {
                samples = frame->data[0];
            }
            if (int ret = m_queue.add(frame); ret < 0)
                return ret;
        } else {
            if (m_flush_frames <= 0)
                return 0;
            // A last frame of 300 samples has 724 of silence behind it, and one flush frame makes
            // that 1748, more than the delay. Resetting the count applies the reduction only once.
            if (m_last_samples > 0 && m_last_samples < kShortLastFrame) {
                m_last_samples = 0;
                m_flush_frames--;
            }
            m_flush_frames--;
            // Every flush frame is silence, whatever a short last frame
            // left in the buffer.
            std::fill(m_end_buffer.begin(), m_end_buffer.end(), 0);
            samples = reinterpret_cast<const uint8_t *>(m_end_buffer.data());
        }

        // An AAC frame may take up to 6144 bits, or 768 bytes, per channel. The floor of 8192
        // decides for up to ten channels.
        if (int ret = kv_alloc_packet2(ctx, pkt, std::max(8192, 768 * channels)); ret < 0)
            return ret;
        VO_CODECBUFFER input{};
        VO_CODECBUFFER output{};
        VO_AUDIO_OUTPUTINFO info{};
        input.Buffer = const_cast<uint8_t *>(samples);
        // Length in bytes and always a whole frame: 2 * 2 * 1024 = 4096 for stereo.
        input.Length = static_cast<VO_U32>(2 * channels * kFrameSize);
        output.Buffer = pkt->data;
        output.Length = static_cast<VO_U32>(pkt->size);
        m_api.SetInputData(m_handle, &input);
        if (m_api.GetOutputData(m_handle, &output, &info) != VO_ERR_NONE) {
            mx_log(ctx, MX_LOG_ERROR, "Unable to encode frame\n");
            return MXERROR(EINVAL);
        }
        // The packet was allocated for the worst case and is cut to what the encoder wrote.
        pkt->size = static_cast<int>(output.Length);
        m_queue.remove(kFrameSize, pkt);
        *got_packet = 1;
        return 0;
    }

private:
    VO_AUDIO_CODECAPI m_api{};
    VO_MEM_OPERATOR m_mem{};
    VO_HANDLE m_handle = nullptr;
    // Silent frames still to be fed while draining.
    int m_flush_frames = 0;
    // Size of a short last frame, or 0 if there was none or it has been accounted for.
    int m_last_samples = 0;
    std::vector<int16_t> m_end_buffer;
    wr::AudioQueue m_queue;
    MxFrame m_coded{};
};

using Thunks = wr::Thunks<AacContext, AacEncoder>;

// Interleaved 16-bit is what encode assumes when it computes its byte counts.
constexpr int kSampleFmtsS16[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_NONE};
constexpr int kSupportedRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350,  0};

} // namespace

// The small-last-frame capability matches the padding in encode, and the delay capability matches
// its draining.
constinit MxCodec kv_libvo_aacenc_encoder = {
    .name = "libvo_aacenc",
    .long_name = "Android VisualOn AAC",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_AAC,
    .capabilities = MX_CODEC_CAP_DELAY | MX_CODEC_CAP_SMALL_LAST_FRAME,
    .supported_samplerates = kSupportedRates,
    .sample_fmts = kSampleFmtsS16,
    .priv_data_size = sizeof(AacContext),
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};
