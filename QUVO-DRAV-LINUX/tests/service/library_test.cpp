// The service over both listeners against the real library and a virtual
// key in a temporary tree: every function's main path, family by family, with
// the demo key's own values, and signatures and signedData checked by OpenSSL
// outside the library.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "MOTRUCodes.h"
#include "OpensslPtr.h"
#include "RealLibrary.h"
#include "WaitUntil.h"

using servicetest::kDemoPin;
using servicetest::RealLibrary;

namespace {

using motru::BioChainPtr;
using motru::MdCtxPtr;
using motru::Pkcs7Ptr;
using motru::PKeyCtxPtr;
using motru::X509Ptr;

// RetVal texts are ASCII Base64. An empty one, which is how failures answer, decodes to no bytes,
// so the parse or verification that follows is what reports it.
QByteArray b64(const QString& s) { return QByteArray::fromBase64(s.toLatin1()); }

// Null when the bytes are no certificate, hence the ASSERT_TRUE in most callers.
X509Ptr parseCert(const QByteArray& der) {
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a local one and not
    // the array's own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, der.size()));
}

// PKCS#1 v1.5 (RSA) or SM2 with the default ID (SM2 key) over data.
bool verifySignature(X509* cert, const EVP_MD* md, const QByteArray& data, const QByteArray& sig) {
    // Borrowed from the certificate, which goes on owning it: it must not be freed here, and cert
    // has to outlive its use.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // OpenSSL may report an SM2 key under either name. The test certificates with such keys are
    // all SM2, so plain EC is taken for SM2 as well.
    const bool sm2 = EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC");
    PKeyCtxPtr owned;
    if (sm2) {
        // SM2 hashes the signer's ID together with the message, so the ID has to be on the key
        // context before EVP_DigestVerifyInit runs. The digest context does not take ownership of
        // a context set this way, so `owned` frees it.
        owned.reset(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_CTX_set1_id(owned.get(), "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(ctx.get(), owned.get());
        // The caller's digest is overridden for these keys, which is why the SM2 tests pass
        // nullptr for md.
        md = EVP_sm3();
    }
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
    // Only 1 means a match. A wrong signature gives 0 and a malformed one may give a negative
    // value, so the result must not be tested as a plain truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.constData()), data.size()) == 1;
}

// The signedData verifies with the certificate it carries; detached content given separately.
bool verifySignedData(const QByteArray& der, const QByteArray* detached, QByteArray* content) {
    // `content` is written only on success. For a detached message it receives the bytes that were
    // passed in, for an embedded one those the message carries.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, der.size()));
    if (!p7) return false;
    // With a null BIO, PKCS7_verify takes the content from within the message. BIO_new_mem_buf
    // does not copy, so the detached bytes must stay alive until the verification is over.
    BioChainPtr in(detached ? BIO_new_mem_buf(detached->constData(), detached->size()) : nullptr);
    BioChainPtr out(BIO_new(BIO_s_mem()));
    // PKCS7_NOVERIFY leaves out the check of the certificate's chain, since no trust store is
    // given here. The digest and the signature are still verified.
    if (PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), out.get(), PKCS7_NOVERIFY) != 1) return false;
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied before `out` frees it.
    const long n = BIO_get_mem_data(out.get(), &data);
    *content = QByteArray(data, static_cast<int>(n));
    return true;
}

// Encrypts outside the library, so that a test can choose plaintext bytes which no JSON text could
// carry. The padding is random: the same plaintext gives another ciphertext each time. An empty
// result means the setup failed.
QByteArray rsaEncrypt(X509* cert, const QByteArray& plain) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr));
    size_t len = 0;
    // Called without an output buffer, EVP_PKEY_encrypt only reports the largest size it may need.
    // The second call writes the ciphertext and sets len to the true size, to which the array is
    // then cut.
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                         plain.size()) != 1)
        return QByteArray();
    QByteArray out(static_cast<int>(len), '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    out.resize(static_cast<int>(len));
    return out;
}

