// Matroska demuxer: blocks of clusters to packets, one block per call:
// laces split, content compression undone, SSA events rebuilt and RealAudio
// de-interleaved.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <bzlib.h>
#include <zlib.h>

#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/matroska/matroskadec_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/lzo.h"
#include "libmxutil/mem.h"

namespace kv::mkvdemux {

// ---------------------------------------------------------------------------
// Content decoding (ContentCompression of the Matroska element table).

namespace {

// Grows *buf (of *cap bytes) to cap bytes, keeping its content.
bool grow_buffer(uint8_t **buf, size_t cap)
{
    auto *grown = static_cast<uint8_t *>(mx_realloc(*buf, cap));
    if (!grown)
        return false;
    *buf = grown;
    return true;
}

} // namespace

// Decodes *buf_size bytes at *buf into at most max_out bytes. Returns a
// negative value on failure, else the number of header-stripping bytes to
// put in front; real compression replaces *buf with a new block the caller
// frees.
int matroska_decode_buffer(uint8_t **buf, int *buf_size, const MatroskaTrack *track, size_t max_out)
{
    const auto *encoding = list_elems<MatroskaTrackEncoding>(track->encodings);
    const uint8_t *data = *buf;
    const int isize = *buf_size;
    uint8_t *pkt_data = nullptr;
    size_t pkt_size = static_cast<size_t>(isize);

    if (isize > kMaxEncodedSize)
        return -1;
    // An empty input holds no compressed stream (and would never grow the
    // output buffer).
    if (encoding[0].compression.algo != MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP && (!max_out || !isize))
        return -1;

    switch (encoding[0].compression.algo) {
    case MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP: {
        const EbmlBin &settings = encoding[0].compression.settings;
        if (settings.size && !settings.data) {
            mx_log(nullptr, MX_LOG_ERROR, "Compression size but no data in headerstrip\n");
            return -1;
        }
        return settings.size;
    }
    case MATROSKA_TRACK_ENCODING_COMP_LZO: {
        int result = 0;
        int olen = 0;
        do {
            pkt_size *= 3;
            olen = static_cast<int>(pkt_size);
            if (!grow_buffer(&pkt_data, pkt_size + MX_LZO_OUTPUT_PADDING))
                goto failed;
            int inlen = isize;
            result = mx_lzo1x_decode(pkt_data, &olen, data, &inlen);
        } while (result == MX_LZO_OUTPUT_FULL && pkt_size < max_out);
        if (result)
            goto failed;
        pkt_size -= static_cast<size_t>(olen);
        break;
    }
    case MATROSKA_TRACK_ENCODING_COMP_ZLIB: {
        z_stream zstream{};
        if (inflateInit(&zstream) != Z_OK)
            return -1;
        zstream.next_in = const_cast<Bytef *>(data);
        zstream.avail_in = static_cast<uInt>(isize);
        int result = Z_OK;
        do {
            pkt_size *= 3;
            if (!grow_buffer(&pkt_data, pkt_size)) {
                inflateEnd(&zstream);
                goto failed;
            }
            zstream.avail_out = static_cast<uInt>(pkt_size - zstream.total_out);
            zstream.next_out = pkt_data + zstream.total_out;
            result = inflate(&zstream, Z_NO_FLUSH);
        } while (result == Z_OK && pkt_size < max_out);
        pkt_size = zstream.total_out;
        inflateEnd(&zstream);
        if (result != Z_STREAM_END)
            goto failed;
        break;
    }
    case MATROSKA_TRACK_ENCODING_COMP_BZLIB: {
        bz_stream bzstream{};
        if (BZ2_bzDecompressInit(&bzstream, 0, 0) != BZ_OK)
            return -1;
        bzstream.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(data));
        bzstream.avail_in = static_cast<unsigned>(isize);
        int result = BZ_OK;
        do {
            pkt_size *= 3;
            if (!grow_buffer(&pkt_data, pkt_size)) {
                BZ2_bzDecompressEnd(&bzstream);
                goto failed;
            }
            bzstream.avail_out = static_cast<unsigned>(pkt_size - bzstream.total_out_lo32);
            bzstream.next_out = reinterpret_cast<char *>(pkt_data) + bzstream.total_out_lo32;
            result = BZ2_bzDecompress(&bzstream);
            // All input taken, room left and no end: the stream is cut.
            if (result == BZ_OK && !bzstream.avail_in && bzstream.avail_out)
                break;
        } while (result == BZ_OK && pkt_size < max_out);
        pkt_size = bzstream.total_out_lo32;
        BZ2_bzDecompressEnd(&bzstream);
        if (result != BZ_STREAM_END)
            goto failed;
        break;
    }
    default:
        return -1;
    }

