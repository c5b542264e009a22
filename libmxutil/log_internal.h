// Test hooks of the logging state. Not installed.
#ifndef LIBMXUTIL_LOG_INTERNAL_H
#define LIBMXUTIL_LOG_INTERNAL_H

namespace kv {

// Restores every logging global to its start-up value: level, flags,
// callback, print-prefix, repeat count and previous line, and makes the
// terminal and colour decisions undecided again so that the next printed
// message takes them afresh from the environment and descriptor 2.
void log_reset_state();

} // namespace kv

#endif
