// "scale": resize pictures and convert their pixel format through the
// scaler, whole pictures or their two fields separately. Also the converter
// that format negotiation inserts ("0:0:" and the graph's scaler options).

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"
#include "libpxscale/pxscale.h"

namespace {

// The evaluator pairs names and values by position, so this order must match enum Var. The null
// entry ends the list.
constexpr const char *kVarNames[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh",
                                     "a",    "sar", "dar", "hsub", "vsub", nullptr};
enum Var { IN_W, IW, IN_H, IH, OUT_W, OW, OUT_H, OH, A, SAR, DAR, HSUB, VSUB, VARS_NB };

constexpr size_t kExprMax = 255;

// Lives in the raw private memory of the instance, without a constructor. init leaves several
// fields alone and so relies on that memory starting out zeroed.
struct ScaleContext {
    char w_expr[kExprMax + 1];
    char h_expr[kExprMax + 1];
    int flags;
    int interlaced;      // -1 pictures marked interlaced, 0 never, 1 always
    PXScaler *sws;       // whole pictures; null when pictures pass unchanged
    PXScaler *isws[2];   // top and bottom fields
    int hsub, vsub;      // chroma shifts of the input format
    int slice_y;         // next output line
    int field_recv;      // field scaling top down: input lines received,
    int field_next;      // and scaled (a multiple of 2 << vsub until the end)
    int input_is_pal;
    int output_is_pal;
    int pending_error;   // a dropped picture's error, returned by the next request
};
// Guards the use of ScaleContext as plain bytes: a member with a constructor or destructor would
// never have either run.
static_assert(std::is_trivially_copyable_v<ScaleContext> && std::is_standard_layout_v<ScaleContext>);

ScaleContext *priv_of(MxFilterContext *ctx)
{
    return static_cast<ScaleContext *>(ctx->priv);
}

// Clears each entry after freeing it so that no stale pointer remains in the array.
void free_scalers(PXScaler *s[3])
{
    for (int i = 0; i < 3; i++) {
        pxs_free_context(s[i]);
        s[i] = nullptr;
    }
}

// text is a slice of the argument string without its own terminator, so one is added; the limit of
// 255 characters leaves room for it in the buffers.
int set_expr(MxFilterContext *ctx, char *dst, std::string_view text)
{
    if (text.size() > kExprMax) {
        mx_log(ctx, MX_LOG_ERROR, "Expression '%.*s...' is longer than %d characters\n", 16, text.data(),
               int(kExprMax));
        return MXERROR(EINVAL);
    }
    std::memcpy(dst, text.data(), text.size());
    dst[text.size()] = 0;
    return 0;
}

// The fields "flags=..." and "interl=..." may stand anywhere; the others are
// the width and the height, in that order.
int init(MxFilterContext *ctx, const char *args, void *)
{
    ScaleContext *s = priv_of(ctx);
    std::strcpy(s->w_expr, "iw");
    std::strcpy(s->h_expr, "ih");
    s->flags = PXS_BILINEAR;
    if (!args)
        return 0;
    const std::string_view text(args);
    int positional = 0;
    // The bound includes text.size() so that an empty last field is still visited. In
    // "640:-1:flags=bicubic" the fields are the width, the height and the flags. A missing colon
    // makes end the text length, and start then passes it.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string_view field = text.substr(start, end - start);
        start = end + 1;
        if (field.starts_with("flags=")) {
            // The flag names are defined by the options of the scaler, so a temporary context is
            // created just to look them up and evaluate the text.
            PXScaler *tmp = pxs_alloc_context();
            if (!tmp)
                return MXERROR(ENOMEM);
            const MxOption *o = mx_opt_find(tmp, "pxs_flags", nullptr, 0, 0);
            const std::string value(field.substr(6));
            const int ret = o ? mx_opt_eval_flags(tmp, o, value.c_str(), &s->flags) : MXERROR_OPTION_NOT_FOUND;
            pxs_free_context(tmp);
            if (ret < 0)
                return ret;
        } else if (field.starts_with("interl=")) {
            // Any other value leaves interlaced as it was.
            if (field == "interl=1")
                s->interlaced = 1;
            else if (field == "interl=-1")
                s->interlaced = -1;
        } else if (positional < 2) {
            // An empty field keeps the default of its place.
            if (!field.empty())
                if (int ret = set_expr(ctx, positional ? s->h_expr : s->w_expr, field); ret < 0)
                    return ret;
            // Counted for empty fields too, so that a height can follow an empty width. Further
            // plain fields are ignored, such as the empty one at the end of "0:0:".
            positional++;
        }
    }
    return 0;
}

