// Format negotiation of a graph: query every instance's lists, insert
// converters where the two ends of a link share no value, narrow the lists
// to avoid conversions, then pick one format (and, for sound, one rate and
// one layout) per link.

#include <climits>
#include <cstdlib>
#include <utility>

#include "libmxfilter/filter_internal.h"

#include "libmxcodec/codec.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace kv {
namespace {

// The defaults complete what query_formats left empty, each link with the
// lists of its own media type.
int fill_defaults(MxFilterContext *ctx)
{
    // Side 0 walks ctx's inputs and side 1 its outputs. The two ends of a link keep separate
    // lists: the out_ members hold what the receiving filter accepts, the in_ members what the
    // sending filter can deliver. An input pad therefore fills l->out_formats and its siblings, an
    // output pad l->in_formats and its siblings.
    for (int side = 0; side < 2; side++) {
        const unsigned n = side ? ctx->nb_outputs : ctx->nb_inputs;
        for (unsigned i = 0; i < n; i++) {
            MxFilterLink *l = side ? ctx->outputs[i] : ctx->inputs[i];
            if (!l)
                continue;
            MxFilterFormats **fmts = side ? &l->in_formats : &l->out_formats;
            MxFilterFormats **rates = side ? &l->in_samplerates : &l->out_samplerates;
            MxFilterChannelLayouts **layouts = side ? &l->in_channel_layouts : &l->out_channel_layouts;
            // Unset means a null pointer here. An empty but non-null rate or layout list already
            // stands for any value and stays as the filter gave it. Links of other media types get
            // no default; if both ends stay null, merge_link finds them equal and accepts the
            // link.
            if (!*fmts && (l->type == MXMEDIA_TYPE_VIDEO || l->type == MXMEDIA_TYPE_AUDIO)) {
                MxFilterFormats *all = kv_all_formats(l->type);
                if (!all || kv_formats_ref(all, fmts) < 0) {
                    mx_free(all ? all->formats : nullptr);
                    mx_free(all);
                    return MXERROR(ENOMEM);
                }
            }
            if (l->type != MXMEDIA_TYPE_AUDIO)
                continue;
            if (!*rates) {
                MxFilterFormats *any = kv_all_samplerates();
                if (!any || kv_formats_ref(any, rates) < 0) {
                    mx_free(any);
                    return MXERROR(ENOMEM);
                }
            }
            if (!*layouts) {
                MxFilterChannelLayouts *any = kv_all_channel_layouts();
                if (!any || kv_channel_layouts_ref(any, layouts) < 0) {
                    mx_free(any);
                    return MXERROR(ENOMEM);
                }
            }
        }
    }
    return 0;
}

// Serves the filters of the graph and, later, a converter that has just been put in. Lists are
// stored on ctx's links, so the links must exist before this runs. A negative result from the
// callback returns before fill_defaults is tried.
int query_filter(MxFilterContext *ctx)
{
    int ret = ctx->filter->query_formats ? ctx->filter->query_formats(ctx) : kv_default_query_formats(ctx);
    if (ret < 0)
        return ret;
    return fill_defaults(ctx);
}

// Each merge is attempted; the ones that succeed stay merged.
bool merge_link(MxFilterLink *l)
{
    // A merge frees both lists it is given, so a list that the two ends already share must not be
    // passed as both arguments. The pointer test also lets a second call on the same link succeed
    // at once for whatever was merged earlier.
    bool ok = l->in_formats == l->out_formats || mxfilter_merge_formats(l->in_formats, l->out_formats);
    if (l->type == MXMEDIA_TYPE_AUDIO) {
        if (l->in_channel_layouts != l->out_channel_layouts &&
            !kv_merge_channel_layouts(l->in_channel_layouts, l->out_channel_layouts))
            ok = false;
        if (l->in_samplerates != l->out_samplerates && !kv_merge_samplerates(l->in_samplerates, l->out_samplerates))
            ok = false;
    }
    return ok;
}

// Splits link by placing a new scale or aresample instance on it, then negotiates the two links
// that result. The counters live in query_formats, so numbering runs across the whole graph: the
// first scaler is "auto-inserted scaler 0", the second "auto-inserted scaler 1", and resamplers
// count on their own.
int insert_converter(MxFilterGraph *graph, MxFilterLink *link, int *scaler_count, int *resampler_count,
                     void *log_ctx)
{
    const char *conv_name;
    char *inst_name = nullptr, *args = nullptr;
    if (link->type == MXMEDIA_TYPE_VIDEO) {
        conv_name = "scale";
        if (!mxfilter_get_by_name(conv_name)) {
            mx_log(log_ctx, MX_LOG_ERROR, "'scale' filter not present, cannot convert pixel formats.\n");
            return MXERROR(EINVAL);
        }
        // With scale_pxs_opts set to "flags=bilinear" the arguments become "0:0:flags=bilinear";
        // without options they are "0:0:". Both strings are built before either is checked, so the
        // failure branch has to release whichever one did succeed.
        inst_name = mx_asprintf("auto-inserted scaler %d", (*scaler_count)++);
        // The scaler options are passed whole, however long.
        args = mx_asprintf("0:0:%s", graph->scale_pxs_opts ? graph->scale_pxs_opts : "");
        if (!inst_name || !args) {
            mx_free(inst_name);
            mx_free(args);
            return MXERROR(ENOMEM);
        }
    } else if (link->type == MXMEDIA_TYPE_AUDIO) {
        conv_name = "aresample";
        if (!mxfilter_get_by_name(conv_name)) {
            mx_log(log_ctx, MX_LOG_ERROR, "'resample' filter not present, cannot convert audio formats.\n");
            return MXERROR(EINVAL);
        }
        inst_name = mx_asprintf("auto-inserted resampler %d", (*resampler_count)++);
        if (!inst_name)
            return MXERROR(ENOMEM);
    } else {
        return MXERROR(EINVAL);
    }

    MxFilterContext *conv = nullptr;
    int ret = mxfilter_open(&conv, mxfilter_get_by_name(conv_name), inst_name);
    mx_free(inst_name);
    if (ret < 0) {
        mx_free(args);
        return ret;
    }
    ret = mxfilter_init_filter(conv, args, nullptr);
    mx_free(args);
    if (ret < 0) {
        mxfilter_free(conv);
        return ret;
    }
    // Until this call succeeds conv belongs to this function, which must free it on failure.
    // Afterwards it belongs to the graph, so the later error returns leave it alone; freeing it
    // there would leave a dangling entry in graph->filters.
    if (mxfilter_graph_add_filter(graph, conv) < 0) {
        mxfilter_free(conv);
        return MXERROR(ENOMEM);
    }
    if ((ret = mxfilter_insert_filter(link, conv, 0, 0)) < 0)
        return ret;
    // The query has to follow the insertion, because the converter's lists are stored on the links
    // that mxfilter_insert_filter has just given it.
    if ((ret = query_filter(conv)) < 0)
        return ret;

    MxFilterLink *inlink = conv->inputs[0];
    MxFilterLink *outlink = conv->outputs[0];
    // The results are kept in two variables so that the output side is merged even when the input
    // side fails. The message below names link->src and outlink->dst, the filters on either side
    // of the converter, as those are the ones the user knows.
    const bool in_ok = merge_link(inlink);
    const bool out_ok = merge_link(outlink);
    if (!in_ok || !out_ok) {
        mx_log(log_ctx, MX_LOG_ERROR,
               "Impossible to convert between the formats supported by the filter '%s' and the filter '%s'\n",
               kv_filter_ctx_name(link->src), kv_filter_ctx_name(outlink->dst));
        return MXERROR(ENOSYS);
    }
    return 0;
}

int query_formats(MxFilterGraph *graph, void *log_ctx)
{
    // Sources first, so that their lists are in place before their consumers ask.
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned i = 0; i < graph->filter_count; i++) {
            MxFilterContext *f = graph->filters[i];
            // Pass 0 handles the filters without inputs, pass 1 the rest, so each filter is
            // queried once.
            if ((f->nb_inputs == 0) != (pass == 0))
                continue;
            if (int ret = query_filter(f); ret < 0)
                return ret;
        }
    }

    int scalers = 0, resamplers = 0;
    // filter_count is read again on each turn because insert_converter raises it. Meeting a
    // converter here does no harm: its links were merged when it was put in, so merge_link finds
    // the same lists at both ends.
    for (unsigned i = 0; i < graph->filter_count; i++) {
        MxFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            MxFilterLink *link = f->inputs[j];
            if (!link || merge_link(link))
                continue;
            if (int ret = insert_converter(graph, link, &scalers, &resamplers, log_ctx); ret < 0)
                return ret;
        }
    }
    return 0;
}

