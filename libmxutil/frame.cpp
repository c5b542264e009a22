/*
 * Creates and resets frame records and describes some of their members to the option system.
 * Allocation passes through the same reset routine that callers can use on an existing frame, so
 * both give identical defaults. The option table reaches members by byte offset, and the class
 * that carries it is static and shared by all callers. The remaining functions turn a picture type
 * into a letter or read and write single members.
 */
#include "libmxutil/frame.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

// Standard layout is what makes offsetof in the option table well defined, and trivial copyability
// is what allows the reset by memset. A member with a constructor or a virtual function would
// break this.
static_assert(std::is_standard_layout_v<MxFrame> && std::is_trivially_copyable_v<MxFrame>);

namespace {

constexpr int frame_offset(size_t off)
{
    return static_cast<int>(off);
}

constinit const MxOption kFrameOptions[] = {
    {.name = "best_effort_timestamp", .offset = frame_offset(offsetof(MxFrame, best_effort_timestamp)),
     .type = MX_OPT_TYPE_INT64, .default_val = {.dbl = static_cast<double>(INT64_MIN)},
     .min = static_cast<double>(INT64_MIN), .max = static_cast<double>(INT64_MAX)},
    {.name = "pkt_pos", .offset = frame_offset(offsetof(MxFrame, pkt_pos)), .type = MX_OPT_TYPE_INT64,
     .default_val = {.dbl = -1}, .min = static_cast<double>(INT64_MIN), .max = static_cast<double>(INT64_MAX)},
    {.name = "sample_aspect_ratio", .offset = frame_offset(offsetof(MxFrame, sample_aspect_ratio)),
     .type = MX_OPT_TYPE_RATIONAL, .default_val = {.dbl = 0}, .min = 0, .max = INT_MAX},
    {.name = "width", .offset = frame_offset(offsetof(MxFrame, width)), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0}, .min = 0, .max = INT_MAX},
    {.name = "height", .offset = frame_offset(offsetof(MxFrame, height)), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0}, .min = 0, .max = INT_MAX},
    {.name = "format", .offset = frame_offset(offsetof(MxFrame, format)), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = -1}, .min = -1, .max = INT_MAX},
    {.name = "channel_layout", .offset = frame_offset(offsetof(MxFrame, channel_layout)),
     .type = MX_OPT_TYPE_INT64, .default_val = {.dbl = 0}, .min = 0, .max = static_cast<double>(INT64_MAX)},
    {.name = "sample_rate", .offset = frame_offset(offsetof(MxFrame, sample_rate)), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0}, .min = 0, .max = INT_MAX},
    {.name = nullptr},
};

constinit const MxClass kFrameClass = {
    .class_name = "MxFrame",
    .item_name = mx_default_item_name,
    .options = kFrameOptions,
    .version = MX_CLASS_VERSION,
};

} // namespace

extern "C" {

void mxcodec_get_frame_defaults(MxFrame *frame)
{
    if (!frame)
        return;
    // Clearing comes first because the assignments below set only the members whose default is not
    // plain zero. A zero timestamp would look like a real one, and a cleared ratio would have a
    // zero denominator.
    std::memset(frame, 0, sizeof(*frame));
    frame->pts = MX_NOPTS_VALUE;
    frame->pkt_pts = MX_NOPTS_VALUE;
    frame->pkt_dts = MX_NOPTS_VALUE;
    frame->best_effort_timestamp = MX_NOPTS_VALUE;
    frame->pkt_pos = -1;
    frame->key_frame = 1;
    frame->sample_aspect_ratio = mx_make_q(0, 1);
    frame->format = -1;
}

MxFrame *mxcodec_alloc_frame(void)
{
    auto *frame = static_cast<MxFrame *>(mx_malloc(sizeof(MxFrame)));
    // A failed allocation needs no test here, since the reset ignores NULL and the NULL is then
    // returned.
    mxcodec_get_frame_defaults(frame);
    return frame;
}

const MxClass *mxcodec_get_frame_class(void)
{
    return &kFrameClass;
}

char mx_get_picture_type_char(int pict_type)
{
    static constexpr char kLetters[] = "IPBSipb";
    // Type 1 gives 'I' and type 5 gives 'i'; 0 and anything above 7 give '?'.
    return pict_type >= 1 && pict_type <= 7 ? kLetters[pict_type - 1] : '?';
}

#define KV_FRAME_ACCESSORS(type, member)                                                                \
    type mx_frame_get_##member(const MxFrame *frame) { return frame->member; }                          \
    void mx_frame_set_##member(MxFrame *frame, type val) { frame->member = val; }

KV_FRAME_ACCESSORS(int64_t, best_effort_timestamp)
KV_FRAME_ACCESSORS(int64_t, pkt_duration)
KV_FRAME_ACCESSORS(int64_t, pkt_pos)
KV_FRAME_ACCESSORS(uint64_t, channel_layout)
KV_FRAME_ACCESSORS(int, sample_rate)

#undef KV_FRAME_ACCESSORS

} // extern "C"
