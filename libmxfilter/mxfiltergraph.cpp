// Filter graphs: the instance container, configuration, commands, and the
// heap of sink links that always has the sink furthest behind at its root.

#include "libmxfilter/mxfiltergraph.h"

#include <climits>
#include <cstring>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Callers check target for null before this. An instance without a name answers only to "all" or
// to the name of its filter, so the target "scale" reaches every scale instance, named or not, and
// also an instance of another filter that was given the name "scale".
bool matches(const MxFilterContext *f, const char *target)
{
    return !std::strcmp(target, "all") || (f->name && !std::strcmp(target, f->name)) ||
           !std::strcmp(target, f->filter->name);
}

// Binary min-heap on current_pts; the children of i are 2i+1 and 2i+2.
void heap_place(MxFilterGraph *graph, MxFilterLink *link, int index)
{
    graph->sink_links[index] = link;
    // age_index mirrors the array position. Later updates and removals find the slot of a link
    // through it, so a move that skipped this would leave the link pointing at another entry.
    link->age_index = index;
}

// Shifts later parents down into the hole at index and writes link once at the end. From slot 4
// the path is (4 - 1) >> 1 = 1, then 0, where the loop ends because the root has no parent.
void heap_bubble_up(MxFilterGraph *graph, MxFilterLink *link, int index)
{
    MxFilterLink **links = graph->sink_links;
    while (index) {
        const int parent = (index - 1) >> 1;
        // Stopping on equality keeps a link below a parent with the same timestamp.
        if (links[parent]->current_pts <= link->current_pts)
            break;
        heap_place(graph, links[parent], index);
        index = parent;
    }
    heap_place(graph, link, index);
}

// Pulls the earlier child up into the hole until link fits. With n = 4 and index 1 the only child
// is slot 3; the bound on child + 1 keeps slot 4 from being read.
void heap_bubble_down(MxFilterGraph *graph, MxFilterLink *link, int index)
{
    MxFilterLink **links = graph->sink_links;
    const int n = graph->sink_links_count;
    for (;;) {
        int child = 2 * index + 1;
        if (child >= n)
            break;
        // Between two equal children the left one is taken.
        if (child + 1 < n && links[child + 1]->current_pts < links[child]->current_pts)
            child++;
        // Only a strictly earlier link stays put. A root that advances to 10 while its children
        // are also at 10 sinks below the left one, so sinks with equal timestamps take turns at
        // the root.
        if (link->current_pts < links[child]->current_pts)
            break;
        heap_place(graph, links[child], index);
        index = child;
    }
    heap_place(graph, link, index);
}

// Restores the order after current_pts changed in either direction. The second call reads
// age_index again because the first may have moved the link.
void heap_update(MxFilterGraph *graph, MxFilterLink *link)
{
    heap_bubble_up(graph, link, link->age_index);
    heap_bubble_down(graph, link, link->age_index);
}

// Must pass before the rest of the configuration runs: config_pointers follows the entries of
// inputs and outputs without checking them for null.
bool pads_connected(MxFilterGraph *graph, void *log_ctx)
{
    for (unsigned i = 0; i < graph->filter_count; i++) {
        const MxFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            if (!f->inputs[j] || !f->inputs[j]->src) {
                mx_log(log_ctx, MX_LOG_ERROR,
                       "Input pad \"%s\" for the filter \"%s\" of type \"%s\" not connected to any source\n",
                       f->input_pads[j].name, f->name ? f->name : "", f->filter->name);
                return false;
            }
        }
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            if (!f->outputs[j] || !f->outputs[j]->dst) {
                mx_log(log_ctx, MX_LOG_ERROR,
                       "Output pad \"%s\" for the filter \"%s\" of type \"%s\" not connected to any destination\n",
                       f->output_pads[j].name, f->name ? f->name : "", f->filter->name);
                return false;
            }
        }
    }
    return true;
}

// Starts only at the instances without outputs, so the other links depend on mxfilter_config_links
// working back through the inputs. The first failure ends the walk.
int config_links(MxFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->filter_count; i++)
        if (!graph->filters[i]->nb_outputs)
            if (int ret = mxfilter_config_links(graph->filters[i]); ret < 0)
                return ret;
    return 0;
}

