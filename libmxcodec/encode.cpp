/* The encode calls: pictures, sound and subtitles in, packets out. Encoders
 * write into the context's growing byte buffer (or a caller's buffer), and
 * the calls hand out a packet that owns a copy. */
#include <climits>
#include <cstdint>
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

// Runs a codec's encode callback on one frame and settles who owns the resulting bytes. The audio
// and video calls remember the caller's packet, check the frame, call encode2 and pass the result
// through take_output, which detaches it from the context's byte buffer before a later call can
// reuse that memory. kv_alloc_packet2 is where that buffer gets attached to a packet. The older
// buffer-based calls wrap the caller's memory in a packet and go through the newer ones, while
// subtitles go straight to their own callback. The context carries the byte buffer, frame_number,
// last_audio_frame and sample_count from call to call.
bool is_encoder_of(const MxCodecContext *ctx, MxMediaType type)
{
    return ctx && ctx->codec && ctx->internal && ctx->codec->type == type && ctx->codec->encode2;
}

/** Frees side data an encoder attached and the payload, and initialises pkt. */
void discard_packet(MxPacket *pkt)
{
    // Freeing comes before mx_init_packet, which resets the fields that say what the packet still
    // owns.
    if (!pkt->destruct)
        kv_packet_free_side_data(pkt);
    mx_free_packet(pkt);
    mx_init_packet(pkt);
}

enum class Output { Ok, TooSmall, NoMemory };

/**
 * Moves encoder output out of the context's byte buffer: into the caller's
 * buffer when one was given (user), else into a packet that owns a copy.
 * @param needs_realloc cleared when the payload was the byte buffer
 */
Output take_output(MxCodecContext *ctx, MxPacket *pkt, const MxPacket &user, bool &needs_realloc)
{
    // A payload elsewhere needs no copy: the encoder allocated it or wrote straight into the
    // caller's buffer. A packet without payload also leaves here.
    if (!pkt->data || pkt->data != ctx->internal->byte_buffer)
        return Output::Ok;
    // Cleared for both destinations, so trim_payload only sees a payload that is not the byte
    // buffer, from a call where the caller gave none.
    needs_realloc = false;
    if (user.data) {
        Output result = Output::Ok;
        // With a 1000-byte buffer and a 1200-byte packet nothing is copied, the size goes back to
        // 1000 and the result is TooSmall.
        if (user.size >= pkt->size) {
            std::memcpy(user.data, pkt->data, static_cast<size_t>(pkt->size));
        } else {
            mx_log(ctx, MX_LOG_ERROR, "Provided packet is too small, needs to be %d\n", pkt->size);
            pkt->size = user.size;
            result = Output::TooSmall;
        }
        // Done on success and on TooSmall alike, so pkt stops pointing at memory the context will
        // reuse.
        pkt->data = user.data;
        pkt->destruct = user.destruct;
        return result;
    }
    // Side data the encoder attached to the borrowed packet is ours: the
    // duplicate gets copies, so the originals go.
    MxPacket original = *pkt;
    const int ret = mx_dup_packet(pkt);
    kv_packet_free_side_data(&original);
    return ret < 0 ? Output::NoMemory : Output::Ok;
}

/** A codec without delay has nothing to drain: the packet is emptied. */
bool nothing_to_drain(const MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame)
{
    // A null frame asks for delayed output. Because a codec without MX_CODEC_CAP_DELAY never gets
    // past this point with a null frame, the callers may read frame->pts for such codecs without a
    // null check.
    if (frame || (ctx->codec->capabilities & MX_CODEC_CAP_DELAY))
        return false;
    mx_free_packet(pkt);
    mx_init_packet(pkt);
    return true;
}

