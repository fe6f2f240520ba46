// What the library objects behind the service's GUIDs are reckoned to hold,
// asked of the library: a collection by the certificates it has loaded, a
// certificate object by its certificate. Measured with the virtual key's
// certificates (RSA and SM2, of 16 and 64 containers, and with extensions of
// 100 KiB): a parsed certificate holds about 2 bytes for each byte of its
// DER besides a few KiB of its own, in a collection and in an object alike
// (2.2 under the thread checker's allocator).
#pragma once

#include <QtGlobal>

class loadMOTRU;

namespace handleCost {

constexpr qint64 kCollection = 4 * 1024;   // an empty collection and its entry in the store
constexpr qint64 kCertificate = 4 * 1024;  // a certificate, besides its DER
constexpr double kPerDerByte = 2.5;

// A collection with what it has loaded.
qint64 collection(const loadMOTRU& m, void* collection);
// A certificate object, as if it held its certificate alone.
qint64 certificate(const loadMOTRU& m, void* certificate);

}  // namespace handleCost
