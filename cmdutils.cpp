/* The generic machinery of the command-line tool. */
#include "cmdutils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "korvid_config.h"

#include "libmxutil/cpu.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"
#include "libmxutil/parseutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/url.h"
#include "libmxutil/version.h"
#include "libmxcodec/bsf.h"
#include "libmxcodec/codec.h"
#include "libmxcodec/version.h"
#include "libmxdevice/mxdevice.h"
#include "libmxfilter/mxfilter.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxformat/version.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/version.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/version.h"

namespace {

constexpr const char program_name[] = "korvid";
constexpr const char program_birth_year[] = "2026";

// Options accepted by cmd_set_generic wait here until they are applied. The keys in the codec
// store keep any stream specifier, which cmd_codec_opts_for resolves later for a given stream.
MxDictionary *generic_codec_opts;
MxDictionary *generic_format_opts;
PXResampler *generic_resampler_opts; /* a holder of resampler options, never initialised */
PXScaler *generic_scaler_opts; /* holds the scaler options given on the command line */

// Null while no report is open. cmd_open_report sets it, cmd_close_report clears it, and the
// report callback tests it before each write.
FILE *report_file;
// Set after the first configuration mismatch warning and not cleared again, so repeated calls of
// print_libs print the warning line once per run.
int warned_cfg;

/* ---- Log callbacks --------------------------------------------------- */

void forward_log(MxLogCallback cb, void *ctx, int level, const char *fmt, ...)
{
    // Log callbacks take a va_list, which can only be made from a variadic call. This wrapper lets
    // a caller pass plain arguments, such as "%s" and a finished message.
    va_list vl;
    va_start(vl, fmt);
    cb(ctx, level, fmt, vl);
    va_end(vl);
}

void format_report_line(void *ctx, int level, char *line, int size, int *print_prefix, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    mx_log_format_line(ctx, level, fmt, vl, line, size, print_prefix);
    va_end(vl);
}

/* A formatted message with the password of every URL in it hidden. The
 * message is redacted before it is cut to a line, so that a cut can never
 * leave a password without the '@' that marks it. */
class RedactedMessage {
public:
    RedactedMessage(const char *fmt, va_list vl)
    {
        // Most messages fit this stack buffer, so the heap is used only for long ones.
        char raw[1024];
        va_list copy;
        // vl may have to be read twice, once here and once for the heap buffer, and a va_list
        // cannot be reused after vsnprintf has consumed it. Each pass therefore works on its own
        // copy.
        va_copy(copy, vl);
        int n = vsnprintf(raw, sizeof(raw), fmt, copy);
        va_end(copy);
        if (n < 0)
            raw[0] = '\0';
        const char *src = raw;
        char *big = nullptr;
        // vsnprintf returns the full length without the terminator, so 1023 still fits and 1024 is
        // already cut. A cut message is formatted again into n + 1 bytes, which keeps the
        // redaction working on the whole text.
        if (n >= static_cast<int>(sizeof(raw))) {
            big = static_cast<char *>(mx_malloc(static_cast<size_t>(n) + 1));
            if (big) {
                va_copy(copy, vl);
                vsnprintf(big, static_cast<size_t>(n) + 1, fmt, copy);
                va_end(copy);
                src = big;
            } else {
                /* Nothing reliable can be said about a cut message. */
                src = "";
            }
        }
        // src may point into big, so the heap buffer is freed only after the redacted text is in
        // m_buf. The result is limited to the size of m_buf.
        int len = mx_url_redact_buf(m_buf, sizeof(m_buf), src);
        mx_free(big);
        if (len < 0)
            m_buf[0] = '\0';
    }
    const char *text() const { return m_buf; }

private:
    char m_buf[1024];
};

} // namespace

// Applies the log level before formatting, so a suppressed message costs no formatting or
// redaction. Larger level numbers mean more detail, and those above the current level are dropped.
void cmd_log_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    if (level > mx_log_get_level())
        return;
    RedactedMessage msg(fmt, vl);
    // The finished text goes through "%s" and not as the format itself, because a '%' left in the
    // message would otherwise be read as a conversion with no argument behind it.
    forward_log(mx_log_default_callback, ctx, level, "%s", msg.text());
}

// Writes the bare message to stdout with no prefix and no level test. cmd_show_version installs it
// so that the version text becomes regular program output.
void cmd_help_log_callback(void *, int, const char *fmt, va_list vl)
{
    vfprintf(stdout, fmt, vl);
}

void cmd_quiet_log_callback(void *, int, const char *, va_list) {}

// Sends each message two ways: to the default callback for the console and, as a formatted line,
// to the report file. There is no level test here for the file.
void cmd_report_log_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    // Static because the prefix state has to survive from one message to the next;
    // format_report_line hands it on by pointer. The console output of the default callback does
    // not share it.
    static int print_prefix = 1;
    RedactedMessage msg(fmt, vl);
    forward_log(mx_log_default_callback, ctx, level, "%s", msg.text());
    char line[1024];
    format_report_line(ctx, level, line, sizeof(line), &print_prefix, "%s", msg.text());
    if (report_file) {
        fputs(line, report_file);
        // Flushed after each message so that the report is complete up to the last message even if
        // the process ends abruptly.
        fflush(report_file);
    }
}

/* ---- Parsing ----------------------------------------------------------- */

const CmdOption *cmd_find_option(const CmdOption *table, const char *name)
{
    // Only the part before the first ':' is compared, so "b:v:0" looks up "b" with len 1. The
    // strlen test in the loop rejects longer table names that merely start with the same letters.
    // The table must end with an entry whose name is null.
    size_t len = strcspn(name, ":");
    for (const CmdOption *po = table; po->name; po++)
        if (!strncmp(name, po->name, len) && strlen(po->name) == len)
            return po;
    return nullptr;
}

