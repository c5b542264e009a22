// Byte I/O throughput: a 1 GiB file from the page cache through mxio_read
// next to plain read() with the same buffer size, and the per-value cost of
// the integer readers and writers.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/mem.h"

namespace {

// Sets the byte I/O layer beside bare system calls on a large sequential read, and times its
// 32-bit accessors on memory. BigFile creates its file on the first call to path(), and both file
// benchmarks read it in kChunk pieces and report an error when the total is not kFileSize. The
// integer benchmarks use no file: one rewinds over a filled block, the other writes to a callback
// that drops the bytes.
constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int kChunk = MXIO_BUFFER_SIZE;

// The 1 GiB file in /tmp, made on first use and removed at exit.
class BigFile {
public:
    static const std::string &path()
    {
        // A function-local static: built on the first call, before the caller's timed loop, and
        // destroyed at normal exit, where the file is unlinked.
        static BigFile file;
        return file.m_path;
    }
    ~BigFile()
    {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }

private:
    BigFile()
    {
        // A writable array, because mkstemp replaces the X characters in place. If it fails,
        // m_path stays empty and the destructor has nothing to remove.
        char tmpl[] = "/tmp/kvio_bench_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        m_path = tmpl;
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>(i * 131);
        // 1024 writes of 1 MiB. A failed or partial write ends the loop and leaves a shorter file,
        // which the benchmarks then report through their totals.
        for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size()))
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
        close(fd);
        // Bring it into the page cache before anything is timed.
        const int rfd = open(m_path.c_str(), O_RDONLY);
        while (rfd >= 0 && read(rfd, block.data(), block.size()) > 0) {
        }
        if (rfd >= 0)
            close(rfd);
    }
    std::string m_path;
};

void BM_FilePlainRead(benchmark::State &state)
{
    const std::string &p = BigFile::path();
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        const int fd = open(p.c_str(), O_RDONLY);
        int64_t total = 0;
        ssize_t n;
        // Both end of file (0) and an error (-1) end the loop, so only the total tells them apart.
        // A failed open also ends up there, with a total of 0.
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            total += n;
        close(fd);
        if (total != kFileSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FileMxioRead(benchmark::State &state)
{
    mx_register_all();
    const std::string &p = BigFile::path();
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        MxIOContext *s = nullptr;
        if (mxio_open(&s, p.c_str(), MXIO_FLAG_READ) < 0) {
            state.SkipWithError("open failed");
            break;
        }
        int64_t total = 0;
        int n;
        while ((n = mxio_read(s, buf.data(), kChunk)) > 0)
            total += n;
        mxio_close(s);
        if (total != kFileSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// An iteration reads a whole GiB, so the minimum time is set to two seconds to gather more of
// them.
BENCHMARK(BM_FilePlainRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileMxioRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int kValues = 1 << 18;

void BM_ReadRb32(benchmark::State &state)
{
    // Exactly kValues words, 1 MiB, so the reads stop at the end of the block. The context has no
    // read callback to refill it from.
    const int size = kValues * 4;
    auto *block = static_cast<unsigned char *>(mx_malloc(size));
    for (int i = 0; i < size; i++)
        block[i] = static_cast<unsigned char>(i);
    MxIOContext *s = mxio_alloc_context(block, size, 0, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        // Each pass must start again at offset 0, since the previous one consumed the whole block.
        mxio_seek(s, 0, SEEK_SET);
        unsigned sum = 0;
        // The sum is unsigned, so its wraparound is well defined; it only keeps the reads from
        // being optimized away.
        for (int i = 0; i < kValues; i++)
            sum += mxio_rb32(s);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    mx_free(s->buffer);
    mx_free(s);
}

// Returning size tells the writer that everything was accepted.
int discard(void *, const uint8_t *, int size)
{
    return size;
}

void BM_WriteWl32(benchmark::State &state)
{
    auto *buf = static_cast<unsigned char *>(mx_malloc(MXIO_BUFFER_SIZE));
    MxIOContext *s = mxio_alloc_context(buf, MXIO_BUFFER_SIZE, 1, nullptr, nullptr, discard, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < kValues; i++)
            mxio_wl32(s, static_cast<unsigned>(i));
        // Pushes out what is still buffered, so each iteration pays for delivering its own 1 MiB.
        mxio_flush(s);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    mx_free(s->buffer);
    mx_free(s);
}

BENCHMARK(BM_ReadRb32);
BENCHMARK(BM_WriteWl32);

} // namespace
