#ifndef LIBPXSCALE_VERSION_H
#define LIBPXSCALE_VERSION_H

#include "libmxutil/version.h"

#define LIBPXSCALE_VERSION_MAJOR 2
#define LIBPXSCALE_VERSION_MINOR 1
#define LIBPXSCALE_VERSION_MICRO 100
#define LIBPXSCALE_VERSION_INT MX_VERSION_INT(LIBPXSCALE_VERSION_MAJOR, LIBPXSCALE_VERSION_MINOR, LIBPXSCALE_VERSION_MICRO)
#define LIBPXSCALE_IDENT "pxscale" MX_STRINGIFY(LIBPXSCALE_VERSION_MAJOR) "." MX_STRINGIFY(LIBPXSCALE_VERSION_MINOR) "." MX_STRINGIFY(LIBPXSCALE_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned pxscale_version(void);
/** The build configuration line of the library (transfer none). */
const char *pxscale_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *pxscale_license(void);

#ifdef __cplusplus
}
#endif

#endif
