// Image sequence demuxers: "image2" reads one picture per numbered file
// (img%03d.png), "image2pipe" reads concatenated pictures from its byte I/O
// and leaves the cutting to the codec's parser.

#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libmxformat/context.h"
#include "libmxformat/image2/img2_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"
#include "libmxutil/parseutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/version.h"

namespace {

// Turns pictures into packets of a single stream, taking one whole file at a time or raw chunks of
// a pipe. img2_read_header has to run first: it derives the mode from the format's flags, finds
// the range of files and sets up the codec and time base. img2_read_packet then branches on
// is_pipe, and both readers advance img_number and img_count after a successful read. A picture
// size that no option gave is looked for in the data once packets arrive.
struct Img2DemuxContext {
    const MxClass *mx_class;
    int img_first;
    // Inclusive; set together with img_first by find_image_range, for numbered files and not for a
    // pipe.
    int img_last;
    int img_number; // next image to read
    int img_count;  // images read
    int is_pipe;
    // Assigned in the branch of img2_read_header that guesses the codec from the name, not when
    // the caller forces a codec.
    int split_planes; // frame.y, frame.U, frame.V
    char path[kv::img2::kMaxPattern + 1];
    char *pixel_format; // options
    char *video_size;
    char *framerate;
    int loop;
};
// The option table uses offsetof, which calls for standard layout, and the context is reached by
// casting priv_data, a block of priv_data_size bytes, without a constructor being run here.
static_assert(std::is_standard_layout_v<Img2DemuxContext> && std::is_trivially_copyable_v<Img2DemuxContext>);

// Bytes a pipe packet holds; the parser cuts the pictures out of them.
constexpr int kPipePacketSize = 4096;

struct RawSize {
    int width, height;
};

// Picture sizes tried, in order, for a raw frame of unknown size: the first
// whose width x height is the size of the (luma) file wins.
constexpr RawSize kRawSizes[] = {
    {640, 480}, {720, 480}, {720, 576}, {352, 288}, {352, 240}, {160, 128}, {512, 384}, {640, 352}, {640, 240},
};

bool readable(const char *name)
{
    const int ret = mxio_check(name, MXIO_FLAG_READ);
    // A negative error code can have the read bit set too (-1 has all bits set), so the sign is
    // tested before the mask.
    return ret > 0 && (ret & MXIO_FLAG_READ);
}

// The numbers of the first and last file of the sequence: the first is
// looked for among 0..4, the last by probing ever larger steps forward.
int find_image_range(int *pfirst, int *plast, const char *path)
{
    char buf[1024];
    int first = 0;
    for (; first < 5; first++) {
        if (mx_get_frame_filename(buf, sizeof(buf), path, first) < 0) {
            // No frame number: the name is one picture.
            *pfirst = *plast = 1;
            return readable(buf) ? 0 : -1;
        }
        if (readable(buf))
            break;
    }
    if (first == 5)
        return -1;

    int64_t last = first;
    for (;;) {
        // Doubles the step until a file is missing, moves last by the largest step that hit, and
        // starts over at step 1. With files 1 to 10: 2, 3, 5 and 9 exist and 17 does not, so last
        // becomes 9; then 10 exists and 11 does not, so last becomes 10; then 11 fails at once,
        // step stays 0 and the search ends. Files jumped over are not checked: with 1, 2, 3 and 5
        // present, the missing 4 goes unnoticed here and fails when it is read.
        int64_t step = 0;
        for (;;) {
            const int64_t next_step = step ? 2 * step : 1;
            // Keeps last + next_step within int for the cast below; a sequence that runs this far
            // is refused.
            if (next_step > (1 << 30) || last + next_step > INT_MAX)
                return -1;
            if (mx_get_frame_filename(buf, sizeof(buf), path, static_cast<int>(last + next_step)) < 0)
                return -1;
            if (!readable(buf))
                break;
            step = next_step;
        }
        if (!step)
            break;
        last += step;
    }
    *pfirst = first;
    *plast = static_cast<int>(last);
    return 0;
}

// Judges by the name alone, without looking at file data. A known image extension scores full
// marks with a frame number pattern and half without, which leaves room for a surer format.
int img2_probe(MxProbeData *p)
{
    if (p->filename && kv_guess_image2_codec(p->filename) != MX_CODEC_ID_NONE)
        return mx_filename_number_test(p->filename) ? MXPROBE_SCORE_MAX : MXPROBE_SCORE_MAX / 2;
    return 0;
}

int img2_read_header(MxFormatContext *s)
{
    auto *img = static_cast<Img2DemuxContext *>(s->priv_data);
    s->ctx_flags |= MXFMTCTX_NOHEADER;
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);

