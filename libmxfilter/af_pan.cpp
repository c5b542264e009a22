// "pan": remix channels with a gain matrix, or map them one to one, through
// one resampler context.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample.h"

namespace {

// Turns a textual channel recipe into a gain table indexed by output and input, then has a
// resampler context apply it to each audio buffer. The table is filled from the arguments in
// init(), classed as pure or mixed in query_formats(), and fitted to the real input layout in
// config_props(), which also sets up the resampler. filter_samples() then just converts. These
// stages share PanContext and depend on that order: config_props() reads the pure_gains flag set
// by query_formats(), and the column numbers are final once the input layout is known.
constexpr int kMaxChannels = 63;    // channels a definition can name
constexpr int kResamplerMax = 32;   // channels the resampler mixes

// Starts out zeroed: init() writes the gains it parses and ORs bits into need_renorm without
// clearing either first, so an input that is not mentioned has gain 0.
struct PanContext {
    int64_t out_channel_layout;
    // Rows are positions in the output layout. Columns hold layout bit numbers for named inputs
    // until config_props() packs them into input positions; for numbered inputs they are positions
    // from the start.
    double gain[kMaxChannels][kMaxChannels]; // [output][input]
    // Bit i stands for output position i, not for a bit of the layout.
    int64_t need_renorm;                     // output channels defined with '<'
    int need_renumber;                       // named input channels
    int nb_input_channels;
    int nb_output_channels;
    int pure_gains;
    // Filled for pure gains: entry i is the input position feeding output i, or -1 for a silent
    // output.
    int channel_map[kMaxChannels];
    PXResampler *pxr;
};
// The context lives in the raw priv memory sized by priv_size and no constructor is run here, so
// members must stay plain data.
static_assert(std::is_trivially_copyable_v<PanContext> && std::is_standard_layout_v<PanContext>);

PanContext *priv_of(MxFilterContext *ctx)
{
    return static_cast<PanContext *>(ctx->priv);
}

void skip_spaces(const char **arg)
{
    while (**arg == ' ')
        (*arg)++;
}

// A channel name of up to 7 upper-case letters that names exactly one
// channel ("FL"), or "c" and a number ("c2"), with the spaces around it.
bool parse_channel_name(const char **arg, int *rchannel, int *rnamed)
{
    // Work on a copy so that *arg moves only on success; after a failure the caller can still
    // quote the offending text.
    const char *p = *arg;
    skip_spaces(&p);
    if (std::isupper(static_cast<unsigned char>(*p))) {
        char buf[8];
        int len = 0;
        // Seven letters and the terminator fill buf exactly. An eighth letter stays unread and is
        // then refused by the caller as a syntax error.
        while (len < 7 && std::isupper(static_cast<unsigned char>(p[len]))) {
            buf[len] = p[len];
            len++;
        }
        buf[len] = 0;
        const uint64_t layout = mx_get_channel_layout(buf);
        // Clearing the lowest set bit must leave nothing, or the name stands for several channels:
        // 3 & 2 is 2, so a two-channel layout is refused, while 4 & 3 is 0.
        if (!layout || (layout & (layout - 1)))
            return false;
        int id = 0;
        // Ends because the layout was just checked to have one bit set.
        while (!((layout >> id) & 1))
            id++;
        // Bit 63 would index past the 63 rows and columns of the gain table.
        if (id >= kMaxChannels)
            return false;
        p += len;
        skip_spaces(&p);
        *rchannel = id;
        *rnamed = 1;
        *arg = p;
        return true;
    }
    if (*p == 'c' && std::isdigit(static_cast<unsigned char>(p[1]))) {
        char *end = nullptr;
        // The digit test above rules out a sign or a space after the 'c', and a number too large
        // for long comes back as LONG_MAX, which the range check refuses.
        const long id = std::strtol(p + 1, &end, 10);
        if (id < 0 || id >= kMaxChannels)
            return false;
        p = end;
        skip_spaces(&p);
        *rchannel = int(id);
        *rnamed = 0;
        *arg = p;
        return true;
    }
    return false;
}

// An optional decimal gain, optionally followed by '*'.
double parse_gain(const char **arg)
{
    // For "0.5*FL" this returns 0.5 and leaves *arg at "FL"; for plain "FL" it returns 1 and
    // leaves *arg where it was.
    const char *p = *arg;
    skip_spaces(&p);
    // Looking at the first character keeps strtod() away from channel names, since it would also
    // read letters such as "INF" or "NAN" as numbers.
    if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-' || *p == '+'))
        return 1;
    char *end = nullptr;
    const double gain = std::strtod(p, &end);
    // A lone sign or an infinite value leaves *arg unmoved, so parse_channel_name() then meets the
    // same text and the definition is refused.
    if (end == p || !std::isfinite(gain))
        return 1;
    p = end;
    skip_spaces(&p);
    if (*p == '*') {
        p++;
        skip_spaces(&p);
    }
    *arg = p;
    return gain;
}

// Parses one "out=gain*in+gain*in" definition into a row of the gain table. nb_in_channels is
// indexed by 0 for numbered and 1 for named inputs and is carried from one definition to the next
// by init(). Returns 0 or a negative error; gains stored before an error stay in the table.
int parse_definition(MxFilterContext *ctx, const char *def, int nb_in_channels[2])
{
    PanContext *pan = priv_of(ctx);
    const char *arg = def;
    int out_ch_id, named;
    if (!parse_channel_name(&arg, &out_ch_id, &named)) {
        mx_log(ctx, MX_LOG_ERROR, "Expected out channel name, got \"%.8s\"\n", arg);
        return MXERROR(EINVAL);
    }
    // A name gives a layout bit, while rows are positions. With layout bits 0, 1 and 3 set, the
    // channel of bit 3 has mask 7, two channels lie below it, and it gets row 2.
    if (named) {
        if (!((pan->out_channel_layout >> out_ch_id) & 1)) {
            mx_log(ctx, MX_LOG_ERROR, "Channel \"%.8s\" does not exist in the chosen layout\n", def);
            return MXERROR(EINVAL);
        }
        // Its position: the count of the layout's channels before it.
        out_ch_id = mx_get_channel_layout_nb_channels(uint64_t(pan->out_channel_layout) &
                                                      ((uint64_t(1) << out_ch_id) - 1));
    }
    // A numbered output is taken as a position directly, so this is where it is checked against
    // the chosen layout.
    if (out_ch_id < 0 || out_ch_id >= pan->nb_output_channels) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid out channel name \"%.8s\"\n", def);
        return MXERROR(EINVAL);
    }
    skip_spaces(&arg);
    if (*arg == '<') {
        // The sum of the row is not known yet, and named inputs may be missing from the real
        // input, so the scaling waits for config_props().
        pan->need_renorm |= int64_t(1) << out_ch_id;
    } else if (*arg != '=') {
        mx_log(ctx, MX_LOG_ERROR, "Syntax error after channel name in \"%.8s\"\n", def);
        return MXERROR(EINVAL);
    }
    arg++;
    for (;;) {
        const double gain = parse_gain(&arg);
        int in_ch_id;
        if (!parse_channel_name(&arg, &in_ch_id, &named)) {
            mx_log(ctx, MX_LOG_ERROR, "Expected in channel name, got \"%.8s\"\n", arg);
            return MXERROR(EINVAL);
        }
        nb_in_channels[named]++;
        // The counts span the whole filter argument, so one definition with names and another with
        // numbers are refused too. The table has a single column numbering at a time, and
        // need_renumber applies to every row.
        if (nb_in_channels[!named]) {
            mx_log(ctx, MX_LOG_ERROR, "Can not mix named and numbered channels\n");
            return MXERROR(EINVAL);
        }
        // Assigned, not added: naming an input twice in a row keeps the last gain, so
        // "c0=c1+0.5*c1" stores 0.5.
        pan->gain[out_ch_id][in_ch_id] = gain;
        if (!*arg)
            return 0;
        // Terms are joined by '+' alone. A subtraction is written with a signed gain, as in
        // "c0+-0.5*c1", where parse_gain() reads -0.5 after the '+' is consumed.
        if (*arg != '+') {
            mx_log(ctx, MX_LOG_ERROR, "Syntax error near \"%.8s\"\n", arg);
            return MXERROR(EINVAL);
        }
        arg++;
        skip_spaces(&arg);
    }
}

