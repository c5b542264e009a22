// MPEG-4 part 2 encoding through xvidcore: the encoder "libxvid", with its
// own first-pass plugin that writes the two-pass log and a temporary file
// that hands the second pass's statistics to xvidcore's two-pass plugin.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <xvid.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"

namespace {

namespace wr = kv::wrapper;

// The xvidcore interface version the records are filled for (1.3.3).
constexpr int kXvidVersion = 0x10303;

constexpr int kQp2Lambda = 118;
constexpr int kLogBufferSize = 1024;

// Values of the context's "me_method" and "mbd".
constexpr int kMeFull = 2, kMeLog = 3, kMePhods = 4, kMeEpzs = 5, kMeX1 = 6;
constexpr int kMbdBits = 1, kMbdRd = 2;

// MPEG-4 visual start code of a VOP (ISO/IEC 14496-2 table 6-3).
constexpr uint8_t kVopStartCode[4] = {0x00, 0x00, 0x01, 0xB6};

class XvidEncoder;

struct XvidContext {
    const MxClass *mx_class;
    XvidEncoder *impl;
};

// The two log buffers of the first pass: the plugin writes into the current
// one; after each picture they change places.
struct PassLog {
    char buffers[2][kLogBufferSize];
    int current = 0;
    char *now() { return buffers[current]; }
    void append(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char *buf = now();
        const size_t used = std::strlen(buf);
        va_list vl;
        va_start(vl, fmt);
        std::vsnprintf(buf + used, kLogBufferSize - used, fmt, vl);
        va_end(vl);
    }
};

// The first-pass plugin: constant quantiser 2, cheap analysis, one line of
// statistics per picture.
int first_pass_plugin(void *handle, int opt, void *param1, void *param2)
{
    switch (opt) {
    case XVID_PLG_INFO:
    case XVID_PLG_FRAME:
        return 0;
    case XVID_PLG_CREATE: {
        auto *create = static_cast<xvid_plg_create_t *>(param1);
        auto *log = static_cast<PassLog *>(create->param);
        log->append("# korvid 2-pass log file, using xvid codec\n");
        log->append("# Do not modify. libxvidcore version: %d.%d.%d\n\n", 1, 3, 3);
        *static_cast<void **>(param2) = log;
        return 0;
    }
    case XVID_PLG_DESTROY:
        return 0;
    case XVID_PLG_BEFORE: {
        auto *data = static_cast<xvid_plg_data_t *>(param1);
        if (data->zone && data->zone->mode == XVID_ZONE_QUANT)
            return 0;
        data->quant = 2;
        data->vol_flags &= ~0x8;
        data->vop_flags &= ~0x118C;
        data->motion_flags &= ~0x3401;
        data->motion_flags |= 0x1E000000;
        return 0;
    }
    case XVID_PLG_AFTER: {
        auto *log = static_cast<PassLog *>(handle);
        auto *data = static_cast<xvid_plg_data_t *>(param1);
        if (data->type >= 1 && data->type <= 4)
            log->append("%c %d %d %d %d %d %d\n", "ipbs"[data->type - 1], data->quant, data->stats.kblks,
                        data->stats.mblks, data->stats.ublks, data->stats.length, data->stats.hlength);
        return 0;
    }
    default:
        return XVID_ERR_FAIL;
    }
}

class XvidEncoder {
public:
    XvidEncoder() = default;
    ~XvidEncoder()
    {
        if (m_handle)
            xvid_encore(m_handle, XVID_ENC_DESTROY, nullptr, nullptr);
        if (!m_twopass_file.empty())
            std::filesystem::remove(m_twopass_file);
        if (m_ctx)
            mx_freep(&m_ctx->stats_out);
    }
    XvidEncoder(const XvidEncoder &) = delete;
    XvidEncoder &operator=(const XvidEncoder &) = delete;

    int open(MxCodecContext *ctx, XvidContext &s);
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);

private:
    int write_stats_file(MxCodecContext *ctx);
    void fill_frame(MxCodecContext *ctx, xvid_enc_frame_t &f, const MxFrame *frame);
    int take_vol(MxCodecContext *ctx, xvid_enc_create_t create);

