/* The decode calls: packets in, pictures, sound and subtitles out, with the
 * bookkeeping every decoder shares (side data, parameter changes, packet
 * timestamps and the best-effort timestamp). */
#include <climits>
#include <cstdint>
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/samplefmt.h"

namespace {

/** Applies a parameter-change side-data element to ctx, never reading
 * beyond it; a short payload keeps the fields read so far. */
void apply_param_change(MxCodecContext *ctx, MxPacket *pkt)
{
    // For a codec without this capability the element is ignored and the context stays unchanged.
    if (!(ctx->codec->capabilities & MX_CODEC_CAP_PARAM_CHANGE))
        return;
    int size = 0;
    const uint8_t *p = mx_packet_get_side_data(pkt, MX_PKT_DATA_PARAM_CHANGE, &size);
    if (!p || size < 4)
        return;
    // The payload is a little-endian word of flags followed by the flagged fields in fixed order:
    // channel count (4 bytes), channel layout (8), sample rate (4), width and height (4 each). An
    // absent field takes no space, so the order of the tests below must match the payload.
    const uint32_t flags = MX_RL32(p);
    p += 4;
    size -= 4;
    if (size < 4)
        return;
    if (flags & MX_SIDE_DATA_PARAM_CHANGE_CHANNEL_COUNT) {
        const uint32_t channels = MX_RL32(p);
        p += 4;
        size -= 4;
        // The value is unsigned in the payload but stored as an int; anything larger would turn
        // negative. Returning here also drops the fields that follow.
        if (channels > INT_MAX) {
            mx_log(ctx, MX_LOG_WARNING, "Invalid channel count %u in parameter change\n", channels);
            return;
        }
        ctx->channels = static_cast<int>(channels);
    }
    if (flags & MX_SIDE_DATA_PARAM_CHANGE_CHANNEL_LAYOUT) {
        if (size < 8)
            return;
        ctx->channel_layout = MX_RL64(p);
        p += 8;
        size -= 8;
    }
    if (size < 4)
        return;
    if (flags & MX_SIDE_DATA_PARAM_CHANGE_SAMPLE_RATE) {
        const uint32_t rate = MX_RL32(p);
        p += 4;
        size -= 4;
        if (rate > INT_MAX) {
            mx_log(ctx, MX_LOG_WARNING, "Invalid sample rate %u in parameter change\n", rate);
            return;
        }
        ctx->sample_rate = static_cast<int>(rate);
    }
    if (flags & MX_SIDE_DATA_PARAM_CHANGE_DIMENSIONS) {
        if (size < 8)
            return;
        const uint32_t w = MX_RL32(p);
        const uint32_t h = MX_RL32(p + 4);
        // The size is checked before any of the four fields is written, so a bad one leaves the
        // old geometry whole.
        if (mx_image_check_size(w, h, 0, ctx) < 0)
            return;
        ctx->coded_width = static_cast<int>(w);
        ctx->coded_height = static_cast<int>(h);
        // The coded size stays at full resolution while the output size is scaled down by lowres,
        // rounding up: a width of 45 with lowres 1 gives 23.
        ctx->width = MX_CEIL_RSHIFT(static_cast<int>(w), ctx->lowres);
        ctx->height = MX_CEIL_RSHIFT(static_cast<int>(h), ctx->lowres);
    }
}

// Decoding and flushing both use this test, so a context is flushed along the same path it decodes
// on.
bool frame_threads_active(const MxCodecContext *ctx)
{
    return (ctx->active_thread_type & MX_THREAD_FRAME) && ctx->thread_opaque;
}

/**
 * Runs the codec's decode (or hands the packet to the frame threads) on a working copy of pkt whose merged side data
 * is split off and whose parameter change is applied; ctx->pkt points at
 * the copy meanwhile so that get_buffer sees the packet's timestamps.
 */
int decode_packet(MxCodecContext *ctx, void *out, int *got_output, const MxPacket *pkt)
{
    // The copy is shallow: its size and side-data fields may change without touching the caller's
    // packet, but the payload is still shared.
    MxPacket tmp = *pkt;
    const int did_split = mx_packet_split_side_data(&tmp);
    // Has to follow the split, because the parameter change may be among the elements just taken
    // out of the payload.
    apply_param_change(ctx, &tmp);
    ctx->pkt = &tmp;
    int ret = frame_threads_active(ctx)
                  ? kv_thread_decode_frame(ctx, static_cast<MxFrame *>(out), got_output, &tmp)
                  : ctx->codec->decode(ctx, out, got_output, &tmp);
    // tmp dies with this call, so the pointer must not outlive it.
    ctx->pkt = nullptr;
    if (did_split > 0) {
        // After a split the side-data array belongs to tmp. Without one it is still the caller's
        // array and must not be freed here.
        kv_packet_free_side_data(&tmp);
        // The decoder saw a payload without the merged side data. If it consumed all of that, the
        // full packet size is reported: of 1000 bytes with 20 of side data it returns 980, and the
        // caller gets 1000 instead of seeing 20 bytes left over. A partial count or an error
        // passes through unchanged.
        if (ret == tmp.size)
            ret = pkt->size;
    }
    return ret;
}

/** Packets the decode calls refuse before any decoder sees them. */
bool invalid_packet(MxCodecContext *ctx, const MxPacket *pkt)
{
    if (!pkt || pkt->size < 0) {
        mx_log(ctx, MX_LOG_ERROR, "invalid packet: negative size\n");
        return true;
    }
    // Null data with size 0 is accepted, since that is the packet which drains a decoder.
    if (!pkt->data && pkt->size) {
        mx_log(ctx, MX_LOG_ERROR, "invalid packet: NULL data, size != 0\n");
        return true;
    }
    return false;
}

// A null context is allowed. The test on internal makes sure the context is open, and the one on
// decode excludes codecs that have no decode function.
bool is_decoder_of(const MxCodecContext *ctx, MxMediaType type)
{
    return ctx && ctx->codec && ctx->internal && ctx->codec->type == type && ctx->codec->decode;
}

/** Picks pts or dts, whichever has gone backwards less often so far. */
int64_t guess_correct_pts(MxCodecContext *ctx, int64_t reordered_pts, int64_t dts)
{
    if (dts != MX_NOPTS_VALUE) {
        // The comparison adds 1 when the timestamp fails to increase, so a repeated value counts
        // as a fault too. Missing timestamps neither count nor replace the last one.
        ctx->pts_correction_num_faulty_dts += dts <= ctx->pts_correction_last_dts;
        ctx->pts_correction_last_dts = dts;
    }
    if (reordered_pts != MX_NOPTS_VALUE) {
        ctx->pts_correction_num_faulty_pts += reordered_pts <= ctx->pts_correction_last_pts;
        ctx->pts_correction_last_pts = reordered_pts;
    }
    // A tie goes to pts. With pts 0, 40, 20 and dts 1, 2, 3, the third call has one pts fault
    // against none for dts and returns 3. If one of the two is missing the other is returned
    // whatever the counts, and if both are, the result is MX_NOPTS_VALUE.
    if ((ctx->pts_correction_num_faulty_pts <= ctx->pts_correction_num_faulty_dts || dts == MX_NOPTS_VALUE) &&
        reordered_pts != MX_NOPTS_VALUE)
        return reordered_pts;
    return dts;
}

} // namespace

