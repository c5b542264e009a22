// The format registry, name and extension matching, muxer choice and input
// probing with demuxers registered here.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "mem_source.h"

using kvtest::LogCapture;
using kvtest::MemIO;
using kvtest::MemSource;

namespace {

// The length test runs before memcmp, so a buffer shorter than the magic counts as no match and is
// never read past its end. With buf null and buf_size 0 the comparison isn't reached either.
bool starts(const MxProbeData *pd, const char *magic)
{
    const size_t n = std::strlen(magic);
    return pd->buf_size >= static_cast<int>(n) && !std::memcmp(pd->buf, magic, n);
}

// Every probe function checks that the padding after the data is zero.
int g_bad_padding = 0;
// Bad bytes are counted instead of asserted here because probe functions run deep inside the
// library's calls. TearDown turns a count other than zero into a failure of the test that caused
// it.
void check_padding(const MxProbeData *pd)
{
    // Reads the MXPROBE_PADDING_SIZE bytes that start at index buf_size, so the memory must extend
    // that far beyond the stated size, even when the size is 0.
    for (int i = 0; i < MXPROBE_PADDING_SIZE; i++)
        g_bad_padding += pd->buf[pd->buf_size + i] != 0;
}

// Shared by kvtie_a and kvtie_b, which therefore score an equal 100 on the same data and leave no
// single winner.
int probe_tie(MxProbeData *pd)
{
    check_padding(pd);
    return starts(pd, "TIE!") ? MXPROBE_SCORE_MAX : 0;
}
int probe_low(MxProbeData *pd)
{
    // The score of 25 sits right on the border the tests explore: format2 accepts it over a given
    // score of 24 but not over 25, and buffer probing settles for it only on its last step, with a
    // warning.
    check_padding(pd);
    return starts(pd, "LOW!") ? 25 : 0;
}
int probe_high(MxProbeData *pd)
{
    check_padding(pd);
    return starts(pd, "HIGH") ? MXPROBE_SCORE_MAX : 0;
}
// Recognises its data only once 8192 bytes are there.
int probe_late(MxProbeData *pd)
{
    check_padding(pd);
    // Both conditions must hold for 80. With 4096 bytes of matching data the score is still 0,
    // which forces buffer probing to go on to a larger step.
    return starts(pd, "LATE") && pd->buf_size >= 8192 ? 80 : 0;
}
// Since the content never scores, whatever score kvpx ends up with comes from its file extension.
int probe_none(MxProbeData *pd)
{
    check_padding(pd);
    return 0;
}

const MxInputFormat g_tie_a = {.name = "kvtie_a", .read_probe = probe_tie};
const MxInputFormat g_tie_b = {.name = "kvtie_b", .read_probe = probe_tie};
const MxInputFormat g_low = {.name = "kvlow", .read_probe = probe_low};
const MxInputFormat g_high = {.name = "kvhigh", .read_probe = probe_high};
const MxInputFormat g_late = {.name = "kvlate", .read_probe = probe_late};
// Has no probe function, so a matching extension alone gives it the full extension score of 50.
// Compare kvpx, where a probe function that returned 0 holds the same kind of match down to 1.
const MxInputFormat g_ext = {.name = "kvext", .extensions = "kvx"};
const MxInputFormat g_probe_ext = {.name = "kvpx", .extensions = "kvp,kvq", .read_probe = probe_none};
// MXFMT_NOFILE makes this format a candidate only while is_opened is 0. The same name "a.kvn"
// finds it then and finds nothing once the input is open.
const MxInputFormat g_nofile = {.name = "kvnofile", .flags = MXFMT_NOFILE, .extensions = "kvn"};
// The name is a comma-separated list. Each item can be looked up by itself, but the whole string
// is not a name.
const MxInputFormat g_alias = {.name = "kvmkv,kvwebm"};

const MxOutputFormat g_omp4 = {.name = "kvmp4", .mime_type = "video/mp4", .extensions = "kvmp4,kvm4a",
                         .audio_codec = MX_CODEC_ID_AAC, .video_codec = MX_CODEC_ID_MPEG4};
const MxOutputFormat g_omkv = {.name = "kvmatroska", .mime_type = "video/x-kvmatroska", .extensions = "kvmkv",
                         .audio_codec = MX_CODEC_ID_MP3, .video_codec = MX_CODEC_ID_H264,
                         .subtitle_codec = MX_CODEC_ID_AC3};
// Deliberately has the same name as g_omkv. A lookup by name alone yields whichever was registered
// first, so only the extension or the MIME type can select this one.
const MxOutputFormat g_omka = {.name = "kvmatroska", .mime_type = "audio/x-kvmatroska", .extensions = "kvmka",
                         .audio_codec = MX_CODEC_ID_MP3};
// MPEG4 has two rows with tags, H264 has a row whose tag is 0, and the MX_CODEC_ID_NONE row ends
// the table. The codec queries below rely on a zero tag counting as not supported.
const MxCodecTag kTags[] = {
    {MX_CODEC_ID_MPEG4, 0x31}, {MX_CODEC_ID_H264, 0}, {MX_CODEC_ID_MPEG4, 0x32}, {MX_CODEC_ID_NONE, 0}};
const MxCodecTag *const kTagLists[] = {kTags, nullptr};
const MxOutputFormat g_otags = {.name = "kvtags", .codec_tag = kTagLists};
// Answers 1 for DTS and 0 for other codecs, ignoring the second argument, so a query result shows
// that the callback decided it.
int query(MxCodecID id, int)
{
    return id == MX_CODEC_ID_DTS;
}
const MxOutputFormat g_oquery = {.name = "kvquery", .query_codec = query};

class ProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The registry belongs to the process, while gtest sets the suite up again when tests are
        // repeated. The static flag keeps registration to one run.
        static bool done = false;
        if (done)
            return;
        done = true;
        // The built-in formats have to go in first. RegistryOrderAndNames expects the formats of
        // this file to be the last nine in the list.
        mx_register_all();
        for (const MxInputFormat *f : {&g_tie_a, &g_tie_b, &g_low, &g_high, &g_late, &g_ext, &g_probe_ext, &g_nofile,
                                 &g_alias, &g_tie_a})
            mx_register_input_format(f); // the second g_tie_a is ignored
        // Order matters twice: g_omkv must come before g_omka to win a lookup by their common
        // name, and g_oquery must be last because a test expects nothing after it.
        for (const MxOutputFormat *f : {&g_omp4, &g_omkv, &g_omka, &g_otags, &g_oquery})
            mx_register_output_format(f);
    }
    void SetUp() override { g_bad_padding = 0; }
    void TearDown() override { EXPECT_EQ(g_bad_padding, 0); }
};

