/*
 * Runs audio codecs of the library on generated sound and helps tests judge the result. Samples
 * from make_signal() go through encode(), payloads() strips the packets to plain bytes, and
 * decode() turns those back into samples for snr_db() or max_abs_diff(). Codec failures come back
 * in the ret member of the result, next to whatever was produced before them. For comparison with
 * outside programs, WAV files are written and read, Ogg files are split into packets, and shell
 * commands are run with their output captured.
 */
#include "audio_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <ogg/ogg.h>
}

#include "libmxcodec/mxpacket.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace kvaudio {

// Gives interleaved samples: two sines per channel under a slow envelope, plus a little noise. The
// noise comes from integer arithmetic that wraps at 32 bits, so a seed gives the same noise each
// time.
Samples make_signal(int channels, int rate, int nb_samples, uint32_t seed, double amplitude)
{
    Samples s(static_cast<size_t>(nb_samples) * channels);
    uint32_t state = seed * 2654435761u + 12345u;
    for (int i = 0; i < nb_samples; i++) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; c++) {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in 0 to just below 1, which makes the noise at
            // most 0.01 either way.
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
            // Each channel has its own frequencies, 220 and 1333 Hz for the first and 440 and 1430
            // Hz for the second, so swapped channels do not compare as equal.
            const double f1 = 220.0 * (c + 1), f2 = 1333.0 + 97.0 * c;
            const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.5 * t);
            const double v = amplitude * env * (0.7 * std::sin(2 * M_PI * f1 * t) + 0.3 * std::sin(2 * M_PI * f2 * t));
            // The clamp is needed at full amplitude: a peak of 1.0 plus 0.01 noise would be about
            // 33094, which does not fit 16 bits.
            s[static_cast<size_t>(i) * channels + c] =
                static_cast<int16_t>(std::clamp(std::lrint((v + noise) * 32767.0), -32768L, 32767L));
        }
    }
    return s;
}

namespace {

// Frees the options on every way out of encode(), including the early returns on errors.
struct DictGuard {
    MxDictionary *d = nullptr;
    ~DictGuard() { mx_dict_free(&d); }
};

} // namespace