// Also called by config_output to discard the old scalers, so the pointers must be null
// afterwards.
void uninit(MxFilterContext *ctx)
{
    ScaleContext *s = priv_of(ctx);
    PXScaler *all[3] = {s->sws, s->isws[0], s->isws[1]};
    free_scalers(all);
    s->sws = s->isws[0] = s->isws[1] = nullptr;
}

// Input and output get separate lists, which is what lets the two sides settle on different
// formats.
int query_formats(MxFilterContext *ctx)
{
    MxFilterFormats *in = nullptr, *out = nullptr;
    for (int f = 0; f < MX_PIX_FMT_NB; f++) {
        const auto fmt = static_cast<MxPixelFormat>(f);
        if (pxs_is_supported_input(fmt) && kv_add_format(&in, f) < 0)
            return MXERROR(ENOMEM);
        // PAL8 is offered in addition to the scaler's own outputs: config_output has the scaler
        // write BGR8, and start_frame supplies a matching palette.
        if ((pxs_is_supported_output(fmt) || f == MX_PIX_FMT_PAL8) && kv_add_format(&out, f) < 0)
            return MXERROR(ENOMEM);
    }
    if (ctx->inputs[0] && kv_formats_ref(in, &ctx->inputs[0]->out_formats) < 0)
        return MXERROR(ENOMEM);
    if (ctx->outputs[0] && kv_formats_ref(out, &ctx->outputs[0]->in_formats) < 0)
        return MXERROR(ENOMEM);
    return 0;
}

