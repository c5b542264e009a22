/* The class of MxFormatContext with its option table, and the life of a
 * context and of its streams, programs and chapters. */
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/mux_internal.h"
#include "libmxformat/mxio_internal.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/rational.h"

// offsetof is only guaranteed to work on standard-layout types, and every OFF entry in the table
// below relies on it.
static_assert(std::is_standard_layout_v<MxFormatContext>, "options address the context by offset");

namespace {

namespace opt = kv::opt;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int D = MX_OPT_FLAG_DECODING_PARAM;

// The option table stores field offsets as int, while offsetof yields size_t.
#define OFF(field) static_cast<int>(offsetof(MxFormatContext, field))

// The last string of a flags entry names its unit, and the constants carrying the same unit are
// the names accepted for its bits. f_err_detect and err_detect write the same field, so their
// defaults must stay equal: both are applied when a context is set up. The empty entry at the end
// terminates the table and must stay last.
const MxOption kOptions[] = {
    opt::flags("mxioflags", nullptr, OFF(io_flags), 0, INT_MIN, INT_MAX, E|D, "mxioflags"),
    opt::constant("direct", "reduce buffering", MXIO_FLAG_DIRECT, D|E, "mxioflags"),
    opt::integer("probesize", "set probing size", OFF(probesize), 5000000, 32, INT_MAX, D),
    opt::integer("packetsize", "set packet size", OFF(packet_size), 0, 0, INT_MAX, E),
    opt::flags("fflags", nullptr, OFF(flags), 0, INT_MIN, INT_MAX, E|D, "fflags"),
    opt::constant("ignidx", "ignore index", MXFMT_FLAG_IGNIDX, D, "fflags"),
    opt::constant("genpts", "generate pts", MXFMT_FLAG_GENPTS, D, "fflags"),
    opt::constant("nofillin", "do not fill in missing values that can be exactly calculated", MXFMT_FLAG_NOFILLIN, D,
              "fflags"),
    opt::constant("noparse", "disable MxParsers, this needs nofillin too", MXFMT_FLAG_NOPARSE, D, "fflags"),
    opt::constant("igndts", "ignore dts", MXFMT_FLAG_IGNDTS, D, "fflags"),
    opt::constant("discardcorrupt", "discard corrupted frames", MXFMT_FLAG_DISCARD_CORRUPT, D, "fflags"),
    opt::constant("sortdts", "try to interleave outputted packets by dts", MXFMT_FLAG_SORT_DTS, D, "fflags"),
    opt::constant("keepside", "dont merge side data", MXFMT_FLAG_KEEP_SIDE_DATA, D, "fflags"),
    opt::constant("latm", "enable RTP MP4A-LATM payload", MXFMT_FLAG_MP4A_LATM, E, "fflags"),
    opt::integer("analyzeduration", "how many microseconds are analyzed to estimate duration",
            OFF(max_analyze_duration), 5000000, 0, INT_MAX, D),
    opt::binary("cryptokey", "decryption key", OFF(key), D),
    opt::integer("indexmem", "max memory used for timestamp index (per stream)", OFF(max_index_size), 1 << 20, 0,
            INT_MAX, D),
    opt::integer("rtbufsize", "max memory used for buffering real-time frames", OFF(max_picture_buffer), 3041280, 0,
            INT_MAX, D),
    opt::flags("fdebug", "print specific debug info", OFF(debug), 0, 0, INT_MAX, E|D, "fdebug"),
    opt::constant("ts", nullptr, MXFMT_DEBUG_TS, E|D, "fdebug"),
    opt::integer("max_delay", "maximum muxing or demuxing delay in microseconds", OFF(max_delay), -1, -1, INT_MAX, E|D),
    opt::integer("fpsprobesize", "number of frames used to probe fps", OFF(fps_probe_size), -1, -1, INT_MAX - 1, D),
    opt::integer("audio_preload", "microseconds by which audio packets should be interleaved earlier", OFF(audio_preload),
            0, 0, INT_MAX - 1, E),
    opt::integer("chunk_duration", "microseconds for each chunk", OFF(max_chunk_duration), 0, 0, INT_MAX - 1, E),
    opt::integer("chunk_size", "size in bytes for each chunk", OFF(max_chunk_size), 0, 0, INT_MAX - 1, E),
    opt::flags("f_err_detect", "set error detection flags (deprecated; use err_detect, save via mxconv)",
              OFF(error_recognition), 1, INT_MIN, INT_MAX, D, "err_detect"),
    opt::flags("err_detect", "set error detection flags", OFF(error_recognition), 1, INT_MIN, INT_MAX, D,
              "err_detect"),
    opt::constant("crccheck", "verify embedded CRCs", 1, D, "err_detect"),
    opt::constant("bitstream", "detect bitstream specification deviations", 2, D, "err_detect"),
    opt::constant("buffer", "detect improper bitstream length", 4, D, "err_detect"),
    opt::constant("explode", "abort decoding on minor error detection", 8, D, "err_detect"),
    opt::constant("careful", "consider things that violate the spec and have not been seen in the wild as errors",
              65536, D, "err_detect"),
    opt::constant("compliant", "consider all spec non compliancies as errors", 131072, D, "err_detect"),
    opt::constant("aggressive", "consider things that a sane encoder shouldnt do as an error", 262144, D,
              "err_detect"),
    {},
};

#undef OFF

// Gives the name shown for a context in log lines. Without a format it returns the text "NULL",
// not a null pointer, so the result can be printed directly.
const char *format_to_name(void *ptr)
{
    const auto *s = static_cast<const MxFormatContext *>(ptr);
    if (s->iformat)
        return s->iformat->name;
    if (s->oformat)
        return s->oformat->name;
    return "NULL";
}

// Class of the options held in priv_data, or null if the format has none or no format is set yet.
// The demuxer is looked at first, as in format_to_name.
const MxClass *format_priv_class(const MxFormatContext *s)
{
    if (s->iformat)
        return s->iformat->priv_class;
    if (s->oformat)
        return s->oformat->priv_class;
    return nullptr;
}

// Children: the format's private context, then the protocol instance under
// pb. Only a pb opened on a URL has a URLContext as its opaque; a caller's
// own pb may hold anything there.
void *format_child_next(void *obj, void *prev)
{
    auto *s = static_cast<MxFormatContext *>(obj);
    // A private context counts as a child only if its format declares a class; without one, option
    // code could not interpret the memory.
    void *priv = format_priv_class(s) && s->priv_data ? s->priv_data : nullptr;
    void *url = s->pb && s->pb->mx_class == &kvio_context_class ? s->pb->opaque : nullptr;
    // The walk goes from null to priv, then url, then null. If there is no private context it
    // starts at url, and the next call falls through to the final null.
    if (!prev)
        return priv ? priv : url;
    if (prev == priv)
        return url;
    return nullptr;
}

// Tells whether a format registered before f has the same private class. Without this check a
// registry with classes A, B, A would never be walked to its end: after B comes the second A, and
// looking up A finds the first one again, which leads back to B.
template <typename Format> bool class_seen_before(const Format *f, const Format *(*next)(const Format *))
{
    for (const Format *p = next(nullptr); p && p != f; p = next(p))
        if (p->priv_class == f->priv_class)
            return true;
    return false;
}

// The private classes of the registered demuxers, then of the muxers (each
// class once, at its first format, so that the walk ends), then the protocol
// class.
const MxClass *format_child_class_next(const MxClass *prev)
{
    // Set from the start when prev is null, so the first class is returned; otherwise it turns
    // true once prev has been passed, and the next class met is the answer. It carries over from
    // the demuxer loop to the muxer loop, so the last demuxer class leads on to the first muxer
    // class.
    bool found = !prev;
    for (const MxInputFormat *f = mx_iformat_next(nullptr); f; f = mx_iformat_next(f)) {
        if (!f->priv_class || class_seen_before(f, mx_iformat_next))
            continue;
        if (found)
            return f->priv_class;
        found = f->priv_class == prev;
    }
    for (const MxOutputFormat *f = mx_oformat_next(nullptr); f; f = mx_oformat_next(f)) {
        if (!f->priv_class || class_seen_before(f, mx_oformat_next))
            continue;
        if (found)
            return f->priv_class;
        found = f->priv_class == prev;
    }
    // found is still set here only if prev was the last format class or there was none at all.
    // When prev is the protocol class itself, nothing above matches it and the walk ends with
    // null.
    return found ? &kvurl_context_class : nullptr;
}

// A context with neither format set is reported as a muxer, which agrees with the static category
// in the class record.
MxClassCategory get_category(void *ptr)
{
    const auto *s = static_cast<const MxFormatContext *>(ptr);
    return s->iformat ? MX_CLASS_CATEGORY_DEMUXER : MX_CLASS_CATEGORY_MUXER;
}

// constinit makes this record a compile-time constant, so it can be used during static
// initialization of other files.
constinit const MxClass kFormatContextClass = {
    .class_name = "MxFormatContext",
    .item_name = format_to_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = 0,
    .parent_context_field = 0,
    .child_next = format_child_next,
    .child_class_next = format_child_class_next,
    .category = MX_CLASS_CATEGORY_MUXER,
    .get_category = get_category,
};

// Upper limit on streams per context. It also keeps the stream number within the int that
// st->index uses.
constexpr unsigned kMaxStreams = 0x1FFFFFFE;

// Makes room for one pointer beyond count. The caller stores the new element and raises its own
// counter afterwards, so on failure the array and the counter still agree. A larger array left
// behind by a later failure does no harm; the next call resizes it again.
template <typename T> bool grow_array(T ***array, unsigned count)
{
    void *p = mx_realloc(*array, (static_cast<size_t>(count) + 1) * sizeof(T *));
    if (!p)
        return false;
    *array = static_cast<T **>(p);
    return true;
}

// Frees a stream with everything it owns. The pointer in the context's array is left dangling, so
// this suits only the teardown of the whole context.
void free_stream(MxStream *st)
{
    mx_parser_close(st->parser);
    st->parser = nullptr;
    if (st->attached_pic.data)
        mx_free_packet(&st->attached_pic);
    mx_dict_free(&st->metadata);
    mx_freep(&st->index_entries);
    if (st->codec) {
        // The codec is closed while its context is still complete; only then are the buffers
        // hanging off it freed, and the context itself last.
        mxcodec_close(st->codec);
        mx_freep(&st->codec->extradata);
        mx_freep(&st->codec->subtitle_header);
        mx_freep(&st->codec);
    }
    mx_freep(&st->priv_data);
    mx_freep(&st->info);
    mx_freep(&st->probe_data.buf);
    mx_free(st);
}

} // namespace

