// VP8 through libvpx: the encoder and the decoder "libvpx". The context
// fields and the private options are translated into libvpx's encoder
// configuration and its codec controls in a fixed order; coded frames that
// libvpx hands out together are queued and given one per call.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/base64.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/pixfmt.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

// The "error_resilient" and "altref" bits of "vp8flags".
constexpr int kFlagErrorResilient = 1;
constexpr int kFlagAltRef = 2;

// libvpx's image format number of planar 4:2:0 (VPX_IMG_FMT_I420).
constexpr int kImgFmtI420 = 258;
static_assert(VPX_IMG_FMT_I420 == kImgFmtI420);

// The VP8 encoder controls by number (vp8cx.h, enum vp8e_enc_control_id).
constexpr int kCtrlCpuUsed = 13, kCtrlAutoAltRef = 14, kCtrlNoiseSensitivity = 15, kCtrlStaticThreshold = 17,
              kCtrlTokenPartitions = 18, kCtrlArnrMaxFrames = 21, kCtrlArnrStrength = 22, kCtrlArnrType = 23,
              kCtrlCqLevel = 25, kCtrlMaxIntraBitratePct = 26;
static_assert(VP8E_SET_CPUUSED == kCtrlCpuUsed && VP8E_SET_ENABLEAUTOALTREF == kCtrlAutoAltRef &&
              VP8E_SET_NOISE_SENSITIVITY == kCtrlNoiseSensitivity &&
              VP8E_SET_STATIC_THRESHOLD == kCtrlStaticThreshold &&
              VP8E_SET_TOKEN_PARTITIONS == kCtrlTokenPartitions && VP8E_SET_ARNR_MAXFRAMES == kCtrlArnrMaxFrames &&
              VP8E_SET_ARNR_STRENGTH == kCtrlArnrStrength && VP8E_SET_ARNR_TYPE == kCtrlArnrType &&
              VP8E_SET_CQ_LEVEL == kCtrlCqLevel && VP8E_SET_MAX_INTRA_BITRATE_PCT == kCtrlMaxIntraBitratePct);

// The names of the controls, indexed by their numbers in vp8cx.h; numbers
// without an entry have no name.
constexpr auto kControlNames = [] {
    std::array<const char *, 27> names{};
    names[5] = "VP8E_UPD_ENTROPY";
    names[6] = "VP8E_UPD_REFERENCE";
    names[7] = "VP8E_USE_REFERENCE";
    names[8] = "VP8E_SET_ROI_MAP";
    names[9] = "VP8E_SET_ACTIVEMAP";
    names[11] = "VP8E_SET_SCALEMODE";
    names[13] = "VP8E_SET_CPUUSED";
    names[14] = "VP8E_SET_ENABLEAUTOALTREF";
    names[15] = "VP8E_SET_NOISE_SENSITIVITY";
    names[16] = "VP8E_SET_SHARPNESS";
    names[17] = "VP8E_SET_STATIC_THRESHOLD";
    names[18] = "VP8E_SET_TOKEN_PARTITIONS";
    names[19] = "VP8E_GET_LAST_QUANTIZER";
    names[21] = "VP8E_SET_ARNR_MAXFRAMES";
    names[22] = "VP8E_SET_ARNR_STRENGTH";
    names[23] = "VP8E_SET_ARNR_TYPE";
    names[25] = "VP8E_SET_CQ_LEVEL";
    names[26] = "VP8E_SET_MAX_INTRA_BITRATE_PCT";
    return names;
}();
static_assert(VP8E_SET_ROI_MAP == 8 && VP8E_SET_SCALEMODE == 11 && VP8E_SET_SHARPNESS == 16 &&
              VP8E_GET_LAST_QUANTIZER == 19);

const char *control_name(int id)
{
    if (id < 0 || id >= static_cast<int>(kControlNames.size()) || !kControlNames[static_cast<size_t>(id)])
        return "(unnamed)";
    return kControlNames[static_cast<size_t>(id)];
}

