// Issuing renewed certificates and enveloped encryption key pairs.
#include "renewalca.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

#include "OpensslPtr.h"
#include "softkey/Sm1Substitute.h"

namespace renewalca {

namespace {

using Pkcs7 = motru::Pkcs7Ptr;
using Req = motru::X509ReqPtr;
using Ctx = motru::PKeyCtxPtr;
using CipherCtx = motru::CipherCtxPtr;
using Cipher = motru::CipherPtr;
using P8 = motru::Pkcs8Ptr;
using Bn = motru::OpensslPtr<BIGNUM, BN_clear_free>;  // key material: cleared
using Bytes = std::vector<unsigned char>;

// Every failure in this file leaves through here as an exception. Because it does not return,
// callers can go on after a check without an else branch.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("renewal CA: " + why); }

// The extra byte is for the terminator EVP_EncodeBlock writes, and the resize removes it. A
// 16-byte session key becomes 4 * 6 = 24 characters.
std::string b64(const Bytes& d) {
    std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), d.data(), static_cast<int>(d.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes unb64(const std::string& text) {
    Bytes out(text.size() / 4 * 3 + 3);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Besides characters outside the alphabet, a length that is not a multiple of four is refused,
    // so the padding count below looks at a complete last group.
    if (n < 0 || text.size() % 4 != 0) fail("request is not Base64");
    // EVP_DecodeBlock counts padding as zero bytes, which have to be cut off again. "QQ==" decodes
    // to n = 3 with pad = 2, leaving the single byte 0x41.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

Bytes randomBytes(size_t n) {
    Bytes b(n);
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) fail("random bytes");
    return b;
}

// DER element of tag with content.
Bytes der(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    // DER wants the shortest length form: one byte below 128, 81 plus one byte below 256,
    // otherwise 82 plus two bytes. A content of 300 bytes gives 82 01 2C. Two length bytes are the
    // longest form here, so content must stay below 65536 bytes.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bitString(const Bytes& bits) {
    // The first content byte of a BIT STRING counts the unused bits at its end; it is zero because
    // the input is whole bytes.
    Bytes content{0x00};
    content.insert(content.end(), bits.begin(), bits.end());
    return der(0x03, content);
}

// The flag rsa must agree with the key type, since the padding setting applies to RSA keys only.
Bytes encryptWith(EVP_PKEY* key, const Bytes& in, bool rsa) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) fail("encryption init");
    if (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) fail("RSA padding");
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0) fail("encryption size");
    Bytes out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) <= 0) fail("encryption");
    // The size from the first call is an upper bound. An SM2 ciphertext is DER with integers of
    // varying length, so the real output can be shorter and the surplus must go.
    out.resize(n);
    return out;
}

// The SM1 stand-in in ECB mode without padding.
Bytes sm1EcbEncrypt(const Bytes& key, const Bytes& in) {
    const char* name = softkey::sm1SubstituteCipher(0x00000101);  // SGD_SM1_ECB
    Cipher cipher(name ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, nullptr) != 1)
        fail("SM1 stand-in");
    // With padding off, the output is as long as the input, and the final step fails unless the
    // input is a whole number of blocks. The 32-byte private key passed in by envelopeSm2Key meets
    // this.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(in.size() + 32);
    int n = 0, last = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
        fail("SM1 stand-in encryption");
    out.resize(static_cast<size_t>(n + last));
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// RC4 is a stream cipher, so output and input have the same length and the same operation
// decrypts.
Bytes rc4(const Bytes& key, const Bytes& in) {
    RC4_KEY state;
    RC4_set_key(&state, static_cast<int>(key.size()), key.data());
    Bytes out(in.size());
    RC4(&state, in.size(), in.data(), out.data());
    return out;
}
#pragma GCC diagnostic pop

Bytes pkcs8Der(EVP_PKEY* key) {
    P8 p8(EVP_PKEY2PKCS8(key));
    int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
    if (n <= 0) fail("PKCS#8 encoding");
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
    return out;
}

Bytes bnParam(EVP_PKEY* key, const char* name, size_t len) {
    // OpenSSL allocates the number only when this pointer starts as null. The Bn wrapper then owns
    // it and clears it on release, also when the size check throws.
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &v) != 1) fail(std::string("key parameter ") + name);
    Bn bn(v);
    Bytes out(len);
    // Pads on the left with zeros to a fixed width, so a private key or coordinate that happens to
    // be short still fills its 32 bytes. A value too large for len fails.
    if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(len)) != static_cast<int>(len)) fail("key size");
    return out;
}

testca::IssueRequest issueRequest(const Options& o, unsigned keyUsage, const std::vector<uint8_t>& serial) {
    testca::IssueRequest r;
    r.subject = o.subject;
    r.keyUsage = keyUsage;
    r.serial = serial;
    // The widening comes before the multiplication so that a large number of days does not
    // overflow int. For example, 365 days become 31536000 seconds.
    r.notAfterOffset = static_cast<int64_t>(o.days) * 86400;
    return r;
}

}  // namespace

std::string serialText(X509* cert) {
    const ASN1_INTEGER* s = X509_get0_serialNumber(cert);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const unsigned char* p = ASN1_STRING_get0_data(s);
    // Both digits of each byte are written, so leading zeros stay: the bytes 0A 1B give "0A1B".
    for (int i = 0; i < ASN1_STRING_length(s); ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0F]);
    }
    return out;
}

