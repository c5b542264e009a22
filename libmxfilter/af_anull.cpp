// "anull": sound passes unchanged.

#include "libmxfilter/filter_internal.h"

// Sets no init, private state or format query, so nothing is kept between buffers.
extern constinit const MxFilter kv_af_anull = {
    .name = "anull",
    .inputs = kv::null_audio_inputs,
    .outputs = kv::audio_outputs,
    .description = "Pass the source unchanged to the output.",
};