extern "C" int mxcodec_decode_video2(MxCodecContext *ctx, MxFrame *picture, int *got_picture, const MxPacket *pkt)
{
    if (!is_decoder_of(ctx, MXMEDIA_TYPE_VIDEO)) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid media type for video\n");
        return MXERROR(EINVAL);
    }
    *got_picture = 0;
    if (invalid_packet(ctx, pkt))
        return MXERROR(EINVAL);
    // A context with both dimensions 0 passes, so a decoder may start before the size is known.
    if ((ctx->coded_width || ctx->coded_height) &&
        mx_image_check_size(static_cast<unsigned>(ctx->coded_width), static_cast<unsigned>(ctx->coded_height), 0,
                            ctx) < 0)
        return MXERROR(EINVAL);
    // An empty packet drains: the codec's own delay or the frame threads'.
    const bool threaded = frame_threads_active(ctx);
    // With nothing buffered in the codec or in threads, an empty packet cannot produce a picture,
    // and the decoder is spared the call.
    if (!(ctx->codec->capabilities & MX_CODEC_CAP_DELAY) && !pkt->size && !threaded)
        return 0;

    const int ret = decode_packet(ctx, picture, got_picture, pkt);
    if (threaded) {
        // The threads set pkt_dts from the packet that made the picture.
        if (*got_picture) {
            ctx->frame_number++;
            picture->best_effort_timestamp = guess_correct_pts(ctx, picture->pkt_pts, picture->pkt_dts);
        }
        return ret;
    }
    // Must be set before guess_correct_pts below reads it.
    picture->pkt_dts = pkt->dts;
    // With B-frames the picture may stem from an earlier packet, so the position of this one would
    // be wrong for it.
    if (!ctx->has_b_frames)
        picture->pkt_pos = pkt->pos;
    // From here the context fills in what the decoder left unset, recognised by 0 or, for the
    // format, by -1. Values the decoder did set are kept.
    if (!picture->sample_aspect_ratio.num)
        picture->sample_aspect_ratio = ctx->sample_aspect_ratio;
    if (!picture->width)
        picture->width = ctx->width;
    if (!picture->height)
        picture->height = ctx->height;
    if (picture->format == -1)
        picture->format = ctx->pix_fmt;

    if (*got_picture) {
        ctx->frame_number++;
        picture->best_effort_timestamp = guess_correct_pts(ctx, picture->pkt_pts, picture->pkt_dts);
    }
    return ret;
}

