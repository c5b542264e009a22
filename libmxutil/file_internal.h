/* Temporary files for the project's own libraries. Not installed. */
#ifndef LIBMXUTIL_FILE_INTERNAL_H
#define LIBMXUTIL_FILE_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Creates and opens a new temporary file for reading and writing (owner
 * read and write permission only) in the default temporary directory, or
 * in "." when that fails. The name starts with prefix.
 *
 * @param filename receives the name (transfer full: mx_free it); NULL after
 *        a failure
 * @return the file descriptor, or a negative error code (logged)
 */
int kv_tempfile(const char *prefix, char **filename, int log_offset, void *log_ctx);

#ifdef __cplusplus
}
#endif

#endif
