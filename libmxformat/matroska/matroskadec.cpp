// Matroska and WebM demuxer. A table-driven EBML reader fills plain records
// from the syntax tables below (the Matroska element table, RFC 9559); the
// records then become streams, attachments, chapters, tags and a seek index,
// and the blocks of the clusters become packets, one block per call: laces
// split, content compression undone and RealAudio de-interleaved.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <bzlib.h>
#include <zlib.h>

#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/matroska/ebml_internal.h"
#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/mov/isom_internal.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/lzo.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

using kv::ebml::kUnknownSize;

// Kinds of syntax table entries; the numbers appear in messages.
enum EbmlType : int {
    EBML_NONE = 0, // skipped
    EBML_UINT,
    EBML_FLOAT,
    EBML_STR,
    EBML_UTF8,
    EBML_BIN,
    EBML_NEST,
    EBML_PASS,
    EBML_STOP,
};

constexpr uint64_t kMaxLengths[] = {UINT64_MAX, 8, 8, 0x1000000, 0x1000000, 0x10000000, UINT64_MAX, UINT64_MAX, 0};

constexpr int kMaxLevels = 16;
// Content decoding: largest input, and the limit of a growing output buffer.
constexpr int kMaxEncodedSize = 9999999;
constexpr int kMaxDecodedSize = 10000000;
// Decoded lace bytes that may wait in the packet queue (a block's first
// lace always fits): compressed laces of a few bytes each must not make
// the reader hold gigabytes.
constexpr int64_t kMaxQueuedDecoded = 64 << 20;
// "unknown" of the unsigned timecodes, MX_NOPTS_VALUE seen as unsigned.
constexpr uint64_t kNoTimecode = static_cast<uint64_t>(MX_NOPTS_VALUE);

struct EbmlSyntax;

union EbmlDefault {
    uint64_t u;
    double f;
    const char *s;
    const EbmlSyntax *n;
};

struct EbmlSyntax {
    uint32_t id;
    EbmlType type;
    int list_elem_size;
    int data_offset;
    EbmlDefault def;
};

struct EbmlList {
    int nb_elem;
    void *elem;
};

struct EbmlBin {
    int size;
    uint8_t *data; // followed by MX_INPUT_BUFFER_PADDING_SIZE zero bytes
    int64_t pos;
};

struct Ebml {
    uint64_t version;
    uint64_t max_size;
    uint64_t id_length;
    char *doctype;
    uint64_t doctype_version;
};

struct MatroskaTrackCompression {
    uint64_t algo;
    EbmlBin settings;
};

struct MatroskaTrackEncoding {
    uint64_t scope;
    uint64_t type;
    MatroskaTrackCompression compression;
};

struct MatroskaTrackVideo {
    double frame_rate;
    uint64_t display_width;
    uint64_t display_height;
    uint64_t pixel_width;
    uint64_t pixel_height;
    EbmlBin color_space;
    uint64_t stereo_mode;
};

struct MatroskaTrackAudio {
    double samplerate;
    double out_samplerate;
    uint64_t bitdepth;
    uint64_t channels;
    // RealAudio de-interleaving
    int coded_framesize;
    int sub_packet_h;
    int frame_size;
    int sub_packet_size;
    int sub_packet_cnt;
    int pkt_cnt;
    uint64_t buf_timecode;
    uint8_t *buf;
};

struct MatroskaTrackPlane {
    uint64_t uid;
    uint64_t type;
};

struct MatroskaTrackOperation {
    EbmlList combine_planes;
};

struct MatroskaTrack {
    uint64_t num;
    uint64_t uid;
    uint64_t type;
    char *name;
    char *codec_id;
    EbmlBin codec_priv;
    char *language;
    double time_scale;
    uint64_t default_duration;
    uint64_t flag_default;
    uint64_t flag_forced;
    MatroskaTrackVideo video;
    MatroskaTrackAudio audio;
    MatroskaTrackOperation operation;
    EbmlList encodings;

    MxStream *stream;
    uint64_t end_timecode;
    int ms_compat;
};

struct MatroskaAttachment {
    uint64_t uid;
    char *filename;
    char *mime;
    EbmlBin bin;
    MxStream *stream;
};

struct MatroskaChapter {
    uint64_t start;
    uint64_t end;
    uint64_t uid;
    char *title;
    MxChapter *chapter;
};

struct MatroskaIndexPos {
    uint64_t track;
    uint64_t pos;
};

struct MatroskaIndex {
    uint64_t time;
    EbmlList pos;
};

struct MatroskaTag {
    char *name;
    char *string;
    char *lang;
    uint64_t def;
    EbmlList sub;
};

struct MatroskaTagTarget {
    char *type;
    uint64_t typevalue;
    uint64_t trackuid;
    uint64_t chapteruid;
    uint64_t attachuid;
};

struct MatroskaTags {
    MatroskaTagTarget target;
    EbmlList tag;
};

struct MatroskaSeekhead {
    uint64_t id;
    uint64_t pos;
};

struct MatroskaLevel {
    int64_t start;
    uint64_t length;
};

struct MatroskaBlock {
    uint64_t duration;
    uint64_t reference;
    uint64_t non_simple;
    EbmlBin bin;
};

struct MatroskaCluster {
    uint64_t timecode;
    EbmlList blocks;
};

// What the demuxer keeps beside its plain records.
struct MatroskaQueue {
    std::deque<MxPacket> packets;
    bool has_prev = false;       // the last queued packet may take SSA lines
    int64_t decoded_bytes = 0;   // decoded lace bytes in the queue
    std::vector<int64_t> parsed; // positions read through the seek head
};

struct MatroskaDemuxContext {
    MxFormatContext *ctx;

    int num_levels;
    MatroskaLevel levels[kMaxLevels];
    uint32_t current_id;

    uint64_t time_scale;
    double duration;
    char *title;
    EbmlBin date_utc;
    EbmlList tracks;
    EbmlList attachments;
    EbmlList chapters;
    EbmlList index;
    EbmlList tags;
    EbmlList seekhead;

    int64_t segment_start;

    int done;
    int skip_to_keyframe;
    uint64_t skip_to_timecode;
    int cues_parsing_deferred; // 0 read, 1 deferred, -1 broken

    int64_t current_cluster_pos;
    MatroskaCluster current_cluster;
    int current_cluster_num_blocks;
    int contains_ssa;

    MatroskaQueue *queue;
};
static_assert(std::is_standard_layout_v<MatroskaDemuxContext> &&
              std::is_trivially_copyable_v<MatroskaDemuxContext>);

