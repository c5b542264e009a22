// AVI demuxer: the header lists, the legacy "idx1" index and the OpenDML
// master and leaf indexes, interleaved reading by chunk resynchronisation,
// non-interleaved reading through the index, and seeking.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "libmxformat/riff/avi_internal.h"
#include "libmxformat/context.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace {

using kv::riff::fourcc;
using namespace kv::avi;

// Error detection flag "explode" of the context's "err_detect" option.
constexpr int kErrExplode = 8;
// OpenDML indexes referenced from a file; a master index that points back
// at itself would otherwise be walked an exponential number of times.
constexpr int kMaxOdmlIndexReads = 1 << 16;

// Per-stream state hung on MxStream::priv_data. The header reader fills in the timing fields, the
// index readers advance cum_len, and packet reading moves frame_offset and remaining forward.
// Timestamps in the stream's index use the same unit as frame_offset: bytes when sample_size is
// set, otherwise frames or blocks as counted by chunk_duration().
struct AviStream {
    int64_t frame_offset; // current position in frames, or bytes with a sample size
    // Payload bytes of the current chunk not yet handed out. Zero means the next read has to
    // locate a new chunk first.
    int remaining;
    int packet_size;
    // One time base unit lasts scale / rate seconds, so scale 1 with rate 25 gives 40 ms.
    // read_strh() replaces a pair that contains a zero.
    uint32_t scale;
    uint32_t rate;
    // Bytes per sample for streams timed by byte count, or 0 when time advances by whole chunks or
    // blocks. read_strh() forces it to 0 for video.
    int sample_size;
    // Timestamp the next index entry will get. Begins at the stream's start value and grows by
    // chunk_duration() for each indexed chunk, including chunks that produce no entry of their
    // own.
    int64_t cum_len;
    // Type suffix of the stream's chunk ids packed as first * 256 + second, so "dc" is 'd' * 256 +
    // 'c'. Together with prefix_count it lets avi_sync() tell real chunk headers from payload
    // bytes that merely look like one.
    int prefix;
    int prefix_count;
    // Palette as 0xAARRGGBB with alpha forced to 0xFF. has_pal marks it as not yet delivered; the
    // next packet of the stream carries it as side data and clears the flag.
    uint32_t pal[256];
    int has_pal;
    // Block size from the audio format header, used by chunk_duration() when sample_size is 0.
    int dshow_block_align;
    // Chunk position this stream should resume from after a seek in interleaved mode. Packets
    // lying before it are read and dropped; zero disables the filter.
    int64_t seek_pos;
    // A subtitle file carried in a "GAB2" chunk, read as its own input.
    MxFormatContext *sub_ctx;
};
// The struct comes from mx_mallocz() and is never constructed, so zeroed bytes must be a valid
// initial state. A member with a constructor, such as std::string, would break that.
static_assert(std::is_standard_layout_v<AviStream> && std::is_trivially_copyable_v<AviStream>);

// State of one open file. Reading runs in one of two modes chosen by non_interleaved: avi_sync()
// scans forward for the next chunk, while ni_prepare() jumps to the chunk of the stream that is
// furthest behind. Both leave their choice in stream_index for avi_read_packet().
struct AviDemuxContext {
    const MxClass *mx_class;
    int64_t riff_end;
    // Position of the "movi" list type itself, so the first chunk header is expected 4 bytes
    // later. read_idx1() starts its search for the first data chunk there.
    int64_t movi_list;
    int64_t movi_end;
    // Upper bound avi_sync() uses to reject impossible chunk sizes. It is raised to the end of the
    // RIFF segment when the I/O layer reports less or nothing, whereas io_fsize keeps the reported
    // value for checking index offsets.
    int64_t fsize;
    int64_t io_fsize;
    int64_t last_pkt_pos;
    int is_odml;
    int non_interleaved;
    // Stream whose chunk is being read, or -1 when a new chunk must be found.
    int stream_index;
    int index_loaded; // 0 no, 1 tried, 2 loaded
    // Highest dts returned so far in MX_TIME_BASE units, used to detect poor interleaving while
    // reading.
    int64_t dts_max;
    // Current recursion level of read_odml_index(), while odml_reads counts its calls over the
    // whole file. The first bounds the stack, the second bounds the total work when indexes refer
    // to each other.
    int odml_depth;
    int odml_reads;
    int use_odml;
};
// offsetof() in kAviOptions needs a standard-layout type, so this must keep holding when members
// are added.
static_assert(std::is_standard_layout_v<AviDemuxContext> && std::is_trivially_copyable_v<AviDemuxContext>);

struct RiffForm {
    char riff[5];
    char form[5];
};
// Accepted pairs of outer tag and form type. avi_probe() and avi_read_header() both match against
// this table, so a new variant has to be added only here.
constexpr RiffForm kRiffForms[] = {
    {"RIFF", "AVI "}, {"RIFF", "AVIX"}, {"RIFF", "AVI\x19"}, {"ON2 ", "ON2f"}, {"RIFF", "AMV "},
};

AviDemuxContext *priv(MxFormatContext *s)
{
    return static_cast<AviDemuxContext *>(s->priv_data);
}

AviStream *stream_state(MxStream *st)
{
    return static_cast<AviStream *>(st->priv_data);
}

// Needs the first 12 bytes: the outer tag at 0, a size at 4 that is ignored, and the form type at
// 8. A shorter buffer scores 0.
int avi_probe(MxProbeData *p)
{
    if (p->buf_size < 12)
        return 0;
    for (const RiffForm &f : kRiffForms)
        if (!std::memcmp(p->buf, f.riff, 4) && !std::memcmp(p->buf + 8, f.form, 4))
            return MXPROBE_SCORE_MAX;
    return 0;
}