/** Shrinks a payload the encoder allocated itself to its size and padding. */
void trim_payload(MxPacket *pkt)
{
    // Only a payload carrying the library's own destructor is resized; memory with another owner
    // must not be moved.
    if (!pkt->data || pkt->destruct != mx_destruct_packet || pkt->size < 0)
        return;
    auto *data = static_cast<uint8_t *>(
        mx_realloc(pkt->data, static_cast<size_t>(pkt->size) + MX_INPUT_BUFFER_PADDING_SIZE));
    // If the resize fails the payload stays in its old block, and the padding is zeroed in either
    // case.
    if (data)
        pkt->data = data;
    std::memset(pkt->data + pkt->size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
}

/** A frame with the same fields as src whose samples are src's followed by
 * silence up to ctx->frame_size. */
int pad_last_frame(MxCodecContext *ctx, MxFrame **dst, const MxFrame *src)
{
    auto *frame = mxcodec_alloc_frame();
    if (!frame)
        return MXERROR(ENOMEM);
    *frame = *src;
    // Sized for a full frame, not for src's sample count. On success ret holds the byte count that
    // is allocated and then passed to mxcodec_fill_audio_frame.
    int ret = mx_samples_get_buffer_size(&frame->linesize[0], ctx->channels, ctx->frame_size, ctx->sample_fmt, 0);
    // Declared before the first goto, since C++ forbids jumping past an initialisation.
    uint8_t *buf = nullptr;
    if (ret < 0)
        goto fail;
    buf = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(ret)));
    if (!buf) {
        ret = MXERROR(ENOMEM);
        goto fail;
    }
    frame->nb_samples = ctx->frame_size;
    // Until this succeeds, the frame still carries src's plane pointers from the struct copy;
    // afterwards they refer to buf.
    if ((ret = mxcodec_fill_audio_frame(frame, ctx->channels, ctx->sample_fmt, buf, ret, 0)) < 0)
        goto fail;
    // With a frame_size of 1024 and 300 samples in src, samples 0 to 299 are copied and 724 silent
    // ones follow from offset 300.
    if ((ret = mx_samples_copy(frame->extended_data, src->extended_data, 0, 0, src->nb_samples, ctx->channels,
                               ctx->sample_fmt)) < 0 ||
        (ret = mx_samples_set_silence(frame->extended_data, src->nb_samples, frame->nb_samples - src->nb_samples,
                                      ctx->channels, ctx->sample_fmt)) < 0) {
        // Released here and not at the fail label, because on the earlier jumps extended_data may
        // still be the array that belongs to src.
        if (frame->extended_data != frame->data)
            mx_free(frame->extended_data);
        goto fail;
    }
    *dst = frame;
    return 0;

fail:
    mx_free(buf);
    mx_free(frame);
    return ret;
}

void free_padded_frame(MxFrame *frame)
{
    // The frame is null when no padding took place, so the audio call can pass its pointer
    // unconditionally.
    if (!frame)
        return;
    // All planes lie in the one block allocated by pad_last_frame, so freeing the first plane
    // releases them together.
    mx_free(frame->data[0]);
    if (frame->extended_data && frame->extended_data != frame->data)
        mx_free(frame->extended_data);
    mx_free(frame);
}

void copy_to_coded_frame(MxCodecContext *ctx, const MxPacket &pkt)
{
    // The older calls return just a byte count, so the timestamp and key flag reach their caller
    // through coded_frame.
    if (!ctx->coded_frame)
        return;
    ctx->coded_frame->pts = pkt.pts;
    ctx->coded_frame->key_frame = !!(pkt.flags & MX_PKT_FLAG_KEY);
}

} // namespace

