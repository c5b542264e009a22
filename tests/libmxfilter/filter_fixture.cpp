#include "filter_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace kvtest {

// Stores the pointer without taking ownership. Refusing null at creation lets the later callbacks
// use opaque_of without a check of their own. A filter using this needs priv_size set to
// sizeof(Priv), as the write goes into that block.
int keep_opaque(MxFilterContext *ctx, const char *, void *opaque)
{
    static_cast<Priv *>(ctx->priv)->opaque = opaque;
    return opaque ? 0 : MXERROR(EINVAL);
}

// Limits the input only in the properties the log lists; an empty list sets nothing for that
// property.
int sink_formats(MxFilterContext *ctx, const SinkLog &log)
{
    // Takes the vector by value, so the log keeps its list without the -1. The temporary result
    // lives until the end of the full call, which keeps data() valid while the format list is
    // built.
    auto terminated = [](std::vector<int> v) {
        v.push_back(-1);
        return v;
    };
    if (!log.formats.empty())
        kv_set_common_formats(ctx, kv_make_format_list(terminated(log.formats).data()));
    if (!log.rates.empty())
        kv_set_common_samplerates(ctx, kv_make_format_list(terminated(log.rates).data()));
    if (!log.layouts.empty()) {
        std::vector<int64_t> l = log.layouts;
        l.push_back(-1);
        kv_set_common_channel_layouts(ctx, mxfilter_make_format64_list(l.data()));
    }
    return 0;
}

namespace {

// Offers lists with a single entry, so negotiation has no choice on the source's side: the link
// gets the script's format or needs a converter.
int source_query(MxFilterContext *ctx)
{
    const SourceScript *s = opaque_of<SourceScript>(ctx);
    const int fmts[] = {s->format, -1};
    kv_set_common_formats(ctx, kv_make_format_list(fmts));
    if (s->type == MXMEDIA_TYPE_AUDIO) {
        const int rates[] = {s->sample_rate, -1};
        const int64_t layouts[] = {static_cast<int64_t>(s->channel_layout), -1};
        kv_set_common_samplerates(ctx, kv_make_format_list(rates));
        kv_set_common_channel_layouts(ctx, mxfilter_make_format64_list(layouts));
    }
    return 0;
}

// With set_props off, the link is left untouched and the call still succeeds. Otherwise the time
// base is set for both media types, the rest by type.
int source_config(MxFilterLink *link)
{
    const SourceScript *s = opaque_of<SourceScript>(link->src);
    if (!s->set_props)
        return 0;
    link->time_base = s->time_base;
    if (s->type == MXMEDIA_TYPE_VIDEO) {
        link->w = s->w;
        link->h = s->h;
        link->frame_rate = MxRational{25, 1};
        link->sample_aspect_ratio = MxRational{4, 3};
    } else {
        link->sample_rate = s->sample_rate;
    }
    return 0;
}

// A picture whose every byte depends on its position and pts.
void fill_picture(MxBufferRef *ref, int format, int64_t pts)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(format);
    // Stops at the first missing plane, so packed and gray formats fill only what they have.
    for (int p = 0; p < 4 && ref->data[p]; p++) {
        const int bytes = mx_image_get_linesize(format, ref->video->w, p);
        const int sub = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
        // Negating around the shift rounds up. Five lines with sub = 1 give -((-5) >> 1) = 3
        // chroma lines, where 5 >> 1 would leave the third one unfilled.
        const int lines = -((-ref->video->h) >> sub);
        for (int y = 0; y < lines; y++)
            for (int x = 0; x < bytes; x++)
                ref->data[p][y * ref->linesize[p] + x] = static_cast<uint8_t>(x * 7 + y * 13 + p * 31 + pts);
    }
}

