/* Umbrella header of the Korvid audio resampling library: one context
 * converts sample format, channel layout and sample rate in a single pass,
 * and corrects timestamp drift by padding, trimming or stretching. */
#ifndef LIBPXRESAMPLE_PXRESAMPLE_H
#define LIBPXRESAMPLE_PXRESAMPLE_H

#include <stdint.h>

#include "libmxutil/log.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Most channels a context converts. */
#define PXR_CH_MAX 32

/** "flags": resample even when the two rates are equal ("res"). */
#define PXR_FLAG_RESAMPLE 1

/** "dither_method" values. */
enum PxrDitherType {
    PXR_DITHER_NONE = 0,
    PXR_DITHER_RECTANGULAR,
    PXR_DITHER_TRIANGULAR,
    PXR_DITHER_TRIANGULAR_HIGHPASS,
    PXR_DITHER_NB
};

/** The resampler context; its settings are the options of pxr_get_class(). */
typedef struct PXResampler PXResampler;

/** @return (transfer none) the class "PXResampler" with every option. */
const MxClass *pxr_get_class(void);

/**
 * Allocates a context with every option at its default.
 * @return the context (transfer full, free with pxr_free) or NULL
 */
PXResampler *pxr_alloc(void);

/**
 * Sets the main options, allocating a context when s is NULL: "ocl", "osf",
 * "osr", "icl", "isf", "isr", "tsf" = -1, "ich"/"och" = the channel counts of
 * the layouts and "uch" = 0. log_ctx (transfer none) becomes the parent log
 * context and log_offset is added to every message level.
 * @return s or the new context; NULL on failure (a given s is freed)
 */
PXResampler *pxr_alloc_set_opts(PXResampler *s, int64_t out_ch_layout, enum MxSampleFormat out_sample_fmt,
                                int out_sample_rate, int64_t in_ch_layout, enum MxSampleFormat in_sample_fmt,
                                int in_sample_rate, int log_offset, void *log_ctx);

/**
 * Builds the conversion from the options; may be called again after options
 * changed (buffered samples are dropped).
 * @return 0, or a negative error code (logged); the context then stays
 *         uninitialised and pxr_convert fails
 */
int pxr_init(PXResampler *s);

/** Frees the context and everything it holds; sets *s to NULL. */
void pxr_free(PXResampler **s);

/**
 * Converts in_count samples per channel of in into out. Input that does not
 * fit yet is kept inside. in NULL flushes: the kept input is drained once.
 *
 * @param out       one pointer per plane (one for packed formats), or NULL
 *                  with out_count 0 to only take in input
 * @param in        likewise for the input, or NULL to flush
 * @return samples written per channel, or a negative error code
 */
int pxr_convert(PXResampler *s, uint8_t **out, int out_count, const uint8_t **in, int in_count);

/**
 * Drift compensation: pts is the timestamp of the next input in units of
 * 1/(in rate * out rate), or MX_NOPTS_VALUE.
 * @return the timestamp of the next output sample in the same units
 */
int64_t pxr_next_pts(PXResampler *s, int64_t pts);

/**
 * Produces sample_delta more (or, negative, fewer) output samples over the
 * next compensation_distance output samples.
 * @return 0, or MXERROR(EINVAL) for a negative distance, a delta without a
 *         distance or a delta that would stop the filter from advancing
 */
int pxr_set_compensation(PXResampler *s, int sample_delta, int compensation_distance);

/**
 * Selects the input channel of every used channel (-1 gives silence).
 * Only before pxr_init; the array (used channel count entries) is not copied
 * and must outlive the context.
 * @return 0 or MXERROR(EINVAL) after initialisation
 */
int pxr_set_channel_mapping(PXResampler *s, const int *channel_map);

/**
 * Gives the remix matrix: the coefficient of input channel i in output
 * channel o is matrix[o * stride + i]. Only before pxr_init.
 * @return 0 or MXERROR(EINVAL)
 */
int pxr_set_matrix(PXResampler *s, const double *matrix, int stride);

/** Discards the next count output samples. @return 0 or a negative error code */
int pxr_drop_output(PXResampler *s, int count);

/** Feeds count samples of silence as input. @return 0 or a negative error code */
int pxr_inject_silence(PXResampler *s, int count);

/** @return the samples still inside, in units of 1/base seconds */
int64_t pxr_get_delay(PXResampler *s, int64_t base);

#ifdef __cplusplus
}
#endif

#endif
