/* The default frame buffers of a codec context: a per-context pool of
 * pictures that keeps its memory while the geometry stays, and one reused
 * buffer for audio. */
#include <climits>
#include <cstdint>
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

/** Entries of a video pool: one more than can be out at once. */
constexpr int kPoolEntries = INTERNAL_BUFFER_SIZE + 1;

// Multiples to which a picture's width and height are rounded up; the default of 1 leaves a
// dimension as it is.
struct Alignment {
    int w = 1;
    int h = 1;
};

// True for the formats that get the 16 by 32 alignment. Despite the name, the list also holds gray
// and planar GBR formats. A format that is not listed goes on to the other cases of
// block_alignment.
constexpr bool is_block_yuv(int fmt)
{
    switch (fmt) {
    case MX_PIX_FMT_YUV420P:
    case MX_PIX_FMT_YUYV422:
    case MX_PIX_FMT_YUV422P:
    case MX_PIX_FMT_YUV444P:
    case MX_PIX_FMT_GRAY8:
    case MX_PIX_FMT_YUVJ420P:
    case MX_PIX_FMT_YUVJ422P:
    case MX_PIX_FMT_YUVJ444P:
    case MX_PIX_FMT_UYVY422:
    case MX_PIX_FMT_GRAY16BE:
    case MX_PIX_FMT_GRAY16LE:
    case MX_PIX_FMT_YUV440P:
    case MX_PIX_FMT_YUVJ440P:
    case MX_PIX_FMT_YUVA420P:
    case MX_PIX_FMT_YUV420P9BE:
    case MX_PIX_FMT_YUV420P9LE:
    case MX_PIX_FMT_YUV420P10BE:
    case MX_PIX_FMT_YUV420P10LE:
    case MX_PIX_FMT_YUV422P9BE:
    case MX_PIX_FMT_YUV422P9LE:
    case MX_PIX_FMT_YUV422P10BE:
    case MX_PIX_FMT_YUV422P10LE:
    case MX_PIX_FMT_YUV444P9BE:
    case MX_PIX_FMT_YUV444P9LE:
    case MX_PIX_FMT_YUV444P10BE:
    case MX_PIX_FMT_YUV444P10LE:
    case MX_PIX_FMT_GBRP:
    case MX_PIX_FMT_GBRP9BE:
    case MX_PIX_FMT_GBRP9LE:
    case MX_PIX_FMT_GBRP10BE:
    case MX_PIX_FMT_GBRP10LE:
    case MX_PIX_FMT_YUVA444P:
    case MX_PIX_FMT_YUVA422P:
        return true;
    default:
        return false;
    }
}

/** The block size the decoders of id write in pixel format fmt. */
Alignment block_alignment(int fmt, MxCodecID id)
{
    Alignment a;
    if (is_block_yuv(fmt)) {
        a = {16, 16 * 2}; // two macroblock rows, for interlaced material
    } else if (fmt == MX_PIX_FMT_YUV411P || fmt == MX_PIX_FMT_UYYVYY411) {
        a = {32, 8};
    } else if (fmt == MX_PIX_FMT_YUV410P) {
        if (id == MX_CODEC_ID_SVQ1)
            a = {64, 64};
        else if (id == MX_CODEC_ID_RPZA || id == MX_CODEC_ID_SMC)
            a = {4, 4};
    } else if (fmt == MX_PIX_FMT_RGB555LE) {
        if (id == MX_CODEC_ID_RPZA || id == MX_CODEC_ID_SMC)
            a = {4, 4};
    } else if (fmt == MX_PIX_FMT_PAL8 || fmt == MX_PIX_FMT_BGR8 || fmt == MX_PIX_FMT_RGB8) {
        if (id == MX_CODEC_ID_SMC)
            a = {4, 4};
    } else if (fmt == MX_PIX_FMT_BGR24) {
        if (id == MX_CODEC_ID_MSZH || id == MX_CODEC_ID_ZLIB)
            a = {4, 4};
    }
    // Applied last and as a maximum, so it can only raise the width multiple: PAL8 goes from 1 to
    // 8, while a format that already has 16 keeps 16.
    if (id == MX_CODEC_ID_IFF_ILBM || id == MX_CODEC_ID_IFF_BYTERUN1)
        a.w = MXMAX(a.w, 8);
    return a;
}

