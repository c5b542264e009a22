/* Parsers: cut an unframed elementary stream into whole frames and carry the
 * timestamps of the input packets over to the frames they belong to. */
#ifndef LIBMXCODEC_PARSER_H
#define LIBMXCODEC_PARSER_H

#include <stdint.h>

#include "libmxcodec/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Entries of the timestamp ring of a parser context. */
#define MX_PARSER_PTS_NB 4

/* Bits of MxCodecParserContext.flags. */
#define MX_PARSER_FLAG_COMPLETE_FRAMES 0x0001 /**< every input packet is one frame */
#define MX_PARSER_FLAG_ONCE 0x0002
#define MX_PARSER_FLAG_FETCHED_OFFSET 0x0004  /**< the initial input position is known */
#define MX_PARSER_FLAG_USE_CODEC_TS 0x1000    /**< the demuxer keeps the codec's timestamps */

/** Frame end position meaning "no end in the data seen so far". */
#define MX_END_NOT_FOUND (-100)

/** One parser instance: belongs to one stream, used by one thread at a time. */
typedef struct MxCodecParserContext {
    void *priv_data;                     /**< zero-filled, parser's priv_data_size (owned) */
    const struct MxCodecParser *parser;  /**< (transfer none) */
    int64_t frame_offset;                /**< input position of the current frame's start */
    int64_t cur_offset;                  /**< input position: every consumed byte advances it */
    int64_t next_frame_offset;           /**< input position of the next frame's start */
    int pict_type;                       /**< MxPictureType; initially MX_PICTURE_TYPE_I */
    int repeat_pict;                     /**< extra field periods the frame is shown */
    int64_t pts;                         /**< of the frame returned; initially MX_NOPTS_VALUE */
    int64_t dts;                         /**< of the frame returned; initially MX_NOPTS_VALUE */
    int64_t last_pts;
    int64_t last_dts;
    int fetch_timestamp;                 /**< initially 1 */
    int cur_frame_start_index;           /**< newest entry of the timestamp ring */
    int64_t cur_frame_offset[MX_PARSER_PTS_NB]; /**< input position where a packet began */
    int64_t cur_frame_pts[MX_PARSER_PTS_NB];
    int64_t cur_frame_dts[MX_PARSER_PTS_NB];
    int flags;                           /**< MX_PARSER_FLAG_* */
    int64_t offset;                      /**< frame start minus start of its timestamp's packet */
    int64_t cur_frame_end[MX_PARSER_PTS_NB];   /**< input position where a packet ended */
    int key_frame;                       /**< 1, 0, or -1 when unknown (initially) */
    int64_t convergence_duration;        /**< initially 0 */
    int dts_sync_point;                  /**< initially INT_MIN */
    int dts_ref_dts_delta;               /**< initially INT_MIN */
    int pts_dts_delta;                   /**< initially INT_MIN */
    int64_t cur_frame_pos[MX_PARSER_PTS_NB];   /**< file position of a packet */
    int64_t pos;                         /**< file position of the frame; initially -1 */
    int64_t last_pos;
    int duration;                        /**< frame duration: samples (audio) or ticks */
} MxCodecParserContext;

/** A parser description: a constant record, registered once. */
typedef struct MxCodecParser {
    int codec_ids[5];   /**< codecs served; unused slots 0 */
    int priv_data_size;
    /** May be NULL; a negative result fails the creation. */
    int (*parser_init)(MxCodecParserContext *s);
    /** Returns the input bytes consumed; *poutbuf_size non-zero when a frame is out. */
    int (*parser_parse)(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf,
                        int *poutbuf_size, const uint8_t *buf, int buf_size);
    /** May be NULL. */
    void (*parser_close)(MxCodecParserContext *s);
    /** Bytes of global headers in front of the first frame; may be NULL. */
    int (*split)(MxCodecContext *avctx, const uint8_t *buf, int buf_size);
    /** Unused: the registry keeps its own list, so records stay constant. */
    const struct MxCodecParser *next;
} MxCodecParser;

/** Appends parser to the registry; a record registered twice is ignored. */
void mx_register_codec_parser(const MxCodecParser *parser);

/** The registered parser after prev (the first one for NULL), or NULL. */
const MxCodecParser *mx_parser_next(const MxCodecParser *prev);

/**
 * A parser context for codec_id from the first registered parser serving it.
 * @return the context (transfer full; release with mx_parser_close()), or NULL
 *         when no parser serves the id, id 0, allocation or init failure
 */
MxCodecParserContext *mx_parser_init(int codec_id);

/**
 * Feeds buf_size bytes of the stream (pts, dts and pos of their packet) and
 * returns at most one frame. buf_size 0 flushes what the parser still holds.
 * @param poutbuf set to the frame (transfer none: parser memory or the input,
 *        valid until the next call) or NULL
 * @param poutbuf_size set to the frame size, 0 when no frame is out
 * @return input bytes consumed (>= 0), or a negative error code
 */
int mx_parser_parse2(MxCodecParserContext *s, MxCodecContext *avctx, uint8_t **poutbuf,
                     int *poutbuf_size, const uint8_t *buf, int buf_size, int64_t pts, int64_t dts,
                     int64_t pos);

/**
 * Adapts the headers of a frame for copying into another container: cuts
 * the global headers the parser's split finds when avctx asks for global or
 * local headers, and prepends avctx's extradata to key frames when it asks
 * for local headers.
 * @return 0 (*poutbuf points into buf, transfer none), 1 (*poutbuf is new,
 *         padded, transfer full: release with mx_free()) or a negative error
 *         (*poutbuf set to NULL)
 */
int mx_parser_change(MxCodecParserContext *s, MxCodecContext *avctx, uint8_t **poutbuf,
                     int *poutbuf_size, const uint8_t *buf, int buf_size, int keyframe);

/** Releases s and everything it holds. NULL is allowed. */
void mx_parser_close(MxCodecParserContext *s);

#ifdef __cplusplus
}
#endif

#endif
