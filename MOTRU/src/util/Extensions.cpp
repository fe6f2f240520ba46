// Certificate extensions by dotted OID.
#include "util.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

// The value (DER inside extnValue) of the first extension whose OID is oid, or null.
const ASN1_OCTET_STRING* findExtension(X509* cert, const char* oid) {
    // A null cert or OID counts as not found, so the callers needn't test for either.
    if (cert == nullptr || oid == nullptr) return nullptr;
    int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        if (ext == nullptr) continue;
        char text[64];
        // The last argument, 1, forces the dotted form even for OIDs that OpenSSL knows by name;
        // otherwise the comparison below would see a name.
        int n = OBJ_obj2txt(text, sizeof(text), X509_EXTENSION_get_object(ext), 1);
        if (n <= 0 || n >= static_cast<int>(sizeof(text))) continue;  // unreadable or truncated
        // The returned pointer belongs to the certificate: it must not be freed or used after cert
        // is gone.
        if (std::strcmp(text, oid) == 0) return X509_EXTENSION_get_data(ext);
    }
    return nullptr;
}

}  // namespace

bool x509_get_ext_by_oid(X509* cert, const char* oid, unsigned char* buf, int* len) {
    if (len == nullptr) return false;
    *len = 0;
    const ASN1_OCTET_STRING* value = findExtension(cert, oid);
    if (value == nullptr) return false;
    *len = ASN1_STRING_length(value);
    // The value of *len on entry isn't consulted, so buf needs room for the whole value. A first
    // call with buf null reports that size.
    if (buf != nullptr && *len > 0) std::memcpy(buf, ASN1_STRING_get0_data(value), static_cast<size_t>(*len));
    return *len > 0;
}

bool x509_get_key_usage(X509* cert, unsigned char* buf, unsigned int* len) {
    if (buf == nullptr || len == nullptr) return false;
    *len = 0;
    const ASN1_OCTET_STRING* value = findExtension(cert, "2.5.29.15");
    if (value == nullptr) return false;
    int n = ASN1_STRING_length(value);
    // Drops the two-byte tag and length of the DER BIT STRING and keeps the unused-bits count and
    // the bits: 03 02 05 A0 gives 05 A0 with *len 2.
    if (n <= 2) return false;
    *len = static_cast<unsigned int>(n - 2);
    std::memcpy(buf, ASN1_STRING_get0_data(value) + 2, *len);
    return true;
}
