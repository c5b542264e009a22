// Buffer sinks: the exit doors of a graph, queueing what reaches them until
// the application takes it.

#include "libmxfilter/buffersink.h"

#include "libmxfilter/filter_internal.h"

#include "libmxutil/audio_fifo.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/fifo.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Queues the buffers that arrive at the end of a graph and hands them to the application on
// demand. An init opens a queue in the filter's private data; the pad callbacks move the arriving
// reference from the link into it, and the exported read functions take it out, pulling on the
// input link when the queue is empty. Format lists copied at init restrict what the newer pair of
// sinks negotiates. For sound blocks of a fixed size, the queued buffers are drained further into
// a sample FIFO with a running timestamp beside it.
struct SinkContext {
    MxFifoBuffer *fifo;
    int *pixel_fmts;          // "buffersink"
    int *sample_fmts;         // "abuffersink"
    int64_t *channel_layouts; // "abuffersink"
};

struct OldSinkContext {
    MxFifoBuffer *fifo;
    // Created by the first mx_buffersink_read_samples() call, so it stays null for pictures and
    // for reads of whole buffers.
    MxAudioFifo *audio_fifo;
    // Timestamp of the next block, in the time base of the input link.
    int64_t next_pts;
};

// Counted in references, not bytes; a full queue doubles, so 8 becomes 16.
constexpr unsigned kInitialRoom = 8;

int open_queue(MxFilterContext *ctx, MxFifoBuffer **fifo)
{
    if (!(*fifo = kv_ref_queue_alloc(kInitialRoom))) {
        mx_log(ctx, MX_LOG_ERROR, "Failed to allocate fifo\n");
        return MXERROR(ENOMEM);
    }
    return 0;
}

// A null opaque and a null list are different cases. Without opaque, pixel_fmts stays null and
// vsink_query() uses the default formats; with opaque but no list, a list holding just the end
// mark is stored.
int vsink_init(MxFilterContext *ctx, const char *, void *opaque)
{
    auto *c = static_cast<SinkContext *>(ctx->priv);
    if (opaque) {
        const auto *params = static_cast<const MxBufferSinkParams *>(opaque);
        static constexpr int kNone[] = {-1};
        if (!(c->pixel_fmts = kv_copy_int_list(params->pixel_fmts ? params->pixel_fmts : kNone)))
            return MXERROR(ENOMEM);
    } else {
        mx_log(ctx, MX_LOG_WARNING, "No opaque field provided\n");
    }
    return open_queue(ctx, &c->fifo);
}

// Unlike the video sink, this one refuses to start without parameters, so after a successful init
// both lists exist and asink_query() can use them without a null check.
int asink_init(MxFilterContext *ctx, const char *, void *opaque)
{
    auto *c = static_cast<SinkContext *>(ctx->priv);
    if (!opaque) {
        mx_log(ctx, MX_LOG_ERROR, "No opaque field provided, an MxABufferSinkParams struct is required\n");
        return MXERROR(EINVAL);
    }
    const auto *params = static_cast<const MxABufferSinkParams *>(opaque);
    static constexpr int kNone[] = {-1};
    static constexpr int64_t kNone64[] = {-1};
    c->sample_fmts = kv_copy_int_list(params->sample_fmts ? params->sample_fmts : kNone);
    c->channel_layouts = kv_copy_int64_list(params->channel_layouts ? params->channel_layouts : kNone64);
    if (!c->sample_fmts || !c->channel_layouts)
        return MXERROR(ENOMEM); // uninit frees what was copied
    return open_queue(ctx, &c->fifo);
}

// Has to cope with an init that stopped halfway, so the private data must be zeroed before init: a
// pointer that was not reached is then null.
void sink_uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<SinkContext *>(ctx->priv);
    kv_ref_queue_free(&c->fifo);
    mx_freep(&c->pixel_fmts);
    mx_freep(&c->sample_fmts);
    mx_freep(&c->channel_layouts);
}

