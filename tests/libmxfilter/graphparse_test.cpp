// Filtergraph descriptions: the edge cases of the grammar, the failures
// that must leave the graph empty, and agreement with an independent model
// (graphdesc_model.py) over generated descriptions of both parse variants.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filter_fixture.h"
#include "tests/libmxcodec/test_support.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

using kvtest::LogCapture;

namespace {

// Checks the description parser by turning a parsed graph into lines of text and comparing them
// with the expected ones. Small filters with fixed pad counts share record_init(), which adds each
// new instance to this list, and dump() joins the list with the links, the open ends and the
// scaler options found after the parse. The list is global and only grows, so it has to be cleared
// before a parse whose dump is compared. The last test takes its descriptions and expected lines
// from a Python script.
std::vector<std::string> g_inits; // "instance|args" of every parser-made instance

// Runs as the init callback of the table's filters, so entries appear in creation order. Missing
// arguments are written as "(null)", which keeps them distinct from an empty string. Returning 0
// lets the parser carry on.
int record_init(MxFilterContext *ctx, const char *args, void *)
{
    g_inits.push_back(std::string(ctx->name) + "|" + (args ? args : "(null)"));
    return 0;
}

// Pad arrays end with an empty element, so this one describes a filter without pads on that side.
constexpr MxFilterPad kNoPads[] = {{}};
constexpr MxFilterPad kOne[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO}, {}};
// The digits in the filter names below give the pad counts: kvt_p21 has two inputs and one output.
// Some tests pick entries of the table by index, so its order matters.
constexpr MxFilterPad kTwo[] = {{.name = "a", .type = MXMEDIA_TYPE_VIDEO}, {.name = "b", .type = MXMEDIA_TYPE_VIDEO}, {}};

// The pad counts of the model's filters.
constexpr MxFilter kParseFilters[] = {
    {.name = "kvt_p11", .init = record_init, .inputs = kOne, .outputs = kOne},
    {.name = "kvt_p21", .init = record_init, .inputs = kTwo, .outputs = kOne},
    {.name = "kvt_p12", .init = record_init, .inputs = kOne, .outputs = kTwo},
    {.name = "kvt_p01", .init = record_init, .inputs = kNoPads, .outputs = kOne},
    {.name = "kvt_p10", .init = record_init, .inputs = kOne, .outputs = kNoPads},
    {.name = "kvt_p22", .init = record_init, .inputs = kTwo, .outputs = kTwo},
};

class GraphParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::register_test_filters();
        // Registration lasts for the process while SetUp() runs for each test. One name stands for
        // the whole table, since its entries are registered together.
        if (!mxfilter_get_by_name("kvt_p11"))
            for (const MxFilter &f : kParseFilters)
                mxfilter_register(&f);
        g_inits.clear();
        kvtest::converter_inits().clear();
    }
    // The list entries point at instances of the graph, so they are freed before it. Tests whose
    // parse consumed the lists arrive here with null pointers.
    void TearDown() override
    {
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        mxfilter_graph_free(&graph);
    }

    // Instances with their arguments, links, open inputs and outputs, in
    // the model's notation.
    std::vector<std::string> dump() const
    {
        // The comparison is by position, so the order is part of the result: instances, links,
        // open inputs, open outputs, then scaler options.
        std::vector<std::string> lines;
        for (const std::string &s : g_inits)
            lines.push_back("F " + s);
        for (unsigned i = 0; i < graph->filter_count; i++) {
            const MxFilterContext *f = graph->filters[i];
            // Links are collected from the output side only, so each one is listed once. An
            // unconnected output has a null entry and is skipped here; it shows up among the open
            // ends instead.
            for (unsigned j = 0; j < f->nb_outputs; j++)
                if (const MxFilterLink *l = f->outputs[j])
                    lines.push_back("L " + std::string(f->name) + ":" + std::to_string(j) + "->" + l->dst->name +
                                    ":" + std::to_string(l->dstpad - l->dst->input_pads));
        }
        // Walks the two lists in their own order, which the tests therefore check too. An end
        // without a label is written as "(null)".
        for (auto [tag, list] : {std::pair{"I ", in}, std::pair{"O ", out}})
            for (const MxFilterInOut *p = list; p; p = p->next)
                lines.push_back(tag + std::string(p->name ? p->name : "(null)") + "@" + p->filter_ctx->name + ":" +
                                std::to_string(p->pad_idx));
        // This line exists only if the description set options, so a dump without them has no
        // empty entry.
        if (graph->scale_pxs_opts)
            lines.push_back(std::string("P ") + graph->scale_pxs_opts);
        return lines;
    }

    MxFilterGraph *graph = mxfilter_graph_alloc();
    MxFilterInOut *in = nullptr, *out = nullptr;
};

TEST_F(GraphParse, SingleFilterLeavesBothEndsOpen)
{
    ASSERT_EQ(mxfilter_graph_parse2(graph, "kvt_p11=x", &in, &out), 0);
    EXPECT_EQ(dump(), (std::vector<std::string>{"F Parsed_kvt_p11_0|x", "I (null)@Parsed_kvt_p11_0:0",
                                                "O (null)@Parsed_kvt_p11_0:0"}));
}

