// Configuration: keys and defaults, odd values, the singleton.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "config.h"

namespace {

// Gives each test its own temporary directory. The teardown releases the shared instance and
// restores the default path, so a test that uses the singleton leaves nothing behind for the next.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        Config::Release();
        Config::setConfigPath(Config::kDefaultPath);
    }
    QString write(const std::string& text, const QString& name = "QUVO-DRAV.ini") {
        const QString path = dir.filePath(name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Writing the same name again replaces the earlier
        // text.
        std::ofstream(path.toStdString()) << text;
        return path;
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(ConfigTest, ReadsTheSixValuesAsText) {
    Config cfg(
        write("[QUVO-DRAV]\nProjectID=P001\nEnableDelayDays=30\n"
              "[SERVER]\nINTERFACEIP=10.0.0.5\nINTERFACEPORT=8080\nDELAYIP=192.0.2.7\nDELAYPORT=8443\n"));
    ASSERT_EQ(cfg.loadCfgFromFile(), 0);
    EXPECT_EQ(cfg.m_strProjectId, "P001");
    EXPECT_EQ(cfg.m_strInterfaceIp, "10.0.0.5");
    EXPECT_EQ(cfg.m_strInterfacePort, "8080");
    EXPECT_EQ(cfg.m_strDelayIp, "192.0.2.7");
    EXPECT_EQ(cfg.m_strDelayPort, "8443");
    EXPECT_EQ(cfg.m_strEnableDelayDays, "30");
    EXPECT_EQ(cfg.getInterfaceUrl(), "http://10.0.0.5:8080/");
    // Get reads by group and key and returns a variant, so a missing key can be told from an empty
    // text: it is invalid.
    EXPECT_EQ(cfg.Get("SERVER", "INTERFACEPORT").toString(), "8080");
    EXPECT_FALSE(cfg.Get("SERVER", "NOSUCHKEY").isValid());
}

TEST_F(ConfigTest, MissingGroupsKeysAndFilesGiveEmptyTexts) {
    // The file has one group and two of its keys, which covers a missing group as well as missing
    // keys inside an existing one.
    Config onlyServer(write("[SERVER]\nINTERFACEIP=h\nINTERFACEPORT=1\n"));
    ASSERT_EQ(onlyServer.loadCfgFromFile(), 0);
    EXPECT_EQ(onlyServer.m_strProjectId, "");
    EXPECT_EQ(onlyServer.m_strEnableDelayDays, "");
    EXPECT_EQ(onlyServer.m_strDelayIp, "");

    Config missing(dir.filePath("absent.ini"));
    // An absent file counts as success with empty values, unlike the directory below, which gives
    // -1.
    ASSERT_EQ(missing.loadCfgFromFile(), 0);
    EXPECT_EQ(missing.m_strInterfaceIp, "");
    // The address is put together from whatever was read, so empty host and port leave just the
    // fixed characters.
    EXPECT_EQ(missing.getInterfaceUrl(), "http://:/");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("absent.ini")));  // never created

    Config directory(dir.path());
    EXPECT_EQ(directory.loadCfgFromFile(), -1);
    EXPECT_EQ(directory.m_strProjectId, "");
}

TEST_F(ConfigTest, OddValuesKeepTheirText) {
    Config cfg(
        write("[QUVO-DRAV]\nProjectID=\"a b;c\"\nEnableDelayDays=ten\n"
              "[SERVER]\nINTERFACEIP=  portal.example  \nINTERFACEPORT=80,81\n"
              "DELAYIP=\xe7\xbb\xad\xe6\x9c\x9f\nDELAYPORT=\n"));
    ASSERT_EQ(cfg.loadCfgFromFile(), 0);
    EXPECT_EQ(cfg.m_strProjectId, "a b;c");
    EXPECT_EQ(cfg.m_strEnableDelayDays, "ten");  // its users read it as 0
    EXPECT_EQ(cfg.m_strInterfaceIp, "portal.example");
    EXPECT_EQ(cfg.m_strInterfacePort, "80,81");  // not lost to the list reading of commas
    EXPECT_EQ(cfg.m_strDelayIp, QString::fromUtf8("\xe7\xbb\xad\xe6\x9c\x9f"));
    EXPECT_EQ(cfg.m_strDelayPort, "");
}

