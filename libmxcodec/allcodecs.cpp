/* The registration order of the codecs, parsers and bitstream filters of the
 * build. Lookups return the first match, so the order is behaviour: a native
 * codec is registered before the library wrapper for the same format, and the
 * wrapper is then reached only by name or when the native one is
 * experimental.
 *
 * The complete order is kept below; each name stands for its encoder (E), its
 * decoder (D) or both (ED, encoder first). A codec of the build takes its
 * place in kCodecs at its position in this order. Only codecs that actually
 * decode or encode are listed in kCodecs.
 *
 * Codecs:
 *   a64multi E, a64multi5 E, aasc D, amv ED, anm D, ansi D, asv1 ED, asv2 ED, aura D, aura2 D,
 *   avrp ED, avs D, avui ED, ayuv ED, bethsoftvid D, bfi D, binkvideo D, bmp ED, bmv_video D,
 *   c93 D, cavs D, cdgraphics D, cdxl D, cinepak D, cljr ED, camstudio D, cyuv D, dfa D, dirac D,
 *   dnxhd ED, dpx ED, dsicinvideo D, dvvideo ED, dxa D, dxtory D, eacmv D, eamad D, eatgq D,
 *   eatgv D, eatqi D, 8bps D, 8svx_exp D, 8svx_fib D, escape124 D, escape130 D, exr D, kvv1 ED,
 *   kvvhuff ED, flashsv ED, flashsv2 ED, flic D, flv ED, 4xm D, fraps D, frwu D, gif ED, h261 ED,
 *   h263 ED, h263i D, h263p E, h264 D, huffyuv ED, idcinvideo D, iff_byterun1 D, iff_ilbm D,
 *   indeo2 D, indeo3 D, indeo4 D, indeo5 D, interplayvideo D, j2k ED, jpegls ED, jv D, kgv1 D,
 *   kmvc D, lagarith D, ljpeg E, loco D, mdec D, mimic D, mjpeg ED, mjpegb D, mmvideo D,
 *   motionpixels D, mpeg1video ED, mpeg2video ED, mpeg4 ED, mpegvideo D, msmpeg4v1 D,
 *   msmpeg4v2 ED, msmpeg4 ED, msrle D, mss1 D, msvideo1 ED, mszh D, mxpeg D, nuv D, pam ED,
 *   pbm ED, pcx ED, pgm ED, pgmyuv ED, pictor D, png ED, ppm ED, prores ED, prores_alder E,
 *   prores_birch E, prores_lgpl D, ptx D, qdraw D, qpeg D, qtrle ED, r10k ED, r210 ED,
 *   rawvideo ED, rl2 D, roqvideo ED, rpza D, rv10 ED, rv20 ED, rv30 D, rv40 D, s302m D, sanm D,
 *   sgi ED, smackvid D, smc D, snow ED, sp5x D, sunrast ED, svq1 ED, svq3 D, targa ED, theora D,
 *   thp D, tiertexseqvideo D, tiff ED, tmv D, truemotion1 D, truemotion2 D, camtasia D, txd D,
 *   ultimotion D, utvideo D, v210 ED, v210x D, v308 ED, v408 ED, v410 ED, vb D, vble D, vc1 D,
 *   vc1image D, vcr1 D, vmdvideo D, vmnc D, vp3 D, vp5 D, vp6 D, vp6a D, vp6f D, vp8 D,
 *   vqavideo D, wmv1 ED, wmv2 ED, wmv3 D, wmv3image D, wnv1 D, xan_wc3 D, xan_wc4 D, xbm ED,
 *   xl D, xwd ED, y41p ED, yop D, yuv4 ED, zerocodec D, zlib ED, zmbv ED, aac ED, aac_latm D,
 *   ac3 ED, ac3_fixed E, alac ED, als D, amrnb D, amrwb D, ape D, atrac1 D, atrac3 D,
 *   binkaudio_dct D, binkaudio_rdft D, bmv_audio D, cook D, dca ED, dsicinaudio D, eac3 ED,
 *   wavesynth D, flac ED, g723_1 ED, g729 D, gsm D, gsm_ms D, iac D, imc D, mace3 D, mace6 D,
 *   mlp D, mp1 D, mp1float D, mp2 ED, mp2float D, mp3 D, mp3float D, mp3adu D, mp3adufloat D,
 *   mp3on4 D, mp3on4float D, mpc7 D, mpc8 D, nellymoser ED, qcelp D, qdm2 D, real_144 ED,
 *   real_288 D, ralf D, shorten D, sipr D, smackaud D, sonic ED, sonicls E, truehd D,
 *   truespeech D, tta D, twinvq D, vmdaudio D, vorbis ED, wavpack D, wmalossless D, wmapro D,
 *   wmav1 ED, wmav2 ED, wmavoice D, ws_snd1 D, pcm_alaw ED, pcm_bluray D, pcm_dvd D,
 *   pcm_f32be ED, pcm_f32le ED, pcm_f64be ED, pcm_f64le ED, pcm_lxf D, pcm_mulaw ED, pcm_s8 ED,
 *   pcm_s8_planar D, pcm_s16be ED, pcm_s16le ED, pcm_s16le_planar D, pcm_s24be ED,
 *   pcm_s24daud ED, pcm_s24le ED, pcm_s32be ED, pcm_s32le ED, pcm_u8 ED, pcm_u16be ED,
 *   pcm_u16le ED, pcm_u24be ED, pcm_u24le ED, pcm_u32be ED, pcm_u32le ED, pcm_zork D,
 *   interplay_dpcm D, roq_dpcm ED, sol_dpcm D, xan_dpcm D, adpcm_4xm D, adpcm_adx ED, adpcm_ct D,
 *   adpcm_ea D, adpcm_ea_maxis_xa D, adpcm_ea_r1 D, adpcm_ea_r2 D, adpcm_ea_r3 D, adpcm_ea_xas D,
 *   g722 ED, g726 ED, adpcm_ima_amv D, adpcm_ima_apc D, adpcm_ima_dk3 D, adpcm_ima_dk4 D,
 *   adpcm_ima_ea_eacs D, adpcm_ima_ea_sead D, adpcm_ima_iss D, adpcm_ima_qt ED,
 *   adpcm_ima_smjpeg D, adpcm_ima_wav ED, adpcm_ima_ws D, adpcm_ms ED, adpcm_sbpro_2 D,
 *   adpcm_sbpro_3 D, adpcm_sbpro_4 D, adpcm_swf ED, adpcm_thp D, adpcm_xa D, adpcm_yamaha ED,
 *   vima D, ass ED, dvbsub ED, dvdsub ED, jacosub D, microdvd D, pgssub D, srt ED, xsub ED,
 *   libgsm ED, libgsm_ms ED, libopencore_amrnb ED, libopencore_amrwb D, libopenjpeg ED,
 *   libspeex ED, libtheora E, libvo_aacenc E, libvo_amrwbenc E, libvorbis ED, libvpx ED,
 *   libx264 E, libx264rgb E, libxvid E, bintext D, xbin D, idf D
 *
 * Parsers, each with the identifiers it serves:
 *   aac
 *   aac_latm
 *   ac3, eac3
 *   adpcm_adx
 *   cavs
 *   cook
 *   dts
 *   dirac
 *   dnxhd
 *   dvb_subtitle
 *   dvd_subtitle
 *   flac
 *   gsm, gsm_ms
 *   h261
 *   h263
 *   h264
 *   mjpeg
 *   mlp, truehd
 *   mpeg4
 *   mp1, mp2, mp3
 *   mpeg1video, mpeg2video
 *   png
 *   pgm, pgmyuv, ppm, pbm, pam
 *   rv30
 *   rv40
 *   vc1
 *   vorbis
 *   theora, vp3, vp6, vp6f, vp6a
 *   vp8
 *
 * Bitstream filters:
 * aac_adtstoasc, chomp, dump_extra, h264_mp4toannexb, imxdump, mjpeg2jpeg, mjpegadump, mp3comp,
 * mp3decomp, mov2textsub, noise, remove_extra
 */