// Splits "layout:definition:definition" and fills the gain table. Outputs without a definition
// keep a zero row and come out silent.
int init(MxFilterContext *ctx, const char *args, void *)
{
    PanContext *pan = priv_of(ctx);
    if (!args || !*args) {
        mx_log(ctx, MX_LOG_ERROR,
               "pan filter needs a channel layout and a set of channels definitions as parameter\n");
        return MXERROR(EINVAL);
    }
    const std::string text(args);
    size_t start = 0;
    // find() returns npos when there is no ':', and min() turns that into the text's length.
    size_t end = std::min(text.find(':'), text.size());
    if (int ret = kv_parse_channel_layout(&pan->out_channel_layout, text.substr(0, end).c_str(), ctx); ret < 0)
        return ret;
    // The layout and its channel count must be set before the first definition, because
    // parse_definition() checks output channels against them.
    pan->nb_output_channels = mx_get_channel_layout_nb_channels(uint64_t(pan->out_channel_layout));
    int nb_in_channels[2] = {}; // numbered, named
    // For "stereo:c0=c1" end is 6 and the first definition starts at 7. Without a ':' start lands
    // one past the text's size and the loop does not run.
    for (start = end + 1; start < text.size(); start = end + 1) {
        end = std::min(text.find(':', start), text.size());
        if (end == start)
            continue; // empty definitions are skipped
        // A separate string gives the parser a terminator at the end of this definition, which is
        // how it knows the last term was read.
        const std::string def = text.substr(start, end - start);
        if (int ret = parse_definition(ctx, def.c_str(), nb_in_channels); ret < 0)
            return ret;
    }
    pan->need_renumber = nb_in_channels[1] != 0;
    return 0;
}

