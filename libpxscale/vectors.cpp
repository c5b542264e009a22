// Filter vectors for optional pre- and post-filtering, and the default
// blur / sharpen / shift filter built from them.
#include <cmath>
#include <cstring>

#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libpxscale/pxscale.h"

namespace {

// Takes ownership of coeff and frees the old array first, so a caller must have finished reading
// a->coeff before it gets here.
PxsVector *replace_coeffs(PxsVector *a, double *coeff, int length)
{
    mx_free(a->coeff);
    a->coeff = coeff;
    a->length = length;
    return a;
}

} // namespace

extern "C" PxsVector *pxs_alloc_vec(int length)
{
    // The upper bound keeps the byte size, 8 per coefficient, within INT32_MAX. A zero or negative
    // length yields null, so a vector from here has at least one coefficient.
    if (length <= 0 || length > INT32_MAX / int(sizeof(double)))
        return nullptr;
    auto *v = static_cast<PxsVector *>(mx_mallocz(sizeof(PxsVector)));
    if (!v)
        return nullptr;
    v->length = length;
    v->coeff = static_cast<double *>(mx_mallocz(sizeof(double) * size_t(length)));
    // The shared return below relies on mx_freep leaving v null.
    if (!v->coeff)
        mx_freep(&v);
    return v;
}

extern "C" PxsVector *pxs_get_gaussian_vec(double variance, double quality)
{
    const double len = variance * quality + 0.5;
    // The comparisons are negated so that a NaN argument is refused along with negative ones.
    if (!(variance >= 0) || !(quality >= 0) || len > 1 << 20)
        return nullptr;
    // Setting the low bit makes the length odd, which gives the curve a single middle tap:
    // variance 2 and quality 3 give 6.5, then 6, then 7, with the middle at 3.
    const int length = int(len) | 1;
    PxsVector *v = pxs_alloc_vec(length);
    if (!v)
        return nullptr;
    const double middle = (length - 1) * 0.5;
    for (int i = 0; i < length; i++) {
        const double dist = i - middle;
        // The square root divides every tap alike, so the normalisation below cancels it and only
        // the exponential shapes the result.
        v->coeff[i] = std::exp(-dist * dist / (2 * variance * variance)) / std::sqrt(2 * variance * M_PI);
    }
    pxs_normalize_vec(v, 1.0);
    return v;
}

extern "C" PxsVector *pxs_get_const_vec(double c, int length)
{
    PxsVector *v = pxs_alloc_vec(length);
    if (v)
        for (int i = 0; i < length; i++)
            v->coeff[i] = c;
    return v;
}

extern "C" PxsVector *pxs_get_identity_vec(void)
{
    return pxs_get_const_vec(1.0, 1);
}

extern "C" void pxs_scale_vec(PxsVector *a, double scalar)
{
    // Testing a inside the loop condition makes a null vector a no-op.
    for (int i = 0; a && i < a->length; i++)
        a->coeff[i] *= scalar;
}

extern "C" void pxs_normalize_vec(PxsVector *a, double height)
{
    if (!a)
        return;
    double sum = 0;
    for (int i = 0; i < a->length; i++)
        sum += a->coeff[i];
    // Coefficients 1, 2, 1 with height 1 are scaled by 0.25. A zero sum cannot be scaled to any
    // height, so the vector then stays as it is.
    if (sum != 0)
        pxs_scale_vec(a, height / sum);
}

extern "C" void pxs_convolve_vec(PxsVector *a, PxsVector *b)
{
    if (!a || !b)
        return;
    // Lengths 3 and 5 give 7, one slot for each possible i + j. The products go to a separate
    // zeroed array, so a stays readable throughout and is unchanged if the allocation fails.
    const int length = a->length + b->length - 1;
    auto *coeff = static_cast<double *>(mx_mallocz(sizeof(double) * size_t(length)));
    if (!coeff)
        return;
    for (int i = 0; i < a->length; i++)
        for (int j = 0; j < b->length; j++)
            coeff[i + j] += a->coeff[i] * b->coeff[j];
    replace_coeffs(a, coeff, length);
}

namespace {

// a = a + sign * b, centred on each other.
void add_signed(PxsVector *a, const PxsVector *b, double sign)
{
    if (!a || !b)
        return;
    const int length = a->length > b->length ? a->length : b->length;
    auto *coeff = static_cast<double *>(mx_mallocz(sizeof(double) * size_t(length)));
    if (!coeff)
        return;
    // The offset puts both middles on the same slot: with lengths 7 and 1, the single coefficient
    // lands at 0 + 3 - 0 = 3.
    for (int i = 0; i < a->length; i++)
        coeff[i + (length - 1) / 2 - (a->length - 1) / 2] += a->coeff[i];
    for (int i = 0; i < b->length; i++)
        coeff[i + (length - 1) / 2 - (b->length - 1) / 2] += sign * b->coeff[i];
    replace_coeffs(a, coeff, length);
}

} // namespace

extern "C" void pxs_add_vec(PxsVector *a, PxsVector *b)
{
    add_signed(a, b, 1.0);
}

