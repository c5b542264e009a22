/* VC-1 in MP4 and QuickTime (SMPTE RP 2025 "dvc1" configuration, the
 * sync samples of advanced profile streams). C++ only. */
#ifndef LIBMXFORMAT_MOV_MOVENC_VC1_H
#define LIBMXFORMAT_MOV_MOVENC_VC1_H

#ifdef __cplusplus

#include <array>
#include <cstdint>
#include <span>

namespace kv::movvc1 {

/** What the packets of a track have shown so far. */
struct State {
    bool first_seq = false;   // the first packet carried a sequence header
    bool first_entry = false; // ... an entry point
    bool seq_seen = false;    // a later packet carried a sequence header
    bool entry_seen = false;  // ... an entry point
    bool slices = false;      // some packet held a slice
    uint64_t packets = 0;     // packets written
};

/** How the sync flags of the samples already written change. */
enum class Resync {
    kNone,
    kClearAll,          // no earlier sample is a sync sample
    kClearAllKeepFirst, // only the first one is
};

struct Decision {
    bool key;
    Resync resync;
};

/** Updates state with one packet and says whether it is a sync sample.
 * first_held: the track's first packet is still its sample 0 (no samples
 * were handed on in fragments). */
Decision on_packet(State &state, std::span<const uint8_t> payload, bool packet_key, bool first_held);

/** The seven bytes before the setup data in "dvc1", or false when the setup
 * data holds no advanced profile sequence header. */
bool dvc1_header(std::span<const uint8_t> setup, const State &state, uint32_t frame_rate,
                 std::array<uint8_t, 7> &out);

} // namespace kv::movvc1

#endif

#endif
