// Test driver for the Python models: prints the filters the scaler builds
// and scales raw 8-bit planar pictures, whole or in slices.
//
//   pxs_model_tool filters            < "inc S D align one flags p0 p1" lines
//   pxs_model_tool scale FMT SW SH DFMT DW DH FLAGS SLICE DIR IN OUT
//   pxs_model_tool convert FMT W H DFMT IN OUT [SRC_RANGE DST_RANGE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Answers filter requests from standard input until a line does not give eight fields. A reply is
// either an error line or a size line followed by D + 3 rows, each with a position and its taps.
int run_filters()
{
    // Tells the reader whether MMX counts as present, since the flags are also passed to
    // init_filter.
    printf("cpu %d\n", mx_get_cpu_flags() & MX_CPU_FLAG_MMX ? 1 : 0);
    long long inc;
    int S, D, align, one, flags;
    double p0, p1;
    // End of input and a malformed line both end the loop, and both return 0.
    while (scanf("%lld %d %d %d %d %d %lf %lf", &inc, &S, &D, &align, &one, &flags, &p0, &p1) == 8) {
        int16_t *f = nullptr;
        int32_t *pos = nullptr;
        int size = 0;
        const double param[2] = {p0, p1};
        const int r = kv::pxs::init_filter(&f, &pos, &size, int(inc), S, D, align, one, flags, mx_get_cpu_flags(),
                                           nullptr, nullptr, param);
        if (r < 0) {
            printf("error %d\n", r);
        } else {
            printf("size %d\n", size);
            // Includes the three entries after the D real outputs; row i starts at i * size.
            for (int i = 0; i < D + 3; i++) {
                printf("%d", pos[i]);
                for (int j = 0; j < size; j++)
                    printf(" %d", f[i * size + j]);
                printf("\n");
            }
        }
        mx_free(f);
        mx_free(pos);
        // Output to a pipe is buffered in blocks, so a caller that waits for each reply before
        // sending the next request would hang without this.
        fflush(stdout);
    }
    return 0;
}

