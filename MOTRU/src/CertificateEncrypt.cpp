// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

std::string CertificateX::PublicEncrypt(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::PrivateDecrypt(const std::string&) {
    fail(99);
    return "";
}