extern "C" const MxClass *mxformat_get_class(void)
{
    return &kFormatContextClass;
}

extern "C" MxFormatContext *mxformat_alloc_context(void)
{
    auto *s = static_cast<MxFormatContext *>(mx_mallocz(sizeof(MxFormatContext)));
    if (!s)
        return nullptr;
    // Must come before the defaults are applied, because the option code finds the table through
    // this pointer.
    s->mx_class = &kFormatContextClass;
    mx_opt_set_defaults(s);
    // Zero would be a valid time, so unknown times need the explicit marker; the zeroed allocation
    // is not enough.
    s->start_time = MX_NOPTS_VALUE;
    s->duration = MX_NOPTS_VALUE;
    return s;
}

// Frees the context with its streams, programs, chapters and metadata; null is accepted. The order
// matters: steps that still look at the format or its private data run before priv_data is freed.
// s->pb is not closed here.
extern "C" void mxformat_free_context(MxFormatContext *s)
{
    if (!s)
        return;
    // A muxer's own state goes first: its private context is freed below.
    if (s->oformat && s->oformat->deinit && s->priv_data)
        s->oformat->deinit(s);
    // Releases the values that options allocated in the context itself, such as the binary
    // cryptokey.
    mx_opt_free(s);
    // Muxers' private options are freed too: their strings would leak.
    if (format_priv_class(s) && s->priv_data)
        mx_opt_free(s->priv_data);
    // An output freed without its trailer still holds interleaved packets.
    kv_interleave_free_queue(s);
    for (unsigned i = 0; i < s->nb_streams; i++)
        free_stream(s->streams[i]);
    // The test compares before it decrements, so three programs are visited as 2, 1, 0 and an
    // empty list is skipped, although i is unsigned.
    for (unsigned i = s->nb_programs; i-- > 0;) {
        mx_dict_free(&s->programs[i]->metadata);
        mx_freep(&s->programs[i]->stream_index);
        mx_freep(&s->programs[i]);
    }
    mx_freep(&s->programs);
    mx_freep(&s->priv_data);
    for (unsigned i = s->nb_chapters; i-- > 0;) {
        mx_dict_free(&s->chapters[i]->metadata);
        mx_freep(&s->chapters[i]);
    }
    mx_freep(&s->chapters);
    mx_dict_free(&s->metadata);
    mx_freep(&s->streams);
    mx_free(s);
}