// The output size from the expressions, as the rules of the filter give it.
int eval_size(MxFilterContext *ctx, const MxFilterLink *inlink, int *out_w, int *out_h)
{
    const ScaleContext *s = priv_of(ctx);
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(inlink->format);
    double var[VARS_NB];
    var[IN_W] = var[IW] = inlink->w;
    var[IN_H] = var[IH] = inlink->h;
    // Unknown sizes are NAN, so an expression that uses them too early also gives NAN, which is
    // detected below.
    var[OUT_W] = var[OW] = NAN;
    var[OUT_H] = var[OH] = NAN;
    // The height is not zero here, as config_output has refused such input.
    var[A] = double(float(inlink->w) / float(inlink->h));
    var[SAR] = inlink->sample_aspect_ratio.num ? mx_q2d(inlink->sample_aspect_ratio) : 1;
    var[DAR] = var[A] * var[SAR];
    var[HSUB] = desc ? 1 << desc->log2_chroma_w : 1;
    var[VSUB] = desc ? 1 << desc->log2_chroma_h : 1;

    // The first width may refer to the height, unknown yet: its failure is
    // not one. The height, then the width again, must give numbers.
    double res;
    const char *failed = nullptr;
    // With "oh*2" and "240" the first width is NAN, the height 240 and the second width 480. With
    // "oh" and "ow" each side waits for the other, all results stay NAN and the size is refused.
    mx_expr_parse_and_eval(&res, s->w_expr, kVarNames, var, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    var[OUT_W] = var[OW] = res;
    if (mx_expr_parse_and_eval(&res, s->h_expr, kVarNames, var, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                               ctx) < 0) {
        failed = s->h_expr;
    } else {
        var[OUT_H] = var[OH] = res;
        if (mx_expr_parse_and_eval(&res, s->w_expr, kVarNames, var, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                   ctx) < 0)
            failed = s->w_expr;
        else
            var[OUT_W] = var[OW] = res;
    }
    // A result that is no number cannot be truncated to a size.
    if (!failed && std::isnan(var[OUT_W]))
        failed = s->w_expr;
    else if (!failed && std::isnan(var[OUT_H]))
        failed = s->h_expr;
    if (failed) {
        mx_log(ctx, MX_LOG_ERROR,
               "Error when evaluating the expression '%s'.\nMaybe the expression for out_w:'%s' or for out_h:'%s' "
               "is self-referencing.\n",
               failed, s->w_expr, s->h_expr);
        return MXERROR(EINVAL);
    }
    // NAN had to be ruled out first, because it compares false and would pass both this test and
    // the one for INT_MAX.
    if (var[OUT_W] < -1 || var[OUT_H] < -1) {
        mx_log(ctx, MX_LOG_ERROR, "Size values less than -1 are not acceptable.\n");
        return MXERROR(EINVAL);
    }
    const auto too_big = [&] {
        mx_log(ctx, MX_LOG_ERROR, "Rescaled value for width or height is too big.\n");
        return MXERROR(EINVAL);
    };
    // Checked while still floating point, since converting an out-of-range double to an integer is
    // undefined.
    if (var[OUT_W] > INT_MAX || var[OUT_H] > INT_MAX)
        return too_big();
    // Truncation goes towards zero, so -0.5 becomes 0 and stands for the input size.
    int64_t w = int64_t(var[OUT_W]), h = int64_t(var[OUT_H]);
    // With both sides left to be derived there is nothing to derive from, so both take the input
    // size.
    if (w == -1 && h == -1)
        w = h = 0;
    // Zeros are replaced before -1 is resolved, so that the derived side is computed from a real
    // size.
    if (!w)
        w = inlink->w;
    if (!h)
        h = inlink->h;
    // The derived side keeps the input's aspect, rounded to the nearest.
    if (w == -1)
        w = mx_rescale(h, inlink->w, inlink->h);
    // For a 1920x1080 input, "1280:-1" gives 1280 * 1080 / 1920 = 720.
    if (h == -1)
        h = mx_rescale(w, inlink->h, inlink->w);
    // The sides are tested first so that the products fit in 64 bits. Bounding the products by
    // INT_MAX also keeps the aspect ratio terms in config_output, which multiply them by another
    // int, within 64 bits.
    if (w > INT_MAX || h > INT_MAX || h * inlink->w > INT_MAX || w * inlink->h > INT_MAX)
        return too_big();
    *out_w = int(w);
    *out_h = int(h);
    return 0;
}

// Runs when the graph is configured and again from reconfigure. Nothing in the context or on the
// output link changes until all scalers exist, so a failure leaves the previous setup usable.
int config_output(MxFilterLink *outlink)
{
    MxFilterContext *ctx = outlink->src;
    MxFilterLink *inlink = ctx->inputs[0];
    ScaleContext *s = priv_of(ctx);
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(inlink->format);
    if (!desc || inlink->w <= 0 || inlink->h <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid input picture %dx%d\n", inlink->w, inlink->h);
        return MXERROR(EINVAL);
    }
    int w, h;
    if (int ret = eval_size(ctx, inlink, &w, &h); ret < 0)
        return ret;

    const int outfmt = outlink->format;
    const MxPixelFormat scaled_fmt = outfmt == MX_PIX_FMT_PAL8 ? MX_PIX_FMT_BGR8 : MxPixelFormat(outfmt);
    // The new scalers replace the old ones only once they all exist.
    PXScaler *made[3] = {};
    // With equal size and format no scaler is made, and a null sws tells the callbacks to pass
    // pictures on as they are.
    if (inlink->w != w || inlink->h != h || inlink->format != outfmt) {
        const MxPixelFormat infmt = MxPixelFormat(inlink->format);
        made[0] = pxs_get_context(inlink->w, inlink->h, infmt, w, h, scaled_fmt, s->flags, nullptr, nullptr, nullptr);
        // Fields of an odd height: the top one has the extra line.
        if (made[0] && s->interlaced) {
            made[1] = pxs_get_context(inlink->w, (inlink->h + 1) / 2, infmt, w, (h + 1) / 2, scaled_fmt, s->flags,
                                      nullptr, nullptr, nullptr);
            made[2] = pxs_get_context(inlink->w, inlink->h / 2, infmt, w, h / 2, scaled_fmt, s->flags, nullptr,
                                      nullptr, nullptr);
        }
        if (!made[0] || (s->interlaced && (!made[1] || !made[2]))) {
            free_scalers(made);
            return MXERROR(EINVAL);
        }
    }
    uninit(ctx);
    s->sws = made[0];
    s->isws[0] = made[1];
    s->isws[1] = made[2];
    s->hsub = desc->log2_chroma_w;
    s->vsub = desc->log2_chroma_h;
    s->input_is_pal = (desc->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL)) != 0;
    s->output_is_pal = outfmt == MX_PIX_FMT_PAL8;

    outlink->w = w;
    outlink->h = h;
    const MxRational in_sar = inlink->sample_aspect_ratio;
    // Keeps the displayed shape: 720x576 at 64:45 scaled to 1024x576 becomes 1:1. A numerator of 0
    // is handed on unchanged.
    if (in_sar.num)
        mx_reduce(&outlink->sample_aspect_ratio.num, &outlink->sample_aspect_ratio.den,
                  int64_t(in_sar.num) * h * inlink->w, int64_t(in_sar.den) * w * inlink->h, INT_MAX);
    else
        outlink->sample_aspect_ratio = in_sar;
    mx_log(ctx, MX_LOG_INFO, "w:%d h:%d fmt:%s sar:%d/%d -> w:%d h:%d fmt:%s sar:%d/%d flags:0x%0x\n", inlink->w,
           inlink->h, mx_get_pix_fmt_name(inlink->format), in_sar.num, in_sar.den, outlink->w, outlink->h,
           mx_get_pix_fmt_name(outfmt), outlink->sample_aspect_ratio.num, outlink->sample_aspect_ratio.den,
           unsigned(s->flags));
    return 0;
}

