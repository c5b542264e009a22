/*
 * Checks an LZO1X decoder against hand-written, generated, truncated and damaged streams, and
 * tests its overlapping copy helper separately. StreamBuilder writes instructions and, in
 * parallel, the bytes they stand for, which gives an input and a reference that do not depend on
 * the decoder. Streams normally go through decode(), which turns the decoder's in-out length
 * arguments into bytes written and amounts left over. The random generators have fixed seeds, so a
 * failing seed, round or cut can be replayed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/lzo.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    int result;
    Bytes out;
    int out_left, in_left;
};

// Decodes from and into heap blocks of exactly the given sizes, so that any
// access outside them is caught by the address sanitizer.
Decoded decode(const Bytes &in, size_t out_size)
{
    std::unique_ptr<uint8_t[]> src(new uint8_t[in.size()]);
    std::unique_ptr<uint8_t[]> dst(new uint8_t[out_size]);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!in.empty())
        memcpy(src.get(), in.data(), in.size());
    int outlen = int(out_size), inlen = int(in.size());
    Decoded d;
    d.result = mx_lzo1x_decode(dst.get(), &outlen, src.get(), &inlen);
    // outlen comes back as the free space, so 10 bytes of room with 4 left means 6 were written.
    // The rest of dst is uninitialised.
    d.out.assign(dst.get(), dst.get() + (out_size - size_t(outlen)));
    d.out_left = outlen;
    d.in_left = inlen;
    return d;
}

Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Hand-assembled streams, one per instruction class.
TEST(Lzo, InstructionClasses)
{
    // One literal plus a match of 289: the stream's length field is 31 + 255 + 1 = 287, and the
    // match length is that plus 2.
    std::string long_run(290, 'a');
    // The bytes follow the encodings in StreamBuilder::step(). In the short match, 0x65 is 0x40 |
    // 1 << 5 | 1 << 2 | 1: length 4, distance 2, one trailing literal, so "yz" is copied twice
    // before the '!'.
    const struct {
        const char *what;
        Bytes stream;
        Bytes expected;
    } cases[] = {
        {"end marker only", {0x11, 0, 0}, {}},
        {"initial literal run", {22, 'h', 'e', 'l', 'l', 'o', 0x11, 0, 0}, str("hello")},
        {"2-byte match after 3 literals", {20, 'a', 'b', 'c', 0x08, 0x00, 0x11, 0, 0}, str("abcab")},
        {"literal run, then match within 16 KiB",
         {0x01, 'w', 'x', 'y', 'z', 0x23, 0x0C, 0x00, 0x11, 0, 0},
         str("wxyzwxyzw")},
        {"short match with one trailing literal",
         {21, 'w', 'x', 'y', 'z', 0x65, 0x00, '!', 0x11, 0, 0},
         str("wxyzyzyz!")},
        {"extended length, distance 1", {18, 'a', 0x20, 0x00, 0x01, 0x00, 0x00, 0x11, 0, 0}, str(long_run)},
    };
    for (const auto &c : cases) {
        const Decoded d = decode(c.stream, c.expected.size());
        EXPECT_EQ(d.result, 0) << c.what;
        EXPECT_EQ(d.out, c.expected) << c.what;
        EXPECT_EQ(d.out_left, 0) << c.what;
        EXPECT_EQ(d.in_left, 0) << c.what;

        // Bytes after the end marker stay unread; spare output stays free.
        Bytes longer(c.stream);
        longer.insert(longer.end(), {1, 2, 3, 4, 5});
        const Decoded e = decode(longer, c.expected.size() + 10);
        EXPECT_EQ(e.result, 0) << c.what;
        EXPECT_EQ(e.out, c.expected) << c.what;
        EXPECT_EQ(e.out_left, 10) << c.what;
        EXPECT_EQ(e.in_left, 5) << c.what;
    }
}

TEST(Lzo, FaultsAreReported)
{
    // Distance 0x80 + 2 before a 3-byte output.
    Decoded d = decode({20, 'a', 'b', 'c', 0x64, 0x10, 0x11, 0, 0}, 100);
    EXPECT_EQ(d.result, MX_LZO_INVALID_BACKPTR);
    EXPECT_EQ(d.out, str("abc"));

    // What fits is copied.
    d = decode({22, 'h', 'e', 'l', 'l', 'o', 0x11, 0, 0}, 3);
    EXPECT_TRUE(d.result & MX_LZO_OUTPUT_FULL);
    EXPECT_EQ(d.out, str("hel"));
    EXPECT_EQ(d.out_left, 0);

    d = decode({18, 'a', 0x20, 0x00, 0x01, 0x00, 0x00, 0x11, 0, 0}, 100);
    EXPECT_TRUE(d.result & MX_LZO_OUTPUT_FULL);
    EXPECT_EQ(d.out, Bytes(100, 'a'));

    // The end marker's distance with a length field other than 1.
    d = decode({18, 'a', 0x12, 0x00, 0x00}, 100);
    EXPECT_EQ(d.result, MX_LZO_ERROR);

    d = decode({}, 10);
    EXPECT_EQ(d.result, MX_LZO_INPUT_DEPLETED);

    // Called directly, because decode() takes an unsigned size and cannot pass a negative length.
    int outlen = -1, inlen = 0;
    uint8_t buf[4];
    EXPECT_EQ(mx_lzo1x_decode(buf, &outlen, buf, &inlen), MX_LZO_ERROR);
}

// Builds random valid streams from every instruction class together with the
// output a byte-by-byte reading of the format gives.
class StreamBuilder {
public:
    explicit StreamBuilder(uint32_t seed) : m_rng(seed) {}

    void build(int instructions)
    {
        // At least one literal must come first, or the first match would have nothing to refer to
        // and pick() would get an upper bound below its lower one.
        const int first = int(pick(1, 40));
        m_stream.push_back(uint8_t(17 + first));
        literals(first);
        // m_state tells what precedes the next instruction: 0 for a match without trailing
        // literals, 1 to 3 for that many literals, 4 for a longer run. Instruction bytes below 16
        // change meaning with it.
        m_state = first < 4 ? first : 4;
        for (int i = 0; i < instructions; i++)
            step();
        m_stream.insert(m_stream.end(), {0x11, 0, 0});
    }

    Bytes m_stream, m_out;

private:
    uint32_t pick(uint32_t lo, uint32_t hi) { return lo + m_rng() % (hi - lo + 1); }

    void literals(int n)
    {
        for (int i = 0; i < n; i++) {
            const uint8_t b = uint8_t(m_rng());
            m_stream.push_back(b);
            m_out.push_back(b);
        }
    }

    void match(size_t back, size_t len)
    {
        // size() is read again for each byte, so when len exceeds back the source runs into bytes
        // this loop has just added. back must lie between 1 and the current size.
        for (size_t i = 0; i < len; i++)
            m_out.push_back(m_out[m_out.size() - back]);
    }

    // Length field for mask (7 or 31): either in the instruction or extended.
    void length(uint8_t x, uint32_t field, uint32_t mask)
    {
        if (field <= mask) {
            m_stream.push_back(uint8_t(x | field));
            return;
        }
        m_stream.push_back(x);
        // Each zero byte adds 255 and the last byte adds what remains. Stopping at 255 instead of
        // 0 keeps the last byte non-zero, since a zero would read as another continuation. Field
        // 287 with mask 31 leaves 256, written as 0, 1.
        uint32_t rest = field - mask;
        for (; rest > 255; rest -= 255)
            m_stream.push_back(0);
        m_stream.push_back(uint8_t(rest));
    }

    void trailing(uint8_t &s_field)
    {
        // Drawn before the instruction is written, because the count occupies its two lowest
        // distance-side bits; step() appends the literals afterwards.
        const int s = int(pick(0, 3));
        s_field = uint8_t(s);
        m_pending = s;
    }

    void step()
    {
        const size_t have = m_out.size();
        // A kind whose conditions are not met falls through to the last branch, which is valid in
        // every state once there is some output.
        const uint32_t kind = pick(0, 5);
        uint8_t s = 0;
        trailing(s);
        if (m_state == 0 && kind == 0) { // long literal run
            // Runs of 4 to 18 fit in one byte as n - 3. For n = 300 the remainder is 282, written
            // as 0, 0, 27.
            const uint32_t n = pick(4, 300);
            if (n - 3 <= 15) {
                m_stream.push_back(uint8_t(n - 3));
            } else {
                m_stream.push_back(0);
                uint32_t rest = n - 3 - 15;
                for (; rest > 255; rest -= 255)
                    m_stream.push_back(0);
                m_stream.push_back(uint8_t(rest));
            }
            literals(int(n));
            m_state = 4;
            return;
        }
        if (kind == 1 && m_state >= 1 && m_state <= 3) { // 2 bytes within 1 KiB
            // back - 1 takes ten bits: the low two go into bits 2 and 3, the high eight into the
            // next byte. The top four bits stay zero as in a long literal run, so only the state
            // tells the two apart.
            const size_t back = pick(1, uint32_t(std::min<size_t>(have, 1024)));
            m_stream.push_back(uint8_t(((back - 1) & 3) << 2 | s));
            m_stream.push_back(uint8_t((back - 1) >> 2));
            match(back, 2);
        } else if (kind == 1 && m_state == 4 && have >= 2049) { // 3 bytes at 2049..3072
            const size_t back = pick(2049, uint32_t(std::min<size_t>(have, 3072)));
            m_stream.push_back(uint8_t(((back - 2049) & 3) << 2 | s));
            m_stream.push_back(uint8_t((back - 2049) >> 2));
            match(back, 3);
        } else if (kind == 2) { // 3..8 bytes within 2 KiB
            const size_t back = pick(1, uint32_t(std::min<size_t>(have, 2048)));
            const size_t len = pick(3, 8);
            // Lengths 3 and 4 differ in bit 5 under 0x40; 5 to 8 use bits 5 and 6 under 0x80.
            // Length 7 gives 0xC0.
            const uint8_t x = len <= 4 ? uint8_t(0x40 | (len - 3) << 5) : uint8_t(0x80 | (len - 5) << 5);
            m_stream.push_back(uint8_t(x | ((back - 1) & 7) << 2 | s));
            m_stream.push_back(uint8_t((back - 1) >> 3));
            match(back, len);
        } else if (kind == 3 && have > 16384) { // 16 KiB..48 KiB
            // Distances start at 16385 because 16384 is the end marker's. The largest offset,
            // 49151 - 16384 = 32767, needs 15 bits: the top one goes into bit 3 of the
            // instruction, the others into the two bytes after the length.
            size_t back;
            do
                back = pick(16385, uint32_t(std::min<size_t>(have, 49151)));
            while (back == 16384);
            const size_t len = pick(3, 600);
            length(uint8_t(0x10 | ((back - 16384) >> 14) << 3), uint32_t(len - 2), 7);
            const uint32_t d = uint32_t((back - 16384) & 0x3FFF) << 2 | s;
            m_stream.push_back(uint8_t(d));
            m_stream.push_back(uint8_t(d >> 8));
            match(back, len);
        } else { // within 16 KiB
            const size_t back = pick(1, uint32_t(std::min<size_t>(have, 16384)));
            const size_t len = pick(3, 700);
            length(0x20, uint32_t(len - 2), 31);
            const uint32_t d = uint32_t(back - 1) << 2 | s;
            m_stream.push_back(uint8_t(d));
            m_stream.push_back(uint8_t(d >> 8));
            match(back, len);
        }
        literals(m_pending);
        m_state = m_pending;
    }

    std::mt19937 m_rng;
    int m_state = 0, m_pending = 0;
};

TEST(Lzo, RandomValidStreams)
{
    for (uint32_t seed = 1; seed <= 60; seed++) {
        StreamBuilder b(seed);
        b.build(int(seed * 20));
        const Decoded d = decode(b.m_stream, b.m_out.size());
        ASSERT_EQ(d.result, 0) << "seed " << seed;
        ASSERT_EQ(d.out, b.m_out) << "seed " << seed;
        ASSERT_EQ(d.in_left, 0) << "seed " << seed;

        // Too little output: the prefix that fits, and the flag.
        const size_t short_size = b.m_out.size() / 2;
        const Decoded s = decode(b.m_stream, short_size);
        ASSERT_TRUE(s.result & MX_LZO_OUTPUT_FULL) << "seed " << seed;
        ASSERT_EQ(s.out, Bytes(b.m_out.begin(), b.m_out.begin() + long(short_size))) << "seed " << seed;
    }
}

TEST(Lzo, TruncatedStreamsReportDepletedInput)
{
    StreamBuilder b(99);
    b.build(200);
    // The step is 1 up to offset 49 and then widens, to 3 at offset 100. Each cut is shorter than
    // the stream, so the end marker is never complete.
    for (size_t cut = 0; cut < b.m_stream.size(); cut += 1 + cut / 50) {
        const Bytes part(b.m_stream.begin(), b.m_stream.begin() + long(cut));
        const Decoded d = decode(part, b.m_out.size());
        ASSERT_TRUE(d.result & MX_LZO_INPUT_DEPLETED) << "cut " << cut;
        ASSERT_EQ(d.in_left, 0) << "cut " << cut;
        ASSERT_EQ(d.out, Bytes(b.m_out.begin(), b.m_out.begin() + long(d.out.size()))) << "cut " << cut;
    }
}

TEST(Lzo, RandomInputStaysInsideTheBuffers)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; round++) {
        Bytes in(rng() % 64);
        for (auto &b : in)
            b = uint8_t(rng());
        const Decoded d = decode(in, rng() % 200);
        ASSERT_NE(d.result, 0) << "round " << round; // random bytes essentially never end cleanly
        ASSERT_GE(d.out_left, 0);
        ASSERT_GE(d.in_left, 0);
    }
}

// Valid streams with a few bytes changed reach deeper into the decoder than
// plain random bytes; every outcome must stay inside the buffers.
TEST(Lzo, MutatedStreamsStayInsideTheBuffers)
{
    std::mt19937 rng(8);
    for (uint32_t seed = 1; seed <= 40; seed++) {
        StreamBuilder b(seed + 1000);
        b.build(30);
        for (int round = 0; round < 50; round++) {
            Bytes in(b.m_stream);
            // Runs one to four times. The result code is not asserted, since a change may write
            // the old value back or merely alter a literal.
            for (int k = int(rng() % 4); k >= 0; k--)
                in[rng() % in.size()] = uint8_t(rng());
            const size_t out_size = rng() % 2 ? b.m_out.size() : rng() % (b.m_out.size() + 1);
            const Decoded d = decode(in, out_size);
            ASSERT_GE(d.out_left, 0);
            // A negative in_left would become a huge size_t here and fail too.
            ASSERT_LE(size_t(d.in_left), in.size());
        }
    }
}

// The copy equals a forward byte-by-byte copy for every distance and length.
TEST(Lzo, BackptrCopyRepeatsThePattern)
{
    for (int back = 1; back <= 20; back++)
        for (int cnt = 0; cnt <= 70; cnt++) {
            // Twenty different letters make a wrong distance visible. The comparison stops at 20 +
            // cnt, so bytes written into the padding are not judged.
            Bytes buf(20 + 70 + MX_LZO_OUTPUT_PADDING);
            for (int i = 0; i < 20; i++)
                buf[size_t(i)] = uint8_t('a' + i);
            Bytes expected(buf);
            for (int i = 0; i < cnt; i++)
                expected[size_t(20 + i)] = expected[size_t(20 + i - back)];
            mx_memcpy_backptr(buf.data() + 20, back, cnt);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + 20 + cnt, expected.begin()))
                << "back " << back << " cnt " << cnt;
        }
    uint8_t p[13 + MX_LZO_OUTPUT_PADDING] = {'x', 'y', 'z'};
    mx_memcpy_backptr(p + 3, 3, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 13), "xyzxyzxyzxyzx");
}

} // namespace
