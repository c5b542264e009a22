/* Opening and closing codec contexts, the lock manager that serialises them,
 * the choice of codec threads and the default context callbacks. */
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"

namespace {

using LockManager = int (*)(void **mutex, enum MxLockOp op);

// Null means no locking: the lock calls then succeed without doing anything. The two mutex handles
// belong to the callback, which gets their address so that it can create and destroy what they
// point to.
LockManager g_lockmgr = nullptr;
void *g_codec_mutex = nullptr;
void *g_mxformat_mutex = nullptr;

// Opens and closes in progress. Without a lock manager the application must
// not open or close codecs from two threads at once; this counter catches
// the overlaps it can see.
std::atomic<int> g_entangled_thread_counter{0};

// Compared as unsigned in mxcodec_open2(), so a negative channel count is refused as well.
constexpr int kMaxChannels = 128;
// Keeps the extradata plus its padding below 2^28 bytes.
constexpr unsigned kMaxExtradataSize = (1u << 28) - MXCODEC_INPUT_BUFFER_PADDING_SIZE - 1;

// Any nonzero answer from the callback counts as failure and becomes -1. Pair each success with
// unlock_codec().
int lock_codec()
{
    if (g_lockmgr && g_lockmgr(&g_codec_mutex, MX_LOCK_OBTAIN))
        return -1;
    return 0;
}

void unlock_codec()
{
    if (g_lockmgr)
        g_lockmgr(&g_codec_mutex, MX_LOCK_RELEASE);
}

// Enters the open/close section; false (logged) when another thread is in it.
bool enter_open_close(MxCodecContext *ctx)
{
    // The counter goes up even when the answer is false, so the caller must run leave_open_close()
    // on both outcomes.
    if (g_entangled_thread_counter.fetch_add(1) + 1 != 1) {
        mx_log(ctx, MX_LOG_ERROR, "insufficient thread locking around mxcodec_open/close()\n");
        return false;
    }
    return true;
}

void leave_open_close()
{
    g_entangled_thread_counter.fetch_sub(1);
}

// Runs fn with the open/close section and the codec lock let go: the
// frame-threaded encoder opens and closes copies of the context on its own,
// which would find the counter taken and, with a non-recursive lock manager,
// wait for the lock forever. False when the lock cannot be taken back; the
// caller then holds neither.
template <typename Fn> bool outside_open_close(Fn fn)
{
    g_entangled_thread_counter.fetch_sub(1);
    unlock_codec();
    fn();
    const bool locked = lock_codec() >= 0;
    // Raised again whether or not the lock came back, so the leave_open_close() that ends the open
    // or close still balances. Only unlock_codec() has to be skipped after a failure.
    g_entangled_thread_counter.fetch_add(1);
    return locked;
}

// ceil(x / 2^shift) for the reduced-resolution sizes; shifts outside what an
// int can take are clamped (such a lowres fails the open later anyway).
int ceil_rshift(int x, int shift)
{
    shift = std::clamp(shift, 0, 31);
    // A right shift of a negative number rounds down, so negating before and after rounds up: 1081
    // with shift 1 gives -1081 >> 1 = -541, hence 541. The 64-bit type keeps the negation of
    // INT_MIN in range.
    return static_cast<int>(-((-static_cast<int64_t>(x)) >> shift));
}

// The end marker itself never matches: looking for -1 in a list that ends with -1 gives false, so
// an unset format is refused. The list must not be null.
bool list_has(const int *list, int end, int value)
{
    for (; *list != end; list++)
        if (*list == value)
            return true;
    return false;
}

// The list ends with 0, so a layout of 0 is never found.
bool layout_list_has(const uint64_t *list, uint64_t value)
{
    for (; *list; list++)
        if (*list == value)
            return true;
    return false;
}

// Encoder parameters against what the codec accepts; logs the first fault.
int check_encoder_params(MxCodecContext *ctx, const MxCodec *codec)
{
    if (codec->sample_fmts && !list_has(codec->sample_fmts, -1, ctx->sample_fmt)) {
        mx_log(ctx, MX_LOG_ERROR, "Specified sample_fmt is not supported.\n");
        return MXERROR(EINVAL);
    }
    // MJPEG and LJPEG accept a pixel format outside their list when the compliance level is below
    // normal.
    if (codec->pix_fmts && !list_has(codec->pix_fmts, -1, ctx->pix_fmt) &&
        !((ctx->codec_id == MX_CODEC_ID_MJPEG || ctx->codec_id == MX_CODEC_ID_LJPEG) &&
          ctx->strict_std_compliance < MX_COMPLIANCE_NORMAL)) {
        mx_log(ctx, MX_LOG_ERROR, "Specified pix_fmt is not supported\n");
        return MXERROR(EINVAL);
    }
    if (codec->supported_samplerates && !list_has(codec->supported_samplerates, 0, ctx->sample_rate)) {
        mx_log(ctx, MX_LOG_ERROR, "Specified sample_rate is not supported\n");
        return MXERROR(EINVAL);
    }
    if (codec->channel_layouts) {
        // A missing layout only earns a warning; a layout that is set must be in the list.
        if (!ctx->channel_layout) {
            mx_log(ctx, MX_LOG_WARNING, "channel_layout not specified\n");
        } else if (!layout_list_has(codec->channel_layouts, ctx->channel_layout)) {
            mx_log(ctx, MX_LOG_ERROR, "Specified channel_layout is not supported\n");
            return MXERROR(EINVAL);
        }
    }
    // The layout fills in a channel count of 0. A count that is already set must agree with it.
    if (ctx->channel_layout) {
        const int channels = mx_get_channel_layout_nb_channels(ctx->channel_layout);
        if (!ctx->channels) {
            ctx->channels = channels;
        } else if (channels != ctx->channels) {
            mx_log(ctx, MX_LOG_ERROR, "channel layout does not match number of channels\n");
            return MXERROR(EINVAL);
        }
    }
    return 0;
}

// Display and coded sizes, reduced by lowres; invalid sizes are dropped.
void set_dimensions(MxCodecContext *ctx)
{
    // A coded size wins over a display size: 1920x1088 with lowres 1 gives a display size of
    // 960x544. H.264 keeps a display size that is already set, since cropping can make it differ
    // from the coded one.
    if (ctx->coded_width && ctx->coded_height) {
        if (!(ctx->width && ctx->height && ctx->codec_id == MX_CODEC_ID_H264)) {
            ctx->width = ceil_rshift(ctx->coded_width, ctx->lowres);
            ctx->height = ceil_rshift(ctx->coded_height, ctx->lowres);
        }
    } else if (ctx->width && ctx->height) {
        // Only the display size is known, so it becomes the coded size. It has to be copied before
        // lowres shrinks it.
        ctx->coded_width = ctx->width;
        ctx->coded_height = ctx->height;
        ctx->width = ceil_rshift(ctx->width, ctx->lowres);
        ctx->height = ceil_rshift(ctx->height, ctx->lowres);
    }
    // With all four values zero the check is skipped, so a size that is not known yet passes
    // without a warning. Negative values turn into very large unsigned ones for the check.
    if ((ctx->coded_width || ctx->coded_height || ctx->width || ctx->height) &&
        (mx_image_check_size(static_cast<unsigned>(ctx->coded_width), static_cast<unsigned>(ctx->coded_height), 0,
                             ctx) < 0 ||
         mx_image_check_size(static_cast<unsigned>(ctx->width), static_cast<unsigned>(ctx->height), 0, ctx) < 0)) {
        mx_log(ctx, MX_LOG_WARNING, "ignoring invalid width/height values\n");
        ctx->width = ctx->height = ctx->coded_width = ctx->coded_height = 0;
    }
}

int thread_init(MxCodecContext *ctx)
{
    if (ctx->thread_opaque) {
        mx_log(ctx, MX_LOG_ERROR, "mxcodec_thread_init is ignored after mxcodec_open\n");
        return -1;
    }
    // The processors are counted only for a thread_count of 0, the one case in which the plan uses
    // that number.
    const KvThreadPlan plan = kv_thread_plan(ctx, ctx->thread_count == 0 ? kv_cpu_count() : 1);
    ctx->thread_count = plan.count;
    return kv_thread_init(ctx, plan.type);
}

// Stops what the open started: the frame-threaded encoder's copies and the
// slice or frame threads. True when the codec's close already ran (frame
// threads close every copy, the first sharing the private data).
bool stop_threads(MxCodecContext *ctx, bool *locked)
{
    // Comes before the thread_opaque test because the encoder's copies are recorded in
    // ctx->internal, so they need stopping even when thread_opaque is null.
    if (ctx->internal && ctx->internal->frame_thread_encoder)
        *locked = outside_open_close([ctx] { kv_frame_thread_encoder_free(ctx); }) && *locked;
    if (!ctx->thread_opaque)
        return false;
    // Read before the threads are freed, so the answer does not depend on what that call leaves in
    // the context.
    const bool closed = (ctx->active_thread_type & MX_THREAD_FRAME) != 0;
    kv_thread_free(ctx);
    return closed;
}

} // namespace

