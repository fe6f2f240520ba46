#include "Stream.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "OutputQueue.h"
#include "SocketIo.h"

namespace JQHttpServer {
namespace detail {

namespace {

// Pieces of waiting output handed to the kernel in one call.
constexpr int kSendPieces = 16;

// A plain connection on its descriptor, without Qt's socket classes: Qt asks
// the kernel how much is there before every read and copies through its own
// buffers, where one read into the caller's buffer does. The read notifier
// stays on while the reader keeps up; it is switched off only when the
// reader leaves bytes waiting, so that they do not wake the loop again.
class PlainStream : public Stream {
public:
    explicit PlainStream(int fd) : m_fd(fd), m_reader(fd, QSocketNotifier::Read), m_writer(fd, QSocketNotifier::Write) {
        m_writer.setEnabled(false);
        QObject::connect(&m_reader, &QSocketNotifier::activated, [this] { onReadable(); });
        QObject::connect(&m_writer, &QSocketNotifier::activated, [this] { onWritable(); });
    }
    ~PlainStream() override { shut(); }

    qintptr descriptor() const override { return m_fd; }
    bool connected() const override { return m_fd >= 0 && !m_ended; }

    qint64 read(char* data, qint64 maxSize) override {
        if (m_fd < 0 || m_ended) return -1;
        m_notified = false;
        if (!m_reader.isEnabled()) m_reader.setEnabled(true);
        // A read that did not fill the buffer emptied the socket: the next
        // bytes are announced by the notifier.
        if (!m_mayHaveMore) return 0;
        const qint64 n = receiveFrom(m_fd, data, maxSize);
        if (n > 0) {
            m_mayHaveMore = n == maxSize;
            return n;
        }
        if (n == kWouldBlock) {
            m_mayHaveMore = false;
            return 0;
        }
        m_ended = true;  // the client closed its side, or the connection failed
        m_reader.setEnabled(false);
        return -1;
    }

    void write(const char* head, qint64 headSize, const QByteArray& body) override {
        if (m_fd < 0) return;
        if (!m_out.empty()) {
            m_out.pushReply(head, headSize, body);
            return;
        }
        iovec parts[2] = {{const_cast<char*>(head), static_cast<size_t>(headSize)},
                          {const_cast<char*>(body.constData()), static_cast<size_t>(body.size())}};
        qint64 sent = sendTo(m_fd, parts, body.isEmpty() ? 1 : 2);
        if (sent == kFailed) return fail();
        if (sent == kWouldBlock) sent = 0;
        if (sent < headSize) {
            m_out.pushReply(head + sent, headSize - sent, body);
        } else {
            m_out.pushBody(body, sent - headSize);
        }
        if (!m_out.empty()) m_writer.setEnabled(true);
    }

    qint64 unsent() const override { return m_out.bytes(); }

    void close() override {
        if (m_fd < 0) return;
        m_closing = true;
        if (m_out.empty()) finish();
    }

    void abort() override {
        resetOnClose(m_fd);
        shut();
    }

private:
    void onReadable() {
        if (m_notified) {
            // The reader left the bytes announced before: wait until it reads.
            m_reader.setEnabled(false);
            return;
        }
        m_notified = true;
        m_mayHaveMore = true;
        if (m_events.readable) m_events.readable();
    }

    void onWritable() {
        bool took = false;
        while (!m_out.empty()) {
            iovec parts[kSendPieces];
            const qint64 n = sendTo(m_fd, parts, m_out.gather(parts, kSendPieces));
            if (n == kWouldBlock) break;
            if (n == kFailed) return fail();
            took = took || n > 0;
            m_out.consume(n);
        }
        if (m_out.empty()) {
            m_writer.setEnabled(false);
            if (m_closing) return finish();
        }
        if (took && m_events.sent) m_events.sent();
    }

    // Everything written is sent: the connection ends.
    void finish() {
        shut();
        if (m_events.ended) m_events.ended();
    }

    // A send failed: the connection is gone.
    void fail() {
        resetOnClose(m_fd);
        finish();
    }

    void shut() {
        if (m_fd < 0) return;
        m_reader.setEnabled(false);
        m_writer.setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
        m_out.clear();
    }

    int m_fd;
    QSocketNotifier m_reader;
    QSocketNotifier m_writer;
    bool m_notified = false;     // readable announced, not read since
    bool m_mayHaveMore = false;  // the socket may hold unread bytes
    bool m_ended = false;        // the client's stream has ended
    bool m_closing = false;
    OutputQueue m_out;
};

}  // namespace

bool makeNonBlocking(qintptr fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    return flags >= 0 && ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK) == 0;
}

void resetOnClose(int fd) {
    if (fd < 0) return;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

qint64 receiveFrom(int fd, char* data, qint64 maxSize) {
    ssize_t n;
    do {
        n = ::recv(fd, data, static_cast<size_t>(maxSize), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
    return n == 0 ? kEnded : kFailed;
}

qint64 sendTo(int fd, iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
}

std::unique_ptr<Stream> openPlainStream(qintptr fd) {
    if (!makeNonBlocking(fd)) {
        ::close(static_cast<int>(fd));
        return nullptr;
    }
    return std::make_unique<PlainStream>(static_cast<int>(fd));
}

}  // namespace detail
}  // namespace JQHttpServer
