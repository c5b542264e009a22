// JPEG 2000 through openjpeg 2: the encoder and the decoder "libopenjpeg".
// Every picture is one codestream (raw or in a JP2 file); the samples move
// between the frame and openjpeg's integer components by the pixel format's
// component descriptors, so packed and planar, 8- and 16-bit formats share
// one copy routine each way.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <openjpeg.h>
}

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"

namespace {

namespace opt = kv::opt;
namespace wr = kv::wrapper;

// These three lists serve both directions: color_space_of() looks a format up in them, and
// choose_format() takes the first entry that fits. Among entries of the same layout the lower
// depth must therefore come first, or 8-bit pictures would be decoded into 16-bit frames.
constexpr int kRgbFormats[] = {MX_PIX_FMT_RGB24, MX_PIX_FMT_RGBA, MX_PIX_FMT_RGB48LE, MX_PIX_FMT_RGBA64LE};
constexpr int kGrayFormats[] = {MX_PIX_FMT_GRAY8, MX_PIX_FMT_GRAY8A, MX_PIX_FMT_GRAY16LE};
constexpr int kYuvFormats[] = {
    MX_PIX_FMT_YUV410P,     MX_PIX_FMT_YUV411P,     MX_PIX_FMT_YUVA420P,    MX_PIX_FMT_YUV420P,
    MX_PIX_FMT_YUV422P,     MX_PIX_FMT_YUVA422P,    MX_PIX_FMT_YUV440P,     MX_PIX_FMT_YUV444P,
    MX_PIX_FMT_YUVA444P,    MX_PIX_FMT_YUV420P9LE,  MX_PIX_FMT_YUV422P9LE,  MX_PIX_FMT_YUV444P9LE,
    MX_PIX_FMT_YUV420P10LE, MX_PIX_FMT_YUV422P10LE, MX_PIX_FMT_YUV444P10LE, MX_PIX_FMT_YUV420P16LE,
    MX_PIX_FMT_YUV422P16LE, MX_PIX_FMT_YUV444P16LE,
};

// The encoder's input formats, in the order it offers them.
constexpr int kEncoderFormats[] = {
    MX_PIX_FMT_RGB24,       MX_PIX_FMT_RGBA,        MX_PIX_FMT_RGB48LE,     MX_PIX_FMT_RGBA64LE,
    MX_PIX_FMT_GRAY8,       MX_PIX_FMT_GRAY8A,      MX_PIX_FMT_GRAY16LE,    MX_PIX_FMT_YUV420P,
    MX_PIX_FMT_YUV422P,     MX_PIX_FMT_YUVA420P,    MX_PIX_FMT_YUV440P,     MX_PIX_FMT_YUV444P,
    MX_PIX_FMT_YUVA422P,    MX_PIX_FMT_YUV411P,     MX_PIX_FMT_YUV410P,     MX_PIX_FMT_YUVA444P,
    MX_PIX_FMT_YUV420P9LE,  MX_PIX_FMT_YUV422P9LE,  MX_PIX_FMT_YUV444P9LE,  MX_PIX_FMT_YUV420P10LE,
    MX_PIX_FMT_YUV422P10LE, MX_PIX_FMT_YUV444P10LE, MX_PIX_FMT_YUV420P16LE, MX_PIX_FMT_YUV422P16LE,
    MX_PIX_FMT_YUV444P16LE, MX_PIX_FMT_NONE,
};

// Derives openjpeg's colour space from the list that holds the format. Unknown means that the
// encoder does not support the format, and both open() and encode() reject it on that ground.
OPJ_COLOR_SPACE color_space_of(int fmt)
{
    for (int f : kRgbFormats)
        if (f == fmt)
            return OPJ_CLRSPC_SRGB;
    for (int f : kGrayFormats)
        if (f == fmt)
            return OPJ_CLRSPC_GRAY;
    for (int f : kYuvFormats)
        if (f == fmt)
            return OPJ_CLRSPC_SYCC;
    return OPJ_CLRSPC_UNKNOWN;
}

int depth_of(const MxComponentDescriptor &c)
{
    return static_cast<int>(c.depth_minus1) + 1;
}

// Subsampling of component c of a format: components 1 and 2 carry chroma.
int log2_sub_w(const MxPixFmtDescriptor *d, int c)
{
    return c == 1 || c == 2 ? d->log2_chroma_w : 0;
}
int log2_sub_h(const MxPixFmtDescriptor *d, int c)
{
    return c == 1 || c == 2 ? d->log2_chroma_h : 0;
}

// Size of a component of a w×h picture; odd sizes keep their last chroma
// column and line.
int comp_size(int size, int log2_sub)
{
    // Rounds up: a width of 5 with log2_sub 1 gives (5 + 1) >> 1 = 3 chroma columns, while
    // log2_sub 0 leaves the size unchanged.
    return (size + (1 << log2_sub) - 1) >> log2_sub;
}

// The address of component c of pixel (x, y) of a frame, by its descriptor.
uint8_t *sample_at(uint8_t *const data[], const int linesize[], const MxComponentDescriptor &c, int x, int y)
{
    // The descriptor stores the byte step minus one and the byte offset plus one. With a step of 3
    // and an offset of 1, pixel x = 2 lies 2 * 3 + 1 = 7 bytes into its line. The casts do the
    // sums in pointer width, so large pictures do not overflow an int.
    return data[c.plane] + static_cast<ptrdiff_t>(y) * linesize[c.plane] +
           static_cast<ptrdiff_t>(x) * (c.step_minus1 + 1) + (c.offset_plus1 - 1);
}

// A callback for openjpeg, whose user pointer is the codec context. The messages may bring their
// own line ends, which are stripped because the log format adds one; passing the text as an
// argument keeps percent signs in it from being read as a format.
void opj_error(const char *msg, void *ctx)
{
    std::string text(msg);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    mx_log(ctx, MX_LOG_ERROR, "libopenjpeg: %s\n", text.c_str());
}

void opj_warning(const char *msg, void *ctx)
{
    std::string text(msg);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    mx_log(ctx, MX_LOG_WARNING, "libopenjpeg: %s\n", text.c_str());
}

// Discards messages. The decoder uses it for all three levels and logs its own errors; the encoder
// uses it for information only.
void opj_quiet(const char *, void *) {}

// A memory stream for openjpeg: reading from a packet or writing to a
// growing buffer.
struct MemoryStream {
    // Borrowed, not owned: the packet's bytes must outlive the stream. A null pointer also marks
    // the stream as an output, which mem_skip() and mem_seek() test.
    const uint8_t *in = nullptr;
    size_t in_size = 0;
    std::vector<uint8_t> out;
    // The one position shared by reading, writing, skipping and seeking.
    size_t pos = 0;
};

// Hands out what is left when less than n remains: with 100 bytes and pos at 90, a request for 20
// returns 10, and the next one returns -1.
OPJ_SIZE_T mem_read(void *buf, OPJ_SIZE_T n, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    // openjpeg takes -1, not 0, as the end of the stream.
    if (s->pos >= s->in_size)
        return static_cast<OPJ_SIZE_T>(-1);
    const size_t take = std::min(n, s->in_size - s->pos);
    std::memcpy(buf, s->in + s->pos, take);
    s->pos += take;
    return take;
}

OPJ_SIZE_T mem_write(void *buf, OPJ_SIZE_T n, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    // openjpeg is C code, so an exception must not travel through it; a failed allocation becomes
    // its write error instead.
    try {
        // Grows only when the write passes the present end. After a seek backwards existing bytes
        // are overwritten in place, which is how box lengths are filled in once they are known. A
        // gap left by a forward skip or seek is filled with zeros by resize().
        if (s->out.size() < s->pos + n)
            s->out.resize(s->pos + n);
    } catch (const std::bad_alloc &) {
        return static_cast<OPJ_SIZE_T>(-1);
    }
    std::memcpy(s->out.data() + s->pos, buf, n);
    s->pos += n;
    return n;
}

OPJ_OFF_T mem_skip(OPJ_OFF_T n, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    // An output has no end of its own. Half of SIZE_MAX serves as its limit, so that the position
    // stays within the signed offset type.
    const size_t limit = s->in ? s->in_size : SIZE_MAX / 2;
    if (n < 0) {
        const size_t back = std::min(static_cast<size_t>(-n), s->pos);
        s->pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    // The inner minimum keeps the unsigned subtraction from wrapping round if the position is
    // beyond the limit.
    const size_t fwd = std::min(static_cast<size_t>(n), limit - std::min(limit, s->pos));
    s->pos += fwd;
    return static_cast<OPJ_OFF_T>(fwd);
}

OPJ_BOOL mem_seek(OPJ_OFF_T n, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    // Seeking exactly to the end of an input is allowed. An output may be placed past its end,
    // since the next write makes up the difference.
    if (n < 0 || (s->in && static_cast<size_t>(n) > s->in_size))
        return OPJ_FALSE;
    s->pos = static_cast<size_t>(n);
    return OPJ_TRUE;
}

// Connects a MemoryStream to a new openjpeg stream and returns null if that cannot be created. The
// stream keeps a pointer to mem, so mem must be declared before the stream's owner and thus be
// destroyed after it, as both callers do.
opj_stream_t *make_stream(MemoryStream &mem, bool input)
{
    opj_stream_t *stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE);
    if (!stream)
        return nullptr;
    // The null argument is the release function: openjpeg must not free an object that lives on
    // the caller's stack.
    opj_stream_set_user_data(stream, &mem, nullptr);
    if (input) {
        opj_stream_set_read_function(stream, mem_read);
        // openjpeg uses the total length to judge how many bytes are left, so it has to be told
        // for an input.
        opj_stream_set_user_data_length(stream, mem.in_size);
    } else {
        opj_stream_set_write_function(stream, mem_write);
    }
    opj_stream_set_skip_function(stream, mem_skip);
    opj_stream_set_seek_function(stream, mem_seek);
    return stream;
}

// Owners of openjpeg's objects.
struct CodecOwner {
    // The owners are built in place and must not be copied: each copy would destroy the same
    // object. A null pointer is a valid empty state, which allows early returns after a failed
    // creation.
    opj_codec_t *p = nullptr;
    ~CodecOwner()
    {
        if (p)
            opj_destroy_codec(p);
    }
};
struct StreamOwner {
    opj_stream_t *p = nullptr;
    ~StreamOwner()
    {
        if (p)
            opj_stream_destroy(p);
    }
};
struct ImageOwner {
    opj_image_t *p = nullptr;
    ~ImageOwner()
    {
        if (p)
            opj_image_destroy(p);
    }
};

class J2kEncoder;

// The fields from format onwards are written by the option table through their offsets. open()
// copies them into m_params and m_format, so changes after the open have no effect.
struct J2kEncContext {
    const MxClass *mx_class;
    J2kEncoder *impl;
    int format;
    int profile;
    int cinema_mode;
    int prog_order;
    int numresolution;
    int numlayers;
    int disto_alloc;
    int fixed_alloc;
    int fixed_quality;
};

// Keeps just the parameters between pictures. open() settles and corrects them, and encode()
// builds a new image, codec and memory stream from them for each frame.
class J2kEncoder {
public:
    J2kEncoder() = default;
    J2kEncoder(const J2kEncoder &) = delete;
    J2kEncoder &operator=(const J2kEncoder &) = delete;

