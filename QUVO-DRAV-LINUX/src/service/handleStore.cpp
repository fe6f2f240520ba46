/*
 * Keeps library handles under fresh GUIDs and picks which to give up when a kind passes its cap or
 * the store its byte budget. Each kind has a list running from the latest use to the oldest, and
 * byGuid maps a GUID to its place in that list. A use moves the entry to the front and stamps it
 * from one rising counter, so ages compare across kinds. Entries given up are only collected in
 * released; freeing them is left to the caller, after the mutex is let go.
 */
#include "handleStore.h"

#include <QMutexLocker>
#include <QUuid>

#include <algorithm>
#include <iterator>

#include "sanitizerBuild.h"

#ifdef QUVO_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace handleStore {

namespace {

ServiceHandles& table() { return g_AppContext.m_handles; }

// order must be the list that holds entry. The map is cleared first, because the erase destroys
// the GUID text and ends the iterator the map holds.
void drop(ServiceHandles& t, ServiceHandles::Order& order, ServiceHandles::Order::iterator entry,
          ReleasedList* released) {
    released->push_back({entry->kind, entry->handle});
    t.bytes -= entry->bytes;
    t.byGuid.remove(entry->guid);
    order.erase(entry);
}

// The least recently used entry of the list but spare, or its end.
ServiceHandles::Order::iterator oldest(ServiceHandles::Order& order, const QString& spare) {
    for (auto it = order.end(); it != order.begin();) {
        --it;
        if (it->guid != spare) return it;
    }
    return order.end();
}

// Frees the least recently used handles of both kinds, sparing the one in
// use, while the store is past its budget.
void keepWithinBudget(ServiceHandles& t, const QString& spare, ReleasedList* released) {
    while (t.bytes > t.byteBudget) {
        ServiceHandles::Order* from = nullptr;
        ServiceHandles::Order::iterator entry;
        for (ServiceHandles::Order& order : t.byUse) {
            const auto candidate = oldest(order, spare);
            // A lower stamp means a use longer ago: with candidates stamped 7 and 4, the one
            // stamped 4 goes first, whatever its kind.
            if (candidate != order.end() && (!from || candidate->used < entry->used)) {
                from = &order;
                entry = candidate;
            }
        }
        // Nothing but the spared entry is left; it stays even when it alone exceeds the budget.
        if (!from) return;
        drop(t, *from, entry, released);
    }
}

}  // namespace

QString add(Kind kind, void* handle, qint64 expiry, ReleasedList* released, qint64 bytes) {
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
    order.push_front(ServiceHandle{guid, handle, kind, expiry, PinSource::None, bytes, ++t.uses});
    t.byGuid.insert(guid, order.begin());
    t.bytes += bytes;
    // At least 1, so the entry just put at the front survives a cap of zero or less. With a cap of
    // 2 and two entries held, a third makes the size 3 and the last one is dropped.
    const size_t cap = static_cast<size_t>(std::max(t.caps[ServiceHandles::index(kind)], 1));
    while (order.size() > cap) drop(t, order, std::prev(order.end()), released);
    keepWithinBudget(t, guid, released);
    return guid;
}

void charge(const QString& guid, qint64 bytes, ReleasedList* released) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    ServiceHandles& t = table();
    const auto found = t.byGuid.constFind(guid);
    if (found == t.byGuid.constEnd()) return;
    // Only the difference is added: a total of 100 with this entry going from 20 to 50 becomes
    // 130.
    t.bytes += bytes - found.value()->bytes;
    found.value()->bytes = bytes;
    keepWithinBudget(t, guid, released);
}

void* find(Kind kind, const QString& guid, PinSource* pin) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    ServiceHandles& t = table();
    const auto found = t.byGuid.constFind(guid);
    // A GUID of the other kind is treated like an unknown one: its place in the order and the
    // caller's pin stay untouched.
    if (found == t.byGuid.constEnd() || found.value()->kind != kind) return nullptr;
    ServiceHandles::Order& order = t.byUse[ServiceHandles::index(kind)];
    // splice relinks the node without invalidating iterators, so the one stored in byGuid stays
    // right.
    order.splice(order.begin(), order, found.value());
    found.value()->used = ++t.uses;
    if (pin) *pin = found.value()->pin;
    return found.value()->handle;
}

// Does not count as a use, and an unknown GUID is ignored.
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

// The mark is cleared under the same lock that collects the handle, so the next call does not
// return it again unless it is marked anew. The entries stay in the store, so the caller must not
// free these handles.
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
