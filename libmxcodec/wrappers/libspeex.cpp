// Speex through libspeex: the encoder "libspeex" (narrow, wide and
// ultra-wide band at 8, 16 and 32 kHz, mono or in-band stereo, the stream
// header as extradata) and the decoder "libspeex", which may take several
// frames from one packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <speex/speex.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_header.h>
#include <speex/speex_stereo.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/samplefmt.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

// Both directions keep a bit buffer between calls, so packets and frames need not pair one to one.
// The encoder appends coded frames to its buffer until the configured count is reached and then
// writes one packet; the decoder loads a packet and takes one frame from it per call. Either
// open() picks a libspeex mode, creates the codec state and readies the buffer, and must succeed
// before encoding or decoding starts. The destructors release what open() got to create. Thunk
// aliases connect the two classes to the codec tables at the end.
constexpr int kQp2Lambda = 118;
// The in-band terminator code (Speex manual, "Bit-stream"), 5 bits.
constexpr int kTerminator = 15;
// Bits below which the rest of a packet holds no further frame.
constexpr int kMinFrameBits = 43;
// Bytes of a stream header (the speex_header_to_packet() layout).
constexpr int kHeaderBytes = 80;

class SpeexEncoder;

// The three integers are addressed by offset from the option table, so they are plain fields here
// and not members of the encoder class; open() reads them once.
struct SpeexEncContext {
    const MxClass *mx_class;
    SpeexEncoder *impl;
    int abr;
    int cbr_quality;
    int frames_per_packet;
};

// Gathers frames_per_packet coded frames in m_bits before a packet leaves. m_frames tells how far
// the current packet has got, and m_queue follows the input frames so that the packet can be
// matched to them.
class SpeexEncoder {
public:
    ~SpeexEncoder()
    {
        // open() can return before either resource exists, so each is released only if it was set
        // up.
        if (m_state)
            speex_encoder_destroy(m_state);
        if (m_bits_ready)
            speex_bits_destroy(&m_bits);
    }

