// Copying a 1920x1080 yuv420p picture with mx_image_copy, next to one memcpy
// of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Picture {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    int size = 0;
    Picture(int width, int align)
    {
        size = mx_image_alloc(data, linesize, width, kHeight, MX_PIX_FMT_YUV420P, align);
        if (size > 0)
            std::memset(data[0], 0x33, static_cast<size_t>(size));
    }
    ~Picture() { mx_freep(&data[0]); }
};

void BM_Memcpy(benchmark::State &state)
{
    Picture src(kWidth, 32), dst(kWidth, 32);
    for (auto _ : state) {
        std::memcpy(dst.data[0], src.data[0], static_cast<size_t>(src.size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size);
}
BENCHMARK(BM_Memcpy);

void copy_into(benchmark::State &state, int dst_width)
{
    Picture src(kWidth, 32), dst(dst_width, 32);
    for (auto _ : state) {
        mx_image_copy(dst.data, dst.linesize, const_cast<const uint8_t **>(src.data), src.linesize,
                      MX_PIX_FMT_YUV420P, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size);
}

// Same line sizes on both sides: each plane is one block.
void BM_ImageCopy(benchmark::State &state)
{
    copy_into(state, kWidth);
}
BENCHMARK(BM_ImageCopy);

// Destination lines padded to 2048 bytes: one copy per line.
void BM_ImageCopyStrided(benchmark::State &state)
{
    copy_into(state, 2048);
}
BENCHMARK(BM_ImageCopyStrided);

} // namespace
