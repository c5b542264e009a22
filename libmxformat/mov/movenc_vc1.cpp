// VC-1 (SMPTE 421M) in the ISO base media family: the advanced profile
// "dvc1" configuration box (SMPTE RP 2025) and the sync samples, which are
// the packets that carry the headers a decoder needs to start.

#include "libmxformat/mov/movenc_vc1.h"

#include <vector>

namespace kv::movvc1 {
namespace {

constexpr uint8_t kSequenceHeader = 0x0F;
constexpr uint8_t kEntryPoint = 0x0E;
constexpr uint8_t kSlice = 0x0B;

struct Units {
    bool seq = false, entry = false, slice = false;
};

Units scan(std::span<const uint8_t> d)
{
    Units u;
    if (d.size() <= 3)
        return u;
    for (size_t i = 0; i + 3 < d.size(); i++) {
        if (d[i] || d[i + 1] || d[i + 2] != 1)
            continue;
        u.seq |= d[i + 3] == kSequenceHeader;
        u.entry |= d[i + 3] == kEntryPoint;
        u.slice |= d[i + 3] == kSlice;
        i += 3;
    }
    return u;
}

// The sequence header after its start code, emulation prevention bytes
// (00 00 03) removed (SMPTE 421M Annex E).
std::vector<uint8_t> sequence_header(std::span<const uint8_t> d)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 3 < d.size(); i++) {
        if (d[i] || d[i + 1] || d[i + 2] != 1 || d[i + 3] != kSequenceHeader)
            continue;
        int zeros = 0;
        for (size_t j = i + 4; j < d.size(); j++) {
            if (zeros >= 2 && d[j] == 1)
                break; // the next start code (its two zeros are already in out)
            if (zeros >= 2 && d[j] == 3) {
                zeros = 0;
                continue;
            }
            zeros = d[j] ? 0 : zeros + 1;
            out.push_back(d[j]);
        }
        return out;
    }
    return out;
}

} // namespace

Decision on_packet(State &state, std::span<const uint8_t> payload, bool packet_key, bool first_held)
{
    const Units u = scan(payload);
    Decision d{packet_key, Resync::kNone};
    state.slices |= u.slice;
    if (state.packets == 0) {
        state.first_seq = u.seq;
        state.first_entry = u.entry;
    } else if ((u.seq && !state.seq_seen) || (u.entry && !state.entry_seen)) {
        // The stream repeats its headers: only packets with them are sync
        // samples from now on, and earlier ones only if they had them.
        state.seq_seen |= u.seq;
        state.entry_seen |= u.entry;
        const bool first_same = (!u.seq || state.first_seq) && (!u.entry || state.first_entry);
        d.resync = first_held && first_same ? Resync::kClearAllKeepFirst : Resync::kClearAll;
    }
    if (state.seq_seen && state.entry_seen)
        d.key = u.seq && u.entry;
    else if (state.seq_seen)
        d.key = u.seq;
    else if (state.entry_seen)
        d.key = u.entry;
    state.packets++;
    return d;
}

bool dvc1_header(std::span<const uint8_t> setup, const State &state, uint32_t frame_rate,
                 std::array<uint8_t, 7> &out)
{
    const std::vector<uint8_t> seq = sequence_header(setup);
    // Advanced profile: PROFILE 3, LEVEL, ... INTERLACE at bit 41.
    if (seq.size() < 6 || (seq[0] >> 6) != 3)
        return false;
    const unsigned level = (seq[0] >> 3) & 7;
    const bool interlace = (seq[5] >> 6) & 1;
    const bool written = state.packets > 0;
    uint32_t bits = 0;
    bits |= 12u << 20;     // profile: advanced
    bits |= level << 17;   // level
    bits |= level << 13;   // level again (bit 16 reserved, 0); then cbr 0 and six zero bits
    bits |= static_cast<uint32_t>(!interlace) << 5;
    bits |= static_cast<uint32_t>(written && !state.seq_seen) << 4;
    bits |= static_cast<uint32_t>(written && !state.entry_seen) << 3;
    bits |= static_cast<uint32_t>(!state.slices) << 2;
    // then no-B-frames 0 and a reserved 0
    out[0] = static_cast<uint8_t>(bits >> 16);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits);
    out[3] = static_cast<uint8_t>(frame_rate >> 24);
    out[4] = static_cast<uint8_t>(frame_rate >> 16);
    out[5] = static_cast<uint8_t>(frame_rate >> 8);
    out[6] = static_cast<uint8_t>(frame_rate);
    return true;
}

} // namespace kv::movvc1