/** v rounded up to a multiple of align, in unsigned arithmetic so that huge
 * sizes wrap instead of overflowing (they fail the size checks later). */
int align_up(int v, int align)
{
    // The division drops the remainder, so multiples stay as they are: 1080 with align 32 gives
    // 1111 / 32 = 34, then 34 * 32 = 1088, and 1088 gives 1088 again. align must not be 0.
    const unsigned a = static_cast<unsigned>(align);
    return static_cast<int>((static_cast<unsigned>(v) + a - 1) / a * a);
}

void log_buffers(MxCodecContext *ctx, const char *fmt, const void *frame, int count)
{
    if (ctx->debug & MX_DEBUG_BUFFERS)
        mx_log(ctx, MX_LOG_DEBUG, fmt, frame, count);
}

/** Copies the timestamps of the packet being decoded into frame. */
void set_packet_props(MxCodecContext *ctx, MxFrame *frame)
{
    if (ctx->pkt) {
        frame->pkt_pts = ctx->pkt->pts;
        frame->pkt_pos = ctx->pkt->pos;
        frame->pkt_duration = ctx->pkt->duration;
    } else {
        frame->pkt_pts = MX_NOPTS_VALUE;
        frame->pkt_pos = -1;
        frame->pkt_duration = 0;
    }
    frame->reordered_opaque = ctx->reordered_opaque;
}

// Frees through base, since data may point some way into the same allocation. The null base[0]
// then marks the entry as having no planes, and video_get_buffer allocates them again.
void free_planes(MxInternalBuffer *buf)
{
    for (int i = 0; i < 4; i++) {
        mx_freep(&buf->base[i]);
        buf->data[i] = nullptr;
    }
}

