// "null": pictures pass unchanged.

#include "libmxfilter/filter_internal.h"

// Without init, private data or a format query, it keeps no state between pictures.
extern constinit const MxFilter kv_vf_null = {
    .name = "null",
    .inputs = kv::null_video_inputs,
    .outputs = kv::video_outputs,
    .description = "Pass the source unchanged to the output.",
};
