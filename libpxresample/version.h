#ifndef LIBPXRESAMPLE_VERSION_H
#define LIBPXRESAMPLE_VERSION_H

#include "libmxutil/version.h"

#define LIBPXRESAMPLE_VERSION_MAJOR 0
#define LIBPXRESAMPLE_VERSION_MINOR 15
#define LIBPXRESAMPLE_VERSION_MICRO 100
#define LIBPXRESAMPLE_VERSION_INT MX_VERSION_INT(LIBPXRESAMPLE_VERSION_MAJOR, LIBPXRESAMPLE_VERSION_MINOR, LIBPXRESAMPLE_VERSION_MICRO)
#define LIBPXRESAMPLE_IDENT "pxresample" MX_STRINGIFY(LIBPXRESAMPLE_VERSION_MAJOR) "." MX_STRINGIFY(LIBPXRESAMPLE_VERSION_MINOR) "." MX_STRINGIFY(LIBPXRESAMPLE_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned pxresample_version(void);
/** The build configuration line of the library (transfer none). */
const char *pxresample_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *pxresample_license(void);

#ifdef __cplusplus
}
#endif

#endif
