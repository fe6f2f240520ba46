// The virtual USB key: GM/T 0016 entry points over the file store.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Internals.h"

// Gives an entry its plain C name and keeps it visible to dlsym even when the library is built
// with hidden symbols.
#define SK_EXPORT extern "C" __attribute__((visibility("default")))

using namespace softkey;

namespace {

// Guards the handle table, the fault counters and the presence snapshot. run holds it for a whole
// entry and it is not recursive, so a body must not call another exported entry. The helpers below
// expect it to be held already.
std::mutex gMutex;

std::string locateStore() {
    if (const char* env = getenv("SOFTKEY_STORE"); env && *env) return env;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&locateStore), &info) || !info.dli_fname) return "softkey.d";
    std::string so = info.dli_fname;
    // A relative library path is fixed to the current directory now, so a later chdir does not
    // move the store.
    if (!so.empty() && so[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) so = std::string(cwd) + "/" + so;
    }
    return so + ".d";
}

// Created on first use, so the environment variable is read once and later changes to it have no
// effect in this process.
Store& store() {
    static Store s(locateStore());
    return s;
}

// ---- handles ----
std::map<uintptr_t, std::unique_ptr<Obj>> gHandles;
// Numbers are never reused, so the handle of a closed object cannot come to mean a newer one.
uint64_t gNextId = 1;
// Added to each object number to form its handle: object 1 gets 0x5C000001.
constexpr uintptr_t kHandleBase = 0x5C000000;

HANDLE toHandle(uint64_t id) { return reinterpret_cast<HANDLE>(kHandleBase + id); }

// Numbers the object, moves it into the table and writes its handle to out. The table owns it from
// then on; the returned pointer is good until drop or SKF_CloseHandle erases the entry.
template <class T>
T* add(std::unique_ptr<T> obj, HANDLE* out) {
    obj->id = gNextId++;
    T* raw = obj.get();
    gHandles[kHandleBase + raw->id] = std::move(obj);
    *out = toHandle(raw->id);
    return raw;
}

// The handle is only a search key and is never followed as a pointer, so a null, stale or made-up
// value just yields null. The kind test has to come before the cast because objects of different
// kinds share one table.
template <class T>
T* lookup(HANDLE h, Kind kind) {
    auto it = gHandles.find(reinterpret_cast<uintptr_t>(h));
    if (it == gHandles.end() || it->second->kind != kind) return nullptr;
    return static_cast<T*>(it->second.get());
}

// Finds an object by number, whatever its kind. Children store their parent's number instead of a
// pointer, so a closed parent shows up as null here.
Obj* lookupId(uint64_t id) {
    auto it = gHandles.find(kHandleBase + id);
    return it == gHandles.end() ? nullptr : it->second.get();
}

// Erasing the entry destroys the object, so pointers to it must not be used afterwards.
void drop(uint64_t id) { gHandles.erase(kHandleBase + id); }

// ---- faults and call log ----
std::string gFaultText;
// Calls per entry name since the fault text last changed; the "@N" form of a fault line is
// compared with this.
std::map<std::string, long> gFaultCounts;

struct NamedStatus {
    const char* name;
    ULONG value;
};
// Names a fault line may use. A status that is not listed can be given as a number.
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

// Tries the names first, then a number. Base 0 accepts decimal as well as 0x-prefixed hex. The
// whole text must be used up, and a value above 32 bits is refused.
bool parseStatus(const std::string& text, ULONG* out) {
    for (const auto& s : kStatusNames)
        if (text == s.name) return *out = s.value, true;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (text.empty() || !end || *end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<ULONG>(v);
    return true;
}

// The status the fault file sets for this call of entry, or 0. Counts from
// the last change of the file.
ULONG injectedFault(const char* entry) {
    // Read again on each call, so a running process picks up a changed fault file without a
    // restart. A file that cannot be read counts as empty.
    std::string text = readFile(store().path("faults")).value_or("");
    if (text != gFaultText) {
        gFaultText = text;
        gFaultCounts.clear();
    }
    if (text.empty()) return 0;
    // Counted even when no line names this entry, so N means the Nth call of the entry, not the
    // Nth match.
    long n = ++gFaultCounts[entry];
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        // The name must match in full: the prefix comparison alone would also accept a line whose
        // name is shorter than entry.
        if (eq == std::string::npos || line.compare(0, eq, entry) != 0 || eq != strlen(entry)) continue;
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        // Zero means each call. With "SKF_ConnectDev=SAR_FAIL@2" the first call has n = 1 and
        // passes, the second returns SAR_FAIL and the third passes again.
        long only = 0;
        if (size_t at = value.find('@'); at != std::string::npos) {
            only = strtol(value.c_str() + at + 1, nullptr, 10);
            value.resize(at);
        }
        ULONG status = 0;
        // A line whose status cannot be read is skipped, and later lines for the same entry still
        // get their chance.
        if (!parseStatus(value, &status)) continue;
        if (only == 0 || only == n) return status;
    }
    return 0;
}

// Numbers the log lines within this process; lines of several processes sharing a store are told
// apart by pid.
std::atomic<unsigned long> gSeq{0};

// Writes one line per call with tab-separated fields.
void logCall(const Call& c, ULONG status) {
    std::ostringstream line;
    // The hex switch comes just before the status, so the numbers ahead of it stay decimal. The
    // thread id is reduced to a short number for reading and need not be unique.
    line << "seq=" << ++gSeq << "\tpid=" << getpid() << "\ttid=" << static_cast<unsigned long>(pthread_self() % 1000003)
         << "\tentry=" << c.entry() << c.fields() << "\tstatus=0x" << std::hex << status;
    appendLine(store().path("calls.log"), line.str());
}

// ---- device events ----
std::map<std::string, bool> gSeen;
// Tells a snapshot that found no devices from one not yet taken.
bool gSeenInit = false;
// Threads now polling in SKF_WaitForDevEvent; the cancel entry looks at this before it raises
// gCancel.
std::atomic<int> gWaiters{0};
// A pending cancel request, taken back by the waiter that acts on it.
std::atomic<bool> gCancel{false};

// Maps each device in the store to whether it is present at this moment.
std::map<std::string, bool> presence() {
    std::map<std::string, bool> now;
    for (const auto& d : store().devices()) now[d] = store().devPresent(d);
    return now;
}

// Device events are reported against the presence seen at the first call.
void snapshotPresence() {
    // Only the first call takes the snapshot; later ones must not, or changes since then would be
    // lost before a waiter could report them.
    if (gSeenInit) return;
    gSeen = presence();
    gSeenInit = true;
}

// Common frame of the entries: takes the lock, looks for an injected fault, runs the body and logs
// the outcome. With a fault the body does not run at all, so neither the store nor the outputs
// change.
template <class F>
ULONG run(const char* entry, F&& body) {
    std::lock_guard<std::mutex> guard(gMutex);
    snapshotPresence();
    Call call(entry);
    ULONG rv = injectedFault(entry);
    if (rv != 0) {
        call.add("fault", 1);
    } else {
        try {
            rv = body(call);
        } catch (...) {
            // Callers use a C interface, through which a C++ exception must not pass.
            rv = SAR_FAIL;
        }
    }
    // Logged while the lock is still held, so the lines of one process follow the order in which
    // its calls ran.
    logCall(call, rv);
    return rv;
}

// ---- handle checks ----
ULONG getDev(HANDLE h, DevObj** out, Call& c) {
    // Resolves a device handle. The object number is logged before the presence check, so a call
    // on a removed device can still be traced to its handle. out is set only on success.
    DevObj* d = lookup<DevObj>(h, Kind::Dev);
    if (!d) return SAR_INVALIDHANDLEERR;
    c.add("in", d->id);
    // Presence is asked of the store each time, so a removal takes effect on the next call
    // although the handle is still in the table.
    if (!store().devPresent(d->dev)) return SAR_DEVICE_REMOVED;
    *out = d;
    return SAR_OK;
}

