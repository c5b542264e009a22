// Matroska and WebM muxer: the EBML header, one Segment with a seek head,
// Info, Tracks, Chapters, Tags and Attachments, clusters of blocks, and at
// the end Cues, the final seek head and the Duration. Sizes are patched in
// place on seekable outputs; on others every master (the Segment aside) is
// assembled in memory and written whole.

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libmxcodec/pcm/raw_internal.h"
#include "libmxformat/avc_internal.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/language_internal.h"
#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/mov/isom_internal.h"
#include "libmxformat/mux_internal.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/lfg.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/random_seed.h"
#include "libmxutil/samplefmt.h"

namespace {

// Bounds the seek entries so that they fit the reserved space. One entry each is added for Info,
// Tracks, Chapters, Tags, Attachments and Cues, six in all, so ten leaves spare room.
constexpr int kMaxSeekEntries = 10;
// An entry takes at most 21 bytes: 2 for its ID, 1 for its size, 2+1+4 for the SeekID and 2+1+8
// for the SeekPosition. Ten make 210 and the seek head's own ID and size take 6 more, so of the
// 223 bytes at least 7 remain for the closing Void.
constexpr int kSeekheadReserve = kMaxSeekEntries * 21 + 13;
// Exactly the size of a Duration element as put_ebml_float writes it: 2 bytes of ID, 1 of size, 8
// of double. The trailer overwrites the reserved Void with it, so a change to either must change
// both.
constexpr int kDurationReserve = 11;
// Size limits after which mkv_write_packet closes a cluster. The live limit is far smaller because
// a cluster for a non-seekable output is held in memory, and reaches the reader only when it is
// closed.
constexpr int64_t kMaxClusterSize = 5 * 1024 * 1024;
constexpr int64_t kMaxClusterSizeLive = 32 * 1024;
// Written as both MuxingApp and WritingApp, but left out of bit-exact output.
constexpr const char *kWritingApp = "Lmxf54.11.100";

// ---------------------------------------------------------------------------
// EBML writing (RFC 8794)

int ebml_id_size(uint32_t id)
{
    // The length marker is part of the ID constant, so its highest set bit gives the byte count.
    // 0x1C53BB6B has 3 leading zeros: (32 - 3 + 7) / 8 = 4 bytes. The lower bound of 1 covers an
    // id of 0.
    return std::max(1, (32 - std::countl_zero(id) + 7) / 8);
}

// Writes the ID big-endian as it stands. Unlike put_ebml_num it adds no marker bit, since the
// constants already contain theirs.
void put_ebml_id(MxIOContext *pb, uint32_t id)
{
    for (int i = ebml_id_size(id) - 1; i >= 0; i--)
        mxio_w8(pb, static_cast<int>((id >> (8 * i)) & 0xFF));
}

// Bytes of the narrowest EBML number for num (all ones is "unknown").
int ebml_num_size(uint64_t num)
{
    // The test uses num + 1 so that a value whose bits would all be ones moves to the next width.
    // 126 fits one byte (127 >> 7 is 0), while 127 takes two (128 >> 7 is 1).
    int bytes = 1;
    while (bytes < 8 && (num + 1) >> (bytes * 7))
        bytes++;
    return bytes;
}

// num as an EBML number of bytes bytes (0: the narrowest).
void put_ebml_num(MxIOContext *pb, uint64_t num, int bytes)
{
    if (!bytes)
        bytes = ebml_num_size(num);
    // Sets the length marker just above the 7 * bytes value bits. 200 in two bytes becomes 0x40C8.
    // A caller that passes a width must make sure num fits it, because higher bits would collide
    // with the marker or be cut off.
    num |= 1ULL << (bytes * 7);
    for (int i = bytes - 1; i >= 0; i--)
        mxio_w8(pb, static_cast<int>((num >> (i * 8)) & 0xFF));
}

// Writes the reserved "unknown size" value, with all value bits one, in exactly the given number
// of bytes. It can later be overwritten by a real size of the same width.
void put_ebml_size_unknown(MxIOContext *pb, int bytes)
{
    // The first byte holds the marker and the top value bits: 0x1FF >> 8 is 0x01 for an 8-byte
    // field, 0x1FF >> 1 is 0xFF (after the cast to a byte) for a 1-byte one.
    mxio_w8(pb, 0x1FF >> bytes);
    for (int i = 0; i < bytes - 1; i++)
        mxio_w8(pb, 0xFF);
}

// Uses the fewest payload bytes that hold val, and one zero byte for 0. The timecode scale 1000000
// takes three bytes: 0F 42 40.
void put_ebml_uint(MxIOContext *pb, uint32_t id, uint64_t val)
{
    int bytes = 1;
    for (uint64_t tmp = val; tmp >>= 8;)
        bytes++;
    put_ebml_id(pb, id);
    put_ebml_num(pb, static_cast<uint64_t>(bytes), 0);
    for (int i = bytes - 1; i >= 0; i--)
        mxio_w8(pb, static_cast<int>((val >> (i * 8)) & 0xFF));
}

// Always writes the 8-byte form, copying the bits of the double and storing them big-endian. The
// fixed length lets the Duration fill a space reserved before its value is known.
void put_ebml_float(MxIOContext *pb, uint32_t id, double val)
{
    uint64_t bits;
    std::memcpy(&bits, &val, 8);
    put_ebml_id(pb, id);
    put_ebml_num(pb, 8, 0);
    mxio_wb64(pb, bits);
}

// size must not be negative: it is cast to an unsigned 64-bit length.
void put_ebml_binary(MxIOContext *pb, uint32_t id, const void *buf, int size)
{
    put_ebml_id(pb, id);
    put_ebml_num(pb, static_cast<uint64_t>(size), 0);
    mxio_write(pb, static_cast<const unsigned char *>(buf), size);
}

void put_ebml_string(MxIOContext *pb, uint32_t id, const char *str)
{
    put_ebml_binary(pb, id, str, static_cast<int>(std::strlen(str)));
}

// A Void element of size bytes in all (at least 2).
void put_ebml_void(MxIOContext *pb, uint64_t size)
{
    // The end is fixed before anything is written, so the zero padding fills the element to
    // exactly size bytes whatever its header took.
    const int64_t end = mxio_tell(pb) + static_cast<int64_t>(size);
    put_ebml_id(pb, EBML_ID_VOID);
    // Void's ID is one byte. Below 10 bytes a one-byte length follows, leaving size - 2 of
    // payload; from 10 on an eight-byte length leaves size - 9. The 223-byte seek head reserve
    // thus becomes 1 + 8 + 214.
    if (size < 10)
        put_ebml_num(pb, size - 2, 0);
    else
        put_ebml_num(pb, size - 9, 8);
    while (mxio_tell(pb) < end)
        mxio_w8(pb, 0);
}

// Handle of an open master element. pos counts in the context the element was started in, so it
// must be ended on that same context, and nested masters must be ended from the inside out.
struct EbmlMaster {
    int64_t pos; // after the size field
    int sizebytes;
};

EbmlMaster start_ebml_master(MxIOContext *pb, uint32_t id, uint64_t expected_size)
{
    // The hint only chooses the width of the size field. 0 takes eight bytes, enough for big
    // elements; a hint of 1 takes one byte, which can hold a payload of up to 126 bytes.
    const int bytes = expected_size ? ebml_num_size(expected_size) : 8;
    put_ebml_id(pb, id);
    put_ebml_size_unknown(pb, bytes);
    return {mxio_tell(pb), bytes};
}

// Writes the master's payload size into its placeholder; a size the
// placeholder cannot hold, or an output that cannot seek back, leaves the
// placeholder (unknown size) rather than a cut size.
void end_ebml_master(MxIOContext *pb, EbmlMaster master)
{
    const int64_t pos = mxio_tell(pb);
    const uint64_t size = static_cast<uint64_t>(pos - master.pos);
    // Compares widths, not values: a payload of 127 bytes needs two bytes and so does not go into
    // a one-byte placeholder, where it would read as "unknown".
    if (ebml_num_size(size) > master.sizebytes)
        return;
    // master.pos is the first payload byte, so the placeholder starts sizebytes before it. Writing
    // with that same width leaves the payload untouched.
    if (mxio_seek(pb, master.pos - master.sizebytes, SEEK_SET) < 0)
        return;
    put_ebml_num(pb, size, master.sizebytes);
    // Goes back to the end of the element, so that the next write appends rather than overwriting
    // the payload.
    mxio_seek(pb, pos, SEEK_SET);
}

// The bytes written into a memory context, which is closed.
std::vector<uint8_t> take_dyn(MxIOContext *dyn)
{
    uint8_t *buf = nullptr;
    // Closing hands over a buffer that has to be released with mx_free. The bytes are copied into
    // a vector first, so callers own plain memory and need no cleanup. An empty or failed buffer
    // gives an empty vector, and dyn must not be used afterwards.
    const int n = mxio_close_dyn_buf(dyn, &buf);
    std::vector<uint8_t> out;
    if (n > 0 && buf)
        out.assign(buf, buf + n);
    mx_free(buf);
    return out;
}

// ---------------------------------------------------------------------------
// Muxer state

struct SeekEntry {
    uint32_t id;
    uint64_t pos; // relative to the segment data
};

// A video key frame that the Cues will point to. Collected as packets are written and turned into
// an index by write_cues once the clusters are done.
struct CueEntry {
    // In milliseconds, the unit of all block and cluster times here.
    int64_t pts;
    // Counted from 1, the stream index plus one, as in the TrackEntry.
    int tracknum;
    int64_t cluster_pos; // relative to the segment data
};

// Everything the muxer remembers between callbacks. mkv_write_header creates it, the packet
// functions update it, and mkv_deinit deletes it.
struct MkvState {
    bool webm = false;
    MxIOContext *dyn_bc = nullptr; // the cluster in memory on non-seekable outputs
    EbmlMaster segment{};
    // Output position of the first payload byte of the Segment. Seek and cue positions count from
    // here, not from the start of the file. write_segment_head shifts it for a while when it
    // writes to memory.
    int64_t segment_offset = 0;
    EbmlMaster cluster{};
    // Position on the output of the open cluster's ID, or -1 when no cluster is open. The next
    // block then starts one.
    int64_t cluster_pos = -1;
    // The open cluster's timecode in milliseconds, never negative. Block times are stored as
    // 16-bit differences from it.
    int64_t cluster_pts = 0;
    // Output position of the Void inside Info that the trailer replaces with the Duration.
    int64_t duration_offset = 0;
    // The latest end (timestamp plus duration, in milliseconds) of the packets written so far.
    int64_t duration = 0;
    int64_t seekhead_pos = 0;
    std::vector<SeekEntry> seek;
    std::vector<CueEntry> cues;
    // One flag per stream, sized in mkv_write_header. Nonzero means that the stream's blocks are
    // timed by dts instead of pts; write_tracks sets it for V_MS/VFW/FOURCC tracks.
    std::vector<uint8_t> write_dts;
    // Whether an audio packet is being held back. Its fields are then in cached, with a null data
    // pointer, and its bytes in cached_data.
    bool has_cached = false;
    MxPacket cached{};
    std::vector<uint8_t> cached_data;
    // Set by write_tracks and read by write_attachments, which therefore has to run later.
    bool have_attachments = false;
    // 0 or 1, added to chapter ids to form their UIDs. write_chapters decides it, and write_tags
    // must add the same number for chapter tags to hit their targets.
    uint64_t chapter_id_offset = 0;
    MxLFG lfg{};
};

// The private data the muxing core allocates by size. It stays a plain C layout with a bare
// pointer; the vectors live in MkvState, which is constructed and destroyed by hand.
struct MatroskaMuxContext {
    const MxClass *mx_class;
    MkvState *state;
};
static_assert(std::is_standard_layout_v<MatroskaMuxContext> && std::is_trivially_copyable_v<MatroskaMuxContext>);

MkvState *state_of(MxFormatContext *s)
{
    return static_cast<MatroskaMuxContext *>(s->priv_data)->state;
}

// Adds a seek entry for an element starting at pos (a position of the
// output); -1 when the seek head is full.
int add_seek_entry(MkvState *mkv, uint32_t id, int64_t pos)
{
    // Keeping to this limit guarantees that write_seekhead cannot outgrow the space reserved for
    // it.
    if (mkv->seek.size() >= kMaxSeekEntries)
        return -1;
    // pos and segment_offset must count from the same origin; write_segment_head arranges that
    // when the head is built in memory.
    mkv->seek.push_back({id, static_cast<uint64_t>(pos - mkv->segment_offset)});
    return 0;
}

// Writes the seek head into its reserved space (or, with none, where the
// output is). Returns the position written at, or -1.
int64_t write_seekhead(MxIOContext *pb, MkvState *mkv, int64_t reserved_pos, int reserved)
{
    MxIOContext *dyn = nullptr;
    if (mxio_open_dyn_buf(&dyn) < 0)
        return MXERROR(ENOMEM);
    for (const SeekEntry &e : mkv->seek) {
        // An entry's payload is at most 18 bytes, so the one-byte size field asked for by the hint
        // of 1 always suffices.
        const EbmlMaster entry = start_ebml_master(dyn, MATROSKA_ID_SEEKENTRY, 1);
        put_ebml_id(dyn, MATROSKA_ID_SEEKID);
        put_ebml_num(dyn, static_cast<uint64_t>(ebml_id_size(e.id)), 0);
        put_ebml_id(dyn, e.id);
        put_ebml_uint(dyn, MATROSKA_ID_SEEKPOSITION, e.pos);
        end_ebml_master(dyn, entry);
    }
    const std::vector<uint8_t> content = take_dyn(dyn);
    const int64_t here = mxio_tell(pb);
    if (reserved && mxio_seek(pb, reserved_pos, SEEK_SET) < 0)
        return -1;
    // A width that holds the whole reserve holds any content that fits in it: 223 gives 2 bytes.
    // total below is then 4 bytes of ID, the size field and the entries.
    int width = reserved ? ebml_num_size(static_cast<uint64_t>(reserved)) : 8;
    const int64_t total = 4 + width + static_cast<int64_t>(content.size());
    // A Void needs two bytes: a single byte left over widens the size field.
    if (reserved && reserved - total == 1)
        width++;
    put_ebml_id(pb, MATROSKA_ID_SEEKHEAD);
    put_ebml_num(pb, content.size(), width);
    mxio_write(pb, content.data(), static_cast<int>(content.size()));
    if (reserved) {
        // What remains of the reserve becomes a Void again, so that a reader can step from the
        // seek head to Info. The bytes there are the inside of the old Void and would not parse by
        // themselves.
        const int64_t left = reserved_pos + reserved - mxio_tell(pb);
        if (left >= 2)
            put_ebml_void(pb, static_cast<uint64_t>(left));
        // The seek head is written last but stands first, so the output returns to where the
        // caller was.
        mxio_seek(pb, here, SEEK_SET);
        return reserved_pos;
    }
    return here;
}

// ---------------------------------------------------------------------------
// CodecPrivate

using kv::avc::is_annexb;
using kv::avc::split_annexb;

// The AVC decoder configuration record (ISO/IEC 14496-15 5.2.4.1).
int write_avcc(MxIOContext *pb, std::span<const uint8_t> extradata)
{
    // Too little data for a record writes nothing and still counts as success; write_codecprivate
    // then leaves the element out.
    if (extradata.size() < 7)
        return 0;
    // Extradata without start codes is taken to be a finished record and is copied as it is.
    if (!is_annexb(extradata)) {
        mxio_write(pb, extradata.data(), static_cast<int>(extradata.size()));
        return 0;
    }
    std::span<const uint8_t> sps, pps;
    for (const auto &nal : split_annexb(extradata)) {
        if (nal.empty())
            continue;
        // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set. With several of a kind the
        // last one is kept, since the record written here holds one of each.
        if ((nal[0] & 0x1F) == 7)
            sps = nal;
        else if ((nal[0] & 0x1F) == 8)
            pps = nal;
    }
    // Bytes 1 to 3 of the SPS are copied below, so it needs at least four, and both lengths are
    // stored in 16 bits.
    if (sps.size() < 4 || pps.empty() || sps.size() >= 65536 || pps.size() >= 65536)
        return MXERROR_INVALIDDATA;
    // Record version 1, then profile, compatibility flags and level taken straight from the SPS.
    mxio_w8(pb, 1);
    mxio_w8(pb, sps[1]);
    mxio_w8(pb, sps[2]);
    mxio_w8(pb, sps[3]);
    // Six reserved one bits and the value 3, the NAL length size minus one. Packets must therefore
    // carry four-byte length prefixes, which is why write_packet_internal converts Annex B data.
    mxio_w8(pb, 0xFF);
    // Three reserved one bits and a count of one SPS.
    mxio_w8(pb, 0xE1);
    mxio_wb16(pb, static_cast<unsigned>(sps.size()));
    mxio_write(pb, sps.data(), static_cast<int>(sps.size()));
    mxio_w8(pb, 1);
    mxio_wb16(pb, static_cast<unsigned>(pps.size()));
    mxio_write(pb, pps.data(), static_cast<int>(pps.size()));
    return 0;
}

// The three Xiph headers (Vorbis I, Theora) of the extradata, Xiph-laced.
int write_xiph_codecprivate(MxFormatContext *s, MxIOContext *pb, const MxCodecContext *codec)
{
    // The fixed length of the first header, 30 bytes for Vorbis and 42 for Theora. Finding it in
    // the first two bytes of the extradata identifies form 1.
    const int first_size = codec->codec_id == MX_CODEC_ID_VORBIS ? 30 : 42;
    const std::span<const uint8_t> d(codec->extradata, static_cast<size_t>(std::max(codec->extradata_size, 0)));
    std::span<const uint8_t> headers[3];
    bool ok = false;
    if (d.size() > 5 && MX_RB16(d.data()) == static_cast<unsigned>(first_size)) {
        // Form 1: each header preceded by its 16-bit length.
        size_t pos = 0;
        ok = true;
        for (auto &h : headers) {
            if (pos + 2 > d.size()) {
                ok = false;
                break;
            }
            const size_t n = MX_RB16(d.data() + pos);
            pos += 2;
            // Compared with what is left rather than by adding to pos, so the subspan below stays
            // within the extradata.
            if (n > d.size() - pos) {
                ok = false;
                break;
            }
            h = d.subspan(pos, n);
            pos += n;
        }
    } else if (d.size() >= 3 && d[0] == 2) {
        // Form 2: Xiph-laced lengths of the first two, the third the rest.
        size_t pos = 1, lens[2] = {0, 0};
        ok = true;
        for (size_t &len : lens) {
            // Xiph lacing: each 0xFF adds 255 and the first smaller byte ends the number. A length
            // of 300 is stored as 255, 45.
            while (ok && pos < d.size() && d[pos] == 0xFF)
                len += 0xFF, pos++;
            // The data ended before the closing byte of a length, so there is no complete header
            // set.
            if (pos >= d.size())
                ok = false;
            else
                len += d[pos++];
        }
        // Lengths that run past the extradata are no headers.
        if (ok && lens[0] + lens[1] <= d.size() - pos) {
            // The views point into the extradata and copy nothing. pos stands behind both laced
            // lengths, where the first header starts.
            headers[0] = d.subspan(pos, lens[0]);
            headers[1] = d.subspan(pos + lens[0], lens[1]);
            headers[2] = d.subspan(pos + lens[0] + lens[1]);
        } else {
            ok = false;
        }
    }
    if (!ok) {
        mx_log(s, MX_LOG_ERROR, "Extradata corrupt.\n");
        return -1;
    }
    // The number of headers minus one, as Xiph lacing counts them. The third gets no length
    // because a reader takes the rest of the data for it.
    mxio_w8(pb, 2);
    for (int i = 0; i < 2; i++) {
        size_t n = headers[i].size();
        // A length that is a multiple of 255 needs a closing zero: 255 is written as 255, 0. That
        // is why the loop runs on >= and a byte always follows it.
        while (n >= 255) {
            mxio_w8(pb, 255);
            n -= 255;
        }
        mxio_w8(pb, static_cast<int>(n));
    }
    for (const auto &h : headers)
        mxio_write(pb, h.data(), static_cast<int>(h.size()));
    return 0;
}

// Accepts a bare 34-byte STREAMINFO, which gets the "fLaC" marker and a block header put in front,
// or a complete FLAC header of at least 42 bytes (4 of marker, 4 of block header, 34 of
// STREAMINFO), which is copied.
int write_flac_codecprivate(MxFormatContext *s, MxIOContext *pb, const MxCodecContext *codec)
{
    const uint8_t *streaminfo = nullptr;
    if (codec->extradata_size == 34) {
        streaminfo = codec->extradata;
    } else if (codec->extradata_size >= 42 && !std::memcmp(codec->extradata, "fLaC", 4) &&
               (codec->extradata[4] & 0x7F) == 0 && MX_RB24(codec->extradata + 5) == 34) {
        // A whole FLAC header (as another Matroska file carries it) keeps its
        // metadata blocks after STREAMINFO.
        mxio_write(pb, codec->extradata, codec->extradata_size);
        return 0;
    }
    if (!streaminfo) {
        mx_log(s, MX_LOG_ERROR, "Invalid FLAC extradata\n");
        return -1;
    }
    mxio_write(pb, reinterpret_cast<const unsigned char *>("fLaC"), 4);
    // Block type 0 (STREAMINFO) with the top bit set, marking it as the last metadata block
    // because no other follows. The 24-bit length 34 completes the block header.
    mxio_w8(pb, 0x80);
    mxio_wb24(pb, 34);
    mxio_write(pb, streaminfo, 34);
    return 0;
}

// How a track names its codec and lays out its CodecPrivate: with a Matroska codec ID and matching
// setup data, or wrapped in a bitmap header, a QuickTime sample description or a WAVE format
// header. write_tracks chooses, write_codecprivate carries it out.
enum class TrackMode { Native, Vfw, QuickTime, Acm };

// Size of the fixed part of a QuickTime video sample description (its size,
// format, reserved bytes, data reference, version to colour table id).
constexpr size_t kQtDescriptionSize = 86;

// Whether extradata is a whole QuickTime video sample description of this
// codec, as a V_QUICKTIME track (or a QuickTime demuxer) hands it over.
bool is_qt_description(const MxCodecContext *codec)
{
    // Checked first so that the reads of bytes 0 to 7 below stay within the extradata.
    if (codec->codec_type != MXMEDIA_TYPE_VIDEO || !codec->extradata ||
        codec->extradata_size < static_cast<int>(kQtDescriptionSize))
        return false;
    const uint8_t *d = codec->extradata;
    // Two tests together: the leading big-endian size has to equal the length of the extradata,
    // and the four-character code behind it has to belong to this very codec. Ordinary setup data
    // is unlikely to pass both.
    return MX_RB32(d) == static_cast<uint32_t>(codec->extradata_size) &&
           kv_codec_get_id(kv_codec_movvideo_tags, MX_RL32(d + 4)) == codec->codec_id;
}

// A QuickTime video sample description for the codec, its setup data
// appended as the description's extensions, for readers that take the
// format from there.
void put_qt_description(MxIOContext *pb, const MxCodecContext *codec, std::span<const uint8_t> extradata)
{
    // The size field counts itself and everything after it. The fixed fields written below must
    // add up to kQtDescriptionSize, and is_qt_description relies on the same total when such a
    // track is copied again.
    mxio_wb32(pb, static_cast<unsigned>(kQtDescriptionSize + extradata.size()));
    // A tag of another family (an AVI's) gives way to the QuickTime one.
    mxio_wl32(pb, kv_codec_get_id(kv_codec_movvideo_tags, codec->codec_tag) == codec->codec_id
                      ? codec->codec_tag
                      : kv_codec_get_tag(kv_codec_movvideo_tags, codec->codec_id));
    for (int i = 0; i < 6; i++)
        mxio_w8(pb, 0);
    mxio_wb16(pb, 1);          // data reference index
    mxio_wb32(pb, 0);          // version, revision
    mxio_wb32(pb, 0);          // vendor
    mxio_wb32(pb, 0);          // temporal quality
    mxio_wb32(pb, 0);          // spatial quality
    // The fields have 16 bits, so a bigger dimension is held at 65535 rather than wrapping to a
    // small one.
    mxio_wb16(pb, static_cast<unsigned>(std::clamp(codec->width, 0, 0xFFFF)));
    mxio_wb16(pb, static_cast<unsigned>(std::clamp(codec->height, 0, 0xFFFF)));
    // A 16.16 fixed-point number: 0x0048 is 72, with no fraction. The second value is the vertical
    // resolution.
    mxio_wb32(pb, 0x00480000); // 72 dpi
    mxio_wb32(pb, 0x00480000);
    mxio_wb32(pb, 0);          // data size
    mxio_wb16(pb, 1);          // frames per sample
    // The compressor name is a length byte and up to 31 characters; zeros give an empty name.
    uint8_t name[32] = {};
    mxio_write(pb, name, 32);
    mxio_wb16(pb, codec->bits_per_coded_sample > 0 && codec->bits_per_coded_sample <= 0xFFFF
                      ? static_cast<unsigned>(codec->bits_per_coded_sample)
                      : 24);
    mxio_wb16(pb, 0xFFFF); // no colour table
    if (!extradata.empty())
        mxio_write(pb, extradata.data(), static_cast<int>(extradata.size()));
}

// Builds the setup data in memory first, because the element needs its size up front and because a
// failure must not leave half an element in the track. For the wrapped modes it may also fill in
// codec->codec_tag, which the header writers use.
int write_codecprivate(MxFormatContext *s, MxIOContext *pb, MxCodecContext *codec, TrackMode mode)
{
    MxIOContext *dyn = nullptr;
    if (mxio_open_dyn_buf(&dyn) < 0)
        return MXERROR(ENOMEM);
    int ret = 0;
    const std::span<const uint8_t> extradata(codec->extradata, static_cast<size_t>(std::max(codec->extradata_size, 0)));
    switch (mode) {
    case TrackMode::Native:
        if (codec->codec_id == MX_CODEC_ID_H264)
            ret = write_avcc(dyn, extradata);
        else if (codec->codec_id == MX_CODEC_ID_VORBIS || codec->codec_id == MX_CODEC_ID_THEORA)
            ret = write_xiph_codecprivate(s, dyn, codec);
        else if (codec->codec_id == MX_CODEC_ID_FLAC)
            ret = write_flac_codecprivate(s, dyn, codec);
        else if (!extradata.empty())
            mxio_write(dyn, extradata.data(), static_cast<int>(extradata.size()));
        break;
    case TrackMode::Vfw:
        // A tag that the stream already has is kept; the table only supplies a missing one.
        if (!codec->codec_tag)
            codec->codec_tag = kv_codec_get_tag(kv_codec_bmp_tags, codec->codec_id);
        // Still zero means that the table has no code for this codec. Such a header could not tell
        // a reader what to decode, so the track is refused.
        if (!codec->codec_tag) {
            mx_log(s, MX_LOG_ERROR, "No bmp codec ID found.\n");
            ret = -1;
        } else {
            kv_put_bmp_header(dyn, codec, kv_codec_bmp_tags, 0);
        }
        break;
    case TrackMode::QuickTime:
        if (!codec->codec_tag)
            codec->codec_tag = kv_codec_get_tag(kv_codec_movvideo_tags, codec->codec_id);
        // Readers find the format in a sample description; setup data that
        // is not one gets one around it.
        if (is_qt_description(codec))
            mxio_write(dyn, extradata.data(), static_cast<int>(extradata.size()));
        else
            put_qt_description(dyn, codec, extradata);
        break;
    case TrackMode::Acm: {
        // Looked up even when the codec already has a tag, so a codec unknown to the WAVE table is
        // refused in any case.
        const unsigned tag = kv_codec_get_tag(kv_codec_wav_tags, codec->codec_id);
        if (!tag) {
            mx_log(s, MX_LOG_ERROR, "No wav codec ID found.\n");
            ret = -1;
        } else {
            if (!codec->codec_tag)
                codec->codec_tag = tag;
            // Keeps a negative error code and turns any positive return value into 0.
            ret = std::min(0, kv_put_wav_header(dyn, codec));
        }
        break;
    }
    }
    const std::vector<uint8_t> bytes = take_dyn(dyn);
    // Without setup data no CodecPrivate is written at all, rather than an empty one.
    if (ret >= 0 && !bytes.empty())
        put_ebml_binary(pb, MATROSKA_ID_CODECPRIVATE, bytes.data(), static_cast<int>(bytes.size()));
    return ret;
}

// Sample rate and SBR extension rate of an AudioSpecificConfig (ISO/IEC
// 14496-3 1.6.2.1); false when it cannot be read.
bool parse_aac_rates(std::span<const uint8_t> asc, int *rate, int *ext_rate)
{
    // Indexed by the four-bit rate index. The zeros at 13 and 14 are reserved indexes, which the r
    // <= 0 test below refuses; 15 never reaches the table because it announces an explicit rate.
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    size_t bit = 0;
    // Reads n bits, most significant first, and gives -1 when the data runs out. The callers test
    // for negative values instead of checking lengths. The bytes 12 10 hex read as object type 2,
    // rate index 4 (44100) and channel configuration 2.
    const auto get = [&](int n) -> int64_t {
        int64_t v = 0;
        for (int i = 0; i < n; i++, bit++) {
            if (bit / 8 >= asc.size())
                return -1;
            v = v << 1 | ((asc[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return v;
    };
    const auto read_rate = [&]() -> int64_t {
        const int64_t index = get(4);
        // Index 15 means that the rate itself follows in 24 bits.
        return index == 15 ? get(24) : index < 0 ? -1 : kRates[index];
    };
    // Five bits of object type; the value 31 is an escape after which six more bits count from 32.
    int64_t object = get(5);
    if (object == 31)
        object = 32 + get(6);
    const int64_t r = read_rate();
    // The channel configuration is of no use here but must be read, because the extension rate
    // comes right after it.
    if (object < 0 || r <= 0 || get(4) < 0)
        return false;
    *rate = static_cast<int>(r);
    *ext_rate = 0;
    // Object types 5 (SBR) and 29 (parametric stereo) carry a second rate, that of the decoded
    // output. A core rate of 22050 with an extension of 44100 gives both numbers to the Audio
    // element. An unreadable extension leaves *ext_rate at 0.
    if (object == 5 || object == 29) {
        const int64_t e = read_rate();
        if (e > 0)
            *ext_rate = static_cast<int>(e);
    }
    return true;
}

// Writes one TrackEntry for each audio, video and subtitle stream. It also settles things later
// steps need: which streams use dts, whether there are attachments, and the millisecond time base
// of the streams.
int write_tracks(MxFormatContext *s, MxIOContext *pb, MkvState *mkv)
{
    // Taken before the element starts, since a seek entry points to the ID of its target.
    if (add_seek_entry(mkv, MATROSKA_ID_TRACKS, mxio_tell(pb)) < 0)
        return -1;
    const EbmlMaster tracks = start_ebml_master(pb, MATROSKA_ID_TRACKS, 0);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        MxCodecContext *codec = st->codec;
        // Track number and UID are the stream index plus one. write_block, the cues and the track
        // tags compute the same number, so an attachment stream leaves a gap instead of moving
        // later tracks down.
        const uint64_t n = i + 1;
        // The codec id decides the depth where it fixes one (as PCM does); otherwise the size of a
        // decoded sample is used. 0 means unknown and leaves BitDepth out.
        int bit_depth = mx_get_bits_per_sample(codec->codec_id);
        if (!bit_depth && codec->sample_fmt >= 0)
            bit_depth = mx_get_bytes_per_sample(codec->sample_fmt) * 8;
        int sample_rate = codec->sample_rate, output_sample_rate = 0;
        // The rates in the AAC setup data win over the stream's own. If they cannot be parsed, the
        // stream's rate stays and the output rate is omitted.
        if (codec->codec_id == MX_CODEC_ID_AAC) {
            int rate = 0, ext = 0;
            if (parse_aac_rates({codec->extradata, static_cast<size_t>(std::max(codec->extradata_size, 0))}, &rate,
                                &ext)) {
                sample_rate = rate;
                output_sample_rate = ext;
            } else {
                mx_log(s, MX_LOG_WARNING, "Error parsing AAC extradata, unable to determine samplerate.\n");
            }
        }
        // Attachments are not tracks; they are written later by write_attachments.
        if (codec->codec_type == MXMEDIA_TYPE_ATTACHMENT) {
            mkv->have_attachments = true;
            continue;
        }
        if (codec->codec_type != MXMEDIA_TYPE_VIDEO && codec->codec_type != MXMEDIA_TYPE_AUDIO &&
            codec->codec_type != MXMEDIA_TYPE_SUBTITLE) {
            // A TrackEntry without TrackType would be unreadable.
            mx_log(s, MX_LOG_ERROR, "Only audio, video, and subtitles are supported for Matroska.\n");
            return MXERROR(EINVAL);
        }

        const EbmlMaster track = start_ebml_master(pb, MATROSKA_ID_TRACKENTRY, 0);
        put_ebml_uint(pb, MATROSKA_ID_TRACKNUMBER, n);
        put_ebml_uint(pb, MATROSKA_ID_TRACKUID, n);
        put_ebml_uint(pb, MATROSKA_ID_TRACKFLAGLACING, 0);
        if (const MxDictionaryEntry *t = mx_dict_get(st->metadata, "title", nullptr, 0))
            put_ebml_string(pb, MATROSKA_ID_TRACKNAME, t->value);
        const MxDictionaryEntry *lang = mx_dict_get(st->metadata, "language", nullptr, 0);
        // "und" is written explicitly because Matroska takes a track without a language for
        // English.
        put_ebml_string(pb, MATROSKA_ID_TRACKLANGUAGE, lang ? lang->value : "und");
        // With no disposition set the flag is omitted, and Matroska's default for it is 1. A
        // stream with other dispositions but not the default one gets an explicit 0.
        if (st->disposition)
            put_ebml_uint(pb, MATROSKA_ID_TRACKFLAGDEFAULT, (st->disposition & MX_DISPOSITION_DEFAULT) ? 1 : 0);

        const char *codec_text = nullptr;
        // A QuickTime sample description as setup data (a V_QUICKTIME
        // track copied) stays V_QUICKTIME, where it means something.
        const bool qt_description = is_qt_description(codec);
        // AAC has its ID set here and never goes through the table.
        if (codec->codec_id == MX_CODEC_ID_AAC) {
            codec_text = "A_AAC";
        } else if (!qt_description) {
            for (int j = 0; kv_matroska_codec_tags[j].id != MX_CODEC_ID_NONE; j++)
                if (kv_matroska_codec_tags[j].id == codec->codec_id) {
                    codec_text = kv_matroska_codec_tags[j].str;
                    break;
                }
        }
        if (codec_text)
            put_ebml_string(pb, MATROSKA_ID_CODECID, codec_text);
        // WebM allows just these two codecs here, so a WebM file never reaches the wrapped modes
        // below.
        if (mkv->webm && codec->codec_id != MX_CODEC_ID_VORBIS && codec->codec_id != MX_CODEC_ID_VP8) {
            mx_log(s, MX_LOG_ERROR, "Only VP8 video and Vorbis audio are supported for WebM.\n");
            return MXERROR(EINVAL);
        }

        TrackMode mode = TrackMode::Native;
        if (codec->codec_type == MXMEDIA_TYPE_VIDEO) {
            put_ebml_uint(pb, MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_VIDEO);
            // The frame period in seconds, or 0 when the average rate is unknown. It is used when
            // it is longer than one tick of the codec time base: 25 fps with a time base of 1/50
            // gives 0.04 > 0.02 and a default duration of 40000000 ns.
            const double period =
                st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? mx_q2d(mx_inv_q(st->avg_frame_rate)) : 0;
            if (period > 0 && codec->time_base.den > 0 && period > mx_q2d(codec->time_base))
                put_ebml_uint(pb, MATROSKA_ID_TRACKDEFAULTDURATION,
                              static_cast<uint64_t>(1e9 / mx_q2d(st->avg_frame_rate)));
            // A time base of a millisecond or finer is a clock tick (that of
            // a stream copied from a container), not a frame period: no
            // default duration rather than a false one.
            else if (codec->time_base.num > 0 && codec->time_base.den > 0 && mx_q2d(codec->time_base) > 0.001)
                put_ebml_uint(pb, MATROSKA_ID_TRACKDEFAULTDURATION,
                              static_cast<uint64_t>(1e9 * mx_q2d(codec->time_base)));
            if (!codec_text) {
                // Reached when Matroska has no ID of its own for the codec. QuickTime is chosen
                // for an existing sample description, for a codec that only the QuickTime table
                // knows, and for SVQ1, SVQ3 and Cinepak even if the bitmap table has them too. All
                // else goes out as V_MS/VFW/FOURCC.
                const unsigned qt = kv_codec_get_tag(kv_codec_movvideo_tags, codec->codec_id);
                if (qt_description ||
                    (qt && (!kv_codec_get_tag(kv_codec_bmp_tags, codec->codec_id) ||
                           codec->codec_id == MX_CODEC_ID_SVQ1 || codec->codec_id == MX_CODEC_ID_SVQ3 ||
                            codec->codec_id == MX_CODEC_ID_CINEPAK))) {
                    put_ebml_string(pb, MATROSKA_ID_CODECID, "V_QUICKTIME");
                    mode = TrackMode::QuickTime;
                } else {
                    put_ebml_string(pb, MATROSKA_ID_CODECID, "V_MS/VFW/FOURCC");
                    mode = TrackMode::Vfw;
                    // From here on the packets of this stream are timed by dts, both when clusters
                    // are closed and when blocks are written.
                    mkv->write_dts[i] = 1;
                }
            }
            const EbmlMaster video = start_ebml_master(pb, MATROSKA_ID_TRACKVIDEO, 0);
            put_ebml_uint(pb, MATROSKA_ID_VIDEOPIXELWIDTH, static_cast<uint64_t>(std::max(codec->width, 0)));
            put_ebml_uint(pb, MATROSKA_ID_VIDEOPIXELHEIGHT, static_cast<uint64_t>(std::max(codec->height, 0)));
            // The stream's own setting wins over one given for the whole file.
            const MxDictionaryEntry *stereo = mx_dict_get(st->metadata, "stereo_mode", nullptr, 0);
            if (!stereo)
                stereo = mx_dict_get(s->metadata, "stereo_mode", nullptr, 0);
            if (stereo) {
                int mode_num = -1;
                // The position of the name in the table is the number that is stored.
                for (int j = 0; j < MATROSKA_STEREO_MODE_COUNT; j++)
                    if (!std::strcmp(stereo->value, kv_matroska_stereo_modes[j]))
                        mode_num = j;
                // An unknown name is an error rather than being dropped. WebM accepts modes 0 to 3
                // and 11.
                if (mode_num < 0 || (mkv->webm && mode_num > 3 && mode_num != 11)) {
                    mx_log(s, MX_LOG_ERROR, "The specified stereo mode is not valid.\n");
                    return MXERROR(EINVAL);
                }
                put_ebml_uint(pb, MATROSKA_ID_VIDEOSTEREOMODE, static_cast<uint64_t>(mode_num));
            }
            // The width is scaled by the sample aspect ratio and the height stays: 720x576 with
            // 16:15 gives 720 * 16 / 15 = 768 by 576. The product is formed in 64 bits so that it
            // cannot overflow. Without a ratio the display size is left out.
            if (st->sample_aspect_ratio.num && st->sample_aspect_ratio.den) {
                put_ebml_uint(pb, MATROSKA_ID_VIDEODISPLAYWIDTH,
                              static_cast<uint64_t>(std::max<int64_t>(
                                  0, static_cast<int64_t>(codec->width) * st->sample_aspect_ratio.num /
                                         st->sample_aspect_ratio.den)));
                put_ebml_uint(pb, MATROSKA_ID_VIDEODISPLAYHEIGHT, static_cast<uint64_t>(std::max(codec->height, 0)));
                put_ebml_uint(pb, MATROSKA_ID_VIDEODISPLAYUNIT, 3);
            }
            // The tag names the pixel layout of uncompressed pictures and is stored in byte order,
            // first character first. g_mkv_raw_tags makes these tags known to the muxing core.
            if (codec->codec_id == MX_CODEC_ID_RAWVIDEO) {
                uint8_t tag[4];
                MX_WL32(tag, codec->codec_tag);
                put_ebml_binary(pb, MATROSKA_ID_VIDEOCOLORSPACE, tag, 4);
            }
            end_ebml_master(pb, video);
        } else if (codec->codec_type == MXMEDIA_TYPE_AUDIO) {
            put_ebml_uint(pb, MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_AUDIO);
            if (!codec_text) {
                put_ebml_string(pb, MATROSKA_ID_CODECID, "A_MS/ACM");
                mode = TrackMode::Acm;
            }
            const EbmlMaster audio = start_ebml_master(pb, MATROSKA_ID_TRACKAUDIO, 0);
            put_ebml_uint(pb, MATROSKA_ID_AUDIOCHANNELS, static_cast<uint64_t>(std::max(codec->channels, 0)));
            put_ebml_float(pb, MATROSKA_ID_AUDIOSAMPLINGFREQ, sample_rate);
            // Written when the AAC setup data gives an extension rate; a track without the element
            // plays at its sampling frequency.
            if (output_sample_rate)
                put_ebml_float(pb, MATROSKA_ID_AUDIOOUTSAMPLINGFREQ, output_sample_rate);
            if (bit_depth)
                put_ebml_uint(pb, MATROSKA_ID_AUDIOBITDEPTH, static_cast<uint64_t>(bit_depth));
            end_ebml_master(pb, audio);
        } else {
            put_ebml_uint(pb, MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_SUBTITLE);
            // Subtitles have no wrapped form to fall back to, unlike video and audio.
            if (!codec_text) {
                mx_log(s, MX_LOG_ERROR, "Subtitle codec %d is not supported.\n", codec->codec_id);
                return MXERROR(ENOSYS);
            }
        }
        // Runs after the codec ID has been chosen, since mode decides the layout of the setup
        // data.
        const int ret = write_codecprivate(s, pb, codec, mode);
        if (ret < 0)
            return ret;
        end_ebml_master(pb, track);
        // Packets then arrive in milliseconds, which matches the timecode scale of 1000000 ns in
        // Info. Block and cluster times are used without further conversion because of this.
        mx_set_pts_info(st, 64, 1, 1000);
    }
    end_ebml_master(pb, tracks);
    return 0;
}

int write_chapters(MxFormatContext *s, MxIOContext *pb, MkvState *mkv)
{
    if (!s->nb_chapters)
        return 0;
    // Readers take ChapterUID 0 for none: with an id 0 every uid moves up.
    for (unsigned i = 0; i < s->nb_chapters; i++)
        if (!s->chapters[i]->id)
            mkv->chapter_id_offset = 1;
    if (add_seek_entry(mkv, MATROSKA_ID_CHAPTERS, mxio_tell(pb)) < 0)
        return -1;
    const EbmlMaster chapters = start_ebml_master(pb, MATROSKA_ID_CHAPTERS, 0);
    const EbmlMaster edition = start_ebml_master(pb, MATROSKA_ID_EDITIONENTRY, 0);
    put_ebml_uint(pb, MATROSKA_ID_EDITIONFLAGDEFAULT, 1);
    put_ebml_uint(pb, MATROSKA_ID_EDITIONFLAGHIDDEN, 0);
    const MxRational ns = {1, 1000000000};
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        const MxChapter *c = s->chapters[i];
        const EbmlMaster atom = start_ebml_master(pb, MATROSKA_ID_CHAPTERATOM, 0);
        // With ids 0, 1, 2 the offset is 1 and the UIDs become 1, 2, 3. Chapter tags repeat this
        // sum in write_tags.
        put_ebml_uint(pb, MATROSKA_ID_CHAPTERUID, static_cast<uint64_t>(static_cast<int64_t>(c->id)) + mkv->chapter_id_offset);
        // Chapter times are in nanoseconds and, unlike cluster and block times, do not depend on
        // the timecode scale.
        put_ebml_uint(pb, MATROSKA_ID_CHAPTERTIMESTART, static_cast<uint64_t>(mx_rescale_q(c->start, c->time_base, ns)));
        // An end that is not known is left out, not written as a time.
        if (c->end != MX_NOPTS_VALUE)
            put_ebml_uint(pb, MATROSKA_ID_CHAPTERTIMEEND, static_cast<uint64_t>(mx_rescale_q(c->end, c->time_base, ns)));
        put_ebml_uint(pb, MATROSKA_ID_CHAPTERFLAGHIDDEN, 0);
        put_ebml_uint(pb, MATROSKA_ID_CHAPTERFLAGENABLED, 1);
        if (const MxDictionaryEntry *t = mx_dict_get(c->metadata, "title", nullptr, 0)) {
            const EbmlMaster display = start_ebml_master(pb, MATROSKA_ID_CHAPTERDISPLAY, 0);
            put_ebml_string(pb, MATROSKA_ID_CHAPSTRING, t->value);
            put_ebml_string(pb, MATROSKA_ID_CHAPLANG, "und");
            end_ebml_master(pb, display);
        }
        end_ebml_master(pb, atom);
    }
    end_ebml_master(pb, edition);
    end_ebml_master(pb, chapters);
    return 0;
}

// Turns one metadata entry into a SimpleTag. A language at the end of the key moves into its own
// element: "artist-eng" becomes the name ARTIST with the language eng.
void write_simpletag(MxIOContext *pb, const MxDictionaryEntry *t)
{
    std::string key = t->key;
    const char *lang = nullptr;
    // The last dash is used, and the key is cut only if the part behind it is a known language
    // code. Otherwise the dash belongs to the name and stays.
    const size_t dash = key.rfind('-');
    if (dash != std::string::npos && (lang = kv_convert_lang_to(key.c_str() + dash + 1, KV_LANG_ISO639_2_BIBL)))
        key.resize(dash);
    // Matroska tag names are upper case without spaces: "album artist" becomes "ALBUM_ARTIST".
    // Only ASCII letters change, so UTF-8 bytes pass through untouched.
    for (char &c : key) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c == ' ')
            c = '_';
    }
    const EbmlMaster tag = start_ebml_master(pb, MATROSKA_ID_SIMPLETAG, 0);
    put_ebml_string(pb, MATROSKA_ID_TAGNAME, key.c_str());
    if (lang)
        put_ebml_string(pb, MATROSKA_ID_TAGLANG, lang);
    put_ebml_string(pb, MATROSKA_ID_TAGSTRING, t->value);
    end_ebml_master(pb, tag);
}

// Tells whether anything is left for a Tag element. Titles and stereo modes are written in other
// elements, so a dictionary with nothing else yields no Tag. write_tag must skip the same keys, or
// empty Tags would appear.
bool has_tags(const MxDictionary *m)
{
    const MxDictionaryEntry *t = nullptr;
    while ((t = mx_dict_get(m, "", t, MX_DICT_IGNORE_SUFFIX)))
        if (strcasecmp(t->key, "title") && strcasecmp(t->key, "stereo_mode"))
            return true;
    return false;
}

int write_tag(MxIOContext *pb, MkvState *mkv, const MxDictionary *m, uint32_t element, uint64_t uid,
              EbmlMaster *tags, bool *opened)
{
    // The Tags master and its seek entry are created by the first call that has something to
    // write. A file without tags gets neither.
    if (!*opened) {
        if (add_seek_entry(mkv, MATROSKA_ID_TAGS, mxio_tell(pb)) < 0)
            return -1;
        *tags = start_ebml_master(pb, MATROSKA_ID_TAGS, 0);
        *opened = true;
    }
    const EbmlMaster tag = start_ebml_master(pb, MATROSKA_ID_TAG, 0);
    const EbmlMaster targets = start_ebml_master(pb, MATROSKA_ID_TAGTARGETS, 0);
    // An element of 0 leaves Targets empty, which makes the tag apply to the whole file.
    if (element)
        put_ebml_uint(pb, element, uid);
    end_ebml_master(pb, targets);
    const MxDictionaryEntry *t = nullptr;
    while ((t = mx_dict_get(m, "", t, MX_DICT_IGNORE_SUFFIX)))
        if (strcasecmp(t->key, "title") && strcasecmp(t->key, "stereo_mode"))
            write_simpletag(pb, t);
    end_ebml_master(pb, tag);
    return 0;
}

// Writes the tags of the file, then of the streams, then of the chapters, all within one Tags
// master. It must follow write_chapters, which settles chapter_id_offset.
int write_tags(MxFormatContext *s, MxIOContext *pb, MkvState *mkv)
{
    EbmlMaster tags{};
    bool opened = false;
    int ret = 0;
    if (has_tags(s->metadata))
        ret = write_tag(pb, mkv, s->metadata, 0, 0, &tags, &opened);
    // Attachments are skipped because they have no TrackEntry whose UID a tag could name. i + 1 is
    // the TrackUID given by write_tracks.
    for (unsigned i = 0; ret >= 0 && i < s->nb_streams; i++)
        if (has_tags(s->streams[i]->metadata) && s->streams[i]->codec->codec_type != MXMEDIA_TYPE_ATTACHMENT)
            ret = write_tag(pb, mkv, s->streams[i]->metadata, MATROSKA_ID_TAGTARGETS_TRACKUID, i + 1, &tags, &opened);
    for (unsigned i = 0; ret >= 0 && i < s->nb_chapters; i++)
        if (has_tags(s->chapters[i]->metadata))
            ret = write_tag(pb, mkv, s->chapters[i]->metadata, MATROSKA_ID_TAGTARGETS_CHAPTERUID,
                            static_cast<uint64_t>(static_cast<int64_t>(s->chapters[i]->id)) + mkv->chapter_id_offset,
                            &tags, &opened);
    if (ret < 0)
        return ret;
    if (opened)
        end_ebml_master(pb, tags);
    return 0;
}

int write_attachments(MxFormatContext *s, MxIOContext *pb, MkvState *mkv)
{
    if (!mkv->have_attachments)
        return 0;
    // Seeded here as well because bit-exact output skips the seeding done for the segment UID.
    mx_lfg_init(&mkv->lfg, mx_get_random_seed());
    if (add_seek_entry(mkv, MATROSKA_ID_ATTACHMENTS, mxio_tell(pb)) < 0)
        return -1;
    const EbmlMaster attachments = start_ebml_master(pb, MATROSKA_ID_ATTACHMENTS, 0);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const MxStream *st = s->streams[i];
        if (st->codec->codec_type != MXMEDIA_TYPE_ATTACHMENT)
            continue;
        const EbmlMaster file = start_ebml_master(pb, MATROSKA_ID_ATTACHEDFILE, 0);
        if (const MxDictionaryEntry *t = mx_dict_get(st->metadata, "title", nullptr, 0))
            put_ebml_string(pb, MATROSKA_ID_FILEDESC, t->value);
        // A file name is mandatory for an attached file, so its absence ends the header with an
        // error.
        const MxDictionaryEntry *name = mx_dict_get(st->metadata, "filename", nullptr, 0);
        if (!name) {
            mx_log(s, MX_LOG_ERROR, "Attachment stream %d has no filename tag.\n", st->index);
            return MXERROR(EINVAL);
        }
        put_ebml_string(pb, MATROSKA_ID_FILENAME, name->value);
        const char *mime = nullptr;
        // An explicit mimetype tag comes first; the table entry for the codec id is used when
        // there is none.
        if (const MxDictionaryEntry *t = mx_dict_get(st->metadata, "mimetype", nullptr, 0))
            mime = t->value;
        for (int j = 0; !mime && kv_matroska_mime_tags[j].id != MX_CODEC_ID_NONE; j++)
            if (kv_matroska_mime_tags[j].id == st->codec->codec_id)
                mime = kv_matroska_mime_tags[j].str;
        if (!mime) {
            mx_log(s, MX_LOG_ERROR,
                   "Attachment stream %d has no mimetype tag and it cannot be deduced from the codec id.\n",
                   st->index);
            return MXERROR(EINVAL);
        }
        put_ebml_string(pb, MATROSKA_ID_FILEMIMETYPE, mime);
        // The whole content of the attached file is the stream's extradata; no packets are
        // involved.
        put_ebml_binary(pb, MATROSKA_ID_FILEDATA, st->codec->extradata, std::max(st->codec->extradata_size, 0));
        put_ebml_uint(pb, MATROSKA_ID_FILEUID, mx_lfg_get(&mkv->lfg));
        end_ebml_master(pb, file);
    }
    end_ebml_master(pb, attachments);
    return 0;
}

