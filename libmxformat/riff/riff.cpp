// The RIFF codec tag tables, the INFO key tables and the parsers of the
// WAVEFORMATEX, BITMAPINFOHEADER and INFO records.

#include <algorithm>
#include <climits>
#include <cstring>

#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

// Translates between codec ids and RIFF tags, and decodes the binary stream-format and INFO
// records that carry such tags. The tables are constant and searched from the top, so the order of
// rows that share a tag or an id decides the result. Parsing an audio header fills the codec
// context first, then resolves its tag with the sample width, going through the sub-format GUID
// when the header is extensible. The INFO parser keeps no state between calls and hands each value
// to a callback. Nothing here writes shared data; results go to the caller's context, output
// pointers or callback.
constexpr unsigned int tag4(const char (&s)[5])
{
    return kv::riff::fourcc(std::string_view(s, 4));
}

} // namespace

extern "C" {

// Row order is behaviour. A tag listed under two ids resolves to the upper row: "H263" gives
// MX_CODEC_ID_H263 and not H263P, "mpg2" gives MPEG1VIDEO, "LJPG" gives MJPEG. In the other
// direction the first row of an id supplies its tag, so H264 yields "H264" and not "avc1". Add
// alternative spellings below the preferred one, and keep the MX_CODEC_ID_NONE row last, because
// the lookups stop only there.
extern constinit const MxCodecTag kv_codec_bmp_tags[] = {
    {MX_CODEC_ID_H264, tag4("H264")},
    {MX_CODEC_ID_H264, tag4("h264")},
    {MX_CODEC_ID_H264, tag4("X264")},
    {MX_CODEC_ID_H264, tag4("x264")},
    {MX_CODEC_ID_H264, tag4("avc1")},
    {MX_CODEC_ID_H264, tag4("DAVC")},
    {MX_CODEC_ID_H264, tag4("VSSH")},
    {MX_CODEC_ID_H264, tag4("Q264")},
    {MX_CODEC_ID_H263, tag4("H263")},
    {MX_CODEC_ID_H263, tag4("X263")},
    {MX_CODEC_ID_H263, tag4("T263")},
    {MX_CODEC_ID_H263, tag4("L263")},
    {MX_CODEC_ID_H263, tag4("VX1K")},
    {MX_CODEC_ID_H263, tag4("ZyGo")},
    {MX_CODEC_ID_H263, tag4("M263")},
    {MX_CODEC_ID_H263P, tag4("H263")},
    {MX_CODEC_ID_H263P, tag4("U263")},
    {MX_CODEC_ID_H263P, tag4("viv1")},
    {MX_CODEC_ID_H263I, tag4("I263")},
    {MX_CODEC_ID_H261, tag4("H261")},
    {MX_CODEC_ID_MPEG4, tag4("KMP4")},
    {MX_CODEC_ID_MPEG4, tag4("DIVX")},
    {MX_CODEC_ID_MPEG4, tag4("DX50")},
    {MX_CODEC_ID_MPEG4, tag4("XVID")},
    {MX_CODEC_ID_MPEG4, tag4("MP4S")},
    {MX_CODEC_ID_MPEG4, tag4("M4S2")},
    {MX_CODEC_ID_MPEG4, 0x4},
    {MX_CODEC_ID_MPEG4, tag4("DIV1")},
    {MX_CODEC_ID_MPEG4, tag4("BLZ0")},
    {MX_CODEC_ID_MPEG4, tag4("mp4v")},
    {MX_CODEC_ID_MPEG4, tag4("UMP4")},
    {MX_CODEC_ID_MPEG4, tag4("WV1F")},
    {MX_CODEC_ID_MPEG4, tag4("SEDG")},
    {MX_CODEC_ID_MPEG4, tag4("RMP4")},
    {MX_CODEC_ID_MPEG4, tag4("3IV2")},
    {MX_CODEC_ID_MPEG4, tag4("WAWV")},
    {MX_CODEC_ID_MPEG4, tag4("KVDS")},
    {MX_CODEC_ID_MPEG4, tag4("KVFW")},
    {MX_CODEC_ID_MPEG4, tag4("DCOD")},
    {MX_CODEC_ID_MPEG4, tag4("MVXM")},
    {MX_CODEC_ID_MPEG4, tag4("PM4V")},
    {MX_CODEC_ID_MPEG4, tag4("SMP4")},
    {MX_CODEC_ID_MPEG4, tag4("DXGM")},
    {MX_CODEC_ID_MPEG4, tag4("VIDM")},
    {MX_CODEC_ID_MPEG4, tag4("M4T3")},
    {MX_CODEC_ID_MPEG4, tag4("GEOX")},
    {MX_CODEC_ID_MPEG4, tag4("HDX4")},
    {MX_CODEC_ID_MPEG4, tag4("DMK2")},
    {MX_CODEC_ID_MPEG4, tag4("DIGI")},
    {MX_CODEC_ID_MPEG4, tag4("INMC")},
    {MX_CODEC_ID_MPEG4, tag4("EPHV")},
    {MX_CODEC_ID_MPEG4, tag4("EM4A")},
    {MX_CODEC_ID_MPEG4, tag4("M4CC")},
    {MX_CODEC_ID_MPEG4, tag4("SN40")},
    {MX_CODEC_ID_MPEG4, tag4("VSPX")},
    {MX_CODEC_ID_MPEG4, tag4("ULDX")},
    {MX_CODEC_ID_MPEG4, tag4("GEOV")},
    {MX_CODEC_ID_MPEG4, tag4("SIPP")},
    {MX_CODEC_ID_MPEG4, tag4("XVIX")},
    {MX_CODEC_ID_MPEG4, tag4("DreX")},
    {MX_CODEC_ID_MPEG4, tag4("QMP4")},
    {MX_CODEC_ID_MPEG4, 0x10000004},
    {MX_CODEC_ID_MSMPEG4, tag4("MP43")},
    {MX_CODEC_ID_MSMPEG4, tag4("DIV3")},
    {MX_CODEC_ID_MSMPEG4, tag4("MPG3")},
    {MX_CODEC_ID_MSMPEG4, tag4("DIV5")},
    {MX_CODEC_ID_MSMPEG4, tag4("DIV6")},
    {MX_CODEC_ID_MSMPEG4, tag4("DIV4")},
    {MX_CODEC_ID_MSMPEG4, tag4("DVX3")},
    {MX_CODEC_ID_MSMPEG4, tag4("AP41")},
    {MX_CODEC_ID_MSMPEG4, tag4("COL1")},
    {MX_CODEC_ID_MSMPEG4, tag4("COL0")},
    {MX_CODEC_ID_MSMPEG4V2, tag4("MP42")},
    {MX_CODEC_ID_MSMPEG4V2, tag4("DIV2")},
    {MX_CODEC_ID_MSMPEG4V1, tag4("MPG4")},
    {MX_CODEC_ID_MSMPEG4V1, tag4("MP41")},
    {MX_CODEC_ID_WMV1, tag4("WMV1")},
    {MX_CODEC_ID_WMV2, tag4("WMV2")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvsd")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvhd")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvh1")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvsl")},
    {MX_CODEC_ID_DVVIDEO, tag4("dv25")},
    {MX_CODEC_ID_DVVIDEO, tag4("dv50")},
    {MX_CODEC_ID_DVVIDEO, tag4("cdvc")},
    {MX_CODEC_ID_DVVIDEO, tag4("CDVH")},
    {MX_CODEC_ID_DVVIDEO, tag4("CDV5")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvc ")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvcs")},
    {MX_CODEC_ID_DVVIDEO, tag4("dvh1")},
    {MX_CODEC_ID_DVVIDEO, tag4("SL25")},
    {MX_CODEC_ID_DVVIDEO, tag4("SLDV")},
    {MX_CODEC_ID_MPEG1VIDEO, tag4("mpg1")},
    {MX_CODEC_ID_MPEG1VIDEO, tag4("mpg2")},
    {MX_CODEC_ID_MPEG1VIDEO, tag4("PIM1")},
    {MX_CODEC_ID_MPEG1VIDEO, tag4("VCR2")},
    {MX_CODEC_ID_MPEG1VIDEO, 0x10000001},
    {MX_CODEC_ID_MPEG1VIDEO, tag4("BW10")},
    {MX_CODEC_ID_MPEG1VIDEO, tag4("XMPG")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("mpg2")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("MPEG")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("PIM2")},
    {MX_CODEC_ID_MPEG2VIDEO, 0x10000002},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("DVR ")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("MMES")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("LMP2")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("slif")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("EM2V")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("M701")},
    {MX_CODEC_ID_MPEG2VIDEO, tag4("mpgv")},
    {MX_CODEC_ID_MJPEG, tag4("MJPG")},
    {MX_CODEC_ID_MJPEG, tag4("LJPG")},
    {MX_CODEC_ID_MJPEG, tag4("dmb1")},
    {MX_CODEC_ID_MJPEG, tag4("mjpa")},
    {MX_CODEC_ID_MJPEG, tag4("JPGL")},
    {MX_CODEC_ID_MJPEG, tag4("MJLS")},
    {MX_CODEC_ID_MJPEG, tag4("jpeg")},
    {MX_CODEC_ID_MJPEG, tag4("IJPG")},
    {MX_CODEC_ID_MJPEG, tag4("AVRn")},
    {MX_CODEC_ID_MJPEG, tag4("ACDV")},
    {MX_CODEC_ID_MJPEG, tag4("QIVG")},
    {MX_CODEC_ID_MJPEG, tag4("SLMJ")},
    {MX_CODEC_ID_MJPEG, tag4("CJPG")},
    {MX_CODEC_ID_MJPEG, tag4("IJLV")},
    {MX_CODEC_ID_MJPEG, tag4("MVJP")},
    {MX_CODEC_ID_MJPEG, tag4("AVI1")},
    {MX_CODEC_ID_MJPEG, tag4("AVI2")},
    {MX_CODEC_ID_MJPEG, tag4("MTSJ")},
    {MX_CODEC_ID_MJPEG, tag4("ZJPG")},
    {MX_CODEC_ID_MJPEG, tag4("MMJP")},
    {MX_CODEC_ID_LJPEG, tag4("LJPG")},
    {MX_CODEC_ID_JPEGLS, tag4("MJLS")},
    {MX_CODEC_ID_JPEGLS, tag4("MJPG")},
    {MX_CODEC_ID_HUFFYUV, tag4("HFYU")},
    {MX_CODEC_ID_KVVHUFF, tag4("KVVH")},
    {MX_CODEC_ID_CYUV, tag4("CYUV")},
    {MX_CODEC_ID_RAWVIDEO, 0x0},
    {MX_CODEC_ID_RAWVIDEO, 0x3},
    {MX_CODEC_ID_RAWVIDEO, tag4("I420")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YUY2")},
    {MX_CODEC_ID_RAWVIDEO, tag4("Y422")},
    {MX_CODEC_ID_RAWVIDEO, tag4("V422")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YUNV")},
    {MX_CODEC_ID_RAWVIDEO, tag4("UYNV")},
    {MX_CODEC_ID_RAWVIDEO, tag4("UYNY")},
    {MX_CODEC_ID_RAWVIDEO, tag4("uyv1")},
    {MX_CODEC_ID_RAWVIDEO, tag4("2Vu1")},
    {MX_CODEC_ID_RAWVIDEO, tag4("2vuy")},
    {MX_CODEC_ID_RAWVIDEO, tag4("yuvs")},
    {MX_CODEC_ID_RAWVIDEO, tag4("yuv2")},
    {MX_CODEC_ID_RAWVIDEO, tag4("P422")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YV12")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YV16")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YV24")},
    {MX_CODEC_ID_RAWVIDEO, tag4("UYVY")},
    {MX_CODEC_ID_RAWVIDEO, tag4("VYUY")},
    {MX_CODEC_ID_RAWVIDEO, tag4("IYUV")},
    {MX_CODEC_ID_RAWVIDEO, tag4("Y800")},
    {MX_CODEC_ID_RAWVIDEO, tag4("Y8  ")},
    {MX_CODEC_ID_RAWVIDEO, tag4("HDYC")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YVU9")},
    {MX_CODEC_ID_RAWVIDEO, tag4("VDTZ")},
    {MX_CODEC_ID_RAWVIDEO, tag4("Y411")},
    {MX_CODEC_ID_RAWVIDEO, tag4("NV12")},
    {MX_CODEC_ID_RAWVIDEO, tag4("NV21")},
    {MX_CODEC_ID_RAWVIDEO, tag4("Y41B")},
    {MX_CODEC_ID_RAWVIDEO, tag4("Y42B")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YUV9")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YVU9")},
    {MX_CODEC_ID_RAWVIDEO, tag4("auv2")},
    {MX_CODEC_ID_RAWVIDEO, tag4("YVYU")},
    {MX_CODEC_ID_FRWU, tag4("FRWU")},
    {MX_CODEC_ID_R10K, tag4("R10k")},
    {MX_CODEC_ID_R210, tag4("r210")},
    {MX_CODEC_ID_V210, tag4("v210")},
    {MX_CODEC_ID_V308, tag4("v308")},
    {MX_CODEC_ID_V408, tag4("v408")},
    {MX_CODEC_ID_AYUV, tag4("AYUV")},
    {MX_CODEC_ID_V410, tag4("v410")},
    {MX_CODEC_ID_YUV4, tag4("yuv4")},
    {MX_CODEC_ID_INDEO3, tag4("IV31")},
    {MX_CODEC_ID_INDEO3, tag4("IV32")},
    {MX_CODEC_ID_INDEO4, tag4("IV41")},
    {MX_CODEC_ID_INDEO5, tag4("IV50")},
    {MX_CODEC_ID_VP3, tag4("VP31")},
    {MX_CODEC_ID_VP3, tag4("VP30")},
    {MX_CODEC_ID_VP5, tag4("VP50")},
    {MX_CODEC_ID_VP6, tag4("VP60")},
    {MX_CODEC_ID_VP6, tag4("VP61")},
    {MX_CODEC_ID_VP6, tag4("VP62")},
    {MX_CODEC_ID_VP6F, tag4("VP6F")},
    {MX_CODEC_ID_VP6F, tag4("FLV4")},
    {MX_CODEC_ID_VP8, tag4("VP80")},
    {MX_CODEC_ID_ASV1, tag4("ASV1")},
    {MX_CODEC_ID_ASV2, tag4("ASV2")},
    {MX_CODEC_ID_VCR1, tag4("VCR1")},
    {MX_CODEC_ID_KVV1, tag4("KVV1")},
    {MX_CODEC_ID_XAN_WC4, tag4("Xxan")},
    {MX_CODEC_ID_MIMIC, tag4("LM20")},
    {MX_CODEC_ID_MSRLE, tag4("mrle")},
    {MX_CODEC_ID_MSRLE, 0x1},
    {MX_CODEC_ID_MSRLE, 0x2},
    {MX_CODEC_ID_MSVIDEO1, tag4("MSVC")},
    {MX_CODEC_ID_MSVIDEO1, tag4("msvc")},
    {MX_CODEC_ID_MSVIDEO1, tag4("CRAM")},
    {MX_CODEC_ID_MSVIDEO1, tag4("cram")},
    {MX_CODEC_ID_MSVIDEO1, tag4("WHAM")},
    {MX_CODEC_ID_MSVIDEO1, tag4("wham")},
    {MX_CODEC_ID_CINEPAK, tag4("cvid")},
    {MX_CODEC_ID_TRUEMOTION1, tag4("DUCK")},
    {MX_CODEC_ID_TRUEMOTION1, tag4("PVEZ")},
    {MX_CODEC_ID_MSZH, tag4("MSZH")},
    {MX_CODEC_ID_ZLIB, tag4("ZLIB")},
    {MX_CODEC_ID_SNOW, tag4("SNOW")},
    {MX_CODEC_ID_4XM, tag4("4XMV")},
    {MX_CODEC_ID_FLV1, tag4("FLV1")},
    {MX_CODEC_ID_FLV1, tag4("S263")},
    {MX_CODEC_ID_FLASHSV, tag4("FSV1")},
    {MX_CODEC_ID_SVQ1, tag4("svq1")},
    {MX_CODEC_ID_CAMTASIA, tag4("tscc")},
    {MX_CODEC_ID_ULTIMOTION, tag4("ULTI")},
    {MX_CODEC_ID_VIXL, tag4("VIXL")},
    {MX_CODEC_ID_QPEG, tag4("QPEG")},
    {MX_CODEC_ID_QPEG, tag4("Q1.0")},
    {MX_CODEC_ID_QPEG, tag4("Q1.1")},
    {MX_CODEC_ID_WMV3, tag4("WMV3")},
    {MX_CODEC_ID_WMV3IMAGE, tag4("WMVP")},
    {MX_CODEC_ID_VC1, tag4("WVC1")},
    {MX_CODEC_ID_VC1, tag4("WMVA")},
    {MX_CODEC_ID_VC1IMAGE, tag4("WVP2")},
    {MX_CODEC_ID_LOCO, tag4("LOCO")},
    {MX_CODEC_ID_WNV1, tag4("WNV1")},
    {MX_CODEC_ID_AASC, tag4("AAS4")},
    {MX_CODEC_ID_AASC, tag4("AASC")},
    {MX_CODEC_ID_INDEO2, tag4("RT21")},
    {MX_CODEC_ID_FRAPS, tag4("FPS1")},
    {MX_CODEC_ID_THEORA, tag4("theo")},
    {MX_CODEC_ID_TRUEMOTION2, tag4("TM20")},
    {MX_CODEC_ID_CAMSTUDIO, tag4("CSCD")},
    {MX_CODEC_ID_ZMBV, tag4("ZMBV")},
    {MX_CODEC_ID_KMVC, tag4("KMVC")},
    {MX_CODEC_ID_CAVS, tag4("CAVS")},
    {MX_CODEC_ID_J2K, tag4("mjp2")},
    {MX_CODEC_ID_J2K, tag4("MJ2C")},
    {MX_CODEC_ID_J2K, tag4("LJ2C")},
    {MX_CODEC_ID_J2K, tag4("LJ2K")},
    {MX_CODEC_ID_J2K, tag4("IPJ2")},
    {MX_CODEC_ID_VMNC, tag4("VMnc")},
    {MX_CODEC_ID_TARGA, tag4("tga ")},
    {MX_CODEC_ID_PNG, tag4("MPNG")},
    {MX_CODEC_ID_PNG, tag4("PNG1")},
    {MX_CODEC_ID_CLJR, tag4("CLJR")},
    {MX_CODEC_ID_DIRAC, tag4("drac")},
    {MX_CODEC_ID_RPZA, tag4("azpr")},
    {MX_CODEC_ID_RPZA, tag4("RPZA")},
    {MX_CODEC_ID_RPZA, tag4("rpza")},
    {MX_CODEC_ID_SP5X, tag4("SP54")},
    {MX_CODEC_ID_AURA, tag4("AURA")},
    {MX_CODEC_ID_AURA2, tag4("AUR2")},
    {MX_CODEC_ID_DPX, tag4("dpx ")},
    {MX_CODEC_ID_KGV1, tag4("KGV1")},
    {MX_CODEC_ID_LAGARITH, tag4("LAGS")},
    {MX_CODEC_ID_G2M, tag4("G2M2")},
    {MX_CODEC_ID_G2M, tag4("G2M3")},
    {MX_CODEC_ID_G2M, tag4("G2M4")},
    {MX_CODEC_ID_AMV, tag4("AMVF")},
    {MX_CODEC_ID_UTVIDEO, tag4("ULRA")},
    {MX_CODEC_ID_UTVIDEO, tag4("ULRG")},
    {MX_CODEC_ID_UTVIDEO, tag4("ULY0")},
    {MX_CODEC_ID_UTVIDEO, tag4("ULY2")},
    {MX_CODEC_ID_VBLE, tag4("VBLE")},
    {MX_CODEC_ID_ESCAPE130, tag4("E130")},
    {MX_CODEC_ID_DXTORY, tag4("xtor")},
    {MX_CODEC_ID_ZEROCODEC, tag4("ZECO")},
    {MX_CODEC_ID_Y41P, tag4("Y41P")},
    {MX_CODEC_ID_FLIC, tag4("AFLC")},
    {MX_CODEC_ID_EXR, tag4("exr ")},
    {MX_CODEC_ID_MSS1, tag4("MSS1")},
    {MX_CODEC_ID_NONE, 0},
};

// Several ids share one tag, and kv_wav_codec_get_id relies on which comes first: PCM_S16LE for
// 0x1, PCM_F32LE for 0x3 and ADPCM_IMA_WAV for 0x11. Moving PCM_U8 above PCM_S16LE would break the
// width selection there. The later rows with the same tag still matter for the reverse lookup,
// where PCM_S24LE must find 0x1.
extern constinit const MxCodecTag kv_codec_wav_tags[] = {
    {MX_CODEC_ID_PCM_S16LE, 0x1},
    {MX_CODEC_ID_PCM_U8, 0x1},
    {MX_CODEC_ID_PCM_S24LE, 0x1},
    {MX_CODEC_ID_PCM_S32LE, 0x1},
    {MX_CODEC_ID_ADPCM_MS, 0x2},
    {MX_CODEC_ID_PCM_F32LE, 0x3},
    {MX_CODEC_ID_PCM_F64LE, 0x3},
    {MX_CODEC_ID_PCM_ALAW, 0x6},
    {MX_CODEC_ID_PCM_MULAW, 0x7},
    {MX_CODEC_ID_WMAVOICE, 0xA},
    {MX_CODEC_ID_ADPCM_IMA_WAV, 0x11},
    {MX_CODEC_ID_PCM_ZORK, 0x11},
    {MX_CODEC_ID_ADPCM_YAMAHA, 0x20},
    {MX_CODEC_ID_TRUESPEECH, 0x22},
    {MX_CODEC_ID_GSM_MS, 0x31},
    {MX_CODEC_ID_AMR_NB, 0x38},
    {MX_CODEC_ID_G726, 0x45},
    {MX_CODEC_ID_MP2, 0x50},
    {MX_CODEC_ID_MP3, 0x55},
    {MX_CODEC_ID_AMR_NB, 0x57},
    {MX_CODEC_ID_AMR_WB, 0x58},
    {MX_CODEC_ID_ADPCM_IMA_DK4, 0x61},
    {MX_CODEC_ID_ADPCM_IMA_DK3, 0x62},
    {MX_CODEC_ID_ADPCM_IMA_WAV, 0x69},
    {MX_CODEC_ID_VOXWARE, 0x75},
    {MX_CODEC_ID_AAC, 0xFF},
    {MX_CODEC_ID_SIPR, 0x130},
    {MX_CODEC_ID_WMAV1, 0x160},
    {MX_CODEC_ID_WMAV2, 0x161},
    {MX_CODEC_ID_WMAPRO, 0x162},
    {MX_CODEC_ID_WMALOSSLESS, 0x163},
    {MX_CODEC_ID_ADPCM_CT, 0x200},
    {MX_CODEC_ID_ATRAC3, 0x270},
    {MX_CODEC_ID_G722, 0x28F},
    {MX_CODEC_ID_IMC, 0x401},
    {MX_CODEC_ID_IAC, 0x402},
    {MX_CODEC_ID_GSM_MS, 0x1500},
    {MX_CODEC_ID_TRUESPEECH, 0x1501},
    {MX_CODEC_ID_AAC, 0x1600},
    {MX_CODEC_ID_AAC_LATM, 0x1602},
    {MX_CODEC_ID_AC3, 0x2000},
    {MX_CODEC_ID_DTS, 0x2001},
    {MX_CODEC_ID_SONIC, 0x2048},
    {MX_CODEC_ID_SONICLS, 0x2048},
    {MX_CODEC_ID_PCM_MULAW, 0x6C75},
    {MX_CODEC_ID_AAC, 0x706D},
    {MX_CODEC_ID_AAC, 0x4143},
    {MX_CODEC_ID_SPEEX, 0xA109},
    {MX_CODEC_ID_FLAC, 0xF1AC},
    {MX_CODEC_ID_ADPCM_SWF, 0x5346},
    {MX_CODEC_ID_VORBIS, 0x566F},
    {MX_CODEC_ID_PCM_S16LE, 0x41574152},
    {MX_CODEC_ID_MP3, 0x454D414C},
    {MX_CODEC_ID_MP3, 0x2033504D},
    {MX_CODEC_ID_NONE, 0},
};

// Pairs an INFO chunk key with a generic metadata name. The pair of null pointers ends the list,
// so a loop has to test the key for null before comparing it.
extern constinit const KvRiffInfoKey kv_riff_info_conv[] = {
    {"IART", "artist"}, {"ICMT", "comment"}, {"ICOP", "copyright"}, {"ICRD", "date"},
    {"IGNR", "genre"},  {"ILNG", "language"}, {"INAM", "title"},    {"IPRD", "album"},
    {"IPRT", "track"},  {"ISFT", "encoder"}, {"ISMP", "timecode"}, {"ITCH", "encoded_by"},
    {nullptr, nullptr},
};

// Each row holds four characters plus the terminating zero, hence the width of 5. The keys are in
// alphabetical order, and every key of kv_riff_info_conv appears here too.
extern constinit const char kv_riff_tags[][5] = {
    "IARL", "IART", "ICMS", "ICMT", "ICOP", "ICRD", "ICRP", "IDIM", "IDPI", "IENG", "IGNR", "IKEY", "ILGT", "ILNG",
    "IMED", "INAM", "IPLT", "IPRD", "IPRT", "ISBJ", "ISFT", "ISHP", "ISMP", "ISRC", "ISRF", "ITCH", "",
};

// Finds the id for a tag in two passes, exact match first and case-folded second, so an exact row
// low in the table wins over a folded match higher up. The table must be non-null and end with
// MX_CODEC_ID_NONE.
enum MxCodecID kv_codec_get_id(const MxCodecTag *tags, unsigned int tag)
{
    // The loop ends on the id and not on the tag, because 0 is a real tag: in kv_codec_bmp_tags it
    // resolves to MX_CODEC_ID_RAWVIDEO before the terminator is reached.
    for (const MxCodecTag *t = tags; t->id != MX_CODEC_ID_NONE; t++)
        if (t->tag == tag)
            return t->id;
    // Both sides are folded in this pass, so a stream tagged "divx", which has no row of its own,
    // can still reach the "DIVX" row.
    const unsigned int upper = mx_toupper4(tag);
    for (const MxCodecTag *t = tags; t->id != MX_CODEC_ID_NONE; t++)
        if (mx_toupper4(t->tag) == upper)
            return t->id;
    return MX_CODEC_ID_NONE;
}

// Returns the tag of the first row with this id. A result of 0 is ambiguous: it means the id is
// absent, but it is also the first tag listed for MX_CODEC_ID_RAWVIDEO in kv_codec_bmp_tags.
// Callers that must tell the two apart cannot do so from the return value alone.
unsigned int kv_codec_get_tag(const MxCodecTag *tags, enum MxCodecID id)
{
    for (const MxCodecTag *t = tags; t->id != MX_CODEC_ID_NONE; t++)
        if (t->id == id)
            return t->tag;
    return 0;
}

// A wave tag names a family of formats and bps selects the member. The plain lookup gives the
// first id for the tag, which the branches then replace where the width calls for it.
enum MxCodecID kv_wav_codec_get_id(unsigned int tag, int bps)
{
    enum MxCodecID id = kv_codec_get_id(kv_codec_wav_tags, tag);
    // Testing the id instead of the tag also covers the second PCM_S16LE row, 0x41574152. For tag
    // 0x1, a bps of 24 gives PCM_S24LE, while 16, 0 or a width not listed here, such as 20, stays
    // PCM_S16LE.
    if (id == MX_CODEC_ID_PCM_S16LE) {
        if (bps == 8)
            id = MX_CODEC_ID_PCM_U8;
        else if (bps == 24)
            id = MX_CODEC_ID_PCM_S24LE;
        else if (bps == 32)
            id = MX_CODEC_ID_PCM_S32LE;
    } else if (id == MX_CODEC_ID_PCM_F32LE && bps == 64) {
        // Tag 0x3 covers both float widths; anything other than 64 bits remains PCM_F32LE.
        id = MX_CODEC_ID_PCM_F64LE;
    } else if (id == MX_CODEC_ID_ADPCM_IMA_WAV && bps == 8) {
        // Tags 0x11 and 0x69 both resolve to ADPCM_IMA_WAV, so either one ends up here when the
        // header states 8 bits per sample.
        id = MX_CODEC_ID_PCM_ZORK;
    }
    return id;
}

// Gives out the static table itself and no length, so callers walk it up to the MX_CODEC_ID_NONE
// row and must not free it.
const MxCodecTag *mxformat_get_riff_video_tags(void)
{
    return kv_codec_bmp_tags;
}

const MxCodecTag *mxformat_get_riff_audio_tags(void)
{
    return kv_codec_wav_tags;
}

// Derives a reduced rate/scale pair, whose quotient is the number of units per second, and the
// sample size in bytes. The sources are tried in order: audio frame length, time base, then bit
// rate. Only the pair is reduced; au_ssize stays equal to block_align.
void kv_parse_specific_params(MxCodecContext *stream, int *au_rate, int *au_ssize, int *au_scale)
{
    // A duration of 0 means the codec layer could not tell the frame length, and the context's own
    // frame_size is tried next. If that is 0 as well, the stream is described by blocks or time
    // base below.
    int frame_size = mx_get_audio_frame_duration(stream, 0);
    if (!frame_size)
        frame_size = stream->frame_size;
    *au_ssize = stream->block_align;
    // With a known frame length one unit is one frame: 1152 samples at 44100 Hz give scale 1152
    // and rate 44100. In the last branch one unit is a block, with both values in bits:
    // block_align 4 and 1411200 bit/s give 32 and 1411200, which is 44100 blocks per second.
    // Without a block_align the scale is 8 bits, and without a bit rate the rate assumes one byte
    // per sample.
    if (frame_size && stream->sample_rate) {
        *au_scale = frame_size;
        *au_rate = stream->sample_rate;
    } else if (stream->codec_type == MXMEDIA_TYPE_VIDEO || stream->codec_type == MXMEDIA_TYPE_DATA ||
               stream->codec_type == MXMEDIA_TYPE_SUBTITLE) {
        *au_scale = stream->time_base.num;
        *au_rate = stream->time_base.den;
    } else {
        *au_scale = stream->block_align ? stream->block_align * 8 : 8;
        *au_rate = stream->bit_rate ? stream->bit_rate : 8 * stream->sample_rate;
    }
    // A context without any rate leaves 0/0, which has no common factor.
    const int64_t gcd = mx_gcd(*au_scale, *au_rate);
    // The test keeps a zero divisor out of the reduction. For 1152 and 44100 the divisor is 36,
    // leaving 32 and 1225.
    if (gcd > 0) {
        *au_scale = static_cast<int>(*au_scale / gcd);
        *au_rate = static_cast<int>(*au_rate / gcd);
    }
}

} // extern "C"

