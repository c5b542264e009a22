// ID3v2 tag reader. Layouts follow the ID3v2.2, ID3v2.3 and ID3v2.4
// structure documents: a 10-byte tag header with a 28-bit syncsafe size,
// then frames with 6-byte (2.2) or 10-byte (2.3, 2.4) headers.
//
// Frames are brought into memory one at a time and decoded from a span;
// the byte I/O is only used to read a frame and to move to the next one.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libmxformat/demux_internal.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

// Indexed by genre number: genre_name() turns a checked number into an entry here, so 17 yields
// "Rock". The order is the meaning, so inserting, removing or sorting names would relabel files.
// ID3v1_GENRE_MAX is the highest valid index, not the count, hence the + 1 in the array size.
extern "C" const char *const kv_id3v1_genre_str[ID3v1_GENRE_MAX + 1] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip",
    "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // Winamp extensions
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock",
    "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
    "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore",
    "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal",
    "Anime", "JPop", "SynthPop",
};

// Indexed by the picture type byte of an APIC or PIC frame, 0 to 20. read_apic() stores a pointer
// to the chosen entry in the picture record without copying it, and free_apic() leaves that
// pointer alone, so the strings must stay static. Entry 0 is also the fallback for type numbers
// out of range.
extern "C" const char *const kv_id3v2_picture_types[21] = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};

namespace kv {
namespace {

} // namespace
} // namespace kv

// Frame identifiers and the generic keys they stand for.
extern "C" constinit const MxMetadataConv kv_id3v2_34_metadata_conv[] = {
    {"TALB", "album"},        {"TCOM", "composer"}, {"TCON", "genre"},     {"TCOP", "copyright"},
    {"TENC", "encoded_by"},   {"TIT2", "title"},    {"TLAN", "language"},  {"TPE1", "artist"},
    {"TPE2", "album_artist"}, {"TPE3", "performer"}, {"TPOS", "disc"},     {"TPUB", "publisher"},
    {"TRCK", "track"},        {"TSSE", "encoder"},  {nullptr, nullptr},
};

namespace kv {
namespace {

// The three-letter identifiers of version 2.2. kv_id3v2_read() applies this table to tags of every
// version along with the two exported ones, which works because a four-letter key never equals a
// three-letter one. TYE, TDA and TIM are left out on purpose: merge_date() still has to find them
// under their raw names.
constexpr MxMetadataConv kConv22[] = {
    {"TAL", "album"},      {"TCO", "genre"},        {"TT2", "title"},     {"TEN", "encoded_by"},
    {"TP1", "artist"},     {"TP2", "album_artist"}, {"TP3", "performer"}, {"TRK", "track"},
    {nullptr, nullptr},
};

// Pairs a format name with a codec. The only table built from it holds three-letter names rather
// than MIME texts; MIME texts are looked up in kv_id3v2_mime_tags.
struct MimeCodec {
    std::string_view mime;
    MxCodecID id;
};

} // namespace
} // namespace kv

// Keys handled apart from the shared table above. Two identifiers, TDRL and TDRC, lead to the same
// generic key "date", which merge_date() also writes when a tag carries a four-digit year frame.
extern "C" constinit const MxMetadataConv kv_id3v2_4_metadata_conv[] = {
    {"TDRL", "date"},      {"TDRC", "date"},        {"TDEN", "creation_time"}, {"TSOA", "album-sort"},
    {"TSOP", "artist-sort"}, {"TSOT", "title-sort"}, {nullptr, nullptr},
};

// Searched front to back by read_apic() with an exact, case-sensitive comparison, until the entry
// whose str is null. Both spellings of the JPEG type are listed because each must match by itself.
// A picture whose type is not listed is dropped.
extern "C" constinit const KvID3v2MimeTag kv_id3v2_mime_tags[] = {
    {"image/gif", MX_CODEC_ID_GIF},  {"image/jpeg", MX_CODEC_ID_MJPEG}, {"image/jpg", MX_CODEC_ID_MJPEG},
    {"image/png", MX_CODEC_ID_PNG},  {"image/tiff", MX_CODEC_ID_TIFF},  {nullptr, MX_CODEC_ID_NONE},
};

