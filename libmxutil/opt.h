/* The option system: every configurable object begins with a pointer to its
 * MxClass, whose option table names each setting, its type, its place in the
 * object, its default and its range. Values are set and read by name, as text
 * or as numbers. */
#ifndef LIBMXUTIL_OPT_H
#define LIBMXUTIL_OPT_H

#include <stdint.h>

#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Option types and what each stores at MxOption.offset. */
enum MxOptionType {
    MX_OPT_TYPE_FLAGS = 0,    /**< int bit set; default in default_val.dbl */
    MX_OPT_TYPE_INT = 1,      /**< int; default in default_val.dbl */
    MX_OPT_TYPE_INT64 = 2,    /**< int64_t; default in default_val.dbl */
    MX_OPT_TYPE_DOUBLE = 3,   /**< double */
    MX_OPT_TYPE_FLOAT = 4,    /**< float */
    MX_OPT_TYPE_STRING = 5,   /**< owned char * (mx_malloc); default in default_val.str */
    MX_OPT_TYPE_RATIONAL = 6, /**< MxRational; default in default_val.dbl */
    MX_OPT_TYPE_BINARY = 7,   /**< owned uint8_t * followed by an int length; no default */
    MX_OPT_TYPE_CONST = 128,  /**< no storage: a named value (default_val.dbl) of the unit */
    /** int pixel format; default (a name) in default_val.str */
    MX_OPT_TYPE_PIXEL_FMT = 0x50464D54,
    /** two ints, width then height; default in default_val.str */
    MX_OPT_TYPE_IMAGE_SIZE = 0x53495A45,
    /** int sample format; default (a number) in default_val.i64 */
    MX_OPT_TYPE_SAMPLE_FMT = 0x53464D54,
    /** MxRational frame rate as mx_parse_video_rate reads it; default in default_val.str */
    MX_OPT_TYPE_VIDEO_RATE = 0x56524154,
    /** int64_t microseconds as mx_parse_time reads a duration; default in default_val.i64 */
    MX_OPT_TYPE_DURATION = 0x44555220,
    /** uint8_t[4] red, green, blue, alpha as mx_parse_color reads it; default in default_val.str */
    MX_OPT_TYPE_COLOR = 0x434F4C52,
    /** int64_t channel mask as mx_get_channel_layout reads it; default in default_val.i64 */
    MX_OPT_TYPE_CHANNEL_LAYOUT = 0x43484C41,
};

/* Option flag bits. */
#define MX_OPT_FLAG_ENCODING_PARAM 1 /**< an encoding parameter ("E" in the help listing) */
#define MX_OPT_FLAG_DECODING_PARAM 2 /**< a decoding parameter ("D") */
#define MX_OPT_FLAG_METADATA 4       /**< metadata-related */
#define MX_OPT_FLAG_AUDIO_PARAM 8    /**< "A" */
#define MX_OPT_FLAG_VIDEO_PARAM 16   /**< "V" */
#define MX_OPT_FLAG_SUBTITLE_PARAM 32 /**< "S" */

/* Search flags. */
/** Search the children (MxClass.child_next / child_class_next) before the object itself. */
#define MX_OPT_SEARCH_CHILDREN 1
/** The object argument points to a class pointer, not to a real object: only
 * classes are walked and no value is touched. */
#define MX_OPT_SEARCH_FAKE_OBJ 2

/** One record of an option table; a record with a NULL name ends the table. */
typedef struct MxOption {
    const char *name;
    /** One-line description, or NULL. */
    const char *help;
    /** Byte position of the value inside the object; 0 for constants. */
    int offset;
    enum MxOptionType type;
    /** Default value; which member depends on type (see MxOptionType). */
    union {
        int64_t i64;
        double dbl;
        const char *str;
    } default_val;
    /** Allowed range of numeric values. */
    double min;
    double max;
    /** MX_OPT_FLAG_* bits. */
    int flags;
    /** Groups an option with its named constants, or NULL. */
    const char *unit;
} MxOption;

/* Lookup and iteration. */

/** The first option of obj's class (last NULL) or the option after last;
 * NULL at the end or when the class has no table. */
const MxOption *mx_opt_next(void *obj, const MxOption *last);

/**
 * Finds an option. With unit NULL only options (not constants) match; with a
 * unit, only constants of that unit. opt_flags must all be set in the match.
 *
 * @return the option (transfer none) or NULL
 */
const MxOption *mx_opt_find(void *obj, const char *name, const char *unit, int opt_flags, int search_flags);

/** mx_opt_find that also returns the object holding the value through
 * target_obj (NULL with MX_OPT_SEARCH_FAKE_OBJ); target_obj may be NULL. */
const MxOption *mx_opt_find2(void *obj, const char *name, const char *unit, int opt_flags, int search_flags,
                             void **target_obj);

/** The child object after prev (NULL for the first), or NULL. */
void *mx_opt_child_next(void *obj, void *prev);
/** The child class after prev (NULL for the first), or NULL. */
const MxClass *mx_opt_child_class_next(const MxClass *parent, const MxClass *prev);

