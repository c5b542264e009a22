/* Codec descriptions, their registry, and the codec context: the object that
 * holds the parameters of one coded stream and, while open, one running
 * instance of a codec. */
#ifndef LIBMXCODEC_CODEC_H
#define LIBMXCODEC_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "libmxcodec/codec_id.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/mediatype.h"
#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxCodecContext;
struct MxCodecInternal;
struct MxFrame;
struct MxPacket;

/* Capability bits of MxCodec.capabilities. */
#define MX_CODEC_CAP_DRAW_HORIZ_BAND 0x0001      /**< decoder can deliver horizontal bands */
#define MX_CODEC_CAP_DR1 0x0002                  /**< decoder gets its frames through get_buffer */
#define MX_CODEC_CAP_TRUNCATED 0x0008            /**< decoder accepts packets cut anywhere */
#define MX_CODEC_CAP_DELAY 0x0020                /**< keeps frames inside; drain with empty input */
#define MX_CODEC_CAP_SMALL_LAST_FRAME 0x0040     /**< audio encoder accepts a short last frame */
#define MX_CODEC_CAP_SUBFRAMES 0x0100            /**< decoder may consume part of a packet */
#define MX_CODEC_CAP_EXPERIMENTAL 0x0200         /**< needs strict = -2 to open */
#define MX_CODEC_CAP_CHANNEL_CONF 0x0400         /**< decoder sets the channel configuration */
#define MX_CODEC_CAP_FRAME_THREADS 0x1000        /**< decoder supports frame threads */
#define MX_CODEC_CAP_SLICE_THREADS 0x2000        /**< codec supports slice threads */
#define MX_CODEC_CAP_PARAM_CHANGE 0x4000         /**< decoder honours parameter-change side data */
#define MX_CODEC_CAP_AUTO_THREADS 0x8000         /**< codec runs its own threads */
#define MX_CODEC_CAP_VARIABLE_FRAME_SIZE 0x10000 /**< audio encoder takes any frame size */
#define MX_CODEC_CAP_INTRA_ONLY 0x40000000       /**< every frame coded alone */

/* Bits of MxCodecContext.flags ("flags" option). */
#define MX_CODEC_FLAG_QSCALE 0x0002
#define MX_CODEC_FLAG_4MV 0x0004
#define MX_CODEC_FLAG_QPEL 0x0010
#define MX_CODEC_FLAG_GMC 0x0020
#define MX_CODEC_FLAG_MV0 0x0040
#define MX_CODEC_FLAG_INPUT_PRESERVED 0x0100
#define MX_CODEC_FLAG_PASS1 0x0200
#define MX_CODEC_FLAG_PASS2 0x0400
#define MX_CODEC_FLAG_GRAY 0x2000
#define MX_CODEC_FLAG_EMU_EDGE 0x4000
#define MX_CODEC_FLAG_PSNR 0x8000
#define MX_CODEC_FLAG_TRUNCATED 0x00010000
#define MX_CODEC_FLAG_NORMALIZE_AQP 0x00020000
#define MX_CODEC_FLAG_INTERLACED_DCT 0x00040000
#define MX_CODEC_FLAG_LOW_DELAY 0x00080000
#define MX_CODEC_FLAG_GLOBAL_HEADER 0x00400000
#define MX_CODEC_FLAG_BITEXACT 0x00800000
#define MX_CODEC_FLAG_AC_PRED 0x01000000
#define MX_CODEC_FLAG_LOOP_FILTER 0x00000800
#define MX_CODEC_FLAG_INTERLACED_ME 0x20000000
#define MX_CODEC_FLAG_CLOSED_GOP 0x80000000U

/* Bits of MxCodecContext.flags2 ("flags2" option). */
#define MX_CODEC_FLAG2_FAST 0x00000001
#define MX_CODEC_FLAG2_STRICT_GOP 0x00000002
#define MX_CODEC_FLAG2_NO_OUTPUT 0x00000004
#define MX_CODEC_FLAG2_LOCAL_HEADER 0x00000008
#define MX_CODEC_FLAG2_SKIP_RD 0x00004000
#define MX_CODEC_FLAG2_CHUNKS 0x00008000
#define MX_CODEC_FLAG2_SHOW_ALL 0x00400000

/* Values of MxCodecContext.strict_std_compliance ("strict" option). */
#define MX_COMPLIANCE_VERY_STRICT 2
#define MX_COMPLIANCE_STRICT 1
#define MX_COMPLIANCE_NORMAL 0
#define MX_COMPLIANCE_UNOFFICIAL (-1)
#define MX_COMPLIANCE_EXPERIMENTAL (-2)

/* Bits of MxCodecContext.debug ("debug" option) that the framework reads. */
#define MX_DEBUG_PICT_INFO 0x0001
#define MX_DEBUG_VIS_QP 0x2000
#define MX_DEBUG_VIS_MB_TYPE 0x4000
#define MX_DEBUG_BUFFERS 0x8000
#define MX_DEBUG_THREADS 0x10000

