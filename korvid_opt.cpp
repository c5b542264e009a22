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
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "korvid.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/url.h"
#include "libmxcodec/bsf.h"
#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxfilter/mxfiltergraph.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mux.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/parseutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

/* ---- Settings ---------------------------------------------------------- */

int file_overwrite = 0;
// -y and -n are stored apart and read as a pair by tool_confirm_overwrite. -y alone skips the
// question, -n alone ends the program when the file exists, and both together fall back to asking,
// as if neither had been given.
int no_file_overwrite = 0;
int do_benchmark = 0;
int do_benchmark_all = 0;
int do_pkt_dump = 0;
int do_hex_dump = 0;
// The option table stores whatever integer the user gives. The range is checked later, by
// tool_check_vsync at the start of tool_open_output, which accepts -1, 0, 1, 2 and 255 and ends
// the program on other values.
int video_sync_method = -1;
int audio_sync_method = 0;
float audio_drift_threshold = 0.1f;
// Read while an input is being opened: it decides whether the start position is subtracted in
// InFile::ts_offset. A change therefore has no effect on inputs that are already open.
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
// Held as the user writes it, in bits. new_video_stream subtracts 8 before it reaches the codec
// context, so the default 8 becomes 0 and 10 becomes 2.
int intra_dc_precision = 8;
int qp_hist = 0;
int audio_volume = 256;
int input_sync = 0;
int do_deinterlace = 0;
// Used as a bit mask in new_video_stream: bit 0 sets the first-pass flag and bit 1 the second-pass
// flag, so 3 asks for both in one run and 0 for neither.
int do_pass = 0;
char *pass_logfilename_prefix = nullptr;
char *vstats_filename = nullptr;
// The three codec names live outside FileOptions, so tool_reset_file_options leaves them alone.
// They keep their value from one file to the next until an option replaces them or
// tool_free_file_lists releases them. They serve as forced decoders in tool_open_input and as the
// codec part of the preset lookup in opt_preset.
char *video_codec_name = nullptr;
char *audio_codec_name = nullptr;
char *subtitle_codec_name = nullptr;
// Sticky: tool_open_input ORs into it, so one input from a pipe or /dev/stdin keeps it set for the
// whole run. tool_confirm_overwrite then refuses to ask, because standard input carries media data
// and cannot also carry the answer.
int using_stdin = 0;
int stdin_interaction = 1;

volatile int received_sigterm = 0;
// Volatile, so that every poll reads memory again instead of a value the compiler kept in a
// register. decode_interrupt_cb compares the count while I/O is in progress.
volatile int received_nb_signals = 0;

namespace {

int decode_interrupt_cb(void *)
{
    // The threshold is above one on purpose of the count: with one signal received the callback
    // returns 0 and the current I/O goes on, with two it returns 1 and asks the I/O layer to give
    // up.
    return received_nb_signals > 1;
}

} // namespace

// One callback for every blocking operation here: it is copied into each input and output context
// and passed by address when attachments are read or dumped. It needs no state of its own, hence
// the null opaque pointer.
const MxIOInterruptCB tool_int_cb = { decode_interrupt_cb, nullptr };

// These four lists grow through cmd_append_element, which updates the matching count. Streams of
// all files share one flat array per direction, and a file finds its own at first_stream plus the
// stream's index. With three streams in file 0, stream 1 of file 1 is input_streams[4].
// tool_free_file_lists releases everything.
InFile **input_files = nullptr;
int nb_input_files = 0;
InStream **input_streams = nullptr;
int nb_input_streams = 0;
OutFile **output_files = nullptr;
int nb_output_files = 0;
OutStream **output_streams = nullptr;
int nb_output_streams = 0;

