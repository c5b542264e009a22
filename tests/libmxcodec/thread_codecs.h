// Test codecs for the codec threads, registered once per test process:
//   slice_dec  "kvt_slices" decoder  mpeg1video, slice threads: each row is
//              a job of execute2 (odd rows) or execute (even rows)
//   inter_dec  "kvt_inter"  decoder  h263, frame threads: each picture is
//              the previous one read row by row (progress), plus a delta
//   intra_enc  "kvt_intra"  encoder  mjpeg, intra-only: frame -> packet
//
// Packets of both decoders: byte 0 flags (kFlagKey, kFlagFail), byte 1 the
// delta, bytes 2..3 a jitter seed. A failing packet consumes its bytes and
// returns MXERROR_INVALIDDATA without a picture. Jitter makes a few rows
// wait a few microseconds, chosen by the seed, so threads interleave in
// many ways; the results never depend on it.
//
// The intra encoder has a private string option "kvt_label" (default
// "none") that must be set; it fails with MXERROR_BUG when a copy lacks it.
// Frames given to the intra encoder: data[0][0] == kFrameFail fails with
// MXERROR(EIO), kFrameEmpty gives no packet; otherwise the packet is the
// first row of the picture, then the pts as 8 little-endian bytes.
#pragma once

#include <cstdint>

#include "libmxcodec/codec.h"

namespace kvtest {

constexpr int kThreadWidth = 32;
constexpr int kThreadHeight = 48;
constexpr uint8_t kFlagKey = 1;
constexpr uint8_t kFlagFail = 2;
constexpr uint8_t kFrameFail = 0xFF;
constexpr uint8_t kFrameEmpty = 0xFE;

// kvt_misuse (mpeg2video, frame threads, with update_thread_context): byte
// 0 of a packet is one of these; misuse_result() tells what the calls gave.
enum Misuse : uint8_t {
    kMisuseFinishTwice = 1,      // kv_thread_finish_setup twice
    kMisuseBufferAfterSetup = 2, // kv_thread_get_buffer after finish_setup: its result
    kMisuseTooMany = 3,          // 34 buffers (the count obtained), 34 releases
};

struct ThreadCodecs {
    MxCodec *slice_dec, *inter_dec, *intra_enc, *misuse_dec;
};

int misuse_result();

const ThreadCodecs &register_thread_codecs();

// Frames the intra encoder has encoded since start-up.
int intra_frames_encoded();

// While the gate is closed the intra encoder waits at its entry;
// intra_gate_waiting() tells how many calls wait there.
void set_intra_gate(bool closed);
int intra_gate_waiting();

} // namespace kvtest
