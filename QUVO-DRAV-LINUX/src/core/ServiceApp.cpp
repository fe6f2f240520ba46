/*
 * Gives CServiceApp memberwise copies, so each copy owns its own strings.
 */
#include "ServiceApp.h"

CServiceApp::CServiceApp() = default;
CServiceApp::CServiceApp(const CServiceApp& other) = default;
CServiceApp& CServiceApp::operator=(const CServiceApp& other) = default;
CServiceApp::~CServiceApp() = default;
