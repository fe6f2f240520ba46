// The service behind its two listeners, against the recording stand-in
// library: both ports, the log lines, the PIN prompt on the GUI thread, one
// request at a time across the ports, and clients that leave mid-request.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "FakeMotru.h"
#include "ServiceFixture.h"
#include "WaitUntil.h"

using fakemotru::Fake;
using servicetest::Listeners;
using servicetest::whileGuiRuns;

namespace {

// Only the address counts: it goes into Listeners as the context, and the GUI thread test checks
// that the prompt receives this same pointer.
int g_window;
void* const kContext = &g_window;

Fake& fake() { return Fake::instance(); }

// The log file of this test process (see the test globals).
std::string logText() {
    // The process id keeps test processes that run side by side out of each other's log. A file
    // that is absent reads as empty text.
    const auto path = std::filesystem::temp_directory_path() / ("quvo-test-" + std::to_string(::getpid()) + ".log");
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ServiceListeners : public ::testing::Test {
protected:
    // The fake's table goes in before the listeners are built, so no request can arrive while
    // there is no library behind the service.
    void SetUp() override {
        fake().reset();
        setMotruTable(fake().table());
        listeners = std::make_unique<Listeners>(kContext);
        ASSERT_TRUE(listeners->ok());
    }
    void TearDown() override {
        // The listeners go first, so the prompt and the table are cleared only after the objects
        // that serve requests are destroyed.
        listeners.reset();
        // Several prompts capture locals of the test body by reference. Those are gone by now, so
        // the next test must not find such a prompt still set.
        setPinPrompt(nullptr);
        setMotruTable(nullptr);
    }
    // Two steps: function 100 returns a handle, which goes into function 103 as "iccx_guid"; the
    // handle that returns is the one tests pass as "icx_guid". Nothing is checked here, and a
    // reply without a text gives an empty string.
    QString newCertificate() {
        const QString c = listeners->post({{"QUVOFunctionID", 100}})["RetVal"].toString();
        return listeners->post({{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}})["RetVal"]
            .toString();
    }
    std::unique_ptr<Listeners> listeners;
};

}  // namespace

TEST_F(ServiceListeners, BothPortsServeOneHandleStore) {
    const QString collection = listeners->post({{"QUVOFunctionID", 100}})["RetVal"].toString();
    ASSERT_FALSE(collection.isEmpty());
    // The handle came from a request on one port and is used on the other, which succeeds only if
    // both look it up in the same store.
    EXPECT_EQ(listeners->post({{"QUVOFunctionID", 102}, {"iccx_guid", collection}}, true),
              (QJsonObject{{"RetVal", 0}}));
    // Requests without a body, as a browser's GET or preflight sends them.
    for (const char* method : {"GET", "OPTIONS"}) {
        for (bool overTls : {false, true}) {
            httptest::Client c;
            ASSERT_TRUE(c.connect(overTls ? listeners->https->serverPort() : listeners->http->serverPort(),
                                  overTls ? &listeners->tls : nullptr));
            const httptest::Response r = c.request(method, "");
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
            // An absent body is answered like an unreadable one, with status 200 and an empty echo
            // in "inMsg".
            EXPECT_EQ(
                QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object(),
                (QJsonObject{{"result", 0}, {"inMsg", ""}, {"ErrorTip", "There is not exist QUVOFunctionID inMsg."}}));
        }
    }
}

TEST_F(ServiceListeners, EachRequestWritesItsLogLinesAndNeverThePin) {
    setPinPrompt([](char* pin, void*) { std::strcpy(pin, "60753924"); });
    const QString cert = newCertificate();
    // Other tests of this process write to the same file, so only the text past this offset
    // belongs to this test.
    const size_t before = logText().size();
    listeners->postBytes("not json");
    listeners->postBytes("{\"a\":1}");
    // The number is sent as a string, so it is logged as function 0: this request accounts for the
    // "start:0" and "end:0" lines below, while the two before it stop at an error line.
    listeners->post({{"QUVOFunctionID", "102"}});
    // The prompt needs the GUI thread, which is this one. A plain post would block it and the
    // signing could never get its PIN.
    whileGuiRuns([&] {
        return listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", cert}, {"parameterValue1", "t"}});
    });
    // The second PIN travels in the request itself, whereas the first was typed into the prompt;
    // neither may show up in the log.
    listeners->post({{"QUVOFunctionID", 280}, {"icx_guid", cert}, {"parameterValue1", "97531864"}}, true);
    // The reply leaves before the request's last log line is written.
    EXPECT_TRUE(testwait::waitUntil(
        [&] { return logText().find("]:setHttpAcceptedCallback end:280\n", before) != std::string::npos; }));

    const std::string log = logText().substr(before);
    const char* expected[] = {
        "]:setHttpAcceptedCallback json error:return\n", "]:setHttpAcceptedCallback no functionID:0\n",
        "]:setHttpAcceptedCallback start:0\n",           "]:setHttpAcceptedCallback end:0\n",
        "]:setHttpAcceptedCallback start:201\n",         "]:setHttpAcceptedCallback end:201\n",
        "]:setHttpAcceptedCallback start:280\n",         "]:setHttpAcceptedCallback end:280\n",
    };
    // Each search starts just past the previous match, so the lines must appear in this order,
    // though others may stand between them.
    size_t at = 0;
    for (const char* line : expected) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
        at = found + 1;
    }
    EXPECT_NE(log.find(" [INFO]: ["), std::string::npos);
    EXPECT_EQ(log.find("60753924"), std::string::npos);
    EXPECT_EQ(log.find("97531864"), std::string::npos);
}

