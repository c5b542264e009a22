/* Bitstream filters: rewrite one compressed packet at a time without decoding
 * it, e.g. to change the framing of a stream copied between containers. */
#ifndef LIBMXCODEC_BSF_H
#define LIBMXCODEC_BSF_H

#include <stdint.h>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxBitStreamFilter;

/** One filter instance of one stream. */
typedef struct MxBitStreamFilterContext {
    void *priv_data;                       /**< zero-filled, filter's priv_data_size (owned) */
    const struct MxBitStreamFilter *filter; /**< (transfer none) */
    MxCodecParserContext *parser;          /**< used by "remove_extra", else NULL (owned) */
    struct MxBitStreamFilterContext *next; /**< free for chains of filters (transfer none) */
} MxBitStreamFilterContext;

/** A bitstream filter description: a constant record, registered once. */
typedef struct MxBitStreamFilter {
    const char *name;
    int priv_data_size;
    /** Same contract as mx_bitstream_filter_filter(); outputs preset to the input. */
    int (*filter)(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *args,
                  uint8_t **poutbuf, int *poutbuf_size, const uint8_t *buf, int buf_size,
                  int keyframe);
    /** May be NULL. */
    void (*close)(MxBitStreamFilterContext *bsfc);
    /** Unused: the registry keeps its own list, so records stay constant. */
    const struct MxBitStreamFilter *next;
} MxBitStreamFilter;

/** Appends bsf to the registry; a record registered twice is ignored. */
void mx_register_bitstream_filter(const MxBitStreamFilter *bsf);

/** The registered filter after prev (the first one for NULL), or NULL. */
const MxBitStreamFilter *mx_bitstream_filter_next(const MxBitStreamFilter *prev);

/**
 * An instance of the filter called name (exact match).
 * @return the context (transfer full; release with mx_bitstream_filter_close()),
 *         or NULL when there is no such filter or memory is short
 */
MxBitStreamFilterContext *mx_bitstream_filter_init(const char *name);

/**
 * Filters one packet. avctx may gain or lose extradata.
 * @param args the filter's argument text, may be NULL
 * @param poutbuf set to the output: the input or memory inside it for a
 *        result of 0 (transfer none); a new block followed by
 *        MXCODEC_INPUT_BUFFER_PADDING_SIZE zero bytes for a positive result
 *        (transfer full: release with mx_free()). On failure it is left at buf.
 * @return 0, a positive value, or a negative error code (the caller keeps
 *         the input packet)
 */
int mx_bitstream_filter_filter(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx,
                               const char *args, uint8_t **poutbuf, int *poutbuf_size,
                               const uint8_t *buf, int buf_size, int keyframe);

/** Releases bsfc, its private data and its parser. NULL is allowed. */
void mx_bitstream_filter_close(MxBitStreamFilterContext *bsfc);

#ifdef __cplusplus
}
#endif

#endif