// Sends one frame per call. The size of kept doubles as the position in the script, so nothing may
// remove entries from it while the source is in use. Calls that end in EOF are counted in requests
// too.
int source_request(MxFilterLink *link)
{
    SourceScript *s = opaque_of<SourceScript>(link->src);
    s->requests++;
    // Runs before the position is read, so a hook that appends a pts affects this very request.
    if (s->on_request)
        s->on_request(link);
    const size_t idx = s->kept.size();
    if (idx >= s->pts.size())
        return MXERROR_EOF;
    if (s->type == MXMEDIA_TYPE_VIDEO) {
        // A zero pic_w or pic_h means the size of the link; another value makes a picture that
        // disagrees with its link.
        MxBufferRef *pic = kv_get_video_buffer(link, MX_PERM_WRITE, s->pic_w ? s->pic_w : link->w,
                                               s->pic_h ? s->pic_h : link->h);
        if (!pic)
            return MXERROR(ENOMEM);
        pic->pts = s->pts[idx];
        fill_picture(pic, link->format, pic->pts);
        // A second reference to the same buffer goes downstream with the script's permissions plus
        // read. The first stays in kept, so the buffer outlives its release by the sink and can be
        // compared later.
        MxBufferRef *out = mxfilter_ref_buffer(pic, s->perms | MX_PERM_READ);
        // Stored before sending: the position has already moved on if something downstream asks
        // for another frame during the calls below.
        s->kept.push_back(pic);
        kv_start_frame(link, out);
        // Slices cover the link's height, not pic_h. With h = 10 and slice_lines = 4, bottom-up
        // sends (6, 4), (2, 4), (0, 2) as start and height, and top-down sends (0, 4), (4, 4), (8,
        // 2). slice_lines must be positive or neither loop ends.
        if (s->bottom_up)
            for (int y = link->h; y > 0; y -= s->slice_lines)
                kv_draw_slice(link, std::max(0, y - s->slice_lines), std::min(s->slice_lines, y), -1);
        else
            for (int y = 0; y < link->h; y += s->slice_lines)
                kv_draw_slice(link, y, std::min(s->slice_lines, link->h - y), 1);
        kv_end_frame(link);
    } else {
        MxBufferRef *snd = kv_get_audio_buffer_link(link, MX_PERM_WRITE, s->nb_samples);
        if (!snd)
            return MXERROR(ENOMEM);
        snd->pts = s->pts[idx];
        snd->audio->sample_rate = static_cast<int>(link->sample_rate);
        // The first block is filled with 1, the second with 2 and so on, which tells blocks apart
        // and from zeroed memory. Only the first plane is filled.
        std::memset(snd->data[0], static_cast<int>(idx + 1), static_cast<size_t>(snd->linesize[0]));
        MxBufferRef *out = mxfilter_ref_buffer(snd, s->perms | MX_PERM_READ);
        s->kept.push_back(snd);
        kv_filter_samples(link, out);
    }
    return 0;
}

int sink_query(MxFilterContext *ctx)
{
    return sink_formats(ctx, *opaque_of<SinkLog>(ctx));
}

// One list for every converter in the process, in order of creation. Nothing here empties it, so a
// test that counts entries has to clear it through converter_inits() first.
std::vector<std::string> g_converter_inits;

// Records "name|args". Null arguments become "(null)", which keeps them distinct from an empty
// string.
int converter_init(MxFilterContext *ctx, const char *args, void *)
{
    g_converter_inits.push_back(std::string(ctx->name ? ctx->name : "") + "|" + (args ? args : "(null)"));
    return 0;
}

// Separate lists on the two sides, as a real converter has.
int converter_query(MxFilterContext *ctx)
{
    // The type of the input pad decides which lists are needed, so one callback serves both the
    // picture and the sound converter.
    const int type = ctx->input_pads[0].type;
    for (MxFilterLink *l : {ctx->inputs[0], ctx->outputs[0]}) {
        // On its input link the converter is the receiving end and fills the out_ lists; on its
        // output link it is the sending end and fills the in_ lists. Each pass builds new lists,
        // as one list shared by both links would tie their formats together and leave nothing to
        // convert.
        MxFilterFormats **fmts = l == ctx->inputs[0] ? &l->out_formats : &l->in_formats;
        if (kv_formats_ref(kv_all_formats(type), fmts) < 0)
            return MXERROR(ENOMEM);
        if (type == MXMEDIA_TYPE_AUDIO) {
            if (kv_formats_ref(kv_all_samplerates(), l == ctx->inputs[0] ? &l->out_samplerates : &l->in_samplerates) < 0 ||
                kv_channel_layouts_ref(kv_all_channel_layouts(),
                                       l == ctx->inputs[0] ? &l->out_channel_layouts : &l->in_channel_layouts) < 0)
                return MXERROR(ENOMEM);
        }
    }
    return 0;
}

