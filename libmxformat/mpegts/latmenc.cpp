// LOAS/LATM streams (ISO/IEC 14496-3 1.7): each raw AAC frame in an
// AudioMuxElement behind the 0x2B7 sync word, the StreamMuxConfig with the
// stream's AudioSpecificConfig sent with the first frame and then every
// "smc-interval" frames.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mpegts/aacwrap_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace kv::aac {
namespace {

// MSB-first writer into a byte vector.
class BitWriter {
public:
    // Clearing the target drops the previous frame from a reused buffer. The writer keeps a
    // reference, so the vector must outlive it.
    explicit BitWriter(std::vector<uint8_t> &out) : m_out(out) { m_out.clear(); }
    void put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            put_bit((value >> i) & 1u);
    }
    void put_bit(unsigned bit)
    {
        // A zero byte is added at each byte boundary, so 0 bits need no store and the end of the
        // last byte is already padded.
        if (!(m_bits & 7))
            m_out.push_back(0);
        if (bit)
            m_out.back() |= static_cast<uint8_t>(0x80u >> (m_bits & 7));
        m_bits++;
    }
    // Copies the first nbits bits of src.
    void copy_bits(std::span<const uint8_t> src, size_t nbits)
    {
        // src must hold at least nbits bits. config_bits meets that, as the parser takes it from
        // the extradata size or from its read position.
        for (size_t i = 0; i < nbits; i++)
            put_bit((src[i >> 3] >> (7 - (i & 7))) & 1u);
    }
    size_t bits() const { return m_bits; }

private:
    std::vector<uint8_t> &m_out;
    size_t m_bits = 0;
};

} // namespace

// Builds the whole element in out and fills in the length last. Example: without a config, a frame
// of 100 bytes takes 1 + 8 + 800 = 809 bits, so 102 bytes follow the 3-byte sync header. out then
// holds 105 bytes and starts with 56 E0 66 (hex).
int LatmWriter::wrap(void *logctx, std::span<const uint8_t> frame, std::vector<uint8_t> &out)
{
    constexpr size_t kMaxMuxElement = 0x1FFF; // 13-bit audioMuxLengthBytes
    // Stops a hopeless frame before it is copied. The exact test comes below, once the overhead is
    // known.
    if (frame.size() > kMaxMuxElement) {
        mx_log(logctx, MX_LOG_ERROR, "LATM frame too large: %zu bytes\n", frame.size());
        return MXERROR_INVALIDDATA;
    }
    BitWriter bw(out);
    bw.put(0x2B7, 11); // AudioSyncStream syncword
    bw.put(0, 13);     // audioMuxLengthBytes, filled in below

    // m_counter runs from 0 to m_interval - 1, and 0 means send. With an interval of 20, calls 0,
    // 20 and 40 carry the config, so a decoder that joins midway can start there.
    const bool send_config = m_counter == 0;
    m_counter = (m_counter + 1) % m_interval;
    bw.put(send_config ? 0 : 1, 1); // useSameStreamMux
    if (send_config) {
        // StreamMuxConfig, audioMuxVersion 0: one program, one layer, all
        // streams on the same time framing, no sub-frames.
        bw.put(0, 1);    // audioMuxVersion
        bw.put(1, 1);    // allStreamsSameTimeFraming
        bw.put(0, 6);    // numSubFrames
        bw.put(0, 4);    // numProgram
        bw.put(0, 3);    // numLayer
        // The next field follows with no alignment, so the config must end on its exact bit;
        // copied padding would shift the fields after it.
        bw.copy_bits(m_cfg.asc, m_cfg.config_bits);
        bw.put(0, 3);    // frameLengthType: payload lengths in bytes
        bw.put(0xFF, 8); // latmBufferFullness
        bw.put(0, 1);    // otherDataPresent
        bw.put(0, 1);    // crcCheckPresent
    }
    // PayloadLengthInfo: 255 per full byte, then the rest.
    size_t left = frame.size();
    // A byte below 255 closes the list, so a multiple of 255 needs a final 0: length 255 gives
    // 255, 0 and length 600 gives 255, 255, 90.
    while (left >= 255) {
        bw.put(255, 8);
        left -= 255;
    }
    bw.put(static_cast<uint32_t>(left), 8);
    // Without a config the payload starts one bit past a byte boundary, so the frame goes through
    // the bit writer and not through a block copy.
    for (uint8_t b : frame)
        bw.put(b, 8);
    // Byte alignment comes with the vector: the unused bits are zero.
    const size_t element = out.size() - 3;
    // Counts the framing as well: a frame of 8191 bytes passes the first test and fails here.
    if (element > kMaxMuxElement) {
        mx_log(logctx, MX_LOG_ERROR, "LATM frame too large: %zu bytes\n", frame.size());
        return MXERROR_INVALIDDATA;
    }
    // The top 3 bits of out[1] are the end of the syncword and have to survive; the 13 length bits
    // fill the rest.
    out[1] = static_cast<uint8_t>((out[1] & 0xE0) | element >> 8);
    out[2] = static_cast<uint8_t>(element);
    return 0;
}

} // namespace kv::aac

