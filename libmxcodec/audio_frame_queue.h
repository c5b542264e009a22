/* Queue of the input frames of an audio encoder, from which each output
 * packet takes its timestamp and duration. Internal to the codec layer. */
#ifndef LIBMXCODEC_AUDIO_FRAME_QUEUE_H
#define LIBMXCODEC_AUDIO_FRAME_QUEUE_H

#include <stdint.h>

#include "libmxcodec/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One queued input frame. */
typedef struct MxAudioFrame {
    int64_t pts;  /**< in 1/sample_rate units, MX_NOPTS_VALUE when unknown */
    int duration; /**< samples not yet taken */
} MxAudioFrame;

typedef struct MxAudioFrameQueue {
    MxCodecContext *context; /**< (transfer none) */
    int remaining_delay;     /**< encoder delay in samples not yet charged to a frame */
    int remaining_samples;
    MxAudioFrame *frames;    /**< (owned) */
    unsigned frame_count;
    unsigned frame_alloc;    /**< bytes allocated at frames */
} MxAudioFrameQueue;

/** Starts an empty queue for ctx, charging ctx->delay samples to the first frame. */
void kv_af_queue_init(MxCodecContext *ctx, MxAudioFrameQueue *afq);

/**
 * Appends an input frame.
 * @return 0 or MXERROR(ENOMEM) (the queue is then unchanged)
 */
int kv_af_queue_add(MxAudioFrameQueue *afq, const struct MxFrame *frame);

/**
 * Takes nb_samples samples from the front of the queue.
 * @param pts (out, may be NULL) time of the first sample taken, in time_base
 * @param duration (out, may be NULL) the samples taken, in time_base
 */
void kv_af_queue_remove(MxAudioFrameQueue *afq, int nb_samples, int64_t *pts, int *duration);

/** Frees the queue (warning when frames are left) and clears the record. */
void kv_af_queue_close(MxAudioFrameQueue *afq);

#ifdef __cplusplus
}
#endif

#endif
