// The local service's dispatcher on request bodies, against the recording
// stand-in library, with a PIN prompt that answers at once. "$C" and "$X" in
// the input stand for a live collection and certificate GUID.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>

#include "FakeMotru.h"
#include "appContext.h"
#include "klog.h"
#include "localService.h"

KLog g_mklog("/dev/null");
CAppContext g_AppContext;

namespace {

struct Setup {
    QByteArray collection, certificate;
    Setup() {
        setMotruTable(fakemotru::Fake::instance().table());
        setPinPrompt([](char* pin, void*) { std::strcpy(pin, "1234"); });
        setFileChooser([] { return QString(); });
        collection = dispatch(R"({"QUVOFunctionID":100})", nullptr)["RetVal"].toString().toLatin1();
        certificate = dispatch(R"({"QUVOFunctionID":103,"iccx_guid":")" + collection + R"(","parameterValue1":0})",
                               nullptr)["RetVal"]
                          .toString()
                          .toLatin1();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    body.replace("$C", setup.collection);
    body.replace("$X", setup.certificate);
    fakemotru::Fake::instance().reset();
    dispatch(body, nullptr);
    return 0;
}
