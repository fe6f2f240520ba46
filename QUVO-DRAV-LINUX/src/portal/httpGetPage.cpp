/*
 * Downloads the notice page on its own thread and saves it only when the request succeeded.
 */
#include "httpGetPage.h"

#include "HttpClient.h"
#include "portalProtocol.h"

CHttpGetPage::~CHttpGetPage() { wait(); }

void CHttpGetPage::run() { getNotificationPage(); }

bool CHttpGetPage::getNotificationPage() {
    const std::string project = portal::projectId();
    // A project id "P1" gives "/quvoPLVData/client/notice/P1/notice.html"; without one the common
    // page is used.
    const std::string path = project.empty() ? std::string(NET_NTY_PATH) : NET_NTY_PATH_1 + project + NET_NTY_PATH_2;
    CHttpClient client;
    std::string page;
    if (!client.HttpGet(portal::serverUrl(path), page, portal::kRequestTimeout)) return false;
    // The bytes are kept as served.
    return portal::saveTmpFile("notice.html", QByteArray::fromStdString(page));
}
