// The shared part of the generated-sound sources "anullsrc" and "aevalsrc":
// the output link's lists, the sample clock and the end of a finite source.
#ifndef LIBMXFILTER_AUDIO_SOURCE_H
#define LIBMXFILTER_AUDIO_SOURCE_H

#include <cstdint>
#include <initializer_list>

#include "libmxfilter/filter_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace kv {

// One rate, one layout, and either one sample format or every one (fmt < 0).
inline int audio_source_query(MxFilterContext *ctx, int fmt, int sample_rate, uint64_t layout)
{
    MxFilterFormats *fmts = fmt >= 0 ? nullptr : kv_all_formats(MXMEDIA_TYPE_AUDIO);
    MxFilterFormats *rates = nullptr;
    MxFilterChannelLayouts *layouts = nullptr;
    if ((fmt >= 0 ? kv_add_format(&fmts, fmt) : (fmts ? 0 : -1)) < 0 || kv_add_format(&rates, sample_rate) < 0 ||
        kv_add_channel_layout(&layouts, layout) < 0) {
        for (MxFilterFormats *l : {fmts, rates})
            if (l)
                mx_free(l->formats), mx_free(l);
        if (layouts)
            mx_free(layouts->channel_layouts), mx_free(layouts);
        return MXERROR(ENOMEM);
    }
    kv_set_common_formats(ctx, fmts);
    kv_set_common_samplerates(ctx, rates);
    kv_set_common_channel_layouts(ctx, layouts);
    return 0;
}

// Samples of a source that lasts duration microseconds (-1: endless, INT64_MAX).
inline int64_t audio_source_total(int64_t duration, int sample_rate)
{
    return duration < 0 ? INT64_MAX : mx_rescale_rnd(duration, sample_rate, 1000000, MX_ROUND_NEAR_INF);
}

// Samples of the next block: nb_samples, fewer at the end, 0 when over.
inline int audio_source_block(int64_t done, int64_t total, int nb_samples)
{
    return done >= total ? 0 : total - done < nb_samples ? static_cast<int>(total - done) : nb_samples;
}

} // namespace kv

#endif
