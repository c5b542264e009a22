// Memory-backed write contexts: the dynamic buffer and the packet buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// Copies size bytes into a vector and frees p, so whatever mxio_close_dyn_buf handed out must go
// through here once and not be touched again. The size is taken on trust: asking for more than was
// allocated is a read out of bounds.
std::vector<uint8_t> take(uint8_t *p, int size)
{
    std::vector<uint8_t> v(p, p + size);
    mx_free(p);
    return v;
}

TEST(DynBuf, SizeExcludesTheZeroPadding)
{
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    mxio_write(s, reinterpret_cast<const unsigned char *>("hello"), 5);
    uint8_t *out = nullptr;
    ASSERT_EQ(mxio_close_dyn_buf(s, &out), 5);
    ASSERT_NE(out, nullptr);
    // 21 bytes are there (ASan would object otherwise) and the last 16 are zero.
    const auto v = take(out, 21);
    EXPECT_EQ(std::string(v.begin(), v.begin() + 5), "hello");
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 5, v.end()), std::vector<uint8_t>(16, 0));
}

TEST(DynBuf, GrowsSeeksAndPatches)
{
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    std::vector<uint8_t> want;
    // Each pass writes four bytes, most significant first, to the stream and to want, which gives
    // 5000 * 4 = 20000 bytes.
    for (int i = 0; i < 5000; i++) {
        mxio_wb32(s, static_cast<unsigned>(i));
        for (int b = 3; b >= 0; b--)
            want.push_back(static_cast<uint8_t>(i >> (8 * b)));
    }
    // Patch a word far behind the I/O buffer, then go back to the end.
    EXPECT_EQ(mxio_seek(s, 8, SEEK_SET), 8);
    // Offset 8 is the third word, i = 2, so bytes 8 to 11 change and the total length does not.
    mxio_wb32(s, 0xDEADBEEF);
    want[8] = 0xDE, want[9] = 0xAD, want[10] = 0xBE, want[11] = 0xEF;
    // The cursor stays behind the end: closing still keeps every byte.
    uint8_t *out = nullptr;
    ASSERT_EQ(mxio_close_dyn_buf(s, &out), 20000);
    EXPECT_EQ(take(out, 20000), want);
}

TEST(DynBuf, GapAfterSeekPastTheEndIsZero)
{
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    mxio_w8(s, 1);
    // Hands the first byte on before the seek, so the gap starts from a context with nothing
    // pending.
    mxio_flush(s);
    EXPECT_EQ(mxio_seek(s, 3000, SEEK_SET), 3000);
    mxio_w8(s, 2);
    uint8_t *out = nullptr;
    ASSERT_EQ(mxio_close_dyn_buf(s, &out), 3001);
    const auto v = take(out, 3001);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[3000], 2);
    // Indexes 1 to 2999 make 2999 gap bytes. Together with the byte at each end that is the 3001
    // returned by the close.
    EXPECT_EQ(std::count(v.begin() + 1, v.begin() + 3000, 0), 2999);
}

TEST(DynBuf, WriteBeyondTheLimitIsReported)
{
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    mxio_w8(s, 1);
    // The seek alone succeeds. The 64 bytes written next would end at 0x40000030, and that failure
    // shows up as a negative result from the close.
    ASSERT_EQ(mxio_seek(s, 0x3FFFFFF0, SEEK_SET), 0x3FFFFFF0);
    std::vector<unsigned char> block(64, 7);
    mxio_write(s, block.data(), 64);
    uint8_t *out = reinterpret_cast<uint8_t *>(&block); // must be cleared
    EXPECT_LT(mxio_close_dyn_buf(s, &out), 0);
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(mxio_seek(nullptr, 0, SEEK_SET), MXERROR(EINVAL));
    EXPECT_EQ(mxio_close_dyn_buf(nullptr, &out), 0);
}

TEST(DynPacketBuf, EveryFlushIsOneFramedPacket)
{
    MxIOContext *s = nullptr;
    // A packet size of 0 is refused with -1 and leaves the context pointer null, so there is
    // nothing to close.
    EXPECT_EQ(kvio_open_dyn_packet_buf(&s, 0), -1);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(kvio_open_dyn_packet_buf(&s, 4), 0);
    EXPECT_EQ(mxio_seek(s, 0, SEEK_SET), 0);   // at the start: no seek needed
    mxio_write(s, reinterpret_cast<const unsigned char *>("abcdefghij"), 10);
    EXPECT_EQ(mxio_seek(s, 0, SEEK_SET), MXERROR(EPIPE));
    uint8_t *out = nullptr;
    const int size = mxio_close_dyn_buf(s, &out);
    // Ten bytes at a limit of 4 become packets of 4, 4 and 2, each after a four-byte big-endian
    // length: 12 + 10 = 22.
    ASSERT_EQ(size, 3 * 4 + 10);
    const std::vector<uint8_t> want = {0, 0, 0, 4, 'a', 'b', 'c', 'd', 0, 0, 0, 4,   'e',
                                       'f', 'g', 'h', 0, 0, 0, 2, 'i', 'j'};
    EXPECT_EQ(take(out, size), want);
}

} // namespace