TEST_F(ServiceListeners, TheLinesOfARequestWaitingForThePromptAreInTheFileMeanwhile) {
    const QString cert = newCertificate();
    const size_t before = logText().size();
    bool writtenWhileOpen = false;
    setPinPrompt([&](char* pin, void*) {
        // The prompt holds itself open until the start line can be read from the file. Lines held
        // back until the request ends would let the wait run out and leave the flag false. Events
        // are processed meanwhile because the prompt occupies the GUI thread.
        writtenWhileOpen = testwait::waitUntil(
            [&] { return logText().find("]:setHttpAcceptedCallback start:201\n", before) != std::string::npos; },
            std::chrono::seconds(30), [] { QCoreApplication::processEvents(); });
        std::strcpy(pin, "60753924");
    });
    whileGuiRuns([&] {
        return listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", cert}, {"parameterValue1", "t"}});
    });
    EXPECT_TRUE(writtenWhileOpen);
}

TEST_F(ServiceListeners, PinPromptRunsOnTheGuiThreadWhileTheRequestWaits) {
    std::atomic<bool> onGuiThread{false};
    void* context = nullptr;
    setPinPrompt([&](char* pin, void* ctx) {
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        context = ctx;
        std::strcpy(pin, "60753924");
    });
    const QString cert = newCertificate();
    const QJsonObject reply = whileGuiRuns([&] {
        return listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", cert}, {"parameterValue1", "t"}}, true);
    });
    EXPECT_EQ(reply, (QJsonObject{{"RetVal", "CertificateX_PKCS1String"}}));
    EXPECT_TRUE(onGuiThread);
    EXPECT_EQ(context, kContext);
    // Size queries are left out by callsOf, so entry 0 is the call that fetched the signature and
    // carried the PIN.
    EXPECT_EQ(fake().callsOf("CertificateX_PKCS1String").at(0).pinUsed, "60753924");
}

