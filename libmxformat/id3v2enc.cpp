// ID3v2 writer (ID3v2.3.0 and ID3v2.4.0 "main structure" documents): text
// frames, TXXX and APIC. The frames are collected in memory and written
// whole with the tag header at the end, so the size field is right on any
// output.
#include <cstring>
#include <string>
#include <string_view>

#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// Text frames written in both versions, and in one version only.
constexpr std::string_view kTagsBoth[] = {
    "TALB", "TBPM", "TCOM", "TCON", "TCOP", "TDLY", "TENC", "TEXT", "TFLT", "TIT1", "TIT2",
    "TIT3", "TKEY", "TLAN", "TLEN", "TMED", "TOAL", "TOFN", "TOLY", "TOPE", "TOWN", "TPE1",
    "TPE2", "TPE3", "TPE4", "TPOS", "TPUB", "TRCK", "TRSN", "TRSO", "TSRC", "TSSE",
};
// Version 3 text frames; is_text_frame uses kTags4 for any other version. An identifier in neither
// the common list nor its version's list is written as TXXX, so adding or removing an entry
// changes the frame a key ends up in.
constexpr std::string_view kTags3[] = {"TDAT", "TIME", "TORY", "TRDA", "TSIZ", "TYER"};
constexpr std::string_view kTags4[] = {"TDEN", "TDOR", "TDRC", "TDRL", "TDTG", "TIPL", "TMCL",
                                       "TMOO", "TPRO", "TSOA", "TSOP", "TSOT", "TSST"};

// The values go into the file as the first byte of a frame's data. Text frames of version 3 use
// kLatin1 or kUtf16Bom, those of version 4 kUtf8.
enum Encoding : uint8_t { kLatin1 = 0, kUtf16Bom = 1, kUtf8 = 3 };

template <size_t N> bool listed(const std::string_view (&list)[N], std::string_view key)
{
    for (std::string_view k : list)
        if (k == key)
            return true;
    return false;
}

// The comparison is exact, case included. "TYER" is a text frame in version 3, but in version 4 it
// is not listed and kv_id3v2_write_metadata turns it into a TXXX frame described as "TYER".
bool is_text_frame(int version, std::string_view key)
{
    if (key.size() != 4 || key[0] != 'T')
        return false;
    return listed(kTagsBoth, key) || (version == 3 ? listed(kTags3, key) : listed(kTags4, key));
}

// A null pointer counts as ASCII, so write_text_frame can test a missing description without a
// check of its own.
bool ascii(const char *s)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
    // pass.
    for (; s && *s; s++)
        if (static_cast<unsigned char>(*s) >= 0x80)
            return false;
    return true;
}

// A frame size: 32-bit big-endian in version 3, four 7-bit groups in 4.
void put_size(MxIOContext *pb, int version, uint32_t size)
{
    if (version == 3) {
        mxio_wb32(pb, size);
        return;
    }
    // The top bit of each byte stays 0. A size of 300 is 2 * 128 + 44 and goes out as 00 00 02 2C.
    // Only 28 bits fit, which the limit in write_frame guarantees.
    mxio_w8(pb, static_cast<int>((size >> 21) & 0x7F));
    mxio_w8(pb, static_cast<int>((size >> 14) & 0x7F));
    mxio_w8(pb, static_cast<int>((size >> 7) & 0x7F));
    mxio_w8(pb, static_cast<int>(size & 0x7F));
}

// A zero-terminated text in the frame's encoding.
int put_text(MxIOContext *pb, Encoding enc, const char *text)
{
    if (enc == kUtf16Bom) {
        // The byte order mark FF FE announces the little-endian units that follow. A description
        // and its text each get their own mark, because each passes through here separately.
        mxio_w8(pb, 0xFF);
        mxio_w8(pb, 0xFE);
        return 2 + mxio_put_str16le(pb, text);
    }
    return mxio_put_str(pb, text);
}

