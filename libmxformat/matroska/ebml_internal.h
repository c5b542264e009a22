// EBML primitives (RFC 8794): variable-length numbers and the lace tables of
// Matroska blocks, read by checked readers over byte spans.
#ifndef LIBMXFORMAT_MATROSKA_EBML_INTERNAL_H
#define LIBMXFORMAT_MATROSKA_EBML_INTERNAL_H

#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace kv::ebml {

/** The value that stands for an element of unknown size (all value bits of
 * the size set, RFC 8794 section 6.2). */
constexpr uint64_t kUnknownSize = 0x00FFFFFFFFFFFFFFULL;
/** Longest element identifier and longest size, in bytes. */
constexpr int kMaxIdLength = 4;
constexpr int kMaxSizeLength = 8;
/** Most laces in one block: the lace count is one byte, plus one. */
constexpr int kMaxLaces = 256;

/** Length of an EBML number from its first byte (the count of leading zero
 * bits plus one): 1..8, or 9 for a zero byte, which starts no number. */
constexpr int number_length(uint8_t first)
{
    return std::countl_zero(first) + 1;
}

/** The value bits of the first byte of an n-byte number. */
constexpr uint64_t first_byte_value(uint8_t first, int n)
{
    return first & (0xFFu >> n);
}

/** The largest value of an n-byte number; an unsigned size with this value
 * means unknown. */
constexpr uint64_t max_value(int n)
{
    return (1ULL << (7 * n)) - 1;
}

/**
 * Reads an unsigned EBML number of at most max_length bytes from the start
 * of buf. A size with all value bits set reads as kUnknownSize.
 *
 * @return the number of bytes it took, or MXERROR_INVALIDDATA when the first
 *         byte is zero, announces more than max_length bytes, or the number
 *         runs past buf
 */
int read_number(std::span<const uint8_t> buf, int max_length, uint64_t *value);

/**
 * Reads a signed EBML number (a lace size difference): an n-byte number
 * minus 2^(7n-1) - 1.
 *
 * @return the number of bytes it took, or MXERROR_INVALIDDATA
 */
int read_signed_number(std::span<const uint8_t> buf, int64_t *value);

/** Lace sizes of one block, in bytes; a size may come out negative or
 * larger than the block from a damaged table, which the caller checks. */
struct Laces {
    int count = 0;
    std::array<int64_t, kMaxLaces> sizes{};
};

/**
 * Reads the lace table that follows a block's flags byte.
 *
 * @param buf the block's bytes after its flags byte
 * @param lacing the lacing of the flags (0 none, 1 Xiph, 2 fixed, 3 EBML)
 * @return the bytes the table took (the laces follow), or
 *         MXERROR_INVALIDDATA when the table is cut short or unreadable
 */
int read_lace_sizes(std::span<const uint8_t> buf, int lacing, Laces *laces);

} // namespace kv::ebml

#endif