// Table entries. Defaults are written when a table is entered as nested.
constexpr EbmlSyntax end_of(EbmlType type = EBML_NONE)
{
    return {0, type, 0, 0, {.u = 0}};
}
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
constexpr EbmlSyntax nest(uint32_t id, int off, const EbmlSyntax *child)
{
    return {id, EBML_NEST, 0, off, {.n = child}};
}
template <typename T>
constexpr EbmlSyntax nest_list(uint32_t id, int off, const EbmlSyntax *child)
{
    return {id, EBML_NEST, static_cast<int>(sizeof(T)), off, {.n = child}};
}
template <typename T>
constexpr EbmlSyntax pass_list(uint32_t id, int off, const EbmlSyntax *child)
{
    return {id, EBML_PASS, static_cast<int>(sizeof(T)), off, {.n = child}};
}
constexpr EbmlSyntax stop(uint32_t id)
{
    return {id, EBML_STOP, 0, 0, {.u = 0}};
}

#define OFF(type, field) static_cast<int>(offsetof(type, field))

extern const EbmlSyntax kEbmlHeader[];
extern const EbmlSyntax kMatroskaSegment[];
extern const EbmlSyntax kMatroskaTags[];
extern const EbmlSyntax kMatroskaSimpleTag[];
extern const EbmlSyntax kMatroskaBlockGroup[];
extern const EbmlSyntax kMatroskaCluster[];
extern const EbmlSyntax kMatroskaClusterIncremental[];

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

constinit const EbmlSyntax kMatroskaChapterDisplay[] = {
    utf8(MATROSKA_ID_CHAPSTRING, OFF(MatroskaChapter, title)),
    skip(MATROSKA_ID_CHAPLANG),
    end_of(),
};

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

constinit const EbmlSyntax kMatroskaSeekhead[] = {
    uint_(MATROSKA_ID_SEEKID, OFF(MatroskaSeekhead, id)),
    uint_(MATROSKA_ID_SEEKPOSITION, OFF(MatroskaSeekhead, pos), UINT64_MAX),
    end_of(),
};

constinit const EbmlSyntax kMatroskaSeekheadList[] = {
    nest_list<MatroskaSeekhead>(MATROSKA_ID_SEEKENTRY, OFF(MatroskaDemuxContext, seekhead), kMatroskaSeekhead),
    end_of(),
};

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

constexpr uint32_t kTopLevelIds[] = {
    MATROSKA_ID_CHAPTERS, MATROSKA_ID_SEEKHEAD,    MATROSKA_ID_TAGS, MATROSKA_ID_INFO,
    MATROSKA_ID_TRACKS,   MATROSKA_ID_ATTACHMENTS, MATROSKA_ID_CUES, MATROSKA_ID_CLUSTER,
};

template <typename T>
T *list_elems(const EbmlList &l)
{
    return static_cast<T *>(l.elem);
}

template <typename T>
std::span<T> list_span(const EbmlList &l)
{
    return {static_cast<T *>(l.elem), static_cast<size_t>(l.nb_elem)};
}

// ---------------------------------------------------------------------------
// Generic EBML element parsing over the input.

int ebml_parse(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data);

// An EBML number of at most max_size bytes; returns its length, the raw
// value (without the marker bit) in *number.
int ebml_read_num(MatroskaDemuxContext *m, int max_size, uint64_t *number)
{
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
    uint64_t total = kv::ebml::first_byte_value(static_cast<uint8_t>(first), n);
    for (int i = 1; i < n; i++)
        total = total << 8 | static_cast<uint64_t>(mxio_r8(pb));
    *number = total;
    return n;
}

int ebml_read_length(MatroskaDemuxContext *m, uint64_t *number)
{
    const int res = ebml_read_num(m, kv::ebml::kMaxSizeLength, number);
    if (res > 0 && *number == kv::ebml::max_value(res))
        *number = kUnknownSize;
    return res;
}

bool level_unknown(const MatroskaLevel &l)
{
    return l.length == kUnknownSize || l.length == UINT64_MAX;
}

// Closes the innermost level when it has ended; 1 when it did.
int ebml_level_end(MatroskaDemuxContext *m)
{
    if (m->num_levels > 0) {
        const MatroskaLevel &level = m->levels[m->num_levels - 1];
        const int64_t pos = mxio_tell(m->ctx->pb);
        if (static_cast<uint64_t>(pos - level.start) >= level.length || m->current_id) {
            m->num_levels--;
            return 1;
        }
    }
    return 0;
}

int ebml_read_uint(MxIOContext *pb, uint64_t size, uint64_t *num)
{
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
    const int64_t file_size = mxio_size(m->ctx->pb);
    if (file_size > 0 && static_cast<int64_t>(size) > file_size - mxio_tell(m->ctx->pb)) {
        mx_log(m->ctx, MX_LOG_ERROR, "Read error\n");
        return false;
    }
    return true;
}

int ebml_read_ascii(MatroskaDemuxContext *m, uint64_t size, char **str)
{
    if (!bytes_left(m, size))
        return MXERROR(EIO);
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
    mx_free(*str);
    *str = res;
    return 0;
}

int ebml_read_binary(MatroskaDemuxContext *m, uint64_t size, EbmlBin *bin)
{
    mx_freep(&bin->data);
    bin->size = 0;
    if (!bytes_left(m, size))
        return MXERROR(EIO);
    bin->data = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!bin->data)
        return MXERROR(ENOMEM);
    bin->size = static_cast<int>(size);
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
            mx_freep(s);
            if (syntax[i].def.s)
                *s = mx_strdup(syntax[i].def.s);
            break;
        }
        default:
            break;
        }
    }
}

int ebml_parse_nest(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data, uint64_t length)
{
    if (m->num_levels >= kMaxLevels) {
        mx_log(m->ctx, MX_LOG_ERROR, "File moves beyond max. allowed depth (%d)\n", kMaxLevels);
        return MXERROR(ENOSYS);
    }
    MatroskaLevel &level = m->levels[m->num_levels++];
    level.start = mxio_tell(m->ctx->pb);
    level.length = length;
    ebml_write_defaults(syntax, data);
    int res = 0;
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
    if (!syntax[i].id) {
        if (id == MATROSKA_ID_CLUSTER && m->num_levels > 0 && level_unknown(m->levels[m->num_levels - 1]))
            return 0; // the Cluster ends the level of unknown size
        if (id != EBML_ID_VOID && id != EBML_ID_CRC32)
            mx_log(m->ctx, MX_LOG_INFO, "Unknown entry 0x%X\n", id);
    }
    return ebml_parse_elem(m, &syntax[i], data);
}

int ebml_parse(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data)
{
    if (!m->current_id) {
        uint64_t id = 0;
        const int res = ebml_read_num(m, kv::ebml::kMaxIdLength, &id);
        if (res < 0)
            return res;
        m->current_id = static_cast<uint32_t>(id | 1ULL << (7 * res));
    }
    return ebml_parse_id(m, syntax, m->current_id, data);
}

