/* The RIFF family shared by WAV and AVI: chunk writing, the WAVEFORMATEX and
 * BITMAPINFOHEADER records, the codec tag tables and INFO metadata. Not
 * installed. */
#ifndef LIBMXFORMAT_RIFF_INTERNAL_H
#define LIBMXFORMAT_RIFF_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "libmxcodec/codec.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"

struct MxFormatContext;
struct MxStream;

extern "C" {

/** Video tags (BITMAPINFOHEADER biCompression, AVI stream handler); the
 * first entry of a codec is the one written. Ends with codec id 0. */
extern const MxCodecTag kv_codec_bmp_tags[];
/** Audio tags (WAVEFORMATEX wFormatTag). Ends with codec id 0. */
extern const MxCodecTag kv_codec_wav_tags[];

/** One INFO key and the generic metadata key it stands for. */
typedef struct KvRiffInfoKey {
    const char *native;
    const char *generic;
} KvRiffInfoKey;
/** The INFO keys readers convert, ended by {NULL, NULL}. */
extern const KvRiffInfoKey kv_riff_info_conv[];
/** The INFO keys the AVI muxer writes, in order, ended by an empty key. */
extern const char kv_riff_tags[][5];

/** First entry whose tag equals tag, else the first that equals ignoring
 * case; MX_CODEC_ID_NONE when none. */
enum MxCodecID kv_codec_get_id(const MxCodecTag *tags, unsigned int tag);
/** Tag of the first entry with id, else 0. */
unsigned int kv_codec_get_tag(const MxCodecTag *tags, enum MxCodecID id);
/** kv_codec_get_id on the wave tags, refined by the bits per sample (PCM
 * widths, 64-bit float, the Zork ADPCM variant). */
enum MxCodecID kv_wav_codec_get_id(unsigned int tag, int bps);

/** Writes tag and a zero size; returns the position after the size. */
int64_t kv_start_tag(MxIOContext *pb, const char *tag);
/** Writes (current position - start) at start - 4 and returns to the current
 * position. No pad byte is added. */
void kv_end_tag(MxIOContext *pb, int64_t start);

/** Writes a WAVEFORMATEX (or WAVEFORMATEXTENSIBLE) for enc.
 * @return the bytes written, or -1 when the codec has no 16-bit wave tag */
int kv_put_wav_header(MxIOContext *pb, MxCodecContext *enc);
/** Writes a BITMAPINFOHEADER and the extradata of enc. */
void kv_put_bmp_header(MxIOContext *pb, MxCodecContext *enc, const MxCodecTag *tags, int for_asf);

/** Reads a size-byte wave format chunk payload into codec.
 * @return 0, MXERROR(ENOMEM) or MXERROR(EINVAL) for a negative size */
int kv_get_wav_header(MxIOContext *pb, MxCodecContext *codec, int size);
/** Reads a BITMAPINFOHEADER into st's codec; *size receives biSize.
 * @return the compression tag */
int kv_get_bmp_header(MxIOContext *pb, struct MxStream *st, unsigned int *size);

/** AVI stream header parameters of a codec: rate/scale (reduced) and the
 * sample size. */
void kv_parse_specific_params(MxCodecContext *stream, int *au_rate, int *au_ssize, int *au_scale);

/** Reads size bytes of INFO sub-chunks at the current position into the
 * context metadata under their four-character keys.
 * @return 0, MXERROR_INVALIDDATA or MXERROR(ENOMEM) */
int kv_read_riff_info(struct MxFormatContext *s, int64_t size);

/** Renames the INFO keys of *m to generic keys (to_native 0) or the generic
 * keys to INFO keys (to_native 1), keeping the order of the entries.
 * @return 0 or MXERROR(ENOMEM) (*m is then unchanged) */
int kv_riff_metadata_conv(MxDictionary **m, int to_native);

} // extern "C"

namespace kv::riff {

constexpr uint32_t fourcc(std::string_view s)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

/** Little-endian reader over a byte span. Reading past the end yields zero
 * bytes and clears ok(), so a parser can read a whole record and check once. */
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}

    size_t remaining() const { return m_data.size() - m_pos; }
    size_t position() const { return m_pos; }
    bool ok() const { return m_ok; }

    uint32_t u8() { return static_cast<uint32_t>(take(1)); }
    uint32_t le16() { return static_cast<uint32_t>(take(2)); }
    uint32_t le24() { return static_cast<uint32_t>(take(3)); }
    uint32_t le32() { return static_cast<uint32_t>(take(4)); }
    uint64_t le64() { return take(8); }
    /** The next n bytes (fewer at the end, which clears ok()). */
    std::span<const uint8_t> bytes(size_t n)
    {
        if (n > remaining()) {
            m_ok = false;
            n = remaining();
        }
        auto out = m_data.subspan(m_pos, n);
        m_pos += n;
        return out;
    }
    void skip(size_t n) { bytes(n); }

private:
    uint64_t take(int n)
    {
        if (remaining() < static_cast<size_t>(n)) {
            m_ok = false;
            m_pos = m_data.size();
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v |= static_cast<uint64_t>(m_data[m_pos + static_cast<size_t>(i)]) << (8 * i);
        m_pos += static_cast<size_t>(n);
        return v;
    }

    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
    bool m_ok = true;
};

/** One sub-chunk of a chunk list held in memory. */
struct Chunk {
    uint32_t tag = 0;
    /** Size as stored. */
    uint32_t size = 0;
    /** The payload bytes that are present (shorter than size when cut). */
    std::span<const uint8_t> payload;
};

/** Walks the sub-chunks of a list payload; pad bytes after odd sizes are
 * skipped as the RIFF format requires. */
class ChunkWalker {
public:
    explicit ChunkWalker(std::span<const uint8_t> data) : m_data(data) {}
    /** Next chunk; false at the end (fewer than 8 bytes left). */
    bool next(Chunk &out)
    {
        if (m_data.size() - m_pos < 8)
            return false;
        ByteReader r(m_data.subspan(m_pos, 8));
        out.tag = r.le32();
        out.size = r.le32();
        m_pos += 8;
        const size_t avail = m_data.size() - m_pos;
        const size_t n = out.size < avail ? out.size : avail;
        out.payload = m_data.subspan(m_pos, n);
        const uint64_t step = static_cast<uint64_t>(out.size) + (out.size & 1);
        m_pos = step >= avail ? m_data.size() : m_pos + static_cast<size_t>(step);
        return true;
    }
    size_t position() const { return m_pos; }

private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

/** The fields of a BITMAPINFOHEADER. */
struct BitmapInfo {
    uint32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t planes = 0;
    uint32_t bit_count = 0;
    uint32_t compression = 0;
};

/** Parses the 40-byte BITMAPINFOHEADER; missing bytes read as zero. */
BitmapInfo parse_bitmap_info(std::span<const uint8_t> data);

/**
 * Parses a wave format payload into codec (tag, id, channels, rate, bit
 * rate, block align, bits, layout, extradata).
 * @return 0 or MXERROR(ENOMEM)
 */
int parse_wave_format(std::span<const uint8_t> data, MxCodecContext *codec, void *logctx);

/** Callback of parse_info: one INFO entry (value without its terminator). */
using InfoSink = int (*)(void *opaque, uint32_t key, std::string_view value);

/**
 * Parses the sub-chunks of an INFO list whose declared payload size is
 * declared_size while only data.size() bytes are present.
 * @return 0, or the first error (logged to logctx)
 */
int parse_info(std::span<const uint8_t> data, uint64_t declared_size, void *logctx, InfoSink sink, void *opaque);

} // namespace kv::riff

#endif