// Two decimal digits naming a stream, else 100 (no stream).
int stream_idx(const uint8_t *d)
{
    if (d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9')
        return (d[0] - '0') * 10 + (d[1] - '0');
    return 100;
}

// a * b for b >= 1, saturated at the int64 range.
int64_t mul_sat(int64_t a, int64_t b)
{
    // Dividing the limit instead of multiplying first keeps the test itself from overflowing. b
    // must be at least 1, since 0 would divide by zero and -1 would overflow on INT64_MIN.
    if (a > INT64_MAX / b)
        return INT64_MAX;
    if (a < INT64_MIN / b)
        return INT64_MIN;
    return a * b;
}

// How far a chunk of len bytes moves the stream's clock. With a sample size the clock counts
// bytes. With only a block size it counts blocks rounded up: 2500 bytes at 1152 per block give
// (2500 + 1151) / 1152 = 3. Otherwise a chunk is one frame, even an empty one. Index building and
// packet reading must both use this function, or index timestamps and frame_offset drift apart.
int64_t chunk_duration(const AviStream *ast, int64_t len)
{
    if (ast->sample_size)
        return len;
    if (ast->dshow_block_align)
        return (len + ast->dshow_block_align - 1) / ast->dshow_block_align;
    return 1;
}

// The vop_coding_type of the first VOP of an MPEG-4 part 2 frame
// (ISO/IEC 14496-2 6.2.5: 0 I, 1 P, 2 B, 3 S), or -1 without a VOP header.
int mpeg4_vop_coding_type(const uint8_t *buf, int size)
{
    // Starting from all ones rather than zero keeps the first bytes of the buffer from completing
    // a start code whose leading zeros were never read.
    uint32_t state = 0xFFFFFFFF;
    // The loop stops one byte early because the coding type sits in the top two bits of the byte
    // after the start code. A frame ending right at the start code therefore gives -1.
    for (int i = 0; i + 1 < size; i++) {
        state = state << 8 | buf[i];
        if (state == 0x1B6)
            return buf[i + 1] >> 6;
    }
    return -1;
}

// A read context over a copy of size > 0 bytes (the buffer is the data).
MxIOContext *memory_reader(const uint8_t *data, uint32_t size)
{
    // The copy lets the reader outlive the packet the bytes came from. The caller owns the result
    // and releases it with free_memory_reader().
    auto *buf = static_cast<unsigned char *>(mx_malloc(size));
    if (!buf)
        return nullptr;
    std::memcpy(buf, data, size);
    MxIOContext *pb = mxio_alloc_context(buf, static_cast<int>(size), 0, nullptr, nullptr, nullptr, nullptr);
    if (!pb)
        mx_free(buf);
    // Null when either allocation failed; the copy has already been freed in that case.
    return pb;
}

void free_memory_reader(MxIOContext *pb)
{
    if (!pb)
        return;
    // The buffer is taken from the context rather than from the pointer first allocated, and it
    // has to go before the context that holds it.
    mx_free(pb->buffer);
    mx_free(pb);
}

void close_gab2_sub(AviStream *ast)
{
    if (!ast->sub_ctx)
        return;
    // The reader is fetched before the input is closed, because sub_ctx is no longer usable
    // afterwards. Its memory was supplied by open_gab2_sub(), so it is released here separately.
    MxIOContext *pb = ast->sub_ctx->pb;
    mxformat_close_input(&ast->sub_ctx);
    free_memory_reader(pb);
}

// A "GAB2" chunk: "GAB2", 0, then tag 2 with a 32-bit size and the
// UTF-16LE title, then tag 4 with a 32-bit size and a whole subtitle file.
// Returns true when the file opened as a subtitle input; the chunk is then
// consumed and the stream's packets come from that input.
bool open_gab2_sub(MxFormatContext *s, MxStream *st, AviStream *ast, const MxPacket *pkt)
{
    const uint8_t *d = pkt->data;
    const uint32_t size = static_cast<uint32_t>(pkt->size);
    // 17 is the fixed part of the layout: 5 for the magic with its zero byte, then twice a 2-byte
    // tag and a 4-byte size. Having checked it first, the unsigned subtraction size - 17 below
    // can't wrap.
    if (size < 17 || std::memcmp(d, "GAB2", 5) || MX_RL16(d + 5) != 2)
        return false;
    const uint32_t name_size = MX_RL32(d + 7);
    // With a title of n bytes, the second tag is at 11 + n, its size at 13 + n and the subtitle
    // file at 17 + n. Comparing n with size - 17 first keeps these reads inside the packet.
    if (name_size > size - 17 || MX_RL16(d + 11 + name_size) != 4)
        return false;
    const uint32_t file_size = MX_RL32(d + 13 + name_size);
    if (!file_size || file_size > size - 17 - name_size || file_size > INT_MAX)
        return false;

    MxIOContext *pb = memory_reader(d + 17 + name_size, file_size);
    MxFormatContext *sub = pb ? mxformat_alloc_context() : nullptr;
    if (!sub) {
        free_memory_reader(pb);
        return false;
    }
    sub->pb = pb;
    // Only the reader is released on this failure path; the context is left to
    // mxformat_open_input().
    if (mxformat_open_input(&sub, "", nullptr, nullptr) < 0) {
        free_memory_reader(pb);
        return false;
    }
    // Only a subtitle file; another AVI inside would nest without end.
    if (!sub->nb_streams || sub->streams[0]->codec->codec_type != MXMEDIA_TYPE_SUBTITLE ||
        sub->iformat == s->iformat) {
        mxformat_close_input(&sub);
        free_memory_reader(pb);
        return false;
    }
    ast->sub_ctx = sub;

    if (name_size >= 2) {
        if (MxIOContext *name_pb = memory_reader(d + 11, name_size)) {
            // Each 2-byte UTF-16 unit needs at most 3 bytes in UTF-8, and the buffer allows 4. A
            // 20-byte title of 10 units needs at most 30 bytes and gets 41, terminator included.
            std::string title(static_cast<size_t>(name_size) * 2 + 1, '\0');
            mxio_get_str16le(name_pb, static_cast<int>(name_size), title.data(), static_cast<int>(title.size()));
            free_memory_reader(name_pb);
            if (title[0])
                mx_dict_set(&st->metadata, "title", title.c_str(), 0);
        }
    }
    const MxStream *sub_st = sub->streams[0];
    st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
    st->codec->codec_id = sub_st->codec->codec_id;
    // Replaces the probe request made when "strf" was read, as the codec id is now known from the
    // subtitle input.
    st->request_probe = -1;
    // Taking over the subtitle input's time base lets read_gab2_packet() pass its timestamps on
    // without rescaling.
    mx_set_pts_info(st, 64, static_cast<unsigned>(sub_st->time_base.num), static_cast<unsigned>(sub_st->time_base.den));
    return true;
}

// The next packet of a stream's GAB2 subtitle input, 1 when it has none
// left (it is then closed), or a negative error.
int read_gab2_packet(MxStream *st, AviStream *ast, MxPacket *pkt)
{
    for (;;) {
        const int ret = mx_read_frame(ast->sub_ctx, pkt);
        if (ret < 0) {
            close_gab2_sub(ast);
            // End of data and damaged data both count as the normal end of the subtitle file, so
            // the AVI itself goes on being read. Other errors reach the caller. The input is
            // closed in either case.
            return ret == MXERROR_EOF || ret == MXERROR_INVALIDDATA ? 1 : ret;
        }
        if (pkt->stream_index != 0) {
            mx_free_packet(pkt);
            continue;
        }
        // The packet is relabelled as belonging to the AVI stream. Its position refers to the
        // in-memory subtitle file and means nothing in the AVI, hence -1.
        pkt->stream_index = st->index;
        pkt->pos = -1;
        pkt->flags |= MX_PKT_FLAG_KEY;
        return 0;
    }
}

// Reads one OpenDML index whose chunk header has already been consumed. A leaf index (type 1) adds
// entries to its stream; a master index (type 0) visits each index it lists by calling this
// function again. Entries are timestamped from the stream's cum_len, so the leaves must be visited
// in playback order. Returns -1 on a malformed index, but entries added up to then stay.
int read_odml_index(MxFormatContext *s, int64_t frame_num)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    const unsigned longs_per_entry = mxio_rl16(pb);
    const int index_sub_type = mxio_r8(pb);
    const int index_type = mxio_r8(pb);
    const uint32_t entries_in_use = mxio_rl32(pb);
    const uint32_t chunk_id = mxio_rl32(pb);
    int64_t base = static_cast<int64_t>(mxio_rl64(pb));
    // The id was read little-endian, so its lowest byte is the first character. For "01wb" the two
    // low bytes are '0' and '1', giving stream 1.
    const uint8_t id[2] = {static_cast<uint8_t>(chunk_id), static_cast<uint8_t>(chunk_id >> 8)};
    const int stream_id = stream_idx(id);
    // The stream must already exist, so an index for a stream whose "strh" hasn't been read is
    // refused. Index sub-types other than 0 are refused as well.
    if (stream_id >= static_cast<int>(s->nb_streams) || index_sub_type)
        return -1;
    MxStream *st = s->streams[stream_id];
    AviStream *ast = stream_state(st);
    mxio_rl32(pb); // reserved
    // Leaf entries are read as exactly two 32-bit values, offset and length, so a leaf declaring
    // another entry size can't be walked.
    if ((index_type && longs_per_entry != 2) || index_type > 1)
        return -1;
    if (++avi->odml_reads > kMaxOdmlIndexReads) {
        mx_log(s, MX_LOG_ERROR, "Too deeply nested ODML indexes\n");
        return -1;
    }
    const int64_t filesize = avi->io_fsize;
    if (filesize > 0 && base >= filesize) {
        // A base past the end of the file is accepted only if both 32-bit halves are equal and the
        // low half lies within the file. For example 0x0000100000001000 becomes 0x1000.
        mx_log(s, MX_LOG_ERROR, "ODML index invalid\n");
        // Some writers store the 32-bit offset in both halves.
        if ((base >> 32) == (base & 0xFFFFFFFF) && (base & 0xFFFFFFFF) < filesize && filesize <= 0xFFFFFFFF)
            base &= 0xFFFFFFFF;
        else
            return -1;
    }

    int64_t last_pos = -1;
    for (uint32_t i = 0; i < entries_in_use; i++) {
        if (index_type) {
            const int64_t offset = mxio_rl32(pb);
            uint32_t len = mxio_rl32(pb);
            // The top bit of the length marks a chunk that is not a key frame; the remaining 31
            // bits are the length.
            const bool key = !(len & 0x80000000u);
            len &= 0x7FFFFFFF;
            if (pb->eof)
                return -1;
            // Leaf offsets point at chunk data, while the stream index stores the position of the
            // 8-byte chunk header. The consumers of the index rely on that and add the 8 back.
            const int64_t pos = offset + base - 8;
            // A repeated position or a zero offset is taken as a sign that file order doesn't
            // follow play order, and switches the file to reading through the index.
            if (last_pos == pos || pos == base - 8)
                avi->non_interleaved = 1;
            // Empty chunks of byte-timed streams carry no time and get no entry. For other streams
            // an empty chunk is still a frame and is indexed.
            if (last_pos != pos && (len || !ast->sample_size))
                mx_add_index_entry(st, pos, ast->cum_len, static_cast<int>(len), 0, key ? MXINDEX_KEYFRAME : 0);
            ast->cum_len += chunk_duration(ast, len);
            last_pos = pos;
        } else {
            const int64_t offset = static_cast<int64_t>(mxio_rl64(pb));
            mxio_rl32(pb); // size
            const uint32_t duration = mxio_rl32(pb);
            if (pb->eof)
                return -1;
            // The visit below moves the file position, so the place of the next master entry is
            // remembered here and restored afterwards.
            const int64_t pos = mxio_tell(pb);
            if (avi->odml_depth > 1000) {
                mx_log(s, MX_LOG_ERROR, "Too deeply nested ODML indexes\n");
                return -1;
            }
            // The added 8 steps over the chunk header of the listed index, leaving the position
            // where this function expects it. The bound on offset keeps that addition from
            // overflowing.
            if (offset < 0 || offset > INT64_MAX - 8 || mxio_seek(pb, offset + 8, SEEK_SET) < 0)
                return -1;
            avi->odml_depth++;
            // The result is deliberately not checked here: a broken leaf loses its own entries
            // while the rest of the master index is still read.
            read_odml_index(s, frame_num);
            avi->odml_depth--;
            frame_num += duration;
            if (mxio_seek(pb, pos, SEEK_SET) < 0) {
                mx_log(s, MX_LOG_ERROR, "Failed to restore position after reading index");
                return -1;
            }
        }
    }
    // Tells avi_read_header() that an index exists, so it doesn't go on to load "idx1" and add the
    // same chunks again.
    avi->index_loaded = 2;
    return 0;
}

