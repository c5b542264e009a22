// read_packets FILE: opens an input as the tool does (probe and stream
// analysis), reads every packet with mx_read_frame and throws it away, then
// prints the packet count and their bytes; the bare demuxing speed for the
// whole-command benchmarks.

#include <cinttypes>
#include <cstdio>

#include "libmxcodec/mxcodec.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxutil/error.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    mxcodec_register_all();
    mx_register_all();
    MxFormatContext *s = nullptr;
    if (mxformat_open_input(&s, argv[1], nullptr, nullptr) < 0 || mxformat_find_stream_info(s, nullptr) < 0) {
        std::fprintf(stderr, "read_packets: cannot open %s\n", argv[1]);
        return 1;
    }
    int64_t packets = 0, bytes = 0;
    MxPacket pkt;
    int ret = 0;
    while ((ret = mx_read_frame(s, &pkt)) >= 0) {
        packets++;
        bytes += pkt.size;
        mx_free_packet(&pkt);
    }
    mxformat_close_input(&s);
    std::printf("%" PRId64 " packets, %" PRId64 " bytes\n", packets, bytes);
    return ret == MXERROR_EOF ? 0 : 1;
}
