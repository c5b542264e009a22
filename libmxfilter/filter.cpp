// Filter instances, pads and links; link configuration; the push and pull
// paths with their permission-driven copies; runtime commands.

#include "libmxfilter/filter_internal.h"

#include <algorithm>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/channel_layout.h"

namespace kv {
namespace {

// An instance opened without a name is logged under the name of its filter description instead.
const char *filter_item_name(void *obj)
{
    const auto *ctx = static_cast<const MxFilterContext *>(obj);
    return ctx->name ? ctx->name : ctx->filter->name;
}

constexpr MxClass kFilterClass = {
    .class_name = "MxFilter",
    .item_name = filter_item_name,
    .options = nullptr,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = 0,
    .parent_context_field = 0,
    .child_next = nullptr,
    .child_class_next = nullptr,
    .category = MX_CLASS_CATEGORY_FILTER,
    .get_category = nullptr,
};

// Counts the entries before the terminating one, whose name is null. An array of two named pads
// and a terminator gives 2, and a null array gives 0.
unsigned pad_count(const MxFilterPad *pads)
{
    unsigned n = 0;
    if (pads)
        while (pads[n].name)
            n++;
    return n;
}

// Copies the n pads of a description and a zeroed link array of the same size.
bool copy_pads(const MxFilterPad *pads, unsigned n, MxFilterPad **out_pads, MxFilterLink ***out_links)
{
    // With no pads both outputs stay as the caller had them, which is null for a freshly zeroed
    // instance, and that counts as success.
    if (!n)
        return true;
    *out_pads = static_cast<MxFilterPad *>(mx_memdup(pads, n * sizeof(MxFilterPad)));
    *out_links = static_cast<MxFilterLink **>(mx_calloc(n, sizeof(MxFilterLink *)));
    // Both results are already stored in the caller's fields, so if one of the two allocations
    // failed, the caller still has the other to free.
    return *out_pads && *out_links;
}

// Frees the whole chain starting at cmd. To free a single entry, detach it by clearing its next
// pointer first, as kv_start_frame() does.
void free_commands(MxFilterCommand *cmd)
{
    while (cmd) {
        // The successor is read before the entry that holds it is freed.
        MxFilterCommand *next = cmd->next;
        mx_free(cmd->command);
        mx_free(cmd->arg);
        mx_free(cmd);
        cmd = next;
    }
}

// Grows one side of an instance by a pad at index; links of the moved pads
// are re-pointed at their pads' new addresses.
int insert_pad(unsigned index, unsigned *count, MxFilterPad **pads, MxFilterLink ***links, const MxFilterPad *newpad,
               bool input)
{
    // An index past the end means append: with 2 pads, index 5 becomes 2.
    index = std::min(index, *count);
    auto *np = static_cast<MxFilterPad *>(mx_realloc_f(*pads, *count + 1, sizeof(MxFilterPad)));
    if (!np)
        return MXERROR(ENOMEM);
    *pads = np;
    auto *nl = static_cast<MxFilterLink **>(mx_realloc_f(*links, *count + 1, sizeof(MxFilterLink *)));
    if (!nl)
        return MXERROR(ENOMEM);
    *links = nl;
    // Opens a gap at index, moving pads and link slots alike so that slot i keeps describing pad
    // i. With 2 pads and index 1, one element moves from 1 to 2. The regions overlap, hence
    // memmove.
    std::memmove(np + index + 1, np + index, (*count - index) * sizeof(MxFilterPad));
    std::memmove(nl + index + 1, nl + index, (*count - index) * sizeof(MxFilterLink *));
    np[index] = *newpad;
    // After the move this slot still holds the pointer that now also sits one place further on, so
    // it is cleared: the new pad starts unconnected.
    nl[index] = nullptr;
    (*count)++;
    // The realloc may have moved every pad, so every link is re-pointed.
    for (unsigned i = 0; i < *count; i++) {
        if (!nl[i])
            continue;
        // A link has one pad pointer per end. On the input side of an instance its links point
        // here through dstpad, on the output side through srcpad.
        if (input)
            nl[i]->dstpad = &np[i];
        else
            nl[i]->srcpad = &np[i];
    }
    return 0;
}

// Recovers a pad's position from its address. This holds as long as pad points into that very
// array, which is why insert_pad() re-points the links whenever the array moves.
unsigned pad_index(const MxFilterPad *pads, const MxFilterPad *pad)
{
    return static_cast<unsigned>(pad - pads);
}

// A picture whose start could not be delivered (an allocation failed) gets
// neither slices nor an end.
bool frame_dropped(const MxFilterLink *link)
{
    return link->frame_dropped != 0;
}

} // namespace
} // namespace kv