// The tests compare the library's subject and issuer texts with this one character for character,
// so the print flags decide the order, separators and escapes that are expected.
QString printedName(X509_NAME* name) {
    BioChainPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, 0x1031B);
    char* data = nullptr;
    // A memory BIO's data has no closing NUL, so the length has to go along with the pointer.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, static_cast<int>(n));
}

// A null pointer, from a certificate without that extension, gives an empty string. Callers must
// rule that out before they compare with it.
QString upperHex(const ASN1_OCTET_STRING* s) {
    return s ? QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))
                   .toHex()
                   .toUpper()
             : QString();
}

qint64 epoch(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // ASN1_TIME_to_tm fills in UTC, so timegm is needed: mktime would shift the result by the
    // local zone's offset.
    return static_cast<qint64>(timegm(&tm));
}

// The whole value has to match: braces, lower-case digits and groups of 8-4-4-4-12. An empty
// RetVal from a failed call therefore does not pass as a GUID.
const QRegularExpression kGuid("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
// At least one digit is needed, so an empty value fails.
const QRegularExpression kUpperHex("^[0-9A-F]+$");

// BN_bn2hex writes whole bytes in upper case, so a serial number of 7 gives "07". Both the number
// and the string it makes belong to this function, each with its own call to free it.
QString serialHex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    const QString s = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

QString commonName(X509* cert) {
    // Zeroed beforehand, so a subject without a common name gives an empty string. A name longer
    // than 255 bytes would be cut.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

// The instant as local time, "%Y-%m-%d %H:%M:%S".
QString localText(qint64 seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    // The result depends on the time zone of the process: 0 gives "1970-01-01 08:00:00" at UTC+8.
    // The library runs in this same process, so both sides of the comparison use one zone.
    localtime_r(&t, &tm);
    char buf[64] = {};
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return QString::fromLatin1(buf);
}

// The DER value of the certificate's extension.
QByteArray extensionValue(X509* cert, int nid) {
    const X509_EXTENSION* ext = X509_get_ext(cert, X509_get_ext_by_NID(cert, nid, -1));
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

using Check = std::function<void(const QJsonValue&)>;
// The expected value is captured by copy, because the check runs long after the temporary it was
// made from has gone. The comparison includes the JSON type: the number 0 does not equal the
// string "0".
Check is(const QJsonValue& expected) {
    return [expected](const QJsonValue& v) { EXPECT_EQ(v, expected); };
}
// The reply must be a number as well. Otherwise an empty string, which toInt() turns into 0, could
// pass for an error code.
Check isNot(int code) {
    return [code](const QJsonValue& v) { EXPECT_TRUE(v.isDouble() && v.toInt() != code) << v.toInt(); };
}
QJsonObject p1(const QJsonValue& v) { return {{"parameterValue1", v}}; }
QJsonObject p12(const QJsonValue& a, const QJsonValue& b) { return {{"parameterValue1", a}, {"parameterValue2", b}}; }

struct Case {
    int id;
    QJsonObject arguments;
    Check check;
};

}  // namespace

TEST_F(RealLibrary, CollectionFunctionsAnswerOnTheirMainPaths) {
    const QString c = loadedCollection("rsa", true);
    // Index 0 is the collection's one certificate. Its DER is the reference for every other way of
    // finding or making the same certificate below.
    const QString x = onColl(103, c, p1(0)).toString();
    const QByteArray der = b64(onCert(239, x).toString());
    X509Ptr cert = parseCert(der);
    ASSERT_TRUE(cert);
    // A file name outside ASCII, so that function 107 also has to carry such a path through to the
    // file system.
    const QString certTmp = QString::fromStdString(tree->path("证书.cer"));
    tree->writeFile("证书.cer", der.toStdString());
    // A certificate GUID of the same certificate as x.
    const Check sameCertificate = [&](const QJsonValue& v) {
        // An ASSERT in a lambda leaves only the lambda, so the remaining rows still run.
        ASSERT_TRUE(kGuid.match(v.toString()).hasMatch()) << v.toString().toStdString();
        EXPECT_EQ(onCert(239, v.toString()), QJsonValue(QString::fromLatin1(der.toBase64())));
    };
    // The order of rows matters, since they share one collection and 114 and 116 read the error
    // left by the row before. The malformed list of 151 leaves 10, and 114 still finds 10 and 116
    // its text, so reading does not clear it. Index 1 of function 103 then leaves 2. The count
    // comes last and is still 1, although the rows before it handed out four more GUIDs for the
    // certificate.
    const Case cases[] = {
        {141, p1(1), is(0)},
        {121, p1(""), is(0)},
        {123, p1(""), is(0)},
        {149, p1("SIGN"), is(0)},
        {151, p1("{}"), is(0)},
        {151, p1("not json"), is(10)},
        {114, {}, is(10)},
        {116, {}, is(QString::fromUtf8("证书集:无效的可变类型"))},
        {103, p1(1), is("")},  // beyond the one certificate
        {114, {}, is(2)},
        {116, {}, is(QString::fromUtf8("证书集:超过范围"))},
        {104, p1(QString(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex().toUpper())), sameCertificate},
        {139, p1(serialHex(cert.get())), sameCertificate},
        {105, p1(QString::fromLatin1(der.toBase64())), sameCertificate},
        {107, p1(certTmp), sameCertificate},
        {132, {}, is(demo.serial())},
        {112, {}, is(1)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.id);
        tc.check(onColl(tc.id, c, tc.arguments));
    }
}

TEST_F(RealLibrary, PropertiesAreTheDemoKeysOwnValues) {
    const QString x = certificateOf("rsa", true);
    const QByteArray der = b64(onCert(239, x).toString());
    X509Ptr cert = parseCert(der);
    ASSERT_TRUE(cert);
    const QByteArray keyUsage = extensionValue(cert.get(), NID_key_usage);
    ASSERT_GE(keyUsage.size(), 2);
    // Skips the DER tag and length and takes the content. In 03 02 06 C0 the length 2 selects 06
    // C0. This expects the short form of the length, below 128.
    QByteArray keyUsageText = keyUsage.mid(2, static_cast<unsigned char>(keyUsage[1]));
    // The value is expected as C text, which ends at the first NUL: content that starts with 00
    // gives an empty string.
    if (keyUsageText.contains('\0')) keyUsageText.truncate(keyUsageText.indexOf('\0'));
    const QString akid = upperHex(X509_get0_authority_key_id(cert.get()));
    const QString skid = upperHex(X509_get0_subject_key_id(cert.get()));
    // An empty expected value would also match the empty reply of a failed call, so both
    // identifiers must be present before they are compared.
    ASSERT_FALSE(akid.isEmpty());
    ASSERT_FALSE(skid.isEmpty());
    const qint64 notBefore = epoch(X509_get0_notBefore(cert.get())), notAfter = epoch(X509_get0_notAfter(cert.get()));
    // The rows end with the object's error code and text, which must still be 0 and empty after
    // all the properties have been read.
    const Case cases[] = {
        {231, {}, is(printedName(X509_get_subject_name(cert.get())))},
        {243, {}, is(printedName(X509_get_issuer_name(cert.get())))},
        {233, {}, is(QString(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex().toUpper()))},
        {235, {}, is(QString(QCryptographicHash::hash(der, QCryptographicHash::Md5).toHex().toUpper()))},
        {237, {}, is(commonName(cert.get()))},
        {241, {}, is(serialHex(cert.get()))},
        {245, {}, is(static_cast<int>(X509_get_version(cert.get())))},
        {247, {}, is(OBJ_nid2ln(X509_get_signature_nid(cert.get())))},
        {249, {}, is(static_cast<int>(notBefore))},
        {251, {}, is(static_cast<int>(notAfter))},
        {253, {}, is(localText(notBefore))},
        {255, {}, is(localText(notAfter))},
        {257, {}, is(akid)},
        {259, {}, is(skid)},
        {261, {}, is(skid)},
        {263, {}, is(akid)},
        {265, {}, is(demo.device())},
        {267, {}, is(demo.application())},
        {269, {}, is(demo.container("RSA"))},
        {271, {}, is(demo.provider())},
        {273, {}, is(true)},
        {275, {}, is(2048)},
        {277, {}, is("SKF")},
        {281, {}, is(1)},
        {283, {}, is("RSA")},
        {298, {}, is(demo.serial())},
        {300,
         {},
         [](const QJsonValue& v) {
             // Only the form is checked, as the test has no value of its own to compare with.
             EXPECT_TRUE(kUpperHex.match(v.toString()).hasMatch()) << v.toString().toStdString();
         }},
        {222, p12("2.5.29.15", 0), is(QString::fromUtf8(keyUsageText))},
        {222, p12("2.5.29.15", 1), is(QString(keyUsage.toHex().toUpper()))},
        {227, {}, is(0)},
        {229, {}, is("")},
    };
    bool overTls = false;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.id);
        // The first row goes over TLS, the second over the plain port and so on. A row inserted in
        // the middle changes the port of those after it.
        overTls = !overTls;  // the two listeners take turns
        tc.check(onCert(tc.id, x, tc.arguments, overTls));
    }
}

