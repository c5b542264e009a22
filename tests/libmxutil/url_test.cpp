// Hiding URL passwords: one table of texts and their redacted forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/url.h"

namespace {

const struct {
    const char *in;
    const char *out;
} redactions[] = {
    {"http://user:secret@host/path", "http://user:***@host/path"},
    {"rtmp://u:p@h:1935/app?x=1", "rtmp://u:***@h:1935/app?x=1"},
    {"ftp://anon:mail@example.org", "ftp://anon:***@example.org"},
    {"http://u:p@ss:w@host/", "http://u:***@host/"},
    {"http://user:pw@host#frag", "http://user:***@host#frag"},
    {"-i http://a:b@c/d -f mp4 out.mp4 udp://x:y@z:5000", "-i http://a:***@c/d -f mp4 out.mp4 udp://x:***@z:5000"},
    {"\"http://a:b@c\"", "\"http://a:***@c\""},
    {"http://host/p?next=http://a:b@c/", "http://host/p?next=http://a:***@c/"},
    {"http://host:8080/path", "http://host:8080/path"},
    {"http://user@host/", "http://user@host/"},
    {"http://u:@host/", "http://u:@host/"},
    {"http://host/a:b@c", "http://host/a:b@c"},
    {"mail me: a:b@c", "mail me: a:b@c"},
    {"plain text", "plain text"},
    {"://", "://"},
    {"x://:@", "x://:@"},
    {"x://:pw@", "x://:***@"},
    {"", ""},
};

TEST(UrlTest, PasswordsAreReplaced)
{
    for (const auto &r : redactions) {
        SCOPED_TRACE(r.in);
        char *out = mx_url_redact(r.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, r.out);
        mx_free(out);

        char buf[128];
        EXPECT_EQ(mx_url_redact_buf(buf, sizeof(buf), r.in), static_cast<int>(std::strlen(r.out)));
        EXPECT_STREQ(buf, r.out);
    }
}

TEST(UrlTest, BufferFormTruncatesAndRejectsNull)
{
    char buf[12];
    EXPECT_EQ(mx_url_redact_buf(buf, sizeof(buf), "http://u:pw@host/"), 18);
    EXPECT_STREQ(buf, "http://u:**");
    buf[0] = 'k';
    EXPECT_EQ(mx_url_redact_buf(buf, 0, "http://u:pw@h"), 14);
    EXPECT_EQ(buf[0], 'k');
    EXPECT_EQ(mx_url_redact_buf(nullptr, 0, "a"), 1);
    EXPECT_EQ(mx_url_redact_buf(buf, sizeof(buf), nullptr), MXERROR(EINVAL));
    EXPECT_EQ(mx_url_redact(nullptr), nullptr);
}

TEST(UrlTest, AllocationFailureGivesNull)
{
    mx_max_alloc(40);
    EXPECT_EQ(mx_url_redact("http://user:secret@host/a/long/enough/path"), nullptr);
    mx_max_alloc(INT_MAX);
}

} // namespace
