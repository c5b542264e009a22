// The basic filters at work: "scale" in a graph next to pxs_scale called
// directly on the same picture (the graph's share is the difference),
// "volume" on s16 next to memcpy of the same bytes, and "pan" 5.1 to stereo.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"
#include "libpxscale/pxscale.h"

namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

// buffer -> filters -> buffersink_old, built from a description.
struct Graph {
    MxFilterGraph *g = mxfilter_graph_alloc();
    MxFilterContext *src = nullptr, *sink = nullptr;
    explicit Graph(const std::string &desc)
    {
        mxfilter_register_all();
        MxFilterInOut *in = nullptr, *out = nullptr;
        if (mxfilter_graph_parse2(g, desc.c_str(), &in, &out) < 0 || mxfilter_graph_config(g, nullptr) < 0)
            return;
        src = g->filters[0];
        for (unsigned i = 0; i < g->filter_count; i++)
            if (!g->filters[i]->nb_outputs)
                sink = g->filters[i];
    }
    ~Graph() { mxfilter_graph_free(&g); }
    // Pushes ref (a new reference, handed over) and takes out one result.
    bool run(MxBufferRef *ref)
    {
        if (mx_buffersrc_add_ref(src, ref, MX_BUFFERSRC_FLAG_NO_COPY) < 0)
            return false;
        MxBufferRef *out = nullptr;
        if (mx_buffersink_read(sink, &out) < 0)
            return false;
        mxfilter_unref_buffer(out);
        return true;
    }
};

struct Picture {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    Picture(int w, int h)
    {
        mx_image_alloc(data, linesize, w, h, MX_PIX_FMT_YUV420P, 32);
        const int size = linesize[0] * h * 3 / 2;
        for (int i = 0; i < size; i++)
            data[0][i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    ~Picture() { mx_freep(&data[0]); }
};

void BM_ScaleGraph(benchmark::State &state)
{
    mx_log_set_level(MX_LOG_ERROR);
    const std::string desc = "buffer=video_size=" + std::to_string(kSrcW) + "x" + std::to_string(kSrcH) +
                             ":pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1,scale=" + std::to_string(kDstW) +
                             ":" + std::to_string(kDstH) + ":flags=bicubic,buffersink_old";
    Graph graph(desc);
    Picture pic(kSrcW, kSrcH);
    MxBufferRef *base =
        mxfilter_get_video_buffer_ref_from_arrays(pic.data, pic.linesize, MX_PERM_WRITE, kSrcW, kSrcH, MX_PIX_FMT_YUV420P);
    base->buf->data[0] = nullptr; // the planes stay the picture's
    for (auto _ : state)
        if (!graph.sink || !graph.run(mxfilter_ref_buffer(base, ~0)))
            state.SkipWithError("graph failed");
    mxfilter_unref_buffer(base);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSrcW * kSrcH * 3 / 2);
}
BENCHMARK(BM_ScaleGraph)->Unit(benchmark::kMillisecond);

void BM_ScaleDirect(benchmark::State &state)
{
    PXScaler *c = pxs_get_context(kSrcW, kSrcH, MX_PIX_FMT_YUV420P, kDstW, kDstH, MX_PIX_FMT_YUV420P, PXS_BICUBIC,
                                  nullptr, nullptr, nullptr);
    Picture pic(kSrcW, kSrcH), out(kDstW, kDstH);
    for (auto _ : state) {
        const int lines = pxs_scale(c, pic.data, pic.linesize, 0, kSrcH, out.data, out.linesize);
        benchmark::DoNotOptimize(lines);
    }
    pxs_free_context(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSrcW * kSrcH * 3 / 2);
}
BENCHMARK(BM_ScaleDirect)->Unit(benchmark::kMillisecond);

constexpr int kSamples = 48000; // one second per block

// One block of s16 of layout through "abuffer,<filter>,abuffersink_old".
void run_audio(benchmark::State &state, const char *filter, uint64_t layout)
{
    mx_log_set_level(MX_LOG_ERROR);
    char text[64];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(layout));
    Graph graph(std::string("abuffer=sample_rate=48000:sample_fmt=s16:channel_layout=") + text + "," + filter +
                ",abuffersink_old");
    const int nb_ch = mx_get_channel_layout_nb_channels(layout);
    std::vector<int16_t> samples(size_t(kSamples) * nb_ch);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(i * 2654435761u >> 16);
    for (auto _ : state) {
        // The buffer source's copy stands for the decoder handing over a block.
        MxBufferRef *ref = kv_get_audio_buffer(MX_PERM_WRITE, kSamples, MX_SAMPLE_FMT_S16, layout);
        if (!ref) {
            state.SkipWithError("no memory");
            break;
        }
        std::memcpy(ref->data[0], samples.data(), samples.size() * 2);
        ref->audio->sample_rate = 48000;
        if (!graph.sink || !graph.run(ref))
            state.SkipWithError("graph failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size()) * 2);
}

void BM_VolumeS16(benchmark::State &state) { run_audio(state, "volume=0.8", MX_CH_LAYOUT_STEREO); }
BENCHMARK(BM_VolumeS16)->Unit(benchmark::kMicrosecond);

// The same bytes through a pass-through graph and by memcpy: what the
// gain itself costs is the difference to BM_VolumeS16.
void BM_AnullS16(benchmark::State &state) { run_audio(state, "anull", MX_CH_LAYOUT_STEREO); }
BENCHMARK(BM_AnullS16)->Unit(benchmark::kMicrosecond);

void BM_MemcpyS16(benchmark::State &state)
{
    std::vector<int16_t> a(size_t(kSamples) * 2, 3), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()) * 2);
}
BENCHMARK(BM_MemcpyS16)->Unit(benchmark::kMicrosecond);

void BM_Pan51ToStereo(benchmark::State &state)
{
    run_audio(state, "pan=stereo:FL=0.5*FL+0.35*FC+0.5*BL:FR=0.5*FR+0.35*FC+0.5*BR", MX_CH_LAYOUT_5POINT1_BACK);
}
BENCHMARK(BM_Pan51ToStereo)->Unit(benchmark::kMicrosecond);

} // namespace
