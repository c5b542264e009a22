/* Logging: one call with an optional context object, a level and a
 * printf-style format, routed through one replaceable callback. The default
 * callback writes to standard error, coloured on a terminal, with the
 * context's "[name @ address] " prefix. */
#ifndef LIBMXUTIL_LOG_H
#define LIBMXUTIL_LOG_H

#include <stdarg.h>

#include "libmxutil/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: smaller is more severe; a message is printed when its level is at
 * most the current level. Levels between the named ones are allowed. */
#define MX_LOG_QUIET -8
#define MX_LOG_PANIC 0
#define MX_LOG_FATAL 8
#define MX_LOG_ERROR 16
#define MX_LOG_WARNING 24
#define MX_LOG_INFO 32
#define MX_LOG_VERBOSE 40
#define MX_LOG_DEBUG 48

/** Flag of mx_log_set_flags: print identical consecutive lines once and
 * count the repetitions. */
#define MX_LOG_SKIP_REPEATED 1

/** Kinds of log contexts; they choose the colour of the context prefix. */
typedef enum MxClassCategory {
    MX_CLASS_CATEGORY_NA = 0,
    MX_CLASS_CATEGORY_INPUT = 1,
    MX_CLASS_CATEGORY_OUTPUT = 2,
    MX_CLASS_CATEGORY_MUXER = 3,
    MX_CLASS_CATEGORY_DEMUXER = 4,
    MX_CLASS_CATEGORY_ENCODER = 5,
    MX_CLASS_CATEGORY_DECODER = 6,
    MX_CLASS_CATEGORY_FILTER = 7,
    MX_CLASS_CATEGORY_BITSTREAM_FILTER = 8,
    MX_CLASS_CATEGORY_NB
} MxClassCategory;

/** The version every class of this library carries in MxClass.version. */
#define MX_CLASS_VERSION 0x333D64

struct MxOption;

/**
 * Static descriptor of an object type. Every object that carries options or
 * is passed as a log context begins with a pointer to its MxClass.
 */
typedef struct MxClass {
    /** Class name, e.g. "MxCodecContext". */
    const char *class_name;
    /** Display name of an object for log prefixes; mx_default_item_name
     * returns class_name. Must not be NULL. */
    const char *(*item_name)(void *ctx);
    /** Option table ended by a record with a NULL name, or NULL. */
    const struct MxOption *options;
    /** MX_CLASS_VERSION. */
    int version;
    /** Byte position inside the object of an int added to the level of its
     * messages, or 0 for none. */
    int log_level_offset_field;
    /** Byte position inside the object of a pointer to the parent log
     * context, or 0 for none. */
    int parent_context_field;
    /** Next child object after prev (NULL for the first), or NULL. */
    void *(*child_next)(void *obj, void *prev);
    /** Next class a child may have after prev (NULL for the first), or NULL. */
    const struct MxClass *(*child_class_next)(const struct MxClass *prev);
    /** Category of every object of the class. */
    MxClassCategory category;
    /** Category of one object, used instead of category when not NULL. */
    MxClassCategory (*get_category)(void *ctx);
} MxClass;

/** Callback type of mx_log_set_callback. */
typedef void (*MxLogCallback)(void *ctx, int level, const char *fmt, va_list vl);

/**
 * Logs a message. When ctx's class has a level offset field and level is
 * MX_LOG_FATAL or above, the stored offset is added to level first.
 *
 * @param ctx NULL or an object whose first member points to its MxClass
 */
void mx_log(void *ctx, int level, const char *fmt, ...) MX_PRINTF_FMT(3, 4);

/** Passes the arguments unchanged (no level offset) to the callback. */
void mx_vlog(void *ctx, int level, const char *fmt, va_list vl);

/** The current level; initially MX_LOG_INFO. */
int mx_log_get_level(void);
/** Sets the current level. */
void mx_log_set_level(int level);
/** Replaces the flags word (MX_LOG_SKIP_REPEATED); initially 0. */
void mx_log_set_flags(int flags);
/** The flags word. */
int mx_log_get_flags(void);
/** Replaces the callback; NULL silences all logging. */
void mx_log_set_callback(MxLogCallback callback);

/** The default printer: drops messages above the current level, prefixes
 * them with their contexts, suppresses repeated lines when asked, replaces
 * control bytes by '?' and writes to standard error. Colour is used only
 * when standard error is a terminal (or MX_LOG_FORCE_COLOR is set) and
 * neither NO_COLOR nor MX_LOG_FORCE_NOCOLOR is set. */
void mx_log_default_callback(void *ctx, int level, const char *fmt, va_list vl);

/**
 * Builds the line that the default printer would print, without colour,
 * repeat suppression or control-byte replacement.
 *
 * @param line (transfer none) receives the line, truncated to line_size-1
 *        bytes and terminated
 * @param print_prefix in: 1 when the line starts a new line and gets the
 *        context prefix; out: 1 when the message ended with a line feed
 */
void mx_log_format_line(void *ctx, int level, const char *fmt, va_list vl, char *line, int line_size,
                        int *print_prefix);

/** The class name of ctx (transfer none). */
const char *mx_default_item_name(void *ctx);
/** The category stored in ctx's class. */
MxClassCategory mx_default_get_category(void *ctx);

#ifdef __cplusplus
}
#endif

#endif
