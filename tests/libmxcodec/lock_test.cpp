// Serialising opens and closes: through a registered lock manager, and the
// detection of overlapping calls without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxutil/mem.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;

// A lock manager over std::mutex that counts what it is asked to do.
std::atomic<int> g_created{0}, g_destroyed{0}, g_obtained{0};
// While nonzero, the manager refuses to create or to obtain a lock, which lets a test reach the
// library's error paths.
std::atomic<int> g_fail_create{0};
std::atomic<int> g_fail_obtain{0};

// Returns zero for success and nonzero for failure. The library keeps the slot behind mutex
// between calls, so create stores the std::mutex there and the other operations cast it back.
int mutex_manager(void **mutex, MxLockOp op)
{
    switch (op) {
    case MX_LOCK_CREATE:
        if (g_fail_create)
            return 1;
        *mutex = new std::mutex;
        g_created++;
        return 0;
    case MX_LOCK_OBTAIN:
        if (g_fail_obtain)
            return 1;
        static_cast<std::mutex *>(*mutex)->lock();
        // Counted after lock() returns, so the number covers locks actually held.
        g_obtained++;
        return 0;
    case MX_LOCK_RELEASE:
        static_cast<std::mutex *>(*mutex)->unlock();
        return 0;
    case MX_LOCK_DESTROY:
        delete static_cast<std::mutex *>(*mutex);
        *mutex = nullptr;
        g_destroyed++;
        return 0;
    }
    return 1;
}

// While "kvt_slow" is inside its init: how many inits run at once.
std::atomic<int> g_inside{0}, g_most_inside{0};

// Runs inside the slow codec's init and records the highest number of threads seen there together.
// The one-millisecond sleep widens the window in which a missing lock would show.
void measure_overlap()
{
    const int now = ++g_inside;
    int most = g_most_inside;
    // When another thread changes the maximum first, the failed exchange reloads most. The loop
    // ends as soon as the stored value is at least as high as this thread's own.
    while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --g_inside;
}

