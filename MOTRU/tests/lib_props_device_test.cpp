// Properties of a certificate whose key is in the virtual key: the location
// names and the key's serial number (device connection only, no PIN).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lib_certops_fixture.h"
#include "lib_enum_fixture.h"

using namespace certops;
using namespace motru_test;

namespace {

constexpr int kSm2Container = 2;

struct Device {
    Device() : key("--alg sm2") {
        answer.pin = kDemoPin;
        if (key.ok()) obj.reset(deviceCertificate(key.driver(), kSm2Container, true, answerPin, &answer));
    }
    DemoKey key;
    PinAnswer answer;
    Object obj;
};

}  // namespace

TEST(DeviceProperties, LocationNamesAndCertificate) {
    Device d;
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    EXPECT_EQ(d.obj->get_DeviceName(), kDemoDevice);
    EXPECT_EQ(d.obj->get_ApplicationName(), kDemoApp);
    EXPECT_EQ(d.obj->get_ContainerName().size(), 36u);  // an upper-case UUID
    EXPECT_EQ(d.obj->get_ProviderName(), "virtual key csp");
    EXPECT_TRUE(d.obj->get_IsPrivateKeyAccessible());
    EXPECT_EQ(d.obj->get_Algorithm(), "SM2");
    EXPECT_EQ(d.obj->get_SignatureAlgorithm(), "sm2sign-with-sm3");
    EXPECT_EQ(d.obj->get_FriendlyName(), "Virtual Key User sm2");
    EXPECT_EQ(d.obj->get_KeyUsage() & 1, 1);
}

TEST(DeviceProperties, KeySerialNumber) {
    Device d;
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    size_t before = d.key.callCount();
    int hint = 0;
    // The second argument is not read.
    EXPECT_EQ(exportText([&](char** p, int* n) {
                  return CertificateX_get_KeySeriNo(d.obj.get(), reinterpret_cast<void*>(0x1), p, n);
              }, &hint),
              kDemoSerial);
    EXPECT_EQ(hint, 256);
    EXPECT_EQ(d.obj->get_LastError(), 0);
    EXPECT_EQ(d.answer.calls, 0);
    EXPECT_GT(d.key.callCount(), before);

    struct Case {
        const char* fault;
        const char* serial;  // null: leave the key's serial
        int code;
    } cases[] = {
        {"SKF_ConnectDev", nullptr, 78},
        {"SKF_GetDevInfo", nullptr, 135},
        {nullptr, "", 136},
        {nullptr, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 0},  // 32 characters, no NUL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : c.serial);
        d.key.clearFaults();
        if (c.fault) d.key.fault(c.fault);
        if (c.serial) d.key.writeStoreFile(std::string("devices/") + kDemoDevice + "/serial", c.serial);
        std::string serial = d.obj->get_KeySeriNo();
        EXPECT_EQ(d.obj->get_LastError(), c.code);
        EXPECT_EQ(serial, c.code ? "" : c.serial);
    }
    d.key.clearFaults();
    std::string report;
    EXPECT_TRUE(d.key.callsBalanced(&report)) << report;
    EXPECT_EQ(d.answer.calls, 0);
}

