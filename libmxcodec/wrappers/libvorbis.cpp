// Vorbis through libvorbis: the encoder "libvorbis" (packed float in, the
// three headers Xiph-laced into extradata) and the decoder "libvorbis"
// (packed signed 16-bit out). The encoder feeds the library in Vorbis
// channel order (Vorbis I specification 4.3.9) and keeps the finished
// packets until the caller takes them, one per call.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/samplefmt.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

// Lambda of one quantiser step: "global_quality" / 118 is the quality.
constexpr int kQp2Lambda = 118;
// Samples of one encoder input frame.
constexpr int kFrameSize = 64;
// Samples per channel that one decoder call can deliver.
constexpr int kDecodeSamples = 32768;

// Input channel of each Vorbis output channel, for 1 to 8 channels
// (Vorbis I specification 4.3.9: L C R order, then the rears, then LFE).
constexpr int kChannelMap[9][8] = {
    {},
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 4, 5, 3},
    {0, 2, 1, 5, 6, 4, 3},
    {0, 2, 1, 6, 7, 4, 5, 3},
};

// The layouts that Vorbis defines for 3 to 8 channels (two where the
// surround pair may be side or back), 0 where there is no second.
constexpr uint64_t kVorbisLayouts[9][2] = {
    {}, {}, {}, {0x7, 0}, {0x603, 0x33}, {0x607, 0x37}, {0x60F, 0x3F}, {0x70F, 0}, {0x63F, 0},
};

// Turns libvorbis codes into the framework's. An unimplemented mode counts as a bad argument,
// since it results from the requested settings; an internal fault is reported as a bug.
int vorbis_error_to_code(int err)
{
    switch (err) {
    case OV_EFAULT: return MXERROR_BUG;
    case OV_EINVAL:
    case OV_EIMPL: return MXERROR(EINVAL);
    default: return MXERROR_UNKNOWN;
    }
}

class VorbisEncoder;

// iblock is set through the option table by its offset, so it has to stay in this plain structure.
struct VorbisEncContext {
    const MxClass *mx_class;
    VorbisEncoder *impl;
    double iblock;
};

// One finished packet waiting for the caller.
struct PendingPacket {
    std::vector<uint8_t> data;
    // Position in samples per channel, or -1 if the library gave none.
    int64_t granulepos;
    // Kept because encode computes the packet's duration from it later, when the library's own
    // packet is gone.
    int blocksize;
};

// The finished packets in order. The library reuses its packet memory with
// the next block, so each is copied; the slots keep their storage, so a
// running encoder allocates nothing per packet.
class PendingPackets {
public:
    bool empty() const { return m_head == m_tail; }
    // Valid only when the queue is not empty. The reference ends with the next push, which may
    // move the slots, or with a pop followed by a push, which refills them.
    const PendingPacket &front() const { return m_slots[m_head]; }
    void push(const ogg_packet &op, int blocksize)
    {
        // A new slot is added only when all existing ones are in use; otherwise assign reuses the
        // storage of an old packet.
        if (m_tail == m_slots.size())
            m_slots.emplace_back();
        PendingPacket &p = m_slots[m_tail++];
        p.data.assign(op.packet, op.packet + op.bytes);
        p.granulepos = op.granulepos;
        p.blocksize = blocksize;
    }
    // Must not be called on an empty queue, because the head would run past the tail.
    void pop()
    {
        // Once the last packet is taken, both indexes return to 0 and the slots are used again.
        // After two pushes the tail is 2; the second pop brings the head to 2 and resets both.
        if (++m_head == m_tail)
            m_head = m_tail = 0;
    }

private:
    std::vector<PendingPacket> m_slots;
    size_t m_head = 0, m_tail = 0;
};

// Samples pass through the library's analysis buffer, blocks and bitrate management into
// m_pending. One input frame can finish several packets or none, so encode first moves all
// finished ones there and then hands out the oldest.
class VorbisEncoder {
public:
    // Releases in the reverse order of set-up, since the block refers to the dsp state and that to
    // the info. The flags tell how far open came.
    ~VorbisEncoder()
    {
        if (m_block_ready)
            vorbis_block_clear(&m_vb);
        if (m_dsp_ready)
            vorbis_dsp_clear(&m_vd);
        vorbis_comment_clear(&m_vc);
        vorbis_info_clear(&m_vi);
    }

