/* The class of MxCodecContext: its option table, the context defaults, and
 * allocating and copying contexts. */
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"

// Builds, describes and copies codec contexts. A table ties option names to byte offsets in
// MxCodecContext, and a static class object joins it to the callbacks that name a context and lead
// to a codec's private options. The allocators end in mxcodec_get_context_defaults3(), which
// clears the record, then applies the table defaults for the media type, some fixed values and the
// codec's own defaults, so that a later step overrides an earlier one. Copying takes a destination
// that is not open and gives it buffers of its own. The assertion is needed because offsetof is
// only guaranteed for standard-layout types.
static_assert(std::is_standard_layout_v<MxCodecContext>, "options address the context by offset");

namespace {

namespace opt = kv::opt;

// Role bits of a table row, joined with | to the media bits below. E and D take no part in
// choosing defaults, since media_type_flags() returns media bits alone. A row whose flags are 0,
// such as "sub_id" or "frame_number", has neither a role nor a media type.
constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int D = MX_OPT_FLAG_DECODING_PARAM;
// Media bits decide which defaults a context receives. "g" carries V but not A, so a video context
// starts with gop_size 12 while an audio context keeps the 0 left by the initial clearing. Adding
// or dropping a media bit on a row therefore changes the starting value of the field, not just
// where the option is listed.
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;
constexpr int V = MX_OPT_FLAG_VIDEO_PARAM;
// Among the table rows, S appears on "debug" and its constants alone. A subtitle context therefore
// takes nearly all its values from the initial clearing: thread_count, for example, is 0 there and
// not the 1 that "threads" gives to video.
constexpr int S = MX_OPT_FLAG_SUBTITLE_PARAM;

// Offset of a context field as the int that a row stores. A misspelt field fails to compile, but
// an offset carries no type, so the constructor of the row (integer, real, int64, string and so
// on) must match the field by hand. Rows naming the same unit share its constants: "skipcmp"
// starts at 13, which is "dctmax" in "cmp_func". "flags" has UINT_MAX as its upper limit because
// "cgop" is 2147483648, one above INT_MAX. The table is handed on without a length, so its empty
// row must stay last.
#define OFF(field) static_cast<int>(offsetof(MxCodecContext, field))

// "b" and "ab" share bit_rate: defaults are applied in table order under a
// media-type mask, so an audio context ends with the "ab" default and a
// video context, which skips "ab", keeps the "b" one.
const MxOption kOptions[] = {
    opt::integer("b", "bit rate in bits/s", OFF(bit_rate), 200000, INT_MIN, INT_MAX, E|A|V),
    opt::integer("ab", "audio bit rate in bits/s", OFF(bit_rate), 128000, INT_MIN, INT_MAX, E|A),
    opt::integer("bt", "allowed deviation from the video bit rate in bits", OFF(bit_rate_tolerance), 4000000, 1, INT_MAX, E|V),
    opt::flags("flags", nullptr, OFF(flags), 0, 0, UINT_MAX, E|D|A|V, "flags"),
    opt::constant("mv4", nullptr, 4, E|D|A|V, "flags"),
    opt::constant("obmc", nullptr, 1, E|D|A|V, "flags"),
    opt::constant("qpel", nullptr, 16, E|D|A|V, "flags"),
    opt::constant("loop", nullptr, 2048, E|D|A|V, "flags"),
    opt::constant("qscale", nullptr, 2, E|D|A|V, "flags"),
    opt::constant("gmc", nullptr, 32, E|D|A|V, "flags"),
    opt::constant("mv0", nullptr, 64, E|D|A|V, "flags"),
    opt::constant("part", nullptr, 128, E|D|A|V, "flags"),
    opt::constant("input_preserved", nullptr, 256, E|D|A|V, "flags"),
    opt::constant("pass1", nullptr, 512, E|D|A|V, "flags"),
    opt::constant("pass2", nullptr, 1024, E|D|A|V, "flags"),
    opt::constant("extern_huff", nullptr, 4096, E|D|A|V, "flags"),
    opt::constant("gray", nullptr, 8192, E|D|A|V, "flags"),
    opt::constant("emu_edge", nullptr, 16384, E|D|A|V, "flags"),
    opt::constant("psnr", nullptr, 32768, E|D|A|V, "flags"),
    opt::constant("truncated", nullptr, 65536, E|D|A|V, "flags"),
    opt::constant("naq", nullptr, 131072, E|D|A|V, "flags"),
    opt::constant("ildct", nullptr, 262144, E|D|A|V, "flags"),
    opt::constant("low_delay", nullptr, 524288, E|D|A|V, "flags"),
    opt::constant("alt", nullptr, 1048576, E|D|A|V, "flags"),
    opt::constant("global_header", nullptr, 4194304, E|D|A|V, "flags"),
    opt::constant("bitexact", nullptr, 8388608, E|D|A|V, "flags"),
    opt::constant("aic", nullptr, 16777216, E|D|A|V, "flags"),
    opt::constant("umv", nullptr, 33554432, E|D|A|V, "flags"),
    opt::constant("cbp", nullptr, 67108864, E|D|A|V, "flags"),
    opt::constant("qprd", nullptr, 134217728, E|D|A|V, "flags"),
    opt::constant("aiv", nullptr, 8, E|D|A|V, "flags"),
    opt::constant("slice", nullptr, 268435456, E|D|A|V, "flags"),
    opt::constant("ilme", nullptr, 536870912, E|D|A|V, "flags"),
    opt::constant("scan_offset", nullptr, 1073741824, E|D|A|V, "flags"),
    opt::constant("cgop", nullptr, 2147483648, E|D|A|V, "flags"),
    opt::integer("sub_id", nullptr, OFF(sub_id), 0, INT_MIN, INT_MAX, 0),
    opt::integer("me_method", "motion search method", OFF(me_method), 5, INT_MIN, INT_MAX, E|V, "me_method"),
    opt::constant("zero", nullptr, 1, E|V, "me_method"),
    opt::constant("full", nullptr, 2, E|V, "me_method"),
    opt::constant("epzs", nullptr, 5, E|V, "me_method"),
    opt::constant("esa", nullptr, 2, E|V, "me_method"),
    opt::constant("tesa", nullptr, 10, E|V, "me_method"),
    opt::constant("dia", nullptr, 5, E|V, "me_method"),
    opt::constant("log", nullptr, 3, E|V, "me_method"),
    opt::constant("phods", nullptr, 4, E|V, "me_method"),
    opt::constant("x1", nullptr, 6, E|V, "me_method"),
    opt::constant("hex", nullptr, 7, E|V, "me_method"),
    opt::constant("umh", nullptr, 8, E|V, "me_method"),
    opt::constant("iter", nullptr, 9, E|V, "me_method"),
    opt::integer("extradata_size", nullptr, OFF(extradata_size), 0, INT_MIN, INT_MAX, 0),
    opt::rational("time_base", nullptr, OFF(time_base), 0, INT_MIN, INT_MAX, 0),
    opt::integer("g", "frames between key frames", OFF(gop_size), 12, INT_MIN, INT_MAX, E|V),
    opt::integer("ar", "audio sample rate in Hz", OFF(sample_rate), 0, INT_MIN, INT_MAX, A|D|E),
    opt::integer("ac", "number of audio channels", OFF(channels), 0, INT_MIN, INT_MAX, A|D|E),
    opt::integer("cutoff", "audio bandwidth limit in Hz", OFF(cutoff), 0, INT_MIN, INT_MAX, A|E),
    opt::integer("frame_size", nullptr, OFF(frame_size), 0, INT_MIN, INT_MAX, A|E),
    opt::integer("frame_number", nullptr, OFF(frame_number), 0, INT_MIN, INT_MAX, 0),
    opt::integer("delay", nullptr, OFF(delay), 0, INT_MIN, INT_MAX, 0),
    opt::real("qcomp", "how much the quantiser follows frame complexity", OFF(qcompress), 0.5, -FLT_MAX, FLT_MAX, E|V),
    opt::real("qblur", "smoothing of the quantiser over time", OFF(qblur), 0.5, -1, FLT_MAX, E|V),
    opt::integer("qmin", "smallest video quantiser", OFF(qmin), 2, -1, 69, E|V),
    opt::integer("qmax", "largest video quantiser", OFF(qmax), 31, -1, 1024, E|V),
    opt::integer("qdiff", "largest quantiser step between frames", OFF(max_qdiff), 3, INT_MIN, INT_MAX, E|V),
    opt::integer("bf", "most B-frames in a row", OFF(max_b_frames), 0, -1, 16, E|V),
    opt::real("b_qfactor", "quantiser factor of B-frames against P-frames", OFF(b_quant_factor), 1.25, -FLT_MAX, FLT_MAX, E|V),
    opt::integer("rc_strategy", "rate control method", OFF(rc_strategy), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("b_strategy", "how I, P and B frames are chosen", OFF(b_frame_strategy), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("wpredp", "weighted prediction of P-frames", OFF(weighted_p_pred), -1, INT_MIN, INT_MAX, E|V),
    opt::integer("ps", "target packet size in bytes", OFF(rtp_payload_size), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("mv_bits", nullptr, OFF(mv_bits), 0, INT_MIN, INT_MAX, 0),
    opt::integer("header_bits", nullptr, OFF(header_bits), 0, INT_MIN, INT_MAX, 0),
    opt::integer("i_tex_bits", nullptr, OFF(i_tex_bits), 0, INT_MIN, INT_MAX, 0),
    opt::integer("p_tex_bits", nullptr, OFF(p_tex_bits), 0, INT_MIN, INT_MAX, 0),
    opt::integer("i_count", nullptr, OFF(i_count), 0, INT_MIN, INT_MAX, 0),
    opt::integer("p_count", nullptr, OFF(p_count), 0, INT_MIN, INT_MAX, 0),
    opt::integer("skip_count", nullptr, OFF(skip_count), 0, INT_MIN, INT_MAX, 0),
    opt::integer("misc_bits", nullptr, OFF(misc_bits), 0, INT_MIN, INT_MAX, 0),
    opt::integer("frame_bits", nullptr, OFF(frame_bits), 0, INT_MIN, INT_MAX, 0),
    opt::integer("codec_tag", nullptr, OFF(codec_tag), 0, INT_MIN, INT_MAX, 0),
    opt::flags("bug", "decoder work-arounds for known encoder bugs", OFF(workaround_bugs), 1, INT_MIN, INT_MAX, D|V, "bug"),
    opt::constant("autodetect", nullptr, 1, D|V, "bug"),
    opt::constant("old_msmpeg4", nullptr, 2, D|V, "bug"),
    opt::constant("xvid_ilace", nullptr, 4, D|V, "bug"),
    opt::constant("ump4", nullptr, 8, D|V, "bug"),
    opt::constant("no_padding", nullptr, 16, D|V, "bug"),
    opt::constant("amv", nullptr, 32, D|V, "bug"),
    opt::constant("ac_vlc", nullptr, 0, D|V, "bug"),
    opt::constant("qpel_chroma", nullptr, 64, D|V, "bug"),
    opt::constant("std_qpel", nullptr, 128, D|V, "bug"),
    opt::constant("qpel_chroma2", nullptr, 256, D|V, "bug"),
    opt::constant("direct_blocksize", nullptr, 512, D|V, "bug"),
    opt::constant("edge", nullptr, 1024, D|V, "bug"),
    opt::constant("hpel_chroma", nullptr, 2048, D|V, "bug"),
    opt::constant("dc_clip", nullptr, 4096, D|V, "bug"),
    opt::constant("ms", nullptr, 8192, D|V, "bug"),
    opt::constant("trunc", nullptr, 16384, D|V, "bug"),
    opt::integer("lelim", "luma single-coefficient elimination threshold", OFF(luma_elim_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("celim", "chroma single-coefficient elimination threshold", OFF(chroma_elim_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("strict", "how strictly the standards are followed", OFF(strict_std_compliance), 0, INT_MIN, INT_MAX, E|D|A|V, "strict"),
    opt::constant("very", nullptr, 2, E|D|A|V, "strict"),
    opt::constant("strict", nullptr, 1, E|D|A|V, "strict"),
    opt::constant("normal", nullptr, 0, E|D|A|V, "strict"),
    opt::constant("unofficial", nullptr, -1, E|D|A|V, "strict"),
    opt::constant("experimental", nullptr, -2, E|D|A|V, "strict"),
    opt::real("b_qoffset", "quantiser offset of B-frames against P-frames", OFF(b_quant_offset), 1.25, -FLT_MAX, FLT_MAX, E|V),
    opt::flags("err_detect", "which errors decoders look for", OFF(err_recognition), 1, INT_MIN, INT_MAX, D|A|V, "err_detect"),
    opt::constant("crccheck", nullptr, 1, D|A|V, "err_detect"),
    opt::constant("bitstream", nullptr, 2, D|A|V, "err_detect"),
    opt::constant("buffer", nullptr, 4, D|A|V, "err_detect"),
    opt::constant("explode", nullptr, 8, D|A|V, "err_detect"),
    opt::constant("careful", nullptr, 65536, D|A|V, "err_detect"),
    opt::constant("compliant", nullptr, 131072, D|A|V, "err_detect"),
    opt::constant("aggressive", nullptr, 262144, D|A|V, "err_detect"),
    opt::integer("er", "how hard decoders look for errors", OFF(error_recognition), 1, INT_MIN, INT_MAX, D|A|V, "er"),
    opt::constant("very_aggressive", nullptr, 4, D|A|V, "er"),
    opt::integer("has_b_frames", nullptr, OFF(has_b_frames), 0, INT_MIN, INT_MAX, 0),
    opt::integer("block_align", nullptr, OFF(block_align), 0, INT_MIN, INT_MAX, 0),
    opt::integer("parse_only", nullptr, OFF(parse_only), 0, INT_MIN, INT_MAX, 0),
    opt::integer("mpeg_quant", "MPEG quantisers instead of H.263 ones", OFF(mpeg_quant), 0, INT_MIN, INT_MAX, V|E),
    opt::string("stats_out", nullptr, OFF(stats_out), 0),
    opt::real("qsquish", "how the quantiser is kept between qmin and qmax", OFF(rc_qsquish), 0, 0, 99, E|V),
    opt::real("rc_qmod_amp", "quantiser modulation amplitude", OFF(rc_qmod_amp), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::integer("rc_qmod_freq", "quantiser modulation period", OFF(rc_qmod_freq), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("rc_override_count", nullptr, OFF(rc_override_count), 0, INT_MIN, INT_MAX, 0),
    opt::string("rc_eq", "rate control expression", OFF(rc_eq), V|E),
    opt::integer("maxrate", "largest bit rate in bits/s", OFF(rc_max_rate), 0, INT_MIN, INT_MAX, V|A|E),
    opt::integer("minrate", "smallest bit rate in bits/s", OFF(rc_min_rate), 0, INT_MIN, INT_MAX, V|A|E),
    opt::integer("bufsize", "rate control buffer size in bits", OFF(rc_buffer_size), 0, INT_MIN, INT_MAX, A|V|E),
    opt::real("rc_buf_aggressivity", "rate control buffer aggressivity", OFF(rc_buffer_aggressivity), 1, -FLT_MAX, FLT_MAX, E|V),
    opt::real("i_qfactor", "quantiser factor of I-frames against P-frames", OFF(i_quant_factor), -0.8, -FLT_MAX, FLT_MAX, E|V),
    opt::real("i_qoffset", "quantiser offset of I-frames against P-frames", OFF(i_quant_offset), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::real("rc_init_cplx", "starting complexity of one-pass rate control", OFF(rc_initial_cplx), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::integer("dct", "forward transform implementation", OFF(dct_algo), 0, 0, INT_MAX, E|V, "dct"),
    opt::constant("auto", nullptr, 0, E|V, "dct"),
    opt::constant("fastint", nullptr, 1, E|V, "dct"),
    opt::constant("int", nullptr, 2, E|V, "dct"),
    opt::constant("mmx", nullptr, 3, E|V, "dct"),
    opt::constant("altivec", nullptr, 5, E|V, "dct"),
    opt::constant("faan", nullptr, 6, E|V, "dct"),
    opt::real("lumi_mask", "coarser quantisation of bright areas", OFF(lumi_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::real("tcplx_mask", "temporal complexity masking", OFF(temporal_cplx_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::real("scplx_mask", "spatial complexity masking", OFF(spatial_cplx_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::real("p_mask", "inter-block masking", OFF(p_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::real("dark_mask", "coarser quantisation of dark areas", OFF(dark_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::integer("idct", "inverse transform implementation", OFF(idct_algo), 0, 0, INT_MAX, E|D|V, "idct"),
    opt::constant("auto", nullptr, 0, E|D|V, "idct"),
    opt::constant("int", nullptr, 1, E|D|V, "idct"),
    opt::constant("simple", nullptr, 2, E|D|V, "idct"),
    opt::constant("simplemmx", nullptr, 3, E|D|V, "idct"),
    opt::constant("libmpeg2mmx", nullptr, 4, E|D|V, "idct"),
    opt::constant("mmi", nullptr, 5, E|D|V, "idct"),
    opt::constant("arm", nullptr, 7, E|D|V, "idct"),
    opt::constant("altivec", nullptr, 8, E|D|V, "idct"),
    opt::constant("sh4", nullptr, 9, E|D|V, "idct"),
    opt::constant("simplearm", nullptr, 10, E|D|V, "idct"),
    opt::constant("simplearmv5te", nullptr, 16, E|D|V, "idct"),
    opt::constant("simplearmv6", nullptr, 17, E|D|V, "idct"),
    opt::constant("simpleneon", nullptr, 22, E|D|V, "idct"),
    opt::constant("simplealpha", nullptr, 23, E|D|V, "idct"),
    opt::constant("h264", nullptr, 11, E|D|V, "idct"),
    opt::constant("vp3", nullptr, 12, E|D|V, "idct"),
    opt::constant("ipp", nullptr, 13, E|D|V, "idct"),
    opt::constant("xvidmmx", nullptr, 14, E|D|V, "idct"),
    opt::constant("faani", nullptr, 20, E|D|V, "idct"),
    opt::integer("slice_count", nullptr, OFF(slice_count), 0, INT_MIN, INT_MAX, 0),
    opt::flags("ec", "how damaged pictures are concealed", OFF(error_concealment), 3, INT_MIN, INT_MAX, D|V, "ec"),
    opt::constant("guess_mvs", nullptr, 1, D|V, "ec"),
    opt::constant("deblock", nullptr, 2, D|V, "ec"),
    opt::integer("bits_per_coded_sample", nullptr, OFF(bits_per_coded_sample), 0, INT_MIN, INT_MAX, 0),
    opt::integer("pred", "prediction method of lossless coders", OFF(prediction_method), 0, INT_MIN, INT_MAX, E|V, "pred"),
    opt::constant("left", nullptr, 0, E|V, "pred"),
    opt::constant("plane", nullptr, 1, E|V, "pred"),
    opt::constant("median", nullptr, 2, E|V, "pred"),
    opt::rational("aspect", "sample aspect ratio", OFF(sample_aspect_ratio), 0, 0, 10, E|V),
    opt::flags("debug", "debugging output to print", OFF(debug), 0, 0, INT_MAX, E|D|A|V|S, "debug"),
    opt::constant("pict", nullptr, 1, E|D|A|V|S, "debug"),
    opt::constant("rc", nullptr, 2, E|D|A|V|S, "debug"),
    opt::constant("bitstream", nullptr, 4, E|D|A|V|S, "debug"),
    opt::constant("mb_type", nullptr, 8, E|D|A|V|S, "debug"),
    opt::constant("qp", nullptr, 16, E|D|A|V|S, "debug"),
    opt::constant("mv", nullptr, 32, E|D|A|V|S, "debug"),
    opt::constant("dct_coeff", nullptr, 64, E|D|A|V|S, "debug"),
    opt::constant("skip", nullptr, 128, E|D|A|V|S, "debug"),
    opt::constant("startcode", nullptr, 256, E|D|A|V|S, "debug"),
    opt::constant("pts", nullptr, 512, E|D|A|V|S, "debug"),
    opt::constant("er", nullptr, 1024, E|D|A|V|S, "debug"),
    opt::constant("mmco", nullptr, 2048, E|D|A|V|S, "debug"),
    opt::constant("bugs", nullptr, 4096, E|D|A|V|S, "debug"),
    opt::constant("vis_qp", nullptr, 8192, E|D|A|V|S, "debug"),
    opt::constant("vis_mb_type", nullptr, 16384, E|D|A|V|S, "debug"),
    opt::constant("buffers", nullptr, 32768, E|D|A|V|S, "debug"),
    opt::constant("thread_ops", nullptr, 65536, E|D|A|V|S, "debug"),
    opt::integer("vismv", "draw motion vectors into the picture", OFF(debug_mv), 0, 0, INT_MAX, D|V, "debug_mv"),
    opt::constant("pf", nullptr, 1, D|V, "debug_mv"),
    opt::constant("bf", nullptr, 2, D|V, "debug_mv"),
    opt::constant("bb", nullptr, 4, D|V, "debug_mv"),
    opt::integer("cmp", "compare function of the full-pel search", OFF(me_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt::constant("sad", nullptr, 0, E|V, "cmp_func"),
    opt::constant("sse", nullptr, 1, E|V, "cmp_func"),
    opt::constant("satd", nullptr, 2, E|V, "cmp_func"),
    opt::constant("dct", nullptr, 3, E|V, "cmp_func"),
    opt::constant("psnr", nullptr, 4, E|V, "cmp_func"),
    opt::constant("bit", nullptr, 5, E|V, "cmp_func"),
    opt::constant("rd", nullptr, 6, E|V, "cmp_func"),
    opt::constant("zero", nullptr, 7, E|V, "cmp_func"),
    opt::constant("vsad", nullptr, 8, E|V, "cmp_func"),
    opt::constant("vsse", nullptr, 9, E|V, "cmp_func"),
    opt::constant("nsse", nullptr, 10, E|V, "cmp_func"),
    opt::constant("w53", nullptr, 11, E|V, "cmp_func"),
    opt::constant("w97", nullptr, 12, E|V, "cmp_func"),
    opt::constant("dctmax", nullptr, 13, E|V, "cmp_func"),
    opt::constant("chroma", nullptr, 256, E|V, "cmp_func"),
    opt::integer("subcmp", "compare function of the sub-pel search", OFF(me_sub_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt::integer("mbcmp", "compare function of macroblock decisions", OFF(mb_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt::integer("ildctcmp", "compare function of the interlaced transform decision", OFF(ildct_cmp), 8, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt::integer("dia_size", "shape and size of the motion search pattern", OFF(dia_size), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("last_pred", "motion predictors taken from the previous frame", OFF(last_predictor_count), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("preme", "motion search pre-pass", OFF(pre_me), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("precmp", "compare function of the pre-pass", OFF(me_pre_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt::integer("pre_dia_size", "shape and size of the pre-pass pattern", OFF(pre_dia_size), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("subq", "sub-pel motion search quality", OFF(me_subpel_quality), 8, INT_MIN, INT_MAX, E|V),
    opt::integer("dtg_active_format", nullptr, OFF(dtg_active_format), 0, INT_MIN, INT_MAX, 0),
    opt::integer("me_range", "largest motion vector length", OFF(me_range), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("ibias", "quantiser bias of intra blocks", OFF(intra_quant_bias), 999999, INT_MIN, INT_MAX, E|V),
    opt::integer("pbias", "quantiser bias of inter blocks", OFF(inter_quant_bias), 999999, INT_MIN, INT_MAX, E|V),
    opt::integer("color_table_id", nullptr, OFF(color_table_id), 0, INT_MIN, INT_MAX, 0),
    opt::integer("internal_buffer_count", nullptr, OFF(internal_buffer_count), 0, INT_MIN, INT_MAX, 0),
    opt::integer("global_quality", nullptr, OFF(global_quality), 0, INT_MIN, INT_MAX, V|A|E),
    opt::integer("coder", nullptr, OFF(coder_type), 0, INT_MIN, INT_MAX, E|V, "coder"),
    opt::constant("vlc", nullptr, 0, E|V, "coder"),
    opt::constant("ac", nullptr, 1, E|V, "coder"),
    opt::constant("raw", nullptr, 2, E|V, "coder"),
    opt::constant("rle", nullptr, 3, E|V, "coder"),
    opt::constant("deflate", nullptr, 4, E|V, "coder"),
    opt::integer("context", "context model of arithmetic coders", OFF(context_model), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("slice_flags", nullptr, OFF(slice_flags), 0, INT_MIN, INT_MAX, 0),
    opt::integer("xvmc_acceleration", nullptr, OFF(xvmc_acceleration), 0, INT_MIN, INT_MAX, 0),
    opt::integer("mbd", "macroblock decision method", OFF(mb_decision), 0, INT_MIN, INT_MAX, E|V, "mbd"),
    opt::constant("simple", nullptr, 0, E|V, "mbd"),
    opt::constant("bits", nullptr, 1, E|V, "mbd"),
    opt::constant("rd", nullptr, 2, E|V, "mbd"),
    opt::integer("stream_codec_tag", nullptr, OFF(stream_codec_tag), 0, INT_MIN, INT_MAX, 0),
    opt::integer("sc_threshold", "scene change threshold", OFF(scenechange_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("lmin", "smallest Lagrange factor", OFF(lmin), 236, 0, INT_MAX, E|V),
    opt::integer("lmax", "largest Lagrange factor", OFF(lmax), 3658, 0, INT_MAX, E|V),
    opt::integer("nr", "noise reduction strength", OFF(noise_reduction), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("rc_init_occupancy", "bits loaded into the rate control buffer before decoding starts", OFF(rc_initial_buffer_occupancy), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("antialias", "MP3 antialias method", OFF(antialias_algo), 0, INT_MIN, INT_MAX, D|V, "aa"),
    opt::constant("auto", nullptr, 0, D|V, "aa"),
    opt::constant("fastint", nullptr, 1, D|V, "aa"),
    opt::constant("int", nullptr, 2, D|V, "aa"),
    opt::constant("float", nullptr, 3, D|V, "aa"),
    opt::integer("inter_threshold", nullptr, OFF(inter_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::flags("flags2", nullptr, OFF(flags2), 917760, 0, UINT_MAX, E|D|A|V, "flags2"),
    opt::constant("fast", nullptr, 1, E|D|A|V, "flags2"),
    opt::constant("sgop", nullptr, 2, E|D|A|V, "flags2"),
    opt::constant("noout", nullptr, 4, E|D|A|V, "flags2"),
    opt::constant("local_header", nullptr, 8, E|D|A|V, "flags2"),
    opt::constant("chunks", nullptr, 32768, E|D|A|V, "flags2"),
    opt::constant("showall", nullptr, 4194304, E|D|A|V, "flags2"),
    opt::constant("bpyramid", nullptr, 16, E|D|A|V, "flags2"),
    opt::constant("wpred", nullptr, 32, E|D|A|V, "flags2"),
    opt::constant("mixed_refs", nullptr, 64, E|D|A|V, "flags2"),
    opt::constant("dct8x8", nullptr, 128, E|D|A|V, "flags2"),
    opt::constant("fastpskip", nullptr, 256, E|D|A|V, "flags2"),
    opt::constant("aud", nullptr, 512, E|D|A|V, "flags2"),
    opt::constant("skiprd", nullptr, 16384, E|D|A|V, "flags2"),
    opt::constant("ivlc", nullptr, 2048, E|D|A|V, "flags2"),
    opt::constant("drop_frame_timecode", nullptr, 8192, E|D|A|V, "flags2"),
    opt::constant("non_linear_q", nullptr, 65536, E|D|A|V, "flags2"),
    opt::constant("reservoir", nullptr, 131072, E|D|A|V, "flags2"),
    opt::constant("mbtree", nullptr, 262144, E|D|A|V, "flags2"),
    opt::constant("psy", nullptr, 524288, E|D|A|V, "flags2"),
    opt::constant("ssim", nullptr, 1048576, E|D|A|V, "flags2"),
    opt::constant("intra_refresh", nullptr, 2097152, E|D|A|V, "flags2"),
    opt::integer("error", nullptr, OFF(error_rate), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("qns", "quantiser noise shaping", OFF(quantizer_noise_shaping), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("threads", nullptr, OFF(thread_count), 1, 0, INT_MAX, E|D|V, "threads"),
    opt::constant("auto", nullptr, 0, E|D|V, "threads"),
    opt::integer("me_threshold", "motion search threshold", OFF(me_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("mb_threshold", "macroblock threshold", OFF(mb_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("dc", "precision of intra DC coefficients", OFF(intra_dc_precision), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("nssew", "weight of the noise preserving compare function", OFF(nsse_weight), 8, INT_MIN, INT_MAX, E|V),
    opt::integer("skip_top", "macroblock rows skipped at the top", OFF(skip_top), 0, INT_MIN, INT_MAX, V|D),
    opt::integer("skip_bottom", "macroblock rows skipped at the bottom", OFF(skip_bottom), 0, INT_MIN, INT_MAX, V|D),
    opt::integer("profile", nullptr, OFF(profile), -99, INT_MIN, INT_MAX, E|A|V, "profile"),
    opt::constant("unknown", nullptr, -99, E|A|V, "profile"),
    opt::constant("aac_main", nullptr, 0, E|A|V, "profile"),
    opt::constant("aac_low", nullptr, 1, E|A|V, "profile"),
    opt::constant("aac_ssr", nullptr, 2, E|A|V, "profile"),
    opt::constant("aac_ltp", nullptr, 3, E|A|V, "profile"),
    opt::constant("dts", nullptr, 20, E|A|V, "profile"),
    opt::constant("dts_es", nullptr, 30, E|A|V, "profile"),
    opt::constant("dts_96_24", nullptr, 40, E|A|V, "profile"),
    opt::constant("dts_hd_hra", nullptr, 50, E|A|V, "profile"),
    opt::constant("dts_hd_ma", nullptr, 60, E|A|V, "profile"),
    opt::integer("level", nullptr, OFF(level), -99, INT_MIN, INT_MAX, E|A|V, "level"),
    opt::constant("unknown", nullptr, -99, E|A|V, "level"),
    opt::integer("lowres", "decode at reduced size: 1 = 1/2, 2 = 1/4, 3 = 1/8", OFF(lowres), 0, 0, INT_MAX, D|A|V),
    opt::integer("skip_threshold", "frame skip threshold", OFF(frame_skip_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("skip_factor", "frame skip factor", OFF(frame_skip_factor), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("skip_exp", "frame skip exponent", OFF(frame_skip_exp), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("skipcmp", "compare function of frame skipping", OFF(frame_skip_cmp), 13, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt::real("border_mask", "coarser quantisation near the picture borders", OFF(border_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt::integer("mblmin", "smallest macroblock Lagrange factor", OFF(mb_lmin), 236, 1, 32767, E|V),
    opt::integer("mblmax", "largest macroblock Lagrange factor", OFF(mb_lmax), 3658, 1, 32767, E|V),
    opt::integer("mepc", "motion search bit rate penalty (256 = 1.0)", OFF(me_penalty_compensation), 256, INT_MIN, INT_MAX, E|V),
    opt::integer("skip_loop_filter", nullptr, OFF(skip_loop_filter), 0, INT_MIN, INT_MAX, D|V, "mxdiscard"),
    opt::constant("none", nullptr, -16, D|V, "mxdiscard"),
    opt::constant("default", nullptr, 0, D|V, "mxdiscard"),
    opt::constant("noref", nullptr, 8, D|V, "mxdiscard"),
    opt::constant("bidir", nullptr, 16, D|V, "mxdiscard"),
    opt::constant("nokey", nullptr, 32, D|V, "mxdiscard"),
    opt::constant("all", nullptr, 48, D|V, "mxdiscard"),
    opt::integer("skip_idct", nullptr, OFF(skip_idct), 0, INT_MIN, INT_MAX, D|V, "mxdiscard"),
    opt::integer("skip_frame", nullptr, OFF(skip_frame), 0, INT_MIN, INT_MAX, D|V, "mxdiscard"),
    opt::integer("bidir_refine", "refinement of the two vectors of bidirectional blocks", OFF(bidir_refine), 1, 0, 4, E|V),
    opt::integer("brd_scale", "downscaling for the B-frame decision", OFF(brd_scale), 0, 0, 10, E|V),
    opt::real("crf", "constant quality mode and its quality", OFF(crf), 0, 0, 63, E|V),
    opt::integer("cqp", "constant quantiser mode and its quantiser", OFF(cqp), -1, INT_MIN, INT_MAX, E|V),
    opt::integer("keyint_min", "fewest frames between key frames", OFF(keyint_min), 25, INT_MIN, INT_MAX, E|V),
    opt::integer("refs", "reference frames for motion compensation", OFF(refs), 1, INT_MIN, INT_MAX, E|V),
    opt::integer("chromaoffset", "chroma quantiser offset from luma", OFF(chromaoffset), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("bframebias", "preference for B-frames", OFF(bframebias), 0, INT_MIN, INT_MAX, V|E),
    opt::integer("trellis", "rate-distortion optimal quantisation", OFF(trellis), 0, INT_MIN, INT_MAX, V|A|E),
    opt::integer("directpred", "direct vector prediction: 0 none, 1 spatial, 2 temporal, 3 auto", OFF(directpred), -1, INT_MIN, INT_MAX, E|V),
    opt::real("complexityblur", "smoothing of the quantiser before curve compression", OFF(complexityblur), -1, -1, FLT_MAX, E|V),
    opt::integer("deblockalpha", "loop filter alpha offset", OFF(deblockalpha), 0, -6, 6, E|V),
    opt::integer("deblockbeta", "loop filter beta offset", OFF(deblockbeta), 0, -6, 6, E|V),
    opt::flags("partitions", "macroblock partitions to consider", OFF(partitions), 0, INT_MIN, INT_MAX, E|V, "partitions"),
    opt::constant("parti4x4", nullptr, 1, E|V, "partitions"),
    opt::constant("parti8x8", nullptr, 2, E|V, "partitions"),
    opt::constant("partp4x4", nullptr, 32, E|V, "partitions"),
    opt::constant("partp8x8", nullptr, 16, E|V, "partitions"),
    opt::constant("partb8x8", nullptr, 256, E|V, "partitions"),
    opt::integer("sc_factor", "weight of the quantiser in scene change decisions", OFF(scenechange_factor), 6, 0, INT_MAX, E|V),
    opt::integer("mv0_threshold", nullptr, OFF(mv0_threshold), 256, 0, INT_MAX, E|V),
    opt::integer("b_sensitivity", "sensitivity of B-frame strategy 1", OFF(b_sensitivity), 40, 1, INT_MAX, E|V),
    opt::integer("compression_level", nullptr, OFF(compression_level), -1, INT_MIN, INT_MAX, E|A|V),
    opt::integer("min_prediction_order", nullptr, OFF(min_prediction_order), -1, INT_MIN, INT_MAX, E|A),
    opt::integer("max_prediction_order", nullptr, OFF(max_prediction_order), -1, INT_MIN, INT_MAX, E|A),
    opt::integer("lpc_coeff_precision", "LPC coefficient precision", OFF(lpc_coeff_precision), 0, 0, INT_MAX, E|A),
    opt::integer("prediction_order_method", "how the prediction order is searched", OFF(prediction_order_method), -1, INT_MIN, INT_MAX, E|A),
    opt::integer("min_partition_order", "smallest partition order", OFF(min_partition_order), -1, INT_MIN, INT_MAX, E|A),
    opt::integer("max_partition_order", "largest partition order", OFF(max_partition_order), -1, INT_MIN, INT_MAX, E|A),
    opt::int64("timecode_frame_start", "first frame number of the GOP time code", OFF(timecode_frame_start), 0, 0, INT64_MAX, E|V),
    opt::integer("request_channels", "channels a decoder should output", OFF(request_channels), 0, 0, INT_MAX, D|A),
    opt::real("drc_scale", "share of dynamic range compression applied", OFF(drc_scale), 0, 0, 1, D|A),
    opt::integer("bits_per_raw_sample", nullptr, OFF(bits_per_raw_sample), 0, INT_MIN, INT_MAX, 0),
    opt::int64("channel_layout", nullptr, OFF(channel_layout), 0, 0, INT64_MAX, E|D|A, "channel_layout"),
    opt::int64("request_channel_layout", nullptr, OFF(request_channel_layout), 0, 0, INT64_MAX, D|A, "request_channel_layout"),
    opt::real("rc_max_vbv_use", nullptr, OFF(rc_max_available_vbv_use), 1.0 / 3, 0, FLT_MAX, E|V),
    opt::real("rc_min_vbv_use", nullptr, OFF(rc_min_vbv_overflow_use), 3, 0, FLT_MAX, E|V),
    opt::integer("ticks_per_frame", nullptr, OFF(ticks_per_frame), 1, 1, INT_MAX, E|D|A|V),
    opt::integer("color_primaries", nullptr, OFF(color_primaries), 2, 1, 8, E|D|V),
    opt::integer("color_trc", nullptr, OFF(color_trc), 2, 1, 7, E|D|V),
    opt::integer("colorspace", nullptr, OFF(colorspace), 2, 1, 8, E|D|V),
    opt::integer("color_range", nullptr, OFF(color_range), 0, 0, 2, E|D|V),
    opt::integer("chroma_sample_location", nullptr, OFF(chroma_sample_location), 0, 0, 6, E|D|V),
    opt::real("psy_rd", "psycho-visual strength", OFF(psy_rd), -1, -1, FLT_MAX, E|V),
    opt::real("psy_trellis", "psycho-visual trellis strength", OFF(psy_trellis), -1, -1, FLT_MAX, E|V),
    opt::integer("aq_mode", "adaptive quantisation method", OFF(aq_mode), -1, -1, INT_MAX, E|V),
    opt::real("aq_strength", "adaptive quantisation strength", OFF(aq_strength), -1, -1, FLT_MAX, E|V),
    opt::integer("rc_lookahead", "frames looked ahead for frame type decisions", OFF(rc_lookahead), 40, -1, INT_MAX, E|V),
    opt::real("crf_max", "worst quality the buffer constraint may force in crf mode", OFF(crf_max), 0, 0, 51, E|V),
    opt::integer("log_level_offset", "added to the level of every message", OFF(log_level_offset), 0, INT_MIN, INT_MAX, 0),
    opt::integer("lpc_type", "LPC method", OFF(lpc_type), -1, -1, 3, E|A, "lpc_type"),
    opt::constant("none", nullptr, 0, E|A, "lpc_type"),
    opt::constant("fixed", nullptr, 1, E|A, "lpc_type"),
    opt::constant("levinson", nullptr, 2, E|A, "lpc_type"),
    opt::constant("cholesky", nullptr, 3, E|A, "lpc_type"),
    opt::integer("lpc_passes", "LPC passes", OFF(lpc_passes), -1, INT_MIN, INT_MAX, E|A),
    opt::integer("slices", "slices per picture", OFF(slices), 0, 0, INT_MAX, E|V),
    opt::flags("thread_type", "kinds of threads to use", OFF(thread_type), 3, 0, INT_MAX, E|D|V, "thread_type"),
    opt::constant("slice", nullptr, 2, E|D|V, "thread_type"),
    opt::constant("frame", nullptr, 1, E|D|V, "thread_type"),
    opt::integer("audio_service_type", "audio service type", OFF(audio_service_type), 0, 0, 8, E|A, "audio_service_type"),
    opt::constant("ma", nullptr, 0, E|A, "audio_service_type"),
    opt::constant("ef", nullptr, 1, E|A, "audio_service_type"),
    opt::constant("vi", nullptr, 2, E|A, "audio_service_type"),
    opt::constant("hi", nullptr, 3, E|A, "audio_service_type"),
    opt::constant("di", nullptr, 4, E|A, "audio_service_type"),
    opt::constant("co", nullptr, 5, E|A, "audio_service_type"),
    opt::constant("em", nullptr, 6, E|A, "audio_service_type"),
    opt::constant("vo", nullptr, 7, E|A, "audio_service_type"),
    opt::constant("ka", nullptr, 8, E|A, "audio_service_type"),
    opt::integer("request_sample_fmt", "sample format decoders should prefer", OFF(request_sample_fmt), -1, -1, 9, D|A, "request_sample_fmt"),
    opt::constant("u8", nullptr, 0, D|A, "request_sample_fmt"),
    opt::constant("s16", nullptr, 1, D|A, "request_sample_fmt"),
    opt::constant("s32", nullptr, 2, D|A, "request_sample_fmt"),
    opt::constant("flt", nullptr, 3, D|A, "request_sample_fmt"),
    opt::constant("dbl", nullptr, 4, D|A, "request_sample_fmt"),
    {},
};

#undef OFF

// Name callback of the class. It receives the context as an untyped pointer, so it must only be
// installed in a class whose objects are MxCodecContext records.
const char *context_to_name(void *ptr)
{
    const auto *ctx = static_cast<const MxCodecContext *>(ptr);
    // A context has no codec after mxcodec_get_context_defaults3(), even when that function was
    // given one, and none after mxcodec_copy_context(). Both cases take the fallback below.
    if (ctx->codec)
        return ctx->codec->name;
    // The text "NULL", not a null pointer, so that a caller can print the result without a check.
    return "NULL";
}

// Steps through the objects below a context that have options of their own. There is at most one,
// the codec's private data: the first call, with prev null, returns it, and the next call, with
// prev set to it, returns null and ends the walk.
void *codec_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<MxCodecContext *>(obj);
    // Private data counts as an option object only when the codec has a priv_class, because only
    // then does mxcodec_get_context_defaults3() write a class pointer at its start. Without that
    // test, the first bytes of an unrelated private record would be taken for a class pointer. The
    // codec is tested before its priv_class is read, as it may be null.
    if (!prev && ctx->codec && ctx->codec->priv_class && ctx->priv_data)
        return ctx->priv_data;
    // Reached at the end of the walk, and also for a context that has private data but no codec
    // attached yet. The private options of a freshly allocated context are thus not found through
    // this callback until codec is set.
    return nullptr;
}

// True when a codec registered before c has c's private class.
bool class_seen_before(const MxCodec *c)
{
    // Starts at the first registered codec and stops just before c, so c is not compared with
    // itself. The caller has already checked that c has a class, so two codecs without one are not
    // matched here. Each call walks the list again, which makes a full walk over the classes
    // quadratic in the number of codecs.
    for (const MxCodec *p = mx_codec_next(nullptr); p && p != c; p = mx_codec_next(p))
        if (p->priv_class == c->priv_class)
            return true;
    // No earlier codec shares the class, so c is the place where the walk gives it out.
    return false;
}

// The private classes of the registered codecs, in registration order. A
// class shared by several codecs is given once, at its first codec, so that
// the walk always ends.
const MxClass *codec_child_class_next(const MxClass *prev)
{
    // A null position makes mx_codec_next() begin at the first codec. With prev null it stays so,
    // and the search further down covers the whole registry.
    MxCodec *c = nullptr;
    if (prev) {
        // The walk keeps no state between calls, so its position is found again from the class
        // alone: the first codec with class prev. That is also the codec at which prev was given
        // out, so nothing is skipped or repeated. Take codecs with classes X, Y, X. After Y the
        // third codec is passed over and the walk ends; if its X were returned, the next call
        // would resume at the first codec and go round for ever.
        while ((c = mx_codec_next(c)))
            if (c->priv_class == prev)
                break;
        // prev is not the class of a registered codec, so there is no position to go on from and
        // the walk ends.
        if (!c)
            return nullptr;
    }
    // Continues after the codec found above. Codecs without a private class are passed over, and
    // the null test comes first because class_seen_before() relies on it.
    while ((c = mx_codec_next(c)))
        if (c->priv_class && !class_seen_before(c))
            return c->priv_class;
    // The registry is exhausted. A caller that passes this null back in as prev starts again from
    // the first class.
    return nullptr;
}

// Tells decoders from encoders for one particular context, which the fixed category in the class
// object cannot do because both kinds share that class.
MxClassCategory get_category(void *ptr)
{
    const auto *ctx = static_cast<const MxCodecContext *>(ptr);
    // The codec is tested first since a context may have none. Such a context is reported as an
    // encoder, the same answer as the fixed .category of the class below.
    if (ctx->codec && mxcodec_is_decoder(ctx->codec))
        return MX_CLASS_CATEGORY_DECODER;
    return MX_CLASS_CATEGORY_ENCODER;
}

// The one class object shared by the contexts set up here; each points to it through mx_class, so
// it has to live as long as the program. log_level_offset_field names the same field that the
// "log_level_offset" option writes, which is how setting that option can affect the messages of a
// single context. The designated initialisers must keep the order in which MxClass declares its
// members, or the code does not compile.
const MxClass kCodecContextClass = {
    .class_name = "MxCodecContext",
    .item_name = context_to_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = static_cast<int>(offsetof(MxCodecContext, log_level_offset)),
    .parent_context_field = 0,
    .child_next = codec_child_next,
    .child_class_next = codec_child_class_next,
    .category = MX_CLASS_CATEGORY_ENCODER,
    .get_category = get_category,
};

// Turns a media type into the bit that selects table rows when defaults are applied. The result is
// used both as the mask and as the wanted value, so it must consist of media bits only; adding E
// or D here would narrow the selection to rows that have those bits too.
int media_type_flags(MxMediaType type)
{
    switch (type) {
    case MXMEDIA_TYPE_VIDEO:
        return V;
    case MXMEDIA_TYPE_AUDIO:
        return A;
    case MXMEDIA_TYPE_SUBTITLE:
        return S;
    // Types without a media bit of their own, MXMEDIA_TYPE_UNKNOWN among them, give an empty mask.
    // That is the case for mxcodec_alloc_context() and for defaults requested without a codec.
    default:
        return 0;
    }
}

// A duplicate of size bytes of src followed by padding zero bytes; NULL for
// an empty source is not a failure.
bool dup_padded(uint8_t **dst, const uint8_t *src, size_t size, size_t padding)
{
    *dst = nullptr;
    // Leaves *dst null and reports success, so that a source without data is not mistaken for a
    // failed allocation. Callers that need to tell the two apart look at the return value, not at
    // *dst.
    if (!src || !size)
        return true;
    // The sum is computed in size_t. Callers convert from int after checking that the size is
    // above 0, since a negative int would turn into a huge size_t.
    auto *p = static_cast<uint8_t *>(mx_malloc(size + padding));
    // *dst is already null at this point, so the caller's clean-up finds no stale pointer.
    if (!p)
        return false;
    std::memcpy(p, src, size);
    // The allocation is not assumed to be cleared, so the tail is zeroed explicitly. With size 10
    // and padding 1, bytes 0 to 9 are the copy and byte 10 is 0. The padding is not counted in any
    // size field.
    std::memset(p + size, 0, padding);
    *dst = p;
    return true;
}

} // namespace

// Gives access to the option table and the child classes without a context at hand. The object is
// static and must not be freed; it is the same one that contexts hold in mx_class.
extern "C" const MxClass *mxcodec_get_class(void)
{
    return &kCodecContextClass;
}

// Puts a context into its starting state for codec, or into a general one when codec is null. The
// codec is only read, never stored: s->codec stays null, and attaching the codec is left to a
// later step. Returns 0, MXERROR(EINVAL) for a null context, or MXERROR(ENOMEM) when the private
// data cannot be allocated; in that last case the public fields are already set, but the codec's
// own defaults are not.
extern "C" int mxcodec_get_context_defaults3(MxCodecContext *s, const MxCodec *codec)
{
    if (!s)
        return MXERROR(EINVAL);
    // Earlier contents are not looked at, so s may be raw memory, as it is when it comes from
    // mxcodec_alloc_context3(). For the same reason pointers already in s are forgotten and not
    // freed, so s should own nothing on entry. The zeros also serve as the starting value of
    // fields that no selected table row covers.
    std::memset(s, 0, sizeof(*s));
    // Has to come before the option calls below: they receive only s and find the option table
    // through this pointer.
    s->mx_class = &kCodecContextClass;
    s->codec_type = codec ? codec->type : MXMEDIA_TYPE_UNKNOWN;
    // For a video codec this is V. "ab" lacks that bit and is passed over, which leaves bit_rate
    // at the 200000 of "b"; with A both rows apply in turn and bit_rate ends at 128000.
    const int flags = media_type_flags(s->codec_type);
    // Defaults of bit-field options are sums of their constants. In a video context flags2 becomes
    // 917760, which is 524288 (psy) + 262144 (mbtree) + 131072 (reservoir) + 256 (fastpskip). A
    // new value for such a constant must be carried into the default by hand.
    mx_opt_set_defaults2(s, flags, flags);

    // The "time_base" row has no media bit, so a video or audio mask does not select it and the
    // clearing would leave a denominator of 0. The fixed values from here on come after the table
    // defaults because some of them replace what a row has set.
    s->time_base = mx_make_q(0, 1);
    // Function pointers have no row in the table and would stay null after the clearing. These
    // library versions give a new context a complete set; mxcodec_copy_context() carries over
    // whatever the source holds, including replacements.
    s->get_buffer = mxcodec_default_get_buffer;
    s->release_buffer = mxcodec_default_release_buffer;
    s->reget_buffer = mxcodec_default_reget_buffer;
    s->get_format = mxcodec_default_get_format;
    s->execute = mxcodec_default_execute;
    s->execute2 = mxcodec_default_execute2;
    // "aspect" is a video option, so other media types would otherwise keep a denominator of 0.
    // 0/1 is a valid fraction that can stand for an unknown ratio.
    s->sample_aspect_ratio = mx_make_q(0, 1);
    s->pix_fmt = -1;
    // 0 cannot mean "not set" here, because it is a real format: the constants of
    // "request_sample_fmt" give 0 to u8. The same marker, -1, is that option's default.
    s->sample_fmt = -1;
    // Replaces the 0 that "timecode_frame_start" gives to video contexts. The option accepts
    // values from 0 upwards, so -1 lies outside its range and can be told apart from a frame
    // number chosen by the user, including 0.
    s->timecode_frame_start = -1;
    // A cleared field would read as the valid value 0, so the marker for an unknown time is stored
    // instead.
    s->reordered_opaque = MX_NOPTS_VALUE;

    // Codecs that declare no private size keep priv_data null. The size comes from the codec's
    // description, so it must cover the whole private record, including the leading class pointer
    // when there is a priv_class.
    if (codec && codec->priv_data_size) {
        if (!s->priv_data) {
            // Cleared memory matters for codecs without a priv_class, whose private fields receive
            // no option defaults and start out as zeros.
            s->priv_data = mx_mallocz(static_cast<size_t>(codec->priv_data_size));
            if (!s->priv_data)
                return MXERROR(ENOMEM);
        }
        // The first member of a private record with options must be its class pointer, as the
        // write below goes to offset 0. It has to precede mx_opt_set_defaults(), which is given
        // only the record and finds the options through that pointer. No mask is passed here,
        // unlike for the context itself.
        if (codec->priv_class) {
            *static_cast<const MxClass **>(s->priv_data) = codec->priv_class;
            mx_opt_set_defaults(s->priv_data);
        }
    }
    // Runs last so that a codec can override the general values. A video codec listing "g" with
    // the value "250", for instance, moves gop_size from the table's 12 to 250. Values are strings
    // and go through the same parsing as options set by name.
    if (codec && codec->defaults) {
        // The list has no count; an entry with a null key ends it.
        for (const MxCodecDefault *d = codec->defaults; d->key; d++) {
            const int ret = mx_opt_set(s, d->key, d->value, 0);
            // Keys and values are fixed in the codec's description, so a rejected one is a mistake
            // in the program. It is asserted here and not reported to the caller as an error.
            kv_assert0(ret >= 0);
        }
    }
    return 0;
}

// Same as mxcodec_get_context_defaults3() for callers that know the media type but have no codec.
// No private data is allocated and no codec defaults are applied.
extern "C" int mxcodec_get_context_defaults2(MxCodecContext *s, enum MxMediaType media_type)
{
    MxCodec typed{};
    typed.type = media_type;
    return mxcodec_get_context_defaults3(s, &typed);
}

// Allocates a context and sets its defaults. The caller owns the result together with the
// priv_data inside it. Null means that memory ran out, either for the context or for the private
// data. The codec supplies defaults and private data here but is not attached, so the codec field
// of the result is null.
extern "C" MxCodecContext *mxcodec_alloc_context3(const MxCodec *codec)
{
    // The contents need no clearing at this point, since mxcodec_get_context_defaults3() clears
    // the whole record before it reads any of it.
    auto *ctx = static_cast<MxCodecContext *>(mx_malloc(sizeof(MxCodecContext)));
    if (!ctx)
        return nullptr;
    // ctx is not null, so a failure here can only come after the record was cleared. priv_data is
    // then either null or a real allocation, never leftover memory, and can be handed to
    // mx_free(). It has to go before ctx, which holds the only pointer to it.
    if (mxcodec_get_context_defaults3(ctx, codec) < 0) {
        mx_free(ctx->priv_data);
        mx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Allocates by media type alone, for callers that choose the codec later. A codec with private
// options then still needs its private data, as none is created here.
extern "C" MxCodecContext *mxcodec_alloc_context2(enum MxMediaType media_type)
{
    // Only the type is filled in; the new context keeps its value in codec_type and no pointer to
    // this local record.
    MxCodec typed{};
    typed.type = media_type;
    return mxcodec_alloc_context3(&typed);
}

// Without a media type the mask for the defaults is empty and codec_type stays
// MXMEDIA_TYPE_UNKNOWN, so the caller has to fill in the type itself.
extern "C" MxCodecContext *mxcodec_alloc_context(void)
{
    return mxcodec_alloc_context2(MXMEDIA_TYPE_UNKNOWN);
}

// Copies settings in three steps: the whole record byte for byte, then a reset of the pointers
// that must not be shared, then duplicates of the buffers that belong to the settings. dest and
// src must be different contexts, since src is still read after pointers in dest were reset.
// Returns 0, MXERROR(EINVAL) for a null argument or an open dest, or MXERROR(ENOMEM).
extern "C" int mxcodec_copy_context(MxCodecContext *dest, const MxCodecContext *src)
{
    if (!dest || !src)
        return MXERROR(EINVAL);
    // An open context has live codec state behind its pointers, and the copy below would overwrite
    // them. The check comes before the first write, so a refused dest is unchanged.
    if (mxcodec_is_open(dest)) {
        mx_log(dest, MX_LOG_ERROR, "Tried to copy MxCodecContext %p into already-initialized %p\n",
               static_cast<const void *>(src), static_cast<void *>(dest));
        return MXERROR(EINVAL);
    }
    // Plain values, callbacks and mx_class are complete after this step. The pointers are for the
    // moment those of src, so nothing may return or free through dest until they have been reset
    // below.
    std::memcpy(static_cast<void *>(dest), src, sizeof(*dest));

    // References the copy must not share: they belong to the source, or to
    // its open codec.
    dest->priv_data = nullptr;
    // With codec null the copy is named "NULL", exposes no private options and is reported as an
    // encoder, until a codec is attached. codec_type keeps the source's value. Private options set
    // on the source are not carried over, because priv_data is reset and not duplicated.
    dest->codec = nullptr;
    dest->slice_offset = nullptr;
    dest->hwaccel = nullptr;
    dest->thread_opaque = nullptr;
    dest->internal = nullptr;
    dest->coded_frame = nullptr;
    // From here on the pointers belong to settings and are duplicated further down, while those
    // above stay null. They must all be null before the first allocation: if copying stats_out
    // failed while extradata still pointed into src, the clean-up would free the source's buffer.
    // A new owned pointer in MxCodecContext needs a line here, a duplicate below and a line in the
    // clean-up.
    dest->extradata = nullptr;
    dest->intra_matrix = nullptr;
    dest->inter_matrix = nullptr;
    dest->rc_override = nullptr;
    dest->rc_eq = nullptr;
    dest->stats_out = nullptr;
    dest->subtitle_header = nullptr;

    // Turns false at the first failed allocation. The later steps test it first and are then
    // skipped, so that a single clean-up at the end serves them all.
    bool ok = true;
    // rc_eq is a string option, so setting it on one context replaces that context's string. Each
    // context needs its own copy, or the other would be left with a pointer to a released one.
    if (src->rc_eq) {
        dest->rc_eq = mx_strdup(src->rc_eq);
        ok = dest->rc_eq != nullptr;
    }
    if (ok && src->stats_out) {
        dest->stats_out = mx_strdup(src->stats_out);
        ok = dest->stats_out != nullptr;
    }
    // Sizes are ints and were already copied with the record. Testing for more than 0 keeps a
    // negative value away from the conversion to size_t. The zero bytes after the data allow bit
    // readers to run past its end, and they are not counted in extradata_size.
    if (ok && src->extradata_size > 0)
        ok = dup_padded(&dest->extradata, src->extradata, static_cast<size_t>(src->extradata_size),
                        MXCODEC_INPUT_BUFFER_PADDING_SIZE);
    // One extra zero byte ends the header like a C string, while subtitle_header_size still counts
    // the header alone: a header of 500 bytes takes up 501.
    if (ok && src->subtitle_header_size > 0)
        ok = dup_padded(&dest->subtitle_header, src->subtitle_header,
                        static_cast<size_t>(src->subtitle_header_size), 1);
    // There is no length field for the matrices; a non-null pointer must lead to 64 entries of 16
    // bits, of which all 128 bytes are read here. Null is kept as null and is not a failure.
    if (ok && src->intra_matrix) {
        dest->intra_matrix = static_cast<uint16_t *>(mx_memdup(src->intra_matrix, 64 * sizeof(uint16_t)));
        ok = dest->intra_matrix != nullptr;
    }
    if (ok && src->inter_matrix) {
        dest->inter_matrix = static_cast<uint16_t *>(mx_memdup(src->inter_matrix, 64 * sizeof(uint16_t)));
        ok = dest->inter_matrix != nullptr;
    }
    // The count comes along with the record, so only the array needs duplicating. The test for
    // more than 0 matters for the conversion to size_t and avoids a copy of no bytes, whose null
    // result could not be told from a failure. The elements are copied bytewise.
    if (ok && src->rc_override && src->rc_override_count > 0) {
        dest->rc_override = static_cast<MxRcOverride *>(
            mx_memdup(src->rc_override, static_cast<size_t>(src->rc_override_count) * sizeof(MxRcOverride)));
        ok = dest->rc_override != nullptr;
    }
    // Releases the duplicates made so far. Pointers whose step was not reached are still null from
    // the reset above, so no memory of src is touched. src itself is unchanged, and the caller
    // keeps ownership of the dest record.
    if (!ok) {
        mx_freep(&dest->rc_eq);
        mx_freep(&dest->stats_out);
        mx_freep(&dest->extradata);
        mx_freep(&dest->subtitle_header);
        mx_freep(&dest->intra_matrix);
        mx_freep(&dest->inter_matrix);
        mx_freep(&dest->rc_override);
        // The plain values in dest remain those of src, among them extradata_size,
        // subtitle_header_size and rc_override_count, although the matching pointers are null. A
        // caller that wants to go on using dest should set its defaults again first.
        return MXERROR(ENOMEM);
    }
    return 0;
}
