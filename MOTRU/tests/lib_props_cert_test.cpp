// Certificate properties of RSA and SM2 certificates, extensions with the
// identity-code rule, and the error rules of the getters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "MOTRU.h"
#include "lib_certops_fixture.h"

using namespace certops;

namespace {

// Two upper-case digits per byte. The loop variable must be unsigned: byte 0x8A then gives indexes
// 8 and 10, hence "8A", whereas a signed char could shift to a negative index.
std::string hexOf(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Computes the expected thumbprint with OpenSSL, over the certificate's DER encoding. The digest
// sets n, for example 20 for SHA-1, which becomes 40 hex characters.
std::string certDigestHex(X509* cert, const EVP_MD* md) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, md, buf, &n);
    return hexOf(std::string(reinterpret_cast<char*>(buf), n));
}

// Takes ints so that hex constants and character literals can be mixed in one braced list without
// narrowing errors.
std::vector<unsigned char> der(std::initializer_list<int> b) {
    std::vector<unsigned char> v;
    for (int x : b) v.push_back(static_cast<unsigned char>(x));
    return v;
}

const char* kIdentityOid = "1.2.156.10260.4.1.1";
const char* kUtf8Oid = "1.2.3.4.5";
const char* kLongOid = "1.2.3.4.6";

// Runs a test with the process time zone set to UTC and then restores the old one, so that the
// expected dates do not depend on the machine's settings.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        // The value is copied because the pointer from getenv may no longer hold the old text once
        // setenv has run.
        if (tz) m_oldTz = tz;
        setenv("TZ", "UTC0", 1);
        // Makes the C library take up the changed variable. TearDown needs the same call after
        // restoring it.
        tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to the empty string, which m_oldTz alone could not do.
    bool m_hadTz = false;
    std::string m_oldTz;
};

using RsaProperties = UtcZone;

}  // namespace

TEST_F(RsaProperties, EveryGetterOfAnRsaCertificate) {
    Pkey key = makeKey(KeyKind::Rsa2048);
    CertSpec spec;
    // The values probe the name text: a comma forces quotes, the first CN is UTF-8, and a second
    // CN shows that the friendly name takes the first.
    spec.subject = {{"C", "CN"}, {"O", "Ex, Inc"}, {"CN", "\xe6\xb5\x8b\xe8\xaf\x95"}, {"CN", "second"}};
    spec.issuer = {{"C", "CN"}, {"CN", "Test CA"}};
    spec.serialHex = "8A0102";
    // A two-digit year of 50 in UTCTime means 1950, the earliest that form can express. The end
    // date is in 2050, which needs the four-digit GeneralizedTime form.
    spec.notBefore = "500101000000Z";
    spec.notAfter = "20500101000000Z";
    spec.keyUsage = "digitalSignature,nonRepudiation";
    Cert cert = makeCert(key.get(), spec);
    ASSERT_TRUE(cert);
    Object x = softObject(nullptr, cert.get());

    EXPECT_EQ(x->get_Subject(), "C=CN,O=\"Ex, Inc\",CN=\xe6\xb5\x8b\xe8\xaf\x95,CN=second");
    EXPECT_EQ(x->get_Issuer(), "C=CN,CN=Test CA");
    EXPECT_EQ(x->get_FriendlyName(), "\xe6\xb5\x8b\xe8\xaf\x95");
    // Positive serial with its top bit set: no sign octet in the text.
    EXPECT_EQ(x->get_SerialNumber(), "8A0102");
    // The version field counts from zero, so 2 stands for X.509 v3.
    EXPECT_EQ(x->get_Version(), 2);
    EXPECT_EQ(x->get_SignatureAlgorithm(), "sha256WithRSAEncryption");
    // 1950 began 7305 days before 1970 (20 years with 5 leap days), and 7305 * 86400 = 631152000.
    // Dates before 1970 must come out negative.
    EXPECT_EQ(x->get_NotBeforeTimestamp(), -631152000);
    // 2524608000 does not fit an int: its low 32 bits.
    EXPECT_EQ(x->get_NotAfterTimestamp(), static_cast<int>(2524608000LL - 4294967296LL));
    EXPECT_EQ(x->get_NotBeforeSystemTime(), "1950-01-01 00:00:00");
    EXPECT_EQ(x->get_NotAfterSystemTime(), "2050-01-01 00:00:00");
    EXPECT_EQ(x->get_ThumbPrintSHA1(), certDigestHex(cert.get(), EVP_sha1()));
    EXPECT_EQ(x->get_ThumbPrintMD5(), certDigestHex(cert.get(), EVP_md5()));
    EXPECT_EQ(x->get_ThumbPrintSHA1().size(), 40u);

    unsigned char* d = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, so the test has to
    // release it with OPENSSL_free.
    int n = i2d_X509(cert.get(), &d);
    EXPECT_EQ(x->get_Content(), b64(std::string(reinterpret_cast<char*>(d), static_cast<size_t>(n))));
    OPENSSL_free(d);

    // The returned pointer belongs to the certificate and must not be freed.
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(skid, nullptr);
    std::string skidHex = hexOf(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                                            static_cast<size_t>(ASN1_STRING_length(skid))));
    EXPECT_EQ(x->get_SubjectUniqueIdHexString(), skidHex);
    EXPECT_EQ(x->get_SubjectUniqueIdPrintable(), skidHex);
    // Self-signed: the authority key id names the same key.
    EXPECT_EQ(x->get_IssuerUniqueIdHexString(), skidHex);
    EXPECT_EQ(x->get_IssuerUniqueIdPrintable(), skidHex);

    EXPECT_EQ(x->get_KeyBits(), 2048);
    EXPECT_EQ(x->get_KeyUsage(), 1);
    EXPECT_EQ(x->get_Algorithm(), "RSA");
    EXPECT_EQ(x->get_CryptoInterfaceName(), "SKF");
    EXPECT_TRUE(x->get_IsPrivateKeyAccessible());  // every software object
    EXPECT_EQ(x->get_DeviceName(), "");
    EXPECT_EQ(x->get_ContainerName(), "");
    EXPECT_EQ(x->get_LastError(), 0);
}

