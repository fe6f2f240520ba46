// Raw ("PKCS#1") signatures with the object's key and their verification with
// the certificate's public key. SM2 always signs SM3(Z || data) with the
// default user ID; RSA signs a PKCS#1 v1.5 DigestInfo.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "CertificateX.h"
#include "DeviceSession.h"
#include "OpensslPtr.h"
#include "SkfGuards.h"
#include "formats.h"
#include "util.h"

namespace {

using motru::BnPtr;
using motru::EcdsaSigPtr;
using motru::MdCtxPtr;
using motru::PKeyCtxPtr;
using motru::X509SigPtr;

constexpr size_t kSm3Len = 32;
// Upper bounds on the lengths the driver reports, checked before they are used to size a buffer.
constexpr ULONG kMaxDeviceDigest = 64;
constexpr ULONG kMaxDeviceSignature = 1024;

// "RSA", "SM2" (any elliptic-curve key) or empty; records nothing.
std::string keyAlgorithm(X509* cert) {
    EVP_PKEY* pk = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!pk) return "";
    if (EVP_PKEY_is_a(pk, "RSA")) return "RSA";
    if (EVP_PKEY_is_a(pk, "SM2") || EVP_PKEY_is_a(pk, "EC")) return "SM2";
    return "";
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// DER DigestInfo { AlgorithmIdentifier { md, NULL }, OCTET STRING digest }.
bool digestInfo(const EVP_MD* md, const unsigned char* digest, unsigned int len, std::vector<unsigned char>& out) {
    // The result must match byte for byte what RSA recovery yields in verifyRaw. For SHA-256 it is
    // 19 header bytes plus the 32-byte digest, 51 in all.
    int nid = EVP_MD_get_type(md);
    ASN1_OBJECT* obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    if (!obj || OBJ_length(obj) == 0) return false;
    X509SigPtr sig(X509_SIG_new());
    if (!sig) return false;
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    // alg and value point into sig and are freed with it, so neither has an owner of its own.
    X509_SIG_getm(sig.get(), &alg, &value);
    if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr)) return false;
    if (!ASN1_OCTET_STRING_set(value, digest, static_cast<int>(len))) return false;
    int n = i2d_X509_SIG(sig.get(), nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    // i2d moves the pointer it is given past the written bytes, hence a separate variable instead
    // of the vector's own address.
    unsigned char* p = out.data();
    return i2d_X509_SIG(sig.get(), &p) == n;
}

void printDiagnostics(size_t sigLen, const std::string& digestName, const unsigned char* digest, size_t len) {
    std::fprintf(stderr, "cbsignature:%d\n", static_cast<int>(sigLen));
    std::fprintf(stderr, "%s\n", digestName.c_str());
    std::fprintf(stderr, "hash:%s\n", hexUpper(digest, len).c_str());
}

}  // namespace

// Computes the 32-byte value that SM2 signs and verifies. It needs the certificate's public key
// even when signing, because that key is part of the hashed prefix Z. Returns false without
// recording an error, so callers choose the code.
bool CertificateX::sm2Digest(const unsigned char* data, size_t n, unsigned char e[32]) {
    EVP_PKEY* pk = cert() ? X509_get0_pubkey(cert()) : nullptr;
    // An empty message is never hashed.
    if (!pk || n == 0 || n > 0xFFFFFFFFu) return false;
    size_t outlen = kSm3Len;
    int rc = openssl_SM3HashWithPreprocess(const_cast<unsigned char*>(data), static_cast<unsigned int>(n), pk,
                                           const_cast<unsigned char*>(signer_id), kSignerIdLen, e, &outlen);
    // Here 0 means success, unlike the OpenSSL calls around it.
    return rc == 0 && outlen == kSm3Len;
}

// The certificate decides the algorithm and m_soft_key decides where the signing happens: in
// OpenSSL or on the device. The signature is emptied first, so an early failure does not leave an
// old one behind.
int CertificateX::signRaw(const unsigned char* data, size_t n, std::string& signature) {
    signature.clear();
    std::string alg = keyAlgorithm(cert());
    if (m_soft_key) {
        if (alg.empty()) return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
        return signSoft(alg, data, n, signature);
    }
    if (alg == "RSA") return signDeviceRsa(data, n, signature);
    if (alg == "SM2") return signDeviceSm2(data, n, signature);
    return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
}