std::vector<uint8_t> with_magic(const char *magic, size_t size)
{
    // The copy is cut to size if the magic is longer. The remaining bytes follow their position,
    // so misplaced or repeated data shows in a comparison: index 4 gives 4 * 31 + 1 = 125, and
    // index 33 gives 1024, which wraps to 0.
    std::vector<uint8_t> d(size, 0);
    std::memcpy(d.data(), magic, std::min(size, std::strlen(magic)));
    for (size_t i = std::strlen(magic); i < size; i++)
        d[i] = static_cast<uint8_t>(i * 31 + 1);
    return d;
}

// An ID3v2 tag header whose syncsafe size is tag_size.
std::vector<uint8_t> id3(int tag_size, uint8_t flags = 0)
{
    // Syncsafe means seven bits per byte with the top bit clear, highest part first: 100 is stored
    // as 0, 0, 0, 100 and 200 as 0, 0, 1, 72. The size leaves out this 10-byte header and, if flag
    // 0x10 is set, the 10-byte footer.
    return {'I', 'D', '3', 4, 0, flags, static_cast<uint8_t>((tag_size >> 21) & 0x7F),
            static_cast<uint8_t>((tag_size >> 14) & 0x7F), static_cast<uint8_t>((tag_size >> 7) & 0x7F),
            static_cast<uint8_t>(tag_size & 0x7F)};
}

TEST_F(ProbeTest, RegistryOrderAndNames)
{
    std::vector<std::string> names;
    // Passing nullptr asks for the first format, and a returned nullptr ends the walk.
    for (const MxInputFormat *f = nullptr; (f = mx_iformat_next(f));)
        names.emplace_back(f->name);
    const std::vector<std::string> tail(names.end() - 9, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"kvtie_a", "kvtie_b", "kvlow", "kvhigh", "kvlate", "kvext", "kvpx",
                                              "kvnofile", "kvmkv,kvwebm"}));
    EXPECT_EQ(mx_find_input_format("KVWEBM"), &g_alias);
    EXPECT_EQ(mx_find_input_format("kvmkv"), &g_alias);
    // "kvm" is only a prefix of a list item. Lookup compares whole items, ignoring case.
    EXPECT_EQ(mx_find_input_format("kvm"), nullptr);
    EXPECT_EQ(mx_find_input_format("kvmkv,kvwebm"), nullptr);
    EXPECT_EQ(mx_find_input_format(nullptr), nullptr);
    EXPECT_EQ(mx_oformat_next(&g_oquery), nullptr);
}

