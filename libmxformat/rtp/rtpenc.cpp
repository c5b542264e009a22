// RTP packets (RFC 3550 5.1 fixed header) and the SDP media description
// (RFC 4566) shared by the payload formats.

#include <string>

#include "libmxformat/rtp/rtpenc_internal.h"

namespace kv::rtp {

// Opens the packetizer for a codec and supplies what the payload formats share. They pass payload
// pieces to emit, which adds the length prefix and RTP header and advances the sequence number;
// sdp_media builds a media description around the strings from their rtpmap and fmtp.
std::unique_ptr<Packetizer> Packetizer::open(void *log_ctx, const StreamParams &params, int payload_type,
                                             int max_packet_size, int flags)
{
    // A minimum of 29 bytes leaves 17 for payload, so the formats can subtract their own 2 or 4
    // header bytes. The type must fit 7 bits, as it shares its byte with the marker.
    if (max_packet_size <= kHeaderSize + 16 || payload_type < 0 || payload_type > 127)
        return nullptr;
    switch (params.codec_id) {
    case MX_CODEC_ID_H264: return open_h264(log_ctx, params, payload_type, max_packet_size, flags);
    case MX_CODEC_ID_AAC: return open_mpeg4_generic(log_ctx, params, payload_type, max_packet_size, flags);
    default: return nullptr;
    }
}

void Packetizer::emit(std::vector<uint8_t> &out, uint32_t timestamp, bool marker, std::span<const uint8_t> head,
                      std::span<const uint8_t> body)
{
    // The prefix does not count itself: 12 + 2 + 100 bytes give 114.
    const uint32_t len = static_cast<uint32_t>(kHeaderSize + head.size() + body.size());
    const uint8_t header[4 + kHeaderSize] = {
        static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
        static_cast<uint8_t>(len),
        0x80, // version 2, no padding, no extension, no CSRC
        static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type_), static_cast<uint8_t>(seq_ >> 8),
        static_cast<uint8_t>(seq_), static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
        static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp), static_cast<uint8_t>(ssrc_ >> 24),
        static_cast<uint8_t>(ssrc_ >> 16), static_cast<uint8_t>(ssrc_ >> 8), static_cast<uint8_t>(ssrc_),
    };
    out.insert(out.end(), header, header + sizeof header);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    // Wraps from 65535 to 0, as 16-bit RTP sequence numbers do.
    seq_++;
}

std::string Packetizer::sdp_media(const StreamParams &params) const
{
    const std::string pt = std::to_string(payload_type_);
    std::string sdp = (params.codec_type == MXMEDIA_TYPE_AUDIO ? "m=audio 0 RTP/AVP " : "m=video 0 RTP/AVP ") + pt +
                      "\r\n";
    // Kilobits, rounded down: 64500 gives 64. A rate of zero adds no line.
    if (params.bit_rate > 0)
        sdp += "b=AS:" + std::to_string(params.bit_rate / 1000) + "\r\n";
    sdp += "a=rtpmap:" + pt + " " + rtpmap(params) + "\r\n";
    const std::string f = fmtp(params);
    if (!f.empty())
        sdp += "a=fmtp:" + pt + " " + f + "\r\n";
    return sdp;
}

} // namespace kv::rtp
