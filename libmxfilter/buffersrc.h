/*
 * Buffer sources "buffer" (pictures) and "abuffer" (sound): the entry doors
 * of a graph into which the application pushes decoded frames.
 */
#ifndef LIBMXFILTER_BUFFERSRC_H
#define LIBMXFILTER_BUFFERSRC_H

#include "libmxfilter/filter.h"
#include "libmxutil/buffer.h"
#include "libmxutil/frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Accept a reference whose size or format differs from the source's. */
#define MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT 1
/** Queue the caller's reference itself (transfer full) instead of a copy. */
#define MX_BUFFERSRC_FLAG_NO_COPY 2

/**
 * Queues a picture or a block of samples for the source. Without
 * MX_BUFFERSRC_FLAG_NO_COPY the data is copied and ref stays the caller's.
 * @param ref NULL marks the end of the stream
 * @return 0, or MXERROR(EINVAL) for a reference after the end or with
 *         other properties (logged), or another error
 */
int mx_buffersrc_add_ref(MxFilterContext *src, MxBufferRef *ref, int flags);

/**
 * Queues a copy of a decoded frame (transfer none): its planes are never
 * kept or freed by the filter layer, so the frame may be reused at once.
 * MX_BUFFERSRC_FLAG_NO_COPY is ignored here, as the frame's planes are only
 * borrowed.
 * @param frame NULL marks the end of the stream
 */
int mx_buffersrc_add_frame(MxFilterContext *src, MxFrame *frame, int flags);

/** mx_buffersrc_add_frame() with flags 0. */
int mx_buffersrc_write_frame(MxFilterContext *src, MxFrame *frame);

/** mx_buffersrc_add_ref() with MX_BUFFERSRC_FLAG_NO_COPY (ref: transfer full). */
int mx_buffersrc_buffer(MxFilterContext *src, MxBufferRef *ref);

/** @return the requests that found the queue empty since the last add. */
unsigned mx_buffersrc_get_nb_failed_requests(MxFilterContext *src);

#ifdef __cplusplus
}
#endif

#endif