    // Runs in the order libvorbis requires: info, rate set-up, dsp state, block, headers. Each
    // flag is set right after its step succeeds, so the destructor fits a failure at any point.
    int open(MxCodecContext *ctx, VorbisEncContext &priv)
    {
        vorbis_info_init(&m_vi);
        vorbis_comment_init(&m_vc);
        if (int ret = setup(ctx, priv); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "encoder setup failed\n");
            return ret;
        }
        if (int ret = vorbis_analysis_init(&m_vd, &m_vi); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "analysis init failed\n");
            return vorbis_error_to_code(ret);
        }
        m_dsp_ready = true;
        if (int ret = vorbis_block_init(&m_vd, &m_vb); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "dsp init failed\n");
            return vorbis_error_to_code(ret);
        }
        m_block_ready = true;

        // In bit-exact mode the tag is left out, so the comment header does not depend on the
        // encoder's name.
        if (!(ctx->flags & MX_CODEC_FLAG_BITEXACT))
            vorbis_comment_add_tag(&m_vc, "encoder", "Lmxc54.29.100");
        ogg_packet header[3];
        // The three packets point into memory of the library, so write_extradata copies them at
        // once.
        if (int ret = vorbis_analysis_headerout(&m_vd, &m_vc, &header[0], &header[1], &header[2]); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "encoder setup failed\n");
            return vorbis_error_to_code(ret);
        }
        if (int ret = write_extradata(ctx, header); ret < 0)
            return ret;

        ctx->frame_size = kFrameSize;
        m_queue.init(ctx);
        wr::attach_coded_frame(ctx, &m_coded);
        return 0;
    }

    // Feeds a frame, or the end mark for a null one, then collects finished packets and returns at
    // most one. After the end, the caller repeats null frames until no packet comes.
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        *got_packet = 0;
        if (frame) {
            const int channels = ctx->channels;
            const int n = frame->nb_samples;
            if (n < 0 || !frame->data[0])
                return MXERROR(EINVAL);
            // The library provides one array per channel with room for n samples; the data counts
            // only when vorbis_analysis_wrote is called.
            float **buffer = vorbis_analysis_buffer(&m_vd, n);
            const auto *in = reinterpret_cast<const float *>(frame->data[0]);
            for (int c = 0; c < channels; c++) {
                // Picks the source channel for each Vorbis channel. With six channels, output 1
                // (centre) reads input 2 and output 5 (LFE) reads input 3. Above eight channels
                // Vorbis defines no order, so the input order stays.
                const int src = channels <= 8 ? kChannelMap[channels][c] : c;
                float *out = buffer[c];
                for (int i = 0; i < n; i++)
                    out[i] = in[static_cast<size_t>(i) * channels + src];
            }
            if (int ret = vorbis_analysis_wrote(&m_vd, n); ret < 0) {
                mx_log(ctx, MX_LOG_ERROR, "error in vorbis_analysis_wrote()\n");
                return vorbis_error_to_code(ret);
            }
            // Recorded only after the library has accepted the samples.
            if (int ret = m_queue.add(frame); ret < 0)
                return ret;
        } else if (!m_eof) {
            // A count of zero marks the end of the stream and may be given only once; further null
            // frames just fetch what is pending.
            m_eof = true;
            if (int ret = vorbis_analysis_wrote(&m_vd, 0); ret < 0) {
                mx_log(ctx, MX_LOG_ERROR, "error in vorbis_analysis_wrote()\n");
                return vorbis_error_to_code(ret);
            }
        }

        while (vorbis_analysis_blockout(&m_vd, &m_vb) == 1) {
            // No packet is asked for here, because with bitrate management the packets come from
            // vorbis_bitrate_flushpacket, possibly later than their block.
            vorbis_analysis(&m_vb, nullptr);
            vorbis_bitrate_addblock(&m_vb);
            ogg_packet op;
            int ret;
            while ((ret = vorbis_bitrate_flushpacket(&m_vd, &op)) == 1)
                m_pending.push(op, static_cast<int>(vorbis_packet_blocksize(&m_vi, &op)));
            if (ret < 0) {
                mx_log(ctx, MX_LOG_ERROR, "error getting available packets\n");
                return vorbis_error_to_code(ret);
            }
        }
        // Early frames often finish no block; the caller simply gets no packet yet.
        if (m_pending.empty())
            return 0;

        const PendingPacket &next = m_pending.front();
        const int size = static_cast<int>(next.data.size());
        // If this fails, the packet is still in the queue, as pop comes only after the copy.
        if (int ret = kv_alloc_packet2(ctx, pkt, size); ret < 0)
            return ret;
        // Skips the copy for an empty packet, whose vector may have no storage.
        if (size)
            std::memcpy(pkt->data, next.data.data(), static_cast<size_t>(size));
        // Converts samples to the time base: position 48000 at 48 kHz is 1000 in a base of 1/1000.
        if (next.granulepos != -1)
            pkt->pts = mx_rescale_q(next.granulepos, MxRational{1, ctx->sample_rate}, ctx->time_base);

        // A packet completes the overlap of its block with the previous
        // one: a quarter of each block size (Vorbis I specification 4.3.8).
        // The first audio packet completes nothing, and the samples of the
        // second are the input's first: libvorbis adds no priming, so no
        // delay is charged and the packets' durations add up to the input.
        int duration = 0;
        if (next.blocksize > 0) {
            // A long block of 2048 followed by a short one of 256 gives 512 + 64 = 576 samples.
            // For the first packet the previous size is 0 and the duration stays 0.
            if (m_previous_blocksize > 0)
                duration = m_previous_blocksize / 4 + next.blocksize / 4;
            m_previous_blocksize = next.blocksize;
        }
        // From here on next must not be used; its size and block size were read before.
        m_pending.pop();
        // The first packet has no duration and so takes nothing from the queue.
        if (duration > 0)
            m_queue.remove(duration, pkt);
        *got_packet = 1;
        return 0;
    }

