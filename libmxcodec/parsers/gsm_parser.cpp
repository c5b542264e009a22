// Parser of GSM 06.10 full-rate speech: frames of 260 bits, 160 samples. As
// stored raw (ETSI layout) a frame takes 33 bytes, its first nibble the
// signature 0xD; Microsoft's WAV49 packs two frames into 65 bytes.

#include "libmxcodec/parsers/parser_internal.h"

namespace kv {
namespace {

constexpr int kGsmBlockSize = 33;
constexpr int kGsmFrameSamples = 160;
constexpr int kMsBlockSize = 65;
constexpr int kMsFrameSamples = 320;

struct GsmParseContext {
    MxParseContext pc;
    int block_size;
    int duration;
    int remaining; // bytes of the current block still to come
};

int parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
          const uint8_t *buf, int buf_size)
{
    auto *ctx = static_cast<GsmParseContext *>(s->priv_data);
    *poutbuf = nullptr;
    *poutbuf_size = 0;
    if (!ctx->block_size) {
        const bool ms = avctx ? avctx->codec_id == MX_CODEC_ID_GSM_MS : false;
        ctx->block_size = ms ? kMsBlockSize : kGsmBlockSize;
        ctx->duration = ms ? kMsFrameSamples : kGsmFrameSamples;
        ctx->remaining = ctx->block_size;
    }
    s->key_frame = 1;
    s->duration = ctx->duration;
    if (s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) {
        // A packet of whole blocks lasts as long as its blocks.
        if (buf_size >= ctx->block_size)
            s->duration = buf_size / ctx->block_size * ctx->duration;
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return buf_size;
    }
    if (buf_size == 0) {
        // A block cut short does not decode: the flush drops it.
        ctx->pc.index = 0;
        ctx->pc.overread = 0;
        ctx->remaining = ctx->block_size;
        return 0;
    }
    const int next = ctx->remaining <= buf_size ? ctx->remaining : MX_END_NOT_FOUND;
    const int ret = kv_combine_frame(&ctx->pc, next, &buf, &buf_size);
    if (ret == MXERROR(ENOMEM) || ret == MXERROR(EINVAL))
        return ret;
    if (ret < 0) {
        ctx->remaining -= buf_size;
        return buf_size;
    }
    ctx->remaining = ctx->block_size;
    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return next;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_gsm_parser = {
    .codec_ids = {MX_CODEC_ID_GSM, MX_CODEC_ID_GSM_MS},
    .priv_data_size = sizeof(kv::GsmParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::parse,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