class VpxEncoder;
class VpxDecoder;

// The encoder's private block: the option class, the encoder state, then the
// private option fields (several options share one field).
struct VpxEncContext {
    const MxClass *mx_class;
    VpxEncoder *impl;
    int cpu_used;
    int auto_alt_ref;
    int lag_in_frames;
    int arnr_max_frames;
    int arnr_strength;
    int arnr_type;
    int deadline;
    int error_resilient;
    int max_intra_rate;
    int flags;
    int crf;
};

struct VpxDecContext {
    const MxClass *mx_class;
    VpxDecoder *impl;
};

void log_error(MxCodecContext *ctx, vpx_codec_ctx_t *codec, const char *desc)
{
    const char *detail = vpx_codec_error_detail(codec);
    mx_log(ctx, MX_LOG_ERROR, "%s: %s\n", desc, vpx_codec_error(codec));
    if (detail)
        mx_log(ctx, MX_LOG_ERROR, "  Additional information: %s\n", detail);
}

void log_banner(MxCodecContext *ctx)
{
    mx_log(ctx, MX_LOG_INFO, "%s\n", vpx_codec_version_str());
    mx_log(ctx, MX_LOG_VERBOSE, "%s\n", vpx_codec_build_config());
}

void dump_field(MxCodecContext *ctx, const char *label, unsigned value)
{
    mx_log(ctx, MX_LOG_DEBUG, "  %*s%u\n", -30, label, value);
}

void dump_config(MxCodecContext *ctx, const vpx_codec_enc_cfg_t &cfg)
{
    mx_log(ctx, MX_LOG_DEBUG, "vpx_codec_enc_cfg\n");
    mx_log(ctx, MX_LOG_DEBUG, "generic settings\n");
    dump_field(ctx, "g_usage:", cfg.g_usage);
    dump_field(ctx, "g_threads:", cfg.g_threads);
    dump_field(ctx, "g_profile:", cfg.g_profile);
    dump_field(ctx, "g_w:", cfg.g_w);
    dump_field(ctx, "g_h:", cfg.g_h);
    mx_log(ctx, MX_LOG_DEBUG, "  %*s{%u/%u}\n", -30, "g_timebase:", static_cast<unsigned>(cfg.g_timebase.num),
           static_cast<unsigned>(cfg.g_timebase.den));
    dump_field(ctx, "g_error_resilient:", cfg.g_error_resilient);
    dump_field(ctx, "g_pass:", cfg.g_pass);
    dump_field(ctx, "g_lag_in_frames:", cfg.g_lag_in_frames);
    mx_log(ctx, MX_LOG_DEBUG, "rate control settings\n");
    dump_field(ctx, "rc_dropframe_thresh:", cfg.rc_dropframe_thresh);
    dump_field(ctx, "rc_resize_allowed:", cfg.rc_resize_allowed);
    dump_field(ctx, "rc_resize_up_thresh:", cfg.rc_resize_up_thresh);
    dump_field(ctx, "rc_resize_down_thresh:", cfg.rc_resize_down_thresh);
    dump_field(ctx, "rc_end_usage:", cfg.rc_end_usage);
    mx_log(ctx, MX_LOG_DEBUG, "  %*s%p(%zu)\n", -30, "rc_twopass_stats_in:", cfg.rc_twopass_stats_in.buf,
           cfg.rc_twopass_stats_in.sz);
    dump_field(ctx, "rc_target_bitrate:", cfg.rc_target_bitrate);
    mx_log(ctx, MX_LOG_DEBUG, "quantizer settings\n");
    dump_field(ctx, "rc_min_quantizer:", cfg.rc_min_quantizer);
    dump_field(ctx, "rc_max_quantizer:", cfg.rc_max_quantizer);
    mx_log(ctx, MX_LOG_DEBUG, "bitrate tolerance\n");
    dump_field(ctx, "rc_undershoot_pct:", cfg.rc_undershoot_pct);
    dump_field(ctx, "rc_overshoot_pct:", cfg.rc_overshoot_pct);
    mx_log(ctx, MX_LOG_DEBUG, "decoder buffer model\n");
    dump_field(ctx, "rc_buf_sz:", cfg.rc_buf_sz);
    dump_field(ctx, "rc_buf_initial_sz:", cfg.rc_buf_initial_sz);
    dump_field(ctx, "rc_buf_optimal_sz:", cfg.rc_buf_optimal_sz);
    mx_log(ctx, MX_LOG_DEBUG, "2 pass rate control settings\n");
    dump_field(ctx, "rc_2pass_vbr_bias_pct:", cfg.rc_2pass_vbr_bias_pct);
    dump_field(ctx, "rc_2pass_vbr_minsection_pct:", cfg.rc_2pass_vbr_minsection_pct);
    dump_field(ctx, "rc_2pass_vbr_maxsection_pct:", cfg.rc_2pass_vbr_maxsection_pct);
    mx_log(ctx, MX_LOG_DEBUG, "keyframing settings\n");
    dump_field(ctx, "kf_mode:", cfg.kf_mode);
    dump_field(ctx, "kf_min_dist:", cfg.kf_min_dist);
    dump_field(ctx, "kf_max_dist:", cfg.kf_max_dist);
    mx_log(ctx, MX_LOG_DEBUG, "\n");
}