// One frame whose data is built in a buffer first, for its size.
template <typename Body> int write_frame(MxID3v2EncContext *id3, const char *tag, Body body)
{
    MxIOContext *dyn = nullptr;
    int ret = mxio_open_dyn_buf(&dyn);
    if (ret < 0)
        return ret;
    // The body goes to a separate buffer because the size field comes before the data and text
    // conversion makes the length unknown until it is written.
    body(dyn);
    uint8_t *data = nullptr;
    const int len = mxio_close_dyn_buf(dyn, &data);
    if (len < 0)
        return len;
    // Frames so far, this frame and its 10-byte header must together stay within 0x0FFFFFFF, the
    // largest value of the 28-bit tag size, in version 3 too. Keeping the subtraction on the right
    // avoids overflowing the sum. Nothing has reached id3->frames yet, so a refused frame leaves
    // the earlier ones intact.
    if (len > 0x0FFFFFFF - 10 - id3->len) {
        mx_free(data);
        return MXERROR(EINVAL);
    }
    MxIOContext *pb = id3->frames;
    mxio_write(pb, reinterpret_cast<const unsigned char *>(tag), 4);
    put_size(pb, id3->version, static_cast<uint32_t>(len));
    mxio_wb16(pb, 0); // flags
    mxio_write(pb, data, len);
    mx_free(data);
    // The 10 bytes are the identifier (4), the size (4) and the flags (2).
    id3->len += len + 10;
    return 0;
}

int write_text_frame(MxID3v2EncContext *id3, const char *tag, const char *description, const char *text)
{
    Encoding enc = kUtf8;
    // One encoding byte covers both texts, so a single non-ASCII character in either the
    // description or the value moves both to UTF-16.
    if (id3->version == 3)
        enc = ascii(text) && ascii(description) ? kLatin1 : kUtf16Bom;
    return write_frame(id3, tag, [&](MxIOContext *dyn) {
        mxio_w8(dyn, enc);
        if (description)
            put_text(dyn, enc, description);
        put_text(dyn, enc, text);
    });
}

// In version 3 a date "YYYY[-MM-DD...]" becomes TYER and, when the month
// and day are there, TDAT "DDMM"; other entries stay as they are.
void split_v3_date(MxDictionary **metadata)
{
    // The entries are copied to a new dictionary, in order, instead of being changed while the
    // loop walks over them.
    MxDictionary *out = nullptr;
    const MxDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(*metadata, "", e, MX_DICT_IGNORE_SUFFIX))) {
        const char *v = e->value;
        size_t digits = 0;
        while (mx_isdigit(v[digits]))
            digits++;
        // A date that does not start with digits, or has something other than '-' after them, is
        // kept under its own key: "March 2024" and "2024/03" pass through unchanged.
        if (mx_strcasecmp(e->key, "date") != 0 || digits == 0 || (v[digits] && v[digits] != '-')) {
            mx_dict_set(&out, e->key, e->value, 0);
            continue;
        }
        // "20240315" gives TYER "2024" and no TDAT, since nothing is left after the digits.
        mx_dict_set(&out, "TYER", std::string(v, std::min<size_t>(4, std::strlen(v))).c_str(), 0);
        // -MM-DD: month 00-19, day 00-39, then the end or a space.
        const char *md = v + digits;
        if (std::strlen(md) >= 6 && md[0] == '-' && (md[1] == '0' || md[1] == '1') && mx_isdigit(md[2]) &&
            md[3] == '-' && md[4] >= '0' && md[4] <= '3' && mx_isdigit(md[5]) && (md[6] == 0 || md[6] == ' ')) {
            // For "2024-03-15", md is "-03-15" and the result is "1503", day first.
            const char tdat[5] = {md[4], md[5], md[1], md[2], 0};
            mx_dict_set(&out, "TDAT", tdat, 0);
        }
    }
    // Freed only after the loop, because e and v point into the old dictionary.
    mx_dict_free(metadata);
    *metadata = out;
}

} // namespace
} // namespace kv

// The memset also terminates magic, of which only 3 bytes are copied. After success the caller
// owes one call of kv_id3v2_finish or kv_id3v2_discard to release the frame buffer.
extern "C" int kv_id3v2_start(MxID3v2EncContext *id3, int version, const char *magic)
{
    std::memset(id3, 0, sizeof(*id3));
    id3->version = version;
    std::memcpy(id3->magic, magic, 3);
    return mxio_open_dyn_buf(&id3->frames);
}

