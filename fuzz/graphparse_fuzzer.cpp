// Fuzz target of the filtergraph description parser: every input is parsed
// with both variants into a fresh graph of the registered filters, which is
// then configured when the parse succeeded, and freed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "libmxfilter/mxfilter.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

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
        if (ret >= 0 && !in && !out)
            mxfilter_graph_config(graph, nullptr);
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        mxfilter_graph_free(&graph);
    }
    return 0;
}
