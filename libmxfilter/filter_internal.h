/*
 * Calls shared by the filters of the library and the framework: pads, the
 * push and pull paths, link allocators, format lists and their text
 * parsers. Tests include it too.
 */
#ifndef LIBMXFILTER_FILTER_INTERNAL_H
#define LIBMXFILTER_FILTER_INTERNAL_H

#include <stdint.h>

#include "libmxfilter/filter.h"
#include "libmxfilter/formats.h"
#include "libmxfilter/mxfiltergraph.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The display name of an instance in messages: its instance name, else its filter's name. */
static inline const char *kv_filter_ctx_name(const MxFilterContext *ctx)
{
    return ctx->name ? ctx->name : ctx->filter->name;
}

/* ---- Pads ---- */

/** Adds an input pad at index (clamped to the count); links of moved pads follow. @return 0 or MXERROR(ENOMEM). */
int kv_insert_inpad(MxFilterContext *ctx, unsigned index, const MxFilterPad *pad);
/** The same for outputs. */
int kv_insert_outpad(MxFilterContext *ctx, unsigned index, const MxFilterPad *pad);

/* ---- Pull ---- */

/** Asks the link's source for a frame, walking up through filters without a handler. @return 0, MXERROR_EOF, an error, or -1 when nobody can produce. */
int kv_request_frame(MxFilterLink *link);
/** @return frames available on link without blocking, -1 when an input is missing. */
int kv_poll_frame(MxFilterLink *link);

/* ---- Allocation ---- */

/** A picture for link (transfer full): the destination pad's allocator, else the link's pool. NULL when memory is short. */
MxBufferRef *kv_get_video_buffer(MxFilterLink *link, int perms, int w, int h);
/** Sound for link (transfer full), likewise. */
MxBufferRef *kv_get_audio_buffer_link(MxFilterLink *link, int perms, int nb_samples);
/** The link's pooled picture allocator. */
MxBufferRef *kv_default_get_video_buffer(MxFilterLink *link, int perms, int w, int h);
/** The link's sound allocator (not pooled). */
MxBufferRef *kv_default_get_audio_buffer(MxFilterLink *link, int perms, int nb_samples);

/* ---- Queues of references (the buffer source and sinks) ---- */

struct MxFifoBuffer;
/** A queue with room for n references, or NULL. */
struct MxFifoBuffer *kv_ref_queue_alloc(unsigned n);
/** @return the queued references. */
int kv_ref_queue_count(const struct MxFifoBuffer *q);
/** Appends ref (transfer full), growing the queue by doubling when full. @return 0 or MXERROR(ENOMEM) (ref not queued). */
int kv_ref_queue_push(struct MxFifoBuffer *q, MxBufferRef *ref, int grow_by_one);
/** Removes and returns the first reference (transfer full), or NULL. */
MxBufferRef *kv_ref_queue_pop(struct MxFifoBuffer *q);
/** @return the first reference (transfer none), or NULL. */
MxBufferRef *kv_ref_queue_peek(const struct MxFifoBuffer *q);
/** Releases every queued reference and the queue; sets *q to NULL. */
void kv_ref_queue_free(struct MxFifoBuffer **q);

/* ---- Push ---- */

/** Starts a picture on link (ref: transfer full); copies it first when the pad's permissions ask for it. */
void kv_start_frame(MxFilterLink *link, MxBufferRef *ref);
void kv_draw_slice(MxFilterLink *link, int y, int h, int slice_dir);
void kv_end_frame(MxFilterLink *link);
/** Delivers a block of samples (transfer full). */
void kv_filter_samples(MxFilterLink *link, MxBufferRef *ref);

/* Pass-through helpers: forward to the instance's first output. */
MxBufferRef *kv_null_get_video_buffer(MxFilterLink *link, int perms, int w, int h);
void kv_null_start_frame(MxFilterLink *link, MxBufferRef *ref);
void kv_null_draw_slice(MxFilterLink *link, int y, int h, int slice_dir);
void kv_null_end_frame(MxFilterLink *link);
MxBufferRef *kv_null_get_audio_buffer(MxFilterLink *link, int perms, int nb_samples);
void kv_null_filter_samples(MxFilterLink *link, MxBufferRef *ref);

/** Records pts as the link's current timestamp and keeps the graph's sink heap in order. MX_NOPTS_VALUE is ignored. */
void kv_update_link_current_pts(MxFilterLink *link, int64_t pts);

