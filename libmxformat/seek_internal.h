/* Timestamp searches shared by the seeking code and the demuxers that seek
 * by reading timestamps. */
#ifndef LIBMXFORMAT_SEEK_INTERNAL_H
#define LIBMXFORMAT_SEEK_INTERNAL_H

#include <stdint.h>

#include "libmxformat/context.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Reads the timestamp of the first packet of stream_index at or after
 * *pos (but before pos_limit) and sets *pos to that packet's position;
 * MX_NOPTS_VALUE when there is none. */
typedef int64_t (*KvReadTimestamp)(MxFormatContext *s, int stream_index, int64_t *pos, int64_t pos_limit);

/**
 * Seeks pb to the position of target_ts by interpolation and bisection over
 * the demuxer's read_timestamp, starting from the stream's index, then resets
 * the reading state and every stream's cur_dts.
 *
 * @return 0, or -1 when the position could not be found
 */
int kv_seek_frame_binary(MxFormatContext *s, int stream_index, int64_t target_ts, int flags);

/**
 * Searches the byte position of target_ts between pos_min (ts_min) and
 * pos_max (ts_max); a bound given as MX_NOPTS_VALUE is found from the start
 * of the data or the end of the file.
 *
 * @param pos_limit the last position worth probing (pos_max minus the
 *        key-frame distance)
 * @param ts_ret receives the timestamp at the returned position
 * @return the position (MXSEEK_FLAG_BACKWARD: at or before target_ts, else
 *         at or after), or -1
 */
int64_t kv_gen_search(MxFormatContext *s, int stream_index, int64_t target_ts, int64_t pos_min, int64_t pos_max,
                      int64_t pos_limit, int64_t ts_min, int64_t ts_max, int flags, int64_t *ts_ret,
                      KvReadTimestamp read_timestamp);

#ifdef __cplusplus
}
#endif

#endif