#include <array>

#include "libmxcodec/bsf.h"
#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"

// Parsers and bitstream filters of the build.
extern const MxCodecParser kv_aac_parser, kv_aac_latm_parser, kv_ac3_parser, kv_adx_parser, kv_cavsvideo_parser,
    kv_cook_parser, kv_dca_parser, kv_dirac_parser, kv_dnxhd_parser, kv_dvbsub_parser, kv_dvdsub_parser,
    kv_flac_parser, kv_gsm_parser, kv_h261_parser, kv_h263_parser, kv_h264_parser, kv_mjpeg_parser, kv_mlp_parser,
    kv_mpeg4video_parser, kv_mpegaudio_parser, kv_mpegvideo_parser, kv_png_parser, kv_pnm_parser, kv_rv30_parser,
    kv_rv40_parser, kv_vc1_parser, kv_vorbis_parser, kv_vp3_parser, kv_vp8_parser;
extern const MxBitStreamFilter kv_aac_adtstoasc_bsf, kv_chomp_bsf, kv_dump_extradata_bsf, kv_h264_mp4toannexb_bsf,
    kv_imx_dump_header_bsf, kv_mjpeg2jpeg_bsf, kv_mjpega_dump_header_bsf, kv_mp3_header_compress_bsf,
    kv_mp3_header_decompress_bsf, kv_mov2textsub_bsf, kv_noise_bsf, kv_remove_extradata_bsf;