/** Gives buf planes for the context's current geometry. */
int alloc_planes(MxCodecContext *ctx, MxInternalBuffer *buf)
{
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(ctx->pix_fmt);
    if (!desc)
        return -1;
    int w = ctx->width;
    int h = ctx->height;
    int stride_align[4];
    // Only the local w and h are padded. The entry records the context's own width and height at
    // the end, because the reuse check in video_get_buffer compares against those.
    mxcodec_align_dimensions2(ctx, &w, &h, stride_align);
    const bool edges = !(ctx->flags & MX_CODEC_FLAG_EMU_EDGE);
    if (edges) {
        w += EDGE_WIDTH * 2;
        h += EDGE_WIDTH * 2;
    }

    // Widen until every line is aligned. The planes are not aligned one by
    // one: encoders rely on the ratios between them (linesize[0] ==
    // 2 * linesize[1] for 4:2:0).
    int linesize[4];
    bool unaligned;
    do {
        if (mx_image_fill_linesizes(linesize, ctx->pix_fmt, w) < 0)
            return -1;
        // Adds the lowest set bit of w, so each round reaches a multiple of a higher power of two:
        // 720 becomes 736, then 768, then 1024. linesize was filled before this step, so after the
        // loop it belongs to the previous w, and w itself must not be used any more.
        w += w & ~(w - 1);
        unaligned = false;
        for (int i = 0; i < 4; i++)
            unaligned |= linesize[i] % stride_align[i] != 0;
    } while (unaligned);

    uint8_t *offsets[4];
    const int total = mx_image_fill_pointers(offsets, ctx->pix_fmt, h, nullptr, linesize);
    if (total < 0)
        return -1;
    // Filled from a null base, the plane pointers are the plane offsets; a
    // plane other than the first exists when its offset is set.
    int size[4] = {};
    for (int i = 0; i < 4; i++) {
        if (i && !offsets[i])
            break;
        const auto start = reinterpret_cast<uintptr_t>(offsets[i]);
        // A plane ends where the next one starts, and the last one ends at the total. For 4:2:0
        // with line sizes 64, 32 and 32 and h = 48, the offsets are 0, 3072 and 3840 and the total
        // is 4608, so the sizes are 3072, 768 and 768.
        const uintptr_t end = (i < 3 && offsets[i + 1]) ? reinterpret_cast<uintptr_t>(offsets[i + 1])
                                                        : static_cast<uintptr_t>(total);
        size[i] = static_cast<int>(end - start);
    }

    for (int i = 0; i < 4 && size[i]; i++) {
        const size_t alloc = static_cast<size_t>(size[i]) + 16;
        buf->base[i] = static_cast<uint8_t *>(mx_malloc(alloc));
        if (!buf->base[i]) {
            // Planes from earlier rounds are released too, so a failed entry is left with a null
            // base[0] and can be tried again later.
            free_planes(buf);
            return MXERROR(ENOMEM);
        }
        std::memset(buf->base[i], 128, static_cast<size_t>(size[i]));
        std::memset(buf->base[i] + size[i], 0, 16);
        buf->linesize[i] = linesize[i];
        // Only a layout with a third plane is shifted past its border. In the others each plane
        // starts at its allocation, which a palette in the second plane depends on.
        if (!edges || !size[2]) {
            buf->data[i] = buf->base[i];
        } else {
            const int h_shift = i == 0 ? 0 : desc->log2_chroma_w;
            const int v_shift = i == 0 ? 0 : desc->log2_chroma_h;
            const int pixel_step = desc->comp[0].step_minus1 + 1;
            // Skips the border lines above the picture, then the border pixels to its left, both
            // scaled down for chroma. With an EDGE_WIDTH of 16, a chroma line size of 64 and 4:2:0
            // in 8 bits, that is 64 * 8 + 8 = 520 bytes before rounding.
            const int offset = linesize[i] * (EDGE_WIDTH >> v_shift) + ((pixel_step * EDGE_WIDTH) >> h_shift);
            buf->data[i] = buf->base[i] + align_up(offset, stride_align[i]);
        }
    }
    for (int i = 0; i < 4; i++) {
        // An entry may have served another format before, and free_planes does not reset linesize,
        // so the fields of planes that the new format lacks are cleared here.
        if (!size[i]) {
            buf->data[i] = nullptr;
            buf->linesize[i] = 0;
        }
    }
    if (size[1] && !size[2])
        kv_set_systematic_pal(reinterpret_cast<uint32_t *>(buf->data[1]), ctx->pix_fmt);
    buf->width = ctx->width;
    buf->height = ctx->height;
    buf->pix_fmt = ctx->pix_fmt;
    return 0;
}

int video_get_buffer(MxCodecContext *ctx, MxFrame *pic)
{
    MxCodecInternal *ci = ctx->internal;
    // A set data[0] means that the frame still holds a picture, which would be lost by taking
    // another. Callers have to release it or clear the pointers first.
    if (pic->data[0]) {
        mx_log(ctx, MX_LOG_ERROR, "pic->data[0]!=NULL in mxcodec_default_get_buffer\n");
        return -1;
    }
    if (ci->buffer_count >= INTERNAL_BUFFER_SIZE) {
        mx_log(ctx, MX_LOG_ERROR, "buffer_count overflow (missing release_buffer?)\n");
        return -1;
    }
    if (mx_image_check_size(static_cast<unsigned>(ctx->width), static_cast<unsigned>(ctx->height), 0, ctx) < 0 ||
        ctx->pix_fmt < 0)
        return -1;

    if (!ci->buffer) {
        // The memory must start zeroed, because a null base[0] is what marks an entry without
        // planes.
        ci->buffer = static_cast<MxInternalBuffer *>(mx_mallocz(kPoolEntries * sizeof(MxInternalBuffer)));
        if (!ci->buffer)
            return MXERROR(ENOMEM);
    }
    // Entries below buffer_count are handed out, so this is the first free one. It may still own
    // planes from a released picture; if size and format match they are reused without being
    // cleared, old contents included.
    MxInternalBuffer *buf = &ci->buffer[ci->buffer_count];
    if (buf->base[0] && (buf->width != ctx->width || buf->height != ctx->height || buf->pix_fmt != ctx->pix_fmt))
        free_planes(buf);
    if (!buf->base[0]) {
        const int ret = alloc_planes(ctx, buf);
        if (ret < 0)
            return ret;
    }

    pic->type = MX_BUFFER_TYPE_INTERNAL;
    for (int i = 0; i < 4; i++) {
        pic->base[i] = buf->base[i];
        pic->data[i] = buf->data[i];
        pic->linesize[i] = buf->linesize[i];
    }
    pic->extended_data = pic->data;
    // Raised only after the last step that can fail, so an error leaves the entry free.
    ci->buffer_count++;
    pic->width = buf->width;
    pic->height = buf->height;
    pic->format = buf->pix_fmt;
    pic->sample_aspect_ratio = ctx->sample_aspect_ratio;
    set_packet_props(ctx, pic);
    log_buffers(ctx, "default_get_buffer called on pic %p, %d buffers used\n", pic, ci->buffer_count);
    return 0;
}

