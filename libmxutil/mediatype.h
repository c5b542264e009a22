/* Kinds of media a stream, a pad or a buffer reference carries. */
#ifndef LIBMXUTIL_MEDIATYPE_H
#define LIBMXUTIL_MEDIATYPE_H

#ifdef __cplusplus
extern "C" {
#endif

enum MxMediaType {
    MXMEDIA_TYPE_UNKNOWN = -1, /**< usually treated as data */
    MXMEDIA_TYPE_VIDEO = 0,
    MXMEDIA_TYPE_AUDIO = 1,
    MXMEDIA_TYPE_DATA = 2, /**< opaque data, usually continuous */
    MXMEDIA_TYPE_SUBTITLE = 3,
    MXMEDIA_TYPE_ATTACHMENT = 4, /**< opaque data, usually sparse */
    MXMEDIA_TYPE_NB
};

typedef enum MxMediaType MxMediaType;

/**
 * @return "video", "audio", "data", "subtitle" or "attachment" (transfer
 *         none, static), or NULL for any other value.
 */
const char *mx_get_media_type_string(enum MxMediaType media_type);

#ifdef __cplusplus
}
#endif

#endif
