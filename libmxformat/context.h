/* The container instance (MxFormatContext), its streams, programs and
 * chapters, the seek index, and the demuxing calls: opening an input,
 * reading packets with complete timestamps, closing. The muxing core uses
 * the same records. */
#ifndef LIBMXFORMAT_CONTEXT_H
#define LIBMXFORMAT_CONTEXT_H

#include <stdint.h>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"
#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxCodecParserContext;

/** MxFormatContext.flags: the "fflags" option bits. */
#define MXFMT_FLAG_GENPTS 0x0001
#define MXFMT_FLAG_IGNIDX 0x0002
#define MXFMT_FLAG_NONBLOCK 0x0004
#define MXFMT_FLAG_IGNDTS 0x0008
#define MXFMT_FLAG_NOFILLIN 0x0010
#define MXFMT_FLAG_NOPARSE 0x0020
/** Internal: the caller supplied pb, which closing leaves open. */
#define MXFMT_FLAG_CUSTOM_IO 0x0080
#define MXFMT_FLAG_DISCARD_CORRUPT 0x0100
#define MXFMT_FLAG_MP4A_LATM 0x8000
#define MXFMT_FLAG_SORT_DTS 0x10000
/** Internal: the caller reads the header later (read_header is not called
 * by mxformat_open_input). */
#define MXFMT_FLAG_PRIV_OPT 0x20000
#define MXFMT_FLAG_KEEP_SIDE_DATA 0x40000

/** MxFormatContext.ctx_flags: streams may appear while reading packets. */
#define MXFMTCTX_NOHEADER 0x0001

/** MxFormatContext.debug ("fdebug"): trace packet timestamps. */
#define MXFMT_DEBUG_TS 0x0001

/** MxStream.disposition bits. */
#define MX_DISPOSITION_DEFAULT 0x0001
#define MX_DISPOSITION_DUB 0x0002
#define MX_DISPOSITION_ORIGINAL 0x0004
#define MX_DISPOSITION_COMMENT 0x0008
#define MX_DISPOSITION_LYRICS 0x0010
#define MX_DISPOSITION_KARAOKE 0x0020
#define MX_DISPOSITION_FORCED 0x0040
#define MX_DISPOSITION_HEARING_IMPAIRED 0x0080
#define MX_DISPOSITION_VISUAL_IMPAIRED 0x0100
#define MX_DISPOSITION_CLEAN_EFFECTS 0x0200
#define MX_DISPOSITION_ATTACHED_PIC 0x0400

/** MxStream.need_parsing: how the parser of the stream's codec is used. */
enum MxStreamParseType {
    MXSTREAM_PARSE_NONE = 0,
    MXSTREAM_PARSE_FULL = 1,
    /** Packets are whole frames; only their headers are parsed. */
    MXSTREAM_PARSE_HEADERS = 2,
    /** Only timestamps are interpolated from the parser's offsets. */
    MXSTREAM_PARSE_TIMESTAMPS = 3,
    MXSTREAM_PARSE_FULL_ONCE = 4,
    /** Full parsing with the codec's own timestamps (the tag 0,'R','A','W'). */
    MXSTREAM_PARSE_FULL_RAW = 0x57415200
};

/** Seek and index-search flags. */
#define MXSEEK_FLAG_BACKWARD 1
#define MXSEEK_FLAG_BYTE 2
#define MXSEEK_FLAG_ANY 4
#define MXSEEK_FLAG_FRAME 8

/** MxPacket.flags bit of the container layer: the packet was read short or
 * is known to be damaged. */
#define MX_PKT_FLAG_CORRUPT 0x0002

/** MxIndexEntry.flags: the entry is a key frame. */
#define MXINDEX_KEYFRAME 0x0001

/** Packets per stream used to find its codec from packet data. */
#define MX_MAX_PROBE_PACKETS 2500
/** Bytes of packets that may wait in the raw buffer during codec probing. */
#define MX_RAW_PACKET_BUFFER_SIZE 2500000
/** Most frames of codec delay covered by MxStream.pts_buffer. */
#define MX_MAX_REORDER_DELAY 16

/** One entry of a stream's seek index; entries are strictly increasing in
 * timestamp. */
typedef struct MxIndexEntry {
    /** Byte position in the input. */
    int64_t pos;
    /** Time in the stream's time base. */
    int64_t timestamp;
    /** MXINDEX_KEYFRAME. */
    unsigned int flags : 2;
    /** Size of the packet, 0 when unknown. */
    unsigned int size : 30;
    /** Bytes back to the previous key frame (for fast seeking). */
    int min_distance;
} MxIndexEntry;

