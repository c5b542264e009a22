// Whole-file mapping and temporary files. A file that cannot be mapped (some
// special file systems refuse) is read into an anonymous mapping instead, so
// that mx_file_unmap releases both kinds the same way.

#include "libmxutil/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libmxutil/error.h"
#include "libmxutil/file_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Log context of the file helpers: class "FILE" with the caller's level
// offset and parent context.
struct FileLogContext {
    const MxClass *cls;
    int log_offset;
    void *log_ctx;
};

constinit const MxClass kFileClass = {
    .class_name = "FILE",
    .item_name = mx_default_item_name,
    .options = nullptr,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = offsetof(FileLogContext, log_offset),
    .parent_context_field = offsetof(FileLogContext, log_ctx),
};

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

const char *error_text(int err, char *buf, size_t size)
{
    return strerror_r(err, buf, size); // the GNU variant returns the text
}

// Reads fd into a fresh private mapping of size bytes made read-only. Files
// of special file systems may hold less than their stated size: the mapping
// is then cut to the pages that hold data and *size reduced. Returns the
// mapping (NULL when nothing was read), or MAP_FAILED with errno set and
// *map_failed telling whether the mapping or the reading failed.
void *read_into_mapping(int fd, size_t *size, bool *map_failed)
{
    *map_failed = false;
    void *map = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        *map_failed = true;
        return MAP_FAILED;
    }
    uint8_t *p = static_cast<uint8_t *>(map);
    size_t done = 0;
    while (done < *size) {
        const ssize_t n = pread(fd, p + done, *size - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            munmap(map, *size);
            errno = err;
            return MAP_FAILED;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t kept = (done + page - 1) / page * page;
    if (kept < *size)
        munmap(p + kept, *size - kept);
    *size = done;
    if (!done)
        return nullptr;
    mprotect(map, done, PROT_READ);
    return map;
}

} // namespace
} // namespace kv

extern "C" int mx_file_map(const char *filename, uint8_t **bufptr, size_t *size, int log_offset, void *log_ctx)
{
    kv::FileLogContext log = {&kv::kFileClass, log_offset, log_ctx};
    char errbuf[128];
    *bufptr = nullptr;
    *size = 0;

    kv::Fd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        mx_log(&log, MX_LOG_ERROR, "Cannot read file '%s': %s\n", filename, kv::error_text(err, errbuf, sizeof(errbuf)));
        return MXERROR(err);
    }
    struct stat st;
    if (fstat(fd.get(), &st) < 0) {
        const int err = errno;
        mx_log(&log, MX_LOG_ERROR, "Error occurred in fstat(): %s\n", kv::error_text(err, errbuf, sizeof(errbuf)));
        return MXERROR(err);
    }
    if (st.st_size <= 0)
        return 0; // nothing to map
    size_t len = size_t(st.st_size);
    void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) {
        bool map_failed;
        map = kv::read_into_mapping(fd.get(), &len, &map_failed);
        if (map == MAP_FAILED) {
            if (map_failed) {
                mx_log(&log, MX_LOG_ERROR, "Error occurred in mmap()\n");
                return -1;
            }
            const int err = errno;
            mx_log(&log, MX_LOG_ERROR, "Cannot read file '%s': %s\n", filename, kv::error_text(err, errbuf, sizeof(errbuf)));
            return MXERROR(err);
        }
    }
    *bufptr = static_cast<uint8_t *>(map);
    *size = len;
    return 0;
}

extern "C" void mx_file_unmap(uint8_t *bufptr, size_t size)
{
    if (bufptr && size)
        munmap(bufptr, size);
}

extern "C" int kv_tempfile(const char *prefix, char **filename, int log_offset, void *log_ctx)
{
    kv::FileLogContext log = {&kv::kFileClass, log_offset, log_ctx};
    *filename = nullptr;
    if (!prefix)
        return MXERROR(EINVAL);

    // mkstemp creates the file exclusively with mode 0600: no window in which
    // another process can claim the name.
    const char *dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    int fd = -1, err = 0;
    char *name = nullptr;
    for (const char *d : {dir, "."}) {
        mx_free(name);
        name = mx_asprintf("%s/%sXXXXXX", d, prefix);
        if (!name) {
            mx_log(&log, MX_LOG_ERROR, "kv_tempfile: Cannot allocate file name\n");
            return MXERROR(ENOMEM);
        }
        fd = mkostemp(name, O_CLOEXEC);
        if (fd >= 0)
            break;
        err = errno;
    }
    if (fd < 0) {
        mx_log(&log, MX_LOG_ERROR, "kv_tempfile: Cannot open temporary file %s\n", name);
        mx_free(name);
        return MXERROR(err);
    }
    *filename = name;
    return fd;
}
