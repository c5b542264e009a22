/* Helpers shared by the bitstream filters. */
#ifndef LIBMXCODEC_BSF_INTERNAL_H
#define LIBMXCODEC_BSF_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A block of size bytes followed by MXCODEC_INPUT_BUFFER_PADDING_SIZE
 * zero bytes, or NULL (transfer full: release with mx_free()). */
uint8_t *kv_bsf_alloc_padded(size_t size);

/** A padded copy of head followed by body, or NULL; sets *size to the sum. */
uint8_t *kv_bsf_concat(const uint8_t *head, size_t head_size, const uint8_t *body, size_t body_size, int *size);

#ifdef __cplusplus
}
#endif

#endif
