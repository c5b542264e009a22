/* Protocol layer: one URLProtocol description per URL scheme and one
 * URLContext per open protocol instance. */
#ifndef LIBMXFORMAT_URL_H
#define LIBMXFORMAT_URL_H

#include <stdint.h>

#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The protocol is also chosen for schemes "name+other" (e.g. "hls+http"). */
#define URL_PROTOCOL_NESTED_SCHEME 1
/** The protocol uses the network. */
#define URL_PROTOCOL_NETWORK 2

struct URLProtocol;

/** One open protocol instance; allocated together with its file name. */
typedef struct URLContext {
    /** The class "URLContext"; item name: the protocol's name. */
    const MxClass *mx_class;
    /** The protocol (transfer none). */
    const struct URLProtocol *prot;
    /** Private block of prot->priv_data_size bytes; "file" and "pipe" keep
     * the descriptor itself here. */
    void *priv_data;
    /** The URL, stored right behind the record. */
    char *filename;
    /** MXIO_FLAG_* open flags. */
    int flags;
    /** 0 = stream protocol, else the largest packet. */
    int max_packet_size;
    /** 1 = cannot seek. */
    int is_streamed;
    /** 1 after a successful open. */
    int is_connected;
    /** Polled by the retry loop of blocking transfers. */
    MxIOInterruptCB interrupt_callback;
} URLContext;

/**
 * Description of one URL scheme: a constant record, registered once before
 * any URL is opened.
 */
typedef struct URLProtocol {
    const char *name;
    int (*open)(URLContext *h, const char *url, int flags);
    /** Preferred over url_open when present; unconsumed options stay in *options. */
    int (*open_with_options)(URLContext *h, const char *url, int flags, MxDictionary **options);
    int (*read)(URLContext *h, unsigned char *buf, int size);
    int (*write)(URLContext *h, const unsigned char *buf, int size);
    /** Also answers MXSEEK_SIZE. */
    int64_t (*seek)(URLContext *h, int64_t pos, int whence);
    int (*close)(URLContext *h);
    /** Unused: the registry keeps its own list, so records stay constant. */
    const struct URLProtocol *next;
    int (*read_pause)(URLContext *h, int pause);
    int64_t (*read_seek)(URLContext *h, int stream_index, int64_t timestamp, int flags);
    /** Operating-system handle. */
    int (*get_file_handle)(URLContext *h);
    /** Half-close. */
    int (*shutdown)(URLContext *h, int flags);
    /** Size of the private block, 0 = none. */
    int priv_data_size;
    /** Option table of the private block, may be NULL. */
    const MxClass *priv_data_class;
    /** URL_PROTOCOL_* flags. */
    int flags;
    /** Access test without opening: returns the granted part of mask. */
    int (*check)(URLContext *h, int mask);
} URLProtocol;

#ifdef __cplusplus
}
#endif

#endif
