#include "handleStore.h"

#include <QHash>
#include <QMutexLocker>
#include <QUuid>

#include <list>

#include "appContext.h"
#include "sanitizerBuild.h"

#ifdef QUVO_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace handleStore {

namespace {

// What the store keeps beside the context's maps for one GUID.
struct Use {
    std::list<QString>::iterator order;  // its place in the kind's order of use
    PinSource pin = PinSource::None;
};

// One kind of handle; everything under g_AppContext.m_mutex.
struct KindStore {
    Kind kind;
    QMap<QString, void*>& map;  // a map of g_AppContext
    std::list<QString> order;   // most recently used first
    QHash<QString, Use> uses;
};

KindStore g_collections{Kind::Collection, g_AppContext.m_mapCollection, {}, {}};
KindStore g_certificates{Kind::Certificate, g_AppContext.m_mapCertificate, {}, {}};
Limits g_limits;

KindStore& storeOf(Kind kind) { return kind == Kind::Collection ? g_collections : g_certificates; }

int limitOf(Kind kind) { return kind == Kind::Collection ? g_limits.collections : g_limits.certificates; }

// Takes guid's handle out of the store into released.
void removeLocked(KindStore& store, const QString& guid, ReleasedList* released) {
    const auto found = store.map.find(guid);
    if (found == store.map.end()) return;
    released->push_back({store.kind, found.value()});
    store.map.erase(found);
    g_AppContext.m_mapGuidExpire.remove(guid);
    const auto use = store.uses.find(guid);
    if (use != store.uses.end()) {
        store.order.erase(use->order);
        store.uses.erase(use);
    }
}

QString add(Kind kind, void* handle, ReleasedList* released) {
#ifdef QUVO_ASAN
    // A handle still live at exit is the store's on purpose: the maps that hold it are destroyed
    // before the leak check runs.
    __lsan_ignore_object(handle);
#endif
    KindStore& store = storeOf(kind);
    QMutexLocker lock(&g_AppContext.m_mutex);
    QString guid;
    do {
        guid = QUuid::createUuid().toString();
    } while (g_AppContext.m_mapCollection.contains(guid) || g_AppContext.m_mapCertificate.contains(guid));
    store.map.insert(guid, handle);
    store.order.push_front(guid);
    store.uses.insert(guid, Use{store.order.begin(), PinSource::None});
    while (store.map.size() > limitOf(kind) && store.order.size() > 1) {
        const QString oldest = store.order.back();
        removeLocked(store, oldest, released);
    }
    return guid;
}

void* find(Kind kind, const QString& guid) {
    KindStore& store = storeOf(kind);
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto found = store.map.constFind(guid);
    if (found == store.map.constEnd()) return nullptr;
    const auto use = store.uses.constFind(guid);
    if (use != store.uses.constEnd()) store.order.splice(store.order.begin(), store.order, use->order);
    return found.value();
}

}  // namespace

void setLimits(const Limits& limits) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    g_limits = limits;
}

QString addCollection(void* handle, ReleasedList* released) { return add(Kind::Collection, handle, released); }

QString addCertificate(void* handle, ReleasedList* released) { return add(Kind::Certificate, handle, released); }

void* collection(const QString& guid) { return find(Kind::Collection, guid); }

void* certificate(const QString& guid) { return find(Kind::Certificate, guid); }

void* handleOf(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    void* h = g_AppContext.m_mapCollection.value(guid, nullptr);
    return h ? h : g_AppContext.m_mapCertificate.value(guid, nullptr);
}

void recordExpiry(const QString& guid, qint64 expiry) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto recorded = g_AppContext.m_mapGuidExpire.find(guid);
    if (recorded != g_AppContext.m_mapGuidExpire.end()) {
        recorded.value() = static_cast<long>(expiry);
    } else if (g_AppContext.m_mapCollection.contains(guid) || g_AppContext.m_mapCertificate.contains(guid)) {
        g_AppContext.m_mapGuidExpire.insert(guid, static_cast<long>(expiry));
    }
}

qint64 expiryOf(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return g_AppContext.m_mapGuidExpire.value(guid, -1);
}

PinSource pinSource(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto use = g_certificates.uses.constFind(guid);
    return use == g_certificates.uses.constEnd() ? PinSource::None : use->pin;
}

void setPinSource(const QString& guid, PinSource source) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto use = g_certificates.uses.find(guid);
    if (use != g_certificates.uses.end()) use->pin = source;
}

int count(Kind kind) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return storeOf(kind).map.size();
}

}  // namespace handleStore
