/* The frame assembler shared by the parsers, and small readers they use. */
#ifndef LIBMXCODEC_PARSER_INTERNAL_H
#define LIBMXCODEC_PARSER_INTERNAL_H

#include <stdint.h>

#include "libmxcodec/parser.h"
#include "libmxutil/error.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Frame assembly state; parsers that use it keep it first in priv_data. */
typedef struct MxParseContext {
    uint8_t *buffer;          /**< bytes of the frame being assembled (owned) */
    int index;                /**< bytes used */
    int last_index;           /**< bytes used at the last complete frame */
    unsigned int buffer_size; /**< bytes allocated */
    uint32_t state;           /**< the last four bytes seen */
    int frame_start_found;
    int overread;             /**< bytes of the next frame already handed out */
    int overread_index;       /**< index of the first overread byte */
    uint64_t state64;         /**< the last eight bytes seen */
} MxParseContext;

/**
 * Assembles a frame whose end lies at next: an index into *buf, negative when
 * the end lies inside bytes already buffered, or MX_END_NOT_FOUND. On a frame
 * *buf / *buf_size are set to it.
 * @return 0 with a frame, -1 without, MXERROR(ENOMEM)
 */
int kv_combine_frame(MxParseContext *pc, int next, const uint8_t **buf, int *buf_size);

/**
 * For parsers that cut frames out of the buffer themselves: puts back the
 * bytes handed out with the last frame and appends all of buf (buf_size may
 * be 0, at the flush), so that the buffer holds every byte not yet given out.
 * @return 0 or MXERROR(ENOMEM)
 */
int kv_combine_all(MxParseContext *pc, const uint8_t *buf, int buf_size);

/**
 * For those parsers: hands out the first size bytes of the buffer as the
 * frame (*buf / *buf_size set to it; 0 < size <= bytes buffered); the
 * bytes after it come back with the next kv_combine_all(). Unlike an end
 * passed to kv_combine_frame(), size cannot be mistaken for MX_END_NOT_FOUND.
 * @return 0, MXERROR(ENOMEM), MXERROR(EINVAL) for a size outside the buffer
 */
int kv_combine_cut(MxParseContext *pc, int size, const uint8_t **buf, int *buf_size);

/** Releases the assembler's buffer; parser_close of parsers that use it. */
void kv_parse_close(MxCodecParserContext *s);

/** Looks up the timestamps of the current frame in the ring, see parser.cpp. */
void kv_fetch_timestamp(MxCodecParserContext *s, int off, int remove);

/** Split callback of MPEG-4 part 2: offset of the first GOV or VOP start code. */
int kv_mpeg4video_split(MxCodecContext *avctx, const uint8_t *buf, int buf_size);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdint>

namespace kv {

// MSB-first bit reader over a bounded buffer; reads past the end give zeroes
// and set overrun().
class BitReader {
public:
    BitReader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    unsigned bits(int n)
    {
        unsigned v = 0;
        while (n-- > 0) {
            unsigned bit = 0;
            if (m_pos < m_size * 8)
                bit = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
            else
                m_overrun = true;
            m_pos++;
            v = v << 1 | bit;
        }
        return v;
    }
    unsigned bit() { return bits(1); }
    void skip(int n) { m_pos += static_cast<size_t>(n); }
    // Exp-Golomb code of ISO/IEC 14496-10 9.1; at most 32 leading zeroes.
    unsigned ue()
    {
        int zeros = 0;
        while (!bit() && zeros < 32 && !m_overrun)
            zeros++;
        if (zeros >= 32 || m_overrun) {
            m_overrun = true;
            return 0;
        }
        return (1u << zeros) - 1 + bits(zeros);
    }
    int se()
    {
        const unsigned k = ue();
        return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
    }
    size_t position() const { return m_pos; }
    bool overrun() const { return m_overrun || m_pos > m_size * 8; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_overrun = false;
};

// The deepest reordering of pictures an H.264 SPS unit (header byte first)
// allows: VUI max_num_reorder_frames when present, else 0 for profiles
// without B slices and the frames of the level's DPB for the others
// (at most kH264MaxReorderDepth).
constexpr int kH264MaxReorderDepth = 16;
int kv_h264_sps_reorder_depth(const uint8_t *nal, size_t size);

// What a sync-word header tells about its frame.
struct SyncFrameInfo {
    int frame_size;  // bytes of the whole frame, header included
    int samples;     // samples per channel, 0 when unknown
    int sample_rate; // 0 when unknown
    int channels;    // 0 when unknown
    int bit_rate;    // 0 when unknown
    int codec_id;    // 0 to leave the context's id alone
};

// Reads the header that ends in the low header_len bytes of state; returns
// false when they are no valid header.
using SyncHeaderProbe = bool (*)(uint64_t state, SyncFrameInfo *info);

// Private data of the parsers whose frames start with a sync word and carry
// their own size.
struct SyncParseContext {
    MxParseContext pc;
    int remaining;      // bytes of the current frame still to come; 0 while searching
    int seen;           // bytes shifted into the state since the search began
    SyncFrameInfo info; // of the current frame
};

// The parse callback shared by those parsers.
int sync_frame_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf,
                     int *poutbuf_size, const uint8_t *buf, int buf_size, int header_len,
                     SyncHeaderProbe probe);

// The parse callback of a sync-word parser, as a record field.
template <int HeaderLen, SyncHeaderProbe Probe>
int sync_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
               const uint8_t *buf, int buf_size)
{
    return sync_frame_parse(s, avctx, poutbuf, poutbuf_size, buf, buf_size, HeaderLen, Probe);
}

