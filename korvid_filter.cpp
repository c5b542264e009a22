/* The tool's filter graphs: the complex graphs given with -filter_complex
 * and the simple graph of every decoded stream, the filters the tool puts
 * into them and their rebuilding when the decoded frames change. */
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "korvid.h"

#include "libmxcodec/codec.h"
#include "libmxfilter/mxfilter.h"
#include "libmxformat/context.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

// Builds the filter chains between decoded input streams and output streams. A simple graph is
// grown from both ends, source and sink, and the user's text or a direct link closes the gap. A
// complex graph is parsed from its description: the first configuration picks the input streams
// and parks the open outputs as pending, graph_bind_output later attaches an output stream to one,
// and a later configuration parses the same text again and pairs its ends by position. The graph
// list owns the graphs with their input and output records, while the streams hold plain pointers
// to those records.
ToolGraph **filtergraphs = nullptr;
int nb_filtergraphs = 0;

namespace {

// Scaler flag bits that scaler_flags_of combines for the sources; the explicit "scale" filter
// takes its flags from the output stream instead.
constexpr int kScalerBilinear = 2;
constexpr int kScalerBitexact = 0x80000;

// Does not return, so helpers such as owned and add_graph_input can hand back a pointer that their
// callers use without a null test.
[[noreturn]] void out_of_memory()
{
    mx_log(nullptr, MX_LOG_FATAL, "Could not allocate memory for the filter graphs.\n");
    tool_exit(1);
}

// The attribute stands on a separate declaration because GCC does not take it in this place on a
// definition. It makes the compiler check the arguments against the format text.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Two passes: the first only measures, the second writes. Measuring uses up its va_list, hence
    // the copy. A result of n characters needs n + 1 bytes for vsnprintf; the last one lands on
    // the string's own terminator. A formatting error (negative n) gives an empty string.
    va_list va, copy;
    va_start(va, fmt);
    va_copy(copy, va);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0)
        vsnprintf(s.data(), n + 1, fmt, va);
    va_end(va);
    return s;
}

/* A filter the tool inserts itself; a name missing from the registry is
 * said plainly instead of a bare error code. */
int create_filter(MxFilterContext **ctx, const char *filter_name, const char *inst_name, const char *args,
                  void *opaque, MxFilterGraph *graph)
{
    // On an unknown name *ctx is set to null, so a caller that passes the address of a field, such
    // as out->filter, is not left with an old pointer.
    const MxFilter *f = mxfilter_get_by_name(filter_name);
    if (!f) {
        mx_log(nullptr, MX_LOG_ERROR, "No such filter: '%s'\n", filter_name);
        *ctx = nullptr;
        return MXERROR(EINVAL);
    }
    return mxfilter_graph_create_filter(ctx, f, inst_name, args, opaque, graph);
}

/* Creates filter_name after *last (pad *pad) and makes it the last one. */
int append_filter(MxFilterGraph *graph, MxFilterContext **last, unsigned *pad, const char *filter_name,
                  const char *inst_name, const std::string &args)
{
    // *last and *pad move only after both the creation and the link succeed. The next filter is
    // then chained to output pad 0 of the new one, whatever pad the chain started from.
    MxFilterContext *f;
    int ret = create_filter(&f, filter_name, inst_name, args.c_str(), nullptr, graph);
    if (ret < 0)
        return ret;
    if ((ret = mxfilter_link(*last, *pad, f, 0)) < 0)
        return ret;
    *last = f;
    *pad = 0;
    return 0;
}

/* The video sink accepts every format: the constraint is the "format"
 * filter in front of it. Handing the list over keeps the sink from
 * complaining that it got none. */
MxBufferSinkParams *all_pixel_formats()
{
    // Both objects are static because the sink gets their address and not a copy made here. The
    // list is filled on the first call only, leaves out hardware formats, and has one extra slot
    // for the closing -1.
    static int list[MX_PIX_FMT_NB + 1];
    static MxBufferSinkParams params;
    if (!params.pixel_fmts) {
        int n = 0;
        for (int fmt = 0; fmt < MX_PIX_FMT_NB; fmt++)
            if (!(mx_pix_fmt_descriptors[fmt].flags & MX_PIX_FMT_FLAG_HWACCEL))
                list[n++] = fmt;
        list[n] = -1;
        params.pixel_fmts = list;
    }
    return &params;
}

// Copies a string into mx_ memory, so the result must be released with mx_free and not with delete
// or free. Never returns null.
char *owned(const std::string &s)
{
    char *p = mx_strdup(s.c_str());
    if (!p)
        out_of_memory();
    return p;
}