namespace {

/* ---- Handlers ---------------------------------------------------------- */

int reissue(FileOptions *o, const char *opt, const char *arg)
{
    // Runs another option through the table as if the user had typed it, so an alias needs no
    // storage code of its own. The name may carry a stream specifier, as in "frames:v", which ends
    // up beside the value in the per-stream array.
    return cmd_parse_one(o, opt, arg, tool_options);
}

/* reissue() under a name made by mx_asprintf, which is freed here. */
int reissue_as(FileOptions *o, char *made_name, const char *arg)
{
    // The null check belongs here because callers pass the result of mx_asprintf straight in,
    // without looking at it.
    if (!made_name)
        return MXERROR(ENOMEM);
    int ret = reissue(o, made_name, arg);
    mx_free(made_name);
    return ret;
}

void set_name(char **dst, const char *arg)
{
    // The old string goes before the new one is made, so arg must not point into *dst. When the
    // copy fails *dst is null, and that is how opt_passlogfile and opt_vstats_file detect the
    // failure.
    mx_free(*dst);
    *dst = mx_strdup(arg);
}

int opt_show_help(const char *, const char *)
{
    // Switched before the first line is printed, so that the whole help text goes through the help
    // callback. Nothing here switches it back, which fits the CMDF_EXIT flag on the help entries
    // of the table.
    mx_log_set_callback(cmd_help_log_callback);
    cmd_print_usage();
    mx_log(nullptr, MX_LOG_INFO, "\n");
    // The categories that the section calls below tell apart. Each call pairs a set of category
    // flags with the ones its section is about: the video section passes media with CMDF_VIDEO,
    // and its advanced twin adds CMDF_EXPERT.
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

// Opening happens at once, while the command line is still being read. tool_open_input uses the
// per-file options gathered so far and then resets the record, so options written before -i belong
// to that input and later ones to the next file.
int opt_input(FileOptions *o, const char *, const char *arg)
{
    return tool_open_input(o, arg);
}

// These aliases differ from the general option just by the specifier they add: "-aframes 10"
// becomes "-frames:a 10" and lands in frame_limits with specifier "a". A later entry that matches
// the same stream overrides it, since spec_value takes the last match.
int opt_vframes(FileOptions *o, const char *, const char *arg) { return reissue(o, "frames:v", arg); }
int opt_aframes(FileOptions *o, const char *, const char *arg) { return reissue(o, "frames:a", arg); }
int opt_dframes(FileOptions *o, const char *, const char *arg) { return reissue(o, "frames:d", arg); }
int opt_audio_qscale(FileOptions *o, const char *, const char *arg) { return reissue(o, "q:a", arg); }
int opt_video_filters(FileOptions *o, const char *, const char *arg) { return reissue(o, "filter:v", arg); }
int opt_audio_filters(FileOptions *o, const char *, const char *arg) { return reissue(o, "filter:a", arg); }
int opt_data_codec(FileOptions *o, const char *, const char *arg) { return reissue(o, "codec:d", arg); }

int opt_subtitle_codec(FileOptions *o, const char *, const char *arg)
{
    // This name has a third reader besides inputs and presets: in select_streams_automatically a
    // non-null value lets a subtitle stream be picked even when the output format has no default
    // subtitle codec.
    set_name(&subtitle_codec_name, arg);
    return reissue(o, "codec:s", arg);
}

// Records the choice twice. The global name steers the decoder of inputs opened later and the
// search for presets, while the reissued "codec:a" puts it in the current per-file record, where
// it picks the encoder of an output or the decoder of an input.
int opt_audio_codec(FileOptions *o, const char *, const char *arg)
{
    set_name(&audio_codec_name, arg);
    return reissue(o, "codec:a", arg);
}

// Works like its audio counterpart. opt_target and opt_preset call it directly instead of storing
// "codec:v" themselves, so that the global name and the per-file entry stay in step.
int opt_video_codec(FileOptions *o, const char *, const char *arg)
{
    set_name(&video_codec_name, arg);
    return reissue(o, "codec:v", arg);
}

/* vtag, atag, stag, vbsf, absf: the name without its first letter, with
 * that letter as stream specifier. */
int opt_old2new(FileOptions *o, const char *opt, const char *arg)
{
    // "vtag" gives "tag:v" and "absf" gives "bsf:a". The first letter must therefore be a valid
    // stream type letter and the rest the name of a table entry, which is what a new option using
    // this handler has to respect.
    return reissue_as(o, mx_asprintf("%s:%c", opt + 1, *opt), arg);
}

// A bare "b" is taken as video and reissued as "b:v". The lookup ignores the specifier, so the
// reissued option comes back to this handler, now fails the comparison and goes on to the generic
// codec options. The added specifier is what ends the recursion.
int opt_bitrate(FileOptions *o, const char *opt, const char *arg)
{
    if (!strcmp(opt, "b")) {
        mx_log(nullptr, MX_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        return reissue(o, "b:v", arg);
    }
    return cmd_set_generic(opt, arg);
}

// The same two-step scheme as opt_bitrate: a bare "profile" is warned about and reissued as
// "profile:v", which returns here and is passed to the generic options with its specifier intact.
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
    // "qscale" has six letters, so opt + 6 is the specifier with its colon: "qscale:a" becomes
    // "q:a". The bare name was handled above, so the suffix is not empty here.
    return reissue_as(o, mx_asprintf("q%s", opt + 6), arg);
}

int opt_timecode(FileOptions *o, const char *, const char *arg)
{
    char *tcr = mx_asprintf("timecode=%s", arg);
    if (!tcr)
        return MXERROR(ENOMEM);
    // The timecode is stored in two places: as a global metadata entry of the container and, if
    // that worked, as the encoder option gop_timecode. A failure of the first step skips the
    // second and is returned after the string is freed.
    int ret = reissue(o, "metadata:g", tcr);
    if (ret >= 0)
        ret = cmd_set_generic("gop_timecode", arg);
    mx_free(tcr);
    return ret;
}

int opt_recording_timestamp(FileOptions *o, const char *opt, const char *arg)
{
    char buf[128];
    // cmd_time_or_exit yields microseconds, and the division brings them to the whole seconds that
    // time_t counts. A value of 1500000 becomes 1, so fractions are dropped.
    time_t recording_timestamp = static_cast<time_t>(cmd_time_or_exit(opt, arg, 0) / 1000000);
    struct tm tm;
    if (!gmtime_r(&recording_timestamp, &tm))
        return MXERROR(EINVAL);
    // Builds a complete "key=value" argument for -metadata. Zero seconds gives
    // creation_time=1970-01-01T00:00:00 followed by the zone offset. The reissued name has no
    // specifier, which parse_meta_type later reads as global metadata.
    strftime(buf, sizeof(buf), "creation_time=%FT%T%z", &tm);
    int ret = reissue(o, "metadata", buf);
    mx_log(nullptr, MX_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return ret;
}

int opt_attach(FileOptions *o, const char *, const char *arg)
{
    // The copy is made before the list is touched, so running out of memory leaves the list as it
    // was. The file itself is opened in add_attachments, when the output is opened.
    char *copy = mx_strdup(arg);
    if (!copy)
        return MXERROR(ENOMEM);
    // cmd_append_element may move the array and raises the count. The returned pointer has to be
    // stored first, and the new slot is then the one at count minus one. The other append calls in
    // this program text follow the same pattern.
    o->attach_files = static_cast<const char **>(
        cmd_append_element(o->attach_files, sizeof(*o->attach_files), &o->nb_attach_files));
    o->attach_files[o->nb_attach_files - 1] = copy;
    return 0;
}

int opt_channel_layout(FileOptions *o, const char *opt, const char *arg)
{
    // A mask of zero means the name was not recognised. It is rejected here because further down
    // the channel count is derived from the mask.
    uint64_t layout = mx_get_channel_layout(arg);
    if (!layout) {
        mx_log(nullptr, MX_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return MXERROR(EINVAL);
    }
    char layout_str[32];
    // The generic option takes the mask as decimal text, so a mask of 3 is passed on as "3".
    snprintf(layout_str, sizeof(layout_str), "%" PRIu64, layout);
    int ret = cmd_set_generic(opt, layout_str);
    if (ret < 0)
        return ret;
    /* The channel count follows for the same streams. */
    const char *suffix = strchr(opt, ':');
    // The specifier is copied from the layout option to the count option, so both reach the same
    // streams: "channel_layout:a:1" leads to "ac:a:1", and a name without a colon leads to plain
    // "ac". Without this step the two settings could disagree.
    char ac_opt[128], ac_str[16];
    snprintf(ac_opt, sizeof(ac_opt), "ac%s", suffix ? suffix : "");
    snprintf(ac_str, sizeof(ac_str), "%d", mx_get_channel_layout_nb_channels(layout));
    return reissue(o, ac_opt, ac_str);
}

// Registers the graph without configuring it. tool_open_output configures every graph that is
// still unconfigured, so inputs may be given after this option as long as they come before the
// first output.
int opt_filter_complex(const char *, const char *arg)
{
    return tool_new_filtergraph(arg) ? 0 : MXERROR(ENOMEM);
}

int opt_streamid(FileOptions *o, const char *opt, const char *arg)
{
    // Sized for the longest valid argument: "1023:2147483647" is 15 characters plus the
    // terminator. It is a copy because the colon is overwritten to split the text into index and
    // value.
    char idx_str[16];
    mx_strlcpy(idx_str, arg, sizeof(idx_str));
    char *p = strchr(idx_str, ':');
    if (!p) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               opt);
        // The code relies on tool_exit not returning: with p null, the split right after this
        // block would write through a null pointer. The same holds for most checks of this kind
        // below.
        tool_exit(1);
    }
    *p++ = '\0';
    int idx = static_cast<int>(cmd_number_or_exit(opt, idx_str, CMDF_INT, 0, 1023));
    int value = static_cast<int>(cmd_number_or_exit(opt, p, CMDF_INT, 0, INT_MAX));
    // The array is indexed by output stream number, so index 5 needs six entries even when it is
    // the first one given. tool_new_out_stream takes an id from every entry below nb_stream_ids,
    // including those in between that were not named.
    o->stream_ids = static_cast<int *>(cmd_grow_array(o->stream_ids, sizeof(*o->stream_ids), &o->nb_stream_ids, idx + 1));
    o->stream_ids[idx] = value;
    return 0;
}

/* vpre, apre, spre, fpre: options read from a preset file. */
int opt_preset(FileOptions *o, const char *opt, const char *arg)
{
    char filename[1000], line[1000];
    // The first letter of the option selects the codec name that narrows the search. A codec
    // option must come before the preset option to have an effect here. For fpre the fifth
    // argument below is true instead, and the argument is taken as a file name.
    const char *codec_name = *opt == 'v' ? video_codec_name : *opt == 'a' ? audio_codec_name : subtitle_codec_name;
    FILE *f = cmd_open_kvpreset(filename, sizeof(filename), arg, *opt == 'f', codec_name);
    if (!f) {
        // A prefix comparison, so any preset whose name starts with that text gets the specific
        // hint instead of the general message.
        if (!strncmp(arg, "libx264-lossless", strlen("libx264-lossless")))
            mx_log(nullptr, MX_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            mx_log(nullptr, MX_LOG_FATAL, "File for preset '%s' not found\n", arg);
        tool_exit(1);
    }
    // Lines are applied as they are read, so the entries before a bad line have already taken
    // effect when the error is found. That does no harm where the program ends.
    while (fgets(line, sizeof(line), f)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        // The split is at the first '=', so a value may contain more of them. "vcodec=libx264"
        // gives the key "vcodec" and the value "libx264", with the line ending cut off.
        char *value = strchr(line, '=');
        char *key = line;
        if (value) {
            *value++ = '\0';
            value[strcspn(value, "\r\n")] = '\0';
        }
        // A missing '=', an empty key and an empty value are all syntax errors. If the line had
        // been split, the '=' is put back first, so that the message shows the line as it stands
        // in the file.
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
        // The four codec keys go through their option handlers, because they have to update the
        // per-file record and, except for data, the global codec names. Other keys are treated as
        // generic library options and are not looked up in the tool's own table.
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
            // Handler errors are returned rather than ending the program, so the file has to be
            // closed on this path too.
            fclose(f);
            return ret;
        }
    }
    fclose(f);
    return 0;
}

/* The map "[-]file[:spec][,syncfile[:spec]]" or "[label]". */
int opt_map(FileOptions *o, const char *opt, const char *arg)
{
    (void)opt;
    // Doubles as a flag and as an offset: it is 1 for a leading '-', and arg + negative then skips
    // that character.
    int negative = arg[0] == '-';
    const char *text = arg + negative;
    // Working on a copy lets the comma be replaced by a terminator, while text and arg stay whole
    // for the error messages.
    char *map = mx_strdup(text);
    if (!map)
        return MXERROR(ENOMEM);

    // -1 marks that no sync part was given, in which case each mapped stream is synchronised to
    // itself. The stream index is meaningful just when the file index is not negative.
    int sync_file_idx = -1, sync_stream_idx = 0;
    if (char *sync = strchr(map, ',')) {
        *sync++ = '\0';
        char *p;
        // strtol leaves p at the first character after the number. For "1:a:0" the index is 1 and
        // p, once moved past the colon, reads "a:0". With no specifier p stays on the terminator
        // and is an empty string.
        sync_file_idx = static_cast<int>(strtol(sync, &p, 0));
        if (sync_file_idx >= nb_input_files || sync_file_idx < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid sync file index: %d.\n", sync_file_idx);
            tool_exit(1);
        }
        if (*p)
            p++;
        InFile *f = input_files[sync_file_idx];
        int i;
        // The first matching stream becomes the sync reference. The comparison with 1 treats both
        // a mismatch and an invalid specifier as no match, and i reaching stream_count afterwards
        // tells that the loop found nothing.
        for (i = 0; i < f->stream_count; i++)
            if (cmd_stream_matches(f->ctx, f->ctx->streams[i], p) == 1) {
                sync_stream_idx = i;
                break;
            }
        if (i == f->stream_count) {
            mx_log(nullptr, MX_LOG_FATAL, "Sync stream specification in map %s does not match any streams.\n", arg);
            tool_exit(1);
        }
    }

    if (map[0] == '[') {
        const char *c = map + 1;
        // c moves along while the token is read and must stop on the closing bracket, which
        // rejects "[out" as well as the empty label "[]". On success the label passes to the map
        // entry, and tool_reset_file_options frees it.
        char *label = mx_get_token(&c, "]");
        if (!label || !*label || *c != ']') {
            mx_log(nullptr, MX_LOG_ERROR, "Invalid output link label: %s.\n", map);
            mx_free(label);
            tool_exit(1);
        }
        o->maps = static_cast<StreamMap *>(cmd_append_element(o->maps, sizeof(*o->maps), &o->nb_maps));
        // A label is all such an entry carries. Later code tests link_label first and does not
        // look at the stream indices of an entry that has one; map_streams resolves the label when
        // the output is opened.
        o->maps[o->nb_maps - 1].link_label = label;
    } else {
        char *p;
        // Parses the file index and leaves the specifier in p: "0:a:1" gives file 0 and, after the
        // colon is skipped, "a:1".
        int file_idx = static_cast<int>(strtol(map, &p, 0));
        if (file_idx >= nb_input_files || file_idx < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid input file index: %d.\n", file_idx);
            tool_exit(1);
        }
        if (*p == ':')
            p++;
        InFile *f = input_files[file_idx];
        bool matched = false;
        if (negative) {
            /* Disable what earlier maps of this output took from the file. */
            for (int i = 0; i < o->nb_maps; i++) {
                StreamMap *m = &o->maps[i];
                // Entries for graph labels and for other files are passed over. This test also has
                // to precede the next one, because m->stream_index is an index into the streams of
                // this file f.
                if (m->link_label || m->file_index != file_idx)
                    continue;
                if (cmd_stream_matches(f->ctx, f->ctx->streams[m->stream_index], p) <= 0)
                    continue;
                // The entry is marked, not removed, and map_streams skips it. "-map 0 -map -0:s"
                // thus keeps every stream of file 0 except the subtitles. Order matters: a later
                // positive map can add the stream again.
                m->disabled = 1;
            }
            // A negative map counts as matched as soon as any map came before it, even if it
            // disabled nothing. As the first map of an output it has nothing to take away from and
            // ends the program.
            matched = o->nb_maps > 0;
        } else {
            // One entry is added per matching stream, in stream order, so "0:a" on a file with two
            // audio tracks creates two output streams. Mapping the same stream twice gives two
            // entries as well.
            for (int i = 0; i < f->stream_count; i++) {
                if (cmd_stream_matches(f->ctx, f->ctx->streams[i], p) != 1)
                    continue;
                o->maps = static_cast<StreamMap *>(cmd_append_element(o->maps, sizeof(*o->maps), &o->nb_maps));
                StreamMap *m = &o->maps[o->nb_maps - 1];
                m->file_index = file_idx;
                m->stream_index = i;
                if (sync_file_idx >= 0) {
                    m->sync_file_index = sync_file_idx;
                    m->sync_stream_index = sync_stream_idx;
                } else {
                    m->sync_file_index = file_idx;
                    m->sync_stream_index = i;
                }
                matched = true;
            }
        }
        if (!matched) {
            mx_log(nullptr, MX_LOG_FATAL, "Stream map '%s' matches no streams.\n", text);
            tool_exit(1);
        }
    }
    mx_free(map);
    return 0;
}

/* "file.stream.channel[:outfile.outstream]" or "-1[:outfile.outstream]". */
int opt_map_channel(FileOptions *o, const char *, const char *arg)
{
    o->channel_maps = static_cast<ChannelMap *>(
        cmd_append_element(o->channel_maps, sizeof(*o->channel_maps), &o->nb_channel_maps));
    ChannelMap *m = &o->channel_maps[o->nb_channel_maps - 1];

    // The short form is tried first. "-1" yields one number and "-1:0.1" yields three. A full form
    // such as "0.1.2" stops at the first dot with n equal to 1 and channel_index 0, so it fails
    // the next test, and the second scan overwrites what was stored.
    int n = sscanf(arg, "%d:%d.%d", &m->channel_index, &m->out_file_index, &m->out_stream_index);
    if ((n == 1 || n == 3) && m->channel_index == -1) {
        // A channel_index of -1 means no source channel. new_audio_stream accepts such an entry
        // for any audio source, and just the output part decides where it applies.
        m->file_index = m->stream_index = -1;
        if (n == 1)
            m->out_file_index = m->out_stream_index = -1;
        return 0;
    }

    n = sscanf(arg, "%d.%d.%d:%d.%d", &m->file_index, &m->stream_index, &m->channel_index, &m->out_file_index,
               &m->out_stream_index);
    // Three numbers name the source channel and five add the output stream. "0.1.2:3" gives four
    // and is refused, because an output file without a stream is incomplete.
    if (n != 3 && n != 5) {
        mx_log(nullptr, MX_LOG_FATAL,
               "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        tool_exit(1);
    }
    // -1 in both output fields is a wildcard: new_audio_stream then applies the entry to every
    // output audio stream fed by that source.
    if (n != 5)
        m->out_file_index = m->out_stream_index = -1;

    // The checks run from the outside in, since each index is used as a subscript by the next
    // step: first the file, then the stream in it, then the media type, and last the channel
    // against the decoder's channel count.
    if (m->file_index < 0 || m->file_index >= nb_input_files) {
        mx_log(nullptr, MX_LOG_FATAL, "mapchan: invalid input file index: %d\n", m->file_index);
        tool_exit(1);
    }
    InFile *f = input_files[m->file_index];
    if (m->stream_index < 0 || m->stream_index >= f->stream_count) {
        mx_log(nullptr, MX_LOG_FATAL, "mapchan: invalid input file stream index #%d.%d\n", m->file_index,
               m->stream_index);
        tool_exit(1);
    }
    MxStream *st = f->ctx->streams[m->stream_index];
    if (st->codec->codec_type != MXMEDIA_TYPE_AUDIO) {
        mx_log(nullptr, MX_LOG_FATAL, "mapchan: stream #%d.%d is not an audio stream.\n", m->file_index,
               m->stream_index);
        tool_exit(1);
    }
    if (m->channel_index < 0 || m->channel_index >= st->codec->channels) {
        mx_log(nullptr, MX_LOG_FATAL, "mapchan: invalid audio channel #%d.%d.%d\n", m->file_index, m->stream_index,
               m->channel_index);
        tool_exit(1);
    }
    return 0;
}

/* The settings of one -target, by norm. */
struct TargetSetting {
    // The option name as it would be written on the command line, without the dash. The two codec
    // names are recognised by opt_target and sent to their handlers, whatever the next field says.
    const char *key;
    bool generic; /* through cmd_set_generic rather than the option table */
    // Null in the rows for "r", where the value is a frame rate that depends on the norm and comes
    // from frame_rates in opt_target.
    const char *pal;
    const char *ntsc; /* also FILM */
};

// The order is fixed by opt_target, which uses the numeric value as an index into frame_rates. A
// new norm needs its rate at the same position there.
enum class Norm { Pal, Ntsc, Film };

// Applied from top to bottom by opt_target. Minimum, maximum and target video rate are equal here,
// which asks for a constant bit rate, and the picture size and key frame distance are what differs
// between the norms.
constexpr TargetSetting vcd_settings[] = {
    { "codec:v", false, "mpeg1video", "mpeg1video" }, { "codec:a", false, "mp2", "mp2" },
    { "f", false, "vcd", "vcd" },                     { "s", false, "352x288", "352x240" },
    { "r", false, nullptr, nullptr },                 { "ar", false, "44100", "44100" },
    { "ac", false, "2", "2" },                        { "g", true, "15", "18" },
    { "b:v", true, "1150000", "1150000" },            { "maxrate", true, "1150000", "1150000" },
    { "minrate", true, "1150000", "1150000" },        { "bufsize", true, "327680", "327680" },
    { "b:a", true, "224000", "224000" },              { "packetsize", true, "2324", "2324" },
    { "muxrate", true, "1411200", "1411200" },
};

// Unlike the vcd table, this one lets the rate move: the minimum is 0 and the maximum of 2516000
// lies above the target of 2040000. It has no "ac" row, so the channel count is left to other
// options or to the source.
constexpr TargetSetting svcd_settings[] = {
    { "codec:v", false, "mpeg2video", "mpeg2video" }, { "codec:a", false, "mp2", "mp2" },
    { "f", false, "svcd", "svcd" },                   { "s", false, "480x576", "480x480" },
    { "r", false, nullptr, nullptr },                 { "pix_fmt", false, "yuv420p", "yuv420p" },
    { "ar", false, "44100", "44100" },                { "g", true, "15", "18" },
    { "b:v", true, "2040000", "2040000" },            { "maxrate", true, "2516000", "2516000" },
    { "minrate", true, "0", "0" },                    { "bufsize", true, "1835008", "1835008" },
    { "scan_offset", true, "1", "1" },                { "b:a", true, "224000", "224000" },
    { "packetsize", true, "2324", "2324" },
};

// Follows the layout of the svcd table with AC-3 audio at 48000 Hz and a larger picture. It sets
// no channel count either, so a source with more than two channels is not reduced by the target.
constexpr TargetSetting dvd_settings[] = {
    { "codec:v", false, "mpeg2video", "mpeg2video" }, { "codec:a", false, "ac3", "ac3" },
    { "f", false, "dvd", "dvd" },                     { "s", false, "720x576", "720x480" },
    { "r", false, nullptr, nullptr },                 { "pix_fmt", false, "yuv420p", "yuv420p" },
    { "ar", false, "48000", "48000" },                { "g", true, "15", "18" },
    { "b:v", true, "6000000", "6000000" },            { "maxrate", true, "9000000", "9000000" },
    { "minrate", true, "0", "0" },                    { "bufsize", true, "1835008", "1835008" },
    { "b:a", true, "448000", "448000" },              { "packetsize", true, "2048", "2048" },
    { "muxrate", true, "10080000", "10080000" },
};

// There are no codec rows: the codecs come from the defaults of the "dv" container, looked up in
// tool_new_out_stream. The pixel format depends on the norm, 4:2:0 for PAL and 4:1:1 for NTSC and
// film.
constexpr TargetSetting dv_settings[] = {
    { "f", false, "dv", "dv" },           { "s", false, "720x576", "720x480" },
    { "r", false, nullptr, nullptr },     { "pix_fmt", false, "yuv420p", "yuv411p" },
    { "ar", false, "48000", "48000" },    { "ac", false, "2", "2" },
};

// Differs from dv_settings in the pixel format alone, which is 4:2:2 for every norm.
constexpr TargetSetting dv50_settings[] = {
    { "f", false, "dv", "dv" },           { "s", false, "720x576", "720x480" },
    { "r", false, nullptr, nullptr },     { "pix_fmt", false, "yuv422p", "yuv422p" },
    { "ar", false, "48000", "48000" },    { "ac", false, "2", "2" },
};

/* The norm of the first input video stream whose decoder time base is a
 * PAL or NTSC frame rate. */
bool guess_norm(Norm *norm)
{
    for (int j = 0; j < nb_input_files; j++) {
        MxFormatContext *ic = input_files[j]->ctx;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            MxCodecContext *c = ic->streams[i]->codec;
            // Streams without a positive numerator are skipped, which also keeps the division
            // below from dividing by zero.
            if (c->codec_type != MXMEDIA_TYPE_VIDEO || c->time_base.num <= 0)
                continue;
            // The rate in thousandths of a frame per second, in integers: 25/1 gives 25000,
            // 30000/1001 gives 29970 and 24000/1001 gives 23976. The widening to 64 bits comes
            // before the multiplication, since a large denominator times 1000 would not fit in an
            // int.
            int64_t fr = static_cast<int64_t>(c->time_base.den) * 1000 / c->time_base.num;
            if (fr == 25000) {
                *norm = Norm::Pal;
                return true;
            }
            // Both rates are reported as Ntsc. The Film norm is reached just through the explicit
            // "film-" prefix.
            if (fr == 29970 || fr == 23976) {
                *norm = Norm::Ntsc;
                return true;
            }
        }
    }
    // *norm is left untouched here, so the caller must not read it after a false result.
    return false;
}

int opt_target(FileOptions *o, const char *, const char *arg)
{
    // Indexed by Norm: PAL, NTSC, film. Fractions keep the rates exact, where 29.97 would be
    // rounded.
    static constexpr const char *frame_rates[] = { "25", "30000/1001", "24000/1001" };
    Norm norm;
    bool known = true;
    // A prefix fixes the norm and is cut off, so the comparisons below see the bare target name:
    // "film-dvd" becomes Film and "dvd".
    if (!strncmp(arg, "pal-", 4)) {
        norm = Norm::Pal;
        arg += 4;
    } else if (!strncmp(arg, "ntsc-", 5)) {
        norm = Norm::Ntsc;
        arg += 5;
    } else if (!strncmp(arg, "film-", 5)) {
        norm = Norm::Film;
        arg += 5;
    } else {
        // Without a prefix the norm comes from the inputs opened so far, so the option has to
        // follow -i for the guess to have anything to look at.
        known = guess_norm(&norm);
        if (known)
            mx_log(nullptr, MX_LOG_INFO, "Assuming %s for target.\n", norm == Norm::Pal ? "PAL" : "NTSC");
    }

    std::span<const TargetSetting> settings;
    // The dv names are compared by prefix, and therefore "dv50" has to be tested before "dv",
    // which would match it too. The three disc formats need the exact name.
    if (!strcmp(arg, "vcd"))
        settings = vcd_settings;
    else if (!strcmp(arg, "svcd"))
        settings = svcd_settings;
    else if (!strcmp(arg, "dvd"))
        settings = dvd_settings;
    else if (!strncmp(arg, "dv50", 4))
        settings = dv50_settings;
    else if (!strncmp(arg, "dv", 2))
        settings = dv_settings;
    else {
        mx_log(nullptr, MX_LOG_ERROR, "Unknown target: %s\n", arg);
        return MXERROR(EINVAL);
    }
    // Tested after the target name, so that a misspelt target is reported as such instead of as a
    // missing norm. The settings loop relies on norm having been assigned.
    if (!known) {
        mx_log(nullptr, MX_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        mx_log(nullptr, MX_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        mx_log(nullptr, MX_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        tool_exit(1);
    }

    for (const TargetSetting &t : settings) {
        // A row without a PAL value takes the frame rate of the norm; otherwise PAL uses its own
        // column and both NTSC and film use the other. For "film-dvd" that gives "r" the value
        // 24000/1001 and "s" the value 720x480.
        const char *value = !t.pal ? frame_rates[static_cast<int>(norm)] : norm == Norm::Pal ? t.pal : t.ntsc;
        int ret;
        // The codec rows call the handlers so that the global codec names are set as well. Their
        // names are compared before t.generic is considered.
        if (!strcmp(t.key, "codec:v"))
            ret = opt_video_codec(o, "vcodec", value);
        else if (!strcmp(t.key, "codec:a"))
            ret = opt_audio_codec(o, "acodec", value);
        else if (t.generic)
            ret = cmd_set_generic(t.key, value);
        else
            ret = reissue(o, t.key, value);
        if (ret < 0)
            return ret;
    }
    if (!strcmp(arg, "vcd"))
        o->preload = 0.44f;
    return 0;
}

int opt_pass(const char *opt, const char *arg)
{
    // The accepted range is 1 to 3, not just the two passes of the help text, since 3 has both
    // pass bits set.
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
    // Fixed-width fields make the name sort by time of day: a run at 09:05:07 writes
    // vstats_090507.log. The name has no date.
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min, today.tm_sec);
    return opt_vstats_file(opt, filename);
}

// The crop options stay in the table so that an old command line gets a message naming the
// replacement, rather than one about an unknown option. The returned error stops it from being
// ignored. opt_removed_pad does the same for padding.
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

// The flags tell how the third member is to be read: a handler function, the address of a global,
// or with CMDF_OFFSET or CMDF_PER_STREAM an offset into FileOptions. CMDF_CONTEXT marks handlers
// that take the per-file record as first argument. Per-stream rows must point at a
// StreamSpecArray, because tool_reset_file_options frees them as such. The row with a null name
// ends every walk over the table.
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
    { "map", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_map, "map input streams to the output",
      "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]" },
    { "map_channel", CMDF_ARG | CMDF_EXPERT | CMDF_CONTEXT, opt_map_channel,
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
    { "target", CMDF_ARG | CMDF_CONTEXT, opt_target,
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

// The extra one is the terminating row. Adding or removing an option without adjusting
// TOOL_OPTION_COUNT stops the build here.
static_assert(sizeof(tool_options) / sizeof(tool_options[0]) == TOOL_OPTION_COUNT + 1);

/* ---- Per-file options and the file lists --------------------------------- */

namespace {

// The type is the caller's promise: the offset must be that of a member of exactly type T.
// tool_reset_file_options derives it from the flags of the row, so wrong flags in the table would
// lead to a wrong cast here.
template <typename T> T *field(FileOptions *o, size_t off)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(o) + off);
}

} // namespace

// Works in three steps: free what the table describes, free the lists that no row describes, then
// overwrite the whole record with defaults. Any new member that owns memory must be covered by one
// of the first two, or its pointer is lost in the third.
void tool_reset_file_options(FileOptions *o, int after_input)
{
    for (const CmdOption *po = tool_options; po->name; po++) {
        // Several rows may share one array, as "c" and "codec" do. The first visit leaves a null
        // pointer and a count of 0, so the second finds nothing to do and nothing is freed twice.
        if (po->flags & CMDF_PER_STREAM) {
            StreamSpecArray *a = field<StreamSpecArray>(o, po->target.off);
            for (int i = 0; i < a->count; i++) {
                mx_freep(&a->values[i].specifier);
                // The value is a union and just string options own memory in it. Without this test
                // the bits of an integer or a double would be freed as a pointer.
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

    // Saved across the assignment below, which clears every member. After an input the limit is
    // kept, so a -t written before -i still reaches the next file; after an output it returns to
    // INT64_MAX, meaning no limit.
    int64_t duration_limit = o->duration_limit;
    *o = FileOptions{};
    o->duration_limit = after_input ? duration_limit : INT64_MAX;
    o->max_delay = 0.7f;
    o->size_limit = UINT64_MAX;
    // INT_MAX stands for "not chosen" and makes apply_chapters look for the first input with
    // chapters. It cannot be 0, which is a valid file index, nor negative, which switches chapter
    // copying off.
    o->chapters_from = INT_MAX;

    // The generic codec and format options are per file too, so they are cleared together with the
    // record and do not reach the next file.
    cmd_reset_generic();
}

namespace {

/* The value of a per-stream option for st of s: the last element whose
 * specifier matches; null when none does. An invalid specifier ends the
 * program. */
const StreamSpecValue *spec_value(MxFormatContext *s, MxStream *st, const StreamSpecArray &a)
{
    // The scan goes on after a match, which is what makes the last one win. With "-r 25 -r:v:0 30"
    // the first video stream gets 30; with the two swapped it gets 25. A general setting therefore
    // belongs before the specific one.
    const StreamSpecValue *found = nullptr;
    for (int i = 0; i < a.count; i++) {
        int ret = cmd_stream_matches(s, st, a.values[i].specifier);
        if (ret < 0)
            tool_exit(1);
        if (ret > 0)
            found = &a.values[i];
    }
    return found;
}

// The caller picks the reader that fits the flags of the option, because nothing in the element
// says which union member is in use. The string still belongs to the record and dies with
// tool_reset_file_options, so whatever has to live longer must be copied.
const char *spec_str(MxFormatContext *s, MxStream *st, const StreamSpecArray &a, const char *def = nullptr)
{
    const StreamSpecValue *v = spec_value(s, st, a);
    return v ? v->u.str : def;
}

int spec_int(MxFormatContext *s, MxStream *st, const StreamSpecArray &a, int def)
{
    const StreamSpecValue *v = spec_value(s, st, a);
    return v ? v->u.i : def;
}

int64_t spec_int64(MxFormatContext *s, MxStream *st, const StreamSpecArray &a, int64_t def)
{
    const StreamSpecValue *v = spec_value(s, st, a);
    return v ? v->u.i64 : def;
}

double spec_double(MxFormatContext *s, MxStream *st, const StreamSpecArray &a, double def)
{
    const StreamSpecValue *v = spec_value(s, st, a);
    return v ? v->u.dbl : def;
}

/* The demuxer option key of a per-file option, from its last element. */
void set_demuxer_option(const char *key, const StreamSpecArray &a, bool is_int)
{
    // With no value given nothing is set and the demuxer keeps its own default. Otherwise the last
    // element counts, because no streams exist yet to compare a specifier with.
    if (!a.count)
        return;
    const StreamSpecValue &v = a.values[a.count - 1];
    char buf[32];
    const char *value = v.u.str;
    // The generic store takes text, so an integer is printed into buf first. For strings value
    // points into the record and buf stays unused.
    if (is_int) {
        snprintf(buf, sizeof(buf), "%d", v.u.i);
        value = buf;
    }
    if (cmd_set_generic_format(key, value) < 0)
        tool_exit(1);
}

void append_input_stream(InStream *ist)
{
    input_streams = static_cast<InStream **>(cmd_append_element(input_streams, sizeof(*input_streams), &nb_input_streams));
    input_streams[nb_input_streams - 1] = ist;
}

/* One InStream per stream of ic, with its decoder and options. */
void add_input_streams(FileOptions *o, MxFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        MxCodecContext *dec = st->codec;
        InStream *ist = static_cast<InStream *>(mx_mallocz(sizeof(*ist)));
        if (!ist)
            tool_exit(1);
        // Listed before its members are filled in, so that tool_free_file_lists can reach it if a
        // later step ends the program. The zeroed allocation makes the members that are still
        // unset harmless to free.
        append_input_stream(ist);
        // The file itself is not on the list yet: tool_open_input appends it after this function
        // has run, so the current count is the index it will get.
        ist->file_index = nb_input_files;
        ist->st = st;
        // A stream starts out unused, and the demuxer is told to drop its packets.
        // tool_new_out_stream reverses both settings once an output stream takes it as its source.
        ist->discard = 1;
        st->discard = MXDISCARD_ALL;
        ist->next_dts = ist->next_pts = MX_NOPTS_VALUE;
        ist->ts_scale = spec_double(ic, st, o->ts_scales, 1.0);

        const MxCodec *forced = nullptr;
        if (const char *name = o->codec_choices.count ? spec_str(ic, st, o->codec_choices) : nullptr) {
            // The id is changed even when no decoder comes back. forced then stays null, the
            // stream can still be copied, and the line after this block searches for a decoder by
            // the id.
            dec->codec_id = tool_find_input_codec(name, dec->codec_type, &forced);
        }
        ist->decoder = forced ? forced : mxcodec_find_decoder(dec->codec_id);
        ist->decoder_opts = cmd_codec_opts_for(cmd_generic_codec_opts(), ist->decoder, ic, st);

        switch (dec->codec_type) {
        case MXMEDIA_TYPE_VIDEO:
            if (dec->lowres)
                dec->flags |= MX_CODEC_FLAG_EMU_EDGE;
            ist->last_height = dec->height;
            ist->last_width = dec->width;
            ist->last_pix_fmt = dec->pix_fmt;
            // Without -r the forced rate keeps the zeroes of the allocation. A rate that cannot be
            // parsed ends the program instead of being skipped.
            if (const char *rate = spec_str(ic, st, o->frame_rates)) {
                if (mx_parse_video_rate(&ist->forced_rate, rate) < 0) {
                    mx_log(nullptr, MX_LOG_ERROR, "Error parsing framerate %s.\n", rate);
                    tool_exit(1);
                }
            }
            ist->field_order = spec_int(ic, st, o->field_orders, -1);
            break;
        case MXMEDIA_TYPE_AUDIO:
            // A layout the demuxer knows is left alone. Otherwise the default for the channel
            // count is used and announced; a count without a default yields 0 and the layout stays
            // unset.
            if (!dec->channel_layout) {
                uint64_t layout = static_cast<uint64_t>(mx_get_default_channel_layout(dec->channels));
                if (layout) {
                    char text[256];
                    dec->channel_layout = layout;
                    mx_get_channel_layout_string(text, sizeof(text), dec->channels, layout);
                    mx_log(nullptr, MX_LOG_WARNING, "Guessed Channel Layout for  Input Stream #%d.%u : %s\n",
                           nb_input_files, i, text);
                }
            }
            ist->last_sample_fmt = dec->sample_fmt;
            ist->last_sample_rate = dec->sample_rate;
            ist->last_channels = dec->channels;
            // Read after the guess above, so a guessed layout counts as the layout the stream
            // started with.
            ist->last_channel_layout = dec->channel_layout;
            break;
        default:
            break;
        }
    }
}

/* Writes the extradata of st into a file (-dump_attachment). */
void dump_attachment(MxStream *st, const char *filename)
{
    // An attachment's contents are kept as the extradata of its codec context. A stream without
    // any gives a warning and not an error, so a specifier that covers several streams still dumps
    // the others.
    if (!st->codec->extradata_size) {
        mx_log(nullptr, MX_LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", nb_input_files - 1, st->index);
        return;
    }
    char safe[1024];
    // An empty name asks for the one in the stream's "filename" tag, reduced by
    // tool_safe_attachment_name. A name typed by the user is used as it stands. With no usable tag
    // the result is empty, and the next check ends the program.
    if (!*filename) {
        const MxDictionaryEntry *e = mx_dict_get(st->metadata, "filename", nullptr, 0);
        tool_safe_attachment_name(e ? e->value : "", safe, sizeof(safe));
        filename = safe;
    }
    if (!*filename) {
        mx_log(nullptr, MX_LOG_FATAL, "No filename specified and no 'filename' tagin stream #%d:%d.\n",
               nb_input_files - 1, st->index);
        tool_exit(1);
    }
    // Asks before the file is opened for writing, since opening would already cut an existing file
    // short.
    tool_confirm_overwrite(filename);

    MxIOContext *out = nullptr;
    if (mxio_open2(&out, filename, MXIO_FLAG_WRITE, &tool_int_cb, nullptr) < 0) {
        mx_log(nullptr, MX_LOG_FATAL, "Could not open file %s for writing.\n", filename);
        tool_exit(1);
    }
    mxio_write(out, st->codec->extradata, st->codec->extradata_size);
    mxio_flush(out);
    mxio_close(out);
}

} // namespace

// Turns the text of a tag into a file name in the current directory. "a/b/c.ttf" gives "c.ttf",
// while "a/", "." and ".." give an empty string, which the caller has to treat as no name. With a
// nonzero size the result is terminated, and a longer name is cut to fit.
void tool_safe_attachment_name(const char *tag, char *buf, size_t size)
{
    if (!size)
        return;
    // Set first, so that each early return below leaves an empty string and not whatever the
    // caller's buffer held.
    buf[0] = '\0';
    if (!tag)
        return;
    /* Only the last component, whichever separator the writer used. */
    const char *base = tag;
    // Both separators count on every platform, because the tag was written by whoever made the
    // file. base ends up after the last one, and on the terminator if the text ends with a
    // separator.
    for (const char *p = tag; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    if (!strcmp(base, ".") || !strcmp(base, ".."))
        return;
    /* A local file, never a protocol: "http:x" becomes "./http:x". */
    if (strchr(base, ':'))
        snprintf(buf, size, "./%s", base);
    else
        mx_strlcpy(buf, base, size);
}

namespace {

/* The codec of that name and type, or null after the message. */
const MxCodec *codec_by_name(const char *name, MxMediaType type, int encoder)
{
    const char *kind = encoder ? "encoder" : "decoder";
    const MxCodec *codec = encoder ? mxcodec_find_encoder_by_name(name) : mxcodec_find_decoder_by_name(name);
    if (!codec) {
        mx_log(nullptr, MX_LOG_FATAL, "Unknown %s '%s'\n", kind, name);
        return nullptr;
    }
    // A name can be found and still belong to another kind of stream, as with an audio codec given
    // for video. That gets its own message, so the user can tell it from a misspelt name.
    if (codec->type != type) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid %s type '%s'\n", kind, name);
        return nullptr;
    }
    return codec;
}

/* tool_find_input_codec without the exit: false after the message. */
bool input_codec_by_name(const char *name, MxMediaType type, MxCodecID *id, const MxCodec **decoder)
{
    *decoder = nullptr;
    // The parser search runs just when no decoder has the name at all. On a hit the function
    // returns true with *decoder null, so callers must be ready for an id without a decoder. A
    // miss falls through to codec_by_name, which then prints the message.
    if (!mxcodec_find_decoder_by_name(name)) {
        /* No decoder of that name: a codec whose parser the build has can
         * still be cut from a raw input (piped pictures) and copied. */
        for (const MxCodecParser *p = nullptr; (p = mx_parser_next(p));)
            for (int pid : p->codec_ids)
                if (pid != MX_CODEC_ID_NONE && mxcodec_get_type(static_cast<MxCodecID>(pid)) == type &&
                    !strcmp(mxcodec_get_name(static_cast<MxCodecID>(pid)), name)) {
                    *id = static_cast<MxCodecID>(pid);
                    return true;
                }
    }
    // Also catches a decoder that exists but has the wrong type. *decoder has been assigned by the
    // time the test is made, so it is null on failure.
    if (!(*decoder = codec_by_name(name, type, 0)))
        return false;
    *id = (*decoder)->id;
    return true;
}

} // namespace

// The result is not null: a missing codec or one of another type ends the program, so callers use
// it without a check.
const MxCodec *tool_find_codec(const char *name, MxMediaType type, int encoder)
{
    const MxCodec *codec = codec_by_name(name, type, encoder);
    if (!codec)
        tool_exit(1);
    return codec;
}

// The id is the main result. *decoder may be null on return, for a codec known through its parser
// alone, and callers that want to decode need to test it.
MxCodecID tool_find_input_codec(const char *name, MxMediaType type, const MxCodec **decoder)
{
    MxCodecID id = MX_CODEC_ID_NONE;
    if (!input_codec_by_name(name, type, &id, decoder))
        tool_exit(1);
    return id;
}

namespace {

/* Encoders that keep every sample: PCM and the lossless audio coders. */
bool is_lossless_audio(MxCodecID id)
{
    // A half-open range that relies on the order of the ids: the PCM codecs sit together, directly
    // followed by the ADPCM ones. ADPCM loses precision and is left out by the strict upper bound.
    if (id >= MX_CODEC_ID_PCM_S16LE && id < MX_CODEC_ID_ADPCM_IMA_QT)
        return true;
    switch (id) {
    case MX_CODEC_ID_FLAC:
    case MX_CODEC_ID_ALAC:
    case MX_CODEC_ID_TTA:
    case MX_CODEC_ID_WAVPACK:
    case MX_CODEC_ID_MLP:
    case MX_CODEC_ID_APE:
    case MX_CODEC_ID_TRUEHD:
        return true;
    default:
        return false;
    }
}

} // namespace

// Keeps the current format when the encoder lists it and otherwise switches to the first one
// listed. An encoder without a list is taken to accept anything. The list ends with -1, which is
// why the loop needs no count.
void tool_choose_sample_format(MxStream *st, const MxCodec *codec)
{
    if (!codec || !codec->sample_fmts)
        return;
    for (const int *p = codec->sample_fmts; *p != -1; p++)
        if (*p == st->codec->sample_fmt)
            return;
    /* Precision by bytes per sample. */
    if (is_lossless_audio(codec->id) &&
        mx_get_bytes_per_sample(st->codec->sample_fmt) > mx_get_bytes_per_sample(codec->sample_fmts[0]))
        mx_log(nullptr, MX_LOG_ERROR, "Conversion will not be lossless.\n");
    // A stream whose format was not set has no name, and choosing one for it is no conversion
    // worth a warning. The assignment below is made in both cases.
    if (const char *name = mx_get_sample_fmt_name(st->codec->sample_fmt))
        mx_log(nullptr, MX_LOG_WARNING, "Incompatible sample format '%s' for codec '%s', auto-selecting format '%s'\n",
               name, codec->name, mx_get_sample_fmt_name(codec->sample_fmts[0]));
    st->codec->sample_fmt = codec->sample_fmts[0];
}

const int *tool_pixel_formats(const MxStream *st, const MxCodec *codec)
{
    if (!codec || !codec->pix_fmts)
        return nullptr;
    static constexpr int mjpeg_formats[] = { MX_PIX_FMT_YUVJ420P, MX_PIX_FMT_YUVJ422P, MX_PIX_FMT_YUV420P,
                                             MX_PIX_FMT_YUV422P, -1 };
    static constexpr int ljpeg_formats[] = { MX_PIX_FMT_YUVJ420P, MX_PIX_FMT_YUVJ422P, MX_PIX_FMT_YUVJ444P,
                                             MX_PIX_FMT_YUV420P,  MX_PIX_FMT_YUV422P,  MX_PIX_FMT_YUV444P,
                                             MX_PIX_FMT_BGRA,     -1 };
    const int *list = codec->pix_fmts;
    // A negative compliance level replaces the encoder's own list for the two JPEG codecs. The
    // wider lists also hold the plain YUV formats next to the YUVJ ones, so such input is accepted
    // without conversion. Both end with -1 like the codec's list.
    if (st->codec->strict_std_compliance < 0) {
        if (codec->id == MX_CODEC_ID_MJPEG)
            list = mjpeg_formats;
        else if (codec->id == MX_CODEC_ID_LJPEG)
            list = ljpeg_formats;
    }
    return list;
}

// Returns wanted if the encoder lists it or has no list, and the first listed format otherwise.
// Nothing is stored in the stream, so the caller has to use the result.
int tool_choose_pixel_format(MxStream *st, const MxCodec *codec, int wanted)
{
    const int *list = tool_pixel_formats(st, codec);
    if (!list)
        return wanted;
    /* FIXME: fold the list through the codec layer's loss-based chooser once
     * it exists; until then the first listed format is the best. */
    int best = list[0];
    for (const int *p = list; *p != -1; p++)
        if (*p == wanted)
            return wanted;
    // MX_PIX_FMT_NONE means that no format was asked for, and picking the default is then not
    // reported as a mismatch.
    if (wanted != MX_PIX_FMT_NONE) {
        const char *wanted_name = mx_get_pix_fmt_name(wanted);
        const char *best_name = mx_get_pix_fmt_name(best);
        mx_log(nullptr, MX_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
               wanted_name ? wanted_name : "?", codec->name, best_name ? best_name : "?");
    }
    return best;
}

int tool_open_input(FileOptions *o, const char *name)
{
    const MxInputFormat *file_iformat = nullptr;
    if (o->forced_format && !(file_iformat = mx_find_input_format(o->forced_format))) {
        mx_log(nullptr, MX_LOG_FATAL, "Unknown input format: '%s'\n", o->forced_format);
        tool_exit(1);
    }
    // "-" is shorthand for standard input. It is rewritten before the next test, so both spellings
    // set using_stdin, as does any other name that begins with "pipe:".
    if (!strcmp(name, "-"))
        name = "pipe:";
    using_stdin |= !strncmp(name, "pipe:", 5) || !strcmp(name, "/dev/stdin");

    /* The forced decoders before the context: an unknown name ends the
     * program, and nothing holds the context yet. */
    const MxCodec *unused;
    // Just the id is used here; the decoder itself goes to a throwaway variable and is looked up
    // again per stream in add_input_streams.
    const MxCodecID video_codec_id =
        video_codec_name ? tool_find_input_codec(video_codec_name, MXMEDIA_TYPE_VIDEO, &unused) : MX_CODEC_ID_NONE;
    const MxCodecID audio_codec_id =
        audio_codec_name ? tool_find_input_codec(audio_codec_name, MXMEDIA_TYPE_AUDIO, &unused) : MX_CODEC_ID_NONE;
    // Subtitles go through tool_find_codec, which insists on a real decoder, while audio and video
    // also accept a codec that has no more than a parser.
    const MxCodecID subtitle_codec_id = subtitle_codec_name
                                            ? tool_find_codec(subtitle_codec_name, MXMEDIA_TYPE_SUBTITLE, 0)->id
                                            : MX_CODEC_ID_NONE;

    MxFormatContext *ic = mxformat_alloc_context();
    if (!ic) {
        cmd_print_error(name, MXERROR(ENOMEM));
        tool_exit(1);
    }
    /* Demuxer options from the record: the last value of each, whatever
     * its specifier. */
    set_demuxer_option("sample_rate", o->sample_rates, true);
    // The option is passed on just when the forced format declares it. Setting it regardless would
    // leave an unused entry, and unused entries end the program below. Without a forced format the
    // demuxer is not known yet and the option is not passed.
    if (o->channel_counts.count && file_iformat && file_iformat->priv_class) {
        const MxClass *fake = file_iformat->priv_class;
        if (mx_opt_find(&fake, "channels", nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ))
            set_demuxer_option("channels", o->channel_counts, true);
    }
    set_demuxer_option("framerate", o->frame_rates, false);
    set_demuxer_option("video_size", o->frame_sizes, false);
    set_demuxer_option("pixel_format", o->pixel_formats, false);

    ic->video_codec_id = video_codec_id;
    ic->audio_codec_id = audio_codec_id;
    ic->subtitle_codec_id = subtitle_codec_id;
    ic->flags |= MXFMT_FLAG_NONBLOCK;
    ic->interrupt_callback = tool_int_cb;

    MxDictionary *format_opts = nullptr;
    // Copied after the set_demuxer_option calls, which add to the generic store. The copy is
    // needed because opening the input changes the dictionary, and the store is read again later.
    mx_dict_copy(&format_opts, cmd_generic_format_opts(), 0);
    int err = mxformat_open_input(&ic, name, file_iformat, &format_opts);
    if (err < 0) {
        mx_dict_free(&format_opts);
        cmd_print_error(name, err);
        tool_exit(1);
    }
    // An empty key with the ignore-suffix flag matches any entry, so this finds the first option
    // that was not used up by the demuxer. Such an option is taken for a mistake by the user.
    if (const MxDictionaryEntry *e = mx_dict_get(format_opts, "", nullptr, MX_DICT_IGNORE_SUFFIX)) {
        mx_log(nullptr, MX_LOG_FATAL, "Option %s not found.\n", e->key);
        mx_dict_free(&format_opts);
        mxformat_close_input(&ic);
        tool_exit(1);
    }
    mx_dict_free(&format_opts);

    /* Forced decoders of -c take part in probing. No record holds the input
     * yet: an unknown name closes it before the program ends. */
    if (o->codec_choices.count)
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (const char *cname = spec_str(ic, ic->streams[i], o->codec_choices)) {
                MxCodecContext *dec = ic->streams[i]->codec;
                if (!input_codec_by_name(cname, dec->codec_type, &dec->codec_id, &unused)) {
                    mxformat_close_input(&ic);
                    tool_exit(1);
                }
            }

    // Probing can add streams to the context, while probe_opts has one dictionary for each stream
    // that existed before. Using the later count for the clean-up would run past the end of the
    // array.
    unsigned orig_nb_streams = ic->nb_streams;
    MxDictionary **probe_opts = cmd_probe_opts(ic, cmd_generic_codec_opts());
    int ret = mxformat_find_stream_info(ic, probe_opts);
    if (probe_opts) {
        for (unsigned i = 0; i < orig_nb_streams; i++)
            mx_dict_free(&probe_opts[i]);
        mx_free(probe_opts);
    }
    if (ret < 0) {
        mx_log(nullptr, MX_LOG_FATAL, "%s: could not find codec parameters\n", name);
        mxformat_close_input(&ic);
        tool_exit(1);
    }

    // The user counts from the start of the file, the container may not. With a start time of 1.4
    // s and "-ss 10" the position looked for is 11.4 s.
    int64_t timestamp = o->seek_start;
    if (ic->start_time != MX_NOPTS_VALUE)
        timestamp += ic->start_time;
    if (o->seek_start != 0) {
        // The upper bound equals the target, so the seek may land at or before the requested
        // position but not after it. A failure is a warning, and reading then goes on from
        // wherever the input stands.
        if (mxformat_seek_file(ic, -1, INT64_MIN, timestamp, timestamp, 0) < 0)
            mx_log(nullptr, MX_LOG_WARNING, "%s: could not seek to position %0.3f\n", name,
                   static_cast<double>(timestamp) / MX_TIME_BASE);
    }

    /* Records first, so that tool_exit closes the input from here on. */
    InFile *f = static_cast<InFile *>(mx_mallocz(sizeof(*f)));
    if (!f) {
        mxformat_close_input(&ic);
        cmd_print_error(name, MXERROR(ENOMEM));
        tool_exit(1);
    }
    f->ctx = ic;
    // Taken before add_input_streams appends to the flat list, so it is the index of this file's
    // first stream.
    f->first_stream = nb_input_streams;
    // Shifts the position where reading starts to zero. With a start position of 11.4 s and no
    // -itsoffset the offset is -11.4 s; an -itsoffset of 2 s makes it -9.4 s. With -copyts the
    // subtraction is left out and the file's own timestamps survive.
    f->ts_offset = o->ts_offset - (copy_ts ? 0 : timestamp);
    f->stream_count = static_cast<int>(ic->nb_streams);
    f->native_rate = o->native_rate;
    add_input_streams(o, ic);
    mx_dump_format(ic, nb_input_files, name, 0);
    // Appended after add_input_streams, which uses the current count as this file's index.
    // dump_attachment below runs after the append and uses the count minus one; moving this line
    // would shift both.
    input_files = static_cast<InFile **>(cmd_append_element(input_files, sizeof(*input_files), &nb_input_files));
    input_files[nb_input_files - 1] = f;

    // Every entry is compared with every stream, so one specifier can write several attachments,
    // and a stream matched by two entries is written twice.
    for (int i = 0; i < o->attachment_dumps.count; i++) {
        const StreamSpecValue &v = o->attachment_dumps.values[i];
        for (unsigned j = 0; j < ic->nb_streams; j++)
            if (cmd_stream_matches(ic, ic->streams[j], v.specifier) == 1)
                dump_attachment(ic->streams[j], v.u.str);
    }

    // The record starts afresh for the next file on the command line, with the duration limit
    // kept. From here on no pointer into the old record may be used.
    tool_reset_file_options(o, 1);
    return 0;
}

namespace {

/* Only plain file names can be confirmed: no ':' at all, a drive-letter
 * ':' as second character, or the "file:" protocol. */
bool is_plain_file_name(const char *name)
{
    const char *colon = strchr(name, ':');
    // Names with any other colon are treated as protocol URLs and are not asked about, since
    // looking for them on the local disk would be meaningless.
    return !colon || colon == name + 1 || !strncmp(name, "file:", 5);
}

} // namespace

namespace {

/* An image sequence writer creates its files itself: the first one it
 * would write (the pattern with the start number, or the name itself when
 * it has no number) is asked about like any output file. */
void confirm_sequence_overwrite(const char *pattern, const MxDictionary *opts)
{
    long start = 1;
    if (const MxDictionaryEntry *e = mx_dict_get(opts, "start_number", nullptr, 0)) {
        char *end;
        const long n = strtol(e->value, &end, 0);
        // The whole value has to be a number from 1 to INT_MAX; otherwise the start stays at 1.
        // With the pattern "img%03d.png" and a start number of 5, the file asked about is
        // img005.png.
        if (!*end && n >= 1 && n <= INT_MAX)
            start = n;
    }
    char first[1024];
    if (mx_get_frame_filename(first, sizeof(first), pattern, static_cast<int>(start)) < 0)
        mx_strlcpy(first, pattern, sizeof(first));
    tool_confirm_overwrite(first);
}

} // namespace

void tool_confirm_overwrite(const char *name)
{
    if (file_overwrite && !no_file_overwrite)
        return;
    if (!is_plain_file_name(name))
        return;
    const char *path = name;
    // On a match path is moved past "file:", otherwise it keeps the full name it was set to above.
    // access needs the bare path, while the messages show the name the user gave.
    mx_strstart(name, "file:", &path);
    if (access(path, F_OK) != 0)
        return;
    // No question is possible while standard input carries media, and none is wanted with -n
    // alone. An existing file then ends the program.
    if (using_stdin || (no_file_overwrite && !file_overwrite)) {
        mx_log(nullptr, MX_LOG_FATAL, "File '%s' already exists. Exiting.\n", name);
        tool_exit(1);
    }
    // The prompt goes straight to stderr and not through the log, so the name is passed through
    // mx_url_redact first. The result is owned here and may be null, which prints as an empty
    // name.
    char *shown = mx_url_redact(name);
    fprintf(stderr, "File '%s' already exists. Overwrite ? [y/N] ", shown ? shown : "");
    mx_free(shown);
    fflush(stderr);
    // The prompt needs an ordinary terminal with line input, and an interrupt at this point should
    // simply kill the program. Both changes are undone by tool_term_init after a yes, so it must
    // be reached on each path that goes on.
    cmd_restore_terminal();
    signal(SIGINT, SIG_DFL);
    if (!cmd_ask_yes()) {
        mx_log(nullptr, MX_LOG_FATAL, "Not overwriting - exiting\n");
        tool_exit(1);
    }
    tool_term_init();
}

namespace {

/* Quality units per quantiser step. */
constexpr int qp2lambda = 118;

/* The codec tag of a -tag value: a number, else the first four characters
 * as a little-endian tag. */
unsigned parse_codec_tag(const char *text)
{
    char *end;
    unsigned long tag = strtoul(text, &end, 0);
    // Anything left after the number means the text is a name. "avc1" stops at once and becomes
    // the bytes 61 76 63 31, read as 0x31637661. A text that starts with digits but does not end
    // with them is also taken as characters.
    if (*end) {
        // The zeroes fill up names shorter than four characters: "ac" gives 0x6361. Characters
        // after the fourth are ignored.
        uint8_t b[4] = {};
        for (int i = 0; i < 4 && text[i]; i++)
            b[i] = static_cast<uint8_t>(text[i]);
        tag = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long>(b[3]) << 24);
    }
    return static_cast<unsigned>(tag);
}

/* Reads the lines "key=value" of a -pre file into dict without
 * overwriting what the command line set. */
void read_mxpreset(MxIOContext *s, MxDictionary **dict)
{
    std::string line;
    bool eof = false;
    while (!eof) {
        line.clear();
        for (;;) {
            int c = mxio_r8(s);
            // A zero byte and the end of the file look alike in the return value, so the end has
            // to be confirmed. The text gathered before it is still handled below, which is why a
            // last line without a newline counts.
            if (c <= 0 && mxio_at_eof(s)) {
                eof = true;
                break;
            }
            if (c == '\n')
                break;
            line.push_back(static_cast<char>(c));
        }
        if (line.empty() || line[0] == '#')
            continue;
        // Split at the first '=', so the value may contain more of them. Unlike opt_preset, an
        // empty key or value is not rejected here.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid line found in the preset file.\n");
            tool_exit(1);
        }
        std::string key = line.substr(0, eq);
        // Entries already present win, which gives options from the command line priority over the
        // file. For the same reason the first of two lines with the same key counts.
        mx_dict_set(dict, key.c_str(), line.c_str() + eq + 1, MX_DICT_DONT_OVERWRITE);
    }
}

void append_output_stream(OutStream *ost)
{
    output_streams =
        static_cast<OutStream **>(cmd_append_element(output_streams, sizeof(*output_streams), &nb_output_streams));
    output_streams[nb_output_streams - 1] = ost;
}

} // namespace

// The part that all stream types share: creates the stream, picks the codec, gathers its options
// and links it to its source. The output file must already be on output_files, and the per-type
// functions fill in the rest afterwards. source_index is an index into input_streams, or negative
// for a stream that no input stream feeds directly.
OutStream *tool_new_out_stream(FileOptions *o, MxFormatContext *oc, MxMediaType type, int source_index)
{
    MxStream *st = mxformat_new_stream(oc, nullptr);
    if (!st) {
        mx_log(nullptr, MX_LOG_FATAL, "Could not alloc stream.\n");
        tool_exit(1);
    }
    // The new stream is the last of its file, so this is its index there. The ids from -streamid
    // are keyed by the same number.
    int idx = static_cast<int>(oc->nb_streams) - 1;
    if (idx < o->nb_stream_ids)
        st->id = o->stream_ids[idx];

    OutStream *ost = static_cast<OutStream *>(mx_mallocz(sizeof(*ost)));
    if (!ost)
        tool_exit(1);
    append_output_stream(ost);
    /* The file being opened is the last of the list. */
    ost->file_index = nb_output_files - 1;
    ost->index = idx;
    ost->st = st;
    ost->source_index = -1;
    st->codec->codec_type = type;

    // There are three outcomes. "copy" leaves the encoder null, a name must belong to an encoder
    // of this type, and without a choice the container and file name decide. In the last case the
    // encoder may be null as well, if the build has none for that codec.
    if (const char *name = o->codec_choices.count ? spec_str(oc, st, o->codec_choices) : nullptr) {
        if (!strcmp(name, "copy")) {
            ost->stream_copy = 1;
        } else {
            ost->encoder = tool_find_codec(name, type, 1);
            st->codec->codec_id = ost->encoder->id;
        }
    } else {
        st->codec->codec_id = mx_guess_codec(oc->oformat, nullptr, oc->filename, nullptr, type);
        ost->encoder = mxcodec_find_encoder(st->codec->codec_id);
    }
    if (ost->encoder)
        ost->encoder_opts = cmd_codec_opts_for(cmd_generic_codec_opts(), ost->encoder, oc, st);

    // Loading the defaults overwrites the whole codec context, including the type and id set
    // above. They are saved and put back, and everything set on the context further down has to
    // stay below this point.
    MxCodecID codec_id = st->codec->codec_id;
    mxcodec_get_context_defaults3(st->codec, ost->encoder);
    st->codec->codec_type = type;
    st->codec->codec_id = codec_id;

    if (const char *preset = spec_str(oc, st, o->presets)) {
        MxIOContext *s = nullptr;
        if (cmd_open_mxpreset(&s, preset, ost->encoder ? ost->encoder->name : nullptr) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Preset %s specified for stream %d:%d, but could not be opened.\n", preset,
                   ost->file_index, ost->index);
            tool_exit(1);
        }
        // Merged into the options of this one stream. Those from the command line were put there
        // first and are not replaced.
        read_mxpreset(s, &ost->encoder_opts);
        mxio_close(s);
    }

    ost->frame_limit = spec_int64(oc, st, o->frame_limits, INT64_MAX);

    if (const char *bsfs = spec_str(oc, st, o->bsf_lists)) {
        std::string_view list(bsfs);
        // Cuts the list at the commas: "a,b" makes two filters, kept in the order written. For the
        // last name no comma is found, substr then takes the rest, and the list becomes empty,
        // which ends the loop.
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string name(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            MxBitStreamFilterContext *bsfc = mx_bitstream_filter_init(name.c_str());
            if (!bsfc) {
                mx_log(nullptr, MX_LOG_FATAL, "Unknown bitstream filter %s\n", name.c_str());
                tool_exit(1);
            }
            ost->bsf_chain = static_cast<MxBitStreamFilterContext **>(
                cmd_append_element(ost->bsf_chain, sizeof(*ost->bsf_chain), &ost->nb_bsfs));
            ost->bsf_chain[ost->nb_bsfs - 1] = bsfc;
        }
    }

    if (const char *tag = spec_str(oc, st, o->codec_tags))
        st->codec->codec_tag = parse_codec_tag(tag);

    // -1 stands for "not given", since 0 is a valid quality. The value is scaled from quantiser
    // steps to quality units, so "-q 2" becomes 236.
    double qscale = spec_double(oc, st, o->qscales, -1);
    if (qscale >= 0 || same_quant) {
        st->codec->flags |= MX_CODEC_FLAG_QSCALE;
        st->codec->global_quality = static_cast<int>(qp2lambda * qscale);
    }
    // Containers with this flag store the codec headers once for the file and not in the packets.
    // The encoder has to know before it is opened.
    if (oc->oformat->flags & MXFMT_GLOBALHEADER)
        st->codec->flags |= MX_CODEC_FLAG_GLOBAL_HEADER;

    // These values stand when there are no generic scaler or resampler options. The lookups below
    // overwrite them when such options exist.
    ost->scaler_flags = 4;
    ost->dither_method = 0;
    ost->dither_scale = 1.0;
    if (PXScaler *scaler = cmd_generic_scaler_opts())
        mx_opt_get_int(scaler, "pxs_flags", 0, &ost->scaler_flags);
    if (PXResampler *resampler = cmd_generic_resampler_opts()) {
        mx_opt_get_int(resampler, "dither_method", 0, &ost->dither_method);
        mx_opt_get_double(resampler, "dither_scale", 0, &ost->dither_scale);
    }

    ost->source_index = source_index;
    if (source_index >= 0) {
        // Using an input stream switches it on: the demuxer delivers its packets again. It also
        // becomes the sync reference, which map_streams may replace with the one named in the map.
        InStream *ist = input_streams[source_index];
        ost->sync_ist = ist;
        ist->discard = 0;
        ist->st->discard = MXDISCARD_DEFAULT;
    }
    return ost;
}

namespace {

/* 64 comma-separated coefficients of a quantisation matrix. */
uint16_t *parse_matrix(const char *text, const char *what)
{
    uint16_t *m = static_cast<uint16_t *>(mx_mallocz(sizeof(uint16_t) * 64));
    if (!m) {
        mx_log(nullptr, MX_LOG_FATAL, "Could not allocate memory for %s matrix.\n", what);
        tool_exit(1);
    }
    const char *p = text;
    for (int i = 0; i < 64; i++) {
        m[i] = static_cast<uint16_t>(atoi(p));
        // The last coefficient needs no comma after it, so the search is skipped there. Exactly 64
        // values are read and any text after them is ignored; a missing comma earlier is an error
        // that names the position reached.
        if (i == 63)
            break;
        p = strchr(p, ',');
        if (!p) {
            mx_log(nullptr, MX_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i);
            mx_free(m);
            tool_exit(1);
        }
        p++;
    }
    // The matrix now belongs to the caller, which stores it in the codec context.
    return m;
}

void parse_rc_override(MxCodecContext *c, const char *text)
{
    const char *p = text;
    int i;
    // Entries are separated by '/', and p becomes null after the last one. "0,100,5/101,200,-80"
    // gives two: quantiser 5 for frames 0 to 100, and a quality factor of 0.8 for frames 101 to
    // 200.
    for (i = 0; p; i++) {
        int start, end, q;
        if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
            mx_log(nullptr, MX_LOG_FATAL, "error parsing rc_override\n");
            tool_exit(1);
        }
        // Grown by one entry per round. The new pointer is stored right away, since the old block
        // may be gone, and the count is written once at the end.
        void *grown = mx_realloc(c->rc_override, sizeof(MxRcOverride) * (i + 1));
        if (!grown)
            tool_exit(1);
        c->rc_override = static_cast<MxRcOverride *>(grown);
        c->rc_override[i].start_frame = start;
        c->rc_override[i].end_frame = end;
        // The sign of the third number selects its meaning. A positive one is a fixed quantiser
        // with a neutral factor; zero or a negative one is a percentage, where -80 means a factor
        // of 0.8.
        if (q > 0) {
            c->rc_override[i].qscale = q;
            c->rc_override[i].quality_factor = 1.0f;
        } else {
            c->rc_override[i].qscale = 0;
            c->rc_override[i].quality_factor = -q / 100.0f;
        }
        p = strchr(p, '/');
        if (p)
            p++;
    }
    c->rc_override_count = i;
}

void parse_forced_key_frames(OutStream *ost, const char *text)
{
    // One more than the number of commas is an upper limit. strtok_r skips empty parts, so "0,,5"
    // reserves three places and fills two, and the count stored at the end is the number filled.
    int n = 1;
    for (const char *p = text; *p; p++)
        n += *p == ',';
    ost->forced_kf_times = static_cast<int64_t *>(mx_malloc(sizeof(int64_t) * n));
    if (!ost->forced_kf_times) {
        mx_log(nullptr, MX_LOG_FATAL, "Could not allocate forced key frames array.\n");
        tool_exit(1);
    }
    // strtok_r writes terminators into its input, so it gets a copy and the option text stays
    // whole.
    std::string copy(text);
    char *save = nullptr;
    int i = 0;
    for (char *t = strtok_r(copy.data(), ",", &save); t && i < n; t = strtok_r(nullptr, ",", &save))
        ost->forced_kf_times[i++] = cmd_time_or_exit("force_key_frames", t, 1);
    ost->forced_kf_count = i;
}

OutStream *new_video_stream(FileOptions *o, MxFormatContext *oc, int source_index)
{
    OutStream *ost = tool_new_out_stream(o, oc, MXMEDIA_TYPE_VIDEO, source_index);
    MxStream *st = ost->st;
    MxCodecContext *c = st->codec;

    // Read before the copy check because a frame rate applies to copied streams as well. The
    // settings after that check concern encoding and are skipped for a copy.
    if (const char *rate = spec_str(oc, st, o->frame_rates)) {
        if (mx_parse_video_rate(&ost->frame_rate, rate) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid framerate value: %s\n", rate);
            tool_exit(1);
        }
    }
    if (ost->stream_copy) {
        ost->copy_leading_nonkey = spec_int(oc, st, o->copy_leading_nonkey, 0);
        return ost;
    }

    if (const char *size = spec_str(oc, st, o->frame_sizes)) {
        if (mx_parse_video_size(&c->width, &c->height, size) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid frame size: %s.\n", size);
            tool_exit(1);
        }
    }
    if (const char *aspect = spec_str(oc, st, o->aspect_ratios)) {
        MxRational q;
        // A ratio that parses can still be zero or negative, and a zero denominator would break
        // the division below. "16:9" is stored as about 1.7778.
        if (mx_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
            tool_exit(1);
        }
        ost->aspect = static_cast<float>(mx_q2d(q));
    }
    c->bits_per_raw_sample = frame_bits_per_raw_sample;
    if (const char *fmt = spec_str(oc, st, o->pixel_formats)) {
        // A leading '+' asks to keep the chosen format. It can stand alone: "+" sets the flag and
        // leaves the format open, while "+yuv420p" does both.
        if (*fmt == '+') {
            ost->keep_pix_fmt = 1;
            fmt++;
        }
        if (*fmt) {
            int pf = mx_get_pix_fmt(fmt);
            if (pf < 0) {
                mx_log(nullptr, MX_LOG_FATAL, "Unknown pixel format requested: %s.\n", fmt);
                tool_exit(1);
            }
            c->pix_fmt = pf;
        }
    }
    st->sample_aspect_ratio = c->sample_aspect_ratio;
    // A distance of 0 between key frames makes every picture an intra picture. It replaces the
    // default already loaded into the context.
    if (intra_only)
        c->gop_size = 0;
    if (const char *m = spec_str(oc, st, o->intra_matrices))
        c->intra_matrix = parse_matrix(m, "intra");
    if (const char *m = spec_str(oc, st, o->inter_matrices))
        c->inter_matrix = parse_matrix(m, "inter");
    if (const char *rc = spec_str(oc, st, o->rc_overrides))
        parse_rc_override(c, rc);
    if (!c->rc_initial_buffer_occupancy)
        c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    c->intra_dc_precision = intra_dc_precision - 8;
    if (do_psnr)
        c->flags |= MX_CODEC_FLAG_PSNR;
    if (do_pass & 1)
        c->flags |= MX_CODEC_FLAG_PASS1;
    if (do_pass & 2)
        c->flags |= MX_CODEC_FLAG_PASS2;
    if (const char *keys = spec_str(oc, st, o->forced_keys))
        parse_forced_key_frames(ost, keys);
    ost->force_fps = spec_int(oc, st, o->force_fps, 0);
    ost->field_order = spec_int(oc, st, o->field_orders, -1);
    // Copied because the text in the record is freed when tool_open_output resets it, while the
    // stream needs it later. tool_free_file_lists frees the copy.
    if (const char *filters = spec_str(oc, st, o->filter_chains))
        ost->filter_text = mx_strdup(filters);
    return ost;
}

OutStream *new_audio_stream(FileOptions *o, MxFormatContext *oc, int source_index)
{
    OutStream *ost = tool_new_out_stream(o, oc, MXMEDIA_TYPE_AUDIO, source_index);
    MxStream *st = ost->st;
    MxCodecContext *c = st->codec;
    c->codec_type = MXMEDIA_TYPE_AUDIO;
    if (ost->stream_copy)
        return ost;

    // The context's own value is passed as the default, so a stream that no -ac entry matches
    // keeps what the defaults gave it. The sample rate below works the same way.
    c->channels = spec_int(oc, st, o->channel_counts, c->channels);
    if (const char *fmt = spec_str(oc, st, o->sample_formats)) {
        if ((c->sample_fmt = mx_get_sample_fmt(fmt)) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid sample format '%s'\n", fmt);
            tool_exit(1);
        }
    }
    c->sample_rate = spec_int(oc, st, o->sample_rates, c->sample_rate);
    if (const char *filters = spec_str(oc, st, o->filter_chains))
        ost->filter_text = mx_strdup(filters);

    // A stream fed by a filter graph has no input stream behind it. src is then null, and of the
    // channel maps just the muted ones can apply.
    const InStream *src = source_index >= 0 ? input_streams[source_index] : nullptr;
    for (int n = 0; n < o->nb_channel_maps; n++) {
        const ChannelMap *map = &o->channel_maps[n];
        // The source side must name this very input stream, or be the muted channel -1. On the
        // output side -1 is a wildcard for the file and for the stream separately.
        bool source_ok = map->channel_index == -1 ||
                         (src && map->file_index == src->file_index && map->stream_index == src->st->index);
        bool output_ok = (map->out_file_index == -1 || map->out_file_index == ost->file_index) &&
                         (map->out_stream_index == -1 || map->out_stream_index == ost->index);
        if (!source_ok || !output_ok)
            continue;
        // The order of the options is the order of the output channels: "-map_channel 0.0.1
        // -map_channel 0.0.0" fills the map with 1, 0 and so swaps left and right. Entries after
        // the 32nd are reported and left out, and the program goes on.
        if (ost->channel_map_count < 32)
            ost->channel_map[ost->channel_map_count++] = map->channel_index;
        else
            mx_log(nullptr, MX_LOG_FATAL, "Max channel mapping for output %d.%d reached\n", ost->file_index,
                   ost->index);
    }
    return ost;
}

OutStream *new_data_stream(FileOptions *o, MxFormatContext *oc, int source_index)
{
    OutStream *ost = tool_new_out_stream(o, oc, MXMEDIA_TYPE_DATA, source_index);
    // The copy choice comes from the codec options, so the stream has to be created before it can
    // be tested. A mapped data stream therefore needs "-dcodec copy" or an equivalent.
    if (!ost->stream_copy) {
        mx_log(nullptr, MX_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
        tool_exit(1);
    }
    return ost;
}

OutStream *new_attachment_stream(FileOptions *o, MxFormatContext *oc, int source_index)
{
    OutStream *ost = tool_new_out_stream(o, oc, MXMEDIA_TYPE_ATTACHMENT, source_index);
    // An attachment from an input is copied whatever the codec options say. add_attachments clears
    // the flag again for streams it fills from a file.
    ost->stream_copy = 1;
    return ost;
}

OutStream *new_subtitle_stream(FileOptions *o, MxFormatContext *oc, int source_index)
{
    OutStream *ost = tool_new_out_stream(o, oc, MXMEDIA_TYPE_SUBTITLE, source_index);
    ost->st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
    ost->copy_leading_nonkey = spec_int(oc, ost->st, o->copy_leading_nonkey, 0);
    return ost;
}

// Returns null for a type without a creator, and map_streams turns that into its error message. No
// stream has been added to the output in that case.
OutStream *new_stream_of_type(FileOptions *o, MxFormatContext *oc, MxMediaType type, int source_index)
{
    switch (type) {
    case MXMEDIA_TYPE_VIDEO: return new_video_stream(o, oc, source_index);
    case MXMEDIA_TYPE_AUDIO: return new_audio_stream(o, oc, source_index);
    case MXMEDIA_TYPE_SUBTITLE: return new_subtitle_stream(o, oc, source_index);
    case MXMEDIA_TYPE_DATA: return new_data_stream(o, oc, source_index);
    case MXMEDIA_TYPE_ATTACHMENT: return new_attachment_stream(o, oc, source_index);
    default: return nullptr;
    }
}

/* Automatic selection: the largest picture, the most channels, the first
 * subtitle stream; ties go to the earlier stream. */
void select_streams_automatically(FileOptions *o, MxFormatContext *oc)
{
    // A type is considered unless the user excluded it or a graph output already supplies it, and
    // if the format names a default codec for it.
    if (!o->no_video && oc->oformat->video_codec != MX_CODEC_ID_NONE) {
        int64_t area = 0;
        int idx = -1;
        for (int i = 0; i < nb_input_streams; i++) {
            const MxCodecContext *c = input_streams[i]->st->codec;
            // Widened before the multiplication, so that large pictures do not overflow an int.
            int64_t a = static_cast<int64_t>(c->width) * c->height;
            // The strict comparison does two things: of equal pictures the earlier stream stays
            // chosen, and a video stream with an unknown size has area 0 and is not chosen.
            if (c->codec_type == MXMEDIA_TYPE_VIDEO && a > area) {
                area = a;
                idx = i;
            }
        }
        if (idx >= 0)
            new_video_stream(o, oc, idx);
    }
    if (!o->no_audio && oc->oformat->audio_codec != MX_CODEC_ID_NONE) {
        int channels = 0, idx = -1;
        for (int i = 0; i < nb_input_streams; i++) {
            const MxCodecContext *c = input_streams[i]->st->codec;
            // Works like the picture size above, with 0 as the starting value: a stream whose
            // channel count is not known is passed over.
            if (c->codec_type == MXMEDIA_TYPE_AUDIO && c->channels > channels) {
                channels = c->channels;
                idx = i;
            }
        }
        if (idx >= 0)
            new_audio_stream(o, oc, idx);
    }
    if (!o->no_subtitle && (oc->oformat->subtitle_codec != MX_CODEC_ID_NONE || subtitle_codec_name)) {
        for (int i = 0; i < nb_input_streams; i++)
            if (input_streams[i]->st->codec->codec_type == MXMEDIA_TYPE_SUBTITLE) {
                new_subtitle_stream(o, oc, i);
                break;
            }
    }
}

/* The first unbound graph output with this label, in graph order. */
GraphOutput *find_graph_output(const char *label)
{
    for (int i = 0; i < nb_filtergraphs; i++)
        for (int j = 0; j < filtergraphs[i]->nb_outputs; j++) {
            GraphOutput *out = filtergraphs[i]->outputs[j];
            // Bound outputs are skipped, so a label that is mapped twice finds its output just the
            // first time, unless another graph has the same label.
            if (!out->ost && out->pending && out->pending->name && !strcmp(out->pending->name, label))
                return out;
        }
    return nullptr;
}

/* Unlabelled graph outputs go to the next output file, and that file then
 * chooses no stream of their type by itself. */
void bind_unlabelled_outputs(FileOptions *o, MxFormatContext *oc)
{
    for (int i = 0; i < nb_filtergraphs; i++)
        for (int j = 0; j < filtergraphs[i]->nb_outputs; j++) {
            GraphOutput *out = filtergraphs[i]->outputs[j];
            // Takes outputs that are not bound yet and have no label. Labelled ones wait for a
            // -map that names them.
            if (out->ost || !out->pending || out->pending->name)
                continue;
            // The flags are set in the record before the streams are chosen. They keep the
            // automatic choice from adding a second stream of the type, and map_streams obeys them
            // too, so explicitly mapped input streams of that type are left out as well.
            switch (out->pending->filter_ctx->output_pads[out->pending->pad_idx].type) {
            case MXMEDIA_TYPE_VIDEO: o->no_video = 1; break;
            case MXMEDIA_TYPE_AUDIO: o->no_audio = 1; break;
            case MXMEDIA_TYPE_SUBTITLE: o->no_subtitle = 1; break;
            default: break;
            }
            graph_bind_output(out, o, oc);
        }
}

void map_streams(FileOptions *o, MxFormatContext *oc)
{
    for (int i = 0; i < o->nb_maps; i++) {
        const StreamMap *map = &o->maps[i];
        if (map->disabled)
            continue;
        if (map->link_label) {
            GraphOutput *out = find_graph_output(map->link_label);
            if (!out) {
                mx_log(nullptr, MX_LOG_FATAL,
                       "Output with label '%s' does not exist in any defined filter graph.\n", map->link_label);
                tool_exit(1);
            }
            // Binding creates the output stream, so there is nothing further to do for this entry.
            graph_bind_output(out, o, oc);
            continue;
        }
        // Translates file and stream into the flat list: with first_stream 3 and stream_index 1
        // the source is input_streams[4].
        int src = input_files[map->file_index]->first_stream + map->stream_index;
        InStream *ist = input_streams[src];
        MxMediaType type = ist->st->codec->codec_type;
        // -vn, -an, -sn and -dn win over -map. The stream is passed over without a message.
        if ((o->no_video && type == MXMEDIA_TYPE_VIDEO) || (o->no_audio && type == MXMEDIA_TYPE_AUDIO) ||
            (o->no_subtitle && type == MXMEDIA_TYPE_SUBTITLE) || (o->no_data && type == MXMEDIA_TYPE_DATA))
            continue;
        OutStream *ost = new_stream_of_type(o, oc, type, src);
        if (!ost) {
            mx_log(nullptr, MX_LOG_FATAL, "Cannot map stream #%d:%d - unsupported type.\n", map->file_index,
                   map->stream_index);
            tool_exit(1);
        }
        // Replaces the sync reference that tool_new_out_stream set to the source itself. For a map
        // without a sync part the two are the same stream.
        InFile *sf = input_files[map->sync_file_index];
        ost->sync_ist = input_streams[sf->first_stream + map->sync_stream_index];
    }
}

/* -flags reaches the codec context of copied streams too. */
void apply_copy_flags(MxFormatContext *oc, int first_stream)
{
    const MxDictionaryEntry *e = mx_dict_get(cmd_generic_codec_opts(), "flags", nullptr, MX_DICT_IGNORE_SUFFIX);
    if (!e)
        return;
    for (int i = first_stream; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        if (!ost->stream_copy)
            continue;
        // Looks at what follows the five letters of "flags". Nothing means all streams, a colon
        // starts a specifier as in "flags:v", and any other character means a different option
        // such as "flags2", which is not for this function.
        const char *spec = e->key + 5;
        if (*spec == ':')
            spec++;
        else if (*spec)
            continue;
        if (*spec && cmd_stream_matches(oc, ost->st, spec) != 1)
            continue;
        if (mx_opt_set(ost->st->codec, "flags", e->value, 0) < 0)
            tool_exit(1);
    }
}

void add_attachments(FileOptions *o, MxFormatContext *oc)
{
    for (int i = 0; i < o->nb_attach_files; i++) {
        const char *name = o->attach_files[i];
        MxIOContext *pb = nullptr;
        if (mxio_open2(&pb, name, MXIO_FLAG_READ, &tool_int_cb, nullptr) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Could not open attachment file %s.\n", name);
            tool_exit(1);
        }
        // A size of zero or an error is refused, since the contents are read in one piece and the
        // size must be known beforehand.
        int64_t len = mxio_size(pb);
        if (len <= 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Could not get size of the attachment %s.\n", name);
            mxio_close(pb);
            tool_exit(1);
        }
        // The 16 extra zeroed bytes lie after the contents and are not counted in extradata_size.
        // The limit keeps the sum within an int, the type that the read and the size field use.
        uint8_t *data = len < INT_MAX - 16 ? static_cast<uint8_t *>(mx_mallocz(len + 16)) : nullptr;
        if (!data) {
            mx_log(nullptr, MX_LOG_FATAL, "Attachment %s too large to fit into memory.\n", name);
            mxio_close(pb);
            tool_exit(1);
        }
        int got = mxio_read(pb, data, static_cast<int>(len));
        mxio_close(pb);
        // A short read is an error, so an attachment is stored whole or not at all.
        if (got != len) {
            mx_free(data);
            mx_log(nullptr, MX_LOG_FATAL, "Could not get size of the attachment %s.\n", name);
            tool_exit(1);
        }

        // Created once the contents are complete. The source index of -1 keeps the stream out of
        // the later copying of metadata from inputs.
        OutStream *ost = new_attachment_stream(o, oc, -1);
        ost->stream_copy = 0;
        ost->attachment_name = name;
        // The buffer passes to the codec context and is not freed here.
        ost->st->codec->extradata = data;
        ost->st->codec->extradata_size = static_cast<int>(len);
        // Stores the last path component: "fonts/a.ttf" becomes "a.ttf". A name that ends in a
        // slash has no last component and is kept in full.
        const char *p = strrchr(name, '/');
        mx_dict_set(&ost->st->metadata, "filename", p && p[1] ? p + 1 : name, MX_DICT_DONT_OVERWRITE);
    }
}

/* A metadata specifier: 'g', 's[:spec]', 'c[:i]' or 'p[:i]'. */
void parse_meta_type(const char *arg, char *type, int *index, const char **stream_spec)
{
    // The caller must set index and stream_spec beforehand, because they are written just when the
    // text contains them. "s:a:0" gives type 's' with the specifier "a:0", "c:2" gives type 'c'
    // with index 2, "c" alone keeps the caller's index, and an empty text means global.
    if (*arg) {
        *type = *arg;
        switch (*arg) {
        case 'g':
            break;
        case 's':
            // 's' may stand alone or be followed by a colon. Something like "sx" is refused
            // instead of being read as a stream specifier.
            if (arg[1] && arg[1] != ':') {
                mx_log(nullptr, MX_LOG_FATAL, "Invalid metadata specifier %s.\n", arg);
                tool_exit(1);
            }
            *stream_spec = arg[1] == ':' ? arg + 2 : "";
            break;
        case 'c':
        case 'p':
            if (arg[1] == ':')
                *index = static_cast<int>(strtol(arg + 2, nullptr, 0));
            break;
        default:
            mx_log(nullptr, MX_LOG_FATAL, "Invalid metadata type %c.\n", *arg);
            tool_exit(1);
        }
    } else {
        *type = 'g';
    }
}

void check_meta_index(int index, unsigned count, const char *what)
{
    // The sign is tested first, because a negative index converted to unsigned would turn into a
    // huge number.
    if (index < 0 || static_cast<unsigned>(index) >= count) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", what, index);
        tool_exit(1);
    }
}

// Copies one metadata set from an input to one or more places in the output, and notes in the
// record which kinds the user has taken charge of. Those marks stop the automatic copying later in
// tool_open_output. ic is null when the user gave a negative file index.
void copy_metadata(FileOptions *o, const char *outspec, const char *inspec, MxFormatContext *oc, MxFormatContext *ic)
{
    char type_in, type_out;
    const char *istream_spec = nullptr, *ostream_spec = nullptr;
    int idx_in = 0, idx_out = 0;
    parse_meta_type(inspec, &type_in, &idx_in, &istream_spec);
    parse_meta_type(outspec, &type_out, &idx_out, &ostream_spec);

    // Without an input nothing is copied and just the marks are set, which is how automatic
    // copying is switched off. An empty output specifier marks all three kinds at once.
    if (!ic) {
        if (type_out == 'g' || !*outspec)
            o->global_meta_set = 1;
        if (type_out == 's' || !*outspec)
            o->stream_meta_set = 1;
        if (type_out == 'c' || !*outspec)
            o->chapter_meta_set = 1;
        return;
    }
    // Either side is enough to mark a kind: copying from a stream to the global metadata stops the
    // automatic copying of both.
    if (type_in == 'g' || type_out == 'g')
        o->global_meta_set = 1;
    if (type_in == 's' || type_out == 's')
        o->stream_meta_set = 1;
    if (type_in == 'c' || type_out == 'c')
        o->chapter_meta_set = 1;

    // parse_meta_type lets just g, s, c and p through, and each case below either sets the pointer
    // or ends the program, so it is not null in the second switch.
    MxDictionary **meta_in = nullptr;
    switch (type_in) {
    case 'g': meta_in = &ic->metadata; break;
    case 'c': check_meta_index(idx_in, ic->nb_chapters, "chapter"); meta_in = &ic->chapters[idx_in]->metadata; break;
    case 'p': check_meta_index(idx_in, ic->nb_programs, "program"); meta_in = &ic->programs[idx_in]->metadata; break;
    case 's':
        // On the input side the first matching stream supplies the entries. On the output side,
        // further down, every matching stream receives them.
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            int ret = cmd_stream_matches(ic, ic->streams[i], istream_spec);
            if (ret < 0)
                tool_exit(1);
            if (ret > 0) {
                meta_in = &ic->streams[i]->metadata;
                break;
            }
        }
        if (!meta_in) {
            mx_log(nullptr, MX_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", istream_spec);
            tool_exit(1);
        }
        break;
    }

    switch (type_out) {
    // Entries already there are kept, here and in the other cases, so of two maps onto the same
    // place the earlier one wins.
    case 'g': mx_dict_copy(&oc->metadata, *meta_in, MX_DICT_DONT_OVERWRITE); break;
    case 'c':
        check_meta_index(idx_out, oc->nb_chapters, "chapter");
        mx_dict_copy(&oc->chapters[idx_out]->metadata, *meta_in, MX_DICT_DONT_OVERWRITE);
        break;
    case 'p':
        check_meta_index(idx_out, oc->nb_programs, "program");
        mx_dict_copy(&oc->programs[idx_out]->metadata, *meta_in, MX_DICT_DONT_OVERWRITE);
        break;
    case 's':
        for (unsigned i = 0; i < oc->nb_streams; i++) {
            int ret = cmd_stream_matches(oc, oc->streams[i], ostream_spec);
            if (ret < 0)
                tool_exit(1);
            if (ret > 0)
                mx_dict_copy(&oc->streams[i]->metadata, *meta_in, MX_DICT_DONT_OVERWRITE);
        }
        break;
    }
}

void map_metadata(FileOptions *o, MxFormatContext *oc)
{
    for (int i = 0; i < o->metadata_maps.count; i++) {
        const StreamSpecValue &v = o->metadata_maps.values[i];
        char *p;
        // The value starts with the input file index, and p stops at what follows. The output part
        // is the option's own specifier: "-map_metadata:s:0 1:s:2" copies from stream 2 of file 1
        // to stream 0 of the output.
        int in_file_index = static_cast<int>(strtol(v.u.str, &p, 0));
        // Just the upper limit is checked. A negative index is allowed and is passed on as a null
        // context, which copy_metadata takes as a request to copy nothing.
        if (in_file_index >= nb_input_files) {
            mx_log(nullptr, MX_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
                   in_file_index);
            tool_exit(1);
        }
        copy_metadata(o, v.specifier, *p ? p + 1 : p, oc, in_file_index >= 0 ? input_files[in_file_index]->ctx : nullptr);
    }
}

void copy_chapters(InFile *ifile, OutFile *ofile, int copy_metadata)
{
    MxFormatContext *is = ifile->ctx;
    MxFormatContext *os = ofile->ctx;
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        const MxChapter *in_ch = is->chapters[i];
        // The point in the input's chapter times that becomes zero in the output. With an input
        // opened at 10 s, ts_offset is -10 s and ts_off is 10 s, so a chapter from 12 s to 20 s
        // comes out as 2 s to 10 s.
        int64_t ts_off = mx_rescale_q(ofile->seek_start - ifile->ts_offset, MX_TIME_BASE_Q, in_ch->time_base);
        // "No limit" is passed through unscaled, because converting INT64_MAX to another time base
        // would not give a meaningful limit.
        int64_t rt = ofile->duration_limit == INT64_MAX ? INT64_MAX
                                                         : mx_rescale_q(ofile->duration_limit, MX_TIME_BASE_Q,
                                                                        in_ch->time_base);
        if (in_ch->end < ts_off)
            continue;
        // Stops instead of skipping, which relies on the chapters being ordered by start time.
        if (rt != INT64_MAX && in_ch->start > rt + ts_off)
            break;
        // Clips the chapter to the part that is written: one already running at the start point
        // begins at 0, and one that crosses the duration limit ends there.
        MxChapter *out_ch = mx_new_chapter(os, in_ch->id, in_ch->time_base, MXMAX(0, in_ch->start - ts_off),
                                           MXMIN(rt, in_ch->end - ts_off), nullptr);
        if (!out_ch)
            tool_exit(1);
        if (copy_metadata)
            mx_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    }
}

void apply_chapters(FileOptions *o, OutFile *of)
{
    // Without -map_chapters the first input with chapters is used. If none has any, the value
    // stays INT_MAX and the range check at the end copies nothing. A negative value given by the
    // user has the same effect.
    if (o->chapters_from == INT_MAX) {
        for (int i = 0; i < nb_input_files; i++)
            if (input_files[i]->ctx->nb_chapters) {
                o->chapters_from = i;
                break;
            }
    } else if (o->chapters_from >= nb_input_files) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", o->chapters_from);
        tool_exit(1);
    }
    if (o->chapters_from >= 0 && o->chapters_from < nb_input_files)
        copy_chapters(input_files[o->chapters_from], of, !o->chapter_meta_set);
}

void apply_explicit_metadata(FileOptions *o, MxFormatContext *oc)
{
    for (int i = 0; i < o->metadata_sets.count; i++) {
        const StreamSpecValue &v = o->metadata_sets.values[i];
        // Split at the first '=', so the value may contain more of them.
        const char *eq = strchr(v.u.str, '=');
        if (!eq) {
            mx_log(nullptr, MX_LOG_FATAL, "No '=' character in metadata string %s.\n", v.u.str);
            tool_exit(1);
        }
        std::string key(v.u.str, eq - v.u.str);
        // An empty value, as in "title=", is passed as null and not as an empty string, the same
        // form that tool_open_output uses for the "duration" entry.
        const char *value = *(eq + 1) ? eq + 1 : nullptr;

        char type;
        int index = 0;
        const char *stream_spec = nullptr;
        parse_meta_type(v.specifier, &type, &index, &stream_spec);
        // Stream metadata is set on every matching stream, while the other kinds have a single
        // target, which is found below.
        if (type == 's') {
            for (unsigned j = 0; j < oc->nb_streams; j++) {
                int ret = cmd_stream_matches(oc, oc->streams[j], stream_spec);
                if (ret < 0)
                    tool_exit(1);
                if (ret > 0)
                    mx_dict_set(&oc->streams[j]->metadata, key.c_str(), value, 0);
            }
            continue;
        }
        MxDictionary **m = nullptr;
        switch (type) {
        case 'g': m = &oc->metadata; break;
        case 'c':
            if (index < 0 || static_cast<unsigned>(index) >= oc->nb_chapters) {
                mx_log(nullptr, MX_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
                tool_exit(1);
            }
            m = &oc->chapters[index]->metadata;
            break;
        // Programs arrive here too: parse_meta_type accepts 'p', but this option has no case for
        // it.
        default:
            mx_log(nullptr, MX_LOG_FATAL, "Invalid metadata specifier %s.\n", v.specifier);
            tool_exit(1);
        }
        // Without the flag that protects existing entries, so a value from the command line
        // replaces one that was copied from an input.
        mx_dict_set(m, key.c_str(), value, 0);
    }
}

namespace {

// The local file an output name stands for, or NULL for a protocol URL, a
// pipe or standard output.
const char *local_file(const char *name)
{
    mx_strstart(name, "file:", &name);
    if (!*name || !strcmp(name, "-"))
        return nullptr;
    const char *colon = strchr(name, ':');
    const char *slash = strchr(name, '/');
    if (colon && (!slash || colon < slash))
        return nullptr;
    return name;
}

} // namespace

} // namespace

// Uses up the per-file record for one output: configures the graphs, creates the context and its
// streams, opens the file, fills in the metadata and resets the record. All inputs and graphs it
// refers to must exist by now. Errors end the program, so there is no return value.
void tool_open_output(FileOptions *o, const char *name)
{
    tool_check_vsync();
    for (int i = 0; i < nb_filtergraphs; i++) {
        // Runs for every output, but a graph is configured once: after the first time its graph
        // member is set.
        if (filtergraphs[i]->graph)
            continue;
        if (graph_configure_complex(filtergraphs[i]) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Error configuring filters.\n");
            tool_exit(1);
        }
    }
    if (!strcmp(name, "-"))
        name = "pipe:";

    MxFormatContext *oc = nullptr;
    int err = mxformat_alloc_output_context2(&oc, nullptr, o->forced_format, name);
    if (!oc) {
        cmd_print_error(name, err);
        tool_exit(1);
    }
    oc->interrupt_callback = tool_int_cb;

    /* The record first: from here on the exit path frees the context. */
    OutFile *of = static_cast<OutFile *>(mx_mallocz(sizeof(*of)));
    if (!of) {
        mxformat_free_context(oc);
        cmd_print_error(name, MXERROR(ENOMEM));
        tool_exit(1);
    }
    of->ctx = oc;
    // Taken before any stream of this file is added. The later loops over its streams start here
    // and run to the end of the list, which works because this is the last file.
    of->first_stream = nb_output_streams;
    output_files = static_cast<OutFile **>(cmd_append_element(output_files, sizeof(*output_files), &nb_output_files));
    output_files[nb_output_files - 1] = of;

    // Has to come before the streams are chosen, since it sets the flags that keep a graph output
    // and an automatically chosen stream from both supplying the same type.
    bind_unlabelled_outputs(o, oc);
    // A single -map switches the automatic choice off entirely, even if that entry was disabled
    // later by a negative one.
    if (!o->nb_maps)
        select_streams_automatically(o, oc);
    else
        map_streams(o, oc);
    // Needs the streams to exist. The attachments follow after it, so they come last in the file
    // and do not receive these flags.
    apply_copy_flags(oc, of->first_stream);
    add_attachments(o, oc);

    // The limits are copied because the record is reset at the end of this function, while the
    // file keeps them for the whole run.
    of->duration_limit = o->duration_limit;
    if (o->duration_limit != INT64_MAX)
        oc->duration = o->duration_limit;
    of->seek_start = o->seek_start;
    of->size_limit = o->size_limit;
    // A separate copy for this file. Opening and the preload setting below change it, and the
    // generic store is cleared when the record is reset.
    mx_dict_copy(&of->opts, cmd_generic_format_opts(), 0);

    // Formats that write one file per picture need a number pattern in the name. This is checked
    // before anything is opened or asked.
    if ((oc->oformat->flags & MXFMT_NEEDNUMBER) && !mx_filename_number_test(oc->filename)) {
        cmd_print_error(oc->filename, MXERROR(EINVAL));
        tool_exit(1);
    }
    if (!(oc->oformat->flags & MXFMT_NOFILE)) {
        tool_confirm_overwrite(name);
        const char *path = local_file(name);
        struct stat st;
        // Has to be looked up before the open call, which creates the file. Anything but a clear
        // "does not exist" counts as having been there, including names that are not local, so
        // that tool_free_file_lists does not delete a file it cannot be sure about.
        const bool stood_before = !path || lstat(path, &st) == 0 || errno != ENOENT;
        if ((err = mxio_open2(&oc->pb, name, MXIO_FLAG_WRITE, &oc->interrupt_callback, &of->opts)) < 0) {
            cmd_print_error(name, err);
            tool_exit(1);
        }
        // lstat does not follow links, so a symbolic link at this path is not taken for a regular
        // file. The flag is set when the path was free before and a regular file stands there now.
        of->created_file = !stood_before && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
    } else if (!strcmp(oc->oformat->name, "image2")) {
        confirm_sequence_overwrite(oc->filename, of->opts);
    }

    // The option is in seconds and the muxer expects units of MX_TIME_BASE. 0 means not set and
    // leaves the muxer's default.
    if (o->preload != 0.0f) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", static_cast<int>(o->preload * MX_TIME_BASE));
        mx_dict_set(&of->opts, "preload", buf, 0);
    }
    oc->max_delay = static_cast<int>(o->max_delay * MX_TIME_BASE);

    // Runs first because it sets the marks that the next steps read: chapter_meta_set in
    // apply_chapters, and the global and stream marks below.
    map_metadata(o, oc);
    apply_chapters(o, of);
    if (!o->global_meta_set && nb_input_files > 0) {
        mx_dict_copy(&oc->metadata, input_files[0]->ctx->metadata, MX_DICT_DONT_OVERWRITE);
        // The copied "duration" entry describes the whole input and would be wrong for an output
        // that is cut short, so it is dropped.
        if (o->duration_limit != INT64_MAX)
            mx_dict_set(&oc->metadata, "duration", nullptr, 0);
    }
    if (!o->stream_meta_set)
        for (int i = of->first_stream; i < nb_output_streams; i++) {
            OutStream *ost = output_streams[i];
            // Streams from a filter graph and attachments have no source stream and so nothing to
            // copy.
            if (ost->source_index >= 0)
                mx_dict_copy(&ost->st->metadata, input_streams[ost->source_index]->st->metadata,
                             MX_DICT_DONT_OVERWRITE);
        }
    // Comes after all copying, so that values given on the command line have the last word.
    apply_explicit_metadata(o, oc);

    tool_reset_file_options(o, 0);
}

// new_video_stream has internal linkage, and this is its entry for the rest of the program.
// tool_new_audio_out does the same for audio. Both expect the output file to be the last of the
// list.
OutStream *tool_new_video_out(FileOptions *o, MxFormatContext *oc, int source_index)
{
    return new_video_stream(o, oc, source_index);
}

OutStream *tool_new_audio_out(FileOptions *o, MxFormatContext *oc, int source_index)
{
    return new_audio_stream(o, oc, source_index);
}

void tool_check_vsync()
{
    switch (video_sync_method) {
    // Kept in step with the help text below; a new method has to be added in both places.
    case -1: case 0: case 1: case 2: case 255: return;
    default:
        mx_log(nullptr, MX_LOG_FATAL,
               "Invalid video sync method %d: use -1 (auto), 0 (passthrough), 1 (cfr), 2 (vfr) or 255 (drop).\n",
               video_sync_method);
        tool_exit(1);
    }
}


// Releases everything the lists own. Each list is set to null with a count of 0 when it is done,
// so a second call finds nothing left. The lists hold pointers into each other, such as sync_ist,
// but none of these is followed here, so a file can go before its streams.
void tool_free_file_lists()
{
    for (int i = 0; i < nb_output_files; i++) {
        OutFile *of = output_files[i];
        // Formats that do their own file handling have no I/O context to close here. pb is null
        // when the run ended before the file was opened, and nothing is deleted in that case
        // either.
        if (of->ctx && !(of->ctx->oformat->flags & MXFMT_NOFILE) && of->ctx->pb) {
            mxio_close(of->ctx->pb);
            // An output whose header was never written holds nothing of
            // use: the run failed before it began, and a file it created
            // would only mislead. Only a regular file this run made goes:
            // a device, a link or a file that stood there before stays.
            if (!of->output_begun && of->created_file)
                if (const char *path = local_file(of->ctx->filename))
                    unlink(path);
        }
        // Comes after the deletion above, which still reads the file name from the context.
        mxformat_free_context(of->ctx);
        mx_dict_free(&of->opts);
        mx_free(of);
    }
    mx_freep(&output_files);
    nb_output_files = 0;
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        // The filters are closed one by one; the array that holds them is a separate allocation
        // and is freed after the loop.
        for (int j = 0; j < ost->nb_bsfs; j++)
            mx_bitstream_filter_close(ost->bsf_chain[j]);
        mx_free(ost->bsf_chain);
        mx_free(ost->filter_text);
        mx_free(ost->forced_kf_times);
        mx_dict_free(&ost->encoder_opts);
        mx_free(ost->filtered_frame);
        if (ost->pass_log)
            fclose(ost->pass_log);
        mx_free(ost);
    }
    mx_freep(&output_streams);
    nb_output_streams = 0;
    for (int i = 0; i < nb_input_files; i++) {
        // Closes the input and frees the context with its streams. The InStream records below are
        // still on their list, but their st pointers are no longer valid and are not used.
        mxformat_close_input(&input_files[i]->ctx);
        mx_free(input_files[i]);
    }
    mx_freep(&input_files);
    nb_input_files = 0;
    for (int i = 0; i < nb_input_streams; i++) {
        mx_dict_free(&input_streams[i]->decoder_opts);
        mx_free(input_streams[i]->decoded_frame);
        pool_free(&input_streams[i]->pool);
        mx_free(input_streams[i]->graph_inputs);
        mx_free(input_streams[i]);
    }
    mx_freep(&input_streams);
    nb_input_streams = 0;
    // These strings belong to no file and are not touched when the per-file record is reset, so
    // this is where they are released.
    mx_freep(&pass_logfilename_prefix);
    mx_freep(&vstats_filename);
    mx_freep(&video_codec_name);
    mx_freep(&audio_codec_name);
    mx_freep(&subtitle_codec_name);
}
