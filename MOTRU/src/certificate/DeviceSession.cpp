/*
 * Brings the private key of a certificate object to a usable state by climbing four steps through
 * the driver's function table: device, application, container, PIN check. Each handle is needed to
 * open the next level, so the order is fixed. The key's location, the cached PIN and the error
 * state live on the owner, so a PIN that was accepted serves later sessions without another
 * prompt. When a step fails, the handles already open are closed before the code is recorded.
 */
#include "DeviceSession.h"

#include <openssl/crypto.h>

#include "CertificateX.h"

const gm_func_t& DeviceSession::f() const { return m_owner.m_loc.gm_func; }

int DeviceSession::open() {
    CertificateX& x = m_owner;
    const gm_func_t& fn = x.m_loc.gm_func;
    if (x.m_loc.devname[0] == '\0' || !fn.GM_SKF_ConnectDev) return x.fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);

    if (fn.GM_SKF_ConnectDev(x.m_loc.devname, &m_dev) != 0) {
        m_dev = nullptr;
        return x.fail(ERR_CERTIFICATEX_CONNECTDEV);
    }
    if (!fn.GM_SKF_OpenApplication || fn.GM_SKF_OpenApplication(m_dev, x.m_loc.appname, &m_app) != 0) {
        m_app = nullptr;
        close();
        return x.fail(ERR_CERTIFICATEX_OPENAPPLICATION);
    }
    if (!fn.GM_SKF_OpenContainer || fn.GM_SKF_OpenContainer(m_app, x.m_loc.conname, &m_con) != 0) {
        m_con = nullptr;
        close();
        return x.fail(ERR_CERTIFICATEX_OPENCONTAINER);
    }
    // Nothing cached: ask. An empty PIN is never presented.
    if (x.m_pin_callback && x.UserPIN[0] == '\0') {
        // The callback writes straight into the owner's buffer; the forced last zero keeps later
        // string reads inside it.
        x.m_pin_callback(x.UserPIN, x.m_pin_user_data);
        x.UserPIN[MOTRU_PIN_BUFFER_SIZE - 1] = '\0';
    }
    if (x.UserPIN[0] == '\0' || !fn.GM_SKF_VerifyPIN) {
        close();
        return x.fail(ERR_CERTIFICATEX_VERIFYPIN);
    }
    ULONG retry = 0;
    ULONG status = fn.GM_SKF_VerifyPIN(m_app, USER_TYPE, x.UserPIN, &retry);
    if (status != 0) {
        // A PIN the key refused is forgotten: never presented twice, asked for anew.
        if (pinRefusedByKey(status)) OPENSSL_cleanse(x.UserPIN, sizeof x.UserPIN);
        close();
        return x.fail(ERR_CERTIFICATEX_VERIFYPIN);
    }
    return 0;
}

// Releases in reverse order of opening. Each handle is nulled, so the destructor's call after a
// failed open() does nothing.
void DeviceSession::close() {
    const gm_func_t& fn = f();
    if (m_con) {
        if (fn.GM_SKF_CloseContainer) fn.GM_SKF_CloseContainer(m_con);
        m_con = nullptr;
    }
    if (m_app) {
        if (fn.GM_SKF_CloseApplication) fn.GM_SKF_CloseApplication(m_app);
        m_app = nullptr;
    }
    if (m_dev) {
        if (fn.GM_SKF_DisConnectDev) fn.GM_SKF_DisConnectDev(m_dev);
        m_dev = nullptr;
    }
}
