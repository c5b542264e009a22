// Shared format, sample-rate and channel-layout lists: construction,
// references, merging, the helpers filters call from query_formats, and the
// text parsers of format values in filter arguments.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/mem.h"
#include "libmxutil/parseutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace kv {
namespace {

// The two list records share their reference bookkeeping through these
// accessors, so that one template serves both.
struct FormatsTraits {
    using List = MxFilterFormats;
    using Value = int;
    static unsigned count(const List *l) { return l->format_count; }
    static Value *values(List *l) { return l->formats; }
    // Takes over the array v and neither copies it nor releases the previous one, so a caller that
    // replaces values must already have dealt with the old array, as append() does by reallocating
    // it.
    static void set_values(List *l, Value *v, unsigned n)
    {
        l->formats = v;
        l->format_count = n;
    }
};

// The layout record's count is cast in both directions here because the templates count in
// unsigned. Apart from the value type, this is the only way it differs from FormatsTraits.
struct LayoutsTraits {
    using List = MxFilterChannelLayouts;
    using Value = uint64_t;
    static unsigned count(const List *l) { return static_cast<unsigned>(l->nb_channel_layouts); }
    static Value *values(List *l) { return l->channel_layouts; }
    static void set_values(List *l, Value *v, unsigned n)
    {
        l->channel_layouts = v;
        l->nb_channel_layouts = static_cast<int>(n);
    }
};

// Releases the record with both of its arrays but does not touch the pointers that refs lists. It
// is therefore only for a list nobody refers to any more: one never referenced, one whose last
// reference went in unref(), or one whose holders absorb() has redirected.
template <typename T> void free_list(typename T::List *l)
{
    if (!l)
        return;
    mx_free(T::values(l));
    mx_free(l->refs);
    mx_free(l);
}

// The list stores the address of the holder's pointer, not just a count, so that a merge can later
// rewrite every holder. The variable behind ref must therefore stay at the same address until it
// is passed to unref() or changeref(). A previous value of *ref is overwritten without being
// released.
template <typename T> int add_ref(typename T::List *list, typename T::List **ref)
{
    auto *refs = static_cast<typename T::List ***>(mx_realloc_f(list->refs, list->refcount + 1, sizeof(*list->refs)));
    if (!refs)
        return MXERROR(ENOMEM);
    list->refs = refs;
    list->refs[list->refcount++] = ref;
    *ref = list;
    return 0;
}

// Finds the entry by the address of the holder's pointer, so ref must be the same variable that
// was registered, not a copy of it. *ref becomes NULL even when no entry matches.
template <typename T> void unref(typename T::List **ref)
{
    if (!ref || !*ref)
        return;
    typename T::List *list = *ref;
    for (unsigned i = 0; i < list->refcount; i++) {
        if (list->refs[i] == ref) {
            // The order of the references does not matter: the last one fills the gap.
            list->refs[i] = list->refs[list->refcount - 1];
            if (!--list->refcount)
                free_list<T>(list);
            // The list may just have been freed, so the loop must end here before its condition
            // reads list->refcount again.
            break;
        }
    }
    *ref = nullptr;
}

// Replaces the recorded address in place, so nothing is allocated and the count stays the same. If
// oldref was not registered, neither pointer changes. A list that *newref already held is not
// released, so newref should be empty beforehand.
template <typename T> void changeref(typename T::List **oldref, typename T::List **newref)
{
    typename T::List *list = *oldref;
    if (!list)
        return;
    for (unsigned i = 0; i < list->refcount; i++) {
        if (list->refs[i] == oldref) {
            list->refs[i] = newref;
            *newref = list;
            *oldref = nullptr;
            return;
        }
    }
}

// Every reference of a and b moves to ret; a and b (when not ret) are freed.
// Fails without any change when memory is short.
template <typename T> bool absorb(typename T::List *ret, typename T::List *a, typename T::List *b)
{
    // Only references that really move need room. With a as ret holding 3 and b holding 2, extra
    // is 2 and the array grows to 5. a must not be NULL, while b may be, as in merge_any().
    const unsigned extra = (a != ret ? a->refcount : 0) + (b && b != ret ? b->refcount : 0);
    auto *refs = static_cast<typename T::List ***>(mx_realloc_f(ret->refs, ret->refcount + extra, sizeof(*ret->refs)));
    // A NULL result for a size of zero is not a failure: two lists without references have nothing
    // to move.
    if (!refs && ret->refcount + extra)
        return false;
    ret->refs = refs;
    // All the room was reserved above, so this loop cannot fail halfway and leave holders split
    // between two lists.
    for (typename T::List *from : {a, b}) {
        if (!from || from == ret)
            continue;
        for (unsigned i = 0; i < from->refcount; i++) {
            ret->refs[ret->refcount++] = from->refs[i];
            *from->refs[i] = ret;
        }
        free_list<T>(from);
    }
    return true;
}

// Builds the common values in the order of a, then moves all references to the result. For a = {1,
// 2, 3} and b = {3, 1} the values are {1, 3}. NULL means no common value, duplicates or no memory,
// and the caller cannot tell these apart. After success a and b may both be gone, so only the
// returned list may be used.
template <typename T> typename T::List *intersect(typename T::List *a, typename T::List *b)
{
    const unsigned na = T::count(a), nb = T::count(b);
    const unsigned limit = na < nb ? na : nb;
    auto *ret = static_cast<typename T::List *>(mx_mallocz(sizeof(typename T::List)));
    // At least one element is requested even when a list is empty, so that a NULL vals can only
    // mean that memory is short.
    auto *vals = static_cast<typename T::Value *>(mx_calloc(limit ? limit : 1, sizeof(typename T::Value)));
    if (!ret || !vals) {
        mx_free(ret);
        mx_free(vals);
        return nullptr;
    }
    unsigned k = 0;
    for (unsigned i = 0; i < na; i++) {
        for (unsigned j = 0; j < nb; j++) {
            if (T::values(a)[i] != T::values(b)[j])
                continue;
            // Without repeated values there can be no more matches than the shorter list has
            // entries. {5, 5} against {5} has a limit of 1, and the second match stops here before
            // it would write past vals. Repeats that stay within the limit pass unnoticed: {5, 5}
            // against {5, 6} gives {5, 5}.
            if (k >= limit) {
                mx_log(nullptr, MX_LOG_ERROR, "Duplicate formats in mxfilter_merge_formats() detected\n");
                mx_free(vals);
                mx_free(ret);
                return nullptr;
            }
            vals[k++] = T::values(a)[i];
        }
    }
    // Nothing has been moved yet, so both inputs and their holders are intact when no value is
    // shared.
    if (!k) {
        mx_free(vals);
        mx_free(ret);
        return nullptr;
    }
    // When the result holds exactly the values of a or of b, that list
    // becomes the result and only the other one's references move: a chain
    // of filters merging into one shared list stays linear.
    for (typename T::List *same : {a, b}) {
        // The comparison depends on order. The result {1, 3} lets b = {1, 3} be reused, but b =
        // {3, 1} has the same values in another order and leads to a new list.
        if (T::count(same) == k && std::equal(vals, vals + k, T::values(same))) {
            mx_free(vals);
            mx_free(ret);
            return absorb<T>(same, a, b) ? same : nullptr;
        }
    }
    // From here ret owns vals, so the failure path below frees both through free_list().
    T::set_values(ret, vals, k);
    if (!absorb<T>(ret, a, b)) {
        free_list<T>(ret);
        return nullptr;
    }
    return ret;
}

// Sample rates and layouts: an empty list means any, so the other one wins.
template <typename T> typename T::List *merge_any(typename T::List *a, typename T::List *b)
{
    if (!a || !b)
        return nullptr;
    if (a == b)
        return a;
    if (T::count(a) && T::count(b))
        return intersect<T>(a, b);
    // With a empty and b = {48000}, b is kept and the holders of a are redirected to it. When both
    // are empty, a is kept and the result still means any.
    typename T::List *ret = T::count(b) ? b : a;
    typename T::List *other = ret == a ? b : a;
    return absorb<T>(ret, other, nullptr) ? ret : nullptr;
}

// Grows the array by one element per call and does not look for duplicates, which intersect() may
// later reject. The new pointer and count are stored together, because the reallocation may have
// moved the array.
template <typename T> typename T::List *append(typename T::List **list, typename T::Value v)
{
    if (!*list) {
        *list = static_cast<typename T::List *>(mx_mallocz(sizeof(typename T::List)));
        if (!*list)
            return nullptr;
    }
    const unsigned n = T::count(*list);
    auto *vals = static_cast<typename T::Value *>(mx_realloc_f(T::values(*list), n + 1, sizeof(typename T::Value)));
    if (!vals)
        return nullptr;
    vals[n] = v;
    T::set_values(*list, vals, n + 1);
    return *list;
}

// Which member of an input link (destination side) and of an output link
// (source side) a common list goes to.
template <typename T>
void set_common(MxFilterContext *ctx, typename T::List *list, typename T::List *MxFilterLink::*in_member,
                typename T::List *MxFilterLink::*out_member)
{
    // A NULL list is ignored, so a caller that must report a failed allocation has to check before
    // calling.
    if (!list)
        return;
    int count = 0;
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        MxFilterLink *l = ctx->inputs[i];
        // The instance is the destination of its input links, so what it accepts goes into the
        // out_ member; on its output links it is the source and fills the in_ member. Members
        // already set by the filter are kept. Since all takers share one list, a later merge on
        // one link narrows the others too.
        if (l && !(l->*out_member) && add_ref<T>(list, &(l->*out_member)) == 0)
            count++;
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        MxFilterLink *l = ctx->outputs[i];
        if (l && !(l->*in_member) && add_ref<T>(list, &(l->*in_member)) == 0)
            count++;
    }
    // No holder took the list, so nobody else could free it. Either way the caller has given the
    // list up and must not use it afterwards.
    if (!count)
        free_list<T>(list);
}

