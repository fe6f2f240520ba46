// The certificate object's device session: its codes, what it closes, and
// the PIN cache rules, against the virtual key.
#include <algorithm>
#include <iterator>
#include <new>
#include <string>

#include "DeviceSession.h"
#include "lib_enum_fixture.h"

using namespace motru_test;

namespace {

// A device certificate object made by a loaded collection (index 0).
CertHandle firstCertificate(PinDialogCallback callback, void* user) {
    Collection c;
    if (callback) CertificateCollectionX_set_PinDialogCallback(c.h(), callback, user);
    c.load();
    void* out = nullptr;
    CertificateCollectionX_GetAt(c.h(), 0, &out);
    return CertHandle(out);
}

CertHandle firstCertificate(PinAnswer* answer = nullptr) {
    return answer ? firstCertificate(answerPin, answer) : firstCertificate(nullptr, nullptr);
}

int openSession(const CertHandle& cert) {
    DeviceSession s(*cert.get());
    int rc = s.open();
    if (rc == 0) {
        EXPECT_NE(nullptr, s.dev());
        EXPECT_NE(nullptr, s.app());
        EXPECT_NE(nullptr, s.con());
    }
    return rc;
}

int lastError(const CertHandle& cert) {
    int code = -1;
    CertificateX_get_LastError(cert.h, &code);
    return code;
}

// A signature through the export, as a caller makes it: size query, then the buffer.
std::string sign(const CertHandle& cert) {
    int len = 0;
    EXPECT_EQ(0, CertificateX_PKCS1String(cert.h, "text", nullptr, &len));
    std::string buf(static_cast<size_t>(len), '\0');
    char* p = &buf[0];
    EXPECT_EQ(0, CertificateX_PKCS1String(cert.h, "text", &p, &len));
    return buf.c_str();
}

}  // namespace

TEST(DeviceSession, ObjectWithoutDeviceMakesNoCall) {
    DemoKey key;
    REQUIRE_DEMO(key);
    size_t before = key.callCount();
    void* raw = nullptr;
    ASSERT_EQ(0, CertificateX_new(&raw));
    CertHandle empty(raw);
    EXPECT_EQ(88, openSession(empty));
    EXPECT_EQ(88, lastError(empty));
    EXPECT_EQ(before, key.callCount());
}

TEST(DeviceSession, FailingStepsCloseWhatWasOpened) {
    DemoKey key;
    REQUIRE_DEMO(key);
    struct Case {
        const char* fault;
        int code;
    } cases[] = {
        {"SKF_ConnectDev", 78}, {"SKF_OpenApplication", 79}, {"SKF_OpenContainer", 80}, {"SKF_VerifyPIN", 81},
        {nullptr, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault ? k.fault : "none");
        key.clearFaults();
        CertHandle cert = firstCertificate();
        ASSERT_TRUE(cert);
        ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, kDemoPin));
        if (k.fault) key.fault(k.fault);
        EXPECT_EQ(k.code, openSession(cert));
        EXPECT_EQ(k.code, lastError(cert));
        std::string report;
        EXPECT_TRUE(key.callsBalanced(&report)) << report;
    }
}

TEST(DeviceSession, CallbackAskedOnceAndPinCached) {
    DemoKey key;
    REQUIRE_DEMO(key);
    PinAnswer answer{kDemoPin, 0};
    CertHandle cert = firstCertificate(&answer);
    ASSERT_TRUE(cert);
    EXPECT_STREQ("", cert->cachedPin());  // the collection's PIN is not handed over
    EXPECT_EQ(0, openSession(cert));
    EXPECT_EQ(1, answer.calls);
    EXPECT_EQ(0, openSession(cert));
    EXPECT_EQ(1, answer.calls);
    EXPECT_STREQ(kDemoPin, cert->cachedPin());

    // Emptying the cache makes the next session ask again.
    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, ""));
    EXPECT_EQ(0, openSession(cert));
    EXPECT_EQ(2, answer.calls);
    EXPECT_EQ(kDemoTries, key.triesLeft());
}

// A PIN the key refused is forgotten: the operation that got the refusal
// fails, the next one asks the callback again, and the refusal costs one try.
TEST(DeviceSession, RefusedPinIsAskedForAgain) {
    DemoKey key;
    REQUIRE_DEMO(key);
    PinAnswers answers{{"00000000", kDemoPin}};
    CertHandle cert = firstCertificate(answerInTurn, &answers);
    ASSERT_TRUE(cert);
    EXPECT_EQ("", sign(cert));
    EXPECT_EQ(81, lastError(cert));
    EXPECT_EQ(1, answers.calls);
    EXPECT_EQ(kDemoTries - 1, key.triesLeft());

    EXPECT_NE("", sign(cert));
    EXPECT_EQ(0, lastError(cert));
    EXPECT_EQ(2, answers.calls);
    EXPECT_NE("", sign(cert));
    EXPECT_EQ(2, answers.calls);  // the PIN the key took stays cached
    EXPECT_EQ(kDemoTries, key.triesLeft());
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;
}

