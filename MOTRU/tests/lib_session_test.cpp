// The certificate object's device session: its codes, what it closes, and
// the PIN cache rules, against the virtual key.
#include <string>

#include "DeviceSession.h"
#include "lib_enum_fixture.h"

using namespace motru_test;

namespace {

// A device certificate object made by a loaded collection (index 0).
CertHandle firstCertificate(PinAnswer* answer = nullptr) {
    Collection c;
    if (answer) CertificateCollectionX_set_PinDialogCallback(c.h(), answerPin, answer);
    c.load();
    void* out = nullptr;
    CertificateCollectionX_GetAt(c.h(), 0, &out);
    return CertHandle(out);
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

TEST(DeviceSession, WrongCachedPinUsesOneTryOnly) {
    DemoKey key;
    REQUIRE_DEMO(key);
    PinAnswer answer{"00000000", 0};
    CertHandle cert = firstCertificate(&answer);
    ASSERT_TRUE(cert);
    EXPECT_EQ(81, openSession(cert));
    EXPECT_EQ(1, answer.calls);
    EXPECT_EQ(kDemoTries - 1, key.triesLeft());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(81, openSession(cert));
        EXPECT_EQ(81, lastError(cert));
    }
    EXPECT_EQ(kDemoTries - 1, key.triesLeft());  // not presented again
    EXPECT_EQ(1, answer.calls);                   // nor asked again

    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, kDemoPin));
    EXPECT_EQ(0, lastError(cert));
    EXPECT_EQ(0, openSession(cert));
    EXPECT_EQ(kDemoTries, key.triesLeft());
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;
}

TEST(DeviceSession, OnlyAPinTheKeyRefusedIsKeptFromTheKey) {
    DemoKey key;
    REQUIRE_DEMO(key);
    CertHandle cert = firstCertificate();
    ASSERT_TRUE(cert);
    ASSERT_EQ(0, CertificateX_set_UserPIN(cert.h, kDemoPin));
    // A failure that is not the key refusing the PIN (here: the device went away).
    key.fault("SKF_VerifyPIN", "0x0A000023");
    EXPECT_EQ(81, openSession(cert));
    key.clearFaults();
    EXPECT_EQ(0, openSession(cert));  // the cached PIN is presented again
    // The key refusing it marks it.
    key.fault("SKF_VerifyPIN", "0x0A000024");
    EXPECT_EQ(81, openSession(cert));
    key.clearFaults();
    EXPECT_EQ(81, openSession(cert));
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
