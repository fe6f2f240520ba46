// signedData made by the certificate object: both forms, attached and
// detached, software and device keys, and interoperability with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <functional>

#include "OpensslPtr.h"
#include "lib_pkcs7_fixture.h"

using namespace p7test;

namespace {

// These are the PKCS#7 types expected for RSA keys. They are kept in dotted form because the tests
// compare them as text with the strings held in Shape.
constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSigned = "1.2.840.113549.1.7.2";
// SM2 messages must carry this pair in place of the PKCS#7 pair. The tests choose between the two
// by key kind, for the outer type and the inner type alike.
constexpr const char* kOidGmData = "1.2.156.10197.6.1.4.2.1";
constexpr const char* kOidGmSigned = "1.2.156.10197.6.1.4.2.2";

// Holds what shapeOf could read. When the message does not parse, the strings stay empty, so the
// comparison of outer fails and no invalid structure is touched. hasContent is separate from
// content because embedded content may be present and still have length zero.
struct Shape {
    std::string outer, inner, digestOid, signOid;
    bool hasContent = false;
    std::string content;
};

// Reads the shape of a message with OpenSSL alone.
Shape shapeOf(const std::string& msgB64) {
    Shape s;
    P7 p7 = parseP7(unb64(msgB64));
    if (!p7) return s;
    s.outer = oid(p7->type);
    // The callback only reads here, although the helper is also able to edit. It works on the
    // message text again and not on p7, which supplies just the outer type.
    editSignedData(msgB64, [&](PKCS7_SIGNED* sd) {
        s.inner = oid(sd->contents->type);
        // Only the first SignerInfo is read, so the message must have at least one signer.
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
        s.digestOid = oid(si->digest_alg->algorithm);
        s.signOid = oid(si->digest_enc_alg->algorithm);
        ASN1_OCTET_STRING* o = contentOctets(sd);
        s.hasContent = o != nullptr;
        // The copy goes by the stored length, because an OCTET STRING is not NUL-terminated and
        // may contain NUL bytes.
        if (o) s.content.assign(reinterpret_cast<const char*>(o->data), static_cast<size_t>(o->length));
    });
    return s;
}

// OpenSSL's own verification of a message, without chain checks.
bool opensslVerifies(const std::string& msgB64, const std::string& detachedContent) {
    P7 p7 = parseP7(unb64(msgB64));
    if (!p7) return false;
    // A null input makes PKCS7_verify take the content from the message. An empty detachedContent
    // therefore means "attached", and a detached signature over empty text cannot be checked
    // through this helper.
    motru::BioPtr in(nullptr);
    if (!detachedContent.empty())
        in.reset(BIO_new_mem_buf(detachedContent.data(), static_cast<int>(detachedContent.size())));
    motru::BioPtr out(BIO_new(BIO_s_mem()));
    // No certificates are passed in, so OpenSSL takes the signer's certificate from the message
    // itself. The null store is acceptable because PKCS7_NOVERIFY skips the chain. Comparing with
    // 1 turns any other result into false.
    return PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), out.get(), PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
}

// flag is the second argument of PKCS7String. In these tests 1 gives the detached form, while 0
// and 2 both embed the content.
struct SoftCase {
    KeyKind kind;
    int flag;
};

class SoftSign : public ::testing::TestWithParam<SoftCase> {};

// Signs with a software object, then looks at the result from two sides: OpenSSL reads the
// structure, and a second CertificateX that holds neither key nor certificate checks the
// signature.
TEST_P(SoftSign, FormAndVerification) {
    const SoftCase c = GetParam();
    Pkey key = certops::makeKey(c.kind);
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(key.get(), cert.get());
    const std::string text = "signed text";
    const std::string msg = o->PKCS7String(text, c.flag);
    ASSERT_FALSE(msg.empty()) << o->get_LastError();
    EXPECT_EQ(o->get_LastError(), 0);

    const bool sm2 = c.kind == KeyKind::Sm2;
    const Shape s = shapeOf(msg);
    EXPECT_EQ(s.outer, sm2 ? kOidGmSigned : kOidSigned);
    EXPECT_EQ(s.inner, sm2 ? kOidGmData : kOidData);
    // For RSA the signature algorithm is plain rsaEncryption, which does not name a digest. The
    // digest is declared separately, and without a put_DefaultP7Digest call it is SHA-1. For SM2
    // it is SM3.
    EXPECT_EQ(s.signOid, sm2 ? "1.2.156.10197.1.301.1" : "1.2.840.113549.1.1.1");
    EXPECT_EQ(s.digestOid, sm2 ? "1.2.156.10197.1.401" : "1.3.14.3.2.26");

    CertificateX verifier;  // no certificate: only the message is used
    if (c.flag == 1) {
        EXPECT_FALSE(s.hasContent);
        EXPECT_EQ(verifier.PKCS7Verify(text, msg), 0);
        // The codes tell two failures apart: 98 when neither the caller nor the message supplies
        // content, 94 when content is supplied but the signature does not match it.
        EXPECT_EQ(verifier.PKCS7Verify("", msg), 98);
        EXPECT_EQ(verifier.PKCS7Verify("another text", msg), 94);
        EXPECT_EQ(verifier.GetPlainTextFromP7SignedData(msg), "");
        EXPECT_EQ(verifier.get_LastError(), ERR_CERTIFICATEX_INVALIDVARTYPE);
    } else {
        EXPECT_EQ(s.content, text);
        EXPECT_EQ(verifier.PKCS7Verify("another text", msg), 0);  // the embedded content counts
        EXPECT_EQ(verifier.GetPlainTextFromP7SignedData(msg), text);
    }
}

