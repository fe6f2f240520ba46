// The virtual key's runtime: store location, handle table, faults, call log,
// device presence, handle checks and output conventions.
#include "Runtime.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace softkey {

// The mutex is not recursive and run() holds it for the whole body, so a body must not call
// another exported entry that goes through run().
std::mutex& driverMutex() {
    static std::mutex m;
    return m;
}

namespace {
// A non-empty SOFTKEY_STORE wins. Otherwise the store sits beside the module holding this code:
// /usr/lib/key.so gives /usr/lib/key.so.d.
std::string locateStore() {
    if (const char* env = getenv("SOFTKEY_STORE"); env && *env) return env;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&locateStore), &info) || !info.dli_fname) return "softkey.d";
    std::string so = info.dli_fname;
    // The loader may report a relative path. Joining it to the current directory now keeps the
    // store in place if the process changes directory later.
    if (!so.empty() && so[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) so = std::string(cwd) + "/" + so;
    }
    return so + ".d";
}
}  // namespace

Store& store() {
    // The location is worked out once, on first use, so later changes to SOFTKEY_STORE have no
    // effect in this process.
    static Store s(locateStore());
    return s;
}

// ---- handles ----
namespace {
// Owns every open object, keyed by the numeric handle value. It has no lock of its own and relies
// on the one taken in run().
std::map<uintptr_t, std::unique_ptr<Obj>> gHandles;
// Only counts up, so a stale handle is not found instead of reaching a newer object.
uint64_t gNextId = 1;
// Added to the id to form the handle: id 1 becomes 0x5C000001, so no handle is null.
constexpr uintptr_t kHandleBase = 0x5C000000;
}  // namespace

void addObject(std::unique_ptr<Obj> obj, HANDLE* out) {
    obj->id = gNextId++;
    *out = reinterpret_cast<HANDLE>(kHandleBase + obj->id);
    // std::move is only a cast here. Ownership passes in the assignment itself, after the index
    // has been read from obj.
    gHandles[kHandleBase + obj->id] = std::move(obj);
}

Obj* lookupObject(HANDLE h) {
    auto it = gHandles.find(reinterpret_cast<uintptr_t>(h));
    return it == gHandles.end() ? nullptr : it->second.get();
}

// Resolves parent links. Children store an id and no pointer, so a closed parent shows up as null
// instead of a dangling address.
Obj* lookupId(uint64_t id) {
    auto it = gHandles.find(kHandleBase + id);
    return it == gHandles.end() ? nullptr : it->second.get();
}

// Removes just this object and leaves its children in the table; they notice when their parent
// lookup fails. Pointers obtained earlier for this id are invalid afterwards.
void drop(uint64_t id) { gHandles.erase(kHandleBase + id); }