int old_init(MxFilterContext *ctx, const char *, void *)
{
    auto *c = static_cast<OldSinkContext *>(ctx->priv);
    return open_queue(ctx, &c->fifo);
}

void old_uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<OldSinkContext *>(ctx->priv);
    kv_ref_queue_free(&c->fifo);
    if (c->audio_fifo)
        mx_audio_fifo_free(c->audio_fifo);
    // Cleared so that no stale pointer to the freed FIFO stays behind.
    c->audio_fifo = nullptr;
}

int vsink_query(MxFilterContext *ctx)
{
    auto *c = static_cast<SinkContext *>(ctx->priv);
    if (c->pixel_fmts) {
        MxFilterFormats *l = kv_make_format_list(c->pixel_fmts);
        if (!l)
            return MXERROR(ENOMEM);
        kv_set_common_formats(ctx, l);
        return 0;
    }
    return kv_default_query_formats(ctx);
}

// The three lists are built before the first one is attached, so a failed allocation leaves the
// context's formats untouched. The sample rate stays open, because the parameters carry no list
// for it.
int asink_query(MxFilterContext *ctx)
{
    auto *c = static_cast<SinkContext *>(ctx->priv);
    MxFilterFormats *fmts = kv_make_format_list(c->sample_fmts);
    MxFilterChannelLayouts *layouts = mxfilter_make_format64_list(c->channel_layouts);
    MxFilterFormats *rates = kv_all_samplerates();
    if (!fmts || !layouts || !rates) {
        if (fmts)
            mx_free(fmts->formats);
        if (layouts)
            mx_free(layouts->channel_layouts);
        mx_free(fmts);
        mx_free(layouts);
        mx_free(rates);
        return MXERROR(ENOMEM);
    }
    kv_set_common_formats(ctx, fmts);
    kv_set_common_channel_layouts(ctx, layouts);
    kv_set_common_samplerates(ctx, rates);
    return 0;
}

// Ownership of the link's current reference moves to the queue.
void queue_current(MxFilterLink *link, MxFifoBuffer *fifo, const char *full_message)
{
    MxBufferRef *ref = link->cur_buf;
    // The link gives up its pointer before the push, so the reference has a single owner whichever
    // way the push ends.
    link->cur_buf = nullptr;
    // When the queue cannot grow, the buffer is logged and dropped. The pad callbacks return void,
    // so the error does not travel upstream from here.
    if (kv_ref_queue_push(fifo, ref, 0) < 0) {
        mx_log(link->dst, MX_LOG_ERROR, "%s", full_message);
        mxfilter_unref_buffer(ref);
    }
}

constexpr const char *kNewFull = "Cannot buffer more frames. Consume some available frames before adding new ones.\n";
constexpr const char *kOldFull = "Error reallocating the FIFO.\n";

// Queues the picture at its end, taking the reference from link->cur_buf.
void vsink_end_frame(MxFilterLink *link)
{
    queue_current(link, static_cast<SinkContext *>(link->dst->priv)->fifo, kNewFull);
}

// Sound arrives in one call with its reference as an argument; parking it in cur_buf first lets it
// share the hand-over used for pictures.
void asink_filter_samples(MxFilterLink *link, MxBufferRef *ref)
{
    link->cur_buf = ref;
    queue_current(link, static_cast<SinkContext *>(link->dst->priv)->fifo, kNewFull);
}

// Queues the picture as soon as it starts, which leaves cur_buf null for the rest of the frame;
// vsink_end_frame() waits for the end instead.
void old_start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    link->cur_buf = ref;
    queue_current(link, static_cast<OldSinkContext *>(link->dst->priv)->fifo, kOldFull);
}

// The picture was queued at its start; nothing is left to release.
void old_end_frame(MxFilterLink *) {}

void old_filter_samples(MxFilterLink *link, MxBufferRef *ref)
{
    link->cur_buf = ref;
    queue_current(link, static_cast<OldSinkContext *>(link->dst->priv)->fifo, kOldFull);
}

