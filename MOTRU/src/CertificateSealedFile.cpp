// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

int CertificateX::EnvSealFile(const std::string&, const std::string&) {
    fail(99);
    return 99;
}

int CertificateX::ExtSealFile(const std::string&, const std::string&) {
    fail(99);
    return 99;
}

int CertificateX::EnvOpenFile(const std::string&, const std::string&) {
    fail(99);
    return 99;
}

int CertificateX::ExtOpenFile(const std::string&, const std::string&) {
    fail(99);
    return 99;
}
