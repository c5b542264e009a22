// The transport stream muxer and the ADTS and LATM writers: tables, PES
// packets, PCRs in both rate modes, m2ts arrival timestamps, H.264 and AAC
// framing and the refusals, read back by the checker in ts_checker.h and by
// the project's own ADTS and H.264 parsers; x264 and vo-aacenc make the
// streams.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parsers/adts_header.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mux.h"
#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "parser_media.h"
#include "riff/riff_fixture.h"
#include "ts_checker.h"

namespace {

using kvtest::Bytes;
using kvtest::TsInfo;

// Log lines at info level or worse, for the message checks.
std::string g_log;
// Installed by mux() as the library's log callback. Larger level values mean more detail here, so
// anything beyond info is dropped before formatting. Each call appends to g_log, so a test can
// search one string for messages printed in several pieces.
void capture_log(void *, int level, const char *fmt, va_list vl)
{
    if (level > MX_LOG_INFO)
        return;
    // vsnprintf cuts a message at 1023 characters and still terminates it, so an expected text has
    // to lie within that length.
    char line[1024];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}

// One stream of a job. The defaults describe H.264 video, which is why a bare {} in a stream list
// stands for the video stream. sample_rate and frame_size are copied for every type but video,
// subtitles included; id 0 leaves the PID to the muxer, which then counts up from its start PID by
// stream index.
struct StreamSpec {
    MxMediaType type = MXMEDIA_TYPE_VIDEO;
    MxCodecID codec = MX_CODEC_ID_H264;
    int id = 0;
    int sample_rate = 48000;
    int frame_size = 1152;
    Bytes extradata;
    std::string language;
    int disposition = 0;
};

// One packet to feed to the muxer. The tests also fill it by position as stream, data, pts, dts,
// key, so the order of the fields matters.
struct Pkt {
    int stream = 0;
    Bytes data;
    int64_t pts = MX_NOPTS_VALUE, dts = MX_NOPTS_VALUE; // 90 kHz
    bool key = false;
};

// What one run of mux() gives back. Tests check header and packets before they read out, since out
// holds whatever reached the buffer even when a packet was refused.
struct MuxResult {
    int header = 0; // result of the header
    int packets = 0; // first failing packet result, else 0
    int trailer = 0;
    Bytes out;
    std::string log;
};

// Input of one mux() run. mux() takes it by const reference and changes nothing in it, so a test
// can alter one field and run the same job again for comparison.
struct MuxJob {
    std::vector<StreamSpec> streams;
    std::vector<Pkt> packets;
    std::vector<std::pair<std::string, std::string>> options, metadata;
    std::string filename = "out.ts";
    int max_delay = 700000;
    bool direct = false; // call the muxer's write_packet, past the core's checks
    int datagram_size = 0; // write into datagrams of this size (each stored after its 4-byte length)
    // Called with the context and the packet index just before that packet is built, so a test can
    // change muxer options in the middle of a stream. Left empty, it is skipped.
    std::function<void(MxFormatContext *, size_t)> before_packet;
};

// Runs a whole job through the mpegts muxer into memory: set up the context and streams, write the
// header, the packets and the trailer, then collect the bytes and the log. Failures come back in
// the result rather than as test assertions, because several tests expect them.
MuxResult mux(const MuxJob &job)
{
    // Registration comes first because the muxer is looked up by its name below.
    mx_register_all();
    MuxResult r;
    // g_log is shared by all runs in the process; without the reset a message of an earlier run
    // could satisfy a later check.
    g_log.clear();
    mx_log_set_callback(capture_log);
    MxFormatContext *s = nullptr;
    r.header = mxformat_alloc_output_context2(&s, nullptr, "mpegts", job.filename.c_str());
    if (r.header < 0) {
        // The early return has to restore the default callback too, or later library messages
        // would keep going into g_log.
        mx_log_set_callback(mx_log_default_callback);
        return r;
    }
    // The delay is in microseconds: the default 700000 is 0.7 s, or 63000 ticks at 90 kHz, a
    // number that returns in the timestamp checks below.
    s->max_delay = job.max_delay;
    for (const StreamSpec &spec : job.streams) {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->id = spec.id;
        st->disposition = spec.disposition;
        MxCodecContext *c = st->codec;
        c->codec_type = spec.type;
        c->codec_id = spec.codec;
        if (spec.type == MXMEDIA_TYPE_VIDEO) {
            c->width = 64;
            c->height = 48;
            c->time_base = {1, 25};
        } else {
            c->sample_rate = spec.sample_rate;
            c->channels = 2;
            c->frame_size = spec.frame_size;
        }
        if (!spec.extradata.empty()) {
            // The buffer is allocated with zeroed padding behind the data, so that a bit reader
            // running slightly past the end stays inside it. extradata_size counts the real bytes
            // alone.
            c->extradata = static_cast<uint8_t *>(mx_mallocz(spec.extradata.size() + MX_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(c->extradata, spec.extradata.data(), spec.extradata.size());
            c->extradata_size = static_cast<int>(spec.extradata.size());
        }
        if (!spec.language.empty())
            mx_dict_set(&st->metadata, "language", spec.language.c_str(), 0);
    }
    for (const auto &[k, v] : job.metadata)
        mx_dict_set(&s->metadata, k.c_str(), v.c_str(), 0);
    if (job.datagram_size)
        kvio_open_dyn_packet_buf(&s->pb, job.datagram_size);
    else
        mxio_open_dyn_buf(&s->pb);
    MxDictionary *opts = nullptr;
    for (const auto &[k, v] : job.options)
        mx_dict_set(&opts, k.c_str(), v.c_str(), 0);
    // The options go in by address and the dictionary is freed here whatever the result, so a
    // refused header leaks nothing.
    r.header = mxformat_write_header(s, &opts);
    mx_dict_free(&opts);
    if (r.header >= 0) {
        for (size_t i = 0; i < job.packets.size(); i++) {
            const Pkt &p = job.packets[i];
            if (job.before_packet)
                job.before_packet(s, i);
            MxPacket pkt;
            mx_new_packet(&pkt, static_cast<int>(p.data.size()));
            if (!p.data.empty())
                std::memcpy(pkt.data, p.data.data(), p.data.size());
            pkt.stream_index = p.stream;
            pkt.pts = p.pts;
            pkt.dts = p.dts;
            if (p.key)
                pkt.flags |= MX_PKT_FLAG_KEY;
            // The direct call hands the packet to the muxer as it is. The normal path goes through
            // mx_write_frame, whose own checks would get in the way of the tests for the muxer's
            // refusals.
            const int ret = job.direct ? s->oformat->write_packet(s, &pkt) : mx_write_frame(s, &pkt);
            mx_free_packet(&pkt);
            // The first refusal ends the loop and is the one reported. The trailer below still
            // runs, so audio the muxer had buffered before the failure gets its chance to be
            // written.
            if (ret < 0) {
                r.packets = ret;
                break;
            }
        }
        r.trailer = mx_write_trailer(s);
    }
    uint8_t *bytes = nullptr;
    // Closing the dynamic buffer hands its bytes over to the caller, who frees them with mx_free.
    // It also runs after a failed header, so out shows whether anything was written by then.
    const int size = mxio_close_dyn_buf(s->pb, &bytes);
    // The I/O context is gone after the close, so the pointer is cleared before the format context
    // is freed.
    s->pb = nullptr;
    if (size > 0)
        r.out.assign(bytes, bytes + size);
    mx_free(bytes);
    mxformat_free_context(s);
    mx_log_set_callback(mx_log_default_callback);
    // Copied last, so the log also covers the trailer and the freeing of the context.
    r.log = g_log;
    return r;
}

// Synthetic MPEG audio frames: 1152 samples at 48 kHz are 2160 ticks.
std::vector<Pkt> mp2_frames(int stream, int count, size_t size, int64_t start = 0, int64_t step = 2160)
{
    // size has to be at least 2, as the first two bytes are overwritten with the start of a frame
    // header.
    std::vector<Pkt> out;
    for (int i = 0; i < count; i++) {
        Pkt p;
        p.stream = stream;
        // Each frame is filled with its own index, so a lost, repeated or swapped frame shows up
        // when the payloads are compared.
        p.data.assign(size, static_cast<uint8_t>(i));
        p.data[0] = 0xFF;
        p.data[1] = 0xFD;
        // With the default step of 2160 (1152 / 48000 x 90000) the frames follow each other
        // without gaps; other steps let a test squeeze them together.
        p.pts = p.dts = start + i * step;
        p.key = true;
        out.push_back(p);
    }
    return out;
}

// Annex B H.264 from x264 with pts and dts in 90 kHz (25 frames/s, B-frames).
std::vector<Pkt> h264_packets(int stream, const kvtest::H264Stream &h)
{
    std::vector<Pkt> out;
    // x264 reorders by two frames here: dts runs two frames behind.
    for (size_t i = 0; i < h.frames.size(); i++) {
        Pkt p;
        p.stream = stream;
        p.data = h.frames[i].data;
        // 90000 / 25 gives 3600 ticks per frame. Every frame gets the same two-frame distance
        // between dts and pts, so the two always differ and both end up in the PES header.
        p.dts = static_cast<int64_t>(i) * 3600;
        p.pts = p.dts + 2 * 3600;
        p.key = h.frames[i].key;
        out.push_back(p);
    }
    return out;
}

// Merges two packet lists into decoding order, as the muxer is to receive them. The sort is
// stable, so on equal dts the packets of a go first: video at 0 and 3600 with audio at 0, 2160 and
// 4320 gives V0 A0 A1 V1 A2.
std::vector<Pkt> interleave(std::vector<Pkt> a, const std::vector<Pkt> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const Pkt &x, const Pkt &y) { return x.dts < y.dts; });
    return a;
}

// Both streams are encoded once, on the first call, and kept for the life of the process. The
// returned reference therefore stays valid, and the tests sharing a stream compare against
// identical bytes. Each has 30 frames with a key frame every 10, one without and one with access
// unit delimiters.
const kvtest::H264Stream &x264_stream(bool aud)
{
    static const kvtest::H264Stream plain = kvtest::encode_h264(30, 10, true, false);
    static const kvtest::H264Stream with_aud = kvtest::encode_h264(30, 10, true, true);
    return aud ? with_aud : plain;
}

// Checks what a video and an audio stream get when no option is set: identifiers, names, PIDs,
// stream types and the order of the tables.
TEST(MpegTsTables, DefaultsAndCrcs)
{
    MuxJob job;
    // The middle code has two letters and has to be dropped, while the valid codes on both sides
    // of it survive.
    job.streams = {{}, {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2, .language = "fra,xx,deu"}};
    job.packets = interleave(h264_packets(0, x264_stream(false)), mp2_frames(1, 20, 300));
    const MuxResult r = mux(job);
    ASSERT_EQ(r.header, 0) << r.log;
    ASSERT_EQ(r.packets, 0) << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    EXPECT_EQ(ts.tsid, 1);
    EXPECT_EQ(ts.service_id, 1);
    EXPECT_EQ(ts.pmt_pid, 4096);
    EXPECT_EQ(ts.onid, 1);
    EXPECT_EQ(ts.provider, "Korvid");
    EXPECT_EQ(ts.service, "Service01");
    EXPECT_EQ(ts.pcr_pid, 256); // the video
    ASSERT_EQ(ts.es.size(), 2u);
    EXPECT_EQ(ts.es[0].type, 0x1B);
    EXPECT_EQ(ts.es[0].pid, 256);
    EXPECT_EQ(ts.es[1].type, 0x03);
    EXPECT_EQ(ts.es[1].pid, 257);
    // ISO 639 descriptor: the two 3-letter codes, audio type 0.
    EXPECT_EQ(ts.es[1].descriptors, (Bytes{0x0A, 8, 'f', 'r', 'a', 0, 'd', 'e', 'u', 0}));
    // The first packets are SDT, PAT, PMT in that order.
    ASSERT_GE(ts.pid_of_packet.size(), 3u);
    EXPECT_EQ(ts.pid_of_packet[0], 0x11);
    EXPECT_EQ(ts.pid_of_packet[1], 0);
    EXPECT_EQ(ts.pid_of_packet[2], 4096);
    for (const kvtest::TsSection &sec : ts.sections)
        EXPECT_TRUE(sec.crc_ok);
    // The period of 2 belongs to the video, which carries the PCR: 25 frames a second over 10 PCRs
    // a second, rounded down. The audio alone would give 4, as VariableRatePcrPeriodOfAudio shows.
    EXPECT_NE(r.log.find("muxrate VBR, pcr every 2 pkts, sdt every 200, pat/pmt every 40 pkts\n"), std::string::npos)
        << r.log;
}

// Every identifier is set by option here, in decimal and in hexadecimal. Only the first stream
// gets packets, yet all three have to appear in the PMT, as it is built from the streams and not
// from their data.
TEST(MpegTsTables, OptionsNamesAndLanguages)
{
    MuxJob job;
    // The name is 254 + 2 + 4 = 260 bytes. A plain cut at 255 bytes would keep the first half of
    // the two-byte character and leave invalid UTF-8.
    const std::string long_name = std::string(254, 'a') + "\xC3\xA9" + "tail"; // é straddles byte 255
    job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2, .id = 0x31, .language = "eng",
                    .disposition = MX_DISPOSITION_HEARING_IMPAIRED},
                   {.type = MXMEDIA_TYPE_SUBTITLE, .codec = MX_CODEC_ID_DVB_SUBTITLE, .extradata = {0, 2, 0, 3},
                    .language = "nor"},
                   {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_EAC3, .language = "x"}};
    job.options = {{"mpegts_transport_stream_id", "77"}, {"mpegts_original_network_id", "99"},
                   {"mpegts_service_id", "1234"}, {"mpegts_pmt_start_pid", "0x40"}, {"mpegts_start_pid", "0x200"}};
    job.metadata = {{"service_name", long_name}, {"service_provider", "Prov"}};
    job.packets = mp2_frames(0, 5, 200);
    const MuxResult r = mux(job);
    ASSERT_EQ(r.header, 0) << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    EXPECT_EQ(ts.tsid, 77);
    EXPECT_EQ(ts.onid, 99);
    EXPECT_EQ(ts.service_id, 1234);
    EXPECT_EQ(ts.pmt_pid, 0x40);
    EXPECT_EQ(ts.pcr_pid, 0x31); // no video: the first stream
    EXPECT_EQ(ts.provider, "Prov");
    EXPECT_EQ(ts.service, std::string(254, 'a')); // cut before the two-byte character
    ASSERT_EQ(ts.es.size(), 3u);
    EXPECT_EQ(ts.es[0].pid, 0x31);
    // Length 4 is one language code plus the audio type byte, which is 2 for hearing impaired
    // instead of the 0 of the defaults test.
    EXPECT_EQ(ts.es[0].descriptors, (Bytes{0x0A, 4, 'e', 'n', 'g', 2}));
    // Start PID 0x200 plus stream index 1: the first stream uses up its index although its PID
    // came from its own id.
    EXPECT_EQ(ts.es[1].pid, 0x201);
    EXPECT_EQ(ts.es[1].type, 0x06);
    // The subtitling descriptor holds the language, the subtitling type 0x10 and two 16-bit page
    // ids. The four bytes of extradata, pages 2 and 3, are carried over, which makes 3 + 1 + 2 + 2
    // = 8 bytes.
    EXPECT_EQ(ts.es[1].descriptors, (Bytes{0x59, 8, 'n', 'o', 'r', 0x10, 0, 2, 0, 3}));
    // Type 0x06 says no more than private data, so the descriptor is what tells a receiver the
    // codec.
    EXPECT_EQ(ts.es[2].type, 0x06);
    EXPECT_EQ(ts.es[2].descriptors, (Bytes{0x7A, 1, 0})); // no valid language code: no descriptor
}

