/* H.264 byte-stream helpers shared by the muxers that store NAL units with
 * length prefixes (ISO/IEC 14496-15): Matroska and MP4/QuickTime. C++ only. */
#ifndef LIBMXFORMAT_AVC_INTERNAL_H
#define LIBMXFORMAT_AVC_INTERNAL_H

#ifdef __cplusplus

#include <cstdint>
#include <span>
#include <vector>

namespace kv::avc {

/** The NAL units of an ITU-T H.264 Annex B byte stream, without their start
 * codes and the zero bytes before them (views into data). */
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> data);

/** Whether data begins with a 3- or 4-byte start code. */
bool is_annexb(std::span<const uint8_t> data);

/** The NAL units of an Annex B access unit, each behind its 4-byte
 * big-endian length. */
std::vector<uint8_t> to_length_prefixed(std::span<const uint8_t> data);

} // namespace kv::avc

#endif

#endif
