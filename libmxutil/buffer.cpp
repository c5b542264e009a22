/*
 * Wraps caller-supplied planes in a counted MxFilterBuffer and hands out MxBufferRef records that
 * share it. Each reference has its own permissions, timestamp and props, while the refcount
 * belongs to the buffer. mxfilter_ref_buffer adds a reference and mxfilter_unref_buffer removes
 * one; when the count reaches 0, the buffer's free callback releases the planes, or, when there is
 * no callback, the reference is passed to the pool. The helpers at the end work out whether a
 * reference's permissions meet given needs or a copy is required.
 */
#include "libmxutil/buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libmxutil/buffer_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace kv {

void buffer_assert_fail(const char *cond, const char *file, int line)
{
    mx_log(nullptr, MX_LOG_FATAL, "Assertion %s failed at %s:%d\n", cond, file, line);
    std::abort();
}

// Packed audio keeps its channels interleaved in one plane, so the layout matters only for planar
// formats.
int audio_planes(int sample_fmt, uint64_t channel_layout)
{
    return mx_sample_fmt_is_planar(sample_fmt) ? mx_get_channel_layout_nb_channels(channel_layout) : 1;
}

void free_buffer_and_data(MxFilterBuffer *buf)
{
    // extended_data may point at the record's own data array, which is not a heap block by itself.
    if (buf->extended_data != buf->data)
        mx_free(buf->extended_data);
    // Only data[0] is released, so the other planes have to be parts of that same block.
    mx_free(buf->data[0]);
    mx_free(buf);
}

void free_ref_record(MxBufferRef *ref)
{
    if (ref->extended_data != ref->data)
        mx_free(ref->extended_data);
    mx_free(ref->video);
    mx_free(ref->audio);
    mx_free(ref);
}

} // namespace kv

namespace {

// The records come from mx_malloc and its kin, so unique_ptr must end in mx_free and not in
// delete.
struct MxDeleter {
    void operator()(void *p) const { mx_free(p); }
};
template <typename T>
using MxPtr = std::unique_ptr<T, MxDeleter>;

template <typename T>
MxPtr<T> alloc_zeroed()
{
    return MxPtr<T>(static_cast<T *>(mx_mallocz(sizeof(T))));
}

// A separate copy of a plane list of n entries, or nullptr.
uint8_t **copy_plane_list(uint8_t *const *planes, int n)
{
    auto *list = static_cast<uint8_t **>(mx_malloc(sizeof(uint8_t *) * static_cast<size_t>(n)));
    if (list)
        std::copy(planes, planes + n, list);
    return list;
}

void default_free_buffer(MxFilterBuffer *buf)
{
    kv::free_buffer_and_data(buf);
}

// What every new buffer and its first reference share: one reference, the
// default release, the format, read permission and no timestamp.
void init_new_ref(MxFilterBuffer *buf, MxBufferRef *ref, enum MxMediaType type, int perms, int format)
{
    // A callback must be set, as mxfilter_unref_buffer takes a null one as the sign of a pooled
    // picture.
    buf->free = default_free_buffer;
    buf->refcount = 1;
    buf->format = format;
    ref->buf = buf;
    ref->format = format;
    ref->perms = perms | MX_PERM_READ;
    ref->pts = MX_NOPTS_VALUE;
    ref->type = type;
}

} // namespace

