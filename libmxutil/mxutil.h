/* Umbrella header of the Korvid utility library. */
#ifndef LIBMXUTIL_MXUTIL_H
#define LIBMXUTIL_MXUTIL_H

#include "libmxutil/version.h"

/* Error codes, logging, memory, processor features, strings. */
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/cpu.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/bprint.h"
#include "libmxutil/url.h"

/* Rational numbers, timestamps, pixel and sample formats, channel layouts, images. */
#include "libmxutil/rational.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mxtime.h"
#include "libmxutil/timecode.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/imgutils.h"

/* Expressions, options, dictionaries. */
#include "libmxutil/dict.h"
#include "libmxutil/eval.h"
#include "libmxutil/opt.h"
#include "libmxutil/parseutils.h"

/* Buffers, frames, FIFOs. */
#include "libmxutil/mediatype.h"
#include "libmxutil/frame.h"
#include "libmxutil/buffer.h"
#include "libmxutil/fifo.h"
#include "libmxutil/audio_fifo.h"

/* Checksums, digests, ciphers and small algorithms. */
#include "libmxutil/adler32.h"
#include "libmxutil/aes.h"
#include "libmxutil/base64.h"
#include "libmxutil/crc.h"
#include "libmxutil/des.h"
#include "libmxutil/file.h"
#include "libmxutil/float_dsp.h"
#include "libmxutil/lfg.h"
#include "libmxutil/lls.h"
#include "libmxutil/lzo.h"
#include "libmxutil/md5.h"
#include "libmxutil/random_seed.h"
#include "libmxutil/rc4.h"
#include "libmxutil/sha.h"
#include "libmxutil/tree.h"

#endif
