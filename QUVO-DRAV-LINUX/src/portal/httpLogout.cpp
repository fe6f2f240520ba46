/*
 * Posts the logout on its own thread; destruction waits for it.
 */
#include "httpLogout.h"

#include "portalProtocol.h"

CHttpLogout::~CHttpLogout() { wait(); }

void CHttpLogout::run() { doLogout(); }

void CHttpLogout::doLogout() { portal::postWithSession(NET_LOGOUT_PATH, portal::formBody()); }
