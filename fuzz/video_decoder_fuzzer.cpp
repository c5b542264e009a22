// Fuzz entry point of the wrapped video decoders (the decoder named by
// KV_FUZZ_DECODER): the input is a run of packets, each after its 16-bit
// big-endian length, decoded in turn and then drained.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mx_log_set_level(MX_LOG_QUIET);
    // Bounds what a hostile picture size may ask for.
    mx_max_alloc(64 << 20);
    mxcodec_register_all();
}

int decode(MxCodecContext *ctx, const uint8_t *data, int size)
{
    std::vector<uint8_t> padded(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE, 0);
    if (size)
        std::memcpy(padded.data(), data, static_cast<size_t>(size));
    MxPacket pkt{};
    mx_init_packet(&pkt);
    pkt.data = size ? padded.data() : nullptr;
    pkt.size = size;
    MxFrame frame{};
    mxcodec_get_frame_defaults(&frame);
    int got = 0;
    mxcodec_decode_video2(ctx, &frame, &got, &pkt);
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    MxCodec *codec = mxcodec_find_decoder_by_name(KV_FUZZ_DECODER);
    if (!codec)
        return 0;
    MxCodecContext *ctx = mxcodec_alloc_context3(codec);
    if (!ctx)
        return 0;
    if (mxcodec_open2(ctx, codec, nullptr) == 0) {
        size_t pos = 0;
        while (pos + 2 <= size) {
            const size_t len = std::min<size_t>((data[pos] << 8) | data[pos + 1], size - pos - 2);
            decode(ctx, data + pos + 2, static_cast<int>(len));
            pos += 2 + len;
        }
        for (int i = 0; i < 4 && decode(ctx, nullptr, 0); i++) {
        }
    }
    mxcodec_close(ctx);
    mx_free(ctx);
    return 0;
}
