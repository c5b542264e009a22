// Shared helpers of the MP4/QuickTime muxer tests: writing packets into
// memory through the muxer, streams and setup data, and a walker over the
// box tree of what was written (ISO/IEC 14496-12 4.2).
#ifndef TESTS_LIBMXFORMAT_MOV_MOV_FIXTURE_H
#define TESTS_LIBMXFORMAT_MOV_MOV_FIXTURE_H

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "mem_source.h"
#include "parser_media.h"
#include "riff/riff_fixture.h"

namespace movtest {

using Bytes = std::vector<uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

// A packet, or (flush) a NULL packet: the caller's flush request.
struct Pkt {
    int stream;
    Bytes data;
    int64_t dts;
    int64_t pts;
    bool key;
    int duration = 0;
    // When set, the other fields are ignored.
    bool flush = false;
};

// The results are the muxer's return codes, negative on failure. After a failed header no packet
// or trailer is written and their fields stay 0, so check header first.
struct Out {
    int header = 0;
    int packets = 0; // first failing write, else 0
    int trailer = 0;
    std::vector<int> flushes; // what each flush request answered
    Bytes file;
    std::string log;
};

// Returns a reference to the pointer so that mux_with can set and clear it. The log callback has
// no other way to reach the current Out.
inline std::string *&log_sink()
{
    static std::string *sink = nullptr;
    return sink;
}

inline void capture_log(void *, int level, const char *fmt, va_list vl)
{
    // Lower level numbers are more severe, so this keeps warnings and anything worse. Without a
    // sink, messages are dropped.
    if (log_sink() && level <= MX_LOG_WARNING) {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, fmt, vl);
        *log_sink() += buf;
    }
}

struct MuxSettings {
    Options options;
    bool seekable = true;
    const char *filename = "out.mp4";
    bool interleaved = true; // mx_interleaved_write_frame, else mx_write_frame
    int buffer_size = 4096;  // of the output's I/O context
};

// Writes the packets through the muxer into memory; the messages of warning
// level and above go to Out::log.
inline Out mux_with(const char *format, const std::function<void(MxFormatContext *)> &setup,
                    const std::vector<Pkt> &packets, const MuxSettings &m)
{
    mx_register_all();
    Out out;
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, format, m.filename) < 0)
        return out;
    // The streams have to exist before the header is written, so setup runs first.
    setup(s);
    MxDictionary *opts = nullptr;
    for (const auto &[k, v] : m.options)
        mx_dict_set(&opts, k.c_str(), v.c_str(), 0);
    log_sink() = &out.log;
    mx_log_set_callback(capture_log);
    // Declared outside the inner block so that it outlives the I/O context writing to it, and its
    // bytes can still be copied at the end.
    kvtest::MemSource sink;
    {
        kvtest::MemIO io(sink, m.buffer_size, true, m.seekable);
        s->pb = io.get();
        out.header = mxformat_write_header(s, &opts);
        if (out.header >= 0) {
            for (const Pkt &p : packets) {
                if (p.flush) {
                    // Flush requests go through mx_write_frame even when interleaved is set, and
                    // their results do not count as packet failures.
                    out.flushes.push_back(mx_write_frame(s, nullptr));
                    continue;
                }
                MxPacket pkt;
                mx_new_packet(&pkt, static_cast<int>(p.data.size()));
                if (!p.data.empty())
                    std::memcpy(pkt.data, p.data.data(), p.data.size());
                pkt.stream_index = p.stream;
                pkt.dts = p.dts;
                pkt.pts = p.pts;
                pkt.flags = p.key ? MX_PKT_FLAG_KEY : 0;
                pkt.duration = p.duration;
                const int ret = m.interleaved ? mx_interleaved_write_frame(s, &pkt) : mx_write_frame(s, &pkt);
                mx_free_packet(&pkt);
                // Writing goes on after a failure, but only the first error is kept: results 0,
                // -22, -5 leave -22. The trailer is written in that case too.
                if (ret < 0 && !out.packets)
                    out.packets = ret;
            }
            out.trailer = mx_write_trailer(s);
        }
        // Pushes what is still buffered into the sink before the I/O context is released, also
        // after a failed header. The pointer is then cleared so that the format context does not
        // keep a dangling one.
        mxio_flush(s->pb);
        s->pb = nullptr;
    }
    // The callback is removed before the sink pointer is cleared, as that pointer refers to a
    // local of this call. Messages from freeing the context are therefore not captured.
    mx_log_set_callback(mx_log_default_callback);
    log_sink() = nullptr;
    mx_dict_free(&opts);
    mxformat_free_context(s);
    out.file = sink.data;
    return out;
}

