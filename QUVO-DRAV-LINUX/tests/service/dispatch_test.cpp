// The dispatcher as a function from request body to reply, against the
// recording stand-in library: unreadable requests, ids, the checks and their
// order, the value conversions, the result kinds, GUIDs and expiry records.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTextCodec>

#include <cstring>
#include <ctime>
#include <set>

#include "FakeMotru.h"
#include "JsonPrint.h"
#include "HandleStoreProbe.h"
#include "localService.h"

using fakemotru::Call;
using fakemotru::Fake;

namespace {

int g_window;  // stands for the main window handed to the PIN callback
void* const kContext = &g_window;

Fake& fake() { return Fake::instance(); }

// Goes through real JSON text, so the dispatcher's own parsing is part of what is tested. Bodies
// that are not JSON objects cannot be sent this way and go to dispatch directly.
QJsonObject send(const QJsonObject& request) {
    return dispatch(QJsonDocument(request).toJson(QJsonDocument::Compact), kContext);
}

QJsonObject retVal(const QJsonValue& v) { return QJsonObject{{"RetVal", v}}; }

std::string str(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// The reply for a GUID that names no live object of the wanted kind, whether it never existed,
// belongs to the other kind or was evicted.
const QJsonObject kOutOfDate{{"RetVal", ""}, {"ErrMsg", "Invalid or Out-Of-Date GUID"}};

// Handles of a kind the library was told to free.
std::vector<void*> freed(const char* exportName) {
    std::vector<void*> handles;
    for (const Call& c : fake().callsOf(exportName)) handles.push_back(c.handle);
    return handles;
}

// Gives each test one live collection and one live certificate, both made through ordinary
// requests, and a call log that starts empty.
class Dispatcher : public ::testing::Test {
protected:
    // The library table has to be in place before the first request. Function 100 makes the
    // collection, and 103 then takes its entry 0 as the certificate. If either GUID comes back
    // empty, the fatal assertion keeps the test body from running.
    void SetUp() override {
        fake().reset();
        setMotruTable(fake().table());
        setPinPrompt([](char* pin, void*) { std::strcpy(pin, "1234"); });
        collection = send({{"QUVOFunctionID", 100}})["RetVal"].toString();
        certificate =
            send({{"QUVOFunctionID", 103}, {"iccx_guid", collection}, {"parameterValue1", 0}})["RetVal"].toString();
        ASSERT_FALSE(collection.isEmpty());
        ASSERT_FALSE(certificate.isEmpty());
        // Drops the calls made by the two requests above, so a test can assert that the library
        // was not called at all. The GUIDs stay valid, since the dispatcher's store holds them and
        // not the recorder.
        fake().reset();
    }
    // Limits, table and prompt are set through free functions and outlive the fixture object.
    // Without this, the small caps of the eviction test would carry over into the tests after it.
    void TearDown() override {
        handleStoreProbe::setLimits({});
        setMotruTable(nullptr);
        setPinPrompt(nullptr);
    }
    QJsonObject onCert(int id, const QJsonObject& more = {}) { return on("icx_guid", certificate, id, more); }
    QJsonObject onColl(int id, const QJsonObject& more = {}) { return on("iccx_guid", collection, id, more); }
    // The id and GUID are written after copying more, so they win over entries of the same name in
    // it. Certificates are named by icx_guid and collections by iccx_guid, and a request with the
    // wrong key counts as having no GUID.
    static QJsonObject on(const char* key, const QString& guid, int id, const QJsonObject& more = {}) {
        QJsonObject r = more;
        r["QUVOFunctionID"] = id;
        r[key] = guid;
        return send(r);
    }

    QString collection, certificate;
};

// A version 4 GUID in braces and lower case: the third group starts with 4 and the fourth with 8,
// 9, a or b.
const QRegularExpression kGuidForm("^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}$");

}  // namespace

// A body counts as unreadable when it is no JSON object or lacks the exact key QUVOFunctionID; the
// spelling with a small q is refused too. The reply has its own shape, with result and ErrorTip in
// place of RetVal and ErrMsg.
TEST_F(Dispatcher, UnreadableRequestsEchoTheBody) {
    // The length is given because the constructor would otherwise stop at the NUL inside the
    // string.
    const QByteArray withNul("{\"a\":\"x\0y\"}", 11);
    for (const QByteArray& body : {QByteArray(), QByteArray("not json"), QByteArray("[1,2]"),
                                   QByteArray("{\"quvoFunctionID\":100}"), QByteArray("\"text\""), withNul}) {
        SCOPED_TRACE(body.toStdString());
        const QJsonObject reply = dispatch(body, kContext);
        EXPECT_EQ(reply, (QJsonObject{{"result", 0},
                                      {"inMsg", QString::fromUtf8(body.constData(), body.size())},
                                      {"ErrorTip", "There is not exist QUVOFunctionID inMsg."}}));
    }
    EXPECT_EQ(dispatch(withNul, kContext)["inMsg"].toString().size(), 11);  // the NUL is kept
    EXPECT_TRUE(fake().calls().empty());
}

// An id that can be read but names no function gets {} and no error text. The string "102", the
// number 102.5 and the array [102] all come close to the real id 102, which shows that only a
// whole JSON number is matched.
TEST_F(Dispatcher, IdsThatNameNoFunctionGetAnEmptyObject) {
    for (const QJsonValue& id :
         {QJsonValue("102"), QJsonValue(102.5), QJsonValue(101), QJsonValue(0), QJsonValue(99), QJsonValue(301),
          QJsonValue(1e300), QJsonValue(true), QJsonValue(QJsonValue::Null), QJsonValue(QJsonArray{102})}) {
        SCOPED_TRACE(str({{"id", id}}));
        // The GUID sent is a live one, so the empty reply can only come from the id.
        EXPECT_EQ(send({{"QUVOFunctionID", id}, {"iccx_guid", collection}}), QJsonObject());
    }
    EXPECT_TRUE(fake().calls().empty());
}

// Pins the set of ids, so adding or removing a function means changing this list as well.
TEST_F(Dispatcher, ExactlyTheSeventyIdsNameFunctions) {
    const std::set<int> expected = {100, 102, 103, 104, 105, 107, 112, 114, 116, 119, 121, 123, 132, 138,
                                    139, 141, 149, 151, 201, 202, 204, 205, 206, 208, 209, 212, 213, 214,
                                    217, 222, 227, 229, 231, 233, 235, 237, 239, 241, 243, 245, 247, 249,
                                    251, 253, 255, 257, 259, 261, 263, 265, 267, 269, 271, 273, 275, 277,
                                    280, 281, 283, 286, 288, 290, 291, 293, 294, 295, 296, 297, 298, 300};
    // A set swallows an id typed twice; the size check brings such a slip to light.
    ASSERT_EQ(expected.size(), 70u);
    std::set<int> answered;
    // The range reaches ten ids beyond both ends of the list. The requests carry no GUID and no
    // argument, yet a known id still answers something: 102 gives "Missing Parameter GUID" and 100
    // a new GUID. Any reply that is not empty therefore marks a known id.
    for (int id = 90; id <= 310; ++id) {
        if (!send({{"QUVOFunctionID", id}}).isEmpty()) answered.insert(id);
    }
    EXPECT_EQ(answered, expected);
}

// The usual order is GUID key present, arguments present, GUID known. So 103 with GUID "{x}" and
// no argument says "Missing Parameter", and only with the argument does it say "Invalid or
// Out-Of-Date GUID". Functions 206, 208 and 291 look the GUID up before they check their
// arguments. A JSON null counts as missing, while a number in place of the GUID counts as present
// but unknown.
TEST_F(Dispatcher, ArgumentChecksComeInOrderAndCallNothing) {
    // GUIDs are compared with case, so the same GUID in capitals names nothing.
    const QString upper = collection.toUpper();
    const QJsonValue null(QJsonValue::Null);
    const struct {
        const char* name;
        QJsonObject request;
        const char* error;
    } cases[] = {
        {"no collection GUID", {{"QUVOFunctionID", 102}}, "Missing Parameter GUID"},
        {"null collection GUID", {{"QUVOFunctionID", 102}, {"iccx_guid", null}}, "Missing Parameter GUID"},
        {"no GUID and no argument", {{"QUVOFunctionID", 103}}, "Missing Parameter GUID"},
        {"no argument", {{"QUVOFunctionID", 103}, {"iccx_guid", collection}}, "Missing Parameter"},
        {"null argument",
         {{"QUVOFunctionID", 103}, {"iccx_guid", collection}, {"parameterValue1", null}},
         "Missing Parameter"},
        {"unknown GUID, no argument", {{"QUVOFunctionID", 103}, {"iccx_guid", "{x}"}}, "Missing Parameter"},
        {"unknown GUID",
         {{"QUVOFunctionID", 103}, {"iccx_guid", "{x}"}, {"parameterValue1", 0}},
         "Invalid or Out-Of-Date GUID"},
        {"GUID as number", {{"QUVOFunctionID", 102}, {"iccx_guid", 5}}, "Invalid or Out-Of-Date GUID"},
        {"GUID in upper case", {{"QUVOFunctionID", 102}, {"iccx_guid", upper}}, "Invalid or Out-Of-Date GUID"},
        {"certificate GUID for a collection",
         {{"QUVOFunctionID", 102}, {"iccx_guid", certificate}},
         "Invalid or Out-Of-Date GUID"},
        {"collection GUID for a certificate",
         {{"QUVOFunctionID", 201}, {"icx_guid", collection}, {"parameterValue1", "t"}},
         "Invalid or Out-Of-Date GUID"},
        {"collection GUID key for 231", {{"QUVOFunctionID", 231}, {"iccx_guid", collection}}, "Missing Parameter GUID"},
        {"222 without its second",
         {{"QUVOFunctionID", 222}, {"icx_guid", certificate}, {"parameterValue1", "2.5.29.15"}},
         "Missing Parameter"},
        {"205 unknown GUID without its second",
         {{"QUVOFunctionID", 205}, {"icx_guid", "{x}"}, {"parameterValue1", "a"}},
         "Missing Parameter"},
        {"206 unknown GUID first", {{"QUVOFunctionID", 206}, {"icx_guid", "{x}"}}, "Invalid or Out-Of-Date GUID"},
        {"208 unknown GUID first", {{"QUVOFunctionID", 208}, {"icx_guid", "{x}"}}, "Invalid or Out-Of-Date GUID"},
        {"291 unknown GUID first", {{"QUVOFunctionID", 291}, {"icx_guid", "{x}"}}, "Invalid or Out-Of-Date GUID"},
        {"291 without GUID", {{"QUVOFunctionID", 291}}, "Missing Parameter GUID"},
        {"291 known GUID, no text",
         {{"QUVOFunctionID", 291}, {"icx_guid", certificate}, {"parameterValue2", "x"}},
         "Missing Parameter"},
        {"206 known GUID, no text",
         {{"QUVOFunctionID", 206}, {"icx_guid", certificate}, {"parameterValue1", "x"}},
         "Missing Parameter"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(send(tc.request), (QJsonObject{{"RetVal", ""}, {"ErrMsg", tc.error}}));
    }
    // A request refused by a check must have no effect on the library, not even a call that asks
    // for a size.
    EXPECT_TRUE(fake().calls().empty());
}

// Text reaches the library as UTF-8 for some functions and as Latin-1 for others, where a
// character outside Latin-1 turns into "?": 202 sends "中é€" as "?", 0xE9, "?". Text ends at its
// first NUL, and a value that is no string becomes empty text. The integer of 209 must come as a
// string, that of 222 as a JSON number; the other form gives 0. For 209, "4294967297" is 2^32 + 1
// and keeps its low 32 bits, 1, while "1x" gives 0.
TEST_F(Dispatcher, ArgumentsReachTheLibraryConverted) {
    const QJsonValue none(QJsonValue::Undefined);  // the key is left out
    const struct {
        int id;
        QJsonValue p1, p2;
        const char* exportName;
        // Arguments as the recorder keeps them: integers in decimal, and the handle apart from the
        // list. It is empty for 298, which takes no argument.
        std::vector<std::string> args;
    } cases[] = {
        {202, QString::fromUtf8("中é€"), none, "CertificateX_PKCS1Base64", {"?\xe9?"}},
        {201, QString::fromUtf8("中é"), none, "CertificateX_PKCS1String", {"\xe4\xb8\xad\xc3\xa9"}},
        {201, 5, none, "CertificateX_PKCS1String", {""}},
        {201, QString::fromUtf8("a\0b", 3), none, "CertificateX_PKCS1String", {"a"}},
        {209, "text", "1", "CertificateX_PKCS7String", {"text", "1"}},
        {209, "text", 1, "CertificateX_PKCS7String", {"text", "0"}},
        {209, "text", "-1", "CertificateX_PKCS7String", {"text", "-1"}},
        {209, "text", "4294967297", "CertificateX_PKCS7String", {"text", "1"}},
        {209, "text", "1x", "CertificateX_PKCS7String", {"text", "0"}},
        {222, "2.5.29.15", "1", "CertificateX_GetExtensionString", {"2.5.29.15", "0"}},
        {222, "2.5.29.15", 1, "CertificateX_GetExtensionString", {"2.5.29.15", "1"}},
        {205, "a", "b", "CertificateX_PKCS1Digest", {"a", "b"}},
        {206, "signature", "signed text", "CertificateX_PKCS1Verify", {"signature", "signed text"}},
        {208, "a", "b", "CertificateX_PKCS1VerifyDigest", {"a", "b"}},
        {291, "signed text", "signedData", "CertificateX_PKCS7Verify", {"signed text", "signedData"}},
        {212, QString::fromUtf8("明文"), none, "CertificateX_PublicEncrypt", {"\xe6\x98\x8e\xe6\x96\x87"}},
        {213, "Y2lwaGVy", none, "CertificateX_PrivateDecrypt", {"Y2lwaGVy"}},
        {214, "plain", none, "CertificateX_EnvSeal", {"plain"}},
        {217, "ZW52", none, "CertificateX_EnvOpen", {"ZW52"}},
        {204, "ZGF0YQ==", none, "CertificateX_PKCS1File", {"ZGF0YQ=="}},
        {293, QString::fromUtf8("é"), none, "CertificateX_GetCertFromP7SignedData", {"\xe9"}},
        {297, "p7", none, "CertificateX_GetP1FromP7SignedData", {"p7"}},
        {280, QString::fromUtf8("1234é"), none, "CertificateX_set_UserPIN", {"1234\xe9"}},
        {286, "sm4", none, "CertificateX_set_DefaultCipher", {"sm4"}},
        {288, 256, none, "CertificateX_set_DefaultP1Digest", {""}},
        {290, "sha256", none, "CertificateX_set_DefaultP7Digest", {"sha256"}},
        {298, none, none, "CertificateX_get_KeySeriNo", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.id) + " " + str({{"p1", tc.p1}, {"p2", tc.p2}}));
        // Clears the log for each case, so the count below covers this request alone.
        fake().reset();
        QJsonObject request;
        if (!tc.p1.isUndefined()) request["parameterValue1"] = tc.p1;
        if (!tc.p2.isUndefined()) request["parameterValue2"] = tc.p2;
        onCert(tc.id, request);
        const auto calls = fake().callsOf(tc.exportName);
        // Fatal on purpose: calls[0] is read next and must exist. It also shows that one request
        // makes one call.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, tc.args);
        // The GUID must have been resolved to the very object it was issued for.
        EXPECT_EQ(calls[0].handle, handleStoreProbe::handleOf(certificate));
    }
}

// Integers pass only as whole JSON numbers that fit an int: 3 and -2 arrive unchanged, while "1",
// 1.5, true and 3e9 (above 2147483647) all become 0. Text again depends on the function: 104 sends
// Latin-1, so "中" becomes "?", while 107 and 121 send UTF-8.
TEST_F(Dispatcher, CollectionArgumentsReachTheLibraryConverted) {
    const struct {
        int id;
        QJsonValue p1;
        const char* exportName;
        std::string arg;
    } cases[] = {
        {103, "1", "CertificateCollectionX_GetAt", "0"},
        {103, 1.5, "CertificateCollectionX_GetAt", "0"},
        {103, 3, "CertificateCollectionX_GetAt", "3"},
        {103, -2, "CertificateCollectionX_GetAt", "-2"},
        {103, 3e9, "CertificateCollectionX_GetAt", "0"},
        {103, true, "CertificateCollectionX_GetAt", "0"},
        {104, QString::fromUtf8("ABcd中"), "CertificateCollectionX_Find", "ABcd?"},
        {105, "TUlJ", "CertificateCollectionX_CreateCertificateBase64", "TUlJ"},
        {107, QString::fromUtf8("/tmp/证书.cer"), "CertificateCollectionX_CreateCertificateFile",
         "/tmp/\xe8\xaf\x81\xe4\xb9\xa6.cer"},
        {119, 0x40, "CertificateCollectionX_set_CF_KeyUsage", "64"},
        {121, QString::fromUtf8("张三"), "CertificateCollectionX_set_CF_Subject_Contains", "\xe5\xbc\xa0\xe4\xb8\x89"},
        {123, "CA", "CertificateCollectionX_set_CF_Issuer_Contains", "CA"},
        {138, "SM2", "CertificateCollectionX_set_CF_CertAlg", "SM2"},
        {139, "0A1B", "CertificateCollectionX_FindByCertId", "0A1B"},
        {141, 1, "CertificateCollectionX_set_CF_SoftEnabled", "1"},
        {149, "SM2,RSA", "CertificateCollectionX_set_SortPrior", "SM2,RSA"},
        {151, "{\"include\":[]}", "CertificateCollectionX_set_CF_CSP_JSONCLUDE", "{\"include\":[]}"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.id) + " " + str({{"p1", tc.p1}}));
        fake().reset();
        onColl(tc.id, {{"parameterValue1", tc.p1}});
        const auto calls = fake().callsOf(tc.exportName);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, std::vector<std::string>{tc.arg});
        EXPECT_EQ(calls[0].handle, handleStoreProbe::handleOf(collection));
    }
}

