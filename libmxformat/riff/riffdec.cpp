// Readers of the WAVEFORMATEX, BITMAPINFOHEADER and INFO records from an
// MxIOContext; the parsing itself is done on memory by riff.cpp.

#include <algorithm>
#include <string>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Reads up to size bytes in steps, so that an absurd declared size costs no
// more memory than the input really holds.
int read_bounded(MxIOContext *pb, uint64_t size, std::vector<uint8_t> &out)
{
    constexpr size_t kStep = 1 << 16;
    out.clear();
    // The buffer grows by at most 65536 bytes per pass and is trimmed to what arrived. A read
    // error, the end of input or a short read ends the loop alike, so callers must compare
    // out.size() with the size they asked for.
    while (out.size() < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kStep, size - out.size()));
        const size_t old = out.size();
        out.resize(old + want);
        const int n = mxio_read(pb, out.data() + old, static_cast<int>(want));
        if (n <= 0) {
            out.resize(old);
            break;
        }
        out.resize(old + static_cast<size_t>(n));
        if (static_cast<size_t>(n) < want)
            break;
    }
    return 0;
}

// Passed as the opaque pointer from kv_read_riff_info through parse_info to store_info; it lives
// on the caller's stack for the length of that call.
struct InfoTarget {
    MxDictionary **metadata;
    void *logctx;
};

int store_info(void *opaque, uint32_t key, std::string_view value)
{
    auto *t = static_cast<InfoTarget *>(opaque);
    // Undoes the little-endian packing of the tag: 0x4D414E49 becomes "INAM".
    const char name[5] = {static_cast<char>(key), static_cast<char>(key >> 8), static_cast<char>(key >> 16),
                          static_cast<char>(key >> 24), 0};
    // The view need not be zero-terminated, so a copy supplies the terminator that the dictionary
    // call relies on.
    const std::string text(value);
    if (mx_dict_set(t->metadata, name, text.c_str(), 0) < 0) {
        mx_log(t->logctx, MX_LOG_ERROR, "out of memory, unable to read INFO tag\n");
        return MXERROR(ENOMEM);
    }
    return 0;
}

} // namespace

extern "C" {

int kv_get_wav_header(MxIOContext *pb, MxCodecContext *codec, int size)
{
    if (size < 0)
        return MXERROR(EINVAL);
    // Only the first 18 + 65535 bytes can be part of the record; the rest
    // of the chunk is skipped.
    const int want = std::min(size, 18 + 0xFFFF);
    std::vector<uint8_t> buf;
    // Allocation failure is turned into an error code here, so no exception leaves the C
    // interface.
    try {
        read_bounded(pb, static_cast<uint64_t>(want), buf);
        // Bytes missing at the end of the input read as zero.
        buf.resize(static_cast<size_t>(want), 0);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    const int ret = kv::riff::parse_wave_format(buf, codec, codec);
    if (ret < 0)
        return ret;
    // Leaves the stream size bytes past the start of the payload even when the record is shorter
    // than the chunk.
    if (size > want)
        mxio_skip(pb, size - want);
    return 0;
}

int kv_get_bmp_header(MxIOContext *pb, MxStream *st, unsigned int *size)
{
    // Zeroed first, so a truncated header yields zero fields instead of stack contents.
    uint8_t buf[40] = {};
    mxio_read(pb, buf, sizeof(buf));
    const kv::riff::BitmapInfo b = kv::riff::parse_bitmap_info(buf);
    if (size)
        *size = b.size;
    st->codec->width = b.width;
    st->codec->height = b.height;
    st->codec->bits_per_coded_sample = static_cast<int>(b.bit_count);
    return static_cast<int>(b.compression);
}

int kv_read_riff_info(MxFormatContext *s, int64_t size)
{
    if (size < 0)
        return MXERROR_INVALIDDATA;
    std::vector<uint8_t> buf;
    try {
        read_bounded(s->pb, static_cast<uint64_t>(size), buf);
        // The parser gets both the bytes present and the declared size, so it can tell a cut list
        // from a complete one.
        InfoTarget target{&s->metadata, s};
        return kv::riff::parse_info(buf, static_cast<uint64_t>(size), s, store_info, &target);
    } catch (const std::bad_alloc &) {
        mx_log(s, MX_LOG_ERROR, "out of memory, unable to read INFO tag\n");
        return MXERROR(ENOMEM);
    }
}

int kv_riff_metadata_conv(MxDictionary **m, int to_native)
{
    if (!*m)
        return 0;
    // The renamed entries go into a second dictionary that replaces *m after the last one has been
    // copied. An error on the way frees just the copy.
    MxDictionary *out = nullptr;
    const MxDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(*m, "", e, MX_DICT_IGNORE_SUFFIX))) {
        const char *key = e->key;
        // The first table row that matches, ignoring case, decides the new name; a key without a
        // row keeps its own.
        for (const KvRiffInfoKey *k = kv_riff_info_conv; k->native; k++) {
            if (!mx_strcasecmp(key, to_native ? k->generic : k->native)) {
                key = to_native ? k->native : k->generic;
                break;
            }
        }
        if (mx_dict_set(&out, key, e->value, 0) < 0) {
            mx_dict_free(&out);
            return MXERROR(ENOMEM);
        }
    }
    mx_dict_free(m);
    *m = out;
    return 0;
}

} // extern "C"