// One codec and what the PMT and the PES header should say about it. flags is the value of
// mpegts_flags, or null to leave the option unset.
struct TypeCase {
    MxMediaType type;
    MxCodecID codec;
    const char *flags;
    int stream_type, stream_id;
    Bytes descriptors;
};

class MpegTsStreamTypes : public ::testing::TestWithParam<TypeCase> {};

// Muxes a single packet per codec and reads the stream type and descriptors from the PMT and the
// stream id from the PES header.
TEST_P(MpegTsStreamTypes, TypeAndStreamId)
{
    const TypeCase &c = GetParam();
    MuxJob job;
    job.streams = {{.type = c.type, .codec = c.codec}};
    if (c.flags)
        job.options = {{"mpegts_flags", c.flags}};
    Pkt p;
    // AAC without extradata is accepted only with an ADTS sync word in front, so its packet starts
    // with one. For the other codecs listed, 40 zero bytes pass. H.264 is not among them and would
    // need a start code here.
    p.data = c.codec == MX_CODEC_ID_AAC ? Bytes{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 1} : Bytes(40, 0);
    p.pts = p.dts = 0;
    p.key = true;
    job.packets = {p};
    const MuxResult r = mux(job);
    ASSERT_EQ(r.header, 0) << r.log;
    ASSERT_EQ(r.packets, 0) << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    ASSERT_EQ(ts.es.size(), 1u);
    EXPECT_EQ(ts.es[0].type, c.stream_type);
    EXPECT_EQ(ts.es[0].descriptors, c.descriptors);
    ASSERT_EQ(ts.pes.size(), 1u);
    EXPECT_EQ(ts.pes[0].stream_id, c.stream_id);
}

