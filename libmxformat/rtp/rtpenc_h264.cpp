// H.264 over RTP (RFC 6184): each NAL unit of an access unit in its own
// packet (5.6) or, when it does not fit, cut into FU-A fragments (5.8);
// packetization mode 0 allows single NAL unit packets only. The marker bit
// closes the access unit.

#include <algorithm>
#include <cstdio>
#include <string>

#include "libmxformat/avc_internal.h"
#include "libmxformat/rtp/rtpenc_internal.h"
#include "libmxutil/base64.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace kv::rtp {
namespace {

// Splits an access unit into NAL units, by length prefixes or by start codes, and sends them in
// order as whole packets or as FU-A fragments. All units are collected before sending, because the
// marker belongs on the final packet. The SDP parameters take a separate path: they are built from
// the extradata handed in at that time and do not depend on packets sent. The constant is the NAL
// type that marks a FU-A packet.
constexpr uint8_t kFuA = 28;

// The SPS and PPS units of an avcC record (ISO/IEC 14496-15 5.2.4.1) or of
// Annex B parameter sets.
std::vector<std::span<const uint8_t>> parameter_sets(std::span<const uint8_t> d)
{
    std::vector<std::span<const uint8_t>> sets;
    // Byte 0 of an avcC record is its version, 1, while Annex B data starts with a zero byte.
    if (d.size() >= 7 && d[0] == 1) {
        size_t pos = 5;
        for (int kind = 0; kind < 2 && pos < d.size(); kind++) {
            // The SPS count sits in the low 5 bits, so 0xE1 means one; the PPS count uses the
            // whole byte.
            int count = kind == 0 ? d[pos] & 0x1F : d[pos];
            pos++;
            for (; count > 0 && pos + 2 <= d.size(); count--) {
                const size_t len = static_cast<size_t>(d[pos]) << 8 | d[pos + 1];
                pos += 2;
                // A zero or overlong length ends the parse, keeping the sets already found.
                if (len == 0 || pos + len > d.size())
                    return sets;
                sets.push_back(d.subspan(pos, len));
                pos += len;
            }
        }
        return sets;
    }
    for (const auto &nal : avc::split_annexb(d))
        if (!nal.empty() && ((nal[0] & 0x1F) == 7 || (nal[0] & 0x1F) == 8))
            sets.push_back(nal);
    return sets;
}

class H264Packetizer final : public Packetizer {
public:
    H264Packetizer(void *log_ctx, int payload_type, int max_packet_size, int flags, int nal_length_size)
        : Packetizer(log_ctx, payload_type, 90000, max_packet_size), mode0_((flags & FLAG_H264_MODE0) != 0),
          nal_length_size_(nal_length_size)
    {
    }

    int packetize(std::span<const uint8_t> data, uint32_t timestamp, std::vector<uint8_t> &out) override
    {
        std::vector<std::span<const uint8_t>> nals;
        if (nal_length_size_) {
            size_t pos = 0;
            // A tail too short for a length prefix is ignored.
            while (pos + static_cast<size_t>(nal_length_size_) <= data.size()) {
                size_t len = 0;
                for (int i = 0; i < nal_length_size_; i++)
                    len = len << 8 | data[pos + static_cast<size_t>(i)];
                pos += static_cast<size_t>(nal_length_size_);
                // A length past the end takes what is there.
                len = std::min(len, data.size() - pos);
                // Empty units are dropped here so that the last entry, which gets the marker, is a
                // real unit.
                if (len)
                    nals.push_back(data.subspan(pos, len));
                pos += len;
            }
        } else {
            for (const auto &nal : avc::split_annexb(data))
                if (!nal.empty())
                    nals.push_back(nal);
        }
        // On failure the packets of earlier units stay in out.
        for (size_t i = 0; i < nals.size(); i++) {
            const int ret = send_nal(nals[i], timestamp, i + 1 == nals.size(), out);
            if (ret < 0)
                return ret;
        }
        return 0;
    }

protected:
    std::string rtpmap(const StreamParams &) const override { return "H264/90000"; }

    std::string fmtp(const StreamParams &params) const override
    {
        std::string f = mode0_ ? "packetization-mode=0" : "packetization-mode=1";
        const auto sets = parameter_sets(params.extradata);
        std::string sprop;
        std::span<const uint8_t> sps;
        for (const auto &set : sets) {
            // The encoded text is read back as a C string below; a set that fails to encode is
            // left out.
            std::vector<char> b64(MX_BASE64_SIZE(set.size()));
            if (!mx_base64_encode(b64.data(), static_cast<int>(b64.size()), set.data(), static_cast<int>(set.size())))
                continue;
            if (!sprop.empty())
                sprop += ",";
            sprop += b64.data();
            if ((set[0] & 0x1F) == 7 && sps.empty())
                sps = set;
        }
        if (!sprop.empty())
            f += "; sprop-parameter-sets=" + sprop;
        // Uses the three bytes after the NAL header of the first SPS: 67 42 C0 1E gives 42C01E.
        if (sps.size() >= 4) {
            char id[7];
            std::snprintf(id, sizeof id, "%02X%02X%02X", sps[1], sps[2], sps[3]);
            f += std::string("; profile-level-id=") + id;
        }
        return f;
    }

private:
    // For a large unit starting with 0x65, the FU-A indicator is 0x60 | 28 = 0x7C and the FU
    // header begins as 0x85, the start bit plus type 5.
    int send_nal(std::span<const uint8_t> nal, uint32_t timestamp, bool last, std::vector<uint8_t> &out)
    {
        if (nal.size() <= static_cast<size_t>(max_payload_)) {
            emit(out, timestamp, last, {}, nal);
            return 0;
        }
        if (mode0_) {
            mx_log(log_ctx_, MX_LOG_ERROR, "NAL size %zu > %d, try -slice-max-size %d\n", nal.size(), max_payload_,
                   max_payload_);
            return MXERROR(EINVAL);
        }
        // FU-A: the indicator keeps F and NRI, the header the type; the
        // unit's own header byte is not sent.
        uint8_t head[2] = {static_cast<uint8_t>((nal[0] & 0xE0) | kFuA), static_cast<uint8_t>(0x80 | (nal[0] & 0x1F))};
        std::span<const uint8_t> rest = nal.subspan(1);
        const size_t chunk = static_cast<size_t>(max_payload_) - 2;
        // A unit that gets here has more than one chunk left, so the start and end bits never
        // share a packet. With a payload limit of 1400, a 3001-byte unit has 3000 bytes to send,
        // as 1398, 1398 and 204.
        while (rest.size() > chunk) {
            emit(out, timestamp, false, head, rest.first(chunk));
            rest = rest.subspan(chunk);
            head[1] &= 0x7F;
        }
        head[1] |= 0x40;
        emit(out, timestamp, last, head, rest);
        return 0;
    }

    bool mode0_;
    int nal_length_size_;
};

} // namespace

std::unique_ptr<Packetizer> open_h264(void *log_ctx, const StreamParams &params, int payload_type, int max_packet_size,
                                      int flags)
{
    // 0 selects Annex B input; otherwise this is the prefix width, at most 4 bytes.
    if (params.nal_length_size < 0 || params.nal_length_size > 4)
        return nullptr;
    return std::make_unique<H264Packetizer>(log_ctx, payload_type, max_packet_size, flags, params.nal_length_size);
}

} // namespace kv::rtp
