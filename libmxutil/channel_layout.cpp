// Channel layouts: the named speaker positions and layouts, parsing layout
// texts and describing masks.
#include "libmxutil/channel_layout.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "libmxutil/bprint.h"
#include "libmxutil/error.h"

namespace kv {
namespace {

// Speaker names by bit; null for the bits without a name.
constexpr const char *kChannelNames[] = {
    "FL", "FR", "FC", "LFE", "BL", "BR", "FLC", "FRC", "BC", "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL",
    "TBC", "TBR", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, "DL", "DR", "WL", "WR", "SDL", "SDR",
};

// One row of the layout table, which serves three lookups: text to mask, mask to text, and channel
// count to default mask. Row order therefore matters to all of them.
struct NamedLayout {
    const char *name;
    int nb_channels;
    uint64_t layout;
};

// Searched in this order: the first match wins, so "6.1" names 0x70F.
constexpr NamedLayout kLayouts[] = {
    { "mono", 1, MX_CH_LAYOUT_MONO },
    { "stereo", 2, MX_CH_LAYOUT_STEREO },
    { "2.1", 3, MX_CH_LAYOUT_2POINT1 },
    { "3.0", 3, MX_CH_LAYOUT_SURROUND },
    { "3.0(back)", 3, MX_CH_LAYOUT_2_1 },
    { "4.0", 4, MX_CH_LAYOUT_4POINT0 },
    { "quad", 4, MX_CH_LAYOUT_QUAD },
    { "quad(side)", 4, MX_CH_LAYOUT_2_2 },
    { "3.1", 4, MX_CH_LAYOUT_3POINT1 },
    { "5.0", 5, MX_CH_LAYOUT_5POINT0_BACK },
    { "5.0(side)", 5, MX_CH_LAYOUT_5POINT0 },
    { "4.1", 5, MX_CH_LAYOUT_4POINT1 },
    { "5.1", 6, MX_CH_LAYOUT_5POINT1_BACK },
    { "5.1(side)", 6, MX_CH_LAYOUT_5POINT1 },
    { "6.0", 6, MX_CH_LAYOUT_6POINT0 },
    { "6.0(front)", 6, MX_CH_LAYOUT_6POINT0_FRONT },
    { "hexagonal", 6, MX_CH_LAYOUT_HEXAGONAL },
    { "6.1", 7, MX_CH_LAYOUT_6POINT1 },
    { "6.1", 7, MX_CH_LAYOUT_6POINT1_BACK },
    { "6.1(front)", 7, MX_CH_LAYOUT_6POINT1_FRONT },
    { "7.0", 7, MX_CH_LAYOUT_7POINT0 },
    { "7.0(front)", 7, MX_CH_LAYOUT_7POINT0_FRONT },
    { "7.1", 8, MX_CH_LAYOUT_7POINT1 },
    { "7.1(wide)", 8, MX_CH_LAYOUT_7POINT1_WIDE },
    { "octagonal", 8, MX_CH_LAYOUT_OCTAGONAL },
    { "downmix", 2, MX_CH_LAYOUT_STEREO_DOWNMIX },
};

// Checks at compile time that each row's channel count equals the number of bits in its mask, as
// for "5.1" with 6 and 0x3F. A mistyped row stops the build.
consteval bool layouts_are_consistent()
{
    for (const NamedLayout &l : kLayouts)
        if (std::popcount(l.layout) != l.nb_channels)
            return false;
    return true;
}
static_assert(layouts_are_consistent());

// Bits past the end of the table, 35 and up, give null just like the unnamed ones inside it.
const char *channel_name_by_bit(int bit)
{
    return bit >= 0 && bit < static_cast<int>(std::size(kChannelNames)) ? kChannelNames[bit] : nullptr;
}

// A number in the base of strtoll that fills the whole text.
bool parse_whole(const std::string &text, int base, long long &out)
{
    // Without this test an empty text would pass as 0, since strtoll would stop at its end without
    // an error.
    if (text.empty())
        return false;
    char *end;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, base);
    return errno == 0 && end == text.c_str() + text.size();
}

// Tries names first, then a count, then a mask. The count wins over the mask: "3" means three
// channels and gives 0xB, the first such row, while "0x3" gives stereo.
uint64_t parse_single(std::string_view part)
{
    for (const NamedLayout &l : kLayouts)
        if (part == l.name)
            return l.layout;
    for (int bit = 0; bit < static_cast<int>(std::size(kChannelNames)); bit++)
        if (kChannelNames[bit] && part == kChannelNames[bit])
            return UINT64_C(1) << bit;

    // A decimal channel count, with or without a trailing 'c'.
    std::string text(part);
    long long v;
    // Only the count drops the 'c'. The mask below is read from the full text, because in "0xc"
    // that letter is a digit.
    std::string count = !text.empty() && text.back() == 'c' ? text.substr(0, text.size() - 1) : text;
    if (parse_whole(count, 10, v))
        return v >= 0 && v <= INT32_MAX ? static_cast<uint64_t>(mx_get_default_channel_layout(static_cast<int>(v))) : 0;
    // A mask in C notation.
    if (parse_whole(text, 0, v))
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    return 0;
}

// Hands the description to print piece by piece, so the caller decides where it goes. For example,
// 0x5 has no row and comes out as "2 channels (FL+FC)".
template <typename Print>
void describe(Print &&print, int nb_channels, uint64_t layout)
{
    if (nb_channels <= 0)
        nb_channels = mx_get_channel_layout_nb_channels(layout);
    for (const NamedLayout &l : kLayouts) {
        // Both must match: 0x3F with a count of 5 is not called "5.1" but listed as "5 channels"
        // with its six speakers.
        if (l.nb_channels == nb_channels && l.layout == layout) {
            print(l.name);
            return;
        }
    }
    char count[32];
    std::snprintf(count, sizeof(count), "%d channels", nb_channels);
    print(count);
    if (!layout)
        return;
    print(" (");
    int written = 0;
    for (int bit = 0; bit < 64; bit++) {
        if (!(layout & (UINT64_C(1) << bit)))
            continue;
        // Bits without a name print nothing but still count as written.
        if (const char *name = channel_name_by_bit(bit)) {
            if (written > 0)
                print("+");
            print(name);
        }
        written++;
    }
    print(")");
}

} // namespace
} // namespace kv

