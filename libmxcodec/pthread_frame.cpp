/* Frame threading: consecutive packets are decoded on different threads,
 * each with a full copy of the user's context. A decode call hands its packet
 * to the next thread and returns the picture of the packet handed over
 * thread_count - 1 calls earlier. Threads wait for each other through
 * progress records attached to the pictures they share.
 *
 * Per-thread states: input ready -> setting up -> (get buffer <-> setting up
 * while the user's thread serves a buffer request) -> setup finished ->
 * input ready. Locks: a thread's own lock (the input hand-shake) is taken
 * before its progress lock; the shared buffer lock may be held while waiting
 * on a thread's progress lock, never the reverse. */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/pthread_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxcodec/thread_posix_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Runs a ring of workers and makes them look like one sequential decoder. kv_thread_decode_frame
// copies the user's settings into the next slot, submit_packet takes over the previous slot's
// state and wakes the worker, and the oldest slot's result is then collected. From inside the
// codec, workers use the kv_thread functions to obtain pictures, report and await rows, and give
// pictures up. A slot's state tells who may touch it: the user's thread fills it while it is
// kInputReady, and frame_worker returns it to that state after the decode.
enum State : int {
    kInputReady = 0,
    kSettingUp = 1,
    kGetBuffer = 2,
    kSetupFinished = 3,
};

struct FrameThreadContext;

// One progress pair: the last final row of each field, -1 before any. The
// owner's debug flags are taken when the picture is obtained: other threads
// read them while the user hands new settings to the owner.
struct Progress {
    std::atomic<int> value[2];
    int debug;
};

struct PerThreadContext {
    FrameThreadContext *parent = nullptr;
    pthread_t thread{};
    bool thread_init = false;

    Cond input_cond;    // a packet is ready, or the thread must end
    Cond progress_cond; // state or progress changed
    Cond output_cond;   // the decode of the current packet has ended
    Mutex mutex;          // the input hand-shake
    Mutex progress_mutex; // state, progress, buffer requests

    MxCodecContext *avctx = nullptr;
    MxPacket avpkt{};
    uint8_t *buf = nullptr;
    size_t buf_size = 0;

    MxFrame frame{};
    int got_frame = 0;
    int result = 0;
    // Atomic so that it can be tested without a lock, but it is changed under the lock its waiters
    // use: mutex when a packet arrives, progress_mutex for the other steps. Otherwise a wake-up
    // could fall between a waiter's test and its sleep.
    std::atomic<int> state{kInputReady};

    // Pictures this slot has given up, kept as struct copies until the slot is next fed, flushed
    // or freed. The worker adds to the queue during a decode, and the user's thread empties it
    // while the worker is idle or gone.
    MxFrame released_buffers[KV_MAX_THREAD_BUFFERS]{};
    int num_released_buffers = 0;

    Progress progress[KV_MAX_THREAD_BUFFERS]{};
    // Written under the buffer lock, read by the worker under its progress lock.
    std::atomic<bool> progress_used[KV_MAX_THREAD_BUFFERS]{};

    MxFrame *requested_frame = nullptr;
    int requested_result = 0;
};

struct FrameThreadContext {
    PerThreadContext *threads = nullptr;
    int thread_count = 0;
    // The slot fed last, whose context is the newest in decode order and the source of the next
    // hand-over. Null before the first packet and after a flush.
    PerThreadContext *prev_thread = nullptr;
    // Slot for the next packet. It can equal thread_count for a moment, between submit_packet and
    // the wrap at the end of kv_thread_decode_frame.
    int next_decoding = 0;
    int next_finished = 0;
    bool delaying = true;
    std::atomic<bool> die{false};
    // One lock for the whole ring: it guards the claiming and freeing of progress records and lets
    // one get_buffer or release_buffer callback run at a time.
    Mutex buffer_mutex;
};

