// The library's own files: its INI files never echo a secret from a
// malformed line, and the debug log is never written through a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "CertificateCollectionX.h"
#include "Errors.h"
#include "Settings.h"
#include "TestTree.h"

using motru_test::TestTree;

namespace {

// Each text has a key and value with no equals sign between them, which makes the line carrying
// the secret the one that fails to parse.
TEST(LibrarySettings, MalformedLinesAreReportedWithoutTheirText) {
    struct Case {
        const char* file;
        const char* text;
        const char* secret;
    } cases[] = {
        {"drivers/libMOTRU.conf", "[library]\nDefaultUserPIN 11112222\n", "11112222"},
        {"drivers/libMOTRU.conf", "[library]\nDeviceAuthKey 1122334455667788\n", "1122334455667788"},
        {"drivers/provider.conf", "[VKEY]\nSKFSOPath = \"/nowhere.so\"\nAUTHKEY 8877665544332211\n",
         "8877665544332211"},
    };
    for (const auto& c : cases) {
        TestTree tree;
        tree.writeFile(c.file, c.text);
        // The capture spans both the settings load and the building of a collection, so whatever
        // either prints is searched.
        testing::internal::CaptureStderr();
        motru::LibrarySettings s = motru::loadLibrarySettings();
        { CertificateCollectionX collection; }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
        // Without this check, a library that printed nothing would pass the one above.
        EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
        // An unreadable file keeps the defaults.
        EXPECT_EQ(s.defaultUserPin, "60753924");
        EXPECT_EQ(s.deviceAuthKey, "9081726354637281");
    }
}

TEST(DebugLog, NeverWritesThroughALink) {
    TestTree tree;
    tree.writeFile("victim", "keep");
    // The link sits at the log's own path, so an ordinary open for writing would follow it into
    // victim.
    ASSERT_EQ(::symlink(tree.path("victim").c_str(), tree.path("motrudebug.log").c_str()), 0);
    motru::setDebugLogPathForTests(tree.path("motrudebug.log"));
    motru::ErrorState s;
    s.Debug = 1;
    // The code comes back unchanged even when the log is refused. EXPECT lets the test go on to
    // restore the path below.
    EXPECT_EQ(s.record(motru::ErrFamily::Collection, 5), 5);
    // The path outlives this test, so it is moved out of the tree before the tree goes away.
    motru::setDebugLogPathForTests(std::string("/tmp/libMOTRU/log/") + "/motrudebug.log");
    EXPECT_EQ(tree.readFile("victim"), "keep");
}

}  // namespace
