// ID3v2 tags in front of an input: tags written by the id3v2 and lame tools,
// hand-built tags of versions 2.2, 2.3 and 2.4 with their encodings, genres,
// dates, unsynchronisation and compression, attached pictures and objects,
// and damaged tags that must never stop an input from opening.

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "mem_source.h"
#include "parser_media.h"

using kvtest::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// --- Building tags by hand. ---

Bytes str(const std::string &s)
{
    return {s.begin(), s.end()};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes syncsafe(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 21 & 0x7F), static_cast<uint8_t>(v >> 14 & 0x7F),
            static_cast<uint8_t>(v >> 7 & 0x7F), static_cast<uint8_t>(v & 0x7F)};
}

// A frame of version 2, 3 or 4 (size field as that version writes it).
Bytes frame(int version, const std::string &id, const Bytes &body, uint16_t flags = 0, int64_t size = -1)
{
    const uint32_t n = size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(body.size());
    if (version == 2)
        return cat({str(id), {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                    body});
    return cat({str(id), version == 3 ? be32(n) : syncsafe(n),
                {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)}, body});
}

Bytes text(uint8_t encoding, const Bytes &t)
{
    return cat({{encoding}, t});
}

Bytes tag(int version, uint8_t flags, const Bytes &frames, int64_t size = -1)
{
    return cat({str("ID3"), {static_cast<uint8_t>(version), 0, flags},
                syncsafe(size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(frames.size())), frames});
}

Bytes utf16le(const std::u16string &s, bool bom = true)
{
    Bytes out;
    if (bom)
        out = {0xFF, 0xFE};
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

Bytes zlib_compress(const Bytes &in)
{
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, in.data(), static_cast<uLong>(in.size())), Z_OK);
    out.resize(n);
    return out;
}

// --- A demuxer that accepts anything and remembers where its header began. ---

int64_t g_header_pos = -1;

int any_read_header(MxFormatContext *s)
{
    g_header_pos = mxio_tell(s->pb);
    return 0;
}

int any_read_packet(MxFormatContext *, MxPacket *)
{
    return MXERROR_EOF;
}

constinit const MxInputFormat kAnyDemuxer = {
    .name = "kvtest_any",
    .read_header = any_read_header,
    .read_packet = any_read_packet,
};

const Bytes kPayload = str("PAYLOAD-AFTER-THE-TAGS");

// Bytes in memory behind read and seek callbacks; positions past the end
// read nothing, as with a file.
struct BytesSource {
    Bytes data;
    size_t pos = 0;

    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *s = static_cast<BytesSource *>(opaque);
        const size_t left = s->pos < s->data.size() ? s->data.size() - s->pos : 0;
        const size_t n = std::min(left, static_cast<size_t>(size));
        if (n)
            std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        return n ? static_cast<int>(n) : MXERROR_EOF;
    }
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *s = static_cast<BytesSource *>(opaque);
        if (whence == MXSEEK_SIZE)
            return static_cast<int64_t>(s->data.size());
        if (whence == SEEK_CUR)
            offset += static_cast<int64_t>(s->pos);
        else if (whence == SEEK_END)
            offset += static_cast<int64_t>(s->data.size());
        if (offset < 0)
            return MXERROR(EINVAL);
        s->pos = static_cast<size_t>(offset);
        return offset;
    }
};

class BytesIO {
public:
    explicit BytesIO(BytesSource &src)
    {
        auto *buf = static_cast<unsigned char *>(mx_malloc(256));
        m_ctx = mxio_alloc_context(buf, 256, 0, &src, BytesSource::read, nullptr, BytesSource::seek);
    }
    ~BytesIO()
    {
        if (m_ctx) {
            mx_free(m_ctx->buffer);
            mx_free(m_ctx);
        }
    }
    BytesIO(const BytesIO &) = delete;
    BytesIO &operator=(const BytesIO &) = delete;
    MxIOContext *get() const { return m_ctx; }

private:
    MxIOContext *m_ctx = nullptr;
};