TEST(Sm2Properties, AlgorithmNamesAndSizes) {
    Pkey key = makeKey(KeyKind::Sm2);
    Cert cert = makeCert(key.get());
    Object x = softObject(key.get(), cert.get());
    EXPECT_EQ(x->get_Algorithm(), "SM2");
    EXPECT_EQ(x->get_KeyBits(), 256);
    EXPECT_EQ(x->get_SignatureAlgorithm(), "sm2sign-with-sm3");
    EXPECT_EQ(x->get_KeyUsage(), 3);  // no keyUsage extension
}

TEST(SignatureAlgorithm, NamesByOid) {
    Pkey key = makeKey(KeyKind::Sm2);
    Cert cert = makeCert(key.get());
    struct Case {
        const char* oid;
        const char* name;
    } cases[] = {
        {"1.2.156.10197.1.501", "sm2sign-with-sm3"},    {"1.2.156.10197.1.502", "sm2sign-with-sha1"},
        {"1.2.156.10197.1.503", "sm2sign-with-sha256"}, {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
        {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},   {"1.2.3.4.99", "1.2.3.4.99"},  // unknown: its dotted form
    };
    for (const Case& c : cases) {
        // Works on a duplicate so that a row's change does not reach the certificate the next row
        // starts from.
        Cert copy(X509_dup(cert.get()));
        const X509_ALGOR* alg = nullptr;
        X509_get0_signature(nullptr, &alg, copy.get());
        // Replaces the algorithm in the outer signature field, which takes ownership of the new
        // OID object. The signature no longer fits the certificate, but this test reads just the
        // name.
        X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_txt2obj(c.oid, 1), V_ASN1_UNDEF, nullptr);
        Object x = softObject(nullptr, copy.get());
        EXPECT_EQ(x->get_SignatureAlgorithm(), c.name) << c.oid;
    }
}

TEST(KeyAlgorithm, EveryEllipticCurveIsSm2AndOthersFail) {
    struct Case {
        KeyKind kind;
        const char* alg;
        int code;
    } cases[] = {{KeyKind::P256, "SM2", 0},
                 {KeyKind::Rsa1024, "RSA", 0},
                 {KeyKind::Ed25519, "", ERR_CERTIFICATEX_UNSUPPORTALGID}};
    for (const Case& c : cases) {
        Pkey key = makeKey(c.kind);
        Cert cert = makeCert(key.get());
        ASSERT_TRUE(cert);
        Object x = softObject(nullptr, cert.get());
        // Plants an error beforehand, so that a code of 0 afterwards shows it was cleared and not
        // merely never set.
        x->fail(ERR_CERTIFICATEX_OUTOFRANGE);
        EXPECT_EQ(x->get_Algorithm(), c.alg);
        EXPECT_EQ(x->get_LastError(), c.code);  // get_Algorithm clears first
    }
}

TEST(KeyUsage, BitsFromTheExtension) {
    Pkey key = makeKey(KeyKind::Sm2);
    // The result combines 1 for signing and 2 for encryption. keyEncipherment alone adds nothing,
    // but together with dataEncipherment it gives 2. Without the extension both are granted, hence
    // 3.
    struct Case {
        const char* usage;
        int expected;
    } cases[] = {
        {"", 3},
        {"digitalSignature", 1},
        {"keyEncipherment", 0},
        {"digitalSignature,keyEncipherment", 1},
        {"keyEncipherment,dataEncipherment", 2},
        {"digitalSignature,keyEncipherment,dataEncipherment", 3},
    };
    for (const Case& c : cases) {
        CertSpec spec;
        spec.keyUsage = c.usage;
        Cert cert = makeCert(key.get(), spec);
        Object x = softObject(nullptr, cert.get());
        EXPECT_EQ(x->get_KeyUsage(), c.expected) << c.usage;
    }
}

