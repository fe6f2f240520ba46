// The server kit's memory budget over real sockets: requests refused before
// their body when it would pass what is left, replies that do not fit, what
// connections hold released as clients take their replies or leave, and the
// allowance that keeps small requests served whatever the others hold.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <memory>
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

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kAllowance = 64 * 1024;

std::atomic<int> g_handed{0};

// A body "reply:N" is answered with N bytes; any other with its size.
void answer(QPointer<Session> s) {
    ++g_handed;
    const QByteArray body = s->requestBody();
    if (body.startsWith("reply:")) {
        s->replyBytes(QByteArray(body.mid(6).toInt(), 'r'), "text/plain");
        return;
    }
    s->replyJsonObject({{"size", body.size()}});
}

std::string replyOf(qint64 bytes) { return "reply:" + std::to_string(bytes); }

const httptest::TlsMaterial& material() {
    static const httptest::TlsMaterial m = httptest::TlsMaterial::make();
    return m;
}

// No request times out while a test holds one open on purpose. Each
// listener sets aside the allowances of its 16 connections.
constexpr int kConnections = 16;
Limits patientLimits() {
    Limits limits;
    limits.maxConnections = kConnections;
    limits.requestTimeoutMs = 10 * 60 * 1000;
    limits.idleTimeoutMs = 10 * 60 * 1000;
    return limits;
}

template <class Manage>
std::unique_ptr<Manage> configured(std::shared_ptr<MemoryBudget> budget, const Limits& limits) {
    auto server = std::make_unique<Manage>(1);
    server->setLimits(limits);
    server->setMemoryBudget(std::move(budget));
    server->setHttpAcceptedCallback(answer);
    return server;
}

std::unique_ptr<TcpServerManage> plainListener(std::shared_ptr<MemoryBudget> budget,
                                               const Limits& limits = patientLimits()) {
    auto server = configured<TcpServerManage>(std::move(budget), limits);
    if (!server->listen(QHostAddress::LocalHost, 0)) return nullptr;
    return server;
}

std::unique_ptr<SslServerManage> tlsListener(std::shared_ptr<MemoryBudget> budget,
                                             const Limits& limits = patientLimits()) {
    auto server = configured<SslServerManage>(std::move(budget), limits);
    const auto& m = material();
    if (!server->listen(QHostAddress::LocalHost, 0, QByteArray::fromStdString(m.certPem),
                        QByteArray::fromStdString(m.keyPem), QByteArray::fromStdString(m.caPem)))
        return nullptr;
    return server;
}

std::string head(qint64 contentLength) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// A connection that announces a body and sends none of it: the budget sets
// the whole length aside from its head on.
struct Holder {
    Client client;
    bool open(uint16_t port, qint64 bytes, const httptest::TlsOptions* tls = nullptr) {
        return client.connect(port, tls) && client.sendRaw(head(bytes));
    }
};

// Waits until the budget holds that many bytes, or up to a head more.
bool heldSettlesAt(const MemoryBudget& budget, qint64 bytes, qint64 orMore = 0) {
    return testwait::waitUntil([&] { return budget.held() >= bytes && budget.held() <= bytes + orMore; });
}

constexpr qint64 kHead = 256;

}  // namespace

// A body that would pass what is left is refused with 503 on its head, before
// any of it is sent; what fits is served, and what was refused fits again once
// the connection holding the budget has ended.
TEST(HttpServerBudget, RequestsPastWhatIsLeftAreRefusedBeforeTheirBody) {
    auto budget = std::make_shared<MemoryBudget>(8 * kMiB, kAllowance);
    auto server = plainListener(budget);
    ASSERT_TRUE(server);
    const uint16_t port = server->serverPort();
    auto holder = std::make_unique<Holder>();
    // Of the 7 MiB beyond the allowances of 16 connections, about 1 MiB is left.
    ASSERT_TRUE(holder->open(port, 6 * kMiB));
    ASSERT_TRUE(heldSettlesAt(*budget, 6 * kMiB, kHead));

    const struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"sized", head(2 * kMiB), 503},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n200000\r\n", 503},
        {"a small body", head(5) + "hello", 200},
        {"what is left", head(kMiB) + std::string(kMiB, 'b'), 200},
        {"chunks within what is left",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(kMiB, 'c') + "\r\n0\r\n\r\n",
         200},
    };
    const int handed = g_handed;
    int served = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.sendRaw(tc.bytes));
        const Response r = c.readResponse();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        if (tc.status == 503) {
            EXPECT_EQ(r.body, "Service Unavailable");
            EXPECT_TRUE(c.waitClosed());
        } else {
            ++served;
        }
    }
    EXPECT_EQ(g_handed, handed + served);

    holder.reset();
    ASSERT_TRUE(heldSettlesAt(*budget, 0));
    Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.sendRaw(head(2 * kMiB) + std::string(2 * kMiB, 'b')));
    const Response r = c.readResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(r.body))["size"].toInt(), 2 * kMiB);
}

