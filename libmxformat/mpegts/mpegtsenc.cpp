// MPEG-2 transport streams (ISO/IEC 13818-1): 188-byte packets carrying a
// PAT, one PMT, a DVB SDT (ETSI EN 300 468) and the PES-packetised
// elementary streams, with PCRs in variable-rate mode or at a constant rate
// padded with null packets, optionally behind the 4-byte arrival timestamps
// of the BDAV "m2ts" variant.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mpegts/aacwrap_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/crc.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace kv {
namespace {

constexpr int kPacketSize = 188;
constexpr int kPayloadSize = 184;
constexpr int kPatPid = 0x0000;
constexpr int kSdtPid = 0x0011;
constexpr int kNullPid = 0x1FFF;
constexpr int kPatTid = 0x00;
constexpr int kPmtTid = 0x02;
constexpr int kSdtTid = 0x42;
// ISO/IEC 13818-1 2.4.4.11: a PSI section is at most 1024 bytes.
constexpr size_t kMaxSection = 1024;
constexpr int64_t kPcrHz = 27000000;
constexpr int kFlagResendHeaders = 0x01;
constexpr int kFlagLatm = 0x02;
// Timestamps beyond 2^50 ticks (some 400 years at 90 kHz) are refused, so the
// 27 MHz arithmetic cannot overflow.
constexpr int64_t kMaxTimestamp = INT64_C(1) << 50;

// Declared early because TsMuxer and MpegTsPriv point to each other.
struct MpegTsPriv;

// A stream of sections on one PID with its continuity counter.
struct SectionWriter {
    int pid = 0;
    // Raised before use and kept to 4 bits, so 15 makes the first packet carry 0.
    int cc = 15;
};

// Per-stream state that outlives a packet. payload gathers short audio frames until flush_stream
// turns them into one PES; wrapped holds the framed or AUD-prefixed copy of the current packet, so
// a span on it is good until the stream's next packet.
struct TsStream {
    int pid = 0;
    int cc = 15; // the first payload packet gets 0
    bool first_pts_check = true;
    // Lets write_pes send extra tables at the change to a key frame, and not at each frame of a
    // stream made of key frames.
    bool prev_key = false;
    // Audio waiting for its PES, with the timing of its first packet.
    std::vector<uint8_t> payload;
    int64_t payload_pts = MX_NOPTS_VALUE;
    int64_t payload_dts = MX_NOPTS_VALUE;
    bool payload_key = false;
    // Raw AAC frames get ADTS or LATM framing.
    bool wrap_aac = false;
    aac::AudioConfig aac_cfg;
    std::unique_ptr<aac::LatmWriter> latm;
    std::vector<uint8_t> wrapped;
};

// Muxer behind the C-style callbacks. write_header fixes PIDs, periods and table sections;
// write_packet frames and gathers the data; write_pes cuts it into transport packets and mixes in
// tables, PCRs and padding. Output goes through write_ts_packet, which keeps the byte count the
// constant-rate clock is derived from. The context and option pointers are borrowed.
class TsMuxer {
public:
    TsMuxer(MxFormatContext *s, MpegTsPriv *opt) : m_s(s), m_opt(opt) {}
    int write_header();
    int write_packet(MxPacket *pkt);
    int write_trailer();

private:
    void write_ts_packet(const uint8_t *buf);
    int64_t cbr_pcr() const;
    void write_section(SectionWriter &w, const std::vector<uint8_t> &section);
    void retransmit_si(bool force_pat);
    void insert_null_packet();
    void insert_pcr_only(TsStream &ts);
    void write_pes(unsigned index, const uint8_t *payload, size_t size, int64_t pts, int64_t dts, bool key);
    void flush_stream(unsigned index);
    int build_pmt(std::vector<uint8_t> &out);
    int build_tables();

    MxFormatContext *m_s;
    MpegTsPriv *m_opt;
    std::vector<TsStream> m_streams;
    SectionWriter m_pat{kPatPid};
    SectionWriter m_pmt;
    SectionWriter m_sdt{kSdtPid};
    std::vector<uint8_t> m_pat_section, m_pmt_section, m_sdt_section;
    std::string m_service_name, m_provider_name;
    int m_pcr_pid = 0;
    size_t m_pcr_index = 0;
    int m_pcr_count = 0, m_pcr_period = 1;
    int m_sdt_count = 0, m_sdt_period = 1;
    int m_pat_count = 0, m_pat_period = 1;
    int64_t m_first_pcr = 0;
    int64_t m_delay = 0; // max delay in 90 kHz units
    int64_t m_mux_rate = 1;
    int64_t m_pes_payload_size = 0;
    bool m_m2ts = false;
    bool m_cbr = false;
    bool m_warned_resend = false;
    // Output bytes so far, m2ts prefixes included. At a constant rate this is the clock, so output
    // that bypasses write_ts_packet would make the PCRs wrong.
    uint64_t m_bytes = 0;
    // Variable rate: the PCR clock of the PES being written (27 MHz), which
    // also stamps the m2ts packets; it never goes back.
    int64_t m_vbr_clock = 0;
    int64_t m_last_pcr = MX_NOPTS_VALUE;
};

// Plain block that the option table fills by offset. impl is owned: mpegts_write_header sets it on
// success, and the trailer or deinit deletes it.
struct MpegTsPriv {
    const MxClass *mx_class;
    int transport_stream_id;
    int original_network_id;
    int service_id;
    int pmt_start_pid;
    int start_pid;
    int m2ts_mode;
    int mux_rate;
    int pes_payload_size;
    int flags;
    int reemit_pat_pmt;
    int copyts;
    TsMuxer *impl;
};
static_assert(std::is_standard_layout_v<MpegTsPriv> && std::is_trivially_copyable_v<MpegTsPriv>);

void put16(std::vector<uint8_t> &v, unsigned val)
{
    v.push_back(static_cast<uint8_t>(val >> 8));
    v.push_back(static_cast<uint8_t>(val));
}

// A name behind its length byte, cut at a UTF-8 character boundary to fit.
void put_str8(std::vector<uint8_t> &v, std::string_view str)
{
    size_t len = std::min<size_t>(str.size(), 255);
    // Bytes of the form 10xxxxxx continue a character. Stepping back while the first dropped byte
    // is one keeps a character from being split.
    if (len < str.size())
        while (len > 0 && (static_cast<uint8_t>(str[len]) & 0xC0) == 0x80)
            len--;
    v.push_back(static_cast<uint8_t>(len));
    v.insert(v.end(), str.begin(), str.begin() + static_cast<ptrdiff_t>(len));
}

// A long-form section (section_syntax_indicator 1): header, body and the
// CRC-32/MPEG-2 of everything before it (ISO/IEC 13818-1 annex A).
int make_section(std::vector<uint8_t> &out, int tid, int id, const std::vector<uint8_t> &body)
{
    // Three bytes up to the length field, five more of header, the body and four of CRC. The
    // length field counts what follows it, hence total - 3 below.
    const size_t total = 3 + 5 + body.size() + 4;
    if (total > kMaxSection)
        return MXERROR(EINVAL);
    out.clear();
    out.push_back(static_cast<uint8_t>(tid));
    put16(out, 0xB000u | static_cast<unsigned>(total - 3)); // syntax 1, private 0, reserved
    put16(out, static_cast<unsigned>(id));
    out.push_back(0xC1); // version 0, current_next 1
    out.push_back(0);    // section_number
    out.push_back(0);    // last_section_number
    out.insert(out.end(), body.begin(), body.end());
    // The MSB-first table holds the state byte-reversed.
    const uint32_t crc = __builtin_bswap32(mx_crc(mx_crc_get_table(MX_CRC_32_IEEE), UINT32_MAX, out.data(), out.size()));
    out.push_back(static_cast<uint8_t>(crc >> 24));
    out.push_back(static_cast<uint8_t>(crc >> 16));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc));
    return 0;
}

