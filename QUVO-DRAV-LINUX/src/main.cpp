// Entry of the desktop program: single instance, window, PIN prompt, library
// binding, the local service's two listeners, event loop, orderly end.
#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "HttpServer.h"
#include "config.h"
#include "klog.h"
#include "loadMOTRU.h"
#include "localService.h"
#include "mainwindow.h"
#include "serviceMemory.h"
#include "setpindialog.h"
#include "util.h"

SetPinDialog* g_PinDlg = nullptr;

namespace {

constexpr quint16 kHttpPort = 36157;
constexpr quint16 kHttpsPort = 36158;
// TLS material of the HTTPS listener, made per installation (scripts/make-tls).
constexpr const char* kServerCertPath = "../cert/server.pem";
constexpr const char* kServerKeyPath = "../cert/server.key";
constexpr const char* kCaCertPath = "../cert/ca.pem";

QByteArray readFile(const char* path) {
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

// Buffers from this size on are mapped on their own and go back to the system
// when freed. Otherwise the allocator keeps the space of large requests and
// replies once its threshold has grown past them, and the program's memory
// stays as large as it ever was (measured: 60 to 100 MiB more after one
// 32 MiB request).
constexpr int kMappedFrom = 256 * 1024;

// The kit's bounds, each replaced where the configuration sets one.
JQHttpServer::Limits serviceLimits() {
    JQHttpServer::Limits limits;
    limits.replyBytesPerBodyByte = serviceMemory::kReplyPerBodyByte;
    const Config::ServiceLimits set = Config::getInstance()->serviceLimits();
    if (set.maxConnections > 0) limits.maxConnections = set.maxConnections;
    if (set.requestTimeoutMs > 0) limits.requestTimeoutMs = set.requestTimeoutMs;
    if (set.idleTimeoutMs > 0) limits.idleTimeoutMs = set.idleTimeoutMs;
    return limits;
}

// SIGINT and SIGTERM end the program as the tray's exit does.
int g_signalPipe[2] = {-1, -1};
bool g_exitRequested = false;  // GUI thread only

void onSignal(int) {
    const char c = 1;
    ssize_t n = ::write(g_signalPipe[1], &c, 1);
    (void)n;
}

std::unique_ptr<QSocketNotifier> watchExitSignals(MainWindow* window) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, window, [window]() {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        g_exitRequested = true;
        QMetaObject::invokeMethod(window, "m_sHandleExitAction", Qt::QueuedConnection);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return notifier;
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    if (!util::checkOnly()) {
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::NoIcon, QString(), "Please don't run twice!");
        box.exec();
        return 0;
    }

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    MainWindow window(nullptr);
    window.show();

    g_PinDlg = new SetPinDialog(&window);
    QObject::connect(g_PinDlg, &SetPinDialog::signalPinGot, &window, &MainWindow::slotPinGot);
    setPinPrompt(
        [](char* pin, void* context) {
            g_PinDlg->exec();
            static_cast<MainWindow*>(context)->pinDialogCB(pin);
        },
        [] { g_PinDlg->reject(); });
    const auto exitSignals = watchExitSignals(&window);

    if (!loadMOTRU::getInstance()) {
        QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromUtf8("MOTRU接口加载失败"));
        box.exec();
        // An exit asked for while the box was open ended only the box's loop.
        const int result = g_exitRequested ? 0 : app.exec();
        endGuiCalls();
        return result;
    }

    void* const pinContext = &window;
    const auto accepted = [pinContext](QPointer<JQHttpServer::Session> session) {
        onHttpAccepted(session, pinContext);
    };
    const QHostAddress loopback(QHostAddress::LocalHost);
    const JQHttpServer::Limits limits = serviceLimits();
    g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "local service limits (connections request_ms idle_ms)",
              std::to_string(limits.maxConnections) + " " + std::to_string(limits.requestTimeoutMs) + " " +
                  std::to_string(limits.idleTimeoutMs));
    using namespace serviceMemory;
    g_mklog.W(__FILE__, __LINE__, KLog::kInfo,
              "local service memory (ceiling requests_replies handles work largest_text_request, bytes)",
              std::to_string(kCeiling) + " " + std::to_string(kRequestsAndReplies) + " " + std::to_string(kHandles) +
                  " " + std::to_string(kWork) + " " + std::to_string(kLargestTextRequest));
    // Both listeners draw on one budget.
    const auto budget = std::make_shared<JQHttpServer::MemoryBudget>(kRequestsAndReplies, kConnectionAllowance);

    JQHttpServer::TcpServerManage http(1);
    http.setLimits(limits);
    http.setMemoryBudget(budget);
    http.setHttpAcceptedCallback(accepted);
    qDebug() << "listen:" << http.listen(loopback, kHttpPort);

    JQHttpServer::SslServerManage https(1);
    https.setLimits(limits);
    https.setMemoryBudget(budget);
    https.setHttpAcceptedCallback(accepted);
    const QByteArray cert = readFile(kServerCertPath);
    const QByteArray key = readFile(kServerKeyPath);
    const QByteArray ca = readFile(kCaCertPath);
    qWarning() << "listen:" << https.listen(loopback, kHttpsPort, cert, key, ca);

    const int result = app.exec();
    // A prompt or file chooser still waited for by a handling thread now answers empty at once.
    endGuiCalls();
    return result;
}
