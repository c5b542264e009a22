// H.264 encoding through x264: the encoders "libx264" (planar YUV) and
// "libx264rgb" (packed RGB). The context fields and the private options are
// translated into x264's parameter record in a fixed order, so that the
// private options win over the context and x264's presets over its defaults.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/libx264_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

// Bits of the context's "flags2" that only this wrapper reads.
constexpr int kFlag2BPyramid = 0x10;
constexpr int kFlag2WPred = 0x20;
constexpr int kFlag2MixedRefs = 0x40;
constexpr int kFlag2Dct8x8 = 0x80;
constexpr int kFlag2FastPSkip = 0x100;
constexpr int kFlag2Aud = 0x200;
constexpr int kFlag2MbTree = 0x40000;
constexpr int kFlag2Psy = 0x80000;
constexpr int kFlag2Ssim = 0x100000;
constexpr int kFlag2IntraRefresh = 0x200000;

// Bits of the context's "partitions", the same values as X264_ANALYSE_*.
constexpr int kPartitionBits[] = {0x1, 0x2, 0x10, 0x20, 0x100};
// configure ORs these bits straight into analyse.inter, so a header with other values must stop
// the build rather than select the wrong partitions.
static_assert(X264_ANALYSE_I4x4 == 0x1 && X264_ANALYSE_I8x8 == 0x2 && X264_ANALYSE_PSUB16x16 == 0x10 &&
              X264_ANALYSE_PSUB8x8 == 0x20 && X264_ANALYSE_BSUB16x16 == 0x100);

// The "chroma" bit of the context's "cmp".
constexpr int kCmpChroma = 0x100;
// Lambda of one quantiser step, for coded_frame->quality.
constexpr int kQp2Lambda = 118;

// Values of the context's "me_method".
constexpr int kMeFull = 2, kMeEpzs = 5, kMeHex = 7, kMeUmh = 8, kMeTesa = 10;

// H.264 NAL unit type of supplemental enhancement information (ITU-T H.264
// table 7-1), and the SEI payload type of unregistered user data (D.1).
constexpr int kNalSei = 6;
constexpr int kSeiUserDataUnregistered = 5;

// X264Context holds just a pointer to the encoder, so this declaration is enough ahead of the
// class itself.
class X264Encoder;

// The private block: the option class, the encoder state, then the private
// option fields in the order of the option table.
struct X264Context {
    const MxClass *mx_class;
    // Can be null, which is why kv_libx264_handle tests it before asking for the handle.
    X264Encoder *impl;
    char *preset;
    char *tune;
    char *profile;
    int fastfirstpass;
    char *level;
    // Both options write this one field, so whichever is set last supplies the file name.
    char *stats; // "passlogfile" and "stats"
    // Goes through x264's text parser under the name "weightp" early in configure, so a
    // non-negative weighted_p_pred of the context or weightp below replaces it.
    char *wpredp;
    char *x264opts;
    // -1 means not set. 0 is a real value here, unlike in the context's crf, where 0 counts as not
    // set.
    float crf;
    float crf_max;
    int cqp;
    int aq_mode;
    float aq_strength;
    int psy;
    char *psy_rd;
    int rc_lookahead;
    int weightb;
    int weightp;
    int ssim;
    int intra_refresh;
    // Negative biases are legitimate, so -1 can't mark "not set" as it does for its neighbours;
    // INT_MIN does that instead.
    int b_bias;
    int b_pyramid;
    int mixed_refs;
    int dct8x8;
    int fast_pskip;
    int aud;
    int mbtree;
    char *deblock;
    float cplxblur;
    char *partitions;
    int direct_pred;
    int slice_max_size;
};

// Gives the sample layout alone. Formats of 8, 9 and 10 bits share a result, and encode adds the
// depth flag; full-range YUVJ420P also maps to I420, with its range signalled through
// vui.b_fullrange. A format added to one of the kPixFmts lists needs a case here, or it ends up as
// X264_CSP_NONE.
int x264_colorspace(int pix_fmt)
{
    switch (pix_fmt) {
    case MX_PIX_FMT_YUV420P:
    case MX_PIX_FMT_YUVJ420P:
    case MX_PIX_FMT_YUV420P9LE:
    case MX_PIX_FMT_YUV420P10LE:
        return X264_CSP_I420;
    case MX_PIX_FMT_YUV422P:
    case MX_PIX_FMT_YUV422P10LE:
        return X264_CSP_I422;
    case MX_PIX_FMT_YUV444P:
    case MX_PIX_FMT_YUV444P9LE:
    case MX_PIX_FMT_YUV444P10LE:
        return X264_CSP_I444;
    case MX_PIX_FMT_BGR24:
        return X264_CSP_BGR;
    case MX_PIX_FMT_RGB24:
        return X264_CSP_RGB;
    default:
        return X264_CSP_NONE;
    }
}

// Packed formats interleave their three components in a single plane, so encode uses this to
// choose between one plane and three.
bool is_packed_rgb(int pix_fmt)
{
    return pix_fmt == MX_PIX_FMT_BGR24 || pix_fmt == MX_PIX_FMT_RGB24;
}

// The bit depth of the linked library's samples. Builds that choose the depth
// at run time (X264_BIT_DEPTH 0) take 8-bit input unless told otherwise.
constexpr int library_bit_depth()
{
    // This one value picks both the format list in x264_init_static and the high-depth flag in
    // encode, so the advertised formats and the sample size told to x264 stay in step.
    return X264_BIT_DEPTH == 0 ? 8 : X264_BIT_DEPTH;
}

