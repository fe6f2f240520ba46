// The server kit over real sockets: replies, keep-alive, the bounds of a
// request and of a listener, and TLS.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator, which takes malloc's place (its header comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "HttpTestClient.h"
#include "TlsMaterial.h"
#include "WaitUntil.h"

using namespace JQHttpServer;
using httptest::Client;
using httptest::Response;

namespace {

std::atomic<int> g_calls{0};

// Answers with what it was given (a large body by its size alone).
void echo(QPointer<Session> session) {
    ++g_calls;
    const QByteArray body = session->requestBody();
    QJsonObject reply{{"method", session->requestMethod()}, {"url", session->requestUrl()}, {"size", body.size()}};
    if (body.size() < 4096) reply["body"] = QString::fromUtf8(body);
    session->replyJsonObject(reply);
}

QJsonObject json(const Response& r) { return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object(); }

const httptest::TlsMaterial& material() {
    static const httptest::TlsMaterial m = httptest::TlsMaterial::make();
    return m;
}

std::unique_ptr<TcpServerManage> plainListener(const Limits& limits = Limits()) {
    auto server = std::make_unique<TcpServerManage>(1);
    server->setLimits(limits);
    server->setHttpAcceptedCallback(echo);
    if (!server->listen(QHostAddress::LocalHost, 0)) return nullptr;
    return server;
}

std::unique_ptr<SslServerManage> tlsListener(const Limits& limits = Limits()) {
    auto server = std::make_unique<SslServerManage>(1);
    server->setLimits(limits);
    server->setHttpAcceptedCallback(echo);
    const auto& m = material();
    if (!server->listen(QHostAddress::LocalHost, 0, QByteArray::fromStdString(m.certPem),
                        QByteArray::fromStdString(m.keyPem), QByteArray::fromStdString(m.caPem)))
        return nullptr;
    return server;
}

// Bytes that show any loss or shift: a reply body of the given size.
std::string patterned(char tag, size_t size) {
    std::string bytes(size, ' ');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 31 + static_cast<size_t>(tag)) % 94);
    return bytes;
}

// The listener still answers a fresh client.
void expectServes(uint16_t port, const httptest::TlsOptions* tls = nullptr) {
    Response r = httptest::postOnce(port, "still there", tls);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["body"].toString(), "still there");
}

// The reply to raw bytes sent on a fresh connection of c; not ok when
// connecting, sending or reading failed.
Response sendAlone(httptest::Client& c, uint16_t port, const std::string& bytes) {
    if (!c.connect(port) || !c.sendRaw(bytes)) return Response{};
    return c.readResponse();
}

// Short time limits for the tests of the timers.
Limits quickLimits() {
    Limits l;
    l.requestTimeoutMs = 1000;
    l.idleTimeoutMs = 1000;
    return l;
}

// A bare socket, for exchanges the test client would smooth over.
class Bare {
public:
    explicit Bare(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Bare() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& t) { return ::send(m_fd, t.data(), t.size(), MSG_NOSIGNAL) == ssize_t(t.size()); }
    void shutdownSending() { ::shutdown(m_fd, SHUT_WR); }
    // What arrives until end is among it, the server closes (closed is set)
    // or timeoutMs pass.
    std::string read(const std::string& end, int timeoutMs, bool* closed = nullptr) {
        std::string in;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[4096];
        while (end.empty() || in.find(end) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        return in;
    }

private:
    int m_fd;
};

// Bytes of this process's heap in use.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Answers with a short text from one buffer kept for the thread's replies,
// as the service does: a reply that has to wait keeps that buffer, and the
// next reply makes a new one.
void replyFromKeptBuffer(QPointer<Session> s, const QByteArray& text) {
    static thread_local QByteArray kept;
    if (!kept.isDetached() || kept.capacity() == 0) {
        kept = QByteArray();
        kept.reserve(4096);
    }
    kept.resize(0);
    kept.append(text);
    s->replyBytes(kept, "text/plain");
}

// The most the kernel keeps queued on a connection's sending side.
long kernelSendBufferMax() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    long min = 0, def = 0, max = 0;
    f >> min >> def >> max;
    return max > 0 ? max : 4 * 1024 * 1024;
}

}  // namespace

