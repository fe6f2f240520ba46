// The local service's dispatcher on request bodies, against the recording
// stand-in library, with a PIN prompt that answers at once and small handle
// caps. "$C" and "$X" in the input stand for a live collection and
// certificate GUID. The input as a library text must also give the reply
// bytes Qt writes for it.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FakeMotru.h"
#include "appContext.h"
#include "HandleStoreProbe.h"
#include "klog.h"
#include "localService.h"
#include "replyJson.h"

KLog g_mklog("/dev/null");
CAppContext g_AppContext;

namespace {

struct Setup {
    QByteArray collection, certificate;
    Setup() {
        setMotruTable(fakemotru::Fake::instance().table());
        setPinPrompt([](char* pin, void*) { std::strcpy(pin, "1234"); });
        setFileChooser([] { return QString(); });
        handleStoreProbe::setLimits({8, 32});
    }
    // GUIDs that the last input may have pushed out are made anew.
    void refresh() {
        if (collection.isEmpty() || !handleStoreProbe::handleOf(QString::fromLatin1(collection))) {
            collection = dispatch(R"({"QUVOFunctionID":100})", nullptr)["RetVal"].toString().toLatin1();
        }
        if (certificate.isEmpty() || !handleStoreProbe::handleOf(QString::fromLatin1(certificate))) {
            certificate = dispatch(R"({"QUVOFunctionID":103,"iccx_guid":")" + collection + R"(","parameterValue1":0})",
                                   nullptr)["RetVal"]
                              .toString()
                              .toLatin1();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    setup.refresh();
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QByteArray body = input;
    body.replace("$C", setup.collection);
    body.replace("$X", setup.certificate);
    fakemotru::Fake::instance().reset();
    dispatch(body, nullptr);

    QByteArray mine;
    replyJson::retValUtf8(mine, input.constData(), input.size());
    const QJsonObject expected{{"RetVal", QString::fromUtf8(input.constData(), input.size())}};
    if (mine != QJsonDocument(expected).toJson(QJsonDocument::Compact)) std::abort();
    return 0;
}