// Narrows an output's list to the single value of an input of the same
// type. Returns true when a list changed.
template <typename List, typename Value>
bool reduce_one(MxFilterContext *f, List *MxFilterLink::*in_m, List *MxFilterLink::*out_m, Value *(*values)(List *),
                unsigned (*count)(const List *), void (*set_count)(List *, unsigned), int (*add)(List **, Value))
{
    bool changed = false;
    for (unsigned i = 0; i < f->nb_inputs; i++) {
        MxFilterLink *link = f->inputs[i];
        // For an input link the out_ list is what f accepts; for an output link the in_ list is
        // what f can deliver. Narrowing goes from the first to the second, which carries a settled
        // value downstream through f.
        List *in = link->*out_m;
        if (!in || count(in) != 1)
            continue;
        const Value v = values(in)[0];
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            MxFilterLink *out = f->outputs[j];
            List *fmts = out->*in_m;
            if (link->type != out->type || !fmts || count(fmts) == 1)
                continue;
            if (!count(fmts)) {
                add(&(out->*in_m), v);
                break;
            }
            // The value has to be one the output already offers. With an input settled on 44100,
            // an output list of {48000, 44100} becomes {44100}; a list of {48000, 96000} is left
            // as it is, for the swap functions to order. The list is cut in place, so other link
            // members that share it are narrowed too.
            for (unsigned k = 0; k < count(fmts); k++) {
                if (values(fmts)[k] == v) {
                    values(fmts)[0] = v;
                    set_count(fmts, 1);
                    changed = true;
                    break;
                }
            }
        }
    }
    return changed;
}

