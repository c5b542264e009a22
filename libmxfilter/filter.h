/*
 * Filters, their pads, instances and links.
 *
 * A filter is a constant description record; an instance (MxFilterContext)
 * points to it and owns copies of its pads and the links attached to them.
 * Pictures travel downstream as buffer references in three steps (start of
 * frame, slices, end of frame), sound in one call per block; requests for
 * more travel upstream. Everything here is used by one thread at a time.
 */
#ifndef LIBMXFILTER_FILTER_H
#define LIBMXFILTER_FILTER_H

#include <stdint.h>

#include "libmxfilter/formats.h"
#include "libmxutil/buffer.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mediatype.h"
#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxFilterContext;
struct MxFilterLink;
struct MxFilterGraph;

/** Most filters of a build fit here; mxfilter_register() refuses the next one. */
#define MXFILTER_MAX_REGISTERED 128

/** Stop at the first filter that accepts the command. */
#define MXFILTER_CMD_FLAG_ONE 1
/** Only execute commands that are fast. */
#define MXFILTER_CMD_FLAG_FAST 2

/** One input or output of a filter. Callbacks that do not apply stay NULL. */
typedef struct MxFilterPad {
    const char *name;     /**< most pads are called "default" */
    enum MxMediaType type;
    /** Input: MX_PERM_* bits a reference needs to be delivered as is. */
    int min_perms;
    /** Input: MX_PERM_* bits that force a copy when present. */
    int rej_perms;
    /** Input, video: a picture begins; ref is the destination's (transfer full). */
    void (*start_frame)(struct MxFilterLink *link, MxBufferRef *ref);
    /** Input, video: a picture the upstream filter will write into; NULL means the default. */
    MxBufferRef *(*get_video_buffer)(struct MxFilterLink *link, int perms, int w, int h);
    /** Input, audio: the same for sound. */
    MxBufferRef *(*get_audio_buffer)(struct MxFilterLink *link, int perms, int nb_samples);
    /** Input, video: the picture is complete. */
    void (*end_frame)(struct MxFilterLink *link);
    /** Input, video: lines y to y+h-1 are ready; slice_dir 1 top-down, -1 bottom-up. */
    void (*draw_slice)(struct MxFilterLink *link, int y, int h, int slice_dir);
    /** Input, audio: a block of samples (transfer full). */
    void (*filter_samples)(struct MxFilterLink *link, MxBufferRef *ref);
    /** Output: frames available without blocking. */
    int (*poll_frame)(struct MxFilterLink *link);
    /** Output: push the next frame; 0, MXERROR_EOF or another error. */
    int (*request_frame)(struct MxFilterLink *link);
    /** Output pads set the link's properties, input pads check or adapt to them. */
    int (*config_props)(struct MxFilterLink *link);
} MxFilterPad;

/** The constant description of one filter type. */
typedef struct MxFilter {
    const char *name;
    int priv_size; /**< bytes of the zeroed private state of an instance */
    /** Initialises an instance from its argument text; 0 or an error. May be NULL. */
    int (*init)(struct MxFilterContext *ctx, const char *args, void *opaque);
    /** Releases the private state's contents. May be NULL. */
    void (*uninit)(struct MxFilterContext *ctx);
    /** Fills the format lists of the instance's links; NULL means everything. */
    int (*query_formats)(struct MxFilterContext *ctx);
    const MxFilterPad *inputs;  /**< ended by a pad with a NULL name; may be NULL */
    const MxFilterPad *outputs; /**< the same */
    const char *description;    /**< one line */
    /** Runtime command handler, or NULL (MXERROR(ENOSYS) for every command but "ping"). */
    int (*process_command)(struct MxFilterContext *ctx, const char *cmd, const char *arg, char *res,
                           int res_len, int flags);
    /** A second initialiser with the arguments of init; NULL for every filter of the build. */
    int (*init_opaque)(struct MxFilterContext *ctx, const char *args, void *opaque);
} MxFilter;

/** A command waiting for a picture late enough to run on. */
typedef struct MxFilterCommand {
    double time;   /**< seconds */
    char *command; /**< owned */
    char *arg;     /**< owned */
    int flags;
    struct MxFilterCommand *next;
} MxFilterCommand;

/** One filter instance. */
typedef struct MxFilterContext {
    const MxClass *mx_class;         /**< class "MxFilter" */
    const MxFilter *filter;
    char *name;                      /**< owned instance name, or NULL */
    MxFilterPad *input_pads;         /**< owned copy of the description's inputs */
    struct MxFilterLink **inputs;    /**< one link (or NULL) per input pad */
    MxFilterPad *output_pads;
    struct MxFilterLink **outputs;
    void *priv;                      /**< filter->priv_size zeroed bytes, or NULL */
    unsigned nb_inputs;
    unsigned nb_outputs;
    MxFilterCommand *command_queue;  /**< pending commands, earliest first */
} MxFilterContext;

