#include <algorithm>
#include <cstring>
#include <iterator>

#include "libmxutil/buffer.h"
#include "libmxutil/buffer_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

// Picture planes and line sizes of pooled buffers are aligned to this.
constexpr int kPictureAlign = 32;

// New pictures are mid-grey (neutral luma and chroma) so that borders a
// filter leaves alone do not show stale memory.
constexpr int kPictureFill = 128;

void destroy_parked(MxBufferRef *ref)
{
    KV_BUFFER_ASSERT(ref->buf->refcount == 0);
    kv::free_buffer_and_data(ref->buf);
    kv::free_ref_record(ref);
}

// Takes the first parked picture of that size and format out of the pool.
MxBufferRef *take_parked(MxBufferPool *pool, int w, int h, int format)
{
    for (MxBufferRef *&slot : pool->pic) {
        MxBufferRef *ref = slot;
        if (ref && ref->buf->format == format && ref->buf->w == w && ref->buf->h == h) {
            slot = nullptr;
            pool->count--;
            return ref;
        }
    }
    return nullptr;
}

} // namespace

namespace kv {

void pool_park(MxBufferRef *ref)
{
    auto *pool = static_cast<MxBufferPool *>(ref->buf->priv);
    KV_BUFFER_ASSERT(pool);
    KV_BUFFER_ASSERT(pool->refcount > 0);

    if (pool->count == MX_BUFFER_POOL_SIZE) {
        // Full: the oldest spare picture makes room.
        destroy_parked(pool->pic[0]);
        std::move(std::begin(pool->pic) + 1, std::end(pool->pic), std::begin(pool->pic));
        pool->pic[MX_BUFFER_POOL_SIZE - 1] = nullptr;
        pool->count--;
    }
    *std::find(std::begin(pool->pic), std::end(pool->pic), nullptr) = ref;
    pool->count++;

    if (pool->draining)
        kv_free_pool(pool);
    else
        pool->refcount--;
}

} // namespace kv

extern "C" {

void kv_free_pool(MxBufferPool *pool)
{
    if (!pool)
        return;
    for (MxBufferRef *&slot : pool->pic) {
        if (slot) {
            destroy_parked(slot);
            slot = nullptr;
        }
    }
    pool->count = 0;
    KV_BUFFER_ASSERT(pool->refcount > 0);
    pool->draining = 1;
    if (--pool->refcount == 0)
        mx_free(pool);
}

MxBufferRef *kv_pool_get_video_buffer(MxBufferPool **ppool, int perms, int w, int h, int format)
{
    if (!ppool)
        return nullptr;
    MxBufferPool *pool = *ppool;
    if (pool) {
        if (MxBufferRef *ref = take_parked(pool, w, h, format)) {
            // Its pts, pos and other properties keep their last values: the
            // caller sets them for the new picture.
            ref->video->w = w;
            ref->video->h = h;
            ref->perms = perms | MX_PERM_READ;
            ref->format = format;
            ref->buf->refcount = 1;
            std::copy(std::begin(ref->buf->data), std::end(ref->buf->data), ref->data);
            std::copy(std::begin(ref->buf->linesize), std::end(ref->buf->linesize), ref->linesize);
            pool->refcount++;
            return ref;
        }
    } else {
        pool = static_cast<MxBufferPool *>(mx_mallocz(sizeof(MxBufferPool)));
        if (!pool)
            return nullptr;
        pool->refcount = 1;
        *ppool = pool;
    }

    uint8_t *data[4] = {};
    int linesize[4] = {};
    const int size = mx_image_alloc(data, linesize, w, h, format, kPictureAlign);
    if (size < 0)
        return nullptr;
    std::memset(data[0], kPictureFill, static_cast<size_t>(size));

    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, perms, w, h, format);
    if (!ref) {
        mx_free(data[0]);
        return nullptr;
    }
    ref->buf->priv = pool;
    ref->buf->free = nullptr;
    pool->refcount++;
    return ref;
}

MxBufferRef *kv_get_audio_buffer(int perms, int nb_samples, int sample_fmt, uint64_t channel_layout)
{
    const int channels = mx_get_channel_layout_nb_channels(channel_layout);
    const int planes = kv::audio_planes(sample_fmt, channel_layout);
    if (channels <= 0 || planes <= 0)
        return nullptr;
    auto *data = static_cast<uint8_t **>(mx_mallocz(sizeof(uint8_t *) * static_cast<size_t>(planes)));
    if (!data)
        return nullptr;
    int linesize = 0;
    MxBufferRef *ref = nullptr;
    // Alignment 0: the plane size is rounded up to a multiple of 32 samples.
    if (mx_samples_alloc(data, &linesize, channels, nb_samples, sample_fmt, 0) >= 0) {
        ref = mxfilter_get_audio_buffer_ref_from_arrays(data, linesize, perms, nb_samples, sample_fmt,
                                                        channel_layout);
        if (!ref)
            mx_free(data[0]);
    }
    mx_free(data);
    return ref;
}

} // extern "C"
