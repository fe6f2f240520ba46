/*
 * Fetches the business channel's services on its own thread, handing over the shared list together
 * with its mutex.
 */
#include "httpGetServiceList.h"

#include "appContext.h"
#include "portalLists.h"

CHttpGetServiceList::~CHttpGetServiceList() { wait(); }

void CHttpGetServiceList::run() { getOneServiceList(); }

int CHttpGetServiceList::getOneServiceList() {
    return portal::fetchServiceList(BUSINESS_CHANNEL_ID, g_AppContext.m_listService, mutexServiceList);
}