TEST(HttpServerKit, HandsOverTheFourMethodsAndAnswersWithJsonAndCors) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    for (const char* method : {"POST", "GET", "PUT", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const std::string body = std::string(method) == "GET" ? "" : "{\"a\":\"\xe4\xb8\xad\"}";
        Response r = c.request(method, body);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json;charset=UTF-8");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.body.find('\n'), std::string::npos) << "compact JSON";
        EXPECT_EQ(json(r)["method"].toString().toStdString(), method);
        EXPECT_EQ(json(r)["body"].toString().toUtf8().toStdString(), body);
    }
    // Other methods never reach the callback; the connection stays usable.
    const int before = g_calls;
    for (const char* method : {"DELETE", "HEAD", "PATCH"}) {
        Response r = c.request(method, "");
        ASSERT_TRUE(r.ok) << method;
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    EXPECT_EQ(g_calls, before);
    EXPECT_EQ(c.post("again").status, 200);
}

TEST(HttpServerKit, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    std::string all;
    for (int i = 0; i < 5; ++i) {
        const std::string body = "n" + std::to_string(i);
        all += "POST /p" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    ASSERT_TRUE(c.sendRaw(all));
    for (int i = 0; i < 5; ++i) {
        Response r = c.readResponse();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(json(r)["body"].toString().toStdString(), "n" + std::to_string(i));
        EXPECT_EQ(json(r)["url"].toString().toStdString(), "/p" + std::to_string(i));
        EXPECT_EQ(r.header("connection"), "keep-alive");
    }
}

TEST(HttpServerKit, AClientAskingToContinueGetsContinueBeforeItSendsTheBody) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    // A bare socket: the test client passes over interim replies.
    Bare c(server->serverPort());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.read("\r\n\r\n", 60000), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("body"));
    const std::string reply = c.read("}", 60000);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"body\":\"body\""), std::string::npos) << reply;
}

TEST(HttpServerKit, LargeRepliesArriveWholeAndInOrder) {
    const auto large = [](QPointer<Session> s) {
        const QByteArray body = s->requestBody();
        s->replyBytes(QByteArray(20 * 1024 * 1024, body.isEmpty() ? '-' : body[0]), "text/plain");
    };
    auto plain = plainListener();
    auto tls = tlsListener();
    ASSERT_TRUE(plain && tls);
    plain->setHttpAcceptedCallback(large);
    tls->setHttpAcceptedCallback(large);
    const httptest::TlsOptions tlsOptions{material().caPem};
    for (bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "TLS" : "plain");
        Client c;
        ASSERT_TRUE(c.connect(overTls ? tls->serverPort() : plain->serverPort(), overTls ? &tlsOptions : nullptr));
        ASSERT_TRUE(c.sendRequest("POST", "a"));
        ASSERT_TRUE(c.sendRequest("POST", "b"));
        ASSERT_TRUE(c.sendRequest("POST", "c", "Connection: close\r\n"));
        for (char expected : {'a', 'b', 'c'}) {
            Response r = c.readResponse();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.body.size(), 20u * 1024 * 1024);
            EXPECT_EQ(r.body.find_first_not_of(expected), std::string::npos);
        }
        // The last one asked to close: that comes once all of it is sent.
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST(HttpServerKit, ConnectionEndsWhenTheClientAsksForIt) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"HTTP/1.1 close", "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
        {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nx"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        Response r = sendAlone(c, server->serverPort(), tc.request);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
    // A client that sends its requests and shuts its sending side gets
    // every answer before the connection ends.
    Bare c(server->serverPort());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nn1POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nn2"));
    c.shutdownSending();
    bool closed = false;
    const std::string replies = c.read("", 60000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(replies.find("\"body\":\"n1\""), std::string::npos) << replies;
    EXPECT_NE(replies.find("\"body\":\"n2\""), std::string::npos) << replies;
}

TEST(HttpServerKit, BadRequestsGetTheirErrorAndTheListenerServesOn) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    const std::string longValue(70 * 1024, 'v');
    std::string manyHeaders;
    for (int i = 0; i < 20000; ++i) manyHeaders += "a:\r\n";
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"head over 64 KiB", "POST / HTTP/1.1\r\nX-Big: " + longValue + "\r\n\r\n", 431},
        {"many small headers", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        {"long URL", "GET /" + longValue + " HTTP/1.1\r\n\r\n", 431},
        {"declared body over 32 MiB", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", 413},
        {"garbage", std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17), 400},
        {"bad version", "POST / HTTP/9\r\n\r\n", 400},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 400},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        // Forms of Transfer-Encoding that leave the body's end in doubt.
        {"space before the colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
        {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
        {"chunked twice",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx", 400},
        {"and a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n", 400},
    };
    const int before = g_calls;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        ASSERT_TRUE(c.connect(server->serverPort()));
        c.sendRaw(tc.bytes);
        Response r = c.readResponse();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_TRUE(c.waitClosed());
        expectServes(server->serverPort());
    }
    EXPECT_EQ(g_calls, before + static_cast<int>(std::size(cases)));  // only the checks of expectServes
}