// ---------------------------------------------------------------------------
// Header

// The Segment's children up to the first cluster, written to pb, which
// stands at position base of the output.
int write_segment_head(MxFormatContext *s, MxIOContext *pb, MkvState *mkv, int64_t base)
{
    // Positions of seek entries are those of the output: pb's plus base.
    const int64_t saved_offset = mkv->segment_offset;
    // In memory, position p stands for p + base on the output. Lowering the offset by base gives p
    // - (segment_offset - base), the right distance from the segment data. For a seekable output
    // base is 0 and nothing changes.
    mkv->segment_offset -= base;
    // The seek head must come first but is not known yet, so a Void holds its place. Files get
    // theirs in the trailer, when Cues exist; pipes as soon as the head is complete.
    mkv->seekhead_pos = mxio_tell(pb);
    put_ebml_void(pb, kSeekheadReserve);

    int ret = add_seek_entry(mkv, MATROSKA_ID_INFO, mxio_tell(pb));
    if (ret < 0)
        goto done;
    {
        const EbmlMaster info = start_ebml_master(pb, MATROSKA_ID_INFO, 0);
        put_ebml_uint(pb, MATROSKA_ID_TIMECODESCALE, 1000000);
        if (const MxDictionaryEntry *t = mx_dict_get(s->metadata, "title", nullptr, 0))
            put_ebml_string(pb, MATROSKA_ID_TITLE, t->value);
        // Bit-exact output leaves out the program name and the random segment UID, so equal input
        // gives equal files. The first stream's flag decides for the file, and with no streams it
        // is not looked at.
        if (!s->nb_streams || !(s->streams[0]->codec->flags & MX_CODEC_FLAG_BITEXACT)) {
            put_ebml_string(pb, MATROSKA_ID_MUXINGAPP, kWritingApp);
            put_ebml_string(pb, MATROSKA_ID_WRITINGAPP, kWritingApp);
            mx_lfg_init(&mkv->lfg, mx_get_random_seed());
            uint8_t uid[16];
            for (int i = 0; i < 4; i++)
                MX_WL32(uid + 4 * i, mx_lfg_get(&mkv->lfg));
            put_ebml_binary(pb, MATROSKA_ID_SEGMENTUID, uid, 16);
        }
        if (const MxDictionaryEntry *t = mx_dict_get(s->metadata, "creation_time", nullptr, 0)) {
            // Nanoseconds since 2001-01-01T00:00:00 UTC, which reach about
            // 292 years either way: a date beyond them is left out.
            constexpr int64_t kEpoch2001 = 978307200;
            constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
            const int64_t secs = kv_iso8601_to_unix_time(t->value);
            // Both bounds are moved by the epoch so that the subtraction and multiplication below
            // cannot overflow.
            if (secs >= -kMaxSeconds + kEpoch2001 && secs <= kMaxSeconds + kEpoch2001) {
                // DateUTC is a signed 64-bit big-endian count: one second after the epoch is
                // stored as 1000000000, and earlier dates are negative.
                const int64_t date = (secs - kEpoch2001) * 1000000000;
                uint8_t buf[8];
                MX_WB64(buf, static_cast<uint64_t>(date));
                put_ebml_binary(pb, MATROSKA_ID_DATEUTC, buf, 8);
            } else {
                mx_log(s, MX_LOG_WARNING, "creation_time %s cannot be stored in Matroska: left out\n", t->value);
            }
        }
        // Kept as a position on the output, since the trailer seeks there long after a memory
        // context would be gone.
        mkv->duration_offset = mxio_tell(pb) + base;
        mkv->duration = 0;
        put_ebml_void(pb, kDurationReserve);
        end_ebml_master(pb, info);
    }
    // The order matters: tracks note the attachments and chapters fix the UID offset before tags
    // and attachments use them. For WebM the three steps after this one are left out.
    ret = write_tracks(s, pb, mkv);
    if (ret >= 0 && !mkv->webm) {
        ret = write_chapters(s, pb, mkv);
        if (ret >= 0) {
            // Renames the metadata keys to Matroska's names in place, so it has to precede
            // write_tags.
            kv_metadata_conv_ctx(s, kv_matroska_metadata_conv, nullptr);
            ret = write_tags(s, pb, mkv);
        }
        if (ret >= 0)
            ret = write_attachments(s, pb, mkv);
    }
done:
    // Reached on success and failure alike, so the shifted offset never outlives this function.
    mkv->segment_offset = saved_offset;
    return ret;
}