// Scans for the next chunk header; with exit_early only locates the first
// data chunk (the position is left after its header).
int avi_sync(MxFormatContext *s, bool exit_early)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    const int nb = static_cast<int>(s->nb_streams);
// Restarted after each skipped chunk. sync then holds the position right after that chunk, which
// the prefix test below uses to judge how far the scan has drifted.
start_sync:
    uint8_t d[8];
    // An 8-byte window slides over the file. Filling it with 0xFF keeps d[0] above 127, and so
    // rejected, until 8 real bytes have been read.
    std::memset(d, 0xFF, sizeof(d));
    const int64_t sync = mxio_tell(pb);
    for (int64_t i = sync; !mxio_at_eof(pb); i++) {
        std::memmove(d, d + 1, 7);
        d[7] = static_cast<uint8_t>(mxio_r8(pb));
        const uint32_t size = MX_RL32(d + 4);
        // i is the position of the window's last byte, so i + size is the last payload byte. Sizes
        // running past the known end of the file mean these 8 bytes are not a chunk header.
        if (i + static_cast<int64_t>(size) > avi->fsize || d[0] > 127)
            continue;
        // Index and padding chunks inside "movi"
        if ((d[0] == 'i' && d[1] == 'x' && stream_idx(d + 2) < nb) || !std::memcmp(d, "JUNK", 4) ||
            !std::memcmp(d, "idx1", 4)) {
            mxio_skip(pb, size);
            goto start_sync;
        }
        // Only the list type is skipped, not the contents, so chunks grouped in "rec " lists are
        // found like the others.
        if (!std::memcmp(d, "LIST", 4)) {
            mxio_skip(pb, 4); // enter the list: its type
            goto start_sync;
        }
        int n = stream_idx(d);
        // Ids without two leading digits give 100 and are dropped here along with numbers beyond
        // the last stream.
        if (n >= nb)
            continue;
        if (d[2] == 'i' && d[3] == 'x') {
            mxio_skip(pb, size);
            goto start_sync;
        }
        MxStream *st = s->streams[n];
        AviStream *ast = stream_state(st);
        if (!ast) {
            mx_log(s, MX_LOG_WARNING, "Skiping foreign stream %d packet\n", n);
            continue;
        }
        // The relabelling needs strong evidence: a "wb" chunk numbered 0, stream 0 being video
        // already known by "dc", stream 1 being audio, and that audio stream either using "wb" or
        // having no established suffix yet.
        if (nb >= 2) {
            MxStream *st1 = s->streams[1];
            AviStream *ast1 = stream_state(st1);
            // Writers that label the audio of a two-stream file as stream 0.
            if (ast1 && d[2] == 'w' && d[3] == 'b' && n == 0 && st->codec->codec_type == MXMEDIA_TYPE_VIDEO &&
                st1->codec->codec_type == MXMEDIA_TYPE_AUDIO && ast->prefix == 'd' * 256 + 'c' &&
                (d[2] * 256 + d[3] == ast1->prefix || !ast1->prefix_count)) {
                n = 1;
                st = st1;
                ast = ast1;
                mx_log(s, MX_LOG_WARNING, "Invalid stream + prefix combination, assuming audio.\n");
            }
        }
        // Skipped chunks still advance frame_offset, so timestamps stay right if the stream is
        // read again later. Empty chunks are dropped this way at the default discard level too.
        // The search for the first chunk ignores discarding, because it needs the true start of
        // the data.
        if (!exit_early && ((st->discard >= MXDISCARD_DEFAULT && size == 0) || st->discard >= MXDISCARD_ALL)) {
            ast->frame_offset += chunk_duration(ast, size);
            mxio_skip(pb, size);
            goto start_sync;
        }
        // The limit is a 4-byte head plus 256 entries of 4 bytes. A larger chunk can't be a
        // palette change and is treated as ordinary data.
        if (d[2] == 'p' && d[3] == 'c' && size <= 4 * 256 + 4) {
            // Palette change (AVIPALCHANGE)
            const int64_t end = mxio_tell(pb) + size;
            int k = mxio_r8(pb);
            // The second byte is the number of entries, with 0 standing for 256. First entry 0 and
            // count 0 give (0 + 0 - 1) & 0xFF = 255, so the whole table is replaced. The mask also
            // keeps the index inside pal.
            const int last = (k + mxio_r8(pb) - 1) & 0xFF;
            mxio_rl16(pb); // flags
            for (; k <= last; k++)
                ast->pal[k] = 0xFF000000u | (mxio_rb32(pb) >> 8);
            ast->has_pal = 1;
            mxio_seek(pb, end, SEEK_SET);
            goto start_sync;
        }
        const int prefix = d[2] * 256 + d[3];
        // Until a suffix has repeated 5 times any plausible one is accepted. After that a
        // different suffix counts only when its header starts at sync or one byte later: i is then
        // sync + 7 or sync + 8. The extra byte allows for the padding of an odd-sized chunk.
        // Farther along, a match is more likely to be payload.
        if (((ast->prefix_count < 5 || sync + 9 > i) && d[2] < 128 && d[3] < 128) || prefix == ast->prefix) {
            if (exit_early)
                return 0;
            if (prefix == ast->prefix) {
                ast->prefix_count++;
            } else {
                ast->prefix = prefix;
                ast->prefix_count = 0;
            }
            avi->stream_index = n;
            ast->packet_size = static_cast<int>(std::min<uint32_t>(size, INT_MAX - 8)) + 8;
            ast->remaining = static_cast<int>(std::min<uint32_t>(size, INT_MAX - 8));
            // Chunks met during the scan extend the index, which makes files without one seekable
            // as far as they have been read. The position test prevents a second entry when the
            // same region is read again after a seek.
            if (size || !ast->sample_size) {
                const int64_t pos = mxio_tell(pb) - 8;
                if (!st->nb_index_entries || st->index_entries[st->nb_index_entries - 1].pos < pos)
                    mx_add_index_entry(st, pos, ast->frame_offset, static_cast<int>(size & 0x3FFFFFFF), 0,
                                       MXINDEX_KEYFRAME);
            }
            return 0;
        }
    }
    // An I/O failure is reported as such rather than being passed off as the end of the file.
    if (pb->error)
        return pb->error;
    return MXERROR_EOF;
}

