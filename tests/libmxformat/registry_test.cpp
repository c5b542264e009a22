// Every registered demuxer, muxer and protocol: well-formed records, and
// probe functions that stay inside short, empty and random data. Runs in a
// program of its own so that only the records of the build are registered.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mx_register_all(); }
};

TEST_F(RegistryTest, DemuxersProbeInsideTheirData)
{
    std::mt19937 rng(7);
    for (const MxInputFormat *f = nullptr; (f = mx_iformat_next(f));) {
        SCOPED_TRACE(f->name ? f->name : "(null)");
        ASSERT_NE(f->name, nullptr);
        EXPECT_NE(f->name[0], '\0');
        EXPECT_NE(f->long_name, nullptr);
        if (!(f->flags & MXFMT_NOFILE)) {
            EXPECT_NE(f->read_header, nullptr);
            EXPECT_NE(f->read_packet, nullptr);
        }
        if (!f->read_probe)
            continue;
        for (int size : {0, 1, 4, 16, 100, 2048}) {
            // Exactly size bytes plus the padding: ASan sees any read past it.
            std::vector<unsigned char> buf(static_cast<size_t>(size) + MXPROBE_PADDING_SIZE, 0);
            for (int i = 0; i < size; i++)
                buf[static_cast<size_t>(i)] = static_cast<unsigned char>(rng());
            MxProbeData pd = {"", buf.data(), size};
            const int score = f->read_probe(&pd);
            EXPECT_GE(score, 0);
            EXPECT_LE(score, MXPROBE_SCORE_MAX);
        }
    }
}

TEST_F(RegistryTest, MuxersAreNamed)
{
    for (const MxOutputFormat *f = nullptr; (f = mx_oformat_next(f));) {
        SCOPED_TRACE(f->name ? f->name : "(null)");
        ASSERT_NE(f->name, nullptr);
        EXPECT_EQ(std::strchr(f->name, ','), nullptr); // a single short name
        EXPECT_NE(f->long_name, nullptr);
        if (!(f->flags & MXFMT_NOFILE)) {
            EXPECT_NE(f->write_packet, nullptr);
        }
    }
}

TEST_F(RegistryTest, ProtocolNamesAreUniqueSchemes)
{
    std::set<std::string> names;
    for (const URLProtocol *p = nullptr; (p = kvurl_protocol_next(p));) {
        ASSERT_NE(p->name, nullptr);
        EXPECT_TRUE(names.insert(p->name).second) << p->name;
        EXPECT_EQ(std::strspn(p->name, "abcdefghijklmnopqrstuvwxyz0123456789"), std::strlen(p->name)) << p->name;
        EXPECT_TRUE(p->open || p->open_with_options) << p->name;
        // "https" only exists to say that the build has no TLS.
        EXPECT_TRUE(p->read || p->write || std::string(p->name) == "https") << p->name;
    }
    EXPECT_TRUE(names.count("file"));
    EXPECT_TRUE(names.count("pipe"));
}

// The protocols that need no network, in their place of the registration
// order; "crypto" also answers nested schemes such as crypto+file.
TEST_F(RegistryTest, LocalProtocolsInRegistrationOrder)
{
    std::vector<std::string> names;
    for (const URLProtocol *p = nullptr; (p = kvurl_protocol_next(p));)
        if (!(p->flags & URL_PROTOCOL_NETWORK))
            names.push_back(p->name);
    const std::vector<std::string> want = {"cache", "concat", "crypto", "file", "md5", "pipe"};
    EXPECT_EQ(names, want);
    for (const URLProtocol *p = nullptr; (p = kvurl_protocol_next(p));)
        EXPECT_EQ(p->flags & URL_PROTOCOL_NESTED_SCHEME, std::string(p->name) == "crypto" ? 1 : 0) << p->name;
}

TEST_F(RegistryTest, NetworkProtocolsInRegistrationOrder)
{
    std::vector<std::string> names;
    for (const URLProtocol *p = nullptr; (p = kvurl_protocol_next(p));)
        if (p->flags & URL_PROTOCOL_NETWORK)
            names.push_back(p->name);
    const std::vector<std::string> want = {"http", "httpproxy", "https", "tcp", "udp"};
    EXPECT_EQ(names, want);
}

} // namespace