// Drops the array of plane pointers, not the samples in base[0]. The array is a separate
// allocation only if it is not the entry's own data. A null extended_data then tells
// audio_get_buffer to build the layout again.
void free_audio_planes(MxInternalBuffer *buf)
{
    if (buf->extended_data != buf->data)
        mx_free(buf->extended_data);
    buf->extended_data = nullptr;
}

// Frames from here share the memory of one entry, so the samples of a frame may be freed or reused
// as soon as the next frame is requested.
int audio_get_buffer(MxCodecContext *ctx, MxFrame *frame)
{
    MxCodecInternal *ci = ctx->internal;
    const int size = mx_samples_get_buffer_size(nullptr, ctx->channels, frame->nb_samples, ctx->sample_fmt, 0);
    if (size < 0)
        return MXERROR(EINVAL);
    if (!ci->buffer) {
        ci->buffer = static_cast<MxInternalBuffer *>(mx_mallocz(sizeof(MxInternalBuffer)));
        if (!ci->buffer)
            return MXERROR(ENOMEM);
    }
    MxInternalBuffer *buf = ci->buffer;

    // The size is checked whether or not the plane layout is kept, so that a
    // larger frame after a change of channels gets a larger buffer.
    if (buf->base[0] && size > buf->audio_data_size) {
        free_audio_planes(buf);
        mx_freep(&buf->base[0]);
        std::memset(buf->data, 0, sizeof(buf->data));
    }
    // Fewer channels can fit into the old memory, but the pointers per channel have to be computed
    // again.
    if (buf->extended_data && buf->nb_channels != ctx->channels)
        free_audio_planes(buf);

    if (!buf->extended_data) {
        if (!buf->base[0]) {
            // A size of 0 still asks for one byte, so that a null result means only a failed
            // allocation.
            buf->base[0] = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size ? size : 1)));
            if (!buf->base[0])
                return MXERROR(ENOMEM);
            buf->audio_data_size = size;
        }
        const int ret = mxcodec_fill_audio_frame(frame, ctx->channels, ctx->sample_fmt, buf->base[0],
                                                 buf->audio_data_size, 0);
        if (ret < 0)
            return ret;
        // A separately allocated pointer array now belongs to the entry and the frame merely
        // borrows it, so it must not be freed through the frame. If the frame uses its own data
        // array, the entry refers to its own copy instead, because the frame may go away first.
        buf->extended_data = frame->extended_data == frame->data ? buf->data : frame->extended_data;
        std::memcpy(buf->data, frame->data, sizeof(buf->data));
        buf->linesize[0] = frame->linesize[0];
        buf->nb_channels = ctx->channels;
    } else {
        std::memcpy(frame->data, buf->data, sizeof(frame->data));
        frame->extended_data = buf->extended_data == buf->data ? frame->data : buf->extended_data;
        frame->linesize[0] = buf->linesize[0];
    }

    frame->type = MX_BUFFER_TYPE_INTERNAL;
    set_packet_props(ctx, frame);
    frame->sample_rate = ctx->sample_rate;
    frame->format = ctx->sample_fmt;
    frame->channel_layout = ctx->channel_layout;
    if (ctx->debug & MX_DEBUG_BUFFERS)
        mx_log(ctx, MX_LOG_DEBUG, "default_get_buffer called on frame %p, internal audio buffer used\n",
               static_cast<void *>(frame));
    return 0;
}

} // namespace