TEST_F(ProbeTest, MatchExtension)
{
    const struct {
        const char *filename, *extensions;
        int match;
    } cases[] = {
        {"a.MKV", "mkv,webm", 1},
        {"dir.x/a.webm", "mkv,webm", 1},
        {"a.tar.gz", "gz", 1},
        {"a.mk", "mkv", 0},
        {"a.mkv", "mk", 0},
        {"noext", "mkv", 0},
        {"a.", "mkv,", 1}, // an empty extension matches an empty list item
        {nullptr, "mkv", 0},
        {"a.mkv", nullptr, 0},
        // Each extension is compared on its first 31 characters.
        {"a.abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz0123456789,x", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filename ? c.filename : "(null)");
        EXPECT_EQ(mx_match_ext(c.filename, c.extensions), c.match);
    }
}

TEST_F(ProbeTest, GuessMuxer)
{
    EXPECT_EQ(mx_guess_format(nullptr, "out.kvmp4", nullptr), &g_omp4);
    EXPECT_EQ(mx_guess_format("KVMATROSKA", nullptr, nullptr), &g_omkv); // first of the name
    // Extensions and MIME types of their own: the real Matroska muxers are registered too.
    EXPECT_EQ(mx_guess_format(nullptr, "song.kvmka", nullptr), &g_omka);
    EXPECT_EQ(mx_guess_format(nullptr, nullptr, "audio/x-kvmatroska"), &g_omka);
    EXPECT_EQ(mx_guess_format("kvmatroska", "x.kvmka", nullptr), &g_omka); // 105 beats 100
    // A match by name outweighs an extension and a MIME type that both point to another muxer.
    EXPECT_EQ(mx_guess_format("kvmp4", "x.kvmka", "audio/x-kvmatroska"), &g_omp4);
    EXPECT_EQ(mx_guess_format(nullptr, "x.unknown", "none/none"), nullptr);

    EXPECT_EQ(mx_guess_codec(&g_omkv, nullptr, nullptr, nullptr, MXMEDIA_TYPE_VIDEO), MX_CODEC_ID_H264);
    EXPECT_EQ(mx_guess_codec(&g_omkv, nullptr, nullptr, nullptr, MXMEDIA_TYPE_AUDIO), MX_CODEC_ID_MP3);
    EXPECT_EQ(mx_guess_codec(&g_omkv, nullptr, nullptr, nullptr, MXMEDIA_TYPE_SUBTITLE), MX_CODEC_ID_AC3);
    EXPECT_EQ(mx_guess_codec(&g_omkv, nullptr, nullptr, nullptr, MXMEDIA_TYPE_DATA), MX_CODEC_ID_NONE);

    // The expected answers depend on what the format offers: its query callback, its tag lists, or
    // just its default codecs. MXERROR_PATCHWELCOME means "not known", as for DTS in g_omp4, and
    // differs from 0, which is a definite no.
    EXPECT_EQ(mxformat_query_codec(nullptr, MX_CODEC_ID_AAC, 0), MXERROR_PATCHWELCOME);
    EXPECT_EQ(mxformat_query_codec(&g_oquery, MX_CODEC_ID_DTS, 0), 1);
    EXPECT_EQ(mxformat_query_codec(&g_oquery, MX_CODEC_ID_AAC, 0), 0);
    EXPECT_EQ(mxformat_query_codec(&g_otags, MX_CODEC_ID_MPEG4, 0), 1);
    EXPECT_EQ(mxformat_query_codec(&g_otags, MX_CODEC_ID_H264, 0), 0); // its row has no tag
    EXPECT_EQ(mxformat_query_codec(&g_otags, MX_CODEC_ID_MP3, 0), 0);
    EXPECT_EQ(mxformat_query_codec(&g_omp4, MX_CODEC_ID_AAC, 0), 1);
    EXPECT_EQ(mxformat_query_codec(&g_omp4, MX_CODEC_ID_DTS, 0), MXERROR_PATCHWELCOME);
}

