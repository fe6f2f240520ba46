// The text-out convention shared by every export that yields text.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace motru {

inline std::string arg(const char* s) { return s ? std::string(s) : std::string(); }

inline int clampHint(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The fixed hint, or the room a text of n bytes and its zero need when that is more.
inline int roomFor(int fixedHint, size_t n) {
    return n >= static_cast<size_t>(INT_MAX) ? INT_MAX : std::max(fixedHint, static_cast<int>(n) + 1);
}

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

// For a text computed from the object alone (no device, no PIN): the size
// query measures the text, which records nothing, and answers the room it
// needs when the fixed hint is too small; a buffer then gets the whole text.
template <class Obj, class Measure, class Op>
int wholeTextOut(Obj* obj, char** pbuf, int* plen, int fixedHint, int tooLongCode, Measure&& measure, Op&& op) {
    if (!obj) return 1;
    if (!pbuf || !*pbuf || !plen) {
        if (plen) *plen = roomFor(fixedHint, guarded<size_t>(0, measure));
        return 0;
    }
    std::string text = guarded<std::string>(std::string(), op);
    return textOut(obj, pbuf, plen, roomFor(fixedHint, text.size()), tooLongCode, [&] { return std::move(text); });
}

}  // namespace motru
