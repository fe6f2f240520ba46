// The service over both listeners against the real library and a virtual
// key in a temporary tree: every function's main path, with signatures and
// signedData checked by OpenSSL outside the library.
#include <gtest/gtest.h>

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

#include "ServiceFixture.h"
#include "TestTree.h"
#include "loadMOTRU.h"

namespace fs = std::filesystem;
using servicetest::Listeners;
using servicetest::whileGuiRuns;

namespace {

#ifdef MOTRU_SANITIZE
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the library is bound with deep binding, which AddressSanitizer refuses"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

const char* const kDemoPin = "60753924";
int g_window;
void* const kContext = &g_window;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

QByteArray b64(const QString& s) { return QByteArray::fromBase64(s.toLatin1()); }

X509Ptr parseCert(const QByteArray& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, der.size()));
}

// PKCS#1 v1.5 (RSA) or SM2 with the default ID (SM2 key) over data.
bool verifySignature(X509* cert, const EVP_MD* md, const QByteArray& data, const QByteArray& sig) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const bool sm2 = EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC");
    PkeyCtx owned;
    if (sm2) {
        owned.reset(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_CTX_set1_id(owned.get(), "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(ctx.get(), owned.get());
        md = EVP_sm3();
    }
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.constData()), data.size()) == 1;
}

// The signedData verifies with the certificate it carries; detached content given separately.
bool verifySignedData(const QByteArray& der, const QByteArray* detached, QByteArray* content) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, der.size()));
    if (!p7) return false;
    BioPtr in(detached ? BIO_new_mem_buf(detached->constData(), detached->size()) : nullptr);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), out.get(), PKCS7_NOVERIFY) != 1) return false;
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    *content = QByteArray(data, static_cast<int>(n));
    return true;
}

QByteArray rsaEncrypt(X509* cert, const QByteArray& plain) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr));
    size_t len = 0;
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

QString printedName(X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, 0x1031B);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, static_cast<int>(n));
}

QString upperHex(const ASN1_OCTET_STRING* s) {
    return s ? QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)).toHex().toUpper()
             : QString();
}

qint64 epoch(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return static_cast<qint64>(timegm(&tm));
}

const QRegularExpression kGuid("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");

// A temporary tree with a demo key and the library, bound by the service,
// and the two listeners; one per test process.
class RealLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifndef MOTRU_SANITIZE
        tree = new motru_test::TestTree;
        std::string out;
        const int rc = motru_test::run(motru_test::shellQuote(motru_test::stageBin("softkey")) + " demo " +
                                           motru_test::shellQuote(tree->root()) + " 2>&1",
                                       &out);
        ASSERT_EQ(rc, 0) << out;
        fs::copy_file(motru_test::stageLib("libMOTRU.so"), tree->path("lib/libMOTRU.so"));
        table = new loadMOTRU;
        ASSERT_EQ(table->dlsymAllInterface(tree->path("lib/libMOTRU.so").c_str()), 0);
        setMotruTable(table);
        listeners = new Listeners(kContext);
        ASSERT_TRUE(listeners->ok());
