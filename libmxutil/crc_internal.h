/* CRC kernels shared between the table code and its processor-specific
 * upgrades. Not installed. */
#ifndef LIBMXUTIL_CRC_INTERNAL_H
#define LIBMXUTIL_CRC_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace kv {

/* True when the carry-less multiply kernel may run (processor support and
 * the SSE4.2 bit of the current feature set). */
bool crc32_le_clmul_usable();

/* Reflected CRC-32 (0xEDB88320) state update with carry-less multiplication;
 * length must be at least 64 and a multiple of 16. No pre/post inversion. */
uint32_t crc32_le_clmul(uint32_t crc, const uint8_t *buf, size_t length);

} // namespace kv

#endif
