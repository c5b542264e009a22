// The PCM family: one encoder and one decoder routine shared by every sample
// layout, selected by codec identifier, plus the signed 8-bit planar decoder.
// The per-layout conversions are templates over the stored integer type, its
// byte order and the bias that makes it unsigned.
#include <bit>
#include <cinttypes>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/pcm/pcm_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"

namespace kv {
namespace {

// Converts raw audio between stored byte layouts and the native samples held in frames. The common
// routines look up the codec identifier in kVariants and run its kernel, which sees one flat run
// of samples and knows nothing of channels. pcm_decode_frame derives the sample count from the
// packet size, obtains a frame buffer and fills it; pcm_encode_frame sizes a packet from the frame
// and fills that. Init has to run first, because it checks the channel count that decoding divides
// by and builds the G.711 table. The signed 8-bit planar decoder keeps its own state, buffering a
// packet and delivering it over several calls.
template <typename U> constexpr U byte_swap(U v)
{
    // One-byte words come back unchanged, so 8-bit layouts can take the swapping path on a host of
    // the other byte order without a special case.
    if constexpr (sizeof(U) == 1)
        return v;
    else if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4)
        return static_cast<U>(__builtin_bswap32(v));
    else
        return static_cast<U>(__builtin_bswap64(v));
}

using DecodeKernel = void (*)(const uint8_t *src, uint8_t *dst, size_t n, const int16_t *table);
using EncodeKernel = void (*)(const uint8_t *src, uint8_t *dst, size_t n);

// Runs f(i) for every i below n: in blocks of a fixed count, which the
// compiler turns into vector code, then the rest one by one.
template <typename F> inline void for_each_sample(size_t n, F f)
{
    // With n = 70 the blocks start at 0 and 32, and the second loop handles 64 to 69. The inner
    // loop has a constant trip count, so f must not depend on earlier calls if it is to be
    // vectorised.
    constexpr size_t kBlock = 32;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock)
        for (size_t k = 0; k < kBlock; k++)
            f(i + k);
    for (; i < n; i++)
        f(i);
}

#if defined(__SSE2__)
// Byte-swaps W-byte words (4 or 8) sixteen bytes at a time: bytes swap within
// 16-bit lanes, then the lanes are reversed within each word. Plain SSE2 has
// no byte shuffle, and the compiler does not vectorise the swap instruction
// without one. A 32-bit bias is subtracted after the swap when decoding, or
// added before it when encoding. Returns the words done.
template <size_t W, bool Decode> size_t swap_words_sse2(const uint8_t *src, uint8_t *dst, size_t n, uint32_t bias)
{
    static_assert(W == 4 || W == 8);
    // The bias works on 32-bit lanes, which suits W = 4 only. The 64-bit layouts in kVariants all
    // have a bias of zero, so the add and subtract are skipped for them.
    const __m128i b = _mm_set1_epi32(static_cast<int>(bias));
    // 0xB1 swaps neighbouring 16-bit lanes (order 1,0,3,2) and 0x1B reverses four of them (order
    // 3,2,1,0), which is one 4-byte or one 8-byte word.
    constexpr int kOrder = W == 4 ? 0xB1 : 0x1B;
    constexpr size_t kWords = 16 / W;
    size_t i = 0;
    for (; i + kWords <= n; i += kWords) {
        // Unaligned load and store, since packet data and the offset into it need not fall on a
        // 16-byte boundary.
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + W * i));
        // Encoding adds the bias while the word is still in native order; after the swap, carries
        // would run through the wrong bytes.
        if (!Decode && bias)
            x = _mm_add_epi32(x, b);
        // For W = 4 the bytes 01 02 03 04 become 02 01 04 03 here, and the lane shuffle below
        // turns them into 04 03 02 01.
        x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, kOrder), kOrder);
        if (Decode && bias)
            x = _mm_sub_epi32(x, b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + W * i), x);
    }
    // This is a multiple of 16 / W and may be less than n; the caller has to convert the remaining
    // words itself.
    return i;
}
#endif

