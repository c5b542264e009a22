// The WAV demuxer and muxer, checked against sox and mediainfo, and on
// damaged files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/mux.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/mem.h"
#include "mem_source.h"
#include "riff_fixture.h"

namespace {

using namespace kvtest;

// Appends a LIST/INFO chunk after the last chunk and fixes the RIFF size.
void append_info(const std::string &path)
{
    // The list body is 30 bytes: 4 for "INFO", 16 for INAM (header 8, text 7, pad 1) and 10 for
    // ISFT (header 8, text 2). The size in the list header must be kept in step with any change to
    // the texts.
    auto f = read_file(path);
    const std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 30, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 7, 0,
                                       0,   0,   'K', 'o', 'r', 'v', 'i', 'd', 0,  0,   'I', 'S', 'F', 'T', 2, 0,
                                       0,   0,   's', 0};
    // Chunks start at even offsets, so a file of odd length gets a pad byte before the list.
    if (f.size() & 1)
        f.push_back(0);
    f.insert(f.end(), list.begin(), list.end());
    // The RIFF size leaves out the 8 bytes of its own header and can only be set once the list is
    // in place.
    MX_WL32(&f[4], static_cast<uint32_t>(f.size() - 8));
    write_file(path, f);
}

// Decodes the concatenated payload of a stream with the PCM decoder.
std::vector<uint8_t> decode(MxCodecContext *codec, const std::vector<uint8_t> &payload)
{
    // Decodes with the context the demuxer filled in, so wrong parameters from the header show up
    // as wrong samples. The codec is closed again before returning.
    const MxCodec *dec = mxcodec_find_decoder(codec->codec_id);
    EXPECT_NE(dec, nullptr);
    // EXPECT_NE does not stop the function, and the fatal ASSERT macros cannot be used where a
    // value is returned, so this check keeps a null decoder from being opened.
    if (!dec || mxcodec_open2(codec, dec, nullptr) < 0)
        return {};
    std::vector<uint8_t> out;
    // A padded copy, because a decoder may read beyond the end of its packet. resize fills the
    // added bytes with zeros.
    std::vector<uint8_t> in(payload);
    in.resize(payload.size() + MXCODEC_INPUT_BUFFER_PADDING_SIZE);
    size_t done = 0;
    while (done < payload.size()) {
        // A chunk of whole blocks at a time.
        const size_t step = std::min<size_t>(payload.size() - done, 4096 * static_cast<size_t>(codec->block_align));
        // Room for 8 output bytes per input byte plus 128 spare ones. That covers the widening
        // done here: A-law and mu-law go from 1 byte to 2, 24-bit samples from 3 bytes to 4.
        std::vector<int16_t> buf(step * 4 + 64);
        // Goes in as the buffer's capacity in bytes and comes out as the number of bytes decoded,
        // so it must be set again for each packet.
        int frame_size = static_cast<int>(buf.size() * sizeof(int16_t));
        MxPacket pkt;
        mx_init_packet(&pkt);
        // The packet only borrows the memory of `in`, so it is not freed.
        pkt.data = in.data() + done;
        pkt.size = static_cast<int>(step);
        const int used = mxcodec_decode_audio3(codec, buf.data(), &frame_size, &pkt);
        // Without this stop a decoder that uses up nothing would loop for ever. The samples are
        // then too few, which the caller's size check reports.
        if (used <= 0)
            break;
        const auto *b = reinterpret_cast<const uint8_t *>(buf.data());
        out.insert(out.end(), b, b + frame_size);
        done += static_cast<size_t>(used);
    }
    mxcodec_close(codec);
    return out;
}

// One encoding as sox writes it, and what the demuxer must say about it. `raw` is empty where the
// decoder keeps the stored format; A-law and mu-law ask for signed 16-bit because the decoder
// expands them.
struct SoxCase {
    const char *name;
    const char *encoding; // sox output options
    int channels;
    int rate;
    MxCodecID id;
    int bits;
    const char *raw; // sox options giving what our decoder outputs
};

class WavSox : public ::testing::TestWithParam<SoxCase> {};

