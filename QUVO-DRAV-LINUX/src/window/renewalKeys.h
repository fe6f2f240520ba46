// Whether the certificates a renewal wrote belong to the keys in the new
// container: public keys compared as their encoded bytes.
#pragma once

#include <QByteArray>

namespace renewalKeys {

// The public key bits of a DER certificate (the subjectPublicKey BIT STRING's
// content: 04 X Y for SM2, the RSAPublicKey DER for RSA); empty when unreadable.
QByteArray certificateKey(const QByteArray& certDer);
// The same of a DER PKCS#10 request.
QByteArray requestKey(const QByteArray& requestDer);
// The public key an SM2 enveloped key pair declares (Base64 DER
// SM2EnvelopedKey, its third member: 04 X Y); empty when unreadable.
QByteArray envelopedSm2Key(const QByteArray& envelopeBase64);

}  // namespace renewalKeys