// PTS/DTS field of a PES header (ISO/IEC 13818-1 2.4.3.7).
uint8_t *write_pts(uint8_t *q, int prefix, int64_t pts)
{
    // Time stamps wrap at 33 bits, and a negative one wraps the same way. The bits go out in
    // groups of 3, 15 and 15, each followed by a marker bit of 1. Example: prefix 2 and 90000 give
    // 21 00 05 BF 21 (hex).
    const auto v = static_cast<uint64_t>(pts) & ((UINT64_C(1) << 33) - 1);
    *q++ = static_cast<uint8_t>(prefix << 4 | (v >> 29 & 0x0E) | 1);
    const auto mid = static_cast<unsigned>((v >> 14 & 0xFFFE) | 1);
    *q++ = static_cast<uint8_t>(mid >> 8);
    *q++ = static_cast<uint8_t>(mid);
    const auto low = static_cast<unsigned>((v << 1 & 0xFFFE) | 1);
    *q++ = static_cast<uint8_t>(low >> 8);
    *q++ = static_cast<uint8_t>(low);
    return q;
}

// program_clock_reference: 33-bit base, 6 reserved bits, 9-bit extension.
int write_pcr_bits(uint8_t *q, int64_t pcr)
{
    // The base counts 90 kHz ticks and the extension the 27 MHz remainder. Example: 27000123 gives
    // base 90000 and extension 123, written as 00 00 AF C8 7E 7B (hex).
    const auto base = static_cast<uint64_t>(pcr / 300) & ((UINT64_C(1) << 33) - 1);
    const auto ext = static_cast<unsigned>(pcr % 300);
    q[0] = static_cast<uint8_t>(base >> 25);
    q[1] = static_cast<uint8_t>(base >> 17);
    q[2] = static_cast<uint8_t>(base >> 9);
    q[3] = static_cast<uint8_t>(base >> 1);
    q[4] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8);
    q[5] = static_cast<uint8_t>(ext);
    return 6;
}

// Adaptation field helpers on a packet being built in buf.
void set_af_flag(uint8_t *buf, int flag)
{
    // The first flag creates the field at bytes 4 and 5, so it must be set before PES header bytes
    // are placed there. Later flags are merged into the same byte.
    if (!(buf[3] & 0x20)) {
        buf[3] |= 0x20;
        buf[4] = 1; // just the flags byte
        buf[5] = 0;
    }
    buf[5] |= static_cast<uint8_t>(flag);
}

// The adaptation field length in buf[4] does not count itself, hence 5 and not 4. Call it again
// whenever the field has grown.
uint8_t *payload_start(uint8_t *buf)
{
    return (buf[3] & 0x20) ? buf + 5 + buf[4] : buf + 4;
}

bool is_video(const MxStream *st)
{
    return st->codec->codec_type == MXMEDIA_TYPE_VIDEO;
}

// Codecs without a case get 0x06, private PES data; the descriptors in build_pmt then tell some of
// them apart. The LATM flag changes the type for AAC and so has to be set before the PMT is built.
int stream_type(const MxCodecContext *c, int flags)
{
    switch (c->codec_id) {
    case MX_CODEC_ID_MPEG1VIDEO:
    case MX_CODEC_ID_MPEG2VIDEO:
        return 0x02;
    case MX_CODEC_ID_MPEG4:
        return 0x10;
    case MX_CODEC_ID_H264:
        return 0x1B;
    case MX_CODEC_ID_DIRAC:
        return 0xD1;
    case MX_CODEC_ID_MP2:
    case MX_CODEC_ID_MP3:
        return 0x03;
    case MX_CODEC_ID_AAC:
        return (flags & kFlagLatm) ? 0x11 : 0x0F;
    case MX_CODEC_ID_AAC_LATM:
        return 0x11;
    case MX_CODEC_ID_AC3:
        return 0x81;
    default:
        return 0x06;
    }
}

// tag must have at least four characters, as exactly four are copied.
void registration_descriptor(std::vector<uint8_t> &d, const char *tag)
{
    d.push_back(0x05);
    d.push_back(4);
    d.insert(d.end(), tag, tag + 4);
}

// The view points into the dictionary entry and is valid only as long as that entry is. A missing
// key and an empty value look the same to the caller.
std::string_view metadata(const MxDictionary *m, const char *key)
{
    const MxDictionaryEntry *e = mx_dict_get(m, key, nullptr, 0);
    return e && e->value ? std::string_view(e->value) : std::string_view();
}

