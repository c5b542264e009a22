// The "concat" protocol: pieces of a sox WAV file read as that file, seeks
// across the piece boundaries, and lists that cannot be opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/url_internal.h"
#include "mem_source.h"
#include "protocol_files.h"

namespace {

using kvtest::Bytes;

class ConcatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mx_register_all(); }
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        ASSERT_TRUE(kvtest::sox_wav(m_dir.path("a.wav"), m_dir.path("a.raw")));
        m_whole = kvtest::read_file(m_dir.path("a.wav"));
        ASSERT_GT(m_whole.size(), 1000u);
        // The first piece ends inside the RIFF header, the last one is a
        // single byte; an empty piece sits between them.
        const size_t cuts[] = {0, 30, 1000, 1000, m_whole.size() - 1, m_whole.size()};
        m_url = "concat:";
        for (size_t i = 0; i + 1 < std::size(cuts); i++) {
            const std::string name = m_dir.path("part" + std::to_string(i));
            kvtest::write_file(name, Bytes(m_whole.begin() + static_cast<long>(cuts[i]),
                                           m_whole.begin() + static_cast<long>(cuts[i + 1])));
            m_url += (i ? "|" : "") + name;
        }
    }

    kvtest::ScratchDir m_dir;
    Bytes m_whole;
    std::string m_url;
};

TEST_F(ConcatTest, PiecesReadAsTheWholeWavFile)
{
    EXPECT_EQ(kvtest::read_url(m_url), m_whole);
    std::string format;
    EXPECT_EQ(kvtest::demuxed(m_url, &format), kvtest::read_file(m_dir.path("a.raw")));
    EXPECT_EQ(format, "wav");

    // Two whole WAV files: one stream of both.
    kvtest::write_file(m_dir.path("b.wav"), m_whole);
    Bytes both = m_whole;
    both.insert(both.end(), m_whole.begin(), m_whole.end());
    EXPECT_EQ(kvtest::read_url("concat:" + m_dir.path("a.wav") + "|" + m_dir.path("b.wav")), both);
}

TEST_F(ConcatTest, SeeksAcrossThePieces)
{
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, m_url.c_str(), MXIO_FLAG_READ, nullptr, nullptr), 0);
    const int64_t total = static_cast<int64_t>(m_whole.size());
    EXPECT_EQ(kvurl_size(h), total);
    EXPECT_EQ(h->is_streamed, 0);
    const int64_t positions[] = {0, 29, 30, 31, 999, 1000, 1001, total - 2, total - 1, 500, 0, total, total + 7};
    for (const int64_t pos : positions) {
        SCOPED_TRACE(pos);
        ASSERT_EQ(kvurl_seek(h, pos, SEEK_SET), pos);
        unsigned char buf[100];
        const int n = kvurl_read_complete(h, buf, sizeof(buf));
        const int64_t want = std::clamp<int64_t>(total - pos, 0, sizeof(buf));
        ASSERT_EQ(n, want);
        EXPECT_TRUE(std::equal(buf, buf + n, m_whole.begin() + static_cast<long>(std::min(pos, total))));
        EXPECT_EQ(kvurl_seek(h, 0, SEEK_CUR), pos + n);
    }
    EXPECT_EQ(kvurl_seek(h, -1, SEEK_END), total - 1);
    EXPECT_EQ(kvurl_seek(h, -5, SEEK_CUR), total - 6);
    EXPECT_EQ(kvurl_seek(h, -1, SEEK_SET), MXERROR(EINVAL));
    EXPECT_EQ(kvurl_close(h), 0);
}

TEST_F(ConcatTest, ListsThatCannotBeOpenedFail)
{
    const std::string part = m_dir.path("part0");
    const std::string missing = m_dir.path("missing.wav");
    const struct {
        std::string url;
        int flags;
        int ret;
        std::string log;
    } cases[] = {
        {"concat:", MXIO_FLAG_READ, MXERROR(EINVAL), "No URLs to concatenate\n"},
        {"concat:" + part + "||" + part, MXIO_FLAG_READ, MXERROR(EINVAL), "Empty URL in the list to concatenate\n"},
        {"concat:" + part + "|" + missing, MXIO_FLAG_READ, MXERROR(ENOENT),
         "Could not open '" + missing + "': No such file or directory\n"},
        {"concat:" + part + "|pipe:0", MXIO_FLAG_READ, MXERROR(ENOSYS), "Could not get the size of 'pipe:0': Function not implemented\n"},
        {"concat:" + part, MXIO_FLAG_WRITE, MXERROR(ENOSYS), "Only reading is supported by the concat protocol\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        kvtest::LogCapture log;
        URLContext *h = nullptr;
        EXPECT_EQ(kvurl_open(&h, c.url.c_str(), c.flags, nullptr, nullptr), c.ret);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.log)) << c.log;
    }
}

} // namespace
