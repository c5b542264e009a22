/* Descriptions of codec parameters: the one-line stream description, tag
 * strings, profile names, sample sizes and packet durations. */
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

// Appends formatted text to a fixed buffer, always terminated; text beyond
// its end is dropped.
class BoundedText {
public:
    // The size must be at least 1, because the terminator is written at once; mxcodec_string
    // rejects smaller buffers before it builds one of these.
    BoundedText(char *buf, size_t size) : m_buf(buf), m_size(size) { m_buf[0] = '\0'; }

    // The attribute counts the implicit this as argument 1, so the format is argument 2 and the
    // values start at 3.
    void add(const char *fmt, ...) MX_PRINTF_FMT(2, 3)
    {
        // Room for the terminator alone counts as full, so further calls leave the text as it is.
        if (m_len + 1 >= m_size)
            return;
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(m_buf + m_len, m_size - m_len, fmt, args);
        va_end(args);
        // vsnprintf returns the length the text would have had without a limit, so the new end is
        // clamped to the terminator's place. With a size of 8, 5 characters held and 6 more to
        // add, m_len becomes 7, not 11, and the next tail_size() cannot wrap around.
        if (n > 0)
            m_len = std::min(m_size - 1, m_len + static_cast<size_t>(n));
    }

    // Space for a writer that terminates its own output.
    char *tail() { return m_buf + m_len; }
    size_t tail_size() const { return m_size - m_len; }
    // Moves the end past what was written at tail(). It relies on that text being terminated
    // inside the buffer; until it is called, the next add() would overwrite the text.
    void sync() { m_len += std::strlen(m_buf + m_len); }

private:
    // Borrowed from the caller, who must keep it alive as long as this object.
    char *m_buf;
    size_t m_size;
    // Characters held without the terminator; stays below m_size.
    size_t m_len = 0;
};

// Compares against ASCII ranges rather than calling isalnum, so the result does not depend on the
// locale.
bool is_tag_char(unsigned c)
{
    return c == ' ' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keeps a computed duration only when it is a sample count an int can hold.
int duration_or_zero(int64_t samples)
{
    // Negative values do arise: a ROQ_DPCM frame of 4 bytes is shorter than the 8 subtracted for
    // it and would give -4 samples for mono, which becomes 0.
    return samples >= 0 && samples <= INT_MAX ? static_cast<int>(samples) : 0;
}

} // namespace

// A nonzero sample size takes precedence over ctx->bit_rate for audio: 44100 Hz, 2 channels and 16
// bits give 1411200 whatever bit_rate says. An unlisted media type yields 0, which mxcodec_string
// takes as nothing to print.
extern "C" int kv_codec_bit_rate(const MxCodecContext *ctx)
{
    int64_t rate = 0;
    switch (ctx->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
    case MXMEDIA_TYPE_DATA:
    case MXMEDIA_TYPE_SUBTITLE:
    case MXMEDIA_TYPE_ATTACHMENT:
        rate = ctx->bit_rate;
        break;
    case MXMEDIA_TYPE_AUDIO: {
        const int bits = mx_get_bits_per_sample(ctx->codec_id);
        // The cast makes the whole product 64-bit; large rates and channel counts would overflow
        // an int before the clamp below could act.
        rate = bits ? static_cast<int64_t>(ctx->sample_rate) * ctx->channels * bits : ctx->bit_rate;
        break;
    }
    default:
        break;
    }
    return static_cast<int>(std::clamp<int64_t>(rate, INT_MIN, INT_MAX));
}

