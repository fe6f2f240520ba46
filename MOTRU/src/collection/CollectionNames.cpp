/*
 * Cuts a buffer of zero-separated names into strings and escapes C strings for JSON text, with no
 * state kept between calls.
 */
#include "CollectionNames.h"

#include <cstdio>

#include "Records.h"

namespace motru {

std::vector<std::string> splitNameList(const char* buf, size_t len) {
    std::vector<std::string> names;
    if (!buf) return names;
    size_t i = 0;
    while (i < len) {
        // Empty names are passed over, so the double zero at the end adds nothing: "a", zero, "b",
        // zero, zero gives two names.
        if (buf[i] == '\0') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < len && buf[i] != '\0') ++i;
        size_t n = i - start;
        if (n < static_cast<size_t>(kNameField)) names.emplace_back(buf + start, n);
    }
    return names;
}

void appendJsonEscaped(std::string& out, const char* s) {
    // Read as unsigned, since a byte from 0x80 up could otherwise be negative and fall under the
    // 0x20 test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace motru