// Stream ids fall into groups: 0xE0 for video, 0xC0 for MPEG audio and AAC, 0xBD for private
// stream 1 and 0xFD for the extended id. The two AAC rows differ only in the latm flag, which
// moves the type from 0x0F to 0x11. Dirac and S302M add a registration descriptor, tag 0x05 with a
// four-letter identifier.
INSTANTIATE_TEST_SUITE_P(
    Codecs, MpegTsStreamTypes,
    ::testing::Values(TypeCase{MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO, nullptr, 0x02, 0xE0, {}},
                      TypeCase{MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG1VIDEO, nullptr, 0x02, 0xE0, {}},
                      TypeCase{MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4, nullptr, 0x10, 0xE0, {}},
                      TypeCase{MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_DIRAC, nullptr, 0xD1, 0xFD, {0x05, 4, 'd', 'r', 'a', 'c'}},
                      TypeCase{MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MJPEG, nullptr, 0x06, 0xE0, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP2, nullptr, 0x03, 0xC0, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3, nullptr, 0x03, 0xC0, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC, nullptr, 0x0F, 0xC0, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC, "latm", 0x11, 0xC0, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC_LATM, nullptr, 0x11, 0xC0, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3, nullptr, 0x81, 0xBD, {}},
                      TypeCase{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_S302M, nullptr, 0x06, 0xBD, {0x05, 4, 'B', 'S', 'S', 'D'}}));

// One header refusal. Each entry of ids becomes an MP2 stream with that id, and message is a part
// of the expected log. name ends up in the test name, so it has to be unique and made of letters,
// digits and underscores.
struct HeaderErrorCase {
    const char *name;
    std::vector<int> ids;
    std::vector<std::pair<std::string, std::string>> options;
    const char *message;
};

class MpegTsHeaderErrors : public ::testing::TestWithParam<HeaderErrorCase> {};

// No packets are needed: PID conflicts have to be found while the header is written, before any
// output depends on them.
TEST_P(MpegTsHeaderErrors, Refused)
{
    const HeaderErrorCase &c = GetParam();
    MuxJob job;
    for (int id : c.ids)
        job.streams.push_back({.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2, .id = id});
    job.options = c.options;
    const MuxResult r = mux(job);
    EXPECT_EQ(r.header, MXERROR(EINVAL));
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
}