TEST_F(ConfigTest, SingletonIsCreatedOnceAndNeverNull) {
    const QString path = write("[QUVO-DRAV]\nProjectID=first\n");
    Config::setConfigPath(path);
    std::vector<std::thread> threads;
    std::vector<Config*> got(8, nullptr);
    // Holds the threads back until all eight exist, so that their first calls to getInstance
    // overlap as far as possible.
    std::atomic<bool> go{false};
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // Each thread writes its own element and the vector is not resized meanwhile, so the
            // results need no lock. They are read after the joins.
            got[i] = Config::getInstance();
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_NE(got[0], nullptr);
    // The set drops equal pointers, so a size of 1 means that all eight threads got the same
    // object.
    EXPECT_EQ(std::set<Config*>(got.begin(), got.end()).size(), 1u);
    EXPECT_EQ(got[0]->m_strProjectId, "first");

    // Read once: a later change shows only after a release.
    write("[QUVO-DRAV]\nProjectID=second\n");
    EXPECT_EQ(Config::getInstance()->m_strProjectId, "first");
    // The pointers in got belong to the released instance and are not used from here on; the next
    // line asks for a new one.
    Config::Release();
    EXPECT_EQ(Config::getInstance()->m_strProjectId, "second");

    // A directory in place of the file still yields an instance.
    Config::Release();
    Config::setConfigPath(dir.path());
    // The load fails for a directory, as shown with -1 in an earlier test, yet callers get an
    // object with empty values instead of null.
    ASSERT_NE(Config::getInstance(), nullptr);
    EXPECT_EQ(Config::getInstance()->m_strProjectId, "");
}

TEST_F(ConfigTest, ServiceLimitsAreWholeNumbersAboveZeroElseUnset) {
    // Each call rewrites the same file and reads it with a local Config, so the singleton plays no
    // part. The check inside is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    const auto limitsOf = [&](const std::string& text) {
        Config cfg(write(text));
        EXPECT_EQ(cfg.loadCfgFromFile(), 0);
        return cfg.serviceLimits();
    };
    // Without the LOCALSERVICE group all three limits read as 0, which stands for unset.
    const Config::ServiceLimits none = limitsOf("[QUVO-DRAV]\nProjectID=1\n[SERVER]\nINTERFACEPORT=80\n");
    EXPECT_EQ(none.maxConnections, 0);
    EXPECT_EQ(none.requestTimeoutMs, 0);
    EXPECT_EQ(none.idleTimeoutMs, 0);

    const Config::ServiceLimits each =
        limitsOf("[LOCALSERVICE]\nMaxConnections=16\nRequestTimeoutMs=2500\nIdleTimeoutMs=4000\n");
    EXPECT_EQ(each.maxConnections, 16);
    EXPECT_EQ(each.requestTimeoutMs, 2500);
    EXPECT_EQ(each.idleTimeoutMs, 4000);

    // The table pairs a text with the number expected from it. 2147483647 is the largest 32-bit
    // int and is kept; one more no longer fits and reads as 0, like signs below zero, fractions,
    // hex and trailing letters.
    const struct {
        const char* value;
        int read;
    } cases[] = {
        {"1", 1},   {" 77 ", 77}, {"2147483647", 2147483647},
        {"0", 0},   {"-5", 0},    {"2147483648", 0},
        {"12x", 0}, {"1.5", 0},   {"0x10", 0},
        {"", 0},    {"ten", 0},   {"3,4", 0},
    };
    for (const auto& c : cases) {
        const Config::ServiceLimits read = limitsOf(std::string("[LOCALSERVICE]\nIdleTimeoutMs=") + c.value + "\n");
        EXPECT_EQ(read.idleTimeoutMs, c.read) << c.value;
        // Setting one limit must leave another unset, whatever text the first one holds.
        EXPECT_EQ(read.maxConnections, 0) << c.value;
    }
}
