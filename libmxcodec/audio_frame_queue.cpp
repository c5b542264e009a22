/* The audio encoders' queue of input frames: each output packet takes its
 * pts and duration from the samples it covers, with the encoder delay
 * charged to the first frame. */
#include "libmxcodec/audio_frame_queue.h"

#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

// The encoder delay goes into both counters: remaining_delay waits for the first frame, while
// remaining_samples keeps a running total.
extern "C" void kv_af_queue_init(MxCodecContext *ctx, MxAudioFrameQueue *afq)
{
    std::memset(afq, 0, sizeof(*afq));
    afq->context = ctx;
    afq->remaining_delay = ctx->delay;
    afq->remaining_samples = ctx->delay;
}

extern "C" int kv_af_queue_add(MxAudioFrameQueue *afq, const MxFrame *frame)
{
    // The result goes into a local first, so a failed allocation does not overwrite the queue's
    // pointer.
    auto *frames = static_cast<MxAudioFrame *>(
        mx_fast_realloc(afq->frames, &afq->frame_alloc, sizeof(*afq->frames) * (afq->frame_count + size_t{1})));
    if (!frames)
        return MXERROR(ENOMEM);
    afq->frames = frames;
    MxAudioFrame *entry = &frames[afq->frame_count];
    MxCodecContext *ctx = afq->context;

    // With a delay of 1024 and a time base of one sample, a first frame of 1024 samples at pts 0
    // is stored with duration 2048 and pts -1024. Later frames keep their own values, as
    // remaining_delay is zero by then.
    entry->duration = frame->nb_samples + afq->remaining_delay;
    if (frame->pts != MX_NOPTS_VALUE) {
        entry->pts = mx_rescale_q(frame->pts, ctx->time_base, mx_make_q(1, ctx->sample_rate)) - afq->remaining_delay;
        if (afq->frame_count && entry[-1].pts >= entry->pts)
            mx_log(ctx, MX_LOG_WARNING, "Que input is backward in time\n");
    } else {
        entry->pts = MX_NOPTS_VALUE;
    }
    afq->remaining_delay = 0;
    afq->remaining_samples += frame->nb_samples;
    afq->frame_count++;
    return 0;
}

// The pts is read before any samples are taken, so it marks the start of the packet. Both pts and
// duration may be null.
extern "C" void kv_af_queue_remove(MxAudioFrameQueue *afq, int nb_samples, int64_t *pts, int *duration)
{
    MxCodecContext *ctx = afq->context;
    // With nothing queued, the first slot still holds where the last frame
    // ended, which is the best guess left.
    int64_t first_pts = MX_NOPTS_VALUE;
    if (afq->frames && (afq->frame_count || afq->frame_alloc))
        first_pts = kv_samples_to_time_base(ctx, afq->frames[0].pts);
    if (pts)
        *pts = first_pts;
    if (!afq->frame_count)
        mx_log(ctx, MX_LOG_WARNING, "Trying to remove %d samples, but que empty\n", nb_samples);

    int removed = 0;
    unsigned i = 0;
    // With durations 2048 and 1024, removing 2560 empties the first frame and takes 512 from the
    // second. The second then moves to slot 0 with 512 samples left and its pts advanced by 512.
    for (; nb_samples > 0 && i < afq->frame_count; i++) {
        const int n = MXMIN(afq->frames[i].duration, nb_samples);
        afq->frames[i].duration -= n;
        nb_samples -= n;
        removed += n;
        if (afq->frames[i].pts != MX_NOPTS_VALUE)
            afq->frames[i].pts += n;
    }
    // The last frame visited stays when samples of it are left.
    if (i && afq->frames[i - 1].duration)
        i--;
    if (i) {
        std::memmove(afq->frames, afq->frames + i, sizeof(*afq->frames) * (afq->frame_count - i));
        afq->frame_count -= i;
    }

    if (nb_samples > 0) {
        // Samples can only be left over once each queued frame has been used up.
        kv_assert0(!afq->frame_count);
        if (afq->frames && afq->frames[0].pts != MX_NOPTS_VALUE)
            afq->frames[0].pts += nb_samples;
        mx_log(ctx, MX_LOG_DEBUG, "Trying to remove %d more samples than are in the que\n", nb_samples);
    }
    // Counts only samples really taken from the queue: a request for 1024 with 300 queued yields
    // the duration of 300.
    if (duration)
        *duration = static_cast<int>(kv_samples_to_time_base(ctx, removed));
}

extern "C" void kv_af_queue_close(MxAudioFrameQueue *afq)
{
    if (afq->frame_count)
        mx_log(afq->context, MX_LOG_WARNING, "%d frames left in que on closing\n", static_cast<int>(afq->frame_count));
    mx_freep(&afq->frames);
    // This clears the context too, so the queue needs kv_af_queue_init before it is used again.
    std::memset(afq, 0, sizeof(*afq));
}