extern "C" {

const MxClass *mxfilter_get_class(void)
{
    return &kv::kFilterClass;
}

// Allocates an instance and gives it private copies of the description's pads, so that pads can
// later be inserted into it without changing the shared description. The filter's own init does
// not run here; mxfilter_init_filter() calls it separately. On failure *pctx is null.
int mxfilter_open(MxFilterContext **pctx, const MxFilter *filter, const char *inst_name)
{
    if (!pctx)
        return MXERROR(EINVAL);
    *pctx = nullptr;
    if (!filter)
        return MXERROR(EINVAL);
    // The zeroed memory matters: the cleanup below frees members whose allocation was perhaps not
    // reached, and those must read as null.
    auto *ctx = static_cast<MxFilterContext *>(mx_mallocz(sizeof(MxFilterContext)));
    if (!ctx)
        return MXERROR(ENOMEM);
    ctx->mx_class = &kv::kFilterClass;
    ctx->filter = filter;
    // The first failed allocation clears ok, and the steps after it are skipped until the common
    // cleanup.
    bool ok = true;
    if (inst_name)
        ok = (ctx->name = mx_strdup(inst_name)) != nullptr;
    // A filter without private data keeps a null priv.
    if (ok && filter->priv_size > 0)
        ok = (ctx->priv = mx_mallocz(static_cast<size_t>(filter->priv_size))) != nullptr;
    if (ok) {
        ctx->nb_inputs = kv::pad_count(filter->inputs);
        ok = kv::copy_pads(filter->inputs, ctx->nb_inputs, &ctx->input_pads, &ctx->inputs);
    }
    if (ok) {
        ctx->nb_outputs = kv::pad_count(filter->outputs);
        ok = kv::copy_pads(filter->outputs, ctx->nb_outputs, &ctx->output_pads, &ctx->outputs);
    }
    // The filter's uninit is not called on this path, as its init has not run yet.
    if (!ok) {
        mx_free(ctx->name);
        mx_free(ctx->priv);
        mx_free(ctx->input_pads);
        mx_free(ctx->inputs);
        mx_free(ctx->output_pads);
        mx_free(ctx->outputs);
        mx_free(ctx);
        return MXERROR(ENOMEM);
    }
    *pctx = ctx;
    return 0;
}

// A filter without an init callback counts as initialised successfully. Otherwise its result is
// returned unchanged, and the instance stays allocated even on an error.
int mxfilter_init_filter(MxFilterContext *ctx, const char *args, void *opaque)
{
    if (!ctx)
        return MXERROR(EINVAL);
    return ctx->filter->init ? ctx->filter->init(ctx, args, opaque) : 0;
}

// Releases the link and nulls the one slot passed in. The same link is also held in a slot of the
// filter at its other end, so the caller has to clear that one itself, as mxfilter_free() does.
void mxfilter_link_free(MxFilterLink **plink)
{
    if (!plink || !*plink)
        return;
    MxFilterLink *link = *plink;
    kv_link_unref_lists(link);
    // The link owns a copy in progress and the default output picture; the
    // reference in delivery belongs to whoever it was handed to.
    mxfilter_unref_bufferp(&link->src_buf);
    mxfilter_unref_bufferp(&link->out_buf);
    kv_free_pool(link->pool);
    mx_freep(plink);
}

void mxfilter_free(MxFilterContext *ctx)
{
    if (!ctx)
        return;
    // The callback runs first, while priv, pads and links are still there for it to use.
    if (ctx->filter->uninit)
        ctx->filter->uninit(ctx);
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        MxFilterLink *link = ctx->inputs[i];
        if (!link)
            continue;
        // The peer's slot is cleared before the link is freed, so that freeing the peer later does
        // not free the same link again. This lets the filters of a graph be freed in any order.
        // The index has to be computed now, as it is read from the link.
        if (link->src)
            link->src->outputs[kv::pad_index(link->src->output_pads, link->srcpad)] = nullptr;
        mxfilter_link_free(&ctx->inputs[i]);
    }
    // A link from the filter to itself was already removed from outputs by the loop above, so it
    // is not met twice.
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        MxFilterLink *link = ctx->outputs[i];
        if (!link)
            continue;
        if (link->dst)
            link->dst->inputs[kv::pad_index(link->dst->input_pads, link->dstpad)] = nullptr;
        mxfilter_link_free(&ctx->outputs[i]);
    }
    mx_free(ctx->name);
    mx_free(ctx->input_pads);
    mx_free(ctx->inputs);
    mx_free(ctx->output_pads);
    mx_free(ctx->outputs);
    mx_free(ctx->priv);
    // Commands whose time was not reached are still queued here and go with the instance.
    kv::free_commands(ctx->command_queue);
    mx_free(ctx);
}