TEST_P(WavSox, ReadWithTheirParametersAndSamples)
{
    ASSERT_TRUE(require_tool("sox"));
    const SoxCase &c = GetParam();
    const std::string wav = temp_path("in.wav"), raw = temp_path("in.raw");
    // Half a second of sound gives rate / 2 samples per channel, the duration expected further
    // down: 22050 at 44100 Hz.
    ASSERT_EQ(run("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " " + c.encoding +
                  " " + wav + " synth 0.5 sine 440 sine 660 vol 0.7"),
              0);
    // Done before sox converts the file, so sox also proves the edited file readable, and the
    // reference samples come from the same file the demuxer opens.
    append_info(wav);
    ASSERT_EQ(run("sox " + wav + " -t raw " + c.raw + " " + raw), 0) << "sox refuses the file with INFO";

    int ret = 0;
    Input in = open_input(wav, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_STREQ(in->iformat->name, "wav");
    ASSERT_EQ(in->nb_streams, 1u);
    MxCodecContext *codec = in->streams[0]->codec;
    EXPECT_EQ(codec->codec_id, c.id);
    EXPECT_EQ(codec->channels, c.channels);
    EXPECT_EQ(codec->sample_rate, c.rate);
    EXPECT_EQ(codec->bits_per_coded_sample, c.bits);
    // One tick is one sample, so the duration below is a plain sample count.
    EXPECT_EQ(in->streams[0]->time_base.den, c.rate);
    EXPECT_EQ(in->streams[0]->duration, c.rate / 2);
    if (c.channels == 6) {
        // WAVE_FORMAT_EXTENSIBLE: the layout comes from its channel mask.
        EXPECT_EQ(MX_RL16(&read_file(wav)[20]), 0xFFFEu);
        EXPECT_EQ(mx_get_channel_layout_nb_channels(codec->channel_layout), 6);
    }
    // The INFO list lies behind the samples, yet its title must be known here, before any packet
    // is read: opening has to look past the data chunk.
    const MxDictionaryEntry *title = mx_dict_get(in->metadata, "title", nullptr, 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->value, "Korvid");

    const Packets p = read_all(in.get());
    EXPECT_EQ(p.end, MXERROR_EOF);
    EXPECT_EQ(p.first_dts[0], 0);
    auto samples = decode(codec, p.data[0]);
    if (c.id == MX_CODEC_ID_PCM_S24LE) {
        // The decoder widens to 32 bits; sox gives the stored 24.
        std::vector<uint8_t> narrow;
        // A 24-bit sample sits in the upper three bytes of the little-endian 32-bit one, so the
        // first byte of each four is dropped: 00 11 22 33 becomes 11 22 33.
        for (size_t i = 0; i + 4 <= samples.size(); i += 4)
            narrow.insert(narrow.end(), samples.begin() + static_cast<long>(i) + 1,
                          samples.begin() + static_cast<long>(i) + 4);
        samples = narrow;
    }
    const auto expect = read_file(raw);
    // Fatal, so the contents are compared only when the lengths agree.
    ASSERT_EQ(samples.size(), expect.size());
    EXPECT_TRUE(samples == expect);
}

// The last argument names each test after its `name` field. GoogleTest accepts only letters,
// digits and underscores there, hence "six_channels".
INSTANTIATE_TEST_SUITE_P(
    Encodings, WavSox,
    ::testing::Values(SoxCase{"u8", "-e unsigned -b 8", 1, 8000, MX_CODEC_ID_PCM_U8, 8, ""},
                      SoxCase{"s16", "-e signed -b 16", 2, 44100, MX_CODEC_ID_PCM_S16LE, 16, ""},
                      SoxCase{"s24", "-e signed -b 24", 2, 48000, MX_CODEC_ID_PCM_S24LE, 24, ""},
                      SoxCase{"s32", "-e signed -b 32", 1, 22050, MX_CODEC_ID_PCM_S32LE, 32, ""},
                      SoxCase{"f32", "-e floating-point -b 32", 2, 32000, MX_CODEC_ID_PCM_F32LE, 32, ""},
                      SoxCase{"alaw", "-e a-law", 1, 8000, MX_CODEC_ID_PCM_ALAW, 8, "-e signed -b 16"},
                      SoxCase{"mulaw", "-e mu-law", 1, 8000, MX_CODEC_ID_PCM_MULAW, 8, "-e signed -b 16"},
                      SoxCase{"six_channels", "-e signed -b 16", 6, 48000, MX_CODEC_ID_PCM_S16LE, 16, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Writes seconds of 16-bit (or 32-bit float) stereo through the muxer;
// returns the samples.
std::vector<uint8_t> write_wav(const std::string &path, double seconds, bool bext, int *ret,
                               MxCodecID id = MX_CODEC_ID_PCM_S16LE)
{
    // Bytes of one stereo sample pair: 2 * 4 for float, 2 * 2 for 16-bit.
    const int frame_bytes = id == MX_CODEC_ID_PCM_F32LE ? 8 : 4;
    mx_register_all();
    MxFormatContext *s = nullptr;
    *ret = mxformat_alloc_output_context2(&s, nullptr, "wav", path.c_str());
    if (*ret < 0)
        return {};
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = id;
    st->codec->sample_rate = 44100;
    st->codec->channels = 2;
    st->codec->channel_layout = MX_CH_LAYOUT_STEREO;
    st->codec->bit_rate = 44100 * 8 * frame_bytes;
    st->codec->time_base = {1, 44100};
    // These keys are set on every call, but a "bext" chunk is asked for only with the option
    // below.
    mx_dict_set(&s->metadata, "description", "a take", 0);
    mx_dict_set(&s->metadata, "originator", "korvid", 0);
    mx_dict_set(&s->metadata, "time_reference", "123456789", 0);
    mx_dict_set(&s->metadata, "coding_history", "A=PCM,F=44100", 0);
    MxDictionary *opts = nullptr;
    if (bext)
        mx_dict_set(&opts, "write_bext", "1", 0);
    std::vector<uint8_t> all;
    // Each step runs only if the one before succeeded, and `ret` keeps the first failure for the
    // caller. The cleanup after the block runs either way.
    if ((*ret = mxio_open(&s->pb, path.c_str(), MXIO_FLAG_WRITE)) == 0 &&
        (*ret = mxformat_write_header(s, &opts)) == 0) {
        const int total = static_cast<int>(seconds * 44100);
        for (int done = 0; done < total && *ret == 0;) {
            // The last packet may be shorter: 2.5 s are 110250 samples, which is 107 packets of
            // 1024 and one of 682.
            const int n = std::min(1024, total - done);
            MxPacket pkt;
            mx_new_packet(&pkt, n * frame_bytes);
            // In the 16-bit case the byte at payload offset n is n * 7 modulo 256, and the pattern
            // runs on across packets, so a lost or repeated part would show in the comparison.
            // Float samples are all zero.
            for (int i = 0; i < n * frame_bytes; i++)
                pkt.data[i] = id == MX_CODEC_ID_PCM_F32LE ? 0 : static_cast<uint8_t>((done * 4 + i) * 7);
            // The bytes are copied before the packet is handed to the muxer, since it may no
            // longer be readable afterwards.
            all.insert(all.end(), pkt.data, pkt.data + pkt.size);
            // Timestamps count samples, matching the 1/44100 time base set above.
            pkt.pts = pkt.dts = done;
            pkt.duration = n;
            *ret = mx_interleaved_write_frame(s, &pkt);
            done += n;
        }
        // The sizes and the sample count are known only at the end; the tests that inspect them
        // rely on the trailer having run.
        if (*ret == 0)
            *ret = mx_write_trailer(s);
    }
    mx_dict_free(&opts);
    // The output is closed first, because its pointer is read from the context that the next line
    // frees.
    mxio_close(s->pb);
    mxformat_free_context(s);
    return all;
}

TEST(WavMuxer, FilesAreAcceptedBySoxAndMediainfo)
{
    const std::string path = temp_path("out.wav");
    int ret = 0;
    const auto samples = write_wav(path, 2.5, false, &ret);
    ASSERT_EQ(ret, 0);
    const auto file = read_file(path);
    ASSERT_GT(file.size(), 44u);
    // Shows that the size field was filled in after the samples were written, as it must cover the
    // whole file less its first 8 bytes.
    EXPECT_EQ(MX_RL32(&file[4]), file.size() - 8);
    // A missing tool marks the test as failed but does not leave it, so the other checks still
    // run.
    if (require_tool("sox")) {
        EXPECT_EQ(capture("sox --i -s " + path), "110250\n");
        EXPECT_EQ(capture("sox --i -r " + path), "44100\n");
        EXPECT_EQ(capture("sox --i -c " + path), "2\n");
    }
    if (require_tool("mediainfo")) {
        // 110250 samples at 44100 Hz last 2500 ms.
        EXPECT_EQ(capture("mediainfo --Inform='Audio;%Duration%|%SamplingRate%|%Channels%' " + path),
                  "2500|44100|2\n");
        EXPECT_EQ(capture("mediainfo --Inform='General;%AudioCount%' " + path), "1\n");
    }
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    const Packets p = read_all(in.get());
    EXPECT_TRUE(p.data[0] == samples);
}

TEST(WavMuxer, BroadcastWaveFieldsRoundTrip)
{
    const std::string path = temp_path("bext.wav");
    int ret = 0;
    write_wav(path, 0.1, true, &ret);
    ASSERT_EQ(ret, 0);
    if (require_tool("sox")) {
        EXPECT_EQ(capture("sox --i -s " + path), "4410\n");
    }
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    // A missing key gives "(none)", so the comparison fails with a readable text instead of using
    // a null entry.
    auto value = [&](const char *key) {
        const MxDictionaryEntry *e = mx_dict_get(in->metadata, key, nullptr, 0);
        return std::string(e ? e->value : "(none)");
    };
    // Two keys come back under other names: "description" is read as "comment" and "originator" as
    // "encoded_by". The other two keep theirs.
    EXPECT_EQ(value("comment"), "a take");
    EXPECT_EQ(value("encoded_by"), "korvid");
    EXPECT_EQ(value("time_reference"), "123456789");
    EXPECT_EQ(value("coding_history"), "A=PCM,F=44100");
}

// The payload of the first chunk called tag, found by walking the chunks.
std::vector<uint8_t> chunk_payload(const std::vector<uint8_t> &file, const char *tag)
{
    // The first chunk header follows the 12 bytes of "RIFF", size and "WAVE". An empty result
    // means the tag was not found or its payload runs past the end of the file; the callers catch
    // both through their size checks.
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t size = MX_RL32(&file[pos + 4]);
        if (!std::memcmp(&file[pos], tag, 4) && pos + 8 + size <= file.size())
            return {file.begin() + static_cast<long>(pos) + 8, file.begin() + static_cast<long>(pos + 8 + size)};
        pos += 8 + size;
    }
    return {};
}

// Issue 15: with "bext" between "fact" and "data" the trailer wrote the
// sample count into the end of the coding history and left "fact" at 0.
TEST(WavMuxer, FactCountLandsInTheFactChunkBeforeBext)
{
    const std::string path = temp_path("f32bext.wav");
    int ret = 0;
    // Float samples are used because this is the case in which the tests expect a "fact" chunk;
    // 0.1 s makes 4410 samples.
    write_wav(path, 0.1, true, &ret, MX_CODEC_ID_PCM_F32LE);
    ASSERT_EQ(ret, 0);
    const auto file = read_file(path);
    const auto fact = chunk_payload(file, "fact");
    ASSERT_EQ(fact.size(), 4u);
    EXPECT_EQ(MX_RL32(fact.data()), 4410u);
    const auto bext = chunk_payload(file, "bext");
    // The coding history starts after 602 bytes of fixed fields, so a longer payload is needed
    // before the range below may be formed.
    ASSERT_GT(bext.size(), 602u);
    // The text has 13 characters; length 14 takes in the terminating zero. A count written over
    // the end of the history would change exactly these bytes.
    EXPECT_EQ(std::string(bext.begin() + 602, bext.end()), std::string("A=PCM,F=44100", 14));

    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    const MxDictionaryEntry *e = mx_dict_get(in->metadata, "coding_history", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "A=PCM,F=44100");
    EXPECT_EQ(in->streams[0]->duration, 4410);
    if (require_tool("mediainfo")) {
        // 4410 samples at 44100 Hz are 100 ms.
        EXPECT_EQ(capture("mediainfo --Inform='Audio;%Format%|%SamplingCount%|%Duration%' " + path),
                  "PCM|4410|100\n");
    }
    if (require_tool("sox")) {
        EXPECT_EQ(capture("sox --i -s " + path), "4410\n");
    }
}

TEST(WavDemuxer, Rf64AndPipeOutputReadToTheEnd)
{
    const std::string path = temp_path("plain.wav");
    int ret = 0;
    const auto samples = write_wav(path, 0.5, false, &ret);
    ASSERT_EQ(ret, 0);
    const auto plain = read_file(path);

    // RF64 (EBU Tech 3306): the sizes move to a ds64 chunk.
    auto rf64 = plain;
    // The chunk is an 8-byte header and a 28-byte body. The 64-bit data size goes to offset 16 and
    // the sample count to 24: 88200 bytes / 4 = 22050. The fields not set here stay 0.
    std::vector<uint8_t> ds64 = {'d', 's', '6', '4', 28, 0, 0, 0};
    ds64.resize(36, 0);
    MX_WL64(&ds64[16], samples.size());
    MX_WL64(&ds64[24], samples.size() / 4);
    std::memcpy(rf64.data(), "RF64", 4);
    // All ones in a 32-bit size says that the real value is in the ds64 chunk; the data chunk gets
    // the same mark below.
    MX_WL32(&rf64[4], 0xFFFFFFFFu);
    // Goes in right after the 12-byte file header, so the reader has the real sizes before it
    // meets the data chunk.
    rf64.insert(rf64.begin() + 12, ds64.begin(), ds64.end());
    // Stops at the first match. Going on could hit the same four bytes within the samples and
    // change them.
    for (size_t i = 12; i + 8 <= rf64.size(); i++)
        if (!std::memcmp(&rf64[i], "data", 4)) {
            MX_WL32(&rf64[i + 4], 0xFFFFFFFFu);
            break;
        }

    // What a pipe receives: sizes left at 0.
    auto pipe = plain;
    MX_WL32(&pipe[4], 0);
    for (size_t i = 12; i + 8 <= pipe.size(); i++)
        if (!std::memcmp(&pipe[i], "data", 4)) {
            MX_WL32(&pipe[i + 4], 0);
            break;
        }
    // Both variants hold the same samples as the plain file. MX_NOPTS_VALUE as the duration means
    // that the row makes no claim about it, since a size of 0 gives nothing to compute it from.
    const struct {
        const char *name;
        std::vector<uint8_t> file;
        int64_t duration;
    } cases[] = {{"rf64", rf64, 22050}, {"pipe", pipe, MX_NOPTS_VALUE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p2 = temp_path("variant.wav");
        write_file(p2, c.file);
        Input in = open_input(p2, &ret);
        ASSERT_EQ(ret, 0);
        if (c.duration != MX_NOPTS_VALUE) {
            EXPECT_EQ(in->streams[0]->duration, c.duration);
        }
        const Packets p = read_all(in.get());
        EXPECT_EQ(p.end, MXERROR_EOF);
        EXPECT_TRUE(p.data[0] == samples);
    }
}

TEST(WavMuxer, CodecWithoutWaveTagIsRefused)
{
    mx_register_all();
    MxFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, "wav", nullptr), 0);
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = MX_CODEC_ID_PCM_S16BE;
    st->codec->sample_rate = 8000;
    st->codec->channels = 1;
    // Output goes to a growing memory buffer, so no file is needed to watch a refusal.
    ASSERT_EQ(mxio_open_dyn_buf(&s->pb), 0);
    {
        LogCapture log;
        EXPECT_LT(mxformat_write_header(s, nullptr), 0);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "pcm_s16be codec not supported in WAVE format\n"));
    }
    uint8_t *buf = nullptr;
    // Closing hands the buffer over to the caller, who frees it. The pointer in the context is
    // then cleared so that it does not refer to the closed output.
    mxio_close_dyn_buf(s->pb, &buf);
    mx_free(buf);
    s->pb = nullptr;
    mxformat_free_context(s);
}

