#include "WindowEnv.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMutexLocker>
#include <QPainter>
#include <QTextCodec>
#include <QTime>
#include <QTimer>
#include <QWidget>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "appContext.h"
#include "config.h"
#include "httpHeartBeat.h"
#include "OpensslPtr.h"
#include "testca.h"
#include "util.h"

namespace wintest {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    return testwait::waitUntil(done, deadline, [] {
        // Runs the program's own events while waiting, for up to 20 ms a round, so timers and
        // network replies can bring about the awaited state.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() alone does not carry out deleteLater() here, so the deferred deletions
        // are delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

void onNextModal(std::function<void(QWidget*)> act) {
    // On the heap, because it has to outlive this call: the dialog usually opens only after the
    // function has returned.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* w = QApplication::activeModalWidget();
        // Keeps polling until a modal widget is really visible. If none comes, the timer stays
        // active and acts on the next one, even one opened much later.
        if (!w || !w->isVisible()) return;
        // Stopped before act runs, since act may process events and the timer would otherwise fire
        // a second time. It is deleted later because this code runs from its own signal.
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

std::string gbk(const QString& text) { return QTextCodec::codecForName("GBK")->fromUnicode(text).toStdString(); }

// A filter on the application sees the events of all objects in the main thread, so dialogs need
// not be known in advance.
DialogsShown::DialogsShown() { qApp->installEventFilter(this); }

DialogsShown::~DialogsShown() { qApp->removeEventFilter(this); }

bool DialogsShown::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the event go on to its receiver; the filter only watches.
    if (event->type() != QEvent::Show) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    // Leaves out dialogs embedded in another widget.
    if (!dialog || !dialog->isWindow()) return false;
    QString entry = dialog->metaObject()->className();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        // A message box is recorded as class, title and text with colons between, other dialogs by
        // class name only.
        entry += ":" + box->windowTitle() + ":" + box->text();
        // Queued, because the box is only being shown and its exec() loop may not run yet. The
        // loop then delivers accept() and the box closes itself. Other dialogs stay open for the
        // test to answer.
        QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
    }
    shown << entry;
    return false;
}

UrlRecorder::UrlRecorder() {
    // Sends QDesktopServices::openUrl() for these schemes to open(), so a test can read the links
    // and no browser starts.
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
    QDesktopServices::setUrlHandler("file", this, "open");
}

UrlRecorder::~UrlRecorder() {
    // The handlers are registered process-wide and would otherwise keep pointing to a destroyed
    // object.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");
}

void UrlRecorder::open(const QUrl& url) { urls.append(url); }

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Quotes an argument for the command lines below, which a shell takes apart.
std::string shell(const std::string& s) { return motru_test::shellQuote(s); }

// An extension whose value is a UTF8String, as the identity codes are carried.
void addUtf8Extension(X509* cert, const std::string& oid, const std::string& value) {
    // The 1 accepts dotted numbers only, not names known to OpenSSL.
    motru::Asn1ObjectPtr obj(OBJ_txt2obj(oid.c_str(), 1));
    motru::Asn1Utf8StringPtr str(ASN1_UTF8STRING_new());
    if (!obj || !str || !ASN1_STRING_set(str.get(), value.data(), static_cast<int>(value.size())))
        throw std::runtime_error("extension value");
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the output. The extension's octet string
    // holds this DER, not the bare text: "91110000MA01" has 12 bytes and becomes 14, with tag and
    // length in front.
    const int len = i2d_ASN1_UTF8STRING(str.get(), &der);
    motru::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    const bool ok = len > 0 && octets && ASN1_OCTET_STRING_set(octets.get(), der, len);
    // Freed before the check, so the failing path releases it as well; the octet string has its
    // own copy.
    OPENSSL_free(der);
    if (!ok) throw std::runtime_error("extension octets");
    motru::X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, octets.get()));
    // X509_add_ext() stores a copy, so ext still owns its object. The -1 appends at the end. The
    // certificate must be signed after this, as the signature covers the extensions.
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) throw std::runtime_error("extension");
}

}  // namespace

