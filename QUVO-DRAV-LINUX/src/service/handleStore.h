// The GUIDs under which the service names library objects to web pages: the
// three maps of g_AppContext, each access under its m_mutex. Handles are kept
// for the life of the process.
#pragma once

#include <QString>

namespace handleStore {

// Stores a non-null handle under a new GUID ("{8-4-4-4-12}", lower case) and returns the GUID.
QString addCollection(void* handle);
QString addCertificate(void* handle);

// The handle under guid (exact text), or null.
void* collection(const QString& guid);
void* certificate(const QString& guid);

void recordExpiry(const QString& guid, qint64 expiry);
// The recorded expiry, or -1 when none.
qint64 expiryOf(const QString& guid);

}  // namespace handleStore
