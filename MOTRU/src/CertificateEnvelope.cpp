// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

std::string CertificateX::EnvSeal(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::EnvOpen(const std::string&) {
    fail(99);
    return "";
}
