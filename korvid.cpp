/* korvid: the console program. Start-up, the termination signals, the
 * transcoding loop with its timestamp bookkeeping, stream copy, the packet
 * writer, the status report and the keyboard, and the single exit path. */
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
#include "libmxfilter/mxfilter.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxcodec/bsf.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parser.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/common.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/mxtime.h"

namespace {

/* The record that collects the options in front of each file. */
FileOptions file_options;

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

uint8_t *no_packet;
int no_packet_count;
int64_t video_size, audio_size, subtitle_size, extra_size;
int dup_count, drop_count;
int qp_histogram[52];
int64_t last_key_poll;
int64_t bench_last_time;

void free_output_setup()
{
    mx_freep(&no_packet);
    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        /* The extradata of a copied stream is the tool's copy. */
        if (ost->stream_copy)
            mx_freep(&ost->st->codec->extradata);
    }
}

/* The source's tag when the muxer keeps it for the same codec (or knows no
 * tag for the codec), else 0 so that the muxer chooses. */
unsigned copied_codec_tag(const MxOutputFormat *ofmt, const MxCodecContext *in)
{
    if (!ofmt->codec_tag)
        return in->codec_tag;
    bool id_known = false;
    for (int n = 0; ofmt->codec_tag[n]; n++)
        for (const MxCodecTag *t = ofmt->codec_tag[n]; t->id != MX_CODEC_ID_NONE; t++) {
            if (t->tag == in->codec_tag && t->id == in->codec_id)
                return in->codec_tag;
            id_known |= t->id == in->codec_id;
        }
    return id_known ? 0 : in->codec_tag;
}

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
    uint64_t extra_size_needed = static_cast<uint64_t>(icodec->extradata_size) + MX_INPUT_BUFFER_PADDING_SIZE;
    if (extra_size_needed > INT_MAX)
        return MXERROR(EINVAL);
    mx_freep(&codec->extradata);
    codec->extradata = static_cast<uint8_t *>(mx_mallocz(extra_size_needed));
    if (!codec->extradata)
        return MXERROR(ENOMEM);
    if (icodec->extradata_size)
        memcpy(codec->extradata, icodec->extradata, icodec->extradata_size);
    codec->extradata_size = icodec->extradata_size;
    codec->bits_per_coded_sample = icodec->bits_per_coded_sample;

    codec->time_base = ist->st->time_base;
    const char *mux = oc->oformat->name;
    const double stb = mx_q2d(ist->st->time_base);
    const double dtb = mx_q2d(icodec->time_base) * icodec->ticks_per_frame;
    if (!strcmp(mux, "avi")) {
        if (copy_tb == 0 || (copy_tb < 0 && dtb > 2 * stb && stb < 1.0 / 500)) {
            codec->time_base = icodec->time_base;
            codec->time_base.num *= icodec->ticks_per_frame;
            codec->time_base.den *= 2;
            codec->ticks_per_frame = 2;
        }
    } else if (!(oc->oformat->flags & MXFMT_VARIABLE_FPS) && strcmp(mux, "mov") && strcmp(mux, "mp4") &&
               strcmp(mux, "3gp") && strcmp(mux, "3g2") && strcmp(mux, "psp") && strcmp(mux, "ipod")) {
        if (copy_tb == 0 || (copy_tb < 0 && dtb > stb && stb < 1.0 / 500)) {
            codec->time_base = icodec->time_base;
            codec->time_base.num *= icodec->ticks_per_frame;
        }
    }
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
        if ((codec->block_align == 1 && codec->codec_id == MX_CODEC_ID_MP3) || codec->codec_id == MX_CODEC_ID_AC3)
            codec->block_align = 0;
        break;
    case MXMEDIA_TYPE_VIDEO:
        codec->pix_fmt = icodec->pix_fmt;
        codec->width = icodec->width;
        codec->height = icodec->height;
        codec->has_b_frames = icodec->has_b_frames;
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