TEST_F(RealLibrary, SigningAndSignedDataWithThePageSetPin) {
    const QString x = certificateOf("rsa", true);
    const QByteArray der = b64(onCert(239, x).toString());
    X509Ptr cert = parseCert(der);
    ASSERT_TRUE(cert);
    const QString text = QString::fromUtf8("签名的文字 text");
    // The explicit length carries the data past its embedded NUL, where a path that treated it as
    // text would stop. The 13 bytes include the literal's closing NUL.
    const QByteArray raw("raw \x00\x01 bytes", 13);
    const QString rawBase64 = QString::fromLatin1(raw.toBase64());
    // Filled by the checks of earlier rows and read by the arguments of later ones.
    QString signature, detached, embedded;
    const Check verifiesText = [&](const QJsonValue& v) {
        signature = v.toString();
        EXPECT_TRUE(verifySignature(cert.get(), EVP_sha256(), text.toUtf8(), b64(signature)));
    };
    const Check verifiesRaw = [&](const QJsonValue& v) {
        EXPECT_TRUE(verifySignature(cert.get(), EVP_sha256(), raw, b64(v.toString())));
    };
    // The table is built before any row runs, when signature, detached and embedded are still
    // empty. Wrapping the arguments in a function delays reading them until their row's turn.
    const auto later = [](std::function<QJsonObject()> arguments, Check check) {
        return std::make_pair(arguments, check);
    };
    using Late = std::pair<std::function<QJsonObject()>, Check>;
    // Keep the order: 280 sets the PIN and 288 and 290 the digest before anything is signed, 201
    // yields the signature for 206 and 297, and the two calls of 209 yield the messages for 291 to
    // 297. The last row can expect 297 to equal the signature of 201 because PKCS#1 v1.5 is
    // deterministic: the same key, digest and text give the same bytes.
    const std::pair<int, Late> cases[] = {
        {280, later([] { return p1(kDemoPin); }, is(0))},
        {288, later([] { return p1("sha256"); }, is(0))},
        {290, later([] { return p1("sha256"); }, is(0))},
        {201, later([&] { return p1(text); }, verifiesText)},
        {202, later([&] { return p1(rawBase64); }, verifiesRaw)},
        {204, later([&] { return p1(rawBase64); }, verifiesRaw)},
        {205, later([] { return p12("a", "b"); }, is(""))},
        {206, later([&] { return p12(signature, text); }, is(0))},
        {206, later([&] { return p12(text, signature); }, isNot(0))},
        {208, later([] { return p12("a", "b"); }, is(99))},
        {209, later([&] { return p12(text, "1"); },
                    [&](const QJsonValue& v) {
                        detached = v.toString();
                        // The string "1" leaves the text out of the message, so the verification
                        // has to be given it separately.
                        const QByteArray content = text.toUtf8();
                        QByteArray out;
                        EXPECT_TRUE(verifySignedData(b64(detached), &content, &out));
                    })},
        {209, later([&] { return p12(text, 1); },  // a number: embedded
                    [&](const QJsonValue& v) {
                        embedded = v.toString();
                        // No content is passed in, so what comes out can only be the text the
                        // message carries.
                        QByteArray out;
                        EXPECT_TRUE(verifySignedData(b64(embedded), nullptr, &out));
                        EXPECT_EQ(out, text.toUtf8());
                    })},
        {291, later([&] { return p12(text, detached); }, is(0))},
        {291, later([&] { return p12(detached, text); }, isNot(0))},
        {293, later([&] { return p1(embedded); }, is(QString::fromLatin1(der.toBase64())))},
        {294, later([&] { return p1(embedded); }, is(text))},
        {295, later([&] { return p1(embedded); }, is(printedName(X509_get_issuer_name(cert.get()))))},
        {296, later([&] { return p1(embedded); }, is(serialHex(cert.get())))},
        {297, later([&] { return p1(embedded); }, [&](const QJsonValue& v) { EXPECT_EQ(v.toString(), signature); })},
    };
    for (const auto& [id, tc] : cases) {
        SCOPED_TRACE(id);
        // Even function numbers go over TLS and odd ones over the plain port. The PIN, digest and
        // certificate object set up through one port thus have to hold for the other.
        tc.second(onCert(id, x, tc.first(), id % 2 == 0));
    }
    EXPECT_EQ(prompts, 0);  // every private-key use had its PIN from function 280
}

