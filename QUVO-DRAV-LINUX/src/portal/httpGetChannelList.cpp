/*
 * Fetches the channel list in one run of its own thread and appends it to the context's shared
 * list. Request, result code and parsing must all succeed before the first append.
 */
#include "httpGetChannelList.h"

#include <QMutexLocker>

#include "HttpClient.h"
#include "appContext.h"
#include "portalLists.h"
#include "portalProtocol.h"

CHttpGetChannelList::~CHttpGetChannelList() { wait(); }

void CHttpGetChannelList::run() { getChannelList(); }

int CHttpGetChannelList::getChannelList() {
    CHttpClient client;
    std::string resp;
    if (!client.HttpPost(portal::serverUrl(NET_GET_CHANNEL_PATH), portal::formBody(), resp, portal::kRequestTimeout))
        return -1;
    const portal::Reply reply = portal::parseReply(resp);
    if (portal::listResultCode(reply) != 0) return -1;
    // Parsed into a local list first, so a malformed reply leaves the shared one as it was.
    QList<CChannel> channels;
    if (!portal::parseChannelList(portal::replyValue(reply, "channelList").toUtf8(), channels)) return -1;
    for (const CChannel& channel : channels) {
        QMutexLocker lock(&mutexChannelList);
        g_AppContext.m_listChannel.append(channel);
    }
    return 0;
}