// Two http links and one file link. The portal serves this page and writeNotice() stores it, so
// both ways lead to the same content.
const char* const kNoticePage =
    "<html><head><meta charset='utf-8'></head><body style='font-family:sans-serif;font-size:13px'>"
    "<p><a href='http://127.0.0.1/n1'>关于证书延期服务的通知</a></p>"
    "<p><a href='http://127.0.0.1/n2'>系统维护公告</a></p>"
    "<p><a href='file:///etc/passwd'>新版客户端发布</a></p></body></html>";

namespace {

QByteArray picture(const QColor& color) {
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(4, 4, 40, 40), 9, 9);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(24, 24), 9, 9);
    // The painter has to finish before the image is saved.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace

WindowEnv::WindowEnv() : WindowEnv(Options()) {}

WindowEnv::WindowEnv(const Options& options) {
    // Comes first because port() and baseUrl() are used from here on.
    if (!portal.start()) throw std::runtime_error("fake portal");
    scriptPortal(7, 4);

    // The program's settings and private directory.
    const std::string ini = tree.path("QUVO-DRAV.ini");
    // ProjectID 42 returns in the notice path that scriptPortal() answers, so the two must be
    // changed together.
    writeFile(ini, "[QUVO-DRAV]\nProjectID=42\nEnableDelayDays=" + options.enableDelayDays.toStdString() +
                       "\n[SERVER]\nINTERFACEIP=127.0.0.1\nINTERFACEPORT=" + std::to_string(portal.port()) +
                       "\nDELAYIP=\nDELAYPORT=\n");
    // The path is set before the release, so settings read for an earlier environment do not stay
    // in use.
    Config::setConfigPath(QString::fromStdString(ini));
    Config::Release();
    util::setTmpDir(privateDir());

    // A fresh portal state for every window.
    g_HttpHeartBeatLoop = 1;
    g_AppContext.m_bOnline = false;
    g_AppContext.m_nNetState = 0;
    {
        // Each list is emptied under its own mutex, and the braces release one before the next is
        // taken, so no two are held at once.
        QMutexLocker lock(&mutexServiceList);
        g_AppContext.m_listService.clear();
    }
    {
        QMutexLocker lock(&mutexChannelList);
        g_AppContext.m_listChannel.clear();
    }
    {
        QMutexLocker lock(&mutexRecommendList);
        g_AppContext.m_listRecommendApp.clear();
    }

    if (options.library) {
        const std::string lib = motru_test::stageLib("libMOTRU.so");
        if (motru_test::run("cp " + shell(lib) + " " + shell(tree.path("lib/libMOTRU.so"))) != 0)
            throw std::runtime_error("cannot install " + lib);
    }
    if (options.key) {
        std::string out;
        // Error output is joined to the normal output, so the exception can tell why the tool
        // failed.
        if (motru_test::run(shell(motru_test::stageBin("softkey")) + " demo " + shell(tree.root()) + " --alg , 2>&1",
                            &out) != 0)
            throw std::runtime_error("softkey demo: " + out);
        // Added after the demo command, which creates the device and application they belong to.
        for (const auto& c : options.containers) addContainer(c.first, c.second);
    }
}

WindowEnv::~WindowEnv() {
    portal.stop();
    Config::Release();
}

std::string WindowEnv::store() const { return tree.path("drivers/libsoftkey.so.d"); }

std::string WindowEnv::containerDir(const std::string& name) const {
    return store() + "/devices/" + kDevice + "/apps/" + kApp + "/containers/" + name;
}

// Returns the tool's exit status, 0 for success. args goes into the command line as it is, so
// callers quote values that need it.
int WindowEnv::softkey(const std::string& args, std::string* out) const {
    return motru_test::run(shell(motru_test::stageBin("softkey")) + " --store " + shell(store()) + " " + args + " 2>&1",
                           out);
}