// Loads the legacy index: 16-byte entries of chunk id, flags, offset and length. The position must
// be at the first entry. Fails when there is no complete entry or the data ends early; entries
// added before a short read remain.
int read_idx1(MxFormatContext *s, uint32_t size)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    const uint32_t nb_index_entries = size / 16;
    if (!nb_index_entries)
        return -1;

    // Offsets are relative to "movi" in most files and absolute in others:
    // the first data chunk decides.
    const int64_t idx1_pos = mxio_tell(pb);
    // Jumps to the media data to find where the first chunk really is, then returns to the index.
    // If none is found, first_packet_pos stays 0 and offsets are used as stored.
    mxio_seek(pb, avi->movi_list + 4, SEEK_SET);
    int64_t first_packet_pos = 0;
    if (avi_sync(s, true) == 0)
        first_packet_pos = mxio_tell(pb) - 8;
    avi->stream_index = -1;
    mxio_seek(pb, idx1_pos, SEEK_SET);

    bool first_packet = true;
    int64_t data_offset = 0, last_pos = -1, last_idx = -1;
    for (uint32_t i = 0; i < nb_index_entries; i++) {
        uint8_t e[16];
        if (mxio_read(pb, e, 16) != 16)
            return -1;
        const int index = stream_idx(e);
        const uint32_t flags = MX_RL32(e + 4);
        int64_t pos = MX_RL32(e + 8);
        const uint32_t len = MX_RL32(e + 12);
        if (index >= static_cast<int>(s->nb_streams))
            continue;
        MxStream *st = s->streams[index];
        AviStream *ast = stream_state(st);
        if (first_packet && first_packet_pos && len) {
            // With "movi" at 2000 the first chunk header is at 2004. An entry offset of 4 gives a
            // correction of 2000, and an absolute offset of 2004 gives 0. The first non-empty
            // entry fixes the correction for the whole index.
            data_offset = first_packet_pos - pos;
            first_packet = false;
        }
        pos += data_offset;
        // Two successive entries at one position mean that streams share or repeat chunks, which
        // can't be reproduced by reading straight through.
        if (last_pos == pos)
            avi->non_interleaved = 1;
        // Empty chunks get no entry but still advance cum_len below. If the third of four frames
        // is empty, the entries are stamped 0, 1 and 3, so later frames keep their time.
        if (last_idx != pos && len) {
            mx_add_index_entry(st, pos, ast->cum_len, static_cast<int>(len & 0x3FFFFFFF), 0,
                               (flags & kIndexKeyFrame) ? MXINDEX_KEYFRAME : 0);
            last_idx = pos;
        }
        ast->cum_len += chunk_duration(ast, len);
        last_pos = pos;
    }
    return 0;
}

// Walks the chunks after the media data looking for "idx1", picking up INFO metadata on the way.
// Returns 0 once an index was read and -1 otherwise. The file position is restored either way, so
// it can be called in the middle of reading.
int load_index(MxFormatContext *s)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    const int64_t pos = mxio_tell(pb);
    int ret = -1;
    if (mxio_seek(pb, avi->movi_end, SEEK_SET) < 0)
        goto the_end;
    for (;;) {
        const uint32_t tag = mxio_rl32(pb);
        const uint32_t size = mxio_rl32(pb);
        if (pb->eof)
            break;
        // Chunks are padded to an even size, and the pad byte is not counted in size.
        const int64_t next = mxio_tell(pb) + size + (size & 1);
        if (tag == fourcc("idx1") && read_idx1(s, size) >= 0) {
            avi->index_loaded = 2;
            ret = 0;
        } else if (tag == fourcc("LIST")) {
            if (mxio_rl32(pb) == fourcc("INFO") && size >= 4)
                kv_read_riff_info(s, size - 4);
        } else if (!ret) {
            break;
        }
        // Seeking to the computed end makes the walk independent of how much read_idx1() or the
        // INFO reader consumed.
        if (mxio_seek(pb, next, SEEK_SET) < 0)
            break;
    }
the_end:
    mxio_seek(pb, pos, SEEK_SET);
    return ret;
}

// The overlap test: walking positions upward through every stream's index,
// the next entries must not lie more than 2 s before the earlier ones.
bool guess_ni_flag(MxFormatContext *s)
{
    std::vector<int> idx(s->nb_streams, 0);
    for (int64_t pos = 0;;) {
        // Halved limits leave room for the subtraction below even when no stream has contributed a
        // value.
        int64_t max_dts = INT64_MIN / 2, min_dts = INT64_MAX / 2;
        int64_t min_pos = INT64_MAX;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            MxStream *st = s->streams[i];
            const int n = st->nb_index_entries;
            const int64_t ssize = std::max(1, stream_state(st)->sample_size);
            while (idx[i] < n && st->index_entries[idx[i]].pos < pos)
                idx[i]++;
            // The stream's next entry at or after pos feeds min_dts, and the entry just before it
            // feeds max_dts. If all audio is stored after the video, the audio's next entry stays
            // at 0 s while the video passes 2 s, and the test reports the file as non-interleaved.
            if (idx[i] < n) {
                min_dts = std::min(min_dts, mx_rescale_q(st->index_entries[idx[i]].timestamp / ssize, st->time_base,
                                                         MX_TIME_BASE_Q));
                min_pos = std::min(min_pos, st->index_entries[idx[i]].pos);
            }
            if (idx[i])
                max_dts = std::max(max_dts, mx_rescale_q(st->index_entries[idx[i] - 1].timestamp / ssize,
                                                         st->time_base, MX_TIME_BASE_Q));
        }
        if (max_dts - min_dts > 2 * MX_TIME_BASE)
            return true;
        if (min_pos == INT64_MAX)
            return false;
        // Stepping just past the lowest pending entry makes at least one stream advance in each
        // round, so the loop ends.
        pos = min_pos + 1;
    }
}

// A stream stored as one huge chunk with a sample size gets entries of at
// least 1024 bytes, so that non-interleaved reading can alternate.
void clean_index(MxFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        AviStream *ast = stream_state(st);
        if (st->nb_index_entries != 1 || ast->sample_size <= 0)
            continue;
        // Doubling keeps the piece a whole number of samples: a sample size of 6 grows 12, 24 and
        // so on up to 1536, the first value not below 1024.
        int64_t max = ast->sample_size;
        while (max < 1024)
            max += max;
        // Copied by value, because the loop inserts into the same array the entry comes from.
        const MxIndexEntry e = st->index_entries[0];
        for (int64_t j = 0; j < e.size; j += max)
            mx_add_index_entry(st, e.pos + j, e.timestamp + j, static_cast<int>(std::min<int64_t>(max, e.size - j)),
                               0, MXINDEX_KEYFRAME);
    }
}

constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Stores the recording date as creation_time. Two forms are understood: weekday, month name, day,
// time and year separated by spaces, which is rebuilt as year-month-day time, and a year-first
// form with slashes at offsets 4 and 7, whose slashes become dashes. Anything else is ignored.
void read_idit(MxFormatContext *s, uint32_t size)
{
    char date[64] = {};
    // One byte is held back so the zero-filled buffer stays a terminated string whatever the chunk
    // holds.
    const int n = static_cast<int>(std::min<uint32_t>(size, sizeof(date) - 1));
    if (mxio_read(s->pb, reinterpret_cast<unsigned char *>(date), n) <= 0)
        return;
    char month[4] = {}, time[9] = {}, buffer[64];
    int day = 0, year = 0;
    // Suppressed conversions aren't counted, so 4 means that month, day, time and year were all
    // found. The field widths leave room for the terminators in month and time.
    if (std::sscanf(date, "%*3s%*[ ]%3s%*[ ]%2d%*[ ]%8s%*[ ]%4d", month, &day, time, &year) == 4) {
        for (int i = 0; i < 12; i++) {
            if (!std::strcmp(month, kMonths[i])) {
                std::snprintf(buffer, sizeof(buffer), "%.4d-%.2d-%.2d %s", year, i + 1, day, time);
                mx_dict_set(&s->metadata, "creation_time", buffer, 0);
            }
        }
    } else if (date[4] == '/' && date[7] == '/') {
        date[4] = date[7] = '-';
        mx_dict_set(&s->metadata, "creation_time", date, 0);
    }
}

// Tags of the Nikon camera tag chunk ("nctg") kept as metadata.
struct NikonTag {
    uint16_t tag;
    const char *key;
};
constexpr NikonTag kNikonTags[] = {
    {0x0003, "maker"},
    {0x0004, "model"},
    {0x0005, "software"},
    {0x0013, "creation_time"}, // date and time of the recording
};

