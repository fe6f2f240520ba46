// The DER walker on arbitrary bytes: headers, context-specific search, first field of [which].
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int which = data[0] % 4;
    std::vector<unsigned char> der(data + 1, data + size);  // exact size, so ASan sees any overread
    unsigned int len = 0, hdr = 0;
    if (derElement(der.data(), der.size(), len, hdr) && hdr + len > der.size()) abort();
    unsigned int off = 0;
    int at = getContextSpecific(which, der.data(), static_cast<unsigned int>(der.size()), off);
    if (at >= 0 && static_cast<size_t>(at) >= der.size()) abort();
    std::vector<char> out(der.size());
    char* p = out.data();
    int olen = 0;
    getIdentifyCodeHandle(which, der.data(), static_cast<unsigned int>(der.size()), &p, &olen);
    if (olen != static_cast<int>(der.size())) abort();
    return 0;
}
