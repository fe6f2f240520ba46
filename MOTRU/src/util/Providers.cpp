// OpenSSL's legacy provider (RC4, RC2-40) alongside the default one.
#include "util.h"

#include <openssl/provider.h>

#include <mutex>

void ensureLegacyProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the implicit default, so load both.
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
    });
}
