/* The tool's option table, the handlers of its per-file options, and the
 * per-file options record with the lists of files it fills. */
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "korvid.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/url.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"

/* ---- Settings ---------------------------------------------------------- */

int file_overwrite = 0;
int no_file_overwrite = 0;
int do_benchmark = 0;
int do_benchmark_all = 0;
int do_pkt_dump = 0;
int do_hex_dump = 0;
int video_sync_method = -1;
int audio_sync_method = 0;
float audio_drift_threshold = 0.1f;
int copy_ts = 0;
int copy_tb = -1;
int opt_shortest = 0;
float dts_delta_threshold = 10.0f;
float dts_error_threshold = 108000.0f;
int exit_on_error = 0;
int print_stats = 1;
int debug_ts = 0;
int frame_bits_per_raw_sample = 0;
int intra_only = 0;
int video_discard = 0;
int same_quant = 0;
int do_psnr = 0;
int intra_dc_precision = 8;
int qp_hist = 0;
int audio_volume = 256;
int input_sync = 0;
int do_deinterlace = 0;
int do_pass = 0;
char *pass_logfilename_prefix = nullptr;
char *vstats_filename = nullptr;
char *video_codec_name = nullptr;
char *audio_codec_name = nullptr;
char *subtitle_codec_name = nullptr;
int using_stdin = 0;
int stdin_interaction = 1;

volatile int received_sigterm = 0;
volatile int received_nb_signals = 0;

namespace {

int decode_interrupt_cb(void *)
{
    return received_nb_signals > 1;
}

} // namespace

const MxIOInterruptCB tool_int_cb = { decode_interrupt_cb, nullptr };

InFile **input_files = nullptr;
int nb_input_files = 0;
OutFile **output_files = nullptr;
int nb_output_files = 0;

