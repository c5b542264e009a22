/* korvid: the console program. Start-up, the termination signals, the
 * transcoding loop with its timestamp bookkeeping, stream copy, the packet
 * writer, the status report and the keyboard, and the single exit path. */
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "korvid.h"

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxcodec/codec.h"
#include "libmxdevice/mxdevice.h"
#include "libmxfilter/mxfilter.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxcodec/bsf.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parser.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/mxtime.h"

namespace {

/* The record that collects the options in front of each file. */
FileOptions file_options;

// Records the signal and counts it; the actual stop happens elsewhere, when tool_transcode sees
// received_sigterm at the top of its loop and the waiting helpers see the count. The first three
// signals therefore leave time to flush the codecs and write the trailers.
extern "C" void sigterm_handler(int sig)
{
    received_sigterm = sig;
    cmd_restore_terminal();
    received_nb_signals = received_nb_signals + 1;
    /* Only async-signal-safe calls here: the fourth signal ends the
     * process at once, without running any exit handlers. */
    if (received_nb_signals > 3)
        _exit(123);
}

} // namespace

/* ---- The transcoding pass ------------------------------------------------ */

namespace {

// One byte per input file, set when a read returned EAGAIN, so that choose_input_file passes over
// that file for now. no_packet_count tells whether any file was put aside since the last reset;
// tool_transcode clears both together.
uint8_t *no_packet;
int no_packet_count;
// Payload bytes per media type, plus the encoders' global headers in extra_size. They are counted
// before muxing, so the final report can set them against the file size and show the container's
// overhead.
int64_t video_size, audio_size, subtitle_size, extra_size;
int dup_count, drop_count;
// Counts how often each rounded quantiser from 0 to 51 was seen at a progress report, not per
// picture. The report line prints the first 32 entries.
int qp_histogram[52];
int64_t last_key_poll;
int64_t bench_last_time;

// Releases what transcode_init attached to the output streams. It runs after a failed set-up as
// well as at the normal end, so it has to cope with streams that were only partly prepared;
// pointers are reset as they are freed.
void free_output_setup()
{
    mx_freep(&no_packet);
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        /* The extradata of a copied stream is the tool's copy. */
        if (ost->stream_copy)
            mx_freep(&ost->st->codec->extradata);
        if (ost->pass_log) {
            fclose(ost->pass_log);
            ost->pass_log = nullptr;
        }
        mx_freep(&ost->st->codec->subtitle_header);
    }
}

/* The source's tag when the muxer keeps it for the same codec (or knows no
 * tag for the codec), else 0 so that the muxer chooses. */
unsigned copied_codec_tag(const MxOutputFormat *ofmt, const MxCodecContext *in)
{
    // A muxer without tag tables puts no demand on the tag, so the source's own tag passes
    // through.
    if (!ofmt->codec_tag)
        return in->codec_tag;
    bool id_known = false;
    for (int n = 0; ofmt->codec_tag[n]; n++)
        for (const MxCodecTag *t = ofmt->codec_tag[n]; t->id != MX_CODEC_ID_NONE; t++) {
            // Both tag and codec must match: the same tag listed for a different codec would label
            // the stream wrongly in the output.
            if (t->tag == in->codec_tag && t->id == in->codec_id)
                return in->codec_tag;
            // Remembers over all tables whether the muxer has some tag for this codec. If it has,
            // but not the source's, the result is 0; if the codec is missing from the tables, the
            // source's tag is the best information left.
            id_known |= t->id == in->codec_id;
        }
    return id_known ? 0 : in->codec_tag;
}

// Describes a copied stream to the muxer by filling the output codec context from the input's; no
// codec is opened. The caller must pass a real source stream, since ist is used at once. Values
// set earlier on the output, such as codec_tag or the sample aspect ratio, are kept.
int setup_stream_copy(OutStream *ost, InStream *ist, MxFormatContext *oc)
{
    MxCodecContext *codec = ost->st->codec;
    const MxCodecContext *icodec = ist->st->codec;

    codec->codec_id = icodec->codec_id;
    codec->codec_type = icodec->codec_type;
    if (!codec->codec_tag)
        codec->codec_tag = copied_codec_tag(oc->oformat, icodec);
    codec->bit_rate = icodec->bit_rate;
    codec->rc_max_rate = icodec->rc_max_rate;
    codec->rc_buffer_size = icodec->rc_buffer_size;
    // The sum is formed in 64 bits so that adding the padding cannot overflow an int, and is then
    // held to INT_MAX because the size field is an int.
    uint64_t extra_size_needed = static_cast<uint64_t>(icodec->extradata_size) + MX_INPUT_BUFFER_PADDING_SIZE;
    if (extra_size_needed > INT_MAX)
        return MXERROR(EINVAL);
    mx_freep(&codec->extradata);
    // The output gets its own copy, which free_output_setup releases later. mx_mallocz zeroes it,
    // so the padding behind the copied bytes reads as zeros, and a stream without extradata still
    // gets a padded block.
    codec->extradata = static_cast<uint8_t *>(mx_mallocz(extra_size_needed));
    if (!codec->extradata)
        return MXERROR(ENOMEM);
    if (icodec->extradata_size)
        memcpy(codec->extradata, icodec->extradata, icodec->extradata_size);
    codec->extradata_size = icodec->extradata_size;
    codec->bits_per_coded_sample = icodec->bits_per_coded_sample;

    // Starts from the demuxer's time base. The branches below may replace it with the codec's,
    // which suits muxers that store a frame rate better than a fine clock such as 1/90000. In
    // copy_tb, 0 forces the codec's time base, a negative value lets the comparison decide and a
    // positive one keeps the demuxer's.
    codec->time_base = ist->st->time_base;
    const char *mux = oc->oformat->name;
    const double stb = mx_q2d(ist->st->time_base);
    const double dtb = mx_q2d(icodec->time_base) * icodec->ticks_per_frame;
    if (!strcmp(mux, "avi")) {
        // With a codec time base of 1/50, two ticks per frame and a stream time base of 1/90000, a
        // frame lasts 0.04 s and the automatic test passes. The result is 2/100, reduced to 1/50
        // below, again with two ticks per frame.
        if (copy_tb == 0 || (copy_tb < 0 && dtb > 2 * stb && stb < 1.0 / 500)) {
            codec->time_base = icodec->time_base;
            codec->time_base.num *= icodec->ticks_per_frame;
            codec->time_base.den *= 2;
            codec->ticks_per_frame = 2;
        }
    } else if (!(oc->oformat->flags & MXFMT_VARIABLE_FPS) && strcmp(mux, "mov") && strcmp(mux, "mp4") &&
               strcmp(mux, "3gp") && strcmp(mux, "3g2") && strcmp(mux, "psp") && strcmp(mux, "ipod")) {
        // Here the tick becomes one whole frame: 1/50 with two ticks per frame turns into 2/50,
        // reduced to 1/25. Muxers with variable frame rates and the mov family are left out and
        // keep the fine stream time base.
        if (copy_tb == 0 || (copy_tb < 0 && dtb > stb && stb < 1.0 / 500)) {
            codec->time_base = icodec->time_base;
            codec->time_base.num *= icodec->ticks_per_frame;
        }
    }
    // An explicit output frame rate overrides both choices above; 30000/1001 frames per second
    // gives a time base of 1001/30000.
    if (ost->frame_rate.num)
        codec->time_base = MxRational{ ost->frame_rate.den, ost->frame_rate.num };
    mx_reduce(&codec->time_base.num, &codec->time_base.den, codec->time_base.num, codec->time_base.den, INT_MAX);

    switch (codec->codec_type) {
    case MXMEDIA_TYPE_AUDIO:
        if (audio_volume != 256) {
            mx_log(nullptr, MX_LOG_FATAL, "-acodec copy and -vol are incompatible (frames are not decoded)\n");
            tool_exit(1);
        }
        codec->channel_layout = icodec->channel_layout;
        codec->sample_rate = icodec->sample_rate;
        codec->channels = icodec->channels;
        codec->frame_size = icodec->frame_size;
        codec->audio_service_type = icodec->audio_service_type;
        codec->block_align = icodec->block_align;
        // The alignment is not passed on for AC-3, nor for MP3 when it is 1: these codecs are made
        // of whole frames, and such a value says nothing useful about their size. Zero marks it as
        // unset.
        if ((codec->block_align == 1 && codec->codec_id == MX_CODEC_ID_MP3) || codec->codec_id == MX_CODEC_ID_AC3)
            codec->block_align = 0;
        break;
    case MXMEDIA_TYPE_VIDEO:
        codec->pix_fmt = icodec->pix_fmt;
        codec->width = icodec->width;
        codec->height = icodec->height;
        codec->has_b_frames = icodec->has_b_frames;
        // An aspect ratio already set on the output wins. Otherwise the container's value comes
        // before the codec's, and 0/1 stands for unknown when neither has one.
        if (!codec->sample_aspect_ratio.num) {
            MxRational sar = ist->st->sample_aspect_ratio;
            if (!sar.num)
                sar = icodec->sample_aspect_ratio;
            if (!sar.num)
                sar = MxRational{ 0, 1 };
            codec->sample_aspect_ratio = ost->st->sample_aspect_ratio = sar;
        }
        ost->st->avg_frame_rate = ist->st->avg_frame_rate;
        break;
    case MXMEDIA_TYPE_SUBTITLE:
        codec->width = icodec->width;
        codec->height = icodec->height;
        break;
    default:
        break;
    }
    return 0;
}

/* ---- Decoding, filtered frames and encoding ------------------------------ */

void native_rate_wait(InStream *ist);
int output_wants(InStream *ist, OutStream *ost);

// One scratch buffer of 1 MiB for every subtitle encode, allocated by the first one and freed in
// close_codecs. Packets made in emit_subtitle point straight into it, so its content must be
// handed to the muxing path before the next encode overwrites it.
uint8_t *subtitle_out;
constexpr int kSubtitleOutSize = 1024 * 1024;
// Opened by the first call of write_video_stats and shared by all video outputs, so their lines
// are interleaved in one file.
FILE *vstats_file;

const char *ts_text(char *buf, size_t size, int64_t ts);
const char *time_text(char *buf, size_t size, int64_t ts, MxRational tb);

// Needs four separate buffers because the four texts are all alive during the one log call;
// sharing a buffer would print the last text twice.
void log_encoder_ts(const char *type, const MxPacket *pkt, MxRational tb)
{
    char b[4][64];
    mx_log(nullptr, MX_LOG_INFO, "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s\n", type,
           ts_text(b[0], 64, pkt->pts), time_text(b[1], 64, pkt->pts, tb), ts_text(b[2], 64, pkt->dts),
           time_text(b[3], 64, pkt->dts, tb));
}

/* The synchronisation mode of a video output: -vsync, or the muxer's. */
int video_sync_mode(const MxFormatContext *oc)
{
    if (video_sync_method != -1)
        return video_sync_method;
    // Muxers with variable frame rates get mode 2, which follows the pictures' own times, or mode
    // 0 if they store no timestamps. The remaining muxers get mode 1, where emit_video repeats and
    // drops pictures to hold a constant rate.
    if (oc->oformat->flags & MXFMT_VARIABLE_FPS)
        return (oc->oformat->flags & MXFMT_NOTIMESTAMPS) ? 0 : 2;
    return 1;
}

// An encoder's packet times, pts, dts and duration alike, in the stream's
// time base (a duration left in the encoder's units stretches the file).
void rescale_packet_ts(MxPacket *pkt, MxRational from, MxRational to)
{
    // The marker for a missing time has to bypass the conversion: scaled, it would turn into an
    // ordinary number and be muxed as a real timestamp.
    if (pkt->pts != MX_NOPTS_VALUE)
        pkt->pts = mx_rescale_q(pkt->pts, from, to);
    if (pkt->dts != MX_NOPTS_VALUE)
        pkt->dts = mx_rescale_q(pkt->dts, from, to);
    if (pkt->duration > 0)
        pkt->duration = static_cast<int>(mx_rescale_q(pkt->duration, from, to));
}

// Appends one line about the picture just encoded. emit_video calls it after its loop, so
// sync_opts has already moved past that picture and video_size includes its packet. The file is
// opened with "w", which discards the statistics of an earlier run.
void write_video_stats(OutStream *ost, int frame_size)
{
    if (!vstats_file) {
        vstats_file = fopen(vstats_filename, "w");
        if (!vstats_file) {
            perror("fopen");
            tool_exit(1);
        }
    }
    const MxCodecContext *enc = ost->st->codec;
    if (enc->codec_type != MXMEDIA_TYPE_VIDEO)
        return;
    const MxFrame *coded = enc->coded_frame;
    fprintf(vstats_file, "frame= %5d q= %2.1f ", ost->frame_number, coded ? coded->quality / 118.0 : 0.0);
    // Turns the summed squared luma error into decibels against a peak of 255. A mean squared
    // error of 1 per pixel gives -10 * log10(1 / 65025), about 48.13 dB.
    if ((enc->flags & MX_CODEC_FLAG_PSNR) && coded)
        fprintf(vstats_file, "PSNR= %6.2f ",
                -10.0 * log10(coded->error[0] / (enc->width * enc->height * 255.0 * 255.0)));
    fprintf(vstats_file, "f_size= %6d ", frame_size);
    // The lower bound of 0.01 s keeps the average below from dividing by zero while the stream is
    // still at its first tick.
    double t = MXMAX(0.01, ost->sync_opts * mx_q2d(enc->time_base));
    // The rate this one frame would mean if every frame had its size: 5000 bytes at a time base of
    // 1/25 are 40000 bits in 0.04 s, or 1000 kbit/s.
    double bitrate = frame_size * 8 / mx_q2d(enc->time_base) / 1000.0;
    double avg_bitrate = video_size * 8 / t / 1000.0;
    fprintf(vstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            video_size / 1024.0, t, bitrate, avg_bitrate);
    fprintf(vstats_file, "type= %c\n", coded ? mx_get_picture_type_char(coded->pict_type) : '?');
}

/* The size of a raw video packet of the encoder's pictures, or -1 for other
 * encoders and for formats whose stored size is not their plain layout. */