TEST_F(RealLibrary, EncryptionAndEnvelopesRoundTrip) {
    const QString e = certificateOf("rsa", false);
    X509Ptr encCert = parseCert(b64(onCert(239, e).toString()));
    ASSERT_TRUE(encCert);
    const QString text = QString::fromUtf8("明文 plain");
    // Decrypting uses the private key, so the PIN is set first. The count of prompts at the end
    // shows that none was asked for.
    EXPECT_EQ(onCert(280, e, p1(kDemoPin)), QJsonValue(0));
    EXPECT_EQ(onCert(286, e, p1("aes256")), QJsonValue(0));
    const QJsonValue cipher = onCert(212, e, p1(text));
    EXPECT_EQ(onCert(213, e, p1(cipher)), QJsonValue(text));
    const QJsonValue envelope = onCert(214, e, p1(text), true);
    EXPECT_EQ(onCert(217, e, p1(envelope), true), QJsonValue(text));
    // A plaintext ends at its first NUL; bytes that are not UTF-8 become U+FFFD.
    const auto encrypted = [&](const QByteArray& plain) {
        // The bytes are encrypted by OpenSSL and only decrypted by the library, so these cases
        // test its output conversion alone.
        return p1(QString::fromLatin1(rsaEncrypt(encCert.get(), plain).toBase64()));
    };
    EXPECT_EQ(onCert(213, e, encrypted(QByteArray("ab\0cd", 5))), QJsonValue("ab"));
    EXPECT_EQ(onCert(213, e, encrypted("ok\xff\xfe")), QJsonValue(QString::fromUtf8("ok\xef\xbf\xbd\xef\xbf\xbd")));
    EXPECT_EQ(prompts, 0);
}