int converter_config(MxFilterLink *link)
{
    const MxFilterLink *in = link->src->inputs[0];
    link->w = in->w;
    link->h = in->h;
    return 0;
}

// Does nothing on purpose: the picture stays in link->cur_buf, where sink_end and sink_command
// look for it.
void sink_start(MxFilterLink *, MxBufferRef *) {}

// Logs at the end of the picture, when all its slices have been delivered. The log stores buffer
// addresses, not references, so they serve for comparing identity; the pixels are copied by
// picture_bytes, which has to happen before the release below.
void sink_end(MxFilterLink *link)
{
    SinkLog *log = opaque_of<SinkLog>(link->dst);
    log->link = link;
    MxBufferRef *ref = link->cur_buf;
    // src_buf is null on some links, so the log notes either its buffer or null beside the one
    // that arrived.
    log->frames.push_back({ref->pts, ref->buf, link->src_buf ? link->src_buf->buf : nullptr,
                           picture_bytes(ref, link->format)});
    mxfilter_unref_bufferp(&link->cur_buf);
}

// The sink owns the reference it receives. After releasing it, cur_buf is cleared so that the link
// keeps no pointer to it. No sample bytes are logged, only the pts and the buffer.
void sink_samples(MxFilterLink *link, MxBufferRef *ref)
{
    SinkLog *log = opaque_of<SinkLog>(link->dst);
    log->link = link;
    log->frames.push_back({ref->pts, ref->buf, nullptr, {}});
    mxfilter_unref_buffer(ref);
    link->cur_buf = nullptr;
}

// Appends the pts of the picture now on the link, or -1 when there is none, which shows when the
// command arrived: "ping x@10" came during the picture with pts 10. arg must not be null, as it is
// joined to a string.
int sink_command(MxFilterContext *ctx, const char *cmd, const char *arg, char *, int, int)
{
    SinkLog *log = opaque_of<SinkLog>(ctx);
    const MxFilterLink *in = ctx->inputs[0];
    const int64_t pts = in && in->cur_buf ? in->cur_buf->pts : -1;
    log->commands.push_back(std::string(cmd) + " " + arg + "@" + std::to_string(pts));
    return 0;
}

// The empty last entry ends each pad array, since no length is stored beside it.
constexpr MxFilterPad kVideoSourceOut[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO, .request_frame = source_request, .config_props = source_config},
    {},
};
constexpr MxFilterPad kAudioSourceOut[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .request_frame = source_request, .config_props = source_config},
    {},
};
// Uses the library's null handlers, so the input pad hands pictures and buffer requests on instead
// of acting on them.
constexpr MxFilterPad kPassIn[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .start_frame = kv_null_start_frame,
     .get_video_buffer = kv_null_get_video_buffer,
     .end_frame = kv_null_end_frame},
    {},
};
constexpr MxFilterPad kVideoOut[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO},
    {},
};
constexpr MxFilterPad kVideoSinkIn[] = {
    {.name = "default", .type = MXMEDIA_TYPE_VIDEO, .start_frame = sink_start, .end_frame = sink_end},
    {},
};
// Demands write access as well as read. Together with a script whose perms lack write, it shows
// how the link meets the demand, as sink_end logs both cur_buf and src_buf.
constexpr MxFilterPad kWriteSinkIn[] = {
    {.name = "default",
     .type = MXMEDIA_TYPE_VIDEO,
     .min_perms = MX_PERM_READ | MX_PERM_WRITE,
     .start_frame = sink_start,
     .end_frame = sink_end},
    {},
};
constexpr MxFilterPad kAudioSinkIn[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .filter_samples = sink_samples},
    {},
};

constexpr MxFilterPad kScaleIn[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO}, {}};
constexpr MxFilterPad kScaleOut[] = {{.name = "default", .type = MXMEDIA_TYPE_VIDEO, .config_props = converter_config}, {}};
constexpr MxFilterPad kResampleIn[] = {{.name = "default", .type = MXMEDIA_TYPE_AUDIO}, {}};
constexpr MxFilterPad kResampleOut[] = {{.name = "default", .type = MXMEDIA_TYPE_AUDIO}, {}};

