// Reordering depth read from H.264 sequence parameter sets: the VUI
// bitstream_restriction of x264's SPS, and the bounds used without it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libmxcodec/parsers/parser_internal.h"

namespace {

std::vector<uint8_t> from_hex(const char *hex)
{
    std::vector<uint8_t> out;
    for (const char *p = hex; p[0] && p[1]; p += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// Bit writer for SPS units built from the syntax of ISO/IEC 14496-10 7.3.2.1.
struct Bits {
    std::vector<uint8_t> bytes{0x67};
    int used = 8;
    void put(unsigned v, int n)
    {
        while (n-- > 0) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= static_cast<uint8_t>(((v >> n) & 1) << (7 - used++));
        }
    }
    void ue(unsigned v)
    {
        int len = 0;
        while ((v + 1) >> (len + 1))
            len++;
        put(0, len);
        put(v + 1, len + 1);
    }
};

// An SPS of the given profile for 320x240 without VUI.
std::vector<uint8_t> plain_sps(int profile, int level)
{
    Bits b;
    b.put(static_cast<unsigned>(profile), 8);
    b.put(0, 8);
    b.put(static_cast<unsigned>(level), 8);
    b.ue(0); // sps id
    if (profile == 100) {
        b.ue(1); // 4:2:0
        b.ue(0);
        b.ue(0);
        b.put(0, 2);
    }
    b.ue(0); // log2_max_frame_num_minus4
    b.ue(2); // pic_order_cnt_type
    b.ue(3); // max_num_ref_frames
    b.put(0, 1);
    b.ue(19); // 20 macroblocks wide
    b.ue(14); // 15 high
    b.put(1, 1); // frame_mbs_only
    b.put(1, 1); // direct_8x8_inference
    b.put(0, 1); // no cropping
    b.put(0, 1); // no VUI
    b.put(1, 1); // rbsp stop bit
    return b.bytes;
}

TEST(H264SpsTest, ReorderDepthOfX264Sps)
{
    // x264 (High@1.3, 320x240, -bf 2 with b-pyramid) writes VUI timing and
    // bitstream_restriction with max_num_reorder_frames 2; the unit holds
    // emulation prevention bytes.
    const std::vector<uint8_t> sps = from_hex("6764000dacd94141fb011000000300100000030320f1429960");
    EXPECT_EQ(kv::kv_h264_sps_reorder_depth(sps.data(), sps.size()), 2);
    // Cut inside the VUI: the level's DPB bound stands (2376 / 300 = 7).
    EXPECT_EQ(kv::kv_h264_sps_reorder_depth(sps.data(), 14), 7);
}

TEST(H264SpsTest, BoundsWithoutBitstreamRestriction)
{
    struct Row {
        int profile, level, depth;
    } rows[] = {
        {66, 30, 0},  // baseline: no B slices
        {77, 13, 7},  // main: the DPB of level 1.3, 2376 macroblocks
        {100, 30, 16}, // 8100 / 300 = 27 frames, clipped to the reorder limit
        {100, 99, 2},  // unknown level: a conservative depth
    };
    for (const Row &r : rows) {
        const std::vector<uint8_t> sps = plain_sps(r.profile, r.level);
        EXPECT_EQ(kv::kv_h264_sps_reorder_depth(sps.data(), sps.size()), r.depth) << r.profile << "@" << r.level;
    }
    // Not an SPS, or too short to be one.
    const uint8_t pps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    EXPECT_EQ(kv::kv_h264_sps_reorder_depth(pps, sizeof pps), 0);
    EXPECT_EQ(kv::kv_h264_sps_reorder_depth(pps, 1), 0);
}

} // namespace
