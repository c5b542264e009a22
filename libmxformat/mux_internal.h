/* Muxing helpers shared inside the container library: the default
 * interleaving queue, chained writing and program membership. */
#ifndef LIBMXFORMAT_MUX_INTERNAL_H
#define LIBMXFORMAT_MUX_INTERNAL_H

#include <stdint.h>

#include "libmxcodec/mxpacket.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxFormatContext;

/** Packet flag of a queued packet that starts an interleaving chunk; only
 * the queue sets and reads it. */
#define KV_PKT_FLAG_CHUNK_START 0x1000

/** Orders two queued packets: nonzero when pkt must be written before next. */
typedef int (*KvInterleaveCompare)(struct MxFormatContext *s, MxPacket *next, MxPacket *pkt);

/**
 * Queues pkt in s->packet_buffer at the place compare gives it. The queue
 * takes the payload over (transfer full): pkt keeps its fields but no longer
 * frees the payload, so mx_free_packet(pkt) stays safe.
 *
 * @return 0, or MXERROR(ENOMEM) (the packet is then left to the caller)
 */
int kv_interleave_add_packet(struct MxFormatContext *s, MxPacket *pkt, KvInterleaveCompare compare);

/** 1 when pkt must be written before next: the earlier decoding time, with
 * audio moved audio_preload microseconds earlier against other media, and
 * the lower stream index on ties. */
int kv_interleave_compare_dts(struct MxFormatContext *s, MxPacket *next, MxPacket *pkt);

/**
 * The default interleaver: queues pkt (when not NULL), then hands out the
 * queue head once every stream has a queued packet, when flush is set, or
 * when only empty subtitle streams hold the others back by more than 20 s.
 *
 * @param out receives the packet to write (transfer full); reset when
 *        nothing is handed out
 * @return 1 with a packet in out, 0 without, or a negative error
 */
int kv_interleave_packet_per_dts(struct MxFormatContext *s, MxPacket *out, MxPacket *pkt, int flush);

/** Frees every packet still queued in s->packet_buffer. */
void kv_interleave_free_queue(struct MxFormatContext *s);

/**
 * Writes pkt of src (stream pkt->stream_index) to stream dst_stream of dst
 * with mx_write_frame(), its pts and dts rescaled to the destination time
 * base. pkt itself is not changed (transfer none).
 */
int kv_write_chained(struct MxFormatContext *dst, int dst_stream, MxPacket *pkt, struct MxFormatContext *src);

/** Adds stream idx to every program of s with id progid that lacks it; an
 * index not below nb_streams is logged and ignored. */
void kv_program_add_stream_index(struct MxFormatContext *s, int progid, unsigned int idx);

/**
 * Unix time (seconds since 1970-01-01 00:00:00 UTC) of a date text such as
 * metadata "creation_time": "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS",
 * optionally followed by a fraction and "Z", read as UTC.
 *
 * @return the time, or 0 (logged at warning level) when the text is no date
 */
int64_t kv_iso8601_to_unix_time(const char *datestr);

#ifdef __cplusplus
}
#endif

#endif