    MxCodecContext *m_ctx = nullptr;
    void *m_handle = nullptr;
    int m_vop_flags = 0, m_vol_flags = 0, m_motion_flags = 0;
    bool m_qscale = false;
    bool m_quicktime = false;
    std::unique_ptr<PassLog> m_log;
    std::string m_twopass_file;
    uint8_t m_intra_matrix[64]{}, m_inter_matrix[64]{};
    bool m_has_intra = false, m_has_inter = false;
    // B-frames keep pictures inside the library: they come out through
    // calls without input at the end, timed after the last input picture.
    int64_t m_last_pts = MX_NOPTS_VALUE;
    bool m_flushed = false;
    MxFrame m_out{}; // the context's coded_frame
};

int XvidEncoder::write_stats_file(MxCodecContext *ctx)
{
    std::string path = (std::filesystem::temp_directory_path() / "xvidff.XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Cannot write 2-pass pipe\n");
        return -1;
    }
    m_twopass_file = path;
    if (!ctx->stats_in) {
        close(fd);
        mx_log(ctx, MX_LOG_ERROR, "Xvid: No 2-pass information loaded for second pass\n");
        return -1;
    }
    const size_t len = std::strlen(ctx->stats_in);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, ctx->stats_in + done, len - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool closed = close(fd) == 0;
    if (done != len || !closed) {
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Cannot write to 2-pass pipe\n");
        return -1;
    }
    return 0;
}

void XvidEncoder::fill_frame(MxCodecContext *ctx, xvid_enc_frame_t &f, const MxFrame *frame)
{
    f.version = kXvidVersion;
    // Without a picture the library hands out the ones it holds.
    f.input.csp = frame ? XVID_CSP_PLANAR : XVID_CSP_NULL;
    for (int i = 0; frame && i < 4; i++) {
        f.input.plane[i] = frame->data[i];
        f.input.stride[i] = frame->linesize[i];
    }
    f.vol_flags = m_vol_flags;
    f.vop_flags = m_vop_flags;
    f.motion = m_motion_flags;
    switch (frame ? frame->pict_type : MX_PICTURE_TYPE_NONE) {
    case MX_PICTURE_TYPE_I: f.type = XVID_TYPE_IVOP; break;
    case MX_PICTURE_TYPE_P: f.type = XVID_TYPE_PVOP; break;
    case MX_PICTURE_TYPE_B: f.type = XVID_TYPE_BVOP; break;
    default: f.type = XVID_TYPE_AUTO; break;
    }
    // An unset aspect ratio is square pixels.
    f.par = XVID_PAR_EXT;
    f.par_width = ctx->sample_aspect_ratio.num ? ctx->sample_aspect_ratio.num : 1;
    f.par_height = ctx->sample_aspect_ratio.num ? ctx->sample_aspect_ratio.den : 1;
    f.quant = m_qscale && frame ? frame->quality / kQp2Lambda : 0;
    f.quant_intra_matrix = m_has_intra ? m_intra_matrix : nullptr;
    f.quant_inter_matrix = m_has_inter ? m_inter_matrix : nullptr;
}

/**
 * Streams in a container with global headers need the VOL before the first
 * packet: a second encoder with the same settings codes one grey picture
 * and its headers, everything before the first VOP, become extradata.
 */