// Adds an input pad at index, or at the end if index is larger than the pad count. The pad is
// copied, and the inputs behind it move up by one, so indices held elsewhere may shift.
int kv_insert_inpad(MxFilterContext *ctx, unsigned index, const MxFilterPad *pad)
{
    if (!ctx || !pad)
        return MXERROR(EINVAL);
    return kv::insert_pad(index, &ctx->nb_inputs, &ctx->input_pads, &ctx->inputs, pad, true);
}

int kv_insert_outpad(MxFilterContext *ctx, unsigned index, const MxFilterPad *pad)
{
    if (!ctx || !pad)
        return MXERROR(EINVAL);
    return kv::insert_pad(index, &ctx->nb_outputs, &ctx->output_pads, &ctx->outputs, pad, false);
}

// Connects two free pads of the same media type. A pad index out of range or a pad already in use
// gives -1, and differing types give MXERROR(EINVAL). Nothing is changed on either filter when it
// fails.
int mxfilter_link(MxFilterContext *src, unsigned srcpad, MxFilterContext *dst, unsigned dstpad)
{
    if (!src || !dst)
        return MXERROR(EINVAL);
    // The range tests come first, as the slots may be read only for valid indices.
    if (srcpad >= src->nb_outputs || dstpad >= dst->nb_inputs || src->outputs[srcpad] || dst->inputs[dstpad])
        return -1;
    const MxFilterPad &sp = src->output_pads[srcpad];
    const MxFilterPad &dp = dst->input_pads[dstpad];
    if (sp.type != dp.type) {
        const char *st = mx_get_media_type_string(sp.type);
        const char *dt = mx_get_media_type_string(dp.type);
        mx_log(src, MX_LOG_ERROR,
               "Media type mismatch between the '%s' filter output pad %d (%s) and the '%s' filter input pad %d (%s)\n",
               kv_filter_ctx_name(src), srcpad, st ? st : "?", kv_filter_ctx_name(dst), dstpad, dt ? dt : "?");
        return MXERROR(EINVAL);
    }
    auto *link = static_cast<MxFilterLink *>(mx_mallocz(sizeof(MxFilterLink)));
    if (!link)
        return MXERROR(ENOMEM);
    // One link object is stored in both filters, so whoever frees it has to clear both slots.
    src->outputs[srcpad] = dst->inputs[dstpad] = link;
    link->src = src;
    link->srcpad = &src->output_pads[srcpad];
    link->dst = dst;
    link->dstpad = &dst->input_pads[dstpad];
    link->type = sp.type;
    // From here on the fields whose starting value is not plain zero are set over the zeroed
    // memory.
    link->format = -1;
    link->current_pts = MX_NOPTS_VALUE;
    link->age_index = -1;
    return 0;
}