// A picture whose size or format differs from the configured input: the
// output size stays, the rest is configured again. On failure the old
// configuration stays in place for the pictures that still fit it.
int reconfigure(MxFilterLink *link, const MxBufferRef *ref)
{
    MxFilterContext *ctx = link->dst;
    ScaleContext *s = priv_of(ctx);
    MxFilterLink *outlink = ctx->outputs[0];
    const int old_w = link->w, old_h = link->h, old_fmt = link->format;
    const MxRational old_sar = link->sample_aspect_ratio, old_out_sar = outlink->sample_aspect_ratio;
    // The current output size replaces the expressions, since evaluating them against the new
    // input could change the size that the next filter was configured with.
    std::snprintf(s->w_expr, sizeof(s->w_expr), "%d", outlink->w);
    std::snprintf(s->h_expr, sizeof(s->h_expr), "%d", outlink->h);
    link->w = ref->video->w;
    link->h = ref->video->h;
    link->format = ref->format;
    link->sample_aspect_ratio = ref->video->sample_aspect_ratio;
    const int ret = config_output(outlink);
    // start_frame compares pictures with these link properties, so they must again describe the
    // input that the retained scalers were made for.
    if (ret < 0) {
        link->w = old_w;
        link->h = old_h;
        link->format = old_fmt;
        link->sample_aspect_ratio = old_sar;
        outlink->sample_aspect_ratio = old_out_sar;
    }
    return ret;
}

// Takes over ref. The callback returns no value, so the error is stored for request_frame to
// report.
void drop_picture(MxFilterLink *link, MxBufferRef *ref, int error)
{
    priv_of(link->dst)->pending_error = error;
    mxfilter_unref_buffer(ref);
    link->cur_buf = nullptr;
    link->frame_dropped = 1;
}