    int open(MxCodecContext *ctx, SpeexEncContext &priv)
    {
        if (ctx->channels < 1 || ctx->channels > 2) {
            mx_log(ctx, MX_LOG_ERROR, "Invalid channels (%d). Only stereo and mono are supported\n", ctx->channels);
            return MXERROR(EINVAL);
        }
        const SpeexMode *mode;
        // The sample rate alone selects the mode, and with it the frame size that callers must
        // deliver.
        switch (ctx->sample_rate) {
        case 8000: mode = speex_lib_get_mode(SPEEX_MODEID_NB); break;
        case 16000: mode = speex_lib_get_mode(SPEEX_MODEID_WB); break;
        case 32000: mode = speex_lib_get_mode(SPEEX_MODEID_UWB); break;
        default:
            mx_log(ctx, MX_LOG_ERROR, "Sample rate of %d Hz is not supported. Resample to 8, 16, or 32 kHz.\n",
                   ctx->sample_rate);
            return MXERROR(EINVAL);
        }
        m_state = speex_encoder_init(mode);
        if (!m_state) {
            mx_log(ctx, MX_LOG_ERROR, "Error initializing libspeex\n");
            return -1;
        }
        SpeexHeader header;
        speex_init_header(&header, ctx->sample_rate, ctx->channels, mode);

        // Stays 0 outside VBR and is read again only by the log output below.
        float vbr_quality = 0;
        if (ctx->flags & MX_CODEC_FLAG_QSCALE) {
            int one = 1;
            speex_encoder_ctl(m_state, SPEEX_SET_VBR, &one);
            header.vbr = 1;
            // The scaled quality is divided back to libspeex's 0 to 10 range: a global_quality of
            // 944 gives 944 / 118 = 8.0, while 2000 gives about 16.9 and is clamped to 10.
            vbr_quality = std::clamp(ctx->global_quality / float(kQp2Lambda), 0.f, 10.f);
            speex_encoder_ctl(m_state, SPEEX_SET_VBR_QUALITY, &vbr_quality);
        } else {
            header.bitrate = ctx->bit_rate;
            if (ctx->bit_rate > 0) {
                if (priv.abr) {
                    // libspeex may settle on another rate than the one requested, so the value is
                    // read back into the header, and the stream header and ctx->bit_rate then
                    // report the rate in use. The fixed-rate branch below does the same.
                    speex_encoder_ctl(m_state, SPEEX_SET_ABR, &header.bitrate);
                    speex_encoder_ctl(m_state, SPEEX_GET_ABR, &header.bitrate);
                } else {
                    speex_encoder_ctl(m_state, SPEEX_SET_BITRATE, &header.bitrate);
                    speex_encoder_ctl(m_state, SPEEX_GET_BITRATE, &header.bitrate);
                }
            } else {
                // Without a requested bit rate the quality setting decides, and the resulting rate
                // is queried afterwards.
                speex_encoder_ctl(m_state, SPEEX_SET_QUALITY, &priv.cbr_quality);
                speex_encoder_ctl(m_state, SPEEX_GET_BITRATE, &header.bitrate);
            }
            // The in-band stereo information costs about 800 b/s.
            ctx->bit_rate = header.bitrate + (ctx->channels == 2 ? 800 : 0);
        }
        // A negative level keeps libspeex's own default; a level of 12 is lowered to 10. The value
        // in effect is read back either way.
        if (ctx->compression_level >= 0) {
            int complexity = std::min(ctx->compression_level, 10);
            speex_encoder_ctl(m_state, SPEEX_SET_COMPLEXITY, &complexity);
        }
        speex_encoder_ctl(m_state, SPEEX_GET_COMPLEXITY, &ctx->compression_level);

        // The frame size and the lookahead are stored in ctx before the queue is initialised from
        // it.
        ctx->frame_size = header.frame_size;
        // speex_init_header() does not know the packing, so the count has to be entered before the
        // header is serialised below.
        header.frames_per_packet = priv.frames_per_packet;
        m_frames_per_packet = priv.frames_per_packet;
        speex_encoder_ctl(m_state, SPEEX_GET_LOOKAHEAD, &ctx->delay);
        m_queue.init(ctx);
        speex_bits_init(&m_bits);
        m_bits_ready = true;

        int size = 0;
        char *packet = speex_header_to_packet(&header, &size);
        // The allocation is zeroed and larger than the header, which leaves cleared padding behind
        // the data; extradata_size counts the header bytes alone.
        auto *extradata = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE));
        // Both allocations are tested together so that one failure path releases whichever
        // succeeded. The existing extradata is replaced only after this point.
        if (!packet || !extradata) {
            if (packet)
                speex_header_free(packet);
            mx_free(extradata);
            mx_log(ctx, MX_LOG_ERROR, "memory allocation error\n");
            return MXERROR(ENOMEM);
        }
        std::memcpy(extradata, packet, static_cast<size_t>(size));
        speex_header_free(packet);
        mx_freep(&ctx->extradata);
        ctx->extradata = extradata;
        ctx->extradata_size = size;
        wr::attach_coded_frame(ctx, &m_coded);
        // Room for one interleaved frame, for instance 160 * 2 = 320 values in narrowband stereo.
        // encode() reuses it for every frame.
        m_samples.resize(static_cast<size_t>(ctx->frame_size) * ctx->channels);

        const char *mode_name = header.mode == 0 ? "narrowband"
                              : header.mode == 1 ? "wideband"
                              : header.mode == 2 ? "ultra-wideband"
                                                 : "unknown";
        mx_log(ctx, MX_LOG_DEBUG, "channels: %d\n", ctx->channels);
        mx_log(ctx, MX_LOG_DEBUG, "mode: %s\n", mode_name);
        if (header.vbr) {
            mx_log(ctx, MX_LOG_DEBUG, "rate control: VBR\n");
            mx_log(ctx, MX_LOG_DEBUG, "  quality: %f\n", vbr_quality);
        } else {
            mx_log(ctx, MX_LOG_DEBUG, priv.abr && ctx->bit_rate > 0 ? "rate control: ABR\n" : "rate control: CBR\n");
            mx_log(ctx, MX_LOG_DEBUG, "  bitrate: %d bps\n", ctx->bit_rate);
        }
        mx_log(ctx, MX_LOG_DEBUG, "complexity: %d\n", ctx->compression_level);
        mx_log(ctx, MX_LOG_DEBUG, "frame size: %d samples\n", ctx->frame_size);
        mx_log(ctx, MX_LOG_DEBUG, "frames per packet: %d\n", m_frames_per_packet);
        mx_log(ctx, MX_LOG_DEBUG, "packet size: %d\n", ctx->frame_size * m_frames_per_packet);
        return 0;
    }

    // Adds one frame to the pending packet, or finishes that packet when frame is null. With three
    // frames per packet, the first two calls return 0 with got_packet at 0 and the third delivers
    // the packet.
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        *got_packet = 0;
        if (frame) {
            // The copy below has the fixed size of m_samples, so a frame of another length is
            // refused before it is read.
            if (frame->nb_samples != ctx->frame_size || !frame->data[0])
                return MXERROR(EINVAL);
            // The stereo fold writes into its input: a copy of the frame.
            std::memcpy(m_samples.data(), frame->data[0], m_samples.size() * sizeof(int16_t));
            // The stereo message has to enter the bit buffer ahead of the frame it belongs to. The
            // call also leaves a mono mix at the start of m_samples, which is what
            // speex_encode_int() then codes.
            if (ctx->channels == 2)
                speex_encode_stereo_int(m_samples.data(), ctx->frame_size, &m_bits);
            speex_encode_int(m_state, m_samples.data(), &m_bits);
            m_frames++;
            if (int ret = m_queue.add(frame); ret < 0)
                return ret;
        } else {
            // With nothing pending, a flush yields no packet, which is also how repeated flush
            // calls come to an end.
            if (!m_frames)
                return 0;
            // Missing frames are replaced by terminators: with one frame pending out of three, two
            // codes (10 bits) are added and m_frames reaches 3, so the check below lets the packet
            // out.
            for (; m_frames < m_frames_per_packet; m_frames++)
                speex_bits_pack(&m_bits, kTerminator, 5);
        }
        if (m_frames != m_frames_per_packet)
            return 0;
        m_frames = 0;
        if (int ret = kv_alloc_packet2(ctx, pkt, speex_bits_nbytes(&m_bits)); ret < 0)
            return ret;
        // The allocated size is the upper limit for the write, and the number of bytes really
        // written becomes the packet size.
        pkt->size = speex_bits_write(&m_bits, reinterpret_cast<char *>(pkt->data), pkt->size);
        // Frames accumulate in the buffer until it is reset, so the next packet would otherwise
        // repeat these bits.
        speex_bits_reset(&m_bits);
        // The queue is asked for the duration of a whole packet, for example 3 * 160 = 480 samples
        // per channel.
        m_queue.remove(m_frames_per_packet * ctx->frame_size, pkt);
        *got_packet = 1;
        return 0;
    }

