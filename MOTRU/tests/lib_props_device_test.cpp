// Properties of a certificate whose key is in the virtual key: the location
// names and the key's serial number (device connection only, no PIN).
#include <gtest/gtest.h>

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
