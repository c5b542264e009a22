/* Codec threading: the calls that decoders and encoders use while slice or
 * frame threads run, and the entries of the open, close, decode, encode and
 * flush calls into them. Outside frame threading the buffer calls fall back
 * to the context's own callbacks and the progress calls do nothing. */
#ifndef LIBMXCODEC_THREAD_INTERNAL_H
#define LIBMXCODEC_THREAD_INTERNAL_H

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/dict.h"
#include "libmxutil/frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Frames a frame thread may hold at once, and pending delayed releases. */
#define KV_MAX_THREAD_BUFFERS 33
/** Largest thread count of the frame-threaded encoder. */
#define KV_MAX_ENCODER_THREADS 64

/**
 * Starts the threads the context's plan chose (active_thread_type stays 0
 * when none): a slice pool installs its execute and execute2, frame threads
 * copy the context once per thread and run the codec's init on the first copy.
 * @param type MX_THREAD_SLICE or MX_THREAD_FRAME
 * @return 0, or -1 with nothing left running
 */
int kv_thread_init(MxCodecContext *ctx, int type);

/** Stops the slice pool or the frame threads of ctx (nothing when none).
 * With frame threads the codec's close has run on every copy, the first one
 * sharing ctx's private data: the caller must not close the codec again. */
void kv_thread_free(MxCodecContext *ctx);

/** Decodes through the frame threads: the picture of the packet given
 * thread_count - 1 calls earlier; empty packets drain.
 * @return the bytes consumed or a negative code of the returned slot */
int kv_thread_decode_frame(MxCodecContext *ctx, MxFrame *picture, int *got_picture, const MxPacket *pkt);

/** A frame-threaded decoder no longer needs the previous thread's state. */
void kv_thread_finish_setup(MxCodecContext *ctx);

/** Rows up to n of the given field (0 or 1) of f are final. */
void kv_thread_report_progress(MxFrame *f, int n, int field);

/** Waits until rows up to n of the given field of f are final. */
void kv_thread_await_progress(MxFrame *f, int n, int field);

/** get_buffer for frame-thread-capable decoders; gives f a progress record. */
int kv_thread_get_buffer(MxCodecContext *ctx, MxFrame *f);

/** release_buffer for the same decoders: delayed until the thread's next packet. */
void kv_thread_release_buffer(MxCodecContext *ctx, MxFrame *f);

/** Whether a picture may be started now (before setup has finished). */
int kv_thread_can_start_frame(MxCodecContext *ctx);

/** Parks the frame threads and flushes the codec state. */
void kv_thread_flush(MxCodecContext *ctx);

/**
 * Starts the frame-threaded encoder when the codec is intra-only and
 * thread_type has the frame bit; nothing for one thread.
 * @param options the caller's options, copied for each encoder copy
 * @return 0, MXERROR(EINVAL) for more than 64 threads, or -1 (logged)
 */
int kv_frame_thread_encoder_init(MxCodecContext *ctx, MxDictionary *options);

/** Stops the encoder copies; frames and packets still in flight are freed. */
void kv_frame_thread_encoder_free(MxCodecContext *ctx);

/** The video encode call while the frame-threaded encoder runs: packets come
 * back in input order, the first after thread_count frames. */
int kv_thread_video_encode_frame(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);

#ifdef __cplusplus
}
#endif

#endif
