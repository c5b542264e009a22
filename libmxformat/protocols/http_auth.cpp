// HTTP authentication, RFC 2617: the Basic and Digest challenges a server
// sends and the Authorization headers that answer them (Digest with MD5 and
// MD5-sess, qop "auth" or none).

#include "libmxformat/protocols/http_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "libmxutil/base64.h"
#include "libmxutil/lfg.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/random_seed.h"

namespace kv {
namespace {

// Cuts v to size - 1 bytes and then writes the NUL, so dst is terminated even when the value is
// too long. size must be at least 1, since size - 1 would wrap around for 0.
void copy_to(char *dst, size_t size, std::string_view v)
{
    const size_t n = v.size() < size - 1 ? v.size() : size - 1;
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// Calls fn(key, value) for each "key=value" or key="quoted value" pair of a
// comma-separated parameter list (RFC 2617, 1.2: auth-param).
template <typename Fn> void for_each_param(std::string_view s, Fn fn)
{
    // One index walks the whole list, and every inner loop tests it against s.size() first,
    // because the view need not end in a NUL. Repeated or leading commas are skipped as plain
    // separators.
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            i++;
        const size_t k0 = i;
        while (i < s.size() && s[i] != '=' && s[i] != ',' && s[i] != ' ')
            i++;
        const std::string_view key = s.substr(k0, i - k0);
        while (i < s.size() && s[i] == ' ')
            i++;
        // A word with no '=' after it is dropped without calling fn: in "foo, realm=x" the index
        // already stands past foo, so the next round starts at the comma and finds realm.
        if (i >= s.size() || s[i] != '=') {
            if (key.empty() && i < s.size())
                i++;
            continue;
        }
        i++;
        while (i < s.size() && s[i] == ' ')
            i++;
        // The value is built in a copy because unescaping can make it shorter than its source
        // text. fn gets a view of this local string, so it must copy whatever it wants to keep.
        std::string value;
        if (i < s.size() && s[i] == '"') {
            i++;
            while (i < s.size() && s[i] != '"') {
                // A backslash is dropped and the character after it taken literally, so an escaped
                // quote does not end the value. If the closing quote is missing, the value runs to
                // the end of the list.
                if (s[i] == '\\' && i + 1 < s.size())
                    i++;
                value += s[i++];
            }
            if (i < s.size())
                i++;
        } else {
            const size_t v0 = i;
            while (i < s.size() && s[i] != ',' && s[i] != ' ')
                i++;
            value.assign(s.substr(v0, i - v0));
        }
        fn(key, std::string_view(value));
    }
}

bool key_is(std::string_view key, const char *name)
{
    // The lengths are compared first because key is a slice of a longer string; without that,
    // "realmx" would match "realm" or the compare would run past the key.
    return key.size() == std::strlen(name) && !mx_strncasecmp(key.data(), name, key.size());
}

// Of a qop list only the token "auth" is kept; a list without it keeps its
// first token, which no answer can be made for.
void pick_qop(char *dst, size_t size, std::string_view list)
{
    dst[0] = '\0';
    std::string_view first;
    size_t i = 0;
    // The bound is <= so that an empty list still gets one round, with an empty token. For
    // "auth-int, auth" the first round stores "auth-int" in first, and the second trims the space,
    // matches and returns "auth".
    while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string_view::npos)
            j = list.size();
        std::string_view tok = list.substr(i, j - i);
        while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t'))
            tok.remove_prefix(1);
        while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t'))
            tok.remove_suffix(1);
        if (tok == "auth") {
            copy_to(dst, size, tok);
            return;
        }
        if (first.empty())
            first = tok;
        i = j + 1;
    }
    copy_to(dst, size, first);
}

// Writes two digits per byte, high half first, so n bytes give 2 * n characters: 0x3f becomes
// "3f".
std::string hex(const uint8_t *d, int n)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; i++) {
        out += kHex[d[i] >> 4];
        out += kHex[d[i] & 15];
    }
    return out;
}

// Lower-case hex of the MD5 of the parts joined by ':'.
template <typename... Parts> std::string md5_hex(const Parts &...parts)
{
    std::string joined;
    bool first = true;
    // A flag marks the first part, rather than a test for an empty joined, so that an empty first
    // part still gets its colon: "", "r" and "p" join to ":r:p".
    auto add = [&](std::string_view p) {
        if (!first)
            joined += ':';
        first = false;
        joined += p;
    };
    (add(std::string_view(parts)), ...);
    uint8_t d[16];
    mx_md5_sum(d, reinterpret_cast<const uint8_t *>(joined.data()), static_cast<int>(joined.size()));
    return hex(d, 16);
}