inline void set_extradata(MxCodecContext *c, const Bytes &d)
{
    // The 16 extra bytes are zeroed padding for readers that run past the end, and are not counted
    // in extradata_size: 38 bytes of data allocate 54 and report 38.
    c->extradata = static_cast<uint8_t *>(mx_mallocz(d.size() + 16));
    std::memcpy(c->extradata, d.data(), d.size());
    c->extradata_size = static_cast<int>(d.size());
}

inline MxStream *add_video(MxFormatContext *s, MxCodecID id, int w, int h, MxRational tb)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    st->codec->codec_id = id;
    st->codec->width = w;
    st->codec->height = h;
    st->codec->time_base = tb;
    return st;
}

inline MxStream *add_audio(MxFormatContext *s, MxCodecID id, int rate, int channels, int frame_size = 0)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = id;
    st->codec->sample_rate = rate;
    st->codec->channels = channels;
    st->codec->channel_layout = mx_get_default_channel_layout(channels);
    st->codec->frame_size = frame_size;
    // One tick is one sample, so at 48000 Hz a packet of 1024 samples advances the timestamps by
    // 1024.
    st->codec->time_base = {1, rate};
    return st;
}

// The AVC configuration record of a stream's parameter sets.
inline Bytes avcc_of(const kvtest::H264Stream &h)
{
    // The parameter sets start at their NAL header byte, without a start code, so bytes 1 to 3 of
    // the SPS are profile, compatibility and level. 0xFF holds reserved bits and a NAL length size
    // of 4 bytes, 0xE1 reserved bits and a count of one SPS. Lengths are big-endian: 300 becomes
    // 0x01, 0x2C.
    Bytes a = {1, h.sps[1], h.sps[2], h.sps[3], 0xFF, 0xE1, static_cast<uint8_t>(h.sps.size() >> 8),
               static_cast<uint8_t>(h.sps.size())};
    a.insert(a.end(), h.sps.begin(), h.sps.end());
    a.push_back(1);
    a.push_back(static_cast<uint8_t>(h.pps.size() >> 8));
    a.push_back(static_cast<uint8_t>(h.pps.size()));
    a.insert(a.end(), h.pps.begin(), h.pps.end());
    return a;
}

struct Box {
    std::string path; // "moov/trak/mdia/mdhd"; Smooth Streaming uuid boxes as "tfxd", "tfrf", "smil"
    size_t offset;    // of the header
    // 8, or 16 with a 64-bit size; the payload starts at offset + header.
    size_t header;
    // Includes the header.
    uint64_t size;
};

