// AVI muxer with the OpenDML extensions: after 1 GiB of data a new "AVIX"
// RIFF segment starts, every segment gets leaf indexes ("ix##") referenced
// by a per-stream master index ("indx"), and the first segment keeps the
// legacy "idx1" index.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libmxformat/riff/avi_internal.h"
#include "libmxformat/context.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxcodec/raw.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

using namespace kv::avi;

// Writes an AVI file through the callbacks in kv_avi_muxer: the header first, then one chunk per
// packet, then the trailer. AviMuxer, reached through priv_data, carries file positions saved
// while the header is written, so that lengths, frame counts and index reservations can be patched
// later by seeking back. Each packet adds an IndexEntry to its stream, and those entries are
// written out as index chunks when a segment closes. On output that cannot seek, no index is kept,
// no new segment starts and nothing is patched.
struct IndexEntry {
    uint32_t flags; // kIndexKeyFrame
    uint32_t pos;   // of the chunk header, relative to the "movi" payload start
    uint32_t len;
};

// The counts and index cover the whole file and are not reset when a segment starts; only entry
// is. The entries of the current segment are therefore the last "entry" elements of index.
struct AviStream {
    // Position of the length field, not its value. write_counters seeks here to patch it.
    int64_t frames_hdr_strm = 0; // "strh" dwLength
    // Sum of packet sizes in bytes, kept for audio streams only. write_counters divides it by the
    // sample size.
    int64_t audio_strm_length = 0;
    // Counts chunks written, including the empty ones inserted for gaps, so it is also the
    // timestamp expected of the next packet when one tick is one chunk.
    int64_t packet_count = 0;
    int64_t indx_start = 0; // master index reservation
    size_t entry = 0;       // entries of the current segment
    std::vector<IndexEntry> index;
    char tag[5] = {};
};

// The positions are those returned by kv_start_tag, just past a chunk's tag and size field, so the
// tag itself lies 8 bytes earlier. riff_id is 1 in the first segment and selects the slot used in
// the master indexes.
struct AviMuxer {
    int64_t riff_start = 0;
    // Base of the index offsets. It points at the "movi" tag, so the first chunk of a segment has
    // offset 4.
    int64_t movi_list = 0;
    int64_t odml_list = 0;
    int64_t frames_hdr_all = 0;
    int riff_id = 0;
    std::vector<AviStream> streams;
};

struct AviMuxContext {
    AviMuxer *impl;
};

AviMuxer *muxer(MxFormatContext *s)
{
    return static_cast<AviMuxContext *>(s->priv_data)->impl;
}

// Writes exactly four bytes and no terminator, so shorter tags need their padding spelled out, as
// in "AVI ".
void write_tag(MxIOContext *pb, const char *tag)
{
    mxio_write(pb, reinterpret_cast<const unsigned char *>(tag), 4);
}

void write_zeros(MxIOContext *pb, int n)
{
    for (int i = 0; i < n; i++)
        mxio_w8(pb, 0);
}

// Opens a RIFF segment and its first LIST, and returns the position the caller needs to close that
// LIST with kv_end_tag. The RIFF itself is closed later through riff_start. The previous segment
// must be fully indexed and closed first, because riff_start and the per-segment entry counts are
// overwritten here.
int64_t start_new_riff(MxFormatContext *s, AviMuxer *avi, const char *riff_tag, const char *list_tag)
{
    MxIOContext *pb = s->pb;
    avi->riff_id++;
    for (AviStream &st : avi->streams)
        st.entry = 0;
    avi->riff_start = kv_start_tag(pb, "RIFF");
    write_tag(pb, riff_tag);
    const int64_t loff = kv_start_tag(pb, "LIST");
    write_tag(pb, list_tag);
    return loff;
}

// Writes a string chunk whose size includes the terminator but not the pad byte. "ab" is stored
// with size 3 plus one pad byte, "abc" with size 4 and no pad. An empty string writes nothing.
void write_info_tag(MxIOContext *pb, const char *tag, const char *str)
{
    const size_t len = std::strlen(str);
    if (!len)
        return;
    write_tag(pb, tag);
    mxio_wl32(pb, static_cast<unsigned int>(len + 1));
    mxio_put_str(pb, str);
    if ((len + 1) & 1)
        mxio_w8(pb, 0);
}

