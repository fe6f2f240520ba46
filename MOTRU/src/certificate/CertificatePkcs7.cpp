// signedData: signing, verification and the readers of single fields.
#include <cstdio>
#include <vector>

#include "CertificateX.h"
#include "OpensslPtr.h"
#include "Pkcs7Common.h"
#include "Pkcs7Reader.h"
#include "formats.h"
#include "util.h"

using motru::bytes;
using motru::oidText;
using motru::SignedMessage;

namespace {

// Builds a signedData message around one signature, checks such a message, and reads single fields
// out of one. Building goes from signForP7 through the OIDs chosen by key algorithm to pkcs7_build
// and Base64. Checking and reading go the other way, from Base64 to DER to a SignedMessage, whose
// first SignerInfo supplies the values. The readers check no signature, so what they return is
// only what the message says. Failures are recorded in the object's error state, since an empty
// string alone does not tell their cause.
constexpr const char* kOidRsaSign = "1.2.840.113549.1.1.1";
constexpr const char* kOidSm2Sign = "1.2.156.10197.1.301.1";
constexpr const char* kOidSm3 = "1.2.156.10197.1.401";

// Decodes and parses a message for the readers (BASE64DECODE, INVALIDPKCS7).
int parseForReader(CertificateX& x, const std::string& p7B64, SignedMessage& m) {
    std::string der;
    // An input that decodes to nothing counts as a decoding error, so the parser is not given an
    // empty buffer. A non-zero return means x already holds the code, and callers just leave.
    if (!b64Decode(p7B64, der) || der.empty()) return x.fail(ERR_CERTIFICATEX_BASE64DECODE);
    if (!motru::parseSignedData(bytes(der), der.size(), m)) return x.fail(ERR_CERTIFICATEX_INVALIDPKCS7);
    return 0;
}

// The DER DigestInfo of a digest under the digest OID.
std::string digestInfo(const std::string& digestOid, const unsigned char* md, unsigned int mdLen) {
    motru::X509SigPtr sig(X509_SIG_new());
    if (!sig) return std::string();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* dig = nullptr;
    X509_SIG_getm(sig.get(), &alg, &dig);
    // The argument 1 accepts only the dotted form, so a digest name is refused here.
    motru::Asn1ObjectPtr obj(OBJ_txt2obj(digestOid.c_str(), 1));
    // The explicit NULL parameter is part of the encoding that PKCS7Verify compares byte for byte.
    // The algorithm takes the object over only on success, so obj keeps it until then and frees it
    // on the error path.
    if (!obj || !X509_ALGOR_set0(alg, obj.get(), V_ASN1_NULL, nullptr)) return std::string();
    obj.release();  // the algorithm owns it now
    if (!ASN1_OCTET_STRING_set(dig, md, static_cast<int>(mdLen))) return std::string();
    // A null raw makes i2d_X509_SIG allocate the buffer, which der then frees on both returns. For
    // a 32-byte SHA-256 digest the result is 51 bytes long.
    unsigned char* raw = nullptr;
    int n = i2d_X509_SIG(sig.get(), &raw);
    motru::OpensslBytesPtr der(raw);
    if (n <= 0) return std::string();
    return std::string(reinterpret_cast<char*>(der.get()), static_cast<size_t>(n));
}

// Restores a setting when the scope ends.
class SettingSwap {
public:
    // The old value is copied into m_saved before the body overwrites the slot. The slot is held
    // by reference and must outlive this object.
    SettingSwap(std::string& slot, const std::string& value) : m_slot(slot), m_saved(slot) { m_slot = value; }
    ~SettingSwap() { m_slot = m_saved; }
    SettingSwap(const SettingSwap&) = delete;
    SettingSwap& operator=(const SettingSwap&) = delete;

private:
    std::string& m_slot;
    std::string m_saved;
};

}  // namespace

int CertificateX::signForP7(const std::string& text, std::string& signature) {
    // The signature is made under the digest the message declares.
    SettingSwap swap(DefaultP1Digest, DefaultP7Digest);
    // The result is computed before swap is destroyed, so signing sees the swapped digest and the
    // caller's DefaultP1Digest is back afterwards, also when signing fails.
    return signRaw(bytes(text), text.size(), signature);
}