// An "nctg" chunk: entries of a 16-bit tag, a 16-bit size and the value.
void read_nctg(MxFormatContext *s, int64_t end)
{
    MxIOContext *pb = s->pb;
    while (mxio_tell(pb) + 4 <= end && !pb->eof) {
        const unsigned tag = mxio_rl16(pb);
        const unsigned size = mxio_rl16(pb);
        // Entries carry no padding here. The next one is found from the declared size, and a value
        // reaching past the end of the chunk stops the walk.
        const int64_t next = mxio_tell(pb) + size;
        if (next > end || pb->eof)
            return;
        const NikonTag *known = nullptr;
        for (const NikonTag &t : kNikonTags)
            if (t.tag == tag)
                known = &t;
        if (known && size) {
            std::string value(size, '\0');
            if (mxio_read(pb, reinterpret_cast<unsigned char *>(value.data()), static_cast<int>(size)) !=
                static_cast<int>(size))
                return;
            // Cuts the value at its first zero byte, so padding inside the fixed-size field
            // doesn't end up in the metadata.
            value.resize(std::strlen(value.c_str()));
            // "YYYY:MM:DD HH:MM:SS" as the other creation times are written.
            if (tag == 0x0013 && value.size() >= 10 && value[4] == ':' && value[7] == ':')
                value[4] = value[7] = '-';
            if (!value.empty())
                mx_dict_set(&s->metadata, known->key, value.c_str(), 0);
        }
        if (mxio_seek(pb, next, SEEK_SET) < 0)
            return;
    }
}

// The camera metadata list of Nikon cameras ("ncdt"); its other chunks
// (version, thumbnail, preview) are skipped.
void read_ncdt(MxFormatContext *s, int64_t end)
{
    MxIOContext *pb = s->pb;
    while (mxio_tell(pb) + 8 <= end && !pb->eof) {
        const uint32_t tag = mxio_rl32(pb);
        const uint32_t size = mxio_rl32(pb);
        const int64_t start = mxio_tell(pb);
        const int64_t next = start + size + (size & 1);
        // The bound is checked without the pad byte, so a last chunk of odd size that ends exactly
        // at the list's end is still accepted.
        if (pb->eof || start + size > end)
            return;
        if (tag == fourcc("nctg"))
            read_nctg(s, start + size);
        // Seeks to the start of the next chunk whether or not this one was read, and however far
        // read_nctg() got.
        if (mxio_seek(pb, next, SEEK_SET) < 0)
            return;
    }
}

