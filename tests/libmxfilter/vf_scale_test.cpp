// "scale": the size rules of its expressions and their messages, pictures
// equal byte for byte to pxs_scale with the same flags (whole, in slices, as
// fields, paletted in and out), pass-through without a scaler, input
// changes mid-stream, and the scaler that negotiation inserts.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "filter_fixture.h"
#include "tests/libmxcodec/test_support.h"

#include "libmxfilter/mxfilter.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"
#include "libpxscale/pxscale.h"

using kvtest::LogCapture;

namespace {

// A w x h picture of fmt with random bytes (and the systematic or a random
// palette), owned by the test.
struct Picture {
    // The planes lie in one allocation that starts at data[0], which is why the destructor frees
    // that pointer alone.
    uint8_t *data[4] = {};
    int linesize[4] = {};
    int w, h, fmt;
    Picture(int w_, int h_, int fmt_, uint32_t seed) : w(w_), h(h_), fmt(fmt_)
    {
        // Lines are aligned to 32 bytes, so linesize can exceed the visible width; plane_bytes
        // later leaves the padding out of comparisons.
        const int size = mx_image_alloc(data, linesize, w, h, fmt, 32);
        EXPECT_GT(size, 0);
        std::mt19937 rng(seed);
        const bool pal = fmt == MX_PIX_FMT_PAL8;
        // The last 1024 bytes of a paletted picture are its 256 entries of 4 bytes. The byte fill
        // stops short of them, and they are written as whole words below.
        for (int i = 0; i < (pal ? size - 1024 : size); i++)
            data[0][i] = static_cast<uint8_t>(rng());
        // The OR sets the top byte of each entry to 255, so the palette is random in colour but
        // opaque throughout.
        if (pal)
            for (int i = 0; i < 256; i++)
                reinterpret_cast<uint32_t *>(data[1])[i] = rng() | 0xFF000000u;
    }
    ~Picture() { mx_freep(&data[0]); }
    // A copied object would hold the same data[0] and free it a second time.
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    // A new reference to a copy (transfer full); the buffer source copies
    // it again.
    MxBufferRef *ref(int64_t pts = 0, int interlaced = 0) const
    {
        MxBufferRef *r = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, w, h, fmt);
        r->buf->data[0] = nullptr; // the planes stay the picture's
        r->pts = pts;
        // This is the same 1/1 that build gives the buffer source, so the pictures agree with the
        // declared input in this respect.
        r->video->sample_aspect_ratio = MxRational{1, 1};
        r->video->interlaced = interlaced;
        return r;
    }
};

// The visible bytes of plane 0 .. planes-1 of a picture.
std::vector<uint8_t> plane_bytes(uint8_t *const data[4], const int linesize[4], int w, int h, int fmt, int planes)
{
    std::vector<uint8_t> out;
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    for (int p = 0; p < planes && data[p]; p++) {
        // This is the length of the visible line without padding, which depends on the format and
        // the plane: for yuv420p at width 50 it is 50 bytes of luma and 25 of chroma.
        const int bytes = mx_image_get_linesize(fmt, w, p);
        // Negating before and after the shift rounds the chroma height up. With h = 17 and a shift
        // of 1, -17 >> 1 is -9, so 9 lines are taken, where 17 >> 1 would lose the last one.
        const int lines = (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
        for (int y = 0; y < lines; y++)
            out.insert(out.end(), data[p] + y * linesize[p], data[p] + y * linesize[p] + bytes);
    }
    return out;
}

// Counts the planes that hold picture lines, as plane_bytes expects. A palette in data[1] is not
// made of lines, so paletted formats count as 1 and their palette has to be compared separately.
int nb_planes(int fmt)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    if (d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL))
        return 1;
    int planes = 0;
    // Components can share a plane, so the highest plane index counts, not the number of
    // components: rgb24 has three components in plane 0 and gives 1, yuv420p gives 3.
    for (int c = 0; c < d->nb_components; c++)
        planes = std::max(planes, d->comp[c].plane + 1);
    return planes;
}