// Samples stored as sizeof(U)-byte words: the sample plus Bias (modulo the
// word), in big- or little-endian order. Floats travel as their bit patterns.
template <typename U, bool BigEndian, U Bias> struct WordLayout {
    // True when the stored order differs from the host's. Single bytes count too, which is
    // harmless because byte_swap leaves them alone.
    static constexpr bool kSwap = BigEndian != (std::endian::native == std::endian::big);

    // The words that the vector swap handles; the rest go one by one.
    template <bool Decode> static size_t vector_part(const uint8_t *src, uint8_t *dst, size_t n)
    {
#if defined(__SSE2__)
        // Only 4- and 8-byte words that need a swap go this way; 16-bit words and layouts with
        // just a bias are left to the plain loop.
        if constexpr (kSwap && (sizeof(U) == 4 || sizeof(U) == 8))
            return swap_words_sse2<sizeof(U), Decode>(src, dst, n, static_cast<uint32_t>(Bias));
#endif
        (void)src, (void)dst, (void)n;
        // Zero words done makes the caller's scalar loop cover the whole run.
        return 0;
    }

    // Turns n stored words into native samples. The bias is removed modulo the word size: with a
    // bias of 0x8000, stored 0x0000 becomes 0x8000 (-32768) and stored 0x8000 becomes 0.
    static void decode(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n, const int16_t *)
    {
        if constexpr (!kSwap && Bias == 0) {
            std::memcpy(dst, src, n * sizeof(U));
        } else {
            // The pointers move past the words already converted, so the loop below can count from
            // zero over the n - done that are left.
            const size_t done = vector_part<true>(src, dst, n);
            src += done * sizeof(U);
            dst += done * sizeof(U);
            for_each_sample(n - done, [=](size_t i) {
                U v;
                // Going through memcpy keeps the access valid for unaligned packet data and avoids
                // reading bytes through a wider type.
                std::memcpy(&v, src + i * sizeof(U), sizeof(U));
                if constexpr (kSwap)
                    v = byte_swap(v);
                // Arithmetic on 8- and 16-bit types is done in int, so the cast is what brings the
                // result back to the word and gives the wraparound.
                v = static_cast<U>(v - Bias);
                std::memcpy(dst + i * sizeof(U), &v, sizeof(U));
            });
        }
    }

    // Mirror image of decode: the bias goes on first, in native order, and the swap comes last.
    // Swapping the two steps would add the bias to the wrong byte.
    static void encode(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n)
    {
        if constexpr (!kSwap && Bias == 0) {
            std::memcpy(dst, src, n * sizeof(U));
        } else {
            const size_t done = vector_part<false>(src, dst, n);
            src += done * sizeof(U);
            dst += done * sizeof(U);
            for_each_sample(n - done, [=](size_t i) {
                U v;
                std::memcpy(&v, src + i * sizeof(U), sizeof(U));
                v = static_cast<U>(v + Bias);
                if constexpr (kSwap)
                    v = byte_swap(v);
                std::memcpy(dst + i * sizeof(U), &v, sizeof(U));
            });
        }
    }
};