// Lists the streams in their order in the context, each with type, PID and descriptors. The PIDs
// and m_pcr_pid must be settled first, which is why write_header builds the tables last.
int TsMuxer::build_pmt(std::vector<uint8_t> &out)
{
    std::vector<uint8_t> body;
    put16(body, 0xE000u | static_cast<unsigned>(m_pcr_pid));
    put16(body, 0xF000); // program_info_length 0
    for (unsigned i = 0; i < m_s->nb_streams; i++) {
        const MxStream *st = m_s->streams[i];
        const MxCodecContext *c = st->codec;
        body.push_back(static_cast<uint8_t>(stream_type(c, m_opt->flags)));
        put16(body, 0xE000u | static_cast<unsigned>(m_streams[i].pid));

        std::vector<uint8_t> d;
        const std::string_view lang = metadata(st->metadata, "language");
        if (c->codec_type == MXMEDIA_TYPE_AUDIO) {
            if (c->codec_id == MX_CODEC_ID_EAC3) {
                d.push_back(0x7A); // enhanced_AC-3_descriptor (ETSI EN 300 468 D.5)
                d.push_back(1);
                d.push_back(0);
            }
            if (c->codec_id == MX_CODEC_ID_S302M)
                registration_descriptor(d, "BSSD");
            if (lang.size() >= 3) {
                // ISO_639_language_descriptor: one entry per 3-letter code.
                std::vector<uint8_t> codes;
                size_t pos = 0;
                // An entry takes 4 bytes and the descriptor length is one byte, so 63 entries (252
                // bytes) are the limit. Items that do not have three letters are skipped. For
                // "eng,fra" pos goes 0, 4, 8, and 8 is past the end, which stops the loop.
                while (pos <= lang.size() && codes.size() < 255 / 4 * 4) {
                    size_t next = lang.find(',', pos);
                    if (next == std::string_view::npos)
                        next = lang.size();
                    if (next - pos == 3) {
                        codes.insert(codes.end(), lang.begin() + static_cast<ptrdiff_t>(pos),
                                     lang.begin() + static_cast<ptrdiff_t>(pos) + 3);
                        if (st->disposition & MX_DISPOSITION_CLEAN_EFFECTS)
                            codes.push_back(0x01);
                        else if (st->disposition & MX_DISPOSITION_HEARING_IMPAIRED)
                            codes.push_back(0x02);
                        else if (st->disposition & MX_DISPOSITION_VISUAL_IMPAIRED)
                            codes.push_back(0x03);
                        else
                            codes.push_back(0x00);
                    }
                    pos = next + 1;
                }
                if (!codes.empty()) {
                    d.push_back(0x0A);
                    d.push_back(static_cast<uint8_t>(codes.size()));
                    d.insert(d.end(), codes.begin(), codes.end());
                }
            }
        } else if (c->codec_type == MXMEDIA_TYPE_SUBTITLE) {
            // subtitling_descriptor (ETSI EN 300 468 6.2.41), DVB subtitles
            // with no aspect ratio given.
            d.push_back(0x59);
            // Three bytes of language, one of subtitling type and four of page ids.
            d.push_back(8);
            if (lang.size() == 3)
                d.insert(d.end(), lang.begin(), lang.end());
            else
                d.insert(d.end(), {'e', 'n', 'g'});
            d.push_back(0x10);
            // The first four extradata bytes are taken as the two page ids in the order of the
            // descriptor; without them both pages are 1.
            if (c->extradata_size >= 4) {
                d.insert(d.end(), c->extradata, c->extradata + 4);
            } else {
                put16(d, 1); // composition_page_id
                put16(d, 1); // ancillary_page_id
            }
        } else if (c->codec_type == MXMEDIA_TYPE_VIDEO && c->codec_id == MX_CODEC_ID_DIRAC) {
            registration_descriptor(d, "drac");
        }
        put16(body, 0xF000u | static_cast<unsigned>(d.size()));
        body.insert(body.end(), d.begin(), d.end());
        // A body this long cannot fit, so the loop stops and make_section below returns the error.
        if (body.size() > kMaxSection)
            break;
    }
    if (make_section(out, kPmtTid, m_opt->service_id, body) < 0) {
        mx_log(m_s, MX_LOG_ERROR, "PMT too large for one section (%zu bytes, at most %zu): too many streams or languages\n",
               body.size() + 12, kMaxSection);
        return MXERROR(EINVAL);
    }
    return 0;
}

// Builds the three sections once; write_section repeats the stored bytes from then on. A change to
// PIDs, names or ids after this point would not reach the output.
int TsMuxer::build_tables()
{
    std::vector<uint8_t> pat;
    put16(pat, static_cast<unsigned>(m_opt->service_id));
    put16(pat, 0xE000u | static_cast<unsigned>(m_pmt.pid));
    int ret = make_section(m_pat_section, kPatTid, m_opt->transport_stream_id, pat);
    if (ret < 0)
        return ret;
    ret = build_pmt(m_pmt_section);
    if (ret < 0)
        return ret;

    std::vector<uint8_t> sdt;
    put16(sdt, static_cast<unsigned>(m_opt->original_network_id));
    sdt.push_back(0xFF); // reserved_future_use
    put16(sdt, static_cast<unsigned>(m_opt->service_id));
    sdt.push_back(0xFC); // no EIT schedule or present/following
    std::vector<uint8_t> desc;
    desc.push_back(0x48); // service_descriptor
    desc.push_back(0);
    desc.push_back(0x01); // digital television service
    put_str8(desc, m_provider_name);
    put_str8(desc, m_service_name);
    desc[1] = static_cast<uint8_t>(desc.size() - 2);
    // running_status 4 (running), free_CA_mode 0, descriptors_loop_length.
    put16(sdt, 4u << 13 | static_cast<unsigned>(desc.size()));
    sdt.insert(sdt.end(), desc.begin(), desc.end());
    return make_section(m_sdt_section, kSdtTid, m_opt->transport_stream_id, sdt);
}

