// Digital envelopes in memory: every content cipher, both key types in the
// virtual key, interoperability with OpenSSL, and refused envelopes.
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <fstream>
#include <string>

#include "Envelope.h"
#include "OpensslPtr.h"
#include "formats/formats.h"
#include "lib_pkcs7_fixture.h"

using namespace p7test;

namespace {

// An envelope built from chosen parts, for shapes the library never seals.
std::string buildEnvelope(X509* recipient, const char* keyEncOid, const std::string& encKey, const char* contentOid,
                          const std::string& iv, const std::string& encContent) {
    // envelop_build takes non-const pointers, hence the copies. The zero byte added to the content
    // is not part of the envelope, since cs is taken from encContent.
    std::string k = encKey, i = iv, c = encContent + '\0';
    unsigned char* out = nullptr;
    unsigned int len = 0;
    auto* kp = reinterpret_cast<unsigned char*>(&k[0]);
    auto* ip = reinterpret_cast<unsigned char*>(&i[0]);
    auto* cp = reinterpret_cast<unsigned char*>(&c[0]);
    const auto ks = static_cast<unsigned int>(encKey.size()), is = static_cast<unsigned int>(iv.size()),
               cs = static_cast<unsigned int>(encContent.size());
    // The first call runs with out null and only yields the length; the second writes into a
    // buffer of that size. A failure in either gives an empty string, which the callers check
    // before they use the envelope.
    if (!envelop_build(contentOid, keyEncOid, ip, is, kp, ks, cp, cs, recipient, &out, &len)) return "";
    std::string der(len, '\0');
    out = reinterpret_cast<unsigned char*>(&der[0]);
    if (!envelop_build(contentOid, keyEncOid, ip, is, kp, ks, cp, cs, recipient, &out, &len)) return "";
    return b64(der);
}

// encContent of an envelope: plain under the cipher of contentOid.
std::string contentCbc(const char* contentOid, const std::string& key, const std::string& iv,
                       const std::string& plain) {
    std::string out;
    // contentOid has to be one that cipherForOpening knows, because the result is dereferenced
    // right away.
    const motru::ContentCipher* c = motru::cipherForOpening(contentOid);
    // The 32 zero bytes keep reads of a full key or IV inside the strings even when the caller
    // passes a short one. A 24-byte 3DES key becomes 56 bytes, of which the cipher uses the first
    // 24.
    std::string k = key + std::string(32, '\0'), v = iv + std::string(32, '\0');
    motru::encryptContent(*c, bytes(k), bytes(v), bytes(plain), plain.size(), out);
    return out;
}

std::string aesCbc(const std::string& key, const std::string& iv, const std::string& plain) {
    return contentCbc("2.16.840.1.101.3.4.1.42", key, iv, plain);
}

// block is the expected size of the encrypted content for an empty text, because the padding then
// fills one whole block.
struct CipherRow {
    const char* setting;
    const char* contentOid;
    size_t ivLen, block;
};
// The rows run in order on one object. "AES256" follows "sm1", so it cannot pass merely by leaving
// the earlier setting in place. "des" is expected to end in AES-256, not in a DES cipher.
const CipherRow kCiphers[] = {
    {"aes256", "2.16.840.1.101.3.4.1.42", 16, 16}, {"3des", "1.2.840.113549.3.7", 8, 8},
    {"sm4", "1.2.156.10197.1.104", 16, 16},        {"sm1", "1.2.156.10197.1.102", 16, 16},
    {"AES256", "2.16.840.1.101.3.4.1.42", 16, 16}, {"des", "2.16.840.1.101.3.4.1.42", 16, 16},
};

class DeviceEnvelope : public DeviceSuite {};

TEST_F(DeviceEnvelope, EveryCipherBothKeys) {
    for (KeyType type : {KeyType::Rsa, KeyType::Sm2}) {
        Object o = device(type);
        ASSERT_TRUE(o);
        for (const CipherRow& c : kCiphers) {
            SCOPED_TRACE(std::string(c.setting) + (type == KeyType::Rsa ? " rsa" : " sm2"));
            o->put_DefaultCipher(c.setting);
            // Covers a text shorter than a block, an empty one and a long one. 10000 is a multiple
            // of both 8 and 16, so the long text also ends exactly on a block boundary.
            for (const std::string& text : {std::string("hello"), std::string(), std::string(10000, 'z')}) {
                const std::string env = o->EnvSeal(text);
                ASSERT_FALSE(env.empty()) << o->get_LastError();
                EnvelopeView v = viewEnvelope(unb64(env));
                EXPECT_EQ(v.recipientVersion, 4);
                EXPECT_EQ(v.contentOid, c.contentOid);
                EXPECT_EQ(v.iv.size(), c.ivLen);
                EXPECT_EQ(v.keyEncOid, type == KeyType::Rsa ? "1.2.840.113549.1.1.1" : "1.2.156.10197.1.301.3");
                // Issuer and serial number are how an envelope names its recipient, so both must
                // be those of the certificate that sealed it.
                EXPECT_EQ(X509_NAME_cmp(v.issuer, X509_get_issuer_name(o->cert())), 0);
                EXPECT_EQ(ASN1_INTEGER_cmp(v.serial, X509_get0_serialNumber(o->cert())), 0);
                if (text.empty()) {
                    EXPECT_EQ(v.encContent.size(), c.block);
                }
                EXPECT_EQ(o->EnvOpen(env), text);
                EXPECT_EQ(o->get_LastError(), 0);
            }
        }
        // The loop leaves its last setting on the object, so the cipher is set again before the
        // comparison of two seals.
        o->put_DefaultCipher("aes256");
        EXPECT_NE(o->EnvSeal("same"), o->EnvSeal("same"));  // a new key and IV each time
    }
    std::string report;
    EXPECT_TRUE(key().callsBalanced(&report)) << report;
}

// Opening an envelope, like decrypting a text, costs one private-key
// operation in the key: the length asked for first decrypts nothing.
TEST_F(DeviceEnvelope, OnePrivateKeyOperationPerOpening) {
    for (KeyType type : {KeyType::Rsa, KeyType::Sm2}) {
        SCOPED_TRACE(type == KeyType::Rsa ? "rsa" : "sm2");
        Object o = device(type);
        ASSERT_TRUE(o);
        const std::string envelope = o->EnvSeal("hello"), cipher = o->PublicEncrypt("hello");
        for (int opening = 0; opening < 2; ++opening) {
            // Cleared after both ciphertexts were made and again before each opening, so the log
            // holds only the calls of the one operation under test.
            ASSERT_EQ(key().tool("calls --clear"), 0);
            EXPECT_EQ(opening == 0 ? o->EnvOpen(envelope) : o->PrivateDecrypt(cipher), "hello");
            // The key's log names the key of each decryption it made.
            std::ifstream log(key().store() + "/calls.log");
            int decryptions = 0;
            // Each log line that contains a tab followed by key= adds 1 to the count; other calls
            // in the log add 0.
            for (std::string line; std::getline(log, line);) decryptions += line.find("\tkey=") != std::string::npos;
            EXPECT_EQ(decryptions, 1) << (opening == 0 ? "EnvOpen" : "PrivateDecrypt");
        }
    }
}

TEST_F(DeviceEnvelope, OpenSslEnvelopesOpen) {
    Object o = device(KeyType::Rsa);
    ASSERT_TRUE(o);
    for (const EVP_CIPHER* cipher : {EVP_aes_256_cbc(), EVP_des_ede3_cbc()}) {
        const std::string text = "sealed by openssl";
        motru::BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        STACK_OF(X509)* recips = sk_X509_new_null();
        sk_X509_push(recips, o->cert());
        P7 p7(PKCS7_encrypt(recips, in.get(), cipher, PKCS7_BINARY));
        // Frees only the stack. sk_X509_push takes no reference, so the certificate still belongs
        // to the object and must not be freed along with it.
        sk_X509_free(recips);
        ASSERT_TRUE(p7);
        EXPECT_EQ(o->EnvOpen(b64(derOf(p7.get()))), text);
        EXPECT_EQ(o->get_LastError(), 0);
    }
}

TEST_F(DeviceEnvelope, RefusedEnvelopes) {
    Object rsa = device(KeyType::Rsa);
    Object sm2 = device(KeyType::Sm2);
    ASSERT_TRUE(rsa && sm2);
    // Fixed key and IV make the outcomes repeatable. With a random wrong key, the decrypted last
    // block would now and then end in valid padding, and the row for the wrong content key would
    // fail by chance.
    const std::string key16(16, 'k'), key32(32, 'k'), iv(16, 'i');
    X509* rc = rsa->cert();
    const std::string rsaKey32 = pubEncrypt(pubKey(*rsa), key32);
    const char* aes = "aes-256-cbc";
    const char* rsaOid = "1.2.840.113549.1.1.1";
    const char* sm2Oid = "1.2.156.10197.1.301.3";

    // This key lives only in software. The envelope made for it is well formed, so its refusal
    // comes from the missing device key and not from the data.
    Pkey soft = certops::makeKey(KeyKind::Rsa2048);
    Cert softCert = certops::makeCert(soft.get());
    Object softOnly = certops::softObject(soft.get(), softCert.get());
    // Valid PKCS#7 of another content type, so the refusal has to come from the type and not from
    // a parsing error.
    const std::string signedData = softOnly->PKCS7String("x", 0);

    // The well formed row shows that buildEnvelope itself is not what makes the others fail. A
    // zero byte in the content ends the returned text: "ab", zero, "cd" opens as "ab" with code 0.
    // In the 3DES row the content is encrypted under the first 24 bytes of the 32-byte key, so
    // cutting the key down would open it; the length check has to refuse it instead. The short IV
    // has 3 bytes where AES needs 16.
    struct Row {
        const char* what;
        CertificateX* obj;
        std::string env;
        std::string text;
        int code;
    } rows[] = {
        {"well formed", rsa.get(), buildEnvelope(rc, rsaOid, rsaKey32, aes, iv, aesCbc(key32, iv, "ok")), "ok", 0},
        {"zero byte inside", rsa.get(),
         buildEnvelope(rc, rsaOid, rsaKey32, aes, iv, aesCbc(key32, iv, std::string("ab\0cd", 5))), "ab", 0},
        {"signedData", rsa.get(), signedData, "", ERR_CERTIFICATEX_INVALIDPKCS7},
        {"not Base64", rsa.get(), "!!!!", "", ERR_CERTIFICATECOLLECTIONX_BASE64DECODE},
        {"other key transport", rsa.get(), buildEnvelope(rc, "1.2.3.4", rsaKey32, aes, iv, "x"), "",
         ERR_CERTIFICATEX_UNSUPPORTINTERFACE},
        {"software key only", softOnly.get(),
         buildEnvelope(softCert.get(), rsaOid, pubEncrypt(soft.get(), key32), aes, iv, aesCbc(key32, iv, "x")), "",
         ERR_CERTIFICATEX_UNSUPPORTINTERFACE},
        {"16-byte key for AES-256", rsa.get(),
         buildEnvelope(rc, rsaOid, pubEncrypt(pubKey(*rsa), key16), aes, iv, aesCbc(key32, iv, "x")), "",
         ERR_CERTIFICATEX_RSADECRYPT},
        // A longer key whose first 32 bytes are the right ones: only the exact length check refuses it.
        {"33-byte key for AES-256", rsa.get(),
         buildEnvelope(rc, rsaOid, pubEncrypt(pubKey(*rsa), key32 + "k"), aes, iv, aesCbc(key32, iv, "x")), "",
         ERR_CERTIFICATEX_RSADECRYPT},
        {"32-byte key for 3DES", rsa.get(),
         buildEnvelope(rc, rsaOid, rsaKey32, "des-ede3-cbc", iv.substr(0, 8),
                       contentCbc("1.2.840.113549.3.7", key32.substr(0, 24), iv.substr(0, 8), "x")),
         "", ERR_CERTIFICATEX_RSADECRYPT},
        {"short IV", rsa.get(), buildEnvelope(rc, rsaOid, rsaKey32, aes, "ivv", aesCbc(key32, iv, "x")), "",
         ERR_CERTIFICATEX_INVALIDPKCS7},
        {"unknown content cipher", rsa.get(), buildEnvelope(rc, rsaOid, rsaKey32, "1.2.3.4.5", iv, "x"), "",
         ERR_CERTIFICATEX_UNSUPPORTALGID},
        {"wrong content key", rsa.get(),
         buildEnvelope(rc, rsaOid, rsaKey32, aes, iv, aesCbc(std::string(32, 'w'), iv, "0123456789abcdef")), "",
         ERR_CERTIFICATEX_AES256DECRYPT},
        {"short SM2 content key", sm2.get(),
         buildEnvelope(sm2->cert(), sm2Oid, pubEncrypt(pubKey(*sm2), std::string(8, 'k')), aes, iv,
                       aesCbc(key32, iv, "x")),
         "", ERR_CERTIFICATEX_ECCDECRYPT},
        {"SM2 ciphertext that is not one", sm2.get(), buildEnvelope(sm2->cert(), sm2Oid, "junk", aes, iv, "x"), "",
         ERR_CERTIFICATEX_SM2CIPHERDECODE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // An empty envelope would mean that building it failed, and the row would then test the
        // wrong thing.
        ASSERT_FALSE(r.env.empty());
        // EnvOpen has to run before the error code is read, since the objects are shared between
        // rows and the code belongs to the latest call.
        EXPECT_EQ(r.obj->EnvOpen(r.env), r.text);
        EXPECT_EQ(r.obj->get_LastError(), r.code);
    }
}

TEST(Envelope, LibraryEnvelopesOpenWithOpenSsl) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(nullptr, cert.get());  // sealing needs only the certificate
    for (const char* cipher : {"aes256", "3des"}) {
        o->put_DefaultCipher(cipher);
        const std::string text = std::string("for openssl with ") + cipher;
        const std::string env = o->EnvSeal(text);
        ASSERT_FALSE(env.empty()) << o->get_LastError();
        P7 p7 = parseP7(unb64(env));
        ASSERT_TRUE(p7);
        motru::BioPtr out(BIO_new(BIO_s_mem()));
        // OpenSSL picks the recipient entry by the certificate's issuer and serial number, so this
        // also checks that the library wrote them correctly.
        ASSERT_EQ(PKCS7_decrypt(p7.get(), key.get(), cert.get(), out.get(), PKCS7_BINARY), 1) << cipher;
        char* data = nullptr;
        long n = BIO_get_mem_data(out.get(), &data);
        // The BIO's data is taken with its length because it is not a terminated string.
        EXPECT_EQ(std::string(data, static_cast<size_t>(n)), text);
    }
}

TEST(Envelope, SealFailures) {
    // An object without a certificate has no public key to seal for; the expected code for that is
    // 100.
    CertificateX empty;
    EXPECT_EQ(empty.EnvSeal("x"), "");
    EXPECT_EQ(empty.get_LastError(), 100);
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(nullptr, cert.get());
    o->put_DefaultCipher("sm1");  // done in a device: none here
    EXPECT_EQ(o->EnvSeal("x"), "");
    // The same kind of object seals with "aes256" and "3des" in the test above, so 88 comes from
    // the choice of cipher and not from the absent private key.
    EXPECT_EQ(o->get_LastError(), 88);
}

}  // namespace