void print_stream_mapping()
{
    mx_log(nullptr, MX_LOG_INFO, "Stream mapping:\n");
    for (int i = 0; i < nb_output_streams; i++) {
        const OutStream *ost = output_streams[i];
        if (ost->attachment_name) {
            mx_log(nullptr, MX_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost->attachment_name, ost->file_index,
                   ost->index);
            continue;
        }
        if (ost->source_index < 0)
            continue;
        const InStream *ist = input_streams[ost->source_index];
        mx_log(nullptr, MX_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file_index, ist->st->index, ost->file_index,
               ost->index);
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

int transcode_init()
{
    char error[1024] = "";
    int ret = 0;

    for (int i = 0; i < nb_input_files; i++) {
        const InFile *f = input_files[i];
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
        /* FIXME: decoding, the simple filter graphs and encoding come with
         * the buffer filters; until then only stream copy is possible. */
        snprintf(error, sizeof(error),
                 "Encoding is not available in this build yet: use -c copy for output stream #%d:%d",
                 ost->file_index, ost->index);
        ret = MXERROR(ENOSYS);
    }

    for (int i = 0; i < nb_input_streams; i++)
        input_streams[i]->next_pts = input_streams[i]->next_dts = MX_NOPTS_VALUE;

    for (int i = 0; i < nb_input_files && !ret; i++) {
        MxFormatContext *ic = input_files[i]->ctx;
        for (unsigned j = 0; j < ic->nb_programs; j++) {
            MxProgram *p = ic->programs[j];
            int discard = MXDISCARD_ALL;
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
        of->header_written = 1;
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

bool file_full(const OutFile *of)
{
    return of->size_limit != UINT64_MAX && of->ctx->pb &&
           static_cast<uint64_t>(mxio_tell(of->ctx->pb)) >= of->size_limit;
}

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

void tool_write_packet(MxFormatContext *s, MxPacket *pkt, OutStream *ost)
{
    MxCodecContext *codec = ost->st->codec;
    if ((codec->codec_type == MXMEDIA_TYPE_VIDEO && video_sync_method == 255) ||
        (codec->codec_type == MXMEDIA_TYPE_AUDIO && audio_sync_method < 0))
        pkt->pts = pkt->dts = MX_NOPTS_VALUE;

    if (codec->codec_type == MXMEDIA_TYPE_AUDIO && pkt->dts != MX_NOPTS_VALUE) {
        int64_t cur = ost->st->cur_dts;
        if (cur && cur != MX_NOPTS_VALUE) {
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
        if (ost->frame_number >= ost->frame_limit) {
            mx_free_packet(pkt);
            return;
        }
        ost->frame_number++;
    }

    for (int i = 0; i < ost->nb_bsfs; i++) {
        MxPacket new_pkt = *pkt;
        int ret = mx_bitstream_filter_filter(ost->bsf_chain[i], codec, nullptr, &new_pkt.data, &new_pkt.size,
                                             pkt->data, pkt->size, pkt->flags & MX_PKT_FLAG_KEY);
        if (ret > 0) {
            /* The side data moves to the new packet with its payload. */
            pkt->side_data = nullptr;
            pkt->side_data_elems = 0;
            mx_free_packet(pkt);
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
    int ret = mx_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        cmd_print_error("mx_interleaved_write_frame()", ret);
        tool_exit(1);
    }
}

namespace {

void print_report(int is_last, int64_t timer_start, int64_t now)
{
    MxFormatContext *oc = output_files[0]->ctx;
    int64_t total = oc->pb ? mxio_size(oc->pb) : 0;
    if (total < 0)
        total = oc->pb ? MXMAX(mxio_tell(oc->pb), 0) : 0;

    char buf[1024];
    buf[0] = '\0';
    bool first_video = true;
    int64_t pts = INT64_MAX;
    for (int i = 0; i < nb_output_streams; i++) {
        const OutStream *ost = output_streams[i];
        const MxCodecContext *enc = ost->st->codec;
        float q = -1;
        if (ost->encoding_needed && enc->coded_frame)
            q = enc->coded_frame->quality / static_cast<float>(118);
        if (!first_video && enc->codec_type == MXMEDIA_TYPE_VIDEO)
            mx_strlcatf(buf, sizeof(buf), "q=%2.1f ", q);
        if (first_video && enc->codec_type == MXMEDIA_TYPE_VIDEO) {
            float t = (now - timer_start) / 1000000.0f;
            float fps = t > 1 ? ost->frame_number / t : 0;
            mx_strlcatf(buf, sizeof(buf), "frame=%5d fps=%3.*f q=%3.1f ", ost->frame_number, fps < 9.95, fps, q);
            if (is_last)
                mx_strlcat(buf, "L", sizeof(buf));
            if (qp_hist) {
                int qp = static_cast<int>(lrintf(q));
                if (qp >= 0 && qp < 52)
                    qp_histogram[qp]++;
                for (int j = 0; j < 32; j++)
                    mx_strlcatf(buf, sizeof(buf), "%X", static_cast<int>(lrint(log2(qp_histogram[j] + 1))));
            }
            first_video = false;
        }
        if (ost->st->time_base.den) {
            int64_t p = mx_rescale_q(ost->st->pts.val, ost->st->time_base, MX_TIME_BASE_Q);
            if (p != MX_NOPTS_VALUE)
                pts = MXMIN(pts, p);
        }
    }
    if (pts == INT64_MAX)
        pts = 0;

    int secs = static_cast<int>(pts / MX_TIME_BASE);
    int us = static_cast<int>(pts % MX_TIME_BASE);
    int mins = secs / 60;
    secs %= 60;
    int hours = mins / 60;
    mins %= 60;
    double bitrate = pts ? total * 8 / (pts / 1000.0) : 0;

    mx_strlcatf(buf, sizeof(buf), "size=%8.0fkB time=", total / 1024.0);
    mx_strlcatf(buf, sizeof(buf), "%02d:%02d:%02d.%02d ", hours, mins, secs, (100 * us) / MX_TIME_BASE);
    mx_strlcatf(buf, sizeof(buf), "bitrate=%6.1fkbits/s", bitrate);
    if (dup_count || drop_count)
        mx_strlcatf(buf, sizeof(buf), " dup=%d drop=%d", dup_count, drop_count);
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
        if (n + 1 < size)
            buf[n++] = static_cast<char>(k);
    }
    buf[n] = '\0';
    return 0;
}

int check_keyboard(int64_t now)
{
    if (received_nb_signals)
        return MXERROR_EXIT;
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
        int n = sscanf(line, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
        if (n < 3) {
            mx_log(nullptr, MX_LOG_ERROR,
                   "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n", MXMAX(n, 0),
                   line);
            break;
        }
        mx_log(nullptr, MX_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time,
               command, arg);
        /* FIXME: send or queue the command in every filter graph once the
         * graphs are built; none exists in this build. */
        break;
    }
    case 'd':
    case 'D': {
        int debug = 0;
        if (key == 'D') {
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

int output_wants(InStream *ist, OutStream *ost)
{
    const OutFile *of = output_files[ost->file_index];
    if (ost->source_index < 0 || input_streams[ost->source_index] != ist)
        return 0;
    if (of->seek_start && ist->pts < of->seek_start)
        return 0;
    if (of->duration_limit != INT64_MAX &&
        mx_compare_ts(ist->pts, MX_TIME_BASE_Q, of->duration_limit + of->seek_start, MX_TIME_BASE_Q) >= 0) {
        ost->finished = 1;
        return 0;
    }
    return 1;
}

void stream_copy(InStream *ist, OutStream *ost, const MxPacket *pkt)
{
    OutFile *of = output_files[ost->file_index];
    MxRational otb = ost->st->time_base;
    int64_t ost_tb_start_time = mx_rescale_q(of->seek_start, MX_TIME_BASE_Q, otb);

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
    if (pkt->dts == MX_NOPTS_VALUE)
        opkt.dts = mx_rescale_q(ist->dts, MX_TIME_BASE_Q, otb);
    else
        opkt.dts = mx_rescale_q(pkt->dts, ist->st->time_base, otb);
    opkt.dts -= ost_tb_start_time;
    opkt.duration = static_cast<int>(mx_rescale_q(pkt->duration, ist->st->time_base, otb));
    opkt.flags = pkt->flags;

    MxCodecID id = ost->st->codec->codec_id;
    if (id != MX_CODEC_ID_H264 && id != MX_CODEC_ID_MPEG1VIDEO && id != MX_CODEC_ID_MPEG2VIDEO &&
        id != MX_CODEC_ID_VC1 && ist->st->parser) {
        int ret = mx_parser_change(ist->st->parser, ost->st->codec, &opkt.data, &opkt.size, pkt->data, pkt->size,
                                   pkt->flags & MX_PKT_FLAG_KEY);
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

int process_packet(InStream *ist, const MxPacket *pkt)
{
    const MxCodecContext *dec = ist->st->codec;
    if (!ist->saw_first_ts) {
        ist->dts = 0;
        if (ist->st->avg_frame_rate.num) {
            double d = -static_cast<double>(dec->has_b_frames) * MX_TIME_BASE / mx_q2d(ist->st->avg_frame_rate);
            ist->dts = d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : MX_NOPTS_VALUE;
        }
        ist->pts = 0;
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
        return 0;

    if (pkt->dts != MX_NOPTS_VALUE) {
        ist->next_dts = ist->dts = mx_rescale_q(pkt->dts, ist->st->time_base, MX_TIME_BASE_Q);
        if (dec->codec_type != MXMEDIA_TYPE_VIDEO || !ist->decoding_needed)
            ist->next_pts = ist->pts = ist->dts;
    }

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

    for (int i = 0; i < nb_output_streams; i++) {
        OutStream *ost = output_streams[i];
        /* A full file takes nothing more, whatever the other outputs need. */
        if (ost->encoding_needed || file_full(output_files[ost->file_index]) || !output_wants(ist, ost))
            continue;
        stream_copy(ist, ost, pkt);
    }
    return 0;
}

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

    if (pkt->dts == MX_NOPTS_VALUE || ist->next_dts == MX_NOPTS_VALUE || copy_ts)
        return;
    const bool is_subtitle = ist->st->codec->codec_type == MXMEDIA_TYPE_SUBTITLE;
    int64_t pkt_dts = mx_rescale_q(pkt->dts, tb, MX_TIME_BASE_Q);
    float delta = static_cast<float>(pkt_dts - ist->next_dts);
    if (ifile->ctx->iformat->flags & MXFMT_TS_DISCONT) {
        const float threshold = 1e6f * dts_delta_threshold;
        if (delta < -threshold || (delta > threshold && !is_subtitle) || pkt_dts + 1 < ist->pts) {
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

int tool_transcode()
{
    int ret;
    int64_t timer_start;
    bool read_failed = false;

    no_packet = static_cast<uint8_t *>(mx_mallocz(MXMAX(nb_input_files, 1)));
    if (!no_packet)
        return MXERROR(ENOMEM);
    if ((ret = transcode_init()) < 0) {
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

        no_packet_count = 0;
        memset(no_packet, 0, nb_input_files);
        if (do_pkt_dump)
            mx_pkt_dump_log2(nullptr, MX_LOG_DEBUG, &pkt, do_hex_dump, is->streams[pkt.stream_index]);

        if (pkt.stream_index < ifile->stream_count) {
            InStream *ist = input_streams[ifile->first_stream + pkt.stream_index];
            if (!ist->discard) {
                correct_timestamps(ifile, ist, &pkt);
                if (process_packet(ist, &pkt) < 0) {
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
            if (last_report < 0) {
                last_report = now;
            } else if (now - last_report >= 500000) {
                last_report = now;
                print_report(0, timer_start, now);
            }
        }
    }

    for (int i = 0; i < nb_input_streams; i++) {
        InStream *ist = input_streams[i];
        if (ist->decoding_needed && !input_files[ist->file_index]->eof_reached)
            process_packet(ist, nullptr);
    }
    cmd_restore_terminal();

    int trailer_failed = 0;
    for (int i = 0; i < nb_output_files; i++) {
        OutFile *of = output_files[i];
        if (!of->header_written)
            continue;
        if ((ret = mx_write_trailer(of->ctx)) < 0) {
            cmd_print_error(of->ctx->filename, ret);
            trailer_failed = 1;
        }
        of->header_written = 0;
    }
    print_report(1, timer_start, mx_gettime());
    free_output_setup();
    if (trailer_failed)
        return MXERROR(EIO);
    return read_failed ? MXERROR(EIO) : 0;
}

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
        argv[1] = argv[0];
        argv++;
        argc--;
    }

    mxcodec_register_all();
    /* FIXME: register the capture devices once that registry exists. */
    mxfilter_register_all();
    mx_register_all();
    mxformat_network_init();

    cmd_print_banner(argc, argv, tool_options);

    /* Protocols that need the network start it themselves. */
    mxformat_network_deinit();
    tool_term_init();

    int idx = cmd_find_arg(argc, argv, tool_options, "cpuflags");
    if (idx && idx + 1 < argc)
        cmd_opt_cpuflags("cpuflags", argv[idx + 1]);

    cmd_parse_argv(&file_options, argc, argv, tool_options, tool_open_output);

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
    if (tool_transcode() < 0)
        tool_exit(1);
    if (do_benchmark) {
        ti = cmd_user_time_us() - ti;
        printf("bench: utime=%0.3fs maxrss=%ikB\n", ti / 1000000.0,
               static_cast<int>(cmd_peak_memory_bytes() / 1024));
    }
    tool_exit(0);
}