// Works on a thread's copy of the context only. In the user's own context thread_opaque points to
// the FrameThreadContext instead, so the cast would be wrong there.
PerThreadContext *per_thread(const MxCodecContext *ctx)
{
    return static_cast<PerThreadContext *>(ctx->thread_opaque);
}

bool frame_threading(const MxCodecContext *ctx)
{
    return (ctx->active_thread_type & MX_THREAD_FRAME) && ctx->thread_opaque;
}

// Called with buffer_mutex held.
Progress *allocate_progress(PerThreadContext *p)
{
    for (int i = 0; i < KV_MAX_THREAD_BUFFERS; i++) {
        if (!p->progress_used[i].load()) {
            p->progress_used[i].store(true);
            return &p->progress[i];
        }
    }
    return nullptr;
}

// Called with buffer_mutex held.
void free_progress(MxFrame *f)
{
    auto *progress = static_cast<Progress *>(f->thread_opaque);
    if (!progress || !f->owner)
        return;
    // The record lies in the slot that obtained the picture, which may not be the slot releasing
    // it, so the array is reached through the owner.
    PerThreadContext *p = per_thread(f->owner);
    const ptrdiff_t i = progress - p->progress;
    if (i >= 0 && i < KV_MAX_THREAD_BUFFERS)
        p->progress_used[i].store(false);
}

// Carries out the queued releases, last one first, on the user's thread. The callback gets the
// context of the picture's owner, not that of p, so the owner's copy must still exist when this
// runs.
void release_delayed_buffers(PerThreadContext *p)
{
    MutexLock hold(p->parent->buffer_mutex);
    while (p->num_released_buffers > 0) {
        MxFrame *f = &p->released_buffers[--p->num_released_buffers];
        free_progress(f);
        f->thread_opaque = nullptr;
        f->owner->release_buffer(f->owner, f);
    }
}

void *frame_worker(void *arg)
{
    auto *p = static_cast<PerThreadContext *>(arg);
    FrameThreadContext *fctx = p->parent;
    MxCodecContext *avctx = p->avctx;
    const MxCodec *codec = avctx->codec;

    // Held through the whole decode and given up only inside the wait below, so submit_packet,
    // which takes the same lock, cannot replace the packet or the context under a running decoder.
    MutexLock hold(p->mutex);
    for (;;) {
        p->input_cond.wait_until(p->mutex, [&] { return p->state != kInputReady || fctx->die; });
        if (fctx->die)
            break;

        // Without a state hand-over and without buffer requests to the user's thread, no later
        // packet depends on this one's setup, so the next may start at once.
        if (!codec->update_thread_context && thread_safe_callbacks(avctx))
            kv_thread_finish_setup(avctx);

        mxcodec_get_frame_defaults(&p->frame);
        p->got_frame = 0;
        avctx->pkt = &p->avpkt;
        p->result = codec->decode(avctx, &p->frame, &p->got_frame, &p->avpkt);
        avctx->pkt = nullptr;

        // Covers a decoder that returned without declaring its setup finished. The call takes
        // progress_mutex itself, so it has to come before the lock below.
        if (p->state == kSettingUp)
            kv_thread_finish_setup(avctx);

        MutexLock progress_hold(p->progress_mutex);
        // Pictures of this thread that will never be finished (no output,
        // an error, or a codec that reports no progress) release waiters.
        const bool final = p->got_frame || p->result < 0 || avctx->codec_id != MX_CODEC_ID_H264;
        for (int i = 0; i < KV_MAX_THREAD_BUFFERS; i++) {
            // INT_MAX satisfies a wait for any row. An H.264 decode that succeeds without output
            // keeps its reported rows, so its waiters go on waiting for real progress.
            if (p->progress_used[i].load() && final) {
                p->progress[i].value[0].store(INT_MAX);
                p->progress[i].value[1].store(INT_MAX);
            }
        }
        // Set under progress_mutex because those who collect or park a slot wait on output_cond
        // with that lock. The broadcast wakes threads that await rows and a user's thread still
        // waiting in submit_packet.
        p->state = kInputReady;
        p->progress_cond.broadcast();
        p->output_cond.signal();
    }
    return nullptr;
}