// 24-bit samples: the top three bytes of a 32-bit sample, plus Bias. "le24"
// is a sample's three bytes in file order, read as a little-endian number;
// the decoder reads four samples as three 32-bit words.
template <bool BigEndian, uint32_t Bias> struct Tri24Layout {
    // Puts the 24 bits at the top of a 32-bit sample and leaves the low byte zero. File bytes 12
    // 34 56 arrive as 0x563412; the big-endian layout swaps that to 0x12345600, the little-endian
    // one shifts it to 0x56341200. The top byte of le24 must be zero, or the big-endian swap would
    // leave it in the low byte.
    static uint32_t widen(uint32_t le24)
    {
        const uint32_t v = BigEndian ? __builtin_bswap32(le24) : le24 << 8;
        return v - (Bias << 8);
    }

    // Drops the low eight bits without rounding, then adds the bias modulo 2^24. 0x12345678 gives
    // 0x123456; for big-endian it comes back as 0x563412, so that writing the lowest byte first
    // stores 12 34 56.
    static uint32_t narrow(uint32_t v)
    {
        const uint32_t t = ((v >> 8) + Bias) & 0xFFFFFF;
        return BigEndian ? __builtin_bswap32(t << 8) : t;
    }

    static void decode(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n, const int16_t *)
    {
        size_t i = 0;
        // Twelve input bytes give four samples. The second sample is bytes 3 to 5: the top byte of
        // w[0] and the low two of w[1], joined by the shifts and cut to 24 bits by the mask. The
        // third takes two bytes from w[1] and one from w[2].
        for (; i + 4 <= n; i += 4) {
            uint32_t w[3];
            std::memcpy(w, src + 3 * i, 12);
            const uint32_t out[4] = {
                widen(w[0] & 0xFFFFFF),
                widen((w[0] >> 24 | w[1] << 8) & 0xFFFFFF),
                widen((w[1] >> 16 | w[2] << 16) & 0xFFFFFF),
                widen(w[2] >> 8),
            };
            std::memcpy(dst + 4 * i, out, 16);
        }
        // The last one to three samples are read byte by byte, since a four-byte load of the final
        // sample would reach one byte past the input.
        for (; i < n; i++) {
            const uint8_t *p = src + 3 * i;
            const uint32_t v = widen(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
            std::memcpy(dst + 4 * i, &v, 4);
        }
    }

    static void encode(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n)
    {
        // Reads four bytes and writes three per sample, so the output offset is 3 * i while the
        // input offset is 4 * i.
        for_each_sample(n, [=](size_t i) {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            const uint32_t u = narrow(v);
            uint8_t *p = dst + 3 * i;
            p[0] = static_cast<uint8_t>(u);
            p[1] = static_cast<uint8_t>(u >> 8);
            p[2] = static_cast<uint8_t>(u >> 16);
        });
    }
};

// G.711 bytes: expanded through the decoder's 256-entry table.
void decode_companded(const uint8_t *src, uint8_t *dst, size_t n, const int16_t *table)
{
    // The table must have been filled by pcm_decode_init for the same law. Any byte value is a
    // valid index, so no range check is needed.
    for (size_t i = 0; i < n; i++) {
        const int16_t v = table[src[i]];
        std::memcpy(dst + 2 * i, &v, 2);
    }
}

// The frame's samples are already native 16-bit values; the law is chosen only by the table handed
// to pcm_compand.
void encode_alaw(const uint8_t *src, uint8_t *dst, size_t n)
{
    pcm_compand(reinterpret_cast<const int16_t *>(src), dst, n, kLinearToAlaw);
}

void encode_mulaw(const uint8_t *src, uint8_t *dst, size_t n)
{
    pcm_compand(reinterpret_cast<const int16_t *>(src), dst, n, kLinearToMulaw);
}

// D-Cinema audio: each 16-bit sample bit-reversed into a 20-bit group, the
// low four bits of the 24-bit word left for sync flags.
void decode_s24daud(const uint8_t *src, uint8_t *dst, size_t n, const int16_t *)
{
    for (size_t i = 0; i < n; i++, src += 3) {
        // The shift by four drops the flag bits and leaves a 20-bit group, of which only the low
        // 16 bits are used. Reversing each byte and exchanging the two reverses the whole 16-bit
        // value: bytes 08 00 00 give 0x8000, which becomes sample 0x0001.
        const uint32_t v = (uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8 | src[2]) >> 4;
        const auto s = static_cast<uint16_t>(kBitReverse[(v >> 8) & 0xFF] | kBitReverse[v & 0xFF] << 8);
        std::memcpy(dst + 2 * i, &s, 2);
    }
}

void encode_s24daud(const uint8_t *src, uint8_t *dst, size_t n)
{
    for (size_t i = 0; i < n; i++, dst += 3) {
        uint16_t s;
        std::memcpy(&s, src + 2 * i, 2);
        // Inverse of the decoder: sample 0x0001 reverses to 0x8000, and the shift makes it
        // 0x080000, stored as 08 00 00. The top four bits of the group and the four flag bits are
        // written as zero.
        const uint32_t v = (kBitReverse[s >> 8] + (uint32_t{kBitReverse[s & 0xFF]} << 8)) << 4;
        dst[0] = static_cast<uint8_t>(v >> 16);
        dst[1] = static_cast<uint8_t>(v >> 8);
        dst[2] = static_cast<uint8_t>(v);
    }
}

// Zork: sign-magnitude bytes, the sign in bit 7 set for positive values.
void decode_zork(const uint8_t *src, uint8_t *dst, size_t n, const int16_t *)
{
    // The output is unsigned with 128 as its midpoint. Bytes from 128 up are already in that form;
    // below it the value is a distance downwards, so 1 gives 127 and 127 gives 1. Both 0 and 128
    // decode to 128.
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i] < 128 ? static_cast<uint8_t>(128 - src[i]) : src[i];
}

// What the common routines do for one identifier. A null decode kernel marks
// the layouts that the decoder unpacks by their own code (planar, DVD, LXF).
struct PcmVariant {
    MxCodecID id;
    DecodeKernel decode;
    // Null where there is no encoder; pcm_encode_frame refuses such an identifier.
    EncodeKernel encode;
};