    int pix_fmt = MX_PIX_FMT_NONE;
    if (img->pixel_format && (pix_fmt = mx_get_pix_fmt(img->pixel_format)) == MX_PIX_FMT_NONE) {
        mx_log(s, MX_LOG_ERROR, "No such pixel format: %s.\n", img->pixel_format);
        return MXERROR(EINVAL);
    }
    int width = 0, height = 0;
    int ret;
    if (img->video_size && (ret = mx_parse_video_size(&width, &height, img->video_size)) < 0) {
        mx_log(s, MX_LOG_ERROR, "Could not parse video size: %s.\n", img->video_size);
        return ret;
    }
    MxRational rate{};
    // The option table already defaults to 25; this covers a framerate that is null all the same.
    const char *rate_text = img->framerate ? img->framerate : "25";
    if ((ret = mx_parse_video_rate(&rate, rate_text)) < 0) {
        mx_log(s, MX_LOG_ERROR, "Could not parse framerate: %s.\n", rate_text);
        return ret;
    }

    mx_strlcpy(img->path, s->filename, sizeof(img->path));
    img->img_number = 0;
    img->img_count = 0;
    // Both demuxers share this function, and the flag is what tells them apart.
    img->is_pipe = !(s->iformat->flags & MXFMT_NOFILE);
    if (img->is_pipe)
        st->need_parsing = MXSTREAM_PARSE_FULL;

    // The time base is the inverse of the frame rate, so numerator and denominator swap places:
    // 25/1 gives ticks of 1/25 second, and one tick is one picture.
    mx_set_pts_info(st, 60, static_cast<unsigned>(rate.den), static_cast<unsigned>(rate.num));
    if (width && height) {
        st->codec->width = width;
        st->codec->height = height;
    }

    if (!img->is_pipe) {
        if (find_image_range(&img->img_first, &img->img_last, img->path) < 0)
            return MXERROR(ENOENT);
        img->img_number = img->img_first;
        st->start_time = 0;
        // Counted in pictures, which are the ticks of the time base set above: files 1 to 10 give
        // 10. A pipe gets no duration, as its length is not known.
        st->duration = static_cast<int64_t>(img->img_last) - img->img_first + 1;
    }

    // A codec forced by the caller wins over the file name, video before audio.
    if (s->video_codec_id != MX_CODEC_ID_NONE) {
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = s->video_codec_id;
    } else if (s->audio_codec_id != MX_CODEC_ID_NONE) {
        st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        st->codec->codec_id = s->audio_codec_id;
    } else {
        img->split_planes = kv::img2::is_split_planes(img->path);
        st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codec->codec_id = kv_guess_image2_codec(img->path);
        if (st->codec->codec_id == MX_CODEC_ID_LJPEG)
            st->codec->codec_id = MX_CODEC_ID_MJPEG;
    }
    if (st->codec->codec_type == MXMEDIA_TYPE_VIDEO && pix_fmt != MX_PIX_FMT_NONE)
        st->codec->pix_fmt = pix_fmt;
    return 0;
}