// Accessors that give the two list types one shape, so that reduce_one can serve formats, rates
// and layouts alike. The sample rate lists reuse the fmt_ versions since they are MxFilterFormats
// as well.
int *fmt_values(MxFilterFormats *l) { return l->formats; }
unsigned fmt_count(const MxFilterFormats *l) { return l->format_count; }
void fmt_set_count(MxFilterFormats *l, unsigned n) { l->format_count = n; }
uint64_t *layout_values(MxFilterChannelLayouts *l) { return l->channel_layouts; }
unsigned layout_count(const MxFilterChannelLayouts *l) { return static_cast<unsigned>(l->nb_channel_layouts); }
void layout_set_count(MxFilterChannelLayouts *l, unsigned n) { l->nb_channel_layouts = static_cast<int>(n); }

void reduce_formats(MxFilterGraph *graph)
{
    // Narrowing one filter's output can leave the next filter with a single-valued input, so
    // passes repeat until nothing moves, whatever order the filters are stored in. The loop ends
    // because a change is reported just when a list of two or more values drops to one, which can
    // happen to a list once.
    bool reduced;
    do {
        reduced = false;
        for (unsigned i = 0; i < graph->filter_count; i++) {
            MxFilterContext *f = graph->filters[i];
            reduced |= reduce_one<MxFilterFormats, int>(f, &MxFilterLink::in_formats, &MxFilterLink::out_formats,
                                                        fmt_values, fmt_count, fmt_set_count, kv_add_format);
            reduced |= reduce_one<MxFilterFormats, int>(f, &MxFilterLink::in_samplerates,
                                                        &MxFilterLink::out_samplerates, fmt_values, fmt_count,
                                                        fmt_set_count, kv_add_format);
            reduced |= reduce_one<MxFilterChannelLayouts, uint64_t>(
                f, &MxFilterLink::in_channel_layouts, &MxFilterLink::out_channel_layouts, layout_values,
                layout_count, layout_set_count, kv_add_channel_layout);
        }
    } while (reduced);
}