// Turns src -> dst into src -> filt -> dst. The existing link object is kept as the first half and
// now ends at filt, while a new link is made for the second half. The output index is checked by
// mxfilter_link().
int mxfilter_insert_filter(MxFilterLink *link, MxFilterContext *filt, unsigned filt_srcpad_idx,
                           unsigned filt_dstpad_idx)
{
    if (!link || !filt || filt_dstpad_idx >= filt->nb_inputs || filt->inputs[filt_dstpad_idx])
        return MXERROR(EINVAL);
    // Taken before link->dst and link->dstpad are overwritten, since it is derived from them.
    const unsigned dstpad_idx = kv::pad_index(link->dst->input_pads, link->dstpad);
    mx_log(link->dst, MX_LOG_INFO, "auto-inserting filter '%s' between the filter '%s' and the filter '%s'\n",
           kv_filter_ctx_name(filt), kv_filter_ctx_name(link->src),
           kv_filter_ctx_name(link->dst));

    // mxfilter_link() refuses an occupied input, so the slot is emptied first and restored if the
    // new link cannot be made.
    link->dst->inputs[dstpad_idx] = nullptr;
    if (int ret = mxfilter_link(filt, filt_srcpad_idx, link->dst, dstpad_idx); ret < 0) {
        link->dst->inputs[dstpad_idx] = link;
        return ret;
    }

    // The old link is altered after the new one exists, so a failure above leaves the graph as it
    // was.
    link->dst = filt;
    link->dstpad = &filt->input_pads[filt_dstpad_idx];
    filt->inputs[filt_dstpad_idx] = link;

    // What the old destination accepts is now asked of the new link.
    MxFilterLink *out = filt->outputs[filt_srcpad_idx];
    // Moving the list, instead of copying it, leaves the old link's out_formats free for what filt
    // itself accepts. The source's side of the old link is untouched.
    if (link->out_formats)
        kv_formats_changeref(&link->out_formats, &out->out_formats);
    if (link->out_samplerates)
        kv_formats_changeref(&link->out_samplerates, &out->out_samplerates);
    if (link->out_channel_layouts)
        kv_channel_layouts_changeref(&link->out_channel_layouts, &out->out_channel_layouts);
    return 0;
}