// An input opened over bytes in memory.
class OpenedBytes {
public:
    explicit OpenedBytes(const Bytes &data) : m_src{data}, m_io(m_src)
    {
        g_header_pos = -1;
        m_s = mxformat_alloc_context();
        if (!m_s)
            return;
        m_s->pb = m_io.get();
        m_ret = mxformat_open_input(&m_s, "tagged.bin", &kAnyDemuxer, nullptr);
    }
    ~OpenedBytes() { mxformat_close_input(&m_s); }
    OpenedBytes(const OpenedBytes &) = delete;
    OpenedBytes &operator=(const OpenedBytes &) = delete;

    int ret() const { return m_ret; }
    MxFormatContext *ctx() const { return m_s; }
    std::map<std::string, std::string> metadata() const
    {
        std::map<std::string, std::string> m;
        if (m_s)
            for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(m_s->metadata, "", e, MX_DICT_IGNORE_SUFFIX));)
                m[e->key] = e->value;
        return m;
    }

private:
    BytesSource m_src;
    BytesIO m_io;
    MxFormatContext *m_s = nullptr;
    int m_ret = -1;
};

using Meta = std::map<std::string, std::string>;

struct TagCase {
    const char *name;
    Bytes data; // tags; the payload follows
    Meta expect;
    int log_level = 0;
    const char *log = nullptr;
};

void PrintTo(const TagCase &c, std::ostream *os)
{
    *os << c.name;
}

class Id3v2TagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(Id3v2TagTest, ReadsMetadataAndOpens)
{
    const TagCase &c = GetParam();
    LogCapture log;
    const Bytes data = cat({c.data, kPayload});
    OpenedBytes in(data);
    ASSERT_EQ(in.ret(), 0);
    EXPECT_EQ(in.metadata(), c.expect);
    if (c.log) {
        EXPECT_TRUE(log.contains(c.log_level, c.log)) << c.log;
    }
    // The demuxer starts behind the last tag, or after what a damaged tag
    // claims, never inside it.
    EXPECT_GE(g_header_pos, 10);
}

const Bytes kTitle = frame(3, "TIT2", text(0, str("First")));