TEST_F(RealLibrary, ProviderListsBeyond256EntriesAreRefusedAsMalformed) {
    // Builds {"include":[{...},{...}]} with that many equal entries; the comma goes before each
    // entry but the first.
    const auto list = [](const char* key, int entries) {
        QString text = QString("{\"%1\":[").arg(key);
        for (int i = 0; i < entries; ++i) text += QString(i ? "," : "") + "{\"CSPNAME\":\"virtual key csp\"}";
        return text + "]}";
    };
    // The collection is not loaded with function 102, as provider lists are answered without that.
    const QString c = call(100, nullptr, QString()).toString();
    for (const char* key : {"include", "declude"}) {
        SCOPED_TRACE(key);
        // The limit is inclusive: 256 entries pass, and 257 get 10, the code that text which is no
        // JSON gets as well.
        EXPECT_EQ(onColl(151, c, p1(list(key, 256))), QJsonValue(0));
        EXPECT_EQ(onColl(151, c, p1(list(key, 257))), QJsonValue(10));
        EXPECT_EQ(onColl(114, c), QJsonValue(10));
        EXPECT_EQ(onColl(116, c), QJsonValue(QString::fromUtf8("证书集:无效的可变类型")));
    }
    // The library's reader takes comments; such a list passes while it is short.
    EXPECT_EQ(onColl(151, c, p1("{\"include\":[] /* none */}")), QJsonValue(0));
    // A trailing comment does not exempt a long list: with 2000 entries it is refused like any
    // other.
    EXPECT_EQ(onColl(151, c, p1(list("include", 2000) + " /* long */")), QJsonValue(10));
}