// Issue 16: an AVI copied to WAV was refused with a bare -1 ("Operation not
// permitted") after 20 bytes were written. Now a message, a real error code
// and nothing written.
TEST(WavMuxer, RefusedStreamsWriteNothing)
{
    // `streams` gives the kinds of stream in order and `audio` the codec of each audio stream; the
    // video-only row does not use it. The last row has a proper single stream and fails on its
    // codec alone.
    const struct {
        const char *name;
        std::vector<MxMediaType> streams;
        MxCodecID audio;
        const char *message;
    } cases[] = {
        {"video and audio", {MXMEDIA_TYPE_VIDEO, MXMEDIA_TYPE_AUDIO}, MX_CODEC_ID_PCM_S16LE,
         "WAV can hold only one audio stream\n"},
        {"two audio streams", {MXMEDIA_TYPE_AUDIO, MXMEDIA_TYPE_AUDIO}, MX_CODEC_ID_PCM_S16LE,
         "WAV can hold only one audio stream\n"},
        {"video only", {MXMEDIA_TYPE_VIDEO}, MX_CODEC_ID_PCM_S16LE, "WAV can hold only one audio stream\n"},
        {"no wave tag", {MXMEDIA_TYPE_AUDIO}, MX_CODEC_ID_PCM_S16BE, "pcm_s16be codec not supported in WAVE format\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mx_register_all();
        MxFormatContext *s = nullptr;
        ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, "wav", nullptr), 0);
        for (MxMediaType type : c.streams) {
            MxStream *st = mxformat_new_stream(s, nullptr);
            st->codec->codec_type = type;
            if (type == MXMEDIA_TYPE_AUDIO) {
                st->codec->codec_id = c.audio;
                st->codec->sample_rate = 8000;
                st->codec->channels = 1;
            } else {
                // The video stream has a codec, a size and a time base, so nothing missing in it
                // explains the refusal. The message check then ties the refusal to the number and
                // kind of streams.
                st->codec->codec_id = MX_CODEC_ID_MPEG4;
                st->codec->width = 32;
                st->codec->height = 16;
                st->codec->time_base = {1, 25};
            }
        }
        ASSERT_EQ(mxio_open_dyn_buf(&s->pb), 0);
        {
            LogCapture log;
            // The exact code matters: a bare -1 would pass a check for a negative value but be
            // shown to the user as another error.
            EXPECT_EQ(mxformat_write_header(s, nullptr), MXERROR(EINVAL));
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message));
        }
        uint8_t *buf = nullptr;
        // The return value is the number of bytes collected, so 0 proves that the streams were
        // checked before the first write.
        EXPECT_EQ(mxio_close_dyn_buf(s->pb, &buf), 0) << "bytes were written before the refusal";
        mx_free(buf);
        s->pb = nullptr;
        mxformat_free_context(s);
    }
}

