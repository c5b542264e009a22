// Fuzz target of the filtergraph description parser: every input is parsed
// with both variants into a fresh graph of the registered filters, which is
// then configured when the parse succeeded, fed one frame per buffer source
// and drained a few steps, and freed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libmxfilter/mxfilter.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

// One picture or block of silence of the source's negotiated kind.
void feed(MxFilterContext *src)
{
    const MxFilterLink *l = src->outputs[0];
    MxBufferRef *ref = nullptr;
    if (l->type == MXMEDIA_TYPE_VIDEO) {
        uint8_t *data[4];
        int linesize[4];
        if (mx_image_alloc(data, linesize, l->w, l->h, l->format, 32) < 0)
            return;
        ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, l->w, l->h, l->format);
        if (!ref)
            mx_free(data[0]);
    } else {
        ref = kv_get_audio_buffer(MX_PERM_WRITE, 64, l->format, l->channel_layout);
        if (ref)
            ref->audio->sample_rate = static_cast<int>(l->sample_rate);
    }
    if (!ref)
        return;
    ref->pts = 0;
    mx_buffersrc_add_ref(src, ref, 0);
    mxfilter_unref_buffer(ref);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        mx_log_set_level(MX_LOG_QUIET);
        mx_max_alloc(64 << 20);
        mxfilter_register_all();
        return true;
    }();
    (void)ready;
    const std::string desc(reinterpret_cast<const char *>(data), size);

    for (int variant = 0; variant < 2; variant++) {
        MxFilterGraph *graph = mxfilter_graph_alloc();
        if (!graph)
            return 0;
        MxFilterInOut *in = nullptr, *out = nullptr;
        const int ret = variant ? mxfilter_graph_parse(graph, desc.c_str(), &in, &out, nullptr)
                                : mxfilter_graph_parse2(graph, desc.c_str(), &in, &out);
        if (ret >= 0 && !in && !out && mxfilter_graph_config(graph, nullptr) >= 0) {
            for (unsigned i = 0; i < graph->filter_count; i++) {
                const char *name = graph->filters[i]->filter->name;
                if (!std::strcmp(name, "buffer") || !std::strcmp(name, "abuffer"))
                    feed(graph->filters[i]);
            }
            for (int step = 0; step < 8 && mxfilter_graph_request_oldest(graph) >= 0; step++) {
            }
        }
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        mxfilter_graph_free(&graph);
    }
    return 0;
}