// 100 × v rounded to nearest, halves away from zero.
unsigned percent(float v)
{
    return static_cast<unsigned>(std::lround(100.0 * static_cast<double>(v)));
}

// One coded frame that waits for a later call.
struct CodedFrame {
    std::vector<uint8_t> data;
    int64_t pts;
    unsigned long duration;
    uint32_t flags;
};

class VpxEncoder {
public:
    VpxEncoder() = default;
    ~VpxEncoder()
    {
        if (m_open)
            vpx_codec_destroy(&m_encoder);
        if (m_ctx)
            mx_freep(&m_ctx->stats_out);
    }
    VpxEncoder(const VpxEncoder &) = delete;
    VpxEncoder &operator=(const VpxEncoder &) = delete;

    int open(MxCodecContext *ctx, VpxEncContext &s);
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);

private:
    void control(MxCodecContext *ctx, int id, int value);
    int to_packet(MxCodecContext *ctx, MxPacket *pkt, std::span<const uint8_t> data, int64_t pts, uint32_t flags);

    MxCodecContext *m_ctx = nullptr;
    vpx_codec_ctx_t m_encoder{};
    bool m_open = false;
    vpx_image_t m_image{};
    int m_deadline = 0;
    std::vector<uint8_t> m_stats_in;  // the second pass's statistics, decoded
    std::vector<uint8_t> m_stats_out; // the first pass's statistics so far
    std::deque<CodedFrame> m_queue;
    MxFrame m_out{}; // the context's coded_frame
};

void VpxEncoder::control(MxCodecContext *ctx, int id, int value)
{
    char name[80];
    std::snprintf(name, sizeof(name), "%s:", control_name(id));
    mx_log(ctx, MX_LOG_DEBUG, "  %*s%d\n", -30, name, value);
    if (vpx_codec_control_(&m_encoder, id, value) != VPX_CODEC_OK) {
        char desc[80];
        std::snprintf(desc, sizeof(desc), "Failed to set %s codec control", control_name(id));
        log_error(ctx, &m_encoder, desc);
    }
}

