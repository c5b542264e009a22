// Parser of AC-3 (ATSC A/52 5.4.1) and E-AC-3 (ATSC A/52 annex E 2.3):
// frames are found by their synchronisation information. A frame is an
// independent substream (or an AC-3 sync frame) with the dependent
// substreams that follow it (A/52 annex E).

#include <array>

#include "libmxcodec/parsers/lookahead_sync_internal.h"

namespace kv {
namespace {

constexpr int kHeaderLen = 8;

// Nominal bit rates of frmsizecod / 2, kbit/s (A/52 table 5.18).
constexpr std::array<int, 19> kBitRates = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                           192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr std::array<int, 3> kSampleRates = {48000, 44100, 32000};
// Full-bandwidth channels of acmod (A/52 table 5.8).
constexpr std::array<int, 8> kChannels = {2, 1, 2, 3, 3, 4, 4, 5};
// Audio blocks per frame of numblkscod (A/52 table E2.15).
constexpr std::array<int, 4> kBlocks = {1, 2, 3, 6};

// strmtyp of a dependent substream (A/52 annex E)
constexpr int kDependent = 1;

bool probe(const uint8_t *b, SyncFrameInfo *info)
{
    if (b[0] != 0x0B || b[1] != 0x77)
        return false;
    const int bsid = b[5] >> 3;
    if (bsid <= 10) {
        const int fscod = b[4] >> 6;
        const int frmsizecod = b[4] & 0x3F;
        if (fscod == 3 || frmsizecod >= 38)
            return false;
        const int rate = kSampleRates[static_cast<size_t>(fscod)];
        const int kbps = kBitRates[static_cast<size_t>(frmsizecod >> 1)];
        int words = kbps * 96000 / rate;
        if (fscod == 1)
            words += frmsizecod & 1;
        BitReader br(b + 6, 2);
        const int acmod = static_cast<int>(br.bits(3));
        if ((acmod & 1) && acmod != 1)
            br.skip(2); // cmixlev
        if (acmod & 4)
            br.skip(2); // surmixlev
        if (acmod == 2)
            br.skip(2); // dsurmod
        const int lfe = static_cast<int>(br.bit());
        *info = {words * 2, 1536, rate >> (bsid > 8 ? bsid - 8 : 0),
                 kChannels[static_cast<size_t>(acmod)] + lfe, kbps * 1000, MX_CODEC_ID_AC3};
        return true;
    }
    if (bsid > 16)
        return false;
    const int strmtyp = b[2] >> 6;
    if (strmtyp == 3)
        return false;
    const int frmsiz = ((b[2] & 7) << 8 | b[3]) + 1;
    const int fscod = b[4] >> 6;
    int rate;
    int blocks = 6;
    if (fscod == 3) {
        const int fscod2 = (b[4] >> 4) & 3;
        if (fscod2 == 3)
            return false;
        rate = kSampleRates[static_cast<size_t>(fscod2)] / 2;
    } else {
        rate = kSampleRates[static_cast<size_t>(fscod)];
        blocks = kBlocks[static_cast<size_t>((b[4] >> 4) & 3)];
    }
    const int acmod = (b[4] >> 1) & 7;
    const int lfe = b[4] & 1;
    const int frame_size = frmsiz * 2;
    const int samples = 256 * blocks;
    *info = {frame_size, samples, rate, kChannels[static_cast<size_t>(acmod)] + lfe,
             static_cast<int>(8LL * frame_size * rate / samples), MX_CODEC_ID_EAC3};
    return true;
}

// A dependent substream joins the frame of the substream before it.
bool joins(const uint8_t *next_hdr, const SyncFrameInfo &, const SyncFrameInfo &next)
{
    return next.codec_id == MX_CODEC_ID_EAC3 && next_hdr[2] >> 6 == kDependent;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_ac3_parser = {
    .codec_ids = {MX_CODEC_ID_AC3, MX_CODEC_ID_EAC3},
    .priv_data_size = sizeof(kv::WindowSyncParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::window_parse<kv::kHeaderLen, kv::probe, kv::joins>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
