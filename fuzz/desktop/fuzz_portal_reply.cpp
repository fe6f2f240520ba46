// Portal replies: GBK key=value text, the values the client reads, the lists
// inside them, and cookie lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appContext.h"
#include "klog.h"
#include "portalLists.h"
#include "portalProtocol.h"

KLog g_mklog("/dev/null");
CAppContext g_AppContext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const portal::Reply reply = portal::parseReply(bytes);
    portal::listResultCode(reply);
    for (const char* key : {"resultCode", "eventType", "id", "title", "content", "URL"}) portal::replyValue(reply, key);
    QList<CServiceApp> services;
    portal::parseServiceList(portal::replyValue(reply, "serviceList").toUtf8(), services);
    QList<CChannel> channels;
    portal::parseChannelList(portal::replyValue(reply, "channelList").toUtf8(), channels);
    std::string id;
    portal::sessionIdFromCookieLine(bytes, id);
    return 0;
}
