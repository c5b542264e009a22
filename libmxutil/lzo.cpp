// LZO1X decompression. Instruction classes, by the first byte x of an
// instruction (S = number of literals that follow a match, 0..3):
//   0..15  after a match without literals: a literal run of 3 + L bytes;
//          after 1..3 literals: a 2-byte match within 1 KiB;
//          after a longer literal run: a 3-byte match at 2049..3072.
//   16..31 a match at 16 KiB..48 KiB (distance exactly 16 KiB: end marker)
//   32..63 a match within 16 KiB
//   64..   a 3..8-byte match within 2 KiB
// Length fields of zero are extended by following zero bytes (255 each) and
// a final non-zero byte. Every copy is checked against both buffers.

#include "libmxutil/lzo.h"

#include <cstddef>
#include <cstring>

namespace kv {
namespace {

// Forward copy of cnt bytes from back bytes before dst; overlapping ranges
// repeat the pattern. Each memcpy reads a range that is already complete.
void copy_backptr(uint8_t *dst, size_t back, size_t cnt)
{
    const uint8_t *src = dst - back;
    if (back == 1) {
        std::memset(dst, *src, cnt);
        return;
    }
    size_t step = back;
    while (cnt) {
        const size_t n = cnt < step ? cnt : step;
        std::memcpy(dst, src, n);
        dst += n;
        cnt -= n;
        step *= 2; // the pattern from src now extends twice as far
    }
}

class LzoDecoder {
public:
    LzoDecoder(uint8_t *out, size_t out_size, const uint8_t *in, size_t in_size)
        : m_out_start(out), m_out(out), m_out_end(out + out_size), m_in(in), m_in_end(in + in_size)
    {
    }

    int run();
    size_t out_left() const { return size_t(m_out_end - m_out); }
    size_t in_left() const { return size_t(m_in_end - m_in); }

private:
    unsigned get_byte()
    {
        if (m_in < m_in_end)
            return *m_in++;
        m_error |= MX_LZO_INPUT_DEPLETED;
        return 1; // never taken for a zero extension byte
    }

    // Length field x & mask; zero means base + 255 per zero byte + next byte.
    uint64_t get_len(unsigned x, unsigned mask)
    {
        uint64_t cnt = x & mask;
        if (!cnt) {
            while (m_in < m_in_end && *m_in == 0) {
                cnt += 255;
                m_in++;
            }
            cnt += mask + get_byte();
        }
        return cnt;
    }

    void copy_literals(uint64_t cnt)
    {
        if (cnt > in_left()) {
            cnt = in_left();
            m_error |= MX_LZO_INPUT_DEPLETED;
        }
        if (cnt > out_left()) {
            cnt = out_left();
            m_error |= MX_LZO_OUTPUT_FULL;
        }
        if (!cnt)
            return;
        std::memcpy(m_out, m_in, size_t(cnt));
        m_out += cnt;
        m_in += cnt;
    }

    void copy_match(size_t back, uint64_t cnt)
    {
        if (back > size_t(m_out - m_out_start)) {
            m_error |= MX_LZO_INVALID_BACKPTR;
            return;
        }
        if (cnt > out_left()) {
            cnt = out_left();
            m_error |= MX_LZO_OUTPUT_FULL;
        }
        copy_backptr(m_out, back, size_t(cnt));
        m_out += cnt;
    }

    uint8_t *m_out_start, *m_out, *m_out_end;
    const uint8_t *m_in, *m_in_end;
    int m_error = 0;
};

int LzoDecoder::run()
{
    unsigned state = 0; // literals copied by the previous instruction (4: a long run)
    if (m_in < m_in_end && *m_in > 17) {
        const unsigned t = *m_in++ - 17u;
        copy_literals(t);
        state = t < 4 ? t : 4;
    }
    while (!m_error) {
        const unsigned x = get_byte();
        if (m_error)
            break;
        uint64_t cnt;
        size_t back;
        unsigned s; // literals after the match
        if (x < 16) {
            if (state == 0) {
                copy_literals(get_len(x, 15) + 3);
                state = 4;
                continue;
            }
            back = (size_t(get_byte()) << 2) + ((x >> 2) & 3) + (state == 4 ? 2049 : 1);
            cnt = state == 4 ? 3 : 2;
            s = x & 3;
        } else if (x < 32) {
            cnt = get_len(x, 7) + 2;
            const unsigned lo = get_byte(), hi = get_byte();
            const unsigned d = lo | hi << 8;
            back = 16384 + (size_t(x & 8) << 11) + (d >> 2);
            s = d & 3;
            if (m_error)
                break;
            if (back == 16384) { // end marker: 0x11 0x00 0x00
                if ((x & 7) != 1)
                    m_error |= MX_LZO_ERROR;
                break;
            }
        } else if (x < 64) {
            cnt = get_len(x, 31) + 2;
            const unsigned lo = get_byte(), hi = get_byte();
            const unsigned d = lo | hi << 8;
            back = (d >> 2) + 1;
            s = d & 3;
        } else {
            cnt = x < 128 ? 3 + ((x >> 5) & 1) : 5 + ((x >> 5) & 3);
            back = (size_t(get_byte()) << 3) + ((x >> 2) & 7) + 1;
            s = x & 3;
        }
        if (m_error)
            break;
        copy_match(back, cnt);
        if (m_error)
            break;
        copy_literals(s);
        state = s;
    }
    return m_error;
}

} // namespace
} // namespace kv

extern "C" int mx_lzo1x_decode(void *out, int *outlen, const void *in, int *inlen)
{
    if (!outlen || !inlen || *outlen < 0 || *inlen < 0 || (*outlen && !out) || (*inlen && !in))
        return MX_LZO_ERROR;
    kv::LzoDecoder dec(static_cast<uint8_t *>(out), size_t(*outlen), static_cast<const uint8_t *>(in), size_t(*inlen));
    const int ret = dec.run();
    *outlen = int(dec.out_left());
    *inlen = int(dec.in_left());
    return ret;
}

extern "C" void mx_memcpy_backptr(uint8_t *dst, int back, int cnt)
{
    if (back <= 0 || cnt <= 0)
        return;
    kv::copy_backptr(dst, size_t(back), size_t(cnt));
}
