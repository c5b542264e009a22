/*
 * Reference-counted media buffers: the unit that filter graphs pass along
 * their links, the per-link pool of spare pictures, and the conversions
 * between a buffer reference and a decoded MxFrame.
 *
 * Counts and pools are plain integers: every reference of one graph is
 * handled by the thread that runs the graph.
 */
#ifndef LIBMXUTIL_BUFFER_H
#define LIBMXUTIL_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/frame.h"
#include "libmxutil/mediatype.h"
#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Permission bits of MxBufferRef.perms. */
#define MX_PERM_READ 0x01           /**< may read; always set on new references */
#define MX_PERM_WRITE 0x02          /**< may write in place */
#define MX_PERM_PRESERVE 0x04       /**< nobody else changes the contents while held */
#define MX_PERM_REUSE 0x08          /**< may output the buffer several times, same contents */
#define MX_PERM_REUSE2 0x10         /**< the same, contents may change between outputs */
#define MX_PERM_NEG_LINESIZES 0x20  /**< accepts negative line sizes */
#define MX_PERM_ALIGN 0x40          /**< needs aligned planes */

/** Number of plane pointers a buffer or a reference carries directly. */
#define MX_BUFFER_NUM_DATA_POINTERS 8

/** Number of spare pictures a pool keeps. */
#define MX_BUFFER_POOL_SIZE 32

/** The data shared by every reference to it. */
typedef struct MxFilterBuffer {
    uint8_t *data[MX_BUFFER_NUM_DATA_POINTERS]; /**< plane or channel-plane pointers */
    /** Bytes per line (video) or bytes per plane (audio, first entry only). */
    int linesize[MX_BUFFER_NUM_DATA_POINTERS];
    unsigned refcount;  /**< references that point here */
    void *priv;         /**< owner data for free; the MxBufferPool of a pooled picture */
    /**
     * Releases the data and the record once the last reference is gone; NULL
     * means that the buffer goes back to the MxBufferPool in priv.
     */
    void (*free)(struct MxFilterBuffer *buf);
    int format;         /**< pixel or sample format of the data */
    int w, h;           /**< allocated picture size (video) */
    /** Every channel plane; points at data when there are at most 8. */
    uint8_t **extended_data;
} MxFilterBuffer;

typedef struct MxBufferRefVideoProps {
    int w, h;
    MxRational sample_aspect_ratio;
    int interlaced;
    int top_field_first;
    int pict_type;      /**< enum MxPictureType */
    int key_frame;      /**< 1 for a key frame */
} MxBufferRefVideoProps;

typedef struct MxBufferRefAudioProps {
    uint64_t channel_layout;
    int nb_samples;     /**< samples per channel */
    int sample_rate;
} MxBufferRefAudioProps;

/** One reference to an MxFilterBuffer with its own view and properties. */
typedef struct MxBufferRef {
    MxFilterBuffer *buf;
    /** This reference's view; may differ from buf's after cropping or flipping. */
    uint8_t *data[MX_BUFFER_NUM_DATA_POINTERS];
    int linesize[MX_BUFFER_NUM_DATA_POINTERS]; /**< may be negative (bottom-up) */
    int format;
    int64_t pts;        /**< in the link's time base; MX_NOPTS_VALUE when absent */
    int64_t pos;        /**< byte position of the source packet, -1 when absent */
    int perms;          /**< MX_PERM_* bits */
    enum MxMediaType type; /**< MXMEDIA_TYPE_VIDEO or MXMEDIA_TYPE_AUDIO */
    MxBufferRefVideoProps *video; /**< owned; NULL for audio */
    MxBufferRefAudioProps *audio; /**< owned; NULL for video */
    /** Channel planes; points at this reference's data when there are at most 8. */
    uint8_t **extended_data;
} MxBufferRef;

/** Spare pictures of one link; see kv_pool_get_video_buffer(). */
typedef struct MxBufferPool {
    MxBufferRef *pic[MX_BUFFER_POOL_SIZE]; /**< parked references; empty slots are NULL */
    int count;          /**< non-NULL slots */
    int refcount;       /**< 1 for the link plus 1 per pooled buffer in use */
    int draining;       /**< the link is gone; freed when the last buffer returns */
} MxBufferPool;

/**
 * @return a new reference to ref's buffer (transfer full) whose perms are
 *         ref->perms & pmask, or NULL when memory is short (nothing changed).
 */
MxBufferRef *mxfilter_ref_buffer(MxBufferRef *ref, int pmask);

/**
 * Releases one reference (transfer full). When it was the buffer's last one,
 * the buffer is released through its free function or, for a pooled picture,
 * the reference is parked in its pool. NULL is accepted. Releasing a
 * reference whose buffer has no references left aborts the process.
 */
void mxfilter_unref_buffer(MxBufferRef *ref);

