// Files and outside tools for the wrapper tests: temporary names of this
// process, whole-file reads and writes, and the run of a tool that the test
// needs (a missing tool fails the test, naming it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// A name in the temporary directory, unique to this process and tag.
std::filesystem::path temp_path(const std::string &tag, const std::string &name);

Bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const Bytes &data);

// Runs tool with args (a shell command line); its standard output goes to
// *output. A missing tool or a non-zero exit status fails the test.
bool run_tool(const std::string &tool, const std::string &args, std::string *output = nullptr);

} // namespace kvtest