void WindowEnv::addContainer(const std::string& name, bool encryption) const {
    std::string out;
    if (softkey(std::string("con add ") + kDevice + " " + kApp + " --alg sm2 --issue --name " + shell(name) + " --cn " +
                    shell("Test User " + name),
                &out) != 0)
        throw std::runtime_error("softkey con add: " + out);
    if (!encryption) {
        // The tool is asked for a full container; for a signing-only one the encryption
        // certificate and its key are removed afterwards.
        std::remove((containerDir(name) + "/enc.der").c_str());
        std::remove((containerDir(name) + "/enc.key.pem").c_str());
    }
}

void WindowEnv::reissue(const std::string& container, bool sign, const CertSpec& spec) const {
    // Signs with the authority in the key's own store, so the new certificate has the same issuer
    // as the ones it replaces.
    testca::Ca ca = testca::Ca::load(store() + "/ca/sm2/cert.pem", store() + "/ca/sm2/key.pem");
    // The container's existing key is kept and only the certificate changes, so the two still
    // match.
    const std::string keyPath = containerDir(container) + (sign ? "/sign.key.pem" : "/enc.key.pem");
    FILE* f = std::fopen(keyPath.c_str(), "r");
    if (!f) throw std::runtime_error("no key " + keyPath);
    motru::PKeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    // Closed before the key is checked, so the exception does not leave the file open.
    std::fclose(f);
    if (!key) throw std::runtime_error("unreadable key " + keyPath);

    testca::IssueRequest req;
    req.subject = {{"C", "CN"}, {"O", "MOTRU Test"}};
    for (const std::string& unit : spec.units) req.subject.emplace_back("OU", unit);
    req.subject.emplace_back("CN", spec.commonName.empty() ? "Test User " + container : spec.commonName);
    req.keyUsage = sign ? (testca::kDigitalSignature | testca::kNonRepudiation)
                        : (testca::kKeyEncipherment | testca::kDataEncipherment);
    // Noon of the target day, so the date does not depend on the hour of the run. With 12 days, a
    // run at 09:00 asks for 12 days and 3 hours, or 1047600 seconds without a clock change; one at
    // 18:00 asks for less but reaches the same date.
    const QDateTime expiry(QDate::currentDate().addDays(spec.notAfterDays), QTime(12, 0));
    req.notAfterOffset = QDateTime::currentDateTime().secsTo(expiry);
    testca::Cert cert = ca.issue(key.get(), req);
    if (!cert) throw std::runtime_error("issue");
    for (const auto& ext : spec.extensions) addUtf8Extension(cert.get(), ext.first, ext.second);
    // The certificate from issue() is already signed, but the added extensions changed its
    // content, so it is signed again before it is written.
    if (!testca::signCertificate(cert.get(), ca.key())) throw std::runtime_error("sign");
    const std::vector<uint8_t> der = testca::toDer(cert.get());
    writeFile(containerDir(container) + (sign ? "/sign.der" : "/enc.der"), std::string(der.begin(), der.end()));
}

std::string WindowEnv::certificateDer(const std::string& container, bool sign) const {
    return readFile(containerDir(container) + (sign ? "/sign.der" : "/enc.der"));
}

int WindowEnv::triesLeft() const {
    // Read from the file at each call, so it is current after each operation. A missing file gives
    // an empty text, on which stoi throws.
    return std::stoi(readFile(store() + "/devices/" + kDevice + "/apps/" + kApp + "/tries_left"));
}

QString WindowEnv::keySerial() const {
    // Trimmed, so a line end in the file does not become part of the serial.
    return QString::fromStdString(readFile(store() + "/devices/" + kDevice + "/serial")).trimmed();
}

void WindowEnv::writeNotice() const {
    // Opening a file for writing does not create its directory.
    QDir().mkpath(privateDir());
    QFile file(privateDir() + "/notice.html");
    if (!file.open(QIODevice::WriteOnly) || file.write(kNoticePage) < 0) throw std::runtime_error("notice.html");
}

QString WindowEnv::privateDir() const { return QString::fromStdString(tree.path("private")); }

