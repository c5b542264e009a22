/* HTTP authentication (RFC 2617) and the hooks the tests and the fuzzer use
 * to run the HTTP client over another lower protocol. Not installed. */
#ifndef LIBMXFORMAT_PROTOCOLS_HTTP_INTERNAL_H
#define LIBMXFORMAT_PROTOCOLS_HTTP_INTERNAL_H

#include "libmxformat/url.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Authentication schemes, weakest first. */
enum KvHttpAuthType { KV_HTTP_AUTH_NONE = 0, KV_HTTP_AUTH_BASIC = 1, KV_HTTP_AUTH_DIGEST = 2 };

typedef struct KvDigestParams {
    char nonce[300];
    char algorithm[16];
    char qop[16];
    char opaque[300];
    int stale;
    int nc;
} KvDigestParams;

typedef struct KvHttpAuthState {
    int auth_type;
    char realm[200];
    KvDigestParams digest_params;
} KvHttpAuthState;

/** Reads one "WWW-Authenticate", "Proxy-Authenticate" or
 * "Authentication-Info" header (key as received, any case). */
void kv_http_auth_handle_header(KvHttpAuthState *state, const char *key, const char *value);

/**
 * The authorization header line ("Authorization: ...\r\n") for the known
 * scheme, or NULL when there is none (no scheme, no credentials, an unknown
 * Digest algorithm or qop).
 *
 * @param auth "user:password", percent-decoded
 * @param cnonce the Digest client nonce as 16 hex digits, NULL for a random one
 * @return a new text (transfer full, free with mx_free)
 */
char *kv_http_auth_create_response(KvHttpAuthState *state, const char *auth, const char *path, const char *method,
                                   const char *cnonce);

/**
 * Resolves a Location (RFC 3986, 5.2) against the URL it was answered for,
 * into out (cut to size - 1).
 */
void kv_http_resolve_location(char *out, int size, const char *base, const char *ref);

/**
 * Makes an allocated, not yet connected "http" or "httpproxy" instance open
 * its lower connections as "<scheme>://host:port" instead of "tcp://...".
 * The scheme text must outlive the instance.
 */
void kv_http_set_lower_scheme(URLContext *h, const char *scheme);

#ifdef __cplusplus
}
#endif

#endif
