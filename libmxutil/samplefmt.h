/* Audio sample formats and sample buffers. */
#ifndef LIBMXUTIL_SAMPLEFMT_H
#define LIBMXUTIL_SAMPLEFMT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Sample formats. Packed formats interleave the channels in plane 0; planar
 * ones ("p" suffix) keep one plane per channel. "u8" is centred on 128, the
 * others on 0. The numbers are stable.
 */
enum MxSampleFormat {
    MX_SAMPLE_FMT_NONE = -1,
    MX_SAMPLE_FMT_U8,   /**< unsigned 8 bits */
    MX_SAMPLE_FMT_S16,  /**< signed 16 bits */
    MX_SAMPLE_FMT_S32,  /**< signed 32 bits */
    MX_SAMPLE_FMT_FLT,  /**< float */
    MX_SAMPLE_FMT_DBL,  /**< double */
    MX_SAMPLE_FMT_U8P,  /**< unsigned 8 bits, planar */
    MX_SAMPLE_FMT_S16P, /**< signed 16 bits, planar */
    MX_SAMPLE_FMT_S32P, /**< signed 32 bits, planar */
    MX_SAMPLE_FMT_FLTP, /**< float, planar */
    MX_SAMPLE_FMT_DBLP, /**< double, planar */
    MX_SAMPLE_FMT_NB    /**< number of sample formats */
};

/** @return (transfer none) the name of fmt, or NULL when out of range. */
const char *mx_get_sample_fmt_name(int fmt);

/** @return the format with this exact name, or MX_SAMPLE_FMT_NONE. */
int mx_get_sample_fmt(const char *name);

/**
 * @return the planar (planar != 0) or packed variant of fmt, or
 *         MX_SAMPLE_FMT_NONE when out of range.
 */
int mx_get_alt_sample_fmt(int fmt, int planar);

/** @return the packed variant of fmt, or MX_SAMPLE_FMT_NONE when out of range. */
int mx_get_packed_sample_fmt(int fmt);

/** @return the planar variant of fmt, or MX_SAMPLE_FMT_NONE when out of range. */
int mx_get_planar_sample_fmt(int fmt);

/**
 * Writes one listing line for fmt into buf (size bytes, truncated): the
 * header "name   depth" for a negative fmt, else the name and bits.
 * @return buf (empty text when fmt is above the last format)
 */
char *mx_get_sample_fmt_string(char *buf, int size, int fmt);

/** @return bytes per sample, or 0 when out of range. */
int mx_get_bytes_per_sample(int fmt);

/** @return bits per sample, or 0 when out of range. */
int mx_get_bits_per_sample_fmt(int fmt);

/** @return 1 for a planar format, 0 for a packed one or out of range. */
int mx_sample_fmt_is_planar(int fmt);

/**
 * Computes the size of a sample buffer.
 * @param linesize (optional) receives the size of one plane
 * @param align    plane alignment; 0 rounds nb_samples up to a multiple of 32
 *                 and then aligns to 1
 * @return the total size in bytes, or MXERROR(EINVAL)
 */
int mx_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples, int fmt, int align);

/**
 * Points audio_data[] into buf: plane 0 at buf and, for planar formats,
 * each further channel one line further. audio_data needs room for
 * nb_channels pointers (planar) or one (packed).
 * @return the total size, or MXERROR(EINVAL) (audio_data untouched)
 */
int mx_samples_fill_arrays(uint8_t **audio_data, int *linesize, uint8_t *buf, int nb_channels,
                           int nb_samples, int fmt, int align);

/**
 * Allocates one zeroed block for the samples and fills audio_data[] as
 * mx_samples_fill_arrays() does. Free it with mx_freep(&audio_data[0]).
 * @return the total size, MXERROR(EINVAL) or MXERROR(ENOMEM); after a
 *         failure audio_data is untouched.
 */
int mx_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels, int nb_samples, int fmt,
                     int align);

/**
 * Copies nb_samples samples of every plane, the offsets counted in samples.
 * Source and destination may overlap.
 * @return 0, or MXERROR(EINVAL) for a bad format or a negative count/offset
 */
int mx_samples_copy(uint8_t **dst, uint8_t *const *src, int dst_offset, int src_offset,
                    int nb_samples, int nb_channels, int fmt);

/**
 * Fills nb_samples samples from offset with silence (0x80 bytes for the
 * unsigned 8-bit formats, zero otherwise).
 * @return 0, or MXERROR(EINVAL) for a bad format or a negative count/offset
 */
int mx_samples_set_silence(uint8_t **audio_data, int offset, int nb_samples, int nb_channels, int fmt);

#ifdef __cplusplus
}
#endif

#endif
