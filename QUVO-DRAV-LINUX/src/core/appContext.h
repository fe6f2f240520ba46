// The program's shared state: portal session and lists, the page and service
// opened last, and the handles of the local certificate service.
#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <list>
#include <string>

#include "ServiceApp.h"

// One GUID of the local certificate service and the library object it names.
struct ServiceHandle {
    enum class Kind { Collection, Certificate };
    // Where the user PIN that a certificate object holds came from.
    enum class PinSource { None, Page, Prompt };

    QString guid;
    void* handle;  // owned by the library
    Kind kind;
    qint64 expiry;  // seconds since 1970, as last recorded
    PinSource pin = PinSource::None;
    qint64 bytes = 0;  // what the library object is reckoned to hold
    quint64 used = 0;  // when it was last used: a count of uses of the store
};

// The local service's handles, one entry per GUID, kept by the service's
// handle store. Each kind has its own list and its own cap; an entry's place
// in its list is its use order. Both kinds together have a budget of the
// memory their library objects hold.
struct ServiceHandles {
    using Order = std::list<ServiceHandle>;
    static constexpr int kinds = 2;
    static int index(ServiceHandle::Kind kind) { return kind == ServiceHandle::Kind::Collection ? 0 : 1; }

    Order byUse[kinds];                      // most recently used first
    QHash<QString, Order::iterator> byGuid;  // every entry of both lists
    // With a key of four certificates the objects at these caps stay far below
    // 64 MiB: a loaded collection holds about 24 KiB, a certificate object 8 KiB.
    static constexpr int kDefaultCaps[kinds] = {256, 2048};
    int caps[kinds] = {kDefaultCaps[0], kDefaultCaps[1]};  // live handles per kind
    // A key with many containers or large certificates makes each loaded
    // collection far larger: the objects' bytes are capped as well.
    static constexpr qint64 kDefaultByteBudget = 48 * 1024 * 1024;
    qint64 byteBudget = kDefaultByteBudget;
    qint64 bytes = 0;  // reckoned for the live handles of both kinds
    quint64 uses = 0;  // uses of the store so far
};

class CAppContext {
public:
    CAppContext();
    ~CAppContext();
    CAppContext(const CAppContext&) = delete;
    CAppContext& operator=(const CAppContext&) = delete;

    std::atomic<bool> m_bOnline{false};
    std::atomic<int> m_nNetState{0};  // 1 not connected, 2 connected
    std::atomic<bool> m_bServerReachable{false};

    std::string m_strCookie;                // "JSESSIONID=<id>"; under mutexLogin
    QList<QString> m_listMsgId;             // urgent messages shown; message poll thread only
    QList<CServiceApp> m_listService;       // under mutexServiceList
    QList<CChannel> m_listChannel;          // under mutexChannelList
    QList<CServiceApp> m_listRecommendApp;  // under mutexRecommendList

    // Under m_mutex from here on. The local service takes it after its own
    // g_ServiceMutex, never before, and never across a library call or a wait
    // for the GUI thread.
    std::string m_strChannelId;
    CServiceApp m_curService;
    ServiceHandles m_handles;

    QMutex m_mutex;
};

extern CAppContext g_AppContext;

// Guards of the portal fields above; never two of these held at once.
extern QMutex mutexLogin;
extern QMutex mutexServiceList;
extern QMutex mutexChannelList;
extern QMutex mutexRecommendList;