// The copy comes from mx_malloc, includes the NUL and belongs to the caller; it is null if the
// allocation fails.
char *dup_string(const std::string &s)
{
    char *out = static_cast<char *>(mx_malloc(s.size() + 1));
    if (out)
        std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Builds the whole header line from the challenge stored in state, or returns an empty string when
// the algorithm or qop is one it can't answer. Each answer it does build advances the nonce count
// in state.
std::string digest_response(KvHttpAuthState *state, std::string_view auth, const char *path, const char *method,
                            const char *fixed_cnonce)
{
    KvDigestParams *d = &state->digest_params;
    // Only the first colon splits, so a password may hold colons itself: "bob:a:b" gives user
    // "bob" and password "a:b".
    const size_t colon = auth.find(':');
    const std::string user(auth.substr(0, colon));
    const std::string pass(colon == std::string_view::npos ? std::string_view{} : auth.substr(colon + 1));

    // Room for 16 hex digits, which is what the 8 raw bytes below give, plus the NUL. A longer
    // fixed_cnonce is cut to 16 characters.
    char cnonce[17];
    if (fixed_cnonce) {
        copy_to(cnonce, sizeof(cnonce), fixed_cnonce);
    } else {
        MxLFG lfg;
        mx_lfg_init(&lfg, mx_get_random_seed());
        uint8_t raw[8];
        for (uint8_t &b : raw)
            b = static_cast<uint8_t>(mx_lfg_get(&lfg) ^ (mx_get_random_seed() >> 8));
        copy_to(cnonce, sizeof(cnonce), hex(raw, 8));
    }
    std::string ha1 = md5_hex(user, std::string_view(state->realm), pass);
    // A challenge that named no algorithm counts as MD5, and ha1 stays as it is. MD5-sess hashes
    // the hex text of ha1 again with nonce and cnonce, which is why cnonce has to be settled
    // before this point.
    if (!d->algorithm[0] || !mx_strcasecmp(d->algorithm, "MD5")) {
    } else if (!mx_strcasecmp(d->algorithm, "MD5-sess")) {
        ha1 = md5_hex(ha1, std::string_view(d->nonce), std::string_view(cnonce));
    } else {
        return {}; // an algorithm we cannot compute
    }
    if (d->qop[0] && std::strcmp(d->qop, "auth"))
        return {};
    // Counted only after the checks above, so a refused challenge uses up no number. The count is
    // zero after a new challenge, so the first answer sends 00000001 and the tenth 0000000a.
    d->nc++;
    char nc[9];
    std::snprintf(nc, sizeof(nc), "%08x", static_cast<unsigned>(d->nc));
    const std::string ha2 = md5_hex(std::string_view(method), std::string_view(path));
    // With a qop the hash also covers nc, cnonce and qop; without one it is just ha1, nonce and
    // ha2.
    const std::string response = d->qop[0] ? md5_hex(ha1, std::string_view(d->nonce), std::string_view(nc),
                                                     std::string_view(cnonce), std::string_view(d->qop), ha2)
                                           : md5_hex(ha1, std::string_view(d->nonce), ha2);
    // The server recomputes the hash from these fields, so they must carry the same strings that
    // were hashed above, the path included.
    std::string h = "Authorization: Digest ";
    h += "username=\"" + user + "\"";
    h += ",realm=\"" + std::string(state->realm) + "\"";
    h += ",nonce=\"" + std::string(d->nonce) + "\"";
    h += ",uri=\"" + std::string(path) + "\"";
    h += ",response=\"" + response + "\"";
    // algorithm and opaque are sent back only if the challenge had them.
    if (d->algorithm[0])
        h += ",algorithm=" + std::string(d->algorithm);
    if (d->opaque[0])
        h += ",opaque=\"" + std::string(d->opaque) + "\"";
    if (d->qop[0])
        h += ",qop=\"" + std::string(d->qop) + "\",cnonce=\"" + cnonce + "\",nc=" + nc;
    h += "\r\n";
    return h;
}

} // namespace
} // namespace kv

