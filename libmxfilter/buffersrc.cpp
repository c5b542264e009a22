// "buffer" and "abuffer": sources into which the application pushes decoded
// pictures and sound; each request from downstream pushes one of them on.

#include "libmxfilter/buffersrc.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/fifo.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace kv {
namespace {

// Options sit at their offsets: the record stays plain.
struct BufferSourceContext {
    // Set before the first option call and tested in uninit(), where null means that init stopped
    // before it touched the options.
    const MxClass *mx_class;
    MxFifoBuffer *fifo;
    MxRational time_base;
    MxRational frame_rate;
    // Requests that found the queue empty since the last successful add; requests after the end of
    // the stream are not counted.
    unsigned nb_failed_requests;
    int w, h; // "video_size" stores both
    int pix_fmt;
    MxRational pixel_aspect;
    char *pxs_param;
    int sample_rate;
    int sample_fmt;
    // Text from the options; init_audio() resolves it into sample_fmt and then frees it.
    // channel_layout_str is handled in the same way.
    char *sample_fmt_str;
    uint64_t channel_layout;
    char *channel_layout_str;
    // Set by a null reference and not cleared again. Buffers queued before it are still delivered.
    int eof;
};
// offsetof is guaranteed only for standard-layout types, and the option tables below depend on it.
static_assert(std::is_standard_layout_v<BufferSourceContext>);

constexpr int V = MX_OPT_FLAG_VIDEO_PARAM;
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;

#define OFF(x) static_cast<int>(offsetof(BufferSourceContext, x))
// The video_size option gets the offset of w alone and stores h right behind it, so these two ints
// have to stay adjacent and in this order.
constexpr MxOption kVideoOptions[] = {
    {"time_base", nullptr, OFF(time_base), MX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT32_MAX, V, nullptr},
    {"frame_rate", nullptr, OFF(frame_rate), MX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT32_MAX, V, nullptr},
    {"video_size", nullptr, OFF(w), MX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, 0, V, nullptr},
    {"pix_fmt", nullptr, OFF(pix_fmt), MX_OPT_TYPE_PIXEL_FMT, {.str = nullptr}, 0, 0, V, nullptr},
    {"pixel_aspect", nullptr, OFF(pixel_aspect), MX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT32_MAX, V, nullptr},
    {"pxs_param", nullptr, OFF(pxs_param), MX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, V, nullptr},
    {},
};
constexpr MxOption kAudioOptions[] = {
    {"time_base", nullptr, OFF(time_base), MX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT32_MAX, A, nullptr},
    {"sample_rate", nullptr, OFF(sample_rate), MX_OPT_TYPE_INT, {.dbl = 0}, 0, INT32_MAX, A, nullptr},
    {"sample_fmt", nullptr, OFF(sample_fmt_str), MX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, A, nullptr},
    {"channel_layout", nullptr, OFF(channel_layout_str), MX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, A, nullptr},
    {},
};
#undef OFF

constexpr MxClass make_class(const char *name, const MxOption *options)
{
    return {.class_name = name,
            .item_name = mx_default_item_name,
            .options = options,
            .version = MX_CLASS_VERSION,
            .category = MX_CLASS_CATEGORY_FILTER};
}
constexpr MxClass kBufferClass = make_class("buffer", kVideoOptions);
constexpr MxClass kABufferClass = make_class("abuffer", kAudioOptions);

BufferSourceContext *priv_of(MxFilterContext *ctx)
{
    return static_cast<BufferSourceContext *>(ctx->priv);
}

// The old flat form: w:h:pix_fmt:tb_num:tb_den:sar_num:sar_den[:scaler params].
bool is_flat(const char *args)
{
    // The first separator decides. In video_size=320x240:pix_fmt=yuv420p the '=' comes before the
    // first ':', so these are key=value pairs. In 320:240:yuv420p:1:25:1:1:flags=bicubic the ':'
    // comes first, so the string is flat in spite of its '='. A string with neither counts as flat
    // too.
    const char *eq = std::strchr(args, '='), *colon = std::strchr(args, ':');
    return !eq || (colon && colon < eq);
}

// Both argument forms fill the same record, the flat one through sscanf() and the other through
// the option table. The frame rate can be given only as key=value. After an error, whatever was
// already stored is left for uninit() to free.
int init_video(MxFilterContext *ctx, const char *args, void *)
{
    BufferSourceContext *c = priv_of(ctx);
    if (!args) {
        mx_log(ctx, MX_LOG_ERROR, "Arguments required\n");
        return MXERROR(EINVAL);
    }
    // This has to precede the option calls, which receive nothing but the record and need its
    // class to find the table.
    c->mx_class = &kBufferClass;
    c->pix_fmt = MX_PIX_FMT_NONE;
    mx_opt_set_defaults(c);
    if (is_flat(args)) {
        // The zero fill matters for pxs: %255c writes no terminator, so the last of the 256 bytes
        // must be zero already. %127[^:] does write one, for which pix_fmt_str has the 128th byte.
        char pix_fmt_str[128] = "", pxs[256] = "";
        const int n = std::sscanf(args, "%d:%d:%127[^:]:%d:%d:%d:%d:%255c", &c->w, &c->h, pix_fmt_str,
                                  &c->time_base.num, &c->time_base.den, &c->pixel_aspect.num, &c->pixel_aspect.den,
                                  pxs);
        // The eighth field, the scaler parameters, may be absent: 320:240:yuv420p:1:25:1:1
        // converts 7 fields and leaves pxs empty. For an empty string sscanf() returns a negative
        // value, which is reported as 0.
        if (n < 7) {
            mx_log(ctx, MX_LOG_ERROR, "Expected at least 7 arguments, but only %d found in '%s'\n", n < 0 ? 0 : n,
                   args);
            return MXERROR(EINVAL);
        }
        mx_log(ctx, MX_LOG_WARNING, "Flat options syntax is deprecated, use key=value pairs\n");
        if (int ret = kv_parse_pixel_format(&c->pix_fmt, pix_fmt_str, ctx); ret < 0)
            return ret;
        // Setting the defaults may have stored a string here already, so it is freed before the
        // pointer is replaced.
        mx_free(c->pxs_param);
        if (!(c->pxs_param = mx_strdup(pxs)))
            return MXERROR(ENOMEM);
    } else if (int ret = mx_set_options_string(c, args, "=", ":"); ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error parsing options string: %s\n", args);
        return ret;
    }
    // Room for a single reference; mx_buffersrc_add_ref() asks for growth by one slot at a time
    // when more are waiting.
    if (!(c->fifo = kv_ref_queue_alloc(1)))
        return MXERROR(ENOMEM);
    mx_log(ctx, MX_LOG_INFO, "w:%d h:%d pixfmt:%s tb:%d/%d fr:%d/%d sar:%d/%d pxs_param:%s\n", c->w, c->h,
           mx_get_pix_fmt_name(c->pix_fmt) ? mx_get_pix_fmt_name(c->pix_fmt) : "none", c->time_base.num,
           c->time_base.den, c->frame_rate.num, c->frame_rate.den, c->pixel_aspect.num, c->pixel_aspect.den,
           c->pxs_param ? c->pxs_param : "");
    return 0;
}

// Format, layout and a positive rate are required, and only the time base may be left out. Null
// arguments are treated as an empty string, which then fails at the sample format because that
// option has no default.
int init_audio(MxFilterContext *ctx, const char *args, void *)
{
    BufferSourceContext *c = priv_of(ctx);
    c->mx_class = &kABufferClass;
    mx_opt_set_defaults(c);
    if (int ret = mx_set_options_string(c, args ? args : "", "=", ":"); ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error parsing options string: '%s'\n", args ? args : "");
        return ret;
    }
    c->sample_fmt = c->sample_fmt_str ? mx_get_sample_fmt(c->sample_fmt_str) : MX_SAMPLE_FMT_NONE;
    if (c->sample_fmt == MX_SAMPLE_FMT_NONE) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid sample format '%s'\n", c->sample_fmt_str ? c->sample_fmt_str : "");
        return MXERROR(EINVAL);
    }
    c->channel_layout = c->channel_layout_str ? mx_get_channel_layout(c->channel_layout_str) : 0;
    if (!c->channel_layout) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid channel layout '%s'\n", c->channel_layout_str ? c->channel_layout_str : "");
        return MXERROR(EINVAL);
    }
    if (c->sample_rate <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid sample rate %d\n", c->sample_rate);
        return MXERROR(EINVAL);
    }
    if (!(c->fifo = kv_ref_queue_alloc(1)))
        return MXERROR(ENOMEM);
    // A time base that was not given becomes one tick per sample, for example 1/44100 at 44100 Hz.
    // The rate check has to come first, since the rate is the denominator.
    if (!c->time_base.num)
        c->time_base = MxRational{1, c->sample_rate};
    char layout[64];
    mx_get_channel_layout_string(layout, sizeof(layout), 0, c->channel_layout);
    mx_log(ctx, MX_LOG_VERBOSE, "tb:%d/%d samplefmt:%s samplerate: %d ch layout:%s\n", c->time_base.num,
           c->time_base.den, c->sample_fmt_str, c->sample_rate, layout);
    // The log call above still prints sample_fmt_str, so the strings can go only now. On the error
    // returns before this point they are left to uninit().
    mx_freep(&c->sample_fmt_str);
    mx_freep(&c->channel_layout_str);
    return 0;
}

