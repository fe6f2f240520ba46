// Raw signatures with keys in the virtual key: they verify with OpenSSL
// alone and with the library, every failing step gives its code, and every
// handle opened is closed.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <openssl/ecdsa.h>

#include "OpensslPtr.h"
#include "lib_certops_fixture.h"
#include "lib_enum_fixture.h"

using namespace certops;
using namespace motru_test;

namespace {

// Container numbers given to deviceCertificate(): in kDevices both RSA sizes use 1 and sm2 uses 2.
// They match the KeyType values of the PKCS#7 fixture.
constexpr int kRsaContainer = 1;
constexpr int kSm2Container = 2;

// One parameter row: name becomes the test's suffix, so it must be unique and hold only letters,
// digits and underscores. algs is appended to the "--alg " option when the key is made, and
// container must hold a key of that kind.
struct DeviceCase {
    const char* name;
    const char* algs;
    int container;
};

const DeviceCase kDevices[] = {
    {"rsa1024", "rsa1024", kRsaContainer}, {"rsa2048", "rsa2048", kRsaContainer}, {"sm2", "sm2", kSm2Container}};

// A demo key holding one container of the given kind, and the signature
// certificate's object with a PIN callback that answers the demo PIN.
class DeviceKey {
public:
    // The body runs after the demo key is made. If that failed, obj stays empty, which is why each
    // test checks REQUIRE_DEMO before it asserts obj.
    DeviceKey(const std::string& algs, int container) : key("--alg " + algs) {
        answer.pin = kDemoPin;
        if (key.ok()) obj.reset(deviceCertificate(key.driver(), container, true, answerPin, &answer));
    }
    // The member order matters: destruction runs backwards, so obj goes first, while the PinAnswer
    // whose address it was given and the key behind its driver still exist.
    DemoKey key;
    PinAnswer answer;
    Object obj;
    // Borrowed from the certificate, without a new reference: don't free it, and don't use it
    // after obj is gone. obj must not be empty.
    EVP_PKEY* pub() const { return X509_get0_pubkey(obj->cert()); }
    // Records the test failure itself, with the call report, so callers may ignore the result. The
    // failure is not fatal and the test goes on.
    bool balanced() const {
        std::string report;
        bool ok = key.callsBalanced(&report);
        if (!ok) ADD_FAILURE() << report;
        return ok;
    }
};

class DeviceSign : public ::testing::TestWithParam<DeviceCase> {};

}  // namespace

// Each key makes four signatures, two per digest, through one object, so a single PIN call at the
// end shows that the later three reused the first answer.
TEST_P(DeviceSign, SignaturesVerifyWithOpenSslAndTheLibrary) {
    DeviceKey d(GetParam().algs, GetParam().container);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    const std::string msg = "signed in the key";
    // Holds the certificate but no key, so its checks show that verifying needs nothing from the
    // device.
    Object certOnly = softObject(nullptr, d.obj->cert());
    for (const char* md : {"sha1", "sha256"}) {
        SCOPED_TRACE(md);
        d.obj->put_DefaultP1Digest(md);
        certOnly->put_DefaultP1Digest(md);
        std::string sigB64 = d.obj->PKCS1String(msg);
        ASSERT_FALSE(sigB64.empty()) << d.obj->get_LastError();
        EXPECT_TRUE(evpDigestVerify(d.pub(), md, msg, unb64(sigB64)));
        EXPECT_EQ(d.obj->PKCS1Verify(sigB64, msg), 0);
        EXPECT_EQ(certOnly->PKCS1Verify(sigB64, msg), 0);
        // One added character must turn the accepted signature into a mismatch, which rules out a
        // verifier that accepts everything.
        EXPECT_EQ(certOnly->PKCS1Verify(sigB64, msg + "."), 94);
        // Base64 input signs the decoded bytes.
        std::string viaB64 = d.obj->PKCS1Base64(b64(msg));
        EXPECT_TRUE(evpDigestVerify(d.pub(), md, msg, unb64(viaB64)));
    }
    // The PIN was asked once and then cached.
    EXPECT_EQ(d.answer.calls, 1);
    d.balanced();
}

INSTANTIATE_TEST_SUITE_P(Keys, DeviceSign, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<DeviceCase>& i) { return std::string(i.param.name); });

