// The renewal side of the test certificate authority: given a PKCS#10 request
// it issues a signature certificate for the request's key, makes an
// encryption key pair with its certificate, and returns everything in the
// forms the renewal server's renew reply carries (and the library's
// WriteToDev reads): PKCS#7 bundles, serial texts and the enveloped key pair.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testca.h"

namespace renewalca {

// The six texts of a renew reply, plus the issued objects for tests.
struct Issued {
    std::string signP7b;    // Base64 DER PKCS#7 signedData with the signature certificate
    std::string certSn;     // its serial text
    std::string doubleP7b;  // the same for the encryption certificate
    std::string doubleSn;
    std::string doubleEncryptedSessionKey;  // Base64 of the wrapped session key
    std::string doubleEncryptedPrivateKey;  // the enveloped key text (RSA: two Base64 parts joined by "!!!")

    testca::Cert signCert;
    testca::Cert encCert;
    testca::PKey encKey;  // the encryption key pair the envelope carries
};

struct Options {
    // Subject of both certificates.
    std::vector<std::pair<std::string, std::string>> subject = {{"C", "CN"}, {"O", "MOTRU Test"}, {"CN", "Renewed"}};
    // Serial magnitudes, big-endian; empty: random with the first byte in 0x01-0x7F.
    std::vector<uint8_t> signSerial;
    std::vector<uint8_t> encSerial;
    int days = 365;
    // Issue that certificate for a fresh key of the same kind instead: a
    // signature certificate that is not the request's key, an encryption
    // certificate that is not the enveloped key's.
    bool foreignSignKey = false;
    bool foreignEncKey = false;
};

// Serial text: upper-case hex of the serialNumber's bytes as OpenSSL holds them.
std::string serialText(X509* cert);
// Base64 DER PKCS#7 signedData without content or signers whose certificates
// are extra (in order) followed by cert.
std::string bundle(X509* cert, const std::vector<X509*>& extra = {});

// The RSA enveloped key text: Base64(RSA PKCS#1 v1.5 of a 16-byte session key
// under wrapKey) "!!!" Base64(RC4 under the session key of the PKCS#5-padded
// DER PKCS#8 of key). wrappedSession receives the first part.
std::string envelopeRsaKey(EVP_PKEY* wrapKey, EVP_PKEY* key, std::string* wrappedSession = nullptr);
// The SM2 enveloped key text: Base64 DER SM2EnvelopedKey of key, its 16-byte
// session key SM2-encrypted under wrapKey, the private key encrypted with the
// SM1 stand-in. cipher receives the Base64 of the SM2Cipher.
std::string envelopeSm2Key(EVP_PKEY* wrapKey, EVP_PKEY* key, std::string* cipher = nullptr);

class RenewalCa {
public:
    explicit RenewalCa(const testca::Ca& ca) : m_ca(ca) {}
    // Issues for a Base64 DER request. The request's signature is not checked:
    // it is a fixed template with the new key written in. Throws
    // std::runtime_error when the request or its key cannot be used.
    Issued issue(const std::string& p10Base64, const Options& options = Options()) const;

private:
    const testca::Ca& m_ca;
};

}  // namespace renewalca