namespace kv {
namespace {

// Values of the first byte of text, picture and object frames. Reader::text() takes the byte as a
// plain int, so other values can reach it and end in its default case.
enum Encoding : uint8_t { kLatin1 = 0, kUtf16Bom = 1, kUtf16Be = 2, kUtf8 = 3 };

// 256 MiB. A syncsafe size is at most 0x0FFFFFFF and a 2.2 size has 24 bits, so only the plain
// 32-bit size of version 2.3 can exceed this. The limit also keeps the later conversion to int,
// and the sum with the header size, within range.
constexpr int kMaxFrameSize = 0x10000000;
// 64 KiB, the most that read_bytes() adds to its buffer before it has seen data for it.
constexpr size_t kReadChunk = 1 << 16;

// Joins four bytes of seven useful bits each, most significant first. The bytes 00 00 02 01 give 2
// * 128 + 1 = 257, where a plain big-endian reading would give 513. The top bits are masked off
// rather than checked, so the result is at most 0x0FFFFFFF for any input.
uint32_t syncsafe32(std::span<const uint8_t, 4> b)
{
    return (uint32_t{b[0]} & 0x7F) << 21 | (uint32_t{b[1]} & 0x7F) << 14 | (uint32_t{b[2]} & 0x7F) << 7 |
           (uint32_t{b[3]} & 0x7F);
}

uint32_t syncsafe32(MxIOContext *pb)
{
    // Zeroed first, so that bytes a short read does not deliver count as zero instead of being
    // indeterminate.
    uint8_t b[4] = {};
    mxio_read(pb, b, 4);
    return syncsafe32(std::span<const uint8_t, 4>(b));
}

// Reads up to n bytes, growing the buffer only as data arrives, so that a
// size field promising more than the input holds costs no memory.
std::vector<uint8_t> read_bytes(MxIOContext *pb, size_t n)
{
    std::vector<uint8_t> out;
    while (out.size() < n) {
        // A request for 150000 bytes is made in steps of 65536, 65536 and 18928, and the next step
        // is taken only after the previous one arrived whole.
        const size_t want = std::min(kReadChunk, n - out.size());
        const size_t old = out.size();
        out.resize(old + want);
        const int got = mxio_read(pb, out.data() + old, static_cast<int>(want));
        // Cuts the buffer back to what really arrived; a negative result is an error and counts as
        // no bytes. The returned vector may thus be shorter than n, and callers that need the full
        // length must compare sizes.
        out.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < static_cast<int>(want))
            break;
    }
    return out;
}

// Drops every zero byte that follows a 0xFF byte (unsynchronisation).
void resynchronise(std::vector<uint8_t> &data)
{
    // Works in place: the write index w never passes the read index r, so no unread byte is
    // overwritten. FF 00 E0 becomes FF E0, while FF 00 00 becomes FF 00, because only one zero is
    // dropped after each FF.
    size_t w = 0;
    for (size_t r = 0; r < data.size(); r++) {
        data[w++] = data[r];
        if (data[r] == 0xFF && r + 1 < data.size() && data[r + 1] == 0)
            r++;
    }
    data.resize(w);
}

// Appends one code point in one to four bytes, choosing the length by range: 0xE9 becomes C3 A9.
// There is no check for surrogates or for values above 0x10FFFF; utf16() filters surrogates before
// calling, and its pairs cannot exceed that limit.
void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads frame bytes front to back.
class Reader {
public:
    // Keeps a view, not a copy, so the frame's buffer must outlive the reader and every span
    // returned by rest().
    explicit Reader(std::span<const uint8_t> data) : m_data(data) {}

    size_t left() const { return m_data.size() - m_pos; }
    // Returns -1 at the end of the data, which differs from every byte value; reading past the end
    // does not move the position.
    int r8() { return left() ? m_data[m_pos++] : -1; }
    std::span<const uint8_t> rest() const { return m_data.subspan(m_pos); }

    // Decodes one zero-terminated text in the given encoding into UTF-8.
    // Returns false on a broken byte order mark (logged).
    bool text(void *logctx, int encoding, std::string &out)
    {
        // The output is emptied first, so a caller may reuse one string for several fields, and on
        // failure or an unknown encoding it is left empty.
        out.clear();
        switch (encoding) {
        case kLatin1:
            while (left()) {
                // The terminator is consumed too, which leaves the position on the first byte of
                // the next field. Text without a terminator simply ends with the data.
                const uint8_t c = m_data[m_pos++];
                if (!c)
                    return true;
                // Latin-1 byte values equal their Unicode code points, so each byte is encoded
                // directly; values from 0x80 up grow to two bytes.
                put_utf8(out, c);
            }
            return true;
        case kUtf8:
            while (left()) {
                const uint8_t c = m_data[m_pos++];
                if (!c)
                    return true;
                out += static_cast<char>(c);
            }
            return true;
        case kUtf16Bom: {
            if (left() < 2) {
                mx_log(logctx, MX_LOG_ERROR, "Cannot read BOM value, input too short\n");
                return false;
            }
            // The two mark bytes are combined high byte first whatever the text's order is. FE FF
            // therefore reads as 0xFEFF and means big-endian, while FF FE reads as 0xFFFE and
            // means little-endian. The mark is consumed and does not become part of the text.
            const unsigned bom = unsigned{m_data[m_pos]} << 8 | m_data[m_pos + 1];
            m_pos += 2;
            if (bom == 0xFEFF)
                return utf16(out, true);
            if (bom == 0xFFFE)
                return utf16(out, false);
            mx_log(logctx, MX_LOG_ERROR, "Incorrect BOM value\n");
            return false;
        }
        case kUtf16Be:
            return utf16(out, true);
        default:
            mx_log(logctx, MX_LOG_WARNING, "Unknown encoding\n");
            // Nothing is consumed and the text stays empty, yet the frame is not treated as
            // broken: the caller goes on with the bytes that follow.
            return true;
        }
    }

private:
    // Takes one 16-bit unit. The caller must have checked that at least two bytes are left, since
    // there is no bounds check here.
    unsigned unit(bool big_endian)
    {
        const unsigned a = m_data[m_pos], b = m_data[m_pos + 1];
        m_pos += 2;
        return big_endian ? a << 8 | b : b << 8 | a;
    }

