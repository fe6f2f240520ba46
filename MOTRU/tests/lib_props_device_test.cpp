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
    EXPECT_EQ(
        exportText([&](char** p,
                       int* n) { return CertificateX_get_KeySeriNo(d.obj.get(), reinterpret_cast<void*>(0x1), p, n); },
                   &hint),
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
        {"SKF_ConnectDev", nullptr, ERR_CERTIFICATEX_CONNECTDEV},
        {"SKF_GetDevInfo", nullptr, ERR_CERTIFICATEX_GETDEVINFO},
        {nullptr, "", ERR_CERTIFICATEX_NOKEYSN},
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

namespace {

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
        for (int i = 0; i < collection.size() && !obj; ++i) {
            void* h = nullptr;
            CertificateCollectionX_GetAt(collection.h(), i, &h);
            CertHandle candidate(h);
            if (candidate && X509_cmp(candidate->cert(), cert.get()) == 0) std::swap(obj.h, candidate.h);
        }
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
std::vector<TextCase> longTextCases(const LongTexts& t) {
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
std::string callWithBuffer(const Call& call, int size, int* len) {
    std::vector<char> buf(static_cast<size_t>(size) + 16384, '\x7f');
    char* p = buf.data();
    *len = -1;
    if (call(&p, len) != 0) return "<failed>";
    if (std::any_of(buf.begin() + size, buf.end(), [](char ch) { return ch != '\x7f'; })) return "<overrun>";
    if (*len < 1 || *len > size) return "<bad length>";
    return std::string(buf.data(), static_cast<size_t>(*len - 1));
}

class LongTextExports : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DEMO(t.key);
        ASSERT_TRUE(t.obj);
        h = t.obj.h;
        cases = longTextCases(t);
    }
    LongTexts t;
    void* h = nullptr;
    std::vector<TextCase> cases;
};

}  // namespace

// The long texts come out whole when the caller asks the size first: the size
// query answers the room its text needs (the fixed hint when the text fits),
// touching no device and leaving the error state as it was.
TEST_F(LongTextExports, WholeAfterASizeQuery) {
    cases.push_back(
        {"friendly name", h, 256, [o = h](char** p, int* n) { return CertificateX_get_FriendlyName(o, p, n); }, t.e});
    cases.push_back(
        {"algorithm", h, 256, [o = h](char** p, int* n) { return CertificateX_get_Algorithm(o, p, n); }, "SM2"});

    // An error recorded before: the size queries keep it, also those of getters that clear.
    char none[256];
    char* pn = none;
    int len = 0;
    ASSERT_EQ(0, CertificateX_GetExtensionString(h, "1.9.9", 0, &pn, &len));
    ASSERT_EQ(ERR_CERTIFICATEX_OUTOFRANGE, t.obj->get_LastError());
    const size_t calls = t.key.callCount();
    for (const TextCase& k : cases) {
        SCOPED_TRACE(k.name);
        int hint = -1;
        EXPECT_EQ(0, k.call(nullptr, &hint));
        EXPECT_EQ(std::max(k.fixedHint, static_cast<int>(k.text.size()) + 1), hint);
    }
    EXPECT_EQ(ERR_CERTIFICATEX_OUTOFRANGE, t.obj->get_LastError());
    EXPECT_EQ(calls, t.key.callCount());

    // A buffer of the size the query answered gets the whole text.
    for (const TextCase& k : cases) {
        SCOPED_TRACE(k.name);
        int hint = -1;
        ASSERT_EQ(0, k.call(nullptr, &hint));
        EXPECT_EQ(k.text, callWithBuffer(k.call, hint, &len));
        EXPECT_EQ(static_cast<int>(k.text.size()) + 1, len);
    }
}