int XvidEncoder::take_vol(MxCodecContext *ctx, xvid_enc_create_t create)
{
    create.plugins = nullptr;
    create.num_plugins = 0;
    create.num_threads = 0;
    if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0 || !create.handle) {
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Could not create encoder reference\n");
        return -1;
    }
    const int w = ctx->width, h = ctx->height;
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    MxFrame pic{};
    pic.data[0] = grey.data();
    pic.data[1] = grey.data() + static_cast<size_t>(w) * h;
    pic.data[2] = pic.data[1] + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    pic.linesize[0] = w;
    pic.linesize[1] = pic.linesize[2] = (w + 1) / 2;
    pic.pict_type = MX_PICTURE_TYPE_I;
    xvid_enc_frame_t f{};
    fill_frame(ctx, f, &pic);
    f.quant = 4;
    std::vector<uint8_t> out(static_cast<size_t>((w + 15) / 16) * ((h + 15) / 16) * 3000 + 16384);
    f.bitstream = out.data();
    f.length = static_cast<int>(out.size());
    xvid_enc_stats_t stats{};
    stats.version = kXvidVersion;
    const int size = xvid_encore(create.handle, XVID_ENC_ENCODE, &f, &stats);
    xvid_encore(create.handle, XVID_ENC_DESTROY, nullptr, nullptr);
    int vol = -1;
    for (int i = 0; i + 4 <= size; i++)
        if (std::memcmp(out.data() + i, kVopStartCode, 4) == 0) {
            vol = i;
            break;
        }
    if (vol <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Could not create encoder reference\n");
        return -1;
    }
    ctx->extradata = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(vol) + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata)
        return MXERROR(ENOMEM);
    std::memcpy(ctx->extradata, out.data(), static_cast<size_t>(vol));
    ctx->extradata_size = vol;
    return 0;
}

