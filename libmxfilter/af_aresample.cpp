// "aresample": sample rate, sample format and channel layout conversion
// through one resampler context, with timestamp drift compensation.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>

#include "libmxfilter/filter_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample.h"

namespace {

// State shared by the callbacks: init creates the resampler, config_output completes it,
// filter_samples and request_frame convert with it, and uninit frees it.
struct ResampleContext {
    PXResampler *pxr;
    // Output rate divided by input rate, used to size output buffers; 44100 to 48000 gives about
    // 1.088.
    double ratio;
    int64_t next_pts;
    // Cleared by request_frame and set by filter_samples once a block is about to go out, which
    // tells request_frame that its request was met.
    int req_fullfilled;
};

ResampleContext *priv_of(MxFilterContext *ctx)
{
    return static_cast<ResampleContext *>(ctx->priv);
}

// The result of the lookup is ignored, so an option that cannot be read comes back as 0 if the
// call leaves v alone.
int64_t pxr_option(PXResampler *pxr, const char *name)
{
    int64_t v = 0;
    mx_opt_get_int(pxr, name, 0, &v);
    return v;
}

// "key=value" items set resampler options; a bare item is the output rate.
int init(MxFilterContext *ctx, const char *args, void *)
{
    ResampleContext *p = priv_of(ctx);
    p->next_pts = MX_NOPTS_VALUE;
    if (!(p->pxr = pxr_alloc()))
        return MXERROR(ENOMEM);
    // Arguments are optional; without them the output properties are left to negotiation.
    if (!args || !*args)
        return 0;
    const std::string text(args);
    size_t start = 0;
    while (start <= text.size()) {
        // For "48000:osf=1" the items are [0,5) and [6,11), then start becomes 12 and the loop
        // ends. Empty items, as from a doubled or trailing colon, are skipped.
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Only the first '=' splits the item, so a value may contain '=' but not ':'.
        const size_t eq = item.find('=');
        int ret;
        if (eq == std::string::npos) {
            int rate = 0;
            if ((ret = kv_parse_sample_rate(&rate, item.c_str(), ctx)) < 0)
                return ret;
            ret = mx_opt_set_int(p->pxr, "osr", rate, 0);
        } else {
            const std::string key = item.substr(0, eq);
            ret = mx_opt_set(p->pxr, key.c_str(), item.c_str() + eq + 1, 0);
            if (ret == MXERROR_OPTION_NOT_FOUND)
                mx_log(ctx, MX_LOG_ERROR, "Option '%s' not found\n", key.c_str());
        }
        // The resampler is not freed on an error here; it stays in the context for uninit.
        if (ret < 0)
            return ret;
    }
    return 0;
}

void uninit(MxFilterContext *ctx)
{
    pxr_free(&priv_of(ctx)->pxr);
}

// The input side accepts every format, rate and layout, since the resampler does the converting.
// The output side is narrowed to a single value for each option set in init and stays open for the
// rest.
int query_formats(MxFilterContext *ctx)
{
    ResampleContext *p = priv_of(ctx);
    MxFilterLink *inlink = ctx->inputs[0], *outlink = ctx->outputs[0];
    const int64_t out_rate = pxr_option(p->pxr, "osr"), out_format = pxr_option(p->pxr, "osf");
    const int64_t out_layout = pxr_option(p->pxr, "ocl");

    if (kv_formats_ref(kv_all_formats(MXMEDIA_TYPE_AUDIO), &inlink->out_formats) < 0 ||
        kv_formats_ref(kv_all_samplerates(), &inlink->out_samplerates) < 0 ||
        kv_channel_layouts_ref(kv_all_channel_layouts(), &inlink->out_channel_layouts) < 0)
        return MXERROR(ENOMEM);

    // Lists of one value, ended by -1. They are filled even when an option is unset, but used only
    // after the tests below.
    const int rate_list[] = {int(out_rate), -1}, format_list[] = {int(out_format), -1};
    const int64_t layout_list[] = {out_layout, -1};
    MxFilterFormats *rates = out_rate > 0 ? kv_make_format_list(rate_list) : kv_all_samplerates();
    MxFilterFormats *formats = out_format >= 0 ? kv_make_format_list(format_list) : kv_all_formats(MXMEDIA_TYPE_AUDIO);
    MxFilterChannelLayouts *layouts = out_layout ? mxfilter_make_format64_list(layout_list) : kv_all_channel_layouts();
    if (kv_formats_ref(rates, &outlink->in_samplerates) < 0 || kv_formats_ref(formats, &outlink->in_formats) < 0 ||
        kv_channel_layouts_ref(layouts, &outlink->in_channel_layouts) < 0)
        return MXERROR(ENOMEM);
    return 0;
}

// Runs when both links have their final values, and finishes setting up the resampler from them.
int config_output(MxFilterLink *outlink)
{
    MxFilterContext *ctx = outlink->src;
    MxFilterLink *inlink = ctx->inputs[0];
    ResampleContext *p = priv_of(ctx);
    // Both rates are narrowed to int below and serve as divisors, so zero, negative and oversized
    // values are refused first.
    if (outlink->sample_rate <= 0 || outlink->sample_rate > INT_MAX || inlink->sample_rate <= 0 ||
        inlink->sample_rate > INT_MAX) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid sample rates %lld Hz -> %lld Hz\n", (long long)inlink->sample_rate,
               (long long)outlink->sample_rate);
        return MXERROR(EINVAL);
    }
    // The context from init is passed in rather than a new one, because it carries the user's
    // options.
    p->pxr = pxr_alloc_set_opts(p->pxr, int64_t(outlink->channel_layout), MxSampleFormat(outlink->format),
                                int(outlink->sample_rate), int64_t(inlink->channel_layout),
                                MxSampleFormat(inlink->format), int(inlink->sample_rate), 0, ctx);
    if (!p->pxr)
        return MXERROR(ENOMEM);
    if (int ret = pxr_init(p->pxr); ret < 0)
        return ret;

    // The context was given the link's values; anything else is a fault of
    // the negotiation, reported instead of converting into the wrong shape.
    if (pxr_option(p->pxr, "osr") != outlink->sample_rate || pxr_option(p->pxr, "ocl") != int64_t(outlink->channel_layout) ||
        pxr_option(p->pxr, "osf") != outlink->format) {
        mx_log(ctx, MX_LOG_ERROR, "The resampler's output does not match the output link\n");
        return MXERROR(EINVAL);
    }
    // Output timestamps count output samples, which is the unit that filter_samples and
    // request_frame compute.
    outlink->time_base = MxRational{1, int(outlink->sample_rate)};
    p->ratio = double(outlink->sample_rate) / double(inlink->sample_rate);

    char in_layout[128], out_layout[128];
    mx_get_channel_layout_string(in_layout, sizeof(in_layout), -1, inlink->channel_layout);
    mx_get_channel_layout_string(out_layout, sizeof(out_layout), -1, outlink->channel_layout);
    mx_log(ctx, MX_LOG_VERBOSE, "chl:%s fmt:%s r:%" PRId64 "Hz -> chl:%s fmt:%s r:%" PRId64 "Hz\n", in_layout,
           mx_get_sample_fmt_name(inlink->format), inlink->sample_rate, out_layout,
           mx_get_sample_fmt_name(outlink->format), outlink->sample_rate);
    return 0;
}

