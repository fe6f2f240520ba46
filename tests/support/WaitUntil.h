// Waiting in tests: for a condition, up to a deadline, never for a fixed time.
// The deadline is generous so that a loaded machine with two cores is never
// the reason a wait fails; the common path returns as soon as the condition
// holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testwait {

using std::chrono::milliseconds;

constexpr milliseconds kDeadline{120000};

// Calls done() until it holds or deadline has passed; between calls runs
// between() (say, to let an event loop turn) and sleeps a little, from 1 ms
// growing to 20 ms. True as soon as done() holds.
template <class Done, class Between>
bool waitUntil(Done&& done, milliseconds deadline, Between&& between) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    milliseconds step{1};
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(done());
        between();
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, milliseconds{20});
    }
    return true;
}

template <class Done>
bool waitUntil(Done&& done, milliseconds deadline = kDeadline) {
    return waitUntil(done, deadline, [] {});
}

// Reads value() until it has stayed the same for quiet (say, until a client
// that keeps sending is taken on no further); the last value read.
template <class Read>
auto waitUntilSteady(Read&& value, milliseconds quiet = milliseconds{200}) {
    auto seen = value();
    auto since = std::chrono::steady_clock::now();
    waitUntil([&] {
        const auto now = std::chrono::steady_clock::now();
        if (const auto v = value(); v != seen) {
            seen = v;
            since = now;
        }
        return now - since > quiet;
    });
    return seen;
}

}  // namespace testwait
