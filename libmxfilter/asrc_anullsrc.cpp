// "anullsrc": silence in blocks of a fixed size, endless or for a duration.

#include <cstddef>

#include "libmxfilter/audio_source.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/log.h"
#include "libmxutil/opt.h"
#include "libmxutil/samplefmt.h"

namespace {

// Produces blocks of silent audio with a chosen layout, rate and block size. init() reads these
// from the options and turns the duration into a sample total; query_formats() and config_props()
// then announce the rate and layout to the output link. request_frame() fills one block per call
// and counts the samples in done until total is reached. That count also gives the timestamps, so
// it must advance by exactly the size of each block sent.
struct ANullContext {
    const MxClass *mx_class;
    // A bit mask with one bit per channel. The default of 3 has two bits set and so gives two
    // channels.
    int64_t channel_layout;
    int sample_rate;
    int nb_samples;
    int64_t duration; // microseconds; -1: endless
    int64_t total;    // samples to produce
    // Samples sent so far, and the timestamp of the next block.
    int64_t done;
};

constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;
#define OFF(x) static_cast<int>(offsetof(ANullContext, x))
// Long and short names share a field, so either spelling sets the same value. The table is reached
// through kClass, and the empty entry ends it.
constexpr MxOption kOptions[] = {
    {"channel_layout", "set channel layout", OFF(channel_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 3}, 0, 9.2e18, A,
     nullptr},
    {"cl", "set channel layout", OFF(channel_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 3}, 0, 9.2e18, A, nullptr},
    {"sample_rate", "set sample rate", OFF(sample_rate), MX_OPT_TYPE_INT, {.dbl = 44100}, 1, INT32_MAX, A, nullptr},
    {"r", "set sample rate", OFF(sample_rate), MX_OPT_TYPE_INT, {.dbl = 44100}, 1, INT32_MAX, A, nullptr},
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
constexpr MxClass kClass = {.class_name = "anullsrc",
                            .item_name = mx_default_item_name,
                            .options = kOptions,
                            .version = MX_CLASS_VERSION,
                            .category = MX_CLASS_CATEGORY_FILTER};

// The whole argument is an option string, and leaving it out keeps the defaults. Defaults go in
// first so that parsed options override them.
int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<ANullContext *>(ctx->priv);
    // Must be set before the option calls below, which are given only the context. It also tells
    // uninit() that there are options to free.
    c->mx_class = &kClass;
    mx_opt_set_defaults(c);
    if (args && *args) {
        if (int ret = mx_set_options_string(c, args, "=", ":"); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error parsing options string: '%s'\n", args);
            return ret;
        }
    }
    // The option range admits 0, but a layout without channels cannot be put on a link, so it is
    // refused here.
    if (c->channel_layout <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid channel layout\n");
        return MXERROR(EINVAL);
    }
    // Needs the final duration and rate, so it follows the option parsing.
    c->total = kv::audio_source_total(c->duration, c->sample_rate);
    // This text is made for the log line alone; the filter itself works with the mask.
    char layout[128];
    mx_get_channel_layout_string(layout, sizeof(layout), 0, static_cast<uint64_t>(c->channel_layout));
    mx_log(ctx, MX_LOG_VERBOSE, "sample_rate:%d channel_layout:'%s' nb_samples:%d\n", c->sample_rate, layout,
           c->nb_samples);
    return 0;
}

void uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<ANullContext *>(ctx->priv);
    if (c->mx_class)
        mx_opt_free(c);
}

int query_formats(MxFilterContext *ctx)
{
    auto *c = static_cast<ANullContext *>(ctx->priv);
    // Passes -1 where a sample format would go, since silence can be written in whatever format
    // the link ends up with.
    return kv::audio_source_query(ctx, -1, c->sample_rate, static_cast<uint64_t>(c->channel_layout));
}

int config_props(MxFilterLink *link)
{
    auto *c = static_cast<ANullContext *>(link->src->priv);
    link->channel_layout = static_cast<uint64_t>(c->channel_layout);
    link->sample_rate = c->sample_rate;
    // Timestamps count samples, so one tick lasts 1/sample_rate seconds; at 44100 Hz a block of
    // 1024 moves the time on by about 23 ms.
    link->time_base = MxRational{1, c->sample_rate};
    return 0;
}

int request_frame(MxFilterLink *link)
{
    auto *c = static_cast<ANullContext *>(link->src->priv);
    // A result of 0 marks the end of the requested duration.
    const int n = kv::audio_source_block(c->done, c->total, c->nb_samples);
    if (!n)
        return MXERROR_EOF;
    MxBufferRef *ref = kv_get_audio_buffer_link(link, MX_PERM_WRITE, n);
    if (!ref)
        return MXERROR(ENOMEM);
    // Silence depends on the format: unsigned 8-bit samples rest at 128, not 0, so a plain
    // clearing of the memory would not do. Passing extended_data covers formats that keep each
    // channel in its own plane.
    mx_samples_set_silence(ref->extended_data, 0, n, mx_get_channel_layout_nb_channels(link->channel_layout),
                           link->format);
    // Stamped with the count before this block is added, so the first block starts at 0.
    ref->pts = c->done;
    ref->pos = -1;
    ref->audio->sample_rate = c->sample_rate;
    c->done += n;
    // The buffer is handed on here and not touched afterwards.
    kv_filter_samples(link, ref);
    return 0;
}

// No filter_samples entry is needed, as this pad only produces data when asked.
constexpr MxFilterPad kOutputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .request_frame = request_frame, .config_props = config_props},
    {},
};

} // namespace

// A null input list makes this a source, at the head of a filter chain.
extern constinit const MxFilter kv_asrc_anullsrc = {
    .name = "anullsrc",
    .priv_size = sizeof(ANullContext),
    .init = init,
    .uninit = uninit,
    .query_formats = query_formats,
    .inputs = nullptr,
    .outputs = kOutputs,
    .description = "Null audio source, return empty audio frames.",
};
