// Theora encoding through libtheora: the encoder "libtheora". The three
// header packets go into extradata (each after its 16-bit big-endian
// length); each picture gives one packet, a key frame when its granule
// position has no inter-frame count; two-pass statistics travel as Base64.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <theora/theoraenc.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/base64.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"

namespace {

namespace wr = kv::wrapper;

// Lambda of one quantiser step, the unit of "global_quality".
constexpr int kQp2Lambda = 118;

// Values of the context's "color_primaries".
constexpr int kPrimariesBt470M = 4, kPrimariesBt470Bg = 5;

// Declared ahead because the context below holds only a pointer to the encoder.
class TheoraEncoder;

// Plain private data, sized by priv_data_size in the codec entry. The C++ state, which has a
// destructor, stays behind impl.
struct TheoraContext {
    const MxClass *mx_class;
    TheoraEncoder *impl;
};

// Rounds up to the next multiple of 16 by adding 15 and clearing the low four bits: 1080 becomes
// 1088, while 1920 stays 1920. Theora codes whole 16x16 macroblocks, so frame sizes have to be
// such multiples.
int align16(int v)
{
    return (v + 15) & ~15;
}

/**
 * The granule shift that an identification header declares (Theora I.1
 * section 6.2: KFGSHIFT, 5 bits after the 24-bit NOMBR and 6-bit QUAL
 * fields that end at byte 40).
 */
int header_granule_shift(std::span<const uint8_t> header)
{
    // Bytes 40 and 41 are read below, hence the minimum of 42. 0x80 is the packet type of the
    // identification header; any other packet gives -1, which open takes as "not found yet".
    if (header.size() < 42 || header[0] != 0x80)
        return -1;
    // The low two bits of byte 40 are the top of the field and the high three bits of byte 41 the
    // rest. A shift of 6 (binary 00110) has 00 in the first and 110 in the second, giving 0 | 6.
    return ((header[40] & 0x03) << 3) | (header[41] >> 5);
}

// Owns one libtheora encoder. The first pass collects statistics in m_stats and publishes them as
// text at the end; the second pass decodes such text into m_stats and feeds it on in portions.
class TheoraEncoder {
public:
    TheoraEncoder() = default;
    ~TheoraEncoder()
    {
        if (m_enc)
            th_encode_free(m_enc);
        // stats_out belongs to the context but is allocated here, so the context must still be
        // alive now. m_ctx is null if open never ran.
        if (m_ctx)
            mx_freep(&m_ctx->stats_out);
    }
    // A copy would free the same libtheora handle twice.
    TheoraEncoder(const TheoraEncoder &) = delete;
    TheoraEncoder &operator=(const TheoraEncoder &) = delete;

    int open(MxCodecContext *ctx, TheoraContext &s);
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);

private:
    int append_header(MxCodecContext *ctx, const ogg_packet &op, std::vector<uint8_t> &extradata);
    int get_stats(MxCodecContext *ctx, bool eof);
    int submit_stats(MxCodecContext *ctx);

    // Kept for the destructor, which gets no context argument.
    MxCodecContext *m_ctx = nullptr;
    th_enc_ctx *m_enc = nullptr;
    // Covers the low bits of a granule position, which count the frames since the last key frame.
    int64_t m_keyframe_mask = 0;
    // Chroma subsampling as right shifts, taken from the pixel format in open and used for the
    // plane sizes in encode.
    int m_shift_x = 0, m_shift_y = 0;
    std::vector<uint8_t> m_stats; // first pass: written so far; second pass: to submit
    size_t m_stats_offset = 0;    // second pass: bytes libtheora took
    // Set once stats_in has been decoded, so later pictures continue at m_stats_offset instead of
    // starting again.
    bool m_stats_loaded = false;
    MxFrame m_out{}; // the context's coded_frame
};

int TheoraEncoder::append_header(MxCodecContext *ctx, const ogg_packet &op, std::vector<uint8_t> &extradata)
{
    // The length prefix has 16 bits, and the total plus padding must still fit the int
    // extradata_size. All checks come before the first push, so a refused packet leaves the vector
    // as it was.
    const char *message = nullptr;
    if (op.bytes < 0)
        message = "ogg_packet has negative size";
    else if (op.bytes > 0xFFFF)
        message = "ogg_packet is larger than 65535 bytes";
    else if (extradata.size() + 2 + static_cast<size_t>(op.bytes) > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE)
        message = "extradata_size would overflow";
    if (message) {
        mx_log(ctx, MX_LOG_ERROR, "concatenate_packet failed: %s\n", message);
        return -1;
    }
    // High byte first: a 42-byte packet is preceded by 0x00 0x2A.
    extradata.push_back(static_cast<uint8_t>(op.bytes >> 8));
    extradata.push_back(static_cast<uint8_t>(op.bytes));
    extradata.insert(extradata.end(), op.packet, op.packet + op.bytes);
    return 0;
}