namespace {

/* ---- Handlers ---------------------------------------------------------- */

int reissue(FileOptions *o, const char *opt, const char *arg)
{
    return cmd_parse_one(o, opt, arg, tool_options);
}

/* reissue() under a name made by mx_asprintf, which is freed here. */
int reissue_as(FileOptions *o, char *made_name, const char *arg)
{
    if (!made_name)
        return MXERROR(ENOMEM);
    int ret = reissue(o, made_name, arg);
    mx_free(made_name);
    return ret;
}

void set_name(char **dst, const char *arg)
{
    mx_free(*dst);
    *dst = mx_strdup(arg);
}

int opt_show_help(const char *, const char *)
{
    mx_log_set_callback(cmd_help_log_callback);
    cmd_print_usage();
    mx_log(nullptr, MX_LOG_INFO, "\n");
    constexpr int media = CMDF_EXPERT | CMDF_VIDEO | CMDF_AUDIO | CMDF_GRAB;
    cmd_show_help_options(tool_options, "Main options:\n", media | CMDF_SUBTITLE, 0);
    cmd_show_help_options(tool_options, "\nAdvanced options:\n", media | CMDF_SUBTITLE, CMDF_EXPERT);
    cmd_show_help_options(tool_options, "\nVideo options:\n", media, CMDF_VIDEO);
    cmd_show_help_options(tool_options, "\nAdvanced Video options:\n", media, CMDF_VIDEO | CMDF_EXPERT);
    cmd_show_help_options(tool_options, "\nAudio options:\n", media, CMDF_AUDIO);
    cmd_show_help_options(tool_options, "\nAdvanced Audio options:\n", media, CMDF_AUDIO | CMDF_EXPERT);
    cmd_show_help_options(tool_options, "\nSubtitle options:\n", CMDF_GRAB | CMDF_SUBTITLE, CMDF_SUBTITLE);
    cmd_show_help_options(tool_options, "\nAudio/Video grab options:\n", CMDF_GRAB, CMDF_GRAB);
    mx_log(nullptr, MX_LOG_INFO, "\n");
    cmd_show_help_classes();
    return 0;
}

int opt_input(FileOptions *o, const char *, const char *arg)
{
    return tool_open_input(o, arg);
}

/* Options whose handlers need opened input or output files keep their text
 * in the record until those exist. */
int opt_deferred(FileOptions *o, const char *opt, const char *arg)
{
    char *text = mx_asprintf("%s=%s", opt, arg ? arg : "");
    if (!text)
        return MXERROR(ENOMEM);
    o->deferred_opts = static_cast<char **>(
        cmd_append_element(o->deferred_opts, sizeof(*o->deferred_opts), &o->nb_deferred_opts));
    o->deferred_opts[o->nb_deferred_opts - 1] = text;
    return 0;
}

int opt_vframes(FileOptions *o, const char *, const char *arg) { return reissue(o, "frames:v", arg); }
int opt_aframes(FileOptions *o, const char *, const char *arg) { return reissue(o, "frames:a", arg); }
int opt_dframes(FileOptions *o, const char *, const char *arg) { return reissue(o, "frames:d", arg); }
int opt_audio_qscale(FileOptions *o, const char *, const char *arg) { return reissue(o, "q:a", arg); }
int opt_video_filters(FileOptions *o, const char *, const char *arg) { return reissue(o, "filter:v", arg); }
int opt_audio_filters(FileOptions *o, const char *, const char *arg) { return reissue(o, "filter:a", arg); }
int opt_data_codec(FileOptions *o, const char *, const char *arg) { return reissue(o, "codec:d", arg); }

int opt_subtitle_codec(FileOptions *o, const char *, const char *arg)
{
    set_name(&subtitle_codec_name, arg);
    return reissue(o, "codec:s", arg);
}

int opt_audio_codec(FileOptions *o, const char *, const char *arg)
{
    set_name(&audio_codec_name, arg);
    return reissue(o, "codec:a", arg);
}

int opt_video_codec(FileOptions *o, const char *, const char *arg)
{
    set_name(&video_codec_name, arg);
    return reissue(o, "codec:v", arg);
}

/* vtag, atag, stag, vbsf, absf: the name without its first letter, with
 * that letter as stream specifier. */
int opt_old2new(FileOptions *o, const char *opt, const char *arg)
{
    return reissue_as(o, mx_asprintf("%s:%c", opt + 1, *opt), arg);
}

int opt_bitrate(FileOptions *o, const char *opt, const char *arg)
{
    if (!strcmp(opt, "b")) {
        mx_log(nullptr, MX_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        return reissue(o, "b:v", arg);
    }
    return cmd_set_generic(opt, arg);
}

int opt_profile(FileOptions *o, const char *opt, const char *arg)
{
    if (!strcmp(opt, "profile")) {
        mx_log(nullptr, MX_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        return reissue(o, "profile:v", arg);
    }
    return cmd_set_generic(opt, arg);
}

int opt_qscale(FileOptions *o, const char *opt, const char *arg)
{
    if (!strcmp(opt, "qscale")) {
        mx_log(nullptr, MX_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return reissue(o, "q:v", arg);
    }
    return reissue_as(o, mx_asprintf("q%s", opt + 6), arg);
}

int opt_timecode(FileOptions *o, const char *, const char *arg)
{
    char *tcr = mx_asprintf("timecode=%s", arg);
    if (!tcr)
        return MXERROR(ENOMEM);
    int ret = reissue(o, "metadata:g", tcr);
    if (ret >= 0)
        ret = cmd_set_generic("gop_timecode", arg);
    mx_free(tcr);
    return ret;
}

int opt_recording_timestamp(FileOptions *o, const char *opt, const char *arg)
{
    char buf[128];
    time_t recording_timestamp = static_cast<time_t>(cmd_time_or_exit(opt, arg, 0) / 1000000);
    struct tm tm;
    if (!gmtime_r(&recording_timestamp, &tm))
        return MXERROR(EINVAL);
    strftime(buf, sizeof(buf), "creation_time=%FT%T%z", &tm);
    int ret = reissue(o, "metadata", buf);
    mx_log(nullptr, MX_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return ret;
}

int opt_attach(FileOptions *o, const char *, const char *arg)
{
    char *copy = mx_strdup(arg);
    if (!copy)
        return MXERROR(ENOMEM);
    o->attach_files = static_cast<const char **>(
        cmd_append_element(o->attach_files, sizeof(*o->attach_files), &o->nb_attach_files));
    o->attach_files[o->nb_attach_files - 1] = copy;
    return 0;
}

int opt_channel_layout(FileOptions *o, const char *opt, const char *arg)
{
    uint64_t layout = mx_get_channel_layout(arg);
    if (!layout) {
        mx_log(nullptr, MX_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return MXERROR(EINVAL);
    }
    char layout_str[32];
    snprintf(layout_str, sizeof(layout_str), "%" PRIu64, layout);
    int ret = cmd_set_generic(opt, layout_str);
    if (ret < 0)
        return ret;
    /* The channel count follows for the same streams. */
    const char *suffix = strchr(opt, ':');
    char ac_opt[128], ac_str[16];
    snprintf(ac_opt, sizeof(ac_opt), "ac%s", suffix ? suffix : "");
    snprintf(ac_str, sizeof(ac_str), "%d", mx_get_channel_layout_nb_channels(layout));
    return reissue(o, ac_opt, ac_str);
}

int opt_filter_complex(const char *, const char *arg)
{
    return tool_new_filtergraph(arg) ? 0 : MXERROR(ENOMEM);
}

int opt_streamid(FileOptions *o, const char *opt, const char *arg)
{
    char idx_str[16];
    mx_strlcpy(idx_str, arg, sizeof(idx_str));
    char *p = strchr(idx_str, ':');
    if (!p) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               opt);
        tool_exit(1);
    }
    *p++ = '\0';
    int idx = static_cast<int>(cmd_number_or_exit(opt, idx_str, CMDF_INT, 0, 1023));
    int value = static_cast<int>(cmd_number_or_exit(opt, p, CMDF_INT, 0, INT_MAX));
    o->stream_ids = static_cast<int *>(cmd_grow_array(o->stream_ids, sizeof(*o->stream_ids), &o->nb_stream_ids, idx + 1));
    o->stream_ids[idx] = value;
    return 0;
}

/* vpre, apre, spre, fpre: options read from a preset file. */
int opt_preset(FileOptions *o, const char *opt, const char *arg)
{
    char filename[1000], line[1000];
    const char *codec_name = *opt == 'v' ? video_codec_name : *opt == 'a' ? audio_codec_name : subtitle_codec_name;
    FILE *f = cmd_open_kvpreset(filename, sizeof(filename), arg, *opt == 'f', codec_name);
    if (!f) {
        if (!strncmp(arg, "libx264-lossless", strlen("libx264-lossless")))
            mx_log(nullptr, MX_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            mx_log(nullptr, MX_LOG_FATAL, "File for preset '%s' not found\n", arg);
        tool_exit(1);
    }
    while (fgets(line, sizeof(line), f)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        char *value = strchr(line, '=');
        char *key = line;
        if (value) {
            *value++ = '\0';
            value[strcspn(value, "\r\n")] = '\0';
        }
        if (!value || !*key || !*value) {
            if (value)
                value[-1] = '=';
            line[strcspn(line, "\r\n")] = '\0';
            mx_log(nullptr, MX_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename, line);
            fclose(f);
            tool_exit(1);
        }
        mx_log(nullptr, MX_LOG_DEBUG, "kvpreset[%s]: set '%s' = '%s'\n", filename, key, value);
        int ret = 0;
        if (!strcmp(key, "acodec"))
            ret = opt_audio_codec(o, key, value);
        else if (!strcmp(key, "vcodec"))
            ret = opt_video_codec(o, key, value);
        else if (!strcmp(key, "scodec"))
            ret = opt_subtitle_codec(o, key, value);
        else if (!strcmp(key, "dcodec"))
            ret = opt_data_codec(o, key, value);
        else if (cmd_set_generic(key, value) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "%s: Invalid option or argument: '%s=%s', parsed as '%s' = '%s'\n",
                   filename, key, value, key, value);
            fclose(f);
            tool_exit(1);
        }
        if (ret < 0) {
            fclose(f);
            return ret;
        }
    }
    fclose(f);
    return 0;
}

int opt_pass(const char *opt, const char *arg)
{
    do_pass = static_cast<int>(cmd_number_or_exit(opt, arg, CMDF_INT, 1, 3));
    return 0;
}

int opt_passlogfile(const char *, const char *arg)
{
    set_name(&pass_logfilename_prefix, arg);
    return pass_logfilename_prefix ? 0 : MXERROR(ENOMEM);
}

int opt_deinterlace(const char *opt, const char *)
{
    mx_log(nullptr, MX_LOG_WARNING, "-%s is deprecated, use -filter:v yadif instead\n", opt);
    do_deinterlace = 1;
    return 0;
}

int opt_vstats_file(const char *, const char *arg)
{
    set_name(&vstats_filename, arg);
    return vstats_filename ? 0 : MXERROR(ENOMEM);
}

int opt_vstats(const char *opt, const char *)
{
    char filename[40];
    time_t today2 = time(nullptr);
    struct tm today;
    if (!localtime_r(&today2, &today))
        return MXERROR(EINVAL);
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min, today.tm_sec);
    return opt_vstats_file(opt, filename);
}

int opt_removed_crop(const char *opt, const char *)
{
    mx_log(nullptr, MX_LOG_FATAL, "Option '%s' has been removed, use the crop filter instead\n", opt);
    return MXERROR(EINVAL);
}

int opt_removed_pad(const char *opt, const char *)
{
    mx_log(nullptr, MX_LOG_FATAL, "Option '%s' has been removed, use the pad filter instead\n", opt);
    return -1;
}

int opt_video_standard(const char *, const char *arg)
{
    mx_log(nullptr, MX_LOG_WARNING, "This option is deprecated, use -standard.\n");
    return cmd_set_generic("standard", arg);
}

int opt_video_channel(const char *, const char *arg)
{
    mx_log(nullptr, MX_LOG_WARNING, "This option is deprecated, use -channel.\n");
    return cmd_set_generic("channel", arg);
}

int opt_default(const char *opt, const char *arg)
{
    return cmd_set_generic(opt, arg);
}

} // namespace

/* ---- The option table -------------------------------------------------- */

#define OFF(field) offsetof(FileOptions, field)

constinit const CmdOption tool_options[] = {
    { "L", CMDF_EXIT, cmd_show_license, "show license", nullptr },
    { "h", CMDF_EXIT, opt_show_help, "show help", nullptr },
    { "?", CMDF_EXIT, opt_show_help, "show help", nullptr },
    { "help", CMDF_EXIT, opt_show_help, "show help", nullptr },
    { "-help", CMDF_EXIT, opt_show_help, "show help", nullptr },
    { "version", CMDF_EXIT, cmd_show_version, "show version", nullptr },
    { "formats", CMDF_EXIT, cmd_show_formats, "show available formats", nullptr },
    { "codecs", CMDF_EXIT, cmd_show_codecs, "show available codecs", nullptr },
    { "bsfs", CMDF_EXIT, cmd_show_bsfs, "show available bit stream filters", nullptr },
    { "protocols", CMDF_EXIT, cmd_show_protocols, "show available protocols", nullptr },
    { "filters", CMDF_EXIT, cmd_show_filters, "show available filters", nullptr },
    { "pix_fmts", CMDF_EXIT, cmd_show_pix_fmts, "show available pixel formats", nullptr },
    { "sample_fmts", CMDF_EXIT, cmd_show_sample_fmts, "show available audio sample formats", nullptr },
    { "loglevel", CMDF_ARG, cmd_opt_loglevel, "set libmx* logging level", "loglevel" },
    { "v", CMDF_ARG, cmd_opt_loglevel, "set libmx* logging level", "loglevel" },
    { "debug", CMDF_ARG, cmd_opt_debug, "set debug flags", "flags" },
    { "fdebug", CMDF_ARG, cmd_opt_debug, "set debug flags", "flags" },
    { "report", 0, cmd_opt_report, "generate a report", nullptr },
    { "max_alloc", CMDF_ARG, cmd_opt_max_alloc, "set maximum size of a single allocated block", "bytes" },
    { "cpuflags", CMDF_ARG | CMDF_EXPERT, cmd_opt_cpuflags, "force specific cpu flags", "flags" },
    { "f", CMDF_ARG | CMDF_STRING | CMDF_OFFSET, OFF(forced_format), "force the container format", "fmt" },
    { "i", CMDF_ARG | CMDF_CONTEXT, opt_input, "name of an input file", "filename" },
    { "y", CMDF_BOOL, &file_overwrite, "overwrite output files", nullptr },
    { "n", CMDF_BOOL, &no_file_overwrite, "do not overwrite output files", nullptr },
    { "c", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(codec_choices), "choose the codec ('copy' copies the stream)", "codec" },
    { "codec", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(codec_choices), "choose the codec ('copy' copies the stream)", "codec" },
    { "pre", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(presets), "name of a preset", "preset" },
    { "map", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_deferred, "map input streams to the output",
      "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]" },
    { "map_channel", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_deferred,
      "route one audio channel of an input stream to an output stream", "file.stream.channel[:syncfile.syncstream]" },
    { "map_metadata", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(metadata_maps),
      "take the output metadata from an input file", "outfile[,metadata]:infile[,metadata]" },
    { "map_chapters", CMDF_ARG | CMDF_EXPERT | CMDF_INT | CMDF_OFFSET, OFF(chapters_from),
      "take the chapters from an input file", "input_file_index" },
    { "t", CMDF_ARG | CMDF_TIME | CMDF_OFFSET, OFF(duration_limit), "stop after this duration", "duration" },
    { "fs", CMDF_ARG | CMDF_INT64 | CMDF_OFFSET, OFF(size_limit), "stop when the output reaches this many bytes", "limit_size" },
    { "ss", CMDF_ARG | CMDF_TIME | CMDF_OFFSET, OFF(seek_start), "start at this time", "time_off" },
    { "itsoffset", CMDF_ARG | CMDF_TIME | CMDF_OFFSET, OFF(ts_offset), "shift the input timestamps by this time", "time_off" },
    { "itsscale", CMDF_ARG | CMDF_DOUBLE | CMDF_PER_STREAM, OFF(ts_scales), "scale the input timestamps by this factor", "scale" },
    { "timestamp", CMDF_ARG | CMDF_CONTEXT, opt_recording_timestamp, "set the recording date ('now' for the current time)", "time" },
    { "metadata", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(metadata_sets), "add a metadata entry", "string=string" },
    { "dframes", CMDF_ARG | CMDF_CONTEXT, opt_dframes, "stop after this many data frames", "number" },
    { "benchmark", CMDF_BOOL | CMDF_EXPERT, &do_benchmark, "add timings for benchmarking", nullptr },
    { "benchmark_all", CMDF_BOOL | CMDF_EXPERT, &do_benchmark_all, "add timings for each task", nullptr },
    { "timelimit", CMDF_ARG, cmd_opt_timelimit, "set max runtime in seconds", "limit" },
    { "dump", CMDF_BOOL | CMDF_EXPERT, &do_pkt_dump, "dump each input packet", nullptr },
    { "hex", CMDF_BOOL | CMDF_EXPERT, &do_hex_dump, "when dumping packets, also dump the payload", nullptr },
    { "re", CMDF_BOOL | CMDF_EXPERT | CMDF_OFFSET, OFF(native_rate), "read the input at its native rate", nullptr },
    { "target", CMDF_ARG | CMDF_CONTEXT, opt_deferred,
      "set everything for a target (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", with \"pal-\", \"ntsc-\" or \"film-\")", "type" },
    { "vsync", CMDF_ARG | CMDF_INT | CMDF_EXPERT, &video_sync_method, "video sync method", "" },
    { "async", CMDF_ARG | CMDF_INT | CMDF_EXPERT, &audio_sync_method, "audio sync method", "" },
    { "adrift_threshold", CMDF_ARG | CMDF_FLOAT | CMDF_EXPERT, &audio_drift_threshold, "audio drift threshold", "threshold" },
    { "copyts", CMDF_BOOL | CMDF_EXPERT, &copy_ts, "copy timestamps", nullptr },
    { "copytb", CMDF_ARG | CMDF_INT | CMDF_EXPERT, &copy_tb, "copy input stream time base when stream copying", "mode" },
    { "shortest", CMDF_BOOL | CMDF_EXPERT, &opt_shortest, "finish encoding within shortest input", nullptr },
    { "dts_delta_threshold", CMDF_ARG | CMDF_FLOAT | CMDF_EXPERT, &dts_delta_threshold, "timestamp discontinuity delta threshold", "threshold" },
    { "dts_error_threshold", CMDF_ARG | CMDF_FLOAT | CMDF_EXPERT, &dts_error_threshold, "timestamp error delta threshold", "threshold" },
    { "xerror", CMDF_BOOL, &exit_on_error, "exit on error", "error" },
    { "copyinkf", CMDF_BOOL | CMDF_EXPERT | CMDF_PER_STREAM, OFF(copy_leading_nonkey), "copy the non-key frames before the first key frame", nullptr },
    { "frames", CMDF_ARG | CMDF_INT64 | CMDF_PER_STREAM, OFF(frame_limits), "stop after this many frames", "number" },
    { "tag", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(codec_tags), "force the codec tag or fourcc", "fourcc/tag" },
    { "q", CMDF_ARG | CMDF_EXPERT | CMDF_DOUBLE | CMDF_PER_STREAM, OFF(qscales), "encode with a fixed quality (VBR)", "q" },
    { "qscale", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_qscale, "encode with a fixed quality (VBR)", "q" },
    { "profile", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_profile, "set the encoder profile", "profile" },
    { "filter", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(filter_chains), "set the filter chain of the stream", "filter_list" },
    { "filter_complex", CMDF_ARG | CMDF_EXPERT, opt_filter_complex, "create a complex filter graph", "graph_description" },
    { "stats", CMDF_BOOL, &print_stats, "print progress report during encoding", nullptr },
    { "attach", CMDF_ARG | CMDF_CONTEXT, opt_attach, "attach a file to the output", "filename" },
    { "dump_attachment", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(attachment_dumps), "write an attachment to a file", "filename" },
    { "debug_ts", CMDF_BOOL | CMDF_EXPERT, &debug_ts, "print timestamp debugging info", nullptr },
    { "vframes", CMDF_ARG | CMDF_VIDEO | CMDF_CONTEXT, opt_vframes, "stop after this many video frames", "number" },
    { "r", CMDF_ARG | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(frame_rates), "set the frame rate (Hz, fraction or abbreviation)", "rate" },
    { "s", CMDF_ARG | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(frame_sizes), "set the frame size (WxH or abbreviation)", "size" },
    { "aspect", CMDF_ARG | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(aspect_ratios), "set the display aspect ratio (4:3, 16:9, 1.3333, 1.7777)", "aspect" },
    { "pix_fmt", CMDF_ARG | CMDF_EXPERT | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(pixel_formats), "set the pixel format", "format" },
    { "bits_per_raw_sample", CMDF_ARG | CMDF_VIDEO | CMDF_INT, &frame_bits_per_raw_sample, "set the number of bits per raw sample", "number" },
    { "croptop", CMDF_ARG | CMDF_VIDEO, opt_removed_crop, "removed, use the crop filter", "size" },
    { "cropbottom", CMDF_ARG | CMDF_VIDEO, opt_removed_crop, "removed, use the crop filter", "size" },
    { "cropleft", CMDF_ARG | CMDF_VIDEO, opt_removed_crop, "removed, use the crop filter", "size" },
    { "cropright", CMDF_ARG | CMDF_VIDEO, opt_removed_crop, "removed, use the crop filter", "size" },
    { "padtop", CMDF_ARG | CMDF_VIDEO, opt_removed_pad, "removed, use the pad filter", "size" },
    { "padbottom", CMDF_ARG | CMDF_VIDEO, opt_removed_pad, "removed, use the pad filter", "size" },
    { "padleft", CMDF_ARG | CMDF_VIDEO, opt_removed_pad, "removed, use the pad filter", "size" },
    { "padright", CMDF_ARG | CMDF_VIDEO, opt_removed_pad, "removed, use the pad filter", "size" },
    { "padcolor", CMDF_ARG | CMDF_VIDEO, opt_removed_pad, "removed, use the pad filter", "color" },
    { "intra", CMDF_BOOL | CMDF_EXPERT | CMDF_VIDEO, &intra_only, "deprecated use -g 1", nullptr },
    { "vn", CMDF_BOOL | CMDF_VIDEO | CMDF_OFFSET, OFF(no_video), "leave out video", nullptr },
    { "vdt", CMDF_ARG | CMDF_INT | CMDF_EXPERT | CMDF_VIDEO, &video_discard, "discard threshold", "n" },
    { "rc_override", CMDF_ARG | CMDF_EXPERT | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(rc_overrides),
      "override the rate control for intervals", "override" },
    { "vcodec", CMDF_ARG | CMDF_VIDEO | CMDF_CONTEXT, opt_video_codec, "choose the video codec ('copy' copies the stream)", "codec" },
    { "sameq", CMDF_BOOL | CMDF_VIDEO, &same_quant, "use same quantizer as source (implies VBR)", nullptr },
    { "same_quant", CMDF_BOOL | CMDF_VIDEO, &same_quant, "use same quantizer as source (implies VBR)", nullptr },
    { "timecode", CMDF_ARG | CMDF_VIDEO | CMDF_CONTEXT, opt_timecode, "set the initial timecode", "hh:mm:ss[:;.]ff" },
    { "pass", CMDF_ARG | CMDF_VIDEO, opt_pass, "choose the encoding pass (1 or 2)", "n" },
    { "passlogfile", CMDF_ARG | CMDF_VIDEO, opt_passlogfile, "prefix of the two-pass log file", "prefix" },
    { "deinterlace", CMDF_EXPERT | CMDF_VIDEO, opt_deinterlace, "deinterlace the pictures", nullptr },
    { "psnr", CMDF_BOOL | CMDF_EXPERT | CMDF_VIDEO, &do_psnr, "calculate PSNR of compressed frames", nullptr },
    { "vstats", CMDF_EXPERT | CMDF_VIDEO, opt_vstats, "write video coding statistics to a file", nullptr },
    { "vstats_file", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO, opt_vstats_file, "write video coding statistics to this file", "file" },
    { "vfilters", CMDF_ARG | CMDF_VIDEO | CMDF_CONTEXT, opt_video_filters, "set the video filters", "filter list" },
    { "vf", CMDF_ARG | CMDF_VIDEO | CMDF_CONTEXT, opt_video_filters, "set the video filters", "filter list" },
    { "intra_matrix", CMDF_ARG | CMDF_EXPERT | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(intra_matrices),
      "set the intra matrix coefficients", "matrix" },
    { "inter_matrix", CMDF_ARG | CMDF_EXPERT | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(inter_matrices),
      "set the inter matrix coefficients", "matrix" },
    { "top", CMDF_ARG | CMDF_EXPERT | CMDF_INT | CMDF_VIDEO | CMDF_PER_STREAM, OFF(field_orders),
      "field order: top first 1, bottom first 0, automatic -1", "" },
    { "dc", CMDF_ARG | CMDF_INT | CMDF_EXPERT | CMDF_VIDEO, &intra_dc_precision, "intra_dc_precision", "precision" },
    { "vtag", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO | CMDF_CONTEXT, opt_old2new, "force the video tag or fourcc", "fourcc/tag" },
    { "qphist", CMDF_BOOL | CMDF_EXPERT | CMDF_VIDEO, &qp_hist, "show QP histogram", nullptr },
    { "force_fps", CMDF_BOOL | CMDF_EXPERT | CMDF_VIDEO | CMDF_PER_STREAM, OFF(force_fps),
      "keep the chosen frame rate even when the encoder supports better ones", nullptr },
    { "streamid", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_streamid, "set the container id of an output stream", "streamIndex:value" },
    { "force_key_frames", CMDF_ARG | CMDF_EXPERT | CMDF_STRING | CMDF_VIDEO | CMDF_PER_STREAM, OFF(forced_keys),
      "force key frames at these times", "timestamps" },
    { "b", CMDF_ARG | CMDF_VIDEO | CMDF_CONTEXT, opt_bitrate, "video bit rate (better: -b:v)", "bitrate" },
    { "aframes", CMDF_ARG | CMDF_AUDIO | CMDF_CONTEXT, opt_aframes, "stop after this many audio frames", "number" },
    { "aq", CMDF_ARG | CMDF_AUDIO | CMDF_CONTEXT, opt_audio_qscale, "set the audio quality (codec-specific)", "quality" },
    { "ar", CMDF_ARG | CMDF_AUDIO | CMDF_INT | CMDF_PER_STREAM, OFF(sample_rates), "set the audio sample rate (Hz)", "rate" },
    { "ac", CMDF_ARG | CMDF_AUDIO | CMDF_INT | CMDF_PER_STREAM, OFF(channel_counts), "set the number of audio channels", "channels" },
    { "an", CMDF_BOOL | CMDF_AUDIO | CMDF_OFFSET, OFF(no_audio), "leave out audio", nullptr },
    { "acodec", CMDF_ARG | CMDF_AUDIO | CMDF_CONTEXT, opt_audio_codec, "choose the audio codec ('copy' copies the stream)", "codec" },
    { "atag", CMDF_ARG | CMDF_EXPERT | CMDF_AUDIO | CMDF_CONTEXT, opt_old2new, "force the audio tag or fourcc", "fourcc/tag" },
    { "vol", CMDF_ARG | CMDF_AUDIO | CMDF_INT, &audio_volume, "change audio volume (256=normal)", "volume" },
    { "sample_fmt", CMDF_ARG | CMDF_EXPERT | CMDF_STRING | CMDF_AUDIO | CMDF_PER_STREAM, OFF(sample_formats),
      "set the sample format", "format" },
    { "channel_layout", CMDF_ARG | CMDF_EXPERT | CMDF_AUDIO | CMDF_CONTEXT, opt_channel_layout, "set the channel layout", "layout" },
    { "af", CMDF_ARG | CMDF_AUDIO | CMDF_CONTEXT, opt_audio_filters, "set the audio filters", "filter list" },
    { "sn", CMDF_BOOL | CMDF_SUBTITLE | CMDF_OFFSET, OFF(no_subtitle), "leave out subtitles", nullptr },
    { "scodec", CMDF_ARG | CMDF_SUBTITLE | CMDF_CONTEXT, opt_subtitle_codec, "choose the subtitle codec ('copy' copies the stream)", "codec" },
    { "stag", CMDF_ARG | CMDF_EXPERT | CMDF_SUBTITLE | CMDF_CONTEXT, opt_old2new, "force the subtitle tag or fourcc", "fourcc/tag" },
    { "vc", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO | CMDF_GRAB, opt_video_channel, "deprecated, use -channel", "channel" },
    { "tvstd", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO | CMDF_GRAB, opt_video_standard, "deprecated, use -standard", "standard" },
    { "isync", CMDF_BOOL | CMDF_EXPERT | CMDF_GRAB, &input_sync, "sync read on input", "" },
    { "muxdelay", CMDF_ARG | CMDF_FLOAT | CMDF_EXPERT | CMDF_OFFSET, OFF(max_delay), "largest interleaving delay", "seconds" },
    { "muxpreload", CMDF_ARG | CMDF_FLOAT | CMDF_EXPERT | CMDF_OFFSET, OFF(preload), "initial interleaving delay", "seconds" },
    { "bsf", CMDF_ARG | CMDF_STRING | CMDF_PER_STREAM, OFF(bsf_lists), "bitstream filters, separated by commas", "bitstream_filters" },
    { "absf", CMDF_ARG | CMDF_EXPERT | CMDF_AUDIO | CMDF_CONTEXT, opt_old2new, "deprecated, use -bsf:a", "audio bitstream_filters" },
    { "vbsf", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO | CMDF_CONTEXT, opt_old2new, "deprecated, use -bsf:v", "video bitstream_filters" },
    { "apre", CMDF_ARG | CMDF_EXPERT | CMDF_AUDIO | CMDF_CONTEXT, opt_preset, "read audio options from a preset", "preset" },
    { "vpre", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO | CMDF_CONTEXT, opt_preset, "read video options from a preset", "preset" },
    { "spre", CMDF_ARG | CMDF_EXPERT | CMDF_SUBTITLE | CMDF_CONTEXT, opt_preset, "read subtitle options from a preset", "preset" },
    { "fpre", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_preset, "read options from a preset file", "filename" },
    { "dcodec", CMDF_ARG | CMDF_DATA | CMDF_CONTEXT, opt_data_codec, "choose the data codec ('copy' copies the stream)", "codec" },
    { "dn", CMDF_BOOL | CMDF_VIDEO | CMDF_OFFSET, OFF(no_data), "leave out data streams", nullptr },
    { "default", CMDF_ARG | CMDF_EXPERT | CMDF_VIDEO | CMDF_AUDIO, opt_default, "generic catch all option", "" },
    { nullptr, 0, CmdTarget(), nullptr, nullptr },
};

#undef OFF

static_assert(sizeof(tool_options) / sizeof(tool_options[0]) == TOOL_OPTION_COUNT + 1);

/* ---- Per-file options and the file lists --------------------------------- */

namespace {

template <typename T> T *field(FileOptions *o, size_t off)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(o) + off);
}

} // namespace

