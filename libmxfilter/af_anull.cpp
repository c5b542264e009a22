// "anull": sound passes unchanged.

#include "libmxfilter/filter_internal.h"

namespace {

constexpr MxFilterPad kInputs[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_AUDIO,
     .get_audio_buffer = kv_null_get_audio_buffer,
     .filter_samples = kv_null_filter_samples},
    {},
};

constexpr MxFilterPad kOutputs[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO},
    {},
};

} // namespace

extern constinit const MxFilter kv_af_anull = {
    .name = "anull",
    .inputs = kInputs,
    .outputs = kOutputs,
    .description = "Pass the source unchanged to the output.",
};
