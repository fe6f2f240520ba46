// One device session of a certificate object: connect, open application and
// container, present the user PIN; everything opened is closed on destruction.
#pragma once

#include "skf.h"

class CertificateX;

// True when a VerifyPIN status says the key refused the PIN itself (as opposed
// to a removed device or another failure): such a PIN is forgotten.
inline bool pinRefusedByKey(ULONG status) {
    return status == SAR_PIN_INCORRECT || status == SAR_PIN_LOCKED || status == SAR_PIN_INVALID ||
           status == SAR_PIN_LEN_RANGE;
}

class DeviceSession {
public:
    explicit DeviceSession(CertificateX& owner) : m_owner(owner) {}
    ~DeviceSession() { close(); }
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // 0 when the key is ready; otherwise the code recorded on the owner
    // (UNSUPPORTINTERFACE no device location, CONNECTDEV, OPENAPPLICATION,
    // OPENCONTAINER, VERIFYPIN).
    int open();
    void close();

    DEVHANDLE dev() const { return m_dev; }
    HAPPLICATION app() const { return m_app; }
    HCONTAINER con() const { return m_con; }
    const gm_func_t& f() const;

private:
    CertificateX& m_owner;
    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
    HCONTAINER m_con = nullptr;
};
