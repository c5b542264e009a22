// MPEG audio files (ISO/IEC 11172-3, 13818-3 and the MPEG-2.5 extension):
// plain frames, an ID3v2 tag in front (read by the demuxing core), an ID3v1
// tag at the end and a Xing/Info or VBRI frame first that carries no audio.
// Packets are cut from the byte stream; the parser finds the frames.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parsers/mpegaudio_header.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mp3/id3v1_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"

namespace kv {
namespace {

constexpr int kPacketSize = 1024;

// Bytes of side information after the header, where a Xing header sits:
// [MPEG-2/2.5][mono].
constexpr int kXingOffset[2][2] = {{32, 17}, {17, 9}};

struct Mp3DemuxContext {
    // The last bytes read, not handed out yet: they may be the ID3v1 tag,
    // which is known only once the input ends.
    std::vector<uint8_t> held;
    int64_t held_pos = -1; // where the held bytes start
};

struct Mp3DemuxPriv {
    Mp3DemuxContext *impl;
};

bool header_ok(uint32_t h)
{
    return (h & 0xFFE00000u) == 0xFFE00000u && (h & (3u << 17)) != 0 && (h & (15u << 12)) != (15u << 12) &&
           (h & (3u << 10)) != (3u << 10);
}

uint32_t rb32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

int mp3_probe(MxProbeData *p)
{
    const uint8_t *buf = p->buf;
    const uint8_t *end = p->buf + p->buf_size - 4;
    const uint8_t *start = buf;
    while (start < end && !*start)
        start++;

    int max_frames = 0, first_frames = 0;
    // Each run of frames is counted once: the next start is after the run,
    // so the scan stays linear however short the frames are.
    for (const uint8_t *p2 = start; p2 < end;) {
        const uint8_t *q = p2;
        int frames = 0;
        for (; q < end; frames++) {
            KvMpaHeader h;
            const uint32_t header = rb32(q);
            if (!header_ok(header) || kv_mpa_decode_header(header, &h) < 0 || h.frame_size <= 0)
                break;
            q += h.frame_size;
        }
        max_frames = std::max(max_frames, frames);
        if (p2 == start)
            first_frames = frames;
        p2 = frames ? q : p2 + 1;
    }
    if (first_frames > 3)
        return MXPROBE_SCORE_EXTENSION + 1;
    if (max_frames > 200)
        return MXPROBE_SCORE_EXTENSION;
    if (max_frames > 3)
        return MXPROBE_SCORE_MAX / 4;
    if (p->buf_size >= ID3v2_HEADER_SIZE && kv_id3v2_match(buf, ID3v2_DEFAULT_MAGIC) &&
        kv_id3v2_tag_len(buf) >= p->buf_size / 2)
        return MXPROBE_SCORE_EXTENSION / 4;
    return max_frames >= 1 ? 1 : 0;
}

// A Xing/Info or VBRI header in the first frame: stream duration and bit
// rate, and the frame itself skipped. Anything damaged reads as plain frames.
void parse_vbr_header(MxFormatContext *s, MxStream *st, int64_t base)
{
    MxIOContext *pb = s->pb;
    const uint32_t v = mxio_rb32(pb);
    if (!header_ok(v))
        return;
    KvMpaHeader h;
    if (kv_mpa_decode_header(v, &h) < 0)
        h.frame_size = 0;

    uint32_t frames = 0, size = 0;
    if (h.frame_size > 0 && h.layer == 3) {
        mxio_skip(pb, kXingOffset[h.lsf][h.mode == 3]);
        const uint32_t tag = mxio_rb32(pb);
        if (tag == MKBETAG('X', 'i', 'n', 'g') || tag == MKBETAG('I', 'n', 'f', 'o')) {
            const uint32_t flags = mxio_rb32(pb);
            if (flags & 1)
                frames = mxio_rb32(pb);
            if (flags & 2)
                size = mxio_rb32(pb);
        }
    }
    if (h.frame_size > 0) {
        // VBRI always sits 32 bytes after the header.
        mxio_seek(pb, base + 4 + 32, SEEK_SET);
        if (mxio_rb32(pb) == MKBETAG('V', 'B', 'R', 'I') && mxio_rb16(pb) == 1) {
            mxio_skip(pb, 4); // delay, quality
            size = mxio_rb32(pb);
            frames = mxio_rb32(pb);
        }
    }
    if (pb->eof || (!frames && !size) || h.frame_size <= 0) {
        mxio_seek(pb, base, SEEK_SET);
        return;
    }

    // The VBR frame carries no audio.
    mxio_seek(pb, base + h.frame_size, SEEK_SET);
    const int spf = h.lsf ? 576 : 1152;
    if (frames)
        st->duration = mx_rescale_q(static_cast<int64_t>(frames) * spf, MxRational{1, h.sample_rate}, st->time_base);
    // A count of 0 is no count: it would divide by nothing.
    if (frames && size)
        st->codec->bit_rate = static_cast<int>(std::min<int64_t>(
            INT32_MAX, static_cast<int64_t>(size) * 8 * h.sample_rate / (static_cast<int64_t>(frames) * spf)));
}

int mp3_read_header(MxFormatContext *s)
{
    auto *priv = static_cast<Mp3DemuxPriv *>(s->priv_data);
    priv->impl = new (std::nothrow) Mp3DemuxContext;
    if (!priv->impl)
        return MXERROR(ENOMEM);
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = MX_CODEC_ID_MP3;
    st->need_parsing = MXSTREAM_PARSE_FULL;
    st->start_time = 0;
    mx_set_pts_info(st, 64, 1, 14112000);
    s->pb->maxsize = -1;

    if (!s->metadata)
        kv_id3v1_read(s);
    parse_vbr_header(s, st, mxio_tell(s->pb));
    return 0;
}

int mp3_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    Mp3DemuxContext *c = static_cast<Mp3DemuxPriv *>(s->priv_data)->impl;
    MxIOContext *pb = s->pb;
    // After a seek the held bytes belong to another place.
    const int64_t pos = mxio_tell(pb);
    if (c->held_pos < 0 || c->held_pos + static_cast<int64_t>(c->held.size()) != pos) {
        c->held.clear();
        c->held_pos = pos;
    }