// Fills in a layout only when the channel count is known and no layout was chosen; a layout that
// is already set stays, even if it is not the default one for that count.
void give_default_layout(MxCodecContext *c)
{
    if (c->channels && !c->channel_layout)
        c->channel_layout = mx_get_default_channel_layout(c->channels);
}

// With the bitexact codec flag the result is 0x80002, which the callers print in decimal as
// 524290; without it, it is 2.
int scaler_flags_of(const MxCodecContext *d)
{
    return kScalerBilinear | ((d->flags & MX_CODEC_FLAG_BITEXACT) ? kScalerBitexact : 0);
}

// The container's aspect ratio wins over the codec's; a zero numerator counts as "not set". The
// codec's value may be unset too, so the result can still have a zero numerator.
MxRational input_sar(const InStream *ist)
{
    return ist->st->sample_aspect_ratio.num ? ist->st->sample_aspect_ratio : ist->st->codec->sample_aspect_ratio;
}

// Audio keeps the time base of the input stream, whereas the video sources are declared with
// 1/MX_TIME_BASE. Frames sent into a graph must carry timestamps in the matching unit. An unknown
// sample format is written as "none".
std::string abuffer_args(const InStream *ist)
{
    const MxCodecContext *d = ist->st->codec;
    const char *fmt = mx_get_sample_fmt_name(d->sample_fmt);
    return format("time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64,
                  ist->st->time_base.num, ist->st->time_base.den, d->sample_rate, fmt ? fmt : "none",
                  d->channel_layout);
}

/* The arguments of "aformat" when the encoder restricts anything, else
 * empty. The lists are passed whole, however long. */
std::string audio_constraint_args(OutStream *ost)
{
    // Must run before the layout list is made. With 2 channels and no layout, graph_layout_list
    // would otherwise offer whatever layouts the encoder lists, including those with another
    // channel count.
    give_default_layout(ost->st->codec);
    char *fmts = graph_sample_fmt_list(ost);
    char *rates = graph_rate_list(ost);
    char *layouts = graph_layout_list(ost);
    std::string args;
    if (fmts)
        args += format("sample_fmts=%s:", fmts);
    if (rates)
        args += format("sample_rates=%s:", rates);
    if (layouts)
        args += format("channel_layouts=%s:", layouts);
    mx_free(fmts);
    mx_free(rates);
    mx_free(layouts);
    // Every part was added with a trailing ':', so one character is dropped at the end: a rate
    // limit alone goes from "sample_rates=48000:" to "sample_rates=48000".
    if (!args.empty())
        args.pop_back();
    return args;
}

// The output layout is the default one for the number of mapped channels, followed by one
// assignment per channel that has a source. A map of 1, -1, 0 gives ":c0=c1:c2=c0" after the
// layout; output channel 1 is not mentioned and so stays silent.
std::string pan_args(const OutStream *ost)
{
    std::string args = format("0x%" PRIx64, mx_get_default_channel_layout(ost->channel_map_count));
    for (int i = 0; i < ost->channel_map_count; i++)
        if (ost->channel_map[i] != -1)
            args += format(":c%d=c%d", i, ost->channel_map[i]);
    return args;
}

int insert_pan(OutStream *ost, MxFilterGraph *graph, MxFilterContext **last, unsigned *pad)
{
    std::string args = pan_args(ost);
    mx_log(nullptr, MX_LOG_INFO, "-map_channel is forwarded to lmxfi similarly to -af pan=%s.\n", args.c_str());
    return append_filter(graph, last, pad, "pan", "pan", args);
}

/* The picture constraint: "format" after *last, or nothing. */
int insert_pix_fmt_constraint(OutStream *ost, ToolGraph *g, MxFilterContext **last, unsigned *pad)
{
    char *fmts = graph_pix_fmt_list(ost);
    // Done before the early return on purpose: the conversion mode of the graph has to be set even
    // when there is no format name to constrain.
    if (ost->keep_pix_fmt)
        mxfilter_graph_set_auto_convert(g->graph, 1);
    if (!fmts)
        return 0;
    std::string args(fmts);
    mx_free(fmts);
    return append_filter(g->graph, last, pad, "format", "format", args);
}

// Adds nothing when the encoder has neither width nor height. One of them is enough to insert the
// filter: 640 and 0 gives "640:0:flags=...", leaving the zero for the filter to interpret.
int insert_scale(OutStream *ost, MxFilterGraph *graph, MxFilterContext **last, unsigned *pad)
{
    const MxCodecContext *c = ost->st->codec;
    if (!c->width && !c->height)
        return 0;
    return append_filter(graph, last, pad, "scale", nullptr,
                         format("%d:%d:flags=0x%X", c->width, c->height, static_cast<unsigned>(ost->scaler_flags)));
}