// Called in open, after each submitted picture and, with eof set, once the encoder has been told
// that the stream ended.
int TheoraEncoder::get_stats(MxCodecContext *ctx, bool eof)
{
    unsigned char *buf = nullptr;
    // libtheora stores a pointer to its own buffer in buf, so the size passed is that of the
    // pointer. The data must be copied out and not freed here.
    const int bytes = th_encode_ctl(m_enc, TH_ENCCTL_2PASS_OUT, &buf, sizeof(buf));
    if (bytes < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error getting first pass stats\n");
        return -1;
    }
    if (!eof) {
        // Each portion goes behind the earlier ones. The portion fetched in open comes first,
        // which is why the final summary can be written over the front.
        if (bytes > 0)
            m_stats.insert(m_stats.end(), buf, buf + bytes);
        return 0;
    }
    // At the end libtheora gives the summary that replaces the header it
    // wrote first.
    if (static_cast<size_t>(bytes) > m_stats.size())
        m_stats.resize(static_cast<size_t>(bytes));
    // Only the first bytes are overwritten; the per-picture records behind them stay.
    if (bytes > 0)
        std::memcpy(m_stats.data(), buf, static_cast<size_t>(bytes));
    // Base64 turns each started group of three bytes into four characters, and one more byte ends
    // the string: 10 bytes need 4 * 4 + 1 = 17.
    const size_t size = (m_stats.size() + 2) / 3 * 4 + 1;
    // The encoder call takes int sizes, so a larger text is treated like a failed allocation.
    char *text = size > INT_MAX ? nullptr : static_cast<char *>(mx_malloc(size));
    if (!text)
        return MXERROR(ENOMEM);
    mx_base64_encode(text, static_cast<int>(size), m_stats.data(), static_cast<int>(m_stats.size()));
    // The earlier text is released only when its successor is complete, so a failure above leaves
    // stats_out untouched.
    mx_free(ctx->stats_out);
    ctx->stats_out = text;
    return 0;
}

// Called in open and again before each picture of the second pass. libtheora takes only what it
// needs at that time, and the offset remembers where to go on.
int TheoraEncoder::submit_stats(MxCodecContext *ctx)
{
    if (!m_stats_loaded) {
        if (!ctx->stats_in) {
            mx_log(ctx, MX_LOG_ERROR, "No statsfile for second pass\n");
            return -1;
        }
        // Four characters carry three bytes, so this is the room to reserve; padding can make the
        // real result shorter, and the vector is cut to it after decoding.
        const size_t len = std::strlen(ctx->stats_in) * 3 / 4;
        m_stats.resize(len);
        const int got = len > INT_MAX ? -1 : mx_base64_decode(m_stats.data(), ctx->stats_in, static_cast<int>(len));
        if (got < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error submitting stats\n");
            return -1;
        }
        m_stats.resize(static_cast<size_t>(got));
        m_stats_offset = 0;
        m_stats_loaded = true;
    }
    while (m_stats_offset < m_stats.size()) {
        // The result is the number of bytes taken, which may be less than offered.
        const int bytes = th_encode_ctl(m_enc, TH_ENCCTL_2PASS_IN, m_stats.data() + m_stats_offset,
                                        m_stats.size() - m_stats_offset);
        if (bytes < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error submitting stats\n");
            return -1;
        }
        // Zero means libtheora wants no more until the next picture is in; the rest waits for the
        // next call.
        if (bytes == 0)
            return 0;
        m_stats_offset += static_cast<size_t>(bytes);
    }
    return 0;
}

