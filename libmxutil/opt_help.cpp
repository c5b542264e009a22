// The option help listing: one line per option with its type and flag
// letters, followed by the named constants of its unit.

#include <cstring>
#include <new>
#include <string>

#include "libmxutil/log.h"
#include "libmxutil/opt.h"

namespace kv {
namespace {

// Prints an object's options to the log as help text. mx_opt_show2 logs a heading and hands over
// to list_options, which walks the options with mx_opt_next, filters them through passes and
// formats the rest in print_line. Constants are left out of the outer walk and printed below the
// option whose unit they share. No state is kept between calls.
const char *type_text(MxOptionType type)
{
    switch (type) {
    case MX_OPT_TYPE_FLAGS: return "<flags>";
    case MX_OPT_TYPE_INT: return "<int>";
    case MX_OPT_TYPE_INT64: return "<int64>";
    case MX_OPT_TYPE_DOUBLE: return "<double>";
    case MX_OPT_TYPE_FLOAT: return "<float>";
    case MX_OPT_TYPE_STRING: return "<string>";
    case MX_OPT_TYPE_RATIONAL: return "<rational>";
    case MX_OPT_TYPE_BINARY: return "<binary>";
    case MX_OPT_TYPE_PIXEL_FMT: return "<pix_fmt>";
    case MX_OPT_TYPE_IMAGE_SIZE: return "<image_size>";
    case MX_OPT_TYPE_SAMPLE_FMT: return "<sample_fmt>";
    case MX_OPT_TYPE_VIDEO_RATE: return "<video_rate>";
    case MX_OPT_TYPE_DURATION: return "<duration>";
    case MX_OPT_TYPE_COLOR: return "<color>";
    case MX_OPT_TYPE_CHANNEL_LAYOUT: return "<channel_layout>";
    default: return "";
    }
}

void print_line(void *log_ctx, const MxOption *opt, bool constant)
{
    char line[1024];
    // Both formats end the name column after 18 characters (3 + 15 or 1 + 17), so constants and
    // options line up. The help text is not part of this buffer, so its length is not limited
    // here.
    int n = std::snprintf(line, sizeof(line), constant ? "   %-15s %-7s %c%c%c%c%c" : "-%-17s %-7s %c%c%c%c%c",
                          opt->name, type_text(opt->type), (opt->flags & MX_OPT_FLAG_ENCODING_PARAM) ? 'E' : '.',
                          (opt->flags & MX_OPT_FLAG_DECODING_PARAM) ? 'D' : '.',
                          (opt->flags & MX_OPT_FLAG_VIDEO_PARAM) ? 'V' : '.',
                          (opt->flags & MX_OPT_FLAG_AUDIO_PARAM) ? 'A' : '.',
                          (opt->flags & MX_OPT_FLAG_SUBTITLE_PARAM) ? 'S' : '.');
    (void)n;
    if (opt->help)
        mx_log(log_ctx, MX_LOG_INFO, "%s %s\n", line, opt->help);
    else
        mx_log(log_ctx, MX_LOG_INFO, "%s\n", line);
}

bool passes(const MxOption *opt, int req_flags, int rej_flags)
{
    // One bit in common with req_flags is enough, and one in common with rej_flags excludes. With
    // req_flags 0 nothing passes.
    return (opt->flags & req_flags) && !(opt->flags & rej_flags);
}

void list_options(void *obj, void *log_ctx, int req_flags, int rej_flags)
{
    for (const MxOption *opt = nullptr; (opt = mx_opt_next(obj, opt));) {
        if (opt->type == MX_OPT_TYPE_CONST || !passes(opt, req_flags, rej_flags))
            continue;
        print_line(log_ctx, opt, false);
        if (!opt->unit)
            continue;
        // The search restarts from the first option, so constants may stand anywhere in the table,
        // and two options with the same unit both list them.
        for (const MxOption *c = nullptr; (c = mx_opt_next(obj, c));)
            if (c->type == MX_OPT_TYPE_CONST && c->unit && !std::strcmp(c->unit, opt->unit) &&
                passes(c, req_flags, rej_flags))
                print_line(log_ctx, c, true);
    }
}

} // namespace
} // namespace kv

extern "C" int mx_opt_show2(void *obj, void *log_ctx, int req_flags, int rej_flags)
{
    // The object must begin with a pointer to its MxClass, because its own address is read as a
    // pointer to that pointer.
    const MxClass *c = obj ? *static_cast<const MxClass **>(obj) : nullptr;
    if (!c)
        return -1;
    mx_log(log_ctx, MX_LOG_INFO, "%s MxOptions:\n", c->class_name);
    kv::list_options(obj, log_ctx, req_flags, rej_flags);
    return 0;
}