ULONG getApp(HANDLE h, AppObj** out, Call& c) {
    // Like getDev, but also needs the application's directory, which another handle or process may
    // have deleted since it was opened.
    AppObj* a = lookup<AppObj>(h, Kind::App);
    if (!a) return SAR_INVALIDHANDLEERR;
    c.add("in", a->id);
    if (!store().devPresent(a->dev)) return SAR_DEVICE_REMOVED;
    if (!isDir(store().appDir(a->dev, a->app))) return SAR_APPLICATION_NOT_EXISTS;
    *out = a;
    return SAR_OK;
}

ULONG getCon(HANDLE h, ConObj** out, Call& c) {
    // Like getApp, for the container's directory. Login is not looked at here; entries that need
    // it go through getConUser.
    ConObj* k = lookup<ConObj>(h, Kind::Con);
    if (!k) return SAR_INVALIDHANDLEERR;
    c.add("in", k->id);
    if (!store().devPresent(k->dev)) return SAR_DEVICE_REMOVED;
    if (!isDir(store().conDir(k->dev, k->app, k->con))) return SAR_FAIL;
    *out = k;
    return SAR_OK;
}

// The login belongs to the application handle the container was opened from. If that handle is
// closed, or was logged in only as administrator, the container counts as not logged in.
bool userState(const ConObj* k) {
    Obj* parent = lookupId(k->parent);
    return parent && parent->kind == Kind::App && static_cast<AppObj*>(parent)->user;
}

// Runs the getCon checks first, so a bad handle or removed device is reported ahead of a missing
// login. out is already set when the login is missing.
ULONG getConUser(HANDLE h, ConObj** out, Call& c) {
    ULONG rv = getCon(h, out, c);
    if (rv == SAR_OK && !userState(*out)) return SAR_USER_NOT_LOGGED_IN;
    return rv;
}

// A key lives under a device handle and stops working when that handle closes, even if the same
// device is connected again, because a new connection gets a new number.
ULONG getKey(HANDLE h, KeyObj** out, Call& c) {
    KeyObj* k = lookup<KeyObj>(h, Kind::Key);
    if (!k) return SAR_INVALIDHANDLEERR;
    c.add("in", k->id);
    Obj* dev = lookupId(k->parent);
    if (!dev) return SAR_INVALIDHANDLEERR;  // its device handle was closed
    // The cast holds because SKF_SetSymmKey, which creates the keys, stores a device's number as
    // parent.
    if (!store().devPresent(static_cast<DevObj*>(dev)->dev)) return SAR_DEVICE_REMOVED;
    *out = k;
    return SAR_OK;
}

std::string conFile(const ConObj* k, const char* file) { return store().conDir(k->dev, k->app, k->con) + "/" + file; }

// Copies bytes out with the size-query convention.
ULONG putBytes(const Bytes& data, BYTE* out, ULONG* outLen) {
    // The length pointer is needed in each case, as it carries the result size even when no buffer
    // is given.
    if (!outLen) return SAR_INVALIDPARAMERR;
    // A null buffer is a size query: the needed length is stored and the call succeeds.
    if (!out) {
        *outLen = static_cast<ULONG>(data.size());
        return SAR_OK;
    }
    // Nothing is copied into a short buffer, but the needed length is reported so the caller can
    // retry.
    if (*outLen < data.size()) {
        *outLen = static_cast<ULONG>(data.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    // An empty vector may have a null data pointer, which memcpy must not receive.
    if (!data.empty()) memcpy(out, data.data(), data.size());
    *outLen = static_cast<ULONG>(data.size());
    return SAR_OK;
}

// A name list: each name NUL-terminated, one more NUL at the end.
ULONG putList(const std::vector<std::string>& names, LPSTR out, ULONG* size, size_t emptyNuls = 1) {
    if (!size) return SAR_INVALIDPARAMERR;
    std::string list;
    // The names "a" and "bc" give a, NUL, b, c, NUL and the closing NUL, 6 bytes.
    for (const auto& n : names) list += n + '\0';
    list += '\0';
    // With no names the list is just emptyNuls NUL bytes: one by default, two when SKF_EnumDev
    // finds that setting.
    if (names.empty()) list.assign(emptyNuls, '\0');
    return putBytes(Bytes(list.begin(), list.end()), reinterpret_cast<BYTE*>(out), size);
}

// Reads at most 256 bytes, so a string without a terminator is not followed further, and leaves
// the verdict on the name to validName. A null pointer is refused.
bool nameArg(LPSTR s, std::string* out) {
    if (!s) return false;
    *out = std::string(s, strnlen(s, 256));
    return validName(*out);
}

// Fills a fixed-size field, zeroing the rest and cutting longer text. Text that fills the whole
// field has no NUL after it.
void copyField(char* dst, size_t cap, const std::string& s) {
    memset(dst, 0, cap);
    memcpy(dst, s.data(), std::min(cap, s.size()));
}

// ---- PINs ----
struct PinFiles {
    // Paths of the stored PIN hash, the allowed number of tries and the tries left.
    std::string pin, max, left;
};

// Any type other than ADMIN_TYPE gets the user files, so a type that came from a caller must be
// checked separately.
PinFiles pinFiles(const AppObj* a, ULONG type) {
    std::string dir = store().appDir(a->dev, a->app) + "/";
    if (type == ADMIN_TYPE) return {dir + "admin_pin", dir + "admin_tries_max", dir + "admin_tries_left"};
    return {dir + "pin", dir + "tries_max", dir + "tries_left"};
}

// Checks pin against the stored one with the retry counter rules; caller holds the store lock.
ULONG checkPinCounted(const AppObj* a, ULONG type, const char* pin, ULONG* retry, Call& c) {
    // An unknown type is refused before the files are touched and costs no try.
    if (type != ADMIN_TYPE && type != USER_TYPE) return SAR_USER_TYPE_INVALID;
    PinFiles f = pinFiles(a, type);
    // Without a limit file 10 tries are allowed; without a counter file none has been used yet.
    long max = readNumber(f.max, 10), left = readNumber(f.left, max);
    std::string given = pin ? std::string(pin, strnlen(pin, 256)) : std::string();
    // Only the length goes into the log, never the PIN itself.
    c.add("pinlen", given.size());
    // At zero even the right PIN is refused; for the user PIN SKF_UnblockPIN restores the counter.
    if (left <= 0) {
        if (retry) *retry = 0;
        return SAR_PIN_LOCKED;
    }
    // An empty or null PIN skips the comparison and counts as a wrong try.
    if (!given.empty() && checkPin(readText(f.pin), given)) {
        // Success restores the full count, writing the file only if tries had been used.
        if (left != max) writeFile(f.left, std::to_string(max) + "\n");
        if (retry) *retry = static_cast<ULONG>(max);
        return SAR_OK;
    }
    // With 3 tries left a wrong PIN stores and reports 2. The try that brings 1 down to 0 still
    // returns SAR_PIN_INCORRECT; SAR_PIN_LOCKED starts with the following call.
    --left;
    writeFile(f.left, std::to_string(left) + "\n");
    if (retry) *retry = static_cast<ULONG>(left);
    return SAR_PIN_INCORRECT;
}

// ---- vendor decryption ----
struct Picked {
    // The decrypted block and the name of the key pair that gave it. which points to a string
    // literal, so nobody has to free it.
    Bytes out;
    const char* which;
};

// The raw RSA block from the encryption pair, else the signature pair, whichever gives a type-2 block.
std::optional<Picked> rsaRawEither(const ConObj* k, const BYTE* in, ULONG inLen) {
    for (const char* which : {"enc", "sign"}) {
        PKey key = loadKey(conFile(k, which == std::string("enc") ? "enc.key.pem" : "sign.key.pem"));
        // Covers a missing key file as well as a container holding SM2 keys; the other pair is
        // still tried.
        if (!isRsa(key.get())) continue;
        auto block = rsaRaw(key.get(), in, inLen);
        // A wrong key yields a random-looking block that seldom has type-2 form, and this tells
        // the pairs apart. The whole block is returned, padding included.
        if (block && isType2Block(*block)) return Picked{*block, which};
    }
    return std::nullopt;
}

// Uses the signature pair only and returns the message without its padding. SKF_ImportRSAKeyPair
// unwraps its session key through this as well.
std::optional<Bytes> rsaBareSign(const ConObj* k, const BYTE* in, ULONG inLen) {
    PKey key = loadKey(conFile(k, "sign.key.pem"));
    if (!isRsa(key.get())) return std::nullopt;
    auto block = rsaRaw(key.get(), in, inLen);
    if (!block) return std::nullopt;
    return stripType2(*block);
}

// Mode 1 returns the full padded block from whichever pair fits; mode 2 returns the bare message
// from the signature pair. The entries that call this are chosen by build macros, so a build may
// have no caller.
[[maybe_unused]] ULONG vendorRsa(const char* entry, HCONTAINER h, BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen, int mode) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("len", inLen);
        c.add("mode", mode);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(h, &k, c)) return rv;
        if (!in || !outLen || inLen == 0 || inLen > MAX_RSA_MODULUS_LEN) return SAR_INVALIDPARAMERR;
        if (mode == 2) {
            auto key = rsaBareSign(k, in, inLen);
            // No RSA signature key, a wrong input length and bad padding all end in this one
            // status.
            if (!key) return SAR_RSADECERR;
            c.add("key", "sign");
            return putBytes(*key, out, outLen);
        }
        if (mode != 1) return SAR_INVALIDPARAMERR;
        auto picked = rsaRawEither(k, in, inLen);
        if (!picked) return SAR_RSADECERR;
        c.add("key", picked->which);
        return putBytes(picked->out, out, outLen);
    });
}