// Frees the state and clears the pointer. It runs at the end of the trailer and is also registered
// as a callback; a second call finds null and does nothing.
void mkv_deinit(MxFormatContext *s)
{
    auto *ctx = static_cast<MatroskaMuxContext *>(s->priv_data);
    MkvState *mkv = ctx->state;
    if (!mkv)
        return;
    // A cluster still held in memory here was never closed; it is dropped, not written.
    if (mkv->dyn_bc) {
        uint8_t *buf = nullptr;
        mxio_close_dyn_buf(mkv->dyn_bc, &buf);
        mx_free(buf);
    }
    delete mkv;
    ctx->state = nullptr;
}

int mkv_write_header(MxFormatContext *s)
{
    auto *ctx = static_cast<MatroskaMuxContext *>(s->priv_data);
    MxIOContext *pb = s->pb;
    auto *mkv = new (std::nothrow) MkvState;
    if (!mkv)
        return MXERROR(ENOMEM);
    // Stored at once, so that mkv_deinit can free it whichever step below fails.
    ctx->state = mkv;
    try {
        mkv->webm = !std::strcmp(s->oformat->name, "webm");
        mkv->write_dts.assign(s->nb_streams, 0);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }

    const EbmlMaster ebml = start_ebml_master(pb, EBML_ID_HEADER, 0);
    put_ebml_uint(pb, EBML_ID_EBMLVERSION, 1);
    put_ebml_uint(pb, EBML_ID_EBMLREADVERSION, 1);
    put_ebml_uint(pb, EBML_ID_EBMLMAXIDLENGTH, 4);
    put_ebml_uint(pb, EBML_ID_EBMLMAXSIZELENGTH, 8);
    // The muxer's name doubles as the DocType, "matroska" or "webm". Renaming a muxer would
    // therefore change the files it writes.
    put_ebml_string(pb, EBML_ID_DOCTYPE, s->oformat->name);
    put_ebml_uint(pb, EBML_ID_DOCTYPEVERSION, 2);
    put_ebml_uint(pb, EBML_ID_DOCTYPEREADVERSION, 2);
    end_ebml_master(pb, ebml);

    // Stays open until the trailer. Its eight-byte size reads as unknown until then, and remains
    // so on an output that cannot seek back, which lets a reader follow a live stream.
    mkv->segment = start_ebml_master(pb, MATROSKA_ID_SEGMENT, 0);
    // Must be taken right after the Segment's header, as its payload starts here.
    mkv->segment_offset = mxio_tell(pb);

    int ret = 0;
    if (pb->seekable) {
        ret = write_segment_head(s, pb, mkv, 0);
    } else {
        // A pipe: the head is built in memory, so that every master has its
        // size and the seek head lands in its space, then written whole.
        MxIOContext *dyn = nullptr;
        if (mxio_open_dyn_buf(&dyn) < 0)
            return MXERROR(ENOMEM);
        // Where the first byte of the memory context will land on the output.
        const int64_t base = mxio_tell(pb);
        ret = write_segment_head(s, dyn, mkv, base);
        // A pipe cannot be revisited, so its seek head is final here and has no entry for Cues.
        if (ret >= 0)
            write_seekhead(dyn, mkv, mkv->seekhead_pos, kSeekheadReserve);
        const std::vector<uint8_t> head = take_dyn(dyn);
        mxio_write(pb, head.data(), static_cast<int>(head.size()));
        // Turns the position in memory into one on the output.
        mkv->seekhead_pos += base;
    }
    if (ret < 0)
        return ret;
    mkv->cluster_pos = -1;
    mxio_flush(pb);
    return 0;
}

