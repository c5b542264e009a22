/* Umbrella header of the Korvid device library: inputs that are not files. */
#ifndef LIBMXDEVICE_MXDEVICE_H
#define LIBMXDEVICE_MXDEVICE_H

#include "libmxdevice/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Registers every device of the build with the container format registry;
 * later calls do nothing. */
void mxdevice_register_all(void);

#ifdef __cplusplus
}
#endif

#endif
