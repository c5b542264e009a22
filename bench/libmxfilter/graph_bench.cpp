// Filter graph core: a 1080p picture through a chain of pass-through
// filters by reference, next to the same chain with one pad that forces a
// copy; and the cost of serving the lagging sink among 4 to 4096.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "libmxfilter/filter_internal.h"
#include "libmxutil/pixfmt.h"

namespace {

// Private data of both bench sources, allocated through priv_size: the next picture's pts in
// picture_request, the current time in tick_request.
struct SourceState {
    int64_t pts;
};

int picture_query(MxFilterContext *ctx)
{
    // The list ends with -1. Offering a single format leaves negotiation nothing to choose at the
    // source.
    static constexpr int kFormats[] = {MX_PIX_FMT_YUV420P, -1};
    kv_set_common_formats(ctx, kv_make_format_list(kFormats));
    return 0;
}

int picture_config(MxFilterLink *link)
{
    // A source has no input to take these from, and picture_request sizes its buffers by them.
    link->w = 1920;
    link->h = 1080;
    link->time_base = MxRational{1, 25};
    return 0;
}

// One read-only 1080p picture per request, pushed as one slice the way the
// buffer source pushes decoded pictures.
int picture_request(MxFilterLink *link)
{
    auto *s = static_cast<SourceState *>(link->src->priv);
    // Asking for read permission only is what makes the pad in kCopyIn, which also needs write
    // permission, force a copy.
    MxBufferRef *pic = kv_get_video_buffer(link, MX_PERM_READ, link->w, link->h);
    if (!pic)
        return -1;
    pic->pts = s->pts++;
    // The three calls must keep this order: start hands the picture to the link, one slice covers
    // all 1080 lines, and end lets the sink release it.
    kv_start_frame(link, pic);
    kv_draw_slice(link, 0, link->h, 1);
    kv_end_frame(link);
    return 0;
}

// End of the picture's way: drops the reference held in cur_buf and clears the pointer, so no
// stale one stays on the link.
void sink_end(MxFilterLink *link)
{
    mxfilter_unref_bufferp(&link->cur_buf);
}

// Only moves the sink's timestamp on, so that the heap does the work.
int tick_request(MxFilterLink *link)
{
    auto *s = static_cast<SourceState *>(link->src->priv);
    // Steps by 1 to 97 in an uneven pattern, so the sinks keep overtaking each other. From pts 0
    // the step is 1; from pts 1 it is 1 + 52, giving 54.
    s->pts += 1 + (s->pts * 2654435761u >> 7) % 97;
    kv_update_link_current_pts(link, s->pts);
    return 0;
}

int tick_config(MxFilterLink *link)
{
    // No picture ever flows on this link, so a token size is enough.
    link->w = link->h = 2;
    return 0;
}

// The empty entry ends the pad list, here and in the arrays below.
constexpr MxFilterPad kPictureOut[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO, .request_frame = picture_request, .config_props = picture_config},
    {}};
constexpr MxFilterPad kTickOut[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO, .request_frame = tick_request, .config_props = tick_config},
    {}};
constexpr MxFilterPad kSinkIn[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO, .end_frame = sink_end}, {}};
constexpr MxFilterPad kCopyIn[] = {{.name = "default",
                                    .type = MXMEDIA_TYPE_VIDEO,
                                    .min_perms = MX_PERM_READ | MX_PERM_WRITE,
                                    .start_frame = kv_null_start_frame,
                                    .end_frame = kv_null_end_frame},
                                   {}};
constexpr MxFilterPad kVideoOut[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO}, {}};

constexpr MxFilter kPictureSource = {.name = "bench_pictures", .priv_size = sizeof(SourceState),
                                     .query_formats = picture_query, .outputs = kPictureOut};
constexpr MxFilter kTickSource = {.name = "bench_ticks", .priv_size = sizeof(SourceState), .outputs = kTickOut};
constexpr MxFilter kSink = {.name = "bench_sink", .inputs = kSinkIn};
constexpr MxFilter kCopy = {.name = "bench_copy", .inputs = kCopyIn, .outputs = kVideoOut};