// In "auto" the first two streams are numbered 256 and 257 by the muxer, and the third asks for
// 257 itself, so automatic PIDs count in the search for duplicates too. 4096 is the default PMT
// PID, 17 (0x11) that of the SDT, and 8191 (0x1FFF) is reserved for null packets.
INSTANTIATE_TEST_SUITE_P(
    Ids, MpegTsHeaderErrors,
    ::testing::Values(HeaderErrorCase{"same", {300, 300}, {}, "Duplicate stream id 300\n"},
                      HeaderErrorCase{"pmt", {4096}, {}, "Duplicate stream id 4096\n"},
                      HeaderErrorCase{"sdt", {17}, {}, "Duplicate stream id 17\n"},
                      HeaderErrorCase{"auto", {0, 0, 257}, {}, "Duplicate stream id 257\n"},
                      HeaderErrorCase{"null_pid", {8191}, {}, "Invalid stream id 8191, must be less than 8191\n"},
                      HeaderErrorCase{"pmt_on_sdt", {0}, {{"mpegts_pmt_start_pid", "17"}}, "PMT pid 17 is the pid of the SDT\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A PMT section is limited to 1024 bytes. Each stream takes 5 bytes of fixed fields, 2 of
// descriptor header and 10 x 4 of languages, 47 in all. 40 streams need 1880 bytes and are
// refused; 20 need 940, or 956 with the section's header and CRC, and fit.
TEST(MpegTsHeader, PmtOverSectionLimit)
{
    MuxJob job;
    // 40 streams with 10 languages each: 40 x 47 bytes of stream loop.
    for (int i = 0; i < 40; i++)
        job.streams.push_back(
            {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2, .language = "eng,fra,deu,ita,spa,por,nld,swe,nor,dan"});
    const MuxResult r = mux(job);
    EXPECT_EQ(r.header, MXERROR(EINVAL));
    EXPECT_NE(r.log.find("PMT too large for one section"), std::string::npos) << r.log;
    // 20 of them fit.
    job.streams.resize(20);
    EXPECT_EQ(mux(job).header, 0);
}

TEST(MpegTsHeader, BadAacConfig)
{
    // Object type 0; explicit SBR cut short; an escaped rate cut short;
    // 960-sample frames, which ADTS cannot signal.
    for (const Bytes &asc : {Bytes{0x00}, Bytes{0x2A, 0x10}, Bytes{0x17, 0x90}, Bytes{0x11, 0x94}}) {
        // The last configuration differs from the {0x11, 0x90} accepted in LatmFraming by a single
        // bit, the one that selects the shorter frame.
        MuxJob job;
        job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_AAC, .extradata = asc}};
        const MuxResult r = mux(job);
        // The result only has to be negative, since the reason and so the code may differ between
        // the cases. Each refusal has to leave a message, though.
        EXPECT_LT(r.header, 0) << r.log;
        EXPECT_FALSE(r.log.empty());
    }
}

// One packet the muxer has to refuse on a stream whose header is accepted. pts serves as the dts
// too.
struct PacketErrorCase {
    const char *name;
    StreamSpec stream;
    Bytes data;
    int64_t pts;
    int result;
    const char *message;
};

class MpegTsPacketErrors : public ::testing::TestWithParam<PacketErrorCase> {};

// A refused packet must leave no trace: the trailer that mux() writes after the failure must not
// bring out tables or buffered data either.
TEST_P(MpegTsPacketErrors, RefusedAndNothingWritten)
{
    const PacketErrorCase &c = GetParam();
    MuxJob job;
    job.streams = {c.stream};
    // The core would judge a packet without timestamps on its own, so the muxer is called directly
    // to reach its own check and message.
    job.direct = true;
    Pkt p;
    p.data = c.data;
    p.pts = c.pts;
    p.dts = c.pts;
    job.packets = {p};
    const MuxResult r = mux(job);
    ASSERT_EQ(r.header, 0) << r.log;
    EXPECT_EQ(r.packets, c.result);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    EXPECT_TRUE(r.out.empty()); // not even the tables
}

// Each case is valid but for one thing. "no_pts" carries a proper start code and delimiter, so
// only its timestamp can be at fault. "no_startcode" has a four-byte length of 5 in place of the
// start code. "aac_raw" is long enough but has neither sync word nor extradata. For "huge_pts",
// 2^60 ticks times 300 would no longer fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Packets, MpegTsPacketErrors,
    ::testing::Values(
        PacketErrorCase{"no_pts", {}, Bytes{0, 0, 0, 1, 9, 0xF0}, MX_NOPTS_VALUE, MXERROR_INVALIDDATA,
                        "first pts value must set\n"},
        PacketErrorCase{"no_startcode", {}, Bytes{0, 0, 0, 5, 0x65, 1, 2, 3, 4}, 0, MXERROR(EINVAL),
                        "H.264 bitstream malformed, no startcode found, use the h264_mp4toannexb bitstream filter "
                        "(-bsf h264_mp4toannexb)\n"},
        PacketErrorCase{"aac_short", {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_AAC}, Bytes{0x21}, 0,
                        MXERROR_INVALIDDATA, "AAC packet too short\n"},
        PacketErrorCase{"aac_raw", {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_AAC}, Bytes{0x21, 0x10, 5}, 0,
                        MXERROR_INVALIDDATA, "AAC bitstream not in ADTS format and extradata missing\n"},
        PacketErrorCase{"huge_pts", {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}, Bytes(10, 1),
                        INT64_C(1) << 60, MXERROR(EINVAL), "out of range"}),
    [](const auto &info) { return std::string(info.param.name); });

