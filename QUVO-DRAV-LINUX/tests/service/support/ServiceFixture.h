// The service on real listeners for tests: HTTP and HTTPS on 127.0.0.1 port
// 0, both calling onHttpAccepted; and a way to run a client on another
// thread while the test's main thread serves GUI calls.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "HttpTestClient.h"
#include "JsonPrint.h"
#include "TlsMaterial.h"
#include "localService.h"

namespace servicetest {

inline const httptest::TlsMaterial& tlsMaterial() {
    static const httptest::TlsMaterial m = httptest::TlsMaterial::make();
    return m;
}

// Whether the thread (of this process) is blocked on a lock: in a futex wait,
// as /proc tells. False while it runs or waits for anything else.
inline bool waitsOnLock(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    return f >> call && call == SYS_futex;
}

// Whether this system shows what a thread waits for: a thread reading its own
// view sees the number of the call it is in.
inline bool threadWaitsAreVisible() {
    std::ifstream f("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/syscall");
    long call = -1;
    return f >> call && call >= 0;
}

struct Listeners {
    explicit Listeners(void* pinContext) {
        const auto callback = [this, pinContext](bool overTls) {
            return [this, pinContext, overTls](QPointer<JQHttpServer::Session> s) {
                handlingThread[overTls] = static_cast<long>(::syscall(SYS_gettid));
                onHttpAccepted(s, pinContext);
            };
        };
        http = std::make_unique<JQHttpServer::TcpServerManage>(1);
        https = std::make_unique<JQHttpServer::SslServerManage>(1);
        http->setHttpAcceptedCallback(callback(false));
        https->setHttpAcceptedCallback(callback(true));
        const auto& m = tlsMaterial();
        okHttp = http->listen(QHostAddress::LocalHost, 0);
        okHttps = https->listen(QHostAddress::LocalHost, 0, QByteArray::fromStdString(m.certPem),
                                QByteArray::fromStdString(m.keyPem), QByteArray::fromStdString(m.caPem));
        tls.caPem = m.caPem;
    }
    bool ok() const { return okHttp && okHttps; }

    // One request on a fresh connection, plain or TLS; the reply parsed.
    QJsonObject post(const QJsonObject& request, bool overTls = false) const {
        return postBytes(QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString(), overTls);
    }
    // A reply of tens of megabytes takes the thread-checker build on a busy machine more than a
    // minute: the deadline is the test's own time limit.
    QJsonObject postBytes(const std::string& body, bool overTls = false) const {
        constexpr int kDeadlineMs = 280 * 1000;
        httptest::Client client;
        httptest::Response r;
        if (client.connect(overTls ? https->serverPort() : http->serverPort(), overTls ? &tls : nullptr, kDeadlineMs))
            r = client.post(body, kDeadlineMs);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }

    // Whether a request handed to the dispatcher on that port waits on a lock
    // (the service's, held by a request on the other port); forget() first.
    bool requestWaits(bool overTls) const {
        const long tid = handlingThread[overTls];
        return tid != 0 && waitsOnLock(tid);
    }
    void forget(bool overTls) { handlingThread[overTls] = 0; }

    // The handling thread of the last request on each port, plain and TLS;
    // declared before the listeners, which end before it does.
    std::atomic<long> handlingThread[2] = {0, 0};
    std::unique_ptr<JQHttpServer::TcpServerManage> http;
    std::unique_ptr<JQHttpServer::SslServerManage> https;
    httptest::TlsOptions tls;
    bool okHttp = false, okHttps = false;
};

// Runs f on a thread of its own while this (the GUI) thread runs its event
// loop, and returns f's result.
template <typename F>
auto whileGuiRuns(F f) -> decltype(f()) {
    decltype(f()) result{};
    QEventLoop loop;
    std::thread worker([&] {
        result = f();
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    return result;
}

}  // namespace servicetest