TEST(DeviceSession, OnlyAPinTheKeyRefusedIsForgotten) {
    DemoKey key;
    REQUIRE_DEMO(key);
    CertHandle cert = firstCertificate();
    ASSERT_TRUE(cert);
    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, kDemoPin));
    // A failure that is not the key refusing the PIN (here: the device went away).
    key.fault("SKF_VerifyPIN", "0x0A000023");
    EXPECT_EQ(81, openSession(cert));
    key.clearFaults();
    EXPECT_STREQ(kDemoPin, cert->cachedPin());
    EXPECT_EQ(0, openSession(cert));  // presented again

    // Refused: forgotten, and without a callback nothing is presented after it.
    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, "00000000"));
    EXPECT_EQ(81, openSession(cert));
    EXPECT_STREQ("", cert->cachedPin());
    EXPECT_EQ(kDemoTries - 1, key.triesLeft());
    EXPECT_EQ(81, openSession(cert));
    EXPECT_EQ(kDemoTries - 1, key.triesLeft());

    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, kDemoPin));
    EXPECT_EQ(0, openSession(cert));
    EXPECT_EQ(kDemoTries, key.triesLeft());
    EXPECT_TRUE(key.callsBalanced());
}

TEST(DeviceSession, EmptyPinIsNeverPresented) {
    DemoKey key;
    REQUIRE_DEMO(key);
    // No callback and nothing cached; then a callback that is cancelled.
    CertHandle silent = firstCertificate();
    ASSERT_TRUE(silent);
    EXPECT_EQ(81, openSession(silent));
    PinAnswer cancelled{"", 0};
    CertHandle asked = firstCertificate(&cancelled);
    ASSERT_TRUE(asked);
    EXPECT_EQ(81, openSession(asked));
    EXPECT_EQ(81, openSession(asked));
    EXPECT_EQ(2, cancelled.calls);  // still empty: asked each time
    EXPECT_EQ(kDemoTries, key.triesLeft());
    EXPECT_TRUE(key.callsBalanced());
}

TEST(DeviceSession, UnpluggedKeyFailsToConnect) {
    DemoKey key;
    REQUIRE_DEMO(key);
    CertHandle cert = firstCertificate();
    ASSERT_TRUE(cert);
    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, kDemoPin));
    ASSERT_TRUE(key.unplug());
    EXPECT_EQ(78, openSession(cert));
    ASSERT_TRUE(key.plug());
    EXPECT_EQ(0, openSession(cert));
}

TEST(CertificateObject, SetUserPinExportRecordsNoError) {
    void* raw = nullptr;
    ASSERT_EQ(0, CertificateX_new(&raw));
    CertHandle cert(raw);
    EXPECT_EQ(1, CertificateX_set_UserPIN(nullptr, "1"));
    EXPECT_EQ(0, CertificateX_set_UserPIN(cert.h, std::string(300, '9').c_str()));
    EXPECT_EQ(259u, std::string(cert->cachedPin()).size());
    EXPECT_EQ(0, lastError(cert));
    char buf[256] = {};
    char* p = buf;
    int len = 0;
    ASSERT_EQ(0, CertificateX_get_ErrorString(cert.h, &p, &len));
    EXPECT_STREQ("\xD6\xA4\xCA\xE9\x3A\xCE\xDE\xB4\xED\xCE\xF3", buf);  // 证书:无错误
}

// The cached PIN leaves no copy in the object's memory when it is replaced by
// the empty PIN or when the object is destroyed.
TEST(CertificateObject, CachedPinIsWiped) {
    alignas(CertificateX) unsigned char storage[sizeof(CertificateX)];
    auto holds = [&storage](const std::string& pin) {
        return std::search(std::begin(storage), std::end(storage), pin.begin(), pin.end()) != std::end(storage);
    };
    CertificateX* cert = new (storage) CertificateX();
    cert->put_UserPIN("31415926");
    ASSERT_TRUE(holds("31415926"));
    cert->put_UserPIN("");
    EXPECT_STREQ("", cert->cachedPin());
    EXPECT_FALSE(holds("31415926"));
    cert->put_UserPIN("27182818");
    ASSERT_TRUE(holds("27182818"));
    cert->~CertificateX();
    EXPECT_FALSE(holds("27182818"));
}