int ebml_parse_elem(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data)
{
    MxIOContext *pb = m->ctx->pb;
    data = static_cast<char *>(data) + syntax->data_offset;
    if (syntax->list_elem_size) {
        auto *list = static_cast<EbmlList *>(data);
        if (list->nb_elem >= INT_MAX / syntax->list_elem_size - 1)
            return MXERROR(ENOMEM);
        void *grown = mx_realloc(list->elem, static_cast<size_t>(list->nb_elem + 1) *
                                                 static_cast<size_t>(syntax->list_elem_size));
        if (!grown)
            return MXERROR(ENOMEM);
        list->elem = grown;
        data = static_cast<char *>(grown) + static_cast<size_t>(list->nb_elem++) * syntax->list_elem_size;
        std::memset(data, 0, static_cast<size_t>(syntax->list_elem_size));
    }

    uint64_t length = 0;
    if (syntax->type != EBML_PASS && syntax->type != EBML_STOP) {
        m->current_id = 0;
        const int res = ebml_read_length(m, &length);
        if (res < 0)
            return res;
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
            mx_freep(&static_cast<EbmlBin *>(field)->data);
            break;
        case EBML_NEST:
            if (syntax[i].list_elem_size) {
                auto *list = static_cast<EbmlList *>(field);
                char *p = static_cast<char *>(list->elem);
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
    total &= (1ULL << (7 * len_mask)) - 1; // the marker bit sits in the value bits' top
    if (static_cast<uint64_t>(p->buf_size) < 4 + static_cast<uint64_t>(len_mask) + total)
        return 0;
    const std::string_view header(reinterpret_cast<const char *>(p->buf) + 4 + len_mask, static_cast<size_t>(total));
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
    m->current_id = 0;
    m->num_levels = 0;
    if (mxio_seek(pb, last_pos + 1, SEEK_SET) < 0 || mxio_tell(pb) <= last_pos) {
        m->done = 1;
        return MXERROR_EOF;
    }
    uint32_t id = mxio_rb32(pb);
    while (!mxio_at_eof(pb)) {
        if (std::find(std::begin(kTopLevelIds), std::end(kTopLevelIds), id) != std::end(kTopLevelIds)) {
            m->current_id = id;
            return 0;
        }
        id = id << 8 | static_cast<uint32_t>(mxio_r8(pb));
    }
    m->done = 1;
    return MXERROR_EOF;
}

// ---------------------------------------------------------------------------
// Content decoding (ContentCompression of the Matroska element table).

// Grows *buf (of *cap bytes) to cap bytes, keeping its content.
bool grow_buffer(uint8_t **buf, size_t cap)
{
    auto *grown = static_cast<uint8_t *>(mx_realloc(*buf, cap));
    if (!grown)
        return false;
    *buf = grown;
    return true;
}

// Decodes *buf_size bytes at *buf into at most max_out bytes. Returns a
// negative value on failure, else the number of header-stripping bytes to
// put in front; real compression replaces *buf with a new block the caller
// frees.
int matroska_decode_buffer(uint8_t **buf, int *buf_size, const MatroskaTrack *track,
                           size_t max_out = kMaxDecodedSize)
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

// ---------------------------------------------------------------------------
// Header: seek head, tracks, attachments, chapters, cues, tags.

MatroskaTrack *find_track_by_num(MatroskaDemuxContext *m, uint64_t num)
{
    for (MatroskaTrack &t : list_span<MatroskaTrack>(m->tracks))
        if (t.num == num)
            return &t;
    mx_log(m->ctx, MX_LOG_ERROR, "Invalid track number %d\n", static_cast<int>(num));
    return nullptr;
}

// Reads the element that seek entry idx names, then returns to where the
// reading was.
int parse_seekhead_entry(MatroskaDemuxContext *m, int idx)
{
    const MatroskaSeekhead &seek = list_elems<MatroskaSeekhead>(m->seekhead)[idx];
    MxIOContext *pb = m->ctx->pb;
    const uint32_t saved_id = m->current_id;
    const int64_t before_pos = mxio_tell(pb);
    if (seek.id == MATROSKA_ID_SEEKHEAD || seek.id == MATROSKA_ID_CLUSTER)
        return 0;
    if (seek.pos > static_cast<uint64_t>(INT64_MAX - m->segment_start))
        return 0;
    const int64_t offset = static_cast<int64_t>(seek.pos) + m->segment_start;
    // A position read once is never read again: seek heads that repeat an
    // entry, or name each other, would otherwise parse it over and over.
    std::vector<int64_t> &parsed = m->queue->parsed;
    if (std::find(parsed.begin(), parsed.end(), offset) != parsed.end())
        return 0;
    try {
        parsed.push_back(offset);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    if (mxio_seek(pb, offset, SEEK_SET) != offset)
        return 0;

    int ret = 0;
    const int level_up = m->num_levels;
    if (m->num_levels == kMaxLevels) {
        mx_log(m->ctx, MX_LOG_INFO, "Max EBML element depth (%d) reached, cannot parse further.\n", kMaxLevels);
        ret = MXERROR_INVALIDDATA;
    } else {
        m->levels[m->num_levels] = {0, UINT64_MAX};
        m->num_levels++;
        m->current_id = 0;
        ret = ebml_parse(m, kMatroskaSegment, m);
        // Close the levels down to and including the one pushed here.
        while (m->num_levels > level_up)
            m->num_levels--;
    }
    mxio_seek(pb, before_pos, SEEK_SET);
    m->current_id = saved_id;
    return ret;
}

void execute_seekhead(MatroskaDemuxContext *m)
{
    MxIOContext *pb = m->ctx->pb;
    if (!pb->seekable || (m->ctx->flags & MXFMT_FLAG_IGNIDX))
        return;
    for (int i = 0; i < m->seekhead.nb_elem; i++) {
        const MatroskaSeekhead &seek = list_elems<MatroskaSeekhead>(m->seekhead)[i];
        if (seek.pos <= static_cast<uint64_t>(mxio_tell(pb)))
            continue;
        if (seek.id == MATROSKA_ID_CUES) {
            m->cues_parsing_deferred = 1;
            continue;
        }
        if (parse_seekhead_entry(m, i) < 0) {
            m->cues_parsing_deferred = -1;
            break;
        }
    }
}

void add_index_entries(MatroskaDemuxContext *m)
{
    if (!m->index.nb_elem)
        return;
    const auto *index = list_elems<MatroskaIndex>(m->index);
    uint64_t index_scale = 1;
    if (static_cast<double>(index[0].time) > 1E14 / static_cast<double>(m->time_scale)) {
        mx_log(m->ctx, MX_LOG_WARNING, "Working around broken index.\n");
        index_scale = m->time_scale;
    }
    for (const MatroskaIndex &entry : list_span<MatroskaIndex>(m->index)) {
        for (const MatroskaIndexPos &pos : list_span<MatroskaIndexPos>(entry.pos)) {
            const MatroskaTrack *track = find_track_by_num(m, pos.track);
            if (track && track->stream && pos.pos <= static_cast<uint64_t>(INT64_MAX - m->segment_start))
                mx_add_index_entry(track->stream, m->segment_start + static_cast<int64_t>(pos.pos),
                                   static_cast<int64_t>(entry.time / index_scale), 0, 0, MXINDEX_KEYFRAME);
        }
    }
}

void parse_cues(MatroskaDemuxContext *m)
{
    int i = 0;
    for (; i < m->seekhead.nb_elem; i++)
        if (list_elems<MatroskaSeekhead>(m->seekhead)[i].id == MATROSKA_ID_CUES)
            break;
    if (i >= m->seekhead.nb_elem)
        return;
    if (parse_seekhead_entry(m, i) < 0)
        m->cues_parsing_deferred = -1;
    add_index_entries(m);
}

void convert_tag(MxFormatContext *s, const EbmlList *list, MxDictionary **metadata, const char *prefix)
{
    for (const MatroskaTag &tag : list_span<MatroskaTag>(*list)) {
        const char *lang = tag.lang && std::strcmp(tag.lang, "und") ? tag.lang : nullptr;
        if (!tag.name) {
            mx_log(s, MX_LOG_WARNING, "Skipping invalid tag with no TagName.\n");
            continue;
        }
        std::string key = prefix ? std::string(prefix) + "/" + tag.name : std::string(tag.name);
        if (key.size() > 1023)
            key.resize(1023);
        if (tag.def || !lang) {
            mx_dict_set(metadata, key.c_str(), tag.string, 0);
            if (tag.sub.nb_elem)
                convert_tag(s, &tag.sub, metadata, key.c_str());
        }
        if (lang) {
            key += "-";
            key += lang;
            if (key.size() > 1023)
                key.resize(1023);
            mx_dict_set(metadata, key.c_str(), tag.string, 0);
            if (tag.sub.nb_elem)
                convert_tag(s, &tag.sub, metadata, key.c_str());
        }
    }
    kv_metadata_conv(metadata, nullptr, kv_matroska_metadata_conv);
}

void convert_tags(MatroskaDemuxContext *m)
{
    MxFormatContext *s = m->ctx;
    for (const MatroskaTags &tags : list_span<MatroskaTags>(m->tags)) {
        const MatroskaTagTarget &target = tags.target;
        if (target.attachuid) {
            for (const MatroskaAttachment &a : list_span<MatroskaAttachment>(m->attachments))
                if (a.uid == target.attachuid && a.stream)
                    convert_tag(s, &tags.tag, &a.stream->metadata, nullptr);
        } else if (target.chapteruid) {
            for (const MatroskaChapter &c : list_span<MatroskaChapter>(m->chapters))
                if (c.uid == target.chapteruid && c.chapter)
                    convert_tag(s, &tags.tag, &c.chapter->metadata, nullptr);
        } else if (target.trackuid) {
            for (const MatroskaTrack &t : list_span<MatroskaTrack>(m->tracks))
                if (t.uid == target.trackuid && t.stream)
                    convert_tag(s, &tags.tag, &t.stream->metadata, nullptr);
        } else {
            convert_tag(s, &tags.tag, &s->metadata, target.type);
        }
    }
}

// A float element as a value in (0, limit]; NaN, infinite, negative or too
// large values count as absent (0).
double finite_in_range(double v, double limit)
{
    return std::isfinite(v) && v > 0 && v <= limit ? v : 0.0;
}

void aac_config(const MatroskaTrack &track, uint8_t *out, int *size)
{
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    const auto rate_index = [](double rate) {
        for (int i = 0; i < 13; i++)
            if (rate == kRates[i])
                return i;
        return 16;
    };
    const char *id = track.codec_id;
    const int profile = std::strstr(id, "MAIN") ? 1 : std::strstr(id, "LC") ? 2 : std::strstr(id, "SSR") ? 3 : 4;
    const int sri = rate_index(track.audio.samplerate);
    out[0] = static_cast<uint8_t>(profile << 3 | ((sri & 0xE) >> 1));
    out[1] = static_cast<uint8_t>((sri & 0x1) << 7 | (track.audio.channels & 0xF) << 3);
    *size = 2;
    if (std::strstr(id, "SBR")) {
        const int out_sri = rate_index(track.audio.out_samplerate);
        out[2] = 0x56;
        out[3] = 0xE5;
        out[4] = static_cast<uint8_t>(0x80 | (out_sri == 16 ? 0 : out_sri << 3));
        *size = 5;
    }
}

// The RealAudio fields of the private data (RealMedia ".ra4"/".ra5" audio
// header); false with a message when they are missing or would make the
// de-interleaving leave its buffer.
bool real_audio_params(MxFormatContext *s, MatroskaTrack &track, enum MxCodecID codec_id, int *flavor)
{
    constexpr int kFieldsEnd = 46;
    const uint8_t *p = track.codec_priv.data;
    if (track.codec_priv.size < kFieldsEnd) {
        mx_log(s, MX_LOG_ERROR, "Track %" PRIu64 ": RealAudio private data too short (%d bytes)\n", track.num,
               track.codec_priv.size);
        return false;
    }
    *flavor = static_cast<int>(MX_RB16(p + 22));
    const uint32_t coded = MX_RB32(p + 24);
    const int h = static_cast<int>(MX_RB16(p + 40));
    const int w = static_cast<int>(MX_RB16(p + 42));
    int sps = static_cast<int>(MX_RB16(p + 44));
    if (codec_id == MX_CODEC_ID_SIPR && *flavor >= 0 && *flavor <= 3) {
        static constexpr int kSiprSizes[] = {29, 19, 37, 20};
        sps = kSiprSizes[*flavor];
    }
    const int64_t buf_size = static_cast<int64_t>(h) * w;
    bool ok = h > 0 && w > 0 && coded <= INT_MAX && buf_size <= INT_MAX;
    if (ok) {
        switch (codec_id) {
        case MX_CODEC_ID_REAL_288:
            // Buffer offsets y * c + 2 * x * w, c bytes each, x < h / 2, y < h.
            ok = coded > 0 && (h < 2 || static_cast<int64_t>(h - 1) * coded + 2LL * (h / 2 - 1) * w +
                                                static_cast<int64_t>(coded) <= buf_size);
            break;
        case MX_CODEC_ID_SIPR:
            ok = sps > 0 && buf_size >= 48;
            break;
        default: // cook, atrac3: s * (h * x + ((h + 1) / 2) * (y & 1) + (y >> 1)) + s
            ok = sps > 0 && w >= sps && [&] {
                const int64_t x = w / sps - 1;
                for (int64_t y = std::max(0, h - 2); y < h; y++)
                    if (static_cast<int64_t>(sps) * (h * x + ((h + 1) / 2) * (y & 1) + (y >> 1)) + sps > buf_size)
                        return false;
                return true;
            }();
            break;
        }
    }
    if (!ok || (codec_id != MX_CODEC_ID_REAL_288 && track.codec_priv.size < 78)) {
        mx_log(s, MX_LOG_ERROR, "Track %" PRIu64 ": invalid RealAudio parameters\n", track.num);
        return false;
    }
    track.audio.coded_framesize = static_cast<int>(coded);
    track.audio.sub_packet_h = h;
    track.audio.frame_size = w;
    track.audio.sub_packet_size = sps;
    return true;
}

int matroska_read_tracks(MatroskaDemuxContext *m)
{
    MxFormatContext *s = m->ctx;
    const auto tracks = list_span<MatroskaTrack>(m->tracks);
    for (size_t i = 0; i < tracks.size(); i++) {
        MatroskaTrack &track = tracks[i];
        if (track.type != MATROSKA_TRACK_TYPE_VIDEO && track.type != MATROSKA_TRACK_TYPE_AUDIO &&
            track.type != MATROSKA_TRACK_TYPE_SUBTITLE) {
            mx_log(s, MX_LOG_INFO, "Unknown or unsupported track type %" PRIu64 "\n", track.type);
            continue;
        }
        if (!track.codec_id)
            continue;

        track.video.frame_rate = finite_in_range(track.video.frame_rate, 1e9);
        track.audio.samplerate = finite_in_range(track.audio.samplerate, INT_MAX);
        if (!track.audio.samplerate)
            track.audio.samplerate = 8000.0; // the element's default
        track.audio.out_samplerate = finite_in_range(track.audio.out_samplerate, INT_MAX);
        if (track.type == MATROSKA_TRACK_TYPE_VIDEO) {
            // A frame period that no 64-bit count holds counts as absent.
            const double period = track.video.frame_rate > 0 ? 1e9 / track.video.frame_rate : 0.0;
            if (!track.default_duration && period >= 1 && period < 1.8e19)
                track.default_duration = static_cast<uint64_t>(period);
            if (!track.video.display_width)
                track.video.display_width = track.video.pixel_width;
            if (!track.video.display_height)
                track.video.display_height = track.video.pixel_height;
        } else if (track.type == MATROSKA_TRACK_TYPE_AUDIO) {
            if (!track.audio.out_samplerate)
                track.audio.out_samplerate = track.audio.samplerate;
        }
        uint32_t fourcc = 0;
        if (track.type == MATROSKA_TRACK_TYPE_VIDEO && track.video.color_space.size == 4)
            fourcc = MX_RL32(track.video.color_space.data);

        if (track.encodings.nb_elem > 1) {
            mx_log(s, MX_LOG_ERROR, "Multiple combined encodings not supported");
        } else if (track.encodings.nb_elem == 1) {
            MatroskaTrackEncoding &enc = list_elems<MatroskaTrackEncoding>(track.encodings)[0];
            if (enc.type || (enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_ZLIB &&
                             enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_BZLIB &&
                             enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_LZO &&
                             enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP)) {
                enc.scope = 0;
                mx_log(s, MX_LOG_ERROR, "Unsupported encoding type");
            } else if (track.codec_priv.size && (enc.scope & 2)) {
                uint8_t *codec_priv = track.codec_priv.data;
                int size = track.codec_priv.size;
                const int offset = matroska_decode_buffer(&track.codec_priv.data, &track.codec_priv.size, &track);
                if (offset < 0) {
                    track.codec_priv.data = nullptr;
                    track.codec_priv.size = 0;
                    mx_log(s, MX_LOG_ERROR, "Failed to decode codec private data\n");
                } else if (offset > 0) {
                    const EbmlBin &settings = enc.compression.settings;
                    auto *joined = static_cast<uint8_t *>(
                        mx_mallocz(static_cast<size_t>(size) + offset + MX_INPUT_BUFFER_PADDING_SIZE));
                    if (!joined)
                        return MXERROR(ENOMEM);
                    std::memcpy(joined, settings.data, static_cast<size_t>(offset));
                    std::memcpy(joined + offset, codec_priv, static_cast<size_t>(size));
                    track.codec_priv.data = joined;
                    track.codec_priv.size = size + offset;
                    size = 0; // codec_priv is freed below
                } else {
                    // The decoded private data needs the padding of every
                    // binary element.
                    auto *padded = static_cast<uint8_t *>(mx_mallocz(
                        static_cast<size_t>(track.codec_priv.size) + MX_INPUT_BUFFER_PADDING_SIZE));
                    if (!padded) {
                        mx_free(track.codec_priv.data);
                        track.codec_priv.data = codec_priv;
                        track.codec_priv.size = size;
                        return MXERROR(ENOMEM);
                    }
                    std::memcpy(padded, track.codec_priv.data, static_cast<size_t>(track.codec_priv.size));
                    mx_free(track.codec_priv.data);
                    track.codec_priv.data = padded;
                }
                if (codec_priv != track.codec_priv.data)
                    mx_free(codec_priv);
            }
        }

        enum MxCodecID codec_id = MX_CODEC_ID_NONE;
        for (int j = 0; kv_matroska_codec_tags[j].id != MX_CODEC_ID_NONE; j++) {
            const char *tag = kv_matroska_codec_tags[j].str;
            if (!std::strncmp(tag, track.codec_id, std::strlen(tag))) {
                codec_id = kv_matroska_codec_tags[j].id;
                break;
            }
        }

        // Checked before the stream exists, so that a track whose
        // parameters would break the de-interleaving gets none.
        const bool real_audio = track.type == MATROSKA_TRACK_TYPE_AUDIO && track.codec_priv.size &&
                                (codec_id == MX_CODEC_ID_COOK || codec_id == MX_CODEC_ID_ATRAC3 ||
                                 codec_id == MX_CODEC_ID_SIPR || codec_id == MX_CODEC_ID_REAL_288);
        int flavor = 0;
        if (real_audio && !real_audio_params(s, track, codec_id, &flavor))
            continue;
        const bool real_video = codec_id == MX_CODEC_ID_RV10 || codec_id == MX_CODEC_ID_RV20 ||
                                codec_id == MX_CODEC_ID_RV30 || codec_id == MX_CODEC_ID_RV40;
        if (real_video && track.codec_priv.size && track.codec_priv.size < 26) {
            mx_log(s, MX_LOG_ERROR, "Track %" PRIu64 ": RealVideo private data too short (%d bytes)\n", track.num,
                   track.codec_priv.size);
            continue;
        }

        MxStream *st = track.stream = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        int extradata_offset = 0;
        uint8_t extradata[30] = {};
        int extradata_size = 0;
        const uint8_t *priv = track.codec_priv.data;

        if (!std::strcmp(track.codec_id, "V_MS/VFW/FOURCC") && track.codec_priv.size >= 40) {
            track.ms_compat = 1;
            fourcc = MX_RL32(priv + 16);
            codec_id = kv_codec_get_id(kv_codec_bmp_tags, fourcc);
            extradata_offset = 40;
        } else if (!std::strcmp(track.codec_id, "A_MS/ACM") && track.codec_priv.size >= 14) {
            const int ret = kv::riff::parse_wave_format(
                std::span<const uint8_t>(priv, static_cast<size_t>(track.codec_priv.size)), st->codec, s);
            if (ret < 0)
                return ret;
            codec_id = st->codec->codec_id;
            extradata_offset = std::min(track.codec_priv.size, 18);
        } else if (!std::strcmp(track.codec_id, "V_QUICKTIME") && track.codec_priv.size >= 86) {
            fourcc = MX_RL32(priv);
            codec_id = kv_codec_get_id(kv_codec_movvideo_tags, fourcc);
        } else if (codec_id == MX_CODEC_ID_PCM_S16LE) {
            switch (track.audio.bitdepth) {
            case 8: codec_id = MX_CODEC_ID_PCM_U8; break;
            case 24: codec_id = MX_CODEC_ID_PCM_S24LE; break;
            case 32: codec_id = MX_CODEC_ID_PCM_S32LE; break;
            default: break;
            }
        } else if (codec_id == MX_CODEC_ID_PCM_S16BE) {
            switch (track.audio.bitdepth) {
            case 8: codec_id = MX_CODEC_ID_PCM_U8; break;
            case 24: codec_id = MX_CODEC_ID_PCM_S24BE; break;
            case 32: codec_id = MX_CODEC_ID_PCM_S32BE; break;
            default: break;
            }
        } else if (codec_id == MX_CODEC_ID_PCM_F32LE && track.audio.bitdepth == 64) {
            codec_id = MX_CODEC_ID_PCM_F64LE;
        } else if (codec_id == MX_CODEC_ID_AAC && !track.codec_priv.size) {
            aac_config(track, extradata, &extradata_size);
        } else if (codec_id == MX_CODEC_ID_TTA) {
            std::memcpy(extradata, "TTA1", 4);
            MX_WL16(extradata + 4, 1);
            MX_WL16(extradata + 6, static_cast<unsigned>(track.audio.channels));
            MX_WL16(extradata + 8, static_cast<unsigned>(track.audio.bitdepth));
            MX_WL32(extradata + 10, static_cast<uint32_t>(track.audio.out_samplerate));
            const double samples = s->duration > 0 ? static_cast<double>(s->duration) / MX_TIME_BASE *
                                                         track.audio.out_samplerate
                                                   : 0.0;
            MX_WL32(extradata + 14, samples > 0 && samples < 4294967296.0 ? static_cast<uint32_t>(samples) : 0);
            extradata_size = 30;
        } else if (codec_id == MX_CODEC_ID_REAL_144) {
            track.audio.out_samplerate = 8000;
            track.audio.channels = 1;
        } else if (real_audio) {
            if (codec_id == MX_CODEC_ID_REAL_288) {
                st->codec->block_align = track.audio.coded_framesize;
                track.codec_priv.size = 0;
            } else {
                if (codec_id == MX_CODEC_ID_SIPR && flavor <= 3) {
                    static constexpr int kSiprBitRates[] = {6504, 8496, 5000, 16000};
                    st->codec->bit_rate = kSiprBitRates[flavor];
                }
                st->codec->block_align = track.audio.sub_packet_size;
                extradata_offset = 78;
            }
            track.audio.buf = static_cast<uint8_t *>(
                mx_mallocz(static_cast<size_t>(track.audio.frame_size) * track.audio.sub_packet_h));
            if (!track.audio.buf)
                return MXERROR(ENOMEM);
        } else if (real_video && track.codec_priv.size) {
            extradata_offset = 26;
        }
        track.codec_priv.size -= extradata_offset;

        if (codec_id == MX_CODEC_ID_NONE)
            mx_log(s, MX_LOG_INFO, "Unknown/unsupported CodecID %s.\n", track.codec_id);

        const double track_scale = finite_in_range(track.time_scale, 1e9);
        if (track_scale < 0.01 || track_scale * static_cast<double>(m->time_scale) > 9e18)
            track.time_scale = 1.0;
        else
            track.time_scale = track_scale;
        int tb_num = 0, tb_den = 0;
        // A hostile TimecodeScale may still exceed every 64-bit tick count.
        const double tick_ns = std::min(track.time_scale * static_cast<double>(m->time_scale), 9e18);
        mx_reduce(&tb_num, &tb_den, static_cast<int64_t>(tick_ns), 1000000000, INT_MAX);
        mx_set_pts_info(st, 64, static_cast<unsigned>(std::max(tb_num, 1)), static_cast<unsigned>(std::max(tb_den, 1)));

        st->codec->codec_id = codec_id;
        st->start_time = 0;
        if (track.language && std::strcmp(track.language, "und"))
            mx_dict_set(&st->metadata, "language", track.language, 0);
        mx_dict_set(&st->metadata, "title", track.name, 0);
        if (track.flag_default)
            st->disposition |= MX_DISPOSITION_DEFAULT;
        if (track.flag_forced)
            st->disposition |= MX_DISPOSITION_FORCED;

        if (!st->codec->extradata) {
            const uint8_t *src = nullptr;
            int size = 0;
            if (extradata_size) {
                src = extradata;
                size = extradata_size;
            } else if (track.codec_priv.data && track.codec_priv.size > 0) {
                src = track.codec_priv.data + extradata_offset;
                size = track.codec_priv.size;
            }
            if (src) {
                st->codec->extradata = static_cast<uint8_t *>(
                    mx_mallocz(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE));
                if (!st->codec->extradata)
                    return MXERROR(ENOMEM);
                std::memcpy(st->codec->extradata, src, static_cast<size_t>(size));
                st->codec->extradata_size = size;
            }
        }

        if (track.type == MATROSKA_TRACK_TYPE_VIDEO) {
            st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
            st->codec->codec_tag = fourcc;
            st->codec->width = static_cast<int>(std::min<uint64_t>(track.video.pixel_width, INT_MAX));
            st->codec->height = static_cast<int>(std::min<uint64_t>(track.video.pixel_height, INT_MAX));
            if (track.video.pixel_width && track.video.display_height &&
                track.video.pixel_height <= INT32_MAX && track.video.display_width <= INT32_MAX &&
                track.video.pixel_width <= INT32_MAX && track.video.display_height <= INT32_MAX)
                mx_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den,
                          static_cast<int64_t>(track.video.pixel_height * track.video.display_width),
                          static_cast<int64_t>(track.video.pixel_width * track.video.display_height), 255);
            // The codec context carries it too, as decoders and stream copy read it there.
            st->codec->sample_aspect_ratio = st->sample_aspect_ratio;
            st->need_parsing = MXSTREAM_PARSE_HEADERS;
            if (track.default_duration) {
                mx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, 1000000000,
                          static_cast<int64_t>(std::min<uint64_t>(track.default_duration, INT64_MAX)), 30000);
                st->avg_frame_rate = st->r_frame_rate;
            }
            if (track.video.stereo_mode && track.video.stereo_mode < MATROSKA_STEREO_MODE_COUNT)
                mx_dict_set(&st->metadata, "stereo_mode", kv_matroska_stereo_modes[track.video.stereo_mode], 0);
            for (const MatroskaTrackPlane &plane : list_span<MatroskaTrackPlane>(track.operation.combine_planes)) {
                static constexpr const char *kPlaneNames[] = {"left", "right", "background"};
                if (plane.uid >= (1ULL << 32) || plane.type > 2)
                    continue;
                char text[32];
                std::snprintf(text, sizeof(text), "%s_%d", kPlaneNames[plane.type], static_cast<int>(i));
                for (const MatroskaTrack &other : tracks)
                    if (other.uid == plane.uid && other.stream)
                        mx_dict_set(&other.stream->metadata, "stereo_mode", text, 0);
            }
        } else if (track.type == MATROSKA_TRACK_TYPE_AUDIO) {
            st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
            st->codec->sample_rate = static_cast<int>(track.audio.out_samplerate);
            st->codec->channels = static_cast<int>(std::min<uint64_t>(track.audio.channels, INT_MAX));
            if (track.audio.bitdepth && track.audio.bitdepth <= 64)
                st->codec->bits_per_coded_sample = static_cast<int>(track.audio.bitdepth);
            if (st->codec->codec_id != MX_CODEC_ID_AAC)
                st->need_parsing = MXSTREAM_PARSE_HEADERS;
        } else {
            st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
            if (st->codec->codec_id == MX_CODEC_ID_SSA)
                m->contains_ssa = 1;
        }
    }
    return 0;
}

int read_attachments(MatroskaDemuxContext *m)
{
    MxFormatContext *s = m->ctx;
    for (MatroskaAttachment &a : list_span<MatroskaAttachment>(m->attachments)) {
        if (!a.filename || !a.mime || a.bin.size <= 0) {
            mx_log(s, MX_LOG_ERROR, "incomplete attachment\n");
            continue;
        }
        MxStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            break;
        mx_dict_set(&st->metadata, "filename", a.filename, 0);
        mx_dict_set(&st->metadata, "mimetype", a.mime, 0);
        st->codec->codec_id = MX_CODEC_ID_NONE;
        st->codec->codec_type = MXMEDIA_TYPE_ATTACHMENT;
        st->codec->extradata =
            static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(a.bin.size) + MX_INPUT_BUFFER_PADDING_SIZE));
        if (!st->codec->extradata)
            break;
        st->codec->extradata_size = a.bin.size;
        std::memcpy(st->codec->extradata, a.bin.data, static_cast<size_t>(a.bin.size));
        for (int j = 0; kv_matroska_mime_tags[j].id != MX_CODEC_ID_NONE; j++) {
            const char *mime = kv_matroska_mime_tags[j].str;
            if (!std::strncmp(mime, a.mime, std::strlen(mime))) {
                st->codec->codec_id = kv_matroska_mime_tags[j].id;
                break;
            }
        }
        a.stream = st;
    }
    return 0;
}