// Issue 16: a packet of a block codec holds many blocks (63 of GSM 6.10 in
// 4095 bytes) and lasts as long as all of them, not one.
TEST(WavDemuxer, BlockCodecPacketsLastAllTheirBlocks)
{
    ASSERT_TRUE(require_tool("sox"));
    // Samples in one mono block. IMA ADPCM in 256 bytes has a 4-byte header holding one sample and
    // then 252 * 2 more, 505 in all; MS ADPCM has a 7-byte header holding two and then 249 * 2,
    // which makes 500.
    const struct {
        const char *encoding;
        int block_samples;
    } cases[] = {{"gsm-full-rate", 320}, {"ima-adpcm", 505}, {"ms-adpcm", 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encoding);
        const std::string wav = temp_path("block.wav");
        // -R makes sox repeatable. Three seconds are 24000 samples or 75 GSM blocks, more than the
        // 63 that fit into one packet, so the step from one packet to the next is tested too.
        ASSERT_EQ(run("sox -R -n -r 8000 -c 1 -e " + std::string(c.encoding) + " " + wav + " synth 3 sine 440"), 0);
        // The count sox reports is the independent reference for the sum of all packet durations.
        const int64_t sox_samples = std::stoll(capture("sox --i -s " + wav));
        int ret = 0;
        Input in = open_input(wav, &ret);
        ASSERT_EQ(ret, 0);
        const MxCodecContext *codec = in->streams[0]->codec;
        int64_t next = 0, packets = 0;
        for (;;) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            if (mx_read_frame(in.get(), &pkt) < 0)
                break;
            // Each packet must begin where the one before ended; a duration of one block instead
            // of all would break this at the second packet.
            EXPECT_EQ(pkt.pts, next);
            // Whole blocks in the packet times samples per block: 4095 / 65 * 320 = 20160 for GSM.
            EXPECT_EQ(pkt.duration, pkt.size / codec->block_align * c.block_samples);
            // Decoders of block codecs may read past the payload: it is owned
            // and followed by zero padding (only PCM may borrow the buffer).
            ASSERT_NE(pkt.destruct, nullptr);
            EXPECT_TRUE(std::all_of(pkt.data + pkt.size, pkt.data + pkt.size + MX_INPUT_BUFFER_PADDING_SIZE,
                                    [](uint8_t b) { return b == 0; }));
            next = pkt.pts + pkt.duration;
            packets++;
            mx_free_packet(&pkt);
        }
        EXPECT_GT(packets, 1);
        // With no gaps between packets, the end of the last one is the total length.
        EXPECT_EQ(next, sox_samples);
    }
}

