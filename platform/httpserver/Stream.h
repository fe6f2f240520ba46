// The byte stream under one connection of the server kit: a plain or an
// encrypted socket, read and written directly on its descriptor.
#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

namespace JQHttpServer {
namespace detail {

class Stream {
public:
    // What the stream reports, on its thread.
    struct Events {
        std::function<void()> readable;  // bytes, or the end, may be read
        std::function<void()> sent;      // the client took bytes that waited
        std::function<void()> ended;     // the connection is closed; nothing more comes
    };

    virtual ~Stream() = default;
    void setEvents(Events events) { m_events = std::move(events); }

    // The socket, or -1 once it is closed.
    virtual qintptr descriptor() const = 0;
    virtual bool connected() const = 0;
    // Up to maxSize bytes of the client's stream: the count read, 0 when
    // none are there now, -1 when it has ended.
    virtual qint64 read(char* data, qint64 maxSize) = 0;
    // Head and body after what waits, in order; what the socket does not take
    // at once waits (a large body shared, not copied).
    virtual void write(const char* head, qint64 headSize, const QByteArray& body) = 0;
    // Bytes written that the client has not taken yet, wherever they wait.
    virtual qint64 unsent() const = 0;
    // Closes once everything written has been sent.
    virtual void close() = 0;
    // Closes at once with a reset, dropping what waits; reports no end.
    virtual void abort() = 0;

protected:
    Events m_events;
};

// What the connections of one HTTPS listener share: TLS 1.2 with its
// suites, the certificate with its chain, and the private key.
struct TlsContext;

// Null when the material cannot serve: no certificate, no CA certificate,
// or a key (RSA or EC) that does not belong to the first certificate.
std::shared_ptr<TlsContext> makeTlsContext(const QByteArray& certPem, const QByteArray& keyPem,
                                           const QByteArray& caPem);

// Null when the descriptor cannot serve; it is closed then.
std::unique_ptr<Stream> openPlainStream(qintptr fd);
std::unique_ptr<Stream> openTlsStream(qintptr fd, const TlsContext& context);

}  // namespace detail
}  // namespace JQHttpServer
