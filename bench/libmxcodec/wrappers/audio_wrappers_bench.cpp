// The audio wrappers next to direct loops over the same libraries on the
// same 10 s of seeded signal: the wrapper's cost is what the loop lacks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

extern "C" {
#include <gsm.h>
#include <opencore-amrnb/interf_enc.h>
#include <speex/speex.h>
#include <vorbis/vorbisenc.h>
}

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/frame.h"
#include "libmxutil/samplefmt.h"

namespace {

std::vector<int16_t> signal(int channels, int rate, int seconds)
{
    std::vector<int16_t> s(static_cast<size_t>(rate) * seconds * channels);
    uint32_t state = 1;
    for (size_t i = 0; i < s.size(); i++) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i / channels) / rate;
        s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) + static_cast<int>(state >> 24) - 128);
    }
    return s;
}

// One whole encoding of s (f: the same samples as floats) through a wrapper,
// draining at the end; false when the encoder does not open.
bool wrapper_run(MxCodec *codec, int channels, int rate, int bit_rate, const std::vector<int16_t> &s,
                 const std::vector<float> &f)
{
    {
        MxCodecContext *ctx = mxcodec_alloc_context3(codec);
        ctx->channels = channels;
        ctx->sample_rate = rate;
        ctx->bit_rate = bit_rate;
        ctx->sample_fmt = codec->sample_fmts[0];
        ctx->time_base = MxRational{1, rate};
        if (mxcodec_open2(ctx, codec, nullptr) < 0) {
            mx_free(ctx);
            return false;
        }
        const bool flt = ctx->sample_fmt == MX_SAMPLE_FMT_FLT;
        const int n = ctx->frame_size;
        size_t bytes = 0;
        const int total = static_cast<int>(s.size() / channels);
        for (int pos = 0; pos + n <= total; pos += n) {
            MxFrame frame;
            mxcodec_get_frame_defaults(&frame);
            frame.data[0] = flt ? reinterpret_cast<uint8_t *>(const_cast<float *>(f.data()) + static_cast<size_t>(pos) * channels)
                                : reinterpret_cast<uint8_t *>(const_cast<int16_t *>(s.data()) +
                                                              static_cast<size_t>(pos) * channels);
            frame.linesize[0] = n * channels * (flt ? 4 : 2);
            frame.extended_data = frame.data;
            frame.nb_samples = n;
            frame.pts = pos;
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = nullptr;
            pkt.size = 0;
            int got = 0;
            mxcodec_encode_audio2(ctx, &pkt, &frame, &got);
            if (got)
                bytes += static_cast<size_t>(pkt.size);
            mx_free_packet(&pkt);
        }
        for (int got = 1; got && (codec->capabilities & MX_CODEC_CAP_DELAY);) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = nullptr;
            pkt.size = 0;
            got = 0;
            mxcodec_encode_audio2(ctx, &pkt, nullptr, &got);
            bytes += got ? static_cast<size_t>(pkt.size) : 0;
            mx_free_packet(&pkt);
        }
        benchmark::DoNotOptimize(bytes);
        mxcodec_close(ctx);
        mx_free(ctx);
    }
    return true;
}

struct WrapperInput {
    MxCodec *codec;
    std::vector<int16_t> s;
    std::vector<float> f;
    WrapperInput(const char *name, int channels, int rate) : s(signal(channels, rate, 10)), f(s.size())
    {
        mxcodec_register_all();
        codec = mxcodec_find_encoder_by_name(name);
        for (size_t i = 0; i < s.size(); i++)
            f[i] = s[i] / 32768.f;
    }
};