// Releases the references that were never requested, then the option strings. Without arguments
// init_video() returns before mx_class is set, and the option call is skipped in that case.
void uninit(MxFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    kv_ref_queue_free(&c->fifo);
    if (c->mx_class)
        mx_opt_free(c);
}

int query_formats(MxFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    if (ctx->output_pads[0].type == MXMEDIA_TYPE_VIDEO) {
        const int fmts[] = {c->pix_fmt, -1};
        // When no pixel format is set, the list starts at the end mark and is therefore empty,
        // instead of offering a negative value as a format.
        MxFilterFormats *list = c->pix_fmt >= 0 ? kv_make_format_list(fmts) : kv_make_format_list(fmts + 1);
        if (!list)
            return MXERROR(ENOMEM);
        kv_set_common_formats(ctx, list);
        return 0;
    }
    MxFilterFormats *fmts = nullptr, *rates = nullptr;
    MxFilterChannelLayouts *layouts = nullptr;
    // The chain stops at the first failure, so later lists may still be null. The context has not
    // received any of them yet, which is why those already built are freed here.
    if (kv_add_format(&fmts, c->sample_fmt) < 0 || kv_add_format(&rates, c->sample_rate) < 0 ||
        kv_add_channel_layout(&layouts, c->channel_layout) < 0) {
        for (MxFilterFormats *l : {fmts, rates})
            if (l)
                mx_free(l->formats), mx_free(l);
        if (layouts)
            mx_free(layouts->channel_layouts), mx_free(layouts);
        return MXERROR(ENOMEM);
    }
    kv_set_common_formats(ctx, fmts);
    kv_set_common_samplerates(ctx, rates);
    kv_set_common_channel_layouts(ctx, layouts);
    return 0;
}

