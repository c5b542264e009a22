/* A FIFO of audio samples, one byte FIFO per plane. */
#ifndef LIBMXUTIL_AUDIO_FIFO_H
#define LIBMXUTIL_AUDIO_FIFO_H

#include "libmxutil/fifo.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Sample FIFO; touch the members only through the functions below. */
typedef struct MxAudioFifo {
    MxFifoBuffer **buf;     /**< one byte FIFO per plane */
    int nb_buffers;         /**< channels for planar formats, 1 for packed */
    int nb_samples;         /**< stored samples per channel */
    int allocated_samples;  /**< capacity in samples per channel */
    int channels;
    int sample_fmt;
    int sample_size;        /**< bytes per sample per plane (times channels when packed) */
} MxAudioFifo;

/**
 * @return a new FIFO for nb_samples samples of channels channels in
 *         sample_fmt (transfer full, release with mx_audio_fifo_free()), or
 *         NULL for invalid parameters or when memory is short.
 */
MxAudioFifo *mx_audio_fifo_alloc(int sample_fmt, int channels, int nb_samples);

/** Releases the FIFO. NULL is accepted. */
void mx_audio_fifo_free(MxAudioFifo *af);

/**
 * Enlarges the capacity to nb_samples; a larger capacity is left alone.
 *
 * @return 0, MXERROR(EINVAL) for a negative or too large count, or
 *         MXERROR(ENOMEM) (the capacity may then have grown for some planes
 *         only; the stored samples are intact)
 */
int mx_audio_fifo_realloc(MxAudioFifo *af, int nb_samples);

/**
 * Appends nb_samples samples from data (one pointer per plane), growing the
 * capacity to twice what is needed when it is short.
 *
 * @return nb_samples, MXERROR(EINVAL) for invalid arguments or more than
 *         1073741823 samples in total, MXERROR(ENOMEM), or MXERROR_BUG when a
 *         plane took fewer bytes than expected
 */
int mx_audio_fifo_write(MxAudioFifo *af, void **data, int nb_samples);

/**
 * Reads up to nb_samples samples into data (one pointer per plane).
 *
 * @return the number of samples read (at most mx_audio_fifo_size()), or
 *         MXERROR(EINVAL) for a negative count or missing planes
 */
int mx_audio_fifo_read(MxAudioFifo *af, void **data, int nb_samples);

/**
 * Discards up to nb_samples samples.
 *
 * @return 0, or MXERROR(EINVAL) for a negative count
 */
int mx_audio_fifo_drain(MxAudioFifo *af, int nb_samples);

/** Empties the FIFO. */
void mx_audio_fifo_reset(MxAudioFifo *af);

/** @return the stored samples per channel. */
int mx_audio_fifo_size(const MxAudioFifo *af);

/** @return the samples per channel that fit without growing. */
int mx_audio_fifo_space(const MxAudioFifo *af);

#ifdef __cplusplus
}
#endif

#endif