// PCM and raw video codecs
extern MxCodec kv_rawvideo_encoder, kv_rawvideo_decoder, kv_s302m_decoder;
extern MxCodec kv_pcm_alaw_encoder, kv_pcm_alaw_decoder, kv_pcm_bluray_decoder, kv_pcm_dvd_decoder,
    kv_pcm_f32be_encoder, kv_pcm_f32be_decoder, kv_pcm_f32le_encoder, kv_pcm_f32le_decoder,
    kv_pcm_f64be_encoder, kv_pcm_f64be_decoder, kv_pcm_f64le_encoder, kv_pcm_f64le_decoder,
    kv_pcm_lxf_decoder, kv_pcm_mulaw_encoder, kv_pcm_mulaw_decoder, kv_pcm_s8_encoder, kv_pcm_s8_decoder,
    kv_pcm_s8_planar_decoder, kv_pcm_s16be_encoder, kv_pcm_s16be_decoder, kv_pcm_s16le_encoder,
    kv_pcm_s16le_decoder, kv_pcm_s16le_planar_decoder, kv_pcm_s24be_encoder, kv_pcm_s24be_decoder,
    kv_pcm_s24daud_encoder, kv_pcm_s24daud_decoder, kv_pcm_s24le_encoder, kv_pcm_s24le_decoder,
    kv_pcm_s32be_encoder, kv_pcm_s32be_decoder, kv_pcm_s32le_encoder, kv_pcm_s32le_decoder, kv_pcm_u8_encoder,
    kv_pcm_u8_decoder, kv_pcm_u16be_encoder, kv_pcm_u16be_decoder, kv_pcm_u16le_encoder, kv_pcm_u16le_decoder,
    kv_pcm_u24be_encoder, kv_pcm_u24be_decoder, kv_pcm_u24le_encoder, kv_pcm_u24le_decoder,
    kv_pcm_u32be_encoder, kv_pcm_u32be_decoder, kv_pcm_u32le_encoder, kv_pcm_u32le_decoder,
    kv_pcm_zork_decoder;

// Wrappers of outside codec libraries
extern MxCodec kv_libgsm_encoder, kv_libgsm_decoder, kv_libgsm_ms_encoder, kv_libgsm_ms_decoder,
    kv_libopencore_amrnb_encoder, kv_libopencore_amrnb_decoder, kv_libopencore_amrwb_decoder;
extern MxCodec kv_libopenjpeg_encoder, kv_libopenjpeg_decoder;
extern MxCodec kv_libspeex_encoder, kv_libspeex_decoder;
extern MxCodec kv_libtheora_encoder;
extern MxCodec kv_libvo_aacenc_encoder, kv_libvo_amrwbenc_encoder;
extern MxCodec kv_libvorbis_encoder, kv_libvorbis_decoder;
extern MxCodec kv_libvpx_encoder, kv_libvpx_decoder;
extern MxCodec kv_libx264_encoder, kv_libx264rgb_encoder;
extern MxCodec kv_libxvid_encoder;