/* Bits of MxCodecContext.thread_type and active_thread_type. */
#define MX_THREAD_FRAME 1
#define MX_THREAD_SLICE 2

/** Value of MxCodecContext.profile and level when unknown. */
#define MX_PROFILE_UNKNOWN (-99)
#define MX_LEVEL_UNKNOWN (-99)

/** Bytes of zeroes that follow extradata and every packet payload. */
#define MXCODEC_INPUT_BUFFER_PADDING_SIZE 16

/** Values of the discard options ("skip_frame", "skip_idct", "skip_loop_filter"). */
enum MxDiscard {
    MXDISCARD_NONE = -16,
    MXDISCARD_DEFAULT = 0,
    MXDISCARD_NONREF = 8,
    MXDISCARD_BIDIR = 16,
    MXDISCARD_NONKEY = 32,
    MXDISCARD_ALL = 48,
};

/** A profile a codec recognises; lists end with profile MX_PROFILE_UNKNOWN. */
typedef struct MxProfile {
    int profile;
    const char *name;
} MxProfile;

/** A context option default a codec overrides; lists end with a NULL key. */
typedef struct MxCodecDefault {
    const char *key;
    const char *value;
} MxCodecDefault;

/**
 * Description of one codec implementation: static, one per decoder and one
 * per encoder (a decoder and an encoder of a format are two records with the
 * same name). Only the registry writes to it, through next.
 */
typedef struct MxCodec {
    const char *name;      /**< short name, unique among decoders and among encoders */
    const char *long_name; /**< descriptive name */
    enum MxMediaType type;
    enum MxCodecID id;
    int capabilities;                        /**< MX_CODEC_CAP_* */
    const MxRational *supported_framerates;  /**< ended by {0,0}, or NULL */
    const int *pix_fmts;                     /**< pixel formats, ended by -1, or NULL */
    const int *supported_samplerates;        /**< ended by 0, or NULL */
    const int *sample_fmts;                  /**< sample formats, ended by -1, or NULL */
    const uint64_t *channel_layouts;         /**< ended by 0, or NULL */
    uint8_t max_lowres;                      /**< largest lowres a decoder supports */
    const MxClass *priv_class;               /**< class of priv_data, or NULL */
    const MxProfile *profiles;               /**< recognised profiles, or NULL */
    int priv_data_size;                      /**< bytes of MxCodecContext.priv_data */
    struct MxCodec *next;                    /**< registry link */
    /** Prepares a frame-thread copy of a context. */
    int (*init_thread_copy)(struct MxCodecContext *ctx);
    /** Copies decoder state from src to dst between frame threads. */
    int (*update_thread_context)(struct MxCodecContext *dst, const struct MxCodecContext *src);
    const MxCodecDefault *defaults;          /**< overrides of context defaults, or NULL */
    /** Called once, when the record is registered. */
    void (*init_static_data)(struct MxCodec *codec);
    int (*init)(struct MxCodecContext *ctx);
    /** Older encoder entry: returns the bytes written into buf. */
    int (*encode)(struct MxCodecContext *ctx, uint8_t *buf, int buf_size, void *data);
    int (*encode2)(struct MxCodecContext *ctx, struct MxPacket *pkt, const struct MxFrame *frame,
                   int *got_packet);
    int (*decode)(struct MxCodecContext *ctx, void *outdata, int *got_output, struct MxPacket *pkt);
    int (*close)(struct MxCodecContext *ctx);
    /** Drops internal state on seek. */
    void (*flush)(struct MxCodecContext *ctx);
} MxCodec;

/** One range of frames with its own rate-control settings. */
typedef struct MxRcOverride {
    int start_frame;
    int end_frame;
    int qscale; /**< quantiser, or 0 to use quality_factor */
    float quality_factor;
} MxRcOverride;

/** A job of MxCodecContext.execute. */
typedef int (*MxCodecJob)(struct MxCodecContext *ctx, void *arg);
/** A job of MxCodecContext.execute2: argument, item index, thread number. */
typedef int (*MxCodecJob2)(struct MxCodecContext *ctx, void *arg, int jobnr, int threadnr);

/**
 * The parameters of one coded stream and, while open, one codec instance.
 *
 * Allocate it with mxcodec_alloc_context3(), set fields or options, open it
 * with mxcodec_open2() and release it with mxcodec_close() and mx_free().
 * Every option of the class "MxCodecContext" (mxcodec_get_class()) is a
 * member below; option names are given in quotes.
 */