// The first audio input whose accepted list holds exactly one value.
template <typename List, typename Count>
MxFilterLink *single_audio_input(MxFilterContext *f, List *MxFilterLink::*out_m, Count count)
{
    for (unsigned i = 0; i < f->nb_inputs; i++) {
        MxFilterLink *l = f->inputs[i];
        if (l->type == MXMEDIA_TYPE_AUDIO && l->*out_m && count(l->*out_m) == 1)
            return l;
    }
    return nullptr;
}

// Expresses a preference and rules nothing out: the format closest to the input's single one moves
// to slot 0, the slot pick_format takes for audio, and the other values stay in the list. Outputs
// with fewer than two formats have nothing to order.
void swap_sample_fmts(MxFilterContext *f)
{
    const MxFilterLink *link = single_audio_input(f, &MxFilterLink::out_formats, fmt_count);
    if (!link)
        return;
    const int format = link->out_formats->formats[0];
    const int bps = mx_get_bytes_per_sample(format);
    for (unsigned i = 0; i < f->nb_outputs; i++) {
        MxFilterLink *out = f->outputs[i];
        if (out->type != MXMEDIA_TYPE_AUDIO || !out->in_formats || out->in_formats->format_count < 2)
            continue;
        int *vals = out->in_formats->formats;
        unsigned best = 0;
        int best_score = INT_MIN;
        for (unsigned j = 0; j < out->in_formats->format_count; j++) {
            const int cand = vals[j];
            const int cand_bps = mx_get_bytes_per_sample(cand);
            // An output that offers the very same format has as a rule been narrowed by
            // reduce_formats already. What this catches is the same sample type in the other
            // arrangement, packed against planar, which costs no precision.
            if (mx_get_packed_sample_fmt(cand) == format || mx_get_planar_sample_fmt(cand) == format) {
                best = j;
                break;
            }
            // 32-bit integers and floats are kept whole in doubles.
            if (bps == 4 && cand_bps == 8) {
                best = j;
                break;
            }
            // Among the rest, a width at least that of the input beats a narrower one, and the
            // smallest gap decides within each group. For a 2-byte input, candidates of 1, 4 and 8
            // bytes score -1, INT_MAX/2 - 2 and INT_MAX/2 - 6, so the 4-byte format wins although
            // the 1-byte one is nearer.
            int score = -std::abs(cand_bps - bps);
            if (cand_bps >= bps)
                score += INT_MAX / 2;
            if (score > best_score) {
                best_score = score;
                best = j;
            }
        }
        std::swap(vals[0], vals[best]);
    }
}

// Moves the rate nearest to the input's single rate to the front, where pick_format reads it. For
// an input of 44100 and a list of {8000, 48000, 96000} the distances are 36100, 3900 and 51900, so
// 48000 is chosen. On a tie the earlier entry wins, as the comparison is strict.
void swap_samplerates(MxFilterContext *f)
{
    const MxFilterLink *link = single_audio_input(f, &MxFilterLink::out_samplerates, fmt_count);
    if (!link)
        return;
    const int64_t rate = link->out_samplerates->formats[0];
    for (unsigned i = 0; i < f->nb_outputs; i++) {
        MxFilterLink *out = f->outputs[i];
        if (out->type != MXMEDIA_TYPE_AUDIO || !out->in_samplerates || out->in_samplerates->format_count < 2)
            continue;
        int *vals = out->in_samplerates->formats;
        unsigned best = 0;
        int64_t best_diff = INT64_MAX;
        for (unsigned j = 0; j < out->in_samplerates->format_count; j++) {
            const int64_t diff = std::llabs(rate - vals[j]);
            if (diff < best_diff) {
                best_diff = diff;
                best = j;
            }
        }
        std::swap(vals[0], vals[best]);
    }
}

