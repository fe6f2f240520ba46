/*
 * Looks up driver entry points by name with dlsym in the library already open in provider->handle
 * and stores them in the provider's function table; a name the library lacks leaves its slot null.
 */
#include "SkfBinding.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

template <class T>
void bind(void* lib, const char* name, T& slot) {
    slot = reinterpret_cast<T>(dlsym(lib, name));
}

}  // namespace

int LoadFunc(_st_csp_property* provider) {
    void* lib = provider->handle;
    gm_func_t& f = provider->gm_func;
    if (!lib) return 1;
#define SKF_BIND(slot, name, params) bind(lib, #name, f.GM_##name);
    SKF_STANDARD_ENTRIES(SKF_BIND)
#undef SKF_BIND
    bind(lib, "SKF_RSAPrvKeyDecrypt", f.GM_RSAPrvKeyDecrypt);
    // The SKFEX name comes first; only when it is missing does the plain name fill the same slot.
    bind(lib, "SKFEX_RSADecrypt", f.GM_RSAPriKeyDecryptEx);
    if (!f.GM_RSAPriKeyDecryptEx) {
        std::fprintf(stderr, "!it->gm_func.GM_RSAPriKeyDecryptEx\n");
        bind(lib, "SKF_RSADecrypt", f.GM_RSAPriKeyDecryptEx);
    }
    bind(lib, "SKF_PrvKeyDecrypt", f.GM_PrvKeyDecrypt);
    if (!f.GM_PrvKeyDecrypt) {
        std::fprintf(stderr, "!it->gm_func.GM_PrvKeyDecrypt\n");
        bind(lib, "SKFEX_ECCDecrypt", f.GM_PrvKeyDecrypt);
    }
    bind(lib, "SKF_RSADecrypt_S", f.GM_RSADecrypt_S);
    return 1;
}
