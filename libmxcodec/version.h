#ifndef LIBMXCODEC_VERSION_H
#define LIBMXCODEC_VERSION_H

#include "libmxutil/version.h"

#define LIBMXCODEC_VERSION_MAJOR 54
#define LIBMXCODEC_VERSION_MINOR 29
#define LIBMXCODEC_VERSION_MICRO 100
#define LIBMXCODEC_VERSION_INT MX_VERSION_INT(LIBMXCODEC_VERSION_MAJOR, LIBMXCODEC_VERSION_MINOR, LIBMXCODEC_VERSION_MICRO)
#define LIBMXCODEC_IDENT "mxcodec" MX_STRINGIFY(LIBMXCODEC_VERSION_MAJOR) "." MX_STRINGIFY(LIBMXCODEC_VERSION_MINOR) "." MX_STRINGIFY(LIBMXCODEC_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned mxcodec_version(void);
/** The build configuration line of the library (transfer none). */
const char *mxcodec_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *mxcodec_license(void);

#ifdef __cplusplus
}
#endif

#endif
