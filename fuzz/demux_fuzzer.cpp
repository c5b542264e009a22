// Fuzz entry point of one demuxer (named by KV_FUZZ_FORMAT): the input is
// read through an in-memory MxIOContext, then every packet is read, the
// stream is sought back to its start and read again. With
// KV_FUZZ_FORCED_VIDEO_CODECS (a list of codec ids) the first byte picks the
// video codec forced on the input, as for piped pictures.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

#ifndef KV_FUZZ_FORMAT
#error "KV_FUZZ_FORMAT names the demuxer under test"
#endif

namespace {

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int read_cb(void *opaque, uint8_t *buf, int buf_size)
{
    auto *r = static_cast<Reader *>(opaque);
    const size_t n = std::min(static_cast<size_t>(buf_size), r->size - r->pos);
    if (!n)
        return MXERROR_EOF;
    std::memcpy(buf, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

int64_t seek_cb(void *opaque, int64_t offset, int whence)
{
    auto *r = static_cast<Reader *>(opaque);
    if (whence == MXSEEK_SIZE)
        return static_cast<int64_t>(r->size);
    if (whence == SEEK_CUR)
        offset += static_cast<int64_t>(r->pos);
    else if (whence == SEEK_END)
        offset += static_cast<int64_t>(r->size);
    if (offset < 0 || offset > static_cast<int64_t>(r->size))
        return MXERROR(EINVAL);
    r->pos = static_cast<size_t>(offset);
    return offset;
}

// Reads at most limit packets; hostile files must end on their own well
// before that.
void read_packets(MxFormatContext *s, int limit)
{
    for (int i = 0; i < limit; i++) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        const int ret = mx_read_frame(s, &pkt);
        if (ret < 0 && ret != MXERROR(EAGAIN))
            break;
        mx_free_packet(&pkt);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const MxInputFormat *fmt = [] {
        mx_register_all();
        mx_log_set_level(MX_LOG_QUIET);
        mx_max_alloc(256 << 20);
        return mx_find_input_format(KV_FUZZ_FORMAT);
    }();
    if (!fmt)
        return 0;
#ifdef KV_FUZZ_FORCED_VIDEO_CODECS
    static constexpr MxCodecID kCodecs[] = {KV_FUZZ_FORCED_VIDEO_CODECS};
    if (!size)
        return 0;
    const MxCodecID forced = kCodecs[data[0] % (sizeof(kCodecs) / sizeof(kCodecs[0]))];
    data++;
    size--;
#endif
    Reader reader{data, size, 0};
    constexpr int kBufferSize = 4096;
    auto *buffer = static_cast<unsigned char *>(mx_malloc(kBufferSize));
    if (!buffer)
        return 0;
    MxIOContext *io = mxio_alloc_context(buffer, kBufferSize, 0, &reader, read_cb, nullptr, seek_cb);
    MxFormatContext *s = io ? mxformat_alloc_context() : nullptr;
    if (s) {
        s->pb = io;
#ifdef KV_FUZZ_FORCED_VIDEO_CODECS
        s->video_codec_id = forced;
#endif
        if (mxformat_open_input(&s, "", fmt, nullptr) == 0) {
            read_packets(s, 100000);
            if (s->nb_streams && mx_seek_frame(s, 0, 0, MXSEEK_FLAG_BACKWARD) >= 0)
                read_packets(s, 1000);
            mxformat_close_input(&s);
        }
    }
    if (io) {
        mx_free(io->buffer);
        mx_free(io);
    } else {
        mx_free(buffer);
    }
    return 0;
}
