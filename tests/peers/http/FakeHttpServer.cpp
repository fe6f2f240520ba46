/*
 * Runs a scripted HTTP/1.1 server on the loopback address for tests, plain or over TLS, and
 * records what clients send. The start method binds the socket and launches acceptLoop, which
 * gives each connection a worker thread running serve. There http_parser callbacks collect
 * requests in a ParseState; finished ones are logged and then answered from the route table or the
 * default handler. One mutex guards routes, log, open descriptors and worker list, and one
 * condition variable wakes both waiting tests and delayed replies. The stop method ends the accept
 * thread before the workers.
 */
#include "FakeHttpServer.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <strings.h>

#include "OpensslPtr.h"

namespace peers {

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Keeps the status line well formed for codes not listed above.
    default: return "Status";
    }
}

// One connection: plain socket or TLS over it.
class Conn {
public:
    // Takes ownership of ssl but only borrows fd, which serve closes itself after this object is
    // gone. A null ssl means plain socket I/O.
    Conn(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    // Returns the bytes received, or -1 alike for end of stream, error and receive timeout, since
    // the caller ends the connection in each case.
    long read(char* buf, size_t len) {
        if (m_ssl) {
            int n = SSL_read(m_ssl.get(), buf, static_cast<int>(len));
            return n > 0 ? n : -1;
        }
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, len, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? static_cast<long>(n) : -1;
        }
    }
    bool writeAll(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            long n;
            if (m_ssl) {
                n = SSL_write(m_ssl.get(), data.data() + off, static_cast<int>(data.size() - off));
            } else {
                // The flag stops SIGPIPE for plain sockets only. SSL_write has no such flag, so
                // TLS relies on start ignoring the signal. A short write is resumed from off.
                n = ::send(m_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    void closeNotify() {
        // Sends the TLS closing alert once without waiting for the client's, so it has to run
        // before the descriptor is closed.
        if (m_ssl) SSL_shutdown(m_ssl.get());
    }

private:
    int m_fd;
    motru::OpensslPtr<SSL, SSL_free> m_ssl;
};

// Parser state of one connection.
struct ParseState {
    RecordedRequest current;
    // The parser may hand over a name or value in several pieces when a read ends inside it, so
    // pieces are appended here. inValue tells that the value has begun, and the next name piece
    // therefore starts a new header.
    std::string field, value;
    bool inValue = false;
    size_t headerBytes = 0;
    // Set by the callbacks that enforce a limit, so serve can answer 413 and not 400.
    bool tooLarge = false;
    // A queue, because one read can hold several pipelined requests.
    std::deque<std::pair<RecordedRequest, bool>> done;  // request, keep-alive

    void flushHeader() {
        // Adds nothing when no header is pending, as in a request without headers.
        if (!field.empty() || inValue) current.headers.emplace_back(field, value);
        field.clear();
        value.clear();
        inValue = false;
    }
};

ParseState* stateOf(http_parser* p) { return static_cast<ParseState*>(p->data); }

// Clears what belongs to a single request. The done queue stays, since it may still hold earlier
// requests from the same read.
int onMessageBegin(http_parser* p) {
    ParseState* s = stateOf(p);
    s->current = RecordedRequest{};
    s->field.clear();
    s->value.clear();
    s->inValue = false;
    s->headerBytes = 0;
    return 0;
}

int onUrl(http_parser* p, const char* at, size_t len) {
    ParseState* s = stateOf(p);
    s->headerBytes += len;
    // Target, header names and header values share one budget, counted before the piece is stored.
    // Returning non-zero makes the parser stop with an error, which serve turns into the 413
    // reply.
    if (s->headerBytes > FakeHttpServer::kMaxHeaderBytes) return s->tooLarge = true, 1;
    s->current.target.append(at, len);
    return 0;
}

int onHeaderField(http_parser* p, const char* at, size_t len) {
    ParseState* s = stateOf(p);
    s->headerBytes += len;
    if (s->headerBytes > FakeHttpServer::kMaxHeaderBytes) return s->tooLarge = true, 1;
    // A name piece after a value means the previous header is complete.
    if (s->inValue) s->flushHeader();
    s->field.append(at, len);
    return 0;
}

int onHeaderValue(http_parser* p, const char* at, size_t len) {
    ParseState* s = stateOf(p);
    s->headerBytes += len;
    if (s->headerBytes > FakeHttpServer::kMaxHeaderBytes) return s->tooLarge = true, 1;
    s->inValue = true;
    s->value.append(at, len);
    return 0;
}

int onHeadersComplete(http_parser* p) {
    ParseState* s = stateOf(p);
    // The last header has no name after it to trigger the flush, so it is stored here.
    s->flushHeader();
    s->current.method = http_method_str(static_cast<http_method>(p->method));
    // ULLONG_MAX means that no Content-Length was sent. A declared length over the limit is
    // refused before the body arrives; chunked bodies are caught in onBody.
    if (p->content_length != ULLONG_MAX && p->content_length > FakeHttpServer::kMaxBodyBytes) {
        s->tooLarge = true;
        // Must not be 1 here: for this callback http_parser reads 1 as "the message has no body"
        // and carries on without an error.
        return -1;
    }
    return 0;
}

int onBody(http_parser* p, const char* at, size_t len) {
    ParseState* s = stateOf(p);
    if (s->current.body.size() + len > FakeHttpServer::kMaxBodyBytes) return s->tooLarge = true, 1;
    s->current.body.append(at, len);
    return 0;
}

int onMessageComplete(http_parser* p) {
    ParseState* s = stateOf(p);
    RecordedRequest& r = s->current;
    // "/a?x=1" gives "/a". Without a query find returns npos, and substr then takes the whole
    // target.
    r.path = r.target.substr(0, r.target.find('?'));
    // Keep-alive is asked now because the parser's answer holds for the message just finished and
    // would change with the next one.
    s->done.emplace_back(std::move(r), http_should_keep_alive(p) != 0);
    s->current = RecordedRequest{};
    return 0;
}

const http_parser_settings& parserSettings() {
    // Built once, on first use, and then only read, so the worker threads can share it.
    static const http_parser_settings settings = [] {
        http_parser_settings st;
        http_parser_settings_init(&st);
        st.on_message_begin = onMessageBegin;
        st.on_url = onUrl;
        st.on_header_field = onHeaderField;
        st.on_header_value = onHeaderValue;
        st.on_headers_complete = onHeadersComplete;
        st.on_body = onBody;
        st.on_message_complete = onMessageComplete;
        return st;
    }();
    return settings;
}

std::string formatReply(const ScriptedReply& reply, bool keepAlive) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasType = false;
    for (const auto& h : reply.headers) {
        if (strcasecmp(h.first.c_str(), "Content-Type") == 0) hasType = true;
        out += h.first + ": " + h.second + "\r\n";
    }
    if (!hasType) out += "Content-Type: text/plain\r\n";
    // Taken from the body itself, so a client on a kept-alive connection knows where the reply
    // ends.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}

}  // namespace

// Gives the first match, ignoring case. An absent header looks the same as an empty one; hasHeader
// tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// A Tls object whose ctx is null marks a certificate or key that failed to load; start then
// refuses to run.
struct FakeHttpServer::Tls {
    motru::OpensslPtr<SSL_CTX, SSL_CTX_free> ctx;
};

// Until a test sets something else, requests without a route get 404.
FakeHttpServer::FakeHttpServer() {
    m_default = [](const RecordedRequest&) { return ScriptedReply{404, "", {}, 0}; };
}

// Delegates first, so the 404 default is in place. The PEM text holds the server's own certificate
// first and the chain after it. Failures show only later, when start returns false.
FakeHttpServer::FakeHttpServer(const std::string& certChainPem, const std::string& keyPem) : FakeHttpServer() {
    m_tls = std::make_unique<Tls>();
    m_tls->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!m_tls->ctx) return;
    motru::BioPtr bio(BIO_new_mem_buf(certChainPem.data(), static_cast<int>(certChainPem.size())));
    motru::X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(m_tls->ctx.get(), leaf.get()) != 1) {
        m_tls->ctx.reset();
        return;
    }
    // add0 hands each certificate over to the context, so it is not freed here.
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        SSL_CTX_add0_chain_cert(m_tls->ctx.get(), extra);
    }
    // The loop above ends by failing to find another certificate, which leaves an error in
    // OpenSSL's queue that could mislead later calls.
    ERR_clear_error();
    motru::BioPtr kbio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    motru::PKeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    // Also fails when the key does not belong to the certificate, which is why the certificate is
    // loaded first.
    if (!key || SSL_CTX_use_PrivateKey(m_tls->ctx.get(), key.get()) != 1) m_tls->ctx.reset();
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// Port 0 lets the system choose a free port, which getsockname reads back for baseUrl. Returns
// false when the server already runs, the TLS setup failed or the socket cannot be opened.
bool FakeHttpServer::start(uint16_t port) {
    if (m_listenFd >= 0) return false;
    if (m_tls && !m_tls->ctx) return false;
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return false;
    }
    // A non-negative m_listenFd means "running", so it is set only after each socket step
    // succeeded, and before the thread that polls it starts.
    m_listenFd = fd;
    m_port = ntohs(addr.sin_port);
    m_stop = false;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void FakeHttpServer::stop() {
    if (m_listenFd < 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so that a worker about to wait in sleepUnlessStopped cannot miss the
        // notification.
        m_stop = true;
    }
    m_cv.notify_all();
    // Joined before the socket is closed and the workers are collected, so no new connection can
    // appear after that.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    ::close(m_listenFd);
    m_listenFd = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes workers blocked on a read. It only shuts the sockets down, because closing them is
        // left to serve.
        for (int fd : m_openFds) ::shutdown(fd, SHUT_RDWR);
        // Moved out so the joins run without the lock, which each worker needs for its own
        // cleanup.
        workers.swap(m_workers);
    }
    for (auto& t : workers) t.join();
}

