// Envelope reader, content ciphers and the private-key steps in the device.
#include "Envelope.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DeviceSession.h"
#include "MOTRUCodes.h"
#include "Pkcs7Common.h"
#include "SkfGuards.h"
#include "formats.h"
#include "util.h"

namespace motru {

namespace {

// A driver's plaintext is never longer than this; a larger length is a fault.
constexpr ULONG kMaxKeyOutput = 64 * 1024;

// Searched by name when sealing and by OID when opening. kAes below points at index 3, so adding a
// row above aes256 or reordering the table means changing that index too.
const ContentCipher kCiphers[] = {
    {"3des", "1.2.840.113549.3.7", 24, 8, false, ERR_CERTIFICATEX_3DESENCRYPT, ERR_CERTIFICATEX_3DESDECRYPT},
    {"sm1", "1.2.156.10197.1.102", 16, 16, true, ERR_CERTIFICATEX_SM1ENCRYPT, ERR_CERTIFICATEX_SM1DECRYPT},
    {"sm4", "1.2.156.10197.1.104", 16, 16, false, ERR_CERTIFICATEX_SM4ENCRYPT, ERR_CERTIFICATEX_SM4DECRYPT},
    {"aes256", "2.16.840.1.101.3.4.1.42", 32, 16, false, ERR_CERTIFICATEX_AES256ENCRYPT,
     ERR_CERTIFICATEX_AES256DECRYPT},
};
const ContentCipher& kAes = kCiphers[3];

using CipherFn = int (*)(unsigned char*, const unsigned char*, const unsigned char*, unsigned int, unsigned char*,
                         unsigned int*, bool);

// The error code serves as the cipher's identity here, so the codes in the table must stay
// distinct. sm1 has no branch and would fall through to AES-256; callers have to test inDevice
// first and use deviceSm1.
CipherFn encryptFn(const ContentCipher& c) {
    if (c.encryptCode == ERR_CERTIFICATEX_3DESENCRYPT) return openssl_DES3Encrypt;
    if (c.encryptCode == ERR_CERTIFICATEX_SM4ENCRYPT) return openssl_SM4Enc;
    return openssl_AES256Encrypt;
}

CipherFn decryptFn(const ContentCipher& c) {
    if (c.decryptCode == ERR_CERTIFICATEX_3DESDECRYPT) return openssl_DES3Decrypt;
    if (c.decryptCode == ERR_CERTIFICATEX_SM4DECRYPT) return openssl_SM4Dec;
    return openssl_AES256Decrypt;
}

// Runs a wrapper: size query, then the operation into that capacity.
int runCipher(CipherFn fn, int code, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
              size_t n, std::string& out) {
    // The wrappers take unsigned int lengths. Half the range leaves room for the output to be
    // longer than the input without wrapping; with a 32-bit unsigned int the limit is 2147483647
    // bytes.
    if (n > UINT_MAX / 2) return code;
    unsigned char keyBuf[kEnvelopeKeyLen] = {};
    unsigned char ivBuf[kEnvelopeIvMax] = {};
    // Both copies read 32 bytes whatever the cipher's own keyLen and ivLen, so callers must pass
    // full 32-byte buffers. An IV read from an envelope may be a single byte and has to be padded
    // before it gets here.
    std::memcpy(keyBuf, key, kEnvelopeKeyLen);
    std::memcpy(ivBuf, iv, kEnvelopeIvMax);
    static const unsigned char none = 0;
    // Empty input is replaced by a pointer to a real byte, so in may be null when n is 0.
    const unsigned char* src = n ? in : &none;
    unsigned int cap = 0;
    if (fn(ivBuf, keyBuf, src, static_cast<unsigned int>(n), nullptr, &cap, true) != 0) return code;
    out.resize(static_cast<size_t>(cap) + 1);  // written in place: no second copy of large contents
    unsigned int olen = cap;
    int r =
        fn(ivBuf, keyBuf, src, static_cast<unsigned int>(n), reinterpret_cast<unsigned char*>(&out[0]), &olen, true);
    OPENSSL_cleanse(keyBuf, sizeof keyBuf);
    // A length above the offered capacity counts as failure. Otherwise the resize below drops the
    // spare byte and any gap between the queried and the real length.
    if (r != 0 || olen > cap) {
        out.clear();
        return code;
    }
    out.resize(olen);
    return 0;
}

}  // namespace

// All checks come before the first assignment, so out is untouched when this returns false. The
// fields are copied into strings because the parsed structure is freed on return.
bool parseEnvelope(const unsigned char* der, size_t n, EnvelopeParts& out) {
    if (!der || n == 0 || n > static_cast<size_t>(LONG_MAX)) return false;
    const unsigned char* p = der;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(n)));
    // The type must be confirmed before d.enveloped is read: d is a union, and for another content
    // type the same pointer would refer to a different structure.
    if (!p7 || oidText(p7->type) != "1.2.840.113549.1.7.3") return false;
    PKCS7_ENVELOPE* env = p7->d.enveloped;
    if (!env || !env->recipientinfo || sk_PKCS7_RECIP_INFO_num(env->recipientinfo) < 1) return false;
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, 0);
    if (!ri || !ri->key_enc_algor || !ri->enc_key) return false;
    PKCS7_ENC_CONTENT* ec = env->enc_data;
    if (!ec || !ec->algorithm || !ec->enc_data) return false;
    const ASN1_TYPE* param = ec->algorithm->parameter;
    if (!param || param->type != V_ASN1_OCTET_STRING || !param->value.octet_string) return false;
    const ASN1_OCTET_STRING* iv = param->value.octet_string;
    int ivLen = ASN1_STRING_length(iv);
    // The upper limit matches the 32-byte IV buffers that the content ciphers copy from.
    if (ivLen < 1 || ivLen > static_cast<int>(kEnvelopeIvMax)) return false;

    out.keyEncOid = oidText(ri->key_enc_algor->algorithm);
    out.encKey.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ri->enc_key)),
                      static_cast<size_t>(ASN1_STRING_length(ri->enc_key)));
    out.contentOid = oidText(ec->algorithm->algorithm);
    out.iv.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(iv)), static_cast<size_t>(ivLen));
    out.encContent.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ec->enc_data)),
                          static_cast<size_t>(ASN1_STRING_length(ec->enc_data)));
    return true;
}