// Called by x264 with the pointer that configure stored in p_log_private, which is therefore the
// codec context.
void x264_log(void *ctx, int level, const char *fmt, va_list vl)
{
    // The order follows x264's own levels, counting up from X264_LOG_ERROR (0) to X264_LOG_DEBUG
    // (3), so entries can't be rearranged freely.
    static constexpr int kLevels[] = {MX_LOG_ERROR, MX_LOG_WARNING, MX_LOG_INFO, MX_LOG_DEBUG};
    wr::forward_log(static_cast<MxCodecContext *>(ctx), wr::map_log_level(level, X264_LOG_ERROR, kLevels), fmt, vl);
}

/**
 * The text of x264's version banner in an SEI unit of user data: after the
 * start code, the NAL header, the payload type and size and the 16-byte UUID,
 * up to the end of the payload or its terminating zero.
 */
std::string_view sei_banner(std::span<const uint8_t> nal)
{
    // Traced on 00 00 01 06 05 FF 2A: the zeros end at index 2, the skip leads to index 4, the
    // type reads as 5 and the size as 255 + 42 = 297. The UUID then starts at index 7 and the text
    // at 23, with at most 297 - 16 = 281 bytes.
    size_t i = 0;
    // Counting zeros instead of assuming a fixed number accepts start codes of three and of four
    // bytes.
    while (i < nal.size() && nal[i] == 0)
        i++;
    if (i == nal.size() || nal[i] != 1)
        return {};
    i += 2; // start code's 1, NAL header
    // SEI types and sizes are coded as a run of 0xFF bytes, each worth 255, closed by one smaller
    // byte that is added. The bounds tests end the reading at the end of the data, and pos is left
    // on the byte after the value.
    auto read_value = [&](size_t &pos) {
        long long v = 0;
        while (pos < nal.size() && nal[pos] == 0xFF)
            v += 255, pos++;
        if (pos < nal.size())
            v += nal[pos++];
        return v;
    };
    const long long type = read_value(i);
    const long long size = read_value(i);
    // A size below 16 could not hold the UUID, and would also make the subtraction of 16 below go
    // negative.
    if (type != kSeiUserDataUnregistered || size < 16 || i + 16 > nal.size())
        return {};
    i += 16;
    // The coded size may claim more bytes than the unit has, so the end is capped at the unit's
    // own end.
    const size_t end = std::min(nal.size(), i + static_cast<size_t>(size) - 16);
    std::string_view text(reinterpret_cast<const char *>(nal.data()) + i, end - i);
    // Without a zero byte, find returns npos and the whole text is kept. The view points into the
    // caller's unit and lives no longer than that.
    return text.substr(0, text.find('\0'));
}

// Passes one name and value to x264_param_parse, logging its refusal with
// the messages of the text options ("wpredp", "level", "x264opts").
int parse_text_option(MxCodecContext *ctx, x264_param_t *p, const std::string &name, const std::string &value)
{
    // A refusal comes back from here as plain -1, whereas parse_private_text reports its refusals
    // as EINVAL.
    const int ret = x264_param_parse(p, name.c_str(), value.c_str());
    if (ret == 0)
        return 0;
    // x264 tells an unknown name apart from a bad value by its return code; any other non-zero
    // code is logged as a bad value.
    if (ret == X264_PARAM_BAD_NAME)
        mx_log(ctx, MX_LOG_ERROR, "bad option '%s': '%s'\n", name.c_str(), value.c_str());
    else
        mx_log(ctx, MX_LOG_ERROR, "bad value for '%s': '%s'\n", name.c_str(), value.c_str());
    return -1;
}

/**
 * "x264opts": items separated by ':', each a name, or a name, '=' and a
 * value; a bare name (or an empty value) means "1". Names and values are
 * passed whole, whatever their length.
 */
int parse_x264opts(MxCodecContext *ctx, x264_param_t *p, std::string_view list)
{
    // For "ref=4:aud:bframes=" the passes yield ref with "4", aud with "1" and bframes with "1".
    // The loop ends after the item that has no ':' behind it, so an empty list still makes one
    // pass.
    for (;;) {
        const size_t colon = list.find(':');
        const std::string_view item = list.substr(0, colon);
        // The first '=' splits the item, so a value may contain further ones. It can't contain
        // ':', which has already ended the item.
        const size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        std::string value;
        // An item without a name, as between two colons, is not skipped: x264 is given the empty
        // name and decides.
        if (!name.empty()) {
            value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
            if (value.empty())
                value = "1";
        }
        // Parsing stops at the first refusal, but the items before it have already changed the
        // record.
        if (int ret = parse_text_option(ctx, p, name, value); ret < 0)
            return ret;
        if (colon == std::string_view::npos)
            return 0;
        list.remove_prefix(colon + 1);
    }
}

// The options whose failure is reported as a parse error with EINVAL.
int parse_private_text(MxCodecContext *ctx, x264_param_t *p, const char *name, const char *value)
{
    // An option that was not given leaves in place whatever the preset, "x264opts" or the context
    // chose.
    if (!value)
        return 0;
    if (x264_param_parse(p, name, value) < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error parsing option '%s' with value '%s'.\n", name, value);
        return MXERROR(EINVAL);
    }
    return 0;
}

// Owns the x264 handle and the parameter record. open must succeed before encode is called, since
// encode uses the handle without testing it. Copying is disabled because two copies would both
// close the same handle.
class X264Encoder {
public:
    // Zeroing the record lets the destructor run x264_param_cleanup even if open was never
    // reached.
    X264Encoder() { std::memset(&m_params, 0, sizeof(m_params)); }
    ~X264Encoder()
    {
        // The handle is null if open failed before or in x264_encoder_open. If it failed later,
        // while taking the headers, the encoder is closed here.
        if (m_enc)
            x264_encoder_close(m_enc);
        // Releases the strings that x264_param_parse allocated for this record, such as the
        // statistics file name.
        x264_param_cleanup(&m_params);
    }
    X264Encoder(const X264Encoder &) = delete;
    X264Encoder &operator=(const X264Encoder &) = delete;