// ---------------------------------------------------------------------------
// Packets

void write_block(MxFormatContext *s, MxIOContext *pb, MkvState *mkv, uint32_t blockid, const MxPacket *pkt,
                 std::span<const uint8_t> payload, int64_t ts, int flags)
{
    // Track numbers from 127 on take more than one byte.
    const uint64_t track = static_cast<uint64_t>(pkt->stream_index) + 1;
    mx_log(s, MX_LOG_DEBUG,
           "Writing block at offset %" PRIu64 ", size %d, pts %" PRId64 ", dts %" PRId64 ", duration %d, flags %d\n",
           static_cast<uint64_t>(mxio_tell(pb)), pkt->size, pkt->pts, pkt->dts, pkt->duration, flags);
    put_ebml_id(pb, blockid);
    // The size covers the payload, the track number, two bytes of time and one of flags: 100 bytes
    // on track 1 give 100 + 3 + 1 = 104.
    put_ebml_num(pb, payload.size() + 3 + static_cast<uint64_t>(ebml_num_size(track)), 0);
    put_ebml_num(pb, track, 0);
    // Stored as a signed difference: 5040 in a cluster at 5000 gives 40, and a packet slightly
    // before the cluster's time gives a negative number. The caller makes sure that it fits 16
    // bits.
    mxio_wb16(pb, static_cast<unsigned>(static_cast<uint16_t>(static_cast<int16_t>(ts - mkv->cluster_pts))));
    mxio_w8(pb, flags);
    mxio_write(pb, payload.data(), static_cast<int>(payload.size()));
}