// Reads the bitmap header of a video stream, then its trailing bytes as extradata. The order
// matters: the palette is taken from the end of the extradata, so it has to be copied before the
// "BottomUp" marker is appended there.
int read_strf_video(MxFormatContext *s, MxStream *st, AviStream *ast, uint32_t size)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    MxCodecContext *c = st->codec;
    unsigned int esize = 0;
    const unsigned int tag1 = static_cast<unsigned int>(kv_get_bmp_header(pb, st, &esize));
    // These two tags are bitmap subtitles stored in a video stream, so the stream is turned into a
    // subtitle stream and the video setup is skipped.
    if (tag1 == fourcc("DXSA") || tag1 == fourcc("DXSB")) {
        c->codec_type = MXMEDIA_TYPE_SUBTITLE;
        c->codec_tag = tag1;
        c->codec_id = MX_CODEC_ID_XSUB;
        return 0;
    }
    // Whatever follows the 40-byte bitmap header is extradata. The upper limits keep a corrupt
    // size from causing a huge allocation.
    if (size > 10 * 4 && size < (1u << 30) && size < avi->fsize) {
        const int extra = static_cast<int>(size - 10 * 4);
        mx_freep(&c->extradata);
        c->extradata = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(extra) + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata) {
            c->extradata_size = 0;
            return MXERROR(ENOMEM);
        }
        c->extradata_size = std::max(0, mxio_read(pb, c->extradata, extra));
    }
    // The palette of paletted pictures ends the extradata.
    if (c->extradata_size && c->bits_per_coded_sample <= 8 && c->bits_per_coded_sample > 0) {
        // 8 bits per pixel give 4 << 8 = 1024 bytes, or 256 entries; 4 bits give 64 bytes, or 16.
        // A shorter extradata block limits the count. The bit depth test above keeps this within
        // the 256 entries of pal.
        const int pal_size = std::min(4 << c->bits_per_coded_sample, c->extradata_size);
        const uint8_t *pal_src = c->extradata + c->extradata_size - pal_size;
        for (int i = 0; i < pal_size / 4; i++)
            ast->pal[i] = 0xFF000000u | MX_RL32(pal_src + 4 * i);
        ast->has_pal = 1;
    }
    c->codec_type = MXMEDIA_TYPE_VIDEO;
    c->codec_tag = tag1;
    c->codec_id = kv_codec_get_id(kv_codec_bmp_tags, tag1);
    st->need_parsing = MXSTREAM_PARSE_HEADERS;
    if (tag1 == fourcc("AVRn") && c->extradata_size >= 31 && !std::memcmp(c->extradata + 28, "1:1", 3))
        c->codec_id = MX_CODEC_ID_RAWVIDEO;
    // A zero tag means uncompressed pictures, and in a bitmap header a positive height means the
    // rows are stored from the bottom up.
    if (c->codec_tag == 0 && c->height > 0 && c->extradata_size < 1 << 30) {
        // Raw bottom-up pictures: tell the decoder.
        const int old = c->extradata_size;
        auto *p = static_cast<uint8_t *>(mx_realloc(c->extradata, static_cast<size_t>(old) + 9 +
                                                                      MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        if (!p)
            return MXERROR(ENOMEM);
        // 9 bytes include the terminating zero. The input padding is then cleared again, since it
        // moved along with the new end.
        std::memcpy(p + old, "BottomUp", 9);
        std::memset(p + old + 9, 0, MXCODEC_INPUT_BUFFER_PADDING_SIZE);
        c->extradata = p;
        c->extradata_size = old + 9;
    }
    // The sign of the height carried the row order, so it may be dropped only after the test
    // above.
    c->height = std::abs(c->height);
    return 0;
}

// Reads the wave format header and settles how the stream's time is counted. It depends on
// read_strh() having stored sample_size and the handler tag first.
int read_strf_audio(MxFormatContext *s, MxStream *st, AviStream *ast, uint32_t size, bool amv)
{
    MxCodecContext *c = st->codec;
    const int ret = kv_get_wav_header(s->pb, c, static_cast<int>(std::min<uint32_t>(size, INT_MAX)));
    if (ret < 0)
        return ret;
    ast->dshow_block_align = c->block_align;
    // When both sizes are given and differ, the format header wins. From then on time is counted
    // in units of its block size.
    if (ast->sample_size && c->block_align && ast->sample_size != c->block_align) {
        mx_log(s, MX_LOG_WARNING, "sample size (%d) != block align (%d)\n", ast->sample_size, c->block_align);
        ast->sample_size = c->block_align;
    }
    st->need_parsing = MXSTREAM_PARSE_TIMESTAMPS;
    // AAC that comes with its configuration needs no parser.
    if (c->codec_id == MX_CODEC_ID_AAC && c->extradata_size)
        st->need_parsing = MXSTREAM_PARSE_NONE;
    if (c->stream_codec_tag == fourcc("Axan")) {
        c->codec_id = MX_CODEC_ID_XAN_DPCM;
        c->codec_tag = 0;
    }
    if (amv)
        c->codec_id = MX_CODEC_ID_ADPCM_IMA_AMV;
    return 0;
}

// Creates a stream from its "strh" header and passes it back through pst, so that the chunks after
// it apply to this stream. *stream_index is increased for every stream made, and avi_read_header()
// compares it with the stream count at the end. frame_period is the value from the main header and
// serves as a fallback for the frame rate.
int read_strh(MxFormatContext *s, MxStream **pst, int *stream_index, uint32_t frame_period, bool amv)
{
    MxIOContext *pb = s->pb;
    uint32_t type = mxio_rl32(pb);
    const uint32_t handler = mxio_rl32(pb);
    if (type == fourcc("pads"))
        return 0;
    if (type == fourcc("iavs") || type == fourcc("ivas")) {
        mx_log(s, MX_LOG_ERROR, "type-1 DV AVI files are not supported\n");
        return MXERROR_PATCHWELCOME;
    }
    (*stream_index)++;
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    st->id = *stream_index;
    auto *ast = static_cast<AviStream *>(mx_mallocz(sizeof(AviStream)));
    if (!ast)
        return MXERROR(ENOMEM);
    st->priv_data = ast;
    *pst = st;
    // In AMV files the stream type is derived from the order instead: the first stream is video
    // and later ones are audio.
    if (amv)
        type = *stream_index ? fourcc("auds") : fourcc("vids");
    st->codec->stream_codec_tag = handler;
    mxio_rl32(pb); // flags
    mxio_rl16(pb); // priority
    mxio_rl16(pb); // language
    mxio_rl32(pb); // initial frames
    ast->scale = mxio_rl32(pb);
    ast->rate = mxio_rl32(pb);
    if (!ast->scale || !ast->rate) {
        mx_log(s, MX_LOG_WARNING,
               "scale/rate is %u/%u which is invalid. (This file has been generated by broken software.)\n",
               ast->scale, ast->rate);
        // The period is in microseconds, so 40000 gives 40000 / 1000000, or 25 frames per second.
        // Without a period, 25 frames per second is assumed.
        if (frame_period) {
            ast->rate = 1000000;
            ast->scale = frame_period;
        } else {
            ast->rate = 25;
            ast->scale = 1;
        }
    }
    mx_set_pts_info(st, 64, ast->scale, ast->rate);
    ast->cum_len = mxio_rl32(pb); // start
    st->nb_frames = mxio_rl32(pb);
    st->start_time = 0;
    mxio_rl32(pb); // buffer size
    mxio_rl32(pb); // quality
    // Computed without overflow: both factors may be near 2^32.
    if (static_cast<unsigned __int128>(ast->cum_len) * ast->scale / ast->rate > 3600) {
        // Start times above one hour are refused. With scale 1 and rate 25, a start of 90000 is
        // exactly 3600 s and still passes.
        mx_log(s, MX_LOG_ERROR, "crazy start time, iam scared, giving up\n");
        return MXERROR_INVALIDDATA;
    }
    ast->sample_size = static_cast<int>(std::min<uint32_t>(mxio_rl32(pb), INT_MAX));
    ast->cum_len *= std::max(1, ast->sample_size); // a 32-bit start times a 31-bit size fits
    switch (type) {
    case fourcc("vids"):
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        ast->sample_size = 0;
        break;
    case fourcc("auds"):
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        break;
    case fourcc("txts"):
        st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
        break;
    case fourcc("dats"):
        st->codec->codec_type = MXMEDIA_TYPE_DATA;
        break;
    default:
        mx_log(s, MX_LOG_INFO, "unknown stream type %X\n", type);
        break;
    }
    // The frame count is a duration only where time isn't counted in bytes.
    if (ast->sample_size == 0)
        st->duration = st->nb_frames;
    // Packet timestamps begin at the same value as the index, which keeps the two comparable.
    ast->frame_offset = ast->cum_len;
    return 0;
}

// Parses chunks up to the "movi" list, then loads the index and picks the reading mode. Lists are
// entered rather than nested, so the loop sees one flat sequence, and st always refers to the last
// stream created. On success the position is at the media data, ready for avi_sync().
int avi_read_header(MxFormatContext *s)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    avi->stream_index = -1;

    uint8_t head[12];
    if (mxio_read(pb, head, 12) != 12)
        return -1;
    bool known = false;
    for (const RiffForm &f : kRiffForms)
        known |= !std::memcmp(head, f.riff, 4) && !std::memcmp(head + 8, f.form, 4);
    if (!known)
        return -1;
    const uint32_t riff_size = MX_RL32(head + 4);
    // The declared size excludes the 8 bytes of tag and size. Zero means the size was never filled
    // in, and is treated as unlimited.
    avi->riff_end = riff_size ? 8 + static_cast<int64_t>(riff_size) : INT64_MAX;
    if (head[11] == 0x19)
        mx_log(s, MX_LOG_INFO, "This file has been generated by a totally broken muxer.\n");
    mx_log(s, MX_LOG_DEBUG, "use odml:%d\n", avi->use_odml);

    avi->io_fsize = avi->fsize = mxio_size(pb);
    // A size that is unknown, or smaller than the header claims, is replaced by the claim;
    // otherwise avi_sync() would reject valid chunks near the end.
    if (avi->fsize <= 0 || avi->fsize < avi->riff_end)
        avi->fsize = avi->riff_end;

    MxStream *st = nullptr;
    int stream_index = -1;
    uint32_t frame_period = 0;
    bool amv = false;
    for (;;) {
        const uint32_t tag = mxio_rl32(pb);
        const uint32_t size = mxio_rl32(pb);
        if (pb->eof)
            return MXERROR_INVALIDDATA;
        const int64_t start = mxio_tell(pb);
        const int64_t end = start + size + (size & 1);
        AviStream *ast = st ? stream_state(st) : nullptr;
        if (tag == fourcc("LIST")) {
            const uint32_t list = mxio_rl32(pb);
            if (list == fourcc("movi")) {
                avi->movi_list = mxio_tell(pb) - 4;
                // An unfilled "movi" size extends the list to the end of the file.
                avi->movi_end = size ? avi->movi_list + size + (size & 1) : avi->fsize;
                break;
            }
            if (list == fourcc("INFO") && size >= 4) {
                kv_read_riff_info(s, size - 4);
                mxio_seek(pb, end, SEEK_SET);
            } else if (list == fourcc("ncdt")) {
                read_ncdt(s, start + size);
                mxio_seek(pb, end, SEEK_SET);
            }
            continue; // other lists are entered
        }
        int ret = 0;
        switch (tag) {
        case fourcc("IDIT"):
            read_idit(s, size);
            break;
        case fourcc("dmlh"):
            avi->is_odml = 1;
            break;
        case fourcc("amvh"):
            amv = true;
            [[fallthrough]];
        case fourcc("avih"):
            // Microseconds per frame, kept for streams whose own scale or rate is invalid.
            frame_period = mxio_rl32(pb);
            mxio_rl32(pb); // max bytes per second
            mxio_rl32(pb); // padding
            // The writer itself can state that chunks must be read in index order rather than file
            // order.
            avi->non_interleaved |= (mxio_rl32(pb) & kFlagMustUseIndex) ? 1 : 0;
            break;
        case fourcc("strh"):
            ret = read_strh(s, &st, &stream_index, frame_period, amv);
            break;
        case fourcc("strf"):
            if (!st || !ast)
                break;
            if (amv && st->codec->codec_type == MXMEDIA_TYPE_VIDEO) {
                st->codec->codec_id = MX_CODEC_ID_AMV;
                break;
            }
            switch (st->codec->codec_type) {
            case MXMEDIA_TYPE_VIDEO:
                ret = read_strf_video(s, st, ast, size);
                break;
            case MXMEDIA_TYPE_AUDIO:
                ret = read_strf_audio(s, st, ast, size, amv);
                break;
            case MXMEDIA_TYPE_SUBTITLE:
                // The codec of a subtitle stream isn't known from its header, so it is left to
                // probing or to open_gab2_sub().
                st->request_probe = 1;
                break;
            default:
                st->codec->codec_type = MXMEDIA_TYPE_DATA;
                st->codec->codec_id = MX_CODEC_ID_NONE;
                st->codec->codec_tag = 0;
                break;
            }
            break;
        case fourcc("strd"):
            // Used only when "strf" supplied no extradata, so existing data is never overwritten
            // or leaked.
            if (st && !st->codec->extradata && size > 0 && size < (1u << 30) && size < avi->fsize) {
                st->codec->extradata =
                    static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size) + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
                if (!st->codec->extradata)
                    return MXERROR(ENOMEM);
                st->codec->extradata_size = std::max(0, mxio_read(pb, st->codec->extradata, static_cast<int>(size)));
            }
            break;
        case fourcc("vprp"):
            if (st && size > 36) {
                mxio_skip(pb, 5 * 4); // format, standard, refresh, totals
                MxRational aspect;
                // The aspect ratio is packed in one 32-bit value with the denominator in the low
                // half, so it comes first. It describes the whole picture; multiplying by height /
                // width gives the pixel aspect: 4:3 at 720x576 becomes 4 * 576 : 3 * 720 = 16:15.
                aspect.den = static_cast<int>(mxio_rl16(pb));
                aspect.num = static_cast<int>(mxio_rl16(pb));
                const int width = static_cast<int>(mxio_rl32(pb));
                const int height = static_cast<int>(mxio_rl32(pb));
                if (aspect.num > 0 && aspect.den > 0 && width > 0 && height > 0)
                    mx_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den,
                              static_cast<int64_t>(aspect.num) * height, static_cast<int64_t>(aspect.den) * width,
                              INT_MAX);
            }
            break;
        case fourcc("indx"):
            // Following the index means jumping around in the file, so it is skipped on unseekable
            // input. A broken index is fatal only under the "explode" setting.
            if (pb->seekable && !(s->flags & MXFMT_FLAG_IGNIDX) && avi->use_odml && read_odml_index(s, 0) < 0 &&
                (s->error_recognition & kErrExplode))
                return MXERROR_INVALIDDATA;
            break;
        case fourcc("strn"):
            if (st && size > 0 && size < (1u << 16)) {
                std::string name(size, '\0');
                const int n = mxio_read(pb, reinterpret_cast<unsigned char *>(name.data()), static_cast<int>(size));
                name.resize(n > 0 ? std::strlen(name.c_str()) : 0);
                if (!name.empty())
                    mx_dict_set(&st->metadata, "title", name.c_str(), 0);
            }
            break;
        default:
            // An unknown chunk this large is taken as damage in the header. The media data is then
            // assumed to start here, and avi_sync() is left to find the first chunk.
            if (size > 1000000) {
                mx_log(s, MX_LOG_ERROR,
                       "Something went wrong during header parsing, I will ignore it and try to continue anyway.\n");
                if (s->error_recognition & kErrExplode)
                    return MXERROR_INVALIDDATA;
                avi->movi_list = mxio_tell(pb) - 4;
                avi->movi_end = avi->fsize;
                goto end_of_header;
            }
            break;
        }
        if (ret < 0)
            return ret;
        // Every handled chunk ends with a seek to its padded end, so a handler may read less than
        // the whole chunk.
        if (mxio_seek(pb, end, SEEK_SET) < 0)
            return MXERROR_INVALIDDATA;
    }
