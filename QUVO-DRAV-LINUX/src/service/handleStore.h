// The GUIDs under which the service names library objects to web pages: the
// three maps of g_AppContext, each access under its m_mutex. A handle lives
// until it is the least recently used of its kind when a new one would pass
// the cap; then the library object is freed. Expiry is recorded, never acted on.
#pragma once

#include <QString>

#include <vector>

namespace handleStore {

enum class Kind { Collection, Certificate };

// Where the PIN a certificate object holds came from.
enum class PinSource { None, Page, Prompt };

struct Limits {
    int collections = 4096;
    int certificates = 16384;
};
// For tests; the default limits otherwise.
void setLimits(const Limits& limits);

// A handle taken out of the store, for the caller to free with the library.
struct Released {
    Kind kind;
    void* handle;
};
using ReleasedList = std::vector<Released>;

// Stores a non-null handle under a new GUID ("{8-4-4-4-12}", lower case) and
// returns the GUID. When the kind is at its cap, the least recently used
// handle of that kind goes to released.
QString addCollection(void* handle, ReleasedList* released);
QString addCertificate(void* handle, ReleasedList* released);

// The handle under guid (exact text), or null when there is none. A handle
// found becomes the most recently used of its kind.
void* collection(const QString& guid);
void* certificate(const QString& guid);

// The handle under guid, of either kind, whatever its expiry; changes nothing.
void* handleOf(const QString& guid);

void recordExpiry(const QString& guid, qint64 expiry);
// The recorded expiry, or -1 when none.
qint64 expiryOf(const QString& guid);

// The PIN source of the certificate object under guid (None for an unknown GUID).
PinSource pinSource(const QString& guid);
void setPinSource(const QString& guid, PinSource source);

// Live handles of a kind.
int count(Kind kind);

}  // namespace handleStore