// The comparison is exact and case-sensitive: "sm4" selects SM4, while "SM4" or an empty text ends
// up at AES-256. The reference points into the static table and stays valid.
const ContentCipher& cipherForSealing(const std::string& defaultCipher) {
    for (const ContentCipher& c : kCiphers)
        if (defaultCipher == c.name) return c;
    return kAes;
}

// No fallback here, unlike sealing: the message has already fixed its cipher, and decrypting with
// another could not restore the content.
const ContentCipher* cipherForOpening(const std::string& oid) {
    for (const ContentCipher& c : kCiphers)
        if (oid == c.oid) return &c;
    return nullptr;
}

int encryptContent(const ContentCipher& c, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   size_t n, std::string& out) {
    return runCipher(encryptFn(c), c.encryptCode, key, iv, in, n, out);
}

int decryptContent(const ContentCipher& c, const unsigned char* key, const unsigned char* iv, const std::string& in,
                   std::string& out) {
    return runCipher(decryptFn(c), c.decryptCode, key, iv, bytes(in), in.size(), out);
}

// Needs a session whose open() returned 0. The key is set in the device first, then the mode is
// initialised with the IV, then the data call runs twice: once for the length, once for the bytes.
int deviceSm1(DeviceSession& s, bool encrypt, const unsigned char* key, const unsigned char* iv,
              const unsigned char* in, size_t n, std::string& out) {
    const gm_func_t& f = s.f();
    const int dataCode = encrypt ? ERR_CERTIFICATEX_ENCRYPT : ERR_CERTIFICATEX_DECRYPT;
    if (n > UINT_MAX / 2) return dataCode;
    unsigned char keyBuf[kEnvelopeKeyLen] = {};
    std::memcpy(keyBuf, key, kEnvelopeKeyLen);
    SkfKey k(f);
    const bool made = k.set(s.dev(), keyBuf, SGD_SM1_CBC);
    // Wiped before the result is looked at, so a refused import leaves no key copy on the stack
    // either.
    OPENSSL_cleanse(keyBuf, sizeof keyBuf);
    if (!made) return ERR_CERTIFICATEX_IMPORTKEY;
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    std::memcpy(param.IV, iv, 16);
    param.IVLen = 16;
    param.PaddingType = 1;
    param.FeedBitLen = 0;
    if (encrypt) {
        if (!f.GM_SKF_EncryptInit || f.GM_SKF_EncryptInit(k.get(), param) != 0) return ERR_CERTIFICATEX_ENCRYPTINIT;
    } else {
        if (!f.GM_SKF_DecryptInit || f.GM_SKF_DecryptInit(k.get(), param) != 0) return ERR_CERTIFICATEX_DECRYPTINIT;
    }
    // Both entries share one signature, so a single pointer serves the two directions from here
    // on.
    auto step = encrypt ? f.GM_SKF_Encrypt : f.GM_SKF_Decrypt;
    if (!step) return dataCode;
    unsigned char none = 0;
    BYTE* src = n ? const_cast<BYTE*>(in) : &none;
    ULONG len = 0;
    if (step(k.get(), src, static_cast<ULONG>(n), nullptr, &len) != 0) return dataCode;
    // Limits what a driver's answer can make this allocate: for 100 input bytes a length of 164 is
    // accepted and 165 is refused.
    if (len > n + 64) return dataCode;
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1);
    ULONG got = len;
    if (step(k.get(), src, static_cast<ULONG>(n), buf.data(), &got) != 0 || got > len) return dataCode;
    out.assign(reinterpret_cast<const char*>(buf.data()), got);
    return 0;
}