// Encodes all samples with the named encoder and collects packets, extradata and the context's
// settings. It stops at the first error, with the code in ret and the earlier packets kept.
Encoded encode(const char *name, const EncodeParams &p, const Samples &samples)
{
    Encoded out;
    mxcodec_register_all();
    MxCodec *codec = mxcodec_find_encoder_by_name(name);
    if (!codec) {
        out.ret = MXERROR_ENCODER_NOT_FOUND;
        return out;
    }
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->channels = p.channels;
    ctx->sample_rate = p.sample_rate;
    if (p.bit_rate >= 0)
        ctx->bit_rate = p.bit_rate;
    ctx->channel_layout = p.channel_layout;
    ctx->flags |= p.flags;
    ctx->global_quality = p.global_quality;
    // -2 stands for "leave the codec's default", so that -1 can still be passed on as a value.
    if (p.compression_level != -2)
        ctx->compression_level = p.compression_level;
    ctx->strict_std_compliance = p.strict;
    ctx->sample_fmt = p.sample_fmt >= 0 ? p.sample_fmt : (codec->sample_fmts ? codec->sample_fmts[0] : MX_SAMPLE_FMT_S16);
    ctx->time_base = MxRational{1, p.sample_rate};
    DictGuard opts;
    for (const auto &[k, v] : p.options)
        mx_dict_set(&opts.d, k.c_str(), v.c_str(), 0);
    if ((out.ret = mxcodec_open2(ctx.get(), codec, &opts.d)) < 0)
        return out;
    // Copied because the context, and the extradata with it, does not outlive this function.
    if (ctx->extradata)
        out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    out.frame_size = ctx->frame_size;
    out.delay = ctx->delay;
    out.bit_rate = ctx->bit_rate;

    const bool is_float = ctx->sample_fmt == MX_SAMPLE_FMT_FLT;
    // An explicit size comes first, then the codec's own, then 1024 for codecs that name none. A
    // last block may be shorter: 2500 samples at 1024 give 1024, 1024 and 452.
    const int per_frame = p.frame_samples > 0 ? p.frame_samples : (ctx->frame_size > 0 ? ctx->frame_size : 1024);
    const int channels = p.channels;
    const int total = static_cast<int>(samples.size() / static_cast<size_t>(channels));
    std::vector<float> fbuf;
    Samples sbuf;
    auto take = [&](MxPacket &pkt) {
        out.packets.push_back({Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, pkt.duration});
        mx_free_packet(&pkt);
    };
    for (int pos = 0; pos < total; pos += per_frame) {
        const int n = std::min(per_frame, total - pos);
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        const int16_t *src = samples.data() + static_cast<size_t>(pos) * channels;
        if (is_float) {
            fbuf.assign(static_cast<size_t>(n) * channels, 0);
            for (size_t i = 0; i < fbuf.size(); i++)
                fbuf[i] = src[i] / 32768.0f;
            frame.data[0] = reinterpret_cast<uint8_t *>(fbuf.data());
        } else {
            sbuf.assign(src, src + static_cast<size_t>(n) * channels);
            frame.data[0] = reinterpret_cast<uint8_t *>(sbuf.data());
        }
        frame.linesize[0] = n * channels * (is_float ? 4 : 2);
        frame.extended_data = frame.data;
        frame.nb_samples = n;
        frame.format = ctx->sample_fmt;
        // Counted in samples per channel, which matches the time base of 1/sample_rate set above.
        frame.pts = pos;
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        int got = 0;
        if ((out.ret = mxcodec_encode_audio2(ctx.get(), &pkt, &frame, &got)) < 0)
            return out;
        if (got)
            take(pkt);
    }
    struct DelayAtEnd {
        Encoded &o;
        MxCodecContext *c;
        ~DelayAtEnd() { o.delay = c->delay; }
    } delay_at_end{out, ctx.get()};
    // Only encoders with this capability hold packets back. They are called without a frame until
    // no packet comes, and the guard bounds the loop.
    if (codec->capabilities & MX_CODEC_CAP_DELAY) {
        for (int guard = 0; guard < 100000; guard++) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = nullptr;
            pkt.size = 0;
            int got = 0;
            if ((out.ret = mxcodec_encode_audio2(ctx.get(), &pkt, nullptr, &got)) < 0)
                return out;
            if (!got)
                break;
            take(pkt);
        }
    }
    return out;
}