void uninit(MxFilterContext *ctx)
{
    pxr_free(&priv_of(ctx)->pxr);
}

// Each output takes one input whole, or nothing.
bool are_gains_pure(const PanContext *pan)
{
    // Runs over the full table because the input layout is not known yet. Renumbering later moves
    // or drops columns within a row, so a pure row stays pure.
    for (int i = 0; i < kMaxChannels; i++) {
        int nb_gain = 0;
        for (int j = 0; j < kMaxChannels; j++) {
            const double gain = pan->gain[i][j];
            if (gain != 0. && gain != 1.)
                return false;
            // The post-increment lets the first non-zero gain through and fails on the second: two
            // inputs at gain 1 are a mix, not a mapping.
            if (gain != 0. && nb_gain++)
                return false;
        }
    }
    return true;
}

int query_formats(MxFilterContext *ctx)
{
    PanContext *pan = priv_of(ctx);
    MxFilterLink *inlink = ctx->inputs[0], *outlink = ctx->outputs[0];
    pan->pure_gains = are_gains_pure(pan);
    // One sample format and rate on both sides: the links pick them together.
    kv_set_common_formats(ctx, kv_all_formats(MXMEDIA_TYPE_AUDIO));
    kv_set_common_samplerates(ctx, kv_all_samplerates());
    // The list ends with -1. The output side is held to the chosen layout, while the input side
    // accepts whichever layout arrives.
    const int64_t layouts[] = {pan->out_channel_layout, -1};
    if (kv_channel_layouts_ref(kv_all_channel_layouts(), &inlink->out_channel_layouts) < 0 ||
        kv_channel_layouts_ref(mxfilter_make_format64_list(layouts), &outlink->in_channel_layouts) < 0)
        return MXERROR(ENOMEM);
    return 0;
}