TEST_F(GraphParse, LabelsJoinChains)
{
    // Label "a" ties output 0 of the first filter to input 0 of the last. Labels fill pads from
    // the first on, so "x" names input 0 and leaves input 1 unnamed. In the expected lines the
    // open inputs follow the description, while the open outputs come in reverse, from "w" back to
    // "y".
    ASSERT_EQ(mxfilter_graph_parse2(graph, "[x] kvt_p21 [a]; kvt_p12 [y][z]; [a][q] kvt_p21 [w]", &in, &out), 0);
    EXPECT_EQ(dump(), (std::vector<std::string>{
                          "F Parsed_kvt_p21_0|(null)", "F Parsed_kvt_p12_1|(null)", "F Parsed_kvt_p21_2|(null)",
                          "L Parsed_kvt_p21_0:0->Parsed_kvt_p21_2:0", "I x@Parsed_kvt_p21_0:0",
                          "I (null)@Parsed_kvt_p21_0:1", "I (null)@Parsed_kvt_p12_1:0", "I q@Parsed_kvt_p21_2:1",
                          "O w@Parsed_kvt_p21_2:0", "O z@Parsed_kvt_p12_1:1", "O y@Parsed_kvt_p12_1:0"}));
}

TEST_F(GraphParse, ScalerOptionsAndQuotedArguments)
{
    // At 304 characters, the arguments would reveal a short fixed-size buffer by being cut off.
    const std::string long_args = std::string(300, 'w') + ":100";
    // After the C++ escapes, the two last arguments end in a backslash and a blank. The quotes
    // keep the comma, semicolon and brackets from being read as grammar.
    const std::string desc = " pxs_flags=bicubic+accurate_rnd;scale=" + long_args +
                             ",scale=1:2:flags=neighbor,scale,kvt_p11='a,b;[c]' \\ ,kvt_p11=x\\ ";
    ASSERT_EQ(mxfilter_graph_parse2(graph, desc.c_str(), &in, &out), 0);
    // The "pxs_" prefix is dropped, and the rest is stored in the form in which it is appended to
    // scaler arguments.
    EXPECT_STREQ(graph->scale_pxs_opts, "flags=bicubic+accurate_rnd");
    // Passed whole however long; not where flags are given or without arguments.
    EXPECT_EQ(kvtest::converter_inits(),
              (std::vector<std::string>{"Parsed_scale_0|" + long_args + ":flags=bicubic+accurate_rnd",
                                        "Parsed_scale_1|1:2:flags=neighbor", "Parsed_scale_2|(null)"}));
    // The escaped blank stays, trailing blanks after it go.
    EXPECT_EQ(g_inits, (std::vector<std::string>{"Parsed_kvt_p11_3|a,b;[c]  ", "Parsed_kvt_p11_4|x "}));
}

TEST_F(GraphParse, CallerListsAssumeInAndOut)
{
    // The caller's ends: a source output labelled "in", a sink input "out".
    MxFilterContext *src = nullptr, *sink = nullptr;
    // Entry 3 has only an output and entry 4 only an input, which makes them a source and a sink.
    ASSERT_EQ(mxfilter_graph_create_filter(&src, &kParseFilters[3], "src", nullptr, nullptr, graph), 0);
    ASSERT_EQ(mxfilter_graph_create_filter(&sink, &kParseFilters[4], "sink", nullptr, nullptr, graph), 0);
    // The lists are seen from the caller's side: its open output feeds the input of the
    // description, and so is labelled "in".
    out = mxfilter_inout_alloc();
    // The list frees its names along with itself, so they have to come from the library's
    // allocator rather than be literals.
    out->name = mx_strdup("in");
    out->filter_ctx = src;
    in = mxfilter_inout_alloc();
    in->name = mx_strdup("out");
    in->filter_ctx = sink;
    // Neither end of the chain has a label, so the parser takes "in" and "out" and finds the
    // caller's entries. Both are used up, which leaves the two lists null.
    ASSERT_EQ(mxfilter_graph_parse(graph, "kvt_p11, kvt_p11", &in, &out, nullptr), 0);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
    // Making one side a std::string compares the text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(src->outputs[0]->dst->name, std::string("Parsed_kvt_p11_0"));
    EXPECT_EQ(sink->inputs[0]->src->name, std::string("Parsed_kvt_p11_1"));
    EXPECT_EQ(graph->filter_count, 4u);
}

