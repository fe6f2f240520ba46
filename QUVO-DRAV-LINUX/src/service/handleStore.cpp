#include "handleStore.h"

#include <QMutexLocker>
#include <QUuid>

#include "appContext.h"

namespace handleStore {

namespace {

QString add(QMap<QString, void*>& map, void* handle) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    QString guid;
    do {
        guid = QUuid::createUuid().toString();
    } while (g_AppContext.m_mapCollection.contains(guid) || g_AppContext.m_mapCertificate.contains(guid));
    map.insert(guid, handle);
    return guid;
}

void* find(const QMap<QString, void*>& map, const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return map.value(guid, nullptr);
}

}  // namespace

QString addCollection(void* handle) { return add(g_AppContext.m_mapCollection, handle); }

QString addCertificate(void* handle) { return add(g_AppContext.m_mapCertificate, handle); }

void* collection(const QString& guid) { return find(g_AppContext.m_mapCollection, guid); }

void* certificate(const QString& guid) { return find(g_AppContext.m_mapCertificate, guid); }

void recordExpiry(const QString& guid, qint64 expiry) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    g_AppContext.m_mapGuidExpire.insert(guid, static_cast<long>(expiry));
}

qint64 expiryOf(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return g_AppContext.m_mapGuidExpire.value(guid, -1);
}

}  // namespace handleStore