// The fields a decoder thread decides, from src into dst. Between two thread
// contexts the codec's own hand-over follows; toward the user's context
// coded_frame and delay follow instead.
int update_context_from_thread(MxCodecContext *dst, const MxCodecContext *src, bool for_user)
{
    if (dst == src)
        return 0;
    dst->time_base = src->time_base;
    dst->width = src->width;
    dst->height = src->height;
    dst->pix_fmt = src->pix_fmt;
    dst->coded_width = src->coded_width;
    dst->coded_height = src->coded_height;
    dst->has_b_frames = src->has_b_frames;
    dst->idct_algo = src->idct_algo;
    dst->bits_per_coded_sample = src->bits_per_coded_sample;
    dst->sample_aspect_ratio = src->sample_aspect_ratio;
    dst->dtg_active_format = src->dtg_active_format;
    dst->profile = src->profile;
    dst->level = src->level;
    dst->bits_per_raw_sample = src->bits_per_raw_sample;
    dst->ticks_per_frame = src->ticks_per_frame;
    dst->color_primaries = src->color_primaries;
    dst->color_trc = src->color_trc;
    dst->colorspace = src->colorspace;
    dst->color_range = src->color_range;
    dst->chroma_sample_location = src->chroma_sample_location;

    if (for_user) {
        // Each worker beyond the first adds one picture of delay: 4 threads give a delay of 3.
        dst->delay = src->thread_count - 1;
        dst->coded_frame = src->coded_frame;
        return 0;
    }
    if (dst->codec->update_thread_context)
        return dst->codec->update_thread_context(dst, src);
    return 0;
}

// The settings the user may change between packets, into a thread's context.
int update_context_from_user(MxCodecContext *dst, const MxCodecContext *src)
{
    dst->flags = src->flags;
    dst->draw_horiz_band = src->draw_horiz_band;
    dst->get_buffer = src->get_buffer;
    dst->release_buffer = src->release_buffer;
    dst->opaque = src->opaque;
    dst->debug = src->debug;
    dst->debug_mv = src->debug_mv;
    dst->slice_flags = src->slice_flags;
    dst->flags2 = src->flags2;
    dst->skip_loop_filter = src->skip_loop_filter;
    dst->skip_idct = src->skip_idct;
    dst->skip_frame = src->skip_frame;
    dst->frame_number = src->frame_number;
    dst->reordered_opaque = src->reordered_opaque;
    dst->thread_safe_callbacks = src->thread_safe_callbacks;

    if (src->slice_count && src->slice_offset) {
        if (dst->slice_count < src->slice_count) {
            int *tmp = static_cast<int *>(
                mx_realloc(dst->slice_offset, static_cast<size_t>(src->slice_count) * sizeof(int)));
            if (!tmp) {
                mx_freep(&dst->slice_offset);
                dst->slice_count = 0;
                return MXERROR(ENOMEM);
            }
            dst->slice_offset = tmp;
        }
        std::memcpy(dst->slice_offset, src->slice_offset, static_cast<size_t>(src->slice_count) * sizeof(int));
    }
    dst->slice_count = src->slice_count;
    return 0;
}

