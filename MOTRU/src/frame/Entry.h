// The entry of every export, and what a text-out size query announces.
//
// A size query that answers more room than its export's fixed hint announces
// it for the very next export call of the same thread (see TextOut.h). Every
// export enters through enter(), which takes the thread's announcement before
// anything else, so whatever the call is, no later call finds it.
#pragma once

#include <array>
#include <type_traits>
#include <utility>

namespace motru {

using ArgsDigest = std::array<unsigned char, 32>;  // SHA-256

struct Announcement {
    const void* obj = nullptr;
    const char* by = nullptr;  // the announcing export's name
    ArgsDigest args{};         // of the arguments that shape its text
    int room = 0;
};

// The calling thread's announcement; each thread has its own.
inline Announcement& threadAnnouncement() {
    static thread_local Announcement pending;
    return pending;
}

// Takes the thread's announcement, then returns 1 for a null handle, else
// runs op, handing it the announcement taken when op accepts one.
template <class Op>
int enter(const void* h, Op&& op) {
    const Announcement taken = std::exchange(threadAnnouncement(), Announcement{});
    if (!h) return 1;
    if constexpr (std::is_invocable_v<Op&, const Announcement&>)
        return op(taken);
    else
        return op();
}

}  // namespace motru
