// Parser of H.264 byte streams (ISO/IEC 14496-10 annex B): cuts them into
// access units (7.4.1.2.3) and reports key frames and picture types.

#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

// nal_unit_type values of ISO/IEC 14496-10 table 7-1.
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAud = 9;

struct H264ParseContext {
    MxParseContext pc;
    int slice_header_next; // the byte after a slice's NAL header comes next
};

// NAL units that open a new access unit once it holds a slice.
constexpr bool starts_access_unit(int type)
{
    return type == kNalSei || type == kNalSps || type == kNalPps || type == kNalAud ||
           (type >= 14 && type <= 18);
}

// Scans buf for the end of the access unit in progress; returns its
// position (negative inside buffered bytes) or MX_END_NOT_FOUND.
int find_frame_end(H264ParseContext *h, const uint8_t *buf, int buf_size)
{
    MxParseContext *pc = &h->pc;
    uint64_t state = pc->state64;
    for (int i = 0; i < buf_size; i++) {
        if (!h->slice_header_next && (state & 0xFFFFFF) != 0x000001) {
            // No start code ends before the next 0x01 byte: jump close to it
            // and rebuild the register from the eight bytes in front. (After
            // 00 00 01 the byte at hand is a NAL header and is read first.)
            const void *one = std::memchr(buf + i, 1, static_cast<size_t>(buf_size - i));
            const int k = (one ? static_cast<int>(static_cast<const uint8_t *>(one) - buf) : buf_size) - 3;
            if (k - i > 16) {
                for (int m = k - 8; m < k; m++)
                    state = state << 8 | buf[m];
                i = k;
            }
        }
        state = state << 8 | buf[i];
        if (h->slice_header_next) {
            h->slice_header_next = 0;
            // first_mb_in_slice == 0 is the single bit '1' of ue(v).
            if (buf[i] & 0x80) {
                if (pc->frame_start_found) {
                    const int zero = ((state >> 40) & 0xFF) == 0;
                    return i - 4 - zero;
                }
                pc->frame_start_found = 1;
            }
            continue;
        }
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        const int type = buf[i] & 0x1F;
        if (type == kNalSlice || type == kNalIdrSlice) {
            h->slice_header_next = 1;
        } else if (starts_access_unit(type) && pc->frame_start_found) {
            const int zero = ((state >> 32) & 0xFF) == 0;
            return i - 3 - zero;
        }
    }
    pc->state64 = state;
    return MX_END_NOT_FOUND;
}

// Takes one NAL unit (header byte first, size bytes) into the key-frame
// flag and the picture type of the first slice.
void analyse_nal(MxCodecParserContext *s, const uint8_t *nal, size_t size, bool &have_type)
{
    const int type = nal[0] & 0x1F;
    if (type == kNalIdrSlice)
        s->key_frame = 1;
    if ((type == kNalSlice || type == kNalIdrSlice) && !have_type) {
        BitReader br(nal + 1, size - 1);
        br.ue(); // first_mb_in_slice
        const unsigned slice_type = br.ue();
        if (!br.overrun() && slice_type <= 9) {
            static constexpr int kTypes[5] = {MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_I,
                                              MX_PICTURE_TYPE_SP, MX_PICTURE_TYPE_SI};
            s->pict_type = kTypes[slice_type % 5];
            have_type = true;
        }
    }
}

// Key frame and picture type of a whole access unit in start-code form.
void analyse_access_unit(MxCodecParserContext *s, const uint8_t *buf, int size)
{
    s->key_frame = 0;
    s->pict_type = MX_PICTURE_TYPE_NONE;
    bool have_type = false;
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) == 0x100)
            analyse_nal(s, buf + i, static_cast<size_t>(size - i), have_type);
    }
}

// The size of the NAL length fields when the setup data is an
// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.2.4.1), else 0: such
// streams (MP4, Matroska) carry length-prefixed units, not start codes.
int nal_length_size(const MxCodecContext *avctx)
{
    if (!avctx || avctx->extradata_size < 7 || !avctx->extradata || avctx->extradata[0] != 1)
        return 0;
    return (avctx->extradata[4] & 3) + 1;
}

// Key frame and picture type of a length-prefixed access unit. A unit
// whose length runs past the packet ends the walk; a packet of no whole
// unit says nothing (the container's key flag then stands).
void analyse_length_prefixed(MxCodecParserContext *s, const uint8_t *buf, int size, int length_size)
{
    s->key_frame = 0;
    s->pict_type = MX_PICTURE_TYPE_NONE;
    bool have_type = false;
    bool any = false;
    size_t pos = 0;
    const size_t end = static_cast<size_t>(size);
    while (pos + static_cast<size_t>(length_size) <= end) {
        size_t len = 0;
        for (int i = 0; i < length_size; i++)
            len = len << 8 | buf[pos + static_cast<size_t>(i)];
        pos += static_cast<size_t>(length_size);
        if (len == 0 || len > end - pos)
            break;
        analyse_nal(s, buf + pos, len, have_type);
        any = true;
        pos += len;
    }
    if (!any)
        s->key_frame = -1;
}

void reset(void *priv)
{
    auto *h = static_cast<H264ParseContext *>(priv);
    h->pc.frame_start_found = 0;
    h->slice_header_next = 0;
    // No false start code from bytes before the frame.
    h->pc.state64 = ~0ULL;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    return find_frame_end(static_cast<H264ParseContext *>(priv), buf, size);
}

void analyse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    if (const int length_size = nal_length_size(avctx))
        analyse_length_prefixed(s, buf, size, length_size);
    else
        analyse_access_unit(s, buf, size);
}

// Offset of the first unit after the leading parameter sets, 0 without an SPS.
int split(MxCodecContext *, const uint8_t *buf, int buf_size)
{
    bool have_sps = false;
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < buf_size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) != 0x100)
            continue;
        const int type = buf[i] & 0x1F;
        if (type == kNalSps) {
            have_sps = true;
        } else if (type != kNalPps && type != kNalAud && have_sps) {
            int start = i - 3;
            while (start > 0 && buf[start - 1] == 0)
                start--;
            return start;
        }
    }
    return 0;
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_h264_parser = {
    .codec_ids = {MX_CODEC_ID_H264},
    .priv_data_size = sizeof(kv::H264ParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = kv::split,
    .next = nullptr,
};
