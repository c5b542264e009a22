/* The few thread primitives the codec threads rest on, as thin owners of
 * POSIX objects. Creation failures are reported, never thrown: a codec that
 * cannot start its threads fails its open instead. */
#ifndef LIBMXCODEC_THREAD_POSIX_INTERNAL_H
#define LIBMXCODEC_THREAD_POSIX_INTERNAL_H

#ifndef __cplusplus
#error "C++ only"
#endif

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace kv {

class Mutex {
public:
    Mutex() { m_ok = pthread_mutex_init(&m_mutex, nullptr) == 0; }
    ~Mutex()
    {
        if (m_ok)
            pthread_mutex_destroy(&m_mutex);
    }
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    bool ok() const { return m_ok; }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    pthread_mutex_t *native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
    bool m_ok;
};

/** Holds a mutex for the rest of the scope. */
class MutexLock {
public:
    explicit MutexLock(Mutex &m) : m_mutex(m) { m_mutex.lock(); }
    ~MutexLock() { m_mutex.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &m_mutex;
};

/** A condition variable. Waits may wake spuriously: every caller re-tests
 * its condition in a loop (wait_until does that for it). */
class Cond {
public:
    Cond() { m_ok = pthread_cond_init(&m_cond, nullptr) == 0; }
    ~Cond()
    {
        if (m_ok)
            pthread_cond_destroy(&m_cond);
    }
    Cond(const Cond &) = delete;
    Cond &operator=(const Cond &) = delete;

    bool ok() const { return m_ok; }
    void wait(Mutex &m) { pthread_cond_wait(&m_cond, m.native()); }
    template <typename Pred> void wait_until(Mutex &m, Pred done)
    {
        while (!done())
            wait(m);
    }
    void signal() { pthread_cond_signal(&m_cond); }
    void broadcast() { pthread_cond_broadcast(&m_cond); }

private:
    pthread_cond_t m_cond;
    bool m_ok;
};

/** Starts fn(arg) on a new thread; false when the system refuses. */
inline bool start_thread(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    return pthread_create(thread, nullptr, fn, arg) == 0;
}

inline void join_thread(pthread_t thread)
{
    pthread_join(thread, nullptr);
}

/** Tells the processor that this thread is polling. */
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/** Polls done() up to rounds times before a caller goes to sleep: waking a
 * sleeping thread takes far longer than the short waits between the jobs
 * and frames of a codec. Only a shortcut: the caller still waits for the
 * same condition under its lock when this returns false. */
template <typename Pred> bool spin_until(Pred done, int rounds = 2000)
{
    for (int i = 0; i < rounds; i++) {
        if (done())
            return true;
        cpu_relax();
    }
    return false;
}

/** Like spin_until(), then keeps polling done() for up to max_ns
 * nanoseconds while yielding the processor between polls: a loaded machine
 * runs the threads being waited for, an idle one returns at once without
 * the wake-up of a sleeper. For a caller that waits for work it handed out
 * and that usually ends soon; false when it has not. */
template <typename Pred> bool spin_yield_until(Pred done, long max_ns)
{
    if (spin_until(done))
        return true;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int i = 0; i < 16; i++) {
            if (done())
                return true;
            sched_yield();
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >= max_ns)
            return done();
    }
}

} // namespace kv

#endif
