// MxIOContext: readers at end of input, writers, seeking rules, strings,
// variable-length numbers, checksums and direct mode.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/crc.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "mem_source.h"

using kvtest::MemIO;
using kvtest::MemSource;

namespace {

// One row of the reader table. The tests derive the expected result for cut-off input from width,
// big_endian and full, so a new reader needs just one more row.
struct ReaderCase {
    const char *name;
    int width;
    bool big_endian;
    uint64_t (*read)(MxIOContext *);
    uint64_t full; // value of the bytes 01 02 03 04 05 06 07 08
};

// The captureless lambdas convert to the plain function pointer in ReaderCase and widen the
// narrower results to uint64_t. The two 64-bit readers already have that signature and are listed
// directly.
const ReaderCase kReaders[] = {
    {"r8", 1, true, [](MxIOContext *s) -> uint64_t { return static_cast<uint64_t>(mxio_r8(s)); }, 0x01},
    {"rl16", 2, false, [](MxIOContext *s) -> uint64_t { return mxio_rl16(s); }, 0x0201},
    {"rb16", 2, true, [](MxIOContext *s) -> uint64_t { return mxio_rb16(s); }, 0x0102},
    {"rl24", 3, false, [](MxIOContext *s) -> uint64_t { return mxio_rl24(s); }, 0x030201},
    {"rb24", 3, true, [](MxIOContext *s) -> uint64_t { return mxio_rb24(s); }, 0x010203},
    {"rl32", 4, false, [](MxIOContext *s) -> uint64_t { return mxio_rl32(s); }, 0x04030201},
    {"rb32", 4, true, [](MxIOContext *s) -> uint64_t { return mxio_rb32(s); }, 0x01020304},
    {"rl64", 8, false, mxio_rl64, 0x0807060504030201ull},
    {"rb64", 8, true, mxio_rb64, 0x0102030405060708ull},
};

// The value a reader yields when only n of its bytes exist: missing bytes read as 0.
uint64_t truncated(const ReaderCase &c, int n)
{
    // A big-endian value loses its low bits when bytes are missing. For rb32 with n = 2, 16 bits
    // are missing and 0x01020304 becomes 0x01020000. The test for 64 is needed because shifting a
    // 64-bit value by 64 is undefined.
    const int missing_bits = 8 * (c.width - n);
    if (c.big_endian)
        return missing_bits >= 64 ? 0 : c.full & ~((uint64_t{1} << missing_bits) - 1);
    // A little-endian value loses its high bits instead: rl32 with n = 2 keeps the low 16 bits of
    // 0x04030201, which is 0x0201. A full eight bytes is handled apart to avoid a shift by 64.
    return n == 0 ? 0 : (8 * n >= 64 ? c.full : c.full & ((uint64_t{1} << (8 * n)) - 1));
}

// Every reader, cut off after each possible number of bytes, through a fixed
// block of exactly that size (ASan catches a read past it) and through a
// callback that hands out one byte per refill.
TEST(MxioReaders, EndOfInputInsideAValue)
{
    const uint8_t all[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const ReaderCase &c : kReaders) {
        for (int n = 0; n <= c.width; n++) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(n) + " bytes");
            // At least one byte is requested, because an allocation of size 0 may return null. The
            // context is still told that n bytes are there.
            auto *block = static_cast<unsigned char *>(mx_malloc(static_cast<size_t>(std::max(n, 1))));
            std::memcpy(block, all, static_cast<size_t>(n));
            MxIOContext *fixed = mxio_alloc_context(block, n, 0, nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(fixed, nullptr);
            EXPECT_EQ(c.read(fixed), truncated(c, n));
            // Consuming the last byte does not set end of file; trying to read one more does. So n
            // == width still answers 0.
            EXPECT_EQ(mxio_at_eof(fixed), n < c.width ? 1 : 0);
            // The buffer goes first, since its pointer has to be read from the context before the
            // context is freed.
            mx_free(fixed->buffer);
            mx_free(fixed);

            MemSource src;
            src.data.assign(all, all + n);
            src.chunk = 1;
            MemIO io(src, 16, false);
            EXPECT_EQ(c.read(io.get()), truncated(c, n));
            uint8_t more;
            EXPECT_EQ(mxio_read(io.get(), &more, 1), MXERROR_EOF);
            // The zeros that stand in for missing bytes do not move the position: rb32 over two
            // bytes leaves it at 2, not 4.
            EXPECT_EQ(mxio_tell(io.get()), n);
        }
    }
}

TEST(MxioReaders, ReadReturnsCountThenEofOrError)
{
    MemSource src;
    src.data = kvtest::bytes("0123456789");
    src.chunk = 3;
    MemIO io(src, 4, false);
    uint8_t buf[16] = {};
    // No single callback delivers more than 3 bytes, so mxio_read has to keep going over several
    // of them to return the full 7.
    EXPECT_EQ(mxio_read(io.get(), buf, 7), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 7), "0123456");
    EXPECT_EQ(mxio_read(io.get(), buf, 16), 3); // a short count at the end
    EXPECT_EQ(mxio_read(io.get(), buf, 16), MXERROR_EOF);
    EXPECT_EQ(mxio_read_partial(io.get(), buf, -1), -1);

    MemSource bad;
    bad.data = kvtest::bytes("abc");
    bad.chunk = 2;
    bad.fail_at = 2;
    MemIO io2(bad, 4, false);
    EXPECT_EQ(mxio_read(io2.get(), buf, 2), 2);
    // The first two bytes came through before the failure. This call has nothing to deliver, so it
    // returns the source's error and not MXERROR_EOF. Both error and eof end up set, so eof alone
    // does not tell a failure from a normal end.
    EXPECT_EQ(mxio_read(io2.get(), buf, 2), MXERROR(EIO));
    EXPECT_EQ(io2->error, MXERROR(EIO));
    EXPECT_TRUE(io2->eof);
}

