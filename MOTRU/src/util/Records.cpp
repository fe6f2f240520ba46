/*
 * Cuts or zero-fills a text to fit a fixed name field.
 */
#include "Records.h"

#include <cstring>

void copyName(char (&field)[kNameField], const char* text) {
    std::memset(field, 0, kNameField);
    if (!text) return;
    std::strncpy(field, text, kNameField - 1);
}