    *buf = pkt_data;
    *buf_size = static_cast<int>(pkt_size);
    return 0;
failed:
    mx_free(pkt_data);
    return -1;
}

// ---------------------------------------------------------------------------
// The packet queue.

void queue_clear(MatroskaDemuxContext *m)
{
    MatroskaQueue *q = m->queue;
    if (!q)
        return;
    for (MxPacket &pkt : q->packets)
        mx_free_packet(&pkt);
    q->packets.clear();
    q->has_prev = false;
    q->decoded_bytes = 0;
}

namespace {

int queue_packet(MatroskaDemuxContext *m, MxPacket *pkt)
{
    try {
        m->queue->packets.push_back(*pkt);
    } catch (const std::bad_alloc &) {
        mx_free_packet(pkt);
        return MXERROR(ENOMEM);
    }
    m->queue->has_prev = true;
    return 0;
}

int deliver_packet(MatroskaDemuxContext *m, MxPacket *pkt)
{
    MatroskaQueue *q = m->queue;
    if (q->packets.empty())
        return -1;
    *pkt = q->packets.front();
    q->packets.pop_front();
    if (q->packets.empty()) {
        q->has_prev = false;
        q->decoded_bytes = 0;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Blocks to packets.

namespace {

// The SSA event of a Matroska block ("ReadOrder, Layer, the rest") as a
// "Dialogue:" line with its start and end.
int fix_ass_packet(const MatroskaDemuxContext *m, MxPacket *pkt, uint64_t display_duration)
{
    const std::string_view text(reinterpret_cast<const char *>(pkt->data), static_cast<size_t>(pkt->size));
    const size_t c1 = text.find(',');
    if (c1 == std::string_view::npos)
        return 0;
    const size_t c2 = text.find(',', c1 + 1);
    if (c2 == std::string_view::npos)
        return 0;
    const std::string layer(text.substr(c1 + 1, c2 - c1 - 1));
    const std::string rest(text.substr(c2 + 1));
    const auto centis = [&](uint64_t t) {
        const unsigned __int128 c = static_cast<unsigned __int128>(t) * m->time_scale / 10000000;
        return static_cast<int64_t>(std::min<unsigned __int128>(c, INT64_MAX));
    };
    const int64_t start = centis(static_cast<uint64_t>(pkt->pts));
    const int64_t end = centis(static_cast<uint64_t>(pkt->pts) + display_duration);
    const auto hms = [](int64_t c, char *out, size_t size) {
        std::snprintf(out, size, "%" PRId64 ":%02d:%02d.%02d", c / 360000, static_cast<int>(c % 360000 / 6000),
                      static_cast<int>(c % 360000 % 6000 / 100), static_cast<int>(c % 100));
    };
    char s[48], e[48];
    hms(start, s, sizeof(s));
    hms(end, e, sizeof(e));
    std::string line;
    try {
        line = "Dialogue: " + layer + "," + s + "," + e + "," + rest + "\r\n";
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    if (line.size() > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE)
        return MXERROR(ENOMEM);
    MxPacket out;
    if (mx_new_packet(&out, static_cast<int>(line.size())) < 0)
        return MXERROR(ENOMEM);
    std::memcpy(out.data, line.data(), line.size());
    out.pts = pkt->pts;
    out.dts = pkt->dts;
    out.flags = pkt->flags;
    out.stream_index = pkt->stream_index;
    out.pos = pkt->pos;
    out.duration = pkt->duration;
    out.convergence_duration = pkt->convergence_duration;
    mx_free_packet(pkt);
    *pkt = out;
    return 0;
}

int merge_into_prev(MxPacket *out, MxPacket *in)
{
    const int old = out->size;
    if (in->size > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE - old || mx_grow_packet(out, in->size) < 0)
        return MXERROR(ENOMEM);
    std::memcpy(out->data + old, in->data, static_cast<size_t>(in->size));
    mx_free_packet(in);
    return 0;
}

// SIPR frames are stored with their 4-bit units swapped in pairs of blocks
// (RealMedia "sipr" interleaving); this swaps them back in place.
void reorder_sipr_data(uint8_t *buf, int sub_packet_h, int framesize)
{
    static constexpr uint8_t kSwaps[38][2] = {
        {0, 63},  {1, 22},  {2, 44},  {3, 90},  {5, 81},  {7, 31},  {8, 86},  {9, 58},  {10, 36}, {12, 68},
        {13, 39}, {14, 73}, {15, 53}, {16, 69}, {17, 57}, {19, 88}, {20, 34}, {21, 71}, {24, 46}, {25, 94},
        {26, 54}, {28, 75}, {29, 50}, {32, 70}, {33, 92}, {35, 74}, {38, 85}, {40, 56}, {42, 87}, {43, 65},
        {45, 59}, {48, 79}, {49, 93}, {51, 89}, {55, 95}, {61, 76}, {67, 83}, {77, 80},
    };
    const auto nibble = [buf](int64_t k) { return (buf[k >> 1] >> (4 * (k & 1))) & 0xF; };
    const auto set_nibble = [buf](int64_t k, int v) {
        uint8_t &b = buf[k >> 1];
        b = static_cast<uint8_t>((k & 1) ? (b & 0x0F) | v << 4 : (b & 0xF0) | v);
    };
    const int64_t bs = static_cast<int64_t>(sub_packet_h) * framesize * 2 / 96; // in 4-bit units
    for (const auto &swap : kSwaps) {
        int64_t i = swap[0] * bs, o = swap[1] * bs;
        for (int64_t n = 0; n < bs; n++, i++, o++) {
            const int x = nibble(i), y = nibble(o);
            set_nibble(o, x);
            set_nibble(i, y);
        }
    }
}

// RealAudio laces: collects sub-packets of a group into the track's
// de-interleave buffer and queues the group's frames once it is complete.
int parse_rm_audio(MatroskaDemuxContext *m, MatroskaTrack *track, MxStream *st, const uint8_t *data, int size,
                   uint64_t timecode, int64_t pos)
{
    MatroskaTrackAudio &a = track->audio;
    const int a_align = st->codec->block_align;
    const int h = a.sub_packet_h, w = a.frame_size, s = a.sub_packet_size;
    const int y = a.sub_packet_cnt;

    if (!a.pkt_cnt) {
        if (!a.sub_packet_cnt)
            a.buf_timecode = timecode;
        if (st->codec->codec_id == MX_CODEC_ID_REAL_288) {
            const int c = a.coded_framesize;
            if (size < static_cast<int64_t>(h) * c / 2) {
                mx_log(m->ctx, MX_LOG_ERROR, "Corrupt int4 RM-style audio packet size\n");
                return MXERROR_INVALIDDATA;
            }
            for (int x = 0; x < h / 2; x++)
                std::memcpy(a.buf + static_cast<int64_t>(y) * c + 2LL * x * w, data + static_cast<int64_t>(x) * c,
                            static_cast<size_t>(c));
        } else if (st->codec->codec_id == MX_CODEC_ID_SIPR) {
            if (size < w) {
                mx_log(m->ctx, MX_LOG_ERROR, "Corrupt sipr RM-style audio packet size\n");
                return MXERROR_INVALIDDATA;
            }
            std::memcpy(a.buf + static_cast<int64_t>(y) * w, data, static_cast<size_t>(w));
        } else {
            if (size < w) {
                mx_log(m->ctx, MX_LOG_ERROR, "Corrupt generic RM-style audio packet size\n");
                return MXERROR_INVALIDDATA;
            }
            for (int x = 0; x < w / s; x++)
                std::memcpy(a.buf + static_cast<int64_t>(s) * (static_cast<int64_t>(h) * x + ((h + 1) / 2) * (y & 1) +
                                                              (y >> 1)),
                            data + static_cast<int64_t>(x) * s, static_cast<size_t>(s));
        }
        if (++a.sub_packet_cnt >= h) {
            if (st->codec->codec_id == MX_CODEC_ID_SIPR)
                reorder_sipr_data(a.buf, h, w);
            a.sub_packet_cnt = 0;
            a.pkt_cnt = static_cast<int>(static_cast<int64_t>(h) * w / a_align);
        }
    }
    while (a.pkt_cnt) {
        MxPacket pkt;
        if (mx_new_packet(&pkt, a_align) < 0)
            return MXERROR(ENOMEM);
        std::memcpy(pkt.data, a.buf + static_cast<int64_t>(a_align) * (static_cast<int64_t>(h) * w / a_align - a.pkt_cnt--),
                    static_cast<size_t>(a_align));
        pkt.pts = static_cast<int64_t>(a.buf_timecode);
        a.buf_timecode = kNoTimecode;
        pkt.pos = pos;
        pkt.stream_index = st->index;
        const int ret = queue_packet(m, &pkt);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Frees a payload that sits inside a block buffer taken over from the
// cluster reader; priv is the start of that buffer.
void destruct_block_packet(MxPacket *pkt)
{
    pkt->data = static_cast<uint8_t *>(pkt->priv);
    pkt->priv = nullptr;
    mx_destruct_packet(pkt);
}

// Parses the block in bin. A packet that is the tail of the block, bytes
// for bytes, takes the block's buffer over instead of a copy of it (the
// buffer's zero padding follows the payload); bin then no longer owns it.
int parse_block(MatroskaDemuxContext *m, EbmlBin *bin, uint64_t cluster_time, uint64_t block_duration,
                int is_keyframe, int64_t cluster_pos)
{
    const uint8_t *block = bin->data;
    const int block_size = bin->size;
    const int64_t pos = bin->pos;
    std::span<const uint8_t> data(block, static_cast<size_t>(block_size));
    uint64_t num = 0;
    int n = kv::ebml::read_number(data, kv::ebml::kMaxSizeLength, &num);
    if (n < 0) {
        mx_log(m->ctx, MX_LOG_ERROR, "EBML block data error\n");
        return n;
    }
    data = data.subspan(static_cast<size_t>(n));

    MatroskaTrack *track = find_track_by_num(m, num);
    if (!track) {
        mx_log(m->ctx, MX_LOG_INFO, "Invalid stream %" PRIu64 " or size %u\n", num, static_cast<unsigned>(block_size));
        return MXERROR_INVALIDDATA;
    }
    // A track without a stream (ignored or refused) is dropped like a
    // discarded one; it is no damage to resynchronise on.
    MxStream *st = track->stream;
    if (!st || data.size() <= 3 || st->discard >= MXDISCARD_ALL)
        return 0;
    if (!block_duration)
        block_duration = track->default_duration / m->time_scale;

    const int16_t block_time = static_cast<int16_t>(MX_RB16(data.data()));
    const int flags = data[2];
    data = data.subspan(3);
    if (is_keyframe == -1)
        is_keyframe = (flags & 0x80) ? MX_PKT_FLAG_KEY : 0;

    // The cluster time is unsigned, but a block may lie before it: a block
    // in the first cluster with a negative offset is a negative time (the
    // encoder delay of AAC, Opus, Vorbis written by a muxer that keeps the
    // encoder's timestamps). The time stays signed from here on; kNoTimecode
    // (INT64_MIN) cannot be reached from a cluster time below INT64_MAX.
    uint64_t timecode = kNoTimecode;
    if (cluster_time <= static_cast<uint64_t>(INT64_MAX) - INT16_MAX) {
        const int64_t tc = static_cast<int64_t>(cluster_time) + block_time;
        timecode = static_cast<uint64_t>(tc);
        // Subtitle blocks before the end of the previous one are not key
        // frames; a negative time precedes everything and so never overlaps.
        if (track->type != MATROSKA_TRACK_TYPE_SUBTITLE || tc < 0 || timecode >= track->end_timecode) {
            if (is_keyframe)
                mx_add_index_entry(st, cluster_pos, tc, 0, 0, MXINDEX_KEYFRAME);
        } else {
            is_keyframe = 0;
        }
        // The end time only ever grows from 0, so a block that ends before
        // time 0 leaves it alone.
        const uint64_t dur =
            std::min<uint64_t>(block_duration, static_cast<uint64_t>(INT64_MAX) - INT16_MAX - cluster_time);
        const int64_t end = tc + static_cast<int64_t>(dur);
        if (end > 0)
            track->end_timecode = std::max(track->end_timecode, static_cast<uint64_t>(end));
    }

    if (m->skip_to_keyframe && track->type != MATROSKA_TRACK_TYPE_SUBTITLE) {
        // An unknown time is never below the target.
        if (timecode != kNoTimecode && static_cast<int64_t>(timecode) < static_cast<int64_t>(m->skip_to_timecode))
            return 0;
        if (!st->skip_to_keyframe) {
            mx_log(m->ctx, MX_LOG_ERROR, "File is broken, keyframes not correctly marked!\n");
            m->skip_to_keyframe = 0;
        }
        if (is_keyframe)
            m->skip_to_keyframe = 0;
    }

    kv::ebml::Laces laces;
    const int lacing = (flags & 0x06) >> 1;
    n = kv::ebml::read_lace_sizes(data, lacing, &laces);
    if (n < 0) {
        if (lacing == MATROSKA_LACING_EBML)
            mx_log(m->ctx, MX_LOG_INFO, "EBML block data error\n");
        return n;
    }
    data = data.subspan(static_cast<size_t>(n));

    const bool rm_audio = (st->codec->codec_id == MX_CODEC_ID_REAL_288 || st->codec->codec_id == MX_CODEC_ID_COOK ||
                           st->codec->codec_id == MX_CODEC_ID_ATRAC3 || st->codec->codec_id == MX_CODEC_ID_SIPR) &&
                          st->codec->block_align && track->audio.sub_packet_size && track->audio.buf;
    const auto *encodings = list_elems<MatroskaTrackEncoding>(track->encodings);
    const bool encoded = track->encodings.nb_elem && (encodings[0].scope & 1);
    MatroskaQueue *q = m->queue;
    for (int i = 0; i < laces.count; i++) {
        const int64_t lace_size = laces.sizes[static_cast<size_t>(i)];
        if (lace_size < 0 || static_cast<uint64_t>(lace_size) > data.size()) {
            mx_log(m->ctx, MX_LOG_ERROR, "Invalid packet size\n");
            break;
        }
        const uint8_t *lace = data.data();
        const int size = static_cast<int>(lace_size);
        if (rm_audio) {
            const int ret = parse_rm_audio(m, track, st, lace, size, timecode, pos);
            if (ret < 0)
                return ret;
        } else {
            uint8_t *pkt_data = const_cast<uint8_t *>(lace);
            int pkt_size = size;
            int offset = 0;
            if (encoded) {
                // The laces decoded into the queue share one budget, so a
                // block of small compressed laces cannot inflate without
                // bound; the first lace always gets the full size.
                const int64_t budget = q->packets.empty() ? kMaxQueuedDecoded : kMaxQueuedDecoded - q->decoded_bytes;
                const size_t max_out = static_cast<size_t>(std::clamp<int64_t>(budget, 0, kMaxDecodedSize));
                offset = matroska_decode_buffer(&pkt_data, &pkt_size, track, max_out);
                if (offset < 0) {
                    if (max_out < static_cast<size_t>(kMaxDecodedSize)) {
                        if (q->decoded_bytes < kMaxQueuedDecoded)
                            mx_log(m->ctx, MX_LOG_ERROR, "Decoded laces of a block exceed %" PRId64 " bytes\n",
                                   kMaxQueuedDecoded);
                        // The budget is spent: the laces after this one are
                        // dropped without decoding.
                        q->decoded_bytes = kMaxQueuedDecoded;
                    }
                    goto next_lace;
                }
                if (pkt_data != lace)
                    q->decoded_bytes += pkt_size;
            }
            {
                MxPacket pkt;
                if (pkt_data == lace && !offset && static_cast<size_t>(size) == data.size() && bin->data &&
                    st->codec->codec_id != MX_CODEC_ID_SSA) {
                    mx_init_packet(&pkt);
                    pkt.data = pkt_data;
                    pkt.size = pkt_size;
                    pkt.priv = bin->data;
                    pkt.destruct = destruct_block_packet;
                    bin->data = nullptr;
                    bin->size = 0;
                } else if (static_cast<int64_t>(pkt_size) + offset > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE ||
                           mx_new_packet(&pkt, pkt_size + offset) < 0) {
                    if (pkt_data != lace)
                        mx_free(pkt_data);
                    return MXERROR(ENOMEM);
                } else {
                    if (offset)
                        std::memcpy(pkt.data, encodings[0].compression.settings.data, static_cast<size_t>(offset));
                    std::memcpy(pkt.data + offset, pkt_data, static_cast<size_t>(pkt_size));
                    if (pkt_data != lace)
                        mx_free(pkt_data);
                }
                if (i == 0)
                    pkt.flags = is_keyframe;
                pkt.stream_index = st->index;
                if (track->ms_compat)
                    pkt.dts = static_cast<int64_t>(timecode);
                else
                    pkt.pts = static_cast<int64_t>(timecode);
                pkt.pos = pos;
                const int duration = static_cast<int>(std::min<uint64_t>(block_duration, INT_MAX));
                if (st->codec->codec_id == MX_CODEC_ID_TEXT)
                    pkt.convergence_duration = static_cast<int64_t>(std::min<uint64_t>(block_duration, INT64_MAX));
                else if (track->type != MATROSKA_TRACK_TYPE_SUBTITLE)
                    pkt.duration = duration;
                if (st->codec->codec_id == MX_CODEC_ID_SSA) {
                    const int ret = fix_ass_packet(m, &pkt, block_duration);
                    if (ret < 0) {
                        mx_free_packet(&pkt);
                        return ret;
                    }
                }
                int ret = 0;
                if (q->has_prev && timecode != kNoTimecode && q->packets.back().pts == static_cast<int64_t>(timecode) &&
                    q->packets.back().stream_index == st->index && st->codec->codec_id == MX_CODEC_ID_SSA)
                    ret = merge_into_prev(&q->packets.back(), &pkt);
                else
                    ret = queue_packet(m, &pkt);
                if (ret < 0) {
                    mx_free_packet(&pkt);
                    return ret;
                }
            }
        }
    next_lace:
        if (timecode != kNoTimecode)
            timecode = block_duration ? timecode + block_duration : kNoTimecode;
        data = data.subspan(static_cast<size_t>(size));
    }
    return 0;
}

int parse_cluster_incremental(MatroskaDemuxContext *m)
{
    MxIOContext *pb = m->ctx->pb;
    int res = ebml_parse(m, kMatroskaClusterIncremental, &m->current_cluster);
    if (res == 1) {
        // A new Cluster
        if (m->current_cluster_pos)
            ebml_level_end(m);
        ebml_free(kMatroskaCluster, &m->current_cluster);
        std::memset(&m->current_cluster, 0, sizeof(m->current_cluster));
        m->current_cluster_num_blocks = 0;
        m->current_cluster_pos = mxio_tell(pb) - (m->current_id ? 4 : 0);
        m->queue->has_prev = false;
        res = ebml_parse(m, kMatroskaClustersIncremental, &m->current_cluster);
        if (res == 1)
            res = ebml_parse(m, kMatroskaClusterIncremental, &m->current_cluster);
    }
    if (!res && m->current_cluster_num_blocks < m->current_cluster.blocks.nb_elem) {
        auto *blocks = list_elems<MatroskaBlock>(m->current_cluster.blocks);
        m->current_cluster_num_blocks = m->current_cluster.blocks.nb_elem;
        MatroskaBlock &b = blocks[m->current_cluster.blocks.nb_elem - 1];
        if (b.bin.size > 0 && b.bin.data) {
            const int is_keyframe = b.non_simple ? !b.reference : -1;
            res = parse_block(m, &b.bin, m->current_cluster.timecode, b.duration, is_keyframe,
                              m->current_cluster_pos);
            // Its packets are made: the block's bytes are not needed again,
            // and a cluster no longer holds every block it read until it ends.
            mx_freep(&b.bin.data);
            b.bin.size = 0;
        }
    }
    return res;
}

} // namespace

int parse_cluster(MatroskaDemuxContext *m)
{
    if (!m->contains_ssa)
        return parse_cluster_incremental(m);
    MatroskaCluster cluster{};
    const int64_t pos = mxio_tell(m->ctx->pb) - (m->current_id ? 4 : 0);
    int res = ebml_parse(m, kMatroskaClusters, &cluster);
    for (MatroskaBlock &b : list_span<MatroskaBlock>(cluster.blocks)) {
        if (b.bin.size > 0 && b.bin.data) {
            const int is_keyframe = b.non_simple ? !b.reference : -1;
            res = parse_block(m, &b.bin, cluster.timecode, b.duration, is_keyframe, pos);
        }
    }
    ebml_free(kMatroskaCluster, &cluster);
    return res;
}

int matroska_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *m = static_cast<MatroskaDemuxContext *>(s->priv_data);
    while (deliver_packet(m, pkt)) {
        const int64_t pos = mxio_tell(s->pb);
        if (m->done)
            return MXERROR_EOF;
        if (parse_cluster(m) < 0) {
            // Damage inside a cluster is passed over to the next top-level
            // element; the end of the input ends the reading.
            if (mxio_at_eof(s->pb))
                m->done = 1;
            else
                matroska_resync(m, pos);
        }
    }
    return 0;
}

} // namespace kv::mkvdemux