// Same idea for layouts: the best match moves to slot 0 and the list keeps its length.
void swap_channel_layouts(MxFilterContext *f)
{
    const MxFilterLink *link = single_audio_input(f, &MxFilterLink::out_channel_layouts, layout_count);
    if (!link)
        return;
    const uint64_t layout = link->out_channel_layouts->channel_layouts[0];
    for (unsigned i = 0; i < f->nb_outputs; i++) {
        MxFilterLink *out = f->outputs[i];
        if (out->type != MXMEDIA_TYPE_AUDIO || !out->in_channel_layouts ||
            out->in_channel_layouts->nb_channel_layouts < 2)
            continue;
        uint64_t *vals = out->in_channel_layouts->channel_layouts;
        int best = 0, best_score = INT_MIN;
        for (int j = 0; j < out->in_channel_layouts->nb_channel_layouts; j++) {
            const uint64_t both = vals[j] & layout;
            // Channels shared with the input count for a candidate, channels the input lacks count
            // against it. For an input mask of 0x3, the candidates 0x4, 0x7 and 0x3F score 0-1=-1,
            // 2-1=1 and 2-4=-2, so 0x7 is taken.
            const int score =
                mx_get_channel_layout_nb_channels(both) - mx_get_channel_layout_nb_channels(vals[j] & ~layout);
            if (score > best_score) {
                best_score = score;
                best = j;
            }
        }
        std::swap(vals[0], vals[best]);
    }
}

// Returns 1 when a value was picked, 0 when the link had nothing left to
// pick from, or an error.
int pick_format(MxFilterLink *link, const MxFilterLink *ref)
{
    // A link that was picked before has given up its lists and must answer 0 here. The repeat loop
    // in pick_formats depends on that to come to an end.
    if (!link || !link->in_formats)
        return 0;
    if (!link->in_formats->format_count) {
        mx_log(link->src, MX_LOG_ERROR, "Cannot select format for the link between filters %s and %s.\n",
               kv_filter_ctx_name(link->src), kv_filter_ctx_name(link->dst));
        return MXERROR(EINVAL);
    }
    if (link->type == MXMEDIA_TYPE_VIDEO && ref && ref->type == MXMEDIA_TYPE_VIDEO) {
        const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(ref->format);
        // An even component count is read as having alpha: 2 for grey with alpha, 4 for colour
        // with alpha, against 1 or 3 without. A format that has no descriptor counts as having
        // none.
        const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
        int best = MX_PIX_FMT_NONE;
        for (unsigned i = 0; i < link->in_formats->format_count; i++)
            best = mxcodec_find_best_pix_fmt2(best, link->in_formats->formats[i], ref->format, has_alpha, nullptr);
        mx_log(link->src, MX_LOG_DEBUG, "picking %s out of %u ref:%s alpha:%d\n", mx_get_pix_fmt_name(best),
               link->in_formats->format_count, mx_get_pix_fmt_name(ref->format), has_alpha);
        link->in_formats->formats[0] = best;
    }
    // The list is shared, so cutting it to one entry settles the format for the other links that
    // refer to it as well. That is how one pick can turn further links into single-valued ones.
    link->in_formats->format_count = 1;
    link->format = link->in_formats->formats[0];

    if (link->type == MXMEDIA_TYPE_AUDIO) {
        // An empty rate list means any rate, but a link needs a definite number. If no filter
        // along the way has narrowed it by now, there is nothing to choose and negotiation fails;
        // the same holds for layouts below.
        if (!link->in_samplerates || !link->in_samplerates->format_count) {
            mx_log(link->src, MX_LOG_ERROR, "Cannot select sample rate for the link between filters %s and %s.\n",
                   kv_filter_ctx_name(link->src), kv_filter_ctx_name(link->dst));
            return MXERROR(EINVAL);
        }
        link->in_samplerates->format_count = 1;
        link->sample_rate = link->in_samplerates->formats[0];
        if (!link->in_channel_layouts || !link->in_channel_layouts->nb_channel_layouts) {
            mx_log(link->src, MX_LOG_ERROR, "Cannot select channel layout forthe link between filters %s and %s.\n",
                   kv_filter_ctx_name(link->src), kv_filter_ctx_name(link->dst));
            return MXERROR(EINVAL);
        }
        link->in_channel_layouts->nb_channel_layouts = 1;
        link->channel_layout = link->in_channel_layouts->channel_layouts[0];
    }

    // Must come last: format, sample_rate and channel_layout have been copied to the link by now,
    // and the lists are not needed again.
    kv_link_unref_lists(link);
    return 1;
}