// Names a filter end for messages and records: the instance name, or the filter type's name if the
// instance has none. The pad is added only when it is needed to tell pads apart, so pad "b" of a
// two-pad filter "mix" is "mix:b", but a one-pad filter is just "mix".
std::string pad_owner_name(const MxFilterContext *f, const MxFilterPad *pads, unsigned count, int pad)
{
    std::string name = f->name ? f->name : f->filter->name;
    if (count > 1)
        name += format(":%s", pads[pad].name);
    return name;
}

// An open input end points at the filter that will read from it, so its type is found among that
// filter's input pads; output_end_type looks at the output pads for the opposite reason.
MxMediaType input_end_type(const MxFilterInOut *end)
{
    return end->filter_ctx->input_pads[end->pad_idx].type;
}

MxMediaType output_end_type(const MxFilterInOut *end)
{
    return end->filter_ctx->output_pads[end->pad_idx].type;
}

/* The complex graph's sink, with the tool's filters in front of it. */
int connect_output(ToolGraph *g, GraphOutput *out, MxFilterInOut *end)
{
    // The output must have its stream by now, since the size, format and channel map are read from
    // it. graph_bind_output sets it before its call, and it is still set on a rebuild.
    OutStream *ost = out->ost;
    MxFilterContext *last = end->filter_ctx;
    unsigned pad = end->pad_idx;
    int ret;
    // The name is made afresh on each configuration, from the described filter itself, before last
    // moves on to the filters inserted below.
    mx_free(out->name);
    out->name = owned(pad_owner_name(last, last->output_pads, last->nb_outputs, end->pad_idx));

    switch (output_end_type(end)) {
    case MXMEDIA_TYPE_VIDEO:
        // Chain for pictures: described filter, scale, format, sink. The size comes first, so the
        // format constraint is what the sink finally sees.
        if ((ret = create_filter(&out->filter, "buffersink", "korvid_buffersink", nullptr, all_pixel_formats(),
                                 g->graph)) < 0)
            return ret;
        if ((ret = insert_scale(ost, g->graph, &last, &pad)) < 0)
            return ret;
        if ((ret = insert_pix_fmt_constraint(ost, g, &last, &pad)) < 0)
            return ret;
        return mxfilter_link(last, pad, out->filter, 0);
    case MXMEDIA_TYPE_AUDIO:
        if ((ret = create_filter(&out->filter, "abuffersink_old", "korvid_abuffersink_old", nullptr, nullptr,
                                 g->graph)) < 0)
            return ret;
        // The channel map goes in front of "aformat": the constraint then applies to the remapped
        // channels and not to the layout the graph produced.
        if (ost->channel_map_count && (ret = insert_pan(ost, g->graph, &last, &pad)) < 0)
            return ret;
        if (std::string args = audio_constraint_args(ost); !args.empty())
            if ((ret = append_filter(g->graph, &last, &pad, "aformat", "aformat", args)) < 0)
                return ret;
        if (audio_sync_method > 0) {
            mx_log(nullptr, MX_LOG_WARNING, "-async has been deprecated. Used the asyncts audio filter instead.\n");
            std::string args;
            // A value of 1 asks only for the minimum delta; from 2 up the value is also the
            // compensation limit, so 1000 starts the text with "compensate=1:max_comp=1000:".
            if (audio_sync_method >= 2)
                args = format("compensate=1:max_comp=%d:", audio_sync_method);
            args += format("min_delta=%f", audio_drift_threshold);
            /* No "asyncts" is registered: -async cannot feed a complex
             * graph's output, and the binding fails here. */
            if ((ret = append_filter(g->graph, &last, &pad, "asyncts", "async", args)) < 0)
                return ret;
        }
        return mxfilter_link(last, pad, out->filter, 0);
    default:
        return MXERROR(EINVAL);
    }
}

/* Step 2 of the first configuration: the input stream an open input end
 * of the description reads. */
