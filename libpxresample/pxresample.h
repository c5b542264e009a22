/* Umbrella header of the Korvid audio resampling library. */
#ifndef LIBPXRESAMPLE_PXRESAMPLE_H
#define LIBPXRESAMPLE_PXRESAMPLE_H

#include "libpxresample/version.h"

#endif