// A caller that gives the documented hint without asking the size gets the
// empty text and the too-long code, and nothing is written past its buffer.
TEST_F(LongTextExports, HintSizedBufferWithoutSizeQueryIsRefusedNotOverrun) {
    // A signedData reader: the certificate's Base64 exceeds the reader's hint.
    Pkey soft = makeKey(KeyKind::Rsa2048);
    Cert signerCert = makeCert(soft.get());
    Object signer = softObject(soft.get(), signerCert.get());
    const std::string p7 = signer->PKCS7String("signed", 0);
    ASSERT_FALSE(p7.empty());
    cases.push_back(
        {"certificate of a signedData", h, 256,
         [o = h, p7](char** p, int* n) { return CertificateX_GetCertFromP7SignedData(o, p7.c_str(), p, n); },
         signer->get_Content()});
    // A signedData that carries its content outgrows the fixed hint.
    void* s = signer.get();
    const std::string bigText(9000, 't');
    cases.push_back({"signedData with its content", s, 10240,
                     [s, bigText](char** p, int* n) { return CertificateX_PKCS7String(s, bigText.c_str(), 0, p, n); },
                     ""});
    // A text that fits the hint needs no size query.
    int fitLen = -1;
    EXPECT_EQ(std::string(255, 'z'),
              callWithBuffer(
                  [this](char** p, int* n) { return CertificateX_GetExtensionString(h, LongTexts::kOid255, 0, p, n); },
                  256, &fitLen));
    EXPECT_EQ(256, fitLen);
    for (const TextCase& k : cases) {
        SCOPED_TRACE(k.name);
        CertificateX* x = static_cast<CertificateX*>(k.obj);
        int len = -1;
        EXPECT_EQ("", callWithBuffer(k.call, k.fixedHint, &len));
        EXPECT_EQ(1, len);
        EXPECT_EQ(ERR_CERTIFICATEX_OUTOFRANGE, x->get_LastError());
        // Asked first, the same export gives the whole text.
        int hint = -1;
        ASSERT_EQ(0, k.call(nullptr, &hint));
        ASSERT_GT(hint, k.fixedHint);
        const std::string whole = callWithBuffer(k.call, hint, &len);
        if (!k.text.empty()) {
            EXPECT_EQ(k.text, whole);
        }
        EXPECT_GE(whole.size(), static_cast<size_t>(k.fixedHint));  // more than the hint holds
        EXPECT_EQ(static_cast<int>(whole.size()) + 1, len);
    }
}

// What a size query announces serves the very next text export on the
// object, and only when that is the same export; the announced room, not the
// text, bounds what may be copied.
TEST_F(LongTextExports, ASizeQueryServesOnlyTheNextCallOfItsExport) {
    auto find = [this](const std::string& name) {
        return *std::find_if(cases.begin(), cases.end(), [&](const TextCase& k) { return k.name == name; });
    };
    const TextCase subject = find("subject"), issuer = find("issuer"), extText = find("extension text"),
                   extHex = find("extension hex"), ext256 = find("extension text of 256 bytes");
    const TextCase ext257{
        "extension text of 257 bytes", h, 256,
        [o = h](char** p, int* n) { return CertificateX_GetExtensionString(o, LongTexts::kOid257, 0, p, n); },
        std::string(257, 'z')};
    const TextCase algorithm{"algorithm", h, 256,
                             [o = h](char** p, int* n) { return CertificateX_get_Algorithm(o, p, n); }, "SM2"};

    // A step asks the size (query) or calls with a buffer of the size the
    // last query answered, the fixed hint when none did.
    struct Step {
        const TextCase* k;
        bool query;
        bool whole;  // for a call: the whole text, else refused
    };
    const struct Sequence {
        const char* name;
        std::vector<Step> steps;
    } sequences[] = {
        {"query, call", {{&subject, true, false}, {&subject, false, true}}},
        {"a second call needs a fresh query",
         {{&subject, true, false}, {&subject, false, true}, {&subject, false, false}}},
        {"the same query twice", {{&subject, true, false}, {&subject, true, false}, {&subject, false, true}}},
        {"another export's call in between",
         {{&subject, true, false}, {&issuer, false, false}, {&subject, false, false}}},
        {"a short text's call in between",
         {{&subject, true, false}, {&algorithm, false, true}, {&subject, false, false}}},
        {"another export's query in between",
         {{&subject, true, false}, {&issuer, true, false}, {&subject, false, false}, {&issuer, false, false}}},
        {"the announced room bounds the copy", {{&extText, true, false}, {&extHex, false, false}}},
        {"a text one byte over the announced room", {{&ext256, true, false}, {&ext257, false, false}}},
        {"no query", {{&issuer, false, false}}},
    };
    for (const Sequence& seq : sequences) {
        SCOPED_TRACE(seq.name);
        int size = -1;
        for (const Step& step : seq.steps) {
            SCOPED_TRACE(step.k->name);
            if (step.query) {
                ASSERT_EQ(0, step.k->call(nullptr, &size));
                continue;
            }
            int len = -1;
            const std::string got = callWithBuffer(step.k->call, size > 0 ? size : step.k->fixedHint, &len);
            if (step.whole) {
                EXPECT_EQ(step.k->text, got);
            } else {
                EXPECT_EQ("", got);
                EXPECT_EQ(ERR_CERTIFICATEX_OUTOFRANGE, t.obj->get_LastError());
            }
        }
    }
}