// A subject and an issuer of more than 256 bytes, a long serial number and a
// long extension, on a certificate the collection reads from the key, come out
// whole: each size query answers the room its text needs (the fixed hint when
// the text fits), touching no device and leaving the error state as it was.
TEST(DeviceProperties, LongTextsComeOutWhole) {
    DemoKey key("--alg sm2");
    REQUIRE_DEMO(key);
    std::string con;
    {
        Collection c;
        ASSERT_EQ(0, c.load());
        ASSERT_FALSE(c->containers().empty());
        con = c->containers()[0].conname;
    }
    // The container's signature certificate again, with long texts.
    const std::string rel =
        std::string("devices/") + kDemoDevice + "/apps/" + kDemoApp + "/containers/" + con + "/sign.der";
    std::ifstream f(key.store() + "/" + rel, std::ios::binary);
    const std::string oldDer((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(oldDer.data());
    Cert old(d2i_X509(nullptr, &p, static_cast<long>(oldDer.size())));
    ASSERT_TRUE(old);
    Pkey ca = makeKey(KeyKind::Sm2);
    CertSpec spec;
    const std::string a(60, 'a'), b(60, 'b'), cc(60, 'c'), d(60, 'd'), e(60, 'e');
    spec.subject = {{"C", "CN"}, {"O", a}, {"OU", b}, {"OU", cc}, {"L", d}, {"CN", e}};
    spec.issuer = {{"C", "CN"}, {"O", e}, {"OU", d}, {"OU", cc}, {"L", b}, {"CN", a}};
    spec.serialHex = "7" + std::string(299, 'A');
    std::vector<unsigned char> ext = {0x0C, 0x82, 0x01, 0x2C};  // UTF8String of 300 bytes
    ext.resize(ext.size() + 300, 'x');
    spec.rawExtensions = {{"1.2.3.4.6", ext}};
    Cert cert = makeCert(X509_get0_pubkey(old.get()), spec, ca.get());
    ASSERT_TRUE(cert);
    std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    uint8_t* q = der.data();
    i2d_X509(cert.get(), &q);
    key.writeStoreFile(rel, std::string(der.begin(), der.end()));

    Collection c;
    ASSERT_EQ(0, c.load());
    CertHandle obj;
    for (int i = 0; i < c.size() && !obj; ++i) {
        void* h = nullptr;
        CertificateCollectionX_GetAt(c.h(), i, &h);
        CertHandle candidate(h);
        if (candidate && X509_cmp(candidate->cert(), cert.get()) == 0) std::swap(obj.h, candidate.h);
    }
    ASSERT_TRUE(obj);

    using Call = std::function<int(char**, int*)>;
    void* h = obj.h;
    std::string extHex = "0C82012C";
    for (int i = 0; i < 300; ++i) extHex += "78";
    const struct Case {
        const char* name;
        Call call;
        std::string text;
    } cases[] = {
        {"subject", [h](char** b, int* n) { return CertificateX_get_Subject(h, b, n); },
         "C=CN,O=" + a + ",OU=" + b + ",OU=" + cc + ",L=" + d + ",CN=" + e},
        {"issuer", [h](char** b, int* n) { return CertificateX_get_Issuer(h, b, n); },
         "C=CN,O=" + e + ",OU=" + d + ",OU=" + cc + ",L=" + b + ",CN=" + a},
        {"serial number", [h](char** b, int* n) { return CertificateX_get_SerialNumber(h, b, n); }, spec.serialHex},
        {"extension text", [h](char** b, int* n) { return CertificateX_GetExtensionString(h, "1.2.3.4.6", 0, b, n); },
         std::string(300, 'x')},
        {"extension hex", [h](char** b, int* n) { return CertificateX_GetExtensionString(h, "1.2.3.4.6", 1, b, n); },
         extHex},
        {"friendly name", [h](char** b, int* n) { return CertificateX_get_FriendlyName(h, b, n); }, e},
        {"algorithm", [h](char** b, int* n) { return CertificateX_get_Algorithm(h, b, n); }, "SM2"},
    };

    // An error recorded before: the size queries keep it, also those of getters that clear.
    char none[256];
    char* pn = none;
    int len = 0;
    ASSERT_EQ(0, CertificateX_GetExtensionString(h, "1.9.9", 0, &pn, &len));
    ASSERT_EQ(67, obj->get_LastError());
    const size_t calls = key.callCount();
    std::vector<int> hints;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int hint = -1;
        EXPECT_EQ(0, k.call(nullptr, &hint));
        EXPECT_EQ(std::max(256, static_cast<int>(k.text.size()) + 1), hint);
        hints.push_back(hint);
    }
    EXPECT_EQ(67, obj->get_LastError());
    EXPECT_EQ(calls, key.callCount());

    // A buffer of the size the query answered gets the whole text.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        std::string buf(static_cast<size_t>(hints[i]) + 8, '\x7f');
        char* pb = &buf[0];
        EXPECT_EQ(0, k.call(&pb, &len));
        EXPECT_EQ(static_cast<int>(k.text.size()) + 1, len);
        EXPECT_EQ(k.text, std::string(buf.c_str()));
        EXPECT_EQ('\x7f', buf[static_cast<size_t>(len)]);  // nothing past the zero
    }
}
