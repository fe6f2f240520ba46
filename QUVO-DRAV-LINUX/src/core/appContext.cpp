#include "appContext.h"

QMutex mutexLogin;
QMutex mutexServiceList;
QMutex mutexChannelList;
QMutex mutexRecommendList;

CAppContext::CAppContext() = default;

// The handles in m_handles belong to the library and live as long as the process.
CAppContext::~CAppContext() = default;
