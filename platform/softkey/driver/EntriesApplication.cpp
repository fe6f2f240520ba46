// Application management; the file entries are not supported.
#include <cstring>

#include "Runtime.h"

using namespace softkey;

// Lists, deletes, opens and closes the applications of a connected device, each being a directory
// in the store. Opening creates an object that holds the device and application names and the id
// of its device object; the caller gets a handle to it, which the PIN and container entries take.
// Deletion needs a device handle that has passed SKF_DevAuth, while listing and opening do not.
SOFTKEY_UNSUPPORTED(18, SKF_CreateApplication, (DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*))

SK_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return run("SKF_EnumApplication", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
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
        // The flag belongs to this device object, so SKF_DevAuth must have succeeded on this same
        // handle, not on another one to the same device.
        if (!d->authed) return SAR_FAIL;
        // Taken before the existence test, so that test and removal are one step for others who
        // hold the lock.
        StoreLock lock(store().root());
        if (!isDir(store().appDir(d->dev, name))) return SAR_APPLICATION_NOT_EXISTS;
        return removeTree(store().appDir(d->dev, name)) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApp) {
    return run("SKF_OpenApplication", [&](Call& c) -> ULONG {
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        std::string name;
        if (!phApp || !szAppName) return SAR_INVALIDPARAMERR;
        // A null name is a parameter error, but a name that nameArg refuses is answered like one
        // that does not exist.
        if (!nameArg(szAppName, &name)) return SAR_APPLICATION_NOT_EXISTS;
        c.name("name", name.c_str());
        if (!isDir(store().appDir(d->dev, name))) return SAR_APPLICATION_NOT_EXISTS;
        auto a = std::make_unique<AppObj>();
        a->dev = d->dev;
        a->app = name;
        // An id and not a pointer, so it can be looked up again to find out whether the device
        // handle is still open.
        a->parent = d->id;
        // add takes over ownership; raw is only borrowed to log the id.
        AppObj* raw = add(std::move(a), phApp);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApp) {
    return run("SKF_CloseApplication", [&](Call& c) -> ULONG {
        // Closing asks for no login, and this entry makes no device presence check of its own. The
        // login flags go with the object.
        AppObj* a = lookup<AppObj>(hApp, Kind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        c.add("in", a->id);
        drop(a->id);
        return SAR_OK;
    });
}

SOFTKEY_UNSUPPORTED(23, SKF_CreateFile, (HAPPLICATION, LPSTR, ULONG, ULONG, ULONG))
SOFTKEY_UNSUPPORTED(24, SKF_DeleteFile, (HAPPLICATION, LPSTR))
SOFTKEY_UNSUPPORTED(25, SKF_EnumFiles, (HAPPLICATION, LPSTR, ULONG*))
SOFTKEY_UNSUPPORTED(26, SKF_GetFileInfo, (HAPPLICATION, LPSTR, FILEATTRIBUTE*))
SOFTKEY_UNSUPPORTED(27, SKF_ReadFile, (HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(28, SKF_WriteFile, (HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG))
