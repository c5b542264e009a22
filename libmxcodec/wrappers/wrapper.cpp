// The pieces every outside-library wrapper shares (see wrapper_internal.h).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/pixdesc.h"

namespace kv::wrapper {

int map_log_level(int library_level, int first, std::span<const int> levels)
{
    const long index = static_cast<long>(library_level) - first;
    if (index < 0 || index >= static_cast<long>(levels.size()))
        return MX_LOG_QUIET;
    return levels[static_cast<size_t>(index)];
}

void forward_log(MxCodecContext *ctx, int level, const char *fmt, va_list vl)
{
    if (level == MX_LOG_QUIET)
        return;
    mx_vlog(ctx, level, fmt, vl);
}

int check_video_frame(MxCodecContext *ctx, const MxFrame *frame, int nb_planes)
{
    if ((frame->width || frame->height) && (frame->width != ctx->width || frame->height != ctx->height)) {
        mx_log(ctx, MX_LOG_ERROR, "Picture size %dx%d differs from the encoder's %dx%d.\n", frame->width,
               frame->height, ctx->width, ctx->height);
        return MXERROR(EINVAL);
    }
    if (frame->format != -1 && frame->format != ctx->pix_fmt) {
        const char *got = mx_get_pix_fmt_name(frame->format);
        const char *want = mx_get_pix_fmt_name(ctx->pix_fmt);
        mx_log(ctx, MX_LOG_ERROR, "Picture format %s differs from the encoder's %s.\n", got ? got : "unknown",
               want ? want : "unknown");
        return MXERROR(EINVAL);
    }
    for (int i = 0; i < nb_planes; i++) {
        if (!frame->data[i]) {
            mx_log(ctx, MX_LOG_ERROR, "Picture plane %d is missing.\n", i);
            return MXERROR(EINVAL);
        }
    }
    return 0;
}

int output_units(MxCodecContext *ctx, MxPacket *pkt, std::span<const Unit> units)
{
    long long total = 0;
    for (const Unit &u : units)
        total += static_cast<long long>(u.size());
    if (total > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE) {
        mx_log(ctx, MX_LOG_ERROR, "Encoded picture of %lld bytes is too large.\n", total);
        return MXERROR(EINVAL);
    }
    if (int ret = kv_alloc_packet2(ctx, pkt, static_cast<int>(total)); ret < 0)
        return ret;
    uint8_t *p = pkt->data;
    for (const Unit &u : units) {
        if (u.empty())
            continue;
        std::memcpy(p, u.data(), u.size());
        p += u.size();
    }
    return 0;
}

int amr_mode_for_bitrate(MxCodecContext *ctx, int bit_rate, std::span<const int> rates)
{
    int best = 0;
    long best_diff = LONG_MAX;
    for (size_t i = 0; i < rates.size(); i++) {
        if (rates[i] == bit_rate)
            return static_cast<int>(i);
        const long diff = std::labs(static_cast<long>(rates[i]) - bit_rate);
        if (diff < best_diff) {
            best_diff = diff;
            best = static_cast<int>(i);
        }
    }
    char text[200];
    size_t len = 0;
    auto append = [&](const char *fmt, double value) {
        if (len < sizeof(text)) {
            const int n = std::snprintf(text + len, sizeof(text) - len, fmt, value);
            if (n > 0)
                len = std::min(sizeof(text) - 1, len + static_cast<size_t>(n));
        }
    };
    std::snprintf(text, sizeof(text), "bitrate not supported: use one of ");
    len = std::strlen(text);
    for (int rate : rates)
        append("%.2fk, ", rate / 1000.0);
    append("using %.2fk", rates[static_cast<size_t>(best)] / 1000.0);
    mx_log(ctx, MX_LOG_WARNING, "%s\n", text);
    return best;
}

void attach_coded_frame(MxCodecContext *ctx, MxFrame *frame)
{
    mxcodec_get_frame_defaults(frame);
    ctx->coded_frame = frame;
}

} // namespace kv::wrapper