// Publishes the init values on the output link. request_frame() later takes the slice height from
// link->h, and copy_ref() compares the layout of incoming sound with the link's.
int config_props(MxFilterLink *link)
{
    BufferSourceContext *c = priv_of(link->src);
    switch (link->type) {
    case MXMEDIA_TYPE_VIDEO:
        link->w = c->w;
        link->h = c->h;
        link->sample_aspect_ratio = c->pixel_aspect;
        break;
    case MXMEDIA_TYPE_AUDIO:
        link->channel_layout = c->channel_layout;
        link->sample_rate = c->sample_rate;
        break;
    default:
        return MXERROR(EINVAL);
    }
    link->time_base = c->time_base;
    link->frame_rate = c->frame_rate;
    return 0;
}

// Delivers one queued buffer before it returns. Two references are in play: out is handed to the
// downstream calls, while ref stays with this function and is released at the end.
int request_frame(MxFilterLink *link)
{
    BufferSourceContext *c = priv_of(link->src);
    MxBufferRef *ref = kv_ref_queue_pop(c->fifo);
    if (!ref) {
        // The end is reported only when the queue has run dry, so buffers added before the end
        // mark still get through. Only an empty queue that may yet be refilled counts as a failed
        // request.
        if (c->eof)
            return MXERROR_EOF;
        c->nb_failed_requests++;
        return MXERROR(EAGAIN);
    }
    // The mask ~0 takes no permission away from the new reference.
    MxBufferRef *out = mxfilter_ref_buffer(ref, ~0);
    if (!out) {
        mxfilter_unref_buffer(ref);
        return MXERROR(ENOMEM);
    }
    // A picture travels as a start, one slice over the full height of the link and an end, in that
    // order; sound needs a single call.
    if (link->type == MXMEDIA_TYPE_VIDEO) {
        kv_start_frame(link, out);
        kv_draw_slice(link, 0, link->h, 1);
        kv_end_frame(link);
    } else {
        kv_filter_samples(link, out);
    }
    mxfilter_unref_buffer(ref);
    return 0;
}

// With two buffers queued and the end already marked, the answer is still 2; MXERROR_EOF comes
// once the queue is empty.
int poll_frame(MxFilterLink *link)
{
    BufferSourceContext *c = priv_of(link->src);
    const int n = kv_ref_queue_count(c->fifo);
    return !n && c->eof ? MXERROR_EOF : n;
}

