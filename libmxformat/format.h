/* Demuxer and muxer descriptions, their registry, muxer choice and input
 * probing. */
#ifndef LIBMXFORMAT_FORMAT_H
#define LIBMXFORMAT_FORMAT_H

#include <stdint.h>

#include "libmxcodec/codec_id.h"
#include "libmxformat/mxio.h"
#include "libmxutil/log.h"
#include "libmxutil/mediatype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxFormatContext;
struct MxPacket;
struct MxStream;

/** The first bytes of an input and its name, as given to read_probe. */
typedef struct MxProbeData {
    /** Never NULL: "" when unknown. */
    const char *filename;
    /** First bytes, always followed by MXPROBE_PADDING_SIZE zero bytes. */
    unsigned char *buf;
    /** Bytes in buf, not counting the padding. */
    int buf_size;
} MxProbeData;

#define MXPROBE_SCORE_MAX 100
#define MXPROBE_PADDING_SIZE 32
/** Score of a match by file-name extension alone. */
#define MXPROBE_SCORE_EXTENSION (MXPROBE_SCORE_MAX / 2)

/** One row of a codec tag table: a codec id and its 32-bit tag. A table
 * ends with codec id 0. */
typedef struct MxCodecTag {
    enum MxCodecID id;
    unsigned int tag;
} MxCodecTag;

/** The RIFF video (BITMAPINFOHEADER) and audio (WAVEFORMATEX) tag tables
 * (transfer none, static). */
const MxCodecTag *mxformat_get_riff_video_tags(void);
const MxCodecTag *mxformat_get_riff_audio_tags(void);

/** Format flags, shared by demuxers and muxers. */
#define MXFMT_NOFILE 0x0001
#define MXFMT_NEEDNUMBER 0x0002
#define MXFMT_SHOW_IDS 0x0008
#define MXFMT_RAWPICTURE 0x0020
#define MXFMT_GLOBALHEADER 0x0040
#define MXFMT_NOTIMESTAMPS 0x0080
#define MXFMT_GENERIC_INDEX 0x0100
#define MXFMT_TS_DISCONT 0x0200
#define MXFMT_VARIABLE_FPS 0x0400
#define MXFMT_NODIMENSIONS 0x0800
#define MXFMT_NOSTREAMS 0x1000
#define MXFMT_NOBINSEARCH 0x2000
#define MXFMT_NOGENSEARCH 0x4000
#define MXFMT_NO_BYTE_SEEK 0x8000
#define MXFMT_ALLOW_FLUSH 0x10000
#define MXFMT_TS_NONSTRICT 0x08020000

/** A demuxer description: a constant record, registered once. */
typedef struct MxInputFormat {
    /** Short name, possibly a comma-separated list of aliases. */
    const char *name;
    const char *long_name;
    /** MXFMT_* flags. */
    int flags;
    /** Comma-separated file-name extensions, may be NULL. */
    const char *extensions;
    /** NULL-terminated list of codec tag tables, may be NULL. */
    const MxCodecTag *const *codec_tag;
    /** Option table of the private context, may be NULL. */
    const MxClass *priv_class;
    /** Unused: the registry keeps its own list, so records stay constant. */
    const struct MxInputFormat *next;
    /** Codec of a raw elementary-stream demuxer, else MX_CODEC_ID_NONE. */
    enum MxCodecID raw_codec_id;
    /** Size of the private context allocated per open input. */
    int priv_data_size;
    /** Score 0..MXPROBE_SCORE_MAX for the probe data; may be NULL. */
    int (*read_probe)(MxProbeData *pd);
    int (*read_header)(struct MxFormatContext *s);
    /** One packet; MXERROR(EAGAIN) means nothing now, call again. */
    int (*read_packet)(struct MxFormatContext *s, struct MxPacket *pkt);
    int (*read_close)(struct MxFormatContext *s);
    int (*read_seek)(struct MxFormatContext *s, int stream_index, int64_t timestamp, int flags);
    int64_t (*read_timestamp)(struct MxFormatContext *s, int stream_index, int64_t *pos, int64_t pos_limit);
    int (*read_play)(struct MxFormatContext *s);
    int (*read_pause)(struct MxFormatContext *s);
    int (*read_seek2)(struct MxFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                      int flags);
} MxInputFormat;