const TagCase kTagCases[] = {
    {"v23_text_keys", tag(3, 0, cat({frame(3, "TIT2", text(0, str("Song"))), frame(3, "TPE1", text(0, str("Band"))),
                                     frame(3, "TALB", text(0, str("Record"))), frame(3, "TRCK", text(0, str("3/9")))})),
     {{"title", "Song"}, {"artist", "Band"}, {"album", "Record"}, {"track", "3/9"}}},
    {"v22_text_keys", tag(2, 0, cat({frame(2, "TT2", text(0, str("Old"))), frame(2, "TP1", text(0, str("Who")))})),
     {{"title", "Old"}, {"artist", "Who"}}},
    {"v24_date_and_sort_keys",
     tag(4, 0, cat({frame(4, "TDRC", text(3, str("2011-05-06"))), frame(4, "TSOP", text(3, str("Band, The")))})),
     {{"date", "2011-05-06"}, {"artist-sort", "Band, The"}}},
    {"two_tags_first_wins",
     cat({tag(3, 0, cat({kTitle, frame(3, "TPE1", text(0, str("A")))})),
          tag(3, 0, cat({frame(3, "TIT2", text(0, str("Second"))), frame(3, "TALB", text(0, str("B")))}))}),
     {{"title", "First"}, {"artist", "A"}, {"album", "B"}}},
    // Keys and dates of later tags of other versions do not replace the first
    // tag's: TT2 and TP1 name the same keys as TIT2 and TPE1, a TYER the date.
    {"three_tags_of_three_versions_first_wins",
     cat({tag(4, 0, cat({frame(4, "TIT2", text(3, str("First"))), frame(4, "TDRC", text(3, str("2001")))})),
          tag(2, 0, cat({frame(2, "TT2", text(0, str("Second"))), frame(2, "TP1", text(0, str("Who")))})),
          tag(3, 0, cat({frame(3, "TPE1", text(0, str("Third"))), frame(3, "TYER", text(0, str("1999"))),
                         frame(3, "TCOM", text(0, str("C")))}))}),
     {{"title", "First"}, {"date", "2001"}, {"artist", "Who"}, {"composer", "C"}}},
    {"genre_number_in_parentheses", tag(3, 0, frame(3, "TCON", text(0, str("(17)")))), {{"genre", "Rock"}}},
    {"genre_plain_number", tag(3, 0, frame(3, "TCON", text(0, str("147")))), {{"genre", "SynthPop"}}},
    {"genre_name_unchanged", tag(3, 0, frame(3, "TCON", text(0, str("Rock")))), {{"genre", "Rock"}}},
    {"genre_past_list_unchanged", tag(3, 0, frame(3, "TCON", text(0, str("(148)")))), {{"genre", "(148)"}}},
    {"date_merged", tag(3, 0, cat({frame(3, "TYER", text(0, str("2003"))), frame(3, "TDAT", text(0, str("2512"))),
                                    frame(3, "TIME", text(0, str("1830")))})),
     {{"date", "2003-12-25 18:30"}}},
    {"time_without_day_unused",
     tag(3, 0, cat({frame(3, "TYER", text(0, str("2003"))), frame(3, "TIME", text(0, str("1830")))})),
     {{"date", "2003"}, {"TIME", "1830"}}},
    {"bad_year_no_date", tag(3, 0, frame(3, "TYER", text(0, str("03")))), {{"TYER", "03"}}},
    {"latin1_high_bytes", tag(3, 0, frame(3, "TIT2", text(0, {'C', 0xE9, 'l', 0xE8, 'b', 'r', 'e'}))),
     {{"title", "C\xC3\xA9l\xC3\xA8" "bre"}}},
    {"utf16_le_bom", tag(3, 0, frame(3, "TIT2", text(1, utf16le(u"Gr\u00fc\u00dfe \u2603")))),
     {{"title", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83"}}},
    {"utf16_be_bom", tag(3, 0, frame(3, "TIT2", text(1, {0xFE, 0xFF, 0x00, 'h', 0x00, 'i'}))), {{"title", "hi"}}},
    {"utf16_be_no_bom", tag(4, 0, frame(4, "TIT2", text(2, {0x00, 'o', 0x00, 'k', 0, 0}))), {{"title", "ok"}}},
    {"utf16_surrogate_pair", tag(4, 0, frame(4, "TIT2", text(1, {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}))),
     {{"title", "\xF0\x9F\x98\x80"}}},
    {"utf16_unpaired_surrogate_ends_text",
     tag(4, 0, frame(4, "TIT2", text(1, {0xFF, 0xFE, 'a', 0, 0x3D, 0xD8, 'b', 0}))), {{"title", "a"}}},
    {"utf16_odd_byte_ignored", tag(4, 0, frame(4, "TIT2", text(1, {0xFF, 0xFE, 'a', 0, 'b'}))), {{"title", "a"}}},
    {"utf16_bad_bom_skips_frame", tag(3, 0, cat({frame(3, "TIT2", text(1, {0x12, 0x34, 'x', 0})), kTitle})),
     {{"title", "First"}}, MX_LOG_ERROR, "Incorrect BOM value\n"},
    {"utf16_missing_bom", tag(3, 0, cat({frame(3, "TIT2", text(1, {0xFF})), kTitle})), {{"title", "First"}},
     MX_LOG_ERROR, "Cannot read BOM value, input too short\n"},
    {"unknown_encoding_empty", tag(3, 0, cat({frame(3, "TIT2", text(7, str("zz"))), kTitle})), {{"title", "First"}},
     MX_LOG_WARNING, "Unknown encoding\n"},
    {"user_text_frame", tag(3, 0, frame(3, "TXXX", text(0, cat({str("MOOD"), {0}, str("calm")})))),
     {{"MOOD", "calm"}}},
    {"unsync_frame_flag",
     tag(4, 0, frame(4, "TIT2", text(0, {'a', 0xFF, 0x00, 0xE0, 'b'}), ID3v2_FLAG_UNSYNCH_FRAME)),
     {{"title", "a\xC3\xBF\xC3\xA0" "b"}}},
    {"unsync_whole_tag", tag(3, ID3v2_FLAG_UNSYNCH, frame(3, "TIT2", text(0, {'a', 0xFF, 0x00, 0xE0}))),
     {{"title", "a\xC3\xBF\xC3\xA0"}}},
    {"unsync_ff_at_frame_end", tag(3, ID3v2_FLAG_UNSYNCH, cat({frame(3, "TPE1", text(0, {'z', 0xFF})), kTitle})),
     {{"title", "First"}, {"artist", "z\xC3\xBF"}}},
    {"compressed_frame",
     tag(4, 0, frame(4, "TIT2", cat({be32(12), zlib_compress(text(0, str("Compressed!")))}),
                     ID3v2_FLAG_COMPRESSION | ID3v2_FLAG_DATALEN)),
     {{"title", "Compressed!"}}},
    {"compressed_frame_data_length_huge",
     tag(4, 0, frame(4, "TIT2", cat({be32(0x7FFFFFF0), zlib_compress(text(0, str("Still read")))}),
                     ID3v2_FLAG_COMPRESSION | ID3v2_FLAG_DATALEN)),
     {{"title", "Still read"}}},
    {"compressed_frame_broken",
     tag(4, 0, cat({frame(4, "TPE1", cat({be32(12), str("not zlib data")}), ID3v2_FLAG_COMPRESSION | ID3v2_FLAG_DATALEN),
                    frame(4, "TIT2", text(0, str("Next")))})),
     {{"title", "Next"}}, MX_LOG_ERROR, "Failed to uncompress tag: -3\n"},
    {"encrypted_frame_skipped",
     tag(4, 0, cat({frame(4, "TPE1", text(0, str("secret")), ID3v2_FLAG_ENCRYPTION), frame(4, "TIT2", text(0, str("T")))})),
     {{"title", "T"}}, MX_LOG_WARNING, "Skipping encrypted ID3v2 frame TPE1.\n"},
    {"v22_compression_skipped", tag(2, 0x40, frame(2, "TT2", text(0, str("Never")))), {}, MX_LOG_INFO,
     "ID3v2.2 tag skipped, cannot handle compression\n"},
    {"unknown_version_skipped", tag(5, 0, frame(4, "TIT2", text(0, str("Never")))), {}, MX_LOG_INFO,
     "ID3v2.5 tag skipped, cannot handle version\n"},
    {"extended_header_too_long", tag(4, ID3v2_FLAG_EXTHDR, cat({syncsafe(60), frame(4, "TIT2", text(0, str("X")))})),
     {}, MX_LOG_INFO, "ID3v2.4 tag skipped, cannot handle extended header too long.\n"},
    {"extended_header_invalid_length", tag(4, ID3v2_FLAG_EXTHDR, cat({syncsafe(2), frame(4, "TIT2", text(0, str("X")))})),
     {}, MX_LOG_INFO, "ID3v2.4 tag skipped, cannot handle invalid extended header length\n"},
    {"extended_header_skipped",
     tag(3, ID3v2_FLAG_EXTHDR, cat({syncsafe(6), Bytes(6, 0), frame(3, "TIT2", text(0, str("After")))})),
     {{"title", "After"}}},
    {"footer_skipped",
     cat({tag(4, ID3v2_FLAG_FOOTER, frame(4, "TIT2", text(0, str("Foot")))), Bytes(10, 0x33),
          tag(4, 0, frame(4, "TPE1", text(0, str("Next tag"))))}),
     {{"title", "Foot"}, {"artist", "Next tag"}}},
    {"frame_size_past_tag_end", tag(3, 0, cat({kTitle, frame(3, "TPE1", text(0, str("x")), 0, 5000)})),
     {{"title", "First"}}},
    {"frame_size_huge", tag(4, 0, cat({frame(4, "TIT2", text(0, str("Kept"))), frame(4, "TPE1", {}, 0, 0x0FFFFFFF)})),
     {{"title", "Kept"}}},
    {"tag_size_past_end_of_input", tag(3, 0, kTitle, 0x0FFFFFFF), {{"title", "First"}}},
    {"empty_frame_skipped", tag(3, 0, cat({frame(3, "TPE1", {}), kTitle})), {{"title", "First"}}, MX_LOG_DEBUG,
     "Invalid empty frame TPE1, skipping.\n"},
    {"invalid_id_is_padding", tag(3, 0, cat({kTitle, {0, 'X', 'Y', 'Z', 0, 0, 0, 1, 0, 0, 'q'}, Bytes(20, 0)})),
     {{"title", "First"}}, MX_LOG_WARNING, "invalid frame id, assuming padding"},
    {"zero_padding", tag(3, 0, cat({kTitle, Bytes(100, 0)})), {{"title", "First"}}},
    {"truncated_in_frame_header", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 40, 'T', 'I', 'T'}, {}},
};

INSTANTIATE_TEST_SUITE_P(Tags, Id3v2TagTest, ::testing::ValuesIn(kTagCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every byte of a tag with text, picture, object and compressed frames is
// damaged in turn, and random bytes are overwritten: the input always
// opens and nothing reads out of bounds (the sanitizers watch).
TEST(Id3v2, DamagedTagsNeverStopTheInput)
{
    const Bytes pic = {0xFF, 0xD8, 0xFF, 0xD9};
    const Bytes good = cat({
        tag(4, 0, cat({frame(4, "TIT2", text(1, utf16le(u"Title"))), frame(4, "TXXX", text(3, str("k\0v"))),
                       frame(4, "APIC", cat({{0}, str("image/png"), {0}, {3}, str("d"), {0}, pic})),
                       frame(4, "GEOB", cat({{0}, str("a/b"), {0}, str("f"), {0}, str("d"), {0}, str("data")})),
                       frame(4, "TALB", cat({be32(6), zlib_compress(text(0, str("Album")))}),
                             ID3v2_FLAG_COMPRESSION | ID3v2_FLAG_DATALEN),
                       frame(4, "TPE1", text(0, {'a', 0xFF, 0, 'b'}), ID3v2_FLAG_UNSYNCH_FRAME)})),
        tag(2, 0, cat({frame(2, "TT2", text(0, str("x"))), frame(2, "PIC", cat({{0}, str("image/gif"), {0}, {1}, {0}, pic}))})),
    });
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (size_t i = 0; i < good.size() + 300; i++) {
        Bytes bad = good;
        if (i < good.size()) {
            bad[i] ^= 0xFF;
        } else {
            for (int k = 0; k < 4; k++)
                bad[next() % bad.size()] = static_cast<uint8_t>(next() >> 24);
            bad.resize(next() % bad.size());
        }
        OpenedBytes in(cat({bad, kPayload}));
        ASSERT_EQ(in.ret(), 0) << "damaged at " << i;
        MxPacket pkt{};
        while (mx_read_frame(in.ctx(), &pkt) >= 0)
            mx_free_packet(&pkt);
    }
}

TEST(Id3v2, InputWithoutTagStartsAtZero)
{
    OpenedBytes in(kPayload);
    ASSERT_EQ(in.ret(), 0);
    EXPECT_EQ(g_header_pos, 0);
    EXPECT_TRUE(in.metadata().empty());
}

TEST(Id3v2, DemuxerStartsAfterTheTags)
{
    const Bytes t1 = tag(3, 0, kTitle), t2 = tag(4, 0, frame(4, "TPE1", text(3, str("x"))));
    OpenedBytes in(cat({t1, t2, kPayload}));
    ASSERT_EQ(in.ret(), 0);
    EXPECT_EQ(g_header_pos, static_cast<int64_t>(t1.size() + t2.size()));
}

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 'J', 'F', 'I', 'F', 0, 1, 2, 3, 0xFF, 0xD9};

TEST(Id3v2, AttachedPictureBecomesStreamAndFirstPacket)
{
    const Bytes apic = cat({{0}, str("image/jpeg"), {0}, {3}, str("Front"), {0}, kJpeg});
    const Bytes unknown = cat({{0}, str("image/x-none"), {0}, {3}, {0}, kJpeg});
    LogCapture log;
    OpenedBytes in(cat({tag(3, 0, cat({frame(3, "APIC", apic), frame(3, "APIC", unknown)})), kPayload}));
    ASSERT_EQ(in.ret(), 0);
    MxFormatContext *s = in.ctx();
    ASSERT_EQ(s->nb_streams, 1u);
    const MxStream *st = s->streams[0];
    EXPECT_TRUE(st->disposition & MX_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(st->codec->codec_type, MXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_MJPEG);
    EXPECT_STREQ(mx_dict_get(st->metadata, "title", nullptr, 0)->value, "Front");
    EXPECT_STREQ(mx_dict_get(st->metadata, "comment", nullptr, 0)->value, "Cover (front)");
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Unknown attached picture mimetype: image/x-none, skipping.\n"));

    MxPacket pkt{};
    ASSERT_EQ(mx_read_frame(s, &pkt), 0);
    EXPECT_EQ(pkt.stream_index, 0);
    EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
    EXPECT_EQ(Bytes(pkt.data, pkt.data + pkt.size), kJpeg);
    mx_free_packet(&pkt);
    EXPECT_EQ(mx_read_frame(s, &pkt), MXERROR_EOF);
}

// Version 2.2 pictures name their format with three characters ("JPG"),
// not a MIME text; a MIME text there is still understood.
TEST(Id3v2, Version22PictureFormats)
{
    const Bytes pic_jpg = cat({{0}, str("JPG"), {3}, str("Front"), {0}, kJpeg});
    const Bytes pic_png = cat({{0}, str("png"), {0}, {0}, kJpeg});
    const Bytes pic_mime = cat({{0}, str("image/gif"), {0}, {4}, {0}, kJpeg});
    OpenedBytes in(cat({tag(2, 0, cat({frame(2, "PIC", pic_jpg), frame(2, "PIC", pic_png), frame(2, "PIC", pic_mime)})),
                        kPayload}));
    ASSERT_EQ(in.ret(), 0);
    MxFormatContext *s = in.ctx();
    ASSERT_EQ(s->nb_streams, 3u);
    std::vector<MxCodecID> ids;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        EXPECT_TRUE(s->streams[i]->disposition & MX_DISPOSITION_ATTACHED_PIC);
        ids.push_back(s->streams[i]->codec->codec_id);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<MxCodecID> want = {MX_CODEC_ID_MJPEG, MX_CODEC_ID_PNG, MX_CODEC_ID_GIF};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    bool front = false;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const MxDictionaryEntry *t = mx_dict_get(s->streams[i]->metadata, "title", nullptr, 0);
        front |= t && std::string(t->value) == "Front" && s->streams[i]->codec->codec_id == MX_CODEC_ID_MJPEG;
    }
    EXPECT_TRUE(front);
}

TEST(Id3v2, PictureTypeOutOfRangeIsOther)
{
    const Bytes apic = cat({{0}, str("image/png"), {0}, {99}, {0}, kJpeg});
    LogCapture log;
    OpenedBytes in(cat({tag(4, 0, frame(4, "APIC", apic)), kPayload}));
    ASSERT_EQ(in.ret(), 0);
    ASSERT_EQ(in.ctx()->nb_streams, 1u);
    EXPECT_STREQ(mx_dict_get(in.ctx()->streams[0]->metadata, "comment", nullptr, 0)->value, "Other");
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Unknown attached picture type 99.\n"));
}

TEST(Id3v2, EncapsulatedObjectCollected)
{
    const Bytes geob = cat({{1}, str("application/x-test"), {0}, utf16le(u"f.bin"), {0, 0}, utf16le(u"Desc"), {0, 0},
                            str("OBJECT-DATA")});
    BytesSource src{cat({tag(3, 0, cat({frame(3, "GEOB", geob), kTitle})), kPayload})};
    BytesIO io(src);
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->pb = io.get();
    MxID3v2ExtraMeta *extra = nullptr;
    kv_id3v2_read(s, ID3v2_DEFAULT_MAGIC, &extra);
    ASSERT_NE(extra, nullptr);
    EXPECT_STREQ(extra->tag, "GEOB");
    EXPECT_EQ(extra->next, nullptr);
    const auto *obj = static_cast<const MxID3v2ExtraMetaGEOB *>(extra->data);
    EXPECT_STREQ(obj->mime_type, "application/x-test");
    EXPECT_STREQ(obj->file_name, "f.bin");
    EXPECT_STREQ(obj->description, "Desc");
    EXPECT_EQ(Bytes(obj->data, obj->data + obj->datasize), str("OBJECT-DATA"));
    EXPECT_STREQ(mx_dict_get(s->metadata, "title", nullptr, 0)->value, "First");
    kv_id3v2_free_extra_meta(&extra);
    EXPECT_EQ(extra, nullptr);
    s->pb = nullptr;
    mxformat_free_context(s);
}

TEST(Id3v2, EncapsulatedObjectCutByEndOfInputKeepsWhatWasRead)
{
    const Bytes geob = cat({{0}, str("a/b"), {0}, str("f"), {0}, str("d"), {0}, str("DATA")});
    Bytes data = tag(3, 0, frame(3, "GEOB", geob, 0, 500), 600);
    BytesSource src{data};
    BytesIO io(src);
    MxFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->pb = io.get();
    MxID3v2ExtraMeta *extra = nullptr;
    LogCapture log;
    kv_id3v2_read(s, ID3v2_DEFAULT_MAGIC, &extra);
    ASSERT_NE(extra, nullptr);
    const auto *obj = static_cast<const MxID3v2ExtraMetaGEOB *>(extra->data);
    EXPECT_EQ(Bytes(obj->data, obj->data + obj->datasize), str("DATA"));
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Error reading GEOB frame, data truncated.\n"));
    kv_id3v2_free_extra_meta(&extra);
    s->pb = nullptr;
    mxformat_free_context(s);
}

TEST(Id3v2, ProbingHelpers)
{
    const Bytes header = tag(4, ID3v2_FLAG_FOOTER, {}, 300);
    EXPECT_EQ(kv_id3v2_match(header.data(), "ID3"), 1);
    EXPECT_EQ(kv_id3v2_tag_len(header.data()), 10 + 300 + 10);
    EXPECT_EQ(kv_id3v2_match(header.data(), "3DI"), 0);
    Bytes bad = header;
    bad[3] = 0xFF;
    EXPECT_EQ(kv_id3v2_match(bad.data(), "ID3"), 0);
    bad = header;
    bad[8] = 0x80;
    EXPECT_EQ(kv_id3v2_match(bad.data(), "ID3"), 0);
}

// --- Tags written by independent tools. ---

class ToolTagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mx_register_all();
        m_path = (std::filesystem::temp_directory_path() / ("kvid3_" + std::to_string(getpid()) + ".bin")).string();
    }
    void TearDown() override { std::remove(m_path.c_str()); }

    std::map<std::string, std::string> open_file()
    {
        MxFormatContext *s = nullptr;
        EXPECT_EQ(mxformat_open_input(&s, m_path.c_str(), &kAnyDemuxer, nullptr), 0);
        std::map<std::string, std::string> m;
        if (s)
            for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(s->metadata, "", e, MX_DICT_IGNORE_SUFFIX));)
                m[e->key] = e->value;
        mxformat_close_input(&s);
        return m;
    }
    std::string m_path;
};