void tool_reset_file_options(FileOptions *o, int after_input)
{
    for (const CmdOption *po = tool_options; po->name; po++) {
        if (po->flags & CMDF_PER_STREAM) {
            StreamSpecArray *a = field<StreamSpecArray>(o, po->target.off);
            for (int i = 0; i < a->count; i++) {
                mx_freep(&a->values[i].specifier);
                if (po->flags & CMDF_STRING)
                    mx_freep(&a->values[i].u.str);
            }
            mx_freep(&a->values);
            a->count = 0;
        } else if ((po->flags & CMDF_OFFSET) && (po->flags & CMDF_STRING)) {
            mx_freep(field<char *>(o, po->target.off));
        }
    }
    for (int i = 0; i < o->nb_maps; i++)
        mx_freep(&o->maps[i].link_label);
    mx_freep(&o->maps);
    mx_freep(&o->channel_maps);
    mx_freep(&o->stream_ids);
    for (int i = 0; i < o->nb_attach_files; i++)
        mx_free(const_cast<char *>(o->attach_files[i]));
    mx_freep(&o->attach_files);
    for (int i = 0; i < o->nb_deferred_opts; i++)
        mx_free(o->deferred_opts[i]);
    mx_freep(&o->deferred_opts);

    int64_t duration_limit = o->duration_limit;
    *o = FileOptions{};
    o->duration_limit = after_input ? duration_limit : INT64_MAX;
    o->max_delay = 0.7f;
    o->size_limit = UINT64_MAX;
    o->chapters_from = INT_MAX;

    cmd_reset_generic();
}

