// Raw signatures with software keys: what the library signs verifies with
// OpenSSL alone, and what OpenSSL signs verifies with the library.
#include <gtest/gtest.h>

#include "MOTRU.h"
#include "lib_certops_fixture.h"

using namespace certops;

namespace {

// One parameter row: name ends up in the test name and kind tells makeKey() what to generate.
struct KeyCase {
    const char* name;
    KeyKind kind;
};

const KeyCase kKeys[] = {{"rsa1024", KeyKind::Rsa1024}, {"rsa2048", KeyKind::Rsa2048}, {"sm2", KeyKind::Sm2}};

// Every test gets a new key, certificate and object, so a digest set in one test can't leak into
// the next. A fatal failure in SetUp keeps the test body from running.
class SoftSign : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override {
        key = makeKey(GetParam().kind);
        ASSERT_TRUE(key);
        cert = makeCert(key.get());
        ASSERT_TRUE(cert);
        obj = softObject(key.get(), cert.get());
    }
    bool isSm2() const { return GetParam().kind == KeyKind::Sm2; }
    // Declared in this order so that obj is destroyed first, before the certificate and key it was
    // built from.
    Pkey key;
    Cert cert;
    Object obj;
};

}  // namespace

TEST_P(SoftSign, SignaturesVerifyWithOpenSslForEachDigest) {
    // The three bytes above 0x7F check that the text is signed byte for byte, with no character
    // conversion.
    const std::string msg = "message to sign \xe4\xb8\xad";
    for (const char* md : {"sha1", "sha256", "md5"}) {
        SCOPED_TRACE(md);
        ASSERT_EQ(obj->put_DefaultP1Digest(md), 0);
        std::string sigB64 = obj->PKCS1String(msg);
        ASSERT_FALSE(sigB64.empty()) << obj->get_LastError();
        // From the second digest on, the round before ended in a failed verification, so a 0 here
        // also shows that an old error does not stick after a success.
        EXPECT_EQ(obj->get_LastError(), 0);
        std::string sig = unb64(sigB64);
        // SM2 ignores the digest setting: always SM3 with Z and the default ID.
        EXPECT_TRUE(evpDigestVerify(key.get(), md, msg, sig));
        // The changed message must fail in OpenSSL too, which shows that the helper's positive
        // answer means something.
        EXPECT_FALSE(evpDigestVerify(key.get(), md, msg + "x", sig));
        if (!isSm2()) {
            // An RSA signature is as long as the modulus: 128 bytes for rsa1024 and 256 for
            // rsa2048. SM2 is left out because its DER length varies.
            EXPECT_EQ(sig.size(), static_cast<size_t>(EVP_PKEY_get_size(key.get())));
        }
        EXPECT_EQ(obj->PKCS1Verify(sigB64, msg), 0);
        // The mismatch is reported twice: as the return value and, in the next check, as the
        // stored error.
        EXPECT_EQ(obj->PKCS1Verify(sigB64, msg + "x"), 94);
        EXPECT_EQ(obj->get_LastError(), ERR_CERTIFICATEX_VERIFY);
    }
}

TEST_P(SoftSign, OpenSslSignaturesVerifyWithTheLibrary) {
    const std::string msg = "signed elsewhere";
    ASSERT_EQ(obj->put_DefaultP1Digest("sha256"), 0);
    // Made without the library, so an error shared by its signing and verifying code can't hide
    // here.
    std::string sig = evpDigestSign(key.get(), "sha256", msg);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(obj->PKCS1Verify(b64(sig), msg), 0);
    // A certificate-only object (no key) verifies too.
    Object certOnly = softObject(nullptr, cert.get());
    // The digest setting belongs to the object, so the new one has to be given sha256 as well.
    certOnly->put_DefaultP1Digest("sha256");
    EXPECT_EQ(certOnly->PKCS1Verify(b64(sig), msg), 0);
    // SM2 is skipped because the digest setting has no effect on it, so the signature would still
    // verify.
    if (!isSm2()) {
        // RSA verification hashes with the current setting only.
        obj->put_DefaultP1Digest("sha1");
        EXPECT_EQ(obj->PKCS1Verify(b64(sig), msg), 94);
    }
}

TEST_P(SoftSign, BinaryDataThroughBase64) {
    // The length is given because the data begins with a zero byte: as a C string it would be
    // empty. All 6 bytes must reach the hash.
    const std::string data("\x00\x01\xff\x00zz", 6);
    std::string sigB64 = obj->PKCS1Base64(b64(data));
    ASSERT_FALSE(sigB64.empty()) << obj->get_LastError();
    // No digest was set on this object, so this also pins sha1 as the default for RSA.
    EXPECT_TRUE(evpDigestVerify(key.get(), "sha1", data, unb64(sigB64)));
    EXPECT_EQ(obj->PKCS1Verify(sigB64, data), 0);
    // RSA PKCS#1 v1.5 is deterministic: the same bytes give the same signature.
    if (!isSm2()) {
        // PKCS1String takes a std::string, so the zero bytes survive there too. SM2 uses a new
        // random number per signature and could not pass this comparison.
        EXPECT_EQ(sigB64, obj->PKCS1String(data));
    }
}