// Signs with the key held in memory. SM2 signs a digest computed beforehand, while RSA hands the
// whole message to OpenSSL, which hashes it and builds the DigestInfo itself.
int CertificateX::signSoft(const std::string& alg, const unsigned char* data, size_t n, std::string& signature) {
    if (alg == "SM2") {
        unsigned char e[kSm3Len];
        if (!sm2Digest(data, n, e)) return fail(ERR_CERTIFICATEX_DIGEST);
        PKeyCtxPtr pctx(EVP_PKEY_CTX_new(softKey(), nullptr));
        if (!pctx) return fail(ERR_CERTIFICATEX_CREATEINSTANCE);
        size_t len = 0;
        // The call without a buffer reports an upper bound, not the exact size.
        if (EVP_PKEY_sign_init(pctx.get()) <= 0 || EVP_PKEY_sign(pctx.get(), nullptr, &len, e, sizeof e) <= 0 ||
            len == 0)
            return fail(ERR_CERTIFICATEX_ECCSIGN);
        signature.resize(len);
        if (EVP_PKEY_sign(pctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &len, e, sizeof e) <= 0 ||
            len == 0) {
            signature.clear();
            return fail(ERR_CERTIFICATEX_ECCSIGN);
        }
        // DER signatures vary in length: with a 256-bit curve the bound is 72 bytes, and a
        // signature of 70 or 71 must be cut to that.
        signature.resize(len);
        return 0;
    }
    // Only RSA reaches this point, since signRaw turns away an empty algorithm and SM2 has
    // returned above.
    if (alg == "RSA" && DefaultP1Digest != "md5" && DefaultP1Digest != "sha1" && DefaultP1Digest != "sha256")
        return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return fail(ERR_CERTIFICATEX_CREATEINSTANCE);
    const EVP_MD* md = EVP_get_digestbyname(DefaultP1Digest.c_str());
    if (!md) return fail(ERR_CERTIFICATEX_DIGESTINIT);
    size_t len = 0;
    // Finishing with a null output only asks for the size, so the same context can still produce
    // the signature below.
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, softKey()) <= 0 ||
        EVP_DigestSignUpdate(ctx.get(), data, n) <= 0 || EVP_DigestSignFinal(ctx.get(), nullptr, &len) <= 0 || len == 0)
        return fail(ERR_CERTIFICATEX_RSASIGN);
    signature.resize(len);
    if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &len) <= 0 || len == 0) {
        signature.clear();
        return fail(ERR_CERTIFICATEX_RSASIGN);
    }
    signature.resize(len);
    return 0;
}

// Hashes on the device, puts the DigestInfo header in front and has the device sign the whole.
// Both driver operations are called twice: first without a buffer for the length, then with one.
int CertificateX::signDeviceRsa(const unsigned char* data, size_t n, std::string& signature) {
    // The device has no MD5: refuse rather than sign SHA-1 under an MD5 label.
    if (DefaultP1Digest == "md5") return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    DeviceSession session(*this);
    // The code from open is passed on unchanged.
    if (int rc = session.open()) return rc;
    const gm_func_t& fn = session.f();
    const char* name = DefaultP1Digest.c_str();
    motru::SkfHash hash(fn);  // closed before the session, on every path
    if (!hash.init(session.dev(), get_sgdalg_by_algstr(name))) return fail(ERR_CERTIFICATEX_DIGESTINIT);
    // The driver takes a 32-bit length, so longer data is refused before the cast below.
    if (!fn.GM_SKF_Digest || n > 0xFFFFFFFFu) return fail(ERR_CERTIFICATEX_DIGEST);
    BYTE* in = const_cast<BYTE*>(data);
    ULONG inLen = static_cast<ULONG>(n);
    ULONG digestLen = 0;
    if (fn.GM_SKF_Digest(hash.get(), in, inLen, nullptr, &digestLen) != 0 || digestLen == 0 ||
        digestLen > kMaxDeviceDigest)
        return fail(ERR_CERTIFICATEX_DIGEST);
    const int prefixLen = get_hashheaderlength_by_hashalgstr(name);
    const unsigned char* prefix = get_hashheader_by_hashalgstr(name);
    // The digest is written straight behind the space kept for the header. With a 19-byte header
    // and a 32-byte digest the vector has 51 bytes and the digest starts at offset 19.
    std::vector<unsigned char> info(static_cast<size_t>(prefixLen) + digestLen);
    ULONG got = digestLen;
    if (fn.GM_SKF_Digest(hash.get(), in, inLen, info.data() + prefixLen, &got) != 0 || got == 0 || got > digestLen)
        return fail(ERR_CERTIFICATEX_DIGEST);
    // The driver may return fewer bytes than it announced; the surplus must not be signed.
    info.resize(static_cast<size_t>(prefixLen) + got);
    if (prefixLen > 0 && prefix) std::memcpy(info.data(), prefix, static_cast<size_t>(prefixLen));

    if (!fn.GM_SKF_RSASignData) return fail(ERR_CERTIFICATEX_RSASIGN);
    ULONG sigLen = 0;
    ULONG infoLen = static_cast<ULONG>(info.size());
    if (fn.GM_SKF_RSASignData(session.con(), info.data(), infoLen, nullptr, &sigLen) != 0 || sigLen == 0 ||
        sigLen > kMaxDeviceSignature)
        return fail(ERR_CERTIFICATEX_RSASIGN);
    std::vector<unsigned char> sig(sigLen);
    ULONG sigGot = sigLen;
    if (fn.GM_SKF_RSASignData(session.con(), info.data(), infoLen, sig.data(), &sigGot) != 0 || sigGot == 0 ||
        sigGot > sigLen)
        return fail(ERR_CERTIFICATEX_RSASIGN);
    signature.assign(reinterpret_cast<const char*>(sig.data()), sigGot);
    return 0;
}