InStream *bind_input_end(ToolGraph *g, const MxFilterInOut *end)
{
    const MxMediaType type = input_end_type(end);
    if (type != MXMEDIA_TYPE_VIDEO && type != MXMEDIA_TYPE_AUDIO) {
        mx_log(nullptr, MX_LOG_FATAL, "Only video and audio filters supported currently.\n");
        tool_exit(1);
    }
    InStream *chosen = nullptr;
    if (end->name) {
        // A label has the form file index, then optionally ':' and a stream specifier: "1:a" means
        // file 1 with specifier "a". Base 0 lets strtol accept hexadecimal and octal indices as
        // well. A label that does not start with a number ends the program.
        char *p;
        long file_index = strtol(end->name, &p, 0);
        if (p == end->name || file_index < 0 || file_index >= nb_input_files) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
                   static_cast<int>(file_index), g->description);
            tool_exit(1);
        }
        MxFormatContext *ic = input_files[file_index]->ctx;
        const char *spec = *p == ':' ? p + 1 : p;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            MxStream *st = ic->streams[i];
            // Streams of another media type are passed over before the specifier is tried, so a
            // specifier that fits only an audio stream counts as no match on a video pad.
            if (st->codec->codec_type != type)
                continue;
            int match = cmd_stream_matches(ic, st, spec);
            if (match < 0)
                tool_exit(1);
            if (match == 1) {
                // i counts inside the file, while input_streams runs over all files. If the file's
                // streams begin at 2, its stream 1 is entry 3.
                chosen = input_streams[input_files[file_index]->first_stream + i];
                break;
            }
        }
        if (!chosen) {
            mx_log(nullptr, MX_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n",
                   spec, g->description);
            tool_exit(1);
        }
    } else {
        // Without a label the first stream of the right type that nothing uses yet is taken.
        // Because the choice is marked as used below, two unlabeled video pads get two different
        // streams. A labeled pad does not look at discard and may share a stream.
        for (int i = 0; i < nb_input_streams; i++) {
            InStream *ist = input_streams[i];
            if (ist->st->codec->codec_type == type && ist->discard) {
                chosen = ist;
                break;
            }
        }
        if (!chosen) {
            mx_log(nullptr, MX_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %d on filter %s\n",
                   end->pad_idx, end->filter_ctx->name ? end->filter_ctx->name : end->filter_ctx->filter->name);
            tool_exit(1);
        }
    }
    // These marks make the chosen stream get read and decoded, and keep it from being chosen again
    // for a later unlabeled pad.
    chosen->discard = 0;
    chosen->decoding_needed = 1;
    chosen->st->discard = MXDISCARD_DEFAULT;
    return chosen;
}

GraphInput *add_graph_input(ToolGraph *g, InStream *ist)
{
    // The record is zeroed, so filter and name start as null, which the later mx_free of the name
    // relies on.
    GraphInput *in = static_cast<GraphInput *>(mx_mallocz(sizeof(*in)));
    if (!in)
        out_of_memory();
    in->ist = ist;
    in->graph = g;
    g->inputs = static_cast<GraphInput **>(cmd_append_element(g->inputs, sizeof(*g->inputs), &g->nb_inputs));
    g->inputs[g->nb_inputs - 1] = in;
    // The same record goes into the stream's list too, so that decoded frames can find their
    // graphs. It is freed through the graph alone; the stream's entry is a borrowed pointer.
    ist->graph_inputs =
        static_cast<GraphInput **>(cmd_append_element(ist->graph_inputs, sizeof(*ist->graph_inputs), &ist->nb_graph_inputs));
    ist->graph_inputs[ist->nb_graph_inputs - 1] = in;
    return in;
}

/* Step 3: the buffer source of one input end. */
int configure_input_end(GraphInput *in, MxFilterInOut *end)
{
    InStream *ist = in->ist;
    const MxCodecContext *d = ist->st->codec;
    MxFilterContext *dst = end->filter_ctx;
    mx_free(in->name);
    in->name = owned(pad_owner_name(dst, dst->input_pads, dst->nb_inputs, end->pad_idx));
    int ret;
    if (input_end_type(end) == MXMEDIA_TYPE_VIDEO) {
        MxRational sar = input_sar(ist);
        // A ratio without a denominator cannot be passed on as a fraction and is replaced by 0/1,
        // meaning unknown.
        if (!sar.den)
            sar = MxRational{ 0, 1 };
        std::string args =
            format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:pxs_param=flags=%d", d->width,
                   d->height, d->pix_fmt, 1, MX_TIME_BASE, sar.num, sar.den, scaler_flags_of(d));
        // A rate forced by the user replaces the one found in the stream. If either half of the
        // fraction is zero the argument is left out, so that no invalid rate reaches the filter.
        MxRational fr = ist->forced_rate.num ? ist->forced_rate : ist->st->r_frame_rate;
        if (fr.num && fr.den)
            args += format(":frame_rate=%d/%d", fr.num, fr.den);
        ret = create_filter(&in->filter, "buffer", end->name, args.c_str(), nullptr, in->graph->graph);
    } else {
        ret = create_filter(&in->filter, "abuffer", end->name, abuffer_args(ist).c_str(), nullptr, in->graph->graph);
    }
    if (ret < 0)
        return ret;
    return mxfilter_link(in->filter, 0, dst, end->pad_idx);
}