// Settles the properties of the input links by walking towards the sources first. A link's
// init_state is 0 before its turn, 1 while its upstream part is being configured and 2 when done.
// A filter without inputs returns 0 at once, which ends the recursion.
int mxfilter_config_links(MxFilterContext *filter)
{
    if (!filter)
        return MXERROR(EINVAL);
    for (unsigned i = 0; i < filter->nb_inputs; i++) {
        MxFilterLink *link = filter->inputs[i];
        if (!link)
            continue;
        // The first input of the upstream filter supplies the defaults below. It is null for a
        // source, which therefore has to set its essential values itself.
        MxFilterLink *inlink = link->src->nb_inputs ? link->src->inputs[0] : nullptr;
        link->current_pts = MX_NOPTS_VALUE;

        // A link reached a second time through another branch is not configured again, though its
        // current_pts was reset just above.
        if (link->init_state == 2)
            continue;
        if (link->init_state == 1) {
            // A request on a loop would walk round it forever.
            mx_log(filter, MX_LOG_ERROR, "circular filter chain detected\n");
            return MXERROR(EINVAL);
        }
        // Set before the recursion, so that a loop leading back to this link is recognised by the
        // test above.
        link->init_state = 1;
        // Has to precede the rest: the callback and the defaults read inlink, which is complete
        // only after this call.
        if (int ret = mxfilter_config_links(link->src); ret < 0)
            return ret;

        if (link->srcpad->config_props) {
            if (int ret = link->srcpad->config_props(link); ret < 0) {
                mx_log(link->src, MX_LOG_ERROR, "Failed to configure output pad on %s\n",
                       kv_filter_ctx_name(link->src));
                return ret;
            }
        } else if (link->src->nb_inputs != 1) {
            mx_log(link->src, MX_LOG_ERROR,
                   "Source filters and filters with more than one input must set config_props() callbacks on all "
                   "outputs\n");
            return MXERROR(EINVAL);
        }

        if (link->type == MXMEDIA_TYPE_VIDEO) {
            // Defaults fill just what the callback left unset, and 0/0 means unset for a rational.
            // A source that sets no time base gets 1/1000000, so one tick is a microsecond.
            if (!link->time_base.num && !link->time_base.den)
                link->time_base = inlink ? inlink->time_base : MxRational{1, 1000000};
            if (!link->sample_aspect_ratio.num && !link->sample_aspect_ratio.den)
                link->sample_aspect_ratio = inlink ? inlink->sample_aspect_ratio : MxRational{1, 1};
            if (inlink) {
                if (!link->frame_rate.num && !link->frame_rate.den)
                    link->frame_rate = inlink->frame_rate;
                if (!link->w)
                    link->w = inlink->w;
                if (!link->h)
                    link->h = inlink->h;
            } else if (!link->w || !link->h) {
                mx_log(link->src, MX_LOG_ERROR, "Video source filters must set their output link's width and height\n");
                return MXERROR(EINVAL);
            }
        } else if (link->type == MXMEDIA_TYPE_AUDIO) {
            if (inlink) {
                if (!link->sample_rate)
                    link->sample_rate = inlink->sample_rate;
                if (!link->time_base.num && !link->time_base.den)
                    link->time_base = inlink->time_base;
            } else if (!link->sample_rate) {
                mx_log(link->src, MX_LOG_ERROR, "Audio source filters must set their output link's sample_rate\n");
                return MXERROR(EINVAL);
            }
            // Reached when neither the callback nor the input gave a time base. One tick is then
            // one sample, for example 1/48000 at 48000 Hz. The upper limit keeps the rate within
            // the int denominator.
            if (!link->time_base.num && !link->time_base.den && link->sample_rate > 0 &&
                link->sample_rate <= INT32_MAX)
                link->time_base = MxRational{1, static_cast<int>(link->sample_rate)};
        }

        // The receiving pad is called last, so it sees the finished size, rate and time base and
        // can still reject them.
        if (link->dstpad->config_props) {
            if (int ret = link->dstpad->config_props(link); ret < 0) {
                mx_log(link->dst, MX_LOG_ERROR, "Failed to configure input pad on %s\n",
                       kv_filter_ctx_name(link->dst));
                return ret;
            }
        }
        link->init_state = 2;
    }
    return 0;
}

int mxfilter_process_command(MxFilterContext *ctx, const char *cmd, const char *arg, char *res, int res_len,
                             int flags)
{
    if (!ctx || !cmd)
        return MXERROR(EINVAL);
    // Answered for every filter before its own handler is asked. The reply is appended to res, so
    // res must already hold a terminated string.
    if (!std::strcmp(cmd, "ping")) {
        if (res && res_len > 0)
            mx_strlcatf(res, static_cast<size_t>(res_len), "pong from:%s %s\n", ctx->filter->name,
                        ctx->name ? ctx->name : "");
        return 0;
    }
    if (ctx->filter->process_command)
        return ctx->filter->process_command(ctx, cmd, arg, res, res_len, flags);
    // Tells a filter that takes no commands apart from one whose handler failed.
    return MXERROR(ENOSYS);
}

/* ---- Pull ---------------------------------------------------------------- */

int kv_request_frame(MxFilterLink *link)
{
    // Goes upstream along first inputs until an output pad has a request callback, which then
    // decides the result. A filter without inputs or callback ends the walk with -1.
    while (link) {
        if (link->srcpad->request_frame)
            return link->srcpad->request_frame(link);
        link = link->src->nb_inputs ? link->src->inputs[0] : nullptr;
    }
    return -1;
}

// Reports what the scarcest input can deliver: inputs answering 3 and 5 give 3, and a negative
// answer wins as well. An unconnected input gives -1.
int kv_poll_frame(MxFilterLink *link)
{
    if (!link)
        return -1;
    if (link->srcpad->poll_frame)
        return link->srcpad->poll_frame(link);
    // The largest int is the neutral start for a minimum, and is returned unchanged for a filter
    // that has neither inputs nor a poll callback.
    int min = 2147483647;
    for (unsigned i = 0; i < link->src->nb_inputs; i++) {
        if (!link->src->inputs[i])
            return -1;
        const int val = kv_poll_frame(link->src->inputs[i]);
        min = std::min(min, val);
    }
    return min;
}

