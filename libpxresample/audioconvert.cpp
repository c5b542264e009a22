// Sample format conversion between any two of the ten formats, planar or
// packed, with an optional channel map on the input side.

#include <cstring>

#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample_internal.h"

namespace kv {

PxrConverter *pxr_converter_alloc(const PxrKernels *k, int out_fmt, int in_fmt, int channels, const int *ch_map)
{
    const int out_packed = mx_get_packed_sample_fmt(out_fmt), in_packed = mx_get_packed_sample_fmt(in_fmt);
    if (out_packed < 0 || in_packed < 0 || channels <= 0 || channels > PXR_CH_MAX)
        return nullptr;
    auto *c = static_cast<PxrConverter *>(mx_mallocz(sizeof(PxrConverter)));
    if (!c)
        return nullptr;
    c->fn = k->conv[out_packed][in_packed];
    c->channels = channels;
    c->in_fmt = in_packed;
    c->out_fmt = out_packed;
    c->in_bps = mx_get_bytes_per_sample(in_fmt);
    c->out_bps = mx_get_bytes_per_sample(out_fmt);
    c->ch_map = ch_map;
    return c;
}

void pxr_converter_free(PxrConverter **c)
{
    mx_freep(c);
}

void pxr_convert_samples(const PxrConverter *c, PxrAudioData *out, const PxrAudioData *in, int len)
{
    if (len <= 0)
        return;
    // Packed to packed with the same channels is one run over all samples.
    if (!c->ch_map && !in->planar && !out->planar && in->ch_count == c->channels && out->ch_count == c->channels) {
        c->fn(out->ch[0], in->ch[0], c->out_bps, c->in_bps, len * c->channels);
        return;
    }
    const ptrdiff_t is = in->planar ? c->in_bps : ptrdiff_t(c->in_bps) * in->ch_count;
    const ptrdiff_t os = out->planar ? c->out_bps : ptrdiff_t(c->out_bps) * out->ch_count;
    for (int ch = 0; ch < c->channels; ch++) {
        uint8_t *o = out->planar ? out->ch[ch] : out->ch[0] + ch * c->out_bps;
        const int ich = c->ch_map ? c->ch_map[ch] : ch;
        if (ich < 0) {
            const uint8_t fill = c->out_fmt == MX_SAMPLE_FMT_U8 ? 0x80 : 0;
            for (int i = 0; i < len; i++)
                std::memset(o + i * os, fill, c->out_bps);
            continue;
        }
        const uint8_t *p = in->planar ? in->ch[ich] : in->ch[0] + ich * c->in_bps;
        c->fn(o, p, os, is, len);
    }
}

} // namespace kv
