// What every wrapper around an outside codec library shares: the private
// block that owns the library state, the C callbacks generated from it, the
// checks of the input, the packet built from the library's output units, the
// coded picture, the audio frame queue and the forwarding of library
// messages. Internal to the codec layer; C++ only.
#ifndef LIBMXCODEC_WRAPPERS_WRAPPER_INTERNAL_H
#define LIBMXCODEC_WRAPPERS_WRAPPER_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "libmxcodec/audio_frame_queue.h"
#include "libmxcodec/codec.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"

namespace kv::wrapper {

/**
 * The framework level of a library's message level: levels[i] is the level of
 * library level first + i; a level outside the table gives MX_LOG_QUIET (the
 * message is dropped).
 */
int map_log_level(int library_level, int first, std::span<const int> levels);

/**
 * Forwards one library message to the framework log with the codec context
 * as log context; a level of MX_LOG_QUIET drops it.
 */
void forward_log(MxCodecContext *ctx, int level, const char *fmt, va_list vl);

/**
 * Refuses a picture that does not match what the encoder was opened with: a
 * size or pixel format that the frame sets (non-zero size, format other than
 * -1) and that differs from the context's. The library would read the planes
 * with the geometry of the open. Also refuses a frame without its planes.
 * @return 0, or MXERROR(EINVAL) after an error message
 */
int check_video_frame(MxCodecContext *ctx, const MxFrame *frame, int nb_planes);

/** One output unit of a library call, copied into the packet in turn. */
using Unit = std::span<const uint8_t>;

/**
 * Collects the units of one library call into one packet obtained with
 * kv_alloc_packet2(), in order.
 * @return 0 or a negative code (total above the packet limit: EINVAL)
 */
int output_units(MxCodecContext *ctx, MxPacket *pkt, std::span<const Unit> units);

/**
 * The AMR mode of a bit rate: the index of the rate in rates that equals it,
 * silently, else of the nearest one (the first of equally near ones), with a
 * warning that lists the rates.
 */
int amr_mode_for_bitrate(MxCodecContext *ctx, int bit_rate, std::span<const int> rates);

/** Resets frame to the defaults and makes it the context's coded_frame. */
void attach_coded_frame(MxCodecContext *ctx, MxFrame *frame);

/**
 * The MxAudioFrameQueue of an audio encoder with delay, closed with its
 * owner. Each packet takes its pts and duration from the samples it holds.
 */
class AudioQueue {
public:
    AudioQueue() = default;
    ~AudioQueue() { close(); }
    AudioQueue(const AudioQueue &) = delete;
    AudioQueue &operator=(const AudioQueue &) = delete;

    /** Starts the queue; ctx->delay samples are charged to the first frame. */
    void init(MxCodecContext *ctx)
    {
        kv_af_queue_init(ctx, &m_queue);
        m_open = true;
    }
    /** @return 0 or MXERROR(ENOMEM) */
    int add(const MxFrame *frame) { return kv_af_queue_add(&m_queue, frame); }
    /** Sets pkt's pts and duration from the next nb_samples samples. */
    void remove(int nb_samples, MxPacket *pkt)
    {
        kv_af_queue_remove(&m_queue, nb_samples, &pkt->pts, &pkt->duration);
    }
    bool empty() const { return m_queue.frame_count == 0; }
    void close()
    {
        if (m_open)
            kv_af_queue_close(&m_queue);
        m_open = false;
    }

private:
    MxAudioFrameQueue m_queue{};
    bool m_open = false;
};

/**
 * The private block of a wrapper: the option class pointer first (the
 * option system writes the private option fields that follow it through
 * offsets), then the owned library state. Priv is a standard-layout record
 * whose first two members are `const MxClass *mx_class` and `Impl *impl`.
 *
 * Impl is built by init in a local owner and kept only when its open()
 * succeeds, so a failed open leaves nothing behind (the framework frees the
 * private block without calling close). Impl provides
 *   int open(MxCodecContext *ctx, Priv &priv);
 * and, by kind,
 *   int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);
 *   int decode(MxCodecContext *ctx, void *out, int *got_output, MxPacket *pkt);
 * its destructor releasing everything the library holds.
 */
template <typename Priv, typename Impl> struct Thunks {
    static_assert(std::is_standard_layout_v<Priv>, "options address the private block by offset");

    static Priv &priv(MxCodecContext *ctx) { return *static_cast<Priv *>(ctx->priv_data); }

    static int init(MxCodecContext *ctx) noexcept
    {
        try {
            auto impl = std::make_unique<Impl>();
            if (int ret = impl->open(ctx, priv(ctx)); ret < 0)
                return ret;
            priv(ctx).impl = impl.release();
            return 0;
        } catch (const std::bad_alloc &) {
            return MXERROR(ENOMEM);
        }
    }

    static int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet) noexcept
    {
        Impl *impl = priv(ctx).impl;
        if (!impl)
            return MXERROR(EINVAL);
        try {
            return impl->encode(ctx, pkt, frame, got_packet);
        } catch (const std::bad_alloc &) {
            return MXERROR(ENOMEM);
        }
    }

    static int decode(MxCodecContext *ctx, void *out, int *got_output, MxPacket *pkt) noexcept
    {
        Impl *impl = priv(ctx).impl;
        if (!impl)
            return MXERROR(EINVAL);
        try {
            return impl->decode(ctx, out, got_output, pkt);
        } catch (const std::bad_alloc &) {
            return MXERROR(ENOMEM);
        }
    }

    static int close(MxCodecContext *ctx) noexcept
    {
        delete priv(ctx).impl;
        priv(ctx).impl = nullptr;
        return 0;
    }
};

} // namespace kv::wrapper

#endif
