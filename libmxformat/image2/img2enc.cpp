// Image sequence muxers: "image2" writes every packet to its own numbered
// file (out%03d.png), "image2pipe" writes the packets one after the other
// to its byte I/O. Raw planar pictures named *.y go to three plane files;
// JPEG 2000 codestreams get the JP2 boxes (ISO/IEC 15444-1 Annex I) when
// the stream carries them.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libmxformat/context.h"
#include "libmxformat/image2/img2_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace {

struct Img2MuxContext {
    const MxClass *mx_class;
    int64_t img_number; // number of the next file
    int is_pipe;
    int split_planes;
    char path[kv::img2::kMaxPattern + 1];
    int updatefirst; // options
    int start_number;
};
static_assert(std::is_standard_layout_v<Img2MuxContext> && std::is_trivially_copyable_v<Img2MuxContext>);

int img2_write_header(MxFormatContext *s)
{
    auto *img = static_cast<Img2MuxContext *>(s->priv_data);
    mx_strlcpy(img->path, s->filename, sizeof(img->path));
    img->is_pipe = !(s->oformat->flags & MXFMT_NOFILE);
    img->split_planes = kv::img2::is_split_planes(img->path);
    // image2pipe has no options: its numbers are never used.
    img->img_number = s->oformat->priv_class ? img->start_number : 1;
    return 0;
}

bool tag_at(const MxPacket *pkt, int offset, const char tag[4])
{
    return pkt->size >= offset + 4 && !std::memcmp(pkt->data + offset, tag, 4);
}

// The first 32 bits of a packet, big-endian, for messages; bytes beyond a
// short packet count as 0.
unsigned first_bits(const MxPacket *pkt)
{
    unsigned v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | (i < pkt->size ? pkt->data[i] : 0u);
    return v;
}

// What a JPEG 2000 file gets written before the packet: the signature and
// file-type boxes when the stream's extradata is a JP2 header box, else
// nothing. A packet that is neither a codestream nor a JP2 file is refused.
int check_j2k(MxFormatContext *s, const MxPacket *pkt, bool *with_boxes)
{
    const MxCodecContext *c = s->streams[pkt->stream_index]->codec;
    *with_boxes = c->extradata_size > 8 && !std::memcmp(c->extradata + 4, "jp2h", 4);
    bool ok;
    if (*with_boxes) {
        ok = pkt->size >= 8 && tag_at(pkt, 4, "jp2c");
    } else {
        static constexpr uint8_t kCodestream[4] = {0xFF, 0x4F, 0xFF, 0x51}; // SOC, SIZ
        ok = pkt->size >= 8 &&
             (!std::memcmp(pkt->data, kCodestream, 4) || c->extradata_size > 0 || tag_at(pkt, 4, "jP  "));
    }
    if (!ok) {
        mx_log(s, MX_LOG_ERROR, "malformed JPEG 2000 codestream %X\n", first_bits(pkt));
        return MXERROR_INVALIDDATA;
    }
    return 0;
}

void write_jp2_boxes(MxIOContext *pb, const MxCodecContext *c)
{
    mxio_wb32(pb, 12); // signature box
    mxio_write(pb, reinterpret_cast<const unsigned char *>("jP  "), 4);
    mxio_wb32(pb, 0x0D0A870A);
    mxio_wb32(pb, 20); // file type box: brand, minor version, compatibility list
    mxio_write(pb, reinterpret_cast<const unsigned char *>("ftypjp2 "), 8);
    mxio_wb32(pb, 0);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("jp2 "), 4);
    mxio_write(pb, c->extradata, c->extradata_size);
}

// The files of one picture, closed (and their errors collected) at the end.
struct OutputFiles {
    MxIOContext *pb[3] = {};
    bool owned = true;

    OutputFiles() = default;
    OutputFiles(const OutputFiles &) = delete;
    OutputFiles &operator=(const OutputFiles &) = delete;
    ~OutputFiles() { close(); }

    int close()
    {
        int err = 0;
        for (MxIOContext *&io : pb) {
            if (!io)
                continue;
            int ret = mxio_flush(io);
            if (owned) {
                const int closed = mxio_close(io);
                if (ret >= 0)
                    ret = closed;
            }
            if (ret < 0 && err >= 0)
                err = ret;
            io = nullptr;
        }
        return err;
    }
};

