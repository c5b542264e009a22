/* Slice threading: a pool of workers that runs the jobs of one execute or
 * execute2 call, job i first on worker i, and returns when all have run.
 * Workers take further job numbers from an atomic counter. A round counter
 * tells workers that a call has begun, so a worker that wakes spuriously
 * goes back to waiting instead of running a job of the last call again.
 * Workers and the caller spin briefly before they sleep: most calls follow
 * each other closely, and a sleeping thread takes far longer to wake than a
 * short job takes to run. While nobody sleeps, a call takes no lock. */
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/pthread_internal.h"
#include "libmxcodec/thread_posix_internal.h"
#include "libmxutil/error.h"

namespace kv {
namespace {

struct SlicePool;

struct SliceWorker {
    SlicePool *pool;
    pthread_t thread;
};

struct SlicePool {
    MxCodecContext *ctx = nullptr;
    std::vector<SliceWorker> workers;
    int thread_count = 0;

    // The current call, written before the round advances.
    MxCodecJob func = nullptr;
    MxCodecJob2 func2 = nullptr;
    char *args = nullptr;
    int *rets = nullptr;
    int job_count = 0;
    int job_size = 0;

    // Each counter that several threads write has its own cache line.
    alignas(64) std::atomic<unsigned> round{0};
    std::atomic<bool> done{false};
    alignas(64) std::atomic<int> next_job{0}; // the next job number to hand out
    alignas(64) std::atomic<int> finished{0}; // workers done with the current round
    // Threads asleep on either condition (counted under the lock). Whoever
    // changes a counter wakes sleepers only when there are some: each side
    // stores before it loads the other's (sequentially consistent), so
    // either the waker sees the sleeper or the sleeper sees the change.
    alignas(64) std::atomic<int> sleeping_workers{0};
    std::atomic<bool> caller_sleeping{false};
    std::atomic<int> worker_ids{0}; // worker numbers, in start order

