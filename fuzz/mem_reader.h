// The fuzz input as a seekable byte source for an MxIOContext.
#ifndef KORVID_FUZZ_MEM_READER_H
#define KORVID_FUZZ_MEM_READER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxformat/mxio.h"
#include "libmxutil/error.h"

namespace kvfuzz {

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

inline int read_cb(void *opaque, uint8_t *buf, int buf_size)
{
    auto *r = static_cast<Reader *>(opaque);
    const size_t n = std::min(static_cast<size_t>(buf_size), r->size - r->pos);
    if (!n)
        return MXERROR_EOF;
    std::memcpy(buf, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

inline int64_t seek_cb(void *opaque, int64_t offset, int whence)
{
    auto *r = static_cast<Reader *>(opaque);
    if (whence == MXSEEK_SIZE)
        return static_cast<int64_t>(r->size);
    if (whence == SEEK_CUR)
        offset += static_cast<int64_t>(r->pos);
    else if (whence == SEEK_END)
        offset += static_cast<int64_t>(r->size);
    if (offset < 0 || offset > static_cast<int64_t>(r->size))
        return MXERROR(EINVAL);
    r->pos = static_cast<size_t>(offset);
    return offset;
}

} // namespace kvfuzz

#endif
