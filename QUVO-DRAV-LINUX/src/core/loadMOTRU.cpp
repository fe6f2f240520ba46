#include "loadMOTRU.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtDebug>

#include <dlfcn.h>

#include "sanitizerBuild.h"

loadMOTRU* loadMOTRU::m_pInstance = nullptr;

namespace {
QMutex g_MOTRU_Mutex;

// The sanitizers' runtimes end the process on a deep-binding dlopen: their builds bind the
// library the ordinary way (it and the program use the same libraries, so nothing clashes).
#if defined(QUVO_ASAN) || defined(QUVO_TSAN)
constexpr int kOpenFlags = RTLD_LAZY;
#else
constexpr int kOpenFlags = RTLD_LAZY | RTLD_DEEPBIND;
#endif
}  // namespace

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
    // The handle is kept open for the life of the process.
    void* handle = ::dlopen(path, kOpenFlags);
    const char* err = ::dlerror();
    qDebug("%s", err ? err : "");
    if (!handle) return -1;
#define MOTRU_LOADER_BIND(slot, name)                                   \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    if (!name) return -2;
    MOTRU_EXPORTS(MOTRU_LOADER_BIND)
#undef MOTRU_LOADER_BIND
    return 0;
}