// Prepares both ends of the chain. On return *last is the end of the source side and *first the
// start of the sink side, and the caller joins them. The order becomes source, scale, user
// filters, format, sink, so the user's filters see pictures already scaled to the encoder's size.
int configure_simple_video(ToolGraph *g, InStream *ist, OutStream *ost, MxFilterContext **last, unsigned *last_pad,
                           MxFilterContext **first)
{
    const MxCodecContext *d = ist->st->codec;
    const MxRational sar = input_sar(ist);
    // These arguments are given by position, unlike the named ones in configure_input_end, so
    // their order matters: width, height, pixel format, time base, aspect ratio, then the scaler
    // flags.
    std::string args = format("%d:%d:%d:%d:%d:%d:%d:flags=%d", d->width, d->height, d->pix_fmt, 1, MX_TIME_BASE,
                              sar.num, sar.den, scaler_flags_of(d));
    int ret = create_filter(&g->inputs[0]->filter, "buffer", "src", args.c_str(), nullptr, g->graph);
    if (ret < 0)
        return ret;
    *last = g->inputs[0]->filter;
    if ((ret = create_filter(&g->outputs[0]->filter, "buffersink", "out", nullptr, all_pixel_formats(), g->graph)) <
        0)
        return ret;
    *first = g->outputs[0]->filter;
    if ((ret = insert_scale(ost, g->graph, last, last_pad)) < 0)
        return ret;

    char *fmts = graph_pix_fmt_list(ost);
    if (ost->keep_pix_fmt)
        mxfilter_graph_set_auto_convert(g->graph, 1);
    if (fmts) {
        MxFilterContext *f;
        ret = create_filter(&f, "format", "format", fmts, nullptr, g->graph);
        mx_free(fmts);
        if (ret < 0)
            return ret;
        // The sink side grows backwards: the new filter's output is linked to the current start
        // and it becomes the start itself, its input left open for the join.
        if ((ret = mxfilter_link(f, 0, *first, 0)) < 0)
            return ret;
        *first = f;
    }
    std::string pxs = format("flags=0x%X", static_cast<unsigned>(ost->scaler_flags));
    // The graph owns this text, so the old value is freed before it is replaced by a copy from the
    // same allocator.
    mx_free(g->graph->scale_pxs_opts);
    g->graph->scale_pxs_opts = owned(pxs);
    return 0;
}

// Same contract as the video variant. The order becomes source, aresample, pan, volume, user
// filters, aformat, sink: the option-driven filters run before the user's text, and the encoder's
// constraint after it.
int configure_simple_audio(ToolGraph *g, InStream *ist, OutStream *ost, MxFilterContext **last, unsigned *last_pad,
                           MxFilterContext **first)
{
    const MxCodecContext *d = ist->st->codec;
    int ret = create_filter(&g->inputs[0]->filter, "abuffer", "src", abuffer_args(ist).c_str(), nullptr, g->graph);
    if (ret < 0)
        return ret;
    *last = g->inputs[0]->filter;
    if ((ret = create_filter(&g->outputs[0]->filter, "abuffersink_old", "out", nullptr, nullptr, g->graph)) < 0)
        return ret;

    /* The constraint sits directly in front of the sink. */
    MxFilterContext *sink_side = g->outputs[0]->filter;
    if (std::string args = audio_constraint_args(ost); !args.empty()) {
        MxFilterContext *f;
        if ((ret = create_filter(&f, "aformat", "aformat", args.c_str(), nullptr, g->graph)) < 0)
            return ret;
        if ((ret = mxfilter_link(f, 0, sink_side, 0)) < 0)
            return ret;
        sink_side = f;
    }
    *first = sink_side;

    if (audio_sync_method > 0) {
        std::string args = format("min_comp=0.001:min_hard_comp=%f", audio_drift_threshold);
        // The option counts samples and the filter is given seconds: 480 at 48000 Hz becomes
        // 0.010000. A value of 1 leaves the argument out.
        if (audio_sync_method > 1)
            args += format(":max_soft_comp=%f", audio_sync_method / static_cast<double>(d->sample_rate));
        mx_log(nullptr, MX_LOG_INFO, "-async is forwarded to lmxfi similarly to -af aresample=%s.\n", args.c_str());
        if ((ret = append_filter(g->graph, last, last_pad, "aresample", "aresample", args)) < 0)
            return ret;
    }
    if (ost->channel_map_count && (ret = insert_pan(ost, g->graph, last, last_pad)) < 0)
        return ret;
    // 256 stands for unchanged volume and needs no filter; 128 becomes a factor of 0.500000.
    if (audio_volume != 256) {
        std::string args = format("%f", audio_volume / 256.0);
        mx_log(nullptr, MX_LOG_INFO, "-vol is forwarded to lmxfi similarly to -af volume=%s.\n", args.c_str());
        if ((ret = append_filter(g->graph, last, last_pad, "volume", "volume", args)) < 0)
            return ret;
    }
    return 0;
}

