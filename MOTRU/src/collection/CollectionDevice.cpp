// Device maintenance: key serial number, user PIN, container and application removal.
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "CertificateCollectionX.h"
#include "DeviceSession.h"
#include "CertificateX.h"
#include "SkfGuards.h"

using motru::SkfApplication;
using motru::SkfDevice;
using motru::SkfKey;

namespace {

// SkfKey::set receives only a pointer to the key, so the length of the configured key is compared
// with this before the call.
constexpr size_t kDevAuthKeyLen = 16;
// Upper limit for the length a driver reports, checked before a buffer of that size is allocated.
constexpr ULONG kMaxAuthData = 256;

// The remaining tries of the user PIN, for a caller that was refused before
// the key was asked (an empty PIN is never presented).
void reportRemainingTries(const gm_func_t& f, HAPPLICATION app, unsigned int* retry) {
    // The count is a courtesy: without a place for it, without the driver entry, or when the query
    // fails, *retry keeps the caller's value.
    if (!retry || !f.GM_SKF_GetPINInfo) return;
    ULONG maxTries = 0, remaining = 0;
    BOOL isDefault = FALSE;
    if (f.GM_SKF_GetPINInfo(app, USER_TYPE, &maxTries, &remaining, &isDefault) == 0) *retry = remaining;
}

}  // namespace

int CertificateCollectionX::verifyCollectionPin(const gm_func_t& f, HAPPLICATION app) {
    if (m_userPin[0] == '\0' && m_pinCallback) {
        // The callback gets the buffer but not its size, so it must know the limit
        // MOTRU_PIN_BUFFER_SIZE. The last byte is then forced to zero, which keeps the text
        // terminated even if the whole buffer was filled.
        m_pinCallback(m_userPin, m_pinUserData);
        m_userPin[MOTRU_PIN_BUFFER_SIZE - 1] = '\0';
    }
    // Still empty here means that no callback is set or that it gave nothing. The driver is not
    // called, so no try is used up.
    if (m_userPin[0] == '\0' || !f.GM_SKF_VerifyPIN) return fail(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN);
    ULONG retry = 0;
    ULONG status = f.GM_SKF_VerifyPIN(app, USER_TYPE, m_userPin, &retry);
    if (status != 0) {
        // Only a refusal of the PIN itself forgets it; after other failures the cached PIN stays
        // for the next operation. Wiping leaves an empty text, so the next call asks the callback
        // again instead of spending another try on the same wrong PIN.
        if (pinRefusedByKey(status)) OPENSSL_cleanse(m_userPin, sizeof m_userPin);
        return fail(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN);
    }
    return 0;
}

// Searches the devices of all selected providers and answers only when exactly one is present,
// since the serial number would otherwise be ambiguous. Failures return an empty text with the
// code recorded.
std::string CertificateCollectionX::GetKeySN() {
    clearErr();
    if (m_cryptoInterface != 1) return std::string();

    // Lists of its own: the collection's lists stay as they are.
    std::vector<_st_csp_property> csps;
    std::vector<_st_device_property> devs;
    selectProviders(BindForm::All, std::string(), csps);
    // The result is ignored on purpose: a provider without a library or a device adds nothing to
    // devs, and the checks below judge the total. The position i is stored as cspindex, so csps
    // must keep its order.
    for (size_t i = 0; i < csps.size(); ++i) bindProvider(csps[i], static_cast<uint32_t>(i), devs, false, true);
    if (devs.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTANYDEVICE);
        return std::string();
    }
    if (devs.size() > 1) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTSINGLEDEVICE);
        return std::string();
    }
    // A reference into the local list, which therefore must not change while the device is open.
    const gm_func_t& f = csps[devs[0].cspindex].gm_func;
    SkfDevice dev(f);
    if (!dev.connect(devs[0].devname)) {
        fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
        return std::string();
    }
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    if (!f.GM_SKF_GetDevInfo || f.GM_SKF_GetDevInfo(dev.get(), &info) != 0) {
        fail(ERR_CERTIFICATECOLLECTIONX_GETDEVINFO);
        return std::string();
    }
    // The serial number is a fixed field that may be filled to its last byte without a terminator,
    // so the search for the end is bounded by the field's size.
    std::string serial(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
    if (serial.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOKEYSN);
        return std::string();
    }
    return serial;
}

