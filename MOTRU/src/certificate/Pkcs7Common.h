// Small pieces shared by the signedData and envelope code: owning pointers
// for OpenSSL objects and OIDs as dotted text.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace motru {

struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct Pkcs7SignedFree {
    void operator()(PKCS7_SIGNED* p) const { PKCS7_SIGNED_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};

using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using Pkcs7SignedPtr = std::unique_ptr<PKCS7_SIGNED, Pkcs7SignedFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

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