int VpxEncoder::open(MxCodecContext *ctx, VpxEncContext &s)
{
    m_ctx = ctx;
    vpx_codec_iface_t *iface = vpx_codec_vp8_cx();
    log_banner(ctx);

    vpx_codec_enc_cfg_t cfg{};
    if (vpx_codec_err_t err = vpx_codec_enc_config_default(iface, &cfg, 0); err != VPX_CODEC_OK) {
        mx_log(ctx, MX_LOG_ERROR, "Failed to get config: %s\n", vpx_codec_err_to_string(err));
        return MXERROR(EINVAL);
    }
    dump_config(ctx, cfg);

    cfg.g_w = static_cast<unsigned>(ctx->width);
    cfg.g_h = static_cast<unsigned>(ctx->height);
    cfg.g_timebase.num = ctx->time_base.num;
    cfg.g_timebase.den = ctx->time_base.den;
    cfg.g_threads = static_cast<unsigned>(ctx->thread_count);
    cfg.g_lag_in_frames = static_cast<unsigned>(s.lag_in_frames);
    if (ctx->flags & MX_CODEC_FLAG_PASS1)
        cfg.g_pass = VPX_RC_FIRST_PASS;
    else if (ctx->flags & MX_CODEC_FLAG_PASS2)
        cfg.g_pass = VPX_RC_LAST_PASS;
    else
        cfg.g_pass = VPX_RC_ONE_PASS;

    // Without a bit rate there is no constant rate to keep and nothing to
    // take shares of: libvpx keeps its own target and buffer sizes.
    const int64_t bit_rate = ctx->bit_rate;
    if (bit_rate > 0 && ctx->rc_min_rate == ctx->rc_max_rate && ctx->rc_min_rate == bit_rate)
        cfg.rc_end_usage = VPX_CBR;
    else if (s.crf)
        cfg.rc_end_usage = VPX_CQ;
    if (bit_rate > 0)
        cfg.rc_target_bitrate = static_cast<unsigned>(mx_rescale_rnd(bit_rate, 1, 1000, MX_ROUND_NEAR_INF));
    if (ctx->qmin > 0)
        cfg.rc_min_quantizer = static_cast<unsigned>(ctx->qmin);
    if (ctx->qmax > 0)
        cfg.rc_max_quantizer = static_cast<unsigned>(ctx->qmax);
    cfg.rc_dropframe_thresh = static_cast<unsigned>(ctx->frame_skip_threshold);

    cfg.rc_2pass_vbr_bias_pct = percent(ctx->qcompress);
    if (bit_rate > 0) {
        cfg.rc_2pass_vbr_minsection_pct = static_cast<unsigned>(int64_t{ctx->rc_min_rate} * 100 / bit_rate);
        if (ctx->rc_max_rate)
            cfg.rc_2pass_vbr_maxsection_pct = static_cast<unsigned>(int64_t{ctx->rc_max_rate} * 100 / bit_rate);
        if (ctx->rc_buffer_size)
            cfg.rc_buf_sz = static_cast<unsigned>(int64_t{ctx->rc_buffer_size} * 1000 / bit_rate);
        if (ctx->rc_initial_buffer_occupancy)
            cfg.rc_buf_initial_sz =
                static_cast<unsigned>(int64_t{ctx->rc_initial_buffer_occupancy} * 1000 / bit_rate);
    }
    cfg.rc_buf_optimal_sz = cfg.rc_buf_sz * 5 / 6;
    cfg.rc_undershoot_pct = percent(ctx->rc_buffer_aggressivity);

    if (ctx->keyint_min >= 0 && ctx->keyint_min == ctx->gop_size)
        cfg.kf_min_dist = static_cast<unsigned>(ctx->keyint_min);
    if (ctx->gop_size >= 0)
        cfg.kf_max_dist = static_cast<unsigned>(ctx->gop_size);

    if (cfg.g_pass == VPX_RC_FIRST_PASS) {
        cfg.g_lag_in_frames = 0;
    } else if (cfg.g_pass == VPX_RC_LAST_PASS) {
        if (!ctx->stats_in) {
            mx_log(ctx, MX_LOG_ERROR, "No stats file for second pass\n");
            return MXERROR_INVALIDDATA;
        }
        const size_t len = std::strlen(ctx->stats_in) * 3 / 4;
        try {
            m_stats_in.resize(len);
        } catch (const std::bad_alloc &) {
            mx_log(ctx, MX_LOG_ERROR, "Stat buffer alloc (%zu bytes) failed\n", len);
            return MXERROR(ENOMEM);
        }
        const int got = len > INT_MAX ? -1 : mx_base64_decode(m_stats_in.data(), ctx->stats_in, static_cast<int>(len));
        if (got < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Stat buffer decode failed\n");
            return MXERROR_INVALIDDATA;
        }
        m_stats_in.resize(static_cast<size_t>(got));
        cfg.rc_twopass_stats_in.buf = m_stats_in.data();
        cfg.rc_twopass_stats_in.sz = m_stats_in.size();
    }

    if (ctx->profile != MX_PROFILE_UNKNOWN)
        cfg.g_profile = static_cast<unsigned>(ctx->profile);
    cfg.g_error_resilient = s.error_resilient ? 1 : (s.flags & kFlagErrorResilient);

    dump_config(ctx, cfg);
    if (vpx_codec_enc_init(&m_encoder, iface, &cfg, 0) != VPX_CODEC_OK) {
        log_error(ctx, &m_encoder, "Failed to initialize encoder");
        return MXERROR(EINVAL);
    }
    m_open = true;

    mx_log(ctx, MX_LOG_DEBUG, "vpx_codec_control\n");
    if (s.cpu_used != INT_MIN)
        control(ctx, kCtrlCpuUsed, s.cpu_used);
    if (s.flags & kFlagAltRef)
        s.auto_alt_ref = 1;
    if (s.auto_alt_ref >= 0)
        control(ctx, kCtrlAutoAltRef, s.auto_alt_ref);
    if (s.arnr_max_frames >= 0)
        control(ctx, kCtrlArnrMaxFrames, s.arnr_max_frames);
    if (s.arnr_strength >= 0)
        control(ctx, kCtrlArnrStrength, s.arnr_strength);
    if (s.arnr_type >= 0)
        control(ctx, kCtrlArnrType, s.arnr_type);
    control(ctx, kCtrlNoiseSensitivity, ctx->noise_reduction);
    control(ctx, kCtrlTokenPartitions, ctx->slices > 1 ? static_cast<int>(std::log2(ctx->slices)) : 0);
    control(ctx, kCtrlStaticThreshold, ctx->mb_threshold);
    control(ctx, kCtrlCqLevel, s.crf);
    if (s.max_intra_rate >= 0)
        control(ctx, kCtrlMaxIntraBitratePct, s.max_intra_rate);

    m_deadline = s.deadline;
    mx_log(ctx, MX_LOG_DEBUG, "Using deadline: %d\n", m_deadline);
    // The planes are filled in per picture.
    vpx_img_wrap(&m_image, VPX_IMG_FMT_I420, static_cast<unsigned>(ctx->width), static_cast<unsigned>(ctx->height),
                 1, reinterpret_cast<unsigned char *>(1));
    wr::attach_coded_frame(ctx, &m_out);
    return 0;
}

