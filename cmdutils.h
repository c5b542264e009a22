/* The generic machinery of the command-line tool: the option table record,
 * the argument parser, number and time parsing that ends the program on bad
 * input, the log-level and report options, the banner, help and listings,
 * preset lookup and the small console helpers. */
#ifndef KORVID_CMDUTILS_H
#define KORVID_CMDUTILS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

struct FileOptions;
struct MxCodec;
struct MxDictionary;
struct MxFormatContext;
struct MxStream;
struct PXResampler;

/* Option record flags. */
enum : int {
    CMDF_ARG = 0x1,          /* consumes the next argument as its value */
    CMDF_BOOL = 0x2,         /* stores 1, or 0 when written with the "no" prefix */
    CMDF_EXPERT = 0x4,       /* listed under the "Advanced" help sections */
    CMDF_STRING = 0x8,       /* stores an owned copy of the argument */
    CMDF_VIDEO = 0x10,
    CMDF_AUDIO = 0x20,
    CMDF_GRAB = 0x40,
    CMDF_INT = 0x80,
    CMDF_FLOAT = 0x100,
    CMDF_SUBTITLE = 0x200,
    CMDF_INT64 = 0x400,
    CMDF_EXIT = 0x800,       /* the program ends with status 0 after the option */
    CMDF_DATA = 0x1000,
    CMDF_CONTEXT = 0x2000,   /* the handler gets the current FileOptions first */
    CMDF_OFFSET = 0x4000,    /* target is a field position inside FileOptions */
    CMDF_PER_STREAM = 0x8000,/* target is a StreamSpecArray inside FileOptions */
    CMDF_TIME = 0x10000,     /* a time or duration in microseconds */
    CMDF_DOUBLE = 0x20000,
};

using CmdHandler = int (*)(const char *opt, const char *arg);
using CmdContextHandler = int (*)(FileOptions *o, const char *opt, const char *arg);
using CmdFileHandler = void (*)(FileOptions *o, const char *name);

/* What an option acts on; which member is meant follows from the flags. */
union CmdTarget {
    void *dst_ptr;              /* a global setting */
    CmdHandler func_arg;        /* a handler */
    CmdContextHandler func_ctx; /* a handler with CMDF_CONTEXT */
    size_t off;                 /* a field of FileOptions (CMDF_OFFSET, CMDF_PER_STREAM) */

    constexpr CmdTarget() : dst_ptr(nullptr) {}
    constexpr CmdTarget(void *p) : dst_ptr(p) {}
    constexpr CmdTarget(CmdHandler f) : func_arg(f) {}
    constexpr CmdTarget(CmdContextHandler f) : func_ctx(f) {}
    constexpr CmdTarget(size_t o) : off(o) {}
};

/* One record of the option table; a table ends with a record whose name is null. */
struct CmdOption {
    const char *name;
    int flags;
    CmdTarget target;
    const char *help;
    const char *arg_name;
};

/* One occurrence of a per-stream option: the stream specifier that followed
 * the first ':' of the option name, and the value by the option's kind. */
struct StreamSpecValue {
    char *specifier; /* owned, "" when the option had no suffix */
    union {
        char *str; /* owned */
        int i;
        int64_t i64;
        float f;
        double dbl;
    } u;
};
static_assert(sizeof(StreamSpecValue::u) == 8);

/* The array of a per-stream option inside FileOptions: every occurrence
 * appends; consumers keep the last element whose specifier matches. */
struct StreamSpecArray {
    StreamSpecValue *values;
    int count;
};

/* The largest element count of a per-stream array. */
inline constexpr int CMD_MAX_SPEC_VALUES = 134217726;

/* The program's exit path (korvid.cpp): frees everything and ends the
 * process; never returns. */
[[noreturn]] void tool_exit(int status);

struct MxIOInterruptCB;
struct MxIOContext;
/* The interrupt callback of every I/O the tool opens: it asks blocking
 * operations to give up once more than one termination signal arrived. */
extern const MxIOInterruptCB tool_int_cb;

/* Argument parsing. */
void cmd_parse_argv(FileOptions *o, int argc, char **argv, const CmdOption *table, CmdFileHandler file_handler);
int cmd_parse_one(FileOptions *o, const char *opt, const char *arg, const CmdOption *table);
int cmd_find_arg(int argc, char **argv, const CmdOption *table, const char *name);
const CmdOption *cmd_find_option(const CmdOption *table, const char *name);

/* The router of options the tool does not know (handler of "default"). */
int cmd_set_generic(const char *name, const char *value);
/* Frees the generic option stores and creates them again, empty. */
void cmd_reset_generic();
/* Frees the generic option stores for good (exit path). */
void cmd_free_generic();
MxDictionary *cmd_generic_codec_opts();
MxDictionary *cmd_generic_format_opts();
/* Stores key=value in the generic format options as it stands. */
int cmd_set_generic_format(const char *key, const char *value);

/* The resampler options given for the next file (transfer none; NULL only
 * when allocating it failed). */
PXResampler *cmd_generic_resampler_opts();

/* The scaler options of the command line ("pxs_flags" and the others of the
 * scaler class), in a scaler context that is never initialised. */
struct PXScaler *cmd_generic_scaler_opts();

/* Stream specifiers and per-stream codec options. */
/* 1 when st of s matches spec, 0 when not, MXERROR(EINVAL) (logged) for an
 * invalid specifier. */