// The size field width of a BlockGroup holding a Block of payload bytes and
// a BlockDuration: an upper bound of its size.
uint64_t blockgroup_size_bound(uint64_t payload)
{
    // Adds the block header, the block's size field and room for the remaining IDs and the
    // duration. 100 bytes give 100 + 4 + 1 + 10 = 115, and the next line makes it 117, so the
    // group gets a one-byte size field instead of eight bytes.
    const uint64_t b1 = payload + 4 + static_cast<uint64_t>(ebml_num_size(payload + 4)) + 10;
    return b1 + static_cast<uint64_t>(ebml_num_size(b1)) + 1;
}

// Takes the timing line out of an SRT packet, writes the remaining text as one Block and returns
// the duration in milliseconds. The start time in the text is not used for the block, which is
// placed at ts.
int64_t write_srt_blocks(MxFormatContext *s, MxIOContext *pb, MkvState *mkv, const MxPacket *pkt, int64_t ts)
{
    std::string_view text(reinterpret_cast<const char *>(pkt->data), static_cast<size_t>(pkt->size));
    int64_t duration = 0;
    // An SRT event starts with a counter line and a timing line, so at most two lines are examined
    // and consumed.
    for (int lines = 0; lines < 2 && !text.empty(); lines++) {
        const size_t eol = text.find('\n');
        const std::string line(text.substr(0, eol));
        int h0, m0, s0, ms0, h1, m1, s1, ms1;
        // Accepts a comma or a dot before the milliseconds. The separator is matched without being
        // stored, so a full match counts eight numbers.
        const bool timing = std::sscanf(line.c_str(), "%d:%2d:%2d%*1[,.]%3d --> %d:%2d:%2d%*1[,.]%3d", &h0, &m0, &s0,
                                        &ms0, &h1, &m1, &s1, &ms1) >= 8;
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (timing) {
            // 00:01:02,500 becomes ((0 * 60 + 1) * 60 + 2) * 1000 + 500 = 62500 ms. The long long
            // factor keeps large hour values from overflowing.
            const int64_t start = ((h0 * 60LL + m0) * 60 + s0) * 1000 + ms0;
            const int64_t end = ((h1 * 60LL + m1) * 60 + s1) * 1000 + ms1;
            duration = end - start;
            if (duration)
                break;
        }
    }
    const EbmlMaster group = start_ebml_master(pb, MATROSKA_ID_BLOCKGROUP, blockgroup_size_bound(text.size()));
    write_block(s, pb, mkv, MATROSKA_ID_BLOCK, pkt,
                {reinterpret_cast<const uint8_t *>(text.data()), text.size()}, ts, 0);
    // The element is unsigned, so an end before the start is stored as 0.
    put_ebml_uint(pb, MATROSKA_ID_BLOCKDURATION, static_cast<uint64_t>(std::max<int64_t>(duration, 0)));
    end_ebml_master(pb, group);
    return duration;
}

