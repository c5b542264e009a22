// AVI resynchronisation: reading a file whose movie list is followed by a
// stretch of zeros (as left by a recorder that died), so that the chunk scan
// runs over all of them before it finds the index or gives up.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxformat/mxio.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

// A 50-packet PCM AVI with `zeros` zero bytes between "movi" and "idx1", in
// /tmp (sparse: the gap is a hole), removed by the caller.
std::string make_file(int64_t zeros)
{
    char tmpl[] = "/tmp/kv_avi_resync_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return {};
    close(fd);
    const std::string path = tmpl;
    mx_register_all();
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, "avi", path.c_str()) < 0)
        return {};
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
    st->codec->sample_rate = 8000;
    st->codec->channels = 1;
    st->codec->block_align = 2;
    st->codec->bit_rate = 128000;
    if (mxio_open(&s->pb, path.c_str(), MXIO_FLAG_WRITE) == 0 && mxformat_write_header(s, nullptr) == 0) {
        for (int i = 0; i < 50; i++) {
            MxPacket pkt;
            mx_new_packet(&pkt, 320);
            pkt.pts = pkt.dts = i * 160;
            pkt.flags = MX_PKT_FLAG_KEY;
            mx_interleaved_write_frame(s, &pkt);
        }
        mx_write_trailer(s);
    }
    mxio_close(s->pb);
    s->pb = nullptr;
    mxformat_free_context(s);

    std::vector<uint8_t> file;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            file.insert(file.end(), buf, buf + n);
        std::fclose(f);
    }
    size_t idx1 = file.size();
    for (size_t i = 0; i + 4 <= file.size(); i++)
        if (!std::memcmp(&file[i], "idx1", 4))
            idx1 = i;
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, idx1, f);
        fseeko(f, static_cast<off_t>(idx1 + static_cast<size_t>(zeros)), SEEK_SET);
        std::fwrite(file.data() + idx1, 1, file.size() - idx1, f);
        std::fclose(f);
    }
    return path;
}

void BM_AviResyncOverZeros(benchmark::State &state)
{
    mx_log_set_level(MX_LOG_QUIET);
    const int64_t zeros = state.range(0) << 20;
    const std::string path = make_file(zeros);
    if (path.empty()) {
        state.SkipWithError("cannot make the file");
        return;
    }
    for (auto _ : state) {
        MxFormatContext *s = nullptr;
        if (mxformat_open_input(&s, path.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            break;
        }
        MxPacket pkt{};
        while (mx_read_frame(s, &pkt) >= 0)
            mx_free_packet(&pkt);
        mxformat_close_input(&s);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * zeros);
}
BENCHMARK(BM_AviResyncOverZeros)->Arg(1)->Arg(16)->ArgNames({"MiB"})->Unit(benchmark::kMillisecond);

} // namespace