TEST(MxioReaders, PartialReadGivesOneRefill)
{
    MemSource src;
    src.data = kvtest::bytes("abcdefghij");
    // The source hands out "abcd", "efgh" and "ij". The buffer of 32 could hold them all, so the
    // counts below show that a partial read does not wait for more than one refill.
    src.chunk = 4;
    MemIO io(src, 32, false);
    uint8_t buf[16];
    EXPECT_EQ(mxio_read_partial(io.get(), buf, 16), 4);
    EXPECT_EQ(mxio_read_partial(io.get(), buf, 2), 2); // refilled "efgh"
    EXPECT_EQ(mxio_read_partial(io.get(), buf, 16), 2); // what is left of it
    EXPECT_EQ(mxio_read_partial(io.get(), buf, 16), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "ij");
    EXPECT_EQ(mxio_read_partial(io.get(), buf, 16), MXERROR_EOF);
}

TEST(MxioReaders, LargeAndDirectReadsBypassTheBuffer)
{
    MemSource src;
    src.data.assign(1000, 7);
    MemIO io(src, 64, false);
    std::vector<uint8_t> buf(1000);
    // 500 is more than the 64-byte buffer and nothing is buffered yet, so the callback can write
    // into the caller's memory.
    EXPECT_EQ(mxio_read(io.get(), buf.data(), 500), 500);
    EXPECT_EQ(src.reads, 1); // one callback straight into buf
    EXPECT_EQ(mxio_read(io.get(), buf.data(), 64), 64); // a whole buffer's worth too
    EXPECT_EQ(src.reads, 2);
    // 564 bytes have been delivered by now, yet bytes_read has not moved: these direct reads are
    // not counted in it.
    EXPECT_EQ(io->bytes_read, 0);

    // In direct mode even 10 bytes, far less than a buffer, go to the callback. Nothing is read
    // ahead, so cursor meets data_end, and the position is 500 + 64 + 10 = 574.
    io->direct = 1;
    EXPECT_EQ(mxio_read(io.get(), buf.data(), 10), 10);
    EXPECT_EQ(src.reads, 3);
    EXPECT_EQ(io->cursor, io->data_end);
    EXPECT_EQ(mxio_tell(io.get()), 574);
}

// A packet view borrows bytes that are already buffered and copies the
// others, like mx_get_packet; either way the bytes and positions are those
// of the stream.
TEST(MxioReaders, PacketViewsBorrowBufferedBytes)
{
    MemSource src;
    // i * 13 alone repeats every 256 bytes. The added i / 251 breaks that period, so data taken
    // from an offset wrong by 256 does not compare equal.
    src.data.resize(10000);
    for (size_t i = 0; i < src.data.size(); i++)
        src.data[i] = static_cast<uint8_t>(i * 13 + i / 251);
    MemIO io(src, 4096, false);
    struct Step {
        int size;
        bool borrowed;
    };
    // Empty buffer: read and copied; then inside the buffer; then across its
    // end; then the short rest of the stream.
    const Step steps[] = {{100, false}, {3000, true}, {996, true}, {1000, false}, {500, true}, {9000, false}};
    int64_t pos = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE("at " + std::to_string(pos));
        MxPacket pkt;
        const int ret = kv_get_packet_view(io.get(), &pkt, step.size);
        const int want = static_cast<int>(std::min<int64_t>(step.size, 10000 - pos));
        ASSERT_EQ(ret, want);
        ASSERT_EQ(pkt.size, want);
        EXPECT_EQ(pkt.pos, pos);
        // A null destruct marks a packet that does not own its data.
        EXPECT_EQ(pkt.destruct == nullptr, step.borrowed);
        if (step.borrowed) {
            // A borrowed packet points into the context's buffer, so its bytes hold until the next
            // refill overwrites them. They are compared below before anything else is read.
            EXPECT_TRUE(pkt.data >= io->buffer && pkt.data + pkt.size <= io->data_end);
        }
        EXPECT_TRUE(std::equal(pkt.data, pkt.data + pkt.size, src.data.begin() + pos));
        pos += want;
        EXPECT_EQ(mxio_tell(io.get()), pos);
        // Called for borrowed and copied packets alike. For a borrowed one it must leave the
        // memory alone, as io goes on using that buffer in the next step.
        mx_free_packet(&pkt);
    }
    MxPacket pkt;
    EXPECT_EQ(kv_get_packet_view(io.get(), &pkt, 10), MXERROR_EOF);
}

// ---- seeking ----

struct SeekFixture : ::testing::Test {
    MemSource src;
    void SetUp() override
    {
        for (int i = 0; i < 20000; i++)
            src.data.push_back(static_cast<uint8_t>(i * 13));
    }
    uint8_t at(int64_t pos) const { return src.data[static_cast<size_t>(pos)]; }
};

