// Request templates and the patching of a new public key into them.
#include "Pkcs10Request.h"

#include <cstring>

#include "util.h"

namespace motru {

namespace {

#include "Pkcs10Templates.inc"

// Places in one particular template, to be used only on a buffer of exactly size bytes.
struct Layout {
    size_t size;       // DER size of the template
    size_t keyOffset;  // first byte of the modulus, or of X
    size_t keyLength;  // modulus bytes, or 32 for each SM2 coordinate
};

// These numbers belong to the template texts: replacing a template means measuring its size and
// key offset again. For Rsa1024 the modulus takes bytes 156 to 283 of 438.
Layout layoutOf(RequestKind kind) {
    switch (kind) {
    case RequestKind::Rsa1024: return {438, 156, 128};
    case RequestKind::Rsa2048: return {699, 160, 256};
    case RequestKind::Sm2: break;
    }
    return {352, 175, 32};
}

}  // namespace

bool requestKindOf(const std::string& alg, RequestKind& kind) {
    if (alg == "RSA1024")
        kind = RequestKind::Rsa1024;
    else if (alg == "RSA2048")
        kind = RequestKind::Rsa2048;
    else if (alg == "SM2")
        kind = RequestKind::Sm2;
    else
        return false;
    return true;
}

size_t rsaModulusBytes(RequestKind kind) { return kind == RequestKind::Rsa2048 ? 256 : 128; }

const char* requestTemplateBase64(RequestKind kind) {
    switch (kind) {
    case RequestKind::Rsa1024: return kTemplateRsa1024;
    case RequestKind::Rsa2048: return kTemplateRsa2048;
    case RequestKind::Sm2: break;
    }
    return kTemplateSm2;
}

bool requestTemplate(RequestKind kind, std::vector<unsigned char>& der) {
    std::string bytes;
    if (!b64Decode(requestTemplateBase64(kind), bytes)) return false;
    // A template of another size would put the key at the wrong place, so it is refused before der
    // is changed.
    if (bytes.size() != layoutOf(kind).size) return false;
    der.assign(bytes.begin(), bytes.end());
    return true;
}

bool patchRsaModulus(RequestKind kind, std::vector<unsigned char>& der, const unsigned char* modulus, size_t len) {
    if (kind == RequestKind::Sm2 || !modulus) return false;
    Layout l = layoutOf(kind);
    // The length is compared before modulus[0] is read, so a zero length never reaches that read.
    // A first byte of 0x80 passes and 0x7F does not.
    if (der.size() != l.size || len != l.keyLength || !(modulus[0] & 0x80)) return false;
    std::memcpy(der.data() + l.keyOffset, modulus, len);
    return true;
}

bool patchSm2Point(std::vector<unsigned char>& der, const unsigned char* x, const unsigned char* y) {
    Layout l = layoutOf(RequestKind::Sm2);
    if (der.size() != l.size || !x || !y) return false;
    // X takes bytes 175 to 206 and Y bytes 207 to 238. The size test above guarantees that both
    // lie inside der.
    std::memcpy(der.data() + l.keyOffset, x, 32);
    std::memcpy(der.data() + l.keyOffset + 32, y, 32);
    return true;
}

}  // namespace motru