// The filter belongs to g and goes with mxfilter_graph_free; callers do not free it.
MxFilterContext *add(MxFilterGraph *g, const MxFilter *f)
{
    MxFilterContext *ctx = nullptr;
    mxfilter_graph_create_filter(&ctx, f, nullptr, nullptr, nullptr, g);
    return ctx;
}

// source -> 10 x null (the fifth replaced by a copying pad when asked) -> sink
void BM_ChainOf10(benchmark::State &state)
{
    // Needed for the lookup of "null" below. The bench filters are passed by pointer and need no
    // registration here.
    mxfilter_register_all();
    const bool with_copy = state.range(0) != 0;
    MxFilterGraph *g = mxfilter_graph_alloc();
    MxFilterContext *prev = add(g, &kPictureSource);
    for (int i = 0; i < 10; i++) {
        MxFilterContext *f = add(g, with_copy && i == 4 ? &kCopy : mxfilter_get_by_name("null"));
        mxfilter_link(prev, 0, f, 0);
        prev = f;
    }
    mxfilter_link(prev, 0, add(g, &kSink), 0);
    if (mxfilter_graph_config(g, nullptr) < 0) {
        state.SkipWithError("configuration failed");
        mxfilter_graph_free(&g);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(mxfilter_graph_request_oldest(g));
    // Counts 3110400 bytes per picture in both variants, so without the copying pad the rate shows
    // pictures passed on, not bytes moved.
    state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 3 / 2);
    state.SetLabel(with_copy ? "one copying pad" : "by reference");
    mxfilter_graph_free(&g);
}
BENCHMARK(BM_ChainOf10)->Arg(0)->Arg(1);

void BM_RequestOldest(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    MxFilterGraph *g = mxfilter_graph_alloc();
    for (int i = 0; i < n; i++) {
        MxFilterContext *src = add(g, &kTickSource);
        // Staggered start times, 0 to n - 1, set before the graph is configured.
        static_cast<SourceState *>(src->priv)->pts = i;
        mxfilter_link(src, 0, add(g, &kSink), 0);
    }
    if (mxfilter_graph_config(g, nullptr) < 0) {
        state.SkipWithError("configuration failed");
        mxfilter_graph_free(&g);
        return;
    }
    // Fill the heap once so that every sink has a timestamp.
    for (int i = 0; i < n; i++)
        mxfilter_graph_request_oldest(g);
    for (auto _ : state)
        benchmark::DoNotOptimize(mxfilter_graph_request_oldest(g));
    mxfilter_graph_free(&g);
}
BENCHMARK(BM_RequestOldest)->Arg(4)->Arg(64)->Arg(4096);

// "bench_pictures, null, ..., null, bench_sink" parsed, negotiated, configured and freed.
void BM_ParseAndConfigure(benchmark::State &state)
{
    mxfilter_register_all();
    // The benchmark library may enter this function several times, while registration lasts for
    // the whole process. One name stands for both filters since they are registered together.
    if (!mxfilter_get_by_name(kPictureSource.name)) {
        mxfilter_register(&kPictureSource);
        mxfilter_register(&kSink);
    }
    // The parser finds filters by name, so the text must use the registered ones. Argument 10
    // gives 12 filters: the source, ten "null" and the sink.
    std::string desc = kPictureSource.name;
    for (int64_t i = 0; i < state.range(0); i++)
        desc += ",null";
    desc += std::string(",") + kSink.name;
    for (auto _ : state) {
        MxFilterGraph *g = mxfilter_graph_alloc();
        MxFilterInOut *in = nullptr, *out = nullptr;
        if (mxfilter_graph_parse2(g, desc.c_str(), &in, &out) < 0 || mxfilter_graph_config(g, nullptr) < 0)
            state.SkipWithError("parse or configuration failed");
        // Both lists and the graph are released in each iteration, also after a failure, so their
        // release is part of the measured time.
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        mxfilter_graph_free(&g);
    }
    // One item is one "null" filter, which makes the rates for 10, 100 and 1000 comparable; the
    // source and sink are not counted.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndConfigure)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
