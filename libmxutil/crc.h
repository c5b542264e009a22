/* Cyclic redundancy checks over a fixed set of built-in tables or a table
 * built by the caller. */
#ifndef LIBMXUTIL_CRC_H
#define LIBMXUTIL_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One word of a CRC table. A table is either 257 words (256 entries and a
 * final word 1) or 1024 words (four tables of 256 entries, four bytes per
 * step). */
typedef uint32_t MxCRC;

/* Identifiers of the built-in tables (an int index). Most-significant-bit-first
 * tables of width w hold the textbook state shifted left by 32 - w and then
 * byte-reversed as a 32-bit word; initial values and results use that form.
 * No final inversion is applied. */
enum {
    MX_CRC_8_ATM      = 0, /* width 8, poly 0x07, MSB first */
    MX_CRC_16_ANSI    = 1, /* width 16, poly 0x8005, MSB first */
    MX_CRC_16_CCITT   = 2, /* width 16, poly 0x1021, MSB first */
    MX_CRC_32_IEEE    = 3, /* width 32, poly 0x04C11DB7, MSB first */
    MX_CRC_32_IEEE_LE = 4  /* width 32, poly 0xEDB88320, LSB first */
};

/* Build a CRC table into ctx (ctx_size bytes: 1028 for the one-table form,
 * 4096 for the four-table form). le selects least-significant-bit-first order.
 * Returns 0, or -1 when bits is outside 8..32, poly does not fit in bits bits
 * or ctx_size is neither 1028 nor 4096 (ctx is left untouched then). */
int mx_crc_init(MxCRC *ctx, int le, int bits, uint32_t poly, int ctx_size);

/* Returns the built-in table crc_id (transfer none, lives for the whole
 * process), or NULL for an unknown identifier. */
const MxCRC *mx_crc_get_table(int crc_id);

/* Returns crc updated with length bytes of buffer, using the table ctx. */
uint32_t mx_crc(const MxCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
