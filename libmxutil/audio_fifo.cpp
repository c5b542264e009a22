/*
 * Queues audio samples in one byte FIFO per plane and keeps one sample count that applies to all
 * of them. mx_audio_fifo_alloc sets the plane count and the bytes per sample, which the other
 * calls use to turn sample counts into byte counts. Writes grow the storage when it is short,
 * while reads and drains are limited to what is stored. The counts change only after the planes
 * have been handled, so that the planes stay in step.
 */
#include "libmxutil/audio_fifo.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace {

// Largest sample count a FIFO may hold: beyond it, doubling the capacity
// would leave the int range.
constexpr int64_t kMaxSamples = 1073741823;

// Bytes of one plane for nb_samples samples, or -1 when that leaves the int range.
int plane_bytes(const MxAudioFifo *af, int64_t nb_samples)
{
    // Multiplied in 64 bits, so that the range test sees the true product.
    const int64_t bytes = nb_samples * af->sample_size;
    return bytes > std::numeric_limits<int>::max() ? -1 : static_cast<int>(bytes);
}

bool planes_present(const MxAudioFifo *af, void *const *data)
{
    if (!data)
        return false;
    return std::all_of(data, data + af->nb_buffers, [](const void *p) { return p != nullptr; });
}

} // namespace

extern "C" {

MxAudioFifo *mx_audio_fifo_alloc(int sample_fmt, int channels, int nb_samples)
{
    int linesize = 0;
    if (channels <= 0 || mx_samples_get_buffer_size(&linesize, channels, nb_samples, sample_fmt, 1) < 0)
        return nullptr;

    auto *af = static_cast<MxAudioFifo *>(mx_mallocz(sizeof(MxAudioFifo)));
    if (!af)
        return nullptr;
    af->channels = channels;
    af->sample_fmt = sample_fmt;
    const bool planar = mx_sample_fmt_is_planar(sample_fmt);
    af->nb_buffers = planar ? channels : 1;
    // Two 16-bit channels give one buffer with 4 bytes per sample when packed, or two buffers with
    // 2 bytes each when planar.
    af->sample_size = mx_get_bytes_per_sample(sample_fmt) * (planar ? 1 : channels);

    // Zeroed, so that mx_audio_fifo_free finds null and not garbage in the entries a failed loop
    // has not reached.
    af->buf = static_cast<MxFifoBuffer **>(mx_mallocz(sizeof(MxFifoBuffer *) * static_cast<size_t>(af->nb_buffers)));
    if (!af->buf) {
        mx_free(af);
        return nullptr;
    }
    for (int i = 0; i < af->nb_buffers; i++) {
        af->buf[i] = mx_fifo_alloc(static_cast<unsigned>(linesize));
        if (!af->buf[i]) {
            mx_audio_fifo_free(af);
            return nullptr;
        }
    }
    af->allocated_samples = nb_samples;
    return af;
}

void mx_audio_fifo_free(MxAudioFifo *af)
{
    if (!af)
        return;
    if (af->buf) {
        for (int i = 0; i < af->nb_buffers; i++)
            mx_fifo_free(af->buf[i]);
        mx_free(af->buf);
    }
    mx_free(af);
}

int mx_audio_fifo_realloc(MxAudioFifo *af, int nb_samples)
{
    if (nb_samples < 0)
        return MXERROR(EINVAL);
    if (af->allocated_samples >= nb_samples)
        return 0;
    const int bytes = plane_bytes(af, nb_samples);
    if (bytes < 0)
        return MXERROR(EINVAL);
    for (int i = 0; i < af->nb_buffers; i++) {
        if (mx_fifo_realloc2(af->buf[i], static_cast<unsigned>(bytes)) < 0)
            return MXERROR(ENOMEM);
    }
    // Raised only after all planes have grown; on a failure the old value still holds for each
    // plane.
    af->allocated_samples = nb_samples;
    return 0;
}

int mx_audio_fifo_write(MxAudioFifo *af, void **data, int nb_samples)
{
    if (nb_samples < 0 || (nb_samples > 0 && !planes_present(af, data)))
        return MXERROR(EINVAL);
    if (mx_audio_fifo_space(af) < nb_samples) {
        // With 1300 samples stored, 200 free and 500 to write, needed is 1800 and the capacity
        // becomes 3600. kMaxSamples keeps 2 * needed at or below 2147483646, within int.
        const int64_t needed = static_cast<int64_t>(af->nb_samples) + nb_samples;
        if (needed > kMaxSamples)
            return MXERROR(EINVAL);
        const int ret = mx_audio_fifo_realloc(af, static_cast<int>(2 * needed));
        if (ret < 0)
            return ret;
    }
    const int size = nb_samples * af->sample_size;
    for (int i = 0; i < af->nb_buffers; i++) {
        if (mx_fifo_generic_write(af->buf[i], data[i], size, nullptr) != size)
            return MXERROR_BUG;
    }
    af->nb_samples += nb_samples;
    return nb_samples;
}

int mx_audio_fifo_read(MxAudioFifo *af, void **data, int nb_samples)
{
    if (nb_samples < 0)
        return MXERROR(EINVAL);
    // Clamped before the planes are checked, so reading an empty FIFO returns 0 even when data is
    // null.
    nb_samples = std::min(nb_samples, af->nb_samples);
    if (nb_samples == 0)
        return 0;
    if (!planes_present(af, data))
        return MXERROR(EINVAL);
    const int size = nb_samples * af->sample_size;
    for (int i = 0; i < af->nb_buffers; i++) {
        if (mx_fifo_generic_read(af->buf[i], data[i], size, nullptr) < 0)
            return MXERROR_BUG;
    }
    af->nb_samples -= nb_samples;
    return nb_samples;
}

int mx_audio_fifo_drain(MxAudioFifo *af, int nb_samples)
{
    if (nb_samples < 0)
        return MXERROR(EINVAL);
    // Without the clamp the byte FIFOs would be asked to drop more than they hold.
    nb_samples = std::min(nb_samples, af->nb_samples);
    const int size = nb_samples * af->sample_size;
    for (int i = 0; i < af->nb_buffers; i++)
        mx_fifo_drain(af->buf[i], size);
    af->nb_samples -= nb_samples;
    return 0;
}

void mx_audio_fifo_reset(MxAudioFifo *af)
{
    for (int i = 0; i < af->nb_buffers; i++)
        mx_fifo_reset(af->buf[i]);
    // allocated_samples is untouched, so the storage can be refilled without growing.
    af->nb_samples = 0;
}

int mx_audio_fifo_size(const MxAudioFifo *af)
{
    return af->nb_samples;
}

int mx_audio_fifo_space(const MxAudioFifo *af)
{
    return af->allocated_samples - af->nb_samples;
}

} // extern "C"