int raw_picture_size(const MxCodecContext *enc)
{
    if (enc->codec_id != MX_CODEC_ID_RAWVIDEO)
        return -1;
    const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(enc->pix_fmt);
    int linesize[4];
    uint8_t *data[4];
    // Formats with an attached pseudo palette and hardware surfaces are refused because the plane
    // arithmetic below does not describe their stored bytes. Checking the dimensions comes first,
    // so the line sizes are computed from a plausible width and height.
    if (!desc || (desc->flags & (MX_PIX_FMT_FLAG_PSEUDOPAL | MX_PIX_FMT_FLAG_HWACCEL)) ||
        mx_image_check_size(static_cast<unsigned>(enc->width), static_cast<unsigned>(enc->height), 0, nullptr) < 0 ||
        mx_image_fill_linesizes(linesize, enc->pix_fmt, enc->width) < 0)
        return -1;
    // With a null base address no picture is touched: the call serves for its return value, the
    // total size of the planes.
    return mx_image_fill_pointers(data, enc->pix_fmt, enc->height, nullptr, linesize);
}

// Fits a filtered picture onto the encoder's frame clock. in->pts and sync_opts are both in
// encoder ticks, and sync_opts is the tick the next encoded picture will get. Their distance
// decides how often the picture is encoded: zero times, once, or repeatedly to fill a gap. Each
// encoded packet goes on to tool_write_packet.
void emit_video(MxFormatContext *oc, OutStream *ost, MxFrame *in, float quality)
{
    MxCodecContext *enc = ost->st->codec;
    const InStream *ist = ost->source_index >= 0 ? input_streams[ost->source_index] : nullptr;
    double duration = 0;
    // The length of one output frame in encoder ticks, for example 1 / (25 * 0.04) = 1 at 25
    // frames per second and a time base of 1/25. With it, a picture that is exactly on time has a
    // delta of 1. It stays 0 for outputs of complex graphs, which have no single source stream.
    if (ist && ist->st->start_time != MX_NOPTS_VALUE && ist->st->first_dts != MX_NOPTS_VALUE &&
        ost->frame_rate.num)
        duration = 1 / (mx_q2d(ost->frame_rate) * mx_q2d(enc->time_base));
    const double delta = static_cast<double>(in->pts) - ost->sync_opts + duration;

    int64_t nb = 1;
    switch (video_sync_mode(oc)) {
    case 1:
        // With a frame duration of 1 and sync_opts at 10, a picture at pts 10 has delta 1 and is
        // encoded once. At pts 12 delta is 3, so it fills ticks 10, 11 and 12. At pts 7 delta is
        // -2 and it is dropped, while pts 8 gives -1, which the tolerance of 1.1 still accepts.
        if (delta < -1.1)
            nb = 0;
        else if (delta > 1.1)
            nb = lrintf(static_cast<float>(delta));
        break;
    case 2:
        // Nothing is repeated in this mode; the clock jumps instead. With a frame duration of 1
        // and sync_opts at 10, pts 15 moves the clock to 15 and leaves a gap, pts 9 is moved up to
        // tick 10, and pts 8 is dropped.
        if (delta <= -0.6)
            nb = 0;
        else if (delta > 0.6)
            ost->sync_opts = lrint(static_cast<double>(in->pts));
        break;
    default: /* 0 and 255; other values were refused with the option */
        ost->sync_opts = lrint(static_cast<double>(in->pts));
        break;
    }
    // Repetitions must not overshoot the frame limit. If 98 of 100 frames are done, a picture
    // wanted five times is encoded twice; once the limit is reached the result is zero and the
    // picture counts as dropped.
    nb = MXMIN(nb, ost->frame_limit - ost->frame_number);
    if (nb <= 0) {
        drop_count++;
        mx_log(nullptr, MX_LOG_VERBOSE, "*** drop!\n");
        return;
    }
    if (nb > 1) {
        dup_count += static_cast<int>(nb - 1);
        mx_log(nullptr, MX_LOG_VERBOSE, "*** %d dup!\n", static_cast<int>(nb - 1));
    }

    int frame_size = 0;
    bool wrote = false;
    for (int64_t i = 0; i < nb; i++) {
        // Every repetition gets its own tick, since sync_opts advances at the end of the loop
        // body; two pictures with the same pts would break the encoder's time order.
        in->pts = ost->sync_opts;
        wrote = false;
        /* FIXME: muxers that take raw pictures (MXFMT_RAWPICTURE) get the
         * picture description instead of an encoded packet once one exists. */
        MxFrame picture = *in;
        picture.interlaced_frame = in->interlaced_frame;
        // A field order of -1 leaves the picture's own order in place; another value is the user's
        // choice and overrides it. The changes are made on the local copy, so they do not carry
        // over to the next repetition.
        if (enc->flags & (MX_CODEC_FLAG_INTERLACED_DCT | MX_CODEC_FLAG_INTERLACED_ME))
            picture.top_field_first = ost->field_order == -1 ? in->top_field_first : ost->field_order != 0;
        picture.quality = static_cast<int>(quality);
        // The picture type still describes how the source coded the picture. It is cleared so that
        // the encoder decides for itself, except when me_threshold is set.
        if (!enc->me_threshold)
            picture.pict_type = 0;
        // The times were converted to encoder ticks in setup_encoding and are consumed in list
        // order, one entry per encoded picture at most. An entry that falls between two pictures
        // takes effect on the first picture at or after it: a time of 50 with pictures at 49 and
        // 51 forces the one at 51.
        if (ost->forced_kf_next < ost->forced_kf_count &&
            picture.pts >= ost->forced_kf_times[ost->forced_kf_next]) {
            picture.pict_type = MX_PICTURE_TYPE_I;
            ost->forced_kf_next++;
        }
        MxPacket pkt;
        mx_init_packet(&pkt);
        // Empty data asks the encoder to provide the packet's memory itself. This stays so unless
        // the raw picture branch below allocates it.
        pkt.data = nullptr;
        pkt.size = 0;
        /* A raw picture is laid out straight into a packet of its size,
         * not into the encoder's scratch buffer and then copied. */
        const int raw_size = raw_picture_size(enc);
        if (raw_size > 0 && mx_new_packet(&pkt, raw_size) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Video encoding failed\n");
            tool_exit(1);
        }
        int got_packet = 0;
        tool_bench(nullptr);
        int ret = mxcodec_encode_video2(enc, &pkt, &picture, &got_packet);
        tool_bench("encode_video %d.%d", ost->file_index, ost->index);
        if (ret < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Video encoding failed\n");
            tool_exit(1);
        }
        if (got_packet) {
            // The packet was allocated for raw_size bytes. If the encoder stored fewer, the
            // padding has to be zeroed again right behind the real end, where readers of the
            // payload expect it.
            if (raw_size > pkt.size)
                memset(pkt.data + pkt.size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
            // An encoder without delay returns the packet of the picture it was just given, so the
            // current tick is its time. With delay the packet may belong to an earlier picture,
            // and this tick would be wrong for it.
            if (pkt.pts == MX_NOPTS_VALUE && !(enc->codec->capabilities & MX_CODEC_CAP_DELAY))
                pkt.pts = ost->sync_opts;
            rescale_packet_ts(&pkt, enc->time_base, ost->st->time_base);
            if (debug_ts)
                log_encoder_ts("video", &pkt, ost->st->time_base);
            frame_size = pkt.size;
            video_size += pkt.size;
            tool_write_packet(oc, &pkt, ost);
            mx_free_packet(&pkt);
            // Statistics are appended packet by packet during the first pass, in encoding order;
            // open_pass_log reads the whole file back for the second.
            if (ost->pass_log && enc->stats_out)
                fprintf(ost->pass_log, "%s", enc->stats_out);
            wrote = true;
        }
        // Clock and frame count advance also when no packet came out: the encoder has taken the
        // picture and may return it later, at the latest in drain_encoders.
        ost->sync_opts++;
        ost->frame_number++;
    }
    if (vstats_filename && wrote)
        write_video_stats(ost, frame_size);
}

// Encodes one block of samples. The encoder's time base is one sample (see setup_encoding), so
// sample counts can be added to timestamps directly: a block at pts 48000 with 1024 samples leaves
// sync_opts at 49024, the time given to a following block that has none.
void emit_audio(MxFormatContext *oc, OutStream *ost, MxFrame *frame)
{
    MxCodecContext *enc = ost->st->codec;
    if (frame->pts == MX_NOPTS_VALUE || audio_sync_method < 0)
        frame->pts = ost->sync_opts;
    ost->sync_opts = frame->pts + frame->nb_samples;

    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = nullptr;
    pkt.size = 0;
    int got_packet = 0;
    tool_bench(nullptr);
    int ret = mxcodec_encode_audio2(enc, &pkt, frame, &got_packet);
    tool_bench("encode_audio %d.%d", ost->file_index, ost->index);
    if (ret < 0) {
        mx_log(nullptr, MX_LOG_FATAL, "Audio encoding failed (mxcodec_encode_audio2)\n");
        tool_exit(1);
    }
    // The encoder may keep samples back before it can fill a packet. Such a delay is no error, and
    // drain_encoders collects the rest.
    if (!got_packet)
        return;
    rescale_packet_ts(&pkt, enc->time_base, ost->st->time_base);
    if (debug_ts)
        log_encoder_ts("audio", &pkt, ost->st->time_base);
    audio_size += pkt.size;
    tool_write_packet(oc, &pkt, ost);
    mx_free_packet(&pkt);
}

// Encodes one decoded subtitle for one output. Display times inside sub are in milliseconds
// relative to pts, while pts is in the input stream's time base. The function normalises sub in
// place, moving the start offset into sub->pts so that end_display_time becomes the display
// length.
void emit_subtitle(MxFormatContext *oc, OutStream *ost, InStream *ist, MxSubtitle *sub, int64_t pts)
{
    MxCodecContext *enc = ost->st->codec;
    if (pts == MX_NOPTS_VALUE) {
        mx_log(nullptr, MX_LOG_ERROR, "Subtitle packets must have a pts\n");
        if (exit_on_error)
            tool_exit(1);
        return;
    }
    if (!subtitle_out && !(subtitle_out = static_cast<uint8_t *>(mx_malloc(kSubtitleOutSize)))) {
        mx_log(nullptr, MX_LOG_FATAL, "Failed to allocate subtitle_out\n");
        tool_exit(1);
    }
    // A DVB subtitle is sent as two packets, one for the start of its display and one for the end.
    // Other formats carry the length in the packet's duration and need a single one.
    const int rounds = enc->codec_id == MX_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
    for (int i = 0; i < rounds; i++) {
        ost->sync_opts = mx_rescale_q(pts, ist->st->time_base, enc->time_base);
        sub->pts = mx_rescale_q(pts, ist->st->time_base, MX_TIME_BASE_Q) +
                   mx_rescale_q(sub->start_display_time, MxRational{ 1, 1000 }, MX_TIME_BASE_Q);
        sub->end_display_time -= sub->start_display_time;
        sub->start_display_time = 0;
        int size = mxcodec_encode_subtitle(enc, subtitle_out, kSubtitleOutSize, sub);
        if (size < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Subtitle encoding failed\n");
            tool_exit(1);
        }
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = subtitle_out;
        pkt.size = size;
        pkt.pts = mx_rescale_q(sub->pts, MX_TIME_BASE_Q, ost->st->time_base);
        pkt.duration =
            static_cast<int>(mx_rescale_q(sub->end_display_time, MxRational{ 1, 1000 }, ost->st->time_base));
        // Display times are milliseconds, and 90 ticks of a 90 kHz clock make one. A subtitle with
        // start 0 and end 2000 gets its second packet 180000 ticks after the first, which is two
        // seconds.
        if (enc->codec_id == MX_CODEC_ID_DVB_SUBTITLE)
            pkt.pts += 90 * (i == 0 ? sub->start_display_time : sub->end_display_time);
        tool_write_packet(oc, &pkt, ost);
        subtitle_size += size;
    }
}

/* Takes a frame object for reuse: allocated once, reset afterwards. */
MxFrame *reuse_frame(MxFrame **frame)
{
    // A failed allocation comes back as null and leaves the slot empty, so the callers must test
    // the result.
    if (!*frame)
        return *frame = mxcodec_alloc_frame();
    mxcodec_get_frame_defaults(*frame);
    return *frame;
}

// A null buffer tells a graph input that nothing more will come, which lets its filters release
// what they hold. The decoders call this once an empty packet yields no more output, so that
// delayed frames still enter the graph before its end.
void signal_end_of_stream(InStream *ist)
{
    for (int i = 0; i < ist->nb_graph_inputs; i++)
        mx_buffersrc_add_ref(ist->graph_inputs[i]->filter, nullptr, MX_BUFFERSRC_FLAG_NO_COPY);
}

void layout_text(char *buf, int size, int channels, uint64_t layout)
{
    mx_get_channel_layout_string(buf, size, channels, layout);
}

// Decodes one frame from the packet and feeds it to each graph input of the stream. The result is
// the number of bytes used, so decode_packet can call again for the remainder; a negative value is
// an error. It also moves the stream's predicted times past the decoded samples.
int decode_audio(InStream *ist, MxPacket *pkt, int *got_output)
{
    MxCodecContext *dec = ist->st->codec;
    MxFrame *frame = reuse_frame(&ist->decoded_frame);
    if (!frame)
        return MXERROR(ENOMEM);
    tool_bench(nullptr);
    int ret = mxcodec_decode_audio4(dec, frame, got_output, pkt);
    tool_bench("decode_audio %d.%d", ist->file_index, ist->st->index);
    if (ret < 0)
        return ret;
    // The sample rate is a divisor in the clock arithmetic below, so a decoder that reports none
    // is stopped here, even when it returned a frame.
    if (dec->sample_rate <= 0) {
        mx_log(dec, MX_LOG_ERROR, "Sample rate %d invalid\n", dec->sample_rate);
        return MXERROR_INVALIDDATA;
    }
    if (!*got_output) {
        // An empty packet asks for delayed frames; no output in answer to it means the decoder is
        // drained. After a normal packet the same result just means that it needs more data.
        if (!pkt->size)
            signal_end_of_stream(ist);
        return ret;
    }
    // A decoder may hand out a frame without samples (Vorbis does for the
    // first packet of a stream): there is nothing to filter.
    if (!frame->nb_samples)
        return ret;

    if (frame->pts != MX_NOPTS_VALUE) {
        ist->dts = ist->next_dts = ist->pts = ist->next_pts = frame->pts;
    } else if (pkt->pts != MX_NOPTS_VALUE) {
        // The packet's time belongs to the first frame in it. Clearing it sends a second frame
        // from the same packet to the next branch, where the running clock gives it a later time.
        frame->pts = pkt->pts;
        pkt->pts = MX_NOPTS_VALUE;
    } else if (ist->dts != MX_NOPTS_VALUE) {
        // The running clock counts microseconds, but the frame needs the stream's own time base.
        frame->pts = mx_rescale_q(ist->dts, MX_TIME_BASE_Q, ist->st->time_base);
    }
    // A block of 1024 samples at 48000 Hz moves the clock by 21333 microseconds, rounded down.
    // Widening to 64 bits before the multiplication matters: a million times the sample count soon
    // exceeds an int.
    ist->next_pts += static_cast<int64_t>(MX_TIME_BASE) * frame->nb_samples / dec->sample_rate;
    ist->next_dts += static_cast<int64_t>(MX_TIME_BASE) * frame->nb_samples / dec->sample_rate;
    native_rate_wait(ist);

    if (!frame->sample_rate)
        frame->sample_rate = dec->sample_rate;
    // Filter graphs are built for one fixed sample format, rate, channel count and layout. When
    // one of them differs from the last frame's, the graphs must be rebuilt before this frame may
    // enter.
    if (frame->format != ist->last_sample_fmt || dec->channels != ist->last_channels ||
        frame->channel_layout != ist->last_channel_layout || frame->sample_rate != ist->last_sample_rate) {
        // Some streams state a channel count but no layout. The default for that count is stored
        // in the decoder context, so the guess and its warning are not repeated; a count without a
        // default ends the run.
        if (!dec->channel_layout) {
            dec->channel_layout = mx_get_default_channel_layout(dec->channels);
            if (!dec->channel_layout) {
                mx_log(nullptr, MX_LOG_FATAL, "Unable to find default channel layout for Input Stream #%d.%d\n",
                       ist->file_index, ist->st->index);
                tool_exit(1);
            }
            char text[64];
            layout_text(text, sizeof(text), dec->channels, dec->channel_layout);
            mx_log(nullptr, MX_LOG_WARNING, "Guessed Channel Layout for  Input Stream #%d.%d : %s\n",
                   ist->file_index, ist->st->index, text);
        }
        frame->channel_layout = dec->channel_layout;
        /* Unchanged in the end (the layout was only missing on the frame):
         * the graphs stay as they are. */
        if (frame->format != ist->last_sample_fmt || dec->channels != ist->last_channels ||
            frame->channel_layout != ist->last_channel_layout || frame->sample_rate != ist->last_sample_rate) {
            char old_layout[64], new_layout[64];
            layout_text(old_layout, sizeof(old_layout), ist->last_channels, ist->last_channel_layout);
            layout_text(new_layout, sizeof(new_layout), dec->channels, frame->channel_layout);
            const char *old_fmt = mx_get_sample_fmt_name(ist->last_sample_fmt);
            const char *new_fmt = mx_get_sample_fmt_name(frame->format);
            mx_log(nullptr, MX_LOG_INFO,
                   "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d chl:%s to rate:%d fmt:%s ch:%d "
                   "chl:%s\n",
                   ist->file_index, ist->st->index, ist->last_sample_rate, old_fmt ? old_fmt : "none",
                   ist->last_channels, old_layout, frame->sample_rate, new_fmt ? new_fmt : "none", dec->channels,
                   new_layout);
            // The new values are remembered before the rebuild, so the next frame of the same kind
            // passes the comparison above. The decoder context is brought in line with the frame
            // first as well, ahead of graph_rebuild_for.
            ist->last_sample_fmt = frame->format;
            ist->last_sample_rate = frame->sample_rate;
            ist->last_channels = dec->channels;
            ist->last_channel_layout = frame->channel_layout;
            dec->sample_fmt = frame->format;
            dec->sample_rate = frame->sample_rate;
            graph_rebuild_for(ist);
        }
    }

    for (int i = 0; i < ist->nb_graph_inputs; i++)
        if (mx_buffersrc_add_frame(ist->graph_inputs[i]->filter, frame, 0) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Failed to inject frame into filter network\n");
            tool_exit(1);
        }
    return ret;
}

/* owner is the packet that pkt works through (null at the end of input). */
int decode_video(InStream *ist, MxPacket *pkt, MxPacket *owner, int *got_output, int64_t *pkt_pts)
{
    MxCodecContext *dec = ist->st->codec;
    MxFrame *frame = reuse_frame(&ist->decoded_frame);
    if (!frame)
        return MXERROR(ENOMEM);
    // The decoder receives microseconds, not stream ticks, so the best-effort time it returns can
    // go straight into the stream's clock. The caller's value is then cleared, because a further
    // picture from the same packet must not reuse it.
    pkt->pts = *pkt_pts;
    pkt->dts = ist->dts;
    *pkt_pts = MX_NOPTS_VALUE;
    tool_bench(nullptr);
    int ret = mxcodec_decode_video2(dec, frame, got_output, pkt);
    tool_bench("decode_video %d.%d", ist->file_index, ist->st->index);
    if (ret < 0)
        return ret;
    // With same_quant the source picture's quality travels along to the outputs, where
    // write_filtered passes it to the encoder; otherwise 0 is stored.
    const float quality = same_quant ? frame->quality : 0;
    if (!*got_output) {
        if (!pkt->size)
            signal_end_of_stream(ist);
        return ret;
    }
    if (ist->field_order >= 0)
        frame->top_field_first = ist->field_order;
    int64_t best_effort = mx_frame_get_best_effort_timestamp(frame);
    // Without a usable time the clock keeps the value decode_packet predicted from the preceding
    // pictures.
    if (best_effort != MX_NOPTS_VALUE)
        ist->next_pts = ist->pts = frame->pts = best_effort;
    /* FIXME: the codec layer has no picture deinterlacer yet: -deinterlace
     * fails for every picture, which passes as it is. */
    if (do_deinterlace)
        mx_log(nullptr, MX_LOG_WARNING, "Deinterlacing failed\n");
    native_rate_wait(ist);
    // The container's aspect ratio takes precedence over the one found in the coded pictures.
    if (ist->st->sample_aspect_ratio.num)
        frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;

    // A change of size or pixel format in mid-stream makes the existing graphs unusable, so they
    // are rebuilt before this picture is passed on. The last values are updated first, which keeps
    // the rebuild to one per change.
    if (dec->width != ist->last_width || dec->height != ist->last_height || dec->pix_fmt != ist->last_pix_fmt) {
        const char *old_fmt = mx_get_pix_fmt_name(ist->last_pix_fmt);
        const char *new_fmt = mx_get_pix_fmt_name(dec->pix_fmt);
        mx_log(nullptr, MX_LOG_INFO,
               "Input stream #%d:%d frame changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s\n", ist->file_index,
               ist->st->index, ist->last_width, ist->last_height, old_fmt ? old_fmt : "none", dec->width,
               dec->height, new_fmt ? new_fmt : "none");
        ist->last_width = dec->width;
        ist->last_height = dec->height;
        ist->last_pix_fmt = dec->pix_fmt;
        graph_rebuild_for(ist);
    }

    // Each graph input takes the picture in one of three ways: by reference to a pool buffer, by
    // reference to the packet's payload, or through the general call at the end. The two
    // references avoid copying the pixels but need a picture that matches the link exactly.
    for (int i = 0; i < ist->nb_graph_inputs; i++) {
        GraphInput *in = ist->graph_inputs[i];
        // The quality can be assigned only where the graph leads to a single output stream; with
        // several outputs it would be unclear which encoder it is meant for.
        if (in->graph->nb_outputs == 1 && in->graph->outputs[0]->ost)
            in->graph->outputs[0]->ost->last_quality = quality;
        if (!frame->sample_aspect_ratio.num)
            frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;
        const MxFilterLink *link = in->filter->outputs[0];
        // Compares with the size and format the buffer source was configured for. The reference
        // paths switch off the format check, so they may run only when this is false; otherwise
        // the frame takes the checked call.
        const bool changed = dec->width != link->w || dec->height != link->h || dec->pix_fmt != link->format;
        // The user buffer type marks pictures that live in memory from pool_get_buffer, which
        // open_decoder installs when uses_pool is set.
        if (ist->uses_pool && frame->type == MX_BUFFER_TYPE_USER && !changed) {
            MxBufferRef *ref = pool_wrap_frame(frame, dec->width, dec->height, dec->pix_fmt);
            if (!ref || mx_buffersrc_add_ref(in->filter, ref, MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT |
                                                                  MX_BUFFERSRC_FLAG_NO_COPY) < 0) {
                mx_log(nullptr, MX_LOG_FATAL, "Failed to inject frame into filter network\n");
                tool_exit(1);
            }
            continue;
        }
        /* Pictures inside the packet (raw video) go in by reference to the
         * packet's payload. */
        if (!changed && frame->type != MX_BUFFER_TYPE_USER) {
            // Null means that the picture cannot be shared with the packet. That is no failure:
            // the picture then goes through mx_buffersrc_add_frame below.
            if (MxBufferRef *ref = payload_wrap_frame(owner, frame, dec->width, dec->height, dec->pix_fmt)) {
                if (mx_buffersrc_add_ref(in->filter, ref, MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT |
                                                              MX_BUFFERSRC_FLAG_NO_COPY) < 0) {
                    mx_log(nullptr, MX_LOG_FATAL, "Failed to inject frame into filter network\n");
                    tool_exit(1);
                }
                continue;
            }
        }
        if (mx_buffersrc_add_frame(in->filter, frame, 0) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Failed to inject frame into filter network\n");
            tool_exit(1);
        }
    }
    return ret;
}

// Decodes one subtitle and encodes it directly for every interested output; subtitles pass through
// no filter graph. pkt->pts is still in the stream's time base here, as emit_subtitle expects.
// Without output there is nothing to release, so the early return skips mxsubtitle_free.
int decode_subtitle(InStream *ist, MxPacket *pkt, int *got_output)
{
    MxSubtitle sub;
    memset(&sub, 0, sizeof(sub));
    int ret = mxcodec_decode_subtitle2(ist->st->codec, &sub, got_output, pkt);
    if (ret < 0 || !*got_output)
        return ret;
    native_rate_wait(ist);
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        if (!ost->encoding_needed || !output_wants(ist, ost))
            continue;
        emit_subtitle(output_files[ost->file_index]->ctx, ost, ist, &sub, pkt->pts);
    }
    mxsubtitle_free(&sub);
    return ret;
}

