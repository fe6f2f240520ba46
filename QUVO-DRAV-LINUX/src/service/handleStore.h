// The GUIDs under which the service names library objects to web pages:
// g_AppContext.m_handles, one entry per GUID. A handle lives until it is the
// least recently used of its kind when a new one would pass the kind's cap,
// or the least recently used of all while the bytes its objects are reckoned
// to hold pass the store's budget; then the library object is freed. Expiry
// is recorded, never acted on. A GUID names one kind: a collection GUID is no
// key for certificate functions.
//
// Locks: g_ServiceMutex (held by the dispatcher) first, then
// g_AppContext.m_mutex, which each function here holds for its one access of
// the table, never across a library call or a wait for the GUI thread.
#pragma once

#include <QString>

#include <vector>

#include "appContext.h"

namespace handleStore {

using Kind = ServiceHandle::Kind;
using PinSource = ServiceHandle::PinSource;

// A handle taken out of the store, for the caller to free with the library.
struct Released {
    Kind kind;
    void* handle;
};
using ReleasedList = std::vector<Released>;

// Stores a non-null handle under a new GUID ("{8-4-4-4-12}", lower case) with
// the given expiry and what its object holds, and returns the GUID. When the
// kind is past its cap, its least recently used handles go to released; while
// the store is past its budget, the least recently used of all but this one.
QString add(Kind kind, void* handle, qint64 expiry, ReleasedList* released, qint64 bytes = 0);

// What the object under guid holds from now on; handles go to released as add says.
void charge(const QString& guid, qint64 bytes, ReleasedList* released);

// The handle of that kind under guid (exact text), or null when there is none.
// A handle found becomes the most recently used of its kind; pin, when given,
// gets its PIN source.
void* find(Kind kind, const QString& guid, PinSource* pin = nullptr);

void recordExpiry(const QString& guid, qint64 expiry);
void setPinSource(const QString& guid, PinSource source);

// The certificate handles whose PIN came from a page; their PIN source is None
// from now on.
std::vector<void*> takePagePins();

}  // namespace handleStore
