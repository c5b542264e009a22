// ADTS files: every raw AAC frame behind a 7-byte ADTS header built from the
// stream's AudioSpecificConfig (ISO/IEC 13818-7 6.2, ISO/IEC 14496-3
// 1.A.2.2). Frames that already carry ADTS headers are written as they are.
// Also home of the AudioSpecificConfig reader the LATM writers share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mpegts/aacwrap_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace kv::aac {
namespace {

// ISO/IEC 14496-3 table 1.16: samplingFrequencyIndex.
constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// MSB-first reader that reports overruns instead of reading past the end.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> data) : m_data(data) {}
    size_t left() const { return m_data.size() * 8 - m_pos; }
    size_t pos() const { return m_pos; }
    bool overrun() const { return m_overrun; }
    // Returns n bits, the first one read in the highest place. When the data runs out it sets the
    // lasting overrun flag and returns 0, so a parser can read straight through and test overrun()
    // once at the end. The result has 32 bits, so n must not be larger.
    uint32_t read(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            if (m_pos >= m_data.size() * 8) {
                m_overrun = true;
                return 0;
            }
            v = v << 1 | ((m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u);
            m_pos++;
        }
        return v;
    }
    // Looks ahead by reading and putting the position back. The overrun flag is not put back, so
    // the caller has to test left() first.
    uint32_t peek(int n)
    {
        const size_t save = m_pos;
        const uint32_t v = read(n);
        m_pos = save;
        return v;
    }

private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
    bool m_overrun = false;
};

// Types up to 30 fit the 5-bit field; 31 is an escape to 6 more bits that count from 32. The bits
// 11111 000010 thus give 34.
int read_object_type(BitReader &br)
{
    int aot = static_cast<int>(br.read(5));
    if (aot == 31)
        aot = 32 + static_cast<int>(br.read(6));
    return aot;
}

// Hands back the raw index next to the rate in Hz, because the ADTS header stores the index. Index
// 15 is followed by the rate itself in 24 bits; 13 and 14 give a rate of 0, which
// parse_audio_config refuses for the main rate.
int read_sample_rate(BitReader &br, int &index)
{
    index = static_cast<int>(br.read(4));
    if (index == 15)
        return static_cast<int>(br.read(24));
    return index < 13 ? kSampleRates[index] : 0;
}

// Tells whether a GASpecificConfig follows the common fields. For other types the parser reads no
// further and config_bits stays at the full extradata size.
bool is_general_audio(int aot)
{
    switch (aot) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22: case 23:
        return true;
    default:
        return false;
    }
}

} // namespace

// Works on a local config and moves it to out at the end, so a failed parse leaves out untouched.
// Example: the bytes 12 10 (hex) split into 00010 0100 0010 0 0 0, which is object type 2, index 4
// (44100 Hz), channel configuration 2 and no flags, with config_bits 16.
int parse_audio_config(void *logctx, std::span<const uint8_t> extradata, AudioConfig &out)
{
    BitReader br(extradata);
    AudioConfig cfg;
    cfg.object_type = read_object_type(br);
    cfg.sample_rate = read_sample_rate(br, cfg.sampling_index);
    cfg.chan_config = static_cast<int>(br.read(4));
    if (cfg.object_type == 5 || cfg.object_type == 29) {
        // Explicit SBR/PS signalling: the extension rate, then the core type.
        int ext_index = 0;
        // The extension rate is read just to get past it. sampling_index and sample_rate keep the
        // core values.
        read_sample_rate(br, ext_index);
        cfg.object_type = read_object_type(br);
    }
    // Starting value for configs whose end is not worked out below: LATM then copies the extradata
    // to its last bit.
    cfg.config_bits = extradata.size() * 8;
    if (is_general_audio(cfg.object_type)) {
        // GASpecificConfig (ISO/IEC 14496-3 4.4.1).
        cfg.frame_length_960 = br.read(1);
        cfg.depends_on_core = br.read(1);
        // The optional fields from here on are dropped, but they have to be consumed: config_bits
        // is taken from the reader position, so a skipped field would cut the config short in the
        // LATM stream.
        if (cfg.depends_on_core)
            br.read(14);
        const bool extension = br.read(1);
        if (cfg.object_type == 6 || cfg.object_type == 20)
            br.read(3);
        if (extension) {
            if (cfg.object_type == 22)
                br.read(16);
            if (cfg.object_type == 17 || cfg.object_type == 19 || cfg.object_type == 20 || cfg.object_type == 23)
                br.read(3);
            br.read(1);
        }
        // Without a program config element and a sync extension (0x2B7),
        // the config ends here and anything after it is padding.
        if (cfg.chan_config != 0 && !(br.left() >= 16 && br.peek(11) == 0x2B7))
            cfg.config_bits = br.pos();
    }
    // One test covers the reads above, since missing fields read as 0. Empty extradata ends up
    // here too.
    if (br.overrun() || cfg.object_type == 0 || cfg.sample_rate <= 0) {
        mx_log(logctx, MX_LOG_ERROR, "Invalid AudioSpecificConfig in extradata\n");
        return MXERROR_INVALIDDATA;
    }
    cfg.asc.assign(extradata.begin(), extradata.end());
    out = std::move(cfg);
    return 0;
}

