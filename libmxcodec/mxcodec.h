/* Umbrella header of the Korvid codec library. */
#ifndef LIBMXCODEC_MXCODEC_H
#define LIBMXCODEC_MXCODEC_H

#include "libmxcodec/version.h"

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_id.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/bsf.h"
#include "libmxcodec/parser.h"
#include "libmxcodec/raw.h"

#endif