extern "C" void mxcodec_align_dimensions2(MxCodecContext *ctx, int *width, int *height, int linesize_align[4])
{
    const Alignment a = block_alignment(ctx->pix_fmt, ctx->codec_id);
    *width = align_up(*width, a.w);
    *height = align_up(*height, a.h);
    // Added after the rounding, so the height need not be a multiple any more: H.264 in YUV420P
    // takes 1080 to 1088 and then to 1090.
    if (ctx->codec_id == MX_CODEC_ID_H264 || ctx->lowres)
        *height += 2;
    for (int i = 0; i < 4; i++)
        linesize_align[i] = STRIDE_ALIGN;
}

extern "C" void mxcodec_align_dimensions(MxCodecContext *ctx, int *width, int *height)
{
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(ctx->pix_fmt);
    const int chroma_shift = desc ? desc->log2_chroma_w : 0;
    int linesize_align[4];
    mxcodec_align_dimensions2(ctx, width, height, linesize_align);
    int align = MXMAX(linesize_align[0], linesize_align[3]);
    // A chroma line is shorter by the shift, so the luma width needs a larger multiple: a chroma
    // alignment of 16 with a shift of 1 asks for 32, since 32 >> 1 = 16.
    align = MXMAX(align, linesize_align[1] << chroma_shift);
    align = MXMAX(align, linesize_align[2] << chroma_shift);
    *width = align_up(*width, align);
}

// Points the frame into buf without copying, so buf must outlive that use. frame->nb_samples has
// to be set beforehand. If extended_data comes back different from data, it is a new array that
// the caller has to keep track of and free.
extern "C" int mxcodec_fill_audio_frame(MxFrame *frame, int nb_channels, int sample_fmt, const uint8_t *buf,
                                        int buf_size, int align)
{
    const int needed = mx_samples_get_buffer_size(nullptr, nb_channels, frame->nb_samples, sample_fmt, align);
    if (needed < 0)
        return needed;
    if (buf_size < needed)
        return MXERROR(EINVAL);
    // Planar audio needs one pointer per channel, which may exceed the fixed array; interleaved
    // audio needs a single pointer whatever the channel count.
    if (mx_sample_fmt_is_planar(sample_fmt) && nb_channels > MX_NUM_DATA_POINTERS) {
        frame->extended_data =
            static_cast<uint8_t **>(mx_mallocz(static_cast<size_t>(nb_channels) * sizeof(*frame->extended_data)));
        if (!frame->extended_data)
            return MXERROR(ENOMEM);
    } else {
        std::memset(frame->data, 0, sizeof(frame->data));
        frame->extended_data = frame->data;
    }
    const int ret = mx_samples_fill_arrays(frame->extended_data, &frame->linesize[0], const_cast<uint8_t *>(buf),
                                           nb_channels, frame->nb_samples, sample_fmt, align);
    if (ret < 0) {
        if (frame->extended_data != frame->data)
            mx_freep(&frame->extended_data);
        return ret;
    }
    if (frame->extended_data != frame->data)
        for (int ch = 0; ch < MX_NUM_DATA_POINTERS; ch++)
            frame->data[ch] = frame->extended_data[ch];
    return ret;
}

extern "C" int mxcodec_default_get_buffer(MxCodecContext *ctx, MxFrame *frame)
{
    if (!ctx || !frame || !ctx->internal)
        return MXERROR(EINVAL);
    switch (ctx->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        return video_get_buffer(ctx, frame);
    case MXMEDIA_TYPE_AUDIO:
        return audio_get_buffer(ctx, frame);
    default:
        return -1;
    }
}