TEST(WavDemuxer, SeekingLandsOnBlocks)
{
    const std::string path = temp_path("seek.wav");
    int ret = 0;
    write_wav(path, 1.0, false, &ret);
    ASSERT_EQ(ret, 0);
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    // File position of the first sample, the base for the packet positions checked below.
    const int64_t data_start = in->data_offset;
    // Covers a target inside the file, one before its start, which is held at 0, and one with the
    // backward flag. `sample` is where reading must go on.
    const struct {
        int64_t ts;
        int flags;
        int64_t sample;
    } cases[] = {{22050, 0, 22050}, {-5, 0, 0}, {1000, MXSEEK_FLAG_BACKWARD, 1000}};
    for (const auto &c : cases) {
        // Calls the demuxer's own functions instead of the library's general seek and read, so
        // cur_dts and the packet position show exactly what the WAV code did.
        ASSERT_EQ(in->iformat->read_seek(in.get(), 0, c.ts, c.flags), 0);
        EXPECT_EQ(in->streams[0]->cur_dts, c.sample);
        MxPacket pkt;
        mx_init_packet(&pkt);
        ASSERT_GT(in->iformat->read_packet(in.get(), &pkt), 0);
        // A stereo 16-bit sample pair takes 4 bytes, so sample 22050 lies 88200 bytes into the
        // data.
        EXPECT_EQ(pkt.pos, data_start + c.sample * 4);
        mx_free_packet(&pkt);
    }
}