/** The address of the named option's value inside obj, looked up in cls
 * alone; NULL when cls has no such option. */
void *mx_opt_ptr(const MxClass *cls, void *obj, const char *name);

/* Setting. */

/**
 * Sets an option from text. Numeric types accept constants of the option's
 * unit, "default", "max", "min", "none", "all" and expressions (constants PI,
 * E and QP2LAMBDA), joined by + and - (for flags: OR in / clear bits).
 *
 * @param val the text (transfer none); NULL is accepted for strings only
 * @return 0, MXERROR_OPTION_NOT_FOUND, MXERROR(ERANGE) when out of range,
 *         MXERROR(EINVAL) for an unparsable text, MXERROR(ENOMEM); the stored
 *         value is unchanged after any failure
 */
int mx_opt_set(void *obj, const char *name, const char *val, int search_flags);
int mx_opt_set_int(void *obj, const char *name, int64_t val, int search_flags);
int mx_opt_set_double(void *obj, const char *name, double val, int search_flags);
int mx_opt_set_q(void *obj, const char *name, MxRational val, int search_flags);
/** Stores a copy of len bytes of val in a binary option. */
int mx_opt_set_bin(void *obj, const char *name, const uint8_t *val, int len, int search_flags);
/** Sets an image size option. */
int mx_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags);

/**
 * Parses text as mx_opt_set would for option o of obj, using the value
 * already in *out as the base of + and - edits, and writes only the result
 * to *out (nothing on failure).
 *
 * @return 0, a parse or range error, or MXERROR(EINVAL) when o has another type
 */
int mx_opt_eval_flags(void *obj, const MxOption *o, const char *val, int *flags_out);
int mx_opt_eval_int(void *obj, const MxOption *o, const char *val, int *int_out);
int mx_opt_eval_int64(void *obj, const MxOption *o, const char *val, int64_t *int64_out);
int mx_opt_eval_float(void *obj, const MxOption *o, const char *val, float *float_out);
int mx_opt_eval_double(void *obj, const MxOption *o, const char *val, double *double_out);
int mx_opt_eval_q(void *obj, const MxOption *o, const char *val, MxRational *q_out);

/** Applies the default of every option of obj's own table. */
void mx_opt_set_defaults(void *obj);
/** Applies the default of every option whose flags AND mask equals flags. */
void mx_opt_set_defaults2(void *obj, int mask, int flags);

/**
 * Applies every entry of *options with mx_opt_set(obj, key, value, 0) and
 * replaces *options by a new dictionary of the entries that name no option
 * (NULL when none). On another error the replacement holds the leftovers
 * collected so far.
 *
 * @return 0 or the first error other than MXERROR_OPTION_NOT_FOUND
 */
int mx_opt_set_dict(void *obj, MxDictionary **options);

/**
 * Applies "key=value:key=value..." text (separators given as sets of characters).
 *
 * @return the number of pairs applied, or the first error
 */
int mx_set_options_string(void *ctx, const char *opts, const char *key_val_sep, const char *pairs_sep);

/** Frees every string and binary value of obj and sets them to NULL. */
void mx_opt_free(void *obj);

/**
 * Gives dest, a byte copy of src of the same class, its own copies of src's
 * string and binary values, so that mx_opt_free() of either frees only its own.
 *
 * @return 0, or MXERROR(ENOMEM) with every string and binary value of dest
 *         NULL (dest then owns nothing of src)
 */
int mx_opt_copy(void *dest, const void *src);

/* Getting. */

/**
 * Formats an option's value as text.
 *
 * @param out_val receives the text (transfer full, free with mx_free)
 * @return 0, MXERROR_OPTION_NOT_FOUND, MXERROR(EINVAL), MXERROR(ENOMEM)
 */
int mx_opt_get(void *obj, const char *name, int search_flags, uint8_t **out_val);

/** Numeric getters: 0, -1 when the option or its holder is not found,
 * MXERROR(EINVAL) for a type without a numeric value. */
int mx_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val);
int mx_opt_get_double(void *obj, const char *name, int search_flags, double *out_val);
int mx_opt_get_q(void *obj, const char *name, int search_flags, MxRational *out_val);

/** The value as a double, or NaN when missing; *o_out receives the option
 * (may be NULL). */
double mx_get_double(void *obj, const char *name, const MxOption **o_out);

/** Nonzero when the constant flag_name of field_name's unit is set in the
 * field; 0 when either is missing. */
int mx_opt_flag_is_set(void *obj, const char *field_name, const char *flag_name);

/* Help. */

/**
 * Logs the option table of obj's class at MX_LOG_INFO on log_ctx: options
 * with at least one of req_flags and none of rej_flags, each followed by the
 * constants of its unit.
 *
 * @param obj an object or a pointer to a class pointer
 * @return 0, or -1 when obj is NULL
 */
int mx_opt_show2(void *obj, void *log_ctx, int req_flags, int rej_flags);

#ifdef __cplusplus
}
#endif

#endif