// The bias is the difference between the stored form and the frame's form, not a mark of unsigned
// storage: signed 8-bit carries 0x80 because frames hold 8-bit audio unsigned, while unsigned
// 8-bit needs none. Float layouts share the integer kernels of the same width, as only their byte
// order matters.
constexpr PcmVariant kVariants[] = {
    {MX_CODEC_ID_PCM_S16LE, WordLayout<uint16_t, false, 0>::decode, WordLayout<uint16_t, false, 0>::encode},
    {MX_CODEC_ID_PCM_S16BE, WordLayout<uint16_t, true, 0>::decode, WordLayout<uint16_t, true, 0>::encode},
    {MX_CODEC_ID_PCM_U16LE, WordLayout<uint16_t, false, 0x8000>::decode, WordLayout<uint16_t, false, 0x8000>::encode},
    {MX_CODEC_ID_PCM_U16BE, WordLayout<uint16_t, true, 0x8000>::decode, WordLayout<uint16_t, true, 0x8000>::encode},
    {MX_CODEC_ID_PCM_S8, WordLayout<uint8_t, false, 0x80>::decode, WordLayout<uint8_t, false, 0x80>::encode},
    {MX_CODEC_ID_PCM_U8, WordLayout<uint8_t, false, 0>::decode, WordLayout<uint8_t, false, 0>::encode},
    {MX_CODEC_ID_PCM_MULAW, decode_companded, encode_mulaw},
    {MX_CODEC_ID_PCM_ALAW, decode_companded, encode_alaw},
    {MX_CODEC_ID_PCM_S32LE, WordLayout<uint32_t, false, 0>::decode, WordLayout<uint32_t, false, 0>::encode},
    {MX_CODEC_ID_PCM_S32BE, WordLayout<uint32_t, true, 0>::decode, WordLayout<uint32_t, true, 0>::encode},
    {MX_CODEC_ID_PCM_U32LE, WordLayout<uint32_t, false, 0x80000000u>::decode,
     WordLayout<uint32_t, false, 0x80000000u>::encode},
    {MX_CODEC_ID_PCM_U32BE, WordLayout<uint32_t, true, 0x80000000u>::decode,
     WordLayout<uint32_t, true, 0x80000000u>::encode},
    {MX_CODEC_ID_PCM_S24LE, Tri24Layout<false, 0>::decode, Tri24Layout<false, 0>::encode},
    {MX_CODEC_ID_PCM_S24BE, Tri24Layout<true, 0>::decode, Tri24Layout<true, 0>::encode},
    {MX_CODEC_ID_PCM_U24LE, Tri24Layout<false, 0x800000>::decode, Tri24Layout<false, 0x800000>::encode},
    {MX_CODEC_ID_PCM_U24BE, Tri24Layout<true, 0x800000>::decode, Tri24Layout<true, 0x800000>::encode},
    {MX_CODEC_ID_PCM_S24DAUD, decode_s24daud, encode_s24daud},
    {MX_CODEC_ID_PCM_ZORK, decode_zork, nullptr},
    {MX_CODEC_ID_PCM_S16LE_PLANAR, nullptr, nullptr},
    {MX_CODEC_ID_PCM_DVD, nullptr, nullptr},
    {MX_CODEC_ID_PCM_F32BE, WordLayout<uint32_t, true, 0>::decode, WordLayout<uint32_t, true, 0>::encode},
    {MX_CODEC_ID_PCM_F32LE, WordLayout<uint32_t, false, 0>::decode, WordLayout<uint32_t, false, 0>::encode},
    {MX_CODEC_ID_PCM_F64BE, WordLayout<uint64_t, true, 0>::decode, WordLayout<uint64_t, true, 0>::encode},
    {MX_CODEC_ID_PCM_F64LE, WordLayout<uint64_t, false, 0>::decode, WordLayout<uint64_t, false, 0>::encode},
    {MX_CODEC_ID_PCM_LXF, nullptr, nullptr},
};

// Linear search, done once per packet and not per sample. Returns null for an identifier outside
// the table, which callers have to check.
const PcmVariant *find_variant(MxCodecID id)
{
    for (const PcmVariant &v : kVariants)
        if (v.id == id)
            return &v;
    return nullptr;
}

// Lives in the context's private data. ctx->coded_frame points at the frame member, so it must not
// be freed on its own.
struct PcmDecoder {
    MxFrame frame;
    // Filled only for A-law and mu-law; the other kernels are passed it as well but ignore it.
    int16_t table[256]; // expansion of the companded variants
};

// Holds one packet between calls. pos runs from 0 to size in whole samples for all channels, and
// pos >= size means that the next packet may be loaded. Init sets none of the buffer fields, so
// they rely on private data that starts out zeroed.
struct PcmS8PlanarDecoder {
    MxFrame frame;
    uint8_t *samples; // the buffered packet, interleaved
    int size;         // bytes of whole samples in samples
    int tail;         // bytes of the packet past the last whole sample
    int pos;          // bytes already delivered
};

// Samples per channel that pcm_s8_planar delivers per call.
constexpr int kS8PlanarChunk = 2048;

int get_frame(MxCodecContext *ctx, MxFrame *frame, int nb_samples)
{
    // The count has to be in the frame before the callback runs, as the frame is what tells it how
    // many samples are wanted.
    frame->nb_samples = nb_samples;
    const int ret = ctx->get_buffer(ctx, frame);
    if (ret < 0)
        mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
    return ret;
}

