// The foreign envelope: decoding, stable re-encoding and repair into a
// standard envelopedData.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "formats.h"

namespace {

// Runs one input through two independent paths: decoding, where two successive encodings must
// match byte for byte, and XELQ_Repair, whose non-null result must be an enveloped PKCS7 that
// encodes. Rejection by either path is a normal outcome. The recipient certificate for the repair
// is built on the first call and kept for later inputs.
X509* recipient() {
    static X509* cert = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* c = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(c), 0x8A);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("r"), -1, -1, 0);
        X509_set_issuer_name(c, name);
        X509_gmtime_adj(X509_getm_notBefore(c), 0);
        X509_gmtime_adj(X509_getm_notAfter(c), 60);
        X509_set_pubkey(c, key);
        X509_sign(c, key, EVP_sha256());
        // The certificate holds its own reference to the key, so this one can go.
        EVP_PKEY_free(key);
        return c;
    }();
    return cert;
}

std::vector<unsigned char> encode(XELQ_PKCS7_ENVELOPE* e) {
    unsigned char* out = nullptr;
    int n = i2d_XELQ_PKCS7_ENVELOPE(e, &out);
    // A failed encoding (n <= 0) gives an empty vector, which skips the second decoding.
    std::vector<unsigned char> der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> in(data, data + size);
    const unsigned char* p = in.data();
    XELQ_PKCS7_ENVELOPE* env = d2i_XELQ_PKCS7_ENVELOPE(nullptr, &p, static_cast<long>(in.size()));
    if (env != nullptr) {
        std::vector<unsigned char> der = encode(env);
        XELQ_PKCS7_ENVELOPE_free(env);
        if (!der.empty()) {
            p = der.data();
            XELQ_PKCS7_ENVELOPE* again = d2i_XELQ_PKCS7_ENVELOPE(nullptr, &p, static_cast<long>(der.size()));
            if (again == nullptr) abort();
            if (encode(again) != der) abort();
            XELQ_PKCS7_ENVELOPE_free(again);
        }
    }
    // Starts from in.data() again because decoding moved p, and runs even when decoding failed.
    PKCS7* p7 = XELQ_Repair(in.data(), static_cast<int>(in.size()), recipient());
    if (p7 != nullptr) {
        if (!PKCS7_type_is_enveloped(p7)) abort();
        unsigned char* out = nullptr;
        if (i2d_PKCS7(p7, &out) <= 0) abort();
        OPENSSL_free(out);
        PKCS7_free(p7);
    }
    return 0;
}