void read_chapters(MatroskaDemuxContext *m)
{
    uint64_t max_start = 0;
    bool added = false;
    for (MatroskaChapter &c : list_span<MatroskaChapter>(m->chapters)) {
        if (c.start == kNoTimecode || !c.uid || (added && c.start <= max_start))
            continue;
        c.chapter = mx_new_chapter(m->ctx, static_cast<int>(static_cast<uint32_t>(c.uid)), MxRational{1, 1000000000},
                                   static_cast<int64_t>(c.start), static_cast<int64_t>(c.end), c.title);
        if (c.chapter)
            mx_dict_set(&c.chapter->metadata, "title", c.title, 0);
        max_start = c.start;
        added = true;
    }
}

int matroska_read_close(MxFormatContext *s);

int matroska_read_header(MxFormatContext *s)
{
    auto *m = static_cast<MatroskaDemuxContext *>(s->priv_data);
    MxIOContext *pb = s->pb;
    m->ctx = s;
    m->queue = new (std::nothrow) MatroskaQueue;
    if (!m->queue)
        return MXERROR(ENOMEM);

    // The EBML header
    Ebml ebml{};
    int res = ebml_parse(m, kEbml, &ebml);
    if (res < 0) {
        ebml_free(kEbmlHeader, &ebml);
        matroska_read_close(s);
        return res;
    }
    if (ebml.version > 1 || ebml.max_size > 8 || ebml.id_length > 4 || !ebml.doctype || ebml.doctype_version > 3) {
        mx_log(s, MX_LOG_ERROR,
               "EBML header using unsupported features\n"
               "(EBML version %" PRIu64 ", doctype %s, doc version %" PRIu64 ")\n",
               ebml.version, ebml.doctype ? ebml.doctype : "(none)", ebml.doctype_version);
        ebml_free(kEbmlHeader, &ebml);
        matroska_read_close(s);
        return MXERROR_PATCHWELCOME;
    }
    if (ebml.doctype_version == 3)
        mx_log(s, MX_LOG_WARNING,
               "EBML header using unsupported features\n"
               "(EBML version %" PRIu64 ", doctype %s, doc version %" PRIu64 ")\n",
               ebml.version, ebml.doctype, ebml.doctype_version);
    if (std::strcmp(ebml.doctype, "matroska") && std::strcmp(ebml.doctype, "webm"))
        mx_log(s, MX_LOG_WARNING, "Unknown EBML doctype '%s'\n", ebml.doctype);
    ebml_free(kEbmlHeader, &ebml);

    // The segment's header elements, up to its first Cluster.
    int64_t pos = mxio_tell(pb);
    res = ebml_parse(m, kMatroskaSegments, m);
    while (res != 1) {
        // The search goes on from where the parse stopped: from where it
        // began, the elements already read would be read again (a second
        // copy of every track) and payload bytes taken for identifiers.
        res = matroska_resync(m, std::max(pos, mxio_tell(pb) - 1));
        if (res < 0) {
            matroska_read_close(s);
            return res;
        }
        pos = mxio_tell(pb);
        res = ebml_parse(m, kMatroskaSegment, m);
    }
    execute_seekhead(m);

    if (!m->time_scale)
        m->time_scale = 1000000;
    m->duration = finite_in_range(m->duration, 9e18);
    if (m->duration) {
        const double us = m->duration * static_cast<double>(m->time_scale) * 1000 / MX_TIME_BASE;
        if (us < 9e18)
            s->duration = static_cast<int64_t>(us);
    }
    mx_dict_set(&s->metadata, "title", m->title, 0);
    if (m->date_utc.size == 8) {
        // Nanoseconds since 2001-01-01T00:00:00 UTC.
        const int64_t ns = static_cast<int64_t>(MX_RB64(m->date_utc.data));
        const time_t secs = static_cast<time_t>(ns / 1000000000 + 978307200);
        struct tm tm_utc{};
        char text[32];
        if (gmtime_r(&secs, &tm_utc) && std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm_utc))
            mx_dict_set(&s->metadata, "creation_time", text, 0);
    }

    res = matroska_read_tracks(m);
    if (res >= 0)
        res = read_attachments(m);
    if (res < 0) {
        matroska_read_close(s);
        return res;
    }
    read_chapters(m);
    add_index_entries(m);
    convert_tags(m);
    return 0;
}

