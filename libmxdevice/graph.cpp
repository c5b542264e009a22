// "graph": an input whose streams are the open outputs of a filter graph.
// The input name is the graph description; each open output "out0",
// "out1", ... (or a single unlabelled one) becomes the stream of that
// number. Pictures come out as rawvideo packets, sound as the PCM codec of
// its packed sample format, and the next packet always comes from the
// output that lags most.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libmxfilter/mxfilter.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxcodec/mxpacket.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

// Private state of one open input. The graph owns the filters, while sinks is a separate array
// that read_header allocates and read_close releases. Both pointers must start out null, because a
// failed read_header releases them whatever stage it reached.
struct GraphContext {
    MxFilterGraph *graph;
    // One sink per stream, in stream order (owned by the graph).
    MxFilterContext **sinks;
    // Length of sinks, set once the array exists; take_queued uses it as its loop bound.
    int nb_sinks;
};

// The list ends with -1. A format added here also needs a case in pcm_codec, since add_stream
// stores the codec id without checking it for NONE.
constexpr int kPackedSampleFormats[] = {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_FLT,
                                        MX_SAMPLE_FMT_DBL, -1};

constexpr const char *kLayoutNames[] = {
    "mono",      "stereo",     "2.1",       "3.0",         "3.0(back)", "4.0",       "quad",      "quad(side)",
    "3.1",       "5.0",        "5.0(side)", "4.1",         "5.1",       "5.1(side)", "6.0",       "6.0(front)",
    "hexagonal", "6.1",        "6.1(front)", "7.0",        "7.0(front)", "7.1",      "7.1(wide)", "octagonal",
    "downmix"};

// The sinks accept just kPackedSampleFormats, so the default case is not reached for a negotiated
// link.
MxCodecID pcm_codec(int fmt)
{
    switch (fmt) {
    case MX_SAMPLE_FMT_U8: return MX_CODEC_ID_PCM_U8;
    case MX_SAMPLE_FMT_S16: return MX_CODEC_ID_PCM_S16LE;
    case MX_SAMPLE_FMT_S32: return MX_CODEC_ID_PCM_S32LE;
    case MX_SAMPLE_FMT_FLT: return MX_CODEC_ID_PCM_F32LE;
    case MX_SAMPLE_FMT_DBL: return MX_CODEC_ID_PCM_F64LE;
    default: return MX_CODEC_ID_NONE;
    }
}

// The stream number of an open output label: "out<N>" or, alone, no label.
int stream_number(const MxFilterInOut *o, int count)
{
    // A missing label is accepted as stream 0 only when it belongs to the sole output.
    if (!o->name)
        return count == 1 ? 0 : -1;
    if (std::strncmp(o->name, "out", 3) || !o->name[3])
        return -1;
    char *end;
    const long n = std::strtol(o->name + 3, &end, 10);
    // With count 3, "out2" gives 2, while "out3" (out of range), "out02" (leading zero) and
    // "out1x" (trailing text) give -1. A number too large for long is clamped by strtol and then
    // fails the range test.
    return *end || n < 0 || n >= count || (o->name[3] == '0' && o->name[4]) ? -1 : static_cast<int>(n);
}

// Also serves as the failure exit of read_header, so it has to cope with a graph that is only
// partly built.
int read_close(MxFormatContext *s)
{
    auto *c = static_cast<GraphContext *>(s->priv_data);
    mx_freep(&c->sinks);
    mxfilter_graph_free(&c->graph);
    return 0;
}

// Creates a buffer sink of the output's media type, links it to the open pad and stores it under
// its stream number. On failure the sink is not released here: it was created inside c->graph,
// which read_close frees.
int link_sink(MxFormatContext *s, GraphContext *c, const MxFilterInOut *o, int index)
{
    const MxFilterPad *pad = &o->filter_ctx->output_pads[o->pad_idx];
    MxFilterContext *sink = nullptr, *last = o->filter_ctx;
    unsigned last_pad = static_cast<unsigned>(o->pad_idx);
    char name[64];
    int ret;
    if (pad->type == MXMEDIA_TYPE_VIDEO) {
        // Any format with addressable planes.
        std::vector<int> fmts;
        // Hardware formats are left out because to_packet copies the picture plane by plane from
        // memory.
        for (int f = 0; f < MX_PIX_FMT_NB; f++)
            if (const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(f); d && d->name && !(d->flags & MX_PIX_FMT_FLAG_HWACCEL))
                fmts.push_back(f);
        fmts.push_back(-1);
        MxBufferSinkParams params = {.pixel_fmts = fmts.data()};
        std::snprintf(name, sizeof(name), "graph_sink_%d", index);
        ret = mxfilter_graph_create_filter(&sink, mxfilter_get_by_name("buffersink"), name, nullptr, &params,
                                           c->graph);
    } else if (pad->type == MXMEDIA_TYPE_AUDIO) {
        // The packed formats, and every named layout.
        std::vector<int64_t> layouts;
        // A name that resolves to no layout yields 0 and is skipped rather than offered.
        for (const char *l : kLayoutNames)
            if (const uint64_t m = mx_get_channel_layout(l))
                layouts.push_back(static_cast<int64_t>(m));
        layouts.push_back(-1);
        MxABufferSinkParams params = {.sample_fmts = kPackedSampleFormats, .channel_layouts = layouts.data()};
        std::snprintf(name, sizeof(name), "graph_sink_%d", index);
        ret = mxfilter_graph_create_filter(&sink, mxfilter_get_by_name("abuffersink"), name, nullptr, &params,
                                           c->graph);
    } else {
        mx_log(s, MX_LOG_ERROR, "Output '%s' is neither video nor audio\n", o->name ? o->name : "");
        return MXERROR(EINVAL);
    }
    if (ret < 0)
        return ret;
    // A bare -1 from linking becomes EINVAL; other negative codes pass through unchanged.
    if ((ret = mxfilter_link(last, last_pad, sink, 0)) < 0)
        return ret == -1 ? MXERROR(EINVAL) : ret;
    // Stored only after linking succeeded; read_header reads a non-null slot as a label already
    // taken.
    c->sinks[index] = sink;
    return 0;
}

