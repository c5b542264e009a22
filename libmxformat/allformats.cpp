// Registration of everything the container layer provides, in its fixed
// order.

#include "libmxcodec/codec.h"
#include "libmxformat/format.h"
#include "libmxformat/url_internal.h"

// RIFF family
extern const MxOutputFormat kv_avi_muxer;
extern const MxInputFormat kv_avi_demuxer;
extern const MxOutputFormat kv_mp3_muxer;
extern const MxOutputFormat kv_mov_muxer;
extern const MxOutputFormat kv_mp4_muxer;
extern const MxOutputFormat kv_ipod_muxer;
extern const MxOutputFormat kv_ismv_muxer;
extern const MxOutputFormat kv_psp_muxer;
extern const MxOutputFormat kv_tgp_muxer;
extern const MxOutputFormat kv_tg2_muxer;
extern const MxInputFormat kv_mp3_demuxer;
extern const MxOutputFormat kv_wav_muxer;
extern const MxInputFormat kv_wav_demuxer;
// Image sequences
extern const MxOutputFormat kv_image2_muxer;
extern const MxInputFormat kv_image2_demuxer;
extern const MxOutputFormat kv_image2pipe_muxer;
extern const MxInputFormat kv_image2pipe_demuxer;
// Matroska family
extern const MxOutputFormat kv_matroska_muxer;
extern const MxOutputFormat kv_matroska_audio_muxer;
extern const MxInputFormat kv_matroska_demuxer;
extern const MxOutputFormat kv_webm_muxer;
// Tracker modules
extern const MxInputFormat kv_libmodplug_demuxer;

// MPEG transport stream family
extern const MxOutputFormat kv_adts_muxer;
extern const MxOutputFormat kv_latm_muxer;
extern const MxOutputFormat kv_mpegts_muxer;

namespace kv {
namespace {

// Muxers and demuxers are registered interleaved, in this order; a name
// without a record is not built yet and stays out of the registries until it
// is (then its record goes in its place in kMuxers / kDemuxers below):
//
// muxers:   a64, ac3, adts, adx, aiff, amr, asf, ass, asf_stream, au, avi, avm2,
//   bit, caf, cavsvideo, crc, daud, dirac, dnxhd, dts, dv, eac3, kvm,
//   kvmetadata, filmstrip, flac, flv, framecrc, framemd5, g722, g723_1, gif,
//   gxf, h261, h263, h264, ilbc, image2, image2pipe, ipod, ismv, ivf, jacosub,
//   latm, m4v, md5, matroska (video, "mkv"), matroska (audio, "mka"),
//   microdvd, mjpeg, mlp, mmf, mov, mp2, mp3, mp4, mpeg, vcd, mpeg1video, dvd,
//   svcd, mpeg2video, vob, mpegts, mpjpeg, mxf, mxf_d10, null, nut, ogg, oma,
//   alaw, mulaw, f64be, f64le, f32be, f32le, s32be, s32le, s24be, s24le,
//   s16be, s16le, s8, u32be, u32le, u24be, u24le, u16be, u16le, u8, psp,
//   rawvideo, rm, roq, rso, rtp, rtsp, sap, segment, smjpeg, sox, spdif, srt,
//   swf, 3g2, 3gp, mkvtimestamp_v2, truehd, rcv, voc, wav, webm, wtv,
//   yuv4mpegpipe
//
// demuxers: aac, ac3, act, adf, adx, aea, aiff, amr, anm, apc, ape, asf, ass,
//   au, avi, avs (video), avs (script), bethsoftvid, bfi, bin, bink, bit, bmv,
//   c93, caf, cavsvideo, cdg, cdxl, daud, dfa, dirac, dnxhd, dsicin, dts, dv,
//   dxa, ea, ea_cdata, eac3, kvm, kvmetadata, filmstrip, flac, flic, flv, 4xm,
//   g722, g723_1, g729, gsm, gxf, h261, h263, h264, hls,applehttp, ico,
//   idcin, idf, iff, ilbc, image2, image2pipe, ingenient, ipmovie, iss, iv8,
//   ivf, jacosub, jv, latm, lmlm4, loas, lxf, m4v, matroska,webm, mgsts,
//   microdvd, mjpeg, mlp, mm, mmf, mov,mp4,m4a,3gp,3g2,mj2, mp3, mpc, mpc8,
//   mpeg, mpegts, mpegtsraw, mpegvideo, msnwctcp, mtv, mvi, mxf, mxg, nc, nsv,
//   nut, nuv, ogg, oma, alaw, mulaw, f64be, f64le, f32be, f32le, s32be, s32le,
//   s24be, s24le, s16be, s16le, s8, u32be, u32le, u24be, u24le, u16be, u16le,
//   u8, pmp, pva, qcp, r3d, rawvideo, rl2, rm, roq, rpl, rso, rtp, rtsp, sap,
//   sbg, sdp, film_cpk, shn, siff, smk, smjpeg, smush, sol, sox, spdif, srt,
//   psxstr, swf, thp, tiertexseq, tmv, truehd, tta, txd, tty, vc1, vc1test,
//   vmd, voc, vqf, w64, wav, wc3movie, wsaud, wsvqa, wtv, wv, xa, xbin, xmv,
//   xwma, yop, yuv4mpegpipe, libmodplug
//
// Formats with both a muxer and a demuxer register the muxer first.
const MxOutputFormat *const kMuxers[] = {
    &kv_adts_muxer,
    &kv_avi_muxer,
    &kv_image2_muxer,
    &kv_image2pipe_muxer,
    &kv_ipod_muxer,
    &kv_ismv_muxer,
    &kv_latm_muxer,
    &kv_matroska_muxer,
    &kv_matroska_audio_muxer,
    &kv_mov_muxer,
    &kv_mp3_muxer,
    &kv_mp4_muxer,
    &kv_mpegts_muxer,
    &kv_psp_muxer,
    &kv_tg2_muxer,
    &kv_tgp_muxer,
    &kv_wav_muxer,
    &kv_webm_muxer,
    nullptr,
};

const MxInputFormat *const kDemuxers[] = {
    &kv_avi_demuxer,
    &kv_image2_demuxer,
    &kv_image2pipe_demuxer,
    &kv_matroska_demuxer,
    &kv_mp3_demuxer,
    &kv_wav_demuxer,
    &kv_libmodplug_demuxer,
    nullptr,
};

constinit bool g_registered = false;

} // namespace
} // namespace kv

extern "C" void mx_register_all(void)
{
    if (kv::g_registered)
        return;
    kv::g_registered = true;
    mxcodec_register_all();
    for (const MxOutputFormat *const *f = kv::kMuxers; *f; f++)
        mx_register_output_format(*f);
    for (const MxInputFormat *const *f = kv::kDemuxers; *f; f++)
        mx_register_input_format(*f);
    kv_register_all_protocols();
}