extern "C" int kv_alloc_packet2(MxCodecContext *ctx, MxPacket *pkt, int size)
{
    // The upper limit keeps size plus padding within an int.
    if (size < 0 || pkt->size < 0 || size > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE) {
        mx_log(ctx, MX_LOG_ERROR, "Size %d invalid\n", size);
        return MXERROR(EINVAL);
    }
    MxCodecInternal *ci = ctx->internal;
    // A packet still backed by the byte buffer must not come in again, as the allocation below
    // could replace the memory under it.
    kv_assert0(!pkt->data || pkt->data != ci->byte_buffer);
    // A caller's buffer below the requested size is set aside for now, as the request may exceed
    // what is finally written: with 1000 bytes given, 1500 requested and 900 produced, take_output
    // can still copy the result into it.
    if (!pkt->data || pkt->size < size) {
        mx_fast_padded_malloc(&ci->byte_buffer, &ci->byte_buffer_size, static_cast<size_t>(size));
        pkt->data = ci->byte_buffer;
        // The capacity can exceed what an int holds; the packet needs no more.
        pkt->size = ci->byte_buffer_size > INT_MAX ? INT_MAX : static_cast<int>(ci->byte_buffer_size);
        // No destructor marks the payload as borrowed from the context.
        pkt->destruct = nullptr;
    }
    // A null payload at this point means the byte buffer could not be had; a packet with memory of
    // its own is tried instead.
    if (pkt->data) {
        // Saved because mx_init_packet resets it, and a caller's buffer must keep its own
        // destructor.
        void (*destruct)(MxPacket *) = pkt->destruct;
        if (pkt->size < size) {
            mx_log(ctx, MX_LOG_ERROR, "User packet is too small (%d < %d)\n", pkt->size, size);
            return MXERROR(EINVAL);
        }
        mx_init_packet(pkt);
        pkt->destruct = destruct;
        pkt->size = size;
        return 0;
    }
    const int ret = mx_new_packet(pkt, size);
    if (ret < 0)
        mx_log(ctx, MX_LOG_ERROR, "Failed to allocate packet of size %d\n", size);
    return ret;
}

extern "C" int64_t kv_samples_to_time_base(const MxCodecContext *ctx, int64_t samples)
{
    if (samples == MX_NOPTS_VALUE || ctx->sample_rate <= 0)
        return MX_NOPTS_VALUE;
    // For example, 960 samples at 48000 Hz in a time base of 1/1000 become 20.
    return mx_rescale_q(samples, mx_make_q(1, ctx->sample_rate), ctx->time_base);
}

