// "copy": the input pad rejects every permission, so the framework always
// delivers a private copy, which is passed on.

#include "libmxfilter/filter_internal.h"

namespace {

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .rej_perms = ~0,
     .start_frame = kv_null_start_frame,
     .end_frame = kv_null_end_frame},
    {},
};

} // namespace

extern constinit const MxFilter kv_vf_copy = {
    .name = "copy",
    .inputs = kInputs,
    .outputs = kv::video_outputs,
    .description = "Copy the input video unchanged to the output.",
};
