// The service over both listeners against the real library and a demo virtual
// key in a temporary tree, one per test process; the test's main thread is the
// GUI thread that answers PIN prompts.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ServiceFixture.h"
#include "TestTree.h"
#include "HandleStoreProbe.h"
#include "MOTRUCodes.h"
#include "loadMOTRU.h"
#include "pinGuard.h"

namespace servicetest {

// The suite's setup makes one demo key tree, loads the library copied into it, installs its table
// and starts the listeners; teardown undoes this in reverse order. Tests send JSON requests
// through call(), onColl() or onCert(), which all end in send(): a worker thread posts while the
// main thread runs its event loop. DemoKey reads the tool's report and the key's own files, so a
// test can compare a reply with the state of the key.
inline const char* const kDemoPin = "60753924";

// What `softkey demo` made.
struct DemoKey {
    QJsonObject made;  // the tool's report
    std::string store() const { return made["store"].toString().toStdString(); }
    QString provider() const { return made["provider"].toString(); }
    QString device() const { return made["device"].toObject()["name"].toString(); }
    QString serial() const { return made["device"].toObject()["serial"].toString(); }
    QString application() const { return made["app"].toObject()["name"].toString(); }
    // The first container of that algorithm in the report's order; a null string when there is
    // none.
    QString container(const QString& algorithm) const {
        for (const QJsonValue& c : made["containers"].toArray()) {
            if (c.toObject()["algorithm"].toString() == algorithm) return c.toObject()["name"].toString();
        }
        return QString();
    }
    // The path is relative to the store directory. A file that cannot be opened reads as empty
    // text.
    std::string file(const std::string& rel) const {
        std::ifstream in(store() + "/" + rel);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int userTriesLeft() const {
        // A missing counter file gives empty text, on which std::stoi throws, so the test fails
        // instead of seeing a count of 0.
        return std::stoi(
            file("devices/" + device().toStdString() + "/apps/" + application().toStdString() + "/tries_left"));
    }
    // Lines of the key's call log from now on: callLog().substr(mark).
    std::string callLog() const { return file("calls.log"); }
};

class RealLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new motru_test::TestTree;
        std::string out;
        // The tool's stderr is dropped, so that out holds only the JSON report parsed below.
        const int rc = motru_test::run(motru_test::shellQuote(motru_test::stageBin("softkey")) + " demo " +
                                           motru_test::shellQuote(tree->root()) + " 2>/dev/null",
                                       &out);
        ASSERT_EQ(rc, 0) << out;
        demo.made = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
        ASSERT_FALSE(demo.device().isEmpty()) << out;
        std::filesystem::copy_file(motru_test::stageLib("libMOTRU.so"), tree->path("lib/libMOTRU.so"));
        static loadMOTRU table;  // the library stays loaded for the process
        ASSERT_EQ(table.dlsymAllInterface(tree->path("lib/libMOTRU.so").c_str()), 0);
        // The table goes in before the listeners start, so no request can arrive without one.
        setMotruTable(&table);
        listeners = new Listeners(pinContext());
        ASSERT_TRUE(listeners->ok());
    }
    static void TearDownTestSuite() {
        // After a setup that stopped early this may still be null, and deleting null does nothing.
        delete listeners;
        listeners = nullptr;
        setMotruTable(nullptr);
        delete tree;
        tree = nullptr;
    }
    void SetUp() override {
        prompts = 0;
        // The prompt captures nothing, as the counter and the PIN are both static. It writes 9
        // bytes: the eight digits and the terminating zero.
        setPinPrompt([](char* pin, void*) {
            ++prompts;
            std::strcpy(pin, kDemoPin);
        });
        pinGuard::setPagePinsWithheld(false);
    }
    void TearDown() override {
        setPinPrompt(nullptr);
        // An empty Limits brings back the default caps, so a test that lowers them does not affect
        // the next one.
        handleStoreProbe::setLimits({});
    }

    // Stands for the main window handed to the PIN callback.
    static void* pinContext() {
        // Only the address is used; being static, it stays valid for listeners that outlive a
        // test.
        static int window;
        return &window;
    }

    // One request, with the GUI thread free for a PIN prompt.
    static QJsonObject send(const QJsonObject& request, bool overTls = false) {
        return whileGuiRuns([&] { return listeners->post(request, overTls); });
    }
    // The id and the GUID are written after more is copied, so they win over fields of the same
    // name there. A null guidKey sends no GUID. An ErrMsg in the reply fails the test but does not
    // stop it; RetVal is then whatever the reply holds, undefined if absent.
    static QJsonValue call(int id, const char* guidKey, const QString& guid, const QJsonObject& more = {},
                           bool overTls = false) {
        QJsonObject request = more;
        request["QUVOFunctionID"] = id;
        if (guidKey) request[guidKey] = guid;
        const QJsonObject reply = send(request, overTls);
        EXPECT_FALSE(reply.contains("ErrMsg")) << id << " " << QJsonDocument(reply).toJson().toStdString();
        return reply.value("RetVal");
    }
    static QJsonValue onColl(int id, const QString& guid, const QJsonObject& more = {}) {
        return call(id, "iccx_guid", guid, more);
    }
    static QJsonValue onCert(int id, const QString& guid, const QJsonObject& more = {}, bool overTls = false) {
        return call(id, "icx_guid", guid, more, overTls);
    }

    // A loaded collection holding the one certificate of this algorithm ("rsa", "sm2") and use.
    static QString loadedCollection(const char* algorithm, bool signature) {
        const QString c = call(100, nullptr, QString()).toString();
        // Fatal assertions need a function returning void, so a failure here is recorded and the
        // later requests still run.
        EXPECT_EQ(
            onColl(119, c, {{"parameterValue1", signature ? MOTRU_KEYUSAGE_SIGNATURE : MOTRU_KEYUSAGE_ENCRYPTION}}),
            QJsonValue(0));
        EXPECT_EQ(onColl(138, c, {{"parameterValue1", algorithm}}), QJsonValue(0));
        EXPECT_EQ(onColl(102, c), QJsonValue(0));
        // Exactly one certificate must match, which makes index 0 in certificateOf() the only
        // choice.
        EXPECT_EQ(onColl(112, c), QJsonValue(1));
        return c;
    }
    static QString certificateOf(const char* algorithm, bool signature) {
        return onColl(103, loadedCollection(algorithm, signature), {{"parameterValue1", 0}}).toString();
    }

    // Shared by all tests of the suite: what one test changes in the key's files is still there
    // for the next.
    inline static motru_test::TestTree* tree = nullptr;
    inline static Listeners* listeners = nullptr;
    inline static DemoKey demo;
    inline static std::atomic<int> prompts{0};
};

}  // namespace servicetest
