// Helpers shared by the protocols that open a nested URL.

#include "libmxformat/protocols/protocols_internal.h"

#include <cstdio>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/url.h"

extern "C" const char *kv_proto_error_text(int err, char *buf, size_t size)
{
    if (mx_strerror(err, buf, size) < 0 && err < 0 && err > -4096)
        std::snprintf(buf, size, "%s", std::strerror(-err));
    return buf;
}

extern "C" void kv_proto_log_url_error(void *ctx, const char *what, const char *url, int err)
{
    char text[128];
    char *shown = mx_url_redact(url);
    mx_log(ctx, MX_LOG_ERROR, "%s '%s': %s\n", what, shown ? shown : "", kv_proto_error_text(err, text, sizeof(text)));
    mx_free(shown);
}