void unpack_s16le_planar(const PcmUnpackJob &job)
{
    // Channels follow one another as equal runs. Twelve bytes of stereo are 6 units, 3 per
    // channel, so the second channel starts at byte 6.
    const size_t per_channel = static_cast<size_t>(job.units) / job.channels;
    for (int c = 0; c < job.channels; c++)
        WordLayout<uint16_t, false, 0>::decode(job.src + 2 * per_channel * c, job.planes[c], per_channel, nullptr);
}

} // namespace

// Accepts 1 to 64 channels. The lower bound keeps the divisions by the channel count and the block
// size valid; the upper one keeps their product with the unit size small.
int pcm_check_channels(MxCodecContext *ctx)
{
    if (ctx->channels <= 0 || ctx->channels > 64) {
        mx_log(ctx, MX_LOG_ERROR, "PCM channels out of bounds\n");
        return MXERROR(EINVAL);
    }
    return 0;
}

namespace {

int pcm_decode_init(MxCodecContext *ctx)
{
    auto *s = static_cast<PcmDecoder *>(ctx->priv_data);
    if (int ret = pcm_check_channels(ctx); ret < 0)
        return ret;
    // Expanding all 256 codes once lets decode_companded do a single lookup per sample.
    if (ctx->codec_id == MX_CODEC_ID_PCM_ALAW || ctx->codec_id == MX_CODEC_ID_PCM_MULAW) {
        for (int i = 0; i < 256; i++) {
            const auto b = static_cast<uint8_t>(i);
            s->table[i] = static_cast<int16_t>(ctx->codec_id == MX_CODEC_ID_PCM_ALAW ? alaw_to_linear(b)
                                                                                      : mulaw_to_linear(b));
        }
    }
    // Decoders here list one output format each, so the first entry is the format.
    ctx->sample_fmt = ctx->codec->sample_fmts[0];
    // A 32-bit container may carry fewer significant bits, as with the 24-bit layouts, so the
    // stored depth is reported separately.
    if (ctx->sample_fmt == MX_SAMPLE_FMT_S32)
        ctx->bits_per_raw_sample = mx_get_bits_per_sample(ctx->codec->id);
    mxcodec_get_frame_defaults(&s->frame);
    ctx->coded_frame = &s->frame;
    return 0;
}

// Decodes one packet into one frame and returns the bytes used. Sizes are counted in units, the
// smallest group that ends on a byte boundary: one sample for most layouts, two for DVD and LXF.
int pcm_decode_frame(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<PcmDecoder *>(ctx->priv_data);
    const MxCodecID id = ctx->codec->id;
    const PcmVariant *variant = find_variant(id);
    if (!variant)
        return MXERROR(EINVAL);

    int unit_size;
    int samples_per_unit = 1;
    if (id == MX_CODEC_ID_PCM_DVD) {
        if (ctx->bits_per_coded_sample != 20 && ctx->bits_per_coded_sample != 24) {
            mx_log(ctx, MX_LOG_ERROR, "PCM DVD unsupported sample depth %i\n", ctx->bits_per_coded_sample);
            return MXERROR(EINVAL);
        }
        samples_per_unit = 2;
        // Two samples share a unit because 20 bits do not fill whole bytes: 20 * 2 / 8 = 5 bytes,
        // and 24 * 2 / 8 = 6.
        unit_size = ctx->bits_per_coded_sample * 2 / 8;
    } else if (id == MX_CODEC_ID_PCM_LXF) {
        samples_per_unit = 2;
        unit_size = 5;
    } else {
        unit_size = mx_get_bits_per_sample(id) / 8;
    }
    // Also catches depths below eight bits, which round down to zero, before the unit size is used
    // as a divisor.
    if (unit_size == 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid sample_size\n");
        return MXERROR(EINVAL);
    }

    int size = pkt->size;
    const int block = ctx->channels * unit_size;
    // Only whole blocks, one unit for every channel, are decoded. Stereo 16-bit has a block of 4,
    // so a 10-byte packet is cut to 8 bytes: 4 units, 2 samples per channel. A packet that is not
    // empty but shorter than a block is an error.
    if (size % block) {
        if (size < block) {
            mx_log(ctx, MX_LOG_ERROR,
                   "Invalid PCM packet, data has size %d but at least a size of %d was expected\n", size, block);
            return MXERROR_INVALIDDATA;
        }
        size -= size % block;
    }
    const int units = size / unit_size;
    int ret = get_frame(ctx, &s->frame, units * samples_per_unit / ctx->channels);
    if (ret < 0)
        return ret;

    // Planar unpackers need the channel count and one pointer per channel, which a kernel does not
    // take; they write through extended_data instead of data[0].
    const PcmUnpackJob job{pkt->data, units, ctx->channels, s->frame.extended_data};
    if (variant->decode)
        variant->decode(pkt->data, s->frame.data[0], static_cast<size_t>(units), s->table);
    else if (id == MX_CODEC_ID_PCM_S16LE_PLANAR)
        unpack_s16le_planar(job);
    else if (id == MX_CODEC_ID_PCM_DVD)
        pcm_dvd_unpack(job, ctx->bits_per_coded_sample);
    else
        pcm_lxf_unpack(job);

    *static_cast<MxFrame *>(outdata) = s->frame;
    *got_frame = 1;
    // The cut-off remainder is not included, so the caller can see that those bytes were not
    // consumed.
    return size;
}

int pcm_encode_init(MxCodecContext *ctx)
{
    const int bits = mx_get_bits_per_sample(ctx->codec->id);
    // Zero sets no fixed frame length, in line with the variable frame size capability; each
    // frame's own nb_samples decides the packet size.
    ctx->frame_size = 0;
    ctx->bits_per_coded_sample = bits;
    ctx->block_align = ctx->channels * bits / 8;
    // Computed in 64 bits and clamped, as the field is an int: a block of 512 bytes at 768000 Hz
    // would be 3145728000 bits per second, above INT_MAX.
    const int64_t rate = int64_t{ctx->block_align} * ctx->sample_rate * 8;
    ctx->bit_rate = rate > INT_MAX ? INT_MAX : static_cast<int>(rate);
    ctx->coded_frame = mxcodec_alloc_frame();
    if (!ctx->coded_frame)
        return MXERROR(ENOMEM);
    return 0;
}

int pcm_encode_close(MxCodecContext *ctx)
{
    // Releases the frame allocated by pcm_encode_init. The decoders need no such step, as their
    // coded_frame lies inside the private data.
    mx_freep(&ctx->coded_frame);
    return 0;
}

int pcm_encode_frame(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    const PcmVariant *variant = find_variant(ctx->codec->id);
    if (!variant || !variant->encode)
        return -1;
    // n counts samples over all channels. Working in 64 bits lets the check below see a product
    // too large for the packet's int size, and a negative sample count shows up as n < 0.
    const int64_t n = int64_t{frame->nb_samples} * ctx->channels;
    const int64_t bytes = n * mx_get_bits_per_sample(ctx->codec->id) / 8;
    if (n < 0 || bytes > INT_MAX) {
        mx_log(ctx, MX_LOG_ERROR, "Size %" PRId64 " invalid\n", bytes);
        return MXERROR(EINVAL);
    }
    if (int ret = kv_alloc_packet2(ctx, pkt, static_cast<int>(bytes)); ret < 0)
        return ret;
    // An empty frame still gives an empty packet, but the kernel is skipped because its data
    // pointers might be null, which memcpy does not allow even for zero bytes.
    if (n)
        variant->encode(frame->data[0], pkt->data, static_cast<size_t>(n));
    *got_packet = 1;
    return 0;
}

int s8_planar_init(MxCodecContext *ctx)
{
    auto *s = static_cast<PcmS8PlanarDecoder *>(ctx->priv_data);
    if (int ret = pcm_check_channels(ctx); ret < 0)
        return ret;
    // The stored bytes are signed, but frames carry 8-bit audio unsigned; s8_planar_decode
    // converts them.
    ctx->sample_fmt = MX_SAMPLE_FMT_U8;
    mxcodec_get_frame_defaults(&s->frame);
    ctx->coded_frame = &s->frame;
    return 0;
}

int s8_planar_close(MxCodecContext *ctx)
{
    auto *s = static_cast<PcmS8PlanarDecoder *>(ctx->priv_data);
    // Frees the packet copy that may remain when decoding stops before the last chunk.
    mx_freep(&s->samples);
    return 0;
}

// Takes a packet whole: the two halves of a stereo packet (left, then right)
// are interleaved; other channel counts are kept as they are. The bytes past
// the last whole sample are counted as consumed with the last chunk.
int s8_planar_load(MxCodecContext *ctx, PcmS8PlanarDecoder *s, const MxPacket *pkt)
{
    const int channels = ctx->channels;
    // At least one sample per channel is required, so the rounded size below is never zero and the
    // following decode call always has something to deliver.
    if (pkt->size < channels) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid PCM packet, data has size %d but at least a size of %d was expected\n",
               pkt->size, channels);
        return MXERROR_INVALIDDATA;
    }
    // A stereo packet of 5 bytes gives size 4 and tail 1; bytes L0 L1 R0 R1 are stored as L0 R0 L1
    // R1.
    const int size = pkt->size - pkt->size % channels;
    auto *buf = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(size)));
    if (!buf)
        return MXERROR(ENOMEM);
    if (channels == 2) {
        const int half = size / 2;
        for (int i = 0; i < half; i++) {
            buf[2 * i] = pkt->data[i];
            buf[2 * i + 1] = pkt->data[half + i];
        }
    } else {
        std::memcpy(buf, pkt->data, static_cast<size_t>(size));
    }
    // The old buffer is released only after the new one is complete, so a failed allocation leaves
    // the state unchanged.
    mx_free(s->samples);
    s->samples = buf;
    s->size = size;
    s->tail = pkt->size - size;
    s->pos = 0;
    return 0;
}