    // Stops after a zero unit, at the end of the budget, or at an unpaired
    // or broken surrogate (which ends the text).
    bool utf16(std::string &out, bool big_endian)
    {
        while (left() >= 2) {
            const unsigned u = unit(big_endian);
            if (!u)
                return true;
            // A low surrogate with no high one before it. The text gathered so far is kept and the
            // call still reports success, so a damaged tail does not cost the whole frame.
            if (u >= 0xDC00 && u < 0xE000)
                return true;
            if (u >= 0xD800 && u < 0xDC00) {
                if (left() < 2)
                    return true;
                const unsigned lo = unit(big_endian);
                if (lo < 0xDC00 || lo >= 0xE000)
                    return true;
                // Each half of the pair carries ten bits on top of 0x10000. For D83D DE00 that is
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                continue;
            }
            put_utf8(out, u);
        }
        return true;
    }

    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

// "(17)" or "17" with a number of the genre list gives its name.
const char *genre_name(const std::string &text)
{
    // Only the opening bracket is looked at. Parsing stops at the first non-digit, so a closing
    // bracket and text after it are ignored: "(4)Eurodisco" gives "Disco".
    size_t i = text.starts_with('(') ? 1 : 0;
    int genre = 0;
    size_t digits = 0;
    // At most four digits are taken, which keeps the sum far from integer overflow. The test after
    // the loop then rejects a number that has a fifth digit.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
        genre = genre * 10 + (text[i++] - '0');
        digits++;
    }
    // A null result tells the caller to keep the text as written, which is how free-form genres
    // such as "Synthwave" survive.
    if (!digits || (i < text.size() && text[i] >= '0' && text[i] <= '9') || genre > ID3v1_GENRE_MAX)
        return nullptr;
    return kv_id3v1_genre_str[genre];
}

// Splits a frame into its encoding byte and its text, then stores the text in s->metadata under
// the raw frame identifier. Renaming to generic keys happens later in kv_id3v2_read(), once the
// whole tag has been read.
void read_text_frame(MxFormatContext *s, std::span<const uint8_t> data, const char *key)
{
    if (data.empty())
        return;
    Reader r(data);
    const int encoding = r.r8();
    std::string value;
    if (!r.text(s, encoding, value)) {
        mx_log(s, MX_LOG_ERROR, "Error reading frame %s, skipped\n", key);
        return;
    }
    // The identifier is the key unless the frame is user-defined, in which case its first text
    // replaces it.
    std::string name = key;
    if (!std::strcmp(key, "TCON") || !std::strcmp(key, "TCO")) {
        if (const char *genre = genre_name(value))
            value = genre;
    } else if (!std::strcmp(key, "TXXX") || !std::strcmp(key, "TXX")) {
        // A user-defined frame holds two texts, a description and a value. The first becomes the
        // key, and the second is decoded with the same encoding; in UTF-16 with a byte order mark,
        // each of the two must bring its own mark.
        name = std::move(value);
        if (!r.text(s, encoding, value)) {
            mx_log(s, MX_LOG_ERROR, "Error reading frame %s, skipped\n", key);
            return;
        }
    } else if (value.empty()) {
        return;
    }
    // When an identifier occurs more than once within a tag, the first value stays.
    mx_dict_set(&s->metadata, name.c_str(), value.c_str(), MX_DICT_DONT_OVERWRITE);
}

// Gives the C structures a string of their own from the library's allocator, to match mx_freep()
// in the free functions. Null means out of memory.
char *dup_text(const std::string &t)
{
    return mx_strdup(t.c_str());
}

// Also used on half-built records, where members not yet allocated are still null from
// mx_mallocz(). The type text is not freed because it points into kv_id3v2_picture_types.
void free_apic(void *obj)
{
    auto *apic = static_cast<MxID3v2ExtraMetaAPIC *>(obj);
    mx_freep(&apic->buf);
    mx_freep(&apic->description);
    mx_free(apic);
}

// Releases the record with its three texts and its data. Like free_apic(), it also serves
// read_geobtag() when only some of the allocations succeeded.
void free_geobtag(void *obj)
{
    auto *geob = static_cast<MxID3v2ExtraMetaGEOB *>(obj);
    mx_freep(&geob->mime_type);
    mx_freep(&geob->file_name);
    mx_freep(&geob->description);
    mx_freep(&geob->data);
    mx_free(geob);
}

// Puts a record at the head of the list, so the list runs from the last frame read to the first.
// On success the list owns data; on failure the caller still does and must free it. The tag
// pointer is stored as it is, so it has to be a string literal and not the identifier buffer of
// read_frames().
bool push_meta(MxID3v2ExtraMeta **list, const char *tag, void *data)
{
    auto *meta = static_cast<MxID3v2ExtraMeta *>(mx_mallocz(sizeof(MxID3v2ExtraMeta)));
    if (!meta)
        return false;
    meta->tag = tag;
    meta->data = data;
    meta->next = *list;
    *list = meta;
    return true;
}

// Version 2.2 names the picture's format with three fixed characters
// (ID3v2.2 section 4.15, "Image format"), not with a MIME text.
constexpr MimeCodec kPictureFormats22[] = {
    {"JPG", MX_CODEC_ID_MJPEG}, {"PNG", MX_CODEC_ID_PNG}, {"GIF", MX_CODEC_ID_GIF}, {"TIF", MX_CODEC_ID_TIFF},
};

// Looks at bytes 1 to 3, just after the encoding byte, without moving any reader. The comparison
// ignores case, so "jpg" matches too. MX_CODEC_ID_NONE makes read_apic() try the field as a MIME
// text instead.
MxCodecID picture_format_22(std::span<const uint8_t> data)
{
    if (data.size() < 4)
        return MX_CODEC_ID_NONE;
    char format[3];
    for (int i = 0; i < 3; i++)
        format[i] = static_cast<char>(mx_toupper(data[1 + i]));
    for (const MimeCodec &m : kPictureFormats22)
        if (m.mime == std::string_view(format, 3))
            return m.id;
    return MX_CODEC_ID_NONE;
}

// Parses the fields in their order in the frame: encoding, format, type, description, then picture
// bytes up to the end. Any field that cannot be used drops the frame, except an unknown type
// number. All string building is done before the first mx_mallocz(), so an exception from it
// cannot leak the record.
void read_apic(MxFormatContext *s, std::span<const uint8_t> data, const char *tag, MxID3v2ExtraMeta **list)
{
    if (data.size() <= 4)
        return;
    Reader r(data);
    const int encoding = r.r8();
    MxCodecID id = std::strcmp(tag, "PIC") ? MX_CODEC_ID_NONE : picture_format_22(data);
    if (id != MX_CODEC_ID_NONE) {
        // Steps over the three format characters that picture_format_22() only peeked at. This
        // form has no terminator, so the type byte comes next.
        r.r8();
        r.r8();
        r.r8();
    } else {
        // The MIME text: at most 63 characters kept, read up to its zero
        // byte. Some writers put one in version 2.2 frames too.
        std::string mime;
        // Ends at the zero byte or at -1 for the end of the data. Characters beyond the 63rd are
        // dropped but still consumed; otherwise the type byte would be taken from the middle of
        // the text.
        for (int c; (c = r.r8()) > 0;)
            if (mime.size() < 63)
                mime += static_cast<char>(c);
        for (const KvID3v2MimeTag *t = kv_id3v2_mime_tags; t->str; t++)
            if (mime == t->str)
                id = t->id;
        if (id == MX_CODEC_ID_NONE) {
            mx_log(s, MX_LOG_WARNING, "Unknown attached picture mimetype: %s, skipping.\n", mime.c_str());
            return;
        }
    }
    // With the data used up this is -1, which is treated like a type above 20: a warning, then
    // "Other".
    int type = r.r8();
    if (type < 0 || type > 20) {
        mx_log(s, MX_LOG_WARNING, "Unknown attached picture type %d.\n", type);
        type = 0;
    }
    std::string description;
    if (!r.text(s, encoding, description)) {
        mx_log(s, MX_LOG_ERROR, "Error decoding attached picture description.\n");
        return;
    }
    // A view into the frame buffer, which read_frames() reuses for the next frame; the bytes are
    // therefore copied below.
    const std::span<const uint8_t> picture = r.rest();
    if (picture.empty())
        return;
    auto *apic = static_cast<MxID3v2ExtraMetaAPIC *>(mx_mallocz(sizeof(MxID3v2ExtraMetaAPIC)));
    if (!apic)
        return;
    // The buffer is longer than the picture by a padding area, zeroed below, because the buffer
    // later becomes packet data. The length stored in len leaves the padding out.
    apic->buf = static_cast<uint8_t *>(mx_malloc(picture.size() + MX_INPUT_BUFFER_PADDING_SIZE));
    apic->description = dup_text(description);
    // Linking into the list comes last in this chain, so any failure leaves the record unlinked
    // and it can be freed here. After it succeeds nothing more can fail, and the list is the
    // owner.
    if (!apic->buf || !apic->description || !push_meta(list, "APIC", apic)) {
        free_apic(apic);
        return;
    }
    std::memcpy(apic->buf, picture.data(), picture.size());
    std::memset(apic->buf + picture.size(), 0, MX_INPUT_BUFFER_PADDING_SIZE);
    apic->len = static_cast<int>(picture.size());
    apic->type = kv_id3v2_picture_types[type];
    apic->id = id;
}

// Reads a MIME type, a file name and a description, then keeps the remaining bytes as the object.
// An object without bytes is accepted, unlike an empty picture.
void read_geobtag(MxFormatContext *s, std::span<const uint8_t> data, const char *tag, MxID3v2ExtraMeta **list)
{
    if (data.empty())
        return;
    Reader r(data);
    const int encoding = r.r8();
    std::string mime, file_name, description;
    // The MIME type is read as Latin-1 whatever the encoding byte says; that byte applies to the
    // file name and the description only. The || chain matters, since each call starts where the
    // one before stopped.
    if (!r.text(s, kLatin1, mime) || !r.text(s, encoding, file_name) || !r.text(s, encoding, description)) {
        mx_log(s, MX_LOG_ERROR, "Error reading frame %s, skipped\n", tag);
        return;
    }
    const std::span<const uint8_t> rest = r.rest();
    auto *geob = static_cast<MxID3v2ExtraMetaGEOB *>(mx_mallocz(sizeof(MxID3v2ExtraMetaGEOB)));
    if (!geob) {
        mx_log(s, MX_LOG_ERROR, "Failed to alloc %zu bytes\n", sizeof(MxID3v2ExtraMetaGEOB));
        return;
    }
    geob->mime_type = dup_text(mime);
    geob->file_name = dup_text(file_name);
    geob->description = dup_text(description);
    // At least one byte is requested, because an allocation of zero bytes may return null and
    // would then look like a failure.
    geob->data = static_cast<uint8_t *>(mx_malloc(rest.size() ? rest.size() : 1));
    if (!geob->mime_type || !geob->file_name || !geob->description || !geob->data) {
        mx_log(s, MX_LOG_ERROR, "Failed to alloc %zu bytes\n", rest.size());
        free_geobtag(geob);
        return;
    }
    if (!rest.empty())
        std::memcpy(geob->data, rest.data(), rest.size());
    geob->datasize = static_cast<uint32_t>(rest.size());
    if (!push_meta(list, "GEOB", geob))
        free_geobtag(geob);
}

// Ties a frame identifier to its parser and to the function that frees what the parser made. tag3
// is the three-letter name of version 2.2 and tag4 the four-letter name of 2.3 and 2.4; tag4 also
// labels the list entries, whichever version they came from.
struct ExtraMetaHandler {
    std::string_view tag3;
    std::string_view tag4;
    void (*read)(MxFormatContext *s, std::span<const uint8_t> data, const char *tag, MxID3v2ExtraMeta **list);
    void (*free)(void *obj);
};

constexpr ExtraMetaHandler kHandlers[] = {
    {"GEO", "GEOB", read_geobtag, free_geobtag},
    {"PIC", "APIC", read_apic, free_apic},
};

// Finds the parser for an identifier as it stands in the file, comparing only the names of the
// tag's own version: "PIC" is known in 2.2 but not in 2.3.
const ExtraMetaHandler *get_handler(std::string_view tag, bool v34)
{
    for (const ExtraMetaHandler &h : kHandlers)
        if (tag == (v34 ? h.tag4 : h.tag3))
            return &h;
    return nullptr;
}

// Finds the free function for a list entry. The parsers label entries "APIC" or "GEOB" even for
// version 2.2 frames, so only tag4 needs comparing.
const ExtraMetaHandler *handler_by_list_tag(const char *tag)
{
    for (const ExtraMetaHandler &h : kHandlers)
        if (h.tag4 == tag)
            return &h;
    return nullptr;
}

// The decoded tag header. size counts the bytes after the 10-byte header and includes an extended
// header, but not a footer.
struct Tag {
    int version;
    int flags;
    int64_t size;
};

// Brings a frame of tlen bytes at the current position into memory, undoing
// compression and unsynchronisation. Returns false when the frame is to be
// skipped (logged).
bool load_frame(MxFormatContext *s, const char *tag, int tlen, unsigned long dlen, bool comp, bool unsync,
                std::vector<uint8_t> &data)
{
    // An incomplete frame is accepted here unless it is compressed, so text and pictures cut off
    // by the end of the input are still used as far as they go.
    data = read_bytes(s->pb, static_cast<size_t>(tlen));
    if (comp) {
        if (data.size() < static_cast<size_t>(tlen)) {
            mx_log(s, MX_LOG_ERROR, "Failed to read compressed tag\n");
            return false;
        }
        mx_log(s, MX_LOG_DEBUG, "Compresssed frame %s tlen=%d dlen=%ld\n", tag, tlen, static_cast<long>(dlen));
        // Deflate expands at most about 1032 times: a larger data length is
        // a damaged field, and allocating it would waste memory for nothing.
        const unsigned long max_len = static_cast<unsigned long>(tlen) * 1032 + 1024;
        // With tlen = 100 the cap is 104224 bytes, so a data length field claiming gigabytes
        // allocates no more than that. If the real output is larger, uncompress() fails and the
        // frame is skipped.
        const unsigned long out_size = std::min(dlen, max_len);
        std::unique_ptr<uint8_t, void (*)(void *)> out(static_cast<uint8_t *>(mx_malloc(out_size ? out_size : 1)),
                                                       mx_free);
        if (!out) {
            mx_log(s, MX_LOG_ERROR, "Failed to alloc %ld bytes\n", static_cast<long>(dlen));
            return false;
        }
        uLongf out_len = out_size;
        const int err = uncompress(out.get(), &out_len, data.data(), static_cast<uLong>(data.size()));
        if (err != Z_OK) {
            mx_log(s, MX_LOG_ERROR, "Failed to uncompress tag: %d\n", err);
            return false;
        }
        // uncompress() has set out_len to the number of bytes produced, which may be less than the
        // buffer size.
        data.assign(out.get(), out.get() + out_len);
    }
    if (unsync) {
        resynchronise(data);
        if (!comp && data.size() > dlen)
            data.resize(dlen);
    }
    return true;
}

// Walks the frames while len, the bytes left in the tag, can hold another header. Text frames go
// to the metadata; pictures and objects go to extra_meta, or are skipped when it is null. An
// implausible size stops the walk, because the start of the next frame is then unknown.
void read_frames(MxFormatContext *s, const Tag &tag, int64_t len, MxID3v2ExtraMeta **extra_meta)
{
    MxIOContext *pb = s->pb;
    const bool v34 = tag.version > 2;
    const int header_size = v34 ? 10 : 6;
    // The flag in the tag header applies to all frames, so it is combined with each frame's own
    // flag when the frame is loaded.
    const bool tag_unsync = tag.flags & ID3v2_FLAG_UNSYNCH;
    std::vector<uint8_t> data;

    // The end of the input also ends the frames: a tag size that points
    // past it would otherwise read empty frames for up to 256 MiB.
    while (len >= header_size && !mxio_at_eof(pb)) {
        // One byte more than the longest identifier and zeroed, so both three- and four-letter
        // names end in a zero byte for logging and comparison.
        char id[5] = {};
        uint32_t size = 0;
        unsigned tflags = 0;
        if (v34) {
            mxio_read(pb, reinterpret_cast<unsigned char *>(id), 4);
            uint8_t b[4] = {};
            mxio_read(pb, b, 4);
            // Same four bytes, two readings: 00 00 02 01 is 513 in version 2.3 and 257 in 2.4.
            // Using the wrong one would misplace every later frame.
            size = tag.version == 3 ? uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]
                                    : syncsafe32(std::span<const uint8_t, 4>(b));
            tflags = mxio_rb16(pb);
        } else {
            mxio_read(pb, reinterpret_cast<unsigned char *>(id), 3);
            size = mxio_rb24(pb);
        }
        if (size > kMaxFrameSize)
            break;
        int tlen = static_cast<int>(size);
        // The whole frame is charged before it is read. A negative rest means that the frame
        // claims to reach past the end of the tag, and reading stops there.
        len -= header_size + tlen;
        if (len < 0)
            break;
        // Fixed before the optional data length field is read and tlen is reduced. Every path that
        // goes on to another frame seeks here, so a parser or a short read cannot shift the frames
        // that follow.
        const int64_t next = mxio_tell(pb) + tlen;

        if (!tlen) {
            if (id[0])
                mx_log(s, MX_LOG_DEBUG, "Invalid empty frame %s, skipping.\n", id);
            continue;
        }

        // Without a data length field the expected size is the stored size.
        unsigned long dlen = static_cast<unsigned long>(tlen);
        if (tflags & ID3v2_FLAG_DATALEN) {
            if (tlen < 4)
                break;
            dlen = mxio_rb32(pb);
            // The field itself is counted in the frame size, so the payload is four bytes shorter.
            tlen -= 4;
        }
        const bool comp = tflags & ID3v2_FLAG_COMPRESSION;
        const bool frame_unsync = tflags & ID3v2_FLAG_UNSYNCH_FRAME;

        if (tflags & ID3v2_FLAG_ENCRYPTION) {
            mx_log(s, MX_LOG_WARNING, "Skipping %s ID3v2 frame %s.\n", comp ? "encrypted and compressed" : "encrypted",
                   id);
            mxio_seek(pb, next, SEEK_SET);
            continue;
        }

        const ExtraMetaHandler *handler = nullptr;
        // Any identifier starting with T is handled as text and needs no handler. That is why
        // handler is certain to be set in the non-text branch further down.
        if (id[0] != 'T') {
            if (extra_meta)
                handler = get_handler(id, v34);
            if (!handler) {
                // A named but unsupported frame is stepped over, whereas a zero first byte marks
                // the padding after the last frame and ends the walk.
                if (id[0]) {
                    mxio_seek(pb, next, SEEK_SET);
                    continue;
                }
                if (id[1])
                    mx_log(s, MX_LOG_WARNING, "invalid frame id, assuming padding");
                break;
            }
        }

        if (load_frame(s, id, tlen, dlen, comp, tag_unsync || frame_unsync, data)) {
            if (id[0] == 'T')
                read_text_frame(s, data, id);
            else {
                // load_frame() asked for all bytes up to next, so a position before it means that
                // the input ended early. The object is still parsed from the bytes that arrived.
                if (handler->read == read_geobtag && mxio_tell(pb) < next)
                    mx_log(s, MX_LOG_WARNING, "Error reading GEOB frame, data truncated.\n");
                handler->read(s, data, id, extra_meta);
            }
        }
        mxio_seek(pb, next, SEEK_SET);
    }
}

