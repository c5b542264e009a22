/*
 * remux: copies every stream of an input into an output whose format is
 * chosen by the output's file name, without decoding anything.
 *
 *   remux INPUT OUTPUT
 *
 * It shows the whole muxing API on top of the demuxing one: open and analyse
 * the input, create the output context for the file name, give it one stream
 * per input stream with the same codec parameters, write the header, move
 * every packet across (its timestamps rescaled to the output stream's time
 * base) through the interleaving writer, write the trailer and close.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libmxcodec/mxcodec.h"
#include "libmxformat/mxformat.h"
#include "libmxutil/mxutil.h"

/* Framework errors have their own texts; system errors are the platform's. */
static const char *error_text(int err, char *buf, size_t size)
{
    if (mx_strerror(err, buf, size) < 0 && err < 0 && err > -4096)
        snprintf(buf, size, "%s", strerror(-err));
    return buf;
}

/* Names may be URLs with a password: it is never shown. */
static int fail(const char *what, const char *name, int err)
{
    char buf[128];
    char *shown = mx_url_redact(name);
    fprintf(stderr, "remux: %s '%s': %s\n", what, shown ? shown : "", error_text(err, buf, sizeof(buf)));
    mx_free(shown);
    return err;
}

static int64_t rescale(int64_t ts, MxRational from, MxRational to)
{
    return ts == MX_NOPTS_VALUE ? ts : mx_rescale_q_rnd(ts, from, to, MX_ROUND_NEAR_INF);
}

/* Whether one of the output format's tag tables stores codec id under tag. */
static int output_has_tag(const MxOutputFormat *ofmt, enum MxCodecID id, unsigned int tag)
{
    const MxCodecTag *const *tables = ofmt->codec_tag;
    int n;
    for (n = 0; tables && tables[n]; n++) {
        const MxCodecTag *t;
        for (t = tables[n]; t->id != MX_CODEC_ID_NONE; t++)
            if (t->id == id && t->tag == tag)
                return 1;
    }
    return 0;
}

/* The file a plain or "file:" output name creates; NULL for other protocols
 * (pipes, network), which leave nothing behind to remove. */
static const char *local_file(const char *name)
{
    const char *p;
    if (!strncmp(name, "file:", 5))
        return name + 5;
    for (p = name; *p && *p != '/'; p++)
        if (*p == ':')
            return NULL;
    return name;
}

/* One output stream per input stream, with copied codec parameters. */
static int add_streams(MxFormatContext *in, MxFormatContext *out)
{
    unsigned i;
    for (i = 0; i < in->nb_streams; i++) {
        const MxStream *ist = in->streams[i];
        MxStream *ost = mxformat_new_stream(out, NULL);
        int ret;
        if (!ost)
            return MXERROR(ENOMEM);
        if ((ret = mxcodec_copy_context(ost->codec, ist->codec)) < 0)
            return ret;
        /* The tag belongs to the input container: it is kept only where the
         * output stores the same codec under it (raw video: "I420" is not
         * "YUY2"), else the muxer picks its own. */
        if (!output_has_tag(out->oformat, ist->codec->codec_id, ist->codec->codec_tag))
            ost->codec->codec_tag = 0;
        ost->sample_aspect_ratio = ist->sample_aspect_ratio;
        ost->time_base = ist->time_base;
        if (out->oformat->flags & MXFMT_GLOBALHEADER)
            ost->codec->flags |= MX_CODEC_FLAG_GLOBAL_HEADER;
    }
    return 0;
}