TEST_F(SeekFixture, ShortForwardSeekReadsInsteadOfSeeking)
{
    src.chunk = 1024;
    MemIO io(src, 1024, false);
    // Fills the buffer with bytes 0 to 1023. Without this the context would hold no data and the
    // reach of a seek by reading would be shorter.
    mxio_r8(io.get());
    // 1024 buffered + 4096: the farthest target reached by reading.
    EXPECT_EQ(mxio_seek(io.get(), 1024 + 4096, SEEK_SET), 1024 + 4096);
    EXPECT_EQ(io->seek_count, 0);
    EXPECT_EQ(src.seeks, 0);
    EXPECT_EQ(mxio_r8(io.get()), at(1024 + 4096));

    // At most 1024 bytes can be buffered ahead of the position, so this target is at least 4097
    // past the buffered data, one more than reading covers. The context therefore has to call the
    // seek callback.
    const int64_t far = mxio_tell(io.get()) + 1024 + 4097;
    EXPECT_EQ(mxio_seek(io.get(), far, SEEK_SET), far);
    EXPECT_EQ(io->seek_count, 1);
    EXPECT_EQ(mxio_r8(io.get()), at(far));
}

TEST_F(SeekFixture, SeekBackIntoBufferAfterEndOfInput)
{
    src.data.resize(100);
    MemIO io(src, 256, false);
    uint8_t buf[200];
    // 200 is less than the buffer size of 256, so the 100 bytes pass through the buffer and remain
    // there for the seek back.
    EXPECT_EQ(mxio_read(io.get(), buf, 200), 100);
    EXPECT_TRUE(io->eof);
    EXPECT_EQ(mxio_seek(io.get(), 10, SEEK_SET), 10);
    // A seek that lands on buffered data clears eof, or the next read could be taken for one at
    // the end. No callback is involved, so seek_count stays 0.
    EXPECT_FALSE(io->eof);
    EXPECT_EQ(io->seek_count, 0);
    EXPECT_EQ(mxio_r8(io.get()), at(10));
}

TEST_F(SeekFixture, TellLeavesEofAlone)
{
    src.data.resize(5);
    MemIO io(src, 16, false);
    uint8_t buf[8];
    mxio_read(io.get(), buf, 8);
    ASSERT_TRUE(io->eof);
    // A SEEK_CUR of 0 asks for the position and moves nothing. It must not clear eof the way a
    // real seek does.
    EXPECT_EQ(mxio_seek(io.get(), 0, SEEK_CUR), 5);
    EXPECT_TRUE(io->eof);
}

TEST_F(SeekFixture, WhenceAndSize)
{
    MemIO io(src, 1024, false);
    // SEEK_END is not accepted as a whence, so a caller that wants the end takes mxio_size and
    // seeks with SEEK_SET.
    EXPECT_EQ(mxio_seek(io.get(), 0, SEEK_END), MXERROR(EINVAL));
    EXPECT_EQ(mxio_seek(nullptr, 0, SEEK_SET), MXERROR(EINVAL));
    EXPECT_EQ(mxio_size(io.get()), 20000);
    // MXSEEK_FORCE is a flag combined with the whence value; the target and the returned position
    // are the same as without it.
    EXPECT_EQ(mxio_seek(io.get(), 15000, SEEK_SET | MXSEEK_FORCE), 15000);

    // Without a size answer the size comes from the end and the position is restored.
    src.size_query = false;
    EXPECT_EQ(mxio_size(io.get()), 20000);
    EXPECT_EQ(mxio_r8(io.get()), at(15000));

    // The last argument leaves this context without seeking, so neither way of finding the size is
    // open and ENOSYS comes back.
    MemIO noseek(src, 1024, false, false);
    EXPECT_EQ(mxio_size(noseek.get()), MXERROR(ENOSYS));
}

TEST_F(SeekFixture, SequentialInputSeeksForwardByReadingOnly)
{
    src.chunk = 500;
    MemIO io(src, 1024, false, false);
    EXPECT_EQ(mxio_seek(io.get(), 12000, SEEK_SET), 12000);
    EXPECT_EQ(mxio_r8(io.get()), at(12000));
    // Byte 0 left the 1024-byte buffer long ago and this input cannot go back, hence EPIPE. A
    // target of 30000 fails differently: reading towards it runs into the end at 20000.
    EXPECT_EQ(mxio_seek(io.get(), 0, SEEK_SET), MXERROR(EPIPE));
    EXPECT_EQ(mxio_seek(io.get(), 30000, SEEK_SET), MXERROR_EOF);
}

TEST_F(SeekFixture, AtEofRetriesOnce)
{
    src.data.resize(4);
    MemIO io(src, 16, false);
    // The four bytes are 0, 13, 26 and 39, in hex 00 0D 1A 27.
    EXPECT_EQ(mxio_rb32(io.get()), 0x000D1A27u);
    EXPECT_EQ(mxio_at_eof(io.get()), 0); // eof not yet seen
    mxio_r8(io.get());
    EXPECT_EQ(mxio_at_eof(io.get()), 1);
    src.data.push_back(9); // the input grew
    // Once eof is set, mxio_at_eof tries another refill before it answers. The appended byte turns
    // the answer back to 0 and is then there to be read.
    EXPECT_EQ(mxio_at_eof(io.get()), 0);
    EXPECT_EQ(mxio_r8(io.get()), 9);
    EXPECT_EQ(mxio_at_eof(nullptr), 0);
    // Pausing and seeking by time need callbacks of their own, which this context does not have.
    EXPECT_EQ(mxio_pause(io.get(), 1), MXERROR(ENOSYS));
    EXPECT_EQ(mxio_seek_time(io.get(), 0, 0, 0), MXERROR(ENOSYS));
}

