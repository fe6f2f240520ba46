// signedData and envelopedData builders, and the foreign envelope repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include <openssl/bio.h>
#include <openssl/objects.h>

#include "formats.h"
#include "formats_fixture.h"

using fx::Bytes;

namespace {

// The identifiers are in dotted form because they serve both as input to the builders and as the
// expected result of fx::dotted.
const char kSha1[] = "1.3.14.3.2.26";
const char kSm3[] = "1.2.156.10197.1.401";
const char kRsaEnc[] = "1.2.840.113549.1.1.1";
const char kSm2Sign[] = "1.2.156.10197.1.301.1";
const char kGmData[] = "1.2.156.10197.6.1.4.2.1";
const char kGmSigned[] = "1.2.156.10197.6.1.4.2.2";

// Members are initialised in the order of declaration, so each key must stand above the
// certificate made from it. The serial 0x8A has its top bit set, so its DER INTEGER needs a
// leading zero byte (02 02 00 8A); the serial comparisons therefore cover that case too.
struct Keys {
    fx::Pkey rsa = fx::rsaKey(1024);
    fx::Cert rsaCert = fx::selfSigned(rsa.get(), 0x8A, "rsa signer");
    fx::Pkey sm2 = fx::sm2Key();
    fx::Cert sm2Cert = fx::selfSigned(sm2.get(), 0x1234, "sm2 signer");
};

Keys& keys() {
    // Built on the first call and then shared by the tests, so key generation runs once.
    // Initialisation of a local static is thread-safe, but the contents are shared and should be
    // treated as read-only.
    static Keys k;
    return k;
}

// Both passes of a builder; the two must agree on the length.
Bytes build(bool detached, const char* digest, const char* signAlg, const std::string& content, const Bytes& sig,
            X509* cert) {
    // A null output pointer asks for the length only; the first pass reports it in len without
    // writing any data.
    unsigned char* none = nullptr;
    unsigned int len = 0;
    // The builder takes non-const pointers, so const is cast away here and on the next line.
    auto* c = reinterpret_cast<unsigned char*>(const_cast<char*>(content.data()));
    auto* s = const_cast<unsigned char*>(sig.data());
    // A refusal becomes an empty result, which callers can test with empty().
    if (!pkcs7_build(detached, const_cast<char*>(digest), const_cast<char*>(signAlg), c, content.size(), s, sig.size(),
                     cert, &none, &len))
        return {};
    Bytes out(len);
    // The builder wants the address of a pointer, so p is a separate variable; the memory still
    // belongs to out.
    unsigned char* p = out.data();
    // Goes in holding the size of out and must come back unchanged, since both passes encode the
    // same input.
    unsigned int len2 = len;
    EXPECT_TRUE(pkcs7_build(detached, const_cast<char*>(digest), const_cast<char*>(signAlg), c, content.size(), s,
                            sig.size(), cert, &p, &len2));
    EXPECT_EQ(len2, len);
    return out;
}

fx::P7 parse(const Bytes& der) {
    const unsigned char* p = der.data();
    fx::P7 p7(d2i_PKCS7(nullptr, &p, der.size()));
    // d2i moves p past what it consumed. Ending exactly at the end of the buffer shows that the
    // outer length is right and no bytes trail behind; a failed decode trips this check as well.
    EXPECT_EQ(p, der.data() + der.size());
    return p7;
}

Bytes octets(const ASN1_STRING* s) {
    const unsigned char* d = ASN1_STRING_get0_data(s);
    return Bytes(d, d + ASN1_STRING_length(s));
}

// Signs the content itself, with SHA-1 and PKCS#1 v1.5 padding. This is the signature a signer
// info needs when it has no authenticated attributes, because with attributes the signature would
// cover those instead.
Bytes rsaSign(EVP_PKEY* key, const std::string& content) {
    fx::MdCtx md(EVP_MD_CTX_new());
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key);
    size_t n = 0;
    // Asks for the signature size only; a 1024-bit key gives 128 bytes.
    EVP_DigestSign(md.get(), nullptr, &n, fx::u(content.c_str()), content.size());
    Bytes sig(n);
    EVP_DigestSign(md.get(), sig.data(), &n, fx::u(content.c_str()), content.size());
    sig.resize(n);
    return sig;
}

