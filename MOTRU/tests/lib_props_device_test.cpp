// Properties of a certificate whose key is in the virtual key: the location
// names and the key's serial number (device connection only, no PIN).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_certops_fixture.h"
#include "lib_enum_fixture.h"
#include "lib_longtexts_fixture.h"

using namespace certops;
using namespace longtexts;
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

// An announcement serves the thread's very next call only when that is the
// same export on the same object with the same arguments. A caller that asked
// for something else, or called anything in between, and gives the call's own
// fixed hint gets the too-long refusal, never a copy past its buffer.
TEST_F(LongTextExports, AnAnnouncementServesOnlyTheSameCallNext) {
    CertHandle other(t.newObject());
    ASSERT_TRUE(other);
    void* o = other.h;
    // A software signer whose certificate alone outgrows the signedData hint.
    Pkey soft = makeKey(KeyKind::Rsa2048);
    CertSpec spec;
    std::vector<unsigned char> bulk = {0x04, 0x82, 0x1F, 0x40};  // OCTET STRING of 8000 bytes
    bulk.resize(bulk.size() + 8000, 'y');
    spec.rawExtensions = {{"1.2.3.4.7", bulk}};
    Cert signerCert = makeCert(soft.get(), spec);
    ASSERT_TRUE(signerCert);
    Object signer = softObject(soft.get(), signerCert.get());
    void* s = signer.get();

    auto ext = [](void* x, const char* oid, int flag) -> Call {
        return [=](char** p, int* n) { return CertificateX_GetExtensionString(x, oid, flag, p, n); };
    };
    auto subject = [](void* x) -> Call { return [=](char** p, int* n) { return CertificateX_get_Subject(x, p, n); }; };
    auto signedData = [](void* x, std::string text, int flag) -> Call {
        return [=](char** p, int* n) { return CertificateX_PKCS7String(x, text.c_str(), flag, p, n); };
    };
    // Two long texts that differ in their last byte only.
    const std::string textA = std::string(20000, 't') + "A", textB = std::string(20000, 't') + "B";

    const struct Case {
        const char* name;
        Call query;                     // asked first; it announces more than the hint
        std::function<void()> between;  // may be null
        void* obj;
        Call call;  // then called with a buffer of its own fixed hint
        int fixedHint;
    } cases[] = {
        {"another extension", ext(h, "1.2.3.4.7", 1), nullptr, h, ext(h, LongTexts::kLongOid, 0), 256},
        {"another flag", ext(h, LongTexts::kLongOid, 1), nullptr, h, ext(h, LongTexts::kLongOid, 0), 256},
        {"an OID one character apart", ext(h, LongTexts::kLongOid, 0), nullptr, h, ext(h, LongTexts::kOid256, 0), 256},
        {"signedData, another flag", signedData(s, "hello", 0), nullptr, s, signedData(s, "hello", 1), 10245},
        {"signedData, a long text one byte apart", signedData(s, textA, 0), nullptr, s, signedData(s, textB, 0), 10240},
        {"the same call on another object", subject(h), nullptr, o, subject(o), 256},
        {"a call on another object in between", subject(h),
         [o] {
             char buf[256];
             char* p = buf;
             int n = 0;
             CertificateX_get_Algorithm(o, &p, &n);
         },
         h, subject(h), 256},
        {"an int-out call on the object in between", subject(h),
         [this] {
             int usage = 0;
             CertificateX_get_KeyUsage(h, &usage);
         },
         h, subject(h), 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int size = -1;
        int len = -1;
        // Asked for itself, the call's text does not fit its fixed hint.
        ASSERT_EQ(0, c.call(nullptr, &size));
        EXPECT_GE(callWithBuffer(c.call, size, &len).size(), static_cast<size_t>(c.fixedHint));

        ASSERT_EQ(0, c.query(nullptr, &size));
        EXPECT_GT(size, c.fixedHint);
        if (c.between) c.between();
        EXPECT_EQ("", callWithBuffer(c.call, c.fixedHint, &len));
        EXPECT_EQ(1, len);
        EXPECT_EQ(ERR_CERTIFICATEX_OUTOFRANGE, static_cast<CertificateX*>(c.obj)->get_LastError());
    }
}
