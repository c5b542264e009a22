// Parser of AVS video (GB/T 20090.2): start codes as in MPEG video; a frame
// runs from the headers before a picture (I picture 0xB3, P/B picture 0xB6)
// to the next sequence header, picture or video edit code.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

// start codes of GB/T 20090.2 table 9
constexpr uint32_t kSequenceHeader = 0x1B0;
constexpr uint32_t kIPicture = 0x1B3;
constexpr uint32_t kPbPicture = 0x1B6;
constexpr uint32_t kVideoEdit = 0x1B7;

void reset(void *priv)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    pc->frame_start_found = 0;
    pc->state = 0xFFFFFFFF;
}

bool is_picture(uint32_t code)
{
    return code == kIPicture || code == kPbPicture;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    uint32_t state = pc->state;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        if (pc->frame_start_found) {
            // Slices (0x00 to 0xAF), extensions, user data and the sequence
            // end belong to the picture.
            if (is_picture(state) || state == kSequenceHeader || state == kVideoEdit) {
                pc->state = 0xFFFFFFFF;
                return i - 3;
            }
        } else if (is_picture(state)) {
            pc->frame_start_found = 1;
        }
    }
    pc->state = state;
    return MX_END_NOT_FOUND;
}

void analyse(MxCodecParserContext *s, MxCodecContext *, const uint8_t *buf, int size)
{
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if (state == kIPicture) {
            s->pict_type = MX_PICTURE_TYPE_I;
            s->key_frame = 1;
            return;
        }
        if (state == kPbPicture && i + 3 < size) {
            // bbv_delay (16 bits), then picture_coding_type (2): 1 P, 2 B.
            const int type = buf[i + 3] >> 6;
            s->pict_type = type == 2 ? MX_PICTURE_TYPE_B : MX_PICTURE_TYPE_P;
            s->key_frame = 0;
            return;
        }
    }
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_cavsvideo_parser = {
    .codec_ids = {MX_CODEC_ID_CAVS},
    .priv_data_size = sizeof(kv::CutParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
