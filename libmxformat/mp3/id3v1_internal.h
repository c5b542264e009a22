/* ID3v1 and ID3v1.1 tags: the last 128 bytes of an MPEG audio file. */
#ifndef LIBMXFORMAT_ID3V1_INTERNAL_H
#define LIBMXFORMAT_ID3V1_INTERNAL_H

#include <stdint.h>

#include "libmxformat/context.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ID3v1_TAG_SIZE 128

/** 1 when buf (ID3v1_TAG_SIZE bytes) is an ID3v1 tag. */
int kv_id3v1_match(const uint8_t *buf);

/** Stores title, artist, album, date, comment, track and genre of the tag
 * in buf (ID3v1_TAG_SIZE bytes) in *metadata. */
void kv_id3v1_parse(MxDictionary **metadata, const uint8_t *buf);

/** Reads the ID3v1 tag at the end of a seekable input larger than a tag
 * into s->metadata; the input returns to where it was. */
void kv_id3v1_read(MxFormatContext *s);

/**
 * Fills buf (ID3v1_TAG_SIZE bytes) from the metadata keys TIT2, TPE1, TALB,
 * TDRL or TYER, comment, TRCK and TCON.
 * @return 1 when the tag holds anything, else 0 (nothing worth writing)
 */
int kv_id3v1_fill(const MxDictionary *metadata, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif
