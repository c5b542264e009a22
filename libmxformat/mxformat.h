/* Umbrella header of the Korvid container format library. */
#ifndef LIBMXFORMAT_MXFORMAT_H
#define LIBMXFORMAT_MXFORMAT_H

#include "libmxformat/version.h"

#endif