TEST_F(GraphParse, BadDescriptionsLeaveTheGraphEmpty)
{
    struct Case {
        const char *desc;
        // Selects the variant: true parses against the caller's lists, false returns the open
        // ends.
        bool caller;
        const char *message;
    };
    const Case cases[] = {
        {"[]kvt_p11", false, "Bad (empty?) label found in the following: \"[]kvt_p11\".\n"},
        {"kvt_p11[a", false, "Mismatched '[' found in the following: \"[a\".\n"},
        {"kvt_p11,nosuch=3", false, "No such filter: 'nosuch'\n"},
        {"[a][b]kvt_p11", false, "Too many inputs specified for the \"kvt_p11\" filter.\n"},
        {"kvt_p11=a]x", false, "Unable to parse graph description substring: \"]x\"\n"},
        {"pxs_flags=bicubic kvt_p11", false, "pxs_flags not terminated with ';'.\n"},
        {"kvt_p10[a]", false, "No output pad can be associated to link label 'a'.\n"},
        {"kvt_p11;kvt_p11", true, "Invalid filterchain containing an unlabelled output pad: \"kvt_p11;kvt_p11\"\n"},
        {"[in]kvt_p11[x],kvt_p11=1]", true, "Unable to parse graph description substring: \"]\"\n"},
    };
    // The graph is reused from case to case, which works only because each failure has to leave it
    // empty.
    for (const Case &c : cases) {
        // An instance made before the parse goes too; so do the caller's lists.
        MxFilterContext *keep = nullptr;
        ASSERT_EQ(mxfilter_graph_create_filter(&keep, &kParseFilters[0], "before", nullptr, nullptr, graph), 0);
        if (c.caller) {
            in = mxfilter_inout_alloc();
            // The entry has no name and refers to the instance made above, so a failing parse has
            // to clean up both.
            in->filter_ctx = keep;
        }
        LogCapture capture;
        const int ret = c.caller ? mxfilter_graph_parse(graph, c.desc, &in, &out, nullptr)
                                 : mxfilter_graph_parse2(graph, c.desc, &in, &out);
        EXPECT_EQ(ret, MXERROR(EINVAL)) << c.desc;
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, c.message)) << c.desc;
        EXPECT_EQ(graph->filter_count, 0u) << c.desc;
        EXPECT_EQ(graph->filters, nullptr);
        EXPECT_EQ(in, nullptr);
        EXPECT_EQ(out, nullptr);
    }
}

// Turns pairs of hex digits into bytes, so "4b76" gives "Kv". The encoding lets a description
// contain line breaks and blanks although the script's output is read by lines. An odd last digit
// is ignored, and an empty string gives an empty result.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(GraphParse, AgreesWithAnIndependentModel)
{
    // The fixed seed makes the script produce the same 600 descriptions on each run, so a mismatch
    // can be repeated.
    const std::string cmd = std::string("/usr/bin/python3 ") + KV_GRAPHDESC_MODEL + " --seed 7 --count 600";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << "cannot run /usr/bin/python3 (python3 is needed by this test)";
    std::string text;
    char buf[4096];
    // Reads to the end before pclose(), so the script can write everything and its exit status
    // reflects the whole run.
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        text.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << "python3 failed to run " << KV_GRAPHDESC_MODEL;

    int cases = 0, successes = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        const std::string header = text.substr(pos, eol - pos);
        pos = eol + 1;
        // A record starts with "C", the variant and the description in hex. Expected lines follow,
        // each with a two-character prefix before its hex text, and a single "." closes the
        // record.
        ASSERT_EQ(header.rfind("C ", 0), 0u) << header;
        // The search starts behind "C ", so it finds the blank between variant and description: in
        // "C parse 6b" the word is "parse" and the hex text "6b".
        const size_t sp = header.find(' ', 2);
        const bool caller = header.substr(2, sp - 2) == "parse";
        const std::string desc = unhex(header.substr(sp + 1));
        std::vector<std::string> want;
        for (;;) {
            eol = text.find('\n', pos);
            const std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            pos = eol == std::string::npos ? text.size() : eol + 1;
            if (line == ".")
                break;
            want.push_back(unhex(line.substr(2)));
        }

        // dump() reads both the list and the graph's scaler options, so what the previous
        // description left would appear in this result.
        g_inits.clear();
        mx_freep(&graph->scale_pxs_opts);
        LogCapture quiet;
        const int ret = caller ? mxfilter_graph_parse(graph, desc.c_str(), &in, &out, nullptr)
                               : mxfilter_graph_parse2(graph, desc.c_str(), &in, &out);
        std::vector<std::string> got;
        if (ret < 0) {
            // A failure is compared only as such, without its message or code.
            got = {"ERROR"};
            EXPECT_EQ(graph->filter_count, 0u);
            EXPECT_TRUE(!in && !out);
            // Instances created before the parser gave up have been recorded as well.
            g_inits.clear();
        } else {
            got = dump();
            successes++;
        }
        ASSERT_EQ(got, want) << (caller ? "parse: " : "parse2: ") << '"' << desc << '"';
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        // Empties the graph from the last instance to the first without freeing it, so the next
        // record can use it.
        for (; graph->filter_count; graph->filter_count--)
            mxfilter_free(graph->filters[graph->filter_count - 1]);
        cases++;
    }
    // Guards against output that ends early, which would otherwise pass with fewer comparisons.
    EXPECT_EQ(cases, 600);
    EXPECT_GT(successes, 150); // enough of them are well formed to compare the graphs
}

} // namespace
