// H.264 byte-stream helpers (ITU-T H.264 Annex B, ISO/IEC 14496-15 5.3.4.2).

#include "libmxformat/avc_internal.h"

#include <cstddef>
#include <cstdint>

namespace kv::avc {

// Turns H.264 start-code framing into length prefixes. split_annexb returns views, so the input
// buffer must outlive them; to_length_prefixed copies each unit behind its size, and is_annexb
// tests only the opening bytes. For example, 00 00 00 01 65 88 00 00 01 41 splits into 65 88 and
// 41.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> data)
{
    std::vector<std::span<const uint8_t>> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && data[end - 1] == 0) // zero bytes before a start code belong to it
                    end--;
                units.push_back(data.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    // No later start code closes the last unit, so it runs to the end of data; if none was found,
    // the result stays empty.
    if (start != SIZE_MAX && start < data.size())
        units.push_back(data.subspan(start));
    return units;
}

bool is_annexb(std::span<const uint8_t> d)
{
    return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

std::vector<uint8_t> to_length_prefixed(std::span<const uint8_t> data)
{
    std::vector<uint8_t> out;
    // A 3-byte start code becomes a 4-byte length, growing the output by one byte; the spare 16
    // absorb that for 16 units.
    out.reserve(data.size() + 16);
    for (const auto &nal : split_annexb(data)) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

} // namespace kv::avc