void start_frame(MxFilterLink *link, MxBufferRef *ref)
{
    MxFilterContext *ctx = link->dst;
    ScaleContext *s = priv_of(ctx);
    MxFilterLink *outlink = ctx->outputs[0];
    if (!ref->video) {
        mx_log(ctx, MX_LOG_ERROR, "Picture without video properties; dropped\n");
        drop_picture(link, ref, MXERROR(EINVAL));
        return;
    }
    // The link holds the size and format that the scalers were made for; a picture that differs
    // must not reach them.
    if (ref->video->w != link->w || ref->video->h != link->h || ref->format != link->format) {
        if (int ret = reconfigure(link, ref); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Cannot scale a %dx%d %s picture; dropped\n", ref->video->w, ref->video->h,
                   mx_get_pix_fmt_name(ref->format));
            drop_picture(link, ref, ret);
            return;
        }
    }
    if (!s->sws) {
        // The incoming reference itself goes downstream, so end_frame must not release it in this
        // mode.
        kv_start_frame(outlink, ref);
        return;
    }
    MxBufferRef *out = kv_get_video_buffer(outlink, MX_PERM_WRITE | MX_PERM_ALIGN, outlink->w, outlink->h);
    if (out) {
        // This copies the size of the input as well, so width and height are set again right after
        // it.
        mxfilter_copy_buffer_ref_props(out, ref);
        out->video->w = outlink->w;
        out->video->h = outlink->h;
        if (s->output_is_pal && out->data[1])
            kv_set_systematic_pal(reinterpret_cast<uint32_t *>(out->data[1]), MX_PIX_FMT_BGR8);
        // Taken from the picture rather than from the link, as the ratio can change without a new
        // size or format.
        const MxRational sar = ref->video->sample_aspect_ratio;
        if (sar.num)
            mx_reduce(&out->video->sample_aspect_ratio.num, &out->video->sample_aspect_ratio.den,
                      int64_t(sar.num) * outlink->h * link->w, int64_t(sar.den) * outlink->w * link->h, INT_MAX);
    }
    // The reference going downstream carries the properties set above.
    MxBufferRef *fwd = out ? mxfilter_ref_buffer(out, ~0) : nullptr;
    if (!fwd) {
        mx_log(ctx, MX_LOG_ERROR, "Cannot allocate a %dx%d picture; dropped\n", outlink->w, outlink->h);
        mxfilter_unref_buffer(out);
        drop_picture(link, ref, MXERROR(ENOMEM));
        return;
    }
    // Slice positions count from the start of each picture and must be reset before its first
    // slice.
    s->slice_y = 0;
    s->field_recv = s->field_next = 0;
    outlink->out_buf = out;
    kv_start_frame(outlink, fwd);
}

// Lines y..y+h-1 of the input, through scaler c, every mul-th line from
// field (0 or 1) on.
int scale_slice(MxFilterLink *link, PXScaler *c, int y, int h, int mul, int field)
{
    const ScaleContext *s = priv_of(link->dst);
    const MxBufferRef *cur = link->cur_buf;
    const MxBufferRef *out = link->dst->outputs[0]->out_buf;
    const uint8_t *in[4] = {};
    uint8_t *dst[4] = {};
    int in_stride[4] = {}, out_stride[4] = {};
    for (int i = 0; i < 4; i++) {
        const int vsub = (i == 1 || i == 2) ? s->vsub : 0;
        // Multiplying the stride by mul steps over the lines of the other field.
        in_stride[i] = cur->linesize[i] * mul;
        out_stride[i] = out->linesize[i] * mul;
        if (cur->data[i])
            in[i] = cur->data[i] + ptrdiff_t((y >> vsub) + field) * cur->linesize[i];
        // Points at the first output line of the field, not at the current slice; the scaler is
        // given y and places its output itself.
        if (out->data[i])
            dst[i] = out->data[i] + ptrdiff_t(field) * out->linesize[i];
    }
    // The palette is one block: the scaler still wants a line size for it.
    if (s->input_is_pal) {
        in[1] = cur->data[1];
        in_stride[1] = 1024;
    }
    // Undoes the field offset for the palette, which has no fields.
    if (s->output_is_pal)
        dst[1] = out->data[1];
    return pxs_scale(c, in, in_stride, y / mul, h, dst, out_stride);
}

