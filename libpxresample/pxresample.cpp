// The resampler context: options, set-up of the conversion chain (input
// conversion, remixing and resampling in the cheaper order, dither, output
// conversion), the input buffer of the filter, and timestamp compensation.

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <climits>
#include <cstddef>
#include <cstring>

#include "libmxutil/channel_layout.h"
#include "libmxutil/cpu.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/rational.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/version.h"
#include "libpxresample/pxresample_internal.h"

namespace {

#define OFF(x) offsetof(PXResampler, x)
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;

// Fields such as in_ch_count appear under two names with the same offset, default and range, so a
// change to one row must be made in its twin too. MX_OPT_TYPE_CONST rows have offset 0 because
// they name a value, not a field; the unit string, such as "dither_method", ties them to the
// option that takes them. Channel layouts give their default through i64, the other rows through
// dbl. The empty row ends the table.
constexpr MxOption kOptions[] = {
    {"ich", "Input Channel Count", OFF(in_ch_count), MX_OPT_TYPE_INT, {.dbl = 2}, 0, PXR_CH_MAX, A, nullptr},
    {"in_channel_count", "Input Channel Count", OFF(in_ch_count), MX_OPT_TYPE_INT, {.dbl = 2}, 0, PXR_CH_MAX, A,
     nullptr},
    {"och", "Output Channel Count", OFF(out_ch_count), MX_OPT_TYPE_INT, {.dbl = 2}, 0, PXR_CH_MAX, A, nullptr},
    {"out_channel_count", "Output Channel Count", OFF(out_ch_count), MX_OPT_TYPE_INT, {.dbl = 2}, 0, PXR_CH_MAX, A,
     nullptr},
    {"uch", "Used Channel Count", OFF(used_ch_count), MX_OPT_TYPE_INT, {.dbl = 0}, 0, PXR_CH_MAX, A, nullptr},
    {"used_channel_count", "Used Channel Count", OFF(used_ch_count), MX_OPT_TYPE_INT, {.dbl = 0}, 0, PXR_CH_MAX, A,
     nullptr},
    {"isr", "Input Sample Rate", OFF(in_sample_rate), MX_OPT_TYPE_INT, {.dbl = 0}, 0, INT_MAX, A, nullptr},
    {"in_sample_rate", "Input Sample Rate", OFF(in_sample_rate), MX_OPT_TYPE_INT, {.dbl = 0}, 0, INT_MAX, A, nullptr},
    {"osr", "Output Sample Rate", OFF(out_sample_rate), MX_OPT_TYPE_INT, {.dbl = 0}, 0, INT_MAX, A, nullptr},
    {"out_sample_rate", "Output Sample Rate", OFF(out_sample_rate), MX_OPT_TYPE_INT, {.dbl = 0}, 0, INT_MAX, A,
     nullptr},
    {"isf", "Input Sample Format", OFF(in_sample_fmt), MX_OPT_TYPE_INT, {.dbl = -1}, -1, 265, A, nullptr},
    {"in_sample_fmt", "Input Sample Format", OFF(in_sample_fmt), MX_OPT_TYPE_INT, {.dbl = -1}, -1, 265, A, nullptr},
    {"osf", "Output Sample Format", OFF(out_sample_fmt), MX_OPT_TYPE_INT, {.dbl = -1}, -1, 265, A, nullptr},
    {"out_sample_fmt", "Output Sample Format", OFF(out_sample_fmt), MX_OPT_TYPE_INT, {.dbl = -1}, -1, 265, A,
     nullptr},
    {"tsf", "Internal Sample Format", OFF(int_sample_fmt), MX_OPT_TYPE_INT, {.dbl = -1}, -1, 8, A, nullptr},
    {"internal_sample_fmt", "Internal Sample Format", OFF(int_sample_fmt), MX_OPT_TYPE_INT, {.dbl = -1}, -1, 8, A,
     nullptr},
    {"icl", "Input Channel Layout", OFF(in_ch_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0, double(INT64_MAX), A,
     "channel_layout"},
    {"in_channel_layout", "Input Channel Layout", OFF(in_ch_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0,
     double(INT64_MAX), A, "channel_layout"},
    {"ocl", "Output Channel Layout", OFF(out_ch_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0,
     double(INT64_MAX), A, "channel_layout"},
    {"out_channel_layout", "Output Channel Layout", OFF(out_ch_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0,
     double(INT64_MAX), A, "channel_layout"},
    {"clev", "Center Mix Level", OFF(clev), MX_OPT_TYPE_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, A, nullptr},
    {"center_mix_level", "Center Mix Level", OFF(clev), MX_OPT_TYPE_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, A,
     nullptr},
    {"slev", "Sourround Mix Level", OFF(slev), MX_OPT_TYPE_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, A, nullptr},
    {"surround_mix_level", "Sourround Mix Level", OFF(slev), MX_OPT_TYPE_FLOAT, {.dbl = 0.7071067811865476}, -32, 32,
     A, nullptr},
    {"lfe_mix_level", "LFE Mix Level", OFF(lfe_mix_level), MX_OPT_TYPE_FLOAT, {.dbl = 0}, -32, 32, A, nullptr},
    {"rmvol", "Rematrix Volume", OFF(rematrix_volume), MX_OPT_TYPE_FLOAT, {.dbl = 1.0}, -1000, 1000, A, nullptr},
    {"rematrix_volume", "Rematrix Volume", OFF(rematrix_volume), MX_OPT_TYPE_FLOAT, {.dbl = 1.0}, -1000, 1000, A,
     nullptr},
    {"flags", nullptr, OFF(flags), MX_OPT_TYPE_FLAGS, {.dbl = 0}, 0, UINT_MAX, A, "flags"},
    {"pxr_flags", nullptr, OFF(flags), MX_OPT_TYPE_FLAGS, {.dbl = 0}, 0, UINT_MAX, A, "flags"},
    {"res", "Force Resampling", 0, MX_OPT_TYPE_CONST, {.dbl = PXR_FLAG_RESAMPLE}, INT_MIN, INT_MAX, A, "flags"},
    {"dither_scale", "Dither Scale", OFF(dither_scale), MX_OPT_TYPE_FLOAT, {.dbl = 1}, 0, INT_MAX, A, nullptr},
    {"dither_method", "Dither Method", OFF(dither_method), MX_OPT_TYPE_INT, {.dbl = 0}, 0, PXR_DITHER_NB - 1, A,
     "dither_method"},
    {"rectangular", "Rectangular Dither", 0, MX_OPT_TYPE_CONST, {.dbl = PXR_DITHER_RECTANGULAR}, INT_MIN, INT_MAX, A,
     "dither_method"},
    {"triangular", "Triangular Dither", 0, MX_OPT_TYPE_CONST, {.dbl = PXR_DITHER_TRIANGULAR}, INT_MIN, INT_MAX, A,
     "dither_method"},
    {"triangular_hp", "Triangular Dither With High Pass", 0, MX_OPT_TYPE_CONST,
     {.dbl = PXR_DITHER_TRIANGULAR_HIGHPASS}, INT_MIN, INT_MAX, A, "dither_method"},
    {"filter_size", "Resampling Filter Size", OFF(filter_size), MX_OPT_TYPE_INT, {.dbl = 16}, 0, INT_MAX, A, nullptr},
    {"phase_shift", "Resampling Phase Shift", OFF(phase_shift), MX_OPT_TYPE_INT, {.dbl = 10}, 0, 30, A, nullptr},
    {"linear_interp", "Use Linear Interpolation", OFF(linear_interp), MX_OPT_TYPE_INT, {.dbl = 0}, 0, 1, A, nullptr},
    {"cutoff", "Cutoff Frequency Ratio", OFF(cutoff), MX_OPT_TYPE_DOUBLE, {.dbl = 0.8}, 0, 1, A, nullptr},
    {"min_comp",
     "Minimum difference between timestamps and audio data (in seconds) below which no timestamp compensation of "
     "either kind is applied",
     OFF(min_compensation), MX_OPT_TYPE_FLOAT, {.dbl = FLT_MAX}, 0, FLT_MAX, A, nullptr},
    {"min_hard_comp",
     "Minimum difference between timestamps and audio data (in seconds) to trigger padding/trimming the data.",
     OFF(min_hard_compensation), MX_OPT_TYPE_FLOAT, {.dbl = 0.1}, 0, INT_MAX, A, nullptr},
    {"comp_duration", "Duration (in seconds) over which data is stretched/squeezed to make it match the timestamps.",
     OFF(soft_compensation_duration), MX_OPT_TYPE_FLOAT, {.dbl = 1}, 0, INT_MAX, A, nullptr},
    {"max_soft_comp", "Maximum factor by which data is stretched/squeezed to make it match the timestamps.",
     OFF(max_soft_compensation), MX_OPT_TYPE_FLOAT, {.dbl = 0}, INT_MIN, INT_MAX, A, nullptr},
    {},
};
#undef OFF

const char *item_name(void *)
{
    return "PXResampler";
}

// The two offsets point at log_level_offset and log_ctx, which pxr_alloc_set_opts fills from its
// last two arguments.
constexpr MxClass kClass = {
    .class_name = "PXResampler",
    .item_name = item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = offsetof(PXResampler, log_level_offset),
    .parent_context_field = offsetof(PXResampler, log_ctx),
};

} // namespace

namespace kv {

// Makes room for count samples per channel and keeps the samples already held. Growth moves the
// storage, so a PxrAudioData copied from this one beforehand holds stale plane pointers and must
// be taken again. When the request is refused or memory runs out, the old buffer stays as it was.
int pxr_realloc_audio(PxrAudioData *a, int count)
{
    // Plane sizes stay below 2^30 bytes; buffers grow to twice the request.
    const int64_t unit = int64_t(a->bps) * (a->planar ? 1 : a->ch_count);
    // The unit is at least 1 here, so this bound also keeps the doubling of count below within an
    // int. Packed data counts all channels in one unit; planar data counts a single channel.
    if (count < 0 || unit <= 0 || int64_t(count) * 2 * unit > (1 << 30) - 1)
        return MXERROR(EINVAL);
    // A request for 0 samples on an empty buffer succeeds without allocating, so its plane
    // pointers stay null.
    if (a->count >= count)
        return 0;
    count *= 2;
    // Each plane is rounded up to 32 bytes. A request for 100 samples of 2-byte planar audio
    // becomes 200 samples or 400 bytes, and the plane takes 416.
    const size_t plane = (size_t(count) * unit + 31) & ~size_t(31);
    uint8_t *data = static_cast<uint8_t *>(mx_mallocz(plane * (a->planar ? a->ch_count : 1)));
    if (!data)
        return MXERROR(ENOMEM);
    // The old samples of a plane must be copied before its pointer is replaced, since ch[i] is the
    // only record of where they start. In packed data the pointers lie bps bytes apart within one
    // block, which is copied whole after the loop.
    for (int i = 0; i < a->ch_count; i++) {
        uint8_t *p = data + (a->planar ? i * plane : size_t(i) * a->bps);
        if (a->planar && a->data)
            std::memcpy(p, a->ch[i], size_t(a->count) * a->bps);
        a->ch[i] = p;
    }
    if (!a->planar && a->data)
        std::memcpy(data, a->data, size_t(a->count) * unit);
    mx_free(a->data);
    a->data = data;
    a->count = count;
    return 0;
}

// Points a at memory owned by the caller without touching data or count. Null planes clear the
// pointers, and packed audio derives them all from planes[0], so a test of ch[0] tells
// convert_impl whether a buffer was given in either layout.
void pxr_fill_audiodata(PxrAudioData *a, uint8_t *const *planes)
{
    for (int i = 0; i < a->ch_count; i++) {
        if (!planes)
            a->ch[i] = nullptr;
        else if (a->planar)
            a->ch[i] = planes[i];
        else
            a->ch[i] = planes[0] ? planes[0] + size_t(i) * a->bps : nullptr;
    }
}

// Format, sample size and channel count survive, so pxr_realloc_audio can fill the same struct
// again without another set_fmt.
void pxr_free_audio(PxrAudioData *a)
{
    mx_freep(&a->data);
    std::memset(a->ch, 0, sizeof(a->ch));
    a->count = 0;
}

} // namespace kv

using namespace kv;

namespace {

// Leaves data, count and the plane pointers alone. Storage still held from another format has to
// be released as well, because count would then be read in the wrong sample size.
void set_fmt(PxrAudioData *a, int fmt, int channels)
{
    a->fmt = fmt;
    a->bps = mx_get_bytes_per_sample(fmt);
    a->planar = mx_sample_fmt_is_planar(fmt);
    a->ch_count = channels;
}

// dst = src moved on by n samples.
void buf_set(PxrAudioData *dst, const PxrAudioData *src, int n)
{
    // The struct copy shares the storage of src and owns nothing: such a view must be neither
    // freed nor grown.
    if (dst != src)
        *dst = *src;
    // A negative n moves back, which resample_step uses to reread input. For packed stereo with
    // 2-byte samples, n = 3 moves every pointer by 12 bytes. Null planes are skipped below, since
    // a call without output passes views that have none.
    const ptrdiff_t step = ptrdiff_t(n) * dst->bps * (dst->planar ? 1 : dst->ch_count);
    for (int i = 0; i < dst->ch_count; i++)
        if (dst->ch[i])
            dst->ch[i] += step;
}

// The sample size, layout and channel count come from out alone, so both sides must share one
// format. Source and destination may overlap.
void copy_audio(PxrAudioData *out, const PxrAudioData *in, int count)
{
    if (count <= 0)
        return;
    if (out->planar)
        for (int i = 0; i < out->ch_count; i++)
            std::memmove(out->ch[i], in->ch[i], size_t(count) * out->bps);
    else
        std::memmove(out->ch[0], in->ch[0], size_t(count) * out->bps * out->ch_count);
}

// Leaves s->resample in place: pxr_init hands the existing filter to pxr_resampler_init or frees
// it itself, and pxr_free releases it separately.
void free_stages(PXResampler *s)
{
    for (PxrAudioData *a : {&s->postin, &s->midbuf, &s->preout, &s->in_buffer, &s->dither, &s->silence, &s->drop_temp})
        pxr_free_audio(a);
    pxr_converter_free(&s->in_convert);
    pxr_converter_free(&s->out_convert);
    pxr_converter_free(&s->full_convert);
    pxr_rematrix_free(s);
}

int check_fmt(PXResampler *s, int fmt, const char *what)
{
    if (fmt < 0 || fmt >= MX_SAMPLE_FMT_NB) {
        mx_log(s, MX_LOG_ERROR, "Requested %s sample format %d is invalid\n", what, fmt);
        return MXERROR(EINVAL);
    }
    return 0;
}

/* ---- the resampling step with the input buffer -------------------------- */

int resample_step(PXResampler *s, PxrAudioData *out_param, int out_count, const PxrAudioData *in_param, int in_count)
{
    PxrAudioData in = *in_param, out = *out_param, tmp;
    // border counts the samples copied from this call's input to the end of in_buffer. The same
    // samples still lie directly before in, which makes it possible to step back to them.
    int ret_sum = 0, border = 0;
    bool capped = false;
    for (;;) {
        int consumed = 0;
        // resample_in_constraint means the last call ended with output room to spare, so the
        // buffer alone held too little input. Running the filter on it again before new samples
        // arrive would be pointless.
        if (!s->resample_in_constraint && s->in_buffer_count) {
            // While the filter reports capped, the call is repeated on the remaining input. The
            // test of consumed ends the loop when a pass takes no input, which could otherwise
            // repeat forever.
            do {
                buf_set(&tmp, &s->in_buffer, s->in_buffer_index);
                const int ret =
                    pxr_multiple_resample(s, &out, out_count, &tmp, s->in_buffer_count, &consumed, &capped);
                if (ret < 0)
                    return ret;
                out_count -= ret;
                ret_sum += ret;
                buf_set(&out, &out, ret);
                s->in_buffer_count -= consumed;
                s->in_buffer_index += consumed;
            } while (capped && out_count && consumed);
            if (!in_count)
                break;
            // Suppose 10 old samples are held and 1000 come in: 12 are copied, making 22 with
            // border 12. If the filter then takes 15, the 7 left are all new, so in moves back by
            // 7, in_count rises from 988 to 995 and the buffer is empty.
            if (s->in_buffer_count <= border) {
                // What is left in the buffer came from this call: read it
                // from the caller's data instead.
                buf_set(&in, &in, -s->in_buffer_count);
                in_count += s->in_buffer_count;
                s->in_buffer_count = 0;
                s->in_buffer_index = 0;
                border = 0;
            }
        }
        // With nothing buffered, the filter can read the input in place. Only the part it does not
        // consume is copied further down.
        if (in_count && !s->in_buffer_count) {
            s->in_buffer_index = 0;
            const int ret = pxr_multiple_resample(s, &out, out_count, &in, in_count, &consumed, &capped);
            if (ret < 0)
                return ret;
            out_count -= ret;
            ret_sum += ret;
            buf_set(&out, &out, ret);
            in_count -= consumed;
            buf_set(&in, &in, consumed);
        }

        const int64_t size = int64_t(s->in_buffer_index) + s->in_buffer_count + in_count;
        // When the tail is too short but the used-up front can hold everything, the samples move
        // to the front instead of the buffer growing. With capacity 900, index 600, 100 held and
        // 300 new, 1000 would not fit, while 400 fit in the first 600.
        if (size > s->in_buffer.count && s->in_buffer_count + in_count <= s->in_buffer_index) {
            buf_set(&tmp, &s->in_buffer, s->in_buffer_index);
            copy_audio(&s->in_buffer, &tmp, s->in_buffer_count);
            s->in_buffer_index = 0;
        } else if (size > INT_MAX) {
            return MXERROR(EINVAL);
        } else if (int ret = pxr_realloc_audio(&s->in_buffer, int(size)); ret < 0) {
            return ret;
        }

        if (in_count) {
            int count = in_count;
            // Copies just enough behind the old samples to let the filter get past them. With no
            // output room left, the whole input is stored at once, since nothing more can be
            // produced in this call.
            if (s->in_buffer_count && s->in_buffer_count + 2 < count && out_count)
                count = s->in_buffer_count + 2;
            buf_set(&tmp, &s->in_buffer, s->in_buffer_index + s->in_buffer_count);
            copy_audio(&tmp, &in, count);
            s->in_buffer_count += count;
            in_count -= count;
            border += count;
            buf_set(&in, &in, count);
            s->resample_in_constraint = 0;
            // Another pass is needed when old samples now have new ones behind them, when input is
            // still uncopied, or when a capped filter has room to go on. Otherwise the buffer
            // holds only the tail the filter has just left over.
            if (s->in_buffer_count != count || in_count || (capped && out_count))
                continue;
        }
        break;
    }
    // Spare output room means the input ran out; the next call reads this to skip the buffer until
    // it has added samples.
    s->resample_in_constraint = out_count != 0;
    return ret_sum;
}

/* ---- one pass through the stages ----------------------------------------- */

int add_dither(PXResampler *s, PxrAudioData *preout, int count)
{
    const int old = s->dither.count;
    // A request for 65536 samples gives 131072 after the doubling in pxr_realloc_audio. Blocks of
    // 1024 then use 128 different stretches before the position returns to 0.
    if (int ret = pxr_realloc_audio(&s->dither, count > 65536 ? count : 65536); ret < 0)
        return ret;
    // New noise is needed only when the buffer has grown, since the added part holds zeros.
    if (s->dither.count != old) {
        for (int ch = 0; ch < s->dither.ch_count; ch++) {
            // The shift gives each of the first 32 channels its own seed. From channel 32 on the
            // seed is 0, because shifting a 32-bit value by 32 or more is undefined.
            const uint32_t seed = ch < 32 ? uint32_t(1942904875u) << ch : 0;
            if (int ret = pxr_dither_fill(s->dither.ch[ch], s->dither.count, seed, s->dither_method,
                                          s->int_sample_fmt, s->noise_scale);
                ret < 0)
                return ret;
        }
    }
    // A block never straddles the end: if it does not fit in the rest, it starts again at the
    // beginning.
    if (s->dither_pos + count > s->dither.count)
        s->dither_pos = 0;
    for (int ch = 0; ch < preout->ch_count; ch++)
        pxr_mix_add(s, preout->ch[ch], preout->ch[ch], s->dither.ch[ch] + size_t(s->dither_pos) * s->dither.bps,
                    count);
    s->dither_pos += count;
    return 0;
}

// Chooses a buffer for each stage so that skipped stages cost no copy. A skipped stage has the
// same pointer as the one before it, and the pointer comparisons further down decide which stages
// run. Returns the number of samples written, which the filter may make smaller than out_count.
int convert_internal(PXResampler *s, PxrAudioData *out, int out_count, PxrAudioData *in, int in_count)
{
    if (s->full_convert) {
        pxr_convert_samples(s->full_convert, out, in, in_count);
        return in_count;
    }
    if (s->mix_pair) { // without resampling, in_count = out_count
        pxr_rematrix_pair(s, out->ch[0], in->ch[0], in_count);
        return in_count;
    }
    int ret;
    // The buffers must grow before midbuf_tmp and preout_tmp are copied from them, or the copies
    // would point at freed memory. midbuf holds output-rate samples if resampling comes first,
    // input-rate samples otherwise.
    if ((ret = pxr_realloc_audio(&s->postin, in_count)) < 0)
        return ret;
    if ((ret = pxr_realloc_audio(&s->midbuf, s->resample_first ? out_count : in_count)) < 0)
        return ret;
    if ((ret = pxr_realloc_audio(&s->preout, out_count)) < 0)
        return ret;

    PxrAudioData in_view = *in; // the caller's planes as a stage of used_ch_count channels
    in_view.ch_count = s->used_ch_count;
    PxrAudioData midbuf_tmp = s->midbuf, preout_tmp = s->preout;
    PxrAudioData *postin = &s->postin, *midbuf = &midbuf_tmp, *preout = &preout_tmp;
    const bool resample = s->resample != nullptr;
    // skip1 and skip2 follow the order of the stages, not their kind. Take planar float stereo
    // going from 48000 to 44100 Hz as packed 16-bit: remixing comes first but is not needed, so
    // skip1 is set, and the filter reads the caller's planes directly and writes to preout.
    const bool skip1 = s->resample_first ? !resample : !s->rematrix;
    const bool skip2 = s->resample_first ? !s->rematrix : !resample;

    // Dither is added in place, so it never runs on the caller's input.
    if (s->int_sample_fmt == s->in_sample_fmt && s->in.planar && !s->has_ch_map && !(s->dithering && skip1 && skip2))
        postin = &in_view;
    if (skip1)
        midbuf = postin;
    if (skip2)
        preout = midbuf;
    // If the output already has the internal planar format, the last active stage writes straight
    // into the caller's planes. All pointers that shared its buffer move together, so that the
    // comparisons below still see the skipped stages as skipped.
    if (s->int_sample_fmt == s->out_sample_fmt && s->out.planar) {
        if (preout == &in_view) {
            const int n = out_count < in_count ? out_count : in_count;
            copy_audio(out, &in_view, n);
            return n;
        }
        if (preout == postin)
            preout = midbuf = postin = out;
        else if (preout == midbuf)
            preout = midbuf = out;
        else
            preout = out;
    }

    if (postin != &in_view)
        pxr_convert_samples(s->in_convert, postin, in, in_count);

    if (s->resample_first) {
        // Resampling replaces out_count with the count really produced, and the remix and output
        // conversion after it must use that number.
        if (postin != midbuf && (out_count = resample_step(s, midbuf, out_count, postin, in_count)) < 0)
            return out_count;
        if (midbuf != preout && (ret = pxr_rematrix(s, preout, midbuf, out_count)) < 0)
            return ret;
    } else {
        if (postin != midbuf && (ret = pxr_rematrix(s, midbuf, postin, in_count)) < 0)
            return ret;
        if (midbuf != preout && (out_count = resample_step(s, preout, out_count, midbuf, in_count)) < 0)
            return out_count;
    }

    // Dither goes on last, directly before the conversion to the output format, and is left out
    // together with it when the result is already in out.
    if (preout != out && out_count) {
        if (s->dithering && (ret = add_dither(s, preout, out_count)) < 0)
            return ret;
        pxr_convert_samples(s->out_convert, out, preout, out_count);
    }
    return out_count;
}

// Appends the held samples in reverse order, giving the filter something to read beyond the end of
// the input so that the last real samples can come out.
void flush_mirror(PXResampler *s)
{
    PxrAudioData *a = &s->in_buffer;
    const int count = s->in_buffer_count;
    if (pxr_realloc_audio(a, s->in_buffer_index + 2 * count) < 0)
        return; // nothing mirrored: the flush ends at the last full output
    for (int ch = 0; ch < a->ch_count; ch++)
        for (int j = 0; j < count; j++)
            std::memcpy(a->ch[ch] + size_t(s->in_buffer_index + count + j) * a->bps,
                        a->ch[ch] + size_t(s->in_buffer_index + count - 1 - j) * a->bps, a->bps);
    // Only half of the mirrored samples, rounded up, are counted as input. With a b c d held, d c
    // b a is written behind them and the count rises from 4 to 6, so the filter sees a b c d d c.
    s->in_buffer_count += (count + 1) / 2;
}

// Common path of pxr_convert, pxr_inject_silence and pxr_drop_output. flush is a separate argument
// because null input alone does not mean the end: pxr_drop_output passes none, and the discard
// loop clears in_arg after handing the input on. Input that finds no output room is kept in
// in_buffer.
int convert_impl(PXResampler *s, uint8_t **out_arg, int out_count, const uint8_t **in_arg, int in_count, bool flush)
{
    if (!s || !s->initialised) {
        mx_log(s, MX_LOG_ERROR, "Context has not been initialized\n");
        return MXERROR(EINVAL);
    }
    if (out_count < 0 || in_count < 0)
        return MXERROR(EINVAL);
    if (!out_arg)
        out_count = 0;
    if (!in_arg)
        in_count = 0;

    while (s->drop_output > 0) {
        // The discarded output goes through a scratch block of bounded size,
        // so that a long discard needs no buffer of its length.
        if (int ret = pxr_realloc_audio(&s->drop_temp, s->drop_output < 65536 ? s->drop_output : 65536); ret < 0)
            return ret;
        uint8_t *tmp[PXR_CH_MAX];
        // Entries past the last plane repeat plane 0, so the whole array is initialised.
        for (int i = 0; i < PXR_CH_MAX; i++)
            tmp[i] = s->drop_temp.ch[i < s->drop_temp.ch_count ? i : 0];
        // Never asks for more than is left to discard, so wanted output is not lost. With 200000
        // samples to drop and enough input held, the first block takes 131072 and the second
        // 68928.
        const int n = s->drop_output < s->drop_temp.count ? s->drop_output : s->drop_temp.count;
        s->drop_output = -s->drop_output; // keeps the inner call from dropping too
        const int ret = convert_impl(s, tmp, n, in_arg, in_count, flush);
        s->drop_output = -s->drop_output;
        // The inner call has used or buffered the input, so passing it again would duplicate it.
        // For example, 480 samples arrive without resampling while 1000 are to be dropped: 480 go,
        // 520 remain, and the next round yields 0 and returns, leaving the rest for later calls.
        in_count = 0;
        in_arg = nullptr;
        if (ret < 0)
            return ret;
        if (ret > 0) {
            s->drop_output -= ret;
            continue;
        }
        if (s->drop_output || !out_arg)
            return 0;
        flush = false; // a flush asked for went to the discarded part already
    }

    if (!in_arg && flush) {
        if (!s->in_buffer_count)
            return 0;
        // The mirror is added once, however many calls draining takes. Without the flushed flag,
        // every flush would extend the buffer again and the output would not end. pxr_init clears
        // the flag.
        if (s->resample && !s->flushed)
            flush_mirror(s);
        // No new input will come during a flush, so the buffer has to be tried even if it was too
        // short before.
        s->resample_in_constraint = 0;
        s->flushed = 1;
    }

    PxrAudioData in = s->in, out = s->out;
    pxr_fill_audiodata(&in, const_cast<uint8_t *const *>(in_arg));
    pxr_fill_audiodata(&out, out_arg);
    // A null buffer is accepted only with a count of 0. For packed and planar audio alike, ch[0]
    // stands for the first plane given.
    if ((in_count && !in.ch[0]) || (out_count && !out.ch[0]))
        return MXERROR(EINVAL);

    int total;
    if (s->resample) {
        // The stage buffers grow to the output count: bound it by what the
        // filter can make of the input, not by the room the caller gives.
        const PxrResampler *c = s->resample;
        // The 128-bit type leaves room for the shift and the product with src_incr. With 480 new
        // samples, none held, a filter length of 16, a phase shift of 10, src_incr 1 and dst_incr
        // 1024, the bound is 498. The division requires a dst_incr above 0, which
        // pxr_set_compensation checks before changing it.
        const __int128 most = (((__int128(s->in_buffer_count) + in_count + c->filter_length) << c->phase_shift) + 2) *
                                  c->src_incr / c->dst_incr + 2;
        if (most < out_count)
            out_count = int(most);
        total = convert_internal(s, &out, out_count, &in, in_count);
        if (total < 0)
            return total;
    } else {
        total = 0;
        PxrAudioData tmp;
        // Held samples go out before new ones to keep their order. With 100 held, room for 250 and
        // 300 arriving, 100 come from the buffer, 150 from the input, and the last 150 are stored.
        if (s->in_buffer_count) {
            const int n = s->in_buffer_count < out_count ? s->in_buffer_count : out_count;
            buf_set(&tmp, &s->in_buffer, s->in_buffer_index);
            const int ret = convert_internal(s, &out, n, &tmp, n);
            if (ret < 0)
                return ret;
            out_count -= ret;
            total += ret;
            s->in_buffer_count -= ret;
            s->in_buffer_index += ret;
            buf_set(&out, &out, ret);
            if (!s->in_buffer_count)
                s->in_buffer_index = 0;
        }
        // If held samples remain, they have used up out_count, so new input cannot overtake them
        // here.
        if (in_count && out_count) {
            const int n = in_count < out_count ? in_count : out_count;
            const int ret = convert_internal(s, &out, n, &in, n);
            if (ret < 0)
                return ret;
            buf_set(&in, &in, ret);
            in_count -= ret;
            out_count -= ret;
            total += ret;
        }
        if (in_count) {
            const int64_t size = int64_t(s->in_buffer_index) + s->in_buffer_count + in_count;
            // Same choice as in resample_step: move to the front when the used-up part is large
            // enough, otherwise grow. in_buffer holds the input format here, as no stage has run
            // on these samples.
            if (size > s->in_buffer.count && s->in_buffer_count + in_count <= s->in_buffer_index) {
                buf_set(&tmp, &s->in_buffer, s->in_buffer_index);
                copy_audio(&s->in_buffer, &tmp, s->in_buffer_count);
                s->in_buffer_index = 0;
            } else if (size > INT_MAX) {
                return MXERROR(EINVAL);
            } else if (int ret = pxr_realloc_audio(&s->in_buffer, int(size)); ret < 0) {
                return ret;
            }
            buf_set(&tmp, &s->in_buffer, s->in_buffer_index + s->in_buffer_count);
            copy_audio(&tmp, &in, in_count);
            s->in_buffer_count += in_count;
        }
    }
    // outpts counts in units of 1 / (in_sample_rate * out_sample_rate) second, where one output
    // sample lasts in_sample_rate units. Discarded samples do not advance it: the inner call sees
    // a negative drop_output.
    if (total > 0 && !s->drop_output)
        s->outpts += int64_t(total) * s->in_sample_rate;
    return total;
}

} // namespace

/* ---- public calls ---------------------------------------------------------- */

extern "C" const MxClass *pxr_get_class(void)
{
    return &kClass;
}

extern "C" PXResampler *pxr_alloc(void)
{
    auto *s = static_cast<PXResampler *>(mx_mallocz(sizeof(PXResampler)));
    if (!s)
        return nullptr;
    // mx_opt_set_defaults receives nothing but the context, so the class with the option table has
    // to be in place first.
    s->mx_class = &kClass;
    // -1 means that no internal format was chosen automatically. The zero left by mx_mallocz would
    // pass the >= 0 test in pxr_init as a real format.
    s->auto_int_fmt = -1;
    mx_opt_set_defaults(s);
    return s;
}

// Sets up a new context, or reuses s if it is given. The internal format and used channel count
// are reset so that pxr_init derives them again. Nothing takes effect until pxr_init is called.
extern "C" PXResampler *pxr_alloc_set_opts(PXResampler *s, int64_t out_ch_layout, enum MxSampleFormat out_sample_fmt,
                                           int out_sample_rate, int64_t in_ch_layout,
                                           enum MxSampleFormat in_sample_fmt, int in_sample_rate, int log_offset,
                                           void *log_ctx)
{
    if (!s && !(s = pxr_alloc()))
        return nullptr;
    s->log_level_offset = log_offset;
    s->log_ctx = log_ctx;
    if (mx_opt_set_int(s, "ocl", out_ch_layout, 0) < 0 || mx_opt_set_int(s, "osf", out_sample_fmt, 0) < 0 ||
        mx_opt_set_int(s, "osr", out_sample_rate, 0) < 0 || mx_opt_set_int(s, "icl", in_ch_layout, 0) < 0 ||
        mx_opt_set_int(s, "isf", in_sample_fmt, 0) < 0 || mx_opt_set_int(s, "isr", in_sample_rate, 0) < 0 ||
        mx_opt_set_int(s, "tsf", MX_SAMPLE_FMT_NONE, 0) < 0 || mx_opt_set_int(s, "uch", 0, 0) < 0) {
        // The context is freed even if the caller passed it in, so after a null result the old
        // pointer must not be used.
        pxr_free(&s);
        return nullptr;
    }
    // Counts beyond the option range are refused by pxr_init with a message.
    s->in_ch_count = mx_get_channel_layout_nb_channels(uint64_t(in_ch_layout));
    s->out_ch_count = mx_get_channel_layout_nb_channels(uint64_t(out_ch_layout));
    return s;
}

// Accepts null and clears the caller's pointer. The array given to pxr_set_channel_mapping is not
// freed; it stays with the caller.
extern "C" void pxr_free(PXResampler **ps)
{
    if (!ps || !*ps)
        return;
    PXResampler *s = *ps;
    free_stages(s);
    pxr_resampler_free(&s->resample);
    mx_opt_free(s);
    mx_freep(ps);
}

// May be called again after options change; samples still buffered are then discarded. initialised
// stays 0 until the last step, so after a failure the convert calls refuse the context. Counts and
// layouts are completed in place, so a later call starts from the filled-in values.
extern "C" int pxr_init(PXResampler *s)
{
    if (!s)
        return MXERROR(EINVAL);
    int ret;
    s->initialised = 0;
    s->in_buffer_index = 0;
    s->in_buffer_count = 0;
    s->resample_in_constraint = 0;
    free_stages(s);
    s->flushed = 0;
    s->dither_pos = 0;
    s->has_ch_map = 0;
    pxr_kernels_init(&s->kernels, mx_get_cpu_flags());

    if ((ret = check_fmt(s, s->in_sample_fmt, "input")) < 0 || (ret = check_fmt(s, s->out_sample_fmt, "output")) < 0)
        return ret;
    if (s->in_sample_rate <= 0 || s->out_sample_rate <= 0) {
        mx_log(s, MX_LOG_ERROR, "Requested sample rates %d Hz -> %d Hz are invalid\n", s->in_sample_rate,
               s->out_sample_rate);
        return MXERROR(EINVAL);
    }

    // A format chosen by an earlier initialisation is chosen again for the
    // current input, unless the caller has set one since.
    if (s->auto_int_fmt >= 0 && s->int_sample_fmt == s->auto_int_fmt)
        s->int_sample_fmt = MX_SAMPLE_FMT_NONE;
    s->auto_int_fmt = -1;
    // The choice depends on the input only: 8-bit and 16-bit integers work in S16P, double in
    // DBLP, and the rest, 32-bit integers included, in FLTP.
    if (s->int_sample_fmt == MX_SAMPLE_FMT_NONE) {
        const int p = mx_get_planar_sample_fmt(s->in_sample_fmt);
        if (p == MX_SAMPLE_FMT_U8P || p == MX_SAMPLE_FMT_S16P) {
            s->int_sample_fmt = MX_SAMPLE_FMT_S16P;
        } else if (p == MX_SAMPLE_FMT_DBLP) {
            mx_log(s, MX_LOG_DEBUG, "Using double precision mode\n");
            s->int_sample_fmt = MX_SAMPLE_FMT_DBLP;
        } else {
            s->int_sample_fmt = MX_SAMPLE_FMT_FLTP;
        }
        s->auto_int_fmt = s->int_sample_fmt;
    }
    if (s->int_sample_fmt < MX_SAMPLE_FMT_S16P || s->int_sample_fmt > MX_SAMPLE_FMT_DBLP) {
        const char *name = mx_get_sample_fmt_name(s->int_sample_fmt);
        mx_log(s, MX_LOG_ERROR,
               "Requested sample format %s is not supported internally, S16/S32/FLT/DBL is supported\n",
               name ? name : "none");
        return MXERROR(EINVAL);
    }

    // From here on, a non-null s->resample is what tells the other functions that a filter is in
    // use. The flag forces one at equal rates, as pxr_set_compensation needs; a filter left from
    // an earlier set-up is freed when it is no longer wanted.
    if (s->out_sample_rate != s->in_sample_rate || (s->flags & PXR_FLAG_RESAMPLE)) {
        if ((ret = pxr_resampler_init(s, &s->resample, s->out_sample_rate, s->in_sample_rate, s->filter_size,
                                      s->phase_shift, s->linear_interp, s->cutoff, s->int_sample_fmt)) < 0)
            return ret;
    } else {
        pxr_resampler_free(&s->resample);
    }

    // Counts and layouts fill each other in, so the order matters. A count without a layout gets
    // the default layout for that count, and below, a count of 0 is taken from the layout. A
    // layout that contradicts the used count is dropped first, so that it can be replaced by a
    // default.
    if (!s->used_ch_count)
        s->used_ch_count = s->in_ch_count;
    if (s->used_ch_count && s->in_ch_layout &&
        s->used_ch_count != mx_get_channel_layout_nb_channels(uint64_t(s->in_ch_layout))) {
        mx_log(s, MX_LOG_WARNING,
               "Input channel layout has a different number of channels than the number of used channels, ignoring "
               "layout\n");
        s->in_ch_layout = 0;
    }
    if (!s->in_ch_layout)
        s->in_ch_layout = mx_get_default_channel_layout(s->used_ch_count);
    if (!s->out_ch_layout)
        s->out_ch_layout = mx_get_default_channel_layout(s->out_ch_count);
    // Both layouts must be settled before this comparison. A volume other than 1 or a matrix from
    // the caller makes the remix necessary even between equal layouts.
    s->rematrix = s->out_ch_layout != s->in_ch_layout || s->rematrix_volume != 1.0f || s->rematrix_custom;

    if (!s->used_ch_count)
        s->used_ch_count = mx_get_channel_layout_nb_channels(uint64_t(s->in_ch_layout));
    if (!s->out_ch_count)
        s->out_ch_count = mx_get_channel_layout_nb_channels(uint64_t(s->out_ch_layout));
    if (!s->in_ch_count)
        s->in_ch_count = s->used_ch_count;
    if (!s->used_ch_count) {
        mx_log(s, MX_LOG_ERROR, "Input channel count and layout are unset\n");
        return -1;
    }
    if (!s->out_ch_count) {
        mx_log(s, MX_LOG_ERROR, "Output channel count and layout are unset\n");
        return -1;
    }
    // Must precede the channel map loop and set_fmt: later code indexes arrays of PXR_CH_MAX
    // entries, such as the plane lists in convert_impl and pxr_inject_silence, by these counts.
    if (s->in_ch_count > PXR_CH_MAX || s->used_ch_count > PXR_CH_MAX || s->out_ch_count > PXR_CH_MAX) {
        mx_log(s, MX_LOG_ERROR, "At most %d channels are supported\n", PXR_CH_MAX);
        return MXERROR(EINVAL);
    }
    if (s->out_ch_layout && mx_get_channel_layout_nb_channels(uint64_t(s->out_ch_layout)) != s->out_ch_count) {
        mx_log(s, MX_LOG_ERROR, "Output channel layout has a different number of channels than the output\n");
        return MXERROR(EINVAL);
    }
    // Entry i names the input channel that feeds used channel i, and -1 is accepted for none. The
    // values are checked and copied, so the caller's array is read only during this call. With a
    // map, more channels may be used than the input has, since entries can repeat.
    if (s->channel_map) {
        for (int i = 0; i < s->used_ch_count; i++) {
            const int c = s->channel_map[i];
            if (c < -1 || c >= s->in_ch_count) {
                mx_log(s, MX_LOG_ERROR, "Channel map entry %d names input channel %d of %d\n", i, c, s->in_ch_count);
                return MXERROR(EINVAL);
            }
            s->ch_map[i] = c;
        }
        s->has_ch_map = 1;
    } else if (s->used_ch_count > s->in_ch_count) {
        mx_log(s, MX_LOG_ERROR, "Used channel count %d is more than the input channel count %d\n", s->used_ch_count,
               s->in_ch_count);
        return MXERROR(EINVAL);
    }
    // Two unknown layouts compare as equal and leave rematrix off, so differing channel counts
    // have to be caught here.
    if ((!s->out_ch_layout || !s->in_ch_layout) && s->used_ch_count != s->out_ch_count && !s->rematrix_custom) {
        mx_log(s, MX_LOG_ERROR, "Rematrix is needed but there is not enough information to do it\n");
        return -1;
    }

    // in and out are templates without storage. convert_impl copies them and fills in the caller's
    // planes on each call.
    set_fmt(&s->in, s->in_sample_fmt, s->in_ch_count);
    set_fmt(&s->out, s->out_sample_fmt, s->out_ch_count);
    s->in.data = s->out.data = nullptr;
    s->in.count = s->out.count = 0;
    s->drop_temp = s->out; // discarded output is converted like real output

    s->resample_first = double(s->out_sample_rate) / s->in_sample_rate - 1.0 >
                        double(s->out_ch_count / s->used_ch_count - 1);

    s->noise_scale = pxr_dither_scale(s->int_sample_fmt, s->out_sample_fmt, s->dither_scale);
    s->dithering = s->dither_method != PXR_DITHER_NONE && s->noise_scale != 0;

    // Without a filter, convert_impl stores surplus input as it came, so in_buffer takes the input
    // format. With a filter this is overridden below.
    s->in_buffer = s->in;
    // With no stage between them, one converter goes straight from input to output format, and the
    // stage buffers are not set up.
    if (!s->resample && !s->rematrix && !s->has_ch_map && !s->dithering) {
        s->full_convert = pxr_converter_alloc(&s->kernels, s->out_sample_fmt, s->in_sample_fmt, s->used_ch_count,
                                              nullptr);
        if (!s->full_convert)
            return MXERROR(ENOMEM);
        s->initialised = 1;
        return 0;
    }

    s->in_convert = pxr_converter_alloc(&s->kernels, s->int_sample_fmt, s->in_sample_fmt, s->used_ch_count,
                                        s->has_ch_map ? s->ch_map : nullptr);
    s->out_convert = pxr_converter_alloc(&s->kernels, s->out_sample_fmt, s->int_sample_fmt, s->out_ch_count, nullptr);
    if (!s->in_convert || !s->out_convert)
        return MXERROR(ENOMEM);

    set_fmt(&s->postin, s->int_sample_fmt, s->used_ch_count);
    set_fmt(&s->midbuf, s->int_sample_fmt, s->resample_first ? s->used_ch_count : s->out_ch_count);
    set_fmt(&s->preout, s->int_sample_fmt, s->out_ch_count);
    // The filter's leftovers have passed the input conversion, and the remix too if that comes
    // first. in_buffer therefore takes the internal format and the channel count at that point:
    // for 6 to 2 channels, 6 if resampling is first, otherwise 2.
    if (s->resample)
        set_fmt(&s->in_buffer, s->int_sample_fmt, s->resample_first ? s->used_ch_count : s->out_ch_count);
    // Copying the struct is only a way to take over format and channel count; free_stages has
    // emptied preout, so no storage is shared.
    s->dither = s->preout;

    if (s->rematrix && (ret = pxr_rematrix_init(s)) < 0) {
        free_stages(s);
        return ret;
    }
    pxr_rematrix_pair_init(s);
    s->initialised = 1;
    return 0;
}

// Null input means a flush of the samples held back. Null output stores the input for a later
// call.
extern "C" int pxr_convert(PXResampler *s, uint8_t **out, int out_count, const uint8_t **in, int in_count)
{
    return convert_impl(s, out, out_count, in, in_count, !in);
}

extern "C" int64_t pxr_get_delay(PXResampler *s, int64_t base)
{
    if (!s || !s->initialised)
        return 0;
    if (s->resample)
        return pxr_resampler_delay(s, base);
    // Without a filter the delay is just the buffered input, in units of 1/base second, rounded to
    // nearest. At 44100 Hz, 441 samples with base 1000 give 10.
    return (s->in_buffer_count * base + s->in_sample_rate / 2) / s->in_sample_rate;
}

// Spreads sample_delta extra output samples, or fewer if it is negative, over
// compensation_distance output samples by changing the filter's step. Both arguments at 0 return
// to the ideal step.
extern "C" int pxr_set_compensation(PXResampler *s, int sample_delta, int compensation_distance)
{
    if (!s || compensation_distance < 0 || (!compensation_distance && sample_delta))
        return MXERROR(EINVAL);
    // Producing `distance` samples from `distance - delta` samples' worth of
    // input: a delta of the distance or more would stop the filter.
    if (compensation_distance && sample_delta >= compensation_distance)
        return MXERROR(EINVAL);
    // Compensation works only through a filter, so one is forced by the flag and the whole chain
    // is set up again. c must be read after that, since pxr_init creates the filter.
    if (!s->resample) {
        s->flags |= PXR_FLAG_RESAMPLE;
        if (int ret = pxr_init(s); ret < 0)
            return ret;
    }
    PxrResampler *c = s->resample;
    if (!compensation_distance) {
        c->compensation_distance = 0;
        c->dst_incr = c->ideal_dst_incr;
        return 0;
    }
    // A smaller step through the input yields more output. With an ideal step of 1024, a delta of
    // 10 over 1000 samples gives 1024 - 10240 / 1000 = 1014. The 64-bit product is needed because
    // both factors are ints.
    const int64_t incr =
        c->ideal_dst_incr - int64_t(c->ideal_dst_incr) * sample_delta / compensation_distance;
    if (incr <= 0 || incr > INT_MAX)
        return MXERROR(EINVAL);
    c->compensation_distance = compensation_distance;
    c->dst_incr = int(incr);
    return 0;
}

// Takes the timestamp of the next input in units of 1 / (in_sample_rate * out_sample_rate) second
// and returns that of the next output. Depending on the options, it also corrects drift by adding
// silence, dropping output or changing the filter step. MX_NOPTS_VALUE only reads the current
// position.
extern "C" int64_t pxr_next_pts(PXResampler *s, int64_t pts)
{
    if (!s || !s->initialised)
        return pts;
    if (pts == MX_NOPTS_VALUE)
        return s->outpts;
    const int64_t base = int64_t(s->in_sample_rate) * s->out_sample_rate;
    // At the default min_compensation of FLT_MAX nothing is corrected: the output time simply
    // follows the input time, less what is still held back.
    if (s->min_compensation >= FLT_MAX)
        return s->outpts = pts - pxr_get_delay(s, base);

    // A positive delta means the timestamps are ahead of the data, so something is missing; a
    // negative one means there is too much data.
    const int64_t delta = pts - pxr_get_delay(s, base) - s->outpts;
    const double fdelta = double(delta) / double(base);
    if (std::fabs(fdelta) > s->min_compensation) {
        // While outpts is still 0, any drift above min_compensation is corrected at once, even
        // below the hard limit.
        if (!s->outpts || std::fabs(fdelta) > s->min_hard_compensation) {
            // Silence is counted in input samples, each out_sample_rate units long; dropped output
            // in output samples, each in_sample_rate units long. From 44100 to 48000 Hz, half a
            // second is 1058400000 units, which makes 22050 samples of silence or 24000 dropped.
            const int64_t n = delta > 0 ? delta / s->out_sample_rate : -delta / s->in_sample_rate;
            int ret = MXERROR(EINVAL);
            if (n <= INT_MAX)
                ret = delta > 0 ? pxr_inject_silence(s, int(n)) : pxr_drop_output(s, int(n));
            if (ret < 0)
                mx_log(s, MX_LOG_ERROR, "Failed to compensate for timestamp delta of %f\n", fdelta);
        } else if (s->soft_compensation_duration && s->max_soft_compensation) {
            const int duration = int(s->out_sample_rate * s->soft_compensation_duration);
            // A positive setting limits the stretch as a fraction; a negative one gives samples
            // per second of input, so -2 at 48000 Hz allows 2/48000. With a drift of 0.0625 s, a
            // limit of 0.03125 and a duration of 48000 samples, the compensation is 1500 samples.
            // The default of 0 turns this branch off.
            const double limit = s->max_soft_compensation < 0
                                     ? -double(s->max_soft_compensation) / s->in_sample_rate
                                     : double(s->max_soft_compensation);
            const double clipped = fdelta < -limit ? -limit : fdelta > limit ? limit : fdelta;
            const int comp = int(clipped * duration);
            mx_log(s, MX_LOG_VERBOSE, "compensating audio timestamp drift:%f compensation:%d in:%d\n", fdelta, comp,
                   duration);
            pxr_set_compensation(s, comp, duration);
        }
    }
    return s->outpts;
}

// Feeds count samples of silence through the normal input path with no output buffer, so they
// queue behind the samples already held and come out in later calls.
extern "C" int pxr_inject_silence(PXResampler *s, int count)
{
    if (!s || !s->initialised)
        return MXERROR(EINVAL);
    if (count <= 0)
        return 0;
    // The silence is input: it takes the input's format and channels.
    set_fmt(&s->silence, s->in_sample_fmt, s->in_ch_count);
    // The old block has to go first: it may have been sized for another format, and
    // pxr_realloc_audio would judge its count by the new one.
    pxr_free_audio(&s->silence);
    if (int ret = pxr_realloc_audio(&s->silence, count); ret < 0)
        return ret;
    // Unsigned 8-bit audio is centred on 128, so its silence is 0x80; zero bytes are silence in
    // the signed and floating-point formats.
    const int fill = s->in_sample_fmt == MX_SAMPLE_FMT_U8 || s->in_sample_fmt == MX_SAMPLE_FMT_U8P ? 0x80 : 0;
    if (s->silence.planar)
        for (int i = 0; i < s->silence.ch_count; i++)
            std::memset(s->silence.ch[i], fill, size_t(count) * s->silence.bps);
    else
        std::memset(s->silence.ch[0], fill, size_t(count) * s->silence.bps * s->silence.ch_count);
    const uint8_t *planes[PXR_CH_MAX];
    for (int i = 0; i < PXR_CH_MAX; i++)
        planes[i] = s->silence.ch[i < s->silence.ch_count ? i : 0];
    mx_log(s, MX_LOG_VERBOSE, "adding %d audio samples of silence\n", count);
    return convert_impl(s, nullptr, 0, planes, count, false);
}

// Adds to the number of output samples to discard and drops at once what the held input can
// supply. Later convert calls take the remainder before they deliver any output.
extern "C" int pxr_drop_output(PXResampler *s, int count)
{
    if (!s || !s->initialised)
        return MXERROR(EINVAL);
    if (count < 0)
        return MXERROR(EINVAL);
    s->drop_output += count;
    if (s->drop_output <= 0)
        return 0;
    mx_log(s, MX_LOG_VERBOSE, "discarding %d audio samples\n", s->drop_output);
    return convert_impl(s, nullptr, 0, nullptr, 0, false);
}

// Stores the pointer, not the entries, so the array must stay valid until pxr_init has copied it.
// Null removes the mapping. An initialised context is refused because its converters are already
// built.
extern "C" int pxr_set_channel_mapping(PXResampler *s, const int *channel_map)
{
    if (!s || s->initialised)
        return MXERROR(EINVAL);
    s->channel_map = channel_map;
    return 0;
}

// Both channel layouts must be set first, as they determine how many rows and columns are read.
// Rows are outputs, columns are inputs, and stride counts elements: with stride 2, the gain from
// input 0 to output 1 is matrix[2].
extern "C" int pxr_set_matrix(PXResampler *s, const double *matrix, int stride)
{
    if (!s || s->initialised || !matrix)
        return MXERROR(EINVAL);
    const int nb_in = mx_get_channel_layout_nb_channels(uint64_t(s->in_ch_layout));
    const int nb_out = mx_get_channel_layout_nb_channels(uint64_t(s->out_ch_layout));
    if (nb_in > PXR_CH_MAX || nb_out > PXR_CH_MAX)
        return MXERROR(EINVAL);
    std::memset(s->matrix, 0, sizeof(s->matrix));
    for (int o = 0; o < nb_out; o++)
        for (int i = 0; i < nb_in; i++)
            s->matrix[o][i] = float(matrix[size_t(o) * stride + i]);
    // Makes pxr_init turn the remix on even for equal layouts, and lifts its demand for known
    // layouts when the channel counts differ.
    s->rematrix_custom = 1;
    return 0;
}
