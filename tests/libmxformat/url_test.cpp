// The protocol layer: scheme choice, options inside URLs, the retry and
// interrupt rules, sizes and the registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "mem_source.h"

namespace {

// ---- test protocols ----

struct OptPriv {
    const MxClass *mx_class;
    char *key;
    int number;
};

const MxOption kOptOptions[] = {
    {"k", "a text", offsetof(OptPriv, key), MX_OPT_TYPE_STRING, {.str = "none"}, 0, 0, 0, nullptr},
    {"n", "a number", offsetof(OptPriv, number), MX_OPT_TYPE_INT, {.dbl = 7}, 0, 100, 0, nullptr},
    {nullptr, nullptr, 0, MX_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const MxClass kOptClass = {
    .class_name = "opts",
    .item_name = mx_default_item_name,
    .options = kOptOptions,
    .version = MX_CLASS_VERSION,
};

int open_ok(URLContext *, const char *, int)
{
    return 0;
}

// A scripted transfer: each call pops the next result; a positive result
// moves that many bytes.
struct Script {
    std::vector<int> results;
    size_t next = 0;
    int calls = 0;
};
Script g_script;

int scripted(URLContext *, unsigned char *buf, int size)
{
    g_script.calls++;
    if (g_script.next >= g_script.results.size())
        return 0;
    const int r = g_script.results[g_script.next++];
    if (r > 0) {
        const int n = std::min(r, size);
        std::memset(buf, 'x', static_cast<size_t>(n));
        return n;
    }
    return r;
}

int scripted_write(URLContext *h, const unsigned char *buf, int size)
{
    return scripted(h, const_cast<unsigned char *>(buf), size);
}

// A seekable stream of 1000 bytes without an answer to MXSEEK_SIZE.
int64_t g_pos = 0;
int64_t seek_no_size(URLContext *, int64_t pos, int whence)
{
    if (whence == MXSEEK_SIZE)
        return MXERROR(ENOSYS);
    if (whence == SEEK_CUR)
        pos += g_pos;
    else if (whence == SEEK_END)
        pos += 1000;
    g_pos = pos;
    return pos;
}

const URLProtocol g_nest = {.name = "nest", .open = open_ok, .read = scripted, .flags = URL_PROTOCOL_NESTED_SCHEME};
const URLProtocol g_opts = {.name = "opts",
                      .open = open_ok,
                      .read = scripted,
                      .priv_data_size = sizeof(OptPriv),
                      .priv_data_class = &kOptClass};
const URLProtocol g_script_proto = {
    .name = "script", .open = open_ok, .read = scripted, .write = scripted_write, .seek = seek_no_size};
// A packet protocol: every transfer is one packet of at most 100 bytes.
std::vector<int> g_packet_sizes;
int open_packets(URLContext *h, const char *, int)
{
    h->max_packet_size = 100;
    h->is_streamed = 1;
    return 0;
}
int packet_io(URLContext *, unsigned char *buf, int size)
{
    g_packet_sizes.push_back(size);
    std::memset(buf, 'p', static_cast<size_t>(std::min(size, 60)));
    return std::min(size, 60);
}
int packet_write(URLContext *, const unsigned char *, int size)
{
    g_packet_sizes.push_back(size);
    return size;
}
const URLProtocol g_packets = {.name = "packets", .open = open_packets, .read = packet_io, .write = packet_write};

// An older, shorter record layout: only the leading members exist.
struct ShortProtocol {
    const char *name;
    int (*open)(URLContext *, const char *, int);
};
ShortProtocol g_short = {"short", open_ok};

class UrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mx_register_all();
        static bool done = false;
        if (!done) {
            kvurl_register_protocol(&g_nest, sizeof(URLProtocol));
            kvurl_register_protocol(&g_opts, sizeof(URLProtocol));
            kvurl_register_protocol(&g_script_proto, sizeof(URLProtocol));
            kvurl_register_protocol(&g_packets, sizeof(URLProtocol));
            kvurl_register_protocol(reinterpret_cast<const URLProtocol *>(&g_short), sizeof(ShortProtocol));
            kvurl_register_protocol(&g_nest, sizeof(URLProtocol)); // twice: no loop
            done = true;
        }
    }
    void SetUp() override { g_script = Script{}; }
};

TEST_F(UrlTest, SchemeChoosesTheProtocol)
{
    const struct {
        const char *url;
        const char *protocol; // nullptr: not found
    } cases[] = {
        {"/tmp/video.avi", "file"},
        {"video.avi", "file"},
        {"file:video.avi", "file"},
        {"C:\\video.avi", "file"},
        {"C:/video.avi", "file"},
        {"", "file"},
        {"pipe:", "pipe"},
        {"pipe:2", "pipe"},
        {"pipe", "file"},
        {"nest+http://host/x", "nest"},
        {"nest:x", "nest"},
        {"script:x", "script"},
        {"short:x", "short"},
        {"rtmp://host/x", nullptr},
        {"unknown:x", nullptr},
        {"script+http://x", nullptr}, // not a nested-scheme protocol
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        URLContext *h = nullptr;
        const int r = kvurl_alloc(&h, c.url, MXIO_FLAG_READ, nullptr);
        if (!c.protocol) {
            EXPECT_EQ(r, MXERROR_PROTOCOL_NOT_FOUND);
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_STREQ(h->prot->name, c.protocol);
        EXPECT_STREQ(h->filename, c.url);
        EXPECT_EQ(h->is_connected, 0);
        EXPECT_EQ(kvurl_close(h), 0);
    }
    EXPECT_EQ(kvurl_close(nullptr), 0);
}

TEST_F(UrlTest, OptionsInsideTheUrl)
{
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_alloc(&h, "opts,|k|hello|n|42||:name", MXIO_FLAG_READ, nullptr), 0);
    EXPECT_STREQ(h->filename, "opts:name");
    auto *priv = static_cast<OptPriv *>(h->priv_data);
    EXPECT_STREQ(priv->key, "hello");
    EXPECT_EQ(priv->number, 42);
    kvurl_close(h);

    ASSERT_EQ(kvurl_alloc(&h, "opts:plain", MXIO_FLAG_READ, nullptr), 0);
    EXPECT_STREQ(static_cast<OptPriv *>(h->priv_data)->key, "none"); // defaults applied
    EXPECT_EQ(static_cast<OptPriv *>(h->priv_data)->number, 7);
    kvurl_close(h);

    const struct {
        const char *url;
        const char *message;
    } bad[] = {
        {"opts,|zz|1||:name", "Key 'zz' not found.\n"},
        {"opts,|k|v:name", "Error parsing options string ,|k|v:name\n"},
        {"opts,|n|999||:name", "Error parsing options string ,|n|999||:name\n"},
        {"opts,|k|http://user:secret@host/x", "Error parsing options string ,|k|http://user:***@host/x\n"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.url);
        kvtest::LogCapture log;
        EXPECT_EQ(kvurl_alloc(&h, c.url, MXIO_FLAG_READ, nullptr), MXERROR(ENOMEM));
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message));
    }
}