TEST_F(ProbeTest, ScoringRules)
{
    std::vector<uint8_t> tag_only = id3(100);
    // The tag takes 10 + 100 = 110 bytes, and 16 more still count as nothing to probe. The 64
    // bytes appended in the next sample are over that limit.
    tag_only.resize(110 + 16, 0); // not more than tag + 16 bytes: no payload
    std::vector<uint8_t> tag_then_low = id3(100);
    tag_then_low.resize(110, 0);
    const auto low = with_magic("LOW!", 64);
    tag_then_low.insert(tag_then_low.end(), low.begin(), low.end());
    std::vector<uint8_t> footer_then_high = id3(100, 0x10);
    // Flag 0x10 announces a footer, so the payload begins at 10 + 100 + 10 = 120. Skipping only
    // 110 bytes would land on zeros and miss the magic.
    footer_then_high.resize(120, 0);
    const auto high = with_magic("HIGH", 64);
    footer_then_high.insert(footer_then_high.end(), high.begin(), high.end());
    // Several tags in a row: probing looks behind all of them.
    std::vector<uint8_t> three_tags_then_high = id3(20);
    three_tags_then_high.resize(30, 0);
    // These two tags take 10 + 40 + 10 = 60 bytes and 10 + 0 = 10 bytes. After the first tag of
    // 30, the payload starts at 30 + 60 + 10 = 100.
    const auto with_footer = id3(40, 0x10), empty_tag = id3(0);
    three_tags_then_high.insert(three_tags_then_high.end(), with_footer.begin(), with_footer.end());
    three_tags_then_high.resize(30 + 60, 0);
    three_tags_then_high.insert(three_tags_then_high.end(), empty_tag.begin(), empty_tag.end());
    three_tags_then_high.insert(three_tags_then_high.end(), high.begin(), high.end());
    std::vector<uint8_t> two_tags_only = id3(20);
    two_tags_only.resize(30, 0);
    const auto big = id3(100);
    two_tags_only.insert(two_tags_only.end(), big.begin(), big.end());
    // First tag 30 bytes, second 110, then the same 16 bytes that are too few to count as payload.
    two_tags_only.resize(30 + 110 + 16, 0);

    // A tie is told from no match by the score: both give a null format, but the tie reports 100
    // and no match reports 0. An extension match on kvpx is worth 1 when there was content to
    // probe and 24 when only tags were there, still below the 25 of kvlow.
    const struct {
        const char *what;
        std::vector<uint8_t> data;
        const char *filename;
        int is_opened;
        const MxInputFormat *want;
        int score;
    } cases[] = {
        {"tie", with_magic("TIE!", 64), "", 1, nullptr, 100},
        {"low score", low, "", 1, &g_low, 25},
        {"extension only", std::vector<uint8_t>(64, 0), "a.kvx", 1, &g_ext, 50},
        {"extension lifts a probe to 1", std::vector<uint8_t>(64, 0), "a.KVQ", 1, &g_probe_ext, 1},
        {"no data after an ID3v2 tag", tag_only, "a.kvp", 1, &g_probe_ext, 24},
        {"data after an ID3v2 tag", tag_then_low, "a.kvp", 1, &g_low, 25},
        {"ID3v2 tag with footer", footer_then_high, "", 1, &g_high, 100},
        {"data after three ID3v2 tags", three_tags_then_high, "", 1, &g_high, 100},
        {"no data after two ID3v2 tags", two_tags_only, "a.kvp", 1, &g_probe_ext, 24},
        {"extension beats a low score", low, "a.kvx", 1, &g_ext, 50},
        {"nothing", std::vector<uint8_t>(64, 0), "", 1, nullptr, 0},
        {"no-file formats by name", std::vector<uint8_t>(64, 0), "a.kvn", 0, &g_nofile, 50},
        {"no-file formats skipped when opened", std::vector<uint8_t>(64, 0), "a.kvn", 1, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf = c.data;
        // The padding is added to the memory but left out of buf_size, which is what check_padding
        // expects.
        buf.resize(c.data.size() + MXPROBE_PADDING_SIZE, 0);
        MxProbeData pd = {c.filename, buf.data(), static_cast<int>(c.data.size())};
        // Starts at a value no case wants, so an expected 0 proves that the call wrote the score.
        int score = -1;
        EXPECT_EQ(mx_probe_input_format3(&pd, c.is_opened, &score), c.want);
        EXPECT_EQ(score, c.score);
    }

    // Without data or name the probe functions still get padded memory.
    MxProbeData empty = {nullptr, nullptr, 0};
    EXPECT_EQ(mx_probe_input_format(&empty, 1), nullptr);

    // format2 returns a format only above the given score, and raises it.
    auto buf = with_magic("LOW!", 64 + MXPROBE_PADDING_SIZE);
    // with_magic filled the padding with its pattern too, so it is cleared before the probe
    // functions check it.
    std::fill(buf.begin() + 64, buf.end(), 0);
    MxProbeData pd = {"", buf.data(), 64};
    // The comparison is strict: 25 does not exceed 25, while against 24 the format is returned and
    // score_max becomes 25.
    int score_max = 25;
    EXPECT_EQ(mx_probe_input_format2(&pd, 1, &score_max), nullptr);
    score_max = 24;
    EXPECT_EQ(mx_probe_input_format2(&pd, 1, &score_max), &g_low);
    EXPECT_EQ(score_max, 25);
    EXPECT_EQ(mx_probe_input_format(&pd, 1), &g_low);
}

struct BufferCase {
    const char *what;
    std::vector<uint8_t> data;
    const char *filename;
    unsigned offset, max_probe_size;
    int result;
    const MxInputFormat *want;
    int64_t bytes_read; // bytes delivered by the source while probing
    const char *warning;
};

TEST_F(ProbeTest, ProbeInputBuffer)
{
    // The magic sits at index 3000 of 6000 bytes, beyond the first probe step of 2048. That step
    // can't reach the offset, and the format is found at 4096.
    std::vector<uint8_t> high_at_3000(3000, 0);
    const auto high = with_magic("HIGH", 3000);
    high_at_3000.insert(high_at_3000.end(), high.begin(), high.end());
    // Probing starts with 2048 bytes and doubles. A score of 25 or less is taken only on the last
    // step, at the maximum size or the end of input. LATE scores 0 at 2048 and 4096, then 80 at
    // 8192, so 8192 bytes are read. A tie never names a format, so it reads all 10000 bytes and
    // fails. Bad limits are refused before a byte is read.
    const BufferCase cases[] = {
        {"tie to the end", with_magic("TIE!", 10000), "", 0, 0, MXERROR_INVALIDDATA, nullptr, 10000, nullptr},
        {"low score at the maximum size", with_magic("LOW!", 10000), "", 0, 4096, 0, &g_low, 4096,
         "Format kvlow detected only with low score of 25, misdetection possible!\n"},
        {"low score at end of input", with_magic("LOW!", 600), "", 0, 0, 0, &g_low, 600,
         "Format kvlow detected only with low score of 25, misdetection possible!\n"},
        {"extension only on the last step", std::vector<uint8_t>(600, 0), "x.kvp", 0, 0, 0, &g_probe_ext, 600,
         "Format kvpx detected only with low score of 1, misdetection possible!\n"},
        {"found when enough data is there", with_magic("LATE", 100000), "", 0, 0, 0, &g_late, 8192, nullptr},
        {"data after an offset", with_magic("JUNKHIGH", 5000), "", 4, 0, 0, &g_high, 2048, nullptr},
        {"offset beyond the first step", high_at_3000, "", 3000, 0, 0, &g_high, 4096, nullptr},
        {"nothing at all", {}, "", 0, 0, MXERROR_INVALIDDATA, nullptr, 0, nullptr},
        {"maximum too small", with_magic("HIGH", 100), "", 0, 1000, MXERROR(EINVAL), nullptr, 0, nullptr},
        {"offset not below the maximum", with_magic("HIGH", 100), "", 4096, 4096, MXERROR(EINVAL), nullptr, 0,
         nullptr},
    };
    for (const BufferCase &c : cases) {
        SCOPED_TRACE(c.what);
        MemSource src;
        src.data = c.data;
        src.chunk = 1024; // every probe step is a whole number of refills
        MemIO io(src, MXIO_BUFFER_SIZE, false, false); // a pipe: no seeking at all
        LogCapture log;
        const MxInputFormat *fmt = reinterpret_cast<const MxInputFormat *>(&src); // must be replaced
        EXPECT_EQ(mx_probe_input_buffer(io.get(), &fmt, c.filename, nullptr, c.offset, c.max_probe_size), c.result);
        // Must come before the read below, which raises the same counter to the full size.
        EXPECT_EQ(src.bytes_delivered, c.bytes_read);
        if (c.warning) {
            EXPECT_TRUE(log.contains(MX_LOG_WARNING, c.warning));
        }
        // On failure the format pointer has to be cleared, and the check that reading resumes from
        // the start is skipped.
        if (c.result < 0) {
            EXPECT_EQ(fmt, nullptr);
            continue;
        }
        if (c.want) {
            EXPECT_EQ(fmt, c.want);
        }
        // Reading goes on from the first byte, every byte delivered once.
        std::vector<uint8_t> all(c.data.size() + 10);
        // Asks for 10 bytes more than exist, so the returned count also shows that nothing extra
        // follows the data.
        EXPECT_EQ(mxio_read(io.get(), all.data(), static_cast<int>(all.size())), static_cast<int>(c.data.size()));
        all.resize(c.data.size());
        EXPECT_EQ(all, c.data);
        EXPECT_EQ(src.bytes_delivered, static_cast<int64_t>(c.data.size()));
        EXPECT_EQ(src.seeks, 0);
    }
}

TEST_F(ProbeTest, ProbeInputBufferFindsHighScoreAtOnceAndPassesReadErrors)
{
    MemSource src;
    src.data = with_magic("HIGH", 100000);
    MemIO io(src, MXIO_BUFFER_SIZE, false);
    LogCapture log;
    const MxInputFormat *fmt = nullptr;
    ASSERT_EQ(mx_probe_input_buffer(io.get(), &fmt, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(fmt, &g_high);
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "Format kvhigh probed with size=2048 and score=100\n"));
    // The probed 2048 bytes were handed back, leaving the read position at the start.
    EXPECT_EQ(mxio_tell(io.get()), 0);

    MemSource bad;
    bad.data = with_magic("LATE", 100000);
    bad.chunk = 1000;
    // LATE scores 0 on the 2048 and 4096 steps, so the step to 8192 runs into the failure at 5000.
    // The read error must come out as it is, not as MXERROR_INVALIDDATA.
    bad.fail_at = 5000;
    MemIO io2(bad, MXIO_BUFFER_SIZE, false);
    EXPECT_EQ(mx_probe_input_buffer(io2.get(), &fmt, "", nullptr, 0, 0), MXERROR(EIO));
    // fmt still held g_high from the first call, so this also shows that a failed probe clears it.
    EXPECT_EQ(fmt, nullptr);
}

TEST(ProbeCodec, RawStreamDemuxersNameTheCodec)
{
    const struct {
        const char *format;
        MxCodecID id;
        MxMediaType type;
    } cases[] = {
        {"aac", MX_CODEC_ID_AAC, MXMEDIA_TYPE_AUDIO},      {"ac3", MX_CODEC_ID_AC3, MXMEDIA_TYPE_AUDIO},
        {"dts", MX_CODEC_ID_DTS, MXMEDIA_TYPE_AUDIO},      {"eac3", MX_CODEC_ID_EAC3, MXMEDIA_TYPE_AUDIO},
        {"h264", MX_CODEC_ID_H264, MXMEDIA_TYPE_VIDEO},    {"loas", MX_CODEC_ID_AAC_LATM, MXMEDIA_TYPE_AUDIO},
        {"m4v", MX_CODEC_ID_MPEG4, MXMEDIA_TYPE_VIDEO},    {"mp3", MX_CODEC_ID_MP3, MXMEDIA_TYPE_AUDIO},
        {"mpegvideo", MX_CODEC_ID_MPEG2VIDEO, MXMEDIA_TYPE_VIDEO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        // Reset for each format, so values left by the previous one can't satisfy the checks.
        MxCodecID id = MX_CODEC_ID_NONE;
        MxMediaType type = MXMEDIA_TYPE_UNKNOWN;
        EXPECT_EQ(kv_probe_codec_of_format(c.format, &id, &type), 1);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(type, c.type);
    }
    MxCodecID id = MX_CODEC_ID_NONE;
    MxMediaType type = MXMEDIA_TYPE_UNKNOWN;
    // Names are compared exactly here: "MP3" is refused although "mp3" is known. The cast gives
    // the null entry the same type as the strings, without which the list's type could not be
    // deduced.
    for (const char *other : {"wav", "MP3", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(kv_probe_codec_of_format(other, &id, &type), 0);
    // A result of 0 leaves the caller's id untouched.
    EXPECT_EQ(id, MX_CODEC_ID_NONE);
}

} // namespace
