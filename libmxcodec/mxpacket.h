/* Compressed packets with their side data, and decoded subtitles. */
#ifndef LIBMXCODEC_MXPACKET_H
#define LIBMXCODEC_MXPACKET_H

#include <stdint.h>

#include "libmxutil/mem.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MxClass;

/* MX_INPUT_BUFFER_PADDING_SIZE (libmxutil/mem.h): zero bytes that follow every
 * payload the codec layer allocates, so that bit readers may over-read. */

/** MxPacket.flags: the packet holds a key frame. Other bits belong to the
 * container layer. */
#define MX_PKT_FLAG_KEY 0x0001

/** Kinds of packet side data. */
enum MxPacketSideDataType {
    /** 256 32-bit ARGB entries in native order (1024 bytes). */
    MX_PKT_DATA_PALETTE = 0,
    /** A new codec header (extradata) from this packet on. */
    MX_PKT_DATA_NEW_EXTRADATA = 1,
    /**
     * Parameter change, little-endian: u32 flags, then only when their flag
     * is set: u32 channel count (0x1), u64 channel layout (0x2), u32 sample
     * rate (0x4), u32 width and u32 height (0x8).
     */
    MX_PKT_DATA_PARAM_CHANGE = 2,
    /** Per-macroblock records of the H.263 encoder, 12 bytes each. */
    MX_PKT_DATA_H263_MB_INFO = 3,
};

/* Flags of the MX_PKT_DATA_PARAM_CHANGE payload. */
#define MX_SIDE_DATA_PARAM_CHANGE_CHANNEL_COUNT 0x0001
#define MX_SIDE_DATA_PARAM_CHANGE_CHANNEL_LAYOUT 0x0002
#define MX_SIDE_DATA_PARAM_CHANGE_SAMPLE_RATE 0x0004
#define MX_SIDE_DATA_PARAM_CHANGE_DIMENSIONS 0x0008

/** One side-data element of a packet. */
typedef struct MxPacketSideData {
    /** size bytes followed by MX_INPUT_BUFFER_PADDING_SIZE more (owned by the packet). */
    uint8_t *data;
    int size;
    int type; /**< enum MxPacketSideDataType */
} MxPacketSideData;

/**
 * One compressed unit. A plain record owned by whoever holds it; the payload
 * is owned by the packet when destruct is set and borrowed otherwise.
 */
typedef struct MxPacket {
    int64_t pts; /**< presentation time in the stream's time base, MX_NOPTS_VALUE when unknown */
    int64_t dts; /**< decoding time, MX_NOPTS_VALUE when unknown */
    /** size bytes; when owned, followed by MX_INPUT_BUFFER_PADDING_SIZE zero bytes. */
    uint8_t *data;
    int size;         /**< payload bytes, padding not counted */
    int stream_index; /**< index of the stream in its container */
    int flags;        /**< MX_PKT_FLAG_KEY, and bits of the container layer */
    MxPacketSideData *side_data; /**< side_data_elems elements (owned), or NULL */
    int side_data_elems;
    int duration; /**< in the stream's time base, 0 when unknown */
    /** Frees the payload; NULL when the payload belongs to someone else. */
    void (*destruct)(struct MxPacket *pkt);
    void *priv;   /**< for the owner of destruct */
    int64_t pos;  /**< byte position in the source, -1 when unknown */
    /** Time until decoder output is correct after this packet, 0 when unknown. */
    int64_t convergence_duration;
} MxPacket;

/**
 * Destructor of packets whose payload and side data come from mx_malloc():
 * frees both and clears data, size, side_data and side_data_elems.
 */
void mx_destruct_packet(MxPacket *pkt);
/** Clears data, size, side_data and side_data_elems; frees nothing. */
void mx_destruct_packet_nofree(MxPacket *pkt);

/**
 * Sets the optional fields to their defaults: pts and dts MX_NOPTS_VALUE,
 * pos -1, duration, convergence_duration, flags and stream_index 0, no
 * destructor and no side data. data and size are left untouched.
 */
void mx_init_packet(MxPacket *pkt);

/**
 * Initialises pkt and gives it an owned payload of size bytes followed by
 * MX_INPUT_BUFFER_PADDING_SIZE zero bytes (the payload itself is not cleared).
 * @return 0, or MXERROR(ENOMEM) (also for sizes from 0xFFFFFFF0 as unsigned);
 *         pkt is then initialised with no data, size 0 and destruct set
 */
int mx_new_packet(MxPacket *pkt, int size);

/** Reduces the payload to size bytes (when smaller) and zeroes the padding after it. */
void mx_shrink_packet(MxPacket *pkt, int size);

