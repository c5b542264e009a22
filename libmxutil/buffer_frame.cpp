/*
 * Converts between decoded frames and buffer references by passing plane pointers and properties,
 * never pixels or samples. Towards a reference, a from_arrays constructor wraps the frame's
 * planes, then a shared last step installs a release function that spares them and copies the
 * frame's properties. Towards a frame, the frame borrows the reference's planes. In both
 * directions the owner of the planes must keep them alive as long as the borrower uses them.
 */
#include <algorithm>
#include <iterator>

#include "libmxutil/buffer.h"
#include "libmxutil/buffer_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

// The frame keeps its planes: releasing a wrapper frees only its records.
void free_frame_wrapper(MxFilterBuffer *buf)
{
    // With few planes extended_data points at the data array inside this record, which is not a
    // block of its own and must not be freed separately.
    if (buf->extended_data != buf->data)
        mx_free(buf->extended_data);
    mx_free(buf);
}

MxBufferRef *finish_frame_wrapper(MxBufferRef *ref, const MxFrame *frame)
{
    if (!ref)
        return nullptr;
    // This must come before anything that can fail: the default release frees data[0], so the
    // unref below would otherwise free a plane that still belongs to the frame.
    ref->buf->free = free_frame_wrapper;
    if (mxfilter_copy_frame_props(ref, frame) < 0) {
        mxfilter_unref_buffer(ref);
        return nullptr;
    }
    return ref;
}

} // namespace

extern "C" {

int mxfilter_copy_frame_props(MxBufferRef *dst, const MxFrame *src)
{
    if (!dst || !src)
        return MXERROR(EINVAL);
    // Both the type and its properties record are needed. A mismatch returns before anything in
    // dst has been written.
    if (dst->type == MXMEDIA_TYPE_VIDEO && dst->video) {
        dst->video->w = src->width;
        dst->video->h = src->height;
        dst->video->sample_aspect_ratio = src->sample_aspect_ratio;
        dst->video->interlaced = src->interlaced_frame;
        dst->video->top_field_first = src->top_field_first;
        dst->video->key_frame = src->key_frame;
        dst->video->pict_type = src->pict_type;
    } else if (dst->type == MXMEDIA_TYPE_AUDIO && dst->audio) {
        dst->audio->sample_rate = src->sample_rate;
        dst->audio->channel_layout = src->channel_layout;
    } else {
        return MXERROR(EINVAL);
    }
    dst->pts = src->pts;
    dst->pos = src->pkt_pos;
    dst->format = src->format;
    return 0;
}

MxBufferRef *mxfilter_get_video_buffer_ref_from_frame(const MxFrame *frame, int perms)
{
    if (!frame)
        return nullptr;
    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(frame->data, frame->linesize, perms, frame->width,
                                                                 frame->height, frame->format);
    return finish_frame_wrapper(ref, frame);
}

MxBufferRef *mxfilter_get_audio_buffer_ref_from_frame(const MxFrame *frame, int perms)
{
    if (!frame)
        return nullptr;
    // The count follows from format and layout and decides below whether the frame's own array can
    // hold all planes.
    const int planes = kv::audio_planes(frame->format, frame->channel_layout);
    uint8_t *const *src = frame->extended_data ? frame->extended_data : frame->data;
    // frame->data holds only MX_NUM_DATA_POINTERS planes; more must come
    // from a separate list.
    if (planes > MX_NUM_DATA_POINTERS && src == frame->data)
        return nullptr;
    MxBufferRef *ref = mxfilter_get_audio_buffer_ref_from_arrays(src, frame->linesize[0], perms, frame->nb_samples,
                                                                 frame->format, frame->channel_layout);
    return finish_frame_wrapper(ref, frame);
}

int mxfilter_copy_buf_props(MxFrame *dst, const MxBufferRef *src)
{
    if (!dst || !src)
        return MXERROR(EINVAL);
    // Stays at the frame's own array unless the audio branch needs a longer list.
    uint8_t **planes = dst->data;
    if (src->type == MXMEDIA_TYPE_VIDEO) {
        KV_BUFFER_ASSERT(src->video);
    } else if (src->type == MXMEDIA_TYPE_AUDIO) {
        KV_BUFFER_ASSERT(src->audio);
        const int n = kv::audio_planes(src->format, src->audio->channel_layout);
        if (n > MX_NUM_DATA_POINTERS) {
            // Allocated before the first write to dst, so a failure leaves the frame as it was.
            planes = static_cast<uint8_t **>(mx_mallocz(sizeof(uint8_t *) * static_cast<size_t>(n)));
            if (!planes)
                return MXERROR(ENOMEM);
            // Copies the n plane pointers; the sample data stays shared.
            std::copy(src->extended_data, src->extended_data + n, planes);
        }
    }

    std::copy(src->data, src->data + MX_NUM_DATA_POINTERS, dst->data);
    std::copy(src->linesize, src->linesize + MX_NUM_DATA_POINTERS, dst->linesize);
    dst->pts = src->pts;
    dst->format = src->format;
    dst->pkt_pos = src->pos;
    if (src->type == MXMEDIA_TYPE_AUDIO) {
        // Either dst->data or the new list, so the caller has a list to free only when this
        // differs from dst->data.
        dst->extended_data = planes;
        dst->nb_samples = src->audio->nb_samples;
        dst->sample_rate = src->audio->sample_rate;
        dst->channel_layout = src->audio->channel_layout;
    } else if (src->type == MXMEDIA_TYPE_VIDEO) {
        dst->width = src->video->w;
        dst->height = src->video->h;
        dst->sample_aspect_ratio = src->video->sample_aspect_ratio;
        dst->interlaced_frame = src->video->interlaced;
        dst->top_field_first = src->video->top_field_first;
        dst->key_frame = src->video->key_frame;
        dst->pict_type = src->video->pict_type;
    }
    return 0;
}

} // extern "C"