// Builds the line from left to right: type and codec name, profile, tag, the details of the media
// type, encoder passes and bit rate. A buffer that is too small cuts the end off without an error.
// With a null or empty buffer or a null context, nothing is written.
extern "C" void mxcodec_string(char *buf, int buf_size, MxCodecContext *enc, int encode)
{
    if (!buf || buf_size <= 0 || !enc)
        return;
    BoundedText out(buf, static_cast<size_t>(buf_size));

    const char *type_name = mx_get_media_type_string(enc->codec_type);
    out.add("%s: %s%s", type_name ? type_name : "unknown", mxcodec_get_name(enc->codec_id),
            enc->mb_decision ? " (hq)" : "");
    // Swaps the case of the first letter in place, so "video" starts the line as "Video". If the
    // buffer holds just the terminator, neither branch applies.
    if (buf[0] >= 'a' && buf[0] <= 'z')
        buf[0] = static_cast<char>(buf[0] - 'a' + 'A');
    else if (buf[0] >= 'A' && buf[0] <= 'Z')
        buf[0] = static_cast<char>(buf[0] - 'A' + 'a');

    if (enc->profile != MX_PROFILE_UNKNOWN) {
        const MxCodec *p = enc->codec;
        // A context without a codec still gets its profile name from the codec registered for its
        // id, on the side that encode selects. If that lookup fails too, the profile is left out.
        if (!p)
            p = encode ? mxcodec_find_encoder(enc->codec_id) : mxcodec_find_decoder(enc->codec_id);
        if (const char *profile = p ? mx_get_profile_name(p, enc->profile) : nullptr)
            out.add(" (%s)", profile);
    }
    if (enc->codec_tag) {
        // Four bytes in the longest form, "[255]", take 20 characters and a terminator, so 32
        // bytes hold any tag.
        char tag[32];
        mx_get_codec_tag_string(tag, sizeof(tag), enc->codec_tag);
        out.add(" (%s / 0x%04X)", tag, enc->codec_tag);
    }

    switch (enc->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        if (enc->pix_fmt != -1) {
            const char *name = mx_get_pix_fmt_name(enc->pix_fmt);
            out.add(", %s", name ? name : "none");
        }
        if (enc->width) {
            out.add(", %dx%d", enc->width, enc->height);
            if (enc->sample_aspect_ratio.num) {
                int dar_num = 0, dar_den = 0;
                // The display ratio is the picture size times the sample ratio, reduced: 720x576
                // with samples of 16:15 gives 11520:8640, printed as 4:3. The products are 64-bit
                // because width times num can exceed an int.
                mx_reduce(&dar_num, &dar_den, static_cast<int64_t>(enc->width) * enc->sample_aspect_ratio.num,
                          static_cast<int64_t>(enc->height) * enc->sample_aspect_ratio.den, 1024 * 1024);
                out.add(" [SAR %d:%d DAR %d:%d]", enc->sample_aspect_ratio.num, enc->sample_aspect_ratio.den,
                        dar_num, dar_den);
            }
            if (mx_log_get_level() >= MX_LOG_DEBUG) {
                // A time base of 0/0 has a greatest common divisor of 0, which is replaced by 1 to
                // keep the divisions below defined.
                int64_t g = mx_gcd(enc->time_base.num, enc->time_base.den);
                if (!g)
                    g = 1;
                out.add(", %" PRId64 "/%" PRId64, enc->time_base.num / g, enc->time_base.den / g);
            }
        }
        if (encode)
            out.add(", q=%d-%d", enc->qmin, enc->qmax);
        break;
    case MXMEDIA_TYPE_AUDIO:
        if (enc->sample_rate)
            out.add(", %d Hz", enc->sample_rate);
        out.add(", ");
        // The layout writer needs space for at least one character and its terminator; in a full
        // buffer it is not called at all.
        if (out.tail_size() > 1) {
            mx_get_channel_layout_string(out.tail(), static_cast<int>(out.tail_size()), enc->channels,
                                         enc->channel_layout);
            out.sync();
        }
        if (enc->sample_fmt != -1) {
            const char *name = mx_get_sample_fmt_name(enc->sample_fmt);
            out.add(", %s", name ? name : "none");
        }
        break;
    // Data, subtitle and other types end here, so they show neither encoder passes nor a bit rate,
    // even when bit_rate is set.
    default:
        return;
    }

    if (encode) {
        if (enc->flags & MX_CODEC_FLAG_PASS1)
            out.add(", pass 1");
        if (enc->flags & MX_CODEC_FLAG_PASS2)
            out.add(", pass 2");
    }
    const int bitrate = kv_codec_bit_rate(enc);
    // The division truncates: 1411200 prints as 1411 kb/s, and a rate below 1000 prints as 0 kb/s.
    if (bitrate != 0)
        out.add(", %d kb/s", bitrate / 1000);
}

extern "C" const char *mx_get_profile_name(const MxCodec *codec, int profile)
{
    if (!codec || profile == MX_PROFILE_UNKNOWN || !codec->profiles)
        return nullptr;
    // The list ends with an entry whose profile is MX_PROFILE_UNKNOWN, so a codec's table must
    // carry that entry. The first match wins.
    for (const MxProfile *p = codec->profiles; p->profile != MX_PROFILE_UNKNOWN; p++)
        if (p->profile == profile)
            return p->name;
    return nullptr;
}