// The reply expected for a request is set aside with its body, and replaced
// by the reply once written; a reply that does not fit is replaced with a 503.
TEST(HttpServerBudget, ExpectedRepliesAreSetAsideAndRepliesThatDoNotFitRefused) {
    auto budget = std::make_shared<MemoryBudget>(8 * kMiB, kAllowance);
    Limits limits = patientLimits();
    limits.replyBytesPerBodyByte = 2;
    auto server = plainListener(budget, limits);
    ASSERT_TRUE(server);
    const uint16_t port = server->serverPort();
    {
        // Its body and twice that for its reply: about 1 MiB is left.
        Holder holder;
        ASSERT_TRUE(holder.open(port, 2 * kMiB));
        ASSERT_TRUE(heldSettlesAt(*budget, 3 * 2 * kMiB, kHead));
        Client c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.sendRaw(head(kMiB)));
        EXPECT_EQ(c.readResponse().status, 503);
        EXPECT_TRUE(c.waitClosed());
    }
    ASSERT_TRUE(heldSettlesAt(*budget, 0));

    Holder holder;
    ASSERT_TRUE(holder.open(port, kMiB));
    ASSERT_TRUE(heldSettlesAt(*budget, 3 * kMiB, kHead));
    // About 4 MiB is left. The callback runs; its reply is let go for a short refusal.
    Client c;
    ASSERT_TRUE(c.connect(port));
    const int handed = g_handed;
    Response r = c.request("POST", replyOf(5 * kMiB));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Service Unavailable");
    EXPECT_EQ(g_handed, handed + 1);
    // The connection serves on, and a reply that fits goes out whole.
    r = c.request("POST", replyOf(3 * kMiB));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), static_cast<size_t>(3 * kMiB));
}

// A reply that its client leaves unread counts whole, whatever the kernels
// have taken of it, until the client takes its last byte or its connection
// ends; meanwhile it leaves less for the others.
TEST(HttpServerBudget, UnsentRepliesCountUntilTakenOrTheConnectionEnds) {
    const qint64 reply = 12 * kMiB;
    // About 4 MiB beyond the reply and the allowances of 32 connections.
    auto budget = std::make_shared<MemoryBudget>(reply + 6 * kMiB, kAllowance);
    auto plain = plainListener(budget);
    auto tls = tlsListener(budget);
    ASSERT_TRUE(plain && tls);
    const httptest::TlsOptions tlsOptions{material().caPem};
    for (bool overTls : {false, true}) {
        for (bool reads : {true, false}) {
            SCOPED_TRACE(std::string(overTls ? "TLS" : "plain") + (reads ? ", read late" : ", reset"));
            const uint16_t port = overTls ? tls->serverPort() : plain->serverPort();
            const httptest::TlsOptions* options = overTls ? &tlsOptions : nullptr;
            Client idle;
            idle.setReceiveBufferSize(4096);
            ASSERT_TRUE(idle.connect(port, options));
            ASSERT_TRUE(idle.sendRequest("POST", replyOf(reply)));
            ASSERT_TRUE(testwait::waitUntil([&] { return budget->held() >= reply; }));
            EXPECT_LE(budget->held(), reply + kAllowance);
            Client other;
            ASSERT_TRUE(other.connect(plain->serverPort()));
            ASSERT_TRUE(other.sendRaw(head(5 * kMiB)));
            EXPECT_EQ(other.readResponse().status, 503);
            EXPECT_GE(budget->held(), reply);
            if (reads) {
                const Response r = idle.readResponse();
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(r.body.size(), static_cast<size_t>(reply));
                EXPECT_TRUE(heldSettlesAt(*budget, kAllowance));  // the idle connection's own
            } else {
                idle.reset();
                EXPECT_TRUE(heldSettlesAt(*budget, 0));
            }
        }
    }
}

