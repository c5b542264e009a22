/* Format registry helpers shared inside the container library. */
#ifndef LIBMXFORMAT_FORMAT_INTERNAL_H
#define LIBMXFORMAT_FORMAT_INTERNAL_H

#include "libmxcodec/codec_id.h"
#include "libmxformat/format.h"
#include "libmxutil/mediatype.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The codec that a stream takes when probing its packets made the raw
 * elementary-stream demuxer format_name win.
 *
 * @return 1 and *codec_id, *type set when format_name names such a demuxer,
 *         else 0 (nothing written)
 */
int kv_probe_codec_of_format(const char *format_name, enum MxCodecID *codec_id, enum MxMediaType *type);

#ifdef __cplusplus
}
#endif

#endif