// Values without a name are skipped without leaving a stray separator. A list that yields no names
// gives null, which callers take as "no constraint", not as an empty one.
char *join_names(const int *list, int end, const char *(*name_of)(int), char sep)
{
    std::string s;
    for (const int *p = list; *p != end; p++) {
        const char *n = name_of(*p);
        if (!n)
            continue;
        if (!s.empty())
            s += sep;
        s += n;
    }
    return s.empty() ? nullptr : owned(s);
}

const char *pix_fmt_name(int f) { return mx_get_pix_fmt_name(f); }
const char *sample_fmt_name(int f) { return mx_get_sample_fmt_name(f); }

} // namespace

// Three cases in order: keep the requested format exactly as it is; adjust a requested format to
// what the encoder takes; with no request, offer the encoder's whole list. Only the last can give
// several names, joined with ':'. Null means that nothing restricts the format.
char *graph_pix_fmt_list(OutStream *ost)
{
    const MxCodecContext *c = ost->st->codec;
    if (ost->keep_pix_fmt) {
        const char *name = c->pix_fmt != MX_PIX_FMT_NONE ? mx_get_pix_fmt_name(c->pix_fmt) : nullptr;
        return name ? owned(name) : nullptr;
    }
    if (c->pix_fmt != MX_PIX_FMT_NONE) {
        const char *name = mx_get_pix_fmt_name(tool_choose_pixel_format(ost->st, ost->encoder, c->pix_fmt));
        return name ? owned(name) : nullptr;
    }
    if (const int *list = tool_pixel_formats(ost->st, ost->encoder))
        return join_names(list, -1, pix_fmt_name, ':');
    return nullptr;
}

// A format already set on the encoder context wins and is not compared with the encoder's list
// here. Otherwise the list, ended by -1, is offered with ',' between names, because ':' separates
// the arguments of "aformat".
char *graph_sample_fmt_list(OutStream *ost)
{
    const MxCodecContext *c = ost->st->codec;
    if (c->sample_fmt != MX_SAMPLE_FMT_NONE) {
        const char *name = mx_get_sample_fmt_name(c->sample_fmt);
        return name ? owned(name) : nullptr;
    }
    if (ost->encoder && ost->encoder->sample_fmts)
        return join_names(ost->encoder->sample_fmts, -1, sample_fmt_name, ',');
    return nullptr;
}

// A rate that is already set becomes the only choice. Otherwise the encoder's zero-terminated list
// is joined: 44100, 48000, 0 gives "44100,48000".
char *graph_rate_list(OutStream *ost)
{
    const MxCodecContext *c = ost->st->codec;
    if (c->sample_rate)
        return owned(format("%d", c->sample_rate));
    if (!ost->encoder || !ost->encoder->supported_samplerates)
        return nullptr;
    std::string s;
    for (const int *p = ost->encoder->supported_samplerates; *p; p++)
        s += format(s.empty() ? "%d" : ",%d", *p);
    return s.empty() ? nullptr : owned(s);
}

char *graph_layout_list(OutStream *ost)
{
    const MxCodecContext *c = ost->st->codec;
    if (c->channel_layout)
        return owned(format("0x%" PRIx64, c->channel_layout));
    if (!ost->encoder || !ost->encoder->channel_layouts)
        return nullptr;
    // The list ends at a zero layout. The comma is part of the format text from the second entry
    // on, so none has to be removed afterwards.
    std::string s;
    for (const uint64_t *p = ost->encoder->channel_layouts; *p; p++)
        s += format(s.empty() ? "0x%" PRIx64 : ",0x%" PRIx64, *p);
    return s.empty() ? nullptr : owned(s);
}

// A null description marks the graph as simple, and graph_is_complex tests just that. Null is
// returned if memory runs out, before the list has been touched.
ToolGraph *tool_new_filtergraph(const char *desc)
{
    ToolGraph *g = static_cast<ToolGraph *>(mx_mallocz(sizeof(*g)));
    if (!g)
        return nullptr;
    if (desc && !(g->description = mx_strdup(desc))) {
        mx_free(g);
        return nullptr;
    }
    // Read before the append raises the counter, so the index equals the graph's place in the
    // list.
    g->index = nb_filtergraphs;
    filtergraphs = static_cast<ToolGraph **>(cmd_append_element(filtergraphs, sizeof(*filtergraphs), &nb_filtergraphs));
    filtergraphs[nb_filtergraphs - 1] = g;
    return g;
}