// Delivers the next chunk of the buffered packet and loads pkt only once the buffer is used up.
// Until then the contents of pkt are not looked at: the caller is expected to call again with the
// rest of the same packet, as the returned byte counts ask.
int s8_planar_decode(MxCodecContext *ctx, void *outdata, int *got_frame, MxPacket *pkt)
{
    auto *s = static_cast<PcmS8PlanarDecoder *>(ctx->priv_data);
    const int channels = ctx->channels;
    if (s->pos >= s->size) {
        // An empty packet with nothing buffered ends quietly without a frame; with data still
        // buffered it gets the next chunk.
        if (!pkt->size)
            return 0;
        if (int ret = s8_planar_load(ctx, s, pkt); ret < 0)
            return ret;
    }
    // size and pos are both multiples of the channel count, so the division is exact and the last
    // chunk is just shorter.
    const int nb_samples = MXMIN(kS8PlanarChunk, (s->size - s->pos) / channels);
    if (int ret = get_frame(ctx, &s->frame, nb_samples); ret < 0)
        return ret;
    const int bytes = nb_samples * channels;
    WordLayout<uint8_t, false, 0x80>::decode(s->samples + s->pos, s->frame.data[0], static_cast<size_t>(bytes),
                                             nullptr);
    s->pos += bytes;
    *static_cast<MxFrame *>(outdata) = s->frame;
    *got_frame = 1;
    // The returned counts add up to the packet size. A stereo packet of 10001 bytes gives chunks
    // of 2048, 2048 and 904 samples per channel and returns 4096, 4096 and 1809, the last
    // including one tail byte.
    return s->pos >= s->size ? bytes + s->tail : bytes;
}

