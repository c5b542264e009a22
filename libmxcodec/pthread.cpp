/* Starting and stopping the threads a context's plan chose. */
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/pthread_internal.h"
#include "libmxcodec/thread_internal.h"

namespace kv {

// Routes the start and stop of threading to the slice or frame implementation; a type that is
// neither starts nothing and returns 0. A null thread_opaque means there is nothing to stop. The
// callback test here decides whether get_buffer may run on a worker.
bool thread_safe_callbacks(const MxCodecContext *ctx)
{
    return ctx->thread_safe_callbacks || ctx->get_buffer == mxcodec_default_get_buffer;
}

} // namespace kv

extern "C" int kv_thread_init(MxCodecContext *ctx, int type)
{
    if (type == MX_THREAD_SLICE)
        return kv::slice_thread_init(ctx);
    if (type == MX_THREAD_FRAME)
        return kv::frame_thread_init(ctx);
    return 0;
}

extern "C" void kv_thread_free(MxCodecContext *ctx)
{
    if (!ctx->thread_opaque)
        return;
    if (ctx->active_thread_type & MX_THREAD_FRAME)
        kv::frame_thread_free(ctx);
    else if (ctx->active_thread_type & MX_THREAD_SLICE)
        kv::slice_thread_free(ctx);
}