bool is_mpeg_audio(const MxCodecContext *c)
{
    return c->codec_id == MX_CODEC_ID_MP2 || c->codec_id == MX_CODEC_ID_MP3;
}

// Patches the stream lengths, and for segment 1 the frame count of the main header, then returns
// to the position it started from so that writing can go on at the end of the file. Needs a
// seekable output and the positions saved by the header code.
void write_counters(MxFormatContext *s, AviMuxer *avi, int riff_id)
{
    MxIOContext *pb = s->pb;
    const int64_t file_size = mxio_tell(pb);
    int64_t nb_frames = 0;
    for (unsigned n = 0; n < s->nb_streams; n++) {
        AviStream &avist = avi->streams[n];
        MxCodecContext *c = s->streams[n]->codec;
        int au_byterate, au_ssize, au_scale;
        mxio_seek(pb, avist.frames_hdr_strm, SEEK_SET);
        kv_parse_specific_params(c, &au_byterate, &au_ssize, &au_scale);
        // A sample size of 0 means the length is counted in chunks. Otherwise it is counted in
        // blocks: 4000 bytes of audio with a sample size of 4 give 1000.
        if (au_ssize == 0)
            mxio_wl32(pb, static_cast<unsigned int>(avist.packet_count));
        else
            mxio_wl32(pb, static_cast<unsigned int>(avist.audio_strm_length / au_ssize));
        if (c->codec_type == MXMEDIA_TYPE_VIDEO)
            nb_frames = std::max(nb_frames, avist.packet_count);
    }
    // The main header is patched only while segment 1 is current. Files that go on to more
    // segments keep that value and report their total in the OpenDML header, filled in by the
    // trailer.
    if (riff_id == 1) {
        mxio_seek(pb, avi->frames_hdr_all, SEEK_SET);
        mxio_wl32(pb, static_cast<unsigned int>(nb_frames));
    }
    mxio_seek(pb, file_size, SEEK_SET);
}

// Writes one leaf index per stream at the current position and registers each in that stream's
// master index. It must run before the "movi" list is closed, so that the leaf indexes lie inside
// it, and before start_new_riff clears the entry counts.
int write_ix(MxFormatContext *s, AviMuxer *avi)
{
    MxIOContext *pb = s->pb;
    // The master index has a fixed reservation in the header. A slot beyond it would overwrite
    // whatever follows, so this is refused before anything is written.
    if (avi->riff_id > kMasterIndexEntries) {
        mx_log(s, MX_LOG_ERROR, "AVI does not support more than %d RIFF segments\n", kMasterIndexEntries);
        return MXERROR(EFBIG);
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        AviStream &avist = avi->streams[i];
        char ix_tag[5] = {'i', 'x', '0', static_cast<char>('0' + i), 0};

        // Leaf index of the segment (standard index of chunks).
        const int64_t ix = mxio_tell(pb);
        write_tag(pb, ix_tag);
        // 24 bytes of fixed fields follow the size (4 for the layout, 4 for the count, 4 for the
        // tag, 8 for the base offset, 4 reserved), then 8 bytes per entry.
        mxio_wl32(pb, static_cast<unsigned int>(avist.entry * 8 + 24));
        mxio_wl16(pb, 2); // wLongsPerEntry
        mxio_w8(pb, 0);   // bIndexSubType
        mxio_w8(pb, 1);   // bIndexType: AVI_INDEX_OF_CHUNKS
        mxio_wl32(pb, static_cast<unsigned int>(avist.entry));
        write_tag(pb, avist.tag);
        mxio_wl64(pb, static_cast<uint64_t>(avi->movi_list)); // qwBaseOffset
        mxio_wl32(pb, 0);
        // The index holds entries of all segments so far. With 1000 entries of which 300 are in
        // this segment, the loop starts at 700.
        const size_t first = avist.index.size() - avist.entry;
        for (size_t j = first; j < avist.index.size(); j++) {
            const IndexEntry &ie = avist.index[j];
            // Leaf entries point at the chunk data, so the 8 bytes of tag and size are added. The
            // first chunk of a segment, at offset 4, is listed as 12.
            mxio_wl32(pb, ie.pos + 8);
            // The top bit of the length marks a chunk that is not a key frame, the reverse of the
            // flag kept in IndexEntry.
            mxio_wl32(pb, ie.len | ((ie.flags & kIndexKeyFrame) ? 0 : 0x80000000u));
        }
        const int64_t pos = mxio_tell(pb);

        // Its entry in the stream's master index.
        mxio_seek(pb, avist.indx_start - 8, SEEK_SET);
        write_tag(pb, "indx");
        // Steps over the chunk size and the 4 bytes of layout fields, which were already written
        // with the header.
        mxio_skip(pb, 8);
        mxio_wl32(pb, static_cast<unsigned int>(avi->riff_id)); // nEntriesInUse
        // The stream tag and 12 reserved bytes take 16 bytes, and each earlier segment takes
        // another 16. Segment 1 skips 16 bytes, segment 3 skips 48.
        mxio_skip(pb, 16 * avi->riff_id);
        mxio_wl64(pb, static_cast<uint64_t>(ix));
        // The size covers the whole leaf chunk with its 8-byte header: 100 entries give 8 + 24 +
        // 800 = 832.
        mxio_wl32(pb, static_cast<unsigned int>(pos - ix));
        mxio_wl32(pb, static_cast<unsigned int>(avist.entry));
        mxio_seek(pb, pos, SEEK_SET);
    }
    return 0;
}

