// The "file" and "pipe" protocols: named files and numbered descriptors,
// read and written with the POSIX calls and 64-bit offsets.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxutil/error.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// The descriptor lives in the private-data slot itself.
int fd_of(URLContext *h)
{
    // priv_data carries the number itself, not an address, so it must not be dereferenced; the
    // cast through intptr_t undoes the one in set_fd.
    return static_cast<int>(reinterpret_cast<intptr_t>(h->priv_data));
}

void set_fd(URLContext *h, int fd)
{
    h->priv_data = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
}

int fd_read(URLContext *h, unsigned char *buf, int size)
{
    const ssize_t r = ::read(fd_of(h), buf, static_cast<size_t>(size));
    // Fewer bytes than asked for are a normal result and are returned as such; 0 marks the end of
    // the input.
    return r < 0 ? MXERROR(errno) : static_cast<int>(r);
}

int fd_write(URLContext *h, const unsigned char *buf, int size)
{
    const ssize_t r = ::write(fd_of(h), buf, static_cast<size_t>(size));
    return r < 0 ? MXERROR(errno) : static_cast<int>(r);
}

int fd_get_handle(URLContext *h)
{
    return fd_of(h);
}

// Permissions of the named file, as far as mask asks for them. The stored
// name may carry the "file:" prefix that open also skips.
int fd_check(URLContext *h, int mask)
{
    const char *name = h->filename;
    mx_strstart(name, "file:", &name);
    struct stat st;
    if (::stat(name, &st) < 0)
        return MXERROR(errno);
    // The owner's bits of the mode decide. A file of mode 0444 asked with MXIO_FLAG_READ_WRITE
    // grants only MXIO_FLAG_READ, and a permission that mask does not ask for is not reported.
    int granted = 0;
    if (st.st_mode & S_IRUSR)
        granted |= mask & MXIO_FLAG_READ;
    if (st.st_mode & S_IWUSR)
        granted |= mask & MXIO_FLAG_WRITE;
    return granted;
}

int file_open(URLContext *h, const char *url, int flags)
{
    mx_strstart(url, "file:", &url);
    int access;
    // Both bits are compared first, since the plain write test below would also match read-write.
    // Either way of writing creates a missing file and empties an existing one.
    if ((flags & MXIO_FLAG_READ_WRITE) == MXIO_FLAG_READ_WRITE)
        access = O_CREAT | O_RDWR | O_TRUNC;
    else if (flags & MXIO_FLAG_WRITE)
        access = O_CREAT | O_WRONLY | O_TRUNC;
    else
        access = O_RDONLY;
    const int fd = ::open(url, access, 0666);
    if (fd < 0)
        return MXERROR(errno);
    set_fd(h, fd);
    return 0;
}

int64_t file_seek(URLContext *h, int64_t pos, int whence)
{
    const int fd = fd_of(h);
    // The size comes from fstat, so the file offset does not move. A FIFO reports 0.
    if (whence == MXSEEK_SIZE) {
        struct stat st;
        if (::fstat(fd, &st) < 0)
            return MXERROR(errno);
        return S_ISFIFO(st.st_mode) ? 0 : st.st_size;
    }
    const off_t r = ::lseek(fd, static_cast<off_t>(pos), whence);
    return r < 0 ? MXERROR(errno) : static_cast<int64_t>(r);
}

int file_close(URLContext *h)
{
    return ::close(fd_of(h)) < 0 ? MXERROR(errno) : 0;
}

int pipe_open(URLContext *h, const char *url, int flags)
{
    mx_strstart(url, "pipe:", &url);
    char *end = nullptr;
    // strtol sets errno only on failure, so an older value has to be cleared before the range test
    // below.
    errno = 0;
    const long n = std::strtol(url, &end, 10);
    int fd;
    // An empty string is tested apart, because strtol leaves end at its terminator and *end alone
    // would pass it as the number 0. "pipe:" and "pipe:x" take standard output for writing and
    // standard input otherwise; "pipe:3" takes descriptor 3.
    if (!*url || *end)
        fd = (flags & MXIO_FLAG_WRITE) ? STDOUT_FILENO : STDIN_FILENO;
    else if (errno || n < INT32_MIN || n > INT32_MAX)
        fd = -1; // no such descriptor: transfers fail with EBADF
    else
        fd = static_cast<int>(n);
    set_fd(h, fd);
    h->is_streamed = 1;
    return 0;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_file_protocol;
extern const URLProtocol kv_pipe_protocol;

constinit const URLProtocol kv_file_protocol = {
    .name = "file",
    .open = kv::file_open,
    .read = kv::fd_read,
    .write = kv::fd_write,
    .seek = kv::file_seek,
    .close = kv::file_close,
    .get_file_handle = kv::fd_get_handle,
    .check = kv::fd_check,
};

// There is no seek and no close entry: pipe_open only takes over a number, and nothing here closes
// that descriptor.
constinit const URLProtocol kv_pipe_protocol = {
    .name = "pipe",
    .open = kv::pipe_open,
    .read = kv::fd_read,
    .write = kv::fd_write,
    .get_file_handle = kv::fd_get_handle,
    .check = kv::fd_check,
};

} // extern "C"
