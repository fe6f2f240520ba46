// Key serial number, user PIN verification and change, container and
// application removal, against the virtual key.
#include <string>
#include <vector>

#include "lib_enum_fixture.h"

using namespace motru_test;

namespace {

// Returns the serial as text and checks the length contract on the way. The export is expected to
// return 0 even when no serial can be read, so the failure cases below look at lastError()
// instead.
std::string keySN(const Collection& c) {
    char buf[256];
    // Filled with a non-zero byte so that the terminator must come from the call. A buffer of
    // zeros would hide a missing one.
    std::memset(buf, 'x', sizeof buf);
    char* p = buf;
    int len = 0;
    EXPECT_EQ(0, CertificateCollectionX_GetOnlyKeySN(c.h(), &p, &len));
    std::string s(buf);
    // The reported length counts the terminator: a 32-character serial gives 33, an empty one 1.
    EXPECT_EQ(static_cast<int>(s.size()) + 1, len);
    return s;
}

// Hands back the export's own return value as the verification code, unlike removeStruct, where
// the code arrives through an out parameter.
int verify(const Collection& c, const char* pin, unsigned int* retry, const char* csp = kDemoProvider,
           const char* app = kDemoApp) {
    return CertificateCollectionX_VerifyUserPin(c.h(), "", csp, app, pin, retry);
}

// Two results are kept apart here: the export's status, expected to be 0 even for a refused
// removal, and the code of the removal itself. Starting at -1 shows up a result that was never
// written.
int removeStruct(const Collection& c, const char* dev, const char* kind, const char* name) {
    int result = -1;
    EXPECT_EQ(0, CertificateCollectionX_DeleteDevStruct(c.h(), "", dev, kind, name, &result));
    return result;
}

// Copies the driver and its store into a directory of their own, with the store beside the library
// under the library's name plus ".d". The copy therefore has separate state and can be configured
// as a second provider with a key of its own.
std::string secondProvider(const DemoKey& key) {
    std::string d = key.tree().drivers() + "/second";
    run("mkdir -p " + shellQuote(d) + " && cp " + shellQuote(key.driver()) + " " + shellQuote(d) + "/libsoftkey.so" +
        " && cp -r " + shellQuote(key.store()) + " " + shellQuote(d + "/libsoftkey.so.d"));
    return d + "/libsoftkey.so";
}

}  // namespace

TEST(KeySN, OneKeyGivesItsSerialAndLeavesTheListsAlone) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    ASSERT_EQ(0, c.load());
    // Taken after load(), so the device calls made while loading do not blur the comparison with
    // the size query.
    size_t before = key.callCount();
    int len = 0;
    ASSERT_EQ(0, CertificateCollectionX_GetOnlyKeySN(c.h(), nullptr, &len));
    EXPECT_EQ(256, len);
    EXPECT_EQ(before, key.callCount());  // the size query touches no device

    EXPECT_EQ(kDemoSerial, keySN(c));
    EXPECT_EQ(0, c.lastError());
    EXPECT_EQ(4, c.size());
    EXPECT_EQ(1u, c->devices().size());
    EXPECT_TRUE(key.callsBalanced());

    // With this setting the serial is empty while the error stays 0, so empty text alone does not
    // mean failure.
    c->put_CryptoInterface(0);
    EXPECT_EQ("", keySN(c));
    EXPECT_EQ(0, c.lastError());
}

TEST(KeySN, DeviceCountAndDeviceFailures) {
    DemoKey key;
    REQUIRE_DEMO(key);
    std::string second = secondProvider(key);
    // Each row sets up one state of the world: how many providers are configured, whether the key
    // is unplugged and which driver call fails. No key and two keys have codes of their own (20
    // and 21), since the lookup needs exactly one.
    struct Case {
        const char* what;
        bool two;
        bool unplug;
        const char* fault;
        int code;
    } cases[] = {
        {"no key", false, true, nullptr, 20},
        {"two keys", true, false, nullptr, 21},
        {"connect fails", false, false, "SKF_ConnectDev", 23},
        {"device info fails", false, false, "SKF_GetDevInfo", 24},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The provider list is a file in the tree and outlives a row, so it is rewritten each
        // time. Otherwise the two providers of the second row would still give 21 in the rows
        // after it.
        if (k.two)
            key.tree().writeProviderConf({{"a", key.driver()}, {"b", second}});
        else
            key.tree().writeProviderConf({{kDemoProvider, key.driver()}});
        // Drops the fault of the row before. A connect fault left in place would stop the last row
        // at 23, before it reaches the device info call that gives 24.
        key.clearFaults();
        if (k.fault) key.fault(k.fault);
        if (k.unplug) {
            ASSERT_TRUE(key.unplug());
        }
        // Made after the configuration and the faults are in place. There is no load() here: the
        // serial lookup does not depend on an earlier one.
        Collection c;
        EXPECT_EQ("", keySN(c));
        EXPECT_EQ(k.code, c.lastError());
        if (k.unplug) {
            // Plugged in again for the rows that follow, which need a key that is present.
            ASSERT_TRUE(key.plug());
        }
    }
    key.clearFaults();
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;

    // A broken provider beside the key is skipped.
    key.tree().writeFile("drivers/text.so", "text\n");
    // The broken entry is listed first and is a text file that cannot be loaded as a library. The
    // lookup has to go on to the second entry and count one key, not fail or report two.
    key.tree().writeProviderConf({{"a broken", key.tree().drivers() + "/text.so"}, {"b good", key.driver()}});
    Collection c;
    EXPECT_EQ(kDemoSerial, keySN(c));
}

