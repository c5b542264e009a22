// Fuzz target of the transport stream muxer: the input chooses two streams
// (codecs from H.264, AAC with or without a config, MP2, AC-3, DVB
// subtitles, Dirac), the rate mode, m2ts and LATM, then carries the packets:
// per packet a control byte (stream, key flag), a size, a dts step and a
// pts offset, then the payload. Every packet goes through the muxing core
// into a memory buffer; refusals are expected, crashes and leaks are not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mux.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

struct Input {
    const uint8_t *p;
    size_t left;
    unsigned byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

struct Codec {
    MxMediaType type;
    MxCodecID id;
};

constexpr Codec kCodecs[8] = {
    {MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264},       {MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},        {MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP2},
    {MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3},        {MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_DVB_SUBTITLE},
    {MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_DIRAC},      {MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
};

void add_stream(MxFormatContext *s, Input &in, unsigned choice)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return;
    const Codec &c = kCodecs[choice & 7];
    st->codec->codec_type = c.type;
    st->codec->codec_id = c.id;
    if (c.type == MXMEDIA_TYPE_VIDEO) {
        st->codec->width = 64;
        st->codec->height = 48;
        st->codec->time_base = {1, 25};
    } else if (c.type == MXMEDIA_TYPE_AUDIO) {
        st->codec->sample_rate = 48000;
        st->codec->channels = 2;
        st->codec->frame_size = 1024;
    }
    // Stream 2 of the table: AAC with a config taken from the input.
    if ((choice & 7) == 2 || c.type == MXMEDIA_TYPE_SUBTITLE) {
        const size_t n = 2 + (in.byte() & 3);
        st->codec->extradata = static_cast<uint8_t *>(mx_mallocz(n + MX_INPUT_BUFFER_PADDING_SIZE));
        if (st->codec->extradata) {
            for (size_t i = 0; i < n; i++)
                st->codec->extradata[i] = static_cast<uint8_t>(in.byte());
            st->codec->extradata_size = static_cast<int>(n);
        }
    }
    if (choice & 0x80)
        mx_dict_set(&st->metadata, "language", "eng,fra", 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mx_log_set_level(MX_LOG_QUIET);
    mx_register_all();
    Input in{data, size};
    const unsigned setup = in.byte();
    const bool m2ts = setup & 0x08;
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, "mpegts", m2ts ? "fuzz.m2ts" : "fuzz.ts") < 0)
        return 0;
    s->max_delay = static_cast<int>(in.byte()) * 4000;
    add_stream(s, in, in.byte());
    if (setup & 0x01)
        add_stream(s, in, in.byte());
    if (mxio_open_dyn_buf(&s->pb) < 0) {
        mxformat_free_context(s);
        return 0;
    }
    MxDictionary *opts = nullptr;
    static const char *const kRates[4] = {"1", "0", "500000", "2000000"};
    mx_dict_set(&opts, "muxrate", kRates[setup >> 1 & 3], 0);
    if (setup & 0x10)
        mx_dict_set(&opts, "mpegts_flags", "latm", 0);
    if (setup & 0x20)
        mx_dict_set(&opts, "pes_payload_size", std::to_string(in.byte() * 16).c_str(), 0);
    if (setup & 0x40)
        mx_dict_set(&opts, "mpegts_copyts", "1", 0);
    if (mxformat_write_header(s, &opts) >= 0) {
        int64_t dts = 0;
        for (int n = 0; n < 512 && in.left; n++) {
            const unsigned ctl = in.byte();
            size_t len = in.byte() << 8;
            len |= in.byte();
            dts += in.byte();
            len = std::min(len, in.left);
            MxPacket pkt;
            if (mx_new_packet(&pkt, static_cast<int>(len)) < 0)
                break;
            std::memcpy(pkt.data, in.p, len);
            in.p += len;
            in.left -= len;
            pkt.stream_index = static_cast<int>(ctl & 1) % static_cast<int>(s->nb_streams);
            pkt.flags = (ctl & 2) ? MX_PKT_FLAG_KEY : 0;
            pkt.dts = (ctl & 4) ? MX_NOPTS_VALUE : dts;
            pkt.pts = (ctl & 8) ? MX_NOPTS_VALUE : dts + (ctl >> 4);
            // Some packets go straight to the muxer, past the core's checks.
            if (ctl & 0x80)
                s->oformat->write_packet(s, &pkt);
            else
                mx_write_frame(s, &pkt);
            mx_free_packet(&pkt);
        }
        mx_write_frame(s, nullptr);
        mx_write_trailer(s);
    }
    mx_dict_free(&opts);
    uint8_t *out = nullptr;
    mxio_close_dyn_buf(s->pb, &out);
    mx_free(out);
    s->pb = nullptr;
    mxformat_free_context(s);
    return 0;
}