// Writes the legacy index in file order by merging the per-stream indexes, each of which is
// already sorted by position. It is called after the "movi" list is closed, and it also refreshes
// the header counters.
void write_idx1(MxFormatContext *s, AviMuxer *avi)
{
    MxIOContext *pb = s->pb;
    const int64_t idx_chunk = kv_start_tag(pb, "idx1");
    std::vector<size_t> cursor(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; i++)
        cursor[i] = avi->streams[i].index.size() - avi->streams[i].entry;
    // Each round picks the stream whose next entry has the lowest position and advances only that
    // cursor. The loop ends when every cursor has reached the end of its index.
    for (;;) {
        int best = -1;
        uint32_t best_pos = 0;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const AviStream &avist = avi->streams[i];
            if (cursor[i] < avist.index.size() && (best < 0 || avist.index[cursor[i]].pos < best_pos)) {
                best = static_cast<int>(i);
                best_pos = avist.index[cursor[i]].pos;
            }
        }
        if (best < 0)
            break;
        const AviStream &avist = avi->streams[static_cast<size_t>(best)];
        const IndexEntry &ie = avist.index[cursor[static_cast<size_t>(best)]++];
        write_tag(pb, avist.tag);
        mxio_wl32(pb, ie.flags);
        // Here the offset is that of the chunk header, without the 8 added in the leaf indexes.
        mxio_wl32(pb, ie.pos);
        mxio_wl32(pb, ie.len);
    }
    kv_end_tag(pb, idx_chunk);
    write_counters(s, avi, avi->riff_id);
}