typedef struct MxCodecContext {
    const MxClass *mx_class; /**< mxcodec_get_class() */
    int log_level_offset;    /**< "log_level_offset" */

    /* identity */
    enum MxMediaType codec_type; /**< MXMEDIA_TYPE_UNKNOWN when not known */
    const MxCodec *codec;        /**< the codec; set while open (transfer none) */
    char codec_name[32];
    enum MxCodecID codec_id;
    unsigned int codec_tag;        /**< "codec_tag": container tag, first byte lowest */
    unsigned int stream_codec_tag; /**< "stream_codec_tag" */
    int sub_id;                    /**< "sub_id" */
    void *priv_data;               /**< codec private data (owned) */
    struct MxCodecInternal *internal; /**< present exactly while open */
    void *opaque;                  /**< free for the user */

    /* rates and flags */
    int bit_rate;           /**< "b", "ab" */
    int bit_rate_tolerance; /**< "bt" */
    int global_quality;     /**< "global_quality" */
    int compression_level;  /**< "compression_level" */
    int flags;              /**< "flags": MX_CODEC_FLAG_* */
    int flags2;             /**< "flags2": MX_CODEC_FLAG2_* */

    /* stream description */
    uint8_t *extradata;  /**< codec global header, followed by 16 zero bytes (owned) */
    int extradata_size;  /**< "extradata_size" */
    MxRational time_base; /**< "time_base": duration of one tick */
    int ticks_per_frame; /**< "ticks_per_frame" */
    int delay;           /**< "delay": frames of delay */
    int width, height;   /**< display size */
    int coded_width, coded_height;
    int gop_size;        /**< "g" */
    int pix_fmt;         /**< pixel format, -1 = none */
    MxRational sample_aspect_ratio; /**< "aspect" */
    int has_b_frames;    /**< "has_b_frames": reorder depth */
    int sample_rate;     /**< "ar" */
    int channels;        /**< "ac" */
    int sample_fmt;      /**< sample format, -1 = none */
    int frame_size;      /**< "frame_size": samples per audio frame of the encoder */
    int frame_number;    /**< "frame_number": frames returned so far */
    int block_align;     /**< "block_align" */
    int cutoff;          /**< "cutoff" */
    uint64_t channel_layout;         /**< "channel_layout" */
    uint64_t request_channel_layout; /**< "request_channel_layout" */
    int request_channels;            /**< "request_channels" */
    int request_sample_fmt;          /**< "request_sample_fmt" */
    int audio_service_type;          /**< "audio_service_type" */
    int bits_per_coded_sample;       /**< "bits_per_coded_sample" */
    int bits_per_raw_sample;         /**< "bits_per_raw_sample" */
    int profile;                     /**< "profile", MX_PROFILE_UNKNOWN */
    int level;                       /**< "level", MX_LEVEL_UNKNOWN */
    int lowres;                      /**< "lowres" */
    uint8_t *subtitle_header;        /**< owned */
    int subtitle_header_size;
    int color_primaries;             /**< "color_primaries" */
    int color_trc;                   /**< "color_trc" */
    int colorspace;                  /**< "colorspace" */
    int color_range;                 /**< "color_range" */
    int chroma_sample_location;      /**< "chroma_sample_location" */
    int64_t timecode_frame_start;    /**< "timecode_frame_start" */
    int dtg_active_format;           /**< "dtg_active_format" */
    int color_table_id;              /**< "color_table_id" */
    int internal_buffer_count;       /**< "internal_buffer_count" */
    int xvmc_acceleration;           /**< "xvmc_acceleration" */
    int slice_flags;                 /**< "slice_flags" */
    int slice_count;                 /**< "slice_count" */
    int *slice_offset;               /**< byte offsets of the slices, or NULL */
    float drc_scale;                 /**< "drc_scale" */

    /* callbacks, set to the defaults by mxcodec_get_context_defaults3() */
    /** Chooses a pixel format from a list ended by -1. */
    int (*get_format)(struct MxCodecContext *ctx, const int *fmt);
    int (*get_buffer)(struct MxCodecContext *ctx, struct MxFrame *frame);
    void (*release_buffer)(struct MxCodecContext *ctx, struct MxFrame *frame);
    int (*reget_buffer)(struct MxCodecContext *ctx, struct MxFrame *frame);
    int (*execute)(struct MxCodecContext *ctx, MxCodecJob func, void *arg, int *ret, int count,
                   int size);
    int (*execute2)(struct MxCodecContext *ctx, MxCodecJob2 func, void *arg, int *ret, int count);
    /** Called with horizontal bands of a decoded picture, or NULL. */
    void (*draw_horiz_band)(struct MxCodecContext *ctx, const struct MxFrame *src, int offset[4],
                            int y, int type, int height);

    /* threads */
    int thread_count;       /**< "threads": 0 = automatic */
    int thread_type;        /**< "thread_type": MX_THREAD_FRAME | MX_THREAD_SLICE */
    int active_thread_type; /**< the kind of threads running; 0 = none */
    int thread_safe_callbacks; /**< nonzero when get_buffer may be called from any thread */
    void *thread_opaque;    /**< thread state, present while threads run */

    /* timestamps */
    int64_t reordered_opaque;          /**< copied to the frame; initially MX_NOPTS_VALUE */
    const struct MxPacket *pkt;        /**< the packet being decoded (transfer none) */
    int64_t pts_correction_num_faulty_pts;
    int64_t pts_correction_num_faulty_dts;
    int64_t pts_correction_last_pts;
    int64_t pts_correction_last_dts;

    /* decoding */
    int workaround_bugs;       /**< "bug" */
    int strict_std_compliance; /**< "strict": MX_COMPLIANCE_* */
    int err_recognition;       /**< "err_detect" */
    int error_recognition;     /**< "er" */
    int error_concealment;     /**< "ec" */
    int parse_only;            /**< "parse_only" */
    int idct_algo;             /**< "idct" */
    int debug;                 /**< "debug": MX_DEBUG_* */
    int debug_mv;              /**< "vismv" */
    int antialias_algo;        /**< "antialias" */
    int skip_top;              /**< "skip_top" */
    int skip_bottom;           /**< "skip_bottom" */
    int skip_loop_filter;      /**< "skip_loop_filter": enum MxDiscard */
    int skip_idct;             /**< "skip_idct": enum MxDiscard */
    int skip_frame;            /**< "skip_frame": enum MxDiscard */
    int error_rate;            /**< "error" */

    /* rate control and encoder tuning */
    int me_method;             /**< "me_method" */
    int max_b_frames;          /**< "bf" */
    float qcompress;           /**< "qcomp" */
    float qblur;               /**< "qblur" */
    int qmin;                  /**< "qmin" */
    int qmax;                  /**< "qmax" */
    int max_qdiff;             /**< "qdiff" */
    float b_quant_factor;      /**< "b_qfactor" */
    float b_quant_offset;      /**< "b_qoffset" */
    float i_quant_factor;      /**< "i_qfactor" */
    float i_quant_offset;      /**< "i_qoffset" */
    int rc_strategy;           /**< "rc_strategy" */
    int b_frame_strategy;      /**< "b_strategy" */
    int weighted_p_pred;       /**< "wpredp" */
    int rtp_payload_size;      /**< "ps" */
    int mv_bits;               /**< "mv_bits" */
    int header_bits;           /**< "header_bits" */
    int i_tex_bits;            /**< "i_tex_bits" */
    int p_tex_bits;            /**< "p_tex_bits" */
    int i_count;               /**< "i_count" */
    int p_count;               /**< "p_count" */
    int skip_count;            /**< "skip_count" */
    int misc_bits;             /**< "misc_bits" */
    int frame_bits;            /**< "frame_bits" */
    int luma_elim_threshold;   /**< "lelim" */
    int chroma_elim_threshold; /**< "celim" */
    int mpeg_quant;            /**< "mpeg_quant" */
    char *stats_out;           /**< "stats_out": first-pass statistics (owned) */
    char *stats_in;            /**< first-pass statistics for the second pass (owned by the user) */
    float rc_qsquish;          /**< "qsquish" */
    float rc_qmod_amp;         /**< "rc_qmod_amp" */
    int rc_qmod_freq;          /**< "rc_qmod_freq" */
    MxRcOverride *rc_override; /**< rc_override_count records (owned) */
    int rc_override_count;     /**< "rc_override_count" */
    char *rc_eq;               /**< "rc_eq" (owned) */
    int rc_max_rate;           /**< "maxrate" */
    int rc_min_rate;           /**< "minrate" */
    int rc_buffer_size;        /**< "bufsize" */
    float rc_buffer_aggressivity; /**< "rc_buf_aggressivity" */
    float rc_initial_cplx;     /**< "rc_init_cplx" */
    float rc_max_available_vbv_use; /**< "rc_max_vbv_use" */
    float rc_min_vbv_overflow_use;  /**< "rc_min_vbv_use" */
    int rc_initial_buffer_occupancy; /**< "rc_init_occupancy" */
    int dct_algo;              /**< "dct" */
    float lumi_masking;        /**< "lumi_mask" */
    float temporal_cplx_masking; /**< "tcplx_mask" */
    float spatial_cplx_masking;  /**< "scplx_mask" */
    float p_masking;           /**< "p_mask" */
    float dark_masking;        /**< "dark_mask" */
    float border_masking;      /**< "border_mask" */
    int prediction_method;     /**< "pred" */
    int me_cmp;                /**< "cmp" */
    int me_sub_cmp;            /**< "subcmp" */
    int mb_cmp;                /**< "mbcmp" */
    int ildct_cmp;             /**< "ildctcmp" */
    int dia_size;              /**< "dia_size" */
    int last_predictor_count;  /**< "last_pred" */
    int pre_me;                /**< "preme" */
    int me_pre_cmp;            /**< "precmp" */
    int pre_dia_size;          /**< "pre_dia_size" */
    int me_subpel_quality;     /**< "subq" */
    int me_range;              /**< "me_range" */
    int intra_quant_bias;      /**< "ibias" */
    int inter_quant_bias;      /**< "pbias" */
    int coder_type;            /**< "coder" */
    int context_model;         /**< "context" */
    int mb_decision;           /**< "mbd" */
    int scenechange_threshold; /**< "sc_threshold" */
    int lmin;                  /**< "lmin" */
    int lmax;                  /**< "lmax" */
    int noise_reduction;       /**< "nr" */
    int inter_threshold;       /**< "inter_threshold" */
    int quantizer_noise_shaping; /**< "qns" */
    int me_threshold;          /**< "me_threshold" */
    int mb_threshold;          /**< "mb_threshold" */
    int intra_dc_precision;    /**< "dc" */
    int nsse_weight;           /**< "nssew" */
    int frame_skip_threshold;  /**< "skip_threshold" */
    int frame_skip_factor;     /**< "skip_factor" */
    int frame_skip_exp;        /**< "skip_exp" */
    int frame_skip_cmp;        /**< "skipcmp" */
    int mb_lmin;               /**< "mblmin" */
    int mb_lmax;               /**< "mblmax" */
    int me_penalty_compensation; /**< "mepc" */
    int bidir_refine;          /**< "bidir_refine" */
    int brd_scale;             /**< "brd_scale" */
    float crf;                 /**< "crf" */
    int cqp;                   /**< "cqp" */
    int keyint_min;            /**< "keyint_min" */
    int refs;                  /**< "refs" */
    int chromaoffset;          /**< "chromaoffset" */
    int bframebias;            /**< "bframebias" */
    int trellis;               /**< "trellis" */
    int directpred;            /**< "directpred" */
    float complexityblur;      /**< "complexityblur" */
    int deblockalpha;          /**< "deblockalpha" */
    int deblockbeta;           /**< "deblockbeta" */
    int partitions;            /**< "partitions" */
    int scenechange_factor;    /**< "sc_factor" */
    int mv0_threshold;         /**< "mv0_threshold" */
    int b_sensitivity;         /**< "b_sensitivity" */
    int min_prediction_order;  /**< "min_prediction_order" */
    int max_prediction_order;  /**< "max_prediction_order" */
    int lpc_coeff_precision;   /**< "lpc_coeff_precision" */
    int prediction_order_method; /**< "prediction_order_method" */
    int min_partition_order;   /**< "min_partition_order" */
    int max_partition_order;   /**< "max_partition_order" */
    float psy_rd;              /**< "psy_rd" */
    float psy_trellis;         /**< "psy_trellis" */
    int aq_mode;               /**< "aq_mode" */
    float aq_strength;         /**< "aq_strength" */
    int rc_lookahead;          /**< "rc_lookahead" */
    float crf_max;             /**< "crf_max" */
    int lpc_type;              /**< "lpc_type" */
    int lpc_passes;            /**< "lpc_passes" */
    int slices;                /**< "slices" */
    uint16_t *intra_matrix;    /**< 64 entries (owned), or NULL */
    uint16_t *inter_matrix;    /**< 64 entries (owned), or NULL */
    struct MxFrame *coded_frame; /**< the last coded picture of an encoder */
    void *hwaccel;             /**< hardware acceleration hook; always NULL */
    void *hwaccel_context;
} MxCodecContext;