int VpxEncoder::to_packet(MxCodecContext *ctx, MxPacket *pkt, std::span<const uint8_t> data, int64_t pts,
                          uint32_t flags)
{
    const wr::Unit unit = data;
    if (int ret = wr::output_units(ctx, pkt, std::span(&unit, 1)); ret < 0)
        return ret;
    pkt->pts = pkt->dts = pts;
    const bool key = (flags & VPX_FRAME_IS_KEY) != 0;
    m_out.pts = pts;
    m_out.key_frame = key;
    m_out.pict_type = key ? MX_PICTURE_TYPE_I : MX_PICTURE_TYPE_P;
    if (key)
        pkt->flags |= MX_PKT_FLAG_KEY;
    return 0;
}

int VpxEncoder::encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    vpx_image_t *image = nullptr;
    int64_t pts = 0;
    vpx_enc_frame_flags_t flags = 0;
    if (frame) {
        if (int ret = wr::check_video_frame(ctx, frame, 3); ret < 0)
            return ret;
        for (int i = 0; i < 3; i++) {
            m_image.planes[i] = frame->data[i];
            m_image.stride[i] = frame->linesize[i];
        }
        image = &m_image;
        pts = frame->pts;
        if (frame->pict_type == MX_PICTURE_TYPE_I)
            flags |= VPX_EFLAG_FORCE_KF;
    }
    const unsigned long duration = frame ? static_cast<unsigned long>(ctx->ticks_per_frame) : 0;
    if (vpx_codec_encode(&m_encoder, image, pts, duration, flags, static_cast<unsigned long>(m_deadline)) !=
        VPX_CODEC_OK) {
        log_error(ctx, &m_encoder, "Error encoding frame");
        return MXERROR_INVALIDDATA;
    }

    bool got = false;
    if (!m_queue.empty()) {
        const CodedFrame &f = m_queue.front();
        if (int ret = to_packet(ctx, pkt, f.data, f.pts, f.flags); ret < 0)
            return ret;
        m_queue.pop_front();
        got = true;
    }

    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t *unit = vpx_codec_get_cx_data(&m_encoder, &iter)) {
        if (unit->kind == VPX_CODEC_CX_FRAME_PKT) {
            std::span<const uint8_t> data(static_cast<const uint8_t *>(unit->data.frame.buf), unit->data.frame.sz);
            if (!got) {
                if (int ret = to_packet(ctx, pkt, data, unit->data.frame.pts, unit->data.frame.flags); ret < 0)
                    return ret;
                got = true;
            } else {
                try {
                    m_queue.push_back({std::vector<uint8_t>(data.begin(), data.end()), unit->data.frame.pts,
                                       unit->data.frame.duration, unit->data.frame.flags});
                } catch (const std::bad_alloc &) {
                    mx_log(ctx, MX_LOG_ERROR, "Data buffer alloc (%zu bytes) failed\n", data.size());
                    if (got)
                        mx_free_packet(pkt);
                    return MXERROR(ENOMEM);
                }
            }
        } else if (unit->kind == VPX_CODEC_STATS_PKT) {
            const auto *buf = static_cast<const uint8_t *>(unit->data.twopass_stats.buf);
            try {
                m_stats_out.insert(m_stats_out.end(), buf, buf + unit->data.twopass_stats.sz);
            } catch (const std::bad_alloc &) {
                mx_log(ctx, MX_LOG_ERROR, "Stat buffer realloc failed\n");
                if (got)
                    mx_free_packet(pkt);
                return MXERROR(ENOMEM);
            }
        }
    }

    if (!frame && (ctx->flags & MX_CODEC_FLAG_PASS1)) {
        const size_t size = (m_stats_out.size() + 2) / 3 * 4 + 1;
        char *text = size > INT_MAX ? nullptr : static_cast<char *>(mx_malloc(size));
        if (!text) {
            mx_log(ctx, MX_LOG_ERROR, "Stat buffer alloc (%d bytes) failed\n", static_cast<int>(size));
            if (got)
                mx_free_packet(pkt);
            return MXERROR(ENOMEM);
        }
        mx_base64_encode(text, static_cast<int>(size), m_stats_out.data(), static_cast<int>(m_stats_out.size()));
        mx_free(ctx->stats_out);
        ctx->stats_out = text;
    }
    *got_packet = got;
    return 0;
}