TEST(KeySN, SerialFieldLimits) {
    DemoKey key;
    REQUIRE_DEMO(key);
    // 32 characters fill the serial number field to its last byte and leave no room for a
    // terminator, so the reader has to stop at the field's size. The newline in the store file is
    // not part of the serial.
    std::string full(32, '7');
    key.writeStoreFile(std::string("devices/") + kDemoDevice + "/serial", full + "\n");
    {
        Collection c;
        EXPECT_EQ(full, keySN(c));
    }
    // A key that is present but has no serial is an error, NOKEYSN, unlike the empty serial with
    // error 0 in the first test.
    key.writeStoreFile(std::string("devices/") + kDemoDevice + "/serial", "");
    {
        Collection c;
        EXPECT_EQ("", keySN(c));
        EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_NOKEYSN, c.lastError());
    }
}

TEST(UserPin, VerifyCountsDownLocksAndResets) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    unsigned int retry = 0;
    EXPECT_EQ(0, verify(c, kDemoPin, &retry));
    EXPECT_EQ(static_cast<unsigned>(kDemoTries), retry);

    // A wrong PIN costs one of the ten tries. The count reported to the caller and the key's own
    // count must agree at 9.
    EXPECT_EQ(32, verify(c, "00000000", &retry));
    EXPECT_EQ(9u, retry);
    EXPECT_EQ(9, key.triesLeft());
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN, c.lastError());

    // The provider name is matched without regard to letter case, and a right PIN brings the count
    // back from 9 to 10.
    EXPECT_EQ(0, verify(c, kDemoPin, &retry, "VIRTUAL KEY csp"));
    EXPECT_EQ(10, key.triesLeft());

    // An empty PIN is not presented: no try is used, the count is still reported.
    retry = 12345;
    EXPECT_EQ(32, verify(c, "", &retry));
    EXPECT_EQ(10, key.triesLeft());
    EXPECT_EQ(10u, retry);

    // An unknown application (31) or provider (27) is found before the PIN is presented. No try
    // may be lost here, because the loop below starts from ten.
    EXPECT_EQ(31, verify(c, kDemoPin, &retry, kDemoProvider, "NO_SUCH_APP"));
    EXPECT_EQ(27, verify(c, kDemoPin, &retry, "no such csp"));

    // Runs i from 9 down to 0, the count left after each wrong PIN. The tenth one reports 0 and
    // locks the PIN.
    for (int i = kDemoTries - 1; i >= 0; --i) {
        EXPECT_EQ(32, verify(c, "11111111", &retry));
        EXPECT_EQ(static_cast<unsigned>(i), retry);
    }
    EXPECT_EQ(32, verify(c, kDemoPin, &retry));  // locked: even the right PIN fails
    EXPECT_EQ(0u, retry);
    EXPECT_EQ(0, key.triesLeft());

    // The collection's own cached PIN is neither read nor changed.
    EXPECT_STREQ(kDemoPin, c->cachedPin());
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;
}

