/* Wall-clock time and sleeping. */
#ifndef LIBMXUTIL_MXTIME_H
#define LIBMXUTIL_MXTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @return the wall-clock time in microseconds since 1970-01-01 UTC. */
int64_t mx_gettime(void);

/**
 * Pauses the calling thread for us/1000 whole milliseconds.
 * @return 0, or a negative error code when the platform sleep failed.
 */
int mx_usleep(unsigned us);

#ifdef __cplusplus
}
#endif

#endif