static int copy_loop(MxFormatContext *in, MxFormatContext *out, int64_t *last_dts)
{
    for (;;) {
        MxPacket pkt;
        const MxStream *ist, *ost;
        int ret = mx_read_frame(in, &pkt);
        if (ret == MXERROR(EAGAIN))
            continue;
        if (ret == MXERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        ist = in->streams[pkt.stream_index];
        ost = out->streams[pkt.stream_index];
        pkt.pts = rescale(pkt.pts, ist->time_base, ost->time_base);
        pkt.dts = rescale(pkt.dts, ist->time_base, ost->time_base);
        pkt.duration = (int)mx_rescale_q(pkt.duration, ist->time_base, ost->time_base);
        pkt.pos = -1;
        /* Irregular input times (variable-size frames timed by their bytes)
         * can meet in a coarser output time base: the muxer needs them
         * strictly increasing, so a packet that would repeat the previous
         * time comes one tick later. */
        if (pkt.dts != MX_NOPTS_VALUE && last_dts[pkt.stream_index] != MX_NOPTS_VALUE &&
            pkt.dts <= last_dts[pkt.stream_index]) {
            pkt.dts = last_dts[pkt.stream_index] + 1;
            if (pkt.pts != MX_NOPTS_VALUE && pkt.pts < pkt.dts)
                pkt.pts = pkt.dts;
        }
        if (pkt.dts != MX_NOPTS_VALUE)
            last_dts[pkt.stream_index] = pkt.dts;
        ret = mx_interleaved_write_frame(out, &pkt);
        mx_free_packet(&pkt);
        if (ret < 0)
            return ret;
    }
}

/* Copies every packet; last_dts holds one time per stream. */
static int copy_packets(MxFormatContext *in, MxFormatContext *out)
{
    int64_t *last_dts = malloc(sizeof(*last_dts) * (in->nb_streams ? in->nb_streams : 1));
    unsigned i;
    int ret;
    if (!last_dts)
        return MXERROR(ENOMEM);
    for (i = 0; i < in->nb_streams; i++)
        last_dts[i] = MX_NOPTS_VALUE;
    ret = copy_loop(in, out, last_dts);
    free(last_dts);
    return ret;
}

int main(int argc, char **argv)
{
    MxFormatContext *in = NULL, *out = NULL;
    int header_written = 0, created = 0;
    int ret;

    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    mx_register_all();
    mxformat_network_init();

    if ((ret = mxformat_open_input(&in, argv[1], NULL, NULL)) < 0) {
        fail("cannot open input", argv[1], ret);
        goto end;
    }
    ret = mxformat_find_stream_info(in, NULL);
    if (ret == -1) {
        fprintf(stderr, "remux: no stream of '%s' could be described\n", argv[1]);
        goto end;
    }
    if (ret < 0) {
        fail("cannot analyse", argv[1], ret);
        goto end;
    }
    mx_dump_format(in, 0, argv[1], 0);

    if ((ret = mxformat_alloc_output_context2(&out, NULL, NULL, argv[2])) < 0) {
        fail("cannot choose a format for", argv[2], ret);
        goto end;
    }
    if ((ret = add_streams(in, out)) < 0) {
        fail("cannot create the streams of", argv[2], ret);
        goto end;
    }
    mx_dump_format(out, 0, argv[2], 1);
    if (!(out->oformat->flags & MXFMT_NOFILE) && (ret = mxio_open(&out->pb, argv[2], MXIO_FLAG_WRITE)) < 0) {
        fail("cannot create", argv[2], ret);
        goto end;
    }
    created = out->pb != NULL;
    if ((ret = mxformat_write_header(out, NULL)) < 0) {
        fail("cannot write the header of", argv[2], ret);
        goto end;
    }
    header_written = 1;
    if ((ret = copy_packets(in, out)) < 0)
        fail("cannot copy the packets into", argv[2], ret);

end:
    if (header_written) {
        int tret = mx_write_trailer(out);
        if (tret < 0 && ret >= 0) {
            fail("cannot write the trailer of", argv[2], tret);
            ret = tret;
        }
    }
    if (out) {
        if (out->pb && !(out->oformat->flags & MXFMT_NOFILE)) {
            int cret = mxio_close(out->pb);
            if (cret < 0 && ret >= 0) {
                fail("cannot close", argv[2], cret);
                ret = cret;
            }
            out->pb = NULL;
        }
        mxformat_free_context(out);
    }
    /* A refused output is not left behind half made: the header failed, so
     * nothing in the file is of use. */
    if (created && !header_written && local_file(argv[2]))
        remove(local_file(argv[2]));
    mxformat_close_input(&in);
    return ret < 0 ? 1 : 0;
}
