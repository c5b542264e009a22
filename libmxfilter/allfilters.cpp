// The filter registry and the ordered list of the filters of the build.

#include <algorithm>
#include <iterator>
#include <cstring>

#include "libmxfilter/filter_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/log.h"

extern const MxFilter kv_af_aformat;
extern const MxFilter kv_af_anull;
extern const MxFilter kv_af_aresample;
extern const MxFilter kv_af_asplit;
extern const MxFilter kv_af_pan;
extern const MxFilter kv_af_volume;
extern const MxFilter kv_asink_abuffersink;
extern const MxFilter kv_asrc_aevalsrc;
extern const MxFilter kv_asrc_anullsrc;
extern const MxFilter kv_asink_abuffersink_old;
extern const MxFilter kv_asrc_abuffer;
extern const MxFilter kv_vf_copy;
extern const MxFilter kv_vf_format;
extern const MxFilter kv_vf_noformat;
extern const MxFilter kv_vf_null;
extern const MxFilter kv_vf_scale;
extern const MxFilter kv_vf_setdar;
extern const MxFilter kv_vf_setpts;
extern const MxFilter kv_vf_setsar;
extern const MxFilter kv_vf_settb;
extern const MxFilter kv_vf_split;
extern const MxFilter kv_vsink_buffersink;
extern const MxFilter kv_vsrc_color;
extern const MxFilter kv_vsrc_nullsrc;
extern const MxFilter kv_vsrc_testsrc;
extern const MxFilter kv_vsink_buffersink_old;
extern const MxFilter kv_vsrc_buffer;

namespace kv {
namespace {

// Registration order of the build. Filters not built yet have no line; each
// one that lands takes its place here:
// aconvert, afifo, aformat, amerge, amix, anull, aresample, asetnsamples,
// ashowinfo, asplit, astreamsync, atempo, channelsplit, earwax, pan,
// silencedetect, volume, aevalsrc, amovie, anullsrc, abuffersink, anullsink,
// bbox, blackdetect, blackframe, boxblur, colormatrix, copy, crop, cropdetect,
// delogo, deshake, drawbox, fade, fieldorder, fifo, format, fps, gradfun,
// hflip, hqdn3d, idet, lut, lutrgb, lutyuv, mp, negate, noformat, null,
// overlay, pad, pixdesctest, removelogo, scale, select, setdar, setfield,
// setpts, setsar, settb, showinfo, slicify, split, super2xsai, swapuv,
// thumbnail, tile, tinterlace, transpose, unsharp, vflip, vhext, yadif,
// cellauto, color, life, mandelbrot, movie, mptestsrc, nullsrc, rgbtestsrc,
// testsrc, buffersink, nullsink, showwaves, buffer, abuffer, buffersink_old,
// abuffersink_old.
constexpr const MxFilter *kBuiltFilters[] = {
    &kv_af_aformat,
    &kv_af_anull,
    &kv_af_aresample,
    &kv_af_asplit,
    &kv_af_pan,
    &kv_af_volume,
    &kv_asrc_aevalsrc,
    &kv_asrc_anullsrc,
    &kv_asink_abuffersink,
    &kv_vf_copy,
    &kv_vf_format,
    &kv_vf_noformat,
    &kv_vf_null,
    &kv_vf_scale,
    &kv_vf_setdar,
    &kv_vf_setpts,
    &kv_vf_setsar,
    &kv_vf_settb,
    &kv_vf_split,
    &kv_vsrc_color,
    &kv_vsrc_nullsrc,
    &kv_vsrc_testsrc,
    &kv_vsink_buffersink,
    &kv_vsrc_buffer,
    &kv_asrc_abuffer,
    &kv_vsink_buffersink_old,
    &kv_asink_abuffersink_old,
};

// Filled once at start-up, read-only afterwards.
struct Registry {
    const MxFilter *items[MXFILTER_MAX_REGISTERED + 1];
    int count;
    bool all_done;
};

constinit Registry g_registry = {};

} // namespace
} // namespace kv

extern "C" {

int mxfilter_register(const MxFilter *filter)
{
    if (!filter)
        return MXERROR(EINVAL);
    auto &r = kv::g_registry;
    if (r.count == MXFILTER_MAX_REGISTERED) {
        mx_log(nullptr, MX_LOG_ERROR,
               "Maximum number of registered filters %d reached, impossible to register filter with name '%s'\n",
               MXFILTER_MAX_REGISTERED, filter->name);
        return MXERROR(ENOMEM);
    }
    r.items[r.count++] = filter;
    r.items[r.count] = nullptr;
    return 0;
}

void mxfilter_register_all(void)
{
    auto &r = kv::g_registry;
    if (r.all_done)
        return;
    r.all_done = true;
    for (const MxFilter *f : kv::kBuiltFilters)
        mxfilter_register(f);
}

const MxFilter *mxfilter_get_by_name(const char *name)
{
    if (!name)
        return nullptr;
    const auto &r = kv::g_registry;
    for (int i = 0; i < r.count; i++)
        if (!std::strcmp(r.items[i]->name, name))
            return r.items[i];
    return nullptr;
}

const MxFilter *mxfilter_next(const MxFilter *prev)
{
    const auto &r = kv::g_registry;
    if (!prev)
        return r.count ? r.items[0] : nullptr;
    const MxFilter *const *end = r.items + r.count;
    const MxFilter *const *at = std::find(r.items, end, prev);
    return at != end && at + 1 < end ? at[1] : nullptr;
}

void mxfilter_uninit(void)
{
    auto &r = kv::g_registry;
    std::fill(std::begin(r.items), std::end(r.items), nullptr);
    r.count = 0;
    r.all_done = false;
}

} // extern "C"