// Hands one packet to slot p and returns once the worker may be left alone. On an error the slot
// stays kInputReady, and neither prev_thread nor next_decoding moves, so the next call tries the
// same slot again.
int submit_packet(PerThreadContext *p, const MxPacket *avpkt)
{
    FrameThreadContext *fctx = p->parent;
    PerThreadContext *prev = fctx->prev_thread;

    {
        MutexLock hold(p->mutex);
        release_delayed_buffers(p);

        if (prev) {
            // Only the previous setup has to end, not the decode, which is where the parallel work
            // comes from. The test without the lock skips the wait when setup is already over.
            if (prev->state == kSettingUp) {
                MutexLock progress_hold(prev->progress_mutex);
                prev->progress_cond.wait_until(prev->progress_mutex, [&] { return prev->state != kSettingUp; });
            }
            const int err = update_context_from_thread(p->avctx, prev->avctx, false);
            if (err)
                return err;
        }

        // The bytes are copied because the worker reads them after the caller has its packet back.
        // The buffer only grows, and the zeroed padding after the data lets bitstream readers run
        // a little past the end.
        const size_t need = static_cast<size_t>(avpkt->size) + MXCODEC_INPUT_BUFFER_PADDING_SIZE;
        if (need > p->buf_size) {
            uint8_t *tmp = static_cast<uint8_t *>(mx_realloc(p->buf, need));
            if (!tmp)
                return MXERROR(ENOMEM);
            p->buf = tmp;
            p->buf_size = need;
        }
        p->avpkt = *avpkt;
        // The slot's packet points at p->buf, so the caller's destructor must not travel with the
        // struct copy.
        p->avpkt.destruct = nullptr;
        p->avpkt.priv = nullptr;
        if (avpkt->size)
            std::memcpy(p->buf, avpkt->data, static_cast<size_t>(avpkt->size));
        std::memset(p->buf + avpkt->size, 0, MXCODEC_INPUT_BUFFER_PADDING_SIZE);
        p->avpkt.data = p->buf;

        p->state = kSettingUp;
        p->input_cond.signal();
    }

    // Buffer callbacks that must run on the user's thread are served here,
    // until the thread has finished its setup.
    if (!thread_safe_callbacks(p->avctx)) {
        // One packet may ask for several buffers, hence the loop. While the callback runs, the
        // worker sits in kv_thread_get_buffer holding buffer_mutex, so taking that lock on this
        // path would block both threads for good.
        while (p->state != kInputReady && p->state != kSetupFinished) {
            MutexLock progress_hold(p->progress_mutex);
            p->progress_cond.wait_until(p->progress_mutex, [&] { return p->state != kSettingUp; });
            if (p->state == kGetBuffer) {
                p->requested_result = p->avctx->get_buffer(p->avctx, p->requested_frame);
                p->state = kSettingUp;
                p->progress_cond.broadcast();
            }
        }
    }

    fctx->prev_thread = p;
    fctx->next_decoding++;
    return 0;
}

// Waits until every thread has ended its current decode.
void park_frame_worker_threads(FrameThreadContext *fctx)
{
    for (int i = 0; i < fctx->thread_count; i++) {
        PerThreadContext *p = &fctx->threads[i];
        if (p->state != kInputReady) {
            MutexLock hold(p->progress_mutex);
            p->output_cond.wait_until(p->progress_mutex, [&] { return p->state == kInputReady; });
        }
        // Drops a picture that was never collected, so that draining after a flush does not return
        // it.
        p->got_frame = 0;
    }
}