private:
    void *m_state = nullptr;
    SpeexBits m_bits{};
    bool m_bits_ready = false;
    // Frames in m_bits that have not been sent yet; terminators added during a flush count too.
    int m_frames = 0;
    int m_frames_per_packet = 1;
    std::vector<int16_t> m_samples;
    wr::AudioQueue m_queue;
    MxFrame m_coded{};
};

class SpeexDecoder;

struct SpeexDecContext {
    const MxClass *mx_class;
    SpeexDecoder *impl;
};

// Holds the unread bits of the last packet in m_bits, so one packet can serve several decode()
// calls. For stereo, m_stereo carries the balance from the in-band messages to the step that
// expands mono to two channels.
class SpeexDecoder {
public:
    ~SpeexDecoder()
    {
        if (m_state)
            speex_decoder_destroy(m_state);
        if (m_bits_ready)
            speex_bits_destroy(&m_bits);
    }

    int open(MxCodecContext *ctx, SpeexDecContext &)
    {
        const SpeexMode *mode;
        // A complete header overrides the sample rate and channel count already in ctx; shorter
        // extradata is treated as if there were none.
        if (ctx->extradata && ctx->extradata_size >= kHeaderBytes) {
            SpeexHeader *header =
                speex_packet_to_header(reinterpret_cast<char *>(ctx->extradata), ctx->extradata_size);
            if (!header) {
                // The reader refuses a mode number that names no mode (the
                // 32-bit little-endian field at byte 40).
                const int32_t mode_id = static_cast<int32_t>(MX_RL32(ctx->extradata + 40));
                mx_log(ctx, MX_LOG_ERROR, "Unknown Speex mode %d", mode_id);
                return MXERROR_INVALIDDATA;
            }
            ctx->sample_rate = header->rate;
            ctx->channels = header->nb_channels;
            // Copied out because the header is freed before the mode is looked up.
            const int mode_id = header->mode;
            speex_header_free(header);
            mode = mode_id >= 0 && mode_id < SPEEX_NB_MODES ? speex_lib_get_mode(mode_id) : nullptr;
            if (!mode) {
                mx_log(ctx, MX_LOG_ERROR, "Unknown Speex mode %d", mode_id);
                return MXERROR_INVALIDDATA;
            }
        } else {
            mx_log(ctx, MX_LOG_INFO, "Missing Speex header, assuming defaults.\n");
            // The rate picks the nearest band: 0 and 8000 give narrowband, 11025 and 16000
            // wideband, 44100 ultra-wideband.
            if (ctx->sample_rate <= 8000)
                mode = speex_lib_get_mode(SPEEX_MODEID_NB);
            else if (ctx->sample_rate > 16000)
                mode = speex_lib_get_mode(SPEEX_MODEID_UWB);
            else
                mode = speex_lib_get_mode(SPEEX_MODEID_WB);
        }
        // A header's channel count outside 1..2 would size the frames wrong.
        if (ctx->channels > 2 || ctx->channels < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Only stereo and mono are supported.\n");
            return MXERROR(EINVAL);
        }
        // Zero channels means that no count was given, and mono is assumed.
        if (!ctx->channels)
            ctx->channels = 1;
        // An absent rate takes the nominal one of the chosen mode, so a missing header and a rate
        // of 0 end up as narrowband at 8000 Hz.
        if (ctx->sample_rate <= 0)
            ctx->sample_rate = mode->modeID == SPEEX_MODEID_NB ? 8000 : mode->modeID == SPEEX_MODEID_WB ? 16000 : 32000;
        speex_bits_init(&m_bits);
        m_bits_ready = true;
        m_state = speex_decoder_init(mode);
        if (!m_state) {
            mx_log(ctx, MX_LOG_ERROR, "Error initializing libspeex decoder.\n");
            return -1;
        }
        // The decoder writes the frames of its mode whatever a header says.
        speex_decoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &m_frame_size);
        ctx->frame_size = m_frame_size;
        // While decoding a frame, libspeex calls this handler for each stereo message it meets,
        // and the handler updates m_stereo. The decoder state keeps that pointer, so this object
        // must stay at the same address while the state lives.
        if (ctx->channels == 2) {
            m_callback.callback_id = SPEEX_INBAND_STEREO;
            m_callback.func = speex_std_stereo_request_handler;
            m_callback.data = &m_stereo;
            speex_decoder_ctl(m_state, SPEEX_SET_HANDLER, &m_callback);
        }
        ctx->sample_fmt = MX_SAMPLE_FMT_S16;
        return 0;
    }

    // Returns the number of packet bytes used, which is 0 when the frame came from bits left by an
    // earlier packet. The caller then has to offer the same packet again, since it has not been
    // read.
    int decode(MxCodecContext *ctx, void *out, int *got_frame, MxPacket *pkt)
    {
        *got_frame = 0;
        int consumed = 0;
        // Encoder padding stays below this limit: at most 7 terminators of 5 bits plus 7 bits of
        // byte alignment make 42, so they are not taken for another frame.
        if (speex_bits_remaining(&m_bits) < kMinFrameBits) {
            // An empty packet drains the decoder: leftover frames still come out above this limit,
            // and after them the result is 0 with no frame.
            if (!pkt->data || pkt->size <= 0)
                return pkt->size > 0 ? pkt->size : 0;
            // Loading replaces the buffer contents, so the few bits left over are dropped. The
            // whole packet counts as consumed now, although later calls may still draw frames from
            // it.
            speex_bits_read_from(&m_bits, reinterpret_cast<char *>(pkt->data), pkt->size);
            consumed = pkt->size;
        }
        // Set before get_buffer(), which receives the frame as its description of what is needed.
        m_frame.nb_samples = m_frame_size;
        if (int ret = ctx->get_buffer(ctx, &m_frame); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
            return ret;
        }
        auto *output = reinterpret_cast<spx_int16_t *>(m_frame.data[0]);
        const int ret = speex_decode_int(m_state, &m_bits, output);
        if (ret <= -2) {
            mx_log(ctx, MX_LOG_ERROR, "Error decoding Speex frame.\n");
            return MXERROR_INVALIDDATA;
        }
        // The decoder has written m_frame_size mono samples; this expands them in place to
        // interleaved pairs, so 160 values become 320 and the buffer must hold both channels.
        if (ctx->channels == 2)
            speex_decode_stereo_int(output, m_frame_size, &m_stereo);
        *static_cast<MxFrame *>(out) = m_frame;
        *got_frame = 1;
        return consumed;
    }