    int open(MxCodecContext *ctx, J2kEncContext &s);
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet);

private:
    opj_cparameters_t m_params{};
    OPJ_CODEC_FORMAT m_format = OPJ_CODEC_JP2;
    MxFrame m_out{}; // the context's coded_frame
};

int J2kEncoder::open(MxCodecContext *ctx, J2kEncContext &s)
{
    // Must come first, as it fills the whole structure; the assignments below then replace single
    // defaults.
    opj_set_default_encoder_parameters(&m_params);
    m_params.rsiz = static_cast<OPJ_UINT16>(s.profile);
    m_params.mode = ctx->global_quality != 0;
    m_params.cp_cinema = static_cast<OPJ_CINEMA_MODE>(s.cinema_mode);
    m_params.prog_order = static_cast<OPJ_PROG_ORDER>(s.prog_order);
    m_params.numresolution = s.numresolution;
    m_params.cp_disto_alloc = s.disto_alloc;
    m_params.cp_fixed_alloc = s.fixed_alloc;
    m_params.cp_fixed_quality = s.fixed_quality;
    m_params.tcp_numlayers = s.numlayers;
    // openjpeg reads this as a compression ratio: level 10 gives 20, which means 20:1. A negative
    // level counts as 0, which sets no limit on the rate.
    m_params.tcp_rates[0] = static_cast<float>(std::max(ctx->compression_level, 0) * 2);
    // Anything but 0 selects JP2.
    m_format = s.format == 0 ? OPJ_CODEC_J2K : OPJ_CODEC_JP2;

    // openjpeg 2 codecs serve one picture each: this one only proves that
    // the format can be made.
    CodecOwner probe{opj_create_compress(m_format)};
    if (!probe.p) {
        mx_log(ctx, MX_LOG_ERROR, "Error creating the compressor\n");
        return MXERROR(ENOMEM);
    }
    // The descriptor is used below without a null check, so formats outside the lists have to be
    // rejected before that.
    if (color_space_of(ctx->pix_fmt) == OPJ_CLRSPC_UNKNOWN) {
        mx_log(ctx, MX_LOG_ERROR, "The requested pixel format '%s' is not supported\n",
               mx_get_pix_fmt_name(ctx->pix_fmt) ? mx_get_pix_fmt_name(ctx->pix_fmt) : "none");
        return MXERROR(EINVAL);
    }
    // openjpeg 2 refuses more decomposition levels than the smallest
    // component has halvings (openjpeg 1 coded them regardless): small
    // pictures get the most levels they can have.
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(ctx->pix_fmt);
    // The smallest side of any component, chroma included, sets the limit. A 16x16 picture with
    // halved chroma gives 8.
    int smallest = std::min(ctx->width, ctx->height);
    for (int c = 0; c < d->nb_components; c++)
        smallest = std::min({smallest, comp_size(ctx->width, log2_sub_w(d, c)),
                             comp_size(ctx->height, log2_sub_h(d, c))});
    int levels = m_params.numresolution;
    // Continues the example with 6 levels asked for: 8 >> 5 and 8 >> 4 are 0, 8 >> 3 is 1, so 4
    // remain, which means three halvings. One level is kept even for a side of 1.
    while (levels > 1 && (smallest >> (levels - 1)) == 0)
        levels--;
    if (levels != m_params.numresolution) {
        mx_log(ctx, MX_LOG_VERBOSE, "numresolution %d is too high for a %dx%d picture, using %d\n",
               m_params.numresolution, ctx->width, ctx->height, levels);
        m_params.numresolution = levels;
    }
    wr::attach_coded_frame(ctx, &m_out);
    return 0;
}

