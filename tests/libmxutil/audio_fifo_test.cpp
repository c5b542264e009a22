#include "libmxutil/audio_fifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/samplefmt.h"

namespace {

struct AudioFifoDeleter {
    void operator()(MxAudioFifo *af) const { mx_audio_fifo_free(af); }
};
using AudioFifoPtr = std::unique_ptr<MxAudioFifo, AudioFifoDeleter>;

// Planes of test samples: byte j of plane p holds a value that names both,
// so that a sample landing in the wrong plane or place shows.
struct Planes {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<void *> ptrs;

    Planes(int nb_planes, int plane_bytes, int seed)
    {
        for (int p = 0; p < nb_planes; p++) {
            std::vector<uint8_t> plane(static_cast<size_t>(plane_bytes));
            for (int j = 0; j < plane_bytes; j++)
                plane[static_cast<size_t>(j)] = static_cast<uint8_t>(seed + 37 * p + j);
            bytes.push_back(std::move(plane));
        }
        for (auto &plane : bytes)
            ptrs.push_back(plane.data());
    }
    void **data() { return ptrs.data(); }
};

struct Layout {
    int sample_fmt;
    int channels;
    int nb_buffers;
    int sample_size;
};

class AudioFifoLayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(AudioFifoLayoutTest, KeepsSamplesInOrderWhileGrowingAndWrapping)
{
    const Layout l = GetParam();
    AudioFifoPtr af(mx_audio_fifo_alloc(l.sample_fmt, l.channels, 4));
    ASSERT_NE(af, nullptr);
    EXPECT_EQ(af->nb_buffers, l.nb_buffers);
    EXPECT_EQ(af->sample_size, l.sample_size);
    EXPECT_EQ(mx_audio_fifo_space(af.get()), 4);

    Planes first(l.nb_buffers, 3 * l.sample_size, 1);
    ASSERT_EQ(mx_audio_fifo_write(af.get(), first.data(), 3), 3);
    Planes head(l.nb_buffers, 2 * l.sample_size, 0);
    ASSERT_EQ(mx_audio_fifo_read(af.get(), head.data(), 2), 2);
    for (int p = 0; p < l.nb_buffers; p++)
        EXPECT_EQ(0, std::memcmp(head.bytes[p].data(), first.bytes[p].data(), 2 * l.sample_size)) << p;

    // 1 stored + 10 new > 4 allocated: the capacity becomes 2 * 11.
    Planes second(l.nb_buffers, 10 * l.sample_size, 101);
    ASSERT_EQ(mx_audio_fifo_write(af.get(), second.data(), 10), 10);
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 11);
    EXPECT_EQ(af->allocated_samples, 22);
    EXPECT_EQ(mx_audio_fifo_space(af.get()), 11);

    Planes all(l.nb_buffers, 11 * l.sample_size, 0);
    ASSERT_EQ(mx_audio_fifo_read(af.get(), all.data(), 50), 11); // limited to what is stored
    for (int p = 0; p < l.nb_buffers; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(0, std::memcmp(all.bytes[p].data(), first.bytes[p].data() + 2 * l.sample_size, l.sample_size));
        EXPECT_EQ(0, std::memcmp(all.bytes[p].data() + l.sample_size, second.bytes[p].data(),
                                 10 * l.sample_size));
    }
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 0);
    EXPECT_EQ(mx_audio_fifo_read(af.get(), all.data(), 5), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioFifoLayoutTest,
                         ::testing::Values(Layout{MX_SAMPLE_FMT_S16, 2, 1, 4}, Layout{MX_SAMPLE_FMT_U8, 1, 1, 1},
                                           Layout{MX_SAMPLE_FMT_DBL, 6, 1, 48}, Layout{MX_SAMPLE_FMT_FLTP, 3, 3, 4},
                                           Layout{MX_SAMPLE_FMT_S16P, 1, 1, 2}));