/** An exact running time: val + num / den. */
typedef struct MxFrac {
    int64_t val, num, den;
} MxFrac;

/** One element of a packet list; holds its packet by value. */
typedef struct MxPacketList {
    MxPacket pkt;
    struct MxPacketList *next;
} MxPacketList;

/** Candidate frame rates tried by stream analysis. */
#define MX_MAX_STD_TIMEBASES (60 * 12 + 6)

/** Per-stream state of stream analysis (mxformat_find_stream_info); exists
 * from stream creation until the end of the analysis. */
typedef struct MxStreamInfo {
    int64_t last_dts;
    int64_t duration_gcd;
    int duration_count;
    /** Sum and sum of squares of the rounding error, for two phase offsets,
     * per candidate rate. */
    double duration_error[2][2][MX_MAX_STD_TIMEBASES];
    int64_t codec_info_duration;
    int nb_decoded_frames;
    /** 0 not tried, 1 opened, -1 failed. */
    int found_decoder;
} MxStreamInfo;

/** One elementary stream; owned by its context. */
typedef struct MxStream {
    /** Position in MxFormatContext.streams. */
    int index;
    /** Format-specific stream id. */
    int id;
    /** Codec parameters and, during analysis, the opened decoder (owned). */
    MxCodecContext *codec;
    /** Lowest frame rate that represents every timestamp exactly; 0/0 when
     * unknown. */
    MxRational r_frame_rate;
    /** Format-private per-stream data (owned, freed with mx_free). */
    void *priv_data;
    /** Muxer's running presentation time. */
    MxFrac pts;
    /** Unit of every timestamp of the stream. */
    MxRational time_base;
    /** First presentation time, MX_NOPTS_VALUE until known. */
    int64_t start_time;
    /** MX_NOPTS_VALUE until known. */
    int64_t duration;
    /** Frame count if known, else 0. */
    int64_t nb_frames;
    /** MX_DISPOSITION_* bits. */
    int disposition;
    /** enum MxDiscard: which packets may be dropped. */
    int discard;
    /** 0/1 when unknown. */
    MxRational sample_aspect_ratio;
    MxDictionary *metadata;
    /** Average frame rate, 0/0 when unknown. */
    MxRational avg_frame_rate;
    /** With MX_DISPOSITION_ATTACHED_PIC: the picture, queued as the stream's
     * first packet after opening and after every seek (owned). */
    MxPacket attached_pic;

    /* Fields below are maintained by the library. */

    /** Stream-analysis state (owned), NULL after the analysis. */
    MxStreamInfo *info;
    /** Significant timestamp bits. */
    int pts_wrap_bits;
    /** Decoding time of the last parser synchronisation point. */
    int64_t reference_dts;
    /** Decoding time of the first packet, MX_NOPTS_VALUE until known. */
    int64_t first_dts;
    /** Decoding time expected for the next packet. */
    int64_t cur_dts;
    /** Presentation time and duration of the last intra or predicted frame. */
    int64_t last_IP_pts;
    int last_IP_duration;
    /** Packets left for codec probing. */
    int probe_packets;
    /** Packets seen by stream analysis. */
    int codec_info_nb_frames;
    /** Format-level identifier. */
    int stream_identifier;
    /** Muxing chunk state. */
    int64_t interleaver_chunk_size;
    int64_t interleaver_chunk_duration;
    /** enum MxStreamParseType. */
    int need_parsing;
    /** Parser created on demand (owned). */
    struct MxCodecParserContext *parser;
    /** Muxer's last queued packet of this stream. */
    MxPacketList *last_in_packet_buffer;
    /** Bytes collected for codec probing (filename unused; buf owned). */
    MxProbeData probe_data;
    /** Reorder buffer of presentation times. */
    int64_t pts_buffer[MX_MAX_REORDER_DELAY + 1];
    /** Seek index sorted by timestamp (owned). */
    MxIndexEntry *index_entries;
    int nb_index_entries;
    unsigned int index_entries_allocated_size;
    /** > 0 while the codec must still be probed from packet data; -1 after
     * probing ended. */
    int request_probe;
    /** Drop packets until a key frame. */
    int skip_to_keyframe;
    /** Audio samples to skip (set by some demuxers). */
    int skip_samples;
} MxStream;

/** A program: a group of streams (transport streams). */
typedef struct MxProgram {
    int id;
    int flags;
    /** enum MxDiscard; starts at MXDISCARD_NONE. */
    int discard;
    /** Indexes of the program's streams (owned). */
    unsigned int *stream_index;
    unsigned int nb_stream_indexes;
    MxDictionary *metadata;
    int program_num;
    int pmt_pid;
    int pcr_pid;
} MxProgram;