// Widens the samples of one component to openjpeg's integers, line after line without padding. T
// must match the stored sample size. memcpy is used because a 16-bit sample in a byte buffer need
// not be aligned for a direct read.
template <typename T>
void copy_to_image(const MxFrame *frame, const MxComponentDescriptor &c, opj_image_comp_t &comp)
{
    for (OPJ_UINT32 y = 0; y < comp.h; y++)
        for (OPJ_UINT32 x = 0; x < comp.w; x++) {
            T v;
            std::memcpy(&v, sample_at(frame->data, frame->linesize, c, static_cast<int>(x), static_cast<int>(y)),
                        sizeof(T));
            comp.data[static_cast<size_t>(y) * comp.w + x] = static_cast<OPJ_INT32>(v);
        }
}

int J2kEncoder::encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(ctx->pix_fmt);
    const OPJ_COLOR_SPACE space = color_space_of(ctx->pix_fmt);
    // Tested again for each picture, since the context's format could have changed after open().
    if (!d || space == OPJ_CLRSPC_UNKNOWN) {
        mx_log(ctx, MX_LOG_ERROR, "The frame's pixel format '%s' is not supported\n",
               mx_get_pix_fmt_name(ctx->pix_fmt) ? mx_get_pix_fmt_name(ctx->pix_fmt) : "none");
        return MXERROR(EINVAL);
    }
    const int nb = d->nb_components;
    int nb_planes = 0;
    // The highest plane index plus one: packed RGB keeps its three components in plane 0 and needs
    // one plane, planar YUV needs three.
    for (int c = 0; c < nb; c++)
        nb_planes = std::max(nb_planes, static_cast<int>(d->comp[c].plane) + 1);
    // The frame's planes are not touched before this check has passed.
    if (int ret = wr::check_video_frame(ctx, frame, nb_planes); ret < 0)
        return ret;

    opj_image_cmptparm_t parms[4]{};
    // dx and dy are distances on the reference grid, not shifts: a log2 value of 1 becomes 2. A
    // 641x481 picture with chroma halved both ways gets components of 641x481, 321x241 and
    // 321x241.
    for (int c = 0; c < nb; c++) {
        parms[c].dx = 1u << log2_sub_w(d, c);
        parms[c].dy = 1u << log2_sub_h(d, c);
        parms[c].w = static_cast<OPJ_UINT32>(comp_size(ctx->width, log2_sub_w(d, c)));
        parms[c].h = static_cast<OPJ_UINT32>(comp_size(ctx->height, log2_sub_h(d, c)));
        parms[c].prec = static_cast<OPJ_UINT32>(depth_of(d->comp[c]));
        parms[c].sgnd = 0;
    }
    ImageOwner image{opj_image_create(static_cast<OPJ_UINT32>(nb), parms, space)};
    if (!image.p) {
        mx_log(ctx, MX_LOG_ERROR, "Error creating the mj2 image\n");
        return MXERROR(EINVAL);
    }
    image.p->x0 = 0;
    image.p->y0 = 0;
    // With openjpeg's default subsampling of 1 this equals the picture's width. The component
    // sizes above round up in the same way as openjpeg derives them from this area, and the two
    // have to agree.
    image.p->x1 = static_cast<OPJ_UINT32>(ctx->width - 1) * m_params.subsampling_dx + 1;
    image.p->y1 = static_cast<OPJ_UINT32>(ctx->height - 1) * m_params.subsampling_dy + 1;

    for (int c = 0; c < nb; c++) {
        const MxComponentDescriptor &cd = d->comp[c];
        const int bytes = depth_of(cd) > 8 ? 2 : 1;
        // In bytes: 100 pixels with a step of 6 need 600. The 64-bit product cannot overflow for
        // large widths.
        const long long need = static_cast<long long>(image.p->comps[c].w) * (cd.step_minus1 + 1);
        // A line shorter than that would let the copy read past its end, and a negative line size
        // fails the same comparison. The second test refuses 16-bit samples that lie less than two
        // bytes apart.
        if (frame->linesize[cd.plane] < need || (bytes == 2 && cd.step_minus1 + 1 < 2)) {
            mx_log(ctx, MX_LOG_ERROR, "Error: frame's linesize is too small for the image\n");
            mx_log(ctx, MX_LOG_ERROR, "Could not copy the frame data to the internal image buffer\n");
            return -1;
        }
        // Up to 8 bits a sample takes one byte, above that two, also for depths such as 9 and 10.
        if (bytes == 1)
            copy_to_image<uint8_t>(frame, cd, image.p->comps[c]);
        else
            copy_to_image<uint16_t>(frame, cd, image.p->comps[c]);
    }

    CodecOwner codec{opj_create_compress(m_format)};
    if (!codec.p) {
        mx_log(ctx, MX_LOG_ERROR, "Error creating the compressor\n");
        return MXERROR(ENOMEM);
    }
    // Set before the encoder is configured, so that complaints about the parameters reach the log
    // too.
    opj_set_error_handler(codec.p, opj_error, ctx);
    opj_set_warning_handler(codec.p, opj_warning, ctx);
    opj_set_info_handler(codec.p, opj_quiet, ctx);
    // opj_setup_encoder() may alter the structure it is given. A copy keeps m_params the same for
    // the next picture.
    opj_cparameters_t params = m_params;
    if (!opj_setup_encoder(codec.p, &params, image.p)) {
        mx_log(ctx, MX_LOG_ERROR, "Error during the opj encode\n");
        return -1;
    }
    MemoryStream mem;
    StreamOwner stream{make_stream(mem, false)};
    if (!stream.p) {
        mx_log(ctx, MX_LOG_ERROR, "Error creating the cio stream\n");
        return MXERROR(ENOMEM);
    }
    // The order is fixed by openjpeg, and a failed step skips the rest. The output is complete
    // only after opj_end_compress(), which writes out what is buffered and, for JP2, goes back to
    // fill in the codestream box.
    if (!opj_start_compress(codec.p, image.p, stream.p) || !opj_encode(codec.p, stream.p) ||
        !opj_end_compress(codec.p, stream.p)) {
        mx_log(ctx, MX_LOG_ERROR, "Error during the opj encode\n");
        return -1;
    }
    const wr::Unit unit(mem.out);
    if (int ret = wr::output_units(ctx, pkt, std::span(&unit, 1)); ret < 0)
        return ret;
    // Pictures are coded without reference to others, so each packet is a key frame, and
    // coded_frame says the same.
    pkt->flags |= MX_PKT_FLAG_KEY;
    m_out.key_frame = 1;
    m_out.pict_type = MX_PICTURE_TYPE_I;
    *got_packet = 1;
    return 0;
}

