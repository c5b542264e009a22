// Parsing of the ADTS frame header.

#include "libmxcodec/parsers/adts_header.h"

#include <array>

#include "libmxcodec/parsers/parser_internal.h"

namespace {

// ISO/IEC 14496-3 table 1.18, sampling frequency index.
constexpr std::array<int, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

// Fields gather in a local struct and reach *out only after the last check, so a return of -1
// leaves the caller's struct untouched.
extern "C" int kv_adts_header_parse(const uint8_t *buf, size_t size, KvAdtsHeader *out)
{
    // The fields read below add up to exactly 56 bits, so these 7 bytes cover every read.
    if (!buf || size < KV_ADTS_HEADER_SIZE)
        return -1;
    kv::BitReader br(buf, size);
    if (br.bits(12) != 0xFFF)
        return -1;
    br.skip(1);                    // id
    if (br.bits(2) != 0)           // layer
        return -1;
    KvAdtsHeader h = {};
    h.crc_absent = static_cast<int>(br.bit());
    h.object_type = static_cast<int>(br.bits(2)) + 1;
    h.sampling_index = static_cast<int>(br.bits(4));
    // Four bits reach 15 but the table ends at index 12, so this must come before the lookup.
    if (h.sampling_index >= static_cast<int>(kSampleRates.size()))
        return -1;
    h.sample_rate = kSampleRates[static_cast<size_t>(h.sampling_index)];
    br.skip(1);                    // private bit
    h.chan_config = static_cast<int>(br.bits(3));
    br.skip(2);                    // original/copy, home
    br.skip(2);                    // copyright identification bit and start
    h.frame_length = static_cast<int>(br.bits(13));
    br.skip(11);                   // buffer fullness
    h.num_aac_frames = static_cast<int>(br.bits(2)) + 1;
    const int header_size = h.crc_absent ? 7 : 9;
    // The length counts the header too, so with a CRC anything under 9 is impossible.
    if (h.frame_length < header_size)
        return -1;
    // A 2-bit field of 3 means 4 blocks, hence 4096 samples.
    h.samples = 1024 * h.num_aac_frames;
    *out = h;
    return header_size;
}
