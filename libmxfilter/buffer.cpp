// Picture and sound allocation for a link: the destination pad's own
// allocator when it has one, else the link's pool (pictures) or a plain
// allocation (sound).

#include "libmxfilter/filter_internal.h"

#include "libmxutil/buffer.h"

extern "C" {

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

} // extern "C"
