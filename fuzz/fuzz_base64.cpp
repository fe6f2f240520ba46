// Base64 decoding of arbitrary text: both forms agree, output within capacity, re-encoding round-trips.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    int cap = 0;
    if (!B64Dec(text.data(), static_cast<int>(size), nullptr, &cap)) abort();
    std::vector<unsigned char> buf(static_cast<size_t>(cap));
    unsigned char* p = buf.data();
    int n = 0;
    bool ok = B64Dec(text.data(), static_cast<int>(size), &p, &n);
    std::string conv;
    if (ok != b64Decode(text, conv)) abort();
    if (!ok) return 0;
    if (n <= 0 || n > cap || conv != std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n))) abort();
    std::string again;
    if (!b64Decode(b64Encode(conv), again) || again != conv) abort();
    return 0;
}