// ---- faults and call log ----
namespace {
std::string gFaultText;
std::map<std::string, long> gFaultCounts;

struct NamedStatus {
    const char* name;
    ULONG value;
};
const NamedStatus kStatusNames[] = {
    {"SAR_FAIL", SAR_FAIL},
    {"SAR_NOTSUPPORTYETERR", SAR_NOTSUPPORTYETERR},
    {"SAR_INVALIDHANDLEERR", SAR_INVALIDHANDLEERR},
    {"SAR_INVALIDPARAMERR", SAR_INVALIDPARAMERR},
    {"SAR_INDATALENERR", SAR_INDATALENERR},
    {"SAR_KEYNOTFOUNDERR", SAR_KEYNOTFOUNDERR},
    {"SAR_CERTNOTFOUNDERR", SAR_CERTNOTFOUNDERR},
    {"SAR_BUFFER_TOO_SMALL", SAR_BUFFER_TOO_SMALL},
    {"SAR_DEVICE_REMOVED", SAR_DEVICE_REMOVED},
    {"SAR_PIN_INCORRECT", SAR_PIN_INCORRECT},
    {"SAR_PIN_LOCKED", SAR_PIN_LOCKED},
    {"SAR_USER_NOT_LOGGED_IN", SAR_USER_NOT_LOGGED_IN},
    {"SAR_APPLICATION_NOT_EXISTS", SAR_APPLICATION_NOT_EXISTS},
};

// Accepts a listed name or a number in C notation, so "0x10" is 16 and "010" is 8. Trailing text,
// an empty string or a value above 32 bits is refused.
bool parseStatus(const std::string& text, ULONG* out) {
    for (const auto& s : kStatusNames)
        if (text == s.name) return *out = s.value, true;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (text.empty() || !end || *end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<ULONG>(v);
    return true;
}

}  // namespace

// Counts from the last change of the file.
ULONG injectedFault(const char* entry) {
    // Read again on each call, so faults can be changed while the process runs. A missing file
    // counts as empty.
    std::string text = readFile(store().path("faults")).value_or("");
    if (text != gFaultText) {
        gFaultText = text;
        gFaultCounts.clear();
    }
    if (text.empty()) return 0;
    // Counted once per call, before any line is matched, so "@n" refers to the nth call of this
    // entry and not to the nth match.
    long n = ++gFaultCounts[entry];
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        // The whole name must match: a line for SKF_RSADecrypt does not affect SKF_RSADecrypt_S.
        if (eq == std::string::npos || line.compare(0, eq, entry) != 0 || eq != strlen(entry)) continue;
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        long only = 0;
        // "NAME=SAR_FAIL@3" fails only the third call; without the "@3" it fails each one.
        if (size_t at = value.find('@'); at != std::string::npos) {
            only = strtol(value.c_str() + at + 1, nullptr, 10);
            value.resize(at);
        }
        ULONG status = 0;
        // An unreadable status skips just this line, so a later line for the same entry can still
        // apply.
        if (!parseStatus(value, &status)) continue;
        if (only == 0 || only == n) return status;
    }
    return 0;
}

namespace {
std::atomic<unsigned long> gSeq{0};
}  // namespace

void logCall(const Call& c, ULONG status) {
    std::ostringstream line;
    // std::hex comes last because it stays in force for the numbers after it. The thread id is
    // reduced to a short label, which two threads could share.
    line << "seq=" << ++gSeq << "\tpid=" << getpid() << "\ttid=" << static_cast<unsigned long>(pthread_self() % 1000003)
         << "\tentry=" << c.entry() << c.fields() << "\tstatus=0x" << std::hex << status;
    // The result is ignored, so a log that can't be written does not change the status the entry
    // returns.
    appendLine(store().path("calls.log"), line.str());
}

// ---- device events ----
namespace {
std::map<std::string, bool> gSeen;
bool gSeenInit = false;
}  // namespace

std::map<std::string, bool> presence() {
    std::map<std::string, bool> now;
    for (const auto& d : store().devices()) now[d] = store().devPresent(d);
    return now;
}

// Returned by reference so that the event code can update what has been reported; use it only
// under the driver lock.
std::map<std::string, bool>& seenPresence() { return gSeen; }

// Device events are reported against the presence seen at the first call.
void snapshotPresence() {
    // A separate flag is needed because an empty map is also a valid snapshot, taken when no
    // device exists.
    if (gSeenInit) return;
    gSeen = presence();
    gSeenInit = true;
}

// ---- handle checks ----
ULONG getDev(HANDLE h, DevObj** out, Call& c) {
    DevObj* d = lookup<DevObj>(h, Kind::Dev);
    if (!d) return SAR_INVALIDHANDLEERR;
    // Logged before the presence check, so a call on a removed device still shows which handle it
    // used.
    c.add("in", d->id);
    // Presence is read from the store each time, so a removal takes effect on handles that are
    // already open.
    if (!store().devPresent(d->dev)) return SAR_DEVICE_REMOVED;
    *out = d;
    return SAR_OK;
}

ULONG getApp(HANDLE h, AppObj** out, Call& c) {
    AppObj* a = lookup<AppObj>(h, Kind::App);
    if (!a) return SAR_INVALIDHANDLEERR;
    c.add("in", a->id);
    if (!store().devPresent(a->dev)) return SAR_DEVICE_REMOVED;
    // The directory may have been deleted since the handle was opened, so an open handle does not
    // prove the application still exists.
    if (!isDir(store().appDir(a->dev, a->app))) return SAR_APPLICATION_NOT_EXISTS;
    *out = a;
    return SAR_OK;
}

