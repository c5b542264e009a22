// The tables the Matroska reader and writer share.

#include "libmxformat/matroska/matroska_internal.h"

extern "C" {

// Search order matters: a text that begins another (A_PCM/INT/LIT) finds the
// first row, and a codec listed twice is written under its first text.
extern constinit const KvMatroskaCodecId kv_matroska_codec_tags[] = {
    {"A_AAC", MX_CODEC_ID_AAC},
    {"A_AC3", MX_CODEC_ID_AC3},
    {"A_DTS", MX_CODEC_ID_DTS},
    {"A_EAC3", MX_CODEC_ID_EAC3},
    {"A_FLAC", MX_CODEC_ID_FLAC},
    {"A_MLP", MX_CODEC_ID_MLP},
    {"A_MPEG/L2", MX_CODEC_ID_MP2},
    {"A_MPEG/L1", MX_CODEC_ID_MP2},
    {"A_MPEG/L3", MX_CODEC_ID_MP3},
    {"A_PCM/FLOAT/IEEE", MX_CODEC_ID_PCM_F32LE},
    {"A_PCM/FLOAT/IEEE", MX_CODEC_ID_PCM_F64LE},
    {"A_PCM/INT/BIG", MX_CODEC_ID_PCM_S16BE},
    {"A_PCM/INT/BIG", MX_CODEC_ID_PCM_S24BE},
    {"A_PCM/INT/BIG", MX_CODEC_ID_PCM_S32BE},
    {"A_PCM/INT/LIT", MX_CODEC_ID_PCM_S16LE},
    {"A_PCM/INT/LIT", MX_CODEC_ID_PCM_S24LE},
    {"A_PCM/INT/LIT", MX_CODEC_ID_PCM_S32LE},
    {"A_PCM/INT/LIT", MX_CODEC_ID_PCM_U8},
    {"A_QUICKTIME/QDM2", MX_CODEC_ID_QDM2},
    {"A_REAL/14_4", MX_CODEC_ID_REAL_144},
    {"A_REAL/28_8", MX_CODEC_ID_REAL_288},
    {"A_REAL/ATRC", MX_CODEC_ID_ATRAC3},
    {"A_REAL/COOK", MX_CODEC_ID_COOK},
    {"A_REAL/SIPR", MX_CODEC_ID_SIPR},
    {"A_TRUEHD", MX_CODEC_ID_TRUEHD},
    {"A_TTA1", MX_CODEC_ID_TTA},
    {"A_VORBIS", MX_CODEC_ID_VORBIS},
    {"A_WAVPACK4", MX_CODEC_ID_WAVPACK},
    {"S_TEXT/UTF8", MX_CODEC_ID_TEXT},
    {"S_TEXT/UTF8", MX_CODEC_ID_SRT},
    {"S_TEXT/ASCII", MX_CODEC_ID_TEXT},
    {"S_TEXT/ASS", MX_CODEC_ID_SSA},
    {"S_TEXT/SSA", MX_CODEC_ID_SSA},
    {"S_ASS", MX_CODEC_ID_SSA},
    {"S_SSA", MX_CODEC_ID_SSA},
    {"S_VOBSUB", MX_CODEC_ID_DVD_SUBTITLE},
    {"S_HDMV/PGS", MX_CODEC_ID_HDMV_PGS_SUBTITLE},
    {"V_DIRAC", MX_CODEC_ID_DIRAC},
    {"V_MJPEG", MX_CODEC_ID_MJPEG},
    {"V_MPEG1", MX_CODEC_ID_MPEG1VIDEO},
    {"V_MPEG2", MX_CODEC_ID_MPEG2VIDEO},
    {"V_MPEG4/ISO/ASP", MX_CODEC_ID_MPEG4},
    {"V_MPEG4/ISO/AP", MX_CODEC_ID_MPEG4},
    {"V_MPEG4/ISO/SP", MX_CODEC_ID_MPEG4},
    {"V_MPEG4/ISO/AVC", MX_CODEC_ID_H264},
    {"V_MPEG4/MS/V3", MX_CODEC_ID_MSMPEG4},
    {"V_REAL/RV10", MX_CODEC_ID_RV10},
    {"V_REAL/RV20", MX_CODEC_ID_RV20},
    {"V_REAL/RV30", MX_CODEC_ID_RV30},
    {"V_REAL/RV40", MX_CODEC_ID_RV40},
    {"V_SNOW", MX_CODEC_ID_SNOW},
    {"V_THEORA", MX_CODEC_ID_THEORA},
    {"V_UNCOMPRESSED", MX_CODEC_ID_RAWVIDEO},
    {"V_VP8", MX_CODEC_ID_VP8},
    {"", MX_CODEC_ID_NONE},
};

// Read by read_attachments, which walks the rows until it meets MX_CODEC_ID_NONE, so the last row
// must stay and no row before it may carry that id. A row matches when the attachment's type
// begins with the row's text, with case significant: "application/x-font-ttf" is taken by the
// "application/x-font" row, and "image/png" by its equal. The first match wins, so a longer text
// that begins with a shorter one has to stand above it to be found. A type that matches no row
// leaves the attachment without a codec id.
extern constinit const KvMatroskaCodecId kv_matroska_mime_tags[] = {
    {"text/plain", MX_CODEC_ID_TEXT},
    {"image/gif", MX_CODEC_ID_GIF},
    {"image/jpeg", MX_CODEC_ID_MJPEG},
    {"image/png", MX_CODEC_ID_PNG},
    {"image/tiff", MX_CODEC_ID_TIFF},
    {"application/x-truetype-font", MX_CODEC_ID_TTF},
    {"application/x-font", MX_CODEC_ID_TTF},
    {"", MX_CODEC_ID_NONE},
};

// StereoMode (Matroska element table, 0x53B8).
extern constinit const char *const kv_matroska_stereo_modes[MATROSKA_STEREO_MODE_COUNT] = {
    "mono",
    "left_right",
    "bottom_top",
    "top_bottom",
    "checkerboard_rl",
    "checkerboard_lr",
    "row_interleaved_rl",
    "row_interleaved_lr",
    "col_interleaved_rl",
    "col_interleaved_lr",
    "anaglyph_cyan_red",
    "right_left",
    "anaglyph_green_magenta",
    "block_lr",
    "block_rl",
};

// Pairs of names, Matroska's tag name first and the general metadata key second. convert_tag hands
// the table to kv_metadata_conv without a length, so the pair of null pointers is what marks its
// end and has to stay last. A new renaming goes above it. Tag names not listed here have no
// renaming in this table, and convert_tag has already stored them under the name the file gave.
extern constinit const MxMetadataConv kv_matroska_metadata_conv[] = {
    {"LEAD_PERFORMER", "performer"},
    {"PART_NUMBER", "track"},
    {nullptr, nullptr},
};

} // extern "C"
