// Parser of the PNM family (PBM, PGM, PPM and PAM, as described by the
// Netpbm formats): the header states the size of the raster that follows.
// Plain (ASCII) pictures end where the next header begins.

#include <cstdint>
#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

struct PnmParseContext {
    MxParseContext pc;
};

bool is_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A reader of header tokens; running out of bytes is "need more".
struct HeaderReader {
    const uint8_t *p;
    int n;
    int pos = 0;
    bool more = false; // the header goes on past the bytes at hand

    // Next whitespace-separated token, comments skipped.
    bool token(const uint8_t **start, int *len)
    {
        for (;;) {
            while (pos < n && is_space(p[pos]))
                pos++;
            if (pos < n && p[pos] == '#') {
                while (pos < n && p[pos] != '\n')
                    pos++;
                continue;
            }
            break;
        }
        const int s = pos;
        while (pos < n && !is_space(p[pos]) && p[pos] != '#')
            pos++;
        if (pos == n) {
            more = true;
            return false;
        }
        *start = p + s;
        *len = pos - s;
        return *len > 0;
    }
    // A decimal number below 2^31, or -1.
    int64_t number()
    {
        const uint8_t *t;
        int len;
        if (!token(&t, &len))
            return -1;
        int64_t v = 0;
        for (int i = 0; i < len; i++) {
            if (t[i] < '0' || t[i] > '9' || v > INT32_MAX / 10)
                return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    }
};

// Where a plain picture's raster ends: before the next header, or -1.
int plain_end(const uint8_t *p, int n, int from)
{
    for (int i = from; i + 2 < n; i++)
        if (p[i] == 'P' && p[i + 1] >= '1' && p[i + 1] <= '7' && is_space(p[i + 2]) && i > 0 && is_space(p[i - 1]))
            return i;
    return -1;
}

// Size of the picture at p: > 0, 0 when more bytes are needed, -1 when p
// holds no PNM header.
int64_t frame_size(const uint8_t *p, int n)
{
    if (n < 3)
        return n >= 1 && p[0] != 'P' ? -1 : 0;
    if (p[0] != 'P' || p[1] < '1' || p[1] > '7' || !is_space(p[2]))
        return -1;
    const int kind = p[1] - '0';
    HeaderReader r{p, n};
    r.pos = 2;
    int64_t w = 0, h = 0, depth = 1, maxval = 1;
    if (kind == 7) {
        for (;;) {
            const uint8_t *t;
            int len;
            if (!r.token(&t, &len))
                return r.more ? 0 : -1;
            auto is = [&](const char *s) { return len == static_cast<int>(std::strlen(s)) && !std::memcmp(t, s, len); };
            if (is("ENDHDR"))
                break;
            int64_t *field = is("WIDTH") ? &w : is("HEIGHT") ? &h : is("DEPTH") ? &depth : is("MAXVAL") ? &maxval : nullptr;
            if (field) {
                *field = r.number();
                if (*field < 0)
                    return r.more ? 0 : -1;
            } else if (is("TUPLTYPE")) {
                while (r.pos < n && r.p[r.pos] != '\n')
                    r.pos++;
            } else {
                return -1;
            }
        }
    } else {
        w = r.number();
        h = r.number();
        if (kind != 1 && kind != 4)
            maxval = r.number();
        if (w < 0 || h < 0 || maxval < 0)
            return r.more ? 0 : -1;
    }
    // One whitespace byte ends the header.
    if (r.pos >= n)
        return 0;
    const int64_t raster_start = r.pos + 1;
    if (w == 0 || h == 0 || depth == 0 || maxval == 0 || maxval > 65535)
        return -1;
    if (kind <= 3) {
        const int end = plain_end(p, n, static_cast<int>(raster_start));
        return end < 0 ? 0 : end;
    }
    const int64_t bytes_per_sample = maxval > 255 ? 2 : 1;
    int64_t raster;
    if (kind == 4)
        raster = (w + 7) / 8 * h;
    else
        raster = w * h * (kind == 6 ? 3 : kind == 7 ? depth : 1) * bytes_per_sample;
    const int64_t total = raster_start + raster;
    return total > INT32_MAX - 64 ? -1 : total;
}

int parse(MxCodecParserContext *s, MxCodecContext *, const uint8_t **poutbuf, int *poutbuf_size,
          const uint8_t *buf, int buf_size)
{
    auto *ctx = static_cast<PnmParseContext *>(s->priv_data);
    MxParseContext *pc = &ctx->pc;
    *poutbuf = nullptr;
    *poutbuf_size = 0;
    s->key_frame = 1;
    s->pict_type = MX_PICTURE_TYPE_I;
    if (s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) {
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return buf_size;
    }
    // Everything goes into the buffer; a picture is cut from its start.
    if (kv_combine_all(pc, buf, buf_size) < 0)
        return MXERROR(ENOMEM);
    for (;;) {
        if (pc->index == 0)
            return buf_size;
        const int64_t size = frame_size(pc->buffer, pc->index);
        if (size < 0) {
            // Not a header: drop the bytes before the next 'P'.
            const void *at = std::memchr(pc->buffer + 1, 'P', static_cast<size_t>(pc->index - 1));
            const int drop = at ? static_cast<int>(static_cast<const uint8_t *>(at) - pc->buffer) : pc->index;
            std::memmove(pc->buffer, pc->buffer + drop, static_cast<size_t>(pc->index - drop));
            pc->index -= drop;
            continue;
        }
        const uint8_t *p = buf;
        int n = 0;
        int cut;
        if (size == 0 || size > pc->index) {
            if (buf_size > 0)
                return buf_size;
            cut = pc->index; // flush: the rest, cut short
        } else {
            cut = static_cast<int>(size);
        }
        const int ret = kv_combine_cut(pc, cut, &p, &n);
        if (ret < 0)
            return ret;
        *poutbuf = p;
        *poutbuf_size = n;
        return buf_size;
    }
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_pnm_parser = {
    .codec_ids = {MX_CODEC_ID_PGM, MX_CODEC_ID_PGMYUV, MX_CODEC_ID_PPM, MX_CODEC_ID_PBM, MX_CODEC_ID_PAM},
    .priv_data_size = sizeof(kv::PnmParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::parse,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