void draw_slice(MxFilterLink *link, int y, int h, int slice_dir)
{
    MxFilterContext *ctx = link->dst;
    ScaleContext *s = priv_of(ctx);
    MxFilterLink *outlink = ctx->outputs[0];
    if (!s->sws) {
        kv_draw_slice(outlink, y, h, slice_dir);
        return;
    }
    if (!link->cur_buf || !outlink->out_buf)
        return;
    // Only lines of the picture reach the scaler.
    const int64_t y0 = std::max(y, 0), y1 = std::min<int64_t>(int64_t(y) + h, link->h);
    if (y0 >= y1)
        return;
    y = int(y0);
    h = int(y1 - y0);
    // Bottom up, the output is filled from its last line, so slice_y starts at the height and
    // counts down.
    if (s->slice_y == 0 && slice_dir == -1)
        s->slice_y = outlink->h;
    int out_h;
    if (s->interlaced > 0 || (s->interlaced < 0 && link->cur_buf->video->interlaced)) {
        // Fields take slices that start on a whole chroma line pair. Top
        // down, the lines of other slices wait until the next one fills
        // the pair (or the picture ends).
        const int align = 2 << s->vsub;
        if (slice_dir == 1 && y == s->field_recv) {
            s->field_recv = y + h;
            int end = s->field_recv;
            if (end < link->h)
                end -= end % align;
            if (end <= s->field_next)
                return;
            y = s->field_next;
            h = end - y;
            s->field_next = end;
        } else if (y % align) {
            mx_log(ctx, MX_LOG_ERROR, "Slice at line %d cannot be split into fields; skipped\n", y);
            return;
        }
        // The first field has the extra line when h is odd. Both field scalers exist here, since
        // config_output makes them whenever interlaced is not 0 and sws is set.
        out_h = scale_slice(link, s->isws[0], y, (h + 1) / 2, 2, 0);
        out_h += scale_slice(link, s->isws[1], y, h / 2, 2, 1);
    } else {
        out_h = scale_slice(link, s->sws, y, h, 1, 0);
    }
    // No output lines were produced for this slice, so there is nothing to announce.
    if (out_h <= 0)
        return;
    // slice_y must be the top line of the announced slice: bottom up it moves before the call, top
    // down after it.
    if (slice_dir == -1)
        s->slice_y -= out_h;
    kv_draw_slice(outlink, s->slice_y, out_h, slice_dir);
    if (slice_dir == 1)
        s->slice_y += out_h;
}

void end_frame(MxFilterLink *link)
{
    MxFilterContext *ctx = link->dst;
    MxFilterLink *outlink = ctx->outputs[0];
    if (!priv_of(ctx)->sws) {
        kv_null_end_frame(link); // the picture itself went on
        return;
    }
    // Both references of this side are finished with: the input picture and the one used for
    // writing. The next filter still has the reference it got in start_frame.
    mxfilter_unref_bufferp(&link->cur_buf);
    mxfilter_unref_bufferp(&outlink->out_buf);
    kv_end_frame(outlink);
}

// An error left by an earlier picture is returned without asking the input. One raised while the
// request runs replaces the result of that request. Clearing it afterwards makes each error
// reported once.
int request_frame(MxFilterLink *outlink)
{
    ScaleContext *s = priv_of(outlink->src);
    int ret = s->pending_error;
    if (!ret)
        ret = kv_request_frame(outlink->src->inputs[0]);
    if (s->pending_error) {
        ret = s->pending_error;
    }
    s->pending_error = 0;
    return ret;
}

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .min_perms = MX_PERM_READ,
     .start_frame = start_frame,
     .end_frame = end_frame,
     .draw_slice = draw_slice},
    {},
};

// The output pad carries both the configuration and the request, so that a dropped picture's error
// reaches whoever asked for the frame.
constexpr MxFilterPad kOutputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO, .request_frame = request_frame, .config_props = config_output},
    {},
};

} // namespace

extern constinit const MxFilter kv_vf_scale = {
    .name = "scale",
    .priv_size = sizeof(ScaleContext),
    .init = init,
    .uninit = uninit,
    .query_formats = query_formats,
    .inputs = kInputs,
    .outputs = kOutputs,
    .description = "Scale the input video to width:height size and/or convert the image format.",
};