int XvidEncoder::open(MxCodecContext *ctx, XvidContext &)
{
    m_ctx = ctx;
    const int flags = static_cast<int>(ctx->flags);

    m_vop_flags = XVID_VOP_HALFPEL;
    if (flags & MX_CODEC_FLAG_4MV)
        m_vop_flags |= XVID_VOP_INTER4V;
    if (ctx->trellis)
        m_vop_flags |= XVID_VOP_TRELLISQUANT;
    if (flags & MX_CODEC_FLAG_AC_PRED)
        m_vop_flags |= XVID_VOP_HQACPRED;
    if (flags & MX_CODEC_FLAG_GRAY)
        m_vop_flags |= XVID_VOP_GREYSCALE;

    switch (ctx->me_method) {
    case kMeFull: m_motion_flags = 0x3C53; break;
    case kMeEpzs: m_motion_flags = 0x3053; break;
    case kMeLog:
    case kMePhods:
    case kMeX1: m_motion_flags = 0x11; break;
    default: m_motion_flags = 0; break;
    }
    if (ctx->mb_decision == kMbdRd) {
        m_vop_flags |= 0x100;
        m_motion_flags |= 0xE8000;
    }
    if (ctx->mb_decision == kMbdRd || ctx->mb_decision == kMbdBits) {
        if (!(m_vop_flags & 0x100))
            m_vop_flags |= 0x1000;
        m_motion_flags |= 0x14000;
    }
    if (flags & MX_CODEC_FLAG_GMC) {
        m_motion_flags |= 0x200;
        m_vol_flags = XVID_VOL_GMC;
    } else {
        m_vol_flags = 0;
    }
    if (flags & MX_CODEC_FLAG_QPEL) {
        m_vol_flags |= XVID_VOL_QUARTERPEL;
        m_motion_flags |= 0x80;
        if (m_vop_flags & XVID_VOP_INTER4V)
            m_motion_flags |= 0x100;
    }

    xvid_gbl_init_t init{};
    init.version = kXvidVersion;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);

    xvid_enc_create_t create{};
    create.version = kXvidVersion;
    create.width = ctx->width;
    create.height = ctx->height;
    create.num_threads = ctx->thread_count;

    xvid_enc_plugin_t plugins[3]{};
    int nplugins = 0;
    xvid_plugin_single_t single{};
    xvid_plugin_2pass2_t pass2{};
    if (flags & MX_CODEC_FLAG_PASS1) {
        try {
            m_log = std::make_unique<PassLog>();
        } catch (const std::bad_alloc &) {
            mx_log(ctx, MX_LOG_ERROR, "Xvid: Cannot allocate 2-pass log buffers\n");
            return -1;
        }
        std::memset(m_log->buffers, 0, sizeof(m_log->buffers));
        plugins[nplugins++] = {first_pass_plugin, m_log.get()};
    } else if (flags & MX_CODEC_FLAG_PASS2) {
        if (write_stats_file(ctx) < 0)
            return -1;
        pass2.version = kXvidVersion;
        pass2.bitrate = ctx->bit_rate;
        pass2.filename = m_twopass_file.data();
        plugins[nplugins++] = {xvid_plugin_2pass2, &pass2};
    } else if (!(flags & MX_CODEC_FLAG_QSCALE)) {
        single.version = kXvidVersion;
        single.bitrate = ctx->bit_rate;
        plugins[nplugins++] = {xvid_plugin_single, &single};
    }
    if (ctx->lumi_masking != 0)
        plugins[nplugins++] = {xvid_plugin_lumimasking, nullptr};
    create.plugins = plugins;
    create.num_plugins = nplugins;

    // The frame rate: terms above 65000 do not fit the VOL; such rates are
    // approached by one with a small denominator when that is exact enough.
    int num = 0, den = 0;
    mx_reduce(&num, &den, ctx->time_base.num, ctx->time_base.den, INT_MAX);
    if (num > 65000 || den > 65000) {
        const float f = static_cast<float>(den) / static_cast<float>(num);
        const float e = std::roundf(f * 1000) / 1000;
        int new_num, new_den;
        if (e - std::trunc(e) != 0) {
            new_den = (static_cast<int>(std::trunc(e)) + 1) * 1000;
            new_num = static_cast<int>(std::roundf(static_cast<float>(new_den) / e));
        } else {
            new_den = static_cast<int>(std::trunc(e));
            new_num = 1;
        }
        int rn = 0, rd = 0;
        mx_reduce(&rn, &rd, new_num, new_den, INT_MAX);
        if (rd < num) {
            mx_log(ctx, MX_LOG_DEBUG, "Xvid: framerate re-estimated: %.2f, %.3f%% correction\n", e,
                   (e - f) / f * 100.0);
            num = rn;
            den = rd;
        }
    }
    create.fincr = num;
    create.fbase = den;

    create.max_key_interval = ctx->gop_size > 0 ? ctx->gop_size : 240;
    m_qscale = (flags & MX_CODEC_FLAG_QSCALE) != 0;
    create.min_quant[0] = create.min_quant[1] = create.min_quant[2] = ctx->qmin;
    create.max_quant[0] = create.max_quant[1] = create.max_quant[2] = ctx->qmax;
    if (ctx->mpeg_quant)
        m_vol_flags |= XVID_VOL_MPEGQUANT;
    if (ctx->intra_matrix) {
        for (int i = 0; i < 64; i++)
            m_intra_matrix[i] = static_cast<uint8_t>(ctx->intra_matrix[i]);
        m_has_intra = true;
        m_vol_flags |= XVID_VOL_MPEGQUANT;
    }
    if (ctx->inter_matrix) {
        for (int i = 0; i < 64; i++)
            m_inter_matrix[i] = static_cast<uint8_t>(ctx->inter_matrix[i]);
        m_has_inter = true;
        m_vol_flags |= XVID_VOL_MPEGQUANT;
    }

    mx_freep(&ctx->extradata);
    ctx->extradata_size = 0;
    if (flags & MX_CODEC_FLAG_GLOBAL_HEADER) {
        m_quicktime = true;
        ctx->codec_id = MX_CODEC_ID_MPEG4;
    } else if (!ctx->codec_tag) {
        ctx->codec_tag = MKTAG('x', 'v', 'i', 'd');
    }
    if (flags & MX_CODEC_FLAG_CLOSED_GOP)
        create.global |= XVID_GLOBAL_CLOSED_GOP;
    if (ctx->max_b_frames > 0 && !m_quicktime)
        create.global |= XVID_GLOBAL_PACKED;
    create.max_bframes = ctx->max_b_frames;
    create.bquant_ratio = static_cast<int>(100 * ctx->b_quant_factor);
    create.bquant_offset = static_cast<int>(100 * ctx->b_quant_offset);

    if (m_quicktime) {
        if (int ret = take_vol(ctx, create); ret < 0)
            return ret;
    }
    if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0 || !create.handle) {
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Could not create encoder reference\n");
        return -1;
    }
    m_handle = create.handle;
    wr::attach_coded_frame(ctx, &m_out);
    return 0;
}

