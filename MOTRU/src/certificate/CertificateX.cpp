// The certificate object: construction, error state, PIN cache and settings.
#include "CertificateX.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

// Sets up the object from a software key or a device location and keeps its error state, PIN and
// digest and cipher names. Setters store names unchecked, so a wrong one shows only when it is
// used.
CertificateX::CertificateX() = default;

// Marks the key as software, which makes get_IsPrivateKeyAccessible true without a device library.
CertificateX::CertificateX(motru::PKeyPtr key, motru::X509Ptr cert, void (*callback)(char*, void*), void* user)
    : m_pin_callback(callback), m_pin_user_data(user), m_soft_key(std::move(key)), m_is_soft(1) {
    m_loc.cert = std::move(cert);
}

CertificateX::CertificateX(_st_provandcert location, void (*callback)(char*, void*), void* user)
    : m_pin_callback(callback), m_pin_user_data(user), m_loc(std::move(location)) {}

CertificateX::~CertificateX() { OPENSSL_cleanse(UserPIN, sizeof UserPIN); }

int CertificateX::get_Debug() {
    clearErr();
    // This relies on clearErr leaving Debug as it is.
    return m_err.Debug;
}

int CertificateX::put_Debug(int v) {
    clearErr();
    m_err.Debug = v;
    return 0;
}

int CertificateX::get_Quiet() {
    clearErr();
    return m_err.Quiet;
}

int CertificateX::put_Quiet(int v) {
    clearErr();
    m_err.Quiet = v;
    return 0;
}

int CertificateX::put_UserPIN(const std::string& pin) {
    clearErr();
    OPENSSL_cleanse(UserPIN, sizeof UserPIN);
    // A longer PIN is cut. The wipe above provides the closing zero, which strncpy does not write
    // when the limit is reached.
    if (!pin.empty()) std::strncpy(UserPIN, pin.c_str(), MOTRU_PIN_BUFFER_SIZE - 1);
    fail(ERR_CERTIFICATEX_NOERROR);
    return 0;
}

std::string CertificateX::get_DefaultCipher() {
    clearErr();
    return DefaultCipher;
}

std::string CertificateX::get_DefaultP1Digest() {
    clearErr();
    return DefaultP1Digest;
}

std::string CertificateX::get_DefaultP7Digest() {
    clearErr();
    return DefaultP7Digest;
}

int CertificateX::put_DefaultCipher(const std::string& name) {
    clearErr();
    DefaultCipher = name;
    return 0;
}

int CertificateX::put_DefaultP1Digest(const std::string& name) {
    clearErr();
    DefaultP1Digest = name;
    return 0;
}

int CertificateX::put_DefaultP7Digest(const std::string& name) {
    clearErr();
    DefaultP7Digest = name;
    return 0;
}

int CertificateX::certDerLength() const {
    if (!m_loc.cert) return 0;
    // A null output makes i2d_X509 only measure.
    int n = i2d_X509(m_loc.cert.get(), nullptr);
    return n > 0 ? n : 0;
}

// The Base64 length rounded up to whole groups, plus one: 1000 bytes give 1337, no certificate
// gives 1.
int CertificateX::contentHintBound() const { return (certDerLength() + 2) / 3 * 4 + 1; }