extern "C" {

uint64_t mx_get_channel_layout(const char *name)
{
    if (!name)
        return 0;
    std::string_view text(name);
    uint64_t layout = 0;
    // Parsing builds std::string copies that can throw, and no exception may leave this C
    // interface.
    try {
        for (;;) {
            // Without a separator sep is npos and substr takes the whole rest. An empty part, as
            // after the '+' in "FL+", parses to 0 and rejects the entire text.
            const size_t sep = text.find_first_of("+|");
            const uint64_t single = kv::parse_single(text.substr(0, sep));
            if (!single)
                return 0;
            // ORing makes repeated channels harmless: "FL+stereo" is 1 | 3 = 3.
            layout |= single;
            if (sep == std::string_view::npos)
                return layout;
            text.remove_prefix(sep + 1);
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

void mx_bprint_channel_layout(struct MxBPrint *bp, int nb_channels, uint64_t layout)
{
    // The text goes in as an argument, not as the format string.
    kv::describe([bp](const char *text) { mx_bprintf(bp, "%s", text); }, nb_channels, layout);
}

void mx_get_channel_layout_string(char *buf, int buf_size, int nb_channels, uint64_t layout)
{
    if (!buf || buf_size <= 0)
        return;
    MxBPrint bp;
    mx_bprint_init_for_buffer(&bp, buf, static_cast<unsigned>(buf_size));
    mx_bprint_channel_layout(&bp, nb_channels, layout);
}

int mx_get_channel_layout_nb_channels(uint64_t channel_layout)
{
    return std::popcount(channel_layout);
}

int64_t mx_get_default_channel_layout(int nb_channels)
{
    // The first row with the count wins, so 2 gives stereo rather than "downmix" and 6 gives "5.1"
    // (0x3F).
    for (const kv::NamedLayout &l : kv::kLayouts)
        if (l.nb_channels == nb_channels)
            return static_cast<int64_t>(l.layout);
    return 0;
}

int mx_get_channel_layout_channel_index(uint64_t channel_layout, uint64_t channel)
{
    // A zero channel fails the first test, a mask of several bits the second.
    if (!(channel_layout & channel) || std::popcount(channel) != 1)
        return MXERROR(EINVAL);
    // channel - 1 has all lower bits set, so this counts the layout's channels below it. For 0x60F
    // and 0x200: 0x60F & 0x1FF = 0xF, index 4.
    return std::popcount(channel_layout & (channel - 1));
}

const char *mx_get_channel_name(uint64_t channel)
{
    // Also rejects 0, for which countr_zero would return 64.
    if (std::popcount(channel) != 1)
        return nullptr;
    return kv::channel_name_by_bit(std::countr_zero(channel));
}

uint64_t mx_channel_layout_extract_channel(uint64_t channel_layout, int index)
{
    // An index within this range is sure to find its bit in the loop below.
    if (index < 0 || index >= std::popcount(channel_layout))
        return 0;
    for (int bit = 0; bit < 64; bit++) {
        const uint64_t ch = UINT64_C(1) << bit;
        // index drops only on bits that are set, because && skips the decrement otherwise. For
        // 0x60F, index 4 passes bits 0 to 3 and returns 0x200, the inverse of
        // mx_get_channel_layout_channel_index().
        if ((channel_layout & ch) && !index--)
            return ch;
    }
    return 0;
}

} // extern "C"
