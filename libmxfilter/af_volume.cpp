// "volume": multiply every sample by a gain, in place.

#include <algorithm>
#include <cstring>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/eval.h"
#include "libmxutil/samplefmt.h"

namespace {

// Scales audio by a gain parsed once from the filter argument. init() keeps the gain in two forms:
// volume for floating-point samples and volume_i, a fixed-point copy, for integer ones.
// query_formats() limits the links to the five sample formats that filter_samples() can handle,
// and filter_samples() picks the matching loop, changes the buffer in place and passes the same
// buffer on.
struct VolumeContext {
    double volume;
    int volume_i; // 1/256 units
};

int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<VolumeContext *>(ctx->priv);
    // Without an argument the filter runs at unity gain.
    c->volume = 1.0;
    if (args && *args) {
        char *tail = nullptr;
        double d = std::strtod(args, &tail);
        // A plain number is taken as it is. "6dB" leaves the tail "dB" and becomes 10^(6/20),
        // about 1.995. Other text, such as "1/2", goes whole to the expression evaluator, which
        // replaces d.
        if (tail == args || *tail) {
            if (tail != args && !std::strcmp(tail, "dB")) {
                d = std::pow(10.0, d / 20.0);
            } else if (mx_expr_parse_and_eval(&d, args, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              0, ctx) < 0) {
                mx_log(ctx, MX_LOG_ERROR, "Invalid volume argument '%s'\n", args);
                return MXERROR(EINVAL);
            }
        }
        c->volume = d;
    }
    // Written as a negated range so that NaN, which fails each comparison, is refused as well. The
    // upper bound also keeps volume_i at 2^24 or less, well inside an int.
    if (!(c->volume >= 0 && c->volume <= 65536)) {
        mx_log(ctx, MX_LOG_ERROR, "Negative or too big volume value %f\n", c->volume);
        return MXERROR(EINVAL);
    }
    // Rounds to the nearest 1/256: 0.5 gives 128, and 1.995 gives 511.
    c->volume_i = static_cast<int>(std::floor(c->volume * 256 + 0.5));
    mx_log(ctx, MX_LOG_INFO, "volume=%f\n", c->volume);
    return 0;
}

int query_formats(MxFilterContext *ctx)
{
    // A format added here needs a case in filter_samples(), whose default branch leaves samples
    // unscaled. The list ends with -1.
    static constexpr int kFormats[] = {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_FLT,
                                       MX_SAMPLE_FMT_DBL, -1};
    MxFilterFormats *fmts = kv_make_format_list(kFormats);
    MxFilterFormats *rates = kv_all_samplerates();
    MxFilterChannelLayouts *layouts = kv_all_channel_layouts();
    // The three lists are checked together before the first one is handed to the links.
    if (!fmts || !rates || !layouts) {
        if (fmts)
            mx_free(fmts->formats);
        mx_free(fmts);
        mx_free(rates);
        mx_free(layouts);
        return MXERROR(ENOMEM);
    }
    kv_set_common_formats(ctx, fmts);
    kv_set_common_samplerates(ctx, rates);
    kv_set_common_channel_layouts(ctx, layouts);
    return 0;
}

// Products are taken wide enough for every gain: the largest (65536, 2^24
// in 1/256 units) times a 16-bit sample needs 40 bits. Plain loops the
// compiler vectorises.
template <typename T, typename Wide> void scale_int(T *__restrict p, size_t n, int g, Wide lo, Wide hi, Wide bias)
{
    const Wide gw = g;
    for (size_t i = 0; i < n; i++) {
        // Unsigned samples are centred on the bias, so the gain applies to the distance from
        // silence.
        const Wide x = static_cast<Wide>(p[i]) - bias;
        // Adding 128 before the shift rounds to nearest. An 8-bit sample of 200 at gain 2 has x =
        // 72, gives 144, and is 272 once the bias is back, which is clamped to 255.
        Wide v = ((gw * x + 128) >> 8) + bias;
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        p[i] = static_cast<T>(v);
    }
}

// 8- and 16-bit samples: 32-bit products while |g * x| stays below 2^31
// (gains below 256), else 64-bit ones.
template <typename T> void scale_small(uint8_t *data, size_t n, int g, int lo, int hi, int bias)
{
    auto *p = reinterpret_cast<T *>(data);
    // At the largest narrow gain, 65535 * 32768 + 128 is 2147451008, still below 2^31.
    if (g < 65536)
        scale_int<T, int32_t>(p, n, g, lo, hi, bias);
    else
        scale_int<T, int64_t>(p, n, g, lo, hi, bias);
}

template <typename T> void scale_float(uint8_t *data, size_t n, double gain)
{
    auto *p = reinterpret_cast<T *>(data);
    // No clamping: floating-point samples may go beyond full scale.
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<T>(p[i] * gain);
}

void filter_samples(MxFilterLink *link, MxBufferRef *ref)
{
    const auto *c = static_cast<const VolumeContext *>(link->dst->priv);
    // 256 is unity in 1/256 units, so the samples are left untouched.
    if (c->volume_i != 256 && ref->audio) {
        // Channels are interleaved in data[0], so samples per channel times channels is one
        // continuous run.
        const size_t n = static_cast<size_t>(ref->audio->nb_samples) *
                         static_cast<size_t>(mx_get_channel_layout_nb_channels(ref->audio->channel_layout));
        uint8_t *d = ref->data[0];
        switch (link->format) {
        case MX_SAMPLE_FMT_U8: scale_small<uint8_t>(d, n, c->volume_i, 0, 255, 128); break;
        case MX_SAMPLE_FMT_S16: scale_small<int16_t>(d, n, c->volume_i, INT16_MIN, INT16_MAX, 0); break;
        case MX_SAMPLE_FMT_S32:
            scale_int<int32_t, int64_t>(reinterpret_cast<int32_t *>(d), n, c->volume_i, INT32_MIN, INT32_MAX, 0);
            break;
        case MX_SAMPLE_FMT_FLT: scale_float<float>(d, n, c->volume); break;
        case MX_SAMPLE_FMT_DBL: scale_float<double>(d, n, c->volume); break;
        default: break;
        }
    }
    kv_null_filter_samples(link, ref);
}

// Write permission is required as well as read, because the samples are overwritten in place.
constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_AUDIO,
     .min_perms = MX_PERM_READ | MX_PERM_WRITE,
     .get_audio_buffer = kv_null_get_audio_buffer,
     .filter_samples = filter_samples},
    {},
};

} // namespace

// There is no uninit entry, as the context owns no memory.
extern constinit const MxFilter kv_af_volume = {
    .name = "volume",
    .priv_size = sizeof(VolumeContext),
    .init = init,
    .query_formats = query_formats,
    .inputs = kInputs,
    .outputs = kv::audio_outputs,
    .description = "Change input volume.",
};
