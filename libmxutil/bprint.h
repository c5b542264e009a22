/* MxBPrint: a growing text buffer. It starts in an internal area of the
 * record, moves to the heap when it grows, and keeps counting the length
 * past its ceiling so that callers can tell whether the text is complete. */
#ifndef LIBMXUTIL_BPRINT_H
#define LIBMXUTIL_BPRINT_H

#include "libmxutil/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** size_max of a buffer that only counts the length and stores nothing. */
#define MX_BPRINT_SIZE_COUNT_ONLY 0
/** size_max of a buffer that uses only its internal area. */
#define MX_BPRINT_SIZE_AUTOMATIC 1
/** size_max of a buffer that may grow without limit. */
#define MX_BPRINT_SIZE_UNLIMITED ((unsigned)-1)

/** Size of the whole record. */
#define MX_BPRINT_RECORD_SIZE 1024

/** The buffer. Initialise with mx_bprint_init or mx_bprint_init_for_buffer. */
typedef struct MxBPrint {
    /** The text: the internal area, a heap block or the caller's buffer. */
    char *str;
    /** Length written or that would have been written (counts past truncation). */
    unsigned len;
    /** Bytes available in str. */
    unsigned size;
    /** Ceiling of size. */
    unsigned size_max;
    /** Initial storage, sized so that the record is 1024 bytes. */
    char reserved_internal_buffer[MX_BPRINT_RECORD_SIZE - sizeof(char *) - 3 * sizeof(unsigned)];
} MxBPrint;

/**
 * Initialises buf with an empty text in its internal area.
 *
 * @param size_init storage to reserve at once when larger than the internal area
 * @param size_max ceiling: MX_BPRINT_SIZE_COUNT_ONLY, MX_BPRINT_SIZE_AUTOMATIC,
 *        MX_BPRINT_SIZE_UNLIMITED or a number of bytes
 */
void mx_bprint_init(MxBPrint *buf, unsigned size_init, unsigned size_max);

/**
 * Initialises buf over the caller's storage, which it never grows.
 *
 * @param buffer (transfer none) size bytes; must outlive buf
 */
void mx_bprint_init_for_buffer(MxBPrint *buf, char *buffer, unsigned size);

/** Appends formatted text, growing the storage when allowed. */
void mx_bprintf(MxBPrint *buf, const char *fmt, ...) MX_PRINTF_FMT(2, 3);

/** Appends n copies of c. */
void mx_bprint_chars(MxBPrint *buf, char c, unsigned n);

/** Empties the text and sets len to 0, keeping the storage. */
void mx_bprint_clear(MxBPrint *buf);

/** 1 when nothing was truncated (len < size). */
static inline int mx_bprint_is_complete(const MxBPrint *buf)
{
    return buf->len < buf->size;
}

/**
 * Ends the use of buf.
 *
 * @param ret when not NULL, receives the text as a heap block (transfer full,
 *        free with mx_free); when NULL the storage is released
 * @return 0, or MXERROR(ENOMEM) with *ret set to NULL and the storage released
 */
int mx_bprint_finalize(MxBPrint *buf, char **ret);

#ifdef __cplusplus
}
#endif

#endif
