// Matroska demuxer: reading every packet of files held in memory (many
// small laced audio frames, large video frames), and the lace table reader.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/matroska/ebml_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "tests/libmxformat/matroska/ebml_writer.h"

namespace {

namespace eb = kvtest::ebml;
using Bytes = std::vector<uint8_t>;

// frames frames of frame_size bytes, laces per block, one cluster per 64
// blocks.
Bytes make_file(int frames, size_t frame_size, int laces)
{
    Bytes body = eb::cat({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", eb::audio(48000, 2))})});
    std::vector<Bytes> blocks;
    int16_t t = 0;
    for (int f = 0; f < frames; f += laces) {
        // The last block takes what is left: 10 frames at 8 per block give blocks of 8 and 2. The
        // fill byte is the frame index modulo 256.
        std::vector<Bytes> l(static_cast<size_t>(std::min(laces, frames - f)), Bytes(frame_size, static_cast<uint8_t>(f)));
        blocks.push_back(laces > 1 ? eb::xiph_laced_block(1, t, l) : eb::simple_block(1, t, l[0]));
        // Counts blocks, not frames, and restarts with each cluster, so it stays within 0 to 64
        // and cannot overflow the 16-bit type.
        t = static_cast<int16_t>(t + 1);
        // The second condition flushes a partly filled cluster after the last block. 160000 frames
        // at 8 per block are 20000 blocks, which make 312 full clusters and one of 32.
        if (blocks.size() == 64 || f + laces >= frames) {
            // The cluster time is the index of the first frame in its last block, so it rises from
            // cluster to cluster: 504, then 1016, with 8 laces.
            Bytes cl = eb::uint_element(0xE7, static_cast<uint64_t>(f));
            for (const Bytes &b : blocks)
                cl.insert(cl.end(), b.begin(), b.end());
            const Bytes c = eb::element(0x1F43B675, cl);
            body.insert(body.end(), c.begin(), c.end());
            blocks.clear();
            t = 0;
        }
    }
    return eb::cat({eb::header(), eb::element(0x18538067, body)});
}

// Read cursor over bytes it does not own, so the vector must outlive the I/O context. pos never
// passes the end of the data, which keeps the unsigned subtraction in read_cb from wrapping.
struct Source {
    const Bytes *data;
    size_t pos;
};

// Hands out at most what remains: with 100 bytes left, a request for 32768 returns 100 and the
// next one returns MXERROR_EOF rather than 0.
int read_cb(void *opaque, uint8_t *buf, int size)
{
    auto *s = static_cast<Source *>(opaque);
    const size_t n = std::min(static_cast<size_t>(size), s->data->size() - s->pos);
    if (!n)
        return MXERROR_EOF;
    std::memcpy(buf, s->data->data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

// A size query answers without moving the cursor. The other modes are reduced to an absolute
// offset, and one outside the data fails with pos unchanged. An offset equal to the size is
// accepted, and the next read then reports end of file.
int64_t seek_cb(void *opaque, int64_t offset, int whence)
{
    auto *s = static_cast<Source *>(opaque);
    if (whence == MXSEEK_SIZE)
        return static_cast<int64_t>(s->data->size());
    if (whence == SEEK_CUR)
        offset += static_cast<int64_t>(s->pos);
    else if (whence == SEEK_END)
        offset += static_cast<int64_t>(s->data->size());
    if (offset < 0 || offset > static_cast<int64_t>(s->data->size()))
        return MXERROR(EINVAL);
    s->pos = static_cast<size_t>(offset);
    return offset;
}

// Calls the demuxer's read_packet directly and not mx_read_frame, so the generic layer above it
// stays out of the packet loop. Opening and closing the input are inside the timed region.
void read_all(benchmark::State &state, const Bytes &file)
{
    mx_register_all();
    mx_log_set_level(MX_LOG_QUIET);
    const MxInputFormat *fmt = mx_find_input_format("matroska");
    int64_t packets = 0;
    for (auto _ : state) {
        Source src{&file, 0};
        auto *buf = static_cast<unsigned char *>(mx_malloc(32768));
        MxIOContext *io = mxio_alloc_context(buf, 32768, 0, &src, read_cb, nullptr, seek_cb);
        MxFormatContext *s = mxformat_alloc_context();
        s->pb = io;
        if (mxformat_open_input(&s, "", fmt, nullptr) == 0) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            while (s->iformat->read_packet(s, &pkt) >= 0) {
                packets++;
                mx_free_packet(&pkt);
            }
            mxformat_close_input(&s);
        }
        // Freed through io->buffer, the pointer the context holds now, and before io itself, which
        // is needed to reach it.
        mx_free(io->buffer);
        mx_free(io);
    }
    state.SetItemsProcessed(packets);
    // Counts the whole file, so container overhead is part of the byte rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

// 160 000 audio frames of 300 bytes, 8 per Xiph-laced block.
void BM_MatroskaLacedAudio(benchmark::State &state)
{
    // Static, so the file is built once even when the framework calls this function again with
    // more iterations.
    static const Bytes file = make_file(160000, 300, 8);
    read_all(state, file);
}
BENCHMARK(BM_MatroskaLacedAudio)->Unit(benchmark::kMillisecond);

// 2 000 frames of 64 KiB, one per SimpleBlock.
void BM_MatroskaLargeFrames(benchmark::State &state)
{
    static const Bytes file = make_file(2000, 65536, 1);
    read_all(state, file);
}
BENCHMARK(BM_MatroskaLargeFrames)->Unit(benchmark::kMillisecond);

// The lace table of a block of 256 EBML-laced frames.
void BM_EbmlLaceSizes(benchmark::State &state)
{
    Bytes table{255, 0x81, 0x2C};
    for (int i = 0; i < 253; i++)
        table.push_back(static_cast<uint8_t>(i & 1 ? 0xC0 : 0xBE));
    table.resize(table.size() + 256 * 300, 0);
    // Declared outside the loop, so each pass fills the same object and its construction is not
    // timed.
    kv::ebml::Laces laces;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kv::ebml::read_lace_sizes(table, 3, &laces));
        benchmark::DoNotOptimize(laces.sizes[255]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_EbmlLaceSizes);

} // namespace
