/* A stand-in certificate library for the binding tests: exports the 92 names
 * of the public header, each returning 1000 + its slot number. */
#include "MOTRU.h"

#define STUB_EXPORT(slot, name)           \
    int stub_##slot(void) __asm__(#name); \
    __attribute__((visibility("default"))) int stub_##slot(void) { return 1000 + slot; }

MOTRU_EXPORTS(STUB_EXPORT)
