// The parser registry, the parse call with its timestamp ring, and the frame
// assembler shared by the parsers.

#include "libmxcodec/parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Registrations beyond this limit are dropped without notice.
constexpr int kMaxParsers = 64;

// Filled once at start-up, read-only afterwards.
struct ParserRegistry {
    // Borrowed pointers, not copies: a registered parser must outlive the registry. Only the first
    // count entries are set.
    const MxCodecParser *items[kMaxParsers];
    int count;
};

constinit ParserRegistry g_parsers = {};

// Compares against the whole array, including zero entries left by parsers with few ids, so an id
// of 0 would match them; mx_parser_init() refuses it beforehand.
bool serves(const MxCodecParser *p, int codec_id)
{
    return std::find(std::begin(p->codec_ids), std::end(p->codec_ids), codec_id) !=
           std::end(p->codec_ids);
}

} // namespace
} // namespace kv

extern "C" {

// Null, a duplicate or a full table leaves the registry unchanged. There is no locking here.
void mx_register_codec_parser(const MxCodecParser *parser)
{
    auto &r = kv::g_parsers;
    if (!parser || r.count == kv::kMaxParsers || std::find(r.items, r.items + r.count, parser) != r.items + r.count)
        return;
    r.items[r.count++] = parser;
}

const MxCodecParser *mx_parser_next(const MxCodecParser *prev)
{
    const auto &r = kv::g_parsers;
    if (!prev)
        return r.count ? r.items[0] : nullptr;
    // For an unregistered prev the search ends at the end of the list, so the result is null, as
    // after the last parser.
    const MxCodecParser *const *at = std::find(r.items, r.items + r.count, prev);
    return at + 1 < r.items + r.count ? at[1] : nullptr;
}

MxCodecParserContext *mx_parser_init(int codec_id)
{
    if (codec_id == 0)
        return nullptr;
    const MxCodecParser *parser = nullptr;
    // The first registered parser that lists the id wins, so registration order matters when two
    // share one.
    for (const MxCodecParser *p = nullptr; (p = mx_parser_next(p));) {
        if (kv::serves(p, codec_id)) {
            parser = p;
            break;
        }
    }
    if (!parser)
        return nullptr;

    // The zero fill matters: a ring slot whose end is 0 counts as empty in kv_fetch_timestamp().
    auto *s = static_cast<MxCodecParserContext *>(mx_mallocz(sizeof(MxCodecParserContext)));
    if (!s)
        return nullptr;
    s->parser = parser;
    if (parser->priv_data_size > 0) {
        s->priv_data = mx_mallocz(static_cast<size_t>(parser->priv_data_size));
        if (!s->priv_data) {
            mx_free(s);
            return nullptr;
        }
    }
    s->fetch_timestamp = 1;
    s->pict_type = MX_PICTURE_TYPE_I;
    s->key_frame = -1;
    s->convergence_duration = 0;
    s->dts_sync_point = INT_MIN;
    s->dts_ref_dts_delta = INT_MIN;
    s->pts_dts_delta = INT_MIN;
    s->pts = s->dts = MX_NOPTS_VALUE;
    s->last_pts = s->last_dts = MX_NOPTS_VALUE;
    s->pos = -1;
    s->last_pos = -1;
    // parser_close is not called on this path, so an init callback that fails must release what it
    // allocated beyond priv_data.
    if (parser->parser_init && parser->parser_init(s) < 0) {
        mx_free(s->priv_data);
        mx_free(s);
        return nullptr;
    }
    return s;
}

// Finds the packet that supplies the timestamps of the frame starting at cur_offset + off. The
// packet must begin at or before that point but after the start of the previous frame, so a second
// frame starting in the same packet gets no timestamps. With frames at 0 and 150 and a packet at
// 100, the second frame takes that packet's values.
void kv_fetch_timestamp(MxCodecParserContext *s, int off, int remove)
{
    s->dts = s->pts = MX_NOPTS_VALUE;
    s->pos = -1;
    s->offset = 0;
    for (int i = 0; i < MX_PARSER_PTS_NB; i++) {
        if (s->cur_offset + off >= s->cur_frame_offset[i] &&
            (s->frame_offset < s->cur_frame_offset[i] || (!s->frame_offset && !s->next_frame_offset)) &&
            s->cur_frame_end[i]) {
            s->dts = s->cur_frame_dts[i];
            s->pts = s->cur_frame_pts[i];
            s->pos = s->cur_frame_pos[i];
            // Distance from the packet's start to the frame's, 50 in the example above.
            s->offset = s->next_frame_offset - s->cur_frame_offset[i];
            // No stream position reaches this value, so the slot cannot match again.
            if (remove)
                s->cur_frame_offset[i] = INT64_MAX;
            // The packet contains the position, so the match is final. Otherwise the scan goes on,
            // and a later matching slot replaces these values.
            if (s->cur_offset + off < s->cur_frame_end[i])
                break;
        }
    }
}

// Returns the number of input bytes consumed; the caller passes the rest in again. An output frame
// may lie in the input or in the parser's own buffer, so it must be used before the next call.
int mx_parser_parse2(MxCodecParserContext *s, MxCodecContext *avctx, uint8_t **poutbuf, int *poutbuf_size,
                     const uint8_t *buf, int buf_size, int64_t pts, int64_t dts, int64_t pos)
{
    if (!s || !poutbuf || !poutbuf_size || buf_size < 0 || (!buf && buf_size))
        return MXERROR(EINVAL);
    // An empty input flushes; the parsers may read a little ahead of it.
    static constexpr uint8_t kFlush[MXCODEC_INPUT_BUFFER_PADDING_SIZE] = {};

    // Only the first call takes its base from pos; from then on offsets advance by the bytes
    // consumed.
    if (!(s->flags & MX_PARSER_FLAG_FETCHED_OFFSET)) {
        // An unknown position (-1) counts as 0: below the zero frame start,
        // the first packet's timestamps would never match the first frame.
        s->next_frame_offset = s->cur_offset = pos < 0 ? 0 : pos;
        s->flags |= MX_PARSER_FLAG_FETCHED_OFFSET;
    }

    if (buf_size == 0) {
        buf = kFlush;
    } else if (s->cur_offset + buf_size != s->cur_frame_end[s->cur_frame_start_index]) {
        // A new packet: remember where it lies and its timestamps.
        const int i = (s->cur_frame_start_index + 1) & (MX_PARSER_PTS_NB - 1);
        // A remainder passed in again ends where its packet did and takes no new slot: after 400
        // of 1000 bytes, 400 + 600 is still 1000. The oldest slot is overwritten once the ring is
        // full.
        s->cur_frame_start_index = i;
        s->cur_frame_offset[i] = s->cur_offset;
        s->cur_frame_end[i] = s->cur_offset + buf_size;
        s->cur_frame_pts[i] = pts;
        s->cur_frame_dts[i] = dts;
        s->cur_frame_pos[i] = pos;
    }

    // Runs once per frame, on the call after the previous one was handed out, so pts, dts and pos
    // describe the frame now being collected and the last_ fields the one before.
    if (s->fetch_timestamp) {
        s->fetch_timestamp = 0;
        s->last_pts = s->pts;
        s->last_dts = s->dts;
        s->last_pos = s->pos;
        kv_fetch_timestamp(s, 0, 0);
    }

    const uint8_t *out = nullptr;
    int out_size = 0;
    int index = s->parser->parser_parse(s, avctx, &out, &out_size, buf, buf_size);
    if (index < 0) {
        *poutbuf = nullptr;
        *poutbuf_size = 0;
        return index;
    }
    // A parser may report more than it was given, for instance when it reads into the flush
    // padding; the excess must not advance the offsets.
    index = std::min(index, buf_size);
    // The frame is read-only for the caller; the type follows the C API.
    *poutbuf = out_size ? const_cast<uint8_t *>(out) : nullptr;
    *poutbuf_size = out_size;
    if (out_size) {
        // The finished frame began at the old next_frame_offset; the new one begins where
        // consumption stopped. kv_fetch_timestamp() compares packets against both.
        s->frame_offset = s->next_frame_offset;
        s->next_frame_offset = s->cur_offset + index;
        s->fetch_timestamp = 1;
    }
    s->cur_offset += index;
    return index;
}

// Returns 1 when *poutbuf is a new allocation for the caller to free, and 0 when it points into
// buf.
int mx_parser_change(MxCodecParserContext *s, MxCodecContext *avctx, uint8_t **poutbuf, int *poutbuf_size,
                     const uint8_t *buf, int buf_size, int keyframe)
{
    if (!avctx || !poutbuf || !poutbuf_size || buf_size < 0 || (!buf && buf_size))
        return MXERROR(EINVAL);
    // Drops the headers in front of the frame data, since they are carried in extradata or put
    // back below.
    if (s && s->parser->split &&
        ((avctx->flags & MX_CODEC_FLAG_GLOBAL_HEADER) || (avctx->flags2 & MX_CODEC_FLAG2_LOCAL_HEADER))) {
        const int cut = std::clamp(s->parser->split(avctx, buf, buf_size), 0, buf_size);
        buf += cut;
        buf_size -= cut;
    }
    *poutbuf = const_cast<uint8_t *>(buf);
    *poutbuf_size = buf_size;
    if (avctx->extradata && avctx->extradata_size > 0 && keyframe &&
        (avctx->flags2 & MX_CODEC_FLAG2_LOCAL_HEADER)) {
        // Leaves room for the padding as well, so the sum below cannot overflow.
        if (buf_size > INT_MAX - avctx->extradata_size - MXCODEC_INPUT_BUFFER_PADDING_SIZE) {
            *poutbuf = nullptr;
            return MXERROR(EINVAL);
        }
        const int size = avctx->extradata_size + buf_size;
        auto *out = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(size) + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        if (!out) {
            *poutbuf = nullptr;
            return MXERROR(ENOMEM);
        }
        std::memcpy(out, avctx->extradata, static_cast<size_t>(avctx->extradata_size));
        if (buf_size)
            std::memcpy(out + avctx->extradata_size, buf, static_cast<size_t>(buf_size));
        std::memset(out + size, 0, MXCODEC_INPUT_BUFFER_PADDING_SIZE);
        *poutbuf = out;
        *poutbuf_size = size;
        return 1;
    }
    return 0;
}

void mx_parser_close(MxCodecParserContext *s)
{
    if (!s)
        return;
    // Must come before priv_data is freed, because kv_parse_close() reads the buffer pointer from
    // it.
    if (s->parser->parser_close)
        s->parser->parser_close(s);
    mx_free(s->priv_data);
    mx_free(s);
}

// Puts back the bytes of this frame that were handed out with the last one.
static void put_back_overread(MxParseContext *pc)
{
    // The bytes move to the front of the same buffer, overwriting the frame handed out last. If 7
    // of 10 bytes were the frame, bytes 7 to 9 move to 0 to 2 and index becomes 3. Copying upwards
    // works because the source lies ahead of the destination.
    for (; pc->overread > 0; pc->overread--)
        pc->buffer[pc->index++] = pc->buffer[pc->overread_index++];
}

// Appends the input to the frame in progress.
static int append_input(MxParseContext *pc, const uint8_t *buf, int buf_size)
{
    if (buf_size > INT_MAX - pc->index - MXCODEC_INPUT_BUFFER_PADDING_SIZE)
        return MXERROR(ENOMEM);
    // Held in a local so that a failure does not overwrite pc->buffer with null.
    void *grown = mx_fast_realloc(pc->buffer, &pc->buffer_size,
                                  static_cast<size_t>(buf_size + pc->index + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
    if (!grown)
        return MXERROR(ENOMEM);
    pc->buffer = static_cast<uint8_t *>(grown);
    if (buf_size)
        std::memcpy(pc->buffer + pc->index, buf, static_cast<size_t>(buf_size));
    pc->index += buf_size;
    std::memset(pc->buffer + pc->index, 0, MXCODEC_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

// The assembler proper: next is a frame end, never the end-not-found value.
static int assemble_frame(MxParseContext *pc, int next, const uint8_t **buf, int *buf_size)
{
    // Kept because index is reset below, while the last loop still counts back from the old end.
    pc->last_index = pc->index;
    // The end can lie inside buffered bytes, never before them, nor past the input.
    if (next < -pc->index || next > *buf_size)
        return MXERROR(EINVAL);

    *buf_size = pc->overread_index = pc->index + next;
    // With nothing buffered the frame is handed out straight from the input, without a copy; next
    // cannot be negative then.
    if (pc->index) {
        const int tail = std::max(next, 0);
        void *grown = mx_fast_realloc(pc->buffer, &pc->buffer_size,
                                      static_cast<size_t>(pc->index + tail + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        if (!grown)
            return MXERROR(ENOMEM);
        pc->buffer = static_cast<uint8_t *>(grown);
        if (tail)
            std::memcpy(pc->buffer + pc->index, *buf, static_cast<size_t>(tail));
        // The bytes after a frame ending inside the buffer stay: they are the
        // overread ones, put back on the next call.
        if (next >= 0)
            std::memset(pc->buffer + pc->index + tail, 0, MXCODEC_INPUT_BUFFER_PADDING_SIZE);
        pc->index = 0;
        *buf = pc->buffer;
    }

    // Replays the bytes beyond the frame's end into the state words, as they belong to the next
    // frame, and counts them for put_back_overread(). A next of -3 covers the last three buffered
    // bytes.
    for (; next < 0; next++) {
        pc->state = pc->state << 8 | pc->buffer[pc->last_index + next];
        pc->state64 = pc->state64 << 8 | pc->buffer[pc->last_index + next];
        pc->overread++;
    }
    return 0;
}

int kv_combine_frame(MxParseContext *pc, int next, const uint8_t **buf, int *buf_size)
{
    put_back_overread(pc);
    // At the flush no end will follow, so whatever is buffered becomes the last frame, possibly an
    // empty one.
    if (!*buf_size && next == MX_END_NOT_FOUND)
        next = 0;
    if (next != MX_END_NOT_FOUND)
        return assemble_frame(pc, next, buf, buf_size);
    pc->last_index = pc->index;
    const int ret = append_input(pc, *buf, *buf_size);
    return ret < 0 ? ret : -1;
}

int kv_combine_all(MxParseContext *pc, const uint8_t *buf, int buf_size)
{
    put_back_overread(pc);
    pc->last_index = pc->index;
    return buf_size > 0 ? append_input(pc, buf, buf_size) : 0;
}

int kv_combine_cut(MxParseContext *pc, int size, const uint8_t **buf, int *buf_size)
{
    // An end given against the buffer's start: size - index may be any
    // negative number, the end-not-found value included.
    if (pc->overread > 0 || size < 0 || size > pc->index)
        return MXERROR(EINVAL);
    *buf_size = 0;
    // With 10 bytes buffered and a size of 7, next is -3 and three bytes stay as overread. They
    // must be put back by kv_combine_all() before another cut, hence the overread check above.
    return assemble_frame(pc, size - pc->index, buf, buf_size);
}

void kv_parse_close(MxCodecParserContext *s)
{
    // Valid only while the private data begins with an MxParseContext. The private data itself is
    // freed by mx_parser_close().
    auto *pc = static_cast<MxParseContext *>(s->priv_data);
    mx_freep(&pc->buffer);
}

} // extern "C"
