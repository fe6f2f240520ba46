// The collection's include/exclude provider JSON.
#include <cstdint>
#include <string>

#include "CertificateCollectionX.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CertificateCollectionX collection;
    collection.put_CF_CSP_JSONCLUDE(std::string(reinterpret_cast<const char*>(data), size));
    collection.put_CF_CSP_JSONCLUDE(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
