// Parser of MPEG-4 part 2 video elementary streams (ISO/IEC 14496-2 6.2):
// a frame runs from the headers before a VOP to the next start code after
// it, and reports the VOP coding type.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

// start codes of ISO/IEC 14496-2 table 6-3
constexpr uint32_t kGovStartCode = 0x1B3;
constexpr uint32_t kVopStartCode = 0x1B6;

struct Mpeg4ParseContext {
    MxParseContext pc;
};

void reset(void *priv)
{
    auto *m = static_cast<Mpeg4ParseContext *>(priv);
    m->pc.frame_start_found = 0;
    m->pc.state = 0xFFFFFFFF;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    MxParseContext *pc = &static_cast<Mpeg4ParseContext *>(priv)->pc;
    uint32_t state = pc->state;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        if (pc->frame_start_found) {
            // Any start code ends the VOP: its data holds none.
            pc->state = 0xFFFFFFFF;
            return i - 3;
        }
        if (state == kVopStartCode)
            pc->frame_start_found = 1;
    }
    pc->state = state;
    return MX_END_NOT_FOUND;
}

void analyse(MxCodecParserContext *s, MxCodecContext *, const uint8_t *buf, int size)
{
    static constexpr int kTypes[4] = {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_S};
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i + 1 < size; i++) {
        state = state << 8 | buf[i];
        if (state == kVopStartCode) {
            s->pict_type = kTypes[buf[i + 1] >> 6];
            s->key_frame = s->pict_type == MX_PICTURE_TYPE_I;
            return;
        }
    }
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

} // namespace
} // namespace kv

extern "C" int kv_mpeg4video_split(MxCodecContext *, const uint8_t *buf, int buf_size)
{
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < buf_size; i++) {
        state = state << 8 | buf[i];
        if (state == kv::kGovStartCode || state == kv::kVopStartCode)
            return i - 3;
    }
    return 0;
}

extern constinit const MxCodecParser kv_mpeg4video_parser = {
    .codec_ids = {MX_CODEC_ID_MPEG4},
    .priv_data_size = sizeof(kv::Mpeg4ParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = kv_mpeg4video_split,
    .next = nullptr,
};
