// AAC over RTP in the MPEG4-GENERIC payload format (RFC 3640), mode
// AAC-hbr (3.3.6): one access unit per packet behind a 16-bit AU-headers
// length and one AU header (13-bit size, 3-bit index 0). An access unit that
// does not fit is fragmented (3.2.3): every fragment carries the header with
// the whole size, and the marker bit is set on the last one.

#include <algorithm>
#include <cstdio>
#include <string>

#include "libmxformat/rtp/rtpenc_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace kv::rtp {
namespace {

class Mpeg4GenericPacketizer final : public Packetizer {
public:
    Mpeg4GenericPacketizer(void *log_ctx, int payload_type, int clock_rate, int max_packet_size)
        : Packetizer(log_ctx, payload_type, clock_rate, max_packet_size)
    {
    }

    int packetize(std::span<const uint8_t> data, uint32_t timestamp, std::vector<uint8_t> &out) override
    {
        if (data.size() >= (1u << 13)) {
            mx_log(log_ctx_, MX_LOG_ERROR, "AAC frame of %zu bytes is too large for a 13-bit AU size\n", data.size());
            return MXERROR(EINVAL);
        }
        const uint8_t head[4] = {0x00, 0x10, static_cast<uint8_t>(data.size() >> 5),
                                 static_cast<uint8_t>((data.size() & 0x1F) << 3)};
        const size_t chunk = static_cast<size_t>(max_payload_) - sizeof head;
        do {
            const size_t n = std::min(chunk, data.size());
            emit(out, timestamp, n == data.size(), head, data.first(n));
            data = data.subspan(n);
        } while (!data.empty());
        return 0;
    }

protected:
    std::string rtpmap(const StreamParams &params) const override
    {
        return "MPEG4-GENERIC/" + std::to_string(params.sample_rate) + "/" + std::to_string(params.channels);
    }

    std::string fmtp(const StreamParams &params) const override
    {
        std::string f = "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3";
        if (!params.extradata.empty()) {
            f += ";config=";
            for (uint8_t b : params.extradata) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", b);
                f += hex;
            }
        }
        return f;
    }
};

} // namespace

std::unique_ptr<Packetizer> open_mpeg4_generic(void *log_ctx, const StreamParams &params, int payload_type,
                                               int max_packet_size, int flags)
{
    // MP4A-LATM (RFC 3016) is another payload format, not written here.
    if ((flags & FLAG_MP4A_LATM) || params.sample_rate <= 0 || params.channels <= 0)
        return nullptr;
    return std::make_unique<Mpeg4GenericPacketizer>(log_ctx, payload_type, params.sample_rate, max_packet_size);
}

} // namespace kv::rtp