// Splits the packet into lines and writes a BlockGroup for each event, all at the time ts. Start
// and end are removed from the text, since Matroska keeps them in the block time and
// BlockDuration. Returns the longest duration in milliseconds.
int64_t write_ass_blocks(MxFormatContext *s, MxIOContext *pb, MkvState *mkv, const MxPacket *pkt, int64_t ts)
{
    std::string_view text(reinterpret_cast<const char *>(pkt->data), static_cast<size_t>(pkt->size));
    int64_t max_duration = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string line(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Finds the third comma, the one behind the end time in "Dialogue:
        // 0,0:00:01.00,0:00:03.50,Default,...". A line with fewer commas ends the processing of
        // the packet.
        size_t comma = 0;
        for (int i = 0; i < 3 && comma != std::string::npos; i++)
            comma = line.find(',', comma ? comma + 1 : 0);
        if (comma == std::string::npos)
            break;
        int sh, sm, ss, sc, eh, em, es, ec;
        // Stays 0 if the times do not parse. They count in hundredths of a second, hence the
        // factor 10 at the end: 0:00:01.00 to 0:00:03.50 is (350 - 100) * 10 = 2500 ms.
        int64_t duration = 0;
        if (std::sscanf(line.c_str(), "%*[^,],%d:%d:%d%*c%d,%d:%d:%d%*c%d", &sh, &sm, &ss, &sc, &eh, &em, &es, &ec) ==
            8)
            duration = (((eh * 60LL + em) * 60 + es) * 100 + ec - (((sh * 60LL + sm) * 60 + ss) * 100 + sc)) * 10;
        max_duration = std::max(max_duration, duration);
        // Keeps 0 when the line does not begin with a Dialogue layer.
        int layer = 0;
        std::sscanf(line.c_str(), "Dialogue: %d,", &layer);
        // ReadOrder, Layer and the fields after the times, whole.
        char head[48];
        std::snprintf(head, sizeof(head), "%" PRId64 ",%d,", s->streams[pkt->stream_index]->nb_frames, layer);
        // The example line becomes "7,0,Default,..." if the stream's frame count is 7.
        const std::string block = head + line.substr(comma + 1);
        mx_log(s, MX_LOG_DEBUG, "Writing block at offset %" PRIu64 ", size %d, pts %" PRId64 ", duration %d\n",
               static_cast<uint64_t>(mxio_tell(pb)), static_cast<int>(block.size()), pkt->pts,
               static_cast<int>(duration));
        const EbmlMaster group = start_ebml_master(pb, MATROSKA_ID_BLOCKGROUP, blockgroup_size_bound(block.size()));
        write_block(s, pb, mkv, MATROSKA_ID_BLOCK, pkt,
                    {reinterpret_cast<const uint8_t *>(block.data()), block.size()}, ts, 0);
        put_ebml_uint(pb, MATROSKA_ID_BLOCKDURATION, static_cast<uint64_t>(std::max<int64_t>(duration, 0)));
        end_ebml_master(pb, group);
    }
    return max_duration;
}

