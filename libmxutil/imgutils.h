/* Picture helpers: line sizes, plane pointers, allocation and copies. */
#ifndef LIBMXUTIL_IMGUTILS_H
#define LIBMXUTIL_IMGUTILS_H

#include <stdint.h>

#include "libmxutil/pixdesc.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * For each plane, finds the largest step of the components in it and which
 * component has it. max_pixstep_comps may be NULL.
 */
void mx_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                                const MxPixFmtDescriptor *pixdesc);

/** @return the bytes of one line of plane for width pixels, or MXERROR(EINVAL). */
int mx_image_get_linesize(int pix_fmt, int width, int plane);

/**
 * Fills linesizes[] with the bytes of one line of each plane (0 for planes
 * the format does not use).
 * @return 0, or MXERROR(EINVAL) (unknown or hardware format, negative width,
 *         overflow); linesizes may be partly written after a failure
 */
int mx_image_fill_linesizes(int linesizes[4], int pix_fmt, int width);

/**
 * Points data[] at the planes of a picture stored from ptr on. With a NULL
 * ptr only the layout is computed: data[i] then holds the offset of plane i
 * cast to a pointer, good only for taking differences between planes.
 * Planes the format does not use are set to NULL.
 * @return the total size in bytes, or MXERROR(EINVAL)
 */
int mx_image_fill_pointers(uint8_t *data[4], int pix_fmt, int height, uint8_t *ptr,
                           const int linesizes[4]);

/**
 * Allocates one picture in one block (not cleared), line sizes rounded up
 * to a multiple of align. Paletted and pseudo-paletted formats get the
 * systematic palette in plane 1. Free it with mx_freep(&pointers[0]).
 * @return the size of the picture, or a negative error code; after a
 *         failure pointers[] and linesizes[] are undefined and nothing is
 *         allocated
 */
int mx_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, int pix_fmt, int align);

/**
 * Checks that a w x h picture can be addressed safely.
 * @return 0, or MXERROR(EINVAL) (logged on log_ctx at error level + log_offset)
 */
int mx_image_check_size(unsigned int w, unsigned int h, int log_offset, void *log_ctx);

/**
 * Copies height lines of bytewidth bytes; does nothing when dst or src is
 * NULL.
 */
void mx_image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize,
                         int bytewidth, int height);

/**
 * Copies a picture: every plane the format uses, with its own width and
 * height (and the palette for paletted formats). Hardware formats are
 * ignored.
 */
void mx_image_copy(uint8_t *dst_data[4], int dst_linesizes[4], const uint8_t *src_data[4],
                   const int src_linesizes[4], int pix_fmt, int width, int height);

/**
 * Fills pal with the systematic palette of rgb8, bgr8, rgb4_byte, bgr4_byte
 * or gray (0xFF000000 | r << 16 | g << 8 | b).
 * @return 0, or MXERROR(EINVAL) for any other format (pal untouched)
 */
int kv_set_systematic_pal(uint32_t pal[256], int pix_fmt);

#ifdef __cplusplus
}
#endif

#endif