// The decoder keeps no library state between pictures; its private block is
// the picture it returned last, also its coded_frame.
struct J2kDecContext {
    MxFrame image;
};

// The context's coded_frame points into the private block, so both have the same lifetime.
int dec_init(MxCodecContext *ctx)
{
    auto *s = static_cast<J2kDecContext *>(ctx->priv_data);
    mxcodec_get_frame_defaults(&s->image);
    ctx->coded_frame = &s->image;
    return 0;
}

// A thread's context gets its own empty picture. Without this coded_frame could still point into
// the context it was copied from, and a buffer held there could be released twice.
int dec_init_copy(MxCodecContext *ctx)
{
    auto *s = static_cast<J2kDecContext *>(ctx->priv_data);
    mxcodec_get_frame_defaults(&s->image);
    ctx->coded_frame = &s->image;
    return 0;
}

// Each picture stands alone: the frame threads hand over nothing, but the
// hook makes them wait for kv_thread_finish_setup(), which comes once the
// context fields of the picture are set.
int dec_update_thread_context(MxCodecContext *, const MxCodecContext *)
{
    return 0;
}

int dec_close(MxCodecContext *ctx)
{
    auto *s = static_cast<J2kDecContext *>(ctx->priv_data);
    // A set data[0] is the sign that a buffer is still held; dec_decode() uses the same test.
    if (s->image.data[0])
        kv_thread_release_buffer(ctx, &s->image);
    return 0;
}

