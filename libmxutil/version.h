#ifndef LIBMXUTIL_VERSION_H
#define LIBMXUTIL_VERSION_H

/** Packs a version as major << 16 | minor << 8 | micro. */
#define MX_VERSION_INT(a, b, c) ((a) << 16 | (b) << 8 | (c))
#define MX_VERSION_MAJOR(v) ((v) >> 16)
#define MX_VERSION_MINOR(v) (((v) >> 8) & 0xFF)
#define MX_VERSION_MICRO(v) ((v) & 0xFF)
#define MX_STRINGIFY(s) MX_TOSTRING(s)
#define MX_TOSTRING(s) #s

#define LIBMXUTIL_VERSION_MAJOR 51
#define LIBMXUTIL_VERSION_MINOR 61
#define LIBMXUTIL_VERSION_MICRO 100
#define LIBMXUTIL_VERSION_INT MX_VERSION_INT(LIBMXUTIL_VERSION_MAJOR, LIBMXUTIL_VERSION_MINOR, LIBMXUTIL_VERSION_MICRO)
#define LIBMXUTIL_IDENT "mxutil" MX_STRINGIFY(LIBMXUTIL_VERSION_MAJOR) "." MX_STRINGIFY(LIBMXUTIL_VERSION_MINOR) "." MX_STRINGIFY(LIBMXUTIL_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned mxutil_version(void);
/** The build configuration line of the library (transfer none). */
const char *mxutil_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *mxutil_license(void);

#ifdef __cplusplus
}
#endif

#endif