class VpxDecoder {
public:
    VpxDecoder() = default;
    ~VpxDecoder()
    {
        if (m_open)
            vpx_codec_destroy(&m_decoder);
    }
    VpxDecoder(const VpxDecoder &) = delete;
    VpxDecoder &operator=(const VpxDecoder &) = delete;

    int open(MxCodecContext *ctx, VpxDecContext &s);
    int decode(MxCodecContext *ctx, void *out, int *got_output, MxPacket *pkt);

private:
    vpx_codec_ctx_t m_decoder{};
    bool m_open = false;
};

int VpxDecoder::open(MxCodecContext *ctx, VpxDecContext &)
{
    log_banner(ctx);
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = static_cast<unsigned>(std::clamp(ctx->thread_count, 0, 16));
    if (vpx_codec_dec_init(&m_decoder, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
        mx_log(ctx, MX_LOG_ERROR, "Failed to initialize decoder: %s\n", vpx_codec_error(&m_decoder));
        return MXERROR(EINVAL);
    }
    m_open = true;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    return 0;
}

int VpxDecoder::decode(MxCodecContext *ctx, void *out, int *got_output, MxPacket *pkt)
{
    if (vpx_codec_decode(&m_decoder, pkt->data, static_cast<unsigned>(pkt->size), nullptr, 0) != VPX_CODEC_OK) {
        const char *detail = vpx_codec_error_detail(&m_decoder);
        mx_log(ctx, MX_LOG_ERROR, "Failed to decode frame: %s\n", vpx_codec_error(&m_decoder));
        if (detail)
            mx_log(ctx, MX_LOG_ERROR, "  Additional information: %s\n", detail);
        return MXERROR_INVALIDDATA;
    }
    vpx_codec_iter_t iter = nullptr;
    if (vpx_image_t *img = vpx_codec_get_frame(&m_decoder, &iter)) {
        if (img->fmt != VPX_IMG_FMT_I420) {
            mx_log(ctx, MX_LOG_ERROR, "Unsupported output colorspace (%d)\n", static_cast<int>(img->fmt));
            return MXERROR_INVALIDDATA;
        }
        const int w = static_cast<int>(img->d_w), h = static_cast<int>(img->d_h);
        if (w != ctx->width || h != ctx->height) {
            mx_log(ctx, MX_LOG_INFO, "dimension change! %dx%d -> %dx%d\n", ctx->width, ctx->height, w, h);
            if (mx_image_check_size(img->d_w, img->d_h, 0, ctx) < 0)
                return MXERROR_INVALIDDATA;
            ctx->width = ctx->coded_width = w;
            ctx->height = ctx->coded_height = h;
        }
        auto *picture = static_cast<MxFrame *>(out);
        for (int i = 0; i < 3; i++) {
            picture->data[i] = img->planes[i];
            picture->linesize[i] = img->stride[i];
        }
        picture->data[3] = nullptr;
        picture->linesize[3] = 0;
        *got_output = 1;
    }
    return pkt->size;
}

using EncThunks = wr::Thunks<VpxEncContext, VpxEncoder>;
using DecThunks = wr::Thunks<VpxDecContext, VpxDecoder>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int V = MX_OPT_FLAG_VIDEO_PARAM;

#define OFF(field) static_cast<int>(offsetof(VpxEncContext, field))

// Rows that share a field apply their defaults in table order: the later
// row's default is the one in force.
const MxOption kOptions[] = {
    opt::integer("cpu-used", "Quality/Speed ratio modifier", OFF(cpu_used), INT_MIN, INT_MIN, INT_MAX, E | V),
    opt::integer("auto-alt-ref", "Enable use of alternate reference frames (2-pass only)", OFF(auto_alt_ref), -1, -1,
                 1, E | V),
    opt::integer("lag-in-frames", "Number of frames to look ahead for alternate reference frame selection",
                 OFF(lag_in_frames), -1, -1, INT_MAX, E | V),
    opt::integer("arnr-maxframes", "altref noise reduction max frame count", OFF(arnr_max_frames), -1, -1, INT_MAX,
                 E | V),
    opt::integer("arnr-strength", "altref noise reduction filter strength", OFF(arnr_strength), -1, -1, INT_MAX,
                 E | V),
    opt::integer("arnr-type", "altref noise reduction filter type", OFF(arnr_type), -1, -1, INT_MAX, E | V,
                 "arnr_type"),
    opt::constant("backward", nullptr, 1, E | V, "arnr_type"),
    opt::constant("forward", nullptr, 2, E | V, "arnr_type"),
    opt::constant("centered", nullptr, 3, E | V, "arnr_type"),
    opt::integer("deadline", "Time to spend encoding, in microseconds.", OFF(deadline), VPX_DL_GOOD_QUALITY, INT_MIN,
                 INT_MAX, E | V, "quality"),
    opt::constant("best", nullptr, VPX_DL_BEST_QUALITY, E | V, "quality"),
    opt::constant("good", nullptr, VPX_DL_GOOD_QUALITY, E | V, "quality"),
    opt::constant("realtime", nullptr, VPX_DL_REALTIME, E | V, "quality"),
    opt::flags("error-resilient", "Error resilience configuration", OFF(error_resilient), 0, INT_MIN, INT_MAX, E | V,
               "er"),
    opt::constant("default", "Improve resiliency against losses of whole frames", VPX_ERROR_RESILIENT_DEFAULT, E | V,
                  "er"),
    opt::constant("partitions",
                  "The frame partitions are independently decodable by the bool decoder, meaning that partitions can "
                  "be decoded even though earlier partitions have been lost. Note that intra predicition is still "
                  "done over the partition boundary.",
                  VPX_ERROR_RESILIENT_PARTITIONS, E | V, "er"),
    opt::integer("max-intra-rate", "Maximum I-frame bitrate (pct) 0=unlimited", OFF(max_intra_rate), -1, -1, INT_MAX,
                 E | V),
    opt::integer("speed", nullptr, OFF(cpu_used), 3, -16, 16, E | V),
    opt::integer("quality", nullptr, OFF(deadline), VPX_DL_GOOD_QUALITY, INT_MIN, INT_MAX, E | V, "quality"),
    opt::flags("vp8flags", nullptr, OFF(flags), 0, 0, UINT_MAX, E | V, "flags"),
    opt::constant("error_resilient", "enable error resilience", kFlagErrorResilient, E | V, "flags"),
    opt::constant("altref", "enable use of alternate reference frames (VP8/2-pass only)", kFlagAltRef, E | V,
                  "flags"),
    opt::integer("arnr_max_frames", "altref noise reduction max frame count", OFF(arnr_max_frames), 0, 0, 15, E | V),
    opt::integer("arnr_strength", "altref noise reduction filter strength", OFF(arnr_strength), 3, 0, 6, E | V),
    opt::integer("arnr_type", "altref noise reduction filter type", OFF(arnr_type), 3, 1, 3, E | V),
    opt::integer("rc_lookahead", "Number of frames to look ahead for alternate reference frame selection",
                 OFF(lag_in_frames), 25, 0, 25, E | V),
    opt::integer("crf", "Select the quality for constant quality mode", OFF(crf), 0, 0, 63, E | V),
    {},
};

#undef OFF

constinit const MxClass kEncoderClass = {
    .class_name = "libvpx encoder",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

constexpr int kPixFmts[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_NONE};

} // namespace

constinit MxCodec kv_libvpx_encoder = {
    .name = "libvpx",
    .long_name = "libvpx VP8",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_VP8,
    .capabilities = MX_CODEC_CAP_DELAY | MX_CODEC_CAP_AUTO_THREADS,
    .pix_fmts = kPixFmts,
    .priv_class = &kEncoderClass,
    .priv_data_size = sizeof(VpxEncContext),
    .init = EncThunks::init,
    .encode2 = EncThunks::encode,
    .close = EncThunks::close,
};

constinit MxCodec kv_libvpx_decoder = {
    .name = "libvpx",
    .long_name = "libvpx VP8",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_VP8,
    .capabilities = MX_CODEC_CAP_AUTO_THREADS,
    .priv_data_size = sizeof(VpxDecContext),
    .init = DecThunks::init,
    .decode = DecThunks::decode,
    .close = DecThunks::close,
};
