/* The frame-threaded encoder: an intra-only encoder runs as copies of itself,
 * one per worker thread, each encoding whole frames. Frames go into a task
 * FIFO with their input index; every task ends as a finished entry at that
 * index, with a packet or none and the encoder's result, so the encode call
 * returns packets (and errors) in input order. */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxcodec/thread_posix_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace kv {
namespace {

constexpr unsigned kMaxTasks = 128;
// How long the caller polls for the oldest frame before it sleeps: the
// frames ahead of it finish in such steps, and a sleeping caller leaves the
// workers without their next frame while it wakes.
constexpr long kCallerPollNs = 1000000;

struct Task {
    unsigned index;
    MxFrame *frame; // owned by the task unless the caller preserves its input
};

struct FinishedTask {
    MxPacket *pkt = nullptr; // owned; may hold no payload
    int result = 0;
    // Set under finished_task_mutex after pkt and result; read without it
    // only to see whether waiting is worth it.
    std::atomic<bool> done{false};
};

struct ThreadEncoder;

struct Worker {
    ThreadEncoder *parent = nullptr;
    MxCodecContext *avctx = nullptr;
    pthread_t thread{};
};

struct ThreadEncoder {
    MxCodecContext *parent_avctx = nullptr;
    bool owns_frames = true;

    Task tasks[kMaxTasks]{};
    unsigned task_head = 0;
    // Changed under task_fifo_mutex; polled without it by idle workers.
    std::atomic<unsigned> task_count{0};
    Mutex task_fifo_mutex;
    Cond task_fifo_cond;

    FinishedTask finished_tasks[kMaxTasks]{};
    Mutex finished_task_mutex;
    Cond finished_task_cond;

    Mutex buffer_mutex; // serialises the closing of the copies

    unsigned task_index = 0;
    unsigned finished_task_index = 0;

    Worker workers[KV_MAX_ENCODER_THREADS];
    int started = 0;
    std::atomic<bool> exit{false}; // set under task_fifo_mutex
};

void free_frame(MxFrame *frame)
{
    if (!frame)
        return;
    mx_free(frame->data[0]);
    mx_free(frame);
}

void free_packet(MxPacket *pkt)
{
    if (!pkt)
        return;
    mx_free_packet(pkt);
    mx_free(pkt);
}

void *encoder_worker(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    ThreadEncoder *c = w->parent;
    for (;;) {
        auto *pkt = static_cast<MxPacket *>(mx_malloc(sizeof(MxPacket)));
        if (!pkt)
            break;
        mx_init_packet(pkt);

        Task task;
        {
            // A busy stream hands in the next frame within microseconds.
            spin_until([&] { return c->task_count.load(std::memory_order_acquire) > 0 || c->exit.load(); });
            MutexLock hold(c->task_fifo_mutex);
            c->task_fifo_cond.wait_until(c->task_fifo_mutex, [&] { return c->task_count > 0 || c->exit; });
            if (c->exit) {
                mx_free(pkt);
                break;
            }
            task = c->tasks[c->task_head];
            c->task_head = (c->task_head + 1) % kMaxTasks;
            c->task_count--;
        }

        int got_packet = 0;
        int ret = mxcodec_encode_video2(w->avctx, pkt, task.frame, &got_packet);
        if (c->owns_frames)
            free_frame(task.frame);
        if (ret >= 0 && got_packet) {
            const int dup = mx_dup_packet(pkt);
            if (dup < 0) {
                mx_free_packet(pkt);
                ret = dup;
            }
        } else {
            mx_free_packet(pkt);
        }

        MutexLock hold(c->finished_task_mutex);
        FinishedTask &f = c->finished_tasks[task.index];
        f.pkt = pkt;
        f.result = ret;
        f.done.store(true, std::memory_order_release);
        c->finished_task_cond.broadcast();
    }

    MutexLock hold(c->buffer_mutex);
    mxcodec_close(w->avctx);
    mx_freep(&w->avctx);
    return nullptr;
}

// Stops the started workers and frees everything, tasks in flight included.
void encoder_end(ThreadEncoder *c)
{
    {
        MutexLock hold(c->task_fifo_mutex);
        c->exit = true;
        c->task_fifo_cond.broadcast();
    }
    for (int i = 0; i < c->started; i++)
        join_thread(c->workers[i].thread);
    for (int i = c->started; i < KV_MAX_ENCODER_THREADS; i++) {
        // A copy that was opened but whose thread never ran.
        if (c->workers[i].avctx) {
            mxcodec_close(c->workers[i].avctx);
            mx_freep(&c->workers[i].avctx);
        }
    }
    for (; c->task_count > 0; c->task_count--) {
        if (c->owns_frames)
            free_frame(c->tasks[c->task_head].frame);
        c->task_head = (c->task_head + 1) % kMaxTasks;
    }
    for (FinishedTask &f : c->finished_tasks)
        free_packet(f.pkt);
    delete c;
}

int thread_count_for(const MxCodecContext *ctx)
{
    int n = ctx->thread_count;
    if (n == 0)
        n = std::min(kv_auto_thread_count(ctx, kv_cpu_count()), KV_MAX_ENCODER_THREADS);
    return n;
}

// A copy of the user's encoder for one worker: its own private data and
// option strings, one thread, no frame threads of its own.
MxCodecContext *open_copy(MxCodecContext *avctx, MxDictionary *options)
{
    const MxCodec *codec = avctx->codec;
    MxCodecContext *copy = mxcodec_alloc_context3(codec);
    if (!copy)
        return nullptr;
    // The defaults of the new context give way to the user's settings.
    if (copy->priv_data && codec->priv_class)
        mx_opt_free(copy->priv_data);
    mx_freep(&copy->priv_data);
    mx_opt_free(copy);
    bool ok = mxcodec_copy_context(copy, avctx) >= 0;
    // mxcodec_copy_context duplicated what the context owns; its option
    // strings go with it, and the private data is copied the same way.
    copy->priv_data = nullptr;
    if (ok && codec->priv_data_size > 0) {
        copy->priv_data = mx_malloc(static_cast<size_t>(codec->priv_data_size));
        ok = copy->priv_data != nullptr;
        if (ok) {
            std::memcpy(copy->priv_data, avctx->priv_data, static_cast<size_t>(codec->priv_data_size));
            if (codec->priv_class && mx_opt_copy(copy->priv_data, avctx->priv_data) < 0)
                ok = false;
            if (!ok)
                mx_freep(&copy->priv_data);
        }
    }
    if (ok) {
        copy->thread_count = 1;
        copy->thread_type &= ~MX_THREAD_FRAME;
        copy->active_thread_type &= ~MX_THREAD_FRAME;
        copy->codec = nullptr;
        MxDictionary *tmp = nullptr;
        if (options && mx_dict_copy(&tmp, options, 0) < 0)
            ok = false;
        else
            ok = mxcodec_open2(copy, codec, &tmp) >= 0;
        mx_dict_free(&tmp);
    }
    if (!ok) {
        mxcodec_close(copy);
        mx_free(copy);
        return nullptr;
    }
    kv_assert0(!copy->internal->frame_thread_encoder);
    return copy;
}

} // namespace
} // namespace kv