// Takes over insamples and releases it on every path. The converted block goes to the output link,
// which then takes it over.
void filter_samples(MxFilterLink *inlink, MxBufferRef *insamples)
{
    MxFilterContext *ctx = inlink->dst;
    ResampleContext *p = priv_of(ctx);
    MxFilterLink *outlink = ctx->outputs[0];
    inlink->cur_buf = nullptr;
    const int n_in = insamples->audio->nb_samples;
    // Twice the converted length leaves room for inserted silence; an
    // absurd block is refused before it overflows.
    const double want = double(n_in) * p->ratio * 2;
    // Written as a negated "less than" so that a NaN would be refused as well.
    if (!(want < double(INT_MAX / 16))) {
        mx_log(ctx, MX_LOG_ERROR, "Block of %d samples is too large to resample\n", n_in);
        mxfilter_unref_buffer(insamples);
        return;
    }
    // 1024 samples from 44100 to 48000 Hz give want = 2229.1, so room for 2229. The minimum of 1
    // avoids asking for an empty buffer.
    const int n_out = want >= 1 ? int(want) : 1;
    MxBufferRef *outsamples = kv_get_audio_buffer_link(outlink, MX_PERM_WRITE, n_out);
    if (!outsamples) {
        mx_log(ctx, MX_LOG_ERROR, "Out of memory for %d resampled samples\n", n_out);
        mxfilter_unref_buffer(insamples);
        return;
    }
    // The copied properties describe the input, so the format, layout and rate are overwritten
    // from the output link straight after; the order matters.
    mxfilter_copy_buffer_ref_props(outsamples, insamples);
    outsamples->format = outlink->format;
    outsamples->audio->channel_layout = outlink->channel_layout;
    outsamples->audio->sample_rate = int(outlink->sample_rate);

    if (insamples->pts != MX_NOPTS_VALUE) {
        // The resampler's timestamps run in units of 1/(input rate * output rate) second. At 44100
        // to 48000 Hz with time base 1/44100, pts 44100 becomes 44100 * 48000, and dividing by the
        // input rate gives 48000, one second in output samples.
        const int64_t in_pts =
            mx_rescale(insamples->pts, int64_t(inlink->time_base.num) * outlink->sample_rate * inlink->sample_rate,
                       inlink->time_base.den);
        const int64_t out_pts = pxr_next_pts(p->pxr, in_pts);
        outsamples->pts = p->next_pts = MXROUNDED_DIV(out_pts, inlink->sample_rate);
    } else {
        outsamples->pts = MX_NOPTS_VALUE;
    }

    const int got = pxr_convert(p->pxr, outsamples->extended_data, n_out,
                                const_cast<const uint8_t **>(insamples->extended_data), n_in);
    mxfilter_unref_buffer(insamples);
    // Zero is no error: the resampler gave nothing for this block. The flag then stays clear, so
    // request_frame asks for more input.
    if (got <= 0) {
        if (got < 0)
            mx_log(ctx, MX_LOG_ERROR, "Resampling failed\n");
        mxfilter_unref_buffer(outsamples);
        return;
    }
    // The buffer was allocated with spare room, so its count is cut to what was really written.
    outsamples->audio->nb_samples = got;
    p->req_fullfilled = 1;
    kv_filter_samples(outlink, outsamples);
}

