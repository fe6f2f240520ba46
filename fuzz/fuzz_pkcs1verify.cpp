// Signature verification on arbitrary signature bytes (raw and as Base64
// text) with a fixed RSA and SM2 certificate. Input: one selector byte, then
// the signature. Selector bit 0: SM2 key; bit 1: the bytes are the Base64
// text itself; bits 2-3: the digest setting.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CertificateX.h"
#include "OpensslPtr.h"
#include "TestKeys.h"
#include "util.h"

namespace {

const char* const kSm2Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQg9GHytcoaENnQzIut\n"
    "XkXEGj25X4vse9TDWygRiPPS8jyhRANCAASwpPMUw/tYCJF2eAq5O11zwQJeg5/y\n"
    "FG7tT8oboVPA9EerGMQxb93y4qK0MSakAxDRWjfcA+I1diIlgL8Nn8MP\n"
    "-----END PRIVATE KEY-----\n";

CertificateX* makeObject(const char* pem, bool sm2) {
    motru::BioPtr bio(BIO_new_mem_buf(pem, -1));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, sm2 ? EVP_sm3() : EVP_sha256());
    return new CertificateX(motru::PKeyPtr(key), motru::X509Ptr(cert), nullptr, nullptr);
}

const char* const kDigests[] = {"sha1", "sha256", "md5", "sm3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CertificateX* rsa = makeObject(testkeys::rsa1024Pem(), false);
    static CertificateX* sm2 = makeObject(kSm2Pem, true);
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    CertificateX* x = (sel & 1) ? sm2 : rsa;
    x->put_DefaultP1Digest(kDigests[(sel >> 2) & 3]);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text = (sel & 2) ? payload : b64Encode(payload);
    x->PKCS1Verify(text, "fuzz");
    return 0;
}