TEST_F(RealLibrary, PinPromptAnswersOnceForEachCertificateObject) {
    const QString c = loadedCollection("sm2", true);
    const QString s = onColl(103, c, {{"parameterValue1", 0}}).toString();
    X509Ptr cert = parseCert(b64(onCert(239, s).toString()));
    ASSERT_TRUE(cert);
    const QString text = QString::fromUtf8("中文");
    // Two signatures but one prompt: the PIN entered for the first stays with the certificate
    // object.
    for (int i = 0; i < 2; ++i) {
        const QString sig = onCert(201, s, {{"parameterValue1", text}}).toString();
        EXPECT_TRUE(verifySignature(cert.get(), nullptr, text.toUtf8(), b64(sig)));
    }
    EXPECT_EQ(prompts, 1);

    // Another object of the same certificate asks again; so does one whose PIN was emptied.
    const QString again = onColl(103, c, {{"parameterValue1", 0}}).toString();
    // The signature only has to exist here. What counts is the second prompt, which shows that the
    // PIN belongs to the object and not to the certificate or the key.
    EXPECT_FALSE(onCert(201, again, {{"parameterValue1", "x"}}).toString().isEmpty());
    EXPECT_EQ(prompts, 2);
    // The call succeeds and replaces the PIN kept since the first prompt, so the next signature
    // has to ask again.
    EXPECT_EQ(onCert(280, s, {{"parameterValue1", 0}}), QJsonValue(0));  // a number: the empty PIN
    EXPECT_FALSE(onCert(201, s, {{"parameterValue1", "x"}}).toString().isEmpty());
    EXPECT_EQ(prompts, 3);
}

TEST_F(RealLibrary, FailuresAnswerWhatTheLibraryGivesWithItsErrorText) {
    // Replaces the fixture's prompt with one that enters a wrong PIN. It has to be installed
    // before the first signature.
    setPinPrompt([](char* pin, void*) { std::strcpy(pin, "00000000"); });
    const QString x = certificateOf("rsa", true);
    EXPECT_EQ(onCert(201, x, {{"parameterValue1", "t"}}), QJsonValue(""));
    // Functions 227 and 229 give the object's last error, so they must directly follow the call
    // that failed.
    EXPECT_EQ(onCert(227, x), QJsonValue(ERR_CERTIFICATEX_VERIFYPIN));
    EXPECT_EQ(onCert(229, x), QJsonValue(QString::fromUtf8("证书:校验PIN失败")));

    // A certificate made from its content has no key to sign with.
    const QString c = loadedCollection("rsa", true);
    const QString keyless = onColl(105, c, {{"parameterValue1", onCert(239, x)}}).toString();
    // Makes sure there is an object at all. Without this, the empty signature below could come
    // from an invalid GUID.
    ASSERT_TRUE(kGuid.match(keyless).hasMatch());
    EXPECT_EQ(onCert(201, keyless, {{"parameterValue1", "t"}}), QJsonValue(""));
    EXPECT_EQ(onCert(227, keyless), QJsonValue(88));
    EXPECT_EQ(onCert(229, keyless), QJsonValue(QString::fromUtf8("证书:不支持的实现方式")));
}

