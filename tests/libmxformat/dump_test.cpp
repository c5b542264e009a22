// The human-readable dump of a format context, and the packet and hex dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "mem_source.h"

namespace {

const MxInputFormat kFakeDemuxer = [] {
    MxInputFormat f{};
    f.name = "fakefmt";
    f.long_name = "a demuxer that reads nothing";
    return f;
}();

const MxInputFormat kIdsDemuxer = [] {
    MxInputFormat f{};
    f.name = "idsfmt";
    f.flags = MXFMT_SHOW_IDS;
    return f;
}();

// The text of every info-level message while alive.
std::string info_text()
{
    std::string out;
    for (const auto &[level, text] : kvtest::LogCapture::lines())
        if (level <= MX_LOG_INFO)
            out += text;
    return out;
}

std::string codec_text(MxStream *st)
{
    char buf[256];
    mxcodec_string(buf, sizeof(buf), st->codec, 0);
    return buf;
}

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->iformat = &kFakeDemuxer;
    }
    void TearDown() override { mxformat_free_context(s); }

    MxStream *video()
    {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = MX_CODEC_ID_RAWVIDEO;
        st->codec->width = 720;
        st->codec->height = 576;
        st->codec->time_base = {1, 25};
        st->time_base = {1, 90000};
        st->r_frame_rate = {30000, 1001};
        st->avg_frame_rate = {25, 1};
        return st;
    }
    MxStream *audio()
    {
        MxStream *st = mxformat_new_stream(s, nullptr);
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        st->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
        st->codec->sample_rate = 48000;
        st->codec->channels = 2;
        return st;
    }

    MxFormatContext *s = nullptr;
};

TEST_F(DumpTest, InputLayout)
{
    MxStream *v = video();
    v->sample_aspect_ratio = {16, 15};
    v->disposition = MX_DISPOSITION_DEFAULT | MX_DISPOSITION_FORCED;
    mx_dict_set(&v->metadata, "language", "eng", 0);
    MxStream *a = audio();
    mx_dict_set(&a->metadata, "title", "Commentary", 0);
    a->disposition = MX_DISPOSITION_COMMENT;
    mx_dict_set(&s->metadata, "title", "Test", 0);
    mx_dict_set(&s->metadata, "comment", "two\nlines", 0);
    s->duration = 3723 * int64_t(MX_TIME_BASE) + 450000; // 1:02:03.45
    s->start_time = 1500;
    s->bit_rate = 1411200;

    kvtest::LogCapture log;
    mx_dump_format(s, 0, "in.fake", 0);
    const std::string want = "Input #0, fakefmt, from 'in.fake':\n"
                             "  Metadata:\n"
                             "    title           : Test\n"
                             "    comment         : two\n"
                             "                    : lines\n"
                             "  Duration: 01:02:03.45, start: 0.001500, bitrate: 1411 kb/s\n"
                             "    Stream #0:0(eng): " +
                             codec_text(v) +
                             ", SAR 16:15 DAR 4:3, 25 fps, 29.97 tbr, 90k tbn, 25 tbc (default) (forced)\n"
                             "    Stream #0:1: " +
                             codec_text(a) +
                             " (comment)\n"
                             "    Metadata:\n"
                             "      title           : Commentary\n";
    EXPECT_EQ(info_text(), want);
}

TEST_F(DumpTest, UnknownTimesAndDebugDetails)
{
    MxStream *v = video();
    v->codec_info_nb_frames = 7;
    v->id = 0x1e0;
    s->iformat = &kIdsDemuxer;
    s->duration = s->start_time = MX_NOPTS_VALUE;
    kvtest::LogCapture log;
    mx_dump_format(s, 2, "x", 0);
    EXPECT_NE(info_text().find("  Duration: N/A, bitrate: N/A\n"), std::string::npos) << info_text();
    EXPECT_NE(info_text().find("    Stream #2:0[0x1e0]: "), std::string::npos);
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, ", 7, 1/90000"));
}

TEST_F(DumpTest, PasswordInUrlIsHidden)
{
    kvtest::LogCapture log;
    mx_dump_format(s, 0, "http://user:secret@example.com/a.fake", 0);
    EXPECT_NE(info_text().find("Input #0, fakefmt, from 'http://user:***@example.com/a.fake':\n"), std::string::npos)
        << info_text();
    EXPECT_EQ(info_text().find("secret"), std::string::npos);
}