// Format lists end with -1, and the codec records keep pointers to them, so they need static
// storage.
constexpr int kFmtU8[] = {MX_SAMPLE_FMT_U8, -1};
constexpr int kFmtS16[] = {MX_SAMPLE_FMT_S16, -1};
constexpr int kFmtS16P[] = {MX_SAMPLE_FMT_S16P, -1};
constexpr int kFmtS32[] = {MX_SAMPLE_FMT_S32, -1};
constexpr int kFmtS32P[] = {MX_SAMPLE_FMT_S32P, -1};
constexpr int kFmtFlt[] = {MX_SAMPLE_FMT_FLT, -1};
constexpr int kFmtDbl[] = {MX_SAMPLE_FMT_DBL, -1};

// Being constexpr lets the constinit records below be built at compile time. No private data size
// is set, because the encoders keep their only state in the context.
constexpr MxCodec pcm_encoder(const char *name, const char *long_name, MxCodecID id, const int *fmts)
{
    return MxCodec{
        .name = name,
        .long_name = long_name,
        .type = MXMEDIA_TYPE_AUDIO,
        .id = id,
        .capabilities = MX_CODEC_CAP_VARIABLE_FRAME_SIZE,
        .sample_fmts = fmts,
        .init = pcm_encode_init,
        .encode2 = pcm_encode_frame,
        .close = pcm_encode_close,
    };
}

// There is no close callback: the private data owns nothing that needs freeing separately.
constexpr MxCodec pcm_decoder(const char *name, const char *long_name, MxCodecID id, const int *fmts)
{
    return MxCodec{
        .name = name,
        .long_name = long_name,
        .type = MXMEDIA_TYPE_AUDIO,
        .id = id,
        .capabilities = MX_CODEC_CAP_DR1,
        .sample_fmts = fmts,
        .priv_data_size = sizeof(PcmDecoder),
        .init = pcm_decode_init,
        .decode = pcm_decode_frame,
    };
}

} // namespace
} // namespace kv

using namespace kv;

// One encoder and one decoder per layout; the registry links them, so the
// records cannot be const.
#define KV_PCM_CODEC(tag, id, fmts, long_name)                                                                 \
    constinit MxCodec kv_##tag##_encoder = pcm_encoder(#tag, long_name, id, fmts);                 \
    constinit MxCodec kv_##tag##_decoder = pcm_decoder(#tag, long_name, id, fmts)
// For layouts without an encode kernel, so that no encoder is registered that could only fail.
#define KV_PCM_DECODER(tag, id, fmts, long_name)                                                               \
    constinit MxCodec kv_##tag##_decoder = pcm_decoder(#tag, long_name, id, fmts)