TEST_F(RealLibrary, ClientsOnBothPortsAtOnceAreAllAnswered) {
    const QString x = certificateOf("rsa", true);
    // The PIN must be set beforehand. While this thread sits in join() it serves no events, so a
    // prompt would have no GUI thread to run on.
    ASSERT_EQ(onCert(280, x, {{"parameterValue1", kDemoPin}}), QJsonValue(0));
    const QString subject = onCert(231, x).toString();
    X509Ptr cert = parseCert(b64(onCert(239, x).toString()));
    // Both threads add to it, 1 for each right answer, so 20 from each make the 40 expected.
    std::atomic<int> good{0};
    std::thread plain([&] {
        for (int i = 0; i < 20; ++i)
            good += listeners->post({{"QUVOFunctionID", 231}, {"icx_guid", x}})["RetVal"].toString() == subject;
    });
    std::thread tls([&] {
        for (int i = 0; i < 20; ++i) {
            const QString text = QString("text %1").arg(i);
            const QString sig =
                listeners->post({{"QUVOFunctionID", 201}, {"icx_guid", x}, {"parameterValue1", text}}, true)["RetVal"]
                    .toString();
            // No digest was chosen for this object, so the signature is checked with SHA-1, unlike
            // in the test that sets sha256 first.
            good += verifySignature(cert.get(), EVP_sha1(), text.toUtf8(), b64(sig));
        }
    });
    plain.join();
    tls.join();
    EXPECT_EQ(good, 40);
}

TEST_F(RealLibrary, APlainRequestWaitsOutATlsSigningWhosePromptIsOpen) {
    // The prompt below ends its wait once it sees the plain request waiting, which can be told
    // only where the system shows what a thread waits for.
    if (!servicetest::threadWaitsAreVisible()) GTEST_SKIP() << "no /proc view of what a thread waits for";
    const QString x = certificateOf("sm2", true);
    const QString subject = onCert(231, x).toString();
    std::thread plain;
    QString plainSubject;
    std::atomic<bool> promptOpen{false}, answered{false}, answeredWhilePromptOpen{false};
    listeners->forget(false);
    setPinPrompt([&](char* pin, void*) {
        // The prompt is open on the GUI thread; a request arrives on the other port.
        promptOpen = true;
        // Started from within the prompt, so the request is sure to arrive while the signing is
        // under way. It has its own thread because this one must stay in the prompt.
        plain = std::thread([&] {
            plainSubject = listeners->post({{"QUVOFunctionID", 231}, {"icx_guid", x}})["RetVal"].toString();
            // Read before `answered` is set. The other way round, the prompt could see the answer,
            // finish and clear promptOpen first, and a reply that came too early would go
            // unnoticed.
            answeredWhilePromptOpen = promptOpen.load();
            answered = true;
        });
        // Open until the request is answered (wrongly) or waits for the service.
        EXPECT_TRUE(testwait::waitUntil([&] { return answered || listeners->requestWaits(false); }, testwait::kDeadline,
                                        [] { QCoreApplication::processEvents(); }));
        std::strcpy(pin, kDemoPin);
        // Cleared before the prompt returns, so a reply that properly waited for the signing finds
        // it false.
        promptOpen = false;
    });
    const QString sig = onCert(201, x, {{"parameterValue1", "t"}}, true).toString();
    // The join comes before plainSubject is read, since that string is not atomic and the thread
    // writes it.
    plain.join();
    EXPECT_FALSE(answeredWhilePromptOpen);  // the plain reply came once the prompt had returned
    X509Ptr cert = parseCert(b64(onCert(239, x).toString()));
    EXPECT_TRUE(verifySignature(cert.get(), nullptr, QByteArray("t"), b64(sig)));
    EXPECT_EQ(plainSubject, subject);
}