private:
    // Chooses the rate mode, applies the optional settings and freezes them with
    // vorbis_encode_setup_init. The control calls have to come before that last step.
    int setup(MxCodecContext *ctx, const VorbisEncContext &priv)
    {
        int ret;
        if ((ctx->flags & MX_CODEC_FLAG_QSCALE) || !ctx->bit_rate) {
            // The library's scale is a tenth of this one: a global_quality of 590 gives 5.0 and is
            // passed as 0.5. With neither quality nor bit rate set, 3.0 is used.
            const double q = (ctx->flags & MX_CODEC_FLAG_QSCALE) ? ctx->global_quality / double(kQp2Lambda) : 3.0;
            ret = vorbis_encode_setup_vbr(&m_vi, ctx->channels, ctx->sample_rate, static_cast<float>(q / 10.0));
            if (ret)
                return vorbis_error_to_code(ret);
        } else {
            // libvorbis takes -1 as "no limit", so unset rates are translated to it.
            const long maxrate = ctx->rc_max_rate > 0 ? ctx->rc_max_rate : -1;
            const long minrate = ctx->rc_min_rate > 0 ? ctx->rc_min_rate : -1;
            ret = vorbis_encode_setup_managed(&m_vi, ctx->channels, ctx->sample_rate, maxrate, ctx->bit_rate,
                                              minrate);
            if (ret)
                return vorbis_error_to_code(ret);
            // Without limits the average is a target, not a managed rate.
            if (minrate == -1 && maxrate == -1)
                if ((ret = vorbis_encode_ctl(&m_vi, OV_ECTL_RATEMANAGE2_SET, nullptr)))
                    return vorbis_error_to_code(ret);
        }
        if (ctx->cutoff > 0) {
            // The library expects the low-pass frequency in kHz: 18000 Hz becomes 18.0.
            double cutoff_khz = ctx->cutoff / 1000.0;
            if ((ret = vorbis_encode_ctl(&m_vi, OV_ECTL_LOWPASS_SET, &cutoff_khz)))
                return vorbis_error_to_code(ret);
        }
        // Zero leaves the library's own value in place.
        if (priv.iblock != 0) {
            double iblock = priv.iblock;
            if ((ret = vorbis_encode_ctl(&m_vi, OV_ECTL_IBLOCK_SET, &iblock)))
                return vorbis_error_to_code(ret);
        }
        // This only logs; an unusual layout does not stop the encoder.
        check_layout(ctx);
        if ((ret = vorbis_encode_setup_init(&m_vi)))
            return vorbis_error_to_code(ret);
        return 0;
    }

    static void check_layout(MxCodecContext *ctx)
    {
        const int channels = ctx->channels;
        // Mono and stereo are the same in both orders, and above eight channels there is no layout
        // to compare with.
        if (channels < 3 || channels > 8)
            return;
        if (ctx->channel_layout) {
            const uint64_t layout = ctx->channel_layout;
            // The layout is not zero in this branch, so the 0 that marks a missing second layout
            // never matches.
            if (layout != kVorbisLayouts[channels][0] && layout != kVorbisLayouts[channels][1]) {
                char name[32];
                mx_get_channel_layout_string(name, sizeof(name), channels, layout);
                mx_log(ctx, MX_LOG_ERROR,
                       "%s not supported by Vorbis: output stream will have incorrect channel layout.\n", name);
            }
        } else {
            mx_log(ctx, MX_LOG_WARNING,
                   "No channel layout specified. The encoder will use Vorbis channel layout for %d channels.\n",
                   channels);
        }
    }

    // extradata: 2, the Xiph lacing of the first two header sizes, then the
    // three headers.
    static int write_extradata(MxCodecContext *ctx, const ogg_packet header[3])
    {
        const long h1 = header[0].bytes, h2 = header[1].bytes, h3 = header[2].bytes;
        // Each of the two laced sizes takes size / 255 bytes plus one, and the leading 2 takes one
        // more, hence the 3. Headers of 30 and 600 bytes need 1 and 3 lacing bytes. The third size
        // is not stored, as it is what remains.
        const long size = h1 + h2 + h3 + h1 / 255 + h2 / 255 + 3;
        if (size > INT32_MAX - MX_INPUT_BUFFER_PADDING_SIZE)
            return MXERROR(EINVAL);
        auto *p = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE));
        if (!p)
            return MXERROR(ENOMEM);
        long offset = 0;
        p[offset++] = 2;
        for (long len : {h1, h2}) {
            // 600 is written as 255, 255, 90. An exact multiple still gets a closing byte: 255
            // becomes 255, 0, without which a reader could not find the end.
            for (; len >= 255; len -= 255)
                p[offset++] = 255;
            p[offset++] = static_cast<uint8_t>(len);
        }
        for (int i = 0; i < 3; i++) {
            std::memcpy(p + offset, header[i].packet, static_cast<size_t>(header[i].bytes));
            offset += header[i].bytes;
        }
        // Checks that the size computed beforehand agrees with what was written.
        if (offset != size) {
            mx_log(ctx, MX_LOG_FATAL, "Assertion %s failed\n", "offset == mxctx->extradata_size");
            std::abort();
        }
        // The old extradata goes only after the new block is complete.
        mx_freep(&ctx->extradata);
        ctx->extradata = p;
        ctx->extradata_size = static_cast<int>(size);
        return 0;
    }

    vorbis_info m_vi{};
    vorbis_comment m_vc{};
    vorbis_dsp_state m_vd{};
    vorbis_block m_vb{};
    // These two flags record which structures the destructor has to clear.
    bool m_dsp_ready = false;
    bool m_block_ready = false;
    bool m_eof = false;
    // Block size of the last packet handed out, 0 before the first.
    int m_previous_blocksize = 0;
    PendingPackets m_pending;
    wr::AudioQueue m_queue;
    MxFrame m_coded{};
};