// Reads one tag at the current position; false when there is none.
bool read_tag(MxFormatContext *s, const char *magic, MxID3v2ExtraMeta **extra_meta)
{
    MxIOContext *pb = s->pb;
    const int64_t start = mxio_tell(pb);
    uint8_t buf[ID3v2_HEADER_SIZE];
    if (mxio_read(pb, buf, ID3v2_HEADER_SIZE) != ID3v2_HEADER_SIZE)
        return false;
    if (!kv_id3v2_match(buf, magic)) {
        // Nothing was recognised, so the bytes are given back for whatever is read after the tags.
        mxio_seek(pb, start, SEEK_SET);
        return false;
    }
    Tag tag{buf[3], buf[5], syncsafe32(std::span<const uint8_t, 4>(buf + 6, 4))};
    int64_t len = tag.size;
    // Computed from the header alone, before an extended header moves the position, so it stays
    // right whatever happens to the frames.
    int64_t end = mxio_tell(pb) + len;
    const char *reason = nullptr;
    switch (tag.version) {
    case 2:
        if (tag.flags & ID3v2_FLAG_EXTHDR)
            reason = "compression";
        break;
    case 3:
    case 4:
        if (tag.flags & ID3v2_FLAG_EXTHDR) {
            int64_t extlen = syncsafe32(pb);
            // In 2.4 the stored length includes its own four bytes, in 2.3 it does not. After this
            // step extlen is the number of bytes still to skip in both: a stored 10 in 2.4 and a
            // stored 6 in 2.3 both leave 6, and both take 10 from len.
            if (tag.version == 4)
                extlen -= 4;
            if (extlen < 0) {
                reason = "invalid extended header length";
                break;
            }
            mxio_skip(pb, extlen);
            len -= extlen + 4;
            if (len < 0)
                reason = "extended header too long.";
        }
        break;
    default:
        reason = "version";
        break;
    }
    if (reason)
        mx_log(s, MX_LOG_INFO, "ID3v2.%d tag skipped, cannot handle %s\n", tag.version, reason);
    else
        read_frames(s, tag, len, extra_meta);
    // A footer repeats the header after the frames and is not part of the tag size.
    if (tag.version == 4 && (tag.flags & ID3v2_FLAG_FOOTER))
        end += 10;
    // Moves past padding, unread frames and tags that were refused. The result is true even for a
    // refused tag, so the caller goes on to look for another one behind it.
    mxio_seek(pb, end, SEEK_SET);
    return true;
}

