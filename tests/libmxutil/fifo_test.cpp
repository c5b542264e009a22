/*
 * Checks a byte ring buffer by what its calls return and by where its buffer, rptr, wptr and end
 * members point. Small helpers build a FIFO, fill it with counting bytes and read them back, so a
 * lost, repeated or reordered byte shows up as a wrong value. Several tests first write and then
 * drain part of the storage, which moves both positions forward so that the next write crosses the
 * end. Others cover growth, callbacks, refused requests and a long run against a std::deque that
 * serves as the reference.
 */
#include "libmxutil/fifo.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// Lets FifoPtr release the FIFO even when a failed ASSERT returns from the test early.
struct FifoDeleter {
    void operator()(MxFifoBuffer *f) const { mx_fifo_free(f); }
};
using FifoPtr = std::unique_ptr<MxFifoBuffer, FifoDeleter>;

// Uses EXPECT because ASSERT can only return from a void function; after a failed allocation the
// caller therefore still gets a null pointer.
FifoPtr make_fifo(unsigned size)
{
    FifoPtr f(mx_fifo_alloc(size));
    EXPECT_NE(f, nullptr);
    return f;
}

// Values wrap modulo 256: start 250 with n 10 gives 250..255 and then 0..3.
std::vector<uint8_t> pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// The null callback makes v.data() the byte source itself. The result is the count accepted, which
// can be less than v.size().
int write_bytes(MxFifoBuffer *f, std::vector<uint8_t> &v)
{
    return mx_fifo_generic_write(f, v.data(), static_cast<int>(v.size()), nullptr);
}

// Expects the read to succeed, so n must be between 0 and the stored count; a negative n would
// turn into a huge vector size.
std::vector<uint8_t> read_bytes(MxFifoBuffer *f, int n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    EXPECT_EQ(mx_fifo_generic_read(f, v.data(), n, nullptr), 0);
    return v;
}

// A FIFO whose contents cross the end of its storage: `first` bytes 0.. are
// written and `drained` of them dropped, then `second` bytes from
// `second_start` are written.
FifoPtr wrapped_fifo(unsigned size, int first, int drained, int second, uint8_t second_start)
{
    auto f = make_fifo(size);
    auto a = pattern(static_cast<size_t>(first), 0);
    auto b = pattern(static_cast<size_t>(second), second_start);
    EXPECT_EQ(write_bytes(f.get(), a), first);
    EXPECT_EQ(mx_fifo_drain(f.get(), drained), 0);
    EXPECT_EQ(write_bytes(f.get(), b), second);
    return f;
}

TEST(FifoTest, NewFifoIsEmpty)
{
    auto f = make_fifo(16);
    EXPECT_EQ(mx_fifo_size(f.get()), 0);
    EXPECT_EQ(mx_fifo_space(f.get()), 16);
    EXPECT_EQ(f->rptr, f->buffer);
    EXPECT_EQ(f->wptr, f->buffer);
    EXPECT_EQ(f->end, f->buffer + 16);
}

TEST(FifoTest, WrapsAroundTheEndOfStorage)
{
    auto f = make_fifo(8);
    auto a = pattern(6, 0);
    ASSERT_EQ(write_bytes(f.get(), a), 6);
    EXPECT_EQ(read_bytes(f.get(), 4), std::vector<uint8_t>(a.begin(), a.begin() + 4));
    auto b = pattern(6, 100);
    ASSERT_EQ(write_bytes(f.get(), b), 6);
    // Two of the six bytes fill positions 6 and 7, the other four go to 0..3. Both pointers are
    // now at 4 with the FIFO full, and they would also be equal if it were empty, so the pointers
    // alone cannot give the size.
    EXPECT_EQ(f->wptr, f->buffer + 4);
    EXPECT_EQ(mx_fifo_size(f.get()), 8);
    EXPECT_EQ(mx_fifo_space(f.get()), 0);
    std::vector<uint8_t> expected = {4, 5, 100, 101, 102, 103, 104, 105};
    EXPECT_EQ(read_bytes(f.get(), 8), expected);
    EXPECT_EQ(f->rptr, f->buffer + 4);
}

