/*
 * Builds the body from the context's current service under its mutex, then posts it with the lock
 * released, so a slow portal does not hold up other threads.
 */
#include "httpCallService.h"

#include <QMutexLocker>

#include "appContext.h"
#include "portalProtocol.h"

CHttpCallService::~CHttpCallService() { wait(); }

void CHttpCallService::run() {
    {
        QMutexLocker lock(&g_AppContext.m_mutex);
        m_strBody = "serviceCode=" + g_AppContext.m_curService.m_strServiceCode;
    }
    doClickService();
}

void CHttpCallService::doClickService() {
    if (!g_AppContext.m_bOnline) return;
    portal::postWithSession(NET_CALL_SERVICE_PATH, portal::formBody(m_strBody));
}