// What pxs_scale makes of pic, whole or as two fields.
std::vector<uint8_t> reference(const Picture &pic, int dw, int dh, int dfmt, int flags, bool fields)
{
    // For paletted output the scaler is asked for BGR8. Those bytes serve as the indexes of the
    // paletted picture, whose palette is the systematic one for BGR8.
    const int sfmt = dfmt == MX_PIX_FMT_PAL8 ? MX_PIX_FMT_BGR8 : dfmt;
    uint8_t *dst[4];
    int dls[4];
    EXPECT_GT(mx_image_alloc(dst, dls, dw, dh, sfmt, 32), 0);
    const auto scale = [&](int sh, int oh, int field, int mul) {
        PXScaler *c = pxs_get_context(pic.w, sh, MxPixelFormat(pic.fmt), dw, oh, MxPixelFormat(sfmt), flags,
                                      nullptr, nullptr, nullptr);
        EXPECT_NE(c, nullptr);
        const uint8_t *in[4];
        uint8_t *out[4];
        int is[4], os[4];
        for (int i = 0; i < 4; i++) {
            in[i] = pic.data[i] ? pic.data[i] + field * pic.linesize[i] : nullptr;
            out[i] = dst[i] ? dst[i] + field * dls[i] : nullptr;
            // Multiplying the stride makes the scaler step over the lines of the other field
            // without knowing about fields.
            is[i] = pic.linesize[i] * mul;
            os[i] = dls[i] * mul;
        }
        // The palette is not made of lines, so the field offset and the doubled stride must not
        // apply to it; both fields use the same 256 entries.
        if (pic.fmt == MX_PIX_FMT_PAL8) {
            in[1] = pic.data[1];
            is[1] = 1024;
        }
        // The pass gets its whole input in one call, so the scaler has to return all of its output
        // lines at once.
        EXPECT_EQ(pxs_scale(c, in, is, 0, sh, out, os), oh);
        pxs_free_context(c);
    };
    if (fields) {
        // The first field takes the odd line when a height is odd: 17 lines split into 9 and 8.
        // Both passes write into the same destination, where their lines interleave.
        scale((pic.h + 1) / 2, (dh + 1) / 2, 0, 2);
        scale(pic.h / 2, dh / 2, 1, 2);
    } else {
        scale(pic.h, dh, 0, 1);
    }
    // The visible bytes are copied out before the destination is freed.
    std::vector<uint8_t> bytes = plane_bytes(dst, dls, dw, dh, sfmt, nb_planes(sfmt));
    mx_freep(&dst[0]);
    return bytes;
}

class Scale : public ::testing::Test {
protected:
    void SetUp() override { mxfilter_register_all(); }
    // Frees whichever graph is current: the one the member initializer made, which tests that wire
    // filters by hand use directly, or the latest one that replaced it.
    void TearDown() override { mxfilter_graph_free(&graph); }

    // buffer (w x h fmt, sar 1/1) -> filters -> buffersink_old.
    int build(int w, int h, int fmt, const std::string &filters)
    {
        // build is called in loops, so the previous graph goes first.
        mxfilter_graph_free(&graph);
        graph = mxfilter_graph_alloc();
        const std::string desc = "buffer=video_size=" + std::to_string(w) + "x" + std::to_string(h) +
                                 ":pix_fmt=" + mx_get_pix_fmt_name(fmt) + ":time_base=1/25:pixel_aspect=1/1," +
                                 filters + ",buffersink_old";
        MxFilterInOut *in = nullptr, *out = nullptr;
        int ret = mxfilter_graph_parse2(graph, desc.c_str(), &in, &out);
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        if (ret >= 0)
            ret = mxfilter_graph_config(graph, nullptr);
        if (ret >= 0) {
            // The parser names filters after their type and position, and the buffer source is at
            // position 0.
            src = mxfilter_graph_get_filter(graph, "Parsed_buffer_0");
            sink = nullptr;
            // The sink's position depends on how many filters the caller passes in, so it is found
            // as the filter without outputs; the chain is linear and has just one.
            for (unsigned i = 0; i < graph->filter_count; i++)
                if (!graph->filters[i]->nb_outputs)
                    sink = graph->filters[i];
        }
        return ret;
    }
    const MxFilterLink *sink_link() const { return sink->inputs[0]; }
    // Queues pic (flags of mx_buffersrc_add_ref) and reads what comes out.
    int push_and_read(const Picture &pic, MxBufferRef **out, int flags = 0, int interlaced = 0)
    {
        // The reference belongs to this method and is released whether or not the source accepted
        // it.
        MxBufferRef *r = pic.ref(0, interlaced);
        int ret = mx_buffersrc_add_ref(src, r, flags);
        mxfilter_unref_buffer(r);
        // If the source refuses the picture, nothing is read and *out stays as it was. Otherwise
        // the result is that of the read, so an error raised further down the chain shows up here
        // too. The two can carry the same code, and the log tells them apart.
        return ret < 0 ? ret : mx_buffersink_read(sink, out);
    }

