// Certificate properties and extension texts on hostile certificates.
// Selector byte 0: the rest is a whole certificate (DER) whose every
// extension is read in both forms with every getter run; 1: the rest is the
// value of an identity-code extension added to a fixed certificate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CertificateX.h"

namespace {

X509* templateCert() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sm3());
    EVP_PKEY_free(key);
    return cert;
}

void readAll(CertificateX& x) {
    x.get_Subject();
    x.get_Issuer();
    x.get_ThumbPrintSHA1();
    x.get_ThumbPrintMD5();
    x.get_FriendlyName();
    x.get_Content();
    x.get_SerialNumber();
    x.get_Version();
    x.get_SignatureAlgorithm();
    x.get_NotBeforeTimestamp();
    x.get_NotAfterTimestamp();
    x.get_NotBeforeSystemTime();
    x.get_NotAfterSystemTime();
    x.get_IssuerUniqueIdHexString();
    x.get_SubjectUniqueIdHexString();
    x.get_KeyBits();
    x.get_KeyUsage();
    x.get_Algorithm();
}

void readExtensions(CertificateX& x, X509* cert) {
    int count = X509_get_ext_count(cert);
    for (int i = 0; i < count && i < 32; ++i) {
        char oid[80];
        int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1);
        if (n <= 0 || n >= static_cast<int>(sizeof oid)) continue;
        x.GetExtensionString(oid, 0);
        x.GetExtensionString(oid, 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static X509* base = templateCert();
    if (size < 1) return 0;
    X509* cert = nullptr;
    if (data[0] & 1) {
        cert = X509_dup(base);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, data + 1, static_cast<int>(size - 1));
        ASN1_OBJECT* obj = OBJ_txt2obj("1.2.156.10260.4.1.1", 1);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
        if (ext) X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OBJECT_free(obj);
        ASN1_OCTET_STRING_free(value);
    } else {
        const unsigned char* p = data + 1;
        cert = d2i_X509(nullptr, &p, static_cast<long>(size - 1));
        if (!cert) return 0;
    }
    CertificateX x(nullptr, motru::X509Ptr(cert), nullptr, nullptr);  // owns cert
    readExtensions(x, cert);
    readAll(x);
    return 0;
}
