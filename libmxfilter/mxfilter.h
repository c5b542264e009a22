/* Umbrella header of the Korvid filter graph library. */
#ifndef LIBMXFILTER_MXFILTER_H
#define LIBMXFILTER_MXFILTER_H

#include "libmxfilter/version.h"

#endif