// Random reads and seeks over random buffer and chunk sizes, checked
// against the plain byte array.
TEST(MxioModel, RandomReadsAndSeeksMatchTheData)
{
    // A failing seed can be replayed alone, but only with the same standard library, since the
    // results of uniform_int_distribution differ between implementations. Multiples of 3 run
    // without seeking and multiples of 5 in direct mode, so 15, 30, 45, 60 and 75 combine both.
    for (unsigned seed = 1; seed <= 80; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // Seeds above 60 use buffers larger than MXIO_BUFFER_SIZE, as
        // contexts over regular files have them: refills after a seek are
        // shorter than the buffer there.
        const bool large = seed > 60;
        MemSource src;
        src.data.resize(static_cast<size_t>(large ? pick(0, 400000) : pick(0, 20000)));
        for (auto &b : src.data)
            b = static_cast<uint8_t>(rng());
        src.chunk = large ? pick(1000, 300000) : pick(1, 5000);
        const bool seekable = seed % 3 != 0;
        MemIO io(src, large ? pick(MXIO_BUFFER_SIZE + 1, 300000) : pick(1, 9000), false, seekable);
        if (large)
            io->natural_buffer_size = io->buffer_size;
        io->direct = seed % 5 == 0;
        const int64_t size = static_cast<int64_t>(src.data.size());
        int64_t pos = 0;
        const int max_read = large ? 70000 : 12000;
        std::vector<uint8_t> buf(static_cast<size_t>(max_read));
        for (int op = 0; op < 200; op++) {
            const int kind = pick(0, 4);
            if (kind == 0) {
                const int n = pick(0, max_read);
                // What the stream can still give. With size 100 and pos 90, a read of 50 must
                // return 10, and the next one must report the end.
                const int want = static_cast<int>(std::min<int64_t>(n, size - pos));
                const int got = mxio_read(io.get(), buf.data(), n);
                if (want > 0) {
                    ASSERT_EQ(got, want);
                } else if (n > 0 || got != 0) {
                    // Nothing to read: end of input (also for 0 bytes once it was seen).
                    ASSERT_EQ(got, MXERROR_EOF);
                }
                ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + want, src.data.begin() + pos));
                pos += want;
            } else if (kind == 1) {
                // The first byte is widened before the shift by 24, because as an int a value of
                // 0x80 or more would reach the sign bit. A read cut off by the end is checked here
                // for its position alone; EndOfInputInsideAValue covers the value.
                const uint64_t want = pos + 4 <= size ? uint64_t{src.data[pos]} << 24 | src.data[pos + 1] << 16 |
                                                            src.data[pos + 2] << 8 | src.data[pos + 3]
                                                      : 0;
                const unsigned got = mxio_rb32(io.get());
                if (pos + 4 <= size) {
                    ASSERT_EQ(got, want);
                }
                pos = std::min(pos + 4, size);
            } else if (kind == 2 || kind == 3) {
                // Seekable: anywhere in the data; sequential: forward only.
                const int64_t target = seekable ? pick(0, static_cast<int>(size)) : pick(static_cast<int>(pos), static_cast<int>(size));
                // The same target is reached by an absolute seek or by a relative skip. Both
                // return the new absolute position, so one assertion serves for both.
                const int64_t r = kind == 2 ? mxio_seek(io.get(), target, SEEK_SET) : mxio_skip(io.get(), target - pos);
                ASSERT_EQ(r, target) << "kind " << kind << " from " << pos << " size " << size << " eof " << io->eof << " chunk " << src.chunk << " buf " << io->buffer_size << " op " << op;
                pos = target;
            } else {
                ASSERT_EQ(mxio_tell(io.get()), pos);
            }
        }
    }
}

// ---- writing ----

// Random writes, seeks back and forth and flushes over random buffer sizes,
// through a seekable sink and a dynamic buffer, checked against a byte array.
TEST(MxioModel, RandomWritesAndSeeksMatchTheData)
{
    for (unsigned seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        MemSource sink;
        // Buffers of 1 to 300 bytes against writes of 0 to 700 cover writes that fit, writes that
        // fill the buffer part way and writes larger than all of it.
        MemIO io(sink, pick(1, 300), true);
        MxIOContext *dyn = nullptr;
        ASSERT_EQ(mxio_open_dyn_buf(&dyn), 0);
        std::vector<uint8_t> model;
        size_t pos = 0;
        std::vector<uint8_t> chunk;
        for (int op = 0; op < 300; op++) {
            const int kind = pick(0, 3);
            if (kind == 0) {
                chunk.resize(static_cast<size_t>(pick(0, 700)));
                for (auto &b : chunk)
                    b = static_cast<uint8_t>(rng());
                mxio_write(io.get(), chunk.data(), static_cast<int>(chunk.size()));
                mxio_write(dyn, chunk.data(), static_cast<int>(chunk.size()));
                // The model grows only when a write passes its end. Overwriting in the middle, say
                // 10 bytes at 5 in a model of 100, leaves the length at 100.
                if (pos + chunk.size() > model.size())
                    model.resize(pos + chunk.size());
                std::copy(chunk.begin(), chunk.end(), model.begin() + static_cast<ptrdiff_t>(pos));
                pos += chunk.size();
            } else if (kind == 1) {
                // Targets stop at the current end, so this test makes no gaps;
                // GapAfterSeekPastTheEndIsZero handles those.
                const int target = pick(0, static_cast<int>(model.size()));
                ASSERT_EQ(mxio_seek(io.get(), target, SEEK_SET), target);
                ASSERT_EQ(mxio_seek(dyn, target, SEEK_SET), target);
                pos = static_cast<size_t>(target);
            } else if (kind == 2) {
                ASSERT_EQ(mxio_flush(io.get()), 0);
                ASSERT_EQ(mxio_flush(dyn), 0);
            } else {
                ASSERT_EQ(mxio_tell(io.get()), static_cast<int64_t>(pos));
                ASSERT_EQ(mxio_tell(dyn), static_cast<int64_t>(pos));
            }
        }
        // Bytes still in the buffer have not reached sink.data, so the flush has to come before
        // the comparison. The dynamic buffer needs no such call, as closing it includes what is
        // pending.
        ASSERT_EQ(mxio_flush(io.get()), 0);
        EXPECT_EQ(sink.data, model);
        uint8_t *out = nullptr;
        const int size = mxio_close_dyn_buf(dyn, &out);
        // Must stay fatal: std::equal below takes no end for out and would read past it if the
        // size were smaller than the model.
        ASSERT_EQ(size, static_cast<int>(model.size()));
        EXPECT_TRUE(std::equal(model.begin(), model.end(), out));
        mx_free(out);
    }
}