/** mxfilter_unref_buffer(*ref), then sets *ref to NULL. */
void mxfilter_unref_bufferp(MxBufferRef **ref);

/** Copies pts, pos and the video or audio properties of src into dst. */
void mxfilter_copy_buffer_ref_props(MxBufferRef *dst, const MxBufferRef *src);

/**
 * Wraps 4 planes in a new buffer and reference (transfer full).
 *
 * The buffer takes the planes over: its default release frees data[0] as one
 * block. A caller that keeps the planes replaces buf->free or clears
 * buf->data[0] before the last reference goes. perms gains MX_PERM_READ;
 * pts is MX_NOPTS_VALUE.
 *
 * @return the reference, or NULL when memory is short (nothing is kept).
 */
MxBufferRef *mxfilter_get_video_buffer_ref_from_arrays(uint8_t *const data[4], const int linesize[4],
                                                       int perms, int w, int h, int format);

/**
 * Wraps channel planes in a new buffer and reference (transfer full), with
 * the same ownership of data[0] as the video form.
 *
 * @param data     one plane per channel of channel_layout for a planar
 *                 sample format, else one; read, not kept
 * @param linesize bytes per plane
 * @return the reference, or NULL for an unknown format or layout or when
 *         memory is short (nothing is kept)
 */
MxBufferRef *mxfilter_get_audio_buffer_ref_from_arrays(uint8_t *const *data, int linesize, int perms,
                                                       int nb_samples, int sample_fmt,
                                                       uint64_t channel_layout);

/**
 * A new pooled picture of w x h in format (transfer full), taken from *pool
 * when a parked one matches, else allocated with 32-byte aligned planes
 * filled with 128. *pool is created on first use (refcount 1 for its owner,
 * who calls kv_free_pool() when it goes). This is the work of a link's
 * default video allocator.
 *
 * @return the reference, or NULL when memory is short or the size or
 *         format is invalid (*pool may have been created)
 */
MxBufferRef *kv_pool_get_video_buffer(MxBufferPool **pool, int perms, int w, int h, int format);

/**
 * A new sound buffer (transfer full, not pooled) for nb_samples samples per
 * channel of channel_layout in sample_fmt: the work of a link's default
 * audio allocator.
 *
 * @return the reference, or NULL on invalid parameters or when memory is short
 */
MxBufferRef *kv_get_audio_buffer(int perms, int nb_samples, int sample_fmt, uint64_t channel_layout);

/**
 * Releases the owner's hold on a pool: every parked picture is freed, and the
 * pool record itself goes once no picture of it is in use any more (until
 * then the last released picture frees it). NULL is accepted.
 */
void kv_free_pool(MxBufferPool *pool);

/**
 * Writes the permission letters "r", "w", "p", "u", "U", "n" of the bits set
 * in perms (in that order) to buf, always NUL-terminated.
 *
 * @return buf
 */
char *kv_get_ref_perms_string(char *buf, size_t buf_size, int perms);

/**
 * @return ref->perms, plus MX_PERM_NEG_LINESIZES for a video reference whose
 *         first line size is negative: the set a pad's permission test sees.
 */
int kv_ref_effective_perms(const MxBufferRef *ref);

/**
 * @return 1 when ref must be copied before it reaches an input pad with
 *         these minimum and rejected permission sets (a needed bit missing
 *         or a rejected bit present in kv_ref_effective_perms()), else 0
 */
int kv_ref_needs_copy(const MxBufferRef *ref, int min_perms, int rej_perms);

/**
 * Copies the properties of a frame into a reference: pts, pos (pkt_pos),
 * format and the video or audio properties.
 *
 * @return 0, or MXERROR(EINVAL) for a reference that is neither video nor
 *         audio or lacks its properties record
 */
int mxfilter_copy_frame_props(MxBufferRef *dst, const MxFrame *src);

/**
 * Wraps the planes of a decoded frame (not copied) in a new reference with
 * the frame's properties (transfer full). The frame keeps its planes: the
 * buffer's release frees only its own records.
 *
 * @return the reference, or NULL when memory is short or the frame is invalid
 */
MxBufferRef *mxfilter_get_video_buffer_ref_from_frame(const MxFrame *frame, int perms);
MxBufferRef *mxfilter_get_audio_buffer_ref_from_frame(const MxFrame *frame, int perms);

/**
 * Fills a frame from a reference; the planes are shared, not copied. For a
 * planar reference of more than 4 channels dst->extended_data becomes a new
 * plane list (transfer full: the caller frees it with mx_free()), otherwise
 * it points at dst->data.
 *
 * @return 0, MXERROR(EINVAL) for a NULL frame or reference, or
 *         MXERROR(ENOMEM) when the plane list cannot be allocated
 */
int mxfilter_copy_buf_props(MxFrame *dst, const MxBufferRef *src);

#ifdef __cplusplus
}
#endif

#endif
