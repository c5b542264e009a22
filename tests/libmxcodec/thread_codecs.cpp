/*
 * Supplies four codecs that exercise slice jobs, frame-to-frame waiting, encoding held at a gate,
 * and misuse of the threading calls. Decoded pixels follow from the packet bytes by simple sums,
 * so a test can compute the expected picture, while small delays vary the timing between threads.
 * In the inter decoder a context stores its reference, ends its setup so that the next context can
 * copy it, and then reports each row as it is written. Tests steer the encoder through the gate
 * and read what happened from atomic counters.
 */
#include "thread_codecs.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <time.h>

#include "libmxcodec/mxpacket.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixfmt.h"

namespace kvtest {
namespace {

std::atomic<int> g_intra_frames{0};

// While closed, the intra encoder waits at its entry.
std::mutex g_gate_mutex;
// The mutex guards g_gate_closed, which the wait tests again after each wake-up. The waiting count
// is atomic so that it can be read without the mutex.
std::condition_variable g_gate_cond;
bool g_gate_closed = false;
std::atomic<int> g_gate_waiting{0};

// A few microseconds for some rows, chosen by the packet's seed.
void jitter(uint32_t &state)
{
    // The generator wraps at 32 bits. Its top byte is below 24 in 24 of 256 cases, so about one
    // row in eleven sleeps, for at most 16383 ns.
    state = state * 1664525u + 1013904223u;
    if ((state >> 24) < 24) {
        timespec ts{0, static_cast<long>((state >> 8) & 0x3FFF)};
        nanosleep(&ts, nullptr);
    }
}

// Bytes 2 and 3 form a little-endian number, and 1 is added: 0x34, 0x12 gives 4660 + 1 = 4661. The
// slice decoder accepts packets of two bytes, so shorter ones need the fixed seed 1.
uint32_t seed_of(const MxPacket *pkt)
{
    return pkt->size >= 4 ? static_cast<uint32_t>(pkt->data[2] | pkt->data[3] << 8) + 1 : 1;
}

// kvt_slices: row y of the picture is (delta + y * 3 + x) mod 256.
struct SliceJob {
    // One job record is shared by all rows of a picture and is only read while they run.
    MxFrame *pic;
    uint8_t delta;
    uint32_t seed;
};

// Each row starts its own generator from the seed plus y, so threads share no changing state and
// write to separate rows. The sum wraps: delta 250, y 2 and x 3 give 259, stored as 3.
void fill_row(const SliceJob &job, int y)
{
    uint32_t state = job.seed + static_cast<uint32_t>(y);
    jitter(state);
    uint8_t *row = job.pic->data[0] + static_cast<ptrdiff_t>(y) * job.pic->linesize[0];
    for (int x = 0; x < kThreadWidth; x++)
        row[x] = static_cast<uint8_t>(job.delta + y * 3 + x);
}

// execute() hands each job its own array element and no job number, so the row number has to
// travel in the argument.
struct RowArg {
    SliceJob *job;
    int y;
};

// Returns its row so that the caller can check that each result landed in the slot of its job.
int even_row(MxCodecContext *, void *arg)
{
    auto *a = static_cast<RowArg *>(arg);
    fill_row(*a->job, a->y);
    return a->y;
}

// All jobs get the same argument here and find their row from the job number: 0, 1, 2 become rows
// 1, 3, 5.
int odd_row(MxCodecContext *, void *arg, int jobnr, int)
{
    auto *job = static_cast<SliceJob *>(arg);
    fill_row(*job, jobnr * 2 + 1);
    return jobnr;
}

struct SlicePriv {
    MxFrame pic;
};

int slice_init(MxCodecContext *ctx)
{
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    ctx->width = kThreadWidth;
    ctx->height = kThreadHeight;
    return 0;
}

// Fills the even rows through execute() and the odd ones through execute2(). The output frame
// shares the buffer kept in pic, so it is valid until the next good packet or the close releases
// it. Bad packets are turned away before that release and leave the earlier picture alone.
int slice_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    auto *priv = static_cast<SlicePriv *>(ctx->priv_data);
    if (pkt->size < 2)
        return MXERROR_INVALIDDATA;
    if (pkt->data[0] & kFlagFail)
        return MXERROR_INVALIDDATA;
    if (priv->pic.data[0])
        ctx->release_buffer(ctx, &priv->pic);
    int ret = ctx->get_buffer(ctx, &priv->pic);
    if (ret < 0)
        return ret;
    SliceJob job{&priv->pic, pkt->data[1], seed_of(pkt)};
    RowArg rows[kThreadHeight / 2];
    int results[kThreadHeight / 2];
    for (int i = 0; i < kThreadHeight / 2; i++)
        rows[i] = {&job, i * 2};
    // The arguments, the results and the job live on this stack frame, so both calls must finish
    // all their jobs before they return.
    ctx->execute(ctx, even_row, rows, results, kThreadHeight / 2, sizeof(RowArg));
    // With i * 2 expected in slot i, a skipped job or a misplaced result is caught.
    for (int i = 0; i < kThreadHeight / 2; i++)
        if (results[i] != i * 2)
            return MXERROR_BUG;
    ctx->execute2(ctx, odd_row, &job, nullptr, kThreadHeight / 2);
    *static_cast<MxFrame *>(out) = priv->pic;
    *got = 1;
    return pkt->size;
}

int slice_close(MxCodecContext *ctx)
{
    auto *priv = static_cast<SlicePriv *>(ctx->priv_data);
    if (priv->pic.data[0])
        ctx->release_buffer(ctx, &priv->pic);
    return 0;
}

// kvt_inter: a key picture is (delta + y + x); any other picture is the
// previous one plus delta, read row by row as the previous thread finishes
// it. A failing packet leaves the previous picture as the reference.
struct InterPriv {
    MxFrame ref;  // the reference of the next picture, as handed over
    MxFrame last; // the reference for the picture after this context's
    MxFrame own;  // the last picture this context obtained
};

int inter_init(MxCodecContext *ctx)
{
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    ctx->width = kThreadWidth;
    ctx->height = kThreadHeight;
    return 0;
}

void clear_pictures(InterPriv *priv)
{
    std::memset(&priv->ref, 0, sizeof(priv->ref));
    std::memset(&priv->last, 0, sizeof(priv->last));
    std::memset(&priv->own, 0, sizeof(priv->own));
}

// A thread copy starts without pictures, so its flush or close cannot release one that another
// context obtained.
int inter_init_copy(MxCodecContext *ctx)
{
    clear_pictures(static_cast<InterPriv *>(ctx->priv_data));
    return 0;
}

// Hands the reference on from one context to the next. Only the frame record is copied; the duty
// to release the buffer stays with the context that has it in own.
int inter_update(MxCodecContext *dst, const MxCodecContext *src)
{
    static_cast<InterPriv *>(dst->priv_data)->ref = static_cast<const InterPriv *>(src->priv_data)->last;
    return 0;
}

// The order is fixed: store the reference for the next picture, finish the setup, then write rows
// and report them. Each early return also stores a reference and finishes the setup, so the next
// context can go on.
int inter_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    auto *priv = static_cast<InterPriv *>(ctx->priv_data);
    // Without frame threads no other context supplies ref, so this one moves its own last picture
    // there.
    if (!(ctx->active_thread_type & MX_THREAD_FRAME))
        priv->ref = priv->last;
    if (pkt->size < 4 || (pkt->data[0] & kFlagFail)) {
        priv->last = priv->ref;
        kv_thread_finish_setup(ctx);
        return MXERROR_INVALIDDATA;
    }
    // A packet without the key flag is still decoded as a key picture when there is no reference,
    // as after a flush.
    const bool key = (pkt->data[0] & kFlagKey) || !priv->ref.data[0];
    const uint8_t delta = pkt->data[1];

