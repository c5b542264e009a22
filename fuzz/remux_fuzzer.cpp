// Fuzz entry point of the Matroska stream copy: a hostile Matroska file is
// read through an in-memory MxIOContext and every packet is written by the
// Matroska muxer into memory, streams, metadata and chapters included.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

// The rule is pos <= size: read_cb subtracts the two as unsigned values, so a pos beyond the end
// would wrap into a huge count. seek_cb checks its target before storing it.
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

// Turns the request into an absolute position and leaves pos alone when that lies outside the
// data. With size 100 and pos 40, SEEK_CUR by -50 gives -10 and fails, while a target of 100 is
// accepted and makes the next read report the end.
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

void copy(MxFormatContext *in, bool pipe)
{
    MxFormatContext *out = nullptr;
    if (mxformat_alloc_output_context2(&out, nullptr, "matroska", nullptr) < 0)
        return;
    // Output stream i mirrors input stream i, so a packet can keep its stream_index and use it in
    // both stream arrays below. A failure here jumps past the buffer clean-up, since out->pb is
    // not open yet.
    for (unsigned i = 0; i < in->nb_streams; i++) {
        MxStream *ost = mxformat_new_stream(out, nullptr);
        if (!ost || mxcodec_copy_context(ost->codec, in->streams[i]->codec) < 0)
            goto done;
        ost->codec->codec_tag = 0;
        ost->codec->time_base = in->streams[i]->time_base;
        mx_dict_copy(&ost->metadata, in->streams[i]->metadata, 0);
    }
    mx_dict_copy(&out->metadata, in->metadata, 0);
    for (unsigned i = 0; i < in->nb_chapters; i++) {
        const MxChapter *c = in->chapters[i];
        mx_new_chapter(out, c->id, c->time_base, c->start, c->end, nullptr);
    }
    if (mxio_open_dyn_buf(&out->pb) < 0)
        goto done;
    if (pipe)
        out->pb->seekable = 0;
    if (mxformat_write_header(out, nullptr) == 0) {
        for (int n = 0; n < 20000; n++) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            if (mx_read_frame(in, &pkt) < 0)
                break;
            // The target time base is read after the header went out, so the times match whatever
            // the muxer settled on.
            const MxRational from = in->streams[pkt.stream_index]->time_base;
            const MxRational to = out->streams[pkt.stream_index]->time_base;
            if (pkt.pts != MX_NOPTS_VALUE)
                pkt.pts = mx_rescale_q(pkt.pts, from, to);
            if (pkt.dts != MX_NOPTS_VALUE)
                pkt.dts = mx_rescale_q(pkt.dts, from, to);
            pkt.duration = static_cast<int>(mx_rescale_q(pkt.duration, from, to));
            pkt.pos = -1;
            const int ret = mx_interleaved_write_frame(out, &pkt);
            mx_free_packet(&pkt);
            if (ret < 0)
                break;
        }
        mx_write_trailer(out);
    }
    {
        // The block confines bytes: without it the goto above would jump over an initialised
        // variable still in scope at the label, which C++ rejects. It also runs after a refused
        // header, because the memory buffer is open by then.
        uint8_t *bytes = nullptr;
        mxio_close_dyn_buf(out->pb, &bytes);
        mx_free(bytes);
        out->pb = nullptr;
    }
done:
    mxformat_free_context(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The static initialiser runs once per process, so the registration and the allocation cap
    // (256 << 20 is 268435456 bytes) are in place before the first input is read.
    static const MxInputFormat *fmt = [] {
        mx_register_all();
        mx_log_set_level(MX_LOG_QUIET);
        mx_max_alloc(256 << 20);
        return mx_find_input_format("matroska");
    }();
    if (!fmt || !size)
        return 0;
    // The first byte picks a seekable output or a pipe.
    const bool pipe = data[0] & 1;
    Reader reader{data, size, 0};
    constexpr int kBufferSize = 4096;
    auto *buffer = static_cast<unsigned char *>(mx_malloc(kBufferSize));
    if (!buffer)
        return 0;
    MxIOContext *io = mxio_alloc_context(buffer, kBufferSize, 0, &reader, read_cb, nullptr, seek_cb);
    MxFormatContext *s = io ? mxformat_alloc_context() : nullptr;
    if (s) {
        s->pb = io;
        if (mxformat_open_input(&s, "", fmt, nullptr) == 0) {
            copy(s, pipe);
            mxformat_close_input(&s);
        }
    }
    if (io) {
        // Once the context exists the buffer is released through io->buffer, which may no longer
        // be the pointer allocated above. The local pointer is freed only when no context was
        // made.
        mx_free(io->buffer);
        mx_free(io);
    } else {
        mx_free(buffer);
    }
    return 0;
}