extern "C" int mxcodec_encode_audio2(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    if (!is_encoder_of(ctx, MXMEDIA_TYPE_AUDIO) || !pkt || !got_packet)
        return MXERROR(EINVAL);
    // The encoder may change pkt, and take_output needs the caller's original buffer, size and
    // destructor.
    const MxPacket user = *pkt;
    bool needs_realloc = !user.data;
    *got_packet = 0;

    if (nothing_to_drain(ctx, pkt, frame))
        return 0;

    // Lives at function scope because frame may point to it until the fields read after encode2
    // are no longer needed.
    MxFrame tmp;
    MxFrame *padded = nullptr;
    if (frame && !frame->extended_data) {
        // Planar audio needs one pointer per channel, and data has room for just
        // MX_NUM_DATA_POINTERS of them.
        if (mx_sample_fmt_is_planar(ctx->sample_fmt) && ctx->channels > MX_NUM_DATA_POINTERS) {
            mx_log(ctx, MX_LOG_ERROR,
                   "Encoding to a planar sample format, with more than %d channels, but extended_data is not set.\n",
                   MX_NUM_DATA_POINTERS);
            return MXERROR(EINVAL);
        }
        mx_log(ctx, MX_LOG_WARNING, "extended_data is not set.\n");
        tmp = *frame;
        tmp.extended_data = tmp.data;
        frame = &tmp;
    }

    if (frame) {
        if (frame->nb_samples < 0)
            return MXERROR(EINVAL);
        const int caps = ctx->codec->capabilities;
        // These encoders take a short frame as it is; a frame above frame_size is refused.
        if (caps & MX_CODEC_CAP_SMALL_LAST_FRAME) {
            if (frame->nb_samples > ctx->frame_size)
                return MXERROR(EINVAL);
        } else if (!(caps & MX_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
            // One short frame per stream is padded. With a frame_size of 1024, the first frame of
            // 500 samples is filled up and sets last_audio_frame; another of 500 then fails the
            // size check below with MXERROR(EINVAL).
            if (frame->nb_samples < ctx->frame_size && !ctx->internal->last_audio_frame) {
                const int ret = pad_last_frame(ctx, &padded, frame);
                if (ret < 0)
                    return ret;
                frame = padded;
                ctx->internal->last_audio_frame = 1;
            }
            if (frame->nb_samples != ctx->frame_size) {
                free_padded_frame(padded);
                return MXERROR(EINVAL);
            }
        }
    }

    int ret = ctx->codec->encode2(ctx, pkt, frame, got_packet);
    if (!ret) {
        if (*got_packet) {
            // Without delay the packet belongs to the frame just passed in, so missing timing can
            // come from it. A delaying encoder may be returning an earlier frame, so its values
            // are left alone.
            if (!(ctx->codec->capabilities & MX_CODEC_CAP_DELAY)) {
                if (pkt->pts == MX_NOPTS_VALUE)
                    pkt->pts = frame->pts;
                if (!pkt->duration)
                    pkt->duration = static_cast<int>(kv_samples_to_time_base(ctx, frame->nb_samples));
            }
            pkt->dts = pkt->pts;
        } else {
            pkt->size = 0;
        }
    }

    // Runs after an encoder error too, so that pkt is detached from the byte buffer before it is
    // discarded.
    switch (take_output(ctx, pkt, user, needs_realloc)) {
    case Output::Ok:
        break;
    case Output::TooSmall:
        // The packet keeps the caller's buffer with the caller's size.
        *got_packet = 0;
        free_padded_frame(padded);
        return -1;
    case Output::NoMemory:
        ret = MXERROR(ENOMEM);
        break;
    }
    if (!ret) {
        if (needs_realloc)
            trim_payload(pkt);
        // Counts successful encoder calls, including those that gave no packet.
        ctx->frame_number++;
    }
    if (ret < 0 || !*got_packet) {
        *got_packet = 0;
        discard_packet(pkt);
    } else {
        pkt->flags |= MX_PKT_FLAG_KEY;
    }
    // Kept until now because frame, whose pts and nb_samples are read after encode2, may be this
    // one.
    free_padded_frame(padded);
    return ret;
}

extern "C" int mxcodec_encode_video2(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    if (!is_encoder_of(ctx, MXMEDIA_TYPE_VIDEO) || !pkt || !got_packet)
        return MXERROR(EINVAL);
    const MxPacket user = *pkt;
    bool needs_realloc = !user.data;
    *got_packet = 0;

    // Must precede nothing_to_drain: a codec without MX_CODEC_CAP_DELAY would otherwise be
    // reported as empty while the workers still hold frames. The workers call this function on
    // contexts without a frame_thread_encoder, so they take the direct path below.
    if (ctx->internal->frame_thread_encoder && (ctx->active_thread_type & MX_THREAD_FRAME))
        return kv_thread_video_encode_frame(ctx, pkt, frame, got_packet);
    if (nothing_to_drain(ctx, pkt, frame))
        return 0;
    if (mx_image_check_size(static_cast<unsigned>(ctx->width), static_cast<unsigned>(ctx->height), 0, ctx) < 0)
        return MXERROR(EINVAL);

    int ret = ctx->codec->encode2(ctx, pkt, frame, got_packet);
    // A positive value would count as neither success nor failure in the tests below.
    kv_assert0(ret <= 0);

    switch (take_output(ctx, pkt, user, needs_realloc)) {
    case Output::Ok:
        break;
    case Output::TooSmall:
        *got_packet = 0;
        return -1;
    case Output::NoMemory:
        ret = MXERROR(ENOMEM);
        break;
    }
    // The frame's pts replaces both timestamps for a codec without delay, whereas the audio call
    // fills in pts only when it is missing.
    if (!ret) {
        if (!*got_packet)
            pkt->size = 0;
        else if (!(ctx->codec->capabilities & MX_CODEC_CAP_DELAY))
            pkt->pts = pkt->dts = frame->pts;
        if (needs_realloc)
            trim_payload(pkt);
        ctx->frame_number++;
    }
    if (ret < 0 || !*got_packet) {
        *got_packet = 0;
        discard_packet(pkt);
    }
    return ret;
}

extern "C" int mxcodec_encode_video(MxCodecContext *ctx, uint8_t *buf, int buf_size, const MxFrame *pict)
{
    if (buf_size < MX_MIN_BUFFER_SIZE || !buf) {
        mx_log(ctx, MX_LOG_ERROR, "buffer smaller than minimum size\n");
        return -1;
    }
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = buf;
    pkt.size = buf_size;
    int got_packet = 0;
    const int ret = mxcodec_encode_video2(ctx, &pkt, pict, &got_packet);
    if (!ret && got_packet)
        copy_to_coded_frame(ctx, pkt);
    // Side data cannot be handed back through the older forms.
    kv_packet_free_side_data(&pkt);
    return ret ? ret : pkt.size;
}

extern "C" int mxcodec_encode_audio(MxCodecContext *ctx, uint8_t *buf, int buf_size, const short *samples)
{
    if (!ctx || !ctx->internal || !buf || buf_size < 0)
        return MXERROR(EINVAL);
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = buf;
    pkt.size = buf_size;

    MxFrame frame0;
    MxFrame *frame = nullptr;
    // Null samples leave frame null, which asks mxcodec_encode_audio2 for delayed output.
    if (samples) {
        frame = &frame0;
        std::memset(frame, 0, sizeof(*frame));
        mxcodec_get_frame_defaults(frame);
        if (ctx->frame_size) {
            frame->nb_samples = ctx->frame_size;
        } else {
            // Without a frame size the samples are those whose coded form fills buf.
            const int bits = mx_get_bits_per_sample(ctx->codec_id);
            if (!bits) {
                mx_log(ctx, MX_LOG_ERROR, "mxcodec_encode_audio() does not support this codec\n");
                return MXERROR(EINVAL);
            }
            if (ctx->channels <= 0)
                return MXERROR(EINVAL);
            // A buffer of 4096 bytes with 16 bits and 2 channels gives 4096 * 8 / 32 = 1024
            // samples. The 64-bit arithmetic keeps the product from overflowing.
            const int64_t nb_samples = static_cast<int64_t>(buf_size) * 8 / (static_cast<int64_t>(bits) * ctx->channels);
            if (nb_samples >= INT_MAX)
                return MXERROR(EINVAL);
            frame->nb_samples = static_cast<int>(nb_samples);
        }
        // The caller promises samples large enough for these parameters.
        const int samples_size =
            mx_samples_get_buffer_size(nullptr, ctx->channels, frame->nb_samples, ctx->sample_fmt, 1);
        if (samples_size < 0)
            return samples_size;
        const int ret = mxcodec_fill_audio_frame(frame, ctx->channels, ctx->sample_fmt,
                                                 reinterpret_cast<const uint8_t *>(samples), samples_size, 1);
        if (ret < 0)
            return ret;
        // Encoders give their packets the frame's pts, so make one up from
        // the samples seen so far.
        if (ctx->sample_rate && ctx->time_base.num)
            frame->pts = kv_samples_to_time_base(ctx, ctx->internal->sample_count);
        else
            frame->pts = MX_NOPTS_VALUE;
        // Advanced after the pts is taken, so the first frame starts at 0. It also moves on when
        // the encode call then fails.
        ctx->internal->sample_count += frame->nb_samples;
    }

    int got_packet = 0;
    const int ret = mxcodec_encode_audio2(ctx, &pkt, frame, &got_packet);
    if (!ret && got_packet)
        copy_to_coded_frame(ctx, pkt);
    kv_packet_free_side_data(&pkt);
    // Only a separately allocated pointer array is freed; otherwise extended_data is the frame's
    // own data member.
    if (frame && frame->extended_data != frame->data)
        mx_freep(&frame->extended_data);
    return ret ? ret : pkt.size;
}

extern "C" int mxcodec_encode_subtitle(MxCodecContext *ctx, uint8_t *buf, int buf_size, const MxSubtitle *sub)
{
    if (!ctx || !ctx->codec || !ctx->internal || !ctx->codec->encode || !sub)
        return MXERROR(EINVAL);
    if (sub->start_display_time) {
        mx_log(ctx, MX_LOG_ERROR, "start_display_time must be 0.\n");
        return -1;
    }
    const int ret = ctx->codec->encode(ctx, buf, buf_size, const_cast<MxSubtitle *>(sub));
    // Counted whatever the callback returned, unlike in the audio and video calls.
    ctx->frame_number++;
    return ret;
}