TEST(MxioWriters, ByteOrderOfEveryWriter)
{
    MemSource sink;
    {
        MemIO io(sink, 7, true); // small buffer: values straddle flushes
        mxio_w8(io.get(), 0x11);
        mxio_wl16(io.get(), 0x2233);
        mxio_wb16(io.get(), 0x2233);
        mxio_wl24(io.get(), 0x445566);
        mxio_wb24(io.get(), 0x445566);
        mxio_wl32(io.get(), 0x778899AA);
        mxio_wb32(io.get(), 0x778899AA);
        mxio_wl64(io.get(), 0x0102030405060708ull);
        mxio_wb64(io.get(), 0x0102030405060708ull);
        kvio_fill(io.get(), 0xEE, 3);
        // The count includes the terminating zero, so "ab" gives 3, and a null string is written
        // as one lone zero. mxio_printf writes no terminator, so "42-x" gives 4.
        EXPECT_EQ(mxio_put_str(io.get(), "ab"), 3);
        EXPECT_EQ(mxio_put_str(io.get(), nullptr), 1);
        EXPECT_EQ(mxio_printf(io.get(), "%d-%s", 42, "x"), 4);
        // The integers take 1 + 4 + 6 + 8 + 16 = 35 bytes. The fill adds 3, the two strings 4 and
        // the formatted text 4, which makes 46.
        EXPECT_EQ(mxio_tell(io.get()), 46);
        EXPECT_EQ(mxio_flush(io.get()), 0);
    }
    const std::vector<uint8_t> want = {
        0x11, 0x33, 0x22, 0x22, 0x33, 0x66, 0x55, 0x44, 0x44, 0x55, 0x66, 0xAA, 0x99, 0x88, 0x77, 0x77,
        0x88, 0x99, 0xAA, 8,    7,    6,    5,    4,    3,    2,    1,    1,    2,    3,    4,    5,
        6,    7,    8,    0xEE, 0xEE, 0xEE, 'a',  'b',  0,    0,    '4',  '2',  '-',  'x'};
    EXPECT_EQ(sink.data, want);
}

TEST(MxioWriters, ReadBackWhatWasWritten)
{
    MemSource sink;
    {
        MemIO io(sink, 5, true);
        // Each round writes 4 + 2 + 8 = 14 bytes through a 5-byte buffer, so the fields are split
        // at changing places. From v = 256 on the product wraps at 32 bits; the reading loop uses
        // the same expression and wraps alike.
        for (uint32_t v = 0; v < 300; v++) {
            mxio_wb32(io.get(), v * 0x01010101u);
            mxio_wl16(io.get(), v);
            mxio_wb64(io.get(), uint64_t{v} << 40 | 0xABCDEF);
        }
        mxio_flush(io.get());
    }
    MemSource src;
    src.data = sink.data;
    src.chunk = 3;
    MemIO in(src, 7, false);
    for (uint32_t v = 0; v < 300; v++) {
        ASSERT_EQ(mxio_rb32(in.get()), v * 0x01010101u);
        ASSERT_EQ(mxio_rl16(in.get()), v & 0xFFFF);
        ASSERT_EQ(mxio_rb64(in.get()), uint64_t{v} << 40 | 0xABCDEF);
    }
}

// Patching a size field: a seek back inside the buffer, an overwrite, and a
// flush (or a seek to the end) keeps the bytes written after the patch.
TEST(MxioWriters, SeekBackInsideTheBufferKeepsLaterBytes)
{
    MemSource sink;
    {
        MemIO io(sink, 64, true);
        mxio_write(io.get(), reinterpret_cast<const unsigned char *>("0123456789"), 10);
        EXPECT_EQ(mxio_seek(io.get(), 2, SEEK_SET), 2);
        mxio_wb16(io.get(), 0x4142);
        // The cursor is at 4 but ten bytes are valid. The flush has to send all ten, or "456789"
        // would be lost, and then leave the position at 4, so that the 'Z' replaces the '4'.
        EXPECT_EQ(mxio_flush(io.get()), 0);
        EXPECT_EQ(mxio_tell(io.get()), 4);
        mxio_w8(io.get(), 'Z');
        // Position 10 is the end of the data, so the '!' is appended after the untouched "56789".
        EXPECT_EQ(mxio_seek(io.get(), 10, SEEK_SET), 10);
        mxio_w8(io.get(), '!');
        EXPECT_EQ(mxio_flush(io.get()), 0);
    }
    EXPECT_EQ(std::string(sink.data.begin(), sink.data.end()), "01ABZ56789!");
}

