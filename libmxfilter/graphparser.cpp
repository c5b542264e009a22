// Filtergraph descriptions: chains of filters separated by ',', chains
// separated by ';', each filter with optional "[label]" inputs before its
// name, "=arguments" after it and "[label]" outputs at its end.

#include <cstdio>
#include <cstring>
#include <utility>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/parseutils.h"

namespace kv {
namespace {

// Newline counts as a blank and also ends a name or an argument string in parse_filter, so a line
// break before ',' or ';' is passed over.
constexpr const char *kBlanks = " \n\t";

void skip_blanks(const char **buf)
{
    *buf += std::strspn(*buf, kBlanks);
}

// The zeroing matters: a null filter_ctx marks an entry that has a label but no filter yet, which
// link_filter_inouts tests for, and a null name marks an unlabelled pad.
MxFilterInOut *new_inout()
{
    return static_cast<MxFilterInOut *>(mx_mallocz(sizeof(MxFilterInOut)));
}

// Releases one entry with its label but not the entries after it, so callers unlink it first. The
// filter it refers to is left alone, as the graph owns that.
void free_one(MxFilterInOut *p)
{
    if (p) {
        mx_free(p->name);
        mx_free(p);
    }
}

// Removes and returns the first entry named label.
MxFilterInOut *extract_inout(const char *label, MxFilterInOut **links)
{
    // links points at the pointer that leads to the current entry, so removing the head and
    // removing a later entry are the same assignment. Entries without a name are stepped over,
    // since strcmp needs a string; unlabelled pads do occur in these lists.
    while (*links && (!(*links)->name || std::strcmp((*links)->name, label)))
        links = &(*links)->next;
    MxFilterInOut *ret = *links;
    if (ret) {
        *links = ret->next;
        ret->next = nullptr;
    }
    return ret;
}

void insert_inout(MxFilterInOut **inouts, MxFilterInOut *element)
{
    element->next = *inouts;
    *inouts = element;
}

// Appends the whole list *element to *inouts and clears *element.
void append_inout(MxFilterInOut **inouts, MxFilterInOut **element)
{
    while (*inouts)
        inouts = &(*inouts)->next;
    *inouts = *element;
    *element = nullptr;
}

int link_filter(MxFilterContext *src, int srcpad, MxFilterContext *dst, int dstpad, void *log_ctx)
{
    const int ret = mxfilter_link(src, static_cast<unsigned>(srcpad), dst, static_cast<unsigned>(dstpad));
    if (ret) {
        mx_log(log_ctx, MX_LOG_ERROR, "Cannot create the link %s:%d -> %s:%d\n", src->filter->name, srcpad,
               dst->filter->name, dstpad);
        // Callers test for a negative value, so a positive failure code is turned into EINVAL
        // here.
        return ret < 0 ? ret : MXERROR(EINVAL);
    }
    return 0;
}

// "[name]" at *buf; *name is set on success.
int parse_link_name(const char **buf, char **name, void *log_ctx)
{
    // Kept so that the messages can quote the text from the '[' on, after *buf has moved.
    const char *start = *buf;
    (*buf)++;
    *name = mx_get_token(buf, "]");
    if (!*name)
        return MXERROR(ENOMEM);
    if (!(*name)[0]) {
        mx_log(log_ctx, MX_LOG_ERROR, "Bad (empty?) label found in the following: \"%s\".\n", start);
        mx_freep(name);
        return MXERROR(EINVAL);
    }
    // When the ']' is missing the step is taken back, so that *buf does not move beyond the end of
    // the string. Clearing *name on failure means callers have nothing to free.
    if (*(*buf)++ != ']') {
        (*buf)--;
        mx_log(log_ctx, MX_LOG_ERROR, "Mismatched '[' found in the following: \"%s\".\n", start);
        mx_freep(name);
        return MXERROR(EINVAL);
    }
    return 0;
}

int create_filter(MxFilterContext **filt_ctx, MxFilterGraph *graph, int index, const char *filt_name,
                  const char *args, void *log_ctx)
{
    // The fifth filter, a scale, is named "Parsed_scale_4". Longer names are cut to the 29
    // characters that fit.
    char inst_name[30];
    std::snprintf(inst_name, sizeof(inst_name), "Parsed_%s_%d", filt_name, index);
    const MxFilter *filt = mxfilter_get_by_name(filt_name);
    if (!filt) {
        mx_log(log_ctx, MX_LOG_ERROR, "No such filter: '%s'\n", filt_name);
        return MXERROR(EINVAL);
    }
    int ret = mxfilter_open(filt_ctx, filt, inst_name);
    if (!*filt_ctx) {
        mx_log(log_ctx, MX_LOG_ERROR, "Error creating filter '%s'\n", filt_name);
        return ret;
    }
    // Once added, the filter belongs to the graph. The later error returns therefore do not free
    // it; the public parse functions empty the graph when a parse fails.
    if ((ret = mxfilter_graph_add_filter(graph, *filt_ctx)) < 0) {
        mxfilter_free(*filt_ctx);
        *filt_ctx = nullptr;
        return ret;
    }
    // The graph's scaler options reach every scaler that names no flags of its own.
    char *combined = nullptr;
    // Arguments of "640:480" with graph options "flags=bilinear" are joined to
    // "640:480:flags=bilinear". The joined copy replaces args for the call below and is freed
    // after the message has used it.
    if (!std::strcmp(filt_name, "scale") && args && !std::strstr(args, "flags") && graph->scale_pxs_opts) {
        if (!(combined = mx_asprintf("%s:%s", args, graph->scale_pxs_opts)))
            return MXERROR(ENOMEM);
        args = combined;
    }
    ret = mxfilter_init_filter(*filt_ctx, args, nullptr);
    if (ret < 0)
        mx_log(log_ctx, MX_LOG_ERROR, "Error initializing filter '%s' with args '%s'\n", filt_name,
               args ? args : "");
    mx_free(combined);
    return ret;
}

// "scale=640:480[a]" gives the name "scale" and the options "640:480", with *buf left at '['.
// Without '=' the options stay null, whereas "scale=" passes an empty string.
int parse_filter(MxFilterContext **filt_ctx, const char **buf, MxFilterGraph *graph, int index, void *log_ctx)
{
    char *name = mx_get_token(buf, "=,;[\n");
    char *opts = nullptr;
    if (!name)
        return MXERROR(ENOMEM);
    if (**buf == '=') {
        (*buf)++;
        if (!(opts = mx_get_token(buf, "[],;\n"))) {
            mx_free(name);
            return MXERROR(ENOMEM);
        }
    }
    const int ret = create_filter(filt_ctx, graph, index, name, opts, log_ctx);
    mx_free(name);
    mx_free(opts);
    return ret;
}

// Builds the input list of the next filter: labelled pads first, in the order written, then
// whatever the previous filter left unlabelled. A label that an earlier output carries brings that
// output's entry along; an unknown one becomes an entry without a filter, to be resolved later.
// Returns the number of labels read.
int parse_inputs(const char **buf, MxFilterInOut **curr_inputs, MxFilterInOut **open_outputs, void *log_ctx)
{
    MxFilterInOut *parsed = nullptr;
    int pad = 0;
    while (**buf == '[') {
        char *name = nullptr;
        if (int ret = parse_link_name(buf, &name, log_ctx); ret < 0) {
            mxfilter_inout_free(&parsed);
            return ret;
        }
        MxFilterInOut *match = extract_inout(name, open_outputs);
        if (match) {
            mx_free(name);
        } else {
            if (!(match = new_inout())) {
                mx_free(name);
                mxfilter_inout_free(&parsed);
                return MXERROR(ENOMEM);
            }
            match->name = name;
            match->pad_idx = pad;
        }
        append_inout(&parsed, &match);
        skip_blanks(buf);
        pad++;
    }
    append_inout(&parsed, curr_inputs);
    *curr_inputs = parsed;
    return pad;
}

// Takes one entry per input pad from the front of *curr_inputs. An entry that carries a filter is
// a source and is linked at once; one without is a forward reference, or a pad with no entry at
// all, and joins *open_inputs with this filter and pad filled in. Entries left over mean more
// inputs than pads.
int link_filter_inouts(MxFilterContext *filt_ctx, MxFilterInOut **curr_inputs, MxFilterInOut **open_inputs,
                       void *log_ctx)
{
    for (unsigned pad = 0; pad < filt_ctx->nb_inputs; pad++) {
        MxFilterInOut *p = *curr_inputs;
        if (p) {
            *curr_inputs = p->next;
            p->next = nullptr;
        } else if (!(p = new_inout())) {
            return MXERROR(ENOMEM);
        }
        if (p->filter_ctx) {
            const int ret = link_filter(p->filter_ctx, p->pad_idx, filt_ctx, static_cast<int>(pad), log_ctx);
            free_one(p);
            if (ret < 0)
                return ret;
        } else {
            p->filter_ctx = filt_ctx;
            p->pad_idx = static_cast<int>(pad);
            append_inout(open_inputs, &p);
        }
    }
    if (*curr_inputs) {
        mx_log(log_ctx, MX_LOG_ERROR, "Too many inputs specified for the \"%s\" filter.\n", filt_ctx->filter->name);
        return MXERROR(EINVAL);
    }
    // Runs from the last pad to the first because insert_inout adds at the front: with two
    // outputs, pad 1 goes in before pad 0 and the list reads 0, 1. The list is empty at this
    // point, and from here on it holds the sources for the next filter.
    for (unsigned pad = filt_ctx->nb_outputs; pad--;) {
        MxFilterInOut *out = new_inout();
        if (!out)
            return MXERROR(ENOMEM);
        out->filter_ctx = filt_ctx;
        out->pad_idx = static_cast<int>(pad);
        insert_inout(curr_inputs, out);
    }
    return 0;
}

int parse_outputs(const char **buf, MxFilterInOut **curr_inputs, MxFilterInOut **open_inputs,
                  MxFilterInOut **open_outputs, void *log_ctx)
{
    int pad = 0;
    while (**buf == '[') {
        char *name = nullptr;
        if (int ret = parse_link_name(buf, &name, log_ctx); ret < 0)
            return ret;
        // Labels go to the output pads in order, each taking the first one still unlabelled. In
        // "split[a],scale" the first output of split becomes "a" and the second stays in the list
        // to feed scale.
        MxFilterInOut *input = *curr_inputs;
        if (!input) {
            mx_log(log_ctx, MX_LOG_ERROR, "No output pad can be associated to link label '%s'.\n", name);
            mx_free(name);
            return MXERROR(EINVAL);
        }
        *curr_inputs = input->next;
        input->next = nullptr;
        // An earlier filter may already wait for this label, as in "[x]scale;split[x]", and is
        // linked now. Otherwise the output waits in *open_outputs under that label for a later
        // filter to ask for it.
        if (MxFilterInOut *match = extract_inout(name, open_inputs)) {
            const int ret = link_filter(input->filter_ctx, input->pad_idx, match->filter_ctx, match->pad_idx, log_ctx);
            free_one(match);
            free_one(input);
            mx_free(name);
            if (ret < 0)
                return ret;
        } else {
            mx_free(input->name);
            input->name = name;
            insert_inout(open_outputs, input);
        }
        skip_blanks(buf);
        pad++;
    }
    return pad;
}

// Reads an optional leading directive. "pxs_flags=bicubic;scale=1:2" stores "flags=bicubic" on the
// graph, replacing an earlier value, and leaves *buf at "scale=1:2". Returns 0 both with and
// without the directive.
int parse_pxs_flags(const char **buf, MxFilterGraph *graph)
{
    static constexpr char kDirective[] = "pxs_flags=";
    if (std::strncmp(*buf, kDirective, sizeof(kDirective) - 1))
        return 0;
    const char *end = std::strchr(*buf, ';');
    if (!end) {
        mx_log(nullptr, MX_LOG_ERROR, "pxs_flags not terminated with ';'.\n");
        return MXERROR(EINVAL);
    }
    *buf += 4; // keep "flags="
    const size_t len = static_cast<size_t>(end - *buf);
    auto *opts = static_cast<char *>(mx_malloc(len + 1));
    if (!opts)
        return MXERROR(ENOMEM);
    std::memcpy(opts, *buf, len);
    opts[len] = 0;
    mx_free(graph->scale_pxs_opts);
    graph->scale_pxs_opts = opts;
    *buf = end + 1;
    return 0;
}

// Empties the whole graph, including filters that were in it before the parse began.
void free_graph_filters(MxFilterGraph *graph)
{
    for (; graph->filter_count > 0; graph->filter_count--)
        mxfilter_free(graph->filters[graph->filter_count - 1]);
    mx_freep(&graph->filters);
}

// What one parse keeps between filters.
struct ParseState {
    // Before a filter is linked, the sources for its inputs; afterwards, its outputs that carry no
    // label yet.
    MxFilterInOut *curr_inputs = nullptr;
    // Input pads that wait for an output with their label.
    MxFilterInOut *open_inputs = nullptr;
    // Output pads that no input has asked for yet.
    MxFilterInOut *open_outputs = nullptr;

