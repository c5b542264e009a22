/* Tables shared by the codecs of this library, built at compile time. */
#include <array>
#include <cstdint>

#include "libmxcodec/codec_internal.h"

namespace {

// Lays out three lookup tables as constant expressions, so they need no initialisation call before
// use. The crop and square tables are indexed with an offset, which lets negative inputs have
// entries too. The pointers at the end expose the arrays with C linkage.
constexpr std::array<uint8_t, KV_CROP_TABLE_SIZE> make_crop_table()
{
    std::array<uint8_t, KV_CROP_TABLE_SIZE> t{};
    for (int i = 0; i < KV_CROP_TABLE_SIZE; i++) {
        // Index KV_MAX_NEG_CROP stands for the value 0; indexes below it clamp to 0, and those
        // above KV_MAX_NEG_CROP + 255 clamp to 255.
        const int v = i - KV_MAX_NEG_CROP;
        t[static_cast<size_t>(i)] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return t;
}

constexpr std::array<uint32_t, 512> make_square_table()
{
    std::array<uint32_t, 512> t{};
    for (int i = 0; i < 512; i++)
        t[static_cast<size_t>(i)] = static_cast<uint32_t>((i - 256) * (i - 256));
    return t;
}

// The 8x8 zig-zag scan order of ITU-T T.81 (JPEG), figure 5.
constexpr std::array<uint8_t, 64> kZigzagDirect = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Positions are stored plus one, so no entry is 0: index 8 comes third in the scan (i = 2), giving
// t[8] = 3.
constexpr std::array<uint16_t, 64> make_inv_zigzag()
{
    std::array<uint16_t, 64> t{};
    for (int i = 0; i < 64; i++)
        t[kZigzagDirect[static_cast<size_t>(i)]] = static_cast<uint16_t>(i + 1);
    return t;
}

constexpr auto kCrop = make_crop_table();
constexpr auto kSquares = make_square_table();
constexpr auto kInvZigzag = make_inv_zigzag();

} // namespace

extern "C" {
const uint8_t *const kv_crop_table = kCrop.data();
const uint32_t *const kv_square_table = kSquares.data();
const uint16_t *const kv_inv_zigzag_direct16 = kInvZigzag.data();
}