#endif
    }
    static void TearDownTestSuite() {
        delete listeners;
        listeners = nullptr;
        setMotruTable(nullptr);  // the table stays bound: the library is never unloaded
        delete tree;
        tree = nullptr;
    }
    void SetUp() override {
        SKIP_UNDER_SANITIZER();
        prompts = 0;
        setPinPrompt([](char* pin, void*) {
            ++prompts;
            std::strcpy(pin, kDemoPin);
        });
    }
    void TearDown() override { setPinPrompt(nullptr); }

    // One request, with the GUI thread free for a PIN prompt.
    static QJsonValue call(int id, const char* guidKey, const QString& guid, const QJsonObject& more = {},
                           bool overTls = false) {
        QJsonObject request = more;
        request["QUVOFunctionID"] = id;
        if (guidKey) request[guidKey] = guid;
        const QJsonObject reply = whileGuiRuns([&] { return listeners->post(request, overTls); });
        EXPECT_FALSE(reply.contains("ErrMsg")) << id << " " << QJsonDocument(reply).toJson().toStdString();
        return reply.value("RetVal");
    }
    static QJsonValue onColl(int id, const QString& guid, const QJsonObject& more = {}) {
        return call(id, "iccx_guid", guid, more);
    }
    static QJsonValue onCert(int id, const QString& guid, const QJsonObject& more = {}, bool overTls = false) {
        return call(id, "icx_guid", guid, more, overTls);
    }

    // A loaded collection holding the one certificate of this algorithm ("rsa", "sm2") and use.
    static QString loadedCollection(const char* algorithm, bool signature) {
        const QString c = call(100, nullptr, QString()).toString();
        EXPECT_EQ(onColl(119, c, {{"parameterValue1", signature ? 0x20 : 0x10}}), QJsonValue(0));
        EXPECT_EQ(onColl(138, c, {{"parameterValue1", algorithm}}), QJsonValue(0));
        EXPECT_EQ(onColl(102, c), QJsonValue(0));
        EXPECT_EQ(onColl(112, c), QJsonValue(1));
        return c;
    }
    static QString certificateOf(const char* algorithm, bool signature) {
        return onColl(103, loadedCollection(algorithm, signature), {{"parameterValue1", 0}}).toString();
    }

    static motru_test::TestTree* tree;
    static loadMOTRU* table;
    static Listeners* listeners;
    static std::atomic<int> prompts;
};

motru_test::TestTree* RealLibrary::tree = nullptr;
loadMOTRU* RealLibrary::table = nullptr;
Listeners* RealLibrary::listeners = nullptr;
std::atomic<int> RealLibrary::prompts{0};

}  // namespace

