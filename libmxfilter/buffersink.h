/*
 * Buffer sinks, the exit doors of a graph: "buffersink" and "abuffersink"
 * with format constraints given at creation, and "buffersink_old" and
 * "abuffersink_old" without, which can also hand out sound in blocks of a
 * fixed size. Every reference handed out is the caller's (transfer full),
 * released with mxfilter_unref_buffer(), except with
 * MX_BUFFERSINK_FLAG_PEEK.
 */
#ifndef LIBMXFILTER_BUFFERSINK_H
#define LIBMXFILTER_BUFFERSINK_H

#include <stdint.h>

#include "libmxfilter/filter.h"
#include "libmxutil/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Return the first queued reference without removing it (transfer none). */
#define MX_BUFFERSINK_FLAG_PEEK 1
/** Never pull from the graph. */
#define MX_BUFFERSINK_FLAG_NO_REQUEST 2

/** Creation parameters of "buffersink" (the init opaque). */
typedef struct MxBufferSinkParams {
    const int *pixel_fmts; /**< accepted pixel formats, ended by -1 */
} MxBufferSinkParams;

/** Creation parameters of "abuffersink" (the init opaque; required). */
typedef struct MxABufferSinkParams {
    const int *sample_fmts;         /**< ended by -1 */
    const int64_t *channel_layouts; /**< ended by -1 */
} MxABufferSinkParams;

/** @return parameters with an empty list (free with mx_free()), or NULL. */
MxBufferSinkParams *mx_buffersink_params_alloc(void);
/** @return parameters with both lists empty (free with mx_free()), or NULL. */
MxABufferSinkParams *mx_abuffersink_params_alloc(void);

/**
 * Takes the next reference of a "buffersink" or "abuffersink", pulling a
 * frame through the graph when none is queued.
 * @param ref set to the reference, or NULL
 * @return 0, MXERROR(EAGAIN) (nothing queued and MX_BUFFERSINK_FLAG_NO_REQUEST,
 *         or the graph has nothing yet), MXERROR(EINVAL) when the request
 *         brought nothing, or the request's error (MXERROR_EOF at the end)
 */
int mx_buffersink_get_buffer_ref(MxFilterContext *sink, MxBufferRef **ref, int flags);

/** @return queued references plus what the input link can give without blocking. */
int mx_buffersink_poll_frame(MxFilterContext *sink);

/** @return the frame rate of the sink's input link. */
MxRational mx_buffersink_get_frame_rate(MxFilterContext *sink);

/**
 * Takes the next reference of a "buffersink_old" or "abuffersink_old".
 * @param ref NULL to ask how many are available instead
 * @return 0 (or the count), MXERROR(EINVAL) when a request brought nothing,
 *         or the request's error
 */
int mx_buffersink_read(MxFilterContext *sink, MxBufferRef **ref);

/**
 * Takes exactly nb_samples samples per channel from an "abuffersink_old"
 * (fewer only in the last block at the end of the stream), with timestamps
 * that follow the samples.
 */
int mx_buffersink_read_samples(MxFilterContext *sink, MxBufferRef **ref, int nb_samples);

#ifdef __cplusplus
}
#endif

#endif