// One picture of a pipe: the next bytes, for the parser to cut.
int read_pipe_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *img = static_cast<Img2DemuxContext *>(s->priv_data);
    if (mxio_at_eof(s->pb))
        return MXERROR_EOF;
    int ret = mx_new_packet(pkt, kPipePacketSize);
    if (ret < 0)
        return ret;
    pkt->stream_index = 0;
    pkt->flags |= MX_PKT_FLAG_KEY;
    // A short read is fine: the packet is cut down to what arrived, and picture borders need not
    // match packet borders.
    ret = mxio_read(s->pb, pkt->data, kPipePacketSize);
    if (ret <= 0) {
        mx_free_packet(pkt);
        // The end of the pipe ends the input; other failures are errors.
        return ret == MXERROR_EOF || ret == 0 ? MXERROR_EOF : MXERROR(EIO);
    }
    mx_shrink_packet(pkt, ret);
    // The first bytes of a pipe start its first picture.
    MxCodecContext *codec = s->streams[0]->codec;
    // Tried on the first packet only, and not when video_size has set a width. Later packets may
    // begin in the middle of a picture, where no header is to be expected. For a pipe, img_count
    // thus counts packets rather than pictures.
    if (!img->img_count && !codec->width)
        kv::img2::read_picture_size(pkt->data, pkt->size, codec->codec_id, &codec->width, &codec->height);
    img->img_count++;
    img->img_number++;
    return 0;
}

// The open files of one picture: the image, or its Y, U and V planes.
struct PictureFiles {
    MxIOContext *f[3] = {};
    int64_t size[3] = {};
    int count = 0;

    PictureFiles() = default;
    // A copy would close the same files a second time.
    PictureFiles(const PictureFiles &) = delete;
    PictureFiles &operator=(const PictureFiles &) = delete;
    // Runs on every way out of read_file_packet, so its error returns need no cleanup of their
    // own. Slots that were not reached are still null and are passed to mxio_close as well.
    ~PictureFiles()
    {
        for (MxIOContext *io : f)
            mxio_close(io);
    }
};

int read_file_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *img = static_cast<Img2DemuxContext *>(s->priv_data);
    MxCodecContext *codec = s->streams[0]->codec;
    // With loop set, the end is never reported: the number wraps to the first file before the end
    // test below.
    if (img->loop && img->img_number > img->img_last)
        img->img_number = img->img_first;
    if (img->img_number > img->img_last)
        return MXERROR_EOF;

    char filename[1024];
    if (mx_get_frame_filename(filename, sizeof(filename), img->path, img->img_number) < 0) {
        // A name without a number stands for picture 1, the range find_image_range gives it; a
        // higher number has no file to go with.
        if (img->img_number > 1)
            return MXERROR(EIO);
        mx_strlcpy(filename, img->path, sizeof(filename));
    }

    PictureFiles files;
    // Index of the last character, or 0 for an empty name, where subtracting 1 would wrap around.
    const size_t last_char = std::strlen(filename) - (filename[0] ? 1 : 0);
    for (int i = 0; i < 3; i++) {
        if (mxio_open2(&files.f[i], filename, MXIO_FLAG_READ, &s->interrupt_callback, nullptr) < 0) {
            if (i == 1) // no U plane: a single plane
                break;
            mx_log(s, MX_LOG_ERROR, "Could not open file : %s\n", filename);
            return MXERROR(EIO);
        }
        files.count = i + 1;
        if ((files.size[i] = mxio_size(files.f[i])) < 0) {
            mx_log(s, MX_LOG_ERROR, "Could not get the size of file : %s\n", filename);
            return MXERROR(EIO);
        }
        if (!img->split_planes)
            break;
        // Prepares the name for the next round: frame.y is followed by frame.U and then frame.V. A
        // missing U file means a single plane, but once U was opened, a missing V is an error.
        filename[last_char] = static_cast<char>('U' + i);
    }

    if (codec->codec_id == MX_CODEC_ID_RAWVIDEO && !codec->width) {
        for (const RawSize &r : kRawSizes) {
            // For example, a file of 101376 bytes is taken as 352x288. Without a match the width
            // stays 0.
            if (static_cast<int64_t>(r.width) * r.height == files.size[0]) {
                codec->width = r.width;
                codec->height = r.height;
                break;
            }
        }
    }

    // A packet holds at most INT_MAX bytes with its padding; a larger
    // picture is refused rather than read with a wrapped size.
    int64_t total = 0;
    for (int i = 0; i < files.count; i++)
        total += files.size[i];
    if (total > INT_MAX - MX_INPUT_BUFFER_PADDING_SIZE) {
        mx_log(s, MX_LOG_ERROR, "Image %d of %" PRId64 " bytes is too large for a packet\n", img->img_number, total);
        return MXERROR(EINVAL);
    }
    int ret = mx_new_packet(pkt, static_cast<int>(total));
    if (ret < 0)
        return ret;
    pkt->stream_index = 0;
    pkt->flags |= MX_PKT_FLAG_KEY;

    int got = 0;
    bool failed = false;
    for (int i = 0; i < files.count; i++) {
        // The cast cannot overflow: sizes are not negative and their sum was checked above.
        const int want = static_cast<int>(files.size[i]);
        ret = want ? mxio_read(files.f[i], pkt->data + got, want) : 0;
        if (ret > 0)
            got += ret;
        // The first file has to deliver bytes, so an empty image is an error; an empty U or V
        // plane is accepted.
        if (i == 0 ? ret <= 0 : ret < 0)
            failed = true;
    }
    if (failed) {
        mx_free_packet(pkt);
        mx_log(s, MX_LOG_ERROR, "Could not read image %d\n", img->img_number);
        return MXERROR(EIO);
    }
    // Planes are packed one behind the other by bytes actually read, so a short read leaves its
    // slack at the end, where it is cut off.
    mx_shrink_packet(pkt, got);
    if (!codec->width)
        kv::img2::read_picture_size(pkt->data, pkt->size, codec->codec_id, &codec->width, &codec->height);
    img->img_count++;
    // Reached on success only: after an error the next call tries the same picture again.
    img->img_number++;
    return 0;
}

