/* Umbrella header of the Korvid utility library. */
#ifndef LIBMXUTIL_MXUTIL_H
#define LIBMXUTIL_MXUTIL_H

#include "libmxutil/version.h"

/* Error codes, logging, memory, processor features, strings. */

/* Rational numbers, timestamps, pixel and sample formats, channel layouts, images. */

/* Expressions, options, dictionaries. */

/* Buffers, frames, FIFOs. */

/* Checksums, digests, ciphers and small algorithms. */

#endif
