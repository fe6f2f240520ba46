/*
 * Builds X.509 certificates with OpenSSL and signs them with an RSA or SM2 key. Creating a CA and
 * issuing from one share a single path: an unsigned certificate is assembled first, with names,
 * validity, key and extensions, and is signed last, because the signature covers all of those
 * fields. A null issuer during assembly means self-signed. The internal helpers report failure as
 * false or null, which creating a CA turns into an exception and issuing passes on as null. SM2
 * signing and verifying must use the same user ID, or signatures would not match.
 */
#include "testca.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "OpensslPtr.h"

namespace testca {

const char kSm2Id[] = "1234567812345678";

namespace {

using Ctx = motru::PKeyCtxPtr;
using MdCtx = motru::MdCtxPtr;
using Bio = motru::BioPtr;
using Bn = motru::BnPtr;

// The first byte is mapped into 0x01-0x7F: 0x7F gives 1 + 0 = 0x01 and 0xFF gives 1 + 1 = 0x02.
// Being non-zero, it keeps the serial at a full 16 bytes; with its top bit clear, DER needs no
// extra zero byte in front.
std::vector<uint8_t> randomSerial() {
    std::vector<uint8_t> s(16);
    RAND_bytes(s.data(), static_cast<int>(s.size()));
    s[0] = static_cast<uint8_t>(1 + (s[0] % 0x7F));
    return s;
}

// Goes through a big number, so leading zero bytes vanish: {0x00, 0x1A} is stored as 0x1A.
// X509_set_serialNumber copies the integer, which is why it is freed here whatever the result.
bool setSerial(X509* cert, const std::vector<uint8_t>& serial) {
    Bn bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!bn) return false;
    ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn.get(), nullptr);
    if (!ai) return false;
    int ok = X509_set_serialNumber(cert, ai);
    ASN1_INTEGER_free(ai);
    return ok == 1;
}

bool setName(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& rdns) {
    for (const auto& rdn : rdns) {
        // The first -1 lets OpenSSL measure the string, the second appends the entry at the end,
        // and the 0 starts a new RDN, so the order of the list is the order in the name.
        if (!X509_NAME_add_entry_by_txt(name, rdn.first.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(rdn.second.c_str()), -1, -1, 0))
            return false;
    }
    return true;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives "hash" and "keyid" their sources: the subject certificate's key and the
    // issuer certificate's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    // The certificate takes a copy, so the extension is still owned and freed here.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1;
}

// Produces the text OpenSSL's extension parser expects: 0x80 | 0x40 becomes
// "critical,digitalSignature,nonRepudiation".
std::string keyUsageText(unsigned ku) {
    static const std::pair<unsigned, const char*> names[] = {
        {kDigitalSignature, "digitalSignature"}, {kNonRepudiation, "nonRepudiation"},
        {kKeyEncipherment, "keyEncipherment"},   {kDataEncipherment, "dataEncipherment"},
        {kKeyCertSign, "keyCertSign"},           {kCrlSign, "cRLSign"},
    };
    std::string out = "critical";
    for (const auto& n : names) {
        if (ku & n.first) out += std::string(",") + n.second;
    }
    return out;
}

// Returns the certificate unsigned, so the caller can still add extensions before signing it.
Cert buildCertificate(EVP_PKEY* subjectKey, const IssueRequest& req, X509* issuer) {
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    if (!cert || !X509_set_version(cert.get(), 2)) return nullptr;
    if (!setSerial(cert.get(), req.serial.empty() ? randomSerial() : req.serial)) return nullptr;
    if (!setName(X509_get_subject_name(cert.get()), req.subject)) return nullptr;
    // For a self-signed certificate the issuer name is read back from the certificate itself, so
    // the subject must already be set.
    X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get());
    if (!X509_set_issuer_name(cert.get(), issuerName)) return nullptr;
    time_t now = time(nullptr);
    if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, static_cast<long>(req.notBeforeOffset), &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(req.notAfterOffset), &now))
        return nullptr;
    if (!X509_set_pubkey(cert.get(), subjectKey)) return nullptr;
    X509* iss = issuer ? issuer : cert.get();
    // "hash" is computed from the certificate's public key, so this has to follow X509_set_pubkey.
    if (!addExt(cert.get(), iss, NID_subject_key_identifier, "hash")) return nullptr;
    // "keyid:always" fails if the issuer has no subject key identifier; CAs made by create() get
    // one from the line above.
    if (issuer && !addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always")) return nullptr;
    if (req.keyUsage && !addExt(cert.get(), iss, NID_key_usage, keyUsageText(req.keyUsage))) return nullptr;
    return cert;
}

}  // namespace