ULONG getCon(HANDLE h, ConObj** out, Call& c) {
    ConObj* k = lookup<ConObj>(h, Kind::Con);
    if (!k) return SAR_INVALIDHANDLEERR;
    c.add("in", k->id);
    if (!store().devPresent(k->dev)) return SAR_DEVICE_REMOVED;
    if (!isDir(store().conDir(k->dev, k->app, k->con))) return SAR_FAIL;
    *out = k;
    return SAR_OK;
}

namespace {
// The login flag lives on the application object the container was opened from. Once that handle
// is closed the parent lookup fails, and the container counts as not logged in.
bool userState(const ConObj* k) {
    Obj* parent = lookupId(k->parent);
    return parent && parent->kind == Kind::App && static_cast<AppObj*>(parent)->user;
}
}  // namespace

ULONG getConUser(HANDLE h, ConObj** out, Call& c) {
    ULONG rv = getCon(h, out, c);
    // *out is already set at this point, so callers must go by the status and not by the pointer.
    if (rv == SAR_OK && !userState(*out)) return SAR_USER_NOT_LOGGED_IN;
    return rv;
}

ULONG getKey(HANDLE h, KeyObj** out, Call& c) {
    KeyObj* k = lookup<KeyObj>(h, Kind::Key);
    if (!k) return SAR_INVALIDHANDLEERR;
    c.add("in", k->id);
    Obj* dev = lookupId(k->parent);
    if (!dev) return SAR_INVALIDHANDLEERR;  // its device handle was closed
    // The cast relies on a key's parent id always naming a device object; the kind is not tested
    // here.
    if (!store().devPresent(static_cast<DevObj*>(dev)->dev)) return SAR_DEVICE_REMOVED;
    *out = k;
    return SAR_OK;
}

std::string conFile(const ConObj* k, const char* file) { return store().conDir(k->dev, k->app, k->con) + "/" + file; }

ULONG putBytes(const Bytes& data, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    if (!out) {
        *outLen = static_cast<ULONG>(data.size());
        return SAR_OK;
    }
    // With 16 bytes of data and *outLen at 8, nothing is copied, *outLen becomes 16 and the caller
    // can retry with a larger buffer.
    if (*outLen < data.size()) {
        *outLen = static_cast<ULONG>(data.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (!data.empty()) memcpy(out, data.data(), data.size());
    *outLen = static_cast<ULONG>(data.size());
    return SAR_OK;
}

ULONG putList(const std::vector<std::string>& names, LPSTR out, ULONG* size, size_t emptyNuls) {
    if (!size) return SAR_INVALIDPARAMERR;
    std::string list;
    // The char '\0' really appends a NUL, where a "\0" literal would add nothing. Names A and BC
    // end up as 2 + 3 + 1 = 6 bytes.
    for (const auto& n : names) list += n + '\0';
    list += '\0';
    // With no names the list is replaced by emptyNuls NUL bytes, as callers differ in how long an
    // empty list should be.
    if (names.empty()) list.assign(emptyNuls, '\0');
    return putBytes(Bytes(list.begin(), list.end()), reinterpret_cast<BYTE*>(out), size);
}

// Reads at most 256 bytes, so an unterminated argument is not scanned without end. A name cut
// there is still over the 128 limit of validName and is refused.
bool nameArg(LPSTR s, std::string* out) {
    if (!s) return false;
    *out = std::string(s, strnlen(s, 256));
    return validName(*out);
}

// The rest of the field is zeroed. A string of cap bytes or more fills it completely and leaves no
// terminating NUL.
void copyField(char* dst, size_t cap, const std::string& s) {
    memset(dst, 0, cap);
    memcpy(dst, s.data(), std::min(cap, s.size()));
}

// A key that is not RSA, a failed private operation and a block that can't be stripped all give
// nullopt, so callers can't tell them apart.
std::optional<Bytes> rsaBareSign(const ConObj* k, const BYTE* in, ULONG inLen) {
    PKey key = loadKey(conFile(k, "sign.key.pem"));
    if (!isRsa(key.get())) return std::nullopt;
    auto block = rsaRaw(key.get(), in, inLen);
    if (!block) return std::nullopt;
    return stripType2(*block);
}

}  // namespace softkey
