// Shared helpers of the WAV and AVI tests: temporary files, outside tools,
// opening inputs and collecting their packets.
#ifndef TESTS_LIBMXFORMAT_RIFF_FIXTURE_H
#define TESTS_LIBMXFORMAT_RIFF_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "libmxformat/context.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "tests/tool_support.h"

namespace kvtest {

inline std::string temp_path(const std::string &name)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : id)
        if (c == '/')
            c = '_';
    // The process id keeps two test runs at once (two build trees) apart.
    return ::testing::TempDir() + "kv_" + std::to_string(getpid()) + "_" + id + "_" + name;
}

inline int run(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Whether an outside tool is there; a missing one fails the test with its
// name (scripts/install-deps.sh installs every tool the tests use).
inline bool require_tool(const char *tool)
{
    if (have_tool(tool))
        return true;
    ADD_FAILURE() << tool << " is not installed: run scripts/install-deps.sh";
    return false;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct InputCloser {
    void operator()(MxFormatContext *s) const { mxformat_close_input(&s); }
};
using Input = std::unique_ptr<MxFormatContext, InputCloser>;

inline Input open_input(const std::string &path, int *ret)
{
    mx_register_all();
    MxFormatContext *s = nullptr;
    *ret = mxformat_open_input(&s, path.c_str(), nullptr, nullptr);
    return Input(s);
}

// Every packet of an input, concatenated per stream.
struct Packets {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int> count;
    std::vector<int64_t> first_dts, last_dts;
    int end = 0; // the code that ended the reading
};

inline Packets read_all(MxFormatContext *s)
{
    Packets p;
    p.data.resize(s->nb_streams);
    p.count.resize(s->nb_streams);
    p.first_dts.assign(s->nb_streams, MX_NOPTS_VALUE);
    p.last_dts.assign(s->nb_streams, MX_NOPTS_VALUE);
    for (;;) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        const int ret = mx_read_frame(s, &pkt);
        if (ret < 0) {
            p.end = ret;
            break;
        }
        const auto i = static_cast<size_t>(pkt.stream_index);
        if (i < p.data.size()) {
            p.data[i].insert(p.data[i].end(), pkt.data, pkt.data + pkt.size);
            if (p.first_dts[i] == MX_NOPTS_VALUE)
                p.first_dts[i] = pkt.dts;
            p.last_dts[i] = pkt.dts;
            p.count[i]++;
        }
        mx_free_packet(&pkt);
    }
    return p;
}

// Opens every damaged file of `cases` (each with a name, the file's bytes and
// whether it opens), expects the ones that must not open to fail and the
// others to read to an error or the end, then hands their packets to `check`.
template <typename Case, size_t N, typename Check>
void check_damaged(const Case (&cases)[N], const std::string &file_name, Check check)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path(file_name);
        write_file(path, c.file);
        int ret = 0;
        Input in = open_input(path, &ret);
        if (!c.opens) {
            EXPECT_LT(ret, 0);
            continue;
        }
        ASSERT_EQ(ret, 0);
        const Packets p = read_all(in.get());
        EXPECT_LT(p.end, 0);
        check(c, p);
    }
}

} // namespace kvtest

#endif