PKey generateKey(KeyAlg alg) {
    if (alg == KeyAlg::Sm2) {
        Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        EVP_PKEY* k = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &k) <= 0) return nullptr;
        return PKey(k);
    }
    return PKey(EVP_RSA_gen(alg == KeyAlg::Rsa1024 ? 1024u : 2048u));
}

// Also accepts the type name "EC", so a key reported that way takes the SM2 path in signing and
// verifying.
bool isSm2(const EVP_PKEY* key) { return key && (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")); }

bool signCertificate(X509* cert, EVP_PKEY* key) {
    MdCtx md(EVP_MD_CTX_new());
    if (!md) return false;
    if (isSm2(key)) {
        Ctx pctx(EVP_PKEY_CTX_new(key, nullptr));
        // The ID goes into the hash that SM2 signs, so it must be set on the key context before
        // the digest is initialised.
        if (!pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, strlen(kSm2Id)) <= 0) return false;
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        bool ok =
            EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) > 0 && X509_sign_ctx(cert, md.get()) > 0;
        // The digest context does not own pctx, and pctx is destroyed first, being declared later.
        // Detaching it keeps md from holding a dangling pointer.
        EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
        return ok;
    }
    return EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) > 0 && X509_sign_ctx(cert, md.get()) > 0;
}

bool verifyCertificate(X509* cert, EVP_PKEY* issuerKey) {
    if (isSm2(issuerKey)) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        if (!id || !ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2Id), strlen(kSm2Id))) {
            ASN1_OCTET_STRING_free(id);
            return false;
        }
        // The certificate takes ownership of id, so it is freed here only on the failure path
        // above. The caller's certificate keeps the ID afterwards.
        X509_set0_distinguishing_id(cert, id);
    }
    // X509_verify can also return a negative value on error; comparing with 1 counts that as not
    // verified.
    return X509_verify(cert, issuerKey) == 1;
}

Ca Ca::create(KeyAlg alg, const std::string& commonName, int days) {
    PKey key = generateKey(alg);
    if (!key) throw std::runtime_error("CA key generation failed");
    IssueRequest req;
    req.subject = {{"C", "CN"}, {"O", "MOTRU Test"}, {"CN", commonName}};
    req.keyUsage = kKeyCertSign | kCrlSign | kDigitalSignature;
    // Widened before multiplying, since more than 24855 days in seconds would overflow a 32-bit
    // int.
    req.notAfterOffset = static_cast<int64_t>(days) * 86400;
    Cert cert = buildCertificate(key.get(), req, nullptr);
    // Basic constraints are added only here, so certificates from issue() carry none. It has to
    // happen before signing.
    if (!cert || !addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !signCertificate(cert.get(), key.get()))
        throw std::runtime_error("CA certificate creation failed");
    return Ca(std::move(key), std::move(cert));
}

Ca Ca::load(const std::string& certPemPath, const std::string& keyPemPath) {
    Bio cb(BIO_new_file(certPemPath.c_str(), "r"));
    Bio kb(BIO_new_file(keyPemPath.c_str(), "r"));
    if (!cb || !kb) throw std::runtime_error("CA files missing");
    Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    PKey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) throw std::runtime_error("CA files unreadable");
    return Ca(std::move(key), std::move(cert));
}

bool Ca::save(const std::string& certPemPath, const std::string& keyPemPath) const {
    Bio cb(BIO_new_file(certPemPath.c_str(), "w"));
    Bio kb(BIO_new_file(keyPemPath.c_str(), "w"));
    // Stops at the first failure, so a false result can leave a file created or emptied.
    return cb && kb && PEM_write_bio_X509(cb.get(), m_cert.get()) == 1 &&
           PEM_write_bio_PrivateKey(kb.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

Cert Ca::issue(EVP_PKEY* publicKey, const IssueRequest& request) const {
    if (!publicKey) return nullptr;
    Cert cert = buildCertificate(publicKey, request, m_cert.get());
    if (!cert || !signCertificate(cert.get(), m_key.get())) return nullptr;
    return cert;
}

std::vector<uint8_t> toDer(X509* cert) {
    int n = cert ? i2d_X509(cert, nullptr) : -1;
    if (n <= 0) return {};
    std::vector<uint8_t> der(static_cast<size_t>(n));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy rather than
    // the vector's own.
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// Whole bytes are printed, so 0x0A1B gives "0A1B" with its leading zero digit.
std::string serialHex(X509* cert) {
    Bn bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!bn) return {};
    char* hex = BN_bn2hex(bn.get());
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    return out;
}

}  // namespace testca