// Sets the fields a frame tells about on the parser and the codec context.
void export_frame_info(MxCodecParserContext *s, MxCodecContext *avctx, const SyncFrameInfo &info);

// A frame-end search over start codes, for the parsers of video streams.
// Its private data begins with an MxParseContext.
struct StartCodeScanner {
    // Position of the end of the frame in progress within buf (negative
    // inside buffered bytes) or MX_END_NOT_FOUND; keeps its state in priv.
    int (*find_end)(void *priv, const uint8_t *buf, int size);
    // Forgets the search state: the next frame is scanned from its start.
    void (*reset)(void *priv);
    // Reports the properties of a complete frame; may be NULL.
    void (*analyse)(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size);
};

// The parse callback shared by those parsers.
int startcode_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf,
                    int *poutbuf_size, const uint8_t *buf, int buf_size, const StartCodeScanner &scanner);

// analyse callback of intra-only codecs: every frame is a key frame.
void mark_intra(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size);

// The parse and init callbacks of a start-code parser, as record fields.
template <const StartCodeScanner &Scanner>
int startcode_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                    const uint8_t *buf, int buf_size)
{
    return startcode_parse(s, avctx, poutbuf, poutbuf_size, buf, buf_size, Scanner);
}
template <const StartCodeScanner &Scanner> int startcode_init(MxCodecParserContext *s)
{
    Scanner.reset(s->priv_data);
    return 0;
}

// Parsers whose frames state their own size at their start (and may need
// bytes from several packets to tell it) cut frames from the start of what
// they hold: a frame whole in the input is handed out from there, one that
// straddles inputs is assembled in the buffer; the input after a frame's
// end is not consumed. The sizer reads the bytes at hand:
struct FrameCut {
    int skip; // bytes before the next frame to drop first (then asked again)
    int size; // bytes of the frame at the start, 0 while more bytes are needed
};
// At the flush (flush set) a sizer may give the rest as a frame cut short;
// a size of 0 then drops it. It sets the frame's properties on s and avctx.
using FrameSizer = FrameCut (*)(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size,
                                bool flush);

// The parse callback shared by those parsers; their private data begins
// with an MxParseContext. With complete frames the sizer only reports. A
// frame after dropped bytes takes the timestamps of its first byte.
int cut_frame_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                    const uint8_t *buf, int buf_size, FrameSizer sizer);

template <FrameSizer Sizer>
int cut_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
              const uint8_t *buf, int buf_size)
{
    return cut_frame_parse(s, avctx, poutbuf, poutbuf_size, buf, buf_size, Sizer);
}

// Private data of a parser that needs nothing but the assembler.
struct CutParseContext {
    MxParseContext pc;
};

// A parse callback for codecs whose packets are whole frames already:
// each input comes back as it is, after analyse reported its properties.
using FrameAnalyser = void (*)(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size);
template <FrameAnalyser Analyse>
int whole_packet_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                       const uint8_t *buf, int buf_size)
{
    if (buf_size > 0)
        Analyse(s, avctx, buf, buf_size);
    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return buf_size;
}

} // namespace kv
#endif

#endif