/* ---- Push ---------------------------------------------------------------- */

void kv_start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    if (!link || !ref)
        return;
    const MxFilterPad *dst = link->dstpad;
    link->frame_dropped = 0;
    // A copy left over from a picture that never ended.
    mxfilter_unref_bufferp(&link->src_buf);
    // The destination states which permissions it needs and which it refuses. If the reference
    // does not fit, a fresh picture is delivered in its place; its lines are filled slice by slice
    // in kv_draw_slice().
    if (kv_ref_needs_copy(ref, dst->min_perms, dst->rej_perms)) {
        mx_log(link->dst, MX_LOG_DEBUG, "frame copy needed (have perms %x, need %x, reject %x)\n",
               static_cast<unsigned>(kv_ref_effective_perms(ref)), static_cast<unsigned>(dst->min_perms),
               static_cast<unsigned>(dst->rej_perms));
        MxBufferRef *copy = kv_get_video_buffer(link, dst->min_perms, link->w, link->h);
        if (!copy) {
            mx_log(link->dst, MX_LOG_ERROR, "Cannot allocate a picture to copy the frame into; frame dropped\n");
            mxfilter_unref_buffer(ref);
            link->cur_buf = nullptr;
            // Makes the following kv_draw_slice() calls return at once; kv_end_frame() clears the
            // flag again.
            link->frame_dropped = 1;
            return;
        }
        // The original is kept as the source of the slice copies until kv_end_frame() releases it.
        link->src_buf = ref;
        link->cur_buf = copy;
        mxfilter_copy_buffer_ref_props(copy, ref);
        // A received picture larger than the link is cut to the copy's size.
        copy->video->w = std::min(copy->video->w, copy->buf->w);
        copy->video->h = std::min(copy->video->h, copy->buf->h);
        // The palette is not made of picture lines, so it is copied whole here, ahead of the
        // slices.
        const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(link->format);
        if (desc && (desc->flags & MX_PIX_FMT_FLAG_PAL) && copy->data[1] && ref->data[1])
            std::memcpy(copy->data[1], ref->data[1], 1024);
    } else {
        link->cur_buf = ref;
    }

    MxFilterContext *dctx = link->dst;
    // Runs the commands that are due before the filter sees the picture, so they already apply to
    // it. With pts 50 and time base 1/25 the picture is at 2.0 s: a command for 2.0 runs, one for
    // 2.5 waits. The loop stops at the first command not yet due, so the queue must be sorted by
    // time.
    while (MxFilterCommand *cmd = dctx->command_queue) {
        if (!(cmd->time <= static_cast<double>(link->cur_buf->pts) * mx_q2d(link->time_base)))
            break;
        mx_log(dctx, MX_LOG_DEBUG, "Processing command time:%f command:%s arg:%s\n", cmd->time, cmd->command,
               cmd->arg);
        // The result is ignored, so a command that fails is removed from the queue like one that
        // succeeded.
        mxfilter_process_command(dctx, cmd->command, cmd->arg, nullptr, 0, cmd->flags);
        dctx->command_queue = cmd->next;
        cmd->next = nullptr;
        kv::free_commands(cmd);
    }

    MxBufferRef *cur = link->cur_buf;
    // Saved now because start_frame may give the reference away, after which cur must not be read.
    const int64_t pts = cur->pts;
    if (dst->start_frame) {
        dst->start_frame(link, cur);
    } else if (dctx->nb_outputs && dctx->outputs[0]) {
        // Default handling: a new picture for the filter to draw its output into.
        MxFilterLink *out = dctx->outputs[0];
        MxBufferRef *pic = kv_get_video_buffer(out, MX_PERM_WRITE, out->w, out->h);
        if (pic) {
            mxfilter_copy_buffer_ref_props(pic, cur);
            // The copied properties carry the input's size, whereas the new picture has the size
            // of the output link.
            pic->video->w = out->w;
            pic->video->h = out->h;
            // Two references to one picture: pic stays in out_buf for drawing, fwd belongs to the
            // next link. Each is released on its own.
            MxBufferRef *fwd = mxfilter_ref_buffer(pic, ~0);
            if (fwd) {
                out->out_buf = pic;
                kv_start_frame(out, fwd);
            } else {
                mxfilter_unref_buffer(pic);
            }
        }
        // Flags the output link, so the slices and the end forwarded to it are swallowed there.
        if (!out->out_buf) {
            mx_log(dctx, MX_LOG_ERROR, "Cannot allocate the output picture; frame dropped\n");
            out->cur_buf = nullptr;
            out->frame_dropped = 1;
        }
    }
    kv_update_link_current_pts(link, pts);
}