/** A muxer description: a constant record, registered once. */
typedef struct MxOutputFormat {
    const char *name;
    const char *long_name;
    const char *mime_type;
    /** Comma-separated file-name extensions, may be NULL. */
    const char *extensions;
    /** Default codecs (MX_CODEC_ID_NONE = none). */
    enum MxCodecID audio_codec;
    enum MxCodecID video_codec;
    enum MxCodecID subtitle_codec;
    /** MXFMT_* flags. */
    int flags;
    /** NULL-terminated list of codec tag tables, may be NULL. */
    const MxCodecTag *const *codec_tag;
    const MxClass *priv_class;
    /** Unused: the registry keeps its own list, so records stay constant. */
    const struct MxOutputFormat *next;
    int priv_data_size;
    int (*write_header)(struct MxFormatContext *s);
    /** A NULL packet is a flush request (only with MXFMT_ALLOW_FLUSH). */
    int (*write_packet)(struct MxFormatContext *s, struct MxPacket *pkt);
    int (*write_trailer)(struct MxFormatContext *s);
    int (*interleave_packet)(struct MxFormatContext *s, struct MxPacket *out, struct MxPacket *in, int flush);
    /** 1 = can store the codec, 0 = cannot. */
    int (*query_codec)(enum MxCodecID codec_id, int std_compliance);
    int (*get_output_timestamp)(struct MxFormatContext *s, int stream, int64_t *dts, int64_t *wall);
    /** Releases what the muxer keeps in its private context; called when
     * the output context is freed, whether or not the trailer was written.
     * May be NULL. Last member, so records that leave it out keep working. */
    void (*deinit)(struct MxFormatContext *s);
} MxOutputFormat;

/** Registers every format and protocol of the build (and the codecs);
 * later calls do nothing. */
void mx_register_all(void);

/** Append a description to its registry (transfer none: the record must
 * outlive every use of the registry). A record registered twice, and
 * records beyond MX_MAX_FORMATS, are left out. */
void mx_register_input_format(const MxInputFormat *format);
void mx_register_output_format(const MxOutputFormat *format);

/** Capacity of each format registry. */
#define MX_MAX_FORMATS 1024

/** The first registered format for prev = NULL, else the one after prev;
 * NULL at the end (transfer none). */
const MxInputFormat *mx_iformat_next(const MxInputFormat *prev);
const MxOutputFormat *mx_oformat_next(const MxOutputFormat *prev);

/** First demuxer one of whose name aliases equals short_name ignoring case,
 * or NULL (transfer none). */
const MxInputFormat *mx_find_input_format(const char *short_name);

/** 1 if the text after the last '.' of filename is one of the
 * comma-separated extensions (ignoring case), else 0. */
int mx_match_ext(const char *filename, const char *extensions);

/**
 * Expands a frame-number pattern: the one conversion '%d' or '%Nd' (N a
 * width, zero-padded) becomes number, "%%" becomes '%'. Text beyond the
 * buffer is dropped, but the number must fit whole.
 *
 * @return 0, or -1 when the pattern has no conversion, two of them, another
 *         '%' sequence, or the number does not fit; buf is terminated in
 *         every case (buf_size > 0) and then holds the text copied so far
 */
int mx_get_frame_filename(char *buf, int buf_size, const char *pattern, int number);

/** 1 when name holds a valid frame-number pattern (mx_get_frame_filename
 * with number 1 succeeds in 1024 bytes), else 0 (also for NULL). */
int mx_filename_number_test(const char *name);

/** The muxer that best fits a name, a file name and a MIME type (each may be
 * NULL), or NULL (transfer none). */
const MxOutputFormat *mx_guess_format(const char *short_name, const char *filename, const char *mime_type);

/** Default codec of fmt for a media type; MX_CODEC_ID_NONE for other types. */
enum MxCodecID mx_guess_codec(const MxOutputFormat *fmt, const char *short_name, const char *filename, const char *mime_type,
                   enum MxMediaType type);

/** 1 if ofmt can store codec_id, 0 if not, MXERROR_PATCHWELCOME when unknown. */
int mxformat_query_codec(const MxOutputFormat *ofmt, enum MxCodecID codec_id, int std_compliance);

/**
 * Scores every registered demuxer on pd.
 *
 * @param is_opened 1: demuxers that read through MxIOContext; 0: those with
 *        MXFMT_NOFILE
 * @param score_ret receives the best score (may be NULL)
 * @return the demuxer with the single best score, or NULL (none, or a tie)
 */
const MxInputFormat *mx_probe_input_format3(MxProbeData *pd, int is_opened, int *score_ret);
/** As mx_probe_input_format3, but the result must beat *score_max, which
 * is then raised to its score. */
const MxInputFormat *mx_probe_input_format2(MxProbeData *pd, int is_opened, int *score_max);
/** The best demuxer if it scores above 0. */
const MxInputFormat *mx_probe_input_format(MxProbeData *pd, int is_opened);

/**
 * Probes an opened input with growing amounts of data, then makes the data
 * read the start of pb's buffer again, so reading goes on from position 0
 * without a seek (pipes included).
 *
 * @param fmt receives the demuxer (transfer none), NULL if none
 * @param logctx context of the messages (may be NULL)
 * @param offset bytes at the start that are not probe data
 * @param max_probe_size 0 = 1 MiB, else 2048..1048576 (larger is clipped)
 * @return 0, MXERROR_INVALIDDATA when nothing was recognised, MXERROR(EINVAL)
 *         for bad limits, or a read error
 */
int mx_probe_input_buffer(MxIOContext *pb, const MxInputFormat **fmt, const char *filename, void *logctx,
                          unsigned int offset, unsigned int max_probe_size);

#ifdef __cplusplus
}
#endif

#endif
