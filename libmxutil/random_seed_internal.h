/* The timing-jitter seed used when no random device can be read. Not
 * installed. */
#ifndef LIBMXUTIL_RANDOM_SEED_INTERNAL_H
#define LIBMXUTIL_RANDOM_SEED_INTERNAL_H

#include <cstdint>

namespace kv {

// SHA-1 of a process-wide jitter buffer refreshed from the time-stamp counter
// and clock() ticks; not synchronised between threads.
uint32_t jitter_seed();

} // namespace kv

#endif
