// RTP hint samples (ISO/IEC 14496-12 10.3.2, QuickTime "rtp " hint media):
// a packet count, then per RTP packet its header fields and data entries
// that either carry bytes (immediate, at most 14) or point into a recent
// sample of the source track (sample entries), so that a streaming server
// rebuilds each packet from the file.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "libmxformat/mov/movenc_hint.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"

namespace kv::movhint {
namespace {

constexpr size_t kImmediateMax = 14;
constexpr size_t kMinRun = 15;  // a shorter run is sent as immediate data
constexpr size_t kMinSeed = 9;  // equal bytes that start a run
constexpr size_t kAlignedTries = 64;
constexpr size_t kSearchTries = 16;

void put16(std::vector<uint8_t> &v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    put16(v, x >> 16);
    put16(v, x & 0xFFFF);
}

// Immediate data entries: type 1, count, 14 bytes zero padded.
void put_immediate(std::vector<uint8_t> &out, std::span<const uint8_t> data, uint16_t &entries)
{
    while (!data.empty()) {
        const size_t n = std::min(data.size(), kImmediateMax);
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(n));
        out.insert(out.end(), kImmediateMax - n, 0);
        data = data.subspan(n);
        entries++;
    }
}

} // namespace

std::unique_ptr<Hinter> Hinter::open(void *log_ctx, const MxCodecContext *src, unsigned stream_index,
                                     int src_timescale, int rtp_flags)
{
    if (!src || src_timescale <= 0)
        return nullptr;
    std::unique_ptr<Hinter> h(new Hinter);
    h->src_timescale_ = src_timescale;
    rtp::StreamParams &p = h->params_;
    p.codec_id = src->codec_id;
    p.codec_type = src->codec_type;
    p.sample_rate = src->sample_rate;
    p.channels = src->channels;
    p.bit_rate = src->bit_rate;
    if (src->codec_id == MX_CODEC_ID_H264) {
        // The muxer keeps the units of an avcC stream as they are and
        // stores any other H.264 with 4-byte lengths.
        const uint8_t *x = src->extradata;
        p.nal_length_size = src->extradata_size >= 5 && x[0] == 1 ? (x[4] & 3) + 1 : 4;
    }
    // Dynamic payload types (RFC 3551 6), one per source stream.
    h->packetizer_ = rtp::Packetizer::open(log_ctx, p, 96 + static_cast<int>(stream_index % 32), kMaxPacketSize,
                                           rtp_flags);
    if (!h->packetizer_)
        return nullptr;
    return h;
}

bool Hinter::find_run(std::span<const uint8_t> payload, const Queued &s, Run &run)
{
    const std::vector<uint8_t> &b = s.bytes;
    // The run through payload[p] = b[q], grown both ways.
    auto try_at = [&](size_t p, size_t q) {
        size_t fwd = 0;
        while (p + fwd < payload.size() && q + fwd < b.size() && payload[p + fwd] == b[q + fwd])
            fwd++;
        if (fwd < kMinSeed)
            return false;
        size_t back = 0;
        while (back < p && back < q && payload[p - back - 1] == b[q - back - 1])
            back++;
        if (fwd + back < kMinRun)
            return false;
        run = {p - back, q - back, fwd + back};
        return true;
    };
    if (payload.size() < kMinSeed || s.offset + kMinSeed > b.size())
        return false;
    // The packetizers walk the sample in order: the payload usually goes
    // on where the last run ended.
    for (size_t p = 0; p + kMinSeed <= payload.size() && p < kAlignedTries; p++)
        if (try_at(p, s.offset))
            return true;
    for (size_t p = 0; p + kMinSeed <= payload.size() && p < kSearchTries; p++) {
        const std::boyer_moore_horspool_searcher seed(payload.begin() + static_cast<long>(p),
                                                      payload.begin() + static_cast<long>(p + kMinSeed));
        auto from = b.begin() + static_cast<long>(s.offset);
        for (int hits = 0; hits < 4; hits++) {
            const auto at = std::search(from, b.end(), seed);
            if (at == b.end())
                break;
            if (try_at(p, static_cast<size_t>(at - b.begin())))
                return true;
            from = at + 1;
        }
    }
    return false;
}

void Hinter::describe_payload(std::span<const uint8_t> payload, std::vector<uint8_t> &out, uint16_t &entries)
{
    while (!payload.empty() && !queue_.empty()) {
        Queued &s = queue_.front();
        // The first bytes of a sample are often rewritten in the packet
        // (NAL unit and AU headers): the search starts behind them.
        if (s.offset == 0 && s.bytes.size() > 5)
            s.offset = 5;
        Run run{};
        if (find_run(payload, s, run)) {
            put_immediate(out, payload.first(run.payload_pos), entries);
            out.push_back(2);
            out.push_back(0); // the track referenced by "hint"
            put16(out, static_cast<unsigned>(run.len));
            put32(out, s.number);
            put32(out, static_cast<uint32_t>(run.sample_pos));
            put16(out, 1);
            put16(out, 1);
            entries++;
            s.offset = run.sample_pos + run.len + 5;
            if (run.sample_pos + run.len + 15 >= s.bytes.size())
                queue_.pop_front();
            payload = payload.subspan(run.payload_pos + run.len);
            continue;
        }
        if (s.offset <= 9 && s.bytes.size() > 20)
            s.offset = s.bytes.size() / 2;
        else
            queue_.pop_front();
    }
    put_immediate(out, payload, entries);
}