// Takes the bytes from the lowest up, so 0x31637661 reads "avc1", while a byte that is no tag
// character appears as its decimal value in brackets. Returns the full length even if the text was
// cut, so a call with a null buffer measures it: tag 1 gives "[1][0][0][0]" and 12.
extern "C" size_t mx_get_codec_tag_string(char *buf, size_t buf_size, unsigned int codec_tag)
{
    size_t total = 0;
    size_t used = 0;
    for (int i = 0; i < 4; i++, codec_tag >>= 8) {
        const unsigned c = codec_tag & 0xff;
        char piece[8];
        const int n = is_tag_char(c) ? std::snprintf(piece, sizeof(piece), "%c", static_cast<char>(c))
                                     : std::snprintf(piece, sizeof(piece), "[%u]", c);
        total += static_cast<size_t>(n);
        if (buf && used + 1 < buf_size) {
            // A bracketed piece may be cut in the middle: tag 1 in a buffer of 5 bytes leaves
            // "[1][". One byte stays reserved for the terminator.
            const size_t take = std::min(static_cast<size_t>(n), buf_size - 1 - used);
            std::memcpy(buf + used, piece, take);
            used += take;
        }
    }
    if (buf && buf_size)
        buf[used] = '\0';
    return total;
}

// Handles the four bytes separately and changes ASCII lower case alone, so 0x31637661 becomes
// 0x31435641 and the digit byte stays. Useful for comparing tags without regard to case.
extern "C" unsigned int mx_toupper4(unsigned int x)
{
    unsigned int out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        unsigned c = (x >> shift) & 0xff;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        out |= c << shift;
    }
    return out;
}

// A nonzero result means that a frame's size converts directly to samples, which
// mx_get_audio_frame_duration does before trying anything else. Adding a codec whose frames also
// carry headers would make those durations too long.
extern "C" int mx_get_exact_bits_per_sample(enum MxCodecID codec_id)
{
    switch (codec_id) {
    case MX_CODEC_ID_ADPCM_CT:
    case MX_CODEC_ID_ADPCM_IMA_APC:
    case MX_CODEC_ID_ADPCM_IMA_EA_SEAD:
    case MX_CODEC_ID_ADPCM_IMA_WS:
    case MX_CODEC_ID_G722:
    case MX_CODEC_ID_ADPCM_YAMAHA:
        return 4;
    case MX_CODEC_ID_PCM_ALAW:
    case MX_CODEC_ID_PCM_MULAW:
    case MX_CODEC_ID_PCM_S8:
    case MX_CODEC_ID_PCM_U8:
    case MX_CODEC_ID_PCM_ZORK:
        return 8;
    case MX_CODEC_ID_PCM_S16BE:
    case MX_CODEC_ID_PCM_S16LE:
    case MX_CODEC_ID_PCM_S16LE_PLANAR:
    case MX_CODEC_ID_PCM_U16BE:
    case MX_CODEC_ID_PCM_U16LE:
        return 16;
    case MX_CODEC_ID_PCM_S24DAUD:
    case MX_CODEC_ID_PCM_S24BE:
    case MX_CODEC_ID_PCM_S24LE:
    case MX_CODEC_ID_PCM_U24BE:
    case MX_CODEC_ID_PCM_U24LE:
        return 24;
    case MX_CODEC_ID_PCM_S32BE:
    case MX_CODEC_ID_PCM_S32LE:
    case MX_CODEC_ID_PCM_U32BE:
    case MX_CODEC_ID_PCM_U32LE:
    case MX_CODEC_ID_PCM_F32BE:
    case MX_CODEC_ID_PCM_F32LE:
        return 32;
    case MX_CODEC_ID_PCM_F64BE:
    case MX_CODEC_ID_PCM_F64LE:
        return 64;
    default:
        return 0;
    }
}

// Adds codecs whose nominal sample size is known but whose frame size does not convert directly to
// a duration. ADPCM_IMA_WAV, for example, is 4 bits here and 0 in the exact table, since its
// duration has to be worked out per block.
extern "C" int mx_get_bits_per_sample(enum MxCodecID codec_id)
{
    switch (codec_id) {
    case MX_CODEC_ID_ADPCM_SBPRO_2:
        return 2;
    case MX_CODEC_ID_ADPCM_SBPRO_3:
        return 3;
    case MX_CODEC_ID_ADPCM_SBPRO_4:
    case MX_CODEC_ID_ADPCM_IMA_WAV:
    case MX_CODEC_ID_ADPCM_IMA_QT:
    case MX_CODEC_ID_ADPCM_SWF:
    case MX_CODEC_ID_ADPCM_MS:
        return 4;
    default:
        return mx_get_exact_bits_per_sample(codec_id);
    }
}

