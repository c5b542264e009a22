// The reference conversion of the transcoding cases: packed samples from
// standard input through libpxresample alone, in blocks of the given size
// as a demuxer would hand them over, then drained, to standard output.
//
//     pxr_reference IN_LAYOUT IN_FMT IN_RATE OUT_LAYOUT OUT_FMT OUT_RATE BLOCK
//
// Layouts are numbers (0x3), formats names ("s16", "flt").
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libpxresample/pxresample.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/samplefmt.h"

int main(int argc, char **argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: pxr_reference IN_LAYOUT IN_FMT IN_RATE OUT_LAYOUT OUT_FMT OUT_RATE BLOCK\n");
        return 2;
    }
    const int64_t in_layout = std::strtoll(argv[1], nullptr, 0), out_layout = std::strtoll(argv[4], nullptr, 0);
    const auto in_fmt = static_cast<MxSampleFormat>(mx_get_sample_fmt(argv[2]));
    const auto out_fmt = static_cast<MxSampleFormat>(mx_get_sample_fmt(argv[5]));
    const int in_rate = std::atoi(argv[3]), out_rate = std::atoi(argv[6]), block = std::atoi(argv[7]);
    if (in_fmt == MX_SAMPLE_FMT_NONE || out_fmt == MX_SAMPLE_FMT_NONE || in_rate <= 0 || out_rate <= 0 || block <= 0)
        return 2;
    const int in_bps = mx_get_bytes_per_sample(in_fmt) * mx_get_channel_layout_nb_channels(in_layout);
    const int out_bps = mx_get_bytes_per_sample(out_fmt) * mx_get_channel_layout_nb_channels(out_layout);

    PXResampler *pxr = pxr_alloc_set_opts(nullptr, out_layout, out_fmt, out_rate, in_layout, in_fmt, in_rate, 0,
                                          nullptr);
    if (!pxr || pxr_init(pxr) < 0) {
        std::fprintf(stderr, "cannot set up the resampler\n");
        return 1;
    }
    std::vector<uint8_t> in(static_cast<size_t>(block) * in_bps);
    const int out_room = static_cast<int>(static_cast<int64_t>(block) * out_rate / in_rate) + 256;
    std::vector<uint8_t> out(static_cast<size_t>(out_room) * out_bps);
    for (;;) {
        size_t got = std::fread(in.data(), 1, in.size(), stdin);
        const int n_in = static_cast<int>(got / in_bps);
        const uint8_t *in_planes[1] = { in.data() };
        uint8_t *out_planes[1] = { out.data() };
        int n_out = pxr_convert(pxr, out_planes, out_room, n_in ? in_planes : nullptr, n_in);
        if (n_out < 0)
            return 1;
        std::fwrite(out.data(), 1, static_cast<size_t>(n_out) * out_bps, stdout);
        if (!n_in && !n_out)
            break;
    }
    pxr_free(&pxr);
    return 0;
}
