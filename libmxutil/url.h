/* Hiding the password of URLs before they are logged or shown. */
#ifndef LIBMXUTIL_URL_H
#define LIBMXUTIL_URL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Copies text with the password of every "scheme://user:password@host" URL
 * in it replaced by "***". The URL may stand inside other text; text without
 * credentials is copied unchanged.
 *
 * @return a new text (transfer full, free with mx_free), NULL for a NULL
 *         text or on allocation failure
 */
char *mx_url_redact(const char *text);

/**
 * As mx_url_redact, into dst: at most size-1 bytes and a terminator (nothing
 * written when size is 0).
 *
 * @return the length of the whole redacted text (a result >= size means
 *         truncation), or MXERROR(EINVAL) for a NULL text
 */
int mx_url_redact_buf(char *dst, size_t size, const char *text);

#ifdef __cplusplus
}
#endif

#endif
