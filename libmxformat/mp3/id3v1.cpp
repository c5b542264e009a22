// ID3v1 (and the ID3v1.1 track number in the last comment bytes):
// "TAG", title 30, artist 30, album 30, year 4, comment 30, genre 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mp3/id3v1_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

struct Field {
    const char *key;
    int offset;
    int size;
};

// The fields abut: 3 + 30 = 33, 33 + 30 = 63, up to 97 + 30 = 127, where the genre byte sits. Only
// parsing uses this table; kv_id3v1_fill repeats the offsets beside its own keys, so a change must
// be made in both.
constexpr Field kFields[] = {
    {"title", 3, 30}, {"artist", 33, 30}, {"album", 63, 30}, {"date", 93, 4}, {"comment", 97, 30},
};

// The bytes of a field up to its first zero byte, as they are.
void get_string(MxDictionary **metadata, const char *key, const uint8_t *buf, int size)
{
    // A field that fills its whole width has no terminator, so the search is bounded by size and a
    // null result means all size bytes.
    const auto *end = static_cast<const uint8_t *>(std::memchr(buf, 0, static_cast<size_t>(size)));
    const std::string value(reinterpret_cast<const char *>(buf), end ? static_cast<size_t>(end - buf)
                                                                     : static_cast<size_t>(size));
    if (!value.empty())
        mx_dict_set(metadata, key, value.c_str(), 0);
}

// Copies at most size bytes of the value of key; true when there was one.
bool put_string(const MxDictionary *metadata, const char *key, uint8_t *buf, int size)
{
    const MxDictionaryEntry *e = mx_dict_get(metadata, key, nullptr, 0);
    // An empty value counts as absent, which lets kv_id3v1_fill go on from TDRL to TYER.
    if (!e || !*e->value)
        return false;
    std::memcpy(buf, e->value, std::min(std::strlen(e->value), static_cast<size_t>(size)));
    return true;
}

} // namespace
} // namespace kv

extern "C" int kv_id3v1_match(const uint8_t *buf)
{
    return buf[0] == 'T' && buf[1] == 'A' && buf[2] == 'G';
}

extern "C" void kv_id3v1_parse(MxDictionary **metadata, const uint8_t *buf)
{
    for (const kv::Field &f : kv::kFields)
        kv::get_string(metadata, f.key, buf + f.offset, f.size);
    // A zero at 125 also ends the comment there at the latest, so the track byte never gets into
    // it.
    if (buf[125] == 0 && buf[126] != 0)
        mx_dict_set(metadata, "track", std::to_string(buf[126]).c_str(), 0);
    if (buf[127] <= ID3v1_GENRE_MAX)
        mx_dict_set(metadata, "genre", kv_id3v1_genre_str[buf[127]], 0);
}

extern "C" void kv_id3v1_read(MxFormatContext *s)
{
    MxIOContext *pb = s->pb;
    if (!pb->seekable)
        return;
    const int64_t size = mxio_size(pb);
    if (size <= ID3v1_TAG_SIZE)
        return;
    const int64_t here = mxio_tell(pb);
    uint8_t buf[ID3v1_TAG_SIZE];
    if (mxio_seek(pb, size - ID3v1_TAG_SIZE, SEEK_SET) >= 0 && mxio_read(pb, buf, ID3v1_TAG_SIZE) == ID3v1_TAG_SIZE &&
        kv_id3v1_match(buf))
        kv_id3v1_parse(&s->metadata, buf);
    // Restored even when the seek or read failed, because the demuxer goes on reading from here.
    mxio_seek(pb, here, SEEK_SET);
}

extern "C" int kv_id3v1_fill(const MxDictionary *metadata, uint8_t *buf)
{
    std::memset(buf, 0, ID3v1_TAG_SIZE);
    std::memcpy(buf, "TAG", 3);
    // The |= runs each put_string whatever came before; a || would stop at the first field found.
    bool any = kv::put_string(metadata, "TIT2", buf + 3, 30);
    any |= kv::put_string(metadata, "TPE1", buf + 33, 30);
    any |= kv::put_string(metadata, "TALB", buf + 63, 30);
    // Version 4 dates are TDRL; version 3 writes the year as TYER.
    if (kv::put_string(metadata, "TDRL", buf + 93, 4) || kv::put_string(metadata, "TYER", buf + 93, 4))
        any = true;
    any |= kv::put_string(metadata, "comment", buf + 97, 30);
    if (const MxDictionaryEntry *e = mx_dict_get(metadata, "TRCK", nullptr, 0)) {
        // atoi stops at a slash, so "5/12" gives 5. The track takes the last two of the 30 comment
        // bytes, so it has to be written after the comment.
        const int track = std::atoi(e->value);
        if (track > 0 && track < 256) {
            buf[125] = 0;
            buf[126] = static_cast<uint8_t>(track);
            any = true;
        }
    }
    // Stays when TCON is missing or names no known genre, and does not by itself make the tag
    // worth writing.
    buf[127] = 0xFF;
    if (const MxDictionaryEntry *e = mx_dict_get(metadata, "TCON", nullptr, 0)) {
        for (int i = 0; i <= ID3v1_GENRE_MAX; i++) {
            if (!mx_strcasecmp(e->value, kv_id3v1_genre_str[i])) {
                buf[127] = static_cast<uint8_t>(i);
                any = true;
                break;
            }
        }
    }
    return any ? 1 : 0;
}
