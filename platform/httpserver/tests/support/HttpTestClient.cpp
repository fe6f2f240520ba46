/*
 * Speaks HTTP/1.1 to a server on loopback over one blocking socket, with OpenSSL on top when TLS
 * options are given. Connecting comes first; requests then go out through one send loop, and
 * replies come in through one read routine that hides whether the bytes are plain or decrypted.
 * Reply bytes are fed to http_parser, whose callbacks fill a Response, and whatever follows a
 * complete reply is kept for the next read. Closing drops the TLS state, the socket and those kept
 * bytes together, so the same object can connect again.
 */
#include "HttpTestClient.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace httptest {

namespace {

// What the parser callbacks share while one reply is read. The parser may hand over a header name
// or value in several pieces, so both are gathered here until the header is known to be whole.
struct ParseState {
    Response* out = nullptr;
    std::string field, value;
    bool inValue = false;
    bool complete = false;

    // Stores the gathered header, if there is one, under its lower-cased name. A repeated name
    // replaces the earlier value.
    void flush() {
        if (!field.empty()) {
            std::transform(field.begin(), field.end(), field.begin(), ::tolower);
            out->headers[field] = value;
        }
        field.clear();
        value.clear();
        inValue = false;
    }
};

ParseState* st(http_parser* p) { return static_cast<ParseState*>(p->data); }

const http_parser_settings& settings() {
    static const http_parser_settings s = [] {
        http_parser_settings x;
        http_parser_settings_init(&x);
        x.on_header_field = [](http_parser* p, const char* at, size_t len) {
            // A piece of a name that follows a value starts a new header, so the previous one is
            // stored first; a piece that follows a name only extends it.
            if (st(p)->inValue) st(p)->flush();
            st(p)->field.append(at, len);
            return 0;
        };
        x.on_header_value = [](http_parser* p, const char* at, size_t len) {
            st(p)->inValue = true;
            st(p)->value.append(at, len);
            return 0;
        };
        x.on_headers_complete = [](http_parser* p) {
            // No further name comes after the last header to trigger its storing, so it is done
            // here.
            st(p)->flush();
            st(p)->out->status = static_cast<int>(p->status_code);
            // A 100 Continue is followed by the real response.
            return 0;
        };
        x.on_body = [](http_parser* p, const char* at, size_t len) {
            st(p)->out->body.append(at, len);
            return 0;
        };
        x.on_message_complete = [](http_parser* p) {
            if (p->status_code == 100) {
                st(p)->out->headers.clear();
                return 0;
            }
            st(p)->complete = true;
            // Pausing makes the parser stop at the end of this reply. Otherwise it would run on
            // into the next one and append that to the same Response.
            http_parser_pause(p, 1);
            return 0;
        };
        return x;
    }();
    return s;
}

// Never negative, because poll takes a negative time-out as waiting forever. Parts of a
// millisecond are cut off: 0.6 ms left gives 0.
int remainingMs(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// OpenSSL writes to the socket with write(2): on a connection the server
// has reset, that raises SIGPIPE. While one lives, this thread's writes fail
// with EPIPE instead, and a SIGPIPE they raised is taken back.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~NoSigpipe() {
        const timespec none{0, 0};
        // Pending signals are collected while SIGPIPE is still blocked; restoring the mask first
        // would deliver them. The zero time-out makes this return at once when none is pending.
        while (sigtimedwait(&m_pipe, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }

private:
    sigset_t m_pipe;
    sigset_t m_before;
};

}  // namespace

// The OpenSSL side of a connection. It doesn't own the socket: SSL_set_fd leaves closing the
// descriptor to the Client.
struct Client::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int endedWith = SSL_ERROR_NONE;  // what the last read that gave no bytes reported
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

Client::Client() = default;

Client::~Client() { close(); }

void Client::close() {
    m_tls.reset();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Bytes left over from this connection must not be parsed as the start of a reply on the next
    // one.
    m_pending.clear();
}

void Client::reset() {
    if (m_fd >= 0) {
        // Lingering for zero seconds makes close drop unsent data and send a reset.
        const linger abort{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close();
}

bool Client::connect(uint16_t port, const TlsOptions* tls, int timeoutMs) {
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connecting, since the TCP handshake settles how far the receive window can scale.
    if (m_receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
    // Milliseconds split into seconds and microseconds: 1500 becomes 1 s and 500000 us. On Linux
    // the send time-out also bounds the connect call.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    if (!tls) return true;

    m_tls.reset(new Tls);
    m_tls->ctx = SSL_CTX_new(TLS_client_method());
    if (!m_tls->ctx) return false;
    if (tls->tls13Only) SSL_CTX_set_min_proto_version(m_tls->ctx, TLS1_3_VERSION);
    if (!tls->cipherList.empty() && SSL_CTX_set_cipher_list(m_tls->ctx, tls->cipherList.c_str()) != 1) return false;
    if (!tls->caPem.empty()) {
        BIO* bio = BIO_new_mem_buf(tls->caPem.data(), static_cast<int>(tls->caPem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!ca) return false;
        X509_STORE_add_cert(SSL_CTX_get_cert_store(m_tls->ctx), ca);
        // The store took its own reference, so this only gives up ours.
        X509_free(ca);
        SSL_CTX_set_verify(m_tls->ctx, SSL_VERIFY_PEER, nullptr);
    }
    m_tls->ssl = SSL_new(m_tls->ctx);
    if (!m_tls->ssl) return false;
    // Checking the chain alone would accept any certificate from this CA; this also ties it to the
    // address.
    if (!tls->caPem.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_tls->ssl), "127.0.0.1");
    if (tls->maxFragmentLength) {
        const uint8_t code = tls->maxFragmentLength == 512    ? TLSEXT_max_fragment_length_512
                             : tls->maxFragmentLength == 1024 ? TLSEXT_max_fragment_length_1024
                             : tls->maxFragmentLength == 2048 ? TLSEXT_max_fragment_length_2048
                             : tls->maxFragmentLength == 4096 ? TLSEXT_max_fragment_length_4096
                                                              : TLSEXT_max_fragment_length_DISABLED;
        // A size outside the four listed, such as 1000, fails the connect instead of going on
        // without a bound.
        if (code == TLSEXT_max_fragment_length_DISABLED || SSL_set_tlsext_max_fragment_length(m_tls->ssl, code) != 1)
            return false;
    }
    SSL_set_fd(m_tls->ssl, m_fd);
    // The handshake also reads, so without this a silent server would block SSL_connect
    // indefinitely.
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_connect(m_tls->ssl) != 1) {
        ERR_clear_error();
        close();
        return false;
    }
    return true;
}

// Loops because one call may take only part of the bytes. False can come after some of them have
// gone out.
bool Client::sendRaw(const std::string& bytes) {
    if (m_fd < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        long n;
        if (m_tls) {
            const NoSigpipe guard;
            n = SSL_write(m_tls->ssl, bytes.data() + off,
                          static_cast<int>(std::min<size_t>(bytes.size() - off, 1 << 20)));
        } else {
            n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// extraHeaders goes in as it stands, so each line in it must end with CRLF. Content-Length is
// always the body's real size.
bool Client::sendRequest(const std::string& method, const std::string& body, const std::string& extraHeaders) {
    std::string req = method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return sendRaw(req);
}

// Gives the number of bytes read, 0 at the end of the stream, -2 when poll has nothing to offer,
// and another negative value on an error or without a socket.
long Client::readSome(char* buf, size_t len, int timeoutMs) {
    if (m_fd < 0) return -1;
    // Bytes OpenSSL has already decrypted are invisible to poll, which could wait in vain for more
    // on the socket.
    if (m_tls && SSL_pending(m_tls->ssl) > 0) return SSL_read(m_tls->ssl, buf, static_cast<int>(len));
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return -2;  // time-out
    if (m_tls) {
        long n = SSL_read(m_tls->ssl, buf, static_cast<int>(len));
        if (n <= 0) {
            // Asked before the error queue is cleared, because SSL_get_error looks at that queue
            // too.
            m_tls->endedWith = SSL_get_error(m_tls->ssl, static_cast<int>(n));
            ERR_clear_error();
        }
        return n;
    }
    long n;
    do {
        n = ::recv(m_fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until one reply is complete, starting with bytes kept from the previous call. On a
// time-out or parse error, ok stays false and the Response holds what was parsed so far.
Response Client::readResponse(int timeoutMs) {
    Response resp;
    ParseState state;
    state.out = &resp;
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = &state;
    // One deadline covers the whole reply, so a server trickling bytes can't renew the time-out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    std::string data;
    data.swap(m_pending);
    char buf[65536];
    for (;;) {
        if (!data.empty()) {
            size_t used = http_parser_execute(&parser, &settings(), data.data(), data.size());
            // Tested before the parser's error, since the pause that ends a complete reply is
            // itself reported as one. With replies of 120 and 80 bytes in one read, used is 120
            // and the other 80 are kept.
            if (state.complete) {
                m_pending = data.substr(used);
                resp.ok = true;
                return resp;
            }
            if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) return resp;
            data.clear();
        }
        long n = readSome(buf, sizeof buf, remainingMs(end));
        if (n == 0) {
            // The end of the stream may complete a response without a length.
            http_parser_execute(&parser, &settings(), nullptr, 0);
            resp.ok = state.complete;
            return resp;
        }
        if (n < 0) return resp;
        data.assign(buf, static_cast<size_t>(n));
    }
}

Response Client::request(const std::string& method, const std::string& body, const std::string& extraHeaders,
                         int timeoutMs) {
    if (!sendRequest(method, body, extraHeaders)) return Response{};
    return readResponse(timeoutMs);
}

bool Client::waitClosed(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        long n = readSome(buf, sizeof buf, remainingMs(end));
        // An error such as a reset counts as closed too, and so does a client without a socket.
        if (n == 0 || n == -1) return true;
        if (n == -2) return false;
        if (n < 0) return true;
    }
}

bool Client::waitReset(int timeoutMs) {
    if (m_fd < 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{m_fd, 0, 0};  // errors and hang-ups are always reported
        const int r = ::poll(&p, 1, remainingMs(end));
        if (r > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
        // The remaining time is checked again because it was rounded down, so poll can return
        // slightly before the deadline.
        if (r == 0 && remainingMs(end) == 0) return false;
    }
}

bool Client::sendCloseNotify() {
    if (!m_tls || !m_tls->ssl) return false;
    const NoSigpipe guard;
    const int r = SSL_shutdown(m_tls->ssl);
    ERR_clear_error();
    // SSL_shutdown gives 0 when our close_notify is sent but the server's hasn't arrived, which is
    // success here.
    return r >= 0;
}

// Known only after a read has run into the end of the stream, for example through waitClosed.
bool Client::closeNotifyReceived() const { return m_tls && m_tls->endedWith == SSL_ERROR_ZERO_RETURN; }

// Gives -1 without a socket or when the kernel can't be asked, to keep that apart from 0.
int Client::unacknowledged() const {
    int bytes = 0;
    return m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

std::string Client::tlsVersion() const { return m_tls && m_tls->ssl ? SSL_get_version(m_tls->ssl) : ""; }

std::string Client::tlsCipher() const { return m_tls && m_tls->ssl ? SSL_get_cipher_name(m_tls->ssl) : ""; }

// On the client side the chain includes the server's own certificate: that plus one intermediate
// gives 2. OpenSSL keeps ownership of it.
int Client::peerChainLength() const {
    if (!m_tls || !m_tls->ssl) return 0;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m_tls->ssl);
    return chain ? sk_X509_num(chain) : 0;
}

int Client::maxFragmentLength() const {
    const SSL_SESSION* session = m_tls && m_tls->ssl ? SSL_get0_session(m_tls->ssl) : nullptr;
    const uint8_t code = session ? SSL_SESSION_get_max_fragment_length(session) : TLSEXT_max_fragment_length_DISABLED;
    const bool agreed = code >= TLSEXT_max_fragment_length_512 && code <= TLSEXT_max_fragment_length_4096;
    // The codes 1 to 4 stand for doubling sizes: 256 << 1 is 512 and 256 << 4 is 4096.
    return agreed ? 256 << code : 0;
}

// A failed connect gives an empty Response with ok false; the connection closes when the client
// goes out of scope.
Response postOnce(uint16_t port, const std::string& body, const TlsOptions* tls) {
    Client c;
    if (!c.connect(port, tls)) return Response{};
    return c.post(body);
}

}  // namespace httptest