// The suite crosses two key kinds with three flags. The generator ends each name with the flag, as
// in "_flag1", because gtest requires distinct names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, SoftSign,
                         ::testing::Values(SoftCase{KeyKind::Rsa2048, 0}, SoftCase{KeyKind::Rsa2048, 1},
                                           SoftCase{KeyKind::Rsa2048, 2}, SoftCase{KeyKind::Sm2, 0},
                                           SoftCase{KeyKind::Sm2, 1}, SoftCase{KeyKind::Sm2, 2}),
                         [](const ::testing::TestParamInfo<SoftCase>& i) {
                             return std::string(certops::kindName(i.param.kind)) + "_flag" +
                                    std::to_string(i.param.flag);
                         });

TEST(Pkcs7Interop, LibraryMessagesVerifyWithOpenSsl) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(key.get(), cert.get());
    const std::string text = "interop text";
    // The declared digest governs the signature, whatever the PKCS#1 setting.
    for (const char* digest : {"sha1", "sha256", "md5"}) {
        SCOPED_TRACE(digest);
        // The same object signs for each digest, so this call has to replace the setting left by
        // the previous pass.
        o->put_DefaultP7Digest(digest);
        for (int flag : {0, 1}) {
            const std::string msg = o->PKCS7String(text, flag);
            ASSERT_FALSE(msg.empty()) << o->get_LastError();
            // The text goes to OpenSSL only for the detached form. The library check below can
            // receive it both times, since embedded content takes precedence there.
            EXPECT_TRUE(opensslVerifies(msg, flag == 1 ? text : ""));
            EXPECT_EQ(CertificateX().PKCS7Verify(text, msg), 0);
        }
    }
    // The last pass set "md5", so a setting shared between the two digest properties would show up
    // here as "md5".
    EXPECT_EQ(o->get_DefaultP1Digest(), "sha1");
}

TEST(Pkcs7Interop, OpenSslMessagesVerifyWithLibrary) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    const std::string text = "made by openssl";
    // Without PKCS7_NOATTR, OpenSSL signs the encoded authenticated attributes instead of the
    // content. The library checks the signature against the content, hence 94 for a message that
    // OpenSSL itself made.
    struct Row {
        int flags;
        int expected;
    } rows[] = {
        {PKCS7_BINARY | PKCS7_NOATTR, 0},
        {PKCS7_BINARY | PKCS7_NOATTR | PKCS7_DETACHED, 0},
        // Authenticated attributes are not taken into account.
        {PKCS7_BINARY, 94},
    };
    for (const Row& r : rows) {
        // PKCS7_sign reads its input to the end, so each row needs a fresh BIO.
        motru::BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        P7 p7(PKCS7_sign(cert.get(), key.get(), nullptr, in.get(), r.flags));
        ASSERT_TRUE(p7);
        const std::string msg = b64(derOf(p7.get()));
        CertificateX verifier;
        EXPECT_EQ(verifier.PKCS7Verify(text, msg), r.expected) << r.flags;
        // The signer's certificate can be extracted even in the row whose signature check fails.
        EXPECT_EQ(verifier.GetCertFromP7SignedData(msg), b64(certDer(cert.get())));
    }
}