TEST(MxioWriters, ForwardSeekPastWrittenBytesGoesToTheStream)
{
    MemSource sink;
    MemIO io(sink, 64, true);
    mxio_write(io.get(), reinterpret_cast<const unsigned char *>("abc"), 3);
    // Offset 20 would fit in the 64-byte buffer, but just 3 bytes of it hold data. Moving the
    // cursor there would send uninitialised memory to the sink, so the three bytes are flushed and
    // the stream itself is moved.
    EXPECT_EQ(mxio_seek(io.get(), 20, SEEK_SET), 20);
    EXPECT_EQ(io->seek_count, 1); // not a jump over unwritten buffer memory
    mxio_w8(io.get(), 'x');
    mxio_flush(io.get());
    ASSERT_EQ(sink.data.size(), 21u);
    EXPECT_EQ(sink.data[20], 'x');
    EXPECT_EQ(std::string(sink.data.begin(), sink.data.begin() + 3), "abc");
}

TEST(MxioWriters, DirectModeHandsBytesStraightOn)
{
    // Records the size of each callback in the vector passed as opaque. Claiming the full size as
    // written keeps the context from seeing an error.
    struct Count {
        static int write(void *opaque, const uint8_t *, int size)
        {
            static_cast<std::vector<int> *>(opaque)->push_back(size);
            return size;
        }
    };
    std::vector<int> calls;
    auto *buf = static_cast<unsigned char *>(mx_malloc(32));
    MxIOContext *s = mxio_alloc_context(buf, 32, 1, &calls, nullptr, Count::write, nullptr);
    s->direct = 1;
    mxio_w8(s, 1);
    unsigned char big[100] = {};
    mxio_write(s, big, 100);
    // The single byte goes out without a flush, and the 100 bytes arrive in one piece although the
    // buffer holds 32.
    EXPECT_EQ((std::vector<int>{1, 100}), calls);
    EXPECT_EQ(mxio_tell(s), 101);
    mx_free(s->buffer);
    mx_free(s);
}

// With nothing pending, a write of a whole buffer or more reaches the
// callback as it is; a partly filled buffer is filled and flushed first. A
// running checksum sees every byte through the buffer.
TEST(MxioWriters, LargeWritesSkipTheBuffer)
{
    struct Count {
        static int write(void *opaque, const uint8_t *, int size)
        {
            static_cast<std::vector<int> *>(opaque)->push_back(size);
            return size;
        }
    };
    for (const bool checksum : {false, true}) {
        SCOPED_TRACE(checksum ? "checksum" : "plain");
        std::vector<int> calls;
        auto *buf = static_cast<unsigned char *>(mx_malloc(32));
        MxIOContext *s = mxio_alloc_context(buf, 32, 1, &calls, nullptr, Count::write, nullptr);
        // Starts the checksum at 0 before any byte is written, so it covers all 155.
        if (checksum)
            kvio_init_checksum(s, kv_crc32_update, 0);
        std::vector<unsigned char> data(200);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<unsigned char>(i * 7);
        mxio_write(s, data.data(), 5);
        // 5 bytes are pending, so 27 of these fill the buffer and 32 go out. The other 73 find it
        // empty and go straight through. Later 10 pending bytes take 22 of the 40, another 32 go
        // out, and the final 18 wait for the flush.
        mxio_write(s, data.data() + 5, 100);
        mxio_write(s, data.data() + 105, 10);
        mxio_write(s, data.data() + 115, 40);
        EXPECT_EQ(mxio_tell(s), 155);
        mxio_flush(s);
        if (checksum) {
            // With a checksum running nothing bypasses the buffer, so 155 bytes leave as four full
            // buffers of 32 and a rest of 27.
            EXPECT_EQ(calls, (std::vector<int>{32, 32, 32, 32, 27}));
            EXPECT_EQ(kvio_get_checksum(s), kv_crc32_update(0, data.data(), 155));
        } else {
            EXPECT_EQ(calls, (std::vector<int>{32, 73, 32, 18}));
        }
        mx_free(s->buffer);
        mx_free(s);
    }
}

TEST(MxioWriters, FirstWriteErrorStopsCallbacksAndIsReported)
{
    struct Failing {
        static int write(void *opaque, const uint8_t *, int)
        {
            ++*static_cast<int *>(opaque);
            return MXERROR(ENOSPC);
        }
    };
    int calls = 0;
    auto *buf = static_cast<unsigned char *>(mx_malloc(4));
    MxIOContext *s = mxio_alloc_context(buf, 4, 1, &calls, nullptr, Failing::write, nullptr);
    // 20 bytes through a 4-byte buffer would take five callbacks. After the first one fails the
    // context drops the data without calling again, and mxio_flush returns the stored error.
    for (int i = 0; i < 20; i++)
        mxio_w8(s, i);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s->error, MXERROR(ENOSPC));
    EXPECT_EQ(mxio_flush(s), MXERROR(ENOSPC));
    mx_free(s->buffer);
    mx_free(s);
}

// ---- strings and numbers ----

