/*
 * Fetches the service list of channel 1 on its own thread, appending to the shared list under
 * mutexRecommendList.
 */
#include "httpRecommendAppList.h"

#include "appContext.h"
#include "portalLists.h"

CHttpRecommendAppList::~CHttpRecommendAppList() { wait(); }

void CHttpRecommendAppList::run() { getRecommendList(); }

int CHttpRecommendAppList::getRecommendList() {
    return portal::fetchServiceList(RECOMMENDED_CHANNEL_ID, g_AppContext.m_listRecommendApp, mutexRecommendList);
}