private:
    void *m_state = nullptr;
    SpeexBits m_bits{};
    bool m_bits_ready = false;
    int m_frame_size = 0;
    // Starts from libspeex's neutral state, which applies until the first stereo message arrives.
    SpeexStereoState m_stereo = SPEEX_STEREO_STATE_INIT;
    SpeexCallback m_callback{};
    MxFrame m_frame{};
};

using EncThunks = wr::Thunks<SpeexEncContext, SpeexEncoder>;
using DecThunks = wr::Thunks<SpeexDecContext, SpeexDecoder>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;

// Turns a field name into its offset within the encoder context, which is how an option finds the
// integer it sets.
#define OFF(field) static_cast<int>(offsetof(SpeexEncContext, field))

// The limits here are what open() relies on, as it does not check these values again: at least one
// frame per packet, and a quality within libspeex's scale. An empty entry ends the table.
const MxOption kOptions[] = {
    opt::integer("abr", "Use average bit rate", OFF(abr), 0, 0, 1, E | A),
    opt::integer("cbr_quality", "Set quality value (0 to 10) for CBR", OFF(cbr_quality), 8, 0, 10, E | A),
    opt::integer("frames_per_packet", "Number of frames to encode in each packet", OFF(frames_per_packet), 1, 1, 8,
                 E | A),
    {},
};