// Whether fmt can hold the image's components exactly.
bool format_matches(int fmt, const opj_image_t *image)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    if (!d || d->nb_components != image->numcomps)
        return false;
    // The format may have more bits than a component, and dec_decode() shifts the samples up, but
    // never fewer. The subsampling has to be equal for each component: 4:2:0 needs steps of 1 for
    // luma and 2 for both chroma components.
    for (int c = 0; c < d->nb_components; c++) {
        const opj_image_comp_t &comp = image->comps[c];
        if (depth_of(d->comp[c]) < static_cast<int>(comp.prec))
            return false;
        if (comp.dx != (1u << log2_sub_w(d, c)) || comp.dy != (1u << log2_sub_h(d, c)))
            return false;
    }
    return true;
}

int choose_format(const MxCodecContext *ctx, const opj_image_t *image)
{
    // The present format is kept as long as it fits, which avoids a change between pictures. A
    // context set to 16-bit RGB therefore stays so when a matching 8-bit picture follows.
    if (ctx->pix_fmt != MX_PIX_FMT_NONE && format_matches(ctx->pix_fmt, image))
        return ctx->pix_fmt;
    std::vector<int> candidates;
    auto add = [&](std::span<const int> list) { candidates.insert(candidates.end(), list.begin(), list.end()); };
    switch (image->color_space) {
    case OPJ_CLRSPC_SRGB: add(kRgbFormats); break;
    case OPJ_CLRSPC_GRAY: add(kGrayFormats); break;
    case OPJ_CLRSPC_SYCC: add(kYuvFormats); break;
    // With no usable colour space the order of the lists decides: three components without
    // subsampling match RGB before they could match YUV 4:4:4.
    default:
        add(kRgbFormats);
        add(kGrayFormats);
        add(kYuvFormats);
        break;
    }
    for (int fmt : candidates)
        if (format_matches(fmt, image))
            return fmt;
    // The caller must treat this as a picture it cannot decode.
    return MX_PIX_FMT_NONE;
}

