// The table of the certificate library's 92 entry points, bound at run time
// from "../lib/libMOTRU.so" (relative to the working directory).
#pragma once

#include "MOTRU.h"

class loadMOTRU {
public:
    static constexpr const char* kLibraryPath = "../lib/libMOTRU.so";

    loadMOTRU() {}

    // The bound table, or null when the library cannot be bound; a failed
    // binding is tried again on the next call.
    static loadMOTRU* getInstance();

    // 0 all bound; -1 the library could not be opened; -2 a name is missing.
    int dlsymAllInterface(const char* path = kLibraryPath);

    // One member per export, of the export's own type, in slot order.
#define MOTRU_LOADER_MEMBER(slot, name) decltype(&::name) name = nullptr;
    MOTRU_EXPORTS(MOTRU_LOADER_MEMBER)
#undef MOTRU_LOADER_MEMBER

private:
    static loadMOTRU* m_pInstance;
};
