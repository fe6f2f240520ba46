/*
 * Decodes a certificate or a PKCS#10 request and copies out its public key bits, so that the two
 * can be compared byte for byte; a failure at any step gives an empty array.
 */
#include "renewalKeys.h"

#include <openssl/x509.h>

#include "OpensslPtr.h"

namespace renewalKeys {

namespace {

QByteArray keyBits(X509_PUBKEY* key) {
    const unsigned char* bits = nullptr;
    int length = 0;
    if (!key || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, key) != 1 || !bits || length <= 0)
        return QByteArray();
    // bits points into memory owned by the caller's decoded object, so it is copied before that
    // object is freed.
    return QByteArray(reinterpret_cast<const char*>(bits), length);
}

const unsigned char* bytes(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

}  // namespace

QByteArray certificateKey(const QByteArray& certDer) {
    // d2i_X509 advances the pointer it is given, hence a local one.
    const unsigned char* p = bytes(certDer);
    motru::X509Ptr cert(d2i_X509(nullptr, &p, certDer.size()));
    return cert ? keyBits(X509_get_X509_PUBKEY(cert.get())) : QByteArray();
}

QByteArray requestKey(const QByteArray& requestDer) {
    const unsigned char* p = bytes(requestDer);
    motru::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, requestDer.size()));
    return req ? keyBits(X509_REQ_get_X509_PUBKEY(req.get())) : QByteArray();
}

}  // namespace renewalKeys
