// "aac_adtstoasc": turns ADTS-framed AAC into raw frames with an
// AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) as extradata.

#include <cstring>

#include "libmxcodec/parsers/adts_header.h"
#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// syntax element id of a program config element (ISO/IEC 14496-3 table 4.85)
constexpr unsigned kIdPce = 5;
// A PCE has at most 1 + 15 * 3 * 5 + 3 * 4 + 7 * 4 + 15 * 5 + comment bits.
constexpr size_t kMaxPceSize = 320;

// Strips the ADTS header from each framed packet and, on the first one, builds the extradata that
// raw AAC needs. Output points into the input buffer, so the result is 0 and the caller has
// nothing to free. When the header gives no channel configuration, copy_pce() moves the program
// config element bit by bit from a BitReader to a BitWriter over a stack buffer, and it then
// leaves the packet for the extradata. The flag starts at zero and is set only once the new
// extradata is in place, so a failed first packet is retried with the next.
struct AdtsToAscContext {
    int first_frame_done;
};

// Writes bits most significant first. Bits past the end are dropped but still counted, so a caller
// detects overflow by comparing position() with the buffer size.
class BitWriter {
public:
    BitWriter(uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    void put(int n, unsigned v)
    {
        while (n-- > 0) {
            if (m_pos < m_size * 8) {
                // Position 10, for instance, selects byte 1 and mask 1 << (7 - 2) = 0x20.
                const uint8_t bit = static_cast<uint8_t>(1u << (7 - (m_pos & 7)));
                if ((v >> n) & 1)
                    m_data[m_pos >> 3] |= bit;
                else
                    m_data[m_pos >> 3] &= static_cast<uint8_t>(~bit);
            }
            m_pos++;
        }
    }
    // Pads with zero bits to the next byte boundary: position 13 gets 3 bits, position 16 gets
    // none because of the outer mask.
    void align() { put(static_cast<int>((8 - (m_pos & 7)) & 7), 0); }
    size_t position() const { return m_pos; }

private:
    uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void copy_bits(BitWriter &pb, BitReader &gb, int n) { pb.put(n, gb.bits(n)); }

// Copies a program config element (ISO/IEC 14496-3 4.4.1.1); the reader
// stands after its element id. Returns the bytes written.
size_t copy_pce(BitWriter &pb, BitReader &gb)
{
    copy_bits(pb, gb, 10); // tag, object type, sampling index
    // The counts are kept in variables, not just copied, because the loops below need them to know
    // how many entries follow.
    const unsigned front = gb.bits(4), side = gb.bits(4), back = gb.bits(4);
    const unsigned lfe = gb.bits(2), assoc = gb.bits(3), cc = gb.bits(4);
    pb.put(4, front);
    pb.put(4, side);
    pb.put(4, back);
    pb.put(2, lfe);
    pb.put(3, assoc);
    pb.put(4, cc);
    for (int i = 0; i < 2; i++) // mono and stereo mixdown
        if (gb.bit()) {
            pb.put(1, 1);
            copy_bits(pb, gb, 4);
        } else {
            pb.put(1, 0);
        }
    if (gb.bit()) { // matrix mixdown
        pb.put(1, 1);
        copy_bits(pb, gb, 3);
    } else {
        pb.put(1, 0);
    }
    // Front, side and back entries hold a pair flag and a 4-bit tag; LFE and data entries have the
    // tag only.
    for (unsigned i = 0; i < front + side + back; i++)
        copy_bits(pb, gb, 5);
    for (unsigned i = 0; i < lfe + assoc; i++)
        copy_bits(pb, gb, 4);
    for (unsigned i = 0; i < cc; i++)
        copy_bits(pb, gb, 5);
    // byte_alignment() counts from the start of the raw data block.
    gb.skip(static_cast<int>((8 - (gb.position() & 7)) & 7));
    // Reader and writer align separately because the reader is 3 bits ahead, having consumed the
    // element id. With one front element and no mixdowns the writer pads from 39 to 40 while the
    // reader skips from 42 to 48.
    pb.align();
    const unsigned comment = gb.bits(8);
    pb.put(8, comment);
    for (unsigned i = 0; i < comment; i++)
        copy_bits(pb, gb, 8);
    pb.align();
    return pb.position() / 8;
}

int adtstoasc(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *, uint8_t **poutbuf,
              int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    auto *ctx = static_cast<AdtsToAscContext *>(bsfc->priv_data);
    // Once extradata exists, a packet without the 12-bit syncword is taken as already raw and
    // passes through with the preset outputs. The size test comes first so that two bytes can be
    // read.
    if (avctx->extradata && (buf_size < 2 || (MX_RB16(buf) & 0xFFF0) != 0xFFF0))
        return 0;
    KvAdtsHeader hdr;
    const int header_size = kv_adts_header_parse(buf, static_cast<size_t>(buf_size), &hdr);
    // A header longer than the packet must be refused here, or buf_size would turn negative below.
    if (header_size < 0 || header_size > buf_size) {
        mx_log(avctx, MX_LOG_ERROR, "Error parsing ADTS frame header!\n");
        return -1;
    }
    // Such frames carry a checksum after each raw data block, which removing the header alone
    // would leave in the data.
    if (!hdr.crc_absent && hdr.num_aac_frames > 1) {
        mx_log_missing_feature(avctx, "Multiple RDBs per frame with CRC is", 0);
        return MXERROR_PATCHWELCOME;
    }
    buf += header_size;
    buf_size -= header_size;

    if (!ctx->first_frame_done) {
        uint8_t pce[kMaxPceSize] = {};
        size_t pce_size = 0;
        if (!hdr.chan_config) {
            BitReader gb(buf, static_cast<size_t>(buf_size));
            if (gb.bits(3) != kIdPce) {
                mx_log_missing_feature(avctx,
                                       "PCE based channel configuration, where the PCE is not the first syntax "
                                       "element is",
                                       0);
                return MXERROR_PATCHWELCOME;
            }
            BitWriter pb(pce, sizeof(pce));
            pce_size = copy_pce(pb, gb);
            // The reader reports running out of input; the size comparison catches an element too
            // large for pce, since the writer counts dropped bits too.
            if (gb.overrun() || pce_size > sizeof(pce)) {
                mx_log(avctx, MX_LOG_ERROR, "Error parsing ADTS frame header!\n");
                return -1;
            }
            // The division is exact: copy_pce() aligned the reader and then consumed whole bytes.
            const int used = static_cast<int>(gb.position() / 8);
            buf += used;
            buf_size -= used;
        }
        // Allocated before the old block is freed, so that a failure leaves avctx unchanged.
        uint8_t *extradata = kv_bsf_alloc_padded(2 + pce_size);
        if (!extradata)
            return MXERROR(ENOMEM);
        BitWriter pb(extradata, 2);
        // The four fields fill 16 bits. Object type 2, sampling index 4 and channel configuration
        // 2 give the bytes 0x12 0x10.
        pb.put(5, static_cast<unsigned>(hdr.object_type));
        pb.put(4, static_cast<unsigned>(hdr.sampling_index));
        pb.put(4, static_cast<unsigned>(hdr.chan_config));
        pb.put(3, 0); // frame length flag, depends on core coder, extension flag
        if (pce_size)
            std::memcpy(extradata + 2, pce, pce_size);
        mx_free(avctx->extradata);
        avctx->extradata = extradata;
        avctx->extradata_size = static_cast<int>(2 + pce_size);
        ctx->first_frame_done = 1;
    }
    *poutbuf = const_cast<uint8_t *>(buf);
    *poutbuf_size = buf_size;
    return 0;
}

} // namespace
} // namespace kv

// No close callback is needed, as the private data owns nothing.
extern constinit const MxBitStreamFilter kv_aac_adtstoasc_bsf = {
    .name = "aac_adtstoasc",
    .priv_data_size = sizeof(kv::AdtsToAscContext),
    .filter = kv::adtstoasc,
    .close = nullptr,
    .next = nullptr,
};
