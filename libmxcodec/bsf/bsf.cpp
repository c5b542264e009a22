// The bitstream filter registry and the calls that create, run and release
// filter instances.

#include "libmxcodec/bsf.h"

#include <climits>

#include <algorithm>
#include <cstring>

#include "libmxcodec/bsf/bsf_internal.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Keeps a fixed table of filter records and runs instances made from them. Creating an instance
// walks the table by name and allocates the zero-filled state its record asks for; filtering then
// dispatches through that record. The padded allocation helpers supply the output blocks that
// filters hand to the caller. The table has no lock, so registration has to finish before other
// threads search it.
constexpr int kMaxFilters = 64;

// Filled once at start-up, read-only afterwards.
struct FilterRegistry {
    // Holds pointers, not copies, so a record must outlive the table. Only the first count slots
    // are meaningful.
    const MxBitStreamFilter *items[kMaxFilters];
    int count;
};

constinit FilterRegistry g_filters = {};

} // namespace
} // namespace kv

extern "C" {

void mx_register_bitstream_filter(const MxBitStreamFilter *bsf)
{
    auto &r = kv::g_filters;
    // A full table ignores the record without telling the caller.
    if (!bsf || r.count == kv::kMaxFilters || std::find(r.items, r.items + r.count, bsf) != r.items + r.count)
        return;
    r.items[r.count++] = bsf;
}

const MxBitStreamFilter *mx_bitstream_filter_next(const MxBitStreamFilter *prev)
{
    const auto &r = kv::g_filters;
    if (!prev)
        return r.count ? r.items[0] : nullptr;
    const MxBitStreamFilter *const *at = std::find(r.items, r.items + r.count, prev);
    return at + 1 < r.items + r.count ? at[1] : nullptr;
}

MxBitStreamFilterContext *mx_bitstream_filter_init(const char *name)
{
    if (!name)
        return nullptr;
    // Starting from NULL makes the first call return the first record.
    for (const MxBitStreamFilter *f = nullptr; (f = mx_bitstream_filter_next(f));) {
        if (std::strcmp(name, f->name) != 0)
            continue;
        auto *ctx = static_cast<MxBitStreamFilterContext *>(mx_mallocz(sizeof(MxBitStreamFilterContext)));
        if (!ctx)
            return nullptr;
        ctx->filter = f;
        // Filters without state keep priv_data NULL from the zero-filled allocation.
        if (f->priv_data_size > 0) {
            ctx->priv_data = mx_mallocz(static_cast<size_t>(f->priv_data_size));
            if (!ctx->priv_data) {
                mx_free(ctx);
                return nullptr;
            }
        }
        return ctx;
    }
    return nullptr;
}

int mx_bitstream_filter_filter(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *args,
                               uint8_t **poutbuf, int *poutbuf_size, const uint8_t *buf, int buf_size,
                               int keyframe)
{
    // A NULL buf is accepted only together with size 0.
    if (!bsfc || !avctx || !poutbuf || !poutbuf_size || buf_size < 0 || (!buf && buf_size))
        return MXERROR(EINVAL);
    *poutbuf = const_cast<uint8_t *>(buf);
    *poutbuf_size = buf_size;
    // Because the outputs are preset, a filter that returns 0 without touching them passes its
    // packet through.
    const int ret = bsfc->filter->filter(bsfc, avctx, args, poutbuf, poutbuf_size, buf, buf_size, keyframe);
    if (ret < 0) {
        // The caller keeps its packet; filters free what they allocated.
        *poutbuf = const_cast<uint8_t *>(buf);
        *poutbuf_size = buf_size;
    }
    return ret;
}

uint8_t *kv_bsf_alloc_padded(size_t size)
{
    // Keeps size plus padding within int, the type in which packet sizes are reported.
    if (size > INT_MAX - MXCODEC_INPUT_BUFFER_PADDING_SIZE)
        return nullptr;
    auto *p = static_cast<uint8_t *>(mx_malloc(size + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
    if (p)
        std::memset(p + size, 0, MXCODEC_INPUT_BUFFER_PADDING_SIZE);
    return p;
}

uint8_t *kv_bsf_concat(const uint8_t *head, size_t head_size, const uint8_t *body, size_t body_size, int *size)
{
    // head_size is tested first so that the subtraction cannot wrap around.
    if (head_size > INT_MAX || body_size > INT_MAX - head_size)
        return nullptr;
    uint8_t *p = kv_bsf_alloc_padded(head_size + body_size);
    if (!p)
        return nullptr;
    if (head_size)
        std::memcpy(p, head, head_size);
    // The size guard lets callers pass NULL for an empty part.
    if (body_size)
        std::memcpy(p + head_size, body, body_size);
    *size = static_cast<int>(head_size + body_size);
    return p;
}

void mx_bitstream_filter_close(MxBitStreamFilterContext *bsfc)
{
    if (!bsfc)
        return;
    // Runs before the frees, so the callback can still use priv_data and the parser.
    if (bsfc->filter->close)
        bsfc->filter->close(bsfc);
    mx_free(bsfc->priv_data);
    mx_parser_close(bsfc->parser);
    mx_free(bsfc);
}

} // extern "C"