TEST_F(ServiceListeners, RequestsOnTheTwoPortsAreHandledOneAfterTheOther) {
    if (!servicetest::threadWaitsAreVisible()) GTEST_SKIP() << "no /proc view of what a thread waits for";
    const QString cert = newCertificate();
    std::thread other;
    std::atomic<bool> otherAnswered{false};
    // Starts as true so that a prompt that never runs cannot pass for a request that was held
    // back.
    bool answeredDuringPrompt = true;
    QJsonObject otherReply;
    listeners->forget(true);
    setPinPrompt([&](char* pin, void*) {
        // The signing request holds the service; a request on the other port arrives meanwhile.
        other = std::thread([&] {
            otherReply = listeners->post({{"QUVOFunctionID", 231}, {"icx_guid", cert}}, true);
            otherAnswered = true;
        });
        // Ends on either outcome: the other request is seen waiting, as it should be, or it has
        // been answered, which the check after the prompt reports.
        EXPECT_TRUE(testwait::waitUntil([&] { return otherAnswered || listeners->requestWaits(true); },
                                        testwait::kDeadline, [] { QCoreApplication::processEvents(); }));
        // Sampled while the signing is still open; an answer after the prompt returns is expected.
        answeredDuringPrompt = otherAnswered;
        std::strcpy(pin, "60753924");
    });
    const QJsonObject signing = whileGuiRuns([&] {
        return listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", cert}, {"parameterValue1", "t"}});
    });
    // otherReply is a plain object written by the other thread, so it may be read only after the
    // join.
    other.join();
    EXPECT_FALSE(answeredDuringPrompt);
    EXPECT_EQ(signing, (QJsonObject{{"RetVal", "CertificateX_PKCS1String"}}));
    EXPECT_EQ(otherReply, (QJsonObject{{"RetVal", "CertificateX_get_Subject"}}));
    // The fake records a signing only once it has its PIN, so a request that slipped in during the
    // prompt would come first here. Size queries are skipped because they are recorded before any
    // PIN is asked for and say nothing about the order.
    std::vector<std::string> order;
    for (const auto& c : fake().calls()) {
        if (!c.sizeQuery && (c.name == "CertificateX_PKCS1String" || c.name == "CertificateX_get_Subject"))
            order.push_back(c.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"CertificateX_PKCS1String", "CertificateX_get_Subject"}));
}

TEST_F(ServiceListeners, ClientLeavingMidRequestLeavesTheServiceWhole) {
    const QString cert = newCertificate();
    httptest::Client leaving;
    ASSERT_TRUE(leaving.connect(listeners->http->serverPort()));
    std::atomic<bool> prompted{false};
    setPinPrompt([&](char* pin, void*) {
        leaving.close();  // gone before its answer
        std::strcpy(pin, "60753924");
        prompted = true;
    });
    // Sends without reading an answer, which leaves this thread free to process events until the
    // prompt has run.
    ASSERT_TRUE(leaving.sendRequest(
        "POST", R"({"QUVOFunctionID":201,"icx_guid":")" + cert.toStdString() + R"(","parameterValue1":"t"})"));
    ASSERT_TRUE(testwait::waitUntil([&] { return prompted.load(); }, testwait::kDeadline,
                                    [] { QCoreApplication::processEvents(); }));

    // The PIN typed for a client that has gone is not used: the object keeps
    // none, and the next signing, on another connection, asks again.
    const int prompts = fake().pinPrompts();
    setPinPrompt([](char* pin, void*) { std::strcpy(pin, "60753924"); });
    EXPECT_EQ(whileGuiRuns([&] {
                  return listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", cert}, {"parameterValue1", "u"}});
              }),
              (QJsonObject{{"RetVal", "CertificateX_PKCS1String"}}));
    EXPECT_EQ(fake().pinPrompts(), prompts + 1);
    const auto signings = fake().callsOf("CertificateX_PKCS1String");
    ASSERT_EQ(signings.size(), 2u);
    // The handler did write a PIN, yet the library call for the departed client found an empty
    // buffer.
    EXPECT_EQ(signings[0].pinUsed, "");
    EXPECT_EQ(signings[1].pinUsed, "60753924");
}
