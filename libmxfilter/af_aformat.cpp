// "aformat": restrict the sample formats, rates and channel layouts of the
// input to the given lists; negotiation inserts a resampler when needed.

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/samplefmt.h"

namespace {

// Holds the option texts during init and the parsed lists from init until query_formats hands them
// over. A null list means that its option was not given.
struct AFormatContext {
    const MxClass *mx_class;
    char *sample_fmts_str;
    char *sample_rates_str;
    char *channel_layouts_str;
    MxFilterFormats *formats;
    MxFilterFormats *sample_rates;
    MxFilterChannelLayouts *channel_layouts;
};
// Standard layout makes offsetof valid for the option table and puts mx_class at the very start of
// the object, where the option calls made on the context look for it.
static_assert(std::is_standard_layout_v<AFormatContext>);

#define OFF(x) static_cast<int>(offsetof(AFormatContext, x))
constexpr MxOption kOptions[] = {
    {"sample_fmts", "A comma-separated list of sample formats.", OFF(sample_fmts_str), MX_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, MX_OPT_FLAG_AUDIO_PARAM, nullptr},
    {"sample_rates", "A comma-separated list of sample rates.", OFF(sample_rates_str), MX_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, MX_OPT_FLAG_AUDIO_PARAM, nullptr},
    {"channel_layouts", "A comma-separated list of channel layouts.", OFF(channel_layouts_str), MX_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, MX_OPT_FLAG_AUDIO_PARAM, nullptr},
    {},
};
#undef OFF

constexpr MxClass kClass = {.class_name = "aformat",
                            .item_name = mx_default_item_name,
                            .options = kOptions,
                            .version = MX_CLASS_VERSION,
                            .category = MX_CLASS_CATEGORY_FILTER};

// Frees the value array before the list that points to it; a null list is accepted.
void free_formats(MxFilterFormats **l)
{
    if (*l) {
        mx_free((*l)->formats);
        mx_freep(l);
    }
}

void free_layouts(MxFilterChannelLayouts **l)
{
    if (*l) {
        mx_free((*l)->channel_layouts);
        mx_freep(l);
    }
}

// Calls one(item) for every ','-separated item of text.
template <typename F> int for_each_item(const char *text, F one)
{
    if (!text)
        return 0;
    std::string s(text);
    // For "s16,flt" the items are [0,3) and [4,7), then start becomes 8 and the loop ends. A
    // trailing comma, or an empty text, yields an empty item, which the callback has to judge. A
    // negative result stops the walk.
    for (size_t start = 0; start <= s.size();) {
        const size_t end = std::min(s.find(',', start), s.size());
        if (int ret = one(s.substr(start, end - start).c_str()); ret < 0)
            return ret;
        start = end + 1;
    }
    return 0;
}

// Parses the option texts into lists, stopping at the first bad item. Lists built before a failure
// stay in the context for uninit to free.
int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<AFormatContext *>(ctx->priv);
    if (!args) {
        mx_log(ctx, MX_LOG_ERROR, "No parameters supplied.\n");
        return MXERROR(EINVAL);
    }
    // Must be set before any option call; uninit also takes it as the sign that the options were
    // initialised.
    c->mx_class = &kClass;
    mx_opt_set_defaults(c);
    if (mx_set_options_string(c, args, "=", ":") < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error parsing options string '%s'.\n", args);
        return MXERROR(EINVAL);
    }
    int ret = for_each_item(c->sample_fmts_str, [&](const char *item) {
        const int fmt = mx_get_sample_fmt(item);
        if (fmt == MX_SAMPLE_FMT_NONE) {
            mx_log(ctx, MX_LOG_ERROR, "Error parsing sample format: %s.\n", item);
            return MXERROR(EINVAL);
        }
        return kv_add_format(&c->formats, fmt);
    });
    if (ret >= 0)
        ret = for_each_item(c->sample_rates_str, [&](const char *item) {
            char *tail = nullptr;
            // Base 0 also accepts hexadecimal, so "0xAC44" means 44100. The tail checks refuse an
            // empty item and trailing text such as "44100Hz"; the range check protects the cast to
            // int.
            const long rate = std::strtol(item, &tail, 0);
            if (tail == item || *tail || rate <= 0 || rate > INT32_MAX) {
                mx_log(ctx, MX_LOG_ERROR, "Error parsing sample rate: %s.\n", item);
                return MXERROR(EINVAL);
            }
            return kv_add_format(&c->sample_rates, static_cast<int>(rate));
        });
    if (ret >= 0)
        ret = for_each_item(c->channel_layouts_str, [&](const char *item) {
            const uint64_t layout = mx_get_channel_layout(item);
            // Zero means that the name gave no layout, so it cannot be stored as one.
            if (!layout) {
                mx_log(ctx, MX_LOG_ERROR, "Error parsing channel layout: %s.\n", item);
                return MXERROR(EINVAL);
            }
            return kv_add_channel_layout(&c->channel_layouts, layout);
        });
    mx_opt_free(c); // the texts; the lists stay
    return ret < 0 ? ret : 0;
}

void uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<AFormatContext *>(ctx->priv);
    // Without arguments init returns before setting the class, and there are no options to free.
    if (c->mx_class)
        mx_opt_free(c); // the texts of an init that failed half-way
    free_formats(&c->formats);
    free_formats(&c->sample_rates);
    free_layouts(&c->channel_layouts);
}

// Gives the same three lists to all links of the filter, which restricts what may enter and leave
// it.
int query_formats(MxFilterContext *ctx)
{
    auto *c = static_cast<AFormatContext *>(ctx->priv);
    // The lists go to the links; a list not given offers everything.
    MxFilterFormats *fmts = c->formats ? c->formats : kv_all_formats(MXMEDIA_TYPE_AUDIO);
    MxFilterFormats *rates = c->sample_rates ? c->sample_rates : kv_all_samplerates();
    MxFilterChannelLayouts *layouts = c->channel_layouts ? c->channel_layouts : kv_all_channel_layouts();
    // The lists leave the context before they are passed on; otherwise uninit would free them a
    // second time.
    c->formats = c->sample_rates = nullptr;
    c->channel_layouts = nullptr;
    // If one list could not be built, the others are still held only here, including those from
    // the options, and must be freed.
    if (!fmts || !rates || !layouts) {
        free_formats(&fmts);
        free_formats(&rates);
        free_layouts(&layouts);
        return MXERROR(ENOMEM);
    }
    kv_set_common_formats(ctx, fmts);
    kv_set_common_samplerates(ctx, rates);
    kv_set_common_channel_layouts(ctx, layouts);
    return 0;
}


} // namespace

extern constinit const MxFilter kv_af_aformat = {
    .name = "aformat",
    .priv_size = sizeof(AFormatContext),
    .init = init,
    .uninit = uninit,
    .query_formats = query_formats,
    .inputs = kv::null_audio_inputs,
    .outputs = kv::audio_outputs,
    .description = "Convert the input audio to one of the specified formats.",
};