// Builds a signed-data structure that has no signers and serves only to carry certificates. The
// extra ones are added before cert, and PKCS#7 takes its own references, so the caller keeps
// ownership of what it passed.
std::string bundle(X509* cert, const std::vector<X509*>& extra) {
    Pkcs7 p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
        fail("PKCS#7");
    for (X509* c : extra)
        if (!PKCS7_add_certificate(p7.get(), c)) fail("PKCS#7 certificate");
    if (!PKCS7_add_certificate(p7.get(), cert)) fail("PKCS#7 certificate");
    int n = i2d_PKCS7(p7.get(), nullptr);
    if (n <= 0) fail("PKCS#7 encoding");
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS7(p7.get(), &p);
    return b64(out);
}

std::string envelopeRsaKey(EVP_PKEY* wrapKey, EVP_PKEY* key, std::string* wrappedSession) {
    Bytes session = randomBytes(16);
    Bytes plain = pkcs8Der(key);
    // The pad is between 1 and 16 bytes, each holding the pad length, so a receiver can remove it
    // without ambiguity. A 600-byte key gets 8 bytes, and one of 608 bytes gets a full 16.
    unsigned char pad = static_cast<unsigned char>(16 - plain.size() % 16);
    plain.insert(plain.end(), pad, pad);
    std::string wrapped = b64(encryptWith(wrapKey, session, true));
    if (wrappedSession) *wrappedSession = wrapped;
    // The receiver splits at "!!!", which cannot occur in Base64, and decrypts the first part to
    // get the RC4 key for the second.
    return wrapped + "!!!" + b64(rc4(session, plain));
}

std::string envelopeSm2Key(EVP_PKEY* wrapKey, EVP_PKEY* key, std::string* cipher) {
    Bytes session = randomBytes(16);
    Bytes sm2Cipher = encryptWith(wrapKey, session, false);  // DER SM2Cipher
    if (cipher) *cipher = b64(sm2Cipher);
    Bytes d = bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    Bytes point =
        concat({Bytes{0x04}, bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32), bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)});
    // The result is 64 bytes: 32 random ones, then the encrypted private key. A receiver has to
    // take the key from the second half.
    Bytes encrypted = concat({randomBytes(32), sm1EcbEncrypt(session, d)});
    // symAlgID: SM1 in ECB mode (1.2.156.10197.1.102.1), no parameters.
    Bytes algId = der(0x30, der(0x06, Bytes{0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x66, 0x01}));
    // sm2Cipher is already a DER element and goes in as it is, whereas the public key and the
    // encrypted key still need their BIT STRING wrapping.
    Bytes envelope = der(0x30, concat({algId, sm2Cipher, bitString(point), bitString(encrypted)}));
    return b64(envelope);
}

Issued RenewalCa::issue(const std::string& p10Base64, const Options& options) const {
    Bytes reqDer = unb64(p10Base64);
    const unsigned char* p = reqDer.data();
    Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(reqDer.size())));
    if (!req) fail("request is not DER PKCS#10");
    // This key is borrowed from req, which therefore has to live until the envelope at the end has
    // been made.
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(req.get());
    if (!requestKey) fail("request key unreadable");

    Issued out;
    bool sm2 = testca::isSm2(requestKey);
    // The new encryption key follows the request key's algorithm. RSA requests above 1024 bits get
    // a 2048-bit key and the others get 1024 bits.
    testca::KeyAlg alg =
        sm2 ? testca::KeyAlg::Sm2
            : (EVP_PKEY_get_bits(requestKey) > 1024 ? testca::KeyAlg::Rsa2048 : testca::KeyAlg::Rsa1024);
    testca::PKey foreignSign = options.foreignSignKey ? testca::generateKey(alg) : testca::PKey();
    out.signCert =
        m_ca.issue(foreignSign ? foreignSign.get() : requestKey,
                   issueRequest(options, testca::kDigitalSignature | testca::kNonRepudiation, options.signSerial));
    out.encKey = testca::generateKey(alg);
    if (!out.signCert || !out.encKey) fail("issuing the signature certificate");
    // A foreign key replaces only the one named in the certificate. encKey is still the key that
    // is enveloped and returned, so the certificate and the delivered key do not match.
    testca::PKey foreignEnc = options.foreignEncKey ? testca::generateKey(alg) : testca::PKey();
    out.encCert =
        m_ca.issue(foreignEnc ? foreignEnc.get() : out.encKey.get(),
                   issueRequest(options, testca::kKeyEncipherment | testca::kDataEncipherment, options.encSerial));
    if (!out.encCert) fail("issuing the encryption certificate");

    out.signP7b = bundle(out.signCert.get(), {m_ca.certificate()});
    out.certSn = serialText(out.signCert.get());
    out.doubleP7b = bundle(out.encCert.get(), {m_ca.certificate()});
    out.doubleSn = serialText(out.encCert.get());
    // The envelope is always made for the request key, even when the signature certificate names a
    // foreign one, so the requester can still open it.
    if (sm2)
        out.doubleEncryptedPrivateKey = envelopeSm2Key(requestKey, out.encKey.get(), &out.doubleEncryptedSessionKey);
    else
        out.doubleEncryptedPrivateKey = envelopeRsaKey(requestKey, out.encKey.get(), &out.doubleEncryptedSessionKey);
    return out;
}

}  // namespace renewalca