int XvidEncoder::encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    const int size = ((ctx->width + 15) / 16) * ((ctx->height + 15) / 16) * 3000 + 16384;
    if (ctx->pix_fmt != MX_PIX_FMT_YUV420P) {
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Color spaces other than 420p not supported\n");
        return -1;
    }
    if (!frame && (m_flushed || ctx->max_b_frames <= 0))
        return 0;
    if (frame) {
        if (int ret = wr::check_video_frame(ctx, frame, 3); ret < 0)
            return ret;
    }
    const MxRational sar = ctx->sample_aspect_ratio;
    if (sar.num < 0 || sar.num > 255 || sar.den < 0 || sar.den > 255) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid pixel aspect ratio %i/%i\n", sar.num, sar.den);
        return -1;
    }
    if (int ret = kv_alloc_packet2(ctx, pkt, size); ret < 0)
        return ret;

    xvid_enc_frame_t f{};
    fill_frame(ctx, f, frame);
    f.bitstream = pkt->data;
    f.length = pkt->size;
    xvid_enc_stats_t stats{};
    stats.version = kXvidVersion;
    const int xerr = xvid_encore(m_handle, XVID_ENC_ENCODE, &f, &stats);

    if (m_log) {
        const int previous = m_log->current;
        m_log->current ^= 1;
        m_log->now()[0] = 0;
        if (m_log->buffers[previous][0]) {
            char *text = mx_strdup(m_log->buffers[previous]);
            if (!text) {
                mx_free_packet(pkt);
                return MXERROR(ENOMEM);
            }
            mx_free(ctx->stats_out);
            ctx->stats_out = text;
        }
    }

    if (!frame && (xerr == 0 || xerr == XVID_ERR_END)) {
        // Everything held back is out.
        mx_free_packet(pkt);
        m_flushed = true;
        return 0;
    }
    if (xerr < 0) {
        mx_free_packet(pkt);
        mx_log(ctx, MX_LOG_ERROR, "Xvid: Encoding Error Occurred: %i\n", xerr);
        return -1;
    }
    if (xerr == 0) {
        mx_free_packet(pkt);
        return 0;
    }
    *got_packet = 1;
    m_out.quality = stats.quant * kQp2Lambda;
    switch (stats.type) {
    case XVID_TYPE_PVOP: m_out.pict_type = MX_PICTURE_TYPE_P; break;
    case XVID_TYPE_BVOP: m_out.pict_type = MX_PICTURE_TYPE_B; break;
    case XVID_TYPE_SVOP: m_out.pict_type = MX_PICTURE_TYPE_S; break;
    default: m_out.pict_type = MX_PICTURE_TYPE_I; break;
    }
    pkt->size = xerr;
    if (f.out_flags & XVID_KEYFRAME) {
        m_out.key_frame = 1;
        pkt->flags |= MX_PKT_FLAG_KEY;
        if (m_quicktime) {
            // The VOL went into extradata at open: packets carry none.
            for (int i = 0; i + 4 <= xerr; i++)
                if (std::memcmp(pkt->data + i, kVopStartCode, 4) == 0) {
                    if (i > 0) {
                        std::memmove(pkt->data, pkt->data + i, static_cast<size_t>(xerr - i));
                        pkt->size = xerr - i;
                        std::memset(pkt->data + pkt->size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
                    }
                    break;
                }
        }
    } else {
        m_out.key_frame = 0;
    }
    if (frame)
        m_last_pts = frame->pts;
    else if (m_last_pts != MX_NOPTS_VALUE)
        m_last_pts++;
    pkt->pts = m_last_pts;
    pkt->dts = m_last_pts;
    return 0;
}

using Thunks = wr::Thunks<XvidContext, XvidEncoder>;

constexpr int kPixFmts[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_NONE};

} // namespace

constinit MxCodec kv_libxvid_encoder = {
    .name = "libxvid",
    .long_name = "libxvidcore MPEG-4 part 2",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_MPEG4,
    .capabilities = MX_CODEC_CAP_AUTO_THREADS | MX_CODEC_CAP_DELAY,
    .pix_fmts = kPixFmts,
    .priv_data_size = sizeof(XvidContext),
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};
