// Sample format table and the sample-buffer helpers built on it.
#include "libmxutil/samplefmt.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Describes the audio sample formats in one constant table and derives sample sizes, buffer
// layouts and plane-wise copies from it. Format numbers pass through one bounds-checked lookup, so
// a number out of range becomes a null row, which callers turn into zero, a null name, the none
// format or an error. Buffer set-up runs from the size calculation, which validates the arguments,
// to the slicing of one block into plane pointers, which copying and silencing then use. Nothing
// is remembered between calls, so the caller must pass the same format and channel count each
// time.
struct SampleFmtInfo {
    const char *name;
    int bits;
    bool planar;
    int altform; // the packed or planar counterpart
};

// Rows are indexed by format number, so their order must match the enum. The altform links must
// run both ways: s16 names s16p and s16p names s16.
constexpr SampleFmtInfo kSampleFmts[MX_SAMPLE_FMT_NB] = {
    { "u8", 8, false, MX_SAMPLE_FMT_U8P },   { "s16", 16, false, MX_SAMPLE_FMT_S16P },
    { "s32", 32, false, MX_SAMPLE_FMT_S32P }, { "flt", 32, false, MX_SAMPLE_FMT_FLTP },
    { "dbl", 64, false, MX_SAMPLE_FMT_DBLP }, { "u8p", 8, true, MX_SAMPLE_FMT_U8 },
    { "s16p", 16, true, MX_SAMPLE_FMT_S16 },  { "s32p", 32, true, MX_SAMPLE_FMT_S32 },
    { "fltp", 32, true, MX_SAMPLE_FMT_FLT },  { "dblp", 64, true, MX_SAMPLE_FMT_DBL },
};

const SampleFmtInfo *info(int fmt)
{
    // The lower bound matters because MX_SAMPLE_FMT_NONE is -1 and would index before the table.
    return fmt >= 0 && fmt < MX_SAMPLE_FMT_NB ? &kSampleFmts[fmt] : nullptr;
}

// Bytes between two samples of one plane, or 0 for a bad format/count.
size_t block_align(int fmt, int nb_channels)
{
    const SampleFmtInfo *i = info(fmt);
    if (!i || nb_channels <= 0)
        return 0;
    // One step in a packed plane spans all channels: s16 stereo gives 2 * 2 = 4 bytes, while s16p
    // gives 2 for any positive channel count.
    return static_cast<size_t>(i->bits / 8) * (i->planar ? 1 : static_cast<size_t>(nb_channels));
}

} // namespace
} // namespace kv

extern "C" {

const char *mx_get_sample_fmt_name(int fmt)
{
    const kv::SampleFmtInfo *i = kv::info(fmt);
    return i ? i->name : nullptr;
}

int mx_get_sample_fmt(const char *name)
{
    if (!name)
        return MX_SAMPLE_FMT_NONE;
    for (int i = 0; i < MX_SAMPLE_FMT_NB; i++)
        if (!std::strcmp(kv::kSampleFmts[i].name, name))
            return i;
    return MX_SAMPLE_FMT_NONE;
}

int mx_get_alt_sample_fmt(int fmt, int planar)
{
    const kv::SampleFmtInfo *i = kv::info(fmt);
    if (!i)
        return MX_SAMPLE_FMT_NONE;
    // Any nonzero planar counts as true. A format already in the wanted layout comes back
    // unchanged; otherwise its counterpart does, so s16 with planar 1 gives s16p.
    return i->planar == (planar != 0) ? fmt : i->altform;
}

int mx_get_packed_sample_fmt(int fmt)
{
    return mx_get_alt_sample_fmt(fmt, 0);
}

int mx_get_planar_sample_fmt(int fmt)
{
    return mx_get_alt_sample_fmt(fmt, 1);
}

char *mx_get_sample_fmt_string(char *buf, int size, int fmt)
{
    if (!buf || size <= 0)
        return buf;
    const kv::SampleFmtInfo *i = kv::info(fmt);
    // The sign is tested before the row, since a negative fmt has no row either but must give the
    // header, not empty text.
    if (fmt < 0)
        std::snprintf(buf, static_cast<size_t>(size), "name   depth");
    else if (i)
        std::snprintf(buf, static_cast<size_t>(size), "%-6s   %2d ", i->name, i->bits);
    else
        buf[0] = '\0';
    return buf;
}

int mx_get_bytes_per_sample(int fmt)
{
    const kv::SampleFmtInfo *i = kv::info(fmt);
    return i ? i->bits >> 3 : 0;
}

int mx_get_bits_per_sample_fmt(int fmt)
{
    const kv::SampleFmtInfo *i = kv::info(fmt);
    return i ? i->bits : 0;
}

int mx_sample_fmt_is_planar(int fmt)
{
    const kv::SampleFmtInfo *i = kv::info(fmt);
    return i && i->planar ? 1 : 0;
}

int mx_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples, int fmt, int align)
{
    const int sample_size = mx_get_bytes_per_sample(fmt);
    const bool planar = mx_sample_fmt_is_planar(fmt);
    if (!sample_size || nb_samples <= 0 || nb_channels <= 0 || align < 0)
        return MXERROR(EINVAL);
    if (!align) {
        // Keeps the rounding below from overflowing; 100 samples become 128.
        if (nb_samples > INT_MAX - 31)
            return MXERROR(EINVAL);
        align = 1;
        nb_samples = (nb_samples + 31) & ~31;
    }
    // The first test keeps align * nb_channels within an int, so the second can use it. The second
    // sets aside up to align bytes of padding per channel and divides by sample_size instead of
    // multiplying.
    if (nb_channels > INT_MAX / align ||
        static_cast<int64_t>(nb_channels) * nb_samples > (INT_MAX - align * nb_channels) / sample_size)
        return MXERROR(EINVAL);
    const int64_t bytes = static_cast<int64_t>(nb_samples) * sample_size * (planar ? 1 : nb_channels);
    // Rounding by division lets align be any positive number, not just a power of two. With 100
    // samples, two channels and align 64, s16p has 200 bytes per plane, a line of 256 and a total
    // of 512; packed s16 has 400 bytes and a line and total of 448.
    const int64_t line_size = (bytes + align - 1) / align * align;
    const int64_t total = planar ? line_size * nb_channels : line_size;
    if (total > INT_MAX)
        return MXERROR(EINVAL);
    if (linesize)
        *linesize = static_cast<int>(line_size);
    return static_cast<int>(total);
}