// Called once the gains are renumbered and normalised, so the numbers printed are those in use. A
// row of 1 and 0.5 on inputs 0 and 2 reads "o0 = 1 i0 + 0.5 i2".
void log_summary(MxFilterContext *ctx)
{
    const PanContext *pan = priv_of(ctx);
    for (int i = 0; i < pan->nb_output_channels; i++) {
        std::string line;
        for (int j = 0; j < pan->nb_input_channels; j++) {
            if (!pan->gain[i][j])
                continue;
            char term[64];
            std::snprintf(term, sizeof(term), "%s%.3g i%d", line.empty() ? "" : " + ", pan->gain[i][j], j);
            line += term;
        }
        mx_log(ctx, MX_LOG_INFO, "o%d = %s\n", i, line.c_str());
    }
    if (!pan->pure_gains)
        return;
    std::string map = "Pure channel mapping detected:";
    // " M" marks an output that no input feeds.
    for (int i = 0; i < pan->nb_output_channels; i++)
        map += pan->channel_map[i] < 0 ? std::string(" M") : " " + std::to_string(pan->channel_map[i]);
    mx_log(ctx, MX_LOG_INFO, "%s\n", map.c_str());
}

// Fits the gain table to the input layout now known, then configures and opens the resampler.
// Renumbering has to come before the mapping and the normalisation, as both look at the first
// nb_input_channels columns only.
int config_props(MxFilterLink *link)
{
    MxFilterContext *ctx = link->dst;
    PanContext *pan = priv_of(ctx);
    pan->nb_input_channels = mx_get_channel_layout_nb_channels(link->channel_layout);
    if (pan->nb_input_channels > kResamplerMax || pan->nb_output_channels > kResamplerMax) {
        mx_log(ctx, MX_LOG_ERROR,
               "libpxresample support a maximum of %d channels. Feel free to ask for a higher limit.\n",
               kResamplerMax);
        return MXERROR_PATCHWELCOME;
    }
    if (pan->need_renumber) {
        // Named inputs: the columns of the channels present, in layout order.
        int j = 0;
        // Packing in place works because j never exceeds i, so a column is read before it can be
        // overwritten. With input bits 0, 1 and 3, column 3 moves to column 2. Columns of channels
        // absent from the input are dropped.
        for (int i = 0; i < kMaxChannels; i++) {
            if (!((link->channel_layout >> i) & 1))
                continue;
            for (int k = 0; k < pan->nb_output_channels; k++)
                pan->gain[k][j] = pan->gain[k][i];
            j++;
        }
        // Clears what the packing left behind, so no stale gain remains past the last input
        // channel.
        for (; j < kMaxChannels; j++)
            for (int k = 0; k < pan->nb_output_channels; k++)
                pan->gain[k][j] = 0;
        // The columns now hold positions, and a second pass would take them for layout bits again.
        pan->need_renumber = 0; // done once
    } else {
        // Numbered inputs are already positions, so a non-zero gain past the input's channel count
        // names a channel that is not there.
        for (int k = 0; k < pan->nb_output_channels; k++)
            for (int i = pan->nb_input_channels; i < kMaxChannels; i++)
                if (pan->gain[k][i] != 0) {
                    mx_log(ctx, MX_LOG_ERROR, "Input channel c%d does not exist in the input (%d channels)\n", i,
                           pan->nb_input_channels);
                    return MXERROR(EINVAL);
                }
    }

    // Format and rate are the same on both sides, which leaves the resampler only the channels to
    // change. The context is kept in pan->pxr, where uninit() frees it even if a later step here
    // fails.
    pan->pxr = pxr_alloc_set_opts(pan->pxr, pan->out_channel_layout, MxSampleFormat(link->format),
                                  int(link->sample_rate), int64_t(link->channel_layout), MxSampleFormat(link->format),
                                  int(link->sample_rate), 0, ctx);
    if (!pan->pxr)
        return MXERROR(ENOMEM);
    int ret;
    if (pan->pure_gains) {
        for (int i = 0; i < pan->nb_output_channels; i++) {
            int ch_id = -1;
            // Pure rows hold at most one non-zero gain, so the first one found is the whole row:
            // {0, 1} maps to input 1 and {0, 0} to -1.
            for (int j = 0; j < pan->nb_input_channels; j++)
                if (pan->gain[i][j] != 0) {
                    ch_id = j;
                    break;
                }
            pan->channel_map[i] = ch_id;
        }
        // With a mapping in place, "icl" gets the output layout, unlike the matrix branch, where
        // it gets the link's own layout.
        if ((ret = pxr_set_channel_mapping(pan->pxr, pan->channel_map)) < 0 ||
            (ret = mx_opt_set_int(pan->pxr, "icl", pan->out_channel_layout, 0)) < 0 ||
            (ret = mx_opt_set_int(pan->pxr, "uch", pan->nb_output_channels, 0)) < 0)
            return ret;
    } else {
        for (int i = 0; i < pan->nb_output_channels; i++) {
            if (!((pan->need_renorm >> i) & 1))
                continue;
            // The sum is signed and covers the channels really present. Gains 1 and 0.5 give t =
            // 1.5 and become about 0.667 and 0.333.
            double t = 0;
            for (int j = 0; j < pan->nb_input_channels; j++)
                t += pan->gain[i][j];
            // Gains such as 1 and -1 cancel out, and dividing by a sum near zero would blow them
            // up, so the row is kept as written.
            if (t > -1E-5 && t < 1E-5) {
                mx_log(ctx, MX_LOG_WARNING, "Degenerate coefficients while renormalizing\n");
                continue;
            }
            for (int j = 0; j < pan->nb_input_channels; j++)
                pan->gain[i][j] /= t;
        }
        pan->need_renorm = 0; // done once
        if ((ret = mx_opt_set_int(pan->pxr, "icl", int64_t(link->channel_layout), 0)) < 0 ||
            (ret = mx_opt_set_int(pan->pxr, "ocl", pan->out_channel_layout, 0)) < 0 ||
            (ret = pxr_set_matrix(pan->pxr, pan->gain[0], kMaxChannels)) < 0)
            return ret;
    }
    // Mapping, matrix and options are all in place before the context is opened.
    if ((ret = pxr_init(pan->pxr)) < 0)
        return ret;
    log_summary(ctx);
    return 0;
}

