// Small pieces shared by the signedData and envelope code: the OpenSSL owners
// and OIDs as dotted text.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"

namespace motru {

// Dotted form of an OID; empty for null or an OID too long to print.
inline std::string oidText(const ASN1_OBJECT* obj) {
    if (!obj) return std::string();
    char buf[160];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

inline const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace motru