bool is_new_sink(const MxFilterContext *ctx);
bool is_old_sink(const MxFilterContext *ctx);

// The caller makes sure that audio_fifo holds at least nb_samples. The samples leave the FIFO here
// and next_pts moves on by their duration: at 48000 Hz with a time base of 1/1000, 480 samples
// advance it by 10.
int produce_block(MxFilterContext *ctx, MxBufferRef **out, int nb_samples)
{
    auto *c = static_cast<OldSinkContext *>(ctx->priv);
    MxFilterLink *link = ctx->inputs[0];
    MxBufferRef *buf = kv_get_audio_buffer_link(link, MX_PERM_WRITE, nb_samples);
    if (!buf)
        return MXERROR(ENOMEM);
    mx_audio_fifo_read(c->audio_fifo, reinterpret_cast<void **>(buf->extended_data), nb_samples);
    buf->pts = c->next_pts;
    buf->audio->sample_rate = static_cast<int>(link->sample_rate);
    c->next_pts += mx_rescale_q(nb_samples, MxRational{1, static_cast<int>(link->sample_rate)}, link->time_base);
    *out = buf;
    return 0;
}

} // namespace
} // namespace kv

namespace {

// The empty entry ends the pad list.
constexpr MxFilterPad kVideoIn[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO, .min_perms = MX_PERM_READ, .end_frame = kv::vsink_end_frame}, {}};
constexpr MxFilterPad kAudioIn[] = {{.name = "default",
                                     .type = MXMEDIA_TYPE_AUDIO,
                                     .min_perms = MX_PERM_READ,
                                     .filter_samples = kv::asink_filter_samples},
                                    {}};
constexpr MxFilterPad kOldVideoIn[] = {{.name = "default",
                                        .type = MXMEDIA_TYPE_VIDEO,
                                        .min_perms = MX_PERM_READ,
                                        .start_frame = kv::old_start_frame,
                                        .end_frame = kv::old_end_frame},
                                       {}};
constexpr MxFilterPad kOldAudioIn[] = {{.name = "default",
                                        .type = MXMEDIA_TYPE_AUDIO,
                                        .min_perms = MX_PERM_READ,
                                        .filter_samples = kv::old_filter_samples},
                                       {}};

constexpr const char *kVideoDescr = "Buffer video frames, and make them available to the end of the filter graph.";
constexpr const char *kAudioDescr = "Buffer audio frames, and make them available to the end of the filter graph.";

} // namespace

// A const object at namespace scope has internal linkage by default, hence the extern. The
// addresses of these descriptors also tell the kinds of sink apart in is_new_sink() and
// is_old_sink().
extern constinit const MxFilter kv_vsink_buffersink = {
    .name = "buffersink",
    .priv_size = sizeof(kv::SinkContext),
    .init = kv::vsink_init,
    .uninit = kv::sink_uninit,
    .query_formats = kv::vsink_query,
    .inputs = kVideoIn,
    .outputs = nullptr,
    .description = kVideoDescr,
};
extern constinit const MxFilter kv_asink_abuffersink = {
    .name = "abuffersink",
    .priv_size = sizeof(kv::SinkContext),
    .init = kv::asink_init,
    .uninit = kv::sink_uninit,
    .query_formats = kv::asink_query,
    .inputs = kAudioIn,
    .outputs = nullptr,
    .description = kAudioDescr,
};
// There is no query_formats here: this pair takes no format constraints, and old_init() ignores
// its opaque argument.
extern constinit const MxFilter kv_vsink_buffersink_old = {
    .name = "buffersink_old",
    .priv_size = sizeof(kv::OldSinkContext),
    .init = kv::old_init,
    .uninit = kv::old_uninit,
    .inputs = kOldVideoIn,
    .outputs = nullptr,
    .description = kVideoDescr,
};
extern constinit const MxFilter kv_asink_abuffersink_old = {
    .name = "abuffersink_old",
    .priv_size = sizeof(kv::OldSinkContext),
    .init = kv::old_init,
    .uninit = kv::old_uninit,
    .inputs = kOldAudioIn,
    .outputs = nullptr,
    .description = kAudioDescr,
};