// Splits an Annex B buffer into NAL units (start codes dropped).
std::vector<Bytes> nal_units(const Bytes &b)
{
    std::vector<Bytes> out;
    // start is the first byte of the unit being read, and npos means that no start code has been
    // seen yet. Bytes in front of the first start code are thus dropped, and a buffer without one
    // gives an empty list.
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= b.size()) {
        // Looking for three bytes finds the four-byte start code as well, one position later. In
        // 00 00 00 01 09 F0 00 00 01 65 the matches are at 1 and 6, which gives the units 09 F0
        // and 65.
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // Zeros in front of a start code are its own leading zero or padding. A NAL unit
                // cannot end in a zero byte, so removing them takes nothing from the unit.
                while (end > start && b[end - 1] == 0)
                    end--;
                out.emplace_back(b.begin() + static_cast<ptrdiff_t>(start), b.begin() + static_cast<ptrdiff_t>(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != std::string::npos)
        out.emplace_back(b.begin() + static_cast<ptrdiff_t>(start), b.end());
    return out;
}

// Muxes the same pictures with and without delimiters. Frames lacking one get it inserted, and
// frames that have one come through byte for byte, so both runs end with exactly one per frame.
TEST(MpegTsH264, DelimitersOnlyWhereMissing)
{
    for (const bool aud : {false, true}) {
        SCOPED_TRACE(aud ? "with delimiters" : "without delimiters");
        const kvtest::H264Stream &h = x264_stream(aud);
        MuxJob job;
        job.streams = {{}};
        job.packets = h264_packets(0, h);
        const MuxResult r = mux(job);
        ASSERT_EQ(r.packets, 0) << r.log;
        const TsInfo ts = kvtest::check_ts(r.out);
        ASSERT_EQ(ts.error, "");
        const auto pes = ts.pes_of(256);
        ASSERT_EQ(pes.size(), h.frames.size());
        for (size_t i = 0; i < pes.size(); i++) {
            Bytes want = h.frames[i].data;
            // The muxer's insertion, a four-byte start code and a two-byte delimiter unit, is
            // repeated on the expected data so that whole payloads can be compared.
            if (!aud)
                want.insert(want.begin(), {0, 0, 0, 1, 9, 0xF0});
            ASSERT_EQ(pes[i]->payload, want) << "frame " << i;
            EXPECT_EQ(pes[i]->stream_id, 0xE0);
            // The length counts what follows it: 3 bytes of flags and header length, 10 for PTS
            // and DTS, then the payload. Beyond 16 bits the field is 0, which the standard allows
            // for video.
            EXPECT_EQ(pes[i]->length, 0 + (pes[i]->payload.size() + 13 <= 0xFFFF ? int(pes[i]->payload.size()) + 13 : 0));
            EXPECT_EQ(pes[i]->random_access, h.frames[i].key);
            // Shifted by twice the maximum delay (0.7 s).
            EXPECT_EQ(pes[i]->dts, static_cast<int64_t>(i) * 3600 + 126000);
            // The shift applies to pts and dts alike, so the distance of 7200 set in h264_packets
            // survives it.
            EXPECT_EQ(pes[i]->pts, pes[i]->dts + 7200);
        }
        // The NAL units are those of x264, with one delimiter per frame.
        const std::vector<Bytes> nals = nal_units(ts.es_bytes(256));
        int delimiters = 0;
        // The low five bits of the first byte are the NAL unit type, and 9 is the access unit
        // delimiter.
        for (const Bytes &n : nals)
            delimiters += (n[0] & 0x1F) == 9;
        EXPECT_EQ(delimiters, static_cast<int>(h.frames.size()));
    }
}

// A receiver can start at a key frame only if it knows the tables, so PAT and PMT have to come
// directly in front of each one, whatever the regular table period says.
TEST(MpegTsH264, TablesBeforeKeyFrameAfterOtherPictures)
{
    const kvtest::H264Stream &h = x264_stream(true);
    MuxJob job;
    job.streams = {{}};
    job.packets = h264_packets(0, h);
    const MuxResult r = mux(job);
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    int checked = 0;
    for (const kvtest::TsPes *p : ts.pes_of(256)) {
        // The check looks at the packets before the PES, so one starting earlier than packet 3 is
        // passed over. The first key frame starts right after SDT, PAT and PMT, at packet 3, and
        // is still counted.
        if (!p->random_access || p->packet < 3)
            continue;
        // PAT then PMT right before the key frame.
        EXPECT_EQ(ts.pid_of_packet[p->packet - 2], 0);
        EXPECT_EQ(ts.pid_of_packet[p->packet - 1], 4096);
        checked++;
    }
    EXPECT_EQ(checked, 3); // key frames 0, 10 and 20
    // A PCR on every key frame and PCRs rising.
    for (size_t i = 1; i < ts.pcrs.size(); i++)
        EXPECT_GT(ts.pcrs[i].value, ts.pcrs[i - 1].value);
}

// Sets resend_headers after two packets, once through the flags option and once through the older
// option of its own, and expects the tables again in both cases.
TEST(MpegTsH264, ResendHeaders)
{
    for (const char *name : {"mpegts_flags", "resend_headers"}) {
        MuxJob job;
        job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
        // 3000 bytes are above the 2930 that a group may hold, so no frame shares a PES with its
        // neighbour and PES number i is packet number i.
        job.packets = mp2_frames(0, 3, 3000); // one PES of 17 packets each
        // The option goes to the muxer's private data while it is running, as an application would
        // do it between two packets.
        job.before_packet = [&](MxFormatContext *s, size_t i) {
            if (i == 2)
                mx_opt_set(s->priv_data, name, std::string(name) == "mpegts_flags" ? "resend_headers" : "1", 0);
        };
        const MuxResult r = mux(job);
        ASSERT_EQ(r.packets, 0) << r.log;
        const TsInfo ts = kvtest::check_ts(r.out);
        ASSERT_EQ(ts.error, "");
        // SDT, PAT and PMT before the first and the third PES.
        const auto pes = ts.pes_of(256);
        ASSERT_EQ(pes.size(), 3u);
        for (const size_t i : {size_t{0}, size_t{2}}) {
            // The indices are unsigned; without this guard the subtractions below could wrap and
            // read far outside the vector.
            ASSERT_GE(pes[i]->packet, 3u);
            EXPECT_EQ(ts.pid_of_packet[pes[i]->packet - 3], 0x11) << name;
            EXPECT_EQ(ts.pid_of_packet[pes[i]->packet - 2], 0) << name;
            EXPECT_EQ(ts.pid_of_packet[pes[i]->packet - 1], 4096) << name;
        }
        // Compares two conditions: the deprecation message has to appear for the older spelling
        // and has to be absent for the flag.
        EXPECT_EQ(r.log.find("resend_headers option is deprecated, use -mpegts_flags resend_headers\n") !=
                      std::string::npos,
                  std::string(name) == "resend_headers")
            << r.log;
    }
}

// Small audio frames share a PES to save headers. The limit is 16 packets of 184 bytes less a
// 14-byte PES header, 2944 - 14 = 2930. Seven frames of 384 bytes make 2688, and an eighth would
// make 3072.
TEST(MpegTsAudio, GroupedUpToPayloadSize)
{
    MuxJob job;
    job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
    job.packets = mp2_frames(0, 40, 384); // 7 frames fit in 2930 bytes
    job.max_delay = 700000;
    const MuxResult r = mux(job);
    ASSERT_EQ(r.packets, 0) << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    const auto pes = ts.pes_of(256);
    ASSERT_EQ(pes.size(), 6u); // 5 x 7 frames, then 5
    Bytes all;
    for (size_t i = 0; i < pes.size(); i++) {
        EXPECT_LE(pes[i]->payload.size(), 2930u);
        EXPECT_EQ(pes[i]->payload.size(), (i < 5 ? 7u : 5u) * 384);
        EXPECT_EQ(pes[i]->pts, static_cast<int64_t>(i) * 7 * 2160 + 126000); // of the first frame
        // 3 bytes of flags and header length plus 5 for the PTS. Audio has equal pts and dts, so
        // no DTS is written, unlike the 13 bytes of the video case.
        EXPECT_EQ(pes[i]->length, static_cast<int>(pes[i]->payload.size()) + 8);
        all.insert(all.end(), pes[i]->payload.begin(), pes[i]->payload.end());
    }
    Bytes want;
    for (const Pkt &p : job.packets)
        want.insert(want.end(), p.data.begin(), p.data.end());
    // Joined again, the groups have to equal the input, so grouping may neither lose nor reorder a
    // frame.
    EXPECT_EQ(all, want);
    // A PCR comes with every group start, 168 ms apart.
    EXPECT_EQ(pes[1]->packet - pes[0]->packet, 15u); // 2688 + 14 + 8 bytes

    // The maximum delay bounds a group: with 10 ms every frame goes alone
    // (45 ms apart).
    job.max_delay = 10000;
    const TsInfo tight = kvtest::check_ts(mux(job).out);
    EXPECT_EQ(tight.pes_of(256).size(), 40u);

    // The payload size option, rounded to whole packets: 1000 -> 1090.
    job.max_delay = 700000;
    // 1000 bytes and the 14-byte header need six packets, 6 x 184 = 1104, and 1104 - 14 leaves
    // 1090 for the payload. Two frames of 384 bytes fit into that, a third would not.
    job.options = {{"pes_payload_size", "1000"}};
    const TsInfo small = kvtest::check_ts(mux(job).out);
    for (const kvtest::TsPes *p : small.pes_of(256))
        EXPECT_LE(p->payload.size(), 1090u);
    EXPECT_EQ(small.pes_of(256).front()->payload.size(), 2u * 384);
}

// Output cut into datagrams, as udp://...?pkt_size=1316 does: every datagram
// but the last holds seven whole packets, and together they are the bytes
// of a file output.
TEST(MpegTsOutput, DatagramsAreFilled)
{
    MuxJob job;
    job.streams = {StreamSpec{}, StreamSpec{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
    job.packets = interleave(h264_packets(0, x264_stream(true)), mp2_frames(1, 40, 384));
    const MuxResult file = mux(job);
    ASSERT_EQ(file.header, 0);
    ASSERT_EQ(file.packets, 0);
    // Only the way of writing changes between the two runs, so any difference in the joined bytes
    // comes from the cutting.
    job.datagram_size = 1316;
    const MuxResult udp = mux(job);
    ASSERT_EQ(udp.packets, 0);
    Bytes joined;
    std::vector<size_t> sizes;
    for (size_t pos = 0; pos + 4 <= udp.out.size();) {
        // The length in front of each datagram is big-endian.
        const size_t n = (size_t{udp.out[pos]} << 24) | (size_t{udp.out[pos + 1]} << 16) |
                         (size_t{udp.out[pos + 2]} << 8) | udp.out[pos + 3];
        // An incomplete datagram ends the test here, before the iterators below could run past the
        // buffer.
        ASSERT_LE(pos + 4 + n, udp.out.size());
        sizes.push_back(n);
        joined.insert(joined.end(), udp.out.begin() + static_cast<long>(pos) + 4,
                      udp.out.begin() + static_cast<long>(pos + 4 + n));
        pos += 4 + n;
    }
    // With just a few datagrams the size check would prove little, so a minimum is asked for
    // first.
    ASSERT_GT(sizes.size(), 10u);
    // i + 1 < size leaves out the last datagram, which holds the rest and only has to be a whole
    // number of packets.
    for (size_t i = 0; i + 1 < sizes.size(); i++)
        ASSERT_EQ(sizes[i], 1316u) << "datagram " << i;
    EXPECT_EQ(sizes.back() % 188, 0u);
    EXPECT_EQ(joined, file.out);
}

// Works without mux() because it has to stop after the flush: a trailer would write the buffered
// audio too and hide a flush that did nothing.
TEST(MpegTsAudio, FlushWritesBufferedAudio)
{
    mx_register_all();
    MxFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, "mpegts", "x.ts"), 0);
    s->max_delay = 700000;
    // No log callback is installed here, so the level is lowered to keep the muxer's info lines
    // off the console. It is set back after the flush.
    mx_log_set_level(MX_LOG_ERROR);
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = MX_CODEC_ID_MP2;
    st->codec->sample_rate = 48000;
    st->codec->channels = 2;
    st->codec->frame_size = 1152;
    mxio_open_dyn_buf(&s->pb);
    ASSERT_EQ(mxformat_write_header(s, nullptr), 0);
    for (int i = 0; i < 3; i++) {
        MxPacket pkt;
        mx_new_packet(&pkt, 100);
        pkt.pts = pkt.dts = i * 2160;
        ASSERT_EQ(mx_write_frame(s, &pkt), 0);
        mx_free_packet(&pkt);
    }
    // The three frames wait for more; a flush writes them as one PES.
    EXPECT_EQ(mx_write_frame(s, nullptr), 1);
    mx_log_set_level(MX_LOG_INFO);
    uint8_t *bytes = nullptr;
    const int size = mxio_close_dyn_buf(s->pb, &bytes);
    s->pb = nullptr;
    const Bytes out(bytes, bytes + size);
    mx_free(bytes);
    mxformat_free_context(s);
    const TsInfo ts = kvtest::check_ts(out);
    ASSERT_EQ(ts.error, "");
    ASSERT_EQ(ts.pes.size(), 1u);
    EXPECT_EQ(ts.pes[0].payload.size(), 300u);
}

// With mpegts_copyts the timestamps pass through without the shift of 126000 ticks seen in the
// other tests. A subtitle packet also shows the private stream header.
TEST(MpegTsAudio, CopytsAndSubtitles)
{
    MuxJob job;
    job.streams = {{.type = MXMEDIA_TYPE_SUBTITLE, .codec = MX_CODEC_ID_DVB_SUBTITLE}};
    job.options = {{"mpegts_copyts", "1"}};
    job.packets = {{0, Bytes{0x0F, 0x10, 0, 1}, 90000, 90000, true}};
    const TsInfo ts = kvtest::check_ts(mux(job).out);
    ASSERT_EQ(ts.error, "");
    ASSERT_EQ(ts.pes.size(), 1u);
    const kvtest::TsPes &p = ts.pes[0];
    EXPECT_EQ(p.pts, 90000); // not shifted
    EXPECT_EQ(p.dts, -1);    // PTS only when they are equal
    EXPECT_EQ(p.stream_id, 0xBD);
    EXPECT_TRUE(p.data_alignment);
    // The data identifier of DVB subtitles ends the header, counted in the length.
    EXPECT_EQ(p.payload, (Bytes{0x20, 0x0F, 0x10, 0, 1}));
    // 3 bytes of flags and header length, 5 of PTS, and the payload of 5, which is the data
    // identifier and the four bytes put in.
    EXPECT_EQ(p.length, 3 + 5 + 5);
}

// The two ends of the option's range, where rounding up to whole packets is most likely to go
// wrong. How the frames are grouped is left open; all 15000 bytes have to arrive.
TEST(MpegTsAudio, ExtremePayloadSizes)
{
    for (const char *size : {"0", "2147483647"}) {
        MuxJob job;
        job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
        job.options = {{"pes_payload_size", size}};
        job.packets = mp2_frames(0, 30, 500);
        const MuxResult r = mux(job);
        ASSERT_EQ(r.packets, 0) << r.log;
        const TsInfo ts = kvtest::check_ts(r.out);
        EXPECT_EQ(ts.error, "");
        EXPECT_EQ(ts.es_bytes(256).size(), 30u * 500) << size;
    }
}

// Raw AAC frames with extradata have to leave with an ADTS header each, while frames that already
// have one are left alone.
TEST(MpegTsAac, RawFramesGetAdtsHeaders)
{
    // The same settings are encoded twice, raw and with ADTS, so frame i of one list corresponds
    // to frame i of the other.
    const std::vector<Bytes> raw = kvtest::encode_aac(44100, 2, 20, false);
    const std::vector<Bytes> adts = kvtest::encode_aac(44100, 2, 20, true);
    ASSERT_EQ(raw.size(), adts.size());
    MuxJob job;
    // AAC-LC, 44.1 kHz, stereo.
    job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_AAC, .sample_rate = 44100, .frame_size = 1024,
                    .extradata = {0x12, 0x10}}};
    // 1024 samples at 44.1 kHz last 2089.8 ticks, rounded to 2090.
    for (size_t i = 0; i < raw.size(); i++)
        job.packets.push_back({0, raw[i], static_cast<int64_t>(i) * 2090, static_cast<int64_t>(i) * 2090, true});
    const MuxResult r = mux(job);
    ASSERT_EQ(r.packets, 0) << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    const Bytes es = ts.es_bytes(256);
    // Every frame behind a header our ADTS parser reads as LC 44.1 kHz
    // stereo; the frames themselves are vo-aacenc's.
    size_t pos = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        KvAdtsHeader h;
        // The parser returns the header's size, 7 bytes for a header without CRC. pos has to stand
        // exactly on a header each time, so a wrong frame_length shows at the next frame at the
        // latest.
        ASSERT_EQ(kv_adts_header_parse(es.data() + pos, es.size() - pos, &h), 7) << "frame " << i;
        EXPECT_EQ(h.object_type, 2);
        EXPECT_EQ(h.sample_rate, 44100);
        EXPECT_EQ(h.chan_config, 2);
        ASSERT_EQ(static_cast<size_t>(h.frame_length), raw[i].size() + 7);
        EXPECT_TRUE(std::equal(raw[i].begin(), raw[i].end(), es.begin() + static_cast<ptrdiff_t>(pos + 7)));
        pos += static_cast<size_t>(h.frame_length);
    }
    EXPECT_EQ(pos, es.size());
    // The outside check runs only where mediainfo is available.
    if (kvtest::require_tool("mediainfo")) {
        const std::string file = kvtest::temp_path("adts.ts");
        kvtest::write_file(file, r.out);
        EXPECT_EQ(kvtest::capture("mediainfo --Inform='Audio;%Format%|%MuxingMode%|%SamplingRate%|%Channels%' " + file),
                  "AAC|ADTS|44100|2\n");
        std::remove(file.c_str());
    }

    // ADTS input passes unchanged.
    job.packets.clear();
    for (size_t i = 0; i < adts.size(); i++)
        job.packets.push_back({0, adts[i], static_cast<int64_t>(i) * 2090, static_cast<int64_t>(i) * 2090, true});
    // The extradata is still set in this run, so the muxer has to tell ADTS input from raw frames
    // by the packets themselves.
    const TsInfo passed = kvtest::check_ts(mux(job).out);
    EXPECT_EQ(passed.es_bytes(256), kvtest::concat(adts));
}

