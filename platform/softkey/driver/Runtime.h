// The virtual key's runtime, shared by its entry points: the store, the
// handle table, injected faults and the call log, handle checks and the
// output conventions of the standard.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Internals.h"
#include "skf.h"

#define SK_EXPORT extern "C" __attribute__((visibility("default")))

namespace softkey {

// One lock over every entry: the renewal worker and the local service may call at once.
std::mutex& driverMutex();
Store& store();

// ---- handles ----
// Registers obj under a new handle, written to *out.
void addObject(std::unique_ptr<Obj> obj, HANDLE* out);
Obj* lookupObject(HANDLE h);
Obj* lookupId(uint64_t id);
void drop(uint64_t id);

template <class T>
T* add(std::unique_ptr<T> obj, HANDLE* out) {
    T* raw = obj.get();
    addObject(std::move(obj), out);
    return raw;
}

template <class T>
T* lookup(HANDLE h, Kind kind) {
    Obj* o = lookupObject(h);
    return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}

// ---- faults and call log ----
// The status the fault file sets for this call of entry, or 0.
ULONG injectedFault(const char* entry);
void logCall(const Call& c, ULONG status);

// ---- device events ----
std::map<std::string, bool> presence();
// The presence last reported by SKF_WaitForDevEvent (first: as seen at the first call).
std::map<std::string, bool>& seenPresence();
void snapshotPresence();

// Runs one entry under the lock: an injected fault or the body's status, logged.
template <class F>
ULONG run(const char* entry, F&& body) {
    std::lock_guard<std::mutex> guard(driverMutex());
    snapshotPresence();
    Call call(entry);
    ULONG rv = injectedFault(entry);
    if (rv != 0) {
        call.add("fault", 1);
    } else {
        try {
            rv = body(call);
        } catch (...) {
            rv = SAR_FAIL;
        }
    }
    logCall(call, rv);
    return rv;
}

// ---- handle checks ----
ULONG getDev(HANDLE h, DevObj** out, Call& c);
ULONG getApp(HANDLE h, AppObj** out, Call& c);
ULONG getCon(HANDLE h, ConObj** out, Call& c);
ULONG getConUser(HANDLE h, ConObj** out, Call& c);  // also needs the user PIN verified
ULONG getKey(HANDLE h, KeyObj** out, Call& c);

// ---- conventions ----
std::string conFile(const ConObj* k, const char* file);
// Copies bytes out with the size-query convention.
ULONG putBytes(const Bytes& data, BYTE* out, ULONG* outLen);
// A name list: each name NUL-terminated, one more NUL at the end.
ULONG putList(const std::vector<std::string>& names, LPSTR out, ULONG* size, size_t emptyNuls = 1);
bool nameArg(LPSTR s, std::string* out);
void copyField(char* dst, size_t cap, const std::string& s);

// The bare session key under the container's signature RSA key.
std::optional<Bytes> rsaBareSign(const ConObj* k, const BYTE* in, ULONG inLen);

}  // namespace softkey

// An entry the library never calls.
#define SOFTKEY_UNSUPPORTED(slot, name, params)                                                    \
    SK_EXPORT ULONG name params {                                                                  \
        return softkey::run(#name, [&](softkey::Call&) -> ULONG { return SAR_NOTSUPPORTYETERR; }); \
    }
