// Whether a certificate a renewal wrote belongs to the key of its request:
// public keys compared as their encoded bytes.
#pragma once

#include <QByteArray>

namespace renewalKeys {

// The public key bits of a DER certificate (the subjectPublicKey BIT STRING's
// content: 04 X Y for SM2, the RSAPublicKey DER for RSA); empty when unreadable.
QByteArray certificateKey(const QByteArray& certDer);
// The same of a DER PKCS#10 request.
QByteArray requestKey(const QByteArray& requestDer);

}  // namespace renewalKeys