TEST_F(RealLibrary, EveryFunctionAnswersOnItsMainPath) {
    const QString c = loadedCollection("rsa", true);
    const QString x = onColl(103, c, {{"parameterValue1", 0}}).toString();
    const QString e = certificateOf("rsa", false);  // the encryption certificate of the same container
    ASSERT_TRUE(kGuid.match(c).hasMatch());
    ASSERT_TRUE(kGuid.match(x).hasMatch());
    ASSERT_TRUE(kGuid.match(e).hasMatch());

    const QByteArray der = b64(onCert(239, x).toString());
    X509Ptr cert = parseCert(der);
    ASSERT_TRUE(cert);
    X509Ptr encCert = parseCert(b64(onCert(239, e).toString()));
    ASSERT_TRUE(encCert);
    const QString serial = [&] {
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
        char* hex = BN_bn2hex(bn);
        const QString s = QString::fromLatin1(hex);
        OPENSSL_free(hex);
        BN_free(bn);
        return s;
    }();
    const QString text = QString::fromUtf8("签名的文字 text");
    const QByteArray raw("raw \x00\x01 bytes", 13);
    const QString certTmp = QString::fromStdString(tree->path("证书.cer"));
    tree->writeFile("证书.cer", der.toStdString());

    // Settings first, so the checks below show they act on this object.
    QString signature, detached, embedded;
    const auto expectText = [](const QString& expected) {
        return [expected](const QJsonValue& v) { EXPECT_EQ(v, QJsonValue(expected)); };
    };
    const auto expectNumber = [](int expected) {
        return [expected](const QJsonValue& v) { EXPECT_EQ(v, QJsonValue(expected)); };
    };
    const auto expectGuid = [](const QJsonValue& v) { EXPECT_TRUE(kGuid.match(v.toString()).hasMatch()) << v.toString().toStdString(); };
    const auto nonEmptyText = [](const QJsonValue& v) { EXPECT_TRUE(v.isString() && !v.toString().isEmpty()); };

    struct Case {
        int id;
        const QString* guid;
        std::function<QJsonObject()> arguments;
        std::function<void(const QJsonValue&)> check;
    };
    auto none = [] { return QJsonObject(); };
    auto p1 = [](QJsonValue v) { return [v] { return QJsonObject{{"parameterValue1", v}}; }; };
    auto p12 = [](QJsonValue a, QJsonValue b) { return [a, b] { return QJsonObject{{"parameterValue1", a}, {"parameterValue2", b}}; }; };
    const QString sha1Hex = QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex().toUpper();
    const QString cn = [&] {
        char buf[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
        return QString::fromUtf8(buf);
    }();
    QString keySerial;

    const Case cases[] = {
        // Collection functions.
        {141, &c, p1(1), expectNumber(0)},
        {121, &c, p1(""), expectNumber(0)},
        {123, &c, p1(""), expectNumber(0)},
        {149, &c, p1("SIGN"), expectNumber(0)},
        {151, &c, p1("{}"), expectNumber(0)},
        {151, &c, p1("not json"), expectNumber(10)},
        {103, &c, p1(1), expectText("")},  // beyond the one certificate
        {114, &c, none, [](const QJsonValue& v) { EXPECT_NE(v.toInt(), 0); }},
        {116, &c, none, [](const QJsonValue& v) { EXPECT_TRUE(v.toString().startsWith(QString::fromUtf8("证书集:"))) << v.toString().toStdString(); }},
        {104, &c, p1(sha1Hex), expectGuid},
        {139, &c, p1(serial), expectGuid},
        {105, &c, p1(QString::fromLatin1(der.toBase64())), expectGuid},
        {107, &c, p1(certTmp), expectGuid},
        {132, &c, none, [&](const QJsonValue& v) { keySerial = v.toString(); EXPECT_FALSE(keySerial.isEmpty()); }},
        // Properties and settings.
        {280, &x, p1(kDemoPin), expectNumber(0)},
        {286, &e, p1("aes256"), expectNumber(0)},
        {288, &x, p1("sha256"), expectNumber(0)},
        {290, &x, p1("sha256"), expectNumber(0)},
        {280, &e, p1(kDemoPin), expectNumber(0)},
        {231, &x, none, expectText(printedName(X509_get_subject_name(cert.get())))},
        {243, &x, none, expectText(printedName(X509_get_issuer_name(cert.get())))},
        {233, &x, none, expectText(sha1Hex)},
        {235, &x, none, expectText(QCryptographicHash::hash(der, QCryptographicHash::Md5).toHex().toUpper())},
        {237, &x, none, expectText(cn)},
        {241, &x, none, expectText(serial)},
        {245, &x, none, expectNumber(static_cast<int>(X509_get_version(cert.get())))},
        {247, &x, none, expectText(OBJ_nid2ln(X509_get_signature_nid(cert.get())))},
        {249, &x, none, expectNumber(static_cast<int>(epoch(X509_get0_notBefore(cert.get()))))},
        {251, &x, none, expectNumber(static_cast<int>(epoch(X509_get0_notAfter(cert.get()))))},
        {253, &x, none, nonEmptyText},
        {255, &x, none, nonEmptyText},
        {257, &x, none, expectText(upperHex(X509_get0_authority_key_id(cert.get())))},
        {259, &x, none, expectText(upperHex(X509_get0_subject_key_id(cert.get())))},
        {261, &x, none, expectText(upperHex(X509_get0_subject_key_id(cert.get())))},
        {263, &x, none, expectText(upperHex(X509_get0_authority_key_id(cert.get())))},
        {265, &x, none, nonEmptyText},
        {267, &x, none, nonEmptyText},
        {269, &x, none, nonEmptyText},
        {271, &x, none, nonEmptyText},
        {273, &x, none, [](const QJsonValue& v) { EXPECT_EQ(v, QJsonValue(true)); }},
        {275, &x, none, expectNumber(2048)},
        {277, &x, none, expectText("SKF")},
        {281, &x, none, expectNumber(1)},
        {283, &x, none, expectText("RSA")},
        {298, &x, none, [&](const QJsonValue& v) { EXPECT_EQ(v.toString(), keySerial); }},
        {300, &x, none, [](const QJsonValue& v) { EXPECT_TRUE(QRegularExpression("^[0-9A-F]+$").match(v.toString()).hasMatch()); }},
        {222, &x, p12("2.5.29.15", 0), nonEmptyText},
        {222, &x, p12("2.5.29.15", 1), [](const QJsonValue& v) { EXPECT_TRUE(QRegularExpression("^[0-9A-F]+$").match(v.toString()).hasMatch()); }},
        {227, &x, none, expectNumber(0)},
        {229, &x, none, expectText("")},
        // Cryptography.
        {201, &x, p1(text), [&](const QJsonValue& v) {
             signature = v.toString();
             EXPECT_TRUE(verifySignature(cert.get(), EVP_sha256(), text.toUtf8(), b64(signature)));
         }},
        {202, &x, p1(QString::fromLatin1(raw.toBase64())), [&](const QJsonValue& v) {
             EXPECT_TRUE(verifySignature(cert.get(), EVP_sha256(), raw, b64(v.toString())));
         }},
        {204, &x, p1(QString::fromLatin1(raw.toBase64())), [&](const QJsonValue& v) {
             EXPECT_TRUE(verifySignature(cert.get(), EVP_sha256(), raw, b64(v.toString())));
         }},
        {205, &x, p12("a", "b"), expectText("")},
        {206, &x, [&] { return QJsonObject{{"parameterValue1", signature}, {"parameterValue2", text}}; }, expectNumber(0)},
        {206, &x, [&] { return QJsonObject{{"parameterValue1", text}, {"parameterValue2", signature}}; },
         [](const QJsonValue& v) { EXPECT_NE(v.toInt(), 0); }},
        {208, &x, p12("a", "b"), expectNumber(99)},
        {209, &x, p12(text, "1"), [&](const QJsonValue& v) {
             detached = v.toString();
             const QByteArray content = text.toUtf8();
             QByteArray out;
             EXPECT_TRUE(verifySignedData(b64(detached), &content, &out));
         }},
        {209, &x, p12(text, 1), [&](const QJsonValue& v) {  // a number: embedded
             embedded = v.toString();
             QByteArray out;
             EXPECT_TRUE(verifySignedData(b64(embedded), nullptr, &out));
             EXPECT_EQ(out, text.toUtf8());
         }},
        {291, &x, [&] { return QJsonObject{{"parameterValue1", text}, {"parameterValue2", detached}}; }, expectNumber(0)},
        {291, &x, [&] { return QJsonObject{{"parameterValue1", detached}, {"parameterValue2", text}}; },
         [](const QJsonValue& v) { EXPECT_NE(v.toInt(), 0); }},
        {293, &x, [&] { return QJsonObject{{"parameterValue1", embedded}}; }, expectText(QString::fromLatin1(der.toBase64()))},
        {294, &x, [&] { return QJsonObject{{"parameterValue1", embedded}}; }, expectText(text)},
        {295, &x, [&] { return QJsonObject{{"parameterValue1", embedded}}; }, nonEmptyText},
        {296, &x, [&] { return QJsonObject{{"parameterValue1", embedded}}; }, expectText(serial)},
        {297, &x, [&] { return QJsonObject{{"parameterValue1", embedded}}; }, [&](const QJsonValue& v) { EXPECT_EQ(v.toString(), signature); }},
        {212, &e, p1(text), [&](const QJsonValue& v) {
             EXPECT_EQ(onCert(213, e, {{"parameterValue1", v.toString()}}), QJsonValue(text));
         }},
        {213, &e, p1(QString::fromLatin1(rsaEncrypt(encCert.get(), QByteArray("ab\0cd", 5)).toBase64())), expectText("ab")},
        {213, &e, p1(QString::fromLatin1(rsaEncrypt(encCert.get(), "ok\xff\xfe").toBase64())),
         expectText(QString::fromUtf8("ok\xef\xbf\xbd\xef\xbf\xbd"))},
        {214, &e, p1(text), [&](const QJsonValue& v) {
             EXPECT_EQ(onCert(217, e, {{"parameterValue1", v.toString()}}), QJsonValue(text));
         }},
        {112, &c, none, expectNumber(1)},
    };
    bool overTls = false;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.id);
        overTls = !overTls;  // the two listeners take turns
        tc.check(call(tc.id, tc.guid == &c ? "iccx_guid" : "icx_guid", *tc.guid, tc.arguments(), overTls));
    }
    EXPECT_EQ(prompts, 0);  // every private-key use had its PIN from function 280
}