TEST(WavDemuxer, SmvVideoComesAsASecondStream)
{
    // fmt, 1 s of 8-bit mono audio at 8000 Hz, then an SMV0 chunk whose
    // header is followed by two 64-byte blocks of one picture each.
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0,
                              'd', 'a', 't', 'a', 0x40, 0x1F, 0, 0};
    // 0x80 is silence in unsigned 8-bit samples. The 8000 bytes match the size 0x1F40 in the data
    // header.
    f.resize(f.size() + 8000, 0x80);
    // After the eight characters and one zero byte come three-byte little-endian numbers. The
    // first two, 16 and 8, are the width and height expected below, and 64 is the block length
    // used in the loop.
    const uint8_t smv[] = {'S', 'M', 'V', '0', '0', '2', '0', '0', 0, 16, 0, 0, 8, 0, 0, 12, 0, 0, 0, 0, 0,
                           64, 0, 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    f.insert(f.end(), smv, smv + sizeof(smv));
    // Each block is a three-byte picture size, 10 picture bytes (0xD0 in the first block, 0xD1 in
    // the second) and zeros up to 64.
    for (int k = 0; k < 2; k++) {
        std::vector<uint8_t> block(64, 0);
        block[0] = 10; // picture size (24 bits)
        for (int i = 0; i < 10; i++)
            block[3 + i] = static_cast<uint8_t>(0xD0 + k);
        f.insert(f.end(), block.begin(), block.end());
    }
    MX_WL32(&f[4], static_cast<uint32_t>(f.size() - 8));
    const std::string path = temp_path("smv.wav");
    write_file(path, f);

    int ret = 0;
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(in->nb_streams, 2u);
    EXPECT_EQ(in->streams[1]->codec->codec_id, MX_CODEC_ID_MJPEG);
    EXPECT_EQ(in->streams[1]->codec->width, 16);
    EXPECT_EQ(in->streams[1]->codec->height, 8);
    EXPECT_EQ(in->streams[1]->duration, 2);
    const Packets p = read_all(in.get());
    EXPECT_EQ(p.end, MXERROR_EOF);
    // The audio must stop at the end of its chunk even though the file goes on with the video
    // blocks.
    EXPECT_EQ(p.data[0].size(), 8000u);
    ASSERT_EQ(p.count[1], 2);
    // Only the pictures themselves come out: the size prefix and the 51 filler bytes of each block
    // are left behind.
    EXPECT_EQ(p.data[1], std::vector<uint8_t>({0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD1, 0xD1,
                                               0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1}));
}

