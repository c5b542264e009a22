// A byte source and sink in memory behind MxIOContext callbacks, counting
// what the context asks of it.
#ifndef TESTS_LIBMXFORMAT_MEM_SOURCE_H
#define TESTS_LIBMXFORMAT_MEM_SOURCE_H

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kvtest {

// One position serves reading, writing and seeking, so a write after a seek lands where the seek
// left off. The callbacks get the struct back through opaque, and a test can inspect data and the
// counters afterwards.
struct MemSource {
    std::vector<uint8_t> data;
    size_t pos = 0;
    int chunk = 1 << 30; // most bytes handed out per read callback
    // A negative value turns failing off. The limit is compared with the position before a read,
    // so a read that starts below it is still served whole: with fail_at 100 and chunk 64, the
    // reads at 0 and 64 succeed and the one at 128 fails.
    int fail_at = -1;    // read callbacks after this many bytes return fail_code
    int fail_code = MXERROR(EIO);
    int reads = 0;
    int64_t bytes_delivered = 0;
    int seeks = 0;
    bool size_query = true; // answers MXSEEK_SIZE

    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *s = static_cast<MemSource *>(opaque);
        s->reads++;
        if (s->fail_at >= 0 && s->pos >= static_cast<size_t>(s->fail_at))
            return s->fail_code;
        // A position past the end (after a seek there) reads nothing.
        const size_t left = s->pos < s->data.size() ? s->data.size() - s->pos : 0;
        const size_t n = std::min({static_cast<size_t>(size), static_cast<size_t>(s->chunk), left});
        // At the end n is 0, and the source pointer may then be null or lie past the data, so the
        // copy is skipped and 0 is returned.
        if (n)
            std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        s->bytes_delivered += static_cast<int64_t>(n);
        return static_cast<int>(n);
    }

    static int write(void *opaque, const uint8_t *buf, int size)
    {
        auto *s = static_cast<MemSource *>(opaque);
        // Only the part beyond the end grows the data: 4 bytes written at 8 of 10 give 12. After a
        // seek past the end, resize fills the gap with zeros.
        if (s->pos + static_cast<size_t>(size) > s->data.size())
            s->data.resize(s->pos + static_cast<size_t>(size));
        std::memcpy(s->data.data() + s->pos, buf, static_cast<size_t>(size));
        s->pos += static_cast<size_t>(size);
        return size;
    }

    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *s = static_cast<MemSource *>(opaque);
        // A size query is answered before the counter and the position are touched, so seeks
        // counts real moves and refused ones only.
        if (whence == MXSEEK_SIZE)
            return s->size_query ? static_cast<int64_t>(s->data.size()) : MXERROR(ENOSYS);
        s->seeks++;
        if (whence == SEEK_CUR)
            offset += static_cast<int64_t>(s->pos);
        else if (whence == SEEK_END)
            offset += static_cast<int64_t>(s->data.size());
        if (offset < 0)
            return MXERROR(EINVAL);
        s->pos = static_cast<size_t>(offset);
        return offset;
    }
};

// An MxIOContext over a MemSource, released at scope end.
class MemIO {
public:
    MemIO(MemSource &src, int buffer_size, bool writable, bool seekable = true)
    {
        auto *buf = static_cast<unsigned char *>(mx_malloc(static_cast<size_t>(buffer_size)));
        m_ctx = mxio_alloc_context(buf, buffer_size, writable, &src, writable ? nullptr : MemSource::read,
                                   writable ? MemSource::write : nullptr, seekable ? MemSource::seek : nullptr);
        // Leaving out the seek callback is paired with clearing the flag, so code that looks only
        // at the flag also sees a stream.
        if (m_ctx && !seekable)
            m_ctx->seekable = 0;
    }
    ~MemIO()
    {
        if (m_ctx) {
            // The buffer is reached through the context, so it has to be freed first. Nothing is
            // flushed here; a writer calls mxio_flush before the scope ends.
            mx_free(m_ctx->buffer);
            mx_free(m_ctx);
        }
    }
    MemIO(const MemIO &) = delete;
    MemIO &operator=(const MemIO &) = delete;
    MxIOContext *get() const { return m_ctx; }
    MxIOContext *operator->() const { return m_ctx; }

private:
    MxIOContext *m_ctx = nullptr;
};

inline std::vector<uint8_t> bytes(const std::string &s)
{
    return {s.begin(), s.end()};
}

// Collects log lines while alive.
class LogCapture {
public:
    // The level is saved before the body raises it, so that the destructor can put it back.
    LogCapture() : m_level(mx_log_get_level())
    {
        lines().clear();
        mx_log_set_level(MX_LOG_DEBUG);
        mx_log_set_callback(callback);
    }
    ~LogCapture()
    {
        mx_log_set_callback(mx_log_default_callback);
        mx_log_set_level(m_level);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The log callback is a plain function without an object, so the lines are static and shared.
    // They survive the capture and are cleared when the next one starts, hence one capture at a
    // time.
    static std::vector<std::pair<int, std::string>> &lines()
    {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
    // Compares the whole message, including a trailing newline, and the exact level; a substring
    // does not match.
    bool contains(int level, const std::string &text) const
    {
        return std::any_of(lines().begin(), lines().end(),
                           [&](const auto &l) { return l.first == level && l.second == text; });
    }

private:
    int m_level;
    static void callback(void *, int level, const char *fmt, va_list vl)
    {
        char line[1024];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        lines().emplace_back(level, line);
    }
};

} // namespace kvtest

#endif