end_of_header:
    // Requires at least one stream, and that each one was created by a "strh" chunk, since only
    // those have an AviStream attached.
    if (stream_index != static_cast<int>(s->nb_streams) - 1 || !s->nb_streams)
        return MXERROR_INVALIDDATA;

    if (!avi->index_loaded && pb->seekable)
        load_index(s);
    // Sets the "tried" bit without losing "loaded": after a successful load the value becomes 3.
    // Code that needs a real index therefore tests for more than 1.
    avi->index_loaded |= 1;
    avi->non_interleaved |= (guess_ni_flag(s) || (s->flags & MXFMT_FLAG_SORT_DTS)) ? 1 : 0;
    if (avi->non_interleaved) {
        bool any = false;
        for (unsigned i = 0; i < s->nb_streams; i++)
            any |= s->streams[i]->nb_index_entries > 0;
        // ni_prepare() can't choose a chunk without index entries, so such a file is read in file
        // order despite the flags.
        if (!any) {
            mx_log(s, MX_LOG_WARNING, "non-interleaved AVI without index, switching to interleaved\n");
            avi->non_interleaved = 0;
        } else {
            mx_log(s, MX_LOG_INFO, "non-interleaved AVI\n");
            clean_index(s);
        }
    }
    avi->dts_max = INT64_MIN / 2;
    return kv_riff_metadata_conv(&s->metadata, 0);
}

// Non-interleaved files: the stream that is furthest behind reads next,
// from the chunk its index names.
int ni_prepare(MxFormatContext *s)
{
    AviDemuxContext *avi = priv(s);
    int64_t best_ts = INT64_MAX;
    MxStream *best_st = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        AviStream *ast = stream_state(st);
        if (!ast || !st->nb_index_entries)
            continue;
        const int64_t last_ts = st->index_entries[st->nb_index_entries - 1].timestamp;
        // A stream is finished once its clock has passed the last entry and no partly read chunk
        // is left. Finished streams are ignored, and the end of the file is reported when none
        // remains.
        if (!ast->remaining && ast->frame_offset > last_ts)
            continue;
        // Streams with different time bases are compared on a common clock in MX_TIME_BASE units.
        // The sample size in the target turns byte counts into samples at the same time.
        const int64_t ts = mx_rescale_q(ast->frame_offset, st->time_base,
                                        MxRational{std::max(1, ast->sample_size), MX_TIME_BASE});
        if (ts < best_ts) {
            best_ts = ts;
            best_st = st;
        }
    }
    if (!best_st)
        return MXERROR_EOF;
    AviStream *best_ast = stream_state(best_st);
    int i;
    if (best_ast->remaining) {
        // In the middle of a chunk frame_offset may already be past the entry's timestamp, so the
        // search goes backward to the entry holding it. Otherwise it goes forward to the next
        // chunk, and the clock is set to that entry's timestamp, which skips gaps in the index.
        i = mx_index_search_timestamp(best_st, best_ast->frame_offset, MXSEEK_FLAG_ANY | MXSEEK_FLAG_BACKWARD);
    } else {
        i = mx_index_search_timestamp(best_st, best_ast->frame_offset, MXSEEK_FLAG_ANY);
        if (i >= 0)
            best_ast->frame_offset = best_st->index_entries[i].timestamp;
    }
    if (i < 0)
        return MXERROR_EOF;
    const MxIndexEntry &e = best_st->index_entries[i];
    if (!best_ast->remaining)
        best_ast->packet_size = best_ast->remaining = static_cast<int>(e.size);
    // For a chunk set up by the line above, packet_size - remaining is what was already read. With
    // 4096 bytes and 1024 remaining, reading resumes 3072 bytes into the payload; the 8 added in
    // the seek steps over the chunk header.
    const int64_t pos = e.pos + best_ast->packet_size - best_ast->remaining;
    if (mxio_seek(s->pb, pos + 8, SEEK_SET) < 0)
        return MXERROR_EOF;
    avi->stream_index = best_st->index;
    return 0;
}