    MxFilterGraph *graph = mxfilter_graph_alloc();
    MxFilterContext *src = nullptr, *sink = nullptr;
};

TEST_F(Scale, SizeRules)
{
    // A size of -1 keeps the proportions, 320 * 720 / 1280 = 180, and 0 takes the input size. The
    // pixel aspect makes up for any distortion: 1280x720 to 200x100 gives (100 * 1280) / (200 *
    // 720) = 8/9. "oh*2:100" needs the height to be known before the width is settled.
    const struct {
        const char *args;
        int w, h, sar_num, sar_den;
    } cases[] = {
        {"320:-1", 320, 180, 1, 1},     {"-1:-1", 1280, 720, 1, 1},   {"iw/2:ih/2", 640, 360, 1, 1},
        {"0:100", 1280, 100, 5, 36},    {"-1:360", 640, 360, 1, 1},   {"oh*2:100", 200, 100, 8, 9},
        {"320:240", 320, 240, 4, 3},    {"a*90:90", 160, 90, 1, 1},   {"hsub*8:vsub*8", 16, 16, 16, 9},
        {"flags=bicubic:interl=1:64:36", 64, 36, 1, 1},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        ASSERT_EQ(build(1280, 720, MX_PIX_FMT_YUV420P, std::string("scale=") + c.args), 0) << c.args;
        EXPECT_EQ(sink_link()->w, c.w) << c.args;
        EXPECT_EQ(sink_link()->h, c.h) << c.args;
        // The ratios are compared by value, so a fraction that is not reduced would still match.
        EXPECT_EQ(mx_cmp_q(sink_link()->sample_aspect_ratio, MxRational{c.sar_num, c.sar_den}), 0) << c.args;
    }
    LogCapture capture;
    ASSERT_EQ(build(1280, 720, MX_PIX_FMT_YUV420P, "scale=320:-1:flags=neighbor"), 0);
    EXPECT_TRUE(capture.contains(MX_LOG_INFO, "w:1280 h:720 fmt:yuv420p sar:1/1 -> w:320 h:180 fmt:yuv420p "
                                              "sar:1/1 flags:0x10\n"));
}

TEST_F(Scale, BadArgumentsAndSizes)
{
    // The cases are refused at different stages. "ow:oh" can never settle, since each size refers
    // to itself; 0/0 is not a number and is reported with the same text; 1e300 fits no int, while
    // 2147483647 does and is refused all the same. "2:100" passes the size rules and fails as a
    // scaling dimension.
    const struct {
        const char *args, *message;
    } cases[] = {
        {"-2:100", "Size values less than -1 are not acceptable.\n"},
        {"iw*1000000:ih", "Rescaled value for width or height is too big.\n"},
        {"2147483647:1", "Rescaled value for width or height is too big.\n"},
        {"1e300:1", "Rescaled value for width or height is too big.\n"},
        {"ow:oh", "Error when evaluating the expression 'oh'.\nMaybe the expression for out_w:'ow' or for "
                  "out_h:'oh' is self-referencing.\n"},
        {"0/0:10", "Error when evaluating the expression '0/0'.\nMaybe the expression for out_w:'0/0' or for "
                   "out_h:'10' is self-referencing.\n"},
        {"iw*:10", "Error when evaluating the expression 'iw*'.\nMaybe the expression for out_w:'iw*' or for "
                   "out_h:'10' is self-referencing.\n"},
        {"2:100", "64x48 -> 2x100 is invalid scaling dimension\n"},
        {"100:100:flags=0", "Exactly one scaler algorithm must be chosen, got 0\n"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        EXPECT_LT(build(64, 48, MX_PIX_FMT_YUV420P, std::string("scale=") + c.args), 0) << c.args;
        EXPECT_TRUE(capture.contains(c.message)) << c.args;
    }
    LogCapture capture;
    // These two are refused while the filter is being created, before any link exists. They use
    // the graph left by the last build, and a failed creation must leave ctx null.
    MxFilterContext *ctx = nullptr;
    EXPECT_LT(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("scale"), "s", "10:10:flags=nosuchflag",
                                           nullptr, graph),
              0);
    EXPECT_EQ(ctx, nullptr);
    // 300 digits in a row make an argument string that must be refused with exactly EINVAL.
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("scale"), "s", std::string(300, '1').c_str(),
                                           nullptr, graph),
              MXERROR(EINVAL));
}

