#include "handleCost.h"

#include "loadMOTRU.h"

namespace handleCost {

// The size query of the certificate's content answers its Base64 with room
// for the terminating zero, never less than the export's fixed hint: the DER
// is at most three quarters of it.
qint64 certificate(const loadMOTRU& m, void* certificate) {
    int room = 0;
    m.CertificateX_get_Content(certificate, nullptr, &room);
    const qint64 der = qMax(0, room - 1) / 4 * 3;
    return kCertificate + static_cast<qint64>(kPerDerByte * static_cast<double>(der));
}

// Each certificate is taken out and let go again: taking one out of a loaded
// collection shares its parsed certificate and leaves the collection's last
// error as Load left it.
qint64 collection(const loadMOTRU& m, void* collection) {
    int count = 0;
    m.CertificateCollectionX_get_Size(collection, &count);
    qint64 bytes = kCollection;
    for (int i = 0; i < count; ++i) {
        void* taken = nullptr;
        m.CertificateCollectionX_GetAt(collection, i, &taken);
        if (!taken) continue;
        bytes += certificate(m, taken);
        m.CertificateX_free(taken);
    }
    return bytes;
}

}  // namespace handleCost
