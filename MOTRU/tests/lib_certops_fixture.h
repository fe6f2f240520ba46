// Software keys and certificates made with OpenSSL for the tests of signing,
// properties and digests, and independent checks that use only OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CertificateCollectionX.h"
#include "CertificateX.h"
#include "OpensslPtr.h"
#include "TestKeys.h"
#include "TestTree.h"
#include "util.h"

namespace certops {

using Pkey = motru::PKeyPtr;
using Cert = motru::X509Ptr;
using Object = std::unique_ptr<CertificateX>;

// The GM/T 0009 default user ID.
inline const std::string& sm2Id() {
    // Built on first use and shared by all files that include the header. SM2 signing and
    // verifying here both take the ID from this function; a different ID on one side changes Z and
    // makes the signature fail.
    static const std::string id = "1234567812345678";
    return id;
}

using testkeys::rsa1024Pem;
using testkeys::rsa2048Pem;

// Selects the key type for parameterised tests. A new kind needs a case in both kindName and
// makeKey; without one it is named "unknown" and gets a null key.
enum class KeyKind { Rsa1024, Rsa2048, Sm2, P256, Ed25519 };

// The kind's name, as parameterised tests show it.
inline const char* kindName(KeyKind kind) {
    switch (kind) {
    case KeyKind::Rsa1024: return "rsa1024";
    case KeyKind::Rsa2048: return "rsa2048";
    case KeyKind::Sm2: return "sm2";
    case KeyKind::P256: return "p256";
    case KeyKind::Ed25519: return "ed25519";
    }
    return "unknown";
}

// Names the tests of a suite parameterised by KeyKind.
struct KindName {
    // GoogleTest accepts letters, digits and underscores in these names and needs them to be
    // unique within a suite, so kindName's strings have to keep to that.
    std::string operator()(const ::testing::TestParamInfo<KeyKind>& info) const { return kindName(info.param); }
};

inline Pkey pemKey(const char* pem) {
    // The BIO reads the caller's memory in place, and -1 makes it take the length from the
    // terminating zero. The parsed key is independent of the text; bad PEM gives a null key.
    motru::BioPtr bio(BIO_new_mem_buf(pem, -1));
    return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The RSA keys come from fixed PEM text and are the same on each call. The other kinds are
// generated afresh, so two calls give unrelated keys; a test that signs and then verifies has to
// keep the one it got.
inline Pkey makeKey(KeyKind kind) {
    switch (kind) {
    case KeyKind::Rsa1024: return pemKey(rsa1024Pem());
    case KeyKind::Rsa2048: return pemKey(rsa2048Pem());
    case KeyKind::Sm2: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    case KeyKind::P256: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::Ed25519: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    }
    return Pkey();
}

// Describes a certificate for makeCert. The defaults give a self-issued one that is valid for ten
// years and has both key identifiers, so a test sets just the fields it is about.
struct CertSpec {
    std::vector<std::pair<std::string, std::string>> subject = {{"C", "CN"}, {"O", "Example"}, {"CN", "Test User"}};
    std::vector<std::pair<std::string, std::string>> issuer;  // empty: same as subject
    std::string serialHex = "01";
    std::string notBefore = "20240101000000Z";
    std::string notAfter = "20340101000000Z";
    std::string keyUsage;  // e.g. "digitalSignature,keyEncipherment"; empty: no extension
    bool subjectKeyId = true;
    bool authorityKeyId = true;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> rawExtensions;  // dotted OID, DER value
};

inline void addNameEntries(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The -1 appends the entry and the 0 starts a new RDN for it, so the name keeps the order of
    // the list. The length is passed explicitly, and values are read as UTF-8.
    for (const auto& e : entries)
        X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.second.data()),
                                   static_cast<int>(e.second.size()), -1, 0);
}

inline void addConfExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as both subject and issuer in the context. "hash" reads its public
    // key and "keyid" its subject key identifier, so both must already be in place when those
    // extensions are made.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // A value OpenSSL cannot parse adds nothing and reports nothing. X509_add_ext stores a copy,
    // so the extension is freed here.
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// Signs cert with key: SM2 with the default user ID, RSA and P-256 with SHA-256.
inline bool signCert(X509* cert, EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "SM2")) {
        motru::MdCtxPtr mctx(EVP_MD_CTX_new());
        motru::PKeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
        // The ID must be set and the context attached before the init call, because the signature
        // covers Z, which depends on the ID.
        EVP_PKEY_CTX_set1_id(pctx.get(), sm2Id().data(), sm2Id().size());
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        if (EVP_DigestSignInit(mctx.get(), nullptr, EVP_sm3(), nullptr, key) <= 0) return false;
        bool ok = X509_sign_ctx(cert, mctx.get()) > 0;
        // pctx is declared last and so destroyed first; detaching it keeps mctx from holding a
        // pointer to a freed context.
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr);
        return ok;
    }
    // Ed25519 hashes internally, and OpenSSL refuses an explicit digest for it, hence the null.
    const EVP_MD* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
    return X509_sign(cert, key, md) > 0;
}

