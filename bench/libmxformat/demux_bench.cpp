// Demuxing core: packets through mx_read_frame with timestamp filling (with
// and without generated pts), and the ID3v2 reader on a tag of text frames.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

// Times two readers over data built in memory: mx_read_frame pulling packets from a synthetic
// demuxer, and kv_id3v2_read parsing a tag assembled byte by byte. The packet benchmark rewinds
// g_next, opens kBenchDemuxer, whose header callback adds a video and an audio stream, and drains
// it until the packet callback reports end of file. The ID3v2 benchmark builds its tag once, then
// wraps a fresh copy in an I/O context on each iteration.
constexpr int kPackets = 4096;
// Lives outside the format context, so opening the input again does not rewind it; the benchmark
// must zero it before each open.
int g_next = 0;

int bench_read_header(MxFormatContext *s)
{
    for (int i = 0; i < 2; i++) {
        MxStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        st->codec->codec_type = i ? MXMEDIA_TYPE_AUDIO : MXMEDIA_TYPE_VIDEO;
        st->codec->has_b_frames = i ? 0 : 2;
        // Ticks of 1/90000 s, so the 3600 ticks between packets of one stream are 40 ms.
        mx_set_pts_info(st, 33, 1, 90000);
    }
    return 0;
}

// Video packets carry a dts only, audio packets both times.
int bench_read_packet(MxFormatContext *, MxPacket *pkt)
{
    if (g_next >= kPackets)
        return MXERROR_EOF;
    const int ret = mx_new_packet(pkt, 64);
    if (ret < 0)
        return ret;
    // Even indexes are video and odd ones audio, and the integer division gives both halves of a
    // pair one dts: packets 6 and 7 both get 3 * 3600 = 10800.
    const int i = g_next++;
    pkt->stream_index = i & 1;
    pkt->dts = (i / 2) * 3600;
    if (pkt->stream_index)
        pkt->pts = pkt->dts;
    pkt->duration = 3600;
    return 0;
}

constinit const MxInputFormat kBenchDemuxer = {
    .name = "bench",
    .flags = MXFMT_NOFILE,
    .read_header = bench_read_header,
    .read_packet = bench_read_packet,
};

void BM_ReadFrame(benchmark::State &state)
{
    mx_log_set_level(MX_LOG_QUIET);
    for (auto _ : state) {
        g_next = 0;
        MxFormatContext *s = nullptr;
        MxDictionary *opts = nullptr;
        if (state.range(0))
            mx_dict_set(&opts, "fflags", "genpts", 0);
        if (mxformat_open_input(&s, "", &kBenchDemuxer, &opts) < 0) {
            state.SkipWithError("open failed");
            break;
        }
        mx_dict_free(&opts);
        MxPacket pkt{};
        while (mx_read_frame(s, &pkt) >= 0) {
            benchmark::DoNotOptimize(pkt.pts);
            mx_free_packet(&pkt);
        }
        mxformat_close_input(&s);
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(1)->ArgNames({"genpts"});

std::vector<uint8_t> make_tag(int frames)
{
    std::vector<uint8_t> body;
    for (int i = 0; i < frames; i++) {
        const char id[5] = {'T', 'X', 'X', 'X', 0};
        char text[40];
        // Each %c with 0 emits a real NUL, so the length has to come from the return value and not
        // from strlen. For i = 255 it is 1 + 6 + 1 + 16 = 24, which fits the single size byte
        // filled below.
        const int n = std::snprintf(text, sizeof(text), "%ckey%d%cvalue number %d", 0, i, 0, i);
        body.insert(body.end(), id, id + 4);
        const uint8_t size[6] = {0, 0, 0, static_cast<uint8_t>(n), 0, 0};
        body.insert(body.end(), size, size + 6);
        body.insert(body.end(), text, text + n);
    }
    // The tag size is stored seven bits per byte and leaves out the 10-byte header. Sixteen frames
    // give 10 * 30 + 6 * 32 = 492 bytes, stored as 0, 0, 3, 108.
    const auto len = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, static_cast<uint8_t>(len >> 21 & 0x7F),
                                static_cast<uint8_t>(len >> 14 & 0x7F), static_cast<uint8_t>(len >> 7 & 0x7F),
                                static_cast<uint8_t>(len & 0x7F)};
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

void BM_Id3v2Read(benchmark::State &state)
{
    const std::vector<uint8_t> tag = make_tag(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto *buf = static_cast<unsigned char *>(mx_malloc(tag.size()));
        std::memcpy(buf, tag.data(), tag.size());
        MxIOContext *pb = mxio_alloc_context(buf, static_cast<int>(tag.size()), 0, nullptr, nullptr, nullptr, nullptr);
        MxFormatContext *s = mxformat_alloc_context();
        s->pb = pb;
        kv_id3v2_read(s, ID3v2_DEFAULT_MAGIC, nullptr);
        benchmark::DoNotOptimize(s->metadata);
        // Detached first, so that the I/O context is released only by the two calls below, buffer
        // before owner.
        s->pb = nullptr;
        mxformat_free_context(s);
        mx_free(pb->buffer);
        mx_free(pb);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tag.size()));
}
BENCHMARK(BM_Id3v2Read)->Arg(16)->Arg(256);

} // namespace