extern "C" int kv_frame_thread_encoder_init(MxCodecContext *avctx, MxDictionary *options)
{
    const MxCodec *codec = avctx->codec;
    if (!(avctx->thread_type & MX_THREAD_FRAME) || !(codec->capabilities & MX_CODEC_CAP_INTRA_ONLY))
        return 0;
    const int thread_count = kv::thread_count_for(avctx);
    if (thread_count <= 1)
        return 0;
    if (thread_count > KV_MAX_ENCODER_THREADS)
        return MXERROR(EINVAL);
    kv_assert0(!avctx->internal->frame_thread_encoder);

    auto *c = new (std::nothrow) kv::ThreadEncoder;
    if (!c)
        return MXERROR(ENOMEM);
    if (!c->task_fifo_mutex.ok() || !c->task_fifo_cond.ok() || !c->finished_task_mutex.ok() ||
        !c->finished_task_cond.ok() || !c->buffer_mutex.ok()) {
        delete c;
        return MXERROR(ENOMEM);
    }
    c->parent_avctx = avctx;
    c->owns_frames = !(avctx->flags & MX_CODEC_FLAG_INPUT_PRESERVED);

    for (int i = 0; i < thread_count; i++) {
        kv::Worker &w = c->workers[i];
        w.parent = c;
        w.avctx = kv::open_copy(avctx, options);
        if (!w.avctx || !kv::start_thread(&w.thread, kv::encoder_worker, &w))
            break;
        c->started++;
    }
    if (c->started < thread_count) {
        avctx->thread_count = c->started;
        mx_log(avctx, MX_LOG_ERROR, "kv_frame_thread_encoder_init failed\n");
        kv::encoder_end(c);
        return -1;
    }
    avctx->thread_count = thread_count;
    avctx->internal->frame_thread_encoder = c;
    avctx->active_thread_type = MX_THREAD_FRAME;
    return 0;
}