// A long random run of writes, reads, drains and growth against a plain
// queue: contents, counts and positions must agree at every step.
TEST(FifoTest, MatchesAQueueOverRandomOperations)
{
    // The fixed seed repeats the same sequence on every run, so a step number printed by
    // SCOPED_TRACE can be reproduced.
    std::mt19937 rng(20261221);
    auto f = make_fifo(7);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        const int op = static_cast<int>(rng() % 5);
        const int space = mx_fifo_space(f.get());
        if (op <= 1) {
            const int n = static_cast<int>(rng() % 12);
            // About half of the oversized writes grow the FIFO first; the rest go ahead and must
            // come back short. The second rng() is drawn only when n exceeds the space.
            if (n > space && rng() % 2) {
                ASSERT_EQ(mx_fifo_grow(f.get(), static_cast<unsigned>(n)), 0);
            }
            std::vector<uint8_t> v(static_cast<size_t>(n));
            for (auto &b : v)
                b = next++;
            const int written = write_bytes(f.get(), v);
            // Space left plus bytes written equals the space before the write, growth included.
            // With 6 free and n = 10, written is 6, 0 remain, and min(10, 0 + 6) is 6.
            ASSERT_EQ(written, std::min(n, mx_fifo_space(f.get()) + written));
            model.insert(model.end(), v.begin(), v.begin() + written);
            // Takes back the values that did not fit, so the stored bytes stay consecutive: for 6
            // written out of 10, next steps back by 4.
            next = static_cast<uint8_t>(next - (n - written));
        } else if (op <= 3) {
            const int n = static_cast<int>(rng() % (model.size() + 1));
            auto got = read_bytes(f.get(), n);
            ASSERT_EQ(got, std::vector<uint8_t>(model.begin(), model.begin() + n));
            model.erase(model.begin(), model.begin() + n);
        } else {
            const int n = static_cast<int>(rng() % (model.size() + 1));
            // Looks at the last byte about to be drained. With n = 0 there is no such byte, and
            // the model index would be -1.
            if (n > 0) {
                ASSERT_EQ(*mx_fifo_peek2(f.get(), n - 1), model[static_cast<size_t>(n - 1)]);
            }
            ASSERT_EQ(mx_fifo_drain(f.get(), n), 0);
            model.erase(model.begin(), model.begin() + n);
        }
        ASSERT_EQ(mx_fifo_size(f.get()), static_cast<int>(model.size()));
        ASSERT_GE(f->rptr, f->buffer);
        // Strictly below end: a position that reaches the end must already have moved back to the
        // start of the storage.
        ASSERT_LT(f->rptr, f->end);
        ASSERT_GE(f->wptr, f->buffer);
        ASSERT_LT(f->wptr, f->end);
    }
}

TEST(FifoTest, WriteBeyondTheFreeSpaceStopsShortAndKeepsUnreadBytes)
{
    auto f = make_fifo(8);
    auto a = pattern(5, 0);
    ASSERT_EQ(write_bytes(f.get(), a), 5);
    auto b = pattern(10, 50);
    // Only 8 - 5 = 3 bytes fit. The short count is the normal result here, while a negative size
    // is an error.
    EXPECT_EQ(write_bytes(f.get(), b), 3);
    EXPECT_EQ(mx_fifo_size(f.get()), 8);
    std::vector<uint8_t> expected = {0, 1, 2, 3, 4, 50, 51, 52};
    EXPECT_EQ(read_bytes(f.get(), 8), expected);
    EXPECT_EQ(mx_fifo_generic_write(f.get(), b.data(), -1, nullptr), MXERROR(EINVAL));
}