/* The decoding branch of the packet bookkeeping; pkt null flushes. The
 * pictures may keep pkt's payload shared with the filter graphs; the caller
 * frees pkt as usual. */
int decode_packet(InStream *ist, MxPacket *pkt)
{
    const MxCodecContext *dec = ist->st->codec;
    MxPacket work;
    if (pkt) {
        // A shallow copy: its data and size move forward as frames are decoded, while pkt keeps
        // the original values for the stream copies and for the caller's mx_free_packet.
        work = *pkt;
    } else {
        mx_init_packet(&work);
        work.data = nullptr;
        work.size = 0;
    }
    // The packet's time in microseconds, used by decode_video for the first picture. Flushing has
    // no packet and therefore no time.
    int64_t pkt_pts = pkt && pkt->pts != MX_NOPTS_VALUE ? mx_rescale_q(pkt->pts, ist->st->time_base, MX_TIME_BASE_Q)
                                                        : MX_NOPTS_VALUE;
    int got_output = 0;
    bool flush_first = !pkt;
    // With a packet the loop runs until its bytes are used up. When flushing it runs at least
    // once, because the decoder has to be asked, and then as long as the last call produced
    // something.
    while (work.size > 0 || (!pkt && (flush_first || got_output))) {
        flush_first = false;
        // The current times take over the values predicted by the previous round, so that a second
        // frame in the same packet starts where the first one ended.
        ist->pts = ist->next_pts;
        ist->dts = ist->next_dts;
        // The sizes differ from the second round on, which means that the first frame did not use
        // up the packet. The warning is loud once per stream and then drops to the verbose level.
        if (work.size && pkt && work.size != pkt->size) {
            mx_log(nullptr, ist->warned_multi ? MX_LOG_VERBOSE : MX_LOG_WARNING,
                   "Multiple frames in a packet from stream %d\n", pkt->stream_index);
            ist->warned_multi = 1;
        }
        int ret;
        got_output = 0;
        switch (dec->codec_type) {
        case MXMEDIA_TYPE_AUDIO:
            ret = decode_audio(ist, &work, &got_output);
            break;
        case MXMEDIA_TYPE_VIDEO: {
            ret = decode_video(ist, &work, pkt, &got_output, &pkt_pts);
            int64_t duration = 0;
            // The packet's own duration is preferred. Without it the frame rate serves: a time
            // base of 1/50 with repeat_pict 1 gives two ticks, so 1000000 * 1 * 2 / 50 = 40000
            // microseconds.
            if (work.duration) {
                duration = mx_rescale_q(work.duration, ist->st->time_base, MX_TIME_BASE_Q);
            } else if (dec->time_base.num && dec->time_base.den) {
                int ticks = ist->st->parser ? ist->st->parser->repeat_pict + 1 : dec->ticks_per_frame;
                duration = static_cast<int64_t>(MX_TIME_BASE) * dec->time_base.num * ticks / dec->time_base.den;
            }
            // If the current dts or the duration is unknown, no honest prediction is possible. The
            // next dts is then marked unknown until process_packet seeds it again from a packet.
            if (ist->dts != MX_NOPTS_VALUE && duration)
                ist->next_dts += duration;
            else
                ist->next_dts = MX_NOPTS_VALUE;
            // The presentation clock moves when a picture comes out, unlike the decoding clock,
            // which moves for each packet; a decoder with delay takes packets in before it returns
            // pictures.
            if (got_output)
                ist->next_pts += duration;
            break;
        }
        case MXMEDIA_TYPE_SUBTITLE:
            ret = decode_subtitle(ist, &work, &got_output);
            break;
        default:
            // Data and other stream types have no decoder path, so a request to decode them is an
            // error.
            return -1;
        }
        if (ret < 0)
            return ret;
        // Both times described the first frame in the packet. Later rounds have to rely on the
        // running clock.
        work.dts = work.pts = MX_NOPTS_VALUE;
        if (pkt) {
            // Audio decoders report how many bytes they used, so one packet may hold several
            // frames: 400 used of 1000 leaves 600 for the next round. Video and subtitle decoders
            // are taken to use the whole packet, whatever they return.
            int used = dec->codec_type == MXMEDIA_TYPE_AUDIO ? ret : work.size;
            /* A decoder that takes nothing and gives nothing would be asked
             * again forever: the rest of the packet is dropped. */
            if (used <= 0 && !got_output)
                break;
            // Clamps the count to what is left, so a decoder that reports too much cannot push the
            // size below zero.
            used = MXMIN(used, work.size);
            work.data += used;
            work.size -= used;
        }
    }
    return 0;
}