// Appends a stream that the context owns; the returned pointer is not for the caller to free. c
// may be null, as it is from mx_new_stream. On failure the result is null and the stream list is
// unchanged.
extern "C" MxStream *mxformat_new_stream(MxFormatContext *s, const MxCodec *c)
{
    if (!s || s->nb_streams >= kMaxStreams)
        return nullptr;
    if (!grow_array(&s->streams, s->nb_streams))
        return nullptr;
    auto *st = static_cast<MxStream *>(mx_mallocz(sizeof(MxStream)));
    if (!st)
        return nullptr;
    st->info = static_cast<MxStreamInfo *>(mx_mallocz(sizeof(MxStreamInfo)));
    st->codec = mxcodec_alloc_context3(c);
    if (!st->info || !st->codec) {
        mx_free(st->info);
        mx_free(st->codec);
        mx_free(st);
        return nullptr;
    }
    st->info->last_dts = MX_NOPTS_VALUE;
    if (s->iformat)
        st->codec->bit_rate = 0; // a demuxer fills in what it knows
    // The index is the position in s->streams, unlike id, which the caller chooses. It is set
    // before mx_set_pts_info, whose log messages print it.
    st->index = static_cast<int>(s->nb_streams);
    st->start_time = MX_NOPTS_VALUE;
    st->duration = MX_NOPTS_VALUE;
    st->cur_dts = s->iformat ? RELATIVE_TS_BASE : 0;
    st->first_dts = MX_NOPTS_VALUE;
    st->probe_packets = MX_MAX_PROBE_PACKETS;
    st->last_IP_pts = MX_NOPTS_VALUE;
    st->reference_dts = MX_NOPTS_VALUE;
    // Every slot has to be marked empty, since a zero would pass for a real timestamp.
    for (int64_t &p : st->pts_buffer)
        p = MX_NOPTS_VALUE;
    // Zeroed memory would give 0/0; the denominator of 1 makes it a well-formed zero.
    st->sample_aspect_ratio = MxRational{0, 1};
    // free_stream decides by data whether there is a picture to free, so it must be null until one
    // is attached.
    mx_init_packet(&st->attached_pic);
    st->attached_pic.data = nullptr;
    st->attached_pic.size = 0;
    // Default clock of 90000 ticks per second with 33-bit timestamps, which wrap after 2^33 /
    // 90000, about 95443 seconds or 26.5 hours. Formats with another clock call mx_set_pts_info
    // again.
    mx_set_pts_info(st, 33, 1, 90000);
    // The stream becomes visible only here, fully initialized, so no earlier return can leave a
    // half-built entry in the list.
    s->streams[s->nb_streams++] = st;
    return st;
}

