// OpenSSL reference for the cipher tests.
#ifndef TESTS_LIBMXUTIL_CIPHER_TEST_UTIL_H
#define TESTS_LIBMXUTIL_CIPHER_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <vector>

namespace kvtest {

// Loads the providers once (unloaded at exit); OpenSSL 3 keeps DES and RC4
// in "legacy".
inline bool openssl_legacy_available()
{
    struct Providers {
        Providers() : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), def(OSSL_PROVIDER_load(nullptr, "default")) {}
        ~Providers()
        {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (def)
                OSSL_PROVIDER_unload(def);
        }
        OSSL_PROVIDER *legacy, *def;
    };
    static const Providers p;
    return p.legacy && p.def;
}

// Runs name (e.g. "AES-128-CBC") over in without padding; empty on failure.
inline std::vector<uint8_t> openssl_cipher(const char *name, const uint8_t *key, const uint8_t *iv,
                                           const std::vector<uint8_t> &in, bool encrypt)
{
    std::vector<uint8_t> out;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    if (cipher && ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1) {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        out.resize(in.size() + 32);
        if (EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1)
            out.resize(size_t(len + fin));
        else
            out.clear();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

} // namespace kvtest

#endif