namespace {

// Codec records of the build, in the order above.
constinit const auto kCodecs = std::to_array<MxCodec *>({
    // PCM and raw video codecs: video
    &kv_rawvideo_encoder, &kv_rawvideo_decoder, &kv_s302m_decoder,
    // PCM and raw video codecs: PCM
    &kv_pcm_alaw_encoder, &kv_pcm_alaw_decoder, &kv_pcm_bluray_decoder, &kv_pcm_dvd_decoder,
    &kv_pcm_f32be_encoder, &kv_pcm_f32be_decoder, &kv_pcm_f32le_encoder, &kv_pcm_f32le_decoder,
    &kv_pcm_f64be_encoder, &kv_pcm_f64be_decoder, &kv_pcm_f64le_encoder, &kv_pcm_f64le_decoder,
    &kv_pcm_lxf_decoder, &kv_pcm_mulaw_encoder, &kv_pcm_mulaw_decoder, &kv_pcm_s8_encoder, &kv_pcm_s8_decoder,
    &kv_pcm_s8_planar_decoder, &kv_pcm_s16be_encoder, &kv_pcm_s16be_decoder, &kv_pcm_s16le_encoder,
    &kv_pcm_s16le_decoder, &kv_pcm_s16le_planar_decoder, &kv_pcm_s24be_encoder, &kv_pcm_s24be_decoder,
    &kv_pcm_s24daud_encoder, &kv_pcm_s24daud_decoder, &kv_pcm_s24le_encoder, &kv_pcm_s24le_decoder,
    &kv_pcm_s32be_encoder, &kv_pcm_s32be_decoder, &kv_pcm_s32le_encoder, &kv_pcm_s32le_decoder,
    &kv_pcm_u8_encoder, &kv_pcm_u8_decoder, &kv_pcm_u16be_encoder, &kv_pcm_u16be_decoder,
    &kv_pcm_u16le_encoder, &kv_pcm_u16le_decoder, &kv_pcm_u24be_encoder, &kv_pcm_u24be_decoder,
    &kv_pcm_u24le_encoder, &kv_pcm_u24le_decoder, &kv_pcm_u32be_encoder, &kv_pcm_u32be_decoder,
    &kv_pcm_u32le_encoder, &kv_pcm_u32le_decoder, &kv_pcm_zork_decoder,
    // Wrappers of outside codec libraries
    &kv_libgsm_encoder, &kv_libgsm_decoder, &kv_libgsm_ms_encoder, &kv_libgsm_ms_decoder,
    &kv_libopencore_amrnb_encoder, &kv_libopencore_amrnb_decoder, &kv_libopencore_amrwb_decoder,
    &kv_libopenjpeg_encoder, &kv_libopenjpeg_decoder,
    &kv_libspeex_encoder, &kv_libspeex_decoder,
    &kv_libtheora_encoder,
    &kv_libvo_aacenc_encoder, &kv_libvo_amrwbenc_encoder,
    &kv_libvorbis_encoder, &kv_libvorbis_decoder,
    &kv_libvpx_encoder, &kv_libvpx_decoder,
    &kv_libx264_encoder, &kv_libx264rgb_encoder,
    &kv_libxvid_encoder,
});

// Parsers of the build, in the order above.
constinit const std::array<const MxCodecParser *, 29> kParsers = {
    &kv_aac_parser,        &kv_aac_latm_parser,  &kv_ac3_parser,    &kv_adx_parser,        &kv_cavsvideo_parser,
    &kv_cook_parser,       &kv_dca_parser,       &kv_dirac_parser,  &kv_dnxhd_parser,      &kv_dvbsub_parser,
    &kv_dvdsub_parser,     &kv_flac_parser,      &kv_gsm_parser,    &kv_h261_parser,       &kv_h263_parser,
    &kv_h264_parser,       &kv_mjpeg_parser,     &kv_mlp_parser,    &kv_mpeg4video_parser, &kv_mpegaudio_parser,
    &kv_mpegvideo_parser,  &kv_png_parser,       &kv_pnm_parser,    &kv_rv30_parser,       &kv_rv40_parser,
    &kv_vc1_parser,        &kv_vorbis_parser,    &kv_vp3_parser,    &kv_vp8_parser,
};

// Bitstream filters of the build, in the order above.
constinit const std::array<const MxBitStreamFilter *, 12> kBitStreamFilters = {
    &kv_aac_adtstoasc_bsf,       &kv_chomp_bsf,          &kv_dump_extradata_bsf,      &kv_h264_mp4toannexb_bsf,
    &kv_imx_dump_header_bsf,     &kv_mjpeg2jpeg_bsf,     &kv_mjpega_dump_header_bsf,  &kv_mp3_header_compress_bsf,
    &kv_mp3_header_decompress_bsf, &kv_mov2textsub_bsf,  &kv_noise_bsf,               &kv_remove_extradata_bsf,
};

bool g_registered = false;

} // namespace

extern "C" void mxcodec_register_all(void)
{
    if (g_registered)
        return;
    g_registered = true;
    for (MxCodec *codec : kCodecs)
        mxcodec_register(codec);
    // Parsers and bitstream filters come after the codecs, in the orders above.
    for (const MxCodecParser *parser : kParsers)
        mx_register_codec_parser(parser);
    for (const MxBitStreamFilter *bsf : kBitStreamFilters)
        mx_register_bitstream_filter(bsf);
}
