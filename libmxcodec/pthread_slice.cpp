/* Slice threading: a pool of workers that runs the jobs of one execute or
 * execute2 call, job i first on worker i, and returns when all have run.
 * The pool counts its rounds, so a worker that wakes spuriously goes back to
 * sleep instead of running a job of the last round again. */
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

    // The current round, written by the caller under the lock.
    MxCodecJob func = nullptr;
    MxCodecJob2 func2 = nullptr;
    char *args = nullptr;
    int *rets = nullptr;
    int rets_count = 0;
    int job_count = 0;
    int job_size = 0;
    unsigned round = 0;

    int next_job = 0; // the next job number to hand out
    bool done = false;

    Mutex lock;
    Cond current_job_cond; // a new round or the end
    Cond last_job_cond;    // every worker ran out of jobs
};

void *slice_worker(void *opaque)
{
    auto *pool = static_cast<SlicePool *>(opaque);
    MutexLock hold(pool->lock);
    // Worker numbers follow the order in which the workers take the lock.
    const int self = pool->next_job++;
    int job = self;
    unsigned seen_round = pool->round;
    for (;;) {
        while (job >= pool->job_count) {
            if (pool->next_job == pool->thread_count + pool->job_count)
                pool->last_job_cond.signal();
            pool->current_job_cond.wait_until(pool->lock,
                                              [&] { return pool->done || pool->round != seen_round; });
            if (pool->done)
                return nullptr;
            seen_round = pool->round;
            job = self;
        }
        MxCodecJob func = pool->func;
        MxCodecJob2 func2 = pool->func2;
        char *args = pool->args;
        int *rets = pool->rets;
        const int rets_count = pool->rets_count;
        const int job_size = pool->job_size;
        pool->lock.unlock();

        const int r = func ? func(pool->ctx, args + static_cast<ptrdiff_t>(job) * job_size)
                           : func2(pool->ctx, args, job, self);
        if (rets)
            rets[job % rets_count] = r;

        pool->lock.lock();
        job = pool->next_job++;
    }
}

int pool_run(MxCodecContext *ctx, MxCodecJob func, MxCodecJob2 func2, void *arg, int *ret, int count, int size)
{
    auto *pool = static_cast<SlicePool *>(ctx->thread_opaque);
    if (count <= 0)
        return 0;
    MutexLock hold(pool->lock);
    pool->next_job = pool->thread_count;
    pool->job_count = count;
    pool->job_size = size;
    pool->args = static_cast<char *>(arg);
    pool->func = func;
    pool->func2 = func2;
    // Without a results array the results are dropped: nothing is stored,
    // so workers never write one slot at the same time.
    pool->rets = ret;
    pool->rets_count = ret ? count : 0;
    pool->round++;
    pool->current_job_cond.broadcast();
    pool->last_job_cond.wait_until(pool->lock,
                                   [&] { return pool->next_job == pool->thread_count + pool->job_count; });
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
    {
        MutexLock hold(pool->lock);
        pool->done = true;
        pool->current_job_cond.broadcast();
    }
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
    {
        MutexLock hold(pool->lock);
        for (; started < count; started++) {
            SliceWorker &w = pool->workers[static_cast<size_t>(started)];
            w.pool = pool;
            if (!start_thread(&w.thread, slice_worker, pool))
                break;
        }
        if (started == count)
            pool->last_job_cond.wait_until(pool->lock, [&] { return pool->next_job == count; });
    }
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
