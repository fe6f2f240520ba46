// The service's calls into the GUI thread: the PIN callback, the file
// chooser of function 204 with the chosen file's content, Qt's own file
// dialog and its withdrawal when the client leaves, and the end of GUI calls
// once the event loop is over (the last test here: GUI calls stay ended for
// the rest of the process).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "FakeMotru.h"
#include "MOTRUCodes.h"
#include "ServiceFixture.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;
using fakemotru::Fake;
using servicetest::Listeners;
using servicetest::whileGuiRuns;

namespace {

int g_window;
void* const kContext = &g_window;

Fake& fake() { return Fake::instance(); }

class GuiCalls : public ::testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        setMotruTable(fake().table());
        listeners = std::make_unique<Listeners>(kContext);
        ASSERT_TRUE(listeners->ok());
        const QString c = listeners->post({{"QUVOFunctionID", 100}})["RetVal"].toString();
        cert =
            listeners->post({{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}})["RetVal"].toString();
        listeners->post({{"QUVOFunctionID", 280}, {"icx_guid", cert}, {"parameterValue1", "60753924"}});
        char tmpl[] = "/tmp/quvo-service-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        listeners.reset();
        setPinPrompt(nullptr);
        setFileChooser(nullptr);
        setMotruTable(nullptr);
        fs::remove_all(dir);
    }
    // Function 204 with this parameterValue1; the argument the library got.
    std::string sign204(const QJsonValue& p1) {
        fake().reset();
        whileGuiRuns([&] {
            return listeners->post({{"QUVOFunctionID", 204}, {"icx_guid", cert}, {"parameterValue1", p1}});
        });
        const auto calls = fake().callsOf("CertificateX_PKCS1File");
        return calls.size() == 1 ? calls[0].args.at(0) : "<not called>";
    }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::unique_ptr<Listeners> listeners;
    QString cert;
    std::string dir;
};

}  // namespace

TEST_F(GuiCalls, PinCallbackOnTheGuiThreadRunsThePromptDirectly) {
    char pin[MOTRU_PIN_BUFFER_SIZE];
    std::memset(pin, 'x', sizeof pin);
    pinCallback(pin, kContext);  // no prompt installed
    EXPECT_STREQ(pin, "");

    void* seen = nullptr;
    setPinPrompt([&](char* p, void* context) {
        seen = context;
        std::strcpy(p, "60753924");
    });
    pinCallback(pin, kContext);
    EXPECT_STREQ(pin, "60753924");
    EXPECT_EQ(seen, kContext);
}

TEST_F(GuiCalls, ChooserOpensOnlyForAnEmptyPathAndItsFileIsSignedAsBase64) {
    const std::string content("\x00\x01binary\xff content", 17);
    const std::string file = write("data.bin", content);
    fs::create_symlink(file, dir + "/link");
    ::mkfifo((dir + "/fifo").c_str(), 0600);
    const std::string big = dir + "/big";
    const std::string limit = dir + "/limit";
    fs::resize_file(write("big", ""), 32 * 1024 * 1024 + 1);
    fs::resize_file(write("limit", ""), 32 * 1024 * 1024);

    std::string chosen;
    int opened = 0;
    std::atomic<bool> onGuiThread{false};
    setFileChooser([&] {
        ++opened;
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return QString::fromStdString(chosen);
    });
    const std::string base64 = QByteArray::fromStdString(content).toBase64().toStdString();
    const struct {
        const char* name;
        std::string chosen;
        std::string expected;
    } cases[] = {
        {"regular file", file, base64},
        {"link to it", dir + "/link", base64},
        {"cancelled", "", ""},
        {"directory", dir, ""},
        {"FIFO without a writer", dir + "/fifo", ""},
        {"device", "/dev/zero", ""},
        {"over 32 MiB", big, ""},
        {"missing", dir + "/none", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        chosen = tc.chosen;
        opened = 0;
        EXPECT_EQ(sign204(""), tc.expected);
        EXPECT_EQ(opened, 1);
        EXPECT_TRUE(onGuiThread);
    }
    chosen = limit;
    EXPECT_EQ(sign204("").size(), static_cast<size_t>((32 * 1024 * 1024 + 2) / 3 * 4));

    // A number is no text: the chooser opens. A given text goes on unchanged.
    chosen = file;
    opened = 0;
    EXPECT_EQ(sign204(7), base64);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(sign204("ZGF0YQ=="), "ZGF0YQ==");
    EXPECT_EQ(sign204(QString::fromUtf8("中")), "\xe4\xb8\xad");
    EXPECT_EQ(opened, 1);
}

TEST_F(GuiCalls, DefaultChooserIsQtsOwnDialogWithoutParent) {
    QString title, directory;
    bool ownDialog = false, parentless = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        ownDialog = dialog->testOption(QFileDialog::DontUseNativeDialog);
        parentless = dialog->parentWidget() == nullptr;
        dialog->reject();
    });
    poll.start();
    EXPECT_EQ(sign204(""), "");
    EXPECT_EQ(title, QString::fromUtf8("请选择待签名的文件"));
    EXPECT_EQ(directory, QDir::current().absolutePath());
    EXPECT_TRUE(ownDialog);
    EXPECT_TRUE(parentless);
}

