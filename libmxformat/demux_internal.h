/* Demuxing functions shared inside the container library: the packet
 * readers below mx_read_frame, the packet lists, the seek index and the
 * state reset done before a seek. */
#ifndef LIBMXFORMAT_DEMUX_INTERNAL_H
#define LIBMXFORMAT_DEMUX_INTERNAL_H

#include <stdint.h>

#include "libmxformat/context.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Origin of the decoding times of a stream whose real origin is not yet
 * known: INT64_MAX - 2^48. */
#define RELATIVE_TS_BASE (INT64_MAX - (1LL << 48))

/** 1 when ts counts from RELATIVE_TS_BASE (MX_NOPTS_VALUE is not). */
static inline int kv_is_relative(int64_t ts)
{
    return ts > RELATIVE_TS_BASE - (1LL << 48);
}

/**
 * Reads one raw demuxer packet, holding packets back while a stream's codec
 * is probed from packet data.
 *
 * @param pkt receives the packet (transfer full)
 * @return 0 or a negative error code (MXERROR(EAGAIN): call again)
 */
int kv_read_packet(MxFormatContext *s, MxPacket *pkt);

/**
 * As mx_get_packet, but when all size bytes are already buffered the packet
 * borrows them from the I/O buffer (no destructor, no padding): no
 * allocation and no copy. The bytes are valid until the next operation on
 * io; whoever keeps the packet longer duplicates it (mx_dup_packet), as for
 * every borrowed packet. Only for payloads that nobody reads past their end,
 * such as PCM samples.
 */
int kv_get_packet_view(MxIOContext *io, MxPacket *pkt, int size);

/**
 * Reads one frame: raw packets passed through the stream's parser when it
 * needs one, with timestamps and durations filled in. Timestamps may still
 * be relative (see kv_is_relative).
 *
 * @param pkt receives the frame (transfer full)
 * @return 0 or a negative error code (MXERROR(EAGAIN): call again)
 */
int kv_read_frame_internal(MxFormatContext *s, MxPacket *pkt);

/**
 * Appends a copy of pkt (the record; the payload moves with it) to a packet
 * list.
 *
 * @return the new element (transfer none), or NULL when out of memory (pkt
 *         is then left to the caller)
 */
MxPacketList *kv_packet_list_append(MxPacketList **head, MxPacketList **tail, const MxPacket *pkt);

/** Frees every packet of a list and its elements; sets *head and *tail to
 * NULL. */
void kv_packet_list_free(MxPacketList **head, MxPacketList **tail);

/** Queues every attached picture (sharing its data) as its stream's next
 * packet. @return 0 or MXERROR(ENOMEM) */
int kv_queue_attached_pictures(MxFormatContext *s);

/** Drops every queued packet and resets the parsing and timestamp state of
 * every stream; done before any seek. */
void kv_read_frame_flush(MxFormatContext *s);

/** Sets every stream's expected next decoding time to timestamp, given in
 * ref_st's time base. */
void kv_update_cur_dts(MxFormatContext *s, MxStream *ref_st, int64_t timestamp);

/** Halves a stream's seek index when it has reached max_index_size. */
void kv_reduce_index(MxFormatContext *s, int stream_index);

/**
 * Frame duration of a packet of st as the fraction *pnum / *pden seconds;
 * both 0 when it cannot be told.
 *
 * @param pc the stream's parser, or NULL
 */
void kv_compute_frame_duration(int *pnum, int *pden, MxStream *st, struct MxCodecParserContext *pc,
                               MxPacket *pkt);

/** One row of a metadata key table: a native key and the generic key it
 * stands for; a table ends with a row of NULLs. */
typedef struct MxMetadataConv {
    const char *native;
    const char *generic;
} MxMetadataConv;

/** Renames the keys of *pm: native keys of s_conv become generic, generic
 * keys of d_conv become native. Nothing changes when both are NULL or the
 * same table. */
void kv_metadata_conv(MxDictionary **pm, const MxMetadataConv *d_conv, const MxMetadataConv *s_conv);

/** kv_metadata_conv on the metadata of the context and of every stream,
 * chapter and program. */
void kv_metadata_conv_ctx(MxFormatContext *s, const MxMetadataConv *d_conv, const MxMetadataConv *s_conv);

#ifdef __cplusplus
}
#endif

#endif