TEST(FifoTest, ReadOrDrainBeyondTheStoredBytesFailsAndConsumesNothing)
{
    auto f = make_fifo(8);
    auto a = pattern(3, 7);
    ASSERT_EQ(write_bytes(f.get(), a), 3);
    // The 0xEE fill reveals a partial copy: a refused read must not hand over the three bytes it
    // does have.
    std::vector<uint8_t> dst(8, 0xEE);
    EXPECT_EQ(mx_fifo_generic_read(f.get(), dst.data(), 4, nullptr), MXERROR(EINVAL));
    EXPECT_EQ(mx_fifo_generic_read(f.get(), dst.data(), -1, nullptr), MXERROR(EINVAL));
    EXPECT_EQ(dst, std::vector<uint8_t>(8, 0xEE));
    EXPECT_EQ(mx_fifo_drain(f.get(), 4), MXERROR(EINVAL));
    EXPECT_EQ(mx_fifo_drain(f.get(), -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_fifo_size(f.get()), 3);
    EXPECT_EQ(read_bytes(f.get(), 3), a);
}

// Source state for produce(); pieces records the size asked for in each call, not the size
// delivered.
struct Producer {
    uint8_t next = 0;
    int calls = 0;
    int budget = 0; // bytes the producer still has
    std::vector<int> pieces;
};

// Write callback: delivers at most the remaining budget, so it returns less than size when that
// runs low and 0 once it is spent.
int produce(void *src, void *dst, int size)
{
    auto *p = static_cast<Producer *>(src);
    p->calls++;
    p->pieces.push_back(size);
    const int n = std::min(size, p->budget);
    for (int i = 0; i < n; i++)
        static_cast<uint8_t *>(dst)[i] = p->next++;
    p->budget -= n;
    return n;
}

struct Consumer {
    std::vector<uint8_t> got;
    std::vector<int> pieces;
};

// Read callback: appends the piece to got, so the pieces must arrive in FIFO order.
void consume(void *dst, void *src, int size)
{
    auto *c = static_cast<Consumer *>(dst);
    c->pieces.push_back(size);
    c->got.insert(c->got.end(), static_cast<uint8_t *>(src), static_cast<uint8_t *>(src) + size);
}

TEST(FifoTest, CallbacksSeeOnePiecePerContiguousRun)
{
    auto f = make_fifo(10);
    auto a = pattern(7, 0);
    ASSERT_EQ(write_bytes(f.get(), a), 7);
    // Draining everything leaves both positions at 7 instead of rewinding them. Three bytes remain
    // before the end of the 10, so 8 bytes split into 3 and 5.
    ASSERT_EQ(mx_fifo_drain(f.get(), 7), 0);

    Producer p;
    p.budget = 100;
    EXPECT_EQ(mx_fifo_generic_write(f.get(), &p, 8, produce), 8);
    EXPECT_EQ(p.pieces, (std::vector<int>{3, 5}));

    Consumer c;
    EXPECT_EQ(mx_fifo_generic_read(f.get(), &c, 8, consume), 0);
    EXPECT_EQ(c.pieces, (std::vector<int>{3, 5}));
    EXPECT_EQ(c.got, pattern(8, 0));
}

TEST(FifoTest, CallbackWriteStopsWhenTheProducerRunsDry)
{
    auto f = make_fifo(16);
    Producer p;
    // The 12 bytes fit in one run from the start of the storage, so a second call can only follow
    // from the short first one.
    p.budget = 5;
    EXPECT_EQ(mx_fifo_generic_write(f.get(), &p, 12, produce), 5);
    EXPECT_EQ(p.calls, 2); // 5 bytes, then 0 ends the write
    EXPECT_EQ(mx_fifo_size(f.get()), 5);
    EXPECT_EQ(read_bytes(f.get(), 5), pattern(5, 0));
}

TEST(FifoTest, PeekWrapsAndStaysInsideTheStorage)
{
    auto f = wrapped_fifo(8, 6, 6, 5, 10); // bytes 10..14 at positions 6,7,0,1,2
    struct Case {
        int offset;
        ptrdiff_t position;
    };
    // Offsets count from the read position 6 and wrap by the storage size, not by the stored
    // count: 6 + 8003 = 8009 gives 1, and 6 - 9 = -3 gives 5. The INT_MAX case would overflow if
    // the sum were formed in int.
    for (const Case &c : {Case{0, 6}, Case{1, 7}, Case{2, 0}, Case{4, 2}, Case{8, 6}, Case{8 * 1000 + 3, 1},
                          Case{-1, 5}, Case{-9, 5}, Case{INT_MAX, 5 /* (6 + INT_MAX) mod 8 */}, Case{INT_MIN, 6}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(mx_fifo_peek2(f.get(), c.offset) - f->buffer, c.position);
    }
    EXPECT_EQ(*mx_fifo_peek2(f.get(), 3), 13);
}

TEST(FifoTest, Realloc2KeepsWrappedContentsInOrder)
{
    auto f = wrapped_fifo(8, 6, 4, 5, 20);

    uint8_t *const old_storage = f->buffer;
    // Requests no larger than the present storage succeed without moving or shrinking it.
    EXPECT_EQ(mx_fifo_realloc2(f.get(), 8), 0);
    EXPECT_EQ(mx_fifo_realloc2(f.get(), 4), 0);
    EXPECT_EQ(f->buffer, old_storage);

    ASSERT_EQ(mx_fifo_realloc2(f.get(), 32), 0);
    EXPECT_EQ(f->end - f->buffer, 32);
    EXPECT_EQ(mx_fifo_size(f.get()), 7);
    EXPECT_EQ(mx_fifo_space(f.get()), 25);
    std::vector<uint8_t> expected = {4, 5, 20, 21, 22, 23, 24};
    EXPECT_EQ(read_bytes(f.get(), 7), expected);
}

TEST(FifoTest, GrowDoublesTheNeedAndRejectsOverflow)
{
    auto f = make_fifo(8);
    auto a = pattern(6, 0);
    ASSERT_EQ(write_bytes(f.get(), a), 6);
    // 6 stored plus 2 is exactly 8, so nothing changes. With 4 more the need is 10, and the new
    // storage is twice that, 20.
    EXPECT_EQ(mx_fifo_grow(f.get(), 2), 0);
    EXPECT_EQ(f->end - f->buffer, 8);
    EXPECT_EQ(mx_fifo_grow(f.get(), 4), 0);
    EXPECT_EQ(f->end - f->buffer, 20);
    // 6 + UINT_MAX does not fit in an unsigned; the call must fail before it touches the storage.
    EXPECT_EQ(mx_fifo_grow(f.get(), UINT_MAX), MXERROR(EINVAL));
    EXPECT_EQ(f->end - f->buffer, 20);
    EXPECT_EQ(read_bytes(f.get(), 6), a);
}

TEST(FifoTest, FailedGrowthLeavesTheFifoIntact)
{
    auto f = make_fifo(8);
    auto a = pattern(5, 0);
    ASSERT_EQ(write_bytes(f.get(), a), 5);
    // The allocation limit is global, so it is put back to INT_MAX below before other tests
    // allocate.
    mx_max_alloc(4096);
    EXPECT_EQ(mx_fifo_realloc2(f.get(), 1 << 20), MXERROR(ENOMEM));
    EXPECT_EQ(mx_fifo_grow(f.get(), 1 << 20), MXERROR(ENOMEM));
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(f->end - f->buffer, 8);
    EXPECT_EQ(read_bytes(f.get(), 5), a);
}

TEST(FifoTest, RunningTotalsMayWrapAt32Bits)
{
    auto f = make_fifo(16);
    // Equal totals mean empty. Ten written bytes take wndx from 4294967292 past zero to 6, and the
    // unsigned difference 6 - 4294967292 is still 10.
    f->rndx = f->wndx = UINT32_MAX - 3;
    auto a = pattern(10, 0);
    ASSERT_EQ(write_bytes(f.get(), a), 10);
    EXPECT_EQ(mx_fifo_size(f.get()), 10);
    EXPECT_EQ(mx_fifo_space(f.get()), 6);
    EXPECT_EQ(read_bytes(f.get(), 10), a);
    EXPECT_EQ(mx_fifo_size(f.get()), 0);
}

TEST(FifoTest, EmptyStorageAcceptsNothing)
{
    auto f = make_fifo(0);
    uint8_t byte = 1;
    EXPECT_EQ(mx_fifo_space(f.get()), 0);
    // A full FIFO, even one of zero capacity, accepts 0 bytes without an error, whereas reading
    // more than is stored is an error.
    EXPECT_EQ(mx_fifo_generic_write(f.get(), &byte, 1, nullptr), 0);
    EXPECT_EQ(mx_fifo_generic_read(f.get(), &byte, 1, nullptr), MXERROR(EINVAL));
    EXPECT_EQ(mx_fifo_peek2(f.get(), 0), nullptr);
    EXPECT_EQ(mx_fifo_grow(f.get(), 3), 0);
    EXPECT_EQ(mx_fifo_generic_write(f.get(), &byte, 1, nullptr), 1);
}

TEST(FifoTest, ResetEmptiesAndFreepClears)
{
    MxFifoBuffer *f = mx_fifo_alloc(4);
    ASSERT_NE(f, nullptr);
    uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(mx_fifo_generic_write(f, bytes, 3, nullptr), 3);
    mx_fifo_reset(f);
    EXPECT_EQ(mx_fifo_size(f), 0);
    EXPECT_EQ(mx_fifo_space(f), 4);
    // Takes the address of the pointer so that it can null it, which is why this test holds a raw
    // pointer instead of a FifoPtr.
    mx_fifo_freep(&f);
    EXPECT_EQ(f, nullptr);
    mx_fifo_free(nullptr);
}

} // namespace