// The order matters: stream parameters, encoder, key-frame interval, two-pass set-up, and only
// then the headers, because they record the granule shift that the interval influences. The
// context's extradata is replaced last, after everything that can fail.
int TheoraEncoder::open(MxCodecContext *ctx, TheoraContext &)
{
    m_ctx = ctx;
    th_info info;
    th_info_init(&info);
    // The coded frame is padded to multiples of 16 while the picture size keeps the visible area:
    // 1920x1080 is coded as 1920x1088.
    info.frame_width = static_cast<ogg_uint32_t>(align16(ctx->width));
    info.frame_height = static_cast<ogg_uint32_t>(align16(ctx->height));
    info.pic_width = static_cast<ogg_uint32_t>(ctx->width);
    info.pic_height = static_cast<ogg_uint32_t>(ctx->height);
    info.pic_x = 0;
    info.pic_y = 0;
    // The frame rate is the inverse of the time base: 1/25 becomes 25/1.
    info.fps_numerator = static_cast<ogg_uint32_t>(ctx->time_base.den);
    info.fps_denominator = static_cast<ogg_uint32_t>(ctx->time_base.num);
    // A zero numerator means the aspect ratio is unknown; square pixels are declared then.
    if (ctx->sample_aspect_ratio.num) {
        info.aspect_numerator = static_cast<ogg_uint32_t>(ctx->sample_aspect_ratio.num);
        info.aspect_denominator = static_cast<ogg_uint32_t>(ctx->sample_aspect_ratio.den);
    } else {
        info.aspect_numerator = 1;
        info.aspect_denominator = 1;
    }
    if (ctx->color_primaries == kPrimariesBt470M)
        info.colorspace = TH_CS_ITU_REC_470M;
    else if (ctx->color_primaries == kPrimariesBt470Bg)
        info.colorspace = TH_CS_ITU_REC_470BG;
    else
        info.colorspace = TH_CS_UNSPECIFIED;
    switch (ctx->pix_fmt) {
    case MX_PIX_FMT_YUV420P: info.pixel_fmt = TH_PF_420; break;
    case MX_PIX_FMT_YUV422P: info.pixel_fmt = TH_PF_422; break;
    case MX_PIX_FMT_YUV444P: info.pixel_fmt = TH_PF_444; break;
    default:
        mx_log(ctx, MX_LOG_ERROR, "Unsupported pix_fmt\n");
        th_info_clear(&info);
        return -1;
    }
    // The shifts are 1 and 1 for 4:2:0, 1 and 0 for 4:2:2, and 0 and 0 for 4:4:4.
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(ctx->pix_fmt);
    m_shift_x = desc->log2_chroma_w;
    m_shift_y = desc->log2_chroma_h;

    if (ctx->flags & MX_CODEC_FLAG_QSCALE) {
        // Maps steps 0 to 10 onto libtheora's 0 to 63. A global_quality of 590 gives 590 / 118 =
        // 5, then 31.5, cut to 31. The zero bit rate below selects constant quality.
        info.quality = static_cast<int>(std::clamp(ctx->global_quality / kQp2Lambda, 0, 10) * 6.3);
        info.target_bitrate = 0;
    } else {
        info.target_bitrate = ctx->bit_rate;
        info.quality = 0;
    }

    m_enc = th_encode_alloc(&info);
    // Cleared before the result is tested, so success and failure both release it.
    th_info_clear(&info);
    if (!m_enc) {
        mx_log(ctx, MX_LOG_ERROR, "theora_encode_init failed\n");
        return -1;
    }
    // A negative size would turn into a huge unsigned interval, so it is raised to 0 first.
    ogg_uint32_t gop = static_cast<ogg_uint32_t>(std::max(ctx->gop_size, 0));
    if (th_encode_ctl(m_enc, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &gop, sizeof(gop)) < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error setting GOP size\n");
        return -1;
    }

    if (ctx->flags & MX_CODEC_FLAG_PASS1) {
        // This first request switches libtheora into its first pass and must come before any
        // picture.
        if (get_stats(ctx, false) < 0)
            return -1;
    } else if (ctx->flags & MX_CODEC_FLAG_PASS2) {
        // The second pass has to be announced before the first picture too, and this first portion
        // of statistics does that.
        if (submit_stats(ctx) < 0)
            return -1;
    }

    std::vector<uint8_t> extradata;
    th_comment comment;
    th_comment_init(&comment);
    ogg_packet op;
    int ret = 0;
    int shift = -1;
    // Gives one header packet per call and 0 when all are out. The encoder accepts this phase only
    // before the first picture.
    while ((ret = th_encode_flushheader(m_enc, &comment, &op)) > 0) {
        // Only the identification header yields a shift; once it is found, the later headers are
        // not examined.
        if (shift < 0)
            shift = header_granule_shift(std::span<const uint8_t>(op.packet, static_cast<size_t>(op.bytes)));
        if (append_header(ctx, op, extradata) < 0) {
            th_comment_clear(&comment);
            return -1;
        }
    }
    th_comment_clear(&comment);
    if (ret < 0 || shift < 0) {
        mx_log(ctx, MX_LOG_ERROR, "theora_encode_init failed\n");
        return -1;
    }
    // The key-frame frequency above widens the granule shift libtheora
    // uses when it does not fit: the mask follows the header it wrote.
    m_keyframe_mask = (int64_t{1} << shift) - 1;

    // Zeroed memory also provides the padding that follows the headers.
    auto *copy = static_cast<uint8_t *>(mx_mallocz(extradata.size() + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) {
        mx_log(ctx, MX_LOG_ERROR, "concatenate_packet failed: %s\n", "mx_realloc failed");
        return -1;
    }
    if (!extradata.empty())
        std::memcpy(copy, extradata.data(), extradata.size());
    mx_free(ctx->extradata);
    ctx->extradata = copy;
    ctx->extradata_size = static_cast<int>(extradata.size());
    wr::attach_coded_frame(ctx, &m_out);
    return 0;
}

// Takes one picture and gives at most one packet. A null frame ends the stream and produces no
// packet, only the first pass's final statistics.
int TheoraEncoder::encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    ogg_packet op;
    if (!frame) {
        // The 1 tells libtheora that no picture follows; get_stats can then fetch the summary.
        th_encode_packetout(m_enc, 1, &op);
        if (ctx->flags & MX_CODEC_FLAG_PASS1)
            return get_stats(ctx, true);
        return 0;
    }
    if (int ret = wr::check_video_frame(ctx, frame, 3); ret < 0)
        return ret;

    th_ycbcr_buffer buffer;
    for (int i = 0; i < 3; i++) {
        // The planes are described with the padded size that open declared. For 1920x1080 in 4:2:0
        // that is 1920x1088 for luma and 960x544 for each chroma plane.
        buffer[i].width = align16(ctx->width) >> (i ? m_shift_x : 0);
        buffer[i].height = align16(ctx->height) >> (i ? m_shift_y : 0);
        buffer[i].stride = frame->linesize[i];
        buffer[i].data = frame->data[i];
    }
    // Statistics go in ahead of the picture they steer.
    if ((ctx->flags & MX_CODEC_FLAG_PASS2) && submit_stats(ctx) < 0)
        return -1;
    if (int ret = th_encode_ycbcr_in(m_enc, buffer); ret != 0) {
        const char *message = ret == TH_EINVAL ? "encoder is not ready or is finished"
                              : ret == TH_EFAULT ? "differing frame sizes"
                                                 : "unknown reason";
        mx_log(ctx, MX_LOG_ERROR, "theora_encode_YUVin failed (%s) [%d]\n", message, ret);
        return -1;
    }
    // Fetched straight after the picture, so the records collect in picture order.
    if ((ctx->flags & MX_CODEC_FLAG_PASS1) && get_stats(ctx, false) < 0)
        return -1;

    const int ret = th_encode_packetout(m_enc, 0, &op);
    if (ret == 0)
        return 0;
    if (ret != 1) {
        mx_log(ctx, MX_LOG_ERROR, "theora_encode_packetout failed [%d]\n", ret);
        return -1;
    }
    const wr::Unit unit(op.packet, static_cast<size_t>(op.bytes));
    if (int r = wr::output_units(ctx, pkt, std::span(&unit, 1)); r < 0)
        return r;
    // Theora has no bidirectional frames, so packets leave in display order and both timestamps
    // are equal.
    pkt->pts = pkt->dts = frame->pts;
    // With a shift of 6 the mask is 63: position 64 leaves 0 and is a key frame, while 67 leaves 3
    // and is the third frame after it.
    const bool key = (op.granulepos & m_keyframe_mask) == 0;
    m_out.key_frame = key;
    m_out.pict_type = key ? MX_PICTURE_TYPE_I : MX_PICTURE_TYPE_P;
    if (key)
        pkt->flags |= MX_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}

using Thunks = wr::Thunks<TheoraContext, TheoraEncoder>;

// These must match the formats that the switch in open accepts.
constexpr int kPixFmts[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV422P, MX_PIX_FMT_YUV444P, MX_PIX_FMT_NONE};

} // namespace

// The delay capability belongs with the null-frame call on which the first pass's summary depends.
constinit MxCodec kv_libtheora_encoder = {
    .name = "libtheora",
    .long_name = "libtheora Theora",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_THEORA,
    .capabilities = MX_CODEC_CAP_DELAY,
    .pix_fmts = kPixFmts,
    .priv_data_size = sizeof(TheoraContext),
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};
