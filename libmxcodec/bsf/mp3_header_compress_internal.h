/* The extradata shared by "mp3comp" and "mp3decomp". */
#ifndef LIBMXCODEC_MP3_HEADER_COMPRESS_INTERNAL_H
#define LIBMXCODEC_MP3_HEADER_COMPRESS_INTERNAL_H

/** The magic text with its terminating zero, followed by the first header. */
#define KV_MP3COMP_MAGIC "KVCMP3 0.0"
#define KV_MP3COMP_EXTRADATA_SIZE 15
/** Header bits that must repeat: all but bit rate, padding, private bit,
 * protection and mode extension. */
#define KV_MP3COMP_MASK 0xFFFE0CCFu

#endif