    int open(MxCodecContext *ctx, X264Context &s);
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);
    x264_t *handle() const { return m_enc; }

private:
    int configure(MxCodecContext *ctx, X264Context &s);
    int take_headers(MxCodecContext *ctx);

    // Kept after opening because encode compares each frame's field order and the context's aspect
    // ratio with it, and passes it to x264_encoder_reconfig when they differ.
    x264_param_t m_params;
    x264_t *m_enc = nullptr;
    x264_picture_t m_pic{};
    std::vector<uint8_t> m_sei; // pending SEI of a global-header stream
    // Its picture type and quality hold their last values when a call brings no new ones, so it
    // has to outlive the single call.
    MxFrame m_out{};            // the context's coded_frame
};

// Fills m_params by successive overwriting, so the position of a block decides which setting wins:
// preset and tune, rate control, "level" and "x264opts", the remaining context fields, the private
// options, then the first-pass and profile adjustments. The last part sets the picture geometry
// and timing and writes the resulting choices back to the context. Any negative return makes open
// give up before an encoder exists.
int X264Encoder::configure(MxCodecContext *ctx, X264Context &s)
{
    x264_param_t *p = &m_params;
    x264_param_default(p);
    p->b_deblocking_filter = (ctx->flags & MX_CODEC_FLAG_LOOP_FILTER) != 0;
    p->rc.f_ip_factor = 1 / std::fabs(ctx->i_quant_factor);
    p->analyse.i_chroma_qp_offset = ctx->chromaoffset;
    p->rc.f_pb_factor = ctx->b_quant_factor;

    // A preset or tune rewrites much of the record at once, so whatever is meant to override it
    // has to be applied after this call. Either of the two may be null.
    if (s.preset || s.tune) {
        if (x264_param_default_preset(p, s.preset, s.tune) < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error setting preset/tune %s/%s.\n", s.preset ? s.preset : "(null)",
                   s.tune ? s.tune : "(null)");
            return MXERROR(EINVAL);
        }
    }
    if (ctx->level > 0)
        p->i_level_idc = ctx->level;

    // The logging fields are set after the preset call, which would put x264's default logger
    // back. Debug level lets all messages reach x264_log, where their levels are mapped.
    p->pf_log = x264_log;
    p->p_log_private = ctx;
    p->i_log_level = X264_LOG_DEBUG;
    p->i_csp = x264_colorspace(ctx->pix_fmt);

    if (s.wpredp && parse_text_option(ctx, p, "weightp", s.wpredp) < 0)
        return -1;

    // The context counts bits per second and x264 kilobits, so 1500999 becomes 1500. A rate of 0
    // leaves the rate control method alone.
    if (ctx->bit_rate) {
        p->rc.i_rc_method = X264_RC_ABR;
        p->rc.i_bitrate = ctx->bit_rate / 1000;
    }
    p->rc.i_vbv_buffer_size = ctx->rc_buffer_size / 1000;
    p->rc.i_vbv_max_bitrate = ctx->rc_max_rate / 1000;
    p->rc.b_stat_write = (ctx->flags & MX_CODEC_FLAG_PASS1) != 0;
    // A second pass takes its rate control from the statistics and the bit rate, so the crf and
    // quantiser settings of both the context and the private options are ignored in that case.
    if (ctx->flags & MX_CODEC_FLAG_PASS2) {
        p->rc.b_stat_read = 1;
    } else {
        // Within the context, a non-zero crf beats cqp, and either one replaces the ABR method
        // chosen above for a bit rate.
        if (ctx->crf) {
            p->rc.i_rc_method = X264_RC_CRF;
            p->rc.f_rf_constant = ctx->crf;
            p->rc.f_rf_constant_max = ctx->crf_max;
        } else if (ctx->cqp >= 0) {
            p->rc.i_rc_method = X264_RC_CQP;
            p->rc.i_qp_constant = ctx->cqp;
        }
        // The private values override those of the context, and again crf beats the constant
        // quantiser: crf 18 with qp 20 gives CRF at 18. The -1 defaults leave the method as it
        // stands.
        if (s.crf >= 0) {
            p->rc.i_rc_method = X264_RC_CRF;
            p->rc.f_rf_constant = s.crf;
        } else if (s.cqp >= 0) {
            p->rc.i_rc_method = X264_RC_CQP;
            p->rc.i_qp_constant = s.cqp;
        }
        // Tested on its own, so it also caps a crf that came from the context.
        if (s.crf_max >= 0)
            p->rc.f_rf_constant_max = s.crf_max;
    }

    // x264 reads values up to 1 as a fraction of the buffer, which the last condition guarantees:
    // 1500000 of 2000000 gives 0.75. The first condition prevents a division by zero.
    if (ctx->rc_buffer_size && ctx->rc_initial_buffer_occupancy &&
        ctx->rc_buffer_size >= ctx->rc_initial_buffer_occupancy)
        p->rc.f_vbv_buffer_init = static_cast<float>(ctx->rc_initial_buffer_occupancy) / ctx->rc_buffer_size;
    // Comes after the context's numeric level and so replaces it.
    if (s.level && parse_text_option(ctx, p, "level", s.level) < 0)
        return -1;
    // These items override the preset and the rate control above, but not what follows. "ref=4"
    // survives while the context's refs is -1 and loses to a refs of 2; fields assigned without a
    // test further down, such as i_threads and i_slice_count, are replaced in any case.
    if (s.x264opts && parse_x264opts(ctx, p, s.x264opts) < 0)
        return -1;

    if (ctx->aq_mode >= 0)
        p->rc.i_aq_mode = ctx->aq_mode;
    if (ctx->aq_strength >= 0)
        p->rc.f_aq_strength = ctx->aq_strength;
    if (ctx->psy_rd >= 0)
        p->analyse.f_psy_rd = ctx->psy_rd;
    if (ctx->psy_trellis >= 0)
        p->analyse.f_psy_trellis = ctx->psy_trellis;
    if (ctx->rc_lookahead >= 0)
        p->rc.i_lookahead = ctx->rc_lookahead;
    if (ctx->weighted_p_pred >= 0)
        p->analyse.i_weighted_pred = ctx->weighted_p_pred;
    if (ctx->complexityblur >= 0)
        p->rc.f_complexity_blur = ctx->complexityblur;
    if (ctx->directpred >= 0)
        p->analyse.i_direct_mv_pred = ctx->directpred;
    // This field and the two deblocking offsets can be negative, so 0 is the value that means "not
    // set". An explicit 0 in the context therefore can't undo a non-zero preset value.
    if (ctx->bframebias)
        p->i_bframe_bias = ctx->bframebias;
    if (ctx->deblockalpha)
        p->i_deblocking_filter_alphac0 = ctx->deblockalpha;
    if (ctx->deblockbeta)
        p->i_deblocking_filter_beta = ctx->deblockbeta;

    if (ctx->partitions) {
        // Bits are only added to those the preset enabled; a cleared bit in the context does not
        // remove a partition type.
        for (int bit : kPartitionBits)
            if (ctx->partitions & bit)
                p->analyse.inter |= static_cast<unsigned>(bit);
    }

    // Any non-zero flags2 decides all ten settings together, since a missing bit switches its
    // feature off. With 0x200 alone, access unit delimiters go on while psy, macroblock tree, the
    // 8x8 transform and the rest go off. With 0 the earlier choices stand.
    if (const int f2 = ctx->flags2) {
        p->analyse.b_ssim = f2 & kFlag2Ssim;
        p->b_intra_refresh = f2 & kFlag2IntraRefresh;
        p->i_bframe_pyramid = (f2 & kFlag2BPyramid) ? X264_B_PYRAMID_NORMAL : X264_B_PYRAMID_NONE;
        p->analyse.b_weighted_bipred = f2 & kFlag2WPred;
        p->analyse.b_mixed_references = f2 & kFlag2MixedRefs;
        p->analyse.b_transform_8x8 = f2 & kFlag2Dct8x8;
        p->analyse.b_fast_pskip = f2 & kFlag2FastPSkip;
        p->b_aud = f2 & kFlag2Aud;
        p->analyse.b_psy = f2 & kFlag2Psy;
        p->rc.b_mb_tree = (f2 & kFlag2MbTree) ? 1 : 0;
    }

    // Values not listed, including the default of -1, keep the method chosen by the preset or
    // "x264opts".
    switch (ctx->me_method) {
    case kMeFull: p->analyse.i_me_method = X264_ME_ESA; break;
    case kMeEpzs: p->analyse.i_me_method = X264_ME_DIA; break;
    case kMeHex: p->analyse.i_me_method = X264_ME_HEX; break;
    case kMeUmh: p->analyse.i_me_method = X264_ME_UMH; break;
    case kMeTesa: p->analyse.i_me_method = X264_ME_TESA; break;
    default: break;
    }

    // From here on -1, the default from kX264Defaults, means "keep x264's choice", while 0 is a
    // real setting: max_b_frames of 0 turns B-frames off.
    if (ctx->gop_size >= 0)
        p->i_keyint_max = ctx->gop_size;
    if (ctx->max_b_frames >= 0)
        p->i_bframe = ctx->max_b_frames;
    if (ctx->scenechange_threshold >= 0)
        p->i_scenecut_threshold = ctx->scenechange_threshold;
    if (ctx->qmin >= 0)
        p->rc.i_qp_min = ctx->qmin;
    if (ctx->qmax >= 0)
        p->rc.i_qp_max = ctx->qmax;
    if (ctx->max_qdiff >= 0)
        p->rc.i_qp_step = ctx->max_qdiff;
    if (ctx->qblur >= 0)
        p->rc.f_qblur = ctx->qblur;
    if (ctx->qcompress >= 0)
        p->rc.f_qcompress = ctx->qcompress;
    if (ctx->refs >= 0)
        p->i_frame_reference = ctx->refs;
    if (ctx->trellis >= 0)
        p->analyse.i_trellis = ctx->trellis;
    if (ctx->me_range >= 0)
        p->analyse.i_me_range = ctx->me_range;
    if (ctx->noise_reduction >= 0)
        p->analyse.i_noise_reduction = ctx->noise_reduction;
    if (ctx->me_subpel_quality >= 0)
        p->analyse.i_subpel_refine = ctx->me_subpel_quality;
    if (ctx->b_frame_strategy >= 0)
        p->i_bframe_adaptive = ctx->b_frame_strategy;
    if (ctx->keyint_min >= 0)
        p->i_keyint_min = ctx->keyint_min;
    // A coder type of 1 selects CABAC; 0 or any other non-negative value selects CAVLC.
    if (ctx->coder_type >= 0)
        p->b_cabac = ctx->coder_type == 1;
    if (ctx->me_cmp >= 0)
        p->analyse.b_chroma_me = (ctx->me_cmp & kCmpChroma) != 0;

    // The private options come last, so that they win.
    if (s.aq_mode >= 0)
        p->rc.i_aq_mode = s.aq_mode;
    if (s.aq_strength >= 0)
        p->rc.f_aq_strength = s.aq_strength;
    // One text can carry two numbers: "1.0:0.15" sets both the psy-rd strength and the psy-trellis
    // strength, replacing the context's values for each.
    if (int ret = parse_private_text(ctx, p, "psy-rd", s.psy_rd); ret < 0)
        return ret;
    if (int ret = parse_private_text(ctx, p, "deblock", s.deblock); ret < 0)
        return ret;
    if (int ret = parse_private_text(ctx, p, "partitions", s.partitions); ret < 0)
        return ret;
    if (int ret = parse_private_text(ctx, p, "stats", s.stats); ret < 0)
        return ret;
    if (s.psy >= 0)
        p->analyse.b_psy = s.psy;
    if (s.rc_lookahead >= 0)
        p->rc.i_lookahead = s.rc_lookahead;
    if (s.weightp >= 0)
        p->analyse.i_weighted_pred = s.weightp;
    if (s.weightb >= 0)
        p->analyse.b_weighted_bipred = s.weightb;
    if (s.cplxblur >= 0)
        p->rc.f_complexity_blur = s.cplxblur;
    if (s.ssim >= 0)
        p->analyse.b_ssim = s.ssim;
    if (s.intra_refresh >= 0)
        p->b_intra_refresh = s.intra_refresh;
    if (s.b_bias != INT_MIN)
        p->i_bframe_bias = s.b_bias;
    if (s.b_pyramid >= 0)
        p->i_bframe_pyramid = s.b_pyramid;
    if (s.mixed_refs >= 0)
        p->analyse.b_mixed_references = s.mixed_refs;
    if (s.dct8x8 >= 0)
        p->analyse.b_transform_8x8 = s.dct8x8;
    if (s.fast_pskip >= 0)
        p->analyse.b_fast_pskip = s.fast_pskip;
    if (s.aud >= 0)
        p->b_aud = s.aud;
    if (s.mbtree >= 0)
        p->rc.b_mb_tree = s.mbtree;
    if (s.direct_pred >= 0)
        p->analyse.i_direct_mv_pred = s.direct_pred;
    if (s.slice_max_size >= 0)
        p->i_slice_max_size = s.slice_max_size;

    // x264 acts on this only when statistics are written and not read, so the pass flags must be
    // set by now. It also has to follow the individual options, because it lowers the ones a first
    // pass does not need.
    if (s.fastfirstpass)
        x264_param_apply_fastfirstpass(p);
    // The profile comes after the coding tools are chosen, since it restricts them to what the
    // profile permits; a tool enabled below this point would escape the restriction. It also needs
    // i_csp, because not every profile allows every chroma format.
    if (s.profile && x264_param_apply_profile(p, s.profile) < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error setting profile %s.\n", s.profile);
        return MXERROR(EINVAL);
    }

    p->i_width = ctx->width;
    p->i_height = ctx->height;
    mx_reduce(&p->vui.i_sar_width, &p->vui.i_sar_height, ctx->sample_aspect_ratio.num, ctx->sample_aspect_ratio.den,
              4096);
    // The frame rate is the inverse of the time base: 1/25 gives 25/1 frames per second and a time
    // base of 1/25. This is why encode can pass frame->pts on unscaled.
    p->i_fps_num = p->i_timebase_den = ctx->time_base.den;
    p->i_fps_den = p->i_timebase_num = ctx->time_base.num;
    p->analyse.b_psnr = (ctx->flags & MX_CODEC_FLAG_PSNR) != 0;
    // A count of 0, the codec's default, asks x264 to choose the number of threads itself.
    p->i_threads = ctx->thread_count;
    // A thread type of 0 leaves the preset's or tune's choice between sliced and frame threads.
    if (ctx->thread_type)
        p->b_sliced_threads = ctx->thread_type == MX_THREAD_SLICE;
    p->b_interlaced = (ctx->flags & MX_CODEC_FLAG_INTERLACED_DCT) != 0;
    p->i_slice_count = ctx->slices;
    p->vui.b_fullrange = ctx->pix_fmt == MX_PIX_FMT_YUVJ420P;
    // With global headers the parameter sets travel in the extradata that take_headers builds, so
    // they are not repeated in the stream at each keyframe.
    if (ctx->flags & MX_CODEC_FLAG_GLOBAL_HEADER)
        p->b_repeat_headers = 0;

    // What the caller learns of the choices made.
    ctx->has_b_frames = p->i_bframe ? (p->i_bframe_pyramid ? 2 : 1) : 0;
    // The -1 that meant "x264's choice" has served its purpose by now and would be no usable count
    // for the caller.
    if (ctx->max_b_frames < 0)
        ctx->max_b_frames = 0;
    // Converted back from kilobits, so the caller sees the rounded rate: 1500999 going in comes
    // back as 1500000.
    ctx->bit_rate = p->rc.i_bitrate * 1000;
    ctx->crf = p->rc.f_rf_constant;
    return 0;
}

// Splits the stream headers in two: the units other than SEI are joined into the context's
// extradata, while an SEI unit is set aside in m_sei for encode to put before its first output.
// Works only after x264_encoder_open has succeeded.
int X264Encoder::take_headers(MxCodecContext *ctx)
{
    x264_nal_t *nal = nullptr;
    int nnal = 0;
    if (x264_encoder_headers(m_enc, &nal, &nnal) < 0 || nnal < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error getting the stream headers.\n");
        return -1;
    }
    size_t size = 0;
    // The first pass adds up exactly the units that the second one copies. Both must skip the same
    // type, or the copy would not fit the allocation.
    for (int i = 0; i < nnal; i++)
        if (nal[i].i_type != kNalSei)
            size += static_cast<size_t>(nal[i].i_payload);
    // The zeroed padding lies beyond the size reported in extradata_size.
    auto *extradata = static_cast<uint8_t *>(mx_mallocz(size + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata)
        return MXERROR(ENOMEM);
    uint8_t *out = extradata;
    for (int i = 0; i < nnal; i++) {
        std::span<const uint8_t> unit(nal[i].p_payload, static_cast<size_t>(nal[i].i_payload));
        if (nal[i].i_type == kNalSei) {
            // The view returned by sei_banner need not end in a zero byte, which "%s" requires,
            // hence the copy into a string.
            const std::string banner(sei_banner(unit));
            mx_log(ctx, MX_LOG_INFO, "%s\n", banner.c_str());
            // The bytes are copied because the payload belongs to x264 and later calls reuse its
            // memory. If there were several SEI units, the last would replace the others.
            m_sei.assign(unit.begin(), unit.end());
            continue;
        }
        std::memcpy(out, unit.data(), unit.size());
        out += unit.size();
    }
    // The old extradata is released only once the new block is complete, so a failure above leaves
    // the context as it was.
    mx_free(ctx->extradata);
    ctx->extradata = extradata;
    ctx->extradata_size = static_cast<int>(size);
    return 0;
}

// Runs configure, opens the encoder and, for global headers, collects them. The coded frame is
// attached only when all of this has succeeded; after a failure the destructor releases whatever
// was created.
int X264Encoder::open(MxCodecContext *ctx, X264Context &s)
{
    if (int ret = configure(ctx, s); ret < 0)
        return ret;
    m_enc = x264_encoder_open(&m_params);
    if (!m_enc)
        return -1;
    if (ctx->flags & MX_CODEC_FLAG_GLOBAL_HEADER) {
        if (int ret = take_headers(ctx); ret < 0)
            return ret;
    }
    wr::attach_coded_frame(ctx, &m_out);
    return 0;
}

// Feeds one frame, or drains the encoder when frame is null. A return of 0 with *got_packet at 0
// is normal: x264 holds pictures back for lookahead and reordering, so the packet produced may
// belong to an earlier frame.
int X264Encoder::encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    const int nb_planes = is_packed_rgb(ctx->pix_fmt) ? 1 : 3;
    // Reset on each call, so that no type, timestamp or plane of the previous frame carries over.
    x264_picture_init(&m_pic);
    m_pic.img.i_csp = m_params.i_csp;
    // Tells x264 that each sample takes two bytes in memory.
    if (library_bit_depth() > 8)
        m_pic.img.i_csp |= X264_CSP_HIGH_DEPTH;
    m_pic.img.i_plane = nb_planes;

    if (frame) {
        if (int ret = wr::check_video_frame(ctx, frame, nb_planes); ret < 0)
            return ret;
        // Only pointers and strides are handed over here; x264 makes its own copy of the picture
        // during x264_encoder_encode.
        for (int i = 0; i < nb_planes; i++) {
            m_pic.img.plane[i] = frame->data[i];
            m_pic.img.i_stride[i] = frame->linesize[i];
        }
        m_pic.i_pts = frame->pts;
        switch (frame->pict_type) {
        case MX_PICTURE_TYPE_I: m_pic.i_type = X264_TYPE_KEYFRAME; break;
        case MX_PICTURE_TYPE_P: m_pic.i_type = X264_TYPE_P; break;
        case MX_PICTURE_TYPE_B: m_pic.i_type = X264_TYPE_B; break;
        default: m_pic.i_type = X264_TYPE_AUTO; break;
        }
        // The stored value is updated along with the reconfiguration, so x264 is disturbed only
        // when the field order changes and not for each frame.
        if (m_params.b_tff != frame->top_field_first) {
            m_params.b_tff = frame->top_field_first;
            x264_encoder_reconfig(m_enc, &m_params);
        }
        // The same scheme as for the field order: after the update the record equals the context's
        // ratio, and nothing more happens until the context changes again.
        if (m_params.vui.i_sar_width != ctx->sample_aspect_ratio.num ||
            m_params.vui.i_sar_height != ctx->sample_aspect_ratio.den) {
            m_params.vui.i_sar_width = ctx->sample_aspect_ratio.num;
            m_params.vui.i_sar_height = ctx->sample_aspect_ratio.den;
            x264_encoder_reconfig(m_enc, &m_params);
        }
    }

    x264_picture_t pic_out{};
    x264_nal_t *nal = nullptr;
    int nnal = 0;
    bool got = false;
    // With a frame the body runs exactly once. While draining it repeats as long as x264 returns
    // nothing but still holds delayed pictures, so that an empty result then means the encoder has
    // run dry.
    do {
        if (x264_encoder_encode(m_enc, &nal, &nnal, frame ? &m_pic : nullptr, &pic_out) < 0)
            return -1;
        if (nnal > 0) {
            // x264 lays the payloads of one call's NAL units out back to
            // back: they are one unit after the pending SEI.
            size_t payload = 0;
            for (int i = 0; i < nnal; i++)
                payload += static_cast<size_t>(nal[i].i_payload);
            // Payloads of 30, 12 and 4000 bytes become one unit of 4042 bytes starting at the
            // first payload. The SEI goes first and is an empty unit once it has been sent.
            const wr::Unit units[2] = {m_sei, {nal[0].p_payload, payload}};
            if (wr::output_units(ctx, pkt, units) < 0)
                return -1;
            // Cleared only after the output succeeded, so the SEI goes into the first packet and
            // is not repeated.
            m_sei.clear();
            got = true;
        }
    } while (!got && !frame && x264_encoder_delayed_frames(m_enc) > 0);

    // The timestamps come from the picture x264 returned, not from the frame passed in. They are
    // stored even when no packet came out and mean something only if *got_packet is set.
    pkt->pts = pic_out.i_pts;
    pkt->dts = pic_out.i_dts;
    switch (pic_out.i_type) {
    case X264_TYPE_IDR:
    case X264_TYPE_I: m_out.pict_type = MX_PICTURE_TYPE_I; break;
    case X264_TYPE_P: m_out.pict_type = MX_PICTURE_TYPE_P; break;
    case X264_TYPE_B:
    case X264_TYPE_BREF: m_out.pict_type = MX_PICTURE_TYPE_B; break;
    default: break;
    }
    // x264's own flag is used instead of the picture type because the two can differ: with intra
    // refresh, a recovery point counts as a keyframe without being an IDR picture.
    if (pic_out.b_keyframe)
        pkt->flags |= MX_PKT_FLAG_KEY;
    m_out.key_frame = pic_out.b_keyframe;
    // x264 leaves i_qpplus1 at 0 for pictures it returns while draining: the
    // quality of the picture before stays rather than becoming negative.
    if (got && pic_out.i_qpplus1 > 0)
        m_out.quality = (pic_out.i_qpplus1 - 1) * kQp2Lambda;
    *got_packet = got;
    return 0;
}