/* Registry. Registration happens once, at start-up, before any lookup. */

/** Appends codec to the registry (transfer none: the record must outlive
 * every use) and calls its init_static_data. A record already registered is
 * left where it is. */
void mxcodec_register(MxCodec *codec);
/** Registers every codec, parser and bitstream filter of the build; later
 * calls do nothing. */
void mxcodec_register_all(void);
/** The registered codec after c, or the first one when c is NULL; NULL at
 * the end (transfer none). */
MxCodec *mx_codec_next(const MxCodec *c);
/** @return nonzero when codec has an encoder entry (0 for NULL). */
int mxcodec_is_encoder(const MxCodec *codec);
/** @return nonzero when codec has a decoder entry (0 for NULL). */
int mxcodec_is_decoder(const MxCodec *codec);
/**
 * The first registered decoder of id that is not experimental; an
 * experimental one only when no other decoder of id follows it.
 * @return the codec (transfer none) or NULL
 */
MxCodec *mxcodec_find_decoder(enum MxCodecID id);
/** As mxcodec_find_decoder(), over encoders. */
MxCodec *mxcodec_find_encoder(enum MxCodecID id);
/** The first registered decoder named exactly name; NULL for NULL or none. */
MxCodec *mxcodec_find_decoder_by_name(const char *name);
/** The first registered encoder named exactly name; NULL for NULL or none. */
MxCodec *mxcodec_find_encoder_by_name(const char *name);