// Owns insamples and releases it on each path. The output buffer is either passed on to the next
// filter or released when the conversion fails.
void filter_samples(MxFilterLink *inlink, MxBufferRef *insamples)
{
    MxFilterContext *ctx = inlink->dst;
    PanContext *pan = priv_of(ctx);
    MxFilterLink *outlink = ctx->outputs[0];
    inlink->cur_buf = nullptr;
    // A buffer without samples is dropped quietly; the error message is kept for a failed
    // allocation.
    const int n = insamples->audio ? insamples->audio->nb_samples : 0;
    MxBufferRef *outsamples = n > 0 ? kv_get_audio_buffer_link(outlink, MX_PERM_WRITE, n) : nullptr;
    if (!outsamples) {
        if (n > 0)
            mx_log(ctx, MX_LOG_ERROR, "Out of memory for %d remixed samples\n", n);
        mxfilter_unref_buffer(insamples);
        return;
    }
    // Equal rates on both sides make n samples of room enough for n samples of input.
    const int got = pxr_convert(pan->pxr, outsamples->extended_data, n,
                                const_cast<const uint8_t **>(insamples->extended_data), n);
    // Copy first, then set format and layout, so the output link's values win over those of the
    // input. The input must still be held at this point.
    mxfilter_copy_buffer_ref_props(outsamples, insamples);
    outsamples->format = outlink->format;
    outsamples->audio->channel_layout = outlink->channel_layout;
    mxfilter_unref_buffer(insamples);
    if (got < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Remixing failed\n");
        mxfilter_unref_buffer(outsamples);
        return;
    }
    outsamples->audio->nb_samples = got;
    kv_filter_samples(outlink, outsamples);
}

// Read permission is enough, because the result goes into a buffer of its own.
constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_AUDIO,
     .min_perms = MX_PERM_READ,
     .filter_samples = filter_samples,
     .config_props = config_props},
    {},
};

} // namespace

// The explicit extern gives this const object external linkage, so the registry can refer to it by
// name.
extern constinit const MxFilter kv_af_pan = {
    .name = "pan",
    .priv_size = sizeof(PanContext),
    .init = init,
    .uninit = uninit,
    .query_formats = query_formats,
    .inputs = kInputs,
    .outputs = kv::audio_outputs,
    .description = "Remix channels with coefficients (panning).",
};