    ParseState() = default;
    // The destructor frees the lists, so a copy would free them twice.
    ParseState(const ParseState &) = delete;
    ParseState &operator=(const ParseState &) = delete;
    // Frees what was not swapped out to the caller, which covers the early returns of both parse
    // functions.
    ~ParseState()
    {
        mxfilter_inout_free(&curr_inputs);
        mxfilter_inout_free(&open_inputs);
        mxfilter_inout_free(&open_outputs);
    }
};

// Parses the chains of the description. with_caller_lists selects the
// variant in which the first single-input filter reads "[in]" and every
// chain but the last must label its outputs.
int parse_chains(MxFilterGraph *graph, const char *filters, ParseState &st, bool with_caller_lists, void *log_ctx)
{
    // Counts filters across all chains. It makes instance names distinct and identifies the first
    // filter for the "[in]" rule.
    int index = 0;
    char chr = 0;
    do {
        const char *chain = filters;
        skip_blanks(&filters);
        int ret = parse_inputs(&filters, &st.curr_inputs, &st.open_outputs, log_ctx);
        if (ret < 0)
            return ret;
        MxFilterContext *filter = nullptr;
        if ((ret = parse_filter(&filter, &filters, graph, index, log_ctx)) < 0)
            return ret;
        // Acts as if the description began with "[in]": parse_inputs takes the caller's open
        // output of that name if there is one, or else leaves an open input labelled "in".
        if (with_caller_lists && filter->nb_inputs == 1 && !st.curr_inputs && !index) {
            const char *in = "[in]";
            if ((ret = parse_inputs(&in, &st.curr_inputs, &st.open_outputs, log_ctx)) < 0)
                return ret;
        }
        if ((ret = link_filter_inouts(filter, &st.curr_inputs, &st.open_inputs, log_ctx)) < 0)
            return ret;
        if ((ret = parse_outputs(&filters, &st.curr_inputs, &st.open_inputs, &st.open_outputs, log_ctx)) < 0)
            return ret;
        skip_blanks(&filters);
        chr = *filters;
        if (chr)
            filters++;
        if (chr == ';' && st.curr_inputs) {
            if (with_caller_lists) {
                mx_log(log_ctx, MX_LOG_ERROR, "Invalid filterchain containing an unlabelled output pad: \"%s\"\n",
                       chain);
                return MXERROR(EINVAL);
            }
            // Moving the leftovers away keeps them from feeding the first filter of the next
            // chain. They carry no label, so extract_inout passes over them.
            append_inout(&st.open_outputs, &st.curr_inputs);
        }
        index++;
    } while (chr == ',' || chr == ';');

    // chr is neither a separator nor the end of the string, so text follows that fits nowhere.
    // filters has already moved past that character, hence the step back in the message.
    if (chr) {
        mx_log(log_ctx, MX_LOG_ERROR, "Unable to parse graph description substring: \"%s\"\n", filters - 1);
        return MXERROR(EINVAL);
    }
    if (!with_caller_lists) {
        append_inout(&st.open_outputs, &st.curr_inputs);
    } else if (st.curr_inputs) {
        // Labels the first remaining output "out", which links it to the caller's open input of
        // that name or lists it among the open outputs.
        const char *out = "[out]";
        if (int ret = parse_outputs(&out, &st.curr_inputs, &st.open_inputs, &st.open_outputs, log_ctx); ret < 0)
            return ret;
    }
    return 0;
}

} // namespace
} // namespace kv