/**
 * The name of an identifier (transfer none, static, never NULL). A value
 * without a name logs a warning and yields the name of a registered codec
 * for it, or "unknown_codec".
 */
const char *mxcodec_get_name(enum MxCodecID id);
/** The media type of an identifier: that of its codec, else by range. */
enum MxMediaType mxcodec_get_type(enum MxCodecID id);

/* Contexts. */

/**
 * Allocates a context with the defaults of codec (which may be NULL).
 * @return the context (transfer full: close it, then mx_free() it), or NULL
 *         when memory is short
 */
MxCodecContext *mxcodec_alloc_context3(const MxCodec *codec);
/** As mxcodec_alloc_context3() for a codec of only the type media_type. */
MxCodecContext *mxcodec_alloc_context2(enum MxMediaType media_type);
/** mxcodec_alloc_context2(MXMEDIA_TYPE_UNKNOWN). */
MxCodecContext *mxcodec_alloc_context(void);
/**
 * Resets every field of s to the defaults of codec (NULL: untyped). Whatever
 * s held is forgotten, not freed.
 * @return 0 or MXERROR(ENOMEM)
 */
int mxcodec_get_context_defaults3(MxCodecContext *s, const MxCodec *codec);
/** As mxcodec_get_context_defaults3() for a codec of only the type. */
int mxcodec_get_context_defaults2(MxCodecContext *s, enum MxMediaType media_type);
/**
 * Copies src into the unopened dest, duplicating extradata, rc_eq, the
 * matrices and rc_override; dest gets no codec, private data or threads.
 * Whatever dest held is forgotten, not freed.
 * @return 0, MXERROR(EINVAL) when dest is open, or MXERROR(ENOMEM) (dest then
 *         owns none of the duplicated blocks)
 */
