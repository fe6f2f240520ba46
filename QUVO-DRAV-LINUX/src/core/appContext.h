// The program's shared state: portal session and lists, the page and service
// opened last, and the handle maps of the local certificate service.
#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <atomic>
#include <string>

#include "ServiceApp.h"

class CAppContext {
public:
    CAppContext();
    ~CAppContext();
    CAppContext(const CAppContext&) = delete;
    CAppContext& operator=(const CAppContext&) = delete;

    std::atomic<bool> m_bOnline{false};
    std::atomic<int> m_nNetState{0};  // 1 not connected, 2 connected
    std::atomic<bool> m_bServerReachable{false};

    std::string m_strCookie;              // "JSESSIONID=<id>"; under mutexLogin
    QList<QString> m_listMsgId;           // urgent messages shown; message poll thread only
    QList<CServiceApp> m_listService;     // under mutexServiceList
    QList<CChannel> m_listChannel;        // under mutexChannelList
    QList<CServiceApp> m_listRecommendApp;  // under mutexRecommendList

    // Under m_mutex from here on.
    std::string m_strChannelId;
    CServiceApp m_curService;
    QMap<QString, void*> m_mapCollection;   // GUID -> collection handle (owned by the library)
    QMap<QString, void*> m_mapCertificate;  // GUID -> certificate handle (owned by the library)
    QMap<QString, long> m_mapGuidExpire;    // GUID -> expiry, seconds since 1970

    QMutex m_mutex;
};

extern CAppContext g_AppContext;

// Guards of the portal fields above; never two of these held at once.
extern QMutex mutexLogin;
extern QMutex mutexServiceList;
extern QMutex mutexChannelList;
extern QMutex mutexRecommendList;