// ---------------------------------------------------------------------------
// Blocks to packets.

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

int parse_block(MatroskaDemuxContext *m, const uint8_t *block, int block_size, int64_t pos, uint64_t cluster_time,
                uint64_t block_duration, int is_keyframe, int64_t cluster_pos)
{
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

    uint64_t timecode = kNoTimecode;
    if (cluster_time <= static_cast<uint64_t>(INT64_MAX) - INT16_MAX &&
        (block_time >= 0 || cluster_time >= static_cast<uint64_t>(-block_time))) {
        timecode = cluster_time + static_cast<uint64_t>(static_cast<int64_t>(block_time));
        if (track->type != MATROSKA_TRACK_TYPE_SUBTITLE || timecode >= track->end_timecode) {
            if (is_keyframe)
                mx_add_index_entry(st, cluster_pos, static_cast<int64_t>(timecode), 0, 0, MXINDEX_KEYFRAME);
        } else {
            is_keyframe = 0;
        }
        const uint64_t end = timecode + block_duration < timecode ? UINT64_MAX : timecode + block_duration;
        track->end_timecode = std::max(track->end_timecode, end);
    }

    if (m->skip_to_keyframe && track->type != MATROSKA_TRACK_TYPE_SUBTITLE) {
        if (timecode < m->skip_to_timecode)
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
                if (static_cast<int64_t>(pkt_size) + offset > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE ||
                    mx_new_packet(&pkt, pkt_size + offset) < 0) {
                    if (pkt_data != lace)
                        mx_free(pkt_data);
                    return MXERROR(ENOMEM);
                }
                if (offset)
                    std::memcpy(pkt.data, encodings[0].compression.settings.data, static_cast<size_t>(offset));
                std::memcpy(pkt.data + offset, pkt_data, static_cast<size_t>(pkt_size));
                if (pkt_data != lace)
                    mx_free(pkt_data);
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
        const auto *blocks = list_elems<MatroskaBlock>(m->current_cluster.blocks);
        m->current_cluster_num_blocks = m->current_cluster.blocks.nb_elem;
        const MatroskaBlock &b = blocks[m->current_cluster.blocks.nb_elem - 1];
        if (b.bin.size > 0 && b.bin.data) {
            const int is_keyframe = b.non_simple ? !b.reference : -1;
            res = parse_block(m, b.bin.data, b.bin.size, b.bin.pos, m->current_cluster.timecode, b.duration,
                              is_keyframe, m->current_cluster_pos);
        }
    }
    return res;
}

