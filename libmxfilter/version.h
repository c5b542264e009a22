#ifndef LIBMXFILTER_VERSION_H
#define LIBMXFILTER_VERSION_H

#include "libmxutil/version.h"

#define LIBMXFILTER_VERSION_MAJOR 2
#define LIBMXFILTER_VERSION_MINOR 82
#define LIBMXFILTER_VERSION_MICRO 100
#define LIBMXFILTER_VERSION_INT MX_VERSION_INT(LIBMXFILTER_VERSION_MAJOR, LIBMXFILTER_VERSION_MINOR, LIBMXFILTER_VERSION_MICRO)
#define LIBMXFILTER_IDENT "mxfilter" MX_STRINGIFY(LIBMXFILTER_VERSION_MAJOR) "." MX_STRINGIFY(LIBMXFILTER_VERSION_MINOR) "." MX_STRINGIFY(LIBMXFILTER_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned mxfilter_version(void);
/** The build configuration line of the library (transfer none). */
const char *mxfilter_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *mxfilter_license(void);

#ifdef __cplusplus
}
#endif

#endif