extern "C" {

MxFilterInOut *mxfilter_inout_alloc(void)
{
    return kv::new_inout();
}

// Frees the whole list and leaves *inout null. The filters that the entries refer to are
// untouched.
void mxfilter_inout_free(MxFilterInOut **inout)
{
    if (!inout)
        return;
    while (*inout) {
        MxFilterInOut *next = (*inout)->next;
        kv::free_one(*inout);
        *inout = next;
    }
}

int mxfilter_graph_parse(MxFilterGraph *graph, const char *filters, MxFilterInOut **inputs, MxFilterInOut **outputs,
                         void *log_ctx)
{
    // The swaps take the caller's lists over and leave null behind. They come before the argument
    // check, so the lists are consumed on that failure too, and on success the pads still open are
    // swapped back.
    kv::ParseState st;
    if (inputs)
        std::swap(st.open_inputs, *inputs);
    if (outputs)
        std::swap(st.open_outputs, *outputs);
    if (!graph || !filters)
        return MXERROR(EINVAL);
    const int ret = kv::parse_chains(graph, filters, st, true, log_ctx);
    if (ret < 0) {
        // The lists would point at freed instances: the caller gets none back.
        kv::free_graph_filters(graph);
        return ret;
    }
    if (inputs)
        std::swap(st.open_inputs, *inputs);
    if (outputs)
        std::swap(st.open_outputs, *outputs);
    return 0;
}

int mxfilter_graph_parse2(MxFilterGraph *graph, const char *filters, MxFilterInOut **inputs, MxFilterInOut **outputs)
{
    // Cleared before anything can fail, so an error leaves the caller with null lists. Unlike
    // mxfilter_graph_parse, incoming contents are overwritten, not used or freed.
    if (inputs)
        *inputs = nullptr;
    if (outputs)
        *outputs = nullptr;
    if (!graph || !filters)
        return MXERROR(EINVAL);
    kv::ParseState st;
    kv::skip_blanks(&filters);
    int ret = kv::parse_pxs_flags(&filters, graph);
    if (ret >= 0)
        ret = kv::parse_chains(graph, filters, st, false, nullptr);
    if (ret < 0) {
        kv::free_graph_filters(graph);
        return ret;
    }
    if (inputs)
        std::swap(st.open_inputs, *inputs);
    if (outputs)
        std::swap(st.open_outputs, *outputs);
    return 0;
}

} // extern "C"