TEST_F(Scale, PicturesEqualPxsScale)
{
    // dfmt is what the format filter after scale asks for, and fields is true where interl=1 is
    // set. In the last case 46 lines split into two fields of 23 and the output into two of 15;
    // 4:2:2 keeps chroma at full height, so odd fields need no rounding there.
    const struct {
        int sw, sh, sfmt;
        const char *args;
        int dw, dh, dfmt, flags;
        bool fields;
    } cases[] = {
        {64, 48, MX_PIX_FMT_YUV420P, "32:24", 32, 24, MX_PIX_FMT_YUV420P, PXS_BILINEAR, false},
        {50, 30, MX_PIX_FMT_YUV420P, "80:40:flags=bicubic", 80, 40, MX_PIX_FMT_RGB24, PXS_BICUBIC, false},
        {40, 40, MX_PIX_FMT_RGB24, "iw:ih:flags=lanczos", 40, 40, MX_PIX_FMT_YUV444P, PXS_LANCZOS, false},
        {33, 17, MX_PIX_FMT_GRAY8, "48:-1:flags=area", 48, 25, MX_PIX_FMT_GRAY8, PXS_AREA, false}, // 24.7
        {32, 24, MX_PIX_FMT_PAL8, "24:16", 24, 16, MX_PIX_FMT_YUV420P, PXS_BILINEAR, false},
        {32, 24, MX_PIX_FMT_YUV420P, "16:16:flags=neighbor", 16, 16, MX_PIX_FMT_PAL8, PXS_POINT, false},
        {64, 48, MX_PIX_FMT_YUV420P, "32:24:interl=1", 32, 24, MX_PIX_FMT_YUV420P, PXS_BILINEAR, true},
        {64, 46, MX_PIX_FMT_YUV422P, "40:30:interl=1:flags=bicubic", 40, 30, MX_PIX_FMT_YUV422P, PXS_BICUBIC, true},
    };
    // Each case gets its own random picture, the same ones in each run of the test.
    uint32_t seed = 3;
    for (const auto &c : cases) {
        // The format filter leaves negotiation one output format, so scale itself has to do the
        // conversion.
        const std::string filters =
            std::string("scale=") + c.args + ",format=" + mx_get_pix_fmt_name(c.dfmt);
        SCOPED_TRACE(filters);
        LogCapture quiet;
        ASSERT_EQ(build(c.sw, c.sh, c.sfmt, filters), 0);
        Picture pic(c.sw, c.sh, c.sfmt, seed++);
        MxBufferRef *out = nullptr;
        ASSERT_EQ(push_and_read(pic, &out), 0);
        EXPECT_EQ(out->video->w, c.dw);
        EXPECT_EQ(out->video->h, c.dh);
        // The same mapping as in reference: a paletted result is compared by its index bytes.
        const int sfmt = c.dfmt == MX_PIX_FMT_PAL8 ? MX_PIX_FMT_BGR8 : c.dfmt;
        EXPECT_EQ(plane_bytes(out->data, out->linesize, c.dw, c.dh, sfmt, nb_planes(sfmt)),
                  reference(pic, c.dw, c.dh, c.dfmt, c.flags, c.fields));
        // For this format plane_bytes covered plane 0 only, so the palette is checked here, all
        // 1024 bytes of it.
        if (c.dfmt == MX_PIX_FMT_PAL8) {
            uint32_t pal[256];
            ASSERT_EQ(kv_set_systematic_pal(pal, MX_PIX_FMT_BGR8), 0);
            EXPECT_EQ(std::memcmp(out->data[1], pal, sizeof(pal)), 0);
        }
        mxfilter_unref_buffer(out);
    }
}

TEST_F(Scale, AutomaticFieldsFollowTheInterlacedMark)
{
    LogCapture quiet;
    ASSERT_EQ(build(64, 48, MX_PIX_FMT_YUV420P, "scale=48:36:interl=-1"), 0);
    Picture pic(64, 48, MX_PIX_FMT_YUV420P, 21);
    // The same pixels go through one graph three times and only the mark changes. Going there and
    // back shows that the choice is made anew for each picture and that nothing of the previous
    // mode is left behind.
    for (int interlaced : {1, 0, 1}) {
        MxBufferRef *out = nullptr;
        ASSERT_EQ(push_and_read(pic, &out, 0, interlaced), 0);
        EXPECT_EQ(plane_bytes(out->data, out->linesize, 48, 36, MX_PIX_FMT_YUV420P, 3),
                  reference(pic, 48, 36, MX_PIX_FMT_YUV420P, PXS_BILINEAR, interlaced != 0))
            << interlaced;
        mxfilter_unref_buffer(out);
    }
}

