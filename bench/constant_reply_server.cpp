// The server kit answering every request with one constant JSON reply, over
// HTTP and HTTPS, with one handling thread per listener as the program has:
// the kit's own ceiling, a reference of bench/http_vs_nginx and
// bench/memory_load. The reply's bytes are ready, as the service's are once
// it has written them: each request costs the kit alone.
//
//   constant_reply_server REPLY_FILE HTTP_PORT HTTPS_PORT CERT_PEM KEY_PEM CA_PEM
//
// Listens on 127.0.0.1 (port 0: any free port), prints "ready HTTP HTTPS"
// with the ports once both listen, and runs until it is ended by a signal.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>

#include "HttpServer.h"

namespace {

QByteArray readFile(const char* path) {
    QFile f(QString::fromLocal8Bit(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int fail(const char* what) {
    std::fprintf(stderr, "constant_reply_server: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 7) return fail("usage: REPLY_FILE HTTP_PORT HTTPS_PORT CERT_PEM KEY_PEM CA_PEM");
    const QByteArray reply = readFile(argv[1]);
    if (!QJsonDocument::fromJson(reply).isObject()) return fail("the reply file holds no JSON object");
    const auto answer = [reply](QPointer<JQHttpServer::Session> s) {
        if (s) s->replyBytes(reply, "application/json;charset=UTF-8");
    };
    const QHostAddress loopback(QHostAddress::LocalHost);

    JQHttpServer::TcpServerManage http(1);
    http.setHttpAcceptedCallback(answer);
    if (!http.listen(loopback, static_cast<quint16>(QByteArray(argv[2]).toUShort()))) return fail("HTTP listen");
    JQHttpServer::SslServerManage https(1);
    https.setHttpAcceptedCallback(answer);
    if (!https.listen(loopback, static_cast<quint16>(QByteArray(argv[3]).toUShort()), readFile(argv[4]),
                      readFile(argv[5]), readFile(argv[6])))
        return fail("HTTPS listen");

    std::printf("ready %u %u\n", http.serverPort(), https.serverPort());
    std::fflush(stdout);
    return app.exec();
}
