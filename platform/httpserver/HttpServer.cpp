#include "HttpServer.h"

#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <malloc.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "Stream.h"

namespace JQHttpServer {

namespace {

// Bytes read from a socket at a time.
constexpr qint64 kReadChunk = 16 * 1024;

const char* reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status >= 200 && status < 300 ? "OK" : "Error";
    }
}

// The memory that connections ended for want of progress held (their
// replies, often large) goes back to the system soon after, once for many.
void giveBackMemorySoon(QObject* context) {
    static thread_local bool scheduled = false;
    if (scheduled) return;
    scheduled = true;
    QTimer::singleShot(1000, context, [] {
        scheduled = false;
        malloc_trim(0);
    });
}

// Where a handling thread reads request bytes to; the parser copies what it keeps.
char* readBuffer() {
    static thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

void appendNumber(std::string& out, qint64 value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

bool handedOver(const QByteArray& method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "OPTIONS";
}

// What a request holds: the method's name is shared by all.
qint64 requestBytes(const Request& r) { return r.url.size() + r.headerData.size() + r.body.size(); }

// Room for the head of a reply, whose size is known only once it is written.
constexpr qint64 kReplyHeadBytes = 256;

// A thread with its own event loop and a context object living in it; the
// objects made in the thread are children of the context and end with it.
class Worker : public QThread {
public:
    Worker() {
        setObjectName(QStringLiteral("http-handler"));
        QMutexLocker lock(&m_mutex);
        start();
        while (!m_context) m_ready.wait(&m_mutex);
    }
    ~Worker() override {
        quit();
        wait();
    }
    QObject* context() const { return m_context; }

protected:
    void run() override {
        {
            QObject context;
            {
                QMutexLocker lock(&m_mutex);
                m_context = &context;
                m_ready.wakeAll();
            }
            exec();
        }
        // The TLS connections of this thread used OpenSSL's per-thread state.
        OPENSSL_thread_stop();
    }

private:
    QMutex m_mutex;
    QWaitCondition m_ready;
    QObject* m_context = nullptr;
};

}  // namespace

qint64 MemoryBudget::held() const {
    QMutexLocker lock(&m_mutex);
    return m_open * m_allowance + m_beyond;
}

void MemoryBudget::reserveConnections(int count) {
    QMutexLocker lock(&m_mutex);
    m_reserved += count;
}

bool MemoryBudget::openConnection() {
    QMutexLocker lock(&m_mutex);
    if ((m_open + 1) * m_allowance + m_beyond > m_capacity) return false;
    ++m_open;
    return true;
}

void MemoryBudget::closeConnection() {
    QMutexLocker lock(&m_mutex);
    --m_open;
}

// What the connections not open yet may need stays set aside.
bool MemoryBudget::tryTake(qint64 n) {
    QMutexLocker lock(&m_mutex);
    if (m_beyond + n + qMax(m_reserved, m_open) * m_allowance > m_capacity) return false;
    m_beyond += n;
    return true;
}

void MemoryBudget::take(qint64 n) {
    QMutexLocker lock(&m_mutex);
    m_beyond += n;
}

void MemoryBudget::give(qint64 n) {
    QMutexLocker lock(&m_mutex);
    m_beyond -= n;
}

namespace detail {

// What the listener and its connections share.
struct ListenerShared {
    ~ListenerShared() {
        if (budget) budget->reserveConnections(-reservedConnections);
    }

    Limits limits;
    std::shared_ptr<MemoryBudget> budget;
    int reservedConnections = 0;      // set aside in the budget while listening
    std::shared_ptr<TlsContext> tls;  // null for plain HTTP
    std::atomic<int> connections{0};
    std::vector<Worker*> workers;  // owned by the manager, which outlives every connection

    // Shared rather than copied for every request (a copy may allocate).
    QMutex callbackMutex;
    std::shared_ptr<const HttpAcceptedCallback> callback;

    bool acceptConnection() { return budget->openConnection(); }
    void startListening(std::shared_ptr<MemoryBudget> shared) {
        budget = std::move(shared);
        reservedConnections = limits.maxConnections;
        budget->reserveConnections(reservedConnections);
    }

    std::shared_ptr<const HttpAcceptedCallback> currentCallback() {
        QMutexLocker lock(&callbackMutex);
        return callback;
    }

    // On the worker thread that is to own the connection.
    static void openSession(qintptr fd, const std::shared_ptr<ListenerShared>& shared, QObject* parent) {
        std::unique_ptr<Stream> stream = shared->tls ? openTlsStream(fd, *shared->tls) : openPlainStream(fd);
        if (!stream) {
            --shared->connections;
            shared->budget->closeConnection();
            return;
        }
        new Session(std::move(stream), shared, parent);
    }
};

}  // namespace detail

namespace {

class Server : public QTcpServer {
public:
    Server(std::shared_ptr<detail::ListenerShared> shared, QObject* parent)
        : QTcpServer(parent), m_shared(std::move(shared)) {}

protected:
    void incomingConnection(qintptr fd) override {
        if (m_shared->connections.fetch_add(1) >= m_shared->limits.maxConnections) {
            --m_shared->connections;
            ::close(static_cast<int>(fd));
            return;
        }
        // Its allowance, returned when the connection's session ends.
        if (!m_shared->acceptConnection()) {
            --m_shared->connections;
            ::close(static_cast<int>(fd));
            return;
        }
        Worker* worker = m_shared->workers[m_next++ % m_shared->workers.size()];
        std::shared_ptr<detail::ListenerShared> shared = m_shared;
        QObject* context = worker->context();
        if (worker == QThread::currentThread()) {
            detail::ListenerShared::openSession(fd, shared, context);
        } else {
            QMetaObject::invokeMethod(
                context, [fd, shared, context] { detail::ListenerShared::openSession(fd, shared, context); },
                Qt::QueuedConnection);
        }
    }

private:
    std::shared_ptr<detail::ListenerShared> m_shared;
    size_t m_next = 0;
};

}  // namespace

// ---- Session ----

Session::Session(std::unique_ptr<detail::Stream> stream, std::shared_ptr<detail::ListenerShared> shared,
                 QObject* parent)
    : QObject(parent),
      m_stream(std::move(stream)),
      m_shared(std::move(shared)),
      m_parser(m_shared->limits.maxHeadBytes, m_shared->limits.maxBodyBytes),
      m_requestTimer(new QTimer(this)),
      m_idleTimer(new QTimer(this)) {
    m_requestTimer->setSingleShot(true);
    m_idleTimer->setSingleShot(true);
    connect(m_requestTimer, &QTimer::timeout, this, &Session::onRequestTimeout);
    connect(m_idleTimer, &QTimer::timeout, this, &Session::onIdleTimeout);
    m_stream->setEvents({[this] { onReadable(); }, [this] { onBytesSent(); }, [this] { onStreamEnded(); }});
    m_parser.setAdmission([this] { return claim(); });
    m_lastActivity.start();
    m_lastSent.start();
    m_idleTimer->start(m_shared->limits.idleTimeoutMs);
}

// What the connection held goes back to the budget with the objects that held it.
Session::~Session() {
    stopCounting();
    m_shared->budget->give(m_taken);
    m_shared->budget->closeConnection();
}

// A connection stops counting against the listener's limit once its socket
// is closed, not when this object goes, later.
void Session::stopCounting() {
    if (!m_counted) return;
    m_counted = false;
    --m_shared->connections;
}

QString Session::requestMethod() const { return QString::fromLatin1(m_current.method); }

QString Session::requestUrl() const { return QString::fromUtf8(m_current.url); }

QByteArray Session::requestBody() const { return m_current.body; }

bool Session::peerGone() const {
    const qintptr fd = m_stream->descriptor();
    if (fd < 0 || !m_stream->connected()) return true;
    pollfd p{static_cast<int>(fd), POLLRDHUP, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void Session::replyJsonObject(const QJsonObject& object, int httpStatusCode) {
    replyBytes(QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json;charset=UTF-8", httpStatusCode);
}

void Session::replyBytes(const QByteArray& body, const QByteArray& contentType, int httpStatusCode) {
    if (!m_busy || m_closing) return;
    // The reply takes the place of what was set aside for it; one that does
    // not fit what is left is let go.
    if (claim(kReplyHeadBytes + body.size(), expectedReply(m_current.body.size()))) {
        writeReply(httpStatusCode, contentType, body, !m_current.keepAlive);
    } else {
        writeReply(503, "text/plain;charset=UTF-8", QByteArray(reasonPhrase(503)), !m_current.keepAlive);
    }
    scheduleProcessing();
}

void Session::onReadable() {
    processQueue();
    // A request still being answered reads nothing further: a client that
    // has gone meanwhile is seen on its socket.
    if (m_busy && !m_closing && peerGone()) closeConnection();
}

void Session::onStreamEnded() {
    m_closing = true;
    stopCounting();
    deleteLater();
}

void Session::scheduleProcessing() {
    if (!m_processing) QMetaObject::invokeMethod(this, &Session::processQueue, Qt::QueuedConnection);
}

// Parses and hands over the requests one at a time, and reads more input
// only when nothing is waiting. While the replies that wait are at their
// bound nothing more is parsed or read, so a client that sends faster than
// it takes its answers is held back by its own socket.
void Session::processQueue() {
    if (m_processing) return;
    m_processing = true;
    // A request answered and given back by the callback holds nothing more.
    if (!m_busy) m_current = Request{};
    while (!m_busy && !m_closing) {
        // Nothing more is taken on while the client leaves its replies unread,
        // nor, between requests, while its replies hold more than its allowance.
        if (unsentBytes() > m_shared->limits.maxUnsentBytes) break;
        if (unsentBytes() > 0 && !m_parser.inMessage() && heldBytes() > m_shared->budget->allowance()) break;
        if (!m_queue.empty()) {
            m_current = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            if (!handedOver(m_current.method)) {
                writeReply(405, "text/plain;charset=UTF-8", QByteArray(reasonPhrase(405)), !m_current.keepAlive);
                continue;
            }
            const std::shared_ptr<const HttpAcceptedCallback> callback = m_shared->currentCallback();
            if (callback && *callback) {
                (*callback)(QPointer<Session>(this));
                if (!m_busy) m_current = Request{};
                settle();
            } else {
                writeReply(404, "text/plain;charset=UTF-8", QByteArray(reasonPhrase(404)), !m_current.keepAlive);
            }
            continue;
        }
        if (m_pendingRefusal) {
            const int status = m_pendingRefusal;
            m_pendingRefusal = 0;
            writeReply(status, "text/plain;charset=UTF-8", QByteArray(reasonPhrase(status)), true);
            break;
        }
        if (m_parser.finished()) {
            m_input = QByteArray();
            break;
        }
        // One request at a time, from what was read before or from the socket.
        const char* data;
        qint64 size;
        if (!m_input.isEmpty()) {
            data = m_input.constData() + m_inputFrom;
            size = m_input.size() - m_inputFrom;
        } else {
            char* const buffer = readBuffer();
            size = m_stream->read(buffer, kReadChunk);
            if (size < 0) {
                // The client has closed its side: what it asked is answered, the rest is not.
                closeConnection();
                break;
            }
            if (size == 0) break;
            m_lastActivity.start();
            data = buffer;
        }
        qint64 used = 0;
        const int refusal = m_parser.feedOne(data, size, m_queue, &used);
        keepUnparsed(data, size, used);
        if (refusal) m_pendingRefusal = refusal;
        if (m_parser.takeContinueRequest() && m_queue.empty() && !refusal) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            send(kContinue, sizeof kContinue - 1, QByteArray());
        }
    }
    m_processing = false;
    settle();
    updateTimers();
}

// What follows the request parsed waits here, not in the thread's read
// buffer, which the next read of any connection of the thread reuses.
void Session::keepUnparsed(const char* data, qint64 size, qint64 used) {
    if (!m_input.isEmpty()) {
        m_inputFrom += used;
        if (m_inputFrom < m_input.size()) return;
        m_input = QByteArray();
        m_inputFrom = 0;
    } else if (used < size) {
        m_input = QByteArray(data + used, static_cast<int>(size - used));
        m_inputFrom = 0;
    }
}

void Session::writeReply(int status, const QByteArray& contentType, const QByteArray& body, bool close) {
    // The head goes into a buffer kept for the connection's next replies.
    std::string& head = m_replyHead;
    head.clear();
    head += "HTTP/1.1 ";
    appendNumber(head, status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\nContent-Type: ";
    head.append(contentType.constData(), static_cast<size_t>(contentType.size()));
    head += "\r\nContent-Length: ";
    appendNumber(head, body.size());
    head += "\r\nAccess-Control-Allow-Origin: *\r\n";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    m_lastActivity.start();
    m_busy = false;
    if (close) m_closing = true;
    send(head.data(), static_cast<qint64>(head.size()), body);
    if (close) m_stream->close();
}

void Session::send(const char* head, qint64 headSize, const QByteArray& body) {
    const bool waiting = unsentBytes() > 0;
    m_stream->write(head, headSize, body);
    m_written += headSize + body.size();
    forgetTakenReplies();
    if (unsentBytes() > 0) m_waitingReplies.push_back({m_written, headSize + body.size()});
    if (!waiting && unsentBytes() > 0) m_lastSent.start();
}

// A reply holds all its bytes here until the client has taken the last of
// them: the stream lets go of a large body only then.
qint64 Session::waitingReplyBytes() const {
    const qint64 taken = m_written - unsentBytes();
    qint64 bytes = 0;
    for (const QPair<qint64, qint64>& reply : m_waitingReplies) {
        if (reply.first > taken) bytes += reply.second;
    }
    return bytes;
}

void Session::forgetTakenReplies() {
    const qint64 taken = m_written - unsentBytes();
    while (!m_waitingReplies.empty() && m_waitingReplies.front().first <= taken) m_waitingReplies.pop_front();
}

qint64 Session::unsentBytes() const { return m_stream->unsent(); }

void Session::onBytesSent() {
    m_lastSent.start();
    m_lastActivity.start();
    forgetTakenReplies();
    processQueue();
}

// Bytes the connection holds or has set aside: input not parsed yet, the
// request being read as announced, requests waiting or being answered with
// the replies expected for them, and replies not taken yet.
qint64 Session::heldBytes() const {
    qint64 held = m_input.size() + waitingReplyBytes() + m_parser.heldBytes() +
                  expectedReply(m_parser.announcedBodyBytes()) + requestBytes(m_current);
    if (m_busy) held += expectedReply(m_current.body.size());
    for (const Request& r : m_queue) held += requestBytes(r) + expectedReply(r.body.size());
    return held;
}

qint64 Session::expectedReply(qint64 bodyBytes) const {
    return static_cast<qint64>(static_cast<double>(bodyBytes) * m_shared->limits.replyBytesPerBodyByte);
}

// Whether what the connection holds, with beyondHeld more and released less,
// fits its allowance and what it has or can take of the budget; what it
// takes stays taken until settled.
bool Session::claim(qint64 beyondHeld, qint64 released) {
    const qint64 need = heldBytes() + beyondHeld - released - m_shared->budget->allowance();
    if (need <= m_taken) return true;
    if (!m_shared->budget->tryTake(need - m_taken)) return false;
    m_taken = need;
    return true;
}

// Takes what the connection holds beyond its allowance, and gives back what
// it no longer holds.
void Session::settle() {
    const qint64 need = qMax<qint64>(0, heldBytes() - m_shared->budget->allowance());
    if (need > m_taken) {
        m_shared->budget->take(need - m_taken);
    } else if (need < m_taken) {
        m_shared->budget->give(m_taken - need);
    }
    m_taken = need;
}

void Session::refuse(int status) {
    m_pendingRefusal = status;
    processQueue();
}

void Session::closeConnection() {
    m_closing = true;
    m_stream->close();
    updateTimers();
}

// Ends the connection at once with a reset, dropping what waits to be sent
// here and in the kernel.
void Session::abortConnection() {
    m_closing = true;
    m_stream->abort();
    stopCounting();
    deleteLater();
    giveBackMemorySoon(parent());
}

// Blank lines alone are no request: they end the connection without a reply.
void Session::onRequestTimeout() {
    if (!m_parser.inMessage()) return;
    if (m_parser.onlyBlankLines()) {
        closeConnection();
    } else {
        refuse(408);
    }
}

// Neither timer is restarted on every request: when the idle timer ends on
// a connection that was busy meanwhile, it waits out the limit from the
// last activity instead.
void Session::onIdleTimeout() {
    const qint64 limit = m_shared->limits.idleTimeoutMs;
    if (unsentBytes() > 0) {
        if (m_lastSent.elapsed() >= limit) return abortConnection();
    } else if (idle() && m_lastActivity.elapsed() >= limit) {
        return closeConnection();
    }
    updateTimers();
}

bool Session::idle() const {
    return !m_busy && !m_closing && m_queue.empty() && m_input.isEmpty() && !m_parser.inMessage();
}

void Session::updateTimers() {
    if (m_parser.inMessage() && !m_closing) {
        if (m_timedMessage != m_parser.messagesBegun()) {
            m_timedMessage = m_parser.messagesBegun();
            m_requestTimer->start(m_shared->limits.requestTimeoutMs);
        }
    } else {
        m_requestTimer->stop();
    }
    // Replies waiting must be taken within the limit; an idle connection
    // must see a request within it. A busy one waits for its reply.
    qint64 since = -1;
    if (unsentBytes() > 0) {
        since = m_lastSent.elapsed();
    } else if (idle()) {
        since = m_lastActivity.elapsed();
    }
    if (since < 0) {
        m_idleTimer->stop();
    } else if (!m_idleTimer->isActive()) {
        m_idleTimer->start(static_cast<int>(qMax<qint64>(0, m_shared->limits.idleTimeoutMs - since)));
    }
}

// ---- managers ----

struct AbstractManage::Private {
    std::vector<std::unique_ptr<Worker>> workers;
    std::shared_ptr<detail::ListenerShared> shared = std::make_shared<detail::ListenerShared>();
    Limits limits;
    std::shared_ptr<MemoryBudget> budget;
    std::atomic<bool> listening{false};
    std::atomic<quint16> port{0};
};

AbstractManage::AbstractManage(int handleThreadCount) : d(new Private) {
    const int count = handleThreadCount < 1 ? 1 : handleThreadCount;
    for (int i = 0; i < count; ++i) {
        d->workers.emplace_back(new Worker);
        d->shared->workers.push_back(d->workers.back().get());
    }
}

// Ending the threads destroys, in each, the listener and the connections it owns.
AbstractManage::~AbstractManage() { d->workers.clear(); }

void AbstractManage::setHttpAcceptedCallback(HttpAcceptedCallback callback) {
    auto shared = std::make_shared<const HttpAcceptedCallback>(std::move(callback));
    QMutexLocker lock(&d->shared->callbackMutex);
    d->shared->callback = std::move(shared);
}

void AbstractManage::setLimits(const Limits& limits) { d->limits = limits; }

void AbstractManage::setMemoryBudget(std::shared_ptr<MemoryBudget> budget) { d->budget = std::move(budget); }

bool AbstractManage::isListening() const { return d->listening; }

quint16 AbstractManage::serverPort() const { return d->port; }

bool AbstractManage::startListen(const QHostAddress& address, quint16 port, std::shared_ptr<detail::TlsContext> tls) {
    if (d->listening) return false;
    d->shared->limits = d->limits;
    d->shared->tls = std::move(tls);
    Worker* first = d->workers.front().get();
    QObject* context = first->context();
    bool ok = false;
    auto start = [&] {
        auto* server = new Server(d->shared, context);
        if (!server->listen(address, port)) {
            delete server;
            return;
        }
        // QTcpServer lets 50 connections wait to be accepted; while the thread
        // is busy (say with handshakes) the kernel drops further ones, which
        // try again only a second or more later. As many as may be served wait.
        ::listen(static_cast<int>(server->socketDescriptor()), qMax(50, d->shared->limits.maxConnections));
        d->port = server->serverPort();
        d->shared->startListening(d->budget ? d->budget : std::make_shared<MemoryBudget>());
        ok = true;
    };
    if (QThread::currentThread() == first) {
        start();
    } else {
        QMetaObject::invokeMethod(context, start, Qt::BlockingQueuedConnection);
    }
    d->listening = ok;
    return ok;
}

TcpServerManage::TcpServerManage(int handleThreadCount) : AbstractManage(handleThreadCount) {}

bool TcpServerManage::listen(const QHostAddress& address, quint16 port) { return startListen(address, port, nullptr); }

SslServerManage::SslServerManage(int handleThreadCount) : AbstractManage(handleThreadCount) {}

bool SslServerManage::listen(const QHostAddress& address, quint16 port, const QByteArray& certPem,
                             const QByteArray& keyPem, const QByteArray& caPem) {
    std::shared_ptr<detail::TlsContext> tls = detail::makeTlsContext(certPem, keyPem, caPem);
    return tls && startListen(address, port, std::move(tls));
}

}  // namespace JQHttpServer