// Lists the boxes between begin and end in file order, each parent before its children, by
// recursing into the known containers.
inline void walk(const Bytes &f, size_t begin, size_t end, const std::string &prefix, std::vector<Box> &out)
{
    static const std::vector<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                         "dinf", "udta", "wave", "tref", "gmhd", "tapt",
                                                         "mvex", "moof", "traf", "mfra"};
    size_t pos = begin;
    while (pos + 8 <= end) {
        uint64_t size = MX_RB32(f.data() + pos);
        std::string type(reinterpret_cast<const char *>(f.data() + pos + 4), 4);
        size_t header = 8;
        // A size of 1 means the real size follows the type as 64 bits; 0 means the box runs to the
        // end of the enclosing range.
        if (size == 1) {
            size = MX_RB64(f.data() + pos + 8);
            header = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        // A size that is too small or leaves the range ends this level; boxes found so far stay in
        // the list.
        if (size < header || pos + size > end)
            break;
        // 24 bytes are the 8-byte header plus the 16-byte identifier, of which the first four tell
        // the known kinds apart.
        if (type == "uuid" && size >= 24) {
            static constexpr uint8_t kTfxd[4] = {0x6D, 0x1D, 0x9B, 0x05}, kTfrf[4] = {0xD4, 0x80, 0x7E, 0xF2},
                                     kManifest[4] = {0xA5, 0xD4, 0x0B, 0x30};
            const uint8_t *id = f.data() + pos + 8;
            type = !std::memcmp(id, kTfxd, 4) ? "tfxd" : !std::memcmp(id, kTfrf, 4) ? "tfrf"
                 : !std::memcmp(id, kManifest, 4) ? "smil" : "uuid";
        }
        const std::string path = prefix.empty() ? type : prefix + "/" + type;
        out.push_back({path, pos, header, size});
        if (std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end())
            walk(f, pos + header, pos + size, path, out);
        // The children of meta follow 4 bytes of version and flags, hence 8 + 4.
        if (type == "meta")
            walk(f, pos + 12, pos + size, path, out);
        // In stsd an entry count follows version and flags, hence 8 + 4 + 4. The sample entries
        // are listed, but not the boxes inside them.
        if (type == "stsd")
            walk(f, pos + 16, pos + size, path, out);
        pos += size;
    }
}

inline std::vector<Box> boxes(const Bytes &f)
{
    std::vector<Box> out;
    walk(f, 0, f.size(), "", out);
    return out;
}

// The pointers refer into b, which has to outlive them unchanged. With several tracks a path such
// as moov/trak matches once per track, in file order.
inline std::vector<const Box *> find_all(const std::vector<Box> &b, const std::string &path)
{
    std::vector<const Box *> r;
    for (const Box &x : b)
        if (x.path == path)
            r.push_back(&x);
    return r;
}

inline uint32_t u32(const Bytes &f, size_t pos) { return MX_RB32(f.data() + pos); }
inline uint64_t u64(const Bytes &f, size_t pos) { return MX_RB64(f.data() + pos); }

// ---------------------------------------------------------------------------
// qtdemux

struct Seen {
    size_t size;
    std::string dts, pts;
    bool delta;
};

// Every buffer qtdemux hands out on pad (video_0, audio_0, ...).
inline std::vector<Seen> qtdemux_buffers(const std::string &file, const std::string &pad)
{
    const std::string out = kvtest::capture("gst-launch-1.0 filesrc location=" + file + " ! qtdemux name=d d." + pad +
                                    " ! fakesink silent=false -v 2>&1");
    std::vector<Seen> seen;
    static const std::regex re(R"(chain.*\((\d+) bytes, dts: ([^,]+), pts: ([^,]+),.*flags: ([0-9a-f]+))");
    // The flags are printed in hexadecimal; bit 0x2000 is GStreamer's delta unit flag, set on
    // buffers that are not sync points. The times stay text, to be compared with gst_time.
    for (std::sregex_iterator it(out.begin(), out.end(), re), e; it != e; ++it)
        seen.push_back({std::stoul((*it)[1]), (*it)[2], (*it)[3], (std::stoul((*it)[4], nullptr, 16) & 0x2000) != 0});
    return seen;
}

// A time as GStreamer prints it, from t ticks of 1/scale s.
inline std::string gst_time(int64_t t, int64_t scale)
{
    // Multiplying first keeps the precision, and the division drops the remainder: 1024 ticks at
    // 48000 give 21333333 ns, printed as 0:00:00.021333333. The product has to fit 64 bits, so t
    // stays below about 9.2 billion.
    const int64_t ns = t * 1000000000 / scale;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%09d", static_cast<int>(ns / 3600000000000LL),
                  static_cast<int>(ns / 60000000000LL % 60), static_cast<int>(ns / 1000000000 % 60),
                  static_cast<int>(ns % 1000000000));
    return buf;
}

} // namespace movtest

#endif
