// Throwaway TLS material shaped like the local HTTPS listener's: an RSA-2048
// CA, and a server certificate for IP 127.0.0.1 with its PKCS#1 RSA key.
#pragma once

#include <string>

namespace httptest {

struct TlsMaterial {
    std::string caPem;
    std::string certPem;
    std::string keyPem;  // "BEGIN RSA PRIVATE KEY"

    // Throws std::runtime_error on an OpenSSL failure.
    static TlsMaterial make();
};

}  // namespace httptest