// Validates the setup, gives out PIDs, picks the PCR stream and sets the repeat periods. The order
// matters: the PMT PID is known before streams are compared with it, and build_tables comes last
// because it reads the results. It writes no packets; the tables go out with the first PES.
int TsMuxer::write_header()
{
    MxFormatContext *s = m_s;
    if (s->max_delay < 0)
        s->max_delay = 0;
    m_delay = mx_rescale(s->max_delay, 90000, MX_TIME_BASE);
    // Whole packets per PES: 14 bytes of PES header in the first one.
    m_pes_payload_size = (static_cast<int64_t>(m_opt->pes_payload_size) + 197) / kPayloadSize * kPayloadSize - 14;

    std::string_view name = metadata(s->metadata, "service_name");
    if (name.empty())
        name = metadata(s->metadata, "title");
    m_service_name = name.empty() ? "Service01" : std::string(name);
    const std::string_view provider = metadata(s->metadata, "service_provider");
    m_provider_name = provider.empty() ? "Korvid" : std::string(provider);

    m_pmt.pid = m_opt->pmt_start_pid;
    if (m_pmt.pid == kSdtPid) {
        mx_log(s, MX_LOG_ERROR, "PMT pid %d is the pid of the SDT\n", m_pmt.pid);
        return MXERROR(EINVAL);
    }
    m_streams.resize(s->nb_streams);
    int pcr_index = -1;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        TsStream &ts = m_streams[i];
        // Stream timestamps become 33-bit values at 90 kHz, the unit the rest of the muxer counts
        // in.
        mx_set_pts_info(st, 33, 1, 90000);
        // Ids from 16 up are taken as the PID, since lower ones are reserved; smaller ids get a
        // PID counted from start_pid. Null packets own 8191, so 8190 is the highest allowed.
        ts.pid = st->id >= 16 ? st->id : m_opt->start_pid + static_cast<int>(i);
        if (ts.pid > 8190) {
            mx_log(s, MX_LOG_ERROR, "Invalid stream id %d, must be less than 8191\n", ts.pid);
            return MXERROR(EINVAL);
        }
        // A PID names one stream, so a clash with the PMT, the SDT or an earlier stream would mix
        // their packets at the receiver.
        bool duplicate = ts.pid == m_pmt.pid || ts.pid == kSdtPid;
        for (unsigned j = 0; j < i; j++)
            duplicate |= m_streams[j].pid == ts.pid;
        if (duplicate) {
            mx_log(s, MX_LOG_ERROR, "Duplicate stream id %d\n", ts.pid);
            return MXERROR(EINVAL);
        }
        // The first video stream wins; later ones leave pcr_index alone.
        if (pcr_index < 0 && is_video(st))
            pcr_index = static_cast<int>(i);
        const MxCodecContext *c = st->codec;
        // Without extradata wrap_aac stays false and write_packet accepts just packets that
        // already have ADTS headers. The config is checked here so that a bad one fails at the
        // header and not in mid-stream.
        if (c->codec_id == MX_CODEC_ID_AAC && c->extradata_size > 0) {
            int ret = aac::parse_audio_config(s, {c->extradata, static_cast<size_t>(c->extradata_size)}, ts.aac_cfg);
            if (ret >= 0 && !(m_opt->flags & kFlagLatm))
                ret = aac::adts_check_config(s, ts.aac_cfg);
            if (ret < 0)
                return ret;
            if (m_opt->flags & kFlagLatm)
                ts.latm = std::make_unique<aac::LatmWriter>(ts.aac_cfg, 20);
            ts.wrap_aac = true;
        }
    }
    // Without video the first stream carries the PCR.
    if (pcr_index < 0)
        pcr_index = 0;
    const MxStream *pcr_st = s->streams[pcr_index];
    m_pcr_index = static_cast<size_t>(pcr_index);
    m_pcr_pid = m_streams[m_pcr_index].pid;

    m_mux_rate = m_opt->mux_rate;
    // The option default of 1 stands for variable rate, as does 0.
    m_cbr = m_mux_rate > 1;
    if (m_cbr) {
        // PCR every 20 ms, SDT every 500 ms, PAT/PMT every 100 ms of bytes.
        m_pcr_period = static_cast<int>(m_mux_rate / (kPacketSize * 8 * 50));
        m_sdt_period = static_cast<int>(m_mux_rate / (kPacketSize * 8 * 2));
        m_pat_period = static_cast<int>(m_mux_rate / (kPacketSize * 8 * 10));
        // write_packet adds twice the delay to the timestamps, so a clock that starts at one delay
        // leaves one delay between PCR and DTS. With copyts set to 1, neither shift is made.
        if (m_opt->copyts < 1)
            m_first_pcr = mx_rescale(s->max_delay, kPcrHz, MX_TIME_BASE);
    } else {
        // At variable rate these count payload packets, as retransmit_si runs once before each of
        // them.
        m_sdt_period = 200;
        m_pat_period = 40;
        const MxCodecContext *c = pcr_st->codec;
        if (c->codec_type == MXMEDIA_TYPE_AUDIO) {
            int frame_size = c->frame_size;
            if (!frame_size) {
                mx_log(s, MX_LOG_WARNING, "frame size not set\n");
                frame_size = 512;
            }
            // Counts PES packets, aiming at ten PCRs a second when a PES holds one frame: 48000 Hz
            // with 1024 samples gives 4. The video case below gives 2 at a time base of 1/25.
            m_pcr_period = static_cast<int>(static_cast<int64_t>(c->sample_rate) / (10LL * frame_size));
        } else if (c->time_base.num > 0) {
            m_pcr_period = static_cast<int>(static_cast<int64_t>(c->time_base.den) / (10LL * c->time_base.num));
        }
    }
    // A period of 0 would never come round: the tables would never be sent.
    m_pcr_period = std::max(m_pcr_period, 1);
    m_sdt_period = std::max(m_sdt_period, 1);
    m_pat_period = std::max(m_pat_period, 1);
    // The first packet brings the SDT, the PAT, the PMT and a PCR.
    m_sdt_count = m_sdt_period - 1;
    m_pat_count = m_pat_period - 1;
    m_pcr_count = m_pcr_period;

    if (m_cbr)
        mx_log(s, MX_LOG_INFO, "muxrate %d, ", m_opt->mux_rate);
    else
        mx_log(s, MX_LOG_INFO, "muxrate VBR, ");
    mx_log(s, MX_LOG_INFO, "pcr every %d pkts, sdt every %d, pat/pmt every %d pkts\n", m_pcr_period, m_sdt_period,
           m_pat_period);

    // The default of -1 decides by the file name extension; 0 and 1 force the choice.
    m_m2ts = m_opt->m2ts_mode < 0 ? mx_match_ext(s->filename, "m2ts") != 0 : m_opt->m2ts_mode == 1;
    return build_tables();
}

// The clock is the number of bits written so far divided by the rate, so it moves with output and
// not with timestamps. At 10 Mbit/s one packet of 1504 bits advances it by about 4061 ticks.
int64_t TsMuxer::cbr_pcr() const
{
    // The PCR refers to the byte that ends its base: 11 bytes into the packet.
    return mx_rescale(static_cast<int64_t>(m_bytes + 11), 8 * kPcrHz, m_mux_rate) + m_first_pcr;
}

// Single way out for transport packets; buf must hold 188 bytes. The arrival stamp is computed
// before m_bytes moves, so at a constant rate it equals the PCR written into the same packet.
void TsMuxer::write_ts_packet(const uint8_t *buf)
{
    if (m_m2ts) {
        // BDAV arrival_time_stamp: 30 bits of 27 MHz, copy permission 0.
        const int64_t clock = m_cbr ? cbr_pcr() : m_vbr_clock;
        const auto ats = static_cast<uint32_t>(static_cast<uint64_t>(clock) & 0x3FFFFFFF);
        mxio_wb32(m_s->pb, ats);
        m_bytes += 4;
    }
    mxio_write(m_s->pb, buf, kPacketSize);
    m_bytes += kPacketSize;
    // Variable rate counts PES starts in write_pes instead, so counting here would run that
    // counter too fast.
    if (m_cbr)
        m_pcr_count++;
}