bool pkcs7Verify(PKCS7* p7, const std::string* detachedContent) {
    // The BIO reads straight from the caller's string without copying it, so the string must
    // outlive the verification. For attached content it stays null, and BIO_free accepts null.
    BIO* in = detachedContent ? BIO_new_mem_buf(detachedContent->data(), detachedContent->size()) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    // NOVERIFY skips the chain check, which a self-signed certificate without a trust store could
    // not pass; the signature and digest are still checked. With no certificates passed in, the
    // signer's must come from the message itself. BINARY keeps the content from being translated
    // as text.
    int ok = PKCS7_verify(p7, nullptr, nullptr, in, out, PKCS7_NOVERIFY | PKCS7_BINARY);
    BIO_free(in);
    BIO_free(out);
    return ok == 1;
}

// PKCS#7 names a signer or recipient by the issuer and serial number of its certificate, so both
// must match.
void expectIssuerAndSerial(PKCS7_ISSUER_AND_SERIAL* ias, X509* cert) {
    EXPECT_EQ(X509_NAME_cmp(ias->issuer, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(ias->serial, X509_get0_serialNumber(cert)), 0);
}

}  // namespace

TEST(Pkcs7Build, RegistersTheGmTypesOnceAcrossThreads) {
    // Fetched before the threads start, so they race only inside the builder and not over making
    // the keys.
    Keys& k = keys();
    // Filler in place of a signature: the builder embeds the bytes without checking them.
    Bytes sig(72, 0x30);
    std::vector<std::thread> threads;
    // Sized before any thread runs. Each thread writes only its own slot and the vector is not
    // resized, so no lock is needed.
    std::vector<Bytes> outs(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { outs[i] = build(false, kSm3, kSm2Sign, "abc", sig, k.sm2Cert.get()); });
    // Joining must come before outs is read, and a thread still joinable when destroyed would end
    // the process.
    for (auto& t : threads) t.join();
    for (const auto& o : outs) EXPECT_EQ(o, outs[0]);
    EXPECT_NE(OBJ_sn2nid("sn_sm2signeddata_udef"), NID_undef);
    // Looking up by dotted text and by short name must reach the same NID, so that the object
    // under that name really carries the expected identifier.
    EXPECT_EQ(OBJ_txt2nid(kGmSigned), OBJ_sn2nid("sn_sm2signeddata_udef"));
    EXPECT_EQ(OBJ_txt2nid(kGmData), OBJ_sn2nid("sn_sm2data_udef"));
    registerGmObjects();  // again: harmless
}