    MxFrame pic;
    mxcodec_get_frame_defaults(&pic);
    int ret = kv_thread_get_buffer(ctx, &pic);
    if (ret < 0) {
        priv->last = priv->ref;
        kv_thread_finish_setup(ctx);
        return ret;
    }
    // The earlier picture is only remembered here and released after the row loop. With a single
    // context it is also the reference, and releasing it now would take away the rows still to be
    // read.
    MxFrame old = priv->own;
    MxFrame ref = priv->ref;
    priv->own = pic;
    priv->last = pic;
    // Everything the next thread needs from this one is in place.
    kv_thread_finish_setup(ctx);

    uint32_t state = seed_of(pkt);
    for (int y = 0; y < kThreadHeight; y++) {
        jitter(state);
        uint8_t *row = pic.data[0] + static_cast<ptrdiff_t>(y) * pic.linesize[0];
        if (key) {
            for (int x = 0; x < kThreadWidth; x++)
                row[x] = static_cast<uint8_t>(delta + y + x);
        } else {
            // Waits only for the row about to be read, so this picture can follow the previous one
            // closely while that is still being decoded.
            kv_thread_await_progress(&ref, y, 0);
            const uint8_t *src = ref.data[0] + static_cast<ptrdiff_t>(y) * ref.linesize[0];
            // A key picture with delta 10 holds 13 at y 1, x 2; a following picture with delta 5
            // turns that into 18.
            for (int x = 0; x < kThreadWidth; x++)
                row[x] = static_cast<uint8_t>(src[x] + delta);
        }
        // Reported only once the row is complete, and for key pictures too, because the next
        // thread may be waiting for it.
        kv_thread_report_progress(&pic, y, 0);
    }
    if (old.data[0])
        kv_thread_release_buffer(ctx, &old);
    *static_cast<MxFrame *>(out) = pic;
    *got = 1;
    return pkt->size;
}