int mxcodec_copy_context(MxCodecContext *dest, const MxCodecContext *src);
/** The class "MxCodecContext" (transfer none, static). Its child classes are
 * the private classes of the registered codecs. */
const MxClass *mxcodec_get_class(void);

/**
 * Opens the codec on ctx.
 *
 * @param codec the codec, or NULL for ctx->codec
 * @param options (in/out, may be NULL) options for the private data, then
 *        for ctx; on success it is replaced by the entries that named no
 *        option, after a failure by NULL (the entries are freed)
 * @return 0 (also when ctx is already open) or a negative code; after a
 *         failure ctx is allocated and not open, with codec NULL
 */
int mxcodec_open2(MxCodecContext *ctx, const MxCodec *codec, MxDictionary **options);
/**
 * Closes ctx: stops its threads, closes the codec, frees its private data,
 * its option strings and, for an encoder, its extradata. ctx stays allocated
 * and may be opened again. A closed context only loses its option strings.
 * @return 0, or -1 when the codec lock fails or opens/closes overlap
 */
int mxcodec_close(MxCodecContext *ctx);
/** @return nonzero while ctx is open. */
int mxcodec_is_open(const MxCodecContext *ctx);

/** Returns the first entry of fmt (ended by -1) that is not a hardware
 * pixel format, or -1. */
int mxcodec_default_get_format(MxCodecContext *ctx, const int *fmt);
/** Runs func on each of count arguments of size bytes from arg; stores the
 * results into ret when it is not NULL. @return 0 */
int mxcodec_default_execute(MxCodecContext *ctx, MxCodecJob func, void *arg, int *ret, int count,
                            int size);
/** Runs func(ctx, arg, i, 0) for i in 0..count-1. @return 0 */
int mxcodec_default_execute2(MxCodecContext *ctx, MxCodecJob2 func, void *arg, int *ret,
                             int count);

/* Descriptions. */

/**
 * Writes the one-line description of a stream, such as
 * "Audio: pcm_s16le, 44100 Hz, 2 channels, s16, 1411 kb/s", into buf
 * (truncated to buf_size-1 bytes and terminated; nothing for buf_size <= 0).
 * @param encode nonzero for an encoder's context
 */
void mxcodec_string(char *buf, int buf_size, MxCodecContext *ctx, int encode);
/** The name of profile among codec's profiles (transfer none), or NULL. */
const char *mx_get_profile_name(const MxCodec *codec, int profile);
/**
 * Writes the printable form of a four-byte tag, first byte lowest: letters,
 * digits, ' ' and '.' as they are, other bytes as "[%d]".
 * @return the length of the whole text, also when buf_size cut it
 */
size_t mx_get_codec_tag_string(char *buf, size_t buf_size, unsigned int codec_tag);
/** @return tag with each of its four bytes upper-cased (ASCII). */
unsigned int mx_toupper4(unsigned int x);
/** @return the bits per sample of a PCM-like codec, or 0. */
int mx_get_exact_bits_per_sample(enum MxCodecID codec_id);
/** As mx_get_exact_bits_per_sample(), also for the ADPCM codecs of a fixed
 * sample size. */
int mx_get_bits_per_sample(enum MxCodecID codec_id);
/**
 * Estimates the samples per channel in a packet of frame_bytes bytes from the
 * parameters of ctx.
 * @return the number of samples, or 0 when it cannot be known
 */