TEST_F(ToolTagTest, Id3v2ToolTags)
{
    std::ofstream(m_path, std::ios::binary) << std::string(4096, '\0');
    const std::string cmd = "id3v2 -2 -a 'The Band' -t 'A Song' -A 'The Album' -y 2003 -g 17 -T 5/12 '" + m_path +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "id3v2 failed or is missing: " << cmd;
    const auto m = open_file();
    EXPECT_EQ(m.at("artist"), "The Band");
    EXPECT_EQ(m.at("title"), "A Song");
    EXPECT_EQ(m.at("album"), "The Album");
    EXPECT_EQ(m.at("date"), "2003");
    EXPECT_EQ(m.at("genre"), "Rock");
    EXPECT_EQ(m.at("track"), "5/12");
    EXPECT_EQ(m.count("TYER"), 0u);
}

// The bytes of a file written by a shell command on the empty file path; an
// empty result means the command failed.
Bytes bytes_from_tool(const std::string &path, const std::string &cmd)
{
    std::ofstream(path, std::ios::binary).flush();
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Taggers add a tag in front of the old one instead of rewriting it: a WAV
// file behind two or three tags (written by the id3v2 tool and by hand) is
// still found by probing, has the first tag's values and all its samples.
TEST_F(ToolTagTest, WavBehindConsecutiveTagsIsProbed)
{
    const std::string scratch = m_path + ".part";
    const Bytes wav = bytes_from_tool(scratch, "sox -R -n -r 8000 -c 1 -b 16 '" + scratch +
                                                   ".wav' synth 0.1 sine 440 2>/dev/null && mv '" + scratch +
                                                   ".wav' '" + scratch + "'");
    ASSERT_EQ(wav.size(), 44u + 1600u) << "sox did not write the WAV file";
    const Bytes first = bytes_from_tool(scratch, "id3v2 -2 -t First -a 'Band A' '" + scratch + "' >/dev/null 2>&1");
    const Bytes second =
        bytes_from_tool(scratch, "id3v2 -2 -t Second -A 'Album B' '" + scratch + "' >/dev/null 2>&1");
    std::remove(scratch.c_str());
    ASSERT_FALSE(first.empty()) << "id3v2 did not write a tag";
    ASSERT_FALSE(second.empty()) << "id3v2 did not write a tag";
    const Bytes third = tag(2, 0, cat({frame(2, "TT2", text(0, str("Third"))), frame(2, "TCO", text(0, str("(17)")))}));

    const struct {
        const char *what;
        Bytes data;
        std::map<std::string, std::string> meta;
    } cases[] = {
        {"two tags", cat({first, second, wav}), {{"title", "First"}, {"artist", "Band A"}, {"album", "Album B"}}},
        {"three tags",
         cat({first, second, third, wav}),
         {{"title", "First"}, {"artist", "Band A"}, {"album", "Album B"}, {"genre", "Rock"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(m_path, std::ios::binary)
            .write(reinterpret_cast<const char *>(c.data.data()), static_cast<std::streamsize>(c.data.size()));
        MxFormatContext *s = nullptr;
        ASSERT_EQ(mxformat_open_input(&s, m_path.c_str(), nullptr, nullptr), 0);
        EXPECT_STREQ(s->iformat->name, "wav");
        std::map<std::string, std::string> m;
        for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(s->metadata, "", e, MX_DICT_IGNORE_SUFFIX));)
            m[e->key] = e->value;
        for (const auto &[k, v] : c.meta)
            EXPECT_EQ(m[k], v) << k;
        int64_t bytes = 0;
        MxPacket pkt;
        while (mx_read_frame(s, &pkt) >= 0) {
            bytes += pkt.size;
            mx_free_packet(&pkt);
        }
        EXPECT_EQ(bytes, 1600);
        mxformat_close_input(&s);
    }
}

TEST_F(ToolTagTest, LameUtf16Tags)
{
    const Bytes mp3 = kvtest::lame_mp3(44100, 128, 0.2,
                                       "--id3v2-only --id3v2-utf16 --tt 'Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83' "
                                       "--ta '\xC3\x84rtist' --tl 'Alb' --ty 1999");
    ASSERT_FALSE(mp3.empty()) << "lame did not run";
    std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char *>(mp3.data()),
                                                  static_cast<std::streamsize>(mp3.size()));
    const auto m = open_file();
    EXPECT_EQ(m.at("title"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83");
    EXPECT_EQ(m.at("artist"), "\xC3\x84rtist");
    EXPECT_EQ(m.at("album"), "Alb");
    EXPECT_EQ(m.at("date"), "1999");
}

} // namespace