int parse_cluster(MatroskaDemuxContext *m)
{
    if (!m->contains_ssa)
        return parse_cluster_incremental(m);
    MatroskaCluster cluster{};
    const int64_t pos = mxio_tell(m->ctx->pb) - (m->current_id ? 4 : 0);
    int res = ebml_parse(m, kMatroskaClusters, &cluster);
    for (const MatroskaBlock &b : list_span<MatroskaBlock>(cluster.blocks)) {
        if (b.bin.size > 0 && b.bin.data) {
            const int is_keyframe = b.non_simple ? !b.reference : -1;
            res = parse_block(m, b.bin.data, b.bin.size, b.bin.pos, cluster.timecode, b.duration, is_keyframe, pos);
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

int matroska_read_seek(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    auto *m = static_cast<MatroskaDemuxContext *>(s->priv_data);
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return -1;
    MxStream *st = s->streams[stream_index];

    if (m->cues_parsing_deferred > 0) {
        m->cues_parsing_deferred = 0;
        parse_cues(m);
    }

    int index = -1;
    if (st->nb_index_entries) {
        timestamp = std::max(timestamp, st->index_entries[0].timestamp);
        index = mx_index_search_timestamp(st, timestamp, flags);
        if (index < 0) {
            mxio_seek(s->pb, st->index_entries[st->nb_index_entries - 1].pos, SEEK_SET);
            m->current_id = 0;
            while ((index = mx_index_search_timestamp(st, timestamp, flags)) < 0) {
                queue_clear(m);
                if (parse_cluster(m) < 0)
                    break;
            }
        }
    }
    queue_clear(m);
    if (index >= 0 && !(m->cues_parsing_deferred < 0 && index == st->nb_index_entries - 1)) {
        const MxIndexEntry &entry = st->index_entries[index];
        int64_t seek_pos = entry.pos;
        for (MatroskaTrack &t : list_span<MatroskaTrack>(m->tracks)) {
            t.audio.pkt_cnt = 0;
            t.audio.sub_packet_cnt = 0;
            t.audio.buf_timecode = kNoTimecode;
            t.end_timecode = 0;
            if (t.type != MATROSKA_TRACK_TYPE_SUBTITLE || !t.stream)
                continue;
            // Subtitles that started up to 30 s before the target and are
            // still on screen are read from where they start.
            const int sub = mx_index_search_timestamp(t.stream, entry.timestamp, MXSEEK_FLAG_BACKWARD);
            if (sub >= 0) {
                const MxIndexEntry &se = t.stream->index_entries[sub];
                if (se.pos < seek_pos &&
                    entry.timestamp - se.timestamp < static_cast<int64_t>(30000000000ULL / m->time_scale))
                    seek_pos = se.pos;
            }
        }
        mxio_seek(s->pb, seek_pos, SEEK_SET);
        m->current_id = 0;
        st->skip_to_keyframe = m->skip_to_keyframe = !(flags & MXSEEK_FLAG_ANY);
        m->skip_to_timecode = static_cast<uint64_t>(entry.timestamp);
        m->done = 0;
        m->num_levels = 0;
        kv_update_cur_dts(s, st, entry.timestamp);
        return 0;
    }
    m->current_id = 0;
    st->skip_to_keyframe = m->skip_to_keyframe = 0;
    m->done = 0;
    m->num_levels = 0;
    return -1;
}

int matroska_read_close(MxFormatContext *s)
{
    auto *m = static_cast<MatroskaDemuxContext *>(s->priv_data);
    queue_clear(m);
    delete m->queue;
    m->queue = nullptr;
    for (MatroskaTrack &t : list_span<MatroskaTrack>(m->tracks))
        mx_freep(&t.audio.buf);
    ebml_free(kMatroskaCluster, &m->current_cluster);
    ebml_free(kMatroskaSegment, m);
    return 0;
}

} // namespace

extern constinit const MxInputFormat kv_matroska_demuxer = {
    .name = "matroska,webm",
    .long_name = "Matroska/WebM file format",
    .flags = 0,
    .extensions = nullptr,
    .codec_tag = nullptr,
    .priv_class = nullptr,
    .priv_data_size = sizeof(MatroskaDemuxContext),
    .read_probe = matroska_probe,
    .read_header = matroska_read_header,
    .read_packet = matroska_read_packet,
    .read_close = matroska_read_close,
    .read_seek = matroska_read_seek,
};