// Writes one decoded component into the frame, moving each sample up by shift bits. With 12 bits
// in a 16-bit format the shift is 4, and the top value 4095 becomes 65520.
template <typename T>
void copy_from_image(MxFrame *frame, const MxComponentDescriptor &c, const opj_image_comp_t &comp, int w, int h,
                     int shift)
{
    // The copy stays within both the plane and the component. If the component is the smaller one,
    // the rest of the plane is left as it was.
    const int cw = std::min(w, static_cast<int>(comp.w)), ch = std::min(h, static_cast<int>(comp.h));
    const T max = static_cast<T>((1u << depth_of(c)) - 1);
    for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
            const OPJ_INT32 raw = comp.data[static_cast<size_t>(y) * comp.w + static_cast<size_t>(x)];
            // Negative values are raised to 0 before the conversion to unsigned, which would
            // otherwise make them very large and have them cut to the maximum.
            const unsigned v = static_cast<unsigned>(std::max(raw, 0)) << shift;
            // The limit is the format's depth, not the width of T: a 10-bit format stops at 1023
            // although it is stored in 16 bits.
            const T out = static_cast<T>(std::min<unsigned>(v, max));
            std::memcpy(sample_at(frame->data, frame->linesize, c, x, y), &out, sizeof(T));
        }
}

/**
 * The enumerated colour space of a JP2 file's colour specification box
 * (ISO/IEC 15444-1 I.5.3.3: "colr" in the "jp2h" super box, method 1), as
 * openjpeg names it; unknown when there is none. openjpeg 2 gives it only
 * after the whole picture is decoded, too late to choose the format before
 * the frame threads hand over.
 */
OPJ_COLOR_SPACE jp2_color_space(std::span<const uint8_t> file)
{
    // Returns 64 bits so that the upper half of an extended box length can be shifted by 32
    // without losing bits.
    auto be32 = [](const uint8_t *p) {
        return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    };
    // The boxes of data[begin, end): calls f(type, content) for each.
    auto boxes = [&](std::span<const uint8_t> data, auto &&f) {
        // A box starts with a 4-byte length, which counts the header, and a 4-byte type. The walk
        // ends at the first box that does not fit, or when f returns true.
        size_t pos = 0;
        while (pos + 8 <= data.size()) {
            uint64_t len = be32(data.data() + pos);
            size_t header = 8;
            // Length 1 announces a 64-bit length after the type, which makes the header 16 bytes
            // long; length 0 means that the box runs to the end of the data.
            if (len == 1) {
                if (pos + 16 > data.size())
                    return;
                len = (be32(data.data() + pos + 8) << 32) | be32(data.data() + pos + 12);
                header = 16;
            } else if (len == 0) {
                len = data.size() - pos;
            }
            // Requiring at least the header size keeps the content length from going negative and
            // makes each round advance, so that a bad length cannot loop forever. The upper bound
            // keeps the content inside the data.
            if (len < header || len > data.size() - pos)
                return;
            if (f(data.data() + pos + 4, data.subspan(pos + header, static_cast<size_t>(len) - header)))
                return;
            pos += static_cast<size_t>(len);
        }
    };
    OPJ_COLOR_SPACE space = OPJ_CLRSPC_UNKNOWN;
    // Descends into the first header super box and stops there, whether or not a colour box was
    // found in it.
    boxes(file, [&](const uint8_t *type, std::span<const uint8_t> content) {
        if (std::memcmp(type, "jp2h", 4) != 0)
            return false;
        boxes(content, [&](const uint8_t *t, std::span<const uint8_t> c) {
            // The content begins with method, precedence and approximation, one byte each, so the
            // 4-byte enumerated value is at offset 3 and at least 7 bytes are needed. Boxes with
            // another method, such as an embedded profile, are passed over.
            if (std::memcmp(t, "colr", 4) != 0 || c.size() < 7 || c[0] != 1)
                return false;
            switch (be32(c.data() + 3)) {
            case 16: space = OPJ_CLRSPC_SRGB; break;
            case 17: space = OPJ_CLRSPC_GRAY; break;
            case 18: space = OPJ_CLRSPC_SYCC; break;
            default: break;
            }
            // The first box of method 1 decides, even if its value is none of those above and the
            // space stays unknown.
            return true;
        });
        return true;
    });
    return space;
}

