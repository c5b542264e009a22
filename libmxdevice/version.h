#ifndef LIBMXDEVICE_VERSION_H
#define LIBMXDEVICE_VERSION_H

#include "libmxutil/version.h"

#define LIBMXDEVICE_VERSION_MAJOR 54
#define LIBMXDEVICE_VERSION_MINOR 0
#define LIBMXDEVICE_VERSION_MICRO 100
#define LIBMXDEVICE_VERSION_INT MX_VERSION_INT(LIBMXDEVICE_VERSION_MAJOR, LIBMXDEVICE_VERSION_MINOR, LIBMXDEVICE_VERSION_MICRO)
#define LIBMXDEVICE_IDENT "mxdevice" MX_STRINGIFY(LIBMXDEVICE_VERSION_MAJOR) "." MX_STRINGIFY(LIBMXDEVICE_VERSION_MINOR) "." MX_STRINGIFY(LIBMXDEVICE_VERSION_MICRO)

#ifdef __cplusplus
extern "C" {
#endif

/** The packed version of the library as built (major << 16 | minor << 8 | micro). */
unsigned mxdevice_version(void);
/** The build configuration line of the library (transfer none). */
const char *mxdevice_configuration(void);
/** The licence the library is distributed under (transfer none). */
const char *mxdevice_license(void);

#ifdef __cplusplus
}
#endif

#endif
