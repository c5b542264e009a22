/* Read-only mapping of a whole file. */
#ifndef LIBMXUTIL_FILE_H
#define LIBMXUTIL_FILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Maps the whole file filename read-only.
 *
 * @param bufptr receives the contents (transfer full: release with
 *        mx_file_unmap); NULL for an empty file
 * @param size receives the size in bytes (for files that cannot be mapped,
 *        such as those of /proc or /sys, the number of bytes read)
 * @param log_offset, log_ctx level offset and parent context of the messages
 * @return 0, or a negative error code (logged) with *bufptr set to NULL and
 *         *size to 0
 */
int mx_file_map(const char *filename, uint8_t **bufptr, size_t *size, int log_offset, void *log_ctx);

/* Releases a mapping made by mx_file_map (nothing for NULL). */
void mx_file_unmap(uint8_t *bufptr, size_t size);

#ifdef __cplusplus
}
#endif

#endif
