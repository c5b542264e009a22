// Parser of MPEG-1 and MPEG-2 video (ISO/IEC 11172-2 2.4.2, ISO/IEC 13818-2
// 6.2): a frame runs from the headers before a picture to the first start
// code after its slices, and reports the picture coding type and, from the
// picture coding extension, how many fields the picture is shown for.

#include "libmxcodec/parsers/parser_internal.h"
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
// extension_start_code_identifier of ISO/IEC 13818-2 table 6-2
constexpr int kSequenceExtensionId = 1;
constexpr int kPictureCodingExtensionId = 8;
constexpr int kFramePicture = 3; // picture_structure

struct MpegVideoParseContext {
    MxParseContext pc;
    int progressive_sequence; // of the last sequence extension
};

// Fields the picture is shown for beyond the first (ISO/IEC 13818-2
// 6.3.10): a frame is two fields, repeat_first_field adds a third one, or
// in a progressive sequence repeats the frame once, or twice with
// top_field_first. ext holds the picture coding extension from its
// identifier on, at least 5 bytes.
int repeat_fields(int progressive_sequence, const uint8_t *ext)
{
    const int picture_structure = ext[2] & 3;
    const bool top_field_first = ext[3] & 0x80;
    const bool repeat_first_field = ext[3] & 0x02;
    const bool progressive_frame = ext[4] & 0x80;
    if (picture_structure != kFramePicture)
        return 0; // one field
    if (!repeat_first_field)
        return 1;
    if (progressive_sequence)
        return top_field_first ? 5 : 3;
    // repeat_first_field is only allowed on progressive frames.
    return progressive_frame ? 2 : 1;
}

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
    auto *m = static_cast<MpegVideoParseContext *>(s->priv_data);
    uint32_t state = 0xFFFFFFFF;
    bool picture = false;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        if (state == kSequenceHeader && i + 3 < size && avctx) {
            avctx->width = buf[i + 1] << 4 | buf[i + 2] >> 4;
            avctx->height = (buf[i + 2] & 15) << 8 | buf[i + 3];
        } else if (state == kExtension && i + 2 < size && !picture && buf[i + 1] >> 4 == kSequenceExtensionId) {
            m->progressive_sequence = buf[i + 2] >> 3 & 1;
        } else if (state == kExtension && picture) {
            // The picture coding extension follows the picture header.
            if (i + 5 < size && buf[i + 1] >> 4 == kPictureCodingExtensionId)
                s->repeat_pict = repeat_fields(m->progressive_sequence, buf + i + 1);
            return;
        } else if (state == kPictureStartCode && i + 2 < size) {
            // temporal_reference (10 bits), then picture_coding_type (3)
            const int type = (buf[i + 2] >> 3) & 7;
            s->pict_type = type >= 1 && type <= 3 ? type : MX_PICTURE_TYPE_NONE;
            s->key_frame = type == MX_PICTURE_TYPE_I;
            s->repeat_pict = 0; // MPEG-1: no picture coding extension
            picture = true;
        } else if (picture) {
            return; // slices or other data: no extension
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
