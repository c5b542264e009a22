// Pixel format loss and the better of two destinations, against a model
// written from the colour classes, padded sizes and loss rules by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxutil/error.h"
#include "libmxutil/pixdesc.h"

namespace {

// One of four classes per format decides the colour space, chroma and palette losses. A format
// named in no list below counts as RGB, pal8 among them.
enum Class { RGB, GRAY, YUV, YUVJ };

// Both tables are indexed by pixel format number. A zero in padded means the size is not
// overridden and bits() asks the library instead.
struct Model {
    int cls[MX_PIX_FMT_NB];
    int padded[MX_PIX_FMT_NB];

    Model()
    {
        std::fill(std::begin(cls), std::end(cls), RGB);
        std::fill(std::begin(padded), std::end(padded), 0);
        // The lambda gives ASSERT_GE a void function to return from, which a constructor is not.
        // An unknown name ends that one list early and records a failure, while the lists after it
        // are still applied.
        auto set = [](int *table, std::initializer_list<const char *> names, int value) {
            for (const char *n : names) {
                const int f = mx_get_pix_fmt(n);
                ASSERT_GE(f, 0) << n;
                table[f] = value;
            }
        };
        set(cls, {"yuv420p", "yuyv422", "yuv422p", "yuv444p", "yuv410p", "yuv411p", "uyvy422", "uyyvyy411", "nv12",
                  "nv21", "yuv440p", "yuva420p", "yuv420p16le", "yuv420p16be", "yuv422p16le", "yuv422p16be",
                  "yuv444p16le", "yuv444p16be", "yuva444p", "yuva422p"},
            YUV);
        set(cls, {"yuvj420p", "yuvj422p", "yuvj444p", "yuvj440p"}, YUVJ);
        set(cls, {"gray", "monow", "monob", "gray16be", "gray16le", "gray8a"}, GRAY);
        set(padded, {"bgr4_byte", "rgb4_byte"}, 8);
        set(padded, {"rgb555be", "rgb555le", "bgr565be", "bgr565le", "bgr555be", "bgr555le", "rgb444le", "rgb444be",
                     "bgr444le", "bgr444be"},
            16);
    }

    // Two components mean gray plus alpha and four mean colour plus alpha. A palette format counts
    // too, whatever its component count, because its entries carry alpha.
    static bool alpha(const MxPixFmtDescriptor &d)
    {
        return d.nb_components == 2 || d.nb_components == 4 || (d.flags & MX_PIX_FMT_FLAG_PAL);
    }

    // Collects the loss bits of converting src to dst, or returns a negative value when there is
    // no answer. Only dst is range checked, so src must be a valid table index.
    int loss(int dst, int src, int has_alpha) const
    {
        if (dst < 0 || dst >= MX_PIX_FMT_NB)
            return -1;
        const MxPixFmtDescriptor &s = mx_pix_fmt_descriptors[src], &d = mx_pix_fmt_descriptors[dst];
        // Formats without components, such as the VDPAU one in KnownChoices, have no depths to
        // compare and give an error rather than a set of losses.
        if (!s.nb_components || !d.nb_components)
            return MXERROR(EINVAL);
        // The shallowest and the deepest component are compared separately. From rgb24 (8, 8) to
        // rgb565 (5, 6) both get smaller and depth is lost; in the other direction neither does.
        int smin = 99, smax = 0, dmin = 99, dmax = 0;
        for (int i = 0; i < s.nb_components; i++) {
            smin = std::min(smin, s.comp[i].depth_minus1 + 1);
            smax = std::max(smax, s.comp[i].depth_minus1 + 1);
        }
        for (int i = 0; i < d.nb_components; i++) {
            dmin = std::min(dmin, d.comp[i].depth_minus1 + 1);
            dmax = std::max(dmax, d.comp[i].depth_minus1 + 1);
        }
        int l = 0;
        if (dmin < smin || dmax < smax)
            l |= MX_LOSS_DEPTH;
        // A larger shift means coarser chroma. yuv444p has shifts 0 and 0, yuv420p has 1 and 1, so
        // only the step from the first to the second loses resolution.
        if (d.log2_chroma_w > s.log2_chroma_w || d.log2_chroma_h > s.log2_chroma_h)
            l |= MX_LOSS_RESOLUTION;
        const int dc = cls[dst], sc = cls[src];
        // The rule is not symmetric: RGB also takes gray, and YUVJ takes anything but RGB, while
        // GRAY and YUV take only their own class. So yuvj420p to yuv420p loses colour space, but
        // yuv420p to yuvj420p does not.
        const bool ok = dc == RGB ? (sc == RGB || sc == GRAY) : dc == GRAY ? sc == GRAY : dc == YUV ? sc == YUV : sc != RGB;
        if (!ok)
            l |= MX_LOSS_COLORSPACE;
        if (dc == GRAY && sc != GRAY)
            l |= MX_LOSS_CHROMA;
        if (!alpha(d) && alpha(s) && has_alpha)
            l |= MX_LOSS_ALPHA;
        // Gray levels fit in a palette without quantising, unless alpha has to be kept as well.
        // With has_alpha set, gray8a to pal8 therefore counts as quantised and gray does not.
        if (dst == MX_PIX_FMT_PAL8 && src != MX_PIX_FMT_PAL8 && (sc != GRAY || (alpha(s) && has_alpha)))
            l |= MX_LOSS_COLORQUANT;
        return l;
    }

