// Channel layouts: parsing texts, describing masks and the channel helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "libmxutil/bprint.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// A text can be a layout name, a channel count with an optional c, a hexadecimal mask, or channel
// names joined by + or |. Anything else gives 0, as does a null pointer, so 0 serves as the
// failure value and an explicit mask of 0 cannot be told from an error.
TEST(ChannelLayoutParse, Texts)
{
    struct Case {
        const char *text;
        uint64_t want;
    };
    // A list is the OR of its channels: FL|FR|LFE is 1 + 2 + 8 = 0xB. A bare count picks the
    // default layout, so 3 also gives 0xB, and 9 has no default. Names must match in case and in
    // full, and one bad or empty item spoils the whole list. Numbers too large for 64 bits are
    // refused and not cut down.
    const Case cases[] = {
        { "mono", 0x4 },
        { "stereo", 0x3 },
        { "5.1", 0x3F },
        { "5.1(side)", 0x60F },
        { "6.1", 0x70F },
        { "7.1(wide)", 0x6CF },
        { "downmix", 0x60000000 },
        { "FL+FR", 0x3 },
        { "FL|FR|LFE", 0xB },
        { "FC", 0x4 },
        { "SDR", UINT64_C(0x400000000) },
        { "stereo+LFE", 0xB },
        { "2", 0x3 },
        { "2c", 0x3 },
        { "1", 0x4 },
        { "3", 0xB },
        { "6c", 0x3F },
        { "8", 0x63F },
        { "9", 0 },
        { "0", 0 },
        { "-2", 0 },
        { "0x3", 0x3 },
        { "0X60F", 0x60F },
        { "0x0", 0 },
        { "-0x3", 0 },
        { "0x7FFFFFFFFFFFFFFF", UINT64_C(0x7FFFFFFFFFFFFFFF) },
        { "0x10000000000000000", 0 },
        { "99999999999999999999", 0 },
        { "FL+nope", 0 },
        { "nope", 0 },
        { "", 0 },
        { "FL+", 0 },
        { "+FL", 0 },
        { "FL++FR", 0 },
        { "fl", 0 },
        { "Stereo", 0 },
        { "2cc", 0 },
        { "c", 0 },
        { "0x", 0 },
        { "5.1 ", 0 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_get_channel_layout(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(mx_get_channel_layout(nullptr), 0u);
    // Leading zeros do not count towards the size of a number, so a very long text can still have
    // a small value.
    const std::string long_text(100000, '0');
    EXPECT_EQ(mx_get_channel_layout(("0x" + long_text + "3").c_str()), 0x3u);
}

// The longest text expected below, the list for a mask with every bit set, is 96 characters, so
// 128 bytes do not truncate it.
std::string describe(int nb_channels, uint64_t layout)
{
    char buf[128];
    mx_get_channel_layout_string(buf, sizeof(buf), nb_channels, layout);
    return buf;
}

// A channel count of 0 means that the bits of the mask are counted. A layout name is used only if
// mask and count both match it, so 3 channels with the stereo mask fall back to a list. Two
// different masks share the name 6.1.
TEST(ChannelLayoutDescribe, NamesAndLists)
{
    EXPECT_EQ(describe(0, 0x3), "stereo");
    EXPECT_EQ(describe(2, 0x3), "stereo");
    EXPECT_EQ(describe(0, 0x13F), "6.1");
    EXPECT_EQ(describe(0, 0x70F), "6.1");
    EXPECT_EQ(describe(0, 0x60000000), "downmix");
    // Bit 19 has no name: it adds to the count but not to the list.
    EXPECT_EQ(describe(0, 0x80003), "3 channels (FL+FR)");
    // The plus sign depends on the channels before this one in the mask, not on the names printed.
    // Unnamed bit 18 comes first, so DL still gets its separator.
    EXPECT_EQ(describe(0, 0x20040000), "2 channels (+DL)");
    EXPECT_EQ(describe(3, 0x3), "3 channels (FL+FR)");
    EXPECT_EQ(describe(0, 0), "0 channels");
    EXPECT_EQ(describe(4, 0), "4 channels");
    EXPECT_EQ(describe(0, 0x5), "2 channels (FL+FC)");
    EXPECT_EQ(describe(0, UINT64_C(0x8000000000000001)), "2 channels (FL)");
    EXPECT_EQ(describe(0, ~UINT64_C(0)),
              "64 channels (FL+FR+FC+LFE+BL+BR+FLC+FRC+BC+SL+SR+TC+TFL+TFC+TFR+TBL+TBC+TBR+DL+DR+WL+WR+SDL+SDR)");

    // Eight bytes leave room for seven characters and the terminator.
    char small[8];
    mx_get_channel_layout_string(small, sizeof(small), 0, 0x80003);
    EXPECT_STREQ(small, "3 chann");
    mx_get_channel_layout_string(small, 0, 0, 0x3); // nothing written, no crash

    // This variant appends, so text already in the buffer stays in front of the description.
    MxBPrint bp;
    mx_bprint_init(&bp, 0, 1u << 16);
    mx_bprintf(&bp, "layout ");
    mx_bprint_channel_layout(&bp, 0, 0x60F);
    EXPECT_STREQ(bp.str, "layout 5.1(side)");
    mx_bprint_finalize(&bp, nullptr);
}

// Every named layout describes as its name and parses back (except the
// second "6.1", which the name maps to the first).
TEST(ChannelLayoutDescribe, RoundTripOfDefaults)
{
    // Goes from count to mask to text and back to the same mask. It works for 7 because the
    // default is 0x70F, the one of the two 6.1 masks that the name parses to.
    for (int n = 1; n <= 8; n++) {
        const uint64_t layout = static_cast<uint64_t>(mx_get_default_channel_layout(n));
        ASSERT_NE(layout, 0u) << n;
        EXPECT_EQ(mx_get_channel_layout_nb_channels(layout), n);
        EXPECT_EQ(mx_get_channel_layout(describe(0, layout).c_str()), layout) << n;
    }
    EXPECT_EQ(mx_get_default_channel_layout(1), 0x4);
    EXPECT_EQ(mx_get_default_channel_layout(2), 0x3);
    EXPECT_EQ(mx_get_default_channel_layout(6), 0x3F);
    EXPECT_EQ(mx_get_default_channel_layout(7), 0x70F);
    // Counts without a default give 0 instead of an error code.
    EXPECT_EQ(mx_get_default_channel_layout(0), 0);
    EXPECT_EQ(mx_get_default_channel_layout(9), 0);
    EXPECT_EQ(mx_get_default_channel_layout(-1), 0);
}

TEST(ChannelHelpers, IndexNameAndExtract)
{
    // This constant has the side channels, bits 9 and 10, while the text "5.1" parses to the mask
    // with the back channels.
    const uint64_t l = MX_CH_LAYOUT_5POINT1;
    // The index is the number of set bits below the channel. Side right is bit 10, but only the
    // four front bits and side left lie below it, so its index is 5. A channel the layout lacks, a
    // pair of channels and an empty mask are all errors.
    EXPECT_EQ(mx_get_channel_layout_channel_index(l, MX_CH_FRONT_LEFT), 0);
    EXPECT_EQ(mx_get_channel_layout_channel_index(l, MX_CH_LOW_FREQUENCY), 3);
    EXPECT_EQ(mx_get_channel_layout_channel_index(l, MX_CH_SIDE_RIGHT), 5);
    EXPECT_EQ(mx_get_channel_layout_channel_index(l, MX_CH_BACK_LEFT), MXERROR(EINVAL));
    EXPECT_EQ(mx_get_channel_layout_channel_index(l, MX_CH_FRONT_LEFT | MX_CH_FRONT_RIGHT), MXERROR(EINVAL));
    EXPECT_EQ(mx_get_channel_layout_channel_index(l, 0), MXERROR(EINVAL));

    EXPECT_STREQ(mx_get_channel_name(MX_CH_FRONT_LEFT), "FL");
    EXPECT_STREQ(mx_get_channel_name(MX_CH_TOP_BACK_RIGHT), "TBR");
    EXPECT_STREQ(mx_get_channel_name(MX_CH_STEREO_LEFT), "DL");
    EXPECT_STREQ(mx_get_channel_name(MX_CH_SURROUND_DIRECT_RIGHT), "SDR");
    // Bits inside the range of named channels can be unnamed too, so a name lookup may give null
    // for a single valid bit, just as it does for a mask of two bits or none.
    EXPECT_EQ(mx_get_channel_name(UINT64_C(1) << 18), nullptr);
    EXPECT_EQ(mx_get_channel_name(UINT64_C(1) << 35), nullptr);
    EXPECT_EQ(mx_get_channel_name(UINT64_C(1) << 63), nullptr);
    EXPECT_EQ(mx_get_channel_name(0x3), nullptr);
    EXPECT_EQ(mx_get_channel_name(0), nullptr);

    // The reverse of the index lookup: position 4 in the mask 0x60F is bit 9, side left. Positions
    // outside the layout give 0.
    EXPECT_EQ(mx_channel_layout_extract_channel(l, 0), MX_CH_FRONT_LEFT);
    EXPECT_EQ(mx_channel_layout_extract_channel(l, 4), MX_CH_SIDE_LEFT);
    EXPECT_EQ(mx_channel_layout_extract_channel(l, 5), MX_CH_SIDE_RIGHT);
    EXPECT_EQ(mx_channel_layout_extract_channel(l, 6), 0u);
    EXPECT_EQ(mx_channel_layout_extract_channel(l, -1), 0u);
    // The top bit checks that the search reaches the end of the 64-bit mask and that the result is
    // not damaged by a signed shift.
    EXPECT_EQ(mx_channel_layout_extract_channel(UINT64_C(1) << 63, 0), UINT64_C(1) << 63);
    EXPECT_EQ(mx_get_channel_layout_nb_channels(~UINT64_C(0)), 64);
}

} // namespace