TEST_F(Scale, FieldsFromSlicesThatSplitChromaPairs)
{
    // Slices of 5 lines of 4:2:0: the fields are scaled in whole pairs of
    // chroma lines, the rest at the end of the picture.
    kvtest::SourceScript s; // 33x17 yuv420p
    s.pts = {1};
    // 17 lines arrive as 5, 5, 5 and 2. A pair of luma lines in both fields takes 4 picture lines,
    // so a slice of 5 leaves one line over that has to wait for the next slice.
    s.slice_lines = 5;
    kvtest::SinkLog log;
    // The sink accepts the source's own format alone, so the scaler changes the size and not the
    // format.
    log.formats = {MX_PIX_FMT_YUV420P};
    MxFilterContext *source = kvtest::create(graph, kvtest::vsrc_filter(), "src", &s);
    MxFilterContext *scale = kvtest::create(graph, *mxfilter_get_by_name("scale"), "scale", nullptr, "24:12:interl=1");
    MxFilterContext *rec = kvtest::create(graph, kvtest::vsink_filter(), "sink", &log);
    ASSERT_EQ(mxfilter_link(source, 0, scale, 0), 0);
    ASSERT_EQ(mxfilter_link(scale, 0, rec, 0), 0);
    LogCapture capture;
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), 0);
    ASSERT_EQ(log.frames.size(), 1u);
    const MxBufferRef *in = s.kept[0];
    // The random fill does not matter, since the copy below replaces the visible bytes with those
    // the source pushed. The copy is needed because reference takes a Picture.
    Picture pic(33, 17, MX_PIX_FMT_YUV420P, 0);
    mx_image_copy(pic.data, pic.linesize, const_cast<const uint8_t **>(in->data), in->linesize, MX_PIX_FMT_YUV420P,
                  33, 17);
    // The expected bytes come from fields scaled in one call each, so the slicing must leave no
    // trace in the output.
    EXPECT_EQ(log.frames[0].lines, reference(pic, 24, 12, MX_PIX_FMT_YUV420P, PXS_BILINEAR, true));
    // The capture started before the graph was configured, so an error logged during setup or
    // scaling fails the test even if the picture is right.
    for (const auto &l : capture.lines())
        EXPECT_NE(l.level, MX_LOG_ERROR) << l.text;
}

TEST_F(Scale, EqualSizesAndFormatsPassTheSamePicture)
{
    kvtest::SourceScript s;
    s.pts = {0, 1};
    kvtest::SinkLog log;
    log.formats = {MX_PIX_FMT_YUV420P};
    MxFilterContext *source = kvtest::create(graph, kvtest::vsrc_filter(), "src", &s);
    // iw:ih keeps the input size, and the sink takes the input format, so there is nothing left to
    // scale.
    MxFilterContext *scale = kvtest::create(graph, *mxfilter_get_by_name("scale"), "scale", nullptr, "iw:ih");
    MxFilterContext *rec = kvtest::create(graph, kvtest::vsink_filter(), "sink", &log);
    ASSERT_EQ(mxfilter_link(source, 0, scale, 0), 0);
    ASSERT_EQ(mxfilter_link(scale, 0, rec, 0), 0);
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), 0);
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), 0);
    // The script holds two timestamps, so the third request finds the end.
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), MXERROR_EOF);
    ASSERT_EQ(log.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // Equal bytes alone could also come from a copy; the same buffer pointer shows that the
        // picture itself was passed on.
        EXPECT_EQ(log.frames[i].buf, s.kept[i]->buf);
        EXPECT_EQ(log.frames[i].lines, kvtest::picture_bytes(s.kept[i], MX_PIX_FMT_YUV420P));
    }
}