// A list of 256 entries passes and one of 257 does not, under either key. A refused list brings no
// error: the library is still called, with empty text, and the reply is 0 as usual.
TEST_F(Dispatcher, ProviderListsBeyondTheirBoundNeverReachTheLibrary) {
    // Builds {"key":[entries]}, with tail placed between the closing bracket and brace, where a
    // comment can go without touching the entries.
    const auto list = [](const char* key, int entries, const char* tail = "") {
        std::string text = std::string("{\"") + key + "\":[";
        for (int i = 0; i < entries; ++i) text += std::string(i ? "," : "") + "{\"CSPNAME\":\"csp\"}";
        return text + "]" + tail + "}";
    };
    // Each entry takes 17 characters, so 1000 of them with 999 commas, 12 characters in front and
    // 10 behind make 18021, above the 16384 asserted next. The short list with the same comment
    // passes, so the comment alone is no ground for refusal.
    const std::string longWithComment = list("include", 1000, " /* c */");
    ASSERT_GT(longWithComment.size(), 16u * 1024);
    const struct {
        std::string list;
        bool reaches;
    } cases[] = {
        {list("include", 256), true},
        {list("declude", 256), true},
        {list("include", 257), false},
        {list("declude", 257), false},
        {list("include", 2, " /* c */"), true},  // only the library's reader takes
                                                 // comments
        {longWithComment, false},
    };
    for (const auto& tc : cases) {
        // The first 12 characters are exactly {"include":[ or its declude twin, enough to tell the
        // cases apart together with the size.
        SCOPED_TRACE(tc.list.substr(0, 12) + " " + std::to_string(tc.list.size()));
        fake().reset();
        EXPECT_EQ(onColl(151, {{"parameterValue1", QString::fromStdString(tc.list)}}), retVal(0));
        const auto calls = fake().callsOf("CertificateCollectionX_set_CF_CSP_JSONCLUDE");
        ASSERT_EQ(calls.size(), 1u);
        // Looks at what the library received, because the reply is the same for both outcomes.
        EXPECT_EQ(calls[0].args, std::vector<std::string>{tc.reaches ? tc.list : ""});
    }
}