// An independent writable copy of ref, in its own format.
MxBufferRef *copy_ref(MxFilterContext *ctx, const MxBufferRef *ref)
{
    MxFilterLink *link = ctx->nb_outputs ? ctx->outputs[0] : nullptr;
    // Before negotiation the link has no format yet, and a reference added
    // without the property check may have another shape than the link: the
    // copy then takes the reference's own.
    const bool link_ready =
        link && link->format >= 0 && ref->format == link->format &&
        (ref->type != MXMEDIA_TYPE_AUDIO || ref->audio->channel_layout == link->channel_layout);
    MxBufferRef *copy;
    if (ref->type == MXMEDIA_TYPE_VIDEO) {
        // The size is taken from ref even when the link is ready, because link_ready compares the
        // format but not the dimensions.
        const int w = ref->video->w, h = ref->video->h;
        if (link_ready) {
            copy = kv_get_video_buffer(link, MX_PERM_WRITE, w, h);
        } else {
            uint8_t *data[4];
            int linesize[4];
            if (mx_image_alloc(data, linesize, w, h, ref->format, 32) < 0)
                return nullptr;
            // The planes share one allocation that begins at data[0], so a single free undoes it
            // when the wrapper cannot be made. After success the planes belong to copy.
            if (!(copy = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, w, h, ref->format)))
                mx_free(data[0]);
        }
        if (!copy)
            return nullptr;
        // Both sets of line sizes are passed because the padding of the new picture may differ
        // from that of the source.
        mx_image_copy(copy->data, copy->linesize, const_cast<const uint8_t **>(ref->data), ref->linesize,
                      ref->format, w, h);
    } else {
        const int n = ref->audio->nb_samples;
        copy = link_ready ? kv_get_audio_buffer_link(link, MX_PERM_WRITE, n)
                          : kv_get_audio_buffer(MX_PERM_WRITE, n, ref->format, ref->audio->channel_layout);
        if (!copy)
            return nullptr;
        // The channel count comes from the layout of ref, which the copy was allocated with or
        // which link_ready has found equal to the link's.
        mx_samples_copy(copy->extended_data, ref->extended_data, 0, 0, n,
                        mx_get_channel_layout_nb_channels(ref->audio->channel_layout), ref->format);
    }
    mxfilter_copy_buffer_ref_props(copy, ref);
    return copy;
}

} // namespace
} // namespace kv