// Finishes the open cluster. ts is used for the log message only. The caller must have checked
// that a cluster is open.
void close_cluster(MxFormatContext *s, MkvState *mkv, int64_t ts)
{
    MxIOContext *pb = s->pb;
    mx_log(s, MX_LOG_DEBUG, "Starting new cluster at offset %" PRIu64 " bytes, pts %" PRIu64 "\n",
           static_cast<uint64_t>(mxio_tell(pb)), static_cast<uint64_t>(ts));
    // On a pipe the cluster gets its size patched in memory and then goes out in one piece; the
    // next packet opens a new memory context.
    if (mkv->dyn_bc) {
        end_ebml_master(mkv->dyn_bc, mkv->cluster);
        const std::vector<uint8_t> bytes = take_dyn(mkv->dyn_bc);
        mkv->dyn_bc = nullptr;
        mxio_write(pb, bytes.data(), static_cast<int>(bytes.size()));
    } else {
        end_ebml_master(pb, mkv->cluster);
    }
    // The next write_packet_internal sees this and starts a new cluster.
    mkv->cluster_pos = -1;
    mxio_flush(pb);
}

// Writes a packet at once, opening a cluster if none is open. It picks the block form by stream
// type: SimpleBlock for audio and video, BlockGroup with a duration for subtitles. It also records
// cues and the running duration.
int write_packet_internal(MxFormatContext *s, const MxPacket *pkt)
{
    MkvState *mkv = state_of(s);
    MxIOContext *pb = s->pb;
    MxCodecContext *codec = s->streams[pkt->stream_index]->codec;
    const int64_t ts = mkv->write_dts[static_cast<size_t>(pkt->stream_index)] ? pkt->dts : pkt->pts;
    if (ts == MX_NOPTS_VALUE) {
        mx_log(s, MX_LOG_ERROR, "Can't write packet with unknown timestamp\n");
        return MXERROR(EINVAL);
    }
    // A block time is 16 signed bits from its cluster's: out of reach, a
    // new cluster starts.
    if (mkv->cluster_pos != -1 && (ts - mkv->cluster_pts < INT16_MIN || ts - mkv->cluster_pts > INT16_MAX))
        close_cluster(s, mkv, ts);
    if (!pb->seekable && !mkv->dyn_bc && mxio_open_dyn_buf(&mkv->dyn_bc) < 0)
        return MXERROR(ENOMEM);
    MxIOContext *out = pb->seekable ? pb : mkv->dyn_bc;
    if (mkv->cluster_pos == -1) {
        // Taken from the output even when the cluster is built in memory: nothing is written to
        // the output until the cluster is closed, so it will land exactly here.
        mkv->cluster_pos = mxio_tell(pb);
        mkv->cluster = start_ebml_master(out, MATROSKA_ID_CLUSTER, 0);
        // A cluster timecode is unsigned. A first packet at -20 ms gives a cluster at 0 and a
        // block time of -20.
        mkv->cluster_pts = std::max<int64_t>(0, ts);
        put_ebml_uint(out, MATROSKA_ID_CLUSTERTIMECODE, static_cast<uint64_t>(mkv->cluster_pts));
    }
    // Still possible after a new cluster was opened, because its time was raised to 0: a packet at
    // -40000 ms cannot be expressed.
    if (ts - mkv->cluster_pts < INT16_MIN) {
        mx_log(s, MX_LOG_ERROR, "Packet time %" PRId64 " is out of the range of a block\n", ts);
        return MXERROR(EINVAL);
    }

    // Declared outside the conversion below because payload may point into it until the block is
    // written.
    std::vector<uint8_t> converted;
    std::span<const uint8_t> payload(pkt->data, static_cast<size_t>(std::max(pkt->size, 0)));
    // Annex B extradata was turned into a configuration record by write_avcc, so the packets have
    // to change from start codes to length prefixes as well. The extradata decides, not the
    // packet.
    if (codec->codec_id == MX_CODEC_ID_H264 && codec->extradata_size > 0 &&
        is_annexb({codec->extradata, static_cast<size_t>(codec->extradata_size)})) {
        try {
            converted = kv::avc::to_length_prefixed(payload);
        } catch (const std::bad_alloc &) {
            return MXERROR(ENOMEM);
        }
        payload = converted;
    }

    int64_t duration = pkt->duration;
    if (codec->codec_type != MXMEDIA_TYPE_SUBTITLE) {
        write_block(s, out, mkv, MATROSKA_ID_SIMPLEBLOCK, pkt, payload, ts, (pkt->flags & MX_PKT_FLAG_KEY) ? 0x80 : 0);
        // Key frames are where playback can start, so these become cues. A negative time is
        // skipped because CueTime is unsigned.
        if (codec->codec_type == MXMEDIA_TYPE_VIDEO && (pkt->flags & MX_PKT_FLAG_KEY) && ts >= 0) {
            try {
                mkv->cues.push_back({ts, pkt->stream_index + 1, mkv->cluster_pos - mkv->segment_offset});
            } catch (const std::bad_alloc &) {
                return MXERROR(ENOMEM);
            }
        }
    } else if (codec->codec_id == MX_CODEC_ID_SSA) {
        duration = write_ass_blocks(s, out, mkv, pkt, ts);
    } else if (codec->codec_id == MX_CODEC_ID_SRT) {
        duration = write_srt_blocks(s, out, mkv, pkt, ts);
    } else {
        // Other subtitle codecs keep their data as it is, and their duration comes from
        // convergence_duration.
        const EbmlMaster group = start_ebml_master(out, MATROSKA_ID_BLOCKGROUP, blockgroup_size_bound(payload.size()));
        write_block(s, out, mkv, MATROSKA_ID_BLOCK, pkt, payload, ts, 0);
        put_ebml_uint(out, MATROSKA_ID_BLOCKDURATION, static_cast<uint64_t>(std::max<int64_t>(pkt->convergence_duration, 0)));
        end_ebml_master(out, group);
        duration = pkt->convergence_duration;
    }
    // A maximum, since packets of different streams may end in any order.
    mkv->duration = std::max(mkv->duration, ts + duration);
    return 0;
}

int write_cached(MxFormatContext *s, MkvState *mkv)
{
    if (!mkv->has_cached)
        return 0;
    // Cleared before writing, so a packet that fails is not tried again by the trailer.
    mkv->has_cached = false;
    MxPacket pkt = mkv->cached;
    // The stored copy has no data pointer; it is set here to the muxer's own bytes.
    pkt.data = mkv->cached_data.data();
    const int ret = write_packet_internal(s, &pkt);
    if (ret < 0)
        mx_log(s, MX_LOG_ERROR, "Could not write cached audio packet ret:%d\n", ret);
    return ret;
}