/**
 * Enlarges the payload by grow_by bytes, keeping its contents and zeroing the
 * padding after it. An empty packet is made as by mx_new_packet().
 * @return 0, -1 when the new size would not fit an int with its padding, or
 *         MXERROR(ENOMEM) (the packet is then unchanged)
 */
int mx_grow_packet(MxPacket *pkt, int grow_by);

/**
 * Calls the packet's destruct, if any, then clears data, size, side_data and
 * side_data_elems. A NULL packet is ignored.
 */
void mx_free_packet(MxPacket *pkt);

/**
 * Makes a borrowed packet own copies of its payload and side data; a packet
 * that owns its payload already is left unchanged.
 * @return 0, or MXERROR(ENOMEM): every new copy is freed and data, size,
 *         side_data and side_data_elems are cleared
 */
int mx_dup_packet(MxPacket *pkt);

/**
 * Appends a side-data element of type and size bytes (followed by
 * MX_INPUT_BUFFER_PADDING_SIZE zero bytes).
 * @return the element's bytes (transfer none: owned by the packet), or NULL
 *         when the size or count is too large or memory is short (the packet
 *         then keeps its elements)
 */
uint8_t *mx_packet_new_side_data(MxPacket *pkt, enum MxPacketSideDataType type, int size);

/**
 * The first side-data element of type.
 * @param size (out, may be NULL) its size
 * @return its bytes (transfer none), or NULL when there is none
 */
uint8_t *mx_packet_get_side_data(MxPacket *pkt, enum MxPacketSideDataType type, int *size);

/**
 * Reduces the first element of type to size bytes.
 * @return 0, MXERROR(ENOENT) without such an element, MXERROR(ENOMEM) when
 *         size is larger than the element
 */
int mx_packet_shrink_side_data(MxPacket *pkt, enum MxPacketSideDataType type, int size);

/**
 * Appends every side-data element to the payload in the merged layout: the
 * payload, then from the last element to the first its bytes, its size as
 * u32 big-endian and a type byte (bit 0x80 on the last element), then the
 * marker 8C 4D 9D 10 8E 25 E9 FE. The packet then owns the merged payload
 * and has no side data.
 * @return 1 when merged, 0 without side data, MXERROR(EINVAL) when the result
 *         would not fit an int, MXERROR(ENOMEM) (the packet is then unchanged)
 */
int mx_packet_merge_side_data(MxPacket *pkt);

/**
 * Undoes mx_packet_merge_side_data(): moves merged elements out of the
 * payload's tail into side data. The payload keeps its buffer.
 * @return 1 when split, 0 when the packet has side data already, does not end
 *         with a well-formed merged tail, or is too short; MXERROR(ENOMEM)
 */
int mx_packet_split_side_data(MxPacket *pkt);

/* Decoded subtitles. */

/** Kinds of subtitle rectangle. */
enum MxSubtitleType {
    MX_SUBTITLE_NONE = 0,
    MX_SUBTITLE_BITMAP = 1, /**< pict holds indices and a palette */
    MX_SUBTITLE_TEXT = 2,   /**< plain text in text */
    MX_SUBTITLE_ASS = 3,    /**< a whole "Dialogue:" event line in ass */
};

/** Four planes and their line sizes. */
typedef struct MxPicture {
    uint8_t *data[4];
    int linesize[4];
} MxPicture;

/** One rectangle of a subtitle (the class "MxSubtitleRect" shows x, y, w, h,
 * type and forced to the option system). */
typedef struct MxSubtitleRect {
    int x, y, w, h;
    int nb_colors; /**< entries of the palette in plane 1 */
    /** Plane 0: 8-bit palette indices; plane 1: nb_colors 32-bit ARGB entries (owned). */
    MxPicture pict;
    int type;   /**< enum MxSubtitleType */
    char *text; /**< NUL-terminated (owned), or NULL */
    char *ass;  /**< NUL-terminated (owned), or NULL */
    int forced; /**< nonzero when the rectangle must be shown */
} MxSubtitleRect;

/** A decoded subtitle. */
typedef struct MxSubtitle {
    uint16_t format;             /**< 0 graphics, 1 text */
    uint32_t start_display_time; /**< milliseconds after pts */
    uint32_t end_display_time;   /**< milliseconds after pts */
    unsigned num_rects;
    MxSubtitleRect **rects; /**< num_rects rectangles (owned) */
    int64_t pts;            /**< in MX_TIME_BASE units, MX_NOPTS_VALUE when unknown */
} MxSubtitle;

/**
 * Frees the planes, text and ass of every rectangle, the rectangles and their
 * array, then clears the whole record. A NULL subtitle is ignored.
 */
void mxsubtitle_free(MxSubtitle *sub);

/** The class "MxSubtitleRect" (transfer none, static). */
const struct MxClass *mxcodec_get_subtitle_rect_class(void);

#ifdef __cplusplus
}
#endif

#endif