// The device returns bare r and s, which are rebuilt as a DER signature so that the result has the
// same form as signSoft's and can be checked by verifyRaw.
int CertificateX::signDeviceSm2(const unsigned char* data, size_t n, std::string& signature) {
    DeviceSession session(*this);
    // The session is opened before hashing, so a device problem is reported ahead of a digest
    // problem.
    if (int rc = session.open()) return rc;
    const gm_func_t& fn = session.f();
    unsigned char e[kSm3Len];
    if (!sm2Digest(data, n, e)) return fail(ERR_CERTIFICATEX_DIGEST);
    ECCSIGNATUREBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    if (!fn.GM_SKF_ECCSignData || fn.GM_SKF_ECCSignData(session.con(), e, sizeof e, &blob) != 0)
        return fail(ERR_CERTIFICATEX_ECCSIGN);

    // r and s are right-aligned 32-byte values in their 64-byte fields.
    BnPtr r(BN_bin2bn(blob.r + 32, 32, nullptr));
    // BN_bin2bn reads big-endian bytes, so the 32 bytes skipped in front are only the field's
    // padding.
    BnPtr s(BN_bin2bn(blob.s + 32, 32, nullptr));
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return fail(ERR_CERTIFICATEX_ECCSIGN);
    // On success ECDSA_SIG_set0 took over both numbers. Without these releases they would be freed
    // twice; on failure the smart pointers still own them, which is why this comes after the
    // check.
    r.release();
    s.release();
    // The length depends on the values: a number whose top bit is set gets an extra zero byte.
    // With that true for r only, the parts are 35 and 34 bytes, plus 2 for the sequence, 71 in
    // all.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return fail(ERR_CERTIFICATEX_ECCSIGN);
    signature.resize(static_cast<size_t>(len));
    unsigned char* p = reinterpret_cast<unsigned char*>(&signature[0]);
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) {
        signature.clear();
        return fail(ERR_CERTIFICATEX_ECCSIGN);
    }
    return 0;
}