// Decodes the packets in order and appends their 16-bit interleaved samples. On an error it
// returns at once with the samples so far; channels, layout and rate are then not filled in.
Decoded decode(const char *name, int channels, int sample_rate, const Bytes &extradata,
               const std::vector<Bytes> &packets, int block_align)
{
    Decoded out;
    mxcodec_register_all();
    MxCodec *codec = mxcodec_find_decoder_by_name(name);
    if (!codec) {
        out.ret = MXERROR_DECODER_NOT_FOUND;
        return out;
    }
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(codec));
    // A decoder's extradata is its user's: freed here after the close.
    struct ExtradataOwner {
        MxCodecContext *c;
        ~ExtradataOwner()
        {
            // The owner is declared after ctx and so is destroyed first: the codec is closed, its
            // extradata freed, and only then the context itself.
            mxcodec_close(c);
            mx_freep(&c->extradata);
        }
    } owner{ctx.get()};
    ctx->channels = channels;
    ctx->sample_rate = sample_rate;
    ctx->block_align = block_align;
    if (!extradata.empty()) {
        // Zeroed padding follows the data for decoders that read past the end. extradata_size
        // leaves it out.
        ctx->extradata = static_cast<uint8_t *>(mx_mallocz(extradata.size() + MX_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    if ((out.ret = mxcodec_open2(ctx.get(), codec, nullptr)) < 0)
        return out;
    MxFrame *frame = mxcodec_alloc_frame();
    // Makes one decode call and returns the bytes it consumed or the error. A call without a frame
    // adds no samples but still counts in calls.
    auto consume = [&](MxPacket &pkt) -> int {
        int got = 0;
        const int ret = mxcodec_decode_audio4(ctx.get(), frame, &got, &pkt);
        out.calls++;
        if (ret < 0)
            return ret;
        if (got) {
            const size_t n = static_cast<size_t>(frame->nb_samples) * ctx->channels;
            const auto *s = reinterpret_cast<const int16_t *>(frame->data[0]);
            out.samples.insert(out.samples.end(), s, s + n);
        }
        return ret;
    };
    for (const Bytes &b : packets) {
        Bytes padded(b);
        padded.resize(b.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = padded.data();
        pkt.size = static_cast<int>(b.size());
        int guard = 0;
        // One packet may take several calls: if 40 bytes are consumed each time, 100 bytes are
        // offered as 100, 60 and 20. The guard stops a decoder that keeps consuming nothing.
        do {
            const int ret = consume(pkt);
            if (ret < 0) {
                out.ret = ret;
                mx_free(frame);
                return out;
            }
            pkt.data += ret;
            pkt.size -= ret;
        } while (pkt.size > 0 && ++guard < 1000);
        // A decoder may hold more frames of the packet (results of 0).
        if (codec->capabilities & MX_CODEC_CAP_SUBFRAMES) {
            // Empty packets fetch the remaining frames until a call adds no samples. An error here
            // only ends the loop and is not stored in ret.
            for (int i = 0; i < 64; i++) {
                MxPacket empty;
                mx_init_packet(&empty);
                empty.data = nullptr;
                empty.size = 0;
                const size_t before = out.samples.size();
                const int ret = consume(empty);
                if (ret < 0 || out.samples.size() == before)
                    break;
            }
        }
    }
    out.channels = ctx->channels;
    out.channel_layout = ctx->channel_layout;
    out.sample_rate = ctx->sample_rate;
    mx_free(frame);
    return out;
}

std::vector<Bytes> payloads(const std::vector<EncodedPacket> &packets)
{
    std::vector<Bytes> v;
    for (const auto &p : packets)
        v.push_back(p.data);
    return v;
}

// The process id keeps test processes that run at the same time from sharing a file. Only the path
// is built; no file is created.
std::filesystem::path temp_path(const std::string &name)
{
    return std::filesystem::temp_directory_path() / ("kvaudio-" + std::to_string(getpid()) + "-" + name);
}

// A file that cannot be opened gives an empty result, which read_wav() in turn answers with no
// samples.
Bytes read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

namespace {

// Writes the lowest byte first, as WAV needs: 0x01020304 becomes 04 03 02 01.
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
uint32_t get32(const uint8_t *p)
{
    // The top byte is made unsigned before the shift, since as an int a value of 128 or more would
    // run into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

void write_wav(const std::filesystem::path &path, const Samples &s, int channels, int rate)
{
    Bytes b;
    const uint32_t data_size = static_cast<uint32_t>(s.size() * 2);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out the first 8 bytes of the file: of the 44 header bytes, 36 remain to
    // be added to the data.
    put32(b, 36 + data_size);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, 1);
    put16(b, static_cast<uint16_t>(channels));
    put32(b, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per sample of all channels: 48000 Hz stereo gives 192000 and 4.
    put32(b, static_cast<uint32_t>(rate * channels * 2));
    put16(b, static_cast<uint16_t>(channels * 2));
    put16(b, 16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, data_size);
    for (int16_t v : s)
        put16(b, static_cast<uint16_t>(v));
    write_file(path, b);
}

// Walks the chunks up to the first "data" chunk and returns its contents as 16-bit samples,
// without checking the format. channels and rate may be null, and stay untouched when no "fmt "
// chunk precedes the data.
Samples read_wav(const std::filesystem::path &path, int *channels, int *rate)
{
    const Bytes b = read_file(path);
    Samples s;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0)
        return s;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint32_t size = get32(&b[pos + 4]);
        // 24 bytes are the 8 of the chunk header and the 16 of the basic format. The channel count
        // lies at offset 10 and the rate at offset 12.
        if (std::memcmp(&b[pos], "fmt ", 4) == 0 && pos + 24 <= b.size()) {
            if (channels)
                *channels = b[pos + 10] | b[pos + 11] << 8;
            if (rate)
                *rate = static_cast<int>(get32(&b[pos + 12]));
        }
        if (std::memcmp(&b[pos], "data", 4) == 0) {
            // The stated size is cut to what the file really holds, and an odd last byte is
            // dropped.
            const size_t n = std::min<size_t>(size, b.size() - pos - 8) / 2;
            for (size_t i = 0; i < n; i++)
                s.push_back(static_cast<int16_t>(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8));
            return s;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 14.
        pos += 8 + size + (size & 1);
    }
    return s;
}

// The packets of the first logical stream of an Ogg file.
std::vector<Bytes> read_ogg(const Bytes &file)
{
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char *buf = ogg_sync_buffer(&oy, static_cast<long>(file.size()));
    std::memcpy(buf, file.data(), file.size());
    ogg_sync_wrote(&oy, static_cast<long>(file.size()));
    ogg_stream_state os;
    bool started = false;
    std::vector<Bytes> packets;
    ogg_page og;
    while (ogg_sync_pageout(&oy, &og) == 1) {
        if (!started) {
            // Bound to the serial number of the first page. libogg refuses pages with another
            // number, so other streams add no packets.
            ogg_stream_init(&os, ogg_page_serialno(&og));
            started = true;
        }
        ogg_stream_pagein(&os, &og);
        ogg_packet op;
        // A packet that spans pages comes out once its last page is in. Its bytes belong to the
        // stream state and are copied before the next call.
        while (ogg_stream_packetout(&os, &op) == 1)
            packets.emplace_back(op.packet, op.packet + op.bytes);
    }
    // The stream state is set up only when a page was found, so without one there is nothing to
    // clear.
    if (started)
        ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return packets;
}

bool have_tool(const std::string &tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the exit code of the command, or -1 if it could not be started or did not exit normally.
// The output holds stdout and stderr together.
int run(const std::string &command, std::string *output)
{
    const std::string full = command + " 2>&1";
    FILE *f = popen(full.c_str(), "r");
    if (!f)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Reads until the command closes its output, so it cannot block on a full pipe while pclose()
    // waits for it.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    const int status = pclose(f);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signal-to-noise ratio in decibels over up to n values, ending early when either side runs out.
// The offsets count interleaved values and line up a codec's delay. An error of a tenth of the
// amplitude gives 20 dB.
double snr_db(const Samples &ref, const Samples &test, size_t ref_offset, size_t test_offset, size_t n)
{
    double sig = 0, err = 0;
    for (size_t i = 0; i < n; i++) {
        if (ref_offset + i >= ref.size() || test_offset + i >= test.size())
            break;
        const double r = ref[ref_offset + i], t = test[test_offset + i];
        sig += r * r;
        err += (r - t) * (r - t);
    }
    // Avoids a division by zero. Identical ranges get 200, and so does a range with nothing to
    // compare.
    if (err == 0)
        return 200.0;
    return 10.0 * std::log10(sig / err);
}

// The level must match exactly, while the text may be any part of the line.
bool logged(const kvtest::LogCapture &log, int level, const std::string &text)
{
    for (const auto &l : log.lines())
        if (l.level == level && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Compares only as far as both sides reach, and gives 0 if that is nothing. The subtraction is
// done in int, so even 32767 against -32768 gives 65535 without overflow.
int max_abs_diff(const Samples &a, const Samples &b, size_t n)
{
    int m = 0;
    for (size_t i = 0; i < n && i < a.size() && i < b.size(); i++)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

} // namespace kvaudio