int mx_get_audio_frame_duration(MxCodecContext *ctx, int frame_bytes);
/** Writes v in Xiph lacing (one 255 per full 255, then the rest) into s.
 * @return the bytes written, 1 + v / 255 */
unsigned int mx_xiphlacing(unsigned char *s, unsigned int v);

/* Locks. */

/** Operations of a lock manager callback. */
enum MxLockOp {
    MX_LOCK_CREATE = 0,  /**< create a lock and store it in *mutex */
    MX_LOCK_OBTAIN = 1,  /**< take *mutex */
    MX_LOCK_RELEASE = 2, /**< release *mutex */
    MX_LOCK_DESTROY = 3, /**< destroy *mutex */
};

/**
 * Installs the lock manager that serialises opening and closing codecs (and
 * guards the container layer's lock). The locks of the previous manager are
 * destroyed first. A callback returns 0 on success.
 * @param cb the callback, or NULL for none
 * @return 0, or -1 when a lock could not be destroyed or created
 */
int mx_lockmgr_register(int (*cb)(void **mutex, enum MxLockOp op));
/** Takes the container layer's lock. @return 0 (also without a manager) or -1 */
int mx_lock_mxformat(void);
/** Releases the container layer's lock. @return 0 (also without a manager) or -1 */
int mx_unlock_mxformat(void);

/* Frame buffers. */

/** MxFrame.type of buffers from the default pool of a context. */
#define MX_BUFFER_TYPE_INTERNAL 1
/** MxFrame.type of buffers from a user's get_buffer. */
#define MX_BUFFER_TYPE_USER 2
/* Bits of MxFrame.buffer_hints. */
#define MX_BUFFER_HINTS_VALID 0x01    /**< the other bits are set */
#define MX_BUFFER_HINTS_READABLE 0x02 /**< the codec will read the old contents */
#define MX_BUFFER_HINTS_PRESERVE 0x04 /**< the user must not change the contents */
#define MX_BUFFER_HINTS_REUSABLE 0x08 /**< the codec will reuse the buffer */

/**
 * Rounds *width and *height up to the block size that the decoders of ctx's
 * codec write for its pixel format, and stores the line-size alignment of
 * each plane (16) into linesize_align.
 */
void mxcodec_align_dimensions2(MxCodecContext *ctx, int *width, int *height, int linesize_align[4]);
/** As mxcodec_align_dimensions2(), also rounding the width so that every
 * plane's line stays aligned. */
void mxcodec_align_dimensions(MxCodecContext *ctx, int *width, int *height);

/**
 * The default get_buffer: gives frame planes from the context's pool (video,
 * recycled while the geometry stays) or the context's audio buffer, and the
 * timestamps of the packet being decoded.
 * @return 0, or a negative code (frame->data[0] already set, too many
 *         buffers out, a bad size or format, memory short)
 */
int mxcodec_default_get_buffer(MxCodecContext *ctx, struct MxFrame *frame);
/** Returns a video frame's planes to the pool and clears frame->data. */
void mxcodec_default_release_buffer(MxCodecContext *ctx, struct MxFrame *frame);
/**
 * Gives frame back with its contents and the current timestamps, obtaining
 * it anew when it has no planes or the context's geometry changed.
 * @return 0 or a negative code
 */
int mxcodec_default_reget_buffer(MxCodecContext *ctx, struct MxFrame *frame);
/** Frees the default pool of ctx (called by mxcodec_close()). */
void mxcodec_default_free_buffers(MxCodecContext *ctx);

/**
 * Lays out frame->nb_samples samples of nb_channels channels in sample_fmt
 * over buf: sets frame->data, frame->extended_data (allocated separately for
 * a planar format of more than 4 channels: the caller frees it) and
 * frame->linesize[0].
 * @param align line alignment in bytes, 0 for the default
 * @return the bytes used, or a negative code (buf too small: EINVAL)
 */
int mxcodec_fill_audio_frame(struct MxFrame *frame, int nb_channels, int sample_fmt,
                             const uint8_t *buf, int buf_size, int align);

/* Decoding. */

/**
 * Decodes video from pkt into frame. An empty packet (data NULL, size 0)
 * drains a codec with MX_CODEC_CAP_DELAY.
 * @param got_picture (out) nonzero when frame holds a picture
 * @return the bytes of pkt used, or a negative code
 */
int mxcodec_decode_video2(MxCodecContext *ctx, struct MxFrame *frame, int *got_picture,
                          const MxPacket *pkt);
/**
 * Decodes audio from pkt into frame.
 * @param got_frame (out) nonzero when frame holds samples
 * @return the bytes of pkt used, or a negative code
 */
int mxcodec_decode_audio4(MxCodecContext *ctx, struct MxFrame *frame, int *got_frame,
                          const MxPacket *pkt);
/**
 * Older form: decodes audio into samples, interleaved or plane after plane.
 * @param frame_size (in/out) bytes available in samples; bytes written
 * @return the bytes of pkt used, or a negative code
 */
