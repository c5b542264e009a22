// "format" and "noformat": restrict the pixel formats of the input to the
// listed ones, or to all but those; negotiation inserts a scaler in front
// when needed. Pictures pass unchanged.

#include <cstring>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/pixfmt.h"

namespace {

// One flag per pixel format. init only ever sets flags, so it relies on the private data starting
// out zeroed.
struct FormatContext {
    bool listed[MX_PIX_FMT_NB];
};

int init(MxFilterContext *ctx, const char *args, void *)
{
    auto *c = static_cast<FormatContext *>(ctx->priv);
    if (!args)
        return 0;
    // For "yuv420p:gray" the first name has 7 characters and cur advances by 8, past the colon.
    // After the last name it lands on the terminator, which ends the loop; a single trailing colon
    // does the same.
    for (const char *cur = args; *cur;) {
        const char *sep = std::strchr(cur, ':');
        const size_t len = sep ? static_cast<size_t>(sep - cur) : std::strlen(cur);
        char name[32];
        // Leaves room for the terminator, so names may have up to 31 characters.
        if (len >= sizeof(name)) {
            mx_log(ctx, MX_LOG_ERROR, "Format name too long\n");
            return MXERROR(EINVAL);
        }
        std::memcpy(name, cur, len);
        name[len] = 0;
        int fmt;
        if (int ret = kv_parse_pixel_format(&fmt, name, ctx); ret < 0)
            return ret;
        c->listed[fmt] = true;
        cur += len + (sep ? 1 : 0);
    }
    return 0;
}

// The template argument picks the listed formats (true) or the others (false). Without arguments
// nothing is listed, so "format" offers an empty list and "noformat" every format.
template <bool kListed> int query_formats(MxFilterContext *ctx)
{
    const auto *c = static_cast<const FormatContext *>(ctx->priv);
    // The extra element holds the -1 that ends the list even when every format is chosen.
    int fmts[MX_PIX_FMT_NB + 1];
    int n = 0;
    for (int f = 0; f < MX_PIX_FMT_NB; f++)
        if (c->listed[f] == kListed)
            fmts[n++] = f;
    fmts[n] = -1;
    MxFilterFormats *list = kv_make_format_list(fmts);
    if (!list)
        return MXERROR(ENOMEM);
    kv_set_common_formats(ctx, list);
    return 0;
}

} // namespace

extern constinit const MxFilter kv_vf_format = {
    .name = "format",
    .priv_size = sizeof(FormatContext),
    .init = init,
    .query_formats = query_formats<true>,
    .inputs = kv::null_video_inputs,
    .outputs = kv::video_outputs,
    .description = "Convert the input video to one of the specified pixel formats.",
};

extern constinit const MxFilter kv_vf_noformat = {
    .name = "noformat",
    .priv_size = sizeof(FormatContext),
    .init = init,
    .query_formats = query_formats<false>,
    .inputs = kv::null_video_inputs,
    .outputs = kv::video_outputs,
    .description = "Force libmxfilter not to use any of the specified pixel formats for the input to the next filter.",
};