// Returns one packet per call. An open GAB2 subtitle input is drained first; otherwise a chunk is
// chosen if none is in progress, and a piece of it is read. Large chunks of sampled audio are
// split over several calls, with remaining and stream_index carrying the state between them.
int avi_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    AviDemuxContext *avi = priv(s);
    MxIOContext *pb = s->pb;
    for (;;) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            AviStream *ast = stream_state(s->streams[i]);
            if (ast && ast->sub_ctx) {
                // A result of 1 means this subtitle input has just ended, so the loop goes on to
                // the other streams and then to the AVI itself.
                const int ret = read_gab2_packet(s->streams[i], ast, pkt);
                if (ret <= 0)
                    return ret;
            }
        }
        if (avi->non_interleaved && avi->stream_index < 0) {
            const int ret = ni_prepare(s);
            if (ret < 0)
                return ret;
        }
        if (avi->stream_index < 0) {
            const int ret = avi_sync(s, false);
            if (ret < 0)
                return ret;
            continue;
        }
        MxStream *st = s->streams[avi->stream_index];
        AviStream *ast = stream_state(st);
        int size;
        // Streams timed by whole chunks get each chunk as a single packet. Small samples are
        // grouped 1024 at a time, so 4-byte stereo samples are read in pieces of 4096 bytes; large
        // samples are read one by one.
        if (ast->sample_size <= 1)
            size = INT_MAX;
        else if (ast->sample_size < 32)
            size = 1024 * ast->sample_size; // a few samples at a time
        else
            size = ast->sample_size;
        size = std::min(size, ast->remaining);
        avi->last_pkt_pos = mxio_tell(pb);
        const int got = mx_get_packet(pb, pkt, size);
        if (got < 0) {
            avi->stream_index = -1;
            return got;
        }
        if (ast->has_pal && pkt->size < INT_MAX / 2) {
            uint8_t *pal = mx_packet_new_side_data(pkt, MX_PKT_DATA_PALETTE, 1024);
            if (!pal) {
                mx_log(s, MX_LOG_ERROR, "Failed to allocate data for palette\n");
            } else {
                std::memcpy(pal, ast->pal, 1024);
                // Cleared only after the copy succeeded, so a failed allocation leaves the palette
                // for the next packet.
                ast->has_pal = 0;
            }
        }
        // A subtitle file can be recognised only in a packet that holds the complete chunk.
        if (st->codec->codec_type == MXMEDIA_TYPE_SUBTITLE && !ast->sub_ctx && ast->remaining == got &&
            open_gab2_sub(s, st, ast, pkt)) {
            mx_free_packet(pkt);
            // The chunk was consumed as a file instead of a packet, so its time and the chunk
            // state are settled here. The next pass of the loop then reads from the new subtitle
            // input.
            ast->frame_offset += chunk_duration(ast, got);
            avi->stream_index = -1;
            ast->packet_size = 0;
            ast->remaining = 0;
            continue;
        }
        pkt->dts = ast->frame_offset;
        // The clock counts bytes for sampled streams. With 4-byte samples an offset of 8192
        // becomes dts 2048.
        if (ast->sample_size)
            pkt->dts /= ast->sample_size;
        pkt->stream_index = avi->stream_index;
        if (st->codec->codec_type == MXMEDIA_TYPE_VIDEO) {
            const int idx = st->nb_index_entries ? mx_index_search_timestamp(st, ast->frame_offset, MXSEEK_FLAG_ANY) : -1;
            // The search returns a nearby entry if there is no exact one, and another frame's key
            // flag must not be applied to this packet.
            if (idx >= 0 && st->index_entries[idx].timestamp == ast->frame_offset) {
                MxIndexEntry &e = st->index_entries[idx];
                // The entry the chunk scan has just added calls every frame a
                // key frame; the VOP header knows better.
                if (st->codec->codec_id == MX_CODEC_ID_MPEG4 && idx == st->nb_index_entries - 1) {
                    const int type = mpeg4_vop_coding_type(pkt->data, pkt->size);
                    if (type == 0)
                        e.flags |= MXINDEX_KEYFRAME;
                    else if (type > 0)
                        e.flags &= ~MXINDEX_KEYFRAME;
                }
                if (e.flags & MXINDEX_KEYFRAME)
                    pkt->flags |= MX_PKT_FLAG_KEY;
            }
        } else {
            // Packets of other stream types can all be decoded on their own terms, so they are
            // marked as key packets.
            pkt->flags |= MX_PKT_FLAG_KEY;
        }
        ast->frame_offset += chunk_duration(ast, pkt->size);
        ast->remaining -= got;
        // A short read leaves a chunk that can never complete.
        if (!ast->remaining || got < size) {
            avi->stream_index = -1;
            ast->packet_size = 0;
            ast->remaining = 0;
        }
        // After a seek the file is read from the lowest position that some stream needs. Packets
        // of the other streams that lie before their own target are dropped here, after their time
        // has been counted. The first packet kept clears the filter.
        if (!avi->non_interleaved && pkt->pos >= 0 && ast->seek_pos > pkt->pos) {
            mx_free_packet(pkt);
            continue;
        }
        ast->seek_pos = 0;
        if (!avi->non_interleaved && st->nb_index_entries > 1 && avi->index_loaded > 1) {
            const int64_t dts = mx_rescale_q(pkt->dts, st->time_base, MX_TIME_BASE_Q);
            // A packet more than 2 s behind the newest one returned shows that the streams are
            // stored too far apart. Later packets are then read through the index, which is why
            // this requires a loaded index.
            if (avi->dts_max - dts > 2 * MX_TIME_BASE) {
                avi->non_interleaved = 1;
                mx_log(s, MX_LOG_INFO, "Switching to NI mode, due to poor interleaving\n");
            } else if (avi->dts_max < dts) {
                avi->dts_max = dts;
            }
        }
        return 0;
    }
}

void close_gab2_subs(MxFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (AviStream *ast = stream_state(s->streams[i]))
            close_gab2_sub(ast);
}

int avi_read_close(MxFormatContext *s)
{
    close_gab2_subs(s);
    return 0;
}

// Moves all streams to the requested time of one stream. Timestamps arrive in the stream's time
// base and are converted to index units through the sample size. The first pass finds each
// stream's target chunk and the lowest position among them, the second sets each clock to match
// the place where reading resumes.
int avi_read_seek(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    AviDemuxContext *avi = priv(s);
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return MXERROR(EINVAL);
    // An index that wasn't tried while opening gets one attempt here.
    if (!avi->index_loaded) {
        load_index(s);
        avi->index_loaded |= 1;
    }
    MxStream *st = s->streams[stream_index];
    AviStream *ast = stream_state(st);
    const int64_t ssize = std::max(1, ast->sample_size);
    // Checked by division, so the products with ssize below can't overflow.
    if (timestamp > INT64_MAX / ssize || timestamp < INT64_MIN / ssize)
        return MXERROR(EINVAL);
    int index = mx_index_search_timestamp(st, timestamp * ssize, flags);
    if (index < 0) {
        if (st->nb_index_entries > 0)
            mx_log(s, MX_LOG_DEBUG, "Failed to find timestamp %" PRId64 " in index %" PRId64 " .. %" PRId64 "\n",
                   timestamp * ssize, st->index_entries[0].timestamp,
                   st->index_entries[st->nb_index_entries - 1].timestamp);
        return MXERROR_INVALIDDATA;
    }
    int64_t pos_min = st->index_entries[index].pos;
    // From here on the time is that of the entry found, so the other streams line up with the real
    // landing point rather than with the request.
    timestamp = st->index_entries[index].timestamp / ssize;
    // A subtitle file being read is opened again when its chunk comes by.
    close_gab2_subs(s);

    for (int pass = 0; pass < 2; pass++) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            MxStream *st2 = s->streams[i];
            AviStream *ast2 = stream_state(st2);
            if (!pass)
                ast2->packet_size = ast2->remaining = 0;
            if (st2->nb_index_entries <= 0)
                continue;
            const int64_t ssize2 = std::max(1, ast2->sample_size);
            // Streams other than video can start at any chunk, so their entries need no key flag.
            const int any = st2->codec->codec_type != MXMEDIA_TYPE_VIDEO ? MXSEEK_FLAG_ANY : 0;
            int idx = mx_index_search_timestamp(st2, mul_sat(mx_rescale_q(timestamp, st->time_base, st2->time_base), ssize2),
                                                flags | MXSEEK_FLAG_BACKWARD | any);
            // A stream that has nothing at or before the target starts from its first entry.
            if (idx < 0)
                idx = 0;
            if (!pass) {
                // For example, with video at 5000 and audio at 4200, reading resumes at 4200 and
                // video chunks before 5000 are dropped by the seek_pos test in avi_read_packet().
                ast2->seek_pos = st2->index_entries[idx].pos;
                pos_min = std::min(pos_min, ast2->seek_pos);
            } else {
                // In file order, chunks between pos_min and the stream's target will be met again
                // and will advance its clock. The clock is therefore set back to the first entry
                // at or after pos_min. Index-driven reading goes straight to the target and needs
                // no such step.
                while (!avi->non_interleaved && idx > 0 && st2->index_entries[idx - 1].pos >= pos_min)
                    idx--;
                ast2->frame_offset = st2->index_entries[idx].timestamp;
            }
        }
    }
    if (mxio_seek(s->pb, pos_min, SEEK_SET) < 0)
        return -1;
    // Abandons the chunk in progress, so the next read looks for a new one from the new position.
    avi->stream_index = -1;
    // Without this reset a backward seek would look like poor interleaving and switch the reading
    // mode.
    avi->dts_max = INT64_MIN / 2;
    return 0;
}

// The offset ties the option to AviDemuxContext::use_odml, which is only tested for being
// non-zero, so -1 enables the index just as 1 does. The empty entry ends the table.
constexpr MxOption kAviOptions[] = {
    {.name = "use_odml",
     .help = "use odml index",
     .offset = offsetof(AviDemuxContext, use_odml),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 1},
     .min = -1,
     .max = 1,
     .flags = MX_OPT_FLAG_DECODING_PARAM},
    {},
};

constexpr MxClass kAviClass = {
    .class_name = "avi",
    .item_name = mx_default_item_name,
    .options = kAviOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

} // namespace

// A const object at namespace scope has internal linkage by default; extern makes the entry
// visible to other translation units. constinit guarantees it is filled in before any code runs.
extern constinit const MxInputFormat kv_avi_demuxer = {
    .name = "avi",
    .long_name = "AVI (Audio Video Interleaved)",
    .flags = 0,
    .extensions = "avi",
    .codec_tag = nullptr,
    .priv_class = &kAviClass,
    .priv_data_size = sizeof(AviDemuxContext),
    .read_probe = avi_probe,
    .read_header = avi_read_header,
    .read_packet = avi_read_packet,
    .read_close = avi_read_close,
    .read_seek = avi_read_seek,
};