// Writes the "strl" list of one stream and saves the positions that write_counters and write_ix
// need later. It also sets the stream's time base, on which the gap filling in write_packet_impl
// depends.
int write_stream_header(MxFormatContext *s, AviMuxer *avi, unsigned i)
{
    MxIOContext *pb = s->pb;
    MxStream *st = s->streams[i];
    MxCodecContext *c = st->codec;
    AviStream &avist = avi->streams[i];
    const bool xsub = c->codec_id == MX_CODEC_ID_XSUB;

    const int64_t list2 = kv_start_tag(pb, "LIST");
    write_tag(pb, "strl");

    const int64_t strh = kv_start_tag(pb, "strh");
    switch (c->codec_type) {
    case MXMEDIA_TYPE_SUBTITLE:
        if (!xsub) {
            mx_log(s, MX_LOG_ERROR, "Subtitle streams other than DivX XSUB are not supported by the AVI muxer.\n");
            return MXERROR_PATCHWELCOME;
        }
        write_tag(pb, "vids"); // XSUB is stored as a video stream
        break;
    case MXMEDIA_TYPE_VIDEO:
        write_tag(pb, "vids");
        break;
    case MXMEDIA_TYPE_AUDIO:
        write_tag(pb, "auds");
        break;
    case MXMEDIA_TYPE_DATA:
        write_tag(pb, "dats");
        break;
    default:
        return MXERROR(EINVAL); // refused by check_streams
    }
    if (c->codec_type == MXMEDIA_TYPE_VIDEO || xsub)
        mxio_wl32(pb, c->codec_tag);
    else
        mxio_wl32(pb, 1);
    mxio_wl32(pb, 0); // flags
    mxio_wl16(pb, 0); // priority
    mxio_wl16(pb, 0); // language
    mxio_wl32(pb, 0); // initial frames

    int au_byterate, au_ssize, au_scale;
    kv_parse_specific_params(c, &au_byterate, &au_ssize, &au_scale);
    // One timestamp tick becomes scale/rate seconds. With scale 1 and rate 25 a tick is 1/25 s, so
    // dts can be compared directly with the number of chunks written.
    if (au_scale > 0 && au_byterate > 0)
        mx_set_pts_info(st, 64, static_cast<unsigned>(au_scale), static_cast<unsigned>(au_byterate));
    // Cleared only after the time base was set, so just the stored header fields become 0.
    if (xsub)
        au_scale = au_byterate = 0;
    mxio_wl32(pb, static_cast<unsigned int>(au_scale));
    mxio_wl32(pb, static_cast<unsigned int>(au_byterate));
    mxio_wl32(pb, 0); // start
    avist.frames_hdr_strm = mxio_tell(pb);
    // Without seeking the length can never be patched, so a large value is stored instead of 0.
    mxio_wl32(pb, pb->seekable ? 0 : static_cast<unsigned int>(kMaxRiffSize)); // length, patched later
    if (c->codec_type == MXMEDIA_TYPE_VIDEO)
        mxio_wl32(pb, 1024 * 1024);
    else if (c->codec_type == MXMEDIA_TYPE_AUDIO)
        mxio_wl32(pb, 12 * 1024);
    else
        mxio_wl32(pb, 0);
    mxio_wl32(pb, 0xFFFFFFFFu); // quality
    mxio_wl32(pb, static_cast<unsigned int>(au_ssize));
    mxio_wl32(pb, 0);
    mxio_wl16(pb, static_cast<unsigned int>(c->width));
    mxio_wl16(pb, static_cast<unsigned int>(c->height));
    kv_end_tag(pb, strh);

    if (c->codec_type != MXMEDIA_TYPE_DATA) {
        const int64_t strf = kv_start_tag(pb, "strf");
        if (c->codec_type == MXMEDIA_TYPE_VIDEO || xsub) {
            kv_put_bmp_header(pb, c, kv_codec_bmp_tags, 0);
        } else {
            const int ret = kv_put_wav_header(pb, c);
            if (ret < 0)
                return ret;
        }
        kv_end_tag(pb, strf);
    }

    if (const MxDictionaryEntry *t = mx_dict_get(st->metadata, "title", nullptr, 0)) {
        const size_t len = std::strlen(t->value);
        if (len) {
            const int64_t strn = kv_start_tag(pb, "strn");
            mxio_put_str(pb, t->value);
            if ((len + 1) & 1)
                mxio_w8(pb, 0);
            kv_end_tag(pb, strn);
        }
    }

    if (pb->seekable) {
        // Reserve room for the OpenDML master index (AVISUPERINDEX).
        avist.indx_start = kv_start_tag(pb, "JUNK");
        mxio_wl16(pb, 4); // wLongsPerEntry
        mxio_w8(pb, 0);   // bIndexSubType
        mxio_w8(pb, 0);   // bIndexType: AVI_INDEX_OF_INDEXES
        mxio_wl32(pb, 0); // nEntriesInUse
        write_tag(pb, avist.tag);
        // Must be at least 12 reserved bytes plus 16 for each of kMasterIndexEntries, since
        // write_ix fills slots up to that limit.
        write_zeros(pb, kMasterIndexReserve);
        kv_end_tag(pb, avist.indx_start);
    }

    if (c->codec_type == MXMEDIA_TYPE_VIDEO && st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0 &&
        c->width > 0 && c->height > 0) {
        // Video properties header (OpenDML "vprp").
        int num, den;
        // Converts the pixel aspect ratio to that of the displayed frame. 720x576 with pixels of
        // 16:15 gives 11520:8640, reduced to 4:3. The limit of 0xFFFF keeps both parts within the
        // 16-bit fields below.
        mx_reduce(&num, &den, static_cast<int64_t>(st->sample_aspect_ratio.num) * c->width,
                  static_cast<int64_t>(st->sample_aspect_ratio.den) * c->height, 0xFFFF);
        const int64_t vprp = kv_start_tag(pb, "vprp");
        mxio_wl32(pb, 0); // video format: unknown
        mxio_wl32(pb, 0); // video standard: unknown
        // Frame rate rounded to the nearest integer: for 30000/1001, (30000 + 500) / 1001 gives 30
        // where plain division would give 29.
        mxio_wl32(pb, c->time_base.num > 0
                          ? static_cast<unsigned int>((c->time_base.den + c->time_base.num / 2) / c->time_base.num)
                          : 0);
        mxio_wl32(pb, static_cast<unsigned int>(c->width));
        mxio_wl32(pb, static_cast<unsigned int>(c->height));
        // Denominator first: read as one little-endian 32-bit value, the numerator is in the upper
        // half, so 4:3 is 0x00040003.
        mxio_wl16(pb, static_cast<unsigned int>(den));
        mxio_wl16(pb, static_cast<unsigned int>(num));
        mxio_wl32(pb, static_cast<unsigned int>(c->width));
        mxio_wl32(pb, static_cast<unsigned int>(c->height));
        mxio_wl32(pb, 1); // fields per frame
        mxio_wl32(pb, static_cast<unsigned int>(c->height));
        mxio_wl32(pb, static_cast<unsigned int>(c->width));
        mxio_wl32(pb, static_cast<unsigned int>(c->height));
        mxio_wl32(pb, static_cast<unsigned int>(c->width));
        write_zeros(pb, 16);
        kv_end_tag(pb, vprp);
    }
    kv_end_tag(pb, list2);
    return 0;
}

