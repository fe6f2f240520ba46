#include "httpLogin.h"

#include "portalProtocol.h"

CHttpLogin::~CHttpLogin() { wait(); }

void CHttpLogin::run() { doLogin(); }

// A failed login leaves the old cookie; its reply is not read.
void CHttpLogin::doLogin() { portal::login(portal::kRequestTimeout); }
