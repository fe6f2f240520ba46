#include "renewalKeys.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <memory>

namespace renewalKeys {

namespace {

QByteArray keyBits(X509_PUBKEY* key) {
    const unsigned char* bits = nullptr;
    int length = 0;
    if (!key || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, key) != 1 || !bits || length <= 0)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(bits), length);
}

const unsigned char* bytes(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

void freeSequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }

}  // namespace

QByteArray certificateKey(const QByteArray& certDer) {
    const unsigned char* p = bytes(certDer);
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, certDer.size()), &X509_free);
    return cert ? keyBits(X509_get_X509_PUBKEY(cert.get())) : QByteArray();
}

QByteArray requestKey(const QByteArray& requestDer) {
    const unsigned char* p = bytes(requestDer);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, requestDer.size()),
                                                            &X509_REQ_free);
    return req ? keyBits(X509_REQ_get_X509_PUBKEY(req.get())) : QByteArray();
}

QByteArray envelopedSm2Key(const QByteArray& envelopeBase64) {
    const auto der = QByteArray::fromBase64Encoding(envelopeBase64, QByteArray::AbortOnBase64DecodingErrors);
    if (!der) return QByteArray();
    const unsigned char* p = bytes(der.decoded);
    std::unique_ptr<ASN1_SEQUENCE_ANY, decltype(&freeSequence)> members(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &p, der.decoded.size()), &freeSequence);
    // symAlgID, symEncryptedKey, sm2PublicKey, sm2EncryptedPrivateKey
    if (!members || sk_ASN1_TYPE_num(members.get()) != 4) return QByteArray();
    const ASN1_TYPE* publicKey = sk_ASN1_TYPE_value(members.get(), 2);
    if (ASN1_TYPE_get(publicKey) != V_ASN1_BIT_STRING) return QByteArray();
    const ASN1_BIT_STRING* bits = publicKey->value.bit_string;
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)), ASN1_STRING_length(bits));
}

}  // namespace renewalKeys
