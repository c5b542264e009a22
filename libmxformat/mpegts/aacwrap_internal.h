// Raw AAC frames wrapped for self-framing transports: ADTS headers
// (ISO/IEC 13818-7 6.2) and LOAS/LATM (ISO/IEC 14496-3 1.7), driven by the
// AudioSpecificConfig of the stream's extradata. Shared by the "adts" and
// "latm" muxers and by the transport stream muxer, which wraps raw frames
// itself so that no nested format context is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::aac {

// The fields of an AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) that ADTS
// and LATM need.
struct AudioConfig {
    int object_type = 0;
    int sampling_index = 0;
    int sample_rate = 0;
    int chan_config = 0;
    bool frame_length_960 = false; // GASpecificConfig frameLengthFlag
    bool depends_on_core = false;  // GASpecificConfig dependsOnCoreCoder
    // Bits of the config proper, so LATM copies no trailing padding.
    size_t config_bits = 0;
    std::vector<uint8_t> asc;
};

// Parses extradata; returns 0 or MXERROR_INVALIDDATA (logged on logctx).
int parse_audio_config(void *logctx, std::span<const uint8_t> extradata, AudioConfig &out);

// Writes one ADTS frame (header without CRC, then the raw frame) to out,
// replacing its content. Returns 0 or a negative error (logged).
int adts_check_config(void *logctx, const AudioConfig &cfg);
int adts_wrap(void *logctx, const AudioConfig &cfg, std::span<const uint8_t> frame, std::vector<uint8_t> &out);

// LOAS AudioSyncStream writer: the StreamMuxConfig goes with the first
// frame and then every `interval` frames.
class LatmWriter {
public:
    LatmWriter(const AudioConfig &cfg, int interval) : m_cfg(cfg), m_interval(interval < 1 ? 1 : interval) {}
    int wrap(void *logctx, std::span<const uint8_t> frame, std::vector<uint8_t> &out);

private:
    AudioConfig m_cfg;
    int m_interval;
    int m_counter = 0;
};

// True when the bytes begin with an ADTS sync word (0xFFF).
inline bool has_adts_sync(std::span<const uint8_t> data)
{
    return data.size() >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

} // namespace kv::aac