// Passes one filtered buffer to its encoder. The time is converted to encoder ticks and shifted so
// that the output starts at zero; what lies before the start or beyond the duration limit is left
// out. The frame is reused between calls and does not own the samples, which the caller releases
// through ref.
void write_filtered(OutStream *ost, MxBufferRef *ref)
{
    OutFile *of = output_files[ost->file_index];
    MxCodecContext *enc = ost->st->codec;
    const MxFilterLink *link = ost->graph_output->filter->inputs[0];
    MxFrame *frame = ost->filtered_frame;
    int64_t pts = MX_NOPTS_VALUE;
    if (ref->pts != MX_NOPTS_VALUE) {
        // For a buffer at 2 s, an output start of 1.5 s and ticks of 1/48000 s, this gives 96000 -
        // 72000 = 24000. With an output start set, buffers whose result is negative are discarded.
        pts = mx_rescale_q(ref->pts, link->time_base, enc->time_base) -
              mx_rescale_q(of->seek_start, MX_TIME_BASE_Q, enc->time_base);
        if (of->seek_start && pts < 0)
            return;
    }
    if (mxfilter_copy_buf_props(frame, ref) < 0)
        return;
    frame->pts = pts;
    /* -t: the graphs do not know the output's duration; what lies beyond it
     * is not encoded, and a block of samples across it is cut there. */
    if (of->duration_limit != INT64_MAX && pts != MX_NOPTS_VALUE) {
        const int64_t end = mx_rescale_q(of->duration_limit, MX_TIME_BASE_Q, enc->time_base);
        if (pts >= end) {
            // Marks the stream as done, so collect_filtered stops visiting it and need_output no
            // longer counts it.
            ost->finished = 1;
            // Audio with many channels gets a separately allocated pointer array in extended_data;
            // when it differs from the built-in data array it has to be freed on each way out from
            // here on.
            if (frame->extended_data != frame->data)
                mx_freep(&frame->extended_data);
            return;
        }
        // Shortens the last audio block to end exactly at the limit: with the end at 48000 and a
        // block of 1024 samples at 47500, 500 samples remain.
        if (link->type == MXMEDIA_TYPE_AUDIO && pts + frame->nb_samples > end)
            frame->nb_samples = static_cast<int>(end - pts);
    }
    if (link->type == MXMEDIA_TYPE_VIDEO) {
        // Without an explicit aspect option the encoder follows the ratio of each picture, which
        // may change within the stream.
        if (!ost->aspect)
            enc->sample_aspect_ratio = ref->video->sample_aspect_ratio;
        emit_video(of->ctx, ost, frame, same_quant ? ost->last_quality : enc->global_quality);
    } else {
        emit_audio(of->ctx, ost, frame);
    }
    if (frame->extended_data != frame->data)
        mx_freep(&frame->extended_data);
}

// Moves everything the graphs can deliver into the encoders. A round first empties the sinks, then
// asks each graph to produce more; it ends when no graph made progress. The result is MXERROR_EOF
// once all graphs have ended, which tool_transcode does not treat as an error, and otherwise 0 or
// the last graph error.
int collect_filtered()
{
    int last_error = 0;
    for (;;) {
        for (int i = 0; i < nb_output_streams; i++) {
            OutStream *ost = output_streams[i];
            // Copied streams and subtitles have no graph output; finished streams take nothing
            // more, so what is still queued for them stays in the graph.
            if (!ost->graph_output || ost->finished)
                continue;
            MxFilterContext *sink = ost->graph_output->filter;
            if (!reuse_frame(&ost->filtered_frame))
                return MXERROR(ENOMEM);
            const MxCodecContext *enc = ost->st->codec;
            for (;;) {
                MxBufferRef *ref = nullptr;
                int ret;
                if (enc->codec_type == MXMEDIA_TYPE_AUDIO) {
                    // Encoders with a fixed frame size need exactly that many samples per call, so
                    // the sink regroups them. Encoders that accept variable sizes take the blocks
                    // as the filters made them.
                    if (!(enc->codec->capabilities & MX_CODEC_CAP_VARIABLE_FRAME_SIZE) && enc->frame_size > 0)
                        ret = mx_buffersink_read_samples(sink, &ref, enc->frame_size);
                    else
                        ret = mx_buffersink_read(sink, &ref);
                } else {
                    // Takes just what is already queued. Producing more is left to
                    // mxfilter_graph_request_oldest below, which serves the furthest-behind sink
                    // first and keeps the outputs in step.
                    ret = mx_buffersink_get_buffer_ref(sink, &ref, MX_BUFFERSINK_FLAG_NO_REQUEST);
                }
                if (ret < 0) {
                    // End of stream and "try again" merely say that the sink is empty; other codes
                    // are worth a warning, but none of them stops the run here.
                    if (ret != MXERROR_EOF && ret != MXERROR(EAGAIN)) {
                        char text[128];
                        mx_strerror(ret, text, sizeof(text));
                        mx_log(nullptr, MX_LOG_WARNING, "Error in mx_buffersink_get_buffer_ref(): %s\n", text);
                    }
                    break;
                }
                write_filtered(ost, ref);
                mxfilter_unref_buffer(ref);
            }
        }

        int progressed = 0, ended = 0, graphs = 0;
        for (int i = 0; i < nb_filtergraphs; i++) {
            // A graph may not have been built yet, in which case there is nothing to ask and it
            // must not count towards the ended ones.
            if (!filtergraphs[i]->graph)
                continue;
            graphs++;
            int ret = mxfilter_graph_request_oldest(filtergraphs[i]->graph);
            if (ret >= 0) {
                progressed++;
            } else if (ret == MXERROR_EOF) {
                ended++;
            } else if (ret != MXERROR(EAGAIN)) {
                char text[128];
                mx_strerror(ret, text, sizeof(text));
                mx_log(nullptr, MX_LOG_WARNING, "Error in request_frame(): %s\n", text);
                last_error = ret;
            }
        }
        // With two graphs, one ended and one waiting for input, the result is last_error, normally
        // 0; with both ended it is MXERROR_EOF. Having no graphs at all must not look like the
        // end, hence the test of graphs itself.
        if (!progressed)
            return ended == graphs && graphs ? MXERROR_EOF : last_error;
    }
}

// Fetches the packets that encoders with delay still hold. It must follow the last
// collect_filtered call, because an encoder that has been told of the end takes no further frames,
// and must precede the trailers. Subtitle encoders keep nothing back and are skipped.
void drain_encoders()
{
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        MxCodecContext *enc = ost->st->codec;
        MxFormatContext *oc = output_files[ost->file_index]->ctx;
        if (!ost->encoding_needed)
            continue;
        // A frame size of 0 or 1 belongs to encoders such as PCM, which turn samples into packets
        // at once and have nothing left.
        if (enc->codec_type == MXMEDIA_TYPE_AUDIO && enc->frame_size <= 1)
            continue;
        if (enc->codec_type == MXMEDIA_TYPE_VIDEO && (oc->oformat->flags & MXFMT_RAWPICTURE) &&
            enc->codec->id == MX_CODEC_ID_RAWVIDEO)
            continue;
        if (enc->codec_type != MXMEDIA_TYPE_AUDIO && enc->codec_type != MXMEDIA_TYPE_VIDEO)
            continue;
        const bool audio = enc->codec_type == MXMEDIA_TYPE_AUDIO;
        const char *desc = audio ? "Audio" : "Video";
        for (;;) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            pkt.data = nullptr;
            pkt.size = 0;
            int got_packet = 0;
            tool_bench(nullptr);
            // The null frame asks for the next delayed packet. The loop repeats this until a call
            // returns none.
            int ret = audio ? mxcodec_encode_audio2(enc, &pkt, nullptr, &got_packet)
                            : mxcodec_encode_video2(enc, &pkt, nullptr, &got_packet);
            tool_bench("flush %s %d.%d", desc, ost->file_index, ost->index);
            if (ret < 0) {
                mx_log(nullptr, MX_LOG_FATAL, "%s encoding failed\n", desc);
                tool_exit(1);
            }
            (audio ? audio_size : video_size) += got_packet ? pkt.size : 0;
            // Written before the check for a packet, so that statistics given with the final,
            // empty answer are stored too.
            if (ost->pass_log && enc->stats_out)
                fprintf(ost->pass_log, "%s", enc->stats_out);
            if (!got_packet)
                break;
            rescale_packet_ts(&pkt, enc->time_base, ost->st->time_base);
            tool_write_packet(oc, &pkt, ost);
            mx_free_packet(&pkt);
        }
    }
}

// Closes the codecs and the files and buffers used while they ran. It is also called when
// transcode_init fails, when a codec may be marked as needed without having been opened. stats_in
// is freed first because open_pass_log allocated it on the tool's side.
void close_codecs()
{
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        if (!ost->encoding_needed)
            continue;
        mx_freep(&ost->st->codec->stats_in);
        mxcodec_close(ost->st->codec);
    }
    for (int i = 0; i < nb_input_streams; i++)
        if (input_streams[i]->decoding_needed)
            mxcodec_close(input_streams[i]->st->codec);
    if (vstats_file) {
        fclose(vstats_file);
        vstats_file = nullptr;
    }
    mx_freep(&subtitle_out);
}

/* Two-pass statistics: read for the second pass, written by the first. */
void open_pass_log(OutStream *ost)
{
    MxCodecContext *codec = ost->st->codec;
    if (!(codec->flags & (MX_CODEC_FLAG_PASS1 | MX_CODEC_FLAG_PASS2)))
        return;
    char logname[1024];
    int index = -1;
    // The log name uses the position among all output streams, so the first stream gets
    // "korvid2pass-0.log" by default. Both passes must list their streams in the same order, or
    // the second reads another stream's statistics.
    for (int i = 0; i < nb_output_streams; i++)
        if (output_streams[i] == ost)
            index = i;
    snprintf(logname, sizeof(logname), "%s-%d.log",
             pass_logfilename_prefix ? pass_logfilename_prefix : "korvid2pass", index);
    if (ost->encoder && !strcmp(ost->encoder->name, "libx264")) {
        // libx264 reads and writes its statistics file itself and just needs the name. A name the
        // user gave is not overwritten, and no log is opened here.
        mx_dict_set(&ost->encoder_opts, "stats", logname, MX_DICT_DONT_OVERWRITE);
        return;
    }
    // Reading comes before writing on purpose: with both pass flags set, opening the file with
    // "wb" first would erase the statistics the second pass needs. The buffer now belongs to
    // codec->stats_in and is freed in close_codecs.
    if (codec->flags & MX_CODEC_FLAG_PASS2) {
        char *logbuffer = nullptr;
        size_t size = 0;
        if (cmd_read_whole_file(logname, &logbuffer, &size) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logname);
            tool_exit(1);
        }
        mx_free(codec->stats_in);
        codec->stats_in = logbuffer;
    }
    if (codec->flags & MX_CODEC_FLAG_PASS1) {
        ost->pass_log = fopen(logname, "wb");
        if (!ost->pass_log) {
            mx_log(nullptr, MX_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", logname,
                   strerror(errno));
            tool_exit(1);
        }
    }
}

