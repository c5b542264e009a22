// Streams for the parser and bitstream filter tests.

#include "parser_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

extern "C" {
#include <x264.h>
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>
}

#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"

namespace kvtest {

// Builds test streams with x264, vo-aacenc and the lame command, and drives a parser over bytes in
// memory. An encoder that cannot be set up yields an empty result, not an error, so callers check
// the count or size before they use it. The resulting frames are usually joined with concat, which
// keeps the unjoined list as the expected answer. feed_parser then cuts the bytes into packets,
// repeats the parse call until each packet is used up, and flushes. Its FeedResult holds copies of
// the frames, which expect_frames compares with the list.
H264Stream encode_h264(int frame_count, int keyint, bool annexb, bool aud)
{
    H264Stream out;
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_threads = 1;
    p.i_width = 64;
    p.i_height = 48;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    // The zerolatency tune switches B-frames off, so these settings have to follow the preset
    // call. With adaptive placement off, the B-frame pattern does not depend on the picture
    // content.
    p.i_bframe = 2;
    p.i_bframe_adaptive = X264_B_ADAPT_NONE;
    p.b_vfr_input = 0;
    p.rc.i_lookahead = 0;
    p.i_keyint_max = keyint;
    p.i_keyint_min = keyint;
    p.b_annexb = annexb;
    // Only Annex B output repeats the parameter sets in the stream. The other form leaves them
    // out, and they are fetched below with x264_encoder_headers.
    p.b_repeat_headers = annexb;
    p.b_aud = aud;
    p.i_log_level = X264_LOG_NONE;
    x264_t *enc = x264_encoder_open(&p);
    if (!enc)
        return out;
    if (!annexb) {
        x264_nal_t *nals;
        int count;
        x264_encoder_headers(enc, &nals, &count);
        for (int i = 0; i < count; i++) {
            // i_payload counts the 4-byte length prefix too, so a unit of 24 bytes gives 20 bytes
            // here. Units other than SPS and PPS are passed over.
            Bytes unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
            if (nals[i].i_type == NAL_SPS)
                out.sps = unit;
            else if (nals[i].i_type == NAL_PPS)
                out.pps = unit;
        }
    }
    x264_picture_t pic, pic_out;
    x264_picture_alloc(&pic, X264_CSP_I420, p.i_width, p.i_height);
    // Takes pic_out by reference, so it must run right after the encode call that filled it. A
    // size of 0 means that the encoder kept the picture for reordering. Frames are therefore
    // stored in coding order, not in display order.
    auto collect = [&](x264_nal_t *nals, int count, int size) {
        if (size <= 0)
            return;
        // x264 hands out the units of a picture back to back.
        out.frames.push_back({Bytes(nals[0].p_payload, nals[0].p_payload + size), pic_out.b_keyframe != 0});
        (void)count;
    };
    for (int f = 0; f < frame_count; f++) {
        // A diagonal gradient that shifts with each picture. The cast wraps: x = 63, y = 47 in
        // picture 0 gives 189 + 94 = 283, stored as 27.
        for (int y = 0; y < p.i_height; y++)
            for (int x = 0; x < p.i_width; x++)
                pic.img.plane[0][y * pic.img.i_stride[0] + x] = static_cast<uint8_t>(x * 3 + y * 2 + f * 5);
        std::memset(pic.img.plane[1], 128 + f, static_cast<size_t>(pic.img.i_stride[1] * p.i_height / 2));
        std::memset(pic.img.plane[2], 128 - f, static_cast<size_t>(pic.img.i_stride[2] * p.i_height / 2));
        pic.i_pts = f;
        x264_nal_t *nals;
        int count;
        const int size = x264_encoder_encode(enc, &nals, &count, &pic, &pic_out);
        collect(nals, count, size);
    }
    // B-frames leave pictures inside the encoder, and a null input picture drains them. A negative
    // size has to end the loop, since the delayed count might not fall after an error.
    while (x264_encoder_delayed_frames(enc)) {
        x264_nal_t *nals;
        int count;
        const int size = x264_encoder_encode(enc, &nals, &count, nullptr, &pic_out);
        if (size < 0)
            break;
        collect(nals, count, size);
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    return out;
}

// Feeds a continuous 440 Hz tone, 1024 samples per channel at a time. An input for which the
// encoder gives no output adds no entry, so the result can be shorter than frame_count.
std::vector<Bytes> encode_aac(int sample_rate, int channels, int frame_count, bool adts)
{
    std::vector<Bytes> frames;
    VO_AUDIO_CODECAPI api;
    voGetAACEncAPI(&api);
    // The encoder allocates and frees through this table, so mem has to outlive the Uninit call.
    VO_MEM_OPERATOR mem = {};
    mem.Alloc = cmnMemAlloc;
    mem.Copy = cmnMemCopy;
    mem.Free = cmnMemFree;
    mem.Set = cmnMemSet;
    mem.Check = cmnMemCheck;
    VO_CODEC_INIT_USERDATA user = {};
    user.memflag = VO_IMF_USERMEMOPERATOR;
    user.memData = &mem;
    VO_HANDLE handle = nullptr;
    if (api.Init(&handle, VO_AUDIO_CodingAAC, &user) != VO_ERR_NONE)
        return frames;
    AACENC_PARAM param = {sample_rate, 64000 * channels, static_cast<short>(channels), static_cast<short>(adts)};
    if (api.SetParam(handle, VO_PID_AAC_ENCPARAM, &param) != VO_ERR_NONE) {
        api.Uninit(handle);
        return frames;
    }
    std::vector<int16_t> pcm(static_cast<size_t>(1024 * channels));
    Bytes outbuf(8192);
    for (int f = 0; f < frame_count; f++) {
        for (size_t i = 0; i < pcm.size(); i++) {
            // Dividing the interleaved index by channels gives all channels of one instant the
            // same time. In stereo, i = 5 of frame 1 is sample 1024 + 2 = 1026, so the phase runs
            // on across frames.
            const double t = static_cast<double>(f * 1024 + static_cast<int>(i) / channels) / sample_rate;
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        }
        VO_CODECBUFFER in = {reinterpret_cast<VO_PBYTE>(pcm.data()), static_cast<VO_U32>(pcm.size() * 2), 0};
        api.SetInputData(handle, &in);
        // Length is the capacity on the way in and the encoded size on the way out, so the
        // descriptor is set up again for each frame.
        VO_CODECBUFFER outb = {outbuf.data(), static_cast<VO_U32>(outbuf.size()), 0};
        VO_AUDIO_OUTPUTINFO info = {};
        if (api.GetOutputData(handle, &outb, &info) == VO_ERR_NONE && outb.Length > 0)
            frames.emplace_back(outbuf.data(), outbuf.data() + outb.Length);
    }
    api.Uninit(handle);
    return frames;
}

// Writes the tone as raw 16-bit stereo, lets lame encode it and reads the file back. The same
// sample goes to both channels. extra_args is put into the command unquoted, so it can hold
// several options.
Bytes lame_mp3(int sample_rate, int bit_rate_kbps, double seconds, const std::string &extra_args)
{
    // mkstemp writes the unique name into this array. The descriptor only reserves the name, as
    // the file is opened again by path below.
    char raw_name[] = "/tmp/kvparser-XXXXXX";
    const int fd = mkstemp(raw_name);
    if (fd < 0)
        return {};
    close(fd);
    const std::string raw = raw_name;
    const std::string mp3 = raw + ".mp3";
    {
        const auto samples = static_cast<size_t>(seconds * sample_rate);
        std::vector<int16_t> pcm(samples * 2);
        for (size_t i = 0; i < samples; i++)
            pcm[2 * i] = pcm[2 * i + 1] =
                static_cast<int16_t>(9000 * std::sin(2 * M_PI * 330 * static_cast<double>(i) / sample_rate));
        FILE *f = std::fopen(raw.c_str(), "wb");
        if (!f)
            return {};
        std::fwrite(pcm.data(), 2, pcm.size(), f);
        std::fclose(f);
    }
    char cmd[512];
    // lame takes the input rate in kHz, so 44100 is passed as 44.1.
    std::snprintf(cmd, sizeof(cmd), "lame --quiet -r -s %g --bitwidth 16 --signed --little-endian -m j -b %d %s '%s' '%s' 2>/dev/null",
                  sample_rate / 1000.0, bit_rate_kbps, extra_args.c_str(), raw.c_str(), mp3.c_str());
    Bytes data;
    if (std::system(cmd) == 0) {
        if (FILE *f = std::fopen(mp3.c_str(), "rb")) {
            uint8_t chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
                data.insert(data.end(), chunk, chunk + n);
            std::fclose(f);
        }
    }
    std::remove(raw.c_str());
    std::remove(mp3.c_str());
    return data;
}

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

#ifndef KV_PARSER_TEST_WORK_DIR
#define KV_PARSER_TEST_WORK_DIR "/tmp"
#endif

std::string work_dir(const std::string &name)
{
    // The process id keeps two runs at once (two ctest jobs, two build trees) apart.
    const std::string dir = std::string(KV_PARSER_TEST_WORK_DIR) + "/" + name + "-" + std::to_string(getpid());
    // Missing parents are created too, and a directory that already exists is kept with its
    // contents.
    std::filesystem::create_directories(dir);
    return dir;
}

// Error -1 means that there is no parser for the codec and -2 that the parser stalled; other
// values come from the parser. chunk must not be 0, or the offset would never advance.
FeedResult feed_parser(int codec_id, const Bytes &data, size_t chunk, const std::function<int64_t(size_t)> &pts_of,
                       MxCodecContext *avctx, int flags)
{
    FeedResult r;
    MxCodecParserContext *s = mx_parser_init(codec_id);
    if (!s) {
        r.error = -1;
        return r;
    }
    s->flags |= flags;
    // Copies the bytes at once, because the packet they may point into is freed at the end of its
    // chunk.
    auto take = [&](uint8_t *out, int out_size) {
        if (out_size > 0)
            r.frames.push_back({Bytes(out, out + out_size), s->pts, s->duration, s->key_frame, s->pict_type});
    };
    for (size_t off = 0; off < data.size() && !r.error; off += chunk) {
        const size_t n = std::min(chunk, data.size() - off);
        // An exact-size block: a read past the packet is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> packet(new uint8_t[n]);
        std::memcpy(packet.get(), data.data() + off, n);
        const int64_t pts = pts_of ? pts_of(off) : MX_NOPTS_VALUE;
        const uint8_t *p = packet.get();
        int left = static_cast<int>(n);
        int rounds = 0;
        while (left > 0) {
            uint8_t *out = nullptr;
            int out_size = 0;
            const int used = mx_parser_parse2(s, avctx, &out, &out_size, p, left, pts, pts, static_cast<int64_t>(off));
            if (used < 0) {
                r.error = used;
                break;
            }
            take(out, out_size);
            p += used;
            left -= used;
            // A call that uses nothing but returns a frame is progress. Idle calls are summed over
            // the whole packet, and the fifth one gives up, so a stuck parser cannot hang the
            // test.
            if (used == 0 && out_size == 0 && ++rounds > 4) {
                r.error = -2; // no progress
                break;
            }
        }
    }
    for (int i = 0; i < 8 && !r.error; i++) {
        uint8_t *out = nullptr;
        int out_size = 0;
        if (mx_parser_parse2(s, avctx, &out, &out_size, nullptr, 0, MX_NOPTS_VALUE, MX_NOPTS_VALUE, -1) < 0 ||
            out_size == 0)
            break;
        take(out, out_size);
    }
    mx_parser_close(s);
    return r;
}

void expect_frames(const FeedResult &r, const std::vector<Bytes> &frames, const std::vector<int> &pict_types,
                   const std::string &what)
{
    // A failed ASSERT leaves only this function, not the calling test. It still keeps the loop
    // below from indexing past a short result.
    ASSERT_EQ(r.error, 0) << what;
    ASSERT_EQ(r.frames.size(), frames.size()) << what;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(r.frames[i].data, frames[i]) << "frame " << i << ", " << what;
        if (!pict_types.empty()) {
            EXPECT_EQ(r.frames[i].pict_type, pict_types[i]) << "frame " << i << ", " << what;
            EXPECT_EQ(r.frames[i].key_frame, pict_types[i] == MX_PICTURE_TYPE_I ? 1 : 0) << "frame " << i << ", " << what;
        }
    }
}

} // namespace kvtest
