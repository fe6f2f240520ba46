#include "loadMOTRU.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtDebug>

#include <dlfcn.h>

loadMOTRU* loadMOTRU::m_pInstance = nullptr;

namespace {
QMutex g_MOTRU_Mutex;
}

loadMOTRU* loadMOTRU::getInstance() {
    QMutexLocker lock(&g_MOTRU_Mutex);
    if (m_pInstance) return m_pInstance;
    auto* table = new loadMOTRU;
    if (table->dlsymAllInterface() != 0) {
        delete table;
        return nullptr;
    }
    m_pInstance = table;
    return m_pInstance;
}

int loadMOTRU::dlsymAllInterface(const char* path) {
#ifdef MOTRU_SANITIZE
    // AddressSanitizer ends the process on deep binding: sanitizer builds bind nothing.
    qDebug("%s: not bound under AddressSanitizer", path);
    return -1;
#endif
    // The handle is kept open for the life of the process.
    void* handle = ::dlopen(path, RTLD_LAZY | RTLD_DEEPBIND);
    const char* err = ::dlerror();
    qDebug("%s", err ? err : "");
    if (!handle) return -1;
#define MOTRU_LOADER_BIND(slot, name)                                         \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));       \
    if (!name) return -2;
    MOTRU_EXPORTS(MOTRU_LOADER_BIND)
#undef MOTRU_LOADER_BIND
    return 0;
}
