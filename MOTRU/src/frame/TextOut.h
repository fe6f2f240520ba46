// The text-out convention shared by every export that yields text.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace motru {

inline std::string arg(const char* s) { return s ? std::string(s) : std::string(); }

inline int clampHint(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// After the size hint is set: a null buffer is a size query. Otherwise run op,
// and copy its text with the terminating zero when it fits the hint; a text
// that does not fit is refused as tooLongCode on the object (empty text).
template <class Obj, class Op>
int textOut(Obj* obj, char** pbuf, int* plen, int hint, int tooLongCode, Op&& op) {
    if (!obj) return 1;
    if (plen) *plen = hint;
    if (!pbuf || !*pbuf || !plen) return 0;
    std::string text;
    try {
        text = op();
    } catch (...) {
        text.clear();
    }
    if (static_cast<int64_t>(text.size()) + 1 > hint) {
        obj->fail(tooLongCode);
        text.clear();
    }
    std::memcpy(*pbuf, text.data(), text.size());
    (*pbuf)[text.size()] = '\0';
    *plen = static_cast<int>(text.size()) + 1;
    return 0;
}

// Runs op, turning an escaping exception into the failure value.
template <class T, class Op>
T guarded(T failure, Op&& op) {
    try {
        return op();
    } catch (...) {
        return failure;
    }
}

}  // namespace motru