TEST(HttpServerKit, HeadAndBodyJustWithinTheBoundsAreServed) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    Response r = c.request("POST", "x", "X-Big: " + std::string(60 * 1024, 'v') + "\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    const std::string body(32 * 1024 * 1024 - 16, 'b');
    const std::string request = "{\"" + body + "\"}";
    r = c.post(request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["size"].toInt(), static_cast<int>(request.size()));
}

// Each bound to the byte: a request at it is served, one byte over refused.
TEST(HttpServerKit, HeadAndBodyBoundsHoldToTheByte) {
    Limits limits;
    limits.maxHeadBytes = 1024;
    limits.maxBodyBytes = 1024;
    auto server = plainListener(limits);
    ASSERT_TRUE(server);
    // A head of exactly that many bytes, its blank line included.
    const auto headOf = [](size_t size) {
        std::string head = "POST / HTTP/1.1\r\nContent-Length: 1\r\nX: ";
        head += std::string(size - head.size() - 4, 'v') + "\r\n\r\n";
        return head;
    };
    const auto sized = [](size_t size) {
        return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
    };
    const auto chunked = [](size_t size) {
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        return "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(line) + std::string(size, 'b') +
               "\r\n0\r\n\r\n";
    };
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"head at the bound", headOf(1024) + "x", 200},
        {"head a byte over", headOf(1025) + "x", 431},
        {"blank line before a head at the bound", "\r\n" + headOf(1022) + "x", 200},
        {"blank line before a head at the bound, one more", "\r\n" + headOf(1023) + "x", 431},
        {"body at the bound", sized(1024), 200},
        {"body a byte over", sized(1025), 413},
        {"chunked body at the bound", chunked(1024), 200},
        {"chunked body a byte over", chunked(1025), 413},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        Response r = sendAlone(c, server->serverPort(), tc.bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, tc.status);
    }
}

TEST(HttpServerKit, ChunkedBodiesAreJoined) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    for (const char* coding : {"chunked", "Chunked", " chunked "}) {
        SCOPED_TRACE(coding);
        ASSERT_TRUE(c.sendRaw(std::string("POST / HTTP/1.1\r\nTransfer-Encoding:") + coding +
                              "\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"));
        Response r = c.readResponse();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json(r)["body"].toString(), "abcde");
    }
}

