// Files and outside tools for the protocol tests: a scratch directory that
// is removed afterwards, whole-file reads and writes, seeded random bytes,
// and shell commands whose failure names the tool.
#ifndef TESTS_LIBMXFORMAT_PROTOCOLS_PROTOCOL_FILES_H
#define TESTS_LIBMXFORMAT_PROTOCOLS_PROTOCOL_FILES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

class ScratchDir {
public:
    ScratchDir()
    {
        const std::string tmpl = (std::filesystem::temp_directory_path() /
                                  ("kvproto_" + std::to_string(getpid()) + "_XXXXXX")).string();
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            m_dir = name.data();
    }
    ~ScratchDir()
    {
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !m_dir.empty(); }
    const std::string &dir() const { return m_dir; }
    std::string path(const std::string &name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

inline void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t &v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

// Runs a shell command of an outside tool; a failure names the tool.
inline bool run_tool(const char *tool, const std::string &cmd)
{
    if (std::system(cmd.c_str()) == 0)
        return true;
    ADD_FAILURE() << tool << " failed or is missing (install it with scripts/install-deps.sh): " << cmd;
    return false;
}

// Standard output of a shell command of an outside tool.
inline std::string tool_output(const char *tool, const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
    }
    if (!p || pclose(p) != 0)
        ADD_FAILURE() << tool << " failed or is missing (install it with scripts/install-deps.sh): " << cmd;
    return out;
}

// Every byte of url read through a buffered context, in reads of varying
// sizes; *ret gets the open result or the first read error other than EOF.
inline Bytes read_url(const std::string &url, MxDictionary **options = nullptr, int *ret = nullptr)
{
    Bytes out;
    MxIOContext *pb = nullptr;
    int r = mxio_open2(&pb, url.c_str(), MXIO_FLAG_READ, nullptr, options);
    if (r >= 0) {
        uint8_t buf[5000];
        for (int i = 0;; i++) {
            const int n = mxio_read(pb, buf, 1 + (i * 977) % static_cast<int>(sizeof(buf)));
            if (n <= 0) {
                if (pb->error < 0 && pb->error != MXERROR_EOF)
                    r = pb->error;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        mxio_close(pb);
    }
    if (ret)
        *ret = r;
    return out;
}

// A 0.1 s, 8 kHz, mono, 16-bit WAV file made by sox (no dither: -R), and the
// raw samples sox reads from it.
inline bool sox_wav(const std::string &wav, const std::string &raw)
{
    return run_tool("sox", "sox -R -n -r 8000 -c 1 -b 16 '" + wav + "' synth 0.1 sine 440 2>/dev/null") &&
           run_tool("sox", "sox -R '" + wav + "' -t raw '" + raw + "' 2>/dev/null");
}

// The payload of every packet of url, opened with probing; format gets the
// name of the demuxer. Empty when the input does not open.
inline Bytes demuxed(const std::string &url, std::string *format = nullptr, MxDictionary **options = nullptr)
{
    Bytes out;
    MxFormatContext *s = nullptr;
    const int r = mxformat_open_input(&s, url.c_str(), nullptr, options);
    EXPECT_EQ(r, 0) << url;
    if (r < 0)
        return out;
    if (format)
        *format = s->iformat->name;
    MxPacket pkt;
    while (mx_read_frame(s, &pkt) >= 0) {
        out.insert(out.end(), pkt.data, pkt.data + pkt.size);
        mx_free_packet(&pkt);
    }
    mxformat_close_input(&s);
    return out;
}

} // namespace kvtest

#endif