// The keys are converted in s->metadata itself, so the caller sees the changed dictionary
// afterwards. The date must be split before the loop, so that TYER and TDAT are recognised as text
// frames. On failure the frames already written stay in id3, to be discarded by the caller.
extern "C" int kv_id3v2_write_metadata(MxFormatContext *s, MxID3v2EncContext *id3)
{
    kv_metadata_conv(&s->metadata, kv_id3v2_34_metadata_conv, nullptr);
    if (id3->version == 3)
        kv::split_v3_date(&s->metadata);
    else
        kv_metadata_conv(&s->metadata, kv_id3v2_4_metadata_conv, nullptr);

    const MxDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(s->metadata, "", e, MX_DICT_IGNORE_SUFFIX))) {
        const int ret = kv::is_text_frame(id3->version, e->key)
                            ? kv::write_text_frame(id3, e->key, nullptr, e->value)
                            : kv::write_text_frame(id3, "TXXX", e->key, e->value);
        if (ret < 0)
            return ret;
    }
    return 0;
}

extern "C" int kv_id3v2_write_apic(MxFormatContext *s, MxID3v2EncContext *id3, const MxPacket *pkt)
{
    MxStream *st = s->streams[pkt->stream_index];
    const char *mime = nullptr;
    for (const KvID3v2MimeTag *t = kv_id3v2_mime_tags; t->str; t++) {
        if (t->id == st->codec->codec_id) {
            mime = t->str;
            break;
        }
    }
    if (!mime) {
        mx_log(s, MX_LOG_ERROR, "No mimetype is known for stream %d, cannot write an attached picture.\n",
               st->index);
        return MXERROR(EINVAL);
    }
    // Type 0 stands when the stream has no comment or no type name matches it; otherwise the
    // lowest matching number wins.
    int type = 0;
    if (const MxDictionaryEntry *e = mx_dict_get(st->metadata, "comment", nullptr, 0)) {
        for (int i = 0; i < 21; i++) {
            if (mx_strstart(kv_id3v2_picture_types[i], e->value, nullptr)) {
                type = i;
                break;
            }
        }
    }
    const MxDictionaryEntry *title = mx_dict_get(st->metadata, "title", nullptr, 0);
    // Unlike write_text_frame, version 3 uses UTF-16 here even for an ASCII title. The encoding
    // applies to the title alone; the MIME type is written as a single-byte string.
    const kv::Encoding enc = id3->version == 4 ? kv::kUtf8 : kv::kUtf16Bom;
    return kv::write_frame(id3, "APIC", [&](MxIOContext *dyn) {
        mxio_w8(dyn, enc);
        mxio_put_str(dyn, mime);
        mxio_w8(dyn, type);
        // A missing title is still written as an empty terminated text, because the picture bytes
        // start right after its terminator.
        kv::put_text(dyn, enc, title ? title->value : "");
        mxio_write(dyn, pkt->data, pkt->size);
    });
}

extern "C" int kv_id3v2_finish(MxID3v2EncContext *id3, MxIOContext *pb)
{
    uint8_t *frames = nullptr;
    const int len = mxio_close_dyn_buf(id3->frames, &frames);
    // Cleared before the error check, so a later kv_id3v2_discard does nothing whether or not this
    // call succeeded.
    id3->frames = nullptr;
    if (len < 0)
        return len;
    mxio_write(pb, reinterpret_cast<const unsigned char *>(id3->magic), 3);
    mxio_w8(pb, id3->version);
    mxio_w8(pb, 0); // revision
    mxio_w8(pb, 0); // flags
    // The length covers the frames only, not the 10 header bytes written around it.
    kv::put_size(pb, 4, static_cast<uint32_t>(len)); // the tag size is always syncsafe
    mxio_write(pb, frames, len);
    mx_free(frames);
    // The writes above are not checked one by one; a failure shows up in the error state of pb.
    return pb->error;
}

extern "C" void kv_id3v2_discard(MxID3v2EncContext *id3)
{
    if (!id3->frames)
        return;
    uint8_t *frames = nullptr;
    mxio_close_dyn_buf(id3->frames, &frames);
    mx_free(frames);
    id3->frames = nullptr;
}

extern "C" int kv_id3v2_write(MxFormatContext *s, int version, const char *magic)
{
    MxID3v2EncContext id3;
    int ret = kv_id3v2_start(&id3, version, magic);
    if (ret < 0)
        return ret;
    // From here on the frame buffer exists: a failure must discard it, while kv_id3v2_finish
    // releases it itself.
    ret = kv_id3v2_write_metadata(s, &id3);
    if (ret < 0) {
        kv_id3v2_discard(&id3);
        return ret;
    }
    return kv_id3v2_finish(&id3, s->pb);
}
