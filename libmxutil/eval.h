/* Arithmetic expressions over doubles: parse a formula once into a tree,
 * then evaluate it any number of times against caller-supplied constants. */
#ifndef LIBMXUTIL_EVAL_H
#define LIBMXUTIL_EVAL_H

#ifdef __cplusplus
extern "C" {
#endif

/** A parsed expression (opaque). Owns a store of 10 variables used by
 * st(), ld() and random(); the store keeps its values between evaluations. */
typedef struct MxExpr MxExpr;

/** A caller function of one argument: receives the opaque pointer given to
 * mx_expr_eval and the argument. */
typedef double (*MxExprFunc1)(void *opaque, double x);
/** A caller function of two arguments. */
typedef double (*MxExprFunc2)(void *opaque, double x, double y);

/**
 * Parses an expression.
 *
 * Whitespace is removed before parsing. Every name list is terminated by a
 * NULL entry and may itself be NULL. Caller constants shadow the built-in
 * constants E, PI and PHI; caller functions are matched after the built-in
 * ones. Errors are logged at error level through the "Eval" class with
 * log_ctx as parent context.
 *
 * @param expr         receives the expression (transfer full, free with
 *                     mx_expr_free); set to NULL on failure
 * @param s            the text (transfer none)
 * @param const_names  names of the constants, indexed like the values given
 *                     to mx_expr_eval (transfer none; must outlive parsing only)
 * @param func1_names  names of the one-argument caller functions
 * @param funcs1       the one-argument functions, indexed like func1_names
 * @param func2_names  names of the two-argument caller functions
 * @param funcs2       the two-argument functions, indexed like func2_names
 * @param log_offset   added to the level of every message
 * @param log_ctx      parent log context, may be NULL
 * @return 0, MXERROR(EINVAL) on a syntax error, a nesting beyond the depth
 *         limits or a wrong number of arguments, MXERROR(ENOMEM)
 */
int mx_expr_parse(MxExpr **expr, const char *s, const char *const *const_names,
                  const char *const *func1_names, const MxExprFunc1 *funcs1,
                  const char *const *func2_names, const MxExprFunc2 *funcs2, int log_offset,
                  void *log_ctx);

/**
 * Evaluates a parsed expression. Never fails: undefined arithmetic yields NaN
 * or infinities. Writes the expression's variable store, so one expression
 * must not be evaluated from two threads at once.
 *
 * @param const_values values of the constants named at parse time (transfer
 *                     none; may be NULL when no constants were named)
 * @param opaque       passed to the caller functions
 */
double mx_expr_eval(MxExpr *e, const double *const_values, void *opaque);

/**
 * Parses, evaluates once and frees an expression; the variables start at 0.
 *
 * @param res receives the result; NaN when parsing fails
 * @return 0, the parse error, or MXERROR(EINVAL) when the result is NaN
 *         (the NaN is still stored in *res)
 */
int mx_expr_parse_and_eval(double *res, const char *s, const char *const *const_names,
                           const double *const_values, const char *const *func1_names,
                           const MxExprFunc1 *funcs1, const char *const *func2_names,
                           const MxExprFunc2 *funcs2, void *opaque, int log_offset,
                           void *log_ctx);

/** Frees an expression and its variable store. NULL is allowed. */
void mx_expr_free(MxExpr *e);

/**
 * Reads a number with an optional SI suffix.
 *
 * "0x"/"0X" starts an unsigned 32-bit hexadecimal integer, anything else a
 * decimal floating-point number ([+-]digits[.digits][e[+-]digits]). A
 * following SI prefix (y z a f p n u m c d h k K M G T P E Z Y) multiplies by
 * its power of ten, or by the matching power of two when followed by 'i'
 * (1Ki = 1024); a final 'B' multiplies by 8 (bytes to bits): 1KiB = 8192.
 *
 * @param tail receives the position after the number, or numstr itself when
 *             nothing was read (may be NULL)
 * @return the value, 0 when nothing was read
 */
double mx_strtod(const char *numstr, char **tail);

#ifdef __cplusplus
}
#endif

#endif
