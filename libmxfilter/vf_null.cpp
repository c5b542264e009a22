// "null": pictures pass unchanged.

#include "libmxfilter/filter_internal.h"

namespace {

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = kv_null_start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = kv_null_end_frame},
    {},
};

constexpr MxFilterPad kOutputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO},
    {},
};

} // namespace

extern constinit const MxFilter kv_vf_null = {
    .name = "null",
    .inputs = kInputs,
    .outputs = kOutputs,
    .description = "Pass the source unchanged to the output.",
};