// A self-signed certificate for key (or one issued by signer when given).
inline Cert makeCert(EVP_PKEY* key, const CertSpec& spec = CertSpec(), EVP_PKEY* signer = nullptr) {
    Cert cert(X509_new());
    // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    BIGNUM* bn = nullptr;
    // bn is null, so BN_hex2bn allocates it; the value is copied into the certificate's serial
    // number before bn is freed.
    BN_hex2bn(&bn, spec.serialHex.c_str());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), spec.notBefore.c_str());
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.notAfter.c_str());
    addNameEntries(X509_get_subject_name(cert.get()), spec.subject);
    addNameEntries(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
    // The public key goes in before the extensions because the subject key identifier is a hash of
    // it. The authority key identifier comes after the subject one, from which it is taken.
    // Signing is last, since it covers all of these fields.
    X509_set_pubkey(cert.get(), key);
    if (spec.subjectKeyId) addConfExtension(cert.get(), NID_subject_key_identifier, "hash");
    if (spec.authorityKeyId) addConfExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!spec.keyUsage.empty()) addConfExtension(cert.get(), NID_key_usage, "critical," + spec.keyUsage);
    for (const auto& raw : spec.rawExtensions) {
        // The 1 accepts dotted OIDs alone, not names. The extension is added as non-critical, with
        // the given bytes as its value unchecked, so a test can also supply contents OpenSSL has
        // no type for.
        ASN1_OBJECT* obj = OBJ_txt2obj(raw.first.c_str(), 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, raw.second.data(), static_cast<int>(raw.second.size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(obj);
    }
    // An empty result means that signing failed, so a caller can test the pointer before using it.
    if (!signCert(cert.get(), signer ? signer : key)) return Cert();
    return cert;
}

// A software object holding its own references to key (may be null) and cert.
inline Object softObject(EVP_PKEY* key, X509* cert) {
    return Object(new CertificateX(motru::sharePKey(key), motru::shareX509(cert), nullptr, nullptr));
}

// A software object as the collection makes it from a PKCS#12 file
// (3DES key bag, RC2-40 certificate bag). Needs a TestTree as working tree.
inline Object pfxObject(EVP_PKEY* key, X509* cert, const std::string& password = "pfx-pass") {
    // RC2-40 is in OpenSSL's legacy provider, which has to be loaded before PKCS12_create encrypts
    // the certificate bag.
    ensureLegacyProviders();
    motru::Pkcs12Ptr p12(PKCS12_create(password.c_str(), "friendly", key, cert, nullptr,
                                       NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 2048, 1,
                                       0));
    if (!p12) return Object();
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12.get(), &der);
    if (n <= 0) return Object();
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero: for n = 5 that is 4 * 2 + 1 = 9 bytes, which the resize cuts to the 8
    // characters.
    std::string text(4 * ((static_cast<size_t>(n) + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), der, n)));
    OPENSSL_free(der);
    CertificateCollectionX collection;
    // The smart pointer takes over the object that the collection returns, and the object goes on
    // living after this local collection is destroyed.
    return Object(collection.CreatePfxBase64(text, password));
}