// Returns the planes to the pool without freeing them. The entry is found by data[0], so that
// pointer must be the one handed out; a picture that matches no entry in use stops at the
// assertion.
extern "C" void mxcodec_default_release_buffer(MxCodecContext *ctx, MxFrame *pic)
{
    kv_assert0(ctx->codec_type == MXMEDIA_TYPE_VIDEO);
    MxCodecInternal *ci = ctx->internal;
    int i = 0;
    if (ci->buffer) {
        for (; i < ci->buffer_count; i++)
            if (ci->buffer[i].data[0] == pic->data[0])
                break;
    }
    kv_assert0(i < ci->buffer_count);
    // With A, B and C out, releasing A lowers the count to 2 and swaps entries 0 and 2, giving C,
    // B, A. A keeps its planes and is the next one handed out. Overwriting instead of swapping
    // would lose its allocation.
    ci->buffer_count--;
    // Keep the handed-out entries at the front.
    MxInternalBuffer tmp = ci->buffer[i];
    ci->buffer[i] = ci->buffer[ci->buffer_count];
    ci->buffer[ci->buffer_count] = tmp;

    for (int j = 0; j < 4; j++)
        pic->data[j] = nullptr;
    log_buffers(ctx, "default_release_buffer called on pic %p, %d buffers used\n", pic, ci->buffer_count);
}

extern "C" int mxcodec_default_reget_buffer(MxCodecContext *ctx, MxFrame *pic)
{
    kv_assert0(ctx->codec_type == MXMEDIA_TYPE_VIDEO);

    if (!pic->data[0]) {
        // The caller will read the old contents.
        pic->buffer_hints |= MX_BUFFER_HINTS_READABLE;
        return ctx->get_buffer(ctx, pic);
    }

    if (pic->width != ctx->width || pic->height != ctx->height || pic->format != ctx->pix_fmt) {
        mx_log(ctx, MX_LOG_WARNING,
               "Picture changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s in reget buffer()\n", pic->width,
               pic->height, mx_get_pix_fmt_name(pic->format), ctx->width, ctx->height,
               mx_get_pix_fmt_name(ctx->pix_fmt));
        // Goes through the context's callbacks, so that the picture returns to whoever supplied
        // it. The old contents are not carried over to the new geometry.
        ctx->release_buffer(ctx, pic);
        return ctx->get_buffer(ctx, pic);
    }

    set_packet_props(ctx, pic);
    pic->sample_aspect_ratio = ctx->sample_aspect_ratio;
    pic->width = ctx->width;
    pic->height = ctx->height;
    pic->format = ctx->pix_fmt;
    // The pool's picture still has its memory, so the old contents are already in place.
    if (pic->type == MX_BUFFER_TYPE_INTERNAL)
        return 0;

    // A picture of the user's get_buffer: emulate a reget with a copy.
    MxFrame old = *pic;
    // video_get_buffer refuses a frame whose data[0] is set; the old planes stay reachable through
    // the copy.
    for (int i = 0; i < 4; i++)
        pic->data[i] = pic->base[i] = nullptr;
    pic->opaque = nullptr;
    if (ctx->get_buffer(ctx, pic)) {
        // Keep the caller's picture instead of losing it.
        *pic = old;
        return -1;
    }
    mx_image_copy(pic->data, pic->linesize, const_cast<const uint8_t **>(old.data), old.linesize, ctx->pix_fmt,
                  ctx->width, ctx->height);
    // Released through the copy, so that a callback which clears the data pointers does not touch
    // the new picture.
    ctx->release_buffer(ctx, &old);
    return 0;
}

extern "C" void mxcodec_default_free_buffers(MxCodecContext *ctx)
{
    MxCodecInternal *ci = ctx ? ctx->internal : nullptr;
    if (!ci || !ci->buffer)
        return;
    // Audio allocates a single entry, so the loop over kPoolEntries below would run past its end.
    if (ctx->codec_type == MXMEDIA_TYPE_AUDIO) {
        MxInternalBuffer *buf = ci->buffer;
        free_audio_planes(buf);
        mx_free(buf->base[0]);
        mx_freep(&ci->buffer);
        return;
    }
    if (ci->buffer_count)
        mx_log(ctx, MX_LOG_WARNING, "Found %i unreleased buffers!\n", ci->buffer_count);
    // Covers the whole pool and not just the entries in use, because released ones still own their
    // planes. Pictures that are still out lose their memory here.
    for (int i = 0; i < kPoolEntries; i++)
        free_planes(&ci->buffer[i]);
    mx_freep(&ci->buffer);
    ci->buffer_count = 0;
}