template <typename V> V *copy_terminated(const V *list)
{
    if (!list)
        return nullptr;
    size_t n = 0;
    while (list[n] != -1)
        n++;
    // The terminator is copied as well: {4, 7, -1} gives n = 2 and three copied elements.
    return static_cast<V *>(mx_memdup(list, (n + 1) * sizeof(V)));
}

} // namespace
} // namespace kv

extern "C" {

// The terminator is not stored, since the count replaces it. NULL or a lone -1 gives a valid list
// with no values and a NULL array, which is not an error. The list starts without references, so
// the caller must attach it or free it.
MxFilterFormats *kv_make_format_list(const int *fmts)
{
    auto *list = static_cast<MxFilterFormats *>(mx_mallocz(sizeof(MxFilterFormats)));
    if (!list)
        return nullptr;
    unsigned n = 0;
    if (fmts)
        while (fmts[n] != -1)
            n++;
    if (n) {
        list->formats = static_cast<int *>(mx_memdup(fmts, n * sizeof(int)));
        if (!list->formats) {
            mx_free(list);
            return nullptr;
        }
    }
    list->format_count = n;
    return list;
}

MxFilterChannelLayouts *mxfilter_make_format64_list(const int64_t *layouts)
{
    auto *list = static_cast<MxFilterChannelLayouts *>(mx_mallocz(sizeof(MxFilterChannelLayouts)));
    if (!list)
        return nullptr;
    int n = 0;
    if (layouts)
        while (layouts[n] != -1)
            n++;
    if (n) {
        list->channel_layouts = static_cast<uint64_t *>(mx_calloc(static_cast<size_t>(n), sizeof(uint64_t)));
        if (!list->channel_layouts) {
            mx_free(list);
            return nullptr;
        }
        // The values are converted one by one because the input is signed, to allow -1 as its end
        // mark, while the record holds unsigned masks.
        for (int i = 0; i < n; i++)
            list->channel_layouts[i] = static_cast<uint64_t>(layouts[i]);
    }
    list->nb_channel_layouts = n;
    return list;
}

int kv_add_format(MxFilterFormats **list, int fmt)
{
    return list && kv::append<kv::FormatsTraits>(list, fmt) ? 0 : MXERROR(ENOMEM);
}

int kv_add_channel_layout(MxFilterChannelLayouts **list, uint64_t layout)
{
    return list && kv::append<kv::LayoutsTraits>(list, layout) ? 0 : MXERROR(ENOMEM);
}

MxFilterFormats *kv_all_formats(int type)
{
    int max;
    if (type == MXMEDIA_TYPE_VIDEO)
        max = MX_PIX_FMT_NB;
    else if (type == MXMEDIA_TYPE_AUDIO)
        max = MX_SAMPLE_FMT_NB;
    else
        return nullptr;
    // Every graph asks for these lists once per link end: one allocation each.
    int fmts[MX_PIX_FMT_NB + 1];
    int n = 0;
    // The media type is tested first, so the pixel format table is not indexed with sample
    // formats. The array above is sized for pixel formats and serves audio too, which requires
    // MX_SAMPLE_FMT_NB to be no larger than MX_PIX_FMT_NB.
    for (int fmt = 0; fmt < max; fmt++)
        if (type != MXMEDIA_TYPE_VIDEO || !(mx_pix_fmt_descriptors[fmt].flags & MX_PIX_FMT_FLAG_HWACCEL))
            fmts[n++] = fmt;
    fmts[n] = -1;
    return kv_make_format_list(fmts);
}

MxFilterFormats *kv_planar_sample_fmts(void)
{
    MxFilterFormats *list = kv_make_format_list(nullptr);
    for (int fmt = 0; list && fmt < MX_SAMPLE_FMT_NB; fmt++) {
        if (mx_sample_fmt_is_planar(fmt) && kv_add_format(&list, fmt) < 0) {
            // The list has no holders yet, so it is freed directly; unref() works only through a
            // registered pointer.
            kv::free_list<kv::FormatsTraits>(list);
            return nullptr;
        }
    }
    return list;
}

MxFilterFormats *kv_all_samplerates(void)
{
    // The zeroed record has a count of zero, which merge_any() reads as any rate.
    return static_cast<MxFilterFormats *>(mx_mallocz(sizeof(MxFilterFormats)));
}

MxFilterChannelLayouts *kv_all_channel_layouts(void)
{
    return static_cast<MxFilterChannelLayouts *>(mx_mallocz(sizeof(MxFilterChannelLayouts)));
}

int *kv_copy_int_list(const int *list)
{
    return kv::copy_terminated(list);
}

int64_t *kv_copy_int64_list(const int64_t *list)
{
    return kv::copy_terminated(list);
}

int kv_fmt_is_in(int fmt, const int *list)
{
    if (!list)
        return 0;
    for (; *list != -1; list++)
        if (*list == fmt)
            return 1;
    return 0;
}

int kv_formats_ref(MxFilterFormats *list, MxFilterFormats **ref)
{
    return kv::add_ref<kv::FormatsTraits>(list, ref);
}

int kv_channel_layouts_ref(MxFilterChannelLayouts *list, MxFilterChannelLayouts **ref)
{
    return kv::add_ref<kv::LayoutsTraits>(list, ref);
}

void kv_formats_unref(MxFilterFormats **ref)
{
    kv::unref<kv::FormatsTraits>(ref);
}

void kv_channel_layouts_unref(MxFilterChannelLayouts **ref)
{
    kv::unref<kv::LayoutsTraits>(ref);
}

void kv_formats_changeref(MxFilterFormats **oldref, MxFilterFormats **newref)
{
    kv::changeref<kv::FormatsTraits>(oldref, newref);
}

void kv_channel_layouts_changeref(MxFilterChannelLayouts **oldref, MxFilterChannelLayouts **newref)
{
    kv::changeref<kv::LayoutsTraits>(oldref, newref);
}

// The lists keep the addresses of these six members, so this has to run before the link's memory
// is released; otherwise a later merge would write through stale addresses.
void kv_link_unref_lists(MxFilterLink *link)
{
    kv_formats_unref(&link->in_formats);
    kv_formats_unref(&link->out_formats);
    kv_formats_unref(&link->in_samplerates);
    kv_formats_unref(&link->out_samplerates);
    kv_channel_layouts_unref(&link->in_channel_layouts);
    kv_channel_layouts_unref(&link->out_channel_layouts);
}

// Unlike the rate and layout merges, an empty list is not a wildcard here: it has no value in
// common with anything, so the result is NULL. Two ends that already share one list need no work.
MxFilterFormats *mxfilter_merge_formats(MxFilterFormats *a, MxFilterFormats *b)
{
    if (!a || !b)
        return nullptr;
    if (a == b)
        return a;
    return kv::intersect<kv::FormatsTraits>(a, b);
}

MxFilterFormats *kv_merge_samplerates(MxFilterFormats *a, MxFilterFormats *b)
{
    return kv::merge_any<kv::FormatsTraits>(a, b);
}

MxFilterChannelLayouts *kv_merge_channel_layouts(MxFilterChannelLayouts *a, MxFilterChannelLayouts *b)
{
    return kv::merge_any<kv::LayoutsTraits>(a, b);
}

void kv_set_common_formats(MxFilterContext *ctx, MxFilterFormats *list)
{
    kv::set_common<kv::FormatsTraits>(ctx, list, &MxFilterLink::in_formats, &MxFilterLink::out_formats);
}

void kv_set_common_samplerates(MxFilterContext *ctx, MxFilterFormats *list)
{
    kv::set_common<kv::FormatsTraits>(ctx, list, &MxFilterLink::in_samplerates, &MxFilterLink::out_samplerates);
}

void kv_set_common_channel_layouts(MxFilterContext *ctx, MxFilterChannelLayouts *list)
{
    kv::set_common<kv::LayoutsTraits>(ctx, list, &MxFilterLink::in_channel_layouts,
                                      &MxFilterLink::out_channel_layouts);
}

int kv_default_query_formats(MxFilterContext *ctx)
{
    // The first input link decides, then the first output link, and video is the fallback when
    // neither is connected. Links of another type on the same instance are not considered.
    const enum MxMediaType type = ctx->nb_inputs && ctx->inputs[0]     ? ctx->inputs[0]->type
                                  : ctx->nb_outputs && ctx->outputs[0] ? ctx->outputs[0]->type
                                                                       : MXMEDIA_TYPE_VIDEO;
    MxFilterFormats *formats = kv_all_formats(type);
    if (!formats)
        return MXERROR(ENOMEM);
    kv_set_common_formats(ctx, formats);
    if (type == MXMEDIA_TYPE_AUDIO) {
        MxFilterChannelLayouts *layouts = kv_all_channel_layouts();
        MxFilterFormats *rates = kv_all_samplerates();
        if (!layouts || !rates) {
            // These fresh lists have neither values nor references, so freeing the record alone is
            // enough. The formats attached above stay on the links.
            mx_free(layouts);
            mx_free(rates);
            return MXERROR(ENOMEM);
        }
        kv_set_common_channel_layouts(ctx, layouts);
        kv_set_common_samplerates(ctx, rates);
    }
    return 0;
}

int kv_parse_pixel_format(int *ret, const char *arg, void *log_ctx)
{
    int fmt = mx_get_pix_fmt(arg);
    if (fmt == MX_PIX_FMT_NONE) {
        char *tail = nullptr;
        // Names are tried first, then a number in C notation, so "0x10" means 16 and "010" means
        // 8. An empty text leaves tail at arg, and "12x" leaves a rest; both are rejected, and
        // *ret is written only on success.
        const long v = std::strtol(arg, &tail, 0);
        if (tail == arg || *tail || v < 0 || v >= MX_PIX_FMT_NB) {
            mx_log(log_ctx, MX_LOG_ERROR, "Invalid pixel format '%s'\n", arg);
            return MXERROR(EINVAL);
        }
        fmt = static_cast<int>(v);
    }
    *ret = fmt;
    return 0;
}

int kv_parse_sample_format(int *ret, const char *arg, void *log_ctx)
{
    int fmt = mx_get_sample_fmt(arg);
    if (fmt == MX_SAMPLE_FMT_NONE) {
        char *tail = nullptr;
        const long v = std::strtol(arg, &tail, 0);
        if (tail == arg || *tail || v < 0 || v >= MX_SAMPLE_FMT_NB) {
            mx_log(log_ctx, MX_LOG_ERROR, "Invalid sample format '%s'\n", arg);
            return MXERROR(EINVAL);
        }
        fmt = static_cast<int>(v);
    }
    *ret = fmt;
    return 0;
}

int kv_parse_time_base(MxRational *ret, const char *arg, void *log_ctx)
{
    MxRational r;
    // Zero and negative parts are refused as well as unreadable text: "1/25" passes, "0/1" does
    // not. Parsing into a local keeps *ret unchanged on failure.
    if (mx_parse_ratio(&r, arg, INT_MAX, 0, log_ctx) < 0 || r.num <= 0 || r.den <= 0) {
        mx_log(log_ctx, MX_LOG_ERROR, "Invalid time base '%s'\n", arg);
        return MXERROR(EINVAL);
    }
    *ret = r;
    return 0;
}

int kv_parse_sample_rate(int *ret, const char *arg, void *log_ctx)
{
    char *tail = nullptr;
    const double srate = mx_strtod(arg, &tail);
    // The range test is written as a negation so that NaN, for which every comparison is false, is
    // rejected too. It also makes the later cast to int well defined. A fractional rate such as
    // 44100.5 fails the floor test.
    if (tail == arg || *tail || !(srate >= 1 && srate <= INT_MAX) || std::floor(srate) != srate) {
        mx_log(log_ctx, MX_LOG_ERROR, "Invalid sample rate '%s'\n", arg);
        return MXERROR(EINVAL);
    }
    *ret = static_cast<int>(srate);
    return 0;
}

int kv_parse_channel_layout(int64_t *ret, const char *arg, void *log_ctx)
{
    int64_t layout = static_cast<int64_t>(mx_get_channel_layout(arg));
    // Zero marks a layout as not recognised, so the text is then read as a decimal mask, "3"
    // giving 3. For the same reason a literal "0" ends as an error.
    if (!layout) {
        char *tail = nullptr;
        layout = std::strtoll(arg, &tail, 10);
        if (tail == arg || *tail)
            layout = 0;
    }
    if (!layout) {
        mx_log(log_ctx, MX_LOG_ERROR, "Invalid channel layout '%s'\n", arg);
        return MXERROR(EINVAL);
    }
    *ret = layout;
    return 0;
}

} // extern "C"