// Connections that hold all they may, on both listeners of one budget, never
// take it past its capacity; a client asking little meanwhile is answered
// from its allowance on either listener, and one asking more is refused.
TEST(HttpServerBudget, AReadingClientIsServedWhileOthersHoldAllTheyMay) {
    auto budget = std::make_shared<MemoryBudget>(12 * kMiB, kAllowance);
    Limits limits = patientLimits();
    limits.replyBytesPerBodyByte = 1;
    auto plain = plainListener(budget, limits);
    auto tls = tlsListener(budget, limits);
    ASSERT_TRUE(plain && tls);
    const httptest::TlsOptions tlsOptions{material().caPem};
    const auto port = [&](bool overTls) { return overTls ? tls->serverPort() : plain->serverPort(); };
    const auto options = [&](bool overTls) { return overTls ? &tlsOptions : nullptr; };

    std::atomic<bool> watching{true};
    std::atomic<qint64> peak{0};
    std::thread watch([&] {
        while (watching) {
            peak = std::max(peak.load(), budget->held());
            std::this_thread::yield();
        }
    });
    // Of the 10 MiB beyond the allowances of 32 connections, five bodies of
    // 1 MiB with their replies take all but about 300 KiB.
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < 5; ++i) {
        holders.emplace_back(new Holder);
        ASSERT_TRUE(holders.back()->open(port(i % 2 != 0), kMiB, options(i % 2 != 0)));
    }
    ASSERT_TRUE(heldSettlesAt(*budget, 5 * 2 * kMiB, 5 * kHead));
    for (bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "TLS" : "plain");
        Holder refused;
        ASSERT_TRUE(refused.open(port(overTls), kMiB, options(overTls)));
        EXPECT_EQ(refused.client.readResponse().status, 503);

        Client reader;
        ASSERT_TRUE(reader.connect(port(overTls), options(overTls)));
        for (int i = 0; i < 3; ++i) {
            const Response r = reader.post("{\"a\":" + std::to_string(i) + "}");
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.status, 200);
        }
        EXPECT_EQ(reader.request("POST", replyOf(kMiB)).status, 503);
        EXPECT_EQ(reader.post("again").status, 200);
    }
    watching = false;
    watch.join();
    EXPECT_LE(peak, budget->capacity());
    holders.clear();
    EXPECT_TRUE(heldSettlesAt(*budget, 0));
}

// A client that pipelines requests and reads nothing waits once its replies
// hold more than its allowance, and gets every reply in order once it reads.
TEST(HttpServerBudget, APipeliningClientWaitsOnceItsRepliesPassItsAllowance) {
    auto budget = std::make_shared<MemoryBudget>(64 * kMiB, kAllowance);
    auto server = plainListener(budget);
    ASSERT_TRUE(server);
    constexpr int kRequests = 256;
    constexpr qint64 kReply = 32 * 1024;  // all of them: far more than the allowance and the kernels' buffers
    Client c;
    c.setReceiveBufferSize(4096);
    ASSERT_TRUE(c.connect(server->serverPort()));
    const int handed = g_handed;
    std::thread sender([&c] {
        for (int i = 0; i < kRequests && c.sendRequest("POST", replyOf(kReply)); ++i) {
        }
    });
    // Until the connection takes on nothing more for a while.
    const int seen = testwait::waitUntilSteady([] { return static_cast<int>(g_handed); });
    EXPECT_LT(seen - handed, kRequests);
    EXPECT_LE(budget->held(), kAllowance + kReply + 64 * 1024);
    for (int i = 0; i < kRequests; ++i) {
        const Response r = c.readResponse();
        ASSERT_TRUE(r.ok) << "reply " << i;
        ASSERT_EQ(r.body.size(), static_cast<size_t>(kReply)) << "reply " << i;
    }
    sender.join();
    EXPECT_EQ(g_handed, handed + kRequests);
}

// Each connection sets its allowance aside: those for which none is left are
// closed at once, and a place freed is taken again.
TEST(HttpServerBudget, ConnectionsForWhichNoAllowanceIsLeftAreClosedAtOnce) {
    auto budget = std::make_shared<MemoryBudget>(4 * kAllowance, kAllowance);
    auto server = plainListener(budget);
    ASSERT_TRUE(server);
    const uint16_t port = server->serverPort();
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 4; ++i) {
        open.emplace_back(new Client);
        ASSERT_TRUE(open.back()->connect(port));
        ASSERT_EQ(open.back()->post("in").status, 200) << i;
    }
    Client extra;
    ASSERT_TRUE(extra.connect(port));
    EXPECT_TRUE(extra.waitClosed());
    open.pop_back();
    EXPECT_TRUE(testwait::waitUntil([port] {
        Client c;
        return c.connect(port) && c.post("again").status == 200;
    }));
    for (auto& c : open) EXPECT_EQ(c->post("still").status, 200);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