// Frees what frame_thread_init set up for the first n threads, ending the
// started ones first. The codec's close runs on every copy whose init ran.
void free_threads(MxCodecContext *avctx, FrameThreadContext *fctx, int n, int initialised)
{
    const MxCodec *codec = avctx->codec;
    // Set before the signal, which is sent under the slot's mutex: a worker has either not yet
    // made its test and will see the flag, or is already waiting and gets the signal.
    fctx->die = true;
    for (int i = 0; i < n; i++) {
        PerThreadContext *p = &fctx->threads[i];
        {
            MutexLock hold(p->mutex);
            p->input_cond.signal();
        }
        if (p->thread_init)
            join_thread(p->thread);
        p->thread_init = false;
        // The order is join, close, release, because close can still queue pictures through
        // kv_thread_release_buffer. The queued pictures may belong to other slots, so the contexts
        // are freed in a second loop, after the queues are empty.
        if (i < initialised && codec->close && p->avctx)
            codec->close(p->avctx);
        if (p->avctx)
            release_delayed_buffers(p);
    }
    for (int i = 0; i < n; i++) {
        PerThreadContext *p = &fctx->threads[i];
        MxCodecContext *copy = p->avctx;
        if (!copy)
            continue;
        if (copy->internal)
            mxcodec_default_free_buffers(copy);
        mx_freep(&p->buf);
        // Slot 0 borrows priv_data and internal from the user's context, which goes on using them;
        // the later slots hold their own allocations.
        if (i > 0) {
            mx_freep(&copy->priv_data);
            if (copy->internal)
                mx_freep(&copy->internal->byte_buffer);
            mx_freep(&copy->internal);
            mx_freep(&copy->slice_offset);
        }
        mx_free(copy);
        p->avctx = nullptr;
    }
    delete[] fctx->threads;
    delete fctx;
    avctx->thread_opaque = nullptr;
    avctx->active_thread_type = 0;
}

} // namespace

// Builds the slots in order and returns 0, or -1 after undoing what was built. Slot 0 must come
// first: its init fills the private data that the later slots are copied from.
int frame_thread_init(MxCodecContext *avctx)
{
    const MxCodec *codec = avctx->codec;
    const int thread_count = avctx->thread_count;

    auto *fctx = new (std::nothrow) FrameThreadContext;
    if (!fctx)
        return -1;
    fctx->threads = new (std::nothrow) PerThreadContext[static_cast<size_t>(thread_count)];
    if (!fctx->threads || !fctx->buffer_mutex.ok()) {
        delete[] fctx->threads;
        delete fctx;
        return -1;
    }
    fctx->thread_count = thread_count;
    fctx->delaying = true;
    avctx->thread_opaque = fctx;
    avctx->active_thread_type = MX_THREAD_FRAME;

    int i = 0;
    int initialised = 0;
    int err = 0;
    for (; i < thread_count; i++) {
        PerThreadContext *p = &fctx->threads[i];
        p->parent = fctx;
        if (!p->input_cond.ok() || !p->progress_cond.ok() || !p->output_cond.ok() || !p->mutex.ok() ||
            !p->progress_mutex.ok()) {
            err = -1;
            break;
        }
        auto *copy = static_cast<MxCodecContext *>(mx_malloc(sizeof(MxCodecContext)));
        if (!copy) {
            err = -1;
            break;
        }
        // A plain byte copy, so pointers are shared at first. The branch for later slots replaces
        // those that each slot must own before anything can fail and free them.
        std::memcpy(static_cast<void *>(copy), avctx, sizeof(*copy));
        copy->thread_opaque = p;
        copy->pkt = &p->avpkt;
        p->avctx = copy;

        if (i == 0) {
            // The first copy shares the user's private data and internal
            // state; the user's context takes over what its init decided.
            err = codec->init ? codec->init(copy) : 0;
            if (err < 0)
                break;
            initialised++;
            update_context_from_thread(avctx, copy, true);
        } else {
            copy->priv_data = nullptr;
            copy->internal = nullptr;
            copy->slice_offset = nullptr;
            copy->slice_count = 0;
            if (codec->priv_data_size > 0) {
                copy->priv_data = mx_malloc(static_cast<size_t>(codec->priv_data_size));
                if (!copy->priv_data) {
                    err = -1;
                    break;
                }
                std::memcpy(copy->priv_data, avctx->priv_data, static_cast<size_t>(codec->priv_data_size));
            }
            copy->internal = static_cast<MxCodecInternal *>(mx_malloc(sizeof(MxCodecInternal)));
            if (!copy->internal) {
                err = -1;
                break;
            }
            *copy->internal = *avctx->internal;
            copy->internal->is_copy = 1;
            // The struct copy above carried along the buffer pool and byte buffer of the user's
            // context. They start empty here, so that freeing this slot does not free memory that
            // belongs to another.
            copy->internal->buffer = nullptr;
            copy->internal->buffer_count = 0;
            copy->internal->byte_buffer = nullptr;
            copy->internal->byte_buffer_size = 0;
            if (codec->init_thread_copy)
                err = codec->init_thread_copy(copy);
            if (err < 0)
                break;
            initialised++;
        }

        // Started last, because the worker reads p->avctx and its codec as soon as it runs.
        if (!start_thread(&p->thread, frame_worker, p)) {
            err = -1;
            break;
        }
        p->thread_init = true;
    }

    // If init_thread_copy fails for slot 2, i and initialised are both 2: slots 0 to 2 are freed,
    // but close runs on 0 and 1 only.
    if (err < 0) {
        // Threads past the failing one hold no context.
        free_threads(avctx, fctx, std::min(i + 1, thread_count), initialised);
        return -1;
    }
    return 0;
}