/** A connection from an output pad to an input pad. */
typedef struct MxFilterLink {
    MxFilterContext *src;
    MxFilterPad *srcpad;
    MxFilterContext *dst;
    MxFilterPad *dstpad;
    int init_state;                  /**< 0 not configured, 1 configuring, 2 configured */
    enum MxMediaType type;           /**< the source pad's type */
    int w, h;                        /**< video */
    MxRational sample_aspect_ratio;  /**< video */
    uint64_t channel_layout;         /**< audio */
    int64_t sample_rate;             /**< audio */
    int format;                      /**< negotiated pixel or sample format; -1 until then */
    MxFilterFormats *in_formats;     /**< what the source can produce */
    MxFilterFormats *out_formats;    /**< what the destination accepts */
    MxBufferRef *src_buf;            /**< during a copied delivery, the received reference */
    MxBufferRef *cur_buf;            /**< the reference being delivered */
    MxBufferRef *out_buf;            /**< the destination's output picture (default handling) */
    MxRational time_base;            /**< of every timestamp on this link */
    MxFilterFormats *in_samplerates;
    MxFilterFormats *out_samplerates;
    MxFilterChannelLayouts *in_channel_layouts;
    MxFilterChannelLayouts *out_channel_layouts;
    MxBufferPool *pool;              /**< spare pictures; created on first default allocation */
    struct MxFilterGraph *graph;     /**< set by the graph's configuration */
    int64_t current_pts;             /**< last timestamp that crossed, MX_NOPTS_VALUE before */
    int age_index;                   /**< position in the graph's sink heap, -1 when absent */
    MxRational frame_rate;           /**< video; 0/0 when unknown */
    /** Set while the current picture could not be delivered (an allocation
     * failed at its start): its slices and end are not passed on. */
    int frame_dropped;
} MxFilterLink;

/** The class of every MxFilterContext. */
const MxClass *mxfilter_get_class(void);

/**
 * Adds a filter to the registry (transfer none: the record must outlive it).
 * @return 0, or MXERROR(ENOMEM) when MXFILTER_MAX_REGISTERED filters are
 *         registered (logged)
 */
int mxfilter_register(const MxFilter *filter);

/** Registers the filters of the build, once; later calls do nothing. */
void mxfilter_register_all(void);

/** @return the first registered filter with exactly this name, or NULL. */
const MxFilter *mxfilter_get_by_name(const char *name);

/** @return the registered filter after prev (NULL for the first), or NULL at the end. */
const MxFilter *mxfilter_next(const MxFilter *prev);

/** Empties the registry; mxfilter_register_all() fills it again. */
void mxfilter_uninit(void);

/**
 * Creates an instance of filter with copies of its pads and no links.
 * @param inst_name copied; may be NULL
 * @return 0 with *ctx set (transfer full), MXERROR(EINVAL) for a NULL
 *         filter, MXERROR(ENOMEM); *ctx is NULL after a failure
 */
int mxfilter_open(MxFilterContext **ctx, const MxFilter *filter, const char *inst_name);

/** Calls the filter's init when it has one. @return 0 or its error. */
int mxfilter_init_filter(MxFilterContext *ctx, const char *args, void *opaque);

/**
 * Frees an instance: uninit, then every link attached to it (the other end's
 * slot is cleared), its pads, private state and queued commands. NULL is
 * accepted.
 */
void mxfilter_free(MxFilterContext *ctx);

/**
 * Links output srcpad of src to input dstpad of dst.
 * @return 0, -1 for an index out of range or a pad already connected,
 *         MXERROR(EINVAL) for a media type mismatch (logged; both pads stay
 *         free), MXERROR(ENOMEM)
 */
int mxfilter_link(MxFilterContext *src, unsigned srcpad, MxFilterContext *dst, unsigned dstpad);

/** Frees a link with its format lists, held references and pool; sets *link to NULL. */
void mxfilter_link_free(MxFilterLink **link);

/**
 * Inserts filt into link: the link now ends at filt's input filt_dstpad_idx
 * and filt's output filt_srcpad_idx is linked to the old destination. The
 * output-side format lists of link move to the new link.
 * @return 0 or the error of the new link (the old link is then unchanged)
 */
int mxfilter_insert_filter(MxFilterLink *link, MxFilterContext *filt, unsigned filt_srcpad_idx,
                           unsigned filt_dstpad_idx);

/**
 * Configures the input links of filter and, first, everything upstream of
 * them: output pads set the link properties, defaults are inherited from
 * the source's first input, input pads check them.
 * @return 0 or an error (logged); a circular chain is MXERROR(EINVAL)
 */
int mxfilter_config_links(MxFilterContext *filter);

/**
 * Runs a command on one instance. "ping" is answered by every filter with
 * "pong from:<filter> <instance>\n" appended to res.
 * @param res     result text, bounded by res_len; may be NULL
 * @return 0, the filter's result, or MXERROR(ENOSYS) when it has no handler
 */
int mxfilter_process_command(MxFilterContext *ctx, const char *cmd, const char *arg, char *res,
                             int res_len, int flags);

#ifdef __cplusplus
}
#endif

#endif
