// EBML variable-length numbers and Matroska lace tables over byte spans.

#include "libmxformat/matroska/ebml_internal.h"

#include <algorithm>
#include <cstdint>

#include "libmxformat/matroska/matroska_internal.h"
#include "libmxutil/error.h"

namespace kv::ebml {

int read_number(std::span<const uint8_t> buf, int max_length, uint64_t *value)
{
    if (buf.empty())
        return MXERROR_INVALIDDATA;
    const int n = number_length(buf[0]);
    if (n > max_length || static_cast<size_t>(n) > buf.size())
        return MXERROR_INVALIDDATA;
    uint64_t v = first_byte_value(buf[0], n);
    for (int i = 1; i < n; i++)
        v = v << 8 | buf[static_cast<size_t>(i)];
    *value = v == max_value(n) ? kUnknownSize : v;
    return n;
}

int read_signed_number(std::span<const uint8_t> buf, int64_t *value)
{
    uint64_t v = 0;
    const int n = read_number(buf, kMaxSizeLength, &v);
    if (n < 0)
        return n;
    // An all-ones number is a valid difference here, not an unknown size.
    if (v == kUnknownSize)
        v = max_value(n);
    *value = static_cast<int64_t>(v) - static_cast<int64_t>((1ULL << (7 * n - 1)) - 1);
    return n;
}

int read_lace_sizes(std::span<const uint8_t> buf, int lacing, Laces *laces)
{
    if (lacing == MATROSKA_LACING_NONE) {
        laces->count = 1;
        laces->sizes[0] = static_cast<int64_t>(buf.size());
        return 0;
    }
    if (buf.empty())
        return MXERROR_INVALIDDATA;
    const int count = buf[0] + 1;
    laces->count = count;
    size_t pos = 1;
    int64_t total = 0;
    switch (lacing) {
    case MATROSKA_LACING_XIPH:
        for (int i = 0; i < count - 1; i++) {
            int64_t size = 0;
            uint8_t byte = 0;
            do {
                if (pos >= buf.size())
                    return MXERROR_INVALIDDATA;
                byte = buf[pos++];
                size += byte;
            } while (byte == 0xFF);
            laces->sizes[static_cast<size_t>(i)] = size;
            total += size;
        }
        break;
    case MATROSKA_LACING_FIXED: {
        const int64_t each = static_cast<int64_t>(buf.size() - pos) / count;
        for (int i = 0; i < count; i++)
            laces->sizes[static_cast<size_t>(i)] = each;
        return static_cast<int>(pos);
    }
    default: { // EBML
        uint64_t first = 0;
        int n = read_number(buf.subspan(pos), kMaxSizeLength, &first);
        if (n < 0)
            return n;
        pos += static_cast<size_t>(n);
        // A size beyond any block ends up an "Invalid packet size".
        int64_t size = first > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(first);
        if (count > 1) {
            laces->sizes[0] = size;
            total = size;
        }
        for (int i = 1; i < count - 1; i++) {
            int64_t delta = 0;
            n = read_signed_number(buf.subspan(pos), &delta);
            if (n < 0)
                return n;
            pos += static_cast<size_t>(n);
            // Clamped so that hostile differences cannot overflow; any
            // size outside the block is refused by the caller anyway.
            size = std::clamp<int64_t>(size + delta, INT32_MIN, INT32_MAX);
            laces->sizes[static_cast<size_t>(i)] = size;
            total += size;
        }
        break;
    }
    }
    // The last lace takes the rest; the sizes before it may already have
    // run past the block (negative).
    laces->sizes[static_cast<size_t>(count - 1)] = static_cast<int64_t>(buf.size() - pos) - total;
    return static_cast<int>(pos);
}

} // namespace kv::ebml
