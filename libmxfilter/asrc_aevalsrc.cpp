// "aevalsrc": sound computed sample by sample, one expression per channel.
// Arguments: the expressions separated by '|', then ':'-separated options.

#include <cmath>
#include <cstddef>
#include <cstring>

#include "libmxfilter/audio_source.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"
#include "libmxutil/samplefmt.h"

namespace {

// Generates audio by evaluating one expression per channel for each sample. init() cuts the
// argument at the first ':' into expressions and options, then makes the channel layout agree with
// the number of expressions. query_formats() and config_props() pass the resulting rate and layout
// to the output link. Each request_frame() call produces one block, with the running count in done
// serving as sample index, timestamp and end check.
constexpr int kMaxChannels = 64;
// The names must stay in the order of the enum below, since an expression's variables are looked
// up by index in var_values. The null ends the list.
constexpr const char *kVarNames[] = {"n", "t", "s", nullptr};
enum { VAR_N, VAR_T, VAR_S, VAR_NB };

// The option table writes into this struct by offset. The fields from expr onwards are not options
// and are managed by the code here.
struct AEvalContext {
    const MxClass *mx_class;
    int64_t channel_layout; // 0: the default layout of the expression count
    int sample_rate;
    int nb_samples;
    int64_t duration; // microseconds; -1: endless
    // The first nb_channels entries are valid parsed expressions, owned here and freed in
    // uninit().
    MxExpr *expr[kMaxChannels];
    int nb_channels;
    // Length in samples, worked out from duration and sample_rate after the options are read.
    int64_t total;
    // Samples sent so far, which is also the timestamp of the next block.
    int64_t done;
    double var_values[VAR_NB];
};

constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;
#define OFF(x) static_cast<int>(offsetof(AEvalContext, x))
// Each setting has a long and a short name pointing at the same field. A layout of 0 means that
// none was given, and init() then derives one.
constexpr MxOption kOptions[] = {
    {"channel_layout", "set channel layout", OFF(channel_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0, 9.2e18, A,
     nullptr},
    {"c", "set channel layout", OFF(channel_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0, 9.2e18, A, nullptr},
    {"sample_rate", "set the sample rate", OFF(sample_rate), MX_OPT_TYPE_INT, {.dbl = 44100}, 1, INT32_MAX, A,
     nullptr},
    {"s", "set the sample rate", OFF(sample_rate), MX_OPT_TYPE_INT, {.dbl = 44100}, 1, INT32_MAX, A, nullptr},
    {"nb_samples", "set the number of samples per requested frame", OFF(nb_samples), MX_OPT_TYPE_INT, {.dbl = 1024},
     1, 1 << 20, A, nullptr},
    {"n", "set the number of samples per requested frame", OFF(nb_samples), MX_OPT_TYPE_INT, {.dbl = 1024}, 1,
     1 << 20, A, nullptr},
    {"duration", "set the audio duration", OFF(duration), MX_OPT_TYPE_DURATION, {.i64 = -1}, -1, 9.2e18, A,
     nullptr},
    {"d", "set the audio duration", OFF(duration), MX_OPT_TYPE_DURATION, {.i64 = -1}, -1, 9.2e18, A, nullptr},
    {},
};
#undef OFF
constexpr MxClass kClass = {.class_name = "aevalsrc",
                            .item_name = mx_default_item_name,
                            .options = kOptions,
                            .version = MX_CLASS_VERSION,
                            .category = MX_CLASS_CATEGORY_FILTER};

// Parses the '|'-separated expressions of text[0, len).
int parse_expressions(MxFilterContext *ctx, AEvalContext *c, const char *text, size_t len)
{
    // A private copy is needed because the splitting writes terminators over the bars, and because
    // text goes on past len when options follow.
    char *exprs = static_cast<char *>(mx_malloc(len + 1));
    if (!exprs)
        return MXERROR(ENOMEM);
    std::memcpy(exprs, text, len);
    exprs[len] = 0;
    int ret = 0;
    char *p = exprs;
    for (;;) {
        char *bar = std::strchr(p, '|');
        if (bar)
            *bar = 0;
        // Checked before parsing, so a 65th expression cannot be stored past the end of expr.
        if (c->nb_channels == kMaxChannels) {
            mx_log(ctx, MX_LOG_ERROR, "More than %d expressions given\n", kMaxChannels);
            ret = MXERROR(EINVAL);
            break;
        }
        // An empty piece, as in "a||b", is not skipped but given to the parser like the others.
        if ((ret = mx_expr_parse(&c->expr[c->nb_channels], p, kVarNames, nullptr, nullptr, nullptr, nullptr, 0,
                                 ctx)) < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error while parsing expression '%s'\n", p);
            break;
        }
        // Counted only after a successful parse, so that uninit() frees just the expressions that
        // exist, also when a later one fails.
        c->nb_channels++;
        if (!bar)
            break;
        p = bar + 1;
    }
    // Reached on success and on error alike; the messages above still read from this copy.
    mx_free(exprs);
    return ret;
}

int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<AEvalContext *>(ctx->priv);
    // Set before the option calls, which receive nothing but the context.
    c->mx_class = &kClass;
    mx_opt_set_defaults(c);
    if (!args || !*args) {
        mx_log(ctx, MX_LOG_ERROR, "Channel expression is required\n");
        return MXERROR(EINVAL);
    }
    // The first ':' always ends the expressions, so an expression cannot contain one itself.
    const char *colon = std::strchr(args, ':');
    const size_t len = colon ? static_cast<size_t>(colon - args) : std::strlen(args);
    if (int ret = parse_expressions(ctx, c, args, len); ret < 0)
        return ret;
    // A trailing ':' with nothing after it is accepted as no options.
    if (colon && colon[1]) {
        if (int ret = mx_set_options_string(c, colon + 1, "=", ":"); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error parsing options string: '%s'\n", colon + 1);
            return ret;
        }
    }
    // Runs after both parts are parsed, since it needs the expression count and the optional
    // layout. Two expressions without a layout get the default for two channels; with a layout
    // given, its channel count must be 2.
    if (!c->channel_layout) {
        c->channel_layout = mx_get_default_channel_layout(c->nb_channels);
        if (c->channel_layout <= 0) {
            mx_log(ctx, MX_LOG_ERROR, "No default channel layout for %d channels\n", c->nb_channels);
            return MXERROR(EINVAL);
        }
    } else if (const int n = mx_get_channel_layout_nb_channels(static_cast<uint64_t>(c->channel_layout));
               n != c->nb_channels) {
        mx_log(ctx, MX_LOG_ERROR,
               "Mismatch between the specified number of channels '%d' and the number of expressions '%d'\n", n,
               c->nb_channels);
        return MXERROR(EINVAL);
    }
    c->total = kv::audio_source_total(c->duration, c->sample_rate);
    // The rate does not change between samples, so "s" is set once, while "n" and "t" are updated
    // in request_frame().
    c->var_values[VAR_S] = c->sample_rate;
    return 0;
}

void uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<AEvalContext *>(ctx->priv);
    for (int i = 0; i < c->nb_channels; i++) {
        mx_expr_free(c->expr[i]);
        c->expr[i] = nullptr;
    }
    // mx_class is still null if init() never ran, and then there are no options to free.
    if (c->mx_class)
        mx_opt_free(c);
}

int query_formats(MxFilterContext *ctx)
{
    auto *c = static_cast<AEvalContext *>(ctx->priv);
    // Double is the one format offered, because request_frame() writes doubles straight into the
    // buffer.
    return kv::audio_source_query(ctx, MX_SAMPLE_FMT_DBL, c->sample_rate, static_cast<uint64_t>(c->channel_layout));
}

int config_props(MxFilterLink *link)
{
    auto *c = static_cast<AEvalContext *>(link->src->priv);
    link->channel_layout = static_cast<uint64_t>(c->channel_layout);
    link->sample_rate = c->sample_rate;
    // One tick is one sample, which lets request_frame() use the sample count as the timestamp.
    link->time_base = MxRational{1, c->sample_rate};
    return 0;
}

int request_frame(MxFilterLink *link)
{
    auto *c = static_cast<AEvalContext *>(link->src->priv);
    // A block size of 0 means the duration is used up, and the source reports the end of the
    // stream.
    const int n = kv::audio_source_block(c->done, c->total, c->nb_samples);
    if (!n)
        return MXERROR_EOF;
    MxBufferRef *ref = kv_get_audio_buffer_link(link, MX_PERM_WRITE, n);
    if (!ref)
        return MXERROR(ENOMEM);
    auto *out = reinterpret_cast<double *>(ref->data[0]);
    for (int i = 0; i < n; i++) {
        // The index counts from the start of the stream, not of the block, so the signal runs on
        // smoothly across blocks. Time is divided out afresh for each sample, so no rounding error
        // builds up: sample 1024 at 44100 Hz is at about 0.0232 s.
        const int64_t k = c->done + i;
        c->var_values[VAR_N] = static_cast<double>(k);
        c->var_values[VAR_T] = static_cast<double>(k) / c->sample_rate;
        // Samples are interleaved: with two channels, sample i fills slots 2i and 2i + 1. The
        // expressions of one sample see the same variable values.
        for (int ch = 0; ch < c->nb_channels; ch++)
            out[static_cast<ptrdiff_t>(i) * c->nb_channels + ch] = mx_expr_eval(c->expr[ch], c->var_values, nullptr);
    }
    // Taken before done moves on, so it is the position of the block's first sample.
    ref->pts = c->done;
    ref->pos = -1;
    ref->audio->sample_rate = c->sample_rate;
    c->done += n;
    kv_filter_samples(link, ref);
    return 0;
}

constexpr MxFilterPad kOutputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .request_frame = request_frame, .config_props = config_props},
    {},
};

} // namespace

// With no inputs, the filter is driven purely by request_frame() on its output.
extern constinit const MxFilter kv_asrc_aevalsrc = {
    .name = "aevalsrc",
    .priv_size = sizeof(AEvalContext),
    .init = init,
    .uninit = uninit,
    .query_formats = query_formats,
    .inputs = nullptr,
    .outputs = kOutputs,
    .description = "Generate an audio signal generated by an expression.",
};