TEST(CodecLock, ManagerSerialisesOpenAndClose)
{
    const auto &t = kvtest::register_test_codecs();
    ASSERT_EQ(mx_lockmgr_register(mutex_manager), 0);
    // The counters are not reset, so this number relies on no earlier successful registration in
    // the same process.
    EXPECT_EQ(g_created, 2) << "the codec lock and the container lock";
    kvtest::set_slow_hook(measure_overlap);
    g_most_inside = 0;

    kvtest::LogCapture log;
    std::atomic<int> failures{0};
    auto worker = [&] {
        for (int i = 0; i < 25; i++) {
            ContextPtr ctx(mxcodec_alloc_context3(t.slow_dec));
            if (!ctx || mxcodec_open2(ctx.get(), t.slow_dec, nullptr) != 0 || mxcodec_close(ctx.get()) != 0)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back(worker);
    for (std::thread &th : threads)
        th.join();
    kvtest::set_slow_hook(nullptr);

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g_most_inside, 1) << "two opens ran at the same time";
    EXPECT_FALSE(log.contains("insufficient thread locking around mxcodec_open/close()\n"));
    // Three threads, 25 rounds, one open and one close each: 3 * 25 * 2 = 150. Further locking
    // elsewhere is allowed, hence the lower bound.
    EXPECT_GE(g_obtained, 150);

    const int obtained = g_obtained;
    EXPECT_EQ(mx_lock_mxformat(), 0);
    EXPECT_EQ(mx_unlock_mxformat(), 0);
    // The container lock goes through the same manager, so one lock adds one to the counter.
    EXPECT_EQ(g_obtained, obtained + 1);

    // Registering null destroys both locks through the manager that made them.
    ASSERT_EQ(mx_lockmgr_register(nullptr), 0);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(mx_lock_mxformat(), 0) << "without a manager there is nothing to take";
    EXPECT_EQ(mx_unlock_mxformat(), 0);
}

TEST(CodecLock, FailingManagerIsReported)
{
    g_fail_create = 1;
    EXPECT_EQ(mx_lockmgr_register(mutex_manager), -1);
    g_fail_create = 0;
    EXPECT_EQ(mx_lockmgr_register(nullptr), 0);

    // A lock that cannot be taken stops the open and the close.
    const auto &t = kvtest::register_test_codecs();
    ContextPtr ctx(mxcodec_alloc_context3(t.audio_dec));
    ASSERT_EQ(mx_lockmgr_register(mutex_manager), 0);
    g_fail_obtain = 1;
    EXPECT_EQ(mxcodec_open2(ctx.get(), t.audio_dec, nullptr), -1);
    EXPECT_FALSE(mxcodec_is_open(ctx.get()));
    EXPECT_EQ(mx_lock_mxformat(), -1);
    g_fail_obtain = 0;
    ASSERT_EQ(mxcodec_open2(ctx.get(), t.audio_dec, nullptr), 0);
    g_fail_obtain = 1;
    EXPECT_EQ(mxcodec_close(ctx.get()), -1);
    // A refused close leaves the context open and still owning its resources, so it has to be
    // closed again once the lock works.
    EXPECT_TRUE(mxcodec_is_open(ctx.get()));
    g_fail_obtain = 0;
    EXPECT_EQ(mxcodec_close(ctx.get()), 0);
    // Removes the manager, so that the next test starts without one.
    EXPECT_EQ(mx_lockmgr_register(nullptr), 0);
}

// Without a manager, an open or close that starts while another one is
// running is refused and leaves its context alone.
std::mutex g_gate_mutex;
std::condition_variable g_gate;
// Both flags are guarded by g_gate_mutex while the second thread runs, and share one condition
// variable.
bool g_inside_init = false;
bool g_may_leave = false;

// Announces that the open is in progress, then blocks until the test lets it go. The wait gives up
// the mutex, so the test can read the first flag and set the second.
void hold_inside_init()
{
    std::unique_lock lock(g_gate_mutex);
    g_inside_init = true;
    g_gate.notify_all();
    g_gate.wait(lock, [] { return g_may_leave; });
}

TEST(CodecLock, OverlapWithoutManagerIsDetected)
{
    const auto &t = kvtest::register_test_codecs();
    ASSERT_EQ(mx_lockmgr_register(nullptr), 0);
    kvtest::set_slow_hook(hold_inside_init);
    g_inside_init = false;
    g_may_leave = false;

    ContextPtr slow(mxcodec_alloc_context3(t.slow_dec));
    ContextPtr other(mxcodec_alloc_context3(t.audio_dec));
    ContextPtr opened(mxcodec_alloc_context3(t.audio_dec));
    ASSERT_TRUE(slow && other && opened);
    // Opened before the slow open starts, because afterwards it would be refused as well.
    ASSERT_EQ(mxcodec_open2(opened.get(), t.audio_dec, nullptr), 0);

    kvtest::LogCapture log;
    int slow_result = 1;
    std::thread opener([&] { slow_result = mxcodec_open2(slow.get(), t.slow_dec, nullptr); });
    {
        std::unique_lock lock(g_gate_mutex);
        // Waiting for the flag makes the overlap certain and not a matter of timing.
        g_gate.wait(lock, [] { return g_inside_init; });
    }

    MxDictionary *opts = nullptr;
    ASSERT_EQ(mx_dict_set(&opts, "g", "5", 0), 0);
    EXPECT_EQ(mxcodec_open2(other.get(), t.audio_dec, &opts), -1);
    EXPECT_FALSE(mxcodec_is_open(other.get()));
    EXPECT_EQ(other->codec, nullptr);
    EXPECT_EQ(other->gop_size, 0) << "no option was applied";
    EXPECT_EQ(mx_dict_count(opts), 1) << "nothing was taken from the dictionary";
    mx_dict_free(&opts);

    EXPECT_EQ(mxcodec_close(opened.get()), -1);
    EXPECT_TRUE(mxcodec_is_open(opened.get())) << "the refused close changes nothing";

    {
        // The flag is set under the mutex; otherwise the wake-up could fall between the waiter's
        // check and its sleep and be lost.
        std::lock_guard lock(g_gate_mutex);
        g_may_leave = true;
    }
    g_gate.notify_all();
    opener.join();
    kvtest::set_slow_hook(nullptr);

    // Read after the join, so there is no race on the plain int.
    EXPECT_EQ(slow_result, 0);
    EXPECT_TRUE(mxcodec_is_open(slow.get()));
    int reports = 0;
    for (const kvtest::LogLine &l : log.lines())
        if (l.level == MX_LOG_ERROR && l.text == "insufficient thread locking around mxcodec_open/close()\n")
            reports++;
    // One report for the refused open and one for the refused close; the slow open that was
    // overlapped logs none.
    EXPECT_EQ(reports, 2);

    // Once the overlap is over, both work again.
    EXPECT_EQ(mxcodec_open2(other.get(), t.audio_dec, nullptr), 0);
    EXPECT_EQ(mxcodec_close(opened.get()), 0);
}

} // namespace