#undef OFF

constinit const MxClass kSpeexClass = {
    .class_name = "libspeex",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

// A default bit rate of 0 makes open() use cbr_quality unless the user asks for a rate.
constexpr MxCodecDefault kSpeexDefaults[] = {{"b", "0"}, {"compression_level", "3"}, {nullptr, nullptr}};
constexpr int kSampleFmtsS16[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_NONE};
// Must agree with the switch in the encoder's open(), which rejects other rates; the 0 ends the
// list.
constexpr int kSampleRates[] = {8000, 16000, 32000, 0};
constexpr uint64_t kLayouts[] = {0x4, 0x3, 0}; // mono, stereo

} // namespace

// The delay capability matches encode(), which holds back frames and needs calls with a null frame
// at the end to release a partly filled packet.
constinit MxCodec kv_libspeex_encoder = {
    .name = "libspeex",
    .long_name = "libspeex Speex",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_SPEEX,
    .capabilities = MX_CODEC_CAP_DELAY,
    .supported_samplerates = kSampleRates,
    .sample_fmts = kSampleFmtsS16,
    .channel_layouts = kLayouts,
    .priv_class = &kSpeexClass,
    .priv_data_size = sizeof(SpeexEncContext),
    .defaults = kSpeexDefaults,
    .init = EncThunks::init,
    .encode2 = EncThunks::encode,
    .close = EncThunks::close,
};

// The subframe capability matches decode() returning 0 bytes used while earlier bits last, and the
// delay capability matches its draining with empty packets. Without them, frames left in the
// buffer could be lost.
constinit MxCodec kv_libspeex_decoder = {
    .name = "libspeex",
    .long_name = "libspeex Speex",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_SPEEX,
    .capabilities = MX_CODEC_CAP_SUBFRAMES | MX_CODEC_CAP_DELAY | MX_CODEC_CAP_DR1,
    .priv_data_size = sizeof(SpeexDecContext),
    .init = DecThunks::init,
    .decode = DecThunks::decode,
    .close = DecThunks::close,
};
