// Embedded HTTP and HTTPS server for the local service: listeners with their
// own handling threads, keep-alive connections, bounded requests.
//
// Each manager runs its handling threads with their own event loops; the
// accepted-session callback runs on the thread that owns the connection once
// a request is complete, and may block. Requests of one connection are
// handed over one after the other, each after the previous one was answered.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "RequestParser.h"

class QTimer;

namespace JQHttpServer {

// Bounds of the connections of one listener.
struct Limits {
    int maxConnections = 128;                // more are closed at once
    qint64 maxHeadBytes = 64 * 1024;         // 431
    qint64 maxBodyBytes = 32 * 1024 * 1024;  // 413
    int requestTimeoutMs = 30 * 1000;        // from a request's first byte to its end; 408
    // No request on an open connection: closed. Replies waiting that the
    // client takes nothing of for as long: the connection is aborted.
    int idleTimeoutMs = 60 * 1000;
    // Reply bytes a connection may hold unsent; beyond, its next request
    // waits (a single reply may be larger and goes out whole, when the
    // memory budget has room for it).
    qint64 maxUnsentBytes = 256 * 1024;
    // Reply bytes expected for each byte of a request's body: set aside in
    // the memory budget from the request's head until it is answered.
    double replyBytesPerBodyByte = 0;
};

class Session;
using HttpAcceptedCallback = std::function<void(QPointer<Session>)>;

namespace detail {
struct ListenerShared;
class Stream;
struct TlsContext;
}  // namespace detail

// The memory that the connections of the listeners sharing it may hold
// together: requests being received or waiting (a body counts with the
// length its head announces, before it arrives), the replies expected for
// them, and reply bytes that their clients have not taken yet. Each
// connection the listeners may keep has an allowance set aside, and a
// connection draws on the rest only beyond its allowance, so that a client
// asking little is served however much the others hold. A request that
// would pass what is left is refused with 503 before its body is read; a
// reply that would pass it is replaced with a 503. Connections for which no
// allowance is left (listeners keeping more than the capacity allows) are
// closed at once.
class MemoryBudget {
public:
    static constexpr qint64 kDefaultCapacity = 128 * 1024 * 1024;
    static constexpr qint64 kDefaultAllowance = 64 * 1024;

    explicit MemoryBudget(qint64 capacity = kDefaultCapacity, qint64 allowance = kDefaultAllowance)
        : m_capacity(capacity), m_allowance(allowance) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    qint64 capacity() const { return m_capacity; }
    qint64 allowance() const { return m_allowance; }
    // The allowances of the open connections and what they hold beyond them.
    qint64 held() const;

private:
    friend class Session;
    friend struct detail::ListenerShared;

    // Sets aside (or, negative, frees) the allowances of that many connections.
    void reserveConnections(int count);
    bool openConnection();
    void closeConnection();
    // Takes n bytes beyond the allowances when they fit.
    bool tryTake(qint64 n);
    // Takes n bytes that are held already, whether they fit or not.
    void take(qint64 n);
    void give(qint64 n);

    const qint64 m_capacity;
    const qint64 m_allowance;
    mutable QMutex m_mutex;
    int m_reserved = 0;   // connections the listeners may keep
    int m_open = 0;       // connections open
    qint64 m_beyond = 0;  // bytes held beyond the allowances
};

// One client connection; the request being answered is its current request,
// whose data are let go once it is answered and the callback has returned.
class Session : public QObject {
    Q_OBJECT
public:
    ~Session() override;

    QString requestMethod() const;
    QString requestUrl() const;
    QByteArray requestBody() const;

    // True once the client has closed or reset the connection (or shut down
    // its sending side). On the handling thread; it looks at the socket
    // itself, so it holds while the accepted-session callback blocks there.
    bool peerGone() const;

