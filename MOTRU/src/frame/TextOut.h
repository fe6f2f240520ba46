// The text-out convention shared by every export that yields text.
//
// Each export has a fixed hint: the buffer size its callers provide without
// asking (for a few, computed from the export's text argument). A size query
// (null buffer) answers that hint, or the room the text needs when that is
// more; a larger room is announced on the object. The announcement is taken by
// the very next text-out export on that object, size query or call: a call of
// the export that announced it may copy up to the announced room, every other
// call at most its fixed hint. A text that does not fit is refused (empty text,
// tooLongCode on the object). So a caller that skips the size query, or asks
// another export in between, never gets more than the fixed hint, and a second
// call needs a fresh query.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "AnnouncedRoom.h"

namespace motru {

inline std::string arg(const char* s) { return s ? std::string(s) : std::string(); }

inline int clampHint(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The fixed hint, or the room a text of n bytes and its zero need when that is more.
inline int roomFor(int fixedHint, size_t n) {
    return n >= static_cast<size_t>(INT_MAX) ? INT_MAX : std::max(fixedHint, static_cast<int>(n) + 1);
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

// The export named name (its __func__). room() is asked on a size query only.
template <class Obj, class Room, class Op>
int textOut(Obj* obj, const char* name, char** pbuf, int* plen, int fixedHint, Room&& room, int tooLongCode, Op&& op) {
    if (!obj) return 1;
    const AnnouncedRoom announced = std::exchange(obj->announcedRoom(), AnnouncedRoom{});
    if (!pbuf || !*pbuf || !plen) {
        if (!plen) return 0;
        *plen = std::max(fixedHint, guarded<int>(fixedHint, room));
        if (*plen > fixedHint) obj->announcedRoom() = AnnouncedRoom{name, *plen};
        return 0;
    }
    *plen = fixedHint;
    const int limit = announced.by == name ? std::max(fixedHint, announced.room) : fixedHint;
    std::string text = guarded<std::string>(std::string(), op);
    if (static_cast<int64_t>(text.size()) + 1 > limit) {
        obj->fail(tooLongCode);
        text.clear();
    }
    std::memcpy(*pbuf, text.data(), text.size());
    (*pbuf)[text.size()] = '\0';
    *plen = static_cast<int>(text.size()) + 1;
    return 0;
}

// An export whose text never needs more than its fixed hint.
template <class Obj, class Op>
int textOut(Obj* obj, const char* name, char** pbuf, int* plen, int hint, int tooLongCode, Op&& op) {
    return textOut(
        obj, name, pbuf, plen, hint, [hint] { return hint; }, tooLongCode, std::forward<Op>(op));
}

// For a text computed from the object alone (no device, no PIN): the size
// query measures the text, which records nothing, and answers the room it needs.
template <class Obj, class Measure, class Op>
int wholeTextOut(Obj* obj, const char* name, char** pbuf, int* plen, int fixedHint, int tooLongCode, Measure&& measure,
                 Op&& op) {
    return textOut(
        obj, name, pbuf, plen, fixedHint, [&] { return roomFor(fixedHint, guarded<size_t>(0, measure)); }, tooLongCode,
        std::forward<Op>(op));
}

}  // namespace motru
