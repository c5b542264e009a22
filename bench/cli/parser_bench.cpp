/* Option parsing of the tool: repeated per-stream options, the report's
 * quoting of arguments and stream specifier matching. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "korvid.h"

void tool_exit(int status)
{
    fflush(nullptr);
    _exit(status);
}
void tool_term_init() {}

namespace {

void BM_PerStreamAppend(benchmark::State &state)
{
    FileOptions o{};
    tool_reset_file_options(&o, 0);
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); i++)
            cmd_parse_one(&o, "c:v", "copy", tool_options);
        tool_reset_file_options(&o, 0);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PerStreamAppend)->Range(1 << 10, 1 << 17);

void BM_ReportArgument(benchmark::State &state)
{
    std::string arg(static_cast<size_t>(state.range(0)), 'a');
    for (size_t i = 0; i < arg.size(); i += 7)
        arg[i] = ' ';
    FILE *null = fopen("/dev/null", "w");
    for (auto _ : state)
        cmd_dump_argument(null, arg.c_str());
    fclose(null);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReportArgument)->Range(64, 1 << 16);

void BM_StreamSpecifier(benchmark::State &state)
{
    std::vector<kv::SpecifierStream> streams;
    for (int i = 0; i < 64; i++)
        streams.push_back({ i, i % 2 ? kv::SpecifierMediaType::Audio : kv::SpecifierMediaType::Video, i });
    const kv::SpecifierContainer s{ streams, {}, nullptr };
    for (auto _ : state)
        for (const kv::SpecifierStream &st : streams)
            benchmark::DoNotOptimize(kv::stream_matches(s, st, "a:20"));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(streams.size()));
}
BENCHMARK(BM_StreamSpecifier);

} // namespace