int graph_configure_simple(ToolGraph *g)
{
    // A simple graph must already have its one input and one output, both with their streams set;
    // graph_new_simple sees to that before it calls here.
    GraphInput *in = g->inputs[0];
    GraphOutput *out = g->outputs[0];
    InStream *ist = in->ist;
    OutStream *ost = out->ost;

    // Serves for the first setup and for rebuilds. The filters die with the old graph, so both
    // pointers are cleared at once and cannot be used if a later step fails.
    mxfilter_graph_free(&g->graph);
    in->filter = out->filter = nullptr;
    if (!(g->graph = mxfilter_graph_alloc()))
        return MXERROR(ENOMEM);

    MxFilterContext *last = nullptr, *first = nullptr;
    unsigned last_pad = 0;
    int ret = ost->st->codec->codec_type == MXMEDIA_TYPE_VIDEO
                  ? configure_simple_video(g, ist, ost, &last, &last_pad, &first)
                  : configure_simple_audio(g, ist, ost, &last, &last_pad, &first);
    if (ret < 0)
        return ret;

    if (ost->filter_text) {
        MxFilterInOut *outputs = mxfilter_inout_alloc();
        MxFilterInOut *inputs = mxfilter_inout_alloc();
        if (!outputs || !inputs) {
            mxfilter_inout_free(&outputs);
            mxfilter_inout_free(&inputs);
            return MXERROR(ENOMEM);
        }
        // The names are from the text's point of view: the open output of the source side is what
        // the user's filters read, so it is called "in", and the open input of the sink side is
        // called "out".
        outputs->name = mx_strdup("in");
        outputs->filter_ctx = last;
        outputs->pad_idx = static_cast<int>(last_pad);
        inputs->name = mx_strdup("out");
        inputs->filter_ctx = first;
        inputs->pad_idx = 0;
        if (!outputs->name || !inputs->name) {
            mxfilter_inout_free(&outputs);
            mxfilter_inout_free(&inputs);
            return MXERROR(ENOMEM);
        }
        ret = mxfilter_graph_parse(g->graph, ost->filter_text, &inputs, &outputs, nullptr);
        // The parser takes the two lists by address and may change them; whatever is left is freed
        // whether or not parsing succeeded.
        mxfilter_inout_free(&outputs);
        mxfilter_inout_free(&inputs);
        if (ret < 0)
            return ret;
        /* The text stays: a rebuild after a format change parses it again. */
    } else if ((ret = mxfilter_link(last, last_pad, first, 0)) < 0) {
        return ret;
    }
    if (ost->keep_pix_fmt)
        mxfilter_graph_set_auto_convert(g->graph, 1);
    if ((ret = mxfilter_graph_config(g->graph, nullptr)) < 0)
        return ret;
    // Set last, so the output stream gets its graph output only after the configuration has
    // succeeded.
    ost->graph_output = out;
    return 0;
}

int graph_configure_complex(ToolGraph *g)
{
    // Has to be read before the old graph is freed, because the missing graph is the only sign of
    // a first call.
    const bool first = !g->graph;
    mxfilter_graph_free(&g->graph);
    if (!(g->graph = mxfilter_graph_alloc()))
        return MXERROR(ENOMEM);

    MxFilterInOut *inputs = nullptr, *outputs = nullptr;
    int ret = mxfilter_graph_parse2(g->graph, g->description, &inputs, &outputs);
    if (ret < 0)
        return ret;

    if (first) {
        // Streams are chosen in the order of the open inputs, which decides which unused stream an
        // unlabeled pad receives. A rebuild skips this and keeps the earlier choice.
        for (MxFilterInOut *cur = inputs; cur; cur = cur->next)
            add_graph_input(g, bind_input_end(g, cur));
    }

    // The same description yields its open ends in the same order, so end number i belongs to
    // input record i. The bound check stops with an error if there are more ends than records.
    int i = 0;
    for (MxFilterInOut *cur = inputs; cur; cur = cur->next, i++) {
        if (i >= g->nb_inputs) {
            ret = MXERROR(EINVAL);
            break;
        }
        g->inputs[i]->filter = nullptr;
        if ((ret = configure_input_end(g->inputs[i], cur)) < 0)
            break;
    }
    mxfilter_inout_free(&inputs);
    if (ret < 0) {
        mxfilter_inout_free(&outputs);
        return ret;
    }

    if (first) {
        for (MxFilterInOut *cur = outputs; cur;) {
            MxFilterInOut *next = cur->next;
            // Cuts the element out of the list so that each output owns exactly one. Otherwise
            // freeing one pending end would free those behind it too, although other outputs still
            // hold them.
            cur->next = nullptr;
            GraphOutput *out = static_cast<GraphOutput *>(mx_mallocz(sizeof(*out)));
            if (!out) {
                mxfilter_inout_free(&cur);
                mxfilter_inout_free(&next);
                out_of_memory();
            }
            out->graph = g;
            out->pending = cur;
            g->outputs =
                static_cast<GraphOutput **>(cmd_append_element(g->outputs, sizeof(*g->outputs), &g->nb_outputs));
            g->outputs[g->nb_outputs - 1] = out;
            cur = next;
        }
        // The graph is not configured yet: its outputs have no sinks until graph_bind_output
        // connects them to output streams.
        return 0;
    }

    i = 0;
    for (MxFilterInOut *cur = outputs; cur && i < g->nb_outputs; cur = cur->next, i++) {
        g->outputs[i]->filter = nullptr;
        connect_output(g, g->outputs[i], cur);
    }
    mxfilter_inout_free(&outputs);
    return mxfilter_graph_config(g->graph, nullptr);
}