// Only own is released. ref and last are further copies of pictures that some context has in own,
// and releasing them too would give a buffer back twice.
void inter_flush(MxCodecContext *ctx)
{
    auto *priv = static_cast<InterPriv *>(ctx->priv_data);
    if (priv->own.data[0])
        kv_thread_release_buffer(ctx, &priv->own);
    clear_pictures(priv);
}

int inter_close(MxCodecContext *ctx)
{
    inter_flush(ctx);
    return 0;
}

struct IntraPriv {
    const MxClass *cls;
    char *label;
};

// The default label is the very value that intra_encode rejects, so a test has to set another one
// before encoding.
const MxOption kIntraOptions[] = {
    {.name = "kvt_label", .help = "a label each copy keeps", .offset = offsetof(IntraPriv, label),
     .type = MX_OPT_TYPE_STRING, .default_val = {.str = "none"}, .min = 0, .max = 0,
     .flags = MX_OPT_FLAG_ENCODING_PARAM | MX_OPT_FLAG_VIDEO_PARAM},
    {},
};

const MxClass kIntraClass = {
    .class_name = "kvt_intra encoder",
    .item_name = mx_default_item_name,
    .options = kIntraOptions,
    .version = MX_CLASS_VERSION,
};

// Copies the first row of the frame and its timestamp into a packet. The first pixel can instead
// ask for a failure or for success without a packet.
int intra_encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got)
{
    {
        // Waiting gives up the mutex, so several encoders can stand at the gate together. The
        // block ends before the encoding starts, which lets them run side by side afterwards.
        std::unique_lock hold(g_gate_mutex);
        g_gate_waiting++;
        g_gate_cond.wait(hold, [] { return !g_gate_closed; });
        g_gate_waiting--;
    }
    // Counted before the checks below, so failed and empty frames are included.
    g_intra_frames++;
    const auto *priv = static_cast<const IntraPriv *>(ctx->priv_data);
    if (!priv->label || std::strcmp(priv->label, "none") == 0)
        return MXERROR_BUG; // the options did not reach the copy
    *got = 0;
    // The delay depends on the timestamp, so frames encoded in parallel may finish out of order.
    uint32_t state = static_cast<uint32_t>(frame->pts) + 7;
    jitter(state);
    if (frame->data[0][0] == kFrameFail)
        return MXERROR(EIO);
    if (frame->data[0][0] == kFrameEmpty)
        return 0;
    int ret = mx_new_packet(pkt, kThreadWidth + 8);
    if (ret < 0)
        return ret;
    std::memcpy(pkt->data, frame->data[0], kThreadWidth);
    // The timestamp follows the row, lowest byte first: 258 becomes 2, 1 and six zeros. The
    // unsigned cast keeps the bit pattern of a negative one.
    for (int i = 0; i < 8; i++)
        pkt->data[kThreadWidth + i] = static_cast<uint8_t>(static_cast<uint64_t>(frame->pts) >> (8 * i));
    if (frame->key_frame)
        pkt->flags |= MX_PKT_FLAG_KEY;
    *got = 1;
    return 0;
}

// kvt_misuse: byte 0 of a packet chooses a misuse of the threading calls.
std::atomic<int> g_misuse_result{0};

int misuse_update(MxCodecContext *, const MxCodecContext *)
{
    return 0;
}

// No case delivers a picture. What a test wants to know goes to g_misuse_result, and an empty
// packet is treated as if byte 0 were zero.
int misuse_decode(MxCodecContext *ctx, void *, int *got, MxPacket *pkt)
{
    *got = 0;
    switch (pkt->size ? pkt->data[0] : 0) {
    case kMisuseFinishTwice:
        kv_thread_finish_setup(ctx);
        kv_thread_finish_setup(ctx);
        break;
    case kMisuseBufferAfterSetup: {
        kv_thread_finish_setup(ctx);
        MxFrame f;
        mxcodec_get_frame_defaults(&f);
        // The result is kept for the test, and a buffer that was granted after all is given back
        // at once.
        g_misuse_result = kv_thread_get_buffer(ctx, &f);
        if (g_misuse_result >= 0)
            ctx->release_buffer(ctx, &f);
        break;
    }
    case kMisuseTooMany: {
        // There is one frame more than the limit, so the loop can run into it. The number obtained
        // before the first refusal becomes the result.
        static MxFrame frames[KV_MAX_THREAD_BUFFERS + 1];
        int got_buffers = 0;
        for (MxFrame &f : frames) {
            mxcodec_get_frame_defaults(&f);
            if (kv_thread_get_buffer(ctx, &f) < 0)
                break;
            got_buffers++;
        }
        g_misuse_result = got_buffers;
        kv_thread_finish_setup(ctx);
        for (int i = 0; i < got_buffers; i++)
            kv_thread_release_buffer(ctx, &frames[i]);
        // Makes one release more than there were buffers, using a copy of a frame that has already
        // been released.
        MxFrame extra = frames[0];
        kv_thread_release_buffer(ctx, &extra);
        break;
    }
    default:
        break;
    }
    return pkt->size;
}

