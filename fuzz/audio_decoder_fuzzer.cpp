// Fuzz entry point of the wrapped audio decoders (the decoder named by
// KV_FUZZ_DECODER). The input: one byte that picks the channel count (low
// two bits) and the sample rate (the rest, an index into kRates), then a run
// of records, each after its 16-bit big-endian length: the first is the
// extradata (empty for none), the others are packets, decoded in turn as the
// tool does: a packet is offered again while the decoder leaves bytes of it,
// then empty packets fetch the frames the decoder still holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

constexpr int kRates[] = {0, 8000, 16000, 32000, 44100, 48000, 11025, 22050};

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mx_log_set_level(MX_LOG_QUIET);
    mx_max_alloc(64 << 20);
    mxcodec_register_all();
}

int decode_once(MxCodecContext *ctx, MxFrame *frame, MxPacket *pkt, int *got)
{
    *got = 0;
    return mxcodec_decode_audio4(ctx, frame, got, pkt);
}

// Offers one packet until it is used up, then asks for the frames the
// decoder still holds (Speex answers 0 for each further frame of a packet).
void decode(MxCodecContext *ctx, MxFrame *frame, const uint8_t *data, int size)
{
    std::vector<uint8_t> padded(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE, 0);
    if (size)
        std::memcpy(padded.data(), data, static_cast<size_t>(size));
    MxPacket pkt{};
    mx_init_packet(&pkt);
    pkt.data = size ? padded.data() : nullptr;
    pkt.size = size;
    int got = 0;
    // The bounds are far above what a decoder that consumes what it reads
    // needs (a Speex frame takes at least 43 bits of a 64 KiB packet).
    for (int guard = 0; pkt.size > 0 && guard < 16384; guard++) {
        const int ret = decode_once(ctx, frame, &pkt, &got);
        if (ret < 0 || (ret == 0 && !got))
            return;
        pkt.data += std::min(ret, pkt.size);
        pkt.size -= std::min(ret, pkt.size);
    }
    MxPacket empty{};
    mx_init_packet(&empty);
    empty.data = nullptr;
    empty.size = 0;
    for (int guard = 0; guard < 16384; guard++)
        if (decode_once(ctx, frame, &empty, &got) < 0 || !got)
            return;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    if (size < 1)
        return 0;
    MxCodec *codec = mxcodec_find_decoder_by_name(KV_FUZZ_DECODER);
    if (!codec)
        return 0;
    MxCodecContext *ctx = mxcodec_alloc_context3(codec);
    if (!ctx)
        return 0;
    ctx->channels = data[0] & 3;
    ctx->sample_rate = kRates[(data[0] >> 2) % (sizeof(kRates) / sizeof(kRates[0]))];
    size_t pos = 1;
    auto next = [&](const uint8_t **rec) -> int {
        if (pos + 2 > size)
            return -1;
        const size_t len = std::min<size_t>((data[pos] << 8) | data[pos + 1], size - pos - 2);
        *rec = data + pos + 2;
        pos += 2 + len;
        return static_cast<int>(len);
    };
    const uint8_t *rec = nullptr;
    const int extradata = next(&rec);
    if (extradata > 0) {
        ctx->extradata = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(extradata) +
                                                           MX_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata) {
            std::memcpy(ctx->extradata, rec, static_cast<size_t>(extradata));
            ctx->extradata_size = extradata;
        }
    }
    if (mxcodec_open2(ctx, codec, nullptr) == 0) {
        MxFrame *frame = mxcodec_alloc_frame();
        int len;
        while (frame && (len = next(&rec)) >= 0)
            decode(ctx, frame, rec, len);
        mx_free(frame);
    }
    mxcodec_close(ctx);
    mx_freep(&ctx->extradata);
    mx_free(ctx);
    return 0;
}