void graph_bind_output(GraphOutput *out, FileOptions *o, MxFormatContext *oc)
{
    OutStream *ost;
    // Reads the pending end, which is released at the end of this function, so an output can be
    // bound only once.
    switch (output_end_type(out->pending)) {
    case MXMEDIA_TYPE_VIDEO: ost = tool_new_video_out(o, oc, -1); break;
    case MXMEDIA_TYPE_AUDIO: ost = tool_new_audio_out(o, oc, -1); break;
    default:
        mx_log(nullptr, MX_LOG_FATAL, "Only video and audio filters are supported currently.\n");
        tool_exit(1);
    }
    // The stream comes from a graph and not from a single input stream, hence no source index.
    // Both directions of the link are set before connect_output, which takes its settings from
    // out->ost.
    ost->source_index = -1;
    ost->graph_output = out;
    out->ost = ost;
    // Known only now, since the options are evaluated while the stream is created. Copied packets
    // are never decoded, so they could not come out of a filter.
    if (ost->stream_copy) {
        mx_log(nullptr, MX_LOG_ERROR,
               "Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. Filtering "
               "and streamcopy cannot be used together.\n",
               ost->file_index, ost->index);
        tool_exit(1);
    }
    if (connect_output(out->graph, out, out->pending) < 0) {
        mx_log(nullptr, MX_LOG_FATAL, "Error configuring filter.\n");
        tool_exit(1);
    }
    mxfilter_inout_free(&out->pending);
}

int graph_new_simple(InStream *ist, OutStream *ost)
{
    ToolGraph *g = tool_new_filtergraph(nullptr);
    if (!g)
        return MXERROR(ENOMEM);
    // The graph is in the global list from here on, so after a failure tool_free_filtergraphs
    // still releases it together with what has been attached.
    add_graph_input(g, ist);
    GraphOutput *out = static_cast<GraphOutput *>(mx_mallocz(sizeof(*out)));
    if (!out)
        return MXERROR(ENOMEM);
    out->graph = g;
    out->ost = ost;
    g->outputs = static_cast<GraphOutput **>(cmd_append_element(g->outputs, sizeof(*g->outputs), &g->nb_outputs));
    g->outputs[g->nb_outputs - 1] = out;
    return graph_configure_simple(g);
}

void graph_rebuild_for(InStream *ist)
{
    for (int i = 0; i < nb_filtergraphs; i++) {
        ToolGraph *g = filtergraphs[i];
        // The inputs are checked first and the graph rebuilt afterwards, so a graph that reads the
        // same stream through two inputs is rebuilt once.
        bool fed = false;
        for (int j = 0; j < g->nb_inputs; j++)
            fed |= g->inputs[j]->ist == ist;
        if (!fed)
            continue;
        int ret = graph_is_complex(g) ? graph_configure_complex(g) : graph_configure_simple(g);
        if (ret < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Error reinitializing filters!\n");
            tool_exit(1);
        }
    }
}

// Afterwards the graph pointers kept in input and output streams are dead, so no frame may be
// passed through them any more.
void tool_free_filtergraphs()
{
    for (int i = 0; i < nb_filtergraphs; i++) {
        ToolGraph *g = filtergraphs[i];
        mxfilter_graph_free(&g->graph);
        for (int j = 0; j < g->nb_inputs; j++) {
            mx_free(g->inputs[j]->name);
            mx_free(g->inputs[j]);
        }
        mx_free(g->inputs);
        for (int j = 0; j < g->nb_outputs; j++) {
            mx_free(g->outputs[j]->name);
            // Still set for an output that was never bound to a stream.
            mxfilter_inout_free(&g->outputs[j]->pending);
            mx_free(g->outputs[j]);
        }
        mx_free(g->outputs);
        mx_free(g->description);
        mx_free(g);
    }
    // Clearing the pointer and the count leaves an empty list, so a second call does nothing.
    mx_freep(&filtergraphs);
    nb_filtergraphs = 0;
}