class VorbisDecoder;

struct VorbisDecContext {
    const MxClass *mx_class;
    VorbisDecoder *impl;
};

// Reads the headers from extradata in open, then turns each packet into interleaved 16-bit
// samples. m_frame is reused for all output, with a buffer requested anew for each packet.
class VorbisDecoder {
public:
    ~VorbisDecoder()
    {
        // As in the encoder, the block goes before the dsp state and the info goes last.
        if (m_block_ready)
            vorbis_block_clear(&m_vb);
        if (m_dsp_ready)
            vorbis_dsp_clear(&m_vd);
        vorbis_comment_clear(&m_vc);
        vorbis_info_clear(&m_vi);
    }

    // Accepts two extradata layouts and reduces both to three pointers with lengths, so the header
    // parsing after them is shared. The stream's channel count and rate then replace those of the
    // context.
    int open(MxCodecContext *ctx, VorbisDecContext &)
    {
        vorbis_info_init(&m_vi);
        vorbis_comment_init(&m_vc);
        const uint8_t *p = ctx->extradata;
        // Missing extradata counts as size 0, so a leftover size is never used with a null
        // pointer.
        const long size = ctx->extradata ? ctx->extradata_size : 0;
        if (size <= 0) {
            mx_log(ctx, MX_LOG_ERROR, "vorbis extradata absent\n");
            return -1;
        }
        const uint8_t *hdr[3];
        long len[3];
        // A Vorbis identification header is always 30 bytes long, so a first length of 0x001E
        // reveals this layout. The laced one starts with 2 instead.
        if (size >= 2 && p[0] == 0 && p[1] == 30) {
            // Three headers, each after its 16-bit big-endian length.
            long off = 0;
            for (int i = 0; i < 3; i++) {
                // Both length bytes must be there before they are read; the length itself is then
                // checked against what remains.
                if (size - off < 2) {
                    mx_log(ctx, MX_LOG_ERROR, "vorbis header sizes damaged\n");
                    return -1;
                }
                len[i] = (long{p[off]} << 8) | p[off + 1];
                off += 2;
                if (len[i] > size - off) {
                    mx_log(ctx, MX_LOG_ERROR, "vorbis header sizes damaged\n");
                    return -1;
                }
                hdr[i] = p + off;
                off += len[i];
            }
        } else {
            // The first byte is the number of packets minus one, so three headers give 2.
            if (p[0] != 2) {
                mx_log(ctx, MX_LOG_ERROR, "vorbis initial header len is wrong: %d\n", p[0]);
                return -1;
            }
            long off = 1;
            for (int i = 0; i < 2; i++) {
                len[i] = 0;
                // Adds up the lacing: 255, 255, 90 gives 600. The loop stops at the first byte
                // below 255, which is added after the bounds check.
                while (off < size && p[off] == 255) {
                    len[i] += 255;
                    off++;
                }
                if (off >= size) {
                    mx_log(ctx, MX_LOG_ERROR, "vorbis header sizes damaged\n");
                    return -1;
                }
                len[i] += p[off++];
            }
            // The third header has no stored length and gets the rest, so the first two must not
            // exceed what is left.
            if (len[0] + len[1] > size - off) {
                mx_log(ctx, MX_LOG_ERROR, "vorbis header sizes damaged\n");
                return -1;
            }
            hdr[0] = p + off;
            hdr[1] = hdr[0] + len[0];
            hdr[2] = hdr[1] + len[1];
            len[2] = size - off - len[0] - len[1];
        }
        for (int i = 0; i < 3; i++) {
            ogg_packet op{};
            op.packet = const_cast<unsigned char *>(hdr[i]);
            op.bytes = len[i];
            // libvorbis accepts the identification header only in a packet marked as the beginning
            // of the stream.
            op.b_o_s = i == 0;
            op.packetno = i;
            if (vorbis_synthesis_headerin(&m_vi, &m_vc, &op) < 0) {
                mx_log(ctx, MX_LOG_ERROR, "%d. vorbis header damaged\n", i + 1);
                return -1;
            }
        }
        // Known only now, after the headers have filled m_vi.
        ctx->channels = m_vi.channels;
        // Three to eight channels come in Vorbis order (L C R, rears, LFE):
        // they are put back into the order of the layout Vorbis defines.
        if (m_vi.channels >= 3 && m_vi.channels <= 8) {
            const auto &layouts = kVorbisLayouts[m_vi.channels];
            // A layout from the caller is kept if it is one of Vorbis's two. Otherwise the second
            // is preferred where it exists: six channels get 0x3F, three get 0x7.
            if (!ctx->channel_layout || (ctx->channel_layout != layouts[0] && ctx->channel_layout != layouts[1]))
                ctx->channel_layout = layouts[1] ? layouts[1] : layouts[0];
            for (int c = 0; c < m_vi.channels; c++)
                m_out_channel[c] = kChannelMap[m_vi.channels][c];
        } else {
            // One and two channels need no reordering, and larger counts have no defined order.
            for (int c = 0; c < 8; c++)
                m_out_channel[c] = c;
        }
        ctx->sample_rate = static_cast<int>(m_vi.rate);
        ctx->time_base = MxRational{1, ctx->sample_rate};
        ctx->sample_fmt = MX_SAMPLE_FMT_S16;
        // Needs the complete set-up from the headers, so it cannot come earlier.
        if (vorbis_synthesis_init(&m_vd, &m_vi) != 0)
            return -1;
        m_dsp_ready = true;
        if (vorbis_block_init(&m_vd, &m_vb) != 0)
            return -1;
        m_block_ready = true;
        return 0;
    }