TEST(DeviceRsa, DigestInfoOfEachDigestSetting) {
    DeviceKey d("rsa1024", kRsaContainer);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    const std::string msg = "digest info";
    // The length is given because the bytes include a zero: a plain C string would end after 16 of
    // the 19. With the 32-byte SHA-256 digest, the signed block is 51 bytes.
    const std::string sha256Prefix("\x30\x31\x30\x0D\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    struct Case {
        const char* setting;
        std::string signedBytes;
    } cases[] = {
        {"sha256", sha256Prefix + digest(EVP_sha256(), msg)},
        // No DigestInfo prefix for other names: the bare SM3 digest is signed.
        {"sm3", digest(EVP_sm3(), msg)},
        {"anything", digest(EVP_sm3(), msg)},
    };
    for (const Case& c : cases) {
        d.obj->put_DefaultP1Digest(c.setting);
        std::string sig = unb64(d.obj->PKCS1String(msg));
        ASSERT_FALSE(sig.empty()) << c.setting << " " << d.obj->get_LastError();
        // Compares the exact bytes under the signature. An ordinary verify call expects a
        // DigestInfo and could not confirm the two bare digest cases.
        EXPECT_EQ(rsaRecover(d.pub(), sig), c.signedBytes) << c.setting;
    }
    d.balanced();
}

TEST(DeviceRsa, EveryHashHandleIsClosed) {
    // A strict driver keeps each hash object until SKF_CloseHandle: one left
    // open per signature would exhaust the key.
    DeviceKey d("rsa1024", kRsaContainer);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    // Empties the call log, so that the handle count checked at the end covers just the signatures
    // made below.
    ASSERT_EQ(d.key.tool("calls --clear"), 0);
    constexpr int kRounds = 20;
    // Two signatures per round, one raw and one PKCS#7 message, with the second argument of
    // PKCS7String alternating between 0 and 1.
    for (int i = 0; i < kRounds; ++i) {
        const std::string text = "text " + std::to_string(i);
        ASSERT_FALSE(d.obj->PKCS1String(text).empty()) << d.obj->get_LastError();
        ASSERT_FALSE(d.obj->PKCS7String(text, i % 2).empty()) << d.obj->get_LastError();
    }
    // Failing after the hash was made: still closed.
    for (const char* fault : {"SKF_Digest", "SKF_RSASignData"}) {
        // Both faults strike when the hash handle is already open, so each failed call still adds
        // one handle to close.
        d.key.fault(fault);
        EXPECT_EQ(d.obj->PKCS1String("x"), "") << fault;
        d.key.clearFaults();
    }
    std::string report;
    EXPECT_TRUE(d.key.callsBalanced(&report)) << report;
    // A balanced log would also result if no hash had ever been opened, so the number is checked
    // too: 2 * 20 successful signatures plus 2 failed ones make 42.
    EXPECT_NE(report.find("\"hash_handles\" : " + std::to_string(2 * kRounds + 2)), std::string::npos) << report;
}

TEST(DeviceRsa, Md5IsRefusedBeforeTouchingTheKey) {
    DeviceKey d("rsa1024", kRsaContainer);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    d.obj->put_DefaultP1Digest("md5");
    // Taken after the object is set up, so driver calls made while finding the certificate don't
    // count.
    size_t before = d.key.callCount();
    EXPECT_EQ(d.obj->PKCS1String("x"), "");
    EXPECT_EQ(d.obj->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    EXPECT_EQ(d.key.callCount(), before);
    EXPECT_EQ(d.answer.calls, 0);
}

TEST(DeviceSm2, SignatureIsDerOfTwoIntegers) {
    DeviceKey d("sm2", kSm2Container);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    // The digest setting plays no part for SM2.
    d.obj->put_DefaultP1Digest("md5");
    // In DER, an integer gets a leading zero byte only when its top bit is set, which varies from
    // signature to signature. Eight messages give several chances to meet both forms.
    for (int i = 0; i < 8; ++i) {
        std::string sig = unb64(d.obj->PKCS1String("text " + std::to_string(i)));
        ASSERT_FALSE(sig.empty()) << d.obj->get_LastError();
        const unsigned char* p = bytes(sig);
        // d2i_ECDSA_SIG moves p past what it parsed, so p can then be compared with the end of the
        // signature to find trailing bytes.
        motru::EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(p, bytes(sig) + sig.size());  // nothing after the SEQUENCE
        // Minimal INTEGERs: re-encoding gives the same bytes.
        unsigned char* again = nullptr;
        // Starting from a null pointer makes OpenSSL allocate the output, which has to be released
        // with OPENSSL_free.
        int n = i2d_ECDSA_SIG(parsed.get(), &again);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(again), static_cast<size_t>(n)), sig);
        OPENSSL_free(again);
        EXPECT_TRUE(evpDigestVerify(d.pub(), "", "text " + std::to_string(i), sig));
    }
}