extern "C" int mxcodec_decode_audio4(MxCodecContext *ctx, MxFrame *frame, int *got_frame, const MxPacket *pkt)
{
    *got_frame = 0;
    if (invalid_packet(ctx, pkt))
        return MXERROR(EINVAL);
    if (!is_decoder_of(ctx, MXMEDIA_TYPE_AUDIO)) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid media type for audio\n");
        return MXERROR(EINVAL);
    }
    // Unlike the video call, this one makes no exception for frame threads: a decoder without the
    // delay capability never gets an empty packet.
    if (!(ctx->codec->capabilities & MX_CODEC_CAP_DELAY) && !pkt->size)
        return 0;

    const int ret = decode_packet(ctx, frame, got_frame, pkt);
    // The frame's fields are completed only after a successful decode that produced sound;
    // otherwise the frame stays as the decoder left it.
    if (ret >= 0 && *got_frame) {
        ctx->frame_number++;
        frame->pkt_dts = pkt->dts;
        if (frame->format == -1)
            frame->format = ctx->sample_fmt;
        if (!frame->channel_layout)
            frame->channel_layout = ctx->channel_layout;
        if (!frame->sample_rate)
            frame->sample_rate = ctx->sample_rate;
    }
    return ret;
}

// Wraps mxcodec_decode_audio4 and copies the sound into the caller's array. On entry frame_size
// holds the capacity of samples in bytes, on success the bytes written; it is 0 when no sound came
// out.
extern "C" int mxcodec_decode_audio3(MxCodecContext *ctx, int16_t *samples, int *frame_size, MxPacket *pkt)
{
    if (!ctx || !samples || !frame_size)
        return MXERROR(EINVAL);
    if (ctx->get_buffer != mxcodec_default_get_buffer) {
        mx_log(ctx, MX_LOG_ERROR,
               "Custom get_buffer() for use withmxcodec_decode_audio3() detected. Overriding with "
               "mxcodec_default_get_buffer\n");
        mx_log(ctx, MX_LOG_ERROR, "Please port your application to mxcodec_decode_audio4()\n");
        // The change stays in ctx, so later calls also use the default pool.
        ctx->get_buffer = mxcodec_default_get_buffer;
        ctx->release_buffer = mxcodec_default_release_buffer;
    }

    MxFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    mxcodec_get_frame_defaults(&frame);
    int got_frame = 0;
    const int ret = mxcodec_decode_audio4(ctx, &frame, &got_frame, pkt);
    if (ret < 0 || !got_frame) {
        *frame_size = 0;
        return ret;
    }

    int plane_size = 0;
    const bool planar = mx_sample_fmt_is_planar(ctx->sample_fmt);
    // An alignment of 1 means no padding, so the planes lie back to back: 1152 samples of planar
    // 16-bit stereo have a plane_size of 2304 and a data_size of 4608.
    const int data_size = mx_samples_get_buffer_size(&plane_size, ctx->channels, frame.nb_samples, ctx->sample_fmt, 1);
    if (data_size < 0) {
        *frame_size = 0;
        return data_size;
    }
    // By now the packet has been decoded, so its sound is lost to the caller on this error.
    // frame_size keeps the capacity that was passed in.
    if (*frame_size < data_size) {
        mx_log(ctx, MX_LOG_ERROR, "output buffer size is too small for the current frame (%d < %d)\n", *frame_size,
               data_size);
        return MXERROR(EINVAL);
    }
    auto *out = reinterpret_cast<uint8_t *>(samples);
    // Interleaved sound is a single plane holding all channels, so this copy is then complete.
    // Planar sound follows channel after channel and is not interleaved.
    std::memcpy(out, frame.extended_data[0], static_cast<size_t>(plane_size));
    if (planar && ctx->channels > 1) {
        out += plane_size;
        for (int ch = 1; ch < ctx->channels; ch++) {
            std::memcpy(out, frame.extended_data[ch], static_cast<size_t>(plane_size));
            out += plane_size;
        }
    }
    *frame_size = data_size;
    return ret;
}

