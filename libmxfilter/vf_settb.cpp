// "settb": set the time base of the output link from an expression over
// the input time base, rescaling every timestamp into it.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/mathematics.h"

namespace {

// Changes the unit in which the output link counts timestamps, while frames keep their time up to
// rounding. init only stores the expression text, because its value depends on the input link's
// time base. config_output evaluates it once that is known and sets the output link's time base,
// which start_frame then uses to convert each timestamp.
constexpr const char *kVarNames[] = {"MXTB", "intb", nullptr};
// Same order as kVarNames, because values are looked up by position.
enum { VAR_MXTB, VAR_INTB, VAR_NB };

struct SetTbContext {
    char expr[256];
    double var_values[VAR_NB];
};

int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<SetTbContext *>(ctx->priv);
    // The default keeps the input time base, and it stays in place when args is null or empty.
    std::strcpy(c->expr, "intb");
    if (args && *args) {
        // The text ends at the first colon or after 255 characters, which leaves a byte for the
        // terminator: "1/25:x" is stored as "1/25".
        const size_t len = std::min(std::strcspn(args, ":"), sizeof(c->expr) - 1);
        std::memcpy(c->expr, args, len);
        c->expr[len] = 0;
    }
    return 0;
}

int config_output(MxFilterLink *link)
{
    auto *c = static_cast<SetTbContext *>(link->src->priv);
    const MxFilterLink *in = link->src->inputs[0];
    c->var_values[VAR_MXTB] = 0.000001;
    c->var_values[VAR_INTB] = mx_q2d(in->time_base);
    link->w = in->w;
    link->h = in->h;
    double res;
    if (mx_expr_parse_and_eval(&res, c->expr, kVarNames, c->var_values, nullptr, nullptr, nullptr, nullptr, nullptr,
                               0, link->src) < 0) {
        mx_log(link->src, MX_LOG_ERROR, "Invalid expression '%s' for timebase.\n", c->expr);
        return MXERROR(EINVAL);
    }
    // The link needs an exact fraction, so 0.04 becomes 1/25. The check below is made on the
    // fraction, since that is what the link receives; a zero or negative one could not scale
    // timestamps.
    const MxRational tb = mx_d2q(res, INT_MAX);
    if (tb.num <= 0 || tb.den <= 0) {
        mx_log(link->src, MX_LOG_ERROR, "Invalid non-positive values for the timebase num:%d or den:%d.\n", tb.num,
               tb.den);
        return MXERROR(EINVAL);
    }
    link->time_base = tb;
    mx_log(link->src, MX_LOG_INFO, "tb:%d/%d -> tb:%d/%d\n", in->time_base.num, in->time_base.den, tb.num, tb.den);
    return 0;
}

// A new reference carries the rescaled timestamp; the received one stays the
// link's until the end of the frame, as a copy upstream may still write to it.
void start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    MxFilterLink *out = link->dst->outputs[0];
    MxBufferRef *moved = mxfilter_ref_buffer(ref, ~0);
    if (!moved)
        return;
    // The comparison is by value, so 1/25 and 2/50 count as equal and the timestamp is kept. The
    // no-timestamp marker must not be scaled, or it would turn into an ordinary number. Otherwise
    // 90000 at 1/90000 becomes 1000 at 1/1000.
    if (mx_cmp_q(link->time_base, out->time_base) && ref->pts != MX_NOPTS_VALUE) {
        moved->pts = mx_rescale_q(ref->pts, link->time_base, out->time_base);
        mx_log(link->dst, MX_LOG_DEBUG, "tb:%d/%d pts:%" PRId64 " -> tb:%d/%d pts:%" PRId64 "\n",
               link->time_base.num, link->time_base.den, ref->pts, out->time_base.num, out->time_base.den,
               moved->pts);
    }
    kv_start_frame(out, moved);
}

void end_frame(MxFilterLink *link)
{
    mxfilter_unref_bufferp(&link->cur_buf);
    kv_end_frame(link->dst->outputs[0]);
}

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = end_frame},
    {},
};
constexpr MxFilterPad kOutputs[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO, .config_props = config_output}, {}};

} // namespace

extern constinit const MxFilter kv_vf_settb = {
    .name = "settb",
    .priv_size = sizeof(SetTbContext),
    .init = init,
    .inputs = kInputs,
    .outputs = kOutputs,
    .description = "Set timebase for the output link.",
};