// The refusal comes as soon as the bytes received show the bound passed,
// without waiting for the rest of the request.
TEST(HttpServerKit, OversizedHeadsAndBodiesAreRefusedOnceKnown) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    const std::string pad(70 * 1024, ' ');
    std::string folds;
    while (folds.size() < 70 * 1024) folds += "\r\n  folded";
    std::string blankLines;
    while (blankLines.size() < 70 * 1024) blankLines += "\r\n";
    const std::string sized = "Content-Length: 10\r\n";
    const struct {
        const char* name;
        std::string bytes;  // never the whole request
        int status;
    } cases[] = {
        {"spaces before the target", "POST" + pad + "/ HTTP/1.1\r\n" + sized + "\r\n", 431},
        {"spaces in a value", "POST / HTTP/1.1\r\nX:" + pad + "v" + pad + "\r\n" + sized + "\r\n", 431},
        {"folded lines", "POST / HTTP/1.1\r\nX: v" + folds + "\r\n" + sized + "\r\n", 431},
        {"blank lines before the request", blankLines + "POST / HTTP/1.1\r\n" + sized + "\r\n", 431},
        {"length over 32 MiB", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", 413},
        {"chunk over 32 MiB", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n", 413},
        {"chunk over what is left",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'a') + "\r\n1FFF001\r\n",
         413},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        Response r = sendAlone(c, server->serverPort(), tc.bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_TRUE(c.waitClosed());
    }
    expectServes(server->serverPort());
}

TEST(HttpServerKit, ChunkedBodyOverTheBoundIsRefused) {
    Limits limits;
    limits.maxBodyBytes = 1024;
    auto server = plainListener(limits);
    ASSERT_TRUE(server);
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    ASSERT_TRUE(
        c.sendRaw("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') + "\r\n"));
    c.sendRaw("1\r\nb\r\n0\r\n\r\n");
    Response r = c.readResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.waitClosed());
}

TEST(HttpServerKit, SlowAndIdleClientsAreClosedWhileOthersAreServed) {
    auto server = plainListener(quickLimits());
    ASSERT_TRUE(server);
    Client slow;
    ASSERT_TRUE(slow.connect(server->serverPort()));
    ASSERT_TRUE(slow.sendRaw("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    Client idle;
    ASSERT_TRUE(idle.connect(server->serverPort()));
    Client kept;
    ASSERT_TRUE(kept.connect(server->serverPort()));
    EXPECT_EQ(kept.post("one").status, 200);

    Response r = slow.readResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_TRUE(slow.waitClosed());
    EXPECT_TRUE(idle.waitClosed());
    // An idle keep-alive connection after its answer is closed too, without a reply.
    EXPECT_TRUE(kept.waitClosed());
    expectServes(server->serverPort());
}

TEST(HttpServerKit, ABusyKeepAliveConnectionOutlivesTheIdleLimit) {
    auto server = plainListener(quickLimits());
    ASSERT_TRUE(server);
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    // One request after the other, for well past the idle limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    int answered = 0;
    while (std::chrono::steady_clock::now() < end) {
        Response r = c.post("busy");
        ASSERT_TRUE(r.ok) << "after " << answered << " replies";
        ASSERT_EQ(r.status, 200);
        ++answered;
    }
    // Once idle, it is closed after all.
    EXPECT_TRUE(c.waitClosed());
}

TEST(HttpServerKit, BlankLinesBeforeARequestKeepNoConnectionOpen) {
    auto server = plainListener(quickLimits());
    ASSERT_TRUE(server);
    // Blank lines alone, more often than either limit: closed without a reply.
    {
        Bare c(server->serverPort());
        ASSERT_TRUE(c.connected());
        bool closed = false;
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!closed && std::chrono::steady_clock::now() < end) {
            c.send("\r\n");
            got += c.read("", 200, &closed);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(got, "");
    }
    // A request begun after them is timed from the first blank line.
    {
        Bare c(server->serverPort());
        ASSERT_TRUE(c.connected());
        std::string got;
        bool closed = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (const char* piece : {"\r\n", "\r\n", "\r\n", "PO", "ST / HT"}) {
            c.send(piece);
            got += c.read("", 200, &closed);
        }
        while (!closed && std::chrono::steady_clock::now() < end) got += c.read("", 1000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got;
    }
    // Blank lines straight before a request do no harm.
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    Response r = c.post("first");
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(c.sendRaw("\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
    r = c.readResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json(r)["body"].toString(), "ok");
}

// Clients that never read their replies: each is aborted once it has taken
// nothing for the idle limit, and meanwhile its connection takes on no more
// requests than the bound of unsent bytes and the kernel's buffers allow.
TEST(HttpServerKit, ClientsThatNeverReadAreAbortedAndHoldLittle) {
    Limits limits = quickLimits();
    limits.maxUnsentBytes = 64 * 1024;
    constexpr int kReply = 4 * 1024 * 1024;
    constexpr int kClientBuffer = 4096;
    // The reply being sent, what the bound lets wait, what the kernel holds.
    const long allowed = 2 + (limits.maxUnsentBytes + kernelSendBufferMax() + 2 * kClientBuffer) / kReply;
    std::atomic<int> handed{0};
    const auto big = [&handed, allowed](QPointer<Session> s) {
        if (s->requestBody() != "x") return echo(s);
        // Past what is allowed the test has failed; small replies spare the machine.
        const bool small = ++handed > allowed;
        s->replyBytes(QByteArray(small ? 1 : kReply, 'r'), "text/plain");
    };
    auto plain = plainListener(limits);
    auto tls = tlsListener(limits);
    ASSERT_TRUE(plain && tls);
    plain->setHttpAcceptedCallback(big);
    tls->setHttpAcceptedCallback(big);
    const httptest::TlsOptions tlsOptions{material().caPem};

    const struct {
        const char* name;
        bool overTls;
        bool pipelining;  // else one request asking to close
    } cases[] = {
        {"plain, pipelining", false, true},
        {"TLS, pipelining", true, true},
        {"plain, asking to close", false, false},
        {"TLS, asking to close", true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        handed = 0;
        const uint16_t port = tc.overTls ? tls->serverPort() : plain->serverPort();
        Client c;
        c.setReceiveBufferSize(kClientBuffer);
        ASSERT_TRUE(c.connect(port, tc.overTls ? &tlsOptions : nullptr, 30000));
        std::thread sender([&] {
            if (tc.pipelining) {
                while (c.sendRequest("POST", "x")) {
                }
            } else {
                c.sendRequest("POST", "x", "Connection: close\r\n");
            }
        });
        EXPECT_TRUE(c.waitReset(30000));
        sender.join();
        EXPECT_GE(handed, 1);
        EXPECT_LE(handed, allowed);
        expectServes(port, tc.overTls ? &tlsOptions : nullptr);
        if (HasFailure()) break;  // the other cases would wait as long
    }
}

// Clients that pipeline small requests and read nothing: the replies that
// wait hold about the bytes they count, the bound stops each connection
// from taking on more, and the idle limit ends it.
TEST(HttpServerKit, PipeliningClientsThatNeverReadHoldAboutTheBoundUntilAborted) {
    Limits limits = quickLimits();
    limits.maxUnsentBytes = 64 * 1024;
    const auto answer = [](QPointer<Session> s) { replyFromKeptBuffer(s, "a short reply"); };
    auto plain = plainListener(limits);
    auto tls = tlsListener(limits);
    ASSERT_TRUE(plain && tls);
    plain->setHttpAcceptedCallback(answer);
    tls->setHttpAcceptedCallback(answer);
    const httptest::TlsOptions tlsOptions{material().caPem};
    constexpr int kClients = 8;
    for (bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "TLS" : "plain");
        const uint16_t port = overTls ? tls->serverPort() : plain->serverPort();
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::thread> senders;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(new Client);
            clients.back()->setReceiveBufferSize(4096);
            ASSERT_TRUE(clients.back()->connect(port, overTls ? &tlsOptions : nullptr, 30000));
        }
        const size_t before = heapInUse();  // with the connections made
        // Requests as small as they come, each of which takes many times its
        // size once parsed.
        std::string batch;
        for (int i = 0; i < 64; ++i) batch += "GET / HTTP/1.1\r\nA: b\r\n\r\n";
        for (auto& c : clients) {
            senders.emplace_back([&c, &batch] {
                while (c->sendRaw(batch)) {
                }
            });
        }
        size_t peak = before;
        std::atomic<int> reset{0};
        std::vector<std::thread> waiters;
        std::atomic<int> waited{0};
        for (auto& c : clients) {
            waiters.emplace_back([&c, &reset, &waited] {
                reset += c->waitReset(60000) ? 1 : 0;
                ++waited;
            });
        }
        testwait::waitUntil([&waited] { return waited == kClients; }, testwait::kDeadline,
                            [&peak] { peak = std::max(peak, heapInUse()); });
        for (auto& t : waiters) t.join();
        for (auto& t : senders) t.join();
        ASSERT_EQ(reset, kClients);
        // The bound's bytes, what they are held in, and one read of requests unparsed.
        EXPECT_LE(peak - before, kClients * (2 * limits.maxUnsentBytes + 64 * 1024));
        EXPECT_EQ(httptest::postOnce(port, "x", overTls ? &tlsOptions : nullptr).status, 200);
    }
}

// A client that pipelines more than the bound lets wait, and reads only once
// its connection has stopped taking requests, gets every reply in order.
TEST(HttpServerKit, APipeliningClientThatReadsLateGetsEveryReplyInOrder) {
    Limits limits;
    limits.maxUnsentBytes = 64 * 1024;
    constexpr int kRequests = 1024;
    constexpr int kReply = 8 * 1024;  // all of them: more than the bound and the kernel's buffers
    std::atomic<int> handed{0};
    const auto numbered = [&handed](QPointer<Session> s) {
        ++handed;
        QByteArray reply = s->requestBody();
        reply.append(QByteArray(kReply - reply.size(), '.'));
        s->replyBytes(reply, "text/plain");
    };
    auto plain = plainListener(limits);
    auto tls = tlsListener(limits);
    ASSERT_TRUE(plain && tls);
    plain->setHttpAcceptedCallback(numbered);
    tls->setHttpAcceptedCallback(numbered);
    const struct {
        const char* name;
        bool overTls;
        int fragment;  // the most a record holds, when the client asks for short ones
    } cases[] = {
        {"plain", false, 0},
        {"TLS", true, 0},
        {"TLS, 512-byte records", true, 512},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        handed = 0;
        httptest::TlsOptions tlsOptions{material().caPem};
        tlsOptions.maxFragmentLength = tc.fragment;
        Client c;
        c.setReceiveBufferSize(4096);
        ASSERT_TRUE(
            c.connect(tc.overTls ? tls->serverPort() : plain->serverPort(), tc.overTls ? &tlsOptions : nullptr));
        std::thread sender([&c] {
            for (int i = 0; i < kRequests && c.sendRequest("POST", std::to_string(i) + ":"); ++i) {
            }
        });
        // Until the connection takes on nothing more for a while.
        const int seen = testwait::waitUntilSteady([&] { return static_cast<int>(handed); });
        EXPECT_LT(seen, kRequests);
        for (int i = 0; i < kRequests; ++i) {
            Response r = c.readResponse();
            if (!r.ok || r.body.size() != static_cast<size_t>(kReply) ||
                r.body.substr(0, r.body.find(':')) != std::to_string(i)) {
                ADD_FAILURE() << "reply " << i << ": " << (r.ok ? r.body.substr(0, 16) : "none");
                break;  // the sender ends once its sends time out
            }
        }
        sender.join();
        EXPECT_EQ(handed, kRequests);
    }
}

TEST(HttpServerKit, ConnectionsBeyond128AreClosedAtOnce) {
    auto server = plainListener();
    ASSERT_TRUE(server);
    const uint16_t port = server->serverPort();
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 128; ++i) {
        open.emplace_back(new Client);
        ASSERT_TRUE(open.back()->connect(port));
        ASSERT_EQ(open.back()->post("hold").status, 200) << i;  // accepted and served
    }
    Client extra;
    ASSERT_TRUE(extra.connect(port));  // the kernel accepts it, the listener closes it
    EXPECT_TRUE(extra.waitClosed());

    open.pop_back();
    // The freed place becomes available once the listener has seen the close.
    EXPECT_TRUE(testwait::waitUntil([port] {
        Client c;
        return c.connect(port) && c.post("in").status == 200;
    }));
    for (auto& c : open) EXPECT_EQ(c->post("again").status, 200);
}

// Connections made while the handling thread is busy wait in the kernel
// to be accepted, as many as the listener may serve.
TEST(HttpServerKit, ConnectionsWaitToBeAcceptedWhileTheThreadIsBusy) {
    std::atomic<bool> release{false};
    std::atomic<bool> blocking{false};
    auto server = plainListener();
    ASSERT_TRUE(server);
    server->setHttpAcceptedCallback([&](QPointer<Session> s) {
        blocking = true;
        testwait::waitUntil([&release] { return release.load(); });
        echo(s);
    });
    const uint16_t port = server->serverPort();
    Client first;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.sendRequest("POST", "first"));
    ASSERT_TRUE(testwait::waitUntil([&blocking] { return blocking.load(); }));
    // The kernel completes each connection by itself: a dropped one would
    // try again only a second or more later.
    constexpr int kWaiting = 100;
    std::vector<int> fds;
    for (int i = 0; i < kWaiting; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    const auto connected = [](int fd) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        return ::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    };
    const auto allConnected = [&] { return std::all_of(fds.begin(), fds.end(), connected); };
    EXPECT_TRUE(testwait::waitUntil(allConnected, std::chrono::milliseconds(30000)));
    release = true;
    EXPECT_EQ(first.readResponse().status, 200);
    for (int fd : fds) ::close(fd);
    expectServes(port);
}

TEST(HttpServerKit, SessionPointerIsNullOnceTheClientHasGone) {
    QMutex mutex;
    QPointer<Session> kept;
    std::unique_ptr<QObject> onHandler;  // an object of the handling thread, made there
    auto server = std::make_unique<TcpServerManage>(1);
    server->setHttpAcceptedCallback([&](QPointer<Session> s) {
        QMutexLocker lock(&mutex);
        kept = s;  // never answered
        onHandler.reset(new QObject);
    });
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    auto handlerSeen = [&] {
        QMutexLocker lock(&mutex);
        return onHandler != nullptr;
    };
    {
        Client c;
        ASSERT_TRUE(c.connect(server->serverPort()));
        ASSERT_TRUE(c.sendRequest("POST", "x"));
        ASSERT_TRUE(testwait::waitUntil(handlerSeen));
    }
    EXPECT_NE(onHandler->thread(), QThread::currentThread());
    // Looked at on the session's own thread.
    EXPECT_TRUE(testwait::waitUntil([&] {
        bool gone = false;
        QMetaObject::invokeMethod(
            onHandler.get(), [&] { gone = kept.isNull(); }, Qt::BlockingQueuedConnection);
        return gone;
    }));
    server.reset();  // the handling thread ends before its object is deleted here
}

// Steps taken in turns by a test and a callback that blocks its thread.
class Steps {
public:
    void reach(int step) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_step = step;
        m_changed.notify_all();
    }
    bool waitFor(int step) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_step >= step; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_step = 0;
};

TEST(HttpServerKit, PeerGoneSeesTheClientLeaveWhileTheCallbackBlocks) {
    struct Seen {
        Steps steps;
        bool atStart = true, withMoreInput = true, afterLeaving = false;
    };
    std::atomic<Seen*> seen{nullptr};
    // Blocks the handling thread for the whole exchange, as a PIN prompt does.
    auto callback = [&seen](QPointer<Session> s) {
        Seen& v = *seen.load();
        v.atStart = s->peerGone();
        v.steps.reach(1);
        if (!v.steps.waitFor(2)) return;
        v.withMoreInput = s->peerGone();
        v.steps.reach(3);
        if (!v.steps.waitFor(4)) return;
        v.afterLeaving = testwait::waitUntil([&s] { return s->peerGone(); });
        v.steps.reach(5);
    };
    auto plain = std::make_unique<TcpServerManage>(1);
    plain->setHttpAcceptedCallback(callback);
    ASSERT_TRUE(plain->listen(QHostAddress::LocalHost, 0));
    auto tls = tlsListener();
    ASSERT_TRUE(tls);
    tls->setHttpAcceptedCallback(callback);
    const httptest::TlsOptions tlsOptions{material().caPem};

    const struct {
        const char* name;
        bool overTls;
        bool reset;
    } cases[] = {
        {"plain, closed", false, false},
        {"plain, reset", false, true},
        {"TLS, closed", true, false},
        {"TLS, reset", true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Seen v;
        seen = &v;
        const uint16_t port = tc.overTls ? tls->serverPort() : plain->serverPort();
        Client c;
        ASSERT_TRUE(c.connect(port, tc.overTls ? &tlsOptions : nullptr));
        ASSERT_TRUE(c.sendRequest("POST", "first"));
        ASSERT_TRUE(v.steps.waitFor(1));
        ASSERT_TRUE(c.sendRequest("POST", "second"));  // unread input is no hang-up
        ASSERT_TRUE(testwait::waitUntil([&c] { return c.unacknowledged() == 0; }));
        v.steps.reach(2);
        ASSERT_TRUE(v.steps.waitFor(3));
        if (tc.reset) {
            c.reset();
        } else {
            c.close();
        }
        v.steps.reach(4);
        ASSERT_TRUE(v.steps.waitFor(5));
        EXPECT_FALSE(v.atStart);
        EXPECT_FALSE(v.withMoreInput);
        EXPECT_TRUE(v.afterLeaving);
    }
    seen = nullptr;
    plain->setHttpAcceptedCallback(echo);
    tls->setHttpAcceptedCallback(echo);
    expectServes(plain->serverPort());
    expectServes(tls->serverPort(), &tlsOptions);
}

TEST(HttpServerKit, TlsListenerServesTls12WithTheChainAndNoClientCertificate) {
    auto server = tlsListener();
    ASSERT_TRUE(server);
    httptest::TlsOptions tls{material().caPem};
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort(), &tls));
    EXPECT_EQ(c.tlsVersion(), "TLSv1.2");
    EXPECT_EQ(c.peerChainLength(), 2);  // the certificate and its CA
    httptest::TlsOptions newer{material().caPem, true};
    Client tls13;
    EXPECT_FALSE(tls13.connect(server->serverPort(), &newer));
    for (int i = 0; i < 3; ++i) {
        Response r = c.post("tls " + std::to_string(i));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(json(r)["body"].toString().toStdString(), "tls " + std::to_string(i));
    }
}

// A client may ask for records shorter than a reply's head and the start of
// its body: each reply still arrives whole, and the next one after it.
TEST(HttpServerKit, TlsRepliesArriveWholeInShortRecords) {
    auto server = tlsListener();
    ASSERT_TRUE(server);
    // The request "<tag>:<size>" is answered with that many bytes.
    server->setHttpAcceptedCallback([](QPointer<Session> s) {
        const QByteArray asked = s->requestBody();
        const std::string body = patterned(asked[0], asked.mid(2).toULongLong());
        s->replyBytes(QByteArray::fromStdString(body), "text/plain");
    });
    const struct {
        int fragment;
        size_t body;
    } cases[] = {
        {512, 400},  // the whole reply just over a record
        {512, 645},
        {512, 16 * 1024 - 200},  // head and body as one full-size record would take them
        {512, 3 * 1024 * 1024},
        {4096, 4000},
        {4096, 3 * 1024 * 1024 + 7},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.fragment) + "-byte records, body of " + std::to_string(tc.body));
        httptest::TlsOptions tls{material().caPem};
        tls.maxFragmentLength = tc.fragment;
        Client c;
        ASSERT_TRUE(c.connect(server->serverPort(), &tls));
        ASSERT_EQ(c.maxFragmentLength(), tc.fragment);
        const std::string size = std::to_string(tc.body);
        ASSERT_TRUE(c.sendRequest("POST", "a:" + size));
        ASSERT_TRUE(c.sendRequest("POST", "b:" + size, "Connection: close\r\n"));
        for (char tag : {'a', 'b'}) {
            SCOPED_TRACE(tag);
            Response r = c.readResponse();
            if (!r.ok) {
                ADD_FAILURE() << "no whole reply";
                break;
            }
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-length"), size);
            EXPECT_EQ(r.header("connection"), tag == 'a' ? "keep-alive" : "close");
            EXPECT_EQ(r.body.size(), tc.body);
            EXPECT_TRUE(r.body == patterned(tag, tc.body)) << "the bytes differ";
        }
        EXPECT_TRUE(c.waitClosed());
    }
}

