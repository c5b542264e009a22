// Parser of MPEG-1 and MPEG-2 video (ISO/IEC 11172-2 2.4.2, ISO/IEC 13818-2
// 6.2): a frame runs from the headers before a picture to the first start
// code after its slices, and reports the picture coding type.

#include "libmxcodec/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

// start codes of ISO/IEC 13818-2 table 6-1
constexpr uint32_t kPictureStartCode = 0x100;
constexpr uint32_t kSliceMin = 0x101;
constexpr uint32_t kSliceMax = 0x1AF;
constexpr uint32_t kSequenceHeader = 0x1B3;
constexpr uint32_t kExtension = 0x1B5;
constexpr uint32_t kSequenceEnd = 0x1B7;

struct MpegVideoParseContext {
    MxParseContext pc;
};

void reset(void *priv)
{
    auto *m = static_cast<MpegVideoParseContext *>(priv);
    m->pc.frame_start_found = 0;
    m->pc.state = 0xFFFFFFFF;
}

// frame_start_found: 0 before the picture, 1 after its header, 2 in its slices.
int find_end(void *priv, const uint8_t *buf, int size)
{
    MxParseContext *pc = &static_cast<MpegVideoParseContext *>(priv)->pc;
    uint32_t state = pc->state;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        if (pc->frame_start_found == 2 && state == kSequenceEnd) {
            pc->state = 0xFFFFFFFF;
            return i + 1; // the end code belongs to the last picture
        }
        if (pc->frame_start_found == 2 && (state < kSliceMin || state > kSliceMax)) {
            pc->state = 0xFFFFFFFF;
            return i - 3;
        }
        if (state == kPictureStartCode && pc->frame_start_found == 0)
            pc->frame_start_found = 1;
        else if (state >= kSliceMin && state <= kSliceMax && pc->frame_start_found == 1)
            pc->frame_start_found = 2;
    }
    pc->state = state;
    return MX_END_NOT_FOUND;
}

void analyse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if (state == kSequenceHeader && i + 3 < size && avctx) {
            avctx->width = buf[i + 1] << 4 | buf[i + 2] >> 4;
            avctx->height = (buf[i + 2] & 15) << 8 | buf[i + 3];
        } else if (state == kPictureStartCode && i + 2 < size) {
            // temporal_reference (10 bits), then picture_coding_type (3)
            const int type = (buf[i + 2] >> 3) & 7;
            s->pict_type = type >= 1 && type <= 3 ? type : MX_PICTURE_TYPE_NONE;
            s->key_frame = type == MX_PICTURE_TYPE_I;
            return;
        }
    }
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

// Offset of the first start code after a sequence header and its extensions.
int split(MxCodecContext *, const uint8_t *buf, int buf_size)
{
    uint32_t state = 0xFFFFFFFF;
    bool found = false;
    for (int i = 0; i < buf_size; i++) {
        state = state << 8 | buf[i];
        if (state == kSequenceHeader)
            found = true;
        else if (found && state != kExtension && (state & 0xFFFFFF00) == 0x100)
            return i - 3;
    }
    return 0;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_mpegvideo_parser = {
    .codec_ids = {MX_CODEC_ID_MPEG1VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    .priv_data_size = sizeof(kv::MpegVideoParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = kv::split,
    .next = nullptr,
};
