// Throwaway certificate material for TLS tests: a CA and a server
// certificate issued by it for the given IP addresses and DNS names.
#pragma once

#include <string>
#include <vector>

namespace peers {

struct TestPki {
    std::string caCertPem;
    std::string caKeyPem;
    std::string serverCertPem;  // the server certificate alone
    std::string serverKeyPem;   // PKCS#8 PEM

    // The chain a server sends: its certificate, then the CA.
    std::string serverChainPem() const { return serverCertPem + caCertPem; }

    // A fresh CA (EC P-256) and a server certificate with these subject
    // alternative names. Throws std::runtime_error on an OpenSSL failure.
    static TestPki make(const std::vector<std::string>& ipSans, const std::vector<std::string>& dnsSans = {});

    // Writes the CA certificate to path; false on failure.
    bool writeCaFile(const std::string& path) const;
};

}  // namespace peers
