/*
 * probe_streams: opens any input the library can read and prints its
 * streams, its metadata and the timestamps of its packets.
 *
 *   probe_streams INPUT [MAX_PACKETS]
 *
 * It shows the smallest complete use of the demuxing API: register the
 * formats, open the input, look at the streams, read packets until the end,
 * close. Timestamps are printed in the stream's time base and in seconds.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libmxcodec/mxcodec.h"
#include "libmxformat/mxformat.h"
#include "libmxutil/mxutil.h"

static void print_time(const char *name, int64_t ts, MxRational time_base)
{
    if (ts == MX_NOPTS_VALUE)
        printf(" %s=NOPTS", name);
    else
        printf(" %s=%" PRId64 " (%.6fs)", name, ts, (double)ts * mx_q2d(time_base));
}

/* Framework errors have their own texts; system errors are the platform's. */
static const char *error_text(int err, char *buf, size_t size)
{
    if (mx_strerror(err, buf, size) < 0 && err < 0 && err > -4096)
        snprintf(buf, size, "%s", strerror(-err));
    return buf;
}

static void print_streams(const MxFormatContext *s)
{
    const MxDictionaryEntry *tag = NULL;
    unsigned i;

    printf("input '%s': format %s, %u stream(s)\n", s->filename, s->iformat->name, s->nb_streams);
    while ((tag = mx_dict_get(s->metadata, "", tag, MX_DICT_IGNORE_SUFFIX)))
        printf("  metadata %s=%s\n", tag->key, tag->value);

    for (i = 0; i < s->nb_streams; i++) {
        const MxStream *st = s->streams[i];
        const MxCodecContext *c = st->codec;
        const char *type = mx_get_media_type_string(c->codec_type);

        printf("stream %u: %s %s, time base %d/%d", i, type ? type : "unknown", mxcodec_get_name(c->codec_id),
               st->time_base.num, st->time_base.den);
        if (c->codec_type == MXMEDIA_TYPE_AUDIO)
            printf(", %d Hz, %d channel(s)", c->sample_rate, c->channels);
        else if (c->codec_type == MXMEDIA_TYPE_VIDEO && c->width)
            printf(", %dx%d", c->width, c->height);
        if (st->disposition & MX_DISPOSITION_ATTACHED_PIC)
            printf(", attached picture");
        printf("\n");
    }
}

int main(int argc, char **argv)
{
    MxFormatContext *s = NULL;
    MxPacket pkt;
    long max_packets = -1, count = 0;
    char err[MX_ERROR_MAX_STRING_SIZE];
    int ret;

    if (argc < 2) {
        fprintf(stderr, "usage: %s INPUT [MAX_PACKETS]\n", argv[0]);
        return 2;
    }
    if (argc > 2)
        max_packets = strtol(argv[2], NULL, 10);

    /* Every demuxer and protocol of the build, and the codecs' parsers. */
    mx_register_all();

    /* On failure the context is freed and s stays NULL. */
    ret = mxformat_open_input(&s, argv[1], NULL, NULL);
    if (ret < 0) {
        fprintf(stderr, "probe_streams: cannot open '%s': %s\n", argv[1], error_text(ret, err, sizeof(err)));
        return 1;
    }
    print_streams(s);

    /* Each call hands out one packet that the caller owns until it frees it. */
    while (max_packets < 0 || count < max_packets) {
        const MxStream *st;

        ret = mx_read_frame(s, &pkt);
        if (ret == MXERROR(EAGAIN))
            continue;
        if (ret < 0)
            break;
        st = s->streams[pkt.stream_index];
        printf("packet stream=%d size=%d%s", pkt.stream_index, pkt.size, pkt.flags & MX_PKT_FLAG_KEY ? " key" : "");
        print_time("pts", pkt.pts, st->time_base);
        print_time("dts", pkt.dts, st->time_base);
        printf(" duration=%d\n", pkt.duration);
        mx_free_packet(&pkt);
        count++;
    }
    printf("%ld packet(s)\n", count);

    mxformat_close_input(&s);
    if (ret < 0 && ret != MXERROR_EOF) {
        fprintf(stderr, "probe_streams: reading '%s' failed: %s\n", argv[1], error_text(ret, err, sizeof(err)));
        return 1;
    }
    return 0;
}