// Counts the sink links, then fills an array of exactly that size. Both passes must select
// instances by the same test, or the second would write past the end.
int config_pointers(MxFilterGraph *graph)
{
    int64_t count = 0;
    for (unsigned i = 0; i < graph->filter_count; i++)
        if (!graph->filters[i]->nb_outputs)
            count += graph->filters[i]->nb_inputs;
    // The sum is kept in 64 bits because sink_links_count is an int and a larger total could not
    // be stored in it.
    if (count > INT_MAX)
        return MXERROR(EINVAL);
    // Stays null when there are no sinks; with a count of 0 mxfilter_graph_request_oldest reports
    // the end at once.
    MxFilterLink **sinks = nullptr;
    if (count) {
        sinks = static_cast<MxFilterLink **>(mx_calloc(static_cast<size_t>(count), sizeof(MxFilterLink *)));
        if (!sinks)
            return MXERROR(ENOMEM);
    }
    int n = 0;
    for (unsigned i = 0; i < graph->filter_count; i++) {
        MxFilterContext *f = graph->filters[i];
        // kv_update_link_current_pts reaches the heap through this back pointer.
        for (unsigned j = 0; j < f->nb_inputs; j++)
            f->inputs[j]->graph = graph;
        for (unsigned j = 0; j < f->nb_outputs; j++)
            f->outputs[j]->graph = graph;
        if (!f->nb_outputs) {
            for (unsigned j = 0; j < f->nb_inputs; j++) {
                sinks[n] = f->inputs[j];
                sinks[n]->age_index = n;
                // Every entry starts with the same timestamp, so any order is already a valid heap
                // and no sorting is needed.
                sinks[n]->current_pts = MX_NOPTS_VALUE;
                n++;
            }
        }
    }
    // The previous heap is released only now, so a failed allocation above leaves it in place.
    mx_free(graph->sink_links);
    graph->sink_links = sinks;
    graph->sink_links_count = n;
    return 0;
}

} // namespace
} // namespace kv