extern "C" void kv_frame_thread_encoder_free(MxCodecContext *avctx)
{
    auto *c = static_cast<kv::ThreadEncoder *>(avctx->internal->frame_thread_encoder);
    if (!c)
        return;
    kv::encoder_end(c);
    avctx->internal->frame_thread_encoder = nullptr;
}

extern "C" int kv_thread_video_encode_frame(MxCodecContext *avctx, MxPacket *pkt, const MxFrame *frame,
                                            int *got_packet)
{
    auto *c = static_cast<kv::ThreadEncoder *>(avctx->internal->frame_thread_encoder);
    *got_packet = 0;

    if (frame) {
        MxFrame *task_frame;
        if (c->owns_frames) {
            // The caller may reuse its frame at once: the task gets its own
            // copy of the picture and its pts.
            task_frame = mxcodec_alloc_frame();
            if (!task_frame)
                return MXERROR(ENOMEM);
            const int ret = mx_image_alloc(task_frame->data, task_frame->linesize, avctx->width, avctx->height,
                                           avctx->pix_fmt, 16);
            if (ret < 0) {
                mx_free(task_frame);
                return ret;
            }
            mx_image_copy(task_frame->data, task_frame->linesize, const_cast<const uint8_t **>(frame->data),
                          frame->linesize, avctx->pix_fmt, avctx->width, avctx->height);
            task_frame->pts = frame->pts;
            task_frame->format = avctx->pix_fmt;
            task_frame->width = avctx->width;
            task_frame->height = avctx->height;
        } else {
            task_frame = const_cast<MxFrame *>(frame);
        }
        {
            kv::MutexLock hold(c->task_fifo_mutex);
            const unsigned slot = (c->task_head + c->task_count) % kv::kMaxTasks;
            c->tasks[slot] = {c->task_index, task_frame};
            c->task_count++;
            c->task_fifo_cond.signal();
        }
        c->task_index = (c->task_index + 1) % kv::kMaxTasks;

        const bool ready = c->finished_tasks[c->finished_task_index].done.load(std::memory_order_acquire);
        const unsigned in_flight = (c->task_index - c->finished_task_index + kv::kMaxTasks) % kv::kMaxTasks;
        if (!ready && in_flight <= static_cast<unsigned>(avctx->thread_count))
            return 0;
    } else if (c->task_index == c->finished_task_index) {
        return 0;
    }

    // Draining passes over frames that gave neither a packet nor an error,
    // so that "no packet" without a frame means nothing is left.
    for (;;) {
        kv::FinishedTask &f = c->finished_tasks[c->finished_task_index];
        kv::spin_yield_until([&] { return f.done.load(std::memory_order_acquire); }, kv::kCallerPollNs);
        kv::MutexLock hold(c->finished_task_mutex);
        c->finished_task_cond.wait_until(c->finished_task_mutex, [&] { return f.done.load(); });
        const int ret = f.result;
        const bool has_packet = f.pkt->data != nullptr;
        if (has_packet) {
            *pkt = *f.pkt;
            *got_packet = 1;
        } else {
            mx_init_packet(pkt);
            pkt->data = nullptr;
            pkt->size = 0;
        }
        mx_free(f.pkt);
        f.pkt = nullptr;
        f.result = 0;
        f.done.store(false, std::memory_order_relaxed);
        c->finished_task_index = (c->finished_task_index + 1) % kv::kMaxTasks;
        if (frame || has_packet || ret < 0 || c->task_index == c->finished_task_index)
            return ret;
    }
}
