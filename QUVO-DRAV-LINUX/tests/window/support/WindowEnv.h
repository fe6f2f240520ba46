// What the window's tests share: a deployment tree with the real library and
// a virtual key, the program's settings naming a fake portal, and helpers to
// wait on the event loop and to answer modal boxes.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FakeHttpServer.h"
#include "TestTree.h"
#include "WaitUntil.h"

class QWidget;

namespace wintest {

// Lets the event loop run until done() holds; false once deadline has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = testwait::kDeadline);

// Runs act on the next modal widget that shows up, from the event loop.
void onNextModal(std::function<void(QWidget*)> act);

// The text as GBK bytes, the encoding of the portal's replies.
std::string gbk(const QString& text);

// The notice page the fake portal serves.
extern const char* const kNoticePage;

// Records the dialogs shown while it lives (class name; for message boxes
// also ":" title ":" text) and answers each message box with OK.
class DialogsShown : public QObject {
    Q_OBJECT
public:
    DialogsShown();
    ~DialogsShown() override;
    QStringList shown;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Captures the URLs the window hands to the desktop's browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder();
    ~UrlRecorder() override;
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url);
};

// A certificate of a container, issued again by the store's test CA.
struct CertSpec {
    int notAfterDays = 365;                                       // expiry: this many days from today, at noon
    std::vector<std::pair<std::string, std::string>> extensions;  // OID, UTF8String value
    std::string commonName;                                       // empty: keep the one the tool gave
    std::vector<std::string> units;                               // organizational units, before the common name
};

class WindowEnv {
public:
    struct Options {
        bool key = true;  // a virtual key (application QUVOAPPLICATION_RSA, PIN 60753924)
        // Its SM2 containers: name, and whether it holds an encryption certificate too.
        std::vector<std::pair<std::string, bool>> containers = {{"A", true}};
        bool library = true;  // the real library in <tmp>/lib
        QString enableDelayDays = "30";
    };
    WindowEnv();
    explicit WindowEnv(const Options& options);
    ~WindowEnv();
    WindowEnv(const WindowEnv&) = delete;
    WindowEnv& operator=(const WindowEnv&) = delete;

    static constexpr const char* kDevice = "VirtualKey01";
    static constexpr const char* kApp = "QUVOAPPLICATION_RSA";
    static constexpr const char* kPin = "60753924";

    // The virtual key: its store, the tool run on it, its containers.
    std::string store() const;
    std::string containerDir(const std::string& name) const;
    int softkey(const std::string& args, std::string* out = nullptr) const;
    // Adds an SM2 container; encryption false leaves it with the signature half only.
    void addContainer(const std::string& name, bool encryption = true) const;
    // Issues the container's signature or encryption certificate again.
    void reissue(const std::string& container, bool sign, const CertSpec& spec) const;
    // DER of a certificate as the key holds it.
    std::string certificateDer(const std::string& container, bool sign) const;
    int triesLeft() const;
    // The key's serial number.
    QString keySerial() const;

    // The portal's scripted answers; tests may replace any of them.
    void scriptPortal(int services, int apps);
    std::string portalUrl(const std::string& path) const { return portal.baseUrl() + path; }
    // Requests the portal received on path.
    std::vector<peers::RecordedRequest> requestsTo(const std::string& path) const;

    // The program's private directory, and the notice page the portal serves written into it.
    QString privateDir() const;
    void writeNotice() const;

    motru_test::TestTree tree;
    peers::FakeHttpServer portal;
};

}  // namespace wintest