// The JSON type of RetVal depends on the function: a number, a boolean or a string. Texts are read
// as UTF-8, except the two error strings, which are decoded from GBK.
TEST_F(Dispatcher, ResultKindsShapeRetVal) {
    fake().setResult("CertificateCollectionX_Load", 27);
    EXPECT_EQ(onColl(102), retVal(27));
    fake().setResult("CertificateX_get_KeyBits", 2048);
    EXPECT_EQ(onCert(275), retVal(2048));
    EXPECT_EQ(onColl(112), retVal(42));
    EXPECT_EQ(onCert(273), retVal(true));  // a JSON boolean

    // Texts come whole, however long, sized by what the library reports.
    const std::string longSubject = std::string(5000, 'a') + "\xe4\xb8\xad";
    fake().setText("CertificateX_get_Subject", longSubject);
    EXPECT_EQ(onCert(231), retVal(QString::fromUtf8(longSubject.c_str())));
    std::vector<Call> subjectCalls;
    for (const Call& c : fake().calls()) {
        if (c.name == "CertificateX_get_Subject") subjectCalls.push_back(c);
    }
    // A text takes two calls: the first only asks for the size, the second fills a buffer of that
    // size. That is how 5003 bytes arrive uncut.
    ASSERT_EQ(subjectCalls.size(), 2u);
    EXPECT_TRUE(subjectCalls[0].sizeQuery);
    EXPECT_FALSE(subjectCalls[1].sizeQuery);
    // A SHA-1 in hex has 40 digits. With 64 the test shows that the buffer follows the reported
    // size and not the name of the property.
    fake().setText("CertificateX_get_ThumbPrintSHA1", std::string(64, 'f'));
    EXPECT_EQ(onCert(233), retVal(QString(64, 'f')));

    // The text ends at its first NUL; bytes that are not UTF-8 become U+FFFD.
    fake().setText("CertificateX_PrivateDecrypt", std::string("ab\0cd", 5));
    EXPECT_EQ(onCert(213, {{"parameterValue1", "x"}}), retVal("ab"));
    fake().setText("CertificateX_PrivateDecrypt", "ab\xff\xfe");
    // Two bad bytes give two replacement characters, one for each.
    EXPECT_EQ(onCert(213, {{"parameterValue1", "x"}}), retVal(QString::fromUtf8("ab\xef\xbf\xbd\xef\xbf\xbd")));

    // Error texts are GBK.
    const QString message = QString::fromUtf8("证书:验签失败");
    const QByteArray gbk = QTextCodec::codecForName("GBK")->fromUnicode(message);
    fake().setText("CertificateX_get_ErrorString", gbk.toStdString());
    fake().setText("CertificateCollectionX_get_ErrorString", gbk.toStdString());
    // Function 229 reads the certificate's error text and 116 the collection's, so both paths need
    // the GBK decoding.
    EXPECT_EQ(onCert(229), retVal(message));
    EXPECT_EQ(onColl(116), retVal(message));

    // No buffer: an empty result.
    fake().setHint("CertificateX_GenRandom", 0);
    EXPECT_EQ(onCert(300), retVal(""));
}