// Looks at the format list alone. An audio link with one sample format but several rates or
// layouts counts as single too, and pick_format then takes the front entry of each, so the swap
// functions must have run before.
bool single(const MxFilterLink *l)
{
    return l->in_formats && l->in_formats->format_count == 1;
}

int pick_formats(MxFilterGraph *graph)
{
    // Links without a choice are settled first, then outputs are chosen to suit their filter's
    // first input, and this repeats while links are still being picked. Early free choices would
    // otherwise ignore constraints that arrive later. A negative format marks a link that is not
    // settled yet.
    bool change;
    do {
        change = false;
        for (unsigned i = 0; i < graph->filter_count; i++) {
            MxFilterContext *f = graph->filters[i];
            for (int side = 0; side < 2; side++) {
                const unsigned n = side ? f->nb_outputs : f->nb_inputs;
                for (unsigned j = 0; j < n; j++) {
                    MxFilterLink *l = side ? f->outputs[j] : f->inputs[j];
                    if (!single(l))
                        continue;
                    const int ret = pick_format(l, nullptr);
                    if (ret < 0)
                        return ret;
                    change |= ret > 0;
                }
            }
            if (f->nb_inputs && f->nb_outputs && f->inputs[0]->format >= 0) {
                for (unsigned j = 0; j < f->nb_outputs; j++) {
                    if (f->outputs[j]->format >= 0)
                        continue;
                    const int ret = pick_format(f->outputs[j], f->inputs[0]);
                    if (ret < 0)
                        return ret;
                    change |= ret > 0;
                }
            }
        }
    } while (change);

    // Links that still have a choice and no settled input to follow take the first entry of their
    // lists. Those already settled answer 0 and are passed over.
    for (unsigned i = 0; i < graph->filter_count; i++) {
        MxFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++)
            if (int ret = pick_format(f->inputs[j], nullptr); ret < 0)
                return ret;
        for (unsigned j = 0; j < f->nb_outputs; j++)
            if (int ret = pick_format(f->outputs[j], nullptr); ret < 0)
                return ret;
    }
    return 0;
}

} // namespace
} // namespace kv

// The order matters. query_formats leaves both ends of a link sharing lists, reduce_formats
// spreads single values, the swap passes order what is still open by looking at those single
// values, and pick_formats reads slot 0. An error from the first or last step is returned as it
// is.
extern "C" int kv_graph_config_formats(MxFilterGraph *graph, void *log_ctx)
{
    if (int ret = kv::query_formats(graph, log_ctx); ret < 0)
        return ret;
    kv::reduce_formats(graph);
    for (unsigned i = 0; i < graph->filter_count; i++)
        kv::swap_sample_fmts(graph->filters[i]);
    for (unsigned i = 0; i < graph->filter_count; i++)
        kv::swap_samplerates(graph->filters[i]);
    for (unsigned i = 0; i < graph->filter_count; i++)
        kv::swap_channel_layouts(graph->filters[i]);
    return kv::pick_formats(graph);
}
