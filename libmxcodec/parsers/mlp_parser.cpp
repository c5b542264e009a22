// Parser of MLP and Dolby TrueHD: the stream is a sequence of access units,
// each starting with a check nibble and its length in 16-bit words (12
// bits), then 16 bits of input timing. Units that restart decoding carry a
// major sync (0xF8726FBA for MLP, 0xF8726FBB for TrueHD) after those four
// bytes, with the sampling frequency; the search begins at the first one.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

constexpr uint32_t kMlpSync = 0xF8726FBA;
constexpr uint32_t kTrueHdSync = 0xF8726FBB;
constexpr uint16_t kSignature = 0xB752;
constexpr int kMinUnit = 8;     // the unit header and at least one substream word pair
constexpr int kMajorSyncEnd = 14; // through the signature

struct MlpParseContext {
    MxParseContext pc;
    int synced;  // a major sync was seen: units follow each other by length
    int samples; // per access unit, from the last major sync
};

// The major sync: format_sync at byte 4, format_info, then the signature
// 0xB752 at byte 12. unit holds at least kMinUnit bytes; the signature
// counts when it is at hand.
bool major_sync(const uint8_t *unit, int size)
{
    const uint32_t v = MX_RB32(unit + 4);
    return (v == kMlpSync || v == kTrueHdSync) && (size < 14 || MX_RB16(unit + 12) == kSignature);
}

// Sampling frequency code of the major sync: 0 48 kHz, 1 96, 2 192;
// 8 44.1 kHz, 9 88.2, 10 176.4; 0 when reserved.
int rate_of(int code)
{
    if ((code & 7) > 2 || code > 10)
        return 0;
    return ((code & 8) ? 44100 : 48000) << (code & 7);
}

FrameCut size_frame(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size, bool)
{
    auto *ctx = static_cast<MlpParseContext *>(s->priv_data);
    if (size < kMinUnit)
        return {0, 0};
    if (!ctx->synced) {
        for (int i = 0; i + kMinUnit <= size; i++) {
            if (major_sync(buf + i, size - i)) {
                if (i)
                    return {i, 0};
                if (size < kMajorSyncEnd)
                    return {0, 0}; // decide once the signature is in
                ctx->synced = 1;
                break;
            }
        }
        if (!ctx->synced)
            return {size - kMinUnit + 1, 0};
    }
    const int length = (MX_RB16(buf) & 0xFFF) * 2;
    if (length < kMinUnit) {
        ctx->synced = 0; // lost: look for the next major sync
        return {1, 0};
    }
    s->key_frame = 0;
    if (major_sync(buf, size)) {
        if (size < kMajorSyncEnd)
            return {0, 0};
        s->key_frame = 1;
        const bool truehd = MX_RB32(buf + 4) == kTrueHdSync;
        // TrueHD format_info begins with the frequency; MLP's with two word lengths.
        const int code = truehd ? buf[8] >> 4 : buf[9] >> 4;
        if (const int rate = rate_of(code)) {
            // An access unit lasts 1/1200 s: 40 samples at 48 and 44.1 kHz.
            ctx->samples = 40 << (code & 7);
            if (avctx) {
                avctx->sample_rate = rate;
                avctx->codec_id = truehd ? MX_CODEC_ID_TRUEHD : MX_CODEC_ID_MLP;
            }
        }
    }
    s->duration = ctx->samples;
    if (avctx && ctx->samples)
        avctx->frame_size = ctx->samples;
    return {0, length > size ? 0 : length};
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_mlp_parser = {
    .codec_ids = {MX_CODEC_ID_MLP, MX_CODEC_ID_TRUEHD},
    .priv_data_size = sizeof(kv::MlpParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::cut_parse<kv::size_frame>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