using Thunks = wr::Thunks<X264Context, X264Encoder>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int V = MX_OPT_FLAG_VIDEO_PARAM;

// An offset carries no type, so the kind of each table row must agree with its field: string with
// char *, integer with int, real with float.
#define OFF(field) static_cast<int>(offsetof(X264Context, field))

// The numeric defaults of -1, and INT_MIN for "b-bias", are the "not set" marks that configure
// tests for; a changed default would override the context each time. Named constants belong to the
// option that shares their last argument, and the empty entry ends the table.
const MxOption kOptions[] = {
    [] {
        // Built in a lambda so that a default text can be filled in. The other text options get
        // none here, and configure skips those that are null.
        MxOption o = opt::string("preset", "Set the encoding preset (cf. x264 --fullhelp)", OFF(preset), E | V);
        o.default_val.str = "medium";
        return o;
    }(),
    opt::string("tune", "Tune the encoding params (cf. x264 --fullhelp)", OFF(tune), E | V),
    opt::string("profile", "Set profile restrictions (cf. x264 --fullhelp) ", OFF(profile), E | V),
    opt::integer("fastfirstpass", "Use fast settings when encoding first pass", OFF(fastfirstpass), 1, 0, 1, E | V),
    opt::string("level", "Specify level (as defined by Annex A)", OFF(level), E | V),
    opt::string("passlogfile", "Filename for 2 pass stats", OFF(stats), E | V),
    opt::string("wpredp", "Weighted prediction for P-frames", OFF(wpredp), E | V),
    opt::string("x264opts", "x264 options", OFF(x264opts), E | V),
    opt::real("crf", "Select the quality for constant quality mode", OFF(crf), -1, -1, FLT_MAX, E | V),
    opt::real("crf_max", "In CRF mode, prevents VBV from lowering quality beyond this point.", OFF(crf_max), -1, -1,
              FLT_MAX, E | V),
    opt::integer("qp", "Constant quantization parameter rate control method", OFF(cqp), -1, -1, INT_MAX, E | V),
    opt::integer("aq-mode", "AQ method", OFF(aq_mode), -1, -1, INT_MAX, E | V, "aq_mode"),
    opt::constant("none", nullptr, 0, E | V, "aq_mode"),
    opt::constant("variance", "Variance AQ (complexity mask)", 1, E | V, "aq_mode"),
    opt::constant("autovariance", "Auto-variance AQ (experimental)", 2, E | V, "aq_mode"),
    opt::real("aq-strength", "AQ strength. Reduces blocking and blurring in flat and textured areas.",
              OFF(aq_strength), -1, -1, FLT_MAX, E | V),
    opt::integer("psy", "Use psychovisual optimizations.", OFF(psy), -1, -1, 1, E | V),
    opt::string("psy-rd", "Strength of psychovisual optimization, in <psy-rd>:<psy-trellis> format.", OFF(psy_rd),
                E | V),
    opt::integer("rc-lookahead", "Number of frames to look ahead for frametype and ratecontrol", OFF(rc_lookahead),
                 -1, -1, INT_MAX, E | V),
    opt::integer("weightb", "Weighted prediction for B-frames.", OFF(weightb), -1, -1, 1, E | V),
    opt::integer("weightp", "Weighted prediction analysis method.", OFF(weightp), -1, -1, INT_MAX, E | V, "weightp"),
    opt::constant("none", nullptr, 0, E | V, "weightp"),
    opt::constant("simple", nullptr, 1, E | V, "weightp"),
    opt::constant("smart", nullptr, 2, E | V, "weightp"),
    opt::integer("ssim", "Calculate and print SSIM stats.", OFF(ssim), -1, -1, 1, E | V),
    opt::integer("intra-refresh", "Use Periodic Intra Refresh instead of IDR frames.", OFF(intra_refresh), -1, -1, 1,
                 E | V),
    opt::integer("b-bias", "Influences how often B-frames are used", OFF(b_bias), INT_MIN, INT_MIN, INT_MAX, E | V),
    opt::integer("b-pyramid", "Keep some B-frames as references.", OFF(b_pyramid), -1, -1, INT_MAX, E | V,
                 "b_pyramid"),
    opt::constant("none", nullptr, 0, E | V, "b_pyramid"),
    opt::constant("strict", "Strictly hierarchical pyramid", 1, E | V, "b_pyramid"),
    opt::constant("normal", "Non-strict (not Blu-ray compatible)", 2, E | V, "b_pyramid"),
    opt::integer("mixed-refs", "One reference per partition, as opposed to one reference per macroblock",
                 OFF(mixed_refs), -1, -1, 1, E | V),
    opt::integer("8x8dct", "High profile 8x8 transform.", OFF(dct8x8), -1, -1, 1, E | V),
    opt::integer("fast-pskip", nullptr, OFF(fast_pskip), -1, -1, 1, E | V),
    opt::integer("aud", "Use access unit delimiters.", OFF(aud), -1, -1, 1, E | V),
    opt::integer("mbtree", "Use macroblock tree ratecontrol.", OFF(mbtree), -1, -1, 1, E | V),
    opt::string("deblock", "Loop filter parameters, in <alpha:beta> form.", OFF(deblock), E | V),
    opt::real("cplxblur", "Reduce fluctuations in QP (before curve compression)", OFF(cplxblur), -1, -1, FLT_MAX,
              E | V),
    opt::string("partitions",
                "A comma-separated list of partitions to consider. Possible values: p8x8, p4x4, b8x8, i8x8, i4x4, "
                "none, all",
                OFF(partitions), E | V),
    opt::integer("direct-pred", "Direct MV prediction mode", OFF(direct_pred), -1, -1, INT_MAX, E | V, "direct-pred"),
    opt::constant("none", nullptr, 0, E | V, "direct-pred"),
    opt::constant("spatial", nullptr, 1, E | V, "direct-pred"),
    opt::constant("temporal", nullptr, 2, E | V, "direct-pred"),
    opt::constant("auto", nullptr, 3, E | V, "direct-pred"),
    opt::integer("slice-max-size", "Limit the size of each slice in bytes", OFF(slice_max_size), -1, -1, INT_MAX,
                 E | V),
    opt::string("stats", "Filename for 2 pass stats", OFF(stats), E | V),
    {},
};

