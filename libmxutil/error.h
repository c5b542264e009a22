/* Error codes. Every fallible call returns a negative int on failure:
 * either a negated errno value, MXERROR(e), or one of the tag-built codes
 * below. Zero and positive values mean success. */
#ifndef LIBMXUTIL_ERROR_H
#define LIBMXUTIL_ERROR_H

#include <errno.h>
#include <stddef.h>

#include "libmxutil/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The error code of the platform errno value e (a positive number). */
#define MXERROR(e) (-(e))
/** The errno value of an error code built with MXERROR. */
#define MXUNERROR(e) (-(e))

/** A framework error: the negated tag of four bytes, first byte lowest. */
#define MXERRTAG(a, b, c, d) (-(int)MKTAG(a, b, c, d))

#define MXERROR_BSF_NOT_FOUND MXERRTAG(0xF8, 'B', 'S', 'F')      /* Bitstream filter not found */
#define MXERROR_BUG MXERRTAG('B', 'U', 'G', '!')                  /* Internal bug */
#define MXERROR_BUG2 MXERRTAG('B', 'U', 'G', ' ')                 /* Internal bug, distinct code */
#define MXERROR_DECODER_NOT_FOUND MXERRTAG(0xF8, 'D', 'E', 'C')  /* Decoder not found */
#define MXERROR_DEMUXER_NOT_FOUND MXERRTAG(0xF8, 'D', 'E', 'M')  /* Demuxer not found */
#define MXERROR_ENCODER_NOT_FOUND MXERRTAG(0xF8, 'E', 'N', 'C')  /* Encoder not found */
#define MXERROR_EOF MXERRTAG('E', 'O', 'F', ' ')                  /* End of file */
#define MXERROR_EXIT MXERRTAG('E', 'X', 'I', 'T')                 /* Immediate exit requested */
#define MXERROR_FILTER_NOT_FOUND MXERRTAG(0xF8, 'F', 'I', 'L')   /* Filter not found */
#define MXERROR_INVALIDDATA MXERRTAG('I', 'N', 'D', 'A')          /* Invalid data found */
#define MXERROR_MUXER_NOT_FOUND MXERRTAG(0xF8, 'M', 'U', 'X')    /* Muxer not found */
#define MXERROR_OPTION_NOT_FOUND MXERRTAG(0xF8, 'O', 'P', 'T')   /* Option not found */
#define MXERROR_PATCHWELCOME MXERRTAG('P', 'A', 'W', 'E')         /* Not yet implemented */
#define MXERROR_PROTOCOL_NOT_FOUND MXERRTAG(0xF8, 'P', 'R', 'O') /* Protocol not found */
#define MXERROR_STREAM_NOT_FOUND MXERRTAG(0xF8, 'S', 'T', 'R')   /* Stream not found */
#define MXERROR_UNKNOWN MXERRTAG('U', 'N', 'K', 'N')              /* Unknown error occurred */

/** A buffer of this size holds every message of mx_strerror. */
#define MX_ERROR_MAX_STRING_SIZE 64

/**
 * Describes an error code.
 *
 * Copies the message of a framework error into buf (truncated to size-1
 * bytes and terminated, nothing written when size is 0) and returns 0.
 * For any other code, including MXERROR(e) system errors, writes
 * "Error number %d occurred" with the code and returns -1; ask strerror()
 * for the platform's text of a system error.
 *
 * @param buf (transfer none) storage of at least size bytes; may be NULL when size is 0
 */
int mx_strerror(int errnum, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