// True only for a value of exactly n ASCII digits; a missing entry counts as false. merge_date()
// relies on this length when it cuts out pairs of digits.
bool is_number(const MxDictionaryEntry *e, size_t n)
{
    if (!e || std::strlen(e->value) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (e->value[i] < '0' || e->value[i] > '9')
            return false;
    return true;
}

// The first of two keys present, or NULL.
MxDictionaryEntry *get_date_tag(MxDictionary *m, const char *tag4, const char *tag3)
{
    MxDictionaryEntry *e = mx_dict_get(m, tag4, nullptr, MX_DICT_MATCH_CASE);
    if (!e)
        e = mx_dict_get(m, tag3, nullptr, MX_DICT_MATCH_CASE);
    return e;
}

// Takes the date part of an entry and removes both of its keys.
std::string take(MxDictionary **m, MxDictionaryEntry *e, const char *tag4, const char *tag3)
{
    // The value is copied before the keys are removed, since removing the entry invalidates e.
    std::string v = e->value;
    mx_dict_set(m, tag4, nullptr, MX_DICT_MATCH_CASE);
    mx_dict_set(m, tag3, nullptr, MX_DICT_MATCH_CASE);
    return v;
}

// TYER, TDAT and TIME of 2.3 (TYE, TDA, TIM of 2.2) become one "date".
void merge_date(MxDictionary **m)
{
    // Works from the year down and stops at the first part that is missing or malformed, leaving
    // the remaining raw entries in place. Year 2004, day and month "2503" and time "1430" become
    // "2004-03-25 14:30".
    MxDictionaryEntry *e = get_date_tag(*m, "TYER", "TYE");
    if (!is_number(e, 4))
        return;
    std::string date = take(m, e, "TYER", "TYE");
    e = get_date_tag(*m, "TDAT", "TDA");
    if (is_number(e, 4)) {
        const std::string dm = take(m, e, "TDAT", "TDA");
        // The frame stores the day before the month, so the two pairs are swapped to give
        // year-month-day.
        date += "-" + dm.substr(2, 2) + "-" + dm.substr(0, 2);
        e = get_date_tag(*m, "TIME", "TIM");
        if (is_number(e, 4)) {
            const std::string hm = take(m, e, "TIME", "TIM");
            date += " " + hm.substr(0, 2) + ":" + hm.substr(2, 2);
        }
    }
    // Unlike the text frames, this replaces a "date" that is already there, for instance one
    // converted from TDRC in the same tag.
    mx_dict_set(m, "date", date.c_str(), 0);
}

} // namespace
} // namespace kv