// Does not return: the message is logged first, then the process aborts.
extern "C" void kv_assert_fail(const char *cond, const char *file, int line)
{
    mx_log(nullptr, MX_LOG_PANIC, "Assertion %s failed at %s:%d\n", cond, file, line);
    std::abort();
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has. If
// the system call fails, the answer is 1.
extern "C" int kv_cpu_count(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Allows at most one processor per 16 rows, then adds one thread. With 8 processors, height 1080
// gives min(8, 68) + 1 = 9 threads and height 40 gives min(8, 3) + 1 = 4; height 16 leaves one
// processor and so one thread. A height of 0 sets no limit.
extern "C" int kv_auto_thread_count(const MxCodecContext *ctx, int nb_cpus)
{
    if (ctx->height > 0)
        nb_cpus = std::min(nb_cpus, (ctx->height + 15) / 16);
    if (nb_cpus < 2)
        return 1;
    return std::min(nb_cpus + 1, KV_MAX_AUTO_THREADS);
}

// Picks a threading type and count without changing the context. Frame threads are preferred to
// slice threads when both are possible and requested. The capabilities come from ctx->codec, so
// that must be set first; without it the count ends up as 1.
extern "C" KvThreadPlan kv_thread_plan(MxCodecContext *ctx, int nb_cpus)
{
    KvThreadPlan plan{0, ctx->thread_count};
    const int caps = ctx->codec ? ctx->codec->capabilities : 0;
    const bool frame_possible = (caps & MX_CODEC_CAP_FRAME_THREADS) &&
                                !(ctx->flags & (MX_CODEC_FLAG_TRUNCATED | MX_CODEC_FLAG_LOW_DELAY)) &&
                                !(ctx->flags2 & MX_CODEC_FLAG2_CHUNKS);

    // The plan still has type 0 here, so no threads are started.
    if (ctx->thread_count == 1)
        return plan;
    if (frame_possible && (ctx->thread_type & MX_THREAD_FRAME)) {
        plan.type = MX_THREAD_FRAME;
    } else if ((caps & MX_CODEC_CAP_SLICE_THREADS) && (ctx->thread_type & MX_THREAD_SLICE)) {
        plan.type = MX_THREAD_SLICE;
    } else if (!(caps & MX_CODEC_CAP_AUTO_THREADS)) {
        // Neither threading type applies and the codec does not thread by itself, so the requested
        // count is dropped.
        plan.count = 1;
        return plan;
    } else {
        // The codec runs threads of its own: the count passes through.
        return plan;
    }

    // Only a warning: a large explicit count is kept, while the automatic count is capped in
    // kv_auto_thread_count().
    if (plan.count > KV_MAX_AUTO_THREADS)
        mx_log(ctx, MX_LOG_WARNING,
               "Application has requested %d threads. Using a thread count greater than %d is not recommended.\n",
               plan.count, KV_MAX_AUTO_THREADS);

    if (plan.count == 0) {
        mx_log(ctx, MX_LOG_DEBUG, "detected %d logical cores\n", nb_cpus);
        plan.count = kv_auto_thread_count(ctx, nb_cpus);
    }
    // These debug modes rule out frame threads. Setting the count to 1 makes the next test clear
    // the type as well.
    if (plan.type == MX_THREAD_FRAME &&
        ((ctx->debug & (MX_DEBUG_VIS_QP | MX_DEBUG_VIS_MB_TYPE)) || ctx->debug_mv))
        plan.count = 1;
    // One thread needs no pool, so the type goes back to 0. Negative requests end here too.
    if (plan.count <= 1) {
        plan.type = 0;
        plan.count = 1;
    }
    return plan;
}

// ctx->internal doubles as the open mark: mxcodec_open2() allocates it, and both a failed open and
// mxcodec_close() free it.
extern "C" int mxcodec_is_open(const MxCodecContext *ctx)
{
    return ctx && ctx->internal != nullptr;
}

// Works in a fixed order: options, sizes, codec id, threads, parameter checks, then the codec's
// init. From the allocation of ctx->internal on, a failure goes through free_and_end, which undoes
// the earlier steps and falls into end. Errors before the lock is taken return directly and leave
// *options as it was.
extern "C" int mxcodec_open2(MxCodecContext *ctx, const MxCodec *codec, MxDictionary **options)
{
    if (!ctx)
        return MXERROR(EINVAL);
    // Opening an open context succeeds without applying the options given.
    if (mxcodec_is_open(ctx))
        return 0;
    if (!codec && !ctx->codec) {
        mx_log(ctx, MX_LOG_ERROR, "No codec provided to mxcodec_open2().\n");
        return MXERROR(EINVAL);
    }
    if (codec && ctx->codec && codec != ctx->codec) {
        mx_log(ctx, MX_LOG_ERROR, "This MxCodecContext was allocated for %s, but %s passed to mxcodec_open2().\n",
               ctx->codec->name, codec->name);
        return MXERROR(EINVAL);
    }
    if (!codec)
        codec = ctx->codec;
    // The cast turns a negative size into a huge one, so this single test refuses both.
    if (static_cast<unsigned>(ctx->extradata_size) > kMaxExtradataSize)
        return MXERROR(EINVAL);

    // The option calls below work on this copy. The caller's dictionary stays whole because the
    // frame-threaded encoder needs it further down.
    MxDictionary *tmp = nullptr;
    if (options && mx_dict_copy(&tmp, *options, 0) < 0) {
        mx_dict_free(&tmp);
        return MXERROR(ENOMEM);
    }
    if (lock_codec() < 0) {
        mx_dict_free(&tmp);
        return -1;
    }

    int ret = 0;
    bool locked = true;
    if (!enter_open_close(ctx)) {
        ret = -1;
        // Nothing in the context has been changed yet, so the cleanup at free_and_end must not
        // run. The counter was raised all the same, and end lowers it.
        goto end;
    }

    ctx->internal = static_cast<MxCodecInternal *>(mx_mallocz(sizeof(MxCodecInternal)));
    if (!ctx->internal) {
        ret = MXERROR(ENOMEM);
        goto free_and_end;
    }

    if (codec->priv_data_size > 0) {
        // Private data allocated before the open is kept, with the values already in it. Defaults
        // are written only into a new block.
        if (!ctx->priv_data) {
            ctx->priv_data = mx_mallocz(static_cast<size_t>(codec->priv_data_size));
            if (!ctx->priv_data) {
                ret = MXERROR(ENOMEM);
                goto free_and_end;
            }
            // The option calls receive just the block's address, so the class pointer must sit at
            // its very start before they are used.
            if (codec->priv_class) {
                *static_cast<const MxClass **>(ctx->priv_data) = codec->priv_class;
                mx_opt_set_defaults(ctx->priv_data);
            }
        }
        if (codec->priv_class && (ret = mx_opt_set_dict(ctx->priv_data, &tmp)) < 0)
            goto free_and_end;
    } else {
        ctx->priv_data = nullptr;
    }
    if ((ret = mx_opt_set_dict(ctx, &tmp)) < 0)
        goto free_and_end;

    // Tested after the options are applied, because the dictionary may itself set the compliance
    // level that permits the codec.
    if ((codec->capabilities & MX_CODEC_CAP_EXPERIMENTAL) &&
        ctx->strict_std_compliance > MX_COMPLIANCE_EXPERIMENTAL) {
        mx_log(ctx, MX_LOG_ERROR, "Codec is experimental but experimental codecs are not enabled, try -strict -2\n");
        ret = -1;
        goto free_and_end;
    }

    set_dimensions(ctx);

    // A decoder starts without a subtitle header, so one left in the context is freed. An encoder
    // keeps the header it was given.
    if (mxcodec_is_decoder(codec)) {
        mx_freep(&ctx->subtitle_header);
        ctx->subtitle_header_size = 0;
    }

    if (static_cast<unsigned>(ctx->channels) > kMaxChannels) {
        ret = MXERROR(EINVAL);
        goto free_and_end;
    }

    // Must be set before the threads start: kv_thread_plan() reads the codec's capabilities
    // through the context.
    ctx->codec = codec;
    // A context without an id takes type and id from the codec, unless its type is already set to
    // a different one. The test after this refuses such a mismatch.
    if ((ctx->codec_type == MXMEDIA_TYPE_UNKNOWN || ctx->codec_type == codec->type) &&
        ctx->codec_id == MX_CODEC_ID_NONE) {
        ctx->codec_type = codec->type;
        ctx->codec_id = codec->id;
    }
    if (ctx->codec_id != codec->id ||
        (ctx->codec_type != codec->type && ctx->codec_type != MXMEDIA_TYPE_ATTACHMENT)) {
        mx_log(ctx, MX_LOG_ERROR, "codec type or id mismatches\n");
        ret = MXERROR(EINVAL);
        goto free_and_end;
    }

    ctx->frame_number = 0;
    // One tick per sample: at 48000 Hz the time base becomes 1/48000.
    if (ctx->codec_type == MXMEDIA_TYPE_AUDIO && (!ctx->time_base.num || !ctx->time_base.den))
        ctx->time_base = mx_make_q(1, ctx->sample_rate);

    if (mxcodec_is_encoder(codec) && (codec->capabilities & MX_CODEC_CAP_INTRA_ONLY) &&
        (ctx->thread_type & MX_THREAD_FRAME)) {
        MxDictionary *caller_options = options ? *options : nullptr;
        locked = outside_open_close([&] { ret = kv_frame_thread_encoder_init(ctx, caller_options); });
        // An error from the encoder start keeps its own code; -1 is used only when the start
        // succeeded but the codec lock was lost.
        if (!locked && ret >= 0)
            ret = -1;
        if (ret < 0)
            goto free_and_end;
    }

    // Skipped when the frame-threaded encoder is already running, so that a context does not get a
    // second set of threads.
    if (!ctx->thread_opaque &&
        !(ctx->internal->frame_thread_encoder && (ctx->active_thread_type & MX_THREAD_FRAME))) {
        if ((ret = thread_init(ctx)) < 0)
            goto free_and_end;
    }

    // The threads may be running by now, so a failure from here on has to leave through
    // free_and_end, which stops them.
    if (ctx->lowres < 0 || ctx->lowres > codec->max_lowres) {
        mx_log(ctx, MX_LOG_ERROR, "The maximum value for lowres supported by the decoder is %d\n", codec->max_lowres);
        ret = MXERROR(EINVAL);
        goto free_and_end;
    }

    if (mxcodec_is_encoder(codec) && (ret = check_encoder_params(ctx, codec)) < 0)
        goto free_and_end;

    ctx->pts_correction_num_faulty_pts = 0;
    ctx->pts_correction_num_faulty_dts = 0;
    // The lowest possible value, so any real timestamp compares as later than the last one.
    ctx->pts_correction_last_pts = INT64_MIN;
    ctx->pts_correction_last_dts = INT64_MIN;

    // Decoder frame threads have already run init on their first copy, which shares this private
    // data. With the frame-threaded encoder, this context still needs an init of its own.
    if (codec->init && (!(ctx->active_thread_type & MX_THREAD_FRAME) || ctx->internal->frame_thread_encoder)) {
        if ((ret = codec->init(ctx)) < 0)
            goto free_and_end;
    }

    ret = 0;
    if (mxcodec_is_decoder(codec)) {
        if (!ctx->bit_rate)
            ctx->bit_rate = kv_codec_bit_rate(ctx);
        // A decoder drops a layout that contradicts the channel count and goes on, where
        // check_encoder_params() refuses to open an encoder.
        if (ctx->channel_layout && mx_get_channel_layout_nb_channels(ctx->channel_layout) != ctx->channels) {
            mx_log(ctx, MX_LOG_WARNING, "channel layout does not match number of channels\n");
            ctx->channel_layout = 0;
        }
    }
    goto end;

free_and_end:
    mx_dict_free(&tmp);
    // Threads stop first, since they may still use the data freed below. The codec's close is not
    // called here: init is the last step that can fail, so a failing init must release what it
    // took itself.
    stop_threads(ctx, &locked);
    ctx->active_thread_type = 0;
    // Option values live inside the private data, so they are freed before the block that holds
    // them.
    if (ctx->priv_data && codec->priv_class)
        mx_opt_free(ctx->priv_data);
    mx_freep(&ctx->priv_data);
    // A codec's init may have taken frame buffers or the byte buffer.
    if (ctx->internal) {
        mxcodec_default_free_buffers(ctx);
        mx_freep(&ctx->internal->byte_buffer);
    }
    // Also clears the open mark, so the context can be opened again.
    mx_freep(&ctx->internal);
    ctx->codec = nullptr;

end:
    leave_open_close();
    // False when the lock could not be taken back after the encoder's threads were started or
    // stopped; releasing it then would release a lock this thread does not hold.
    if (locked)
        unlock_codec();
    // The caller's dictionary is replaced by what is left of the working copy, so a successful
    // open shows which options nothing took.
    if (options) {
        mx_dict_free(options);
        *options = tmp;
    } else {
        mx_dict_free(&tmp);
    }
    return ret;
}

// Releases what the context holds but not the context itself. Options and private data are freed
// even when the context was never opened, and a null context is accepted.
extern "C" int mxcodec_close(MxCodecContext *ctx)
{
    if (!ctx)
        return 0;
    if (lock_codec() < 0)
        return -1;
    if (!enter_open_close(ctx)) {
        // Needed on the failure path too, because enter_open_close() has already raised the
        // counter.
        leave_open_close();
        unlock_codec();
        return -1;
    }

    bool locked = true;
    if (mxcodec_is_open(ctx)) {
        // Threads end before the codec closes, and the codec closes before its buffers and
        // ctx->internal go, as each may still use what comes after it.
        const bool codec_closed = stop_threads(ctx, &locked);
        if (!codec_closed && ctx->codec && ctx->codec->close)
            ctx->codec->close(ctx);
        mxcodec_default_free_buffers(ctx);
        // Only cleared here, not freed.
        ctx->coded_frame = nullptr;
        mx_freep(&ctx->internal->byte_buffer);
        mx_freep(&ctx->internal);
    }

    if (ctx->priv_data && ctx->codec && ctx->codec->priv_class)
        mx_opt_free(ctx->priv_data);
    mx_opt_free(ctx);
    mx_freep(&ctx->priv_data);
    // An encoder's extradata is released with it; a decoder's is left in place for the caller.
    // This test and the one on priv_class read ctx->codec, so that is cleared only afterwards.
    if (mxcodec_is_encoder(ctx->codec)) {
        mx_freep(&ctx->extradata);
        ctx->extradata_size = 0;
    }
    ctx->codec = nullptr;
    ctx->active_thread_type = 0;

    leave_open_close();
    if (locked)
        unlock_codec();
    return 0;
}

// The old manager destroys its mutexes before the new one is installed, since only the callback
// that created a mutex knows how to destroy it. Passing null ends locking. Call this while no
// thread holds either lock.
extern "C" int mx_lockmgr_register(int (*cb)(void **mutex, enum MxLockOp op))
{
    if (g_lockmgr) {
        if (g_lockmgr(&g_codec_mutex, MX_LOCK_DESTROY))
            return -1;
        if (g_lockmgr(&g_mxformat_mutex, MX_LOCK_DESTROY))
            return -1;
    }
    g_lockmgr = cb;
    if (g_lockmgr) {
        if (g_lockmgr(&g_codec_mutex, MX_LOCK_CREATE))
            return -1;
        if (g_lockmgr(&g_mxformat_mutex, MX_LOCK_CREATE))
            return -1;
    }
    return 0;
}

// Uses a mutex of its own, so holding it does not block lock_codec().
extern "C" int mx_lock_mxformat(void)
{
    if (g_lockmgr && g_lockmgr(&g_mxformat_mutex, MX_LOCK_OBTAIN))
        return -1;
    return 0;
}

// Reports a failed release to the caller, unlike unlock_codec(), which ignores it.
extern "C" int mx_unlock_mxformat(void)
{
    if (g_lockmgr && g_lockmgr(&g_mxformat_mutex, MX_LOCK_RELEASE))
        return -1;
    return 0;
}

// Takes the first format that is not a hardware one, so the order of the list, which ends with -1,
// decides. The result is -1 for a null list or one with hardware formats only.
extern "C" int mxcodec_default_get_format(MxCodecContext *, const int *fmt)
{
    if (!fmt)
        return -1;
    for (; *fmt != -1; fmt++) {
        const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(*fmt);
        // A format without a descriptor is not known to be a hardware one and is accepted.
        if (!desc || !(desc->flags & MX_PIX_FMT_FLAG_HWACCEL))
            return *fmt;
    }
    return -1;
}

// Runs the jobs in order on the calling thread. Job i gets the address i * size bytes into arg:
// with size 16, job 3 starts at byte 48. The wider type keeps that product from overflowing an
// int.
extern "C" int mxcodec_default_execute(MxCodecContext *ctx, MxCodecJob func, void *arg, int *ret, int count,
                                       int size)
{
    for (int i = 0; i < count; i++) {
        const int r = func(ctx, static_cast<char *>(arg) + static_cast<ptrdiff_t>(i) * size);
        if (ret)
            ret[i] = r;
    }
    // Always 0: a failing job shows only in ret, and its result is lost when ret is null.
    return 0;
}

// Each job gets the same arg and tells its work apart by the job number i. The last argument, the
// thread number, is 0 because only the caller's thread runs jobs.
extern "C" int mxcodec_default_execute2(MxCodecContext *ctx, MxCodecJob2 func, void *arg, int *ret, int count)
{
    for (int i = 0; i < count; i++) {
        const int r = func(ctx, arg, i, 0);
        if (ret)
            ret[i] = r;
    }
    return 0;
}

extern "C" void mx_log_missing_feature(void *log_ctx, const char *feature, int want_sample)
{
    mx_log(log_ctx, MX_LOG_WARNING,
           "%s not implemented. Update your Korvid version to the newest one from Git. If the problem still "
           "occurs, it means that your file has a feature which has not been implemented.\n",
           feature);
    // The null message leaves out the extra text, so only the request for a sample is logged.
    if (want_sample)
        mx_log_ask_for_sample(log_ctx, nullptr);
}

// msg is a printf-style format for the arguments after it; when it is null, they are not read.
extern "C" void mx_log_ask_for_sample(void *log_ctx, const char *msg, ...)
{
    if (msg) {
        va_list args;
        va_start(args, msg);
        mx_vlog(log_ctx, MX_LOG_WARNING, msg, args);
        va_end(args);
    }
    mx_log(log_ctx, MX_LOG_WARNING,
           "If you want to help, upload a sample of this file to the project's sample upload area and contact "
           "the developers' mailing list.\n");
}
