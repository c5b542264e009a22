/* Protocol layer functions shared inside the container library. */
#ifndef LIBMXFORMAT_URL_INTERNAL_H
#define LIBMXFORMAT_URL_INTERNAL_H

#include <stdint.h>

#include "libmxformat/url.h"

#ifdef __cplusplus
extern "C" {
#endif

/** 0 when cb or its function is absent, else the function's answer. */
int kv_check_interrupt(const MxIOInterruptCB *cb);

/** Capacity of the protocol registry. */
#define KVURL_MAX_PROTOCOLS 256

/**
 * Appends protocol to the registry (transfer none: the record must outlive
 * every use of the registry). A record smaller than URLProtocol
 * (record_size bytes of an older layout) is first copied into a zeroed full
 * record. Registering a record twice does nothing.
 *
 * @return 0, MXERROR(ENOMEM), or MXERROR(ENOSPC) when the registry is full
 */
int kvurl_register_protocol(const URLProtocol *protocol, int record_size);

/** The first registered protocol for prev = NULL, else the one after prev,
 * NULL at the end (transfer none). */
const URLProtocol *kvurl_protocol_next(const URLProtocol *prev);

/**
 * Chooses the protocol of url and creates an unconnected instance.
 *
 * @param out receives the instance (transfer full, release with kvurl_close);
 *        set to NULL on failure
 * @return 0, MXERROR_PROTOCOL_NOT_FOUND, MXERROR(ENOMEM) (also for bad options
 *         inside the URL) or MXERROR(EIO)
 */
int kvurl_alloc(URLContext **out, const char *url, int flags, const MxIOInterruptCB *int_cb);

/** Opens the resource of an allocated instance; 0 or a negative error. */
int kvurl_connect(URLContext *h, MxDictionary **options);

/** kvurl_alloc, the options applied to the private block, kvurl_connect;
 * on failure the instance is closed and *out set to NULL. */
int kvurl_open(URLContext **out, const char *url, int flags, const MxIOInterruptCB *int_cb,
               MxDictionary **options);

/** Reads at least one byte (retrying EAGAIN and EINTR); count or negative error. */
int kvurl_read(URLContext *h, unsigned char *buf, int size);
/** Reads all size bytes unless end of input or an error comes first. */
int kvurl_read_complete(URLContext *h, unsigned char *buf, int size);
/** Writes all size bytes; count or negative error. */
int kvurl_write(URLContext *h, const unsigned char *buf, int size);
/** MXERROR(ENOSYS) without a seek function; MXSEEK_FORCE is removed. */
int64_t kvurl_seek(URLContext *h, int64_t pos, int whence);
/** Closes and frees the instance; NULL gives 0. @return the close result */
int kvurl_close(URLContext *h);
/** Size of the resource or a negative error. */
int64_t kvurl_size(URLContext *h);
/** Operating-system handle, -1 when the protocol has none. */
int kvurl_get_file_handle(URLContext *h);
/** Half-close; MXERROR(EINVAL) when the protocol cannot. */
int kvurl_shutdown(URLContext *h, int flags);

/** Per-open network start-up of network protocols; 0 or a negative error. */
int kv_network_init(void);
/** Per-close network shut-down. */
void kv_network_close(void);

/** Registers the protocols of the build, in their fixed order. */
void kv_register_all_protocols(void);

/** The class of URLContext records. */
extern const MxClass kvurl_context_class;

#ifdef __cplusplus
}
#endif

#endif