// Asking twice for the same entry gives two objects with a GUID each, so the dispatcher does not
// reuse an earlier GUID. When the library returns no object, RetVal is empty and there is no
// ErrMsg.
TEST_F(Dispatcher, NewCertificatesGetNewGuidsAndNothingWhenNull) {
    const QString a = onColl(103, {{"parameterValue1", 0}})["RetVal"].toString();
    const QString b = onColl(103, {{"parameterValue1", 0}})["RetVal"].toString();
    EXPECT_TRUE(kGuidForm.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(kGuidForm.match(collection).hasMatch()) << collection.toStdString();
    EXPECT_NE(a, b);
    EXPECT_NE(handleStoreProbe::handleOf(a), handleStoreProbe::handleOf(b));
    EXPECT_EQ(send({{"QUVOFunctionID", 102}, {"iccx_guid", a}}), kOutOfDate);  // separate maps
    EXPECT_NE(send({{"QUVOFunctionID", 100}})["RetVal"].toString(), collection);

    // Taken before the failing requests. Their timeout of 100000000 ms would move the record by
    // 100000 seconds, so even a single wrong write shows in the comparison below.
    const qint64 before = handleStoreProbe::expiryOf(collection);
    fake().setNullObjects(true);
    // These are the functions that make a certificate from a collection. The text "x" serves them
    // all, since 103 turns it into index 0.
    for (int id : {103, 104, 105, 107, 139}) {
        EXPECT_EQ(onColl(id, {{"parameterValue1", "x"}, {"timeout", 100000000}}), retVal("")) << id;
    }
    EXPECT_EQ(handleStoreProbe::expiryOf(collection), before);  // nothing recorded
    EXPECT_EQ(send({{"QUVOFunctionID", 100}}), retVal(""));
}

// The record is the current time plus timeout in whole seconds, cut toward zero: 1500 ms adds 1,
// 900 adds 0 and -1500 takes 1 off. A missing or null timeout adds 300 seconds. A string or a
// fraction such as 1500.5 adds 0.
TEST_F(Dispatcher, ExpiryRecordsFollowTimeout) {
    const QJsonValue none(QJsonValue::Undefined);
    const struct {
        QJsonValue timeout;
        qint64 offset;
    } cases[] = {
        {none, 300},   {QJsonValue(QJsonValue::Null), 300}, {1500, 1}, {900, 0}, {-1500, -1}, {"1500", 0}, {1500.5, 0},
        {600000, 600},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(str({{"timeout", tc.timeout}}));
        const QString c = send({{"QUVOFunctionID", 100}})["RetVal"].toString();
        // Made without a timeout, so its record starts at 300 seconds. The read at the end of the
        // case has to change it: down for 1500, up for 600000.
        const QString x = on("iccx_guid", c, 103, {{"parameterValue1", 0}})["RetVal"].toString();
        QJsonObject request{{"parameterValue1", 0}};
        if (!tc.timeout.isUndefined()) request["timeout"] = tc.timeout;
        // The clock is read before and after the request, because a second may tick over in
        // between. The record must lie between the two readings plus the offset.
        const qint64 start = std::time(nullptr);
        const QString made = on("iccx_guid", c, 103, request)["RetVal"].toString();
        const qint64 end = std::time(nullptr);
        // Making a certificate records the expiry of the new GUID and also that of the collection
        // it came from.
        for (const QString& guid : {made, c}) {
            EXPECT_GE(handleStoreProbe::expiryOf(guid), start + tc.offset);
            EXPECT_LE(handleStoreProbe::expiryOf(guid), end + tc.offset);
        }
        request.remove("parameterValue1");
        on("icx_guid", x, 231, request);  // a property read rewrites its GUID's record
        EXPECT_LE(handleStoreProbe::expiryOf(x), std::time(nullptr) + tc.offset);
        // start is older than this request but still a valid lower bound, as the clock has only
        // moved on since.
        EXPECT_GE(handleStoreProbe::expiryOf(x), start + tc.offset);
    }
}

// The recorded expiry is kept but does not end a GUID: objects whose time has passed still answer
// and are not freed by later requests.
TEST_F(Dispatcher, GuidsKeepWorkingPastTheirRecordedExpiry) {
    // Each records a time already past: text and fractions record now, the
    // negative ones seconds to weeks ago.
    for (const QJsonValue& timeout :
         {QJsonValue(-5000), QJsonValue("abc"), QJsonValue(1), QJsonValue(0.5), QJsonValue(-2000000000)}) {
        SCOPED_TRACE(str({{"timeout", timeout}}));
        fake().reset();
        const QString c = send({{"QUVOFunctionID", 100}, {"timeout", timeout}})["RetVal"].toString();
        const QString x = on("iccx_guid", c, 103, {{"parameterValue1", 0}, {"timeout", timeout}})["RetVal"].toString();
        ASSERT_FALSE(x.isEmpty());
        // Makes sure the case is a real one: the recorded time must already be reached before the
        // GUIDs are tried.
        ASSERT_LE(handleStoreProbe::expiryOf(x), std::time(nullptr));
        // Other requests come and go; both GUIDs still name their objects.
        EXPECT_EQ(onColl(112), retVal(42));
        EXPECT_EQ(on("iccx_guid", c, 112, {{"timeout", timeout}}), retVal(42));
        EXPECT_EQ(on("icx_guid", x, 231, {{"timeout", timeout}}), retVal("CertificateX_get_Subject"));
        // The read just before recorded a past time once more, so this one meets a GUID that is
        // expired on record and must still be answered.
        EXPECT_EQ(on("icx_guid", x, 231), retVal("CertificateX_get_Subject"));
        // The log was cleared at the start of the case, so an empty list means that none of these
        // requests freed anything.
        EXPECT_TRUE(freed("CertificateCollectionX_free").empty());
        EXPECT_TRUE(freed("CertificateX_free").empty());
    }
}

// What ends a handle is the cap on its kind. One object more than the cap frees the one unused for
// longest, and its GUID then answers as out of date.
TEST_F(Dispatcher, LiveHandlesAreCappedLeastRecentlyUsedFirst) {
    // The first number caps collections and the second certificates, as the counts checked below
    // show.
    handleStoreProbe::setLimits({3, 4});
    std::vector<QString> collections{collection};
    while (collections.size() < 3) collections.push_back(send({{"QUVOFunctionID", 100}})["RetVal"].toString());
    on("iccx_guid", collections[0], 112);  // used: now the second is the least recent
    // Must be read now: once the collection is evicted, its GUID no longer leads to the handle.
    void* const second = handleStoreProbe::handleOf(collections[1]);
    // Clears the log, so the frees listed next are those caused by the fourth collection.
    fake().reset();
    const QString fourth = send({{"QUVOFunctionID", 100}})["RetVal"].toString();
    EXPECT_EQ(freed("CertificateCollectionX_free"), std::vector<void*>{second});
    EXPECT_EQ(on("iccx_guid", collections[1], 112), kOutOfDate);
    // The first collection is the oldest, yet it survives because of the request made on it above.
    // Going by age alone would have freed it.
    for (const QString& live : {collections[0], collections[2], fourth}) {
        EXPECT_EQ(on("iccx_guid", live, 112), retVal(42));
    }
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Collection), 3);

    // Certificates likewise, each kind against its own cap.
    std::vector<QString> made;
    // With the fixture's certificate this makes eleven for a cap of 4, so seven go: the fixture's
    // own and made[0] to made[5]. That leaves made[6] to made[9].
    for (int i = 0; i < 10; ++i) made.push_back(onColl(103, {{"parameterValue1", 0}})["RetVal"].toString());
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Certificate), 4);
    // Ten new certificates have pushed out no collection, so the kinds are counted apart.
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Collection), 3);
    // made[5] is the last one evicted and made[9] the newest alive, so the two checks sit on
    // either side of the cap.
    EXPECT_EQ(on("icx_guid", made[5], 231), kOutOfDate);
    EXPECT_EQ(on("icx_guid", made[9], 231), retVal("CertificateX_get_Subject"));
}