inline const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Base64 without the library's code.
inline std::string b64(const std::string& in) {
    // The extra byte is for the terminating zero EVP_EncodeBlock writes; the resize removes it.
    // Empty input gives an empty string.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes(in), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Decodes one unbroken block of base64. Empty input, a length that is not a multiple of 4 and
// invalid characters all give an empty string, so a caller cannot tell them apart.
inline std::string unb64(const std::string& in) {
    if (in.empty() || in.size() % 4) return "";
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes(in), static_cast<int>(in.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts padding as zero bytes, so the number of '=' signs is taken off:
    // "QQ==" decodes to 3 bytes, less 2, which leaves "A". The length check above guarantees at
    // least 4 characters for the two index accesses.
    size_t pad = in[in.size() - 1] == '=' ? (in[in.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

inline std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    // The result is the raw digest and not hex. It can contain zero bytes, so the length is given
    // explicitly.
    return std::string(reinterpret_cast<const char*>(out), n);
}

// Message-level signing and verification with OpenSSL alone. mdName is
// ignored for SM2, which hashes SM3 with the default user ID.
inline bool evpDigestVerify(EVP_PKEY* key, const std::string& mdName, const std::string& msg, const std::string& sig) {
    motru::MdCtxPtr mctx(EVP_MD_CTX_new());
    motru::PKeyCtxPtr pctx(nullptr);
    const EVP_MD* md = nullptr;
    if (EVP_PKEY_is_a(key, "SM2")) {
        pctx.reset(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_CTX_set1_id(pctx.get(), sm2Id().data(), sm2Id().size());
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        md = EVP_sm3();
    } else {
        // An unknown or empty name gives a null digest, which is the form Ed25519 needs.
        md = EVP_get_digestbyname(mdName.c_str());
    }
    bool ok = EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) > 0 &&
              EVP_DigestVerify(mctx.get(), bytes(sig), sig.size(), bytes(msg), msg.size()) == 1;
    // Runs after a failed verification too, because the outcome was kept in ok. For SM2 it lets go
    // of pctx before that context is destroyed.
    EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr);
    return ok;
}

inline std::string evpDigestSign(EVP_PKEY* key, const std::string& mdName, const std::string& msg) {
    motru::MdCtxPtr mctx(EVP_MD_CTX_new());
    motru::PKeyCtxPtr pctx(nullptr);
    const EVP_MD* md = nullptr;
    if (EVP_PKEY_is_a(key, "SM2")) {
        pctx.reset(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_CTX_set1_id(pctx.get(), sm2Id().data(), sm2Id().size());
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        md = EVP_sm3();
    } else {
        md = EVP_get_digestbyname(mdName.c_str());
    }
    size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit(mctx.get(), nullptr, md, nullptr, key) > 0 &&
        EVP_DigestSign(mctx.get(), nullptr, &len, bytes(msg), msg.size()) > 0) {
        sig.resize(len);
        if (EVP_DigestSign(mctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, bytes(msg), msg.size()) > 0)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr);
    return sig;
}

// Signs or recovers raw bytes with PKCS#1 v1.5 padding and no digest.
inline std::string rsaSignRaw(EVP_PKEY* key, const std::string& data) {
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The output has the size of the modulus. With no digest set, OpenSSL pads the data as it
    // stands and adds no DigestInfo, so a caller wanting a standard signature must put that prefix
    // in front of the hash. The data can be at most 11 bytes shorter than the modulus.
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
    std::string sig(len, '\0');
    if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, bytes(data), data.size()) <= 0)
        return "";
    sig.resize(len);
    return sig;
}

// Undoes rsaSignRaw: it strips the padding and returns what was signed, including a DigestInfo
// prefix if there was one. A signature that does not unpad gives an empty string.
inline std::string rsaRecover(EVP_PKEY* key, const std::string& sig) {
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
    std::string out(len, '\0');
    if (EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, bytes(sig), sig.size()) <=
            0)
        return "";
    out.resize(len);
    return out;
}

// SM2 signature of the given digest as it is (nothing hashed, no Z added).
inline std::string sm2SignDigest(EVP_PKEY* key, const std::string& e) {
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    // e has to be the 32-byte value that the verifier will use, already including Z if it expects
    // that. Two calls for the same e give different signatures because SM2 draws a random number
    // for each, so results are verified, not compared.
    if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), nullptr, &len, bytes(e), e.size()) <= 0)
        return "";
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, bytes(e), e.size()) <= 0) return "";
    sig.resize(len);
    return sig;
}

// Text out of an export: size query first, then a buffer of that size.
template <class F>
std::string exportText(F&& call, int* hint = nullptr) {
    int len = -1;
    // A non-zero return from the size query is taken as a null handle. The marker strings end up
    // in the test's comparison, where they show which step failed; hint is left untouched in this
    // case.
    if (call(nullptr, &len) != 0) return "<null handle>";
    if (hint) *hint = len;
    // At least one byte is allocated, so data() is a usable pointer even if the reported size is
    // zero or negative.
    std::vector<char> buf(static_cast<size_t>(len > 0 ? len : 1), '\x7f');
    char* p = buf.data();
    int got = -1;
    // The return value is not looked at: a call that fails without setting got leaves it at -1,
    // and the check below turns that into "<bad length>". So does a length greater than the one
    // announced.
    call(&p, &got);
    if (got <= 0 || got > len) return "<bad length>";
    // The reported length includes the terminating zero, so "abc" is announced as 4 and 3
    // characters are returned.
    return std::string(buf.data(), static_cast<size_t>(got - 1));
}

}  // namespace certops
