// Vorbis streams for the parser tests, made by libvorbis. Apart from
// parser_media.cpp so that its other users need not link libvorbis.

#include <algorithm>
#include <cmath>

extern "C" {
#include <vorbis/vorbisenc.h>
}

#include "parser_media.h"

namespace kvtest {

// Feeds one sine tone per channel (220 Hz, 330 Hz, and so on) to the encoder in blocks of up to
// 1000 samples and collects the laced headers, the packets and their granule positions. If the
// encoder refuses the parameters, the stream comes back empty.
VorbisStream encode_vorbis(int sample_rate, int channels, int samples)
{
    VorbisStream out;
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, channels, sample_rate, 0.3f) != 0) {
        vorbis_info_clear(&vi);
        return out;
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_packet h[3];
    vorbis_analysis_headerout(&vd, &vc, &h[0], &h[1], &h[2]);
    // Xiph lacing: packet count - 1, the sizes of all but the last, the packets.
    out.extradata.push_back(2);
    for (int i = 0; i < 2; i++) {
        // A size is written as as many 255s as fit, then the remainder: 600 gives 255, 255, 90. An
        // exact multiple still needs its closing zero, so 510 gives 255, 255, 0.
        long n = h[i].bytes;
        for (; n >= 255; n -= 255)
            out.extradata.push_back(255);
        out.extradata.push_back(static_cast<uint8_t>(n));
    }
    for (auto &p : h)
        out.extradata.insert(out.extradata.end(), p.packet, p.packet + p.bytes);
    auto drain = [&]() {
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet op;
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                // The packet's memory belongs to the encoder, so the bytes are copied before the
                // next call.
                out.packets.emplace_back(op.packet, op.packet + op.bytes);
                out.granules.push_back(op.granulepos);
            }
        }
    };
    for (int done = 0; done < samples;) {
        const int n = std::min(1000, samples - done);
        float **buf = vorbis_analysis_buffer(&vd, n);
        for (int c = 0; c < channels; c++)
            for (int i = 0; i < n; i++)
                buf[c][i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * (220 + 110 * c) * (done + i) / sample_rate));
        vorbis_analysis_wrote(&vd, n);
        done += n;
        drain();
    }
    // Writing zero samples marks the end of the stream, and the last drain then collects what the
    // encoder still held back.
    vorbis_analysis_wrote(&vd, 0);
    drain();
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

} // namespace kvtest