// Owns one picture buffer: all planes hang on data[0], which the destructor frees. A copy would
// free it twice, so run_scale uses its two images in place.
struct Image {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    int fmt, w, h;
    Image(int f, int width, int height) : fmt(f), w(width), h(height)
    {
        mx_image_alloc(data, linesize, w, h, f, 16);
    }
    ~Image() { mx_freep(&data[0]); }
    int plane_lines(int p) const
    {
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
        // Negating twice turns the rounding shift into a round-up: height 33 with shift 1 gives
        // -(-33 >> 1) = 17 chroma lines. Luma and alpha keep the full height.
        return (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
    }
    // Tight raw planes.
    bool read(FILE *in)
    {
        for (int p = 0; p < 4 && data[p]; p++) {
            // The length without row padding; linesize may be larger, which is why rows are read
            // one by one.
            const int bytes = mx_image_get_linesize(fmt, w, p);
            if (bytes <= 0)
                break;
            for (int y = 0; y < plane_lines(p); y++)
                if (fread(data[p] + y * linesize[p], 1, size_t(bytes), in) != size_t(bytes))
                    return false;
        }
        return true;
    }
    // Uses the same tight layout as read, so an output file can serve as input for the same format
    // and size.
    void write(FILE *out) const
    {
        for (int p = 0; p < 4 && data[p]; p++) {
            const int bytes = mx_image_get_linesize(fmt, w, p);
            if (bytes <= 0)
                break;
            for (int y = 0; y < plane_lines(p); y++)
                fwrite(data[p] + y * linesize[p], 1, size_t(bytes), out);
        }
    }
};

// Scales one raw file into another and returns the exit code. A negative range leaves the
// context's own setting alone.
int run_scale(int sf, int sw, int sh, int df, int dw, int dh, int flags, int slice, int dir, const char *inName,
              const char *outName, int srcRange = -1, int dstRange = -1)
{
    Image in(sf, sw, sh), out(df, dw, dh);
    FILE *fi = fopen(inName, "rb");
    // A file shorter than the picture counts as unreadable too.
    if (!fi || !in.read(fi)) {
        fprintf(stderr, "cannot read %s\n", inName);
        return 1;
    }
    fclose(fi);
    // The options have to be set between allocation and pxs_init_context, which builds the scaler
    // from them.
    PXScaler *c = pxs_alloc_context();
    mx_opt_set_int(c, "srcw", sw, 0);
    mx_opt_set_int(c, "srch", sh, 0);
    mx_opt_set_int(c, "dstw", dw, 0);
    mx_opt_set_int(c, "dsth", dh, 0);
    mx_opt_set_int(c, "src_format", sf, 0);
    mx_opt_set_int(c, "dst_format", df, 0);
    mx_opt_set_int(c, "pxs_flags", flags, 0);
    if (srcRange >= 0)
        mx_opt_set_int(c, "src_range", srcRange, 0);
    if (dstRange >= 0)
        mx_opt_set_int(c, "dst_range", dstRange, 0);
    if (pxs_init_context(c, nullptr, nullptr) < 0) {
        pxs_free_context(c);
        return 1;
    }
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(sf);
    int lines = 0;
    // Zero or less means one slice with the whole picture.
    if (slice <= 0)
        slice = sh;
    auto at = [&](int y, const uint8_t *s[4]) {
        for (int p = 0; p < 4; p++) {
            const int shift = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
            s[p] = in.data[p] ? in.data[p] + in.linesize[p] * (y >> shift) : nullptr;
        }
    };
    // Top to bottom, with a short last slice: 100 lines in slices of 16 end with 4 lines at y 96.
    // Each call gets the whole destination and returns the number of lines it finished.
    if (dir >= 0) {
        for (int y = 0; y < sh; y += slice) {
            const uint8_t *s[4];
            at(y, s);
            lines += pxs_scale(c, s, in.linesize, y, MXMIN(slice, sh - y), out.data, out.linesize);
        }
    } else {
        // Bottom to top, so the short slice is the top one: 100 lines in slices of 16 start at y
        // 84 and end with 4 lines at y 0.
        for (int end = sh; end > 0; end -= slice) {
            const int y = MXMAX(0, end - slice);
            const uint8_t *s[4];
            at(y, s);
            lines += pxs_scale(c, s, in.linesize, y, end - y, out.data, out.linesize);
        }
    }
    pxs_free_context(c);
    // The slices together must deliver every destination line. The output file is opened only
    // after this, so a failed run leaves it untouched.
    if (lines != dh) {
        fprintf(stderr, "wrote %d lines of %d\n", lines, dh);
        return 1;
    }
    FILE *fo = fopen(outName, "wb");
    if (!fo)
        return 1;
    out.write(fo);
    fclose(fo);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before either mode asks for the flags. atoi reads decimal only, so a hexadecimal mask
    // would become 0.
    if (const char *mask = getenv("PXS_CPUFLAGS"))
        mx_force_cpu_flags(atoi(mask));
    if (argc >= 2 && !strcmp(argv[1], "filters"))
        return run_filters();
    if (argc == 13 && !strcmp(argv[1], "scale"))
        return run_scale(mx_get_pix_fmt(argv[2]), atoi(argv[3]), atoi(argv[4]), mx_get_pix_fmt(argv[5]), atoi(argv[6]),
                         atoi(argv[7]), atoi(argv[8]), atoi(argv[9]), atoi(argv[10]), argv[11], argv[12]);
    // Same size in and out, as one slice. The two ranges come together or not at all, so 9
    // arguments fall through to the usage text.
    if ((argc == 8 || argc == 10) && !strcmp(argv[1], "convert")) {
        const int w = atoi(argv[3]), h = atoi(argv[4]);
        return run_scale(mx_get_pix_fmt(argv[2]), w, h, mx_get_pix_fmt(argv[5]), w, h, PXS_BICUBIC, 0, 1, argv[6],
                         argv[7], argc == 10 ? atoi(argv[8]) : -1, argc == 10 ? atoi(argv[9]) : -1);
    }
    fprintf(stderr, "usage: %s filters | scale ... | convert ...\n", argv[0]);
    // Wrong usage gives 2, a failed run 1.
    return 2;
}