extern "C" {

// With MX_BUFFERSRC_FLAG_NO_COPY a successful call moves ref itself into the queue. Without the
// flag a copy is queued and ref remains the caller's. After a failure ref remains the caller's in
// both cases.
int mx_buffersrc_add_ref(MxFilterContext *ctx, MxBufferRef *ref, int flags)
{
    // The two sources are recognised by their init functions, which also guarantees that priv
    // holds a BufferSourceContext.
    if (!ctx || (ctx->filter->init != kv::init_video && ctx->filter->init != kv::init_audio))
        return MXERROR(EINVAL);
    kv::BufferSourceContext *c = kv::priv_of(ctx);
    // A null ref marks the end of the stream. Repeating it changes nothing, but a real buffer
    // after it is refused with MXERROR(EINVAL).
    if (!ref) {
        c->eof = 1;
        return 0;
    }
    if (c->eof)
        return MXERROR(EINVAL);

    const enum MxMediaType type = ctx->output_pads[0].type;
    // This test applies even with MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT, because the code below
    // follows ref->video or ref->audio according to the type.
    if (ref->type != type || (type == MXMEDIA_TYPE_VIDEO ? !ref->video : !ref->audio))
        return MXERROR(EINVAL);
    if (!(flags & MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT)) {
        // The comparison is with the values from init and not with the link, so it already works
        // before the graph is configured.
        const bool same = type == MXMEDIA_TYPE_VIDEO
                              ? ref->video->w == c->w && ref->video->h == c->h && ref->format == c->pix_fmt
                              : ref->format == c->sample_fmt && ref->audio->sample_rate == c->sample_rate &&
                                    ref->audio->channel_layout == c->channel_layout;
        if (!same) {
            mx_log(ctx, MX_LOG_ERROR, "Changing frame properties on the fly is not supported.\n");
            return MXERROR(EINVAL);
        }
    }
    MxBufferRef *queued = ref;
    if (!(flags & MX_BUFFERSRC_FLAG_NO_COPY) && !(queued = kv::copy_ref(ctx, ref)))
        return -1;
    if (int ret = kv_ref_queue_push(c->fifo, queued, 1); ret < 0) {
        // Only a copy made here is released; when nothing was copied, queued is the caller's own
        // ref.
        if (queued != ref)
            mxfilter_unref_buffer(queued);
        return ret;
    }
    // Reset only after the push succeeded, so a refused buffer does not hide that the source is
    // still short of input.
    c->nb_failed_requests = 0;
    return 0;
}

// Wraps the frame in a temporary reference and passes it to mx_buffersrc_add_ref(), whose format
// check and end handling therefore apply here too. A null frame marks the end of the stream.
int mx_buffersrc_add_frame(MxFilterContext *ctx, MxFrame *frame, int flags)
{
    // mx_buffersrc_add_ref() repeats this test, but output_pads is read before that call.
    if (!ctx || (ctx->filter->init != kv::init_video && ctx->filter->init != kv::init_audio))
        return MXERROR(EINVAL);
    if (!frame)
        return mx_buffersrc_add_ref(ctx, nullptr, flags);
    MxBufferRef *ref;
    switch (ctx->output_pads[0].type) {
    case MXMEDIA_TYPE_VIDEO:
        ref = mxfilter_get_video_buffer_ref_from_frame(frame, MX_PERM_WRITE);
        break;
    case MXMEDIA_TYPE_AUDIO:
        ref = mxfilter_get_audio_buffer_ref_from_frame(frame, MX_PERM_WRITE);
        break;
    default:
        return MXERROR(ENOSYS);
    }
    if (!ref)
        return MXERROR(ENOMEM);
    // The wrapper only borrows the frame's planes, which the caller may reuse
    // or free as soon as this returns: they are always copied, even with
    // MX_BUFFERSRC_FLAG_NO_COPY, and the wrapper goes at once.
    const int ret = mx_buffersrc_add_ref(ctx, ref, flags & ~MX_BUFFERSRC_FLAG_NO_COPY);
    // The queue holds a copy of its own by now, or nothing after an error, so the wrapper is
    // released either way.
    mxfilter_unref_buffer(ref);
    return ret;
}

// With flags 0 the frame is checked against the configured properties and copied.
int mx_buffersrc_write_frame(MxFilterContext *ctx, MxFrame *frame)
{
    return mx_buffersrc_add_frame(ctx, frame, 0);
}

// After success the queue owns ref and the caller must not release it; after an error the caller
// still has to. The properties are checked, since only the copy is switched off.
int mx_buffersrc_buffer(MxFilterContext *ctx, MxBufferRef *ref)
{
    return mx_buffersrc_add_ref(ctx, ref, MX_BUFFERSRC_FLAG_NO_COPY);
}

// Lets an application that feeds several sources see which of them ran empty. A null context, or
// one without private data, gives 0.
unsigned mx_buffersrc_get_nb_failed_requests(MxFilterContext *ctx)
{
    return ctx && ctx->priv ? kv::priv_of(ctx)->nb_failed_requests : 0;
}

} // extern "C"

namespace {

// Both output pads use the same callbacks, which tell pictures from sound by the type of the link.
// The empty entry ends the list.
constexpr MxFilterPad kVideoOut[] = {{.name = "default",
                                      .type = MXMEDIA_TYPE_VIDEO,
                                      .poll_frame = kv::poll_frame,
                                      .request_frame = kv::request_frame,
                                      .config_props = kv::config_props},
                                     {}};
constexpr MxFilterPad kAudioOut[] = {{.name = "default",
                                      .type = MXMEDIA_TYPE_AUDIO,
                                      .poll_frame = kv::poll_frame,
                                      .request_frame = kv::request_frame,
                                      .config_props = kv::config_props},
                                     {}};

} // namespace

// priv_size makes ctx->priv large enough for the record that priv_of() casts it to. The memory has
// to start zeroed, because uninit() reads fifo and mx_class even when init failed early.
extern constinit const MxFilter kv_vsrc_buffer = {
    .name = "buffer",
    .priv_size = sizeof(kv::BufferSourceContext),
    .init = kv::init_video,
    .uninit = kv::uninit,
    .query_formats = kv::query_formats,
    .inputs = nullptr,
    .outputs = kVideoOut,
    .description = "Buffer video frames, and make them accessible to the filterchain.",
};

// The init pointer doubles as the mark by which the mx_buffersrc_add functions accept a context,
// so a descriptor with a different init function would be refused there.
extern constinit const MxFilter kv_asrc_abuffer = {
    .name = "abuffer",
    .priv_size = sizeof(kv::BufferSourceContext),
    .init = kv::init_audio,
    .uninit = kv::uninit,
    .query_formats = kv::query_formats,
    .inputs = nullptr,
    .outputs = kAudioOut,
    .description = "Buffer audio frames, and make them accessible to the filterchain.",
};
