// The Matroska demuxer's records, its syntax tables and the operations its
// source files share: element parsing (matroskadec_parse.cpp), tracks to
// streams (matroskadec_tracks.cpp), blocks to packets (matroskadec_blocks.cpp),
// the seek head, cues and seeking (matroskadec_seek.cpp), and the header and
// the format record (matroskadec.cpp).
#ifndef LIBMXFORMAT_MATROSKA_MATROSKADEC_INTERNAL_H
#define LIBMXFORMAT_MATROSKA_MATROSKADEC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <type_traits>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/matroska/ebml_internal.h"
#include "libmxutil/mathematics.h"

namespace kv::mkvdemux {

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

extern const EbmlSyntax kEbml[];
extern const EbmlSyntax kEbmlHeader[];
extern const EbmlSyntax kMatroskaSegment[];
extern const EbmlSyntax kMatroskaSegments[];
extern const EbmlSyntax kMatroskaCluster[];
extern const EbmlSyntax kMatroskaClusters[];
extern const EbmlSyntax kMatroskaClusterIncremental[];
extern const EbmlSyntax kMatroskaClustersIncremental[];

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

// Element parsing (matroskadec_parse.cpp).

/** Parses one element against syntax into data: 0, 1 when a stop entry was
 * met (the identifier stays pending), or a negative error. */
int ebml_parse(MatroskaDemuxContext *m, const EbmlSyntax *syntax, void *data);
/** Closes the innermost level when it has ended; 1 when it did. */
int ebml_level_end(MatroskaDemuxContext *m);
/** Frees what parsing syntax into data allocated. */
void ebml_free(const EbmlSyntax *syntax, void *data);
int matroska_probe(MxProbeData *p);
/** Searches the next top-level identifier after last_pos; MXERROR_EOF and
 * the done flag at the end of the input. */
int matroska_resync(MatroskaDemuxContext *m, int64_t last_pos);

// Tracks (matroskadec_tracks.cpp).

/** The track of a TrackNumber, or null with "Invalid track number". */
MatroskaTrack *find_track_by_num(MatroskaDemuxContext *m, uint64_t num);
/** A float element as a value in (0, limit]; NaN, infinite, negative or too
 * large values count as absent (0). */
double finite_in_range(double v, double limit);
/** Turns the track records into streams. */
int matroska_read_tracks(MatroskaDemuxContext *m);

// Blocks (matroskadec_blocks.cpp).

/** Decodes *buf_size bytes at *buf into at most max_out bytes. Returns a
 * negative value on failure, else the number of header-stripping bytes to
 * put in front; real compression replaces *buf with a new block the caller
 * frees. */
int matroska_decode_buffer(uint8_t **buf, int *buf_size, const MatroskaTrack *track,
                           size_t max_out = kMaxDecodedSize);
void queue_clear(MatroskaDemuxContext *m);
/** Reads one block (one cluster when the file has SSA tracks) into the
 * packet queue. */
int parse_cluster(MatroskaDemuxContext *m);
int matroska_read_packet(MxFormatContext *s, MxPacket *pkt);

// Seek head, cues and seeking (matroskadec_seek.cpp).

/** Reads the header elements the seek head names after the first Cluster;
 * Cues are deferred to the first seek. */
void execute_seekhead(MatroskaDemuxContext *m);
/** Adds the cue points to the streams' indexes. */
void add_index_entries(MatroskaDemuxContext *m);
int matroska_read_seek(MxFormatContext *s, int stream_index, int64_t timestamp, int flags);

} // namespace kv::mkvdemux

#endif