// Decrypts with the encryption pair first, then the signature pair. The value one is only logged
// and does not change the result.
[[maybe_unused]] ULONG vendorSm2(const char* entry, HCONTAINER h, ULONG one, ECCCIPHERBLOB* blob, BYTE* out, ULONG* outLen) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("mode", one);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(h, &k, c)) return rv;
        if (!blob || !outLen) return SAR_INVALIDPARAMERR;
        ULONG len = blob->CipherLen;
        c.add("len", len);
        // The length comes from the caller's structure and decides how many bytes are read after
        // it, so it is limited to 16 MiB first.
        if (len == 0 || len > (1u << 24)) return SAR_INDATALENERR;
        // The coordinates sit in the second half of their 64-byte fields, hence the offset of 32.
        Bytes der = sm2CipherDer(blob->XCoordinate + 32, blob->YCoordinate + 32, blob->HASH, blob->Cipher, len);
        for (const char* which : {"enc", "sign"}) {
            PKey key = loadKey(conFile(k, which == std::string("enc") ? "enc.key.pem" : "sign.key.pem"));
            if (!isSm2Key(key.get())) continue;
            auto plain = sm2Decrypt(key.get(), der);
            if (!plain) continue;
            c.add("key", which);
            // A size query arrives here too, after a full decryption; putBytes then stores the
            // length only.
            return putBytes(*plain, out, outLen);
        }
        return SAR_FAIL;
    });
}

}  // namespace

// ===== standard entries =====

SK_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    {
        // Reports one device insertion or removal and waits until there is one. It does not go
        // through run, which would hold gMutex for the whole wait and block the other entries, the
        // cancel among them. Here the lock is held only for this first check and for each poll.
        std::lock_guard<std::mutex> guard(gMutex);
        snapshotPresence();
        // Looked up once per call, before the wait, so polling does not use up the fault count.
        if (ULONG f = injectedFault("SKF_WaitForDevEvent")) {
            Call c("SKF_WaitForDevEvent");
            logCall(c, f);
            return f;
        }
    }
    if (!pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
    // From here on a cancel is accepted; each return below must count the waiter down again.
    ++gWaiters;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(gMutex);
            std::map<std::string, bool> now = presence();
            // A device whose directory has gone is missing from now; adding it as absent lets the
            // loop below report its removal.
            for (const auto& [dev, was] : gSeen)
                if (!now.count(dev)) now[dev] = false;
            for (const auto& [dev, present] : now) {
                // A device not seen before counts as absent, so a new one that is present gives an
                // insertion event.
                bool was = gSeen.count(dev) ? gSeen[dev] : false;
                if (present == was) continue;
                Call c("SKF_WaitForDevEvent");
                c.name("name", dev.c_str());
                ULONG rv = SAR_OK;
                // gSeen is left alone here, so a retry with a larger buffer gets the same event
                // again. The needed size, terminator included, is stored in either case.
                if (!szDevName || *pulDevNameLen < dev.size() + 1) {
                    rv = SAR_BUFFER_TOO_SMALL;
                } else {
                    memcpy(szDevName, dev.c_str(), dev.size() + 1);
                    *pulEvent = present ? 1 : 2;
                    // Only the reported device is updated; further changes are left for later
                    // calls, one event per call.
                    gSeen[dev] = present;
                    c.add("event", *pulEvent);
                }
                *pulDevNameLen = static_cast<ULONG>(dev.size() + 1);
                logCall(c, rv);
                --gWaiters;
                return rv;
            }
        }
        // Reading and clearing in one step means that a single request ends a single waiter.
        if (gCancel.exchange(false)) {
            --gWaiters;
            return SAR_FAIL;
        }
        // Sleeps outside the lock, so other entries can run between polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SK_EXPORT ULONG SKF_CancelWaitForDevEvent(void) {
    return run("SKF_CancelWaitForDevEvent", [&](Call&) -> ULONG {
        // Without a waiter the request is dropped; a flag left behind would end the next wait at
        // once.
        if (gWaiters > 0) gCancel = true;
        return SAR_OK;
    });
}

#ifndef SOFTKEY_NO_ENUM
SK_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return run("SKF_EnumDev", [&](Call& c) -> ULONG {
        c.add("flag", bPresent);
        std::vector<std::string> names;
        for (const auto& d : store().devices())
            if (!bPresent || store().devPresent(d)) names.push_back(d);
        // Lets the store choose how an empty device list looks, one NUL or two, since callers may
        // meet either form.
        size_t emptyNuls = setting(store().root(), "empty_list_nuls", "1") == "2" ? 2 : 1;
        ULONG rv = putList(names, szNameList, pulSize, emptyNuls);
        // Logs the needed size for a size query or a short buffer, and the written size otherwise.
        if (pulSize) c.add("len", *pulSize);
        return rv;
    });
}
#endif

