// Parser of VC-1 advanced profile elementary streams (SMPTE 421M annex E):
// a frame runs from the sequence header, entry point and user data before
// a frame start code to the next of those; fields and slices stay in it.
// The sequence header gives the size and whether frames are interlaced,
// the frame header (7.1.1) the picture type.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

// start code suffixes of SMPTE 421M table E.1
constexpr uint8_t kFrame = 0x0D;
constexpr uint8_t kEntryPoint = 0x0E;
constexpr uint8_t kSequenceHeader = 0x0F;
constexpr uint8_t kEntryPointUserData = 0x1E;
constexpr uint8_t kSequenceUserData = 0x1F;

struct Vc1ParseContext {
    MxParseContext pc;
    int interlace; // of the last sequence header
};

void reset(void *priv)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    pc->frame_start_found = 0;
    pc->state = 0xFFFFFFFF;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    uint32_t state = pc->state;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        const uint8_t code = state & 0xFF;
        if (pc->frame_start_found) {
            if (code == kFrame || code == kEntryPoint || code == kSequenceHeader || code == kEntryPointUserData ||
                code == kSequenceUserData) {
                pc->state = 0xFFFFFFFF;
                return i - 3;
            }
        } else if (code == kFrame) {
            pc->frame_start_found = 1;
        }
    }
    pc->state = state;
    return MX_END_NOT_FOUND;
}

void read_sequence_header(Vc1ParseContext *ctx, MxCodecContext *avctx, const uint8_t *p, int size)
{
    BitReader br(p, static_cast<size_t>(size));
    if (br.bits(2) != 3) // PROFILE: advanced
        return;
    br.skip(3 + 2 + 3 + 5 + 1); // LEVEL, COLORDIFF_FORMAT, FRMRTQ/BITRTQ_POSTPROC, POSTPROCFLAG
    const int width = (static_cast<int>(br.bits(12)) + 1) * 2;
    const int height = (static_cast<int>(br.bits(12)) + 1) * 2;
    br.skip(1); // PULLDOWN
    const int interlace = static_cast<int>(br.bit());
    if (br.overrun())
        return;
    ctx->interlace = interlace;
    if (avctx) {
        avctx->width = width;
        avctx->height = height;
    }
}

int picture_type(const Vc1ParseContext *ctx, const uint8_t *p, int size)
{
    BitReader br(p, static_cast<size_t>(size));
    bool field = false;
    if (ctx->interlace && br.bit()) // FCM: 0 progressive, 10 frame, 11 field interlace
        field = br.bit();
    int type;
    if (field) {
        // FPTYPE: the first field's type decides.
        static constexpr int kFirst[8] = {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_P,
                                          MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_BI,
                                          MX_PICTURE_TYPE_BI};
        type = kFirst[br.bits(3)];
    } else if (!br.bit()) {
        type = MX_PICTURE_TYPE_P; // 0
    } else if (!br.bit()) {
        type = MX_PICTURE_TYPE_B; // 10
    } else if (!br.bit()) {
        type = MX_PICTURE_TYPE_I; // 110
    } else if (!br.bit()) {
        type = MX_PICTURE_TYPE_BI; // 1110
    } else {
        type = MX_PICTURE_TYPE_P; // 1111: skipped, a copy of the last picture
    }
    return br.overrun() ? 0 : type;
}

void analyse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    auto *ctx = static_cast<Vc1ParseContext *>(s->priv_data);
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        if ((state & 0xFF) == kSequenceHeader) {
            read_sequence_header(ctx, avctx, buf + i + 1, size - i - 1);
        } else if ((state & 0xFF) == kFrame) {
            if (const int type = picture_type(ctx, buf + i + 1, size - i - 1)) {
                s->pict_type = type;
                s->key_frame = type == MX_PICTURE_TYPE_I;
            }
            return;
        }
    }
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_vc1_parser = {
    .codec_ids = {MX_CODEC_ID_VC1},
    .priv_data_size = sizeof(kv::Vc1ParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
