/* Text parsers for picture sizes, frame rates, ratios, times, colours and URL
 * query tags. */
#ifndef LIBMXUTIL_PARSEUTILS_H
#define LIBMXUTIL_PARSEUTILS_H

#include <stdint.h>
#include <time.h>

#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Parses a ratio: "num:den" (two integers and nothing else), or any
 * expression, converted with mx_d2q(value, max). The result is reduced.
 *
 * @return 0 or the evaluator's error (*q untouched on failure)
 */
int mx_parse_ratio(MxRational *q, const char *str, int max, int log_offset, void *log_ctx);

/**
 * Parses a picture size: an abbreviation such as "vga" or "hd720", or
 * WIDTHxHEIGHT (any one character between the two numbers; text after the
 * height is ignored).
 *
 * @return 0, or MXERROR(EINVAL) when a dimension is missing or not positive
 *         (*width and *height untouched then)
 */
int mx_parse_video_size(int *width, int *height, const char *str);

/**
 * Parses a frame rate: an abbreviation ("ntsc", "pal", "film", ...) or a
 * ratio as mx_parse_ratio reads it with a bound of 1001000.
 *
 * @return 0, or MXERROR(EINVAL) when a term is 0 or negative (the parsed
 *         value is stored all the same)
 */
int mx_parse_video_rate(MxRational *rate, const char *str);

/**
 * Parses a time into microseconds.
 *
 * With duration nonzero: [-](HH:MM:SS|SECONDS)[.FRACTION]. Otherwise a date:
 * "now" (or any prefix of it), or [YYYY-MM-DD|YYYYMMDD][T| ](HH:MM:SS|HHMMSS)[.m...][Z],
 * local time unless it ends in 'Z'.
 *
 * @return 0, or MXERROR(EINVAL) with *timeval set to INT64_MIN
 */
int mx_parse_time(int64_t *timeval, const char *timestr, int duration);

/**
 * Parses a colour: a name ("Red", "LightGrey", case-insensitive),
 * "random", or [0x|#]RRGGBB[AA], optionally followed by "@ALPHA" with ALPHA
 * a fraction in 0..1 or a 0x-prefixed hexadecimal byte.
 *
 * @param rgba    receives red, green, blue, alpha (untouched on failure)
 * @param slen    length of color_string, or negative when it is terminated
 * @param log_ctx context of the error messages, may be NULL
 * @return 0 or MXERROR(EINVAL)
 */
int mx_parse_color(uint8_t *rgba, const char *color_string, int slen, void *log_ctx);

/**
 * Looks up a tag in a URL query such as "?a=1&b=x+y". The value is copied
 * into arg (at most arg_size-1 characters, '+' becomes a blank).
 *
 * @return 1 when found (arg holds the value, empty when the pair has no '='), else 0
 */
int mx_find_info_tag(char *arg, int arg_size, const char *tag1, const char *info);

/**
 * Reads one token: skips leading blanks, honours backslash escapes and
 * single-quoted runs, stops before a character of term (not consumed) and
 * drops trailing blanks that were neither escaped nor quoted.
 *
 * @param buf advanced to the terminator or the end
 * @return the token (transfer full, free with mx_free), NULL when out of memory
 */
char *mx_get_token(const char **buf, const char *term);

/** Seconds since 1970 of a broken-down UTC time (tm_wday, tm_yday and tm_isdst are ignored). */
time_t mx_timegm(struct tm *tm);

#ifdef __cplusplus
}
#endif

#endif
