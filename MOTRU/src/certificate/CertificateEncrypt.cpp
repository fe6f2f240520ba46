// Public-key encryption of a short text and its private-key decryption.
#include <climits>
#include <vector>

#include "CertificateX.h"
#include "DeviceSession.h"
#include "Envelope.h"
#include "Pkcs7Common.h"
#include "formats.h"
#include "util.h"

using motru::bytes;

namespace {

// The message of a raw type-2 block from the driver. A block that starts
// with a zero byte but is not well formed is a failed decryption (false).
bool stripType2(std::string& out) {
    if (out.size() <= 4) return true;
    if (out[0] == '\0') {
        if (out[1] != '\x02') return false;
        size_t sep = out.find('\0', 2);
        if (sep == std::string::npos || sep == 2) return false;
        out.erase(0, sep + 1);
        return true;
    }
    // Not a block: a separator after at least one non-zero byte from the third on.
    size_t sep = out.find('\0', 2);
    if (sep != std::string::npos && sep > 2) out.erase(0, sep + 1);
    return true;
}

int softDecrypt(EVP_PKEY* key, bool rsa, const std::string& in, std::string& out) {
    const int code = rsa ? ERR_CERTIFICATEX_RSADECRYPT : ERR_CERTIFICATEX_ECCDECRYPT;
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return code;
    if (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return code;
    size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, bytes(in), in.size()) != 1) return code;
    std::vector<unsigned char> buf(len + 1);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, bytes(in), in.size()) != 1) return code;
    out.assign(reinterpret_cast<const char*>(buf.data()), len);
    OPENSSL_cleanse(buf.data(), buf.size());
    return 0;
}

}  // namespace

std::string CertificateX::PublicEncrypt(const std::string& text) {
    clearErr();
    const size_t n = text.size();
    X509* c = cert();
    EVP_PKEY* pk = c ? X509_get0_pubkey(c) : nullptr;
    if (pk && EVP_PKEY_is_a(pk, "RSA")) {
        const int bits = EVP_PKEY_get_bits(pk);
        if ((bits == 1024 && n > 117) || (bits == 2048 && n > 245)) {
            fail(ERR_CERTIFICATEX_OUTOFRANGE);
            return "";
        }
    }
    if (!pk || n > static_cast<size_t>(INT_MAX - 1024)) {
        fail(ERR_CERTIFICATEX_PUBLICKEYENCRYPT);
        return "";
    }
    size_t cap = 0;
    if (openssl_pubkey_encryption(bytes(text), static_cast<int>(n), pk, nullptr, &cap) != 1 || cap == 0) {
        fail(ERR_CERTIFICATEX_PUBLICKEYENCRYPT);
        return "";
    }
    std::vector<unsigned char> buf(cap);
    size_t got = cap;
    if (openssl_pubkey_encryption(bytes(text), static_cast<int>(n), pk, buf.data(), &got) != 1 || got == 0 ||
        got > cap) {
        fail(ERR_CERTIFICATEX_PUBLICKEYENCRYPT);
        return "";
    }
    std::string b64 = b64Encode(buf.data(), got);
    if (b64.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return b64;
}

std::string CertificateX::PrivateDecrypt(const std::string& cipherBase64) {
    clearErr();
    std::string in;
    if (!b64Decode(cipherBase64, in) || in.empty()) {
        // Deliberately the collection's code 8: callers expect it here, not ERR_CERTIFICATEX_BASE64DECODE.
        fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        return "";
    }
    const std::string alg = get_Algorithm();
    std::string plain;
    if (softKey()) {
        if (alg != "RSA" && alg != "SM2") {
            fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
            return "";
        }
        int rc = softDecrypt(softKey(), alg == "RSA", in, plain);
        if (rc != 0) {
            fail(rc);
            return "";
        }
    } else {
        DeviceSession session(*this);
        if (session.open() != 0) return "";
        int rc = ERR_CERTIFICATEX_UNSUPPORTINTERFACE;
        if (alg == "RSA") {
            rc = motru::deviceRsaDecrypt(session, in, false, plain);
            if (rc == 0 && !stripType2(plain)) rc = ERR_CERTIFICATEX_RSADECRYPT;
        } else if (alg == "SM2") {
            rc = motru::deviceSm2Decrypt(session, in, plain);
        }
        if (rc != 0) {
            fail(rc);
            return "";
        }
    }
    // No padding removal: the plaintext was never padded. A text ends at its
    // first zero byte.
    std::string result(plain.c_str());
    OPENSSL_cleanse(&plain[0], plain.size());
    return result;
}
