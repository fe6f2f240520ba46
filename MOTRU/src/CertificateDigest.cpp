// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

std::string CertificateX::GenRandom() {
    fail(99);
    return "";
}

unsigned long CertificateX::DigestInit(const std::string&) {
    fail(99);
    return 83;
}

int CertificateX::DigestUpdate(unsigned long, const std::string&) {
    fail(99);
    return 84;
}

std::string CertificateX::DigestFinal(unsigned long) {
    fail(99);
    return "";
}
