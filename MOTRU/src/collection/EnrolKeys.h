// Helpers of the enrolment operations: the composite texts, certificates out
// of issued PKCS#7 bundles, the device's enveloped key blob, software keys and
// PKCS#12 key files.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"
#include "formats.h"

namespace motru {

using Sm2EnvelopePtr = OpensslPtr<SM2ENVELOPEDKEY, SM2ENVELOPEDKEY_free>;
using Bytes = std::vector<unsigned char>;

// Splits a composite text at its first "!": the part before it, and the part
// after the three "!" (empty when there is none).
std::pair<std::string, std::string> splitAtBang(const std::string& text);

// A fresh container name: an upper-case UUID of 36 characters.
std::string newContainerName();
// True only for names of that form (8-4-4-4-12 upper-case hexadecimal digits).
bool isContainerName(const std::string& name);

// Upper-case hexadecimal of the serialNumber's bytes as OpenSSL holds them
// (the magnitude, most significant first).
std::string certificateSerialText(const X509* cert);
// Bundle kinds that carry certificates.
enum class BundleResult { Found, Unreadable, NotFound };
// Takes the first certificate whose serial text equals serial exactly from a
// DER PKCS#7 of type signedData or signedAndEnvelopedData.
BundleResult certificateFromBundle(const std::string& der, const std::string& serial, X509Ptr& out);

// 32-byte big-endian coordinates of an SM2 (or EC) public key.
bool publicPoint(EVP_PKEY* key, unsigned char* x, unsigned char* y);
// Parses a DER SM2ENVELOPEDKEY; null when malformed.
Sm2EnvelopePtr parseSm2Envelope(const std::string& der);
// Capacity of the enveloped key blob handed to the device.
constexpr size_t kEnvelopedBlobCapacity = 4000;
// Fills an ENVELOPEDKEYBLOB (in a buffer of kEnvelopedBlobCapacity bytes) from
// the envelope and the public key of the encryption certificate. False when
// the envelope's parts do not have the sizes the blob holds.
bool buildEnvelopedKeyBlob(const SM2ENVELOPEDKEY* env, X509* encCert, Bytes& blob);
// DER of the envelope's SM2_CIPHER.
Bytes sm2CipherDer(const SM2ENVELOPEDKEY* env);

// Key generation in software; null on failure.
PKeyPtr generateRsaKey(unsigned bits);
PKeyPtr generateSm2Key();
// The full check of a key pair (the private key against its public half).
bool checkKeyPair(EVP_PKEY* key);
// Big-endian modulus of an RSA key (minimal length).
Bytes rsaModulus(EVP_PKEY* key);
// An SM2 key from its private scalar and public point, or null.
PKeyPtr sm2KeyFromParts(const unsigned char* d, const unsigned char* x, const unsigned char* y);

// Private-key decryption in software: RSA with PKCS#1 v1.5 padding, SM2 of a DER SM2Cipher.
bool rsaDecrypt(EVP_PKEY* key, const Bytes& in, Bytes& out);
bool sm2Decrypt(EVP_PKEY* key, const Bytes& in, Bytes& out);

// PKCS#12 DER of key and certificate as the software key files hold them; empty on failure.
Bytes makePkcs12(EVP_PKEY* key, X509* cert, const std::string& password, int keyType);
// Writes data to path, replacing an existing file only once all of it is written.
bool writeKeyFile(const std::string& path, const Bytes& data);

}  // namespace motru
