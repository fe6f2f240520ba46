// Incremental parser of HTTP/1.1 requests on one connection (http-parser
// underneath), with the bounds of one request: head size and body size.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>

namespace JQHttpServer {

struct Request {
    QByteArray method;  // "GET", "POST", ...
    QByteArray url;     // request target as sent
    // The header lines (and those of a chunked body's trailer) in order: each
    // name and each value as its size (native quint32) and its bytes.
    QByteArray headerData;
    QByteArray body;
    bool keepAlive = true;        // the connection may carry another request
    bool expectContinue = false;  // "Expect: 100-continue"

    // visit(name, nameSize, value, valueSize) for each header in order.
    template <typename Visit>
    void forEachHeader(Visit visit) const {
        const char* at = headerData.constData();
        const char* const end = at + headerData.size();
        auto part = [&at](int* size) {
            quint32 n;
            memcpy(&n, at, sizeof n);
            const char* bytes = at + sizeof n;
            at = bytes + n;
            *size = static_cast<int>(n);
            return bytes;
        };
        while (at < end) {
            int nameSize, valueSize;
            const char* name = part(&nameSize);
            const char* value = part(&valueSize);
            visit(name, nameSize, value, valueSize);
        }
    }
    QList<QPair<QByteArray, QByteArray>> headers() const;
};

class RequestParser {
public:
    RequestParser(qint64 maxHeadBytes, qint64 maxBodyBytes);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Asked each time the request being read announces more body: its
    // length once its head is complete, or a chunk's size. The request's
    // heldBytes() and announcedBodyBytes() count it already; false refuses
    // the request with 503.
    void setAdmission(std::function<bool()> admit);

    // Parses the next bytes of the stream and appends the requests they
    // complete to out. Returns 0 while the stream is sound, else the status
    // with which the connection is to be refused: 400 malformed (also a
    // version other than HTTP/1.0 and 1.1, a header name that is no token, a
    // transfer coding other than a lone "chunked"), 413 body too large (as
    // soon as a length or chunk size says so), 431 head too large (every byte
    // counts, blank lines before the request line included), 503 when the
    // admission refuses its body. After a refusal, or after a request that
    // ends the connection (no keep-alive, upgrade), further input is ignored.
    int feed(const char* data, qint64 size, std::deque<Request>& out);
    // As feed, but stops after the first request that the bytes complete;
    // *used tells how many were taken. The rest is to be fed again later.
    int feedOne(const char* data, qint64 size, std::deque<Request>& out, qint64* used);

    // A request has begun and is not complete yet; any byte after the
    // previous request begins the next one, blank lines included.
    bool inMessage() const;
    // What has arrived of the request begun is only blank lines.
    bool onlyBlankLines() const;
    // The head of the request being read is complete and it asked for
    // "100 Continue"; cleared by the call.
    bool takeContinueRequest();
    // Number of requests begun so far on this connection.
    quint64 messagesBegun() const;
    // Bytes the request being read holds: its target, its headers and its
    // body, which counts with what has been announced of it.
    qint64 heldBytes() const;
    // Its body as announced so far.
    qint64 announcedBodyBytes() const;
    bool finished() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

}  // namespace JQHttpServer