    std::vector<uint8_t> &buf = c->held;
    const size_t kept = buf.size();
    buf.resize(kept + kPacketSize);
    const int n = mxio_read(pb, buf.data() + kept, kPacketSize);
    buf.resize(kept + static_cast<size_t>(std::max(n, 0)));
    const bool ended = n < kPacketSize;

    size_t out = buf.size();
    if (ended) {
        // A tag at the very end is no audio.
        if (buf.size() >= ID3v1_TAG_SIZE && kv_id3v1_match(buf.data() + buf.size() - ID3v1_TAG_SIZE))
            out -= ID3v1_TAG_SIZE;
    } else {
        out = buf.size() > ID3v1_TAG_SIZE ? buf.size() - ID3v1_TAG_SIZE : 0;
    }
    if (out == 0) {
        // Only at the end: a full read always leaves more than a tag.
        buf.clear();
        c->held_pos = mxio_tell(pb);
        return n < 0 && n != MXERROR_EOF ? n : MXERROR_EOF;
    }

    int ret = mx_new_packet(pkt, static_cast<int>(out));
    if (ret < 0)
        return ret;
    std::memcpy(pkt->data, buf.data(), out);
    pkt->pos = c->held_pos;
    pkt->stream_index = 0;
    buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(out));
    c->held_pos += static_cast<int64_t>(out);
    if (ended) {
        buf.clear();
        c->held_pos = mxio_tell(pb);
    }
    return 0;
}

int mp3_read_close(MxFormatContext *s)
{
    auto *priv = static_cast<Mp3DemuxPriv *>(s->priv_data);
    delete priv->impl;
    priv->impl = nullptr;
    return 0;
}

} // namespace
} // namespace kv

extern constinit const MxInputFormat kv_mp3_demuxer = {
    .name = "mp3",
    .long_name = "MPEG audio layer 2/3",
    .flags = MXFMT_GENERIC_INDEX,
    .extensions = "mp2,mp3,m2a",
    .priv_data_size = sizeof(kv::Mp3DemuxPriv),
    .read_probe = kv::mp3_probe,
    .read_header = kv::mp3_read_header,
    .read_packet = kv::mp3_read_packet,
    .read_close = kv::mp3_read_close,
};