// Settles an encoder's parameters without opening it. The order matters: the frame rate is fixed
// first, then a simple graph is built if the stream has none, and then size, format and rate are
// read from the graph's sink, since the encoder must match what the filters deliver. ist is null
// for outputs of complex graphs.
int setup_encoding(OutStream *ost, InStream *ist, MxFormatContext *oc, char *error, size_t error_size)
{
    MxCodecContext *codec = ost->st->codec;
    if (!ost->encoder)
        ost->encoder = mxcodec_find_encoder(codec->codec_id);
    if (!ost->encoder) {
        snprintf(error, error_size, "Encoder (codec %s) not found for output stream #%d:%d",
                 mxcodec_get_name(codec->codec_id), ost->file_index, ost->index);
        return MXERROR(EINVAL);
    }
    // Marks the source for decoding; open_decoder is later called for marked streams only, so this
    // has to happen before transcode_init reaches them.
    if (ist)
        ist->decoding_needed = 1;
    ost->encoding_needed = 1;

    if (codec->codec_type == MXMEDIA_TYPE_VIDEO) {
        // The frame rate comes from the user, else from the sink of an existing complex graph,
        // else from the input stream, and is 25 if that one is unusable.
        if (ost->graph_output && !ost->frame_rate.num)
            ost->frame_rate = mx_buffersink_get_frame_rate(ost->graph_output->filter);
        if (ist && !ost->frame_rate.num) {
            ost->frame_rate = ist->st->r_frame_rate;
            if (!ost->frame_rate.num || !ost->frame_rate.den)
                ost->frame_rate = MxRational{ 25, 1 };
        }
        // Codecs with a fixed list of rates get the nearest entry: a wish for 24.5 becomes 25 if
        // the list offers 24, 25 and 30, unless the user forces the rate.
        if (ost->encoder->supported_framerates && !ost->force_fps)
            ost->frame_rate =
                ost->encoder->supported_framerates[mx_find_nearest_q_idx(ost->frame_rate,
                                                                         ost->encoder->supported_framerates)];
    }

    if ((codec->codec_type == MXMEDIA_TYPE_VIDEO || codec->codec_type == MXMEDIA_TYPE_AUDIO) &&
        !ost->graph_output && ist) {
        // Without a decoder the stream's pictures or samples have no format
        // to build a graph from: say what is missing.
        if (!ist->decoder) {
            mx_log(nullptr, MX_LOG_FATAL, "Decoder (codec %s) not found for input stream #%d:%d\n",
                   mxcodec_get_name(ist->st->codec->codec_id), ist->file_index, ist->st->index);
            tool_exit(1);
        }
        if (graph_new_simple(ist, ost) < 0) {
            mx_log(nullptr, MX_LOG_FATAL, "Error opening filters!\n");
            tool_exit(1);
        }
    }

    switch (codec->codec_type) {
    case MXMEDIA_TYPE_AUDIO: {
        if (!ost->graph_output)
            break;
        // The link into the sink carries what the filters finally agreed on, which may differ from
        // the input's format.
        const MxFilterLink *link = ost->graph_output->filter->inputs[0];
        codec->sample_fmt = link->format;
        codec->sample_rate = static_cast<int>(link->sample_rate);
        codec->channel_layout = link->channel_layout;
        codec->channels = mx_get_channel_layout_nb_channels(codec->channel_layout);
        // One tick per sample, which lets emit_audio add sample counts to timestamps.
        codec->time_base = MxRational{ 1, codec->sample_rate };
        break;
    }
    case MXMEDIA_TYPE_VIDEO: {
        // One tick per frame: 30000/1001 frames per second gives ticks of 1001/30000 s. emit_video
        // relies on this when it advances sync_opts by one for each picture.
        codec->time_base = MxRational{ ost->frame_rate.den, ost->frame_rate.num };
        if (!ost->graph_output)
            break;
        const MxFilterLink *link = ost->graph_output->filter->inputs[0];
        // Covers a graph output without a known frame rate, for which the inverted rate has a zero
        // in it and is no usable time base.
        if (!codec->time_base.num || !codec->time_base.den)
            codec->time_base = link->time_base;
        // Ticks shorter than a millisecond mean more than 1000 frames per second. In constant-rate
        // mode emit_video would fill each of those ticks with a repeated picture, hence the
        // warning.
        if (mx_q2d(codec->time_base) < 0.001 &&
            (video_sync_method == 1 || (video_sync_method == -1 && !(oc->oformat->flags & MXFMT_VARIABLE_FPS))))
            mx_log(oc, MX_LOG_WARNING,
                   "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a "
                   "lower framerate, a different muxer or -vsync 2\n");
        // Converts the list in place from microseconds to encoder ticks, so 2000000 becomes 50 at
        // 1/25. It may run just once per stream, and emit_video compares the results with picture
        // times.
        for (int j = 0; j < ost->forced_kf_count; j++)
            ost->forced_kf_times[j] = mx_rescale_q(ost->forced_kf_times[j], MX_TIME_BASE_Q, codec->time_base);
        codec->width = link->w;
        codec->height = link->h;
        // Derives the pixel shape from the wanted display shape: 16:9 on 720x576 gives 1.7778 *
        // 576 / 720 = 1.4222, stored as 64/45. Without the option the filters' value is used.
        codec->sample_aspect_ratio = ost->st->sample_aspect_ratio =
            ost->aspect ? mx_d2q(ost->aspect * link->h / link->w, 255) : link->sample_aspect_ratio;
        codec->pix_fmt = link->format;
        // transcode_init copied the source's raw bit depth. If the filters changed the size or the
        // pixel format it may no longer hold, so the value of the option replaces it.
        if (!ist || codec->width != ist->st->codec->width || codec->height != ist->st->codec->height ||
            codec->pix_fmt != ist->st->codec->pix_fmt)
            codec->bits_per_raw_sample = frame_bits_per_raw_sample;
        break;
    }
    case MXMEDIA_TYPE_SUBTITLE:
        codec->time_base = MxRational{ 1, 1000 };
        break;
    default:
        break;
    }
    open_pass_log(ost);
    return 0;
}

// Stops the run for an experimental codec unless the user lowered the compliance level to -2 or
// below. Another codec for the same id is suggested if one exists that is not itself experimental.
void check_experimental(const MxCodec *codec, const MxCodecContext *ctx, const char *kind, int encoder)
{
    if (!(codec->capabilities & MX_CODEC_CAP_EXPERIMENTAL) || ctx->strict_std_compliance <= -2)
        return;
    mx_log(nullptr, MX_LOG_FATAL,
           "%s '%s' is experimental and might produce bad results.\nAdd '-strict experimental' if you want to "
           "use it.\n",
           kind, codec->name);
    const MxCodec *other = encoder ? mxcodec_find_encoder(codec->id) : mxcodec_find_decoder(codec->id);
    if (other && !(other->capabilities & MX_CODEC_CAP_EXPERIMENTAL))
        mx_log(nullptr, MX_LOG_FATAL, "Or use the non experimental %s '%s'.\n", kind, other->name);
    tool_exit(1);
}

// Opening a codec takes the options it knows out of the dictionary, so an entry still there was
// misspelt or does not apply. Ending the run is kinder than ignoring it silently, and the first
// such entry is reported.
void check_leftover_options(MxDictionary *opts)
{
    if (const MxDictionaryEntry *e = mx_dict_get(opts, "", nullptr, MX_DICT_IGNORE_SUFFIX)) {
        mx_log(nullptr, MX_LOG_FATAL, "Option %s not found.\n", e->key);
        tool_exit(1);
    }
}

// Opens an encoder whose parameters setup_encoding has prepared. Failures to open are returned
// with a text in error, so transcode_init can print it after the stream mapping; wrong options end
// the run directly.
int open_encoder(OutStream *ost, char *error, size_t error_size)
{
    MxCodecContext *codec = ost->st->codec;
    const InStream *ist = ost->source_index >= 0 ? input_streams[ost->source_index] : nullptr;
    if (ist && ist->st->codec->subtitle_header) {
        // The extra byte, zeroed by mx_mallocz, terminates the header for readers that treat it as
        // text; the stored size leaves it out. free_output_setup releases the copy.
        codec->subtitle_header = static_cast<uint8_t *>(mx_mallocz(ist->st->codec->subtitle_header_size + 1));
        if (!codec->subtitle_header)
            return MXERROR(ENOMEM);
        memcpy(codec->subtitle_header, ist->st->codec->subtitle_header, ist->st->codec->subtitle_header_size);
        codec->subtitle_header_size = ist->st->codec->subtitle_header_size;
    }
    if (mxcodec_open2(codec, ost->encoder, &ost->encoder_opts) < 0) {
        snprintf(error, error_size,
                 "Error while opening encoder for output stream #%d:%d - maybe incorrect parameters such as "
                 "bit_rate, rate, width or height",
                 ost->file_index, ost->index);
        return MXERROR(EINVAL);
    }
    check_experimental(ost->encoder, codec, "encoder", 1);
    check_leftover_options(ost->encoder_opts);
    // A value under 1000 suggests that kilobits were meant, as in 128 for 128000. It is a warning
    // because the value is still legal; 0 means unset and passes silently.
    if (codec->bit_rate && codec->bit_rate < 1000)
        mx_log(nullptr, MX_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
    extra_size += codec->extradata_size;
    if (codec->me_threshold && ist)
        input_streams[ost->source_index]->st->codec->debug |= 0x20;
    return 0;
}

int open_decoder(InStream *ist, char *error, size_t error_size)
{
    MxCodecContext *dec = ist->st->codec;
    if (!ist->decoder) {
        snprintf(error, error_size, "Decoder (codec %s) not found for input stream #%d:%d",
                 mxcodec_get_name(dec->codec_id), ist->file_index, ist->st->index);
        return MXERROR(EINVAL);
    }
    // Decoders that can draw into foreign memory use the stream's buffer pool, which lets
    // decode_video hand pictures to the graphs without copying. Deinterlacing would alter the
    // pictures, so the pool is not used with it.
    ist->uses_pool = (ist->decoder->capabilities & MX_CODEC_CAP_DR1) && !do_deinterlace;
    if (ist->uses_pool && dec->codec_type == MXMEDIA_TYPE_VIDEO) {
        // The callbacks have to be in place before the decoder is opened, and opaque gives them
        // the stream whose pool they serve.
        dec->get_buffer = pool_get_buffer;
        dec->release_buffer = pool_release_buffer;
        dec->opaque = ist;
    }
    if (mxcodec_open2(dec, ist->decoder, &ist->decoder_opts) < 0) {
        snprintf(error, error_size, "Error while opening decoder for input stream #%d:%d", ist->file_index,
                 ist->st->index);
        return MXERROR(EINVAL);
    }
    check_experimental(ist->decoder, dec, "decoder", 0);
    check_leftover_options(ist->decoder_opts);
    return 0;
}

// Prints where each output comes from: first the inputs of complex graphs, then one line per
// output stream. Simple graphs belong to a single pair of streams and show up only in that pair's
// line.
void print_stream_mapping()
{
    mx_log(nullptr, MX_LOG_INFO, "Stream mapping:\n");
    for (int i = 0; i < nb_input_streams; i++) {
        const InStream *ist = input_streams[i];
        for (int j = 0; j < ist->nb_graph_inputs; j++) {
            const GraphInput *in = ist->graph_inputs[j];
            if (!graph_is_complex(in->graph))
                continue;
            mx_log(nullptr, MX_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                   ist->decoder ? ist->decoder->name : "?", in->name ? in->name : "?");
            if (nb_filtergraphs > 1)
                mx_log(nullptr, MX_LOG_INFO, " (graph %d)", in->graph->index);
            mx_log(nullptr, MX_LOG_INFO, "\n");
        }
    }
    for (int i = 0; i < nb_output_streams; i++) {
        const OutStream *ost = output_streams[i];
        if (ost->attachment_name) {
            mx_log(nullptr, MX_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost->attachment_name, ost->file_index,
                   ost->index);
            continue;
        }
        if (ost->graph_output && graph_is_complex(ost->graph_output->graph)) {
            mx_log(nullptr, MX_LOG_INFO, "  %s", ost->graph_output->name ? ost->graph_output->name : "?");
            if (nb_filtergraphs > 1)
                mx_log(nullptr, MX_LOG_INFO, " (graph %d)", ost->graph_output->graph->index);
            mx_log(nullptr, MX_LOG_INFO, " -> Stream #%d:%d (%s)\n", ost->file_index, ost->index,
                   ost->encoder ? ost->encoder->name : "?");
            continue;
        }
        if (ost->source_index < 0)
            continue;
        const InStream *ist = input_streams[ost->source_index];
        mx_log(nullptr, MX_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file_index, ist->st->index, ost->file_index,
               ost->index);
        // Mentioned only when the output takes its timing from another stream than its data.
        if (ost->sync_ist && ost->sync_ist != ist)
            mx_log(nullptr, MX_LOG_INFO, " [sync #%d:%d]", ost->sync_ist->file_index, ost->sync_ist->st->index);
        if (ost->stream_copy)
            mx_log(nullptr, MX_LOG_INFO, " (copy)");
        else
            mx_log(nullptr, MX_LOG_INFO, " (%s -> %s)", ist->decoder ? ist->decoder->name : "?",
                   ost->encoder ? ost->encoder->name : "?");
        mx_log(nullptr, MX_LOG_INFO, "\n");
    }
}

// Prepares everything up to the written headers. Outputs get their parameters first, then encoders
// and decoders are opened, then the headers are written. After an error most later loops are
// skipped through the test of ret, and the dump, the mapping and the collected message are still
// printed; errors found earlier return at once.
int transcode_init()
{
    char error[1024] = "";
    int ret = 0;

    for (int i = 0; i < nb_input_files; i++) {
        const InFile *f = input_files[i];
        // Reading at native speed measures from here, so each affected stream gets its start on
        // the wall clock before decoding begins.
        if (f->native_rate)
            for (int j = 0; j < f->stream_count; j++)
                input_streams[f->first_stream + j]->wall_start = mx_gettime();
    }

    for (int i = 0; i < nb_output_files; i++) {
        MxFormatContext *oc = output_files[i]->ctx;
        if (!oc->nb_streams && !(oc->oformat->flags & MXFMT_NOSTREAMS)) {
            mx_dump_format(oc, i, oc->filename, 1);
            mx_log(nullptr, MX_LOG_ERROR, "Output file #%d does not contain any stream\n", i);
            return MXERROR(EINVAL);
        }
    }

    for (int i = 0; i < nb_filtergraphs; i++) {
        ToolGraph *g = filtergraphs[i];
        // Complex graphs are configured before the outputs because setup_encoding reads the
        // formats at their sinks. Simple graphs are built there, one per output.
        if (graph_is_complex(g) && (ret = mxfilter_graph_config(g->graph, nullptr)) < 0)
            return ret;
    }

    for (int i = 0; i < nb_output_streams && !ret; i++) {
        OutStream *ost = output_streams[i];
        MxFormatContext *oc = output_files[ost->file_index]->ctx;
        if (ost->attachment_name)
            continue;
        InStream *ist = ost->source_index >= 0 ? input_streams[ost->source_index] : nullptr;
        if (ist) {
            ost->st->disposition = ist->st->disposition;
            ost->st->codec->bits_per_raw_sample = ist->st->codec->bits_per_raw_sample;
            ost->st->codec->chroma_sample_location = ist->st->codec->chroma_sample_location;
        }
        if (ost->stream_copy) {
            ret = setup_stream_copy(ost, ist, oc);
            if (ret < 0)
                return ret;
            continue;
        }
        ret = setup_encoding(ost, ist, oc, error, sizeof(error));
    }

    for (int i = 0; i < nb_output_streams && !ret; i++) {
        OutStream *ost = output_streams[i];
        if (ost->encoding_needed)
            ret = open_encoder(ost, error, sizeof(error));
    }
    for (int i = 0; i < nb_input_streams && !ret; i++) {
        InStream *ist = input_streams[i];
        if (ist->decoding_needed)
            ret = open_decoder(ist, error, sizeof(error));
    }

    // Unknown predictions make process_packet seed both clocks from the first packet or from its
    // own starting values.
    for (int i = 0; i < nb_input_streams; i++)
        input_streams[i]->next_pts = input_streams[i]->next_dts = MX_NOPTS_VALUE;

    for (int i = 0; i < nb_input_files && !ret; i++) {
        MxFormatContext *ic = input_files[i]->ctx;
        for (unsigned j = 0; j < ic->nb_programs; j++) {
            MxProgram *p = ic->programs[j];
            int discard = MXDISCARD_ALL;
            // A program is discarded only if all its streams are: one stream in use keeps it, and
            // with it the data the demuxer must still read.
            for (unsigned k = 0; k < p->nb_stream_indexes; k++)
                if (!input_streams[input_files[i]->first_stream + p->stream_index[k]]->discard) {
                    discard = MXDISCARD_DEFAULT;
                    break;
                }
            p->discard = discard;
        }
    }

    for (int i = 0; i < nb_output_files && !ret; i++) {
        OutFile *of = output_files[i];
        // Set before the header because writing it may already block on the output, and a
        // termination signal must be able to interrupt that.
        of->ctx->interrupt_callback = tool_int_cb;
        if ((ret = mxformat_write_header(of->ctx, &of->opts)) < 0) {
            char errbuf[128];
            if (mx_strerror(ret, errbuf, sizeof(errbuf)) < 0)
                mx_strlcpy(errbuf, strerror(-ret), sizeof(errbuf));
            snprintf(error, sizeof(error),
                     "Could not write header for output file #%d (incorrect codec parameters ?): %s", i, errbuf);
            ret = MXERROR(EINVAL);
            break;
        }
        // Two marks with different lifetimes: header_written is cleared once the trailer is out,
        // while output_begun stays set and tells the end of tool_transcode which files to close.
        of->header_written = 1;
        of->output_begun = 1;
    }

    for (int i = 0; i < nb_output_files; i++)
        mx_dump_format(output_files[i]->ctx, i, output_files[i]->ctx->filename, 1);
    print_stream_mapping();

    if (ret) {
        mx_log(nullptr, MX_LOG_ERROR, "%s\n", error);
        return ret;
    }
    return 0;
}

// Compares the bytes written so far with the size limit, where UINT64_MAX means no limit. A limit
// can be passed by the packet in progress, since the check happens before the next one. Outputs
// without an I/O context are not measured.
bool file_full(const OutFile *of)
{
    return of->size_limit != UINT64_MAX && of->ctx->pb &&
           static_cast<uint64_t>(mxio_tell(of->ctx->pb)) >= of->size_limit;
}

// Tells the main loop whether some output still accepts data. It also has a side effect: a stream
// that has reached its frame limit finishes every stream of its file, so 100 video frames also end
// the audio beside them.
bool need_output()
{
    bool needed = false;
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        OutFile *of = output_files[ost->file_index];
        MxFormatContext *os = of->ctx;
        if (ost->finished || file_full(of))
            continue;
        if (ost->frame_number >= ost->frame_limit) {
            for (unsigned j = 0; j < os->nb_streams; j++)
                output_streams[of->first_stream + j]->finished = 1;
            continue;
        }
        needed = true;
    }
    return needed;
}

} // namespace

