/*
 * Builds a throwaway certificate chain in memory and returns it as PEM text. Two fresh RSA keys
 * are made, then a CA certificate that signs itself and a server certificate signed by the CA's
 * key. Each certificate goes through the same path: fields first, extensions next, signature last,
 * because the signature covers what was set before it. A step passed to check ends the build with
 * an exception when it fails, and the smart pointers release what was made so far.
 */
#include "TlsMaterial.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "OpensslPtr.h"

namespace httptest {

namespace {

using motru::BioChainPtr;
using motru::PKeyPtr;
using motru::X509ExtensionPtr;
using motru::X509Ptr;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS material: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    // The context lets value strings refer to the subject and issuer certificates. No
    // configuration database is attached, so value must be complete in itself.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores its own copy, so ext still frees the one made here; -1 appends it after
    // the extensions already present.
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A null issuer makes the certificate name itself as issuer, which is how the CA is built. The
// result is unsigned; the caller adds extensions and signs.
X509Ptr newCert(const char* cn, EVP_PKEY* key, X509* issuer, long serial, long days) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting one hour back keeps the certificate valid for a peer whose clock runs slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    return cert;
}

std::string pem(X509* cert) {
    BioChainPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied before bio is
    // destroyed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TlsMaterial TlsMaterial::make() {
    PKeyPtr caKey(EVP_RSA_gen(2048));
    PKeyPtr key(EVP_RSA_gen(2048));
    check(caKey && key, "RSA key");

    X509Ptr ca = newCert("Local Test CA", caKey.get(), nullptr, 1, 3650);
    addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    // Serial 2 differs from the CA's 1 because both carry the same issuer name.
    X509Ptr cert = newCert("127.0.0.1", key.get(), ca.get(), 2, 1095);
    // Clients that connect by address match the IP entry here, not the common name.
    addExt(cert.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
    addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), ca.get(), NID_key_usage, "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

    TlsMaterial m;
    m.caPem = pem(ca.get());
    m.certPem = pem(cert.get());
    // PKCS#1 form, as the deployed key file.
    BioChainPtr bio(BIO_new(BIO_s_mem()));
    // "type-specific" selects the RSA-only structure instead of PKCS#8, and no cipher is set, so
    // the key is written unencrypted.
    motru::EncoderCtxPtr enc(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    check(enc && OSSL_ENCODER_to_bio(enc.get(), bio.get()) == 1, "key PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    m.keyPem.assign(data, static_cast<size_t>(len));
    return m;
}

}  // namespace httptest