extern "C" MxStream *mx_new_stream(MxFormatContext *s, int id)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (st)
        st->id = id;
    return st;
}

// Sets the time base in lowest terms together with the timestamp width. 2/180000 is stored as
// 1/90000, and the debug message reports the common factor 2. A ratio that does not fit into int
// exactly is approximated with a warning.
extern "C" void mx_set_pts_info(MxStream *st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den)
{
    if (!st)
        return;
    MxRational q{};
    if (mx_reduce(&q.num, &q.den, pts_num, pts_den, INT_MAX)) {
        if (q.num != static_cast<int64_t>(pts_num))
            mx_log(nullptr, MX_LOG_DEBUG, "st:%d removing common factor %d from timebase\n", st->index,
                   q.num ? static_cast<int>(pts_num / static_cast<unsigned>(q.num)) : 0);
    } else {
        mx_log(nullptr, MX_LOG_WARNING, "st:%d has too large timebase, reducing\n", st->index);
    }
    // A zero on either side cannot serve as a time base. The previous time base and wrap width
    // both stay in force, and the caller learns of it only through the log.
    if (q.num <= 0 || q.den <= 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Ignoring attempt to set invalid timebase %d/%d for st:%d\n", q.num, q.den,
               st->index);
        return;
    }
    st->time_base = q;
    st->pts_wrap_bits = pts_wrap_bits;
}

// Returns the program with this id, creating it if needed, so repeated calls with one id yield the
// same object. The context owns it; null means no context or no memory.
extern "C" MxProgram *mx_new_program(MxFormatContext *s, int id)
{
    if (!s)
        return nullptr;
    MxProgram *program = nullptr;
    for (unsigned i = 0; i < s->nb_programs; i++)
        if (s->programs[i]->id == id)
            program = s->programs[i];
    if (!program) {
        if (!grow_array(&s->programs, s->nb_programs))
            return nullptr;
        program = static_cast<MxProgram *>(mx_mallocz(sizeof(MxProgram)));
        if (!program)
            return nullptr;
        program->discard = MXDISCARD_NONE;
        // Counted only once the allocation has succeeded, so the free loop never meets an unset
        // slot.
        s->programs[s->nb_programs++] = program;
    }
    program->id = id;
    return program;
}

// Adds a chapter, or updates the one that already has this id: title, time base and both times are
// then overwritten in place. start and end are in units of time_base. The context owns the result.
extern "C" MxChapter *mx_new_chapter(MxFormatContext *s, int id, MxRational time_base, int64_t start, int64_t end,
                                     const char *title)
{
    if (!s)
        return nullptr;
    MxChapter *chapter = nullptr;
    for (unsigned i = 0; i < s->nb_chapters; i++)
        if (s->chapters[i]->id == id)
            chapter = s->chapters[i];
    if (!chapter) {
        if (!grow_array(&s->chapters, s->nb_chapters))
            return nullptr;
        chapter = static_cast<MxChapter *>(mx_mallocz(sizeof(MxChapter)));
        if (!chapter)
            return nullptr;
        s->chapters[s->nb_chapters++] = chapter;
    }
    mx_dict_set(&chapter->metadata, "title", title, 0);
    chapter->id = id;
    chapter->time_base = time_base;
    chapter->start = start;
    chapter->end = end;
    return chapter;
}
