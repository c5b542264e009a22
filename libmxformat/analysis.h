/* Looking at an opened input: stream analysis, seeking, the choice of the
 * best stream of a type, and human-readable dumps of contexts and packets. */
#ifndef LIBMXFORMAT_ANALYSIS_H
#define LIBMXFORMAT_ANALYSIS_H

#include <stdint.h>
#include <stdio.h>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxutil/dict.h"
#include "libmxutil/mediatype.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Reads packets ahead (kept for mx_read_frame), opens decoders and decodes
 * a few frames until every stream is described, within probesize bytes and
 * max_analyze_duration; then estimates frame rates, start times, durations
 * and the bit rate. Decoders opened here are closed again.
 *
 * @param options NULL, or one dictionary of decoder options per stream that
 *        existed at the call (transfer none; "threads" is removed from them)
 * @return the packets read when every stream was described, 0 when some
 *         stream has codec parameters, -1 when none has, or a negative
 *         error code for allocation failures
 */
int mxformat_find_stream_info(MxFormatContext *s, MxDictionary **options);

/**
 * Seeks to the key frame at timestamp (MXSEEK_FLAG_BACKWARD: at or before,
 * else at or after) through the demuxer, the index, a binary search or a
 * linear search.
 *
 * @param stream_index the stream whose time base timestamp is in; -1 for
 *        microseconds on the default stream
 * @param flags MXSEEK_FLAG_*
 * @return >= 0, or a negative value when the seek failed
 */
int mx_seek_frame(MxFormatContext *s, int stream_index, int64_t timestamp, int flags);

/** Seeks to ts, accepting any position between min_ts and max_ts.
 * @return >= 0, or a negative value when the seek failed */
int mxformat_seek_file(MxFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags);

/**
 * The stream of a media type with the most frames seen by stream analysis,
 * skipping hearing- and visual-impaired streams.
 *
 * @param wanted_stream -1, or the only stream that may be chosen
 * @param related_stream -1, or a stream whose program limits the choice
 * @param decoder_ret NULL, or receives the stream's decoder (transfer none);
 *        then streams without a decoder are skipped
 * @param flags unused, 0
 * @return the stream index, MXERROR_STREAM_NOT_FOUND, or
 *         MXERROR_DECODER_NOT_FOUND when only streams without decoder fit
 */
int mx_find_best_stream(MxFormatContext *s, enum MxMediaType type, int wanted_stream, int related_stream,
                        const MxCodec **decoder_ret, int flags);

/**
 * Logs a description of s at info level: format, metadata, duration, start
 * and bit rate (inputs), chapters, programs and a line per stream. A password
 * in url is shown as "***".
 *
 * @param index the number shown after "Input #" / "Output #"
 * @param is_output 0 for an input, 1 for an output
 */
void mx_dump_format(MxFormatContext *s, int index, const char *url, int is_output);

/** Prints a packet's stream, key flag, duration, dts, pts and size (times in
 * seconds of st's time base), and with dump_payload its bytes as a hex dump. */
void mx_pkt_dump2(FILE *f, const MxPacket *pkt, int dump_payload, const MxStream *st);
/** As mx_pkt_dump2, to the log at level with ctx as context. */
void mx_pkt_dump_log2(void *ctx, int level, const MxPacket *pkt, int dump_payload, const MxStream *st);

/** Prints size bytes of buf, 16 a line: offset, hex bytes and characters. */
void mx_hex_dump(FILE *f, const uint8_t *buf, int size);
/** As mx_hex_dump, to the log at level with ctx as context. */
void mx_hex_dump_log(void *ctx, int level, const uint8_t *buf, int size);

/** How s->duration was found: 0 from timestamps, 1 from stream durations,
 * 2 from the bit rate. */
int mx_fmt_ctx_get_duration_estimation_method(const MxFormatContext *s);

#ifdef __cplusplus
}
#endif

#endif
