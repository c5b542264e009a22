/* String helpers on NUL-terminated byte text, independent of the locale. */
#ifndef LIBMXUTIL_MXSTRING_H
#define LIBMXUTIL_MXSTRING_H

#include <stddef.h>

#include "libmxutil/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** 1 when str begins with pfx, storing the position after it through ptr
 * when ptr is not NULL; 0 otherwise (ptr untouched). */
int mx_strstart(const char *str, const char *pfx, const char **ptr);
/** As mx_strstart, comparing with 'A'..'Z' folded to lower case. */
int mx_stristart(const char *str, const char *pfx, const char **ptr);
/** First case-insensitive occurrence of needle in haystack, or NULL; an
 * empty needle matches at the start (transfer none: points into haystack). */
char *mx_stristr(const char *haystack, const char *needle);

/** Copies at most size-1 bytes and terminates (nothing written when size is
 * 0); returns strlen(src), so a result >= size means truncation. */
size_t mx_strlcpy(char *dst, const char *src, size_t size);
/** Appends src likewise; returns strlen(dst) + strlen(src). Nothing is
 * appended when dst already holds size-1 bytes or more. */
size_t mx_strlcat(char *dst, const char *src, size_t size);
/** Appends formatted text; returns the length the whole text would have. */
size_t mx_strlcatf(char *dst, size_t size, const char *fmt, ...) MX_PRINTF_FMT(3, 4);

/** Compares with only 'A'..'Z' folded; returns the difference of the first
 * differing folded bytes. */
int mx_strcasecmp(const char *a, const char *b);
/** As mx_strcasecmp for at most n bytes. */
int mx_strncasecmp(const char *a, const char *b, size_t n);

/** Re-entrant tokeniser: skips leading delimiters, terminates the token in
 * place and saves the position through saveptr; a NULL s continues from
 * *saveptr. Returns NULL when no token is left. */
char *mx_strtok(char *s, const char *delim, char **saveptr);

/* Character classes of the "C" locale. */
static inline int mx_isdigit(int c)
{
    return c >= '0' && c <= '9';
}

static inline int mx_isxdigit(int c)
{
    return mx_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static inline int mx_isspace(int c)
{
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

static inline int mx_isgraph(int c)
{
    return c > 32 && c < 127;
}

static inline int mx_toupper(int c)
{
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

static inline int mx_tolower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

#ifdef __cplusplus
}
#endif

#endif