KV_PCM_CODEC(pcm_alaw, MX_CODEC_ID_PCM_ALAW, kFmtS16, "PCM A-law / G.711 A-law");
KV_PCM_DECODER(pcm_dvd, MX_CODEC_ID_PCM_DVD, kFmtS32, "PCM signed 20|24-bit big-endian");
KV_PCM_CODEC(pcm_f32be, MX_CODEC_ID_PCM_F32BE, kFmtFlt, "PCM 32-bit floating point big-endian");
KV_PCM_CODEC(pcm_f32le, MX_CODEC_ID_PCM_F32LE, kFmtFlt, "PCM 32-bit floating point little-endian");
KV_PCM_CODEC(pcm_f64be, MX_CODEC_ID_PCM_F64BE, kFmtDbl, "PCM 64-bit floating point big-endian");
KV_PCM_CODEC(pcm_f64le, MX_CODEC_ID_PCM_F64LE, kFmtDbl, "PCM 64-bit floating point little-endian");
KV_PCM_DECODER(pcm_lxf, MX_CODEC_ID_PCM_LXF, kFmtS32P, "PCM signed 20-bit little-endian planar");
KV_PCM_CODEC(pcm_mulaw, MX_CODEC_ID_PCM_MULAW, kFmtS16, "PCM mu-law / G.711 mu-law");
// Uses the same unsigned frame format as pcm_u8; the kernel's bias makes up the difference.
KV_PCM_CODEC(pcm_s8, MX_CODEC_ID_PCM_S8, kFmtU8, "PCM signed 8-bit");
KV_PCM_CODEC(pcm_s16be, MX_CODEC_ID_PCM_S16BE, kFmtS16, "PCM signed 16-bit big-endian");
KV_PCM_CODEC(pcm_s16le, MX_CODEC_ID_PCM_S16LE, kFmtS16, "PCM signed 16-bit little-endian");
KV_PCM_DECODER(pcm_s16le_planar, MX_CODEC_ID_PCM_S16LE_PLANAR, kFmtS16P, "PCM 16-bit little-endian planar");
KV_PCM_CODEC(pcm_s24be, MX_CODEC_ID_PCM_S24BE, kFmtS32, "PCM signed 24-bit big-endian");
// Frames are 16-bit although each stored word has 24 bits, as the word carries only a 16-bit
// sample.
KV_PCM_CODEC(pcm_s24daud, MX_CODEC_ID_PCM_S24DAUD, kFmtS16, "PCM D-Cinema audio signed 24-bit");
KV_PCM_CODEC(pcm_s24le, MX_CODEC_ID_PCM_S24LE, kFmtS32, "PCM signed 24-bit little-endian");
KV_PCM_CODEC(pcm_s32be, MX_CODEC_ID_PCM_S32BE, kFmtS32, "PCM signed 32-bit big-endian");
KV_PCM_CODEC(pcm_s32le, MX_CODEC_ID_PCM_S32LE, kFmtS32, "PCM signed 32-bit little-endian");
KV_PCM_CODEC(pcm_u8, MX_CODEC_ID_PCM_U8, kFmtU8, "PCM unsigned 8-bit");
KV_PCM_CODEC(pcm_u16be, MX_CODEC_ID_PCM_U16BE, kFmtS16, "PCM unsigned 16-bit big-endian");
KV_PCM_CODEC(pcm_u16le, MX_CODEC_ID_PCM_U16LE, kFmtS16, "PCM unsigned 16-bit little-endian");
KV_PCM_CODEC(pcm_u24be, MX_CODEC_ID_PCM_U24BE, kFmtS32, "PCM unsigned 24-bit big-endian");
KV_PCM_CODEC(pcm_u24le, MX_CODEC_ID_PCM_U24LE, kFmtS32, "PCM unsigned 24-bit little-endian");
KV_PCM_CODEC(pcm_u32be, MX_CODEC_ID_PCM_U32BE, kFmtS32, "PCM unsigned 32-bit big-endian");
KV_PCM_CODEC(pcm_u32le, MX_CODEC_ID_PCM_U32LE, kFmtS32, "PCM unsigned 32-bit little-endian");
KV_PCM_DECODER(pcm_zork, MX_CODEC_ID_PCM_ZORK, kFmtU8, "PCM Zork");

// Written out because it has its own private data and, unlike the other decoders here, a buffer
// that close has to free.
constinit MxCodec kv_pcm_s8_planar_decoder = {
    .name = "pcm_s8_planar",
    .long_name = "PCM signed 8-bit planar",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_PCM_S8_PLANAR,
    .capabilities = MX_CODEC_CAP_DR1,
    .sample_fmts = kFmtU8,
    .priv_data_size = sizeof(PcmS8PlanarDecoder),
    .init = s8_planar_init,
    .decode = s8_planar_decode,
    .close = s8_planar_close,
};
