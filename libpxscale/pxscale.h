/* Umbrella header of the Korvid image scaling library. */
#ifndef LIBPXSCALE_PXSCALE_H
#define LIBPXSCALE_PXSCALE_H

#include "libpxscale/version.h"

#endif
