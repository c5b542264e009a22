// The interleaving writer: packets of a video and an audio stream through
// mx_interleaved_write_frame into a muxer that drops them, in order and with
// the audio arriving one second late (so insertion has to walk the queue).
#include <benchmark/benchmark.h>

#include "libmxcodec/codec.h"
#include "libmxformat/context.h"
#include "libmxformat/mux.h"

namespace {

int drop_packet(MxFormatContext *, MxPacket *) { return 0; }

const MxOutputFormat kSink = [] {
    MxOutputFormat f{};
    f.name = "sink";
    f.flags = MXFMT_NOFILE;
    f.write_packet = drop_packet;
    return f;
}();

MxFormatContext *open_sink()
{
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, &kSink, nullptr, "sink:") < 0)
        return nullptr;
    MxStream *v = mxformat_new_stream(s, nullptr);
    v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    v->codec->width = 64;
    v->codec->height = 64;
    v->codec->time_base = {1, 25};
    v->time_base = {1, 1000};
    MxStream *a = mxformat_new_stream(s, nullptr);
    a->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    a->codec->sample_rate = 48000;
    a->codec->channels = 2;
    a->time_base = {1, 48000};
    if (mxformat_write_header(s, nullptr) < 0) {
        mxformat_free_context(s);
        return nullptr;
    }
    return s;
}

int send(MxFormatContext *s, int stream, int64_t ts)
{
    MxPacket pkt;
    if (mx_new_packet(&pkt, 64) < 0)
        return -1;
    pkt.stream_index = stream;
    pkt.pts = pkt.dts = ts;
    int ret = mx_interleaved_write_frame(s, &pkt);
    mx_free_packet(&pkt);
    return ret;
}

// state.range(0): how many audio packets (1024 samples) the audio lags.
void BM_Interleave(benchmark::State &state)
{
    const int64_t lag = state.range(0);
    int64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MxFormatContext *s = open_sink();
        state.ResumeTiming();
        // 40 ms video frames against 21.3 ms audio frames.
        for (int64_t i = 0; i < 1000; i++) {
            send(s, 0, i * 40);
            for (int k = 0; k < 2; k++) {
                const int64_t n = i * 2 + k - lag;
                if (n >= 0)
                    send(s, 1, n * 1024); // 48 kHz samples: about 21 ms apart
            }
        }
        mx_write_trailer(s);
        packets += 3000;
        state.PauseTiming();
        mxformat_free_context(s);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_Interleave)->Arg(0)->Arg(47);

} // namespace