// Tests the PIN passed in, not the cached one, and leaves the cached one alone whatever the
// result. An empty pin sets refuse, so it reaches only the query for the remaining tries.
int CertificateCollectionX::VerifyUserPin(const std::string&, const std::string& cspName, const std::string& appName,
                                          const std::string& pin, unsigned int* retry) {
    return pinOperation(cspName, appName, pin.empty(), ERR_CERTIFICATECOLLECTIONX_VERIFYPIN, retry,
                        [&](const gm_func_t& f, HAPPLICATION app, ULONG* count) -> std::optional<ULONG> {
                            if (!f.GM_SKF_VerifyPIN) return std::nullopt;
                            // The driver interface takes a writable pointer for text it only
                            // reads, hence the cast.
                            return f.GM_SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(pin.c_str()), count);
                        });
}

int CertificateCollectionX::ChangeUserPin(const std::string&, const std::string& cspName, const std::string& appName,
                                          const std::string& oldPin, const std::string& newPin, unsigned int* retry) {
    // An empty old PIN is not presented; an empty new PIN could never be presented later.
    return pinOperation(cspName, appName, oldPin.empty() || newPin.empty(), ERR_CERTIFICATECOLLECTIONX_CHANGEPIN, retry,
                        [&](const gm_func_t& f, HAPPLICATION app, ULONG* count) -> std::optional<ULONG> {
                            if (!f.GM_SKF_ChangePIN) return std::nullopt;
                            return f.GM_SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(oldPin.c_str()),
                                                      const_cast<char*>(newPin.c_str()), count);
                        });
}

int CertificateCollectionX::pinOperation(const std::string& cspName, const std::string& appName, bool refuse, int code,
                                         unsigned int* retry, const PinCall& call) {
    clearErr();
    // On success this has rebuilt the provider and device lists, so m_devs[0] exists; on failure
    // the code is already recorded.
    int rc = LoadProviderDevices(BindForm::Named, cspName);
    if (rc != 0) return rc;
    const gm_func_t& f = m_csps[m_devs[0].cspindex].gm_func;
    SkfDevice dev(f);
    if (!dev.connect(m_devs[0].devname)) return fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
    // Also read later by writeIntoDevice, which opens this application because WriteToDev gets no
    // application name.
    m_appName = appName;
    SkfApplication app(f);
    if (!app.open(dev.get(), appName.c_str())) return fail(ERR_CERTIFICATECOLLECTIONX_OPENAPP);
    // The refusal comes only after the application is open, because the remaining tries can be
    // asked of an open application alone.
    if (refuse) {
        reportRemainingTries(f, app.get(), retry);
        return fail(code);
    }
    ULONG count = 0;
    const std::optional<ULONG> rv = call(f, app.get(), &count);
    // No value means that the driver lacks the entry; *retry is left untouched then, whereas after
    // a real call it receives the count on success and on failure.
    if (!rv) return fail(code);
    std::fprintf(stderr, "cm_ret----->>>>>%x\n", static_cast<unsigned>(*rv));
    if (retry) *retry = count;
    return *rv != 0 ? fail(code) : 0;
}

// The first listed container of that name leads through appindex to the application that has to be
// opened. The lists come from an earlier enumeration and are not updated here, so the record of a
// removed container stays until they are rebuilt.
int CertificateCollectionX::deleteContainerOn(const _st_device_property& device, const std::string& name) {
    if (device.cspindex >= m_csps.size()) return fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
    const gm_func_t& f = m_csps[device.cspindex].gm_func;
    SkfDevice dev(f);
    if (!dev.connect(device.devname)) return fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);

    const _st_container_property* con = nullptr;
    for (const _st_container_property& c : m_cons) {
        if (name == c.conname) {
            con = &c;
            break;
        }
    }
    if (!con || con->appindex >= m_apps.size()) return fail(ERR_CERTIFICATECOLLECTIONX_OPENCONTAINER);

    SkfApplication app(f);
    if (!app.open(dev.get(), m_apps[con->appindex].appname)) return fail(ERR_CERTIFICATECOLLECTIONX_OPENAPP);
    std::printf("%d\n", m_pinCallback ? 1 : 0);
    std::fflush(stdout);
    // The user PIN must be accepted before the container can be removed; a refusal returns here
    // with the container untouched.
    int rc = verifyCollectionPin(f, app.get());
    if (rc != 0) return rc;
    if (!f.GM_SKF_DeleteContainer || f.GM_SKF_DeleteContainer(app.get(), const_cast<char*>(name.c_str())) != 0) {
        return fail(ERR_CERTIFICATECOLLECTIONX_DELETEDEVSTRUCT);
    }
    return 0;
}