namespace kv {
namespace {

// Owns the writer. The writer holds its own copy of cfg, so the two do not depend on each other's
// lifetime.
struct LatmMuxState {
    aac::AudioConfig cfg;
    aac::LatmWriter *writer = nullptr;
    std::vector<uint8_t> buf;
    ~LatmMuxState() { delete writer; }
};

struct LatmMuxPriv {
    const MxClass *mx_class;
    int smc_interval;
    LatmMuxState *state;
};
// offsetof in kLatmOptions needs a standard-layout type, so C++ members go into LatmMuxState
// instead.
static_assert(std::is_standard_layout_v<LatmMuxPriv> && std::is_trivially_copyable_v<LatmMuxPriv>);

// Extradata is required here, as the StreamMuxConfig cannot be built without it. When a later step
// fails, the state stays in priv for latm_deinit to free.
int latm_write_header(MxFormatContext *s)
{
    auto *priv = static_cast<LatmMuxPriv *>(s->priv_data);
    if (s->nb_streams != 1 || s->streams[0]->codec->codec_id != MX_CODEC_ID_AAC) {
        mx_log(s, MX_LOG_ERROR, "LATM muxer needs exactly one AAC stream\n");
        return MXERROR(EINVAL);
    }
    const MxCodecContext *c = s->streams[0]->codec;
    if (c->extradata_size <= 0) {
        mx_log(s, MX_LOG_ERROR, "LATM muxer needs the AudioSpecificConfig in extradata\n");
        return MXERROR(EINVAL);
    }
    priv->state = new (std::nothrow) LatmMuxState;
    if (!priv->state)
        return MXERROR(ENOMEM);
    const int ret = aac::parse_audio_config(s, {c->extradata, static_cast<size_t>(c->extradata_size)},
                                            priv->state->cfg);
    if (ret < 0)
        return ret;
    // The interval is handed over once, so a change of smc_interval after the header has no
    // effect.
    priv->state->writer = new (std::nothrow) aac::LatmWriter(priv->state->cfg, priv->smc_interval);
    return priv->state->writer ? 0 : MXERROR(ENOMEM);
}

int latm_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    LatmMuxState *m = static_cast<LatmMuxPriv *>(s->priv_data)->state;
    if (!pkt->size)
        return 0;
    const std::span<const uint8_t> data(pkt->data, static_cast<size_t>(pkt->size));
    // A LATM payload is a raw frame, so an ADTS header inside it would be decoded as audio data.
    // Such a packet is refused, not unwrapped.
    if (aac::has_adts_sync(data)) {
        mx_log(s, MX_LOG_ERROR, "ADTS header detected - ADTS will not be incorrectly muxed into LATM\n");
        return MXERROR_INVALIDDATA;
    }
    try {
        const int ret = m->writer->wrap(s, data, m->buf);
        // After an error buf may hold a partial element, so nothing is written.
        if (ret < 0)
            return ret;
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    mxio_write(s->pb, m->buf.data(), static_cast<int>(m->buf.size()));
    return s->pb->error;
}

// Writes nothing, as elements are complete when they go out; it frees the state and clears the
// pointer for latm_deinit.
int latm_write_trailer(MxFormatContext *s)
{
    auto *priv = static_cast<LatmMuxPriv *>(s->priv_data);
    delete priv->state;
    priv->state = nullptr;
    return 0;
}

void latm_deinit(MxFormatContext *s)
{
    auto *priv = static_cast<LatmMuxPriv *>(s->priv_data);
    if (!priv)
        return;
    delete priv->state;
    priv->state = nullptr;
}

// The lower limit of 1 matters because the interval is a divisor in LatmWriter::wrap; the
// LatmWriter constructor enforces it too.
constexpr MxOption kLatmOptions[] = {
    {.name = "smc-interval",
     .help = "StreamMuxConfig interval.",
     .offset = offsetof(LatmMuxPriv, smc_interval),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 20},
     .min = 1,
     .max = 65535,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {},
};

constexpr MxClass kLatmClass = {
    .class_name = "LATM/LOAS muxer",
    .item_name = mx_default_item_name,
    .options = kLatmOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

} // namespace
} // namespace kv

extern constinit const MxOutputFormat kv_latm_muxer = {
    .name = "latm",
    .long_name = "LOAS/LATM",
    .mime_type = "audio/MP4A-LATM",
    .extensions = "latm,loas",
    .audio_codec = MX_CODEC_ID_AAC,
    .video_codec = MX_CODEC_ID_NONE,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_NOTIMESTAMPS,
    .priv_class = &kv::kLatmClass,
    .priv_data_size = sizeof(kv::LatmMuxPriv),
    .write_header = kv::latm_write_header,
    .write_packet = kv::latm_write_packet,
    .write_trailer = kv::latm_write_trailer,
    .deinit = kv::latm_deinit,
};
