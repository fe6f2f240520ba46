// The fake server itself: keep-alive, parallel clients, refusal of bad requests.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "FakeHttpServer.h"

using peers::FakeHttpServer;

namespace {

// libcurl aborts the transfer when the callback returns a count other than the one it was given.
size_t collect(char* data, size_t size, size_t n, std::string* out) {
    out->append(data, size * n);
    return size * n;
}

// Sends raw bytes, returns everything the server answers until it closes.
std::string rawExchange(uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // Ends on 0, when the peer closes, or on an error; on a connection the server keeps open this
    // would go on waiting.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

}  // namespace

TEST(FakeHttpServer, KeepsConnectionsAliveAndRoutesByPathOrTarget) {
    FakeHttpServer server;
    ASSERT_TRUE(server.start());
    server.setReply("/rbq/wzn", {200, "any", {}, 0});
    server.setReply("/rbq/wzn?action=B", {201, "exact", {}, 0});
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const std::string base = server.baseUrl();
    // The first target has no exact script and falls back to its path, giving "any"; the second
    // matches with its query and gives "exact"; the third has no script at all.
    for (const char* target : {"/rbq/wzn?action=A", "/rbq/wzn?action=B", "/other"}) {
        curl_easy_setopt(c, CURLOPT_URL, (base + target).c_str());
        ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    }
    // The info value counts the new connections of the latest transfer only. Starting from -1
    // makes the check fail if it is never filled in.
    long connects = -1;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, 0);  // the last request reused the connection
    curl_easy_cleanup(c);
    EXPECT_EQ(body, "anyexact");  // the 404 default has no body
    ASSERT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(server.requests()[1].path, "/rbq/wzn");
}

TEST(FakeHttpServer, AnswersParallelClients) {
    FakeHttpServer server;
    ASSERT_TRUE(server.start());
    // Each reply waits 500 ms, so six clients served side by side finish in roughly half a second,
    // far below the bound checked at the end.
    server.setReply("/slow", {200, "ok", {}, 500});
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing is reallocated.
    std::vector<CURLcode> results(6, CURLE_FAILED_INIT);
    for (size_t i = 0; i < results.size(); ++i)
        clients.emplace_back([&, i] {
            CURL* c = curl_easy_init();
            std::string body;
            curl_easy_setopt(c, CURLOPT_URL, (server.baseUrl() + "/slow").c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
            // Keeps libcurl from using signals, which are process-wide and unsuited to transfers
            // on several threads.
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            results[i] = curl_easy_perform(c);
            curl_easy_cleanup(c);
        });
    for (auto& t : clients) t.join();
    for (CURLcode rc : results) EXPECT_EQ(rc, CURLE_OK);
    // One after another they would take 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(FakeHttpServer, BadOrOversizedRequestsAreClosedWithAnError) {
    FakeHttpServer server;
    ASSERT_TRUE(server.start());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(rawExchange(server.port(), "NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
    // Only announces a body one byte over the limit (16777217) and sends none, so the refusal has
    // to come from the header alone.
    const std::string huge =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(FakeHttpServer::kMaxBodyBytes + 1) +
        "\r\n\r\n";
    EXPECT_EQ(rawExchange(server.port(), huge).rfind("HTTP/1.1 413 ", 0), 0u);
    // Refused requests must not show up among the recorded ones.
    EXPECT_EQ(server.requestCount(), 0u);
}
