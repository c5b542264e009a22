/* The resampler context and the stage records shared by the files of the
 * library. Not installed. */
#ifndef LIBPXRESAMPLE_PXRESAMPLE_INTERNAL_H
#define LIBPXRESAMPLE_PXRESAMPLE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "libpxresample/kernels.h"
#include "libpxresample/pxresample.h"

/* A block of samples of one stage: the caller's planes or an owned block. */
struct PxrAudioData {
    uint8_t *ch[PXR_CH_MAX]; /* plane pointers; packed data uses ch[0] only */
    uint8_t *data;           /* the owned allocation, or NULL */
    int ch_count;
    int bps;   /* bytes per sample */
    int count; /* samples per channel that fit */
    int planar;
    int fmt;
};

/* One sample converter: channels planes from one format to another. */
struct PxrConverter {
    PxrConvFn fn;
    int channels;
    int in_fmt, out_fmt; /* packed forms */
    int in_bps, out_bps;
    const int *ch_map;   /* NULL or channels entries (-1: silence) */
};

/* Polyphase filter state. */
struct PxrResampler {
    uint8_t *filter_bank; /* phase_count + 1 rows of filter_alloc taps */
    int filter_length;
    int filter_alloc;
    int ideal_dst_incr;
    int dst_incr;
    int index;
    int frac;
    int src_incr;
    int compensation_distance;
    int phase_shift;
    int phase_mask;
    int linear;
    double factor;
    int format;
    int felem_size;
    int filter_shift;
};

struct PXResampler {
    const MxClass *mx_class;
    int log_level_offset;
    void *log_ctx;

    /* options */
    int in_ch_count;
    int out_ch_count;
    int used_ch_count;
    int in_sample_rate;
    int out_sample_rate;
    int in_sample_fmt;
    int int_sample_fmt;
    int out_sample_fmt;
    int64_t in_ch_layout;
    int64_t out_ch_layout;
    float clev;
    float slev;
    float lfe_mix_level;
    float rematrix_volume;
    int flags;
    float dither_scale;
    int dither_method;
    int filter_size;
    int phase_shift;
    int linear_interp;
    double cutoff;
    float min_compensation;
    float min_hard_compensation;
    float soft_compensation_duration;
    float max_soft_compensation;

    const int *channel_map; /* the caller's map, read at pxr_init */
    int ch_map[PXR_CH_MAX]; /* its validated copy */
    int has_ch_map;
    int initialised;
    int auto_int_fmt; /* the internal format pxr_init chose itself, or -1 */

    PxrAudioData in, out;
    PxrAudioData postin, midbuf, preout;
    PxrAudioData in_buffer;
    PxrAudioData dither;
    PxrAudioData silence;
    PxrAudioData drop_temp;
    int in_buffer_index;
    int in_buffer_count;
    int dither_pos;
    float noise_scale;
    int dithering;

    int resample_first;
    int rematrix;
    int rematrix_custom;
    int resample_in_constraint;
    int flushed;
    int64_t outpts;
    int drop_output;

    PxrConverter *in_convert;
    PxrConverter *out_convert;
    PxrConverter *full_convert;

    PxrResampler *resample;

    float matrix[PXR_CH_MAX][PXR_CH_MAX];
    int32_t matrix32[PXR_CH_MAX][PXR_CH_MAX]; /* value * 32768 rounded */
    uint8_t matrix_ch[PXR_CH_MAX][PXR_CH_MAX + 1]; /* per output: count, then the inputs */
    uint8_t *native_matrix; /* PXR_CH_MAX^2 coefficients in the internal type */
    uint8_t *native_one;
    PxrMixAnyFn mix_any; /* six-to-two or eight-to-two, or NULL */
    PxrMixPairFn mix_pair; /* packed stereo to mono in one pass, or NULL */

    PxrKernels kernels;
};

static_assert(std::is_standard_layout_v<PXResampler>);

namespace kv {

/* Stage buffers (pxresample.cpp). */
int pxr_realloc_audio(PxrAudioData *a, int count);
void pxr_fill_audiodata(PxrAudioData *a, uint8_t *const *planes);
void pxr_free_audio(PxrAudioData *a);

/* Sample conversion (audioconvert.cpp). */
PxrConverter *pxr_converter_alloc(const PxrKernels *k, int out_fmt, int in_fmt, int channels, const int *ch_map);
void pxr_converter_free(PxrConverter **c);
void pxr_convert_samples(const PxrConverter *c, PxrAudioData *out, const PxrAudioData *in, int len);

/* Remix matrix (rematrix.cpp). */
int pxr_rematrix_init(PXResampler *s);
void pxr_rematrix_free(PXResampler *s);
int pxr_rematrix(PXResampler *s, PxrAudioData *out, const PxrAudioData *in, int len);
/* Chooses mix_pair when the whole conversion is interleaved stereo to mono in
 * the internal sample type with nothing else to do; it then gives the bytes
 * of the three-stage path. */
void pxr_rematrix_pair_init(PXResampler *s);
/* len mono samples from len interleaved pairs through mix_pair. */
void pxr_rematrix_pair(PXResampler *s, uint8_t *out, const uint8_t *in, int len);
/* out = a + b, sample by sample, in the internal format. */
void pxr_mix_add(PXResampler *s, uint8_t *out, const uint8_t *a, const uint8_t *b, int len);

/* Dither (dither.cpp). */
float pxr_dither_scale(int int_fmt, int out_fmt, float dither_scale);
int pxr_dither_fill(uint8_t *dst, int len, uint32_t seed, int method, int int_fmt, double scale);

/* Polyphase filter (resample.cpp). */
/* Creates, or keeps when its shape is unchanged, the filter of *c; on
 * failure *c is freed and set to NULL. */
int pxr_resampler_init(void *log_ctx, PxrResampler **c, int out_rate, int in_rate, int filter_size, int phase_shift,
                       int linear, double cutoff, int format);
void pxr_resampler_free(PxrResampler **c);
/* Runs the filter over every channel; *capped tells that the run stopped at
 * the most samples one run can address, with input left. */
int pxr_multiple_resample(PXResampler *s, PxrAudioData *dst, int dst_size, const PxrAudioData *src, int src_size,
                          int *consumed, bool *capped);
int64_t pxr_resampler_delay(const PXResampler *s, int64_t base);
void pxr_resampler_flush(PXResampler *s);

} // namespace kv

#endif