void frame_thread_free(MxCodecContext *avctx)
{
    auto *fctx = static_cast<FrameThreadContext *>(avctx->thread_opaque);
    park_frame_worker_threads(fctx);

    // Slot 0 works on the user's own priv_data, so the newest decoder state is moved there before
    // the copies are closed.
    if (fctx->prev_thread && fctx->prev_thread != fctx->threads) {
        if (update_context_from_thread(fctx->threads[0].avctx, fctx->prev_thread->avctx, false) < 0)
            mx_log(avctx, MX_LOG_ERROR, "Final thread update failed\n");
    }
    free_threads(avctx, fctx, fctx->thread_count, fctx->thread_count);
}

} // namespace kv

// Feeds one packet and collects at most one picture, returning the packet size or a negative
// error. With 4 threads, calls 1 to 3 give no picture and call 4 gives the result of packet 1. An
// empty packet drains the ring.
extern "C" int kv_thread_decode_frame(MxCodecContext *avctx, MxFrame *picture, int *got_picture, const MxPacket *avpkt)
{
    auto *fctx = static_cast<kv::FrameThreadContext *>(avctx->thread_opaque);
    const int thread_count = fctx->thread_count;
    int finished = fctx->next_finished;

    kv::PerThreadContext *p = &fctx->threads[fctx->next_decoding];
    // Done without a lock: the slot at next_decoding is either unused since the start or a flush,
    // or its last result has been collected, so its worker is idle.
    int err = kv::update_context_from_user(p->avctx, avctx);
    if (err)
        return err;

    // An empty packet reaches the decoder only if the codec holds pictures back; for other codecs
    // draining merely collects what the slots already have.
    if (avpkt->size || (avctx->codec->capabilities & MX_CODEC_CAP_DELAY)) {
        err = kv::submit_packet(p, avpkt);
        if (err)
            return err;
    }

    // Tested after submit_packet has moved next_decoding: with 4 threads the third packet brings
    // it to 3 and ends the filling, though that call still returns no picture. An empty packet
    // falls through and collects at once.
    if (fctx->delaying) {
        if (fctx->next_decoding >= thread_count - 1)
            fctx->delaying = false;
        *got_picture = 0;
        if (avpkt->size)
            return avpkt->size;
    }

    // Collect the oldest picture; while draining, threads without output are
    // passed over until every thread has been asked once. A slot that failed
    // ends the walk: its error belongs to this call, and is reported once.
    int result = 0;
    do {
        p = &fctx->threads[finished++];
        if (p->state != kv::kInputReady) {
            kv::MutexLock hold(p->progress_mutex);
            p->output_cond.wait_until(p->progress_mutex, [&] { return p->state == kv::kInputReady; });
        }
        *picture = p->frame;
        *got_picture = p->got_frame;
        // Taken from the slot's own packet, as avpkt is the one just fed and belongs to a later
        // picture.
        picture->pkt_dts = p->avpkt.dts;
        p->got_frame = 0;
        result = p->result;
        p->result = 0;
        if (finished >= thread_count)
            finished = 0;
    } while (!avpkt->size && !*got_picture && result >= 0 && finished != fctx->next_finished);

    // The user's context follows the slot just collected, not the newest one, so its size and
    // format match the picture handed out.
    kv::update_context_from_thread(avctx, p->avctx, true);
    if (fctx->next_decoding >= thread_count)
        fctx->next_decoding = 0;
    fctx->next_finished = finished;
    return result < 0 ? result : avpkt->size;
}

