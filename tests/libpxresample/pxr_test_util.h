// Helpers of the resampler tests: contexts as RAII owners, planar sample
// blocks, and runs of pxr_convert over a signal cut into blocks.
#ifndef TESTS_LIBPXRESAMPLE_PXR_TEST_UTIL_H
#define TESTS_LIBPXRESAMPLE_PXR_TEST_UTIL_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/channel_layout.h"
#include "libmxutil/opt.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample.h"

namespace pxrtest {

struct CtxDeleter {
    void operator()(PXResampler *s) const { pxr_free(&s); }
};
using Ctx = std::unique_ptr<PXResampler, CtxDeleter>;

inline Ctx make(int64_t ocl, MxSampleFormat osf, int osr, int64_t icl, MxSampleFormat isf, int isr,
                const char *opts = nullptr)
{
    Ctx s(pxr_alloc_set_opts(nullptr, ocl, osf, osr, icl, isf, isr, 0, nullptr));
    if (s && opts && mx_set_options_string(s.get(), opts, "=", ":") < 0)
        s.reset();
    return s;
}

// Planes of one sample type, channel by channel.
template <typename T> struct Planes {
    Planes(int channels, size_t n) : data(channels, std::vector<T>(n)) {}
    std::vector<uint8_t *> ptrs(size_t offset = 0)
    {
        std::vector<uint8_t *> p;
        for (auto &c : data)
            p.push_back(reinterpret_cast<uint8_t *>(c.data() + offset));
        return p;
    }
    std::vector<std::vector<T>> data;
};

// Runs s over in (planar, channels of TIn; the output planes of T) cut into random blocks of 1..max_block
// samples with room for everything each call can give, then flushes until
// nothing comes. Returns the output planes.
template <typename TIn, typename T = TIn>
std::vector<std::vector<T>> run_blocks(PXResampler *s, const std::vector<std::vector<TIn>> &in, int out_channels,
                                       uint32_t seed, int max_block, int *status = nullptr)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> cut(1, max_block);
    std::vector<std::vector<T>> out(out_channels);
    const size_t n = in[0].size();
    size_t pos = 0;
    auto pull = [&](const uint8_t **src, int count) {
        const int room = count * 8 + 4096;
        std::vector<std::vector<T>> tmp(out_channels, std::vector<T>(room));
        std::vector<uint8_t *> o;
        for (auto &c : tmp)
            o.push_back(reinterpret_cast<uint8_t *>(c.data()));
        const int got = pxr_convert(s, o.data(), room, src, count);
        if (got < 0) {
            if (status)
                *status = got;
            return got;
        }
        for (int c = 0; c < out_channels; c++)
            out[c].insert(out[c].end(), tmp[c].begin(), tmp[c].begin() + got);
        return got;
    };
    while (pos < n) {
        const int len = int(std::min<size_t>(cut(rng), n - pos));
        std::vector<const uint8_t *> src;
        for (auto &c : in)
            src.push_back(reinterpret_cast<const uint8_t *>(c.data() + pos));
        if (pull(src.data(), len) < 0)
            return out;
        pos += len;
    }
    while (pull(nullptr, 0) > 0) {
    }
    return out;
}

// Keeps the text of every message while alive.
class Messages {
public:
    Messages() : m_level(mx_log_get_level())
    {
        all().clear();
        mx_log_set_level(MX_LOG_DEBUG);
        mx_log_set_callback(collect);
    }
    ~Messages()
    {
        mx_log_set_callback(mx_log_default_callback);
        mx_log_set_level(m_level);
    }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
    bool has(int level, const std::string &text) const
    {
        for (auto &m : all())
            if (m.first == level && m.second == text)
                return true;
        return false;
    }
    std::string dump() const
    {
        std::string d;
        for (auto &m : all())
            d += std::to_string(m.first) + ": " + m.second;
        return d;
    }

private:
    static std::vector<std::pair<int, std::string>> &all()
    {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    static void collect(void *, int level, const char *fmt, va_list vl)
    {
        char line[1024];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        all().emplace_back(level, line);
    }
    int m_level;
};

} // namespace pxrtest

#endif
