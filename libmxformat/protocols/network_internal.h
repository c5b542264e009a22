/* The socket layer shared by the network protocols ("tcp", "udp", "http"):
 * URL splitting, name resolution and waiting on a socket. Not installed. */
#ifndef LIBMXFORMAT_PROTOCOLS_NETWORK_INTERNAL_H
#define LIBMXFORMAT_PROTOCOLS_NETWORK_INTERNAL_H

#include <stddef.h>

#include "libmxformat/url.h"

#ifdef __cplusplus
extern "C" {
#endif

struct addrinfo;

/** Poll period of every blocking socket wait, in milliseconds. */
#define KV_NET_POLL_MS 100

/**
 * Splits url ("scheme://user:pass@host:port/path?query") into its parts; any
 * output may be NULL with size 0. Missing parts become empty strings and a
 * missing port -1 and a port that is not a decimal number -2; other
 * numbers are returned as given, up to 999999 (callers check the range). IPv6 hosts in brackets are
 * returned without the brackets. Texts longer than their buffers are cut.
 */
void kv_url_split(char *proto, int proto_size, char *authorization, int authorization_size, char *hostname,
                  int hostname_size, int *port_ptr, char *path, int path_size, const char *url);

/**
 * Builds "proto://auth@host:port" into str (brackets around an IPv6 host;
 * port < 0 leaves it out; empty proto or auth leave them out), followed by
 * the formatted rest.
 *
 * @return the length of the whole text (>= size means it was cut)
 */
int kv_url_join(char *str, int size, const char *proto, const char *authorization, const char *hostname, int port,
                const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 7, 8)))
#endif
    ;

/**
 * Resolves host and port (getaddrinfo). An empty or NULL host gives the
 * wildcard when passive, else the loopback address.
 *
 * @param res receives the list (transfer full, release with freeaddrinfo)
 * @return 0 or a getaddrinfo error code (non-zero); *res is NULL then
 */
int kv_net_resolve(struct addrinfo **res, const char *host, int port, int socktype, int family, int passive);

/** Text of a kv_net_resolve error code. */
const char *kv_net_resolve_error(int code);

/**
 * Waits up to KV_NET_POLL_MS for fd to become readable (write = 0) or
 * writable (write = 1).
 *
 * @return 0 when ready, MXERROR(EAGAIN) when not yet, MXERROR(EINTR) when a
 *         signal came, else the negated system error
 */
int kv_net_wait_fd(int fd, int write);

/** Switches O_NONBLOCK on or off; 0 or the negated system error. */
int kv_net_set_nonblock(int fd, int enable);

/** The negated errno of the last socket call, MXERROR(EAGAIN) for would-block. */
int kv_net_error(void);

#ifdef __cplusplus
}
#endif

#endif