void kv_draw_slice(MxFilterLink *link, int y, int h, int slice_dir)
{
    if (!link || kv::frame_dropped(link))
        return;
    // src_buf is set only when the picture is being copied. The lines are copied before the
    // callback below, which may read them straight away.
    if (MxBufferRef *src = link->src_buf, *dst = link->cur_buf; src && dst) {
        const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(link->format);
        const int vsub = desc ? desc->log2_chroma_h : 0;
        // Never beyond either picture: the received one may be smaller than the link says.
        const int pic_w = std::min(dst->video->w, src->video ? src->video->w : dst->video->w);
        const int pic_h = std::min(dst->video->h, src->video ? src->video->h : dst->video->h);
        const int y0 = std::max(y, 0), y1 = std::min(y + h, pic_h);
        // Planes 1 and 2 may have fewer lines than the picture; planes 0 and 3 are taken at full
        // height. An empty range after clipping skips the loop.
        for (int i = 0; i < 4 && y0 < y1; i++) {
            if (!src->data[i] || !dst->data[i])
                continue;
            const int planew = mx_image_get_linesize(link->format, pic_w, i);
            if (planew <= 0)
                continue;
            const int sub = (i == 1 || i == 2) ? vsub : 0;
            // Lines of a subsampled plane that cover luma lines y0..y1-1.
            const int first = y0 >> sub, end = -((-y1) >> sub);
            for (int j = first; j < end; j++)
                std::memcpy(dst->data[i] + static_cast<ptrdiff_t>(j) * dst->linesize[i],
                            src->data[i] + static_cast<ptrdiff_t>(j) * src->linesize[i], static_cast<size_t>(planew));
        }
    }
    if (link->dstpad->draw_slice)
        link->dstpad->draw_slice(link, y, h, slice_dir);
    else if (link->dst->nb_outputs && link->dst->outputs[0])
        kv_draw_slice(link->dst->outputs[0], y, h, slice_dir);
}

void kv_end_frame(MxFilterLink *link)
{
    if (!link)
        return;
    // The picture was not delivered, so the filter gets no end for it. Clearing the flag readies
    // the link for the next one.
    if (kv::frame_dropped(link)) {
        link->frame_dropped = 0;
        return;
    }
    if (link->dstpad->end_frame) {
        link->dstpad->end_frame(link);
    } else {
        // Default handling, the counterpart of kv_start_frame(): drop the input picture and the
        // drawing reference, then end the output link, which still holds the forwarded reference.
        mxfilter_unref_bufferp(&link->cur_buf);
        if (link->dst->nb_outputs && link->dst->outputs[0]) {
            MxFilterLink *out = link->dst->outputs[0];
            mxfilter_unref_bufferp(&out->out_buf);
            kv_end_frame(out);
        }
    }
    // Released after the callback, when no more slices of this picture can need copying.
    mxfilter_unref_bufferp(&link->src_buf);
}

