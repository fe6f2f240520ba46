// Digital envelopes in memory, and the sealing and opening of one envelope
// shared with sealed files.
#include <algorithm>
#include <cstring>
#include <vector>

#include "CertificateX.h"
#include "DeviceSession.h"
#include "Envelope.h"
#include "Pkcs7Common.h"
#include "formats.h"
#include "util.h"

using motru::bytes;
using motru::ContentCipher;
using motru::kEnvelopeIvMax;
using motru::kEnvelopeKeyLen;

namespace {

// Scrubs a secret buffer when the scope ends.
struct Scrub {
    // Only borrowed: the buffer must outlive this object and must not move or be resized, as the
    // pointer and length are fixed when it is created.
    void* p;
    size_t n;
    ~Scrub() { OPENSSL_cleanse(p, n); }
};

// The content key inside the driver's RSA output. In memory: only a block
// that starts 00 02 is stripped. Sealed files: everything after the first
// zero byte from the second byte on.
void stripRsaKey(std::string& out, bool fileRecord) {
    if (fileRecord) {
        // The search starts at the second byte, so it works with or without the block's leading
        // zero. For 00 02 A5 B6 00 K the separator is at 4 and five bytes go; for 02 A5 B6 00 K it
        // is at 3 and four go.
        size_t sep = out.size() > 1 ? out.find('\0', 1) : std::string::npos;
        if (sep != std::string::npos) out.erase(0, sep + 1);
        return;
    }
    // Other content is left whole; openEnvelope then rejects it if its length is not exactly the
    // cipher's key length.
    if (out.size() >= 2 && out[0] == '\0' && out[1] == '\x02') {
        size_t sep = out.find('\0', 2);
        if (sep != std::string::npos) out.erase(0, sep + 1);
    }
}

}  // namespace

// Makes a fresh key and IV, encrypts the content, wraps the key for the certificate and builds the
// DER. Returns 0 or an error code; der is filled only by the last step.
int CertificateX::sealEnvelope(const unsigned char* in, size_t n, std::string& der) {
    unsigned char iv[kEnvelopeIvMax];
    unsigned char key[kEnvelopeKeyLen];
    // Covers every return below. The IV needs no scrubbing because it travels in the envelope.
    Scrub scrubKey{key, sizeof key};
    if (genrandom(iv, sizeof iv) != 1 || genrandom(key, sizeof key) != 1) return fail(ERR_CERTIFICATEX_GENERATEIV);

    const ContentCipher& c = motru::cipherForSealing(DefaultCipher);
    std::string enc;
    if (c.inDevice) {
        DeviceSession session(*this);
        if (session.open() != 0) return get_LastError();
        int rc = motru::deviceSm1(session, true, key, iv, in, n, enc);
        if (rc != 0) return fail(rc);
    } else {
        int rc = motru::encryptContent(c, key, iv, in, n, enc);
        if (rc != 0) return fail(rc);
    }

    // Only the bytes the cipher uses travel, encrypted for the certificate.
    EVP_PKEY* pk = cert() ? X509_get0_pubkey(cert()) : nullptr;
    if (!pk) return fail(ERR_CERTIFICATEX_PUBLICKEYENCRYPT);
    // The first call has no output buffer and only asks for the size; the second writes, and may
    // produce fewer bytes than cap.
    size_t cap = 0;
    if (openssl_pubkey_encryption(key, c.keyLen, pk, nullptr, &cap) != 1 || cap == 0)
        return fail(ERR_CERTIFICATEX_PUBLICKEYENCRYPT);
    std::vector<unsigned char> encKey(cap);
    size_t encKeyLen = cap;
    if (openssl_pubkey_encryption(key, c.keyLen, pk, encKey.data(), &encKeyLen) != 1 || encKeyLen == 0 ||
        encKeyLen > cap)
        return fail(ERR_CERTIFICATEX_PUBLICKEYENCRYPT);

    const char* keyEncOid = get_asymmalgoid_by_algstr(get_Algorithm().c_str());
    const char* symOid = get_symmalgstr_by_alg(c.name);
    // The limit protects the cast to unsigned int further down.
    if (!keyEncOid || !symOid || enc.size() > UINT32_MAX) return fail(ERR_CERTIFICATEX_ENVELOP);
    // Gives the builder a valid address when the encrypted content is empty.
    static unsigned char none = 0;
    unsigned char* encData = enc.empty() ? &none : reinterpret_cast<unsigned char*>(&enc[0]);
    unsigned char* out = nullptr;
    unsigned int outLen = 0;
    // Run once without a buffer to learn the length, then again with out pointing into der, so
    // that the result is written in place. A differing second length is treated as failure.
    if (!envelop_build(symOid, keyEncOid, iv, static_cast<unsigned int>(c.ivLen), encKey.data(),
                       static_cast<unsigned int>(encKeyLen), encData, static_cast<unsigned int>(enc.size()), cert(),
                       &out, &outLen) ||
        outLen == 0)
        return fail(ERR_CERTIFICATEX_ENVELOP);
    der.assign(outLen, '\0');
    out = reinterpret_cast<unsigned char*>(&der[0]);
    unsigned int got = outLen;
    if (!envelop_build(symOid, keyEncOid, iv, static_cast<unsigned int>(c.ivLen), encKey.data(),
                       static_cast<unsigned int>(encKeyLen), encData, static_cast<unsigned int>(enc.size()), cert(),
                       &out, &got) ||
        got != outLen) {
        der.clear();
        return fail(ERR_CERTIFICATEX_ENVELOP);
    }
    return 0;
}

