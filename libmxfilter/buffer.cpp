// Picture and sound allocation for a link: the destination pad's own
// allocator when it has one, else the link's pool (pictures) or a plain
// allocation (sound).

#include "libmxfilter/filter_internal.h"

#include <cstring>

#include "libmxutil/buffer.h"
#include "libmxutil/error.h"
#include "libmxutil/fifo.h"

extern "C" {

// Hands out picture and sound buffers for a link and keeps queues of buffer references in a byte
// FIFO. An allocation asks the destination pad first, falls back to the default and then stamps
// the media type on the result. The queues store bare pointers in whole slots: a pushed reference
// belongs to the queue until it is popped or the queue is freed, while a peek leaves it there.
MxBufferRef *kv_default_get_video_buffer(MxFilterLink *link, int perms, int w, int h)
{
    return kv_pool_get_video_buffer(&link->pool, perms, w, h, link->format);
}

MxBufferRef *kv_default_get_audio_buffer(MxFilterLink *link, int perms, int nb_samples)
{
    return kv_get_audio_buffer(perms, nb_samples, link->format, link->channel_layout);
}

MxBufferRef *kv_get_video_buffer(MxFilterLink *link, int perms, int w, int h)
{
    MxBufferRef *ref = nullptr;
    if (link->dstpad->get_video_buffer)
        ref = link->dstpad->get_video_buffer(link, perms, w, h);
    // A null from the pad's own allocator is not final; the default is tried before giving up.
    if (!ref)
        ref = kv_default_get_video_buffer(link, perms, w, h);
    if (ref)
        ref->type = MXMEDIA_TYPE_VIDEO;
    return ref;
}

MxBufferRef *kv_get_audio_buffer_link(MxFilterLink *link, int perms, int nb_samples)
{
    MxBufferRef *ref = nullptr;
    if (link->dstpad->get_audio_buffer)
        ref = link->dstpad->get_audio_buffer(link, perms, nb_samples);
    if (!ref)
        ref = kv_default_get_audio_buffer(link, perms, nb_samples);
    if (ref)
        ref->type = MXMEDIA_TYPE_AUDIO;
    return ref;
}

MxFifoBuffer *kv_ref_queue_alloc(unsigned n)
{
    return mx_fifo_alloc(n * sizeof(MxBufferRef *));
}

int kv_ref_queue_count(const MxFifoBuffer *q)
{
    return q ? mx_fifo_size(q) / static_cast<int>(sizeof(MxBufferRef *)) : 0;
}

// On failure the queue has not taken ref, so the caller still has to release it.
int kv_ref_queue_push(MxFifoBuffer *q, MxBufferRef *ref, int grow_by_one)
{
    constexpr int kSlot = sizeof(MxBufferRef *);
    if (!q)
        return MXERROR(EINVAL);
    if (mx_fifo_space(q) < kSlot) {
        const unsigned size = static_cast<unsigned>(mx_fifo_size(q) + mx_fifo_space(q));
        // With 8-byte pointers a full 64-byte queue grows to 72 bytes by one slot, or to 128 by
        // doubling; a queue of size 0 gets a single slot.
        const unsigned want = grow_by_one ? size + kSlot : size ? 2 * size : kSlot;
        // A sum that wrapped round shows up as smaller than size.
        if (want < size || mx_fifo_realloc2(q, want) < 0)
            return MXERROR(ENOMEM);
    }
    mx_fifo_generic_write(q, &ref, kSlot, nullptr);
    return 0;
}

MxBufferRef *kv_ref_queue_pop(MxFifoBuffer *q)
{
    MxBufferRef *ref = nullptr;
    if (kv_ref_queue_count(q))
        mx_fifo_generic_read(q, &ref, sizeof(ref), nullptr);
    return ref;
}

MxBufferRef *kv_ref_queue_peek(const MxFifoBuffer *q)
{
    MxBufferRef *ref = nullptr;
    if (kv_ref_queue_count(q))
        std::memcpy(&ref, mx_fifo_peek2(q, 0), sizeof(ref)); // one slot never wraps: sizes are whole slots
    return ref;
}

void kv_ref_queue_free(MxFifoBuffer **q)
{
    if (!q || !*q)
        return;
    // Freeing the FIFO alone would lose the references whose pointers it holds.
    while (MxBufferRef *ref = kv_ref_queue_pop(*q))
        mxfilter_unref_buffer(ref);
    mx_fifo_freep(q);
}

} // extern "C"