int request_frame(MxFilterLink *outlink)
{
    MxFilterContext *ctx = outlink->src;
    ResampleContext *p = priv_of(ctx);
    MxFilterLink *inlink = ctx->inputs[0];
    p->req_fullfilled = 0;
    int ret;
    // One input block may produce no output, so the input is asked again until a block went out or
    // an error or end of stream comes back.
    do {
        ret = kv_request_frame(inlink);
    } while (!p->req_fullfilled && ret >= 0);

    if (ret != MXERROR_EOF)
        return ret;
    // End of stream: drain what the filter still holds.
    constexpr int n_out = 4096;
    // Each call drains at most 4096 samples and returns 0. Later requests meet the end of the
    // input again and drain further, until nothing is left and EOF is returned.
    MxBufferRef *outsamples = kv_get_audio_buffer_link(outlink, MX_PERM_WRITE, n_out);
    if (!outsamples)
        return MXERROR(ENOMEM);
    // The tail starts where the output so far ends: read that before the
    // conversion moves it on.
    const int64_t pts = MXROUNDED_DIV(pxr_next_pts(p->pxr, MX_NOPTS_VALUE), inlink->sample_rate);
    // Null input with a count of 0 asks the resampler for its buffered samples.
    const int got = pxr_convert(p->pxr, outsamples->extended_data, n_out, nullptr, 0);
    if (got <= 0) {
        mxfilter_unref_buffer(outsamples);
        return got == 0 ? MXERROR_EOF : got;
    }
    outsamples->audio->sample_rate = int(outlink->sample_rate);
    outsamples->audio->channel_layout = outlink->channel_layout;
    outsamples->audio->nb_samples = got;
    outsamples->pts = pts;
    kv_filter_samples(outlink, outsamples);
    return 0;
}

// Each pad array ends with an empty entry.
constexpr MxFilterPad kInputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .min_perms = MX_PERM_READ, .filter_samples = filter_samples},
    {},
};

constexpr MxFilterPad kOutputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .request_frame = request_frame, .config_props = config_output},
    {},
};

} // namespace

// Const objects are internal to their file by default in C++; extern makes the filter visible to
// other files.
extern constinit const MxFilter kv_af_aresample = {
    .name = "aresample",
    .priv_size = sizeof(ResampleContext),
    .init = init,
    .uninit = uninit,
    .query_formats = query_formats,
    .inputs = kInputs,
    .outputs = kOutputs,
    .description = "Resample audio data.",
};