// Takes the decoded signature and the message, and returns 0 only for a match. RSA recovers the
// signed DigestInfo and compares it with one built here; SM2 leaves the comparison to OpenSSL.
int CertificateX::verifyRaw(const std::string& signature, const std::string& msg) {
    std::string alg = keyAlgorithm(cert());
    if (alg == "RSA") {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) return fail(ERR_CERTIFICATEX_CREATEINSTANCE);
        const EVP_MD* md = EVP_get_digestbyname(DefaultP1Digest.c_str());
        if (!md || EVP_DigestInit_ex(ctx.get(), md, nullptr) <= 0) return fail(ERR_CERTIFICATEX_DIGESTINIT);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        if (EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()) <= 0 ||
            EVP_DigestFinal_ex(ctx.get(), digest, &dlen) <= 0 || dlen == 0)
            return fail(ERR_CERTIFICATEX_RSASIGN);
        // Printed before the signature is checked, so the lines appear for a rejected signature as
        // well.
        printDiagnostics(signature.size(), DefaultP1Digest, digest, dlen);

        std::vector<unsigned char> expected;
        if (!digestInfo(md, digest, dlen, expected)) return fail(ERR_CERTIFICATEX_VERIFY);
        PKeyCtxPtr pctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert()), nullptr));
        if (!pctx) return fail(ERR_CERTIFICATEX_CREATEINSTANCE);
        // Sized by the key, 256 bytes for 2048 bits. Recovery then sets rlen to what is left
        // without the padding, such as 51 for SHA-256.
        std::vector<unsigned char> recovered(static_cast<size_t>(EVP_PKEY_get_size(X509_get0_pubkey(cert()))));
        size_t rlen = recovered.size();
        if (EVP_PKEY_verify_recover_init(pctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_verify_recover(pctx.get(), recovered.data(), &rlen, bytes(signature), signature.size()) <= 0)
            return fail(ERR_CERTIFICATEX_VERIFY);
        // Length and every byte must agree, so a different hash identifier or extra bytes around
        // the digest are rejected along with a wrong digest.
        if (rlen != expected.size() || std::memcmp(recovered.data(), expected.data(), rlen) != 0)
            return fail(ERR_CERTIFICATEX_VERIFY);
        return 0;
    }
    if (alg == "SM2") {
        unsigned char e[kSm3Len];
        // An empty message fails here, because sm2Digest refuses it; the RSA branch does hash an
        // empty message.
        if (!sm2Digest(bytes(msg), msg.size(), e)) return fail(ERR_CERTIFICATEX_VERIFY);
        printDiagnostics(signature.size(), "sm3", e, sizeof e);
        PKeyCtxPtr pctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert()), nullptr));
        if (!pctx) return fail(ERR_CERTIFICATEX_CREATEINSTANCE);
        // The EVP call reports a mismatch as 0 and errors as negative values, so only 1 is
        // accepted.
        if (EVP_PKEY_verify_init(pctx.get()) <= 0 ||
            EVP_PKEY_verify(pctx.get(), bytes(signature), signature.size(), e, sizeof e) != 1)
            return fail(ERR_CERTIFICATEX_VERIFY);
        return 0;
    }
    return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
}

// Signs the bytes of the text as they are. Empty text is refused here, before a device session
// could be opened.
std::string CertificateX::PKCS1String(const std::string& text) {
    clearErr();
    if (text.empty()) {
        fail(ERR_CERTIFICATEX_INVALIDVARTYPE);
        return "";
    }
    std::string signature;
    // signRaw has already recorded its error, so only the empty result is left to give.
    if (signRaw(bytes(text), text.size(), signature) != 0) return "";
    std::string out = b64Encode(signature);
    if (out.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return out;
}

// Differs from PKCS1String in that the signature covers the decoded bytes, so binary data with
// zero bytes can be signed.
std::string CertificateX::PKCS1Base64(const std::string& base64Data) {
    clearErr();
    std::string data;
    if (!b64Decode(base64Data, data) || data.empty()) {
        // Deliberately the collection's code 8: callers expect it here, not ERR_CERTIFICATEX_BASE64DECODE.
        fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        return "";
    }
    std::string signature;
    if (signRaw(bytes(data), data.size(), signature) != 0) return "";
    std::string out = b64Encode(signature);
    if (out.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return out;
}

std::string CertificateX::PKCS1Digest(const std::string&, const std::string&) { return ""; }

// The signature comes first and is Base64; the text is used undecoded, matching what PKCS1String
// signs. For data signed by PKCS1Base64, pass the decoded bytes.
int CertificateX::PKCS1Verify(const std::string& signatureB64, const std::string& text) {
    clearErr();
    std::string signature;
    // Deliberately the collection's code 8: callers expect it here, not ERR_CERTIFICATEX_BASE64DECODE.
    if (!b64Decode(signatureB64, signature) || signature.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    return verifyRaw(signature, text);
}

int CertificateX::PKCS1VerifyFile(const std::string&, const std::string&) {
    return fail(ERR_CERTIFICATEX_UNSUPPORTFUNC);
}

int CertificateX::PKCS1VerifyDigest(const std::string&, const std::string&) {
    return fail(ERR_CERTIFICATEX_UNSUPPORTFUNC);
}