    Mutex lock;
    Cond current_job_cond; // a new round or the end
    Cond last_job_cond;    // every worker is done with the round
};

// The worker has run out of jobs for this round (or has started).
void worker_finished(SlicePool *pool)
{
    if (pool->finished.fetch_add(1) + 1 == pool->thread_count && pool->caller_sleeping.load()) {
        MutexLock hold(pool->lock);
        pool->last_job_cond.signal();
    }
}

// Waits for a round after seen; false when the pool ends.
bool wait_for_round(SlicePool *pool, unsigned seen)
{
    if (!spin_until([&] { return pool->round.load(std::memory_order_acquire) != seen; })) {
        MutexLock hold(pool->lock);
        pool->sleeping_workers.fetch_add(1);
        pool->current_job_cond.wait_until(pool->lock, [&] { return pool->round.load() != seen; });
        pool->sleeping_workers.fetch_sub(1);
    }
    return !pool->done.load();
}

void *slice_worker(void *opaque)
{
    auto *pool = static_cast<SlicePool *>(opaque);
    const int self = pool->worker_ids.fetch_add(1);
    unsigned seen = pool->round.load();
    worker_finished(pool);
    for (;;) {
        if (!wait_for_round(pool, seen))
            return nullptr;
        seen = pool->round.load();
        MxCodecJob func = pool->func;
        MxCodecJob2 func2 = pool->func2;
        char *args = pool->args;
        int *rets = pool->rets;
        const int count = pool->job_count;
        const int size = pool->job_size;
        for (int job = self; job < count; job = pool->next_job.fetch_add(1, std::memory_order_relaxed)) {
            const int r = func ? func(pool->ctx, args + static_cast<ptrdiff_t>(job) * size)
                               : func2(pool->ctx, args, job, self);
            // Without a results array the results are dropped: nothing is
            // stored, so workers never write one slot at the same time.
            if (rets)
                rets[job] = r;
        }
        worker_finished(pool);
    }
}

// How long the caller polls for the end of a call before it sleeps: most
// calls end sooner, and a caller that sleeps adds its wake-up to each call.
constexpr long kCallerPollNs = 1000000;

void wait_for_workers(SlicePool *pool)
{
    auto all_done = [&] { return pool->finished.load() == pool->thread_count; };
    if (spin_yield_until(all_done, kCallerPollNs))
        return;
    MutexLock hold(pool->lock);
    pool->caller_sleeping.store(true);
    pool->last_job_cond.wait_until(pool->lock, all_done);
    pool->caller_sleeping.store(false);
}

// Starts a round: the workers that poll see it at once, the sleeping ones
// are woken.
void advance_round(SlicePool *pool)
{
    pool->round.fetch_add(1);
    if (pool->sleeping_workers.load() > 0) {
        MutexLock hold(pool->lock);
        pool->current_job_cond.broadcast();
    }
}

int pool_run(MxCodecContext *ctx, MxCodecJob func, MxCodecJob2 func2, void *arg, int *ret, int count, int size)
{
    auto *pool = static_cast<SlicePool *>(ctx->thread_opaque);
    if (count <= 0)
        return 0;
    // Every worker is done with the last round: nobody reads these now.
    pool->func = func;
    pool->func2 = func2;
    pool->args = static_cast<char *>(arg);
    pool->rets = ret;
    pool->job_count = count;
    pool->job_size = size;
    // The first thread_count jobs are the workers' own numbers.
    pool->next_job.store(pool->thread_count, std::memory_order_relaxed);
    pool->finished.store(0, std::memory_order_relaxed);
    advance_round(pool);
    wait_for_workers(pool);
    return 0;
}

bool pool_active(const MxCodecContext *ctx)
{
    return (ctx->active_thread_type & MX_THREAD_SLICE) && ctx->thread_opaque && ctx->thread_count > 1;
}

int pool_execute(MxCodecContext *ctx, MxCodecJob func, void *arg, int *ret, int count, int size)
{
    if (!pool_active(ctx))
        return mxcodec_default_execute(ctx, func, arg, ret, count, size);
    return pool_run(ctx, func, nullptr, arg, ret, count, size);
}

int pool_execute2(MxCodecContext *ctx, MxCodecJob2 func, void *arg, int *ret, int count)
{
    if (!pool_active(ctx))
        return mxcodec_default_execute2(ctx, func, arg, ret, count);
    return pool_run(ctx, nullptr, func, arg, ret, count, 0);
}

// Ends every started worker and frees the pool.
void pool_end(SlicePool *pool, int started)
{
    pool->done = true;
    advance_round(pool);
    for (int i = 0; i < started; i++)
        join_thread(pool->workers[static_cast<size_t>(i)].thread);
    delete pool;
}

} // namespace

int slice_thread_init(MxCodecContext *ctx)
{
    auto *pool = new (std::nothrow) SlicePool;
    if (!pool)
        return MXERROR(ENOMEM);
    if (!pool->lock.ok() || !pool->current_job_cond.ok() || !pool->last_job_cond.ok()) {
        delete pool;
        return -1;
    }
    const int count = ctx->thread_count;
    try {
        pool->workers.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        delete pool;
        return MXERROR(ENOMEM);
    }
    pool->ctx = ctx;
    pool->thread_count = count;

    int started = 0;
    for (; started < count; started++) {
        SliceWorker &w = pool->workers[static_cast<size_t>(started)];
        w.pool = pool;
        if (!start_thread(&w.thread, slice_worker, pool))
            break;
    }
    if (started == count)
        wait_for_workers(pool);
    if (started < count) {
        ctx->thread_count = started;
        pool_end(pool, started);
        return -1;
    }
    ctx->thread_opaque = pool;
    ctx->active_thread_type = MX_THREAD_SLICE;
    ctx->execute = pool_execute;
    ctx->execute2 = pool_execute2;
    return 0;
}

void slice_thread_free(MxCodecContext *ctx)
{
    auto *pool = static_cast<SlicePool *>(ctx->thread_opaque);
    pool_end(pool, pool->thread_count);
    ctx->thread_opaque = nullptr;
    ctx->execute = mxcodec_default_execute;
    ctx->execute2 = mxcodec_default_execute2;
}

} // namespace kv
