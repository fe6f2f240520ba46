/*
 * Creates throwaway TLS material in memory with OpenSSL: a self-signed CA, then a server
 * certificate signed with the CA key, both handed back as PEM text. make() drives the helpers in a
 * fixed order: key, unsigned certificate, extensions and, last, the signature, which covers all
 * that was set before it. A failure seen by check() leaves as an exception, so make() returns
 * either a complete set or nothing.
 */
#include "TestPki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "OpensslPtr.h"

namespace peers {

namespace {

using Pkey = motru::PKeyPtr;
using Cert = motru::X509Ptr;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Pkey newKey() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context supplies both certificates to the extension parser: "hash" is computed from the
// subject's public key and "keyid" is read from the issuer. The CA therefore passes itself as
// issuer.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    motru::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ext still belongs to this function; -1 appends.
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

Cert newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, long days) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // A clear top bit keeps the serial positive, and a set low bit in the same leading byte keeps
    // it nonzero: 0x80 becomes 0x01.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a peer with a slightly slow clock accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate names itself, so the CN must already be in place here.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    return cert;
}

std::string certPem(X509* cert) {
    motru::BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string keyPem(EVP_PKEY* key) {
    motru::BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TestPki TestPki::make(const std::vector<std::string>& ipSans, const std::vector<std::string>& dnsSans) {
    Pkey caKey = newKey();
    Cert ca = newCert("Test CA", caKey.get(), nullptr, 3650);
    addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server certificate is built, whose "keyid" extension copies this
    // identifier.
    addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    std::string san;
    for (const auto& ip : ipSans) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    for (const auto& dns : dnsSans) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    std::string cn = !ipSans.empty() ? ipSans.front() : (!dnsSans.empty() ? dnsSans.front() : "server");

    Pkey key = newKey();
    Cert cert = newCert(cn, key.get(), ca.get(), 1095);
    addExt(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    addExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) addExt(cert.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

    TestPki pki;
    pki.caCertPem = certPem(ca.get());
    pki.caKeyPem = keyPem(caKey.get());
    pki.serverCertPem = certPem(cert.get());
    pki.serverKeyPem = keyPem(key.get());
    return pki;
}

bool TestPki::writeCaFile(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << caCertPem;
    return static_cast<bool>(f);
}

}  // namespace peers
