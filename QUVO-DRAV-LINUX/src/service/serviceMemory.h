// What the program holds for the clients of its local service, above the
// idle program: at most 256 MiB in all, in three parts.
#pragma once

#include <QtGlobal>

#include "appContext.h"

namespace serviceMemory {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kCeiling = 256 * kMiB;

// Requests being received or waiting, the replies set aside for them and
// replies their clients have not taken yet, over every connection of both
// listeners: the listeners' shared memory budget, of which each connection
// they may keep has its allowance set aside.
constexpr qint64 kRequestsAndReplies = 96 * kMiB;
constexpr qint64 kConnectionAllowance = 64 * 1024;
// The reply set aside for a request, per byte of its body: a signedData or
// an envelope of its text in Base64.
constexpr double kReplyPerBodyByte = 1.5;

// The library objects behind the GUIDs that pages hold.
constexpr qint64 kHandles = ServiceHandles::kDefaultByteBudget;

// The work on the one request handled at a time: its JSON, its arguments,
// what the library makes of them and the reply being written. A function
// with a text argument takes up to kWorkPerBodyByte bytes for each byte of
// its request (measured: 6 to 8 for envelopes, signedData and their
// readers, whose control characters the reply writes as six); a larger
// request is refused with 413.
constexpr qint64 kWork = 112 * kMiB;
constexpr qint64 kWorkPerBodyByte = 8;
constexpr qint64 kLargestTextRequest = kWork / kWorkPerBodyByte;

static_assert(kRequestsAndReplies + kHandles + kWork <= kCeiling, "the parts pass the ceiling");

}  // namespace serviceMemory
