/* Decoded pictures and blocks of sound as the codec layer hands them out. */
#ifndef LIBMXUTIL_FRAME_H
#define LIBMXUTIL_FRAME_H

#include <stdint.h>

#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxClass;
struct MxCodecContext;
struct MxPanScan;

/** Number of plane pointers an MxFrame carries directly. */
#define MX_NUM_DATA_POINTERS 4

/** Picture types of MxFrame.pict_type; 0 means none. */
enum MxPictureType {
    MX_PICTURE_TYPE_NONE = 0,
    MX_PICTURE_TYPE_I = 1,  /**< intra */
    MX_PICTURE_TYPE_P = 2,  /**< predicted */
    MX_PICTURE_TYPE_B = 3,  /**< bi-directionally predicted */
    MX_PICTURE_TYPE_S = 4,  /**< S(GMC)-VOP, MPEG-4 */
    MX_PICTURE_TYPE_SI = 5, /**< switching intra */
    MX_PICTURE_TYPE_SP = 6, /**< switching predicted */
    MX_PICTURE_TYPE_BI = 7, /**< BI type */
};

/**
 * A decoded picture or a block of sound samples.
 *
 * The record does not own its planes: they belong to whoever provided the
 * buffers (a codec's pool, the tool's picture pool, a filter reference). The
 * defaults in brackets are those set by mxcodec_get_frame_defaults(); every
 * other member starts zeroed.
 */
typedef struct MxFrame {
    uint8_t *data[MX_NUM_DATA_POINTERS]; /**< planes */
    /** Bytes per line (video) or bytes per plane (audio, first entry only). */
    int linesize[MX_NUM_DATA_POINTERS];
    /**
     * Audio channel planes: every plane when there are more than
     * MX_NUM_DATA_POINTERS, otherwise it points at data.
     */
    uint8_t **extended_data;
    int width, height;               /**< picture size */
    int nb_samples;                  /**< audio samples per channel */
    int format;                      /**< pixel or sample format [-1] */
    int key_frame;                   /**< 1 for a key frame [1] */
    int pict_type;                   /**< enum MxPictureType [0] */
    uint8_t *base[MX_NUM_DATA_POINTERS]; /**< start of each plane's allocation */
    MxRational sample_aspect_ratio;  /**< pixel aspect ratio [0/1] */
    int64_t pts;                     /**< presentation timestamp [MX_NOPTS_VALUE] */
    int64_t pkt_pts;                 /**< pts of the source packet [MX_NOPTS_VALUE] */
    int64_t pkt_dts;                 /**< dts of the source packet [MX_NOPTS_VALUE] */
    int coded_picture_number;        /**< picture number in bitstream order */
    int display_picture_number;      /**< picture number in display order */
    int quality;                     /**< 1 best, larger is worse (encoders) */
    int reference;                   /**< nonzero while the decoder references it */
    int8_t *qscale_table;            /**< quantiser of each macroblock */
    int qstride;                     /**< qscale_table entries per macroblock row */
    int qscale_type;                 /**< codec-specific scale of qscale_table */
    uint8_t *mbskip_table;           /**< skip flag of each macroblock */
    int16_t (*motion_val[2])[2];     /**< motion vectors, forward and backward */
    uint32_t *mb_type;               /**< type bits of each macroblock */
    int16_t *dct_coeff;              /**< transform coefficients (debugging) */
    int8_t *ref_index[2];            /**< reference index of each block, per direction */
    void *opaque;                    /**< free for the provider of the buffers */
    uint64_t error[MX_NUM_DATA_POINTERS]; /**< squared error per plane (encoders) */
    int type;                        /**< origin of the buffers (1: codec pool) */
    int repeat_pict;                 /**< extra display time in half frames */
    int interlaced_frame;            /**< 1 for interlaced content */
    int top_field_first;             /**< 1 when the top field comes first */
    int palette_has_changed;         /**< 1 when the palette changed */
    int buffer_hints;                /**< how the codec uses the buffer */
    struct MxPanScan *pan_scan;      /**< display window of the bitstream, or NULL */
    int64_t reordered_opaque;        /**< the context's value when the input went in */
    void *hwaccel_picture_private;   /**< private data of hardware decoding */
    struct MxCodecContext *owner;    /**< the context that obtained the buffers */
    void *thread_opaque;             /**< private data of frame threading */
    uint8_t motion_subsample_log2;   /**< log2 of the block size of motion_val */
    int sample_rate;                 /**< audio rate */
    uint64_t channel_layout;         /**< audio channel layout */
    int64_t best_effort_timestamp;   /**< guessed from pts and dts [MX_NOPTS_VALUE] */
    int64_t pkt_pos;                 /**< input byte position of the packet [-1] */
    int64_t pkt_duration;            /**< packet duration, stream time base */
} MxFrame;

/**
 * @return a new frame with the defaults of mxcodec_get_frame_defaults()
 *         (transfer full, release the record with mx_free()), or NULL when
 *         memory is short.
 */
MxFrame *mxcodec_alloc_frame(void);

/**
 * Resets every member of @p frame to its default. Planes are forgotten, not
 * released. A NULL frame is ignored.
 */
void mxcodec_get_frame_defaults(MxFrame *frame);

/**
 * The class "MxFrame" that shows "best_effort_timestamp", "pkt_pos",
 * "sample_aspect_ratio", "width", "height", "format", "channel_layout" and
 * "sample_rate" to the option system (transfer none, static).
 */
const struct MxClass *mxcodec_get_frame_class(void);

/** @return the letter of "IPBSipb" for a picture type (enum MxPictureType), '?' for others. */
char mx_get_picture_type_char(int pict_type);

/* Plain accessors of the last members of the record. */
int64_t mx_frame_get_best_effort_timestamp(const MxFrame *frame);
void mx_frame_set_best_effort_timestamp(MxFrame *frame, int64_t val);
int64_t mx_frame_get_pkt_duration(const MxFrame *frame);
void mx_frame_set_pkt_duration(MxFrame *frame, int64_t val);
int64_t mx_frame_get_pkt_pos(const MxFrame *frame);
void mx_frame_set_pkt_pos(MxFrame *frame, int64_t val);
uint64_t mx_frame_get_channel_layout(const MxFrame *frame);
void mx_frame_set_channel_layout(MxFrame *frame, uint64_t val);
int mx_frame_get_sample_rate(const MxFrame *frame);
void mx_frame_set_sample_rate(MxFrame *frame, int val);

#ifdef __cplusplus
}
#endif

#endif