// The same key is loaded through a PKCS#12 container. Equality is shown by verification, with
// OpenSSL and with the object built directly from the key, and not by comparing bytes, which would
// fail for SM2.
TEST_P(SoftSign, KeyFromPkcs12SignsTheSame) {
    // Declared before fromPfx, so the tree and its configuration outlive the object that is loaded
    // while they are in place.
    motru_test::TestTree tree;
    tree.writeProviderConf({});
    Object fromPfx = pfxObject(key.get(), cert.get());
    ASSERT_TRUE(fromPfx);
    fromPfx->put_DefaultP1Digest("sha256");
    const std::string msg = "from a pfx";
    std::string sigB64 = fromPfx->PKCS1String(msg);
    ASSERT_FALSE(sigB64.empty()) << fromPfx->get_LastError();
    EXPECT_TRUE(evpDigestVerify(key.get(), "sha256", msg, unb64(sigB64)));
    obj->put_DefaultP1Digest("sha256");
    EXPECT_EQ(obj->PKCS1Verify(sigB64, msg), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, SoftSign, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(SoftSm2, SignatureOverDigestWithoutZIsRejected) {
    Pkey key = makeKey(KeyKind::Sm2);
    Cert cert = makeCert(key.get());
    Object obj = softObject(key.get(), cert.get());
    const std::string msg = "abc";
    // SM2 hashes Z, a digest of the signer's ID, curve and public key, ahead of the message. Here
    // plain SM3 of "abc" is signed, so the signature is well formed but covers a different hash.
    std::string noZ = sm2SignDigest(key.get(), digest(EVP_sm3(), msg));
    ASSERT_FALSE(noZ.empty());
    EXPECT_EQ(obj->PKCS1Verify(b64(noZ), msg), 94);
    // An empty message is never hashed, so nothing verifies over it.
    EXPECT_EQ(obj->PKCS1Verify(b64(noZ), ""), 94);
}

TEST(SoftSm2, ForeignSignatureBytesAreRejectedCleanly) {
    Pkey key = makeKey(KeyKind::Sm2);
    Cert cert = makeCert(key.get());
    Object obj = softObject(key.get(), cert.get());
    std::string good = unb64(obj->PKCS1String("m"));
    ASSERT_FALSE(good.empty());
    // The first two cases are one byte longer and one byte shorter than a valid signature. Lengths
    // are explicit where a zero byte would end the string early. The last case is 72 bytes, the
    // most that a DER signature with two 256-bit integers takes.
    const std::string cases[] = {
        good + std::string("\x00", 1),               // trailing byte
        good.substr(0, good.size() - 1),             // cut
        std::string("\x30\x00", 2),                  // empty sequence
        std::string("\x30\x84\xff\xff\xff\xff", 6),  // absurd length
        std::string(72, '\x30'),
    };
    // Each case is valid Base64, so decoding succeeds and 94 comes from the signature check, not 8
    // from the decoder.
    for (const std::string& bad : cases) EXPECT_EQ(obj->PKCS1Verify(b64(bad), "m"), 94);
}

TEST(SoftRsa, Sm3DigestInfoVerifies) {
    // RSA with SM3 exists only as a hand-built DigestInfo.
    Pkey key = makeKey(KeyKind::Rsa1024);
    Cert cert = makeCert(key.get());
    Object obj = softObject(nullptr, cert.get());
    const std::string msg = "rsa with sm3";
    const std::string prefix("\x30\x30\x30\x0C\x06\x08\x2A\x81\x1C\xCF\x55\x01\x83\x11\x05\x00\x04\x20", 18);
    // rsaSignRaw gets the finished block, 18 prefix bytes plus the 32-byte digest, so 50 bytes are
    // signed as they stand.
    std::string sig = rsaSignRaw(key.get(), prefix + digest(EVP_sm3(), msg));
    ASSERT_FALSE(sig.empty());
    obj->put_DefaultP1Digest("sm3");
    EXPECT_EQ(obj->PKCS1Verify(b64(sig), msg), 0);
    // The bare digest is not a DigestInfo.
    EXPECT_EQ(obj->PKCS1Verify(b64(rsaSignRaw(key.get(), digest(EVP_sm3(), msg))), msg), 94);
}

TEST(SoftErrors, CodesOfSigningAndVerification) {
    Pkey rsa = makeKey(KeyKind::Rsa1024);
    Cert rsaCert = makeCert(rsa.get());
    Object obj = softObject(rsa.get(), rsaCert.get());

    EXPECT_EQ(obj->PKCS1String(""), "");
    EXPECT_EQ(obj->get_LastError(), ERR_CERTIFICATEX_INVALIDVARTYPE);
    // Four ways to fail decoding: no input, characters outside the alphabet, a length that is no
    // multiple of 4, and padding in the middle.
    for (const char* bad : {"", "!!!!", "AAA", "AA=A"}) {
        EXPECT_EQ(obj->PKCS1Base64(bad), "") << bad;
        EXPECT_EQ(obj->get_LastError(), ERR_CERTIFICATECOLLECTIONX_BASE64DECODE) << bad;
        EXPECT_EQ(obj->get_ErrorString(), "\xD6\xA4\xCA\xE9\xBC\xAF:BASE64\xBD\xE2\xC2\xEB\xCA\xA7\xB0\xDC");
        // Verification returns its own code 8 for the same bad input, while signing returns an
        // empty string and leaves the code in get_LastError().
        EXPECT_EQ(obj->PKCS1Verify(bad, "text"), 8) << bad;
    }
    // A software RSA key signs only with md5, sha1 and sha256.
    obj->put_DefaultP1Digest("sm3");
    EXPECT_EQ(obj->PKCS1String("x"), "");
    EXPECT_EQ(obj->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    // Unknown digest in RSA verification.
    obj->put_DefaultP1Digest("nosuch");
    // The signature here is valid Base64, so the code is about the digest name. "sig" is no real
    // signature, yet the answer is 83 and not 94: the digest is looked up before the signature is
    // judged.
    EXPECT_EQ(obj->PKCS1Verify(b64("sig"), "x"), 83);

    // The file and digest forms are refused whatever their arguments: verifying returns 99, and
    // signing returns an empty string with the error set.
    EXPECT_EQ(obj->PKCS1VerifyFile("a", "b"), 99);
    EXPECT_EQ(obj->PKCS1VerifyDigest("a", "b"), 99);
    EXPECT_EQ(obj->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTFUNC);
    EXPECT_EQ(obj->PKCS1Digest("a", "b"), "");
    EXPECT_EQ(obj->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTFUNC);  // not cleared

    // Keyless objects: a software one and an empty one.
    Object certOnly = softObject(nullptr, rsaCert.get());
    EXPECT_EQ(certOnly->PKCS1String("x"), "");
    EXPECT_EQ(certOnly->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    // Has neither key nor certificate. Signing fails just as for the object with a certificate
    // only, but verification gets its own code, 88, as there is no public key to use.
    CertificateX empty;
    EXPECT_EQ(empty.PKCS1String("x"), "");
    EXPECT_EQ(empty.get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    EXPECT_EQ(empty.PKCS1Verify(b64("sig"), "x"), 88);
}

TEST(SoftExports, SizeQueryFileAndDigestForms) {
    Pkey rsa = makeKey(KeyKind::Rsa2048);
    Cert rsaCert = makeCert(rsa.get());
    Object obj = softObject(rsa.get(), rsaCert.get());
    // The exported functions take the object as an untyped handle. obj still owns it, so h is
    // valid only while obj lives.
    void* h = obj.get();
    const std::string data = b64("file content");

    // Receives the size from the query. A 2048-bit signature is 256 bytes, or 344 Base64
    // characters, so it fits well within the 1024 reported.
    int hint = 0;
    std::string viaBase64 =
        exportText([&](char** p, int* n) { return CertificateX_PKCS1Base64(h, data.c_str(), p, n); }, &hint);
    EXPECT_EQ(hint, 1024);
    std::string viaFile =
        exportText([&](char** p, int* n) { return CertificateX_PKCS1File(h, data.c_str(), p, n); }, &hint);
    EXPECT_EQ(hint, 1024);
    EXPECT_FALSE(viaFile.empty());
    // PKCS1File is given the Base64 content itself, not a path, and so must match PKCS1Base64.
    // Comparing the texts works because RSA PKCS#1 v1.5 signatures are deterministic.
    EXPECT_EQ(viaFile, viaBase64);
    EXPECT_EQ(CertificateX_PKCS1Verify(h, viaFile.c_str(), "file content"), 0);

    EXPECT_EQ(exportText([&](char** p, int* n) { return CertificateX_PKCS1Digest(h, "a", "b", p, n); }), "");
    EXPECT_EQ(CertificateX_PKCS1VerifyDigest(h, "a", "b"), 99);
    EXPECT_EQ(CertificateX_PKCS1VerifyFile(h, "a", "b"), 99);
    // A null handle gives 1 from the exported function, before any object is involved.
    EXPECT_EQ(CertificateX_PKCS1Verify(nullptr, "a", "b"), 1);
}