// The code tells which driver call failed, so each row pairs one call with its number.
// SKF_RSASignData (87) and SKF_ECCSignData (85) are separate because each key kind signs through
// its own call.
TEST(DeviceErrors, EachFailingStepGivesItsCodeAndClosesEverything) {
    struct Case {
        const char* fault;
        int code;
    };
    struct Kind {
        const char* algs;
        int container;
        std::vector<Case> cases;
    } kinds[] = {
        {"rsa1024",
         kRsaContainer,
         {{"SKF_ConnectDev", 78},
          {"SKF_OpenApplication", 79},
          {"SKF_OpenContainer", 80},
          {"SKF_VerifyPIN", 81},
          {"SKF_DigestInit", 83},
          {"SKF_Digest", 84},
          {"SKF_RSASignData", 87}}},
        {"sm2", kSm2Container, {{"SKF_VerifyPIN", 81}, {"SKF_ECCSignData", 85}}},
    };
    for (const Kind& k : kinds) {
        // One key serves all rows of its kind, and every object made in the loop shares its
        // PinAnswer.
        DeviceKey d(k.algs, k.container);
        REQUIRE_DEMO(d.key);
        for (const Case& c : k.cases) {
            SCOPED_TRACE(c.fault);
            // A fresh object each time: a rejected PIN stays rejected on its object.
            d.key.clearFaults();
            Object obj(deviceCertificate(d.key.driver(), k.container, true, answerPin, &d.answer));
            ASSERT_TRUE(obj);
            // Set only once the object exists, so that the fault hits the signing and not the
            // search for the certificate.
            d.key.fault(c.fault);
            EXPECT_EQ(obj->PKCS1String("x"), "");
            EXPECT_EQ(obj->get_LastError(), c.code);
        }
        // Lifts the last row's fault. By now each row's object has been destroyed, so the log
        // holds its closing calls as well.
        d.key.clearFaults();
        d.balanced();
    }
}

TEST(DeviceErrors, SecondDigestCallFailing) {
    // The length query succeeds, the digest itself fails.
    DeviceKey d("rsa1024", kRsaContainer);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    // The part after @ picks the second call. The hash handle is open at that point, and
    // balanced() checks that it gets closed.
    d.key.fault("SKF_Digest", "0x0A000001@2");
    EXPECT_EQ(d.obj->PKCS1String("x"), "");
    EXPECT_EQ(d.obj->get_LastError(), ERR_CERTIFICATEX_DIGEST);
    d.balanced();
}

TEST(DeviceExports, SizeQueryAsksNoPinAndTouchesNoDevice) {
    DeviceKey d("sm2", kSm2Container);
    REQUIRE_DEMO(d.key);
    ASSERT_TRUE(d.obj);
    size_t before = d.key.callCount();
    int len = 0;
    // A null buffer asks for the size alone. The answer is the fixed 1024, not the length of a
    // real signature, so nothing has to be signed to give it.
    EXPECT_EQ(CertificateX_PKCS1String(d.obj.get(), "x", nullptr, &len), 0);
    EXPECT_EQ(len, 1024);
    EXPECT_EQ(d.key.callCount(), before);
    EXPECT_EQ(d.answer.calls, 0);
    // This makes a real signature, so the PIN count goes from 0 to 1. The verification after it
    // adds no PIN call.
    std::string sig = exportText([&](char** p, int* n) { return CertificateX_PKCS1String(d.obj.get(), "x", p, n); });
    EXPECT_EQ(CertificateX_PKCS1Verify(d.obj.get(), sig.c_str(), "x"), 0);
    EXPECT_EQ(d.answer.calls, 1);
}
