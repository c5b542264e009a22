// The "concat" protocol: "concat:" followed by URLs separated by '|', read
// as one seekable stream. Every part must tell its size, so that a position
// of the whole maps to one part and an offset in it.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libmxformat/mxio.h"
#include "libmxformat/protocols/protocols_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// Joins several inputs into one read-only stream with a single range of positions. Opening splits
// the list, opens each part in order and records its size; the sum becomes the total. Reading
// takes bytes from the current part and steps to the next when it ends, while seeking turns a
// position of the whole into a part and an offset and makes that part current. The protocol record
// at the end reaches the class through ProtocolThunks.
constexpr char kSeparator = '|';

struct ConcatPart {
    URLContext *uc;
    int64_t size;
};

class Concat {
public:
    explicit Concat(URLContext *h) : m_h(h) {}
    ~Concat()
    {
        for (ConcatPart &p : m_parts)
            kvurl_close(p.uc);
    }

    int open(const char *url, int flags);
    int read(unsigned char *buf, int size);
    int64_t seek(int64_t pos, int whence);
    int close();

private:
    // Position of the start of part i in the whole stream.
    int64_t start_of(size_t i) const
    {
        int64_t start = 0;
        for (size_t k = 0; k < i; k++)
            start += m_parts[k].size;
        return start;
    }

    URLContext *m_h;
    std::vector<ConcatPart> m_parts;
    size_t m_current = 0;
    int64_t m_total = 0;
};

int Concat::open(const char *url, int flags)
{
    URLContext *h = m_h;
    if (flags & MXIO_FLAG_WRITE) {
        mx_log(h, MX_LOG_ERROR, "Only reading is supported by the concat protocol\n");
        return MXERROR(ENOSYS);
    }
    mx_strstart(url, "concat:", &url);
    const std::string_view list(url);
    if (list.empty()) {
        mx_log(h, MX_LOG_ERROR, "No URLs to concatenate\n");
        return MXERROR(EINVAL);
    }
    // The bound is <= so that a trailing separator is noticed: for "a|" begin becomes 2, equal to
    // the length, and the empty part found there is refused. After a normal last part begin is the
    // length plus 1 and the loop ends.
    for (size_t begin = 0; begin <= list.size();) {
        size_t end = list.find(kSeparator, begin);
        if (end == std::string_view::npos)
            end = list.size();
        const std::string part(list.substr(begin, end - begin));
        begin = end + 1;
        if (part.empty()) {
            mx_log(h, MX_LOG_ERROR, "Empty URL in the list to concatenate\n");
            return MXERROR(EINVAL);
        }
        URLContext *uc = nullptr;
        int r = kvurl_open(&uc, part.c_str(), flags, &h->interrupt_callback, nullptr);
        if (r < 0) {
            kv_proto_log_url_error(h, "Could not open", part.c_str(), r);
            return r;
        }
        const int64_t size = kvurl_size(uc);
        if (size < 0) {
            // The part is not in m_parts yet, so the destructor would not close it; the failure
            // paths from here to push_back close it by hand.
            kvurl_close(uc);
            kv_proto_log_url_error(h, "Could not get the size of", part.c_str(), static_cast<int>(size));
            return static_cast<int>(size);
        }
        // Compared by subtraction, because m_total + size itself could overflow.
        if (size > INT64_MAX - m_total) {
            kvurl_close(uc);
            return MXERROR(EINVAL);
        }
        m_parts.push_back({uc, size});
        m_total += size;
    }
    return 0;
}

int Concat::read(unsigned char *buf, int size)
{
    for (;;) {
        const int r = kvurl_read(m_parts[m_current].uc, buf, size);
        if (r > 0 || (r < 0 && r != MXERROR_EOF))
            return r;
        // The end of this part: go on with the next one from its start.
        if (m_current + 1 >= m_parts.size())
            return r;
        m_current++;
        // An earlier read or seek may have left this part at another offset, so it is rewound
        // before its bytes are used.
        const int64_t s = kvurl_seek(m_parts[m_current].uc, 0, SEEK_SET);
        if (s < 0)
            return static_cast<int>(s);
    }
}

int64_t Concat::seek(int64_t pos, int whence)
{
    switch (whence) {
    case MXSEEK_SIZE:
        return m_total;
    case SEEK_SET:
        break;
    case SEEK_CUR: {
        const int64_t here = kvurl_seek(m_parts[m_current].uc, 0, SEEK_CUR);
        if (here < 0)
            return here;
        pos += start_of(m_current) + here;
        break;
    }
    case SEEK_END:
        pos += m_total;
        break;
    default:
        return MXERROR(EINVAL);
    }
    if (pos < 0)
        return MXERROR(EINVAL);
    // Positions past the end land past the end of the last part, as in a file.
    size_t i = 0;
    // With parts of 100, 50 and 30 bytes, position 120 leaves start at 100 and i at 1, so part 1
    // is sought to 20. Position 100 is offset 0 of part 1, and a part of size 0 that is not the
    // last is stepped over.
    int64_t start = 0;
    while (i + 1 < m_parts.size() && pos - start >= m_parts[i].size)
        start += m_parts[i++].size;
    const int64_t r = kvurl_seek(m_parts[i].uc, pos - start, SEEK_SET);
    if (r < 0)
        return r;
    // Set only after the part has accepted the offset, so a failed seek leaves reading in the part
    // it was in.
    m_current = i;
    return start + r;
}

// Closes every part even after a failure and returns the first error. Emptying m_parts leaves
// nothing for the destructor to close a second time.
int Concat::close()
{
    int ret = 0;
    for (ConcatPart &p : m_parts) {
        const int r = kvurl_close(p.uc);
        p.uc = nullptr;
        if (r < 0 && !ret)
            ret = r;
    }
    m_parts.clear();
    return ret;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_concat_protocol;

constinit const URLProtocol kv_concat_protocol = {
    .name = "concat",
    .open = kv::ProtocolThunks<kv::Concat>::open,
    .read = kv::ProtocolThunks<kv::Concat>::read,
    .seek = kv::ProtocolThunks<kv::Concat>::seek,
    .close = kv::ProtocolThunks<kv::Concat>::close,
    .priv_data_size = sizeof(kv::ImplBlock<kv::Concat>),
};

} // extern "C"
