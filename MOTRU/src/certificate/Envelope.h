// Digital envelopes: the envelopedData reader, the content ciphers by name
// and by OID, and the private-key steps done in the device (RSA and SM2 key
// transport, SM1 content). Functions return 0 or a certificate error code;
// the caller records it.
#pragma once

#include <cstddef>
#include <string>

#include "skf.h"

class DeviceSession;

namespace motru {

constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kOidSm2Encryption = "1.2.156.10197.1.301.3";
constexpr const char* kOidSm2WithSm3 = "1.2.156.10197.1.501";
constexpr size_t kEnvelopeKeyLen = 32;  // random key and IV buffers
constexpr size_t kEnvelopeIvMax = 32;

// The fields of an envelopedData that opening needs (first recipient only).
struct EnvelopeParts {
    std::string keyEncOid;   // dotted
    std::string encKey;      // the recipient's encrypted key
    std::string contentOid;  // dotted
    std::string iv;          // the content algorithm's OCTET STRING parameter
    std::string encContent;
};

// Reads DER envelopedData. False (INVALIDPKCS7) when it does not parse, is not
// envelopedData, has no recipient, no encrypted content, or a content
// algorithm whose parameter is not an OCTET STRING IV of 1 to 32 bytes.
bool parseEnvelope(const unsigned char* der, size_t n, EnvelopeParts& out);

// A content cipher of an envelope.
struct ContentCipher {
    const char* name;  // the DefaultCipher text
    const char* oid;   // dotted content-algorithm OID
    int keyLen;
    int ivLen;
    bool inDevice;  // SM1: done by the key's SetSymmKey 258
    int encryptCode;
    int decryptCode;
};

// By DefaultCipher: "3des", "sm1", "sm4"; every other text AES-256-CBC.
const ContentCipher& cipherForSealing(const std::string& defaultCipher);
// By the envelope's dotted content OID; null when unknown.
const ContentCipher* cipherForOpening(const std::string& oid);

// Software content encryption and decryption (never SM1): 0 or the cipher's code.
int encryptContent(const ContentCipher& c, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   size_t n, std::string& out);
int decryptContent(const ContentCipher& c, const unsigned char* key, const unsigned char* iv, const std::string& in,
                   std::string& out);

// SM1 in the key, within an open session (IMPORTKEY for the key, ENCRYPTINIT or
// DECRYPTINIT, ENCRYPT or DECRYPT for the data).
int deviceSm1(DeviceSession& s, bool encrypt, const unsigned char* key, const unsigned char* iv,
              const unsigned char* in, size_t n, std::string& out);

// RSA private-key decryption in the key: SKF_RSAPrvKeyDecrypt, else the
// vendor's extended entry with mode 1; UNSUPPORTFUNC when the driver has
// neither, RSADECRYPT when it fails. queryFirst asks the output length before
// decrypting; otherwise the capacity is the input's length.
int deviceRsaDecrypt(DeviceSession& s, const std::string& in, bool queryFirst, std::string& out);

// SM2 decryption in the key of a DER SM2 ciphertext: SM2CIPHERDECODE when it
// does not decode into a cipher blob, ECCDECRYPT when the key refuses it.
int deviceSm2Decrypt(DeviceSession& s, const std::string& der, std::string& out);

}  // namespace motru