// Needs ten readable bytes in buf and three characters in magic. Beyond the magic it requires
// version bytes other than 0xFF and a clear top bit in all four size bytes, which rules out most
// chance matches in other data.
extern "C" int kv_id3v2_match(const uint8_t *buf, const char *magic)
{
    return buf[0] == static_cast<uint8_t>(magic[0]) && buf[1] == static_cast<uint8_t>(magic[1]) &&
           buf[2] == static_cast<uint8_t>(magic[2]) && buf[3] != 0xFF && buf[4] != 0xFF &&
           (buf[6] & 0x80) == 0 && (buf[7] & 0x80) == 0 && (buf[8] & 0x80) == 0 && (buf[9] & 0x80) == 0;
}

// Full length in bytes, header included, for a buffer that kv_id3v2_match() has accepted. Size
// bytes 00 00 02 01 give 257 + 10 = 267, or 277 with a footer.
extern "C" int kv_id3v2_tag_len(const uint8_t *buf)
{
    int len = static_cast<int>(kv::syncsafe32(std::span<const uint8_t, 4>(buf + 6, 4))) + ID3v2_HEADER_SIZE;
    if (buf[5] & ID3v2_FLAG_FOOTER)
        len += ID3v2_HEADER_SIZE;
    return len;
}

// Reads consecutive tags until read_tag() finds no more, collecting text in s->metadata and other
// frames in extra_meta. The caller owns the extra_meta list and releases it with
// kv_id3v2_free_extra_meta(), after kv_id3v2_parse_apic() if the pictures are wanted.
extern "C" void kv_id3v2_read(MxFormatContext *s, const char *magic, MxID3v2ExtraMeta **extra_meta)
{
    if (!s || !s->pb || !magic)
        return;
    // Each tag is read into a dictionary of its own and gets its keys and
    // date there: consecutive tags may be of different versions (TIT2 in the
    // first, TT2 or TYER in a later one), and the first tag's value of a
    // generic key wins, as the first frame's does inside one tag.
    MxDictionary *all = s->metadata;
    // The existing dictionary is held in all, and read_tag() fills a fresh one through s. Entries
    // present before the call therefore win over those of the tags.
    s->metadata = nullptr;
    for (bool more = true; more;) {
        try {
            more = kv::read_tag(s, magic, extra_meta);
        } catch (const std::bad_alloc &) {
            mx_log(s, MX_LOG_ERROR, "Out of memory while reading an ID3v2 tag\n");
            // Ends the loop, but the steps below still run, so entries stored before memory ran
            // out are kept.
            more = false;
        }
        kv_metadata_conv(&s->metadata, nullptr, kv_id3v2_34_metadata_conv);
        kv_metadata_conv(&s->metadata, nullptr, kv::kConv22);
        kv_metadata_conv(&s->metadata, nullptr, kv_id3v2_4_metadata_conv);
        // The year, day and time frames are in none of the conversion tables, so they are still
        // under their raw names here. Running after the conversions also lets the merged value
        // replace a converted "date".
        kv::merge_date(&s->metadata);
        for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(s->metadata, "", e, MX_DICT_IGNORE_SUFFIX));)
            mx_dict_set(&all, e->key, e->value, MX_DICT_DONT_OVERWRITE);
        mx_dict_free(&s->metadata);
    }
    s->metadata = all;
}