// Recovers the content key on the device, then decrypts the content there or in software. With
// fileRecord set, the rules are looser: one more SM2 identifier is accepted, the RSA key is
// unwrapped differently, and a key longer than needed is allowed.
int CertificateX::openEnvelope(const unsigned char* der, size_t n, bool fileRecord, std::string& plain) {
    motru::EnvelopeParts e;
    if (!motru::parseEnvelope(der, n, e)) return fail(ERR_CERTIFICATEX_INVALIDPKCS7);
    const bool rsa = e.keyEncOid == motru::kOidRsaEncryption;
    const bool sm2 = e.keyEncOid == motru::kOidSm2Encryption || (fileRecord && e.keyEncOid == motru::kOidSm2WithSm3);
    if (!rsa && !sm2) return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);

    DeviceSession session(*this);
    if (session.open() != 0) return get_LastError();
    std::string key;
    int rc = 0;
    if (sm2) {
        rc = motru::deviceSm2Decrypt(session, e.encKey, key);
    } else {
        rc = motru::deviceRsaDecrypt(session, e.encKey, true, key);
        if (rc == 0) stripRsaKey(key, fileRecord);
    }
    // Created after stripping, when the key has its final size, and before the check of rc, so
    // that a failed decryption is scrubbed too.
    Scrub scrubKey{&key[0], key.size()};
    if (rc != 0) return fail(rc);

    const ContentCipher* c = motru::cipherForOpening(e.contentOid);
    if (!c) return fail(ERR_CERTIFICATEX_UNSUPPORTALGID);
    const size_t keyLen = static_cast<size_t>(c->keyLen);
    // For a cipher with a 16-byte key, 17 recovered bytes are refused here, while a sealed file
    // would go on and use the first 16.
    if (rsa && !fileRecord && key.size() != keyLen) return fail(ERR_CERTIFICATEX_RSADECRYPT);
    if (key.size() < keyLen)
        return fail(rsa ? ERR_CERTIFICATEX_RSADECRYPT : ERR_CERTIFICATEX_ECCDECRYPT);  // never read past the key
    if (e.iv.size() < static_cast<size_t>(c->ivLen)) return fail(ERR_CERTIFICATEX_INVALIDPKCS7);

    unsigned char keyBuf[kEnvelopeKeyLen] = {};
    unsigned char ivBuf[kEnvelopeIvMax] = {};
    Scrub scrubBuf{keyBuf, sizeof keyBuf};
    // Bounded by the buffer; a shorter key leaves the rest zero.
    std::memcpy(keyBuf, key.data(), std::min(key.size(), sizeof keyBuf));
    std::memcpy(ivBuf, e.iv.data(), e.iv.size());
    if (c->inDevice)
        rc = motru::deviceSm1(session, false, keyBuf, ivBuf, bytes(e.encContent), e.encContent.size(), plain);
    else
        rc = motru::decryptContent(*c, keyBuf, ivBuf, e.encContent, plain);
    return rc != 0 ? fail(rc) : 0;
}

std::string CertificateX::EnvSeal(const std::string& text) {
    clearErr();
    std::string der;
    // No fail here: sealEnvelope has already recorded the reason.
    if (sealEnvelope(bytes(text), text.size(), der) != 0) return "";
    std::string b64 = b64Encode(bytes(der), der.size());
    if (b64.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return b64;
}

std::string CertificateX::EnvOpen(const std::string& envelopeBase64) {
    clearErr();
    std::string der;
    if (!b64Decode(envelopeBase64, der) || der.empty()) {
        // Deliberately the collection's code 8: callers expect it here, not ERR_CERTIFICATEX_BASE64DECODE.
        fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        return "";
    }
    std::string plain;
    // False selects the in-memory rules for the key.
    if (openEnvelope(bytes(der), der.size(), false, plain) != 0) return "";
    plain.resize(std::strlen(plain.c_str()));  // a text ends at its first zero byte
    return plain;
}