TEST(Pkcs7Build, RsaFormAttachedVerifiesWithOpenSsl) {
    Keys& k = keys();
    const std::string content = "abc";
    Bytes der = build(false, kSha1, kRsaEnc, content, rsaSign(k.rsa.get(), content), k.rsaCert.get());
    ASSERT_FALSE(der.empty());
    const Bytes signedType = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    ASSERT_GT(der.size(), 4 + signedType.size());
    // Offset 4 skips the outer SEQUENCE header. With the certificate inside, the body is longer
    // than 255 bytes, so the header is 30 82 followed by two length bytes, and the content type
    // comes next.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 4 + signedType.size()), signedType);

    fx::P7 p7 = parse(der);
    ASSERT_TRUE(p7 && PKCS7_type_is_signed(p7.get()));
    PKCS7_SIGNED* sd = p7->d.sign;
    EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);
    ASSERT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
    EXPECT_EQ(fx::dotted(sk_X509_ALGOR_value(sd->md_algs, 0)->algorithm), kSha1);
    ASSERT_TRUE(PKCS7_type_is_data(sd->contents));
    EXPECT_EQ(octets(sd->contents->d.data), Bytes({'a', 'b', 'c'}));
    ASSERT_EQ(sk_X509_num(sd->cert), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(sd->cert, 0), k.rsaCert.get()), 0);
    EXPECT_EQ(sd->crl, nullptr);
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(sd->signer_info), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    expectIssuerAndSerial(si->issuer_and_serial, k.rsaCert.get());
    EXPECT_EQ(fx::dotted(si->digest_alg->algorithm), kSha1);
    EXPECT_EQ(fx::dotted(si->digest_enc_alg->algorithm), kRsaEnc);
    // Without attributes the signature covers the content directly, which is what rsaSign
    // produced.
    EXPECT_EQ(si->auth_attr, nullptr);
    EXPECT_EQ(si->unauth_attr, nullptr);

    EXPECT_TRUE(pkcs7Verify(p7.get(), nullptr));
    // The signature is for "abc" but the content says "abd". Building still succeeds, as the
    // builder does not compare the two; the mismatch has to show up in verification.
    Bytes forged = build(false, kSha1, kRsaEnc, "abd", rsaSign(k.rsa.get(), content), k.rsaCert.get());
    fx::P7 bad = parse(forged);
    EXPECT_FALSE(pkcs7Verify(bad.get(), nullptr));
}

TEST(Pkcs7Build, RsaFormDetachedOmitsTheContent) {
    Keys& k = keys();
    const std::string content = "abc";
    Bytes sig = rsaSign(k.rsa.get(), content);
    Bytes attached = build(false, kSha1, kRsaEnc, content, sig, k.rsaCert.get());
    // The same content and signature go in, so the two encodings can differ only by the omitted
    // content.
    Bytes detached = build(true, kSha1, kRsaEnc, content, sig, k.rsaCert.get());
    // [0] { OCTET STRING "abc" } is 7 bytes.
    EXPECT_EQ(attached.size() - detached.size(), 7u);
    // Only the bytes of the content are dropped: the inner type still says data, and its value
    // pointer is null. The verifier must then be handed the content separately.
    fx::P7 p7 = parse(detached);
    ASSERT_TRUE(p7);
    EXPECT_TRUE(PKCS7_type_is_data(p7->d.sign->contents));
    EXPECT_EQ(p7->d.sign->contents->d.data, nullptr);
    EXPECT_TRUE(pkcs7Verify(p7.get(), &content));
}