extern "C" void pxs_sub_vec(PxsVector *a, PxsVector *b)
{
    add_signed(a, b, -1.0);
}

extern "C" void pxs_shift_vec(PxsVector *a, int shift)
{
    if (!a || shift == 0)
        return;
    // Padding both ends by the distance keeps the centre in place while the taps move. Three taps
    // shifted by 1 occupy slots 0 to 2 of five, and shifted by -1 slots 2 to 4.
    const int pad = shift < 0 ? -shift : shift;
    const int length = a->length + 2 * pad;
    auto *coeff = static_cast<double *>(mx_mallocz(sizeof(double) * size_t(length)));
    if (!coeff)
        return;
    for (int i = 0; i < a->length; i++)
        coeff[i + (length - 1) / 2 - (a->length - 1) / 2 - shift] = a->coeff[i];
    replace_coeffs(a, coeff, length);
}

extern "C" PxsVector *pxs_clone_vec(PxsVector *a)
{
    if (!a)
        return nullptr;
    PxsVector *v = pxs_alloc_vec(a->length);
    if (v)
        memcpy(v->coeff, a->coeff, sizeof(double) * size_t(a->length));
    return v;
}

extern "C" void pxs_print_vec(PxsVector *a, void *log_ctx, int log_level)
{
    if (!a || a->length <= 0)
        return;
    double max = a->coeff[0], min = a->coeff[0];
    for (int i = 1; i < a->length; i++) {
        max = a->coeff[i] > max ? a->coeff[i] : max;
        min = a->coeff[i] < min ? a->coeff[i] : min;
    }
    // A flat vector has no range, and dividing by 1 instead puts its marks in column 0.
    const double range = max - min != 0 ? max - min : 1;
    for (int i = 0; i < a->length; i++) {
        // Maps the smallest value to column 0 and the largest to column 60, rounding to the
        // nearest.
        const int x = int((a->coeff[i] - min) * 60.0 / range + 0.5);
        mx_log(log_ctx, log_level, "%1.3f ", a->coeff[i]);
        for (int j = 0; j < x && j < 61; j++)
            mx_log(log_ctx, log_level, " ");
        mx_log(log_ctx, log_level, "|\n");
    }
}

extern "C" void pxs_free_vec(PxsVector *a)
{
    if (!a)
        return;
    mx_free(a->coeff);
    mx_free(a);
}

extern "C" void pxs_free_filter(PxsFilter *f)
{
    if (!f)
        return;
    // pxs_free_vec accepts null, so a partly built filter can be released here too.
    pxs_free_vec(f->lumH);
    pxs_free_vec(f->lumV);
    pxs_free_vec(f->chrH);
    pxs_free_vec(f->chrV);
    mx_free(f);
}

extern "C" PxsFilter *pxs_get_default_filter(float lumaGBlur, float chromaGBlur, float lumaSharpen,
                                             float chromaSharpen, float chromaHShift, float chromaVShift, int verbose)
{
    auto *f = static_cast<PxsFilter *>(mx_mallocz(sizeof(PxsFilter)));
    if (!f)
        return nullptr;
    auto blur = [](float v) { return v != 0.0f ? pxs_get_gaussian_vec(v, 3.0) : pxs_get_identity_vec(); };
    // Each slot gets its own vector, because the later steps edit them in place and
    // pxs_free_filter frees all four.
    f->lumH = blur(lumaGBlur);
    f->lumV = blur(lumaGBlur);
    f->chrH = blur(chromaGBlur);
    f->chrV = blur(chromaGBlur);
    if (!f->lumH || !f->lumV || !f->chrH || !f->chrV) {
        pxs_free_filter(f);
        return nullptr;
    }
    auto sharpen = [](PxsVector *v, float amount) {
        if (amount == 0.0f)
            return true;
        PxsVector *id = pxs_get_identity_vec();
        if (!id)
            return false;
        // Computes identity minus amount times blur. With 0.25, 0.5, 0.25 and amount 0.5 this
        // gives -0.125, 0.75, -0.125, which the final normalisation turns into -0.25, 1.5, -0.25.
        pxs_scale_vec(v, -amount);
        pxs_add_vec(v, id);
        pxs_free_vec(id);
        return true;
    };
    if (!sharpen(f->chrH, chromaSharpen) || !sharpen(f->chrV, chromaSharpen) || !sharpen(f->lumH, lumaSharpen) ||
        !sharpen(f->lumV, lumaSharpen)) {
        pxs_free_filter(f);
        return nullptr;
    }
    pxs_shift_vec(f->chrH, int(chromaHShift + 0.5));
    pxs_shift_vec(f->chrV, int(chromaVShift + 0.5));
    // Normalising comes last because sharpening changes the sum of the coefficients.
    pxs_normalize_vec(f->chrH, 1.0);
    pxs_normalize_vec(f->chrV, 1.0);
    pxs_normalize_vec(f->lumH, 1.0);
    pxs_normalize_vec(f->lumV, 1.0);
    if (verbose) {
        pxs_print_vec(f->chrH, nullptr, MX_LOG_DEBUG);
        pxs_print_vec(f->lumH, nullptr, MX_LOG_DEBUG);
    }
    return f;
}