// Splits a section over as many packets as it needs. The first has room for 183 bytes because of
// the pointer field, the next ones for 184: a section of 200 bytes goes out as 183 and 17, the
// rest filled with 0xFF.
void TsMuxer::write_section(SectionWriter &w, const std::vector<uint8_t> &section)
{
    uint8_t packet[kPacketSize];
    const uint8_t *p = section.data();
    size_t left = section.size();
    bool first = true;
    while (left > 0) {
        uint8_t *q = packet;
        *q++ = 0x47;
        *q++ = static_cast<uint8_t>((first ? 0x40 : 0) | w.pid >> 8);
        *q++ = static_cast<uint8_t>(w.pid);
        // Counted per packet and kept in w between calls, since receivers treat a jump as packet
        // loss.
        w.cc = (w.cc + 1) & 15;
        *q++ = static_cast<uint8_t>(0x10 | w.cc);
        if (first)
            *q++ = 0; // pointer_field
        const size_t room = static_cast<size_t>(packet + kPacketSize - q);
        const size_t len = std::min(room, left);
        std::memcpy(q, p, len);
        q += len;
        std::memset(q, 0xFF, static_cast<size_t>(packet + kPacketSize - q));
        p += len;
        left -= len;
        first = false;
        write_ts_packet(packet);
    }
}

// Runs ahead of the payload packets and sends the tables that are due. force_pat brings PAT and
// PMT early and restarts their period; the SDT keeps its own. The PAT goes first because it tells
// where the PMT is.
void TsMuxer::retransmit_si(bool force_pat)
{
    if (++m_sdt_count >= m_sdt_period) {
        m_sdt_count = 0;
        write_section(m_sdt, m_sdt_section);
    }
    if (++m_pat_count >= m_pat_period || force_pat) {
        m_pat_count = 0;
        write_section(m_pat, m_pat_section);
        write_section(m_pmt, m_pmt_section);
    }
}

// Filler that receivers drop by its PID; it moves the constant-rate clock forward by one packet.
void TsMuxer::insert_null_packet()
{
    uint8_t packet[kPacketSize];
    packet[0] = 0x47;
    packet[1] = kNullPid >> 8;
    packet[2] = kNullPid & 0xFF;
    packet[3] = 0x10;
    std::memset(packet + 4, 0xFF, kPayloadSize);
    write_ts_packet(packet);
}

// Carries the clock when the packet in hand cannot. ts must be the PCR stream, and the value comes
// from the constant-rate clock, so it is used in that mode alone.
void TsMuxer::insert_pcr_only(TsStream &ts)
{
    uint8_t packet[kPacketSize];
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(ts.pid >> 8);
    packet[2] = static_cast<uint8_t>(ts.pid);
    // Adaptation field only: the continuity counter does not advance
    // (ISO/IEC 13818-1 2.4.3.3).
    packet[3] = static_cast<uint8_t>(0x20 | ts.cc);
    // The adaptation field takes what follows its length byte, 183 bytes: flags, 6 bytes of PCR
    // and stuffing.
    packet[4] = kPacketSize - 5;
    packet[5] = 0x10; // PCR_flag
    m_last_pcr = cbr_pcr();
    // Reset before the write, which counts this packet as the first of the new period.
    m_pcr_count = 0;
    const int n = write_pcr_bits(packet + 6, m_last_pcr);
    std::memset(packet + 6 + n, 0xFF, static_cast<size_t>(kPacketSize - 6 - n));
    write_ts_packet(packet);
}