std::string FakeHttpServer::baseUrl() const {
    // With port 0 the real port is known only once start has returned true.
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void FakeHttpServer::setReply(const std::string& pathOrTarget, ScriptedReply reply) {
    setHandler(pathOrTarget, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::setHandler(const std::string& pathOrTarget, ReplyHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[pathOrTarget] = std::move(handler);
}

void FakeHttpServer::setDefaultReply(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = [reply](const RecordedRequest&) { return reply; };
}

void FakeHttpServer::setDefaultHandler(ReplyHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t FakeHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

void FakeHttpServer::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// Counts since the last clearRequests; false means the time ran out. Requests are logged before
// they are answered, so success does not mean the reply was sent.
bool FakeHttpServer::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

// The predicate runs with the mutex held, so it must not call methods of this server that lock it,
// or it would deadlock.
bool FakeHttpServer::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                               int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_requests); });
}

void FakeHttpServer::acceptLoop() {
    while (!m_stop) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        // The 50 ms limit lets the loop notice m_stop even when no client connects.
        int r = ::poll(&pfd, 1, 50);
        if (r <= 0) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{30, 0};  // an idle client cannot hold a worker for ever
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Held over both steps, so the descriptor is listed before its worker can remove it.
        // Finished threads stay in m_workers until stop joins them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

ScriptedReply FakeHttpServer::replyFor(const RecordedRequest& req) {
    ReplyHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_routes.find(req.target);
        // The full target wins over the bare path: a route for "/a?x=1" is tried before one for
        // "/a".
        if (it == m_routes.end()) it = m_routes.find(req.path);
        // Copied so that it runs without the lock. A handler may therefore call back into the
        // server, but may also run on several workers at once.
        handler = it != m_routes.end() ? it->second : m_default;
    }
    return handler(req);
}

