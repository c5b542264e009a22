/* State of an open codec context and helpers shared inside the codec layer. */
#ifndef LIBMXCODEC_CODEC_INTERNAL_H
#define LIBMXCODEC_CODEC_INTERNAL_H

#include <stdint.h>

#include "libmxcodec/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Entries a video pool may hand out at once. */
#define INTERNAL_BUFFER_SIZE 33
/** Pixels of border around each plane of a pool picture, unless "emu_edge" is set. */
#define EDGE_WIDTH 16
/** Alignment in bytes of every line of a pool picture. */
#define STRIDE_ALIGN 16

/** One entry of a context's default buffer pool. */
typedef struct MxInternalBuffer {
    uint8_t *base[4];  /**< allocation starts (owned) */
    uint8_t *data[4];  /**< plane starts */
    int linesize[4];
    int width, height; /**< the geometry the planes were made for */
    int pix_fmt;
    /** Audio: the plane array, data or a separate allocation (owned then). */
    uint8_t **extended_data;
    int audio_data_size; /**< audio: bytes allocated at base[0] */
    int nb_channels;     /**< audio */
} MxInternalBuffer;

/** Present in MxCodecContext.internal exactly while the context is open. */
typedef struct MxCodecInternal {
    /** Frame buffers of the default pool handed out and not yet released. */
    int buffer_count;
    /** The default buffer pool (owned). */
    struct MxInternalBuffer *buffer;
    /** Nonzero for a frame-thread copy of a user's context. */
    int is_copy;
    /** Nonzero once an audio encoder was given a short, padded last frame. */
    int last_audio_frame;
    /** Samples given to an audio encoder so far. */
    int64_t sample_count;
    /** Scratch output buffer of the encoders (owned). */
    uint8_t *byte_buffer;
    unsigned int byte_buffer_size;
    /** State of the frame-threaded encoder, or NULL. */
    void *frame_thread_encoder;
} MxCodecInternal;

/**
 * Makes pkt ready for size bytes of encoder output: a caller's buffer in pkt
 * (kept when large enough) or the context's byte buffer, which the encode
 * calls copy out of before returning.
 * @return 0 or a negative code (EINVAL for a bad size or a small caller's buffer)
 */
int kv_alloc_packet2(MxCodecContext *ctx, MxPacket *pkt, int size);

/** Frees every side-data element of pkt and the array, whoever owns the
 * payload; side_data becomes NULL and side_data_elems 0. */
void kv_packet_free_side_data(MxPacket *pkt);

/** samples at 1/sample_rate in ctx->time_base; MX_NOPTS_VALUE stays. */
int64_t kv_samples_to_time_base(const MxCodecContext *ctx, int64_t samples);

/** The threads a context would run, as chosen before they are started. */
typedef struct KvThreadPlan {
    int type;  /**< MX_THREAD_FRAME, MX_THREAD_SLICE or 0 */
    int count; /**< the thread count to store in the context */
} KvThreadPlan;

/** Largest thread count chosen automatically. */
#define KV_MAX_AUTO_THREADS 16

/** The number of logical processors this process may run on (1 when it
 * cannot be read). */
int kv_cpu_count(void);

/**
 * The automatic thread count of ctx for nb_cpus processors: limited to
 * ceil(height / 16) when the height is known, nb_cpus + 1 capped at
 * KV_MAX_AUTO_THREADS, or 1 when fewer than two processors remain.
 */
int kv_auto_thread_count(const MxCodecContext *ctx, int nb_cpus);

/**
 * Chooses the kind and number of threads for ctx opened with its codec,
 * logging as the choice is made (warning for too many threads).
 * @param nb_cpus processors to assume when thread_count is 0
 */
KvThreadPlan kv_thread_plan(MxCodecContext *ctx, int nb_cpus);

/**
 * The bit rate of a stream: bit_rate, or for audio of a codec with a fixed
 * sample size the rate of its samples; clamped to INT_MAX.
 */
int kv_codec_bit_rate(const MxCodecContext *ctx);

/* Tables shared by the codecs. */
/** Offset of value 0 in kv_crop_table: any value from -1024 to 1279 indexes it. */
#define KV_MAX_NEG_CROP 1024
#define KV_CROP_TABLE_SIZE (256 + 2 * KV_MAX_NEG_CROP)
/** kv_crop_table[KV_MAX_NEG_CROP + v] is v clipped to 0..255. */
extern const uint8_t *const kv_crop_table;
/** kv_square_table[256 + v] is v * v for v in -256..255. */
extern const uint32_t *const kv_square_table;
/** For each raster position of an 8x8 block, its 1-based index in the zig-zag scan. */
extern const uint16_t *const kv_inv_zigzag_direct16;

/** Logs the fault and ends the process: a broken invariant of the code. */
#define kv_assert0(cond)                                                                                 \
    do {                                                                                                 \
        if (!(cond))                                                                                     \
            kv_assert_fail(#cond, __FILE__, __LINE__);                                                   \
    } while (0)

#ifdef __cplusplus
[[noreturn]]
#endif
void kv_assert_fail(const char *cond, const char *file, int line);

#ifdef __cplusplus
}
#endif

#endif
