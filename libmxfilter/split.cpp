// "split" and "asplit": one input passed on to N outputs. Every output gets
// a reference without write permission, so none may change what the others
// see.

#include <climits>
#include <cstdlib>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

constexpr long kMaxOutputs = 1024;

// Serves both filters: the output pads are created here, and their type is copied from the input
// pad. Without arguments there are two outputs.
int init(MxFilterContext *ctx, const char *args, void *)
{
    long n = 2;
    // Base 0 also takes hexadecimal and octal, so "0x10" gives 16. Text that does not begin with a
    // number gives 0 and is refused below.
    if (args)
        n = std::strtol(args, nullptr, 0);
    // Each output is a pad and a link: a count from a description is bounded.
    if (n <= 0 || n > kMaxOutputs) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid number of outputs specified: %d.\n",
               static_cast<int>(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n));
        return MXERROR(EINVAL);
    }
    for (long i = 0; i < n; i++) {
        MxFilterPad pad = {};
        pad.type = ctx->input_pads[0].type;
        if (!(pad.name = mx_asprintf("output%ld", i)))
            return MXERROR(ENOMEM);
        if (int ret = kv_insert_outpad(ctx, static_cast<unsigned>(i), &pad); ret < 0) {
            // The name passes to the pad only when the insertion succeeds, after which uninit
            // releases it; until then it must be freed here.
            mx_free(const_cast<char *>(pad.name));
            return ret;
        }
    }
    return 0;
}

// Frees the names that init allocated, which is why the const of the pad field is cast away.
void uninit(MxFilterContext *ctx)
{
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        mx_freep(const_cast<char **>(&ctx->output_pads[i].name));
}

// The incoming reference is not released here, since the slices still belong to it; end_frame does
// that.
void start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    MxFilterContext *ctx = link->dst;
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        if (MxBufferRef *out = mxfilter_ref_buffer(ref, ~MX_PERM_WRITE))
            kv_start_frame(ctx->outputs[i], out);
}

void draw_slice(MxFilterLink *link, int y, int h, int slice_dir)
{
    MxFilterContext *ctx = link->dst;
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        kv_draw_slice(ctx->outputs[i], y, h, slice_dir);
}

void end_frame(MxFilterLink *link)
{
    MxFilterContext *ctx = link->dst;
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        kv_end_frame(ctx->outputs[i]);
    // Released after the outputs have ended; each of them was handed a reference of its own.
    mxfilter_unref_bufferp(&link->cur_buf);
}

// Audio arrives in a single call, so the input reference is released here and cur_buf is cleared
// to leave no pointer to it.
void filter_samples(MxFilterLink *link, MxBufferRef *ref)
{
    MxFilterContext *ctx = link->dst;
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        if (MxBufferRef *out = mxfilter_ref_buffer(ref, ~MX_PERM_WRITE))
            kv_filter_samples(ctx->outputs[i], out);
    mxfilter_unref_buffer(ref);
    link->cur_buf = nullptr;
}

constexpr MxFilterPad kVideoIn[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = end_frame,
     .draw_slice = draw_slice},
    {},
};

constexpr MxFilterPad kAudioIn[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .filter_samples = filter_samples},
    {},
};

} // namespace

// There is no static output table because init adds the pads.
extern constinit const MxFilter kv_vf_split = {
    .name = "split",
    .init = init,
    .uninit = uninit,
    .inputs = kVideoIn,
    .outputs = nullptr,
    .description = "Pass on the input video to N outputs.",
};

extern constinit const MxFilter kv_af_asplit = {
    .name = "asplit",
    .init = init,
    .uninit = uninit,
    .inputs = kAudioIn,
    .outputs = nullptr,
    .description = "Pass on the audio input to N audio outputs.",
};