// Turns each picture in the list into a video stream of its own with the image as its attached
// packet. Streams appear in list order, which is the reverse of file order. Call it once per list,
// since the image data is moved out. If a stream cannot be created, those made before it remain
// and the untouched pictures still belong to the list.
extern "C" int kv_id3v2_parse_apic(MxFormatContext *s, MxID3v2ExtraMeta **extra_meta)
{
    for (MxID3v2ExtraMeta *cur = extra_meta ? *extra_meta : nullptr; cur; cur = cur->next) {
        if (std::strcmp(cur->tag, "APIC"))
            continue;
        auto *apic = static_cast<MxID3v2ExtraMetaAPIC *>(cur->data);
        MxStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        st->disposition |= MX_DISPOSITION_ATTACHED_PIC;
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = apic->id;
        mx_dict_set(&st->metadata, "title", apic->description, 0);
        mx_dict_set(&st->metadata, "comment", apic->type, 0);
        mx_init_packet(&st->attached_pic);
        // The packet takes over the image buffer instead of copying it, and its destruct function
        // will release it.
        st->attached_pic.data = apic->buf;
        st->attached_pic.size = apic->len;
        st->attached_pic.destruct = mx_destruct_packet;
        st->attached_pic.stream_index = st->index;
        st->attached_pic.flags |= MX_PKT_FLAG_KEY;
        // Gives up the list's claim to the buffer. Without this, kv_id3v2_free_extra_meta() would
        // free data that the packet still uses.
        apic->buf = nullptr;
        apic->len = 0;
    }
    return 0;
}

// Frees every record through the handler matching its tag, then the list node, and leaves the
// caller's pointer null so that a second call does nothing. Pictures already moved into streams
// are unaffected.
extern "C" void kv_id3v2_free_extra_meta(MxID3v2ExtraMeta **extra_meta)
{
    if (!extra_meta)
        return;
    MxID3v2ExtraMeta *cur = *extra_meta;
    while (cur) {
        // Read before the node is freed, because cur->next is no longer accessible afterwards.
        MxID3v2ExtraMeta *next = cur->next;
        if (const kv::ExtraMetaHandler *h = kv::handler_by_list_tag(cur->tag))
            h->free(cur->data);
        mx_free(cur);
        cur = next;
    }
    *extra_meta = nullptr;
}
