// Locale-independent string helpers.
#include "libmxutil/mxstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" int mx_strstart(const char *str, const char *pfx, const char **ptr)
{
    // The end of str needs no test of its own: its NUL differs from the non-NUL *pfx and stops the
    // loop.
    while (*pfx && *pfx == *str) {
        pfx++;
        str++;
    }
    if (!*pfx && ptr)
        *ptr = str;
    return !*pfx;
}

extern "C" int mx_stristart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && mx_tolower((unsigned char)*pfx) == mx_tolower((unsigned char)*str)) {
        pfx++;
        str++;
    }
    if (!*pfx && ptr)
        *ptr = str;
    return !*pfx;
}

extern "C" char *mx_stristr(const char *haystack, const char *needle)
{
    if (!*needle)
        return const_cast<char *>(haystack);
    for (; *haystack; haystack++) {
        if (mx_stristart(haystack, needle, nullptr))
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

// len runs one ahead of the bytes copied, to count the NUL. With size 4 and "abcdef" it copies
// "abc", ends at 4 and returns 4 + 3 - 1 = 6. With size 0 it starts above size, so nothing is
// written.
extern "C" size_t mx_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = 0;
    while (++len < size && *src)
        *dst++ = *src++;
    if (len <= size)
        *dst = 0;
    return len + std::strlen(src) - 1;
}

extern "C" size_t mx_strlcat(char *dst, const char *src, size_t size)
{
    size_t len = std::strlen(dst);
    if (size <= len + 1)
        return len + std::strlen(src);
    return len + mx_strlcpy(dst + len, src, size - len);
}

extern "C" size_t mx_strlcatf(char *dst, size_t size, const char *fmt, ...)
{
    size_t len = std::strlen(dst);
    va_list vl;
    va_start(vl, fmt);
    // When dst already fills size, vsnprintf gets no buffer and only measures, so the result still
    // shows the full length. A format error counts as no added text.
    int n = std::vsnprintf(len < size ? dst + len : nullptr, len < size ? size - len : 0, fmt, vl);
    va_end(vl);
    return len + (n > 0 ? static_cast<size_t>(n) : 0);
}

extern "C" int mx_strcasecmp(const char *a, const char *b)
{
    unsigned char c1, c2;
    do {
        c1 = static_cast<unsigned char>(mx_tolower(static_cast<unsigned char>(*a++)));
        c2 = static_cast<unsigned char>(mx_tolower(static_cast<unsigned char>(*b++)));
    } while (c1 && c1 == c2);
    return c1 - c2;
}

extern "C" int mx_strncasecmp(const char *a, const char *b, size_t n)
{
    if (!n)
        return 0;
    unsigned char c1, c2;
    do {
        c1 = static_cast<unsigned char>(mx_tolower(static_cast<unsigned char>(*a++)));
        c2 = static_cast<unsigned char>(mx_tolower(static_cast<unsigned char>(*b++)));
    } while (--n && c1 && c1 == c2);
    return c1 - c2;
}

// Splitting ",a,,b" at "," gives "a", then "b", then NULL. At the end *saveptr stays on the NUL,
// so further calls return NULL again.
extern "C" char *mx_strtok(char *s, const char *delim, char **saveptr)
{
    if (!s && !(s = *saveptr))
        return nullptr;
    s += std::strspn(s, delim);
    if (!*s) {
        *saveptr = s;
        return nullptr;
    }
    char *tok = s;
    s += std::strcspn(s, delim);
    if (*s)
        *s++ = 0;
    *saveptr = s;
    return tok;
}
