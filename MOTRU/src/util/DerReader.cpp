// DER walking: element headers and the first field inside a context-specific element.
// Every length read is checked against the bytes that remain.
#include "util.h"

#include <cstring>

bool derElement(const unsigned char* p, size_t avail, unsigned int& len, unsigned int& hdr) {
    if (p == nullptr || avail < 2) return false;
    unsigned char first = p[1];
    if (first < 0x80) {
        len = first;
        hdr = 2;
    } else if (first == 0x81) {
        if (avail < 3) return false;
        len = p[2];
        hdr = 3;
    } else if (first == 0x82) {
        if (avail < 4) return false;
        len = static_cast<unsigned int>(p[2]) * 256u + p[3];
        hdr = 4;
    } else {
        return false;  // indefinite or more than two length octets
    }
    return static_cast<size_t>(hdr) + len <= avail;
}

int getContextSpecific(int which, const unsigned char* p, unsigned int size, unsigned int& off) {
    unsigned char tag = 0xA0;
    if (which == 1) tag = 0xA1;
    if (which == 2) tag = 0xA2;
    off = 0;
    for (int element = 0; element < 3 && off < size; ++element) {
        unsigned int len = 0, hdr = 0;
        if (!derElement(p + off, size - off, len, hdr)) return -1;
        if (p[off] == tag) return static_cast<int>(off);
        off += hdr + len;
    }
    return -1;
}

bool getIdentifyCodeHandle(int which, const unsigned char* der, unsigned int len, char** out, int* olen) {
    if (olen == nullptr) return false;
    *olen = static_cast<int>(len);
    unsigned int outerLen = 0, outerHdr = 0;
    if (!derElement(der, len, outerLen, outerHdr)) return false;
    const unsigned char* content = der + outerHdr;
    unsigned int off = 0;
    if (getContextSpecific(which, content, outerLen, off) < 0) return false;
    // [which] element, then the first element inside it, each within its parent.
    const unsigned char* tagged = content + off;
    unsigned int taggedLen = 0, taggedHdr = 0;
    if (!derElement(tagged, outerLen - off, taggedLen, taggedHdr)) return false;
    const unsigned char* field = tagged + taggedHdr;
    unsigned int fieldLen = 0, fieldHdr = 0;
    if (!derElement(field, taggedLen, fieldLen, fieldHdr)) return false;
    if (out != nullptr && *out != nullptr && fieldLen > 0) std::memcpy(*out, field + fieldHdr, fieldLen);
    return true;
}
