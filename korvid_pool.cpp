/* The picture pool of video decoders that render directly: the decoder
 * writes into buffers of the input stream's pool, and the pictures go into
 * the filter graphs without a copy; a buffer returns to the pool when the
 * decoder and every filter reference have let it go. */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korvid.h"

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/buffer.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"

// A buffer is either in use, with refcount above zero, or idle at zero on the list. pool holds the
// address of the list head, not a copy of it, so that head must stay in place until the last
// reference is released.
struct PoolBuffer {
    // base[0] starts the one allocation that holds all planes and is the pointer that gets freed;
    // data points past the border to the first visible pixel.
    uint8_t *base[4];
    uint8_t *data[4];
    int linesize[4];
    // The codec's own dimensions, without alignment or border, so that pool_get_buffer can compare
    // a later request with them directly.
    int width, height, pix_fmt;
    int refcount;
    PoolBuffer **pool;
    PoolBuffer *next;
};

namespace {

constexpr int kEdge = 32;

void free_buffer(PoolBuffer *buf)
{
    mx_free(buf->base[0]);
    mx_free(buf);
}

PoolBuffer *create_buffer(MxCodecContext *c, PoolBuffer **pool)
{
    int w = c->width, h = c->height;
    mxcodec_align_dimensions(c, &w, &h);
    const bool edge = !(c->flags & MX_CODEC_FLAG_EMU_EDGE);
    if (edge) {
        // The border lies on both sides, so an aligned width of 640 becomes 704.
        w += 2 * kEdge;
        h += 2 * kEdge;
    }
    PoolBuffer *buf = static_cast<PoolBuffer *>(mx_mallocz(sizeof(*buf)));
    if (!buf)
        return nullptr;
    int size = mx_image_alloc(buf->base, buf->linesize, w, h, c->pix_fmt, 32);
    if (size < 0) {
        mx_free(buf);
        return nullptr;
    }
    /* Decoders that read outside the picture find a neutral grey there. */
    memset(buf->base[0], 128, size);
    const MxPixFmtDescriptor *desc = &mx_pix_fmt_descriptors[c->pix_fmt];
    const int pixel_size = desc->comp[0].step_minus1 + 1;
    for (int i = 0; i < 4; i++) {
        if (!edge || !buf->base[i]) {
            buf->data[i] = buf->base[i];
            continue;
        }
        const int h_shift = i == 0 ? 0 : desc->log2_chroma_w;
        const int v_shift = i == 0 ? 0 : desc->log2_chroma_h;
        // Skips the border rows above and the border pixels to the left, then rounds up to keep
        // the start 32-byte aligned. With one-byte samples and chroma halved both ways, a luma
        // linesize of 704 gives 22528 + 32 = 22560, already a multiple of 32; a chroma linesize of
        // 352 gives 5632 + 16 = 5648, rounded up to 5664.
        buf->data[i] = buf->base[i] + MXALIGN((buf->linesize[i] * kEdge >> v_shift) + (pixel_size * kEdge >> h_shift), 32);
    }
    buf->width = c->width;
    buf->height = c->height;
    buf->pix_fmt = c->pix_fmt;
    buf->pool = pool;
    return buf;
}

void release_buffer(PoolBuffer *buf)
{
    // Checked before the decrement, because a second release would otherwise link the same buffer
    // into the list twice.
    if (buf->refcount <= 0) {
        mx_log(nullptr, MX_LOG_FATAL, "A picture of the decoder pool was released once too often.\n");
        abort();
    }
    if (--buf->refcount)
        return;
    // Pushed at the head, so the buffer released last is the next one handed out.
    buf->next = *buf->pool;
    *buf->pool = buf;
}

} // namespace

int pool_get_buffer(MxCodecContext *c, MxFrame *f)
{
    InStream *ist = static_cast<InStream *>(c->opaque);
    // create_buffer uses pix_fmt as an index into the descriptor table, so its range is checked
    // before anything else happens.
    if (mx_image_check_size(c->width, c->height, 0, c) < 0 || c->pix_fmt < 0 || c->pix_fmt >= MX_PIX_FMT_NB)
        return -1;
    PoolBuffer *buf = ist->pool;
    // Only the head of the list is compared. After a change of size or format, a call drops at
    // most one stale buffer and allocates a new one; stale buffers further down wait until they
    // reach the head.
    if (buf && (buf->width != c->width || buf->height != c->height || buf->pix_fmt != c->pix_fmt)) {
        ist->pool = buf->next;
        free_buffer(buf);
        buf = nullptr;
    }
    if (buf) {
        ist->pool = buf->next;
    } else if (!(buf = create_buffer(c, &ist->pool))) {
        return MXERROR(ENOMEM);
    }
    if (buf->refcount) {
        mx_log(nullptr, MX_LOG_FATAL, "A picture of the decoder pool was handed out while in use.\n");
        abort();
    }
    // This first count belongs to the decoder and is given back through pool_release_buffer;
    // filter references add their own on top.
    buf->refcount = 1;
    buf->next = nullptr;
    f->opaque = buf;
    f->type = MX_BUFFER_TYPE_USER;
    f->extended_data = f->data;
    f->pkt_pts = c->pkt ? c->pkt->pts : MX_NOPTS_VALUE;
    f->width = buf->width;
    f->height = buf->height;
    f->format = buf->pix_fmt;
    f->sample_aspect_ratio = c->sample_aspect_ratio;
    for (int i = 0; i < 4; i++) {
        f->base[i] = buf->base[i];
        f->data[i] = buf->data[i];
        f->linesize[i] = buf->linesize[i];
    }
    return 0;
}

