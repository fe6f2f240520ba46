// The XML lists of portal replies: services and channels.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "appContext.h"
#include "klog.h"
#include "portalLists.h"

KLog g_mklog("/dev/null");
CAppContext g_AppContext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray xml(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QList<CServiceApp> services;
    portal::parseServiceList(xml, services);
    QList<CChannel> channels;
    portal::parseChannelList(xml, channels);
    return 0;
}
