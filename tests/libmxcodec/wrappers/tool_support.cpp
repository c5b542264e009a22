/*
 * Gives the tests temporary paths, whole-file input and output, and a way to run a command-line
 * tool and collect what it prints. run_tool() goes through the shell twice, first to look the tool
 * up and then to run it, and reports trouble both as a test failure and as its result.
 */
#include "tool_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kvtest {

std::filesystem::path temp_path(const std::string &tag, const std::string &name)
{
    return std::filesystem::temp_directory_path() / ("kv" + tag + "-" + std::to_string(getpid()) + "-" + name);
}

Bytes read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, with no error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool run_tool(const std::string &tool, const std::string &args, std::string *output)
{
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "the outside tool " << tool << " is missing";
        return false;
    }
    const std::string cmd = tool + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Reading to the end before pclose keeps the tool from blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (output)
        *output = text;
    EXPECT_EQ(status, 0) << cmd;
    return status == 0;
}

} // namespace kvtest
