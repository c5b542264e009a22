// The demuxer and muxer registries, name and extension matching, and the
// choice of a muxer.

#include "libmxformat/format.h"

#include <algorithm>
#include <string_view>

#include "libmxformat/image2/img2_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// A registry: filled once at start-up, read-only afterwards.
template <typename Format> struct Registry {
    // Holds the callers' pointers in registration order, not copies, so a registered format must
    // stay alive as long as the registry is used. Only the first count entries are valid.
    const Format *items[MX_MAX_FORMATS];
    int count;

    void append(const Format *f)
    {
        // Null, a full table and a repeated pointer are ignored without a report. Repeats must
        // stay out because next() finds the first match: with A, B, A stored, a walk would go from
        // the second A back to B and never end. Two different objects with the same name are both
        // kept.
        if (!f || count == MX_MAX_FORMATS || std::find(items, items + count, f) != items + count)
            return;
        items[count++] = f;
    }
    const Format *next(const Format *prev) const
    {
        if (!prev)
            return count ? items[0] : nullptr;
        // The position is searched anew on each call, so a walk needs no state besides prev. After
        // the last item, at + 1 equals the end and the walk stops with null.
        const Format *const *at = std::find(items, items + count, prev);
        return at + 1 < items + count ? at[1] : nullptr;
    }
};

// Constant initialization makes both registries empty before any constructor of a static object
// runs, so formats registered from such constructors are not wiped later.
constinit Registry<MxInputFormat> g_demuxers = {};
constinit Registry<MxOutputFormat> g_muxers = {};

// Extensions are compared on at most this many characters.
constexpr size_t kMaxExtLength = 31;

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // The casts keep bytes above 127 from reaching mx_tolower as negative values where char is
    // signed.
    for (size_t i = 0; i < a.size(); i++)
        if (mx_tolower(static_cast<unsigned char>(a[i])) != mx_tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Calls fn on every item of a comma-separated list until it answers true.
template <typename Fn> bool any_of_list(std::string_view list, Fn fn)
{
    for (;;) {
        const size_t comma = list.find(',');
        // Without a comma, substr takes all that is left, so the last item is tested too:
        // "mov,mp4" yields "mov", then "mp4". An empty list still calls fn once, with an empty
        // item.
        if (fn(list.substr(0, comma)))
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

} // namespace
} // namespace kv

extern "C" {

void mx_register_input_format(const MxInputFormat *format)
{
    kv::g_demuxers.append(format);
}

void mx_register_output_format(const MxOutputFormat *format)
{
    kv::g_muxers.append(format);
}

const MxInputFormat *mx_iformat_next(const MxInputFormat *prev)
{
    return kv::g_demuxers.next(prev);
}

const MxOutputFormat *mx_oformat_next(const MxOutputFormat *prev)
{
    return kv::g_muxers.next(prev);
}

const MxInputFormat *mx_find_input_format(const char *short_name)
{
    if (!short_name)
        return nullptr;
    // A demuxer's name may list several aliases, and one of them must match in full. The first
    // registered match wins.
    for (const MxInputFormat *f = nullptr; (f = mx_iformat_next(f));)
        if (f->name && kv::any_of_list(f->name, [&](std::string_view alias) {
                return kv::equal_ignoring_case(alias, short_name);
            }))
            return f;
    return nullptr;
}

int mx_match_ext(const char *filename, const char *extensions)
{
    if (!filename || !extensions)
        return 0;
    const std::string_view name(filename);
    // Only the part after the last dot counts, so "a.tar.gz" is matched as "gz"; a name without a
    // dot matches nothing.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return 0;
    const std::string_view ext = name.substr(dot + 1);
    return kv::any_of_list(extensions, [&](std::string_view e) {
        // Just the list item is cut, so a file extension of more than 31 characters differs in
        // length and cannot match.
        return kv::equal_ignoring_case(e.substr(0, kv::kMaxExtLength), ext);
    });
}

const MxOutputFormat *mx_guess_format(const char *short_name, const char *filename, const char *mime_type)
{
    // A numbered image file name (img%03d.png) is an image sequence.
    if (!short_name && filename && mx_filename_number_test(filename) &&
        kv_guess_image2_codec(filename) != MX_CODEC_ID_NONE) {
        for (const MxOutputFormat *f = nullptr; (f = mx_oformat_next(f));)
            if (f->name && std::string_view(f->name) == "image2")
                return f;
    }
    const MxOutputFormat *best = nullptr;
    int best_score = 0;
    // The weights rank the evidence: a name match (100) beats MIME type and extension together
    // (15), and a MIME type (10) beats an extension (5). Only a strictly higher score replaces the
    // best, so ties go to the muxer registered first, and no match at all returns null.
    for (const MxOutputFormat *f = nullptr; (f = mx_oformat_next(f));) {
        int score = 0;
        if (f->name && short_name && !mx_strcasecmp(f->name, short_name))
            score += 100;
        if (f->mime_type && mime_type && std::string_view(f->mime_type) == mime_type)
            score += 10;
        if (filename && f->extensions && mx_match_ext(filename, f->extensions))
            score += 5;
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    return best;
}

enum MxCodecID mx_guess_codec(const MxOutputFormat *fmt, const char *, const char *filename, const char *,
                              enum MxMediaType type)
{
    if (!fmt)
        return MX_CODEC_ID_NONE;
    switch (type) {
    case MXMEDIA_TYPE_VIDEO:
        // Image sequences take the codec from the file name's extension.
        if (fmt->name && (std::string_view(fmt->name) == "image2" || std::string_view(fmt->name) == "image2pipe")) {
            // An extension that gives no image codec falls through to the muxer's default video
            // codec.
            const MxCodecID id = kv_guess_image2_codec(filename);
            if (id != MX_CODEC_ID_NONE)
                return id;
        }
        return fmt->video_codec;
    case MXMEDIA_TYPE_AUDIO:
        return fmt->audio_codec;
    case MXMEDIA_TYPE_SUBTITLE:
        return fmt->subtitle_codec;
    default:
        return MX_CODEC_ID_NONE;
    }
}

int mxformat_query_codec(const MxOutputFormat *ofmt, enum MxCodecID codec_id, int std_compliance)
{
    if (!ofmt)
        return MXERROR_PATCHWELCOME;
    // A muxer's own callback has the final word; neither the tables nor the default codecs are
    // looked at, and std_compliance matters only here.
    if (ofmt->query_codec)
        return ofmt->query_codec(codec_id, std_compliance);
    if (ofmt->codec_tag) {
        // The tag a table gives a codec is that of its first row for the id.
        for (const MxCodecTag *const *table = ofmt->codec_tag; *table; table++) {
            // Rows end at id 0 and the list of tables at a null pointer. A first row whose tag is
            // 0 does not count as support, and the search goes on in the next table.
            const MxCodecTag *t = *table;
            while (t->id && t->id != codec_id)
                t++;
            if (t->id && t->tag)
                return 1;
        }
        // A muxer with tables gets a definite no here, even if codec_id is one of its default
        // codecs.
        return 0;
    }
    // Without callback or tables only the defaults are known to work; for other codecs the answer
    // is an error code, meaning unknown, rather than 0.
    if (codec_id == ofmt->video_codec || codec_id == ofmt->audio_codec || codec_id == ofmt->subtitle_codec)
        return 1;
    return MXERROR_PATCHWELCOME;
}

} // extern "C"