// Reads the format, size and time base from the sink's input link, so it must run after
// mxfilter_graph_config. It is called in sink order, so that stream numbers match the index that
// to_packet writes.
int add_stream(MxFormatContext *s, MxFilterContext *sink)
{
    const MxFilterLink *link = sink->inputs[0];
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    MxCodecContext *codec = st->codec;
    // Packets carry the buffer's pts unscaled, so the stream has to use the link's own time base.
    mx_set_pts_info(st, 64, static_cast<unsigned>(link->time_base.num), static_cast<unsigned>(link->time_base.den));
    if (link->type == MXMEDIA_TYPE_VIDEO) {
        codec->codec_type = MXMEDIA_TYPE_VIDEO;
        codec->codec_id = MX_CODEC_ID_RAWVIDEO;
        codec->pix_fmt = link->format;
        codec->width = link->w;
        codec->height = link->h;
        codec->time_base = link->time_base;
        st->sample_aspect_ratio = codec->sample_aspect_ratio = link->sample_aspect_ratio;
        st->r_frame_rate = st->avg_frame_rate = link->frame_rate;
    } else {
        codec->codec_type = MXMEDIA_TYPE_AUDIO;
        codec->codec_id = pcm_codec(link->format);
        codec->sample_fmt = link->format;
        codec->channel_layout = link->channel_layout;
        codec->channels = mx_get_channel_layout_nb_channels(link->channel_layout);
        codec->sample_rate = static_cast<int>(link->sample_rate);
        codec->bits_per_coded_sample = mx_get_bits_per_sample_fmt(link->format);
        codec->time_base = link->time_base;
    }
    return 0;
}

int read_header(MxFormatContext *s)
{
    auto *c = static_cast<GraphContext *>(s->priv_data);
    MxFilterInOut *inputs = nullptr, *outputs = nullptr;
    // Covers the first goto, where the graph allocation fails. These variables stand above every
    // goto because C++ forbids jumping past an initialization in the same scope.
    int ret = MXERROR(ENOMEM);
    int count = 0;
    if (!(c->graph = mxfilter_graph_alloc()))
        goto fail;
    if ((ret = mxfilter_graph_parse2(c->graph, s->filename, &inputs, &outputs)) < 0) {
        mx_log(s, MX_LOG_ERROR, "Invalid filter graph description '%s'\n", s->filename);
        goto fail;
    }
    // Nothing here could feed an open input, so such a graph is refused.
    if (inputs) {
        mx_log(s, MX_LOG_ERROR, "Open inputs in the filter graph are not supported: '%s' of '%s'\n",
               inputs->name ? inputs->name : "(unlabelled)", inputs->filter_ctx->name ? inputs->filter_ctx->name : inputs->filter_ctx->filter->name);
        ret = MXERROR(EINVAL);
        goto fail;
    }
    // The total is needed before any label is judged: it bounds the valid numbers and sizes the
    // array.
    for (const MxFilterInOut *o = outputs; o; o = o->next)
        count++;
    if (!count) {
        mx_log(s, MX_LOG_ERROR, "The filter graph has no open output\n");
        ret = MXERROR(EINVAL);
        goto fail;
    }
    // Zeroed memory matters, as a null slot means that the number is still free.
    if (!(c->sinks = static_cast<MxFilterContext **>(mx_mallocz(sizeof(*c->sinks) * static_cast<size_t>(count))))) {
        ret = MXERROR(ENOMEM);
        goto fail;
    }
    c->nb_sinks = count;
    for (const MxFilterInOut *o = outputs; o; o = o->next) {
        const int n = stream_number(o, count);
        // Each of the count outputs must take a different slot from 0 to count - 1, so after the
        // loop no slot is left null. Labels "out1", "out0" are fine in that order; a second "out0"
        // fails.
        if (n < 0 || c->sinks[n]) {
            if (count == 1)
                mx_log(s, MX_LOG_ERROR, "Invalid output label '%s': a single output is labelled out0 or not at all\n",
                       o->name);
            else
                mx_log(s, MX_LOG_ERROR, "Invalid output label '%s': %d outputs are labelled out0 to out%d, each once\n",
                       o->name ? o->name : "(unlabelled)", count, count - 1);
            ret = MXERROR(EINVAL);
            goto fail;
        }
        if ((ret = link_sink(s, c, o, n)) < 0)
            goto fail;
    }
    // Configuring comes after all sinks are linked, since it settles the link properties that
    // add_stream reads.
    if ((ret = mxfilter_graph_config(c->graph, s)) < 0)
        goto fail;
    for (int i = 0; i < count; i++)
        if ((ret = add_stream(s, c->sinks[i])) < 0)
            goto fail;
    mxfilter_inout_free(&inputs);
    mxfilter_inout_free(&outputs);
    return 0;
fail:
    mxfilter_inout_free(&inputs);
    mxfilter_inout_free(&outputs);
    read_close(s);
    return ret;
}