namespace kv::riff {
namespace {

// WAVEFORMATEXTENSIBLE sub-formats that do not follow the KSDATAFORMAT
// pattern (tag, then 00 00 10 00 80 00 00 AA 00 38 9B 71).
struct GuidTag {
    MxCodecID id;
    uint8_t guid[16];
};
// The AC3 and MP2 entries differ only in their first byte, 0x2C against 0x2B, so a match has to
// compare all 16 bytes.
constexpr GuidTag kGuidTags[] = {
    {MX_CODEC_ID_AC3, {0x2C, 0x80, 0x6D, 0xE0, 0x46, 0xDB, 0xCF, 0x11, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}},
    {MX_CODEC_ID_ATRAC3P, {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44, 0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62}},
    {MX_CODEC_ID_EAC3, {0xAF, 0x87, 0xFB, 0xA7, 0x02, 0x2D, 0xFB, 0x42, 0xA4, 0xD4, 0x05, 0xCD, 0x93, 0x84, 0x3B, 0xDD}},
    {MX_CODEC_ID_MP2, {0x2B, 0x80, 0x6D, 0xE0, 0x46, 0xDB, 0xCF, 0x11, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}},
};
// These are bytes 4 to 15 of the GUID. parse_subformat compares as many bytes as remain after the
// first four, so the length here must stay 12.
constexpr uint8_t kGuidBase[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Sets the codec id from a sub-format GUID. The span must hold 16 bytes, since the comparisons and
// the log message index all of them. bits_per_coded_sample must already be final, because it
// selects the PCM width.
void parse_subformat(std::span<const uint8_t> guid, MxCodecContext *codec, void *logctx)
{
    // A GUID with the common tail carries an ordinary wave tag in its first four bytes, so the
    // usual table applies.
    if (std::equal(guid.begin() + 4, guid.end(), kGuidBase)) {
        // The tag is stored little-endian: 01 00 00 00 becomes 1, and with 24 bits per sample the
        // lookup returns PCM_S24LE. The last byte is widened to unsigned before the shift so that
        // values from 0x80 up do not land in the sign bit of an int.
        codec->codec_tag = static_cast<unsigned int>(guid[0]) | guid[1] << 8 | guid[2] << 16 |
                           static_cast<unsigned int>(guid[3]) << 24;
        codec->codec_id = kv_wav_codec_get_id(codec->codec_tag, codec->bits_per_coded_sample);
        return;
    }
    // These GUIDs contain no wave tag, so only the id is set and codec_tag keeps the 0 that
    // parse_wave_format stored.
    for (const GuidTag &g : kGuidTags) {
        if (std::equal(guid.begin(), guid.end(), g.guid)) {
            codec->codec_id = g.id;
            return;
        }
    }
    // An unknown GUID is not an error. Any earlier id is cleared, the bytes are logged in stream
    // order and the caller goes on with the rest of the header.
    codec->codec_id = MX_CODEC_ID_NONE;
    mx_log(logctx, MX_LOG_WARNING,
           "unknown subformat:%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n", guid[0], guid[1],
           guid[2], guid[3], guid[4], guid[5], guid[6], guid[7], guid[8], guid[9], guid[10], guid[11], guid[12],
           guid[13], guid[14], guid[15]);
}

} // namespace

// Decodes the leading 20 bytes of the record. Each read advances the reader, so the statements
// must stay in the order of the fields on disk; the fields after compression are not read.
BitmapInfo parse_bitmap_info(std::span<const uint8_t> data)
{
    ByteReader r(data);
    BitmapInfo b;
    b.size = r.le32();
    b.width = static_cast<int32_t>(r.le32());
    // The height is signed, and a negative value marks a top-down image: 0xFFFFFF10 becomes -240.
    // The sign is kept for the caller to interpret.
    b.height = static_cast<int32_t>(r.le32());
    b.planes = r.le16();
    b.bit_count = r.le16();
    b.compression = r.le32();
    return b;
}

// Fills the context from a header whose length tells its variant: 14 bytes end before the sample
// width, 16 include it, and 18 or more add an extension size and its data. Reads must follow the
// field order. The result is 0, or MXERROR(ENOMEM) when the extradata buffer cannot be allocated;
// an unknown codec is not a failure.
int parse_wave_format(std::span<const uint8_t> data, MxCodecContext *codec, void *logctx)
{
    ByteReader r(data);
    const unsigned int id = r.le16();
    codec->codec_type = MXMEDIA_TYPE_AUDIO;
    codec->channels = static_cast<int>(r.le16());
    // The field is an unsigned 32-bit number, so it is capped before the conversion to int;
    // otherwise 0x80000000 and above would come out negative.
    codec->sample_rate = static_cast<int>(std::min<uint32_t>(r.le32(), INT_MAX));
    // Byte rates above INT_MAX / 8 do not fit the bit rate; keep the largest.
    codec->bit_rate = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(r.le32()) * 8, INT_MAX));
    codec->block_align = static_cast<int>(r.le16());
    if (data.size() == 14) // plain WAVEFORMAT, no bits-per-sample field
        codec->bits_per_coded_sample = 8;
    else
        codec->bits_per_coded_sample = static_cast<int>(r.le16());
    // 0xFFFE only says that the real format is in the extension. The tag is cleared and the id is
    // left to parse_subformat.
    if (id == 0xFFFE) {
        codec->codec_tag = 0;
    } else {
        codec->codec_tag = id;
        codec->codec_id = kv_wav_codec_get_id(id, codec->bits_per_coded_sample);
    }
    if (data.size() >= 18) {
        // The stated extension size is limited to the bytes that follow the 18-byte header. With
        // 40 bytes of data and a stated size of 100, cb_size becomes 22.
        size_t cb_size = std::min<size_t>(r.le16(), data.size() - 18);
        // The extensible part takes 22 bytes: 2 for the valid bits, 4 for the channel mask and 16
        // for the GUID. A shorter extension is kept whole as extradata.
        if (cb_size >= 22 && id == 0xFFFE) {
            const unsigned int valid_bits = r.le16();
            // Zero means the field is not filled in, so the width read earlier stays. This has to
            // happen before parse_subformat, which passes the width on to choose the PCM id.
            if (valid_bits)
                codec->bits_per_coded_sample = static_cast<int>(valid_bits);
            codec->channel_layout = r.le32();
            parse_subformat(r.bytes(16), codec, logctx);
            // What is left after the extensible fields is codec data: a cb_size of 24 leaves 2
            // bytes for extradata.
            cb_size -= 22;
        }
        if (cb_size > 0) {
            auto extra = r.bytes(cb_size);
            // The old buffer is released and its size zeroed before allocating, so a failed
            // allocation leaves a null pointer with size 0 and not a stale length. A header
            // without extra bytes does not get here and leaves existing extradata alone.
            mx_freep(&codec->extradata);
            codec->extradata_size = 0;
            // The context owns this buffer. The zeroed padding after the data gives decoders room
            // to read past the end, and it is not counted in extradata_size.
            codec->extradata = static_cast<uint8_t *>(mx_mallocz(extra.size() + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
            if (!codec->extradata)
                return MXERROR(ENOMEM);
            std::memcpy(codec->extradata, extra.data(), extra.size());
            codec->extradata_size = static_cast<int>(extra.size());
        }
    }
    // Placed after the extension so that it sees the id whether it came from tag 0x1602 or from a
    // GUID.
    if (codec->codec_id == MX_CODEC_ID_AAC_LATM) {
        // The values before SBR/PS; the decoder finds the real ones.
        codec->channels = 0;
        codec->sample_rate = 0;
    }
    // For G.726 the code size follows from the rates and replaces the header's value: 4000 bytes
    // per second make 32000 bit/s, and at 8000 Hz that is 4 bits. The sample rate test also
    // prevents a division by zero.
    if (codec->codec_id == MX_CODEC_ID_G726 && codec->sample_rate > 0)
        codec->bits_per_coded_sample = codec->bit_rate / codec->sample_rate;
    return 0;
}

// Walks the subchunks of an INFO list, each an 8-byte key and size followed by the value, and
// calls sink once per subchunk in file order. declared_size is the length the list claims and data
// is what was actually read, so each step is checked against both. Entries delivered before an
// error are not taken back.
int parse_info(std::span<const uint8_t> data, uint64_t declared_size, void *logctx, InfoSink sink, void *opaque)
{
    uint64_t pos = 0;
    // Fewer than 8 remaining bytes cannot hold a header, so they are ignored and the walk ends
    // normally. A declared_size of 0 to 7 therefore succeeds without calling sink. The 64-bit
    // position keeps the sums with a 32-bit size from wrapping.
    while (pos + 8 <= declared_size) {
        if (pos + 8 > data.size()) {
            mx_log(logctx, MX_LOG_ERROR, "premature end of file while reading INFO tag\n");
            return MXERROR_INVALIDDATA;
        }
        ByteReader r(data.subspan(static_cast<size_t>(pos), 8));
        const uint32_t key = r.le32();
        const uint32_t size = r.le32();
        pos += 8;
        // 0xFFFFFFFF needs its own test because rounding it up to an even size below is done in 32
        // bits and would wrap to 0.
        if (size == 0xFFFFFFFFu || pos + size > declared_size) {
            mx_log(logctx, MX_LOG_ERROR, "too big INFO subchunk\n");
            return MXERROR_INVALIDDATA;
        }
        // Values are padded to an even length, so 5 bytes occupy 6. If the list ends right after
        // an odd value, the pad byte may be absent, and the limit then gives 5.
        const uint64_t padded = std::min<uint64_t>(size + (size & 1), declared_size - pos);
        if (pos + padded > data.size()) {
            mx_log(logctx, MX_LOG_ERROR, "premature end of file while reading INFO tag\n");
            return MXERROR_INVALIDDATA;
        }
        // The span uses size and not padded, which keeps the pad byte out of the value.
        auto value = data.subspan(static_cast<size_t>(pos), size);
        // The text stops at the first zero byte, or runs the full size if there is none. A value
        // of size 0 reaches sink as an empty text.
        const auto nul = std::find(value.begin(), value.end(), uint8_t{0});
        // The view points into data and need not be followed by a zero byte. A sink that keeps the
        // text beyond the lifetime of data has to copy it and use its length.
        const std::string_view text(reinterpret_cast<const char *>(value.data()),
                                    static_cast<size_t>(nul - value.begin()));
        // A negative result stops the walk and is returned unchanged; zero and positive results
        // continue it.
        if (int ret = sink(opaque, key, text); ret < 0)
            return ret;
        pos += padded;
    }
    return 0;
}

} // namespace kv::riff
