/* Base64 text encoding (RFC 4648 alphabet, '=' padding). */
#ifndef LIBMXUTIL_BASE64_H
#define LIBMXUTIL_BASE64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the text (terminator included) that encodes x bytes. */
#define MX_BASE64_SIZE(x) (((x) + 2) / 3 * 4 + 1)

/* Encodes in_size bytes of in as zero-terminated text in out.
 * Returns out, or NULL (out untouched) when in_size is negative or above
 * 1073741822 or out_size is below MX_BASE64_SIZE(in_size). */
char *mx_base64_encode(char *out, int out_size, const uint8_t *in, int in_size);

/* Decodes the text in into at most out_size bytes of out. A zero byte or '='
 * ends the text; a final partial group gives its whole bytes. Once out is
 * full the rest of the text is only checked. Returns the number of bytes
 * written, or -1 when the text holds a character outside the alphabet. */
int mx_base64_decode(uint8_t *out, const char *in, int out_size);

#ifdef __cplusplus
}
#endif

#endif