// Sends one PES as transport packets. Each turn of the loop writes either a payload packet or, at
// a constant rate, a PCR or null packet and then starts over; the payload pointer moves in the
// first case alone. Timestamps are at 90 kHz and may be missing.
void TsMuxer::write_pes(unsigned index, const uint8_t *payload, size_t size, int64_t pts, int64_t dts, bool key)
{
    MxStream *st = m_s->streams[index];
    TsStream &ts = m_streams[index];
    const MxCodecContext *c = st->codec;
    const bool pcr_stream = ts.pid == m_pcr_pid;
    // A key frame after other pictures is preceded by the tables, so that a
    // decoder can start there.
    bool force_pat = is_video(st) && key && !ts.prev_key;
    bool is_start = true;
    // Variable rate: the PCR is the decoding time less the maximum delay.
    if (!m_cbr && dts != MX_NOPTS_VALUE)
        m_vbr_clock = std::max(m_vbr_clock, (dts - m_delay) * 300);
    const int64_t vbr_pcr = dts != MX_NOPTS_VALUE ? (dts - m_delay) * 300 : m_vbr_clock;

    while (size > 0) {
        retransmit_si(force_pat);
        force_pat = false;

        bool write_pcr = false;
        if (m_cbr) {
            // Constant rate counts every packet of the output, so the PCR
            // keeps its period whichever stream is being written.
            if (m_pcr_count >= m_pcr_period) {
                if (!pcr_stream) {
                    // The PCR belongs to another PID, so it gets a packet of its own. That resets
                    // the counter, and the next turn goes on with the payload unless the period is
                    // a single packet.
                    insert_pcr_only(m_streams[m_pcr_index]);
                    continue;
                }
                write_pcr = true;
            }
        } else if (pcr_stream && is_start) {
            // Variable rate counts the PES of the PCR stream. A PES start
            // also brings a PCR when the last one is 80 ms behind, so that
            // sparse periods keep within the 100 ms of ISO/IEC 13818-1 2.7.2
            // as far as PES starts allow.
            if (++m_pcr_count >= m_pcr_period ||
                (dts != MX_NOPTS_VALUE && (m_last_pcr == MX_NOPTS_VALUE || vbr_pcr - m_last_pcr >= kPcrHz * 8 / 100)))
                write_pcr = true;
        }

        // Ends by itself, since each padding packet moves cbr_pcr forward. With a delay of 63000
        // ticks (0.7 s), a DTS of 163000 is held back until the PCR base reaches 100000.
        if (m_cbr && dts != MX_NOPTS_VALUE && dts - cbr_pcr() / 300 > m_delay) {
            // Too early for this payload: pad, a PCR before a null packet.
            if (write_pcr)
                insert_pcr_only(ts);
            else
                insert_null_packet();
            continue;
        }

        uint8_t buf[kPacketSize];
        buf[0] = 0x47;
        buf[1] = static_cast<uint8_t>((is_start ? 0x40 : 0) | ts.pid >> 8);
        buf[2] = static_cast<uint8_t>(ts.pid);
        // Advanced here, after the padding branches, because packets without payload must not use
        // up a number.
        ts.cc = (ts.cc + 1) & 15;
        buf[3] = static_cast<uint8_t>(0x10 | ts.cc);
        uint8_t *q = buf + 4;
        // Marks a point where decoding can start. On the PCR stream it also brings a PCR, whatever
        // the period says, so that a decoder joining here has a clock.
        if (key && is_start && pts != MX_NOPTS_VALUE) {
            if (pcr_stream)
                write_pcr = true;
            set_af_flag(buf, 0x40); // random_access_indicator
            q = payload_start(buf);
        }
        if (write_pcr) {
            m_pcr_count = 0;
            set_af_flag(buf, 0x10);
            // The order counts: the flag creates the field, the PCR goes right behind the flags
            // byte, the length grows by 6, and then the payload start moves from byte 6 to byte
            // 12.
            q = payload_start(buf);
            const int64_t pcr = m_cbr ? cbr_pcr() : vbr_pcr;
            if (m_cbr && dts != MX_NOPTS_VALUE && dts < pcr / 300)
                mx_log(m_s, MX_LOG_WARNING, "dts < pcr, TS is invalid\n");
            buf[4] = static_cast<uint8_t>(buf[4] + write_pcr_bits(q, pcr));
            m_last_pcr = pcr;
            q = payload_start(buf);
        }
        if (is_start) {
            const bool dirac = c->codec_id == MX_CODEC_ID_DIRAC && is_video(st);
            const bool subtitle = c->codec_type == MXMEDIA_TYPE_SUBTITLE;
            *q++ = 0x00;
            *q++ = 0x00;
            *q++ = 0x01;
            if (is_video(st)) {
                *q++ = dirac ? 0xFD : 0xE0;
            } else if (c->codec_type == MXMEDIA_TYPE_AUDIO &&
                       (c->codec_id == MX_CODEC_ID_MP2 || c->codec_id == MX_CODEC_ID_MP3 ||
                        c->codec_id == MX_CODEC_ID_AAC || c->codec_id == MX_CODEC_ID_AAC_LATM)) {
                // ISO/IEC 13818-1 table 2-22: MPEG audio, 13818-7 and 14496-3 included.
                *q++ = 0xC0;
            } else {
                *q++ = 0xBD; // private_stream_1
            }
            int header_len = 0;
            int flags = 0;
            // A DTS equal to the PTS is left out, as the standard lets decoders take the PTS for
            // both. A DTS without a PTS is not written.
            const bool two_stamps = pts != MX_NOPTS_VALUE && dts != MX_NOPTS_VALUE && dts != pts;
            if (pts != MX_NOPTS_VALUE) {
                header_len += 5;
                flags |= 0x80;
            }
            if (two_stamps) {
                header_len += 5;
                flags |= 0x40;
            }
            if (dirac) {
                // PES_extension_flag_2 with stream_id_extension 0x60.
                flags |= 0x01;
                header_len += 3;
            }
            // Counts what follows the length field: three fixed bytes, the optional fields and the
            // data. A video frame of 100000 bytes with one timestamp gives 100008, too much for 16
            // bits; 0 then means that the length is open.
            size_t len = size + static_cast<size_t>(header_len) + 3 + (subtitle ? 1 : 0);
            if (len > 0xFFFF)
                len = 0;
            *q++ = static_cast<uint8_t>(len >> 8);
            *q++ = static_cast<uint8_t>(len);
            *q++ = subtitle ? 0x84 : 0x80; // data_alignment_indicator for subtitles
            *q++ = static_cast<uint8_t>(flags);
            *q++ = static_cast<uint8_t>(header_len);
            // The prefix is the pair of timestamp flags: 2 for a PTS alone, 3 for a PTS with a DTS
            // after it. The DTS itself has prefix 1.
            if (pts != MX_NOPTS_VALUE)
                q = write_pts(q, flags >> 6, pts);
            if (two_stamps)
                q = write_pts(q, 1, dts);
            if (dirac) {
                *q++ = 0x01;        // PES_extension_flag_2
                *q++ = 0x80 | 0x01; // marker, PES_extension_field_length 1
                *q++ = 0x60;        // stream_id_extension_flag 0, VC-2
            }
            if (subtitle)
                *q++ = 0x20; // data_identifier of DVB subtitles
            is_start = false;
        }

        const auto header_len = static_cast<size_t>(q - buf);
        const size_t len = std::min(static_cast<size_t>(kPacketSize) - header_len, size);
        // Above 0 when the rest of the data does not fill the packet. Payload must end at the last
        // byte, so the gap goes into the adaptation field in front of it.
        const size_t stuffing = kPacketSize - header_len - len;
        if (stuffing > 0) {
            if (buf[3] & 0x20) {
                // Grow the adaptation field with stuffing bytes.
                const size_t af_len = static_cast<size_t>(buf[4]) + 1;
                // Moves the PES header bytes, if there are any, behind the stuffing. The PCR stays
                // in place as part of the field.
                std::memmove(buf + 4 + af_len + stuffing, buf + 4 + af_len, header_len - (4 + af_len));
                buf[4] = static_cast<uint8_t>(buf[4] + stuffing);
                std::memset(buf + 4 + af_len, 0xFF, stuffing);
            } else {
                std::memmove(buf + 4 + stuffing, buf + 4, header_len - 4);
                buf[3] |= 0x20;
                // A field of one byte is just its length, 0, with no flags byte. For 84 bytes of
                // stuffing the length is 83, followed by a flags byte of 0 and 82 bytes of 0xFF.
                buf[4] = static_cast<uint8_t>(stuffing - 1);
                if (stuffing >= 2) {
                    buf[5] = 0x00;
                    std::memset(buf + 6, 0xFF, stuffing - 2);
                }
            }
        }
        std::memcpy(buf + kPacketSize - len, payload, len);
        payload += len;
        size -= len;
        write_ts_packet(buf);
    }
    // A PES goes out at once, except on outputs cut into datagrams (udp),
    // where a flush would send a short one: those fill every datagram with
    // whole packets (7 of them for the usual pkt_size=1316) and send the
    // rest at the end.
    if (!m_s->pb->max_packet_size)
        mxio_flush(m_s->pb);
    // Recorded after the loop, since force_pat above compares this frame with the one before it.
    ts.prev_key = key;
}

// Sends the gathered audio as one PES with the timing of its first frame. An empty buffer is
// skipped, so it can be called for video streams too.
void TsMuxer::flush_stream(unsigned index)
{
    TsStream &ts = m_streams[index];
    if (ts.payload.empty())
        return;
    write_pes(index, ts.payload.data(), ts.payload.size(), ts.payload_pts, ts.payload_dts, ts.payload_key);
    ts.payload.clear();
}

// The NAL unit types in an Annex B buffer, until fn returns false.
template <typename Fn> void for_each_nal_type(std::span<const uint8_t> data, Fn fn)
{
    // A 4-byte start code is found by its last three bytes, one position later. A start code with
    // no byte after it is ignored, as there is no type to read.
    for (size_t i = 0; i + 3 < data.size(); i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (!fn(data[i + 3] & 0x1F))
                return;
            i += 3;
        }
    }
}

