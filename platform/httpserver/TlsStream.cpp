// The encrypted stream: OpenSSL over the connection's non-blocking
// descriptor, with one SSL_CTX per listener.
#include <QSocketNotifier>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "OpensslPtr.h"
#include "OutputQueue.h"
#include "SocketIo.h"
#include "Stream.h"

namespace JQHttpServer {
namespace detail {

namespace {

using motru::BioChainPtr;
using motru::PKeyPtr;
using motru::X509Ptr;
using SslCtxPtr = motru::OpensslPtr<SSL_CTX, SSL_CTX_free>;

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, in the server's order.
constexpr char kSuites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// No pass phrase is asked for anywhere: an encrypted key cannot serve.
int noPassphrase(char*, int, int, void*) { return 0; }

BioChainPtr memoryBio(const QByteArray& bytes) { return BioChainPtr(BIO_new_mem_buf(bytes.constData(), bytes.size())); }

// The listeners' TLS works in a library context of its own: what TLS loads
// into OpenSSL's default context would slow every certificate the library
// parses in this process.
OSSL_LIB_CTX* tlsLibrary() {
    static OSSL_LIB_CTX* const library = OSSL_LIB_CTX_new();
    return library;
}

X509Ptr readCertificate(BIO* bio) {
    X509Ptr cert(X509_new_ex(tlsLibrary(), nullptr));
    X509* read = cert.get();
    if (!read || !PEM_read_bio_X509(bio, &read, noPassphrase, nullptr)) return nullptr;
    return cert;
}

// What the socket BIO of a connection works on.
struct SocketState {
    int fd = -1;
    bool mayHaveMore = false;  // the last read filled what was asked: the socket may hold more
    bool ended = false;        // the client closed its side
};

int socketWrite(BIO* bio, const char* data, size_t size, size_t* written) {
    auto* socket = static_cast<SocketState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    iovec part{const_cast<char*>(data), size};
    const qint64 n = sendTo(socket->fd, &part, 1);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    if (n == kWouldBlock) BIO_set_retry_write(bio);
    return 0;
}

int socketRead(BIO* bio, char* data, size_t size, size_t* read) {
    auto* socket = static_cast<SocketState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const qint64 n = receiveFrom(socket->fd, data, static_cast<qint64>(size));
    if (n > 0) {
        socket->mayHaveMore = static_cast<size_t>(n) == size;
        *read = static_cast<size_t>(n);
        return 1;
    }
    socket->mayHaveMore = false;
    if (n == kWouldBlock) {
        BIO_set_retry_read(bio);
    } else if (n == kEnded) {
        socket->ended = true;
    }
    return 0;
}

long socketControl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<SocketState*>(BIO_get_data(bio))->ended ? 1 : 0;
    default: return 0;
    }
}

// Sends and receives with MSG_NOSIGNAL, where OpenSSL's own socket BIO
// writes with write(2) and a client gone would raise SIGPIPE.
const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "http socket");
        if (m && !(BIO_meth_set_write_ex(m, socketWrite) && BIO_meth_set_read_ex(m, socketRead) &&
                   BIO_meth_set_ctrl(m, socketControl))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Where a handling thread puts a reply's first record together.
char* recordBuffer() {
    static thread_local std::unique_ptr<char[]> buffer(new char[kRecordBytes]);
    return buffer.get();
}

// The read notifier follows the plain stream's rule: on while the reader
// keeps up, off while it leaves announced bytes waiting. Reads are gated
// the same way: once OpenSSL has nothing whole left and the socket was
// found empty, the next bytes are announced by the notifier.
class TlsStream : public Stream {
public:
    TlsStream(int fd, SSL* ssl, BIO* bio)
        : m_ssl(ssl), m_reader(fd, QSocketNotifier::Read), m_writer(fd, QSocketNotifier::Write) {
        m_socket.fd = fd;
        m_writer.setEnabled(false);
        QObject::connect(&m_reader, &QSocketNotifier::activated, [this] { onReadable(); });
        QObject::connect(&m_writer, &QSocketNotifier::activated, [this] { onWritable(); });
        BIO_set_data(bio, &m_socket);
        BIO_set_init(bio, 1);
        SSL_set_bio(m_ssl, bio, bio);
        SSL_set_accept_state(m_ssl);
    }
    ~TlsStream() override {
        shut();
        SSL_free(m_ssl);
    }

    qintptr descriptor() const override { return m_socket.fd; }
    bool connected() const override { return m_socket.fd >= 0 && !m_ended; }

    qint64 read(char* data, qint64 maxSize) override {
        if (m_socket.fd < 0 || m_ended) return -1;
        m_notified = false;
        if (!m_reader.isEnabled()) m_reader.setEnabled(true);
        if (!m_established || m_drained) return 0;
        ERR_clear_error();
        const int n = SSL_read(m_ssl, data, static_cast<int>(qMin<qint64>(maxSize, INT_MAX)));
        if (n > 0) {
            if (!m_socket.mayHaveMore && !SSL_has_pending(m_ssl)) m_drained = true;
            return n;
        }
        switch (SSL_get_error(m_ssl, n)) {
        case SSL_ERROR_WANT_READ: m_drained = true; return 0;
        case SSL_ERROR_WANT_WRITE:
            m_readWaitsWrite = true;
            m_writer.setEnabled(true);
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            // The client closed its side (with or without saying so first).
            m_ended = true;
            m_reader.setEnabled(false);
            return -1;
        default: fail(); return -1;
        }
    }

    void write(const char* head, qint64 headSize, const QByteArray& body) override {
        if (m_socket.fd < 0) return;
        const qint64 first = bodyWithHead(headSize, body.size());
        if (!m_out.empty() || !m_established || m_writeWaitsRead || headSize + first > kRecordBytes) {
            m_out.pushReply(head, headSize, body);
            return flush();
        }
        // The head and the body's start as one record, in one send.
        char* record = recordBuffer();
        memcpy(record, head, static_cast<size_t>(headSize));
        memcpy(record + headSize, body.constData(), static_cast<size_t>(first));
        ERR_clear_error();
        const int n = SSL_write(m_ssl, record, static_cast<int>(headSize + first));
        if (n <= 0) {
            if (!blocked(n)) return fail();
            // Retried from the queue, which holds the same bytes first.
            m_out.pushReply(head, headSize, body);
            return armWriter();
        }
        // A record may take less (the client asked for short ones): the rest
        // waits, taken from head and body, not the thread's reused buffer.
        if (n < headSize) {
            m_out.pushReply(head + n, headSize - n, body);
        } else {
            m_out.pushBody(body, n - headSize);
        }
        if (!m_out.empty()) flush();
    }

    qint64 unsent() const override { return m_out.bytes(); }

    void close() override {
        if (m_socket.fd < 0) return;
        m_closing = true;
        if (m_out.empty()) finish();
    }

    void abort() override {
        resetOnClose(m_socket.fd);
        shut();
    }

private:
    void onReadable() {
        if (!m_established) return handshake();
        if (m_writeWaitsRead) {
            m_writeWaitsRead = false;
            flush();
            if (m_socket.fd < 0) return;
        }
        if (m_notified) {
            m_reader.setEnabled(false);
            return;
        }
        announce();
    }

    void onWritable() {
        if (!m_established) return handshake();
        if (m_readWaitsWrite) {
            m_readWaitsWrite = false;
            m_writer.setEnabled(!m_out.empty());
            announce();
            if (m_socket.fd < 0) return;
        }
        flush();
    }

    void announce() {
        m_notified = true;
        m_drained = false;
        m_socket.mayHaveMore = true;
        if (m_events.readable) m_events.readable();
    }

    void handshake() {
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1) {
            m_established = true;
            m_writer.setEnabled(false);
            // The client's first request may have come with the end of the handshake.
            if (SSL_has_pending(m_ssl) || m_socket.mayHaveMore) announce();
            if (m_socket.fd >= 0 && !m_out.empty()) flush();
            return;
        }
        switch (SSL_get_error(m_ssl, r)) {
        case SSL_ERROR_WANT_READ: m_writer.setEnabled(false); return;
        case SSL_ERROR_WANT_WRITE: m_writer.setEnabled(true); return;
        default: return fail();
        }
    }

    // What waits, one record at a time, until the socket takes no more. A
    // record that did not go whole is retried with the same bytes.
    void flush() {
        bool took = false;
        while (!m_out.empty() && m_established && !m_writeWaitsRead) {
            ERR_clear_error();
            const int n =
                SSL_write(m_ssl, m_out.frontData(), static_cast<int>(qMin<qint64>(m_out.frontSize(), INT_MAX)));
            if (n <= 0) {
                if (!blocked(n)) return fail();
                break;
            }
            m_out.consume(n);
            took = true;
        }
        armWriter();
        if (m_out.empty() && m_closing) return finish();
        if (took && m_events.sent) m_events.sent();
    }

    // Whether a failed SSL_write only has to wait for the socket.
    bool blocked(int result) {
        switch (SSL_get_error(m_ssl, result)) {
        case SSL_ERROR_WANT_WRITE: return true;
        case SSL_ERROR_WANT_READ:
            m_writeWaitsRead = true;
            m_reader.setEnabled(true);
            return true;
        default: return false;
        }
    }

    void armWriter() {
        if (!m_established) return;  // the handshake arms it itself
        const bool wanted = (!m_out.empty() && !m_writeWaitsRead) || m_readWaitsWrite;
        if (m_writer.isEnabled() != wanted) m_writer.setEnabled(wanted);
    }

    // Everything written is sent: the connection ends, saying so first.
    void finish() {
        if (m_established && !m_failed) {
            ERR_clear_error();
            SSL_shutdown(m_ssl);
        }
        shut();
        if (m_events.ended) m_events.ended();
    }

    // The handshake, a record or a send failed: the connection is gone.
    void fail() {
        ERR_clear_error();
        m_failed = true;
        resetOnClose(m_socket.fd);
        finish();
    }

    void shut() {
        if (m_socket.fd < 0) return;
        m_reader.setEnabled(false);
        m_writer.setEnabled(false);
        ::close(m_socket.fd);
        m_socket.fd = -1;
        m_out.clear();
    }

    SSL* m_ssl;
    SocketState m_socket;
    QSocketNotifier m_reader;
    QSocketNotifier m_writer;
    bool m_established = false;     // the handshake is done
    bool m_notified = false;        // readable announced, not read since
    bool m_drained = false;         // nothing to read until the notifier says so
    bool m_readWaitsWrite = false;  // OpenSSL must send before it can read on
    bool m_writeWaitsRead = false;  // and the other way round
    bool m_ended = false;           // the client's stream has ended
    bool m_closing = false;
    bool m_failed = false;
    OutputQueue m_out;
};

}  // namespace