TEST_F(DumpTest, ChaptersWithoutProgramsNeverSayNoProgram)
{
    audio();
    mx_new_chapter(s, 1, {1, 1000}, 0, 1500, "Intro");
    mx_new_chapter(s, 2, {1, 1000}, 1500, 4000, "Main");
    kvtest::LogCapture log;
    mx_dump_format(s, 0, "c", 0);
    const std::string text = info_text();
    EXPECT_NE(text.find("    Chapter #0.0: start 0.000000, end 1.500000\n"
                        "    Metadata:\n"
                        "      title           : Intro\n"
                        "    Chapter #0.1: start 1.500000, end 4.000000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("No Program"), std::string::npos);
}

TEST_F(DumpTest, ProgramsListTheirStreamsThenTheRest)
{
    video();
    audio();
    audio();
    MxProgram *p = mx_new_program(s, 5);
    mx_dict_set(&p->metadata, "name", "News", 0);
    p->stream_index = static_cast<unsigned *>(mx_malloc(2 * sizeof(unsigned)));
    p->stream_index[0] = 2;
    p->stream_index[1] = 40; // never created: skipped, not read
    p->nb_stream_indexes = 2;
    kvtest::LogCapture log;
    mx_dump_format(s, 0, "p", 0);
    const std::string text = info_text();
    const size_t prog = text.find("  Program 5 News\n    Metadata:\n      name            : News\n    Stream #0:2: ");
    const size_t none = text.find("  No Program\n    Stream #0:0: ");
    ASSERT_NE(prog, std::string::npos) << text;
    ASSERT_NE(none, std::string::npos) << text; // the program lists fewer entries than there are streams
    EXPECT_LT(prog, none);
    EXPECT_NE(text.find("    Stream #0:1: ", none), std::string::npos);
    EXPECT_EQ(text.find("    Stream #0:2: ", none), std::string::npos); // printed once
}

TEST_F(DumpTest, OutputHasNoTimes)
{
    const MxOutputFormat muxer = [] {
        MxOutputFormat f{};
        f.name = "fakemux";
        return f;
    }();
    s->iformat = nullptr;
    s->oformat = &muxer;
    audio();
    kvtest::LogCapture log;
    mx_dump_format(s, 1, "out.fake", 1);
    EXPECT_EQ(info_text().rfind("Output #1, fakemux, to 'out.fake':\n", 0), 0u) << info_text();
    EXPECT_EQ(info_text().find("Duration"), std::string::npos);
}

TEST(PacketDump, FieldsAndHexDump)
{
    MxStream st{};
    st.time_base = {1, 1000};
    uint8_t payload[20];
    for (int i = 0; i < 20; i++)
        payload[i] = static_cast<uint8_t>(i < 10 ? 'A' + i : i);
    MxPacket pkt{};
    mx_init_packet(&pkt);
    pkt.data = payload;
    pkt.size = 20;
    pkt.stream_index = 1;
    pkt.flags = MX_PKT_FLAG_KEY;
    pkt.duration = 40;
    pkt.pts = 1240;

    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    mx_pkt_dump2(f, &pkt, 1, &st);
    fclose(f);
    const std::string want = "stream #1:\n"
                             "  keyframe=1\n"
                             "  duration=0.040\n"
                             "  dts=N/A  pts=1.240\n"
                             "  size=20\n"
                             "00000000  41 42 43 44 45 46 47 48 49 4a 0a 0b 0c 0d 0e 0f ABCDEFGHIJ......\n"
                             "00000010  10 11 12 13                                     ....\n";
    EXPECT_EQ(std::string(text, len), want);
    free(text);

    kvtest::LogCapture log;
    mx_pkt_dump_log2(nullptr, MX_LOG_WARNING, &pkt, 1, &st);
    std::string logged;
    for (const auto &[level, line] : kvtest::LogCapture::lines()) {
        EXPECT_EQ(level, MX_LOG_WARNING);
        logged += line;
    }
    EXPECT_EQ(logged, want);
}

} // namespace
