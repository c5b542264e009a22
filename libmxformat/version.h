#ifndef LIBMXFORMAT_VERSION_H
#define LIBMXFORMAT_VERSION_H

#include "libmxutil/version.h"

#define LIBMXFORMAT_VERSION_MAJOR 54
#define LIBMXFORMAT_VERSION_MINOR 11
#define LIBMXFORMAT_VERSION_MICRO 100
#define LIBMXFORMAT_VERSION_INT MX_VERSION_INT(LIBMXFORMAT_VERSION_MAJOR, LIBMXFORMAT_VERSION_MINOR, LIBMXFORMAT_VERSION_MICRO)
#define LIBMXFORMAT_IDENT "mxformat" MX_STRINGIFY(LIBMXFORMAT_VERSION_MAJOR) "." MX_STRINGIFY(LIBMXFORMAT_VERSION_MINOR) "." MX_STRINGIFY(LIBMXFORMAT_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned mxformat_version(void);
/** The build configuration line of the library (transfer none). */
const char *mxformat_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *mxformat_license(void);

#ifdef __cplusplus
}
#endif

#endif
