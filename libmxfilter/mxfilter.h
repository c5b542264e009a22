/* Umbrella header of the Korvid filter graph library. */
#ifndef LIBMXFILTER_MXFILTER_H
#define LIBMXFILTER_MXFILTER_H

#include "libmxfilter/buffersink.h"
#include "libmxfilter/buffersrc.h"
#include "libmxfilter/filter.h"
#include "libmxfilter/formats.h"
#include "libmxfilter/mxfiltergraph.h"
#include "libmxfilter/version.h"

#endif