TEST(Pkcs7Build, Sm2FormUsesTheGmTypes) {
    Keys& k = keys();
    const std::string content = "abc";
    // A real signature over SM3(Z || content).
    Bytes e(32);
    size_t elen = 32;
    // Puts the hash of signer ID and public key before the content, as SM2 requires, and returns
    // zero on success. The signature holds only if this ID is the one the verifier assumes.
    ASSERT_EQ(openssl_SM3HashWithPreprocess(fx::mu("abc"), 3, k.sm2.get(), const_cast<unsigned char*>(signer_id),
                                            kSignerIdLen, e.data(), &elen),
              0);
    // The 32 bytes are already the final digest, so they are signed without being hashed again.
    Bytes sig = fx::signRaw(k.sm2.get(), e.data(), e.size());

    for (bool detached : {false, true}) {
        Bytes der = build(detached, kSm3, kSm2Sign, content, sig, k.sm2Cert.get());
        fx::P7 p7 = parse(der);
        ASSERT_TRUE(p7);
        EXPECT_EQ(fx::dotted(p7->type), kGmSigned);
        // OpenSSL has no structure tied to this type identifier, so the body arrives as a generic
        // ASN.1 value in d.other rather than in d.sign.
        ASSERT_EQ(p7->d.other->type, V_ASN1_SEQUENCE);
        const ASN1_STRING* seq = p7->d.other->value.sequence;
        const unsigned char* p = seq->data;
        // A generic SEQUENCE value keeps its own tag and length bytes, so it can be decoded again
        // as it stands, here as the standard signed-data structure.
        PKCS7_SIGNED* sd = d2i_PKCS7_SIGNED(nullptr, &p, seq->length);
        ASSERT_NE(sd, nullptr);
        EXPECT_EQ(p, seq->data + seq->length);
        EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);
        EXPECT_EQ(fx::dotted(sd->contents->type), kGmData);
        if (detached) {
            EXPECT_EQ(sd->contents->d.other, nullptr);
        } else {
            // The inner type is not the standard data type either, so the content is found in
            // d.other, where the RSA form has it in d.data.
            ASSERT_NE(sd->contents->d.other, nullptr);
            ASSERT_EQ(sd->contents->d.other->type, V_ASN1_OCTET_STRING);
            EXPECT_EQ(octets(sd->contents->d.other->value.octet_string), Bytes({'a', 'b', 'c'}));
        }
        ASSERT_EQ(sk_X509_num(sd->cert), 1);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
        expectIssuerAndSerial(si->issuer_and_serial, k.sm2Cert.get());
        EXPECT_EQ(fx::dotted(si->digest_alg->algorithm), kSm3);
        EXPECT_EQ(fx::dotted(si->digest_enc_alg->algorithm), kSm2Sign);
        Bytes got = octets(si->enc_digest);
        EXPECT_EQ(got, sig);
        // Uses the key taken from the embedded certificate, not the original one, so this also
        // shows that the certificate came through with a usable SM2 key.
        fx::PkeyCtx v(EVP_PKEY_CTX_new(fx::certKey(sk_X509_value(sd->cert, 0)), nullptr));
        EVP_PKEY_verify_init(v.get());
        EXPECT_EQ(EVP_PKEY_verify(v.get(), got.data(), got.size(), e.data(), e.size()), 1);
        // sd is a plain pointer, and si and the certificate belong to it, so it is freed after
        // their last use.
        PKCS7_SIGNED_free(sd);
    }
}

