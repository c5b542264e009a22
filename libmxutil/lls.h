/* Linear least squares over a decaying covariance estimate, solved for
 * every model order at once (used by linear-prediction analysis). */
#ifndef LIBMXUTIL_LLS_H
#define LIBMXUTIL_LLS_H

#ifdef __cplusplus
extern "C" {
#endif

#define MX_LLS_MAX_VARS 32

typedef struct MxLLS {
    /* Upper triangle: row/column 0 the dependent value, 1..indep_count the
     * independent ones. The solver keeps its factor in the lower triangle. */
    double covariance[MX_LLS_MAX_VARS + 1][MX_LLS_MAX_VARS + 1];
    double coeff[MX_LLS_MAX_VARS][MX_LLS_MAX_VARS]; /* coeff[order][0..order] */
    double variance[MX_LLS_MAX_VARS];               /* residual variance per order */
    int indep_count;
} MxLLS;

/* Clears m for indep_count independent variables (1..MX_LLS_MAX_VARS).
 * Returns 0, or -1 for any other count (m is unusable then). */
int mx_init_lls(MxLLS *m, int indep_count);

/* Adds one observation: var[0] the dependent value, var[1..indep_count] the
 * independent ones; earlier observations are weighted down by decay. */
void mx_update_lls(MxLLS *m, const double *var, double decay);

/* Solves for every order from min_order to indep_count - 1 (order k uses
 * k + 1 coefficients); a pivot below threshold is replaced by 1. */
void mx_solve_lls(MxLLS *m, double threshold, int min_order);

/* The prediction of order: sum of param[i] * coeff[order][i], i = 0..order. */
double mx_evaluate_lls(MxLLS *m, const double *param, int order);

#ifdef __cplusplus
}
#endif

#endif