SK_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return run("SKF_ConnectDev", [&](Call& c) -> ULONG {
        std::string name;
        // The name is checked before it becomes part of a path in the store.
        if (!phDev || !nameArg(szName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        // A device unknown to the store gives SAR_FAIL; one that is known but unplugged gives
        // SAR_DEVICE_REMOVED.
        if (!isDir(store().devDir(name))) return SAR_FAIL;
        if (!store().devPresent(name)) return SAR_DEVICE_REMOVED;
        auto d = std::make_unique<DevObj>();
        d->dev = name;
        // Every connect makes a new object, so the random challenge and the authentication state
        // belong to one handle and are not shared between connections.
        DevObj* raw = add(std::move(d), phDev);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return run("SKF_DisConnectDev", [&](Call& c) -> ULONG {
        // Looks the handle up directly instead of through getDev, so the handle of a removed
        // device can still be closed.
        DevObj* d = lookup<DevObj>(hDev, Kind::Dev);
        if (!d) return SAR_INVALIDHANDLEERR;
        c.add("in", d->id);
        // Key and hash objects stay until SKF_CloseHandle, as a strict driver keeps them;
        // their calls fail once the device handle is gone.
        drop(d->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return run("SKF_GetDevState", [&](Call& c) -> ULONG {
        std::string name;
        // Works from the name alone, so no connection is needed to ask.
        if (!pulDevState || !nameArg(szDevName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        *pulDevState = store().devPresent(name) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return run("SKF_SetLabel", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        // The short form relies on SAR_OK being 0: a nonzero status is returned at once, and
        // success falls through. The other entries use the same form.
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        // Looking at 33 bytes is enough to tell that a label exceeds 32 characters, without
        // reading an unterminated string to its end.
        if (!szLabel || strnlen(szLabel, 33) > 32) return SAR_INVALIDPARAMERR;
        // gMutex covers only this process; the store lock is what keeps other processes out while
        // files are written.
        StoreLock lock(store().root());
        return writeFile(store().devDir(d->dev) + "/label", std::string(szLabel) + "\n") ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return run("SKF_GetDevInfo", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        if (!pDevInfo) return SAR_INVALIDPARAMERR;
        std::string dir = store().devDir(d->dev);
        DEVINFO info;
        // Clears unused fields and padding, so the copy handed out below carries no leftover stack
        // bytes.
        memset(&info, 0, sizeof info);
        info.Version = {1, 0};
        copyField(info.Manufacturer, sizeof info.Manufacturer, "Virtual Key");
        copyField(info.Issuer, sizeof info.Issuer, "Virtual Key Test Issuer");
        // A device without a label file shows its store name instead.
        copyField(info.Label, sizeof info.Label, readText(dir + "/label", d->dev));
        copyField(info.SerialNumber, sizeof info.SerialNumber, readText(dir + "/serial"));
        info.HWVersion = {1, 0};
        info.FirmwareVersion = {1, 0};
        info.AlgSymCap = SGD_SM1_ECB | SGD_SM1_CBC | SGD_SMS4_ECB | SGD_SMS4_CBC;
        info.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
        info.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
        // Names the algorithm SKF_DevAuth will use: both read the same file with the same default,
        // and they must stay in step.
        info.DevAuthAlgId = static_cast<ULONG>(readNumber(dir + "/devauthalg", SGD_SM1_ECB));
        info.TotalSpace = 64 * 1024;
        info.FreeSpace = 32 * 1024;
        info.MaxECCBufferSize = 256;
        info.MaxBufferSize = 4096;
        memcpy(pDevInfo, &info, sizeof info);
        return SAR_OK;
    });
}

// Challenge and response: the caller gets random bytes from SKF_GenRandom on this handle, encrypts
// them with the device key and sends the 16-byte result, which is recomputed here and compared.
SK_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return run("SKF_DevAuth", [&](Call& c) -> ULONG {
        c.add("len", ulLen);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        Bytes challenge = std::move(d->random);  // used up either way
        d->random.clear();
        // A failed attempt also ends an earlier successful one, so the state always reflects the
        // latest try.
        d->authed = false;
        // An empty challenge means that no random was drawn since the last attempt.
        if (!pbAuthData || ulLen != 16 || challenge.empty()) return SAR_INVALIDPARAMERR;
        // Brings the challenge to one cipher block: 8 random bytes gain 8 zero bytes, and a longer
        // draw is cut to its first 16. The caller has to do the same.
        challenge.resize(16, 0);
        std::string dir = store().devDir(d->dev);
        std::string key = readText(dir + "/devauthkey");
        uint32_t alg = static_cast<uint32_t>(readNumber(dir + "/devauthalg", SGD_SM1_ECB));
        c.add("alg", alg);
        // The key file's text is used directly as the key, so it must hold exactly 16 characters.
        if (key.size() != 16) return SAR_FAIL;
        auto expect = symmCrypt(alg, reinterpret_cast<const uint8_t*>(key.data()), nullptr, true, challenge.data(), 16);
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
        // much of a response was right.
        if (!expect || expect->size() != 16 || CRYPTO_memcmp(expect->data(), pbAuthData, 16) != 0) return SAR_FAIL;
        // SKF_DeleteApplication requires this flag.
        d->authed = true;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApp, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
    return run("SKF_ChangePIN", [&](Call& c) -> ULONG {
        c.add("type", ulPINType);
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        // Checked ahead of the old PIN, so a missing new PIN does not cost a try.
        if (!szNewPin || !*szNewPin) return SAR_INVALIDPARAMERR;
        // Held from the check to the write, so another process can neither change the PIN nor use
        // a try in between.
        StoreLock lock(store().root());
        // A wrong old PIN lowers the same counter as a failed login, and a locked PIN cannot be
        // changed.
        if (ULONG rv = checkPinCounted(a, ulPINType, szOldPin, pulRetryCount, c)) return rv;
        std::string fresh(szNewPin, strnlen(szNewPin, 256));
        c.add("newlen", fresh.size());
        // Only the hash is stored. The login flags of open handles stay as they were.
        return writeFile(pinFiles(a, ulPINType).pin, hashPin(fresh) + "\n") ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApp, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                               BOOL* pbDefaultPin) {
    return run("SKF_GetPINInfo", [&](Call& c) -> ULONG {
        c.add("type", ulPINType);
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
        // Reads the counters without using a try. The remaining count is reported as 0 if the file
        // holds a negative number, and the default-PIN flag is always FALSE.
        PinFiles f = pinFiles(a, ulPINType);
        long max = readNumber(f.max, 10);
        *pulMaxRetryCount = static_cast<ULONG>(max);
        *pulRemainRetryCount = static_cast<ULONG>(std::max(0L, readNumber(f.left, max)));
        *pbDefaultPin = FALSE;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApp, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return run("SKF_VerifyPIN", [&](Call& c) -> ULONG {
        c.add("type", ulPINType);
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        // The counter is read, lowered and written back as one step; without the lock two
        // processes could each use the same try.
        StoreLock lock(store().root());
        ULONG rv = checkPinCounted(a, ulPINType, szPIN, pulRetryCount, c);
        // The login is kept on this application handle only; another handle to the same
        // application needs its own. A later wrong PIN does not clear it.
        if (rv == SAR_OK) (ulPINType == USER_TYPE ? a->user : a->admin) = true;
        return rv;
    });
}

// Sets a new user PIN on the strength of the administrator PIN and gives the user counter its full
// number of tries again.
SK_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApp, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    return run("SKF_UnblockPIN", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        if (!szNewUserPIN || !*szNewUserPIN) return SAR_INVALIDPARAMERR;
        StoreLock lock(store().root());
        // Tries are counted on the administrator's own counter, and pulRetryCount reports that
        // one, not the user's.
        if (ULONG rv = checkPinCounted(a, ADMIN_TYPE, szAdminPIN, pulRetryCount, c)) return rv;
        PinFiles f = pinFiles(a, USER_TYPE);
        std::string fresh(szNewUserPIN, strnlen(szNewUserPIN, 256));
        // The counter is restored only after the new PIN is stored. Neither login flag is set, so
        // the user still has to verify the new PIN.
        bool ok = writeFile(f.pin, hashPin(fresh) + "\n") &&
                  writeFile(f.left, std::to_string(readNumber(f.max, 10)) + "\n");
        return ok ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApp) {
    return run("SKF_ClearSecureState", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        // Containers opened from this handle lose their access too, since userState reads the flag
        // here each time.
        a->user = a->admin = false;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return run("SKF_EnumApplication", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        // Needs a connected device but no login; the list follows the size-query rules of
        // putBytes.
        return putList(store().apps(d->dev), szAppName, pulSize);
    });
}

SK_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return run("SKF_DeleteApplication", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        std::string name;
        if (!nameArg(szAppName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        // Deleting needs device authentication on this handle, not an application PIN.
        if (!d->authed) return SAR_FAIL;
        StoreLock lock(store().root());
        if (!isDir(store().appDir(d->dev, name))) return SAR_APPLICATION_NOT_EXISTS;
        // Open handles to the application stay in the table, but getApp then answers
        // SAR_APPLICATION_NOT_EXISTS for them.
        return removeTree(store().appDir(d->dev, name)) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApp) {
    return run("SKF_OpenApplication", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        std::string name;
        if (!phApp || !szAppName) return SAR_INVALIDPARAMERR;
        // A malformed name is answered like a missing application, whereas SKF_DeleteApplication
        // calls it an invalid parameter.
        if (!nameArg(szAppName, &name)) return SAR_APPLICATION_NOT_EXISTS;
        c.name("name", name.c_str());
        if (!isDir(store().appDir(d->dev, name))) return SAR_APPLICATION_NOT_EXISTS;
        auto a = std::make_unique<AppObj>();
        a->dev = d->dev;
        a->app = name;
        // Records which device handle it was opened from; getApp checks the device by name and
        // does not use this.
        a->parent = d->id;
        AppObj* raw = add(std::move(a), phApp);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApp) {
    return run("SKF_CloseApplication", [&](Call& c) -> ULONG {
        // Closing works without a device check. Containers opened from this handle remain, but
        // userState no longer finds their parent, so their login is gone.
        AppObj* a = lookup<AppObj>(hApp, Kind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        c.add("in", a->id);
        drop(a->id);
        return SAR_OK;
    });
}

// A new container handle below application a, logged as the call's output.
ULONG openContainerHandle(const AppObj* a, const std::string& name, HCONTAINER* phContainer, Call& c) {
    auto k = std::make_unique<ConObj>();
    k->dev = a->dev;
    k->app = a->app;
    k->con = name;
    // This link is how getConUser finds the login later; it is the number of the application
    // handle, not its name.
    k->parent = a->id;
    ConObj* raw = add(std::move(k), phContainer);
    c.add("out", raw->id);
    return SAR_OK;
}

SK_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApp, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run("SKF_CreateContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        std::string name;
        if (!phContainer || !nameArg(szContainerName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        // Creating and deleting containers needs the user login, while opening one does not.
        if (!a->user) return SAR_USER_NOT_LOGGED_IN;
        // Taken before the existence test, so two processes cannot both find the name free and
        // create it.
        StoreLock lock(store().root());
        std::string dir = store().conDir(a->dev, a->app, name);
        if (isDir(dir)) return SAR_FILE_ALREADY_EXIST;
        if (!makeDirs(dir)) return SAR_FAIL;
        // The new container is opened at once, so the caller needs no separate open call.
        return openContainerHandle(a, name, phContainer, c);
    });
}

SK_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApp, LPSTR szContainerName) {
    return run("SKF_DeleteContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        std::string name;
        if (!nameArg(szContainerName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        if (!a->user) return SAR_USER_NOT_LOGGED_IN;
        StoreLock lock(store().root());
        std::string dir = store().conDir(a->dev, a->app, name);
        // Tested under the lock, so a container that has just been deleted elsewhere is reported
        // as a failure.
        if (!isDir(dir)) return SAR_FAIL;
        // Removes the keys and certificates with the directory. Handles still open on it fail in
        // getCon from then on.
        return removeTree(dir) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApp, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run("SKF_OpenContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        std::string name;
        if (!phContainer || !nameArg(szContainerName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        // Only existence is tested here; entries that use private keys ask for the login
        // themselves.
        if (!isDir(store().conDir(a->dev, a->app, name))) return SAR_FAIL;
        return openContainerHandle(a, name, phContainer, c);
    });
}

SK_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return run("SKF_CloseContainer", [&](Call& c) -> ULONG {
        // As with applications, the handle can be closed after the device was removed or the
        // container deleted.
        ConObj* k = lookup<ConObj>(hContainer, Kind::Con);
        if (!k) return SAR_INVALIDHANDLEERR;
        c.add("in", k->id);
        drop(k->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApp, LPSTR szContainerName, ULONG* pulSize) {
    return run("SKF_EnumContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        // Lists the names below the application without asking for a login.
        return putList(store().containers(a->dev, a->app), szContainerName, pulSize);
    });
}

#ifndef SOFTKEY_NO_GETCONTAINERTYPE
SK_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return run("SKF_GetContainerType", [&](Call& c) -> ULONG {
        ConObj* k = nullptr;
        if (ULONG rv = getCon(hContainer, &k, c)) return rv;
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        // The signature pair decides the type and the encryption pair is asked only if there is
        // none. A container with certificates but no key counts as empty.
        PKey key = loadKey(conFile(k, "sign.key.pem"));
        if (!key) key = loadKey(conFile(k, "enc.key.pem"));
        *pulContainerType = !key ? CONTAINER_EMPTY : isRsa(key.get()) ? CONTAINER_RSA : CONTAINER_SM2;
        c.add("type", *pulContainerType);
        return SAR_OK;
    });
}
#endif

SK_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return run("SKF_ImportCertificate", [&](Call& c) -> ULONG {
        c.add("flag", bSignFlag);
        c.add("len", ulCertLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pbCert || ulCertLen == 0 || ulCertLen > (1u << 20)) return SAR_INVALIDPARAMERR;
        // d2i_X509 moves this pointer past what it parsed, so pbCert itself must stay unchanged
        // for the comparison below.
        const unsigned char* p = pbCert;
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ulCertLen));
        // The certificate must fill the input exactly; trailing bytes are refused.
        bool whole = cert && p == pbCert + ulCertLen;
        X509_free(cert);
        if (!whole) return SAR_INDATAERR;
        StoreLock lock(store().root());
        // Stores the caller's bytes unchanged, so SKF_ExportCertificate returns the same encoding.
        // An earlier certificate of the same role is replaced.
        return writeFile(conFile(k, bSignFlag ? "sign.der" : "enc.der"), std::string(pbCert, pbCert + ulCertLen))
                   ? SAR_OK
                   : SAR_FAIL;
    });
}

// Certificates are public, so no login is required.
SK_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return run("SKF_ExportCertificate", [&](Call& c) -> ULONG {
        c.add("flag", bSignFlag);
        ConObj* k = nullptr;
        if (ULONG rv = getCon(hContainer, &k, c)) return rv;
        auto der = readFile(conFile(k, bSignFlag ? "sign.der" : "enc.der"));
        // An empty file is treated like a missing certificate.
        if (!der || der->empty()) return SAR_CERTNOTFOUNDERR;
        ULONG rv = putBytes(Bytes(der->begin(), der->end()), pbCert, pulCertLen);
        if (pulCertLen) c.add("len", *pulCertLen);
        return rv;
    });
}

SK_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return run("SKF_GenRandom", [&](Call& c) -> ULONG {
        c.add("len", ulRandomLen);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        // The limit also keeps the length well inside the int that RAND_bytes takes.
        if (!pbRandom || ulRandomLen == 0 || ulRandomLen > 4096) return SAR_INVALIDPARAMERR;
        if (RAND_bytes(pbRandom, static_cast<int>(ulRandomLen)) != 1) return SAR_GENRANDERR;
        // Kept as the challenge for the next SKF_DevAuth on this handle; another draw replaces it.
        d->random.assign(pbRandom, pbRandom + ulRandomLen);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return run("SKF_GenRSAKeyPair", [&](Call& c) -> ULONG {
        c.add("bits", ulBitsLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pBlob || (ulBitsLen != 1024 && ulBitsLen != 2048)) return SAR_INVALIDPARAMERR;
        PKey key(EVP_RSA_gen(ulBitsLen));
        // The public blob is filled before the key is saved, so a key that cannot be exported
        // never reaches the store.
        if (!key || !rsaPublicBlob(key.get(), pBlob)) return SAR_GENRSAKEYERR;
        StoreLock lock(store().root());
        // Becomes the container's signature pair and replaces an earlier one; the encryption pair
        // is not touched.
        return saveKey(conFile(k, "sign.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

// Brings in an encryption pair made elsewhere. The wrapped key is opened with the container's RSA
// signature pair and gives a 16-byte session key, which decrypts the private key data. A signature
// pair must therefore exist first.
SK_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                     BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return run("SKF_ImportRSAKeyPair", [&](Call& c) -> ULONG {
        c.add("alg", ulSymAlgId);
        c.add("len", ulEncryptedDataLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        // Only the ECB forms are taken, as the call has no parameter for an initial vector.
        if (ulSymAlgId != SGD_SMS4_ECB && ulSymAlgId != SGD_SM1_ECB) return SAR_NOTSUPPORTYETERR;
        if (!pbWrappedKey || !pbEncryptedData || ulWrappedKeyLen == 0 || ulWrappedKeyLen > MAX_RSA_MODULUS_LEN ||
            ulEncryptedDataLen == 0 || ulEncryptedDataLen > 16384)
            return SAR_INVALIDPARAMERR;
        auto session = rsaBareSign(k, pbWrappedKey, ulWrappedKeyLen);
        // Both supported algorithms use 16-byte keys, so another length means wrong wrapping.
        if (!session || session->size() != 16) return SAR_RSADECERR;
        auto padded = symmCrypt(ulSymAlgId, session->data(), nullptr, false, pbEncryptedData, ulEncryptedDataLen);
        // With the algorithm already checked, this mainly reports data that is not a multiple of
        // 16 bytes.
        if (!padded) return SAR_INDATALENERR;
        auto plain = pkcs5Strip(*padded);
        if (!plain) return SAR_DECRYPTPADERR;
        // Two layouts are accepted: the fixed RSAPRIVATEKEYBLOB, and failing that a DER-encoded
        // private key.
        PKey key = rsaFromPrivateBlob(plain->data(), plain->size());
        if (!key) {
            const unsigned char* p = plain->data();
            EVP_PKEY* parsed = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(plain->size()));
            key.reset(parsed);
            // The DER key must use up all the data and be RSA. key owns the parsed object, so it
            // is freed on this return too.
            if (!key || p != plain->data() + plain->size() || !isRsa(key.get())) return SAR_INDATAERR;
        }
        StoreLock lock(store().root());
        return saveKey(conFile(k, "enc.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                ULONG* pulSignLen) {
    return run("SKF_RSASignData", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pbData || !pulSignLen || ulDataLen == 0) return SAR_INVALIDPARAMERR;
        PKey key = loadKey(conFile(k, "sign.key.pem"));
        if (!isRsa(key.get())) return SAR_KEYNOTFOUNDERR;
        size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
        // PKCS#1 v1.5 padding needs 11 bytes, so a 2048-bit key signs at most 256 - 11 = 245
        // bytes.
        if (ulDataLen > size - 11) return SAR_INDATALENERR;
        // A signature is always as long as the modulus, so a size query is answered without
        // signing.
        if (!pbSignature) return putBytes(Bytes(size), nullptr, pulSignLen);
        // putBytes reports SAR_BUFFER_TOO_SMALL with the needed size here, again before the
        // private key is used.
        if (*pulSignLen < size) return putBytes(Bytes(size), pbSignature, pulSignLen);
        auto sig = rsaSignPkcs1(key.get(), pbData, ulDataLen);
        if (!sig) return SAR_FAIL;
        return putBytes(*sig, pbSignature, pulSignLen);
    });
}

SK_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return run("SKF_GenECCKeyPair", [&](Call& c) -> ULONG {
        c.add("alg", ulAlgId);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* raw = nullptr;
        // The three steps run in order and stop at the first failure, leaving raw null.
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return SAR_FAIL;
        PKey key(raw);
        // As with RSA, the caller's blob comes first and the store second.
        if (!eccPublicBlob(key.get(), pBlob)) return SAR_FAIL;
        StoreLock lock(store().root());
        return saveKey(conFile(k, "sign.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

// The SM2 counterpart of SKF_ImportRSAKeyPair: the signature pair opens the session key, the
// session key decrypts the private number, and the result is saved as the encryption pair.
SK_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pBlob) {
    return run("SKF_ImportECCKeyPair", [&](Call& c) -> ULONG {
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        c.add("alg", pBlob->ulSymmAlgID);
        if (pBlob->Version != 1 || pBlob->ulBits != 256 ||
            (pBlob->ulSymmAlgID != SGD_SM1_ECB && pBlob->ulSymmAlgID != SGD_SMS4_ECB))
            return SAR_INVALIDPARAMERR;
        const ECCCIPHERBLOB& cb = pBlob->ECCCipherBlob;
        // The session key is 16 bytes and SM2 ciphertext is as long as its plaintext, so 64 leaves
        // ample room while bounding the read.
        if (cb.CipherLen == 0 || cb.CipherLen > 64) return SAR_INDATALENERR;
        PKey signKey = loadKey(conFile(k, "sign.key.pem"));
        if (!isSm2Key(signKey.get())) return SAR_KEYNOTFOUNDERR;
        Bytes der = sm2CipherDer(cb.XCoordinate + 32, cb.YCoordinate + 32, cb.HASH, cb.Cipher, cb.CipherLen);
        auto session = sm2Decrypt(signKey.get(), der);
        if (!session || session->size() != 16) return SAR_FAIL;
        // The 32-byte private number sits in the second half of its 64-byte field; as two whole
        // blocks it needs no padding.
        auto d = symmCrypt(pBlob->ulSymmAlgID, session->data(), nullptr, false, pBlob->cbEncryptedPriKey + 32, 32);
        if (!d) return SAR_FAIL;
        // Returns null unless the private number belongs to the public key in the blob, so a wrong
        // session key is noticed here.
        PKey key = sm2FromPrivate(d->data(), pBlob->PubKey.XCoordinate + 32, pBlob->PubKey.YCoordinate + 32);
        // Wiped before the result is tested, so the plain private number is cleared on success and
        // failure alike.
        OPENSSL_cleanse(d->data(), d->size());
        if (!key) return SAR_INDATAERR;
        StoreLock lock(store().root());
        return saveKey(conFile(k, "enc.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    return run("SKF_ECCSignData", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
        // The input is the finished SM3 digest, with the identity value already included, for
        // example from SKF_DigestInit called with a public key and ID.
        if (ulDataLen != 32) return SAR_INDATALENERR;
        PKey key = loadKey(conFile(k, "sign.key.pem"));
        if (!isSm2Key(key.get())) return SAR_KEYNOTFOUNDERR;
        auto der = sm2SignDigest(key.get(), pbData, ulDataLen);
        if (!der) return SAR_FAIL;
        const unsigned char* p = der->data();
        // OpenSSL returns r and s in DER, while the caller's structure wants them as fixed-width
        // fields.
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())),
                                                                   ECDSA_SIG_free);
        if (!sig) return SAR_FAIL;
        const BIGNUM *r = nullptr, *s = nullptr;
        // r and s still belong to sig and must not be freed on their own.
        ECDSA_SIG_get0(sig.get(), &r, &s);
        ECCSIGNATUREBLOB blob;
        memset(&blob, 0, sizeof blob);
        // Each number goes into the second half of its 64-byte field with leading zeros kept.
        // Building it in a local copy leaves the caller's structure untouched on failure.
        if (BN_bn2binpad(r, blob.r + 32, 32) != 32 || BN_bn2binpad(s, blob.s + 32, 32) != 32) return SAR_FAIL;
        memcpy(pSignature, &blob, sizeof blob);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return run("SKF_ExportPublicKey", [&](Call& c) -> ULONG {
        c.add("flag", bSignFlag);
        ConObj* k = nullptr;
        if (ULONG rv = getCon(hContainer, &k, c)) return rv;
        PKey key = loadKey(conFile(k, bSignFlag ? "sign.key.pem" : "enc.key.pem"));
        if (!key) return SAR_KEYNOTFOUNDERR;
        // The blob's type follows the key, not the request: callers tell RSA from SM2 by its
        // length or by asking for the container type first.
        Bytes out;
        if (isRsa(key.get())) {
            RSAPUBLICKEYBLOB blob;
            if (!rsaPublicBlob(key.get(), &blob)) return SAR_FAIL;
            out.assign(reinterpret_cast<uint8_t*>(&blob), reinterpret_cast<uint8_t*>(&blob) + sizeof blob);
        } else {
            ECCPUBLICKEYBLOB blob;
            if (!eccPublicBlob(key.get(), &blob)) return SAR_FAIL;
            out.assign(reinterpret_cast<uint8_t*>(&blob), reinterpret_cast<uint8_t*>(&blob) + sizeof blob);
        }
        return putBytes(out, pbBlob, pulBlobLen);
    });
}

SK_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return run("SKF_SetSymmKey", [&](Call& c) -> ULONG {
        c.add("alg", ulAlgID);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
        // Refused now, so a key handle with an unusable algorithm never exists.
        if (!symmCipher(ulAlgID)) return SAR_NOTSUPPORTYETERR;
        auto key = std::make_unique<KeyObj>();
        key->alg = ulAlgID;
        // Ties the key to this device handle, which getKey looks for on each use.
        key->parent = d->id;
        // Always reads 16 bytes, the key size of the supported algorithms, so pbKey must point to
        // at least that many.
        memcpy(key->key, pbKey, 16);
        KeyObj* raw = add(std::move(key), phKey);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

namespace {
// Stores the parameters for one later cipherRun; no cipher work happens yet. op is 1 for
// encryption and 2 for decryption. A second init replaces the first.
ULONG cipherInit(const char* entry, HANDLE hKey, const BLOCKCIPHERPARAM& param, int op) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("ivlen", param.IVLen);
        c.add("padding", param.PaddingType);
        KeyObj* k = nullptr;
        if (ULONG rv = getKey(hKey, &k, c)) return rv;
        // 0 means no padding and 1 means PKCS#5.
        if (param.PaddingType > 1) return SAR_INVALIDPARAMERR;
        // ECB ignores the vector, so its length matters for CBC alone.
        if (symmIsCbc(k->alg) && param.IVLen != 16) return SAR_INVALIDPARAMERR;
        k->param = param;
        k->op = op;
        return SAR_OK;
    });
}

// Does a whole encryption or decryption in one call, using the parameters cipherInit stored on the
// key.
ULONG cipherRun(const char* entry, HANDLE hKey, BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen, int op) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("len", inLen);
        KeyObj* k = nullptr;
        if (ULONG rv = getKey(hKey, &k, c)) return rv;
        // Refuses a call without an init, one after a finished operation, and one in the wrong
        // direction, such as SKF_Decrypt after SKF_EncryptInit.
        if (k->op != op) return SAR_NOTINITIALIZEERR;
        if (!outLen || (!in && inLen) || inLen > (1u << 26)) return SAR_INVALIDPARAMERR;
        bool pad = k->param.PaddingType == 1;
        std::optional<Bytes> result;
        if (op == 1) {
            Bytes plain = pad ? pkcs5Pad(in, inLen) : Bytes(in, in + inLen);
            // Only unpadded input can fail this; pkcs5Pad always returns whole blocks.
            if (plain.size() % 16 != 0) return SAR_INDATALENERR;
            // The output is as long as the padded input, so the query needs no encryption: 20
            // bytes with padding are answered with 32. op stays set for the real call.
            if (!out) return putBytes(Bytes(plain.size()), nullptr, outLen);
            result = symmCrypt(k->alg, k->key, k->param.IV, true, plain.data(), plain.size());
        } else {
            // Padded data has at least one block, so empty input is valid only without padding.
            if (inLen % 16 != 0 || (pad && inLen == 0)) return SAR_INDATALENERR;
            // Decrypts even for a size query, because the length without padding is known only
            // afterwards.
            auto raw = symmCrypt(k->alg, k->key, k->param.IV, false, in, inLen);
            if (!raw) return SAR_FAIL;
            result = pad ? pkcs5Strip(*raw) : raw;
            if (!result) return SAR_DECRYPTPADERR;
            if (!out) return putBytes(*result, nullptr, outLen);
        }
        if (!result) return SAR_FAIL;
        ULONG rv = putBytes(*result, out, outLen);
        // Only a delivered result ends the operation. After SAR_BUFFER_TOO_SMALL the caller can
        // retry without a new init.
        if (rv == SAR_OK) k->op = 0;  // the operation is finished
        return rv;
    });
}
}  // namespace

SK_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return cipherInit("SKF_EncryptInit", hKey, EncryptParam, 1);
}

SK_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return cipherRun("SKF_Encrypt", hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, 1);
}

SK_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return cipherInit("SKF_DecryptInit", hKey, DecryptParam, 2);
}

SK_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return cipherRun("SKF_Decrypt", hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, 2);
}

#ifndef SOFTKEY_NO_DIGESTINIT
SK_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbID, ULONG ulIDLen,
                               HANDLE* phHash) {
    return run("SKF_DigestInit", [&](Call& c) -> ULONG {
        c.add("alg", ulAlgID);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        if (!phHash) return SAR_INVALIDPARAMERR;
        // Anything but these three algorithms ends up null and is reported as unsupported.
        const EVP_MD* md = ulAlgID == SGD_SM3 ? EVP_sm3() : ulAlgID == SGD_SHA1 ? EVP_sha1() : ulAlgID == SGD_SHA256 ? EVP_sha256() : nullptr;
        if (!md) return SAR_NOTSUPPORTYETERR;
        auto h = std::make_unique<HashObj>();
        h->alg = ulAlgID;
        h->parent = d->id;
        h->ctx.reset(EVP_MD_CTX_new());
        if (!h->ctx || EVP_DigestInit_ex(h->ctx.get(), md, nullptr) != 1) return SAR_HASHERR;
        // With key and ID present the hash starts with the SM2 identity value, so the final digest
        // is ready for SKF_ECCSignData. If one of them is missing, it is a plain hash.
        if (pPubKey && pbID && ulIDLen) {
            // The identity value is defined for SM3 only.
            if (ulAlgID != SGD_SM3) return SAR_INVALIDPARAMERR;
            auto z = sm2Z(pPubKey, pbID, ulIDLen);
            if (!z || EVP_DigestUpdate(h->ctx.get(), z->data(), z->size()) != 1) return SAR_HASHERR;
        }
        // Set once the preparation is complete; an earlier return destroys the object before it
        // gets a handle.
        h->active = true;
        HashObj* raw = add(std::move(h), phHash);
        c.add("out", raw->id);
        return SAR_OK;
    });
}
#endif

namespace {
// Checks in the order of getKey, then also refuses a hash that was already finished. Such a handle
// is still open but only good for SKF_CloseHandle.
ULONG getHash(HANDLE h, HashObj** out, Call& c) {
    HashObj* hash = lookup<HashObj>(h, Kind::Hash);
    if (!hash) return SAR_INVALIDHANDLEERR;
    c.add("in", hash->id);
    Obj* dev = lookupId(hash->parent);
    if (!dev) return SAR_INVALIDHANDLEERR;  // its device handle was closed
    // The parent is a device object because SKF_DigestInit stores the number of one.
    if (!store().devPresent(static_cast<DevObj*>(dev)->dev)) return SAR_DEVICE_REMOVED;
    if (!hash->active) return SAR_NOTINITIALIZEERR;
    *out = hash;
    return SAR_OK;
}

ULONG finishHash(HashObj* h, const BYTE* data, ULONG len, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(h->ctx.get()));
    // The size check comes before the data is added. A size query or short buffer thus leaves the
    // hash unchanged, and the retry does not count the same data twice.
    if (!out || *outLen < size) return putBytes(Bytes(size), out, outLen);
    if (len && EVP_DigestUpdate(h->ctx.get(), data, len) != 1) return SAR_HASHERR;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(h->ctx.get(), out, &n) != 1) return SAR_HASHERR;
    *outLen = n;
    // OpenSSL allows no further update after the final step, so getHash blocks the handle from
    // here on.
    h->active = false;
    return SAR_OK;
}
}  // namespace

SK_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return run("SKF_Digest", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        HashObj* h = nullptr;
        if (ULONG rv = getHash(hHash, &h, c)) return rv;
        if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
        // Data from earlier SKF_DigestUpdate calls is included, as both work on the same context.
        return finishHash(h, pbData, ulDataLen, pbHashData, pulHashLen);
    });
}

SK_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return run("SKF_DigestUpdate", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        HashObj* h = nullptr;
        if (ULONG rv = getHash(hHash, &h, c)) return rv;
        if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
        // An empty update is allowed, even with a null pointer, and changes nothing.
        return EVP_DigestUpdate(h->ctx.get(), pbData, ulDataLen) == 1 ? SAR_OK : SAR_HASHERR;
    });
}

SK_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return run("SKF_DigestFinal", [&](Call& c) -> ULONG {
        HashObj* h = nullptr;
        if (ULONG rv = getHash(hHash, &h, c)) return rv;
        // Passes no further data, so only what the updates supplied is hashed.
        return finishHash(h, nullptr, 0, pHashData, pulHashLen);
    });
}

SK_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    return run("SKF_CloseHandle", [&](Call& c) -> ULONG {
        // Searches the table directly, so keys and hashes can be released after their device was
        // disconnected or removed.
        auto it = gHandles.find(reinterpret_cast<uintptr_t>(hHandle));
        // Device, application and container handles are refused; each has a closing entry of its
        // own.
        if (it == gHandles.end() || (it->second->kind != Kind::Key && it->second->kind != Kind::Hash))
            return SAR_INVALIDHANDLEERR;
        c.add("in", it->second->id);
        gHandles.erase(it);
        return SAR_OK;
    });
}

// Entries the library never calls.
#define SOFTKEY_UNSUPPORTED(slot, name, params) \
    SK_EXPORT ULONG name params { return run(#name, [&](Call&) -> ULONG { return SAR_NOTSUPPORTYETERR; }); }
// These stubs still go through run, so each call is logged and the fault file can give it another
// status. The first macro argument is not used in the expansion.
SOFTKEY_UNSUPPORTED(8, SKF_LockDev, (DEVHANDLE, ULONG))
SOFTKEY_UNSUPPORTED(9, SKF_UnlockDev, (DEVHANDLE))
SOFTKEY_UNSUPPORTED(10, SKF_Transmit, (DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(11, SKF_ChangeDevAuthKey, (DEVHANDLE, BYTE*, ULONG))
SOFTKEY_UNSUPPORTED(18, SKF_CreateApplication, (DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*))
SOFTKEY_UNSUPPORTED(23, SKF_CreateFile, (HAPPLICATION, LPSTR, ULONG, ULONG, ULONG))
SOFTKEY_UNSUPPORTED(24, SKF_DeleteFile, (HAPPLICATION, LPSTR))
SOFTKEY_UNSUPPORTED(25, SKF_EnumFiles, (HAPPLICATION, LPSTR, ULONG*))
SOFTKEY_UNSUPPORTED(26, SKF_GetFileInfo, (HAPPLICATION, LPSTR, FILEATTRIBUTE*))
SOFTKEY_UNSUPPORTED(27, SKF_ReadFile, (HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(28, SKF_WriteFile, (HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG))
SOFTKEY_UNSUPPORTED(38, SKF_GenExtRSAKey, (DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*))
SOFTKEY_UNSUPPORTED(42, SKF_RSAVerify, (DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG))
SOFTKEY_UNSUPPORTED(43, SKF_RSAExportSessionKey, (HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*))
SOFTKEY_UNSUPPORTED(44, SKF_ExtRSAPubKeyOperation, (DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(45, SKF_ExtRSAPriKeyOperation, (DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(49, SKF_ECCVerify, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*))
SOFTKEY_UNSUPPORTED(50, SKF_ECCExportSessionKey, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, ECCCIPHERBLOB*, HANDLE*))
SOFTKEY_UNSUPPORTED(51, SKF_ExtECCEncrypt, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCCIPHERBLOB*))
SOFTKEY_UNSUPPORTED(52, SKF_ExtECCDecrypt, (DEVHANDLE, ECCPRIVATEKEYBLOB*, ECCCIPHERBLOB*, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(53, SKF_ExtECCSign, (DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*))
SOFTKEY_UNSUPPORTED(54, SKF_ExtECCVerify, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*))
SOFTKEY_UNSUPPORTED(55, SKF_GenerateAgreementDataWithECC, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*))
SOFTKEY_UNSUPPORTED(56, SKF_GenerateAgreementDataAndKeyWithECC,
                    (HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*))
SOFTKEY_UNSUPPORTED(57, SKF_GenerateKeyWithECC, (HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*))
SOFTKEY_UNSUPPORTED(59, SKF_ImportSessionKey, (HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*))
SOFTKEY_UNSUPPORTED(63, SKF_EncryptUpdate, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(64, SKF_EncryptFinal, (HANDLE, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(67, SKF_DecryptUpdate, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(68, SKF_DecryptFinal, (HANDLE, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(73, SKF_MacInit, (HANDLE, BLOCKCIPHERPARAM*, HANDLE*))
SOFTKEY_UNSUPPORTED(74, SKF_Mac, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(75, SKF_MacUpdate, (HANDLE, BYTE*, ULONG))
SOFTKEY_UNSUPPORTED(76, SKF_MacFinal, (HANDLE, BYTE*, ULONG*))

// ===== vendor entries =====

#ifdef SOFTKEY_V78
SK_EXPORT ULONG SKF_RSAPrvKeyDecrypt(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
    // Fixed to mode 1: the caller receives the whole block and removes the padding itself.
    return vendorRsa("SKF_RSAPrvKeyDecrypt", hCon, pbIn, ulInLen, pbOut, pulOutLen, 1);
}
#endif
#ifdef SOFTKEY_V79
SK_EXPORT ULONG SKF_PrvKeyDecrypt(HCONTAINER hCon, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen) {
    // Same behaviour as SKFEX_ECCDecrypt below; only the exported name, and so the name in the log
    // and the fault file, differs.
    return vendorSm2("SKF_PrvKeyDecrypt", hCon, ulOne, pCipher, pbOut, pulOutLen);
}
#endif
#ifdef SOFTKEY_V79_ALT
SK_EXPORT ULONG SKFEX_ECCDecrypt(HCONTAINER hCon, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen) {
    return vendorSm2("SKFEX_ECCDecrypt", hCon, ulOne, pCipher, pbOut, pulOutLen);
}
#endif
#ifdef SOFTKEY_V80
SK_EXPORT ULONG SKFEX_RSADecrypt(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, int mode) {
    // The caller picks the mode here; values other than 1 and 2 are refused in vendorRsa.
    return vendorRsa("SKFEX_RSADecrypt", hCon, pbIn, ulInLen, pbOut, pulOutLen, mode);
}
#endif
#ifdef SOFTKEY_V80_ALT
SK_EXPORT ULONG SKF_RSADecrypt(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, int mode) {
    // Same arguments and modes as SKFEX_RSADecrypt under another exported name, enabled by its own
    // macro.
    return vendorRsa("SKF_RSADecrypt", hCon, pbIn, ulInLen, pbOut, pulOutLen, mode);
}
#endif
#ifdef SOFTKEY_V81
SK_EXPORT ULONG SKF_RSADecrypt_S(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
    // Fixed to mode 2: the signature pair is used and the padding is already removed.
    return vendorRsa("SKF_RSADecrypt_S", hCon, pbIn, ulInLen, pbOut, pulOutLen, 2);
}
#endif
