/* Decoded subtitles: freeing them, and the option class of their rectangles. */
#include <climits>
#include <cstddef>
#include <cstring>

#include "libmxcodec/mxpacket.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Shared by all entries of the option table below, since int_opt() fills in no other flags.
constexpr int kFlags = MX_OPT_FLAG_SUBTITLE_PARAM | MX_OPT_FLAG_DECODING_PARAM;

// Usable at compile time, so the table needs no start-up code. Members not assigned here stay zero
// from the empty initialiser.
constexpr MxOption int_opt(const char *name, int offset, double min, double max)
{
    MxOption o{};
    o.name = name;
    o.offset = offset;
    o.type = MX_OPT_TYPE_INT;
    o.default_val.dbl = 0;
    o.min = min;
    o.max = max;
    o.flags = kFlags;
    return o;
}

#define OFF(field) static_cast<int>(offsetof(MxSubtitleRect, field))

// The table carries no count: the empty last entry ends it, so new options go above it.
constexpr MxOption kOptions[] = {
    int_opt("x", OFF(x), INT_MIN, INT_MAX),
    int_opt("y", OFF(y), INT_MIN, INT_MAX),
    int_opt("w", OFF(w), INT_MIN, INT_MAX),
    int_opt("h", OFF(h), INT_MIN, INT_MAX),
    int_opt("type", OFF(type), INT_MIN, INT_MAX),
    int_opt("forced", OFF(forced), 0, 1),
    MxOption{},
};

#undef OFF

const MxClass kSubtitleRectClass = {
    .class_name = "MxSubtitleRect",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

} // namespace

extern "C" const MxClass *mxcodec_get_subtitle_rect_class(void)
{
    return &kSubtitleRectClass;
}

// Frees from the inside out, because each rectangle is reached through the array and its planes
// and strings through the rectangle. The MxSubtitle itself stays with the caller.
extern "C" void mxsubtitle_free(MxSubtitle *sub)
{
    if (!sub)
        return;
    for (unsigned i = 0; i < sub->num_rects && sub->rects; i++) {
        MxSubtitleRect *rect = sub->rects[i];
        // Slots may be null, as in an array filled only in part.
        if (!rect)
            continue;
        for (uint8_t *&plane : rect->pict.data)
            mx_freep(&plane);
        mx_freep(&rect->text);
        mx_freep(&rect->ass);
        mx_freep(&sub->rects[i]);
    }
    mx_freep(&sub->rects);
    // Clears num_rects too, so a second call finds nothing to free.
    std::memset(sub, 0, sizeof(*sub));
}