extern "C" {

// Zeroed memory is the empty graph: no instances, no sinks, no scaler options.
MxFilterGraph *mxfilter_graph_alloc(void)
{
    return static_cast<MxFilterGraph *>(mx_mallocz(sizeof(MxFilterGraph)));
}

void mxfilter_graph_free(MxFilterGraph **pgraph)
{
    if (!pgraph || !*pgraph)
        return;
    MxFilterGraph *graph = *pgraph;
    for (unsigned i = 0; i < graph->filter_count; i++)
        mxfilter_free(graph->filters[i]);
    // The instances are freed before the array that lists them. sink_links only borrows its links,
    // so just the array itself is released.
    mx_free(graph->filters);
    mx_free(graph->sink_links);
    mx_free(graph->scale_pxs_opts);
    mx_freep(pgraph);
}

// On failure filter still belongs to the caller; mxfilter_graph_create_filter relies on this when
// it frees the instance itself.
int mxfilter_graph_add_filter(MxFilterGraph *graph, MxFilterContext *filter)
{
    if (!graph || !filter)
        return MXERROR(EINVAL);
    auto *filters = static_cast<MxFilterContext **>(
        mx_realloc_f(graph->filters, graph->filter_count + 1, sizeof(MxFilterContext *)));
    if (!filters)
        return MXERROR(ENOMEM);
    graph->filters = filters;
    graph->filters[graph->filter_count++] = filter;
    return 0;
}

int mxfilter_graph_create_filter(MxFilterContext **pctx, const MxFilter *filter, const char *name, const char *args,
                                 void *opaque, MxFilterGraph *graph)
{
    if (!pctx)
        return MXERROR(EINVAL);
    *pctx = nullptr;
    if (!graph)
        return MXERROR(EINVAL);
    MxFilterContext *ctx = nullptr;
    int ret = mxfilter_open(&ctx, filter, name);
    if (ret < 0)
        return ret;
    // Initialisation and adding share one failure path, as the graph does not own the instance
    // until the add succeeds.
    if ((ret = mxfilter_init_filter(ctx, args, opaque)) < 0 || (ret = mxfilter_graph_add_filter(graph, ctx)) < 0) {
        mxfilter_free(ctx);
        return ret;
    }
    *pctx = ctx;
    return 0;
}

MxFilterContext *mxfilter_graph_get_filter(MxFilterGraph *graph, const char *name)
{
    if (!graph || !name)
        return nullptr;
    for (unsigned i = 0; i < graph->filter_count; i++)
        if (graph->filters[i]->name && !std::strcmp(graph->filters[i]->name, name))
            return graph->filters[i];
    return nullptr;
}

void mxfilter_graph_set_auto_convert(MxFilterGraph *graph, unsigned flags)
{
    if (graph)
        graph->disable_auto_convert = flags;
}

// The order matters: format negotiation needs connected pads and may insert converters, so links
// are configured and sinks collected only after it, when the set of instances is final.
int mxfilter_graph_config(MxFilterGraph *graph, void *log_ctx)
{
    if (!graph)
        return MXERROR(EINVAL);
    if (!kv::pads_connected(graph, log_ctx))
        return MXERROR(EINVAL);
    if (int ret = kv_graph_config_formats(graph, log_ctx); ret < 0)
        return ret;
    if (int ret = kv::config_links(graph); ret < 0)
        return ret;
    return kv::config_pointers(graph);
}

int mxfilter_graph_send_command(MxFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                char *res, int res_len, int flags)
{
    int r = MXERROR(ENOSYS);
    if (!graph || !target || !cmd)
        return r;
    // A command for one instance is first offered with the FAST flag added. Only if that pass ends
    // in ENOSYS does the pass below run with the caller's own flags. The added flag also keeps the
    // inner call from recursing again.
    if ((flags & MXFILTER_CMD_FLAG_ONE) && !(flags & MXFILTER_CMD_FLAG_FAST)) {
        r = mxfilter_graph_send_command(graph, target, cmd, arg, res, res_len, flags | MXFILTER_CMD_FLAG_FAST);
        if (r != MXERROR(ENOSYS))
            return r;
    }
    if (res && res_len > 0)
        res[0] = 0;
    for (unsigned i = 0; i < graph->filter_count; i++) {
        MxFilterContext *f = graph->filters[i];
        if (!kv::matches(f, target))
            continue;
        r = mxfilter_process_command(f, cmd, arg, res, res_len, flags);
        // ENOSYS moves on to the next match. Any other result ends the search when one instance is
        // enough; without that flag only an error does, and a success goes on to the remaining
        // matches.
        if (r != MXERROR(ENOSYS) && ((flags & MXFILTER_CMD_FLAG_ONE) || r < 0))
            return r;
    }
    return r;
}

int mxfilter_graph_queue_command(MxFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                 int flags, double ts)
{
    if (!graph || !target || !cmd)
        return MXERROR(EINVAL);
    for (unsigned i = 0; i < graph->filter_count; i++) {
        MxFilterContext *f = graph->filters[i];
        if (!kv::matches(f, target))
            continue;
        // Each matched instance gets its own entry with its own copies of the strings, which is
        // linked into the queue only once all three allocations have succeeded.
        auto *c = static_cast<MxFilterCommand *>(mx_mallocz(sizeof(MxFilterCommand)));
        if (c) {
            c->command = mx_strdup(cmd);
            c->arg = mx_strdup(arg ? arg : "");
        }
        if (!c || !c->command || !c->arg) {
            if (c) {
                mx_free(c->command);
                mx_free(c->arg);
                mx_free(c);
            }
            return MXERROR(ENOMEM);
        }
        c->time = ts;
        c->flags = flags;
        // After every entry that is not later: equal times keep their order.
        MxFilterCommand **que = &f->command_queue;
        // que is the address of the pointer to change, so inserting at the head needs no special
        // case. With queued times 1, 2, 2, 5 and ts = 2 the new entry lands just before 5.
        while (*que && (*que)->time <= ts)
            que = &(*que)->next;
        c->next = *que;
        *que = c;
        // Stops at the first match. A target that matches nothing also returns 0.
        if (flags & MXFILTER_CMD_FLAG_ONE)
            return 0;
    }
    return 0;
}

void kv_update_link_current_pts(MxFilterLink *link, int64_t pts)
{
    // Without a timestamp the link keeps its last known position in the heap.
    if (pts == MX_NOPTS_VALUE)
        return;
    link->current_pts = pts;
    // A link that is no sink, or was dropped from the heap, must not reorder it: age_index has to
    // be in range and its slot has to hold this very link.
    if (link->graph && link->age_index >= 0 && link->age_index < link->graph->sink_links_count &&
        link->graph->sink_links[link->age_index] == link)
        kv::heap_update(link->graph, link);
}

int mxfilter_graph_request_oldest(MxFilterGraph *graph)
{
    if (!graph)
        return MXERROR(EINVAL);
    while (graph->sink_links_count) {
        MxFilterLink *oldest = graph->sink_links[0];
        // Frames that arrive during the request can advance current_pts and re-sort the heap, so
        // the link need not be at the root afterwards.
        const int r = kv_request_frame(oldest);
        if (r != MXERROR_EOF)
            return r;
        // The request may have moved it; the last entry fills its place.
        const int index = oldest->age_index;
        MxFilterLink *last = graph->sink_links[--graph->sink_links_count];
        graph->sink_links[graph->sink_links_count] = nullptr;
        // If the ended link was itself the last entry, nothing has to fill its place: with one
        // sink the count drops to 0 and index is 0.
        if (index < graph->sink_links_count) {
            kv::heap_place(graph, last, index);
            kv::heap_update(graph, last);
        }
        // Marks the link as outside the heap, so later timestamp updates leave the order alone.
        oldest->age_index = -1;
    }
    return MXERROR_EOF;
}

} // extern "C"