// A small valid file: fmt, an odd-sized unknown chunk, data.
std::vector<uint8_t> small_wav(uint32_t data_size_field, size_t data_bytes)
{
    // The size written in the data header and the number of bytes that follow are separate
    // arguments, so a test can make them disagree. The format is 16-bit mono at 8000 Hz.
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    // The three payload bytes have no pad byte after them. The chunk covers offsets 36 to 46,
    // "data" starts at 47 and the samples at 55, a position the damage test depends on.
    const std::vector<uint8_t> odd = {'o', 'd', 'd', ' ', 3, 0, 0, 0, 1, 2, 3};
    f.insert(f.end(), odd.begin(), odd.end());
    const std::vector<uint8_t> data = {'d', 'a', 't', 'a', 0, 0, 0, 0};
    f.insert(f.end(), data.begin(), data.end());
    // Writes to the last four bytes, so it has to come before the samples are appended.
    MX_WL32(&f[f.size() - 4], data_size_field);
    for (size_t i = 0; i < data_bytes; i++)
        f.push_back(static_cast<uint8_t>(i * 3));
    MX_WL32(&f[4], static_cast<uint32_t>(f.size() - 8));
    return f;
}

// check_damaged uses `name`, `file` and `opens` by these names. `payload` is read only by the
// check function, which is not called for files that must not open, so those rows leave it at 0.
struct DamageCase {
    const char *name;
    std::vector<uint8_t> file;
    bool opens;
    size_t payload; // bytes read before the end
};

