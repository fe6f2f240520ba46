// A small blocking HTTP/1.1 client for tests and benchmarks: one connection
// to 127.0.0.1, plain or TLS, keep-alive, raw bytes when a test needs them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace httptest {

struct Response {
    bool ok = false;  // a complete response was read
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct TlsOptions {
    std::string caPem;  // verify the server against this CA (and its IP 127.0.0.1); empty: no check
    bool tls13Only = false;
    std::string cipherList = {};  // OpenSSL's form, for TLS 1.2; empty: its default
    int maxFragmentLength = 0;    // 512, 1024, 2048 or 4096: records no longer, if the server agrees; 0: any
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port; with tls, runs the TLS handshake. False on
    // failure. A send that cannot go on for timeoutMs fails.
    bool connect(uint16_t port, const TlsOptions* tls = nullptr, int timeoutMs = 60000);
    // The receive buffer the kernel is asked for on the next connect (0: its default).
    void setReceiveBufferSize(int bytes) { m_receiveBuffer = bytes; }
    void close();
    // Ends the connection with a reset instead of an orderly close.
    void reset();

    bool sendRaw(const std::string& bytes);
    // A POST (or other method) with a body; does not read the reply.
    bool sendRequest(const std::string& method, const std::string& body,
                     const std::string& extraHeaders = std::string());
    Response readResponse(int timeoutMs = 60000);
    Response request(const std::string& method, const std::string& body,
                     const std::string& extraHeaders = std::string(), int timeoutMs = 60000);
    Response post(const std::string& body, int timeoutMs = 60000) { return request("POST", body, {}, timeoutMs); }

    // Waits until the server closes the connection; false when it is still
    // open after timeoutMs. Bytes that arrive meanwhile are discarded.
    bool waitClosed(int timeoutMs = 60000);
    // Waits, reading nothing, until the server resets the connection; false
    // when it has not after timeoutMs.
    bool waitReset(int timeoutMs = 60000);

    // TLS: sends close_notify and keeps the connection open to read on.
    bool sendCloseNotify();
    // TLS: whether the server's stream ended with its close_notify, not just
    // with the connection's end.
    bool closeNotifyReceived() const;

    // Bytes sent that the server's kernel has not acknowledged yet: 0 once
    // everything sent has reached the server's socket.
    int unacknowledged() const;

    // TLS details of the connection ("TLSv1.2", chain length sent by the server).
    std::string tlsVersion() const;
    std::string tlsCipher() const;
    int peerChainLength() const;
    // The most plaintext per record agreed with the server; 0: no bound agreed.
    int maxFragmentLength() const;

private:
    long readSome(char* buf, size_t len, int timeoutMs);
    struct Tls;
    int m_fd = -1;
    int m_receiveBuffer = 0;
    std::unique_ptr<Tls> m_tls;
    std::string m_pending;  // bytes read past the last response
};

// One POST on a fresh connection.
Response postOnce(uint16_t port, const std::string& body, const TlsOptions* tls = nullptr);

}  // namespace httptest
