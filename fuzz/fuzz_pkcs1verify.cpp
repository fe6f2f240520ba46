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
#include "util.h"

namespace {

const char* const kRsaPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMMI2tCRNgphtoCe\n"
    "v2Keh/cZ1nn8NsRh6nlmqjEp1pX1xLbJ9N/2FU6+wXX4DoPKRu3YbAYxqr1nqeEO\n"
    "s7kbC9K3J0I27/dStss1MfWFqpyoanhiBQhERIZXOHjsc2/jq/YzM+SszxuoEpgU\n"
    "QBj+EG3kebgLAGtBYxOHDEnL6WqvAgMBAAECgYBZ+AO4osPjFiAyRQjUXX0rJ+gg\n"
    "bZB2FxUq24k3FK3Aj5cnGxKzHbnGkYh8+uj3MqB1p5htYwv4Q5HCGB4gDbHtuplY\n"
    "swHaJm257hjldDvcrdW5Lbs/hde1EMN9wXMdI4uWEbSR9v3auira0LFRP6jlRV8F\n"
    "BWtTLXKOeWxRXQ4cQQJBAPwGJxTp7/nCQLl7hLGRotzppY54ZFodU+sKp0cK34fc\n"
    "C+NLfszEbUJIpRaTtUAvgo0PwF97vBy/g2KGoLF/eXsCQQDGHIoPCLHajFl5C/hF\n"
    "SNy4CmrhMii/wK1wgoKMZ2yaD8h2s7sQwBT1w0SonwchCS88Am+sMVsAAl6oH2nA\n"
    "hgtdAkEA3xoTPtBZQCBWa9yMeyURp76ucJDjRWLxBwFHU/ysJPkHDQ+oEF1S23qz\n"
    "qmjX6xoj1/w5sE05Gbnv9Sh42KigQQJASUsJsKIw2oAOIgBRq6BXOCdyfzoFZVut\n"
    "TvCZx8QDo8OvEGtSC9Jkbr/9SLz88DXrqbHlCrl/xzMZPe3RPA7baQJBALUuzy89\n"
    "4xfRIRlVGXokmRmVArTn9Kt1p0/Bhs/0WmzhsPPS6IsI82Vp2qpUEi0ldPgtb4hb\n"
    "6KRJnMy7xP+eeJ8=\n"
    "-----END PRIVATE KEY-----\n";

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
    return new CertificateX(key, cert, nullptr, nullptr);
}

const char* const kDigests[] = {"sha1", "sha256", "md5", "sm3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CertificateX* rsa = makeObject(kRsaPem, false);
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