int tool_open_input(FileOptions *o, const char *name)
{
    if (o->forced_format && !mx_find_input_format(o->forced_format)) {
        mx_log(nullptr, MX_LOG_FATAL, "Unknown input format: '%s'\n", o->forced_format);
        tool_exit(1);
    }
    if (!strcmp(name, "-"))
        name = "pipe:";
    using_stdin |= !strncmp(name, "pipe:", 5) || !strcmp(name, "/dev/stdin");

    InFile *f = static_cast<InFile *>(mx_mallocz(sizeof(*f)));
    if (!f || !(f->name = mx_strdup(name))) {
        mx_free(f);
        cmd_print_error(name, MXERROR(ENOMEM));
        tool_exit(1);
    }
    f->ts_offset = o->ts_offset - (copy_ts ? 0 : o->seek_start);
    f->native_rate = o->native_rate;
    input_files = static_cast<InFile **>(cmd_append_element(input_files, sizeof(*input_files), &nb_input_files));
    input_files[nb_input_files - 1] = f;
    /* FIXME: open the container, probe its streams and seek once the
     * demuxing layer exists; the file is only recorded for now. */

    tool_reset_file_options(o, 1);
    return 0;
}

namespace {

/* Only plain file names can be confirmed: no ':' at all, a drive-letter
 * ':' as second character, or the "file:" protocol. */
bool is_plain_file_name(const char *name)
{
    const char *colon = strchr(name, ':');
    return !colon || colon == name + 1 || !strncmp(name, "file:", 5);
}

} // namespace