const int kGrayOnly[] = {MX_PIX_FMT_GRAY8, -1};

// Registered records must outlive every use of the registry, hence static storage.
MxCodec g_slice_dec, g_inter_dec, g_intra_enc, g_misuse_dec;

ThreadCodecs build_and_register()
{
    g_slice_dec = MxCodec{};
    g_slice_dec.name = "kvt_slices";
    g_slice_dec.long_name = "slice-threaded test decoder";
    g_slice_dec.type = MXMEDIA_TYPE_VIDEO;
    g_slice_dec.id = MX_CODEC_ID_MPEG1VIDEO;
    g_slice_dec.capabilities = MX_CODEC_CAP_SLICE_THREADS | MX_CODEC_CAP_DR1;
    g_slice_dec.priv_data_size = sizeof(SlicePriv);
    g_slice_dec.init = slice_init;
    g_slice_dec.decode = slice_decode;
    g_slice_dec.close = slice_close;

    g_inter_dec = MxCodec{};
    g_inter_dec.name = "kvt_inter";
    g_inter_dec.long_name = "frame-threaded test decoder";
    g_inter_dec.type = MXMEDIA_TYPE_VIDEO;
    g_inter_dec.id = MX_CODEC_ID_H263;
    g_inter_dec.capabilities = MX_CODEC_CAP_FRAME_THREADS | MX_CODEC_CAP_DR1;
    g_inter_dec.priv_data_size = sizeof(InterPriv);
    g_inter_dec.init = inter_init;
    g_inter_dec.init_thread_copy = inter_init_copy;
    g_inter_dec.update_thread_context = inter_update;
    g_inter_dec.decode = inter_decode;
    g_inter_dec.close = inter_close;
    g_inter_dec.flush = inter_flush;

    g_intra_enc = MxCodec{};
    g_intra_enc.name = "kvt_intra";
    g_intra_enc.long_name = "intra-only test encoder";
    g_intra_enc.type = MXMEDIA_TYPE_VIDEO;
    g_intra_enc.id = MX_CODEC_ID_MJPEG;
    // The encoder carries nothing from one frame to the next, so its frames can be encoded in any
    // order.
    g_intra_enc.capabilities = MX_CODEC_CAP_INTRA_ONLY;
    g_intra_enc.pix_fmts = kGrayOnly;
    g_intra_enc.encode2 = intra_encode;
    g_intra_enc.priv_class = &kIntraClass;
    g_intra_enc.priv_data_size = sizeof(IntraPriv);

    g_misuse_dec = MxCodec{};
    g_misuse_dec.name = "kvt_misuse";
    g_misuse_dec.long_name = "misbehaving frame-threaded test decoder";
    g_misuse_dec.type = MXMEDIA_TYPE_VIDEO;
    g_misuse_dec.id = MX_CODEC_ID_MPEG2VIDEO;
    g_misuse_dec.capabilities = MX_CODEC_CAP_FRAME_THREADS | MX_CODEC_CAP_DR1;
    // inter_init can be shared because it touches only the context; this codec has no private
    // data.
    g_misuse_dec.init = inter_init;
    g_misuse_dec.update_thread_context = misuse_update;
    g_misuse_dec.decode = misuse_decode;

    ThreadCodecs t{&g_slice_dec, &g_inter_dec, &g_intra_enc, &g_misuse_dec};
    for (MxCodec *c : {t.slice_dec, t.inter_dec, t.intra_enc, t.misuse_dec})
        mxcodec_register(c);
    return t;
}

} // namespace

const ThreadCodecs &register_thread_codecs()
{
    static const ThreadCodecs codecs = build_and_register();
    return codecs;
}

// The count is not reset, so a test has to compare values from before and after.
int intra_frames_encoded()
{
    return g_intra_frames.load();
}

// Holds the value of the last misuse that stored one; finishing the setup twice stores nothing.
int misuse_result()
{
    return g_misuse_result.load();
}

// The flag changes under the mutex, so an encoder cannot miss the change between testing it and
// going to sleep. All waiting encoders are woken, since opening the gate lets every one of them
// through.
void set_intra_gate(bool closed)
{
    {
        std::lock_guard hold(g_gate_mutex);
        g_gate_closed = closed;
    }
    g_gate_cond.notify_all();
}

// A test can poll this to learn when the expected number of encoders has arrived at the closed
// gate.
int intra_gate_waiting()
{
    return g_gate_waiting.load();
}

} // namespace kvtest