std::vector<uint8_t> le16(std::initializer_list<unsigned> units)
{
    // Writes each 16-bit unit low byte first, so 0x20AC becomes AC 20. Surrogates are passed as
    // they are, which lets a case contain a broken pair.
    std::vector<uint8_t> v;
    for (unsigned u : units) {
        v.push_back(static_cast<uint8_t>(u));
        v.push_back(static_cast<uint8_t>(u >> 8));
    }
    return v;
}

TEST(MxioStrings, GetStrCutsAndSkips)
{
    struct Case {
        std::string data;
        // maxlen limits the bytes taken from the stream, while buflen limits what is stored,
        // terminator included. In the first case "abc" fills a buffer of 4, yet 7 bytes are
        // consumed, up to and including the zero.
        int maxlen, buflen;
        std::string stored;
        int consumed;
    };
    const Case cases[] = {
        {std::string("abcdef\0gh", 9), 10, 4, "abc", 7},
        {std::string("ab\0cd", 5), 10, 10, "ab", 3},
        {"abcdefgh", 5, 10, "abcde", 5},
        {"abc", 10, 10, "abc", 4}, // end of input reads as the terminator
        {"abc", 0, 10, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        MemSource src;
        src.data = kvtest::bytes(c.data);
        MemIO io(src, 8, false);
        char buf[16];
        // With the buffer full of 'X', a missing terminator shows up as extra characters in the
        // comparison below.
        std::memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(mxio_get_str(io.get(), c.maxlen, buf, c.buflen), c.consumed);
        EXPECT_EQ(std::string(buf), c.stored);
    }
    MemSource src;
    MemIO io(src, 8, false);
    char b[1];
    // A buffer of 0 bytes has no room even for the terminator, so the call is refused.
    EXPECT_EQ(mxio_get_str(io.get(), 4, b, 0), MXERROR(EINVAL));
    EXPECT_EQ(mxio_get_str16le(io.get(), 4, b, 0), MXERROR(EINVAL));
}

TEST(MxioStrings, Utf16ToUtf8)
{
    struct Case {
        std::vector<uint8_t> data;
        int maxlen, buflen;
        std::string stored;
        int consumed;
    };
    // In the first case five units of text and the zero make 12 bytes, and the 'z' stays unread.
    // In the second, the 'b' is consumed as the other half of the pair, hence 6. The last one cuts
    // a three-byte character after two bytes but still consumes through the zero.
    const Case cases[] = {
        {le16({'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0, 'z'}), 64, 64, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 12},
        {le16({'a', 0xD83D, 'b', 'c'}), 64, 64, "a", 6}, // a bad pair ends the text
        {le16({'a', 'b', 'c'}), 5, 64, "ab", 4},          // an odd byte left over is not read
        {le16({0xD83D, 0xDE00}), 3, 64, "", 2},           // the pair does not fit in maxlen
        {le16({0x20AC, 'x', 0}), 64, 3, "\xE2\x82", 6},      // cut to buflen - 1 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        MemSource src;
        src.data = c.data;
        MemIO io(src, 8, false);
        char buf[64];
        EXPECT_EQ(mxio_get_str16le(io.get(), c.maxlen, buf, c.buflen), c.consumed);
        EXPECT_EQ(std::string(buf), c.stored);
        EXPECT_EQ(mxio_tell(io.get()), c.consumed);

        MemSource be;
        // Swaps the bytes of each unit, so the same table checks the big-endian reader. The
        // condition i + 1 keeps the access inside the data.
        for (size_t i = 0; i + 1 < c.data.size(); i += 2) {
            be.data.push_back(c.data[i + 1]);
            be.data.push_back(c.data[i]);
        }
        MemIO io2(be, 8, false);
        EXPECT_EQ(mxio_get_str16be(io2.get(), c.maxlen, buf, c.buflen), c.consumed);
        EXPECT_EQ(std::string(buf), c.stored);
    }
}

TEST(MxioStrings, PutStr16le)
{
    MemSource sink;
    {
        MemIO io(sink, 8, true);
        // Bytes checked with python3: "aé€😀".encode("utf-16-le") + b"\0\0".
        EXPECT_EQ(mxio_put_str16le(io.get(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 12);
        // Two units and the two-byte terminator make 6. The text written before the invalid byte
        // is kept and still properly ended.
        EXPECT_EQ(mxio_put_str16le(io.get(), "ok\xFFno"), 6); // stops at the invalid byte
        mxio_flush(io.get());
    }
    const std::vector<uint8_t> want = {0x61, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x00,
                                       0x00, 'o',  0,    'k',  0,    0,    0};
    EXPECT_EQ(sink.data, want);
}

TEST(MxioStrings, GetLine)
{
    MemSource src;
    src.data = kvtest::bytes("first line\nsecond\n\nlast");
    MemIO io(src, 4, false);
    char buf[8];
    // The buffer takes 7 characters and the terminator. The return value is the number stored, not
    // the 11 bytes the line occupies in the stream.
    EXPECT_EQ(kv_get_line(io.get(), buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "first l"); // the rest of the line is consumed
    EXPECT_EQ(kv_get_line(io.get(), buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "second\n");
    // An empty line still stores its newline and returns 1, so with a usable buffer a result of 0
    // means the end of input.
    EXPECT_EQ(kv_get_line(io.get(), buf, sizeof(buf)), 1);
    EXPECT_EQ(kv_get_line(io.get(), buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(kv_get_line(io.get(), buf, sizeof(buf)), 0);
    EXPECT_EQ(kv_get_line(io.get(), buf, 0), 0);
}

TEST(MxioNumbers, VariableLength)
{
    // Seven bits go in each byte, highest group first, and a set top bit says that another byte
    // follows. 300 is 2 * 128 + 44, so 0x82 0x2C. UINT64_MAX needs ten bytes: nine carry 63 bits,
    // and the first holds the one bit left over.
    const struct {
        uint64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {300, {0x82, 0x2C}},
        {UINT64_MAX, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(kv_get_v_length(c.value), static_cast<int>(c.bytes.size()));
        MemSource sink;
        {
            MemIO io(sink, 4, true);
            kv_put_v(io.get(), c.value);
            mxio_flush(io.get());
        }
        EXPECT_EQ(sink.data, c.bytes);
        MemSource src;
        src.data = c.bytes;
        MemIO in(src, 4, false);
        EXPECT_EQ(kvio_read_varlen(in.get()), c.value);
    }
    // End of input inside a number ends it.
    MemSource src;
    src.data = {0x81, 0x82};
    MemIO in(src, 4, false);
    // The missing third byte reads as 0, which has no top bit and so ends the number: 1, then 1 *
    // 128 + 2 = 130, then 130 * 128 = 16640.
    EXPECT_EQ(kvio_read_varlen(in.get()), (uint64_t{1} << 14) | (uint64_t{2} << 7));
}

// ---- checksums ----

std::vector<uint8_t> pattern(size_t n)
{
    // The contents must not change, since the checksum constants below were computed for exactly
    // these bytes.
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(i * 7 + 3);
    return d;
}

TEST(MxioChecksum, Crc32KnownValues)
{
    // CRC-32/MPEG-2 of "123456789" is 0x0376E6E7 (python3 bitwise reference);
    // the table form keeps the register byte-reversed.
    const auto digits = kvtest::bytes("123456789");
    EXPECT_EQ(kv_crc32_update(0xFFFFFFFF, digits.data(), 9), 0xE7E67603u);
    const auto d = pattern(5000);
    EXPECT_EQ(kv_crc32_update(0xFFFFFFFF, d.data(), 5000), 0x9C1EDE09u);
}

TEST(MxioChecksum, RunsAcrossRefillsAndFlushes)
{
    const auto d = pattern(5000);
    MemSource src;
    src.data = d;
    src.chunk = 333;
    MemIO in(src, 1000, false);
    // Leaves the cursor in the middle of buffered data, so the checksum has to start at the cursor
    // and not at the start of the buffer.
    mxio_skip(in.get(), 10);
    kvio_init_checksum(in.get(), kv_crc32_update, 0xFFFFFFFF);
    std::vector<uint8_t> buf(4000);
    ASSERT_EQ(mxio_read(in.get(), buf.data(), 3000), 3000);
    // Bytes read ahead but not yet consumed stay out of the result: it covers 10 to 3009. Asking
    // for the checksum also ends it, which is why update_checksum is null afterwards.
    EXPECT_EQ(kvio_get_checksum(in.get()), kv_crc32_update(0xFFFFFFFF, d.data() + 10, 3000));
    EXPECT_EQ(in->update_checksum, nullptr);

    MemSource sink;
    MemIO out(sink, 64, true);
    // Written before the checksum starts, so it must not count even though it is still in the
    // buffer.
    mxio_w8(out.get(), 0);
    kvio_init_checksum(out.get(), kv_crc32_update, 0xFFFFFFFF);
    mxio_write(out.get(), d.data(), 5000);
    // No flush comes first, so kvio_get_checksum has to include the bytes still pending in the
    // 64-byte buffer.
    EXPECT_EQ(kvio_get_checksum(out.get()), 0x9C1EDE09u);
}

TEST(MxioBuffers, SetBufSizeAndProbeBufferReuse)
{
    MemSource src;
    src.data = pattern(10000);
    MemIO io(src, 100, false);
    ASSERT_EQ(kvio_set_buf_size(io.get(), 300), 0);
    EXPECT_EQ(io->buffer_size, 300);

    // The first 50 bytes were read into a separate buffer; the context's own
    // buffer holds 0..300. Reading starts again at 0 with no seek.
    auto *probe = static_cast<unsigned char *>(mx_malloc(50));
    ASSERT_EQ(mxio_read(io.get(), probe, 50), 50);
    mxio_r8(io.get());
    // On success the context takes over probe, which is why it is not freed here. The position
    // returns to 0 although 51 bytes had been read.
    ASSERT_EQ(kvio_reuse_probe_buffer(io.get(), probe, 50), 0);
    std::vector<uint8_t> buf(1000);
    ASSERT_EQ(mxio_read(io.get(), buf.data(), 1000), 1000);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.data.begin()));
    EXPECT_EQ(src.seeks, 0);

    // A buffer that does not reach the context's data is refused and stays the caller's.
    auto *gap = static_cast<unsigned char *>(mx_malloc(10));
    // After 1000 bytes have been read, data ending at offset 10 cannot join up with what the
    // context holds. The refusal leaves gap to be freed here.
    EXPECT_EQ(kvio_reuse_probe_buffer(io.get(), gap, 10), MXERROR(EINVAL));
    mx_free(gap);

    MemSource sink;
    MemIO out(sink, 16, true);
    auto *w = static_cast<unsigned char *>(mx_malloc(8));
    // A context opened for writing has no input to rewind, so it refuses the buffer and w also
    // stays with the caller.
    EXPECT_EQ(kvio_reuse_probe_buffer(out.get(), w, 8), MXERROR(EINVAL));
    mx_free(w);
}

} // namespace
