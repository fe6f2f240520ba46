// The largest request the service works on, over real sockets against the
// real library: a function with a text argument works on about its whole
// body many times over, and a body past the work's part of the memory ceiling
// is refused; other requests of any size the server kit takes are answered.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <string>

#include "HttpTestClient.h"
#include "RealLibrary.h"
#include "serviceMemory.h"

using servicetest::RealLibrary;

namespace {

// The request with its "parameterValue1" a text that makes the body that many bytes long.
std::string bodyOf(QJsonObject request, qint64 bytes) {
    request["parameterValue1"] = "";
    const std::string empty = QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
    request["parameterValue1"] = QString(static_cast<int>(bytes - static_cast<qint64>(empty.size())), 'a');
    return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

TEST_F(RealLibrary, TextRequestsPastTheWorkOfTheCeilingAreRefused) {
    const QString collection = loadedCollection("rsa", false);
    const QString certificate = onColl(103, collection, {{"parameterValue1", 0}}).toString();
    constexpr qint64 kLargest = serviceMemory::kLargestTextRequest;
    const QJsonObject envelope{{"QUVOFunctionID", 214}, {"icx_guid", certificate}};
    const struct {
        const char* name;
        std::string body;
        int status;
        const char* reply;  // its start
    } cases[] = {
        {"envelope at the bound", bodyOf(envelope, kLargest), 200, "{\"RetVal\":\"MI"},
        {"envelope a byte over", bodyOf(envelope, kLargest + 1), 413, "Payload Too Large"},
        {"signature a byte over", bodyOf({{"QUVOFunctionID", 201}, {"icx_guid", certificate}}, kLargest + 1), 413,
         "Payload Too Large"},
        {"provider list a byte over", bodyOf({{"QUVOFunctionID", 151}, {"iccx_guid", collection}}, kLargest + 1), 413,
         "Payload Too Large"},
        // A number argument, and requests the library never sees.
        {"collection size", bodyOf({{"QUVOFunctionID", 112}, {"iccx_guid", collection}}, kLargest + 1), 200,
         "{\"RetVal\":1}"},
        {"no such function", bodyOf({{"QUVOFunctionID", 101}}, kLargest + 1), 200, "{}"},
        {"not JSON", std::string(kLargest + 1, 'x'), 200, "{\"ErrorTip\":"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const httptest::Response r =
            servicetest::whileGuiRuns([&] { return httptest::postOnce(listeners->http->serverPort(), tc.body); });
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.body.rfind(tc.reply, 0), 0u) << r.body.substr(0, 64);
    }
    // The service answers on.
    EXPECT_EQ(onColl(112, collection), QJsonValue(1));
}
