// Protocol throughput: 64 MiB from the page cache read through "file:",
// "concat:" of four pieces, "cache:" and "crypto:" (AES-128-CBC), and
// written through "md5:".

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/aes.h"
#include "libmxutil/dict.h"
#include "libmxutil/mem.h"

namespace {

// Moves the same amount of data through several URL protocols so that their costs can be compared.
// Files prepares the plain file, the pieces and the ciphertext on the first call to get(), which
// happens before a timed loop starts. read_through then opens a URL, reads it to the end and
// checks the size on each iteration, with a key and IV only for the crypto run. The MD5 run goes
// the other way, writing a constant buffer and removing its digest file afterwards.
constexpr size_t kSize = size_t{64} << 20;
// Has to divide kSize evenly, or the pieces would not add up to the whole file; here each is 16
// MiB.
constexpr size_t kPieces = 4;
// The hex strings must spell the same bytes that the Files constructor computes for key and iv, or
// decryption would not give back the plain data.
constexpr const char *kKeyHex = "000102030405060708090a0b0c0d0e0f";
constexpr const char *kIvHex = "f0e0d0c0b0a090807060504030201000";

// The plain file, its four pieces and its ciphertext in a scratch directory,
// made on first use and removed at exit.
class Files {
public:
    static const Files &get()
    {
        static Files files;
        return files;
    }
    // The files go first because rmdir removes only an empty directory. Anything put there without
    // save() has to be removed by whoever made it.
    ~Files()
    {
        for (const std::string &p : m_all)
            unlink(p.c_str());
        if (!m_dir.empty())
            rmdir(m_dir.c_str());
    }
    std::string plain, concat_url, cipher;

private:
    Files()
    {
        char tmpl[] = "/tmp/kvproto_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        m_dir = tmpl;
        std::vector<uint8_t> data(kSize);
        // The first term repeats every 256 bytes; the second shifts the pattern by one every 4096,
        // so neighbouring pages differ: byte 0 is 0 and byte 4096 is 1.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        plain = save("plain.bin", data.data(), data.size());
        concat_url = "concat:";
        // Builds piece paths joined by "|", with none before the first. Piece 1 starts at byte
        // 16777216.
        for (size_t i = 0; i < kPieces; i++)
            concat_url += (i ? "|" : "") + save("piece" + std::to_string(i), data.data() + i * kSize / kPieces,
                                                kSize / kPieces);
        // PKCS #7: a whole block of padding after a multiple of the block size.
        data.insert(data.end(), 16, 16);
        uint8_t key[16], iv[16];
        for (int i = 0; i < 16; i++) {
            key[i] = static_cast<uint8_t>(i);
            iv[i] = static_cast<uint8_t>(0xF0 - 16 * i);
        }
        // The context size is taken from mx_aes_size, so the context is placed in a byte vector of
        // that length.
        std::vector<uint8_t> aes(static_cast<size_t>(mx_aes_size));
        auto *ctx = reinterpret_cast<MxAES *>(aes.data());
        mx_aes_init(ctx, key, 128, 0);
        // Encrypts in place, so the plain file and the pieces must already be saved. The count is
        // in 16-byte blocks: 67108880 / 16 = 4194305, padding included.
        mx_aes_crypt(ctx, data.data(), data.data(), static_cast<int>(data.size() / 16), iv, 0);
        cipher = save("cipher.bin", data.data(), data.size());
    }
    // Aborts on a failed open or a short write, so a returned path names a fully written file.
    // Only then is it listed for removal.
    std::string save(const std::string &name, const uint8_t *p, size_t n)
    {
        const std::string path = m_dir + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || write(fd, p, n) != static_cast<ssize_t>(n))
            std::abort();
        close(fd);
        m_all.push_back(path);
        return path;
    }
    std::string m_dir;
    std::vector<std::string> m_all;
};

void read_through(benchmark::State &state, const std::string &url, bool with_key)
{
    mx_register_all();
    std::vector<uint8_t> buf(MXIO_BUFFER_SIZE);
    for (auto _ : state) {
        // Rebuilt for each open, because mxio_open2 takes the dictionary by address and can change
        // it.
        MxDictionary *opts = nullptr;
        if (with_key) {
            mx_dict_set(&opts, "key", kKeyHex, 0);
            mx_dict_set(&opts, "iv", kIvHex, 0);
        }
        MxIOContext *pb = nullptr;
        if (mxio_open2(&pb, url.c_str(), MXIO_FLAG_READ, nullptr, &opts) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        size_t total = 0;
        for (int n; (n = mxio_read(pb, buf.data(), static_cast<int>(buf.size()))) > 0;)
            total += static_cast<size_t>(n);
        mxio_close(pb);
        mx_dict_free(&opts);
        // For the crypto run this also checks that the padding is stripped: 67108880 bytes of
        // ciphertext must come back as 67108864.
        if (total != kSize) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_File(benchmark::State &state)
{
    read_through(state, Files::get().plain, false);
}
void BM_Concat(benchmark::State &state)
{
    read_through(state, Files::get().concat_url, false);
}
void BM_Cache(benchmark::State &state)
{
    read_through(state, "cache:" + Files::get().plain, false);
}
void BM_Crypto(benchmark::State &state)
{
    read_through(state, "crypto:" + Files::get().cipher, true);
}

void BM_Md5Write(benchmark::State &state)
{
    mx_register_all();
    const std::string digest = Files::get().plain + ".md5";
    std::vector<uint8_t> buf(MXIO_BUFFER_SIZE, 0x5A);
    for (auto _ : state) {
        MxIOContext *pb = nullptr;
        if (mxio_open(&pb, ("md5:" + digest).c_str(), MXIO_FLAG_WRITE) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        // Writes whole buffers only, so the total is exactly kSize as long as the buffer size
        // divides it.
        for (size_t done = 0; done < kSize; done += buf.size())
            mxio_write(pb, buf.data(), static_cast<int>(buf.size()));
        mxio_flush(pb);
        mxio_close(pb);
    }
    // The digest was not made through save(), so it must go here or the final rmdir would find the
    // directory not empty.
    unlink(digest.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Concat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Write)->Unit(benchmark::kMillisecond);

} // namespace