TEST(UserPin, ChangeThenVerifyTheNewPin) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    unsigned int retry = 0;
    // Changing the PIN checks the old one first, so a wrong old PIN costs a try just as a failed
    // verification does: 10 becomes 9.
    EXPECT_EQ(69,
              CertificateCollectionX_ChangeUserPin(c.h(), "", kDemoProvider, kDemoApp, "99999999", "12341234", &retry));
    EXPECT_EQ(9u, retry);
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_CHANGEPIN, c.lastError());

    EXPECT_EQ(0,
              CertificateCollectionX_ChangeUserPin(c.h(), "", kDemoProvider, kDemoApp, kDemoPin, "12341234", &retry));
    EXPECT_EQ(10u, retry);
    EXPECT_EQ(0, verify(c, "12341234", &retry));
    // The old PIN now counts as wrong and takes the count to 9. The check after the empty PINs
    // builds on that: presenting the empty old PIN would cost another try, and presenting the
    // right old PIN would reset the count to 10.
    EXPECT_EQ(32, verify(c, kDemoPin, &retry));

    // Empty old or new PINs are refused before the key is asked.
    EXPECT_EQ(69, CertificateCollectionX_ChangeUserPin(c.h(), "", kDemoProvider, kDemoApp, "", "12341234", &retry));
    EXPECT_EQ(69, CertificateCollectionX_ChangeUserPin(c.h(), "", kDemoProvider, kDemoApp, "12341234", "", &retry));
    EXPECT_EQ(9, key.triesLeft());
    EXPECT_EQ(0, verify(c, "12341234", &retry));
    EXPECT_TRUE(key.callsBalanced());
}

TEST(DeleteDevStruct, KindAndDeviceSelection) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    ASSERT_EQ(0, c.load());
    std::string con = c->containers()[0].conname;
    // The kind is case-sensitive: "CON" is refused with 15, as is an empty kind, while "con" is
    // accepted below.
    EXPECT_EQ(15, removeStruct(c, kDemoDevice, "CON", con.c_str()));
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTCI, c.lastError());
    EXPECT_EQ(15, removeStruct(c, kDemoDevice, "", con.c_str()));

    // A device name that matches nothing is not an error: the result is 0 and the driver is not
    // called. Success therefore does not prove that something was removed.
    size_t before = key.callCount();
    EXPECT_EQ(0, removeStruct(c, "NoSuchDevice", "con", con.c_str()));
    EXPECT_EQ(0, removeStruct(c, "NoSuchDevice", "app", kDemoApp));
    EXPECT_EQ(before, key.callCount());

    // On a device that does exist, an unknown container is reported with 40, and the real
    // container stays.
    EXPECT_EQ(40, removeStruct(c, kDemoDevice, "con", "no such container"));
    EXPECT_TRUE(key.hasContainer(con));
    EXPECT_TRUE(key.callsBalanced());
}

TEST(DeleteDevStruct, ContainerWithTheDefaultPin) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    // The callback is installed to count prompts. It would answer with an empty PIN, so the
    // removal can succeed only without asking it.
    PinAnswer answer{"", 0};
    CertificateCollectionX_set_PinDialogCallback(c.h(), answerPin, &answer);
    ASSERT_EQ(0, c.load());
    std::string con = c->containers()[0].conname;
    ASSERT_TRUE(key.hasContainer(con));
    EXPECT_EQ(0, removeStruct(c, kDemoDevice, "con", con.c_str()));
    EXPECT_EQ(0, answer.calls);  // the cached default PIN serves
    EXPECT_FALSE(key.hasContainer(con));
    EXPECT_EQ(2u, c->containers().size());  // lists stay until the next Load
    EXPECT_EQ(kDemoTries, key.triesLeft());

    ASSERT_EQ(0, c.load());
    EXPECT_EQ(1u, c->containers().size());
    // Started with two containers and four entries: the removed container took two entries with
    // it.
    EXPECT_EQ(2, c.size());
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;
}

