// Reading texts from the certificate library; its codes and the values the
// program passes to it are in MOTRUCodes.h.
#pragma once

#include <QByteArray>

#include <cstring>
#include <new>
#include <utility>

#include "MOTRUCodes.h"

namespace motruText {

// Reads a text-out export whose arguments before the buffer are bound in
// call, an int(char** buffer, int* length): the size query first, then a
// buffer of the size it answered. False, with text untouched, when either
// call fails, the size is not positive or no buffer could be had.
template <class Call>
bool read(Call&& call, QByteArray* text) {
    int size = 0;
    if (call(nullptr, &size) != 0 || size <= 0) return false;
    // The text stays in the buffer it was copied to: a long one is not held twice.
    QByteArray buffer;
    try {
        buffer = QByteArray(size, '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    char* data = buffer.data();
    int length = size;
    if (call(&data, &length) != 0) return false;
    buffer.truncate(static_cast<int>(::strnlen(buffer.constData(), static_cast<size_t>(size))));
    *text = std::move(buffer);
    return true;
}

// The same, with the empty text for a failure.
template <class Call>
QByteArray read(Call&& call) {
    QByteArray text;
    read(call, &text);
    return text;
}

}  // namespace motruText