// Refuses what the ADTS header cannot express. Its 2-bit profile is the object type minus 1, hence
// the range 1 to 4, and it has room for a rate index but not for an explicit rate. adts_wrap
// counts on this check and does not repeat it.
int adts_check_config(void *logctx, const AudioConfig &cfg)
{
    if (cfg.object_type < 1 || cfg.object_type > 4) {
        mx_log(logctx, MX_LOG_ERROR, "MPEG-4 AOT %d is not allowed in ADTS\n", cfg.object_type);
        return MXERROR_INVALIDDATA;
    }
    if (cfg.sampling_index > 12) {
        mx_log(logctx, MX_LOG_ERROR, "Escape sample rate index illegal in ADTS\n");
        return MXERROR_INVALIDDATA;
    }
    if (cfg.frame_length_960) {
        mx_log(logctx, MX_LOG_ERROR, "960/120 MDCT window is not allowed in ADTS\n");
        return MXERROR_INVALIDDATA;
    }
    if (cfg.depends_on_core) {
        mx_log(logctx, MX_LOG_ERROR, "Scalable configurations are not allowed in ADTS\n");
        return MXERROR_INVALIDDATA;
    }
    if (cfg.chan_config == 0) {
        mx_log(logctx, MX_LOG_ERROR, "ADTS with a program config element is not supported\n");
        return MXERROR_PATCHWELCOME;
    }
    return 0;
}

int adts_wrap(void *logctx, const AudioConfig &cfg, std::span<const uint8_t> frame, std::vector<uint8_t> &out)
{
    constexpr size_t kHeader = 7;
    constexpr size_t kMaxFrame = 0x1FFF; // 13-bit aac_frame_length
    // The length field counts the header too, so the largest frame is 8191 - 7 = 8184 bytes.
    if (frame.size() > kMaxFrame - kHeader) {
        mx_log(logctx, MX_LOG_ERROR, "ADTS frame size too large: %zu (max %zu)\n", frame.size(), kMaxFrame - kHeader);
        return MXERROR_INVALIDDATA;
    }
    const auto len = static_cast<uint32_t>(frame.size() + kHeader);
    const auto profile = static_cast<uint32_t>(cfg.object_type - 1);
    const auto rate = static_cast<uint32_t>(cfg.sampling_index);
    const auto chan = static_cast<uint32_t>(cfg.chan_config);
    out.resize(len);
    // syncword, MPEG-4, layer 0, no CRC | profile, rate, private 0, channels,
    // original/home/copyright bits 0 | frame length | fullness 0x7FF (VBR),
    // one raw data block.
    out[0] = 0xFF;
    out[1] = 0xF1;
    // Example: object type 2 at 44100 Hz in stereo has profile 1, rate 4 and chan 2, so this byte
    // is 0x40 | 0x10 | 0 = 0x50. With a frame of 200 bytes, len is 207 and the next three bytes
    // are 0x80, 0x19 and 0xFF.
    out[2] = static_cast<uint8_t>(profile << 6 | rate << 2 | chan >> 2);
    out[3] = static_cast<uint8_t>((chan & 3) << 6 | len >> 11);
    out[4] = static_cast<uint8_t>(len >> 3);
    out[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);
    out[6] = 0xFC;
    std::copy(frame.begin(), frame.end(), out.begin() + kHeader);
    return 0;
}

} // namespace kv::aac