// Everything that can refuse a stream is checked before the first byte is
// written, so that a refused output stays empty.
int check_streams(MxFormatContext *s)
{
    if (s->nb_streams > static_cast<unsigned>(kMaxStreams)) {
        mx_log(s, MX_LOG_ERROR, "AVI does not support >%d streams\n", kMaxStreams);
        return MXERROR(EINVAL);
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxCodecContext *c = s->streams[i]->codec;
        switch (c->codec_type) {
        case MXMEDIA_TYPE_VIDEO:
            // Raw video without a tag is stored under the tag of its pixel
            // format where RIFF has one (I420, YUY2, ...), else as BI_RGB.
            if (c->codec_id == MX_CODEC_ID_RAWVIDEO && !c->codec_tag) {
                // The pixel format's tag is taken only if the RIFF table maps it back to raw
                // video. Otherwise codec_tag stays 0. This changes the caller's codec context.
                const unsigned tag = mxcodec_pix_fmt_to_codec_tag(c->pix_fmt);
                if (tag && kv_codec_get_id(kv_codec_bmp_tags, tag) == MX_CODEC_ID_RAWVIDEO)
                    c->codec_tag = tag;
            }
            break;
        case MXMEDIA_TYPE_DATA:
            break;
        case MXMEDIA_TYPE_SUBTITLE:
            if (c->codec_id != MX_CODEC_ID_XSUB) {
                mx_log(s, MX_LOG_ERROR, "Subtitle streams other than DivX XSUB are not supported by the AVI muxer.\n");
                return MXERROR_PATCHWELCOME;
            }
            break;
        case MXMEDIA_TYPE_AUDIO:
            // The format tag in a WAV header is 16 bits wide, so a larger value could not be
            // stored, and 0 means that no tag is known.
            if (!c->codec_tag || c->codec_tag > 0xFFFF) {
                mx_log(s, MX_LOG_ERROR, "%s codec not supported in AVI format\n",
                       c->codec_id != MX_CODEC_ID_NONE ? mxcodec_get_name(c->codec_id) : "NONE");
                return MXERROR(EINVAL);
            }
            break;
        default:
            mx_log(s, MX_LOG_ERROR, "AVI cannot hold stream %u: it is neither video, audio, data nor subtitle\n", i);
            return MXERROR(EINVAL);
        }
    }
    return 0;
}

