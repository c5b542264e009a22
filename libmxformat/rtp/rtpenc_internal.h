/* RTP packetizers (RFC 3550 fixed header) for the payload formats the
 * container layer can send: H.264 (RFC 6184, single NAL unit and FU-A) and
 * AAC in MPEG4-GENERIC (RFC 3640, AAC-hbr). Used by the hint tracks of the
 * MP4/QuickTime muxer. C++ only. */
#ifndef LIBMXFORMAT_RTP_RTPENC_INTERNAL_H
#define LIBMXFORMAT_RTP_RTPENC_INTERNAL_H

#ifdef __cplusplus

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"

namespace kv::rtp {

/** Bits of the "rtpflags" option. */
constexpr int FLAG_MP4A_LATM = 1;
constexpr int FLAG_RFC2190 = 2;
constexpr int FLAG_SKIP_RTCP = 4;
constexpr int FLAG_H264_MODE0 = 8;

constexpr int kHeaderSize = 12;

/** What a packetizer is opened for. */
struct StreamParams {
    MxCodecID codec_id = MX_CODEC_ID_NONE;
    MxMediaType codec_type = MXMEDIA_TYPE_DATA;
    int sample_rate = 0;
    int channels = 0;
    int bit_rate = 0;
    /** Codec setup data (H.264: avcC record or Annex B parameter sets; AAC:
     * AudioSpecificConfig). Read when the SDP is made, so it may be filled
     * after opening. */
    std::span<const uint8_t> extradata;
    /** H.264 access units: bytes of each NAL unit length prefix, or 0 for
     * Annex B start codes. */
    int nal_length_size = 0;
};

class Packetizer {
public:
    virtual ~Packetizer() = default;

    /** Opens the packetizer of this stream's codec, or gives null when
     * there is no payload format for it (or for these flags). The packets
     * are at most max_packet_size bytes, RTP header included. */
    static std::unique_ptr<Packetizer> open(void *log_ctx, const StreamParams &params, int payload_type,
                                            int max_packet_size, int flags);

    /** Clock rate of the RTP timestamps (RFC 3550 5.1). */
    int clock_rate() const { return clock_rate_; }
    int payload_type() const { return payload_type_; }

    /** Appends the RTP packets of one access unit, stored as the muxer
     * writes it, to out; each packet behind its 4-byte big-endian length.
     * timestamp is the RTP timestamp of the unit.
     * @return 0, or a negative error (logged) */
    virtual int packetize(std::span<const uint8_t> data, uint32_t timestamp, std::vector<uint8_t> &out) = 0;

    /** The SDP media description (RFC 4566 "m=", "b=", "a=rtpmap",
     * "a=fmtp" lines, each ending in CRLF) for this stream with the setup
     * data now known. */
    std::string sdp_media(const StreamParams &params) const;

protected:
    Packetizer(void *log_ctx, int payload_type, int clock_rate, int max_packet_size)
        : log_ctx_(log_ctx), payload_type_(payload_type), clock_rate_(clock_rate), max_payload_(max_packet_size - kHeaderSize)
    {
    }

    /** Appends one packet: length, header with this marker bit, payload. */
    void emit(std::vector<uint8_t> &out, uint32_t timestamp, bool marker, std::span<const uint8_t> head,
              std::span<const uint8_t> body);
    /** The encoding name, clock and channels of "a=rtpmap", and the
     * parameters of "a=fmtp" (empty: no line). */
    virtual std::string rtpmap(const StreamParams &params) const = 0;
    virtual std::string fmtp(const StreamParams &params) const = 0;

    void *log_ctx_;
    int payload_type_;
    int clock_rate_;
    int max_payload_;
    uint16_t seq_ = 0;
    uint32_t ssrc_ = 0;
};

/** The packetizers of each payload format (rtpenc_h264.cpp,
 * rtpenc_mpeg4generic.cpp). */
std::unique_ptr<Packetizer> open_h264(void *log_ctx, const StreamParams &params, int payload_type, int max_packet_size,
                                      int flags);
std::unique_ptr<Packetizer> open_mpeg4_generic(void *log_ctx, const StreamParams &params, int payload_type,
                                               int max_packet_size, int flags);

} // namespace kv::rtp

#endif

#endif