// A client that says it is done gets the server's close_notify back and
// the connection's end soon, long before the idle limit.
TEST(HttpServerKit, TlsCleanCloseFromTheClientIsAnsweredInKind) {
    Limits limits;
    limits.idleTimeoutMs = 30 * 60 * 1000;
    auto server = tlsListener(limits);
    ASSERT_TRUE(server);
    const httptest::TlsOptions tls{material().caPem};
    const struct {
        const char* name;
        int before;        // replies read before closing
        bool withRequest;  // a request goes with the close, and is answered
    } cases[] = {
        {"right after the handshake", 0, false},
        {"after a reply", 1, false},
        {"with a request", 0, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        ASSERT_TRUE(c.connect(server->serverPort(), &tls));
        for (int i = 0; i < tc.before; ++i) ASSERT_EQ(c.post("before").status, 200);
        if (tc.withRequest) {
            ASSERT_TRUE(c.sendRequest("POST", "last"));
        }
        ASSERT_TRUE(c.sendCloseNotify());
        if (tc.withRequest) {
            Response r = c.readResponse();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(json(r)["body"].toString(), "last");
        }
        EXPECT_TRUE(c.waitClosed(static_cast<int>(testwait::kDeadline.count())));
        EXPECT_TRUE(c.closeNotifyReceived());
        if (HasFailure()) break;  // the other cases would wait as long
    }
    expectServes(server->serverPort(), &tls);
}

TEST(HttpServerKit, TlsListenerOffersOnlyForwardSecretAeadSuites) {
    auto server = tlsListener();
    ASSERT_TRUE(server);
    const struct {
        const char* suites;  // what the client offers
        bool served;
    } cases[] = {
        {"AES128-SHA", false},
        {"AES256-SHA256", false},
        {"AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES256-SHA384", false},
        {"DHE-RSA-AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.suites);
        httptest::TlsOptions tls{material().caPem};
        tls.cipherList = tc.suites;
        Client c;
        const bool connected = c.connect(server->serverPort(), &tls);
        EXPECT_EQ(connected, tc.served);
        if (!connected) continue;
        EXPECT_EQ(c.tlsCipher(), tc.suites);
        EXPECT_EQ(c.post("suite").status, 200);
    }
    // A client offering everything gets one of them.
    httptest::TlsOptions tls{material().caPem};
    tls.cipherList = "ALL";
    Client c;
    ASSERT_TRUE(c.connect(server->serverPort(), &tls));
    const std::string chosen = c.tlsCipher();
    EXPECT_EQ(chosen.rfind("ECDHE-RSA-", 0), 0u) << chosen;
    EXPECT_TRUE(chosen.find("-GCM-") != std::string::npos || chosen.find("CHACHA20") != std::string::npos) << chosen;
}

TEST(HttpServerKit, TlsGarbageAndStalledHandshakesCostOneConnection) {
    auto server = tlsListener(quickLimits());
    ASSERT_TRUE(server);
    httptest::TlsOptions tls{material().caPem};
    const uint16_t port = server->serverPort();
    for (const std::string& bytes : {std::string("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
                                     std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc garbage", 16)}) {
        Client c;
        ASSERT_TRUE(c.connect(port));
        c.sendRaw(bytes);
        EXPECT_TRUE(c.waitClosed());
    }
    Client stalled;
    ASSERT_TRUE(stalled.connect(port));
    Client waiting;
    ASSERT_TRUE(waiting.connect(port, &tls));
    EXPECT_TRUE(stalled.waitClosed());
    expectServes(port, &tls);
}

TEST(HttpServerKit, TlsListenRefusesMaterialThatCannotServe) {
    const auto& m = material();
    const auto other = httptest::TlsMaterial::make();
    const struct {
        const char* name;
        std::string cert, key, ca;
    } cases[] = {
        {"no certificate", "not a certificate", m.keyPem, m.caPem},
        {"no key", m.certPem, "", m.caPem},
        {"key of another certificate", m.certPem, other.keyPem, m.caPem},
        {"no CA", m.certPem, m.keyPem, "junk"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SslServerManage server(1);
        EXPECT_FALSE(server.listen(QHostAddress::LocalHost, 0, QByteArray::fromStdString(tc.cert),
                                   QByteArray::fromStdString(tc.key), QByteArray::fromStdString(tc.ca)));
        EXPECT_FALSE(server.isListening());
    }
}

TEST(HttpServerKit, SecondListenOnABusyPortFails) {
    auto first = plainListener();
    ASSERT_TRUE(first);
    TcpServerManage second(1);
    EXPECT_FALSE(second.listen(QHostAddress::LocalHost, first->serverPort()));
    expectServes(first->serverPort());
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