int Hinter::hint(std::span<const uint8_t> stored, uint32_t number, int64_t dts, int64_t pts, int64_t duration,
                 HintSample &out)
{
    if (stored.size() > 14)
        queue_.push_back({std::vector<uint8_t>(stored.begin(), stored.end()), number, 0});
    const int clock = packetizer_->clock_rate();
    const MxRational src_tb{1, src_timescale_}, rtp_tb{1, clock};
    const int64_t rtp_pts = mx_rescale_q(pts, src_tb, rtp_tb);
    std::vector<uint8_t> packets;
    const int ret = packetizer_->packetize(stored, static_cast<uint32_t>(rtp_pts), packets);
    if (ret < 0)
        return ret;

    out.data.clear();
    put16(out.data, 0);
    put16(out.data, 0);
    unsigned count = 0;
    bool first = true;
    std::span<const uint8_t> left(packets);
    while (left.size() >= 4) {
        const uint32_t len = static_cast<uint32_t>(left[0]) << 24 | left[1] << 16 | left[2] << 8 | left[3];
        left = left.subspan(4);
        if (len > left.size() || len < rtp::kHeaderSize + 1)
            break;
        const std::span<const uint8_t> pkt = left.first(len);
        left = left.subspan(len);
        if (pkt[1] >= 200 && pkt[1] <= 204) // RTCP
            continue;
        max_packet_size_ = std::max(max_packet_size_, len);
        const uint32_t ts = static_cast<uint32_t>(pkt[4]) << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7];
        if (have_ts_)
            rtp_time_ += static_cast<int32_t>(ts - prev_ts_);
        have_ts_ = true;
        prev_ts_ = ts;
        if (first) {
            // The hint sample's composition time is the RTP time of its
            // packets; its decoding time keeps the source's order, so a
            // stream with reordered pictures still has rising times.
            out.pts = rtp_time_;
            out.dts = rtp_time_ - (rtp_pts - mx_rescale_q(dts, src_tb, rtp_tb));
            first = false;
        }
        put32(out.data, 0); // relative transmission time
        out.data.push_back(pkt[0]);
        out.data.push_back(pkt[1]);
        out.data.push_back(pkt[2]);
        out.data.push_back(pkt[3]);
        put16(out.data, 0); // flags
        const size_t count_at = out.data.size();
        put16(out.data, 0);
        uint16_t entries = 0;
        describe_payload(pkt.subspan(rtp::kHeaderSize), out.data, entries);
        out.data[count_at] = static_cast<uint8_t>(entries >> 8);
        out.data[count_at + 1] = static_cast<uint8_t>(entries);
        count++;
    }
    if (!count)
        return 0;
    out.data[0] = static_cast<uint8_t>(count >> 8);
    out.data[1] = static_cast<uint8_t>(count);
    out.duration = mx_rescale_q(duration, src_tb, rtp_tb);
    return 1;
}

void Hinter::write_sample_entry(MxIOContext *pb, int timescale) const
{
    mxio_wb32(pb, 36);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("rtp "), 4);
    mxio_wb32(pb, 0);
    mxio_wb16(pb, 0);
    mxio_wb16(pb, 1); // data reference
    mxio_wb16(pb, 1); // hint track version
    mxio_wb16(pb, 1); // highest compatible version
    mxio_wb32(pb, max_packet_size_);
    mxio_wb32(pb, 12);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("tims"), 4);
    mxio_wb32(pb, static_cast<uint32_t>(timescale));
}

void Hinter::write_udta(MxIOContext *pb, int track_id, std::span<const uint8_t> setup) const
{
    rtp::StreamParams p = params_;
    p.extradata = setup;
    std::string sdp = packetizer_->sdp_media(p);
    sdp += "a=control:streamid=" + std::to_string(track_id) + "\r\n";
    if (sdp.size() > 1000)
        sdp.resize(1000);
    const uint32_t len = static_cast<uint32_t>(sdp.size());
    mxio_wb32(pb, len + 24);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("udta"), 4);
    mxio_wb32(pb, len + 16);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("hnti"), 4);
    mxio_wb32(pb, len + 8);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("sdp "), 4);
    mxio_write(pb, reinterpret_cast<const unsigned char *>(sdp.data()), static_cast<int>(len));
}

} // namespace kv::movhint