TEST(Pkcs7Sign, Failures) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    Object o = certops::softObject(key.get(), cert.get());
    EXPECT_EQ(o->PKCS7String("", 0), "");
    EXPECT_EQ(o->get_LastError(), ERR_CERTIFICATEX_INVALIDVARTYPE);

    // A certificate without a key and an object with neither give the same code, so a caller
    // cannot tell the two cases apart by it.
    Object certOnly = certops::softObject(nullptr, cert.get());
    EXPECT_EQ(certOnly->PKCS7String("text", 0), "");
    EXPECT_EQ(certOnly->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    CertificateX empty;
    EXPECT_EQ(empty.PKCS7String("text", 0), "");
    EXPECT_EQ(empty.get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);

    // A software RSA key signs only the three standard digests.
    o->put_DefaultP7Digest("sm3");
    EXPECT_EQ(o->PKCS7String("text", 0), "");
    EXPECT_EQ(o->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
}

// The unbuilt form returns nothing and leaves the last error as it was,
// whatever the step before it left there.
TEST(Pkcs7Sign, UnbuiltFormLeavesTheLastErrorAsItWas) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    Cert cert = certops::makeCert(key.get());
    const struct {
        const char* step;
        std::function<void(CertificateX&)> before;
        int error;
    } rows[] = {
        {"signed", [](CertificateX& o) { o.PKCS7String("text", 0); }, ERR_CERTIFICATEX_NOERROR},
        {"empty text", [](CertificateX& o) { o.PKCS7String("", 0); }, ERR_CERTIFICATEX_INVALIDVARTYPE},
        {"unsupported digest",
         [](CertificateX& o) {
             o.put_DefaultP7Digest("sm3");
             o.PKCS7String("text", 0);
         },
         ERR_CERTIFICATEX_UNSUPPORTINTERFACE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.step);
        // A new object per row is needed because one step leaves "sm3" as the digest, which would
        // make later signing steps fail.
        Object o = certops::softObject(key.get(), cert.get());
        r.before(*o);
        // Checks the premise first: unless the step left the expected error, the comparison after
        // the call would prove nothing.
        ASSERT_EQ(o->get_LastError(), r.error);
        EXPECT_EQ(o->PKCS7Base64("dGV4dA==", 0), "");
        EXPECT_EQ(o->get_LastError(), r.error);
        // The step is repeated so that the export starts from the same state as the direct call
        // did.
        r.before(*o);
        const std::string exported = certops::exportText(
            [&](char** p, int* n) { return CertificateX_PKCS7Base64(o.get(), "dGV4dA==", 0, p, n); });
        EXPECT_EQ(exported, "");
        EXPECT_EQ(o->get_LastError(), r.error);
    }
}

// The export's hint counts the embedded content, and the certificate that the
// message carries together with its issuer name in the SignerInfo.
TEST(Pkcs7Sign, ExportFitsLongAttachedText) {
    Pkey key = certops::makeKey(KeyKind::Rsa2048);
    // Each row enlarges one part. The 6000-byte issuer value appears in the certificate and again
    // in the SignerInfo, so it takes 12000 bytes, or 16000 Base64 characters. The 30000-byte text
    // takes 40000 characters when it is embedded.
    certops::CertSpec longIssuer;
    longIssuer.issuer = {{"C", "CN"}, {"1.2.3.4", std::string(6000, 'i')}, {"CN", "CA"}};
    const std::string longText(30000, 'a');
    struct Row {
        Cert cert;
        std::string text;
    } rows[] = {{certops::makeCert(key.get()), longText}, {certops::makeCert(key.get(), longIssuer), "abc"}};
    for (const Row& r : rows) {
        ASSERT_TRUE(r.cert);
        Object o = certops::softObject(key.get(), r.cert.get());
        for (int flag : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(r.text.size()) + " flag " + std::to_string(flag));
            const std::string msg = certops::exportText(
                [&](char** p, int* n) { return CertificateX_PKCS7String(o.get(), r.text.c_str(), flag, p, n); });
            EXPECT_EQ(o->get_LastError(), 0);
            // Verification also shows that the export was not cut short. The text is passed for
            // flag 1, where the message does not carry it.
            EXPECT_EQ(CertificateX().PKCS7Verify(r.text, msg), 0);
        }
    }
}

class DeviceSign : public DeviceSuite {};

TEST_F(DeviceSign, BothKeysAttachedAndDetached) {
    for (KeyType type : {KeyType::Rsa, KeyType::Sm2}) {
        Object o = device(type, true);
        ASSERT_TRUE(o);
        const bool sm2 = type == KeyType::Sm2;
        for (int flag : {0, 1}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(type)) + "/" + std::to_string(flag));
            const std::string text = "device signed";
            const std::string msg = o->PKCS7String(text, flag);
            ASSERT_FALSE(msg.empty()) << o->get_LastError();
            const Shape s = shapeOf(msg);
            EXPECT_EQ(s.outer, sm2 ? kOidGmSigned : kOidSigned);
            EXPECT_EQ(s.inner, sm2 ? kOidGmData : kOidData);
            EXPECT_EQ(s.hasContent, flag != 1);
            EXPECT_EQ(CertificateX().PKCS7Verify(text, msg), 0);
            // PKCS7_verify accepts only the standard signedData type, so messages with the SM2
            // pair of types are left to the library's own check.
            if (!sm2) {
                EXPECT_TRUE(opensslVerifies(msg, flag == 1 ? text : ""));
            }
            // The signature inside is a raw signature of the same object.
            EXPECT_EQ(o->PKCS1Verify(CertificateX().GetP1FromP7SignedData(msg), text), 0);
        }
    }
}

TEST_F(DeviceSign, RsaDeclaredDigestGovernsTheSignature) {
    Object o = device(KeyType::Rsa, true);
    ASSERT_TRUE(o);
    o->put_DefaultP7Digest("sha256");
    const std::string msg = o->PKCS7String("sha256 text", 0);
    ASSERT_FALSE(msg.empty()) << o->get_LastError();
    EXPECT_EQ(shapeOf(msg).digestOid, "2.16.840.1.101.3.4.2.1");
    EXPECT_TRUE(opensslVerifies(msg, ""));
    // The content is embedded, so the empty text passed here does not matter.
    EXPECT_EQ(CertificateX().PKCS7Verify("", msg), 0);
}

}  // namespace
