/*
 * Copies the context's channel id under its mutex on a worker thread and posts it after the lock
 * is released, so network time blocks no other user of the context.
 */
#include "httpCallChannel.h"

#include <QMutexLocker>

#include "appContext.h"
#include "portalProtocol.h"

CHttpCallChannel::~CHttpCallChannel() { wait(); }

void CHttpCallChannel::run() {
    {
        QMutexLocker lock(&g_AppContext.m_mutex);
        m_strBody = "channelID=" + g_AppContext.m_strChannelId;
    }
    doClickChannel();
}

void CHttpCallChannel::doClickChannel() {
    if (!g_AppContext.m_bOnline) return;
    portal::postWithSession(NET_CALL_CHANNEL_PATH, portal::formBody(m_strBody));
}