// Measures processor time between two calls. A null format starts the interval and the next call
// with a label prints it, so each codec call is framed by such a pair; another call in between
// would shorten the interval.
void tool_bench(const char *fmt, ...)
{
    if (!do_benchmark_all)
        return;
    int64_t t = cmd_user_time_us();
    if (fmt) {
        char label[1024];
        va_list va;
        va_start(va, fmt);
        vsnprintf(label, sizeof(label), fmt, va);
        va_end(va);
        printf("bench: %8" PRIu64 " %s \n", static_cast<uint64_t>(t - bench_last_time), label);
    }
    bench_last_time = t;
}

// The single way from encoders and stream copies to the muxer. It removes or repairs timestamps,
// applies the frame limit, runs the bitstream filters and then writes, either directly or through
// the interleaving queue. pkt must already be in the output stream's time base. A muxing error
// ends the run.
void tool_write_packet(MxFormatContext *s, MxPacket *pkt, OutStream *ost)
{
    MxCodecContext *codec = ost->st->codec;
    // In these modes the muxer is meant to assign the times itself, so the computed ones are taken
    // away.
    if ((codec->codec_type == MXMEDIA_TYPE_VIDEO && video_sync_method == 255) ||
        (codec->codec_type == MXMEDIA_TYPE_AUDIO && audio_sync_method < 0))
        pkt->pts = pkt->dts = MX_NOPTS_VALUE;

    if (codec->codec_type == MXMEDIA_TYPE_AUDIO && pkt->dts != MX_NOPTS_VALUE) {
        int64_t cur = ost->st->cur_dts;
        if (cur && cur != MX_NOPTS_VALUE) {
            // Most muxers need a strictly rising dts, so at least cur + 1; those flagged as not
            // strict accept an equal one. With cur 1000 and a dts of 998 both times become 1001,
            // and the gap of 3 is logged as a warning; a gap of up to 2 is just a debug message.
            int64_t max = cur + !(s->oformat->flags & MXFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
                mx_log(s, max - pkt->dts > 2 ? MX_LOG_WARNING : MX_LOG_DEBUG,
                       "Audio timestamp %" PRId64 " < %" PRId64 " invalid, cliping\n", pkt->dts, max);
                pkt->pts = pkt->dts = max;
            }
        }
    }

    /* Encoded video counts its frames where they are encoded. */
    if (!(codec->codec_type == MXMEDIA_TYPE_VIDEO && ost->encoding_needed)) {
        // Copied streams, encoded audio and subtitles are limited here, packet by packet. The
        // packet is released because the caller has passed it on.
        if (ost->frame_number >= ost->frame_limit) {
            mx_free_packet(pkt);
            return;
        }
        ost->frame_number++;
    }

    for (int i = 0; i < ost->nb_bsfs; i++) {
        MxPacket new_pkt = *pkt;
        // Filters form a chain, each working on the result of the one before. A positive result
        // means a newly allocated payload, 0 a payload that needs no separate release, and a
        // negative one a failure, after which the packet goes on as it was unless exit_on_error is
        // set.
        int ret = mx_bitstream_filter_filter(ost->bsf_chain[i], codec, nullptr, &new_pkt.data, &new_pkt.size,
                                             pkt->data, pkt->size, pkt->flags & MX_PKT_FLAG_KEY);
        if (ret > 0) {
            /* The side data moves to the new packet with its payload. */
            pkt->side_data = nullptr;
            pkt->side_data_elems = 0;
            mx_free_packet(pkt);
            // The new payload must be freed along with the packet, which the destructor arranges.
            // The old one was released just before, after its side data had been detached.
            new_pkt.destruct = mx_destruct_packet;
        } else if (ret < 0) {
            mx_log(nullptr, MX_LOG_ERROR, "Failed to open bitstream filter %s for stream %d with codec %s",
                   ost->bsf_chain[i]->filter->name, pkt->stream_index,
                   codec->codec ? codec->codec->name : "copy");
            cmd_print_error("", ret);
            if (exit_on_error)
                tool_exit(1);
            continue;
        }
        *pkt = new_pkt;
    }

    // Up to here the index may still be the input's or unset; the muxer needs the position within
    // this output file.
    pkt->stream_index = ost->index;
    /* One stream needs no interleaving: its packets go to the muxer as they
     * come, without a copy and a queue node each. */
    if (s->nb_streams == 1 && !s->oformat->interleave_packet) {
        int ret = mx_write_frame(s, pkt);
        mx_free_packet(pkt);
        if (ret < 0) {
            cmd_print_error("mx_write_frame()", ret);
            tool_exit(1);
        }
        return;
    }
    // The muxer holds packets back until it can order them by dts across the streams, so data may
    // reach the file much later than this call.
    int ret = mx_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        cmd_print_error("mx_interleaved_write_frame()", ret);
        tool_exit(1);
    }
}

