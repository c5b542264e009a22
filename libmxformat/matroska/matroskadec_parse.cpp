// Matroska demuxer: the syntax tables of the Matroska element table
// (RFC 9559) and the generic EBML reader that fills the demuxer's records
// from them, probing and resynchronisation on damaged input.

#include <algorithm>
#include <cstdio>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string_view>

#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/matroska/matroskadec_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace kv::mkvdemux {

namespace {

// Table entries. Defaults are written when a table is entered as nested.
constexpr EbmlSyntax end_of(EbmlType type = EBML_NONE)
{
    // The type of the terminating entry decides what happens to an identifier the table does not
    // list, because ebml_parse_id hands that entry to ebml_parse_elem. With EBML_NONE the element
    // is skipped by its length.
    return {0, type, 0, 0, {.u = 0}};
}
// A known element whose value is not needed. It is skipped just like an unlisted one, but naming
// it in the table keeps the "Unknown entry" message out of the log.
constexpr EbmlSyntax skip(uint32_t id)
{
    return {id, EBML_NONE, 0, 0, {.u = 0}};
}
constexpr EbmlSyntax uint_(uint32_t id, int off, uint64_t def = 0)
{
    return {id, EBML_UINT, 0, off, {.u = def}};
}
constexpr EbmlSyntax float_(uint32_t id, int off, double def = 0.0)
{
    return {id, EBML_FLOAT, 0, off, {.f = def}};
}
constexpr EbmlSyntax str(uint32_t id, int off, const char *def = nullptr)
{
    return {id, EBML_STR, 0, off, {.s = def}};
}
constexpr EbmlSyntax utf8(uint32_t id, int off, const char *def = nullptr)
{
    return {id, EBML_UTF8, 0, off, {.s = def}};
}
constexpr EbmlSyntax bin(uint32_t id, int off)
{
    return {id, EBML_BIN, 0, off, {.u = 0}};
}
// With list_elem_size 0 the child table works in place on the record at off. A second element with
// the same identifier therefore writes to the same record again, after its defaults have been
// restored.
constexpr EbmlSyntax nest(uint32_t id, int off, const EbmlSyntax *child)
{
    return {id, EBML_NEST, 0, off, {.n = child}};
}
// T must be the record the child table describes: its size is how far the list grows for each
// element and also the stride ebml_free walks with.
template <typename T>
constexpr EbmlSyntax nest_list(uint32_t id, int off, const EbmlSyntax *child)
{
    return {id, EBML_NEST, static_cast<int>(sizeof(T)), off, {.n = child}};
}
// Adds a list element like nest_list, but leaves the identifier pending and looks it up again in
// the child table. ebml_free ignores EBML_PASS entries, so a nest_list entry at the same offset
// has to free the list, as the BlockGroup entry does in the cluster tables.
template <typename T>
constexpr EbmlSyntax pass_list(uint32_t id, int off, const EbmlSyntax *child)
{
    return {id, EBML_PASS, static_cast<int>(sizeof(T)), off, {.n = child}};
}
// Makes ebml_parse return 1 before the element's length is read, so the caller can go on with the
// same element and another table.
constexpr EbmlSyntax stop(uint32_t id)
{
    return {id, EBML_STOP, 0, 0, {.u = 0}};
}

// The parser writes through these raw offsets with no type check, so the field must fit the entry
// kind: uint64_t for uint_, double for float_, char * for str and utf8, EbmlBin for bin, EbmlList
// for the list entries.
#define OFF(type, field) static_cast<int>(offsetof(type, field))

} // namespace

extern const EbmlSyntax kMatroskaSimpleTag[];

// A constinit table is complete before any dynamic initialisation runs, so the tables can point to
// each other regardless of order. The defaults here apply once an EBML header is entered; elements
// present in the file then overwrite them.
constinit const EbmlSyntax kEbmlHeader[] = {
    uint_(EBML_ID_EBMLREADVERSION, OFF(Ebml, version), 1),
    uint_(EBML_ID_EBMLMAXSIZELENGTH, OFF(Ebml, max_size), 8),
    uint_(EBML_ID_EBMLMAXIDLENGTH, OFF(Ebml, id_length), 4),
    str(EBML_ID_DOCTYPE, OFF(Ebml, doctype), "(none)"),
    uint_(EBML_ID_DOCTYPEREADVERSION, OFF(Ebml, doctype_version), 1),
    skip(EBML_ID_EBMLVERSION),
    skip(EBML_ID_DOCTYPEVERSION),
    end_of(),
};

constinit const EbmlSyntax kEbml[] = {
    nest(EBML_ID_HEADER, 0, kEbmlHeader),
    end_of(),
};

