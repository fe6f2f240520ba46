// PKCS#10 requests from the built-in templates: the new public key is written
// over the template's key at fixed offsets; subject, attributes and the
// template's own signature stay as they are (the request is not signed again).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace motru {

enum class RequestKind { Rsa1024, Rsa2048, Sm2 };

// Kind for "RSA1024", "RSA2048" or "SM2" (exact); false for any other text.
bool requestKindOf(const std::string& alg, RequestKind& kind);
// Modulus length in bytes of an RSA kind (128 or 256).
size_t rsaModulusBytes(RequestKind kind);
// The built-in template as one-line Base64.
const char* requestTemplateBase64(RequestKind kind);
// The decoded template; false when it does not decode.
bool requestTemplate(RequestKind kind, std::vector<unsigned char>& der);

// Writes a big-endian modulus of the kind's full length over the template's.
// False when the length is not the full one or the top bit is clear: such a
// modulus does not fill the template's fixed INTEGER field.
bool patchRsaModulus(RequestKind kind, std::vector<unsigned char>& der, const unsigned char* modulus, size_t len);
// Writes the 32-byte coordinates X and Y of an SM2 public point.
bool patchSm2Point(std::vector<unsigned char>& der, const unsigned char* x, const unsigned char* y);

}  // namespace motru
