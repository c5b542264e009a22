// The protocols of the build in their registration order.

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"

extern "C" {
extern const URLProtocol kv_cache_protocol;
extern const URLProtocol kv_concat_protocol;
extern const URLProtocol kv_crypto_protocol;
extern const URLProtocol kv_file_protocol;
extern const URLProtocol kv_http_protocol;
extern const URLProtocol kv_httpproxy_protocol;
extern const URLProtocol kv_https_protocol;
extern const URLProtocol kv_md5_protocol;
extern const URLProtocol kv_pipe_protocol;
extern const URLProtocol kv_tcp_protocol;
extern const URLProtocol kv_udp_protocol;
}

namespace kv {
namespace {

// The full order; names without a record are not built yet and stay out of
// the registry until they are:
//   applehttp, cache, concat, crypto, file, gopher, hls, http, httpproxy,
//   https, mmsh, mmst, md5, pipe, rtmp, rtmpt, rtmphttp, rtp, tcp, udp
// ("https" only says that the build has no TLS).
const URLProtocol *const kProtocols[] = {
    &kv_cache_protocol,
    &kv_concat_protocol,
    &kv_crypto_protocol,
    &kv_file_protocol,
    &kv_http_protocol,
    &kv_httpproxy_protocol,
    &kv_https_protocol,
    &kv_md5_protocol,
    &kv_pipe_protocol,
    &kv_tcp_protocol,
    &kv_udp_protocol,
    nullptr,
};

} // namespace
} // namespace kv

extern "C" void kv_register_all_protocols(void)
{
    for (const URLProtocol *const *p = kv::kProtocols; *p; p++)
        kvurl_register_protocol(*p, sizeof(URLProtocol));
}