// Lets the next packet's hand-over begin. A codec with update_thread_context must have given its
// final values to what that hand-over reads before calling this, since submit_packet copies the
// context while this decode is still running.
extern "C" void kv_thread_finish_setup(MxCodecContext *avctx)
{
    if (!kv::frame_threading(avctx))
        return;
    kv::PerThreadContext *p = kv::per_thread(avctx);
    if (p->state == kv::kSetupFinished)
        mx_log(avctx, MX_LOG_WARNING, "Multiple kv_thread_finish_setup() calls\n");
    kv::MutexLock hold(p->progress_mutex);
    p->state = kv::kSetupFinished;
    p->progress_cond.broadcast();
}

// Marks rows up to n of one field as final. The value only rises: after 40, a report of 32 returns
// early. The store is made under the owner's progress_mutex, so a waiter cannot miss it between
// its test and its sleep.
extern "C" void kv_thread_report_progress(MxFrame *f, int n, int field)
{
    auto *progress = static_cast<kv::Progress *>(f->thread_opaque);
    if (!progress || progress->value[field].load() >= n)
        return;
    kv::PerThreadContext *p = kv::per_thread(f->owner);
    if (progress->debug & MX_DEBUG_THREADS)
        mx_log(f->owner, MX_LOG_DEBUG, "%p finished %d field %d\n", static_cast<void *>(progress), n, field);
    kv::MutexLock hold(p->progress_mutex);
    progress->value[field].store(n);
    p->progress_cond.broadcast();
}

// Blocks until row n of a field is final: with 63 stored, a wait for row 100 ends at the first
// report of 100 or more. The lock and condition are those of the picture's owner, not of the
// calling thread.
extern "C" void kv_thread_await_progress(MxFrame *f, int n, int field)
{
    auto *progress = static_cast<kv::Progress *>(f->thread_opaque);
    if (!progress || progress->value[field].load() >= n)
        return;
    kv::PerThreadContext *p = kv::per_thread(f->owner);
    if (progress->debug & MX_DEBUG_THREADS)
        mx_log(f->owner, MX_LOG_DEBUG, "thread awaiting %d field %d from %p\n", n, field,
               static_cast<void *>(progress));
    kv::MutexLock hold(p->progress_mutex);
    p->progress_cond.wait_until(p->progress_mutex, [&] { return progress->value[field].load() >= n; });
}