TEST_F(GuiCalls, QtsChooserIsWithdrawnWhenItsClientLeaves) {
    std::atomic<bool> dialogOpen{false};
    bool timedOut = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout,
                     [&] { dialogOpen = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; });
    poll.start();
    QTimer deadline;  // nothing hangs when the chooser is not withdrawn
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            timedOut = true;
            dialog->reject();
        }
    });
    deadline.start(60000);
    fake().reset();
    whileGuiRuns([&] {
        httptest::Client leaving;
        EXPECT_TRUE(leaving.connect(listeners->http->serverPort()));
        EXPECT_TRUE(leaving.sendRequest(
            "POST", R"({"QUVOFunctionID":204,"icx_guid":")" + cert.toStdString() + R"(","parameterValue1":""})"));
        EXPECT_TRUE(testwait::waitUntil([&] { return dialogOpen.load(); }));
        leaving.close();
        return 0;
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The chooser went as a Cancel: the library had no file to sign.
    EXPECT_TRUE(testwait::waitUntil([] { return !fake().callsOf("CertificateX_PKCS1File").empty(); }));
    const auto calls = fake().callsOf("CertificateX_PKCS1File");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(0), "");
}

// Keep last: ending GUI calls lasts for the life of the application object.
TEST_F(GuiCalls, OnceGuiCallsEndWaitingAndLaterRequestsGetEmptyResultsAtOnce) {
    int prompts = 0, choosers = 0;
    setPinPrompt([&](char* pin, void*) {
        ++prompts;
        std::strcpy(pin, "60753924");
    });
    setFileChooser([&] {
        ++choosers;
        return QString("/etc/hostname");
    });
    const QString c = listeners->post({{"QUVOFunctionID", 100}})["RetVal"].toString();
    const QString fresh =
        listeners->post({{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}})["RetVal"].toString();

    // A signing request waits for the prompt while this thread serves no events.
    QJsonObject reply;
    std::thread client([&] {
        reply = listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", fresh}, {"parameterValue1", "t"}});
    });
    EXPECT_TRUE(testwait::waitUntil([] { return fake().pinPrompts() > 0; }));
    endGuiCalls();  // also ends the client's wait when the prompt never came
    ASSERT_EQ(fake().pinPrompts(), 1);
    client.join();
    EXPECT_EQ(reply, (QJsonObject{{"RetVal", ""}}));  // the library got the empty PIN

    // Later GUI calls return at once, on the handling thread and on this one.
    listeners->post({{"QUVOFunctionID", 204}, {"icx_guid", cert}, {"parameterValue1", ""}});
    EXPECT_EQ(fake().callsOf("CertificateX_PKCS1File").back().args.at(0), "");
    char pin[MOTRU_PIN_BUFFER_SIZE] = "stale";
    pinCallback(pin, kContext);
    EXPECT_STREQ(pin, "");

    QCoreApplication::processEvents();  // the abandoned call never runs
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(choosers, 0);
}