// A PIN the key refused is forgotten: the removal that got the refusal fails
// and keeps the container, the next one asks the callback again (without a
// callback it fails at once, presenting nothing); the refusal costs one try.
TEST(DeleteDevStruct, RefusedPinIsAskedForAgain) {
    // In the first row the cached PIN is presented without a prompt and refused, then the callback
    // supplies the right one. In the second the cache is empty, so both removals prompt. In the
    // third there is nothing to ask, and the second removal leaves the tries at one below the
    // maximum.
    struct Case {
        const char* name;
        const char* keyPin;
        bool emptyCache;                   // the cached default PIN emptied first
        std::vector<std::string> answers;  // the callback's answers; none: no callback
        int callsAfterFirst;
        int second;  // result of the second removal
        int callsAfterSecond;
        int triesAfterSecond;
    } cases[] = {
        {"the key refuses the default PIN", "11112222", false, {"11112222"}, 0, 0, 1, kDemoTries},
        {"the callback answers wrong, then right", kDemoPin, true, {"00000000", kDemoPin}, 1, 0, 2, kDemoTries},
        {"no callback", "11112222", false, {}, 0, 32, 0, kDemoTries - 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row needs a fresh key, since the rows differ in PIN and use up tries and a
        // container.
        DemoKey key(std::string("--pin ") + k.keyPin);
        REQUIRE_DEMO(key);
        Collection c;
        PinAnswers answers{k.answers};
        if (!k.answers.empty()) CertificateCollectionX_set_PinDialogCallback(c.h(), answerInTurn, &answers);
        ASSERT_EQ(0, c.load());
        if (k.emptyCache) c->setPin("");
        std::string con = c->containers()[0].conname;

        EXPECT_EQ(32, removeStruct(c, kDemoDevice, "con", con.c_str()));
        EXPECT_EQ(k.callsAfterFirst, answers.calls);
        // In every row the first removal presents exactly one wrong PIN, whether it came from the
        // cache or from the callback.
        EXPECT_EQ(kDemoTries - 1, key.triesLeft());
        EXPECT_TRUE(key.hasContainer(con));

        EXPECT_EQ(k.second, removeStruct(c, kDemoDevice, "con", con.c_str()));
        EXPECT_EQ(k.callsAfterSecond, answers.calls);
        EXPECT_EQ(k.triesAfterSecond, key.triesLeft());
        // The container must be gone exactly when the second removal returned 0.
        EXPECT_EQ(k.second != 0, key.hasContainer(con));
        EXPECT_TRUE(key.callsBalanced());
    }
}

TEST(DeleteDevStruct, CancelledPromptFailsWithoutPresenting) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    PinAnswer answer{"", 0};
    CertificateCollectionX_set_PinDialogCallback(c.h(), answerPin, &answer);
    ASSERT_EQ(0, c.load());
    // The cached default PIN would open this key without a prompt, so it is emptied to force one.
    c->setPin("");
    std::string con = c->containers()[0].conname;
    EXPECT_EQ(32, removeStruct(c, kDemoDevice, "con", con.c_str()));
    EXPECT_EQ(1, answer.calls);
    EXPECT_EQ(kDemoTries, key.triesLeft());
    EXPECT_TRUE(key.hasContainer(con));
    // Still empty: the next operation asks again.
    EXPECT_EQ(32, removeStruct(c, kDemoDevice, "con", con.c_str()));
    EXPECT_EQ(2, answer.calls);
    EXPECT_TRUE(key.callsBalanced());
}

TEST(DeleteDevStruct, ApplicationNeedsDeviceAuthentication) {
    DemoKey key;
    REQUIRE_DEMO(key);
    // The first five rows follow the device authentication in order: random value, key, cipher
    // set-up, encryption, and the answer sent to the device. Each step has its own code, from 65
    // to 69, and a failure at any of them must leave the application in place.
    struct Case {
        const char* fault;
        int code;
    } cases[] = {
        {"SKF_GenRandom", 65}, {"SKF_SetSymmKey", 66},        {"SKF_EncryptInit", 67}, {"SKF_Encrypt", 68},
        {"SKF_DevAuth", 69},   {"SKF_DeleteApplication", 50}, {"SKF_ConnectDev", 23},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault);
        key.clearFaults();
        Collection c;
        // Loaded before the fault is set, so that the failure falls in the removal and not in the
        // loading.
        ASSERT_EQ(0, c.load());
        key.fault(k.fault);
        EXPECT_EQ(k.code, removeStruct(c, kDemoDevice, "app", kDemoApp));
        EXPECT_EQ(k.code, c.lastError());
        EXPECT_TRUE(key.hasApplication(kDemoApp));
    }
    key.clearFaults();

    // A wrong device authentication key is refused by the key.
    key.tree().writeFile("drivers/libMOTRU.conf", "[library]\nDeviceAuthKey = 0000000000000000\n");
    {
        Collection c;
        ASSERT_EQ(0, c.load());
        // The same code as the SKF_DevAuth fault above: the refusal shows at that step.
        EXPECT_EQ(69, removeStruct(c, kDemoDevice, "app", kDemoApp));
        EXPECT_TRUE(key.hasApplication(kDemoApp));
    }
    // Without this the file would still be in force for the removal below, which has to succeed.
    run("rm -f " + shellQuote(key.tree().drivers() + "/libMOTRU.conf"));
    {
        Collection c;
        ASSERT_EQ(0, c.load());
        // This has to come last, because the cases above need the application on the key. Its
        // containers go with it, so the next load finds nothing.
        EXPECT_EQ(0, removeStruct(c, kDemoDevice, "app", kDemoApp));
        EXPECT_FALSE(key.hasApplication(kDemoApp));
        ASSERT_EQ(0, c.load());
        EXPECT_EQ(0, c.size());
        EXPECT_TRUE(c->applications().empty());
    }
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;
}
