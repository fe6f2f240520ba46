// Public-key encryption of short texts and their private-key decryption,
// with software keys and keys in the virtual key.
#include <gtest/gtest.h>

#include "Errors.h"
#include "lib_pkcs7_fixture.h"

using namespace p7test;

namespace {

// Texts whose tails look like padding: every byte must come back.
const std::string kTexts[] = {"hello", std::string("ends in one\x01"), "ends in two\x02\x02", std::string(32, ' '),
                              std::string(33, ' ')};

TEST(PublicEncrypt, RsaLimitsAndOutputSize) {
    // fits is the modulus size less the 11 bytes that PKCS#1 v1.5 padding needs: 128 - 11 = 117
    // and 256 - 11 = 245. The ciphertext is as long as the modulus, so its Base64 form has 172 or
    // 344 characters whatever the length of the text.
    struct Row {
        KeyKind kind;
        size_t fits;
        size_t b64Len;
    } rows[] = {{KeyKind::Rsa1024, 117, 172}, {KeyKind::Rsa2048, 245, 344}};
    for (const Row& r : rows) {
        Pkey key = certops::makeKey(r.kind);
        Cert cert = certops::makeCert(key.get());
        // No private key is given: the certificate alone is enough to encrypt.
        Object o = certops::softObject(nullptr, cert.get());
        const std::string ok = o->PublicEncrypt(std::string(r.fits, 'a'));
        EXPECT_EQ(ok.size(), r.b64Len);
        // One byte more than fits is refused as out of range; the text is neither cut nor split
        // into blocks.
        EXPECT_EQ(o->PublicEncrypt(std::string(r.fits + 1, 'a')), "");
        EXPECT_EQ(o->get_LastError(), ERR_CERTIFICATEX_OUTOFRANGE);
    }
    Pkey sm2 = certops::makeKey(KeyKind::Sm2);
    Cert sm2Cert = certops::makeCert(sm2.get());
    Object o = certops::softObject(nullptr, sm2Cert.get());
    EXPECT_FALSE(o->PublicEncrypt(std::string(1000, 'a')).empty());  // no limit for SM2

    // Without a certificate there is no public key, and the call fails with its own code.
    CertificateX empty;
    EXPECT_EQ(empty.PublicEncrypt("hello"), "");
    EXPECT_EQ(empty.get_LastError(), ERR_CERTIFICATEX_PUBLICKEYENCRYPT);
}

class SoftDecrypt : public ::testing::TestWithParam<KeyKind> {};

TEST_P(SoftDecrypt, RoundTripKeepsEveryByte) {
    Pkey key = certops::makeKey(GetParam());
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(key.get(), cert.get());
    // The texts end in bytes such as 0x01, 0x02 0x02 and spaces, which a second removal of padding
    // after decryption would eat.
    for (const std::string& text : kTexts) {
        const std::string c = o->PublicEncrypt(text);
        ASSERT_FALSE(c.empty()) << o->get_LastError();
        EXPECT_EQ(o->PrivateDecrypt(c), text);
        EXPECT_EQ(o->get_LastError(), 0);
    }
    // A ciphertext made elsewhere whose plaintext holds a zero byte.
    EXPECT_EQ(o->PrivateDecrypt(b64(pubEncrypt(key.get(), std::string("ab\0cd", 5)))), "ab");

    // Another key of the same kind cannot decrypt it.
    const KeyKind otherKind = GetParam() == KeyKind::Rsa1024   ? KeyKind::Rsa2048
                              : GetParam() == KeyKind::Rsa2048 ? KeyKind::Rsa1024
                                                               : KeyKind::Sm2;
    // The RSA cases take the other modulus size, so the ciphertext has the wrong length and the
    // failure does not hang on how garbled padding is judged. SM2 simply gets a new key.
    Pkey otherKey = certops::makeKey(otherKind);
    Object other = certops::softObject(otherKey.get(), cert.get());
    EXPECT_EQ(other->PrivateDecrypt(o->PublicEncrypt("secret")), "");
    EXPECT_EQ(other->get_LastError(), GetParam() == KeyKind::Sm2 ? 113 : 112);
}

INSTANTIATE_TEST_SUITE_P(Keys, SoftDecrypt, ::testing::Values(KeyKind::Rsa1024, KeyKind::Rsa2048, KeyKind::Sm2),
                         certops::KindName());

TEST(PrivateDecrypt, InputAndPlaceOfTheKey) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(key.get(), cert.get());
    // Bad Base64 is reported with an error of the collection family although the object is a
    // certificate, so the error text must come from that family too.
    for (const char* bad : {"", "!!!!"}) {
        EXPECT_EQ(o->PrivateDecrypt(bad), "");
        EXPECT_EQ(o->get_LastError(), ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        EXPECT_EQ(o->get_ErrorString(), motru::errorText(motru::ErrFamily::Collection, 8));
    }
    // Encrypting works without a private key, so the ciphertext comes from o and the failure
    // belongs to the decryption.
    Object certOnly = certops::softObject(nullptr, cert.get());
    EXPECT_EQ(certOnly->PrivateDecrypt(o->PublicEncrypt("x")), "");
    EXPECT_EQ(certOnly->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
}

TEST(PrivateDecrypt, SizeQueriesRunNothing) {
    // This object holds no certificate or key, so a real run would fail and set an error. The 0 at
    // the end shows that the size queries did no work.
    CertificateX x;
    int len = 0;
    EXPECT_EQ(CertificateX_PublicEncrypt(&x, std::string(100, 'a').c_str(), nullptr, &len), 0);
    // For 100 characters the answers are 1224, equal to 2 * 100 + 1024, and for the decryption
    // 1124, equal to 100 + 1024.
    EXPECT_EQ(len, 1224);
    EXPECT_EQ(CertificateX_PrivateDecrypt(&x, std::string(100, 'a').c_str(), nullptr, &len), 0);
    EXPECT_EQ(len, 1124);
    EXPECT_EQ(x.get_LastError(), 0);
}

class DeviceDecrypt : public DeviceSuite {};

TEST_F(DeviceDecrypt, RoundTripInTheKey) {
    for (KeyType type : {KeyType::Rsa, KeyType::Sm2}) {
        Object o = device(type);
        ASSERT_TRUE(o);
        for (const std::string& text : kTexts) {
            // Encryption uses the certificate's public key; the decryption below needs the private
            // key in the device.
            const std::string c = o->PublicEncrypt(text);
            ASSERT_FALSE(c.empty()) << o->get_LastError();
            EXPECT_EQ(o->PrivateDecrypt(c), text) << static_cast<int>(type);
            EXPECT_EQ(o->get_LastError(), 0);
        }
        // Made by OpenSSL for the certificate, with a zero byte inside.
        EXPECT_EQ(o->PrivateDecrypt(b64(pubEncrypt(pubKey(*o), std::string("ab\0cd", 5)))), "ab");
    }
    std::string report;
    EXPECT_TRUE(key().callsBalanced(&report)) << report;
}

TEST_F(DeviceDecrypt, DriverEntriesAndFailures) {
    // Only the vendor's extended entry: used with mode 1.
    Object only80 = deviceWith(KeyType::Rsa, [](gm_func_t& f) { f.GM_RSAPrvKeyDecrypt = nullptr; });
    // Clearing an entry of the function table stands for a driver that does not export it. The
    // round trip must then go through the entry that is left.
    ASSERT_TRUE(only80);
    EXPECT_EQ(only80->PrivateDecrypt(only80->PublicEncrypt("via 80")), "via 80");

    // Neither RSA entry: the PIN is verified, then 99.
    Object none = deviceWith(KeyType::Rsa, [](gm_func_t& f) {
        f.GM_RSAPrvKeyDecrypt = nullptr;
        f.GM_RSAPriKeyDecryptEx = nullptr;
    });
    // The ciphertext can still be made, because encryption does not use the cleared private-key
    // entries.
    EXPECT_EQ(none->PrivateDecrypt(none->PublicEncrypt("x")), "");
    EXPECT_EQ(none->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTFUNC);

    Object sm2 = device(KeyType::Sm2);
    // Valid Base64 but not an SM2 ciphertext structure, so it fails at decoding, with a code
    // distinct from that of a failed decryption.
    EXPECT_EQ(sm2->PrivateDecrypt(b64("not an SM2 ciphertext")), "");
    EXPECT_EQ(sm2->get_LastError(), ERR_CERTIFICATEX_SM2CIPHERDECODE);
    Object rsa = device(KeyType::Rsa);
    EXPECT_EQ(rsa->PrivateDecrypt(b64(std::string(256, '\x01'))), "");
    EXPECT_EQ(rsa->get_LastError(), ERR_CERTIFICATEX_RSADECRYPT);

    Object wrongPin = device(KeyType::Rsa);
    // Set after the object is made, so it replaces the PIN the object came with. Encryption needs
    // no PIN, and the error therefore comes from the decryption.
    wrongPin->put_UserPIN("00000000");
    EXPECT_EQ(wrongPin->PrivateDecrypt(wrongPin->PublicEncrypt("x")), "");
    EXPECT_EQ(wrongPin->get_LastError(), ERR_CERTIFICATEX_VERIFYPIN);
}

}  // namespace