    // Decodes one packet and collects the samples it completes into a single frame. Samples that
    // do not fit stay in the library for the next call.
    int decode(MxCodecContext *ctx, void *out, int *got_frame, MxPacket *pkt)
    {
        *got_frame = 0;
        if (!pkt->size)
            return 0;
        // The buffer is requested at full size because the sample count is known only after
        // synthesis; the count is corrected at the end.
        m_frame.nb_samples = kDecodeSamples;
        if (int ret = ctx->get_buffer(ctx, &m_frame); ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
            return ret;
        }
        ogg_packet op{};
        op.packet = pkt->data;
        op.bytes = pkt->size;
        op.packetno = m_packetno++;
        // A packet that synthesis rejects adds no block, and decoding carries on with the next
        // one.
        if (vorbis_synthesis(&m_vb, &op) == 0)
            vorbis_synthesis_blockin(&m_vd, &m_vb);

        const int channels = m_vi.channels;
        auto *dst = reinterpret_cast<int16_t *>(m_frame.data[0]);
        int total = 0;
        float **pcm;
        int n;
        while ((n = vorbis_synthesis_pcmout(&m_vd, &pcm)) > 0) {
            // Limits this round to the space left: with 32000 samples written, at most 768 more
            // are taken. At zero the loop ends.
            n = std::min(n, kDecodeSamples - total);
            if (n <= 0)
                break;
            for (int c = 0; c < channels; c++) {
                const float *src = pcm[c];
                // Starts at the channel's place in the first free sample group and then steps by
                // the channel count. With six channels, Vorbis channel 1 (centre) goes to place 2.
                int16_t *o = dst + static_cast<size_t>(total) * channels + (c < 8 ? m_out_channel[c] : c);
                for (int i = 0; i < n; i++, o += channels) {
                    // Clipped as a float first: a damaged stream's NaN or
                    // huge values must not reach the integer conversion.
                    float v = src[i] * 32767.f;
                    // Written as a negation so that NaN, which fails every comparison, also enters
                    // this branch.
                    if (!(v >= -32768.f))
                        v = std::isnan(v) ? 0.f : -32768.f;
                    else if (v > 32767.f)
                        v = 32767.f;
                    *o = static_cast<int16_t>(v);
                }
            }
            total += n;
            // Tells the library how many samples were used, so the next round does not return them
            // again.
            vorbis_synthesis_read(&m_vd, n);
        }
        m_frame.nb_samples = total;
        *static_cast<MxFrame *>(out) = m_frame;
        *got_frame = 1;
        // The packet counts as fully used, however many samples came out.
        return pkt->size;
    }

private:
    vorbis_info m_vi{};
    vorbis_comment m_vc{};
    vorbis_dsp_state m_vd{};
    vorbis_block m_vb{};
    bool m_dsp_ready = false;
    bool m_block_ready = false;
    // Place of each Vorbis channel in the output, for up to eight channels.
    int m_out_channel[8] = {};
    // Starts at 3 because the headers in open were packets 0 to 2.
    int64_t m_packetno = 3;
    MxFrame m_frame{};
};

