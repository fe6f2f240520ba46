// A certificate in the virtual key whose texts outgrow their exports' fixed
// hints, and calls of text-out exports with guarded buffers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lib_certops_fixture.h"
#include "lib_enum_fixture.h"

namespace longtexts {

using namespace certops;
using namespace motru_test;

// The signature certificate of the demo key's first container again, with a
// subject, an issuer, a serial number and extensions whose texts exceed the
// 256-byte hint and a content beyond the 2560-byte hint; obj is the
// certificate object a loaded collection hands out for it.
struct LongTexts {
    LongTexts() : key("--alg sm2") {
        if (key.ok()) build();
    }

    void build() {
        std::string con;
        {
            Collection c;
            if (c.load() != 0 || c->containers().empty()) return;
            con = c->containers()[0].conname;
        }
        const std::string rel =
            std::string("devices/") + kDemoDevice + "/apps/" + kDemoApp + "/containers/" + con + "/sign.der";
        std::ifstream f(key.store() + "/" + rel, std::ios::binary);
        const std::string oldDer((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const unsigned char* p = reinterpret_cast<const unsigned char*>(oldDer.data());
        Cert old(d2i_X509(nullptr, &p, static_cast<long>(oldDer.size())));
        if (!old) return;
        Pkey ca = makeKey(KeyKind::Sm2);
        CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", a}, {"OU", b}, {"OU", c}, {"L", d}, {"CN", e}};
        spec.issuer = {{"C", "CN"}, {"O", e}, {"OU", d}, {"OU", c}, {"L", b}, {"CN", a}};
        spec.serialHex = serial;
        std::vector<unsigned char> ext = {0x0C, 0x82, 0x01, 0x2C};  // UTF8String of 300 bytes
        ext.resize(ext.size() + 300, 'x');
        std::vector<unsigned char> bulk = {0x04, 0x82, 0x07, 0xD0};  // OCTET STRING of 2000 bytes
        bulk.resize(bulk.size() + 2000, 'y');
        spec.rawExtensions = {
            {kLongOid, ext}, {"1.2.3.4.7", bulk}, {kOid255, utf8(255)}, {kOid256, utf8(256)}, {kOid257, utf8(257)}};
        cert = makeCert(X509_get0_pubkey(old.get()), spec, ca.get());
        if (!cert) return;
        std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
        uint8_t* q = der.data();
        i2d_X509(cert.get(), &q);
        key.writeStoreFile(rel, std::string(der.begin(), der.end()));
        content = b64(std::string(der.begin(), der.end()));

        if (collection.load() != 0) return;
        obj.h = newObject();
    }

    // A new object for the long certificate, as the collection hands one out
    // (the caller owns it); null when there is none.
    void* newObject() const {
        for (int i = 0; i < collection.size(); ++i) {
            void* h = nullptr;
            CertificateCollectionX_GetAt(collection.h(), i, &h);
            CertHandle candidate(h);
            if (candidate && X509_cmp(candidate->cert(), cert.get()) == 0) return std::exchange(candidate.h, nullptr);
        }
        return nullptr;
    }

    // A UTF8String of n letters z.
    static std::vector<unsigned char> utf8(size_t n) {
        std::vector<unsigned char> v = {0x0C, 0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        v.resize(v.size() + n, 'z');
        return v;
    }

    static constexpr const char* kLongOid = "1.2.3.4.6";
    static constexpr const char* kOid255 = "1.2.3.4.8";  // a text that just fits the 256-byte hint
    static constexpr const char* kOid256 = "1.2.3.4.9";  // one that just does not
    static constexpr const char* kOid257 = "1.2.3.4.10";
    const std::string a = std::string(60, 'a'), b = std::string(60, 'b'), c = std::string(60, 'c'),
                      d = std::string(60, 'd'), e = std::string(60, 'e');
    const std::string serial = "7" + std::string(299, 'A');
    DemoKey key;
    Cert cert;
    std::string content;
    Collection collection;
    CertHandle obj;
};

using Call = std::function<int(char**, int*)>;

struct TextCase {
    const char* name;
    void* obj;
    int fixedHint;
    Call call;
    std::string text;
};

// Every text export of the object whose text may exceed its fixed hint, with
// the text it gives for the long certificate.
inline std::vector<TextCase> longTextCases(const LongTexts& t) {
    void* h = t.obj.h;
    std::string extHex = "0C82012C";
    for (int i = 0; i < 300; ++i) extHex += "78";
    return {
        {"subject", h, 256, [h](char** p, int* n) { return CertificateX_get_Subject(h, p, n); },
         "C=CN,O=" + t.a + ",OU=" + t.b + ",OU=" + t.c + ",L=" + t.d + ",CN=" + t.e},
        {"issuer", h, 256, [h](char** p, int* n) { return CertificateX_get_Issuer(h, p, n); },
         "C=CN,O=" + t.e + ",OU=" + t.d + ",OU=" + t.c + ",L=" + t.b + ",CN=" + t.a},
        {"serial number", h, 256, [h](char** p, int* n) { return CertificateX_get_SerialNumber(h, p, n); }, t.serial},
        {"extension text", h, 256,
         [h](char** p, int* n) { return CertificateX_GetExtensionString(h, LongTexts::kLongOid, 0, p, n); },
         std::string(300, 'x')},
        {"extension hex", h, 256,
         [h](char** p, int* n) { return CertificateX_GetExtensionString(h, LongTexts::kLongOid, 1, p, n); }, extHex},
        {"extension text of 256 bytes", h, 256,
         [h](char** p, int* n) { return CertificateX_GetExtensionString(h, LongTexts::kOid256, 0, p, n); },
         std::string(256, 'z')},
        {"content", h, 2560, [h](char** p, int* n) { return CertificateX_get_Content(h, p, n); }, t.content},
    };
}

// A call with a buffer of size bytes followed by guard bytes, enough to hold
// any of these texts: the text it copied, or "<overrun>" when it wrote past
// the buffer.
inline std::string callWithBuffer(const Call& call, int size, int* len) {
    std::vector<char> buf(static_cast<size_t>(size) + 65536, '\x7f');
    char* p = buf.data();
    *len = -1;
    if (call(&p, len) != 0) return "<failed>";
    if (std::any_of(buf.begin() + size, buf.end(), [](char ch) { return ch != '\x7f'; })) return "<overrun>";
    if (*len < 1 || *len > size) return "<bad length>";
    return std::string(buf.data(), static_cast<size_t>(*len - 1));
}

}  // namespace longtexts
