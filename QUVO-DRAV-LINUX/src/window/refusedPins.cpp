/*
 * Keeps a process-wide set of serial numbers behind one mutex; each call locks it once, so
 * contains followed by note is two separate steps.
 */
#include "refusedPins.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace refusedPins {

namespace {
QMutex g_mutex;
QSet<QString> g_keys;
}  // namespace

bool contains(const QString& keySN) {
    QMutexLocker lock(&g_mutex);
    return g_keys.contains(keySN);
}

void note(const QString& keySN) {
    QMutexLocker lock(&g_mutex);
    g_keys.insert(keySN);
}

void forget(const QString& keySN) {
    QMutexLocker lock(&g_mutex);
    g_keys.remove(keySN);
}

void forgetAllBut(const QString& present) {
    QMutexLocker lock(&g_mutex);
    // Tested before the clear, so a serial that was never noted is not added.
    const bool keep = g_keys.contains(present);
    g_keys.clear();
    if (keep) g_keys.insert(present);
}

}  // namespace refusedPins
