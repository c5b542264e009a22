/* RTP hint tracks of the MP4/QuickTime muxer (ISO/IEC 14496-12 10.2, the
 * QuickTime hint media): each sample of a hinted track is packetized and
 * described by a hint sample whose constructors copy the payload from the
 * media sample where they can. C++ only. */
#ifndef LIBMXFORMAT_MOV_MOVENC_HINT_H
#define LIBMXFORMAT_MOV_MOVENC_HINT_H

#ifdef __cplusplus

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/mxio.h"
#include "libmxformat/rtp/rtpenc_internal.h"

namespace kv::movhint {

constexpr int kMaxPacketSize = 1450;

/** One hint sample: its bytes and times in the hint track's timescale. */
struct HintSample {
    std::vector<uint8_t> data;
    int64_t dts = 0;
    int64_t pts = 0;
    int64_t duration = 0;
};

class Hinter {
public:
    /** The hinter of one source stream, or null when there is no RTP
     * payload format for it. */
    static std::unique_ptr<Hinter> open(void *log_ctx, const MxCodecContext *src, unsigned stream_index,
                                        int src_timescale, int rtp_flags);

    /** Clock rate of the packets: the hint track's timescale. */
    int timescale() const { return packetizer_->clock_rate(); }
    uint32_t max_packet_size() const { return max_packet_size_; }

    /**
     * Builds the hint sample of one source sample: stored is the sample as
     * written to the file, number its 1-based sample number, the times in
     * the source track's timescale.
     * @return 1 with out filled, 0 when the sample gives no RTP packet,
     *         negative on error (logged)
     */
    int hint(std::span<const uint8_t> stored, uint32_t number, int64_t dts, int64_t pts, int64_t duration,
             HintSample &out);

    /** The "rtp " sample entry. */
    void write_sample_entry(MxIOContext *pb, int timescale) const;
    /** The track's "udta" with the SDP of the stream ("hnti"/"sdp "). */
    void write_udta(MxIOContext *pb, int track_id, std::span<const uint8_t> setup) const;

private:
    struct Queued {
        std::vector<uint8_t> bytes;
        uint32_t number;
        size_t offset;
    };
    struct Run {
        size_t payload_pos, sample_pos, len;
    };

    Hinter() = default;
    static bool find_run(std::span<const uint8_t> payload, const Queued &s, Run &run);
    void describe_payload(std::span<const uint8_t> payload, std::vector<uint8_t> &out, uint16_t &entries);

    std::unique_ptr<rtp::Packetizer> packetizer_;
    rtp::StreamParams params_;
    int src_timescale_ = 0;
    std::deque<Queued> queue_;
    bool have_ts_ = false;
    uint32_t prev_ts_ = 0;
    int64_t rtp_time_ = 0;
    uint32_t max_packet_size_ = 0;
};

} // namespace kv::movhint

#endif

#endif
