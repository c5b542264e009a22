// Matroska and WebM demuxer. A table-driven EBML reader fills plain records
// from the syntax tables (the Matroska element table, RFC 9559); the
// records then become streams, attachments, chapters, tags and a seek index,
// and the blocks of the clusters become packets, one block per call: laces
// split, content compression undone and RealAudio de-interleaved. This file
// reads the header and holds the format record.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "libmxformat/demux_internal.h"
#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/matroska/matroskadec_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace kv::mkvdemux {
namespace {

// Writes the list into metadata, with nested tags under their parent's key joined by a slash. A
// tag is stored under its plain key when it is the default or has no language ("und" counts as
// none), and under key-language when it has one. A default tag TITLE in "eng" below the prefix
// ALBUM thus gives both "ALBUM/TITLE" and "ALBUM/TITLE-eng", and its sub-tags are walked once for
// each of the two keys.
void convert_tag(MxFormatContext *s, const EbmlList *list, MxDictionary **metadata, const char *prefix)
{
    for (const MatroskaTag &tag : list_span<MatroskaTag>(*list)) {
        const char *lang = tag.lang && std::strcmp(tag.lang, "und") ? tag.lang : nullptr;
        if (!tag.name) {
            mx_log(s, MX_LOG_WARNING, "Skipping invalid tag with no TagName.\n");
            continue;
        }
        std::string key = prefix ? std::string(prefix) + "/" + tag.name : std::string(tag.name);
        // The shortened key also becomes the prefix of the nested tags, so keys stay bounded at
        // any depth. Names that differ only after byte 1023 share one key.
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
            // A key that already filled 1023 bytes loses its whole language suffix here and equals
            // the plain key again.
            if (key.size() > 1023)
                key.resize(1023);
            mx_dict_set(metadata, key.c_str(), tag.string, 0);
            if (tag.sub.nb_elem)
                convert_tag(s, &tag.sub, metadata, key.c_str());
        }
    }
    kv_metadata_conv(metadata, nullptr, kv_matroska_metadata_conv);
}

// Each group of tags goes to one kind of target, tested in the order attachment, chapter, track; a
// uid of zero means that kind is not named. With no uid at all the tags describe the whole file. A
// uid that matches nothing drops the group. Needs the stream and chapter pointers set by the
// earlier steps of matroska_read_header.
void convert_tags(MatroskaDemuxContext *m)
{
    MxFormatContext *s = m->ctx;
    for (const MatroskaTags &tags : list_span<MatroskaTags>(m->tags)) {
        const MatroskaTagTarget &target = tags.target;
        if (target.attachuid) {
            // The search does not stop at a match, so entries that share a uid all receive the
            // tags.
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
            // Only here does the target type serve as a prefix: type "ALBUM" turns TITLE into
            // "ALBUM/TITLE", a null type leaves it bare.
            convert_tag(s, &tags.tag, &s->metadata, target.type);
        }
    }
}

// Makes one stream for each complete attachment. Running out of memory ends the loop but still
// returns 0, so the file opens with the attachments made so far.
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
        // The zeroed padding lies behind the payload and is not counted in extradata_size. The
        // size is widened before the addition so that the sum cannot overflow an int.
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

// Keeps only chapters that start later than the last one kept: starts of 0, 10, 5, 20 yield 0, 10,
// 20. The added flag lets a first chapter at 0 through, which the comparison with max_start alone
// would refuse.
void read_chapters(MatroskaDemuxContext *m)
{
    uint64_t max_start = 0;
    bool added = false;
    for (MatroskaChapter &c : list_span<MatroskaChapter>(m->chapters)) {
        if (c.start == kNoTimecode || !c.uid || (added && c.start <= max_start))
            continue;
        // The time base of 1/1000000000 makes start and end nanoseconds. The id keeps just the low
        // 32 bits of the uid; convert_tags compares the full uid instead.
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
    // The private data is declared to the library only by its size, so the queue, which needs its
    // constructor run, is created separately and deleted in matroska_read_close.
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
    // A missing doctype must be refused here, because the comparisons below read the string.
    // Document version 3 passes, with a warning.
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
    // A result of 1 means a Cluster was reached; any other result, 0 included, sends the loop
    // below searching for the next element.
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
        // The search resumes inside the segment, hence the table of its children and not the one
        // that expects a Segment.
        res = ebml_parse(m, kMatroskaSegment, m);
    }
    execute_seekhead(m);

    // One million nanoseconds, so a tick is 1 ms. The default is also needed because parse_block
    // divides by time_scale.
    if (!m->time_scale)
        m->time_scale = 1000000;
    m->duration = finite_in_range(m->duration, 9e18);
    if (m->duration) {
        const double us = m->duration * static_cast<double>(m->time_scale) * 1000 / MX_TIME_BASE;
        // 9e18 lies below INT64_MAX, so the cast is defined; a longer duration is left unset.
        if (us < 9e18)
            s->duration = static_cast<int64_t>(us);
    }
    mx_dict_set(&s->metadata, "title", m->title, 0);
    if (m->date_utc.size == 8) {
        // Nanoseconds since 2001-01-01T00:00:00 UTC.
        const int64_t ns = static_cast<int64_t>(MX_RB64(m->date_utc.data));
        // 978307200 is the number of seconds from 1970 to 2001, so a stored 0 prints as 2001-01-01
        // 00:00:00.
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
    // Tags come last since they attach to the streams and chapters made before them.
    read_chapters(m);
    add_index_entries(m);
    convert_tags(m);
    return 0;
}

// Also runs when matroska_read_header fails, so it has to cope with a partly filled context;
// queue_clear accepts a null queue. The audio buffers are freed before the segment, whose release
// takes away the track list that leads to them.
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
} // namespace kv::mkvdemux

using namespace kv::mkvdemux;

// priv_data_size sets the size of the priv_data block that the callbacks cast to
// MatroskaDemuxContext.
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