// Takes the LATM stream apart bit by bit, independently of the project's own code, and compares
// every frame with the encoder's output.
TEST(MpegTsAac, LatmFraming)
{
    const std::vector<Bytes> raw = kvtest::encode_aac(48000, 2, 25, false);
    MuxJob job;
    job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_AAC, .sample_rate = 48000, .frame_size = 1024,
                    .extradata = {0x11, 0x90}}};
    job.options = {{"mpegts_flags", "latm"}};
    for (size_t i = 0; i < raw.size(); i++)
        job.packets.push_back({0, raw[i], static_cast<int64_t>(i) * 1920, static_cast<int64_t>(i) * 1920, true});
    const MuxResult r = mux(job);
    ASSERT_EQ(r.packets, 0) << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    EXPECT_EQ(ts.es[0].type, 0x11);
    const Bytes es = ts.es_bytes(256);
    // AudioSyncStream: 0x2B7 and a 13-bit length per frame; the config (two
    // bytes of ASC at bit 15 of the element) with frames 0 and 20.
    size_t pos = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        ASSERT_LE(pos + 3, es.size());
        // The sync word is 11 bits long, all of the first byte and the top three bits of the
        // second: 0x56 and 0xE0 give 0x2B0 + 7 = 0x2B7. The other five bits begin the length.
        ASSERT_EQ(es[pos] << 3 | es[pos + 1] >> 5, 0x2B7) << "frame " << i;
        const size_t len = static_cast<size_t>((es[pos + 1] & 0x1F) << 8 | es[pos + 2]);
        // The first bit of the element tells whether the previous configuration still applies. It
        // is clear on every 20th frame, so a receiver joining late finds a configuration before
        // long.
        const bool same_mux = es[pos + 3] & 0x80;
        EXPECT_EQ(same_mux, i % 20 != 0) << "frame " << i;
        // PayloadLengthInfo then the frame, after 1 bit (same mux) or
        // 1 + 15 + 16 + 13 bits of StreamMuxConfig.
        const size_t bit = same_mux ? 1 : 1 + 15 + 16 + 13;
        // Reads n bits, highest first, starting at bit at of the element behind the 3-byte header.
        // The frame does not start on a byte boundary, so plain byte access would not do.
        auto bits = [&](size_t at, int n) {
            uint32_t v = 0;
            for (int k = 0; k < n; k++) {
                const size_t b = (pos + 3) * 8 + at + static_cast<size_t>(k);
                v = v << 1 | ((es[b >> 3] >> (7 - (b & 7))) & 1u);
            }
            return v;
        };
        if (!same_mux) {
            EXPECT_EQ(bits(16, 16), 0x1190u); // the ASC
        }
        size_t at = bit, payload = 0;
        // The length is a sum of bytes that goes on as long as a byte is 255: 600 is stored as
        // 255, 255, 90, and 255 itself as 255, 0. t starts at 255 so that at least one byte is
        // read, and at ends on the first bit of the frame.
        for (uint32_t t = 255; t == 255; at += 8) {
            t = bits(at, 8);
            payload += t;
        }
        ASSERT_EQ(payload, raw[i].size());
        for (size_t k = 0; k < payload; k++)
            ASSERT_EQ(bits(at + 8 * k, 8), raw[i][k]) << "frame " << i << " byte " << k;
        pos += 3 + len;
    }
    EXPECT_EQ(pos, es.size());
    if (kvtest::require_tool("mediainfo")) {
        const std::string file = kvtest::temp_path("latm.ts");
        kvtest::write_file(file, r.out);
        EXPECT_EQ(kvtest::capture("mediainfo --Inform='Audio;%Format%|%MuxingMode%|%SamplingRate%|%Channels%' " + file),
                  "AAC|LATM|48000|2\n");
        std::remove(file.c_str());
    }
}

