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

static_assert(std::is_standard_layout_v<MxCodecContext>, "options address the context by offset");

namespace {

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int D = MX_OPT_FLAG_DECODING_PARAM;
constexpr int A = MX_OPT_FLAG_AUDIO_PARAM;
constexpr int V = MX_OPT_FLAG_VIDEO_PARAM;
constexpr int S = MX_OPT_FLAG_SUBTITLE_PARAM;

#define OFF(field) static_cast<int>(offsetof(MxCodecContext, field))

constexpr MxOption make_opt(const char *name, const char *help, int offset, MxOptionType type, double def,
                            double min, double max, int flags, const char *unit)
{
    MxOption o{};
    o.name = name;
    o.help = help;
    o.offset = offset;
    o.type = type;
    o.default_val.dbl = def;
    o.min = min;
    o.max = max;
    o.flags = flags;
    o.unit = unit;
    return o;
}

constexpr MxOption opt_int(const char *name, const char *help, int offset, double def, double min, double max,
                           int flags, const char *unit = nullptr)
{
    return make_opt(name, help, offset, MX_OPT_TYPE_INT, def, min, max, flags, unit);
}

constexpr MxOption opt_int64(const char *name, const char *help, int offset, double def, double min,
                             double max, int flags, const char *unit = nullptr)
{
    return make_opt(name, help, offset, MX_OPT_TYPE_INT64, def, min, max, flags, unit);
}

constexpr MxOption opt_flags(const char *name, const char *help, int offset, double def, double min,
                             double max, int flags, const char *unit = nullptr)
{
    return make_opt(name, help, offset, MX_OPT_TYPE_FLAGS, def, min, max, flags, unit);
}

constexpr MxOption opt_float(const char *name, const char *help, int offset, double def, double min,
                             double max, int flags, const char *unit = nullptr)
{
    return make_opt(name, help, offset, MX_OPT_TYPE_FLOAT, def, min, max, flags, unit);
}

constexpr MxOption opt_rational(const char *name, const char *help, int offset, double def, double min,
                                double max, int flags, const char *unit = nullptr)
{
    return make_opt(name, help, offset, MX_OPT_TYPE_RATIONAL, def, min, max, flags, unit);
}

constexpr MxOption opt_string(const char *name, const char *help, int offset, int flags)
{
    MxOption o = make_opt(name, help, offset, MX_OPT_TYPE_STRING, 0, CHAR_MIN, CHAR_MAX, flags, nullptr);
    o.default_val.str = nullptr;
    return o;
}

constexpr MxOption opt_const(const char *name, const char *help, double value, int flags, const char *unit)
{
    return make_opt(name, help, 0, MX_OPT_TYPE_CONST, value, INT_MIN, INT_MAX, flags, unit);
}

// "b" and "ab" share bit_rate: defaults are applied in table order under a
// media-type mask, so an audio context ends with the "ab" default and a
// video context, which skips "ab", keeps the "b" one.
const MxOption kOptions[] = {
    opt_int("b", "bit rate in bits/s", OFF(bit_rate), 200000, INT_MIN, INT_MAX, E|A|V),
    opt_int("ab", "audio bit rate in bits/s", OFF(bit_rate), 128000, INT_MIN, INT_MAX, E|A),
    opt_int("bt", "allowed deviation from the video bit rate in bits", OFF(bit_rate_tolerance), 4000000, 1, INT_MAX, E|V),
    opt_flags("flags", nullptr, OFF(flags), 0, 0, UINT_MAX, E|D|A|V, "flags"),
    opt_const("mv4", nullptr, 4, E|D|A|V, "flags"),
    opt_const("obmc", nullptr, 1, E|D|A|V, "flags"),
    opt_const("qpel", nullptr, 16, E|D|A|V, "flags"),
    opt_const("loop", nullptr, 2048, E|D|A|V, "flags"),
    opt_const("qscale", nullptr, 2, E|D|A|V, "flags"),
    opt_const("gmc", nullptr, 32, E|D|A|V, "flags"),
    opt_const("mv0", nullptr, 64, E|D|A|V, "flags"),
    opt_const("part", nullptr, 128, E|D|A|V, "flags"),
    opt_const("input_preserved", nullptr, 256, E|D|A|V, "flags"),
    opt_const("pass1", nullptr, 512, E|D|A|V, "flags"),
    opt_const("pass2", nullptr, 1024, E|D|A|V, "flags"),
    opt_const("extern_huff", nullptr, 4096, E|D|A|V, "flags"),
    opt_const("gray", nullptr, 8192, E|D|A|V, "flags"),
    opt_const("emu_edge", nullptr, 16384, E|D|A|V, "flags"),
    opt_const("psnr", nullptr, 32768, E|D|A|V, "flags"),
    opt_const("truncated", nullptr, 65536, E|D|A|V, "flags"),
    opt_const("naq", nullptr, 131072, E|D|A|V, "flags"),
    opt_const("ildct", nullptr, 262144, E|D|A|V, "flags"),
    opt_const("low_delay", nullptr, 524288, E|D|A|V, "flags"),
    opt_const("alt", nullptr, 1048576, E|D|A|V, "flags"),
    opt_const("global_header", nullptr, 4194304, E|D|A|V, "flags"),
    opt_const("bitexact", nullptr, 8388608, E|D|A|V, "flags"),
    opt_const("aic", nullptr, 16777216, E|D|A|V, "flags"),
    opt_const("umv", nullptr, 33554432, E|D|A|V, "flags"),
    opt_const("cbp", nullptr, 67108864, E|D|A|V, "flags"),
    opt_const("qprd", nullptr, 134217728, E|D|A|V, "flags"),
    opt_const("aiv", nullptr, 8, E|D|A|V, "flags"),
    opt_const("slice", nullptr, 268435456, E|D|A|V, "flags"),
    opt_const("ilme", nullptr, 536870912, E|D|A|V, "flags"),
    opt_const("scan_offset", nullptr, 1073741824, E|D|A|V, "flags"),
    opt_const("cgop", nullptr, 2147483648, E|D|A|V, "flags"),
    opt_int("sub_id", nullptr, OFF(sub_id), 0, INT_MIN, INT_MAX, 0),
    opt_int("me_method", "motion search method", OFF(me_method), 5, INT_MIN, INT_MAX, E|V, "me_method"),
    opt_const("zero", nullptr, 1, E|V, "me_method"),
    opt_const("full", nullptr, 2, E|V, "me_method"),
    opt_const("epzs", nullptr, 5, E|V, "me_method"),
    opt_const("esa", nullptr, 2, E|V, "me_method"),
    opt_const("tesa", nullptr, 10, E|V, "me_method"),
    opt_const("dia", nullptr, 5, E|V, "me_method"),
    opt_const("log", nullptr, 3, E|V, "me_method"),
    opt_const("phods", nullptr, 4, E|V, "me_method"),
    opt_const("x1", nullptr, 6, E|V, "me_method"),
    opt_const("hex", nullptr, 7, E|V, "me_method"),
    opt_const("umh", nullptr, 8, E|V, "me_method"),
    opt_const("iter", nullptr, 9, E|V, "me_method"),
    opt_int("extradata_size", nullptr, OFF(extradata_size), 0, INT_MIN, INT_MAX, 0),
    opt_rational("time_base", nullptr, OFF(time_base), 0, INT_MIN, INT_MAX, 0),
    opt_int("g", "frames between key frames", OFF(gop_size), 12, INT_MIN, INT_MAX, E|V),
    opt_int("ar", "audio sample rate in Hz", OFF(sample_rate), 0, INT_MIN, INT_MAX, A|D|E),
    opt_int("ac", "number of audio channels", OFF(channels), 0, INT_MIN, INT_MAX, A|D|E),
    opt_int("cutoff", "audio bandwidth limit in Hz", OFF(cutoff), 0, INT_MIN, INT_MAX, A|E),
    opt_int("frame_size", nullptr, OFF(frame_size), 0, INT_MIN, INT_MAX, A|E),
    opt_int("frame_number", nullptr, OFF(frame_number), 0, INT_MIN, INT_MAX, 0),
    opt_int("delay", nullptr, OFF(delay), 0, INT_MIN, INT_MAX, 0),
    opt_float("qcomp", "how much the quantiser follows frame complexity", OFF(qcompress), 0.5, -FLT_MAX, FLT_MAX, E|V),
    opt_float("qblur", "smoothing of the quantiser over time", OFF(qblur), 0.5, -1, FLT_MAX, E|V),
    opt_int("qmin", "smallest video quantiser", OFF(qmin), 2, -1, 69, E|V),
    opt_int("qmax", "largest video quantiser", OFF(qmax), 31, -1, 1024, E|V),
    opt_int("qdiff", "largest quantiser step between frames", OFF(max_qdiff), 3, INT_MIN, INT_MAX, E|V),
    opt_int("bf", "most B-frames in a row", OFF(max_b_frames), 0, -1, 16, E|V),
    opt_float("b_qfactor", "quantiser factor of B-frames against P-frames", OFF(b_quant_factor), 1.25, -FLT_MAX, FLT_MAX, E|V),
    opt_int("rc_strategy", "rate control method", OFF(rc_strategy), 0, INT_MIN, INT_MAX, V|E),
    opt_int("b_strategy", "how I, P and B frames are chosen", OFF(b_frame_strategy), 0, INT_MIN, INT_MAX, V|E),
    opt_int("wpredp", "weighted prediction of P-frames", OFF(weighted_p_pred), -1, INT_MIN, INT_MAX, E|V),
    opt_int("ps", "target packet size in bytes", OFF(rtp_payload_size), 0, INT_MIN, INT_MAX, V|E),
    opt_int("mv_bits", nullptr, OFF(mv_bits), 0, INT_MIN, INT_MAX, 0),
    opt_int("header_bits", nullptr, OFF(header_bits), 0, INT_MIN, INT_MAX, 0),
    opt_int("i_tex_bits", nullptr, OFF(i_tex_bits), 0, INT_MIN, INT_MAX, 0),
    opt_int("p_tex_bits", nullptr, OFF(p_tex_bits), 0, INT_MIN, INT_MAX, 0),
    opt_int("i_count", nullptr, OFF(i_count), 0, INT_MIN, INT_MAX, 0),
    opt_int("p_count", nullptr, OFF(p_count), 0, INT_MIN, INT_MAX, 0),
    opt_int("skip_count", nullptr, OFF(skip_count), 0, INT_MIN, INT_MAX, 0),
    opt_int("misc_bits", nullptr, OFF(misc_bits), 0, INT_MIN, INT_MAX, 0),
    opt_int("frame_bits", nullptr, OFF(frame_bits), 0, INT_MIN, INT_MAX, 0),
    opt_int("codec_tag", nullptr, OFF(codec_tag), 0, INT_MIN, INT_MAX, 0),
    opt_flags("bug", "decoder work-arounds for known encoder bugs", OFF(workaround_bugs), 1, INT_MIN, INT_MAX, D|V, "bug"),
    opt_const("autodetect", nullptr, 1, D|V, "bug"),
    opt_const("old_msmpeg4", nullptr, 2, D|V, "bug"),
    opt_const("xvid_ilace", nullptr, 4, D|V, "bug"),
    opt_const("ump4", nullptr, 8, D|V, "bug"),
    opt_const("no_padding", nullptr, 16, D|V, "bug"),
    opt_const("amv", nullptr, 32, D|V, "bug"),
    opt_const("ac_vlc", nullptr, 0, D|V, "bug"),
    opt_const("qpel_chroma", nullptr, 64, D|V, "bug"),
    opt_const("std_qpel", nullptr, 128, D|V, "bug"),
    opt_const("qpel_chroma2", nullptr, 256, D|V, "bug"),
    opt_const("direct_blocksize", nullptr, 512, D|V, "bug"),
    opt_const("edge", nullptr, 1024, D|V, "bug"),
    opt_const("hpel_chroma", nullptr, 2048, D|V, "bug"),
    opt_const("dc_clip", nullptr, 4096, D|V, "bug"),
    opt_const("ms", nullptr, 8192, D|V, "bug"),
    opt_const("trunc", nullptr, 16384, D|V, "bug"),
    opt_int("lelim", "luma single-coefficient elimination threshold", OFF(luma_elim_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_int("celim", "chroma single-coefficient elimination threshold", OFF(chroma_elim_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_int("strict", "how strictly the standards are followed", OFF(strict_std_compliance), 0, INT_MIN, INT_MAX, E|D|A|V, "strict"),
    opt_const("very", nullptr, 2, E|D|A|V, "strict"),
    opt_const("strict", nullptr, 1, E|D|A|V, "strict"),
    opt_const("normal", nullptr, 0, E|D|A|V, "strict"),
    opt_const("unofficial", nullptr, -1, E|D|A|V, "strict"),
    opt_const("experimental", nullptr, -2, E|D|A|V, "strict"),
    opt_float("b_qoffset", "quantiser offset of B-frames against P-frames", OFF(b_quant_offset), 1.25, -FLT_MAX, FLT_MAX, E|V),
    opt_flags("err_detect", "which errors decoders look for", OFF(err_recognition), 1, INT_MIN, INT_MAX, D|A|V, "err_detect"),
    opt_const("crccheck", nullptr, 1, D|A|V, "err_detect"),
    opt_const("bitstream", nullptr, 2, D|A|V, "err_detect"),
    opt_const("buffer", nullptr, 4, D|A|V, "err_detect"),
    opt_const("explode", nullptr, 8, D|A|V, "err_detect"),
    opt_const("careful", nullptr, 65536, D|A|V, "err_detect"),
    opt_const("compliant", nullptr, 131072, D|A|V, "err_detect"),
    opt_const("aggressive", nullptr, 262144, D|A|V, "err_detect"),
    opt_int("er", "how hard decoders look for errors", OFF(error_recognition), 1, INT_MIN, INT_MAX, D|A|V, "er"),
    opt_const("very_aggressive", nullptr, 4, D|A|V, "er"),
    opt_int("has_b_frames", nullptr, OFF(has_b_frames), 0, INT_MIN, INT_MAX, 0),
    opt_int("block_align", nullptr, OFF(block_align), 0, INT_MIN, INT_MAX, 0),
    opt_int("parse_only", nullptr, OFF(parse_only), 0, INT_MIN, INT_MAX, 0),
    opt_int("mpeg_quant", "MPEG quantisers instead of H.263 ones", OFF(mpeg_quant), 0, INT_MIN, INT_MAX, V|E),
    opt_string("stats_out", nullptr, OFF(stats_out), 0),
    opt_float("qsquish", "how the quantiser is kept between qmin and qmax", OFF(rc_qsquish), 0, 0, 99, E|V),
    opt_float("rc_qmod_amp", "quantiser modulation amplitude", OFF(rc_qmod_amp), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_int("rc_qmod_freq", "quantiser modulation period", OFF(rc_qmod_freq), 0, INT_MIN, INT_MAX, V|E),
    opt_int("rc_override_count", nullptr, OFF(rc_override_count), 0, INT_MIN, INT_MAX, 0),
    opt_string("rc_eq", "rate control expression", OFF(rc_eq), V|E),
    opt_int("maxrate", "largest bit rate in bits/s", OFF(rc_max_rate), 0, INT_MIN, INT_MAX, V|A|E),
    opt_int("minrate", "smallest bit rate in bits/s", OFF(rc_min_rate), 0, INT_MIN, INT_MAX, V|A|E),
    opt_int("bufsize", "rate control buffer size in bits", OFF(rc_buffer_size), 0, INT_MIN, INT_MAX, A|V|E),
    opt_float("rc_buf_aggressivity", "rate control buffer aggressivity", OFF(rc_buffer_aggressivity), 1, -FLT_MAX, FLT_MAX, E|V),
    opt_float("i_qfactor", "quantiser factor of I-frames against P-frames", OFF(i_quant_factor), -0.8, -FLT_MAX, FLT_MAX, E|V),
    opt_float("i_qoffset", "quantiser offset of I-frames against P-frames", OFF(i_quant_offset), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_float("rc_init_cplx", "starting complexity of one-pass rate control", OFF(rc_initial_cplx), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_int("dct", "forward transform implementation", OFF(dct_algo), 0, 0, INT_MAX, E|V, "dct"),
    opt_const("auto", nullptr, 0, E|V, "dct"),
    opt_const("fastint", nullptr, 1, E|V, "dct"),
    opt_const("int", nullptr, 2, E|V, "dct"),
    opt_const("mmx", nullptr, 3, E|V, "dct"),
    opt_const("altivec", nullptr, 5, E|V, "dct"),
    opt_const("faan", nullptr, 6, E|V, "dct"),
    opt_float("lumi_mask", "coarser quantisation of bright areas", OFF(lumi_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_float("tcplx_mask", "temporal complexity masking", OFF(temporal_cplx_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_float("scplx_mask", "spatial complexity masking", OFF(spatial_cplx_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_float("p_mask", "inter-block masking", OFF(p_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_float("dark_mask", "coarser quantisation of dark areas", OFF(dark_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_int("idct", "inverse transform implementation", OFF(idct_algo), 0, 0, INT_MAX, E|D|V, "idct"),
    opt_const("auto", nullptr, 0, E|D|V, "idct"),
    opt_const("int", nullptr, 1, E|D|V, "idct"),
    opt_const("simple", nullptr, 2, E|D|V, "idct"),
    opt_const("simplemmx", nullptr, 3, E|D|V, "idct"),
    opt_const("libmpeg2mmx", nullptr, 4, E|D|V, "idct"),
    opt_const("mmi", nullptr, 5, E|D|V, "idct"),
    opt_const("arm", nullptr, 7, E|D|V, "idct"),
    opt_const("altivec", nullptr, 8, E|D|V, "idct"),
    opt_const("sh4", nullptr, 9, E|D|V, "idct"),
    opt_const("simplearm", nullptr, 10, E|D|V, "idct"),
    opt_const("simplearmv5te", nullptr, 16, E|D|V, "idct"),
    opt_const("simplearmv6", nullptr, 17, E|D|V, "idct"),
    opt_const("simpleneon", nullptr, 22, E|D|V, "idct"),
    opt_const("simplealpha", nullptr, 23, E|D|V, "idct"),
    opt_const("h264", nullptr, 11, E|D|V, "idct"),
    opt_const("vp3", nullptr, 12, E|D|V, "idct"),
    opt_const("ipp", nullptr, 13, E|D|V, "idct"),
    opt_const("xvidmmx", nullptr, 14, E|D|V, "idct"),
    opt_const("faani", nullptr, 20, E|D|V, "idct"),
    opt_int("slice_count", nullptr, OFF(slice_count), 0, INT_MIN, INT_MAX, 0),
    opt_flags("ec", "how damaged pictures are concealed", OFF(error_concealment), 3, INT_MIN, INT_MAX, D|V, "ec"),
    opt_const("guess_mvs", nullptr, 1, D|V, "ec"),
    opt_const("deblock", nullptr, 2, D|V, "ec"),
    opt_int("bits_per_coded_sample", nullptr, OFF(bits_per_coded_sample), 0, INT_MIN, INT_MAX, 0),
    opt_int("pred", "prediction method of lossless coders", OFF(prediction_method), 0, INT_MIN, INT_MAX, E|V, "pred"),
    opt_const("left", nullptr, 0, E|V, "pred"),
    opt_const("plane", nullptr, 1, E|V, "pred"),
    opt_const("median", nullptr, 2, E|V, "pred"),
    opt_rational("aspect", "sample aspect ratio", OFF(sample_aspect_ratio), 0, 0, 10, E|V),
    opt_flags("debug", "debugging output to print", OFF(debug), 0, 0, INT_MAX, E|D|A|V|S, "debug"),
    opt_const("pict", nullptr, 1, E|D|A|V|S, "debug"),
    opt_const("rc", nullptr, 2, E|D|A|V|S, "debug"),
    opt_const("bitstream", nullptr, 4, E|D|A|V|S, "debug"),
    opt_const("mb_type", nullptr, 8, E|D|A|V|S, "debug"),
    opt_const("qp", nullptr, 16, E|D|A|V|S, "debug"),
    opt_const("mv", nullptr, 32, E|D|A|V|S, "debug"),
    opt_const("dct_coeff", nullptr, 64, E|D|A|V|S, "debug"),
    opt_const("skip", nullptr, 128, E|D|A|V|S, "debug"),
    opt_const("startcode", nullptr, 256, E|D|A|V|S, "debug"),
    opt_const("pts", nullptr, 512, E|D|A|V|S, "debug"),
    opt_const("er", nullptr, 1024, E|D|A|V|S, "debug"),
    opt_const("mmco", nullptr, 2048, E|D|A|V|S, "debug"),
    opt_const("bugs", nullptr, 4096, E|D|A|V|S, "debug"),
    opt_const("vis_qp", nullptr, 8192, E|D|A|V|S, "debug"),
    opt_const("vis_mb_type", nullptr, 16384, E|D|A|V|S, "debug"),
    opt_const("buffers", nullptr, 32768, E|D|A|V|S, "debug"),
    opt_const("thread_ops", nullptr, 65536, E|D|A|V|S, "debug"),
    opt_int("vismv", "draw motion vectors into the picture", OFF(debug_mv), 0, 0, INT_MAX, D|V, "debug_mv"),
    opt_const("pf", nullptr, 1, D|V, "debug_mv"),
    opt_const("bf", nullptr, 2, D|V, "debug_mv"),
    opt_const("bb", nullptr, 4, D|V, "debug_mv"),
    opt_int("cmp", "compare function of the full-pel search", OFF(me_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt_const("sad", nullptr, 0, E|V, "cmp_func"),
    opt_const("sse", nullptr, 1, E|V, "cmp_func"),
    opt_const("satd", nullptr, 2, E|V, "cmp_func"),
    opt_const("dct", nullptr, 3, E|V, "cmp_func"),
    opt_const("psnr", nullptr, 4, E|V, "cmp_func"),
    opt_const("bit", nullptr, 5, E|V, "cmp_func"),
    opt_const("rd", nullptr, 6, E|V, "cmp_func"),
    opt_const("zero", nullptr, 7, E|V, "cmp_func"),
    opt_const("vsad", nullptr, 8, E|V, "cmp_func"),
    opt_const("vsse", nullptr, 9, E|V, "cmp_func"),
    opt_const("nsse", nullptr, 10, E|V, "cmp_func"),
    opt_const("w53", nullptr, 11, E|V, "cmp_func"),
    opt_const("w97", nullptr, 12, E|V, "cmp_func"),
    opt_const("dctmax", nullptr, 13, E|V, "cmp_func"),
    opt_const("chroma", nullptr, 256, E|V, "cmp_func"),
    opt_int("subcmp", "compare function of the sub-pel search", OFF(me_sub_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt_int("mbcmp", "compare function of macroblock decisions", OFF(mb_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt_int("ildctcmp", "compare function of the interlaced transform decision", OFF(ildct_cmp), 8, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt_int("dia_size", "shape and size of the motion search pattern", OFF(dia_size), 0, INT_MIN, INT_MAX, V|E),
    opt_int("last_pred", "motion predictors taken from the previous frame", OFF(last_predictor_count), 0, INT_MIN, INT_MAX, V|E),
    opt_int("preme", "motion search pre-pass", OFF(pre_me), 0, INT_MIN, INT_MAX, V|E),
    opt_int("precmp", "compare function of the pre-pass", OFF(me_pre_cmp), 0, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt_int("pre_dia_size", "shape and size of the pre-pass pattern", OFF(pre_dia_size), 0, INT_MIN, INT_MAX, V|E),
    opt_int("subq", "sub-pel motion search quality", OFF(me_subpel_quality), 8, INT_MIN, INT_MAX, E|V),
    opt_int("dtg_active_format", nullptr, OFF(dtg_active_format), 0, INT_MIN, INT_MAX, 0),
    opt_int("me_range", "largest motion vector length", OFF(me_range), 0, INT_MIN, INT_MAX, V|E),
    opt_int("ibias", "quantiser bias of intra blocks", OFF(intra_quant_bias), 999999, INT_MIN, INT_MAX, E|V),
    opt_int("pbias", "quantiser bias of inter blocks", OFF(inter_quant_bias), 999999, INT_MIN, INT_MAX, E|V),
    opt_int("color_table_id", nullptr, OFF(color_table_id), 0, INT_MIN, INT_MAX, 0),
    opt_int("internal_buffer_count", nullptr, OFF(internal_buffer_count), 0, INT_MIN, INT_MAX, 0),
    opt_int("global_quality", nullptr, OFF(global_quality), 0, INT_MIN, INT_MAX, V|A|E),
    opt_int("coder", nullptr, OFF(coder_type), 0, INT_MIN, INT_MAX, E|V, "coder"),
    opt_const("vlc", nullptr, 0, E|V, "coder"),
    opt_const("ac", nullptr, 1, E|V, "coder"),
    opt_const("raw", nullptr, 2, E|V, "coder"),
    opt_const("rle", nullptr, 3, E|V, "coder"),
    opt_const("deflate", nullptr, 4, E|V, "coder"),
    opt_int("context", "context model of arithmetic coders", OFF(context_model), 0, INT_MIN, INT_MAX, V|E),
    opt_int("slice_flags", nullptr, OFF(slice_flags), 0, INT_MIN, INT_MAX, 0),
    opt_int("xvmc_acceleration", nullptr, OFF(xvmc_acceleration), 0, INT_MIN, INT_MAX, 0),
    opt_int("mbd", "macroblock decision method", OFF(mb_decision), 0, INT_MIN, INT_MAX, E|V, "mbd"),
    opt_const("simple", nullptr, 0, E|V, "mbd"),
    opt_const("bits", nullptr, 1, E|V, "mbd"),
    opt_const("rd", nullptr, 2, E|V, "mbd"),
    opt_int("stream_codec_tag", nullptr, OFF(stream_codec_tag), 0, INT_MIN, INT_MAX, 0),
    opt_int("sc_threshold", "scene change threshold", OFF(scenechange_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_int("lmin", "smallest Lagrange factor", OFF(lmin), 236, 0, INT_MAX, E|V),
    opt_int("lmax", "largest Lagrange factor", OFF(lmax), 3658, 0, INT_MAX, E|V),
    opt_int("nr", "noise reduction strength", OFF(noise_reduction), 0, INT_MIN, INT_MAX, V|E),
    opt_int("rc_init_occupancy", "bits loaded into the rate control buffer before decoding starts", OFF(rc_initial_buffer_occupancy), 0, INT_MIN, INT_MAX, V|E),
    opt_int("antialias", "MP3 antialias method", OFF(antialias_algo), 0, INT_MIN, INT_MAX, D|V, "aa"),
    opt_const("auto", nullptr, 0, D|V, "aa"),
    opt_const("fastint", nullptr, 1, D|V, "aa"),
    opt_const("int", nullptr, 2, D|V, "aa"),
    opt_const("float", nullptr, 3, D|V, "aa"),
    opt_int("inter_threshold", nullptr, OFF(inter_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_flags("flags2", nullptr, OFF(flags2), 917760, 0, UINT_MAX, E|D|A|V, "flags2"),
    opt_const("fast", nullptr, 1, E|D|A|V, "flags2"),
    opt_const("sgop", nullptr, 2, E|D|A|V, "flags2"),
    opt_const("noout", nullptr, 4, E|D|A|V, "flags2"),
    opt_const("local_header", nullptr, 8, E|D|A|V, "flags2"),
    opt_const("chunks", nullptr, 32768, E|D|A|V, "flags2"),
    opt_const("showall", nullptr, 4194304, E|D|A|V, "flags2"),
    opt_const("bpyramid", nullptr, 16, E|D|A|V, "flags2"),
    opt_const("wpred", nullptr, 32, E|D|A|V, "flags2"),
    opt_const("mixed_refs", nullptr, 64, E|D|A|V, "flags2"),
    opt_const("dct8x8", nullptr, 128, E|D|A|V, "flags2"),
    opt_const("fastpskip", nullptr, 256, E|D|A|V, "flags2"),
    opt_const("aud", nullptr, 512, E|D|A|V, "flags2"),
    opt_const("skiprd", nullptr, 16384, E|D|A|V, "flags2"),
    opt_const("ivlc", nullptr, 2048, E|D|A|V, "flags2"),
    opt_const("drop_frame_timecode", nullptr, 8192, E|D|A|V, "flags2"),
    opt_const("non_linear_q", nullptr, 65536, E|D|A|V, "flags2"),
    opt_const("reservoir", nullptr, 131072, E|D|A|V, "flags2"),
    opt_const("mbtree", nullptr, 262144, E|D|A|V, "flags2"),
    opt_const("psy", nullptr, 524288, E|D|A|V, "flags2"),
    opt_const("ssim", nullptr, 1048576, E|D|A|V, "flags2"),
    opt_const("intra_refresh", nullptr, 2097152, E|D|A|V, "flags2"),
    opt_int("error", nullptr, OFF(error_rate), 0, INT_MIN, INT_MAX, V|E),
    opt_int("qns", "quantiser noise shaping", OFF(quantizer_noise_shaping), 0, INT_MIN, INT_MAX, V|E),
    opt_int("threads", nullptr, OFF(thread_count), 1, 0, INT_MAX, E|D|V, "threads"),
    opt_const("auto", nullptr, 0, E|D|V, "threads"),
    opt_int("me_threshold", "motion search threshold", OFF(me_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_int("mb_threshold", "macroblock threshold", OFF(mb_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_int("dc", "precision of intra DC coefficients", OFF(intra_dc_precision), 0, INT_MIN, INT_MAX, V|E),
    opt_int("nssew", "weight of the noise preserving compare function", OFF(nsse_weight), 8, INT_MIN, INT_MAX, E|V),
    opt_int("skip_top", "macroblock rows skipped at the top", OFF(skip_top), 0, INT_MIN, INT_MAX, V|D),
    opt_int("skip_bottom", "macroblock rows skipped at the bottom", OFF(skip_bottom), 0, INT_MIN, INT_MAX, V|D),
    opt_int("profile", nullptr, OFF(profile), -99, INT_MIN, INT_MAX, E|A|V, "profile"),
    opt_const("unknown", nullptr, -99, E|A|V, "profile"),
    opt_const("aac_main", nullptr, 0, E|A|V, "profile"),
    opt_const("aac_low", nullptr, 1, E|A|V, "profile"),
    opt_const("aac_ssr", nullptr, 2, E|A|V, "profile"),
    opt_const("aac_ltp", nullptr, 3, E|A|V, "profile"),
    opt_const("dts", nullptr, 20, E|A|V, "profile"),
    opt_const("dts_es", nullptr, 30, E|A|V, "profile"),
    opt_const("dts_96_24", nullptr, 40, E|A|V, "profile"),
    opt_const("dts_hd_hra", nullptr, 50, E|A|V, "profile"),
    opt_const("dts_hd_ma", nullptr, 60, E|A|V, "profile"),
    opt_int("level", nullptr, OFF(level), -99, INT_MIN, INT_MAX, E|A|V, "level"),
    opt_const("unknown", nullptr, -99, E|A|V, "level"),
    opt_int("lowres", "decode at reduced size: 1 = 1/2, 2 = 1/4, 3 = 1/8", OFF(lowres), 0, 0, INT_MAX, D|A|V),
    opt_int("skip_threshold", "frame skip threshold", OFF(frame_skip_threshold), 0, INT_MIN, INT_MAX, V|E),
    opt_int("skip_factor", "frame skip factor", OFF(frame_skip_factor), 0, INT_MIN, INT_MAX, V|E),
    opt_int("skip_exp", "frame skip exponent", OFF(frame_skip_exp), 0, INT_MIN, INT_MAX, V|E),
    opt_int("skipcmp", "compare function of frame skipping", OFF(frame_skip_cmp), 13, INT_MIN, INT_MAX, E|V, "cmp_func"),
    opt_float("border_mask", "coarser quantisation near the picture borders", OFF(border_masking), 0, -FLT_MAX, FLT_MAX, V|E),
    opt_int("mblmin", "smallest macroblock Lagrange factor", OFF(mb_lmin), 236, 1, 32767, E|V),
    opt_int("mblmax", "largest macroblock Lagrange factor", OFF(mb_lmax), 3658, 1, 32767, E|V),
    opt_int("mepc", "motion search bit rate penalty (256 = 1.0)", OFF(me_penalty_compensation), 256, INT_MIN, INT_MAX, E|V),
    opt_int("skip_loop_filter", nullptr, OFF(skip_loop_filter), 0, INT_MIN, INT_MAX, D|V, "mxdiscard"),
    opt_const("none", nullptr, -16, D|V, "mxdiscard"),
    opt_const("default", nullptr, 0, D|V, "mxdiscard"),
    opt_const("noref", nullptr, 8, D|V, "mxdiscard"),
    opt_const("bidir", nullptr, 16, D|V, "mxdiscard"),
    opt_const("nokey", nullptr, 32, D|V, "mxdiscard"),
    opt_const("all", nullptr, 48, D|V, "mxdiscard"),
    opt_int("skip_idct", nullptr, OFF(skip_idct), 0, INT_MIN, INT_MAX, D|V, "mxdiscard"),
    opt_int("skip_frame", nullptr, OFF(skip_frame), 0, INT_MIN, INT_MAX, D|V, "mxdiscard"),
    opt_int("bidir_refine", "refinement of the two vectors of bidirectional blocks", OFF(bidir_refine), 1, 0, 4, E|V),
    opt_int("brd_scale", "downscaling for the B-frame decision", OFF(brd_scale), 0, 0, 10, E|V),
    opt_float("crf", "constant quality mode and its quality", OFF(crf), 0, 0, 63, E|V),
    opt_int("cqp", "constant quantiser mode and its quantiser", OFF(cqp), -1, INT_MIN, INT_MAX, E|V),
    opt_int("keyint_min", "fewest frames between key frames", OFF(keyint_min), 25, INT_MIN, INT_MAX, E|V),
    opt_int("refs", "reference frames for motion compensation", OFF(refs), 1, INT_MIN, INT_MAX, E|V),
    opt_int("chromaoffset", "chroma quantiser offset from luma", OFF(chromaoffset), 0, INT_MIN, INT_MAX, V|E),
    opt_int("bframebias", "preference for B-frames", OFF(bframebias), 0, INT_MIN, INT_MAX, V|E),
    opt_int("trellis", "rate-distortion optimal quantisation", OFF(trellis), 0, INT_MIN, INT_MAX, V|A|E),
    opt_int("directpred", "direct vector prediction: 0 none, 1 spatial, 2 temporal, 3 auto", OFF(directpred), -1, INT_MIN, INT_MAX, E|V),
    opt_float("complexityblur", "smoothing of the quantiser before curve compression", OFF(complexityblur), -1, -1, FLT_MAX, E|V),
    opt_int("deblockalpha", "loop filter alpha offset", OFF(deblockalpha), 0, -6, 6, E|V),
    opt_int("deblockbeta", "loop filter beta offset", OFF(deblockbeta), 0, -6, 6, E|V),
    opt_flags("partitions", "macroblock partitions to consider", OFF(partitions), 0, INT_MIN, INT_MAX, E|V, "partitions"),
    opt_const("parti4x4", nullptr, 1, E|V, "partitions"),
    opt_const("parti8x8", nullptr, 2, E|V, "partitions"),
    opt_const("partp4x4", nullptr, 32, E|V, "partitions"),
    opt_const("partp8x8", nullptr, 16, E|V, "partitions"),
    opt_const("partb8x8", nullptr, 256, E|V, "partitions"),
    opt_int("sc_factor", "weight of the quantiser in scene change decisions", OFF(scenechange_factor), 6, 0, INT_MAX, E|V),
    opt_int("mv0_threshold", nullptr, OFF(mv0_threshold), 256, 0, INT_MAX, E|V),
    opt_int("b_sensitivity", "sensitivity of B-frame strategy 1", OFF(b_sensitivity), 40, 1, INT_MAX, E|V),
    opt_int("compression_level", nullptr, OFF(compression_level), -1, INT_MIN, INT_MAX, E|A|V),
    opt_int("min_prediction_order", nullptr, OFF(min_prediction_order), -1, INT_MIN, INT_MAX, E|A),
    opt_int("max_prediction_order", nullptr, OFF(max_prediction_order), -1, INT_MIN, INT_MAX, E|A),
    opt_int("lpc_coeff_precision", "LPC coefficient precision", OFF(lpc_coeff_precision), 0, 0, INT_MAX, E|A),
    opt_int("prediction_order_method", "how the prediction order is searched", OFF(prediction_order_method), -1, INT_MIN, INT_MAX, E|A),
    opt_int("min_partition_order", "smallest partition order", OFF(min_partition_order), -1, INT_MIN, INT_MAX, E|A),
    opt_int("max_partition_order", "largest partition order", OFF(max_partition_order), -1, INT_MIN, INT_MAX, E|A),
    opt_int64("timecode_frame_start", "first frame number of the GOP time code", OFF(timecode_frame_start), 0, 0, INT64_MAX, E|V),
    opt_int("request_channels", "channels a decoder should output", OFF(request_channels), 0, 0, INT_MAX, D|A),
    opt_float("drc_scale", "share of dynamic range compression applied", OFF(drc_scale), 0, 0, 1, D|A),
    opt_int("bits_per_raw_sample", nullptr, OFF(bits_per_raw_sample), 0, INT_MIN, INT_MAX, 0),
    opt_int64("channel_layout", nullptr, OFF(channel_layout), 0, 0, INT64_MAX, E|D|A, "channel_layout"),
    opt_int64("request_channel_layout", nullptr, OFF(request_channel_layout), 0, 0, INT64_MAX, D|A, "request_channel_layout"),
    opt_float("rc_max_vbv_use", nullptr, OFF(rc_max_available_vbv_use), 1.0 / 3, 0, FLT_MAX, E|V),
    opt_float("rc_min_vbv_use", nullptr, OFF(rc_min_vbv_overflow_use), 3, 0, FLT_MAX, E|V),
    opt_int("ticks_per_frame", nullptr, OFF(ticks_per_frame), 1, 1, INT_MAX, E|D|A|V),
    opt_int("color_primaries", nullptr, OFF(color_primaries), 2, 1, 8, E|D|V),
    opt_int("color_trc", nullptr, OFF(color_trc), 2, 1, 7, E|D|V),
    opt_int("colorspace", nullptr, OFF(colorspace), 2, 1, 8, E|D|V),
    opt_int("color_range", nullptr, OFF(color_range), 0, 0, 2, E|D|V),
    opt_int("chroma_sample_location", nullptr, OFF(chroma_sample_location), 0, 0, 6, E|D|V),
    opt_float("psy_rd", "psycho-visual strength", OFF(psy_rd), -1, -1, FLT_MAX, E|V),
    opt_float("psy_trellis", "psycho-visual trellis strength", OFF(psy_trellis), -1, -1, FLT_MAX, E|V),
    opt_int("aq_mode", "adaptive quantisation method", OFF(aq_mode), -1, -1, INT_MAX, E|V),
    opt_float("aq_strength", "adaptive quantisation strength", OFF(aq_strength), -1, -1, FLT_MAX, E|V),
    opt_int("rc_lookahead", "frames looked ahead for frame type decisions", OFF(rc_lookahead), 40, -1, INT_MAX, E|V),
    opt_float("crf_max", "worst quality the buffer constraint may force in crf mode", OFF(crf_max), 0, 0, 51, E|V),
    opt_int("log_level_offset", "added to the level of every message", OFF(log_level_offset), 0, INT_MIN, INT_MAX, 0),
    opt_int("lpc_type", "LPC method", OFF(lpc_type), -1, -1, 3, E|A, "lpc_type"),
    opt_const("none", nullptr, 0, E|A, "lpc_type"),
    opt_const("fixed", nullptr, 1, E|A, "lpc_type"),
    opt_const("levinson", nullptr, 2, E|A, "lpc_type"),
    opt_const("cholesky", nullptr, 3, E|A, "lpc_type"),
    opt_int("lpc_passes", "LPC passes", OFF(lpc_passes), -1, INT_MIN, INT_MAX, E|A),
    opt_int("slices", "slices per picture", OFF(slices), 0, 0, INT_MAX, E|V),
    opt_flags("thread_type", "kinds of threads to use", OFF(thread_type), 3, 0, INT_MAX, E|D|V, "thread_type"),
    opt_const("slice", nullptr, 2, E|D|V, "thread_type"),
    opt_const("frame", nullptr, 1, E|D|V, "thread_type"),
    opt_int("audio_service_type", "audio service type", OFF(audio_service_type), 0, 0, 8, E|A, "audio_service_type"),
    opt_const("ma", nullptr, 0, E|A, "audio_service_type"),
    opt_const("ef", nullptr, 1, E|A, "audio_service_type"),
    opt_const("vi", nullptr, 2, E|A, "audio_service_type"),
    opt_const("hi", nullptr, 3, E|A, "audio_service_type"),
    opt_const("di", nullptr, 4, E|A, "audio_service_type"),
    opt_const("co", nullptr, 5, E|A, "audio_service_type"),
    opt_const("em", nullptr, 6, E|A, "audio_service_type"),
    opt_const("vo", nullptr, 7, E|A, "audio_service_type"),
    opt_const("ka", nullptr, 8, E|A, "audio_service_type"),
    opt_int("request_sample_fmt", "sample format decoders should prefer", OFF(request_sample_fmt), -1, -1, 9, D|A, "request_sample_fmt"),
    opt_const("u8", nullptr, 0, D|A, "request_sample_fmt"),
    opt_const("s16", nullptr, 1, D|A, "request_sample_fmt"),
    opt_const("s32", nullptr, 2, D|A, "request_sample_fmt"),
    opt_const("flt", nullptr, 3, D|A, "request_sample_fmt"),
    opt_const("dbl", nullptr, 4, D|A, "request_sample_fmt"),
    {},
};

#undef OFF

const char *context_to_name(void *ptr)
{
    const auto *ctx = static_cast<const MxCodecContext *>(ptr);
    if (ctx->codec)
        return ctx->codec->name;
    return "NULL";
}

void *codec_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<MxCodecContext *>(obj);
    if (!prev && ctx->codec && ctx->codec->priv_class && ctx->priv_data)
        return ctx->priv_data;
    return nullptr;
}

// True when a codec registered before c has c's private class.
bool class_seen_before(const MxCodec *c)
{
    for (const MxCodec *p = mx_codec_next(nullptr); p && p != c; p = mx_codec_next(p))
        if (p->priv_class == c->priv_class)
            return true;
    return false;
}

// The private classes of the registered codecs, in registration order. A
// class shared by several codecs is given once, at its first codec, so that
// the walk always ends.
const MxClass *codec_child_class_next(const MxClass *prev)
{
    MxCodec *c = nullptr;
    if (prev) {
        while ((c = mx_codec_next(c)))
            if (c->priv_class == prev)
                break;
        if (!c)
            return nullptr;
    }
    while ((c = mx_codec_next(c)))
        if (c->priv_class && !class_seen_before(c))
            return c->priv_class;
    return nullptr;
}

MxClassCategory get_category(void *ptr)
{
    const auto *ctx = static_cast<const MxCodecContext *>(ptr);
    if (ctx->codec && mxcodec_is_decoder(ctx->codec))
        return MX_CLASS_CATEGORY_DECODER;
    return MX_CLASS_CATEGORY_ENCODER;
}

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

int media_type_flags(MxMediaType type)
{
    switch (type) {
    case MXMEDIA_TYPE_VIDEO:
        return V;
    case MXMEDIA_TYPE_AUDIO:
        return A;
    case MXMEDIA_TYPE_SUBTITLE:
        return S;
    default:
        return 0;
    }
}

// A duplicate of size bytes of src followed by padding zero bytes; NULL for
// an empty source is not a failure.
bool dup_padded(uint8_t **dst, const uint8_t *src, size_t size, size_t padding)
{
    *dst = nullptr;
    if (!src || !size)
        return true;
    auto *p = static_cast<uint8_t *>(mx_malloc(size + padding));
    if (!p)
        return false;
    std::memcpy(p, src, size);
    std::memset(p + size, 0, padding);
    *dst = p;
    return true;
}

} // namespace

extern "C" const MxClass *mxcodec_get_class(void)
{
    return &kCodecContextClass;
}

extern "C" int mxcodec_get_context_defaults3(MxCodecContext *s, const MxCodec *codec)
{
    if (!s)
        return MXERROR(EINVAL);
    std::memset(s, 0, sizeof(*s));
    s->mx_class = &kCodecContextClass;
    s->codec_type = codec ? codec->type : MXMEDIA_TYPE_UNKNOWN;
    const int flags = media_type_flags(s->codec_type);
    mx_opt_set_defaults2(s, flags, flags);

    s->time_base = mx_make_q(0, 1);
    s->get_buffer = mxcodec_default_get_buffer;
    s->release_buffer = mxcodec_default_release_buffer;
    s->reget_buffer = mxcodec_default_reget_buffer;
    s->get_format = mxcodec_default_get_format;
    s->execute = mxcodec_default_execute;
    s->execute2 = mxcodec_default_execute2;
    s->sample_aspect_ratio = mx_make_q(0, 1);
    s->pix_fmt = -1;
    s->sample_fmt = -1;
    s->timecode_frame_start = -1;
    s->reordered_opaque = MX_NOPTS_VALUE;

    if (codec && codec->priv_data_size) {
        if (!s->priv_data) {
            s->priv_data = mx_mallocz(static_cast<size_t>(codec->priv_data_size));
            if (!s->priv_data)
                return MXERROR(ENOMEM);
        }
        if (codec->priv_class) {
            *static_cast<const MxClass **>(s->priv_data) = codec->priv_class;
            mx_opt_set_defaults(s->priv_data);
        }
    }
    if (codec && codec->defaults) {
        for (const MxCodecDefault *d = codec->defaults; d->key; d++) {
            const int ret = mx_opt_set(s, d->key, d->value, 0);
            kv_assert0(ret >= 0);
        }
    }
    return 0;
}

extern "C" int mxcodec_get_context_defaults2(MxCodecContext *s, enum MxMediaType media_type)
{
    MxCodec typed{};
    typed.type = media_type;
    return mxcodec_get_context_defaults3(s, &typed);
}

extern "C" MxCodecContext *mxcodec_alloc_context3(const MxCodec *codec)
{
    auto *ctx = static_cast<MxCodecContext *>(mx_malloc(sizeof(MxCodecContext)));
    if (!ctx)
        return nullptr;
    if (mxcodec_get_context_defaults3(ctx, codec) < 0) {
        mx_free(ctx->priv_data);
        mx_free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" MxCodecContext *mxcodec_alloc_context2(enum MxMediaType media_type)
{
    MxCodec typed{};
    typed.type = media_type;
    return mxcodec_alloc_context3(&typed);
}

extern "C" MxCodecContext *mxcodec_alloc_context(void)
{
    return mxcodec_alloc_context2(MXMEDIA_TYPE_UNKNOWN);
}

extern "C" int mxcodec_copy_context(MxCodecContext *dest, const MxCodecContext *src)
{
    if (!dest || !src)
        return MXERROR(EINVAL);
    if (mxcodec_is_open(dest)) {
        mx_log(dest, MX_LOG_ERROR, "Tried to copy MxCodecContext %p into already-initialized %p\n",
               static_cast<const void *>(src), static_cast<void *>(dest));
        return MXERROR(EINVAL);
    }
    std::memcpy(static_cast<void *>(dest), src, sizeof(*dest));

    // References the copy must not share: they belong to the source, or to
    // its open codec.
    dest->priv_data = nullptr;
    dest->codec = nullptr;
    dest->slice_offset = nullptr;
    dest->hwaccel = nullptr;
    dest->thread_opaque = nullptr;
    dest->internal = nullptr;
    dest->coded_frame = nullptr;
    dest->extradata = nullptr;
    dest->intra_matrix = nullptr;
    dest->inter_matrix = nullptr;
    dest->rc_override = nullptr;
    dest->rc_eq = nullptr;
    dest->stats_out = nullptr;
    dest->subtitle_header = nullptr;

    bool ok = true;
    if (src->rc_eq) {
        dest->rc_eq = mx_strdup(src->rc_eq);
        ok = dest->rc_eq != nullptr;
    }
    if (ok && src->stats_out) {
        dest->stats_out = mx_strdup(src->stats_out);
        ok = dest->stats_out != nullptr;
    }
    if (ok && src->extradata_size > 0)
        ok = dup_padded(&dest->extradata, src->extradata, static_cast<size_t>(src->extradata_size),
                        MXCODEC_INPUT_BUFFER_PADDING_SIZE);
    if (ok && src->subtitle_header_size > 0)
        ok = dup_padded(&dest->subtitle_header, src->subtitle_header,
                        static_cast<size_t>(src->subtitle_header_size), 1);
    if (ok && src->intra_matrix) {
        dest->intra_matrix = static_cast<uint16_t *>(mx_memdup(src->intra_matrix, 64 * sizeof(uint16_t)));
        ok = dest->intra_matrix != nullptr;
    }
    if (ok && src->inter_matrix) {
        dest->inter_matrix = static_cast<uint16_t *>(mx_memdup(src->inter_matrix, 64 * sizeof(uint16_t)));
        ok = dest->inter_matrix != nullptr;
    }
    if (ok && src->rc_override && src->rc_override_count > 0) {
        dest->rc_override = static_cast<MxRcOverride *>(
            mx_memdup(src->rc_override, static_cast<size_t>(src->rc_override_count) * sizeof(MxRcOverride)));
        ok = dest->rc_override != nullptr;
    }
    if (!ok) {
        mx_freep(&dest->rc_eq);
        mx_freep(&dest->stats_out);
        mx_freep(&dest->extradata);
        mx_freep(&dest->subtitle_header);
        mx_freep(&dest->intra_matrix);
        mx_freep(&dest->inter_matrix);
        mx_freep(&dest->rc_override);
        return MXERROR(ENOMEM);
    }
    return 0;
}