struct TlsContext {
    SslCtxPtr ssl;
};

std::shared_ptr<TlsContext> makeTlsContext(const QByteArray& certPem, const QByteArray& keyPem,
                                           const QByteArray& caPem) {
    const BioChainPtr certBio = memoryBio(certPem), keyBio = memoryBio(keyPem), caBio = memoryBio(caPem);
    if (!certBio || !keyBio || !caBio || !socketMethod() || !tlsLibrary()) return nullptr;
    const X509Ptr cert = readCertificate(certBio.get());
    const PKeyPtr key(PEM_read_bio_PrivateKey_ex(keyBio.get(), nullptr, noPassphrase, nullptr, tlsLibrary(), nullptr));
    std::vector<X509Ptr> cas;
    while (X509Ptr ca = readCertificate(caBio.get())) cas.push_back(std::move(ca));
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (!cert || !key || cas.empty()) return nullptr;
    const int algorithm = EVP_PKEY_get_base_id(key.get());
    if (algorithm != EVP_PKEY_RSA && algorithm != EVP_PKEY_EC) return nullptr;

    SslCtxPtr ssl(SSL_CTX_new_ex(tlsLibrary(), nullptr, TLS_server_method()));
    SSL_CTX* c = ssl.get();
    bool ok = c && SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) == 1 && SSL_CTX_set_cipher_list(c, kSuites) == 1 &&
              SSL_CTX_use_certificate(c, cert.get()) == 1;
    // The chain sent: the certificate, then the CA certificates.
    for (const X509Ptr& ca : cas) ok = ok && SSL_CTX_add1_chain_cert(c, ca.get()) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(c, key.get()) == 1 && SSL_CTX_check_private_key(c) == 1;
    ERR_clear_error();
    if (!ok) return nullptr;
    // Every connection makes a full handshake: no session is kept or resumed.
    // A client that closes without saying so has still ended its stream.
    SSL_CTX_set_options(c, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record is read with what follows it in one call, not its header first.
    SSL_CTX_set_read_ahead(c, 1);
    auto context = std::make_shared<TlsContext>();
    context->ssl = std::move(ssl);
    return context;
}

std::unique_ptr<Stream> openTlsStream(qintptr fd, const TlsContext& context) {
    SSL* ssl = makeNonBlocking(fd) ? SSL_new(context.ssl.get()) : nullptr;
    BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        ::close(static_cast<int>(fd));
        return nullptr;
    }
    return std::make_unique<TlsStream>(static_cast<int>(fd), ssl, bio);
}

}  // namespace detail
}  // namespace JQHttpServer
