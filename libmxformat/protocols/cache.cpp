// The "cache" protocol: reads the nested URL after "cache:" and keeps every
// byte read in a temporary file, so that a stream that cannot seek (a pipe,
// a network connection) can still be read again from any earlier position.
// The file is made with mkstemp in TMPDIR (owner-only) and unlinked at once:
// nothing is left behind, whatever way the process ends.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "libmxformat/mxio.h"
#include "libmxformat/protocols/protocols_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/file_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

constexpr int kSkipChunk = 32768;

class Cache {
public:
    explicit Cache(URLContext *h) : m_h(h) {}
    ~Cache()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        kvurl_close(m_inner);
    }

    int open(const char *url, int flags);
    int read(unsigned char *buf, int size);
    int64_t seek(int64_t pos, int whence);
    int close();

private:
    int append(const unsigned char *buf, int size);
    int read_inner(unsigned char *buf, int size);
    int64_t total_size();

    URLContext *m_h;
    URLContext *m_inner = nullptr;
    int m_fd = -1;
    int64_t m_pos = 0;       // position of the next read
    int64_t m_end = 0;       // bytes in the cache file, all from the start
    int64_t m_inner_pos = 0; // bytes read from the nested URL
    bool m_inner_eof = false;
    // A failed write to the cache file stops caching; what was cached stays
    // available, the stream goes on from the nested URL.
    bool m_broken = false;
};

int Cache::open(const char *url, int flags)
{
    if (flags & MXIO_FLAG_WRITE) {
        mx_log(m_h, MX_LOG_ERROR, "Only reading is supported by the cache protocol\n");
        return MXERROR(ENOSYS);
    }
    const char *nested = url;
    mx_strstart(url, "cache:", &nested);
    char *name = nullptr;
    m_fd = kv_tempfile("kvcache", &name, 0, m_h);
    if (m_fd < 0) {
        mx_log(m_h, MX_LOG_ERROR, "Failed to create tempfile\n");
        return m_fd;
    }
    ::unlink(name);
    mx_free(name);
    return kvurl_open(&m_inner, nested, flags, &m_h->interrupt_callback, nullptr);
}

int Cache::append(const unsigned char *buf, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t w = ::pwrite(m_fd, buf + done, static_cast<size_t>(size - done), m_end + done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int err = w < 0 ? MXERROR(errno) : MXERROR(EIO);
            char text[128];
            kv_proto_error_text(err, text, sizeof(text));
            mx_log(m_h, MX_LOG_ERROR, "Failed to write to the cache file: %s; earlier data can no longer be read again\n",
                   text);
            m_broken = true;
            return err;
        }
        done += static_cast<int>(w);
    }
    m_end += size;
    return 0;
}

// Reads from the nested URL at m_inner_pos, caching what comes.
int Cache::read_inner(unsigned char *buf, int size)
{
    const int r = kvurl_read(m_inner, buf, size);
    if (r == 0 || r == MXERROR_EOF)
        m_inner_eof = true;
    if (r <= 0)
        return r;
    if (!m_broken && m_end == m_inner_pos)
        append(buf, r); // a failure is logged; the bytes still go to the reader
    m_inner_pos += r;
    return r;
}

int Cache::read(unsigned char *buf, int size)
{
    if (m_pos < m_end) {
        const int64_t left = m_end - m_pos;
        const size_t n = left < size ? static_cast<size_t>(left) : static_cast<size_t>(size);
        ssize_t r;
        do
            r = ::pread(m_fd, buf, n, m_pos);
        while (r < 0 && errno == EINTR);
        if (r < 0)
            return MXERROR(errno);
        if (r == 0)
            return MXERROR(EIO); // the cache file lost bytes it had
        m_pos += r;
        return static_cast<int>(r);
    }
    if (m_pos > m_inner_pos)
        return MXERROR_EOF; // only after a seek past the end of the input
    if (m_pos < m_inner_pos)
        return MXERROR(EPIPE); // behind the cache once writing to it failed
    const int r = read_inner(buf, size);
    if (r > 0)
        m_pos += r;
    return r;
}

// The size of the whole input: the nested URL's, else what was cached once
// the input has ended.
int64_t Cache::total_size()
{
    const int64_t size = kvurl_size(m_inner);
    if (size >= 0)
        return size;
    if (m_inner_eof)
        return m_inner_pos;
    return size;
}

int64_t Cache::seek(int64_t pos, int whence)
{
    switch (whence) {
    case MXSEEK_SIZE:
        return total_size();
    case SEEK_SET:
        break;
    case SEEK_CUR:
        pos += m_pos;
        break;
    case SEEK_END: {
        const int64_t size = total_size();
        if (size < 0)
            return size;
        pos += size;
        break;
    }
    default:
        return MXERROR(EINVAL);
    }
    if (pos < 0)
        return MXERROR(EINVAL);
    if (pos <= m_end || pos == m_inner_pos) {
        m_pos = pos;
        return pos;
    }
    if (pos < m_inner_pos)
        return MXERROR(EPIPE); // neither cached nor still to come
    // Forward past everything read: read (and cache) up to there.
    auto scratch = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kSkipChunk]);
    if (!scratch)
        return MXERROR(ENOMEM);
    while (m_inner_pos < pos && !m_inner_eof) {
        if (kv_check_interrupt(&m_h->interrupt_callback))
            return MXERROR_EXIT;
        const int64_t want = pos - m_inner_pos;
        const int r = read_inner(scratch.get(), want < kSkipChunk ? static_cast<int>(want) : kSkipChunk);
        if (r < 0 && r != MXERROR_EOF)
            return r;
    }
    m_pos = pos; // past the end of the input: reads there find its end
    return pos;
}

int Cache::close()
{
    int r = 0;
    if (m_fd >= 0 && ::close(m_fd) < 0)
        r = MXERROR(errno);
    m_fd = -1;
    const int ri = kvurl_close(m_inner);
    m_inner = nullptr;
    return ri < 0 ? ri : r;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_cache_protocol;

constinit const URLProtocol kv_cache_protocol = {
    .name = "cache",
    .open = kv::ProtocolThunks<kv::Cache>::open,
    .read = kv::ProtocolThunks<kv::Cache>::read,
    .seek = kv::ProtocolThunks<kv::Cache>::seek,
    .close = kv::ProtocolThunks<kv::Cache>::close,
    .priv_data_size = sizeof(kv::ImplBlock<kv::Cache>),
};

} // extern "C"
