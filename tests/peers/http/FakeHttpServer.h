// An in-process HTTP/1.1 (or HTTPS) server for tests: listens on 127.0.0.1,
// answers each path with a scripted reply and records every request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

struct RecordedRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path with query, as sent
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMs = 0;      // wait before answering (stopped early by stop())
    bool hangUp = false;  // close the connection without answering
};

using ReplyHandler = std::function<ScriptedReply(const RecordedRequest&)>;

class FakeHttpServer {
public:
    FakeHttpServer();  // plain HTTP
    // HTTPS with this certificate chain and private key (PEM).
    FakeHttpServer(const std::string& certChainPem, const std::string& keyPem);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Listens on 127.0.0.1:port (0 = any free port). False when it cannot.
    bool start(uint16_t port = 0);
    void stop();

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
    std::string baseUrl() const;

    // Replies by path (without query); an exact target (with query) wins.
    void setReply(const std::string& pathOrTarget, ScriptedReply reply);
    void setHandler(const std::string& pathOrTarget, ReplyHandler handler);
    // Reply for paths with no script; 404 with an empty body unless set.
    void setDefaultReply(ScriptedReply reply);
    void setDefaultHandler(ReplyHandler handler);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    void clearRequests();
    // Waits until at least n requests were recorded; false on time-out.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Waits until pred holds for the requests recorded so far; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& pred, int timeoutMs) const;

    // Bounds of one request.
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);
    ScriptedReply replyFor(const RecordedRequest& req);
    bool sleepUnlessStopped(int ms);

    std::unique_ptr<Tls> m_tls;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::string, ReplyHandler> m_routes;
    ReplyHandler m_default;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::thread> m_workers;
    std::vector<int> m_openFds;
};

}  // namespace peers