TEST(Pkcs7Build, RefusesBadInputsAndLeavesOutputsAlone) {
    Keys& k = keys();
    Bytes sig(64, 1);
    // Each row spoils one input and leaves the others usable, so a refusal can be traced to that
    // input. The content pointer is valid in every row; clen 0 is what makes the content empty.
    struct Case {
        const char* what;
        bool detached;
        const char* digest;
        const char* signAlg;
        unsigned int clen;
        X509* cert;
    } cases[] = {
        {"RSA attached, empty content", false, kSha1, kRsaEnc, 0, k.rsaCert.get()},
        {"SM2 attached, empty content", false, kSm3, kSm2Sign, 0, k.sm2Cert.get()},
        {"no certificate", false, kSha1, kRsaEnc, 3, nullptr},
        {"digest OID not dotted", false, "sha1 please", kRsaEnc, 3, k.rsaCert.get()},
        {"signature OID empty", true, kSha1, "", 3, k.rsaCert.get()},
    };
    for (const auto& c : cases) {
        unsigned char* out = nullptr;
        // An arbitrary starting value that no refusal may change; a length written before the
        // error was found would show up here.
        unsigned int olen = 77;
        EXPECT_FALSE(pkcs7_build(c.detached, const_cast<char*>(c.digest), const_cast<char*>(c.signAlg), fx::mu("abc"),
                                 c.clen, sig.data(), sig.size(), c.cert, &out, &olen))
            << c.what;
        EXPECT_EQ(olen, 77u) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    unsigned int olen = 0;
    // Here the inputs are usable, and only the address for the output pointer is missing.
    EXPECT_FALSE(pkcs7_build(false, const_cast<char*>(kSha1), const_cast<char*>(kRsaEnc), fx::mu("abc"), 3, sig.data(),
                             sig.size(), k.rsaCert.get(), nullptr, &olen));
}

// ---- envelopes ----

namespace {

Bytes aesCbc(const Bytes& key, const Bytes& iv, const std::string& text) {
    // CBC padding adds between 1 and 16 bytes, so one extra block is enough. A 39-byte text gives
    // 32 bytes from the update and 16 from the final call, 48 in all.
    fx::Bytes out(text.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(c, out.data(), &n1, fx::u(text.c_str()), text.size());
    EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    out.resize(n1 + n2);
    return out;
}

Bytes pubEncrypt(EVP_PKEY* key, const Bytes& in) {
    size_t olen = 0;
    // The null output asks for the size; the second call then sets olen to the length really
    // written.
    openssl_pubkey_encryption(in.data(), in.size(), key, nullptr, &olen);
    Bytes out(olen);
    EXPECT_EQ(openssl_pubkey_encryption(in.data(), in.size(), key, out.data(), &olen), 1);
    out.resize(olen);
    return out;
}

// Takes the buffers by value, so the builder gets writable copies and the shared constants kIv and
// kAesKey stay as they are. Both passes run as in build, and a refusal gives an empty result.
Bytes envelope(const char* sym, const char* keyEnc, Bytes iv, Bytes ek, Bytes data, X509* cert) {
    unsigned char* none = nullptr;
    unsigned int len = 0;
    if (!envelop_build(sym, keyEnc, iv.data(), iv.size(), ek.data(), ek.size(), data.data(), data.size(), cert, &none,
                       &len))
        return {};
    Bytes out(len);
    unsigned char* p = out.data();
    // Starts at 0, so the comparison below holds only if the second pass sets the length itself.
    unsigned int len2 = 0;
    EXPECT_TRUE(envelop_build(sym, keyEnc, iv.data(), iv.size(), ek.data(), ek.size(), data.data(), data.size(), cert,
                              &p, &len2));
    EXPECT_EQ(len2, len);
    return out;
}

std::string pkcs7Decrypt(PKCS7* p7, EVP_PKEY* key, X509* cert) {
    BIO* out = BIO_new(BIO_s_mem());
    std::string text;
    // A failed decryption leaves text empty, so callers should use a non-empty plaintext to tell
    // success from failure.
    if (PKCS7_decrypt(p7, key, cert, out, 0) == 1) {
        char* d = nullptr;
        // d points into memory owned by the BIO, so the text is copied before the BIO is freed.
        long n = BIO_get_mem_data(out, &d);
        text.assign(d, n);
    }
    BIO_free(out);
    return text;
}

// 32 bytes is the key size of AES-256, and the 16 bytes of kIv are one AES block.
const Bytes kAesKey(32, 0x4B);
const Bytes kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

TEST(EnvelopBuild, RsaEnvelopeOpensWithOpenSsl) {
    Keys& k = keys();
    const std::string text = "envelope content, longer than one block";
    // The content key is wrapped with the RSA public key and the text is encrypted under that
    // content key. The builder only packs the finished pieces together.
    Bytes der = envelope("aes-256-cbc", kRsaEnc, kIv, pubEncrypt(k.rsa.get(), kAesKey), aesCbc(kAesKey, kIv, text),
                         k.rsaCert.get());
    fx::P7 p7 = parse(der);
    ASSERT_TRUE(p7 && PKCS7_type_is_enveloped(p7.get()));
    PKCS7_ENVELOPE* env = p7->d.enveloped;
    EXPECT_EQ(ASN1_INTEGER_get(env->version), 0);
    ASSERT_EQ(sk_PKCS7_RECIP_INFO_num(env->recipientinfo), 1);
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, 0);
    // The recipient record carries version 4 although the envelope itself says 0; the decryption
    // at the end shows that OpenSSL accepts the pair.
    EXPECT_EQ(ASN1_INTEGER_get(ri->version), 4);
    expectIssuerAndSerial(ri->issuer_and_serial, k.rsaCert.get());
    EXPECT_EQ(fx::dotted(ri->key_enc_algor->algorithm), kRsaEnc);
    // The RSA identifier is followed by an explicit NULL parameter, not by an absent one.
    EXPECT_EQ(ri->key_enc_algor->parameter->type, V_ASN1_NULL);
    EXPECT_EQ(fx::dotted(env->enc_data->content_type), "1.2.840.113549.1.7.1");
    EXPECT_EQ(fx::dotted(env->enc_data->algorithm->algorithm), "2.16.840.1.101.3.4.1.42");
    // For AES in CBC mode the parameter is the IV as an OCTET STRING, and that is where the
    // decryption looks for it.
    ASSERT_EQ(env->enc_data->algorithm->parameter->type, V_ASN1_OCTET_STRING);
    EXPECT_EQ(octets(env->enc_data->algorithm->parameter->value.octet_string), kIv);

    // Runs the whole path: find the recipient by certificate, unwrap the content key with the
    // private key, then decrypt with the IV from the algorithm parameters.
    EXPECT_EQ(pkcs7Decrypt(p7.get(), k.rsa.get(), k.rsaCert.get()), text);
}

TEST(EnvelopBuild, ContentOidsStayAsGiven) {
    Keys& k = keys();
    struct Case {
        const char* sym;
        const char* keyEnc;
        const char* wantSym;
    } cases[] = {
        {"1.2.156.10197.1.104", "1.2.156.10197.1.301.3", "1.2.156.10197.1.104"},
        {"1.2.156.10197.1.102", "1.2.156.10197.1.301.3", "1.2.156.10197.1.102"},
        {"des-ede3-cbc", kRsaEnc, "1.2.840.113549.3.7"},
        {"AES-256-CBC", "rsaEncryption", "2.16.840.1.101.3.4.1.42"},
    };
    for (const auto& c : cases) {
        // The key and data are filler of arbitrary length, and the IV has 16 bytes even for
        // des-ede3-cbc, whose block is 8. The builder packs them without comparing sizes to the
        // algorithm.
        Bytes der = envelope(c.sym, c.keyEnc, kIv, Bytes(97, 7), Bytes(16, 8), k.sm2Cert.get());
        fx::P7 p7 = parse(der);
        ASSERT_TRUE(p7) << c.sym;
        EXPECT_EQ(fx::dotted(p7->d.enveloped->enc_data->algorithm->algorithm), c.wantSym);
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
        EXPECT_EQ(ASN1_INTEGER_get(ri->version), 4);
    }
    // An unknown or empty cipher name must be refused, and the length must keep its starting value
    // of 5.
    for (const char* bad : {"no-such-cipher", ""}) {
        unsigned char* none = nullptr;
        unsigned int len = 5;
        Bytes iv = kIv;
        EXPECT_FALSE(envelop_build(bad, kRsaEnc, iv.data(), iv.size(), iv.data(), 1, iv.data(), 1, k.rsaCert.get(),
                                   &none, &len));
        EXPECT_EQ(len, 5u);
    }
    unsigned char* none = nullptr;
    unsigned int len = 0;
    EXPECT_FALSE(envelop_build("aes-256-cbc", kRsaEnc, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &none, &len));
}

// ---- foreign envelope ----

namespace {

// Builds the foreign envelope; an empty iv leaves the algorithm without parameters.
Bytes xelq(const Bytes& iv, const Bytes& ek, const Bytes& data, bool withRecipient, X509* cert) {
    XELQ_PKCS7_ENVELOPE* env = XELQ_PKCS7_ENVELOPE_new();
    // The two versions differ from the 0 and 4 of the standard form, so a repaired envelope cannot
    // pass by carrying the old numbers over.
    ASN1_INTEGER_set(env->version, 2);
    if (withRecipient) {
        XELQ_PKCS7_RECIP_INFO* ri = XELQ_PKCS7_RECIP_INFO_new();
        ASN1_INTEGER_set(ri->version, 9);
        ASN1_OCTET_STRING_set(ri->issuer_and_serial, fx::u("opaque recipient"), 16);
        X509_ALGOR_set0(ri->key_enc_algor, OBJ_txt2obj(kRsaEnc, 1), V_ASN1_NULL, nullptr);
        ASN1_OCTET_STRING_set(ri->enc_key, ek.data(), ek.size());
        // Freeing the record releases its certificate, so it needs a reference of its own; without
        // one the caller's certificate would be released too early.
        X509_up_ref(cert);
        ri->cert = cert;  // not encoded; released with the record
        // The stack takes over ri, which is then freed together with env.
        sk_XELQ_PKCS7_RECIP_INFO_push(env->recipientinfo, ri);
    }
    PKCS7_ENC_CONTENT* ec = env->enc_data;
    ASN1_OBJECT_free(ec->content_type);
    ec->content_type = OBJ_nid2obj(NID_pkcs7_data);
    if (iv.empty()) {
        // V_ASN1_UNDEF leaves the parameters out of the encoding altogether, unlike V_ASN1_NULL,
        // which writes an explicit NULL.
        X509_ALGOR_set0(ec->algorithm, OBJ_nid2obj(NID_aes_256_cbc), V_ASN1_UNDEF, nullptr);
    } else {
        ASN1_OCTET_STRING* p = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(p, iv.data(), iv.size());
        // The algorithm takes ownership of p, so it must not be freed here.
        X509_ALGOR_set0(ec->algorithm, OBJ_nid2obj(NID_aes_256_cbc), V_ASN1_OCTET_STRING, p);
    }
    ec->enc_data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ec->enc_data, data.data(), data.size());
    unsigned char* out = nullptr;
    int n = i2d_XELQ_PKCS7_ENVELOPE(env, &out);
    Bytes der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    XELQ_PKCS7_ENVELOPE_free(env);
    return der;
}

}  // namespace

TEST(XelqRepair, RebuildsAStandardEnvelopeThatOpens) {
    Keys& k = keys();
    const std::string text = "foreign envelope content";
    Bytes ek = pubEncrypt(k.rsa.get(), kAesKey);
    Bytes der = xelq(kIv, ek, aesCbc(kAesKey, kIv, text), true, k.rsaCert.get());
    ASSERT_FALSE(der.empty());
    // The recipient is named by [0] IMPLICIT OCTET STRING.
    const unsigned char* p = der.data();
    XELQ_PKCS7_ENVELOPE* decoded = d2i_XELQ_PKCS7_ENVELOPE(nullptr, &p, der.size());
    ASSERT_NE(decoded, nullptr);
    // The text "opaque recipient" has 16 characters, which is the length given when it was set.
    EXPECT_EQ(octets(sk_XELQ_PKCS7_RECIP_INFO_value(decoded->recipientinfo, 0)->issuer_and_serial),
              Bytes(fx::u("opaque recipient"), fx::u("opaque recipient") + 16));
    XELQ_PKCS7_ENVELOPE_free(decoded);

    fx::P7 p7(XELQ_Repair(der.data(), der.size(), k.rsaCert.get()));
    ASSERT_TRUE(p7 && PKCS7_type_is_enveloped(p7.get()));
    PKCS7_ENVELOPE* env = p7->d.enveloped;
    EXPECT_EQ(octets(env->enc_data->algorithm->parameter->value.octet_string), kIv);
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, 0);
    EXPECT_EQ(ASN1_INTEGER_get(ri->version), 4);
    // The opaque recipient is replaced by the issuer and serial number of the certificate passed
    // in, which lets OpenSSL match the recipient.
    expectIssuerAndSerial(ri->issuer_and_serial, k.rsaCert.get());
    // The wrapped key must be carried over byte for byte, or the private key could not unwrap it.
    EXPECT_EQ(octets(ri->enc_key), ek);
    EXPECT_EQ(pkcs7Decrypt(p7.get(), k.rsa.get(), k.rsaCert.get()), text);
}