int img2_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *img = static_cast<Img2DemuxContext *>(s->priv_data);
    return img->is_pipe ? read_pipe_packet(s, pkt) : read_file_packet(s, pkt);
}

// No file stays open between packets, so there is nothing to close.
int img2_read_close(MxFormatContext *)
{
    return 0;
}

constexpr int kDec = MX_OPT_FLAG_DECODING_PARAM;

// Values are written straight into Img2DemuxContext by offset. The three strings are kept as text
// and parsed in img2_read_header, which reports bad ones.
constexpr MxOption kImg2DemuxOptions[] = {
    {.name = "pixel_format",
     .help = "pixel format given to the stream",
     .offset = offsetof(Img2DemuxContext, pixel_format),
     .type = MX_OPT_TYPE_STRING,
     .default_val = {.str = nullptr},
     .min = 0,
     .max = 0,
     .flags = kDec},
    {.name = "video_size",
     .help = "width x height given to the stream",
     .offset = offsetof(Img2DemuxContext, video_size),
     .type = MX_OPT_TYPE_STRING,
     .default_val = {.str = nullptr},
     .min = 0,
     .max = 0,
     .flags = kDec},
    {.name = "framerate",
     .help = "frame rate of the stream",
     .offset = offsetof(Img2DemuxContext, framerate),
     .type = MX_OPT_TYPE_STRING,
     .default_val = {.str = "25"},
     .min = 0,
     .max = 0,
     .flags = kDec},
    {.name = "loop",
     .help = "restart at the first image after the last",
     .offset = offsetof(Img2DemuxContext, loop),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0},
     .min = 0,
     .max = 1,
     .flags = kDec},
    {},
};

constexpr MxClass kImg2DemuxClass = {
    .class_name = "image2 demuxer",
    .item_name = mx_default_item_name,
    .options = kImg2DemuxOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

constexpr MxClass kImg2PipeDemuxClass = {
    .class_name = "image2pipe demuxer",
    .item_name = mx_default_item_name,
    .options = kImg2DemuxOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

} // namespace

extern constinit const MxInputFormat kv_image2_demuxer = {
    .name = "image2",
    .long_name = "image2 sequence",
    .flags = MXFMT_NOFILE,
    .priv_class = &kImg2DemuxClass,
    .priv_data_size = sizeof(Img2DemuxContext),
    .read_probe = img2_probe,
    .read_header = img2_read_header,
    .read_packet = img2_read_packet,
    .read_close = img2_read_close,
};

// Without a probe function it does not compete for files by name. Flags of 0 make img2_read_header
// choose pipe mode.
extern constinit const MxInputFormat kv_image2pipe_demuxer = {
    .name = "image2pipe",
    .long_name = "piped image2 sequence",
    .flags = 0,
    .priv_class = &kImg2PipeDemuxClass,
    .priv_data_size = sizeof(Img2DemuxContext),
    .read_header = img2_read_header,
    .read_packet = img2_read_packet,
};