namespace {

// Writes the progress line, and at the end the summary with the sizes per media type. Size and
// bitrate are those of the first output file. The values come from state the muxing path keeps up
// to date, so this must run before the outputs are closed.
void print_report(int is_last, int64_t timer_start, int64_t now)
{
    MxFormatContext *oc = output_files[0]->ctx;
    int64_t total = oc->pb ? mxio_size(oc->pb) : 0;
    // Outputs that cannot tell their size, such as pipes, report an error here; the current write
    // position is then the best measure.
    if (total < 0)
        total = oc->pb ? MXMAX(mxio_tell(oc->pb), 0) : 0;

    char buf[1024];
    buf[0] = '\0';
    bool first_video = true;
    int64_t pts = INT64_MAX;
    for (int i = 0; i < nb_output_streams; i++) {
        const OutStream *ost = output_streams[i];
        const MxCodecContext *enc = ost->st->codec;
        // A value of -1 shows that there is no quantiser to report, as with a copied stream.
        float q = -1;
        if (ost->encoding_needed && enc->coded_frame)
            q = enc->coded_frame->quality / static_cast<float>(118);
        if (!first_video && enc->codec_type == MXMEDIA_TYPE_VIDEO)
            mx_strlcatf(buf, sizeof(buf), "q=%2.1f ", q);
        if (first_video && enc->codec_type == MXMEDIA_TYPE_VIDEO) {
            float t = (now - timer_start) / 1000000.0f;
            // In the first second the quotient would be erratic, so 0 is shown until then.
            float fps = t > 1 ? ost->frame_number / t : 0;
            // The precision is the result of the comparison: one decimal below 9.95, none from
            // there on, so 9.5 prints as "9.5" and 24.6 as "25".
            mx_strlcatf(buf, sizeof(buf), "frame=%5d fps=%3.*f q=%3.1f ", ost->frame_number, fps < 9.95, fps, q);
            if (is_last)
                mx_strlcat(buf, "L", sizeof(buf));
            if (qp_hist) {
                int qp = static_cast<int>(lrintf(q));
                if (qp >= 0 && qp < 52)
                    qp_histogram[qp]++;
                // One hexadecimal digit per quantiser on a logarithmic scale: 0 hits show 0, 1 hit
                // shows 1 and 255 hits show 8. The added 1 avoids the logarithm of zero.
                for (int j = 0; j < 32; j++)
                    mx_strlcatf(buf, sizeof(buf), "%X", static_cast<int>(lrint(log2(qp_histogram[j] + 1))));
            }
            first_video = false;
        }
        if (ost->st->time_base.den) {
            // The report shows the time of the output that is furthest behind, since the file is
            // complete only up to there.
            int64_t p = mx_rescale_q(ost->st->pts.val, ost->st->time_base, MX_TIME_BASE_Q);
            if (p != MX_NOPTS_VALUE)
                pts = MXMIN(pts, p);
        }
    }
    if (pts == INT64_MAX)
        pts = 0;

    // For a pts of 3723450000 microseconds this gives 3723 s and a rest of 450000, printed as
    // 01:02:03.45.
    int secs = static_cast<int>(pts / MX_TIME_BASE);
    int us = static_cast<int>(pts % MX_TIME_BASE);
    int mins = secs / 60;
    secs %= 60;
    int hours = mins / 60;
    mins %= 60;
    // Bits divided by milliseconds are kbit/s: 1000000 bytes over 8 s are 8000000 / 8000 = 1000.
    double bitrate = pts ? total * 8 / (pts / 1000.0) : 0;

    mx_strlcatf(buf, sizeof(buf), "size=%8.0fkB time=", total / 1024.0);
    mx_strlcatf(buf, sizeof(buf), "%02d:%02d:%02d.%02d ", hours, mins, secs, (100 * us) / MX_TIME_BASE);
    mx_strlcatf(buf, sizeof(buf), "bitrate=%6.1fkbits/s", bitrate);
    if (dup_count || drop_count)
        mx_strlcatf(buf, sizeof(buf), " dup=%d drop=%d", dup_count, drop_count);
    // The carriage return puts the cursor back, so the next report overwrites this one; the blanks
    // before it cover the tail of a longer line.
    mx_log(nullptr, MX_LOG_INFO, "%s    \r", buf);
    fflush(stderr);

    if (is_last) {
        int64_t raw = audio_size + video_size + subtitle_size + extra_size;
        mx_log(nullptr, MX_LOG_INFO, "\n");
        mx_log(nullptr, MX_LOG_INFO,
               "video:%1.0fkB audio:%1.0fkB subtitle:%1.0f global headers:%1.0fkB muxing overhead %f%%\n",
               video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, extra_size / 1024.0,
               raw ? (total - raw) * 100.0 / raw : 0.0);
        if (!raw)
            mx_log(nullptr, MX_LOG_WARNING,
                   "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n");
    }
}

/* A line typed after a command key, without its end; waits for it.
 * Returns -1 when a termination signal arrives meanwhile. */
int read_line(char *buf, size_t size)
{
    // Polls for keys instead of blocking, because the terminal is in raw mode and a signal must
    // still be noticed. A closed input ends the line, which prevents an endless wait.
    size_t n = 0;
    for (;;) {
        int k = cmd_read_key();
        if (received_nb_signals)
            return -1;
        if (k < 0) {
            if (!cmd_stdin_open())
                break;
            mx_usleep(10000);
            continue;
        }
        if (k == '\n' || k == '\r')
            break;
        // Characters beyond the buffer are read but not stored, so they are not taken for command
        // keys later. One place is kept for the terminator.
        if (n + 1 < size)
            buf[n++] = static_cast<char>(k);
    }
    buf[n] = '\0';
    return 0;
}

// Handles at most one key per call; a negative result asks tool_transcode to stop its loop, after
// which the outputs are still completed. While a command line is being typed, transcoding waits.
int check_keyboard(int64_t now)
{
    if (received_nb_signals)
        return MXERROR_EXIT;
    // The main loop comes by for every packet, so the keyboard is looked at no more than ten times
    // per second.
    if (!stdin_interaction || now - last_key_poll < 100000)
        return 0;
    last_key_poll = now;
    int key = cmd_read_key();
    if (key < 0)
        return 0;
    switch (key) {
    case 'q':
        return MXERROR_EXIT;
    case '+':
        mx_log_set_level(mx_log_get_level() + 10);
        break;
    case '-':
        mx_log_set_level(mx_log_get_level() - 10);
        break;
    case 's':
        qp_hist ^= 1;
        break;
    case 'h':
        // Steps through three states: nothing, packet headers, headers with payload, and back to
        // nothing. Dumps are logged at the debug level, hence the raised level afterwards.
        if (do_hex_dump) {
            do_hex_dump = do_pkt_dump = 0;
        } else if (do_pkt_dump) {
            do_hex_dump = 1;
        } else {
            do_pkt_dump = 1;
        }
        mx_log_set_level(MX_LOG_DEBUG);
        break;
    case 'c':
    case 'C': {
        char line[4096], target[64], command[256], arg[256] = "";
        double time;
        fprintf(stderr, "\nEnter command: <target> <time> <command>[ <argument>]\n");
        if (read_line(line, sizeof(line)) < 0)
            return MXERROR_EXIT;
        // The widths are one below the buffer sizes, which leaves room for the terminators. The
        // argument may be missing, so three converted fields are enough and arg keeps its initial
        // value.
        int n = sscanf(line, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
        if (n < 3) {
            mx_log(nullptr, MX_LOG_ERROR,
                   "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n", MXMAX(n, 0),
                   line);
            break;
        }
        mx_log(nullptr, MX_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time,
               command, arg);
        for (int i = 0; i < nb_filtergraphs; i++) {
            MxFilterGraph *graph = filtergraphs[i]->graph;
            if (!graph)
                continue;
            // A negative time means now, and the filters' reply is printed. Other times queue the
            // command in the graph until its clock gets there. For immediate commands the
            // lower-case key stops at the first filter that accepts it, the upper-case key
            // addresses all that match.
            if (time < 0) {
                char reply[4096] = "";
                int r = mxfilter_graph_send_command(graph, target, command, arg, reply, sizeof(reply),
                                                    key == 'c' ? MXFILTER_CMD_FLAG_ONE : 0);
                fprintf(stderr, "Command reply for stream %d: ret:%d res:%s\n", i, r, reply);
            } else {
                mxfilter_graph_queue_command(graph, target, command, arg, 0, time);
            }
        }
        break;
    }
    case 'd':
    case 'D': {
        int debug = 0;
        if (key == 'D') {
            // Moves on to the next single bit, starting from the first input stream's value: 0
            // becomes 1, then 2, 4 and so on. From 0x20 the next step is 0x40, which is masked, so
            // the loop goes on to 0x80.
            debug = nb_input_streams ? input_streams[0]->st->codec->debug << 1 : 0;
            if (!debug)
                debug = 1;
            while (debug & 0x6040) /* the motion-vector and buffer debug bits are not cycled */
                debug <<= 1;
        } else {
            char line[32];
            char *end;
            if (read_line(line, sizeof(line)) < 0)
                return MXERROR_EXIT;
            long v = strtol(line, &end, 10);
            // Rejects an empty line and trailing characters, so "12x" is an error. The value then
            // stays 0, and the loops below set that on all streams.
            if (end == line || *end)
                fprintf(stderr, "error parsing debug value\n");
            else
                debug = static_cast<int>(v);
        }
        for (int i = 0; i < nb_input_streams; i++)
            input_streams[i]->st->codec->debug = debug;
        for (int i = 0; i < nb_output_streams; i++)
            output_streams[i]->st->codec->debug = debug;
        if (debug)
            mx_log_set_level(MX_LOG_DEBUG);
        fprintf(stderr, "debug=%d\n", debug);
        break;
    }
    case '?':
        fprintf(stderr, "key    function\n"
                        "?      show this help\n"
                        "+      increase verbosity\n"
                        "-      decrease verbosity\n"
                        "c      Send command to filtergraph\n"
                        "D      cycle through available debug modes\n"
                        "h      dump packets/hex press to cycle through the 3 states\n"
                        "q      quit\n"
                        "s      Show QP histogram\n");
        break;
    default:
        break;
    }
    return 0;
}

// Holds a stream back until the wall clock has caught up with its dts, counted in microseconds
// since wall_start. A stream at 2000000 that arrives after 1.5 s waits half a second. It returns
// at once for inputs without the native-rate option, and a termination signal ends the wait early.
void native_rate_wait(InStream *ist)
{
    if (!input_files[ist->file_index]->native_rate)
        return;
    for (;;) {
        int64_t elapsed = mx_gettime() - ist->wall_start;
        if (ist->dts <= elapsed || received_nb_signals)
            return;
        /* In slices, so that a signal is seen soon. */
        mx_usleep(static_cast<unsigned>(MXMIN(ist->dts - elapsed, 100000)));
    }
}

// Decides whether this input stream currently feeds the given output, judged by the stream's own
// clock in microseconds. It is more than a query: passing the duration limit marks the output as
// finished.
int output_wants(InStream *ist, OutStream *ost)
{
    const OutFile *of = output_files[ost->file_index];
    if (ost->source_index < 0 || input_streams[ost->source_index] != ist)
        return 0;
    if (of->seek_start && ist->pts < of->seek_start)
        return 0;
    // The limit counts from the output's start: with a start at 10 s and a duration of 5 s, the
    // stream ends when its clock reaches 15 s.
    if (of->duration_limit != INT64_MAX &&
        mx_compare_ts(ist->pts, MX_TIME_BASE_Q, of->duration_limit + of->seek_start, MX_TIME_BASE_Q) >= 0) {
        ost->finished = 1;
        return 0;
    }
    return 1;
}

// Sends one input packet to an output without decoding it. Times are converted to the output's
// time base and shifted by the output's start. The payload is normally borrowed from pkt, which
// the caller still owns and may pass to other outputs as well.
void stream_copy(InStream *ist, OutStream *ost, const MxPacket *pkt)
{
    OutFile *of = output_files[ost->file_index];
    MxRational otb = ost->st->time_base;
    int64_t ost_tb_start_time = mx_rescale_q(of->seek_start, MX_TIME_BASE_Q, otb);

    // A copy should begin with a key packet, because a decoder cannot use what comes before it.
    // frame_number stays 0 until the first packet has been written, so the leading ones are
    // skipped one after the other.
    if (!ost->frame_number && !(pkt->flags & MX_PKT_FLAG_KEY) && !ost->copy_leading_nonkey)
        return;

    switch (ost->st->codec->codec_type) {
    case MXMEDIA_TYPE_AUDIO: audio_size += pkt->size; break;
    case MXMEDIA_TYPE_VIDEO:
        video_size += pkt->size;
        ost->sync_opts++;
        break;
    case MXMEDIA_TYPE_SUBTITLE: subtitle_size += pkt->size; break;
    default: break;
    }

    MxPacket opkt;
    mx_init_packet(&opkt);
    opkt.pts = pkt->pts != MX_NOPTS_VALUE ? mx_rescale_q(pkt->pts, ist->st->time_base, otb) - ost_tb_start_time
                                          : MX_NOPTS_VALUE;
    // A missing dts is replaced by the stream's running clock, which is in microseconds and needs
    // its own conversion. A missing pts stays missing.
    if (pkt->dts == MX_NOPTS_VALUE)
        opkt.dts = mx_rescale_q(ist->dts, MX_TIME_BASE_Q, otb);
    else
        opkt.dts = mx_rescale_q(pkt->dts, ist->st->time_base, otb);
    opkt.dts -= ost_tb_start_time;
    opkt.duration = static_cast<int>(mx_rescale_q(pkt->duration, ist->st->time_base, otb));
    // Text subtitles carry their display time here.
    if (pkt->convergence_duration > 0)
        opkt.convergence_duration = mx_rescale_q(pkt->convergence_duration, ist->st->time_base, otb);
    opkt.flags = pkt->flags;

    MxCodecID id = ost->st->codec->codec_id;
    // The parser may move global headers into or out of the payload for the output's needs. The
    // codecs named here are copied untouched.
    if (id != MX_CODEC_ID_H264 && id != MX_CODEC_ID_MPEG1VIDEO && id != MX_CODEC_ID_MPEG2VIDEO &&
        id != MX_CODEC_ID_VC1 && ist->st->parser) {
        int ret = mx_parser_change(ist->st->parser, ost->st->codec, &opkt.data, &opkt.size, pkt->data, pkt->size,
                                   pkt->flags & MX_PKT_FLAG_KEY);
        // A positive result means that the parser allocated a new payload, which opkt then has to
        // free. Only in this case does it get a destructor: a borrowed payload must survive
        // mx_free_packet(&opkt).
        if (ret > 0)
            opkt.destruct = mx_destruct_packet;
        else if (ret < 0) {
            opkt.data = pkt->data;
            opkt.size = pkt->size;
        }
    } else {
        opkt.data = pkt->data;
        opkt.size = pkt->size;
    }
    /* FIXME: muxers that take raw pictures (MXFMT_RAWPICTURE) get a picture
     * description once such a muxer exists. */

    tool_write_packet(output_files[ost->file_index]->ctx, &opkt, ost);
    ost->st->codec->frame_number++;
    mx_free_packet(&opkt);
}

/* The clock of a stream that is only copied: the packet's own length. */
void advance_copy_clock(InStream *ist, const MxPacket *pkt)
{
    // The decoders move the clock for decoded streams; here it is derived from the packet alone.
    // The current dts takes over the prediction and the prediction grows by the packet's length,
    // so 1024 samples at 48000 Hz add 21333 microseconds. Packets arrive in decoding order, so pts
    // simply follows dts.
    const MxCodecContext *dec = ist->st->codec;
    native_rate_wait(ist);
    ist->dts = ist->next_dts;
    switch (dec->codec_type) {
    case MXMEDIA_TYPE_AUDIO:
        if (dec->frame_size && dec->sample_rate)
            ist->next_dts += static_cast<int64_t>(MX_TIME_BASE) * dec->frame_size / dec->sample_rate;
        else if (pkt->duration > 0)
            /* PCM has no frame size: a packet lasts as long as its samples. */
            ist->next_dts += mx_rescale_q(pkt->duration, ist->st->time_base, MX_TIME_BASE_Q);
        break;
    case MXMEDIA_TYPE_VIDEO:
        if (pkt->duration) {
            ist->next_dts += mx_rescale_q(pkt->duration, ist->st->time_base, MX_TIME_BASE_Q);
        } else if (dec->time_base.num != 0) {
            int ticks = ist->st->parser ? ist->st->parser->repeat_pict + 1 : dec->ticks_per_frame;
            ist->next_dts += static_cast<int64_t>(MX_TIME_BASE) * dec->time_base.num * ticks / dec->time_base.den;
        }
        break;
    default:
        break;
    }
    ist->pts = ist->dts;
    ist->next_pts = ist->next_dts;
}

// Takes one packet through the clock, the decoder and the stream copies; a null packet flushes the
// decoder instead. The stream's dts, pts and their predictions are in microseconds throughout.
// Decoded frames end up in the filter graphs, from which the caller collects them with
// collect_filtered.
int process_packet(InStream *ist, MxPacket *pkt)
{
    const MxCodecContext *dec = ist->st->codec;
    if (!ist->saw_first_ts) {
        ist->dts = 0;
        if (ist->st->avg_frame_rate.num) {
            // With reordered pictures decoding starts before presentation, so the first dts is
            // negative: two B-frames at 25 frames per second give -2 * 1000000 / 25 = -80000
            // microseconds.
            double d = -static_cast<double>(dec->has_b_frames) * MX_TIME_BASE / mx_q2d(ist->st->avg_frame_rate);
            // Converting a double outside the 64-bit range is undefined in C++, and a tiny frame
            // rate could produce one; the time then counts as unknown.
            ist->dts = d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : MX_NOPTS_VALUE;
        }
        ist->pts = 0;
        // A copied stream has no decoder to supply times, so its clock starts at the first
        // packet's pts.
        if (pkt && pkt->pts != MX_NOPTS_VALUE && !ist->decoding_needed) {
            ist->dts += mx_rescale_q(pkt->pts, ist->st->time_base, MX_TIME_BASE_Q);
            ist->pts = ist->dts;
        }
        ist->saw_first_ts = 1;
    }
    if (ist->next_dts == MX_NOPTS_VALUE)
        ist->next_dts = ist->dts;
    if (ist->next_pts == MX_NOPTS_VALUE)
        ist->next_pts = ist->pts;
    if (!pkt)
        return ist->decoding_needed ? decode_packet(ist, nullptr) : 0;

    if (pkt->dts != MX_NOPTS_VALUE) {
        // A dts from the demuxer overrules the prediction, so rounding errors do not add up over
        // the file.
        ist->next_dts = ist->dts = mx_rescale_q(pkt->dts, ist->st->time_base, MX_TIME_BASE_Q);
        // For decoded video the pts must come from the decoder, since packet order differs from
        // display order. Elsewhere the two orders agree and dts serves for both.
        if (dec->codec_type != MXMEDIA_TYPE_VIDEO || !ist->decoding_needed)
            ist->next_pts = ist->pts = ist->dts;
    }

    /* An input stream may feed encoders and copies at once: the decoder
     * moves the four timestamps for both, and every copy below still gets
     * the packet, also when the decoder rejected it. */
    int ret = 0;
    if (ist->decoding_needed)
        ret = decode_packet(ist, pkt);
    else
        advance_copy_clock(ist, pkt);

    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        /* A full file takes nothing more, whatever the other outputs need. */
        if (ost->encoding_needed || file_full(output_files[ost->file_index]) || !output_wants(ist, ost))
            continue;
        stream_copy(ist, ost, pkt);
    }
    // The decoder's error is reported after the copies have had their packet, so a damaged frame
    // costs the encoders something but not the copies.
    return ret;
}

// Returns either buf or a constant text, so the caller must use the result and not buf, which is
// left unwritten for a missing time.
const char *ts_text(char *buf, size_t size, int64_t ts)
{
    if (ts == MX_NOPTS_VALUE)
        return "NOPTS";
    snprintf(buf, size, "%" PRId64, ts);
    return buf;
}

const char *time_text(char *buf, size_t size, int64_t ts, MxRational tb)
{
    if (ts == MX_NOPTS_VALUE)
        return "NOPTS";
    snprintf(buf, size, "%.6g", mx_q2d(tb) * ts);
    return buf;
}

/* Input offset, time scale and the discontinuity rules. */
void correct_timestamps(InFile *ifile, InStream *ist, MxPacket *pkt)
{
    // Works in a fixed order: offset, then scale, then the check against the prediction in
    // next_dts. The offset belongs to the whole file, so a correction made for one stream also
    // applies to later packets of the others.
    const MxRational tb = ist->st->time_base;
    if (pkt->dts != MX_NOPTS_VALUE)
        pkt->dts += mx_rescale_q(ifile->ts_offset, MX_TIME_BASE_Q, tb);
    if (pkt->pts != MX_NOPTS_VALUE)
        pkt->pts += mx_rescale_q(ifile->ts_offset, MX_TIME_BASE_Q, tb);
    if (pkt->pts != MX_NOPTS_VALUE)
        pkt->pts = static_cast<int64_t>(pkt->pts * ist->ts_scale);
    if (pkt->dts != MX_NOPTS_VALUE)
        pkt->dts = static_cast<int64_t>(pkt->dts * ist->ts_scale);

    if (debug_ts) {
        char b[6][64];
        mx_log(nullptr, MX_LOG_INFO,
               "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s next_pts_time:%s  "
               "pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%" PRId64 "\n",
               ifile->first_stream + pkt->stream_index, mx_get_media_type_string(ist->st->codec->codec_type),
               ts_text(b[0], 64, ist->next_dts), time_text(b[1], 64, ist->next_dts, MX_TIME_BASE_Q),
               ts_text(b[2], 64, ist->next_pts), time_text(b[3], 64, ist->next_pts, MX_TIME_BASE_Q),
               ts_text(b[4], 64, pkt->pts), time_text(b[5], 64, pkt->pts, tb), ts_text(b[4], 64, pkt->dts),
               time_text(b[5], 64, pkt->dts, tb), ifile->ts_offset);
    }

    // Without a dts or a prediction there is nothing to compare, and with copy_ts the source's
    // times are wanted as they are.
    if (pkt->dts == MX_NOPTS_VALUE || ist->next_dts == MX_NOPTS_VALUE || copy_ts)
        return;
    const bool is_subtitle = ist->st->codec->codec_type == MXMEDIA_TYPE_SUBTITLE;
    int64_t pkt_dts = mx_rescale_q(pkt->dts, tb, MX_TIME_BASE_Q);
    float delta = static_cast<float>(pkt_dts - ist->next_dts);
    if (ifile->ctx->iformat->flags & MXFMT_TS_DISCONT) {
        const float threshold = 1e6f * dts_delta_threshold;
        // Three signs of a break: a jump back beyond the threshold, a jump ahead beyond it, or a
        // time before the stream's current pts. Subtitles may jump ahead, because long pauses
        // between them are normal. The extra microsecond absorbs rounding.
        if (delta < -threshold || (delta > threshold && !is_subtitle) || pkt_dts + 1 < ist->pts) {
            // With a prediction of 5 s, a packet at 100 s and a threshold of 10 s, delta is 95 s.
            // The offset shrinks by that amount, which brings this packet and those after it back
            // to the expected timeline.
            ifile->ts_offset -= static_cast<int64_t>(delta);
            mx_log(nullptr, MX_LOG_DEBUG, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                   static_cast<int64_t>(delta), ifile->ts_offset);
            pkt->dts -= mx_rescale_q(static_cast<int64_t>(delta), MX_TIME_BASE_Q, tb);
            if (pkt->pts != MX_NOPTS_VALUE)
                pkt->pts -= mx_rescale_q(static_cast<int64_t>(delta), MX_TIME_BASE_Q, tb);
        }
        return;
    }
    const float threshold = 1e6f * dts_error_threshold;
    if (delta < -threshold || (delta > threshold && !is_subtitle) || pkt_dts + 1 < ist->pts) {
        mx_log(nullptr, MX_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
               ist->next_dts, pkt->stream_index);
        // In formats without planned discontinuities a wild time is taken for damage: it is
        // dropped, the offset stays, and process_packet carries on with its prediction. dts and
        // pts are judged separately, so one may survive without the other.
        pkt->dts = MX_NOPTS_VALUE;
    }
    if (pkt->pts != MX_NOPTS_VALUE) {
        int64_t pkt_pts = mx_rescale_q(pkt->pts, tb, MX_TIME_BASE_Q);
        delta = static_cast<float>(pkt_pts - ist->next_dts);
        if (delta < -threshold || (delta > threshold && !is_subtitle) || pkt_pts + 1 < ist->pts) {
            mx_log(nullptr, MX_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                   ist->next_dts, pkt->stream_index);
            pkt->pts = MX_NOPTS_VALUE;
        }
    }
}

/* The input whose streams are furthest behind, or -1. */
int choose_input_file()
{
    // Reading from the input that lags most keeps the outputs close together in time and the
    // queues short. Discarded streams, files put aside after EAGAIN and files at their end do not
    // take part; on a tie the earlier stream wins.
    int64_t best = INT64_MAX;
    int file_index = -1;
    for (int i = 0; i < nb_input_streams; i++) {
        const InStream *ist = input_streams[i];
        const InFile *f = input_files[ist->file_index];
        if (ist->discard || no_packet[ist->file_index] || f->eof_reached)
            continue;
        if (ist->pts < best) {
            best = ist->pts;
            file_index = ist->file_index;
        }
    }
    return file_index;
}

} // namespace

