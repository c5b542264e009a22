/* Pixel format descriptors: how each colour component sits in memory. */
#ifndef LIBMXUTIL_PIXDESC_H
#define LIBMXUTIL_PIXDESC_H

#include <stdint.h>

#include "libmxutil/pixfmt.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Where one colour component lives. Steps and offsets count bytes, or bits
 * for MX_PIX_FMT_FLAG_BITSTREAM formats.
 */
typedef struct MxComponentDescriptor {
    unsigned plane : 2;        /**< plane that holds the component */
    unsigned step_minus1 : 3;  /**< distance from one pixel to the next, minus 1 */
    unsigned offset_plus1 : 3; /**< position of the first pixel's component, plus 1 */
    unsigned shift : 3;        /**< right shift of the read value */
    unsigned depth_minus1 : 4; /**< significant bits, minus 1 */
} MxComponentDescriptor;

/** One pixel format. */
typedef struct MxPixFmtDescriptor {
    const char *name;      /**< format name; null for a slot without a format */
    uint8_t nb_components; /**< colour components; 0 for hardware surfaces */
    uint8_t log2_chroma_w; /**< horizontal chroma subsampling, power of two */
    uint8_t log2_chroma_h; /**< vertical chroma subsampling, power of two */
    uint8_t flags;         /**< MX_PIX_FMT_FLAG_* */
    /** Components in the order luma/red first: Y U V A, or R G B A. */
    MxComponentDescriptor comp[4];
} MxPixFmtDescriptor;

#define MX_PIX_FMT_FLAG_BE 0x01        /**< multi-byte components are big-endian */
#define MX_PIX_FMT_FLAG_PAL 0x02       /**< plane 1 holds 256 32-bit ARGB entries */
#define MX_PIX_FMT_FLAG_BITSTREAM 0x04 /**< pixels are packed at bit granularity */
#define MX_PIX_FMT_FLAG_HWACCEL 0x08   /**< hardware surface, no addressable planes */
#define MX_PIX_FMT_FLAG_PLANAR 0x10    /**< at least one component per plane */
#define MX_PIX_FMT_FLAG_RGB 0x20       /**< components are R, G, B (and A) */
/** Not paletted, but plane 1 carries a systematic palette for convenience. */
#define MX_PIX_FMT_FLAG_PSEUDOPAL 0x40

/**
 * The constant descriptor table, indexed by the format number
 * (MX_PIX_FMT_NB slots). Empty slots have a null name.
 */
extern const MxPixFmtDescriptor mx_pix_fmt_descriptors[MX_PIX_FMT_NB];

/**
 * @return (transfer none) the descriptor of fmt, or NULL when fmt is out of
 *         range or names an empty slot.
 */
const MxPixFmtDescriptor *mx_pix_fmt_desc_get(int fmt);

/**
 * Walks the formats that have a descriptor, in numeric order.
 * @param prev NULL to start, else a descriptor from this table
 * @return (transfer none) the next descriptor, or NULL after the last one
 */
const MxPixFmtDescriptor *mx_pix_fmt_desc_next(const MxPixFmtDescriptor *prev);

/** @return the format number of a descriptor of the table, or MX_PIX_FMT_NONE. */
int mx_pix_fmt_desc_get_id(const MxPixFmtDescriptor *desc);

/** @return (transfer none) the name of fmt, or NULL (out of range or empty slot). */
const char *mx_get_pix_fmt_name(int fmt);

/**
 * Finds a format by its exact name. "rgb32" and "bgr32" stand for the
 * native-order 32-bit formats, and a name without "le"/"be" finds the
 * native (little-endian) variant: "gray16" is "gray16le".
 * @return the format number, or MX_PIX_FMT_NONE
 */
int mx_get_pix_fmt(const char *name);

/** @return the average number of bits per pixel of the format (0 for a null desc). */
int mx_get_bits_per_pixel(const MxPixFmtDescriptor *desc);

/**
 * Writes one listing line for fmt into buf (size bytes, truncated): the
 * header "name nb_components nb_bits" for a negative fmt, else the name,
 * component count and bits per pixel.
 * @return buf
 */
char *mx_get_pix_fmt_string(char *buf, int size, int fmt);

/**
 * Reads w values of component c starting at pixel (x, y) into dst. With
 * read_pal_component set, each value indexes the palette in plane 1 and
 * byte c of that entry is returned instead. A component c the format does
 * not have reads nothing.
 */
void mx_read_image_line(uint16_t *dst, const uint8_t *data[4], const int linesize[4],
                        const MxPixFmtDescriptor *desc, int x, int y, int c, int w,
                        int read_pal_component);

/**
 * Writes w values of component c starting at pixel (x, y) from src. Values
 * are ORed into place (masked to the component's depth), so the destination
 * bits must be cleared first. A component c the format does not have writes
 * nothing.
 */
void mx_write_image_line(const uint16_t *src, uint8_t *data[4], const int linesize[4],
                         const MxPixFmtDescriptor *desc, int x, int y, int c, int w);

#ifdef __cplusplus
}
#endif

#endif