// Copies the buffer into a new packet; the caller keeps its reference and must release it.
int to_packet(MxFormatContext *s, MxBufferRef *ref, int index, MxPacket *pkt)
{
    int ret;
    if (ref->type == MXMEDIA_TYPE_VIDEO) {
        int linesizes[4];
        uint8_t *planes[4];
        // With a null base the second call just computes the total size, which becomes the packet
        // size. A 4x2 yuv420p picture needs 8 + 2 + 2 = 12 bytes.
        if ((ret = mx_image_fill_linesizes(linesizes, ref->format, ref->video->w)) < 0 ||
            (ret = mx_image_fill_pointers(planes, ref->format, ref->video->h, nullptr, linesizes)) < 0)
            return ret;
        if ((ret = mx_new_packet(pkt, ret)) < 0)
            return ret;
        // The same layout again, now on the packet's memory. The copy takes both sets of line
        // sizes, so row padding in the source is dropped.
        mx_image_fill_pointers(planes, ref->format, ref->video->h, pkt->data, linesizes);
        mx_image_copy(planes, linesizes, const_cast<const uint8_t **>(ref->data), ref->linesize, ref->format,
                      ref->video->w, ref->video->h);
    } else {
        const int channels = mx_get_channel_layout_nb_channels(ref->audio->channel_layout);
        // Alignment 1 means no padding: 1024 stereo S16 samples take 1024 * 2 * 2 = 4096 bytes.
        const int size = mx_samples_get_buffer_size(nullptr, channels, ref->audio->nb_samples, ref->format, 1);
        if (size < 0)
            return size;
        if ((ret = mx_new_packet(pkt, size)) < 0)
            return ret;
        // Packed samples interleave all channels in the first plane, so one copy is enough.
        std::memcpy(pkt->data, ref->data[0], static_cast<size_t>(size));
        pkt->duration = ref->audio->nb_samples;
    }
    (void)s;
    pkt->stream_index = index;
    pkt->pts = pkt->dts = ref->pts;
    pkt->pos = -1;
    pkt->flags |= MX_PKT_FLAG_KEY;
    return 0;
}

// Returns 1 when a packet was filled, 0 when no sink has anything queued, or a negative error from
// to_packet.
int take_queued(MxFormatContext *s, GraphContext *c, MxPacket *pkt)
{
    for (int i = 0; i < c->nb_sinks; i++) {
        MxFilterContext *sink = c->sinks[i];
        MxBufferRef *ref = nullptr;
        // NO_REQUEST keeps this a poll that does not run the graph; a negative result moves on to
        // the next sink.
        if (mx_buffersink_get_buffer_ref(sink, &ref, MX_BUFFERSINK_FLAG_NO_REQUEST) < 0)
            continue;
        const int ret = to_packet(s, ref, i, pkt);
        // Released before the result is examined, so a failed copy does not leak the buffer.
        mxfilter_unref_buffer(ref);
        return ret < 0 ? ret : 1;
    }
    return 0;
}

// Queued buffers are handed out before the graph is asked for more, so an end of stream is
// reported only once the sinks are empty. A request may leave nothing in a sink, hence the loop.
int read_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *c = static_cast<GraphContext *>(s->priv_data);
    for (;;) {
        if (int ret = take_queued(s, c, pkt); ret != 0)
            return ret < 0 ? ret : 0;
        if (int ret = mxfilter_graph_request_oldest(c->graph); ret < 0)
            return ret;
    }
}

} // namespace

// The explicit extern gives this const object external linkage, which mxdevice_register_all needs
// to refer to it. NOFILE fits an input whose name is a graph description and not a path.
extern constinit const MxInputFormat kv_graph_demuxer = {
    .name = "graph",
    .long_name = "Filter graph input device",
    .flags = MXFMT_NOFILE,
    .priv_data_size = sizeof(GraphContext),
    .read_header = read_header,
    .read_packet = read_packet,
    .read_close = read_close,
};