void tool_confirm_overwrite(const char *name)
{
    if (file_overwrite && !no_file_overwrite)
        return;
    if (!is_plain_file_name(name))
        return;
    const char *path = name;
    mx_strstart(name, "file:", &path);
    if (access(path, F_OK) != 0)
        return;
    if (using_stdin || (no_file_overwrite && !file_overwrite)) {
        mx_log(nullptr, MX_LOG_FATAL, "File '%s' already exists. Exiting.\n", name);
        tool_exit(1);
    }
    char *shown = mx_url_redact(name);
    fprintf(stderr, "File '%s' already exists. Overwrite ? [y/N] ", shown ? shown : "");
    mx_free(shown);
    fflush(stderr);
    signal(SIGINT, SIG_DFL);
    if (!cmd_ask_yes()) {
        mx_log(nullptr, MX_LOG_FATAL, "Not overwriting - exiting\n");
        tool_exit(1);
    }
    tool_term_init();
}

void tool_open_output(FileOptions *o, const char *name)
{
    if (!strcmp(name, "-"))
        name = "pipe:";

    OutFile *f = static_cast<OutFile *>(mx_mallocz(sizeof(*f)));
    if (!f || !(f->name = mx_strdup(name))) {
        mx_free(f);
        cmd_print_error(name, MXERROR(ENOMEM));
        tool_exit(1);
    }
    f->duration_limit = o->duration_limit;
    f->seek_start = o->seek_start;
    f->size_limit = o->size_limit;
    output_files = static_cast<OutFile **>(cmd_append_element(output_files, sizeof(*output_files), &nb_output_files));
    output_files[nb_output_files - 1] = f;
    /* FIXME: create the muxer context and its streams once the muxing layer
     * exists; until then only the overwrite question is asked. */
    tool_confirm_overwrite(name);

    tool_reset_file_options(o, 0);
}

void tool_free_file_lists()
{
    for (int i = 0; i < nb_output_files; i++) {
        mx_free(output_files[i]->name);
        mx_free(output_files[i]);
    }
    mx_freep(&output_files);
    nb_output_files = 0;
    for (int i = 0; i < nb_input_files; i++) {
        mx_free(input_files[i]->name);
        mx_free(input_files[i]);
    }
    mx_freep(&input_files);
    nb_input_files = 0;
    mx_freep(&pass_logfilename_prefix);
    mx_freep(&vstats_filename);
    mx_freep(&video_codec_name);
    mx_freep(&audio_codec_name);
    mx_freep(&subtitle_codec_name);
}