// Delivers a block of samples and gives up ref to the receiver. Unlike pictures, a block arrives
// in one call, so a needed copy is complete before the filter is called and the original can be
// released at once.
void kv_filter_samples(MxFilterLink *link, MxBufferRef *ref)
{
    if (!link || !ref)
        return;
    const MxFilterPad *dst = link->dstpad;
    if (kv_ref_needs_copy(ref, dst->min_perms, dst->rej_perms)) {
        mx_log(link->dst, MX_LOG_DEBUG, "Copying audio data in mxfilter (have perms %x, need %x, reject %x)\n",
               static_cast<unsigned>(ref->perms), static_cast<unsigned>(dst->min_perms),
               static_cast<unsigned>(dst->rej_perms));
        const int nb_samples = ref->audio ? ref->audio->nb_samples : 0;
        MxBufferRef *copy = kv_default_get_audio_buffer(link, dst->min_perms, nb_samples);
        if (!copy) {
            mx_log(link->dst, MX_LOG_ERROR, "Cannot allocate a buffer to copy the samples into; block dropped\n");
            mxfilter_unref_buffer(ref);
            return;
        }
        // The timestamp and sample rate are carried over by hand, as the new buffer knows nothing
        // of the block it replaces.
        copy->pts = ref->pts;
        if (ref->audio)
            copy->audio->sample_rate = ref->audio->sample_rate;
        const int channels = mx_get_channel_layout_nb_channels(link->channel_layout);
        mx_samples_copy(copy->extended_data, ref->extended_data, 0, 0, nb_samples, channels, link->format);
        mxfilter_unref_buffer(ref);
        ref = copy;
    }
    link->cur_buf = ref;
    // Read before the hand-over, as the receiver may release the reference.
    const int64_t pts = ref->pts;
    // Without a callback the block passes on to the first output, where the permissions of the
    // next pad are checked anew. At the end of a chain it is released.
    if (dst->filter_samples)
        dst->filter_samples(link, ref);
    else if (link->dst->nb_outputs && link->dst->outputs[0])
        kv_filter_samples(link->dst->outputs[0], ref);
    else
        mxfilter_unref_bufferp(&link->cur_buf);
    kv_update_link_current_pts(link, pts);
}

/* ---- Pass-through helpers ------------------------------------------------ */

MxBufferRef *kv_null_get_video_buffer(MxFilterLink *link, int perms, int w, int h)
{
    MxFilterContext *ctx = link->dst;
    if (ctx->nb_outputs && ctx->outputs[0])
        return kv_get_video_buffer(ctx->outputs[0], perms, w, h);
    return kv_default_get_video_buffer(link, perms, w, h);
}

void kv_null_start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    MxFilterContext *ctx = link->dst;
    if (ctx->nb_outputs && ctx->outputs[0])
        kv_start_frame(ctx->outputs[0], ref);
    else
        mxfilter_unref_bufferp(&link->cur_buf);
}

void kv_null_draw_slice(MxFilterLink *link, int y, int h, int slice_dir)
{
    MxFilterContext *ctx = link->dst;
    if (ctx->nb_outputs && ctx->outputs[0])
        kv_draw_slice(ctx->outputs[0], y, h, slice_dir);
}

void kv_null_end_frame(MxFilterLink *link)
{
    MxFilterContext *ctx = link->dst;
    // The reference moved on: whoever it reached releases it.
    link->cur_buf = nullptr;
    if (ctx->nb_outputs && ctx->outputs[0])
        kv_end_frame(ctx->outputs[0]);
}

MxBufferRef *kv_null_get_audio_buffer(MxFilterLink *link, int perms, int nb_samples)
{
    MxFilterContext *ctx = link->dst;
    if (ctx->nb_outputs && ctx->outputs[0])
        return kv_get_audio_buffer_link(ctx->outputs[0], perms, nb_samples);
    return kv_default_get_audio_buffer(link, perms, nb_samples);
}

void kv_null_filter_samples(MxFilterLink *link, MxBufferRef *ref)
{
    MxFilterContext *ctx = link->dst;
    // Cleared first because ref is handed on or released below, and the link must not keep a
    // pointer to it.
    link->cur_buf = nullptr;
    if (ctx->nb_outputs && ctx->outputs[0])
        kv_filter_samples(ctx->outputs[0], ref);
    else
        mxfilter_unref_buffer(ref);
}

} // extern "C"
