/* The pieces of codec threading shared between its files. */
#ifndef LIBMXCODEC_PTHREAD_INTERNAL_H
#define LIBMXCODEC_PTHREAD_INTERNAL_H

#ifndef __cplusplus
#error "C++ only"
#endif

#include "libmxcodec/codec.h"

namespace kv {

int slice_thread_init(MxCodecContext *ctx);
void slice_thread_free(MxCodecContext *ctx);
int frame_thread_init(MxCodecContext *ctx);
void frame_thread_free(MxCodecContext *ctx);

/** The buffer callbacks may be called from any thread: the user says so,
 * or they are the default ones, which touch only their own context. */
bool thread_safe_callbacks(const MxCodecContext *ctx);

} // namespace kv

#endif