namespace kv {
namespace {

// Identity is the address of the descriptor, not its name. A null context gives false, which
// spares the callers a null check of their own.
bool is_new_sink(const MxFilterContext *ctx)
{
    return ctx && (ctx->filter == &kv_vsink_buffersink || ctx->filter == &kv_asink_abuffersink);
}

bool is_old_sink(const MxFilterContext *ctx)
{
    return ctx && (ctx->filter == &kv_vsink_buffersink_old || ctx->filter == &kv_asink_abuffersink_old);
}

// Call this only after is_new_sink() or is_old_sink() has accepted ctx, because whatever is not a
// new sink is read as an OldSinkContext.
MxFifoBuffer *queue_of(MxFilterContext *ctx)
{
    return is_new_sink(ctx) ? static_cast<SinkContext *>(ctx->priv)->fifo
                            : static_cast<OldSinkContext *>(ctx->priv)->fifo;
}

} // namespace
} // namespace kv

extern "C" {

MxBufferSinkParams *mx_buffersink_params_alloc(void)
{
    // Static because the returned struct keeps a pointer to it. The list is not part of the
    // allocation, so freeing the struct leaves it alone.
    static constexpr int kEmpty[] = {-1};
    auto *p = static_cast<MxBufferSinkParams *>(mx_mallocz(sizeof(MxBufferSinkParams)));
    if (p)
        p->pixel_fmts = kEmpty;
    return p;
}

MxABufferSinkParams *mx_abuffersink_params_alloc(void)
{
    static constexpr int kEmpty[] = {-1};
    static constexpr int64_t kEmpty64[] = {-1};
    auto *p = static_cast<MxABufferSinkParams *>(mx_mallocz(sizeof(MxABufferSinkParams)));
    if (p) {
        p->sample_fmts = kEmpty;
        p->channel_layouts = kEmpty64;
    }
    return p;
}

// Serves from the queue first and pulls only when it is empty. A pull returns no buffer directly:
// the request runs the graph, whose last step is the sink's pad callback, and that fills the same
// queue.
int mx_buffersink_get_buffer_ref(MxFilterContext *ctx, MxBufferRef **ref, int flags)
{
    if (!ref)
        return MXERROR(EINVAL);
    *ref = nullptr;
    if (!kv::is_new_sink(ctx) || !ctx->inputs[0])
        return MXERROR(EINVAL);
    MxFifoBuffer *fifo = kv::queue_of(ctx);
    if (!kv_ref_queue_count(fifo)) {
        if (flags & MX_BUFFERSINK_FLAG_NO_REQUEST)
            return MXERROR(EAGAIN);
        if (int ret = kv_request_frame(ctx->inputs[0]); ret < 0)
            return ret;
    }
    // A request can succeed without delivering, for instance when queue_current() had to drop the
    // buffer, so the queue is counted again.
    if (!kv_ref_queue_count(fifo))
        return MXERROR(EINVAL);
    *ref = (flags & MX_BUFFERSINK_FLAG_PEEK) ? kv_ref_queue_peek(fifo) : kv_ref_queue_pop(fifo);
    return 0;
}

int mx_buffersink_poll_frame(MxFilterContext *ctx)
{
    // Both kinds of sink are accepted here, whereas the read functions take one kind each.
    if (!(kv::is_new_sink(ctx) || kv::is_old_sink(ctx)) || !ctx->inputs[0])
        return MXERROR(EINVAL);
    return kv_ref_queue_count(kv::queue_of(ctx)) + kv_poll_frame(ctx->inputs[0]);
}

// Looks at the first input whatever the filter is; 0/0 stands for a context without a linked
// input.
MxRational mx_buffersink_get_frame_rate(MxFilterContext *ctx)
{
    if (!ctx || !ctx->nb_inputs || !ctx->inputs[0])
        return MxRational{0, 0};
    return ctx->inputs[0]->frame_rate;
}

int mx_buffersink_read(MxFilterContext *ctx, MxBufferRef **ref)
{
    if (!kv::is_old_sink(ctx) || !ctx->inputs[0])
        return MXERROR(EINVAL);
    MxFifoBuffer *fifo = kv::queue_of(ctx);
    if (!ref) {
        // Asking with a null ref consumes nothing: the queue is counted first, and the link is
        // polled only when it is empty. Samples already moved into audio_fifo are not part of the
        // count.
        const int n = kv_ref_queue_count(fifo);
        return n ? n : kv_poll_frame(ctx->inputs[0]);
    }
    *ref = nullptr;
    if (!kv_ref_queue_count(fifo))
        if (int ret = kv_request_frame(ctx->inputs[0]); ret < 0)
            return ret;
    if (!kv_ref_queue_count(fifo))
        return MXERROR(EINVAL);
    *ref = kv_ref_queue_pop(fifo);
    return 0;
}

// Collects whole buffers in audio_fifo until a block can be cut. For blocks of 1024 from buffers
// of 1152 samples, with one tick per sample, the first buffer (pts 0) gives a block at 0 and
// leaves 128 samples. The second (pts 1152) sets next_pts to 1152 - 128 = 1024, which is the
// timestamp of the second block, and 256 samples remain.
int mx_buffersink_read_samples(MxFilterContext *ctx, MxBufferRef **ref, int nb_samples)
{
    if (!ref || nb_samples <= 0 || ctx->filter != &kv_asink_abuffersink_old || !ctx->inputs[0])
        return MXERROR(EINVAL);
    *ref = nullptr;
    auto *c = static_cast<kv::OldSinkContext *>(ctx->priv);
    MxFilterLink *link = ctx->inputs[0];
    // The rate becomes the denominator of an int rational below, so it has to be positive and fit
    // an int.
    if (link->sample_rate <= 0 || link->sample_rate > INT32_MAX)
        return MXERROR(EINVAL);
    const MxRational sample_tb{1, static_cast<int>(link->sample_rate)};
    if (!c->audio_fifo) {
        const int channels = mx_get_channel_layout_nb_channels(link->channel_layout);
        if (!(c->audio_fifo = mx_audio_fifo_alloc(link->format, channels, nb_samples)))
            return MXERROR(ENOMEM);
    }
    for (;;) {
        if (mx_audio_fifo_size(c->audio_fifo) >= nb_samples)
            return kv::produce_block(ctx, ref, nb_samples);
        MxBufferRef *buf = nullptr;
        const int ret = mx_buffersink_read(ctx, &buf);
        // At the end of the stream the remainder goes out as one short block. Once the FIFO is
        // empty, the end code itself is returned.
        if (ret == MXERROR_EOF && mx_audio_fifo_size(c->audio_fifo))
            return kv::produce_block(ctx, ref, mx_audio_fifo_size(c->audio_fifo));
        if (ret < 0)
            return ret;
        // The timestamp belongs to the first sample of buf, which lands behind those still
        // waiting, so their duration is subtracted; this has to happen before the write changes
        // the FIFO size. Without a timestamp next_pts just runs on from the last block.
        if (buf->pts != MX_NOPTS_VALUE)
            c->next_pts = buf->pts - mx_rescale_q(mx_audio_fifo_size(c->audio_fifo), sample_tb, link->time_base);
        const int written = mx_audio_fifo_write(c->audio_fifo, reinterpret_cast<void **>(buf->extended_data),
                                                buf->audio->nb_samples);
        // The samples have been copied by now, so the reference is released before the result is
        // examined and the error path has nothing left to free.
        mxfilter_unref_buffer(buf);
        if (written < 0)
            return written;
    }
}

} // extern "C"
