// Device management: events, enumeration, connection, state, label and information.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Runtime.h"

using namespace softkey;

namespace {
// Finds, connects and describes the devices in the store, and lets a caller wait until one appears
// or disappears. The wait compares the current presence map with the one last reported, under
// driverMutex, and sleeps between passes with the mutex released. gWaiters and gCancel link it
// with SKF_CancelWaitForDevEvent, which runs on another thread. SKF_ConnectDev creates the device
// object whose handle the other entries take, and SKF_DisConnectDev drops it.
std::atomic<int> gWaiters{0};
// Set by the cancel entry and taken back by the waiter that sees it.
std::atomic<bool> gCancel{false};
}  // namespace

// Does its own locking and logging instead of using run, because it can block for an unlimited
// time and must hold the mutex for only one pass at a time.
SK_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    {
        std::lock_guard<std::mutex> guard(driverMutex());
        snapshotPresence();
        // Comes before gWaiters is raised, so this return has nothing to lower again.
        if (ULONG f = injectedFault("SKF_WaitForDevEvent")) {
            Call c("SKF_WaitForDevEvent");
            logCall(c, f);
            return f;
        }
    }
    if (!pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
    // From here on each return must lower the count again, or a later cancel would believe that
    // somebody is still waiting.
    ++gWaiters;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(driverMutex());
            std::map<std::string, bool>& seen = seenPresence();
            std::map<std::string, bool> now = presence();
            // A device that has vanished from the store altogether is missing from presence().
            // Entering it as absent makes its removal show up as a change below.
            for (const auto& [dev, was] : seen)
                if (!now.count(dev)) now[dev] = false;
            for (const auto& [dev, present] : now) {
                // A device not seen before counts as absent: a new one that is present gives event
                // 1, a new one that is not gives no event.
                bool was = seen.count(dev) ? seen[dev] : false;
                if (present == was) continue;
                Call c("SKF_WaitForDevEvent");
                c.name("name", dev.c_str());
                ULONG rv = SAR_OK;
                // The terminating NUL needs room too, so a name of 4 characters takes a buffer of
                // 5. The needed size is reported in either case.
                if (!szDevName || *pulDevNameLen < dev.size() + 1) {
                    rv = SAR_BUFFER_TOO_SMALL;
                } else {
                    memcpy(szDevName, dev.c_str(), dev.size() + 1);
                    *pulEvent = present ? 1 : 2;
                    // Marked as seen only once it is delivered. After SAR_BUFFER_TOO_SMALL the
                    // same event is found again when the caller returns with a larger buffer.
                    seen[dev] = present;
                    c.add("event", *pulEvent);
                }
                *pulDevNameLen = static_cast<ULONG>(dev.size() + 1);
                logCall(c, rv);
                --gWaiters;
                return rv;
            }
        }
        // Reads and clears in one step, so two waiters cannot both take the same cancel.
        if (gCancel.exchange(false)) {
            --gWaiters;
            return SAR_FAIL;
        }
        // Outside the guard's scope, so other threads can take the mutex meanwhile. A change or a
        // cancel is noticed after about 50 ms at the latest, plus the time of a pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SK_EXPORT ULONG SKF_CancelWaitForDevEvent(void) {
    return run("SKF_CancelWaitForDevEvent", [&](Call&) -> ULONG {
        // Without a waiter the request is dropped; otherwise the flag would stay set and end the
        // next wait at once.
        if (gWaiters > 0) gCancel = true;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return run("SKF_EnumDev", [&](Call& c) -> ULONG {
        c.add("flag", bPresent);
        std::vector<std::string> names;
        // With bPresent false, devices that are known but not plugged in are listed as well.
        for (const auto& d : store().devices())
            if (!bPresent || store().devPresent(d)) names.push_back(d);
        // Sets how many NULs stand for an empty list. Only the exact value 2 gives two; anything
        // else gives one.
        size_t emptyNuls = setting(store().root(), "empty_list_nuls", "1") == "2" ? 2 : 1;
        ULONG rv = putList(names, szNameList, pulSize, emptyNuls);
        if (pulSize) c.add("len", *pulSize);
        return rv;
    });
}

SK_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return run("SKF_ConnectDev", [&](Call& c) -> ULONG {
        std::string name;
        if (!phDev || !nameArg(szName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        // A name without a directory is a plain failure, while a known device that is absent gets
        // SAR_DEVICE_REMOVED.
        if (!isDir(store().devDir(name))) return SAR_FAIL;
        if (!store().devPresent(name)) return SAR_DEVICE_REMOVED;
        auto d = std::make_unique<DevObj>();
        d->dev = name;
        DevObj* raw = add(std::move(d), phDev);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return run("SKF_DisConnectDev", [&](Call& c) -> ULONG {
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
        if (!pulDevState || !nameArg(szDevName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        *pulDevState = store().devPresent(name) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return run("SKF_SetLabel", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        // Looks at no more than 33 bytes: 32 characters pass, 33 do not. This also ensures that
        // the terminator exists before std::string reads the label below.
        if (!szLabel || strnlen(szLabel, 33) > 32) return SAR_INVALIDPARAMERR;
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
        // Filled in locally and copied at the end, so the caller's structure changes only on
        // success. The memset clears padding and unset fields, which would otherwise carry stack
        // contents out.
        DEVINFO info;
        memset(&info, 0, sizeof info);
        info.Version = {1, 0};
        copyField(info.Manufacturer, sizeof info.Manufacturer, "Virtual Key");
        copyField(info.Issuer, sizeof info.Issuer, "Virtual Key Test Issuer");
        copyField(info.Label, sizeof info.Label, readText(dir + "/label", d->dev));
        copyField(info.SerialNumber, sizeof info.SerialNumber, readText(dir + "/serial"));
        info.HWVersion = {1, 0};
        info.FirmwareVersion = {1, 0};
        info.AlgSymCap = SGD_SM1_ECB | SGD_SM1_CBC | SGD_SMS4_ECB | SGD_SMS4_CBC;
        info.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
        info.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
        // The same file and default as in SKF_DevAuth, so the host learns the algorithm its answer
        // will be checked with.
        info.DevAuthAlgId = static_cast<ULONG>(readNumber(dir + "/devauthalg", SGD_SM1_ECB));
        // Both sizes are fixed figures, 65536 and 32768 bytes, and do not follow what the store
        // holds.
        info.TotalSpace = 64 * 1024;
        info.FreeSpace = 32 * 1024;
        info.MaxECCBufferSize = 256;
        info.MaxBufferSize = 4096;
        memcpy(pDevInfo, &info, sizeof info);
        return SAR_OK;
    });
}

SOFTKEY_UNSUPPORTED(8, SKF_LockDev, (DEVHANDLE, ULONG))
SOFTKEY_UNSUPPORTED(9, SKF_UnlockDev, (DEVHANDLE))
SOFTKEY_UNSUPPORTED(10, SKF_Transmit, (DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*))