bool FakeHttpServer::sleepUnlessStopped(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    // True when the whole delay has passed, false when stop cut it short.
    return !m_cv.wait_until(lock, until, [&] { return m_stop.load(); });
}

void FakeHttpServer::serve(int fd) {
    SSL* ssl = nullptr;
    // With TLS on, a null ssl after this block means a failed handshake; the connection then goes
    // straight to the cleanup at the end.
    if (m_tls) {
        ssl = SSL_new(m_tls->ctx.get());
        if (ssl) {
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ssl = nullptr;
            }
        }
    }
    if (!m_tls || ssl) {
        Conn conn(fd, ssl);
        ParseState state;
        http_parser parser;
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = &state;
        char buf[16384];
        bool open = true;
        while (open && !m_stop) {
            long n = conn.read(buf, sizeof buf);
            if (n <= 0) break;
            size_t used = http_parser_execute(&parser, &parserSettings(), buf, static_cast<size_t>(n));
            // Bytes the parser did not consume count as a failure too. Requests completed before
            // the error are still answered first, below.
            bool failed = parser.http_errno != HPE_OK || used != static_cast<size_t>(n);
            while (open && !state.done.empty()) {
                auto [req, keepAlive] = std::move(state.done.front());
                state.done.pop_front();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Logged before the reply goes out, so a test that has its answer is sure to
                    // find the request in the log.
                    m_requests.push_back(req);
                }
                m_cv.notify_all();
                ScriptedReply reply = replyFor(req);
                if (reply.delayMs > 0 && !sleepUnlessStopped(reply.delayMs)) {
                    open = false;
                    break;
                }
                if (reply.hangUp) {
                    open = false;
                    break;
                }
                // After a reply that announced the close the loop ends, and requests still queued
                // behind it are dropped.
                open = conn.writeAll(formatReply(reply, keepAlive && !failed)) && keepAlive;
            }
            if (failed) {
                // No error reply when an earlier request has already ended the connection.
                if (open) {
                    ScriptedReply bad{state.tooLarge ? 413 : 400, "", {}, 0};
                    conn.writeAll(formatReply(bad, false));
                }
                break;
            }
        }
        conn.closeNotify();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removing and closing under one lock keeps stop from shutting down a number that the
        // system has already given to another socket.
        m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
        ::close(fd);
    }
}

}  // namespace peers