/* ---- Format lists ---- */

/** @return a new unreferenced list of fmts (ended by -1), or NULL when memory is short. */
MxFilterFormats *kv_make_format_list(const int *fmts);
/** Appends fmt to *list, creating it. @return 0 or MXERROR(ENOMEM) (the list is unchanged). */
int kv_add_format(MxFilterFormats **list, int fmt);
int kv_add_channel_layout(MxFilterChannelLayouts **list, uint64_t layout);
/** Video: every pixel format 0..300 that is not a hardware surface; audio: the sample formats; else NULL. */
MxFilterFormats *kv_all_formats(int type);
MxFilterFormats *kv_planar_sample_fmts(void);
/** Empty lists, meaning any rate and any layout. */
MxFilterFormats *kv_all_samplerates(void);
MxFilterChannelLayouts *kv_all_channel_layouts(void);

/** Copies of -1 terminated lists, terminator included (transfer full), or NULL. */
int *kv_copy_int_list(const int *list);
int64_t *kv_copy_int64_list(const int64_t *list);
/** @return 1 when fmt is in the -1 terminated list, else 0. */
int kv_fmt_is_in(int fmt, const int *list);

/** Makes *ref point to list and records the reference. @return 0 or MXERROR(ENOMEM) (nothing changed). */
int kv_formats_ref(MxFilterFormats *list, MxFilterFormats **ref);
int kv_channel_layouts_ref(MxFilterChannelLayouts *list, MxFilterChannelLayouts **ref);
/** Forgets the reference in *ref (freeing the list with its last one) and sets *ref to NULL. NULL is accepted. */
void kv_formats_unref(MxFilterFormats **ref);
void kv_channel_layouts_unref(MxFilterChannelLayouts **ref);
/** Moves the reference held in *oldref to newref. */
void kv_formats_changeref(MxFilterFormats **oldref, MxFilterFormats **newref);
void kv_channel_layouts_changeref(MxFilterChannelLayouts **oldref, MxFilterChannelLayouts **newref);

/** Forgets all six lists of a link. */
void kv_link_unref_lists(MxFilterLink *link);

/** Merges like mxfilter_merge_formats(), an empty list (any) taking the other's values. */
MxFilterFormats *kv_merge_samplerates(MxFilterFormats *a, MxFilterFormats *b);
MxFilterChannelLayouts *kv_merge_channel_layouts(MxFilterChannelLayouts *a, MxFilterChannelLayouts *b);

/** Gives list to every empty matching member of ctx's links (freed when none took it). */
void kv_set_common_formats(MxFilterContext *ctx, MxFilterFormats *list);
void kv_set_common_samplerates(MxFilterContext *ctx, MxFilterFormats *list);
void kv_set_common_channel_layouts(MxFilterContext *ctx, MxFilterChannelLayouts *list);
/** Everything of the instance's media type. @return 0 or MXERROR(ENOMEM). */
int kv_default_query_formats(MxFilterContext *ctx);

/* Text parsers of filter arguments: 0, or MXERROR(EINVAL) after a message on log_ctx. */
int kv_parse_pixel_format(int *ret, const char *arg, void *log_ctx);
int kv_parse_sample_format(int *ret, const char *arg, void *log_ctx);
int kv_parse_time_base(MxRational *ret, const char *arg, void *log_ctx);
int kv_parse_sample_rate(int *ret, const char *arg, void *log_ctx);
int kv_parse_channel_layout(int64_t *ret, const char *arg, void *log_ctx);

/* ---- Graph ---- */

/** Negotiates the formats of every link of a graph whose pads are all connected. @return 0 or an error (logged). */
int kv_graph_config_formats(MxFilterGraph *graph, void *log_ctx);

#ifdef __cplusplus
}

namespace kv {

// Pad tables of filters whose pictures or sound pass through unchanged.
inline constexpr MxFilterPad null_video_inputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = kv_null_start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = kv_null_end_frame},
    {},
};
inline constexpr MxFilterPad video_outputs[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO}, {}};
inline constexpr MxFilterPad null_audio_inputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_AUDIO,
     .get_audio_buffer = kv_null_get_audio_buffer,
     .filter_samples = kv_null_filter_samples},
    {},
};
inline constexpr MxFilterPad audio_outputs[] = {{.name = "default", .type = MXMEDIA_TYPE_AUDIO}, {}};

} // namespace kv
#endif

#endif