    // Answer the current request. Every reply carries
    // "Access-Control-Allow-Origin: *". A second reply to one request is ignored.
    void replyJsonObject(const QJsonObject& object, int httpStatusCode = 200);
    void replyBytes(const QByteArray& body, const QByteArray& contentType, int httpStatusCode = 200);

private:
    friend struct detail::ListenerShared;
    Session(std::unique_ptr<detail::Stream> stream, std::shared_ptr<detail::ListenerShared> shared, QObject* parent);

    void onReadable();
    void onStreamEnded();
    void processQueue();
    void keepUnparsed(const char* data, qint64 size, qint64 used);
    void scheduleProcessing();
    void writeReply(int status, const QByteArray& contentType, const QByteArray& body, bool close);
    void send(const char* head, qint64 headSize, const QByteArray& body);
    qint64 unsentBytes() const;
    void onBytesSent();
    void refuse(int status);
    void closeConnection();
    void abortConnection();
    void onRequestTimeout();
    void onIdleTimeout();
    bool idle() const;
    void updateTimers();
    void stopCounting();
    qint64 heldBytes() const;
    qint64 waitingReplyBytes() const;
    void forgetTakenReplies();
    qint64 expectedReply(qint64 bodyBytes) const;
    bool claim(qint64 beyondHeld = 0, qint64 released = 0);
    void settle();

    std::unique_ptr<detail::Stream> m_stream;
    std::shared_ptr<detail::ListenerShared> m_shared;
    RequestParser m_parser;
    std::deque<Request> m_queue;
    QByteArray m_input;   // bytes read after the requests parsed so far
    int m_inputFrom = 0;  // where the first of them stands
    Request m_current;
    bool m_busy = false;        // the current request awaits its reply
    bool m_processing = false;  // inside processQueue
    bool m_closing = false;
    bool m_counted = true;       // counts against the listener's connection limit
    int m_pendingRefusal = 0;    // status to send once earlier requests are answered
    quint64 m_timedMessage = 0;  // the request the request timer runs for
    QTimer* m_requestTimer;
    QTimer* m_idleTimer;
    QElapsedTimer m_lastActivity;  // since the last request bytes read or reply bytes written
    QElapsedTimer m_lastSent;      // since unsent bytes began to wait or the client last took some
    std::string m_replyHead;
    qint64 m_taken = 0;    // taken from the memory budget beyond the allowance
    qint64 m_written = 0;  // bytes written to the stream so far
    // Replies the client has not taken all of: where each ends in the bytes
    // written, and its size.
    std::deque<QPair<qint64, qint64>> m_waitingReplies;
};

class AbstractManage {
public:
    explicit AbstractManage(int handleThreadCount);
    virtual ~AbstractManage();
    AbstractManage(const AbstractManage&) = delete;
    AbstractManage& operator=(const AbstractManage&) = delete;

    void setHttpAcceptedCallback(HttpAcceptedCallback callback);
    // Takes effect for listeners started afterwards.
    void setLimits(const Limits& limits);
    // The budget the listener's connections draw on, which other listeners
    // may share; takes effect for listeners started afterwards. Without one a
    // listener has a budget of its own with the default figures.
    void setMemoryBudget(std::shared_ptr<MemoryBudget> budget);

    bool isListening() const;
    quint16 serverPort() const;

protected:
    // tls null: plain HTTP.
    bool startListen(const QHostAddress& address, quint16 port, std::shared_ptr<detail::TlsContext> tls);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

class TcpServerManage : public AbstractManage {
public:
    explicit TcpServerManage(int handleThreadCount = 1);
    bool listen(const QHostAddress& address, quint16 port);
};

class SslServerManage : public AbstractManage {
public:
    explicit SslServerManage(int handleThreadCount = 1);
    // Serves TLS 1.2 with this certificate and private key (PEM) and sends the
    // CA certificates with it; asks clients for no certificate. False when the
    // material cannot be read or the key does not belong to the certificate.
    bool listen(const QHostAddress& address, quint16 port, const QByteArray& certPem, const QByteArray& keyPem,
                const QByteArray& caPem);
};

}  // namespace JQHttpServer