TEST_F(UrlTest, OptionsDictionaryLeavesUnknownEntries)
{
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "n", "5", 0);
    mx_dict_set(&opts, "other", "x", 0);
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, "opts:x", MXIO_FLAG_READ, nullptr, &opts), 0);
    EXPECT_EQ(static_cast<OptPriv *>(h->priv_data)->number, 5);
    EXPECT_EQ(h->is_connected, 1);
    ASSERT_EQ(mx_dict_count(opts), 1);
    EXPECT_NE(mx_dict_get(opts, "other", nullptr, 0), nullptr);
    mx_dict_free(&opts);
    kvurl_close(h);
}

int g_interrupts_after = 0;
int interrupt_cb(void *)
{
    return --g_interrupts_after < 0;
}

TEST_F(UrlTest, RetryRules)
{
    URLContext *h = nullptr;
    const MxIOInterruptCB cb = {interrupt_cb, nullptr};
    ASSERT_EQ(kvurl_open(&h, "script:x", MXIO_FLAG_READ_WRITE, &cb, nullptr), 0);
    unsigned char buf[64];
    g_interrupts_after = 1000;

    // EINTR and EAGAIN are retried (the 6th EAGAIN after a short sleep).
    g_script.results = {MXERROR(EINTR), MXERROR(EAGAIN), MXERROR(EAGAIN), MXERROR(EAGAIN),
                        MXERROR(EAGAIN), MXERROR(EAGAIN), MXERROR(EAGAIN), 3};
    EXPECT_EQ(kvurl_read(h, buf, 10), 3);
    EXPECT_EQ(g_script.calls, 8);

    // read_complete gathers all bytes; end of input returns what was done.
    g_script = Script{{4, 4, 2}};
    EXPECT_EQ(kvurl_read_complete(h, buf, 10), 10);
    g_script = Script{{4, 0}};
    EXPECT_EQ(kvurl_read_complete(h, buf, 10), 4);
    g_script = Script{{4, MXERROR(EIO)}};
    EXPECT_EQ(kvurl_read_complete(h, buf, 10), MXERROR(EIO));
    g_script = Script{{6, 6}};
    EXPECT_EQ(kvurl_write(h, buf, 12), 12);

    // The interrupt is polled after each partial transfer.
    g_interrupts_after = 1;
    g_script = Script{{2, 2, 2, 2, 2}};
    EXPECT_EQ(kvurl_read_complete(h, buf, 10), MXERROR_EXIT);
    EXPECT_EQ(g_script.calls, 2);
    kvurl_close(h);

    // Non-blocking instances return EAGAIN as is.
    ASSERT_EQ(kvurl_open(&h, "script:x", MXIO_FLAG_READ | MXIO_FLAG_NONBLOCK, nullptr, nullptr), 0);
    g_script = Script{{MXERROR(EAGAIN), 5}};
    EXPECT_EQ(kvurl_read(h, buf, 10), MXERROR(EAGAIN));
    EXPECT_EQ(kvurl_write(h, buf, 1), MXERROR(EIO)); // not opened for writing
    kvurl_close(h);

    ASSERT_EQ(kvurl_open(&h, "script:x", MXIO_FLAG_WRITE, nullptr, nullptr), 0);
    EXPECT_EQ(kvurl_read(h, buf, 1), MXERROR(EIO));
    h->max_packet_size = 8;
    EXPECT_EQ(kvurl_write(h, buf, 9), MXERROR(EIO));
    kvurl_close(h);
}