TEST(Extensions, TextHexAndIdentityCodeForms) {
    Pkey key = makeKey(KeyKind::Sm2);
    CertSpec spec;
    // Both key identifiers are left out so that the checks further down meet a certificate that
    // lacks them, including the lookup of 2.5.29.14.
    spec.subjectKeyId = false;
    spec.authorityKeyId = false;
    // The header is a UTF8String tag, then 0x82 for two length octets, then 0x0104 = 260. The
    // expected text starts after these 4 bytes.
    std::vector<unsigned char> longValue = der({0x0C, 0x82, 0x01, 0x04});
    for (int i = 0; i < 260; ++i) longValue.push_back(static_cast<unsigned char>('a' + i % 26));
    spec.rawExtensions = {
        {kUtf8Oid, der({0x0C, 0x03, 'a', 'b', 'c'})},
        // SET { [0] { PrintableString "ID123" } }
        {kIdentityOid, der({0x31, 0x09, 0xA0, 0x07, 0x13, 0x05, 'I', 'D', '1', '2', '3'})},
        {"1.2.3.4.7", der({0x31, 0x05, 0x02, 0x01, 0x05, 0x02, 0x00})},  // a SET without [0]
        {"1.2.3.4.8", der({0x04, 0x05, 'a', 'b', 0x00, 'c', 'd'})},      // text ends at NUL
        {"1.2.3.4.9", der({0x04, 0x09, 'a', 'b'})},                      // length past the end
        {kLongOid, longValue},
    };
    Cert cert = makeCert(key.get(), spec);
    ASSERT_TRUE(cert);
    Object x = softObject(nullptr, cert.get());

    // Flag 1 gives the whole encoded value in hex, header included, and flag 0 the text inside. An
    // unknown flag such as 7 gives an empty text without an error, unlike an extension that is not
    // there.
    struct Case {
        const char* oid;
        int flag;
        std::string text;
        int code;
    } cases[] = {
        {kUtf8Oid, 1, "0C03616263", 0},
        {kUtf8Oid, 0, "abc", 0},
        {kUtf8Oid, 7, "", 0},
        {kIdentityOid, 0, "ID123", 0},
        {"1.2.3.4.7", 0, "", 0},
        {"1.2.3.4.8", 0, "ab", 0},
        {"1.2.3.4.9", 0, "ab", 0},
        {kLongOid, 0, std::string(longValue.begin() + 4, longValue.end()), 0},
        {"2.5.29.14", 0, "", ERR_CERTIFICATEX_OUTOFRANGE},
        {"", 0, "", ERR_CERTIFICATEX_OUTOFRANGE},
    };
    for (const Case& c : cases) {
        // Clears the code of the previous case, so that a 0 afterwards belongs to this call.
        x->clearErr();
        EXPECT_EQ(x->GetExtensionString(c.oid, c.flag), c.text) << c.oid << " " << c.flag;
        EXPECT_EQ(x->get_LastError(), c.code) << c.oid;
    }

    // Missing key identifiers.
    EXPECT_EQ(x->get_IssuerUniqueIdHexString(), "");
    EXPECT_EQ(x->get_LastError(), ERR_CERTIFICATEX_GETISSUERUNIQUEID);
    EXPECT_EQ(x->get_SubjectUniqueIdPrintable(), "");
    EXPECT_EQ(x->get_LastError(), ERR_CERTIFICATEX_GETSUBJECTUNIQUEID);

    // Getters that do not clear keep the last error; those that clear reset it.
    EXPECT_EQ(x->GetExtensionString("1.9.9", 0), "");
    EXPECT_EQ(x->get_LastError(), ERR_CERTIFICATEX_OUTOFRANGE);
    EXPECT_FALSE(x->get_Subject().empty());
    EXPECT_EQ(x->get_LastError(), ERR_CERTIFICATEX_OUTOFRANGE);
    EXPECT_FALSE(x->get_SerialNumber().empty());
    EXPECT_EQ(x->get_LastError(), 0);

    // Through the export: the size query answers the fixed hint when the text
    // fits it, else the room the text needs, and the text comes out whole.
    int hint = 0;
    EXPECT_EQ(exportText([&](char** p, int* n) { return CertificateX_GetExtensionString(x.get(), kUtf8Oid, 0, p, n); },
                         &hint),
              "abc");
    EXPECT_EQ(hint, 256);
    const std::string longText(longValue.begin() + 4, longValue.end());
    EXPECT_EQ(exportText([&](char** p, int* n) { return CertificateX_GetExtensionString(x.get(), kLongOid, 0, p, n); },
                         &hint),
              longText);
    // 260 characters and the terminating NUL need 261, which is more than the fixed hint of 256.
    EXPECT_EQ(hint, static_cast<int>(longText.size()) + 1);
}

