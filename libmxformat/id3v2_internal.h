/* Reader of ID3v2 tags (versions 2.2, 2.3 and 2.4 of the ID3v2 structure
 * documents): text frames become metadata, attached pictures become
 * streams, encapsulated objects are collected for the caller. */
#ifndef LIBMXFORMAT_ID3V2_INTERNAL_H
#define LIBMXFORMAT_ID3V2_INTERNAL_H

#include <stdint.h>

#include "libmxcodec/codec_id.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Size of a tag header and of a 2.4 footer. */
#define ID3v2_HEADER_SIZE 10
/** Magic of a tag at the start of a file. */
#define ID3v2_DEFAULT_MAGIC "ID3"

/* Tag header flags. */
#define ID3v2_FLAG_UNSYNCH 0x80
#define ID3v2_FLAG_EXTHDR 0x40
#define ID3v2_FLAG_FOOTER 0x10

/* Frame header flags of 2.3 and 2.4 (low byte). */
#define ID3v2_FLAG_DATALEN 0x0001
#define ID3v2_FLAG_UNSYNCH_FRAME 0x0002
#define ID3v2_FLAG_ENCRYPTION 0x0004
#define ID3v2_FLAG_COMPRESSION 0x0008

/** Highest ID3v1 genre number with a name. */
#define ID3v1_GENRE_MAX 147

/** One element of the extra-metadata list: tag "APIC" (data is a
 * MxID3v2ExtraMetaAPIC) or "GEOB" (a MxID3v2ExtraMetaGEOB). */
typedef struct MxID3v2ExtraMeta {
    const char *tag;
    void *data;
    struct MxID3v2ExtraMeta *next;
} MxID3v2ExtraMeta;

/** An attached picture. */
typedef struct MxID3v2ExtraMetaAPIC {
    /** len bytes followed by MX_INPUT_BUFFER_PADDING_SIZE zero bytes (owned
     * until kv_id3v2_parse_apic hands it to a stream). */
    uint8_t *buf;
    int len;
    /** Name of the picture type (static). */
    const char *type;
    /** UTF-8 (owned). */
    char *description;
    enum MxCodecID id;
} MxID3v2ExtraMetaAPIC;

/** A general encapsulated object. */
typedef struct MxID3v2ExtraMetaGEOB {
    uint32_t datasize;
    /** UTF-8 texts and the data (owned). */
    char *mime_type;
    char *file_name;
    char *description;
    uint8_t *data;
} MxID3v2ExtraMetaGEOB;

/** A picture MIME type and its codec; a table ends with a NULL str. */
typedef struct KvID3v2MimeTag {
    const char *str;
    enum MxCodecID id;
} KvID3v2MimeTag;

/** Picture MIME types, in the order the writer prefers them. */
extern const KvID3v2MimeTag kv_id3v2_mime_tags[];
/** Frame identifiers of versions 2.3 and 2.4 and their generic keys. */
extern const MxMetadataConv kv_id3v2_34_metadata_conv[];
/** Frame identifiers of version 2.4 only and their generic keys. */
extern const MxMetadataConv kv_id3v2_4_metadata_conv[];

/** The 148 genre names of the ID3v1 list with its common extensions. */
extern const char *const kv_id3v1_genre_str[ID3v1_GENRE_MAX + 1];
/** Names of the picture types 0 to 20. */
extern const char *const kv_id3v2_picture_types[21];

/**
 * 1 when buf (at least ID3v2_HEADER_SIZE bytes) starts with a tag header
 * with that 3-byte magic, else 0.
 */
int kv_id3v2_match(const uint8_t *buf, const char *magic);

/** Bytes of the tag whose header starts buf: header, body and footer. */
int kv_id3v2_tag_len(const uint8_t *buf);

/**
 * Reads every consecutive tag at the current position of s->pb into
 * s->metadata. Damaged tags and frames are logged and skipped; the input
 * is left after the last tag (or where it was, when there is none).
 *
 * @param extra_meta when not NULL, receives pictures and objects in front
 *        of the list (transfer full: release with kv_id3v2_free_extra_meta)
 */
void kv_id3v2_read(MxFormatContext *s, const char *magic, MxID3v2ExtraMeta **extra_meta);

/**
 * Turns every picture of the list into an attached-picture stream of s;
 * the streams take over the picture bytes.
 *
 * @return 0 or MXERROR(ENOMEM)
 */
int kv_id3v2_parse_apic(MxFormatContext *s, MxID3v2ExtraMeta **extra_meta);

/** Frees every element of the list; sets *extra_meta to NULL. */
void kv_id3v2_free_extra_meta(MxID3v2ExtraMeta **extra_meta);

/**
 * State of a tag being written. The frames are collected in memory and the
 * tag is written whole by kv_id3v2_finish, so its size is right on outputs
 * that cannot seek back, whatever the size of the pictures.
 */
typedef struct MxID3v2EncContext {
    int version;          /**< 3 or 4 */
    char magic[4];        /**< "ID3" */
    int len;              /**< bytes of the frames written so far */
    MxIOContext *frames;  /**< memory buffer of the frames (owned until finish) */
} MxID3v2EncContext;

/** Starts a tag of the given version (3 or 4) and magic.
 * @return 0 or MXERROR(ENOMEM) */
int kv_id3v2_start(MxID3v2EncContext *id3, int version, const char *magic);

/**
 * Writes the metadata of s as frames: keys are turned into frame
 * identifiers; in version 3 a date becomes TYER and TDAT, in version 4 TDRL.
 * Keys that are no text frame of the version become TXXX frames.
 * @return 0 or a negative code
 */
int kv_id3v2_write_metadata(MxFormatContext *s, MxID3v2EncContext *id3);

/**
 * Writes pkt, the picture of an attached-picture stream, as an APIC frame.
 * @return 0, or MXERROR(EINVAL) (logged) for a picture codec without a MIME type
 */
int kv_id3v2_write_apic(MxFormatContext *s, MxID3v2EncContext *id3, const MxPacket *pkt);

/** Writes the tag to pb and releases the frame buffer.
 * @return 0 or a negative code */
int kv_id3v2_finish(MxID3v2EncContext *id3, MxIOContext *pb);

/** Releases a tag that will not be written. */
void kv_id3v2_discard(MxID3v2EncContext *id3);

/** Start, metadata and finish in one call, for muxers that put no pictures
 * in the tag. @return 0 or a negative code */
int kv_id3v2_write(MxFormatContext *s, int version, const char *magic);

#ifdef __cplusplus
}
#endif

#endif