// Runs the whole job: set-up, then a loop that reads one packet at a time from the input furthest
// behind, processes it and collects the filtered frames, then the flush and the closing of the
// outputs. Errors in input data do not stop it unless exit_on_error is set; an unreadable input
// still makes the final result an error.
int tool_transcode()
{
    int ret;
    int64_t timer_start;
    bool read_failed = false;

    // At least one byte is requested, because an empty allocation could return null and look like
    // a lack of memory.
    no_packet = static_cast<uint8_t *>(mx_mallocz(MXMAX(nb_input_files, 1)));
    if (!no_packet)
        return MXERROR(ENOMEM);
    if ((ret = transcode_init()) < 0) {
        close_codecs();
        free_output_setup();
        return ret;
    }
    if (!using_stdin && stdin_interaction) {
        mx_log(nullptr, MX_LOG_INFO, "Press [q] to stop, [?] for help\n");
        cmd_raw_terminal();
    }
    timer_start = mx_gettime();
    int64_t last_report = -1;

    while (!received_sigterm) {
        int64_t now = mx_gettime();
        if (!using_stdin && check_keyboard(now) < 0)
            break;
        if (!need_output()) {
            mx_log(nullptr, MX_LOG_VERBOSE, "No more output streams to write to, finishing.\n");
            break;
        }
        int file_index = choose_input_file();
        if (file_index < 0) {
            // Each remaining input has said that it has nothing yet. They are all asked again
            // after 10 ms, which avoids a busy loop; if none was put aside, the inputs are really
            // exhausted.
            if (no_packet_count) {
                no_packet_count = 0;
                memset(no_packet, 0, nb_input_files);
                mx_usleep(10000);
                continue;
            }
            mx_log(nullptr, MX_LOG_VERBOSE, "No more inputs to read from, finishing.\n");
            break;
        }

        InFile *ifile = input_files[file_index];
        MxFormatContext *is = ifile->ctx;
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        ret = mx_read_frame(is, &pkt);
        if (ret == MXERROR(EAGAIN)) {
            no_packet[file_index] = 1;
            no_packet_count++;
            continue;
        }
        if (ret < 0) {
            if (ret != MXERROR_EOF && ret != MXERROR_EXIT) {
                /* A damaged or unreadable input: what was read is kept, and
                 * the run reports the failure. */
                char errbuf[128];
                if (mx_strerror(ret, errbuf, sizeof(errbuf)) < 0)
                    mx_strlcpy(errbuf, strerror(-ret), sizeof(errbuf));
                mx_log(nullptr, MX_LOG_ERROR, "Error while reading %s: %s\n", is->filename, errbuf);
                read_failed = true;
            }
            // At the end of a file its decoders are flushed right away. The frames wait in the
            // graphs until the next collect_filtered call, at the latest the one after the loop.
            ifile->eof_reached = 1;
            for (int i = 0; i < ifile->stream_count; i++) {
                InStream *ist = input_streams[ifile->first_stream + i];
                if (ist->decoding_needed)
                    process_packet(ist, nullptr);
            }
            if (opt_shortest)
                break;
            continue;
        }

        // Time has passed with this packet, so inputs that had nothing to offer may be asked
        // again.
        no_packet_count = 0;
        memset(no_packet, 0, nb_input_files);
        if (do_pkt_dump)
            mx_pkt_dump_log2(nullptr, MX_LOG_DEBUG, &pkt, do_hex_dump, is->streams[pkt.stream_index]);

        // A demuxer may discover streams after opening. They have no entry in input_streams, so
        // their packets are freed unused; without this test the index would reach into the next
        // file's streams.
        if (pkt.stream_index < ifile->stream_count) {
            InStream *ist = input_streams[ifile->first_stream + pkt.stream_index];
            if (!ist->discard) {
                correct_timestamps(ifile, ist, &pkt);
                ret = process_packet(ist, &pkt);
                if (ret >= 0)
                    ret = collect_filtered();
                if (ret < 0 && ret != MXERROR_EOF) {
                    mx_log(nullptr, MX_LOG_ERROR, "Error while decoding stream #%d:%d\n", ist->file_index,
                           ist->st->index);
                    if (exit_on_error)
                        tool_exit(1);
                    mx_free_packet(&pkt);
                    continue;
                }
            }
        }
        mx_free_packet(&pkt);

        if (print_stats) {
            // The first packet just starts the interval; from then on a report follows at most
            // every half second.
            if (last_report < 0) {
                last_report = now;
            } else if (now - last_report >= 500000) {
                last_report = now;
                print_report(0, timer_start, now);
            }
        }
    }

    // Inputs that were cut short by a signal, a limit or the quit key have not been flushed yet.
    // Those at their end have been, and must not be flushed again.
    for (int i = 0; i < nb_input_streams; i++) {
        InStream *ist = input_streams[i];
        if (ist->decoding_needed && !input_files[ist->file_index]->eof_reached)
            process_packet(ist, nullptr);
    }
    // The order follows the data: decoders were emptied above, now the graphs, then the encoders,
    // and then the trailers. Another order would lose frames still held by an earlier stage.
    collect_filtered();
    drain_encoders();
    cmd_restore_terminal();

    int trailer_failed = 0;
    for (int i = 0; i < nb_output_files; i++) {
        OutFile *of = output_files[i];
        if (!of->header_written)
            continue;
        // One failed trailer does not keep the other files from being completed; the failure is
        // remembered and decides the final result.
        if ((ret = mx_write_trailer(of->ctx)) < 0) {
            cmd_print_error(of->ctx->filename, ret);
            trailer_failed = 1;
        }
        of->header_written = 0;
    }
    // The last report needs the size from the I/O context, so it comes after the trailers but
    // before the files are closed.
    print_report(1, timer_start, mx_gettime());
    /* Closing flushes the last bytes and, for an upload, reads the server's
     * answer: its failure is the run's. */
    for (int i = 0; i < nb_output_files; i++) {
        MxFormatContext *oc = output_files[i]->ctx;
        if (!output_files[i]->output_begun || (oc->oformat->flags & MXFMT_NOFILE) || !oc->pb)
            continue;
        ret = mxio_close(oc->pb);
        // Cleared so that freeing the context later does not meet a closed handle.
        oc->pb = nullptr;
        if (ret < 0) {
            cmd_print_error(oc->filename, ret);
            trailer_failed = 1;
        }
    }
    close_codecs();
    free_output_setup();
    if (trailer_failed)
        return MXERROR(EIO);
    return read_failed ? MXERROR(EIO) : 0;
}

// Installs the one handler for all three signals. It is called after the libraries are registered
// and before the command line is parsed, so opening a slow input can already be interrupted.
void tool_term_init()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sigterm_handler;
    sigemptyset(&sa.sa_mask);
    /* Blocking reads continue; the transcoding loop and the I/O interrupt
     * callback look at the signal count. */
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    /* -timelimit: the processor-time limit ends the run like a termination
     * signal (the hard limit one second later kills the process). */
    sigaction(SIGXCPU, &sa, nullptr);
}

// Ends the process from wherever it is called and does not return. Graphs are freed before the
// file lists because their outputs point to the streams kept there. After a termination signal the
// exit status is 255, whatever the caller asked for.
void tool_exit(int status)
{
    cmd_restore_terminal();
    tool_free_filtergraphs();
    tool_free_file_lists();
    tool_reset_file_options(&file_options, 0);
    cmd_free_generic();
    mxfilter_uninit();
    mxformat_network_deinit();

    if (received_sigterm) {
        mx_log(nullptr, MX_LOG_INFO, "Received signal %d: terminating.\n", received_sigterm);
        status = 255;
    }
    exit(status);
}

// The order of the start-up matters: options are reset before they are collected, logging is set
// before the first message, and codecs, filters and formats are registered before the command line
// is parsed, since parsing already opens files by name.
int main(int argc, char **argv)
{
    tool_reset_file_options(&file_options, 0);

    mx_log_set_flags(MX_LOG_SKIP_REPEATED);
    /* Every message passes the password filter on its way to the console. */
    mx_log_set_callback(cmd_log_callback);
    cmd_early_setup(argc, argv, tool_options);

    /* The daemon switch: no logging and no keyboard. */
    if (argc > 1 && !strcmp(argv[1], "-d")) {
        mx_log_set_callback(cmd_quiet_log_callback);
        stdin_interaction = 0;
        // Removes the switch from the arguments: "korvid -d -i x" becomes "korvid -i x", with the
        // program name moved up one place.
        argv[1] = argv[0];
        argv++;
        argc--;
    }

    mxcodec_register_all();
    mxdevice_register_all();
    mxfilter_register_all();
    mx_register_all();
    mxformat_network_init();

    cmd_print_banner(argc, argv, tool_options);

    /* Protocols that need the network start it themselves. */
    mxformat_network_deinit();
    tool_term_init();

    // CPU flags are looked up ahead of the normal parsing, which opens files and may initialise
    // code that chooses its routines by them. An index of 0 means that the option is absent.
    int idx = cmd_find_arg(argc, argv, tool_options, "cpuflags");
    if (idx && idx + 1 < argc)
        cmd_opt_cpuflags("cpuflags", argv[idx + 1]);

    cmd_parse_argv(&file_options, argc, argv, tool_options, tool_open_output);
    tool_check_vsync();

    if (nb_output_files <= 0) {
        if (nb_input_files == 0) {
            cmd_print_usage();
            mx_log(nullptr, MX_LOG_INFO, "\n");
            mx_log(nullptr, MX_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "korvid");
        } else {
            mx_log(nullptr, MX_LOG_FATAL, "At least one output file must be specified\n");
        }
        tool_exit(1);
    }
    if (nb_input_files == 0) {
        mx_log(nullptr, MX_LOG_FATAL, "At least one input file must be specified\n");
        tool_exit(1);
    }

    int64_t ti = cmd_user_time_us();
    // A failure exits with status 1 before the benchmark line is printed; tool_exit changes the
    // status to 255 if a signal was the cause.
    if (tool_transcode() < 0)
        tool_exit(1);
    if (do_benchmark) {
        ti = cmd_user_time_us() - ti;
        printf("bench: utime=%0.3fs maxrss=%ikB\n", ti / 1000000.0,
               static_cast<int>(cmd_peak_memory_bytes() / 1024));
    }
    tool_exit(0);
}
