// OpenSSL's legacy provider (RC4, RC2-40) alongside the default one.
#include "util.h"

#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

namespace {
// Held for the life of the process.
OSSL_PROVIDER* g_legacy = nullptr;
OSSL_PROVIDER* g_default = nullptr;
}  // namespace

void ensureLegacyProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the implicit default, so load both.
        g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        g_default = OSSL_PROVIDER_load(nullptr, "default");
        // Released before OpenSSL's own exit cleanup, which was registered earlier.
        std::atexit([] {
            if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
            if (g_default) OSSL_PROVIDER_unload(g_default);
            g_legacy = g_default = nullptr;
        });
    });
}
