/* Helpers shared by the buffer reference, pool and frame conversion code. */
#ifndef LIBMXUTIL_BUFFER_INTERNAL_H
#define LIBMXUTIL_BUFFER_INTERNAL_H

#include "libmxutil/buffer.h"

namespace kv {

/** Logs "Assertion %s failed at %s:%d" at fatal level and aborts. */
[[noreturn]] void buffer_assert_fail(const char *cond, const char *file, int line);

/** The number of channel planes of an audio buffer in sample_fmt and channel_layout. */
int audio_planes(int sample_fmt, uint64_t channel_layout);

/** Releases a buffer record, its separate plane list and its data block (data[0]). */
void free_buffer_and_data(MxFilterBuffer *buf);

/** Releases a reference record with its properties and separate plane list, not its buffer. */
void free_ref_record(MxBufferRef *ref);

/** Parks a pooled reference whose buffer has just lost its last reference. */
void pool_park(MxBufferRef *ref);

} // namespace kv

// Consistency checks of the reference counts: a failure is a programming error.
#define KV_BUFFER_ASSERT(cond) ((cond) ? (void)0 : kv::buffer_assert_fail(#cond, __FILE__, __LINE__))

#endif
