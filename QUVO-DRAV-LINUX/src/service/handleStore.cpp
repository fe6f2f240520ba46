#include "handleStore.h"

#include <QMutexLocker>
#include <QUuid>

#include <algorithm>

#include "sanitizerBuild.h"

#ifdef QUVO_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace handleStore {

namespace {

ServiceHandles& table() { return g_AppContext.m_handles; }

}  // namespace

QString add(Kind kind, void* handle, qint64 expiry, ReleasedList* released) {
#ifdef QUVO_ASAN
    // A handle still live at exit is the store's on purpose: the table that holds it is destroyed
    // before the leak check runs.
    __lsan_ignore_object(handle);
#endif
    QMutexLocker lock(&g_AppContext.m_mutex);
    ServiceHandles& t = table();
    ServiceHandles::Order& order = t.byUse[ServiceHandles::index(kind)];
    QString guid;
    do {
        guid = QUuid::createUuid().toString();
    } while (t.byGuid.contains(guid));
    order.push_front(ServiceHandle{guid, handle, kind, expiry});
    t.byGuid.insert(guid, order.begin());
    const size_t cap = static_cast<size_t>(std::max(t.caps[ServiceHandles::index(kind)], 1));
    while (order.size() > cap) {
        const ServiceHandle& oldest = order.back();
        released->push_back({kind, oldest.handle});
        t.byGuid.remove(oldest.guid);
        order.pop_back();
    }
    return guid;
}

void* find(Kind kind, const QString& guid, PinSource* pin) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    ServiceHandles& t = table();
    const auto found = t.byGuid.constFind(guid);
    if (found == t.byGuid.constEnd() || found.value()->kind != kind) return nullptr;
    ServiceHandles::Order& order = t.byUse[ServiceHandles::index(kind)];
    order.splice(order.begin(), order, found.value());
    if (pin) *pin = found.value()->pin;
    return found.value()->handle;
}

void recordExpiry(const QString& guid, qint64 expiry) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto found = table().byGuid.constFind(guid);
    if (found != table().byGuid.constEnd()) found.value()->expiry = expiry;
}

void setPinSource(const QString& guid, PinSource source) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto found = table().byGuid.constFind(guid);
    if (found != table().byGuid.constEnd()) found.value()->pin = source;
}

std::vector<void*> takePagePins() {
    QMutexLocker lock(&g_AppContext.m_mutex);
    std::vector<void*> handles;
    for (ServiceHandle& entry : table().byUse[ServiceHandles::index(Kind::Certificate)]) {
        if (entry.pin != PinSource::Page) continue;
        entry.pin = PinSource::None;
        handles.push_back(entry.handle);
    }
    return handles;
}

}  // namespace handleStore
