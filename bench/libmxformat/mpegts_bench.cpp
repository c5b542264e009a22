// The transport stream muxer: H.264-sized video packets and MP2 frames
// (grouped into PES) through mx_write_frame into a byte sink, in variable
// rate and at a constant 20 Mb/s. Bytes processed are the payload bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mux.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

// Times the muxing of 250 video frames, with the audio frames that fall due beside them, into a
// callback that only adds up sizes. Each iteration creates a context with two streams, attaches a
// write-only I/O context, writes header, packets and trailer, and frees it all. The callback
// reaches the benchmark's output counter through opaque and returns size to report full
// acceptance, while payload counts the bytes put in. Streams and I/O must be set up before the
// header is written.
int discard(void *opaque, const uint8_t *, int size)
{
    *static_cast<int64_t *>(opaque) += size;
    return size;
}

// state.range(0): muxrate in bits per second (1: variable rate).
void BM_MpegTsMux(benchmark::State &state)
{
    mx_register_all();
    mx_log_set_level(MX_LOG_ERROR);
    constexpr int kVideoSize = 20000, kAudioSize = 576, kFrames = 250;
    std::vector<uint8_t> video(kVideoSize, 0x5A);
    // Annex B data: a start code with an access unit delimiter (type 9), then a start code with an
    // IDR slice byte (0x65, type 5). The 0x5A filler after it can form no further start code.
    const uint8_t start[] = {0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x65};
    std::memcpy(video.data(), start, sizeof(start));
    std::vector<uint8_t> audio(kAudioSize, 0x33);
    audio[0] = 0xFF;
    audio[1] = 0xFD;
    int64_t written = 0, payload = 0;
    for (auto _ : state) {
        MxFormatContext *s = nullptr;
        mxformat_alloc_output_context2(&s, nullptr, "mpegts", "bench.ts");
        s->max_delay = 700000;
        MxStream *v = mxformat_new_stream(s, nullptr);
        v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        v->codec->codec_id = MX_CODEC_ID_H264;
        v->codec->width = 1280;
        v->codec->height = 720;
        v->codec->time_base = {1, 25};
        MxStream *a = mxformat_new_stream(s, nullptr);
        a->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        a->codec->codec_id = MX_CODEC_ID_MP2;
        a->codec->sample_rate = 48000;
        a->codec->channels = 2;
        // 1152 samples at 48 kHz last 24 ms, which is the 2160-tick step of audio_pts at 90 kHz.
        a->codec->frame_size = 1152;
        auto *buf = static_cast<unsigned char *>(mx_malloc(32768));
        s->pb = mxio_alloc_context(buf, 32768, 1, &written, nullptr, discard, nullptr);
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, "muxrate", std::to_string(state.range(0)).c_str(), 0);
        if (mxformat_write_header(s, &opts) < 0) {
            state.SkipWithError("header");
            break;
        }
        mx_dict_free(&opts);
        int64_t audio_pts = 0;
        for (int i = 0; i < kFrames; i++) {
            MxPacket pkt;
            mx_new_packet(&pkt, kVideoSize);
            std::memcpy(pkt.data, video.data(), kVideoSize);
            pkt.stream_index = 0;
            pkt.pts = pkt.dts = i * 3600;
            // One key frame per 25 frames of 3600 ticks, that is one per second and ten per run.
            pkt.flags = i % 25 == 0 ? MX_PKT_FLAG_KEY : 0;
            mx_write_frame(s, &pkt);
            mx_free_packet(&pkt);
            payload += kVideoSize;
            // Sends the audio that starts before the end of video frame i. The frames get 2, 2 and
            // 1 audio packets in turn, since 3 * 3600 = 5 * 2160, so the two streams never drift
            // apart.
            for (; audio_pts < (i + 1) * 3600; audio_pts += 2160) {
                mx_new_packet(&pkt, kAudioSize);
                std::memcpy(pkt.data, audio.data(), kAudioSize);
                pkt.stream_index = 1;
                pkt.pts = pkt.dts = audio_pts;
                pkt.flags = MX_PKT_FLAG_KEY;
                mx_write_frame(s, &pkt);
                mx_free_packet(&pkt);
                payload += kAudioSize;
            }
        }
        mx_write_trailer(s);
        // Must come after the trailer, which still writes through pb.
        mx_free(s->pb->buffer);
        mx_free(s->pb);
        s->pb = nullptr;
        mxformat_free_context(s);
    }
    // payload already sums over the iterations, so it is not multiplied here. written is averaged
    // per iteration below, giving the output size of one run.
    state.SetBytesProcessed(payload);
    state.counters["out_bytes"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MpegTsMux)->Arg(1)->Arg(20000000)->Unit(benchmark::kMillisecond);

} // namespace