// Removing an application needs device authentication instead of the user PIN: the device gives a
// random challenge, the driver encrypts it under the configured key, and the result is handed back
// to the device, all on one connection.
int CertificateCollectionX::deleteApplicationOn(const _st_device_property& device, const std::string& name) {
    if (device.cspindex >= m_csps.size()) return fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
    const gm_func_t& f = m_csps[device.cspindex].gm_func;
    SkfDevice dev(f);
    if (!dev.connect(device.devname)) return fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);

    // Device authentication: the challenge encrypted under the device authentication key.
    BYTE challenge[16] = {};
    // The device checks the answer against the random number it gave last, so no other GenRandom
    // may come between this call and DevAuth.
    if (!f.GM_SKF_GenRandom || f.GM_SKF_GenRandom(dev.get(), challenge, sizeof challenge) != 0)
        return fail(ERR_CERTIFICATECOLLECTIONX_DEVAUTHRANDOM);
    const std::string& authKey = m_settings.deviceAuthKey;
    SkfKey key(f);
    if (authKey.size() != kDevAuthKeyLen ||
        !key.set(dev.get(), reinterpret_cast<BYTE*>(const_cast<char*>(authKey.data())), m_devAuthAlg)) {
        return fail(ERR_CERTIFICATECOLLECTIONX_DEVAUTHSETKEY);
    }
    BLOCKCIPHERPARAM param;
    // A zeroed parameter block asks for no IV and no padding; the 16-byte challenge is exactly one
    // block.
    std::memset(&param, 0, sizeof param);
    if (!f.GM_SKF_EncryptInit || f.GM_SKF_EncryptInit(key.get(), param) != 0)
        return fail(ERR_CERTIFICATECOLLECTIONX_DEVAUTHENCRYPTINIT);
    ULONG len = 0;
    // With a null output the driver only reports the length it needs. Zero or more than 256 is
    // refused before the allocation.
    if (!f.GM_SKF_Encrypt || f.GM_SKF_Encrypt(key.get(), challenge, sizeof challenge, nullptr, &len) != 0 || len == 0 ||
        len > kMaxAuthData) {
        return fail(ERR_CERTIFICATECOLLECTIONX_DEVAUTHENCRYPT);
    }
    std::vector<BYTE> auth(len);
    ULONG got = len;
    // got goes in as the room available and comes back as the bytes written; a larger value would
    // make DevAuth read past the buffer.
    if (f.GM_SKF_Encrypt(key.get(), challenge, sizeof challenge, auth.data(), &got) != 0 || got == 0 || got > len) {
        return fail(ERR_CERTIFICATECOLLECTIONX_DEVAUTHENCRYPT);
    }
    if (!f.GM_SKF_DevAuth || f.GM_SKF_DevAuth(dev.get(), auth.data(), got) != 0)
        return fail(ERR_CERTIFICATECOLLECTIONX_CHANGEPIN);

    if (!f.GM_SKF_DeleteApplication || f.GM_SKF_DeleteApplication(dev.get(), const_cast<char*>(name.c_str())) != 0) {
        return fail(ERR_CERTIFICATECOLLECTIONX_DELETEDEVSTRUCT);
    }
    return 0;
}

// kind is "con" for a container or "app" for an application; other values are refused before a
// device is touched. Every listed device with that name is handled in turn and the first failure
// ends the loop. If no device matches, nothing is done and the result is 0.
int CertificateCollectionX::DeleteDevStruct(const std::string&, const std::string& devName, const std::string& kind,
                                            const std::string& name) {
    clearErr();
    bool container = kind == "con";
    if (!container && kind != "app") return fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTCI);
    for (size_t i = 0; i < m_devs.size(); ++i) {
        if (devName != m_devs[i].devname) continue;
        // A copy: the PIN callback runs inside and must not see a moving list.
        const _st_device_property device = m_devs[i];
        int rc = container ? deleteContainerOn(device, name) : deleteApplicationOn(device, name);
        if (rc != 0) return rc;
    }
    return 0;
}
