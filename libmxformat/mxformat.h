/* Umbrella header of the Korvid container format library. */
#ifndef LIBMXFORMAT_MXFORMAT_H
#define LIBMXFORMAT_MXFORMAT_H

#include "libmxformat/version.h"

/* Byte I/O, protocols, the format registry and probing. */
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxformat/url.h"

/* The format context, its streams and the demuxing calls. */
#include "libmxformat/context.h"

/* Muxing, stream analysis, seeking and the format dump. */
#include "libmxformat/analysis.h"
#include "libmxformat/mux.h"

#endif
