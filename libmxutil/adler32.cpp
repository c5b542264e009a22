// Adler-32 (RFC 1950). The sums are reduced only once per kAdlerNmax bytes,
// where they are still sure to fit in 32 bits.

#include "libmxutil/adler32.h"

#include "libmxutil/adler32_internal.h"

namespace kv {
namespace {

void adler32_scalar(uint32_t &s1, uint32_t &s2, const uint8_t *p, size_t length)
{
    while (length) {
        size_t n = length < kAdlerNmax ? length : kAdlerNmax;
        length -= n;
        for (; n >= 16; n -= 16, p += 16)
            for (int i = 0; i < 16; i++) {
                s1 += p[i];
                s2 += s1;
            }
        for (; n; n--) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
}

} // namespace
} // namespace kv

extern "C" unsigned long mx_adler32_update(unsigned long adler, const uint8_t *buf, unsigned len)
{
    uint32_t s1 = uint32_t(adler & 0xFFFF);
    uint32_t s2 = uint32_t((adler >> 16) & 0xFFFF);
    if (!buf || !len)
        return adler;
    if (len >= 64 && kv::adler32_avx2_usable()) {
        const size_t bulk = len & ~63u;
        kv::adler32_avx2(s1, s2, buf, bulk);
        buf += bulk;
        len -= unsigned(bulk);
    }
    kv::adler32_scalar(s1, s2, buf, len);
    return (unsigned long)(s2 << 16 | s1);
}