// Carries the plain name "scale", so a lookup by that name finds it once registered. It needs no
// priv_size because converter_init writes to the shared list instead of private data.
constexpr MxFilter kScale = {.name = "scale",
                             .init = converter_init,
                             .query_formats = converter_query,
                             .inputs = kScaleIn,
                             .outputs = kScaleOut,
                             .description = "Stands in for the scaler."};
constexpr MxFilter kResample = {.name = "aresample",
                                .init = converter_init,
                                .query_formats = converter_query,
                                .inputs = kResampleIn,
                                .outputs = kResampleOut,
                                .description = "Stands in for the resampler."};

constexpr MxFilter kVsrc = {.name = "kvt_vsrc",
                            .priv_size = sizeof(Priv),
                            .init = keep_opaque,
                            .query_formats = source_query,
                            .outputs = kVideoSourceOut,
                            .description = "Scripted test pictures."};
constexpr MxFilter kAsrc = {.name = "kvt_asrc",
                            .priv_size = sizeof(Priv),
                            .init = keep_opaque,
                            .query_formats = source_query,
                            .outputs = kAudioSourceOut,
                            .description = "Scripted test sound."};
constexpr MxFilter kPass = {.name = "kvt_pass", .inputs = kPassIn, .outputs = kVideoOut, .description = "Bare pass-through."};
constexpr MxFilter kVsink = {.name = "kvt_vsink",
                             .priv_size = sizeof(Priv),
                             .init = keep_opaque,
                             .query_formats = sink_query,
                             .inputs = kVideoSinkIn,
                             .description = "Records pictures.",
                             .process_command = sink_command};
constexpr MxFilter kAsink = {.name = "kvt_asink",
                             .priv_size = sizeof(Priv),
                             .init = keep_opaque,
                             .query_formats = sink_query,
                             .inputs = kAudioSinkIn,
                             .description = "Records sound.",
                             .process_command = sink_command};
// Has no query_formats callback, so format lists in the SinkLog have no effect on it, unlike with
// kvt_vsink.
constexpr MxFilter kWsink = {.name = "kvt_wsink",
                             .priv_size = sizeof(Priv),
                             .init = keep_opaque,
                             .inputs = kWriteSinkIn,
                             .description = "Records pictures it may write to."};

} // namespace

// Joins the visible bytes of all planes and skips the padding at the line ends, so pictures with
// different line sizes compare equal. A 4 x 4 yuv420p picture gives 16 + 4 + 4 = 24 bytes. A
// format without a descriptor gives an empty vector.
std::vector<uint8_t> picture_bytes(const MxBufferRef *ref, int format)
{
    std::vector<uint8_t> out;
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && ref->data[p] && d; p++) {
        const int bytes = mx_image_get_linesize(format, ref->video->w, p);
        const int sub = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
        const int lines = -((-ref->video->h) >> sub);
        // The test on bytes skips planes for which the line size came back as zero or an error.
        for (int y = 0; y < lines && bytes > 0; y++)
            out.insert(out.end(), ref->data[p] + y * ref->linesize[p], ref->data[p] + y * ref->linesize[p] + bytes);
    }
    return out;
}

const MxFilter &vsrc_filter() { return kVsrc; }
const MxFilter &asrc_filter() { return kAsrc; }
const MxFilter &pass_filter() { return kPass; }
const MxFilter &vsink_filter() { return kVsink; }
const MxFilter &asink_filter() { return kAsink; }
const MxFilter &wsink_filter() { return kWsink; }
const MxFilter &scale_stand_in() { return kScale; }
const MxFilter &aresample_stand_in() { return kResample; }
std::vector<std::string> &converter_inits() { return g_converter_inits; }

GainModel::GainModel()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array. If it fails,
    // m_dir stays empty, which run() and the destructor check for.
    char tmpl[] = "/tmp/kvt_gain_XXXXXX";
    if (mkdtemp(tmpl))
        m_dir = tmpl;
    EXPECT_FALSE(m_dir.empty()) << "cannot create a temporary directory";
}

