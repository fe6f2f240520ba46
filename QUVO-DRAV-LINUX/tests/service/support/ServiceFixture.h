// The service on real listeners for tests: HTTP and HTTPS on 127.0.0.1 port
// 0, both calling onHttpAccepted; and a way to run a client on another
// thread while the test's main thread serves GUI calls.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <atomic>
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

struct Listeners {
    explicit Listeners(void* pinContext) {
        auto callback = [pinContext](QPointer<JQHttpServer::Session> s) { onHttpAccepted(s, pinContext); };
        http = std::make_unique<JQHttpServer::TcpServerManage>(1);
        https = std::make_unique<JQHttpServer::SslServerManage>(1);
        http->setHttpAcceptedCallback(callback);
        https->setHttpAcceptedCallback(callback);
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
    QJsonObject postBytes(const std::string& body, bool overTls = false) const {
        const httptest::Response r =
            httptest::postOnce(overTls ? https->serverPort() : http->serverPort(), body, overTls ? &tls : nullptr);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }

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