TEST_F(UrlTest, SizeSeekHandleShutdown)
{
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, "script:x", MXIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(kvurl_seek(h, 250, SEEK_SET | MXSEEK_FORCE), 250);
    EXPECT_EQ(kvurl_size(h), 1000);
    EXPECT_EQ(g_pos, 250); // the position is put back
    EXPECT_EQ(kvurl_get_file_handle(h), -1);
    EXPECT_EQ(kvurl_shutdown(h, MXIO_FLAG_WRITE), MXERROR(EINVAL));
    kvurl_close(h);

    ASSERT_EQ(kvurl_open(&h, "nest:x", MXIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(kvurl_seek(h, 0, SEEK_SET), MXERROR(ENOSYS));
    EXPECT_EQ(kvurl_size(h), MXERROR(ENOSYS));
    kvurl_close(h);

    // A protocol without read function fails cleanly.
    ASSERT_EQ(kvurl_open(&h, "short:x", MXIO_FLAG_READ, nullptr, nullptr), 0);
    unsigned char b;
    EXPECT_EQ(kvurl_read(h, &b, 1), MXERROR(EIO));
    kvurl_close(h);
}

TEST_F(UrlTest, BufferedContextOverAProtocol)
{
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, "script:x", MXIO_FLAG_READ), 0);
    EXPECT_EQ(s->buffer_size, MXIO_BUFFER_SIZE);
    EXPECT_EQ(s->seekable, MXIO_SEEKABLE_NORMAL);
    EXPECT_STREQ(s->mx_class->class_name, "MxIOContext");
    EXPECT_EQ(s->mx_class->child_next(s, nullptr), s->opaque);
    g_script = Script{{5}};
    unsigned char buf[8];
    EXPECT_EQ(mxio_read(s, buf, 8), 5);
    EXPECT_EQ(mxio_close(s), 0);

    EXPECT_EQ(mxio_open(&s, "unknown:x", MXIO_FLAG_READ), MXERROR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(mxio_close(nullptr), 0);
}

TEST_F(UrlTest, PacketProtocolsGetOneCallbackPerPacket)
{
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, "packets:x", MXIO_FLAG_WRITE), 0);
    EXPECT_EQ(s->buffer_size, 100);
    EXPECT_EQ(s->seekable, 0);
    std::vector<unsigned char> data(250, 1);
    g_packet_sizes.clear();
    mxio_write(s, data.data(), 250);
    EXPECT_EQ(mxio_close(s), 0);
    EXPECT_EQ(g_packet_sizes, (std::vector<int>{100, 100, 50}));

    ASSERT_EQ(mxio_open(&s, "packets:x", MXIO_FLAG_READ), 0);
    g_packet_sizes.clear();
    for (int i = 0; i < 150; i++)
        mxio_r8(s);
    // Each refill asks for a whole packet at the buffer start.
    EXPECT_EQ(g_packet_sizes, (std::vector<int>{100, 100, 100}));
    EXPECT_EQ(mxio_close(s), 0);
}

TEST_F(UrlTest, EnumerateByDirection)
{
    // Only the protocols known here are compared; the build may have more.
    const std::vector<std::string> known = {"file", "pipe", "nest", "opts", "script", "short"};
    auto list = [&](int output) {
        std::vector<std::string> names;
        void *it = nullptr;
        while (const char *n = mxio_enum_protocols(&it, output))
            if (std::find(known.begin(), known.end(), n) != known.end())
                names.emplace_back(n);
        return names;
    };
    const auto in = list(0);
    const auto out = list(1);
    EXPECT_EQ(in, (std::vector<std::string>{"file", "pipe", "nest", "opts", "script"}));
    EXPECT_EQ(out, (std::vector<std::string>{"file", "pipe", "script"}));

    // The short record was copied into a zeroed full record.
    const URLProtocol *p = nullptr;
    while ((p = kvurl_protocol_next(p)) && std::strcmp(p->name, "short"))
        ;
    ASSERT_NE(p, nullptr);
    EXPECT_NE(static_cast<const void *>(p), static_cast<const void *>(&g_short));
    EXPECT_EQ(p->read, nullptr);
    EXPECT_EQ(p->check, nullptr);
    EXPECT_EQ(p->next, nullptr);
}

TEST_F(UrlTest, NetworkStartUp)
{
    EXPECT_EQ(mxformat_network_init(), 0);
    EXPECT_EQ(kv_network_init(), 0);
    EXPECT_EQ(mxformat_network_deinit(), 0);
    EXPECT_EQ(kv_check_interrupt(nullptr), 0);
    const MxIOInterruptCB empty = {nullptr, nullptr};
    EXPECT_EQ(kv_check_interrupt(&empty), 0);
}

} // namespace
