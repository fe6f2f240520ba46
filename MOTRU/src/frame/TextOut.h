// The text-out convention shared by every export that yields text.
//
// Each export has a fixed hint: the buffer size its callers provide without
// asking (for a few, computed from the export's text argument). A size query
// (null buffer) answers that hint, or the room the text needs when that is
// more; a larger room is announced for the calling thread (Entry.h). It serves
// the thread's very next export call only, and only when that call is the same
// export on the same object with the same arguments (the buffer aside): that
// call may copy up to the announced room, every other call at most its fixed
// hint. A text that does not fit is refused (empty text, tooLongCode on the
// object). So a caller that skips the size query, asks on another thread, or
// makes any other call in between never gets more than the fixed hint, and a
// second call needs a fresh query.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Entry.h"
#include "OpensslPtr.h"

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

// A text argument goes in with its length, so ("ab", "c") and ("a", "bc")
// differ; a null text as the empty one, which the operation also sees.
inline bool feedArg(EVP_MD_CTX* md, const char* s) {
    const uint64_t n = s ? std::strlen(s) : 0;
    return EVP_DigestUpdate(md, &n, sizeof n) && (n == 0 || EVP_DigestUpdate(md, s, n));
}

template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
bool feedArg(EVP_MD_CTX* md, I v) {
    const uint64_t w = static_cast<uint64_t>(v);
    return EVP_DigestUpdate(md, &w, sizeof w);
}

// The arguments of a call that shape its text (never its buffer), kept by
// value: texts by their pointer, digested only when an announcement is made
// or may match.
template <class... A>
class TextArgs {
public:
    explicit TextArgs(A... a) : m_values(a...) {}

    std::optional<ArgsDigest> digest() const {
        MdCtxPtr md(EVP_MD_CTX_new());
        if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr)) return std::nullopt;
        const bool fed = std::apply([&](auto... v) { return (feedArg(md.get(), v) && ...); }, m_values);
        ArgsDigest d{};
        unsigned int n = 0;
        if (!fed || !EVP_DigestFinal_ex(md.get(), d.data(), &n) || n != d.size()) return std::nullopt;
        return d;
    }

private:
    std::tuple<A...> m_values;
};

template <class... A>
TextArgs<A...> textArgs(A... a) {
    return TextArgs<A...>(a...);
}

// A text-out export past its entry (taken is what the entry took). name is the
// export's name (its __func__); room() is asked on a size query only.
template <class Obj, class Args, class Room, class Op>
int textOutFrom(const Announcement& taken, Obj* obj, const char* name, const Args& args, char** pbuf, int* plen,
                int fixedHint, Room&& room, int tooLongCode, Op&& op) {
    if (!pbuf || !*pbuf || !plen) {
        if (!plen) return 0;
        *plen = std::max(fixedHint, guarded<int>(fixedHint, room));
        if (*plen > fixedHint) {
            if (const std::optional<ArgsDigest> d = args.digest())
                threadAnnouncement() = Announcement{obj, name, *d, *plen};
        }
        return 0;
    }
    *plen = fixedHint;
    int limit = fixedHint;
    if (taken.obj == obj && taken.by == name && taken.room > fixedHint && args.digest() == taken.args)
        limit = taken.room;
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

// A text-out export whose text may outgrow its fixed hint: args are those of
// its arguments that shape the text.
template <class Obj, class Args, class Room, class Op>
int textOut(Obj* obj, const char* name, const Args& args, char** pbuf, int* plen, int fixedHint, Room&& room,
            int tooLongCode, Op&& op) {
    return enter(obj, [&](const Announcement& taken) {
        return textOutFrom(taken, obj, name, args, pbuf, plen, fixedHint, room, tooLongCode, op);
    });
}

// An export whose text never needs more than its fixed hint: it announces
// nothing, so its arguments do not matter.
template <class Obj, class Op>
int textOut(Obj* obj, const char* name, char** pbuf, int* plen, int hint, int tooLongCode, Op&& op) {
    return textOut(
        obj, name, textArgs(), pbuf, plen, hint, [hint] { return hint; }, tooLongCode, std::forward<Op>(op));
}

// For a text computed from the object alone (no device, no PIN): the size
// query measures the text, which records nothing, and answers the room it needs.
template <class Obj, class Args, class Measure, class Op>
int wholeTextOut(Obj* obj, const char* name, const Args& args, char** pbuf, int* plen, int fixedHint, int tooLongCode,
                 Measure&& measure, Op&& op) {
    return textOut(
        obj, name, args, pbuf, plen, fixedHint, [&] { return roomFor(fixedHint, guarded<size_t>(0, measure)); },
        tooLongCode, std::forward<Op>(op));
}

}  // namespace motru
