// Least squares by Cholesky factorisation of the independent block of the
// covariance matrix. The factor L of the leading k x k block is the leading
// block of L, so one forward substitution serves every order and each order
// needs only its own back substitution.

#include "libmxutil/lls.h"

#include <cmath>
#include <cstring>

extern "C" int mx_init_lls(MxLLS *m, int indep_count)
{
    if (!m)
        return -1;
    std::memset(m, 0, sizeof(*m));
    if (indep_count < 1 || indep_count > MX_LLS_MAX_VARS)
        return -1;
    m->indep_count = indep_count;
    return 0;
}

extern "C" void mx_update_lls(MxLLS *m, const double *var, double decay)
{
    const int n = m->indep_count;
    for (int i = 0; i <= n; i++)
        for (int j = i; j <= n; j++)
            m->covariance[i][j] = m->covariance[i][j] * decay + var[i] * var[j];
}

extern "C" void mx_solve_lls(MxLLS *m, double threshold, int min_order)
{
    const int n = m->indep_count;
    if (n < 1)
        return;
    if (min_order < 0)
        min_order = 0;
    // covar(i, j), i <= j: covariance of independent variables i and j.
    // factor(i, k), k <= i: L, stored below the diagonal of the full matrix.
    auto covar = [m](int i, int j) -> double & { return m->covariance[i + 1][j + 1]; };
    auto factor = [m](int i, int k) -> double & { return m->covariance[i + 1][k]; };
    const double *covar_y = m->covariance[0]; // covar_y[i + 1]: with the dependent value

    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            double sum = covar(i, j);
            for (int k = 0; k < i; k++)
                sum -= factor(i, k) * factor(j, k);
            if (i == j)
                factor(i, i) = std::sqrt(sum < threshold ? 1.0 : sum);
            else
                factor(j, i) = sum / factor(i, i);
        }

    // Forward substitution L z = covar_y, kept in coeff[0].
    double *z = m->coeff[0];
    for (int i = 0; i < n; i++) {
        double sum = covar_y[i + 1];
        for (int k = 0; k < i; k++)
            sum -= factor(i, k) * z[k];
        z[i] = sum / factor(i, i);
    }

    // Orders from the highest down, so that coeff[0] (z) is overwritten last.
    for (int order = n - 1; order >= min_order; order--) {
        double *c = m->coeff[order];
        for (int i = order; i >= 0; i--) {
            double sum = z[i];
            for (int k = i + 1; k <= order; k++)
                sum -= factor(k, i) * c[k];
            c[i] = sum / factor(i, i);
        }
        // Residual: E[y^2] - 2 c.covar_y + c' C c.
        double var = covar_y[0];
        for (int i = 0; i <= order; i++) {
            double sum = c[i] * covar(i, i) - 2 * covar_y[i + 1];
            for (int k = 0; k < i; k++)
                sum += 2 * c[k] * covar(k, i);
            var += c[i] * sum;
        }
        m->variance[order] = var;
    }
}

extern "C" double mx_evaluate_lls(MxLLS *m, const double *param, int order)
{
    double out = 0;
    if (order < 0 || order >= m->indep_count)
        return 0;
    for (int i = 0; i <= order; i++)
        out += param[i] * m->coeff[order][i];
    return out;
}