// A null packet is a flush request: gathered audio goes out and the call returns 1. Otherwise the
// steps run in order: check timing, add framing, flush what has waited too long, then write at
// once or gather. The result is the error state of the output.
int TsMuxer::write_packet(MxPacket *pkt)
{
    MxFormatContext *s = m_s;
    if (!pkt) {
        for (unsigned i = 0; i < s->nb_streams; i++)
            flush_stream(i);
        mxio_flush(s->pb);
        return 1;
    }
    if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= s->nb_streams)
        return MXERROR(EINVAL);
    const auto index = static_cast<unsigned>(pkt->stream_index);
    MxStream *st = s->streams[index];
    TsStream &ts = m_streams[index];

    if (m_opt->reemit_pat_pmt) {
        if (!m_warned_resend) {
            mx_log(s, MX_LOG_WARNING, "resend_headers option is deprecated, use -mpegts_flags resend_headers\n");
            m_warned_resend = true;
        }
        // Both forms of the request work once: they are cleared here, and the counters are set so
        // that the next packet brings SDT, PAT and PMT.
        m_opt->reemit_pat_pmt = 0;
        m_opt->flags |= kFlagResendHeaders;
    }
    if (m_opt->flags & kFlagResendHeaders) {
        m_opt->flags &= ~kFlagResendHeaders;
        m_sdt_count = m_sdt_period - 1;
        m_pat_count = m_pat_period - 1;
    }

    int64_t pts = pkt->pts, dts = pkt->dts;
    // Checked before the shift below, so that neither the addition nor the later factor of 300 can
    // overflow.
    for (const int64_t t : {pts, dts}) {
        if (t != MX_NOPTS_VALUE && (t > kMaxTimestamp || t < -kMaxTimestamp)) {
            mx_log(s, MX_LOG_ERROR, "Timestamp %" PRId64 " of stream %u out of range\n", t, index);
            return MXERROR(EINVAL);
        }
    }
    // Together with m_first_pcr this keeps the PCR behind the timestamps and leaves room below a
    // DTS of 0. The copyts default of -1 also shifts.
    if (m_opt->copyts < 1) {
        if (pts != MX_NOPTS_VALUE)
            pts += 2 * m_delay;
        if (dts != MX_NOPTS_VALUE)
            dts += 2 * m_delay;
    }
    // Tested until the stream has shown one PTS; later packets may come without.
    if (ts.first_pts_check && pts == MX_NOPTS_VALUE) {
        mx_log(s, MX_LOG_ERROR, "first pts value must set\n");
        return MXERROR_INVALIDDATA;
    }
    ts.first_pts_check = false;

    std::span<const uint8_t> data(pkt->data, static_cast<size_t>(std::max(pkt->size, 0)));
    std::vector<uint8_t> &scratch = ts.wrapped;
    const MxCodecContext *c = st->codec;
    if (c->codec_id == MX_CODEC_ID_H264) {
        // Annex B with a 4-byte start code first (a 3-byte one is taken too).
        const bool start4 = data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
        const bool start3 = data.size() >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
        if (data.size() >= 5 && !start4 && !start3) {
            mx_log(s, MX_LOG_ERROR, "H.264 bitstream malformed, no startcode found, use the h264_mp4toannexb bitstream "
                                    "filter (-bsf h264_mp4toannexb)\n");
            return MXERROR(EINVAL);
        }
        bool need_aud = false;
        for_each_nal_type(data, [&](int type) {
            // Decides whether a delimiter has to be added: one found ahead of the first slice
            // means no, a slice found first means yes. A packet with neither is left alone.
            if (type == 9)
                return false;
            if (type == 1 || type == 5) {
                need_aud = true;
                return false;
            }
            return true;
        });
        if (need_aud) {
            // access_unit_delimiter_rbsp, primary_pic_type 7 (any slice type).
            static constexpr uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
            scratch.assign(kAud, kAud + 6);
            scratch.insert(scratch.end(), data.begin(), data.end());
            // From here data points into ts.wrapped and no longer into the packet. The flushes
            // below do not touch that buffer.
            data = scratch;
        }
    } else if (c->codec_id == MX_CODEC_ID_AAC) {
        if (data.size() < 2) {
            mx_log(s, MX_LOG_ERROR, "AAC packet too short\n");
            return MXERROR_INVALIDDATA;
        }
        if (!aac::has_adts_sync(data)) {
            if (!ts.wrap_aac) {
                mx_log(s, MX_LOG_ERROR, "AAC bitstream not in ADTS format and extradata missing\n");
                return MXERROR_INVALIDDATA;
            }
            // ts.latm exists just when the LATM flag was set at write_header, which keeps the
            // framing in line with the stream type in the PMT.
            const int ret = ts.latm ? ts.latm->wrap(s, data, scratch) : aac::adts_wrap(s, ts.aac_cfg, data, scratch);
            if (ret < 0)
                return ret;
            data = scratch;
        }
    }

    if (dts != MX_NOPTS_VALUE) {
        // Nothing waits in a buffer for longer than the maximum delay.
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const TsStream &other = m_streams[i];
            // Checks the packet's own stream as well. A buffer without a DTS has no known age, so
            // it goes out at the first chance. With a delay of 63000 ticks, audio gathered at DTS
            // 1000 goes out when a packet with a DTS above 64000 arrives.
            if (!other.payload.empty() &&
                (other.payload_dts == MX_NOPTS_VALUE || dts - other.payload_dts > m_delay))
                flush_stream(i);
        }
    }
    const bool key = pkt->flags & MX_PKT_FLAG_KEY;
    // Flushing first keeps the PES within its whole packets. It also keeps the order when the new
    // frame is larger than the limit and is written directly below.
    if (!ts.payload.empty() && static_cast<int64_t>(ts.payload.size() + data.size()) > m_pes_payload_size)
        flush_stream(index);
    if (c->codec_type != MXMEDIA_TYPE_AUDIO || static_cast<int64_t>(data.size()) > m_pes_payload_size) {
        if (!data.empty())
            write_pes(index, data.data(), data.size(), pts, dts, key);
        return s->pb->error;
    }
    // A PES timestamp applies to the first frame that starts in it, so frames added later do not
    // change it.
    if (ts.payload.empty()) {
        ts.payload_pts = pts;
        ts.payload_dts = dts;
        ts.payload_key = key;
    }
    ts.payload.insert(ts.payload.end(), data.begin(), data.end());
    return s->pb->error;
}