// Every product is taken in 64 bits, so that sizes read from a file cannot
// overflow; a result that is negative or beyond an int means "unknown".
extern "C" int mx_get_audio_frame_duration(MxCodecContext *ctx, int frame_bytes)
{
    if (!ctx)
        return 0;
    const MxCodecID id = ctx->codec_id;
    const int64_t sr = ctx->sample_rate;
    const int64_t ch = ctx->channels;
    const int64_t ba = ctx->block_align;
    const int64_t tag = ctx->codec_tag;
    const int64_t bps = ctx->bits_per_coded_sample;
    const int64_t bytes = frame_bytes;

    const int64_t exact = mx_get_exact_bits_per_sample(id);
    // 4096 bytes of 16-bit stereo give 4096 * 8 / (16 * 2) = 1024 samples. An incomplete last
    // sample is rounded away.
    if (exact > 0 && ch > 0 && ch < 0x8000 && bytes > 0)
        return duration_or_zero(bytes * 8 / (exact * ch));

    // These durations depend on the codec alone, so they are returned even when frame_bytes is 0
    // or the channel count is unknown.
    switch (id) {
    case MX_CODEC_ID_ADPCM_IMA_QT:
        return 64;
    case MX_CODEC_ID_ADPCM_ADX:
        return 32;
    case MX_CODEC_ID_ADPCM_EA_XAS:
        return 128;
    case MX_CODEC_ID_AMR_WB:
    case MX_CODEC_ID_GSM_MS:
        return 320;
    case MX_CODEC_ID_MP2:
    case MX_CODEC_ID_MUSEPACK7:
        return 1152;
    case MX_CODEC_ID_AC3:
        return 1536;
    case MX_CODEC_ID_IMC:
        return 256;
    case MX_CODEC_ID_ATRAC3:
        return 1024;
    case MX_CODEC_ID_MP1:
        return 384;
    case MX_CODEC_ID_ATRAC1:
        return 512;
    case MX_CODEC_ID_AMR_NB:
    case MX_CODEC_ID_REAL_144:
    case MX_CODEC_ID_REAL_288:
    case MX_CODEC_ID_GSM:
    case MX_CODEC_ID_QCELP:
        return 160;
    default:
        break;
    }

    if (sr > 0) {
        if (id == MX_CODEC_ID_TTA)
            return duration_or_zero(sr * 256 / 245);
        if (id == MX_CODEC_ID_BINKAUDIO_DCT && ch > 0) {
            // The base of 480 doubles for each full 22050 Hz: 44100 Hz in stereo gives (480 << 2)
            // / 2 = 960. The limit on the shift keeps an absurd rate from shifting past the width
            // of the integer.
            const int64_t shift = sr / 22050;
            return shift < 32 ? duration_or_zero((INT64_C(480) << shift) / ch) : 0;
        }
    }

    // Here block_align identifies the coding mode, so the frame size is again not needed. An
    // unlisted value falls through and ends up as 0.
    if (ba > 0 && id == MX_CODEC_ID_SIPR) {
        switch (ba) {
        case 20:
            return 160;
        case 19:
            return 144;
        case 29:
            return 288;
        case 37:
            return 480;
        default:
            break;
        }
    }
    if (ba > 0 && id == MX_CODEC_ID_ILBC) {
        switch (ba) {
        case 38:
            return 160;
        case 50:
            return 240;
        default:
            break;
        }
    }

    // All formulas from here on work from the frame size.
    if (bytes <= 0)
        return 0;

    // Counts whole 32-byte units: 100 bytes hold 3 of them, or 720 samples.
    if (id == MX_CODEC_ID_TRUESPEECH)
        return duration_or_zero(240 * (bytes / 32));
    if (id == MX_CODEC_ID_NELLYMOSER)
        return duration_or_zero(256 * (bytes / 64));
    if (bps > 0 && id == MX_CODEC_ID_G726)
        return duration_or_zero(bytes * 8 / bps);

    // The formulas below divide by the channel count.
    if (ch <= 0)
        return 0;

    switch (id) {
    case MX_CODEC_ID_PCM_LXF:
        return duration_or_zero(2 * (bytes / (5 * ch)));
    case MX_CODEC_ID_ADPCM_IMA_SMJPEG:
        return duration_or_zero((2 * bytes - 8) / ch);
    case MX_CODEC_ID_ADPCM_4XM:
    case MX_CODEC_ID_ADPCM_IMA_ISS:
        // A byte holds two 4-bit samples, and 4 bytes per channel are deducted as header: 1032
        // bytes in stereo give (2064 - 16) / 2 = 1024.
        return duration_or_zero((2 * bytes - 8 * ch) / ch);
    case MX_CODEC_ID_ADPCM_XA:
        // A whole group of 128 bytes yields 224 samples shared by the channels, so 2304 bytes in
        // stereo give 18 * 224 / 2 = 2016.
        return duration_or_zero((bytes / 128) * 224 / ch);
    case MX_CODEC_ID_ADPCM_IMA_AMV:
        return duration_or_zero((2 * bytes - 16) / ch);
    case MX_CODEC_ID_ROQ_DPCM:
        return duration_or_zero((bytes - 8) / ch);
    case MX_CODEC_ID_INTERPLAY_DPCM:
        return duration_or_zero((bytes - 6 - ch) / ch);
    case MX_CODEC_ID_XAN_DPCM:
        return duration_or_zero((bytes - 2 * ch) / ch);
    case MX_CODEC_ID_MACE3:
        return duration_or_zero(3 * bytes / ch);
    case MX_CODEC_ID_MACE6:
        return duration_or_zero(6 * bytes / ch);
    case MX_CODEC_ID_SOL_DPCM:
        // The tag selects the packing: one sample per byte for 3, two for other nonzero tags, and
        // unknown for 0.
        if (tag == 3)
            return duration_or_zero(bytes / ch);
        if (tag)
            return duration_or_zero(2 * bytes / ch);
        return 0;
    default:
        break;
    }

    if (ba > 0) {
        // A partial block at the end adds nothing to the duration.
        const int64_t blocks = bytes / ba;
        switch (id) {
        case MX_CODEC_ID_ADPCM_IMA_DK3:
            return duration_or_zero(blocks * (((2 * ba - 32) / 3 * 4) / ch));
        case MX_CODEC_ID_ADPCM_IMA_WAV:
            // A channel has a 4-byte header that counts as one sample, then groups of 4 bytes with
            // 8 samples. A stereo block of 2048 bytes gives 1 + 255 * 8 = 2041.
            return duration_or_zero(blocks * (1 + (ba - 4 * ch) / (4 * ch) * 8));
        case MX_CODEC_ID_ADPCM_IMA_DK4:
            return duration_or_zero(blocks * (1 + (ba - 4 * ch) * 2 / ch));
        case MX_CODEC_ID_ADPCM_MS:
            // The 7 header bytes per channel account for two samples, so a stereo block of 1024
            // bytes gives 2 + 1010 = 1012.
            return duration_or_zero(blocks * (2 + (ba - 7 * ch) * 2 / ch));
        default:
            break;
        }
    }

    if (bps > 0) {
        switch (id) {
        case MX_CODEC_ID_PCM_BLURAY: {
            if (bps < 4)
                return 0;
            // An odd channel count is stored with one channel of padding: 3 channels at 24 bits
            // occupy 4 * 24 / 8 = 12 bytes.
            const int64_t frame = (((ch + 1) & ~INT64_C(1)) * bps) / 8;
            return frame > 0 ? duration_or_zero(bytes / frame) : 0;
        }
        case MX_CODEC_ID_S302M:
            // The divisor is the size of a pair of samples, which is 5, 6 or 7 bytes for 16, 20 or
            // 24 bits.
            return duration_or_zero((bytes / ((bps + 4) / 4)) * 2 / ch);
        case MX_CODEC_ID_PCM_DVD: {
            // Below 4 bits, bps / 4 would be 0 and the next line would divide by it.
            if (bps < 4)
                return 0;
            return duration_or_zero(2 * (bytes / (ch * (bps / 4))));
        }
        default:
            break;
        }
    }
    return 0;
}

// Writes v as a run of 255 bytes and a final smaller byte, and returns the number of bytes. The
// caller must provide v / 255 + 1 bytes at s: 600 becomes 255, 255, 90.
extern "C" unsigned int mx_xiphlacing(unsigned char *s, unsigned int v)
{
    unsigned int n = 0;
    // The comparison includes 255 itself, because a final byte must be below 255 to end the run;
    // 255 is therefore written as 255, 0.
    while (v >= 0xff) {
        *s++ = 0xff;
        v -= 0xff;
        n++;
    }
    *s = static_cast<unsigned char>(v);
    n++;
    return n;
}