TEST(XelqRepair, EdgeCases) {
    Keys& k = keys();
    Bytes ek(128, 1), data(32, 2);

    // xelq runs twice, once for the pointer and once for the size. Equal input gives equal bytes,
    // and both temporaries live until the full expression ends, so the pointer stays valid during
    // the call.
    fx::P7 noIv(XELQ_Repair(xelq({}, ek, data, true, k.rsaCert.get()).data(),
                            xelq({}, ek, data, true, k.rsaCert.get()).size(), k.rsaCert.get()));
    ASSERT_TRUE(noIv);
    const ASN1_TYPE* param = noIv->d.enveloped->enc_data->algorithm->parameter;
    // Missing parameters turn into an OCTET STRING of length zero, so code reading the repaired
    // envelope finds a parameter there even without an IV.
    ASSERT_EQ(param->type, V_ASN1_OCTET_STRING);
    EXPECT_EQ(ASN1_STRING_length(param->value.octet_string), 0);

    Bytes empty = xelq(kIv, ek, data, false, k.rsaCert.get());
    // With no recipient there is no wrapped key to carry over, so the result is null.
    EXPECT_EQ(XELQ_Repair(empty.data(), empty.size(), k.rsaCert.get()), nullptr);
    Bytes good = xelq(kIv, ek, data, true, k.rsaCert.get());
    EXPECT_EQ(XELQ_Repair(good.data(), good.size(), nullptr), nullptr);
    // One byte short: the outer length then promises more data than the buffer holds.
    EXPECT_EQ(XELQ_Repair(good.data(), good.size() - 1, k.rsaCert.get()), nullptr);
    // A well-formed but empty SEQUENCE, which lacks the mandatory fields.
    const unsigned char junk[] = {0x30, 0x00};
    EXPECT_EQ(XELQ_Repair(junk, sizeof junk, k.rsaCert.get()), nullptr);
}