using EncThunks = wr::Thunks<VorbisEncContext, VorbisEncoder>;
using DecThunks = wr::Thunks<VorbisDecContext, VorbisDecoder>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;

// The default of 0 makes setup skip the control call.
const MxOption kOptions[] = {
    opt::real("iblock", "Sets the impulse block bias", static_cast<int>(offsetof(VorbisEncContext, iblock)), 0,
              -15, 0, E | A),
    {},
};

constinit const MxClass kVorbisClass = {
    .class_name = "libvorbis",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

// A default bit rate of 0 makes setup choose variable bit rate at quality 3.0 unless the caller
// asks for something else.
constexpr MxCodecDefault kVorbisDefaults[] = {{"b", "0"}, {nullptr, nullptr}};
constexpr int kSampleFmtsFlt[] = {MX_SAMPLE_FMT_FLT, MX_SAMPLE_FMT_NONE};

} // namespace

// Declares the delay capability because packets can still be pending after the last frame; encode
// hands them out one per null-frame call.
constinit MxCodec kv_libvorbis_encoder = {
    .name = "libvorbis",
    .long_name = "libvorbis",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_VORBIS,
    .capabilities = MX_CODEC_CAP_DELAY,
    .sample_fmts = kSampleFmtsFlt,
    .priv_class = &kVorbisClass,
    .priv_data_size = sizeof(VorbisEncContext),
    .defaults = kVorbisDefaults,
    .init = EncThunks::init,
    .encode2 = EncThunks::encode,
    .close = EncThunks::close,
};

// Lists no sample formats; open sets signed 16-bit itself.
constinit MxCodec kv_libvorbis_decoder = {
    .name = "libvorbis",
    .long_name = "libvorbis",
    .type = MXMEDIA_TYPE_AUDIO,
    .id = MX_CODEC_ID_VORBIS,
    .capabilities = MX_CODEC_CAP_DELAY,
    .priv_data_size = sizeof(VorbisDecContext),
    .init = DecThunks::init,
    .decode = DecThunks::decode,
    .close = DecThunks::close,
};