namespace kv {
namespace {

// Holds what needs a destructor, apart from the plain private block. buf is reused from packet to
// packet to save allocations.
struct AdtsMuxState {
    bool wrap = false;
    aac::AudioConfig cfg;
    std::vector<uint8_t> buf;
};

struct AdtsMuxPriv {
    AdtsMuxState *state;
};
// Keeps the private block plain data that needs no constructor or destructor; members such as
// vectors belong in AdtsMuxState.
static_assert(std::is_standard_layout_v<AdtsMuxPriv> && std::is_trivially_copyable_v<AdtsMuxPriv>);

// Without extradata wrap stays false and packets go out unchanged. If the config is refused, the
// state stays in priv and adts_deinit frees it.
int adts_write_header(MxFormatContext *s)
{
    auto *priv = static_cast<AdtsMuxPriv *>(s->priv_data);
    if (s->nb_streams != 1 || s->streams[0]->codec->codec_id != MX_CODEC_ID_AAC) {
        mx_log(s, MX_LOG_ERROR, "ADTS muxer needs exactly one AAC stream\n");
        return MXERROR(EINVAL);
    }
    priv->state = new (std::nothrow) AdtsMuxState;
    if (!priv->state)
        return MXERROR(ENOMEM);
    const MxCodecContext *c = s->streams[0]->codec;
    if (c->extradata_size > 0) {
        int ret = aac::parse_audio_config(s, {c->extradata, static_cast<size_t>(c->extradata_size)}, priv->state->cfg);
        if (ret < 0)
            return ret;
        ret = aac::adts_check_config(s, priv->state->cfg);
        if (ret < 0)
            return ret;
        priv->state->wrap = true;
    }
    return 0;
}

int adts_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    AdtsMuxState *m = static_cast<AdtsMuxPriv *>(s->priv_data)->state;
    if (!pkt->size)
        return 0;
    const std::span<const uint8_t> data(pkt->data, static_cast<size_t>(pkt->size));
    // Decided per packet: one that brings its own header passes even when a config is present, as
    // a second header would turn the first into payload.
    if (m->wrap && !aac::has_adts_sync(data)) {
        try {
            const int ret = aac::adts_wrap(s, m->cfg, data, m->buf);
            if (ret < 0)
                return ret;
        } catch (const std::bad_alloc &) {
            return MXERROR(ENOMEM);
        }
        mxio_write(s->pb, m->buf.data(), static_cast<int>(m->buf.size()));
    } else {
        mxio_write(s->pb, pkt->data, pkt->size);
    }
    return s->pb->error;
}

// There is nothing to write at the end. Clearing the pointer lets adts_deinit run afterwards
// without a double delete.
int adts_write_trailer(MxFormatContext *s)
{
    auto *priv = static_cast<AdtsMuxPriv *>(s->priv_data);
    delete priv->state;
    priv->state = nullptr;
    return 0;
}

// Frees the state when the trailer was not reached, for example after a failed adts_write_header.
void adts_deinit(MxFormatContext *s)
{
    auto *priv = static_cast<AdtsMuxPriv *>(s->priv_data);
    if (!priv)
        return;
    delete priv->state;
    priv->state = nullptr;
}

} // namespace
} // namespace kv

extern constinit const MxOutputFormat kv_adts_muxer = {
    .name = "adts",
    .long_name = "ADTS AAC",
    .mime_type = "audio/aac",
    .extensions = "aac,adts",
    .audio_codec = MX_CODEC_ID_AAC,
    .video_codec = MX_CODEC_ID_NONE,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_NOTIMESTAMPS,
    .priv_data_size = sizeof(kv::AdtsMuxPriv),
    .write_header = kv::adts_write_header,
    .write_packet = kv::adts_write_packet,
    .write_trailer = kv::adts_write_trailer,
    .deinit = kv::adts_deinit,
};
