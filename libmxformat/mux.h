/* Writing an output: the context for a muxer, the header, packets (direct
 * or interleaved by decoding time) and the trailer. */
#ifndef LIBMXFORMAT_MUX_H
#define LIBMXFORMAT_MUX_H

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxutil/dict.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Metadata "encoder" value written unless the first stream's codec asks for
 * bit-exact output. */
#define MXFORMAT_IDENT "Lmxf54.11.100"

/**
 * Creates a context for writing.
 *
 * @param ctx receives the context (transfer full, release with
 *        mxformat_free_context); set to NULL on failure
 * @param oformat the muxer (transfer none), or NULL to choose it by
 *        format_name, else by the extension of filename
 * @param format_name a muxer name, or NULL
 * @param filename the output name (kept in the context), or NULL
 * @return 0, MXERROR(EINVAL) when no muxer fits, or MXERROR(ENOMEM)
 */
int mxformat_alloc_output_context2(MxFormatContext **ctx, const MxOutputFormat *oformat, const char *format_name,
                                   const char *filename);

/**
 * Checks the streams and writes the header. Sets the metadata "encoder"
 * unless the first stream's codec has MX_CODEC_FLAG_BITEXACT.
 *
 * @param options context and muxer options, or NULL; on success replaced by
 *        the entries nobody used, unchanged on failure
 * @return 0 or a negative error code (the trailer must not be written then)
 */
int mxformat_write_header(MxFormatContext *s, MxDictionary **options);

/**
 * Writes one packet at once, without interleaving, after completing and
 * checking its timestamps.
 *
 * @param pkt the packet (transfer none); NULL asks a MXFMT_ALLOW_FLUSH
 *        muxer to flush its buffers
 * @return the muxer's result (1 for NULL on other muxers) or a negative
 *         error code; a refused packet changes no stream state
 */
int mx_write_frame(MxFormatContext *s, MxPacket *pkt);

/**
 * Writes one packet through the interleaving queue: packets reach the muxer
 * in decoding-time order across streams.
 *
 * @param pkt the packet (transfer full: once accepted its payload belongs
 *        to the queue; mx_free_packet(pkt) stays safe afterwards), or NULL
 *        to write out everything queued
 * @return 0 or a negative error code; a refused packet changes no stream
 *         state and stays the caller's
 */
int mx_interleaved_write_frame(MxFormatContext *s, MxPacket *pkt);

/**
 * Writes out every queued packet and the trailer, flushes pb and frees the
 * private data of the muxer and of every stream. The caller then closes pb
 * and frees the context. The queue is empty afterwards, also on failure.
 *
 * @return 0 or the first error (including a write error of pb)
 */
int mx_write_trailer(MxFormatContext *s);

#ifdef __cplusplus
}
#endif

#endif