TEST_F(RealLibrary, PinPromptAnswersOnceForEachCertificateObject) {
    const QString c = loadedCollection("sm2", true);
    const QString s = onColl(103, c, {{"parameterValue1", 0}}).toString();
    X509Ptr cert = parseCert(b64(onCert(239, s).toString()));
    ASSERT_TRUE(cert);
    const QString text = QString::fromUtf8("中文");
    for (int i = 0; i < 2; ++i) {
        const QString sig = onCert(201, s, {{"parameterValue1", text}}).toString();
        EXPECT_TRUE(verifySignature(cert.get(), nullptr, text.toUtf8(), b64(sig)));
    }
    EXPECT_EQ(prompts, 1);

    // Another object of the same certificate asks again; so does one whose PIN was emptied.
    const QString again = onColl(103, c, {{"parameterValue1", 0}}).toString();
    EXPECT_FALSE(onCert(201, again, {{"parameterValue1", "x"}}).toString().isEmpty());
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(onCert(280, s, {{"parameterValue1", 0}}), QJsonValue(0));  // a number: the empty PIN
    EXPECT_FALSE(onCert(201, s, {{"parameterValue1", "x"}}).toString().isEmpty());
    EXPECT_EQ(prompts, 3);
}

TEST_F(RealLibrary, FailuresAnswerWhatTheLibraryGivesWithItsErrorText) {
    setPinPrompt([](char* pin, void*) { std::strcpy(pin, "00000000"); });
    const QString x = certificateOf("rsa", true);
    EXPECT_EQ(onCert(201, x, {{"parameterValue1", "t"}}), QJsonValue(""));
    EXPECT_NE(onCert(227, x).toInt(), 0);
    EXPECT_TRUE(onCert(229, x).toString().startsWith(QString::fromUtf8("证书:"))) << onCert(229, x).toString().toStdString();

    // A certificate made from its content has no key to sign with.
    const QString c = loadedCollection("rsa", true);
    const QString keyless = onColl(105, c, {{"parameterValue1", onCert(239, x)}}).toString();
    ASSERT_TRUE(kGuid.match(keyless).hasMatch());
    EXPECT_EQ(onCert(201, keyless, {{"parameterValue1", "t"}}), QJsonValue(""));
    EXPECT_NE(onCert(227, keyless).toInt(), 0);
}

TEST_F(RealLibrary, ClientsOnBothPortsAtOnceAreAllAnswered) {
    const QString x = certificateOf("rsa", true);
    ASSERT_EQ(onCert(280, x, {{"parameterValue1", kDemoPin}}), QJsonValue(0));
    const QString subject = onCert(231, x).toString();
    X509Ptr cert = parseCert(b64(onCert(239, x).toString()));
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
            good += verifySignature(cert.get(), EVP_sha1(), text.toUtf8(), b64(sig));
        }
    });
    plain.join();
    tls.join();
    EXPECT_EQ(good, 40);
}
