// Scoped SKF handles: a device, application, container, session key or hash
// opened through a provider's function table is closed when its guard goes out
// of scope. A missing entry is never called: opening fails, closing is skipped.
#pragma once

#include "skf.h"

namespace motru {

class SkfDevice {
public:
    explicit SkfDevice(const gm_func_t& f) : m_f(f) {}
    ~SkfDevice() { close(); }
    SkfDevice(const SkfDevice&) = delete;
    SkfDevice& operator=(const SkfDevice&) = delete;

    // True when the driver connected the device.
    bool connect(const char* name) {
        close();
        if (!m_f.GM_SKF_ConnectDev || !name) return false;
        DEVHANDLE h = nullptr;
        if (m_f.GM_SKF_ConnectDev(const_cast<char*>(name), &h) != 0) return false;
        m_h = h;
        return true;
    }
    void close() {
        if (m_h && m_f.GM_SKF_DisConnectDev) m_f.GM_SKF_DisConnectDev(m_h);
        m_h = nullptr;
    }
    DEVHANDLE get() const { return m_h; }
    const gm_func_t& f() const { return m_f; }

private:
    const gm_func_t m_f;  // a copy: provider lists may grow while a guard lives
    DEVHANDLE m_h = nullptr;
};

class SkfApplication {
public:
    explicit SkfApplication(const gm_func_t& f) : m_f(f) {}
    ~SkfApplication() { close(); }
    SkfApplication(const SkfApplication&) = delete;
    SkfApplication& operator=(const SkfApplication&) = delete;

    bool open(DEVHANDLE dev, const char* name) {
        close();
        if (!m_f.GM_SKF_OpenApplication || !dev || !name) return false;
        HAPPLICATION h = nullptr;
        if (m_f.GM_SKF_OpenApplication(dev, const_cast<char*>(name), &h) != 0) return false;
        m_h = h;
        return true;
    }
    void close() {
        if (m_h && m_f.GM_SKF_CloseApplication) m_f.GM_SKF_CloseApplication(m_h);
        m_h = nullptr;
    }
    HAPPLICATION get() const { return m_h; }

private:
    const gm_func_t m_f;  // a copy: provider lists may grow while a guard lives
    HAPPLICATION m_h = nullptr;
};

class SkfContainer {
public:
    explicit SkfContainer(const gm_func_t& f) : m_f(f) {}
    ~SkfContainer() { close(); }
    SkfContainer(const SkfContainer&) = delete;
    SkfContainer& operator=(const SkfContainer&) = delete;

    bool open(HAPPLICATION app, const char* name) {
        close();
        if (!m_f.GM_SKF_OpenContainer || !app || !name) return false;
        HCONTAINER h = nullptr;
        if (m_f.GM_SKF_OpenContainer(app, const_cast<char*>(name), &h) != 0) return false;
        m_h = h;
        return true;
    }
    // Takes over a handle opened elsewhere (SKF_CreateContainer).
    void adopt(HCONTAINER h) {
        close();
        m_h = h;
    }
    void close() {
        if (m_h && m_f.GM_SKF_CloseContainer) m_f.GM_SKF_CloseContainer(m_h);
        m_h = nullptr;
    }
    HCONTAINER get() const { return m_h; }

private:
    const gm_func_t m_f;  // a copy: provider lists may grow while a guard lives
    HCONTAINER m_h = nullptr;
};

// A key or hash handle made on a device, released with SKF_CloseHandle.
class SkfHandle {
public:
    explicit SkfHandle(const gm_func_t& f) : m_f(f) {}
    ~SkfHandle() { close(); }
    SkfHandle(const SkfHandle&) = delete;
    SkfHandle& operator=(const SkfHandle&) = delete;

    void close() {
        if (m_h && m_f.GM_SKF_CloseHandle) m_f.GM_SKF_CloseHandle(m_h);
        m_h = nullptr;
    }
    HANDLE get() const { return m_h; }

protected:
    const gm_func_t m_f;
    HANDLE m_h = nullptr;
};

// A session key (SKF_SetSymmKey).
class SkfKey : public SkfHandle {
public:
    using SkfHandle::SkfHandle;

    // True when the driver made the key handle.
    bool set(DEVHANDLE dev, BYTE* key, ULONG alg) {
        close();
        if (!m_f.GM_SKF_SetSymmKey || !dev || !key) return false;
        HANDLE h = nullptr;
        if (m_f.GM_SKF_SetSymmKey(dev, key, alg, &h) != 0) return false;
        m_h = h;
        return true;
    }
};

// A plain digest in the device (SKF_DigestInit without public key and ID).
class SkfHash : public SkfHandle {
public:
    using SkfHandle::SkfHandle;

    // True when the driver made the hash handle.
    bool init(DEVHANDLE dev, ULONG alg) {
        close();
        if (!m_f.GM_SKF_DigestInit || !dev) return false;
        HANDLE h = nullptr;
        if (m_f.GM_SKF_DigestInit(dev, alg, nullptr, nullptr, 0, &h) != 0) return false;
        m_h = h;
        return true;
    }
};

}  // namespace motru