TEST(AudioFifoTest, RejectsInvalidAllocations)
{
    struct Case {
        int sample_fmt, channels, nb_samples;
    };
    for (const Case &c : {Case{MX_SAMPLE_FMT_S16, 0, 16}, Case{MX_SAMPLE_FMT_S16, -2, 16},
                          Case{MX_SAMPLE_FMT_S16, 2, 0}, Case{MX_SAMPLE_FMT_S16, 2, -1},
                          Case{MX_SAMPLE_FMT_NONE, 2, 16}, Case{MX_SAMPLE_FMT_NB, 2, 16}}) {
        SCOPED_TRACE(testing::Message() << c.sample_fmt << " " << c.channels << " " << c.nb_samples);
        EXPECT_EQ(mx_audio_fifo_alloc(c.sample_fmt, c.channels, c.nb_samples), nullptr);
    }
}

TEST(AudioFifoTest, RejectsBadCountsAndMissingPlanes)
{
    AudioFifoPtr af(mx_audio_fifo_alloc(MX_SAMPLE_FMT_S16P, 2, 8));
    ASSERT_NE(af, nullptr);
    Planes planes(2, 16, 0);
    void *one_missing[2] = {planes.ptrs[0], nullptr};
    EXPECT_EQ(mx_audio_fifo_write(af.get(), planes.data(), -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_write(af.get(), nullptr, 4), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_write(af.get(), one_missing, 4), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 0);

    ASSERT_EQ(mx_audio_fifo_write(af.get(), planes.data(), 4), 4);
    EXPECT_EQ(mx_audio_fifo_read(af.get(), planes.data(), -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_read(af.get(), one_missing, 4), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_drain(af.get(), -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_realloc(af.get(), -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 4);
}

TEST(AudioFifoTest, RefusesCapacitiesBeyondTheLimits)
{
    AudioFifoPtr af(mx_audio_fifo_alloc(MX_SAMPLE_FMT_DBL, 8, 16));
    ASSERT_NE(af, nullptr);
    Planes planes(1, 64, 0);
    // More than 1073741823 samples in total.
    EXPECT_EQ(mx_audio_fifo_write(af.get(), planes.data(), 1073741824), MXERROR(EINVAL));
    // Within the sample limit, but 2 * n samples of 64 bytes leave the int range.
    EXPECT_EQ(mx_audio_fifo_write(af.get(), planes.data(), 20000000), MXERROR(EINVAL));
    EXPECT_EQ(mx_audio_fifo_realloc(af.get(), 40000000), MXERROR(EINVAL));
    EXPECT_EQ(af->allocated_samples, 16);
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 0);
}

TEST(AudioFifoTest, DrainResetAndRealloc)
{
    AudioFifoPtr af(mx_audio_fifo_alloc(MX_SAMPLE_FMT_S32, 2, 8));
    ASSERT_NE(af, nullptr);
    Planes planes(1, 6 * 8, 3);
    ASSERT_EQ(mx_audio_fifo_write(af.get(), planes.data(), 6), 6);
    EXPECT_EQ(mx_audio_fifo_drain(af.get(), 2), 0);
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 4);
    Planes out(1, 8, 0);
    ASSERT_EQ(mx_audio_fifo_read(af.get(), out.data(), 1), 1);
    EXPECT_EQ(0, std::memcmp(out.bytes[0].data(), planes.bytes[0].data() + 2 * 8, 8));

    EXPECT_EQ(mx_audio_fifo_drain(af.get(), 100), 0);
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 0);

    ASSERT_EQ(mx_audio_fifo_realloc(af.get(), 64), 0);
    EXPECT_EQ(mx_audio_fifo_space(af.get()), 64);
    ASSERT_EQ(mx_audio_fifo_realloc(af.get(), 10), 0);
    EXPECT_EQ(af->allocated_samples, 64);

    ASSERT_EQ(mx_audio_fifo_write(af.get(), planes.data(), 6), 6);
    mx_audio_fifo_reset(af.get());
    EXPECT_EQ(mx_audio_fifo_size(af.get()), 0);
    EXPECT_EQ(mx_audio_fifo_space(af.get()), 64);
    EXPECT_EQ(mx_fifo_size(af->buf[0]), 0);
    mx_audio_fifo_free(nullptr);
}

} // namespace