/** A chapter; its title is stored as metadata "title". */
typedef struct MxChapter {
    int id;
    MxRational time_base;
    int64_t start;
    /** MX_NOPTS_VALUE until known. */
    int64_t end;
    MxDictionary *metadata;
} MxChapter;

/** One open input or output. */
typedef struct MxFormatContext {
    /** The class "MxFormatContext" (mxformat_get_class). */
    const MxClass *mx_class;
    /** Input only (transfer none). */
    const MxInputFormat *iformat;
    /** Output only (transfer none). */
    const MxOutputFormat *oformat;
    /** The format's private context (priv_data_size bytes, zeroed; owned). */
    void *priv_data;
    /** Byte I/O; NULL for MXFMT_NOFILE formats. Owned unless
     * MXFMT_FLAG_CUSTOM_IO is set. */
    MxIOContext *pb;
    /** MXFMTCTX_* bits. */
    int ctx_flags;
    unsigned int nb_streams;
    /** nb_streams streams (owned). */
    MxStream **streams;
    /** The URL as given (cut to 1023 characters). */
    char filename[1024];
    /** Microseconds; MX_NOPTS_VALUE until known. */
    int64_t start_time;
    /** Microseconds; MX_NOPTS_VALUE until known. */
    int64_t duration;
    /** Total bit rate in bit/s, 0 if unknown. */
    int bit_rate;
    /** "packetsize" */
    unsigned int packet_size;
    /** "max_delay" */
    int max_delay;
    /** "fflags" plus MXFMT_FLAG_CUSTOM_IO and MXFMT_FLAG_PRIV_OPT. */
    int flags;
    /** "probesize" */
    unsigned int probesize;
    /** "analyzeduration", microseconds. */
    int max_analyze_duration;
    /** "cryptokey" (owned). */
    uint8_t *key;
    int keylen;
    unsigned int nb_programs;
    /** (owned) */
    MxProgram **programs;
    /** Forced codec ids (MX_CODEC_ID_NONE = none): every packet read for a
     * stream of that media type sets the stream's codec id. */
    enum MxCodecID video_codec_id;
    enum MxCodecID audio_codec_id;
    enum MxCodecID subtitle_codec_id;
    /** "indexmem": bytes of seek index per stream. */
    unsigned int max_index_size;
    /** "rtbufsize" */
    unsigned int max_picture_buffer;
    unsigned int nb_chapters;
    /** (owned) */
    MxChapter **chapters;
    /** Container metadata. */
    MxDictionary *metadata;
    /** Wall-clock start time in microseconds (real-time muxers). */
    int64_t start_time_realtime;
    /** "fpsprobesize" */
    int fps_probe_size;
    /** "err_detect" */
    int error_recognition;
    /** Polled by blocking operations. */
    MxIOInterruptCB interrupt_callback;
    /** "fdebug": MXFMT_DEBUG_* bits. */
    int debug;
    /** Transport stream id (muxers). */
    int ts_id;
    /** "audio_preload", microseconds. */
    int audio_preload;
    /** "chunk_duration", microseconds. */
    int max_chunk_duration;
    /** "chunk_size" */
    int max_chunk_size;

    /* Fields below are maintained by the library. */

    /** Packets already returned by the frame reader but kept for look-ahead;
     * also the muxer's interleaving queue. */
    MxPacketList *packet_buffer;
    MxPacketList *packet_buffer_end;
    /** Byte position of the first packet after the header. */
    int64_t data_offset;
    /** Demuxer packets held back while a stream's codec is probed. */
    MxPacketList *raw_packet_buffer;
    MxPacketList *raw_packet_buffer_end;
    /** Complete frames produced by parsers, not yet returned. */
    MxPacketList *parse_queue;
    MxPacketList *parse_queue_end;
    /** Bytes still allowed in the raw packet buffer. */
    int raw_packet_buffer_remaining_size;
    /** "mxioflags" */
    int io_flags;
    /** 0 from timestamps, 1 from stream durations, 2 from the bit rate. */
    int duration_estimation_method;
} MxFormatContext;

/** The class of MxFormatContext with its option table (transfer none). */
const MxClass *mxformat_get_class(void);

/**
 * Allocates a zeroed context with its class set and the option defaults
 * applied.
 *
 * @return the context (transfer full, release with mxformat_free_context),
 *         or NULL on allocation failure
 */
MxFormatContext *mxformat_alloc_context(void);

/**
 * Frees a context with its options, streams, programs, chapters, metadata
 * and private context. Does not close pb. NULL does nothing.
 */
