/* Human-readable descriptions of a format context and of packets. */
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/rational.h"
#include "libmxutil/url.h"

namespace kv {
namespace {

/* Where a dump goes: a file, or the log at one level. */
class Printer {
public:
    // The FILE stays the caller's: it is neither flushed nor closed here. A null f would send the
    // text to the log at the info level, so the exported functions that take a FILE test it first.
    Printer(FILE *f) : m_file(f) {}
    // m_file keeps its null default, and that alone is what makes operator() choose the log.
    Printer(void *ctx, int level) : m_ctx(ctx), m_level(level) {}

    // The format is argument 2 for the format check because the implicit object counts as argument
    // 1.
    void operator()(const char *fmt, ...) const MX_PRINTF_FMT(2, 3)
    {
        va_list vl;
        va_start(vl, fmt);
        if (m_file)
            vfprintf(m_file, fmt, vl);
        else
            mx_vlog(m_ctx, m_level, fmt, vl);
        va_end(vl);
    }

private:
    FILE *m_file = nullptr;
    void *m_ctx = nullptr;
    int m_level = MX_LOG_INFO;
};

void hex_dump(const Printer &print, const uint8_t *buf, int size)
{
    // One row per 16 bytes. A size of zero or less prints nothing and never touches buf.
    for (int i = 0; i < size; i += 16) {
        // The last row may be short: with size 20, the second row starts at i = 16 and has len 4.
        const int len = size - i > 16 ? 16 : size - i;
        print("%08x ", i);
        // Missing cells are padded to the same three columns as a printed byte, so the text column
        // of a short last row lines up with the rows above.
        for (int j = 0; j < 16; j++) {
            if (j < len)
                print(" %02x", buf[i + j]);
            else
                print("   ");
        }
        print(" ");
        for (int j = 0; j < len; j++) {
            // The bytes are unsigned, so c is 0 to 255. Anything outside the printable ASCII range
            // becomes a dot, which keeps control characters from breaking the layout.
            int c = buf[i + j];
            print("%c", c < ' ' || c > '~' ? '.' : c);
        }
        print("\n");
    }
}

void pkt_dump(const Printer &print, const MxPacket *pkt, int dump_payload, MxRational time_base)
{
    // Seconds per tick: with a time base of 1/90000, a dts of 180000 prints as 2.000.
    const double unit = mx_q2d(time_base);
    print("stream #%d:\n", pkt->stream_index);
    print("  keyframe=%d\n", (pkt->flags & MX_PKT_FLAG_KEY) != 0);
    print("  duration=%0.3f\n", pkt->duration * unit);
    print("  dts=");
    // The "no timestamp" marker is an ordinary integer, so it has to be caught before scaling or
    // it would print as a bogus time.
    if (pkt->dts == MX_NOPTS_VALUE)
        print("N/A");
    else
        print("%0.3f", static_cast<double>(pkt->dts) * unit);
    print("  pts=");
    if (pkt->pts == MX_NOPTS_VALUE)
        print("N/A");
    else
        print("%0.3f", static_cast<double>(pkt->pts) * unit);
    print("\n");
    print("  size=%d\n", pkt->size);
    if (dump_payload && pkt->data)
        hex_dump(print, pkt->data, pkt->size);
}

void dump_metadata(const MxDictionary *m, const char *indent)
{
    // The loop below skips "language", so a dictionary holding nothing else would leave a heading
    // with no rows under it.
    if (!m || !mx_dict_count(m) || (mx_dict_count(m) == 1 && mx_dict_get(m, "language", nullptr, 0)))
        return;
    mx_log(nullptr, MX_LOG_INFO, "%sMetadata:\n", indent);
    const MxDictionaryEntry *tag = nullptr;
    // Handing the previous entry back resumes the walk after it; a null tag starts it.
    while ((tag = mx_dict_get(m, "", tag, MX_DICT_IGNORE_SUFFIX))) {
        if (!strcmp("language", tag->key))
            continue;
        mx_log(nullptr, MX_LOG_INFO, "%s  %-16s: ", indent, tag->key);
        for (const char *p = tag->value; *p;) {
            /* Long lines go out in pieces; a line break starts a new
             * continuation line under the key. */
            const size_t len = strcspn(p, "\r\n");
            // A line of 600 characters goes out as pieces of 255, 255 and 90.
            const int piece = static_cast<int>(len > 255 ? 255 : len);
            if (piece)
                mx_log(nullptr, MX_LOG_INFO, "%.*s", piece, p);
            p += piece;
            // The piece stopped inside a line, so p is not at a break yet. Falling through would
            // reach p++ and lose a character of the text.
            if (static_cast<size_t>(piece) < len)
                continue;
            // A carriage return becomes a space. For "\r\n" the next round finds an empty piece,
            // prints nothing for it, and lets the line feed start the continuation line.
            if (*p == '\r')
                mx_log(nullptr, MX_LOG_INFO, " ");
            if (*p == '\n')
                mx_log(nullptr, MX_LOG_INFO, "\n%s  %-16s: ", indent, "");
            // Steps over the line break just handled, but not over the terminator, which must
            // still end the loop.
            if (*p)
                p++;
        }
        mx_log(nullptr, MX_LOG_INFO, "\n");
    }
}

void print_fps(double d, const char *postfix)
{
    // The rate in rounded hundredths picks the format: 29.97 gives 2997 and keeps its decimals, 25
    // gives 2500 and prints as "25", and 90000 gives 9000000, a multiple of 100000, and prints as
    // "90k".
    const uint64_t v = static_cast<uint64_t>(std::llrint(d * 100));
    if (v % 100)
        mx_log(nullptr, MX_LOG_INFO, ", %3.2f %s", d, postfix);
    else if (v % (100 * 1000))
        mx_log(nullptr, MX_LOG_INFO, ", %1.0f %s", d, postfix);
    else
        mx_log(nullptr, MX_LOG_INFO, ", %1.0fk %s", d / 1000, postfix);
}

// Each bit is tested on its own, so a stream can show several of these texts, in table order. The
// leading space of each text is the only separator.
constexpr struct {
    int flag;
    const char *text;
} kDispositions[] = {
    {MX_DISPOSITION_DEFAULT, " (default)"},
    {MX_DISPOSITION_DUB, " (dub)"},
    {MX_DISPOSITION_ORIGINAL, " (original)"},
    {MX_DISPOSITION_COMMENT, " (comment)"},
    {MX_DISPOSITION_LYRICS, " (lyrics)"},
    {MX_DISPOSITION_KARAOKE, " (karaoke)"},
    {MX_DISPOSITION_FORCED, " (forced)"},
    {MX_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {MX_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {MX_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
};

// i is used as an index without a check; callers keep it below nb_streams. The description is one
// log line built from many calls, and only the call after the dispositions ends it.
void dump_stream_format(MxFormatContext *ic, unsigned i, int index, int is_output)
{
    MxStream *st = ic->streams[i];
    MxCodecContext *c = st->codec;
    const int flags = is_output ? (ic->oformat ? ic->oformat->flags : 0) : (ic->iformat ? ic->iformat->flags : 0);
    char buf[256];
    mxcodec_string(buf, sizeof(buf), c, is_output);
    // The divisor is 0 when both parts of the time base are 0; using 1 instead avoids a division
    // by zero below.
    int64_t g = mx_gcd(st->time_base.num, st->time_base.den);
    if (!g)
        g = 1;
    const MxDictionaryEntry *lang = mx_dict_get(st->metadata, "language", nullptr, 0);

    mx_log(nullptr, MX_LOG_INFO, "    Stream #%d:%u", index, i);
    if (flags & MXFMT_SHOW_IDS)
        mx_log(nullptr, MX_LOG_INFO, "[0x%x]", st->id);
    if (lang)
        mx_log(nullptr, MX_LOG_INFO, "(%s)", lang->value);
    mx_log(nullptr, MX_LOG_DEBUG, ", %d, %d/%d", st->codec_info_nb_frames, static_cast<int>(st->time_base.num / g),
           static_cast<int>(st->time_base.den / g));
    mx_log(nullptr, MX_LOG_INFO, ": %s", buf);
    // The stream's own aspect ratio is printed only when it is set and differs from the codec
    // context's.
    if (st->sample_aspect_ratio.num && mx_cmp_q(st->sample_aspect_ratio, c->sample_aspect_ratio)) {
        MxRational dar;
        // The display ratio is the frame size scaled by the sample ratio: 720x576 with 16:15 gives
        // 11520:8640, reduced to 4:3. Widening to 64 bits before multiplying keeps large frames
        // from overflowing int.
        mx_reduce(&dar.num, &dar.den, static_cast<int64_t>(c->width) * st->sample_aspect_ratio.num,
                  static_cast<int64_t>(c->height) * st->sample_aspect_ratio.den, 1024 * 1024);
        mx_log(nullptr, MX_LOG_INFO, ", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num,
               st->sample_aspect_ratio.den, dar.num, dar.den);
    }
    if (c->codec_type == MXMEDIA_TYPE_VIDEO) {
        if (st->avg_frame_rate.den && st->avg_frame_rate.num)
            print_fps(mx_q2d(st->avg_frame_rate), "fps");
        if (st->r_frame_rate.den && st->r_frame_rate.num)
            print_fps(mx_q2d(st->r_frame_rate), "tbr");
        // A time base is inverted to read as a rate, so 1/90000 shows as "90k tbn". The test for
        // nonzero parts also rules out dividing by zero.
        if (st->time_base.den && st->time_base.num)
            print_fps(1 / mx_q2d(st->time_base), "tbn");
        if (c->time_base.den && c->time_base.num)
            print_fps(1 / mx_q2d(c->time_base), "tbc");
    }
    for (const auto &d : kDispositions)
        if (st->disposition & d.flag)
            mx_log(nullptr, MX_LOG_INFO, "%s", d.text);
    mx_log(nullptr, MX_LOG_INFO, "\n");
    dump_metadata(st->metadata, "    ");
}

void dump_times(const MxFormatContext *ic)
{
    mx_log(nullptr, MX_LOG_INFO, "  Duration: ");
    if (ic->duration != MX_NOPTS_VALUE) {
        // Whole seconds are split into hours, minutes and seconds, and the remainder is cut, not
        // rounded, to hundredths: 3725.5 seconds gives mins = 62 and prints 01:02:05.50.
        const int64_t total = ic->duration / MX_TIME_BASE;
        const int64_t us = ic->duration % MX_TIME_BASE;
        const int64_t mins = total / 60;
        mx_log(nullptr, MX_LOG_INFO, "%02d:%02d:%02d.%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60),
               static_cast<int>(total % 60), static_cast<int>(100 * us / MX_TIME_BASE));
    } else {
        mx_log(nullptr, MX_LOG_INFO, "N/A");
    }
    if (ic->start_time != MX_NOPTS_VALUE) {
        const int64_t secs = ic->start_time / MX_TIME_BASE;
        // The remainder takes the sign of start_time. Without the absolute value, -1.5 seconds
        // would print a second minus sign after the point instead of -1.500000.
        const int64_t us = std::llabs(ic->start_time % MX_TIME_BASE);
        mx_log(nullptr, MX_LOG_INFO, ", start: ");
        mx_log(nullptr, MX_LOG_INFO, "%d.%06d", static_cast<int>(secs), static_cast<int>(us));
    }
    mx_log(nullptr, MX_LOG_INFO, ", bitrate: ");
    // A bit rate of 0 counts as unknown. The division drops the fraction, so 128500 prints as 128
    // kb/s.
    if (ic->bit_rate)
        mx_log(nullptr, MX_LOG_INFO, "%d kb/s", ic->bit_rate / 1000);
    else
        mx_log(nullptr, MX_LOG_INFO, "N/A");
    mx_log(nullptr, MX_LOG_INFO, "\n");
}

} // namespace
} // namespace kv

using namespace kv;

extern "C" void mx_dump_format(MxFormatContext *ic, int index, const char *url, int is_output)
{
    if (!ic)
        return;
    // One flag per stream, set once a program has shown it. The allocation comes before any
    // output, so running out of memory prints nothing rather than half a dump, and the exception
    // does not leave this C function.
    std::vector<bool> printed;
    try {
        printed.assign(ic->nb_streams, false);
    } catch (const std::bad_alloc &) {
        return;
    }
    // Only the redacted URL is logged. It is owned here and released with mx_free; if it is null,
    // the name prints empty instead of falling back to the raw url.
    std::unique_ptr<char, decltype(&mx_free)> shown(mx_url_redact(url ? url : ""), mx_free);
    const char *name = is_output ? (ic->oformat ? ic->oformat->name : nullptr)
                                 : (ic->iformat ? ic->iformat->name : nullptr);
    mx_log(nullptr, MX_LOG_INFO, "%s #%d, %s, %s '%s':\n", is_output ? "Output" : "Input", index,
           name ? name : "NULL", is_output ? "to" : "from", shown ? shown.get() : "");
    dump_metadata(ic->metadata, "  ");
    if (!is_output)
        dump_times(ic);
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const MxChapter *ch = ic->chapters[i];
        mx_log(nullptr, MX_LOG_INFO, "    Chapter #%d.%u: ", index, i);
        mx_log(nullptr, MX_LOG_INFO, "start %f, ", static_cast<double>(ch->start) * mx_q2d(ch->time_base));
        mx_log(nullptr, MX_LOG_INFO, "end %f\n", static_cast<double>(ch->end) * mx_q2d(ch->time_base));
        dump_metadata(ch->metadata, "    ");
    }
    if (ic->nb_programs) {
        unsigned total = 0;
        for (unsigned j = 0; j < ic->nb_programs; j++) {
            const MxProgram *p = ic->programs[j];
            const MxDictionaryEntry *pname = mx_dict_get(p->metadata, "name", nullptr, 0);
            mx_log(nullptr, MX_LOG_INFO, "  Program %d %s\n", p->id, pname ? pname->value : "");
            dump_metadata(p->metadata, "    ");
            for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
                /* A demuxer may list a stream it never created. */
                if (p->stream_index[k] >= ic->nb_streams)
                    continue;
                // A stream that belongs to two programs is described under both; the flag only
                // keeps the final loop from repeating it.
                dump_stream_format(ic, p->stream_index[k], index, is_output);
                printed[p->stream_index[k]] = true;
            }
            total += p->nb_stream_indexes;
        }
        if (total < ic->nb_streams)
            mx_log(nullptr, MX_LOG_INFO, "  No Program\n");
    }
    // Streams that no program listed come last. Without programs every flag is still false, so
    // this loop describes them all.
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (!printed[i])
            dump_stream_format(ic, i, index, is_output);
}

extern "C" void mx_hex_dump(FILE *f, const uint8_t *buf, int size)
{
    // A null buffer is accepted only with a size that makes the dump loop run zero times.
    if (f && (buf || size <= 0))
        hex_dump(Printer(f), buf, size);
}

extern "C" void mx_hex_dump_log(void *ctx, int level, const uint8_t *buf, int size)
{
    if (buf || size <= 0)
        hex_dump(Printer(ctx, level), buf, size);
}

extern "C" void mx_pkt_dump2(FILE *f, const MxPacket *pkt, int dump_payload, const MxStream *st)
{
    // The stream is needed only for its time base, which turns the packet's ticks into seconds. If
    // any pointer is null, nothing is printed.
    if (f && pkt && st)
        pkt_dump(Printer(f), pkt, dump_payload, st->time_base);
}

extern "C" void mx_pkt_dump_log2(void *ctx, int level, const MxPacket *pkt, int dump_payload, const MxStream *st)
{
    if (pkt && st)
        pkt_dump(Printer(ctx, level), pkt, dump_payload, st->time_base);
}

extern "C" int mx_fmt_ctx_get_duration_estimation_method(const MxFormatContext *s)
{
    // s must not be null; it is read without a check.
    return s->duration_estimation_method;
}