    // Padding bits count towards the size. An rgb555 pixel has 15 colour bits but counts as 16, so
    // it ties with rgb565 instead of beating it.
    int bits(int f) const
    {
        return padded[f] ? padded[f] : mx_get_bits_per_pixel(&mx_pix_fmt_descriptors[f]);
    }

    // Goes through the masks in order and stops at the first one under which a candidate shows no
    // loss. If both pass, the smaller format wins and f1 takes a tie. loss_ptr brings in the
    // losses to ignore and takes back the loss of the choice.
    int best(int f1, int f2, int src, int has_alpha, int *loss_ptr) const
    {
        const int all6 = MX_LOSS_RESOLUTION | MX_LOSS_DEPTH | MX_LOSS_COLORSPACE | MX_LOSS_ALPHA |
                         MX_LOSS_COLORQUANT | MX_LOSS_CHROMA;
        // Each mask forgives the losses it clears, and the forgiveness does not add up: the third
        // entry forgives resolution but counts alpha again. The order is the ranking of losses, so
        // moving an entry changes the choice.
        const int masks[] = {~0,
                             ~MX_LOSS_ALPHA,
                             ~MX_LOSS_RESOLUTION,
                             ~(MX_LOSS_COLORSPACE | MX_LOSS_RESOLUTION),
                             ~MX_LOSS_COLORQUANT,
                             ~MX_LOSS_DEPTH,
                             ~(MX_LOSS_DEPTH | MX_LOSS_COLORSPACE),
                             ~all6,
                             0x80000};
        // Ignoring -1 leaves keep at 0, so even an out-of-range candidate, whose loss of -1 has
        // every bit set, passes the first mask.
        const int keep = loss_ptr ? ~*loss_ptr : ~0;
        const int l1 = loss(f1, src, has_alpha) & keep, l2 = loss(f2, src, has_alpha) & keep;
        int chosen = MX_PIX_FMT_NONE;
        for (int m : masks) {
            if (!(l1 & m) && !(l2 & m)) {
                // The range checks keep bits() inside its tables and let a valid format win over
                // an invalid one before sizes are compared.
                const bool in1 = f1 >= 0 && f1 < MX_PIX_FMT_NB, in2 = f2 >= 0 && f2 < MX_PIX_FMT_NB;
                chosen = !in2 || (in1 && bits(f1) <= bits(f2)) ? f1 : f2;
                break;
            }
            if (!(l1 & m)) {
                chosen = f1;
                break;
            }
            if (!(l2 & m)) {
                chosen = f2;
                break;
            }
        }
        // The loss is worked out afresh, so losses ignored during the choice show up again in the
        // result.
        if (loss_ptr)
            *loss_ptr = loss(chosen, src, has_alpha);
        return chosen;
    }
};

// Destinations run one or two steps past both ends of the table to cover the range check. Sources
// stay inside it, as the model requires.
TEST(PixFmtLoss, AgreesWithTheModelForEveryPair)
{
    const Model model;
    for (int has_alpha = 0; has_alpha < 2; has_alpha++)
        for (int dst = -2; dst <= MX_PIX_FMT_NB; dst++)
            for (int src = 0; src < MX_PIX_FMT_NB; src++)
                ASSERT_EQ(mxcodec_get_pix_fmt_loss(dst, src, has_alpha), model.loss(dst, src, has_alpha))
                    << dst << " from " << src << " alpha " << has_alpha;
}

// The full grid of pairs runs without a loss pointer. The pass with one thins the pairs by steps
// of 7 and 3 and keeps has_alpha at 1.
TEST(PixFmtLoss, BestOfTwoAgreesWithTheModel)
{
    const Model model;
    const char *sources[] = {"yuv420p", "rgba", "gray", "pal8", "yuv444p16le", "yuvj420p", "monow", "yuva422p"};
    for (const char *name : sources) {
        const int src = mx_get_pix_fmt(name);
        for (int has_alpha = 0; has_alpha < 2; has_alpha++)
            for (int f1 = -1; f1 < MX_PIX_FMT_NB; f1++)
                for (int f2 = -1; f2 < MX_PIX_FMT_NB; f2++) {
                    const int want = model.best(f1, f2, src, has_alpha, nullptr);
                    ASSERT_EQ(mxcodec_find_best_pix_fmt2(f1, f2, src, has_alpha, nullptr), want)
                        << f1 << " or " << f2 << " from " << name << " alpha " << has_alpha;
                }
        // With losses to ignore passed in and the chosen one's loss passed back.
        for (int ignore : {0, MX_LOSS_ALPHA, MX_LOSS_DEPTH | MX_LOSS_COLORSPACE, -1})
            for (int f1 = -1; f1 < MX_PIX_FMT_NB; f1 += 7)
                for (int f2 = 0; f2 < MX_PIX_FMT_NB; f2 += 3) {
                    // Each side needs its own copy, because the call overwrites the losses to
                    // ignore with the resulting loss.
                    int got_loss = ignore, want_loss = ignore;
                    ASSERT_EQ(mxcodec_find_best_pix_fmt2(f1, f2, src, 1, &got_loss),
                              model.best(f1, f2, src, 1, &want_loss));
                    ASSERT_EQ(got_loss, want_loss);
                }
    }
}

// These results are written out by hand, so a mistake shared by the model and the library would
// still show.
TEST(PixFmtLoss, KnownChoices)
{
    const int yuv420p = MX_PIX_FMT_YUV420P;
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_RGB24, yuv420p, 0), MX_LOSS_COLORSPACE);
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_YUV444P, yuv420p, 0), 0);
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_GRAY8, yuv420p, 0), MX_LOSS_COLORSPACE | MX_LOSS_CHROMA);
    // pal8 keeps alpha in its palette, but quantises the colours.
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_PAL8, MX_PIX_FMT_RGBA, 1), MX_LOSS_COLORQUANT);
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_PAL8, MX_PIX_FMT_GRAY8, 0), 0);
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUVA420P, 1), MX_LOSS_ALPHA);
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_NB, yuv420p, 0), -1);
    EXPECT_EQ(mxcodec_get_pix_fmt_loss(MX_PIX_FMT_VDPAU_H264, yuv420p, 0), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_find_best_pix_fmt2(MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV444P, yuv420p, 0, nullptr), MX_PIX_FMT_YUV444P);
    // Neither candidate loses anything, so size decides: yuv420p has 12 bits per pixel against 24
    // for yuv444p.
    EXPECT_EQ(mxcodec_find_best_pix_fmt2(MX_PIX_FMT_YUV444P, MX_PIX_FMT_YUV420P, yuv420p, 0, nullptr), yuv420p);
    // In the model, rgb24 loses only colour space and first passes at the fourth mask, while the
    // missing first candidate passes none.
    EXPECT_EQ(mxcodec_find_best_pix_fmt2(MX_PIX_FMT_NONE, MX_PIX_FMT_RGB24, yuv420p, 0, nullptr), MX_PIX_FMT_RGB24);
    // rgb565 counts as 16 bits, beating rgb24's 24 when neither loses.
    EXPECT_EQ(mxcodec_find_best_pix_fmt2(MX_PIX_FMT_RGB24, MX_PIX_FMT_RGB565LE, MX_PIX_FMT_RGB565LE, 0, nullptr),
              MX_PIX_FMT_RGB565LE);
}

} // namespace
