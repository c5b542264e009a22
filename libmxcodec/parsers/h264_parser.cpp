// Parser of H.264 byte streams (ISO/IEC 14496-10 annex B): cuts them into
// access units (7.4.1.2.3) and reports key frames and picture types.

#include <algorithm>
#include <cstring>
#include <vector>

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
    int slice_header_next;  // the byte after a slice's NAL header comes next
    int extradata_checked;  // the SPS of the avcC record was read
};

// MaxDpbMbs of ISO/IEC 14496-10 table A-1 for level_idc, 0 when unknown.
int max_dpb_mbs(int level)
{
    switch (level) {
    case 9: case 10: return 396;
    case 11: return 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    default: return 0;
    }
}

void skip_scaling_list(BitReader &br, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.overrun(); j++) {
        if (next != 0)
            next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void skip_hrd(BitReader &br)
{
    const unsigned cpb_cnt = br.ue() + 1;
    if (cpb_cnt > 32) {
        br.bits(64); // out of range: make the caller see garbage as absent
        return;
    }
    br.bits(8); // bit_rate_scale, cpb_size_scale
    for (unsigned i = 0; i < cpb_cnt && !br.overrun(); i++) {
        br.ue();
        br.ue();
        br.bit();
    }
    br.bits(20);
}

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

void take_sps(MxCodecContext *avctx, const uint8_t *nal, size_t size);

// Takes one NAL unit (header byte first, size bytes) into the key-frame
// flag and the picture type of the first slice.
void analyse_nal(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *nal, size_t size, bool &have_type)
{
    const int type = nal[0] & 0x1F;
    if (type == kNalIdrSlice)
        s->key_frame = 1;
    if (type == kNalSps)
        take_sps(avctx, nal, size);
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

// Raises has_b_frames to what an SPS unit tells.
void take_sps(MxCodecContext *avctx, const uint8_t *nal, size_t size)
{
    if (!avctx)
        return;
    const int depth = kv_h264_sps_reorder_depth(nal, size);
    if (depth > avctx->has_b_frames)
        avctx->has_b_frames = depth;
}

// Reads the SPS units of an AVCDecoderConfigurationRecord.
void take_avcc_sps(MxCodecContext *avctx)
{
    const uint8_t *p = avctx->extradata;
    const size_t end = static_cast<size_t>(avctx->extradata_size);
    size_t pos = 6;
    const int count = p[5] & 0x1F;
    for (int i = 0; i < count && pos + 2 <= end; i++) {
        const size_t len = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        if (len == 0 || len > end - pos)
            break;
        take_sps(avctx, p + pos, len);
        pos += len;
    }
}

// Key frame and picture type of a whole access unit in start-code form.
void analyse_access_unit(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    s->key_frame = 0;
    s->pict_type = MX_PICTURE_TYPE_NONE;
    bool have_type = false;
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if ((state & 0xFFFFFF00) == 0x100)
            analyse_nal(s, avctx, buf + i, static_cast<size_t>(size - i), have_type);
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
void analyse_length_prefixed(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size, int length_size)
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
        analyse_nal(s, avctx, buf + pos, len, have_type);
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
    auto *h = static_cast<H264ParseContext *>(s->priv_data);
    const int length_size = nal_length_size(avctx);
    if (length_size && !h->extradata_checked) {
        h->extradata_checked = 1;
        take_avcc_sps(avctx);
    }
    if (length_size)
        analyse_length_prefixed(s, avctx, buf, size, length_size);
    else
        analyse_access_unit(s, avctx, buf, size);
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

int kv_h264_sps_reorder_depth(const uint8_t *nal, size_t size)
{
    if (size < 4 || (nal[0] & 0x1F) != kNalSps)
        return 0;
    // The RBSP: emulation prevention bytes out. An SPS is small; a few
    // hundred bytes reach past every field read here.
    std::vector<uint8_t> rbsp;
    rbsp.reserve(std::min<size_t>(size, 512));
    int zeros = 0;
    for (size_t i = 1; i < size && rbsp.size() < 512; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    BitReader br(rbsp.data(), rbsp.size());
    const int profile = static_cast<int>(br.bits(8));
    const unsigned constraints = br.bits(8);
    const int level = static_cast<int>(br.bits(8));
    // Baseline and constrained baseline have no B slices; the intra
    // profiles (constraint_set3 on High 10, 4:2:2, 4:4:4) no reordering.
    const bool intra = (profile == 110 || profile == 122 || profile == 244) && (constraints & 0x10);
    if (profile == 66 || profile == 44 || intra)
        return 0;
    constexpr int kConservative = 2;
    br.ue(); // seq_parameter_set_id
    int chroma_format = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 83 || profile == 86 ||
        profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 || profile == 135) {
        chroma_format = static_cast<int>(br.ue());
        if (chroma_format == 3)
            br.bit();
        br.ue();
        br.ue();
        br.bit();
        if (br.bit()) {
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8) && !br.overrun(); i++)
                if (br.bit())
                    skip_scaling_list(br, i < 6 ? 16 : 64);
        }
    }
    br.ue(); // log2_max_frame_num_minus4
    const unsigned poc_type = br.ue();
    if (poc_type == 0) {
        br.ue();
    } else if (poc_type == 1) {
        br.bit();
        br.se();
        br.se();
        const unsigned cycle = br.ue();
        if (cycle > 255)
            return kConservative;
        for (unsigned i = 0; i < cycle && !br.overrun(); i++)
            br.se();
    }
    br.ue(); // max_num_ref_frames
    br.bit();
    const unsigned width_mbs = br.ue() + 1;
    const unsigned map_height = br.ue() + 1;
    const unsigned frame_mbs_only = br.bit();
    if (!frame_mbs_only)
        br.bit();
    br.bit(); // direct_8x8_inference_flag
    if (br.bit()) {
        br.ue();
        br.ue();
        br.ue();
        br.ue();
    }
    if (br.overrun())
        return kConservative;
    // Without bitstream_restriction the decoder may hold up to the whole
    // DPB the level allows.
    const int dpb_mbs = max_dpb_mbs(level);
    const uint64_t frame_mbs = uint64_t{width_mbs} * map_height * (frame_mbs_only ? 1 : 2);
    int dpb_frames = kConservative;
    if (dpb_mbs && frame_mbs)
        dpb_frames = static_cast<int>(std::min<uint64_t>(dpb_mbs / frame_mbs, kH264MaxReorderDepth));
    if (!br.bit()) // vui_parameters_present_flag
        return dpb_frames;
    if (br.bit() && br.bits(8) == 255) // aspect_ratio_info
        br.bits(32);
    if (br.bit()) // overscan_info_present_flag
        br.bit();
    if (br.bit()) { // video_signal_type_present_flag
        br.bits(4);
        if (br.bit())
            br.bits(24);
    }
    if (br.bit()) { // chroma_loc_info_present_flag
        br.ue();
        br.ue();
    }
    if (br.bit()) { // timing_info_present_flag
        br.bits(32);
        br.bits(32);
        br.bit();
    }
    const unsigned nal_hrd = br.bit();
    if (nal_hrd)
        skip_hrd(br);
    const unsigned vcl_hrd = br.bit();
    if (vcl_hrd)
        skip_hrd(br);
    if (nal_hrd || vcl_hrd)
        br.bit();
    br.bit(); // pic_struct_present_flag
    if (br.overrun() || !br.bit())
        return dpb_frames;
    br.bit();
    br.ue();
    br.ue();
    br.ue();
    br.ue();
    const unsigned reorder = br.ue();
    const unsigned dec_buffering = br.ue();
    if (br.overrun() || reorder > kH264MaxReorderDepth || reorder > dec_buffering)
        return dpb_frames;
    return static_cast<int>(reorder);
}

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
