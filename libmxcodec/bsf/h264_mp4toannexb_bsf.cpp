// "h264_mp4toannexb": turns H.264 with length-prefixed NAL units and an
// avcC record (ISO/IEC 14496-15 5.2.4.1) into a byte stream with start codes
// (ISO/IEC 14496-10 annex B), repeating the parameter sets before IDRs.

#include <cstring>
#include <new>
#include <vector>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Replaces NAL unit length fields by start codes. The first packet also converts the avcC
// extradata in place, which sets the length size used from then on. Units are gathered in a vector
// and copied to a padded block at the end, giving the caller a new buffer. State changes made by a
// packet are stored only when its output is ready, and an outer wrapper turns allocation
// exceptions into error codes.
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Zero-filled at creation; length_size is valid, from 1 to 4, only after convert_extradata() has
// run.
struct H264BsfContext {
    int length_size;  // bytes of each NAL unit length
    int first_idr;    // the parameter sets go before the next IDR unit
    int extradata_parsed;
};

// Rewrites the avcC extradata as start-code-prefixed SPS and PPS units.
int convert_extradata(MxCodecContext *avctx, H264BsfContext *ctx)
{
    // Skips version, profile, compatibility and level. The next byte keeps the length size minus
    // one in its low two bits, so 0xFF means 4.
    const uint8_t *p = avctx->extradata + 4;
    const uint8_t *end = avctx->extradata + avctx->extradata_size;
    ctx->length_size = (*p++ & 3) + 1;
    std::vector<uint8_t> out;
    bool have_sps = false, have_pps = false;
    int count = *p++ & 0x1F; // SPS units
    // SPS and PPS lists share one layout, a 16-bit size before each unit, so one loop reads both;
    // the PPS count lies between them.
    for (int pass = 0; pass < 2; pass++) {
        while (count--) {
            if (end - p < 2)
                return MXERROR(EINVAL);
            const size_t size = MX_RB16(p);
            p += 2;
            if (static_cast<size_t>(end - p) < size || out.size() + size + 4 > 0xFFFFFFFFu ||
                out.size() + size + 4 > static_cast<size_t>(INT32_MAX) - MXCODEC_INPUT_BUFFER_PADDING_SIZE)
                return MXERROR(EINVAL);
            out.insert(out.end(), kStartCode, kStartCode + 4);
            out.insert(out.end(), p, p + size);
            p += size;
            (pass == 0 ? have_sps : have_pps) = true;
        }
        if (pass == 0) {
            // A record that ends after its SPS list is accepted, with a warning about the PPS
            // below.
            if (p >= end)
                break;
            count = *p++; // PPS units
        }
    }
    if (!have_sps)
        mx_log(avctx, MX_LOG_WARNING, "Warning: SPS NALU missing or invalid. The resulting stream may not play.\n");
    if (!have_pps)
        mx_log(avctx, MX_LOG_WARNING, "Warning: PPS NALU missing or invalid. The resulting stream may not play.\n");
    uint8_t *block = kv_bsf_alloc_padded(out.size());
    if (!block)
        return MXERROR(ENOMEM);
    if (!out.empty())
        std::memcpy(block, out.data(), out.size());
    // p still points into the old block until parsing is over, so it is freed only here. Any
    // earlier failure keeps the avcC record for another attempt.
    mx_free(avctx->extradata);
    avctx->extradata = block;
    avctx->extradata_size = static_cast<int>(out.size());
    return 0;
}

int mp4toannexb(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *, uint8_t **poutbuf,
                int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    auto *ctx = static_cast<H264BsfContext *>(bsfc->priv_data);
    // Six bytes are the least that reach the SPS count; with less, the packet passes through
    // unchanged.
    if (!avctx->extradata || avctx->extradata_size < 6)
        return 0;
    if (!ctx->extradata_parsed) {
        const int ret = convert_extradata(avctx, ctx);
        if (ret < 0)
            return ret;
        ctx->first_idr = 1;
        ctx->extradata_parsed = 1;
    }

    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(buf_size) + 64);
    const uint8_t *p = buf;
    const uint8_t *end = buf + buf_size;
    // Worked on as a local copy so that a packet failing midway does not alter the stored flag.
    int first_idr = ctx->first_idr;
    while (p < end) {
        if (end - p < ctx->length_size)
            return MXERROR(EINVAL);
        size_t size = 0;
        // Lengths are big-endian: 00 00 01 02 gives 258.
        for (int i = 0; i < ctx->length_size; i++)
            size = size << 8 | *p++;
        if (static_cast<size_t>(end - p) < size)
            return MXERROR(EINVAL);
        // An empty unit has no header byte to read, so it gets type 0, which matches neither case
        // below.
        const int type = size ? (*p & 0x1F) : 0;
        // Several IDR slices in a row get the parameter sets once; a non-IDR slice arms the flag
        // again for the next IDR.
        if (first_idr && type == kNalIdrSlice) {
            out.insert(out.end(), avctx->extradata, avctx->extradata + avctx->extradata_size);
            first_idr = 0;
        } else if (!first_idr && type == kNalSlice) {
            first_idr = 1;
        }
        // Only a unit that opens the output gets the four-byte code. After inserted parameter sets
        // or earlier units it is 00 00 01.
        const int code = out.empty() ? 4 : 3;
        out.insert(out.end(), kStartCode + 4 - code, kStartCode + 4);
        out.insert(out.end(), p, p + size);
        p += size;
        if (out.size() > static_cast<size_t>(INT32_MAX) - MXCODEC_INPUT_BUFFER_PADDING_SIZE)
            return MXERROR(EINVAL);
    }
    uint8_t *block = kv_bsf_alloc_padded(out.size());
    if (!block)
        return MXERROR(ENOMEM);
    if (!out.empty())
        std::memcpy(block, out.data(), out.size());
    // Stored after the last point of failure.
    ctx->first_idr = first_idr;
    *poutbuf = block;
    *poutbuf_size = static_cast<int>(out.size());
    return 1;
}

int filter(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *args, uint8_t **poutbuf,
           int *poutbuf_size, const uint8_t *buf, int buf_size, int keyframe)
{
    // Vector growth may throw, and the exception must not reach callers through the C interface.
    // Raw blocks are allocated only after the vectors stop growing, so none leaks.
    try {
        return mp4toannexb(bsfc, avctx, args, poutbuf, poutbuf_size, buf, buf_size, keyframe);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_h264_mp4toannexb_bsf = {
    .name = "h264_mp4toannexb",
    .priv_data_size = sizeof(kv::H264BsfContext),
    .filter = kv::filter,
    .close = nullptr,
    .next = nullptr,
};