// rmdir removes only an empty directory, so the files go first. Results of remove are ignored,
// because output files are absent when the model never ran.
GainModel::~GainModel()
{
    if (m_dir.empty())
        return;
    for (size_t k = 0; k < m_jobs.size(); k++)
        for (const char *kind : {"in", "out"})
            std::remove(path(kind, k).c_str());
    std::remove((m_dir + "/jobs").c_str());
    rmdir(m_dir.c_str());
}

std::string GainModel::path(const char *kind, size_t k) const
{
    return m_dir + "/" + kind + std::to_string(k);
}

// Writes the input at once and returns the job number, which out() and args() take later. The
// stream closes on return, so the file is complete before run() starts the script.
size_t GainModel::add(const std::string &args, const std::vector<uint8_t> &in)
{
    const size_t k = m_jobs.size();
    std::ofstream f(path("in", k), std::ios::binary);
    f.write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
    m_jobs.push_back(args);
    return k;
}

void GainModel::run() const
{
    ASSERT_FALSE(m_dir.empty());
    {
        // The inner scope closes the job list, and so flushes it, before the script opens it. Each
        // line holds the arguments, the input path and the output path, separated by spaces.
        std::ofstream jobs(m_dir + "/jobs");
        for (size_t k = 0; k < m_jobs.size(); k++)
            jobs << m_jobs[k] << " " << path("in", k) << " " << path("out", k) << "\n";
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + KV_GAIN_MODEL + " " + m_dir + "/jobs";
    const int status = std::system(cmd.c_str());
    ASSERT_EQ(status, 0) << "the numpy model failed (it needs /usr/bin/python3 with python3-numpy): " << cmd;
}

// A missing output file gives an empty vector, which shows up as a mismatch in the caller's
// comparison.
std::vector<uint8_t> GainModel::out(size_t k) const
{
    std::ifstream f(path("out", k), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// n counts samples over all channels together. Integer formats get random bytes and so cover their
// whole range; float formats get values from -2 up to 2, beyond the nominal range of -1 to 1. The
// same seed repeats the same samples.
std::vector<uint8_t> random_samples(int fmt, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    const int bps = mx_get_bytes_per_sample(fmt);
    // Planar and packed variants hold the same sample type, so mapping to the packed one halves
    // the cases below.
    const int packed = mx_get_packed_sample_fmt(fmt);
    std::vector<uint8_t> v(n * bps);
    std::uniform_real_distribution<double> real(-2.0, 2.0);
    for (size_t i = 0; i < n; i++) {
        uint8_t *p = v.data() + i * bps;
        if (packed == MX_SAMPLE_FMT_FLT) {
            const float f = static_cast<float>(real(rng));
            std::memcpy(p, &f, sizeof(f));
        } else if (packed == MX_SAMPLE_FMT_DBL) {
            const double d = real(rng);
            std::memcpy(p, &d, sizeof(d));
        } else {
            for (int b = 0; b < bps; b++)
                p[b] = static_cast<uint8_t>(rng());
        }
    }
    return v;
}

// Sends one block through the chain and reads one back. Planar data is laid end to end, one plane
// per channel, in both in and out; packed data is a single interleaved run. On failure it returns
// a negative code and leaves out unchanged.
int run_audio_chain(const std::string &filters, int fmt, uint64_t in_layout, const std::vector<uint8_t> &in,
                    int nb_samples, std::vector<uint8_t> *out)
{
    char layout[64];
    std::snprintf(layout, sizeof(layout), "0x%llx", static_cast<unsigned long long>(in_layout));
    const std::string desc = std::string("abuffer=sample_rate=8000:sample_fmt=") + mx_get_sample_fmt_name(fmt) +
                             ":channel_layout=" + layout + "," + filters + ",abuffersink_old";
    MxFilterGraph *graph = mxfilter_graph_alloc();
    MxFilterInOut *ins = nullptr, *outs = nullptr;
    int ret = mxfilter_graph_parse2(graph, desc.c_str(), &ins, &outs);
    // Both lists are released before ret is looked at, so a failed parse frees them too.
    mxfilter_inout_free(&ins);
    mxfilter_inout_free(&outs);
    if (ret >= 0)
        ret = mxfilter_graph_config(graph, nullptr);
    MxBufferRef *ref = nullptr;
    if (ret >= 0 && !(ref = kv_get_audio_buffer(MX_PERM_WRITE, nb_samples, fmt, in_layout)))
        ret = MXERROR(ENOMEM);
    if (ret >= 0) {
        const int nb_ch = mx_get_channel_layout_nb_channels(in_layout);
        const bool planar = mx_sample_fmt_is_planar(fmt);
        // For 250 stereo samples of two bytes, the packed form has one plane of 1000 bytes and the
        // planar form two of 500.
        const size_t plane = static_cast<size_t>(nb_samples) * mx_get_bytes_per_sample(fmt) * (planar ? 1 : nb_ch);
        EXPECT_EQ(in.size(), plane * (planar ? nb_ch : 1));
        // The EXPECT above does not stop the function, so the loop itself keeps the copy within
        // the input.
        for (int c = 0; c < (planar ? nb_ch : 1) && (c + 1) * plane <= in.size(); c++)
            std::memcpy(ref->extended_data[c], in.data() + c * plane, plane);
        ref->audio->sample_rate = 8000;
        ref->pts = 0;
        // The parser builds this name from the filter and its position, so abuffer must stay first
        // in the description.
        ret = mx_buffersrc_add_ref(mxfilter_graph_get_filter(graph, "Parsed_abuffer_0"), ref, 0);
        mxfilter_unref_buffer(ref);
    }
    MxFilterContext *sink = nullptr;
    // Finds the sink as the filter without outputs, because its position depends on how many
    // filters the tested chain holds.
    for (unsigned i = 0; i < graph->filter_count; i++)
        if (!graph->filters[i]->nb_outputs)
            sink = graph->filters[i];
    MxBufferRef *got = nullptr;
    if (ret >= 0 && sink)
        ret = mx_buffersink_read(sink, &got);
    if (ret >= 0 && got) {
        const int nb_ch = mx_get_channel_layout_nb_channels(got->audio->channel_layout);
        const bool planar = mx_sample_fmt_is_planar(got->format);
        const size_t plane =
            static_cast<size_t>(got->audio->nb_samples) * mx_get_bytes_per_sample(got->format) * (planar ? 1 : nb_ch);
        out->clear();
        for (int c = 0; c < (planar ? nb_ch : 1); c++)
            out->insert(out->end(), got->extended_data[c], got->extended_data[c] + plane);
    }
    mxfilter_unref_buffer(got);
    mxfilter_graph_free(&graph);
    return ret;
}

// Finding one name is taken to mean that all eight are present, which holds because they are
// registered together here.
void register_test_filters()
{
    // Tests may empty the registry; then the next one fills it again.
    if (mxfilter_get_by_name(kVsrc.name))
        return;
    for (const MxFilter *f : {&kVsrc, &kAsrc, &kPass, &kVsink, &kAsink, &kWsink, &kScale, &kResample})
        mxfilter_register(f);
}

// A failure is reported but does not end the test, as this function returns a value; the caller
// may then receive a null context.
MxFilterContext *create(MxFilterGraph *graph, const MxFilter &filter, const char *name, void *opaque, const char *args)
{
    MxFilterContext *ctx = nullptr;
    const int ret = mxfilter_graph_create_filter(&ctx, &filter, name, args, opaque, graph);
    EXPECT_EQ(ret, 0) << filter.name;
    return ctx;
}

// The script's type picks the source and, unless a sink is given, the matching sink. With
// configure off, the test can still change the graph and must configure it itself. script and log
// are kept by address.
Chain source_to_sink(MxFilterGraph *graph, SourceScript &script, SinkLog &log, const MxFilter *sink, bool configure)
{
    const bool video = script.type == MXMEDIA_TYPE_VIDEO;
    Chain c;
    c.src = create(graph, video ? kVsrc : kAsrc, "src", &script);
    c.sink = create(graph, sink ? *sink : video ? kVsink : kAsink, "sink", &log);
    EXPECT_EQ(mxfilter_link(c.src, 0, c.sink, 0), 0);
    if (configure) {
        EXPECT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    }
    return c;
}

} // namespace kvtest
