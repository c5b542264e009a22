/*
 * Filter graphs: a set of instances and their links, configured once (pad
 * validity, format negotiation with automatic converters, link properties)
 * and then driven from their sinks, and the textual description language
 * that builds them.
 */
#ifndef LIBMXFILTER_MXFILTERGRAPH_H
#define LIBMXFILTER_MXFILTERGRAPH_H

#include "libmxfilter/filter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MxFilterGraph {
    unsigned filter_count;
    MxFilterContext **filters;   /**< owned instances, in the order they were added */
    /** Owned text appended to the arguments of automatically inserted and
     * parsed "scale" filters; NULL for none. */
    char *scale_pxs_opts;
    MxFilterLink **sink_links;   /**< input links of the instances without outputs (a min-heap on current_pts) */
    int sink_links_count;
    unsigned disable_auto_convert; /**< stored by mxfilter_graph_set_auto_convert() */
} MxFilterGraph;

/** @return a new empty graph (transfer full), or NULL when memory is short. */
MxFilterGraph *mxfilter_graph_alloc(void);

/** Frees the graph with every instance and link in it; sets *graph to NULL. NULL is accepted. */
void mxfilter_graph_free(MxFilterGraph **graph);

/** Hands filter over to the graph (transfer full on success). @return 0 or MXERROR(ENOMEM). */
int mxfilter_graph_add_filter(MxFilterGraph *graph, MxFilterContext *filter);

/**
 * Opens, initialises and adds an instance in one call.
 * @return 0 with *ctx set (transfer none: the graph owns it), or the error
 *         with *ctx NULL and nothing left behind
 */
int mxfilter_graph_create_filter(MxFilterContext **ctx, const MxFilter *filter, const char *name,
                                 const char *args, void *opaque, MxFilterGraph *graph);

/** @return the first instance with this instance name, or NULL. */
MxFilterContext *mxfilter_graph_get_filter(MxFilterGraph *graph, const char *name);

/** Stores flags in disable_auto_convert; negotiation does not consult them. */
void mxfilter_graph_set_auto_convert(MxFilterGraph *graph, unsigned flags);

/**
 * Checks that every pad is connected, negotiates the formats (inserting
 * "scale" and "aresample" converters where the ends cannot agree),
 * configures every link and builds the sink heap.
 * @param log_ctx context of the messages about unconnected pads; may be NULL
 * @return 0 or an error (logged); the graph must then be freed
 */
int mxfilter_graph_config(MxFilterGraph *graph, void *log_ctx);

/**
 * Sends a command at once to the instances whose instance or filter name is
 * target ("all" for every one).
 * @param res cleared, then filled by the instances; may be NULL
 * @return the last result, MXERROR(ENOSYS) when nobody accepted it
 */
int mxfilter_graph_send_command(MxFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                char *res, int res_len, int flags);

/**
 * Queues a command on the matched instances, to run when a picture whose
 * timestamp is at least ts seconds starts there.
 * @return 0 or MXERROR(ENOMEM)
 */
int mxfilter_graph_queue_command(MxFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                 int flags, double ts);

/**
 * Requests a frame from the sink link that is furthest behind; sinks that
 * report the end are dropped and the next one is asked in the same call.
 * @return the request's result, or MXERROR_EOF when every sink has ended
 */
int mxfilter_graph_request_oldest(MxFilterGraph *graph);

/** One open connection point of a parsed description. */
typedef struct MxFilterInOut {
    char *name;                  /**< owned link label, or NULL */
    MxFilterContext *filter_ctx;
    int pad_idx;                 /**< input or output pad of filter_ctx */
    struct MxFilterInOut *next;
} MxFilterInOut;

/** @return a new zeroed entry (transfer full), or NULL when memory is short. */
MxFilterInOut *mxfilter_inout_alloc(void);

/** Frees a whole list, entry by entry with its name; sets *inout to NULL. */
void mxfilter_inout_free(MxFilterInOut **inout);

/**
 * Parses a description into graph, starting from the caller's open
 * connection points (for example an output "in" of a buffer source and an
 * input "out" of a sink).
 *
 * A first filter with one input pad and no input label reads "in"; the
 * unlabelled outputs of the last filter are labelled "out"; a chain may not
 * end in unlabelled outputs before ';'.
 *
 * @param inputs  open inputs of the graph in and out: the caller's list is
 *                taken over and the remaining open inputs are handed back;
 *                NULL to have them freed
 * @param outputs the same for open outputs
 * @param log_ctx context of the syntax messages
 * @return 0, or a negative error; after a failure the graph has no filters
 *         left and the lists handed back are empty
 */
int mxfilter_graph_parse(MxFilterGraph *graph, const char *filters, MxFilterInOut **inputs,
                         MxFilterInOut **outputs, void *log_ctx);

/**
 * Parses a description into graph from empty lists and hands every open
 * input and output back. A leading "pxs_flags=...;" directive sets the
 * graph's scale_pxs_opts.
 *
 * @param inputs  set to the open inputs (transfer full); may be NULL
 * @param outputs set to the open outputs (transfer full); may be NULL
 * @return 0, or a negative error; after a failure the graph has no filters
 *         left and both lists are NULL
 */
int mxfilter_graph_parse2(MxFilterGraph *graph, const char *filters, MxFilterInOut **inputs,
                          MxFilterInOut **outputs);

#ifdef __cplusplus
}
#endif

#endif