namespace {

/* The record an option name selects, before the generic router: the name
 * itself, else the name after a "no" prefix. */
const CmdOption *lookup(const CmdOption *table, const char *opt, int *bool_val)
{
    *bool_val = 1;
    // The full name is tried first, so an option whose own name begins with "no" is found as
    // itself and is not taken for a negation.
    const CmdOption *po = cmd_find_option(table, opt);
    if (!po && opt[0] == 'n' && opt[1] == 'o') {
        po = cmd_find_option(table, opt + 2);
        if (po && (po->flags & CMDF_BOOL))
            *bool_val = 0;
    }
    return po;
}

// Converts with clamping, because casting a double outside the int64_t range is undefined
// behaviour. The upper clamp is reachable: INT64_MAX as a double rounds up to 2^63, so
// cmd_number_or_exit lets exactly 2^63 through its range check.
int64_t double_to_int64(double d)
{
    /* INT64_MAX is not a double; its nearest double, 2^63, is out of range. */
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    // Unlike the upper limit, -2^63 is exactly a double and a valid int64_t, so the comparison is
    // strict and that value goes through the cast.
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Values beyond the float range become infinities by explicit test, since a cast of an
// unrepresentable double is undefined. An infinite input takes the same branches, and a NaN fails
// both tests and is cast as it is.
float double_to_float(double d)
{
    if (d > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

} // namespace

// Handles one option, given without its leading '-'. It returns 1 if arg was consumed, 0 if not,
// or a negative error code; malformed numbers and times end the process inside the helpers
// instead. A table entry named "default" catches names the table does not know.
int cmd_parse_one(FileOptions *o, const char *opt, const char *arg, const CmdOption *table)
{
    int bool_val;
    const CmdOption *po = lookup(table, opt, &bool_val);
    if (!po)
        po = cmd_find_option(table, "default");
    if (!po) {
        mx_log(nullptr, MX_LOG_ERROR, "Unrecognized option '%s'\n", opt);
        return MXERROR(EINVAL);
    }
    if ((po->flags & CMDF_ARG) && !arg) {
        mx_log(nullptr, MX_LOG_ERROR, "Missing argument for option '%s'\n", opt);
        return MXERROR(EINVAL);
    }

    // The record says where the value lives: at a byte offset inside o, or at a fixed address.
    // Per-stream options use the offset form, and there the offset leads to a StreamSpecArray and
    // not to the value.
    void *dst = (po->flags & (CMDF_OFFSET | CMDF_PER_STREAM)) ? reinterpret_cast<char *>(o) + po->target.off
                                                               : po->target.dst_ptr;
    // Each use of a per-stream option appends an entry, so earlier ones stay and the array keeps
    // command-line order. For "b:v:0" the specifier stored is "v:0"; without a colon it is the
    // empty string.
    if (po->flags & CMDF_PER_STREAM) {
        StreamSpecArray *a = static_cast<StreamSpecArray *>(dst);
        const char *colon = strchr(opt, ':');
        a->values = static_cast<StreamSpecValue *>(cmd_append_element(a->values, sizeof(*a->values), &a->count));
        // Valid only until the next append, which may move the array.
        StreamSpecValue *v = &a->values[a->count - 1];
        v->specifier = mx_strdup(colon ? colon + 1 : "");
        if (!v->specifier) {
            mx_log(nullptr, MX_LOG_ERROR, "Could not alloc buffer.\n");
            tool_exit(1);
        }
        // From here on the code below writes into the new entry's union exactly as it would into a
        // plain variable. The entry was zeroed on append, so the string case frees a null pointer
        // and not garbage.
        dst = &v->u;
    }

    const int flags = po->flags;
    if (flags & CMDF_STRING) {
        char *copy = mx_strdup(arg);
        if (!copy)
            return MXERROR(ENOMEM);
        // The old value is released only once the copy exists, so a failed allocation leaves the
        // previous setting intact. When the option is repeated, the last value wins.
        mx_free(*static_cast<char **>(dst));
        *static_cast<char **>(dst) = copy;
    } else if (flags & CMDF_BOOL) {
        *static_cast<int *>(dst) = bool_val;
    } else if (flags & CMDF_INT) {
        /* The integer check reports "int64", as the 64-bit parse does. */
        *static_cast<int *>(dst) = static_cast<int>(cmd_number_or_exit(opt, arg, CMDF_INT64, INT_MIN, INT_MAX));
    } else if (flags & CMDF_INT64) {
        *static_cast<int64_t *>(dst) =
            double_to_int64(cmd_number_or_exit(opt, arg, CMDF_INT64, static_cast<double>(INT64_MIN),
                                               static_cast<double>(INT64_MAX)));
    } else if (flags & CMDF_TIME) {
        *static_cast<int64_t *>(dst) = cmd_time_or_exit(opt, arg, 1);
    } else if (flags & CMDF_FLOAT) {
        *static_cast<float *>(dst) = double_to_float(cmd_number_or_exit(opt, arg, CMDF_FLOAT, -INFINITY, INFINITY));
    } else if (flags & CMDF_DOUBLE) {
        *static_cast<double *>(dst) = cmd_number_or_exit(opt, arg, CMDF_DOUBLE, -INFINITY, INFINITY);
    } else if (po->target.func_arg) {
        // CMDF_CONTEXT selects the handler form that also receives o. A negative result is passed
        // up, and cmd_parse_argv ends the process on it.
        int ret = (flags & CMDF_CONTEXT) ? po->target.func_ctx(o, opt, arg) : po->target.func_arg(opt, arg);
        if (ret < 0) {
            mx_log(nullptr, MX_LOG_ERROR, "Failed to set value '%s' for option '%s'\n", arg ? arg : "", opt);
            return ret;
        }
    }
    // Checked after the handler has run, so options that print something and quit get their output
    // out first.
    if (flags & CMDF_EXIT)
        tool_exit(0);
    return (flags & CMDF_ARG) ? 1 : 0;
}

// Walks the arguments from left to right. Files are handed over as they are met, so at that moment
// o holds just the options that came before the file, plus whatever earlier handler calls left in
// it.
void cmd_parse_argv(FileOptions *o, int argc, char **argv, const CmdOption *table, CmdFileHandler file_handler)
{
    /* The vector main() receives is already UTF-8 here; it is used as is. */
    bool handle_options = true;
    int index = 1;
    while (index < argc) {
        const char *a = argv[index++];
        // A lone "-" has no option name and is passed on as a file.
        if (handle_options && a[0] == '-' && a[1]) {
            // "--" ends option handling and is itself dropped; after it, arguments starting with
            // '-' are treated as files.
            if (a[1] == '-' && !a[2]) {
                handle_options = false;
                continue;
            }
            // The following argument is offered even if the option takes none; cmd_parse_one
            // decides. At the end of the list it gets null, which leads to the missing argument
            // error for options that need one.
            int r = cmd_parse_one(o, a + 1, index < argc ? argv[index] : nullptr, table);
            if (r < 0)
                tool_exit(1);
            // r is 1 when the next argument was used as the value, which skips it here, and 0
            // otherwise.
            index += r;
        } else if (file_handler) {
            file_handler(o, a);
        }
    }
}

// Looks for an option without executing it and returns its position in argv, or 0 if it is absent.
// Zero is unambiguous because the scan starts after the program name.
int cmd_find_arg(int argc, char **argv, const CmdOption *table, const char *name)
{
    for (int i = 1; i < argc; i++) {
        const char *cur = argv[i];
        if (*cur++ != '-')
            continue;
        int bool_val;
        const CmdOption *po = lookup(table, cur, &bool_val);
        // An option known to the table is compared by its table name, so "-foo:v" and "-nofoo" are
        // both found when asking for "foo". An unknown one must match name literally.
        if ((!po && !strcmp(cur, name)) || (po && !strcmp(name, po->name)))
            return i;
        // Skips the value of an option, so that a value which looks like an option, as in
        // "-metadata -report", is not mistaken for one.
        if (po && (po->flags & CMDF_ARG))
            i++;
    }
    return 0;
}

/* ---- Generic options ----------------------------------------------------- */

namespace {

/* The option classes of the layers below the tool.
 * Each layer publishes the class of its options. */
const MxClass *codec_class() { return mxcodec_get_class(); }
const MxClass *format_class() { return mxformat_get_class(); }
const MxClass *scaler_class() { return pxs_get_class(); }
const MxClass *resampler_class() { return pxr_get_class(); }

const MxOption *find_class_option(const MxClass *cls, const char *name, int search_flags)
{
    if (!cls)
        return nullptr;
    // Only a class is at hand, not an object. The address of a class pointer stands in for the
    // object, which is why the callers include MX_OPT_SEARCH_FAKE_OBJ in the flags.
    const MxClass *fake_obj = cls;
    return mx_opt_find(&fake_obj, name, nullptr, 0, search_flags);
}

int store_generic(MxDictionary **store, const MxOption *o, const char *name, const char *value)
{
    // Flag options are appended to what is stored, so "+a" followed by "+b" gives "+a+b". Other
    // types replace the earlier value.
    return mx_dict_set(store, name, value, o->type == MX_OPT_TYPE_FLAGS ? MX_DICT_APPEND : 0);
}

} // namespace

/* The scaler options holder: bicubic unless the command line says
 * otherwise, the flags every scaler of the tool's graphs gets. */
namespace {

PXScaler *new_scaler_holder()
{
    PXScaler *s = pxs_alloc_context();
    // A holder that could not take its default flags is freed and reported as null, the same
    // result as a failed allocation, so callers need just one check.
    if (s && mx_opt_set_int(s, "pxs_flags", PXS_BICUBIC, 0) < 0) {
        pxs_free_context(s);
        return nullptr;
    }
    return s;
}

} // namespace

// Routes an option to the first layer that knows it: codec, format, scaler, then resampler. Codec
// and format values are only stored as text, while scaler and resampler values are set on the
// holder at once, so a bad value for those fails here.
int cmd_set_generic(const char *name, const char *value)
{
    constexpr int search = MX_OPT_SEARCH_CHILDREN | MX_OPT_SEARCH_FAKE_OBJ;
    char base[128];
    // The size passed includes the terminator: for "b:v" strcspn gives 1, so 2 bytes are used and
    // base becomes "b". Names longer than 127 characters are cut. Only the codec lookups use base;
    // the other layers see the full name, specifier included.
    mx_strlcpy(base, name, MXMIN(sizeof(base), strcspn(name, ":") + 1));

    const MxOption *o = find_class_option(codec_class(), base, search);
    // Allows a media type letter in front of a codec option: "ab" is retried as "b". This second
    // search does not descend into child classes. The value is still stored under the full name,
    // and cmd_codec_opts_for strips the letter.
    if (!o && (name[0] == 'a' || name[0] == 's' || name[0] == 'v'))
        o = find_class_option(codec_class(), base + 1, MX_OPT_SEARCH_FAKE_OBJ);
    if (o)
        return store_generic(&generic_codec_opts, o, name, value);
    if ((o = find_class_option(format_class(), name, search)))
        return store_generic(&generic_format_opts, o, name, value);
    if (find_class_option(scaler_class(), name, search)) {
        // The holder is made on demand when cmd_reset_generic has not run or could not create it.
        if (!generic_scaler_opts && !(generic_scaler_opts = new_scaler_holder()))
            return MXERROR(ENOMEM);
        const int ret = mx_opt_set(generic_scaler_opts, name, value, 0);
        if (ret < 0)
            mx_log(nullptr, MX_LOG_ERROR, "Error setting option %s.\n", name);
        return ret;
    }
    if (find_class_option(resampler_class(), name, search)) {
        if (!generic_resampler_opts)
            generic_resampler_opts = pxr_alloc();
        const int ret = generic_resampler_opts ? mx_opt_set(generic_resampler_opts, name, value, 0) : MXERROR(ENOMEM);
        if (ret < 0)
            mx_log(nullptr, MX_LOG_ERROR, "Error setting option %s.\n", name);
        return ret;
    }
    mx_log(nullptr, MX_LOG_ERROR, "Unrecognized option '%s'\n", name);
    return MXERROR_OPTION_NOT_FOUND;
}

namespace {

// Prints the options of cls and then recurses through its child classes. child_class_next is an
// iterator: null asks for the first child, and a null result ends the list.
void show_class_help(const MxClass *cls, int flags)
{
    if (!cls)
        return;
    if (cls->options) {
        const MxClass *fake_obj = cls;
        mx_opt_show2(&fake_obj, nullptr, flags, 0);
        printf("\n");
    }
    if (cls->child_class_next)
        for (const MxClass *child = cls->child_class_next(nullptr); child; child = cls->child_class_next(child))
            show_class_help(child, flags);
}

} // namespace

void cmd_show_help_classes()
{
    show_class_help(codec_class(), MX_OPT_FLAG_ENCODING_PARAM | MX_OPT_FLAG_DECODING_PARAM);
    show_class_help(format_class(), MX_OPT_FLAG_ENCODING_PARAM | MX_OPT_FLAG_DECODING_PARAM);
    show_class_help(scaler_class(), MX_OPT_FLAG_ENCODING_PARAM | MX_OPT_FLAG_DECODING_PARAM);
    show_class_help(resampler_class(), MX_OPT_FLAG_AUDIO_PARAM);
}

// Returns the stores to their starting state. Pointers obtained earlier from the cmd_generic
// accessors are invalid afterwards, because the old objects are freed first.
void cmd_reset_generic()
{
    cmd_free_generic();
    /* An empty dictionary is a null pointer; the scaler holder is created
     * here, like the resampler holder. */
    generic_scaler_opts = new_scaler_holder();
    generic_resampler_opts = pxr_alloc();
}

void cmd_free_generic()
{
    mx_dict_free(&generic_codec_opts);
    mx_dict_free(&generic_format_opts);
    pxr_free(&generic_resampler_opts);
    pxs_free_context(generic_scaler_opts);
    // pxs_free_context takes the pointer by value and cannot clear it, unlike the three calls
    // above that get its address. Without this line a second call would free the holder twice.
    generic_scaler_opts = nullptr;
}

// The accessors return the stores themselves and not copies. Ownership stays here, and the pointer
// is good until cmd_free_generic or cmd_reset_generic; adding entries can change the dictionary
// pointers too.
MxDictionary *cmd_generic_codec_opts() { return generic_codec_opts; }
MxDictionary *cmd_generic_format_opts() { return generic_format_opts; }
// Stores the pair directly, without checking that the key is a known format option, and replaces
// any earlier value.
int cmd_set_generic_format(const char *key, const char *value) { return mx_dict_set(&generic_format_opts, key, value, 0); }
PXResampler *cmd_generic_resampler_opts() { return generic_resampler_opts; }
PXScaler *cmd_generic_scaler_opts() { return generic_scaler_opts; }

/* ---- Values ---------------------------------------------------------------- */

void *cmd_grow_array(void *array, int elem_size, int *count, int new_count)
{
    // Keeps the byte size below INT_MAX: with 8-byte elements new_count must stay under 268435455.
    // The test divides rather than multiplies so that it cannot overflow itself.
    if (elem_size <= 0 || new_count >= INT_MAX / elem_size) {
        mx_log(nullptr, MX_LOG_ERROR, "Array too big.\n");
        tool_exit(1);
    }
    if (*count < new_count) {
        char *tmp = static_cast<char *>(mx_realloc(array, static_cast<size_t>(new_count) * elem_size));
        if (!tmp) {
            mx_log(nullptr, MX_LOG_ERROR, "Could not alloc buffer.\n");
            tool_exit(1);
        }
        // Only the added tail is zeroed; existing elements keep their contents. The block may have
        // moved, so the caller must replace its pointer with the returned one.
        memset(tmp + static_cast<size_t>(*count) * elem_size, 0, static_cast<size_t>(new_count - *count) * elem_size);
        *count = new_count;
        return tmp;
    }
    return array;
}

void *cmd_append_element(void *array, int elem_size, int *count)
{
    // The capacity is not stored anywhere but inferred from the count, so an array extended here
    // must be grown by this function alone. A block sized to its exact count by cmd_grow_array
    // would be overrun: with 3 elements no reallocation happens for the fourth.
    const int n = *count;
    if (elem_size <= 0 || n + 1 >= INT_MAX / elem_size) {
        mx_log(nullptr, MX_LOG_ERROR, "Array too big.\n");
        tool_exit(1);
    }
    char *tmp = static_cast<char *>(array);
    /* The capacity is the next power of two at or above the count, so that
     * n appends cost O(n) and not O(n^2) copies. */
    if (n == 0 || !(n & (n - 1))) {
        // Reallocation happens at counts 0, 1, 2, 4, 8 and so on, giving room for 1, 2, 4, 8 and
        // 16 elements. At 5, 6 and 7 the block made at 4 still has space.
        size_t capacity = n ? 2 * static_cast<size_t>(n) : 1;
        // Near the limit doubling would exceed INT_MAX bytes, so the capacity is capped. The check
        // at the top guarantees that n + 1 elements still fit under the cap.
        capacity = MXMIN(capacity, static_cast<size_t>(INT_MAX / elem_size - 1));
        tmp = static_cast<char *>(mx_realloc(array, capacity * elem_size));
        if (!tmp) {
            mx_log(nullptr, MX_LOG_ERROR, "Could not alloc buffer.\n");
            tool_exit(1);
        }
    }
    memset(tmp + static_cast<size_t>(n) * elem_size, 0, elem_size);
    *count = n + 1;
    return tmp;
}

// Returns a number only if the whole text parsed, it lies in [min, max] and it is integral where
// kind asks for that; otherwise it logs and ends the process. "12x" fails on the tail, and "1.5"
// fails for CMDF_INT64 but passes for CMDF_DOUBLE.
double cmd_number_or_exit(const char *context, const char *text, int kind, double min, double max)
{
    char *tail;
    double d = mx_strtod(text, &tail);
    const char *error;
    if (*tail || tail == text)
        error = "Expected number for %s but found: %s\n";
    else if (d < min || d > max)
        error = "The value for %s was %s which is not within %f - %f\n";
    else if (kind == CMDF_INT64 && d != std::trunc(d))
        error = "Expected int64 for %s but found %s\n";
    else if (kind == CMDF_INT && (!(d >= INT_MIN && d <= INT_MAX) || d != std::trunc(d)))
        error = "Expected int for %s but found %s\n";
    else
        return d;
    // One call serves all the messages. Only the range message uses min and max; printf-style
    // formatting ignores surplus arguments.
    mx_log(nullptr, MX_LOG_FATAL, error, context, text, min, max);
    tool_exit(1);
}

int64_t cmd_time_or_exit(const char *context, const char *text, int is_duration)
{
    int64_t us;
    // is_duration chooses both how the text is parsed and whether the error speaks of a duration
    // or a date.
    if (mx_parse_time(&us, text, is_duration) < 0) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid %s specification for %s: %s\n", is_duration ? "duration" : "date",
               context, text);
        tool_exit(1);
    }
    return us;
}

/* ---- Options of this layer ----------------------------------------------- */

namespace {

struct LogLevelName {
    const char *name;
    int level;
};

constexpr LogLevelName log_levels[] = {
    { "quiet", MX_LOG_QUIET },     { "panic", MX_LOG_PANIC }, { "fatal", MX_LOG_FATAL },
    { "error", MX_LOG_ERROR },     { "warning", MX_LOG_WARNING }, { "info", MX_LOG_INFO },
    { "verbose", MX_LOG_VERBOSE }, { "debug", MX_LOG_DEBUG },
};

/* A complete decimal integer in [min, max]. */
bool parse_decimal(const char *text, long long min, long long max, long long *out)
{
    char *tail;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    long long v = strtoll(text, &tail, 10);
    // Rejects text without digits, trailing characters, overflow and values out of range. out is
    // written only on success.
    if (tail == text || *tail || errno == ERANGE || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int cmd_opt_loglevel(const char *, const char *arg)
{
    // Names are tried first and must match exactly, case included; anything else has to be a
    // complete decimal number. Numbers between the named levels are accepted.
    for (const LogLevelName &l : log_levels) {
        if (!strcmp(l.name, arg)) {
            mx_log_set_level(l.level);
            return 0;
        }
    }
    long long level;
    if (!parse_decimal(arg, INT_MIN, INT_MAX, &level)) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
        for (const LogLevelName &l : log_levels)
            mx_log(nullptr, MX_LOG_FATAL, "\"%s\"\n", l.name);
        tool_exit(1);
    }
    mx_log_set_level(static_cast<int>(level));
    return 0;
}

// Raises the log level as a side effect and then passes the option on under its own name, so it
// also reaches the layer that defines it.
int cmd_opt_debug(const char *opt, const char *arg)
{
    mx_log_set_level(MX_LOG_DEBUG);
    return cmd_set_generic(opt, arg);
}

int cmd_opt_report(const char *, const char *)
{
    return cmd_open_report();
}

int cmd_opt_max_alloc(const char *, const char *arg)
{
    long long max;
    if (!parse_decimal(arg, 0, LLONG_MAX, &max)) {
        mx_log(nullptr, MX_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        tool_exit(1);
    }
    mx_max_alloc(static_cast<size_t>(max));
    return 0;
}

int cmd_opt_cpuflags(const char *, const char *arg)
{
    // The current flags are the starting value handed to the parser, and they are forced only if
    // the parse succeeds. On an error the CPU flags stay as they were.
    unsigned flags = static_cast<unsigned>(mx_get_cpu_flags());
    int ret = mx_parse_cpu_caps(&flags, arg);
    if (ret < 0)
        return ret;
    mx_force_cpu_flags(static_cast<int>(flags));
    return 0;
}

/* ---- Report ----------------------------------------------------------------- */

void cmd_dump_argument(FILE *f, const char *a)
{
    const unsigned char *p;
    // First pass: an argument made only of letters, digits, '_', '@' and the characters from '+'
    // to ':' is written unquoted. Reading as unsigned char keeps bytes above 127 positive, which
    // the range tests and the two-digit hex output below depend on.
    for (p = reinterpret_cast<const unsigned char *>(a); *p; p++)
        if (!((*p >= '+' && *p <= ':') || (*p >= '@' && *p <= 'Z') || *p == '_' || (*p >= 'a' && *p <= 'z')))
            break;
    if (!*p) {
        fputs(a, f);
        return;
    }
    fputc('"', f);
    // Second pass, from the start again: shell-special characters get a backslash and
    // non-printable bytes become hex. For example, a b$c is written as "a b\$c", and a newline
    // byte as \x0a.
    for (p = reinterpret_cast<const unsigned char *>(a); *p; p++) {
        if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
            fprintf(f, "\\%c", *p);
        else if (*p < ' ' || *p > '~')
            fprintf(f, "\\x%02x", *p);
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

// Opens a log file in the current directory, named after the program and the local time, and
// redirects logging to it.
int cmd_open_report()
{
    // The report can be requested by cmd_early_setup and again by the option itself; the second
    // request succeeds without opening another file.
    if (report_file)
        return 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    char *filename = mx_asprintf("%s-%04d%02d%02d-%02d%02d%02d.log", program_name, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!filename)
        return MXERROR(ENOMEM);
    report_file = fopen(filename, "w");
    if (!report_file) {
        // Saved at once, since the logging call or mx_free may change errno before it is returned.
        int err = errno;
        mx_log(nullptr, MX_LOG_ERROR, "Failed to open report \"%s\": %s\n", filename, strerror(err));
        mx_free(filename);
        return MXERROR(err);
    }
    // Installed only after the file is open and before the next message, so that the header lines
    // are written to the report as well.
    mx_log_set_callback(cmd_report_log_callback);
    mx_log(nullptr, MX_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n",
           program_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, filename);
    // Raises the level to at least verbose but leaves a more detailed setting, such as debug,
    // alone.
    mx_log_set_level(MXMAX(mx_log_get_level(), MX_LOG_VERBOSE));
    mx_free(filename);
    return 0;
}

void cmd_close_report()
{
    if (report_file) {
        fclose(report_file);
        // The report callback may stay installed after this; with the null pointer it goes on
        // logging to the console and skips the file.
        report_file = nullptr;
    }
}

// Applies the log level and the report request ahead of the regular parse, so that messages logged
// during that parse already follow them.
void cmd_early_setup(int argc, char **argv, const CmdOption *table)
{
    // Uses "loglevel" if present and falls back to "v"; only one of the two is applied here. The
    // value is the argument after it, hence the bounds check below.
    int idx = cmd_find_arg(argc, argv, table, "loglevel");
    if (!idx)
        idx = cmd_find_arg(argc, argv, table, "v");
    if (idx && idx + 1 < argc)
        cmd_opt_loglevel("loglevel", argv[idx + 1]);

    if (cmd_find_arg(argc, argv, table, "report") || getenv("KVREPORT")) {
        cmd_open_report();
        // A report that could not be opened is not fatal here: the error was already logged and
        // the command line dump is skipped.
        if (report_file) {
            fputs("Command line:\n", report_file);
            for (int i = 0; i < argc; i++) {
                /* Passwords in URLs never reach the report. */
                char *shown = mx_url_redact(argv[i]);
                cmd_dump_argument(report_file, shown ? shown : "");
                mx_free(shown);
                // Arguments are separated by spaces and the last one ends the line, so the dump is
                // a single line, program name included.
                fputc(i < argc - 1 ? ' ' : '\n', report_file);
            }
            fflush(report_file);
        }
    }
}

/* ---- Banner, version and licence -------------------------------------------- */

namespace {

// Pairs the version numbers from the headers with functions that ask the loaded library, so that a
// difference between build time and run time shows up in the listing.
struct LibInfo {
    const char *name;
    int major, minor, micro; /* the version the tool was built against */
    unsigned (*version)(void);
    const char *(*configuration)(void);
};

/* In banner order; this build has no capture-device or post-processing library. */
constexpr LibInfo libs[] = {
    { "mxutil", LIBMXUTIL_VERSION_MAJOR, LIBMXUTIL_VERSION_MINOR, LIBMXUTIL_VERSION_MICRO, mxutil_version, mxutil_configuration },
    { "mxcodec", LIBMXCODEC_VERSION_MAJOR, LIBMXCODEC_VERSION_MINOR, LIBMXCODEC_VERSION_MICRO, mxcodec_version, mxcodec_configuration },
    { "mxformat", LIBMXFORMAT_VERSION_MAJOR, LIBMXFORMAT_VERSION_MINOR, LIBMXFORMAT_VERSION_MICRO, mxformat_version, mxformat_configuration },
    { "mxdevice", LIBMXDEVICE_VERSION_MAJOR, LIBMXDEVICE_VERSION_MINOR, LIBMXDEVICE_VERSION_MICRO, mxdevice_version, mxdevice_configuration },
    { "mxfilter", LIBMXFILTER_VERSION_MAJOR, LIBMXFILTER_VERSION_MINOR, LIBMXFILTER_VERSION_MICRO, mxfilter_version, mxfilter_configuration },
    { "pxscale", LIBPXSCALE_VERSION_MAJOR, LIBPXSCALE_VERSION_MINOR, LIBPXSCALE_VERSION_MICRO, pxscale_version, pxscale_configuration },
    { "pxresample", LIBPXRESAMPLE_VERSION_MAJOR, LIBPXRESAMPLE_VERSION_MINOR, LIBPXRESAMPLE_VERSION_MICRO, pxresample_version, pxresample_configuration },
};

void print_build_info(const char *indent, int level)
{
    mx_log(nullptr, level, "%sbuilt on %s %s with %s %s\n", indent, __DATE__, __TIME__, KORVID_CC_NAME,
           KORVID_CC_VERSION);
    mx_log(nullptr, level, "%sconfiguration: %s\n", indent, KORVID_CONFIGURATION);
}

void print_libs(int flags, int level)
{
    const char *indent = (flags & CMD_LIBS_INDENT) ? "  " : "";
    for (const LibInfo &lib : libs) {
        if (flags & CMD_LIBS_VERSION) {
            // The run-time version is packed as major, minor and micro with 8 bits each for the
            // lower two: 222210 is 3 * 65536 + 100 * 256 + 2 and prints as 3.100.2. It follows the
            // build version after the slash.
            unsigned v = lib.version();
            mx_log(nullptr, level, "%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", indent, lib.name, lib.major, lib.minor,
                   lib.micro, static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xFF),
                   static_cast<int>(v & 0xFF));
        }
        if (flags & CMD_LIBS_CONFIG) {
            const char *cfg = lib.configuration();
            // Only a library whose configuration differs from that of the tool is printed, so a
            // consistent build adds no lines here.
            if (strcmp(KORVID_CONFIGURATION, cfg)) {
                if (!warned_cfg) {
                    mx_log(nullptr, level, "%sWARNING: library configuration mismatch\n", indent);
                    warned_cfg = 1;
                }
                mx_log(nullptr, level, "%s%-11s configuration: %s\n", indent, lib.name, cfg);
            }
        }
    }
}

} // namespace

void cmd_print_libs(int flags)
{
    print_libs(flags, MX_LOG_INFO);
}

void cmd_print_banner(int argc, char **argv, const CmdOption *table)
{
    // The version option prints the same information itself, so the banner would only repeat it.
    if (cmd_find_arg(argc, argv, table, "version"))
        return;
    mx_log(nullptr, MX_LOG_INFO, "%s version %s, Copyright (c) %s the Korvid developers\n", program_name,
           KORVID_VERSION, program_birth_year);
    print_build_info("  ", MX_LOG_INFO);
    cmd_print_libs(CMD_LIBS_INDENT | CMD_LIBS_CONFIG);
    cmd_print_libs(CMD_LIBS_INDENT | CMD_LIBS_VERSION);
}

int cmd_show_version(const char *, const char *)
{
    // The callback stays installed after the return, so later messages also go to stdout without a
    // level test.
    mx_log_set_callback(cmd_help_log_callback);
    mx_log(nullptr, MX_LOG_INFO, "%s version " KORVID_VERSION, program_name);
    mx_log(nullptr, MX_LOG_INFO, "\n");
    print_build_info("", MX_LOG_INFO);
    cmd_print_libs(CMD_LIBS_VERSION);
    return 0;
}

int cmd_show_license(const char *, const char *)
{
    printf("%s is free software; you can redistribute it and/or modify\n"
           "it under the terms of the GNU General Public License as published by\n"
           "the Free Software Foundation; either version 3 of the License, or\n"
           "(at your option) any later version.\n"
           "\n"
           "%s is distributed in the hope that it will be useful,\n"
           "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
           "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
           "GNU General Public License for more details.\n"
           "\n"
           "You should have received a copy of the GNU General Public License\n"
           "along with %s.  If not, see <http://www.gnu.org/licenses/>.\n",
           program_name, program_name, program_name);
    return 0;
}

/* ---- Help ----------------------------------------------------------------- */

void cmd_print_usage()
{
    mx_log(nullptr, MX_LOG_INFO, "Hyper fast Audio and Video encoder\n");
    mx_log(nullptr, MX_LOG_INFO, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           program_name);
}

// Lists the entries whose flags, limited to mask, equal value. With mask A|B and value A, that
// means options having A but not B; value 0 selects those with none of the mask bits.
void cmd_show_help_options(const CmdOption *table, const char *header, int mask, int value)
{
    bool first = true;
    for (const CmdOption *po = table; po->name; po++) {
        if ((po->flags & mask) != value)
            continue;
        // The header is held back until the first match, so an empty group prints nothing at all.
        if (first) {
            printf("%s", header);
            first = false;
        }
        // Name and argument name share this buffer and are cut to 63 characters if longer; the
        // record itself is not modified.
        char buf[64];
        mx_strlcpy(buf, po->name, sizeof(buf));
        if (po->flags & CMDF_ARG) {
            mx_strlcat(buf, " ", sizeof(buf));
            mx_strlcat(buf, po->arg_name ? po->arg_name : "", sizeof(buf));
        }
        printf("-%-17s  %s\n", buf, po->help);
    }
}

/* ---- Listings --------------------------------------------------------------- */

int cmd_show_formats(const char *, const char *)
{
    printf("File formats:\n"
           " D. = Demuxing supported\n"
           " .E = Muxing supported\n"
           " --\n");
    /* Names in ascending order, each once, whether a muxer or a demuxer or both has it. */
    const char *last_name = "000";
    // Each round scans both lists for the smallest name greater than the last one printed, so
    // neither list has to be sorted or copied. The strict comparison with last_name is what
    // removes duplicates and ends the loop.
    for (;;) {
        bool decode = false, encode = false;
        const char *name = nullptr, *long_name = nullptr;
        for (const MxOutputFormat *f = mx_oformat_next(nullptr); f; f = mx_oformat_next(f)) {
            if ((!name || strcmp(f->name, name) < 0) && strcmp(f->name, last_name) > 0) {
                name = f->name;
                long_name = f->long_name;
                encode = true;
            }
        }
        for (const MxInputFormat *f = mx_iformat_next(nullptr); f; f = mx_iformat_next(f)) {
            if ((!name || strcmp(f->name, name) < 0) && strcmp(f->name, last_name) > 0) {
                name = f->name;
                long_name = f->long_name;
                // A demuxer name smaller than the best muxer name takes its place, so the encode
                // mark belonging to the replaced name must go. If the names are equal, this branch
                // is skipped and encode stays set.
                encode = false;
            }
            // Tested after the replacement above, so it covers both a name just taken from a
            // demuxer and one found among the muxers.
            if (name && !strcmp(f->name, name))
                decode = true;
        }
        if (!name)
            break;
        last_name = name;
        printf(" %s%s %-15s %s\n", decode ? "D" : " ", encode ? "E" : " ", name, long_name ? long_name : " ");
    }
    return 0;
}

namespace {

char media_type_letter(enum MxMediaType type)
{
    switch (type) {
    case MXMEDIA_TYPE_VIDEO: return 'V';
    case MXMEDIA_TYPE_AUDIO: return 'A';
    case MXMEDIA_TYPE_DATA: return 'D';
    case MXMEDIA_TYPE_SUBTITLE: return 'S';
    case MXMEDIA_TYPE_ATTACHMENT: return 'T';
    default: return '?';
    }
}

} // namespace

int cmd_show_codecs(const char *, const char *)
{
    printf("Codecs:\n"
           " D...... = Decoding supported\n"
           " .E..... = Encoding supported\n"
           " ..V.... = Video codec\n"
           " ..A.... = Audio codec\n"
           " ..S.... = Subtitle codec\n"
           " ...S... = Supports draw_horiz_band\n"
           " ....D.. = Supports direct rendering method 1\n"
           " .....T. = Supports weird frame truncation\n"
           " ......F = Supports frame-based multi-threading\n"
           " ......S = Supports slice-based multi-threading\n"
           " ......B = Supports both frame-based and slice-based multi-threading\n"
           " --------\n");
    const char *last_name = "000";
    for (;;) {
        bool decode = false, encode = false;
        int cap = 0;
        const MxCodec *first = nullptr;
        for (const MxCodec *c = mx_codec_next(nullptr); c; c = mx_codec_next(c)) {
            // Same selection as in cmd_show_formats, but over one list in which an encoder and a
            // decoder may be separate entries of the same name.
            if (strcmp(c->name, last_name) > 0 && (!first || strcmp(c->name, first->name) < 0)) {
                first = c;
                // What was gathered belongs to the former candidate and is dropped when a smaller
                // name appears. Entries sharing the new name are met from here on, since an
                // earlier one would already have become the candidate.
                decode = encode = false;
                cap = 0;
            }
            if (first && !strcmp(c->name, first->name)) {
                decode |= mxcodec_is_decoder(c) != 0;
                encode |= mxcodec_is_encoder(c) != 0;
                // Capabilities are merged over the entries of one name, so a letter in the listing
                // means that at least one of them has it.
                cap |= c->capabilities;
            }
        }
        if (!first)
            break;
        last_name = first->name;
        const int threads = cap & (MX_CODEC_CAP_FRAME_THREADS | MX_CODEC_CAP_SLICE_THREADS);
        printf(" %s%s%c%s%s%s%s %-15s %s\n", decode ? "D" : " ", encode ? "E" : " ", media_type_letter(first->type),
               (cap & MX_CODEC_CAP_DRAW_HORIZ_BAND) ? "S" : " ", (cap & MX_CODEC_CAP_DR1) ? "D" : " ",
               (cap & MX_CODEC_CAP_TRUNCATED) ? "T" : " ",
               threads == (MX_CODEC_CAP_FRAME_THREADS | MX_CODEC_CAP_SLICE_THREADS) ? "B"
               : threads == MX_CODEC_CAP_FRAME_THREADS                                ? "F"
               : threads == MX_CODEC_CAP_SLICE_THREADS                                ? "S"
                                                                                      : " ",
               first->name, first->long_name ? first->long_name : "");
    }
    printf("\n");
    printf("Note, the names of encoders and decoders do not always match, so there are\n"
           "several cases where the above table shows encoder only or decoder only entries\n"
           "even though both encoding and decoding are supported. For example, the h263\n"
           "decoder corresponds to the h263 and h263p encoders, for file formats it is even\n"
           "worse.\n");
    return 0;
}

int cmd_show_bsfs(const char *, const char *)
{
    printf("Bitstream filters:\n");
    for (const MxBitStreamFilter *bsf = nullptr; (bsf = mx_bitstream_filter_next(bsf));)
        printf("%s\n", bsf->name);
    printf("\n");
    return 0;
}

int cmd_show_protocols(const char *, const char *)
{
    printf("Supported file protocols:\n"
           "Input:\n");
    void *opaque = nullptr;
    while (const char *name = mxio_enum_protocols(&opaque, 0))
        printf("%s\n", name);
    printf("Output:\n");
    // The enumeration keeps its position in opaque; it has to be null again to start from the
    // beginning for the output protocols.
    opaque = nullptr;
    while (const char *name = mxio_enum_protocols(&opaque, 1))
        printf("%s\n", name);
    return 0;
}

int cmd_show_filters(const char *, const char *)
{
    printf("Filters:\n");
    for (const MxFilter *filter = nullptr; (filter = mxfilter_next(filter));) {
        // Input pad letters, "->", output pad letters; '|' for a side without pads.
        char descr[64];
        size_t n = 0;
        for (int side = 0; side < 2; side++) {
            if (side) {
                descr[n++] = '-';
                descr[n++] = '>';
            }
            const MxFilterPad *pad = side ? filter->outputs : filter->inputs;
            int j = 0;
            // The limit leaves room for what may still follow: at most 60 letters, then "->" and
            // '|' make 63, and the terminator fills the 64th byte.
            for (; pad && pad[j].name && n < sizeof(descr) - 4; j++)
                descr[n++] = media_type_letter(pad[j].type);
            if (!j)
                descr[n++] = '|';
        }
        descr[n] = 0;
        printf("%-16s %-10s %s\n", filter->name, descr, filter->description ? filter->description : "");
    }
    return 0;
}

int cmd_show_pix_fmts(const char *, const char *)
{
    printf("Pixel formats:\n"
           "I.... = Supported Input  format for conversion\n"
           ".O... = Supported Output format for conversion\n"
           "..H.. = Hardware accelerated format\n"
           "...P. = Paletted format\n"
           "....B = Bitstream format\n"
           "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL\n"
           "-----\n");
    for (const MxPixFmtDescriptor *d = mx_pix_fmt_desc_next(nullptr); d; d = mx_pix_fmt_desc_next(d)) {
        const MxPixelFormat fmt = MxPixelFormat(mx_pix_fmt_desc_get_id(d));
        printf("%c%c%c%c%c %-16s       %d            %2d\n", pxs_is_supported_input(fmt) ? 'I' : '.',
               pxs_is_supported_output(fmt) ? 'O' : '.', (d->flags & MX_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
               (d->flags & MX_PIX_FMT_FLAG_PAL) ? 'P' : '.', (d->flags & MX_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.',
               d->name, d->nb_components, mx_get_bits_per_pixel(d));
    }
    return 0;
}

int cmd_show_sample_fmts(const char *, const char *)
{
    char line[64];
    for (int fmt = -1; fmt <= 9; fmt++)
        printf("%s\n", mx_get_sample_fmt_string(line, sizeof(line), fmt));
    return 0;
}

/* ---- Files ------------------------------------------------------------------ */

FILE *cmd_open_kvpreset(char *path_out, int path_size, const char *preset, int is_path, const char *codec_name)
{
    // A full path is opened as given; the search directories and codec_name play no part. In both
    // modes path_out receives the path that was tried last, which on success is the opened file.
    if (is_path) {
        mx_strlcpy(path_out, preset, static_cast<size_t>(path_size));
        return fopen(path_out, "r");
    }
    char exe_dir[260] = "";
    const char *base[3] = { getenv("KORVID_DATADIR"), getenv("HOME"), nullptr };
    // Room for the suffix is reserved in advance: 260 - 11 leaves 249 bytes for the directory, so
    // appending "/kvpresets" still fits. If the directory is unknown, base[2] stays null and is
    // skipped.
    if (cmd_exe_dir(exe_dir, sizeof(exe_dir) - sizeof("/kvpresets")) > 0) {
        mx_strlcat(exe_dir, "/kvpresets", sizeof(exe_dir));
        base[2] = exe_dir;
    }
    FILE *f = nullptr;
    // Directories are tried in the order of base, and the first file that opens ends the search.
    // Within a directory the plain preset name comes before the one prefixed with the codec name.
    for (int i = 0; i < 3 && !f; i++) {
        if (!base[i])
            continue;
        const char *sub = i == 1 ? "/.korvid" : "";
        snprintf(path_out, static_cast<size_t>(path_size), "%s%s/%s.kvpreset", base[i], sub, preset);
        f = fopen(path_out, "r");
        if (!f && codec_name) {
            snprintf(path_out, static_cast<size_t>(path_size), "%s%s/%s-%s.kvpreset", base[i], sub, codec_name,
                     preset);
            f = fopen(path_out, "r");
        }
    }
    return f;
}

int cmd_open_mxpreset(MxIOContext **out, const char *preset, const char *codec_name)
{
    const char *base[3] = { getenv("MXCONV_DATADIR"), getenv("HOME"), "/usr/local/share/korvid" };
    int ret = MXERROR(ENOENT);
    *out = nullptr;
    // Here the name with the codec prefix is tried before the plain one, the reverse of
    // cmd_open_kvpreset. If nothing opens, the error of the last attempt is returned.
    for (int i = 0; i < 3; i++) {
        if (!base[i])
            continue;
        const char *sub = i == 1 ? "/.mxconv" : "";
        char *name;
        if (codec_name) {
            if (!(name = mx_asprintf("%s%s/%s-%s.mxpreset", base[i], sub, codec_name, preset)))
                return MXERROR(ENOMEM);
            // tool_int_cb is passed along so that the open can be interrupted like the other I/O
            // of the tool.
            ret = mxio_open2(out, name, MXIO_FLAG_READ, &tool_int_cb, nullptr);
            mx_free(name);
            if (ret >= 0)
                return 0;
        }
        if (!(name = mx_asprintf("%s%s/%s.mxpreset", base[i], sub, preset)))
            return MXERROR(ENOMEM);
        ret = mxio_open2(out, name, MXIO_FLAG_READ, &tool_int_cb, nullptr);
        mx_free(name);
        if (ret >= 0)
            return 0;
    }
    return ret;
}

// Reads a file into a new buffer that the caller must free. The outputs are meaningful only when 0
// is returned. The length comes from seeking to the end, so the input has to be seekable.
int cmd_read_whole_file(const char *name, char **buf, size_t *size)
{
    FILE *f = fopen(name, "rb");
    if (!f) {
        int err = errno;
        mx_log(nullptr, MX_LOG_ERROR, "Cannot read file '%s': %s\n", name, strerror(err));
        return MXERROR(err);
    }
    int ret = 0;
    long len = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        len = ftell(f);
    if (len < 0 || fseek(f, 0, SEEK_SET) != 0) {
        // errno may be 0 even though the call failed, and MXERROR(0) would then look like success,
        // hence the EIO fallback.
        int err = errno ? errno : EIO;
        mx_log(nullptr, MX_LOG_ERROR, "Error while reading file '%s': %s\n", name, strerror(err));
        fclose(f);
        return MXERROR(err);
    }
    *size = static_cast<size_t>(len);
    *buf = static_cast<char *>(mx_malloc(*size + 1));
    if (!*buf) {
        mx_log(nullptr, MX_LOG_ERROR, "Could not allocate file buffer\n");
        fclose(f);
        return MXERROR(ENOMEM);
    }
    size_t got = fread(*buf, 1, *size, f);
    // A short read discards the buffer. ferror separates a real I/O error from a file that ended
    // before the measured length, which gives MXERROR_EOF without a message.
    if (got < *size) {
        mx_freep(buf);
        if (ferror(f)) {
            int err = errno ? errno : EIO;
            mx_log(nullptr, MX_LOG_ERROR, "Error while reading file '%s': %s\n", name, strerror(err));
            ret = MXERROR(err);
        } else {
            ret = MXERROR_EOF;
        }
    } else {
        (*buf)[*size] = '\0';
    }
    fclose(f);
    return ret;
}

int cmd_ask_yes()
{
    // Only the first character decides. The rest of the line is read and dropped so that it does
    // not answer the next question; an empty line or end of input counts as no.
    int c = getchar();
    int yes = mx_toupper(c) == 'Y';
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}

void cmd_print_error(const char *prefix, int err)
{
    char errbuf[128];
    const char *msg = errbuf;
    // Codes that mx_strerror does not know are turned back into errno values and described by the
    // C library.
    if (mx_strerror(err, errbuf, sizeof(errbuf)) < 0)
        msg = strerror(MXUNERROR(err));
    mx_log(nullptr, MX_LOG_ERROR, "%s: %s\n", prefix, msg);
}

/* ---- Stream specifiers -------------------------------------------------------- */

namespace kv {

// Returns 1 if st fits spec, 0 if it does not, and a negative error for a malformed specifier.
// Callers must therefore test for a negative result before using it as a truth value.
int stream_matches(const SpecifierContainer &s, const SpecifierStream &st, const char *spec)
{
    // A leading digit means an absolute stream index. Base 0 lets strtol accept octal and
    // hexadecimal forms too.
    if (*spec >= '0' && *spec <= '9')
        return strtol(spec, nullptr, 0) == st.index;

    SpecifierMediaType type = SpecifierMediaType::Unknown;
    switch (*spec) {
    case 'v': type = SpecifierMediaType::Video; break;
    case 'a': type = SpecifierMediaType::Audio; break;
    case 's': type = SpecifierMediaType::Subtitle; break;
    case 'd': type = SpecifierMediaType::Data; break;
    case 't': type = SpecifierMediaType::Attachment; break;
    default: break;
    }
    if (type != SpecifierMediaType::Unknown) {
        if (type != st.type)
            return 0;
        // Steps past the type letter. Without a ':' after it, any stream of that type matches.
        if (*++spec == ':') {
            long nth = strtol(spec + 1, nullptr, 0);
            // The type test comes first, so nth counts down only on streams of that type. For
            // "a:1" with a video stream 0 and audio streams 1 and 2, nth is 1 at stream 1 and 0 at
            // stream 2, so only stream 2 matches.
            for (const SpecifierStream &other : s.streams)
                if (other.type == type && nth-- == 0)
                    return other.index == st.index;
            return 0;
        }
        return 1;
    }
    // "p:5" matches any stream of program 5, while "p:5:1" matches only the second stream in that
    // program's list. The position counts within the program and is not a stream index.
    if (*spec == 'p' && spec[1] == ':') {
        char *endptr;
        long prog_id = strtol(spec + 2, &endptr, 0);
        long position = -1;
        bool by_position = *endptr == ':';
        if (by_position)
            position = strtol(endptr + 1, nullptr, 0);
        for (const SpecifierProgram &p : s.programs) {
            // The search goes on after a program that did not match, so several programs with the
            // same id are all considered.
            if (p.id != prog_id)
                continue;
            if (by_position) {
                if (position >= 0 && static_cast<size_t>(position) < p.stream_indexes.size() &&
                    p.stream_indexes[static_cast<size_t>(position)] == static_cast<unsigned>(st.index))
                    return 1;
                continue;
            }
            for (unsigned idx : p.stream_indexes)
                if (idx == static_cast<unsigned>(st.index))
                    return 1;
        }
        return 0;
    }
    if (*spec == '#') {
        char *endptr;
        long id = strtol(spec + 1, &endptr, 0);
        // The id must be the whole remainder; otherwise control falls to the error below, as it
        // does for unknown letters.
        if (!*endptr)
            return id == st.id;
    } else if (!*spec) {
        return 1;
    }
    mx_log(s.log_ctx, MX_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
    return MXERROR(EINVAL);
}

} // namespace kv

namespace {

kv::SpecifierMediaType specifier_type(MxMediaType type)
{
    switch (type) {
    case MXMEDIA_TYPE_VIDEO: return kv::SpecifierMediaType::Video;
    case MXMEDIA_TYPE_AUDIO: return kv::SpecifierMediaType::Audio;
    case MXMEDIA_TYPE_DATA: return kv::SpecifierMediaType::Data;
    case MXMEDIA_TYPE_SUBTITLE: return kv::SpecifierMediaType::Subtitle;
    case MXMEDIA_TYPE_ATTACHMENT: return kv::SpecifierMediaType::Attachment;
    default: return kv::SpecifierMediaType::Unknown;
    }
}

kv::SpecifierStream specifier_stream(const MxStream *st)
{
    // Reads the media type through st->codec, so the stream must have its codec context.
    return { st->index, specifier_type(st->codec->codec_type), st->id };
}

/* The streams and programs of s as stream specifiers see them; building it
 * may throw std::bad_alloc. */
class SpecifierView {
public:
    explicit SpecifierView(MxFormatContext *s) : m_ctx(s)
    {
        // The stream data is copied, while the program entries only point at the index arrays of
        // s. The view must therefore not outlive s, and it does not see streams or programs added
        // after it was built.
        m_streams.reserve(s->nb_streams);
        for (unsigned i = 0; i < s->nb_streams; i++)
            m_streams.push_back(specifier_stream(s->streams[i]));
        m_programs.reserve(s->nb_programs);
        for (unsigned i = 0; i < s->nb_programs; i++)
            m_programs.push_back({s->programs[i]->id, std::span<const unsigned>(s->programs[i]->stream_index,
                                                                                s->programs[i]->nb_stream_indexes)});
    }
    int matches(const MxStream *st, const char *spec) const
    {
        return kv::stream_matches({m_streams, m_programs, m_ctx}, specifier_stream(st), spec);
    }

private:
    MxFormatContext *m_ctx;
    std::vector<kv::SpecifierStream> m_streams;
    std::vector<kv::SpecifierProgram> m_programs;
};

} // namespace

int cmd_stream_matches(MxFormatContext *s, MxStream *st, const char *spec)
{
    // Turns the exception into an error code, so callers see the same negative convention as for a
    // bad specifier. The view is built anew on each call; cmd_codec_opts_for keeps one for its
    // whole loop instead.
    try {
        return SpecifierView(s).matches(st, spec);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// Picks from opts the entries that apply to this stream and codec and returns them in a new
// dictionary owned by the caller, with specifiers and type letters removed. Null means nothing
// applied, no codec was given or a specifier failed.
MxDictionary *cmd_codec_opts_for(MxDictionary *opts, const MxCodec *codec, MxFormatContext *s, MxStream *st)
{
    if (!codec)
        return nullptr;
    // An output context has oformat set, which selects encoder options; otherwise decoder options
    // are searched. The codec type then adds its own flag to the search.
    int flags = s->oformat ? MX_OPT_FLAG_ENCODING_PARAM : MX_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    switch (codec->type) {
    case MXMEDIA_TYPE_VIDEO: prefix = 'v'; flags |= MX_OPT_FLAG_VIDEO_PARAM; break;
    case MXMEDIA_TYPE_AUDIO: prefix = 'a'; flags |= MX_OPT_FLAG_AUDIO_PARAM; break;
    case MXMEDIA_TYPE_SUBTITLE: prefix = 's'; flags |= MX_OPT_FLAG_SUBTITLE_PARAM; break;
    default: break;
    }
    const MxClass *cc = mxcodec_get_class();
    const MxClass *pc = codec->priv_class;
    MxDictionary *ret = nullptr;
    const MxDictionaryEntry *t = nullptr;
    /* Built once, at the first key with a stream specifier. */
    std::optional<SpecifierView> view;
    while ((t = mx_dict_get(opts, "", t, MX_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        const size_t colon = key.find(':');
        if (colon != std::string::npos) {
            int m;
            // A key such as "b:v" is checked with the part after the colon, "v". Failure to build
            // the view becomes a negative result like a bad specifier, and either one discards
            // everything collected so far.
            try {
                if (!view)
                    view.emplace(s);
                m = view->matches(st, t->key + colon + 1);
            } catch (const std::bad_alloc &) {
                m = MXERROR(ENOMEM);
            }
            if (m < 0) {
                mx_dict_free(&ret);
                return nullptr;
            }
            if (!m)
                continue;
            // Cut only after the match, leaving the bare option name for the lookups below.
            key.resize(colon);
        }
        // The full name is looked up first, in the generic codec class and then among the private
        // options of this codec. Only if both fail is a leading type letter removed, so "ab"
        // becomes "b" for an audio codec and is ignored for a video one.
        if (mx_opt_find(&cc, key.c_str(), nullptr, flags, MX_OPT_SEARCH_FAKE_OBJ) ||
            (pc && mx_opt_find(&pc, key.c_str(), nullptr, flags, MX_OPT_SEARCH_FAKE_OBJ)))
            mx_dict_set(&ret, key.c_str(), t->value, 0);
        else if (prefix && key[0] == prefix && mx_opt_find(&cc, key.c_str() + 1, nullptr, flags, MX_OPT_SEARCH_FAKE_OBJ))
            mx_dict_set(&ret, key.c_str() + 1, t->value, 0);
    }
    return ret;
}

// Returns one dictionary per stream, indexed like s->streams; the caller frees each of them and
// the array. Its length is the stream count at the time of the call, so keep that number if
// streams may be added later. Null means no streams or no memory.
MxDictionary **cmd_probe_opts(MxFormatContext *s, MxDictionary *codec_opts)
{
    if (!s->nb_streams)
        return nullptr;
    auto **opts = static_cast<MxDictionary **>(mx_mallocz(s->nb_streams * sizeof(MxDictionary *)));
    if (!opts) {
        mx_log(nullptr, MX_LOG_ERROR, "Could not alloc memory for stream options.\n");
        return nullptr;
    }
    // The decoder is looked up by the codec id of each stream. If none is found,
    // cmd_codec_opts_for returns null for it and the slot stays empty.
    for (unsigned i = 0; i < s->nb_streams; i++)
        opts[i] = cmd_codec_opts_for(codec_opts, mxcodec_find_decoder(s->streams[i]->codec->codec_id), s,
                                     s->streams[i]);
    return opts;
}
