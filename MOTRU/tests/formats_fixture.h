// Keys and self-signed certificates made on the spot for the format tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"

namespace fx {

using Pkey = motru::PKeyPtr;
using PkeyCtx = motru::PKeyCtxPtr;
using MdCtx = motru::MdCtxPtr;
using Cert = motru::X509Ptr;
using P7 = motru::Pkcs7Ptr;
using Bytes = std::vector<unsigned char>;

inline const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
// Drops const only to fit parameters declared non-const; a string literal behind the pointer must
// not be written to.
inline unsigned char* mu(const char* s) { return const_cast<unsigned char*>(u(s)); }
inline const char kDefaultId[] = "1234567812345678";

inline Pkey rsaKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

inline Pkey sm2Key() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* k = nullptr;
    // A context that cannot be created or a failed key generation yields an empty pointer, so k is
    // wrapped only once it holds a key.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &k) <= 0) return nullptr;
    return Pkey(k);
}

inline Pkey p256Key() { return Pkey(EVP_EC_gen("P-256")); }

// A self-signed certificate; SM2 certificates are signed with the default ID.
inline Cert selfSigned(EVP_PKEY* key, long serial, const char* cn) {
    Cert c(X509_new());
    // The field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, u("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, u(cn), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-issued; name is still owned by the
    // certificate, and the setter copies it.
    X509_set_issuer_name(c.get(), name);
    X509_set_pubkey(c.get(), key);
    if (EVP_PKEY_is_a(key, "SM2")) {
        MdCtx md(EVP_MD_CTX_new());
        PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
        // The ID goes into the hash that SM2 puts before the message, so it must be set before the
        // digest is initialised. 16 is the length of kDefaultId without its terminator.
        EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16);
        // md only borrows pctx, so pctx must stay alive until the signing below has finished.
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) <= 0 ||
            X509_sign_ctx(c.get(), md.get()) <= 0)
            return nullptr;
    } else if (X509_sign(c.get(), key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return c;
}

// Signs a prepared digest (SM2: DER r,s; RSA: PKCS#1 v1.5 over the given bytes).
inline Bytes signRaw(EVP_PKEY* key, const unsigned char* d, size_t n) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return {};
    // No digest is set on the context, so RSA pads the bytes as given and adds no DigestInfo
    // around them.
    if (EVP_PKEY_is_a(key, "RSA")) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, d, n) <= 0) return {};
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, d, n) <= 0) return {};
    // The first call reports an upper bound. A DER-coded SM2 signature can be shorter, so the
    // buffer is cut to the length really written.
    sig.resize(len);
    return sig;
}

inline Bytes sm3(const unsigned char* m, size_t n) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(m, n, out.data(), &len, EVP_sm3(), nullptr);
    return out;
}

inline Bytes der(X509* c) {
    unsigned char* p = nullptr;
    // With p null, i2d allocates the buffer; a failed encoding gives an empty vector.
    int n = i2d_X509(c, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

inline std::string dotted(const ASN1_OBJECT* o) {
    char buf[128] = {0};
    // The final 1 asks for the numeric form even where OpenSSL knows a name, so results compare
    // directly with dotted constants.
    OBJ_obj2txt(buf, sizeof buf, o, 1);
    return buf;
}

// The key as a certificate gives it back (SM2: an "SM2" key with no EC_KEY).
inline EVP_PKEY* certKey(X509* c) { return X509_get0_pubkey(c); }

}  // namespace fx