extern "C" {

MxBufferRef *mxfilter_get_video_buffer_ref_from_arrays(uint8_t *const data[4], const int linesize[4],
                                                       int perms, int w, int h, int format)
{
    if (!data || !linesize)
        return nullptr;
    auto buf = alloc_zeroed<MxFilterBuffer>();
    auto ref = alloc_zeroed<MxBufferRef>();
    auto video = alloc_zeroed<MxBufferRefVideoProps>();
    // Nothing has been handed over yet, so on failure the smart pointers free the records and the
    // caller still owns data.
    if (!buf || !ref || !video)
        return nullptr;

    buf->w = w;
    buf->h = h;
    std::copy(data, data + 4, buf->data);
    std::copy(linesize, linesize + 4, buf->linesize);
    buf->extended_data = buf->data;

    std::copy(std::begin(buf->data), std::end(buf->data), ref->data);
    std::copy(std::begin(buf->linesize), std::end(buf->linesize), ref->linesize);
    ref->extended_data = ref->data;
    video->w = w;
    video->h = h;
    ref->video = video.release();
    init_new_ref(buf.release(), ref.get(), MXMEDIA_TYPE_VIDEO, perms, format);
    return ref.release();
}

MxBufferRef *mxfilter_get_audio_buffer_ref_from_arrays(uint8_t *const *data, int linesize, int perms,
                                                       int nb_samples, int sample_fmt,
                                                       uint64_t channel_layout)
{
    const int planes = kv::audio_planes(sample_fmt, channel_layout);
    if (!data || planes <= 0 || mx_get_bytes_per_sample(sample_fmt) <= 0)
        return nullptr;
    auto buf = alloc_zeroed<MxFilterBuffer>();
    auto ref = alloc_zeroed<MxBufferRef>();
    auto audio = alloc_zeroed<MxBufferRefAudioProps>();
    if (!buf || !ref || !audio)
        return nullptr;

    const int direct = std::min(planes, MX_BUFFER_NUM_DATA_POINTERS);
    std::copy(data, data + direct, buf->data);
    std::copy(data, data + direct, ref->data);
    buf->linesize[0] = ref->linesize[0] = linesize;
    if (planes > MX_BUFFER_NUM_DATA_POINTERS) {
        // The buffer and the reference each get a list, because each frees its own extended_data,
        // possibly at different times.
        MxPtr<uint8_t *> buf_list(copy_plane_list(data, planes));
        MxPtr<uint8_t *> ref_list(copy_plane_list(data, planes));
        if (!buf_list || !ref_list)
            return nullptr;
        buf->extended_data = buf_list.release();
        ref->extended_data = ref_list.release();
    } else {
        buf->extended_data = buf->data;
        ref->extended_data = ref->data;
    }

    audio->nb_samples = nb_samples;
    audio->channel_layout = channel_layout;
    ref->audio = audio.release();
    init_new_ref(buf.release(), ref.get(), MXMEDIA_TYPE_AUDIO, perms, sample_fmt);
    return ref.release();
}

MxBufferRef *mxfilter_ref_buffer(MxBufferRef *ref, int pmask)
{
    if (!ref)
        return nullptr;
    auto copy = MxPtr<MxBufferRef>(static_cast<MxBufferRef *>(mx_malloc(sizeof(MxBufferRef))));
    if (!copy)
        return nullptr;
    *copy = *ref;
    // The struct copy brought over the source's props and its extended_data, which may point into
    // the source itself. Sharing them would lead to a double free or a dangling pointer, so they
    // are reset here and duplicated below.
    copy->video = nullptr;
    copy->audio = nullptr;
    copy->extended_data = copy->data;

    MxPtr<MxBufferRefVideoProps> video;
    MxPtr<MxBufferRefAudioProps> audio;
    MxPtr<uint8_t *> planes;
    if (ref->video) {
        video.reset(static_cast<MxBufferRefVideoProps *>(mx_memdup(ref->video, sizeof(*ref->video))));
        if (!video)
            return nullptr;
    }
    if (ref->audio) {
        audio.reset(static_cast<MxBufferRefAudioProps *>(mx_memdup(ref->audio, sizeof(*ref->audio))));
        if (!audio)
            return nullptr;
    }
    if (ref->type == MXMEDIA_TYPE_AUDIO && ref->audio && ref->extended_data != ref->data) {
        const int n = kv::audio_planes(ref->format, ref->audio->channel_layout);
        planes.reset(copy_plane_list(ref->extended_data, std::max(n, 1)));
        if (!planes)
            return nullptr;
    }

    if (planes)
        copy->extended_data = planes.release();
    copy->video = video.release();
    copy->audio = audio.release();
    // The mask can only take permissions away: read and write masked with read leaves read.
    copy->perms &= pmask;
    // Counted only after every allocation has succeeded, so an early return leaves refcount as it
    // was.
    copy->buf->refcount++;
    return copy.release();
}

void mxfilter_unref_buffer(MxBufferRef *ref)
{
    if (!ref)
        return;
    MxFilterBuffer *buf = ref->buf;
    KV_BUFFER_ASSERT(buf->refcount > 0);
    if (--buf->refcount == 0) {
        if (!buf->free) {
            // A pooled picture: the reference record goes to the pool with it.
            kv::pool_park(ref);
            // The pool now holds ref, so it must not be freed below.
            return;
        }
        buf->free(buf);
    }
    kv::free_ref_record(ref);
}

void mxfilter_unref_bufferp(MxBufferRef **ref)
{
    if (!ref)
        return;
    mxfilter_unref_buffer(*ref);
    *ref = nullptr;
}

// Planes, format and permissions stay as they are in dst, and props are copied only when both
// sides have them.
void mxfilter_copy_buffer_ref_props(MxBufferRef *dst, const MxBufferRef *src)
{
    dst->pts = src->pts;
    dst->pos = src->pos;
    if (dst->video && src->video)
        *dst->video = *src->video;
    if (dst->audio && src->audio)
        *dst->audio = *src->audio;
}

char *kv_get_ref_perms_string(char *buf, size_t buf_size, int perms)
{
    if (!buf || buf_size == 0)
        return buf;
    // One letter per set flag, in fixed order, so read plus write gives rw; snprintf cuts the text
    // to buf_size and terminates it.
    std::snprintf(buf, buf_size, "%s%s%s%s%s%s", perms & MX_PERM_READ ? "r" : "", perms & MX_PERM_WRITE ? "w" : "",
                  perms & MX_PERM_PRESERVE ? "p" : "", perms & MX_PERM_REUSE ? "u" : "",
                  perms & MX_PERM_REUSE2 ? "U" : "", perms & MX_PERM_NEG_LINESIZES ? "n" : "");
    return buf;
}

int kv_ref_effective_perms(const MxBufferRef *ref)
{
    int perms = ref->perms;
    if (ref->type == MXMEDIA_TYPE_VIDEO && ref->linesize[0] < 0)
        perms |= MX_PERM_NEG_LINESIZES;
    return perms;
}

int kv_ref_needs_copy(const MxBufferRef *ref, int min_perms, int rej_perms)
{
    const int perms = kv_ref_effective_perms(ref);
    // All bits of min_perms must be present, yet one bit of rej_perms is enough to ask for a copy:
    // a read-only reference with read and write required gives 1.
    return (perms & min_perms) != min_perms || (perms & rej_perms) != 0;
}

} // extern "C"
