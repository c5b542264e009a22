// Pictures with canary bytes around every plane, seeded fills, and a log
// catcher for the scaler tests.
#ifndef TESTS_LIBPXSCALE_PXS_TEST_UTIL_H
#define TESTS_LIBPXSCALE_PXS_TEST_UTIL_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/pxscale.h"

namespace pxstest {

constexpr uint8_t kCanary = 0xA5;
constexpr int kGuard = 64;

// One picture: each plane in its own block with kGuard canary bytes before
// and after (or, for a source with tight_end, ending at the end of its block
// so that AddressSanitizer sees any read past it), line sizes rounded up to
// 16 plus an odd extra when asked.
struct Picture {
    int fmt = -1, w = 0, h = 0;
    uint8_t *data[4] = {};
    int linesize[4] = {};
    std::vector<uint8_t> mem[4];
    size_t plane_bytes[4] = {};
    bool tight = false;

    Picture(int f, int width, int height, int extra = 0, bool tight_end = false)
        : fmt(f), w(width), h(height), tight(tight_end)
    {
        int ls[4];
        mx_image_fill_linesizes(ls, f, w);
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(f);
        for (int p = 0; p < 4; p++) {
            if (!ls[p] && !(p == 1 && (d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL))))
                continue;
            const int lines = (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
            if (p == 1 && (d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL)) && !ls[p]) {
                linesize[p] = 4;
                plane_bytes[p] = 1024;
            } else {
                linesize[p] = ((ls[p] + 15) & ~15) + extra;
                plane_bytes[p] = size_t(linesize[p]) * size_t(lines);
            }
            mem[p].assign(plane_bytes[p] + (tight ? 1 : 2) * kGuard, kCanary);
            mem[p].shrink_to_fit();
            data[p] = mem[p].data() + kGuard;
        }
    }

    void fill(uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (int p = 0; p < 4; p++)
            for (size_t i = 0; i < plane_bytes[p]; i++)
                data[p][i] = uint8_t(rng());
    }

    bool canaries_intact() const
    {
        for (int p = 0; p < 4; p++) {
            if (mem[p].empty())
                continue;
            for (int i = 0; i < kGuard; i++)
                if (mem[p][size_t(i)] != kCanary || (!tight && mem[p][plane_bytes[p] + kGuard + size_t(i)] != kCanary))
                    return false;
        }
        return true;
    }

    const uint8_t *const *cdata() const { return data; }
};

// Collects what is logged at or above a level while alive.
class LogCatcher {
public:
    explicit LogCatcher(int level = MX_LOG_DEBUG)
    {
        s_text.clear();
        s_level = level;
        m_old = mx_log_get_level();
        mx_log_set_level(MX_LOG_DEBUG);
        mx_log_set_callback(callback);
    }
    ~LogCatcher()
    {
        mx_log_set_callback(mx_log_default_callback);
        mx_log_set_level(m_old);
    }
    const std::string &text() const { return s_text; }

private:
    static void callback(void *, int level, const char *fmt, va_list vl)
    {
        if (level > s_level)
            return;
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        s_text += buf;
    }
    static inline std::string s_text;
    static inline int s_level = MX_LOG_DEBUG;
    int m_old;
};

} // namespace pxstest

#endif
