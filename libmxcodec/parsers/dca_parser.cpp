// Parser of DTS coherent acoustics core frames (ETSI TS 102 114 5.3) in
// the four forms of the bit stream: 16-bit words big- or little-endian,
// and 14 bits in each 16-bit word, big- or little-endian. Frames are found
// by their frame header, which also gives the sample rate, the channels
// and the samples per frame.

#include <array>

#include "libmxcodec/parsers/lookahead_sync_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

// Bytes that hold the core header up to LFF (87 bits) in the 14-bit forms.
constexpr int kHeaderLen = 14;

// SFREQ (TS 102 114 table 5-5); 0 for the invalid codes.
constexpr std::array<int, 16> kSampleRates = {0,     8000,  16000, 32000, 0, 0, 11025, 22050,
                                              44100, 0,     0,     12000, 24000, 48000, 0, 0};
// Channels of AMODE 0-15 (table 5-4); higher codes are user defined.
constexpr std::array<int, 16> kChannels = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};

enum class Form { be16, le16, be14, le14 };

bool find_form(const uint8_t *h, Form *form)
{
    auto is = [h](std::array<uint8_t, 4> sync) { return std::equal(sync.begin(), sync.end(), h); };
    if (is({0x7F, 0xFE, 0x80, 0x01}))
        *form = Form::be16;
    else if (is({0xFE, 0x7F, 0x01, 0x80}))
        *form = Form::le16;
    // In the 14-bit forms the 32-bit sync word ends in the third word,
    // whose top six bits are 000001.
    else if (is({0x1F, 0xFF, 0xE8, 0x00}) && (h[4] & 0xFC) == 0x04)
        *form = Form::be14;
    else if (is({0xFF, 0x1F, 0x00, 0xE8}) && (h[5] & 0xFC) == 0x04)
        *form = Form::le14;
    else
        return false;
    return true;
}

bool probe(const uint8_t *h, SyncFrameInfo *info)
{
    Form form;
    if (!find_form(h, &form))
        return false;
    // The header as 16-bit big-endian words.
    uint8_t bits[kHeaderLen] = {};
    const bool little = form == Form::le16 || form == Form::le14;
    if (form == Form::be16 || form == Form::le16) {
        for (int i = 0; i < kHeaderLen; i += 2) {
            bits[i] = h[i + (little ? 1 : 0)];
            bits[i + 1] = h[i + (little ? 0 : 1)];
        }
    } else {
        // Keep the low 14 bits of each word.
        uint64_t acc = 0;
        int nacc = 0;
        int out = 0;
        for (int i = 0; i < kHeaderLen; i += 2) {
            const unsigned word = little ? MX_RL16(h + i) : MX_RB16(h + i);
            acc = acc << 14 | (word & 0x3FFF);
            nacc += 14;
            while (nacc >= 8) {
                nacc -= 8;
                bits[out++] = static_cast<uint8_t>(acc >> nacc);
            }
        }
    }
    BitReader br(bits, sizeof(bits));
    br.skip(32 + 1 + 5 + 1); // SYNC, FTYPE, SHORT, CPF
    const int nblks = static_cast<int>(br.bits(7)) + 1;
    const int fsize = static_cast<int>(br.bits(14)) + 1;
    const int amode = static_cast<int>(br.bits(6));
    const int sfreq = static_cast<int>(br.bits(4));
    br.skip(5 + 1 + 1 + 1 + 1 + 1 + 3 + 1 + 1); // RATE, FixedBit, DYNF, TIMEF, AUXF, HDCD, EXT_AUDIO_ID, EXT_AUDIO, ASPF
    const int lff = static_cast<int>(br.bits(2));
    // Fewer than 6 blocks and frames under 96 bytes are invalid.
    if (nblks < 6 || fsize < 96)
        return false;
    int frame_size = fsize;
    if (form == Form::le16)
        frame_size += fsize & 1; // whole swapped words
    else if (form == Form::be14 || form == Form::le14)
        frame_size = (fsize * 8 + 13) / 14 * 2; // 14 bits per word
    const int channels =
        amode < static_cast<int>(kChannels.size()) ? kChannels[static_cast<size_t>(amode)] + (lff == 1 || lff == 2) : 0;
    *info = {frame_size, nblks * 32, kSampleRates[static_cast<size_t>(sfreq)], channels, 0, 0};
    return true;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_dca_parser = {
    .codec_ids = {MX_CODEC_ID_DTS},
    .priv_data_size = sizeof(kv::WindowSyncParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::window_parse<kv::kHeaderLen, kv::probe, nullptr>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