extern "C" int mxcodec_decode_subtitle2(MxCodecContext *ctx, MxSubtitle *sub, int *got_subtitle, MxPacket *pkt)
{
    if (!is_decoder_of(ctx, MXMEDIA_TYPE_SUBTITLE)) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid media type for subtitles\n");
        return MXERROR(EINVAL);
    }
    *got_subtitle = 0;
    // Cleared before the packet is checked, so the caller finds an empty subtitle, not stale
    // pointers, after an invalid packet.
    std::memset(sub, 0, sizeof(*sub));
    sub->pts = MX_NOPTS_VALUE;
    if (invalid_packet(ctx, pkt))
        return MXERROR(EINVAL);
    // The caller's packet is used directly: merged side data is not split off, parameter changes
    // are not applied, and frame threads are not involved. An empty packet also reaches the
    // decoder.
    ctx->pkt = pkt;
    const int ret = ctx->codec->decode(ctx, sub, got_subtitle, pkt);
    ctx->pkt = nullptr;
    if (*got_subtitle)
        ctx->frame_number++;
    return ret;
}

// Call it when the input jumps, for instance after a seek. With frame threads active,
// kv_thread_flush is called in place of the codec's own flush; a codec without one just has its
// timestamps reset.
extern "C" void mxcodec_flush_buffers(MxCodecContext *ctx)
{
    if (!ctx)
        return;
    if (ctx->codec && ctx->internal && frame_threads_active(ctx))
        kv_thread_flush(ctx);
    else if (ctx->codec && ctx->internal && ctx->codec->flush)
        ctx->codec->flush(ctx);
    // With the lowest value as predecessor, the first timestamp after a jump backwards is not
    // counted as a fault. The fault counts themselves are kept, so the preference for pts or dts
    // carries over.
    ctx->pts_correction_last_pts = INT64_MIN;
    ctx->pts_correction_last_dts = INT64_MIN;
}