extern "C" {

// Records what a response header says about authentication; other header names leave state
// untouched. The tests on auth_type rank the schemes by the numeric order of their constants,
// which decides the winner when several challenges arrive. A repeated challenge of the scheme
// already chosen replaces the earlier one.
void kv_http_auth_handle_header(KvHttpAuthState *state, const char *key, const char *value)
{
    const char *p = nullptr;
    if (!mx_strcasecmp(key, "WWW-Authenticate") || !mx_strcasecmp(key, "Proxy-Authenticate")) {
        if (mx_stristart(value, "Basic ", &p) && state->auth_type <= KV_HTTP_AUTH_BASIC) {
            state->auth_type = KV_HTTP_AUTH_BASIC;
            state->realm[0] = '\0';
            kv::for_each_param(p, [&](std::string_view k, std::string_view v) {
                if (kv::key_is(k, "realm"))
                    kv::copy_to(state->realm, sizeof(state->realm), v);
            });
        } else if (mx_stristart(value, "Digest ", &p) && state->auth_type <= KV_HTTP_AUTH_DIGEST) {
            state->auth_type = KV_HTTP_AUTH_DIGEST;
            KvDigestParams *d = &state->digest_params;
            // Clears the previous challenge, so that an opaque or qop missing from the new one is
            // not carried over, and restarts the nonce count at zero.
            std::memset(d, 0, sizeof(*d));
            state->realm[0] = '\0';
            kv::for_each_param(p, [&](std::string_view k, std::string_view v) {
                if (kv::key_is(k, "realm"))
                    kv::copy_to(state->realm, sizeof(state->realm), v);
                else if (kv::key_is(k, "nonce"))
                    kv::copy_to(d->nonce, sizeof(d->nonce), v);
                else if (kv::key_is(k, "opaque"))
                    kv::copy_to(d->opaque, sizeof(d->opaque), v);
                else if (kv::key_is(k, "algorithm"))
                    kv::copy_to(d->algorithm, sizeof(d->algorithm), v);
                else if (kv::key_is(k, "qop"))
                    kv::pick_qop(d->qop, sizeof(d->qop), v);
                else if (kv::key_is(k, "stale"))
                    d->stale = v.size() == 4 && !mx_strncasecmp(v.data(), "true", 4);
            });
        }
    } else if (!mx_strcasecmp(key, "Authentication-Info")) {
        // Only the nonce is replaced; realm, algorithm, opaque and qop stay from the challenge.
        // The count belongs to a nonce, so it starts again.
        kv::for_each_param(value, [&](std::string_view k, std::string_view v) {
            if (kv::key_is(k, "nextnonce")) {
                kv::copy_to(state->digest_params.nonce, sizeof(state->digest_params.nonce), v);
                state->digest_params.nc = 0;
            }
        });
    }
}

// Returns a complete header line ending in CRLF, which the caller owns, or null if auth is missing
// or has no colon, no challenge has been recorded, the challenge can't be answered or memory runs
// out. A challenge has to go through kv_http_auth_handle_header first.
char *kv_http_auth_create_response(KvHttpAuthState *state, const char *auth, const char *path, const char *method,
                                   const char *cnonce)
{
    if (!auth || !std::strchr(auth, ':'))
        return nullptr;
    // The flag lasts only until the next answer, so a caller that needs it must read it before
    // this call.
    state->digest_params.stale = 0;
    if (state->auth_type == KV_HTTP_AUTH_BASIC) {
        const int len = static_cast<int>(std::strlen(auth));
        // Base64 turns each started group of 3 bytes into 4 characters, plus one for the NUL: 10
        // bytes need 4 * 4 + 1 = 17.
        std::string b64(static_cast<size_t>((len + 2) / 3 * 4 + 1), '\0');
        if (!mx_base64_encode(b64.data(), static_cast<int>(b64.size()), reinterpret_cast<const uint8_t *>(auth), len))
            return nullptr;
        // Going through c_str() drops the NUL held inside b64, which would otherwise end the
        // header before its CRLF.
        return kv::dup_string("Authorization: Basic " + std::string(b64.c_str()) + "\r\n");
    }
    if (state->auth_type == KV_HTTP_AUTH_DIGEST) {
        const std::string h = kv::digest_response(state, auth, path, method, cnonce);
        return h.empty() ? nullptr : kv::dup_string(h);
    }
    return nullptr;
}

} // extern "C"