void pool_release_buffer(MxCodecContext *c, MxFrame *f)
{
    // Frames of any other type are not backed by a PoolBuffer, so opaque must not be read as one.
    if (f->type != MX_BUFFER_TYPE_USER) {
        mxcodec_default_release_buffer(c, f);
        return;
    }
    PoolBuffer *buf = static_cast<PoolBuffer *>(f->opaque);
    for (int i = 0; i < 4; i++)
        f->data[i] = nullptr;
    release_buffer(buf);
}

void pool_filter_release(MxFilterBuffer *fb)
{
    // priv has to be read before fb is freed. The picture memory stays, since it belongs to the
    // pool.
    PoolBuffer *buf = static_cast<PoolBuffer *>(fb->priv);
    if (fb->extended_data != fb->data)
        mx_free(fb->extended_data);
    mx_free(fb);
    release_buffer(buf);
}

MxBufferRef *pool_wrap_frame(const MxFrame *f, int w, int h, int pix_fmt)
{
    PoolBuffer *buf = static_cast<PoolBuffer *>(f->opaque);
    if (!buf || buf->refcount <= 0)
        return nullptr;
    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(const_cast<uint8_t *const *>(f->data), f->linesize,
                                                                 MX_PERM_READ | MX_PERM_PRESERVE, w, h, pix_fmt);
    if (!ref)
        return nullptr;
    ref->buf->free = pool_filter_release;
    ref->buf->priv = buf;
    // Counted before the properties are copied, because dropping the reference on failure runs
    // pool_filter_release, which takes one count away. Without this increment it would take the
    // decoder's count.
    buf->refcount++;
    if (mxfilter_copy_frame_props(ref, f) < 0) {
        mxfilter_unref_buffer(ref);
        return nullptr;
    }
    return ref;
}

namespace {

/* The payload of a packet whose pictures went into the filter graphs by
 * reference: freed with the packet's own destructor when the packet and the
 * last reference have let it go. */
struct SharedPayload {
    // The packet as it was before the takeover, with its original destruct and priv, which
    // payload_release needs for the real free.
    MxPacket pkt;
    int refcount;
};

void payload_release(SharedPayload *held)
{
    if (held->refcount <= 0) {
        mx_log(nullptr, MX_LOG_FATAL, "A shared packet payload was released once too often.\n");
        abort();
    }
    if (--held->refcount)
        return;
    held->pkt.destruct(&held->pkt);
    mx_free(held);
}

void payload_packet_release(MxPacket *pkt)
{
    payload_release(static_cast<SharedPayload *>(pkt->priv));
}

void payload_filter_release(MxFilterBuffer *fb)
{
    SharedPayload *held = static_cast<SharedPayload *>(fb->priv);
    if (fb->extended_data != fb->data)
        mx_free(fb->extended_data);
    mx_free(fb);
    payload_release(held);
}

bool inside_payload(const MxPacket *pkt, const uint8_t *p)
{
    return p >= pkt->data && p < pkt->data + pkt->size;
}

} // namespace

// Returns null when the picture cannot be shared by reference, which includes any plane that
// starts outside the packet's data. The first successful takeover replaces the packet's
// destructor; further pictures from the same packet find it replaced and share the same
// SharedPayload.
MxBufferRef *payload_wrap_frame(MxPacket *pkt, const MxFrame *f, int w, int h, int pix_fmt)
{
    if (!pkt || !pkt->destruct || pkt->size <= 0 || !f->data[0])
        return nullptr;
    for (int i = 0; i < 4; i++)
        if (f->data[i] && !inside_payload(pkt, f->data[i]))
            return nullptr;
    if (pkt->destruct != payload_packet_release) {
        SharedPayload *held = static_cast<SharedPayload *>(mx_mallocz(sizeof(*held)));
        if (!held)
            return nullptr;
        held->pkt = *pkt;
        // This count stands for the packet itself. One wrapped picture makes it 2, so the data
        // outlives whichever of the two is released first.
        held->refcount = 1;
        pkt->destruct = payload_packet_release;
        pkt->priv = held;
    }
    SharedPayload *held = static_cast<SharedPayload *>(pkt->priv);
    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(const_cast<uint8_t *const *>(f->data), f->linesize,
                                                                 MX_PERM_READ | MX_PERM_PRESERVE, w, h, pix_fmt);
    // The packet may already be taken over here, but it still owns its count and frees the payload
    // through its new destructor.
    if (!ref)
        return nullptr;
    ref->buf->free = payload_filter_release;
    ref->buf->priv = held;
    held->refcount++;
    if (mxfilter_copy_frame_props(ref, f) < 0) {
        mxfilter_unref_buffer(ref);
        return nullptr;
    }
    return ref;
}

// Frees the idle buffers only; those still in use are not on the list.
void pool_free(PoolBuffer **pool)
{
    while (*pool) {
        PoolBuffer *buf = *pool;
        *pool = buf->next;
        free_buffer(buf);
    }
}