// Writes everything up to the start of the first "movi" list, leaving that list and the RIFF
// segment open for the packets. The stream tags have to be set before write_stream_header, which
// copies them into the master index reservation.
int write_header_impl(MxFormatContext *s, AviMuxer *avi)
{
    MxIOContext *pb = s->pb;
    if (const int ret = check_streams(s); ret < 0)
        return ret;
    avi->streams.resize(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const MxCodecContext *c = s->streams[i]->codec;
        stream_fourcc(avi->streams[i].tag, static_cast<int>(i), c->codec_type == MXMEDIA_TYPE_VIDEO,
                      c->codec_type == MXMEDIA_TYPE_SUBTITLE);
    }

    const int64_t list1 = start_new_riff(s, avi, "AVI ", "hdrl");

    // AVIMAINHEADER
    const int64_t avih = kv_start_tag(pb, "avih");
    int64_t bitrate = 0;
    const MxCodecContext *video = nullptr;
    for (unsigned n = 0; n < s->nb_streams; n++) {
        const MxCodecContext *c = s->streams[n]->codec;
        bitrate += c->bit_rate;
        if (c->codec_type == MXMEDIA_TYPE_VIDEO)
            video = c;
    }
    if (video && video->time_base.den > 0)
        mxio_wl32(pb, static_cast<unsigned int>(1000000LL * video->time_base.num / video->time_base.den));
    else
        mxio_wl32(pb, 0);
    mxio_wl32(pb, static_cast<unsigned int>(bitrate / 8));
    mxio_wl32(pb, 0); // padding
    // The index flag is set only for seekable output, since "idx1" is not written otherwise.
    mxio_wl32(pb, pb->seekable ? kFlagTrustCkType | kFlagIsInterleaved | kFlagHasIndex
                               : kFlagTrustCkType | kFlagIsInterleaved);
    avi->frames_hdr_all = mxio_tell(pb);
    mxio_wl32(pb, 0); // total frames, patched later
    mxio_wl32(pb, 0); // initial frames
    mxio_wl32(pb, s->nb_streams);
    mxio_wl32(pb, 1024 * 1024); // suggested buffer size
    mxio_wl32(pb, video ? static_cast<unsigned int>(video->width) : 0);
    mxio_wl32(pb, video ? static_cast<unsigned int>(video->height) : 0);
    write_zeros(pb, 16);
    kv_end_tag(pb, avih);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        const int ret = write_stream_header(s, avi, i);
        if (ret < 0)
            return ret;
    }

    if (pb->seekable) {
        // OpenDML extended header, made real only when a second segment starts.
        avi->odml_list = kv_start_tag(pb, "JUNK");
        write_tag(pb, "odml");
        write_tag(pb, "dmlh");
        mxio_wl32(pb, 248);
        write_zeros(pb, 248);
        kv_end_tag(pb, avi->odml_list);
    }

    if (kv_riff_metadata_conv(&s->metadata, 1) < 0)
        return MXERROR(ENOMEM);
    for (int i = 0; kv_riff_tags[i][0]; i++)
        if (const MxDictionaryEntry *t = mx_dict_get(s->metadata, kv_riff_tags[i], nullptr, MX_DICT_MATCH_CASE))
            write_info_tag(pb, kv_riff_tags[i], t->value);
    kv_end_tag(pb, list1);

    const int64_t junk = kv_start_tag(pb, "JUNK");
    write_zeros(pb, 1016);
    kv_end_tag(pb, junk);

    avi->movi_list = kv_start_tag(pb, "LIST");
    write_tag(pb, "movi");
    return mxio_flush(pb);
}

