/*
 * Runs the file mapping and temporary file helpers against the real file system and checks their
 * results, their output parameters and the errors they log. The fixture swaps in a log callback
 * that collects error lines in a global list, which the tests then search. Names returned by
 * kv_tempfile belong to the test, which unlinks the file and frees the string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo_test_util.h"
#include "libmxutil/error.h"
#include "libmxutil/file.h"
#include "libmxutil/file_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

// Shared by the callback and the tests; SetUp empties it so that lines from an earlier test do not
// count.
std::vector<std::string> g_lines;

void capture(void *ctx, int level, const char *fmt, va_list vl)
{
    // Larger levels are less severe, so only errors and worse are kept.
    if (level > MX_LOG_ERROR)
        return;
    char line[1024];
    // Set anew for each call, so every captured line starts with its context prefix, such as
    // "[FILE @ ".
    int print_prefix = 1;
    mx_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &print_prefix);
    g_lines.push_back(line);
}

class FileHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        mx_log_set_callback(capture);
    }
    void TearDown() override { mx_log_set_callback(mx_log_default_callback); }
};

TEST_F(FileHelpers, MapsAWholeFile)
{
    char *name = nullptr;
    const int fd = kv_tempfile("kvmap", &name, 0, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_NE(name, nullptr);
    // The odd length leaves the last page partly filled with common page sizes, so the exact size
    // must come back, not a rounded one.
    const auto data = kvtest::random_bytes(100003, 70);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);

    uint8_t *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(mx_file_map(name, &buf, &size, 0, nullptr), 0);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(memcmp(buf, data.data(), size), 0);
    mx_file_unmap(buf, size);

    // An empty file maps to nothing.
    ASSERT_EQ(truncate(name, 0), 0);
    ASSERT_EQ(mx_file_map(name, &buf, &size, 0, nullptr), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
    mx_file_unmap(buf, size);

    unlink(name);
    mx_free(name);
}

// Attribute files of /sys state a size of one page, hold less and cannot be
// mapped: the contents are read instead.
TEST_F(FileHelpers, UnmappableFileIsRead)
{
    const char *name = "/sys/devices/system/cpu/online";
    FILE *f = fopen(name, "rb");
    if (!f)
        GTEST_SKIP() << name << " is not available";
    char ref[4096];
    const size_t n = fread(ref, 1, sizeof(ref), f);
    fclose(f);
    uint8_t *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(mx_file_map(name, &buf, &size, 0, nullptr), 0);
    ASSERT_EQ(size, n);
    EXPECT_EQ(memcmp(buf, ref, n), 0);
    mx_file_unmap(buf, size);
    EXPECT_TRUE(g_lines.empty());

    // A directory can be opened but not read (where it states a size).
    struct stat st;
    // A directory that states size 0 could pass for an empty file, so it is left out.
    if (stat("/", &st) == 0 && st.st_size > 0) {
        EXPECT_EQ(mx_file_map("/", &buf, &size, 0, nullptr), MXERROR(EISDIR));
        EXPECT_EQ(buf, nullptr);
    }
}

TEST_F(FileHelpers, MissingFileIsLoggedAndReturned)
{
    // Starts from non-null, non-zero values to prove that a failure clears both outputs.
    uint8_t *buf = reinterpret_cast<uint8_t *>(1);
    size_t size = 5;
    EXPECT_EQ(mx_file_map("/nonexistent/kv/file", &buf, &size, 0, nullptr), MXERROR(ENOENT));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("Cannot read file '/nonexistent/kv/file': "), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find("[FILE @ "), std::string::npos) << g_lines[0];
}

TEST_F(FileHelpers, TempFileIsPrivateAndUnique)
{
    char *a = nullptr, *b = nullptr;
    const int fa = kv_tempfile("kvtmp", &a, 0, nullptr);
    const int fb = kv_tempfile("kvtmp", &b, 0, nullptr);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a, b);
    EXPECT_NE(std::string(a).find("kvtmp"), std::string::npos);
    struct stat st;
    ASSERT_EQ(fstat(fa, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(write(fa, "x", 1), 1);
    close(fa);
    close(fb);
    unlink(a);
    unlink(b);
    mx_free(a);
    mx_free(b);
}

// With an unusable temporary directory the current directory is used; when
// that fails too, the error is logged and returned.
TEST_F(FileHelpers, TempFileFallsBackAndReportsFailure)
{
    const char *old = getenv("TMPDIR");
    // Copies the value because setenv may invalidate the pointer from getenv; afterwards old is
    // only tested for null.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", "/nonexistent/kv", 1);
    char *name = nullptr;
    const int fd = kv_tempfile("kvfall", &name, 0, nullptr);
    // The current directory may not be writable either, so failure is accepted here.
    if (fd >= 0) {
        EXPECT_EQ(std::string(name).rfind("./kvfall", 0), 0u) << name;
        close(fd);
        unlink(name);
        mx_free(name);
    }
    char *bad = reinterpret_cast<char *>(1);
    // The missing subdirectories in the prefix make both the temporary and the current directory
    // fail.
    EXPECT_LT(kv_tempfile("no/such/dir/x", &bad, 0, nullptr), 0);
    EXPECT_EQ(bad, nullptr);
    // Looks at the last line, since the first call may have logged an error too.
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(g_lines.back().find("kv_tempfile: Cannot open temporary file "), std::string::npos);
    // Tests old, not saved, because an unset TMPDIR and an empty one both leave saved empty.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