int mxcodec_decode_audio3(MxCodecContext *ctx, int16_t *samples, int *frame_size, MxPacket *pkt);
/**
 * Decodes a subtitle; free it with mxsubtitle_free().
 * @param got_subtitle (out) nonzero when sub holds a subtitle
 * @return the bytes of pkt used, or a negative code
 */
int mxcodec_decode_subtitle2(MxCodecContext *ctx, MxSubtitle *sub, int *got_subtitle, MxPacket *pkt);

/* Encoding. */

/** Smallest output buffer the older encode forms accept. */
#define MX_MIN_BUFFER_SIZE 16384

/**
 * Encodes a picture, or with frame NULL drains a codec with MX_CODEC_CAP_DELAY.
 * @param pkt (in/out) a packet with data NULL to get an owned payload, or a
 *        caller's buffer in data/size to write into
 * @param got_packet (out) nonzero when pkt holds output
 * @return 0 or a negative code (-1 when the caller's buffer is too small);
 *         without output pkt is freed and initialised
 */
int mxcodec_encode_video2(MxCodecContext *ctx, MxPacket *pkt, const struct MxFrame *frame,
                          int *got_packet);
/**
 * Encodes frame->nb_samples samples, or with frame NULL drains. Unless the
 * codec takes any size, frames carry frame_size samples; one short last
 * frame is padded with silence (or passed on with
 * MX_CODEC_CAP_SMALL_LAST_FRAME). Arguments and result as for
 * mxcodec_encode_video2(); output packets are key frames.
 */
int mxcodec_encode_audio2(MxCodecContext *ctx, MxPacket *pkt, const struct MxFrame *frame,
                          int *got_packet);
/**
 * Older form: encodes pict (NULL drains) into buf of at least MX_MIN_BUFFER_SIZE bytes.
 * @return the bytes written, or a negative code
 */
int mxcodec_encode_video(MxCodecContext *ctx, uint8_t *buf, int buf_size, const struct MxFrame *pict);
/**
 * Older form: encodes frame_size samples (or, for a codec with frame_size 0,
 * as many as fit buf_size bytes of output) from interleaved samples.
 * @return the bytes written, or a negative code
 */
int mxcodec_encode_audio(MxCodecContext *ctx, uint8_t *buf, int buf_size, const short *samples);
/**
 * Encodes sub (whose start_display_time must be 0) into buf.
 * @return the bytes written, or a negative code
 */
int mxcodec_encode_subtitle(MxCodecContext *ctx, uint8_t *buf, int buf_size, const MxSubtitle *sub);

/** Drops the codec's buffered state (on seek) and restarts the timestamp guess. */
void mxcodec_flush_buffers(MxCodecContext *ctx);

/* Messages for codecs meeting input they cannot handle. */

/** Logs that feature is not implemented; with want_sample also asks for a
 * sample as mx_log_ask_for_sample() does. */
void mx_log_missing_feature(void *log_ctx, const char *feature, int want_sample);
/** Logs msg (a format, may be NULL) and asks the user for a sample. */
void mx_log_ask_for_sample(void *log_ctx, const char *msg, ...) MX_PRINTF_FMT(2, 3);

/* Choosing a pixel format close to a source format. */

#define MX_LOSS_RESOLUTION 0x0001 /**< chroma is subsampled further */
#define MX_LOSS_DEPTH 0x0002      /**< fewer bits per component */
#define MX_LOSS_COLORSPACE 0x0004 /**< the colour space changes */
#define MX_LOSS_ALPHA 0x0008      /**< the alpha channel is lost */
#define MX_LOSS_COLORQUANT 0x0010 /**< colours are quantised to a palette */
#define MX_LOSS_CHROMA 0x0020     /**< colour is lost (to gray) */

/**
 * @param has_alpha whether src_fmt's alpha (if any) is in use
 * @return the MX_LOSS_* bits of converting src_fmt to dst_fmt; -1 (every
 *         bit) for a dst_fmt outside the table, MXERROR(EINVAL) when either
 *         format has no components
 */
int mxcodec_get_pix_fmt_loss(int dst_fmt, int src_fmt, int has_alpha);

/**
 * The better of two destinations for src_fmt: the one without a loss in the
 * order no loss, alpha, resolution, colour space, palette quantisation,
 * depth; on a tie the one with fewer bits per pixel (dst_fmt1 when equal).
 *
 * @param loss_ptr when not NULL, *loss_ptr holds losses to ignore and
 *                 receives the loss of the chosen format
 * @return dst_fmt1, dst_fmt2, or MX_PIX_FMT_NONE when neither will do
 */
int mxcodec_find_best_pix_fmt2(int dst_fmt1, int dst_fmt2, int src_fmt, int has_alpha, int *loss_ptr);

#ifdef __cplusplus
}
#endif

#endif