// Hands the AviMuxer over to priv_data only once the whole header has succeeded. On failure the
// unique_ptr frees it here.
int avi_write_header(MxFormatContext *s)
{
    auto *ctx = static_cast<AviMuxContext *>(s->priv_data);
    try {
        auto avi = std::make_unique<AviMuxer>();
        const int ret = write_header_impl(s, avi.get());
        if (ret < 0)
            return ret;
        ctx->impl = avi.release();
        return 0;
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// Writes one packet as a chunk, first filling timestamp gaps and, if the current segment is full,
// closing it and opening the next. It calls itself for the filler chunks, so these are counted,
// indexed and split across segments like real ones.
int write_packet_impl(MxFormatContext *s, AviMuxer *avi, MxPacket *pkt)
{
    MxIOContext *pb = s->pb;
    if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= s->nb_streams)
        return MXERROR(EINVAL);
    const int stream_index = pkt->stream_index;
    MxCodecContext *c = s->streams[stream_index]->codec;
    AviStream &avist = avi->streams[static_cast<size_t>(stream_index)];

    // Frames the encoder dropped become empty chunks, so that chunk counts
    // keep matching the timeline.
    while (c->block_align == 0 && pkt->dts != MX_NOPTS_VALUE && pkt->dts > avist.packet_count &&
           c->codec_id != MX_CODEC_ID_XSUB) {
        if (pkt->dts - avist.packet_count > 60000) {
            mx_log(s, MX_LOG_ERROR, "Too large number of skiped frames %" PRId64 "\n", pkt->dts - avist.packet_count);
            return MXERROR(EINVAL);
        }
        MxPacket empty;
        mx_init_packet(&empty);
        empty.data = nullptr;
        empty.size = 0;
        empty.stream_index = stream_index;
        // Without a timestamp the nested call skips this loop, so the recursion is one level deep.
        empty.dts = MX_NOPTS_VALUE;
        const int ret = write_packet_impl(s, avi, &empty);
        if (ret < 0)
            return ret;
    }
    avist.packet_count++;

    // Checked before the chunk is written, so a segment may pass the limit by its last chunk and
    // its indexes, and the current packet goes into the new segment.
    if (pb->seekable && mxio_tell(pb) - avi->riff_start > kMaxRiffSize) {
        // The order matters: leaf indexes go inside "movi", "idx1" follows the closed list but
        // stays inside the RIFF segment, and only then is the segment closed and the next one
        // opened.
        if (const int ret = write_ix(s, avi); ret < 0)
            return ret;
        kv_end_tag(pb, avi->movi_list);
        if (avi->riff_id == 1)
            write_idx1(s, avi);
        kv_end_tag(pb, avi->riff_start);
        avi->movi_list = start_new_riff(s, avi, "AVIX", "movi");
    }

    if (c->codec_type == MXMEDIA_TYPE_AUDIO)
        avist.audio_strm_length += pkt->size;
    if (pb->seekable) {
        // Recorded before the tag is written, so the position is that of the chunk header.
        // Splitting the file into segments keeps the offset within 32 bits.
        avist.index.push_back({(pkt->flags & MX_PKT_FLAG_KEY) ? kIndexKeyFrame : 0,
                               static_cast<uint32_t>(mxio_tell(pb) - avi->movi_list),
                               static_cast<uint32_t>(pkt->size)});
        avist.entry++;
    }
    write_tag(pb, avist.tag);
    mxio_wl32(pb, static_cast<unsigned int>(pkt->size));
    if (pkt->size > 0)
        mxio_write(pb, pkt->data, pkt->size);
    // RIFF chunks start on even offsets. The pad byte is not part of the stored size.
    if (pkt->size & 1)
        mxio_w8(pb, 0);
    // The byte context writes whenever its buffer is full; a flush per chunk
    // would turn every small packet into a system call of its own.
    return pb->error;
}

int avi_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    AviMuxer *avi = muxer(s);
    if (!avi)
        return MXERROR(EINVAL);
    try {
        return write_packet_impl(s, avi, pkt);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// Closes the open lists, writes the last indexes and patches the header. Ownership moves to a
// local pointer first, so the state is freed on every path and a second call returns 0. Output
// that cannot seek is only flushed.
int avi_write_trailer(MxFormatContext *s)
{
    auto *ctx = static_cast<AviMuxContext *>(s->priv_data);
    std::unique_ptr<AviMuxer> avi(ctx->impl);
    ctx->impl = nullptr;
    if (!avi)
        return 0;
    MxIOContext *pb = s->pb;
    int res = 0;
    try {
        if (pb->seekable) {
            // A file that never split needs only the legacy index, so its reserved OpenDML chunks
            // stay "JUNK".
            if (avi->riff_id == 1) {
                kv_end_tag(pb, avi->movi_list);
                write_idx1(s, avi.get());
                kv_end_tag(pb, avi->riff_start);
            } else {
                // A failure here is remembered, but the lists are still closed and the counters
                // still patched.
                res = write_ix(s, avi.get());
                kv_end_tag(pb, avi->movi_list);
                kv_end_tag(pb, avi->riff_start);

                // The reserved OpenDML header becomes a real list.
                const int64_t file_size = mxio_tell(pb);
                mxio_seek(pb, avi->odml_list - 8, SEEK_SET);
                write_tag(pb, "LIST");
                // Skips the list size, "odml", "dmlh" and the 248, four bytes each, to reach the
                // total frame count.
                mxio_skip(pb, 16);
                int64_t nb_frames = 0;
                for (unsigned n = 0; n < s->nb_streams; n++) {
                    const MxCodecContext *c = s->streams[n]->codec;
                    const AviStream &avist = avi->streams[n];
                    if (c->codec_type == MXMEDIA_TYPE_VIDEO)
                        nb_frames = std::max(nb_frames, avist.packet_count);
                    else if (c->codec_type == MXMEDIA_TYPE_AUDIO && is_mpeg_audio(c))
                        nb_frames += avist.packet_count;
                }
                mxio_wl32(pb, static_cast<unsigned int>(nb_frames)); // dwTotalFrames
                mxio_seek(pb, file_size, SEEK_SET);
                write_counters(s, avi.get(), avi->riff_id);
            }
        }
    } catch (const std::bad_alloc &) {
        res = MXERROR(ENOMEM);
    }
    const int ret = mxio_flush(pb);
    // An earlier failure takes precedence over the result of the flush.
    return res < 0 ? res : ret;
}

// An output freed without its trailer (after an error, or by a caller that
// gives up) still owns the index.
void avi_deinit(MxFormatContext *s)
{
    // After avi_write_trailer the pointer is already null and the delete does nothing.
    auto *ctx = static_cast<AviMuxContext *>(s->priv_data);
    delete ctx->impl;
    ctx->impl = nullptr;
}

// Null-terminated list of the tag tables, video first and then audio.
const MxCodecTag *const kAviTags[] = {kv_codec_bmp_tags, kv_codec_wav_tags, nullptr};

} // namespace

// priv_data has room only for the pointer in AviMuxContext. The AviMuxer with its vectors is
// created by avi_write_header and destroyed by the trailer or by avi_deinit.
extern constinit const MxOutputFormat kv_avi_muxer = {
    .name = "avi",
    .long_name = "AVI (Audio Video Interleaved)",
    .mime_type = "video/x-msvideo",
    .extensions = "avi",
    .audio_codec = MX_CODEC_ID_MP2,
    .video_codec = MX_CODEC_ID_MPEG4,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = 0,
    .codec_tag = kAviTags,
    .priv_class = nullptr,
    .priv_data_size = sizeof(AviMuxContext),
    .write_header = avi_write_header,
    .write_packet = avi_write_packet,
    .write_trailer = avi_write_trailer,
    .deinit = avi_deinit,
};