std::vector<peers::RecordedRequest> WindowEnv::requestsTo(const std::string& path) const {
    std::vector<peers::RecordedRequest> out;
    // Matches the whole path exactly and keeps the order in which the portal recorded the
    // requests.
    for (const auto& r : portal.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void WindowEnv::scriptPortal(int services, int apps) {
    const std::string base = portal.baseUrl();
    auto text = [](const std::string& body) { return peers::ScriptedReply{200, body, {}, 0}; };
    // The answer for paths not scripted below.
    portal.setDefaultReply(text("resultCode=0"));
    portal.setReply("/", text(""));
    portal.setReply("/quvoPLV/uniclientAuth",
                    peers::ScriptedReply{200, "resultCode=0", {{"Set-Cookie", "JSESSIONID=S1; Path=/"}}, 0});
    portal.setReply("/quvoPLV/getEventMsg", text("resultCode=0&eventType=0"));

    auto serviceList = [base](const char* kind, int count) {
        QString xml = "<SERVICELIST>";
        for (int i = 0; i < count; ++i) {
            xml += QString(
                       "<SERVICE><SERVICECODE>%1%2</SERVICECODE><SERVICENAME>%3%2</SERVICENAME>"
                       "<SERVICEURL>%4/%1/%2</SERVICEURL><SERVICEPICURL>%4/pic/%1%2.png</SERVICEPICURL>"
                       "</SERVICE>")
                       .arg(QString(kind), QString::number(i),
                            QString::fromUtf8(std::string(kind) == "svc" ? "业务" : "应用"),
                            QString::fromStdString(base));  // one pass: "%3%2" must not become "%30"
        }
        return "resultCode=0&serviceList=" + xml + "</SERVICELIST>";
    };
    // Converted once and captured by value below, because the handler runs long after this
    // function has returned.
    const std::string servicesBody = gbk(serviceList("svc", services));
    const std::string appsBody = gbk(serviceList("app", apps));
    portal.setHandler("/quvoPLV/getServiceList", [servicesBody, appsBody](const peers::RecordedRequest& r) {
        // Both lists share one address, and the request body decides. Channel 3000 is the business
        // channel of the list below; other requests get the applications.
        const bool business = r.body.find("channelID=3000") != std::string::npos;
        return peers::ScriptedReply{200, business ? servicesBody : appsBody, {}, 0};
    });
    // The first address has a space on either side and the second has none, so the program meets
    // both forms.
    const QString channels = QString(
                                 "resultCode=0&channelList=<CHANNELLIST>"
                                 "<CHANNEL><CHANNELID>5000</CHANNELID><CHANNELNAME>用户服务</CHANNELNAME>"
                                 "<CHANNELSEQ>1</CHANNELSEQ><CHANNELURL> %1/user.html </CHANNELURL>"
                                 "<DISPLAY>1</DISPLAY></CHANNEL>"
                                 "<CHANNEL><CHANNELID>3000</CHANNELID><CHANNELNAME>业务服务</CHANNELNAME>"
                                 "<CHANNELSEQ>2</CHANNELSEQ><CHANNELURL>%1/other.html</CHANNELURL>"
                                 "<DISPLAY>1</DISPLAY></CHANNEL></CHANNELLIST>")
                                 .arg(QString::fromStdString(base));
    portal.setReply("/quvoPLV/getChannelList", text(gbk(channels)));
    portal.setReply("/user.html",
                    peers::ScriptedReply{200,
                                         "<html><body style='font-family:sans-serif'><h3>User service</h3>"
                                         "<p><a href='" +
                                             base + "/help'>Help</a></p></body></html>",
                                         {{"Content-Type", "text/html"}},
                                         0});
    portal.setReply("/quvoPLVData/client/notice/42/notice.html",
                    peers::ScriptedReply{200, kNoticePage, {{"Content-Type", "text/html"}}, 0});
    const std::string png = picture(QColor(0x2e, 0x8b, 0x62)).toStdString();
    // Runs to the larger count, so both kinds have all their pictures. With 7 and 4 it goes to 7
    // and the last three application pictures are simply not asked for.
    for (int i = 0; i < std::max(services, apps); ++i) {
        for (const char* kind : {"svc", "app"})
            portal.setReply("/pic/" + std::string(kind) + std::to_string(i) + ".png",
                            peers::ScriptedReply{200, png, {{"Content-Type", "image/png"}}, 0});
    }
}

}  // namespace wintest