int cmd_stream_matches(MxFormatContext *s, MxStream *st, const char *spec);
/* The entries of opts that apply to codec on st: "key:spec" entries only
 * when spec matches st, and only options of the codec class (or the codec's
 * private class) for the direction of s and the codec's media type; a key
 * with the type letter in front ("vb") stands for the class option ("b").
 * Returns a new dictionary (owned by the caller), or NULL when nothing
 * applies, codec is NULL or a specifier is invalid. */
MxDictionary *cmd_codec_opts_for(MxDictionary *opts, const MxCodec *codec, MxFormatContext *s, MxStream *st);
/* One dictionary of decoder options per stream of s (an array of
 * s->nb_streams entries owned by the caller: free every entry, then the
 * array, with mx_free), or NULL without streams or memory. */
MxDictionary **cmd_probe_opts(MxFormatContext *s, MxDictionary *codec_opts);

/* Values that end the program on bad input. */
void *cmd_grow_array(void *array, int elem_size, int *count, int new_count);
/* Appends one zeroed element to an array that only ever grows by appending
 * (its capacity is implicit in the count); same limits as cmd_grow_array. */
void *cmd_append_element(void *array, int elem_size, int *count);
double cmd_number_or_exit(const char *context, const char *text, int kind, double min, double max);
int64_t cmd_time_or_exit(const char *context, const char *text, int is_duration);

/* Files. */
FILE *cmd_open_kvpreset(char *path_out, int path_size, const char *preset, int is_path, const char *codec_name);
int cmd_open_mxpreset(MxIOContext **out, const char *preset, const char *codec_name);
int cmd_read_whole_file(const char *name, char **buf, size_t *size);
int cmd_ask_yes();
void cmd_print_error(const char *prefix, int err);

/* Start-up. */
void cmd_early_setup(int argc, char **argv, const CmdOption *table);
int cmd_open_report();
void cmd_close_report();
void cmd_print_banner(int argc, char **argv, const CmdOption *table);
void cmd_print_libs(int flags);
void cmd_show_help_options(const CmdOption *table, const char *header, int mask, int value);
void cmd_print_usage();
/* The option tables of the codec, container, scaler and resampler classes. */
void cmd_show_help_classes();
/* Writes one command-line element to f as the report records it. */
void cmd_dump_argument(FILE *f, const char *a);

/* Flags of cmd_print_libs. */
enum : int { CMD_LIBS_INDENT = 1, CMD_LIBS_VERSION = 2, CMD_LIBS_CONFIG = 4 };

/* Log callbacks. */
void cmd_log_callback(void *ctx, int level, const char *fmt, va_list vl);
void cmd_help_log_callback(void *ctx, int level, const char *fmt, va_list vl);
void cmd_report_log_callback(void *ctx, int level, const char *fmt, va_list vl);
void cmd_quiet_log_callback(void *ctx, int level, const char *fmt, va_list vl);

/* Handlers of the options of this layer. */
int cmd_show_license(const char *opt, const char *arg);
int cmd_show_version(const char *opt, const char *arg);
int cmd_show_formats(const char *opt, const char *arg);
int cmd_show_codecs(const char *opt, const char *arg);
int cmd_show_bsfs(const char *opt, const char *arg);
int cmd_show_protocols(const char *opt, const char *arg);
int cmd_show_filters(const char *opt, const char *arg);
int cmd_show_pix_fmts(const char *opt, const char *arg);
int cmd_show_sample_fmts(const char *opt, const char *arg);
int cmd_opt_loglevel(const char *opt, const char *arg);
int cmd_opt_debug(const char *opt, const char *arg);
int cmd_opt_report(const char *opt, const char *arg);
int cmd_opt_max_alloc(const char *opt, const char *arg);
int cmd_opt_cpuflags(const char *opt, const char *arg);
int cmd_opt_timelimit(const char *opt, const char *arg);

/* Platform layer (cmdutils_posix.cpp). */
int64_t cmd_user_time_us();
int64_t cmd_peak_memory_bytes();
/* The directory of the running executable without a final '/', or "" when
 * unknown; returns the length written. */
int cmd_exe_dir(char *buf, size_t size);
int cmd_stderr_is_terminal();
/* Puts a terminal on standard input into raw mode for single keys, and
 * restores its settings (also from the exit path; harmless when nothing
 * was changed). */
void cmd_raw_terminal();
void cmd_restore_terminal();
/* One byte waiting on standard input, or -1 when none is (never blocks;
 * end of input is no key). */
int cmd_read_key();
/* 0 once cmd_read_key() met the end of standard input. */
int cmd_stdin_open();

namespace kv {

/* Media types a stream specifier can name. */
enum class SpecifierMediaType { Video, Audio, Data, Subtitle, Attachment, Unknown };

struct SpecifierStream {
    int index;
    SpecifierMediaType type;
    int id; /* container-level id */
};

struct SpecifierProgram {
    int id;
    std::span<const unsigned> stream_indexes;
};

/* What a stream specifier is matched against: the streams and programs of
 * one container, and the context of its log messages. */
struct SpecifierContainer {
    std::span<const SpecifierStream> streams;
    std::span<const SpecifierProgram> programs;
    void *log_ctx;
};

/* 1 when the stream at position st of s matches spec, 0 when not,
 * MXERROR(EINVAL) for an invalid specifier. */
int stream_matches(const SpecifierContainer &s, const SpecifierStream &st, const char *spec);

} // namespace kv

#endif
