// Extension lookup on certificates parsed from arbitrary bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    motru::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert) return 0;
    int count = X509_get_ext_count(cert.get());
    for (int i = 0; i < count && i < 64; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        char oid[64];
        int n = OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(ext), 1);
        if (n <= 0 || n >= static_cast<int>(sizeof(oid))) continue;
        int len = 0;
        if (!x509_get_ext_by_oid(cert.get(), oid, nullptr, &len)) continue;
        std::vector<unsigned char> value(static_cast<size_t>(len));
        if (!x509_get_ext_by_oid(cert.get(), oid, value.data(), &len)) continue;
        for (int which = 0; which < 3; ++which) {
            std::vector<char> out(value.size());
            char* o = out.data();
            int olen = 0;
            getIdentifyCodeHandle(which, value.data(), static_cast<unsigned int>(value.size()), &o, &olen);
        }
    }
    unsigned char usage[256];
    unsigned int ulen = 0;
    int len = 0;
    if (x509_get_ext_by_oid(cert.get(), "2.5.29.15", nullptr, &len) && len - 2 <= static_cast<int>(sizeof(usage)))
        x509_get_key_usage(cert.get(), usage, &ulen);
    get_Thumb(EVP_sha1(), cert.get());
    return 0;
}