// pxs_scale over the slices of 4 lines the test source pushes, top down or
// bottom up.
std::vector<uint8_t> sliced_reference(const Picture &pic, int dw, int dh, int dfmt, bool bottom_up)
{
    uint8_t *dst[4];
    int dls[4];
    EXPECT_GT(mx_image_alloc(dst, dls, dw, dh, dfmt, 32), 0);
    PXScaler *c = pxs_get_context(pic.w, pic.h, MxPixelFormat(pic.fmt), dw, dh, MxPixelFormat(dfmt), PXS_BILINEAR,
                                  nullptr, nullptr, nullptr);
    const int vsub = mx_pix_fmt_desc_get(pic.fmt)->log2_chroma_h;
    int lines = 0;
    for (int k = 0; k * 4 < pic.h; k++) {
        const int y = bottom_up ? std::max(0, pic.h - 4 * (k + 1)) : 4 * k;
        const int h = bottom_up ? pic.h - 4 * k - y : std::min(4, pic.h - y);
        const uint8_t *in[4];
        for (int i = 0; i < 4; i++)
            in[i] = pic.data[i] ? pic.data[i] + ((i == 1 || i == 2) ? y >> vsub : y) * pic.linesize[i] : nullptr;
        // One context takes the slices in turn and is told where each lies in the picture. The
        // destination is passed from its start each time. A call may return fewer lines than its
        // slice covers, so only the sum is compared with dh.
        lines += pxs_scale(c, in, pic.linesize, y, h, dst, dls);
    }
    EXPECT_EQ(lines, dh);
    pxs_free_context(c);
    std::vector<uint8_t> bytes = plane_bytes(dst, dls, dw, dh, dfmt, nb_planes(dfmt));
    mx_freep(&dst[0]);
    return bytes;
}

TEST_F(Scale, SlicesTopDownAndBottomUpEqualPxsScale)
{
    for (bool bottom_up : {false, true}) {
        // Both directions get a graph of their own, as the filters are created with pointers to
        // this round's script and log.
        mxfilter_graph_free(&graph);
        graph = mxfilter_graph_alloc();
        kvtest::SourceScript s; // 33x17 yuv420p, in slices of 4 lines
        s.pts = {7};
        // sliced_reference steps by 4 lines as well, so the two numbers have to change together.
        s.slice_lines = 4;
        s.bottom_up = bottom_up;
        kvtest::SinkLog log;
        log.formats = {MX_PIX_FMT_RGB24};
        MxFilterContext *source = kvtest::create(graph, kvtest::vsrc_filter(), "src", &s);
        MxFilterContext *scale = kvtest::create(graph, *mxfilter_get_by_name("scale"), "scale", nullptr, "40:30");
        MxFilterContext *rec = kvtest::create(graph, kvtest::vsink_filter(), "sink", &log);
        ASSERT_EQ(mxfilter_link(source, 0, scale, 0), 0);
        ASSERT_EQ(mxfilter_link(scale, 0, rec, 0), 0);
        LogCapture quiet;
        ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
        EXPECT_EQ(mxfilter_graph_request_oldest(graph), 0);
        ASSERT_EQ(log.frames.size(), 1u);
        // Scaling must carry the timestamp over to the new picture.
        EXPECT_EQ(log.frames[0].pts, 7);
        const MxBufferRef *in = s.kept[0];
        Picture pic(33, 17, MX_PIX_FMT_YUV420P, 0);
        mx_image_copy(pic.data, pic.linesize, const_cast<const uint8_t **>(in->data), in->linesize,
                      MX_PIX_FMT_YUV420P, 33, 17);
        EXPECT_EQ(log.frames[0].lines, sliced_reference(pic, 40, 30, MX_PIX_FMT_RGB24, bottom_up)) << bottom_up;
    }
}