// The 12-byte JPEG 2000 signature box (ISO/IEC 15444-1 annex I.5.1).
constexpr uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// Works in two halves around kv_thread_finish_setup(). The first reads the header and sets the
// size, the format and the buffer, all that touches shared context fields; the second does the
// slow decoding and copies the components into the frame.
int dec_decode(MxCodecContext *ctx, void *out, int *got_output, MxPacket *pkt)
{
    auto *s = static_cast<J2kDecContext *>(ctx->priv_data);
    const uint8_t *buf = pkt->data;
    int size = pkt->size;
    *got_output = 0;

    // A codestream starts with its SOC and SIZ markers: nothing shorter than
    // the signature box can be a picture.
    if (!buf || size < static_cast<int>(sizeof(kJp2Signature))) {
        mx_log(ctx, MX_LOG_ERROR, "Packet of %d bytes is too short for a JPEG 2000 picture\n", size);
        return MXERROR_INVALIDDATA;
    }
    // Three forms are accepted: a JP2 file, known by its signature, a bare codestream box, whose
    // 8-byte header is skipped, and otherwise a raw codestream. The length check above covers both
    // comparisons and leaves at least 4 bytes after the skip.
    OPJ_CODEC_FORMAT format = OPJ_CODEC_J2K;
    if (std::memcmp(buf, kJp2Signature, sizeof(kJp2Signature)) == 0) {
        format = OPJ_CODEC_JP2;
    } else if (std::memcmp(buf + 4, "jp2c", 4) == 0) {
        buf += 8;
        size -= 8;
    }

    CodecOwner codec{opj_create_decompress(format)};
    if (!codec.p) {
        mx_log(ctx, MX_LOG_ERROR, "Error initializing decoder.\n");
        return -1;
    }
    opj_set_error_handler(codec.p, opj_quiet, ctx);
    opj_set_warning_handler(codec.p, opj_quiet, ctx);
    opj_set_info_handler(codec.p, opj_quiet, ctx);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(codec.p, &params)) {
        mx_log(ctx, MX_LOG_ERROR, "Error initializing decoder.\n");
        return -1;
    }
    // Declared before the stream that points to it, and so destroyed after it.
    MemoryStream mem;
    mem.in = buf;
    mem.in_size = static_cast<size_t>(size);
    StreamOwner stream{make_stream(mem, true)};
    if (!stream.p) {
        mx_log(ctx, MX_LOG_ERROR, "Codestream could not be opened for reading.\n");
        return -1;
    }
    ImageOwner image;
    // Yields the size and the layout of the components without decoding samples, which is enough
    // to choose a format and get a buffer.
    if (!opj_read_header(stream.p, codec.p, &image.p) || !image.p) {
        mx_log(ctx, MX_LOG_ERROR, "Error decoding codestream.\n");
        return -1;
    }
    // The picture is the area between two corners of the reference grid: x0 = 100 and x1 = 740
    // make it 640 wide. The corners are unsigned, so the difference is taken in 64 bits, where a
    // reversed pair shows up as negative.
    const long long width = static_cast<long long>(image.p->x1) - image.p->x0;
    const long long height = static_cast<long long>(image.p->y1) - image.p->y0;
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX ||
        mx_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, ctx) < 0) {
        mx_log(ctx, MX_LOG_ERROR, "%dx%d dimension invalid.\n", static_cast<int>(width), static_cast<int>(height));
        return -1;
    }
    ctx->width = ctx->coded_width = static_cast<int>(width);
    ctx->height = ctx->coded_height = static_cast<int>(height);

    // Covers openjpeg's unknown and unspecified values. A raw codestream has no boxes to search,
    // so its space stays open and choose_format() tries all lists.
    if (format == OPJ_CODEC_JP2 && image.p->color_space <= OPJ_CLRSPC_UNSPECIFIED)
        image.p->color_space = jp2_color_space(std::span<const uint8_t>(buf, static_cast<size_t>(size)));
    const int fmt = choose_format(ctx, image.p);
    if (fmt == MX_PIX_FMT_NONE) {
        mx_log(ctx, MX_LOG_ERROR, "Unable to determine pixel format\n");
        return -1;
    }
    ctx->pix_fmt = fmt;
    // The largest precision coded in the picture, which can be less than the format's depth:
    // 12-bit samples in a 16-bit format report 12.
    int max_prec = 0;
    for (OPJ_UINT32 c = 0; c < image.p->numcomps; c++)
        max_prec = std::max(max_prec, static_cast<int>(image.p->comps[c].prec));
    ctx->bits_per_raw_sample = max_prec;

    // The picture returned by the previous call loses its buffer here, before the frame is reset
    // and its pointers are gone.
    if (s->image.data[0])
        kv_thread_release_buffer(ctx, &s->image);
    mxcodec_get_frame_defaults(&s->image);
    // Needs the size and the format set above. After any later failure the buffer stays in
    // s->image, and the next call or dec_close() releases it.
    if (kv_thread_get_buffer(ctx, &s->image) < 0) {
        mx_log(ctx, MX_LOG_ERROR, "kv_thread_get_buffer() failed\n");
        return -1;
    }
    // The next frame thread may start: this one changes the context no more.
    kv_thread_finish_setup(ctx);

    if (!opj_decode(codec.p, stream.p, image.p) || !opj_end_decompress(codec.p, stream.p)) {
        mx_log(ctx, MX_LOG_ERROR, "Error decoding codestream.\n");
        return -1;
    }
    // A palette expands the components while decoding: the picture must
    // still fit the format chosen from the header.
    if (!format_matches(fmt, image.p)) {
        mx_log(ctx, MX_LOG_ERROR, "Unable to determine pixel format\n");
        return -1;
    }

    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
    for (int c = 0; c < d->nb_components; c++) {
        const MxComponentDescriptor &cd = d->comp[c];
        const opj_image_comp_t &comp = image.p->comps[c];
        // A component can come out of the decoder without samples, and the copy would then read
        // through a null pointer.
        if (!comp.data) {
            mx_log(ctx, MX_LOG_ERROR, "Error decoding codestream.\n");
            return -1;
        }
        // Derived from the picture size, so the copy is bounded by the frame's planes even if a
        // component claims to be larger.
        const int w = comp_size(ctx->width, log2_sub_w(d, c)), h = comp_size(ctx->height, log2_sub_h(d, c));
        if (depth_of(cd) > 8)
            copy_from_image<uint16_t>(&s->image, cd, comp, w, h, depth_of(cd) - static_cast<int>(comp.prec));
        else
            copy_from_image<uint8_t>(&s->image, cd, comp, w, h, 0);
    }
    s->image.key_frame = 1;
    s->image.pict_type = MX_PICTURE_TYPE_I;
    *static_cast<MxFrame *>(out) = s->image;
    *got_output = 1;
    // The packet's own size, not the local one, which is 8 less when a box header was skipped.
    return pkt->size;
}

