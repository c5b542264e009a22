/* Memory. Every block from these functions is aligned to 32 bytes, must be
 * released with mx_free or mx_freep (never with free), and is no larger than
 * the ceiling of mx_max_alloc minus 32. */
#ifndef LIBMXUTIL_MEM_H
#define LIBMXUTIL_MEM_H

#include <stddef.h>

#include "libmxutil/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Zeroed bytes that follow every buffer scanned by a bit reader. */
#define MX_INPUT_BUFFER_PADDING_SIZE 16

/** Allocates size bytes (transfer full); NULL on failure or above the
 * ceiling. mx_malloc(0) returns a valid block. */
void *mx_malloc(size_t size);
/** As mx_malloc, with the size bytes set to zero (transfer full). */
void *mx_mallocz(size_t size);
/** Zeroed array of nmemb elements (transfer full); NULL when size is 0 or
 * the product would exceed INT_MAX. */
void *mx_calloc(size_t nmemb, size_t size);
/**
 * Resizes ptr (which may be NULL) to size bytes, keeping the contents and
 * the alignment; size 0 gives a 1-byte block.
 *
 * @return the new block (transfer full), or NULL with ptr still valid
 */
void *mx_realloc(void *ptr, size_t size);
/**
 * Resizes ptr to nelem * elsize bytes.
 *
 * @return the new block (transfer full), or NULL when the product overflows,
 *         exceeds the ceiling or the resize fails; ptr is then freed
 */
void *mx_realloc_f(void *ptr, size_t nelem, size_t elsize);
/** Releases a block of these functions; NULL is accepted. */
void mx_free(void *ptr);
/** Releases the block *ptr (a pointer to a pointer) and sets *ptr to NULL. */
void mx_freep(void *ptr);
/** Sets the ceiling: requests above max - 32 bytes fail. Initially INT_MAX. */
void mx_max_alloc(size_t max);

/** Copy of s (transfer full); NULL for NULL or on allocation failure. */
char *mx_strdup(const char *s);
/** Copy of size bytes of p (transfer full); NULL for NULL or on failure. */
void *mx_memdup(const void *p, size_t size);
/** Formats into a new text block (transfer full); NULL on failure. */
char *mx_asprintf(const char *fmt, ...) MX_PRINTF_FMT(1, 2);
/** The number printed with "%f" in a new block (transfer full); NULL on
 * failure. */
char *mx_d2str(double d);

/**
 * Appends elem to the pointer array *tab_ptr holding *nb_ptr pointers,
 * growing it when the count is 0 or a power of two. On allocation failure
 * nothing changes: the array and *nb_ptr keep their values and elem is not
 * stored, so callers detect the failure by the unchanged count.
 *
 * @param tab_ptr pointer to the array pointer (a T ** passed as void *)
 * @param elem (transfer none) stored as is
 */
void mx_dynarray_add(void *tab_ptr, int *nb_ptr, void *elem);

/**
 * Makes ptr at least min_size bytes long, keeping its contents.
 * Nothing happens when min_size < *size; otherwise the block grows to
 * max(17 * min_size / 16 + 32, min_size).
 *
 * @return the block (transfer full); NULL with *size = 0 on failure, ptr
 *         then stays valid and owned by the caller
 */
void *mx_fast_realloc(void *ptr, unsigned *size, size_t min_size);
/**
 * Makes the block *ptr (a pointer to a pointer) at least min_size bytes long,
 * without keeping its contents, by the growth rule of mx_fast_realloc.
 * On failure *ptr is NULL and *size 0.
 */
void mx_fast_malloc(void *ptr, unsigned *size, size_t min_size);
/**
 * As mx_fast_malloc, for min_size + MX_INPUT_BUFFER_PADDING_SIZE bytes,
 * with the new block zeroed; a reused block gets the padding bytes after
 * min_size zeroed.
 */
void mx_fast_padded_malloc(void *ptr, unsigned *size, size_t min_size);

#ifdef __cplusplus
}
#endif

#endif
