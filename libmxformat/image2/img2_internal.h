/* Shared parts of the image sequence reader and writer: the codec of an
 * image file name. */
#ifndef LIBMXFORMAT_IMAGE2_IMG2_INTERNAL_H
#define LIBMXFORMAT_IMAGE2_IMG2_INTERNAL_H

#include "libmxcodec/codec_id.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The image codec named by the text after the last '.' of name (compared
 * ignoring case), or MX_CODEC_ID_NONE (also without a '.' or a name). */
enum MxCodecID kv_guess_image2_codec(const char *name);

#ifdef __cplusplus
}

#include <cstdint>

namespace kv::img2 {

/** Longest file-name pattern kept by the reader and the writer. */
inline constexpr int kMaxPattern = 1023;

/** Whether the extension of name is "y" (ignoring case): the picture is
 * stored as three plane files name, name with its last character 'U' and 'V'. */
bool is_split_planes(const char *name);

/** Reads the picture size from the header at the start of an image of the
 * given codec (PNG, the netpbm formats, BMP, JPEG, JPEG 2000 codestreams
 * and JP2 files), so that stream copies know it without a decoder.
 * @return whether *width and *height (both > 0) were set */
bool read_picture_size(const uint8_t *data, int size, MxCodecID id, int *width, int *height);

} // namespace kv::img2
#endif

#endif
