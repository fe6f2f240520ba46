// Opening fuzzed envelopes: the envelope reader, key transport with software
// RSA and SM2 keys, and the content ciphers; then EnvOpen itself, which
// refuses a software key after reading the envelope.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CertificateX.h"
#include "Envelope.h"
#include "util/util.h"

namespace {

struct Keys {
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
};

const Keys& keys() {
    static const Keys k;
    return k;
}

bool softDecrypt(EVP_PKEY* key, const std::string& in, std::string& out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_decrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
    if (ok) {
        out.assign(len, '\0');
        ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                              reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
        out.resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    motru::EnvelopeParts parts;
    if (motru::parseEnvelope(data, size, parts)) {
        std::string key;
        EVP_PKEY* k = parts.keyEncOid == motru::kOidRsaEncryption ? keys().rsa : keys().sm2;
        if (!softDecrypt(k, parts.encKey, key)) key = parts.encKey;  // go on with the bytes as given
        const motru::ContentCipher* c = motru::cipherForOpening(parts.contentOid);
        if (c && !c->inDevice && key.size() >= static_cast<size_t>(c->keyLen) &&
            parts.iv.size() >= static_cast<size_t>(c->ivLen)) {
            unsigned char keyBuf[motru::kEnvelopeKeyLen] = {};
            unsigned char ivBuf[motru::kEnvelopeIvMax] = {};
            std::memcpy(keyBuf, key.data(), std::min(key.size(), sizeof keyBuf));
            std::memcpy(ivBuf, parts.iv.data(), parts.iv.size());
            std::string plain;
            motru::decryptContent(*c, keyBuf, ivBuf, parts.encContent, plain);
        }
    }
    CertificateX x(motru::sharePKey(keys().rsa), nullptr, nullptr, nullptr);
    x.EnvOpen(b64Encode(data, size));
    return 0;
}