int deviceRsaDecrypt(DeviceSession& s, const std::string& in, bool queryFirst, std::string& out) {
    const gm_func_t& f = s.f();
    if (!f.GM_RSAPrvKeyDecrypt && !f.GM_RSAPriKeyDecryptEx) return ERR_CERTIFICATEX_UNSUPPORTFUNC;
    if (in.size() > kMaxKeyOutput) return ERR_CERTIFICATEX_RSADECRYPT;
    std::vector<unsigned char> src(in.begin(), in.end());
    // The extra byte keeps the pointer valid for empty input; inLen, taken from the original
    // string, does not count it.
    src.push_back(0);
    const ULONG inLen = static_cast<ULONG>(in.size());
    // Prefers the standard entry and uses the extended one only when the first is absent. The
    // status line on standard error appears only for a failed extended call made without a length
    // query.
    auto call = [&](BYTE* dst, ULONG* len) -> ULONG {
        if (f.GM_RSAPrvKeyDecrypt) return f.GM_RSAPrvKeyDecrypt(s.con(), src.data(), inLen, dst, len);
        ULONG r = f.GM_RSAPriKeyDecryptEx(s.con(), src.data(), inLen, dst, len, 1);
        if (r != 0 && !queryFirst) std::fprintf(stderr, "cm_ret:0x%02X\n", static_cast<unsigned>(r));
        return r;
    };
    // RSA plaintext is never longer than its ciphertext, so a 256-byte input gets a 256-byte
    // buffer. With queryFirst the driver names the size instead, capped at 65536.
    ULONG cap = inLen;
    if (queryFirst) {
        cap = 0;
        if (call(nullptr, &cap) != 0 || cap > kMaxKeyOutput) return ERR_CERTIFICATEX_RSADECRYPT;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(cap) + 1);
    ULONG got = cap;
    if (call(buf.data(), &got) != 0 || got > cap) return ERR_CERTIFICATEX_RSADECRYPT;
    out.assign(reinterpret_cast<const char*>(buf.data()), got);
    // The plaintext may be a content key, so the working buffer is wiped once out holds its copy.
    OPENSSL_cleanse(buf.data(), buf.size());
    return 0;
}

// Works in two stages: the DER ciphertext is decoded into the blob layout the driver expects, then
// the key in the container decrypts that blob. Each stage asks for its length first and checks the
// answer before allocating.
int deviceSm2Decrypt(DeviceSession& s, const std::string& der, std::string& out) {
    const gm_func_t& f = s.f();
    if (der.empty() || der.size() > kMaxKeyOutput) return ERR_CERTIFICATEX_SM2CIPHERDECODE;
    std::vector<unsigned char> src(der.begin(), der.end());
    unsigned int blobLen = 0;
    if (!SM2CipherDecode(src.data(), static_cast<unsigned int>(src.size()), nullptr, &blobLen) ||
        blobLen < ECCCIPHERBLOB_HEAD || blobLen > kMaxKeyOutput + ECCCIPHERBLOB_HEAD)
        return ERR_CERTIFICATEX_SM2CIPHERDECODE;
    // Room for the whole struct even when the cipher part is short.
    std::vector<unsigned char> blob(static_cast<size_t>(blobLen) + sizeof(ECCCIPHERBLOB), 0);
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    unsigned int got = blobLen;
    if (!SM2CipherDecode(src.data(), static_cast<unsigned int>(src.size()), cb, &got))
        return ERR_CERTIFICATEX_SM2CIPHERDECODE;
    if (!f.GM_PrvKeyDecrypt) return ERR_CERTIFICATEX_ECCDECRYPT;
    ULONG len = 0;
    // The bound follows the cipher part: with a CipherLen of 32, a reported plaintext length above
    // 96 is refused.
    if (f.GM_PrvKeyDecrypt(s.con(), 1, cb, nullptr, &len) != 0 || len > cb->CipherLen + 64)
        return ERR_CERTIFICATEX_ECCDECRYPT;
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1);
    ULONG plainLen = len;
    if (f.GM_PrvKeyDecrypt(s.con(), 1, cb, buf.data(), &plainLen) != 0 || plainLen > len)
        return ERR_CERTIFICATEX_ECCDECRYPT;
    out.assign(reinterpret_cast<const char*>(buf.data()), plainLen);
    OPENSSL_cleanse(buf.data(), buf.size());
    return 0;
}

}  // namespace motru