TEST_F(Scale, InputChangesKeepTheOutputSize)
{
    ASSERT_EQ(build(640, 480, MX_PIX_FMT_YUV420P, "scale=320:240"), 0);
    // b differs from a in size, and c differs from b in format alone, so the steps below change
    // one property at a time before returning to a.
    Picture a(640, 480, MX_PIX_FMT_YUV420P, 1), b(800, 600, MX_PIX_FMT_YUV420P, 2), c(800, 600, MX_PIX_FMT_RGB24, 3);
    MxBufferRef *out = nullptr;
    {
        LogCapture capture;
        EXPECT_EQ(push_and_read(b, &out), MXERROR(EINVAL)); // the source refuses the change
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Changing frame properties on the fly is not supported.\n"));
    }
    // The flag switches off the source's own check, so the changes reach the scaler. Returning to
    // a at the end shows that the first input still works after the others.
    const struct {
        const Picture *pic;
    } steps[] = {{&a}, {&b}, {&c}, {&a}};
    for (const auto &st : steps) {
        LogCapture quiet;
        ASSERT_EQ(push_and_read(*st.pic, &out, MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT), 0);
        EXPECT_EQ(out->video->w, 320);
        EXPECT_EQ(out->video->h, 240);
        EXPECT_EQ(out->format, MX_PIX_FMT_YUV420P);
        // reference makes a new scaler for each picture, so an equal result means that nothing of
        // the previous input's setup was carried over.
        EXPECT_EQ(plane_bytes(out->data, out->linesize, 320, 240, MX_PIX_FMT_YUV420P, 3),
                  reference(*st.pic, 320, 240, MX_PIX_FMT_YUV420P, PXS_BILINEAR, false));
        mxfilter_unref_buffer(out);
    }
    EXPECT_EQ(sink_link()->w, 320);

    // A picture the scaler cannot take is dropped: the request reports it,
    // nothing of the wrong size goes on, and the next picture is scaled.
    Picture tiny(2, 2, MX_PIX_FMT_YUV420P, 4);
    {
        LogCapture capture;
        // With the check off the source accepts this picture, so the error comes from the read,
        // which is what the log line confirms.
        EXPECT_EQ(push_and_read(tiny, &out, MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT), MXERROR(EINVAL));
        // out still held the address of the picture released in the loop, so null here means that
        // the failed read cleared it.
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Cannot scale a 2x2 yuv420p picture; dropped\n"));
    }
    // b has a different size from both the dropped picture and the last one scaled, so the scaler
    // must set itself up again after the failure.
    ASSERT_EQ(push_and_read(b, &out, MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT), 0);
    EXPECT_EQ(out->video->w, 320);
    EXPECT_EQ(plane_bytes(out->data, out->linesize, 320, 240, MX_PIX_FMT_YUV420P, 3),
              reference(b, 320, 240, MX_PIX_FMT_YUV420P, PXS_BILINEAR, false));
    mxfilter_unref_buffer(out);
}

TEST_F(Scale, NegotiationInsertsTheScalerWithTheGraphsOptions)
{
    mxfilter_graph_free(&graph);
    graph = mxfilter_graph_alloc();
    // The options are set before the graph is configured, because that is when the scaler is
    // created; bicubic shows up in the log line below as flags:0x4.
    graph->scale_pxs_opts = mx_strdup("flags=bicubic");
    MxFilterInOut *in = nullptr, *out = nullptr;
    // The chain names no scaler: the source gives yuv420p and the format filter demands rgb24,
    // which forces negotiation to insert one.
    ASSERT_EQ(mxfilter_graph_parse2(graph,
                                    "buffer=video_size=50x30:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1,"
                                    "format=rgb24,buffersink_old",
                                    &in, &out),
              0);
    LogCapture capture;
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    const MxFilterContext *scaler = mxfilter_graph_get_filter(graph, "auto-inserted scaler 0");
    ASSERT_NE(scaler, nullptr);
    // The inserted filter must be the ordinary "scale", so the rules tested above hold for it as
    // well.
    EXPECT_EQ(scaler->filter, mxfilter_get_by_name("scale"));
    EXPECT_TRUE(capture.contains(MX_LOG_INFO, "w:50 h:30 fmt:yuv420p sar:1/1 -> w:50 h:30 fmt:rgb24 sar:1/1 "
                                              "flags:0x4\n"));
    // build was not used, so the two members that push_and_read needs are set by hand. The sink is
    // third in the description, hence the 2; the inserted scaler does not shift the names.
    src = mxfilter_graph_get_filter(graph, "Parsed_buffer_0");
    sink = mxfilter_graph_get_filter(graph, "Parsed_buffersink_old_2");
    Picture pic(50, 30, MX_PIX_FMT_YUV420P, 9);
    MxBufferRef *r = nullptr;
    ASSERT_EQ(push_and_read(pic, &r), 0);
    // rgb24 is packed into a single plane, so one plane is compared.
    EXPECT_EQ(plane_bytes(r->data, r->linesize, 50, 30, MX_PIX_FMT_RGB24, 1),
              reference(pic, 50, 30, MX_PIX_FMT_RGB24, PXS_BICUBIC, false));
    mxfilter_unref_buffer(r);
}

} // namespace
