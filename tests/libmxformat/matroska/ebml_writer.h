// Hand-built EBML (RFC 8794) and Matroska files for the demuxer tests and
// the fuzz seed corpus: elements from identifiers and payloads, blocks with
// their lace tables, and a small file builder.
#ifndef TESTS_LIBMXFORMAT_MATROSKA_EBML_WRITER_H
#define TESTS_LIBMXFORMAT_MATROSKA_EBML_WRITER_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvtest::ebml {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string &s)
{
    return {s.begin(), s.end()};
}

// An identifier with its marker bits, as in the element tables.
inline Bytes id(uint32_t v)
{
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((v >> shift) || !out.empty() || shift == 0)
            out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

// An unsigned EBML number in the fewest bytes (or in len bytes).
inline Bytes number(uint64_t v, int len = 0)
{
    if (!len)
        for (len = 1; len < 8 && v >= (1ULL << (7 * len)) - 1; len++) {
        }
    Bytes out(static_cast<size_t>(len));
    for (int i = len - 1; i >= 0; i--, v >>= 8)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    out[0] |= static_cast<uint8_t>(0x80 >> (len - 1));
    return out;
}

// The 8-byte size that means "unknown".
inline Bytes unknown_size()
{
    return {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

inline Bytes element(uint32_t eid, const Bytes &payload)
{
    return cat({id(eid), number(payload.size()), payload});
}

inline Bytes element_unknown(uint32_t eid, const Bytes &payload)
{
    return cat({id(eid), unknown_size(), payload});
}

inline Bytes uint_element(uint32_t eid, uint64_t v)
{
    Bytes payload;
    do {
        payload.insert(payload.begin(), static_cast<uint8_t>(v));
        v >>= 8;
    } while (v);
    return element(eid, payload);
}

inline Bytes float_element(uint32_t eid, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Bytes payload(8);
    for (int i = 7; i >= 0; i--, bits >>= 8)
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>(bits);
    return element(eid, payload);
}

inline Bytes string_element(uint32_t eid, const std::string &s)
{
    return element(eid, text(s));
}

// EBML header with the given DocType and DocTypeReadVersion.
inline Bytes header(const std::string &doctype = "matroska", uint64_t read_version = 2)
{
    return element(0x1A45DFA3, cat({uint_element(0x4286, 1), uint_element(0x42F7, 1), uint_element(0x42F2, 4),
                                     uint_element(0x42F3, 8), string_element(0x4282, doctype),
                                     uint_element(0x4287, 4), uint_element(0x4285, read_version)}));
}

inline Bytes info(uint64_t timecode_scale = 1000000, const Bytes &extra = {})
{
    return element(0x1549A966, cat({uint_element(0x2AD7B1, timecode_scale), extra}));
}

// A TrackEntry: number, type, CodecID and further children.
inline Bytes track(uint64_t num, uint64_t type, const std::string &codec_id, const Bytes &extra = {})
{
    return element(0xAE, cat({uint_element(0xD7, num), uint_element(0x73C5, num), uint_element(0x83, type),
                              codec_id.empty() ? Bytes{} : string_element(0x86, codec_id), extra}));
}

inline Bytes audio(double rate, uint64_t channels, uint64_t bit_depth = 0)
{
    return element(0xE1, cat({float_element(0xB5, rate), uint_element(0x9F, channels),
                              bit_depth ? uint_element(0x6264, bit_depth) : Bytes{}}));
}

inline Bytes tracks(std::initializer_list<Bytes> entries)
{
    return element(0x1654AE6B, cat(entries));
}

// The block header: track number, signed 16-bit time, flags.
inline Bytes block_header(uint64_t track_num, int16_t time, uint8_t flags)
{
    return cat({number(track_num), Bytes{static_cast<uint8_t>(static_cast<uint16_t>(time) >> 8),
                                         static_cast<uint8_t>(time), flags}});
}

inline Bytes simple_block(uint64_t track_num, int16_t time, const Bytes &frame, bool key = true)
{
    return element(0xA3, cat({block_header(track_num, time, key ? 0x80 : 0x00), frame}));
}

// A SimpleBlock with Xiph lacing (flags bits 1-2 = 1).
inline Bytes xiph_laced_block(uint64_t track_num, int16_t time, const std::vector<Bytes> &laces)
{
    Bytes table{static_cast<uint8_t>(laces.size() - 1)};
    for (size_t i = 0; i + 1 < laces.size(); i++) {
        size_t n = laces[i].size();
        for (; n >= 255; n -= 255)
            table.push_back(255);
        table.push_back(static_cast<uint8_t>(n));
    }
    Bytes payload = cat({block_header(track_num, time, 0x80 | 0x02), table});
    for (const Bytes &l : laces)
        payload.insert(payload.end(), l.begin(), l.end());
    return element(0xA3, payload);
}

// A SimpleBlock with fixed-size lacing (flags bits 1-2 = 2).
inline Bytes fixed_laced_block(uint64_t track_num, int16_t time, const std::vector<Bytes> &laces)
{
    Bytes payload = cat({block_header(track_num, time, 0x80 | 0x04), Bytes{static_cast<uint8_t>(laces.size() - 1)}});
    for (const Bytes &l : laces)
        payload.insert(payload.end(), l.begin(), l.end());
    return element(0xA3, payload);
}

// A BlockGroup with a Block, an optional BlockDuration and a reference.
inline Bytes block_group(uint64_t track_num, int16_t time, const Bytes &frame, uint64_t duration = 0,
                         bool reference = false)
{
    return element(0xA0, cat({element(0xA1, cat({block_header(track_num, time, 0), frame})),
                              duration ? uint_element(0x9B, duration) : Bytes{},
                              reference ? uint_element(0xFB, 1) : Bytes{}}));
}

inline Bytes cluster(uint64_t timecode, std::initializer_list<Bytes> blocks)
{
    return element(0x1F43B675, cat({uint_element(0xE7, timecode), cat(blocks)}));
}

inline Bytes segment(std::initializer_list<Bytes> children)
{
    return element(0x18538067, cat(children));
}

} // namespace kvtest::ebml

#endif