#undef OFF

constinit const MxClass kX264Class = {
    .class_name = "libx264",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

// Shares the option table with the YUV class, so a change to an option affects both encoders.
constinit const MxClass kX264RgbClass = {
    .class_name = "libx264rgb",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

// A value of -1 leaves x264's own default.
constexpr MxCodecDefault kX264Defaults[] = {
    {"b", "0"},       {"bf", "-1"},          {"flags2", "0"},  {"g", "-1"},          {"qmin", "-1"},
    {"qmax", "-1"},   {"qdiff", "-1"},       {"qblur", "-1"},  {"qcomp", "-1"},      {"rc_lookahead", "-1"},
    {"refs", "-1"},   {"sc_threshold", "-1"}, {"trellis", "-1"}, {"nr", "-1"},       {"me_range", "-1"},
    {"me_method", "-1"}, {"subq", "-1"},     {"b_strategy", "-1"}, {"keyint_min", "-1"}, {"coder", "-1"},
    {"cmp", "-1"},    {"threads", "0"},      {"thread_type", "0"}, {nullptr, nullptr},
};

// Each of these lists ends with MX_PIX_FMT_NONE, and each format in them has a case in
// x264_colorspace.
constexpr int kPixFmts8bit[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUVJ420P, MX_PIX_FMT_YUV422P, MX_PIX_FMT_YUV444P,
                                MX_PIX_FMT_NONE};
constexpr int kPixFmts9bit[] = {MX_PIX_FMT_YUV420P9LE, MX_PIX_FMT_YUV444P9LE, MX_PIX_FMT_NONE};
constexpr int kPixFmts10bit[] = {MX_PIX_FMT_YUV420P10LE, MX_PIX_FMT_YUV422P10LE, MX_PIX_FMT_YUV444P10LE,
                                 MX_PIX_FMT_NONE};
constexpr int kPixFmtsRgb[] = {MX_PIX_FMT_BGR24, MX_PIX_FMT_RGB24, MX_PIX_FMT_NONE};

// The list of input formats depends on the linked library's depth, so it is filled in here and
// kv_libx264_encoder can't be const. A depth other than 9 or 10 gets the 8-bit list.
void x264_init_static(MxCodec *codec)
{
    switch (library_bit_depth()) {
    case 9: codec->pix_fmts = kPixFmts9bit; break;
    case 10: codec->pix_fmts = kPixFmts10bit; break;
    default: codec->pix_fmts = kPixFmts8bit; break;
    }
}

} // namespace

// Returns null while there is no private block or no encoder object, and also when the encoder
// itself was not opened. The handle still belongs to X264Encoder, whose destructor closes it, so a
// caller must not close it.
extern "C" x264_t *kv_libx264_handle(MxCodecContext *ctx)
{
    auto *s = static_cast<X264Context *>(ctx->priv_data);
    return s && s->impl ? s->impl->handle() : nullptr;
}

// The delay capability matches encode's draining with a null frame. No pix_fmts appear here
// because x264_init_static supplies them.
constinit MxCodec kv_libx264_encoder = {
    .name = "libx264",
    .long_name = "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_H264,
    .capabilities = MX_CODEC_CAP_DELAY | MX_CODEC_CAP_AUTO_THREADS,
    .priv_class = &kX264Class,
    .priv_data_size = sizeof(X264Context),
    .defaults = kX264Defaults,
    .init_static_data = x264_init_static,
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};

// Uses the same context, defaults and thunks as the YUV encoder; encode tells the two apart by
// pixel format alone. Its format list is fixed, so it needs no init_static_data.
constinit MxCodec kv_libx264rgb_encoder = {
    .name = "libx264rgb",
    .long_name = "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 RGB",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_H264,
    .capabilities = MX_CODEC_CAP_DELAY,
    .pix_fmts = kPixFmtsRgb,
    .priv_class = &kX264RgbClass,
    .priv_data_size = sizeof(X264Context),
    .defaults = kX264Defaults,
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};