// Offsets count from MatroskaDemuxContext itself, as the Segment table enters Info at offset 0.
// The time scale of 1000000 is set only when an Info element is met; without one the field keeps
// what it held before.
constinit const EbmlSyntax kMatroskaInfo[] = {
    uint_(MATROSKA_ID_TIMECODESCALE, OFF(MatroskaDemuxContext, time_scale), 1000000),
    float_(MATROSKA_ID_DURATION, OFF(MatroskaDemuxContext, duration)),
    utf8(MATROSKA_ID_TITLE, OFF(MatroskaDemuxContext, title)),
    skip(MATROSKA_ID_WRITINGAPP),
    skip(MATROSKA_ID_MUXINGAPP),
    bin(MATROSKA_ID_DATEUTC, OFF(MatroskaDemuxContext, date_utc)),
    skip(MATROSKA_ID_SEGMENTUID),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrackVideo[] = {
    float_(MATROSKA_ID_VIDEOFRAMERATE, OFF(MatroskaTrackVideo, frame_rate)),
    uint_(MATROSKA_ID_VIDEODISPLAYWIDTH, OFF(MatroskaTrackVideo, display_width)),
    uint_(MATROSKA_ID_VIDEODISPLAYHEIGHT, OFF(MatroskaTrackVideo, display_height)),
    uint_(MATROSKA_ID_VIDEOPIXELWIDTH, OFF(MatroskaTrackVideo, pixel_width)),
    uint_(MATROSKA_ID_VIDEOPIXELHEIGHT, OFF(MatroskaTrackVideo, pixel_height)),
    bin(MATROSKA_ID_VIDEOCOLORSPACE, OFF(MatroskaTrackVideo, color_space)),
    uint_(MATROSKA_ID_VIDEOSTEREOMODE, OFF(MatroskaTrackVideo, stereo_mode)),
    skip(MATROSKA_ID_VIDEOPIXELCROPB),
    skip(MATROSKA_ID_VIDEOPIXELCROPT),
    skip(MATROSKA_ID_VIDEOPIXELCROPL),
    skip(MATROSKA_ID_VIDEOPIXELCROPR),
    skip(MATROSKA_ID_VIDEODISPLAYUNIT),
    skip(MATROSKA_ID_VIDEOFLAGINTERLACED),
    skip(MATROSKA_ID_VIDEOASPECTRATIO),
    end_of(),
};

// The defaults depend on the element being present: a track with no Audio element keeps the zeros
// its list element was created with, not 8000 Hz and one channel.
constinit const EbmlSyntax kMatroskaTrackAudio[] = {
    float_(MATROSKA_ID_AUDIOSAMPLINGFREQ, OFF(MatroskaTrackAudio, samplerate), 8000.0),
    float_(MATROSKA_ID_AUDIOOUTSAMPLINGFREQ, OFF(MatroskaTrackAudio, out_samplerate)),
    uint_(MATROSKA_ID_AUDIOBITDEPTH, OFF(MatroskaTrackAudio, bitdepth)),
    uint_(MATROSKA_ID_AUDIOCHANNELS, OFF(MatroskaTrackAudio, channels), 1),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrackPlane[] = {
    uint_(MATROSKA_ID_TRACKPLANEUID, OFF(MatroskaTrackPlane, uid)),
    uint_(MATROSKA_ID_TRACKPLANETYPE, OFF(MatroskaTrackPlane, type)),
    end_of(),
};

// The list sits at offset 0 because the parent entry has already moved the data pointer to
// combine_planes. The encodings and chapter lists are reached in the same way.
constinit const EbmlSyntax kMatroskaTrackCombinePlanes[] = {
    nest_list<MatroskaTrackPlane>(MATROSKA_ID_TRACKPLANE, 0, kMatroskaTrackPlane),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrackOperation[] = {
    nest(MATROSKA_ID_TRACKCOMBINEPLANES, OFF(MatroskaTrackOperation, combine_planes), kMatroskaTrackCombinePlanes),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrackEncodingCompression[] = {
    uint_(MATROSKA_ID_ENCODINGCOMPALGO, OFF(MatroskaTrackCompression, algo)),
    bin(MATROSKA_ID_ENCODINGCOMPSETTINGS, OFF(MatroskaTrackCompression, settings)),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrackEncoding[] = {
    uint_(MATROSKA_ID_ENCODINGSCOPE, OFF(MatroskaTrackEncoding, scope), 1),
    uint_(MATROSKA_ID_ENCODINGTYPE, OFF(MatroskaTrackEncoding, type)),
    nest(MATROSKA_ID_ENCODINGCOMPRESSION, OFF(MatroskaTrackEncoding, compression), kMatroskaTrackEncodingCompression),
    skip(MATROSKA_ID_ENCODINGORDER),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrackEncodings[] = {
    nest_list<MatroskaTrackEncoding>(MATROSKA_ID_TRACKCONTENTENCODING, 0, kMatroskaTrackEncoding),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTrack[] = {
    uint_(MATROSKA_ID_TRACKNUMBER, OFF(MatroskaTrack, num)),
    utf8(MATROSKA_ID_TRACKNAME, OFF(MatroskaTrack, name)),
    uint_(MATROSKA_ID_TRACKUID, OFF(MatroskaTrack, uid)),
    uint_(MATROSKA_ID_TRACKTYPE, OFF(MatroskaTrack, type)),
    str(MATROSKA_ID_CODECID, OFF(MatroskaTrack, codec_id)),
    bin(MATROSKA_ID_CODECPRIVATE, OFF(MatroskaTrack, codec_priv)),
    utf8(MATROSKA_ID_TRACKLANGUAGE, OFF(MatroskaTrack, language), "eng"),
    uint_(MATROSKA_ID_TRACKDEFAULTDURATION, OFF(MatroskaTrack, default_duration)),
    float_(MATROSKA_ID_TRACKTIMECODESCALE, OFF(MatroskaTrack, time_scale), 1.0),
    uint_(MATROSKA_ID_TRACKFLAGDEFAULT, OFF(MatroskaTrack, flag_default), 1),
    uint_(MATROSKA_ID_TRACKFLAGFORCED, OFF(MatroskaTrack, flag_forced)),
    nest(MATROSKA_ID_TRACKVIDEO, OFF(MatroskaTrack, video), kMatroskaTrackVideo),
    nest(MATROSKA_ID_TRACKAUDIO, OFF(MatroskaTrack, audio), kMatroskaTrackAudio),
    nest(MATROSKA_ID_TRACKOPERATION, OFF(MatroskaTrack, operation), kMatroskaTrackOperation),
    nest(MATROSKA_ID_TRACKCONTENTENCODINGS, OFF(MatroskaTrack, encodings), kMatroskaTrackEncodings),
    skip(MATROSKA_ID_TRACKFLAGENABLED),
    skip(MATROSKA_ID_TRACKFLAGLACING),
    skip(MATROSKA_ID_CODECNAME),
    skip(MATROSKA_ID_CODECDECODEALL),
    skip(MATROSKA_ID_CODECINFOURL),
    skip(MATROSKA_ID_CODECDOWNLOADURL),
    skip(MATROSKA_ID_TRACKMINCACHE),
    skip(MATROSKA_ID_TRACKMAXCACHE),
    skip(MATROSKA_ID_TRACKMAXBLKADDID),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTracks[] = {
    nest_list<MatroskaTrack>(MATROSKA_ID_TRACKENTRY, OFF(MatroskaDemuxContext, tracks), kMatroskaTrack),
    end_of(),
};

constinit const EbmlSyntax kMatroskaAttachment[] = {
    uint_(MATROSKA_ID_FILEUID, OFF(MatroskaAttachment, uid)),
    utf8(MATROSKA_ID_FILENAME, OFF(MatroskaAttachment, filename)),
    str(MATROSKA_ID_FILEMIMETYPE, OFF(MatroskaAttachment, mime)),
    bin(MATROSKA_ID_FILEDATA, OFF(MatroskaAttachment, bin)),
    skip(MATROSKA_ID_FILEDESC),
    end_of(),
};

constinit const EbmlSyntax kMatroskaAttachments[] = {
    nest_list<MatroskaAttachment>(MATROSKA_ID_ATTACHEDFILE, OFF(MatroskaDemuxContext, attachments),
                                  kMatroskaAttachment),
    end_of(),
};

// Works on the enclosing MatroskaChapter, not on a record of its own. Each further ChapterDisplay
// first frees the title and then stores its own, so the last one in the atom wins.
constinit const EbmlSyntax kMatroskaChapterDisplay[] = {
    utf8(MATROSKA_ID_CHAPSTRING, OFF(MatroskaChapter, title)),
    skip(MATROSKA_ID_CHAPLANG),
    end_of(),
};

// Start and end default to kNoTimecode, so an absent time can be told from a real time of 0. Atoms
// inside an atom are skipped, which leaves only the outermost ones in the chapter list.
constinit const EbmlSyntax kMatroskaChapterEntry[] = {
    uint_(MATROSKA_ID_CHAPTERTIMESTART, OFF(MatroskaChapter, start), kNoTimecode),
    uint_(MATROSKA_ID_CHAPTERTIMEEND, OFF(MatroskaChapter, end), kNoTimecode),
    uint_(MATROSKA_ID_CHAPTERUID, OFF(MatroskaChapter, uid)),
    nest(MATROSKA_ID_CHAPTERDISPLAY, 0, kMatroskaChapterDisplay),
    skip(MATROSKA_ID_CHAPTERFLAGHIDDEN),
    skip(MATROSKA_ID_CHAPTERFLAGENABLED),
    skip(MATROSKA_ID_CHAPTERPHYSEQUIV),
    skip(MATROSKA_ID_CHAPTERATOM),
    end_of(),
};

constinit const EbmlSyntax kMatroskaChapter[] = {
    nest_list<MatroskaChapter>(MATROSKA_ID_CHAPTERATOM, 0, kMatroskaChapterEntry),
    skip(MATROSKA_ID_EDITIONUID),
    skip(MATROSKA_ID_EDITIONFLAGHIDDEN),
    skip(MATROSKA_ID_EDITIONFLAGDEFAULT),
    skip(MATROSKA_ID_EDITIONFLAGORDERED),
    end_of(),
};

// The atoms of every edition go to one list.
constinit const EbmlSyntax kMatroskaChapters[] = {
    nest(MATROSKA_ID_EDITIONENTRY, OFF(MatroskaDemuxContext, chapters), kMatroskaChapter),
    end_of(),
};

constinit const EbmlSyntax kMatroskaIndexPos[] = {
    uint_(MATROSKA_ID_CUETRACK, OFF(MatroskaIndexPos, track)),
    uint_(MATROSKA_ID_CUECLUSTERPOSITION, OFF(MatroskaIndexPos, pos)),
    skip(MATROSKA_ID_CUEBLOCKNUMBER),
    end_of(),
};

constinit const EbmlSyntax kMatroskaIndexEntry[] = {
    uint_(MATROSKA_ID_CUETIME, OFF(MatroskaIndex, time)),
    nest_list<MatroskaIndexPos>(MATROSKA_ID_CUETRACKPOSITION, OFF(MatroskaIndex, pos), kMatroskaIndexPos),
    end_of(),
};

constinit const EbmlSyntax kMatroskaIndex[] = {
    nest_list<MatroskaIndex>(MATROSKA_ID_POINTENTRY, OFF(MatroskaDemuxContext, index), kMatroskaIndexEntry),
    end_of(),
};

// The table names itself as child, since a SimpleTag may hold further SimpleTags. The kMaxLevels
// check in ebml_parse_nest bounds this recursion while parsing, and with it the depth ebml_free
// later descends. Both default-flag identifiers store to the same field.
constinit const EbmlSyntax kMatroskaSimpleTag[] = {
    utf8(MATROSKA_ID_TAGNAME, OFF(MatroskaTag, name)),
    utf8(MATROSKA_ID_TAGSTRING, OFF(MatroskaTag, string)),
    str(MATROSKA_ID_TAGLANG, OFF(MatroskaTag, lang), "und"),
    uint_(MATROSKA_ID_TAGDEFAULT, OFF(MatroskaTag, def)),
    uint_(MATROSKA_ID_TAGDEFAULT_BUG, OFF(MatroskaTag, def)),
    nest_list<MatroskaTag>(MATROSKA_ID_SIMPLETAG, OFF(MatroskaTag, sub), kMatroskaSimpleTag),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTagTargets[] = {
    str(MATROSKA_ID_TAGTARGETS_TYPE, OFF(MatroskaTagTarget, type)),
    uint_(MATROSKA_ID_TAGTARGETS_TYPEVALUE, OFF(MatroskaTagTarget, typevalue), 50),
    uint_(MATROSKA_ID_TAGTARGETS_TRACKUID, OFF(MatroskaTagTarget, trackuid)),
    uint_(MATROSKA_ID_TAGTARGETS_CHAPTERUID, OFF(MatroskaTagTarget, chapteruid)),
    uint_(MATROSKA_ID_TAGTARGETS_ATTACHUID, OFF(MatroskaTagTarget, attachuid)),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTag[] = {
    nest_list<MatroskaTag>(MATROSKA_ID_SIMPLETAG, OFF(MatroskaTags, tag), kMatroskaSimpleTag),
    nest(MATROSKA_ID_TAGTARGETS, OFF(MatroskaTags, target), kMatroskaTagTargets),
    end_of(),
};

constinit const EbmlSyntax kMatroskaTags[] = {
    nest_list<MatroskaTags>(MATROSKA_ID_TAG, OFF(MatroskaDemuxContext, tags), kMatroskaTag),
    end_of(),
};

// The position defaults to UINT64_MAX because 0 is a possible offset; an entry without
// SeekPosition stays recognisable.
constinit const EbmlSyntax kMatroskaSeekhead[] = {
    uint_(MATROSKA_ID_SEEKID, OFF(MatroskaSeekhead, id)),
    uint_(MATROSKA_ID_SEEKPOSITION, OFF(MatroskaSeekhead, pos), UINT64_MAX),
    end_of(),
};

constinit const EbmlSyntax kMatroskaSeekheadList[] = {
    nest_list<MatroskaSeekhead>(MATROSKA_ID_SEEKENTRY, OFF(MatroskaDemuxContext, seekhead), kMatroskaSeekhead),
    end_of(),
};

// The offsets of 0 hand the whole MatroskaDemuxContext on to the child tables. Header parsing
// stops at the first Cluster with 1, leaving its identifier pending and the Segment level open for
// the cluster tables to continue from.
constinit const EbmlSyntax kMatroskaSegment[] = {
    nest(MATROSKA_ID_INFO, 0, kMatroskaInfo),
    nest(MATROSKA_ID_TRACKS, 0, kMatroskaTracks),
    nest(MATROSKA_ID_ATTACHMENTS, 0, kMatroskaAttachments),
    nest(MATROSKA_ID_CHAPTERS, 0, kMatroskaChapters),
    nest(MATROSKA_ID_CUES, 0, kMatroskaIndex),
    nest(MATROSKA_ID_TAGS, 0, kMatroskaTags),
    nest(MATROSKA_ID_SEEKHEAD, 0, kMatroskaSeekheadList),
    stop(MATROSKA_ID_CLUSTER),
    end_of(),
};

constinit const EbmlSyntax kMatroskaSegments[] = {
    nest(MATROSKA_ID_SEGMENT, 0, kMatroskaSegment),
    end_of(),
};

// Identifier 1 never occurs in a file: its default marks blocks read from a
// BlockGroup (the table entered as nested) apart from SimpleBlocks (reached
// by pass-through, no defaults).
constinit const EbmlSyntax kMatroskaBlockGroup[] = {
    bin(MATROSKA_ID_BLOCK, OFF(MatroskaBlock, bin)),
    bin(MATROSKA_ID_SIMPLEBLOCK, OFF(MatroskaBlock, bin)),
    uint_(MATROSKA_ID_BLOCKDURATION, OFF(MatroskaBlock, duration)),
    uint_(MATROSKA_ID_BLOCKREFERENCE, OFF(MatroskaBlock, reference)),
    uint_(1, OFF(MatroskaBlock, non_simple), 1),
    end_of(),
};

// Reads a whole cluster in one go, with both kinds of block going to one list in file order.
// Entering the table resets the timecode but not the list, so blocks of an earlier cluster must be
// freed first or the new ones are appended to them.
constinit const EbmlSyntax kMatroskaCluster[] = {
    uint_(MATROSKA_ID_CLUSTERTIMECODE, OFF(MatroskaCluster, timecode)),
    nest_list<MatroskaBlock>(MATROSKA_ID_BLOCKGROUP, OFF(MatroskaCluster, blocks), kMatroskaBlockGroup),
    pass_list<MatroskaBlock>(MATROSKA_ID_SIMPLEBLOCK, OFF(MatroskaCluster, blocks), kMatroskaBlockGroup),
    skip(MATROSKA_ID_CLUSTERPOSITION),
    skip(MATROSKA_ID_CLUSTERPREVSIZE),
    end_of(),
};

constinit const EbmlSyntax kMatroskaClusters[] = {
    nest(MATROSKA_ID_CLUSTER, 0, kMatroskaCluster),
    skip(MATROSKA_ID_INFO),
    skip(MATROSKA_ID_CUES),
    skip(MATROSKA_ID_TAGS),
    skip(MATROSKA_ID_SEEKHEAD),
    end_of(),
};

// Applied to one element at a time inside a cluster that is already open. The Segment's own
// elements are listed because a cluster of unknown size has no end position, so whatever follows
// it turns up at this level; the next Cluster stops the parse with its identifier pending.
constinit const EbmlSyntax kMatroskaClusterIncremental[] = {
    uint_(MATROSKA_ID_CLUSTERTIMECODE, OFF(MatroskaCluster, timecode)),
    nest_list<MatroskaBlock>(MATROSKA_ID_BLOCKGROUP, OFF(MatroskaCluster, blocks), kMatroskaBlockGroup),
    pass_list<MatroskaBlock>(MATROSKA_ID_SIMPLEBLOCK, OFF(MatroskaCluster, blocks), kMatroskaBlockGroup),
    skip(MATROSKA_ID_CLUSTERPOSITION),
    skip(MATROSKA_ID_CLUSTERPREVSIZE),
    skip(MATROSKA_ID_INFO),
    skip(MATROSKA_ID_CUES),
    skip(MATROSKA_ID_TAGS),
    skip(MATROSKA_ID_SEEKHEAD),
    stop(MATROSKA_ID_CLUSTER),
    end_of(),
};

// Opens a cluster and reads up to its first block. The stop returns 1 with the cluster's level
// still on the stack and the block's identifier pending, which is the state
// kMatroskaClusterIncremental carries on from.
constinit const EbmlSyntax kMatroskaClusterIncrementalHead[] = {
    uint_(MATROSKA_ID_CLUSTERTIMECODE, OFF(MatroskaCluster, timecode)),
    stop(MATROSKA_ID_BLOCKGROUP),
    stop(MATROSKA_ID_SIMPLEBLOCK),
    skip(MATROSKA_ID_CLUSTERPOSITION),
    skip(MATROSKA_ID_CLUSTERPREVSIZE),
    end_of(),
};

constinit const EbmlSyntax kMatroskaClustersIncremental[] = {
    nest(MATROSKA_ID_CLUSTER, 0, kMatroskaClusterIncrementalHead),
    skip(MATROSKA_ID_INFO),
    skip(MATROSKA_ID_CUES),
    skip(MATROSKA_ID_TAGS),
    skip(MATROSKA_ID_SEEKHEAD),
    end_of(),
};

#undef OFF

namespace {

// All of these identifiers are four bytes long, which the 32-bit window of matroska_resync depends
// on; a shorter one could not be compared this way.
constexpr uint32_t kTopLevelIds[] = {
    MATROSKA_ID_CHAPTERS, MATROSKA_ID_SEEKHEAD,    MATROSKA_ID_TAGS, MATROSKA_ID_INFO,
    MATROSKA_ID_TRACKS,   MATROSKA_ID_ATTACHMENTS, MATROSKA_ID_CUES, MATROSKA_ID_CLUSTER,
};

} // namespace

// ---------------------------------------------------------------------------
// Generic EBML element parsing over the input.

int ebml_parse(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data);

namespace {

// An EBML number of at most max_size bytes; returns its length, the raw
// value (without the marker bit) in *number.
int ebml_read_num(MatroskaDemuxContext *m, int max_size, uint64_t *number)
{
    // The first byte carries the length in the position of its highest set bit. A first byte of 0
    // has no such bit within eight bytes, so it is an error in any case; only the end of the input
    // is returned without a message.
    MxIOContext *pb = m->ctx->pb;
    const int first = mxio_r8(pb);
    if (!first) {
        if (!mxio_at_eof(pb)) {
            const int64_t pos = mxio_tell(pb);
            mx_log(m->ctx, MX_LOG_ERROR, "Read error at pos. %" PRIu64 " (0x%" PRIx64 ")\n", pos, pos);
            return pb->error ? pb->error : MXERROR(EIO);
        }
        return MXERROR(EIO);
    }
    const int n = kv::ebml::number_length(static_cast<uint8_t>(first));
    if (n > max_size) {
        const int64_t pos = mxio_tell(pb) - 1;
        mx_log(m->ctx, MX_LOG_ERROR, "Invalid EBML number size tag 0x%02x at pos %" PRIu64 " (0x%" PRIx64 ")\n",
               first, pos, pos);
        return MXERROR_INVALIDDATA;
    }
    // For the bytes 0x42 0x86 the length is 2, the first byte gives 0x02 without its marker, and
    // the second makes the total 0x0286.
    uint64_t total = kv::ebml::first_byte_value(static_cast<uint8_t>(first), n);
    for (int i = 1; i < n; i++)
        total = total << 8 | static_cast<uint64_t>(mxio_r8(pb));
    *number = total;
    return n;
}

int ebml_read_length(MatroskaDemuxContext *m, uint64_t *number)
{
    // A size with all value bits set means "unknown" in EBML, whatever its length: the single byte
    // 0xFF gives 127, the largest one-byte value, and becomes kUnknownSize. Identifiers do not go
    // through here, as they have no such meaning.
    const int res = ebml_read_num(m, kv::ebml::kMaxSizeLength, number);
    if (res > 0 && *number == kv::ebml::max_value(res))
        *number = kUnknownSize;
    return res;
}

bool level_unknown(const MatroskaLevel &l)
{
    return l.length == kUnknownSize || l.length == UINT64_MAX;
}

} // namespace

// Closes the innermost level when it has ended; 1 when it did.
int ebml_level_end(MatroskaDemuxContext *m)
{
    if (m->num_levels > 0) {
        const MatroskaLevel &level = m->levels[m->num_levels - 1];
        const int64_t pos = mxio_tell(m->ctx->pb);
        // A level that starts at 100 with length 50 closes once the position reaches 150 or passes
        // it. The unsigned difference also closes it when the position lies before the start. A
        // pending identifier closes it too: after a child returned 0, that means an element was
        // met which belongs further out.
        if (static_cast<uint64_t>(pos - level.start) >= level.length || m->current_id) {
            m->num_levels--;
            return 1;
        }
    }
    return 0;
}

namespace {

int ebml_read_uint(MxIOContext *pb, uint64_t size, uint64_t *num)
{
    // An empty element gives 0 and so replaces the table's default. Bytes are most significant
    // first: 0x01 0x02 gives 258.
    if (size > 8)
        return MXERROR_INVALIDDATA;
    uint64_t v = 0;
    for (uint64_t i = 0; i < size; i++)
        v = v << 8 | static_cast<uint64_t>(mxio_r8(pb));
    *num = v;
    return 0;
}

int ebml_read_float(MxIOContext *pb, uint64_t size, double *num)
{
    // The length table lets any size up to 8 through, but only 0, 4 and 8 bytes are float
    // encodings. The bits are read big-endian and copied with memcpy, which reinterprets them
    // without breaking aliasing rules: 0x3F800000 becomes 1.0.
    if (size == 0) {
        *num = 0;
    } else if (size == 4) {
        const uint32_t bits = mxio_rb32(pb);
        float f;
        std::memcpy(&f, &bits, 4);
        *num = f;
    } else if (size == 8) {
        const uint64_t bits = mxio_rb64(pb);
        std::memcpy(num, &bits, 8);
    } else {
        return MXERROR_INVALIDDATA;
    }
    return 0;
}

// false with "Read error" when fewer than size bytes are left in an input
// of known size, so that a hostile size allocates nothing.
bool bytes_left(MatroskaDemuxContext *m, uint64_t size)
{
    // Bytes already in the read buffer are there: no need to ask the
    // protocol for the input's size (a system call) for every element.
    MxIOContext *pb = m->ctx->pb;
    if (size <= static_cast<uint64_t>(pb->data_end - pb->cursor))
        return true;
    // A size of 0 or less counts as unknown, as with a stream, and lets the read go ahead; the
    // allocation is then bounded only by kMaxLengths.
    const int64_t file_size = mxio_size(pb);
    if (file_size > 0 && static_cast<int64_t>(size) > file_size - mxio_tell(pb)) {
        mx_log(m->ctx, MX_LOG_ERROR, "Read error\n");
        return false;
    }
    return true;
}

int ebml_read_ascii(MatroskaDemuxContext *m, uint64_t size, char **str)
{
    if (!bytes_left(m, size))
        return MXERROR(EIO);
    // One byte more than the element holds, for the terminator, since the file need not store one.
    // The content is not checked, so a zero byte inside it ends the string early for C string
    // functions.
    auto *res = static_cast<char *>(mx_malloc(static_cast<size_t>(size) + 1));
    if (!res)
        return MXERROR(ENOMEM);
    if (mxio_read(m->ctx->pb, reinterpret_cast<unsigned char *>(res), static_cast<int>(size)) !=
        static_cast<int>(size)) {
        mx_free(res);
        mx_log(m->ctx, MX_LOG_ERROR, "Read error\n");
        return MXERROR(EIO);
    }
    res[size] = '\0';
    // The old string is released only after the new one has been read in full, so a failed read
    // leaves the default or earlier value in place. The pointer must be null or from the mx_
    // allocator, which is why new list elements are zeroed and defaults are duplicated.
    mx_free(*str);
    *str = res;
    return 0;
}

int ebml_read_binary(MatroskaDemuxContext *m, uint64_t size, EbmlBin *bin)
{
    // Unlike a string, the old data goes first, so any failure leaves an empty record with size 0.
    // An element of size 0 succeeds and yields a non-null pointer to the padding alone.
    mx_freep(&bin->data);
    bin->size = 0;
    if (!bytes_left(m, size))
        return MXERROR(EIO);
    // The read fills the bytes; only the padding needs zeros.
    bin->data = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!bin->data)
        return MXERROR(ENOMEM);
    std::memset(bin->data + size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
    bin->size = static_cast<int>(size);
    // Taken before the read, so it is the input position of the first payload byte.
    bin->pos = mxio_tell(m->ctx->pb);
    if (mxio_read(m->ctx->pb, bin->data, bin->size) != bin->size) {
        mx_freep(&bin->data);
        bin->size = 0;
        mx_log(m->ctx, MX_LOG_ERROR, "Read error\n");
        return MXERROR(EIO);
    }
    return 0;
}

void ebml_write_defaults(const EbmlSyntax *syntax, void *data)
{
    for (int i = 0; syntax[i].id; i++) {
        // A list has no single field to fill; its elements get their defaults when each one is
        // entered. Skipping it also keeps elements that were collected earlier.
        if (syntax[i].list_elem_size)
            continue;
        void *field = static_cast<char *>(data) + syntax[i].data_offset;
        switch (syntax[i].type) {
        case EBML_UINT:
            *static_cast<uint64_t *>(field) = syntax[i].def.u;
            break;
        case EBML_FLOAT:
            *static_cast<double *>(field) = syntax[i].def.f;
            break;
        case EBML_STR:
        case EBML_UTF8: {
            char **s = static_cast<char **>(field);
            // The earlier string is freed even when there is no default, so re-entering a record
            // cannot leak it or leave a stale value. The default is duplicated because ebml_free
            // releases every string alike.
            mx_freep(s);
            if (syntax[i].def.s)
                *s = mx_strdup(syntax[i].def.s);
            break;
        }
        // Binary fields and nested records are left as they are. A nested record gets its defaults
        // only if its own element appears.
        default:
            break;
        }
    }
}

int ebml_parse_nest(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data, uint64_t length)
{
    // Bounds both the levels array and the recursion from ebml_parse through ebml_parse_id and
    // ebml_parse_elem back to here.
    if (m->num_levels >= kMaxLevels) {
        mx_log(m->ctx, MX_LOG_ERROR, "File moves beyond max. allowed depth (%d)\n", kMaxLevels);
        return MXERROR(ENOSYS);
    }
    MatroskaLevel &level = m->levels[m->num_levels++];
    level.start = mxio_tell(m->ctx->pb);
    level.length = length;
    ebml_write_defaults(syntax, data);
    int res = 0;
    // When a stop entry or an error ends the loop, ebml_level_end is not called and the level
    // stays on the stack. After a stop the caller continues inside that level; matroska_resync
    // clears the stack.
    while (!res && !ebml_level_end(m))
        res = ebml_parse(m, syntax, data);
    return res;
}

int ebml_parse_elem(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data);

// Parses the element whose identifier is pending with the entry of that
// identifier in syntax.
int ebml_parse_id(MatroskaDemuxContext *m, const EbmlSyntax *syntax, uint32_t id, void *data)
{
    int i = 0;
    for (; syntax[i].id; i++)
        if (id == syntax[i].id)
            break;
    // Here i is at the terminating entry, which makes ebml_parse_elem skip the element. Void and
    // CRC-32 may appear at any level in EBML, so they are skipped without a message.
    if (!syntax[i].id) {
        if (id == MATROSKA_ID_CLUSTER && m->num_levels > 0 && level_unknown(m->levels[m->num_levels - 1]))
            return 0; // the Cluster ends the level of unknown size
        if (id != EBML_ID_VOID && id != EBML_ID_CRC32)
            mx_log(m->ctx, MX_LOG_INFO, "Unknown entry 0x%X\n", id);
    }
    return ebml_parse_elem(m, &syntax[i], data);
}

} // namespace

int ebml_parse(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data)
{
    if (!m->current_id) {
        uint64_t id = 0;
        const int res = ebml_read_num(m, kv::ebml::kMaxIdLength, &id);
        if (res < 0)
            return res;
        // Identifiers are compared with their marker bit, which ebml_read_num removed, so it is
        // put back: 0x0286 read from two bytes gets bit 14 and becomes 0x4286. The value stays in
        // current_id until ebml_parse_elem consumes it, so a later call with another table sees
        // the same element.
        m->current_id = static_cast<uint32_t>(id | 1ULL << (7 * res));
    }
    return ebml_parse_id(m, syntax, m->current_id, data);
}

namespace {

int ebml_parse_elem(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data)
{
    MxIOContext *pb = m->ctx->pb;
    data = static_cast<char *>(data) + syntax->data_offset;
    if (syntax->list_elem_size) {
        auto *list = static_cast<EbmlList *>(data);
        // Keeps the list's size in bytes within an int, leaving room for the element about to be
        // added.
        if (list->nb_elem >= INT_MAX / syntax->list_elem_size - 1)
            return MXERROR(ENOMEM);
        void *grown = mx_realloc(list->elem, static_cast<size_t>(list->nb_elem + 1) *
                                                 static_cast<size_t>(syntax->list_elem_size));
        if (!grown)
            return MXERROR(ENOMEM);
        // Growing may move the list, so pointers to its elements do not survive the next append.
        // The element is counted before it is parsed; if parsing fails, it stays in the list and
        // ebml_free still releases what it holds.
        list->elem = grown;
        data = static_cast<char *>(grown) + static_cast<size_t>(list->nb_elem++) * syntax->list_elem_size;
        // The zeros matter beyond tidiness: the string and binary readers free whatever pointer
        // they find, and pass-through elements get no defaults at all.
        std::memset(data, 0, static_cast<size_t>(syntax->list_elem_size));
    }

    uint64_t length = 0;
    if (syntax->type != EBML_PASS && syntax->type != EBML_STOP) {
        // The identifier is consumed here, before the length is read. Pass-through and stop
        // entries leave it pending, the first for the child table and the second for the caller.
        m->current_id = 0;
        const int res = ebml_read_length(m, &length);
        if (res < 0)
            return res;
        // Also turns away an unknown size for strings, numbers and binary data, while nested
        // elements may have one. With at most 0x10000000 bytes for binary data, the readers'
        // conversions to int cannot lose bits.
        if (length > kMaxLengths[syntax->type]) {
            mx_log(m->ctx, MX_LOG_ERROR, "Invalid length 0x%" PRIx64 " > 0x%" PRIx64 " for syntax element %i\n",
                   length, kMaxLengths[syntax->type], static_cast<int>(syntax->type));
            return MXERROR_INVALIDDATA;
        }
    }

    int res = 0;
    switch (syntax->type) {
    case EBML_UINT:
        res = ebml_read_uint(pb, length, static_cast<uint64_t *>(data));
        break;
    case EBML_FLOAT:
        res = ebml_read_float(pb, length, static_cast<double *>(data));
        break;
    case EBML_STR:
    case EBML_UTF8:
        res = ebml_read_ascii(m, length, static_cast<char **>(data));
        break;
    case EBML_BIN:
        res = ebml_read_binary(m, length, static_cast<EbmlBin *>(data));
        break;
    case EBML_NEST:
        // The position just after the Segment's length is the origin from which Matroska counts
        // the offsets in the seek head and the cues.
        if (syntax->id == MATROSKA_ID_SEGMENT)
            m->segment_start = mxio_tell(pb);
        return ebml_parse_nest(m, syntax->def.n, data, length);
    case EBML_PASS:
        return ebml_parse_id(m, syntax->def.n, m->current_id, data);
    case EBML_STOP:
        return 1;
    default:
        return mxio_skip(pb, static_cast<int64_t>(length)) < 0 ? MXERROR(EIO) : 0;
    }
    if (res == MXERROR_INVALIDDATA)
        mx_log(m->ctx, MX_LOG_ERROR, "Invalid element\n");
    return res;
}

} // namespace

void ebml_free(const EbmlSyntax *syntax, void *data)
{
    for (int i = 0; syntax[i].id; i++) {
        void *field = static_cast<char *>(data) + syntax[i].data_offset;
        switch (syntax[i].type) {
        case EBML_STR:
        case EBML_UTF8:
            mx_freep(static_cast<char **>(field));
            break;
        case EBML_BIN:
            // Some tables hold two entries for one field, such as Block and SimpleBlock; this
            // relies on mx_freep clearing the pointer, so that the second entry finds nothing left
            // to free.
            mx_freep(&static_cast<EbmlBin *>(field)->data);
            break;
        case EBML_NEST:
            if (syntax[i].list_elem_size) {
                auto *list = static_cast<EbmlList *>(field);
                char *p = static_cast<char *>(list->elem);
                // The contents of each element have to go before the array that holds them.
                // Resetting the count afterwards lets the same record be parsed into again.
                for (int j = 0; j < list->nb_elem; j++, p += syntax[i].list_elem_size)
                    ebml_free(syntax[i].def.n, p);
                mx_freep(&list->elem);
                list->nb_elem = 0;
            } else {
                ebml_free(syntax[i].def.n, field);
            }
            break;
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Probing and resynchronisation.

int matroska_probe(MxProbeData *p)
{
    if (p->buf_size < 4 || MX_RB32(p->buf) != EBML_ID_HEADER)
        return 0;
    // The EBML header's size, then the DocType within it.
    const std::span<const uint8_t> buf(p->buf, static_cast<size_t>(p->buf_size));
    // The size field begins at byte 4, right after the identifier. A zero byte there carries no
    // length marker.
    if (buf.size() < 5 || !buf[4])
        return 0;
    const int len_mask = kv::ebml::number_length(buf[4]);
    if (len_mask > 8)
        return 0;
    uint64_t total = 0;
    for (int n = 0; n < len_mask; n++) {
        if (4 + static_cast<size_t>(n) >= buf.size())
            return 0;
        total = total << 8 | buf[4 + static_cast<size_t>(n)];
    }
    // For a size byte of 0xA3 the length is 1 and the mask 0x7F, which leaves 35. The buffer must
    // then hold 4 + 1 + 35 = 40 bytes; with fewer, the header is incomplete and the probe returns
    // 0.
    total &= (1ULL << (7 * len_mask)) - 1; // the marker bit sits in the value bits' top
    if (static_cast<uint64_t>(p->buf_size) < 4 + static_cast<uint64_t>(len_mask) + total)
        return 0;
    const std::string_view header(reinterpret_cast<const char *>(p->buf) + 4 + len_mask, static_cast<size_t>(total));
    // The name is searched for anywhere in the header's bytes rather than by parsing its elements,
    // so the order of the elements does not matter.
    for (const char *name : {"matroska", "webm"}) {
        if (header.size() >= std::strlen(name) && header.find(name) != std::string_view::npos)
            return MXPROBE_SCORE_MAX;
    }
    // A bare EBML header: maybe Matroska with a DocType we do not know.
    return MXPROBE_SCORE_MAX / 2;
}

int matroska_resync(MatroskaDemuxContext *m, int64_t last_pos)
{
    MxIOContext *pb = m->ctx->pb;
    // The levels that were open say nothing about the new position, so the stack is emptied and
    // parsing resumes as at the top level.
    m->current_id = 0;
    m->num_levels = 0;
    // Starting one byte further on, and checking that the position really moved, ensures that
    // repeated calls make progress instead of finding the same identifier again.
    if (mxio_seek(pb, last_pos + 1, SEEK_SET) < 0 || mxio_tell(pb) <= last_pos) {
        m->done = 1;
        return MXERROR_EOF;
    }
    uint32_t id = mxio_rb32(pb);
    while (!mxio_at_eof(pb)) {
        if (std::find(std::begin(kTopLevelIds), std::end(kTopLevelIds), id) != std::end(kTopLevelIds)) {
            // The identifier's four bytes are already read, so it is left pending and the next
            // ebml_parse continues with the length.
            m->current_id = id;
            return 0;
        }
        // Moves a four-byte window on by one byte, as identifiers have no alignment: 0x001F43B6
        // followed by 0x75 becomes 0x1F43B675, the Cluster identifier.
        id = id << 8 | static_cast<uint32_t>(mxio_r8(pb));
    }
    m->done = 1;
    return MXERROR_EOF;
}

} // namespace kv::mkvdemux