// At a variable rate the PCR period is counted in PES packets of the stream carrying it and aims
// at about ten a second.
TEST(MpegTsRate, VariableRatePcrPeriodOfAudio)
{
    MuxJob job;
    // 48000 / (10 x 1152) = 4 PES per PCR, and every PES is alone here.
    job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
    job.packets = mp2_frames(0, 16, 3000);
    job.max_delay = 0;
    const MuxResult r = mux(job);
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    EXPECT_NE(r.log.find("pcr every 4 pkts"), std::string::npos) << r.log;
    // 16 frames, each in a PES of its own, at one PCR per four PES give at least four.
    ASSERT_GE(ts.pcrs.size(), 4u);
    for (const kvtest::TsPcr &p : ts.pcrs)
        EXPECT_EQ(p.pid, 256);
    // VBR PCR: the dts less the maximum delay, here dts itself, x 300.
    EXPECT_EQ(ts.pcrs[0].value, 0);
    // Without a frame size the period comes from 512 samples, with a warning.
    job.streams[0].frame_size = 0;
    const MuxResult w = mux(job);
    EXPECT_NE(w.log.find("frame size not set\n"), std::string::npos);
    EXPECT_NE(w.log.find("pcr every 9 pkts"), std::string::npos) << w.log;
}

// At a constant rate time follows from the number of bytes written, so the test can work out each
// PCR from its position and check that every PES arrives within its window.
TEST(MpegTsRate, ConstantRate)
{
    MuxJob job;
    job.streams = {{}, {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
    job.packets = interleave(h264_packets(0, x264_stream(false)), mp2_frames(1, 25, 400));
    job.options = {{"muxrate", "2M"}};
    const MuxResult r = mux(job);
    ASSERT_EQ(r.packets, 0) << r.log;
    // At 2 Mb/s a packet of 1504 bits gives the periods, each rounded down: 20 ms are 26 packets,
    // 500 ms are 664 and 100 ms are 132.
    EXPECT_NE(r.log.find("muxrate 2000000, pcr every 26 pkts, sdt every 664, pat/pmt every 132 pkts\n"),
              std::string::npos)
        << r.log;
    const TsInfo ts = kvtest::check_ts(r.out);
    ASSERT_EQ(ts.error, "");
    EXPECT_GT(ts.null_packets, 100u); // 2 Mb/s is far above the content
    ASSERT_GT(ts.pcrs.size(), 20u);
    // The video does not always have data when a PCR is due, so at least one has to come in a
    // packet without payload.
    bool pcr_only = false;
    for (size_t i = 0; i < ts.pcrs.size(); i++) {
        const kvtest::TsPcr &p = ts.pcrs[i];
        EXPECT_EQ(p.pid, 256);
        pcr_only |= p.pcr_only;
        // The PCR is the position of its base's last byte at 2 Mb/s, from 0.7 s.
        const int64_t want = static_cast<int64_t>((p.byte + 11) * 8 * 27000000 / 2000000) + 18900000;
        EXPECT_EQ(p.value, want) << "PCR " << i;
        if (i) {
            EXPECT_LE(p.packet - ts.pcrs[i - 1].packet, 26u) << "PCR " << i; // 20 ms of bytes
        }
    }
    EXPECT_TRUE(pcr_only);
    // No PES arrives after its decoding time, none more than the delay early.
    for (const kvtest::TsPes &p : ts.pes) {
        // The checker gives a dts of -1 when the PES carries only a PTS, and the two are then
        // equal.
        const int64_t dts = p.dts >= 0 ? p.dts : p.pts;
        ASSERT_GE(p.pcr_at_start, 0);
        // Dividing by 300 turns the 27 MHz PCR into 90 kHz ticks. The PCR starts at 63000 and the
        // first dts is 126000, so the data comes up to 0.7 s ahead.
        EXPECT_LE(p.pcr_at_start / 300, dts);
        EXPECT_GE(p.pcr_at_start / 300 + 63000 + 1800, dts); // 0.7 s, with one PCR period of slack
    }
}

// Rates at both ends of the range. At 2 b/s a single packet lasts 752 s, and at the largest int
// there is room for huge numbers of null packets, so timing sums and padding are both put under
// strain.
TEST(MpegTsRate, ExtremeMuxRates)
{
    for (const char *rate : {"2", "100000", "2147483647"}) {
        MuxJob job;
        job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
        job.options = {{"muxrate", rate}};
        job.max_delay = 100000;
        job.packets = mp2_frames(0, 4, 200, 0, 1); // 11 us apart: little padding at 2 Gb/s
        const MuxResult r = mux(job);
        ASSERT_EQ(r.packets, 0) << r.log;
        const TsInfo ts = kvtest::check_ts(r.out);
        EXPECT_EQ(ts.error, "") << rate;
        EXPECT_EQ(ts.tsid, 1) << rate; // the tables are there at every rate
        EXPECT_EQ(ts.es_bytes(256).size(), 800u) << rate;
    }
}

// In m2ts mode each packet has a 4-byte arrival time in front, which makes 192 bytes. The file
// name ending turns it on, and the mpegts_m2ts_mode option overrides the name in either direction.
TEST(MpegTsM2ts, ArrivalTimestamps)
{
    for (const char *rate : {"1", "3M"}) {
        SCOPED_TRACE(rate);
        MuxJob job;
        job.filename = "out.m2ts";
        job.streams = {{}, {.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
        job.packets = interleave(h264_packets(0, x264_stream(false)), mp2_frames(1, 25, 400));
        job.options = {{"muxrate", rate}};
        const MuxResult r = mux(job);
        ASSERT_EQ(r.packets, 0) << r.log;
        const TsInfo ts = kvtest::check_ts(r.out, true);
        ASSERT_EQ(ts.error, "");
        ASSERT_EQ(ts.arrival.size(), ts.packets);
        for (size_t i = 1; i < ts.arrival.size(); i++) {
            // The arrival clock has 30 bits and wraps. The masked unsigned difference gives the
            // forward distance even then: from 0x3FFFFFFF to 5 it is 6. A step backwards would
            // come out as 2^29 or more, unless it were extremely large.
            const uint32_t step = (ts.arrival[i] - ts.arrival[i - 1]) & 0x3FFFFFFF;
            EXPECT_LT(step, 1u << 29) << "packet " << i; // not falling (mod 2^30)
            EXPECT_EQ(ts.arrival[i] >> 30, 0u);
        }
        // A clock stuck at one value would pass the loop above, so it also has to have moved.
        EXPECT_NE(ts.arrival.front(), ts.arrival.back());
        // A packet with a PCR arrives at its PCR's time (constant rate).
        if (std::string(rate) == "3M") {
            for (const kvtest::TsPcr &p : ts.pcrs)
                EXPECT_EQ(ts.arrival[p.packet], static_cast<uint32_t>(p.value) & 0x3FFFFFFF);
        }
    }
    // Off by option, on by option for another name.
    MuxJob job;
    job.filename = "out.m2ts";
    job.streams = {{.type = MXMEDIA_TYPE_AUDIO, .codec = MX_CODEC_ID_MP2}};
    job.packets = mp2_frames(0, 2, 100);
    job.options = {{"mpegts_m2ts_mode", "0"}};
    // Each arrival time would add 4 bytes, so with this short output a multiple of 188 shows that
    // there are none.
    EXPECT_EQ(mux(job).out.size() % 188, 0u);
    EXPECT_EQ(kvtest::check_ts(mux(job).out).error, "");
    job.filename = "out.ts";
    job.options = {{"mpegts_m2ts_mode", "1"}};
    EXPECT_EQ(kvtest::check_ts(mux(job).out, true).error, "");
}

// The muxers named adts and latm write bare AAC frames without a transport stream around them, so
// check_ts is of no use and the bytes are examined directly.
TEST(MpegTsAacWriters, AdtsAndLatmMuxers)
{
    mx_register_all();
    const std::vector<Bytes> raw = kvtest::encode_aac(44100, 2, 10, false);
    const std::vector<Bytes> adts = kvtest::encode_aac(44100, 2, 10, true);
    for (const char *name : {"adts", "latm"}) {
        SCOPED_TRACE(name);
        MxFormatContext *s = nullptr;
        // The format is chosen by name alone; there is no file name to guess it from.
        ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, name, nullptr), 0);
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        st->codec->codec_id = MX_CODEC_ID_AAC;
        st->codec->sample_rate = 44100;
        st->codec->channels = 2;
        // The same two bytes of configuration as in RawFramesGetAdtsHeaders, with the padding left
        // out of extradata_size.
        st->codec->extradata = static_cast<uint8_t *>(mx_mallocz(2 + MX_INPUT_BUFFER_PADDING_SIZE));
        st->codec->extradata[0] = 0x12;
        st->codec->extradata[1] = 0x10;
        st->codec->extradata_size = 2;
        mxio_open_dyn_buf(&s->pb);
        ASSERT_EQ(mxformat_write_header(s, nullptr), 0);
        for (size_t i = 0; i < raw.size(); i++) {
            MxPacket pkt;
            mx_new_packet(&pkt, static_cast<int>(raw[i].size()));
            std::memcpy(pkt.data, raw[i].data(), raw[i].size());
            // Timestamps advance by 1024, the samples in a frame, and not in the 90 kHz ticks of
            // the transport stream tests.
            pkt.pts = pkt.dts = static_cast<int64_t>(i) * 1024;
            ASSERT_EQ(mx_write_frame(s, &pkt), 0);
            mx_free_packet(&pkt);
        }
        ASSERT_EQ(mx_write_trailer(s), 0);
        uint8_t *bytes = nullptr;
        const int size = mxio_close_dyn_buf(s->pb, &bytes);
        s->pb = nullptr;
        const Bytes out(bytes, bytes + size);
        mx_free(bytes);
        mxformat_free_context(s);
        if (std::string(name) == "adts") {
            // Headers our parser reads like vo-aacenc's own, then the frames.
            size_t pos = 0;
            for (size_t i = 0; i < raw.size(); i++) {
                // The encoder's own header for the same frame is the reference, so the expected
                // fields need not be written out here.
                KvAdtsHeader mine, theirs;
                ASSERT_EQ(kv_adts_header_parse(out.data() + pos, out.size() - pos, &mine), 7);
                ASSERT_EQ(kv_adts_header_parse(adts[i].data(), adts[i].size(), &theirs), 7);
                EXPECT_EQ(mine.object_type, theirs.object_type);
                EXPECT_EQ(mine.sample_rate, theirs.sample_rate);
                EXPECT_EQ(mine.chan_config, theirs.chan_config);
                ASSERT_EQ(static_cast<size_t>(mine.frame_length), raw[i].size() + 7);
                EXPECT_TRUE(std::equal(raw[i].begin(), raw[i].end(), out.begin() + static_cast<ptrdiff_t>(pos + 7)));
                pos += raw[i].size() + 7;
            }
            EXPECT_EQ(pos, out.size());
        } else {
            ASSERT_GE(out.size(), 3u);
            // Only the 11 bits of the sync word are checked, as the rest of the second byte
            // belongs to the length. LatmFraming covers the framing in full.
            EXPECT_EQ(out[0], 0x56);
            EXPECT_EQ(out[1] & 0xE0, 0xE0);
        }
    }
}

} // namespace
