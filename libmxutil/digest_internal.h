/* Message buffering shared by the 64-byte-block digests (MD5, SHA-1,
 * SHA-2). Not installed. */
#ifndef LIBMXUTIL_DIGEST_INTERNAL_H
#define LIBMXUTIL_DIGEST_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv {

// Adds n bytes: block holds the count % 64 pending bytes; transform(p, k)
// consumes k whole blocks at p.
template <class Transform>
inline void digest_absorb(uint8_t (&block)[64], uint64_t &count, const uint8_t *data, size_t n, Transform &&transform)
{
    const size_t fill = size_t(count & 63);
    count += n;
    if (fill) {
        const size_t take = n < 64 - fill ? n : 64 - fill;
        std::memcpy(block + fill, data, take);
        data += take;
        n -= take;
        if (fill + take < 64)
            return;
        transform(block, size_t(1));
    }
    transform(data, n / 64);
    if (n & 63)
        std::memcpy(block, data + (n & ~size_t(63)), n & 63);
}

// Appends the padding: 0x80, zeros, and the message length in bits as the
// 8-byte word length_word (already in the algorithm's byte order).
template <class Transform>
inline void digest_pad(uint8_t (&block)[64], uint64_t count, uint64_t length_word, Transform &&transform)
{
    size_t fill = size_t(count & 63);
    block[fill++] = 0x80;
    if (fill > 56) {
        std::memset(block + fill, 0, 64 - fill);
        transform(block, size_t(1));
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    std::memcpy(block + 56, &length_word, 8);
    transform(block, size_t(1));
}

} // namespace kv

#endif
