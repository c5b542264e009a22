// The heap of sink links: its root is always the sink furthest behind, and
// request_oldest serves it, dropping sinks that have ended in the same call.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "filter_fixture.h"

#include "libmxutil/error.h"

using kvtest::create;
using kvtest::SinkLog;
using kvtest::SourceScript;

namespace {

struct Chains {
    MxFilterGraph *graph = mxfilter_graph_alloc();
    std::vector<std::unique_ptr<SourceScript>> sources;
    std::vector<std::unique_ptr<SinkLog>> sinks;
    std::vector<MxFilterLink *> links;

    explicit Chains(int n)
    {
        for (int i = 0; i < n; i++) {
            sources.push_back(std::make_unique<SourceScript>());
            sinks.push_back(std::make_unique<SinkLog>());
            sources.back()->w = sources.back()->h = 2;
            MxFilterContext *src = create(graph, kvtest::vsrc_filter(), nullptr, sources.back().get());
            MxFilterContext *sink = create(graph, kvtest::vsink_filter(), nullptr, sinks.back().get());
            EXPECT_EQ(mxfilter_link(src, 0, sink, 0), 0);
            links.push_back(sink->inputs[0]);
        }
        EXPECT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    }
    ~Chains() { mxfilter_graph_free(&graph); }

    void expect_heap() const
    {
        const int n = graph->sink_links_count;
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(graph->sink_links[i]->age_index, i);
            if (i) {
                ASSERT_LE(graph->sink_links[(i - 1) / 2]->current_pts, graph->sink_links[i]->current_pts) << i;
            }
        }
    }

    // The reference: the smallest timestamp among the sinks still in the heap.
    int64_t reference_min() const
    {
        int64_t m = INT64_MAX;
        for (const MxFilterLink *l : links)
            if (l->age_index >= 0)
                m = std::min(m, l->current_pts);
        return m;
    }
};

TEST(SinkHeap, RequestsTheLaggingSinkAndDropsEndedOnes)
{
    Chains c(2);
    ASSERT_EQ(c.graph->sink_links_count, 2);
    kv_update_link_current_pts(c.links[0], 100);
    kv_update_link_current_pts(c.links[1], 40);
    EXPECT_EQ(c.graph->sink_links[0], c.links[1]);
    c.sources[0]->pts = {200};
    // The second source has nothing: its sink ends, the first is asked at once.
    EXPECT_EQ(mxfilter_graph_request_oldest(c.graph), 0);
    EXPECT_EQ(c.sources[1]->requests, 1);
    EXPECT_EQ(c.sources[0]->requests, 1);
    EXPECT_EQ(c.links[1]->age_index, -1);
    EXPECT_EQ(c.graph->sink_links_count, 1);
    EXPECT_EQ(c.links[0]->current_pts, 200);
    EXPECT_EQ(mxfilter_graph_request_oldest(c.graph), MXERROR_EOF);
    EXPECT_EQ(c.graph->sink_links_count, 0);
    EXPECT_EQ(mxfilter_graph_request_oldest(c.graph), MXERROR_EOF);
}

TEST(SinkHeap, AgreesWithAReferenceQueue)
{
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const int n = 1 + static_cast<int>(rng() % 40);
        Chains c(n);
        // Few distinct values so that ties are common; NOPTS updates are ignored.
        std::uniform_int_distribution<int64_t> value(-5, 5);
        for (int step = 0; step < 400; step++) {
            MxFilterLink *l = c.links[rng() % n];
            const int64_t before = l->current_pts;
            const int64_t v = rng() % 10 == 0 ? MX_NOPTS_VALUE : value(rng);
            kv_update_link_current_pts(l, v);
            EXPECT_EQ(l->current_pts, v == MX_NOPTS_VALUE ? before : v);
            ASSERT_NO_FATAL_FAILURE(c.expect_heap());
            ASSERT_EQ(c.graph->sink_links[0]->current_pts, c.reference_min()) << "seed " << seed << " step " << step;
        }

        // Every source pushes an increasing script of random length; each
        // request must go to a sink holding the smallest timestamp.
        for (int i = 0; i < n; i++) {
            int64_t t = 5;
            const int frames = static_cast<int>(rng() % 6);
            for (int f = 0; f < frames; f++)
                c.sources[i]->pts.push_back(t += static_cast<int64_t>(rng() % 4));
            c.sources[i]->on_request = [&c](MxFilterLink *link) {
                EXPECT_EQ(link->current_pts, c.reference_min());
            };
        }
        int served = 0;
        while (mxfilter_graph_request_oldest(c.graph) == 0) {
            served++;
            ASSERT_NO_FATAL_FAILURE(c.expect_heap());
        }
        size_t total = 0;
        for (const auto &s : c.sources)
            total += s->pts.size();
        EXPECT_EQ(static_cast<size_t>(served), total);
        EXPECT_EQ(c.graph->sink_links_count, 0);
        for (const MxFilterLink *l : c.links)
            EXPECT_EQ(l->age_index, -1);
    }
}

} // namespace
