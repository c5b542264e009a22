// "setpts": rewrite every picture's timestamp with an expression.

#include <cmath>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/mathematics.h"

namespace {

// Gives each video frame a new timestamp computed from an expression. init parses the text once,
// config_input supplies the time base, and start_frame evaluates the expression for each frame
// against a variable table in the private context, which also carries state from one frame to the
// next. The frame goes on as a new reference with the new timestamp, and end_frame drops the
// received one.
constexpr const char *kVarNames[] = {"INTERLACED", "N", "POS", "PREV_INPTS", "PREV_OUTPTS", "PTS", "STARTPTS", "TB",
                                     nullptr};
// These index var_values and must follow the order of kVarNames, since the evaluator pairs names
// and values by position.
enum { VAR_INTERLACED, VAR_N, VAR_POS, VAR_PREV_INPTS, VAR_PREV_OUTPTS, VAR_PTS, VAR_STARTPTS, VAR_TB, VAR_NB };

struct SetPtsContext {
    MxExpr *expr;
    double var_values[VAR_NB];
};

// A missing timestamp becomes NAN, so arithmetic on it yields NAN and start_frame turns that back
// into no timestamp.
double ts_value(int64_t ts)
{
    return ts == MX_NOPTS_VALUE ? NAN : static_cast<double>(ts);
}

int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<SetPtsContext *>(ctx->priv);
    const char *text = args ? args : "PTS";
    if (int ret = mx_expr_parse(&c->expr, text, kVarNames, nullptr, nullptr, nullptr, nullptr, 0, ctx); ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error while parsing expression '%s'\n", text);
        return ret;
    }
    c->var_values[VAR_N] = 0;
    // NAN in STARTPTS means that no timestamp has been seen yet; start_frame tests for it.
    c->var_values[VAR_PREV_INPTS] = c->var_values[VAR_PREV_OUTPTS] = c->var_values[VAR_STARTPTS] = NAN;
    return 0;
}

void uninit(MxFilterContext *ctx)
{
    auto *c = static_cast<SetPtsContext *>(ctx->priv);
    mx_expr_free(c->expr);
    c->expr = nullptr;
}

int config_input(MxFilterLink *link)
{
    auto *c = static_cast<SetPtsContext *>(link->dst->priv);
    c->var_values[VAR_TB] = mx_q2d(link->time_base);
    mx_log(link->dst, MX_LOG_INFO, "TB:%f\n", c->var_values[VAR_TB]);
    return 0;
}

void start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    auto *c = static_cast<SetPtsContext *>(link->dst->priv);
    // The received reference stays the link's until the end of the frame:
    // a copy in progress upstream still writes its slices into it.
    MxBufferRef *out = mxfilter_ref_buffer(ref, ~0);
    if (!out)
        return;
    // With input timestamps none, 100, 140, STARTPTS is NAN for the first frame and 100 from then
    // on, so "PTS-STARTPTS" gives none, 0, 40.
    if (std::isnan(c->var_values[VAR_STARTPTS]))
        c->var_values[VAR_STARTPTS] = ts_value(out->pts);
    c->var_values[VAR_PTS] = ts_value(out->pts);
    c->var_values[VAR_INTERLACED] = out->video ? out->video->interlaced : 0;
    c->var_values[VAR_POS] = out->pos == -1 ? NAN : static_cast<double>(out->pos);
    const double d = mx_expr_eval(c->expr, c->var_values, nullptr);
    // Beyond 64 bits the result has no timestamp either.
    const bool valid = !std::isnan(d) && d > -9.2e18 && d < 9.2e18;
    const int64_t in_pts = out->pts;
    // The range test must come before the cast, which is undefined for NAN or values outside 64
    // bits. The cast drops the fraction: 2.7 becomes 2.
    out->pts = valid ? static_cast<int64_t>(d) : MX_NOPTS_VALUE;
    // Counted after the evaluation, so the first frame sees N as 0.
    c->var_values[VAR_N] += 1.0;
    c->var_values[VAR_PREV_INPTS] = ts_value(in_pts);
    c->var_values[VAR_PREV_OUTPTS] = ts_value(out->pts);
    if (link->dst->outputs[0])
        kv_start_frame(link->dst->outputs[0], out);
    else
        mxfilter_unref_buffer(out);
}

void end_frame(MxFilterLink *link)
{
    mxfilter_unref_bufferp(&link->cur_buf);
    if (link->dst->outputs[0])
        kv_end_frame(link->dst->outputs[0]);
}

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = end_frame,
     .config_props = config_input},
    {},
};

} // namespace

extern constinit const MxFilter kv_vf_setpts = {
    .name = "setpts",
    .priv_size = sizeof(SetPtsContext),
    .init = init,
    .uninit = uninit,
    .inputs = kInputs,
    .outputs = kv::video_outputs,
    .description = "Set PTS for the output video frame.",
};