using EncThunks = wr::Thunks<J2kEncContext, J2kEncoder>;

constexpr int E = MX_OPT_FLAG_ENCODING_PARAM;
constexpr int V = MX_OPT_FLAG_VIDEO_PARAM;

#define OFF(field) static_cast<int>(offsetof(J2kEncContext, field))

// The last argument ties named constants to the option they belong to. The default of 6
// resolutions is an upper wish that open() lowers for small pictures. The empty entry ends the
// list.
const MxOption kOptions[] = {
    opt::integer("format", "Codec Format", OFF(format), OPJ_CODEC_JP2, OPJ_CODEC_J2K, OPJ_CODEC_JP2, E | V,
                 "format"),
    opt::constant("j2k", nullptr, OPJ_CODEC_J2K, E | V, "format"),
    opt::constant("jp2", nullptr, OPJ_CODEC_JP2, E | V, "format"),
    opt::integer("profile", nullptr, OFF(profile), 0, 0, 4, E | V, "profile"),
    opt::constant("jpeg2000", nullptr, 0, E | V, "profile"),
    opt::constant("cinema2k", nullptr, OPJ_PROFILE_CINEMA_2K, E | V, "profile"),
    opt::constant("cinema4k", nullptr, OPJ_PROFILE_CINEMA_4K, E | V, "profile"),
    opt::integer("cinema_mode", "Digital Cinema", OFF(cinema_mode), OPJ_OFF, OPJ_OFF, OPJ_CINEMA4K_24, E | V,
                 "cinema_mode"),
    opt::constant("off", nullptr, OPJ_OFF, E | V, "cinema_mode"),
    opt::constant("2k_24", nullptr, OPJ_CINEMA2K_24, E | V, "cinema_mode"),
    opt::constant("2k_48", nullptr, OPJ_CINEMA2K_48, E | V, "cinema_mode"),
    opt::constant("4k_24", nullptr, OPJ_CINEMA4K_24, E | V, "cinema_mode"),
    opt::integer("prog_order", "Progression Order", OFF(prog_order), OPJ_LRCP, OPJ_LRCP, OPJ_CPRL, E | V,
                 "prog_order"),
    opt::constant("lrcp", nullptr, OPJ_LRCP, E | V, "prog_order"),
    opt::constant("rlcp", nullptr, OPJ_RLCP, E | V, "prog_order"),
    opt::constant("rpcl", nullptr, OPJ_RPCL, E | V, "prog_order"),
    opt::constant("pcrl", nullptr, OPJ_PCRL, E | V, "prog_order"),
    opt::constant("cprl", nullptr, OPJ_CPRL, E | V, "prog_order"),
    opt::integer("numresolution", nullptr, OFF(numresolution), 6, 1, 10, E | V),
    opt::integer("numlayers", nullptr, OFF(numlayers), 1, 1, 10, E | V),
    opt::integer("disto_alloc", nullptr, OFF(disto_alloc), 1, 0, 1, E | V),
    opt::integer("fixed_alloc", nullptr, OFF(fixed_alloc), 0, 0, 1, E | V),
    opt::integer("fixed_quality", nullptr, OFF(fixed_quality), 0, 0, 1, E | V),
    {},
};

#undef OFF

constinit const MxClass kEncoderClass = {
    .class_name = "libopenjpeg",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

} // namespace

// Declares no delay capability, because encode() turns each frame into a packet at once.
constinit MxCodec kv_libopenjpeg_encoder = {
    .name = "libopenjpeg",
    .long_name = "OpenJPEG JPEG 2000",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_J2K,
    .pix_fmts = kEncoderFormats,
    .priv_class = &kEncoderClass,
    .priv_data_size = sizeof(J2kEncContext),
    .init = EncThunks::init,
    .encode2 = EncThunks::encode,
    .close = EncThunks::close,
};

// The decoder registers its functions directly instead of through wr::Thunks: its private block is
// the picture itself and holds no codec object. Frame threading relies on the two thread hooks
// together with the early kv_thread_finish_setup() in dec_decode().
constinit MxCodec kv_libopenjpeg_decoder = {
    .name = "libopenjpeg",
    .long_name = "OpenJPEG JPEG 2000",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_J2K,
    .capabilities = MX_CODEC_CAP_DR1 | MX_CODEC_CAP_FRAME_THREADS,
    .priv_data_size = sizeof(J2kDecContext),
    .init_thread_copy = dec_init_copy,
    .update_thread_context = dec_update_thread_context,
    .init = dec_init,
    .decode = dec_decode,
    .close = dec_close,
};