// Decides first whether the open cluster ends, then writes the waiting audio packet, then writes
// or stores the new one. This order puts waiting audio into the new cluster, ahead of the key
// frame that caused it, and keeps packets in the order they came.
int mkv_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    MkvState *mkv = state_of(s);
    MxIOContext *pb = s->pb;
    const MxCodecContext *codec = s->streams[pkt->stream_index]->codec;
    const int64_t ts = mkv->write_dts[static_cast<size_t>(pkt->stream_index)] ? pkt->dts : pkt->pts;
    if (mkv->cluster_pos != -1) {
        // On a pipe the output has not moved since the cluster began, so the size is read from the
        // memory context.
        const int64_t cluster_size = pb->seekable ? mxio_tell(pb) - mkv->cluster_pos
                                                  : (mkv->dyn_bc ? mxio_tell(mkv->dyn_bc) : 0);
        const bool key_video = codec->codec_type == MXMEDIA_TYPE_VIDEO && (pkt->flags & MX_PKT_FLAG_KEY);
        // With a cluster at 10000 ms a pipe starts a new one after 11000 and a file after 15000,
        // or sooner by size. A video key frame also starts one, so that seeking lands near a
        // cluster's start, but not while the cluster holds 4096 bytes or less.
        if ((pb->seekable && cluster_size > kMaxClusterSize) ||
            (!pb->seekable && (cluster_size > kMaxClusterSizeLive || ts > mkv->cluster_pts + 1000)) ||
            ts > mkv->cluster_pts + 5000 || (key_video && cluster_size > 4096))
            close_cluster(s, mkv, ts);
    }
    int ret = write_cached(s, mkv);
    if (ret < 0)
        return ret;
    if (codec->codec_type != MXMEDIA_TYPE_AUDIO)
        return write_packet_internal(s, pkt);
    // Audio waits one packet, so that it lands after the cluster decision
    // of the packet that follows it.
    try {
        mkv->cached_data.assign(pkt->data, pkt->data + pkt->size);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    mkv->cached = *pkt;
    // The caller's pointers may not outlive this call. The bytes were copied above, and side data
    // is not kept, because blocks do not use it.
    mkv->cached.data = nullptr;
    mkv->cached.side_data = nullptr;
    mkv->cached.side_data_elems = 0;
    mkv->cached.destruct = nullptr;
    mkv->has_cached = true;
    return 0;
}

// Cues (the Matroska element table, 0x1C53BB6B): one CuePoint per time,
// each sized for the positions it holds.
int write_cues(MxFormatContext *s, MkvState *mkv)
{
    MxIOContext *pb = s->pb;
    // Remembered for the seek entry, which has to be in place before write_trailer writes the seek
    // head.
    const int64_t pos = mxio_tell(pb);
    const EbmlMaster cues = start_ebml_master(pb, MATROSKA_ID_CUES, 0);
    for (size_t i = 0; i < mkv->cues.size();) {
        size_t j = i;
        MxIOContext *dyn = nullptr;
        if (mxio_open_dyn_buf(&dyn) < 0)
            return MXERROR(ENOMEM);
        put_ebml_uint(dyn, MATROSKA_ID_CUETIME, static_cast<uint64_t>(mkv->cues[i].pts));
        // Neighbouring entries with equal times, as from two video tracks, share a CuePoint. Equal
        // times that are not next to each other make separate points.
        for (; j < mkv->cues.size() && mkv->cues[j].pts == mkv->cues[i].pts; j++) {
            // Two short integers, so the one-byte size field is always enough.
            const EbmlMaster tp = start_ebml_master(dyn, MATROSKA_ID_CUETRACKPOSITION, 1);
            put_ebml_uint(dyn, MATROSKA_ID_CUETRACK, static_cast<uint64_t>(mkv->cues[j].tracknum));
            put_ebml_uint(dyn, MATROSKA_ID_CUECLUSTERPOSITION, static_cast<uint64_t>(mkv->cues[j].cluster_pos));
            end_ebml_master(dyn, tp);
        }
        const std::vector<uint8_t> point = take_dyn(dyn);
        put_ebml_id(pb, MATROSKA_ID_POINTENTRY);
        put_ebml_num(pb, point.size(), 0);
        mxio_write(pb, point.data(), static_cast<int>(point.size()));
        i = j;
    }
    end_ebml_master(pb, cues);
    return add_seek_entry(mkv, MATROSKA_ID_CUES, pos);
}

// Finishes the file in a fixed order: waiting audio, last cluster, Cues, seek head, Duration,
// Segment size. Cues come before the seek head because they add an entry to it.
int write_trailer(MxFormatContext *s)
{
    MkvState *mkv = state_of(s);
    MxIOContext *pb = s->pb;
    int ret = write_cached(s, mkv);
    if (ret < 0)
        return ret;
    if (mkv->cluster_pos != -1)
        close_cluster(s, mkv, mkv->duration);
    if (pb->seekable) {
        // An empty index is left out, so a file without video key frames has no Cues and no seek
        // entry for them.
        if (!mkv->cues.empty()) {
            ret = write_cues(s, mkv);
            if (ret < 0)
                return ret;
        }
        if (write_seekhead(pb, mkv, mkv->seekhead_pos, kSeekheadReserve) < 0)
            return -1;
        mx_log(s, MX_LOG_DEBUG, "end duration = %" PRIu64 "\n", static_cast<uint64_t>(mkv->duration));
        const int64_t here = mxio_tell(pb);
        // The element replaces the reserved Void byte for byte. If the seek fails the Void stays
        // and the file simply states no duration.
        if (mxio_seek(pb, mkv->duration_offset, SEEK_SET) >= 0) {
            put_ebml_float(pb, MATROSKA_ID_DURATION, static_cast<double>(mkv->duration));
            mxio_seek(pb, here, SEEK_SET);
        }
    }
    // Measures the Segment from the current position, so the output must be back at its end by
    // now; both steps above return there.
    end_ebml_master(pb, mkv->segment);
    mxio_flush(pb);
    return 0;
}

// The muxing core may free the private context after the trailer, so the
// state goes with it.
int mkv_write_trailer(MxFormatContext *s)
{
    // The state is freed whether or not the trailer succeeded, so no packet may be written after
    // this call.
    const int ret = write_trailer(s);
    mkv_deinit(s);
    return ret;
}

// Gives 1 for codecs with a Matroska ID. With a negative compliance level other video and audio
// codecs pass too, since write_tracks can try a wrapped form for them; subtitles cannot be
// wrapped.
int mkv_query_codec(enum MxCodecID codec_id, int std_compliance)
{
    for (int i = 0; kv_matroska_codec_tags[i].id != MX_CODEC_ID_NONE; i++)
        if (kv_matroska_codec_tags[i].id == codec_id)
            return 1;
    if (std_compliance < 0) {
        const enum MxMediaType type = mxcodec_get_type(codec_id);
        return type == MXMEDIA_TYPE_VIDEO || type == MXMEDIA_TYPE_AUDIO;
    }
    return 0;
}

// The pixel-format tags of raw pictures (those of the raw video codecs),
// which ColourSpace carries: with the bitmap table alone the muxing core
// would take them for foreign tags and drop them, and V_UNCOMPRESSED
// tracks would lose their pixel format. Filled from the raw video table
// before anything runs; the unused rest ends the table.
MxCodecTag g_mkv_raw_tags[192];
[[maybe_unused]] const bool kMkvRawTagsFilled = [] {
    size_t n = 0;
    // Stopping at n + 1 leaves at least the last of the 192 slots zeroed, so the table keeps its
    // terminator even if the source table is longer.
    for (const MxPixelFormatTag *t = kv_raw_pix_fmt_tags; t->pix_fmt >= 0 && n + 1 < std::size(g_mkv_raw_tags);
         t++)
        g_mkv_raw_tags[n++] = {MX_CODEC_ID_RAWVIDEO, t->fourcc};
    return true;
}();

// A null pointer ends the list. Bitmap tags serve V_MS/VFW/FOURCC, WAVE tags serve A_MS/ACM, and
// the raw tags serve uncompressed video.
const MxCodecTag *const kMkvTags[] = {kv_codec_bmp_tags, kv_codec_wav_tags, g_mkv_raw_tags, nullptr};

constexpr MxClass kMkvClass = {.class_name = "matroska muxer", .item_name = mx_default_item_name};
constexpr MxClass kMkaClass = {.class_name = "matroska audio muxer", .item_name = mx_default_item_name};
constexpr MxClass kWebmClass = {.class_name = "webm muxer", .item_name = mx_default_item_name};

} // namespace

// The general muxer. All three share the same callbacks and differ in their defaults and tables;
// this one alone registers mkv_query_codec.
extern constinit const MxOutputFormat kv_matroska_muxer = {
    .name = "matroska",
    .long_name = "Matroska file format",
    .mime_type = "video/x-matroska",
    .extensions = "mkv",
    .audio_codec = MX_CODEC_ID_VORBIS,
    .video_codec = MX_CODEC_ID_H264,
    .subtitle_codec = MX_CODEC_ID_SSA,
    .flags = MXFMT_GLOBALHEADER | MXFMT_VARIABLE_FPS | MXFMT_TS_NONSTRICT,
    .codec_tag = kMkvTags,
    .priv_class = &kMkvClass,
    .priv_data_size = sizeof(MatroskaMuxContext),
    .write_header = mkv_write_header,
    .write_packet = mkv_write_packet,
    .write_trailer = mkv_write_trailer,
    .query_codec = mkv_query_codec,
    .deinit = mkv_deinit,
};

// Audio-only defaults under the same name, so its files carry the DocType "matroska" as well.
extern constinit const MxOutputFormat kv_matroska_audio_muxer = {
    .name = "matroska",
    .long_name = "Matroska file format",
    .mime_type = "audio/x-matroska",
    .extensions = "mka",
    .audio_codec = MX_CODEC_ID_VORBIS,
    .video_codec = MX_CODEC_ID_NONE,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_GLOBALHEADER | MXFMT_TS_NONSTRICT,
    .codec_tag = kMkvTags,
    .priv_class = &kMkaClass,
    .priv_data_size = sizeof(MatroskaMuxContext),
    .write_header = mkv_write_header,
    .write_packet = mkv_write_packet,
    .write_trailer = mkv_write_trailer,
    .deinit = mkv_deinit,
};

// Its name switches on the WebM rules in mkv_write_header: restricted codecs and stereo modes, and
// no chapters, tags or attachments. It needs no tag tables because its two codecs have IDs of
// their own.
extern constinit const MxOutputFormat kv_webm_muxer = {
    .name = "webm",
    .long_name = "WebM file format",
    .mime_type = "video/webm",
    .extensions = "webm",
    .audio_codec = MX_CODEC_ID_VORBIS,
    .video_codec = MX_CODEC_ID_VP8,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_GLOBALHEADER | MXFMT_VARIABLE_FPS | MXFMT_TS_NONSTRICT,
    .codec_tag = nullptr,
    .priv_class = &kWebmClass,
    .priv_data_size = sizeof(MatroskaMuxContext),
    .write_header = mkv_write_header,
    .write_packet = mkv_write_packet,
    .write_trailer = mkv_write_trailer,
    .deinit = mkv_deinit,
};