// Obtains a picture buffer together with a progress record. On failure the record is given back
// and thread_opaque cleared, which makes later reports and waits on the frame return at once.
extern "C" int kv_thread_get_buffer(MxCodecContext *avctx, MxFrame *f)
{
    f->owner = avctx;
    if (!kv::frame_threading(avctx)) {
        f->thread_opaque = nullptr;
        return avctx->get_buffer(avctx, f);
    }
    kv::PerThreadContext *p = kv::per_thread(avctx);
    const bool safe = kv::thread_safe_callbacks(avctx);
    // After setup submit_packet no longer serves requests, so a callback bound to the user's
    // thread would never be answered; and with a hand-over, the next context may have been copied
    // without this picture.
    if (p->state != kv::kSettingUp && (avctx->codec->update_thread_context || !safe)) {
        mx_log(avctx, MX_LOG_ERROR, "get_buffer() cannot be called after kv_thread_finish_setup()\n");
        return -1;
    }

    kv::MutexLock hold(p->parent->buffer_mutex);
    kv::Progress *progress = kv::allocate_progress(p);
    if (!progress) {
        mx_log(avctx, MX_LOG_ERROR, "allocate_progress() overflow\n");
        return -1;
    }
    progress->value[0].store(-1);
    progress->value[1].store(-1);
    progress->debug = avctx->debug;
    f->thread_opaque = progress;

    int err;
    if (safe) {
        err = avctx->get_buffer(avctx, f);
    } else {
        {
            kv::MutexLock progress_hold(p->progress_mutex);
            p->requested_frame = f;
            p->state = kv::kGetBuffer;
            p->progress_cond.broadcast();
            p->progress_cond.wait_until(p->progress_mutex, [&] { return p->state == kv::kSettingUp; });
            err = p->requested_result;
        }
        // With no hand-over the setup counts as done after the first buffer, which lets
        // submit_packet return. A second request in the same decode then fails the state check
        // above.
        if (!avctx->codec->update_thread_context)
            kv_thread_finish_setup(avctx);
    }
    if (err) {
        kv::free_progress(f);
        f->thread_opaque = nullptr;
    }
    return err;
}

// Under frame threading this only queues the picture; the user's callback runs later from
// release_delayed_buffers. If the queue is full, the frame is left as it was.
extern "C" void kv_thread_release_buffer(MxCodecContext *avctx, MxFrame *f)
{
    if (!kv::frame_threading(avctx)) {
        avctx->release_buffer(avctx, f);
        return;
    }
    kv::PerThreadContext *p = kv::per_thread(avctx);
    if (p->num_released_buffers >= KV_MAX_THREAD_BUFFERS) {
        mx_log(avctx, MX_LOG_ERROR, "too many thread_release_buffer calls!\n");
        return;
    }
    if (avctx->debug & MX_DEBUG_BUFFERS)
        mx_log(avctx, MX_LOG_DEBUG, "thread_release_buffer called on pic %p\n", static_cast<void *>(f));
    {
        kv::MutexLock hold(p->parent->buffer_mutex);
        p->released_buffers[p->num_released_buffers++] = *f;
    }
    // The queued copy keeps the data pointers; clearing them here shows the codec that the frame
    // no longer holds a picture.
    std::memset(f->data, 0, sizeof(f->data));
}

// Mirrors the state check in kv_thread_get_buffer, so a codec can ask beforehand whether a request
// would be refused.
extern "C" int kv_thread_can_start_frame(MxCodecContext *avctx)
{
    if (!kv::frame_threading(avctx))
        return 1;
    kv::PerThreadContext *p = kv::per_thread(avctx);
    if (p->state != kv::kSettingUp &&
        (avctx->codec->update_thread_context || !kv::thread_safe_callbacks(avctx)))
        return 0;
    return 1;
}

// Waits for the workers, moves the newest state into slot 0 and flushes that copy alone. This is
// enough because the next packet goes to slot 0 without a hand-over, and the other slots then take
// their state from it in turn.
extern "C" void kv_thread_flush(MxCodecContext *avctx)
{
    auto *fctx = static_cast<kv::FrameThreadContext *>(avctx->thread_opaque);
    if (!fctx)
        return;
    kv::park_frame_worker_threads(fctx);
    if (fctx->prev_thread && fctx->prev_thread != fctx->threads)
        kv::update_context_from_thread(fctx->threads[0].avctx, fctx->prev_thread->avctx, false);
    if (avctx->codec->flush)
        avctx->codec->flush(fctx->threads[0].avctx);

    fctx->next_decoding = fctx->next_finished = 0;
    fctx->delaying = true;
    fctx->prev_thread = nullptr;
    // Comes after the codec's flush, which may itself have queued pictures on slot 0.
    for (int i = 0; i < fctx->thread_count; i++)
        kv::release_delayed_buffers(&fctx->threads[i]);
}
