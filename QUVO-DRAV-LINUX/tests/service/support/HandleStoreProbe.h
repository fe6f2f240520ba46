// Tests' view of the service's handle store in g_AppContext: its caps, what
// it holds; each under the context's m_mutex, changing no use order.
#pragma once

#include <QMutexLocker>
#include <QString>

#include "appContext.h"
#include "handleStore.h"

namespace handleStoreProbe {

struct Limits {
    int collections = ServiceHandles::kDefaultCaps[0];
    int certificates = ServiceHandles::kDefaultCaps[1];
};

// The caps of live handles; the defaults without arguments.
inline void setLimits(const Limits& limits = {}) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    g_AppContext.m_handles.caps[ServiceHandles::index(handleStore::Kind::Collection)] = limits.collections;
    g_AppContext.m_handles.caps[ServiceHandles::index(handleStore::Kind::Certificate)] = limits.certificates;
}

// Live handles of a kind.
inline int count(handleStore::Kind kind) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return static_cast<int>(g_AppContext.m_handles.byUse[ServiceHandles::index(kind)].size());
}

// The handle under guid, of either kind; null when there is none.
inline void* handleOf(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto found = g_AppContext.m_handles.byGuid.constFind(guid);
    return found == g_AppContext.m_handles.byGuid.constEnd() ? nullptr : found.value()->handle;
}

// The recorded expiry, or -1 when there is no such GUID.
inline qint64 expiryOf(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto found = g_AppContext.m_handles.byGuid.constFind(guid);
    return found == g_AppContext.m_handles.byGuid.constEnd() ? -1 : found.value()->expiry;
}

}  // namespace handleStoreProbe