TEST(WavDemuxer, DamagedFilesEndCleanly)
{
    const auto good = small_wav(10000, 10000);
    auto cut_header = good;
    // Ends inside the fmt chunk, whose 16-byte body starts at offset 20: only 10 bytes of it are
    // left.
    cut_header.resize(30);
    auto cut_data = good;
    cut_data.resize(good.size() - 3333);
    auto no_fmt = small_wav(100, 100);
    no_fmt[12] = 'x'; // "xmt "
    auto data_first = small_wav(100, 100);
    // Renames the fmt chunk, so the reader meets a data chunk before it knows any format.
    std::memcpy(&data_first[12], "data", 4);
    auto short_list = small_wav(100, 100);
    // Offset 36 is the odd chunk. As a LIST of 3 bytes it cannot even hold its four-character
    // type.
    std::memcpy(&short_list[36], "LIST", 4);
    auto zero_channels = small_wav(100, 100);
    // Offset 22 is the low byte of the channel count. The file must still open and give all its
    // bytes, so a count of 0 must not be used as a divisor on the way.
    zero_channels[22] = 0;
    auto huge_fmt = small_wav(100, 100);
    // Offset 16 is the size field of the fmt chunk.
    MX_WL32(&huge_fmt[16], 0xFFFFFFF0u);
    std::vector<uint8_t> rf64_negative = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E',
                                          'd', 's', '6', '4', 28,   0,    0,    0};
    for (int i = 0; i < 8; i++)
        rf64_negative.push_back(0);
    // The second 64-bit field of ds64 is the data size; eight bytes of 0xFF make it -1 when read
    // as signed. With the 8 zeros before and the 12 after, the body has the declared 28 bytes.
    for (int i = 0; i < 8; i++)
        rf64_negative.push_back(0xFF);
    for (int i = 0; i < 12; i++)
        rf64_negative.push_back(0);

    // A data size of 0, or one beyond the end, means that everything up to the end of the file is
    // played, so `payload` there is the number of bytes really present. The cut file keeps 10000 -
    // 3333 = 6667.
    const DamageCase cases[] = {
        {"good", good, true, 10000},
        {"data size 0 plays to the end", small_wav(0, 5000), true, 5000},
        {"data size past the end", small_wav(0x7FFFFFF0, 777), true, 777},
        {"odd data size", small_wav(101, 101), true, 101},
        {"truncated header", cut_header, false, 0},
        {"truncated data", cut_data, true, 10000 - 3333},
        {"no fmt chunk", no_fmt, false, 0},
        {"data before fmt", data_first, false, 0},
        {"LIST too short", short_list, false, 0},
        {"zero channels", zero_channels, true, 100},
        {"absurd fmt size", huge_fmt, false, 0},
        {"negative ds64 sizes", rf64_negative, false, 0},
        {"empty file", {}, false, 0},
    };
    check_damaged(cases, "damaged.wav", [](const DamageCase &c, const Packets &p) {
        // Stream 0 can be used without a further check, as this function runs only for files that
        // opened and were read to an error or the end.
        EXPECT_EQ(p.data[0].size(), c.payload);
        // What was read is the file's data, byte for byte.
        const size_t data_pos = 55;
        // The samples start at 12 + 24 + 11 + 8 = 55: file header, fmt chunk, odd chunk and data
        // header. Every file that opens keeps this layout, so a change to small_wav must be
        // followed here.
        EXPECT_TRUE(std::equal(p.data[0].begin(), p.data[0].end(), c.file.begin() + data_pos));
    });
}

} // namespace