int mx_samples_fill_arrays(uint8_t **audio_data, int *linesize, uint8_t *buf, int nb_channels, int nb_samples,
                           int fmt, int align)
{
    int line_size;
    const int size = mx_samples_get_buffer_size(&line_size, nb_channels, nb_samples, fmt, align);
    // Returning here also keeps line_size from being read unset, as it is written only on success.
    if (size < 0)
        return size;
    audio_data[0] = buf;
    if (mx_sample_fmt_is_planar(fmt))
        for (int ch = 1; ch < nb_channels; ch++)
            audio_data[ch] = buf + static_cast<ptrdiff_t>(ch) * line_size;
    if (linesize)
        *linesize = line_size;
    return size;
}

int mx_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels, int nb_samples, int fmt, int align)
{
    const int size = mx_samples_get_buffer_size(nullptr, nb_channels, nb_samples, fmt, align);
    if (size < 0)
        return size;
    auto *buf = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size)));
    if (!buf)
        return MXERROR(ENOMEM);
    // The same arguments have just passed the size calculation, so this call cannot fail and leave
    // buf without an owner.
    return mx_samples_fill_arrays(audio_data, linesize, buf, nb_channels, nb_samples, fmt, align);
}

int mx_samples_copy(uint8_t **dst, uint8_t *const *src, int dst_offset, int src_offset, int nb_samples,
                    int nb_channels, int fmt)
{
    const size_t block = kv::block_align(fmt, nb_channels);
    if (!block || nb_samples < 0 || dst_offset < 0 || src_offset < 0)
        return MXERROR(EINVAL);
    const int planes = mx_sample_fmt_is_planar(fmt) ? nb_channels : 1;
    // Offsets and counts are scaled by the same block, so they move all channels together: 10
    // packed s16 stereo samples are 40 bytes.
    const size_t size = static_cast<size_t>(nb_samples) * block;
    for (int i = 0; i < planes; i++)
        // The ranges may overlap when a buffer is shifted in place.
        std::memmove(dst[i] + static_cast<size_t>(dst_offset) * block, src[i] + static_cast<size_t>(src_offset) * block,
                     size);
    return 0;
}

int mx_samples_set_silence(uint8_t **audio_data, int offset, int nb_samples, int nb_channels, int fmt)
{
    const size_t block = kv::block_align(fmt, nb_channels);
    if (!block || nb_samples < 0 || offset < 0)
        return MXERROR(EINVAL);
    const int planes = mx_sample_fmt_is_planar(fmt) ? nb_channels : 1;
    // Unsigned samples rest at their midpoint, 128. All-zero bytes are the value 0 for the signed
    // integers and for float and double.
    const int fill = (fmt == MX_SAMPLE_FMT_U8 || fmt == MX_SAMPLE_FMT_U8P) ? 0x80 : 0x00;
    for (int i = 0; i < planes; i++)
        std::memset(audio_data[i] + static_cast<size_t>(offset) * block, fill, static_cast<size_t>(nb_samples) * block);
    return 0;
}

} // extern "C"