int img2_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *img = static_cast<Img2MuxContext *>(s->priv_data);
    const MxCodecContext *c = s->streams[pkt->stream_index]->codec;
    const bool split = !img->is_pipe && img->split_planes;

    // Everything is checked before a file is created, so that a refused
    // packet leaves nothing behind.
    int64_t luma = 0;
    if (split) {
        luma = static_cast<int64_t>(c->width) * c->height;
        if (luma <= 0 || pkt->size < luma || (pkt->size - luma) % 2) {
            mx_log(s, MX_LOG_ERROR, "Packet of %d bytes does not split into the planes of a %dx%d picture\n",
                   pkt->size, c->width, c->height);
            return MXERROR(EINVAL);
        }
    }
    bool with_boxes = false;
    if (!split && kv_guess_image2_codec(s->filename) == MX_CODEC_ID_J2K) {
        const int ret = check_j2k(s, pkt, &with_boxes);
        if (ret < 0)
            return ret;
    }

    OutputFiles out;
    if (img->is_pipe) {
        out.pb[0] = s->pb;
        out.owned = false;
    } else {
        char filename[1024];
        if (img->img_number > INT_MAX ||
            mx_get_frame_filename(filename, sizeof(filename), img->path, static_cast<int>(img->img_number)) < 0) {
            if (img->img_number > 1 && !img->updatefirst) {
                mx_log(s, MX_LOG_ERROR, "Could not get frame filename number %d from pattern '%s'\n",
                       static_cast<int>(img->img_number > INT_MAX ? INT_MAX : img->img_number), img->path);
                return MXERROR(EINVAL);
            }
            // A name without a number is the file itself.
            mx_strlcpy(filename, img->path, sizeof(filename));
        }
        const size_t last_char = std::strlen(filename) - (filename[0] ? 1 : 0);
        for (int i = 0; i < (split ? 3 : 1); i++) {
            if (mxio_open2(&out.pb[i], filename, MXIO_FLAG_WRITE, &s->interrupt_callback, nullptr) < 0) {
                mx_log(s, MX_LOG_ERROR, "Could not open file : %s\n", filename);
                return MXERROR(EIO);
            }
            filename[last_char] = static_cast<char>('U' + i);
        }
    }

    if (split) {
        const int chroma = static_cast<int>((pkt->size - luma) / 2);
        mxio_write(out.pb[0], pkt->data, static_cast<int>(luma));
        mxio_write(out.pb[1], pkt->data + luma, chroma);
        mxio_write(out.pb[2], pkt->data + luma + chroma, chroma);
    } else {
        if (with_boxes)
            write_jp2_boxes(out.pb[0], c);
        mxio_write(out.pb[0], pkt->data, pkt->size);
    }
    const int ret = out.close();
    if (ret < 0) {
        mx_log(s, MX_LOG_ERROR, "Could not write image %d\n", static_cast<int>(img->img_number));
        return ret;
    }
    img->img_number++;
    return 0;
}

constexpr MxOption kImg2MuxOptions[] = {
    {.name = "updatefirst",
     .help = "keep writing the same file when the name has no number",
     .offset = offsetof(Img2MuxContext, updatefirst),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0},
     .min = 0,
     .max = 1,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "start_number",
     .help = "first number in the sequence",
     .offset = offsetof(Img2MuxContext, start_number),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 1},
     .min = 1,
     .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {},
};

constexpr MxClass kImg2MuxClass = {
    .class_name = "image2 muxer",
    .item_name = mx_default_item_name,
    .options = kImg2MuxOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

} // namespace

extern constinit const MxOutputFormat kv_image2_muxer = {
    .name = "image2",
    .long_name = "image2 sequence",
    .mime_type = nullptr,
    .extensions = "bmp,dpx,jls,jpeg,jpg,ljpg,pam,pbm,pcx,pgm,pgmyuv,png,ppm,sgi,tga,tif,tiff,jp2,j2c,xwd,sun,ras,rs,im1,"
                  "im8,im24,sunras,xbm",
    .audio_codec = MX_CODEC_ID_NONE,
    .video_codec = MX_CODEC_ID_MJPEG,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_NOFILE | MXFMT_NOTIMESTAMPS | MXFMT_NODIMENSIONS,
    .priv_class = &kImg2MuxClass,
    .priv_data_size = sizeof(Img2MuxContext),
    .write_header = img2_write_header,
    .write_packet = img2_write_packet,
};

extern constinit const MxOutputFormat kv_image2pipe_muxer = {
    .name = "image2pipe",
    .long_name = "piped image2 sequence",
    .mime_type = nullptr,
    .extensions = nullptr,
    .audio_codec = MX_CODEC_ID_NONE,
    .video_codec = MX_CODEC_ID_MJPEG,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_NOTIMESTAMPS | MXFMT_NODIMENSIONS,
    .priv_data_size = sizeof(Img2MuxContext),
    .write_header = img2_write_header,
    .write_packet = img2_write_packet,
};