// Signs the text first, then wraps signature, certificate and content. Only flag 1 makes a
// detached message; other values embed the text. Empty text is refused.
std::string CertificateX::PKCS7String(const std::string& text, int flag) {
    clearErr();
    if (text.empty()) {
        fail(ERR_CERTIFICATEX_INVALIDVARTYPE);
        return "";
    }
    std::string sig;
    // This result has to be tested before get_Algorithm runs, because that call clears the error
    // state and would wipe the code of a failed signature.
    if (signForP7(text, sig) != 0) return "";
    const std::string alg = get_Algorithm();
    std::string digestOid;
    const char* signOid = nullptr;
    if (alg == "RSA") {
        const char* oid = get_hashoid_by_algstr(DefaultP7Digest.c_str());
        // SM3 is declared when the lookup gives no OID for the digest name.
        digestOid = oid ? oid : kOidSm3;
        signOid = kOidRsaSign;
    } else if (alg == "SM2") {
        // For SM2 keys the declared digest is fixed, whatever DefaultP7Digest says.
        digestOid = kOidSm3;
        signOid = kOidSm2Sign;
    } else {
        fail(ERR_CERTIFICATEX_UNSUPPORTALGID);
        return "";
    }
    std::vector<unsigned char> content(text.begin(), text.end());
    std::vector<unsigned char> sigBytes(sig.begin(), sig.end());
    // The OIDs go to the builder as writable buffers, so each needs its own closing zero.
    std::vector<char> dOid(digestOid.begin(), digestOid.end());
    dOid.push_back('\0');
    std::string sOidText(signOid);
    std::vector<char> sOid(sOidText.begin(), sOidText.end());
    sOid.push_back('\0');
    const bool detached = flag == 1;
    unsigned char* out = nullptr;
    unsigned int outLen = 0;
    // With a null out pointer this first pass yields only the length; the second pass below fills
    // a buffer of that size. Both must get the same arguments, or the lengths differ.
    if (!pkcs7_build(detached, dOid.data(), sOid.data(), content.data(), static_cast<unsigned int>(content.size()),
                     sigBytes.data(), static_cast<unsigned int>(sigBytes.size()), cert(), &out, &outLen) ||
        outLen == 0) {
        fail(ERR_CERTIFICATEX_BUILDPKCS7);
        return "";
    }
    std::vector<unsigned char> der(outLen);
    out = der.data();
    unsigned int got = outLen;
    // A length other than the first would mean that der is not filled exactly, so it is treated as
    // a failed build.
    if (!pkcs7_build(detached, dOid.data(), sOid.data(), content.data(), static_cast<unsigned int>(content.size()),
                     sigBytes.data(), static_cast<unsigned int>(sigBytes.size()), cert(), &out, &got) ||
        got != outLen) {
        fail(ERR_CERTIFICATEX_BUILDPKCS7);
        return "";
    }
    std::string b64 = b64Encode(der.data(), der.size());
    if (b64.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return b64;
}

std::string CertificateX::PKCS7Base64(const std::string&, int) { return ""; }

int CertificateX::PKCS7Verify(const std::string& text, const std::string& p7B64) {
    clearErr();
    std::string der;
    // Deliberately the collection's code 8: callers expect it here, not ERR_CERTIFICATEX_BASE64DECODE.
    if (!b64Decode(p7B64, der) || der.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    SignedMessage m;
    if (!motru::parseSignedData(bytes(der), der.size(), m)) return fail(ERR_CERTIFICATEX_INVALIDPKCS7);
    // Embedded content wins over the text argument, which matters only for a detached message. The
    // reference may point into m, so m has to stay alive until the end.
    const std::string& content = m.hasContent ? m.content : text;
    if (content.empty()) return fail(ERR_CERTIFICATEX_NOPLAINTEXT);
    PKCS7_SIGNER_INFO* si = m.firstSigner();
    if (!si || !si->enc_digest || !si->digest_enc_alg || !si->digest_alg) return fail(ERR_CERTIFICATEX_INVALIDPKCS7);
    // The signer is the certificate the SignerInfo names, not the first one carried.
    X509* sc = m.signerCertificate();
    if (!sc) return fail(ERR_CERTIFICATEX_INVALIDPKCS7);
    // This object exists so that get_Algorithm can be asked about the signer's key. Errors are
    // still recorded on the object the caller holds.
    CertificateX signer(nullptr, motru::shareX509(sc), nullptr, nullptr);
    const std::string signAlg = oidText(si->digest_enc_alg->algorithm);
    std::fprintf(stderr, "stralg:%s\n", signAlg.c_str());
    const unsigned char* sig = ASN1_STRING_get0_data(si->enc_digest);
    const size_t sigLen = static_cast<size_t>(ASN1_STRING_length(si->enc_digest));
    EVP_PKEY* pk = X509_get0_pubkey(sc);

    // The prefix matches both 1.2.840.113549.1.1.1 and combined forms such as
    // 1.2.840.113549.1.1.11. In both cases the hash is taken from digest_alg, not from this OID.
    if (signAlg.find("1.2.840.113549.1.1") != std::string::npos) {
        motru::MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) return fail(ERR_CERTIFICATEX_CREATEINSTANCE);
        const std::string digestOid = oidText(si->digest_alg->algorithm);
        const EVP_MD* md = get_hashevpmd_by_oid(digestOid.c_str());
        if (!md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(ERR_CERTIFICATEX_DIGESTINIT);
        unsigned char dgst[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        if (EVP_DigestUpdate(ctx.get(), content.data(), content.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), dgst, &dlen) != 1 || dlen == 0)
            return fail(ERR_CERTIFICATEX_RSASIGN);
        if (!pk || !EVP_PKEY_is_a(pk, "RSA")) return fail(ERR_CERTIFICATEX_VERIFY);
        // No digest is set on the context, so EVP_PKEY_verify compares the recovered block with
        // the bytes given. They must therefore be the whole DigestInfo, not the bare hash.
        const std::string expected = digestInfo(digestOid, dgst, dlen);
        motru::PKeyCtxPtr vctx(EVP_PKEY_CTX_new(pk, nullptr));
        if (expected.empty() || !vctx || EVP_PKEY_verify_init(vctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_verify(vctx.get(), sig, sigLen, bytes(expected), expected.size()) != 1)
            return fail(ERR_CERTIFICATEX_VERIFY);
        return 0;
    }

    // The SM2 path is chosen by the signer's key, not by signAlg. Getting "SM2" back also means
    // that the key could be read, so pk is not null below.
    if (signer.get_Algorithm() != "SM2") return fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    unsigned char e[32];
    size_t elen = sizeof e;
    std::vector<unsigned char> msg(content.begin(), content.end());
    unsigned char id[kSignerIdLen];
    std::copy(signer_id, signer_id + kSignerIdLen, id);
    // The hash covers the signer ID and public key as well as the content. Signing with another ID
    // gives another hash, and the check then fails.
    if (openssl_SM3HashWithPreprocess(msg.data(), static_cast<unsigned int>(msg.size()), pk, id, kSignerIdLen, e,
                                      &elen) != 0 ||
        elen != sizeof e)
        return fail(ERR_CERTIFICATEX_VERIFY);
    motru::PKeyCtxPtr vctx(EVP_PKEY_CTX_new(pk, nullptr));
    // The 32 bytes in e are the finished hash and are not hashed again. Comparing with 1 matters
    // because a mismatch gives 0 and an error may give a negative value.
    if (!vctx || EVP_PKEY_verify_init(vctx.get()) != 1 || EVP_PKEY_verify(vctx.get(), sig, sigLen, e, elen) != 1)
        return fail(ERR_CERTIFICATEX_VERIFY);
    return 0;
}

std::string CertificateX::GetCertFromP7SignedData(const std::string& p7B64) {
    clearErr();
    SignedMessage m;
    if (parseForReader(*this, p7B64, m) != 0) return "";
    // The signer is tested first, so a message without a SignerInfo ends in the same error as one
    // whose signer certificate is not found.
    X509* sc = m.firstSigner() ? m.signerCertificate() : nullptr;
    if (!sc) {
        fail(ERR_CERTIFICATEX_INVALIDPKCS7);
        return "";
    }
    unsigned char* raw = nullptr;
    int n = i2d_X509(sc, &raw);
    motru::OpensslBytesPtr der(raw);
    if (n <= 0) {
        fail(ERR_CERTIFICATEX_INVALIDPKCS7);
        return "";
    }
    std::string b64 = b64Encode(der.get(), static_cast<size_t>(n));
    if (b64.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return b64;
}

std::string CertificateX::GetPlainTextFromP7SignedData(const std::string& p7B64) {
    clearErr();
    SignedMessage m;
    if (parseForReader(*this, p7B64, m) != 0) return "";
    // A detached message carries no text to return, which is reported apart from a malformed one.
    if (!m.hasContent) {
        fail(ERR_CERTIFICATEX_INVALIDVARTYPE);
        return "";
    }
    return std::string(m.content.c_str());  // a text ends at its first zero byte
}

std::string CertificateX::GetIssuerFromP7SignedData(const std::string& p7B64) {
    clearErr();
    SignedMessage m;
    if (parseForReader(*this, p7B64, m) != 0) return "";
    PKCS7_SIGNER_INFO* si = m.firstSigner();
    // The name comes from the SignerInfo, so it can be read even if the signer's certificate is
    // not in the message.
    if (!si || !si->issuer_and_serial || !si->issuer_and_serial->issuer) {
        fail(ERR_CERTIFICATEX_INVALIDPKCS7);
        return "";
    }
    return printName(si->issuer_and_serial->issuer);
}

std::string CertificateX::GetSeriNoFromP7SignedData(const std::string& p7B64) {
    clearErr();
    SignedMessage m;
    if (parseForReader(*this, p7B64, m) != 0) return "";
    PKCS7_SIGNER_INFO* si = m.firstSigner();
    if (!si || !si->issuer_and_serial || !si->issuer_and_serial->serial) {
        fail(ERR_CERTIFICATEX_INVALIDPKCS7);
        return "";
    }
    const ASN1_INTEGER* serial = si->issuer_and_serial->serial;
    // These are the magnitude bytes of the integer, two digits each: 01 A3 becomes "01A3".
    return hexUpper(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial)));
}

std::string CertificateX::GetP1FromP7SignedData(const std::string& p7B64) {
    clearErr();
    SignedMessage m;
    if (parseForReader(*this, p7B64, m) != 0) return "";
    PKCS7_SIGNER_INFO* si = m.firstSigner();
    // The value returned is the bare signature from the SignerInfo, without any of the structure
    // around it.
    if (!si || !si->enc_digest) {
        fail(ERR_CERTIFICATEX_INVALIDPKCS7);
        return "";
    }
    std::string b64 =
        b64Encode(ASN1_STRING_get0_data(si->enc_digest), static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
    if (b64.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return b64;
}