// Encodes the signal through a wrapper by name, draining at the end.
void wrapper_encode(benchmark::State &state, const char *name, int channels, int rate, int bit_rate)
{
    const WrapperInput in(name, channels, rate);
    for (auto _ : state) {
        if (!wrapper_run(in.codec, channels, rate, bit_rate, in.s, in.f)) {
            state.SkipWithError("open failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.s.size() * 2));
}

void BM_WrapperGsm(benchmark::State &st) { wrapper_encode(st, "libgsm", 1, 8000, 13000); }
void BM_WrapperAmrNb(benchmark::State &st) { wrapper_encode(st, "libopencore_amrnb", 1, 8000, 12200); }
void BM_WrapperSpeex(benchmark::State &st) { wrapper_encode(st, "libspeex", 1, 16000, 0); }
void BM_WrapperAac(benchmark::State &st) { wrapper_encode(st, "libvo_aacenc", 2, 44100, 128000); }
void BM_WrapperVorbis(benchmark::State &st) { wrapper_encode(st, "libvorbis", 2, 44100, 0); }

void direct_gsm(std::vector<int16_t> &s)
{
    gsm g = gsm_create();
    uint8_t out[33];
    for (size_t pos = 0; pos + 160 <= s.size(); pos += 160)
        gsm_encode(g, s.data() + pos, out);
    benchmark::DoNotOptimize(out);
    gsm_destroy(g);
}

void BM_DirectGsm(benchmark::State &state)
{
    std::vector<int16_t> s = signal(1, 8000, 10);
    for (auto _ : state)
        direct_gsm(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size() * 2));
}

void BM_DirectAmrNb(benchmark::State &state)
{
    const std::vector<int16_t> s = signal(1, 8000, 10);
    for (auto _ : state) {
        void *e = Encoder_Interface_init(0);
        uint8_t out[32];
        for (size_t pos = 0; pos + 160 <= s.size(); pos += 160)
            benchmark::DoNotOptimize(Encoder_Interface_Encode(e, MR122, s.data() + pos, out, 0));
        Encoder_Interface_exit(e);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size() * 2));
}

void BM_DirectSpeex(benchmark::State &state)
{
    std::vector<int16_t> s = signal(1, 16000, 10);
    for (auto _ : state) {
        void *e = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
        int q = 8, c = 3;
        speex_encoder_ctl(e, SPEEX_SET_QUALITY, &q);
        speex_encoder_ctl(e, SPEEX_SET_COMPLEXITY, &c);
        SpeexBits bits;
        speex_bits_init(&bits);
        char out[256];
        std::vector<int16_t> frame(320);
        for (size_t pos = 0; pos + 320 <= s.size(); pos += 320) {
            std::memcpy(frame.data(), s.data() + pos, 640);
            speex_encode_int(e, frame.data(), &bits);
            benchmark::DoNotOptimize(speex_bits_write(&bits, out, sizeof(out)));
            speex_bits_reset(&bits);
        }
        speex_bits_destroy(&bits);
        speex_encoder_destroy(e);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size() * 2));
}

void direct_vorbis(const std::vector<int16_t> &s)
{
    vorbis_info vi;
    vorbis_info_init(&vi);
    vorbis_encode_init_vbr(&vi, 2, 44100, 0.3f);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    size_t bytes = 0;
    auto drain = [&] {
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet op;
            while (vorbis_bitrate_flushpacket(&vd, &op) == 1)
                bytes += static_cast<size_t>(op.bytes);
        }
    };
    const size_t total = s.size() / 2;
    for (size_t pos = 0; pos + 64 <= total; pos += 64) {
        float **b = vorbis_analysis_buffer(&vd, 64);
        for (int i = 0; i < 64; i++) {
            b[0][i] = s[(pos + i) * 2] / 32768.f;
            b[1][i] = s[(pos + i) * 2 + 1] / 32768.f;
        }
        vorbis_analysis_wrote(&vd, 64);
        drain();
    }
    vorbis_analysis_wrote(&vd, 0);
    drain();
    benchmark::DoNotOptimize(bytes);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_info_clear(&vi);
}

void BM_DirectVorbis(benchmark::State &state)
{
    const std::vector<int16_t> s = signal(2, 44100, 10);
    for (auto _ : state)
        direct_vorbis(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size() * 2));
}

// The wrapper and the direct loop in turns, each timed in the thread's CPU
// time, so that the load of a shared machine falls on both alike: "wrapper/direct" is the
// ratio of their total times (1.02 = the wrapper takes 2 % longer).
template <typename Direct>
void pair(benchmark::State &state, const char *name, int channels, int rate, int bit_rate, Direct direct)
{
    WrapperInput in(name, channels, rate);
    std::vector<int16_t> s = in.s;
    double wrapper_s = 0, direct_s = 0;
    auto cpu_now = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    bool wrapper_first = true;
    for (auto _ : state) {
        wrapper_first = !wrapper_first;
        for (int turn = 0; turn < 2; turn++) {
            const double t0 = cpu_now();
            if ((turn == 0) == wrapper_first) {
                if (!wrapper_run(in.codec, channels, rate, bit_rate, in.s, in.f)) {
                    state.SkipWithError("open failed");
                    return;
                }
                wrapper_s += cpu_now() - t0;
            } else {
                direct(s);
                direct_s += cpu_now() - t0;
            }
        }
    }
    state.counters["wrapper/direct"] = direct_s > 0 ? wrapper_s / direct_s : 0;
}

void BM_PairGsm(benchmark::State &st) { pair(st, "libgsm", 1, 8000, 13000, direct_gsm); }
void BM_PairVorbis(benchmark::State &st)
{
    pair(st, "libvorbis", 2, 44100, 0, [](const std::vector<int16_t> &s) { direct_vorbis(s); });
}

BENCHMARK(BM_WrapperGsm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectGsm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperAmrNb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectAmrNb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperSpeex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSpeex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperVorbis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectVorbis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperAac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairGsm)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PairVorbis)->Unit(benchmark::kMillisecond)->MinTime(10);

} // namespace
