// Base64 (RFC 4648 section 4).

#include "libmxutil/base64.h"

#include <array>

namespace kv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_map()
{
    std::array<int8_t, 256> m{};
    // The array starts as zeros, but 0 is the value of 'A', so -1 has to mark the bytes outside
    // the alphabet.
    for (auto &v : m)
        v = -1;
    for (int i = 0; i < 64; i++)
        m[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    return m;
}

constexpr std::array<int8_t, 256> kMap = make_map();

} // namespace
} // namespace kv

extern "C" char *mx_base64_encode(char *out, int out_size, const uint8_t *in, int in_size)
{
    // The size limits are tested before MX_BASE64_SIZE, whose int addition would overflow near the
    // top of the range.
    if (!out || in_size < 0 || in_size > 1073741822 || out_size < MX_BASE64_SIZE(in_size) || (in_size && !in))
        return nullptr;
    char *p = out;
    int i = 0;
    for (; in_size - i >= 3; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *p++ = kv::kAlphabet[v >> 18];
        *p++ = kv::kAlphabet[(v >> 12) & 63];
        *p++ = kv::kAlphabet[(v >> 6) & 63];
        *p++ = kv::kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and two '=', so M becomes TQ==; two bytes give three
    // characters and one '='.
    if (const int rest = in_size - i) {
        const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        *p++ = kv::kAlphabet[v >> 18];
        *p++ = kv::kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kv::kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = 0;
    return out;
}

extern "C" int mx_base64_decode(uint8_t *out, const char *in, int out_size)
{
    if (!in || (!out && out_size > 0))
        return -1;
    int written = 0;
    // Bytes past out_size are dropped while the loop goes on, so a bad character late in the text
    // still returns -1.
    auto put = [&](uint32_t byte) {
        if (written < out_size)
            out[written++] = uint8_t(byte);
    };
    uint32_t acc = 0;
    int n = 0;
    for (;; in++) {
        const unsigned char c = static_cast<unsigned char>(*in);
        if (c == 0 || c == '=')
            break;
        const int v = kv::kMap[c];
        if (v < 0)
            return -1;
        acc = acc << 6 | uint32_t(v);
        if (++n == 4) {
            put(acc >> 16);
            put((acc >> 8) & 0xFF);
            put(acc & 0xFF);
            acc = 0;
            n = 0;
        }
    }
    // The leftover bits are moved up to their place in a 24-bit group: TQ leaves acc = 1232, and
    // 1232 << 12 >> 16 is 77, the letter M. A single leftover character has only 6 bits and gives
    // no byte.
    if (n >= 2)
        put((acc << (6 * (4 - n))) >> 16);
    if (n == 3)
        put(((acc << 6) >> 8) & 0xFF);
    return written;
}