TEST(NoCertificate, GettersRecord70AndLocationNamesAnswer) {
    CertificateX x;
    using Getter = std::string (CertificateX::*)();
    // Pointers to members let one loop apply the same check to getters that share a signature.
    // Getters that return numbers are checked separately below.
    const Getter texts[] = {&CertificateX::get_Subject,
                            &CertificateX::get_Issuer,
                            &CertificateX::get_ThumbPrintSHA1,
                            &CertificateX::get_ThumbPrintMD5,
                            &CertificateX::get_FriendlyName,
                            &CertificateX::get_Content,
                            &CertificateX::get_SerialNumber,
                            &CertificateX::get_SignatureAlgorithm,
                            &CertificateX::get_NotBeforeSystemTime,
                            &CertificateX::get_NotAfterSystemTime,
                            &CertificateX::get_IssuerUniqueIdHexString,
                            &CertificateX::get_SubjectUniqueIdHexString,
                            &CertificateX::get_Algorithm};
    for (Getter g : texts) {
        x.clearErr();
        EXPECT_EQ((x.*g)(), "");
        EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_NOTANYCERTS);
    }
    x.clearErr();
    EXPECT_EQ(x.GetExtensionString("2.5.29.14", 1), "");
    EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_NOTANYCERTS);
    // This getter hands back the error code as its result, whereas get_KeyBits returns 0 and
    // records the code.
    EXPECT_EQ(x.get_KeyUsage(), ERR_CERTIFICATEX_NOTANYCERTS);
    x.clearErr();
    EXPECT_EQ(x.get_KeyBits(), 0);
    EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_NOTANYCERTS);

    // These names do not depend on a certificate: on an empty object they answer without recording
    // an error.
    x.clearErr();
    EXPECT_EQ(x.get_DeviceName(), "");
    EXPECT_EQ(x.get_ApplicationName(), "");
    EXPECT_EQ(x.get_ProviderName(), "");
    EXPECT_EQ(x.get_CryptoInterfaceName(), "SKF");
    EXPECT_EQ(x.get_LastError(), 0);
    EXPECT_FALSE(x.get_IsPrivateKeyAccessible());
    // The key serial needs a device location.
    EXPECT_EQ(x.get_KeySeriNo(), "");
    EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
}

TEST(Content, HintGrowsWithTheCertificate) {
    Pkey key = makeKey(KeyKind::Sm2);
    CertSpec spec;
    // An OCTET STRING header with length 0x0BB8 = 3000. The resize below keeps these 4 bytes and
    // fills the rest with 'z'.
    std::vector<unsigned char> big = der({0x04, 0x82, 0x0B, 0xB8});
    big.resize(4 + 3000, 'z');
    spec.rawExtensions = {{kLongOid, big}};
    Cert cert = makeCert(key.get(), spec);
    Object x = softObject(nullptr, cert.get());
    int hint = 0;
    std::string content = exportText([&](char** p, int* n) { return CertificateX_get_Content(x.get(), p, n); }, &hint);
    // The extension value alone takes 3004 bytes, or 4008 Base64 characters, so the whole
    // certificate must exceed 4000.
    EXPECT_GT(content.size(), 4000u);
    EXPECT_EQ(content, x->get_Content());
    // The hint may be larger than needed, but it must have room for the text and its NUL.
    EXPECT_GE(hint, static_cast<int>(content.size()) + 1);

    Cert small = makeCert(key.get());
    Object y = softObject(nullptr, small.get());
    exportText([&](char** p, int* n) { return CertificateX_get_Content(y.get(), p, n); }, &hint);
    // A small certificate gets the fixed hint, which acts as a lower limit.
    EXPECT_EQ(hint, 2560);
}

// Having a private key is not enough: a software object has no device to ask for a serial number,
// so the call is refused as it is on an empty object.
TEST(SoftObject, KeySerialIsRefused) {
    Pkey key = makeKey(KeyKind::Sm2);
    Cert cert = makeCert(key.get());
    Object x = softObject(key.get(), cert.get());
    EXPECT_EQ(x->get_KeySeriNo(), "");
    EXPECT_EQ(x->get_LastError(), ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
    int hint = 0;
    EXPECT_EQ(exportText([&](char** p, int* n) { return CertificateX_get_KeySeriNo(x.get(), nullptr, p, n); }, &hint),
              "");
    // The size query still answers the fixed hint, although the call itself yields no text.
    EXPECT_EQ(hint, 256);
}