void mxformat_free_context(MxFormatContext *s);

/**
 * Opens an input: chooses the demuxer (fmt, else by probing), opens the I/O
 * unless the caller set (*ps)->pb, reads leading ID3v2 tags and the header.
 *
 * @param ps a context from mxformat_alloc_context or a pointer to NULL;
 *        receives the open context (transfer full, release with
 *        mxformat_close_input). On failure everything is freed (the
 *        caller's own pb stays open) and *ps is set to NULL.
 * @param url the input; may be NULL with a caller-supplied pb
 * @param fmt the demuxer to use, or NULL to probe (transfer none)
 * @param options context, demuxer and protocol options, or NULL; on return
 *        it holds only the entries nobody used
 * @return 0 or a negative error code
 */
int mxformat_open_input(MxFormatContext **ps, const char *url, const MxInputFormat *fmt,
                        MxDictionary **options);

/**
 * Closes an input: empties the packet lists, calls the demuxer's
 * read_close, frees the context and then closes pb unless the format has
 * MXFMT_NOFILE or the caller supplied pb. Sets *ps to NULL; NULL or a
 * pointer to NULL does nothing.
 */
void mxformat_close_input(MxFormatContext **ps);

/**
 * Appends a stream.
 *
 * @param codec the codec whose defaults the stream's codec context takes,
 *        or NULL
 * @return the stream (transfer none: owned by s), or NULL when out of
 *         memory or when there are too many streams
 */
MxStream *mxformat_new_stream(MxFormatContext *s, const MxCodec *codec);

/** mxformat_new_stream with no codec that also sets the stream's id. */
MxStream *mx_new_stream(MxFormatContext *s, int id);

/**
 * Sets the time base (num/den reduced) and the timestamp width of a stream.
 * An invalid time base is logged and changes nothing.
 */
void mx_set_pts_info(MxStream *st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);

/** The program with that id, or a new one appended (transfer none); NULL
 * when out of memory. */
MxProgram *mx_new_program(MxFormatContext *s, int id);

/**
 * The chapter with that id, or a new one appended; its time base, start,
 * end and title are (re)set (transfer none).
 *
 * @param title stored as metadata "title"; may be NULL
 * @return the chapter, or NULL when out of memory
 */
MxChapter *mx_new_chapter(MxFormatContext *s, int id, MxRational time_base, int64_t start, int64_t end,
                          const char *title);

/**
 * Reads the next complete frame with its timestamps filled in.
 *
 * @param pkt receives the packet (transfer full: release with
 *        mx_free_packet); its payload stays valid until the next read
 *        unless it owns it (destruct set)
 * @return 0, MXERROR(EAGAIN) when nothing is available now (call again),
 *         MXERROR_EOF at the end, or another negative error code
 */
int mx_read_frame(MxFormatContext *s, MxPacket *pkt);

/** Resumes / pauses a network input: the demuxer's read_play / read_pause,
 * else mxio_pause on pb, else MXERROR(ENOSYS). */
int mx_read_play(MxFormatContext *s);
int mx_read_pause(MxFormatContext *s);

/** -1 without streams; the first video stream that is not an attached
 * picture; else the first audio stream; else 0. */
int mx_find_default_stream_index(MxFormatContext *s);

/**
 * Reads size bytes from io into a new packet, which records their byte
 * position. A short read shrinks the packet and sets its corrupt flag.
 *
 * @param pkt receives the packet (transfer full); on failure it holds no
 *        payload
 * @return bytes read, or a negative error code (nothing read)
 */
int mx_get_packet(MxIOContext *io, MxPacket *pkt, int size);

/** As mx_get_packet, appending up to size bytes to pkt's payload (pkt must
 * own it, or be empty). @return bytes appended, or a negative error code */
int mx_append_packet(MxIOContext *io, MxPacket *pkt, int size);

/**
 * Adds an entry to a stream's seek index, keeping it sorted; an entry with
 * the timestamp of an existing one replaces it.
 *
 * @return the entry's index, or -1 when the index is full or out of memory
 */
int mx_add_index_entry(MxStream *st, int64_t pos, int64_t timestamp, int size, int distance, int flags);

/**
 * Finds an index entry: the last one at or before timestamp with
 * MXSEEK_FLAG_BACKWARD, else the first one at or after it; without
 * MXSEEK_FLAG_ANY only key-frame entries count.
 *
 * @return the entry's index, or -1 if there is none
 */
int mx_index_search_timestamp(MxStream *st, int64_t timestamp, int flags);

#ifdef __cplusplus
}
#endif

#endif