TEST(XelqCodec, WhatDecodesEncodesAndDecodesAgain) {
    Keys& k = keys();
    const Bytes good = xelq(kIv, Bytes(128, 1), Bytes(32, 2), true, k.rsaCert.get());
    // Decodes and encodes again. On failure it returns false before touching again.
    auto decodes = [](const Bytes& der, Bytes* again) {
        const unsigned char* p = der.data();
        XELQ_PKCS7_ENVELOPE* env = d2i_XELQ_PKCS7_ENVELOPE(nullptr, &p, static_cast<long>(der.size()));
        if (!env) return false;
        unsigned char* out = nullptr;
        int n = i2d_XELQ_PKCS7_ENVELOPE(env, &out);
        again->assign(out, out + (n > 0 ? n : 0));
        OPENSSL_free(out);
        XELQ_PKCS7_ENVELOPE_free(env);
        return true;
    };
    Bytes again;
    ASSERT_TRUE(decodes(good, &again));
    EXPECT_EQ(again, good);

    // Same-length patches of an algorithm's parameters: universal tag 0, as
    // constructed or primitive element, in the recipient's or the content's
    // algorithm.
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes rsaOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    struct Case {
        const char* name;
        // The replacement must be as long as the original, because the enclosing length bytes are
        // not adjusted. In the last row 04 10 and 16 bytes of IV, 18 in all, become 20 10 04 0E
        // and 14 zero bytes, again 18.
        Bytes from, to;
    } cases[] = {
        {"recipient, constructed", cat(rsaOid, {0x05, 0x00}), cat(rsaOid, {0x20, 0x00})},
        {"recipient, primitive", cat(rsaOid, {0x05, 0x00}), cat(rsaOid, {0x00, 0x00})},
        {"content, constructed", cat({0x04, 0x10}, kIv), cat({0x20, 0x10, 0x04, 0x0E}, Bytes(14, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Finds the first match. The certificate is not part of this encoding, so the RSA
        // identifier occurs only in the recipient's algorithm.
        auto at = std::search(good.begin(), good.end(), c.from.begin(), c.from.end());
        ASSERT_NE(at, good.end());
        Bytes bad = good;
        std::copy(c.to.begin(), c.to.end(), bad.begin() + (at - good.begin()));
        EXPECT_FALSE(decodes(bad, &again));
        // The repair must refuse what the decoder refuses, rather than return a partly filled
        // envelope.
        EXPECT_EQ(XELQ_Repair(bad.data(), static_cast<int>(bad.size()), k.rsaCert.get()), nullptr);
    }
}
