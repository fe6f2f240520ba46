// A small certificate authority for tests: self-signed RSA or SM2 CAs that
// issue certificates for given public keys. SM2 certificates are signed with
// the standard user ID "1234567812345678".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"

namespace testca {

using PKey = motru::PKeyPtr;
using Cert = motru::X509Ptr;

enum class KeyAlg { Rsa1024, Rsa2048, Sm2 };

// The standard SM2 user ID.
extern const char kSm2Id[];

// Generates a key pair; null on failure.
PKey generateKey(KeyAlg alg);
bool isSm2(const EVP_PKEY* key);

// Key usage bits as X509v3 names them.
enum KeyUsage : unsigned {
    kDigitalSignature = 0x80,
    kNonRepudiation = 0x40,
    kKeyEncipherment = 0x20,
    kDataEncipherment = 0x10,
    kKeyCertSign = 0x04,
    kCrlSign = 0x02,
};

struct IssueRequest {
    // Relative distinguished names in order, e.g. {{"C","CN"},{"CN","Alice"}}.
    std::vector<std::pair<std::string, std::string>> subject;
    unsigned keyUsage = kDigitalSignature | kNonRepudiation;  // 0: no extension
    // Serial magnitude, big-endian; empty: 16 random bytes with the first in 0x01-0x7F.
    std::vector<uint8_t> serial;
    int64_t notBeforeOffset = -86400;  // seconds from now
    int64_t notAfterOffset = 365LL * 86400;
};

// Signs cert with key: SM2 with SM3 and the standard ID, RSA with SHA-256.
bool signCertificate(X509* cert, EVP_PKEY* key);

class Ca {
public:
    // A self-signed CA with the given common name; throws std::runtime_error on failure.
    static Ca create(KeyAlg alg, const std::string& commonName, int days = 3650);
    // Loads a CA saved with save(); throws std::runtime_error on failure.
    static Ca load(const std::string& certPemPath, const std::string& keyPemPath);

    // Writes the certificate and the (unencrypted) key as PEM; false on failure.
    bool save(const std::string& certPemPath, const std::string& keyPemPath) const;

    // A certificate for publicKey signed by this CA; null on failure.
    Cert issue(EVP_PKEY* publicKey, const IssueRequest& request) const;

    X509* certificate() const { return m_cert.get(); }
    EVP_PKEY* key() const { return m_key.get(); }

private:
    Ca(PKey key, Cert cert) : m_key(std::move(key)), m_cert(std::move(cert)) {}
    PKey m_key;
    Cert m_cert;
};

std::vector<uint8_t> toDer(X509* cert);
// Upper-case hexadecimal of the serial number ("0A1B...").
std::string serialHex(X509* cert);
// Verifies cert's signature with the issuer key, with the standard ID for SM2.
bool verifyCertificate(X509* cert, EVP_PKEY* issuerKey);

}  // namespace testca
