// Reply bytes of one connection that wait for its socket, in pieces.
#pragma once

#include <QByteArray>

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace JQHttpServer {
namespace detail {

// The most plaintext one TLS record carries.
constexpr qint64 kRecordBytes = 16 * 1024;

// How much of a body goes with its head, in one piece (and over TLS in one
// record): all of a small one, the start of a large one.
inline qint64 bodyWithHead(qint64 headSize, qint64 bodySize) {
    return headSize >= kRecordBytes ? 0 : std::min(bodySize, kRecordBytes - headSize);
}

class OutputQueue {
public:
    bool empty() const { return m_pieces.empty(); }
    // Bytes waiting.
    qint64 bytes() const { return m_bytes; }

    // A reply: its head with the start of its body together, the rest of
    // the body after them.
    void pushReply(const char* head, qint64 headSize, const QByteArray& body) {
        const qint64 first = bodyWithHead(headSize, body.size());
        append(head, headSize, body.constData(), first);
        pushBody(body, first);
    }

    // The body from an offset: a small rest copied, a large one shared.
    void pushBody(const QByteArray& body, qint64 from) {
        const qint64 rest = body.size() - from;
        if (rest <= 0) return;
        if (rest <= kRecordBytes) return append(body.constData() + from, rest, nullptr, 0);
        m_bytes += rest;
        m_pieces.push_back({body, from, false});
    }

    // The first piece from where it stands.
    const char* frontData() const { return m_pieces.front().bytes.constData() + m_pieces.front().from; }
    qint64 frontSize() const { return m_pieces.front().bytes.size() - m_pieces.front().from; }

    // Up to max of the first pieces, for one gathering send; their count.
    int gather(iovec* parts, int max) const {
        int count = 0;
        for (auto it = m_pieces.begin(); it != m_pieces.end() && count < max; ++it, ++count) {
            parts[count] = {const_cast<char*>(it->bytes.constData()) + it->from,
                            static_cast<size_t>(it->bytes.size() - it->from)};
        }
        return count;
    }

    // Drops the first n bytes, which the socket took.
    void consume(qint64 n) {
        m_bytes -= n;
        while (n > 0) {
            Piece& front = m_pieces.front();
            const qint64 rest = front.bytes.size() - front.from;
            if (n < rest) {
                front.from += n;
                return;
            }
            n -= rest;
            m_pieces.pop_front();
        }
    }

    void clear() {
        m_pieces.clear();
        m_bytes = 0;
    }

private:
    struct Piece {
        QByteArray bytes;
        qint64 from;
        bool ours;  // made here, not shared: more may be appended
    };

    // Small bytes go into blocks of up to a record, so that what waits holds
    // about what it counts: not a buffer of its own for each reply, nor a
    // share of a caller's larger one.
    void append(const char* a, qint64 aSize, const char* b, qint64 bSize) {
        const qint64 size = aSize + bSize;
        if (!m_pieces.empty() && m_pieces.back().ours && m_pieces.back().bytes.size() + size <= kRecordBytes) {
            QByteArray& tail = m_pieces.back().bytes;
            tail.append(a, static_cast<int>(aSize));
            tail.append(b, static_cast<int>(bSize));
        } else {
            QByteArray block(static_cast<int>(size), Qt::Uninitialized);
            memcpy(block.data(), a, static_cast<size_t>(aSize));
            if (bSize > 0) memcpy(block.data() + aSize, b, static_cast<size_t>(bSize));
            m_pieces.push_back({std::move(block), 0, true});
        }
        m_bytes += size;
    }

    std::deque<Piece> m_pieces;
    qint64 m_bytes = 0;
};

}  // namespace detail
}  // namespace JQHttpServer