// Sends the audio still gathered. The flush also pushes out the last short datagram, which
// write_pes leaves waiting on outputs with a packet size limit.
int TsMuxer::write_trailer()
{
    for (unsigned i = 0; i < m_s->nb_streams; i++)
        flush_stream(i);
    mxio_flush(m_s->pb);
    return m_s->pb->error;
}

TsMuxer *impl_of(MxFormatContext *s)
{
    return static_cast<MpegTsPriv *>(s->priv_data)->impl;
}

// The muxer stays in a unique_ptr until the header succeeds, so an error or a failed allocation
// frees it and leaves priv->impl unset. Catching bad_alloc turns it into an error code for the
// caller.
int mpegts_write_header(MxFormatContext *s)
{
    auto *priv = static_cast<MpegTsPriv *>(s->priv_data);
    try {
        auto impl = std::make_unique<TsMuxer>(s, priv);
        const int ret = impl->write_header();
        if (ret < 0)
            return ret;
        priv->impl = impl.release();
        return 0;
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

int mpegts_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    try {
        return impl_of(s)->write_packet(pkt);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// Requires a successful mpegts_write_header, as impl is used without a test. It is deleted on the
// error path too, and the error is still returned.
int mpegts_write_trailer(MxFormatContext *s)
{
    auto *priv = static_cast<MpegTsPriv *>(s->priv_data);
    int ret = 0;
    try {
        ret = priv->impl->write_trailer();
    } catch (const std::bad_alloc &) {
        ret = MXERROR(ENOMEM);
    }
    delete priv->impl;
    priv->impl = nullptr;
    return ret;
}

// Cleans up when the trailer was not reached. After the trailer impl is null and the delete does
// nothing.
void mpegts_deinit(MxFormatContext *s)
{
    auto *priv = static_cast<MpegTsPriv *>(s->priv_data);
    if (!priv)
        return;
    delete priv->impl;
    priv->impl = nullptr;
}

constexpr int kEnc = MX_OPT_FLAG_ENCODING_PARAM;

// Offsets point into MpegTsPriv, so field types there must match the option types here. The name
// resend_headers occurs twice: as a constant of mpegts_flags and as the older option of its own,
// which write_packet turns into the flag.
constexpr MxOption kMpegTsOptions[] = {
    {.name = "mpegts_transport_stream_id", .help = "Set transport_stream_id field.",
     .offset = offsetof(MpegTsPriv, transport_stream_id), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 1},
     .min = 1, .max = 65535, .flags = kEnc},
    {.name = "mpegts_original_network_id", .help = "Set original_network_id field.",
     .offset = offsetof(MpegTsPriv, original_network_id), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 1},
     .min = 1, .max = 65535, .flags = kEnc},
    {.name = "mpegts_service_id", .help = "Set service_id field.", .offset = offsetof(MpegTsPriv, service_id),
     .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 1}, .min = 1, .max = 65535, .flags = kEnc},
    {.name = "mpegts_pmt_start_pid", .help = "Set the first pid of the PMT.",
     .offset = offsetof(MpegTsPriv, pmt_start_pid), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0x1000},
     .min = 0x0010, .max = 0x1F00, .flags = kEnc},
    {.name = "mpegts_start_pid", .help = "Set the first pid.", .offset = offsetof(MpegTsPriv, start_pid),
     .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0x0100}, .min = 0x0100, .max = 0x0F00, .flags = kEnc},
    {.name = "mpegts_m2ts_mode", .help = "Enable m2ts mode.", .offset = offsetof(MpegTsPriv, m2ts_mode),
     .type = MX_OPT_TYPE_INT, .default_val = {.dbl = -1}, .min = -1, .max = 1, .flags = kEnc},
    {.name = "muxrate", .help = nullptr, .offset = offsetof(MpegTsPriv, mux_rate), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 1}, .min = 0, .max = INT32_MAX, .flags = kEnc},
    {.name = "pes_payload_size", .help = "Minimum PES packet payload in bytes",
     .offset = offsetof(MpegTsPriv, pes_payload_size), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 2930},
     .min = 0, .max = INT32_MAX, .flags = kEnc},
    {.name = "mpegts_flags", .help = "MPEG-TS muxing flags", .offset = offsetof(MpegTsPriv, flags),
     .type = MX_OPT_TYPE_FLAGS, .default_val = {.dbl = 0}, .min = 0, .max = INT32_MAX, .flags = kEnc,
     .unit = "mpegts_flags"},
    {.name = "resend_headers", .help = "Reemit PAT/PMT before writing the next packet",
     .type = MX_OPT_TYPE_CONST, .default_val = {.dbl = kFlagResendHeaders}, .min = 0, .max = INT32_MAX,
     .flags = kEnc, .unit = "mpegts_flags"},
    {.name = "latm", .help = "Use LATM packetization for AAC", .type = MX_OPT_TYPE_CONST,
     .default_val = {.dbl = kFlagLatm}, .min = 0, .max = INT32_MAX, .flags = kEnc, .unit = "mpegts_flags"},
    {.name = "resend_headers", .help = "Reemit PAT/PMT before writing the next packet",
     .offset = offsetof(MpegTsPriv, reemit_pat_pmt), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0},
     .min = 0, .max = 1, .flags = kEnc},
    {.name = "mpegts_copyts", .help = "dont offset dts/pts", .offset = offsetof(MpegTsPriv, copyts),
     .type = MX_OPT_TYPE_INT, .default_val = {.dbl = -1}, .min = -1, .max = 1, .flags = kEnc},
    {},
};

constexpr MxClass kMpegTsClass = {
    .class_name = "MPEGTS muxer",
    .item_name = mx_default_item_name,
    .options = kMpegTsOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

} // namespace
} // namespace kv

// The flush flag goes with the null-packet branch in TsMuxer::write_packet. Unlike the ADTS and
// LATM muxers, this one does not declare MXFMT_NOTIMESTAMPS, as its PCR and PES fields are built
// from timestamps.
extern constinit const MxOutputFormat kv_mpegts_muxer = {
    .name = "mpegts",
    .long_name = "MPEG-2 transport stream format",
    .mime_type = "video/x-mpegts",
    .extensions = "ts,m2t,m2ts,mts",
    .audio_codec = MX_CODEC_ID_MP2,
    .video_codec = MX_CODEC_ID_MPEG2VIDEO,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_ALLOW_FLUSH,
    .priv_class = &kv::kMpegTsClass,
    .priv_data_size = sizeof(kv::MpegTsPriv),
    .write_header = kv::mpegts_write_header,
    .write_packet = kv::mpegts_write_packet,
    .write_trailer = kv::mpegts_write_trailer,
    .deinit = kv::mpegts_deinit,
};
