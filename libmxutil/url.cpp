// Hiding URL passwords from logs and dumps.
#include "libmxutil/url.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

constexpr std::string_view mask = "***";

bool ends_authority(char c)
{
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           static_cast<unsigned char>(c) <= ' ';
}

// Copies text, replacing the password of "scheme://user:password@host"
// (RFC 3986 userinfo) wherever such a URL appears. The userinfo ends at the
// last '@' of the authority, so a password holding an unescaped '@' is
// hidden whole.
std::string redact(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos)
            break;
        size_t start = sep + 3;
        size_t end = start;
        while (end < text.size() && !ends_authority(text[end]))
            end++;
        std::string_view authority = text.substr(start, end - start);
        size_t at = authority.rfind('@');
        size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos && colon + 1 < at) {
            out.append(text.substr(pos, start + colon + 1 - pos));
            out.append(mask);
            pos = start + at;
        }
        out.append(text.substr(pos, end - pos));
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

} // namespace
} // namespace kv

extern "C" char *mx_url_redact(const char *text)
{
    if (!text)
        return nullptr;
    try {
        std::string r = kv::redact(text);
        return static_cast<char *>(mx_memdup(r.c_str(), r.size() + 1));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" int mx_url_redact_buf(char *dst, size_t size, const char *text)
{
    if (!text || (!dst && size))
        return MXERROR(EINVAL);
    try {
        std::string r = kv::redact(text);
        mx_strlcpy(dst, r.c_str(), size);
        return r.size() > INT_MAX ? INT_MAX : static_cast<int>(r.size());
    } catch (const std::bad_alloc &) {
        if (size)
            *dst = 0;
        return MXERROR(ENOMEM);
    }
}
